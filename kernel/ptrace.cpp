// The system-call tracing hooks, for a kernel in which no thread can be traced: attaching a
// tracer is not part of it, so the system-call stops have no tracer to report to and get no
// reply, and what remains is the hooks' own handling of the call.  Entry: with emulation the
// call is skipped; a pending fatal signal skips it with -ENOSYS; a number above the table skips
// it with -ENOSYS; any other number runs.  Exit: a single-stepped thread gets its single-step
// trap.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vorel/errno.h>
#include <vorel/ptrace.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/syscalls.h>
#include <vorel/thread_info.h>

namespace vorel {

long do_syscall_trace_enter(pt_regs *regs)
{
    unsigned long flags = read_thread_flags();
    if (flags & tif_mask(tif_syscall_emu))
        return -1;
    if (fatal_signal_pending(current) || regs->gpr[0] >= NR_syscalls) {
        regs->gpr[3] = static_cast<unsigned long>(-ENOSYS);
        return -1;
    }
    return static_cast<long>(regs->gpr[0]);
}

void do_syscall_trace_leave(pt_regs *regs)
{
    if (test_thread_flag(tif_singlestep))
        user_single_step_report(regs);
}

} // namespace vorel
