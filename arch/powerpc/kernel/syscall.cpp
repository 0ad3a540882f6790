// The pieces of the system-call entry body (asm/syscall_paths.h; the bodies are the console's
// syscall_entry_target.cpp and the hosted layer's): the table (systbl.h), the bad-state report,
// the traced call and the call below the random stack offset.  The saved machine state must be
// a user program's with interrupts enabled and a recoverable state (anything else is a kernel
// bug); a thread with a system-call work bit goes through the tracing hook, which may change
// the number or skip the call, whose result is then what gpr 3 holds.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall_paths.h>
#include <asm/syscalls.h>
#include <vorel/bug.h>
#include <vorel/ptrace.h>
#include <vorel/randomize_kstack.h>

#include "systbl.h"

namespace vorel {

// The table itself has no symbol: tests and diagnostics read it through this, the entry bodies
// through the pointer.
syscall_fn syscall_table_entry(unsigned long nr) { return nr < NR_syscalls ? sys_call_table[nr] : nullptr; }
const syscall_fn *const syscall_table = sys_call_table;

// The state the exit would return to is not a user program's, recoverable, with interrupts on:
// a kernel bug, reported by the first condition that fails.  Kept out of the fast path, which
// tests the three bits at once.
//
// The report names this file and the line of the check that failed, and those lines are part
// of the message the kernel is known by (its tests and its users' logs match on them): the
// three checks stay on lines 33 to 35.
[[noreturn]] noinline void syscall_bad_state(const pt_regs *regs)
{
    BUG_ON(!(regs->msr & MSR_RI));
    BUG_ON(!(regs->msr & MSR_PR));
    BUG_ON(!(regs->msr & MSR_EE));
    __builtin_unreachable();
}

noinline long syscall_traced(pt_regs *regs)
{
    unsigned long r0 = static_cast<unsigned long>(do_syscall_trace_enter(regs));
    if (r0 >= NR_syscalls)
        return static_cast<long>(regs->gpr[3]);
    return syscall_dispatch(regs, r0);
}

// Out of line, so that the usual path keeps no frame of its own.  Left uninstrumented by
// AddressSanitizer, which would pad the offset's allocation: the stack goes down by exactly the
// offset in every build.
__nocheck_address noinline long syscall_lowered(pt_regs *regs, unsigned long r0)
{
    add_random_kstack_offset();
    return syscall_checked(regs, r0);
}

} // namespace vorel
