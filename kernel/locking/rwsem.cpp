// Read-write semaphores.  count and owner change only by atomic operations; the queue and
// first_waiter only under the wait lock.  A reader that fails its fast path keeps its bias in
// count until its slow path takes it back.  A granted reader learns of the grant by its waiter's
// task field becoming null, stored after the waker took a reference to the task, so the waiter
// may return (and its record on its stack vanish) before the wake-up is performed.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/signal.h>

#include "waiter_list.h"

namespace vorel {

namespace {

enum rwsem_wake_type { RWSEM_WAKE_ANY = 0, RWSEM_WAKE_READERS = 1, RWSEM_WAKE_READ_OWNED = 2 };

// How long a first waiter waits before it claims a hand-off, in ticks.
constexpr unsigned long RWSEM_WAIT_TIMEOUT = 4;
// The most readers one wake step grants.
constexpr int MAX_READERS_WAKEUP = 256;

long task_word(task_struct *p) { return long(reinterpret_cast<uintptr_t>(p)); }

void rwsem_set_owner(rwsem *sem) { atomic_long_set(&sem->owner, task_word(current)); }

void __rwsem_set_reader_owned(rwsem *sem, task_struct *owner) { rwsem_owner_set_reader(sem, owner); }

void rwsem_set_reader_owned(rwsem *sem) { __rwsem_set_reader_owned(sem, current); }

void rwsem_set_nonspinnable(rwsem *sem)
{
    long owner = atomic_long_read(&sem->owner);
    while ((owner & RWSEM_OWNER_FLAGS) == RWSEM_READER_OWNED)
        if (atomic_long_try_cmpxchg(&sem->owner, &owner, owner | RWSEM_NONSPINNABLE))
            break;
}

bool rt_or_dl_task(const task_struct *p) { return p->prio < MAX_RT_PRIO; }

// The reader fast path: the bias is added whatever happens; the slow path takes it back.
bool rwsem_read_trylock(rwsem *sem, int *cntp)
{
    *cntp = atomic_add_return(RWSEM_READER_BIAS, &sem->count);
    if (unlikely(*cntp < 0)) {
        WARN_ON_ONCE(1); // the reader count overflowed into the sign bit
        rwsem_set_nonspinnable(sem);
    }
    if (!(*cntp & RWSEM_READ_FAILED_MASK)) {
        rwsem_set_reader_owned(sem);
        return true;
    }
    return false;
}

bool rwsem_write_trylock(rwsem *sem) { return write_trylock_preempt_off(sem, current); }

void rwsem_wake_queued(wake_q_head *wake_q)
{
    wake_up_q(wake_q);
    wake_q_init(wake_q);
}

// The wake step (wait lock held, a first waiter present).  A first writer is only woken (in
// mode ANY): it takes the lock itself.  Otherwise up to 256 queued readers are granted the lock,
// the writers among them keeping their places.
void rwsem_mark_wake(rwsem *sem, rwsem_wake_type wake_type, wake_q_head *wake_q)
{
    rwsem_waiter *waiter = sem->first_waiter;
    if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
        if (wake_type == RWSEM_WAKE_ANY)
            wake_q_add(wake_q, waiter->task);
        return;
    }
    // No reader is woken while the reader count has overflowed.
    if (atomic_read(&sem->count) < 0)
        return;

    int adjustment = 0;
    if (wake_type != RWSEM_WAKE_READ_OWNED) {
        // A provisional read lock for the waiters, so that no writer takes the lock meanwhile.
        adjustment = RWSEM_READER_BIAS;
        int oldcount = atomic_fetch_add(adjustment, &sem->count);
        if (unlikely(oldcount & RWSEM_WRITER_LOCKED)) {
            // A writer took it first.  A reader that has waited long enough claims a hand-off:
            // 4 of the bias stays behind, as the hand-off bit.
            if (time_after(jiffies, waiter->timeout)) {
                if (!(oldcount & RWSEM_FLAG_HANDOFF))
                    adjustment -= RWSEM_FLAG_HANDOFF;
                waiter->handoff_set = true;
            }
            atomic_sub(adjustment, &sem->count);
            return;
        }
        __rwsem_set_reader_owned(sem, waiter->task);
    }

    list_head granted;
    INIT_LIST_HEAD(&granted);
    int woken = 0;
    rwsem_waiter *last = waiter_last(sem->first_waiter);
    for (rwsem_waiter *cur = sem->first_waiter; cur;) {
        rwsem_waiter *next = cur == last ? nullptr : waiter_entry<rwsem_waiter>(cur->list.next);
        if (cur->type == RWSEM_WAITING_FOR_READ) {
            waiter_del(&sem->first_waiter, cur);
            list_add_tail(&cur->list, &granted);
            if (++woken >= MAX_READERS_WAKEUP)
                break;
        }
        cur = next;
    }

