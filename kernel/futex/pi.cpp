// Priority-inheritance futexes: the kernel state of a contended PI futex (an rt_mutex held by
// proxy for the user-space owner, so that its waiters boost the owner), attaching lockers to it
// or to the owner named by the word, lock, trylock and unlock, the repair of the word and the
// state when ownership changed behind the kernel's back, and the release of a dying owner's
// states.
//
// Lock order: bucket lock, the state's wait lock, a task's pi_lock.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/futex.h>
#include <vorel/hrtimer.h>
#include <vorel/kernel.h>
#include <vorel/pid.h>
#include <vorel/rtmutex.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/uaccess.h>

#include "../locking/rtmutex_common.h"
#include "../locking/unlock_wake.h"

namespace vorel {

using rtmutex_internal::rt_mutex_top_waiter;

// ---- the states and their references -----------------------------------------------------------

int refill_pi_state_cache()
{
    if (likely(current->pi_state_cache))
        return 0;
    auto *ps = static_cast<pi_futex_state *>(kzalloc(sizeof(pi_futex_state), GFP_KERNEL));
    if (!ps)
        return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    ps->owner = nullptr;
    refcount_set(&ps->refcount, 1);
    ps->key = {};
    current->pi_state_cache = ps;
    return 0;
}

void futex_free_pi_state_cache(task_struct *tsk)
{
    kfree(tsk->pi_state_cache);
    tsk->pi_state_cache = nullptr;
}

void get_pi_state(pi_futex_state *pi_state) { WARN_ON_ONCE(!refcount_inc_not_zero(&pi_state->refcount)); }

void pi_state_update_owner(pi_futex_state *pi_state, task_struct *new_owner)
{
    task_struct *old_owner = pi_state->owner;
    if (old_owner) {
        raw_spin_lock(&old_owner->pi_lock);
        WARN_ON(list_empty(&pi_state->list));
        list_del_init(&pi_state->list);
        raw_spin_unlock(&old_owner->pi_lock);
    }
    // A state that left its owner's list names no owner: nothing may unlink it a second time.
    pi_state->owner = nullptr;
    if (new_owner) {
        raw_spin_lock(&new_owner->pi_lock);
        WARN_ON(!list_empty(&pi_state->list));
        list_add(&pi_state->list, &new_owner->pi_state_list);
        pi_state->owner = new_owner;
        raw_spin_unlock(&new_owner->pi_lock);
    }
}

void put_pi_state(pi_futex_state *pi_state)
{
    if (!pi_state)
        return;
    if (!refcount_dec_and_test(&pi_state->refcount))
        return;
    // Nobody waits any more: the proxy-held rt_mutex is released and the state leaves its owner.
    if (pi_state->owner) {
        unsigned long flags;
        raw_spin_lock_irqsave(&pi_state->pi_mutex.wait_lock, flags);
        pi_state_update_owner(pi_state, nullptr);
        rt_mutex_proxy_unlock(&pi_state->pi_mutex);
        raw_spin_unlock_irqrestore(&pi_state->pi_mutex.wait_lock, flags);
    }
    if (current->pi_state_cache) {
        kfree(pi_state);
        return;
    }
    // Kept as the spare: the next attach under the bucket and task locks needs no allocation.
    pi_state->owner = nullptr;
    refcount_set(&pi_state->refcount, 1);
    current->pi_state_cache = pi_state;
}

namespace {

// The current task's spare, taken out (refill_pi_state_cache made sure there is one).
pi_futex_state *alloc_pi_state()
{
    pi_futex_state *ps = current->pi_state_cache;
    WARN_ON(!ps);
    current->pi_state_cache = nullptr;
    return ps;
}

// A new state for owner, its rt_mutex locked by owner.  The caller holds owner's pi_lock.
void __attach_to_pi_owner(task_struct *owner, futex_lookup_key *key, pi_futex_state **ps)
{
    pi_futex_state *pi_state = alloc_pi_state();
    rt_mutex_init_proxy_locked(&pi_state->pi_mutex, owner);
    pi_state->key = *key;
    WARN_ON(!list_empty(&pi_state->list));
    list_add(&pi_state->list, &owner->pi_state_list);
    pi_state->owner = owner;
    *ps = pi_state;
}

// Attaches to the state of a queued waiter, after checking that the word agrees with it.
int attach_to_pi_state(u32 *uaddr, u32 uval, pi_futex_state *pi_state, pi_futex_state **ps)
{
    if (!pi_state)
        return -EINVAL; // a plain waiter on a PI word
    u32 pid = uval & FUTEX_TID_MASK;
    raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
    int ret = 0;
    u32 uval2;
    if (futex_get_value_locked(&uval2, uaddr)) {
        ret = -EFAULT;
    } else if (uval != uval2) {
        ret = -EAGAIN;
    } else if (uval & FUTEX_OWNER_DIED) {
        // Owner died: the word may name no owner (not yet taken over) or the new owner.
        if (!pi_state->owner) {
            if (pid)
                ret = -EINVAL;
        } else if (pid && pid != u32(task_pid_vnr(pi_state->owner))) {
            ret = -EINVAL;
        }
    } else if (!pi_state->owner || pid != u32(task_pid_vnr(pi_state->owner))) {
        ret = -EINVAL;
    }
    if (!ret) {
        get_pi_state(pi_state);
        *ps = pi_state;
    }
    raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
    return ret;
}

// The owner was not found or is gone: the word decides whether the caller looks again.
int handle_exit_race(u32 *uaddr, u32 uval)
{
    u32 uval2;
    if (futex_get_value_locked(&uval2, uaddr))
        return -EFAULT;
    return uval2 != uval ? -EAGAIN : -ESRCH;
}

// The first waiter: a new state attached to the task the word names.
int attach_to_pi_owner(u32 *uaddr, u32 uval, futex_lookup_key *key, pi_futex_state **ps, task_struct **exiting)
{
    int pid = int(uval & FUTEX_TID_MASK);
    task_struct *p = pid ? find_get_task_by_vpid(pid) : nullptr;
    if (!p)
        return handle_exit_race(uaddr, uval);
    if (unlikely(p->flags & PF_KTHREAD)) {
        put_task_struct(p);
        return -EPERM;
    }
    raw_spin_lock_irq(&p->pi_lock);
    if (unlikely(p->futex_state != FUTEX_STATE_OK)) {
        // Dead: its clean-up is over, the word says what happened.  Exiting: the caller waits
        // for the clean-up on the owner's exit mutex and tries again.
        int ret = p->futex_state == FUTEX_STATE_DEAD ? handle_exit_race(uaddr, uval) : -EBUSY;
        raw_spin_unlock_irq(&p->pi_lock);
        if (ret == -EBUSY)
            *exiting = p;
        else
            put_task_struct(p);
        return ret;
    }
    __attach_to_pi_owner(p, key, ps);
    raw_spin_unlock_irq(&p->pi_lock);
    put_task_struct(p);
    return 0;
}

int lock_pi_update_atomic(u32 *uaddr, u32 uval, u32 newval)
{
    u32 curval;
    if (int err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval))
        return err;
    return curval == uval ? 0 : -EAGAIN;
}

} // namespace

