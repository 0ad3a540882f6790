// ext4 write-back I/O: the write requests built from the buffers of folios handed over by
// write-back, the completion record that tracks the file ranges a group of requests covers, and
// the completion: buffers leave their in-flight state, folios end write-back, errors reach the
// mapping, and ranges written into unwritten extents are converted on the volume's conversion
// workqueue before their folios finish, so that the blocks read as data only once it is there.
#include "ext4.h"

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/irqflags.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/writeback.h>

namespace vorel {

// Write-back submission and its completion meet in a reference-counted completion record. Folio
// buffers are gathered into a bio that stays open between calls, and each bio takes a reference on
// the record attached to the submit state. When a bio ends, it either finishes its folios at once
// or is chained on the record. The last reference then either releases the record or sends it
// through a per-inode list to a worker, which converts the ranges before the chained bios are
// finished. The caches below must be set up before records or ranges are allocated.
static kmem_cache *io_end_cachep;
static kmem_cache *io_end_vec_cachep;

int ext4_init_pageio()
{
    io_end_cachep = kmem_cache_create("ext4_io_end", sizeof(ext4_io_end), 0, SLABF_RECLAIM_ACCOUNT, nullptr);
    if (!io_end_cachep)
        return -ENOMEM;
    io_end_vec_cachep = kmem_cache_create("ext4_io_end_vec", sizeof(ext4_io_end_vec), 0, 0, nullptr);
    // A failed second cache undoes the first, so an error return leaves neither cache behind.
    if (!io_end_vec_cachep) {
        kmem_cache_destroy(io_end_cachep);
        io_end_cachep = nullptr;
        return -ENOMEM;
    }
    return 0;
}

// Every record and range must have been freed by now, since the caches that own their memory go
// away.
void ext4_exit_pageio()
{
    kmem_cache_destroy(io_end_cachep);
    kmem_cache_destroy(io_end_vec_cachep);
    io_end_cachep = io_end_vec_cachep = nullptr;
}

// Appends a zeroed range at the tail, which is where ext4_last_io_end_vec looks for the newest
// one. Failure comes back as an error pointer, not null. GFP_NOFS keeps memory reclaim from
// re-entering the filesystem.
ext4_io_end_vec *ext4_alloc_io_end_vec(ext4_io_end *io_end)
{
    auto *v = static_cast<ext4_io_end_vec *>(kmem_cache_zalloc(io_end_vec_cachep, GFP_NOFS));
    if (!v)
        return ERR_PTR<ext4_io_end_vec>(-ENOMEM);
    INIT_LIST_HEAD(&v->list);
    list_add_tail(&v->list, &io_end->list_vec);
    return v;
}

static void ext4_free_io_end_vec(ext4_io_end *io_end)
{
    for (ext4_io_end_vec *v : list_entries_safe(&io_end->list_vec, &ext4_io_end_vec::list)) {
        list_del(&v->list);
        kmem_cache_free(io_end_vec_cachep, v);
    }
}

// Needs at least one range already added; an empty list is a fatal error here, not a null result.
ext4_io_end_vec *ext4_last_io_end_vec(ext4_io_end *io_end)
{
    BUG_ON(list_empty(&io_end->list_vec));
    return list_last_entry(&io_end->list_vec, &ext4_io_end_vec::list);
}

static size_t ext4_bh_offset(const buffer_head *bh)
{
    return size_t(bh->b_data - static_cast<char *>(page_address(&bh->b_folio->p)));
}

// Ends the I/O of the buffers a finished request carried; a folio ends write-back once none of
// its buffers is still in flight, in this request or another.
static void ext4_finish_bio(bio *b)
{
    folio_iter fi;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b)) {
        folio *f = fi.f;
        if (b->status)
            mapping_set_error(folio_file_mapping(f), blk_status_to_errno(b->status));
        buffer_head *head = folio_buffers(f);
        buffer_head *bh = head;
        bool under_io = false;
        unsigned long flags;
        local_irq_save(flags);
        do {
            size_t off = ext4_bh_offset(bh);
            // Only buffers starting inside this bio's segment are completed; the others are just
            // checked for writes still pending. With 1024-byte buffers and a segment at offset
            // 1024 of length 2048, the buffers at 1024 and 2048 are completed, while those at 0
            // and 3072 can only hold back the end of write-back.
            if (off < fi.offset || off >= fi.offset + fi.length) {
                if (buffer_async_write(bh))
                    under_io = true;
                continue;
            }
            clear_buffer_async_write(bh);
            if (b->status) {
                set_buffer_write_io_error(bh);
                printk_ratelimited(KERN_ERR "Buffer I/O error on device %pg, logical block %llu\n", bh->b_bdev,
                                   (unsigned long long)bh->b_blocknr);
            }
        } while ((bh = bh->b_this_page) != head);
        local_irq_restore(flags);
        if (!under_io)
            folio_end_writeback(f);
    }
}

