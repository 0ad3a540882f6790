// Decrement, taking the lock only for the transition to zero: the decrement is tried without
// the lock unless the counter is 1; only then is the lock taken and the final decrement done
// under it.  Returns 1 with the lock held when the counter reached 0, else 0 without it.
#include <vorel/spinlock.h>

namespace vorel {

int atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
    if (arch_atomic_fetch_add_unless(atomic, -1, 1) != 1)
        return 0;
    spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock(lock);
    return 0;
}

int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
{
    if (arch_atomic_fetch_add_unless(atomic, -1, 1) != 1)
        return 0;
    spin_lock_irqsave(lock, *flags);
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock_irqrestore(lock, *flags);
    return 0;
}

int atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock)
{
    if (arch_atomic_fetch_add_unless(atomic, -1, 1) != 1)
        return 0;
    raw_spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    raw_spin_unlock(lock);
    return 0;
}

int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock, unsigned long *flags)
{
    if (arch_atomic_fetch_add_unless(atomic, -1, 1) != 1)
        return 0;
    raw_spin_lock_irqsave(lock, *flags);
    if (atomic_dec_and_test(atomic))
        return 1;
    raw_spin_unlock_irqrestore(lock, *flags);
    return 0;
}

} // namespace vorel
