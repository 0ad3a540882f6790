// Buffered reads through the page cache: the read_iter body of page-cache files, the batch
// lookup that takes consecutive cached folios under one RCU walk, the steps that start
// readahead, create or bring a folio up to date where the batch ends (each with its no-wait,
// no-I/O and wait-queue exits), and the read of one folio for a caller (read_cache_folio).
//
// A read holds invalidate_lock shared while it inserts or reads a folio, so truncation cannot
// interleave with it; a folio that left the cache meanwhile shows as FOLIO_RETRY_LOOKUP and the
// lookup is repeated, never reported.  A non-blocking read returns -EAGAIN (or -EIOCBQUEUED for
// a queued wait) where it would block, unless something was already copied.
#include <asm/cacheflush.h>
#include <asm/test_points.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/lru.h>
#include <vorel/pagemap.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/splice.h>
#include <vorel/uio.h>

#include "internal.h"

namespace vorel {

namespace {

// Consecutive cached folios from index up to max, referenced, into fbatch: the walk stops at a
// hole or value entry, and after a folio that is not up to date or carries the marker.
void filemap_get_read_batch(address_space *mapping, pgoff_t index, pgoff_t max, folio_batch *fbatch)
{
    XA_STATE(xas, &mapping->page_array, index);
    rcu_read_guard rcu;
    u64 i = index;
    while (i <= max) {
        void *entry = filemap_entry_at(&xas, pgoff_t(i));
        if (!entry || xa_is_value(entry))
            break;
        folio *f = static_cast<folio *>(entry);
        // A later step lands in the middle of a larger entry only when it was replaced.
        if (i != index && folio_index(f) != i)
            break;
        if (!folio_try_get(f))
            continue;
        if (unlikely(f != xas_reload(&xas))) {
            folio_put(f);
            continue;
        }
        if (!folio_batch_add(fbatch, f))
            break;
        if (!folio_test_uptodate(f) || folio_test_readahead(f))
            break;
        i = u64(folio_index(f)) + folio_nr_pages(f);
    }
}

struct ra_control : readahead_control {
    ra_control(struct file *filp, pgoff_t index, bool uncached)
        : readahead_control{filp, filp->f_mapping, &filp->f_ra, index, 0, 0, uncached, false}
    {
    }
};

// The task's allocations may not start I/O in reclaim while the scope lives.
struct noio_scope {
    u32 saved;
    bool on;
    explicit noio_scope(bool enable) : saved(current->flags & PF_MEMALLOC_NOIO), on(enable)
    {
        if (on)
            current->flags |= PF_MEMALLOC_NOIO;
    }
    ~noio_scope()
    {
        if (on)
            current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | saved;
    }
};

// A new folio at the read position, read: it becomes the batch.
int filemap_create_folio(kiocb *iocb, folio_batch *fbatch)
{
    struct file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_mapping;
    pgoff_t index = pgoff_t(u64(iocb->ki_pos) >> PAGE_SHIFT);
    folio *f = __folio_alloc_noprof(mapping_gfp_mask(mapping), 0, 0, nullptr);
    if (!f)
        return -ENOMEM;
    if (iocb->ki_flags & IOCB_DONTCACHE)
        __folio_set_dropbehind(f);
    // Truncation takes the lock exclusive: it cannot remove the range while the folio is read.
    down_read(&mapping->invalidate_lock);
    int err = filemap_add_folio(mapping, f, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
    if (err == -EEXIST)
        err = FOLIO_RETRY_LOOKUP;
    if (!err)
        err = filemap_read_folio(filp, mapping->aops->read_folio, f);
    up_read(&mapping->invalidate_lock);
    if (err) {
        folio_put(f);
        return err;
    }
    folio_batch_add(fbatch, f);
    return 0;
}

// Whether the bytes [pos, pos + count) of the folio can be copied.
bool filemap_range_uptodate(address_space *mapping, loff_t pos, size_t count, folio *f, bool need_uptodate)
{
    if (folio_test_uptodate(f))
        return true;
    if (need_uptodate)
        return false;
    if (!mapping->aops->is_partially_uptodate)
        return false;
    if (PAGE_SHIFT + folio_order(f) <= mapping->host->i_blkbits)
        return false;
    loff_t start = folio_pos(f);
    if (start > pos) {
        count -= size_t(start - pos);
        pos = 0;
    } else {
        pos -= start;
    }
    if (pos == 0 && count >= folio_bytes(f))
        return false;
    return mapping->aops->is_partially_uptodate(f, size_t(pos), count);
}

// Brings the batch's only folio up to date: 0, an error, or FOLIO_RETRY_LOOKUP (the folio's
// reference then dropped).
int filemap_update_page(kiocb *iocb, address_space *mapping, size_t count, folio *f, bool need_uptodate)
{
    int flags = iocb->ki_flags;
    int error;
    if (flags & IOCB_NOWAIT) {
        if (!down_read_trylock(&mapping->invalidate_lock))
            return -EAGAIN;
    } else {
        down_read(&mapping->invalidate_lock);
    }

    if (!folio_trylock(f)) {
        error = -EAGAIN;
        if (flags & (IOCB_NOWAIT | IOCB_NOIO))
            goto unlock_mapping;
        if (!(flags & IOCB_WAITQ)) {
            // This is where a read waits for the readahead it started before.
            up_read(&mapping->invalidate_lock);
            folio_put_wait_locked(f, TASK_KILLABLE);
            return FOLIO_RETRY_LOOKUP;
        }
        error = __folio_lock_async(f, static_cast<folio_waiter *>(iocb->ki_waitq));
        if (error)
            goto unlock_mapping;
    }
    arch_filemap_point("read_locked", f, 0);

    error = FOLIO_RETRY_LOOKUP;
    if (!f->p.mapping)
        goto unlock;
    error = 0;
    if (filemap_range_uptodate(mapping, iocb->ki_pos, count, f, need_uptodate))
        goto unlock;
    error = -EAGAIN;
    if (flags & (IOCB_NOIO | IOCB_NOWAIT | IOCB_WAITQ))
        goto unlock;
    // read_folio unlocks the folio.
    error = filemap_read_folio(iocb->ki_filp, mapping->aops->read_folio, f);
    goto unlock_mapping;
unlock:
    folio_unlock(f);
unlock_mapping:
    up_read(&mapping->invalidate_lock);
    if (error == FOLIO_RETRY_LOOKUP)
        folio_put(f);
    return error;
}

// The folios for a read of count bytes at the kiocb's position, at least one unless an error
// is returned.
int filemap_get_pages(kiocb *iocb, size_t count, folio_batch *fbatch, bool need_uptodate)
{
    struct file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_mapping;
    pgoff_t index = pgoff_t(u64(iocb->ki_pos) >> PAGE_SHIFT);
    pgoff_t last_index = pgoff_t(DIV_ROUND_UP(u64(iocb->ki_pos) + count, u64(PAGE_SIZE)));
    bool uncached = iocb->ki_flags & IOCB_DONTCACHE;
    int err;
    folio *f;

retry:
    if (fatal_signal_pending(current))
        return -EINTR;
    filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
    if (!folio_batch_count(fbatch)) {
        if (iocb->ki_flags & IOCB_NOIO)
            return -EAGAIN;
        {
            noio_scope noio(iocb->ki_flags & IOCB_NOWAIT);
            ra_control rac(filp, index, uncached);
            page_cache_sync_ra(&rac, last_index - index);
        }
        filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
    }
    if (!folio_batch_count(fbatch)) {
        if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_WAITQ))
            return -EAGAIN;
        err = filemap_create_folio(iocb, fbatch);
        if (err == FOLIO_RETRY_LOOKUP)
            goto retry;
        return err;
    }

