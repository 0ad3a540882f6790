// URING_CMD and URING_CMD128: a command handed straight to the file's uring_cmd method, with the
// ring's services for drivers: completion from any context (through task work unless the ring
// lock is held), callbacks in the submitting task, commands cancelled when their ring or task
// goes, registered-buffer imports, provided buffers and 32-byte CQEs for multishot commands, and
// polled completion.
#include "fsops.h"
#include "kbuf.h"
#include "rsrc.h"
#include "rw.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/io_uring_cmd.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Passes a request to the driver behind its file and gives that driver the calls to finish,
// postpone, cancel or repeat it. Prepare checks the SQE and attaches an io_async_cmd; io_uring_cmd
// then calls the driver, which returns a result at once or keeps the command and later calls
// __io_uring_cmd_done. Drivers see a uring_cmd_record, which lies inside the io_request, so one is
// found from the other by pointer arithmetic. The issue_flags passed along tell whether the ring
// lock is held, and so decide locking, reuse of the record and the way a completion is delivered.
constexpr u8 OP_URING_CMD128 = 64;
constexpr u32 EPOLLONESHOT_BIT = 0x40000000;

// The per-command record, from the ring's command cache: a vector cache and room for a copy of
// a 128-byte SQE.
struct io_async_cmd {
    io_vec vec;
    io_uring_sqe sqes[2];
};
static_assert(sizeof(io_async_cmd) == 136);
static_assert(sizeof(uring_cmd_record) <= sizeof(io_cmd_data));

uring_cmd_record *req_cmd(io_request *req) { return reinterpret_cast<uring_cmd_record *>(&req->cmd); }
io_request *cmd_to_req(uring_cmd_record *cmd)
{
    // Valid only for a record embedded in a request; applied to a copy it would yield a wild
    // pointer.
    return reinterpret_cast<io_request *>(reinterpret_cast<char *>(cmd) - offsetof(io_request, cmd));
}

bool io_cmd_big_sqe(io_request *req) { return (req->ctx->flags & SETUP_BIG_SQE) || req->opcode == OP_URING_CMD128; }

// The record goes back to the ring's cache only where the ring lock is known to be held (a
// locked issue or a batched completion); elsewhere (a worker, a driver's interrupt) it stays
// with the request and is freed with it.
void io_req_uring_cleanup(io_request *req, unsigned issue_flags)
{
    auto *ac = static_cast<io_async_cmd *>(req->async_data);
    // A missing ISSUE_UNLOCKED is no proof of the lock, since a completion may carry neither flag;
    // ISSUE_COMPLETE_DEFER has to confirm it.
    if (!ac || (issue_flags & ISSUE_UNLOCKED) || !(issue_flags & ISSUE_COMPLETE_DEFER))
        return;
    // A cached record keeps its vector for the next command, so one of more than 256 entries is
    // freed first; 256 itself stays.
    if (ac->vec.nr > 256)
        io_vec_free(&ac->vec);
    // Once the cache accepts the record, another request may take it, so every link to it goes,
    // including sqe, which may point into it. If the cache refuses, all stays in place for the
    // request's own cleanup.
    if (io_alloc_cache_put(&req->ctx->cmd_cache, ac)) {
        req_cmd(req)->sqe = nullptr;
        req->async_data = nullptr;
        req->flags &= ~(REQ_ASYNC_DATA | REQ_NEED_CLEANUP);
    }
}

// Clearing the flag makes a second call return early, so __io_uring_cmd_done can call this for
// commands that were never marked.
void io_uring_cmd_del_cancelable(uring_cmd_record *cmd, unsigned issue_flags)
{
    if (!(cmd->flags & IORING_URING_CMD_CANCELABLE))
        return;
    io_request *req = cmd_to_req(cmd);
    io_ring_ctx *ctx = req->ctx;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    cmd->flags &= ~IORING_URING_CMD_CANCELABLE;
    hlist_del_init(&req->hash_node);
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
}

