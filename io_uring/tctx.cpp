// Task contexts: the per-task record of a task that uses io_uring (its worker pool, its rings,
// its task-work list, its in-flight counters and its table of 16 registered ring files), made
// on first use and cleaned at exec and exit; and the teardown of a ring after its file is
// released: the exit work that cancels what is left, waits for the last reference, takes the
// ring out of every task that used it and frees it.
#include "io_uring.h"
#include "rw.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// Ties tasks and rings together and takes them apart again. Joining a ring creates the task's
// context and worker pool if needed, then links one node into two lists: the task's own, which
// only that task changes and which has no lock, and the ring's, guarded by tctx_lock. Leaving
// undoes both links, so it has to run in the task itself. That shapes the ring's exit work: it
// drains the requests first, then sends a callback to each task still listed and frees the ring
// once the list is empty.
io_wq *io_init_wq_offload(io_ring_ctx *ctx, task_struct *task)
{
    mutex_lock(&ctx->ring_lock);
    io_wq_hash *hash = ctx->hash;
    // The hash is shared by the pools made for this ring; testing and setting it under ring_lock
    // keeps two tasks joining at once from each making one.
    if (!hash) {
        hash = static_cast<io_wq_hash *>(kzalloc(sizeof(io_wq_hash), GFP_KERNEL));
        if (!hash) {
            mutex_unlock(&ctx->ring_lock);
            return static_cast<io_wq *>(ERR_PTR(-ENOMEM));
        }
        refcount_set(&hash->refs, 1);
        init_waitqueue_head(&hash->wait);
        ctx->hash = hash;
    }
    mutex_unlock(&ctx->ring_lock);
    // The bounded worker limit follows the ring size up to 4: a ring of 2 entries gets 2, one of
    // 128 gets 4.
    unsigned bounded = ctx->sq_entries < 4 ? ctx->sq_entries : 4;
    return io_wq_create(bounded, hash, task);
}

} // namespace

// The context is stored in the task only as the last step, so a failure leaves the task as it was.
// ring_lock must not be held, since creating the pool takes it.
int io_uring_alloc_task_context(task_struct *task, io_ring_ctx *ctx)
{
    auto *tctx = static_cast<io_task_ctx *>(kzalloc(sizeof(io_task_ctx), GFP_KERNEL));
    if (!tctx)
        return -ENOMEM;
    io_wq *wq = io_init_wq_offload(ctx, task);
    if (IS_ERR(wq)) {
        kfree(tctx);
        return int(PTR_ERR(wq));
    }
    tctx->tctx_workers = wq;
    tctx->task = task;
    INIT_LIST_HEAD(&tctx->ring_nodes);
    init_waitqueue_head(&tctx->wait);
    atomic_set(&tctx->tracked_inflight, 0);
    atomic64_set(&tctx->inflight, 0);
    init_llist_head(&tctx->work_list);
    init_task_work(&tctx->work_cb, tctx_task_work);
    task->io_uring = tctx;
    return 0;
}

static tctx_ring_node *io_find_node(io_task_ctx *tctx, io_ring_ctx *ctx)
{
    for (auto *node : list_entries(&tctx->ring_nodes, &tctx_ring_node::task_link))
        if (node->ctx == ctx)
            return node;
    return nullptr;
}