int futex_lock_pi_atomic(u32 *uaddr, futex_hash_bucket *hb, futex_lookup_key *key, pi_futex_state **ps,
                         task_struct *task, task_struct **exiting, int set_waiters)
{
    u32 uval, vpid = u32(task_pid_vnr(task));
    if (futex_get_value_locked(&uval, uaddr))
        return -EFAULT;
    if ((uval & FUTEX_TID_MASK) == vpid)
        return -EDEADLK;
    // A queued waiter means the kernel already holds the state.
    if (futex_q *top = futex_top_waiter(hb, key))
        return attach_to_pi_state(uaddr, uval, top->pi_state, ps);
    if (!(uval & FUTEX_TID_MASK)) {
        // Free: taken for task, keeping the owner-died bit.
        u32 newval = (uval & FUTEX_OWNER_DIED) | vpid;
        if (set_waiters)
            newval |= FUTEX_WAITERS;
        if (int ret = lock_pi_update_atomic(uaddr, uval, newval))
            return ret;
        if (set_waiters) {
            raw_spin_lock_irq(&task->pi_lock);
            __attach_to_pi_owner(task, key, ps);
            raw_spin_unlock_irq(&task->pi_lock);
        }
        return 1;
    }
    // Owned: tell the owner to enter the kernel to unlock, then attach to it.
    u32 newval = uval | FUTEX_WAITERS;
    if (int ret = lock_pi_update_atomic(uaddr, uval, newval))
        return ret;
    return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

// ---- repair ------------------------------------------------------------------------------------------

int fixup_pi_state_owner(u32 *uaddr, futex_q *q, task_struct *argowner)
{
    pi_futex_state *pi_state = q->pi_state;
    task_struct *oldowner = pi_state->owner;
    for (;;) {
        task_struct *newowner;
        int err = 0;
        if (!argowner) {
            // The lock was stolen from us, or we got it after all.
            if (oldowner != current)
                return 0;
            if (__rt_mutex_futex_trylock(&pi_state->pi_mutex))
                return 1;
            newowner = rt_mutex_owner(&pi_state->pi_mutex);
            if (unlikely(!newowner))
                err = -EAGAIN; // released, the next owner has not taken it yet
        } else {
            WARN_ON_ONCE(argowner != current);
            if (oldowner == current)
                return 1;
            newowner = argowner;
        }
        if (!err) {
            u32 newtid = u32(task_pid_vnr(newowner)) | FUTEX_WAITERS;
            if (!pi_state->owner)
                newtid |= FUTEX_OWNER_DIED;
            u32 uval, curval;
            err = futex_get_value_locked(&uval, uaddr);
            while (!err) {
                err = futex_cmpxchg_value_locked(&curval, uaddr, uval, (uval & FUTEX_OWNER_DIED) | newtid);
                if (err || curval == uval)
                    break;
                uval = curval;
            }
            if (!err) {
                pi_state_update_owner(pi_state, newowner);
                return argowner == current;
            }
        }
        // The word could not be written with the locks held: drop them to fault it in.
        raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
        spin_unlock(q->lock_ptr);
        if (err == -EFAULT) {
            err = fault_in_user_writeable(uaddr);
        } else {
            // The lock was released to a waiter that has not taken it yet: let it run, even
            // when it does not go before us.
            schedule_timeout_uninterruptible(1);
            err = 0;
        }
        futex_q_lockptr_lock(q);
        raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
        // Someone else fixed it meanwhile.
        if (pi_state->owner != oldowner)
            return argowner == current;
        if (err) {
            // The word stays broken; the state at least follows the rt_mutex.
            pi_state_update_owner(pi_state, rt_mutex_owner(&pi_state->pi_mutex));
            return err;
        }
    }
}

int fixup_pi_owner(u32 *uaddr, futex_q *q, int locked)
{
    pi_futex_state *pi_state = q->pi_state;
    int ret = 0;
    raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
    if (locked) {
        // Got the lock: make the word and the state say so.
        ret = pi_state->owner != current ? fixup_pi_state_owner(uaddr, q, current) : 1;
    } else if (pi_state->owner == current) {
        // Not locked but the state names us: the lock was stolen, or we own it after all.
        ret = fixup_pi_state_owner(uaddr, q, nullptr);
    } else if (WARN_ON_ONCE(rt_mutex_owner(&pi_state->pi_mutex) == current)) {
        ret = fixup_pi_state_owner(uaddr, q, current);
    }
    raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
    return ret;
}

int futex_pi_wait_done(u32 *uaddr, futex_q *q, rt_mutex_waiter *rt_waiter, int ret)
{
    if (rt_waiter) {
        // Handed the lock after the wait ended: that is success.
        if (ret && !rt_mutex_cleanup_proxy_lock(&q->pi_state->pi_mutex, rt_waiter))
            ret = 0;
        futex_q_lockptr_lock(q);
    }
    int res = fixup_pi_owner(uaddr, q, !ret);
    if (res)
        ret = res < 0 ? res : 0;
    futex_unqueue_pi(q);
    return ret;
}

void futex_unqueue_pi(futex_q *q)
{
    // An unlocker may have taken it out already (it found no rt_mutex waiter for it).
    if (!plist_node_empty(&q->list))
        __futex_unqueue(q);
    BUG_ON(!q->pi_state);
    put_pi_state(q->pi_state);
    q->pi_state = nullptr;
}

// ---- lock and unlock ---------------------------------------------------------------------------------

int futex_lock_pi(u32 *uaddr, unsigned int flags, ktime_t *time, int trylock)
{
    if (refill_pi_state_cache())
        return -ENOMEM;
    hrtimer_sleeper timeout;
    hrtimer_sleeper *to = futex_setup_timer(time, &timeout, flags, 0);
    futex_q q = futex_q_init();
    task_struct *exiting = nullptr;
    int ret;
    for (bool new_key = true;;) {
        if (new_key) {
            ret = get_futex_key(uaddr, flags, &q.key, FUTEX_WRITE);
            if (ret)
                goto out;
        }
        futex_hash_bucket *hb = futex_hash(&q.key);
        futex_q_lock(&q, hb);
        ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, 0);
        if (ret == 0) {
            // Attached: queue, then take the rt_mutex (the owner runs boosted meanwhile).
            WARN_ON(!q.pi_state);
            __futex_queue(&q, hb, current);
            bool hb_ref = true;
            if (trylock) {
                ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex) ? 0 : -EWOULDBLOCK;
                ret = futex_pi_wait_done(uaddr, &q, nullptr, ret);
            } else {
                // The bucket stays valid without our reference: a table replacement waits for
                // its lock before it moves the waiters.
                futex_hash_put(hb);
                hb_ref = false;
                rt_mutex_waiter rt_waiter;
                rt_mutex_init_waiter(&rt_waiter);
                DEFINE_WAKE_Q(wake_q);
                // The wait lock is taken before the bucket lock goes, so an unlocker that finds
                // q queued also finds its rt_mutex waiter (or knows it is leaving).
                raw_spin_lock_irq(&q.pi_state->pi_mutex.wait_lock);
                spin_unlock(q.lock_ptr);
                ret = __rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, current, &wake_q);
                raw_spin_unlock_irq_wake(&q.pi_state->pi_mutex.wait_lock, &wake_q);
                if (ret == 1) {
                    ret = 0;
                } else if (!ret) {
                    if (to)
                        hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
                    ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);
                }
                ret = futex_pi_wait_done(uaddr, &q, &rt_waiter, ret);
            }
            hb = container_of(q.lock_ptr, futex_hash_bucket, lock);
            spin_unlock(q.lock_ptr);
            if (hb_ref)
                futex_hash_put(hb);
            if (q.drop_hb_ref)
                futex_hash_put(hb);
            goto out;
        }
        futex_q_unlock(hb);
        futex_hash_put(hb);
        if (ret == 1) {
            ret = 0; // the free word is ours
            goto out;
        }
        if (ret == -EFAULT) {
            ret = fault_in_user_writeable(uaddr);
            if (ret)
                goto out;
            new_key = flags & FLAGS_SHARED;
            continue;
        }
        if (ret == -EBUSY || ret == -EAGAIN) {
            // The owner is exiting (wait for its clean-up) or the word changed: again.
            wait_for_owner_exiting(ret, exiting);
            exiting = nullptr;
            cond_resched();
            new_key = true;
            continue;
        }
        goto out;
    }
