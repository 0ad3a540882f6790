// Counting semaphores.  Everything happens under the semaphore's lock with interrupts off; a
// sleeper releases it while it sleeps and learns of its grant from its waiter's up flag, which
// up sets before the wake-up (performed after the lock is released).
#include <vorel/compiler.h>
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/semaphore.h>
#include <vorel/signal.h>

#include "waiter_list.h"

namespace vorel {

namespace {

// Out of line: a granted waiter is unlinked by up, which the compiler cannot follow, so it would
// take the queued address of the waiter on the sleeper's stack for one left behind.
noinline void sem_queue_waiter(semaphore *sem, semaphore_waiter *waiter)
{
    waiter_add_tail(&sem->first_waiter, waiter);
}

int ___down_common(semaphore *sem, unsigned int state, long timeout)
{
    semaphore_waiter waiter;
    waiter.task = current;
    waiter.up = false;
    sem_queue_waiter(sem, &waiter);
    int ret;
    for (;;) {
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        if (timeout <= 0) {
            ret = -ETIME;
            break;
        }
        __set_current_state(state);
        raw_spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->lock);
        if (waiter.up)
            return 0;
    }
    waiter_del(&sem->first_waiter, &waiter);
    return ret;
}

int __down_common(semaphore *sem, unsigned int state, long timeout)
{
    unsigned long flags;
    int ret = 0;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        ret = ___down_common(sem, state, timeout);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return ret;
}

} // namespace

void sema_init(semaphore *sem, int val)
{
    raw_spin_lock_init(&sem->lock);
    sem->count = val;
    sem->first_waiter = nullptr;
}

void down(semaphore *sem) { __down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_interruptible(semaphore *sem) { return __down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_killable(semaphore *sem) { return __down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }
int down_timeout(semaphore *sem, long timeout) { return __down_common(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    int count = sem->count - 1;
    if (likely(count >= 0))
        sem->count = count;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return count < 0;
}

void up(semaphore *sem)
{
    DEFINE_WAKE_Q(wake_q);
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (semaphore_waiter *waiter = sem->first_waiter) {
        waiter_del(&sem->first_waiter, waiter);
        waiter->up = true;
        wake_q_add(&wake_q, waiter->task);
    } else {
        sem->count++;
    }
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    wake_up_q(&wake_q);
}

task_struct *sem_last_holder(semaphore *) { return nullptr; }

} // namespace vorel