// Joins the current task to the ring; joining again is harmless and returns 0. Call it without
// ring_lock, which pool creation takes.
int __io_uring_add_tctx_node(io_ring_ctx *ctx)
{
    io_task_ctx *tctx = current->io_uring;
    bool fresh = false;
    if (!tctx) {
        int ret = io_uring_alloc_task_context(current, ctx);
        if (ret)
            return ret;
        tctx = current->io_uring;
        fresh = true;
        if (io_ring_state(ctx, RING_WORKER_LIMITS_SET)) {
            int limits[2] = {int(ctx->worker_limits[0]), int(ctx->worker_limits[1])};
            io_wq_max_workers(tctx->tctx_workers, limits);
        }
    }
    if (!tctx->tctx_workers) {
        // The pool went with an exec's cleanup: a ring used after it gets a fresh one.
        io_wq *wq = io_init_wq_offload(ctx, current);
        if (IS_ERR(wq))
            return int(PTR_ERR(wq));
        tctx->tctx_workers = wq;
    }
    // Undoes the exit-on-idle mode that leaving the last ring switches on.
    io_wq_set_exit_on_idle(tctx->tctx_workers, false);
    if (io_find_node(tctx, ctx))
        return 0;
    auto *node = static_cast<tctx_ring_node *>(kmalloc(sizeof(tctx_ring_node), GFP_KERNEL));
    if (!node) {
        // Only a context made by this very call is torn down; an older one may still serve other
        // rings.
        if (fresh) {
            io_uring_clean_tctx(tctx);
            current->io_uring = nullptr;
            kfree(tctx);
        }
        return -ENOMEM;
    }
    node->ctx = ctx;
    node->task = current;
    list_add_tail(&node->task_link, &tctx->ring_nodes);
    mutex_lock(&ctx->tctx_lock);
    list_add(&node->ctx_link, &ctx->tctx_list);
    mutex_unlock(&ctx->tctx_lock);
    return 0;
}

int __io_uring_add_tctx_node_from_submit(io_ring_ctx *ctx)
{
    // A ring limited to one submitter refuses every task but the recorded one, before any context
    // is made.
    if ((ctx->flags & SETUP_ONE_SUBMITTER) && ctx->submitter != current)
        return -EEXIST;
    int ret = __io_uring_add_tctx_node(ctx);
    if (ret)
        return ret;
    current->io_uring->last_ring = ctx;
    return 0;
}

void io_uring_del_tctx_node(io_ring_ctx *ctx)
{
    io_task_ctx *tctx = current->io_uring;
    if (!tctx)
        return;
    tctx_ring_node *node = io_find_node(tctx, ctx);
    if (!node)
        return;
    WARN_ON_ONCE(node->task != current);
    list_del(&node->task_link);
    mutex_lock(&ctx->tctx_lock);
    list_del(&node->ctx_link);
    mutex_unlock(&ctx->tctx_lock);
    // A cached pointer left here would outlive the membership and could point at a freed ring.
    if (tctx->last_ring == ctx)
        tctx->last_ring = nullptr;
    kfree(node);
    // With no rings left the pool stays but its idle workers may exit; the next join turns this
    // off.
    if (list_empty(&tctx->ring_nodes) && tctx->tctx_workers)
        io_wq_set_exit_on_idle(tctx->tctx_workers, true);
}

// Must be given the current task's own context: the removal below looks nodes up through current,
// and with another context the loop would not shrink the list.
void io_uring_clean_tctx(io_task_ctx *tctx)
{
    while (!list_empty(&tctx->ring_nodes)) {
        auto *node = list_first_entry(&tctx->ring_nodes, &tctx_ring_node::task_link);
        io_uring_del_tctx_node(node->ctx);
    }
    if (io_wq *wq = tctx->tctx_workers) {
        // Cleared first, so the context no longer offers a pool that is shutting down and a later
        // join makes a new one.
        tctx->tctx_workers = nullptr;
        io_wq_exit_start(wq);
        io_wq_put_and_exit(wq);
    }
}

// ---- Registered ring files ----

int io_ring_add_registered_file(io_task_ctx *tctx, file *f, int start, int end)
{
    // A request for slot 5 arrives as the range 5 to 6 and gives -EBUSY if that slot is taken; a
    // request for any slot spans the whole table and gets the lowest free one.
    for (int i = start; i < end; i++) {
        if (!tctx->ring_files[i]) {
            tctx->ring_files[i] = f;
            return i;
        }
    }
    return -EBUSY;
}

