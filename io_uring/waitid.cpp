// WAITID: waitid(2) as a request.  The wait is armed on the submitting task's child-exit queue;
// a child's state change wakes it through task work, where the children are looked at again.
// Issuer, waker and canceller share a reference count whose top bit asks for cancellation: the
// one that raises it from 0 owns the request and completes it.
#include "io_uring.h"

#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

constexpr int IO_WAITID_CANCEL_FLAG = int(1u << 31);
constexpr int IO_WAITID_REF_MASK = int((1u << 31) - 1);

// The operation area: which, id and options of waitid, the user's siginfo, the queue the wait
// is on, the owners' count and what the wait found.
struct io_waitid_cmd {
    int which;
    int upid;
    u32 options;
    atomic_t refs;
    wait_queue_head *head;
    void *infop;
    waitid_info info;
};
static_assert(sizeof(io_waitid_cmd) <= sizeof(io_cmd_data));

struct io_waitid_async {
    io_request *req;
    wait_opts wo;
};

io_waitid_cmd *waitid_cmd(io_request *req) { return reinterpret_cast<io_waitid_cmd *>(&req->cmd); }
io_waitid_async *waitid_async(io_request *req) { return static_cast<io_waitid_async *>(req->async_data); }

// Takes the entry off the child-exit queue (it may have left it already, in its wake-up).
void io_waitid_leave_queue(io_request *req)
{
    io_waitid_cmd *iw = waitid_cmd(req);
    spin_lock_irqsave_guard g(iw->head->lock);
    list_del_init(&waitid_async(req)->wo.child_wait.entry);
}

void io_waitid_enter_queue(io_request *req)
{
    io_waitid_cmd *iw = waitid_cmd(req);
    spin_lock_irqsave_guard g(iw->head->lock);
    list_add(&waitid_async(req)->wo.child_wait.entry, &iw->head->head);
}

// The wait's result as waitid(2) gives it, the siginfo written: a reaped child is 0 with
// SIGCHLD.  The pid reference goes.
int io_waitid_finish(io_request *req, int ret)
{
    io_waitid_cmd *iw = waitid_cmd(req);
    io_waitid_async *iwa = waitid_async(req);
    int signo = 0;
    if (ret > 0) {
        signo = SIGCHLD;
        ret = 0;
    }
    if (iw->infop) {
        // Number, errno, code, pid, uid, status.
        u32 words[6] = {u32(signo), 0, u32(iw->info.cause), u32(iw->info.pid), iw->info.uid, u32(iw->info.status)};
        if (copy_to_user(iw->infop, words, sizeof(words)))
            ret = -EFAULT;
    }
    put_pid(iwa->wo.pid);
    iwa->wo.pid = nullptr;
    return ret;
}

void io_waitid_complete(io_request *req, int ret, bool cancel)
{
    hlist_del_init(&req->hash_node);
    io_complete_with(req, io_waitid_finish(req, ret));
    io_req_task_complete(req, cancel);
}

void io_waitid_cb(io_request *req, bool cancel);

// Drops the caller's reference: false when it was the last (the next wake-up owns the
// request); true when a wake-up came in meanwhile, whose work is then queued here.
bool io_waitid_drop_issue_ref(io_request *req)
{
    io_waitid_cmd *iw = waitid_cmd(req);
    if (!atomic_sub_return(1, &iw->refs))
        return false;
    io_waitid_leave_queue(req);
    req->io_task_work.func = io_waitid_cb;
    io_req_task_work_add(req);
    return true;
}

void io_waitid_cb(io_request *req, bool cancel)
{
    io_waitid_cmd *iw = waitid_cmd(req);
    io_waitid_async *iwa = waitid_async(req);
    long ret;
    if (cancel) {
        // The task is going: nothing is looked at any more.
        io_waitid_leave_queue(req);
        io_waitid_complete(req, -ECANCELED, cancel);
        return;
    }
    ret = __do_wait(&iwa->wo);
    if (ret == -ERESTARTSYS) {
        // The wake-up was for some other change: wait again unless cancellation was asked for.
        if (atomic_read(&iw->refs) & IO_WAITID_CANCEL_FLAG) {
            ret = -ECANCELED;
        } else {
            io_waitid_enter_queue(req);
            ret = __do_wait(&iwa->wo);
            if (ret == -ERESTARTSYS) {
                io_waitid_drop_issue_ref(req);
                return;
            }
            io_waitid_leave_queue(req);
        }
    }
    io_waitid_complete(req, int(ret), cancel);
}

