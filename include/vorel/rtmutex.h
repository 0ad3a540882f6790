// Priority-inheritance mutexes.  Waiters queue by priority (ordinary tasks all count as 120, so
// they keep arrival order) and the owner runs at the priority of its highest waiter, along the
// whole chain of tasks blocked on rt_mutexes.  The proxy operations queue a task other than the
// caller and hand a lock over, for the priority-inheritance futexes.
#pragma once

#include <vorel/atomic.h>
#include <vorel/rbtree.h>
#include <vorel/spinlock_types.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;
struct ctl_table;

// owner: the owning task's address, bit 0 set while waiters exist (or a locker is about to
// queue); 1 alone: released to the top waiter, which has not taken it yet.
constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1;

struct rt_mutex_base {
    rbtree_root_cached waiters;
    atomic_long_t owner;
    raw_spinlock_t wait_lock;
};

struct rt_mutex {
    rt_mutex_base rtmutex;
};

#define DEFINE_RT_MUTEX(name) ::vorel::rt_mutex name = {}

struct rt_waiter_node {
    rbtree_node entry;
    int prio;
    u64 deadline;
};

// A task's place in a lock's queue (tree) and, as the lock's top waiter, in the owner's
// pi_waiters (pi_tree).  A node outside a tree points at itself.
struct rt_mutex_waiter {
    rt_waiter_node tree;
    rt_waiter_node pi_tree;
    task_struct *task;
    rt_mutex_base *lock;
    unsigned int wake_state;
};

enum rtmutex_chainwalk {
    RT_MUTEX_MIN_CHAINWALK,
    RT_MUTEX_FULL_CHAINWALK,
};

// The longest chain the walk follows before it calls it a deadlock ("max_lock_depth").
extern int max_lock_depth;
// The sysctl entry of max_lock_depth (mode 0644, plain integer), for the "kernel" directory.
extern const ctl_table rtmutex_sysctl_table[];

void rt_mutex_base_init(rt_mutex_base *lock);
void __rt_mutex_init(rt_mutex *lock, const char *name, void *key);
inline void rt_mutex_init(rt_mutex *lock) { __rt_mutex_init(lock, nullptr, nullptr); }

inline task_struct *rt_mutex_owner(rt_mutex_base *lock)
{
    return reinterpret_cast<task_struct *>(atomic_long_read(&lock->owner) & ~long(RT_MUTEX_HAS_WAITERS));
}
inline bool rt_mutex_base_is_locked(rt_mutex_base *lock) { return atomic_long_read(&lock->owner) != 0; }
inline bool rt_mutex_is_locked(rt_mutex *lock) { return rt_mutex_base_is_locked(&lock->rtmutex); }

void rt_mutex_lock(rt_mutex *lock);
// 0, or -EINTR when a signal (killable: SIGKILL) arrived first.
int rt_mutex_lock_interruptible(rt_mutex *lock);
int rt_mutex_lock_killable(rt_mutex *lock);
// 1 when the caller now owns the lock.
int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);

// Waiter order: a goes before b when more important, or (deadline tasks) due earlier.
bool rt_waiter_node_less(const rt_waiter_node *a, const rt_waiter_node *b);
bool rt_waiter_node_equal(const rt_waiter_node *a, const rt_waiter_node *b);
void rt_mutex_init_waiter(rt_mutex_waiter *waiter);

// Re-walks the chain after p's priority changed.
void rt_mutex_adjust_pi(task_struct *p);

// The futex side: trylock and unlock with the wait lock held or not, the proxy operations.
int rt_mutex_futex_trylock(rt_mutex_base *lock);
int __rt_mutex_futex_trylock(rt_mutex_base *lock);
bool __rt_mutex_futex_unlock(rt_mutex_base *lock, wake_q_head *wake_q);
void rt_mutex_futex_unlock(rt_mutex_base *lock);
void rt_mutex_postunlock(wake_q_head *wake_q);
void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex_base *lock);
// 1: task took the lock at once; 0: queued; -EDEADLK: queuing would close a cycle.
int __rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task, wake_q_head *wake_q);
int rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task);
// 0 (the caller owns the lock), -EINTR or -ETIMEDOUT (still queued: clean up).
int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter);
// true when the waiter did not get the lock and was removed.
bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter);

} // namespace vorel
