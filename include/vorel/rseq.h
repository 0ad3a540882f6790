// Restartable sequences: the event the scheduler and the membarrier call raise for a thread
// with a registered area (kernel/rseq.cpp).
#pragma once

#include <vorel/sched.h>
#include <vorel/thread_info.h>

namespace vorel {

// When the task has a registered area: sets its event bytes (update needed, and the scheduling
// byte with it) and its notify-resume flag, so that its next return to user space rewrites the
// area.  The scheduler raises it for each task it switches to.
inline void rseq_sched_switch_event(task_struct *t)
{
    if (!t->rseq)
        return;
    WRITE_ONCE(t->rseq_event[0], u8(1));
    WRITE_ONCE(t->rseq_event[1], u8(1));
    set_tsk_thread_flag(t, tif_notify_resume);
}

// The same for the current thread.
void rseq_force_update();

// A new task's area: none for a task sharing its creator's address space (its cached CPU id
// unknown), else the creator's, with its pending events.
inline void rseq_fork(task_struct *t, u64 clone_flags)
{
    if (clone_flags & CLONE_SHARE_VM) {
        t->rseq = 0;
        t->rseq_len = 0;
        t->rseq_sig = 0;
        for (u8 &e : t->rseq_event)
            e = 0;
        t->rseq_cpu_id = -1;
    }
}

} // namespace vorel
