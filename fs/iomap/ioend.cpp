// I/O end records: one bio of file data with the file range, start sector and flags it covers.
// Write-back builds them (growing an ioend while ranges follow each other on disk and in the
// file), completions end write-back of the folios they carry (failed ones from a work item,
// since error reports may sleep), and file systems that work at completion merge, sort and
// split them.  A split child holds a count on its parent, so no ioend completes twice.
#include <vorel/bio.h>
#include <vorel/blk-mq.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fileattr.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/iomap.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/list_sort.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/writeback.h>
#include <vorel/workqueue.h>

#include "internal.h"

namespace vorel {

bioset iomap_ioend_bioset;

// Enough bios in reserve for write-back of 4 pages of 4096-byte folios in 512-byte sectors.
constexpr unsigned IOMAP_POOL_SIZE = 4 * (PAGE_SIZE / 512);

int iomap_ioend_init()
{
    return bioset_init(&iomap_ioend_bioset, IOMAP_POOL_SIZE, unsigned(offsetof(iomap_ioend, io_bio)),
                       BIOSET_NEED_VECS);
}

iomap_ioend *iomap_init_ioend(struct inode *inode, struct bio *b, loff_t file_offset, u16 ioend_flags)
{
    iomap_ioend *ioend = iomap_ioend_from_bio(b);
    INIT_LIST_HEAD(&ioend->io_list);
    ioend->io_flags = ioend_flags;
    ioend->io_inode = inode;
    ioend->io_size = b->iter.size;
    atomic_set(&ioend->io_remaining, 1);
    ioend->io_error = 0;
    ioend->io_parent = nullptr;
    ioend->io_offset = file_offset;
    ioend->io_sector = b->iter.sector;
    ioend->io_private = nullptr;
    return ioend;
}

// ---- Completion -----------------------------------------------------------------------------

// Records a write-back error on the mapping: its error sequence and flag, and the super block's.
void iomap_record_wb_error(struct inode *inode, int error)
{
    mapping_set_error(inode->i_mapping, error);
    if (inode->i_sb)
        errseq_set(&inode->i_sb->s_wb_err, error);
}

// Ends a buffered write ioend: the error is recorded and reported, every folio segment leaves
// write-back, and the bio (with the ioend) is released.
static u32 iomap_finish_ioend_buffered(iomap_ioend *ioend)
{
    struct inode *inode = ioend->io_inode;
    struct bio *b = &ioend->io_bio;
    int error = ioend->io_error;
    if (error) {
        iomap_record_wb_error(inode, error);
        if (!bio_flagged(b, BIO_QUIET))
            pr_err_ratelimited("%s: writeback error on inode %llu, offset %lld, sector %llu", inode->i_sb->s_id,
                               (unsigned long long)inode->i_ino, (long long)ioend->io_offset,
                               (unsigned long long)ioend->io_sector);
    }
    u32 folio_count = 0;
    folio_iter fi;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b)) {
        if (error)
            fserror_report(inode->i_sb, inode, FSERR_BUFFERED_WRITE, folio_pos(fi.f) + loff_t(fi.offset), fi.length,
                           error, GFP_ATOMIC);
        iomap_finish_folio_write(inode, fi.f, fi.length);
        folio_count++;
    }
    bio_put(b);
    return folio_count;
}

static u32 iomap_finish_ioend_read(iomap_ioend *ioend)
{
    struct bio *b = &ioend->io_bio;
    int error = ioend->io_error;
    u32 folio_count = 0;
    folio_iter fi;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b)) {
        iomap_finish_folio_read(fi.f, fi.offset, fi.length, error);
        folio_count++;
    }
    bio_put(b);
    return folio_count;
}

// Finishes one ioend: a split child releases its bio and goes on with its parent, and the
// ioend that drops its count to 0 is completed by its kind.
static u32 iomap_finish_ioend(iomap_ioend *ioend, int error)
{
    if (ioend->io_parent) {
        iomap_ioend *parent = ioend->io_parent;
        bio_put(&ioend->io_bio);
        ioend = parent;
    }
    if (error)
        cmpxchg(&ioend->io_error, 0, error);
    if (!atomic_dec_and_test(&ioend->io_remaining))
        return 0;
    if (ioend->io_flags & IOMAP_IOEND_DIRECT)
        return iomap_finish_ioend_direct(ioend);
    if (bio_op(&ioend->io_bio) == REQ_OP_READ)
        return iomap_finish_ioend_read(ioend);
    return iomap_finish_ioend_buffered(ioend);
}

void iomap_finish_ioends(iomap_ioend *ioend, int error)
{
    LIST_HEAD(tmp);
    list_splice_init(&ioend->io_list, &tmp);
    iomap_finish_ioend(ioend, error);
    while (!list_empty(&tmp)) {
        iomap_ioend *next = list_first_entry(&tmp, &iomap_ioend::io_list);
        list_del_init(&next->io_list);
        iomap_finish_ioend(next, error);
        cond_resched();
    }
}

// Failed write ioends wait here for the work item, which finishes them in process context.
static list_head failed_ioends = LIST_HEAD_INIT(failed_ioends);

