// The pieces of the system call's entry body and exit preparation (syscall.cpp, interrupt.cpp)
// that the bodies themselves are made of: the console's bodies (syscall_entry_target.cpp) run
// the usual path in their own instructions and branch to these for the rest, the hosted
// layer's bodies call them.
#pragma once

#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/test_points.h>
#include <asm/thread_info.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/syscalls.h>
#include <vorel/thread_info.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;
using syscall_fn = long (*)(const pt_regs *regs);

// The table's first entry (the table has no symbol of its own).
extern const syscall_fn *const syscall_table;

// CR0's summary-overflow bit: set on return, the call failed and r3 is the positive error.
constexpr unsigned long CR0_SO = 0x10000000;

// Entry.  The saved state is not a user program's, recoverable, with interrupts on: a kernel
// bug.  A thread with system-call work: the tracing hook, then the table (interrupts enabled
// by then).  The call with the stack lowered by the random offset.
[[noreturn]] void syscall_bad_state(const pt_regs *regs);
long syscall_traced(pt_regs *regs);
long syscall_lowered(pt_regs *regs, unsigned long r0);

__always_inline long syscall_dispatch(pt_regs *regs, unsigned long r0)
{
    syscall_fn f = syscall_table[r0];
    arch_syscall_handler_point(r0);
    return f(regs);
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

// Exit, after the raw result is kept.  The restartable-sequence debug check and then the rest;
// the rest alone; a restore request or system-call work in flags; the work loop toward user
// space with user work in flags and interrupts hard-disabled (ret: 0x800 for a full restore).
unsigned long syscall_exit_rseq_debug(unsigned long r3, pt_regs *regs);
unsigned long syscall_exit_rest(unsigned long r3, pt_regs *regs);
unsigned long syscall_exit_requests(unsigned long r3, pt_regs *regs, unsigned long flags);
unsigned long exit_user_work(unsigned long ret, pt_regs *regs, unsigned long flags);

} // namespace vorel