out:
    futex_destroy_timer(to);
    return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

namespace {

// Hands the lock to the top rt_mutex waiter: the word names it, the state follows, the rt_mutex
// is released to it.  Called with the wait lock held, which it releases.
int wake_futex_pi(u32 *uaddr, u32 uval, pi_futex_state *pi_state, rt_mutex_waiter *top_waiter)
{
    DEFINE_WAKE_Q(wake_q);
    task_struct *new_owner = top_waiter->task;
    u32 newval = FUTEX_WAITERS | u32(task_pid_vnr(new_owner));
    u32 curval;
    int ret = 0;
    bool postunlock = false;
    if (futex_cmpxchg_value_locked(&curval, uaddr, uval, newval)) {
        ret = -EFAULT;
    } else if (curval != uval) {
        // A flag bit set on a word that had none: look again; anything else is inconsistent.
        ret = (curval & FUTEX_TID_MASK) == uval ? -EAGAIN : -EINVAL;
    }
    if (!ret) {
        pi_state_update_owner(pi_state, new_owner);
        postunlock = __rt_mutex_futex_unlock(&pi_state->pi_mutex, &wake_q);
    }
    raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
    if (postunlock)
        rt_mutex_postunlock(&wake_q);
    return ret;
}

} // namespace

int futex_unlock_pi(u32 *uaddr, unsigned int flags)
{
    u32 vpid = u32(task_pid_vnr(current));
    for (;;) {
        u32 uval;
        if (copy_from_user(&uval, uaddr, sizeof(uval)))
            return -EFAULT;
        if ((uval & FUTEX_TID_MASK) != vpid)
            return -EPERM;
        futex_lookup_key key{};
        int ret = get_futex_key(uaddr, flags, &key, FUTEX_WRITE);
        if (ret)
            return ret;
        futex_hash_bucket *hb = futex_hash(&key);
        spin_lock(&hb->lock);
        futex_q *top;
        for (;;) {
            top = futex_top_waiter(hb, &key);
            if (!top)
                break;
            pi_futex_state *pi_state = top->pi_state;
            if (!pi_state || pi_state->owner != current) {
                spin_unlock(&hb->lock);
                futex_hash_put(hb);
                return -EINVAL;
            }
            raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
            rt_mutex_waiter *rt_waiter = rt_mutex_top_waiter(&pi_state->pi_mutex);
            if (!rt_waiter) {
                // The futex waiter is leaving (its rt_mutex wait ended): take it out for it,
                // with a table reference that keeps its lock pointer valid, and look again.
                futex_hash_get(hb);
                top->drop_hb_ref = true;
                __futex_unqueue(top);
                raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
                continue;
            }
            get_pi_state(pi_state);
            spin_unlock(&hb->lock);
            ret = wake_futex_pi(uaddr, uval, pi_state, rt_waiter);
            put_pi_state(pi_state);
            break;
        }
        if (!top) {
            // No waiter: the word becomes free, both flag bits dropped.
            u32 curval;
            ret = futex_cmpxchg_value_locked(&curval, uaddr, uval, 0);
            spin_unlock(&hb->lock);
            if (!ret && curval != uval)
                ret = -EAGAIN;
        }
        futex_hash_put(hb);
        if (ret == -EFAULT) {
            if (int err = fault_in_user_writeable(uaddr))
                return err;
            continue;
        }
        if (ret == -EAGAIN && top) {
            cond_resched();
            continue;
        }
        return ret;
    }
}

