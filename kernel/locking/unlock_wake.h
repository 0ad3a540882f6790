// Releasing a sleeping lock's wait lock and then waking the tasks gathered under it:
// preemption stays off across both, so that a woken task cannot run before the whole queue has
// been processed.  The queue is empty again afterwards.
#pragma once

#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>

namespace vorel {

inline void raw_spin_unlock_irqrestore_wake(raw_spinlock_t *lock, unsigned long flags, wake_q_head *wake_q)
{
    preempt_disable();
    raw_spin_unlock_irqrestore(lock, flags);
    wake_up_q(wake_q);
    wake_q_init(wake_q);
    preempt_enable();
}

inline void raw_spin_unlock_irq_wake(raw_spinlock_t *lock, wake_q_head *wake_q)
{
    preempt_disable();
    raw_spin_unlock_irq(lock);
    wake_up_q(wake_q);
    wake_q_init(wake_q);
    preempt_enable();
}

} // namespace vorel
