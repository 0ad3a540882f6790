// Block-device files: the file operations of block-device nodes and the page-cache operations
// of block-device inodes.  Every file block is the device block of the same number.  Buffered
// reads and writes go through the device's page cache (writes through iomap with buffer-head
// mappings); direct I/O builds bios straight from the caller's memory: one bio on the stack for
// synchronous requests of up to 256 pages, one pool bio for asynchronous ones, a chain of pool
// bios counted down by a shared record beyond that.
#include <uapi/vorel/fcntl.h>
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/iomap.h>
#include <vorel/kernel.h>
#include <vorel/migrate.h>
#include <vorel/mm_types.h>
#include <vorel/mpage.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/splice.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

namespace vorel {

// Shared by the read, readahead, writeback and write-begin paths below. The mapping is plain
// arithmetic, so it cannot fail, and the unnamed create argument has no effect because there is
// nothing to allocate. The block number is not checked against the device size here.
int blkdev_get_block(inode *inode, u64 iblock, buffer_head *bh, int)
{
    bh->b_bdev = I_BDEV(inode);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

static int blkdev_read_folio(struct file *, folio *f) { return block_read_full_folio(f, blkdev_get_block); }

static void blkdev_readahead(readahead_control *rac) { mpage_readahead(rac, blkdev_get_block); }

static int blkdev_writepages(address_space *mapping, writeback_control *wbc)
{
    blk_plug plug;
    int err = 0;
    folio *f = nullptr;
    blk_start_plug(&plug);
    // The iterator takes back the previous folio together with the result of writing it, and
    // returns null when the pass is over. The final result is then in err, which is why err goes
    // in by address and is returned after the loop.
    while ((f = writeback_iter(mapping, wbc, f, &err)))
        err = block_write_full_folio(f, wbc, blkdev_get_block);
    blk_finish_plug(&plug);
    return err;
}

static int blkdev_write_begin(const kiocb *, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                              void **)
{
    return block_write_begin(mapping, pos, len, foliop, blkdev_get_block);
}

static int blkdev_write_end(const kiocb *, address_space *, loff_t pos, unsigned len, unsigned copied, folio *f,
                            void *)
{
    // block_write_begin handed the folio over locked and with a reference, so both are given up
    // here, whatever number of bytes was accepted.
    int ret = int(block_write_end(pos, len, copied, f));
    folio_unlock(f);
    folio_put(f);
    return ret;
}

// Folios of this mapping carry buffer heads, so dirtying, invalidation, migration and the dirty
// check go through the buffer-aware helpers.
const address_space_ops def_blk_aops = {
    .read_folio = blkdev_read_folio,
    .writepages = blkdev_writepages,
    .dirty_folio = block_dirty_folio,
    .readahead = blkdev_readahead,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .invalidate_folio = block_invalidate_folio,
    .migrate_folio = buffer_migrate_folio_norefs,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};


// ---- Direct I/O -----------------------------------------------------------------------------

// Synchronous direct I/O of up to this many pages needs no allocation.
constexpr unsigned DIO_INLINE_BIO_VECS = 4;

constexpr unsigned DIO_SHOULD_DIRTY = 1; // pages were read into user memory: re-dirty them
// Tells which union member of blkdev_dio is valid: waiter when set, iocb when clear.
constexpr unsigned DIO_IS_SYNC = 2;

// One multi-bio or asynchronous direct I/O, in front of its first bio.
struct blkdev_dio {
    union {
        kiocb *iocb;
        task_struct *waiter;
    };
    // Sum of the bytes of the bios built so far. It is updated before the bio concerned is
    // submitted, because the completion side may read it from then on.
    size_t size;
    // Bios that have not completed yet, including the one being built. The single-bio asynchronous
    // path leaves it unused.
    atomic_t ref;
    unsigned flags;
    struct bio bio; // last: the bio set's vectors follow it
};

// Each bio from this pool has room for a whole blkdev_dio around it, see the front padding given
// in blkdev_init.
static bioset blkdev_dio_pool;

// Meaningful only for the first bio of a request, whose surrounding record is filled in. Later
// bios of a chain reach that record through private_data.
static blkdev_dio *bio_to_dio(struct bio *b) { return container_of(b, blkdev_dio, bio); }

static blk_opf_t dio_bio_write_op(const kiocb *iocb)
{
    blk_opf_t opf = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
    // Forced unit access makes the device report completion only once the data is on stable media,
    // which a synchronous-data write requires.
    if (kiocb_needs_sync(iocb))
        opf |= REQ_FUA;
    return opf;
}

// The pages the iterator's data spans, counted up to max (0 for a vector iterator, whose own
// vectors are used).
static unsigned dio_vecs_to_alloc(const iov_iter *iter, int max)
{
    if (iov_iter_is_bvec(iter))
        return 0;
    return unsigned(iov_iter_npages(iter, max));
}

// Run for every bio of a request, with pos as the byte position where that bio starts. Sectors are
// 512 bytes, so pos 8192 gives sector 16.
static void blkdev_dio_fill_bio(struct bio *b, const kiocb *iocb, loff_t pos)
{
    b->iter.sector = u64(pos) >> 9;
    b->write_hint = iocb->ki_filp->f_mapping->host->i_write_hint;
    b->write_stream = iocb->ki_write_stream;
    b->ioprio = iocb->ki_ioprio;
    if (iocb->ki_flags & IOCB_ATOMIC)
        b->opf |= REQ_ATOMIC;
}

// Charges the current task, so it has to be called while submitting and not from a completion
// handler.
static void dio_account_write(size_t bytes) { current->ioac.write_bytes += bytes; }

static ssize_t __blkdev_direct_IO_simple(kiocb *iocb, iov_iter *iter, block_device *bdev, unsigned nr_pages)
{
    biovec inline_vecs[DIO_INLINE_BIO_VECS], *vecs = inline_vecs;
    bool is_read = !iter->is_source;
    // Only pages that belong to user memory need re-dirtying after a read filled them.
    // Kernel-memory iterators are left alone.
    bool should_dirty = is_read && user_backed_iter(iter);
    if (nr_pages > DIO_INLINE_BIO_VECS) {
        vecs = static_cast<biovec *>(kmalloc_array(nr_pages, sizeof(biovec), GFP_KERNEL));
        if (!vecs)
            return -ENOMEM;
    }
    struct bio b;
    bio_init(&b, bdev, vecs, u16(nr_pages), is_read ? REQ_OP_READ : dio_bio_write_op(iocb));
    blkdev_dio_fill_bio(&b, iocb, iocb->ki_pos);
    // The mask keeps the mapped length a multiple of the logical block size. On failure nothing
    // has been submitted, so only the vectors and the bio itself need cleaning up.
    ssize_t ret = bio_iov_iter_get_pages(&b, iter, bdev_logical_block_size(bdev) - 1);
    if (unlikely(ret))
        goto out;
    // The size is taken before submission because processing the bio advances its iterator. It may
    // be less than the caller asked for, and the callers handle such a short count.
    ret = b.iter.size;
    if (!is_read)
        dio_account_write(size_t(ret));
    if (iocb->ki_flags & IOCB_NOWAIT)
        b.opf |= REQ_NOWAIT;
    submit_bio_wait(&b);
    // The pages are released on failure as well, before the status replaces the byte count.
    bio_release_pages(&b, should_dirty);
    if (unlikely(b.status))
        ret = blk_status_to_errno(b.status);
out:
    if (vecs != inline_vecs)
        kfree(vecs);
    bio_uninit(&b);
    return ret;
}

// Ends an asynchronous direct I/O: the byte count (the position moves on by it) or the error
// of the status goes to the kiocb.
static void blkdev_dio_complete(kiocb *iocb, size_t size, blk_status_t status)
{
    ssize_t ret;
    // A polled request keeps its bio pointer here. It is cleared before the callback, so that
    // nobody polls a bio that is about to be freed.
    WRITE_ONCE(iocb->private_data, nullptr);
    if (likely(!status)) {
        ret = ssize_t(size);
        iocb->ki_pos += ret;
    } else {
        ret = blk_status_to_errno(status);
    }
    // The callback may free the kiocb, so neither this function nor its callers touch it
    // afterwards.
    iocb->ki_complete(iocb, long(ret));
}

// A finished bio gives its pages back: re-dirtied for reads into user memory, else released.
static void blkdev_dio_put_bio(struct bio *b, bool should_dirty)
{
    if (should_dirty) {
        // This call also takes care of the bio's reference, so bio_put appears in the other branch
        // only.
        bio_check_pages_dirty(b);
    } else {
        bio_release_pages(b, false);
        bio_put(b);
    }
}

// Completion of one bio of a chain. Each bio drops one count, and whichever finishes last, in any
// order, ends the whole request.
static void blkdev_bio_end_io(struct bio *b)
{
    auto *dio = static_cast<blkdev_dio *>(b->private_data);
    // Read before the count is dropped: after that, another bio's completion or the woken waiter
    // may free the record, while this bio still has to be released.
    bool should_dirty = dio->flags & DIO_SHOULD_DIRTY;
    // The first bio's status doubles as the status of the whole request. An error already stored
    // there is kept, and when b is the first bio its own status is already in place.
    if (b->status && !dio->bio.status)
        dio->bio.status = b->status;
    if (atomic_dec_and_test(&dio->ref)) {
        if (!(dio->flags & DIO_IS_SYNC)) {
            blkdev_dio_complete(dio->iocb, dio->size, dio->bio.status);
            // Drops the extra reference taken at submission. If b is the first bio, its own
            // reference is still held and goes in blkdev_dio_put_bio below.
            bio_put(&dio->bio);
        } else {
            // Copied before the field is cleared, because a waiter that sees null may return and
            // free the record at once.
            task_struct *waiter = dio->waiter;
            WRITE_ONCE(dio->waiter, nullptr);
            // The last bio can complete in the submitting task itself, for example through the
            // direct bio_endio call on an error. The task is then running already and only its
            // state needs resetting.
            if (waiter == current)
                __set_current_state(TASK_RUNNING);
            else
                wake_up_process(waiter);
        }
    }
    blkdev_dio_put_bio(b, should_dirty);
}

// Handles requests too large for one bio. With one page per vector, 600 pages become bios of 256,
// 256 and 88 pages: the count starts at 1, is raised before the first and second submissions, and
// so covers three completions. A synchronous caller sleeps until the last one; an asynchronous
// caller gets -EIOCBQUEUED and the result through its kiocb.
static ssize_t __blkdev_direct_IO(kiocb *iocb, iov_iter *iter, block_device *bdev, unsigned nr_pages)
{
    bool is_read = !iter->is_source;
    bool is_sync = is_sync_kiocb(iocb);
    blk_opf_t opf = is_read ? REQ_OP_READ : dio_bio_write_op(iocb);
    loff_t pos = iocb->ki_pos;
    int ret = 0;
    struct bio *b = bio_alloc_bioset(bdev, u16(nr_pages), opf, GFP_KERNEL, &blkdev_dio_pool);
    blkdev_dio *dio = bio_to_dio(b);
    // This count stands for the bio under construction, so the request cannot finish before its
    // last bio has been submitted or failed.
    atomic_set(&dio->ref, 1);
    // The record lives in front of the first bio: an extra reference keeps it until the end.
    bio_get(b);
    if (is_sync) {
        dio->flags = DIO_IS_SYNC;
        dio->waiter = current;
    } else {
        dio->flags = 0;
        dio->iocb = iocb;
    }
    dio->size = 0;
    if (is_read && user_backed_iter(iter))
        dio->flags |= DIO_SHOULD_DIRTY;
    blk_plug plug;
    blk_start_plug(&plug);
    for (;;) {
        blkdev_dio_fill_bio(b, iocb, pos);
        b->private_data = dio;
        b->end_io = blkdev_bio_end_io;
        ret = bio_iov_iter_get_pages(b, iter, bdev_logical_block_size(bdev) - 1);
        if (unlikely(ret)) {
            // Bios already submitted still complete; this one ends with an error at once.
            b->status = BLK_STS_IOERR;
            // Runs blkdev_bio_end_io, which records the error and drops this bio's count. An
            // asynchronous caller thus learns of the failure through the kiocb and still gets
            // -EIOCBQUEUED below.
            bio_endio(b);
            break;
        }
        if (iocb->ki_flags & IOCB_NOWAIT) {
            // A request that cannot wait is not split: more than one bio would mean waiting
            // for pool bios.
            if (unlikely(iov_iter_count(iter))) {
                bio_release_pages(b, false);
                // Reached only with the first bio, which holds two references. Without the flag
                // the count is ignored, so the single bio_put frees it. Nothing was submitted, and
                // the caller can retry from a context that may sleep.
                bio_clear_flag(b, BIO_HAS_REFS);
                bio_put(b);
                blk_finish_plug(&plug);
                return -EAGAIN;
            }
            b->opf |= REQ_NOWAIT;
        }
        if (is_read) {
            if (dio->flags & DIO_SHOULD_DIRTY)
                bio_set_pages_dirty(b);
        } else {
            dio_account_write(b->iter.size);
        }
        dio->size += b->iter.size;
        pos += b->iter.size;
        nr_pages = dio_vecs_to_alloc(iter, BIO_MAX_VECS);
        // The last bio is submitted without raising the count, since its share is the one already
        // held.
        if (!nr_pages || !iov_iter_count(iter)) {
            submit_bio(b);
            break;
        }
        // Raised before submission on behalf of the next bio. Otherwise this bio could complete at
        // once, bring the count to zero and end the request while data is still left.
        atomic_inc(&dio->ref);
        submit_bio(b);
        b = bio_alloc_bioset(bdev, u16(nr_pages), opf, GFP_KERNEL, &blkdev_dio_pool);
    }
    blk_finish_plug(&plug);
    // The record may already be freed by the completion at this point, so the asynchronous path
    // must not look at it again.
    if (!is_sync)
        return -EIOCBQUEUED;
    for (;;) {
        // The state is set before the waiter field is tested. A wake-up that arrives between the
        // test and the sleep then makes the task runnable again instead of being lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(dio->waiter))
            break;
        blk_io_schedule();
    }
    __set_current_state(TASK_RUNNING);
    // An error from mapping the caller's pages takes precedence over the status collected from the
    // bios.
    if (!ret)
        ret = blk_status_to_errno(dio->bio.status);
    ssize_t result = ret ? ssize_t(ret) : ssize_t(dio->size);
    // Gives up the extra reference, and with it the record, so status and size have to be read
    // before this.
    bio_put(&dio->bio);
    return result;
}

// With a single bio its own status is the result, so neither the count nor private_data is used.
static void blkdev_bio_end_io_async(struct bio *b)
{
    blkdev_dio *dio = bio_to_dio(b);
    blkdev_dio_complete(dio->iocb, dio->size, b->status);
    // Comes last because releasing the bio also releases the record that dio points to.
    blkdev_dio_put_bio(b, dio->flags & DIO_SHOULD_DIRTY);
}

static ssize_t __blkdev_direct_IO_async(kiocb *iocb, iov_iter *iter, block_device *bdev, unsigned nr_pages)
{
    bool is_read = !iter->is_source;
    blk_opf_t opf = is_read ? REQ_OP_READ : dio_bio_write_op(iocb);
    struct bio *b = bio_alloc_bioset(bdev, u16(nr_pages), opf, GFP_KERNEL, &blkdev_dio_pool);
    blkdev_dio *dio = bio_to_dio(b);
    dio->flags = 0;
    dio->iocb = iocb;
    blkdev_dio_fill_bio(b, iocb, iocb->ki_pos);
    b->end_io = blkdev_bio_end_io_async;
    int ret = bio_iov_iter_get_pages(b, iter, bdev_logical_block_size(bdev) - 1);
    if (unlikely(ret)) {
        // Nothing was submitted, so the kiocb callback does not run and the error goes back as the
        // return value.
        bio_put(b);
        return ret;
    }
    dio->size = b->iter.size;
    if (is_read) {
        if (user_backed_iter(iter)) {
            bio_set_pages_dirty(b);
            dio->flags |= DIO_SHOULD_DIRTY;
        }
    } else {
        dio_account_write(b->iter.size);
    }
    if (iocb->ki_flags & IOCB_NOWAIT)
        b->opf |= REQ_NOWAIT;
    if (iocb->ki_flags & IOCB_POLLED) {
        b->opf |= REQ_POLLED;
        submit_bio(b);
        // Lets the iopoll operation find the bio to poll. blkdev_dio_complete clears the pointer
        // again.
        WRITE_ONCE(iocb->private_data, static_cast<void *>(b));
    } else {
        submit_bio(b);
    }
    return -EIOCBQUEUED;
}

static ssize_t blkdev_direct_IO(kiocb *iocb, iov_iter *iter)
{
    block_device *bdev = I_BDEV(iocb->ki_filp->f_mapping->host);
    if (!iov_iter_count(iter))
        return 0;
    unsigned lbs_mask = bdev_logical_block_size(bdev) - 1;
    // OR-ing position and length tests both at once. With 512-byte blocks, position 1024 and
    // length 1000 leave 488 after masking, so the request is refused.
    if ((u64(iocb->ki_pos) | iov_iter_count(iter)) & lbs_mask)
        return -EINVAL;
    if (iter->is_source) {
        // Partitions offer no write streams, so an explicit stream number on a partition is
        // refused.
        u16 max_streams = bdev_is_partition(bdev) ? 0 : bdev->bd_queue->limits.max_write_streams;
        if (iocb->ki_write_stream > max_streams)
            return -EINVAL;
        if (!iocb->ki_write_stream && max_streams) {
            u8 hint = iocb->ki_filp->f_mapping->host->i_write_hint;
            // A caller that named no stream gets the inode's write hint as its stream number,
            // provided the device has that many.
            if (hint <= max_streams)
                iocb->ki_write_stream = hint;
        }
    }
    // Counting to one past the limit is enough to tell whether one bio will do. A vector iterator
    // yields 0 and therefore takes a single-bio path whatever its length.
    unsigned nr_pages = dio_vecs_to_alloc(iter, BIO_MAX_VECS + 1);
    if (likely(nr_pages <= BIO_MAX_VECS)) {
        if (is_sync_kiocb(iocb))
            return __blkdev_direct_IO_simple(iocb, iter, bdev, nr_pages);
        return __blkdev_direct_IO_async(iocb, iter, bdev, nr_pages);
    }
    // An atomic write must reach the device as one request, so it cannot be spread over a chain of
    // bios.
    if (iocb->ki_flags & IOCB_ATOMIC)
        return -EINVAL;
    return __blkdev_direct_IO(iocb, iter, bdev, BIO_MAX_VECS);
}

// ---- Buffered writes --------------------------------------------------------------------------

// One mapped extent from the offset (rounded down to the logical block) to the device end,
// written through buffer heads.
static int blkdev_iomap_begin(inode *inode, loff_t offset, loff_t, unsigned, iomap *m, iomap *)
{
    block_device *bdev = I_BDEV(inode);
    loff_t isize = bdev_nr_bytes(bdev);
    if (offset >= isize)
        return -EIO;
    m->bdev = bdev;
    // With 4096-byte blocks, offset 5000 gives an extent that starts at 4096. The length is
    // measured from that rounded start, so the extent still ends exactly at the device end.
    m->offset = offset & ~loff_t(bdev_logical_block_size(bdev) - 1);
    m->type = IOMAP_MAPPED;
    m->addr = u64(m->offset);
    m->length = u64(isize - m->offset);
    m->flags |= IOMAP_F_BUFFER_HEAD;
    return 0;
}

static const iomap_ops blkdev_iomap_ops = {
    .iomap_begin = blkdev_iomap_begin,
    .iomap_end = nullptr,
};

static ssize_t blkdev_buffered_write(kiocb *iocb, iov_iter *from)
{
    inode *bd_inode = iocb->ki_filp->f_mapping->host;
    // Buffered writers may run side by side, but not together with holders of the exclusive lock
    // such as blkdev_fallocate.
    inode_lock_shared(bd_inode);
    ssize_t ret = iomap_file_buffered_write(iocb, from, &blkdev_iomap_ops, nullptr, nullptr);
    inode_unlock_shared(bd_inode);
    return ret;
}

// Returns the bytes written directly, which may be fewer than asked or 0. blkdev_write_iter sends
// what is left in the iterator through the page cache.
static ssize_t blkdev_direct_write(kiocb *iocb, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    ssize_t written = kiocb_invalidate_pages(iocb, count);
    if (written) {
        // Pages that cannot be dropped leave the whole write to the buffered path.
        if (written == -EBUSY)
            return 0;
        return written;
    }
    written = blkdev_direct_IO(iocb, from);
    if (written > 0) {
        // Reads running alongside may have brought old data back into the cache during the write,
        // so the range is dropped a second time.
        kiocb_invalidate_post_direct_write(iocb, size_t(written));
        iocb->ki_pos += written;
        count -= size_t(written);
    }
    // Puts back what the iterator consumed beyond the bytes written. If 8192 bytes were consumed
    // but 4096 written, count is 4096, the iterator holds 0, and 4096 are reverted. A queued
    // request is left alone since its outcome is not known yet.
    if (written != -EIOCBQUEUED)
        iov_iter_revert(from, count - iov_iter_count(from));
    return written;
}

// ---- File operations --------------------------------------------------------------------------

// The disk of `bdev` was marked dead (removed or gone from under its driver).
static bool blkdev_disk_gone(block_device *bdev) { return test_bit(DISK_STATE_DEAD, &bdev->bd_disk->state); }

static ssize_t blkdev_read_iter(kiocb *iocb, iov_iter *to)
{
    inode *bd_inode = iocb->ki_filp->f_mapping->host;
    block_device *bdev = I_BDEV(bd_inode);
    loff_t size = bdev_nr_bytes(bdev);
    loff_t pos = iocb->ki_pos;
    size_t shorted = 0;
    ssize_t ret = 0;
    // A removed disk has no blocks left (its capacity is 0): its readers get an error, not an
    // end of file.
    if (unlikely(blkdev_disk_gone(bdev)))
        return -ENODEV;
    if (unlikely(pos + loff_t(iov_iter_count(to)) > size || pos < 0)) {
        if (pos >= size || pos < 0)
            return 0;
        // A read of 8192 bytes starting 4096 before the device end is cut to 4096, and shorted
        // remembers the other 4096 for the end of the function.
        shorted = iov_iter_count(to) - size_t(size - pos);
        iov_iter_truncate(to, size_t(size - pos));
    }
    size_t count = iov_iter_count(to);
    if (!count)
        goto reexpand;
    if (iocb->ki_flags & IOCB_DIRECT) {
        // Direct I/O reads the device and not the cache, so dirty cached pages in the range have
        // to be written out first.
        ret = kiocb_write_and_wait(iocb, count);
        if (ret < 0)
            goto reexpand;
        file_accessed(iocb->ki_filp);
        ret = blkdev_direct_IO(iocb, to);
        if (ret > 0) {
            iocb->ki_pos += ret;
            count -= size_t(ret);
        }
        if (ret != -EIOCBQUEUED)
            iov_iter_revert(to, count - iov_iter_count(to));
        // A direct read that came up short without an error carries on through the page cache. The
        // bytes already read are passed to filemap_read, so that the result covers both parts.
        if (ret < 0 || !count)
            goto reexpand;
    }
    inode_lock_shared(bd_inode);
    ret = filemap_read(iocb, to, ret);
    inode_unlock_shared(bd_inode);
reexpand:
    // The caller sees its iterator with the cut-off tail restored, as if only the transferred
    // bytes had been consumed.
    if (unlikely(shorted))
        iov_iter_reexpand(to, iov_iter_count(to) + shorted);
    return ret;
}

static ssize_t blkdev_write_iter(kiocb *iocb, iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    inode *bd_inode = file->f_mapping->host;
    block_device *bdev = I_BDEV(bd_inode);
    bool atomic = iocb->ki_flags & IOCB_ATOMIC;
    loff_t size = bdev_nr_bytes(bdev);
    size_t shorted = 0;
    ssize_t ret;
    if (bdev_read_only(bdev))
        return -EPERM;
    if (bd_inode->i_flags & INF_SWAPFILE)
        return -ETXTBSY;
    if (!iov_iter_count(from))
        return 0;
    // A removed disk's capacity is 0: its writers get the device's absence, not a full device.
    if (unlikely(blkdev_disk_gone(bdev)))
        return -ENODEV;
    if (iocb->ki_pos >= size)
        return -ENOSPC;
    // Non-blocking writes are supported for direct I/O only; a buffered one is refused up front.
    if ((iocb->ki_flags & (IOCB_NOWAIT | IOCB_DIRECT)) == IOCB_NOWAIT)
        return -EOPNOTSUPP;
    if (atomic) {
        ret = generic_atomic_write_valid(iocb, from);
        if (ret)
            return ret;
    }
    size -= iocb->ki_pos;
    if (loff_t(iov_iter_count(from)) > size) {
        // An atomic write is all or nothing, so it is refused instead of being shortened at the
        // device end.
        if (atomic)
            return -EINVAL;
        shorted = iov_iter_count(from) - size_t(size);
        iov_iter_truncate(from, size_t(size));
    }
    ret = file_update_time(file);
    if (ret)
        goto reexpand;
    if (iocb->ki_flags & IOCB_DIRECT) {
        ret = blkdev_direct_write(iocb, from);
        // Data left over after a direct write without error goes through the page cache, and
        // direct_write_fallback combines the two results. A queued write is negative here and
        // skips this.
        if (ret >= 0 && iov_iter_count(from))
            ret = direct_write_fallback(iocb, from, ret, blkdev_buffered_write(iocb, from));
    } else {
        ret = blkdev_buffered_write(iocb, from);
    }
    if (ret > 0)
        ret = generic_write_sync(iocb, ret);
reexpand:
    iov_iter_reexpand(from, iov_iter_count(from) + shorted);
    return ret;
}

static loff_t blkdev_llseek(struct file *file, loff_t offset, int whence)
{
    inode *bd_inode = file->f_mapping->host;
    inode_lock(bd_inode);
    loff_t retval = fixed_size_llseek(file, offset, whence, bdev_nr_bytes(I_BDEV(bd_inode)));
    inode_unlock(bd_inode);
    return retval;
}

static int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int)
{
    block_device *bdev = I_BDEV(filp->f_mapping->host);
    // Cached data has to reach the device before the flush, or the flush would not cover it.
    int error = file_write_and_wait_range(filp, start, end);
    if (error)
        return error;
    // A device without a volatile cache has nothing to flush.
    error = blkdev_issue_flush(bdev);
    if (error == -EOPNOTSUPP)
        error = 0;
    return error;
}

static int blkdev_mmap_prepare(vm_area_desc *desc)
{
    // A read-only device gets the mapping setup that refuses writable shared mappings.
    if (bdev_read_only(I_BDEV(desc->file->f_mapping->host)))
        return generic_file_readonly_mmap_prepare(desc);
    return generic_file_mmap_prepare(desc);
}

constexpr int BLKDEV_FALLOC_FL_SUPPORTED = FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE | FALLOC_ZERO_RANGE | FALLOC_WRITE_ZEROES;

static long blkdev_fallocate(struct file *file, int mode, loff_t start, loff_t len)
{
    inode *bd_inode = file->f_mapping->host;
    block_device *bdev = I_BDEV(bd_inode);
    if (mode & ~BLKDEV_FALLOC_FL_SUPPORTED)
        return -EOPNOTSUPP;
    if ((mode & FALLOC_WRITE_ZEROES) && !bdev->bd_queue->limits.max_wzeroes_unmap_sectors)
        return -EOPNOTSUPP;
    loff_t isize = bdev_nr_bytes(bdev);
    if (start < 0 || len <= 0 || start >= isize)
        return -EINVAL;
    if (len > isize - start) {
        // A range that runs past the device end is clipped only if the caller asked to keep the
        // size, since a device cannot grow. The alignment test below then applies to the clipped
        // length.
        if (!(mode & FALLOC_KEEP_SIZE))
            return -EINVAL;
        len = isize - start;
    }
    // Inclusive last byte, as truncate_bdev_range expects: start 4096 and length 4096 give 8191.
    loff_t end = start + len - 1;
    if ((start | len) & loff_t(bdev_logical_block_size(bdev) - 1))
        return -EINVAL;
    unsigned flags;
    // The mode has to match one of these combinations exactly. A hole punch without the keep-size
    // flag, for instance, passes the mask test above but ends in the default case.
    switch (mode) {
    case FALLOC_ZERO_RANGE:
    case FALLOC_ZERO_RANGE | FALLOC_KEEP_SIZE:
        // Zeroes the range but keeps its blocks allocated.
        flags = BLKDEV_ZERO_NOUNMAP;
        break;
    case FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE:
        // Fails if the device cannot zero the range by itself, instead of falling back to writing
        // pages of zeroes.
        flags = BLKDEV_ZERO_NOFALLBACK;
        break;
    case FALLOC_WRITE_ZEROES:
        flags = 0;
        break;
    default:
        return -EOPNOTSUPP;
    }
    inode_lock(bd_inode);
    filemap_invalidate_lock(bd_inode->i_mapping);
    // Cached pages go first, while both locks keep new ones from being brought in. Left in place,
    // they would show old data, or be written back over the zeroes.
    int error = truncate_bdev_range(bdev, file_to_blk_mode(file), start, end);
    if (!error)
        error = blkdev_issue_zeroout(bdev, u64(start) >> 9, u64(len) >> 9, GFP_KERNEL, flags);
    filemap_invalidate_unlock(bd_inode->i_mapping);
    inode_unlock(bd_inode);
    return error;
}

blk_mode_t file_to_blk_mode(struct file *file)
{
    blk_mode_t mode = 0;
    if (file->f_mode & FMODE_READ)
        mode |= BLK_OPEN_READ;
    if (file->f_mode & FMODE_WRITE)
        mode |= BLK_OPEN_WRITE;
    // A non-null private_data also marks the file as exclusively opened, so the mode can be worked
    // out again after the open, as blkdev_fallocate does.
    if (file->private_data || (file->f_flags & O_EXCL))
        mode |= BLK_OPEN_EXCL;
    if (file->f_flags & O_NONBLOCK)
        mode |= BLK_OPEN_NDELAY;
    // Access mode 3 opens for ioctls that write, without read or write access.
    if ((file->f_flags & O_ACCMODE) == O_ACCMODE)
        mode |= BLK_OPEN_WRITE_IOCTL;
    return mode;
}

int blkdev_open(inode *inode, struct file *filp)
{
    blk_mode_t mode = file_to_blk_mode(filp);
    // An exclusive open claims the device with the file itself as holder.
    void *holder = (mode & BLK_OPEN_EXCL) ? filp : nullptr;
    int ret = bdev_permission(inode->i_rdev, mode, holder);
    if (ret)
        return ret;
    block_device *bdev = blkdev_get_no_open(inode->i_rdev, true);
    if (!bdev)
        return -ENXIO;
    if (bdev_can_atomic_write(bdev))
        filp->f_mode |= FMODE_CAN_ATOMIC_WRITE;
    ret = bdev_open(bdev, mode, holder, nullptr, filp);
    // On failure the reference from blkdev_get_no_open is returned here. After a successful open,
    // blkdev_release gives the device up.
    if (ret)
        blkdev_put_no_open(bdev);
    return ret;
}

static int blkdev_release(inode *, struct file *filp)
{
    bdev_release(filp);
    return 0;
}

const file_ops def_blk_fops = {
    .owner = nullptr,
    .fop_flags = FOP_BUFFER_RASYNC,
    .llseek = blkdev_llseek,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .iopoll = iocb_bio_iopoll,
    .ioctl = blkdev_ioctl,
    .open = blkdev_open,
    .release = blkdev_release,
    .fsync = blkdev_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = filemap_splice_read,
    .fallocate = blkdev_fallocate,
    .mmap_prepare = blkdev_mmap_prepare,
};

int blkdev_init()
{
    // The offset of the bio within blkdev_dio is the padding reserved in front of each pool bio,
    // which is what makes bio_to_dio work. Four bios are kept in reserve, so that allocations that
    // may sleep can make progress when memory is short.
    return bioset_init(&blkdev_dio_pool, 4, offsetof(blkdev_dio, bio), BIOSET_NEED_VECS | BIOSET_PERCPU_CACHE);
}
device_initcall(blkdev_init);

} // namespace vorel
