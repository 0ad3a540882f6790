// Signal state of a task as the scheduler, the waits and the return to user space read it: the
// pending predicates over the thread flags and the task's private pending set, and the
// process's signal record (signal_cache), shared by the threads of a process.  The record holds
// what the process-wide CPU-time accounting reads; a task without one is alone in its process.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/sched.h>
#include <vorel/seqlock.h>
#include <vorel/thread_info.h>

namespace vorel {

// SIGKILL's number (the user interface's signal 9).
constexpr int SIGNAL_KILL = 9;

// Bit n - 1 of a set stands for signal n.
inline bool sigismember(const sigpending_set *set, int sig) { return (set->signal >> (sig - 1)) & 1; }

// The thread has a signal to take (the SIGPENDING flag).
__always_inline bool task_sigpending(task_struct *p) { return test_tsk_thread_flag(p, tif_sigpending); }
// SIGKILL is in the task's private pending set.
__always_inline bool __fatal_signal_pending(task_struct *p) { return sigismember(&p->pending, SIGNAL_KILL); }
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

// The process CPU timer's group accumulator: charged while the process has CPU timers.
struct task_cputime_atomic {
    atomic64_t utime;
    atomic64_t stime;
    atomic64_t sum_exec_runtime;
};
struct posix_cputimers {
    bool timers_active; // process timers, interval timers or a CPU limit exist
    bool expiry_active; // a thread is checking the process timers now
};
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
};

} // namespace vorel