    f = fbatch->folios[folio_batch_count(fbatch) - 1];
    if (folio_test_readahead(f)) {
        if (iocb->ki_flags & IOCB_NOIO) {
            err = -EAGAIN;
            goto err;
        }
        ra_control rac(filp, folio_index(f), uncached);
        page_cache_async_ra(&rac, f, last_index - folio_index(f));
    }
    if (!folio_test_uptodate(f)) {
        // The folios before it are copied first; the caller comes back for this one.
        if (folio_batch_count(fbatch) > 1) {
            err = -EAGAIN;
            goto err;
        }
        err = filemap_update_page(iocb, mapping, count, f, need_uptodate);
        if (err)
            goto err;
    }
    return 0;
err:
    if (err < 0)
        folio_put(f);
    if (likely(--fbatch->nr))
        return 0;
    if (err == FOLIO_RETRY_LOOKUP)
        goto retry;
    return err;
}

// Whether the two byte positions lie in the same folio-sized piece of the file.
bool pos_same_folio(loff_t pos1, loff_t pos2, folio *f)
{
    unsigned shift = PAGE_SHIFT + folio_order(f);
    return (pos1 >> shift) == (pos2 >> shift);
}

// An uncached read's folios leave the cache once copied, when nothing else needs them.
void filemap_end_dropbehind_read(folio *f)
{
    if (!folio_test_dropbehind(f))
        return;
    if (folio_test_writeback(f) || folio_test_dirty(f))
        return;
    if (folio_trylock(f)) {
        filemap_end_dropbehind(f);
        folio_unlock(f);
    }
}

} // namespace

