// FUTEX_WAIT, FUTEX_WAKE and FUTEX_WAITV: futex waits armed on the futex buckets from the ring
// and completed by the waker through task work, wakes with the futex core's strict count, and
// their cancellation from the ring's futex list.
#include "io_uring.h"

#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/futex.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// The operation area: the user word, the value and bitset, the futex core's flags, the vector
// length and whether a vector's waiters were already taken out of their buckets.
struct io_futex {
    u32 *uaddr;
    u32 futex_val;
    u32 futex_mask;
    u32 futex_flags;
    u32 futex_nr;
    bool futexv_unqueued;
};
static_assert(sizeof(io_futex) <= sizeof(io_cmd_data));

// A single wait: the queue entry and the request it completes.
struct io_futex_data {
    futex_q q;
    io_request *req;
};

// A vector wait: the claim word (bit 0: the first waker or a canceller owns the request) and
// the entries.
struct io_futexv_data {
    unsigned long owned;
    futex_vector_entry futexv[];
};

constexpr u32 IO_FUTEX_CACHE_NR = 32;

io_futex *futex_cmd(io_request *req) { return reinterpret_cast<io_futex *>(&req->cmd); }

void io_futex_complete(io_request *req, bool cancel)
{
    io_ring_ctx *ctx = req->ctx;
    auto *ifd = static_cast<io_futex_data *>(req->async_data);
    req->async_data = nullptr;
    if (!io_alloc_cache_put(&ctx->futex_cache, ifd))
        kfree(ifd);
    hlist_del_init(&req->hash_node);
    io_req_task_complete(req, cancel);
}

void io_futexv_complete(io_request *req, bool cancel)
{
    io_futex *iof = futex_cmd(req);
    auto *ifv = static_cast<io_futexv_data *>(req->async_data);
    hlist_del_init(&req->hash_node);
    if (!iof->futexv_unqueued) {
        // The one that was woken, if one was, is the result.
        int res = futex_unqueue_multiple(ifv->futexv, int(iof->futex_nr));
        if (res != -1) {
            req->cqe.res = res;
            req->cqe.cflags = 0;
        }
    }
    io_req_task_complete(req, cancel);
}

void io_futex_wake_fn(wake_q_head *, futex_q *q)
{
    auto *ifd = container_of(q, io_futex_data, q);
    io_request *req = ifd->req;
    if (!__futex_wake_mark(q))
        return;
    req->cqe.res = 0;
    req->cqe.cflags = 0;
    req->io_task_work.func = io_futex_complete;
    io_req_task_work_add(req);
}

void io_futexv_wake_fn(wake_q_head *, futex_q *q)
{
    auto *req = static_cast<io_request *>(q->wake_data);
    auto *ifv = static_cast<io_futexv_data *>(req->async_data);
    if (test_and_set_bit_lock(0, &ifv->owned)) {
        // Another futex of the vector (or a canceller) owns the request already.
        __futex_wake_mark(q);
        return;
    }
    __futex_wake_mark(q);
    req->cqe.res = 0;
    req->cqe.cflags = 0;
    req->io_task_work.func = io_futexv_complete;
    io_req_task_work_add(req);
}

bool __io_futex_cancel(io_request *req)
{
    if (req->opcode == OP_FUTEX_WAIT) {
        auto *ifd = static_cast<io_futex_data *>(req->async_data);
        // Only while it can still be taken out of its bucket: else a waker owns it.
        if (!futex_unqueue(&ifd->q))
            return false;
        req->io_task_work.func = io_futex_complete;
    } else {
        auto *ifv = static_cast<io_futexv_data *>(req->async_data);
        if (test_and_set_bit_lock(0, &ifv->owned))
            return false;
        req->io_task_work.func = io_futexv_complete;
    }
    hlist_del_init(&req->hash_node);
    req_set_fail(req);
    req->cqe.res = -ECANCELED;
    req->cqe.cflags = 0;
    io_req_task_work_add(req);
    return true;
}

// The futex flags of the SQE's fd field: size 32 only, NUMA, memory policy, private.
int io_futex_flags(u32 flags2, u32 *flags)
{
    if (flags2 & ~FUTEX2_VALID_MASK)
        return -EINVAL;
    *flags = futex2_to_flags(flags2);
    if (!futex_flags_valid(*flags))
        return -EINVAL;
    return 0;
}

} // namespace

int io_futex_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_futex *iof = futex_cmd(req);
    if (READ_ONCE(sqe->len) || READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    iof->uaddr = reinterpret_cast<u32 *>(uintptr_t(READ_ONCE(sqe->addr)));
    iof->futex_val = u32(READ_ONCE(sqe->off));
    iof->futex_mask = u32(READ_ONCE(sqe->addr3));
    iof->futex_nr = 0;
    iof->futexv_unqueued = false;
    int ret = io_futex_flags(u32(READ_ONCE(sqe->fd)), &iof->futex_flags);
    if (ret)
        return ret;
    io_req_track_inflight(req);
    return 0;
}