// Final teardown, entered with the record off the inode's list and its unwritten flag cleared.
// Bios that were chained for deferral are finished only here, so their folios stay under
// write-back until any conversion has run.
static void ext4_release_io_end(ext4_io_end *io_end)
{
    BUG_ON(!list_empty(&io_end->list));
    BUG_ON(io_end->flag & EXT4_IO_END_UNWRITTEN);
    WARN_ON(io_end->handle);
    // The chain runs from the newest bio to the oldest: if A and then B were added, B is visited
    // first and its private_data leads to A. The link is read before bio_put, which may free the
    // bio.
    for (bio *b = io_end->bio, *next; b; b = next) {
        next = static_cast<bio *>(b->private_data);
        ext4_finish_bio(b);
        bio_put(b);
    }
    ext4_free_io_end_vec(io_end);
    kmem_cache_free(io_end_cachep, io_end);
}

// Completion waits for a worker when unwritten ranges are to be converted, or when a failed
// write is to abort the journal.
static bool ext4_io_end_defer_completion(ext4_io_end *io_end)
{
    if ((io_end->flag & EXT4_IO_END_UNWRITTEN) && !list_empty(&io_end->list_vec))
        return true;
    super_block *sb = io_end->inode->i_sb;
    return test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT) && (io_end->flag & EXT4_IO_END_FAILED) &&
           !ext4_emergency_state(sb);
}

static int ext4_end_io_end(ext4_io_end *io_end)
{
    inode *inode = io_end->inode;
    // The handle reserved by the write-back (volumes with a journal); without one the
    // conversion starts handles of its own.
    ext4_handle *handle = io_end->handle;
    // Either branch below uses up the handle, so the record must stop pointing to it; the release
    // warns about one left behind.
    io_end->handle = nullptr;
    int ret;
    // After a failed write the ranges are left unconverted, because marking them written would
    // expose blocks whose data never arrived. The reserved handle is given back unused.
    if (io_end->flag & EXT4_IO_END_FAILED) {
        ret = -EIO;
        if (handle)
            jbd2_journal_free_reserved(handle);
    } else
        ret = ext4_convert_unwritten_io_end_vec(handle, io_end);
    if (ret < 0 && !ext4_emergency_state(inode->i_sb) && (io_end->flag & EXT4_IO_END_UNWRITTEN))
        ext4_msg(inode->i_sb, KERN_EMERG,
                 "failed to convert unwritten extents to written extents -- potential data loss!  (inode %llu, error %d)",
                 (unsigned long long)inode->i_ino, ret);
    // Cleared even when the conversion failed, since the release treats a set flag as fatal.
    io_end->flag &= ~EXT4_IO_END_UNWRITTEN;
    ext4_release_io_end(io_end);
    return ret;
}

static void ext4_add_complete_io(ext4_io_end *io_end)
{
    ext4_inode_info *ei = EXT4_I(io_end->inode);
    ext4_sb_info *sbi = EXT4_SB(io_end->inode->i_sb);
    WARN_ON(!(io_end->flag & (EXT4_IO_END_UNWRITTEN | EXT4_IO_END_FAILED)));
    WARN_ON((io_end->flag & EXT4_IO_END_UNWRITTEN) && !io_end->handle && ext4_has_feature_journal(io_end->inode->i_sb));
    WARN_ON(!io_end->bio);
    unsigned long flags;
    local_irq_save(flags);
    // Work is queued only by the record that finds the list empty. Later ones join a list whose
    // work is already queued, and because the worker takes the whole list at once, the next
    // arrival after that finds it empty and queues again.
    bool was_empty = list_empty(&ei->i_rsv_conversion_list);
    list_add_tail(&io_end->list, &ei->i_rsv_conversion_list);
    local_irq_restore(flags);
    if (was_empty)
        queue_work(sbi->rsv_conversion_wq, &ei->i_rsv_conversion_work);
}

