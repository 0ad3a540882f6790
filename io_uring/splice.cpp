// SPLICE and TEE between a pipe and another file (or two pipes), in a worker.  The input may be
// a fixed-table slot: the request then holds the slot's node until it ends.
#include "fsops.h"
#include "rsrc.h"

#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/splice.h>
#include <uapi/vorel/uio.h>

namespace vorel {

namespace {

// Belongs to the ring, not to the splice code: it passes the prepare check, then is masked off
// before do_tee or do_splice gets the flags.
constexpr u32 SPLICE_F_FD_IN_FIXED = 1u << 31;
constexpr u32 SPLICE_VALID = SPLICE_F_FD_IN_FIXED | SPLICE_F_ALL;

struct io_splice_cmd {
    file *file_out;
    loff_t off_out;
    loff_t off_in;
    u64 len;
    int splice_fd_in;
    unsigned flags;
    // Null unless the input came from a fixed slot; otherwise it owns one reference, dropped by
    // io_splice_cleanup.
    io_rsrc_node *rsrc_node;
};
static_assert(sizeof(io_splice_cmd) <= sizeof(io_cmd_data));

io_splice_cmd *splice_cmd(io_request *req) { return reinterpret_cast<io_splice_cmd *>(&req->cmd); }

// The checks and fields both opcodes share. Forcing the request to a worker keeps a transfer that
// may block out of the non-blocking first attempt, which both issue functions warn about.
int __io_splice_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_splice_cmd *sp = splice_cmd(req);
    sp->len = READ_ONCE(sqe->len);
    sp->flags = READ_ONCE(sqe->rw_flags);
    if (sp->flags & ~SPLICE_VALID)
        return -EINVAL;
    sp->splice_fd_in = int(READ_ONCE(sqe->file_index));
    sp->rsrc_node = nullptr;
    req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

// Returns the input file, or null for a negative or empty descriptor. An ordinary descriptor gives
// a reference the caller must fput; a fixed file is kept alive by its node instead, so the caller
// must not.
file *io_splice_get_file(io_request *req, unsigned issue_flags)
{
    io_splice_cmd *sp = splice_cmd(req);
    if (!(sp->flags & SPLICE_F_FD_IN_FIXED))
        return sp->splice_fd_in >= 0 ? fget(unsigned(sp->splice_fd_in)) : nullptr;
    io_ring_ctx *ctx = req->ctx;
    file *f = nullptr;
    // Lookup and reference count increase share one hold of ring_lock, so the slot cannot give up
    // its node between them.
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    io_rsrc_node *node = sp->splice_fd_in >= 0 ? io_rsrc_node_lookup(&ctx->file_table.data, u32(sp->splice_fd_in))
                                                : nullptr;
    if (node) {
        atomic_inc(&node->refs);
        sp->rsrc_node = node;
        f = io_slot_file(node);
        req->flags |= REQ_NEED_CLEANUP;
    }
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return f;
}

// Returns 0 even for an error, because the result travels in cqe.res. With len 4096, a ret of 1000
// or -EBADF marks the request failed and is still reported as is.
int io_splice_done(io_request *req, long ret)
{
    io_splice_cmd *sp = splice_cmd(req);
    // Anything short of the whole length fails the links.
    if (ret != long(sp->len))
        req_set_fail(req);
    req->cqe.res = int(ret);
    req->cqe.cflags = 0;
    return 0;
}

} // namespace

int io_tee_prep(io_request *req, const io_uring_sqe *sqe)
{
    // Tee takes no offsets, so an entry that sets either one is refused.
    if (READ_ONCE(sqe->addr) || READ_ONCE(sqe->off))
        return -EINVAL;
    return __io_splice_prep(req, sqe);
}

void io_splice_cleanup(io_request *req)
{
    io_splice_cmd *sp = splice_cmd(req);
    if (sp->rsrc_node)
        io_put_rsrc_node(req->ctx, sp->rsrc_node);
    // Clearing the pointer keeps a repeated cleanup from dropping the reference twice.
    sp->rsrc_node = nullptr;
}

int io_tee(io_request *req, unsigned issue_flags)
{
    io_splice_cmd *sp = splice_cmd(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    file *in = io_splice_get_file(req, issue_flags);
    if (!in)
        return io_splice_done(req, -EBADF);
    long ret = 0;
    // A zero length skips the call and completes as a success, since 0 equals len.
    if (sp->len)
        ret = do_tee(in, req->file, size_t(sp->len), sp->flags & ~SPLICE_F_FD_IN_FIXED);
    if (!(sp->flags & SPLICE_F_FD_IN_FIXED))
        fput(in);
    return io_splice_done(req, ret);
}

int io_splice_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_splice_cmd *sp = splice_cmd(req);
    sp->off_in = loff_t(READ_ONCE(sqe->addr));
    sp->off_out = loff_t(READ_ONCE(sqe->off));
    return __io_splice_prep(req, sqe);
}

int io_splice(io_request *req, unsigned issue_flags)
{
    io_splice_cmd *sp = splice_cmd(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    file *in = io_splice_get_file(req, issue_flags);
    if (!in)
        return io_splice_done(req, -EBADF);
    // An offset of all ones means the file's own position.
    loff_t *poff_in = sp->off_in == -1 ? nullptr : &sp->off_in;
    // Both pointers refer to the request's own copies, so an updated offset is not written back to
    // the submission entry.
    loff_t *poff_out = sp->off_out == -1 ? nullptr : &sp->off_out;
    long ret = 0;
    if (sp->len)
        ret = long(do_splice(in, poff_in, req->file, poff_out, size_t(sp->len), sp->flags & ~SPLICE_F_FD_IN_FIXED));
    if (!(sp->flags & SPLICE_F_FD_IN_FIXED))
        fput(in);
    return io_splice_done(req, ret);
}

} // namespace vorel
