// Direct I/O for block-mapped files.  The caller's pages are pinned 64 at a time; for each
// file block the file system's get_block gives the disk extent, and the pages' sections go
// into bios that point straight at them, one bio per run of blocks contiguous both on disk and
// in the file.  Holes read as zeroes; a write finer than the file-system block zeroes the parts
// of a newly allocated block it does not cover, so that stale disk bytes never show.  The
// submitter either waits for every bio, or (asynchronous kiocb) the last bio to complete ends
// the I/O, on the super block's "dio/%s" workqueue when that completion needs process context.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/direct-io.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/wait_bit.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

constexpr unsigned DIO_PAGES = 64;
constexpr unsigned DIO_REAP_EVERY = 64;
constexpr unsigned DIO_COMPLETE_ASYNC = 0x01;
constexpr unsigned DIO_COMPLETE_INVALIDATE = 0x02;

struct dio {
    int flags;
    blk_opf_t opf;
    gendisk *bio_disk;
    inode *inode_;
    loff_t i_size;
    dio_iodone_t end_io;
    bool is_pinned;
    void *private_;
    int page_errors;
    int is_async;
    bool defer_completion;
    bool should_dirty;
    int io_error;
    spinlock_t bio_lock;
    unsigned refcount;
    bio *bio_list;
    task_struct *waiter;
    kiocb *iocb;
    ssize_t result;
    // The current batch of user pages; once nothing is submitted any more the same space holds
    // the deferred-completion work item.
    union {
        page *pages[DIO_PAGES];
        work_item complete_work;
    };
};

// Per-call submission state, on the submitter's stack.
struct dio_submit {
    bio *b;
    unsigned blkbits;
    unsigned blkfactor;
    bool start_zero_done;
    int pages_in_io;
    u64 block_in_file;
    unsigned blocks_available;
    unsigned reap_counter;
    u64 final_block_in_request;
    bool boundary;
    get_block_t get_block;
    loff_t logical_offset_in_bio;
    u64 final_block_in_bio;
    u64 next_block_for_io;
    page *cur_page;
    unsigned cur_page_offset;
    unsigned cur_page_len;
    u64 cur_page_block;
    loff_t cur_page_fs_offset;
    iov_iter *iter;
    unsigned head;
    unsigned tail;
    size_t from, to;
};

constinit kmem_cache *dio_cache = nullptr;

bool dio_is_write(const dio *d) { return (d->opf & REQ_OP_MASK) == REQ_OP_WRITE; }

page *zero_page() { return virt_to_page(zero_page_address()); }

void dio_pin_page(dio *d, page *pg)
{
    if (d->is_pinned)
        folio_add_pin(page_folio(pg));
}

void dio_unpin_page(dio *d, page *pg)
{
    if (d->is_pinned)
        unpin_user_page(pg);
}

unsigned dio_pages_present(const dio_submit *sdio) { return sdio->tail - sdio->head; }

// Takes the next batch of the caller's pages.  When that faults while mapped blocks of a write
// are still to be filled, those blocks get zeroes from the zero page (the fault is kept and
// returned once they are used up) so that no stale disk bytes are left in them.
int dio_refill_pages(dio *d, dio_submit *sdio)
{
    page **pages = d->pages;
    long ret = iov_iter_extract_pages(sdio->iter, &pages, iov_iter_count(sdio->iter), DIO_PAGES, 0, &sdio->from);
    if (ret == 0)
        ret = -EFAULT;
    if (ret < 0 && sdio->blocks_available && dio_is_write(d)) {
        if (d->page_errors == 0)
            d->page_errors = int(ret);
        d->pages[0] = zero_page();
        sdio->head = 0;
        sdio->tail = 1;
        sdio->from = 0;
        sdio->to = PAGE_SIZE;
        return 0;
    }
    if (ret >= 0) {
        size_t bytes = size_t(ret) + sdio->from;
        sdio->head = 0;
        sdio->tail = unsigned((bytes + PAGE_SIZE - 1) / PAGE_SIZE);
        sdio->to = ((bytes - 1) & (PAGE_SIZE - 1)) + 1;
        return 0;
    }
    return int(ret);
}

page *dio_get_page(dio *d, dio_submit *sdio)
{
    if (dio_pages_present(sdio) == 0) {
        int ret = dio_refill_pages(d, sdio);
        if (ret)
            return static_cast<page *>(ERR_PTR(ret));
    }
    return d->pages[sdio->head];
}

