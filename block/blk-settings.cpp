// Queue limits: validation that fills defaults and derived fields, the update protocol under
// the limits lock, stacking of lower devices' limits into a stacked device's, alignment
// queries, and the backing device's read-ahead and I/O size.
#include <vorel/backing-dev.h>
#include <vorel/bitops.h>
#include <vorel/blk-rq-qos.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/math.h>
#include <vorel/printk.h>
#include <vorel/sched.h>

namespace vorel {

constexpr u32 SECTOR_SHIFT = 9;
constexpr u32 SECTOR_SIZE_BYTES = 512;
constexpr u32 BLK_DEF_MAX_SECTORS_CAP = 8192; // 4 MiB
// The fallback for a driver that gives no max_hw_sectors.
constexpr u32 BLK_SAFE_MAX_SECTORS = 255;
constexpr u32 BLK_MAX_SEGMENTS = 128;
constexpr u32 BLK_MAX_SEGMENT_SIZE = 65536;
constexpr u32 BLK_MIN_SEGMENT_SIZE = 4096;
constexpr u32 PAGE_SECTORS = 8;
// Stands for "no limit" in the stacking defaults, so that the first lower device's value wins each
// minimum.
constexpr u32 UINT_MAX_ = 0xffffffffu;

static bool is_power_of_2_u32(u32 n) { return is_power_of_2(n); }
// Zero is handled apart because rounddown_pow_of_two() is undefined for it.
static u32 rounddown_pow_of_two_u32(u32 n) { return n ? u32(rounddown_pow_of_two(n)) : 0; }
static u32 gcd_u32(u32 a, u32 b) { return u32(gcd(a, b)); }
static u32 lcm_not_zero_u32(u32 a, u32 b) { return u32(lcm_not_zero(a, b)); }
// Zero means "not set" here, so it never wins: (0, 8) gives 8, and only two zeroes give 0.
static u32 min_not_zero(u32 a, u32 b) { return a == 0 ? b : (b == 0 ? a : min(a, b)); }

// The starting point for a stacked device: sizes combined by maximum begin at their smallest and
// limits combined by minimum at their largest, so that blk_stack_limits() can fold in lower
// devices one by one.
void blk_set_stacking_limits(queue_limits *lim)
{
    *lim = {};
    lim->logical_block_size = SECTOR_SIZE_BYTES;
    lim->physical_block_size = SECTOR_SIZE_BYTES;
    lim->io_min = SECTOR_SIZE_BYTES;
    lim->discard_granularity = SECTOR_SIZE_BYTES;
    lim->dma_alignment = SECTOR_SIZE_BYTES - 1;
    lim->seg_boundary_mask = UINT_MAX_;
    lim->max_segments = 0xffff;
    lim->max_discard_segments = 0xffff;
    lim->max_hw_sectors = UINT_MAX_;
    lim->max_segment_size = UINT_MAX_;
    lim->max_sectors = UINT_MAX_;
    lim->max_dev_sectors = UINT_MAX_;
    lim->max_write_zeroes_sectors = UINT_MAX_;
    lim->max_hw_wzeroes_unmap_sectors = UINT_MAX_;
    lim->max_user_wzeroes_unmap_sectors = UINT_MAX_;
    lim->max_hw_zone_append_sectors = UINT_MAX_;
    lim->max_user_discard_sectors = UINT_MAX_;
    // Also marks that no lower device has been stacked yet; blk_stack_atomic_writes_limits() tests
    // for this value.
    lim->atomic_write_hw_max = UINT_MAX_;
}

static void blk_atomic_writes_clear(queue_limits *lim)
{
    lim->atomic_write_max_sectors = 0;
    lim->atomic_write_boundary_sectors = 0;
    lim->atomic_write_unit_min = 0;
    lim->atomic_write_unit_max = 0;
}

static bool blk_validate_atomic_write_hw(const queue_limits *lim)
{
    u32 hw_max = lim->atomic_write_hw_max, umin = lim->atomic_write_hw_unit_min, umax = lim->atomic_write_hw_unit_max;
    u32 boundary = lim->atomic_write_hw_boundary;
    // Zero is not a power of two, so missing unit sizes are refused here as well.
    if (WARN_ON_ONCE(!is_power_of_2_u32(umin)) || WARN_ON_ONCE(!is_power_of_2_u32(umax)))
        return false;
    if (WARN_ON_ONCE(umin > umax) || WARN_ON_ONCE(umax > hw_max))
        return false;
    if (lim->chunk_sectors && WARN_ON_ONCE((hw_max >> SECTOR_SHIFT) > lim->chunk_sectors))
        return false;
    if (boundary) {
        if (WARN_ON_ONCE(boundary < hw_max))
            return false;
        if (lim->chunk_sectors) {
            u32 bs = boundary >> SECTOR_SHIFT;
            // The boundary and the chunk must nest, one being a multiple of the other. A
            // 128-sector boundary fits chunks of 64 or 256 sectors but not one of 96. A boundary
            // below one sector is refused.
            if (WARN_ON_ONCE(!bs || (bs % lim->chunk_sectors && lim->chunk_sectors % bs)))
                return false;
        }
        if (!is_power_of_2_u32(boundary >> SECTOR_SHIFT))
            return false;
    }
    return true;
}

// Bad hardware values turn atomic writes off rather than fail the whole validation. It reads
// max_hw_sectors, max_segments and logical_block_size, so it must run after those have their final
// values.
static void blk_validate_atomic_write_limits(queue_limits *lim)
{
    // Cleared first, so that each early return leaves atomic writes disabled.
    blk_atomic_writes_clear(lim);
    if (!(lim->features & BLK_FEAT_ATOMIC_WRITES) || !lim->atomic_write_hw_max || lim->atomic_write_hw_max == UINT_MAX_)
        return;
    if (!blk_validate_atomic_write_hw(lim))
        return;
    // The largest unit that one bio is sure to carry.
    u32 segs = min(u32(lim->max_segments), 256u);
    // The first and last segments may be partly filled and count for one logical block each, while
    // those between count for 4096 bytes. With 128 segments and 512-byte blocks that is 1024 + 126
    // * 4096 = 517120 bytes, rounded down to a unit limit of 262144 if max_hw_sectors allows more.
    u64 guaranteed = u64(min(segs, 2u)) * lim->logical_block_size;
    if (segs > 2)
        guaranteed += u64(segs - 2) * 4096;
    u64 hw_bytes = u64(lim->max_hw_sectors) << SECTOR_SHIFT;
    u32 unit_limit = rounddown_pow_of_two_u32(u32(min(hw_bytes, min(guaranteed, u64(UINT_MAX_)))));
    lim->atomic_write_max_sectors = min(lim->max_hw_sectors, lim->atomic_write_hw_max >> SECTOR_SHIFT);
    lim->atomic_write_unit_min = min(lim->atomic_write_hw_unit_min, unit_limit);
    lim->atomic_write_unit_max = min(lim->atomic_write_hw_unit_max, unit_limit);
    lim->atomic_write_boundary_sectors = lim->atomic_write_hw_boundary >> SECTOR_SHIFT;
}

static int blk_validate_integrity_limits(queue_limits *lim)
{
    blk_integrity *bi = &lim->integrity;
    // Metadata is refused outright, and so are protection settings that come without it. What
    // passes is marked to neither generate nor verify.
    if (bi->metadata_size) {
        pr_warn("integrity support disabled.\n");
        return -EINVAL;
    }
    if (bi->csum_type || bi->tag_size || (bi->flags & BLK_INTEGRITY_REF_TAG)) {
        pr_warn("invalid PI settings.\n");
        return -EINVAL;
    }
    bi->flags |= BLK_INTEGRITY_NOGENERATE | BLK_INTEGRITY_NOVERIFY;
    return 0;
}

// Works in place and in order, as later steps use fields that earlier ones filled in. On an error
// the structure may already be partly changed, so the caller should pass a copy and not the
// queue's live limits.
int blk_validate_limits(queue_limits *lim)
{
    // 1-2. Block sizes.
    if (!lim->logical_block_size) {
        lim->logical_block_size = SECTOR_SIZE_BYTES;
    } else if (lim->logical_block_size < 512 || lim->logical_block_size > 4096 ||
               !is_power_of_2_u32(lim->logical_block_size)) {
        pr_warn("Invalid logical block size (%d)\n", int(lim->logical_block_size));
        return -EINVAL;
    }
    // Also catches an unset size of zero, so the divisions by the physical size below cannot
    // divide by zero.
    if (lim->physical_block_size < lim->logical_block_size) {
        lim->physical_block_size = lim->logical_block_size;
    } else if (!is_power_of_2_u32(lim->physical_block_size)) {
        pr_warn("Invalid physical block size (%d)\n", int(lim->physical_block_size));
        return -EINVAL;
    }
    // 3. I/O sizes.
    if (lim->io_min < lim->physical_block_size)
        lim->io_min = lim->physical_block_size;
    // Rounded down to whole physical blocks: with 4096-byte blocks 10000 becomes 8192, and
    // anything below one block becomes 0, meaning no optimal size.
    lim->io_opt = lim->io_opt / lim->physical_block_size * lim->physical_block_size;

    // 4-5. Transfer sizes.
    u32 lbs_sectors = lim->logical_block_size >> SECTOR_SHIFT;
    if (!lim->max_hw_sectors)
        lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
    if (WARN_ON_ONCE(lim->max_hw_sectors < PAGE_SECTORS))
        return -EINVAL;
    if (WARN_ON_ONCE(lim->max_hw_sectors < lbs_sectors))
        return -EINVAL;
    // Transfers must be whole logical blocks: 255 sectors with 4096-byte blocks become 248. The
    // checks above keep the result from reaching zero.
    lim->max_hw_sectors = lim->max_hw_sectors / lbs_sectors * lbs_sectors;

    // A max_dev_sectors of zero sets no limit, hence min_not_zero() and not a plain minimum.
    u32 max_hw_sectors = min_not_zero(lim->max_hw_sectors, lim->max_dev_sectors);
    // A user's value comes first, then an io_opt or io_min above the 4 MiB cap, then the cap
    // itself. An io_opt of 6 MiB on hardware that takes 16 MiB gives 12288 sectors where the
    // default would give 8192. In each case the hardware limit still applies.
    if (lim->max_user_sectors) {
        if (lim->max_user_sectors < PAGE_SECTORS)
            return -EINVAL;
        lim->max_sectors = min(max_hw_sectors, lim->max_user_sectors);
    } else if (lim->io_opt > (BLK_DEF_MAX_SECTORS_CAP << SECTOR_SHIFT)) {
        lim->max_sectors = min(max_hw_sectors, lim->io_opt >> SECTOR_SHIFT);
    } else if (lim->io_min > (BLK_DEF_MAX_SECTORS_CAP << SECTOR_SHIFT)) {
        lim->max_sectors = min(max_hw_sectors, lim->io_min >> SECTOR_SHIFT);
    } else {
        lim->max_sectors = min(max_hw_sectors, BLK_DEF_MAX_SECTORS_CAP);
    }
    lim->max_sectors = lim->max_sectors / lbs_sectors * lbs_sectors;

    // 6. Segments.
    if (!lim->max_segments)
        lim->max_segments = BLK_MAX_SEGMENTS;

    // 7. Write zeroes with unmap.
    if (lim->max_hw_wzeroes_unmap_sectors && lim->max_hw_wzeroes_unmap_sectors != lim->max_write_zeroes_sectors)
        return -EINVAL;
    // The hardware limit is now either zero or equal to max_write_zeroes_sectors, so the result
    // never exceeds the latter; a zero from either side turns unmapping off.
    lim->max_wzeroes_unmap_sectors = min(lim->max_hw_wzeroes_unmap_sectors, lim->max_user_wzeroes_unmap_sectors);

    // 8-9. Discard.
    lim->max_discard_sectors = min(lim->max_hw_discard_sectors, lim->max_user_discard_sectors);
    // A zero from the hardware or from the user disables discard, and the granularity is then
    // cleared to match.
    if (lim->max_discard_sectors) {
        if (lim->discard_granularity < lim->physical_block_size)
            lim->discard_granularity = lim->physical_block_size;
    } else {
        lim->discard_granularity = 0;
    }
    if (!lim->max_discard_segments)
        lim->max_discard_segments = 1;

    // 10-11. Segment boundaries and sizes.
    if (!lim->seg_boundary_mask)
        lim->seg_boundary_mask = UINT_MAX_;
    if (WARN_ON_ONCE(lim->seg_boundary_mask < BLK_MIN_SEGMENT_SIZE - 1))
        return -EINVAL;
    // With a virtual boundary the segment size is left unlimited by default and the 4096-byte
    // minimum is not enforced.
    if (lim->virt_boundary_mask) {
        if (!lim->max_segment_size)
            lim->max_segment_size = UINT_MAX_;
    } else {
        if (!lim->max_segment_size)
            lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
        if (WARN_ON_ONCE(lim->max_segment_size < BLK_MIN_SEGMENT_SIZE))
            return -EINVAL;
    }
    // Takes the smallest of 4096, the segment size and the boundary span. In the second branch the
    // mask is below max_segment_size, so adding one cannot wrap even for large masks.
    if (lim->seg_boundary_mask > lim->max_segment_size - 1)
        lim->min_segment_size = min(BLK_MIN_SEGMENT_SIZE, lim->max_segment_size);
    else
        lim->min_segment_size = min(BLK_MIN_SEGMENT_SIZE, lim->seg_boundary_mask + 1);

    // 12. DMA alignment.
    if (!lim->dma_alignment)
        lim->dma_alignment = SECTOR_SIZE_BYTES - 1;
    if (WARN_ON_ONCE(lim->dma_alignment > 4096))
        return -EINVAL;

    // 13. Alignment offset.
    if (lim->alignment_offset) {
        // Keeps the offset within one physical block: 4608 with 4096-byte blocks becomes 512. An
        // explicit offset also clears an earlier misaligned mark.
        lim->alignment_offset &= lim->physical_block_size - 1;
        lim->flags &= ~BLK_FLAG_MISALIGNED;
    }

    // 14. FUA needs a write cache.
    if (!(lim->features & BLK_FEAT_WRITE_CACHE))
        lim->features &= ~BLK_FEAT_FUA;

    // 15-17. Atomic writes, integrity, zones.
    blk_validate_atomic_write_limits(lim);
    int err = blk_validate_integrity_limits(lim);
    if (err)
        return err;
    // Zoned devices are refused. blk_stack_limits() inherits the zoned feature, so a stacked
    // device over a zoned one fails here too.
    if (WARN_ON_ONCE(lim->features & BLK_FEAT_ZONED))
        return -EINVAL;
    if (WARN_ON_ONCE(lim->max_open_zones) || WARN_ON_ONCE(lim->max_active_zones) ||
        WARN_ON_ONCE(lim->zone_write_granularity) || WARN_ON_ONCE(lim->max_zone_append_sectors))
        return -EINVAL;
    return 0;
}

int blk_set_default_limits(queue_limits *lim)
{
    // The user limits start out open, because a zero would win the minimum in
    // blk_validate_limits() and disable discard.
    lim->max_user_discard_sectors = UINT_MAX_;
    lim->max_user_wzeroes_unmap_sectors = UINT_MAX_;
    return blk_validate_limits(lim);
}

void blk_apply_bdi_limits(backing_dev_info *bdi, const queue_limits *lim)
{
    u64 io_opt = lim->io_opt;
    // A rotating disk without an optimal size reads ahead by its transfer limit.
    if (!io_opt && (lim->features & BLK_FEAT_ROTATIONAL))
        io_opt = u64(lim->max_sectors) << SECTOR_SHIFT;
    // Reads ahead at least two optimal transfers and at least 32 pages, and never lowers a larger
    // value already set. A rotating disk with 8192 max_sectors gives 2 * 4 MiB, or 2048 pages of
    // 4096 bytes.
    unsigned long ra = max(bdi->ra_pages, max(32ul, (unsigned long)(io_opt * 2 / PAGE_SIZE)));
    bdi->ra_pages = ra;
    bdi->io_pages = lim->max_sectors >> (PAGE_SHIFT - SECTOR_SHIFT);
}

// The caller must hold limits_lock, which is released here on success and on failure alike. The
// new limits are copied into the queue only once they validate, so an error leaves the old ones in
// force.
int queue_limits_commit_update(request_queue *q, queue_limits *lim)
{
    int error = blk_validate_limits(lim);
    if (!error) {
        q->limits = *lim;
        if (q->disk && q->disk->bdi)
            blk_apply_bdi_limits(q->disk->bdi, lim);
    }
    mutex_unlock(&q->limits_lock);
    return error;
}

int queue_limits_commit_update_frozen(request_queue *q, queue_limits *lim)
{
    blk_mq_freeze_queue_nomemsave(q);
    u32 saved = current->flags & PF_MEMALLOC_NOIO;
    // While the queue is frozen, an allocation that started I/O on it could wait forever, so I/O
    // from reclaim is forbidden until the commit is done.
    current->flags |= PF_MEMALLOC_NOIO;
    int ret = queue_limits_commit_update(q, lim);
    // saved holds just this one bit, so a caller that had it set before keeps it and the other
    // flags are left alone.
    current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | saved;
    blk_mq_unfreeze_queue_nomemrestore(q);
    return ret;
}

int queue_limits_set(request_queue *q, queue_limits *lim)
{
    // The matching unlock is in queue_limits_commit_update().
    mutex_lock(&q->limits_lock);
    return queue_limits_commit_update(q, lim);
}

// Gives the bytes from sector to the next aligned position. With a granularity of 4096 and no
// offset, sector 63 lies 3584 bytes into a block and gives 512. With an alignment_offset of 3584
// the same sector gives 0, as it is then aligned.
int queue_limit_alignment_offset(const queue_limits *lim, u64 sector)
{
    u32 granularity = max(lim->physical_block_size, lim->io_min);
    u32 gran_sectors = granularity >> SECTOR_SHIFT;
    u32 rem = gran_sectors ? u32(sector % gran_sectors) : 0;
    return int((granularity + lim->alignment_offset - (rem << SECTOR_SHIFT)) % granularity);
}

int queue_limit_discard_alignment(const queue_limits *lim, u64 sector)
{
    if (!lim->max_discard_sectors)
        return 0;
    u32 alignment = lim->discard_alignment >> SECTOR_SHIFT;
    u32 granularity = lim->discard_granularity >> SECTOR_SHIFT;
    if (!granularity)
        return 0;
    // Computed in sectors and turned into bytes at the end. With a granularity of 2048 sectors and
    // no alignment, sector 34 gives 2014 sectors, or 1031168 bytes.
    u32 offset = u32(sector % granularity);
    offset = (granularity + alignment - offset) % granularity;
    return int(offset << SECTOR_SHIFT);
}

// Used for the first lower device: its values are taken over whole, provided that its boundary
// nests with the chunk size stacked so far.
static bool blk_stack_atomic_writes_head(queue_limits *t, const queue_limits *b)
{
    u32 bs = b->atomic_write_hw_boundary >> SECTOR_SHIFT;
    if (bs && t->chunk_sectors && bs % t->chunk_sectors && t->chunk_sectors % bs)
        return false;
    t->atomic_write_hw_max = b->atomic_write_hw_max;
    t->atomic_write_hw_boundary = b->atomic_write_hw_boundary;
    t->atomic_write_hw_unit_min = b->atomic_write_hw_unit_min;
    t->atomic_write_hw_unit_max = b->atomic_write_hw_unit_max;
    return true;
}

// Used for later devices: boundaries must be equal and the unit ranges must overlap. Ranges of
// 4-64 KiB and 16-128 KiB leave 16-64 KiB.
static bool blk_stack_atomic_writes_tail(queue_limits *t, const queue_limits *b)
{
    if (t->atomic_write_hw_boundary != b->atomic_write_hw_boundary)
        return false;
    if (t->atomic_write_hw_unit_min > b->atomic_write_hw_unit_max)
        return false;
    if (t->atomic_write_hw_unit_max < b->atomic_write_hw_unit_min)
        return false;
    t->atomic_write_hw_max = min(t->atomic_write_hw_max, b->atomic_write_hw_max);
    t->atomic_write_hw_unit_min = max(t->atomic_write_hw_unit_min, b->atomic_write_hw_unit_min);
    t->atomic_write_hw_unit_max = min(t->atomic_write_hw_unit_max, b->atomic_write_hw_unit_max);
    return true;
}

static void blk_stack_atomic_writes_limits(queue_limits *t, const queue_limits *b, u64 start)
{
    bool ok = false;
    if ((b->features & BLK_FEAT_ATOMIC_WRITES) && b->atomic_write_hw_unit_min) {
        // The device's data must start on a multiple of its smallest unit and of its boundary, or
        // aligned writes from above would land unaligned below.
        u32 align = max(b->atomic_write_hw_unit_min, b->atomic_write_hw_boundary) >> SECTOR_SHIFT;
        if (!align || start % align == 0)
            ok = t->atomic_write_hw_max == UINT_MAX_ ? blk_stack_atomic_writes_head(t, b)
                                                      : blk_stack_atomic_writes_tail(t, b);
    }
    // One unsuitable device disables atomic writes for good: with unit_max at zero, the overlap
    // test in blk_stack_atomic_writes_tail() fails for each later device.
    if (!ok) {
        t->atomic_write_hw_max = 0;
        t->atomic_write_hw_unit_max = 0;
        t->atomic_write_hw_unit_min = 0;
        t->atomic_write_hw_boundary = 0;
        return;
    }
    if (t->chunk_sectors) {
        u64 chunk = u64(t->chunk_sectors) << SECTOR_SHIFT;
        // A chunk whose byte size does not fit in 32 bits is replaced by its sector count, which
        // always fits and only makes the limits stricter.
        u32 chunk_bytes = chunk > UINT_MAX_ ? t->chunk_sectors : u32(chunk);
        // Units must be powers of two that divide the chunk evenly. A chunk of 96 sectors is 49152
        // bytes, so a 64 KiB unit_max comes down to 16384.
        u32 pow = chunk_bytes & (~chunk_bytes + 1); // the largest power of two dividing it
        t->atomic_write_hw_unit_max = min(t->atomic_write_hw_unit_max, pow);
        t->atomic_write_hw_unit_min = min(t->atomic_write_hw_unit_min, t->atomic_write_hw_unit_max);
        t->atomic_write_hw_max = min(t->atomic_write_hw_max, chunk_bytes);
    }
}

// Folds the limits of b, whose data begins at sector start, into t. A return of -1 reports
// misalignment, but t is still completely filled in. Call it once for each lower device.
int blk_stack_limits(queue_limits *t, const queue_limits *b, u64 start)
{
    bool misaligned = false;
    constexpr u32 inherited = BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA | BLK_FEAT_ROTATIONAL | BLK_FEAT_STABLE_WRITES |
                              BLK_FEAT_ZONED | BLK_FEAT_INHERITED;
    t->features |= b->features & inherited;
    // These features need support from every lower device, so one without them clears the bit,
    // whereas the inherited ones above need just one device to have them.
    if (!(b->features & BLK_FEAT_NOWAIT))
        t->features &= ~BLK_FEAT_NOWAIT;
    if (!(b->features & BLK_FEAT_POLL))
        t->features &= ~BLK_FEAT_POLL;
    t->flags |= b->flags & BLK_FLAG_MISALIGNED;

    t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
    t->max_user_sectors = min_not_zero(t->max_user_sectors, b->max_user_sectors);
    t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
    t->max_dev_sectors = min_not_zero(t->max_dev_sectors, b->max_dev_sectors);
    t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
    t->virt_boundary_mask = min_not_zero(t->virt_boundary_mask, b->virt_boundary_mask);
    t->max_segments = u16(min_not_zero(t->max_segments, b->max_segments));
    t->max_discard_segments = u16(min_not_zero(t->max_discard_segments, b->max_discard_segments));
    t->max_integrity_segments = u16(min_not_zero(t->max_integrity_segments, b->max_integrity_segments));
    t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
    t->max_write_zeroes_sectors = min(t->max_write_zeroes_sectors, b->max_write_zeroes_sectors);
    t->max_user_wzeroes_unmap_sectors = min(t->max_user_wzeroes_unmap_sectors, b->max_user_wzeroes_unmap_sectors);
    t->max_hw_wzeroes_unmap_sectors = min(t->max_hw_wzeroes_unmap_sectors, b->max_hw_wzeroes_unmap_sectors);
    t->max_hw_zone_append_sectors = min(t->max_hw_zone_append_sectors, b->max_hw_zone_append_sectors);

    u32 alignment = u32(queue_limit_alignment_offset(b, start));
    if (t->alignment_offset != alignment) {
        u32 top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        u32 bottom = max(b->physical_block_size, b->io_min) + alignment;
        // The larger interval must be a multiple of the smaller. A top of 4096 against a bottom of
        // 4096 + 512 leaves 512 and is misaligned; a top of 512 against the same 4608 lines up.
        // This must run before t's block sizes are merged below.
        if (max(top, bottom) % min(top, bottom)) {
            t->flags |= BLK_FLAG_MISALIGNED;
            misaligned = true;
        }
    }

    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    // The common multiple suits both devices: 64 KiB and 96 KiB give 192 KiB, and a zero on one
    // side leaves the other's value.
    t->io_opt = lcm_not_zero_u32(t->io_opt, b->io_opt);
    t->dma_alignment = max(t->dma_alignment, b->dma_alignment);
    // gcd(0, n) is n, so the first chunk size is taken as it is; after that 64 and 96 sectors give
    // 32, which lets no I/O within a chunk cross a boundary of either device.
    if (b->chunk_sectors)
        t->chunk_sectors = gcd_u32(t->chunk_sectors, b->chunk_sectors);

    // The mask tests here rely on power-of-two block sizes. A value that does not fit is replaced
    // by a usable one, or by zero for io_opt and chunk_sectors, and the result is marked
    // misaligned.
    if (t->physical_block_size & (t->logical_block_size - 1)) {
        t->physical_block_size = t->logical_block_size;
        t->flags |= BLK_FLAG_MISALIGNED;
        misaligned = true;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->flags |= BLK_FLAG_MISALIGNED;
        misaligned = true;
    }
    if (t->io_opt & (t->physical_block_size - 1)) {
        t->io_opt = 0;
        t->flags |= BLK_FLAG_MISALIGNED;
        misaligned = true;
    }
    if ((t->chunk_sectors << SECTOR_SHIFT) & (t->physical_block_size - 1)) {
        t->chunk_sectors = 0;
        t->flags |= BLK_FLAG_MISALIGNED;
        misaligned = true;
    }

    u32 gran = max(t->physical_block_size, t->io_min);
    t->alignment_offset = lcm_not_zero_u32(t->alignment_offset, alignment) % gran;
    if (t->alignment_offset & (t->logical_block_size - 1)) {
        t->flags |= BLK_FLAG_MISALIGNED;
        misaligned = true;
    }

    u32 lbs_sectors = t->logical_block_size >> SECTOR_SHIFT;
    // Rounds down to whole logical blocks but never below one page, so a limit smaller than a
    // block ends up as 8 sectors and not 0.
    auto round = [&](u32 v) { return max(v / lbs_sectors * lbs_sectors, PAGE_SECTORS); };
    t->max_sectors = round(t->max_sectors);
    t->max_hw_sectors = round(t->max_hw_sectors);
    t->max_dev_sectors = round(t->max_dev_sectors);

    // A device without a discard granularity is left out, so it does not disable discard for the
    // others.
    if (b->discard_granularity) {
        alignment = u32(queue_limit_discard_alignment(b, start));
        t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
        t->max_hw_discard_sectors = min_not_zero(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
        t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
        t->discard_alignment = t->discard_granularity ? lcm_not_zero_u32(t->discard_alignment, alignment) % t->discard_granularity : 0;
    }
    t->max_secure_erase_sectors = min_not_zero(t->max_secure_erase_sectors, b->max_secure_erase_sectors);
    t->zone_write_granularity = max(t->zone_write_granularity, b->zone_write_granularity);
    if (!(t->features & BLK_FEAT_ZONED)) {
        t->zone_write_granularity = 0;
        t->max_zone_append_sectors = 0;
    }
    // Comes after chunk_sectors is final, because the atomic write units are fitted to it.
    blk_stack_atomic_writes_limits(t, b, start);
    return misaligned ? -1 : 0;
}

void queue_limits_stack_bdev(queue_limits *t, block_device *bdev, u64 offset, const char *pfx)
{
    // The limits belong to the whole disk's queue, so the partition's start is added to the
    // offset. Misalignment is only logged and the stacked limits stay in use.
    if (blk_stack_limits(t, &bdev->bd_queue->limits, bdev->bd_start_sect + offset))
        pr_notice("%s: Warning: Device %pg is misaligned\n", pfx, bdev);
}

bool queue_limits_stack_integrity(queue_limits *, block_device *) { return true; }

int bdev_alignment_offset(block_device *bdev)
{
    const queue_limits *lim = &bdev->bd_queue->limits;
    // The flag comes first, since once the device is marked misaligned no byte offset describes
    // it.
    if (lim->flags & BLK_FLAG_MISALIGNED)
        return -1;
    // The stored offset holds for sector 0 of the disk, so for a partition it is worked out anew
    // from its start sector.
    if (bdev_is_partition(bdev))
        return queue_limit_alignment_offset(lim, bdev->bd_start_sect);
    return int(lim->alignment_offset);
}

int bdev_discard_alignment(block_device *bdev)
{
    const queue_limits *lim = &bdev->bd_queue->limits;
    if (!lim->max_discard_sectors)
        return 0;
    if (bdev_is_partition(bdev))
        return queue_limit_discard_alignment(lim, bdev->bd_start_sect);
    return int(lim->discard_alignment);
}

void blk_queue_rq_timeout(request_queue *q, unsigned timeout) { q->rq_timeout = timeout; }

void blk_set_queue_depth(request_queue *q, unsigned depth)
{
    // The depth is stored before the policies are told, so that one reading it from the queue sees
    // the new value.
    q->queue_depth = depth;
    rq_qos_queue_depth_changed(q);
}

} // namespace vorel
