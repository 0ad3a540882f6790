// Range operations on a block device: discard, secure erase and zero-out of a sector range,
// issued as chains of bios inside a plug and waited for at the last one.  Zero-out uses the
// device's write-zeroes operation when it has one and falls back to writes of the shared zero
// page.  Sectors are 512-byte units.
#include <vorel/bio.h>

#include <vorel/blkdev.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/sched.h>
#include <vorel/signal.h>

namespace vorel {

constexpr u32 SECTORS_IN_32_BITS = 0xffffffffu >> 9;

static u32 bdev_lbs_mask(block_device *bdev) { return (bdev_logical_block_size(bdev) >> 9) - 1; }

// The longest discard bio at sector: to the next granularity boundary when not on one, else
// the largest multiple of the granularity that fits a bio's 32-bit size.
static u64 bio_discard_limit(block_device *bdev, u64 sector)
{
    u32 granularity = bdev_get_queue(bdev)->limits.discard_granularity;
    if (granularity < 512)
        granularity = 512;
    u64 granularity_sects = granularity >> 9;
    sector += bdev->bd_start_sect;
    u64 rem = sector % granularity_sects;
    if (rem)
        return granularity_sects - rem;
    return (0xffffffffu / granularity * granularity) >> 9;
}

bio *blk_alloc_discard_bio(block_device *bdev, u64 *sector, u64 *nr_sects, gfp_t gfp)
{
    u64 limit = bio_discard_limit(bdev, *sector);
    u64 bio_sects = *nr_sects < limit ? *nr_sects : limit;
    if (!bio_sects)
        return nullptr;
    bio *b = bio_alloc(bdev, 0, REQ_OP_DISCARD, gfp);
    if (!b)
        return nullptr;
    b->iter.sector = *sector;
    b->iter.size = u32(bio_sects << 9);
    *sector += bio_sects;
    *nr_sects -= bio_sects;
    cond_resched();
    return b;
}

void __blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop)
{
    while (bio *b = blk_alloc_discard_bio(bdev, &sector, &nr_sects, gfp))
        *biop = bio_chain_and_submit(*biop, b);
}

int blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp)
{
    bio *b = nullptr;
    blk_plug plug;
    int ret = 0;
    blk_start_plug(&plug);
    __blkdev_issue_discard(bdev, sector, nr_sects, gfp, &b);
    if (b) {
        ret = submit_bio_wait(b);
        // A device that turned out not to discard has nothing stale to drop.
        if (ret == -EOPNOTSUPP)
            ret = 0;
        bio_put(b);
    }
    blk_finish_plug(&plug);
    return ret;
}

int blkdev_issue_secure_erase(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp)
{
    u32 bs_mask = bdev_lbs_mask(bdev);
    u32 max_sectors = bdev_get_queue(bdev)->limits.max_secure_erase_sectors;
    if (max_sectors > SECTORS_IN_32_BITS)
        max_sectors = SECTORS_IN_32_BITS;
    max_sectors &= ~bs_mask;
    if (!max_sectors)
        return -EOPNOTSUPP;
    if ((sector | nr_sects) & bs_mask)
        return -EINVAL;
    if (bdev_read_only(bdev))
        return -EPERM;
    bio *b = nullptr;
    blk_plug plug;
    int ret = 0;
    blk_start_plug(&plug);
    while (nr_sects) {
        u32 len = nr_sects < max_sectors ? u32(nr_sects) : max_sectors;
        b = blk_next_bio(b, bdev, 0, REQ_OP_SECURE_ERASE, gfp);
        b->iter.sector = sector;
        b->iter.size = len << 9;
        sector += len;
        nr_sects -= len;
        cond_resched();
    }
    if (b) {
        ret = submit_bio_wait(b);
        bio_put(b);
    }
    blk_finish_plug(&plug);
    return ret;
}

// ---- Zero-out -------------------------------------------------------------------------------

static u32 bio_write_zeroes_limit(block_device *bdev)
{
    u32 limit = bdev_get_queue(bdev)->limits.max_write_zeroes_sectors;
    u32 cap = SECTORS_IN_32_BITS & ~bdev_lbs_mask(bdev);
    return limit < cap ? limit : cap;
}

static bool zeroout_killed(unsigned flags) { return (flags & BLKDEV_ZERO_KILLABLE) && fatal_signal_pending(current); }

