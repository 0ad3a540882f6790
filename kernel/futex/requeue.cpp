// Requeue: waking some waiters of one futex and moving others, still asleep, to a second one
// (condition variables move their waiters to the mutex instead of waking them all), and the
// variant that moves waiters of a plain futex onto a priority-inheritance futex, handing it to
// the top waiter when it is free and queueing the rest on its rt_mutex by proxy.  The requeue
// state of each futex_q settles the races between the requeuer and a waiter woken early.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/futex.h>
#include <vorel/hrtimer.h>
#include <vorel/kernel.h>
#include <vorel/rtmutex.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/uaccess.h>

namespace vorel {

// ---- the requeue state -------------------------------------------------------------------------------

bool futex_requeue_pi_prepare(futex_q *q, pi_futex_state *pi_state)
{
    int old = atomic_read(&q->requeue_state);
    for (;;) {
        if (old == Q_REQUEUE_PI_IGNORE)
            return false; // woke early: leave it alone
        // Already in progress (the top waiter, prepared by the first attempt): as it is.
        if (old != Q_REQUEUE_PI_NONE)
            break;
        if (atomic_try_cmpxchg(&q->requeue_state, &old, Q_REQUEUE_PI_IN_PROGRESS))
            break;
    }
    q->pi_state = pi_state;
    return true;
}

void futex_requeue_pi_complete(futex_q *q, int locked)
{
    int old = atomic_read(&q->requeue_state);
    for (;;) {
        if (old == Q_REQUEUE_PI_IGNORE)
            return;
        int n;
        if (locked >= 0) {
            WARN_ON_ONCE(old != Q_REQUEUE_PI_IN_PROGRESS && old != Q_REQUEUE_PI_WAIT);
            n = Q_REQUEUE_PI_DONE + locked;
        } else if (old == Q_REQUEUE_PI_IN_PROGRESS) {
            n = Q_REQUEUE_PI_NONE; // failed: the waiter stays where it was
        } else {
            WARN_ON_ONCE(old != Q_REQUEUE_PI_WAIT);
            n = Q_REQUEUE_PI_IGNORE; // failed while it waits: it goes on as woken early
        }
        if (atomic_try_cmpxchg(&q->requeue_state, &old, n))
            return;
    }
}

int futex_requeue_pi_wakeup_sync(futex_q *q)
{
    int old = atomic_read(&q->requeue_state);
    for (;;) {
        if (old >= Q_REQUEUE_PI_DONE || old == Q_REQUEUE_PI_IGNORE)
            return old; // the requeue is complete, or was already refused
        int n = old == Q_REQUEUE_PI_NONE ? Q_REQUEUE_PI_IGNORE : Q_REQUEUE_PI_WAIT;
        if (!atomic_try_cmpxchg(&q->requeue_state, &old, n))
            continue;
        if (old == Q_REQUEUE_PI_IN_PROGRESS) {
            // A requeuer is working on us: wait until it has finished.
            while (atomic_read(&q->requeue_state) == Q_REQUEUE_PI_WAIT)
                schedule_timeout_uninterruptible(1);
        }
        return atomic_read(&q->requeue_state);
    }
}

void requeue_pi_wake_futex(futex_q *q, futex_lookup_key *key, futex_hash_bucket *hb)
{
    q->key = *key;
    __futex_unqueue(q);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    // The waiter's lock pointer names the PI futex's bucket; the reference keeps it valid.
    futex_hash_get(hb);
    q->drop_hb_ref = true;
    q->lock_ptr = &hb->lock;
    // Read before the state changes: the waiter may return and free q once it sees "locked".
    task_struct *task = READ_ONCE(q->task);
    futex_requeue_pi_complete(q, 1);
    wake_up_state(task, TASK_NORMAL);
}

namespace {

// Moves q to hb2 and key2.  The buckets belong to the same table when they differ (a table
// cannot be replaced while we hold references on both), so no reference moves with it.
void requeue_futex(futex_q *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_lookup_key *key2)
{
    if (hb1 != hb2) {
        plist_del(&q->list, &hb1->chain);
        plist_add(&q->list, &hb2->chain);
        q->lock_ptr = &hb2->lock;
    }
    q->key = *key2;
}

// Tries to acquire the PI futex for the top waiter of key1: 1 acquired (the waiter is woken),
// 0 attached to the PI state (the walk requeues it) or no waiter, or an error.
int futex_proxy_trylock_atomic(u32 *pifutex, futex_hash_bucket *hb1, futex_hash_bucket *hb2,
                               futex_lookup_key *key1, futex_lookup_key *key2, pi_futex_state **ps,
                               task_struct **exiting, int set_waiters)
{
    u32 curval;
    if (futex_get_value_locked(&curval, pifutex))
        return -EFAULT;
    futex_q *top = futex_top_waiter(hb1, key1);
    if (!top)
        return 0;
    // Only a requeue-PI waiter that expects this PI futex may be moved to it.
    if (!top->rt_waiter || top->pi_state)
        return -EINVAL;
    if (!futex_match(top->requeue_pi_key, key2))
        return -EINVAL;
    if (!futex_requeue_pi_prepare(top, nullptr)) {
        // It woke early and waits for the bucket lock to leave: take it out for it, so that
        // the retry does not find it again.
        if (!plist_node_empty(&top->list)) {
            __futex_unqueue(top);
            futex_hash_get(hb1);
            top->drop_hb_ref = true;
        }
        return -EAGAIN;
    }
    int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top->task, exiting, set_waiters);
    if (ret == 1)
        requeue_pi_wake_futex(top, key2, hb2);
    else if (ret < 0)
        futex_requeue_pi_complete(top, ret);
    return ret;
}

} // namespace

