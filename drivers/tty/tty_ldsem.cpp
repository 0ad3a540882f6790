// The line-discipline semaphore: a reader/writer lock whose waits can time out and whose
// writers are preferred.  The count's low 16 bits count active holders and every waiting or
// holding writer (and every queued waiter) adds LDSEM_WAIT_BIAS, so a negative count turns new
// readers into waiters behind the writer.  Readers are granted in one batch; a writer that
// times out undoes its bias and, when it was the last writer waiting, lets the readers that
// gave way to it in.
#include <asm/barrier.h>
#include <vorel/compiler.h>
#include <vorel/sched.h>
#include <vorel/tty_ldisc.h>

namespace vorel {

namespace {

struct ldsem_waiter {
    list_head list;
    task_struct *task;
};

long ldsem_atomic_update(long delta, ld_semaphore *sem) { return atomic_long_add_return(delta, &sem->count); }

// Replaces *old with n when the count is still *old; otherwise *old is the count found.
bool ldsem_cmpxchg(long *old, long n, ld_semaphore *sem)
{
    long was = atomic_long_cmpxchg(&sem->count, *old, n);
    if (was == *old)
        return true;
    *old = was;
    return false;
}

// Grants every queued reader at once, unless a writer got in meanwhile.
void __ldsem_wake_readers(ld_semaphore *sem)
{
    long adjust = long(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
    long count = ldsem_atomic_update(adjust, sem);
    // Readers may be granted only while no writer holds or waits.
    do {
        if (count > 0)
            break;
        if (ldsem_cmpxchg(&count, count - adjust, sem))
            return;
    } while (true);

    for (auto *w : list_entries_safe(&sem->read_wait, &ldsem_waiter::list)) {
        task_struct *tsk = w->task;
        // The waiter's record lives on its stack: once the task field is clear it may go.
        smp_wmb();
        WRITE_ONCE(w->task, static_cast<task_struct *>(nullptr));
        wake_up_process(tsk);
        put_task_struct(tsk);
    }
    INIT_LIST_HEAD(&sem->read_wait);
    sem->wait_readers = 0;
}

bool writer_trylock(ld_semaphore *sem)
{
    // The writer's wait bias is already counted; take the active part.
    long count = ldsem_atomic_update(LDSEM_ACTIVE_BIAS, sem);
    do {
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
            return true;
        if (ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem))
            return false;
    } while (true);
}

void __ldsem_wake_writer(ld_semaphore *sem)
{
    auto *w = list_first_entry(&sem->write_wait, &ldsem_waiter::list);
    wake_up_process(w->task);
}

// Called with the wait lock held.
void __ldsem_wake(ld_semaphore *sem)
{
    if (!list_empty(&sem->write_wait))
        __ldsem_wake_writer(sem);
    else if (!list_empty(&sem->read_wait))
        __ldsem_wake_readers(sem);
}

void ldsem_wake(ld_semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    __ldsem_wake(sem);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

// The slow path of a read: count is the count after this reader's increment.
int down_read_failed(ld_semaphore *sem, long count, long timeout)
{
    ldsem_waiter waiter;
    long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;

    raw_spin_lock_irq(&sem->wait_lock);
    // Turn the attempt into a wait; a count that became positive means the lock is ours.
    do {
        if (ldsem_cmpxchg(&count, count + adjust, sem))
            break;
        if (count > 0) {
            raw_spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    } while (true);

    list_add_tail(&waiter.list, &sem->read_wait);
    sem->wait_readers++;
    waiter.task = get_task_struct(current);
    // No active holder: whoever would wake us is gone already.
    if ((count & LDSEM_ACTIVE_MASK) == 0)
        __ldsem_wake(sem);
    raw_spin_unlock_irq(&sem->wait_lock);

    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(waiter.task))
            break;
        if (!timeout)
            break;
        timeout = schedule_timeout(timeout);
    }
    __set_current_state(TASK_RUNNING);

    if (!timeout) {
        raw_spin_lock_irq(&sem->wait_lock);
        if (waiter.task) {
            ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
            sem->wait_readers--;
            list_del(&waiter.list);
            raw_spin_unlock_irq(&sem->wait_lock);
            put_task_struct(waiter.task);
            return 0;
        }
        raw_spin_unlock_irq(&sem->wait_lock);
    }
    return 1;
}

// The slow path of a write: count is the count after this writer's bias.
int down_write_failed(ld_semaphore *sem, long count, long timeout)
{
    ldsem_waiter waiter;
    long adjust = -LDSEM_ACTIVE_BIAS;
    bool locked = false;

    raw_spin_lock_irq(&sem->wait_lock);
    // Keep the wait bias, give back the active part; a lone holder count means the lock is ours.
    do {
        if (ldsem_cmpxchg(&count, count + adjust, sem))
            break;
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
            raw_spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    } while (true);

    list_add_tail(&waiter.list, &sem->write_wait);
    waiter.task = current;

    set_current_state(TASK_UNINTERRUPTIBLE);
    for (;;) {
        if (!timeout)
            break;
        raw_spin_unlock_irq(&sem->wait_lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->wait_lock);
        set_current_state(TASK_UNINTERRUPTIBLE);
        locked = writer_trylock(sem);
        if (locked)
            break;
    }

    if (!locked)
        ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
    list_del(&waiter.list);
    // Readers queued behind this writer gave way to it: let them in when no writer is left.
    if (!locked && list_empty(&sem->write_wait))
        __ldsem_wake_readers(sem);
    raw_spin_unlock_irq(&sem->wait_lock);
    __set_current_state(TASK_RUNNING);
    return locked ? 1 : 0;
}

} // namespace

void __init_ldsem(ld_semaphore *sem)
{
    atomic_long_set(&sem->count, LDSEM_UNLOCKED);
    sem->wait_readers = 0;
    raw_spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->read_wait);
    INIT_LIST_HEAD(&sem->write_wait);
}

int ldsem_down_read(ld_semaphore *sem, long timeout)
{
    long count = ldsem_atomic_update(LDSEM_READ_BIAS, sem);
    if (count <= 0)
        return down_read_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_read_trylock(ld_semaphore *sem)
{
    long count = atomic_long_read(&sem->count);
    while (count >= 0) {
        if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
            return 1;
    }
    return 0;
}

int ldsem_down_write(ld_semaphore *sem, long timeout)
{
    long count = ldsem_atomic_update(LDSEM_WRITE_BIAS, sem);
    if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS)
        return down_write_failed(sem, count, timeout);
    return 1;
}

void ldsem_up_read(ld_semaphore *sem)
{
    long count = ldsem_atomic_update(-LDSEM_READ_BIAS, sem);
    if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
        ldsem_wake(sem);
}

void ldsem_up_write(ld_semaphore *sem)
{
    long count = ldsem_atomic_update(-LDSEM_WRITE_BIAS, sem);
    if (count < 0)
        ldsem_wake(sem);
}

} // namespace vorel
