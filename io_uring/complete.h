// The completion flush, inline where a submission ends (sqe.cpp) and in the flush function
// (cqe.cpp): the done list's entries are posted to the CQ, published, the waiters woken, and the
// requests released to the free list.
#pragma once

#include "io_uring.h"
#include "rsrc.h"
#include "rw.h"

#include <vorel/file.h>
#include <vorel/file_ref_inline.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>

namespace vorel {

constexpr u32 IO_POLL_WAKE_KEY = POLLIN | 0x8000000u;

inline void __io_wq_wake(wait_queue_head *q)
{
    if (wq_has_sleeper(q))
        __wake_up(q, TASK_NORMAL, 0, poll_to_key(IO_POLL_WAKE_KEY));
}

// The common case inline: a 16-byte entry while the window has room.
inline bool io_get_cqe(io_ring_ctx *ctx, io_uring_cqe **slot, bool big)
{
    if (likely(!big && !(ctx->flags & SETUP_BIG_CQE) && ctx->cqe_next && ctx->cqe_next < ctx->cqe_end)) {
        *slot = ctx->cqe_next++;
        ctx->cq_tail_cache++;
        return true;
    }
    return io_get_cqe_overflow(ctx, slot, false, big);
}

inline void io_commit_cqring(io_ring_ctx *ctx)
{
    smp_wmb();
    WRITE_ONCE(ctx->ring_header->cq_tail, ctx->cq_tail_cache);
}

inline void io_commit_cqring_flush(io_ring_ctx *ctx)
{
    u32 state = ctx->state;
    if (state & (RING_COUNT_TIMEOUTS | RING_HAS_EVENTFD))
        __io_commit_cqring_flush(ctx);
    else if (state & RING_POLLWQ_ACTIVE)
        __io_wq_wake(&ctx->poll_wq);
}

// io_cq_unlock_post in line: the CQ tail published, the lock dropped, the waiters woken.
__always_inline void io_cq_unlock_post_inline(io_ring_ctx *ctx)
{
    io_commit_cqring(ctx);
    spin_unlock(&ctx->completion_lock);
    __io_wq_wake(&ctx->cq_wait);
    io_commit_cqring_flush(ctx);
}

__always_inline bool io_fill_cqe_req_inline(io_ring_ctx *ctx, io_request *req)
{
    bool big = req->cqe.cflags & CQE_BIG;
    io_uring_cqe *slot;
    if (!io_get_cqe(ctx, &slot, big))
        return false;
    slot->user_data = req->cqe.user_data;
    slot->res = req->cqe.res;
    slot->flags = req->cqe.cflags;
    if (big || (ctx->flags & SETUP_BIG_CQE)) {
        auto *c32 = reinterpret_cast<io_uring_cqe32 *>(slot);
        c32->extra1 = req->big_cqe.extra1;
        c32->extra2 = req->big_cqe.extra2;
        req->big_cqe.extra1 = req->big_cqe.extra2 = 0;
    }
    return true;
}

bool io_cqe_overflow(io_ring_ctx *ctx, const io_uring_cqe32 *cqe, bool big, gfp_t gfp);
void io_clean_op(io_request *req);
bool io_free_req_rare(io_request *req);
void io_flush_overflow_req(io_ring_ctx *ctx, io_request *req, bool locked);

__always_inline void io_submit_flush_inline(io_ring_ctx *ctx)
{
    io_submit_batch *b = &ctx->submit_batch;
    bool locked = !(ctx->state & RING_CQ_WITHOUT_LOCK);
    if (locked)
        spin_lock(&ctx->completion_lock);
    for (io_request *req = b->done_head; req; req = req->comp_next) {
        if (req->flags & (REQ_SKIP_CQE | REQ_REISSUE))
            continue;
        if (unlikely(!io_fill_cqe_req_inline(ctx, req)))
            io_flush_overflow_req(ctx, req, locked);
    }
    io_commit_cqring(ctx);
    if (!(ctx->state & RING_COMPLETES_IN_TASK)) {
        if (locked)
            spin_unlock(&ctx->completion_lock);
        if (!(ctx->state & RING_POLL_IN_ENTER))
            __io_wq_wake(&ctx->cq_wait);
    } else {
        if (locked)
            spin_unlock(&ctx->completion_lock);
        // Only the submitter waits on such a ring; it is woken by its own task work.
        __io_wq_wake(&ctx->cq_wait);
    }
    io_commit_cqring_flush(ctx);

    io_request *req = b->done_head;
    b->done_head = b->done_tail = nullptr;
    while (req) {
        io_request *next = req->comp_next;
        // One test keeps the plain request (a NOP, a cached read) off the rare cases.
        if (unlikely(req->flags & (REQ_REISSUE | REQ_REFCOUNT | REQ_LINK | REQ_HARD_LINK | REQ_NEED_CLEANUP |
                                   REQ_INFLIGHT | REQ_CREDS | REQ_ASYNC_DATA | REQ_POLLED | REQ_BUFFER_SELECTED))) {
            if (!io_free_req_rare(req)) {
                req = next;
                continue;
            }
        }
        if (req->file_node) {
            io_put_rsrc_node(ctx, static_cast<io_rsrc_node *>(req->file_node));
            req->file_node = nullptr;
        }
        if (req->flags & REQ_BUF_NODE) {
            if (req->buf_node)
                io_put_rsrc_node(ctx, static_cast<io_rsrc_node *>(req->buf_node));
            req->buf_node = nullptr;
        }
        if (req->file) {
            if (!(req->flags & (REQ_FIXED_FILE | REQ_FILE_BORROWED)))
                fput_inline(req->file);
            req->file = nullptr;
        }
        if (likely(req->tctx && req->tctx->task == current))
            req->tctx->cached_refs++;
        else
            io_req_put_task(req);
        req->flags = 0;
        req->comp_next = b->free_list;
        b->free_list = req;
        req = next;
    }
    if (io_ring_state(ctx, RING_DRAINING))
        io_queue_deferred(ctx);
    b->cq_flush_needed = false;
}

} // namespace vorel
