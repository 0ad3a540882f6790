// Priority-inheritance mutexes: the waiter trees, taking and blocking, the chain walk that
// carries a waiter's priority through every owner it waits behind, and the lock and unlock
// paths.  Lock order: a lock's wait_lock, then a task's pi_lock, then the run queue's lock.
// The chain walk holds at most one wait_lock and one pi_lock at a time and checks its position
// again after each step, since it drops both between steps; it keeps the task it visits alive
// with a reference.  The owner word changes only by compare-and-swap or exchange, so the fast
// paths are one compare-and-swap and a slow path that sets the waiters bit first forces a
// concurrent fast unlock into the slow path.
#include <vorel/init.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rtmutex.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>

#include "rtmutex_common.h"
#include "unlock_wake.h"

namespace vorel {

constinit int max_lock_depth = 1024;

constexpr ctl_table rtmutex_sysctl_table[] = {
    {"max_lock_depth", &max_lock_depth, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

static int init_rtmutex_sysctl()
{
    register_sysctl_init("kernel", rtmutex_sysctl_table);
    return 0;
}
core_initcall(init_rtmutex_sysctl);

// ---- the owner word and the trees -----------------------------------------------------------

namespace {

long owner_word(task_struct *t) { return long(reinterpret_cast<uintptr_t>(t)); }

// Ordinary tasks all wait as 120, so they keep arrival order among themselves.
int __waiter_prio(task_struct *task)
{
    int prio = task->prio;
    return prio < MAX_RT_PRIO ? prio : DEFAULT_PRIO;
}

rt_waiter_node task_node(task_struct *task) { return {{}, __waiter_prio(task), task->dl.deadline}; }

bool node_less(const rbtree_node *a, const rbtree_node *b)
{
    return rt_waiter_node_less(container_of(const_cast<rbtree_node *>(a), rt_waiter_node, entry),
                               container_of(const_cast<rbtree_node *>(b), rt_waiter_node, entry));
}

// Takes a node out of its tree (if it is in one), leaving it pointing at itself.
void erase_node(rt_waiter_node *node, rbtree_root_cached *root)
{
    if (RB_EMPTY_NODE(&node->entry))
        return;
    rb_erase_cached(&node->entry, root);
    RB_CLEAR_NODE(&node->entry);
}

} // namespace

bool rt_waiter_node_less(const rt_waiter_node *a, const rt_waiter_node *b)
{
    if (a->prio < b->prio)
        return true;
    if (a->prio < 0 && a->prio == b->prio)
        return s64(a->deadline - b->deadline) < 0;
    return false;
}

bool rt_waiter_node_equal(const rt_waiter_node *a, const rt_waiter_node *b)
{
    if (a->prio != b->prio)
        return false;
    return a->prio >= 0 || a->deadline == b->deadline;
}

void rt_mutex_init_waiter(rt_mutex_waiter *waiter)
{
    *waiter = rt_mutex_waiter{};
    RB_CLEAR_NODE(&waiter->tree.entry);
    RB_CLEAR_NODE(&waiter->pi_tree.entry);
    waiter->wake_state = TASK_NORMAL;
}

void rt_mutex_base_init(rt_mutex_base *lock)
{
    lock->waiters = rbtree_root_cached{};
    atomic_long_set(&lock->owner, 0);
}

void __rt_mutex_init(rt_mutex *lock, const char *, void *) { rt_mutex_base_init(&lock->rtmutex); }

namespace rtmutex_internal {

bool rt_mutex_has_waiters(rt_mutex_base *lock) { return !RB_EMPTY_ROOT(&lock->waiters.root); }

// The top waiter, or null for an empty tree; a waiter of another lock there is fatal.
rt_mutex_waiter *rt_mutex_top_waiter(rt_mutex_base *lock)
{
    rbtree_node *leftmost = rb_first_cached(&lock->waiters);
    if (!leftmost)
        return nullptr;
    rt_mutex_waiter *w = container_of(leftmost, rt_mutex_waiter, tree.entry);
    BUG_ON(w->lock != lock);
    return w;
}

bool task_has_pi_waiters(task_struct *p) { return !RB_EMPTY_ROOT(&p->pi_waiters.root); }

rt_mutex_waiter *task_top_pi_waiter(task_struct *p)
{
    return container_of(rb_first_cached(&p->pi_waiters), rt_mutex_waiter, pi_tree.entry);
}

rt_mutex_base *task_blocked_on_lock(task_struct *p) { return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr; }

void rt_mutex_enqueue(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
    rb_add_cached(&waiter->tree.entry, &lock->waiters, node_less);
}

void rt_mutex_dequeue(rt_mutex_base *lock, rt_mutex_waiter *waiter) { erase_node(&waiter->tree, &lock->waiters); }

// The waiter enters the owner's pi_waiters with the priority it has in the lock's tree.
void rt_mutex_enqueue_pi(task_struct *task, rt_mutex_waiter *waiter)
{
    waiter->pi_tree.prio = waiter->tree.prio;
    waiter->pi_tree.deadline = waiter->tree.deadline;
    rb_add_cached(&waiter->pi_tree.entry, &task->pi_waiters, node_less);
}

void rt_mutex_dequeue_pi(task_struct *task, rt_mutex_waiter *waiter) { erase_node(&waiter->pi_tree, &task->pi_waiters); }

void waiter_update_prio(rt_mutex_waiter *waiter, task_struct *task)
{
    waiter->tree.prio = __waiter_prio(task);
    waiter->tree.deadline = task->dl.deadline;
}

// The owner's effective priority after its pi_waiters' top changed.
void rt_mutex_adjust_prio(task_struct *p)
{
    rt_mutex_setprio(p, task_has_pi_waiters(p) ? task_top_pi_waiter(p)->task : nullptr);
}

void rt_mutex_set_owner(rt_mutex_base *lock, task_struct *owner)
{
    long val = owner_word(owner);
    if (rt_mutex_has_waiters(lock))
        val |= long(RT_MUTEX_HAS_WAITERS);
    atomic_long_xchg(&lock->owner, val);
}

void rt_mutex_clear_owner(rt_mutex_base *lock)
{
    atomic_long_set(&lock->owner, rt_mutex_has_waiters(lock) ? long(RT_MUTEX_HAS_WAITERS) : 0);
}

void mark_rt_mutex_waiters(rt_mutex_base *lock)
{
    long owner = atomic_long_read(&lock->owner);
    while (!atomic_long_try_cmpxchg(&lock->owner, &owner, owner | long(RT_MUTEX_HAS_WAITERS))) {
    }
}

// A waiters bit left behind by a locker that went away without queuing.
void fixup_rt_mutex_waiters(rt_mutex_base *lock)
{
    if (rt_mutex_has_waiters(lock))
        return;
    long owner = atomic_long_read(&lock->owner);
    if (owner & long(RT_MUTEX_HAS_WAITERS))
        atomic_long_set(&lock->owner, owner & ~long(RT_MUTEX_HAS_WAITERS));
}

bool rt_mutex_cmpxchg_acquire(rt_mutex_base *lock, task_struct *old, task_struct *n)
{
    long o = owner_word(old);
    return atomic_long_try_cmpxchg(&lock->owner, &o, owner_word(n));
}

} // namespace rtmutex_internal

using namespace rtmutex_internal;

// ---- the chain walk -------------------------------------------------------------------------

namespace {

constinit int prev_max_lock_depth = 1024;

// A waiter can steal the lock from the top waiter only by going before it.
bool rt_mutex_steal(rt_mutex_waiter *waiter, rt_mutex_waiter *top)
{
    return !top || waiter == top || rt_waiter_node_less(&waiter->tree, &top->tree);
}

// The end of one step of the walk, at the owner of lock (pi_lock and wait_lock held): notes
// the lock the owner waits on (returned) and lock's top waiter, and releases both locks.
rt_mutex_base *chain_step_done(task_struct *owner, rt_mutex_base *lock, rt_mutex_waiter **top_waiter)
{
    rt_mutex_base *next_lock = task_blocked_on_lock(owner);
    *top_waiter = rt_mutex_top_waiter(lock);
    raw_spin_unlock(&owner->pi_lock);
    raw_spin_unlock_irq(&lock->wait_lock);
    return next_lock;
}

} // namespace

namespace rtmutex_internal {

int rt_mutex_adjust_prio_chain(task_struct *task, rtmutex_chainwalk chwalk, rt_mutex_base *orig_lock,
                               rt_mutex_base *next_lock, rt_mutex_waiter *orig_waiter, task_struct *top_task)
{
    rt_mutex_waiter *top_waiter = orig_waiter;
    bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
    bool requeue = true;
    int depth = 0;
    int ret = 0;
    for (;;) {
        if (++depth > max_lock_depth) {
            if (prev_max_lock_depth != max_lock_depth) {
                prev_max_lock_depth = max_lock_depth;
                pr_warn("Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
                        top_task->pid);
            }
            put_task_struct(task);
            return -EDEADLK;
        }
        raw_spin_lock_irq(&task->pi_lock);
        rt_mutex_waiter *waiter = task->pi_blocked_on;
        // The chain changed under us: the task runs again, the lock we started from was
        // released, or the task now waits on another lock.
        if (!waiter || (orig_waiter && !rt_mutex_owner(orig_lock)) || next_lock != waiter->lock)
            goto out_unlock_pi;
        if (top_waiter) {
            if (!task_has_pi_waiters(task))
                goto out_unlock_pi;
            if (top_waiter != task_top_pi_waiter(task)) {
                if (!detect_deadlock)
                    goto out_unlock_pi;
                requeue = false;
            }
        }
        {
            rt_waiter_node now = task_node(task);
            if (rt_waiter_node_equal(&waiter->tree, &now)) {
                if (!detect_deadlock)
                    goto out_unlock_pi;
                requeue = false;
            }
        }
        {
            rt_mutex_base *lock = waiter->lock;
            raw_spin_lock(&lock->wait_lock);
            if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
                raw_spin_unlock(&lock->wait_lock);
                ret = -EDEADLK;
                goto out_unlock_pi;
            }
            if (!requeue) {
                raw_spin_unlock(&task->pi_lock);
                put_task_struct(task);
                task_struct *owner = rt_mutex_owner(lock);
                if (!owner) {
                    raw_spin_unlock_irq(&lock->wait_lock);
                    return 0;
                }
                task = get_task_struct(owner);
                raw_spin_lock(&task->pi_lock);
                next_lock = chain_step_done(task, lock, &top_waiter);
                if (!next_lock)
                    goto out_put_task;
                continue;
            }

            rt_mutex_waiter *prerequeue_top_waiter = rt_mutex_top_waiter(lock);
            rt_mutex_dequeue(lock, waiter);
            waiter_update_prio(waiter, task);
            rt_mutex_enqueue(lock, waiter);
            raw_spin_unlock(&task->pi_lock);
            put_task_struct(task);

            if (!rt_mutex_owner(lock)) {
                // Released to the top waiter: if that changed, the new top waiter must take it.
                rt_mutex_waiter *top = rt_mutex_top_waiter(lock);
                if (prerequeue_top_waiter != top)
                    wake_up_state(top->task, top->wake_state);
                raw_spin_unlock_irq(&lock->wait_lock);
                return 0;
            }
            task = get_task_struct(rt_mutex_owner(lock));
            raw_spin_lock(&task->pi_lock);
            if (waiter == rt_mutex_top_waiter(lock)) {
                rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
                rt_mutex_enqueue_pi(task, waiter);
                rt_mutex_adjust_prio(task);
            } else if (prerequeue_top_waiter == waiter) {
                rt_mutex_dequeue_pi(task, waiter);
                waiter = rt_mutex_top_waiter(lock);
                rt_mutex_enqueue_pi(task, waiter);
                rt_mutex_adjust_prio(task);
            }
            next_lock = chain_step_done(task, lock, &top_waiter);
            if (!next_lock)
                goto out_put_task;
            if (!detect_deadlock && waiter != top_waiter)
                goto out_put_task;
        }
    }
out_unlock_pi:
    raw_spin_unlock_irq(&task->pi_lock);
out_put_task:
    put_task_struct(task);
    return ret;
}

// ---- taking, blocking, leaving --------------------------------------------------------------

bool try_to_take_rt_mutex(rt_mutex_base *lock, task_struct *task, rt_mutex_waiter *waiter)
{
    mark_rt_mutex_waiters(lock);
    if (rt_mutex_owner(lock))
        return false;
    if (waiter) {
        if (!rt_mutex_steal(waiter, rt_mutex_top_waiter(lock)))
            return false;
        rt_mutex_dequeue(lock, waiter);
    } else if (rt_mutex_has_waiters(lock)) {
        rt_waiter_node n = task_node(task);
        if (!rt_waiter_node_less(&n, &rt_mutex_top_waiter(lock)->tree))
            return false;
    } else {
        goto takeit;
    }
    raw_spin_lock(&task->pi_lock);
    task->pi_blocked_on = nullptr;
    if (rt_mutex_has_waiters(lock))
        rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
    raw_spin_unlock(&task->pi_lock);
takeit:
    rt_mutex_set_owner(lock, task);
    return true;
}

int task_blocks_on_rt_mutex(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task,
                            rtmutex_chainwalk chwalk, wake_q_head *wake_q)
{
    task_struct *owner = rt_mutex_owner(lock);
    if (owner == task)
        return -EDEADLK;

    raw_spin_lock(&task->pi_lock);
    waiter->task = task;
    waiter->lock = lock;
    waiter_update_prio(waiter, task);
    waiter->pi_tree.prio = waiter->tree.prio;
    waiter->pi_tree.deadline = waiter->tree.deadline;
    rt_mutex_waiter *top_waiter = rt_mutex_has_waiters(lock) ? rt_mutex_top_waiter(lock) : waiter;
    rt_mutex_enqueue(lock, waiter);
    task->pi_blocked_on = waiter;
    raw_spin_unlock(&task->pi_lock);

    if (!owner)
        return 0;

    bool chain_walk = false;
    raw_spin_lock(&owner->pi_lock);
    if (waiter == rt_mutex_top_waiter(lock)) {
        rt_mutex_dequeue_pi(owner, top_waiter);
        rt_mutex_enqueue_pi(owner, waiter);
        rt_mutex_adjust_prio(owner);
        if (owner->pi_blocked_on)
            chain_walk = true;
    } else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
        chain_walk = true;
    }
    rt_mutex_base *next_lock = task_blocked_on_lock(owner);
    raw_spin_unlock(&owner->pi_lock);

    if (!chain_walk || !next_lock)
        return 0;
    get_task_struct(owner);
    raw_spin_unlock_irq_wake(&lock->wait_lock, wake_q);
    int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
    raw_spin_lock_irq(&lock->wait_lock);
    return res;
}

// Takes waiter off the lock: its task no longer blocks, and the owner loses its boost from it
// (walking on when the owner is itself blocked).  The waiter's own task is the one that leaves,
// which is the caller except for a failed proxy start.
void remove_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
    bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
    task_struct *owner = rt_mutex_owner(lock);
    task_struct *task = waiter->task ? waiter->task : current;

    raw_spin_lock(&task->pi_lock);
    rt_mutex_dequeue(lock, waiter);
    task->pi_blocked_on = nullptr;
    raw_spin_unlock(&task->pi_lock);

    if (!owner || !is_top_waiter)
        return;
    raw_spin_lock(&owner->pi_lock);
    rt_mutex_dequeue_pi(owner, waiter);
    if (rt_mutex_has_waiters(lock))
        rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
    rt_mutex_adjust_prio(owner);
    rt_mutex_base *next_lock = task_blocked_on_lock(owner);
    raw_spin_unlock(&owner->pi_lock);
    if (!next_lock)
        return;
    get_task_struct(owner);
    raw_spin_unlock_irq(&lock->wait_lock);
    rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
    raw_spin_lock_irq(&lock->wait_lock);
}

// The sleep of one waiter until it takes the lock, its timeout expires or a signal the state
// allows arrives.  Called and returns with the wait lock held, interrupts off.
int rt_mutex_slowlock_block(rt_mutex_base *lock, unsigned int state, hrtimer_sleeper *timeout,
                            rt_mutex_waiter *waiter, wake_q_head *wake_q)
{
    int ret;
    for (;;) {
        if (try_to_take_rt_mutex(lock, current, waiter)) {
            ret = 0;
            break;
        }
        if (timeout && !timeout->task) {
            ret = -ETIMEDOUT;
            break;
        }
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        raw_spin_unlock_irq_wake(&lock->wait_lock, wake_q);
        rt_mutex_schedule();
        raw_spin_lock_irq(&lock->wait_lock);
        set_current_state(state);
    }
    __set_current_state(TASK_RUNNING);
    return ret;
}

void mark_wakeup_next_waiter(wake_q_head *wake_q, rt_mutex_base *lock)
{
    raw_spin_lock(&current->pi_lock);
    rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
    rt_mutex_dequeue_pi(current, waiter);
    rt_mutex_adjust_prio(current);
    // Released, not handed over: the woken waiter takes it itself, unless a task that goes
    // before it steals it first.
    atomic_long_set(&lock->owner, long(RT_MUTEX_HAS_WAITERS));
    preempt_disable();
    wake_q_add(wake_q, waiter->task);
    raw_spin_unlock(&current->pi_lock);
}

// Trylock without queuing: fails at once on an owned lock, else tries under the wait lock and
// clears a waiters bit left behind.
int __rt_mutex_slowtrylock(rt_mutex_base *lock)
{
    int ret = try_to_take_rt_mutex(lock, current, nullptr);
    fixup_rt_mutex_waiters(lock);
    return ret;
}

int rt_mutex_slowtrylock(rt_mutex_base *lock)
{
    if (rt_mutex_owner(lock))
        return 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    int ret = __rt_mutex_slowtrylock(lock);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

} // namespace rtmutex_internal

// ---- the lock operations --------------------------------------------------------------------

namespace {

// A lock operation found the caller in a deadlock it did not ask to have reported.  The task
// keeps what it owns and never returns.  It sleeps in the idle state: an interruptible sleep
// would end at once with a signal pending, turning the sleep into a busy loop that starves
// everything below a real-time caller.  No signal ends the idle state and the load average
// does not count it.
[[noreturn]] void rt_mutex_handle_deadlock(rt_mutex_base *lock)
{
    raw_spin_unlock_irq(&lock->wait_lock);
    WARN(1, "rtmutex deadlock detected\n");
    for (;;) {
        set_current_state(TASK_IDLE);
        rt_mutex_schedule();
    }
}

int __rt_mutex_slowlock_locked(rt_mutex_base *lock, unsigned int state, wake_q_head *wake_q)
{
    rt_mutex_waiter waiter;
    rt_mutex_init_waiter(&waiter);
    if (try_to_take_rt_mutex(lock, current, nullptr))
        return 0;
    set_current_state(state);
    int ret = task_blocks_on_rt_mutex(lock, &waiter, current, RT_MUTEX_MIN_CHAINWALK, wake_q);
    if (!ret)
        ret = rt_mutex_slowlock_block(lock, state, nullptr, &waiter, wake_q);
    if (ret) {
        __set_current_state(TASK_RUNNING);
        remove_waiter(lock, &waiter);
        if (ret == -EDEADLK)
            rt_mutex_handle_deadlock(lock);
    }
    fixup_rt_mutex_waiters(lock);
    return ret;
}

int rt_mutex_slowlock(rt_mutex_base *lock, unsigned int state)
{
    DEFINE_WAKE_Q(wake_q);
    rt_mutex_pre_schedule();
    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    int ret = __rt_mutex_slowlock_locked(lock, state, &wake_q);
    raw_spin_unlock_irqrestore_wake(&lock->wait_lock, flags, &wake_q);
    rt_mutex_post_schedule();
    return ret;
}

int __rt_mutex_lock(rt_mutex_base *lock, unsigned int state)
{
    if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, current)))
        return 0;
    return rt_mutex_slowlock(lock, state);
}