void io_uring_cmd_work(io_request *req, bool)
{
    uring_cmd_record *cmd = req_cmd(req);
    // ISSUE_COMPLETE_DEFER lets a completion made by the callback join the batch instead of
    // queuing task work again.
    cmd->task_work_cb(cmd, ISSUE_COMPLETE_DEFER);
}

void io_cmd_task_complete(io_request *req, bool cancel) { io_req_task_complete(req, cancel); }

} // namespace

// The payload starts at byte 48, which leaves 16 bytes in a 64-byte SQE and 80 in a 128-byte one.
const void *io_uring_sqe_cmd(const io_uring_sqe *sqe) { return reinterpret_cast<const u8 *>(sqe) + 48; }

int io_uring_cmd_prep(io_request *req, const io_uring_sqe *sqe)
{
    uring_cmd_record *cmd = req_cmd(req);
    const u8 *raw = reinterpret_cast<const u8 *>(sqe);
    u32 pad;
    memcpy(&pad, raw + 12, sizeof pad);
    if (pad)
        return -EINVAL;
    // Read once into the record, because user space can still change the SQE: the checks below and
    // the driver must see the same value.
    cmd->flags = READ_ONCE(sqe->rw_flags);
    if (cmd->flags & ~IORING_URING_CMD_MASK)
        return -EINVAL;
    if ((cmd->flags & IORING_URING_CMD_FIXED) && (cmd->flags & IORING_URING_CMD_MULTISHOT))
        return -EINVAL;
    if (cmd->flags & IORING_URING_CMD_FIXED)
        req->buf_index = READ_ONCE(sqe->buf_index);
    // Multishot commands take their buffers from a group, and only they do.
    if (!!(cmd->flags & IORING_URING_CMD_MULTISHOT) != !!(req->flags & REQ_BUFFER_SELECT))
        return -EINVAL;
    memcpy(&cmd->cmd_op, raw + 8, sizeof cmd->cmd_op);
    cmd->task_work_cb = nullptr;
    // A record from the cache may bring a vector along; a fresh one is zeroed and starts with
    // none.
    auto *ac = static_cast<io_async_cmd *>(io_alloc_cache_get(&req->ctx->cmd_cache));
    if (!ac)
        ac = static_cast<io_async_cmd *>(kzalloc(sizeof(io_async_cmd), GFP_KERNEL));
    if (!ac)
        return -ENOMEM;
    req->async_data = ac;
    req->flags |= REQ_ASYNC_DATA | REQ_NEED_CLEANUP;
    // Only a pointer to the SQE is kept, so a command that outlives its submission-queue slot
    // needs io_uring_cmd_sqe_copy first.
    cmd->sqe = sqe;
    return 0;
}

void io_uring_cmd_sqe_copy(io_request *req)
{
    uring_cmd_record *cmd = req_cmd(req);
    auto *ac = static_cast<io_async_cmd *>(req->async_data);
    if (WARN_ON_ONCE(cmd->sqe == ac->sqes))
        return;
    // The length follows the entry's real size: 128 bytes fill both elements of sqes, while a
    // 64-byte entry fills the first, and reading more would run into its neighbour.
    memcpy(ac->sqes, cmd->sqe, io_cmd_big_sqe(req) ? 128 : 64);
    cmd->sqe = ac->sqes;
}

// The flag passed here allows the record back into the cache, so the caller must hold the ring
// lock.
void io_uring_cmd_cleanup(io_request *req) { io_req_uring_cleanup(req, ISSUE_COMPLETE_DEFER); }