void file_accessed(struct file *file)
{
    if (!(file->f_flags & O_NO_ATIME))
        touch_atime(&file->f_path);
}

int filemap_read_folio(struct file *file, int (*filler)(struct file *, folio *), folio *f)
{
    int error = filler(file, f);
    if (error)
        return error;
    if (folio_test_locked(f)) {
        error = folio_wait_bit_killable(f, PG_locked);
        if (error)
            return error;
    }
    if (folio_test_uptodate(f))
        return 0;
    // A failing device gets smaller reads.
    if (file)
        file->f_ra.ra_pages /= 4;
    return -EIO;
}

ssize_t filemap_read(kiocb *iocb, iov_iter *iter, ssize_t already_read)
{
    struct file *filp = iocb->ki_filp;
    file_ra_state *ra = &filp->f_ra;
    address_space *mapping = filp->f_mapping;
    inode *host = mapping->host;
    loff_t maxbytes = host->i_sb->s_maxbytes;
    int error = 0;

    if (unlikely(iocb->ki_pos < 0))
        return -EINVAL;
    if (unlikely(iocb->ki_pos >= maxbytes))
        return 0;
    if (unlikely(!iov_iter_count(iter)))
        return 0;
    iov_iter_truncate(iter, size_t(min<u64>(u64(maxbytes - iocb->ki_pos), ~size_t(0))));

    folio_batch fbatch;
    folio_batch_init(&fbatch);
    loff_t last_pos = ra->prev_pos;
    loff_t isize;
    do {
        cond_resched();
        // Once something was read, later folios must not make a queued read wait.
        if ((iocb->ki_flags & IOCB_WAITQ) && already_read)
            iocb->ki_flags |= IOCB_NOWAIT;
        if (unlikely(iocb->ki_pos >= i_size_read(host)))
            break;
        error = filemap_get_pages(iocb, iov_iter_count(iter), &fbatch, false);
        if (error < 0)
            break;
        // The folios are up to date now; a truncation may have run meanwhile.
        isize = i_size_read(host);
        if (unlikely(iocb->ki_pos >= isize))
            goto put_folios;
        {
            loff_t end_offset = min<loff_t>(isize, iocb->ki_pos + loff_t(iov_iter_count(iter)));
            bool writably_mapped = mapping_writably_mapped(mapping);
            // Re-reading within one folio is no new access.
            if (!pos_same_folio(iocb->ki_pos, last_pos - 1, fbatch.folios[0]))
                folio_mark_accessed(fbatch.folios[0]);
            for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
                folio *f = fbatch.folios[i];
                size_t fsize = folio_bytes(f);
                size_t offset = size_t(iocb->ki_pos & loff_t(fsize - 1));
                if (end_offset < folio_pos(f))
                    break;
                size_t bytes = size_t(min<loff_t>(end_offset - iocb->ki_pos, loff_t(fsize - offset)));
                if (i > 0)
                    folio_mark_accessed(f);
                // User mappings may have written through other cache lines.
                if (writably_mapped)
                    flush_dcache_page(&f->p);
                size_t copied = copy_page_to_iter(&f->p, offset, bytes, iter);
                already_read += ssize_t(copied);
                iocb->ki_pos += loff_t(copied);
                last_pos = iocb->ki_pos;
                if (copied < bytes) {
                    error = -EFAULT;
                    break;
                }
            }
        }
    put_folios:
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio *f = fbatch.folios[i];
            filemap_end_dropbehind_read(f);
            folio_put(f);
        }
        folio_batch_init(&fbatch);
    } while (iov_iter_count(iter) && iocb->ki_pos < isize && !error);

    file_accessed(filp);
    ra->prev_pos = last_pos;
    return already_read ? already_read : error;
}

