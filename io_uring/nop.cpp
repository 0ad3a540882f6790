// NOP and NOP128: a request that does nothing but complete, with test flags that inject a
// result, resolve a file, look up a registered buffer, complete through task work or post a
// 32-byte completion carrying the SQE's off and addr.
#include "io_uring.h"
#include "rsrc.h"

#include <vorel/errno.h>
#include <vorel/file.h>

namespace vorel {

namespace {

struct io_nop_cmd {
    s32 result;
    s32 fd;
    u32 flags;
    u32 buffer;
    u64 extra1;
    u64 extra2;
};
static_assert(sizeof(io_nop_cmd) <= sizeof(io_cmd_data));

constexpr u32 NOP_FLAGS = NOP_INJECT_RESULT | NOP_FILE | NOP_FIXED_FILE | NOP_FIXED_BUFFER | NOP_TW | NOP_CQE32;

io_nop_cmd *nop_cmd(io_request *req) { return reinterpret_cast<io_nop_cmd *>(&req->cmd); }

} // namespace

int io_nop_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_nop_cmd *nop = nop_cmd(req);
    nop->flags = READ_ONCE(sqe->rw_flags);
    if (nop->flags & ~NOP_FLAGS)
        return -EINVAL;
    nop->result = (nop->flags & NOP_INJECT_RESULT) ? s32(READ_ONCE(sqe->len)) : 0;
    nop->fd = (nop->flags & NOP_FILE) ? READ_ONCE(sqe->fd) : -1;
    nop->buffer = (nop->flags & NOP_FIXED_BUFFER) ? READ_ONCE(sqe->buf_index) : 0;
    if (nop->flags & NOP_CQE32) {
        if (!(req->ctx->flags & (SETUP_BIG_CQE | SETUP_MIXED_CQE)))
            return -EINVAL;
        nop->extra1 = READ_ONCE(sqe->off);
        nop->extra2 = READ_ONCE(sqe->addr);
    }
    return 0;
}

int io_nop(io_request *req, unsigned issue_flags)
{
    io_nop_cmd *nop = nop_cmd(req);
    int ret = nop->result;
    if (nop->flags & NOP_FILE) {
        if (nop->flags & NOP_FIXED_FILE) {
            req->file = io_file_get_fixed(req, nop->fd, issue_flags);
            if (req->file)
                req->flags |= REQ_FIXED_FILE;
        } else {
            req->file = fget(unsigned(nop->fd));
        }
        if (!req->file)
            ret = -EBADF;
    }
    if (!ret && (nop->flags & NOP_FIXED_BUFFER)) {
        req->buf_index = u16(nop->buffer);
        if (!io_find_buf_node(req, issue_flags))
            ret = -EFAULT;
    }
    if (ret < 0)
        req_set_fail(req);
    req->cqe.res = ret;
    req->cqe.cflags = 0;
    if (nop->flags & NOP_CQE32) {
        req->big_cqe.extra1 = nop->extra1;
        req->big_cqe.extra2 = nop->extra2;
        if (req->ctx->flags & SETUP_MIXED_CQE)
            req->cqe.cflags |= CQE_BIG;
    }
    if (nop->flags & NOP_TW) {
        req->io_task_work.func = io_req_task_complete;
        io_req_task_work_add(req);
        return IOU_ISSUE_SKIP_COMPLETE;
    }
    return 0;
}

} // namespace vorel