int futex_requeue(u32 *uaddr1, unsigned int flags1, u32 *uaddr2, unsigned int flags2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi)
{
    if (nr_wake < 0 || nr_requeue < 0)
        return -EINVAL;
    if (requeue_pi) {
        // The waiters move to a different futex, and only the top one can be handed it.
        if (uaddr1 == uaddr2 || nr_wake != 1)
            return -EINVAL;
        if (refill_pi_state_cache())
            return -ENOMEM;
    }
    for (;;) {
        futex_lookup_key key1{}, key2{};
        int ret = get_futex_key(uaddr1, flags1, &key1, FUTEX_READ);
        if (ret)
            return ret;
        ret = get_futex_key(uaddr2, flags2, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
        if (ret)
            return ret;
        if (requeue_pi && futex_match(&key1, &key2))
            return -EINVAL;
        for (;;) {
            futex_hash_bucket *hb1 = futex_hash(&key1);
            futex_hash_bucket *hb2 = futex_hash(&key2);
            double_lock_hb(hb1, hb2);
            DEFINE_WAKE_Q(wake_q);
            pi_futex_state *pi_state = nullptr;
            task_struct *exiting = nullptr;
            int task_count = 0;
            ret = 0;
            if (cmpval) {
                u32 curval;
                if (futex_get_value_locked(&curval, uaddr1)) {
                    double_unlock_hb(hb1, hb2);
                    futex_hash_put(hb2);
                    futex_hash_put(hb1);
                    if (copy_from_user(&curval, uaddr1, sizeof(curval)))
                        return -EFAULT;
                    if (!(flags1 & FLAGS_SHARED))
                        continue;
                    break;
                }
                if (curval != *cmpval)
                    ret = -EAGAIN;
            }
            if (!ret && requeue_pi) {
                ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, &exiting, nr_requeue);
                if (ret == 1) {
                    task_count++; // acquired for the top waiter, which is woken
                    ret = 0;
                } else if (ret == -EFAULT || ret == -EAGAIN || ret == -EBUSY) {
                    double_unlock_hb(hb1, hb2);
                    futex_hash_put(hb2);
                    futex_hash_put(hb1);
                    if (ret == -EFAULT) {
                        if (int err = fault_in_user_writeable(uaddr2))
                            return err;
                    } else {
                        wait_for_owner_exiting(ret, exiting);
                        cond_resched();
                    }
                    break;
                }
            }
            if (!ret) {
                for (plist_node *n = plist_head_empty(&hb1->chain) ? nullptr : plist_first(&hb1->chain), *next; n;
                     n = next) {
                    next = n->all_list.next == &hb1->chain.all_list ? nullptr : plist_next(n);
                    if (task_count - nr_wake >= nr_requeue)
                        break;
                    futex_q *q = container_of(n, futex_q, list);
                    if (!futex_match(&q->key, &key1))
                        continue;
                    // A PI waiter, or the wrong kind of waiter for this requeue.
                    if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
                        ret = -EINVAL;
                        break;
                    }
                    if (!requeue_pi) {
                        if (++task_count <= nr_wake)
                            q->wake(&wake_q, q);
                        else
                            requeue_futex(q, hb1, hb2, &key2);
                        continue;
                    }
                    if (!futex_match(q->requeue_pi_key, &key2)) {
                        ret = -EINVAL;
                        break;
                    }
                    get_pi_state(pi_state);
                    if (!futex_requeue_pi_prepare(q, pi_state)) {
                        put_pi_state(pi_state); // woke early: it leaves by itself
                        continue;
                    }
                    int lret = rt_mutex_owner(&pi_state->pi_mutex) == q->task
                                   ? -EDEADLK
                                   : rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task);
                    if (lret == 1) {
                        // Took the lock at once: the waiter wakes owning it.
                        requeue_pi_wake_futex(q, &key2, hb2);
                        task_count++;
                    } else if (!lret) {
                        // Queued on the rt_mutex: it sleeps on the PI futex now.
                        requeue_futex(q, hb1, hb2, &key2);
                        futex_requeue_pi_complete(q, 0);
                        task_count++;
                    } else {
                        // A cycle, or the waiter's task owns the lock: it stays where it was.
                        q->pi_state = nullptr;
                        put_pi_state(pi_state);
                        futex_requeue_pi_complete(q, lret);
                        ret = lret;
                        break;
                    }
                }
            }
            // The reference the acquisition attempt took.
            put_pi_state(pi_state);
            double_unlock_hb(hb1, hb2);
            wake_up_q(&wake_q);
            futex_hash_put(hb2);
            futex_hash_put(hb1);
            return ret ? ret : task_count;
        }
    }
}

