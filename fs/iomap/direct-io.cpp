// Direct I/O through iomap: one request is walked mapping by mapping; mapped and unwritten
// ranges become bios over the caller's own pages (or bounce buffers), holes read as zeros,
// inline data is copied, and the partial blocks at the edges of writes into new or unwritten
// space are zeroed on disk with extra bios.  The submitter holds one reference on the request
// and every bio in flight one more; the last to drop it completes the request: the waiting
// submitter, the bio completion itself for pure overwrites, or the super block's direct-I/O
// workqueue for anything that may sleep (conversion, invalidation, sync, error reports).
#include <asm/page.h>
#include <vorel/bio.h>
#include <vorel/blk_plug.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fileattr.h>
#include <vorel/fs.h>
#include <vorel/iomap.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/workqueue.h>
#include <vorel/writeback.h>

namespace vorel {

struct iomap_dio {
    kiocb *iocb;
    const iomap_dio_ops *dops;
    loff_t i_size; // file size when the request started
    loff_t size;   // bytes moved so far, zeroing excluded
    atomic_t ref;  // the submitter plus one per bio in flight
    u32 flags;
    int error;
    size_t done_before;
    bool wait_for_completion;
    union {
        struct {
            iov_iter *iter;
            task_struct *waiter;
        } submit;
        struct {
            work_item work;
        } aio;
    };
};

static bool bdev_fua(block_device *bdev) { return bdev->bd_queue->limits.features & BLK_FEAT_FUA; }

static bool iocb_is_dsync(const kiocb *iocb)
{
    return (iocb->ki_flags & IOCB_DSYNC) || inode_needs_sync(iocb->ki_filp->f_mapping->host);
}

// The shared zero page that zeroing bios write from.
static page *iomap_zero_page() { return virt_to_page(zero_page_address()); }

static void iomap_dio_set_error(iomap_dio *dio, int error) { cmpxchg(&dio->error, 0, error); }

ssize_t iomap_dio_complete(iomap_dio *dio)
{
    const iomap_dio_ops *dops = dio->dops;
    kiocb *iocb = dio->iocb;
    loff_t offset = iocb->ki_pos;
    ssize_t ret = dio->error;
    if (dops && dops->end_io)
        ret = dops->end_io(iocb, dio->size, int(ret), dio->flags);
    if (ret && ret != -EAGAIN && ret != -ENOTBLK) {
        struct inode *inode = iocb->ki_filp->f_mapping->host;
        fserror_report(inode->i_sb, inode, (dio->flags & IOMAP_DIO_WRITE) ? FSERR_DIRECTIO_WRITE : FSERR_DIRECTIO_READ,
                       offset, u64(dio->size), int(ret), GFP_NOFS);
    }
    if (likely(!ret)) {
        ret = ssize_t(dio->size);
        // A read past the size at the start reports only the bytes before it.
        if (offset + ret > dio->i_size && !(dio->flags & IOMAP_DIO_WRITE))
            ret = ssize_t(dio->i_size - offset);
    }
    // Pages read in through mappings meanwhile must not hide what was written.
    if (!dio->error && dio->size && (dio->flags & IOMAP_DIO_WRITE) && !(dio->flags & IOMAP_DIO_NO_INVALIDATE))
        kiocb_invalidate_post_direct_write(iocb, size_t(dio->size));
    inode_dio_end(iocb->ki_filp->f_mapping->host);
    if (ret > 0) {
        iocb->ki_pos += ret;
        if (dio->flags & IOMAP_DIO_NEED_SYNC) {
            if (iocb_is_dsync(iocb)) {
                int err = vfs_fsync_range(iocb->ki_filp, offset, offset + ret - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
                if (err)
                    ret = err;
            } else if (iocb->ki_flags & IOCB_DONTCACHE) {
                filemap_flush_range(iocb->ki_filp->f_mapping, offset, offset + ret - 1);
            }
        }
        if (ret > 0)
            ret += ssize_t(dio->done_before);
    }
    kfree(dio);
    return ret;
}

static void iomap_dio_complete_work(work_item *work)
{
    iomap_dio *dio = container_of(work, iomap_dio, aio.work);
    kiocb *iocb = dio->iocb;
    iocb->ki_complete(iocb, long(iomap_dio_complete(dio)));
}

// The last reference went: wake the submitter, or complete here or on the workqueue.
static void iomap_dio_done(iomap_dio *dio)
{
    kiocb *iocb = dio->iocb;
    if (dio->wait_for_completion) {
        task_struct *waiter = dio->submit.waiter;
        WRITE_ONCE(dio->submit.waiter, nullptr);
        if (waiter != current)
            wake_up_process(waiter);
        else
            __set_current_state(TASK_RUNNING);
        return;
    }
    // Error reports may sleep.
    if (dio->error)
        dio->flags |= IOMAP_DIO_COMP_WORK;
    if ((dio->flags & (IOMAP_DIO_WRITE | IOMAP_DIO_COMP_WORK)) == IOMAP_DIO_WRITE) {
        // Cached pages must be invalidated, which may sleep.
        if (!mapping_empty(iocb->ki_filp->f_mapping))
            dio->flags |= IOMAP_DIO_COMP_WORK;
        else
            dio->flags |= IOMAP_DIO_NO_INVALIDATE;
    }
    if (dio->flags & IOMAP_DIO_COMP_WORK) {
        struct inode *inode = iocb->ki_filp->f_mapping->host;
        INIT_WORK(&dio->aio.work, iomap_dio_complete_work);
        queue_work(inode->i_sb->s_dio_done_wq, &dio->aio.work);
        return;
    }
    WRITE_ONCE(iocb->private_data, nullptr);
    iomap_dio_complete_work(&dio->aio.work);
}

// Releases what the bio holds: bounce buffers (copied back for reads), user pages (dirtied
// again after a read), and the bio.  Zeroing bios write from the shared zero page and hold
// nothing but the bio.
static void iomap_dio_release_bio(iomap_dio *dio, struct bio *b)
{
    bool zero_bio = b->vcnt && b->io_vec[0].bv_page == iomap_zero_page();
    if (zero_bio) {
        bio_put(b);
    } else if (dio->flags & IOMAP_DIO_BOUNCE) {
        bio_iov_iter_unbounce(b, READ_ONCE(dio->error) != 0, dio->flags & IOMAP_DIO_USER_BACKED);
        bio_put(b);
    } else if (dio->flags & IOMAP_DIO_USER_BACKED) {
        bio_check_pages_dirty(b);
    } else {
        bio_release_pages(b, false);
        bio_put(b);
    }
}

void iomap_dio_bio_end_io(struct bio *b)
{
    iomap_dio *dio = static_cast<iomap_dio *>(b->private_data);
    if (b->status)
        iomap_dio_set_error(dio, blk_status_to_errno(b->status));
    iomap_dio_release_bio(dio, b);
    if (atomic_dec_and_test(&dio->ref))
        iomap_dio_done(dio);
}

u32 iomap_finish_ioend_direct(iomap_ioend *ioend)
{
    struct bio *b = &ioend->io_bio;
    iomap_dio *dio = static_cast<iomap_dio *>(b->private_data);
    u32 vec_count = b->vcnt;
    if (ioend->io_error)
        iomap_dio_set_error(dio, ioend->io_error);
    iomap_dio_release_bio(dio, b);
    if (atomic_dec_and_test(&dio->ref)) {
        // The file system's completion work is process context already.
        dio->flags &= ~IOMAP_DIO_COMP_WORK;
        iomap_dio_done(dio);
    }
    return vec_count;
}

static void iomap_dio_submit_bio(const struct iomap_iter *iter, iomap_dio *dio, struct bio *b, loff_t pos)
{
    kiocb *iocb = dio->iocb;
    atomic_inc(&dio->ref);
    // Only single-bio asynchronous requests are polled.
    if ((iocb->ki_flags & IOCB_POLLED) && !dio->wait_for_completion) {
        b->opf |= REQ_POLLED;
        if (iocb->ki_flags & IOCB_NOWAIT)
            b->opf |= REQ_NOWAIT;
        WRITE_ONCE(iocb->private_data, b);
    }
    if (dio->dops && dio->dops->submit_io) {
        dio->dops->submit_io(iter, b, pos);
    } else {
        WARN_ON_ONCE(iter->iomap.flags & IOMAP_F_ANON_WRITE);
        submit_bio(b);
    }
}

// Writes zeros over [pos, pos + len) of the disk (within one file-system block).
static int iomap_dio_zero(const struct iomap_iter *iter, iomap_dio *dio, loff_t pos, unsigned len)
{
    if (!len)
        return 0;
    unsigned fs_block_size = 1u << iter->inode->i_blkbits;
    unsigned nr_vecs = max(1u, fs_block_size / unsigned(PAGE_SIZE));
    if (WARN_ON_ONCE(nr_vecs > BIO_MAX_VECS))
        return -EINVAL;
    struct bio *b = bio_alloc_bioset(iter->iomap.bdev, u16(nr_vecs), REQ_OP_WRITE | REQ_SYNC | REQ_IDLE, GFP_KERNEL,
                                     &default_bioset);
    b->iter.sector = iomap_sector(&iter->iomap, pos);
    b->private_data = dio;
    b->end_io = iomap_dio_bio_end_io;
    page *zero = iomap_zero_page();
    while (len) {
        unsigned n = min(len, unsigned(PAGE_SIZE));
        __bio_add_page(b, zero, n, 0);
        len -= n;
    }
    iomap_dio_submit_bio(iter, dio, b, pos);
    return 0;
}

static int iomap_dio_bio_iter(struct iomap_iter *iter, iomap_dio *dio)
{
    const struct iomap *m = &iter->iomap;
    struct inode *inode = iter->inode;
    unsigned fs_block_size = 1u << inode->i_blkbits;
    u64 length = iomap_length(iter);
    loff_t pos = iter->pos;
    bool need_zeroout = false, need_completion_work = true;
    size_t copied = 0;
    int ret = 0;
    unsigned alignment = (dio->flags & IOMAP_DIO_FSBLOCK_ALIGNED) ? fs_block_size : bdev_logical_block_size(m->bdev);
    if ((u64(pos) | length) & (alignment - 1))
        return -EINVAL;
    blk_opf_t bio_opf = REQ_OP_READ | REQ_SYNC | REQ_IDLE;
    if (dio->flags & IOMAP_DIO_WRITE) {
        bio_opf = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
        if (m->type == IOMAP_MAPPED) {
            need_completion_work = false;
        } else if (m->type == IOMAP_UNWRITTEN) {
            dio->flags |= IOMAP_DIO_UNWRITTEN;
            need_zeroout = true;
        }
        if (m->flags & IOMAP_F_ATOMIC_BIO) {
            // An atomic write is one bio over the whole request.
            if (length != iter->len)
                return -EINVAL;
            bio_opf |= REQ_ATOMIC;
        }
        if (m->flags & IOMAP_F_SHARED) {
            dio->flags |= IOMAP_DIO_COW;
            need_completion_work = true;
        }
        if (m->flags & IOMAP_F_NEW) {
            need_completion_work = true;
            need_zeroout = true;
        }
        // Forced-unit-access writes replace the cache flush at completion when nothing else
        // (conversion, dirty metadata) must reach the disk.
        if (dio->flags & IOMAP_DIO_WRITE_THROUGH) {
            if (!need_completion_work && !(m->flags & IOMAP_F_DIRTY) && (!bdev_write_cache(m->bdev) || bdev_fua(m->bdev)))
                bio_opf |= REQ_FUA;
            else
                dio->flags &= ~IOMAP_DIO_WRITE_THROUGH;
        }
        if (need_completion_work)
            dio->flags |= IOMAP_DIO_COMP_WORK;
    }
    iov_iter *from = dio->submit.iter;
    size_t orig_count = iov_iter_count(from);
    iov_iter_truncate(from, size_t(length));
    if (!iov_iter_count(from))
        goto out;
    if (dio->flags & IOMAP_DIO_COMP_WORK)
        dio->iocb->ki_flags &= ~IOCB_POLLED;
    if (need_zeroout) {
        unsigned pad = unsigned(u64(pos) & (fs_block_size - 1));
        ret = iomap_dio_zero(iter, dio, pos - pad, pad);
        if (ret)
            goto out;
    }
    do {
        if (READ_ONCE(dio->error))
            break;
        int nr_pages;
        if (dio->flags & IOMAP_DIO_BOUNCE)
            nr_pages = (dio->flags & IOMAP_DIO_WRITE) ? iov_iter_npages(from, BIO_MAX_VECS)
                                                      : iov_iter_npages(from, BIO_MAX_VECS - 1) + 1;
        else if (iov_iter_is_bvec(from))
            nr_pages = 0;
        else
            nr_pages = iov_iter_npages(from, BIO_MAX_VECS);
        bioset *bs = dio->dops && dio->dops->bio_set ? dio->dops->bio_set : &default_bioset;
        struct bio *b = bio_alloc_bioset(m->bdev, u16(nr_pages), bio_opf, GFP_KERNEL, bs);
        b->iter.sector = iomap_sector(m, pos);
        b->write_hint = inode->i_write_hint;
        b->ioprio = dio->iocb->ki_ioprio;
        b->private_data = dio;
        b->end_io = iomap_dio_bio_end_io;
        if (dio->flags & IOMAP_DIO_BOUNCE)
            ret = bio_iov_iter_bounce(b, from, ~size_t(0), alignment);
        else
            ret = bio_iov_iter_get_pages(b, from, alignment - 1);
        if (unlikely(ret)) {
            bio_put(b);
            goto zero_tail;
        }
        size_t n = b->iter.size;
        if (WARN_ON_ONCE((bio_opf & REQ_ATOMIC) && n != length)) {
            iomap_dio_release_bio(dio, b);
            ret = -EINVAL;
            goto out;
        }
        if (dio->flags & IOMAP_DIO_WRITE)
            current->ioac.write_bytes += n;
        else if ((dio->flags & IOMAP_DIO_USER_BACKED) && !(dio->flags & IOMAP_DIO_BOUNCE))
            bio_set_pages_dirty(b);
        if (iov_iter_count(from))
            dio->iocb->ki_flags &= ~IOCB_POLLED;
        iomap_dio_submit_bio(iter, dio, b, pos);
        dio->size += loff_t(n);
        copied += n;
        pos += loff_t(n);
    } while (iov_iter_count(from));
zero_tail:
    // The rest of the last block: new or unwritten space, or the block that ends the file.
    if (need_zeroout || ((dio->flags & IOMAP_DIO_WRITE) && pos >= i_size_read(inode))) {
        unsigned pad = unsigned(u64(pos) & (fs_block_size - 1));
        if (pad) {
            int zret = iomap_dio_zero(iter, dio, pos, fs_block_size - pad);
            if (!ret)
                ret = zret;
        }
    }
out:
    iov_iter_reexpand(from, orig_count - copied);
    if (copied)
        return iomap_iter_advance(iter, copied);
    return ret;
}

static int iomap_dio_hole_iter(struct iomap_iter *iter, iomap_dio *dio)
{
    size_t length = iov_iter_zero(size_t(iomap_length(iter)), dio->submit.iter);
    dio->size += loff_t(length);
    if (!length)
        return -EFAULT;
    return iomap_iter_advance(iter, length);
}

static int iomap_dio_inline_iter(struct iomap_iter *iomi, iomap_dio *dio)
{
    const struct iomap *m = &iomi->iomap;
    iov_iter *iter = dio->submit.iter;
    struct inode *inode = iomi->inode;
    u64 length = iomap_length(iomi);
    loff_t pos = iomi->pos;
    if (WARN_ON_ONCE(!m->inline_data))
        return -EIO;
    size_t page_off = size_t(u64(reinterpret_cast<uintptr_t>(m->inline_data)) & (PAGE_SIZE - 1));
    if (WARN_ON_ONCE(page_off + u64(m->length) > PAGE_SIZE))
        return -EIO;
    char *inline_data = static_cast<char *>(m->inline_data) + (pos - m->offset);
    size_t copied;
    if (dio->flags & IOMAP_DIO_WRITE) {
        loff_t size = i_size_read(inode);
        if (pos > size)
            memset(static_cast<char *>(m->inline_data) + (size - m->offset), 0, size_t(pos - size));
        copied = copy_from_iter(inline_data, size_t(length), iter);
        if (copied) {
            if (pos + loff_t(copied) > size)
                i_size_write(inode, pos + loff_t(copied));
            __mark_inode_dirty(inode, int(IST_DIRTY));
        }
    } else {
        copied = copy_to_iter(inline_data, size_t(length), iter);
    }
    dio->size += loff_t(copied);
    if (!copied)
        return -EFAULT;
    return iomap_iter_advance(iomi, copied);
}

static int iomap_dio_iter(struct iomap_iter *iter, iomap_dio *dio)
{
    switch (iter->iomap.type) {
    case IOMAP_HOLE:
        if (WARN_ON_ONCE(dio->flags & IOMAP_DIO_WRITE))
            return -EIO;
        return iomap_dio_hole_iter(iter, dio);
    case IOMAP_UNWRITTEN:
        if (!(dio->flags & IOMAP_DIO_WRITE))
            return iomap_dio_hole_iter(iter, dio);
        return iomap_dio_bio_iter(iter, dio);
    case IOMAP_MAPPED:
        return iomap_dio_bio_iter(iter, dio);
    case IOMAP_INLINE:
        return iomap_dio_inline_iter(iter, dio);
    case IOMAP_DELALLOC:
        // Buffered data not yet allocated: the caller raced a buffered write.
        pr_warn_ratelimited("Direct I/O collision with buffered writes! File: %pD4 Comm: %.20s\n",
                            dio->iocb->ki_filp, current->comm);
        return -EIO;
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

iomap_dio *__iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_ops *ops, const iomap_dio_ops *dops,
                          unsigned dio_flags, void *private_data, size_t done_before)
{
    struct inode *inode = iocb->ki_filp->f_mapping->host;
    struct iomap_iter iomi = {};
    iomi.inode = inode;
    iomi.pos = iocb->ki_pos;
    iomi.len = iov_iter_count(iter);
    iomi.flags = IOMAP_DIRECT;
    iomi.private_data = private_data;
    bool wait_for_completion = (dio_flags & IOMAP_DIO_FORCE_WAIT) || is_sync_kiocb(iocb);
    if (!iomi.len)
        return nullptr;
    auto *dio = static_cast<iomap_dio *>(kmalloc(sizeof(iomap_dio), GFP_KERNEL));
    if (!dio)
        return ERR_PTR<iomap_dio>(-ENOMEM);
    dio->iocb = iocb;
    atomic_set(&dio->ref, 1);
    dio->size = 0;
    dio->i_size = i_size_read(inode);
    dio->dops = dops;
    dio->error = 0;
    dio->flags = dio_flags & (IOMAP_DIO_FSBLOCK_ALIGNED | IOMAP_DIO_BOUNCE);
    dio->done_before = done_before;
    dio->wait_for_completion = wait_for_completion;
    dio->submit.iter = iter;
    dio->submit.waiter = current;
    if (iocb->ki_flags & IOCB_NOWAIT)
        iomi.flags |= IOMAP_NOWAIT;
    int ret = 0;
    blk_plug plug;
    if (!iter->is_source) {
        if (iomi.pos >= dio->i_size)
            goto out_free_dio;
        if (user_backed_iter(iter))
            dio->flags |= IOMAP_DIO_USER_BACKED;
        ret = kiocb_write_and_wait(iocb, size_t(iomi.len));
        if (ret)
            goto out_free_dio;
    } else {
        iomi.flags |= IOMAP_WRITE;
        dio->flags |= IOMAP_DIO_WRITE;
        if (dio_flags & IOMAP_DIO_OVERWRITE_ONLY) {
            ret = -EAGAIN;
            if (iomi.pos >= dio->i_size || iomi.pos + loff_t(iomi.len) > dio->i_size)
                goto out_free_dio;
            iomi.flags |= IOMAP_OVERWRITE_ONLY;
        }
        if (iocb->ki_flags & IOCB_ATOMIC)
            iomi.flags |= IOMAP_ATOMIC;
        // Data integrity: forced-unit-access writes may stand in for the sync unless the whole
        // file's metadata must reach the disk as well.
        if (iocb_is_dsync(iocb)) {
            dio->flags |= IOMAP_DIO_NEED_SYNC;
            if (!(iocb->ki_flags & IOCB_SYNC))
                dio->flags |= IOMAP_DIO_WRITE_THROUGH;
        }
        // The size changes at completion, which may sleep.
        if (iomi.pos + loff_t(iomi.len) > dio->i_size)
            dio->flags |= IOMAP_DIO_COMP_WORK;
        ret = kiocb_invalidate_pages(iocb, size_t(iomi.len));
        if (ret) {
            if (ret != -EAGAIN)
                ret = (iocb->ki_flags & IOCB_ATOMIC) ? -EAGAIN : -ENOTBLK;
            goto out_free_dio;
        }
    }
    if (!wait_for_completion && !inode->i_sb->s_dio_done_wq) {
        ret = sb_init_dio_done_wq(inode->i_sb);
        if (ret < 0)
            goto out_free_dio;
    }
    inode_dio_begin(inode);
    blk_start_plug(&plug);
    while ((ret = iomap_iter(&iomi, ops)) > 0) {
        iomi.status = iomap_dio_iter(&iomi, dio);
        // Only single-bio requests can be polled.
        iocb->ki_flags &= ~IOCB_POLLED;
    }
    blk_finish_plug(&plug);
    // A read that reached the end of file gives back what lies beyond it.
    if (!iter->is_source && iomi.pos >= dio->i_size)
        iov_iter_revert(iter, size_t(iomi.pos - dio->i_size));
    if (ret == -EFAULT && dio->size && (dio_flags & IOMAP_DIO_PARTIAL)) {
        if (!(iocb->ki_flags & IOCB_NOWAIT))
            wait_for_completion = true;
        ret = 0;
    }
    // The bytes done are completed; the caller writes the rest through the page cache.
    if (ret == -ENOTBLK) {
        wait_for_completion = true;
        ret = 0;
    }
    if (ret < 0)
        iomap_dio_set_error(dio, ret);
    // Every write bio went with forced unit access: nothing is left to sync.
    if (dio->flags & IOMAP_DIO_WRITE_THROUGH)
        dio->flags &= ~IOMAP_DIO_NEED_SYNC;
    else if (dio->flags & IOMAP_DIO_NEED_SYNC)
        dio->flags |= IOMAP_DIO_COMP_WORK;
    WRITE_ONCE(dio->wait_for_completion, wait_for_completion);
    if (!atomic_dec_and_test(&dio->ref)) {
        if (!wait_for_completion)
            return ERR_PTR<iomap_dio>(-EIOCBQUEUED);
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(dio->submit.waiter))
                break;
            io_schedule();
        }
        __set_current_state(TASK_RUNNING);
    }
    return dio;

out_free_dio:
    kfree(dio);
    if (ret)
        return ERR_PTR<iomap_dio>(ret);
    return nullptr;
}

ssize_t iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_ops *ops, const iomap_dio_ops *dops,
                     unsigned dio_flags, void *private_data, size_t done_before)
{
    iomap_dio *dio = __iomap_dio_rw(iocb, iter, ops, dops, dio_flags, private_data, done_before);
    if (IS_ERR_OR_NULL(dio))
        return PTR_ERR_OR_ZERO(dio);
    return iomap_dio_complete(dio);
}

} // namespace vorel