// ---- the states of a dying owner ----------------------------------------------------------------

void exit_pi_state_list(task_struct *curr)
{
    if (WARN_ON_ONCE(curr != current))
        return;
    // The table stays as it is while the states' buckets are found.
    futex_private_hash *fph = futex_get_private_hash();
    list_head *head = &curr->pi_state_list;
    for (;;) {
        raw_spin_lock_irq(&curr->pi_lock);
        if (list_empty(head)) {
            raw_spin_unlock_irq(&curr->pi_lock);
            break;
        }
        pi_futex_state *pi_state = list_entry(head->next, &pi_futex_state::list);
        if (!refcount_inc_not_zero(&pi_state->refcount)) {
            // Its last reference is being dropped: the dropper takes it off our list.  It may
            // be a task of lower priority that was preempted: sleep so that it gets to run.
            raw_spin_unlock_irq(&curr->pi_lock);
            schedule_timeout_uninterruptible(1);
            continue;
        }
        futex_lookup_key key = pi_state->key;
        raw_spin_unlock_irq(&curr->pi_lock);
        futex_hash_bucket *hb = futex_hash(&key);
        spin_lock(&hb->lock);
        raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
        raw_spin_lock(&curr->pi_lock);
        if (head->next != &pi_state->list) {
            // Changed while no lock was held: look again.
            raw_spin_unlock(&curr->pi_lock);
            raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
            spin_unlock(&hb->lock);
            futex_hash_put(hb);
            put_pi_state(pi_state);
            continue;
        }
        WARN_ON(pi_state->owner != curr);
        list_del_init(&pi_state->list);
        pi_state->owner = nullptr;
        raw_spin_unlock(&curr->pi_lock);
        raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
        spin_unlock(&hb->lock);
        futex_hash_put(hb);
        // The top waiter takes the lock; its fixup writes its id with the owner-died bit.  (A
        // lock already released or stolen is not ours to release.)
        if (rt_mutex_owner(&pi_state->pi_mutex) == curr)
            rt_mutex_futex_unlock(&pi_state->pi_mutex);
        put_pi_state(pi_state);
    }
    futex_private_hash_put(fph);
}

} // namespace vorel