// Entered and left with ring_lock held. Entries are handled in order, and each stored file keeps
// the reference taken by fget until it is unregistered.
int io_ringfd_register(io_ring_ctx *ctx, void *arg, unsigned nr)
{
    if (!nr || nr > IO_RINGFD_REG_MAX)
        return -EINVAL;
    // Joining the ring may wait for the task-context lock: ring_lock is let go meanwhile.
    mutex_unlock(&ctx->ring_lock);
    int ret = __io_uring_add_tctx_node(ctx);
    mutex_lock(&ctx->ring_lock);
    if (ret)
        return ret;
    io_task_ctx *tctx = current->io_uring;
    auto *entries = static_cast<ring_fd_update *>(arg);
    unsigned i;
    for (i = 0; i < nr; i++) {
        ring_fd_update reg;
        if (copy_from_user(&reg, &entries[i], sizeof reg)) {
            ret = -EFAULT;
            break;
        }
        if (reg.reserved) {
            ret = -EINVAL;
            break;
        }
        int start, end;
        if (reg.offset == RING_FD_ANY_SLOT) {
            start = 0;
            end = int(IO_RINGFD_REG_MAX);
        } else {
            if (reg.offset >= IO_RINGFD_REG_MAX) {
                ret = -EINVAL;
                break;
            }
            start = int(reg.offset);
            end = start + 1;
        }
        file *f = fget(unsigned(reg.data));
        if (!f) {
            ret = -EBADF;
            break;
        }
        if (!io_is_uring_fops(f)) {
            fput(f);
            ret = -EOPNOTSUPP;
            break;
        }
        ret = io_ring_add_registered_file(tctx, f, start, end);
        if (ret < 0) {
            fput(f);
            break;
        }
        // The slot actually used is written back, which is how a caller asking for any slot learns
        // its number.
        reg.offset = u32(ret);
        if (copy_to_user(&entries[i], &reg, sizeof reg)) {
            // The caller was not told the slot, so the registration is undone and its reference
            // dropped.
            fput(tctx->ring_files[reg.offset]);
            tctx->ring_files[reg.offset] = nullptr;
            ret = -EFAULT;
            break;
        }
    }
    // A failure at the third entry returns 2 and the first two stay registered; the error itself
    // is returned only when the first entry fails.
    return i ? int(i) : ret;
}

int io_ringfd_unregister(io_ring_ctx *, void *arg, unsigned nr)
{
    if (!nr || nr > IO_RINGFD_REG_MAX)
        return -EINVAL;
    io_task_ctx *tctx = current->io_uring;
    if (!tctx)
        return 0;
    auto *entries = static_cast<ring_fd_update *>(arg);
    int ret = 0;
    unsigned i;
    for (i = 0; i < nr; i++) {
        ring_fd_update reg;
        if (copy_from_user(&reg, &entries[i], sizeof reg)) {
            ret = -EFAULT;
            break;
        }
        if (reg.reserved || reg.data || reg.offset >= IO_RINGFD_REG_MAX) {
            ret = -EINVAL;
            break;
        }
        // An empty slot is not an error and still counts as handled.
        if (file *f = tctx->ring_files[reg.offset]) {
            tctx->ring_files[reg.offset] = nullptr;
            fput(f);
        }
    }
    return i ? int(i) : ret;
}

void io_uring_unreg_ringfd()
{
    io_task_ctx *tctx = current->io_uring;
    if (!tctx)
        return;
    for (file *&f : tctx->ring_files) {
        if (f) {
            fput(f);
            f = nullptr;
        }
    }
}

// ---- Cancellation at exec and exit (the loops are in cancel.cpp) ----

void io_uring_files_cancel()
{
    if (current->io_uring)
        __io_uring_cancel(false);
}

void io_uring_task_cancel()
{
    if (current->io_uring)
        __io_uring_cancel(true);
}

void __io_uring_free(task_struct *tsk)
{
    // Done before the context check, because a task can carry restrictions without ever having
    // used a ring.
    io_restrict_free_task(tsk);
    io_task_ctx *tctx = tsk->io_uring;
    if (!tctx)
        return;
    // Cancellation must have run by now: nodes, pool or cached references still present would be
    // lost with the context.
    WARN_ON_ONCE(!list_empty(&tctx->ring_nodes));
    WARN_ON_ONCE(tctx->tctx_workers);
    WARN_ON_ONCE(tctx->cached_refs);
    kfree(tctx);
    tsk->io_uring = nullptr;
}

