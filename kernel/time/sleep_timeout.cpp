// Sleeping with timeouts: schedule_timeout on an on-stack timer-wheel timer that wakes the
// task, the millisecond sleeps over it, the high-resolution sleeps on an hrtimer_sleeper and
// the nanosleep core with its restart block.  A sleep never ends before its time (the wheel and
// the hrtimer queues round up); it may end earlier only by a wake-up, which the callers see in
// what is returned.  The idle task (the boot task before the first thread) cannot leave the
// run queue: it runs the other tasks and waits for interrupts until its timer has fired, or,
// with interrupts off or before the tick exists, lets the time pass as a delay.
#include <asm/delay.h>
#include <asm/ptrace.h>
#include <vorel/bug.h>
#include <vorel/clockchips.h>
#include <vorel/cpu.h>
#include <vorel/irqflags.h>
#include <vorel/delay.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/restart_block.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/syscalls.h>
#include <vorel/time.h>
#include <vorel/timekeeping.h>
#include <vorel/timer.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

struct process_timer {
    timer_list timer;
    task_struct *task;
};

void process_timeout(timer_list *t)
{
    auto *timeout = container_of_member(t, &process_timer::timer);
    wake_up_process(timeout->task);
}

bool sleeper_is_idle() { return current == idle_task(0); }

// The idle task's sleep: false when no interrupt can end it (the caller delays instead).
__always_inline bool idle_wait(bool (*done)(void *), void *arg)
{
    __set_current_state(TASK_RUNNING);
    clock_event_device *tick = tick_get_device()->evtdev;
    if (irqs_disabled() || !tick || !tick->event_handler)
        return false;
    // Both tests with interrupts off, so that none comes between them and the wait.
    for (;;) {
        local_irq_disable();
        if (done(arg))
            break;
        if (need_resched()) {
            local_irq_enable();
            schedule_idle();
            continue;
        }
        arch_cpu_idle();
        local_irq_enable();
    }
    local_irq_enable();
    return true;
}

bool process_timer_fired(void *t) { return !timer_pending(static_cast<timer_list *>(t)); }
bool sleeper_woken(void *t) { return !READ_ONCE(static_cast<hrtimer_sleeper *>(t)->task); }

long __sched schedule_timeout_state(unsigned int state, long timeout)
{
    WRITE_ONCE(current->state, state);
    return schedule_timeout(timeout);
}

} // namespace

long __sched schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "%s: wrong timeout value %lx\n", "schedule_timeout", timeout);
        dump_stack();
        WRITE_ONCE(current->state, TASK_RUNNING);
        return 0;
    }
    unsigned long expire = jiffies + unsigned(timeout);
    process_timer timer;
    timer.task = current;
    timer_setup(&timer.timer, process_timeout, 0);
    timer.timer.expires = expire;
    add_timer(&timer.timer);
    bool delayed = false;
    if (!sleeper_is_idle()) {
        schedule();
    } else if (!idle_wait(process_timer_fired, &timer.timer)) {
        for (long i = 0; i < timeout; i++)
            udelay(USEC_PER_SEC / HZ);
        delayed = true;
    }
    timer_delete_sync(&timer.timer);
    if (delayed)
        return 0; // the time passed as a delay with the tick held off
    long left = long(expire - jiffies);
    return left < 0 ? 0 : left;
}

long __sched schedule_timeout_interruptible(long timeout) { return schedule_timeout_state(TASK_INTERRUPTIBLE, timeout); }
long __sched schedule_timeout_killable(long timeout) { return schedule_timeout_state(TASK_KILLABLE, timeout); }
long __sched schedule_timeout_uninterruptible(long timeout) { return schedule_timeout_state(TASK_UNINTERRUPTIBLE, timeout); }
long __sched schedule_timeout_idle(long timeout) { return schedule_timeout_state(TASK_IDLE, timeout); }

void msleep(unsigned int msecs)
{
    long timeout = long(__msecs_to_jiffies(msecs));
    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    long timeout = long(__msecs_to_jiffies(msecs));
    while (timeout && !signal_pending(current))
        timeout = schedule_timeout_interruptible(timeout);
    return unsigned(timeout);
}

// ---- high-resolution sleeps -----------------------------------------------------------------

int __sched schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, hrtimer_mode mode, int clock_id)
{
    if (expires && !*expires) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    if (!expires) {
        schedule();
        return -EINTR;
    }
    hrtimer_sleeper t;
    hrtimer_setup_sleeper_on_stack(&t, clock_id, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    hrtimer_sleeper_start_expires(&t, mode);
    if (sleeper_is_idle()) {
        if (!idle_wait(sleeper_woken, &t)) {
            ktime_t left = ktime_sub(t.timer.softexpires, hrtimer_cb_get_time(&t.timer));
            if (left > 0)
                udelay(static_cast<unsigned long>(div_u64(u64(left) + NSEC_PER_USEC - 1, NSEC_PER_USEC)));
            t.task = nullptr; // the time has passed
        }
    } else if (likely(t.task)) {
        schedule();
    }
    hrtimer_cancel(&t.timer);
    destroy_hrtimer_on_stack(&t.timer);
    __set_current_state(TASK_RUNNING);
    return !t.task ? 0 : -EINTR;
}

int __sched schedule_hrtimeout_range(ktime_t *expires, u64 delta, hrtimer_mode mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int __sched schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode) { return schedule_hrtimeout_range(expires, 0, mode); }

void __sched usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
    ktime_t exp = ktime_add_ns(ktime_get(), u64(min) * NSEC_PER_USEC);
    u64 delta;
    if (WARN_ON_ONCE(max < min))
        delta = 0;
    else
        delta = u64(max - min) * NSEC_PER_USEC;
    for (;;) {
        __set_current_state(state);
        if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
            break;
    }
}

