// Process tracing, as the system-call path sees it: the hooks that the entry and the exit run
// when a thread's flags hold a system-call work bit (trace, emulation, audit, seccomp,
// tracepoint), and the access check of another task's memory and state.
#pragma once

namespace vorel {

struct pt_regs;
struct task_struct;

// The events a tracer may ask to be told of at creation (bit event + 3 of the ptrace word).
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;

// Access modes: read or attach, optionally without audit, with the file-system or the real
// credentials (exactly one of the two).
constexpr unsigned int PTRACE_MODE_READ = 0x01;
constexpr unsigned int PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned int PTRACE_MODE_NOAUDIT = 0x04;
constexpr unsigned int PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned int PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | 0x08;
constexpr unsigned int PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;
// Whether the caller may access task in mode: 0 or -EPERM (the task lock held), and the same
// as a truth value, taking the lock.
int __ptrace_may_access(task_struct *task, unsigned int mode);
bool ptrace_may_access(task_struct *task, unsigned int mode);

// Entry: the number of the call to run, or a value above the table's last number to skip the
// call (its result is then whatever gpr 3 holds).
long do_syscall_trace_enter(pt_regs *regs);
// Exit: after the result is in the block.
void do_syscall_trace_leave(pt_regs *regs);

} // namespace vorel
