// Sleeping on a wait queue whose lock the caller holds with interrupts off: the waits of the
// event files (eventfd, timerfd), whose state changes under that same lock.
#pragma once

#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>

namespace vorel {

// Sleeps interruptibly on wq, as a non-exclusive waiter, until cond() holds; the lock is
// dropped while the task sleeps and held again on return.  0, or -ERESTARTSYS when a signal
// came first.
template <typename Cond> int wait_event_interruptible_locked_irq(wait_queue_head *wq, Cond cond)
{
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    __add_wait_queue(wq, &wait);
    int ret = 0;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (cond())
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&wq->lock);
        schedule();
        spin_lock_irq(&wq->lock);
    }
    __remove_wait_queue(wq, &wait);
    __set_current_state(TASK_RUNNING);
    return ret;
}

} // namespace vorel
