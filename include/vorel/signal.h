// Signal numbers and fault codes, the sending of a fault signal to the current task, and the
// signal state of a task as the scheduler, the waits and the return to user space read it: the
// pending predicates over the thread flags and the task's private pending set, and the
// process's signal record (signal_cache), shared by the threads of a process.  The record holds
// what the process-wide CPU-time accounting reads; a task without one is alone in its process.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/sched.h>
#include <vorel/seqlock.h>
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
constexpr int SIGCHLD = 17;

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
struct ksignal {
    k_sigaction ka;
    int sig;
};
// The smallest stack a handler needs for a 32-bit signal frame.
unsigned long get_min_sigframe_size_32();

int force_sig_fault(int sig, int code, unsigned long addr);
int force_sig_pkuerr(unsigned long addr, u32 pkey);
bool unhandled_signal(task_struct *task, int sig);
// The user-return work of signals and notifications (interrupts enabled).
void do_notify_resume(pt_regs *regs, unsigned long thread_info_flags);

// Bit n - 1 of a set stands for signal n.
inline bool sigismember(const sigpending_set *set, int sig) { return (set->signal >> (sig - 1)) & 1; }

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

// The process CPU timer's group accumulator: charged while the process has CPU timers.
struct task_cputime_atomic {
    atomic64_t utime;
    atomic64_t stime;
    atomic64_t sum_exec_runtime;
};
// Resource limits: soft (rlim_cur) and hard (rlim_max), RLIM_INFINITY for none.
constexpr u32 RLIM_INFINITY = 0xffffffff;
constexpr int RLIMIT_CPU = 0;
constexpr int RLIMIT_NICE = 13;   // the lowest nice as 20 - nice
constexpr int RLIMIT_RTPRIO = 14; // the highest real-time priority
constexpr int RLIMIT_RTTIME = 15; // microseconds of real-time running without sleeping
constexpr int RLIM_NLIMITS = 16;
struct rlimit {
    u32 rlim_cur;
    u32 rlim_max;
};
static_assert(sizeof(rlimit) == 8);

struct thread_group_cputimer {
    task_cputime_atomic cputime_atomic;
};

struct signal_cache {
    // Times of the threads that have exited, guarded by stats_lock.
    seqlock_t stats_lock;
    u64 utime, stime;
    u64 sum_sched_runtime;
    ::vorel::prev_cputime prev_cputime;
    thread_group_cputimer cputimer;
    ::vorel::posix_cputimers posix_cputimers;
    ::vorel::rlimit rlim[RLIM_NLIMITS]; // the process's resource limits
    // The leader's thread-group pid and the process-group and session pids (by kind; the
    // thread kind's slot is unused).
    ::vorel::pid *pids[4];
};

} // namespace vorel