// Returns 0 with the result in req->cqe when the driver finished at once, and
// IOU_ISSUE_SKIP_COMPLETE when the completion comes separately. -EAGAIN goes up to the caller for
// another attempt; other driver errors become the CQE's result.
int io_uring_cmd(io_request *req, unsigned issue_flags)
{
    uring_cmd_record *cmd = req_cmd(req);
    io_ring_ctx *ctx = req->ctx;
    file *f = req->file;
    if (!f->f_op->uring_cmd)
        return -EOPNOTSUPP;
    cmd->file = f;
    if (io_cmd_big_sqe(req))
        issue_flags |= ISSUE_BIG_SQE;
    if (ctx->flags & (SETUP_BIG_CQE | SETUP_MIXED_CQE))
        issue_flags |= ISSUE_BIG_CQE;
    if ((ctx->flags & SETUP_POLLED_COMPLETIONS) && f->f_op->uring_cmd_iopoll) {
        // Reset before the driver runs: it may complete the command before its call returns, and a
        // later reset would lose that.
        req->iopoll_completed = 0;
        req->flags |= REQ_IOPOLL;
        req->flags &= ~REQ_POLL_SLEPT;
        issue_flags |= ISSUE_POLLED;
    }
    int ret = f->f_op->uring_cmd(cmd, issue_flags);
    // For a multishot command a non-negative return is no result: a return of 5 completes nothing
    // here.
    if ((cmd->flags & IORING_URING_CMD_MULTISHOT) && ret >= 0)
        return IOU_ISSUE_SKIP_COMPLETE;
    if (ret == -EAGAIN) {
        cmd->flags |= IORING_URING_CMD_REISSUE;
        return ret;
    }
    if (ret == IOU_ISSUE_SKIP_COMPLETE) {
        // A polled command is reaped by the ring's polling.
        if (req->flags & REQ_IOPOLL) {
            // The ring lock guards iopoll_list; an issue marked ISSUE_UNLOCKED has to take it
            // here.
            if (issue_flags & ISSUE_UNLOCKED)
                mutex_lock(&ctx->ring_lock);
            list_add_tail(&req->iopoll_entry, &ctx->iopoll_list);
            if (issue_flags & ISSUE_UNLOCKED)
                mutex_unlock(&ctx->ring_lock);
        }
        return ret;
    }
    if (ret < 0)
        req_set_fail(req);
    io_req_uring_cleanup(req, issue_flags);
    req->cqe.res = ret;
    req->cqe.cflags = 0;
    return 0;
}

// Finishes a command the driver kept. A polled one is only flagged for the poller, a batched one
// joins the completion list, and any other goes through task work. res2 reaches the CQE only with
// is_cqe32.
void __io_uring_cmd_done(uring_cmd_record *cmd, s32 ret, u64 res2, unsigned issue_flags, bool is_cqe32)
{
    io_request *req = cmd_to_req(cmd);
    if (WARN_ON_ONCE(req->flags & REQ_APOLL_MULTISHOT))
        return;
    // Unlinked before the completion can release the request, or the cancel list would hold a
    // dangling node.
    io_uring_cmd_del_cancelable(cmd, issue_flags);
    if (ret < 0)
        req_set_fail(req);
    req->cqe.res = ret;
    req->cqe.cflags = 0;
    if (is_cqe32) {
        req->big_cqe.extra1 = res2;
        req->big_cqe.extra2 = 0;
        if (req->ctx->flags & SETUP_MIXED_CQE)
            req->cqe.cflags |= CQE_BIG;
    }
    io_req_uring_cleanup(req, issue_flags);
    // The result is stored before the release store below, so a poller that sees iopoll_completed
    // set also sees the result.
    if (req->flags & REQ_IOPOLL) {
        // Reaped by the ring's polling.
        __atomic_store_n(&req->iopoll_completed, 1, __ATOMIC_RELEASE);
    } else if (issue_flags & ISSUE_COMPLETE_DEFER) {
        if (WARN_ON_ONCE(issue_flags & ISSUE_UNLOCKED))
            return;
        io_req_complete_defer(req);
    } else {
        req->io_task_work.func = io_cmd_task_complete;
        io_req_task_work_add(req);
    }
}

