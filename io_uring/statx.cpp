// STATX: the name is taken at prepare with the call's "at" flags, the attributes are read and
// copied out in a worker.
#include "fsops.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/namei.h>
#include <vorel/stat.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Answers a stat request in two stages. Prepare moves the submission entry into the request's
// command area, where the struct below is overlaid, and takes hold of the name; issue completes
// the name, reads the attributes and posts the result. The name is owned by the request in
// between, and the cleanup flag marks that ownership.
struct io_statx_cmd {
    file *f;
    int dfd;
    unsigned mask;
    unsigned flags;
    delayed_filename filename;
    void *buffer;
};

io_statx_cmd *statx_cmd(io_request *req) { return reinterpret_cast<io_statx_cmd *>(&req->cmd); }

} // namespace

int io_statx_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_statx_cmd *sx = statx_cmd(req);
    memset(sx, 0, sizeof *sx);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    int ret = io_path_req_check(req);
    if (ret)
        return ret;
    sx->dfd = READ_ONCE(sqe->fd);
    sx->mask = READ_ONCE(sqe->len);
    sx->buffer = reinterpret_cast<void *>(uintptr_t(READ_ONCE(sqe->off)));
    sx->flags = READ_ONCE(sqe->rw_flags);
    const char *path = reinterpret_cast<const char *>(uintptr_t(READ_ONCE(sqe->addr)));
    ret = delayed_getname_uflags(&sx->filename, path, int(sx->flags));
    if (ret)
        return ret;
    // Set only once the name is held, so a failed prepare leaves no cleanup flagged. Forcing async
    // keeps the blocking lookup out of the nonblocking issue that io_statx warns about.
    req->flags |= REQ_NEED_CLEANUP | REQ_FORCE_ASYNC;
    return 0;
}

int io_statx(io_request *req, unsigned issue_flags)
{
    io_statx_cmd *sx = statx_cmd(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    filename *name = complete_getname(&sx->filename);
    int ret = int(do_statx_filename(sx->dfd, name, sx->flags, sx->mask, sx->buffer));
    putname(name);
    // putname has ended the request's hold on the name; with the flag left set, cleanup would
    // dismiss it again.
    req->flags &= ~REQ_NEED_CLEANUP;
    return io_req_result(req, ret);
}

void io_statx_cleanup(io_request *req) { dismiss_delayed_filename(&statx_cmd(req)->filename); }

} // namespace vorel
