// 32-bit atomics (atomic_t) and cmpxchg/xchg on 32-bit words, over the architecture's
// read-modify-write primitives (asm/atomic.h).  Value-returning operations are fully ordered
// with respect to the kernel's own accesses (one processor).
#pragma once

#include <asm/atomic.h>
#include <asm/barrier.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct atomic_t {
    int counter;
};
static_assert(sizeof(atomic_t) == 4);

#define ATOMIC_INIT(i) ::vorel::atomic_t{(i)}

__always_inline volatile u32 *atomic_word(atomic_t *v) { return reinterpret_cast<volatile u32 *>(&v->counter); }

__always_inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
__always_inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }

__always_inline int atomic_fetch_add(int i, atomic_t *v) { return int(arch_fetch_add_u32(atomic_word(v), u32(i))); }
__always_inline int atomic_fetch_sub(int i, atomic_t *v) { return int(arch_fetch_sub_u32(atomic_word(v), u32(i))); }
__always_inline int atomic_fetch_and(int i, atomic_t *v) { return int(arch_fetch_and_u32(atomic_word(v), u32(i))); }
__always_inline int atomic_fetch_or(int i, atomic_t *v) { return int(arch_fetch_or_u32(atomic_word(v), u32(i))); }
__always_inline int atomic_fetch_xor(int i, atomic_t *v) { return int(arch_fetch_xor_u32(atomic_word(v), u32(i))); }
__always_inline int atomic_fetch_andnot(int i, atomic_t *v) { return int(arch_fetch_andnot_u32(atomic_word(v), u32(i))); }

__always_inline int atomic_add_return(int i, atomic_t *v) { return int(u32(atomic_fetch_add(i, v)) + u32(i)); }
__always_inline int atomic_sub_return(int i, atomic_t *v) { return int(u32(atomic_fetch_sub(i, v)) - u32(i)); }
__always_inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
__always_inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
__always_inline void atomic_add(int i, atomic_t *v) { atomic_fetch_add(i, v); }
__always_inline void atomic_sub(int i, atomic_t *v) { atomic_fetch_sub(i, v); }
__always_inline void atomic_inc(atomic_t *v) { atomic_fetch_add(1, v); }
__always_inline void atomic_dec(atomic_t *v) { atomic_fetch_sub(1, v); }
__always_inline void atomic_and(int i, atomic_t *v) { atomic_fetch_and(i, v); }
__always_inline void atomic_or(int i, atomic_t *v) { atomic_fetch_or(i, v); }
__always_inline void atomic_xor(int i, atomic_t *v) { atomic_fetch_xor(i, v); }
__always_inline void atomic_andnot(int i, atomic_t *v) { atomic_fetch_andnot(i, v); }
__always_inline bool atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
__always_inline bool atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
__always_inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
__always_inline bool atomic_add_negative(int i, atomic_t *v) { return atomic_add_return(i, v) < 0; }

__always_inline int atomic_xchg(atomic_t *v, int n) { return int(arch_xchg_u32(atomic_word(v), u32(n))); }
__always_inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
    return int(arch_cmpxchg_u32(atomic_word(v), u32(old), u32(n)));
}
// On failure *old is updated to the value found.
__always_inline bool atomic_try_cmpxchg(atomic_t *v, int *old, int n)
{
    int r = atomic_cmpxchg(v, *old, n);
    if (r == *old)
        return true;
    *old = r;
    return false;
}
// Adds a unless the value is u; returns the value before.
__always_inline int atomic_fetch_add_unless(atomic_t *v, int a, int u)
{
    int c = atomic_read(v);
    do {
        if (unlikely(c == u))
            break;
    } while (!atomic_try_cmpxchg(v, &c, int(u32(c) + u32(a))));
    return c;
}
// The same as one load-reserve / store-conditional loop of the architecture.
__always_inline int arch_atomic_fetch_add_unless(atomic_t *v, int a, int u)
{
    return int(arch_fetch_add_unless_u32(atomic_word(v), u32(a), u32(u)));
}
__always_inline bool atomic_add_unless(atomic_t *v, int a, int u) { return atomic_fetch_add_unless(v, a, u) != u; }
__always_inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }

// atomic_long_t: long is 32 bits wide, so these are the 32-bit operations.
struct atomic_long_t {
    long counter;
};
static_assert(sizeof(atomic_long_t) == 4);
#define ATOMIC_LONG_INIT(i) ::vorel::atomic_long_t{(i)}

__always_inline volatile u32 *atomic_word(atomic_long_t *v) { return reinterpret_cast<volatile u32 *>(&v->counter); }
__always_inline long atomic_long_read(const atomic_long_t *v) { return READ_ONCE(v->counter); }
__always_inline void atomic_long_set(atomic_long_t *v, long i) { WRITE_ONCE(v->counter, i); }
__always_inline long atomic_long_fetch_add(long i, atomic_long_t *v) { return long(arch_fetch_add_u32(atomic_word(v), u32(i))); }
__always_inline long atomic_long_add_return(long i, atomic_long_t *v) { return long(u32(atomic_long_fetch_add(i, v)) + u32(i)); }
__always_inline void atomic_long_add(long i, atomic_long_t *v) { atomic_long_fetch_add(i, v); }
__always_inline void atomic_long_inc(atomic_long_t *v) { atomic_long_fetch_add(1, v); }
__always_inline void atomic_long_dec(atomic_long_t *v) { atomic_long_fetch_add(-1, v); }
__always_inline long atomic_long_fetch_or(long i, atomic_long_t *v) { return long(arch_fetch_or_u32(atomic_word(v), u32(i))); }
__always_inline long atomic_long_fetch_andnot(long i, atomic_long_t *v)
{
    return long(arch_fetch_andnot_u32(atomic_word(v), u32(i)));
}
__always_inline void atomic_long_or(long i, atomic_long_t *v) { atomic_long_fetch_or(i, v); }
__always_inline void atomic_long_andnot(long i, atomic_long_t *v) { atomic_long_fetch_andnot(i, v); }
__always_inline long atomic_long_cmpxchg(atomic_long_t *v, long old, long n)
{
    return long(arch_cmpxchg_u32(atomic_word(v), u32(old), u32(n)));
}
// On failure *old is updated to the value found.
__always_inline bool atomic_long_try_cmpxchg(atomic_long_t *v, long *old, long n)
{
    long r = atomic_long_cmpxchg(v, *old, n);
    if (r == *old)
        return true;
    *old = r;
    return false;
}
__always_inline long atomic_long_xchg(atomic_long_t *v, long n) { return long(arch_xchg_u32(atomic_word(v), u32(n))); }

// cmpxchg/xchg on any 32-bit object.
template <typename T> __always_inline T cmpxchg(T *p, T old, T n)
{
    static_assert(sizeof(T) == 4);
    return __builtin_bit_cast(T, arch_cmpxchg_u32(reinterpret_cast<volatile u32 *>(p), __builtin_bit_cast(u32, old),
                                                  __builtin_bit_cast(u32, n)));
}
template <typename T> __always_inline T xchg(T *p, T n)
{
    static_assert(sizeof(T) == 4);
    return __builtin_bit_cast(T, arch_xchg_u32(reinterpret_cast<volatile u32 *>(p), __builtin_bit_cast(u32, n)));
}
template <typename T> __always_inline bool try_cmpxchg(T *p, T *old, T n)
{
    T r = cmpxchg(p, *old, n);
    if (r == *old)
        return true;
    *old = r;
    return false;
}

} // namespace vorel
