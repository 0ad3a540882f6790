// Segment mapping: a request's vectors walked as physical ranges, each as long as the queue's
// max_segment_size and seg_boundary_mask allow at its start, joining the following vectors
// (across the request's bios) while they continue exactly where the range ends.
#include <vorel/blk-mq-dma.h>

#include <vorel/bug.h>
#include <vorel/dma-mapping.h>
#include <vorel/export.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/scatterlist.h>
#include <vorel/string.h>

namespace vorel {

// Turns a request's data into physical ranges and hands them out either as scatterlist entries or
// as DMA addresses mapped one at a time. Both ways share one walk: an init step puts a cursor on
// the first vector, and each further step yields one range and leaves the cursor on the first byte
// not yet given. The DMA way keeps that cursor in the caller's iterator, so the start call must
// come before any next call.
static u64 vec_phys(const biovec &v) { return (u64(page_to_pfn(v.bv_page)) << PAGE_SHIFT) + v.bv_offset; }

static void blk_map_iter_init(request *rq, blk_map_iter *iter)
{
    *iter = {};
    // The special payload stands in for the bios' data as a single vector. iter->b stays null, so
    // the walk ends after it.
    if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
        iter->bvecs = &rq->special_vec;
        iter->iter.size = rq->special_vec.bv_len;
    } else if (rq->bio) {
        iter->b = rq->bio;
        iter->bvecs = rq->bio->io_vec;
        iter->iter = rq->bio->iter;
    }
    // A request without data (a flush) has nothing to walk.
}

// The longest segment the queue takes at paddr.
static u32 blk_seg_max(const queue_limits *lim, u64 paddr)
{
    // Both limits are compared as size minus one, so a mask of 0xffffffff needs no 33-bit value.
    // With mask 0xfff and paddr 0x1e00 the distance is 0x1ff, and at most 0x200 bytes fit.
    u32 mask = lim->seg_boundary_mask;
    u32 to_boundary = mask - u32(paddr & mask);
    u32 max = lim->max_segment_size - 1;
    return (to_boundary < max ? to_boundary : max) + 1;
}

static bool blk_map_iter_next(request *rq, blk_map_iter *iter, phys_vec *vec)
{
    if (!iter->iter.size)
        return false;
    const queue_limits *lim = &rq->q->limits;
    const biovec &bv = iter->bvecs[iter->iter.idx];
    u64 paddr = vec_phys(bv) + iter->iter.bvec_done;
    u32 len = bv.bv_len - iter->iter.bvec_done;
    if (len > iter->iter.size)
        len = iter->iter.size;
    u32 max = blk_seg_max(lim, paddr);
    if (len > max)
        len = max;
    bvec_iter_advance(iter->bvecs, &iter->iter, len);
    u64 mask = lim->seg_boundary_mask;
    // Joining is tried only at the start of a vector; a non-zero bvec_done means the current one
    // was cut at the limit, and its rest belongs to the next call. An exhausted bio also enters,
    // to move to the following one.
    while (!iter->iter.size || !iter->iter.bvec_done) {
        if (!iter->iter.size) {
            if (!iter->b || !iter->b->next)
                break;
            iter->b = iter->b->next;
            iter->bvecs = iter->b->io_vec;
            iter->iter = iter->b->iter;
            if (iter->iter.bvec_done)
                break;
        }
        const biovec &next = iter->bvecs[iter->iter.idx];
        u64 next_paddr = vec_phys(next);
        u32 next_len = next.bv_len < iter->iter.size ? next.bv_len : iter->iter.size;
        // 0x800 bytes at 0x1000 and 0x400 bytes at 0x1800 join into 0xc00 if max allows it. The
        // sum is taken in 64 bits so that it cannot wrap below max.
        if (u64(len) + next_len > max || paddr + len != next_paddr ||
            (paddr | mask) != ((next_paddr + next_len - 1) | mask))
            break;
        len += next_len;
        bvec_iter_advance(iter->bvecs, &iter->iter, next_len);
    }
    vec->paddr = paddr;
    vec->len = len;
    return true;
}

static scatterlist *blk_next_sg(scatterlist **sg, scatterlist *sglist)
{
    if (!*sg)
        return sglist;
    // An earlier, shorter mapping may have marked this entry as the end.
    sg_unmark_end(*sg);
    return sg_next(*sg);
}

// *last_sg must be null for filling to begin at sglist; otherwise the entries go after *last_sg.
// The result counts the entries added by this call alone.
int __blk_rq_map_sg(request *rq, scatterlist *sglist, scatterlist **last_sg)
{
    blk_map_iter iter;
    phys_vec vec;
    int nsegs = 0;
    blk_map_iter_init(rq, &iter);
    while (blk_map_iter_next(rq, &iter, &vec)) {
        *last_sg = blk_next_sg(last_sg, sglist);
        sg_set_page(*last_sg, pfn_to_page(static_cast<unsigned long>(vec.paddr >> PAGE_SHIFT)), vec.len,
                    unsigned(vec.paddr & (PAGE_SIZE - 1)));
        nsegs++;
    }
    if (*last_sg)
        sg_mark_end(*last_sg);
    WARN_ON(unsigned(nsegs) > blk_rq_nr_phys_segments(rq));
    return nsegs;
}

static dma_direction rq_dma_dir(const request *rq) { return op_is_write(req_op(rq)) ? DIR_TO_DEVICE : DIR_FROM_DEVICE; }

static bool blk_dma_map_direct(request *rq, device *dma_dev, blk_dma_iter *iter, const phys_vec *vec)
{
    iter->addr = dma_map_phys(dma_dev, phys_addr_t(vec->paddr), vec->len, rq_dma_dir(rq), 0);
    if (dma_mapping_error(dma_dev, iter->addr)) {
        // The driver may requeue the request and try again later.
        iter->status = BLK_STS_RESOURCE;
        return false;
    }
    iter->len = vec->len;
    return true;
}

bool blk_rq_dma_map_iter_start(request *rq, device *dma_dev, dma_iova_state *state, blk_dma_iter *iter)
{
    // The start and next calls return false both at the end of the data and on a failed mapping.
    // Only this status tells them apart: it is still BLK_STS_OK at the end.
    iter->status = BLK_STS_OK;
    iter->p2pdma = 0;
    if (state)
        *state = {};
    blk_map_iter_init(rq, &iter->iter);
    phys_vec vec;
    if (!blk_map_iter_next(rq, &iter->iter, &vec))
        return false;
    return blk_dma_map_direct(rq, dma_dev, iter, &vec);
}

bool blk_rq_dma_map_iter_next(request *rq, device *dma_dev, dma_iova_state *, blk_dma_iter *iter)
{
    phys_vec vec;
    if (!blk_map_iter_next(rq, &iter->iter, &vec))
        return false;
    return blk_dma_map_direct(rq, dma_dev, iter, &vec);
}

EXPORT_SYMBOL(__blk_rq_map_sg);
EXPORT_SYMBOL(blk_rq_dma_map_iter_start);
EXPORT_SYMBOL(blk_rq_dma_map_iter_next);

} // namespace vorel