int io_waitid_wait(wait_queue_entry *wait, unsigned, int, void *key)
{
    io_waitid_async *iwa = container_of(wait, io_waitid_async, wo.child_wait);
    io_request *req = iwa->req;
    io_waitid_cmd *iw = waitid_cmd(req);
    if (!pid_child_should_wake(&iwa->wo, static_cast<task_struct *>(key)))
        return 0;
    list_del_init(&wait->entry);
    // Someone (the issuer or a canceller) still owns it: they see the raised count.
    if (atomic_fetch_add(1, &iw->refs) & IO_WAITID_REF_MASK)
        return 1;
    req->io_task_work.func = io_waitid_cb;
    io_req_task_work_add(req);
    return 1;
}

void io_waitid_cancel_tw(io_request *req, bool cancel) { io_waitid_complete(req, -ECANCELED, cancel); }

bool __io_waitid_cancel(io_request *req)
{
    io_waitid_cmd *iw = waitid_cmd(req);
    atomic_or(IO_WAITID_CANCEL_FLAG, &iw->refs);
    if (atomic_fetch_add(1, &iw->refs) & IO_WAITID_REF_MASK)
        return false;
    io_waitid_leave_queue(req);
    hlist_del_init(&req->hash_node);
    req->io_task_work.func = io_waitid_cancel_tw;
    io_req_task_work_add(req);
    return true;
}

} // namespace

int io_waitid_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_waitid_cmd *iw = waitid_cmd(req);
    if (READ_ONCE(sqe->addr) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->addr3) || READ_ONCE(sqe->rw_flags))
        return -EINVAL;
    auto *iwa = static_cast<io_waitid_async *>(kzalloc(sizeof(io_waitid_async), GFP_KERNEL));
    if (!iwa)
        return -ENOMEM;
    iwa->req = req;
    req->async_data = iwa;
    req->flags |= REQ_ASYNC_DATA;
    iw->which = int(READ_ONCE(sqe->len));
    iw->upid = READ_ONCE(sqe->fd);
    iw->options = READ_ONCE(sqe->file_index);
    iw->infop = reinterpret_cast<void *>(uintptr_t(READ_ONCE(sqe->off)));
    iw->head = nullptr;
    iw->info = {};
    return 0;
}

int io_waitid(io_request *req, unsigned issue_flags)
{
    io_waitid_cmd *iw = waitid_cmd(req);
    io_waitid_async *iwa = waitid_async(req);
    io_ring_ctx *ctx = req->ctx;
    int ret = int(kernel_waitid_prepare(&iwa->wo, iw->which, iw->upid, &iw->info, iw->options, nullptr));
    if (ret)
        return io_complete_with(req, ret);
    atomic_set(&iw->refs, 1);
    io_ring_lock_if(ctx, issue_flags);
    hlist_add_head(&req->hash_node, &ctx->waitid_list);
    init_waitqueue_func_entry(&iwa->wo.child_wait, io_waitid_wait);
    iwa->wo.child_wait.private_ = req->tctx->task;
    iw->head = &req->tctx->task->signal->wait_chldexit;
    add_wait_queue(iw->head, &iwa->wo.child_wait);
    long r = __do_wait(&iwa->wo);
    if (r == -ERESTARTSYS) {
        io_waitid_drop_issue_ref(req);
        io_ring_unlock_if(ctx, issue_flags);
        return IOU_ISSUE_SKIP_COMPLETE;
    }
    hlist_del_init(&req->hash_node);
    io_waitid_leave_queue(req);
    ret = io_waitid_finish(req, int(r));
    io_ring_unlock_if(ctx, issue_flags);
    return io_complete_with(req, ret);
}

int io_waitid_cancel(io_ring_ctx *ctx, io_cancel_data *cd, unsigned issue_flags)
{
    return io_cancel_remove(ctx, cd, issue_flags, &ctx->waitid_list, __io_waitid_cancel);
}

bool io_waitid_remove_all(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all)
{
    return io_cancel_remove_all(ctx, tctx, &ctx->waitid_list, cancel_all, __io_waitid_cancel);
}

} // namespace vorel