    adjustment = woken * RWSEM_READER_BIAS - adjustment;
    int count = atomic_read(&sem->count);
    if (!sem->first_waiter) {
        adjustment -= RWSEM_FLAG_WAITERS;
        if (count & RWSEM_FLAG_HANDOFF)
            adjustment -= RWSEM_FLAG_HANDOFF;
    } else if (woken && (count & RWSEM_FLAG_HANDOFF)) {
        adjustment -= RWSEM_FLAG_HANDOFF;
    }
    if (adjustment)
        atomic_add(adjustment, &sem->count);

    for (list_head *node = granted.next, *next; node != &granted; node = next) {
        next = node->next;
        rwsem_waiter *w = waiter_entry<rwsem_waiter>(node);
        task_struct *task = get_task_struct(w->task);
        WRITE_ONCE(w->task, static_cast<task_struct *>(nullptr)); // the grant: w may vanish now
        wake_q_add_safe(wake_q, task);
    }
}

// Takes an interrupted waiter out of the queue (wait lock held); a new first waiter is
// considered for waking.  Releases the wait lock and wakes.
void rwsem_del_wake_waiter(rwsem *sem, rwsem_waiter *waiter, wake_q_head *wake_q)
{
    wake_q_init(wake_q);
    bool was_first = sem->first_waiter == waiter;
    if (waiter_del(&sem->first_waiter, waiter))
        atomic_andnot(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF, &sem->count);
    else if (was_first)
        rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
    raw_spin_unlock_irq(&sem->wait_lock);
    if (!wake_q_empty(wake_q))
        rwsem_wake_queued(wake_q);
}

// The current task's waiter, queued now: it may claim a hand-off after RWSEM_WAIT_TIMEOUT.
void rwsem_waiter_init(rwsem_waiter *waiter, rwsem_waiter_type type)
{
    waiter->task = current;
    waiter->type = type;
    waiter->timeout = jiffies + RWSEM_WAIT_TIMEOUT;
    waiter->handoff_set = false;
}

rwsem_wake_type rwsem_wake_type_for(int count) { return (count & RWSEM_READER_MASK) ? RWSEM_WAKE_READERS : RWSEM_WAKE_ANY; }

// Runs the wake step over the queue, if anybody waits, and wakes whom it chose.  This and the
// two slow paths stay out of line, so that the uncontended lock and unlock save no registers.
noinline void rwsem_wake(rwsem *sem, rwsem_wake_type wake_type)
{
    DEFINE_WAKE_Q(wake_q);
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->first_waiter)
        rwsem_mark_wake(sem, wake_type, &wake_q);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    wake_up_q(&wake_q);
}

