// Plain futex operations: waiting on a word while it holds an expected value (with a bitset and
// an optional absolute timeout), waking sleepers whose bitset meets the waker's, wake-op, and
// waiting on a vector of futexes.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/futex.h>
#include <vorel/hrtimer.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/restart_block.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/uaccess.h>

namespace vorel {

// ---- waking ---------------------------------------------------------------------------------------

namespace {

// A bucket chain in order, for walks that remove the node they stand on.
plist_node *chain_first(plist_head *h) { return plist_head_empty(h) ? nullptr : plist_first(h); }
// The chain is circular, so n is the last node when its next link points back at the head. n must
// still be linked here, which is why the walks fetch the successor before they call the wake
// function.
plist_node *chain_next(plist_head *h, plist_node *n) { return n->all_list.next == &h->all_list ? nullptr : plist_next(n); }

} // namespace

// Takes q off its bucket and then clears lock_ptr, which futex_wait_multiple reads as the sign
// that an entry was woken. False means a PI waiter, which is left queued and unchanged.
bool __futex_wake_mark(futex_q *q)
{
    if (q->pi_state || q->rt_waiter) {
        WARN(true, "refusing to wake PI futex\n");
        return false;
    }
    __futex_unqueue(q);
    // After this store the waiter may return and free q.
    smp_wmb();
    WRITE_ONCE(q->lock_ptr, nullptr);
    return true;
}

// The task reference is taken before q is marked, because q, and with it the pointer to the task,
// may be gone once lock_ptr is null. On success the reference passes to wake_q; on refusal it is
// dropped here.
void futex_wake_mark(wake_q_head *wake_q, futex_q *q)
{
    task_struct *p = get_task_struct(q->task);
    if (!__futex_wake_mark(q)) {
        put_task_struct(p);
        return;
    }
    wake_q_add_safe(wake_q, p);
}

namespace {

// The locked part of a wake: up to nr_wake waiters of key whose bitset meets bitset, in hb
// (its reference is dropped).
noinline int futex_wake_bucket(futex_hash_bucket *hb, const futex_lookup_key *key, int nr_wake, u32 bitset)
{
    // Tasks are only collected under the lock and are woken by wake_up_q after it is dropped, so a
    // woken task does not run straight into a bucket lock still held here.
    DEFINE_WAKE_Q(wake_q);
    int ret = 0;
    spin_lock(&hb->lock);
    for (plist_node *n = chain_first(&hb->chain), *next; n; n = next) {
        next = chain_next(&hb->chain, n); // taken before a wake removes n
        futex_q *q = container_of(n, futex_q, list);
        if (!futex_match(&q->key, key))
            continue;
        // A PI waiter on this key turns the result into -EINVAL even if earlier matches were
        // already taken; those are in wake_q and still get woken below.
        if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            break;
        }
        // A waiter with bitset 0x6 is woken by a bitset of 0x4, since they share a bit, and passed
        // over by 0x1 without counting towards nr_wake.
        if (!(q->bitset & bitset))
            continue;
        q->wake(&wake_q, q);
        // The count is tested after the wake, so a limit of 0 still wakes one matching waiter;
        // futex_wake returns early for that case only under FLAGS_STRICT.
        if (++ret >= nr_wake)
            break;
    }
    spin_unlock(&hb->lock);
    wake_up_q(&wake_q);
    futex_hash_put(hb);
    return ret;
}

} // namespace

int futex_wake(u32 *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    futex_lookup_key key;
    int ret = get_futex_key(uaddr, flags, &key, FUTEX_READ);
    if (ret)
        return ret;
    if ((flags & FLAGS_STRICT) && !nr_wake)
        return 0;
    // Nobody to wake: the bucket is left alone.
    futex_hash_bucket *hb = futex_hash_waiters(&key);
    if (!hb)
        return 0;
    return futex_wake_bucket(hb, &key, nr_wake, bitset);
}

