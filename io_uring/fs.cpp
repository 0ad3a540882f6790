// RENAMEAT, UNLINKAT, MKDIRAT, SYMLINKAT and LINKAT: the names are taken at prepare, the call
// runs in a worker, and names never used are dropped by the cleanup functions.
#include "fsops.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/namei.h>
#include <vorel/string.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

namespace {


// The name is held here from prepare until the issue completes it or the cleanup dismisses it.
struct io_unlink {
    file *f;
    int dfd;
    int flags;
    delayed_filename filename;
};

struct io_mkdir {
    file *f;
    int dfd;
    umode_t mode;
    delayed_filename filename;
};

// Shared by rename, symlink and link, so that one cleanup function serves all three. A symlink
// leaves old_dfd and flags at zero.
struct io_link {
    file *f;
    int old_dfd;
    int new_dfd;
    delayed_filename oldpath;
    delayed_filename newpath;
    int flags;
};

// Nothing records which type lies in req->cmd, so the prepare, issue and cleanup of an opcode must
// all name the same T.
template <typename T> T *op_cmd(io_request *req) { return reinterpret_cast<T *>(&req->cmd); }

const char *user_path(u64 v) { return reinterpret_cast<const char *>(uintptr_t(v)); }

// By now the issue function has completed and released the names. The cleanup flag must go, or the
// cleanup would dismiss the same names a second time.
void io_fs_done(io_request *req, int ret)
{
    req->flags &= ~REQ_NEED_CLEANUP;
    io_req_result(req, ret);
}

// The two names of RENAMEAT, SYMLINKAT and LINKAT (the old one with the "at" flags given), taken
// together or not at all; the request then runs in a worker.
int io_take_two_names(io_request *req, io_link *two, u64 old_name, u64 new_name, int old_at_flags)
{
    // A failure here leaves nothing held, so the plain return is enough.
    int ret = delayed_getname_uflags(&two->oldpath, user_path(old_name), old_at_flags);
    if (ret)
        return ret;
    ret = delayed_getname(&two->newpath, user_path(new_name));
    // The cleanup flag isn't set yet, so nobody else would drop the first name.
    if (ret) {
        dismiss_delayed_filename(&two->oldpath);
        return ret;
    }
    // Set only once both names are held, which lets io_link_cleanup dismiss both without a test.
    req->flags |= REQ_NEED_CLEANUP | REQ_FORCE_ASYNC;
    return 0;
}

} // namespace

// The SQE's fd and len carry the old and new directory descriptors, addr and off the old and new
// names. Fields that the opcode doesn't use must be zero.
int io_renameat_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_link *ren = op_cmd<io_link>(req);
    memset(ren, 0, sizeof *ren);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    // The descriptor here is a directory for path lookup, not a slot of the fixed file table, so a
    // request marked as using a fixed file gets -EBADF.
    int ret = io_path_req_check(req);
    if (ret)
        return ret;
    ren->old_dfd = READ_ONCE(sqe->fd);
    ren->new_dfd = int(READ_ONCE(sqe->len));
    ren->flags = int(READ_ONCE(sqe->rw_flags));
    return io_take_two_names(req, ren, READ_ONCE(sqe->addr), READ_ONCE(sqe->off), 0);
}

// Finishes the names in the worker, makes the call and releases them. An error from the rename
// goes into the CQE, while the function itself returns 0.
int io_renameat(io_request *req, unsigned issue_flags)
{
    io_link *ren = op_cmd<io_link>(req);
    // Prepare forced the request into a worker, so a non-blocking issue is unexpected. This only
    // warns; the call would still go ahead.
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    filename *from = complete_getname(&ren->oldpath);
    filename *to = complete_getname(&ren->newpath);
    int ret = filename_renameat2(ren->old_dfd, from, ren->new_dfd, to, unsigned(ren->flags));
    putname(to);
    putname(from);
    io_fs_done(req, ret);
    return 0;
}

void io_renameat_cleanup(io_request *req) { io_link_cleanup(req); }

int io_unlinkat_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_unlink *un = op_cmd<io_unlink>(req);
    memset(un, 0, sizeof *un);
    if (READ_ONCE(sqe->off) || READ_ONCE(sqe->len) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    int ret = io_path_req_check(req);
    if (ret)
        return ret;
    un->dfd = READ_ONCE(sqe->fd);
    un->flags = int(READ_ONCE(sqe->rw_flags));
    // Only AT_REMOVEDIR is accepted. Checking before the name is taken means that this return has
    // nothing to release.
    if (un->flags & ~AT_REMOVEDIR)
        return -EINVAL;
    ret = delayed_getname(&un->filename, user_path(READ_ONCE(sqe->addr)));
    if (ret)
        return ret;
    // Set after the name is held, so a failed prepare never asks for a cleanup.
    req->flags |= REQ_NEED_CLEANUP | REQ_FORCE_ASYNC;
    return 0;
}

