// The signal system calls and the services behind them (kernel/signal.cpp): the user siginfo
// format and its layouts, the user-siginfo rule, actions, masks, waits, the alternate stack and
// restart_syscall.  Included by signal.h.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct kernel_siginfo;
struct signal_action;
struct timespec64;
using sigset = u64;

// The user siginfo: the 32-byte record, then 96 bytes written as zero.
constexpr unsigned long SI_USER_SIZE = 128;

// The alternate-stack record (stack_t, 12 bytes): base, flags, size.
struct stack_t32 {
    u32 ss_sp;
    s32 ss_flags;
    u32 ss_size;
};
static_assert(sizeof(stack_t32) == 12);

// Mask operations.
constexpr int SIG_BLOCK = 0, SIG_UNBLOCK = 1, SIG_SETMASK = 2;

// 128 bytes to user memory (the record, then zeros): 0 or -EFAULT.
int copy_siginfo_to_user(void *to, const kernel_siginfo *from);
// 32 bytes from user memory under the user-siginfo rule: 0, -EFAULT, or -E2BIG when a record
// of unknown layout has non-zero bytes after the first 32.
int copy_siginfo_from_user(kernel_siginfo *to, const void *from);

// Reads and changes the action of sig (1-64): 0, or -EINVAL (a bad signal, a new action for
// SIGKILL or SIGSTOP, an immutable action).  Unknown flag bits are dropped from both.
int do_sigaction(int sig, signal_action *act, signal_action *oact);
// Changes the current thread's blocked set by how (SIG_BLOCK, SIG_UNBLOCK, SIG_SETMASK): 0 or
// -EINVAL; *oldset, when given, takes the set before.
int sigprocmask(int how, sigset *set, sigset *oldset);
// A wait's temporary mask (NULL: none): the blocked set saved, the restore flag set, the mask
// installed; 0, -EINVAL (size other than 8) or -EFAULT.
int set_user_sigmask(const void *umask, size_t sigsetsize);
// Sleeps with the set as the blocked mask until a signal; -ERESTARTNOHAND, the old mask coming
// back after the handler.
long sigsuspend(sigset *set);
// Waits for a signal of the set, with a timeout when ts is given: the signal, -EINTR, -EAGAIN
// or -EINVAL.
int do_sigtimedwait(const sigset *which, kernel_siginfo *info, const timespec64 *ts);
// The alternate stack: read and set with the rules of sigaltstack (sp is the user stack
// pointer); restored from a frame (errors ignored); saved into a frame.
int do_sigaltstack(const stack_t32 *ss, stack_t32 *oss, unsigned long sp, size_t min_ss_size);
int restore_altstack(const stack_t32 *uss);
int __save_altstack(stack_t32 *uss, unsigned long sp);

long sys_restart_syscall(const pt_regs *regs);
long sys_pause(const pt_regs *regs);
long sys_kill(const pt_regs *regs);
long sys_signal(const pt_regs *regs);
long sys_sigaction(const pt_regs *regs);
long sys_sgetmask(const pt_regs *regs);
long sys_ssetmask(const pt_regs *regs);
long sys_sigsuspend(const pt_regs *regs);
long sys_sigpending(const pt_regs *regs);
long sys_sigprocmask(const pt_regs *regs);
long sys_rt_sigaction(const pt_regs *regs);
long sys_rt_sigprocmask(const pt_regs *regs);
long sys_rt_sigpending(const pt_regs *regs);
long sys_rt_sigtimedwait_time32(const pt_regs *regs);
long sys_rt_sigqueueinfo(const pt_regs *regs);
long sys_rt_sigsuspend(const pt_regs *regs);
long sys_sigaltstack(const pt_regs *regs);
long sys_tkill(const pt_regs *regs);
long sys_tgkill(const pt_regs *regs);
long sys_rt_tgsigqueueinfo(const pt_regs *regs);
long sys_rt_sigtimedwait(const pt_regs *regs);
long sys_pidfd_send_signal(const pt_regs *regs);

} // namespace vorel