namespace {

// Decodes and applies the operation of a wake-op word to the user word; the old value in *oval.
int futex_atomic_op(u32 encoded_op, u32 *uaddr, int *oval)
{
    // Bits 28 to 30 hold the operation and bits 12 to 23 a signed operand: shifting left by 8 and
    // right by 20 keeps those 12 bits and extends their sign. A word of 0x81005003 gives op 0 and
    // oparg 5, and as bit 31 is set the operand becomes 1 << 5, or 32.
    int op = int((encoded_op >> 28) & 7);
    int oparg = int(s32(encoded_op << 8) >> 20);
    if (encoded_op & (1u << 31)) {
        if (oparg < 0 || oparg > 31) {
            pr_info_ratelimited("futex_wake_op: %s tries to shift op by %d; fix this program\n", current->comm,
                                oparg);
            // Keeps the shift below the width of the word: 33 becomes 1, and -1 becomes 31.
            oparg &= 31;
        }
        oparg = int(1u << oparg);
    }
    return futex_atomic_op_inuser(op, oparg, oval, uaddr);
}

// The comparison of a wake-op word on the old value: 1 holds, 0 does not, -ENOSYS invalid.
int futex_op_compare(u32 encoded_op, int oldval)
{
    // Bits 24 to 27 select the comparison and the low 12 bits are its signed argument. In
    // 0x81005003 these are 1 and 3; a low field of 0xfff compares against -1.
    int cmp = int((encoded_op >> 24) & 15);
    int cmparg = int(s32(encoded_op << 20) >> 20);
    switch (cmp) {
    case FUTEX_OP_CMP_EQ: return oldval == cmparg;
    case FUTEX_OP_CMP_NE: return oldval != cmparg;
    case FUTEX_OP_CMP_LT: return oldval < cmparg;
    case FUTEX_OP_CMP_LE: return oldval <= cmparg;
    case FUTEX_OP_CMP_GT: return oldval > cmparg;
    case FUTEX_OP_CMP_GE: return oldval >= cmparg;
    default: return -ENOSYS;
    }
}

} // namespace

void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
    spin_lock(&hb1->lock);
    // Two keys can land in one bucket; its lock is then taken once, since a second spin_lock by
    // the same holder would deadlock. double_unlock_hb makes the same test, so the calls stay
    // paired.
    if (hb1 != hb2)
        spin_lock(&hb2->lock);
}

void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
    if (hb1 != hb2)
        spin_unlock(&hb2->lock);
    spin_unlock(&hb1->lock);
}

namespace {

// Wakes up to nr waiters of key in hb (locked); the count, or -EINVAL at a PI waiter.
int futex_wake_matching(futex_hash_bucket *hb, const futex_lookup_key *key, int nr, wake_q_head *wake_q)
{
    int woken = 0;
    for (plist_node *n = chain_first(&hb->chain), *next; n; n = next) {
        next = chain_next(&hb->chain, n); // taken before a wake removes n
        futex_q *q = container_of(n, futex_q, list);
        if (!futex_match(&q->key, key))
            continue;
        if (q->pi_state || q->rt_waiter)
            return -EINVAL;
        q->wake(wake_q, q);
        if (++woken >= nr)
            break;
    }
    return woken;
}

} // namespace

// Applies the operation to *uaddr2 with both buckets locked, then wakes up to nr_wake waiters of
// uaddr1 and, if the old value passes the comparison, up to nr_wake2 of uaddr2. The result is the
// sum: one woken on the first and three on the second give 4.
int futex_wake_op(u32 *uaddr1, unsigned int flags, u32 *uaddr2, int nr_wake, int nr_wake2, int op)
{
    DEFINE_WAKE_Q(wake_q);
    for (;;) {
        futex_lookup_key key1{}, key2{};
        int ret = get_futex_key(uaddr1, flags, &key1, FUTEX_READ);
        if (ret)
            return ret;
        ret = get_futex_key(uaddr2, flags, &key2, FUTEX_WRITE);
        if (ret)
            return ret;
        for (;;) {
            futex_hash_bucket *hb1 = futex_hash(&key1);
            futex_hash_bucket *hb2 = futex_hash(&key2);
            double_lock_hb(hb1, hb2);
            int oldval = 0;
            int opret = futex_atomic_op(u32(op), uaddr2, &oldval);
            // Nothing has been put in wake_q at this point, so a retry has no wakes to carry over.
            // The locks go before the fault is handled, because bringing a page in may sleep.
            if (opret < 0) {
                double_unlock_hb(hb1, hb2);
                futex_hash_put(hb2);
                futex_hash_put(hb1);
                if (opret != -EFAULT && opret != -EAGAIN)
                    return opret; // an invalid operation: the word is unchanged
                if (opret == -EFAULT) {
                    if (int err = fault_in_user_writeable(uaddr2))
                        return err;
                }
                cond_resched();
                if (!(flags & FLAGS_SHARED))
                    continue;
                break; // a shared key may have moved: compute both again
            }
            int cmp = futex_op_compare(u32(op), oldval);
            if (cmp < 0) {
                // An invalid comparison shows only now; the word keeps its new value.
                double_unlock_hb(hb1, hb2);
                futex_hash_put(hb2);
                futex_hash_put(hb1);
                return cmp;
            }
            int woken = futex_wake_matching(hb1, &key1, nr_wake, &wake_q);
            // If the first walk met a PI waiter the second is skipped, and an error from the
            // second replaces the count. Either way the tasks already in wake_q are woken below.
            if (woken >= 0 && cmp) {
                int more = futex_wake_matching(hb2, &key2, nr_wake2, &wake_q);
                woken = more < 0 ? more : woken + more;
            }
            double_unlock_hb(hb1, hb2);
            wake_up_q(&wake_q);
            futex_hash_put(hb2);
            futex_hash_put(hb1);
            return woken;
        }
    }
}

