// The system-call entry body: transfer_to_syscall calls it with the caller's register block
// and the number from r0, and it dispatches through the table (systbl.h).  The random stack
// offset comes first, so that the rest of the path and the handler run below it.  The saved
// machine state must be a user program's with interrupts enabled and a recoverable state
// (anything else is a kernel bug); interrupts are enabled for the handler; a thread with a
// system-call work bit goes through the tracing hook, which may change the number or skip the
// call, whose result is then what gpr 3 holds.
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

long system_call_exception(pt_regs *regs, unsigned long r0)
{
    if (static_branch_unlikely(&randomize_kstack_offset))
        return syscall_lowered(regs, r0);
    return syscall_checked(regs, r0);
}

} // namespace vorel