void ext4_end_io_rsv_work(work_item *work)
{
    ext4_inode_info *ei = container_of(work, ext4_inode_info, i_rsv_conversion_work);
    list_head unwritten;
    unsigned long flags;
    local_irq_save(flags);
    list_replace_init(&ei->i_rsv_conversion_list, &unwritten);
    local_irq_restore(flags);
    while (!list_empty(&unwritten)) {
        ext4_io_end *io_end = list_first_entry(&unwritten, &ext4_io_end::list);
        BUG_ON(!(io_end->flag & (EXT4_IO_END_UNWRITTEN | EXT4_IO_END_FAILED)));
        // The reinitialising form is needed: the release checks that the record's own list head is
        // empty.
        list_del_init(&io_end->list);
        ext4_end_io_end(io_end);
    }
}

ext4_io_end *ext4_init_io_end(inode *inode, gfp_t flags)
{
    auto *io_end = static_cast<ext4_io_end *>(kmem_cache_zalloc(io_end_cachep, flags));
    if (!io_end)
        return nullptr;
    io_end->inode = inode;
    INIT_LIST_HEAD(&io_end->list);
    INIT_LIST_HEAD(&io_end->list_vec);
    // The first reference belongs to the caller, so bios that complete early cannot bring the
    // count to zero while more are still being built.
    atomic_set(&io_end->count, 1);
    return io_end;
}

ext4_io_end *ext4_get_io_end(ext4_io_end *io_end)
{
    atomic_inc(&io_end->count);
    return io_end;
}

// Drops a reference without converting in the caller's context, as bio completion requires; a last
// reference that needs conversion goes to the worker.
void ext4_put_io_end_defer(ext4_io_end *io_end)
{
    if (!atomic_dec_and_test(&io_end->count))
        return;
    if (!ext4_io_end_defer_completion(io_end)) {
        ext4_release_io_end(io_end);
        return;
    }
    ext4_add_complete_io(io_end);
}

// Unlike the deferring variant, a last reference here runs the conversion directly and returns its
// result. Zero may also mean that other references remain, so it does not prove that the writes
// have finished.
int ext4_put_io_end(ext4_io_end *io_end)
{
    if (!atomic_dec_and_test(&io_end->count))
        return 0;
    if (ext4_io_end_defer_completion(io_end))
        return ext4_end_io_end(io_end);
    ext4_release_io_end(io_end);
    return 0;
}

static void ext4_end_bio(bio *b)
{
    auto *io_end = static_cast<ext4_io_end *>(b->private_data);
    u64 sector = b->iter.sector;
    if (!io_end) {
        WARN_ONCE(1, "io_end is NULL: %pg: sector %Lu len %u err %d\n", b->bdev, (unsigned long long)sector,
                  unsigned(b->iter.size), int(b->status));
        ext4_finish_bio(b);
        bio_put(b);
        return;
    }
    b->end_io = nullptr;
    if (b->status) {
        inode *inode = io_end->inode;
        ext4_warning(inode->i_sb, "I/O error %d writing to inode %llu starting block %llu)",
                     blk_status_to_errno(b->status), (unsigned long long)inode->i_ino,
                     (unsigned long long)(sector >> (inode->i_blkbits - 9)));
        io_end->flag |= EXT4_IO_END_FAILED;
        mapping_set_error(inode->i_mapping, blk_status_to_errno(b->status));
    }
    // Checked after the failure flag is set, because that flag can itself call for deferral. A
    // deferred bio must join the chain before its reference is dropped, as the last drop may hand
    // the record to the worker.
    if (ext4_io_end_defer_completion(io_end)) {
        // Finished with the record: the chain is built by exchange, the last reference decides.
        b->private_data = xchg(&io_end->bio, b);
        ext4_put_io_end_defer(io_end);
    } else {
        // The record goes first: once the folios finish, the inode may go.
        ext4_put_io_end_defer(io_end);
        ext4_finish_bio(b);
        bio_put(b);
    }
}

// The caller has to set io_end before adding buffers, since every new bio takes a reference on it.
void ext4_io_submit_init(struct ext4_io_submit *io, writeback_control *wbc)
{
    io->io_wbc = wbc;
    io->io_bio = nullptr;
    io->io_end = nullptr;
    io->io_next_block = 0;
}