void rt_mutex_slowunlock(rt_mutex_base *lock)
{
    DEFINE_WAKE_Q(wake_q);
    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    while (!rt_mutex_has_waiters(lock)) {
        // Clear the bit first, so that a locker arriving after the wait lock is released makes
        // the final compare-and-swap fail and we look again.
        atomic_long_set(&lock->owner, owner_word(current));
        raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
        if (rt_mutex_cmpxchg_acquire(lock, current, nullptr))
            return;
        raw_spin_lock_irqsave(&lock->wait_lock, flags);
    }
    mark_wakeup_next_waiter(&wake_q, lock);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    rt_mutex_postunlock(&wake_q);
}

} // namespace

void rt_mutex_lock(rt_mutex *lock) { __rt_mutex_lock(&lock->rtmutex, TASK_UNINTERRUPTIBLE); }
int rt_mutex_lock_interruptible(rt_mutex *lock) { return __rt_mutex_lock(&lock->rtmutex, TASK_INTERRUPTIBLE); }
int rt_mutex_lock_killable(rt_mutex *lock) { return __rt_mutex_lock(&lock->rtmutex, TASK_KILLABLE); }

int rt_mutex_trylock(rt_mutex *lock)
{
    if (likely(rt_mutex_cmpxchg_acquire(&lock->rtmutex, nullptr, current)))
        return 1;
    return rt_mutex_slowtrylock(&lock->rtmutex);
}

void rt_mutex_unlock(rt_mutex *lock)
{
    if (likely(rt_mutex_cmpxchg_acquire(&lock->rtmutex, current, nullptr)))
        return;
    rt_mutex_slowunlock(&lock->rtmutex);
}

void rt_mutex_postunlock(wake_q_head *wake_q)
{
    wake_up_q(wake_q);
    wake_q_init(wake_q);
    preempt_enable(); // taken by mark_wakeup_next_waiter
}

void rt_mutex_adjust_pi(task_struct *task)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    rt_mutex_waiter *waiter = task->pi_blocked_on;
    rt_waiter_node now = task_node(task);
    if (!waiter || rt_waiter_node_equal(&waiter->tree, &now)) {
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        return;
    }
    rt_mutex_base *next_lock = waiter->lock;
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    get_task_struct(task);
    rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

} // namespace vorel