size_t splice_folio_into_pipe(pipe_info *pipe, folio *f, loff_t fpos, size_t size)
{
    size_t offset = size_t(fpos & loff_t(folio_bytes(f) - 1));
    page *pg = folio_page(f, offset / PAGE_SIZE);
    size = min(size, folio_bytes(f) - offset);
    offset %= PAGE_SIZE;
    size_t spliced = 0;
    while (spliced < size && !pipe_full(pipe->head, pipe->tail, pipe->usable_slots)) {
        pipe_buffer *buf = pipe_buf(pipe, pipe->head);
        size_t part = min(size_t(PAGE_SIZE) - offset, size - spliced);
        *buf = {pg, unsigned(offset), unsigned(part), &page_cache_pipe_buf_ops, 0, 0};
        folio_get(f);
        pipe->head = u16(pipe->head + 1);
        pg++;
        spliced += part;
        offset = 0;
    }
    return spliced;
}

ssize_t filemap_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int)
{
    inode *host = in->f_mapping->host;
    if (unlikely(*ppos >= host->i_sb->s_maxbytes))
        return 0;
    kiocb iocb;
    init_sync_kiocb(&iocb, in);
    iocb.ki_pos = *ppos;
    // No more than the pipe has room for.
    int free_slots = int(pipe->usable_slots) - int(pipe_occupancy(pipe->head, pipe->tail));
    len = min(len, size_t(free_slots > 0 ? free_slots : 0) * PAGE_SIZE);
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    ssize_t total_spliced = 0;
    int error = 0;
    while (len) {
        cond_resched();
        if (*ppos >= i_size_read(host))
            break;
        iocb.ki_pos = *ppos;
        // A pipe buffer carries whole pages: partly up-to-date folios are not taken.
        error = filemap_get_pages(&iocb, len, &fbatch, true);
        if (error < 0)
            break;
        loff_t isize = i_size_read(host);
        if (unlikely(*ppos >= isize))
            break;
        loff_t end_offset = min<loff_t>(isize, *ppos + loff_t(len));
        bool writably_mapped = mapping_writably_mapped(in->f_mapping);
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio *f = fbatch.folios[i];
            if (folio_pos(f) >= end_offset)
                goto out;
            folio_mark_accessed(f);
            if (writably_mapped)
                flush_dcache_page(&f->p);
            size_t n = size_t(min<loff_t>(loff_t(len), isize - *ppos));
            n = splice_folio_into_pipe(pipe, f, *ppos, n);
            if (!n)
                goto out;
            len -= n;
            total_spliced += ssize_t(n);
            *ppos += loff_t(n);
            in->f_ra.prev_pos = *ppos;
            if (pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
                goto out;
        }
        folio_batch_release(&fbatch);
    }
out:
    folio_batch_release(&fbatch);
    file_accessed(in);
    return total_spliced ? total_spliced : error;
}

ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter)
{
    size_t count = iov_iter_count(iter);
    if (!count)
        return 0;
    ssize_t retval = 0;
    if (iocb->ki_flags & IOCB_DIRECT) {
        struct file *file = iocb->ki_filp;
        address_space *mapping = file->f_mapping;
        inode *host = mapping->host;
        retval = kiocb_write_and_wait(iocb, count);
        if (retval < 0)
            return retval;
        file_accessed(file);
        if (!mapping->aops || !mapping->aops->direct_IO)
            return -EINVAL;
        retval = mapping->aops->direct_IO(iocb, iter);
        if (retval >= 0) {
            iocb->ki_pos += retval;
            count -= size_t(retval);
        }
        // What direct_IO consumed beyond what it reports goes back to the iterator.
        if (retval != -EIOCBQUEUED)
            iov_iter_revert(iter, count - iov_iter_count(iter));
        // A short direct read at the end of the file, or one that failed, is complete; a
        // short one inside the file (a hole, say) reads the rest through the cache.
        if (retval < 0 || !count || iocb->ki_pos >= i_size_read(host))
            return retval;
    }
    return filemap_read(iocb, iter, retval);
}