static void iomap_fail_ioends(work_item *)
{
    LIST_HEAD(tmp);
    unsigned long flags;
    local_irq_save(flags);
    list_splice_init(&failed_ioends, &tmp);
    local_irq_restore(flags);
    while (!list_empty(&tmp)) {
        iomap_ioend *ioend = list_first_entry(&tmp, &iomap_ioend::io_list);
        list_del_init(&ioend->io_list);
        iomap_finish_ioend(ioend, blk_status_to_errno(ioend->io_bio.status));
        cond_resched();
    }
}
static DECLARE_WORK(iomap_fail_work, iomap_fail_ioends);

static void iomap_fail_ioend_bio(struct bio *b)
{
    iomap_ioend *ioend = iomap_ioend_from_bio(b);
    unsigned long flags;
    local_irq_save(flags);
    bool first = list_empty(&failed_ioends);
    list_add_tail(&ioend->io_list, &failed_ioends);
    local_irq_restore(flags);
    if (first)
        WARN_ON_ONCE(!queue_work(system_percpu_wq, &iomap_fail_work));
}

static void ioend_writeback_end_bio(struct bio *b)
{
    if (b->status) {
        iomap_fail_ioend_bio(b);
        return;
    }
    iomap_finish_ioend(iomap_ioend_from_bio(b), 0);
}

// ---- Building write-back ioends -------------------------------------------------------------

int iomap_ioend_writeback_submit(iomap_wb_ctx *wpc, int error)
{
    iomap_ioend *ioend = static_cast<iomap_ioend *>(wpc->wb_ctx);
    if (!ioend->io_bio.end_io)
        ioend->io_bio.end_io = ioend_writeback_end_bio;
    if (WARN_ON_ONCE(wpc->iomap.flags & IOMAP_F_ANON_WRITE))
        error = -EIO;
    if (error) {
        ioend->io_bio.status = errno_to_blk_status(error);
        bio_endio(&ioend->io_bio);
        return error;
    }
    submit_bio(&ioend->io_bio);
    return 0;
}

static blk_opf_t wbc_to_write_flags(const writeback_control *wbc)
{
    if (wbc->integrity)
        return REQ_SYNC;
    if (wbc->flags & (WBC_PERIODIC | WBC_BACKGROUND))
        return REQ_BACKGROUND;
    return 0;
}

static iomap_ioend *iomap_alloc_ioend(iomap_wb_ctx *wpc, loff_t pos, u16 ioend_flags)
{
    struct bio *b = bio_alloc_bioset(wpc->iomap.bdev, BIO_MAX_VECS, REQ_OP_WRITE | wbc_to_write_flags(wpc->wbc),
                                     GFP_NOFS, &iomap_ioend_bioset);
    b->iter.sector = iomap_sector(&wpc->iomap, pos);
    b->write_hint = wpc->inode->i_write_hint;
    wpc->nr_folios = 0;
    return iomap_init_ioend(wpc->inode, b, pos, ioend_flags);
}

static bool iomap_can_add_to_ioend(iomap_wb_ctx *wpc, loff_t pos, u16 ioend_flags, unsigned map_len)
{
    iomap_ioend *ioend = static_cast<iomap_ioend *>(wpc->wb_ctx);
    if (!ioend)
        return false;
    if (u64(ioend->io_bio.iter.size) + map_len > 0xffffffffu)
        return false;
    if (ioend_flags & IOMAP_IOEND_BOUNDARY)
        return false;
    if ((ioend_flags & IOMAP_IOEND_NOMERGE_FLAGS) != (ioend->io_flags & IOMAP_IOEND_NOMERGE_FLAGS))
        return false;
    if (pos != ioend->io_offset + loff_t(ioend->io_size))
        return false;
    if (!(wpc->iomap.flags & IOMAP_F_ANON_WRITE) && iomap_sector(&wpc->iomap, pos) != bio_end_sector(&ioend->io_bio))
        return false;
    // Completion ends write-back folio by folio: the batch stays bounded.
    return wpc->nr_folios < IOEND_BATCH_SIZE;
}