// Has cb run later in the submitting task, through io_uring_cmd_work. A request has room for one
// callback, so a second call before the first has run would overwrite it.
void __io_uring_cmd_do_in_task(uring_cmd_record *cmd, void (*cb)(uring_cmd_record *, unsigned), unsigned tw_flags)
{
    io_request *req = cmd_to_req(cmd);
    if (WARN_ON_ONCE(req->flags & REQ_APOLL_MULTISHOT))
        return;
    cmd->task_work_cb = cb;
    req->io_task_work.func = io_uring_cmd_work;
    __io_req_task_work_add(req, tw_flags);
}

// Makes the command reachable for io_uring_try_cancel_uring_cmd. A repeated call changes nothing,
// which keeps the node from being linked twice.
void io_uring_cmd_mark_cancelable(uring_cmd_record *cmd, unsigned issue_flags)
{
    io_request *req = cmd_to_req(cmd);
    io_ring_ctx *ctx = req->ctx;
    // Polled commands are reaped by polling, never cancelled this way.
    if (WARN_ON_ONCE(req->flags & REQ_IOPOLL))
        return;
    if (cmd->flags & IORING_URING_CMD_CANCELABLE)
        return;
    cmd->flags |= IORING_URING_CMD_CANCELABLE;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    hlist_add_head(&req->hash_node, &ctx->cancelable_uring_cmd);
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
}

// Returns true when at least one driver was asked to cancel, not when the commands are gone. The
// caller must hold the ring lock, as the list is walked without taking it.
bool io_uring_try_cancel_uring_cmd(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all)
{
    bool found = false;
    hlist_node *pos = ctx->cancelable_uring_cmd.first;
    while (pos) {
        // Saved first, because the driver may complete the command within the call and unlink this
        // node.
        hlist_node *next = pos->next;
        auto *req = reinterpret_cast<io_request *>(reinterpret_cast<char *>(pos) - offsetof(io_request, hash_node));
        uring_cmd_record *cmd = req_cmd(req);
        if (cancel_all || !tctx || req->tctx == tctx) {
            if (cmd->flags & IORING_URING_CMD_CANCELABLE) {
                // The driver completes (or keeps) the command; its completion joins the batch.
                cmd->file->f_op->uring_cmd(cmd, ISSUE_CANCEL | ISSUE_COMPLETE_DEFER);
                found = true;
            }
        }
        pos = next;
    }
    io_submit_flush_completions(ctx);
    return found;
}

int io_uring_cmd_iopoll(io_request *req, unsigned poll_flags)
{
    return req->file->f_op->uring_cmd_iopoll(req_cmd(req), nullptr, poll_flags);
}

int io_uring_cmd_import_fixed(u64 ubuf, unsigned long len, int rw, iov_iter *iter, uring_cmd_record *cmd,
                              unsigned issue_flags)
{
    // Prepare reads buf_index only for commands with this flag; without it there is no buffer to
    // import from.
    if (WARN_ON_ONCE(!(cmd->flags & IORING_URING_CMD_FIXED)))
        return -EINVAL;
    return io_import_reg_buf(cmd_to_req(cmd), iter, ubuf, len, rw, issue_flags);
}

int io_uring_cmd_import_fixed_vec(uring_cmd_record *cmd, const iovec *uvec, unsigned long uvec_segs, int ddir,
                                  iov_iter *iter, unsigned issue_flags)
{
    if (WARN_ON_ONCE(!(cmd->flags & IORING_URING_CMD_FIXED)))
        return -EINVAL;
    io_request *req = cmd_to_req(cmd);
    auto *ac = static_cast<io_async_cmd *>(req->async_data);
    // The vector lives in the async record, so this has to happen before the command completes and
    // gives the record away.
    int ret = io_prep_reg_iovec(req, &ac->vec, uvec, uvec_segs);
    if (ret)
        return ret;
    return io_import_reg_vec(ddir, iter, req, &ac->vec, unsigned(uvec_segs), issue_flags);
}