// Unpins the batch pages not yet used.
void dio_cleanup(dio *d, dio_submit *sdio)
{
    while (sdio->head < sdio->tail)
        dio_unpin_page(d, d->pages[sdio->head++]);
}

// Ends the I/O: the result the caller (or the kiocb) sees.
ssize_t dio_complete(dio *d, ssize_t ret, unsigned flags)
{
    kiocb *iocb = d->iocb;
    loff_t offset = iocb->ki_pos;
    ssize_t transferred = 0;
    if (ret == -EIOCBQUEUED)
        ret = 0;
    if (d->result) {
        transferred = d->result;
        // A read never reports bytes past the size sampled at submission.
        if (!dio_is_write(d) && offset + transferred > d->i_size)
            transferred = d->i_size > offset ? ssize_t(d->i_size - offset) : 0;
        if (ret == -EFAULT)
            ret = 0;
    }
    if (ret == 0)
        ret = d->page_errors;
    if (ret == 0)
        ret = d->io_error;
    if (ret == 0)
        ret = transferred;
    if (d->end_io) {
        int err = d->end_io(iocb, offset, ret, d->private_);
        if (err)
            ret = err;
    }
    // After end_io, so that extents it converted are not cached as zeroes.
    if ((flags & DIO_COMPLETE_INVALIDATE) && ret > 0 && dio_is_write(d) && iocb->ki_filp)
        kiocb_invalidate_post_direct_write(iocb, size_t(ret));
    inode_dio_end(d->inode_);
    if (flags & DIO_COMPLETE_ASYNC) {
        iocb->ki_pos += transferred;
        if (ret > 0 && dio_is_write(d) && iocb->ki_filp)
            ret = generic_write_sync(iocb, ret);
        iocb->ki_complete(iocb, long(ret));
    }
    kmem_cache_free(dio_cache, d);
    return ret;
}

void dio_aio_complete_work(work_item *work)
{
    dio *d = container_of(work, dio, complete_work);
    dio_complete(d, 0, DIO_COMPLETE_ASYNC | DIO_COMPLETE_INVALIDATE);
}

// Reaps one completed bio: records its error, releases (or dirty-checks) its pages.
blk_status_t dio_bio_complete(dio *d, bio *b)
{
    blk_status_t err = b->status;
    bool should_dirty = !dio_is_write(d) && d->should_dirty;
    if (err) {
        if (err == BLK_STS_AGAIN && (b->opf & REQ_NOWAIT))
            d->io_error = -EAGAIN;
        else
            d->io_error = -EIO;
    }
    if (d->is_async && should_dirty) {
        bio_check_pages_dirty(b);
    } else {
        bio_release_pages(b, should_dirty);
        bio_put(b);
    }
    return err;
}

// Completion of a bio of a synchronous I/O: queued for the submitter to reap.
void dio_bio_end_io(bio *b)
{
    dio *d = static_cast<dio *>(b->private_data);
    unsigned long flags;
    spin_lock_irqsave(&d->bio_lock, flags);
    b->private_data = d->bio_list;
    d->bio_list = b;
    if (--d->refcount == 1 && d->waiter)
        wake_up_process(d->waiter);
    spin_unlock_irqrestore(&d->bio_lock, flags);
}

// Completion of a bio of an asynchronous I/O: the last one ends the I/O.
void dio_bio_end_aio(bio *b)
{
    dio *d = static_cast<dio *>(b->private_data);
    dio_bio_complete(d, b);
    unsigned long flags;
    spin_lock_irqsave(&d->bio_lock, flags);
    unsigned remaining = --d->refcount;
    if (remaining == 1 && d->waiter)
        wake_up_process(d->waiter);
    spin_unlock_irqrestore(&d->bio_lock, flags);
    if (remaining)
        return;
    bool defer = false;
    if (d->result)
        defer = d->defer_completion || (dio_is_write(d) && d->inode_->i_mapping->nr_cached_pages);
    if (defer) {
        INIT_WORK(&d->complete_work, dio_aio_complete_work);
        queue_work(d->inode_->i_sb->s_dio_done_wq, &d->complete_work);
    } else {
        dio_complete(d, 0, DIO_COMPLETE_ASYNC);
    }
}