// The reader slow path, with the bias already added to count.  0, or -EINTR.
noinline int rwsem_down_read_slowpath(rwsem *sem, int count, unsigned int state)
{
    DEFINE_WAKE_Q(wake_q);
    int rcnt = count >> RWSEM_READER_SHIFT;

    // Lock stealing, unless other readers very likely hold the lock (a sleeping writer must not
    // starve behind a stream of them).
    bool reader_owned = atomic_long_read(&sem->owner) & RWSEM_READER_OWNED;
    if (!(reader_owned && rcnt > 1 && !(count & RWSEM_WRITER_LOCKED)) &&
        !(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
        rwsem_set_reader_owned(sem);
        if (rcnt == 1 && (count & RWSEM_FLAG_WAITERS))
            rwsem_wake(sem, RWSEM_WAKE_READ_OWNED);
        return 0;
    }

    rwsem_waiter waiter;
    rwsem_waiter_init(&waiter, RWSEM_WAITING_FOR_READ);
    raw_spin_lock_irq(&sem->wait_lock);
    int adjustment = -RWSEM_READER_BIAS;
    if (!sem->first_waiter) {
        // Nobody queued and no writer: the bias already in count is the read lock.
        if (!(atomic_read(&sem->count) & RWSEM_WRITER_LOCKED)) {
            raw_spin_unlock_irq(&sem->wait_lock);
            rwsem_set_reader_owned(sem);
            return 0;
        }
        adjustment += RWSEM_FLAG_WAITERS;
    }
    waiter_add_tail(&sem->first_waiter, &waiter);
    count = atomic_add_return(adjustment, &sem->count);
    if (!(count & RWSEM_WRITER_LOCKED))
        rwsem_mark_wake(sem, rwsem_wake_type_for(count), &wake_q);
    raw_spin_unlock_irq(&sem->wait_lock);
    rwsem_wake_queued(&wake_q);

    for (;;) {
        set_current_state(state);
        if (!READ_ONCE(waiter.task))
            break; // granted
        if (signal_pending_state(state, current)) {
            raw_spin_lock_irq(&sem->wait_lock);
            if (waiter.task) {
                rwsem_del_wake_waiter(sem, &waiter, &wake_q);
                __set_current_state(TASK_RUNNING);
                return -EINTR;
            }
            raw_spin_unlock_irq(&sem->wait_lock);
            break; // the grant came first
        }
        schedule_preempt_disabled();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// One write-lock attempt of a queued writer (wait lock held).  A lock that stays held makes a
// first waiter that waited long enough (or a real-time one) claim the hand-off.
bool rwsem_try_write_lock(rwsem *sem, rwsem_waiter *waiter)
{
    rwsem_waiter *first = sem->first_waiter;
    int count = atomic_read(&sem->count), next;
    do {
        bool has_handoff = count & RWSEM_FLAG_HANDOFF;
        if (has_handoff && first->handoff_set && waiter != first)
            return false;
        next = count;
        if (count & RWSEM_LOCK_MASK) {
            if (has_handoff || (!rt_or_dl_task(waiter->task) && !time_after(jiffies, waiter->timeout)))
                return false;
            next |= RWSEM_FLAG_HANDOFF;
        } else {
            next |= RWSEM_WRITER_LOCKED;
            next &= ~RWSEM_FLAG_HANDOFF;
            if (waiter_is_only(waiter))
                next &= ~RWSEM_FLAG_WAITERS;
        }
    } while (!atomic_try_cmpxchg(&sem->count, &count, next));

    if (next & RWSEM_FLAG_HANDOFF) {
        first->handoff_set = true;
        return false;
    }
    waiter_del(&sem->first_waiter, waiter);
    rwsem_set_owner(sem);
    return true;
}

// The writer slow path.  0, or -EINTR.
noinline int rwsem_down_write_slowpath(rwsem *sem, unsigned int state)
{
    DEFINE_WAKE_Q(wake_q);
    rwsem_waiter waiter;
    rwsem_waiter_init(&waiter, RWSEM_WAITING_FOR_WRITE);
    raw_spin_lock_irq(&sem->wait_lock);
    if (!waiter_add_tail(&sem->first_waiter, &waiter)) {
        // Readers ahead of this writer may be waiting for a lock nobody writes any more.
        int count = atomic_read(&sem->count);
        if (!(count & RWSEM_WRITER_LOCKED)) {
            rwsem_mark_wake(sem, rwsem_wake_type_for(count), &wake_q);
            if (!wake_q_empty(&wake_q)) {
                raw_spin_unlock_irq(&sem->wait_lock);
                rwsem_wake_queued(&wake_q);
                raw_spin_lock_irq(&sem->wait_lock);
            }
        }
    } else {
        atomic_or(RWSEM_FLAG_WAITERS, &sem->count);
    }

    set_current_state(state);
    while (!rwsem_try_write_lock(sem, &waiter)) {
        raw_spin_unlock_irq(&sem->wait_lock);
        if (signal_pending_state(state, current)) {
            __set_current_state(TASK_RUNNING);
            raw_spin_lock_irq(&sem->wait_lock);
            rwsem_del_wake_waiter(sem, &waiter, &wake_q);
            return -EINTR;
        }
        schedule_preempt_disabled();
        set_current_state(state);
        raw_spin_lock_irq(&sem->wait_lock);
    }
    __set_current_state(TASK_RUNNING);
    raw_spin_unlock_irq(&sem->wait_lock);
    return 0;
}


__always_inline int __down_read_common(rwsem *sem, unsigned int state)
{
    int count, ret = 0;
    preempt_disable();
    if (!rwsem_read_trylock(sem, &count))
        ret = rwsem_down_read_slowpath(sem, count, state);
    preempt_enable();
    return ret;
}

__always_inline int __down_write_common(rwsem *sem, unsigned int state)
{
    int ret = 0;
    preempt_disable();
    if (!rwsem_write_trylock(sem))
        ret = rwsem_down_write_slowpath(sem, state);
    preempt_enable();
    return ret;
}

} // namespace

void __init_rwsem(rwsem *sem, const char *, lock_class_key *)
{
    atomic_set(&sem->count, 0);
    atomic_long_set(&sem->owner, 0);
    raw_spin_lock_init(&sem->wait_lock);
    sem->first_waiter = nullptr;
}

void down_read(rwsem *sem) { __down_read_common(sem, TASK_UNINTERRUPTIBLE); }
int down_read_interruptible(rwsem *sem) { return __down_read_common(sem, TASK_INTERRUPTIBLE); }
int down_read_killable(rwsem *sem) { return __down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(rwsem *sem) { return down_read_trylock_inline(sem); }

void rwsem_wake_after_read(rwsem *sem) { rwsem_wake(sem, RWSEM_WAKE_ANY); }

void up_read(rwsem *sem) { up_read_inline(sem); }

void down_write(rwsem *sem) { __down_write_common(sem, TASK_UNINTERRUPTIBLE); }
int down_write_killable(rwsem *sem) { return __down_write_common(sem, TASK_KILLABLE); }

int down_write_trylock(rwsem *sem)
{
    preempt_disable();
    int ret = rwsem_write_trylock(sem);
    preempt_enable();
    return ret;
}

void up_write(rwsem *sem) { up_write_inline(sem); }

void downgrade_write(rwsem *sem)
{
    preempt_disable();
    int old = atomic_fetch_add(RWSEM_READER_BIAS - RWSEM_WRITER_LOCKED, &sem->count);
    rwsem_set_reader_owned(sem);
    if (old & RWSEM_FLAG_WAITERS)
        rwsem_wake(sem, RWSEM_WAKE_READ_OWNED);
    preempt_enable();
}

} // namespace vorel