ssize_t iomap_add_to_ioend(iomap_wb_ctx *wpc, folio *f, loff_t pos, loff_t end_pos, unsigned dirty_len)
{
    folio_block_state *ifs = folio_ifs(f);
    size_t poff = size_t(u64(pos) & (folio_bytes(f) - 1));
    unsigned map_len = unsigned(min(u64(dirty_len), u64(wpc->iomap.offset) + wpc->iomap.length - u64(pos)));
    WARN_ON_ONCE(!ifs && map_len < dirty_len);
    u16 ioend_flags = 0;
    switch (wpc->iomap.type) {
    case IOMAP_HOLE:
        return map_len;
    case IOMAP_UNWRITTEN:
        ioend_flags |= IOMAP_IOEND_UNWRITTEN;
        break;
    case IOMAP_MAPPED:
        break;
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
    if (wpc->iomap.flags & IOMAP_F_SHARED)
        ioend_flags |= IOMAP_IOEND_SHARED;
    if (folio_test_dropbehind(f))
        ioend_flags |= IOMAP_IOEND_DONTCACHE;
    if (pos == wpc->iomap.offset && (wpc->iomap.flags & IOMAP_F_BOUNDARY))
        ioend_flags |= IOMAP_IOEND_BOUNDARY;
    iomap_ioend *ioend;
    if (!iomap_can_add_to_ioend(wpc, pos, ioend_flags, map_len)) {
    new_ioend:
        if (wpc->wb_ctx) {
            int error = wpc->ops->writeback_submit(wpc, 0);
            wpc->wb_ctx = nullptr;
            if (error)
                return error;
        }
        wpc->wb_ctx = iomap_alloc_ioend(wpc, pos, ioend_flags);
    }
    ioend = static_cast<iomap_ioend *>(wpc->wb_ctx);
    if (!bio_add_folio(&ioend->io_bio, f, map_len, poff))
        goto new_ioend;
    // The pending count was raised by the whole folio's bias; completions subtract what they carry.
    ioend->io_size += map_len;
    // Completions update the on-disk size to the exact in-memory size.
    if (ioend->io_offset + loff_t(ioend->io_size) > end_pos)
        ioend->io_size = u32(end_pos - ioend->io_offset);
    return map_len;
}

// ---- Merging, sorting, splitting ------------------------------------------------------------

static bool iomap_ioend_can_merge(const iomap_ioend *ioend, const iomap_ioend *next)
{
    if (bio_op(&ioend->io_bio) == REQ_OP_READ || bio_op(&next->io_bio) == REQ_OP_READ)
        return false;
    if (ioend->io_bio.status != next->io_bio.status)
        return false;
    if (next->io_flags & IOMAP_IOEND_BOUNDARY)
        return false;
    if ((ioend->io_flags & IOMAP_IOEND_NOMERGE_FLAGS) != (next->io_flags & IOMAP_IOEND_NOMERGE_FLAGS))
        return false;
    if (ioend->io_offset + loff_t(ioend->io_size) != next->io_offset)
        return false;
    // The start sectors recorded at creation: the bios' own sectors move during submission.
    return ioend->io_sector + (ioend->io_size >> 9) == next->io_sector;
}

void iomap_ioend_try_merge(iomap_ioend *ioend, list_head *more_ioends)
{
    INIT_LIST_HEAD(&ioend->io_list);
    while (!list_empty(more_ioends)) {
        iomap_ioend *next = list_first_entry(more_ioends, &iomap_ioend::io_list);
        if (!iomap_ioend_can_merge(ioend, next))
            break;
        list_move_tail(&next->io_list, &ioend->io_list);
        ioend->io_size += next->io_size;
    }
}

static int iomap_ioend_compare(void *, const list_head *a, const list_head *b)
{
    const iomap_ioend *ia = container_of(const_cast<list_head *>(a), iomap_ioend, io_list);
    const iomap_ioend *ib = container_of(const_cast<list_head *>(b), iomap_ioend, io_list);
    if (ia->io_offset < ib->io_offset)
        return -1;
    if (ia->io_offset > ib->io_offset)
        return 1;
    return 0;
}

void iomap_sort_ioends(list_head *ioend_list) { list_sort(nullptr, ioend_list, iomap_ioend_compare); }

iomap_ioend *iomap_split_ioend(iomap_ioend *ioend, unsigned max_len, bool is_append)
{
    struct bio *b = &ioend->io_bio;
    unsigned sector_offset = 0;
    if (is_append) {
        const queue_limits *lim = &bdev_get_queue(b->bdev)->limits;
        unsigned nr_segs;
        max_len = unsigned(min(u64(max_len), u64(lim->max_zone_append_sectors) << 9));
        int sectors = bio_split_io_at(b, lim, &nr_segs, max_len, 0);
        if (sectors < 0)
            return ERR_PTR<iomap_ioend>(sectors);
        sector_offset = unsigned(sectors);
        if (!sector_offset)
            return nullptr;
    } else {
        if (b->iter.size <= max_len)
            return nullptr;
        sector_offset = max_len >> 9;
    }
    // The split lands on a file-system block.
    unsigned block_sectors = (1u << ioend->io_inode->i_blkbits) >> 9;
    sector_offset = unsigned(round_down(sector_offset, max(block_sectors, 1u)));
    if (!sector_offset)
        return nullptr;
    struct bio *split = bio_split(b, int(sector_offset), GFP_NOFS, &iomap_ioend_bioset);
    if (IS_ERR(split))
        return ERR_CAST<iomap_ioend>(split);
    split->private_data = b->private_data;
    split->end_io = b->end_io;
    iomap_ioend *front = iomap_init_ioend(ioend->io_inode, split, ioend->io_offset, ioend->io_flags);
    front->io_parent = ioend;
    atomic_inc(&ioend->io_remaining);
    ioend->io_offset += loff_t(front->io_size);
    ioend->io_size -= front->io_size;
    front->io_sector = ioend->io_sector;
    if (!is_append)
        ioend->io_sector += front->io_size >> 9;
    return front;
}

fs_initcall(iomap_ioend_init);

} // namespace vorel
