// The rt_mutex operations of the priority-inheritance futexes: trylock and unlock on the bare
// lock, and the proxy operations, which queue a task other than the caller on a lock (with a
// full chain walk, so that a cycle is reported instead of entered), let the queued task wait
// for it and clean up after a wait that did not end with the lock.
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/rtmutex.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>

#include "rtmutex_common.h"
#include "unlock_wake.h"

namespace vorel {

using namespace rtmutex_internal;

int rt_mutex_futex_trylock(rt_mutex_base *lock) { return rt_mutex_slowtrylock(lock); }
int __rt_mutex_futex_trylock(rt_mutex_base *lock) { return __rt_mutex_slowtrylock(lock); }

bool __rt_mutex_futex_unlock(rt_mutex_base *lock, wake_q_head *wake_q)
{
    if (!rt_mutex_has_waiters(lock)) {
        atomic_long_set(&lock->owner, 0);
        return false;
    }
    mark_wakeup_next_waiter(wake_q, lock);
    return true;
}

void rt_mutex_futex_unlock(rt_mutex_base *lock)
{
    DEFINE_WAKE_Q(wake_q);
    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    bool postunlock = __rt_mutex_futex_unlock(lock, &wake_q);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    if (postunlock)
        rt_mutex_postunlock(&wake_q);
}

void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *proxy_owner)
{
    rt_mutex_base_init(lock);
    rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(rt_mutex_base *lock) { rt_mutex_clear_owner(lock); }

int __rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task, wake_q_head *wake_q)
{
    if (try_to_take_rt_mutex(lock, task, nullptr))
        return 1;
    int ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK, wake_q);
    // The owner left while the chain was walked: the waiter takes the lock when it runs.
    if (ret && !rt_mutex_owner(lock))
        ret = 0;
    return ret;
}

int rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task)
{
    DEFINE_WAKE_Q(wake_q);
    raw_spin_lock_irq(&lock->wait_lock);
    int ret = __rt_mutex_start_proxy_lock(lock, waiter, task, &wake_q);
    if (ret < 0)
        remove_waiter(lock, waiter);
    raw_spin_unlock_irq_wake(&lock->wait_lock, &wake_q);
    return ret;
}

int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter)
{
    DEFINE_WAKE_Q(wake_q);
    raw_spin_lock_irq(&lock->wait_lock);
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = rt_mutex_slowlock_block(lock, TASK_INTERRUPTIBLE, to, waiter, &wake_q);
    fixup_rt_mutex_waiters(lock);
    raw_spin_unlock_irq_wake(&lock->wait_lock, &wake_q);
    return ret;
}

bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
    bool cleanup = false;
    raw_spin_lock_irq(&lock->wait_lock);
    // The lock may have been released to us after the wait ended: take it then.
    try_to_take_rt_mutex(lock, current, waiter);
    if (rt_mutex_owner(lock) != current) {
        remove_waiter(lock, waiter);
        cleanup = true;
    }
    fixup_rt_mutex_waiters(lock);
    raw_spin_unlock_irq(&lock->wait_lock);
    return cleanup;
}

} // namespace vorel
