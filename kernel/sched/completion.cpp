// Completions over simple wait queues.  done and the queue change only under the queue lock
// (interrupts off, preemption count raised), so complete and complete_all may run in interrupt
// handlers.  Each complete adds one count and wakes at most one waiter; each successful wait
// consumes one; complete_all makes the completion done for good.
#include "sched.h"

#include <vorel/completion.h>
#include <vorel/errno.h>
#include <vorel/signal.h>

namespace vorel {

void complete_with_flags(completion *x, int wake_flags)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&x->wait.lock, flags);
    if (x->done != COMPLETION_DONE_FOREVER)
        x->done++;
    swake_up_locked(&x->wait, wake_flags);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete(completion *x) { complete_with_flags(x, 0); }
void complete_on_current_cpu(completion *x) { complete_with_flags(x, WF_CURRENT_CPU); }

void complete_all(completion *x)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&x->wait.lock, flags);
    x->done = COMPLETION_DONE_FOREVER;
    swake_up_all_locked(&x->wait);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Lock held on entry and on return.  done is tested again after the loop, so a completion that
// arrives as the time runs out still counts; a successful wait never reports 0.
static long __sched do_wait_for_common(completion *x, long (*action)(long), long timeout, int state)
{
    if (!x->done) {
        swait_queue wait;
        init_swait_queue(&wait, current);
        do {
            if (signal_pending_state(unsigned(state), current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            __prepare_to_swait(&x->wait, &wait);
            WRITE_ONCE(current->state, u32(state));
            raw_spin_unlock_irq(&x->wait.lock);
            timeout = action(timeout);
            raw_spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        __finish_swait(&x->wait, &wait);
        if (!x->done)
            return timeout;
    }
    if (x->done != COMPLETION_DONE_FOREVER)
        x->done--;
    return timeout ? timeout : 1;
}

static long __sched __wait_for_common(completion *x, long (*action)(long), long timeout, int state)
{
    raw_spin_lock_irq(&x->wait.lock);
    timeout = do_wait_for_common(x, action, timeout, state);
    raw_spin_unlock_irq(&x->wait.lock);
    return timeout;
}

static long __sched wait_for_common(completion *x, long timeout, int state)
{
    return __wait_for_common(x, schedule_timeout, timeout, state);
}

static long __sched wait_for_common_io(completion *x, long timeout, int state)
{
    return __wait_for_common(x, io_schedule_timeout, timeout, state);
}

// The untimed forms report only a signal; every other result means the completion came.
static int untimed_result(long t) { return t == -ERESTARTSYS ? -ERESTARTSYS : 0; }

void __sched wait_for_completion(completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

void __sched wait_for_completion_io(completion *x)
{
    wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long __sched wait_for_completion_timeout(completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common(x, long(timeout), TASK_UNINTERRUPTIBLE);
}

unsigned long __sched wait_for_completion_io_timeout(completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common_io(x, long(timeout), TASK_UNINTERRUPTIBLE);
}

int __sched wait_for_completion_interruptible(completion *x)
{
    return untimed_result(wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE));
}

long __sched wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, long(timeout), TASK_INTERRUPTIBLE);
}

int __sched wait_for_completion_killable(completion *x)
{
    return untimed_result(wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE));
}

int __sched wait_for_completion_state(completion *x, unsigned int state)
{
    return untimed_result(wait_for_common(x, MAX_SCHEDULE_TIMEOUT, int(state)));
}

long __sched wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, long(timeout), TASK_KILLABLE);
}

bool try_wait_for_completion(completion *x)
{
    // Without the lock first: nothing to take means nothing to do.
    if (!READ_ONCE(x->done))
        return false;
    bool ret = true;
    unsigned long flags;
    raw_spin_lock_irqsave(&x->wait.lock, flags);
    if (!x->done)
        ret = false;
    else if (x->done != COMPLETION_DONE_FOREVER)
        x->done--;
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

bool completion_done(completion *x)
{
    if (!READ_ONCE(x->done))
        return false;
    // A complete that raised done may still be inside its lock hold, about to touch x: wait
    // until it has released the lock, so that the caller may free x.
    unsigned long flags;
    raw_spin_lock_irqsave(&x->wait.lock, flags);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return true;
}

} // namespace vorel
