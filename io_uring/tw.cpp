// Task work: request callbacks that must run in the submitting task.  Deferred-work rings keep
// them on the ring and run them only when the submitter enters or waits (waking it lazily, when
// enough are queued for what it waits for); other rings queue them on the task's context and
// ask the task to run them through the system task-work hook.  A task that can no longer run
// work hands its requests to the ring's fallback worker, where they run cancelled.  Also the
// lazy activation of the ring file's poll queue and the eventfd signal.
#include "io_uring.h"

#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/eventfd.h>
#include <vorel/rcupdate.h>
#include <vorel/uaccess.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/thread_info.h>

namespace vorel {

namespace {

constexpr u32 IO_CQ_WAKE_FORCE = 0x7fffffff;

io_request *node_to_req(llist_node *n)
{
    return reinterpret_cast<io_request *>(reinterpret_cast<char *>(n) - offsetof(io_request, io_task_work.node));
}

void io_set_sq_flag(io_ring_ctx *ctx, u32 bit) { atomic_or(int(bit), reinterpret_cast<atomic_t *>(&ctx->ring_header->sq_flags)); }
void io_clear_sq_flag(io_ring_ctx *ctx, u32 bit)
{
    atomic_and(~int(bit), reinterpret_cast<atomic_t *>(&ctx->ring_header->sq_flags));
}

} // namespace

bool io_should_terminate_tw(io_ring_ctx *ctx)
{
    return (current->flags & (PF_KTHREAD | PF_EXITING)) || (READ_ONCE(ctx->refs.percpu_count_ptr) & __PERCPU_REF_DEAD);
}

// ---- Fallback ----

void __io_fallback_tw(llist_node *node)
{
    while (node) {
        llist_node *next = node->next;
        io_request *req = node_to_req(node);
        io_ring_ctx *ctx = req->ctx;
        if (llist_add(&req->io_task_work.node, &ctx->fallback_list))
            schedule_delayed_work(&ctx->fallback_work, 1);
        node = next;
    }
}

void io_fallback_req_func(work_item *work)
{
    io_ring_ctx *ctx = container_of(to_delayed_work(work), io_ring_ctx, fallback_work);
    llist_node *node = llist_reverse_order(llist_del_all(&ctx->fallback_list));
    if (!node)
        return;
    percpu_ref_get(&ctx->refs);
    mutex_lock(&ctx->ring_lock);
    bool cancel = io_should_terminate_tw(ctx);
    while (node) {
        llist_node *next = node->next;
        io_request *req = node_to_req(node);
        req->io_task_work.func(req, cancel);
        node = next;
    }
    io_submit_flush_completions(ctx);
    mutex_unlock(&ctx->ring_lock);
    percpu_ref_put(&ctx->refs);
}

// ---- Deferred mode ----

void io_req_local_work_add(io_request *req, unsigned tw_flags)
{
    io_ring_ctx *ctx = req->ctx;
    if (req->flags & (REQ_LINK | REQ_HARD_LINK))
        tw_flags &= ~TW_LAZY_WAKE;
    llist_node *head = READ_ONCE(ctx->deferred_work.first);
    u32 nr_tw_prev;
    do {
        nr_tw_prev = head ? node_to_req(head)->work_ahead : 0;
        u32 nr_tw = (tw_flags & TW_LAZY_WAKE) ? nr_tw_prev + 1 : IO_CQ_WAKE_FORCE;
        if (nr_tw > IO_CQ_WAKE_FORCE)
            nr_tw = IO_CQ_WAKE_FORCE;
        req->work_ahead = nr_tw;
        req->io_task_work.node.next = head;
    } while (!try_cmpxchg(&ctx->deferred_work.first, &head, &req->io_task_work.node));

    if (!head) {
        if (ctx->flags & SETUP_WORK_FLAG)
            io_set_sq_flag(ctx, SQ_TASKRUN);
        if (io_ring_state(ctx, RING_HAS_EVENTFD))
            io_eventfd_signal(ctx, false);
    }
    u32 nr_wait = READ_ONCE(ctx->wait_target);
    if (req->work_ahead < nr_wait || nr_tw_prev >= nr_wait)
        return;
    if (ctx->submitter)
        wake_up_state(ctx->submitter, TASK_INTERRUPTIBLE);
}


static int __io_run_local_work_loop(llist_node **node, bool cancel, int events)
{
    int ret = 0;
    while (*node && ret < events) {
        llist_node *next = (*node)->next;
        io_request *req = node_to_req(*node);
        req->io_task_work.func(req, cancel);
        ret++;
        *node = next;
    }
    return ret;
}

int __io_run_local_work(io_ring_ctx *ctx, int min, int max)
{
    if (WARN_ON_ONCE(ctx->submitter != current))
        return -EEXIST;
    if (ctx->flags & SETUP_WORK_FLAG)
        io_clear_sq_flag(ctx, SQ_TASKRUN);
    int ret = 0;
    while (true) {
        bool cancel = io_should_terminate_tw(ctx);
        ret += __io_run_local_work_loop(&ctx->retry_work, cancel, max - ret);
        if (!ctx->retry_work) {
            llist_node *node = llist_reverse_order(llist_del_all(&ctx->deferred_work));
            ret += __io_run_local_work_loop(&node, cancel, max - ret);
            ctx->retry_work = node;
        }
        io_submit_flush_completions(ctx);
        if (!io_local_work_pending(ctx) || ret >= min || ret >= max)
            break;
    }
    if (io_local_work_pending(ctx) && (ctx->flags & SETUP_WORK_FLAG))
        io_set_sq_flag(ctx, SQ_TASKRUN);
    return ret;
}

int io_run_local_work_locked(io_ring_ctx *ctx, int min)
{
    if (!io_local_work_pending(ctx))
        return 0;
    return __io_run_local_work(ctx, min, min > 20 ? min : 20);
}

int io_run_local_work(io_ring_ctx *ctx, int min, int max)
{
    if (!io_local_work_pending(ctx))
        return 0;
    mutex_lock(&ctx->ring_lock);
    int ret = __io_run_local_work(ctx, min, max);
    mutex_unlock(&ctx->ring_lock);
    return ret;
}

void io_move_task_work_from_local(io_ring_ctx *ctx)
{
    llist_node *node = llist_del_all(&ctx->deferred_work);
    __io_fallback_tw(node);
    node = ctx->retry_work;
    ctx->retry_work = nullptr;
    __io_fallback_tw(node);
}

// ---- Normal mode ----

void io_req_normal_work_add(io_request *req)
{
    io_task_ctx *tctx = req->tctx;
    io_ring_ctx *ctx = req->ctx;
    if (!llist_add(&req->io_task_work.node, &tctx->work_list))
        return;
    if (ctx->flags & SETUP_WORK_FLAG)
        io_set_sq_flag(ctx, SQ_TASKRUN);
    if (ctx->flags & SETUP_SUBMIT_THREAD) {
        // The submission thread runs its own list in its loop: it only needs waking.
        if (!test_and_set_tsk_thread_flag(tctx->task, tif_notify_signal))
            wake_up_state(tctx->task, TASK_INTERRUPTIBLE);
        return;
    }
    if (!task_work_add(tctx->task, &tctx->work_cb, task_work_notify_mode(ctx->work_signal_mode)))
        return;
    // The task is exiting and takes no more task work.
    __io_fallback_tw(llist_del_all(&tctx->work_list));
}

// A task-work list taken off in one piece, oldest first: a list of one entry (the usual
// completion) is its own reverse.
static __always_inline llist_node *io_tw_list_in_order(llist_node *node)
{
    return node && node->next ? llist_reverse_order(node) : node;
}

static void ctx_flush_and_put(io_ring_ctx *ctx)
{
    if (!ctx)
        return;
    if (ctx->flags & SETUP_WORK_FLAG)
        io_clear_sq_flag(ctx, SQ_TASKRUN);
    io_submit_flush_completions(ctx);
    mutex_unlock_inline(&ctx->ring_lock);
    percpu_ref_put(&ctx->refs);
}

// In line in io_handle_tw_list, the run of a task's whole list (every completion through task
// work); the submission thread's bounded runs call io_handle_tw_list_max.
static __always_inline llist_node *io_handle_tw_list_max_inline(llist_node *node, unsigned *count_out, unsigned max)
{
    io_ring_ctx *ctx = nullptr;
    bool cancel = false;
    unsigned count = 0;
    while (node && count < max) {
        llist_node *next = node->next;
        io_request *req = node_to_req(node);
        if (req->ctx != ctx) {
            if (ctx)
                ctx_flush_and_put(ctx);
            ctx = req->ctx;
            // The lock's uncontended take in this frame: every task-work run of a ring comes here.
            mutex_lock_inline(&ctx->ring_lock);
            percpu_ref_get(&ctx->refs);
            cancel = io_should_terminate_tw(ctx);
        }
        req->io_task_work.func(req, cancel);
        count++;
        node = next;
        if (need_resched()) {
            ctx_flush_and_put(ctx);
            ctx = nullptr;
            cond_resched();
        }
    }
    ctx_flush_and_put(ctx);
    *count_out += count;
    return node;
}

llist_node *io_handle_tw_list_max(llist_node *node, unsigned *count_out, unsigned max)
{
    return io_handle_tw_list_max_inline(node, count_out, max);
}

static unsigned io_handle_tw_list(llist_node *node)
{
    unsigned count = 0;
    io_handle_tw_list_max_inline(node, &count, ~0u);
    return count;
}

void tctx_task_work(callback_head *cb)
{
    io_task_ctx *tctx = container_of(cb, io_task_ctx, work_cb);
    llist_node *node = io_tw_list_in_order(llist_del_all(&tctx->work_list));
    io_handle_tw_list(node);
    if (unlikely(tctx->in_cancel))
        io_uring_drop_tctx_refs(current);
}

bool __io_run_task_work()
{
    bool ran = false;
    if (test_thread_flag(tif_notify_signal))
        clear_thread_flag(tif_notify_signal);
    if (current->flags & PF_IO_WORKER) {
        if (io_task_ctx *tctx = current->io_uring) {
            llist_node *node = io_tw_list_in_order(llist_del_all(&tctx->work_list));
            if (node) {
                io_handle_tw_list(node);
                ran = true;
            }
        }
    }
    if (task_work_pending(current)) {
        task_work_run();
        ran = true;
    }
    return ran;
}

int io_run_task_work_sig(io_ring_ctx *ctx)
{
    if (io_local_work_pending(ctx)) {
        if (io_run_local_work(ctx, IO_CQ_WAKE_FORCE, 20) > 0)
            return 0;
    }
    if (io_run_task_work())
        return 0;
    if (task_sigpending(current))
        return -EINTR;
    return 0;
}

bool io_has_work(io_ring_ctx *ctx)
{
    return test_bit(0, &ctx->cq_check) || io_local_work_pending(ctx);
}

// ---- Poll queue activation ----

static void io_activate_pollwq_cb(callback_head *cb)
{
    io_ring_ctx *ctx = container_of(cb, io_ring_ctx, poll_wq_task_work);
    mutex_lock(&ctx->ring_lock);
    io_ring_state_set(ctx, RING_POLLWQ_ACTIVE);
    ctx->pollwq_queued = false;
    mutex_unlock(&ctx->ring_lock);
    wake_up_all(&ctx->poll_wq);
    percpu_ref_put(&ctx->refs);
}

void io_activate_pollwq(io_ring_ctx *ctx)
{
    spin_lock(&ctx->completion_lock);
    if (io_ring_state(ctx, RING_POLLWQ_ACTIVE) || ctx->pollwq_queued) {
        spin_unlock(&ctx->completion_lock);
        return;
    }
    if (!ctx->submitter) {
        WARN_ON_ONCE(!io_ring_state(ctx, RING_COMPLETES_IN_TASK));
        spin_unlock(&ctx->completion_lock);
        return;
    }
    ctx->pollwq_queued = true;
    spin_unlock(&ctx->completion_lock);
    percpu_ref_get(&ctx->refs);
    init_task_work(&ctx->poll_wq_task_work, io_activate_pollwq_cb);
    if (task_work_add(ctx->submitter, &ctx->poll_wq_task_work, TWA_SIGNAL)) {
        ctx->pollwq_queued = false;
        percpu_ref_put(&ctx->refs);
    }
}

// ---- Eventfd ----

// The record a ring signals: read under a read-side critical section, freed after a grace
// period.  A signal asked for inside another eventfd signal is deferred: one at a time, marked
// by the pending bit, run after a grace period.
struct io_ev_fd {
    eventfd_ctx *cq_ev_fd;
    bool async_only;
    u32 last_cq_tail;
    refcount_t refs;
    unsigned long pending;
    rcu_head rcu;
    rcu_head deferred;
};

namespace {

void io_eventfd_free(rcu_head *head)
{
    io_ev_fd *ev = container_of(head, io_ev_fd, rcu);
    eventfd_ctx_put(ev->cq_ev_fd);
    kfree(ev);
}

void io_eventfd_put(io_ev_fd *ev)
{
    if (refcount_dec_and_test(&ev->refs))
        call_rcu(&ev->rcu, io_eventfd_free);
}

constexpr u32 EVENTFD_URING_WAKE = 0x8000000u;

// The deferred signal, after its grace period; it held a reference of its own.
void io_eventfd_do_signal(rcu_head *head)
{
    io_ev_fd *ev = container_of(head, io_ev_fd, deferred);
    clear_bit(0, &ev->pending);
    eventfd_signal_mask(ev->cq_ev_fd, EVENTFD_URING_WAKE);
    io_eventfd_put(ev);
}

} // namespace

void io_eventfd_signal(io_ring_ctx *ctx, bool from_completion)
{
    if (READ_ONCE(ctx->ring_header->cq_flags) & CQ_EVENTFD_DISABLED)
        return;
    rcu_read_lock();
    io_ev_fd *ev = rcu_dereference(ctx->ev_fd);
    if (!ev || (ev->async_only && !(current->flags & PF_IO_WORKER)) || !refcount_inc_not_zero(&ev->refs)) {
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    bool skip = false;
    if (from_completion) {
        // Only a flush that posted a new CQE since the last signal signals.
        spin_lock(&ctx->completion_lock);
        skip = ev->last_cq_tail == ctx->cq_tail_cache;
        ev->last_cq_tail = ctx->cq_tail_cache;
        spin_unlock(&ctx->completion_lock);
    }
    if (!skip) {
        if (!current->in_eventfd) {
            eventfd_signal_mask(ev->cq_ev_fd, EVENTFD_URING_WAKE);
        } else if (!test_and_set_bit(0, &ev->pending)) {
            // Signalling from inside a signal would nest the eventfd's wake-ups.
            refcount_inc(&ev->refs);
            call_rcu(&ev->deferred, io_eventfd_do_signal);
        }
    }
    io_eventfd_put(ev);
}

int io_eventfd_register(io_ring_ctx *ctx, void *arg, bool async_only)
{
    if (ctx->ev_fd)
        return -EBUSY;
    s32 fd;
    if (copy_from_user(&fd, arg, sizeof fd))
        return -EFAULT;
    auto *ev = static_cast<io_ev_fd *>(kzalloc(sizeof(io_ev_fd), GFP_KERNEL));
    if (!ev)
        return -ENOMEM;
    ev->cq_ev_fd = eventfd_ctx_fdget(fd);
    if (IS_ERR(ev->cq_ev_fd)) {
        int ret = int(PTR_ERR(ev->cq_ev_fd));
        kfree(ev);
        return ret;
    }
    spin_lock(&ctx->completion_lock);
    ev->last_cq_tail = ctx->cq_tail_cache;
    spin_unlock(&ctx->completion_lock);
    ev->async_only = async_only;
    refcount_set(&ev->refs, 1);
    io_ring_state_set(ctx, RING_HAS_EVENTFD);
    rcu_assign_pointer(ctx->ev_fd, ev);
    return 0;
}

void io_eventfd_unregister(io_ring_ctx *ctx)
{
    io_ev_fd *ev = ctx->ev_fd;
    if (!ev)
        return;
    io_ring_state_clear(ctx, RING_HAS_EVENTFD);
    rcu_assign_pointer(ctx->ev_fd, nullptr);
    io_eventfd_put(ev);
}

int io_eventfd_unregister_checked(io_ring_ctx *ctx)
{
    if (!ctx->ev_fd)
        return -ENXIO;
    io_eventfd_unregister(ctx);
    return 0;
}

} // namespace vorel