// ---- waiting ---------------------------------------------------------------------------------------

int futex_wait_setup(u32 *uaddr, u32 val, unsigned int flags, futex_q *q, const futex_lookup_key *key2,
                     task_struct *task)
{
    // Ends with q queued and 0 returned only if the word still held val under the bucket lock. On
    // an error q is not queued, and neither the lock nor the bucket reference is kept.
    for (;;) {
        int ret = get_futex_key(uaddr, flags, &q->key, FUTEX_READ);
        if (ret)
            return ret;
        if (key2 && futex_match(&q->key, key2))
            return -EINVAL;
        for (;;) {
            futex_hash_bucket *hb = futex_hash(&q->key);
            futex_q_lock(q, hb);
            u32 uval;
            ret = futex_get_value_locked(&uval, uaddr);
            // The word is read with the bucket locked, where a page fault cannot be serviced.
            // After unlocking, copy_from_user brings the page in, its value is thrown away, and
            // the read is repeated under the lock.
            if (ret) {
                futex_q_unlock(hb);
                futex_hash_put(hb);
                if (copy_from_user(&uval, uaddr, sizeof(uval)))
                    return -EFAULT;
                if (!(flags & FLAGS_SHARED))
                    continue;
                break;
            }
            if (uval != val) {
                futex_q_unlock(hb);
                futex_hash_put(hb);
                return -EWOULDBLOCK;
            }
            // The state is set before q becomes visible in the bucket. Set afterwards, it could
            // overwrite the running state left by a wake that had already come, and the task would
            // sleep with that wake used up.
            if (task == current)
                set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
            futex_queue(q, hb, task);
            futex_hash_put(hb);
            return 0;
        }
    }
}

void futex_do_wait(futex_q *q, hrtimer_sleeper *timeout)
{
    if (timeout)
        hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);
    // A waker may have taken q out already (the task is then running again).
    if (likely(!plist_node_empty(&q->list))) {
        if (!timeout || READ_ONCE(timeout->task))
            schedule();
    }
    __set_current_state(TASK_RUNNING);
}

int __futex_wait(u32 *uaddr, unsigned int flags, u32 val, hrtimer_sleeper *to, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    futex_q q = futex_q_init();
    q.bitset = bitset;
    for (;;) {
        int ret = futex_wait_setup(uaddr, val, flags, &q, nullptr, current);
        if (ret)
            return ret;
        futex_do_wait(&q, to);
        // A failed unqueue means a waker removed q, so the wake wins even if the timer has also
        // expired or a signal is pending; reporting either of those instead would lose the wake.
        if (!futex_unqueue(&q))
            return 0; // woken
        if (to && !READ_ONCE(to->task))
            return -ETIMEDOUT;
        if (signal_pending(current))
            return -ERESTARTSYS;
        // A spurious wake-up: wait again.
    }
}