namespace {

// A requeue-PI waiter woken before any requeue, still on (or just taken off) its first futex;
// called with its bucket lock held.
int handle_early_requeue_pi_wakeup(futex_q *q, hrtimer_sleeper *timeout)
{
    if (!plist_node_empty(&q->list))
        __futex_unqueue(q);
    if (timeout && !READ_ONCE(timeout->task))
        return -ETIMEDOUT;
    if (signal_pending(current))
        return -ERESTARTNOINTR;
    return -EWOULDBLOCK;
}

} // namespace

int futex_wait_requeue_pi(u32 *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset, u32 *uaddr2)
{
    if (uaddr == uaddr2 || !bitset)
        return -EINVAL;
    hrtimer_sleeper timeout;
    hrtimer_sleeper *to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);
    rt_mutex_waiter rt_waiter;
    rt_mutex_init_waiter(&rt_waiter);
    futex_lookup_key key2{};
    futex_q q = futex_q_init();
    int ret = get_futex_key(uaddr2, flags, &key2, FUTEX_WRITE);
    if (!ret) {
        q.bitset = bitset;
        q.rt_waiter = &rt_waiter;
        q.requeue_pi_key = &key2;
        // Queued on uaddr like a plain waiter; uaddr2's key may not be its own.
        ret = futex_wait_setup(uaddr, val, flags, &q, &key2, current);
    }
    if (ret)
        goto out;
    futex_do_wait(&q, to);
    switch (futex_requeue_pi_wakeup_sync(&q)) {
    case Q_REQUEUE_PI_IGNORE:
        // Woken by the timer, a signal or spuriously, before any requeue.
        futex_q_lockptr_lock(&q);
        ret = handle_early_requeue_pi_wakeup(&q, to);
        spin_unlock(q.lock_ptr);
        break;
    case Q_REQUEUE_PI_LOCKED:
        // The requeuer acquired uaddr2 for us.  A state it attached us to may still name the
        // previous owner; our reference to it goes either way.
        if (q.pi_state) {
            futex_q_lockptr_lock(&q);
            if (q.pi_state->owner != current)
                ret = fixup_pi_owner(uaddr2, &q, true);
            put_pi_state(q.pi_state);
            q.pi_state = nullptr;
            spin_unlock(q.lock_ptr);
            ret = ret < 0 ? ret : 0;
        }
        break;
    case Q_REQUEUE_PI_DONE: {
        // Queued on the rt_mutex by proxy: wait for it as a PI locker would.
        ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);
        ret = futex_pi_wait_done(uaddr2, &q, &rt_waiter, ret);
        spin_unlock(q.lock_ptr);
        // Once requeued the call cannot be restarted: the caller sees a spurious wake-up.
        if (ret == -EINTR)
            ret = -EWOULDBLOCK;
        break;
    }
    default:
        BUG();
    }
    if (q.drop_hb_ref)
        futex_hash_put(container_of(q.lock_ptr, futex_hash_bucket, lock));
out:
    futex_destroy_timer(to);
    return ret;
}

} // namespace vorel
