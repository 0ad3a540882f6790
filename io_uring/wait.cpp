// The completion wait of io_uring_enter: until a number of CQEs are there, with a timeout, a
// minimum wait (after which one CQE is enough), a temporary signal mask and I/O-wait
// accounting.  It runs task work as it goes, moves overflowed entries into the CQ and reports a
// lost entry once as -EBADR.
#include "io_uring.h"

#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {

// Puts the calling task to sleep until the CQ tail reaches a target, a timeout request fires, the
// deadline passes or a signal arrives. __io_cqring_wait fills a cq_waiter on its stack and loops:
// publish what it waits for, sleep through io_cqring_wait_schedule, run pending work, check again.
// The wake function and the two timer callbacks reach the same cq_waiter from other contexts, so
// it must be off the queue and its timer cancelled before the function returns. On rings with
// SETUP_DEFERRED_WORK no queue entry is used; ctx->wait_target says how much is awaited.
struct cq_waiter {
    wait_queue_entry wq;
    io_ring_ctx *ctx;
    task_struct *task;
    // CQ tail at which the wait is satisfied; lowered to min_tail + 1 once the minimum wait has
    // passed.
    u32 target_tail;
    u32 min_tail;
    // Value of ctx->cq_timeouts at the start; any change ends the wait, even with too few CQEs.
    u32 timeouts_seen;
    bool hit_timeout;
    bool min_expired; // the minimum wait ended: one CQE is enough from now on
    s64 min_wait;
    ktime_t deadline;
    ktime_t start;
    hrtimer t;
    bool count_iowait;
};

// The signed difference survives the wrap of the 32-bit tail: with target 2 and tail 0xffffffff it
// is -3, so the wait goes on, where an unsigned compare would end it.
bool io_should_wake(cq_waiter *w)
{
    io_ring_ctx *ctx = w->ctx;
    s32 dist = s32(READ_ONCE(ctx->ring_header->cq_tail) - w->target_tail);
    return dist >= 0 || READ_ONCE(ctx->cq_timeouts) != w->timeouts_seen;
}

// Leaves the task asleep and queued unless the target is met or the ring has work that only the
// task itself can run.
int io_wake_function(wait_queue_entry *curr, unsigned mode, int wake_flags, void *key)
{
    cq_waiter *w = container_of(curr, cq_waiter, wq);
    if (io_should_wake(w) || io_has_work(w->ctx))
        return autoremove_wake_function(curr, mode, wake_flags, key);
    return -1;
}

hrtimer_restart io_cqring_timer_wakeup(hrtimer *timer)
{
    cq_waiter *w = container_of(timer, cq_waiter, t);
    WRITE_ONCE(w->hit_timeout, true);
    wake_up_process(w->task);
    return HRTIMER_NORESTART;
}

// End of the minimum wait. The task is woken if there is no later deadline, if work is pending or
// if any CQE is there; otherwise it sleeps on and the same timer is re-armed for the deadline.
hrtimer_restart io_cqring_min_timer_wakeup(hrtimer *timer)
{
    cq_waiter *w = container_of(timer, cq_waiter, t);
    io_ring_ctx *ctx = w->ctx;
    bool wake = w->deadline == KTIME_MAX || w->deadline <= w->start + w->min_wait || io_has_work(ctx) ||
                READ_ONCE(ctx->ring_header->cq_tail) != w->min_tail || io_cqring_events(ctx);
    if (!wake && (ctx->flags & SETUP_DEFERRED_WORK)) {
        WRITE_ONCE(ctx->wait_target, 1);
        if (io_local_work_pending(ctx))
            wake = true;
    }
    if (wake) {
        WRITE_ONCE(w->min_expired, true);
        wake_up_process(w->task);
        return HRTIMER_NORESTART;
    }
    // From now on the next CQE ends the wait, up to the deadline.
    w->target_tail = w->min_tail + 1;
    timer->function = io_cqring_timer_wakeup;
    hrtimer_set_expires_range_ns(timer, w->deadline, 0);
    return HRTIMER_RESTART;
}

int io_cqring_schedule_timeout(cq_waiter *w)
{
    ktime_t expires;
    if (w->min_wait) {
        expires = w->start + w->min_wait;
        hrtimer_setup_on_stack(&w->t, io_cqring_min_timer_wakeup, w->ctx->clockid, HRTIMER_MODE_ABS);
    } else {
        expires = w->deadline;
        hrtimer_setup_on_stack(&w->t, io_cqring_timer_wakeup, w->ctx->clockid, HRTIMER_MODE_ABS);
    }
    hrtimer_set_expires_range_ns(&w->t, expires, 0);
    hrtimer_start(&w->t, expires, HRTIMER_MODE_ABS);
    if (!READ_ONCE(w->hit_timeout) && !READ_ONCE(w->min_expired))
        schedule();
    // The timer lies on the waiting task's stack, so it must be stopped, with no callback still
    // running, before that frame goes.
    hrtimer_cancel(&w->t);
    destroy_hrtimer_on_stack(&w->t);
    __set_current_state(TASK_RUNNING);
    return READ_ONCE(w->hit_timeout) ? -ETIME : 0;
}

