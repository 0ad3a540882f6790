// The system-call entry body: transfer_to_syscall calls it with the caller's register block
// and the number from r0, and it dispatches through the table (systbl.h).  The random stack
// offset comes first, so that the rest of the path and the handler run below it.  The saved
// machine state must be a user program's with interrupts enabled and a recoverable state
// (anything else is a kernel bug); interrupts are enabled for the handler; a thread with a
// system-call work bit goes through the tracing hook, which may change the number or skip the
// call, whose result is then what gpr 3 holds.
#include <asm/asm_offsets.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscalls.h>
#include <asm/test_points.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/ptrace.h>
#include <vorel/randomize_kstack.h>
#include <vorel/thread_info.h>

#include "systbl.h"

namespace vorel {

// The table itself has no symbol: tests and diagnostics read it through this.
syscall_fn syscall_table_entry(unsigned long nr) { return nr < NR_syscalls ? sys_call_table[nr] : nullptr; }

namespace {

// The state the exit would return to is not a user program's, recoverable, with interrupts on:
// a kernel bug, reported by the first condition that fails.  Kept out of the fast path, which
// tests the three bits at once.
[[noreturn]] noinline void syscall_bad_state(const pt_regs *regs)
{
    BUG_ON(!(regs->msr & MSR_RI));
    BUG_ON(!(regs->msr & MSR_PR));
    BUG_ON(!(regs->msr & MSR_EE));
    __builtin_unreachable();
}

__always_inline long syscall_dispatch(pt_regs *regs, unsigned long r0)
{
    syscall_fn f = sys_call_table[r0];
    arch_syscall_handler_point(r0);
    return f(regs);
}

// A thread with system-call work: the tracing hook may change the number or skip the call,
// whose result is then what gpr 3 holds.
noinline long syscall_traced(pt_regs *regs)
{
    unsigned long r0 = static_cast<unsigned long>(do_syscall_trace_enter(regs));
    if (r0 >= NR_syscalls)
        return static_cast<long>(regs->gpr[3]);
    return syscall_dispatch(regs, r0);
}

// All after the random offset: the checks of the saved state, the interrupt enable and the
// dispatch.
__always_inline long syscall_checked(pt_regs *regs, unsigned long r0)
{
    if (unlikely(~regs->msr & (MSR_RI | MSR_PR | MSR_EE)))
        syscall_bad_state(regs);
    local_irq_enable();
    if (unlikely(read_thread_flags() & tif_syscall_work_mask))
        return syscall_traced(regs);
    if (unlikely(r0 >= NR_syscalls))
        return -ENOSYS;
    return syscall_dispatch(regs, r0);
}

// The call with the stack lowered by the random offset.  Out of line, so that the usual path
// keeps no frame of its own and leaves for the handler as a tail call.  Left uninstrumented by
// AddressSanitizer, which would pad the offset's allocation: the stack goes down by exactly the
// offset in every build.
__nocheck_address noinline long syscall_lowered(pt_regs *regs, unsigned long r0)
{
    add_random_kstack_offset();
    return syscall_checked(regs, r0);
}

} // namespace

// The same steps as syscall_lowered's after the offset, written out so that the usual call
// needs no stack frame: the C compiler for this processor neither shrink-wraps a frame into the
// rare paths nor leaves a function by a tail call, which would cost the frame's seven
// instructions and a second return.  The handler is entered by bctr and returns straight to the
// entry code; the rare paths (the random offset, a bad saved state, system-call work) branch to
// their C functions with the call's own registers and return address.  r2 is current.
__attribute__((naked)) long system_call_exception(pt_regs *, unsigned long)
{
    asm volatile("1:\tnop\n\t"
                 ".pushsection __jump_table,\"aw\"\n\t"
                 ".balign 4\n\t"
                 ".long 1b - ., 2f - ., %c[key] - .\n\t"
                 ".popsection\n\t"
                 "lwz 6, %[msr](3)\n\t"
                 "andi. 6, 6, %[state]\n\t"
                 "cmplwi 6, %[state]\n\t"
                 "bne- 3f\n\t"
                 "mfmsr 6\n\t"
                 "ori 6, 6, %[ee]\n\t"
                 "mtmsr 6\n\t"
                 "lwz 6, %[flags](2)\n\t"
                 "andi. 6, 6, %[work]\n\t"
                 "bne- 4f\n\t"
                 "cmplwi 4, %[nr]\n\t"
                 "bge- 5f\n\t"
                 "lis 5, %[table]@ha\n\t"
                 "slwi 4, 4, 2\n\t"
                 "addi 5, 5, %[table]@l\n\t"
                 "lwzx 5, 5, 4\n\t"
                 "mtctr 5\n\t"
                 "bctr\n"
                 "2:\tb %[lowered]\n"
                 "3:\tb %[bad]\n"
                 "4:\tb %[traced]\n"
                 "5:\tli 3, %[enosys]\n\t"
                 "blr"
                 :
                 : [key] "i"(&randomize_kstack_offset.key), [msr] "i"(__builtin_offsetof(pt_regs, msr)),
                   [state] "i"(MSR_RI | MSR_PR | MSR_EE), [ee] "i"(MSR_EE), [flags] "i"(TI_FLAGS),
                   [work] "i"(tif_syscall_work_mask), [nr] "i"(NR_syscalls), [table] "i"(sys_call_table),
                   [lowered] "i"(syscall_lowered), [bad] "i"(syscall_bad_state), [traced] "i"(syscall_traced),
                   [enosys] "i"(-ENOSYS));
}

} // namespace vorel
