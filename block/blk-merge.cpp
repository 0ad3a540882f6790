// Splitting bios to a queue's limits with their hardware segment counts, and merging: bios into
// requests (back, front, discard), requests with each other, fail-fast mixing, the gap bit and
// the merge statistics.
#include <vorel/blk-mq.h>
#include <vorel/elevator.h>
#include <vorel/blk-rq-qos.h>

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/kernel.h>
#include <vorel/mmzone.h>

namespace vorel {

// Bios pass through the split functions, which measure them against the queue's limits and return
// the part to issue now; a remainder goes back through submission, and a null return means the bio
// has already been ended. The segment counts found on the way feed the merge functions, which test
// gaps, size and segment room before they link anything. Refusals over size or segment room mostly
// mark the request REQ_NOMERGE, so it is not tried again. Under the scheduler, a bio merge can
// make two requests adjacent, and those are then joined too. None of these functions takes a lock
// itself, though they change request chains, counters and last_merge.
static phys_addr_t bvec_phys(const biovec &bv) { return (phys_addr_t(page_to_pfn(bv.bv_page)) << PAGE_SHIFT) + bv.bv_offset; }

// The vectors of a bio from its iterator: multi-page vectors whole, the first one from where
// the iterator stands, the last one cut at the bio's size.  The iterator alone bounds the
// walk: a bio over a borrowed table (a clone, or a vector-array iterator's) counts no vectors
// of its own.
template <typename F> static void for_each_mp_bvec(const bio *b, F fn)
{
    u32 left = b->iter.size;
    u32 idx = b->iter.idx, done = b->iter.bvec_done;
    while (left && b->io_vec) {
        biovec bv = b->io_vec[idx];
        // Only the first vector has bytes already done. With a 4096-byte vector, bvec_done 1024
        // and 2048 bytes left, the callback gets offset + 1024 and length 3072 cut to 2048, and
        // the walk ends there.
        bv.bv_offset += done;
        bv.bv_len -= done;
        if (bv.bv_len > left)
            bv.bv_len = left;
        left -= bv.bv_len;
        done = 0;
        idx++;
        if (!fn(bv))
            return;
    }
}

// The callback returns false to stop after one vector. A bio without data leaves the zeroed
// vector, so callers that need a real one test for data first.
static biovec bio_first_mp_bvec(const bio *b)
{
    biovec out = {};
    for_each_mp_bvec(b, [&](const biovec &bv) {
        out = bv;
        return false;
    });
    return out;
}

static biovec bio_last_mp_bvec(const bio *b)
{
    biovec out = {};
    for_each_mp_bvec(b, [&](const biovec &bv) {
        out = bv;
        return true;
    });
    return out;
}

// Bit numbers are one-based so that 0 can mean "no bit set": 0x200 gives 10.
static unsigned lowest_bit(u64 v) { return v ? unsigned(__builtin_ctzll(v)) + 1 : 0; }

// ---- Sizes ---------------------------------------------------------------------------------

static unsigned max_io_size(blk_opf_t opf, u64 sector, const queue_limits *lim)
{
    // The largest size in sectors that an I/O starting at this sector may have. The operation
    // picks the base limit, the next boundary may lower it, and the result is then trimmed so that
    // the I/O ends on a physical block where possible.
    unsigned pbs = lim->physical_block_size >> 9, lbs = lim->logical_block_size >> 9;
    unsigned boundary = lim->chunk_sectors;
    unsigned max_sectors = lim->max_sectors;
    if ((opf & REQ_ATOMIC) && lim->atomic_write_boundary_sectors)
        boundary = lim->atomic_write_boundary_sectors;
    if ((opf & REQ_OP_MASK) == REQ_OP_WRITE_ZEROES)
        max_sectors = lim->max_write_zeroes_sectors;
    else if (opf & REQ_ATOMIC)
        max_sectors = lim->atomic_write_max_sectors;
    // An I/O may reach a boundary but not cross it: at sector 100 with a boundary of 128, 28
    // sectors are left. The mask form is a cheaper remainder for powers of two.
    if (boundary) {
        unsigned in = (boundary & (boundary - 1)) == 0 ? unsigned(sector & (boundary - 1)) : unsigned(sector % boundary);
        unsigned left = boundary - in;
        if (left < max_sectors)
            max_sectors = left;
    }
    if (!pbs)
        pbs = 1;
    if (!lbs)
        lbs = 1;
    // Trimming the end rather than the length puts the following I/O on a physical block. With
    // 8-sector blocks, sector 3 and a limit of 255, end is 258 rounded down to 256, so 253 sectors
    // are allowed and the next part starts at 256.
    unsigned start = unsigned(sector % pbs);
    unsigned end = (start + max_sectors) / pbs * pbs;
    if (end > start)
        return end - start;
    // Reached when the limit is too small to get to a physical block boundary, as with sector 1, a
    // limit of 4 and 8-sector blocks; only logical block rounding applies then.
    return max_sectors / lbs * lbs;
}

// The offset is the sector where the merged request would start, which matters because the
// distance to a boundary depends on it. The cap of 8388607 sectors keeps a discard or erase length
// in bytes within 32 bits.
unsigned blk_rq_get_max_sectors(request *rq, u64 offset)
{
    const queue_limits *lim = &rq->q->limits;
    constexpr unsigned cap = 0xffffffffu >> 9;
    if (blk_rq_is_passthrough(rq))
        return lim->max_hw_sectors;
    if (req_op(rq) == REQ_OP_DISCARD)
        return lim->max_discard_sectors < cap ? lim->max_discard_sectors : cap;
    if (req_op(rq) == REQ_OP_SECURE_ERASE)
        return lim->max_secure_erase_sectors < cap ? lim->max_secure_erase_sectors : cap;
    return max_io_size(rq->cmd_flags, offset, lim);
}

// ---- Segments ------------------------------------------------------------------------------

static unsigned max_segment_at(const queue_limits *lim, phys_addr_t start, unsigned max_len)
{
    // Both distances are held as "size minus one" until the smaller is chosen, because adding one
    // to an all-ones mask would wrap to zero. With mask 0xffff and start 0x1f000, to_boundary is
    // 0xfff, so at most 4096 bytes fit before the boundary.
    u64 mask = lim->seg_boundary_mask;
    u64 to_boundary = mask - (mask & start);
    u64 seg = lim->max_segment_size ? u64(lim->max_segment_size) - 1 : 0;
    u64 n = (to_boundary < seg ? to_boundary : seg) + 1;
    return n < max_len ? unsigned(n) : max_len;
}

// Counts the segments of one vector within the room left; true when it did not fit.
static bool bvec_split_segs(const queue_limits *lim, const biovec &bv, unsigned *nsegs, unsigned *bytes,
                            unsigned max_segs, unsigned max_bytes)
{
    // The caller must keep *bytes at or below max_bytes, as the subtraction is unsigned. Both
    // counters are advanced even when the vector does not fit, so they describe the part that did.
    unsigned room = max_bytes - *bytes;
    unsigned max_len = bv.bv_len < room ? bv.bv_len : room;
    unsigned total_len = 0;
    phys_addr_t phys = bvec_phys(bv);
    while (max_len && *nsegs < max_segs) {
        unsigned seg_size = max_segment_at(lim, phys + total_len, max_len);
        (*nsegs)++;
        total_len += seg_size;
        max_len -= seg_size;
        // A segment that ends off the virtual boundary cannot be followed by another one, so the
        // rest of the vector is left over and reported as not fitting.
        if ((bv.bv_offset + total_len) & lim->virt_boundary_mask)
            break;
    }
    *bytes += total_len;
    return max_len > 0 || bv.bv_len > room;
}

// Walks the vectors until one breaks a limit. Returns 0 when the whole bio fits, a positive count
// of sectors for the front part when it must be split, or a negative errno. The gap bit and *segs
// are stored for the vectors walked, also when a split follows.
int bio_split_io_at(bio *b, const queue_limits *lim, unsigned *segs, unsigned max_bytes, unsigned len_align_mask)
{
    unsigned nsegs = 0, bytes = 0;
    u64 gaps = 0;
    bool have_prev = false, split = false;
    biovec prev = {};
    int err = 0;
    for_each_mp_bvec(b, [&](const biovec &bv) {
        // Both limits are masks: with dma_alignment 3, an offset of 6 is refused because 6 & 3 is
        // 2. The error stops the walk before anything is stored in the bio.
        if ((bv.bv_offset & lim->dma_alignment) || (bv.bv_len & len_align_mask)) {
            err = -EINVAL;
            return false;
        }
        if (have_prev) {
            u32 prev_end = prev.bv_offset + prev.bv_len;
            // Between two vectors, the earlier must end and the later must start on the virtual
            // boundary; otherwise the bio is cut between them.
            if (lim->virt_boundary_mask && ((bv.bv_offset & lim->virt_boundary_mask) || (prev_end & lim->virt_boundary_mask))) {
                split = true;
                return false;
            }
            // ORing all junction offsets together means the lowest set bit gives the alignment
            // that every junction shares.
            gaps |= prev_end | bv.bv_offset;
        }
        // A vector that ends within min_segment_size of its page start is one segment, so the
        // address arithmetic of bvec_split_segs can be skipped.
        if (nsegs < lim->max_segments && bytes + bv.bv_len <= max_bytes && bv.bv_offset + bv.bv_len <= lim->min_segment_size) {
            nsegs++;
            bytes += bv.bv_len;
        } else if (bvec_split_segs(lim, bv, &nsegs, &bytes, lim->max_segments, max_bytes)) {
            split = true;
            return false;
        }
        prev = bv;
        have_prev = true;
        return true;
    });
    if (err)
        return err;
    b->gap_bit = u8(lowest_bit(gaps));
    *segs = nsegs;
    if (!split)
        return 0;
    // An atomic write must reach the device whole, so needing a split is an error. A nowait bio
    // gets -EAGAIN, as allocating the split may block.
    if (b->opf & REQ_ATOMIC)
        return -EINVAL;
    if (b->opf & REQ_NOWAIT)
        return -EAGAIN;
    unsigned align = op_is_write(bio_op(b)) && lim->zone_write_granularity ? lim->zone_write_granularity
                                                                             : lim->logical_block_size;
    // The front must end on a block the device can address: 10240 bytes with 4096-byte alignment
    // become 8192, or 16 sectors. *segs was taken before this rounding and may exceed what the
    // shortened front needs. If less than one block fits, no valid split exists.
    bytes = bytes / align * align;
    if (!bytes)
        return -EINVAL;
    // Once split, the I/O completes through more than one bio, so it is no longer polled.
    b->opf &= ~REQ_POLLED;
    return int(bytes >> 9);
}

// ---- Splits --------------------------------------------------------------------------------

bio *bio_submit_split_bioset(bio *b, unsigned split_sectors, bioset *bs)
{
    // The split allocation uses GFP_NOIO, so reclaim cannot start new I/O from inside the
    // submission path. On failure the bio is ended here and the caller must not touch it again.
    bio *split = bio_split(b, int(split_sectors), GFP_NOIO, bs);
    if (IS_ERR(split)) {
        b->status = errno_to_blk_status(int(PTR_ERR(split)));
        bio_endio(b);
        return nullptr;
    }
    // The remainder completes only after the front part, and goes ahead of pending bios.
    bio_chain(split, b);
    submit_bio_noacct_nocheck(b, true);
    return split;
}

// Turns the result of bio_split_io_at into an action: a negative value ends the bio with that
// error, zero hands it back unchanged, and a positive value returns the new front while the
// remainder is resubmitted.
bio *bio_submit_split(bio *b, int split_sectors)
{
    if (split_sectors < 0) {
        b->status = errno_to_blk_status(split_sectors);
        bio_endio(b);
        return nullptr;
    }
    if (!split_sectors)
        return b;
    bio *split = bio_submit_split_bioset(b, unsigned(split_sectors), &b->bdev->bd_disk->bio_split);
    // The front was cut at a limit and its remainder follows separately, so merge attempts on it
    // are ruled out.
    if (split)
        split->opf |= REQ_NOMERGE;
    return split;
}

bio *bio_split_rw(bio *b, const queue_limits *lim, unsigned *nr_segs)
{
    unsigned max_bytes = max_io_size(b->opf, b->iter.sector, lim) << 9;
    return bio_submit_split(b, bio_split_io_at(b, lim, nr_segs, max_bytes, lim->dma_alignment));
}

bio *bio_split_discard(bio *b, const queue_limits *lim, unsigned *nr_segs)
{
    *nr_segs = 1;
    unsigned granularity = lim->discard_granularity >> 9;
    if (!granularity)
        granularity = 1;
    unsigned max = bio_op(b) == REQ_OP_SECURE_ERASE ? lim->max_secure_erase_sectors : lim->max_discard_sectors;
    unsigned lbs = lim->logical_block_size ? lim->logical_block_size : 512;
    // The byte length must fit in 32 bits and stay a multiple of the logical block: 4096-byte
    // blocks give 0xfffff000 bytes, or 8388600 sectors.
    unsigned allowed = (0xffffffffu / lbs * lbs) >> 9;
    if (allowed < max)
        max = allowed;
    max -= max % granularity;
    // A limit that rounds down to zero yields no usable split size, so the bio is passed on whole.
    if (!max || bio_sectors(b) <= max)
        return b;
    unsigned split_sectors = max;
    unsigned alignment = (lim->discard_alignment >> 9) % granularity;
    // Shortens the front so that the remainder starts on a granule. With granularity 8, alignment
    // 0, sector 3 and a maximum of 64, tmp is 67 % 8 = 3; the front takes 61 sectors and the rest
    // starts at sector 64.
    unsigned tmp = unsigned((b->iter.sector + split_sectors - alignment) % granularity);
    if (split_sectors > tmp)
        split_sectors -= tmp;
    return bio_submit_split(b, int(split_sectors));
}

// Write-zeroes carries no data pages, hence the segment count of zero, and only its length is
// checked.
bio *bio_split_write_zeroes(bio *b, const queue_limits *lim, unsigned *nr_segs)
{
    *nr_segs = 0;
    unsigned max = max_io_size(b->opf, b->iter.sector, lim);
    if (!max || bio_sectors(b) <= max)
        return b;
    return bio_submit_split(b, int(max));
}

// A zone append cannot be split, because the device picks where each append lands and two parts
// could end up apart. A bio over the limits is therefore failed with a warning. The zero mask
// leaves lengths unchecked for alignment.
bio *bio_split_zone_append(bio *b, const queue_limits *lim, unsigned *nr_segs)
{
    int split = bio_split_io_at(b, lim, nr_segs, lim->max_zone_append_sectors << 9, 0);
    if (WARN_ON_ONCE(split > 0))
        split = -EINVAL;
    return bio_submit_split(b, split);
}

bio *__bio_split_to_limits(bio *b, const queue_limits *lim, unsigned *nr_segs)
{
    switch (bio_op(b)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE: {
        // Fast path: what remains lies in one vector that ends within min_segment_size, and there
        // is no chunk boundary to cross, so it is one segment without a walk. A clone that counts
        // no vectors fails the idx test and takes the full path.
        if (!lim->chunk_sectors && b->io_vec && b->iter.idx < b->vcnt) {
            const biovec &bv = b->io_vec[b->iter.idx];
            if (b->iter.size <= bv.bv_len - b->iter.bvec_done && bv.bv_offset + bv.bv_len <= lim->min_segment_size) {
                *nr_segs = 1;
                return b;
            }
        }
        return bio_split_rw(b, lim, nr_segs);
    }
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        return bio_split_discard(b, lim, nr_segs);
    case REQ_OP_ZONE_APPEND:
        return bio_split_zone_append(b, lim, nr_segs);
    case REQ_OP_WRITE_ZEROES:
        return bio_split_write_zeroes(b, lim, nr_segs);
    default:
        *nr_segs = 0;
        return b;
    }
}

// For callers that do not need the segment count. The returned bio replaces the one passed in, and
// null means there is nothing left to issue.
bio *bio_split_to_limits(bio *b)
{
    unsigned nr_segs;
    return __bio_split_to_limits(b, &bdev_get_queue(b->bdev)->limits, &nr_segs);
}

unsigned blk_recalc_rq_segments(request *rq)
{
    if (!rq->bio)
        return 0;
    const queue_limits *lim = &rq->q->limits;
    switch (req_op(rq)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE: {
        // With multi-range discard each bio is its own range and so its own segment; otherwise the
        // request counts as one.
        if (lim->max_discard_segments > 1) {
            unsigned n = 0;
            for (bio *b = rq->bio; b; b = b->next)
                n++;
            return n;
        }
        return 1;
    }
    case REQ_OP_WRITE_ZEROES:
        return 0;
    default:
        break;
    }
    unsigned nsegs = 0, bytes = 0;
    for (bio *b = rq->bio; b; b = b->next)
        for_each_mp_bvec(b, [&](const biovec &bv) {
            // The limits are set to their maximum so that nothing but the segment rules divides a
            // vector, and bytes is reset so that earlier vectors do not use up the room.
            bvec_split_segs(lim, bv, &nsegs, &bytes, ~0u, ~0u);
            bytes = 0;
            return true;
        });
    return nsegs;
}

// ---- Merging -------------------------------------------------------------------------------

static void req_set_nomerge(request_queue *q, request *rq)
{
    // Clearing last_merge along with setting the flag keeps the queue from offering this request
    // as its cached merge candidate.
    rq->cmd_flags |= REQ_NOMERGE;
    if (rq == q->last_merge)
        q->last_merge = nullptr;
}

static bool biovec_phys_mergeable(request_queue *q, const biovec &a, const biovec &b)
{
    phys_addr_t a1 = bvec_phys(a), b1 = bvec_phys(b);
    if (a1 + a.bv_len != b1)
        return false;
    u64 mask = q->limits.seg_boundary_mask;
    // ORing with the mask gives the last address of a boundary window, so equality means both
    // vectors lie in the same one. With mask 0xffff, 0x1f000 + 0x1000 touches 0x20000, but 0x1ffff
    // differs from 0x2ffff and the two stay separate.
    return (a1 | mask) == ((b1 + b.bv_len - 1) | mask);
}

// Tells whether joining next behind prev would break the virtual boundary. prev_rq is the request
// that prev ends; for a front merge it is null, and prev itself supplies the first vector.
bool bio_will_gap(request_queue *q, request *prev_rq, bio *prev, bio *next)
{
    if (!bio_has_data(prev) || !q->limits.virt_boundary_mask)
        return false;
    u32 mask = q->limits.virt_boundary_mask;
    biovec first = bio_first_mp_bvec(prev_rq && prev_rq->bio ? prev_rq->bio : prev);
    if (first.bv_offset & mask)
        return true;
    biovec pb = bio_last_mp_bvec(prev), nb = bio_first_mp_bvec(next);
    // Physically contiguous vectors can share one segment, so their junction is no gap whatever
    // its offset.
    if (biovec_phys_mergeable(q, pb, nb))
        return false;
    return ((pb.bv_offset + pb.bv_len) | nb.bv_offset) & mask;
}

static unsigned min_nonzero(unsigned a, unsigned b) { return !a ? b : !b ? a : a < b ? a : b; }

// Gives the lowest misaligned bit over all junctions of the joined chain, one-based, with zero for
// none. Inputs of 13 and 10 give 10, and the new junction can lower that further unless its two
// vectors are physically contiguous.
u8 bio_seg_gap(request_queue *q, bio *prev, bio *next, u8 gap_bit)
{
    if (!bio_has_data(prev))
        return 0;
    unsigned g = min_nonzero(min_nonzero(gap_bit, prev->gap_bit), next->gap_bit);
    biovec pb = bio_last_mp_bvec(prev), nb = bio_first_mp_bvec(next);
    if (!biovec_phys_mergeable(q, pb, nb))
        g = min_nonzero(g, lowest_bit((pb.bv_offset + pb.bv_len) | nb.bv_offset));
    return u8(g);
}

// On success the segment count is already raised, so this must be the last test that can refuse
// the merge. For discards it neither checks nor counts.
static bool ll_new_hw_segment(request *rq, bio *b, unsigned nr_segs)
{
    if (req_op(rq) == REQ_OP_DISCARD)
        return true;
    if (unsigned(rq->nr_phys_segments) + nr_segs > rq->q->limits.max_segments) {
        req_set_nomerge(rq->q, rq);
        return false;
    }
    rq->nr_phys_segments = u16(rq->nr_phys_segments + nr_segs);
    (void)b;
    return true;
}

// Makes the same tests as bio_attempt_back_merge but links nothing. After a true result the caller
// has to append the bio, since its segments are already counted.
bool ll_back_merge_fn(request *rq, bio *b, unsigned nr_segs)
{
    if (bio_will_gap(rq->q, rq, rq->biotail, b))
        return false;
    if (blk_rq_sectors(rq) + bio_sectors(b) > blk_rq_get_max_sectors(rq, blk_rq_pos(rq))) {
        req_set_nomerge(rq->q, rq);
        return false;
    }
    return ll_new_hw_segment(rq, b, nr_segs);
}

// A read-ahead bio counts as having every fail-fast bit, whatever its own flags say.
static blk_opf_t bio_failfast(const bio *b)
{
    if (b->opf & REQ_RAHEAD)
        return REQ_FAILFAST_MASK;
    return b->opf & REQ_FAILFAST_MASK;
}

// Copies the request's fail-fast bits into each of its bios, so that every bio keeps its own
// setting once the chain is no longer uniform. It must run before a differing bio is linked, or
// that bio would take on the request's bits too. The flag makes repeated calls harmless.
void blk_rq_set_mixed_merge(request *rq)
{
    if (rq->rq_flags & RQF_MIXED_MERGE)
        return;
    blk_opf_t ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    for (bio *b = rq->bio; b; b = b->next) {
        WARN_ON_ONCE((b->opf & REQ_FAILFAST_MASK) && (b->opf & REQ_FAILFAST_MASK) != ff);
        b->opf |= ff;
    }
    rq->rq_flags |= RQF_MIXED_MERGE;
}

static void blk_account_io_merge_bio(request *rq)
{
    if (!(rq->rq_flags & RQF_IO_STAT) || !rq->part)
        return;
    int g = req_op(rq) == REQ_OP_DISCARD ? STAT_DISCARD : op_is_write(req_op(rq)) ? STAT_WRITE : STAT_READ;
    rq->part->bd_stats->merges[g]++;
    // A partition's merge is also counted on the whole device.
    if (bdev_is_partition(rq->part))
        bdev_whole(rq->part)->bd_stats->merges[g]++;
}

static bio_merge_status bio_attempt_back_merge(request *rq, bio *b, unsigned nr_segs)
{
    request_queue *q = rq->q;
    // A gap depends on this particular bio, so the request stays open to others; exceeding the
    // size limit closes it.
    if (bio_will_gap(q, rq, rq->biotail, b))
        return BIO_MERGE_FAILED;
    if (blk_rq_sectors(rq) + bio_sectors(b) > blk_rq_get_max_sectors(rq, blk_rq_pos(rq))) {
        req_set_nomerge(q, rq);
        return BIO_MERGE_FAILED;
    }
    if (!ll_new_hw_segment(rq, b, nr_segs))
        return BIO_MERGE_FAILED;
    rq_qos_merge(q, rq, b);
    blk_opf_t ff = bio_failfast(b);
    if ((rq->cmd_flags & REQ_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(rq);
    if ((rq->rq_flags & RQF_MIXED_MERGE) && (b->opf & REQ_RAHEAD))
        b->opf |= REQ_FAILFAST_MASK;
    // Needs the old tail, so it has to run before biotail moves to the new bio.
    rq->gap_bit = bio_seg_gap(q, rq->biotail, b, rq->gap_bit);
    rq->biotail->next = b;
    rq->biotail = b;
    b->next = nullptr;
    rq->data_len += b->iter.size;
    blk_account_io_merge_bio(rq);
    return BIO_MERGE_OK;
}

static bio_merge_status bio_attempt_front_merge(request *rq, bio *b, unsigned nr_segs)
{
    request_queue *q = rq->q;
    // A request under zone write plugging is not grown at its front; back merges remain possible.
    if (rq->rq_flags & RQF_ZONE_WRITE_PLUGGING)
        return BIO_MERGE_FAILED;
    if (bio_will_gap(q, nullptr, b, rq->bio))
        return BIO_MERGE_FAILED;
    // The limit is taken at the bio's sector because that becomes the request's start, and the
    // distance to a chunk boundary is measured from there.
    if (blk_rq_sectors(rq) + bio_sectors(b) > blk_rq_get_max_sectors(rq, b->iter.sector)) {
        req_set_nomerge(q, rq);
        return BIO_MERGE_FAILED;
    }
    if (!ll_new_hw_segment(rq, b, nr_segs))
        return BIO_MERGE_FAILED;
    rq_qos_merge(q, rq, b);
    blk_opf_t ff = bio_failfast(b);
    if ((rq->cmd_flags & REQ_FAILFAST_MASK) != ff) {
        blk_rq_set_mixed_merge(rq);
        // The request's own fail-fast bits follow its first bio, which is now the new one. The
        // older bios already received the previous bits in the call above.
        rq->cmd_flags = (rq->cmd_flags & ~REQ_FAILFAST_MASK) | ff;
    }
    if ((rq->rq_flags & RQF_MIXED_MERGE) && (b->opf & REQ_RAHEAD))
        b->opf |= REQ_FAILFAST_MASK;
    rq->gap_bit = bio_seg_gap(q, b, rq->bio, rq->gap_bit);
    b->next = rq->bio;
    rq->bio = b;
    rq->sector = b->iter.sector;
    rq->data_len += b->iter.size;
    blk_account_io_merge_bio(rq);
    return BIO_MERGE_OK;
}

static bio_merge_status bio_attempt_discard_merge(request_queue *q, request *rq, bio *b)
{
    // A discard request without a segment count still holds one range, so zero is read as one.
    // Ranges need not be adjacent, which is why no position or gap is tested here.
    unsigned segments = rq->nr_phys_segments ? rq->nr_phys_segments : 1;
    if (segments >= q->limits.max_discard_segments ||
        blk_rq_sectors(rq) + bio_sectors(b) > blk_rq_get_max_sectors(rq, blk_rq_pos(rq))) {
        req_set_nomerge(q, rq);
        return BIO_MERGE_FAILED;
    }
    rq_qos_merge(q, rq, b);
    rq->biotail->next = b;
    rq->biotail = b;
    b->next = nullptr;
    rq->data_len += b->iter.size;
    rq->nr_phys_segments = u16(segments + 1);
    blk_account_io_merge_bio(rq);
    return BIO_MERGE_OK;
}

bool blk_discard_mergable(request *rq)
{
    return req_op(rq) == REQ_OP_DISCARD && rq->q->limits.max_discard_segments > 1;
}

bool blk_rq_merge_ok(request *rq, bio *b)
{
    if (!rq_mergeable(rq) || !bio_mergeable(b))
        return false;
    if (req_op(rq) != bio_op(b))
        return false;
    if (!rq->bio)
        return false;
    // Only the first bio of the request is compared, and it stands for the whole chain.
    if (rq->bio->write_hint != b->write_hint || rq->bio->write_stream != b->write_stream || rq->bio->ioprio != b->ioprio)
        return false;
    return ((rq->cmd_flags ^ b->opf) & REQ_ATOMIC) == 0;
}

// Multi-range discards are accepted before any position is compared. Otherwise a request at sector
// 100 with 8 sectors takes a bio at 108 at its back and an 8-sector bio at 92 at its front.
enum elv_merge blk_try_merge(request *rq, bio *b)
{
    if (blk_discard_mergable(rq))
        return ELEVATOR_DISCARD_MERGE;
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == b->iter.sector)
        return ELEVATOR_BACK_MERGE;
    if (blk_rq_pos(rq) - bio_sectors(b) == b->iter.sector)
        return ELEVATOR_FRONT_MERGE;
    return ELEVATOR_NO_MERGE;
}

// BIO_MERGE_NONE means this request is no match and another may be tried; BIO_MERGE_FAILED means
// it matched but a limit refused the bio.
static bio_merge_status blk_attempt_bio_merge(request_queue *q, request *rq, bio *b, unsigned nr_segs)
{
    if (!elv_bio_merge_ok(rq, b))
        return BIO_MERGE_NONE;
    switch (blk_try_merge(rq, b)) {
    case ELEVATOR_BACK_MERGE:
        return bio_attempt_back_merge(rq, b, nr_segs);
    case ELEVATOR_FRONT_MERGE:
        return bio_attempt_front_merge(rq, b, nr_segs);
    case ELEVATOR_DISCARD_MERGE:
        return bio_attempt_discard_merge(q, rq, b);
    default:
        return BIO_MERGE_NONE;
    }
}

bool blk_attempt_plug_merge(request_queue *q, bio *b, unsigned nr_segs)
{
    blk_plug *plug = current->plug;
    if (!plug || rq_list_empty(&plug->mq_list))
        return false;
    // The newest request is the likeliest neighbour. If it belongs to another queue, the list is
    // searched from the head and only the first request of this queue is tried.
    request *rq = plug->mq_list.tail;
    if (rq->q == q)
        return blk_attempt_bio_merge(q, rq, b, nr_segs) == BIO_MERGE_OK;
    if (!plug->multiple_queues)
        return false;
    for (rq = plug->mq_list.head; rq; rq = rq->rq_next)
        if (rq->q == q)
            return blk_attempt_bio_merge(q, rq, b, nr_segs) == BIO_MERGE_OK;
    return false;
}

bool blk_bio_list_merge(request_queue *q, list_head *list, bio *b, unsigned nr_segs)
{
    // Looks at no more than the eight newest requests, which bounds the cost for each bio.
    int checked = 8;
    for (list_head *pos = list->prev; pos != list; pos = pos->prev) {
        if (!checked--)
            break;
        request *rq = container_of(pos, request, queuelist);
        switch (blk_attempt_bio_merge(q, rq, b, nr_segs)) {
        case BIO_MERGE_NONE:
            continue;
        case BIO_MERGE_OK:
            return true;
        case BIO_MERGE_FAILED:
            return false;
        }
    }
    return false;
}

// Moves all bios of next into rq and returns next, emptied, for the caller to free; null means
// they were not joined. next must directly follow rq in sector order unless both are multi-range
// discards.
static request *attempt_merge(request_queue *q, request *rq, request *next)
{
    if (!rq_mergeable(rq) || !rq_mergeable(next) || req_op(rq) != req_op(next) || !rq->bio || !next->bio)
        return nullptr;
    if (rq->bio->write_hint != next->bio->write_hint || rq->bio->write_stream != next->bio->write_stream ||
        rq->bio->ioprio != next->bio->ioprio || ((rq->cmd_flags ^ next->cmd_flags) & REQ_ATOMIC))
        return nullptr;
    bool discard = blk_discard_mergable(rq);
    if (discard) {
        unsigned segments = rq->nr_phys_segments ? rq->nr_phys_segments : 1;
        if (segments >= q->limits.max_discard_segments ||
            blk_rq_sectors(rq) + bio_sectors(next->bio) > blk_rq_get_max_sectors(rq, blk_rq_pos(rq))) {
            req_set_nomerge(q, rq);
            return nullptr;
        }
        rq->nr_phys_segments = u16(segments + (next->nr_phys_segments ? next->nr_phys_segments : 1));
    } else {
        if (blk_rq_pos(rq) + blk_rq_sectors(rq) != blk_rq_pos(next))
            return nullptr;
        if (bio_will_gap(q, rq, rq->biotail, next->bio))
            return nullptr;
        if (blk_rq_sectors(rq) + blk_rq_sectors(next) > blk_rq_get_max_sectors(rq, blk_rq_pos(rq)))
            return nullptr;
        unsigned total = unsigned(rq->nr_phys_segments) + next->nr_phys_segments;
        unsigned limit = req_op(rq) == REQ_OP_DISCARD ? q->limits.max_discard_segments : q->limits.max_segments;
        if (total > limit)
            return nullptr;
        rq->nr_phys_segments = u16(total);
        rq->nr_integrity_segments = u16(rq->nr_integrity_segments + next->nr_integrity_segments);
    }
    // Each request stamps its own fail-fast bits on its bios before the chains are joined;
    // afterwards the two sets could no longer be told apart.
    if (((rq->rq_flags | next->rq_flags) & RQF_MIXED_MERGE) ||
        (rq->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
        blk_rq_set_mixed_merge(rq);
        blk_rq_set_mixed_merge(next);
    }
    // The joined request keeps the earlier start time, so its measured latency covers the older
    // I/O.
    if (next->start_time_ns < rq->start_time_ns)
        rq->start_time_ns = next->start_time_ns;
    rq->gap_bit = bio_seg_gap(q, rq->biotail, next->bio, u8(min_nonzero(rq->gap_bit, next->gap_bit)));
    rq->biotail->next = next->bio;
    rq->biotail = next->biotail;
    rq->data_len += next->data_len;
    if ((next->rq_flags & RQF_IO_STAT) && next->part) {
        blk_account_io_merge_bio(next);
        // next will not complete on its own, so its in-flight count is given back here.
        next->part->bd_stats->in_flight[op_is_write(req_op(next))]--;
    }
    // The scheduler drops next from its lists before next is freed.
    if (q->elevator)
        elv_merge_requests(q, rq, next);
    // Emptying next leaves the bios owned by rq alone, so freeing next cannot end them a second
    // time.
    next->bio = next->biotail = nullptr;
    next->data_len = 0;
    return next;
}

bool blk_attempt_req_merge(request_queue *q, request *rq, request *next) { return attempt_merge(q, rq, next) != nullptr; }

// After a bio grew rq at its back or front, rq may now meet its neighbour in sector order.
static request *attempt_back_merge(request_queue *q, request *rq)
{
    request *next = elv_latter_request(q, rq);
    return next ? attempt_merge(q, rq, next) : nullptr;
}

// Here the former request survives and rq, which just took the bio, is absorbed and returned; the
// caller must not go on using rq as live.
static request *attempt_front_merge(request_queue *q, request *rq)
{
    request *prev = elv_former_request(q, rq);
    return prev ? attempt_merge(q, prev, rq) : nullptr;
}

// Returns true when the bio was merged. If *merged_request is then set, that request was emptied
// and is the caller's to free. The discard case and refusals leave the pointer untouched, so the
// caller has to initialise it.
bool blk_mq_sched_try_merge(request_queue *q, bio *b, unsigned nr_segs, request **merged_request)
{
    request *rq = nullptr;
    switch (elv_merge(q, &rq, b)) {
    case ELEVATOR_BACK_MERGE:
        if (bio_attempt_back_merge(rq, b, nr_segs) != BIO_MERGE_OK)
            return false;
        *merged_request = attempt_back_merge(q, rq);
        // The scheduler is told about the grown request only if no second merge followed;
        // otherwise attempt_merge has already informed it through elv_merge_requests.
        if (!*merged_request)
            elv_merged_request(q, rq, ELEVATOR_BACK_MERGE);
        return true;
    case ELEVATOR_FRONT_MERGE:
        if (bio_attempt_front_merge(rq, b, nr_segs) != BIO_MERGE_OK)
            return false;
        *merged_request = attempt_front_merge(q, rq);
        if (!*merged_request)
            elv_merged_request(q, rq, ELEVATOR_FRONT_MERGE);
        return true;
    case ELEVATOR_DISCARD_MERGE:
        return bio_attempt_discard_merge(q, rq, b) == BIO_MERGE_OK;
    default:
        return false;
    }
}

} // namespace vorel