// Sends the open bio, if there is one, and leaves io_end alone; the caller still owns its own
// reference.
void ext4_io_submit(struct ext4_io_submit *io)
{
    bio *b = io->io_bio;
    if (b) {
        if (io->io_wbc->integrity == 1)
            b->opf |= REQ_SYNC;
        submit_bio(b);
    }
    io->io_bio = nullptr;
}

static void io_submit_init_bio(struct ext4_io_submit *io, buffer_head *bh)
{
    bio *b = bio_alloc(bh->b_bdev, BIO_MAX_VECS, REQ_OP_WRITE, GFP_NOIO);
    // Converts a filesystem block to 512-byte sectors: block 100 with 4096-byte buffers gives 100
    // * 8 = 800.
    b->iter.sector = bh->b_blocknr * (bh->b_size >> 9);
    b->end_io = ext4_end_bio;
    b->private_data = ext4_get_io_end(io->io_end);
    b->write_hint = folio_file_mapping(bh->b_folio)->host->i_write_hint;
    io->io_bio = b;
    io->io_next_block = bh->b_blocknr;
}

static void io_submit_add_bh(struct ext4_io_submit *io, folio *f, buffer_head *bh)
{
    // A bio covers one contiguous run on the device. After blocks 100 and 101 the next expected
    // block is 102, so block 200 sends the open bio and starts another.
    if (io->io_bio && bh->b_blocknr != io->io_next_block)
        ext4_io_submit(io);
    for (;;) {
        if (!io->io_bio)
            io_submit_init_bio(io, bh);
        if (bio_add_folio(io->io_bio, f, bh->b_size, ext4_bh_offset(bh)))
            break;
        // The request is full.
        ext4_io_submit(io);
    }
    io->io_next_block++;
}

// Takes a locked folio that is not under write-back and works in two passes. All buffers to be
// written are marked in flight before any is submitted; otherwise an early completion could see no
// pending sibling and end write-back too soon. The last bio stays open for the next folio, so the
// caller must finish with ext4_io_submit.
int ext4_bio_write_folio(struct ext4_io_submit *io, folio *f, size_t len)
{
    BUG_ON(!folio_test_locked(f));
    BUG_ON(folio_test_writeback(f));
    size_t size = folio_bytes(f);
    // The part past the end of the file may be mapped into user memory: it goes out as zeroes.
    if (len < size)
        memset(static_cast<char *>(page_address(&f->p)) + len, 0, size - len);
    buffer_head *head = folio_buffers(f);
    buffer_head *bh = head;
    bool keep_towrite = false;
    int nr_to_submit = 0;
    size_t block_start = 0;
    do {
        size_t block_end = block_start + bh->b_size;
        // With len 1500 and 1024-byte buffers, the buffers at 0 and 1024 are candidates for
        // writing, while those at 2048 and 3072 lie wholly past the end and are just marked clean
        // and up to date.
        if (block_start >= len) {
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if (!buffer_dirty(bh) || buffer_delay(bh) || !buffer_mapped(bh) || buffer_unwritten(bh)) {
            // Not written now; a buffer still dirty keeps the folio for a later pass.
            if (!buffer_mapped(bh))
                clear_buffer_dirty(bh);
            // Unmapped buffers have just lost their dirty bit, so only mapped ones can redirty the
            // folio here.
            if (buffer_dirty(bh)) {
                if (!folio_test_dirty(f))
                    folio_redirty_for_writepage(io->io_wbc, f);
                keep_towrite = true;
            }
        } else {
            clear_buffer_new(bh);
            set_buffer_async_write(bh);
            clear_buffer_dirty(bh);
            nr_to_submit++;
        }
        block_start = block_end;
    } while ((bh = bh->b_this_page) != head);

    // Must come before the first submission, because a completion may end write-back as soon as a
    // bio is sent.
    __folio_start_writeback(f, keep_towrite);
    // With no buffer in flight no completion will ever end write-back, so it is ended here.
    if (!nr_to_submit) {
        folio_end_writeback(f);
        return 0;
    }
    bh = head;
    do {
        if (buffer_async_write(bh))
            io_submit_add_bh(io, f, bh);
    } while ((bh = bh->b_this_page) != head);
    return 0;
}

} // namespace vorel
