// The read/write requests' records and entry points (rw.cpp), and the poll requests' (poll.cpp).
#pragma once

#include "rsrc.h"

#include <vorel/fs.h>
#include <vorel/pagemap.h>

namespace vorel {

// The operation area of a read or write request.
struct io_rw {
    kiocb iocb;
    u64 addr;
    u32 len;
    u32 flags;
};
static_assert(sizeof(io_rw) <= sizeof(io_cmd_data));

// The per-request record, from the ring's read/write cache.
struct io_async_rw {
    io_vec vec;
    u32 bytes_done;
    iov_iter iter;
    iov_iter_state iter_state;
    iovec fast_iov;
    u16 buf_group;
    bool meta;
    folio_waiter wpq; // the page-lock wait of a buffered read's retry
};
static_assert(sizeof(io_async_rw) <= 120);

int io_prep_read(io_request *req, const io_uring_sqe *sqe);
int io_prep_write(io_request *req, const io_uring_sqe *sqe);
int io_prep_readv(io_request *req, const io_uring_sqe *sqe);
int io_prep_writev(io_request *req, const io_uring_sqe *sqe);
int io_prep_read_fixed(io_request *req, const io_uring_sqe *sqe);
int io_prep_write_fixed(io_request *req, const io_uring_sqe *sqe);
int io_prep_readv_fixed(io_request *req, const io_uring_sqe *sqe);
int io_prep_writev_fixed(io_request *req, const io_uring_sqe *sqe);
int io_read_mshot_prep(io_request *req, const io_uring_sqe *sqe);
int io_read(io_request *req, unsigned issue_flags);
int io_write(io_request *req, unsigned issue_flags);
int io_read_fixed(io_request *req, unsigned issue_flags);
int io_write_fixed(io_request *req, unsigned issue_flags);
int io_read_mshot(io_request *req, unsigned issue_flags);
void io_rw_fail(io_request *req);
void io_readv_writev_cleanup(io_request *req);
void io_rw_cache_free(void *entry);
void io_complete_rw(kiocb *k, long res);
void io_complete_rw_iopoll(kiocb *k, long res);
int io_do_iopoll(io_ring_ctx *ctx, bool force_nonspin);

// ---- poll.cpp ----
struct io_poll_entry {
    file *f;
    wait_queue_head *head;
    u32 events;
    u32 retries;
    wait_queue_entry wait;
};

struct async_poll {
    io_poll_entry poll;
    io_poll_entry *double_poll;
};

constexpr u32 IO_POLL_CANCEL_FLAG = 1u << 31;
constexpr u32 IO_POLL_RETRY_FLAG = 1u << 30;
constexpr u32 IO_POLL_REF_MASK = 0x3fffffff;
constexpr u32 IO_POLL_REF_BIAS = 128;

// Async poll arming results.
constexpr int IO_APOLL_OK = 0;
constexpr int IO_APOLL_ABORTED = 1;
constexpr int IO_APOLL_READY = 2;

int io_poll_add_prep(io_request *req, const io_uring_sqe *sqe);
int io_poll_add(io_request *req, unsigned issue_flags);
int io_poll_remove_prep(io_request *req, const io_uring_sqe *sqe);
int io_poll_remove(io_request *req, unsigned issue_flags);
// The arming of readiness polling for a request that would block (poll.cpp), for a request
// whose file has a poll method.
int io_arm_poll_handler_file(io_request *req, unsigned issue_flags);
// Arms readiness polling for a request that would block: IO_APOLL_ABORTED at once for a request
// without a file or whose file has no poll method, which is then left as it was.
inline int io_arm_poll_handler(io_request *req, unsigned issue_flags)
{
    if (!req->file || !req->file->f_op->poll)
        return IO_APOLL_ABORTED;
    return io_arm_poll_handler_file(req, issue_flags);
}
// Arms readiness polling of the request's file for the mask (one-shot unless the request is
// multishot): IO_APOLL_OK, IO_APOLL_READY or IO_APOLL_ABORTED.
int io_arm_apoll(io_request *req, unsigned issue_flags, u32 mask);
// Cancels the armed request with this user_data (any opcode): 0 or -ENOENT.
int io_poll_cancel_user_data(io_ring_ctx *ctx, u64 user_data, unsigned issue_flags);
// Cancels the first armed request matching cd: 0, or -ENOENT when none matches.
int io_poll_cancel(io_ring_ctx *ctx, io_cancel_data *cd, unsigned issue_flags);
bool io_poll_remove_all(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all);
// The ownership word's steps, for the request's poll state.
bool io_poll_get_ownership(io_request *req);
void io_poll_mark_cancelled(io_request *req);
int io_poll_wake(wait_queue_entry *wait, unsigned mode, int sync, void *key);
void io_poll_task_func(io_request *req, bool cancel);
// Frees the async poll record of a request at its end.
void io_apoll_free(io_request *req);

} // namespace vorel