// The next completed bio of a synchronous I/O, sleeping for one while bios are in flight; null
// when none is left.
bio *dio_await_one(dio *d)
{
    bio *b = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&d->bio_lock, flags);
    while (d->refcount > 1 && !d->bio_list) {
        __set_current_state(TASK_UNINTERRUPTIBLE);
        d->waiter = current;
        spin_unlock_irqrestore(&d->bio_lock, flags);
        blk_io_schedule();
        spin_lock_irqsave(&d->bio_lock, flags);
        d->waiter = nullptr;
    }
    if (d->bio_list) {
        b = d->bio_list;
        d->bio_list = static_cast<bio *>(b->private_data);
    }
    spin_unlock_irqrestore(&d->bio_lock, flags);
    return b;
}

void dio_await_completion(dio *d)
{
    while (bio *b = dio_await_one(d))
        dio_bio_complete(d, b);
}

// Every so many bios a synchronous I/O reaps those already done, so that pinned pages do not
// pile up: the first error among them.
int dio_bio_reap(dio *d, dio_submit *sdio)
{
    int ret = 0;
    if (sdio->reap_counter++ >= DIO_REAP_EVERY) {
        while (d->bio_list) {
            unsigned long flags;
            spin_lock_irqsave(&d->bio_lock, flags);
            bio *b = d->bio_list;
            d->bio_list = static_cast<bio *>(b->private_data);
            spin_unlock_irqrestore(&d->bio_lock, flags);
            int err = blk_status_to_errno(dio_bio_complete(d, b));
            if (ret == 0)
                ret = err;
        }
        sdio->reap_counter = 0;
    }
    return ret;
}

void dio_bio_submit(dio *d, dio_submit *sdio)
{
    bio *b = sdio->b;
    b->private_data = d;
    unsigned long flags;
    spin_lock_irqsave(&d->bio_lock, flags);
    d->refcount++;
    spin_unlock_irqrestore(&d->bio_lock, flags);
    if (d->is_async && !dio_is_write(d) && d->should_dirty)
        bio_set_pages_dirty(b);
    d->bio_disk = b->bdev->bd_disk;
    sdio->b = nullptr;
    sdio->boundary = false;
    sdio->logical_offset_in_bio = 0;
    submit_bio(b);
}

int dio_new_bio(dio *d, dio_submit *sdio, u64 start_block, block_device *bdev)
{
    int ret = dio_bio_reap(d, sdio);
    if (ret)
        return ret;
    int nr_pages = min(sdio->pages_in_io, int(BIO_MAX_VECS));
    if (nr_pages < 1)
        nr_pages = 1;
    bio *b = bio_alloc(bdev, u16(nr_pages), d->opf, GFP_KERNEL);
    b->iter.sector = start_block << (sdio->blkbits - 9);
    b->end_io = d->is_async ? dio_bio_end_aio : dio_bio_end_io;
    if (d->is_pinned)
        bio_set_flag(b, BIO_PAGES_PINNED);
    b->write_hint = d->inode_->i_write_hint;
    sdio->b = b;
    sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
    sdio->boundary = false;
    return 0;
}

// Adds the deferred page section to the open bio: 0, or 1 when the bio is full.  The bio holds
// a pin of its own on the page.
int dio_bio_add_page(dio *d, dio_submit *sdio)
{
    int ret = bio_add_page(sdio->b, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);
    if (ret != int(sdio->cur_page_len))
        return 1;
    if (sdio->cur_page_len + sdio->cur_page_offset == PAGE_SIZE)
        sdio->pages_in_io--;
    dio_pin_page(d, sdio->cur_page);
    sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
    return 0;
}

// Sends the deferred page section: into the open bio when it continues it on disk and in the
// file, else into a new bio.
int dio_send_cur_page(dio *d, dio_submit *sdio, block_device *bdev)
{
    int ret = 0;
    if (sdio->b) {
        loff_t bio_next_offset = sdio->logical_offset_in_bio + loff_t(sdio->b->iter.size);
        if (sdio->final_block_in_bio != sdio->cur_page_block || sdio->cur_page_fs_offset != bio_next_offset)
            dio_bio_submit(d, sdio);
    }
    if (!sdio->b) {
        ret = dio_new_bio(d, sdio, sdio->cur_page_block, bdev);
        if (ret)
            return ret;
    }
    if (dio_bio_add_page(d, sdio)) {
        dio_bio_submit(d, sdio);
        ret = dio_new_bio(d, sdio, sdio->cur_page_block, bdev);
        if (ret == 0)
            BUG_ON(dio_bio_add_page(d, sdio) != 0);
    }
    return ret;
}

