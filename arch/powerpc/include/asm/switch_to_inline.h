// The switch's usual case in the scheduler's own frame: interrupts already off, next's data
// breakpoint the one DABR holds, and prev owning no processor facility.  Then __switch_to's
// steps before the register switch find nothing to do, and only _switch runs; any other case
// takes __switch_to.
#pragma once

#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <vorel/sched.h>

namespace vorel {

static_assert(offsetof(arch_hw_breakpoint, len) == offsetof(arch_hw_breakpoint, type) + 2);

// A breakpoint's type and length, the two halves the match compares, as one word.
__always_inline u32 hw_brk_type_len(const arch_hw_breakpoint *brk)
{
    u32 w;
    __builtin_memcpy(&w, &brk->type, sizeof(w));
    return w;
}

// irqs_off: the caller has disabled interrupts itself (the schedule loop), so the test of them
// would always pass.
template <bool irqs_off = false>
__always_inline task_struct *switch_to_in_line(task_struct *prev, task_struct *next)
{
    const arch_hw_breakpoint *brk = &next->thread.hw_brk;
    pt_regs *regs = prev->thread.regs;
    // The breakpoint matches when both halves do: their differences are tested in one branch.
    u32 brk_diff = (brk->address ^ current_brk.address) | (hw_brk_type_len(brk) ^ hw_brk_type_len(&current_brk));
    if (likely((irqs_off || arch_irqs_disabled()) && !brk_diff && (!regs || !(regs->msr & msr_all_available))))
        return _switch(&prev->thread, &next->thread);
    return __switch_to(prev, next);
}

} // namespace vorel