int futex_wait(u32 *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
    hrtimer_sleeper timeout;
    hrtimer_sleeper *to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);
    int ret = __futex_wait(uaddr, flags, val, to, bitset);
    if (!to)
        return ret;
    futex_destroy_timer(to);
    // The absolute expiry is saved, so a restart after a signal keeps the first deadline rather
    // than beginning the wait anew. Without a timer, -ERESTARTSYS is returned as it is.
    if (ret == -ERESTARTSYS) {
        restart_block *restart = &current->restart_block;
        restart->futex.uaddr = uaddr;
        restart->futex.val = val;
        restart->futex.time = u64(*abs_time);
        restart->futex.bitset = bitset;
        restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
        restart->fn = futex_wait_restart;
        return -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

long futex_wait_restart(restart_block *restart)
{
    u32 *uaddr = restart->futex.uaddr;
    ktime_t t, *tp = nullptr;
    if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
        t = ktime_t(restart->futex.time);
        tp = &t;
    }
    // Disarmed first; futex_wait installs the restart function again if another signal interrupts
    // it.
    restart->fn = do_no_restart_syscall;
    return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

// ---- wait vectors ---------------------------------------------------------------------------------

int futex_parse_waitv(futex_vector_entry *futexv, const ::futex_waitv *uwaitv, unsigned int nr_futexes,
                      futex_wake_fn wake, void *wake_data)
{
    for (unsigned int i = 0; i < nr_futexes; i++) {
        ::futex_waitv aux;
        if (copy_from_user(&aux, &uwaitv[i], sizeof(aux)))
            return -EFAULT;
        if ((aux.flags & ~FUTEX2_VALID_MASK) || aux.__reserved)
            return -EINVAL;
        u32 flags = futex2_to_flags(aux.flags);
        if (!futex_flags_valid(flags))
            return -EINVAL;
        if (aux.val >> 32)
            return -EINVAL; // more than the 32-bit word can hold
        futexv[i].w.flags = flags;
        futexv[i].w.val = aux.val;
        futexv[i].w.uaddr = u32(aux.uaddr);
        futexv[i].w.__reserved = 0;
        futexv[i].q = futex_q_init();
        futexv[i].q.wake = wake;
        futexv[i].q.wake_data = wake_data;
    }
    return 0;
}

// Every entry is tried even after a hit, so that none stays in a bucket when the array is reused
// or released. With entries 1 and 3 of four already woken the result is 3, the highest; -1 means
// that none was.
int futex_unqueue_multiple(futex_vector_entry *v, int count)
{
    int ret = -1;
    for (int i = 0; i < count; i++) {
        if (!futex_unqueue(&v[i].q))
            ret = i;
    }
    return ret;
}

namespace {

u32 *futexv_uaddr(const futex_vector_entry *e) { return reinterpret_cast<u32 *>(uintptr_t(u32(e->w.uaddr))); }

// Returns 0 with all entries queued, 1 with *woken set to an entry woken during set-up, or a
// negative error; in the last two cases no entry is left queued.
int __futex_wait_multiple_setup(futex_vector_entry *vs, int count, int *woken)
{
    bool retry = false;
    for (;;) {
        for (int i = 0; i < count; i++) {
            // Private keys do not change between tries; shared ones may.
            if (retry && !(vs[i].w.flags & FLAGS_SHARED))
                continue;
            int ret = get_futex_key(futexv_uaddr(&vs[i]), vs[i].w.flags, &vs[i].q.key, FUTEX_READ);
            if (ret)
                return ret;
        }
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        int i;
        for (i = 0; i < count; i++) {
            u32 *uaddr = futexv_uaddr(&vs[i]);
            futex_q *q = &vs[i].q;
            u32 val = u32(vs[i].w.val), uval;
            futex_hash_bucket *hb = futex_hash(&q->key);
            futex_q_lock(q, hb);
            int ret = futex_get_value_locked(&uval, uaddr);
            if (!ret && uval == val) {
                futex_queue(q, hb, current);
                futex_hash_put(hb);
                continue;
            }
            futex_q_unlock(hb);
            futex_hash_put(hb);
            __set_current_state(TASK_RUNNING);
            // Entries queued so far may have been woken meanwhile.
            *woken = futex_unqueue_multiple(vs, i);
            if (*woken >= 0)
                return 1;
            if (ret) {
                if (copy_from_user(&uval, uaddr, sizeof(uval)))
                    return -EFAULT;
                retry = true;
                break;
            }
            return -EWOULDBLOCK;
        }
        if (i == count)
            return 0;
    }
}

} // namespace

int futex_wait_multiple_setup(futex_vector_entry *vs, int count, int *woken)
{
    // The table stays as it is while the entries are queued.
    futex_private_hash *fph = futex_get_private_hash();
    int ret = __futex_wait_multiple_setup(vs, count, woken);
    futex_private_hash_put(fph);
    return ret;
}

int futex_wait_multiple(futex_vector_entry *vs, unsigned int count, hrtimer_sleeper *to)
{
    if (to)
        hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
    for (;;) {
        int hint = 0;
        int ret = futex_wait_multiple_setup(vs, int(count), &hint);
        if (ret)
            return ret > 0 ? hint : ret;
        bool sleep = !to || READ_ONCE(to->task);
        // A null lock_ptr marks an entry woken since it was queued. A wake that comes after this
        // scan is not lost, since it sets the task running again and schedule() returns.
        for (unsigned int i = 0; sleep && i < count; i++)
            if (!READ_ONCE(vs[i].q.lock_ptr))
                sleep = false;
        if (sleep)
            schedule();
        __set_current_state(TASK_RUNNING);
        ret = futex_unqueue_multiple(vs, int(count));
        if (ret >= 0)
            return ret;
        if (to && !READ_ONCE(to->task))
            return -ETIMEDOUT;
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
}

} // namespace vorel
