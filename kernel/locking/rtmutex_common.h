// The rt_mutex steps that the lock operations and the proxy operations share
// (kernel/locking/rtmutex.cpp).  Callers hold the lock's wait lock unless noted.
#pragma once

#include <vorel/rtmutex.h>

namespace vorel {

struct hrtimer_sleeper;
struct wake_q_head;

namespace rtmutex_internal {

bool rt_mutex_has_waiters(rt_mutex_base *lock);
rt_mutex_waiter *rt_mutex_top_waiter(rt_mutex_base *lock);
bool task_has_pi_waiters(task_struct *p);
rt_mutex_waiter *task_top_pi_waiter(task_struct *p);
void rt_mutex_set_owner(rt_mutex_base *lock, task_struct *owner);
void rt_mutex_clear_owner(rt_mutex_base *lock);
void fixup_rt_mutex_waiters(rt_mutex_base *lock);
bool try_to_take_rt_mutex(rt_mutex_base *lock, task_struct *task, rt_mutex_waiter *waiter);
int task_blocks_on_rt_mutex(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task,
                            rtmutex_chainwalk chwalk, wake_q_head *wake_q);
void remove_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter);
int rt_mutex_slowlock_block(rt_mutex_base *lock, unsigned int state, hrtimer_sleeper *timeout,
                            rt_mutex_waiter *waiter, wake_q_head *wake_q);
void mark_wakeup_next_waiter(wake_q_head *wake_q, rt_mutex_base *lock);
int __rt_mutex_slowtrylock(rt_mutex_base *lock);
// Takes the wait lock itself.
int rt_mutex_slowtrylock(rt_mutex_base *lock);
// Called without locks, holding a reference to task (dropped on return).
int rt_mutex_adjust_prio_chain(task_struct *task, rtmutex_chainwalk chwalk, rt_mutex_base *orig_lock,
                               rt_mutex_base *next_lock, rt_mutex_waiter *orig_waiter, task_struct *top_task);

} // namespace rtmutex_internal
} // namespace vorel
