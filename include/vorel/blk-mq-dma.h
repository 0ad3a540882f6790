// Segment mapping for DMA (block/blk-mq-dma.cpp): a request's data walked as physically
// contiguous ranges that respect the queue's segment size and boundary, filled into a
// driver's scatter table or mapped one by one for the device.
#pragma once

#include <vorel/blk-mq.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct scatterlist;

// One physically contiguous range.
struct phys_vec {
    u64 paddr;
    u32 len;
};

// The position in a request's data: the cursor in the current bio's vectors.
struct blk_map_iter {
    bvec_iter iter;
    bio *b;
    const biovec *bvecs;
    bool is_integrity; // always clear: this build keeps no protection information
};

// The mapping state a driver keeps across one request's ranges (no I/O memory management unit
// here: each range is mapped directly).
struct dma_iova_state {
    u32 size;
};

// The DMA iterator: the current range's bus address and length, and the status when the
// iteration stopped (0: the data is exhausted; BLK_STS_RESOURCE: a mapping failed).
struct blk_dma_iter {
    dma_addr_t addr;
    u32 len;
    blk_status_t status;
    u8 p2pdma; // the plain mapping kind only
    blk_map_iter iter;
};

inline unsigned blk_rq_nr_phys_segments(const request *rq)
{
    return rq->rq_flags & RQF_SPECIAL_PAYLOAD ? 1u : rq->nr_phys_segments;
}

// Fills scatter entries from sglist on (after *last_sg when it is set) and marks the last
// used; the number filled.
int __blk_rq_map_sg(request *rq, scatterlist *sglist, scatterlist **last_sg);
bool blk_rq_dma_map_iter_start(request *rq, device *dma_dev, dma_iova_state *state, blk_dma_iter *iter);
bool blk_rq_dma_map_iter_next(request *rq, device *dma_dev, dma_iova_state *state, blk_dma_iter *iter);

} // namespace vorel