// Queues [offset, offset + len) of the page at device I/O block blocknr: merged with the
// deferred section when it continues it, else the deferred one is sent and this one deferred.
int submit_page_section(dio *d, dio_submit *sdio, page *pg, unsigned offset, unsigned len, u64 blocknr,
                        block_device *bdev)
{
    int ret = 0;
    if (dio_is_write(d))
        current->ioac.write_bytes += len;
    if (sdio->cur_page == pg && sdio->cur_page_offset + sdio->cur_page_len == offset &&
        sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
        sdio->cur_page_len += len;
    } else {
        if (sdio->cur_page) {
            ret = dio_send_cur_page(d, sdio, bdev);
            dio_unpin_page(d, sdio->cur_page);
            sdio->cur_page = nullptr;
            if (ret)
                return ret;
        }
        dio_pin_page(d, pg);
        sdio->cur_page = pg;
        sdio->cur_page_offset = offset;
        sdio->cur_page_len = len;
        sdio->cur_page_block = blocknr;
        sdio->cur_page_fs_offset = loff_t(sdio->block_in_file) << sdio->blkbits;
    }
    // A boundary mapping is used up: send what is queued now, so that the block after it (an
    // indirect block, typically) can be read or written in order.
    if (sdio->boundary) {
        ret = dio_send_cur_page(d, sdio, bdev);
        if (sdio->b)
            dio_bio_submit(d, sdio);
        dio_unpin_page(d, sdio->cur_page);
        sdio->cur_page = nullptr;
    }
    return ret;
}

// Zeroes on disk the part of a newly allocated file-system block that the I/O does not cover:
// its head before the first I/O block (end 0) or its tail after the last (end 1).
void dio_zero_block(dio *d, dio_submit *sdio, int end, buffer_head *map_bh, block_device *bdev)
{
    sdio->start_zero_done = true;
    if (!sdio->blkfactor || !buffer_new(map_bh))
        return;
    unsigned per_fs_block = 1u << sdio->blkfactor;
    unsigned chunk = unsigned(sdio->block_in_file & (per_fs_block - 1));
    if (!chunk)
        return;
    if (end)
        chunk = per_fs_block - chunk;
    if (submit_page_section(d, sdio, zero_page(), 0, chunk << sdio->blkbits, sdio->next_block_for_io, bdev))
        return;
    sdio->next_block_for_io += chunk;
}

// Asks get_block for the extent under the current block, as long as the rest of the request.
int get_more_blocks(dio *d, dio_submit *sdio, buffer_head *map_bh)
{
    int ret = d->page_errors;
    if (ret)
        return ret;
    inode *inode = d->inode_;
    u64 fs_startblk = sdio->block_in_file >> sdio->blkfactor;
    u64 fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
    u64 fs_count = fs_endblk - fs_startblk + 1;
    // b_size is 32 bits wide: ask for at most 1 GiB at a time.
    u64 max_count = (u64(1) << 30) >> inode->i_blkbits;
    if (fs_count > max_count)
        fs_count = max_count;
    map_bh->b_state = 0;
    map_bh->b_size = u32(fs_count << inode->i_blkbits);
    int create = dio_is_write(d);
    if (d->flags & DIO_SKIP_HOLES) {
        loff_t i_size = i_size_read(inode);
        if (i_size && fs_startblk <= u64(i_size - 1) >> inode->i_blkbits)
            create = 0;
    }
    ret = sdio->get_block(inode, fs_startblk, map_bh, create);
    d->private_ = map_bh->b_private;
    if (ret == 0 && buffer_defer_completion(map_bh))
        d->defer_completion = true;
    return ret;
}