void io_uring_cmd_issue_blocking(uring_cmd_record *cmd) { io_queue_iowq(cmd_to_req(cmd)); }

// Returns 0 if polling is armed already, IOU_ISSUE_SKIP_COMPLETE if this call armed it, and
// -ECANCELED for every other outcome of arming.
int io_cmd_poll_multishot(uring_cmd_record *cmd, unsigned issue_flags, u32 mask)
{
    io_request *req = cmd_to_req(cmd);
    if (req->flags & REQ_APOLL_MULTISHOT)
        return 0;
    req->flags |= REQ_APOLL_MULTISHOT;
    // One-shot polling would stop after the first event, while a multishot command needs it to
    // stay armed.
    mask &= ~EPOLLONESHOT_BIT;
    int ret = io_arm_apoll(req, issue_flags, mask);
    return ret == IO_APOLL_OK ? IOU_ISSUE_SKIP_COMPLETE : -ECANCELED;
}

bool io_uring_cmd_post_mshot_cqe32(uring_cmd_record *cmd, unsigned issue_flags, const io_uring_cqe cqe[2])
{
    io_request *req = cmd_to_req(cmd);
    io_ring_ctx *ctx = req->ctx;
    if (WARN_ON_ONCE(!(issue_flags & ISSUE_MULTISHOT)))
        return false;
    // Only a ring with 32-byte (or mixed-size) entries has room for one.
    if (!(ctx->flags & (SETUP_BIG_CQE | SETUP_MIXED_CQE)))
        return false;
    io_uring_cqe32 c;
    memcpy(&c, cqe, sizeof c);
    // The driver's user_data is replaced by the request's, and CQE_MORE tells the reader that the
    // command goes on.
    c.user_data = req->cqe.user_data;
    c.flags |= CQE_MORE;
    if (ctx->flags & SETUP_MIXED_CQE)
        c.flags |= CQE_BIG;
    io_cq_lock(ctx);
    io_uring_cqe *slot;
    bool posted = io_get_cqe_overflow(ctx, &slot, false, true);
    if (posted)
        memcpy(slot, &c, sizeof c);
    io_cq_unlock_post(ctx);
    return posted;
}

// Errors come back in sel.val: -EINVAL for a command that is not multishot, -ENOBUFS when no
// buffer could be selected.
io_br_sel io_uring_cmd_buffer_select(uring_cmd_record *cmd, unsigned buf_group, size_t *len, unsigned issue_flags)
{
    io_br_sel sel = {nullptr, 0, 0};
    if (!(cmd->flags & IORING_URING_CMD_MULTISHOT)) {
        sel.val = -EINVAL;
        return sel;
    }
    io_request *req = cmd_to_req(cmd);
    if (!io_buffer_select(req, len, buf_group, &sel.addr, &sel.buf_list, issue_flags))
        sel.val = -ENOBUFS;
    return sel;
}

// Returns false while the command goes on and true when the driver should complete it. A val of
// 512 that is posted gives a CQE with res 512 and CQE_MORE, and false; a val of 0 or an error ends
// the command.
bool io_uring_mshot_cmd_post_cqe(uring_cmd_record *cmd, io_br_sel *sel, unsigned issue_flags)
{
    io_request *req = cmd_to_req(cmd);
    if (!(cmd->flags & IORING_URING_CMD_MULTISHOT))
        return true;
    if (sel->val > 0) {
        u32 cflags = io_put_kbuf(req, int(sel->val), issue_flags);
        if (io_post_aux_cqe(req->ctx, req->cqe.user_data, s32(sel->val), cflags | CQE_MORE))
            return false;
    }
    io_kbuf_recycle(req, issue_flags);
    if (sel->val < 0)
        req_set_fail(req);
    req->cqe.res = s32(sel->val);
    req->cqe.cflags = 0;
    return true;
}

} // namespace vorel