// The child gets its own copy of the parent's restriction record (sharing its filter set).
int __io_uring_fork(task_struct *child)
{
    // The child must not share the parent's context; it gets its own when it first joins a ring.
    child->io_uring = nullptr;
    return io_restrict_fork(child);
}

// ---- Ring teardown ----

namespace {

// Lives on the stack of the exit work, which therefore has to wait for done before reusing or
// leaving it.
struct io_tctx_exit {
    callback_head task_work;
    completion done;
    io_ring_ctx *ctx;
};

void io_tctx_exit_cb(callback_head *cb)
{
    auto *work = container_of(cb, io_tctx_exit, task_work);
    io_task_ctx *tctx = current->io_uring;
    // While in_cancel is set the node is left in place; the exit work then finds it still listed
    // and tries again. done is signalled either way, since the exit work waits on it.
    if (tctx && !tctx->in_cancel)
        io_uring_del_tctx_node(work->ctx);
    complete(&work->done);
}

} // namespace

void io_ring_exit_work(work_item *work)
{
    io_ring_ctx *ctx = container_of(work, io_ring_ctx, exit_work);
    unsigned long deadline = jiffies + 300000;
    unsigned long interval = 50;
    // Cancellation is repeated on each pass until the last reference is gone, waiting 50 jiffies
    // between passes. Past the deadline it warns and slows to 60000, but never gives up, as
    // freeing earlier would pull the ring from under its users.
    do {
        if (test_bit(0, &ctx->cq_check)) {
            mutex_lock(&ctx->ring_lock);
            io_free_overflow_list(ctx);
            mutex_unlock(&ctx->ring_lock);
        }
        if (ctx->flags & SETUP_DEFERRED_WORK)
            io_move_task_work_from_local(ctx);
        while (io_uring_try_cancel_requests(ctx, nullptr, true, false))
            cond_resched();
        io_sq_thread_cancel_ring_work(ctx);
        io_req_caches_free(ctx);
        if (time_after(jiffies, deadline)) {
            WARN_ON_ONCE(1);
            interval = 60000;
        }
    } while (wait_for_completion_interruptible_timeout(&ctx->refs_gone, interval) <= 0);

    io_tctx_exit exit;
    init_completion(&exit.done);
    init_task_work(&exit.task_work, io_tctx_exit_cb);
    exit.ctx = ctx;
    mutex_lock(&ctx->ring_lock);
    mutex_lock(&ctx->tctx_lock);
    while (!list_empty(&ctx->tctx_list)) {
        // Rotate, so one task that cannot take the callback is not retried forever.
        list_rotate_left(&ctx->tctx_list);
        auto *node = list_first_entry(&ctx->tctx_list, &tctx_ring_node::ctx_link);
        // One work item serves all the tasks in turn, so the completion from the previous round
        // has to be reset before it is queued again.
        reinit_completion(&exit.done);
        int ret = task_work_add(node->task, &exit.task_work, TWA_SIGNAL);
        // Both locks are released before waiting: the callback takes tctx_lock to unlink its node
        // and would otherwise deadlock with this wait. They are retaken in the same order,
        // ring_lock first.
        mutex_unlock(&ctx->tctx_lock);
        mutex_unlock(&ctx->ring_lock);
        if (ret) {
            // The task is exiting: its own cancellation removes the ring.
            schedule_timeout_interruptible(1);
        } else {
            while (wait_for_completion_interruptible_timeout(&exit.done, interval) <= 0) {
            }
        }
        mutex_lock(&ctx->ring_lock);
        mutex_lock(&ctx->tctx_lock);
    }
    mutex_unlock(&ctx->tctx_lock);
    mutex_unlock(&ctx->ring_lock);
    // The empty lock and unlock pair waits out anyone still inside a completion_lock section, so
    // the lock is not freed while held.
    spin_lock(&ctx->completion_lock);
    spin_unlock(&ctx->completion_lock);
    // Lets RCU readers that may still see the ring finish before its memory goes.
    if (ctx->flags & SETUP_DEFERRED_WORK)
        synchronize_rcu();
    io_ring_ctx_free(ctx);
}

} // namespace vorel