// Walks the request block by block.
int do_direct_IO(dio *d, dio_submit *sdio, buffer_head *map_bh, block_device *bdev)
{
    const unsigned blkbits = sdio->blkbits;
    const unsigned i_blkbits = blkbits + sdio->blkfactor;
    int ret = 0;
    while (sdio->block_in_file < sdio->final_block_in_request) {
        page *pg = dio_get_page(d, sdio);
        if (IS_ERR(pg))
            return int(PTR_ERR(pg));
        size_t from = sdio->head ? 0 : sdio->from;
        size_t to = (sdio->head == sdio->tail - 1) ? sdio->to : PAGE_SIZE;
        sdio->head++;
        while (from < to) {
            if (!sdio->blocks_available) {
                if (d->page_errors) {
                    dio_unpin_page(d, pg);
                    return d->page_errors;
                }
                ret = get_more_blocks(d, sdio, map_bh);
                if (ret) {
                    dio_unpin_page(d, pg);
                    return ret;
                }
                if (buffer_mapped(map_bh)) {
                    sdio->blocks_available = map_bh->b_size >> blkbits;
                    sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
                    if (buffer_new(map_bh))
                        clean_bdev_aliases(map_bh->b_bdev, map_bh->b_blocknr, map_bh->b_size >> i_blkbits);
                    if (sdio->blkfactor) {
                        // The I/O starts inside the first file-system block: skip what lies
                        // before it, except in a new block, whose head must be zeroed.
                        unsigned remainder = unsigned(sdio->block_in_file & ((1u << sdio->blkfactor) - 1));
                        if (!buffer_new(map_bh))
                            sdio->next_block_for_io += remainder;
                        sdio->blocks_available -= remainder;
                    }
                }
            }
            if (!buffer_mapped(map_bh)) {
                // A hole: writes leave it to the caller; reads see zeroes up to the end.
                if (dio_is_write(d)) {
                    dio_unpin_page(d, pg);
                    return -ENOTBLK;
                }
                loff_t i_size_aligned = (i_size_read(d->inode_) + (loff_t(1) << blkbits) - 1) &
                                        ~((loff_t(1) << blkbits) - 1);
                if (sdio->block_in_file >= u64(i_size_aligned) >> blkbits) {
                    dio_unpin_page(d, pg);
                    return 0;
                }
                memset(static_cast<char *>(page_address(pg)) + from, 0, size_t(1) << blkbits);
                flush_dcache_page(pg);
                sdio->block_in_file++;
                from += size_t(1) << blkbits;
                d->result += ssize_t(1) << blkbits;
            } else {
                if (sdio->blkfactor && !sdio->start_zero_done)
                    dio_zero_block(d, sdio, 0, map_bh, bdev);
                unsigned chunk = sdio->blocks_available;
                unsigned u = unsigned((to - from) >> blkbits);
                if (chunk > u)
                    chunk = u;
                u64 left = sdio->final_block_in_request - sdio->block_in_file;
                if (chunk > left)
                    chunk = unsigned(left);
                unsigned bytes = chunk << blkbits;
                BUG_ON(bytes == 0);
                if (chunk == sdio->blocks_available)
                    sdio->boundary = buffer_boundary(map_bh);
                ret = submit_page_section(d, sdio, pg, unsigned(from), bytes, sdio->next_block_for_io, bdev);
                if (ret) {
                    dio_unpin_page(d, pg);
                    return ret;
                }
                sdio->next_block_for_io += chunk;
                sdio->block_in_file += chunk;
                from += bytes;
                d->result += bytes;
                sdio->blocks_available -= chunk;
            }
            if (sdio->block_in_file == sdio->final_block_in_request)
                break;
        }
        dio_unpin_page(d, pg);
    }
    return ret;
}

int dio_set_defer_completion(dio *d)
{
    d->defer_completion = true;
    super_block *sb = d->inode_->i_sb;
    return sb->s_dio_done_wq ? 0 : sb_init_dio_done_wq(sb);
}

} // namespace

