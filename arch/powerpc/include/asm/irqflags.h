// Interrupt state on the 750: interrupts are disabled exactly when MSR[EE] is clear.  A saved
// state is the whole MSR; restoring it changes only EE, so a facility bit (MSR[FP]) set in
// between survives.  Shared by both builds: in the hosted one mtmsr is where pending
// interrupts are delivered.
#pragma once

#include <asm/reg.h>
#include <vorel/compiler.h>

namespace vorel {

__always_inline unsigned long arch_local_save_flags() { return mfmsr(); }

__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & MSR_EE); }
__always_inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

__always_inline void arch_local_irq_disable() { mtmsr(mfmsr() & ~MSR_EE); }
__always_inline void arch_local_irq_enable() { mtmsr(mfmsr() | MSR_EE); }

__always_inline unsigned long arch_local_irq_save()
{
    unsigned long flags = mfmsr();
    if (flags & MSR_EE)
        mtmsr(u32(flags) & ~MSR_EE);
    return flags;
}

__always_inline void arch_local_irq_restore(unsigned long flags)
{
    u32 msr = mfmsr();
    if ((msr ^ u32(flags)) & MSR_EE)
        mtmsr((msr & ~MSR_EE) | (u32(flags) & MSR_EE));
}

// The restore of a state saved when nothing since the save has written the MSR: the saved
// value is the whole current state but for EE, so it is written back as it is.
__always_inline void arch_local_irq_restore_unchanged(unsigned long flags)
{
    if (flags & MSR_EE)
        mtmsr(u32(flags));
}

// The save and the unchanged restore without the test of EE, for a path that mostly runs with
// interrupts on: the MSR is written in any case, and with EE already clear each write stores
// the value the MSR holds.
__always_inline unsigned long arch_local_irq_save_always_write()
{
    unsigned long flags = mfmsr();
    mtmsr(u32(flags) & ~MSR_EE);
    return flags;
}
__always_inline void arch_local_irq_restore_unchanged_always_write(unsigned long flags) { mtmsr(u32(flags)); }

// Disabling without saving, for the exit paths (one processor: no lazy soft-disable state).
__always_inline void __hard_irq_disable() { arch_local_irq_disable(); }

} // namespace vorel