// Each builder returns false when a fatal signal stopped it before the range was covered.
static bool __blkdev_issue_write_zeroes(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop,
                                        unsigned flags, u32 limit)
{
    while (nr_sects) {
        if (zeroout_killed(flags))
            return false;
        u32 len = nr_sects < limit ? u32(nr_sects) : limit;
        bio *b = bio_alloc(bdev, 0, REQ_OP_WRITE_ZEROES, gfp);
        if (flags & BLKDEV_ZERO_NOUNMAP)
            b->opf |= REQ_NOUNMAP;
        b->iter.sector = sector;
        b->iter.size = len << 9;
        *biop = bio_chain_and_submit(*biop, b);
        sector += len;
        nr_sects -= len;
        cond_resched();
    }
    return true;
}

static folio *zero_folio() { return page_folio(virt_to_page(zero_page_address())); }

static bool __blkdev_issue_zero_pages(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop,
                                      unsigned flags)
{
    constexpr u64 PAGE_SECTORS = PAGE_SIZE >> 9;
    while (nr_sects) {
        if (zeroout_killed(flags))
            return false;
        u64 pages = (nr_sects + PAGE_SECTORS - 1) / PAGE_SECTORS;
        unsigned nr_vecs = pages < BIO_MAX_VECS ? unsigned(pages) : BIO_MAX_VECS;
        bio *b = bio_alloc(bdev, u16(nr_vecs), REQ_OP_WRITE, gfp);
        b->iter.sector = sector;
        do {
            u64 left = nr_sects << 9;
            size_t len = left < PAGE_SIZE ? size_t(left) : size_t(PAGE_SIZE);
            if (!bio_add_folio(b, zero_folio(), len, 0))
                break;
            nr_sects -= len >> 9;
            sector += len >> 9;
        } while (nr_sects);
        *biop = bio_chain_and_submit(*biop, b);
        cond_resched();
    }
    return true;
}

// Waits for the chain ending at b (NULL: none was built); -EINTR when a fatal signal stopped
// the building or the wait.
static int zeroout_wait(bio *b, bool whole, unsigned flags)
{
    int ret = 0;
    if (b) {
        ret = bio_submit_or_kill(b, flags);
        bio_put(b);
    }
    if (!ret && !whole)
        ret = -EINTR;
    return ret;
}

static int blkdev_issue_write_zeroes(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags)
{
    bio *b = nullptr;
    blk_plug plug;
    blk_start_plug(&plug);
    bool whole = __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp, &b, flags, bio_write_zeroes_limit(bdev));
    int ret = zeroout_wait(b, whole, flags);
    blk_finish_plug(&plug);
    // A device that lost its write-zeroes capability meanwhile is zeroed by the fallback.
    if (ret && ret != -EINTR && !bdev_get_queue(bdev)->limits.max_write_zeroes_sectors)
        return -EOPNOTSUPP;
    return ret;
}

static int blkdev_issue_zero_pages(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags)
{
    if (flags & BLKDEV_ZERO_NOFALLBACK)
        return -EOPNOTSUPP;
    bio *b = nullptr;
    blk_plug plug;
    blk_start_plug(&plug);
    bool whole = __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp, &b, flags);
    int ret = zeroout_wait(b, whole, flags);
    blk_finish_plug(&plug);
    return ret;
}

int blkdev_issue_zeroout(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags)
{
    if ((sector | nr_sects) & bdev_lbs_mask(bdev))
        return -EINVAL;
    if (bdev_read_only(bdev))
        return -EPERM;
    if (bio_write_zeroes_limit(bdev)) {
        int ret = blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp, flags);
        if (ret != -EOPNOTSUPP)
            return ret;
    }
    return blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp, flags);
}

int __blkdev_issue_zeroout(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop, unsigned flags)
{
    if (bdev_read_only(bdev))
        return -EPERM;
    u32 limit = bio_write_zeroes_limit(bdev);
    if (limit) {
        __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp, biop, flags, limit);
    } else {
        if (flags & BLKDEV_ZERO_NOFALLBACK)
            return -EOPNOTSUPP;
        __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp, biop, flags);
    }
    return 0;
}

EXPORT_SYMBOL(blkdev_issue_discard);
EXPORT_SYMBOL(blkdev_issue_secure_erase);
EXPORT_SYMBOL(blkdev_issue_zeroout);

} // namespace vorel
