// MSG_RING: a request that posts a completion into another ring (the request's file), as a data
// message or by installing a file of the sender's fixed table into the target's.  A ring whose
// completions are posted only by its own task gets the message through its task work.  The
// sender holds its own ring lock at most while taking the source file; on a locked issue the
// target's lock is only tried, so two rings messaging each other cannot deadlock.
#include "fsops.h"
#include "rsrc.h"

#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task_work.h>

namespace vorel {

namespace {

constexpr u32 IORING_MSG_DATA = 0;
constexpr u32 IORING_MSG_SEND_FD = 1;
constexpr u32 IORING_MSG_RING_CQE_SKIP = 0x1;
constexpr u32 IORING_MSG_RING_FLAGS_PASS = 0x2;
constexpr u32 IORING_MSG_RING_MASK = IORING_MSG_RING_CQE_SKIP | IORING_MSG_RING_FLAGS_PASS;

struct io_msg {
    file *f;
    file *src_file;
    callback_head tw;
    u64 user_data;
    u32 len;
    u32 cmd;
    u32 src_fd;
    u32 dst_fd; // the target slot, or the target CQE's flags with IORING_MSG_RING_FLAGS_PASS
    u32 flags;
};
static_assert(sizeof(io_msg) <= sizeof(io_cmd_data));

io_msg *msg_cmd(io_request *req) { return reinterpret_cast<io_msg *>(&req->cmd); }
io_request *msg_req(io_msg *msg)
{
    return reinterpret_cast<io_request *>(reinterpret_cast<char *>(msg) - offsetof(io_request, cmd));
}

int __io_msg_ring_prep(io_msg *msg, const io_uring_sqe *sqe)
{
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->personality))
        return -EINVAL;
    msg->src_file = nullptr;
    msg->user_data = READ_ONCE(sqe->off);
    msg->len = READ_ONCE(sqe->len);
    msg->cmd = u32(READ_ONCE(sqe->addr));
    msg->src_fd = u32(READ_ONCE(sqe->addr3));
    msg->dst_fd = READ_ONCE(sqe->file_index);
    msg->flags = READ_ONCE(sqe->rw_flags);
    if (msg->flags & ~IORING_MSG_RING_MASK)
        return -EINVAL;
    return 0;
}

void io_double_unlock_ctx(io_ring_ctx *octx) { mutex_unlock(&octx->ring_lock); }

// The target's ring lock: blocking for an unlocked sender, else only tried.
int io_lock_external_ctx(io_ring_ctx *octx, unsigned issue_flags)
{
    if (!(issue_flags & ISSUE_UNLOCKED)) {
        if (!mutex_trylock(&octx->ring_lock))
            return -EAGAIN;
        return 0;
    }
    mutex_lock(&octx->ring_lock);
    return 0;
}

void io_msg_free_rcu(rcu_head *head)
{
    auto *req = reinterpret_cast<io_request *>(reinterpret_cast<char *>(head) - offsetof(io_request, cmd));
    kmem_cache_free(req_cachep, req);
}

// In the target's task: the message's completion, then the carrier request is freed after a
// grace period (a concurrent add may still read it as the list's head) and the ring let go.
void io_msg_tw_complete(io_request *req, bool)
{
    io_ring_ctx *ctx = req->ctx;
    io_add_aux_cqe(ctx, req->cqe.user_data, req->cqe.res, req->cqe.cflags);
    static_assert(sizeof(rcu_head) <= sizeof(io_cmd_data));
    call_rcu(reinterpret_cast<rcu_head *>(&req->cmd), io_msg_free_rcu);
    percpu_ref_put(&ctx->refs);
}

int io_msg_data_remote(io_ring_ctx *target, io_msg *msg)
{
    auto *req = static_cast<io_request *>(kmem_cache_zalloc(req_cachep, GFP_KERNEL | __GFP_NOWARN));
    if (!req)
        return -ENOMEM;
    req->opcode = OP_NOP;
    req->cqe.user_data = msg->user_data;
    req->cqe.res = s32(msg->len);
    req->cqe.cflags = (msg->flags & IORING_MSG_RING_FLAGS_PASS) ? msg->dst_fd : 0;
    req->ctx = target;
    req->tctx = nullptr;
    percpu_ref_get(&target->refs);
    req->io_task_work.func = io_msg_tw_complete;
    io_req_local_work_add(req, TW_LAZY_WAKE);
    return 0;
}

int __io_msg_ring_data(io_ring_ctx *target, io_msg *msg, unsigned issue_flags)
{
    if (msg->src_fd || (msg->flags & ~IORING_MSG_RING_FLAGS_PASS))
        return -EINVAL;
    if (!(msg->flags & IORING_MSG_RING_FLAGS_PASS) && msg->dst_fd)
        return -EINVAL;
    if (READ_ONCE(target->flags) & SETUP_START_DISABLED)
        return -EBADFD;
    if (io_ring_state(target, RING_COMPLETES_IN_TASK))
        return io_msg_data_remote(target, msg);
    u32 flags = (msg->flags & IORING_MSG_RING_FLAGS_PASS) ? msg->dst_fd : 0;
    bool locked = false;
    if (target->flags & SETUP_POLLED_COMPLETIONS) {
        if (io_lock_external_ctx(target, issue_flags))
            return -EAGAIN;
        locked = true;
    }
    int ret = io_post_aux_cqe(target, msg->user_data, s32(msg->len), flags) ? 0 : -EOVERFLOW;
    if (locked)
        io_double_unlock_ctx(target);
    return ret;
}

