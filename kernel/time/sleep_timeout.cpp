// Sleeping with timeouts.  An untimed sleep is a plain schedule.  No timer can end a timed sleep
// yet (the timer wheel and the high-resolution queues do not exist), so a timed sleep lasts at
// most one tick: the time passes as a delay of the processor, the task is set running and the
// other runnable tasks are given the processor once, and the time left is returned, as after an
// early wake-up.  Callers test their condition again and sleep on, so every wait still ends,
// by its condition or when its time has run out.  The idle task never sleeps: it only delays.
#include <asm/delay.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/workqueue.h>

namespace vorel {

static constexpr unsigned long USEC_PER_TICK = 1000000 / HZ;

// The processor is given up once: what a sleep lets the others do (queued work, the runnable
// tasks).
static void __sched sleep_delay_end()
{
    WRITE_ONCE(current->state, TASK_RUNNING);
    if (current == idle_task(0))
        return;
    run_queued_work();
    yield();
}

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
    if (timeout)
        udelay(USEC_PER_TICK);
    sleep_delay_end();
    return timeout ? timeout - 1 : 0;
}

static long __sched schedule_timeout_state(unsigned int state, long timeout)
{
    WRITE_ONCE(current->state, state);
    return schedule_timeout(timeout);
}

long __sched schedule_timeout_interruptible(long timeout) { return schedule_timeout_state(TASK_INTERRUPTIBLE, timeout); }
long __sched schedule_timeout_killable(long timeout) { return schedule_timeout_state(TASK_KILLABLE, timeout); }
long __sched schedule_timeout_uninterruptible(long timeout) { return schedule_timeout_state(TASK_UNINTERRUPTIBLE, timeout); }
long __sched schedule_timeout_idle(long timeout) { return schedule_timeout_state(TASK_IDLE, timeout); }

int __sched schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode)
{
    if (expires && !*expires) {
        WRITE_ONCE(current->state, TASK_RUNNING);
        return 0;
    }
    if (!expires) {
        schedule();
        return -EINTR;
    }
    constexpr ktime_t tick_ns = ktime_t(TICK_NSEC);
    ktime_t left = (mode & HRTIMER_MODE_REL) ? *expires : ktime_sub(*expires, ktime_get());
    if (left > 0)
        udelay((unsigned long)((min(left, tick_ns) + NSEC_PER_USEC - 1) / NSEC_PER_USEC));
    sleep_delay_end();
    return left > tick_ns ? -EINTR : 0;
}

} // namespace vorel
