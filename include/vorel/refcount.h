// Saturating reference counts.  Overflow and use-after-free patterns turn into a one-time
// warning and a count pinned at REFCOUNT_SATURATED: the object is leaked rather than freed
// early, and the count never changes again.  0 means the object is being freed.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/spinlock.h>

namespace vorel {

struct refcount_t {
    atomic_t refs;
};
static_assert(sizeof(refcount_t) == 4);

#define REFCOUNT_INIT(n) ::vorel::refcount_t{ATOMIC_INIT(n)}
constexpr int REFCOUNT_MAX = 0x7fffffff;
constexpr int REFCOUNT_SATURATED = int(0xc0000000u); // the most negative int divided by two

enum refcount_saturation_type {
    REFCOUNT_ADD_NOT_ZERO_OVF = 0,
    REFCOUNT_ADD_OVF = 1,
    REFCOUNT_ADD_UAF = 2,
    REFCOUNT_SUB_UAF = 3,
    REFCOUNT_DEC_LEAK = 4,
};

// Pins the count at the saturated value and warns once per kind of event.
void refcount_warn_saturate(refcount_t *r, refcount_saturation_type t);

inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
inline unsigned refcount_read(const refcount_t *r) { return unsigned(atomic_read(&r->refs)); }

__always_inline bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp = nullptr)
{
    int old = atomic_read(&r->refs);
    do {
        if (!old)
            break;
    } while (!atomic_try_cmpxchg(&r->refs, &old, int(u32(old) + u32(i))));
    if (oldp)
        *oldp = old;
    if (unlikely(old < 0 || int(u32(old) + u32(i)) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
    return old != 0;
}
__always_inline bool refcount_add_not_zero(int i, refcount_t *r) { return __refcount_add_not_zero(i, r); }
__always_inline bool refcount_inc_not_zero(refcount_t *r) { return __refcount_add_not_zero(1, r); }

__always_inline void __refcount_add(int i, refcount_t *r, int *oldp = nullptr)
{
    int old = atomic_fetch_add(i, &r->refs);
    if (oldp)
        *oldp = old;
    if (unlikely(!old))
        refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
    else if (unlikely(old < 0 || int(u32(old) + u32(i)) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}
__always_inline void refcount_add(int i, refcount_t *r) { __refcount_add(i, r); }
__always_inline void refcount_inc(refcount_t *r) { __refcount_add(1, r); }

// True when the count reached 0 (the caller frees the object).
__always_inline bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp = nullptr)
{
    int old = atomic_fetch_sub(i, &r->refs);
    if (oldp)
        *oldp = old;
    if (old > 0 && old == i)
        return true;
    if (unlikely(old <= 0 || int(u32(old) - u32(i)) < 0))
        refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
    return false;
}
__always_inline bool refcount_sub_and_test(int i, refcount_t *r) { return __refcount_sub_and_test(i, r); }
__always_inline bool refcount_dec_and_test(refcount_t *r) { return __refcount_sub_and_test(1, r); }

__always_inline void refcount_dec(refcount_t *r)
{
    if (unlikely(atomic_fetch_sub(1, &r->refs) <= 1))
        refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

bool refcount_dec_if_one(refcount_t *r);
bool refcount_dec_not_one(refcount_t *r);
// True with the lock held when the count reached 0; false without it otherwise.
bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock);
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags);
struct mutex;
bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock);

} // namespace vorel
