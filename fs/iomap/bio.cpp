// iomap reads into bios on the mapping's block device: ranges that follow each other on the
// disk share one bio, sized for the rest of the mapping; completions end the folio ranges they
// carry.  A failed bio is completed from a work item, since error reports may sleep.
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/iomap.h>
#include <vorel/kernel.h>
#include <vorel/pagemap.h>
#include <vorel/spinlock.h>
#include <vorel/workqueue.h>

namespace vorel {

// iomap_bio_read_folio_range keeps the bio under construction in ctx->read_ctx and hands it to
// submit_read once a range cannot join it; the end of the read walk submits the last one. On
// completion, iomap_read_end_io finishes good bios at once and puts failed ones on a locked list
// that iomap_fail_reads drains. Both paths meet in iomap_finish_bio_read, which drops the bio
// after its last folio range. The sync read uses none of this state and waits on a stack bio.
static void iomap_finish_bio_read(bio *b, int error)
{
    folio_iter fi;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b))
        iomap_finish_folio_read(fi.f, fi.offset, fi.length, error);
    bio_put(b);
}

static spinlock_t failed_read_lock;
static bio_list failed_read_list;

static void iomap_fail_reads(work_item *)
{
    unsigned long flags;
    spin_lock_irqsave(&failed_read_lock, flags);
    // Detaching the whole list here lets the reports below run without the lock.
    bio *list = bio_list_get(&failed_read_list);
    spin_unlock_irqrestore(&failed_read_lock, flags);
    while (list) {
        bio *b = list;
        // The link must be read first: finishing the bio drops its reference.
        list = b->next;
        b->next = nullptr;
        iomap_finish_bio_read(b, blk_status_to_errno(b->status));
    }
}
static DECLARE_WORK(failed_read_work, iomap_fail_reads);

static void iomap_read_end_io(bio *b)
{
    if (!b->status) {
        iomap_finish_bio_read(b, 0);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&failed_read_lock, flags);
    bool first = bio_list_empty(&failed_read_list);
    bio_list_add(&failed_read_list, b);
    spin_unlock_irqrestore(&failed_read_lock, flags);
    // Only the add that finds the list empty queues the work; later failures are picked up by that
    // same run.
    if (first)
        WARN_ON_ONCE(!queue_work(system_percpu_wq, &failed_read_work));
}

void iomap_bio_submit_read(const struct iomap_iter *, iomap_read_ctx *ctx)
{
    bio *b = static_cast<bio *>(ctx->read_ctx);
    // Cleared so that the next range starts a new bio instead of adding to one in flight.
    ctx->read_ctx = nullptr;
    submit_bio(b);
}

int iomap_bio_read_folio_range(const struct iomap_iter *iter, iomap_read_ctx *ctx, size_t plen)
{
    folio *f = ctx->cur_folio;
    const struct iomap *m = &iter->iomap;
    loff_t pos = iter->pos;
    size_t poff = size_t(u64(pos) & (folio_bytes(f) - 1));
    u64 sector = iomap_sector(m, pos);
    bio *b = static_cast<bio *>(ctx->read_ctx);
    // bio_add_folio comes last because it changes the bio; the size check keeps the 32-bit byte
    // count from wrapping.
    if (b && bio_end_sector(b) == sector && u64(b->iter.size) + plen <= 0xffffffffu && bio_add_folio(b, f, plen, poff))
        return 0;
    if (b)
        ctx->ops->submit_read(iter, ctx);
    address_space *mapping = iter->inode->i_mapping;
    gfp_t orig_gfp = mapping_gfp_mask(mapping) & GFP_KERNEL;
    gfp_t gfp = orig_gfp;
    if (ctx->rac)
        gfp |= __GFP_NORETRY | __GFP_NOWARN;
    // With 4096-byte pages, 10000 bytes left give 3 vectors.
    unsigned nr_vecs = unsigned(min(DIV_ROUND_UP(iomap_length(iter), u64(PAGE_SIZE)), u64(BIO_MAX_VECS)));
    bioset *bs = ctx->ops->bio_set ? ctx->ops->bio_set : &default_bioset;
    b = bio_alloc_bioset(m->bdev, u16(max(nr_vecs, 1u)), REQ_OP_READ, gfp, bs);
    // The retry wants one vector and drops the readahead flags, so it may try harder for memory.
    if (!b)
        b = bio_alloc_bioset(m->bdev, 1, REQ_OP_READ, orig_gfp, bs);
    if (ctx->rac)
        b->opf |= REQ_RAHEAD;
    b->iter.sector = sector;
    b->end_io = iomap_read_end_io;
    bio_add_folio_nofail(b, f, plen, poff);
    ctx->read_ctx = b;
    ctx->read_ctx_file_offset = pos;
    return 0;
}

const iomap_read_ops iomap_bio_read_ops = {
    .read_folio_range = iomap_bio_read_folio_range,
    .submit_read = iomap_bio_submit_read,
    .bio_set = nullptr,
};

int iomap_bio_read_folio_range_sync(const struct iomap_iter *iter, folio *f, loff_t pos, size_t len)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    biovec bv;
    bio b;
    bio_init(&b, srcmap->bdev, &bv, 1, REQ_OP_READ);
    b.iter.sector = iomap_sector(srcmap, pos);
    // The single vector holds one range, so len must stay within this folio.
    bio_add_folio_nofail(&b, f, len, size_t(u64(pos) & (folio_bytes(f) - 1)));
    return submit_bio_wait(&b);
}

} // namespace vorel