int io_unlinkat(io_request *req, unsigned issue_flags)
{
    io_unlink *un = op_cmd<io_unlink>(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    filename *name = complete_getname(&un->filename);
    // One opcode covers both calls: the flag chooses removing a directory over unlinking a file.
    int ret = (un->flags & AT_REMOVEDIR) ? filename_rmdir(un->dfd, name) : filename_unlinkat(un->dfd, name);
    putname(name);
    io_fs_done(req, ret);
    return 0;
}

void io_unlinkat_cleanup(io_request *req) { dismiss_delayed_filename(&op_cmd<io_unlink>(req)->filename); }

// The new directory's mode travels in the SQE's len field, which is why len is missing from the
// zero checks here.
int io_mkdirat_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_mkdir *mkd = op_cmd<io_mkdir>(req);
    memset(mkd, 0, sizeof *mkd);
    if (READ_ONCE(sqe->off) || READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    int ret = io_path_req_check(req);
    if (ret)
        return ret;
    mkd->dfd = READ_ONCE(sqe->fd);
    mkd->mode = umode_t(READ_ONCE(sqe->len));
    ret = delayed_getname(&mkd->filename, user_path(READ_ONCE(sqe->addr)));
    if (ret)
        return ret;
    req->flags |= REQ_NEED_CLEANUP | REQ_FORCE_ASYNC;
    // The name is still unfinished at this point; io_mkdirat completes it in the worker.
    return 0;
}

int io_mkdirat(io_request *req, unsigned issue_flags)
{
    io_mkdir *mkd = op_cmd<io_mkdir>(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    filename *name = complete_getname(&mkd->filename);
    int ret = filename_mkdirat(mkd->dfd, name, mkd->mode);
    putname(name);
    io_fs_done(req, ret);
    return 0;
}

void io_mkdirat_cleanup(io_request *req) { dismiss_delayed_filename(&op_cmd<io_mkdir>(req)->filename); }

// addr is the text the link will hold and off the name of the link itself. Only the latter is
// looked up from a directory, so fd goes into new_dfd.
int io_symlinkat_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_link *sl = op_cmd<io_link>(req);
    memset(sl, 0, sizeof *sl);
    if (READ_ONCE(sqe->len) || READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    int ret = io_path_req_check(req);
    if (ret)
        return ret;
    sl->new_dfd = READ_ONCE(sqe->fd);
    return io_take_two_names(req, sl, READ_ONCE(sqe->addr), READ_ONCE(sqe->off), 0);
}

int io_symlinkat(io_request *req, unsigned issue_flags)
{
    io_link *sl = op_cmd<io_link>(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    filename *from = complete_getname(&sl->oldpath);
    filename *to = complete_getname(&sl->newpath);
    int ret = filename_symlinkat(from, sl->new_dfd, to);
    putname(to);
    putname(from);
    io_fs_done(req, ret);
    return 0;
}

// Fields are laid out as for a rename. The flags serve twice: when the old name is taken here, and
// in the link call at issue.
int io_linkat_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_link *lnk = op_cmd<io_link>(req);
    memset(lnk, 0, sizeof *lnk);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    int ret = io_path_req_check(req);
    if (ret)
        return ret;
    lnk->old_dfd = READ_ONCE(sqe->fd);
    lnk->new_dfd = int(READ_ONCE(sqe->len));
    lnk->flags = int(READ_ONCE(sqe->rw_flags));
    return io_take_two_names(req, lnk, READ_ONCE(sqe->addr), READ_ONCE(sqe->off), lnk->flags);
}

int io_linkat(io_request *req, unsigned issue_flags)
{
    io_link *lnk = op_cmd<io_link>(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    filename *old = complete_getname(&lnk->oldpath);
    filename *to = complete_getname(&lnk->newpath);
    int ret = filename_linkat(lnk->old_dfd, old, lnk->new_dfd, to, lnk->flags);
    // Both names are released whether or not the link succeeded, and before io_fs_done clears the
    // cleanup flag.
    putname(to);
    putname(old);
    io_fs_done(req, ret);
    return 0;
}

// Meant for a request that still has REQ_NEED_CLEANUP set, which means that both names are held
// and neither has been completed by the issue.
void io_link_cleanup(io_request *req)
{
    io_link *lnk = op_cmd<io_link>(req);
    dismiss_delayed_filename(&lnk->oldpath);
    dismiss_delayed_filename(&lnk->newpath);
}

} // namespace vorel
