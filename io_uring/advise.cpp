// MADVISE on the submitting task's memory and FADVISE on the request's file.  Advice that only
// sets a mode (normal, random, sequential) is given inline; the rest may block and runs in a
// worker.
#include "fsops.h"

#include <vorel/errno.h>
#include <vorel/fadvise.h>
#include <vorel/mm.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

constexpr int POSIX_FADV_NORMAL_ = 0;
constexpr int POSIX_FADV_RANDOM_ = 1;
constexpr int POSIX_FADV_SEQUENTIAL_ = 2;

struct io_fadvise_cmd {
    file *f;
    u64 offset;
    u64 len;
    u32 advice;
};

struct io_madvise_cmd {
    file *f;
    u64 addr;
    u64 len;
    u32 advice;
};

template <typename T> T *op_cmd(io_request *req) { return reinterpret_cast<T *>(&req->cmd); }

bool io_fadvise_force_async(const io_fadvise_cmd *fa)
{
    switch (int(fa->advice)) {
    case POSIX_FADV_NORMAL_:
    case POSIX_FADV_RANDOM_:
    case POSIX_FADV_SEQUENTIAL_:
        return false;
    default:
        return true;
    }
}

} // namespace

int io_madvise_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_madvise_cmd *ma = op_cmd<io_madvise_cmd>(req);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    ma->addr = READ_ONCE(sqe->addr);
    ma->len = READ_ONCE(sqe->off);
    if (!ma->len)
        ma->len = READ_ONCE(sqe->len);
    ma->advice = READ_ONCE(sqe->rw_flags);
    req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

int io_madvise(io_request *req, unsigned issue_flags)
{
    io_madvise_cmd *ma = op_cmd<io_madvise_cmd>(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    int ret;
    // Ranges beyond the 32-bit address space name no memory of the task.
    if (ma->addr > 0xffffffffull || ma->len > 0xffffffffull)
        ret = -EINVAL;
    else
        ret = do_madvise(current->mm, static_cast<unsigned long>(ma->addr), size_t(ma->len), int(ma->advice));
    return io_req_result(req, ret);
}

int io_fadvise_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_fadvise_cmd *fa = op_cmd<io_fadvise_cmd>(req);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    fa->offset = READ_ONCE(sqe->off);
    fa->len = READ_ONCE(sqe->addr);
    if (!fa->len)
        fa->len = READ_ONCE(sqe->len);
    fa->advice = READ_ONCE(sqe->rw_flags);
    if (io_fadvise_force_async(fa))
        req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

int io_fadvise(io_request *req, unsigned issue_flags)
{
    io_fadvise_cmd *fa = op_cmd<io_fadvise_cmd>(req);
    WARN_ON_ONCE((issue_flags & ISSUE_NONBLOCK) && io_fadvise_force_async(fa));
    int ret = vfs_fadvise(req->file, loff_t(fa->offset), loff_t(fa->len), int(fa->advice));
    return io_req_result(req, ret);
}

} // namespace vorel
