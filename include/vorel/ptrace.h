// Process tracing, as the system-call path sees it: the hooks that the entry and the exit run
// when a thread's flags hold a system-call work bit (trace, emulation, audit, seccomp,
// tracepoint).
#pragma once

namespace vorel {

struct pt_regs;

// Entry: the number of the call to run, or a value above the table's last number to skip the
// call (its result is then whatever gpr 3 holds).
long do_syscall_trace_enter(pt_regs *regs);
// Exit: after the result is in the block.
void do_syscall_trace_leave(pt_regs *regs);

} // namespace vorel
