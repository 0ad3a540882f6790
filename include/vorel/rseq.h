// Restartable sequences (kernel/rseq.cpp): the registration call, the update of a thread's area
// on its way back to user space, the abort of an interrupted critical section, and the events
// the scheduler, signal delivery, exec and the membarrier call raise for a thread with a
// registered area.
#pragma once

#include <vorel/jump_label.h>
#include <vorel/sched.h>
#include <vorel/thread_info.h>

namespace vorel {

struct pt_regs;
struct ksignal;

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

// Clears the whole registration of t: no area, no events, cached CPU id unknown.
inline void rseq_reset(task_struct *t)
{
    t->rseq = 0;
    t->rseq_len = 0;
    t->rseq_sig = 0;
    for (u8 &e : t->rseq_event)
        e = 0;
    for (u8 &f : t->rseq_flags)
        f = 0;
    t->rseq_cpu_id = -1;
    t->rseq_mm_cid = 0;
    t->rseq_node_id = 0;
}

// A new task's area: none for a task sharing its creator's address space (its cached CPU id
// unknown), else the creator's, with its pending events.
inline void rseq_fork(task_struct *t, u64 clone_flags)
{
    if (clone_flags & CLONE_SHARE_VM)
        rseq_reset(t);
}

// A successful exec drops the registration (the area belonged to the old program).
inline void rseq_execve(task_struct *t) { rseq_reset(t); }

// The return to user space with the update event set (notify-resume work): rewrites the area's
// ids and moves a thread interrupted inside its announced critical section to the section's
// abort address.  Null registers do nothing.
void __rseq_handle_slowpath(pt_regs *regs);
inline void rseq_handle_notify_resume(pt_regs *regs)
{
    if (current->rseq && READ_ONCE(current->rseq_event[0]))
        __rseq_handle_slowpath(regs);
}

// Building a signal frame: the interrupted section is aborted first, so that the frame records
// the abort address; a section that cannot be handled makes the delivered signal SIGSEGV.
void __rseq_signal_deliver(int sig, pt_regs *regs);
void rseq_signal_deliver(ksignal *ksig, pt_regs *regs);

// The debug check at system-call return ("rseq_debug="): a system call made inside a critical
// section, or a malformed descriptor, ends in SIGSEGV.
extern static_key_false rseq_debug_enabled;
void __rseq_debug_syscall_return(pt_regs *regs);
inline void rseq_debug_syscall_return(pt_regs *regs)
{
    if (static_branch_unlikely(&rseq_debug_enabled) && current->rseq)
        __rseq_debug_syscall_return(regs);
}

// rseq(rseq, rseq_len, flags, sig): register or (flags 1) unregister the thread's area.
long sys_rseq(unsigned long rseq, u32 rseq_len, int flags, u32 sig);
long sys_rseq(const pt_regs *regs);

} // namespace vorel
