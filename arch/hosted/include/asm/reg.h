// Processor-register accessors of the hosted build: the same functions as the console's
// asm/reg.h, over the hosted layer's register file (hosted/cpu.h).  Writing the MSR is a
// delivery point for pending interrupts when it leaves MSR[EE] set; the time base and the
// decrementer run on the virtual clock; cache instructions have no effect on host memory,
// except dcbz, which zeroes its 32-byte line as on the console.
#pragma once

#include <asm/reg_defs.h>
#include <hosted/cpu.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

__always_inline u32 mfmsr() { return READ_ONCE(hosted_cpu.msr); }
// A write that can neither halt nor deliver (EE clear, or nothing pending and no delivery
// hook) only stores the register.
__always_inline void mtmsr(u32 v)
{
    barrier();
    if (unlikely(v & MSR_POW) || ((v & MSR_EE) && (hosted_pending_inputs || hosted_irq_point_hook)))
        hosted_mtmsr(v);
    else
        WRITE_ONCE(hosted_cpu.msr, v);
    barrier();
}
__always_inline void mtmsr_isync(u32 v) { mtmsr(v); }

template <u32 spr> __always_inline u32 mfspr()
{
    static_assert(spr < 1024, "SPR numbers are ten bits");
    return hosted_mfspr(spr);
}

template <u32 spr> __always_inline void mtspr(u32 v)
{
    static_assert(spr < 1024, "SPR numbers are ten bits");
    barrier();
    hosted_mtspr(spr, v);
    barrier();
}

__always_inline u32 mfsrin(u32 ea) { return READ_ONCE(hosted_cpu.sr[ea >> 28]); }
__always_inline void mtsrin(u32 v, u32 ea) { WRITE_ONCE(hosted_cpu.sr[ea >> 28], v); }

__always_inline u32 mftb() { return hosted_mfspr(SPRN_TBRL); }
__always_inline u32 mftbu() { return hosted_mfspr(SPRN_TBRU); }

// The virtual time base does not move during the read, so one pass is consistent.  A test
// may hook every read (to run code where the kernel reads its clock).
extern void (*hosted_tb_read_hook)();
u64 hosted_get_tb();
__always_inline u64 get_tb() { return hosted_get_tb(); }

__always_inline u32 get_dec() { return mfspr<SPRN_DEC>(); }
__always_inline void set_dec(u32 v) { mtspr<SPRN_DEC>(v); }

// The data cache is not modelled: its line instructions do nothing.  A test may record each
// write-back, flush (write back and invalidate), invalidate and sync with its address (0 for a
// sync), to see what cache maintenance a path does.
enum class hosted_cache_op : u8 { write_back, flush, invalidate, sync };
extern void (*hosted_cache_hook)(hosted_cache_op op, unsigned long addr);
__always_inline void hosted_cache_event(hosted_cache_op op, const void *p)
{
    if (unlikely(hosted_cache_hook))
        hosted_cache_hook(op, reinterpret_cast<unsigned long>(p));
}
__always_inline void dcbst(const void *p)
{
    barrier();
    hosted_cache_event(hosted_cache_op::write_back, p);
}
__always_inline void dcbf(const void *p)
{
    barrier();
    hosted_cache_event(hosted_cache_op::flush, p);
}
__always_inline void dcbi(const void *p)
{
    barrier();
    hosted_cache_event(hosted_cache_op::invalidate, p);
}
__always_inline void dcbz(void *p)
{
    u32 *line = reinterpret_cast<u32 *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(31));
    for (int i = 0; i < 8; i++)
        line[i] = 0;
}
__always_inline void dcbt(const void *) {}
__always_inline void icbi(const void *) { barrier(); }
__always_inline void ppc_sync()
{
    barrier();
    hosted_cache_event(hosted_cache_op::sync, nullptr);
}
__always_inline void ppc_isync() { barrier(); }
// No translation cache is modelled: translations are looked up afresh on every access.
__always_inline void tlbie(u32) { barrier(); }

} // namespace vorel