// A delay of any length by its best means: a busy wait up to 10 us, a high-resolution sleep
// with a quarter's slack below 4 ms, whole milliseconds beyond.
void fsleep(unsigned long usecs)
{
    if (usecs <= 10)
        udelay(usecs);
    else if (usecs < 4000)
        usleep_range_state(usecs, usecs + usecs / 4, TASK_UNINTERRUPTIBLE);
    else
        msleep(unsigned((usecs + 999) / 1000));
}

// ---- nanosleep ------------------------------------------------------------------------------

int nanosleep_copyout(restart_block *restart, timespec64 *ts)
{
    switch (restart->nanosleep.type) {
    case TT_COMPAT:
        if (put_old_timespec32(ts, restart->nanosleep.rmtp))
            return -EFAULT;
        break;
    case TT_NATIVE:
        if (put_timespec64(ts, restart->nanosleep.rmtp))
            return -EFAULT;
        break;
    default:
        BUG();
    }
    return -ERESTART_RESTARTBLOCK;
}

int __sched do_nanosleep(hrtimer_sleeper *t, hrtimer_mode mode)
{
    do {
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        hrtimer_sleeper_start_expires(t, mode);
        if (likely(t->task))
            schedule();
        hrtimer_cancel(&t->timer);
        mode = HRTIMER_MODE_ABS;
    } while (t->task && !signal_pending(current));
    __set_current_state(TASK_RUNNING);
    if (!t->task)
        return 0;
    restart_block *restart = &current->restart_block;
    if (restart->nanosleep.type != TT_NONE) {
        ktime_t rem = ktime_sub(hrtimer_get_expires(&t->timer), hrtimer_cb_get_time(&t->timer));
        if (rem <= 0)
            return 0;
        timespec64 rmt = ktime_to_timespec64(rem);
        return nanosleep_copyout(restart, &rmt);
    }
    return -ERESTART_RESTARTBLOCK;
}

long __sched hrtimer_nanosleep_restart(restart_block *restart)
{
    hrtimer_sleeper t;
    hrtimer_setup_sleeper_on_stack(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
    hrtimer_set_expires_range_ns(&t.timer, restart->nanosleep.expires, 0);
    int ret = do_nanosleep(&t, HRTIMER_MODE_ABS);
    destroy_hrtimer_on_stack(&t.timer);
    return ret;
}

long __sched hrtimer_nanosleep(ktime_t rqtp, hrtimer_mode mode, int clockid)
{
    hrtimer_sleeper t;
    hrtimer_setup_sleeper_on_stack(&t, clockid, mode);
    hrtimer_set_expires_range_ns(&t.timer, rqtp, current->timer_slack_ns);
    long ret = do_nanosleep(&t, mode);
    if (ret == -ERESTART_RESTARTBLOCK) {
        if (mode == HRTIMER_MODE_ABS) {
            ret = -ERESTARTNOHAND;
        } else {
            restart_block *restart = &current->restart_block;
            restart->fn = hrtimer_nanosleep_restart;
            restart->nanosleep.clockid = t.timer.base->clockid;
            restart->nanosleep.expires = hrtimer_get_expires(&t.timer);
        }
    }
    destroy_hrtimer_on_stack(&t.timer);
    return ret;
}

long sys_nanosleep_time32(old_timespec32 *rqtp, old_timespec32 *rmtp)
{
    timespec64 tu;
    if (get_old_timespec32(&tu, rqtp))
        return -EFAULT;
    // A valid time has 0 <= nanoseconds < 10^9: negative nanoseconds are refused too.
    if (tu.tv_sec < 0 || tu.tv_nsec < 0 || tu.tv_nsec >= long(NSEC_PER_SEC))
        return -EINVAL;
    restart_block *restart = &current->restart_block;
    restart->fn = do_no_restart_syscall;
    restart->nanosleep.type = rmtp ? TT_COMPAT : TT_NONE;
    restart->nanosleep.rmtp = rmtp;
    return hrtimer_nanosleep(timespec64_to_ktime(tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

long sys_nanosleep_time32(const pt_regs *regs)
{
    return sys_nanosleep_time32(reinterpret_cast<old_timespec32 *>(regs->gpr[3]),
                                reinterpret_cast<old_timespec32 *>(regs->gpr[4]));
}

} // namespace vorel
