// Buffered writes through iomap: the range is walked mapping by mapping and written folio by
// folio under the folio lock.  Mappings that ask for buffer heads are prepared by the
// buffer-head write-begin core (partly covered blocks are read first, new blocks zeroed), so a
// folio never has stale bytes in blocks marked up to date.  A short copy from user memory
// discards that step and retries with what could be copied.
#include <asm/cacheflush.h>
#include <vorel/bug.h>
#include <vorel/buffer_head.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/iomap.h>
#include <vorel/kernel.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

namespace vorel {

folio *iomap_get_folio(struct iomap_iter *iter, loff_t pos, size_t)
{
    fgf_t fgp = PCF_WRITE_BEGIN | PCF_NOFS;
    if (iter->flags & IOMAP_NOWAIT)
        fgp |= PCF_NOWAIT;
    if (iter->flags & IOMAP_DONTCACHE)
        fgp |= PCF_UNCACHED;
    address_space *mapping = iter->inode->i_mapping;
    return __filemap_get_folio(mapping, pgoff_t(u64(pos) >> PAGE_SHIFT), fgp, mapping_gfp_mask(mapping));
}

static void iomap_put_folio(struct iomap_iter *iter, const iomap_write_ops *wops, loff_t pos, size_t copied, folio *f)
{
    if (wops && wops->put_folio) {
        wops->put_folio(iter->inode, pos, unsigned(copied), f);
    } else {
        folio_unlock(f);
        folio_put(f);
    }
}

// Drops the page-cache pages a failed write made beyond the file size.
static void iomap_write_failed(inode *inode, loff_t pos, size_t len)
{
    loff_t size = i_size_read(inode);
    if (pos + loff_t(len) > size)
        truncate_pagecache_range(inode, max(pos, size), pos + loff_t(len) - 1);
}

// Gets, locks and prepares the folio for [pos, pos + *plen): 0 with *foliop set (NULL when the
// mapping went stale and must be asked for again), or a negative error.
static int iomap_write_begin(struct iomap_iter *iter, const iomap_write_ops *wops, folio **foliop, size_t *poffset,
                             u64 *plen)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    loff_t pos = iter->pos;
    u64 len = min(iomap_length(iter), u64(0xffffffffu));
    if (*plen && len)
        len = min(len, *plen);
    else if (*plen)
        len = *plen;
    *foliop = nullptr;
    *plen = 0;
    if (fatal_signal_pending(current))
        return -EINTR;
    len = min(len, u64(PAGE_SIZE - (u64(pos) & (PAGE_SIZE - 1))));
    folio *f = wops && wops->get_folio ? wops->get_folio(iter, pos, unsigned(len)) : iomap_get_folio(iter, pos, size_t(len));
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    if (wops && wops->iomap_valid && !wops->iomap_valid(iter->inode, &iter->iomap)) {
        iter->iomap.flags |= IOMAP_F_STALE;
        iomap_put_folio(iter, wops, pos, 0, f);
        return 0;
    }
    size_t offset = size_t(pos - folio_pos(f));
    len = min(len, u64(folio_bytes(f) - offset));
    int status;
    if (srcmap->type == IOMAP_INLINE) {
        // Inline data lives in the file's metadata; this write path has no copy of it.
        WARN_ON_ONCE(1);
        status = -EIO;
    } else if (srcmap->flags & IOMAP_F_BUFFER_HEAD) {
        status = __block_write_begin_int(f, pos, unsigned(len), nullptr, srcmap);
    } else {
        // Only buffer-head preparation of partly written blocks exists here.
        WARN_ON_ONCE(1);
        status = -EIO;
    }
    if (status) {
        iomap_put_folio(iter, wops, pos, 0, f);
        return status;
    }
    *foliop = f;
    *poffset = offset;
    *plen = len;
    return 0;
}

// Whether the copied bytes are kept.
static bool iomap_write_end(struct iomap_iter *iter, size_t len, size_t copied, folio *f)
{
    // Only buffer-head mappings reach here (iomap_write_begin refuses the others).
    size_t ret = block_write_end(iter->pos, len, copied, f);
    WARN_ON_ONCE(ret != copied && ret != 0);
    return ret == copied;
}

static int iomap_write_iter(struct iomap_iter *iter, iov_iter *i, const iomap_write_ops *wops)
{
    ssize_t total_written = 0;
    int status = 0;
    address_space *mapping = iter->inode->i_mapping;
    size_t chunk = PAGE_SIZE;
    unsigned bdp_flags = (iter->flags & IOMAP_NOWAIT) ? BDP_ASYNC : 0;
    do {
        size_t offset = size_t(u64(iter->pos) & (chunk - 1));
        u64 bytes = min(u64(chunk - offset), u64(iov_iter_count(i)));
    retry:
        status = balance_dirty_pages_ratelimited_flags(mapping, bdp_flags);
        if (unlikely(status))
            break;
        bytes = min(bytes, iomap_length(iter));
        if (unlikely(fault_in_iov_iter_readable(i, size_t(bytes)) == bytes)) {
            status = -EFAULT;
            break;
        }
        folio *f;
        loff_t pos = iter->pos;
        status = iomap_write_begin(iter, wops, &f, &offset, &bytes);
        if (unlikely(status)) {
            iomap_write_failed(iter->inode, iter->pos, size_t(bytes));
            break;
        }
        if (iter->iomap.flags & IOMAP_F_STALE)
            break;
        if (!f)
            break;
        if (mapping_writably_mapped(mapping))
            flush_dcache_page(&f->p);
        size_t copied = copy_folio_from_iter_atomic(f, offset, size_t(bytes), i);
        size_t written = iomap_write_end(iter, size_t(bytes), copied, f) ? copied : 0;
        loff_t old_size = i_size_read(iter->inode);
        if (pos + loff_t(written) > old_size) {
            i_size_write(iter->inode, pos + loff_t(written));
            iter->iomap.flags |= IOMAP_F_SIZE_CHANGED;
        }
        iomap_put_folio(iter, wops, pos, written, f);
        if (old_size < pos)
            pagecache_isize_extended(iter->inode, old_size, pos);
        cond_resched();
        if (unlikely(written == 0)) {
            iomap_write_failed(iter->inode, pos, size_t(bytes));
            iov_iter_revert(i, copied);
            if (copied) {
                bytes = copied;
                goto retry;
            }
        } else {
            total_written += ssize_t(written);
            iomap_iter_advance(iter, written);
        }
    } while (iov_iter_count(i) && iomap_length(iter));
    return total_written ? 0 : status;
}

ssize_t iomap_file_buffered_write(kiocb *iocb, iov_iter *i, const iomap_ops *ops, const iomap_write_ops *write_ops,
                                  void *private_data)
{
    struct iomap_iter iter = {};
    iter.inode = iocb->ki_filp->f_mapping->host;
    iter.pos = iocb->ki_pos;
    iter.len = iov_iter_count(i);
    iter.flags = IOMAP_WRITE;
    iter.private_data = private_data;
    if (iocb->ki_flags & IOCB_NOWAIT)
        iter.flags |= IOMAP_NOWAIT;
    if (iocb->ki_flags & IOCB_DONTCACHE)
        iter.flags |= IOMAP_DONTCACHE;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.status = iomap_write_iter(&iter, i, write_ops);
    if (unlikely(iter.pos == iocb->ki_pos))
        return ret;
    ssize_t written = ssize_t(iter.pos - iocb->ki_pos);
    iocb->ki_pos = iter.pos;
    return written;
}

} // namespace vorel
