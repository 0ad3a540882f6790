// The out-of-line reference-count operations: the saturation report and the decrements that
// must not take the count through 1 without a lock.
#include <vorel/bug.h>
#include <vorel/mutex.h>
#include <vorel/refcount.h>

namespace vorel {

void refcount_warn_saturate(refcount_t *r, refcount_saturation_type t)
{
    refcount_set(r, REFCOUNT_SATURATED);
    switch (t) {
    case REFCOUNT_ADD_NOT_ZERO_OVF:
        WARN_ONCE(1, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_OVF:
        WARN_ONCE(1, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_UAF:
        WARN_ONCE(1, "refcount_t: addition on 0; use-after-free.\n");
        break;
    case REFCOUNT_SUB_UAF:
        WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
        break;
    case REFCOUNT_DEC_LEAK:
        WARN_ONCE(1, "refcount_t: decrement hit 0; leaking memory.\n");
        break;
    default:
        WARN_ONCE(1, "refcount_t: unknown saturation event!?.\n");
    }
}

bool refcount_dec_if_one(refcount_t *r)
{
    int val = 1;
    return atomic_try_cmpxchg(&r->refs, &val, 0);
}

bool refcount_dec_not_one(refcount_t *r)
{
    int val = atomic_read(&r->refs);
    do {
        if (unlikely(val == REFCOUNT_SATURATED))
            return true;
        if (val == 1)
            return false;
        if (unlikely(!val)) {
            WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
            return true;
        }
    } while (!atomic_try_cmpxchg(&r->refs, &val, val - 1));
    return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
    if (refcount_dec_not_one(r))
        return false;
    spin_lock(lock);
    if (!refcount_dec_and_test(r)) {
        spin_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
    if (refcount_dec_not_one(r))
        return false;
    spin_lock_irqsave(lock, *flags);
    if (!refcount_dec_and_test(r)) {
        spin_unlock_irqrestore(lock, *flags);
        return false;
    }
    return true;
}

bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock)
{
    if (refcount_dec_not_one(r))
        return false;
    mutex_lock(lock);
    if (!refcount_dec_and_test(r)) {
        mutex_unlock(lock);
        return false;
    }
    return true;
}

} // namespace vorel