ssize_t __blockdev_direct_IO(kiocb *iocb, inode *inode, block_device *bdev, iov_iter *iter,
                             get_block_t get_block, dio_iodone_t end_io, int flags)
{
    const unsigned i_blkbits = inode->i_blkbits;
    unsigned blkbits = i_blkbits;
    const bool write = iter->is_source;
    const loff_t offset = iocb->ki_pos;
    const size_t count = iov_iter_count(iter);
    const loff_t end = offset + loff_t(count);
    ssize_t retval = -EINVAL;
    if (!count)
        return 0;

    dio *d = static_cast<dio *>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    memset(d, 0, offsetof(dio, pages));
    spin_lock_init(&d->bio_lock);
    d->flags = flags;
    d->inode_ = inode;
    const bool locking_read = (flags & DIO_LOCKING) && !write;
    if (locking_read)
        inode_lock(inode);
    d->is_pinned = iov_iter_extract_will_pin(iter);
    d->i_size = i_size_read(inode);

    dio_submit sdio = {};
    buffer_head map_bh = {};
    blk_plug plug;
    if (!write && offset >= d->i_size) {
        retval = 0;
        goto fail_dio;
    }
    {
        unsigned long align = (unsigned long)offset | iov_iter_alignment(iter);
        if (align & ((1ul << blkbits) - 1)) {
            if (bdev)
                blkbits = unsigned(ilog2(bdev_logical_block_size(bdev)));
            if (!bdev || (align & ((1ul << blkbits) - 1))) {
                retval = -EINVAL;
                goto fail_dio;
            }
        }
    }
    if (locking_read) {
        retval = filemap_write_and_wait_range(inode->i_mapping, offset, end - 1);
        if (retval)
            goto fail_dio;
    }
    // A write that grows the file completes before the call returns: the size must not move
    // before the data is on disk.
    d->is_async = !is_sync_kiocb(iocb) && !(write && end > i_size_read(inode));
    if (write) {
        d->opf = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
        if (iocb->ki_flags & IOCB_NOWAIT)
            d->opf |= REQ_NOWAIT;
    } else {
        d->opf = REQ_OP_READ;
    }
    if (d->is_async && write) {
        retval = 0;
        if (kiocb_needs_sync(iocb))
            retval = dio_set_defer_completion(d);
        else if (!inode->i_sb->s_dio_done_wq)
            retval = sb_init_dio_done_wq(inode->i_sb);
        if (retval)
            goto fail_dio;
    }

    inode_dio_begin(inode);
    sdio.blkbits = blkbits;
    sdio.blkfactor = i_blkbits - blkbits;
    sdio.block_in_file = u64(offset) >> blkbits;
    sdio.get_block = get_block;
    d->end_io = end_io;
    sdio.final_block_in_bio = ~u64(0);
    sdio.next_block_for_io = ~u64(0);
    d->iocb = iocb;
    d->refcount = 1;
    d->should_dirty = user_backed_iter(iter) && !write;
    sdio.iter = iter;
    sdio.final_block_in_request = u64(end) >> blkbits;
    if (sdio.blkfactor)
        sdio.pages_in_io = 2;
    sdio.pages_in_io += iov_iter_npages(iter, 0x7fffffff);

    blk_start_plug(&plug);
    retval = do_direct_IO(d, &sdio, &map_bh, bdev);
    if (retval)
        dio_cleanup(d, &sdio);
    if (retval == -ENOTBLK)
        retval = 0; // the rest goes through the page cache
    dio_zero_block(d, &sdio, 1, &map_bh, bdev);
    if (sdio.cur_page) {
        int ret2 = dio_send_cur_page(d, &sdio, bdev);
        if (retval == 0)
            retval = ret2;
        dio_unpin_page(d, sdio.cur_page);
        sdio.cur_page = nullptr;
    }
    if (sdio.b)
        dio_bio_submit(d, &sdio);
    blk_finish_plug(&plug);
    dio_cleanup(d, &sdio);
    if (locking_read)
        inode_unlock(inode);

    if (d->is_async && retval == 0 && d->result && (!write || size_t(d->result) == count))
        retval = -EIOCBQUEUED;
    else
        dio_await_completion(d);

    {
        unsigned long lflags;
        spin_lock_irqsave(&d->bio_lock, lflags);
        unsigned remaining = --d->refcount;
        spin_unlock_irqrestore(&d->bio_lock, lflags);
        if (remaining == 0)
            return dio_complete(d, retval, DIO_COMPLETE_INVALIDATE);
    }
    BUG_ON(retval != -EIOCBQUEUED);
    return retval;

fail_dio:
    if (locking_read)
        inode_unlock(inode);
    kmem_cache_free(dio_cache, d);
    return retval;
}

int dio_init()
{
    if (!dio_cache)
        dio_cache = kmem_cache_create("dio", sizeof(dio), 8, SLABF_PANIC, nullptr);
    return 0;
}
fs_initcall(dio_init);

} // namespace vorel