int io_msg_grab_file(io_request *req, unsigned issue_flags)
{
    io_msg *msg = msg_cmd(req);
    io_ring_ctx *ctx = req->ctx;
    int ret = -EBADF;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    io_rsrc_node *node = io_rsrc_node_lookup(&ctx->file_table.data, msg->src_fd);
    if (node) {
        msg->src_file = io_slot_file(node);
        if (msg->src_file)
            get_file(msg->src_file);
        req->flags |= REQ_NEED_CLEANUP;
        ret = 0;
    }
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return ret;
}

int io_msg_install_complete(io_request *req, unsigned issue_flags)
{
    io_ring_ctx *target = static_cast<io_ring_ctx *>(req->file->private_data);
    io_msg *msg = msg_cmd(req);
    if (io_lock_external_ctx(target, issue_flags))
        return -EAGAIN;
    int ret = __io_fixed_fd_install(target, msg->src_file, msg->dst_fd);
    if (ret >= 0) {
        // The file is the target's now.
        msg->src_file = nullptr;
        req->flags &= ~REQ_NEED_CLEANUP;
        if (!(msg->flags & IORING_MSG_RING_CQE_SKIP) && !io_post_aux_cqe(target, msg->user_data, ret, 0))
            ret = -EOVERFLOW;
    }
    io_double_unlock_ctx(target);
    return ret;
}

void io_msg_fd_sender_done(io_request *req, bool cancel) { io_req_task_complete(req, cancel); }

// In the target's submitter task: the install, then the sender's completion through its task work.
void io_msg_tw_fd_complete(callback_head *head)
{
    io_msg *msg = reinterpret_cast<io_msg *>(reinterpret_cast<char *>(head) - offsetof(io_msg, tw));
    io_request *req = msg_req(msg);
    int ret = -EOWNERDEAD;
    if (!(current->flags & PF_EXITING))
        ret = io_msg_install_complete(req, ISSUE_UNLOCKED);
    if (ret < 0)
        req_set_fail(req);
    req->cqe.res = ret;
    req->cqe.cflags = 0;
    req->io_task_work.func = io_msg_fd_sender_done;
    io_req_task_work_add(req);
}

int io_msg_send_fd(io_request *req, unsigned issue_flags)
{
    io_ring_ctx *target = static_cast<io_ring_ctx *>(req->file->private_data);
    io_msg *msg = msg_cmd(req);
    io_ring_ctx *ctx = req->ctx;
    if (msg->len)
        return -EINVAL;
    if (target == ctx)
        return -EINVAL;
    if (READ_ONCE(target->flags) & SETUP_START_DISABLED)
        return -EBADFD;
    if (!msg->src_file) {
        int ret = io_msg_grab_file(req, issue_flags);
        if (ret)
            return ret;
    }
    if (io_ring_state(target, RING_COMPLETES_IN_TASK)) {
        task_struct *task = READ_ONCE(target->submitter);
        msg->tw.func = io_msg_tw_fd_complete;
        if (!task || task_work_add(task, &msg->tw, TWA_SIGNAL))
            return -EOWNERDEAD;
        return IOU_ISSUE_SKIP_COMPLETE;
    }
    return io_msg_install_complete(req, issue_flags);
}

} // namespace

int io_msg_ring_prep(io_request *req, const io_uring_sqe *sqe) { return __io_msg_ring_prep(msg_cmd(req), sqe); }

void io_msg_ring_cleanup(io_request *req)
{
    io_msg *msg = msg_cmd(req);
    if (msg->src_file) {
        fput(msg->src_file);
        msg->src_file = nullptr;
    }
}

int io_msg_ring(io_request *req, unsigned issue_flags)
{
    io_msg *msg = msg_cmd(req);
    int ret;
    if (!io_is_uring_fops(req->file)) {
        ret = -EBADFD;
    } else {
        switch (msg->cmd) {
        case IORING_MSG_DATA:
            ret = __io_msg_ring_data(static_cast<io_ring_ctx *>(req->file->private_data), msg, issue_flags);
            break;
        case IORING_MSG_SEND_FD:
            ret = io_msg_send_fd(req, issue_flags);
            break;
        default:
            ret = -EINVAL;
            break;
        }
    }
    if (ret == -EAGAIN || ret == IOU_ISSUE_SKIP_COMPLETE)
        return ret;
    return io_req_result(req, ret);
}

int io_uring_sync_msg_ring(const io_uring_sqe *sqe)
{
    io_msg msg;
    memset(&msg, 0, sizeof msg);
    int ret = __io_msg_ring_prep(&msg, sqe);
    if (ret)
        return ret;
    // Only data messages: a descriptor message needs a sending ring.
    if (msg.cmd != IORING_MSG_DATA)
        return -EINVAL;
    s32 fd = READ_ONCE(sqe->fd);
    file *f = fd >= 0 ? fget(unsigned(fd)) : nullptr;
    if (!f)
        return -EBADF;
    if (!io_is_uring_fops(f))
        ret = -EBADFD;
    else
        ret = __io_msg_ring_data(static_cast<io_ring_ctx *>(f->private_data), &msg, ISSUE_UNLOCKED);
    fput(f);
    return ret;
}

} // namespace vorel
