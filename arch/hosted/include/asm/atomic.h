// 32-bit atomic read-modify-write in the hosted build.  The hosted kernel runs on one host
// thread and takes interrupts only at defined delivery points, never inside these functions, so
// a plain read-modify-write is atomic with respect to everything the kernel can observe.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

#define VOREL_HOSTED_FETCH_OP(name, expr)                                                          \
    __always_inline u32 arch_fetch_##name##_u32(volatile u32 *p, u32 a)                           \
    {                                                                                              \
        u32 old = *p;                                                                              \
        *p = (expr);                                                                               \
        return old;                                                                                \
    }
VOREL_HOSTED_FETCH_OP(add, old + a)
VOREL_HOSTED_FETCH_OP(sub, old - a)
VOREL_HOSTED_FETCH_OP(and, old & a)
VOREL_HOSTED_FETCH_OP(or, old | a)
VOREL_HOSTED_FETCH_OP(xor, old ^ a)
VOREL_HOSTED_FETCH_OP(andnot, old & ~a)
#undef VOREL_HOSTED_FETCH_OP

__always_inline u32 arch_xchg_u32(volatile u32 *p, u32 v)
{
    u32 old = *p;
    *p = v;
    return old;
}

__always_inline u32 arch_cmpxchg_u32(volatile u32 *p, u32 old, u32 v)
{
    u32 prev = *p;
    if (prev == old)
        *p = v;
    return prev;
}

// Adds a unless the value is u; returns the value before.
__always_inline u32 arch_fetch_add_unless_u32(volatile u32 *p, u32 a, u32 u)
{
    u32 old = *p;
    if (old != u)
        *p = old + a;
    return old;
}

} // namespace vorel
