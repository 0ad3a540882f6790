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

namespace {

// Decrements r; only the decrement that reaches 0 holds the lock (taken by take, released by
// release when the count did not reach 0 after all).
template <typename Take, typename Release> bool dec_and_take(refcount_t *r, Take take, Release release)
{
    if (refcount_dec_not_one(r))
        return false;
    take();
    if (!refcount_dec_and_test(r)) {
        release();
        return false;
    }
    return true;
}

} // namespace

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
    return dec_and_take(r, [&] { spin_lock(lock); }, [&] { spin_unlock(lock); });
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
    return dec_and_take(r, [&] { spin_lock_irqsave(lock, *flags); }, [&] { spin_unlock_irqrestore(lock, *flags); });
}

bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock)
{
    return dec_and_take(r, [&] { mutex_lock(lock); }, [&] { mutex_unlock(lock); });
}

} // namespace vorel
