// Signal state of a task as the scheduler, the sleeping locks and the return to user space read
// it: the predicates over the thread flags and the task's private pending set.
#pragma once

#include <vorel/sched.h>
#include <vorel/thread_info.h>

#include <uapi/vorel/signal.h>

namespace vorel {

// A signal, or task work queued in the signal-like mode, ends interruptible sleeps.
__always_inline bool signal_pending(task_struct *p)
{
    return (READ_ONCE(p->thread_info.flags) & (tif_mask(tif_sigpending) | tif_mask(tif_notify_signal))) != 0;
}

// SIGKILL is in the task's private pending set (bit n - 1 stands for signal n).
__always_inline bool __fatal_signal_pending(task_struct *p) { return (p->pending.signal & (u64(1) << (SIGKILL - 1))) != 0; }
__always_inline bool fatal_signal_pending(task_struct *p)
{
    return test_tsk_thread_flag(p, tif_sigpending) && __fatal_signal_pending(p);
}

// Whether a pending signal ends a sleep in state: any signal ends an interruptible one, only
// SIGKILL a killable one, none the others.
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

} // namespace vorel