int io_futexv_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_futex *iof = futex_cmd(req);
    if (READ_ONCE(sqe->fd) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index) || READ_ONCE(sqe->off) ||
        READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->addr3))
        return -EINVAL;
    iof->uaddr = reinterpret_cast<u32 *>(uintptr_t(READ_ONCE(sqe->addr)));
    iof->futex_nr = READ_ONCE(sqe->len);
    iof->futexv_unqueued = false;
    if (!iof->futex_nr || iof->futex_nr > FUTEX_WAITV_MAX)
        return -EINVAL;
    auto *ifv = static_cast<io_futexv_data *>(
        kzalloc(sizeof(io_futexv_data) + iof->futex_nr * sizeof(futex_vector_entry), GFP_KERNEL));
    if (!ifv)
        return -ENOMEM;
    int ret = futex_parse_waitv(ifv->futexv, reinterpret_cast<const ::futex_waitv *>(iof->uaddr), iof->futex_nr,
                                io_futexv_wake_fn, req);
    if (ret) {
        kfree(ifv);
        return ret;
    }
    req->async_data = ifv;
    req->flags |= REQ_ASYNC_DATA;
    io_req_track_inflight(req);
    return 0;
}

int io_futex_wait(io_request *req, unsigned issue_flags)
{
    io_futex *iof = futex_cmd(req);
    io_ring_ctx *ctx = req->ctx;
    if (!iof->futex_mask)
        return io_complete_with(req, -EINVAL);
    io_ring_lock_if(ctx, issue_flags);
    // No sleeping allocation: this may run from the submitting task with the ring locked.
    auto *ifd = static_cast<io_futex_data *>(io_alloc_cache_get(&ctx->futex_cache));
    if (!ifd)
        ifd = static_cast<io_futex_data *>(kmalloc(sizeof(io_futex_data), GFP_NOWAIT));
    if (!ifd) {
        io_ring_unlock_if(ctx, issue_flags);
        return io_complete_with(req, -ENOMEM);
    }
    ifd->q = futex_q_init();
    ifd->q.bitset = iof->futex_mask;
    ifd->q.wake = io_futex_wake_fn;
    ifd->req = req;
    req->async_data = ifd;
    int ret = futex_wait_setup(iof->uaddr, iof->futex_val, iof->futex_flags, &ifd->q, nullptr, nullptr);
    if (!ret) {
        hlist_add_head(&req->hash_node, &ctx->futex_list);
        io_ring_unlock_if(ctx, issue_flags);
        return IOU_ISSUE_SKIP_COMPLETE;
    }
    req->async_data = nullptr;
    if (!io_alloc_cache_put(&ctx->futex_cache, ifd))
        kfree(ifd);
    io_ring_unlock_if(ctx, issue_flags);
    return io_complete_with(req, ret);
}

int io_futexv_wait(io_request *req, unsigned issue_flags)
{
    io_futex *iof = futex_cmd(req);
    auto *ifv = static_cast<io_futexv_data *>(req->async_data);
    io_ring_ctx *ctx = req->ctx;
    int woken = -1;
    io_ring_lock_if(ctx, issue_flags);
    int ret = futex_wait_multiple_setup(ifv->futexv, int(iof->futex_nr), &woken);
    // The set-up readies the caller for a sleep it does not take here.
    __set_current_state(TASK_RUNNING);
    if (ret < 0) {
        io_ring_unlock_if(ctx, issue_flags);
        return io_complete_with(req, ret);
    }
    if (ret) {
        // One was woken (or its word had changed) during the set-up: every entry is out of its
        // bucket already.
        iof->futexv_unqueued = true;
        if (woken != -1) {
            req->cqe.res = woken;
            req->cqe.cflags = 0;
        }
        if (!test_and_set_bit_lock(0, &ifv->owned)) {
            req->io_task_work.func = io_futexv_complete;
            io_req_task_work_add(req);
        }
        io_ring_unlock_if(ctx, issue_flags);
        return IOU_ISSUE_SKIP_COMPLETE;
    }
    hlist_add_head(&req->hash_node, &ctx->futex_list);
    io_ring_unlock_if(ctx, issue_flags);
    return IOU_ISSUE_SKIP_COMPLETE;
}

int io_futex_wake(io_request *req, unsigned)
{
    io_futex *iof = futex_cmd(req);
    // Strict: waking nobody gives 0, not the count asked for.
    int ret = futex_wake(iof->uaddr, iof->futex_flags | FLAGS_STRICT, int(iof->futex_val), iof->futex_mask);
    return io_complete_with(req, ret);
}

int io_futex_cancel(io_ring_ctx *ctx, io_cancel_data *cd, unsigned issue_flags)
{
    return io_cancel_remove(ctx, cd, issue_flags, &ctx->futex_list, __io_futex_cancel);
}

bool io_futex_remove_all(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all)
{
    return io_cancel_remove_all(ctx, tctx, &ctx->futex_list, cancel_all, __io_futex_cancel);
}

bool io_futex_cache_init(io_ring_ctx *ctx)
{
    return io_alloc_cache_init(&ctx->futex_cache, IO_FUTEX_CACHE_NR, sizeof(io_futex_data), 0);
}

void io_futex_cache_free(io_ring_ctx *ctx)
{
    io_alloc_cache_free(&ctx->futex_cache, [](void *p) { kfree(p); });
}

} // namespace vorel
