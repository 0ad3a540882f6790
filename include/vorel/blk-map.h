// Mapping kernel and user buffers into pass-through requests (block/blk-map.cpp).
#pragma once

#include <vorel/bio.h>
#include <vorel/uio.h>

namespace vorel {

struct page;
struct request;
struct request_queue;

// Pages a caller supplies for copied data: each entry a run of 2^page_order pages, filled from
// offset on (advanced by what each bio used); null_mapped: no user buffer is behind the data;
// from_user: the user's data is copied in even for a read (transfers in both directions).
struct rq_map_data {
    page **pages;
    unsigned long offset;
    u16 page_order;
    u16 nr_entries;
    bool null_mapped;
    bool from_user;
};

// Attaches one bio: 0, -EREMOTEIO (it would need splitting), -EINVAL, or the splitter's error.
int blk_rq_append_bio(request *rq, bio *b);
// Attaches a kernel buffer: 0, -EINVAL, -ENOMEM.
int blk_rq_map_kern(request *rq, void *kbuf, unsigned len, gfp_t gfp);
// Attach a user (or kernel vector) iterator, one user buffer, or user vectors: 0 or a negative
// errno, with nothing attached on failure.
int blk_rq_map_user_iov(request_queue *q, request *rq, rq_map_data *map_data, const iov_iter *iter, gfp_t gfp);
int blk_rq_map_user(request_queue *q, request *rq, rq_map_data *map_data, void *ubuf, unsigned long len, gfp_t gfp);
int blk_rq_map_user_io(request *rq, rq_map_data *map_data, void *ubuf, unsigned long buf_len, gfp_t gfp, bool vec,
                       int iov_count, bool check_iter_count, int rw);
// Releases the mappings of the chain from its first bio as mapped; the first copy-back error.
int blk_rq_unmap_user(bio *b);

} // namespace vorel
