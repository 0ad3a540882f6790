// FGETXATTR, FSETXATTR, GETXATTR and SETXATTR: the attribute name (and a set's value) are copied
// in at prepare, path names taken then too; the call runs in a worker.
#include "fsops.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/namei.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/xattr.h>
#include <vorel/vmalloc.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

namespace {

// Runs the four extended-attribute operations on a request, by open file or by path. Prepare
// copies the name, and for a set the value, into kernel memory owned by the request, and forces
// the issue into a worker because these calls may block. The issue step makes the call and ends in
// io_xattr_finish, which frees the copies and sets the result. If the request ends before that,
// REQ_NEED_CLEANUP has io_xattr_cleanup free them instead.
struct io_xattr {
    file *f;
    xattr_request ctx;
    delayed_filename filename;
};
static_assert(sizeof(io_xattr) <= sizeof(io_cmd_data));

io_xattr *xattr_cmd(io_request *req) { return reinterpret_cast<io_xattr *>(&req->cmd); }

int __io_getxattr_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_xattr *ix = xattr_cmd(req);
    // Zeroed before the first possible failure, so that cleanup finds null pointers for whatever
    // was never set.
    memset(ix, 0, sizeof *ix);
    const char *name = reinterpret_cast<const char *>(uintptr_t(READ_ONCE(sqe->addr)));
    ix->ctx.value = reinterpret_cast<void *>(uintptr_t(READ_ONCE(sqe->off)));
    ix->ctx.size = READ_ONCE(sqe->len);
    ix->ctx.flags = READ_ONCE(sqe->rw_flags);
    // Reading an attribute takes no flags, so a nonzero value is refused.
    if (ix->ctx.flags)
        return -EINVAL;
    ix->ctx.kname = static_cast<xattr_name_record *>(kmalloc(sizeof(xattr_name_record), GFP_KERNEL));
    if (!ix->ctx.kname)
        return -ENOMEM;
    // Set before the import, whose failure leaves kname allocated: the flag makes the request's
    // cleanup free it.
    req->flags |= REQ_NEED_CLEANUP | REQ_FORCE_ASYNC;
    return import_xattr_name(ix->ctx.kname, name);
}

int __io_setxattr_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_xattr *ix = xattr_cmd(req);
    memset(ix, 0, sizeof *ix);
    const char *name = reinterpret_cast<const char *>(uintptr_t(READ_ONCE(sqe->addr)));
    ix->ctx.value = reinterpret_cast<void *>(uintptr_t(READ_ONCE(sqe->off)));
    ix->ctx.size = READ_ONCE(sqe->len);
    ix->ctx.flags = READ_ONCE(sqe->rw_flags);
    ix->ctx.kname = static_cast<xattr_name_record *>(kmalloc(sizeof(xattr_name_record), GFP_KERNEL));
    if (!ix->ctx.kname)
        return -ENOMEM;
    req->flags |= REQ_NEED_CLEANUP | REQ_FORCE_ASYNC;
    // Brings in both name and value, so user space may reuse its buffers once prepare is over.
    return setxattr_copy(name, &ix->ctx);
}

int io_xattr_path(io_request *req, const io_uring_sqe *sqe)
{
    io_xattr *ix = xattr_cmd(req);
    const char *path = reinterpret_cast<const char *>(uintptr_t(READ_ONCE(sqe->addr3)));
    return delayed_getname(&ix->filename, path);
}

int io_xattr_finish(io_request *req, int ret)
{
    io_xattr_cleanup(req);
    // Everything is freed by now, so the request needs no second cleanup when it completes.
    req->flags &= ~REQ_NEED_CLEANUP;
    return io_req_result(req, ret);
}

} // namespace

// Also runs for requests that got only part of the way through prepare. Pointers are cleared after
// freeing, which makes a repeated call harmless.
void io_xattr_cleanup(io_request *req)
{
    io_xattr *ix = xattr_cmd(req);
    dismiss_delayed_filename(&ix->filename);
    kfree(ix->ctx.kname);
    ix->ctx.kname = nullptr;
    kvfree(ix->ctx.kvalue);
    ix->ctx.kvalue = nullptr;
}

int io_fgetxattr_prep(io_request *req, const io_uring_sqe *sqe) { return __io_getxattr_prep(req, sqe); }
int io_fsetxattr_prep(io_request *req, const io_uring_sqe *sqe) { return __io_setxattr_prep(req, sqe); }

int io_getxattr_prep(io_request *req, const io_uring_sqe *sqe)
{
    // The target is a path, so a registered file makes no sense here and is refused before
    // anything is allocated.
    if (req->flags & REQ_FIXED_FILE)
        return -EBADF;
    int ret = __io_getxattr_prep(req, sqe);
    // The path is taken only once the name is in; if that fails, cleanup still frees the name.
    return ret ? ret : io_xattr_path(req, sqe);
}

int io_setxattr_prep(io_request *req, const io_uring_sqe *sqe)
{
    if (req->flags & REQ_FIXED_FILE)
        return -EBADF;
    int ret = __io_setxattr_prep(req, sqe);
    return ret ? ret : io_xattr_path(req, sqe);
}

int io_fgetxattr(io_request *req, unsigned issue_flags)
{
    // Prepare forced the request into a worker, so a non-blocking issue is not expected here.
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    return io_xattr_finish(req, int(file_getxattr(req->file, &xattr_cmd(req)->ctx)));
}

int io_fsetxattr(io_request *req, unsigned issue_flags)
{
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    return io_xattr_finish(req, file_setxattr(req->file, &xattr_cmd(req)->ctx));
}

int io_getxattr(io_request *req, unsigned issue_flags)
{
    io_xattr *ix = xattr_cmd(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    // Turns the name taken at prepare into a usable filename, whose reference is dropped by
    // putname once the call is done.
    filename *name = complete_getname(&ix->filename);
    int ret = int(filename_getxattr(AT_FDCWD, name, LK_FOLLOW, &ix->ctx));
    putname(name);
    return io_xattr_finish(req, ret);
}

int io_setxattr(io_request *req, unsigned issue_flags)
{
    io_xattr *ix = xattr_cmd(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    filename *name = complete_getname(&ix->filename);
    // LK_FOLLOW makes the call act on a symbolic link's target, and a relative path starts at the
    // current directory.
    int ret = filename_setxattr(AT_FDCWD, name, LK_FOLLOW, &ix->ctx);
    putname(name);
    return io_xattr_finish(req, ret);
}

} // namespace vorel
