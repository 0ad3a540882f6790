// FTRUNCATE: the request's file to the given length, in a worker.
#include "fsops.h"

#include <vorel/errno.h>
#include <vorel/fs.h>

namespace vorel {

namespace {

// Overlays the request's cmd storage: prep fills len there and the issue step reads it back,
// taking the file from req->file instead of f.
struct io_ftrunc {
    file *f;
    loff_t len;
};

io_ftrunc *ftrunc_cmd(io_request *req) { return reinterpret_cast<io_ftrunc *>(&req->cmd); }

} // namespace

int io_ftruncate_prep(io_request *req, const io_uring_sqe *sqe)
{
    // Fields this operation doesn't use must be zero, so a stray value fails with -EINVAL before
    // the request is changed.
    if (READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->len) || READ_ONCE(sqe->buf_index) ||
        READ_ONCE(sqe->file_index) || READ_ONCE(sqe->addr3))
        return -EINVAL;
    ftrunc_cmd(req)->len = loff_t(READ_ONCE(sqe->off));
    // Keeps the truncate, which may sleep, out of the nonblocking issue path that io_ftruncate
    // warns about.
    req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

int io_ftruncate(io_request *req, unsigned issue_flags)
{
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    int ret = int(do_ftruncate(req->file, ftrunc_cmd(req)->len, 1));
    return io_req_result(req, ret);
}

} // namespace vorel
