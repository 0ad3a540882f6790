// Processor registers of the 750CL and the small accessors that reach them.  Every access to
// the MSR, the special-purpose registers, the segment registers, the time base and the cache
// and TLB instructions goes through these functions, so that the C++ above them also builds in
// the hosted layer, whose asm/reg.h gives the same functions over a register-file model.
#pragma once

#include <asm/reg_defs.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

__always_inline u32 mfmsr()
{
    u32 v;
    __asm__ __volatile__("mfmsr %0" : "=r"(v));
    return v;
}

__always_inline void mtmsr(u32 v) { __asm__ __volatile__("mtmsr %0" ::"r"(v) : "memory"); }

// mtmsr followed by isync, for changes that must be in effect before the next instruction.
__always_inline void mtmsr_isync(u32 v)
{
    __asm__ __volatile__("mtmsr %0\n\tisync" ::"r"(v) : "memory");
}

// Special-purpose registers by number (SPRN_* in asm/reg_defs.h): mfspr<SPRN_HID0>().
template <u32 spr> __always_inline u32 mfspr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0,%1" : "=r"(v) : "i"(spr));
    return v;
}

template <u32 spr> __always_inline void mtspr(u32 v)
{
    __asm__ __volatile__("mtspr %0,%1" ::"i"(spr), "r"(v) : "memory");
}

// Segment registers, selected by an effective address (its top four bits).
__always_inline u32 mfsrin(u32 ea)
{
    u32 v;
    __asm__ __volatile__("mfsrin %0,%1" : "=r"(v) : "r"(ea));
    return v;
}

__always_inline void mtsrin(u32 v, u32 ea) { __asm__ __volatile__("mtsrin %0,%1" ::"r"(v), "r"(ea) : "memory"); }

// The time base.  The assembler encodes mftb as mfspr, which the 750 does not accept, so the
// 750's own form (primary opcode 31, extended opcode 371, time-base register 268 or 269) is
// emitted as a word with the output register number filled in.
__always_inline u32 mftb()
{
    u32 v;
    __asm__ __volatile__(".long 0x7c0c42e6 | (%0 << 21)" : "=r"(v));
    return v;
}

__always_inline u32 mftbu()
{
    u32 v;
    __asm__ __volatile__(".long 0x7c0d42e6 | (%0 << 21)" : "=r"(v));
    return v;
}

// The 64-bit time base, read consistently: the upper word again after the lower one, retried
// when the lower word carried into it in between.
__always_inline u64 get_tb()
{
    u32 hi, lo, hi2;
    do {
        hi = mftbu();
        lo = mftb();
        hi2 = mftbu();
    } while (hi != hi2);
    return (u64(hi) << 32) | lo;
}

__always_inline u32 get_dec() { return mfspr<SPRN_DEC>(); }
__always_inline void set_dec(u32 v) { mtspr<SPRN_DEC>(v); }

// Cache blocks (32-byte lines) and the TLB.
__always_inline void dcbst(const void *p) { __asm__ __volatile__("dcbst 0,%0" ::"r"(p) : "memory"); }
__always_inline void dcbf(const void *p) { __asm__ __volatile__("dcbf 0,%0" ::"r"(p) : "memory"); }
__always_inline void dcbi(const void *p) { __asm__ __volatile__("dcbi 0,%0" ::"r"(p) : "memory"); }
__always_inline void dcbz(void *p) { __asm__ __volatile__("dcbz 0,%0" ::"r"(p) : "memory"); }
__always_inline void dcbt(const void *p) { __asm__ __volatile__("dcbt 0,%0" ::"r"(p)); }
__always_inline void icbi(const void *p) { __asm__ __volatile__("icbi 0,%0" ::"r"(p) : "memory"); }
__always_inline void ppc_sync() { __asm__ __volatile__("sync" ::: "memory"); }
__always_inline void ppc_isync() { __asm__ __volatile__("isync" ::: "memory"); }
__always_inline void tlbie(u32 ea) { __asm__ __volatile__("tlbie %0" ::"r"(ea) : "memory"); }

} // namespace vorel
