// 32-bit atomic read-modify-write on the 750CL: load-reserve / store-conditional loops.  With one
// processor these need no sync; the reservation is lost on any conflicting store or exception
// exit, so the loop retries.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

#define VOREL_PPC_FETCH_OP(name, insn)                                                             \
    __always_inline u32 arch_fetch_##name##_u32(volatile u32 *p, u32 a)                           \
    {                                                                                              \
        u32 old, t;                                                                                \
        __asm__ __volatile__("1: lwarx %0,0,%3\n"                                                  \
                             "   " insn " %1,%0,%2\n"                                              \
                             "   stwcx. %1,0,%3\n"                                                 \
                             "   bne- 1b"                                                          \
                             : "=&r"(old), "=&r"(t)                                                \
                             : "r"(a), "r"(p)                                                      \
                             : "cc", "memory");                                                    \
        return old;                                                                                \
    }
VOREL_PPC_FETCH_OP(add, "add")
VOREL_PPC_FETCH_OP(and, "and")
VOREL_PPC_FETCH_OP(or, "or")
VOREL_PPC_FETCH_OP(xor, "xor")
VOREL_PPC_FETCH_OP(andnot, "andc")
#undef VOREL_PPC_FETCH_OP

// "subf t,a,old" stores old - a.
__always_inline u32 arch_fetch_sub_u32(volatile u32 *p, u32 a)
{
    u32 old, t;
    __asm__ __volatile__("1: lwarx %0,0,%3\n"
                         "   subf %1,%2,%0\n"
                         "   stwcx. %1,0,%3\n"
                         "   bne- 1b"
                         : "=&r"(old), "=&r"(t)
                         : "r"(a), "r"(p)
                         : "cc", "memory");
    return old;
}

__always_inline u32 arch_xchg_u32(volatile u32 *p, u32 v)
{
    u32 old;
    __asm__ __volatile__("1: lwarx %0,0,%2\n"
                         "   stwcx. %1,0,%2\n"
                         "   bne- 1b"
                         : "=&r"(old)
                         : "r"(v), "r"(p)
                         : "cc", "memory");
    return old;
}

__always_inline u32 arch_cmpxchg_u32(volatile u32 *p, u32 old, u32 v)
{
    u32 prev;
    __asm__ __volatile__("1: lwarx %0,0,%2\n"
                         "   cmpw 0,%0,%3\n"
                         "   bne- 2f\n"
                         "   stwcx. %4,0,%2\n"
                         "   bne- 1b\n"
                         "2:"
                         : "=&r"(prev), "+m"(*p)
                         : "r"(p), "r"(old), "r"(v)
                         : "cc", "memory");
    return prev;
}

// Adds a unless the value is u; returns the value before.
__always_inline u32 arch_fetch_add_unless_u32(volatile u32 *p, u32 a, u32 u)
{
    u32 old, t;
    __asm__ __volatile__("1: lwarx %0,0,%2\n"
                         "   cmpw 0,%0,%3\n"
                         "   beq- 2f\n"
                         "   add %1,%0,%4\n"
                         "   stwcx. %1,0,%2\n"
                         "   bne- 1b\n"
                         "2:"
                         : "=&r"(old), "=&r"(t)
                         : "r"(p), "r"(u), "r"(a)
                         : "cc", "memory");
    return old;
}

} // namespace vorel
