// Signal numbers and fault codes, the sending of a fault signal to the current task, and the
// signal state of a task as the scheduler, the waits and the return to user space read it: the
// pending predicates over the thread flags and the task's private pending set, and the
// resource-limit numbers.  The records a process's threads share (its signal record and handler
// table) are in sched_signal.h.
#pragma once

#include <vorel/sched.h>
#include <vorel/thread_info.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;

constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGABRT = 6;
constexpr int SIGBUS = 7;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGSEGV = 11;
constexpr int SIGALRM = 14;
constexpr int SIGCHLD = 17;
constexpr int SIGSTOP = 19;
constexpr int SIGXFSZ = 25;
constexpr int _NSIG = 64;

constexpr int ILL_ILLOPC = 1;
constexpr int ILL_PRVOPC = 5;
constexpr int TRAP_BRKPT = 1;
constexpr int TRAP_TRACE = 2;
constexpr int TRAP_HWBKPT = 4;
constexpr int TRAP_UNK = 5;
constexpr int SEGV_MAPERR = 1;
constexpr int SEGV_ACCERR = 2;
constexpr int SEGV_PKUERR = 4;
constexpr int BUS_ADRALN = 1;
constexpr int BUS_ADRERR = 2;
constexpr int BUS_OBJERR = 3;
constexpr int FPE_FLTDIV = 3;
constexpr int FPE_FLTOVF = 4;
constexpr int FPE_FLTUND = 5;
constexpr int FPE_FLTRES = 6;
constexpr int FPE_FLTINV = 7;
constexpr int FPE_FLTUNK = 14;

// The last fault signal forced on a task (signal delivery keeps one pending fault).
struct fault_signal {
    task_struct *task;
    int signo;
    int code;
    unsigned long addr;
};
extern fault_signal last_fault_signal;

// A handler's action, as the signal being delivered carries it.
constexpr unsigned long SA_ONSTACK = 0x08000000; // run the handler on the alternate stack
struct sigaction {
    void (*sa_handler)(int);
    unsigned long sa_flags;
    void (*sa_restorer)();
    u64 sa_mask;
};
struct k_sigaction {
    struct sigaction sa;
};
// The default action and the ignore action, as handler values.
#define SIG_DFL (reinterpret_cast<void (*)(int)>(0))
#define SIG_IGN (reinterpret_cast<void (*)(int)>(1))
// The alternate stack's flags: disabled.
constexpr unsigned SS_DISABLE = 2;
struct ksignal {
    k_sigaction ka;
    int sig;
};
// The smallest stack a handler needs for a 32-bit signal frame.
unsigned long get_min_sigframe_size_32();

int force_sig_fault(int sig, int code, unsigned long addr);
int force_sig_pkuerr(unsigned long addr, u32 pkey);
// Sends sig to the task (priv: from the kernel, not a user): 0, or -EINVAL for no signal.
int send_sig(int sig, task_struct *p, int priv);
bool unhandled_signal(task_struct *task, int sig);
// The user-return work of signals and notifications (interrupts enabled).
void do_notify_resume(pt_regs *regs, unsigned long thread_info_flags);

// Bit n - 1 of a set stands for signal n.
inline bool sigismember(const sigpending *set, int sig) { return (set->signal >> (sig - 1)) & 1; }

// The thread has a signal to take (the SIGPENDING flag).
__always_inline bool task_sigpending(task_struct *p) { return test_tsk_thread_flag(p, tif_sigpending); }
// SIGKILL is in the task's private pending set.
__always_inline bool __fatal_signal_pending(task_struct *p) { return sigismember(&p->pending, SIGKILL); }
__always_inline bool fatal_signal_pending(task_struct *p) { return task_sigpending(p) && __fatal_signal_pending(p); }

// A signal, or task work queued in the signal-like mode (NOTIFY_SIGNAL), ends interruptible
// waits.
__always_inline bool signal_pending(task_struct *p)
{
    return (READ_ONCE(p->thread_info.flags) & (tif_mask(tif_sigpending) | tif_mask(tif_notify_signal))) != 0;
}

// Whether a pending signal ends a sleep in state: any signal for an interruptible one, only
// SIGKILL for a killable one, never for the others.
__always_inline bool signal_pending_state(unsigned int state, task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!signal_pending(p))
        return false;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

// Keep the current task's SIGPENDING flag true to its pending signals.
void recalc_sigpending();
// The first run of a new task: set SIGPENDING and recalculate.
void calculate_sigpending();

// Ends the current task after a fatal kernel fault; does not return.
[[noreturn]] void make_task_dead(int signr);
[[noreturn]] void do_exit(long code);

// Resource limits: soft (rlim_cur) and hard (rlim_max), RLIM_INFINITY for none.
constexpr u32 RLIM_INFINITY = 0xffffffff;
constexpr int RLIMIT_CPU = 0;
constexpr int RLIMIT_FSIZE = 1;
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_STACK = 3;
constexpr int RLIMIT_CORE = 4;
constexpr int RLIMIT_RSS = 5;
constexpr int RLIMIT_NPROC = 6;
constexpr int RLIMIT_NOFILE = 7;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr int RLIMIT_AS = 9;
constexpr int RLIMIT_LOCKS = 10;
constexpr int RLIMIT_SIGPENDING = 11;
constexpr int RLIMIT_MSGQUEUE = 12;
constexpr int RLIMIT_NICE = 13;   // the lowest nice as 20 - nice
constexpr int RLIMIT_RTPRIO = 14; // the highest real-time priority
constexpr int RLIMIT_RTTIME = 15; // microseconds of real-time running without sleeping
constexpr int RLIM_NLIMITS = 16;
struct rlimit {
    u32 rlim_cur;
    u32 rlim_max;
};
static_assert(sizeof(rlimit) == 8);

} // namespace vorel
