// The submission thread of SETUP_SUBMIT_THREAD rings: an I/O thread of the creating process,
// named "iou-sqp-<pid>", that watches the SQ of its rings and submits what user space queued
// there without a system call, reaps polled completions and runs the task work of the requests
// it submitted.  After an idle time without work it sets SQ_NEED_WAKEUP in the SQ flags and
// sleeps until an enter with ENTER_SQ_WAKEUP wakes it.  Rings of one process made with
// SETUP_SHARE_WORKERS can share a thread; registration and teardown park it while they change
// its rings.
#include "io_uring.h"
#include "rw.h"

#include <asm/delay.h>
#include <vorel/bug.h>
#include <vorel/completion.h>
#include <vorel/cpumask.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/file.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/sprintf.h>
#include <vorel/task.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>

namespace vorel {

u64 io_sq_cpu_usec(task_struct *tsk) { return (tsk->utime + tsk->stime) / 1000; }

namespace {

void sq_flags_or(io_ring_ctx *ctx, u32 bit) { atomic_or(int(bit), reinterpret_cast<atomic_t *>(&ctx->ring_header->sq_flags)); }
void sq_flags_andnot(io_ring_ctx *ctx, u32 bit)
{
    atomic_and(~int(bit), reinterpret_cast<atomic_t *>(&ctx->ring_header->sq_flags));
}

// Entries user space queued and the ring has not consumed yet, at most the SQ size.
u32 io_sqring_entries(io_ring_ctx *ctx)
{
    u32 entries = READ_ONCE(ctx->ring_header->sq_tail) - ctx->sq_head_cache;
    return entries > ctx->sq_entries ? ctx->sq_entries : entries;
}

bool io_sqring_full(io_ring_ctx *ctx)
{
    io_ring_header *h = ctx->ring_header;
    return READ_ONCE(h->sq_tail) - READ_ONCE(h->sq_head) == ctx->sq_entries;
}

void io_sqd_update_thread_idle(io_sq_data *sqd)
{
    u32 idle = 0;
    for (auto *ctx : list_entries(&sqd->ctx_list, &io_ring_ctx::sqd_list))
        if (ctx->sq_thread_idle > idle)
            idle = ctx->sq_thread_idle;
    sqd->sq_thread_idle = idle;
}

bool io_sqd_events_pending(io_sq_data *sqd) { return READ_ONCE(sqd->state) != 0; }

// Releases the lock for parkers and takes a pending signal: whether the thread must end.
bool io_sqd_handle_event(io_sq_data *sqd)
{
    bool did_sig = false;
    if (test_bit(IO_SQ_THREAD_SHOULD_PARK, &sqd->state) || task_sigpending(current)) {
        mutex_unlock(&sqd->lock);
        if (task_sigpending(current)) {
            ksignal ksig;
            did_sig = get_signal(&ksig);
        }
        wait_event(sqd->wait, !atomic_read(&sqd->park_pending));
        mutex_lock(&sqd->lock);
        sqd->sq_cpu = s32(smp_processor_id());
    }
    return did_sig || test_bit(IO_SQ_THREAD_SHOULD_STOP, &sqd->state);
}

// Runs up to max entries of the thread's task work, leftovers of the previous run first.
unsigned io_sq_tw(llist_node **retry, unsigned max)
{
    io_task_ctx *tctx = current->io_uring;
    unsigned count = 0;
    clear_thread_flag(tif_notify_signal);
    if (*retry) {
        *retry = io_handle_tw_list_max(*retry, &count, max);
        if (count >= max)
            goto out;
        max -= count;
    }
    *retry = io_handle_tw_list_max(llist_reverse_order(llist_del_all(&tctx->work_list)), &count, max);
out:
    if (task_work_pending(current))
        task_work_run();
    return count;
}

bool io_sq_tw_pending(llist_node *retry)
{
    io_task_ctx *tctx = current->io_uring;
    return retry || !llist_empty(&tctx->work_list) || test_thread_flag(tif_notify_signal) ||
           task_work_pending(current);
}

int io_sq_thread(void *data)
{
    auto *sqd = static_cast<io_sq_data *>(data);
    llist_node *retry = nullptr;
    if (!current->io_uring) {
        // Its task context could not be made: the creation failed.
        mutex_lock(&sqd->lock);
        sqd->thread = nullptr;
        mutex_unlock(&sqd->lock);
        complete(&sqd->exited);
        do_exit(0);
    }
    char name[16];
    snprintf(name, sizeof name, "iou-sqp-%d", sqd->task_pid);
    set_task_comm(current, name);
    if (sqd->sq_cpu != -1) {
        set_cpus_allowed_ptr(current, cpumask_of(unsigned(sqd->sq_cpu)));
    } else {
        set_cpus_allowed_ptr(current, cpu_online_mask);
        sqd->sq_cpu = s32(smp_processor_id());
    }

    mutex_lock(&sqd->lock);
    unsigned long timeout = jiffies + sqd->sq_thread_idle;
    while (true) {
        if (io_sqd_events_pending(sqd) || task_sigpending(current)) {
            if (io_sqd_handle_event(sqd))
                break;
            timeout = jiffies + sqd->sq_thread_idle;
        }
        u64 start = io_sq_cpu_usec(current);
        bool sqt_spin = io_sq_thread_round(sqd, &retry);
        if (sqt_spin)
            sqd->work_time += io_sq_cpu_usec(current) - start;
        if (sqt_spin || !time_after(jiffies, timeout)) {
            if (sqt_spin) {
                timeout = jiffies + sqd->sq_thread_idle;
            } else if (!single_task_running()) {
                // Polling an idle SQ until the deadline: while this thread spins, nothing else
                // on this processor can queue entries, so runnable tasks (the submitter among
                // them) go first.
                mutex_unlock(&sqd->lock);
                yield();
                mutex_lock(&sqd->lock);
                sqd->sq_cpu = s32(smp_processor_id());
                continue;
            } else {
                cpu_relax();
            }
            if (need_resched()) {
                mutex_unlock(&sqd->lock);
                cond_resched();
                mutex_lock(&sqd->lock);
                sqd->sq_cpu = s32(smp_processor_id());
            }
            continue;
        }

        DEFINE_WAIT(wait);
        prepare_to_wait(&sqd->wait, &wait, TASK_INTERRUPTIBLE);
        if (!io_sqd_events_pending(sqd) && !io_sq_tw_pending(retry)) {
            bool needs_sched = true;
            for (auto *ctx : list_entries(&sqd->ctx_list, &io_ring_ctx::sqd_list)) {
                sq_flags_or(ctx, SQ_NEED_WAKEUP);
                if ((ctx->flags & SETUP_POLLED_COMPLETIONS) && !list_empty(&ctx->iopoll_list)) {
                    needs_sched = false;
                    break;
                }
                // Pairs with user space writing the tail before it reads the flags.
                smp_mb();
                if (io_sqring_entries(ctx)) {
                    needs_sched = false;
                    break;
                }
            }
            if (needs_sched) {
                mutex_unlock(&sqd->lock);
                schedule();
                mutex_lock(&sqd->lock);
                sqd->sq_cpu = s32(smp_processor_id());
            }
            for (auto *ctx : list_entries(&sqd->ctx_list, &io_ring_ctx::sqd_list))
                sq_flags_andnot(ctx, SQ_NEED_WAKEUP);
        }
        finish_wait(&sqd->wait, &wait);
        timeout = jiffies + sqd->sq_thread_idle;
    }

    if (retry)
        io_sq_tw(&retry, ~0u);
    io_uring_cancel_generic(true, sqd);
    sqd->thread = nullptr;
    // Submitters stop waiting for it.
    for (auto *ctx : list_entries(&sqd->ctx_list, &io_ring_ctx::sqd_list))
        sq_flags_or(ctx, SQ_NEED_WAKEUP);
    io_run_task_work();
    // Completions of that last task work gave task references back to the cache: they go, as
    // the task record must hold none when it is freed.
    io_uring_drop_tctx_refs(current);
    mutex_unlock(&sqd->lock);
    complete(&sqd->exited);
    // An I/O thread does not return from its function.
    do_exit(0);
}

// The record to attach a new ring to: the one of the ring named by share_fd, if that ring's
// thread belongs to this process, else a new one.
io_sq_data *io_get_sq_data(const ring_params *p, bool *attached)
{
    *attached = false;
    if (p->flags & SETUP_SHARE_WORKERS) {
        file *f = fget(p->share_fd);
        if (!f)
            return static_cast<io_sq_data *>(ERR_PTR(-ENXIO));
        if (!io_is_uring_fops(f)) {
            fput(f);
            return static_cast<io_sq_data *>(ERR_PTR(-EINVAL));
        }
        auto *ctx_attach = static_cast<io_ring_ctx *>(f->private_data);
        io_sq_data *sqd = ctx_attach->sq_data;
        if (!sqd) {
            fput(f);
            return static_cast<io_sq_data *>(ERR_PTR(-EINVAL));
        }
        if (sqd->task_tgid == current->tgid) {
            refcount_inc(&sqd->refs);
            fput(f);
            *attached = true;
            return sqd;
        }
        // Another process's thread is not shared: this ring gets its own.
        fput(f);
    }
    auto *sqd = static_cast<io_sq_data *>(kzalloc(sizeof(io_sq_data), GFP_KERNEL));
    if (!sqd)
        return static_cast<io_sq_data *>(ERR_PTR(-ENOMEM));
    atomic_set(&sqd->park_pending, 0);
    refcount_set(&sqd->refs, 1);
    INIT_LIST_HEAD(&sqd->ctx_list);
    mutex_init(&sqd->lock);
    init_waitqueue_head(&sqd->wait);
    init_completion(&sqd->exited);
    sqd->sq_cpu = -1;
    return sqd;
}

} // namespace

u32 io_sqring_entries_capped(io_ring_ctx *ctx, io_sq_data *sqd)
{
    u32 entries = io_sqring_entries(ctx);
    if (!list_is_singular(&sqd->ctx_list) && entries > IORING_SQPOLL_CAP_ENTRIES_VALUE)
        entries = IORING_SQPOLL_CAP_ENTRIES_VALUE;
    return entries;
}

// One ring's turn: polled completions reaped and queued entries submitted under the creator's
// credentials.  Returns what io_submit_sqes returned (0 when nothing was queued).
static int __io_sq_thread(io_ring_ctx *ctx, io_sq_data *sqd)
{
    u32 to_submit = io_sqring_entries_capped(ctx, sqd);
    int ret = 0;
    if (!to_submit && list_empty(&ctx->iopoll_list))
        return 0;
    const cred *saved = nullptr;
    if (ctx->sq_creds != current_cred())
        saved = override_creds(ctx->sq_creds);
    mutex_lock(&ctx->ring_lock);
    if (!list_empty(&ctx->iopoll_list))
        io_do_iopoll(ctx, true);
    // Not for a ring being torn down, nor one still disabled.
    if (to_submit && !(READ_ONCE(ctx->refs.percpu_count_ptr) & __PERCPU_REF_DEAD) && !(READ_ONCE(ctx->flags) & SETUP_START_DISABLED))
        ret = io_submit_sqes(ctx, to_submit);
    mutex_unlock(&ctx->ring_lock);
    if (to_submit && wq_has_sleeper(&ctx->sqo_sq_wait))
        wake_up(&ctx->sqo_sq_wait);
    if (saved)
        revert_creds(saved);
    return ret;
}

bool io_sq_thread_round(io_sq_data *sqd, llist_node **retry)
{
    bool sqt_spin = false;
    for (auto *ctx : list_entries(&sqd->ctx_list, &io_ring_ctx::sqd_list)) {
        int ret = __io_sq_thread(ctx, sqd);
        if (!sqt_spin && (ret > 0 || !list_empty(&ctx->iopoll_list)))
            sqt_spin = true;
        // Between rounds the thread busy-polls the ring's network queues.
        if (io_napi_sqpoll_busy_poll(ctx))
            sqt_spin = true;
    }
    if (io_sq_tw(retry, IORING_TW_CAP_ENTRIES_VALUE))
        sqt_spin = true;
    return sqt_spin;
}

void io_sq_thread_unpark(io_sq_data *sqd)
{
    WARN_ON_ONCE(sqd->thread == current);
    // Another parker still waiting keeps the thread parked.
    clear_bit(IO_SQ_THREAD_SHOULD_PARK, &sqd->state);
    if (atomic_dec_return(&sqd->park_pending))
        set_bit(IO_SQ_THREAD_SHOULD_PARK, &sqd->state);
    mutex_unlock(&sqd->lock);
    wake_up(&sqd->wait);
}

void io_sq_thread_park(io_sq_data *sqd)
{
    WARN_ON_ONCE(sqd->thread == current);
    atomic_inc(&sqd->park_pending);
    set_bit(IO_SQ_THREAD_SHOULD_PARK, &sqd->state);
    mutex_lock(&sqd->lock);
    if (sqd->thread)
        wake_up_process(sqd->thread);
}

void io_sq_thread_stop(io_sq_data *sqd)
{
    WARN_ON_ONCE(test_bit(IO_SQ_THREAD_SHOULD_STOP, &sqd->state));
    set_bit(IO_SQ_THREAD_SHOULD_STOP, &sqd->state);
    mutex_lock(&sqd->lock);
    if (sqd->thread)
        wake_up_process(sqd->thread);
    mutex_unlock(&sqd->lock);
    wait_for_completion(&sqd->exited);
}

void io_put_sq_data(io_sq_data *sqd)
{
    if (refcount_dec_and_test(&sqd->refs)) {
        WARN_ON_ONCE(atomic_read(&sqd->park_pending));
        io_sq_thread_stop(sqd);
        kfree(sqd);
    }
}

void io_sq_thread_finish(io_ring_ctx *ctx)
{
    io_sq_data *sqd = ctx->sq_data;
    if (!sqd)
        return;
    io_sq_thread_park(sqd);
    list_del_init(&ctx->sqd_list);
    io_sqd_update_thread_idle(sqd);
    io_sq_thread_unpark(sqd);
    io_put_sq_data(sqd);
    ctx->sq_data = nullptr;
}

int io_sq_offload_create(io_ring_ctx *ctx, ring_params *p)
{
    if ((ctx->flags & (SETUP_SHARE_WORKERS | SETUP_SUBMIT_THREAD)) == SETUP_SHARE_WORKERS) {
        // Only checked: the worker pool is per task.
        file *f = fget(p->share_fd);
        if (!f)
            return -ENXIO;
        bool ring = io_is_uring_fops(f);
        fput(f);
        if (!ring)
            return -EINVAL;
    }
    if (!(ctx->flags & SETUP_SUBMIT_THREAD))
        return (ctx->flags & SETUP_THREAD_CPU) ? -EINVAL : 0;

    bool attached;
    int ret;
    ctx->sq_creds = get_cred(current_cred());
    io_sq_data *sqd = io_get_sq_data(p, &attached);
    if (IS_ERR(sqd))
        return int(PTR_ERR(sqd));
    ctx->sq_data = sqd;
    ctx->sq_thread_idle = p->thread_idle_ms ? u32(msecs_to_jiffies(p->thread_idle_ms)) : HZ;

    io_sq_thread_park(sqd);
    list_add(&ctx->sqd_list, &sqd->ctx_list);
    io_sqd_update_thread_idle(sqd);
    // A thread that already ended cannot take the ring.
    ret = (attached && !sqd->thread) ? -ENXIO : 0;
    io_sq_thread_unpark(sqd);
    if (ret < 0)
        goto err;
    if (attached)
        return 0;

    if (ctx->flags & SETUP_THREAD_CPU) {
        unsigned cpu = p->thread_cpu;
        if (cpu >= nr_cpu_ids || !cpu_online(cpu)) {
            ret = -EINVAL;
            goto err_sqpoll;
        }
        sqd->sq_cpu = s32(cpu);
    } else {
        sqd->sq_cpu = -1;
    }
    sqd->task_pid = current->pid;
    sqd->task_tgid = current->tgid;
    {
        task_struct *tsk = create_io_thread(io_sq_thread, sqd, -1);
        if (IS_ERR(tsk)) {
            ret = int(PTR_ERR(tsk));
            goto err_sqpoll;
        }
        // Read under the record's lock only: the thread clears it there before it ends.
        sqd->thread = tsk;
        ret = io_uring_alloc_task_context(tsk, ctx);
        wake_up_new_task(tsk);
        if (ret)
            goto err;
    }
    return 0;
err_sqpoll:
    complete(&sqd->exited);
err:
    io_sq_thread_finish(ctx);
    return ret;
}

int io_sqpoll_wait_sq(io_ring_ctx *ctx)
{
    do {
        if (!io_sqring_full(ctx))
            break;
        DEFINE_WAIT(wait);
        prepare_to_wait(&ctx->sqo_sq_wait, &wait, TASK_INTERRUPTIBLE);
        if (!io_sqring_full(ctx)) {
            finish_wait(&ctx->sqo_sq_wait, &wait);
            break;
        }
        schedule();
        finish_wait(&ctx->sqo_sq_wait, &wait);
    } while (!signal_pending(current));
    return 0;
}

int io_sqpoll_wq_cpu_affinity(io_ring_ctx *ctx, const cpumask *mask)
{
    io_sq_data *sqd = ctx->sq_data;
    if (!sqd)
        return -EINVAL;
    io_sq_thread_park(sqd);
    int ret = -EINVAL;
    // The thread cannot go away while it is parked.
    if (sqd->thread)
        ret = io_wq_cpu_affinity(sqd->thread->io_uring, mask);
    io_sq_thread_unpark(sqd);
    return ret;
}

// Teardown of a ring: its work queued in the thread's worker pool is cancelled.
static bool io_sq_ring_work_cb(io_wq_work_item *work, void *data) { return work_to_req(work)->ctx == data; }

void io_sq_thread_cancel_ring_work(io_ring_ctx *ctx)
{
    io_sq_data *sqd = ctx->sq_data;
    if (!sqd)
        return;
    io_sq_thread_park(sqd);
    if (sqd->thread && sqd->thread->io_uring && sqd->thread->io_uring->tctx_workers)
        io_wq_cancel_cb(sqd->thread->io_uring->tctx_workers, io_sq_ring_work_cb, ctx, true);
    io_sq_thread_unpark(sqd);
}

} // namespace vorel