// ---- Reading one folio for a caller ----------------------------------------------------------

namespace {

folio *do_read_cache_folio(address_space *mapping, pgoff_t index, int (*filler)(struct file *, folio *),
                           struct file *file, gfp_t gfp)
{
    if (!filler)
        filler = mapping->aops ? mapping->aops->read_folio : nullptr;
    folio *f;
    int err;
repeat:
    f = filemap_get_folio(mapping, index);
    if (IS_ERR(f)) {
        f = __folio_alloc_noprof(gfp, 0, 0, nullptr);
        if (!f)
            return ERR_PTR<folio>(-ENOMEM);
        err = filemap_add_folio(mapping, f, index, gfp);
        if (unlikely(err)) {
            folio_put(f);
            if (err == -EEXIST)
                goto repeat;
            return ERR_PTR<folio>(err);
        }
        goto fill;
    }
    if (folio_test_uptodate(f))
        goto out;
    if (!folio_trylock(f)) {
        folio_put_wait_locked(f, TASK_UNINTERRUPTIBLE);
        goto repeat;
    }
    // Truncated meanwhile.
    if (!f->p.mapping) {
        folio_unlock(f);
        folio_put(f);
        goto repeat;
    }
    if (folio_test_uptodate(f)) {
        folio_unlock(f);
        goto out;
    }
fill:
    if (!filler) {
        folio_unlock(f);
        folio_put(f);
        return ERR_PTR<folio>(-EIO);
    }
    err = filemap_read_folio(file, filler, f);
    if (err) {
        folio_put(f);
        if (err == FOLIO_RETRY_LOOKUP)
            goto repeat;
        return ERR_PTR<folio>(err);
    }
out:
    folio_mark_accessed(f);
    return f;
}

page *folio_page_of(folio *f, pgoff_t index)
{
    if (IS_ERR(f))
        return ERR_CAST<page>(f);
    return folio_page(f, index - folio_index(f));
}

} // namespace

folio *read_cache_folio(address_space *mapping, pgoff_t index, int (*filler)(struct file *, folio *),
                        struct file *file)
{
    return do_read_cache_folio(mapping, index, filler, file, mapping_gfp_mask(mapping));
}

folio *mapping_read_folio_gfp(address_space *mapping, pgoff_t index, gfp_t gfp)
{
    return do_read_cache_folio(mapping, index, nullptr, nullptr, gfp);
}

page *read_cache_page(address_space *mapping, pgoff_t index, int (*filler)(struct file *, folio *),
                      struct file *file)
{
    return folio_page_of(read_cache_folio(mapping, index, filler, file), index);
}

page *read_cache_page_gfp(address_space *mapping, pgoff_t index, gfp_t gfp)
{
    return folio_page_of(mapping_read_folio_gfp(mapping, index, gfp), index);
}

} // namespace vorel