// Returns 0 without sleeping when there is something for the caller's loop to handle; the loop
// then does the work and tests again.
__always_inline int io_cqring_wait_schedule(io_ring_ctx *ctx, cq_waiter *w)
{
    if (READ_ONCE(ctx->cq_check))
        return 0;
    if (io_local_work_pending(ctx) || task_work_pending(current))
        return 0;
    // A real signal ends the wait; a task-work notification only makes it run the work.
    if (task_sigpending(current))
        return -EINTR;
    if (io_should_wake(w))
        return 0;
    int ret = 0;
    io_task_ctx *tctx = current->io_uring;
    // Counts as I/O wait only while the task has requests in flight; an idle ring would otherwise
    // look like a busy disk.
    bool iowait = w->count_iowait && tctx && atomic64_read(&tctx->inflight);
    int token = iowait ? io_schedule_prepare() : 0;
    if (w->deadline == KTIME_MAX && !w->min_wait)
        schedule();
    else
        ret = io_cqring_schedule_timeout(w);
    if (iowait)
        io_schedule_finish(token);
    return ret;
}

} // namespace

int __io_cqring_wait(io_ring_ctx *ctx, int min_events, u32 flags, io_wait_args *args)
{
    // More CQEs than the ring holds could never be there at once. A negative count becomes huge as
    // u32 and is cut down too.
    if (u32(min_events) > ctx->cq_entries)
        min_events = int(ctx->cq_entries);
    if ((ctx->flags & SETUP_DEFERRED_WORK) && ctx->submitter != current)
        return -EEXIST;
    if (io_local_work_pending(ctx))
        io_run_local_work(ctx, min_events, min_events > 20 ? min_events : 20);
    io_run_task_work();
    if (test_bit(0, &ctx->cq_check))
        io_cqring_do_overflow_flush(ctx);
    if (io_cqring_events(ctx) >= u32(min_events))
        return 0;

    cq_waiter w;
    init_waitqueue_func_entry(&w.wq, io_wake_function);
    w.wq.private_ = current;
    w.ctx = ctx;
    w.task = current;
    // Counted from the head, so unread CQEs count towards the target: head 100 and min_events 8
    // give 108, and with the tail at 105 three more are needed.
    w.target_tail = READ_ONCE(ctx->ring_header->cq_head) + u32(min_events);
    w.min_tail = READ_ONCE(ctx->ring_header->cq_tail);
    w.timeouts_seen = READ_ONCE(ctx->cq_timeouts);
    w.hit_timeout = false;
    w.min_expired = false;
    w.min_wait = args->min_wait_ns;
    w.deadline = KTIME_MAX;
    // The start time serves a timeout or a minimum wait only.
    w.start = 0;
    if (args->has_timeout || w.min_wait)
        w.start = ctx->clockid == CLOCK_BOOTTIME ? ktime_get_boottime() : ktime_get();
    w.count_iowait = !(flags & ENTER_NO_IOWAIT);
    // A relative timeout is added to the start time and saturates: one that would pass KTIME_MAX
    // means no deadline instead of wrapping into the past.
    if (args->has_timeout) {
        if (flags & ENTER_ABS_TIMER)
            w.deadline = args->timeout_ns;
        else
            w.deadline = args->timeout_ns >= KTIME_MAX - w.start ? KTIME_MAX : w.start + args->timeout_ns;
    }
    if (args->sigmask) {
        int err = set_user_sigmask(args->sigmask, args->sigmask_size);
        if (err)
            return err;
    }
    // Before sleeping, the ring's network queues are polled for a while.
    if (io_napi(ctx)) {
        io_napi_wait nw = {w.target_tail, w.timeouts_seen, w.deadline, 0, false};
        __io_napi_busy_loop(ctx, &nw);
    }
    int ret = 0;
    while (true) {
        if (READ_ONCE(w.min_expired) && w.min_wait) {
            // After the minimum wait the next CQE ends the wait, up to the deadline.
            w.target_tail = w.min_tail + 1;
            w.min_wait = 0;
        }
        // CQEs still lacking: target 108 and tail 105 give 3. It can be zero or negative once the
        // tail has passed the target, hence the floor of 1 for wait_target below.
        u32 nr_wait = w.target_tail - READ_ONCE(ctx->ring_header->cq_tail);
        if (w.min_expired)
            nr_wait = 1;
        if (ctx->flags & SETUP_DEFERRED_WORK) {
            WRITE_ONCE(ctx->wait_target, s32(nr_wait) > 0 ? nr_wait : 1);
            set_current_state(TASK_INTERRUPTIBLE);
        } else {
            // Repeated on each pass, since a wake-up takes the entry off the queue.
            prepare_to_wait_exclusive(&ctx->cq_wait, &w.wq, TASK_INTERRUPTIBLE);
        }
        ret = io_cqring_wait_schedule(ctx, &w);
        __set_current_state(TASK_RUNNING);
        WRITE_ONCE(ctx->wait_target, 0xffffffffu);
        if (io_local_work_pending(ctx))
            io_run_local_work(ctx, int(nr_wait), int(nr_wait));
        io_run_task_work();
        // Tested only after the work has run, so that requests ready when the timeout struck still
        // get their CQEs posted in this call.
        if (ret < 0)
            break;
        if (test_bit(0, &ctx->cq_check))
            io_cqring_do_overflow_flush(ctx);
        if (test_bit(1, &ctx->cq_check)) {
            ret = -EBADR;
            break;
        }
        if (io_should_wake(&w)) {
            ret = 0;
            break;
        }
        cond_resched();
    }
    if (!(ctx->flags & SETUP_DEFERRED_WORK))
        finish_wait(&ctx->cq_wait, &w.wq);
    // After -EINTR the temporary mask stays for now, so that the signal that ended the wait can be
    // delivered under it.
    if (args->sigmask)
        restore_saved_sigmask_unless(ret == -EINTR);
    // Any CQE present hides the error: a timeout with one of eight events there returns 0, and the
    // caller finds the count in the ring.
    return io_cqring_events(ctx) ? 0 : ret;
}

} // namespace vorel
