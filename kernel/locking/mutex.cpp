// Mutexes: the owner word, its trylock step and the uncontended lock and unlock.  The owner
// word changes only by compare-and-swap, so the fast paths take no lock.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/mutex.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

long owner_word(task_struct *task) { return long(reinterpret_cast<uintptr_t>(task)); }

// One trylock step: null when the current task now owns the lock, else the owner it saw.  With
// handoff, a failed step records MUTEX_FLAG_HANDOFF for the owner's next unlock.
task_struct *__mutex_trylock_common(mutex *lock, bool handoff)
{
    task_struct *curr = current;
    long owner = atomic_long_read(&lock->owner);
    for (;;) {
        unsigned long flags = owner & MUTEX_FLAGS;
        auto *task = reinterpret_cast<task_struct *>(owner & ~long(MUTEX_FLAGS));
        long next;
        if (!task) {
            next = owner_word(curr) | long(flags);
        } else if (flags & MUTEX_FLAG_PICKUP) {
            if (task != curr)
                return task;
            next = owner_word(curr) | long(flags & ~MUTEX_FLAG_PICKUP);
        } else {
            if (!handoff || (flags & MUTEX_FLAG_HANDOFF))
                return task;
            next = owner | long(MUTEX_FLAG_HANDOFF);
        }
        if (atomic_long_try_cmpxchg(&lock->owner, &owner, next)) {
            auto *now = reinterpret_cast<task_struct *>(next & ~long(MUTEX_FLAGS));
            return now == curr ? nullptr : now;
        }
    }
}

bool __mutex_trylock(mutex *lock) { return !__mutex_trylock_common(lock, false); }

bool __mutex_trylock_fast(mutex *lock)
{
    long unlocked = 0;
    return atomic_long_try_cmpxchg(&lock->owner, &unlocked, owner_word(current));
}

bool __mutex_unlock_fast(mutex *lock)
{
    long curr = owner_word(current);
    return atomic_long_try_cmpxchg(&lock->owner, &curr, 0);
}

// The contended lock: with preemption off, one more trylock step.  Waiting needs a task that can
// sleep, which the kernel cannot do yet, so the interruptible and killable forms never see a
// signal end their wait either.
int __mutex_lock(mutex *lock)
{
    preempt_disable();
    bool taken = __mutex_trylock(lock);
    preempt_enable();
    if (taken)
        return 0;
    BUG();
}

} // namespace

void mutex_init_generic(mutex *lock)
{
    atomic_long_set(&lock->owner, 0);
    raw_spin_lock_init(&lock->wait_lock);
    lock->first_waiter = nullptr;
}

void mutex_lock(mutex *lock)
{
    if (!__mutex_trylock_fast(lock))
        __mutex_lock(lock);
}

int mutex_lock_interruptible(mutex *lock)
{
    if (__mutex_trylock_fast(lock))
        return 0;
    return __mutex_lock(lock);
}

int mutex_lock_killable(mutex *lock)
{
    if (__mutex_trylock_fast(lock))
        return 0;
    return __mutex_lock(lock);
}

int mutex_trylock(mutex *lock) { return __mutex_trylock(lock); }

void mutex_unlock(mutex *lock)
{
    if (__mutex_unlock_fast(lock))
        return;
    // Release the owner, keeping the flags; only a queued waiter would need waking or a
    // hand-off, and none can queue while tasks cannot sleep on the lock.
    long owner = atomic_long_read(&lock->owner);
    for (;;) {
        BUG_ON(owner & long(MUTEX_FLAG_HANDOFF));
        if (atomic_long_try_cmpxchg(&lock->owner, &owner, owner & long(MUTEX_FLAGS)))
            break;
    }
    BUG_ON(owner & long(MUTEX_FLAG_WAITERS));
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock)
{
    if (atomic_add_unless(cnt, -1, 1))
        return 0;
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

} // namespace vorel
