// Process tracing: the access check of another task, the links between a tracer and its
// tracees, the stops a tracee makes for its tracer (signals, system-call entry and exit,
// events, job-control traps), the system-call hooks, and the ptrace call with its generic
// requests.  The machine's requests (user area, registers, breakpoints) and the register-set
// view are in arch/powerpc/kernel/ptrace.cpp.
//
// Links and tracing words change under the task-list lock (write); stop state and exit_code
// under the tracee's siglock.  A request other than kill and interrupt runs on a tracee that
// is in a trace stop and frozen there (JOB_PTRACE_FROZEN): only SIGKILL wakes it meanwhile.
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <vorel/binfmts.h>
#include <vorel/capability.h>
#include <vorel/cgroup.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mutex.h>
#include <vorel/pid.h>
#include <vorel/ptrace.h>
#include <vorel/rseq.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/slab.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/wait_bit.h>

namespace vorel {

namespace {

// The wakers in this file pass __TASK_TRACED; the TASK_WAKEKILL half lets a fatal signal end the
// sleep as well.
constexpr u32 TASK_TRACED = TASK_WAKEKILL | __TASK_TRACED;
// Stride of the user array filled by ptrace_peek_siginfo: record 3 starts at byte 384.
constexpr int SIGINFO_BYTES = 128;

// Request arguments arrive as plain integers. Nothing is checked here; the address reaches the
// user-copy functions as given.
template <typename T = void> T *uptr(unsigned long v) { return reinterpret_cast<T *>(v); }

// The capability counts in the namespace passed in, which belongs to the target or its memory, not
// in the caller's own.
bool ptrace_has_cap(user_namespace *ns, unsigned int mode)
{
    return (mode & PTRACE_MODE_NOAUDIT) ? ns_capable_noaudit(ns, CAP_SYS_PTRACE) : ns_capable(ns, CAP_SYS_PTRACE);
}

} // namespace

// ---- the access check ----

int __ptrace_may_access(task_struct *task, unsigned int mode)
{
    // Exactly one of the two credential modes must be given: the negations are equal both when
    // neither bit is set and when both are.
    if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
        WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    // A thread of the caller's own group.
    if (task->tgid == current->tgid && task->signal == current->signal)
        return 0;
    const cred *c = current_cred();
    // The chosen pair of ids decides the comparison below: the filesystem ids for an FSCREDS
    // check, the real ids otherwise.
    kuid_t uid = (mode & PTRACE_MODE_FSCREDS) ? c->fsuid : c->uid;
    kgid_t gid = (mode & PTRACE_MODE_FSCREDS) ? c->fsgid : c->gid;
    bool same_ids;
    user_namespace *target_ns;
    {
        // The guard keeps the target's credentials readable while the ids are compared.
        task_cred_guard g;
        const cred *tcred = task_cred(task);
        // All three of the target's user ids and all three group ids must match. A target with uid
        // 1000 but euid 0 does not match a caller with uid 1000, who then needs the capability.
        same_ids = uid == tcred->euid && uid == tcred->suid && uid == tcred->uid && gid == tcred->egid &&
                   gid == tcred->sgid && gid == tcred->gid;
        target_ns = tcred->user_ns;
    }
    if (!same_ids && !ptrace_has_cap(target_ns, mode))
        return -EPERM;
    // Matching ids are not enough: a memory image that is not marked dumpable for its user needs
    // the capability too, this time in the namespace of the image. A task without an mm is judged
    // by its own user_dumpable flag against the initial namespace.
    if (mm_struct *mm = task->mm) {
        if (get_dumpable(mm) != SUID_DUMP_USER && !ptrace_has_cap(mm->user_ns, mode))
            return -EPERM;
    } else if (!task->user_dumpable && !ptrace_has_cap(&init_user_ns, mode)) {
        return -EPERM;
    }
    // The capability hook has the last word, even when the ids matched.
    return cap_ptrace_access_check(task, mode);
}

// Takes the task lock around the check, so the caller must not hold it. ptrace_attach takes the
// lock itself and calls the inner check, because it needs the error code.
bool ptrace_may_access(task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

// ---- links ----

void __ptrace_link(task_struct *child, task_struct *new_parent, const cred *ptracer_cred)
{
    // A task has at most one tracer. Adding an entry that is still on another list would corrupt
    // that list.
    BUG_ON(!list_empty(&child->ptrace_entry));
    list_add(&child->ptrace_entry, &new_parent->ptraced);
    // Only parent moves to the tracer; real_parent stays, and __ptrace_unlink restores parent from
    // it.
    child->parent = new_parent;
    // The reference taken here is dropped in __ptrace_unlink.
    child->ptracer_cred = get_cred(ptracer_cred);
}

// Records the credentials of the calling task: the tracer's for an attach, the tracee's own for
// PTRACE_TRACEME.
static void ptrace_link(task_struct *child, task_struct *new_parent)
{
    __ptrace_link(child, new_parent, current_cred());
}

// Wakes a tracee for a notification; resume takes it out of its trace stop as well.
static void ptrace_signal_wake_up(task_struct *t, bool resume)
{
    unsigned int state = 0;
    if (resume) {
        // ptrace_stop sets JOB_TRACED but does not clear it after the sleep, so whoever ends the
        // stop clears it before the wake. With resume false the state stays 0, and a tracee asleep
        // in its stop remains there.
        t->jobctl &= ~JOB_TRACED;
        state = __TASK_TRACED;
    }
    signal_wake_up_state(t, state);
}

// Undoes __ptrace_link and then settles the job-control state. The siglock is taken without
// disabling interrupts, so the caller must already have them off, as ptrace_detach does with
// write_lock_irq on the task list.
void __ptrace_unlink(task_struct *child)
{
    BUG_ON(!child->ptrace);
    // Both flags must go with the tracer: a leftover emulation flag would make
    // do_syscall_trace_enter return -1, and the child's system calls would never run.
    clear_tsk_thread_flag(child, tif_syscall_trace);
    clear_tsk_thread_flag(child, tif_syscall_emu);
    child->parent = child->real_parent;
    list_del_init(&child->ptrace_entry);
    const cred *old = child->ptracer_cred;
    // The field is cleared before the reference is dropped, so it does not point at credentials
    // that may be gone.
    child->ptracer_cred = nullptr;
    put_cred(old);

    spin_lock(&child->sighand->siglock);
    // ptrace_stop tests this word under the same siglock, so once it is 0 the child begins no new
    // trace stop.
    child->ptrace = 0;
    // Traps still pending were meant for the tracer that is leaving. The trapping bit is the one
    // an attaching tracer sleeps on in ptrace_attach.
    task_clear_jobctl_pending(child, JOB_TRAP_MASK);
    task_clear_jobctl_trapping(child);
    // A group stop under way or done applies to the child again.
    if (!(child->flags & PF_EXITING) &&
        ((child->signal->flags & SIGREC_STOP_STOPPED) || child->signal->group_stop_count)) {
        child->jobctl |= JOB_STOP_PENDING;
        // A pending stop needs a signal number in the low jobctl bits; SIGSTOP stands in when none
        // is recorded.
        if (!(child->jobctl & JOB_STOP_SIGNAL_MASK))
            child->jobctl |= SIGSTOP;
    }
    // A child in a trace stop must wake now, since no tracer is left to resume it: it then joins
    // the group stop or runs on.
    if ((child->jobctl & JOB_STOP_PENDING) || task_is_traced(child))
        ptrace_signal_wake_up(child, true);
    spin_unlock(&child->sighand->siglock);
}

// Whether the tracer's group reaps its children at once (SIGCHLD ignored or SA_NOCLDWAIT).
static bool ignoring_children(sighand_cache *sigh)
{
    // Takes the siglock without touching interrupts, like __ptrace_unlink. The action table starts
    // at signal 1, hence the index less one.
    spin_lock(&sigh->siglock);
    const signal_action &ka = sigh->action[SIGCHLD - 1];
    bool ret = ka.handler == SIG_IGN || (ka.flags & SA_NOCLDWAIT);
    spin_unlock(&sigh->siglock);
    return ret;
}

// Returns true when the task was a zombie that nobody will wait for: it is then marked EXIT_DEAD
// and the caller has to finish it off. A live task returns false.
bool __ptrace_detach(task_struct *tracer, task_struct *p)
{
    __ptrace_unlink(p);
    if (p->exit_state != EXIT_ZOMBIE)
        return false;
    // A zombie thread that is not the leader has no parent waiting for it, so it is dead once the
    // tracer lets go. A leader with other threads left stays a zombie.
    bool dead = !thread_group_leader(p);
    if (!dead && thread_group_empty(p)) {
        // The real parent is in another group and has yet to hear of the exit; its answer decides
        // whether the zombie stays for it to wait on.
        if (!same_thread_group(p->real_parent, tracer)) {
            dead = do_notify_parent(p, p->exit_signal);
        } else if (ignoring_children(tracer->sighand) || (p->signal->reaper_bits & SIGREC_AUTO_REAP)) {
            // The tracer's group is also the real parent and does not collect its children: its
            // waiters are woken so that they notice that this one is gone.
            __wake_up_parent(p, tracer);
            dead = true;
        }
    }
    if (dead)
        WRITE_ONCE(p->exit_state, EXIT_DEAD);
    return dead;
}

void exit_ptrace(task_struct *tracer, list_head *dead)
{
    // The safe form of the walk is needed because __ptrace_detach takes p off this very list.
    for (task_struct *p : list_entries_safe(&tracer->ptraced, &task_struct::ptrace_entry)) {
        // Must come before the detach, which sets p->ptrace to 0 and so loses the PT_EXITKILL bit.
        if (unlikely(p->ptrace & PT_EXITKILL))
            send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
        // The unlink left ptrace_entry empty, so the same entry can carry a dead task on the
        // caller's list.
        if (__ptrace_detach(tracer, p))
            list_add(&p->ptrace_entry, dead);
    }
}

void ptrace_init_task(task_struct *child, bool ptrace)
{
    // The list heads come first: __ptrace_link stops the kernel on an entry that is not empty.
    INIT_LIST_HEAD(&child->ptrace_entry);
    INIT_LIST_HEAD(&child->ptraced);
    child->jobctl = 0;
    child->ptrace = 0;
    child->parent = child->real_parent;
    child->last_siginfo = nullptr;
    child->ptrace_message = 0;
    if (unlikely(ptrace) && current->ptrace) {
        // The whole word is copied, so the new task starts with the creator's options and seized
        // state. It gets the same tracer and the credentials recorded for that link, not those of
        // the creator.
        child->ptrace = current->ptrace;
        __ptrace_link(child, current->parent, current->ptracer_cred);
        // The new task stops at once for the tracer.
        if (child->ptrace & PT_SEIZED)
            task_set_jobctl_pending(child, JOB_TRAP_STOP);
        else
            sigaddset(&child->pending.signal, SIGSTOP);
    } else {
        // Without a tracer no credential reference is held, so the field must not keep a value
        // that a later unlink would drop.
        child->ptracer_cred = nullptr;
    }
}

// ---- stops ----

int ptrace_stop(int exit_code, int why, unsigned long message, kernel_siginfo *info)
{
    // Entered with the siglock held and interrupts off; the lock is dropped for the sleep and held
    // again on return. The result is the tracer's reply, or exit_code unchanged when there is no
    // tracer or a kill is already pending.
    task_struct *me = current;
    if (!me->ptrace || __fatal_signal_pending(me))
        return exit_code;
    bool gstop_done = false;
    // Only SIGKILL wakes the traced state (besides the tracer).
    set_current_state(TASK_TRACED);
    // These fields are filled in before the siglock is dropped, so a tracer that takes the lock
    // finds either no stop or a complete one.
    me->jobctl |= JOB_TRACED;
    me->ptrace_message = message;
    me->last_siginfo = info;
    me->exit_code = exit_code;
    if (why == CLD_STOPPED && (me->jobctl & JOB_STOP_PENDING))
        gstop_done = task_participate_group_stop(me);
    // This stop answers a pending JOB_TRAP_STOP. A pending notification is answered only by an
    // event stop; other stops leave it set, so that it is still reported later.
    task_clear_jobctl_pending(me, JOB_TRAP_STOP);
    if (info && info->si_code >> 8 == PTRACE_EVENT_STOP)
        task_clear_jobctl_pending(me, JOB_TRAP_NOTIFY);
    // Cleared only after the traced state and JOB_TRACED are set, so a tracer waiting in
    // ptrace_attach finds the task in its trace stop.
    task_clear_jobctl_trapping(me);
    spin_unlock_irq(&me->sighand->siglock);

    read_lock(&tasklist_lock);
    // Read again because the tracer may have detached after the siglock was dropped. The unlink
    // has then already woken this thread, there is nobody to notify, and schedule soon returns.
    if (me->ptrace)
        do_notify_parent_cldstop(me, true, why);
    // The real parent hears of a completed group stop on its own, unless it shares the tracer's
    // group and so was told by the notification above.
    if (gstop_done && (!me->ptrace || !same_thread_group(me->parent, me->real_parent)))
        do_notify_parent_cldstop(me, false, why);
    // The tracer, woken by the notification, must not run before this thread is off the
    // processor: preemption stays off until the switch.
    preempt_disable();
    read_unlock(&tasklist_lock);
    cgroup_enter_frozen();
    preempt_enable_no_resched();
    schedule();
    cgroup_leave_frozen(true);

    spin_lock_irq(&me->sighand->siglock);
    // ptrace_resume and ptrace_detach store the tracer's signal here before the wake; 0 means no
    // signal. If a kill ended the sleep, the original code is still in place.
    exit_code = me->exit_code;
    // info often lives on a caller's stack, as in ptrace_do_notify, so the pointer must not
    // outlast the stop.
    me->last_siginfo = nullptr;
    me->ptrace_message = 0;
    me->exit_code = 0;
    me->jobctl &= ~(JOB_LISTENING | JOB_PTRACE_FROZEN);
    // The tracer may have replaced the blocked set with PTRACE_SETSIGMASK, which leaves the
    // pending flag as it was; it is worked out again here.
    recalc_sigpending();
    return exit_code;
}

// Builds the stop's siginfo on the stack. si_code repeats exit_code, and PTRACE_LISTEN and
// syscall_info_op later read the kind of stop from it. Needs the siglock, as ptrace_stop does.
static int ptrace_do_notify(int signr, int exit_code, int why, unsigned long message)
{
    kernel_siginfo info = {};
    info.si_signo = signr;
    info.si_code = exit_code;
    info.kill.pid = task_pid_vnr(current);
    info.kill.uid = from_kuid_munged(current_user_ns(), current_uid());
    return ptrace_stop(exit_code, why, message, &info);
}

// The stop of ptrace_notify, with the tracer's reply.
static int ptrace_notify_reply(int exit_code, unsigned long message)
{
    // The low seven bits must be SIGTRAP and nothing may lie above bit 15. That leaves bit 7 for
    // the system-call mark and bits 8 to 15 for an event: with SIGTRAP as 5, both 0x85 and 0x605
    // pass.
    BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
    // Queued task work runs before the siglock is taken, so it does not wait for as long as the
    // tracer keeps the thread stopped.
    if (unlikely(task_work_pending(current)))
        task_work_run();
    spin_lock_irq(&current->sighand->siglock);
    int signr = ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED, message);
    spin_unlock_irq(&current->sighand->siglock);
    return signr;
}

// For events the signal number the tracer gives on resume is dropped; only the system-call stops
// use it.
void ptrace_notify(int exit_code, unsigned long message) { (void)ptrace_notify_reply(exit_code, message); }

void do_jobctl_trap()
{
    signal_cache *signal = current->signal;
    // The low jobctl bits hold the signal of the group stop, if there is one.
    int signr = int(current->jobctl & JOB_STOP_SIGNAL_MASK);
    if (current->ptrace & PT_SEIZED) {
        // A seized tracee reports the stop signal only while a group stop is under way or
        // complete; otherwise the trap came from PTRACE_INTERRUPT or a new task's first stop, and
        // SIGTRAP is shown.
        if (!signal->group_stop_count && !(signal->flags & SIGREC_STOP_STOPPED))
            signr = SIGTRAP;
        WARN_ON_ONCE(!signr);
        ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED, 0);
    } else {
        WARN_ON_ONCE(!signr);
        // A tracee attached the older way passes no siginfo, so PTRACE_GETSIGINFO answers -EINVAL
        // during this stop.
        ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
    }
}

int ptrace_signal(int signr, kernel_siginfo *info, int type)
{
    // The dequeued stop signal may still start a group stop after the tracer's reply.
    current->jobctl |= JOB_STOP_DEQUEUED;
    // The tracer sees the caller's own record through last_siginfo, so PTRACE_SETSIGINFO edits
    // what is delivered. A reply of 0 discards the signal.
    signr = ptrace_stop(signr, CLD_TRAPPED, 0, info);
    if (!signr)
        return 0;
    // Another signal than the one shown: it now comes from the tracer.
    if (signr != info->si_signo) {
        *info = {};
        // The old record describes the signal that was replaced, so a fresh one names the tracer
        // as sender, with its pid and uid as this task's namespaces show them.
        info->si_signo = signr;
        info->si_code = SI_USER;
        rcu_read_lock();
        task_struct *tracer = rcu_dereference(current->parent);
        info->kill.pid = task_pid_vnr(tracer);
        {
            task_cred_guard g;
            info->kill.uid = from_kuid_munged(current_user_ns(), task_cred(tracer)->uid);
        }
        rcu_read_unlock();
    }
    // A blocked reply waits in the queue again, as does one that a kill overtook.
    if (sigismember(&current->blocked, signr) || fatal_signal_pending(current)) {
        // Returning 0 after this tells the caller to deliver nothing now; the signal is back in a
        // queue. The locked variant is used because the siglock is held throughout.
        send_signal_locked(signr, info, current, type);
        signr = 0;
    }
    return signr;
}

void ptrace_trap_notify(task_struct *t)
{
    WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
    task_set_jobctl_pending(t, JOB_TRAP_NOTIFY);
    // A listening tracee is taken out of its stop to trap again. One in an ordinary stop stays
    // there with the notification pending.
    ptrace_signal_wake_up(t, (t->jobctl & JOB_LISTENING) != 0);
}

bool ptrace_event_enabled(task_struct *task, int event)
{
    // Event n has option bit n, moved up by PT_OPT_FLAG_SHIFT just as ptrace_setoptions and a
    // seize store the options, so one shift tests it.
    return (task->ptrace & (1u << (PT_OPT_FLAG_SHIFT + unsigned(event)))) != 0;
}

void ptrace_event(int event, unsigned long message)
{
    if (unlikely(ptrace_event_enabled(current, event)))
        ptrace_notify((event << 8) | SIGTRAP, message);
}

void ptrace_event_pid(int event, ::vorel::pid *pid)
{
    // Tested before the pid is translated, as that work is wasted when no stop follows.
    if (!ptrace_event_enabled(current, event))
        return;
    unsigned long message = 0;
    rcu_read_lock();
    // The tracer reads the number, so it is given in the tracer's pid namespace; it stays 0 if
    // there is no such namespace.
    if (pid_namespace *ns = task_active_pid_ns(rcu_dereference(current->parent)))
        message = unsigned(pid_nr_ns(pid, ns));
    // Ended before the event is reported, because the stop sleeps.
    rcu_read_unlock();
    ptrace_event(event, message);
}

// ---- system-call hooks ----

namespace {

// Sent as the message of a system-call stop; syscall_info_op tells entry from exit by these two
// values.
constexpr unsigned long PTRACE_EVENTMSG_SYSCALL_ENTRY = 1, PTRACE_EVENTMSG_SYSCALL_EXIT = 2;

// The system-call stop: the tracer's reply becomes a signal; true when a fatal signal is
// pending afterwards.
bool ptrace_report_syscall(unsigned long message)
{
    u32 ptrace = current->ptrace;
    if (!(ptrace & PT_PTRACED))
        return false;
    // With the option set the code is SIGTRAP | 0x80, which a tracer can tell from an ordinary
    // SIGTRAP.
    int reply = ptrace_notify_reply(SIGTRAP | ((ptrace & PT_TRACESYSGOOD) ? 0x80 : 0), message);
    if (reply)
        send_sig(reply, current, 1);
    return fatal_signal_pending(current);
}

} // namespace

// Returns the number of the call to run, or -1 to run none.
long do_syscall_trace_enter(pt_regs *regs)
{
    // The flags are read once, before the stop. A tracer that resumes with another request changes
    // the thread's flags, but whether this call is emulated is already decided.
    unsigned long flags = read_thread_flags();
    if (flags & (tif_mask(tif_syscall_emu) | tif_mask(tif_syscall_trace))) {
        ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_ENTRY);
        // Emulation: the tracer did the call's work, or will.
        if (flags & tif_mask(tif_syscall_emu))
            return -1;
    }
    // Register 0 is read after the stop, so a number changed by the tracer takes effect. A number
    // of -1 is stored as 0xffffffff, fails the range test and ends here with -ENOSYS.
    if (fatal_signal_pending(current) || regs->gpr[0] >= NR_syscalls) {
        regs->gpr[3] = static_cast<unsigned long>(-ENOSYS);
        return -1;
    }
    return static_cast<long>(regs->gpr[0]);
}

void do_syscall_trace_leave(pt_regs *regs)
{
    // ptrace_resume turns on either stepping or exit stops, not both, so a stepping thread reports
    // a step here and has no exit stop to make.
    if (test_thread_flag(tif_singlestep)) {
        user_single_step_report(regs);
        return;
    }
    if (test_thread_flag(tif_syscall_trace))
        ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_EXIT);
}

// ---- attaching ----

namespace {

int ptrace_traceme()
{
    int ret = -EPERM;
    write_lock_irq(&tasklist_lock);
    if (!current->ptrace) {
        // The parent is the would-be tracer, so the hook is asked about it. If the parent is
        // exiting the call still returns 0, with no link made.
        ret = cap_ptrace_traceme(current->parent);
        // A parent on its way out would never reap: nothing is linked then.
        if (!ret && !(current->real_parent->flags & PF_EXITING)) {
            current->ptrace = PT_PTRACED;
            ptrace_link(current, current->real_parent);
        }
    }
    write_unlock_irq(&tasklist_lock);
    return ret;
}

int ptrace_attach(task_struct *task, long request, unsigned long addr, unsigned long flags)
{
    bool seize = request == PTRACE_SEIZE;
    if (seize) {
        // A seize takes its options in the same call, so they hold from the first moment; addr has
        // no use and must be 0.
        if (addr || (flags & ~PTRACE_O_MASK))
            return -EIO;
        if (flags & PTRACE_O_SUSPEND_SECCOMP)
            return -EINVAL;
        flags = PT_PTRACED | PT_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
    } else {
        // The older attach starts with no options; the tracer sets them later with
        // PTRACE_SETOPTIONS.
        flags = PT_PTRACED;
    }
    if ((task->flags & PF_KTHREAD) || same_thread_group(task, current))
        return -EPERM;
    // The credentials an exec installs are settled before the access check.
    if (mutex_lock_interruptible(&task->signal->exec_creds_mutex))
        return -ERESTARTNOINTR;
    task_lock(task);
    int ret = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
    task_unlock(task);
    if (!ret) {
        write_lock_irq(&tasklist_lock);
        // Only the task-list lock makes this test final: until it is taken, the task may exit or
        // gain another tracer.
        if (task->exit_state || task->ptrace) {
            ret = -EPERM;
        } else {
            task->ptrace = u32(flags);
            ptrace_link(task, current);
            spin_lock(&task->sighand->siglock);
            // Only the older attach sends a stop signal, to this one thread. A seized task keeps
            // running until it is interrupted or stops for another reason.
            if (!seize)
                send_signal_locked(SIGSTOP, SEND_SIG_PRIV, task, PIDKIND_PID);
            // A stopped task re-enters the stop as a trace stop, which the caller waits for.
            if (task_is_stopped(task) && task_set_jobctl_pending(task, JOB_TRAP_STOP | JOB_TRAPPING)) {
                // The stopped bit is cleared together with the wake, under the siglock, so the
                // task leaves the group stop and takes the pending trap.
                task->jobctl &= ~JOB_STOPPED;
                signal_wake_up_state(task, __TASK_STOPPED);
            }
            spin_unlock(&task->sighand->siglock);
        }
        write_unlock_irq(&tasklist_lock);
    }
    mutex_unlock(&task->signal->exec_creds_mutex);
    // The wait sleeps, so it comes after all locks are dropped; ptrace_stop clears the bit. A kill
    // of the tracer can cut the wait short, but the link is already made and the result stays 0.
    if (!ret && test_bit(JOB_TRAPPING_BIT, &task->jobctl))
        out_of_line_wait_on_bit(&task->jobctl, JOB_TRAPPING_BIT, bit_wait, TASK_KILLABLE);
    return ret;
}

// Freezes a tracee in its trace stop (tasklist lock held for reading).
bool ptrace_freeze_traced(task_struct *task)
{
    // An early answer without the lock; the same bit is tested again below, where it cannot
    // change.
    if (task->jobctl & JOB_LISTENING)
        return false;
    bool ret = false;
    spin_lock_irq(&task->sighand->siglock);
    // A tracee with a kill pending is about to leave its stop, so it is refused, and the caller
    // gets -ESRCH.
    if (task_is_traced(task) && !(task->jobctl & JOB_LISTENING) && !__fatal_signal_pending(task)) {
        task->jobctl |= JOB_PTRACE_FROZEN;
        ret = true;
    }
    spin_unlock_irq(&task->sighand->siglock);
    return ret;
}

void ptrace_unfreeze_traced(task_struct *task)
{
    unsigned long flags;
    // The lock cannot be had once the task has given up its signal handlers in exiting; there is
    // then nothing to unfreeze.
    if (lock_task_sighand(task, &flags)) {
        task->jobctl &= ~JOB_PTRACE_FROZEN;
        // A kill that came during the request takes effect now: the tracee is brought out of its
        // stop as in a normal resume.
        if (__fatal_signal_pending(task)) {
            task->jobctl &= ~JOB_TRACED;
            wake_up_state(task, __TASK_TRACED);
        }
        unlock_task_sighand(task, &flags);
    }
}

// The exec stop of a thread that took over its group's pid: its old pid is reported, which the
// tracer may not know as this thread.
bool looks_like_a_spurious_pid(task_struct *task)
{
    if (task->exit_code != ((PTRACE_EVENT_EXEC << 8) | SIGTRAP))
        return false;
    // Thread 105 of group 100 calls exec and goes on as 100, with 105 as the message: they differ,
    // so ptrace_check_attach answers -ESRCH. A single-threaded exec reports its own number and
    // passes.
    return task->ptrace_message != unsigned(task_pid_vnr(task));
}

int ptrace_check_attach(task_struct *child, bool ignore_state)
{
    int ret = -ESRCH;
    read_lock(&tasklist_lock);
    // The link is to one thread: another thread of the tracer's group gets -ESRCH too.
    if (child->ptrace && child->parent == current) {
        if (ignore_state)
            ret = 0;
        else if (!looks_like_a_spurious_pid(child) && ptrace_freeze_traced(child))
            ret = 0;
    }
    read_unlock(&tasklist_lock);
    // The tracee notifies its tracer before it leaves the processor. This waits until it is
    // switched out, so that its saved registers hold still during the request.
    if (!ret && !ignore_state && WARN_ON_ONCE(!wait_task_inactive(child, __TASK_TRACED)))
        ret = -ESRCH;
    return ret;
}

// 0 is accepted and means resuming without a signal.
bool valid_signal(unsigned long sig) { return sig <= unsigned(_NSIG); }

} // namespace

// Stepping is turned off before the link goes, or the child would trap with no tracer to take it.
void ptrace_disable(task_struct *child) { user_disable_single_step(child); }

// ---- memory ----

int ptrace_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    // Holds a reference on the memory image for the transfer; a task without one yields 0 bytes.
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = 0;
    // Checked on each access, since an exec after the attach may have given the tracee another
    // image. The caller must be the tracer, and the image must be dumpable or covered by the
    // credentials recorded at the link.
    if (tsk->ptrace && current == tsk->parent &&
        (get_dumpable(mm) == SUID_DUMP_USER || ptracer_capable(tsk, mm->user_ns)))
        ret = access_remote_vm(mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

int ptrace_readdata(task_struct *tsk, unsigned long src, char *dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        // Each round goes through a small kernel buffer: 300 bytes move as 128, 128 and 44. A
        // short round only moves the position on; a round of 0 bytes ends the loop.
        int want = len > int(sizeof buf) ? int(sizeof buf) : len;
        int got = ptrace_access_vm(tsk, src, buf, want, GUP_FORCE);
        if (!got)
            return copied ? copied : -EIO;
        if (copy_to_user(dst, buf, unsigned(got)))
            return -EFAULT;
        copied += got;
        src += unsigned(got);
        dst += got;
        len -= got;
    }
    return copied;
}

int ptrace_writedata(task_struct *tsk, const char *src, unsigned long dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        int want = len > int(sizeof buf) ? int(sizeof buf) : len;
        if (copy_from_user(buf, src, unsigned(want)))
            return -EFAULT;
        // GUP_FORCE lets a tracer write to pages the tracee itself may only read, which planting a
        // breakpoint in program text needs. Only the bytes done are stepped over; the rest are
        // fetched again.
        int done = ptrace_access_vm(tsk, dst, buf, want, GUP_FORCE | GUP_WRITE);
        if (!done)
            return copied ? copied : -EIO;
        copied += done;
        src += done;
        dst += unsigned(done);
        len -= done;
    }
    return copied;
}

int generic_ptrace_peekdata(task_struct *tsk, unsigned long addr, unsigned long data)
{
    unsigned long tmp;
    int copied = ptrace_access_vm(tsk, addr, &tmp, sizeof tmp, GUP_FORCE);
    // Less than a whole word counts as failure, and nothing is stored for the tracer.
    if (copied != int(sizeof tmp))
        return -EIO;
    return copy_to_user(uptr(data), &tmp, sizeof tmp) ? -EFAULT : 0;
}

int generic_ptrace_pokedata(task_struct *tsk, unsigned long addr, unsigned long data)
{
    // data is the word itself here, not an address as in the peek request.
    int copied = ptrace_access_vm(tsk, addr, &data, sizeof data, GUP_FORCE | GUP_WRITE);
    return copied == int(sizeof data) ? 0 : -EIO;
}

// ---- the generic requests ----

namespace {

int ptrace_setoptions(task_struct *child, unsigned long data)
{
    if (data & ~(PTRACE_O_MASK & ~PTRACE_O_SUSPEND_SECCOMP))
        return -EINVAL;
    constexpr u32 opt_bits = u32(PTRACE_O_MASK) << PT_OPT_FLAG_SHIFT;
    // Only the option bits are replaced, so the attach and seize marks survive. An option missing
    // from data is switched off.
    child->ptrace = (child->ptrace & ~opt_bits) | (u32(data) << PT_OPT_FLAG_SHIFT);
    return 0;
}

// The stop's information copied into *info under the tracee's siglock.
int ptrace_getsiginfo(task_struct *child, kernel_siginfo *info)
{
    unsigned long flags;
    if (!lock_task_sighand(child, &flags))
        return -ESRCH;
    int err = -EINVAL;
    // Null when the stop carries no record, as in a group stop of a tracee that was not seized.
    if (child->last_siginfo) {
        *info = *child->last_siginfo;
        err = 0;
    }
    unlock_task_sighand(child, &flags);
    return err;
}

int ptrace_setsiginfo(task_struct *child, const kernel_siginfo *info)
{
    unsigned long flags;
    if (!lock_task_sighand(child, &flags))
        return -ESRCH;
    int err = -EINVAL;
    // Overwrites the record the stopped thread passed to ptrace_stop, so after a signal stop the
    // delivery uses the new contents.
    if (child->last_siginfo) {
        *child->last_siginfo = *info;
        err = 0;
    }
    unlock_task_sighand(child, &flags);
    return err;
}

struct peeksiginfo_args {
    u64 off;
    u32 flags;
    s32 nr;
};
static_assert(sizeof(peeksiginfo_args) == 16);
constexpr u32 PTRACE_PEEKSIGINFO_SHARED = 1;

// The records at positions off.. of the pending list.  Each one is copied out of the list
// under the siglock into a kernel record and written to user memory only after the lock is
// dropped: a user copy may fault and sleep.
int ptrace_peek_siginfo(task_struct *child, unsigned long addr, unsigned long data)
{
    peeksiginfo_args arg;
    if (copy_from_user(&arg, uptr(addr), sizeof arg))
        return -EFAULT;
    if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
        return -EINVAL;
    if (arg.nr < 0)
        return -EINVAL;
    // Tested before the offset is cut to 32 bits below; 0x100000000 would otherwise turn into
    // position 0.
    if (arg.off > 0xffffffffull)
        return 0;
    sigpending *pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
    int i;
    for (i = 0; i < arg.nr;) {
        kernel_siginfo info;
        // The lock is dropped between records, so the walk starts afresh for each one. With off 2
        // and i 1 it counts down from 3 and takes the fourth record.
        unsigned long off = unsigned(arg.off) + unsigned(i);
        bool found = false;
        spin_lock_irq(&child->sighand->siglock);
        for (sigqueue *q : list_entries(&pending->list, &sigqueue::list)) {
            if (!off--) {
                info = q->info;
                found = true;
                break;
            }
        }
        spin_unlock_irq(&child->sighand->siglock);
        // Past the end of the list: the number copied so far is the result, possibly 0.
        if (!found)
            break;
        if (copy_siginfo_to_user(uptr<char>(data) + i * SIGINFO_BYTES, &info)) {
            // A fault on the first record is an error; a later one returns the count already
            // delivered.
            if (!i)
                return -EFAULT;
            break;
        }
        i++;
        // Checked after the increment, so an interrupted call still reports the record it just
        // copied.
        if (signal_pending(current))
            break;
    }
    return i;
}

int ptrace_resume(task_struct *child, long request, unsigned long data)
{
    if (!valid_signal(data))
        return -EIO;
    // Each request sets or clears all three modes, so nothing is left over from the previous
    // resume. This happens while the tracee is still stopped.
    if (request == PTRACE_SYSCALL)
        set_tsk_thread_flag(child, tif_syscall_trace);
    else
        clear_tsk_thread_flag(child, tif_syscall_trace);
    if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
        set_tsk_thread_flag(child, tif_syscall_emu);
    else
        clear_tsk_thread_flag(child, tif_syscall_emu);
    if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
        user_enable_single_step(child);
    else if (request == PTRACE_SINGLEBLOCK)
        user_enable_block_step(child);
    else
        user_disable_single_step(child);
    spin_lock_irq(&child->sighand->siglock);
    // ptrace_stop reads this under the siglock after waking, so it must be in place before the
    // lock is released.
    child->exit_code = int(data);
    child->jobctl &= ~JOB_TRACED;
    wake_up_state(child, __TASK_TRACED);
    spin_unlock_irq(&child->sighand->siglock);
    return 0;
}

int ptrace_detach(task_struct *child, unsigned long data)
{
    if (!valid_signal(data))
        return -EIO;
    ptrace_disable(child);
    write_lock_irq(&tasklist_lock);
    // A detached child is frozen in its trace stop, never a zombie.
    WARN_ON(!child->ptrace || child->exit_state);
    // Stored before the detach, because __ptrace_unlink wakes the child, which then reads its
    // reply.
    child->exit_code = int(data);
    __ptrace_detach(current, child);
    write_unlock_irq(&tasklist_lock);
    return 0;
}

// The system-call information record (big-endian on the target: host order here).
struct syscall_info {
    u8 op;
    u8 pad[3];
    u32 arch;
    u64 instruction_pointer;
    u64 stack_pointer;
    // The members share one start at offset 24, and entry and seccomp agree on nr and args, so
    // filling entry fills seccomp up to ret_data.
    union {
        struct {
            u64 nr;
            u64 args[6];
        } entry;
        struct {
            s64 rval;
            u8 is_error;
        } exit;
        struct {
            u64 nr;
            u64 args[6];
            u32 ret_data;
        } seccomp;
    };
};
// The record is shared with user programs, so its offsets are fixed here. The useful lengths are
// 80 for entry, 33 for exit and 84 for seccomp; alignment brings the whole to 88.
static_assert(__builtin_offsetof(syscall_info, entry.nr) == 24);
static_assert(__builtin_offsetof(syscall_info, exit.is_error) == 32);
static_assert(__builtin_offsetof(syscall_info, seccomp.ret_data) == 80);
static_assert(sizeof(syscall_info) == 88);
constexpr u8 SYSCALL_INFO_NONE = 0, SYSCALL_INFO_ENTRY = 1, SYSCALL_INFO_EXIT = 2, SYSCALL_INFO_SECCOMP = 3;
constexpr u32 AUDIT_ARCH_PPC = 20;
constexpr unsigned long CR0_SO = 0x10000000;

u8 syscall_info_op(task_struct *child)
{
    const kernel_siginfo *si = child->last_siginfo;
    if (!si)
        return SYSCALL_INFO_NONE;
    // Entry and exit are recognized only with the 0x80 mark, so a tracer that has not set
    // PTRACE_O_TRACESYSGOOD gets SYSCALL_INFO_NONE.
    if (si->si_code == (SIGTRAP | 0x80)) {
        if (child->ptrace_message == PTRACE_EVENTMSG_SYSCALL_ENTRY)
            return SYSCALL_INFO_ENTRY;
        if (child->ptrace_message == PTRACE_EVENTMSG_SYSCALL_EXIT)
            return SYSCALL_INFO_EXIT;
    }
    if (si->si_code == ((PTRACE_EVENT_SECCOMP << 8) | SIGTRAP))
        return SYSCALL_INFO_SECCOMP;
    return SYSCALL_INFO_NONE;
}

long ptrace_get_syscall_info(task_struct *child, unsigned long user_size, unsigned long datavp)
{
    pt_regs *regs = child->thread.regs;
    syscall_info info = {};
    // The fixed part alone, which is all that a stop of no system-call kind returns.
    unsigned long size = 24;
    info.op = syscall_info_op(child);
    info.arch = AUDIT_ARCH_PPC;
    info.instruction_pointer = regs->nip;
    info.stack_pointer = regs->gpr[1];
    switch (info.op) {
    case SYSCALL_INFO_ENTRY:
    case SYSCALL_INFO_SECCOMP:
        // Register 0 holds a call number only if the task entered through the system-call trap;
        // otherwise -1 is reported.
        info.entry.nr = (regs->trap & 0xfff0) == TRAP_SYSCALL ? u64(regs->gpr[0]) : u64(-1);
        // Register 3 also carries the return value, so the first argument comes from its saved
        // copy. Arguments 1 to 5 are in registers 4 to 8.
        info.entry.args[0] = regs->orig_gpr3;
        for (int i = 1; i < 6; i++)
            info.entry.args[i] = regs->gpr[3 + i];
        size = 80;
        if (info.op == SYSCALL_INFO_SECCOMP) {
            info.seccomp.ret_data = u32(child->ptrace_message);
            size = 84;
        }
        break;
    case SYSCALL_INFO_EXIT: {
        // The summary-overflow bit marks a failed call whose register 3 holds a positive error
        // number: 2 with the bit set is reported as -2.
        long rval = (regs->ccr & CR0_SO) ? -long(regs->gpr[3]) : long(regs->gpr[3]);
        info.exit.rval = rval;
        info.exit.is_error = rval < 0 && rval >= -4095;
        // 24 bytes of fixed part, 8 of rval and 1 of is_error; the padding after it is not
        // counted.
        size = 33;
        break;
    }
    default:
        break;
    }
    unsigned long n = user_size < size ? user_size : size;
    if (n && copy_to_user(uptr(datavp), &info, n))
        return -EFAULT;
    // The full length is returned even when user_size cut the copy, so the tracer can tell that
    // its buffer was too small.
    return long(size);
}

bool fits32(u64 v) { return v <= 0xffffffffull; }
// Takes both the signed and the unsigned reading of a 32-bit value: -1 and 0xffffffff pass and
// give the same register contents.
bool fits32_signed(s64 v) { return v >= -0x80000000ll && v <= 0xffffffffll; }

long ptrace_set_syscall_info(task_struct *child, unsigned long user_size, unsigned long datavp)
{
    // The whole 88-byte record is required, although the get request may have filled in less of
    // it.
    if (user_size < sizeof(syscall_info))
        return -EINVAL;
    syscall_info info;
    if (copy_from_user(&info, uptr(datavp), sizeof info))
        return -EFAULT;
    if (info.pad[0] || info.pad[1] || info.pad[2])
        return -EINVAL;
    // The record must describe the stop the tracee is in now, so exit values cannot be stored at
    // an entry.
    if (info.op != syscall_info_op(child))
        return -EINVAL;
    pt_regs *regs = child->thread.regs;
    switch (info.op) {
    case SYSCALL_INFO_ENTRY:
    case SYSCALL_INFO_SECCOMP: {
        // The number: any 32-bit value, -1 (skip the call) included.
        s64 nr = s64(info.entry.nr);
        if (!fits32_signed(nr))
            return -ERANGE;
        // All arguments are checked before the first register changes, so -ERANGE leaves the
        // registers as they were.
        for (u64 a : info.entry.args)
            if (!fits32(a))
                return -ERANGE;
        regs->gpr[0] = unsigned(nr);
        if (u32(nr) != 0xffffffffu) {
            regs->gpr[3] = unsigned(info.entry.args[0]);
            // The saved copy is updated along with register 3, because the get request reads the
            // first argument from it.
            regs->orig_gpr3 = unsigned(info.entry.args[0]);
            for (int i = 1; i < 6; i++)
                regs->gpr[3 + i] = unsigned(info.entry.args[i]);
        }
        return 0;
    }
    case SYSCALL_INFO_EXIT:
        if (!fits32_signed(info.exit.rval))
            return -ERANGE;
        if (info.exit.is_error && info.exit.rval)
            regs->ccr |= CR0_SO;
        else
            regs->ccr &= ~CR0_SO;
        regs->gpr[3] = unsigned(info.exit.rval);
        return 0;
    default:
        return -EINVAL;
    }
}

long ptrace_get_rseq_configuration(task_struct *task, unsigned long size, unsigned long data)
{
    struct {
        u64 rseq_abi_pointer;
        u32 rseq_abi_size;
        u32 signature;
        u32 flags;
        u32 pad;
    } conf = {task->rseq, task->rseq_len, task->rseq_sig, 0, 0};
    static_assert(sizeof conf == 24);
    // A short buffer gets the leading part; the return value is the full 24 bytes in either case.
    unsigned long n = size < sizeof conf ? size : sizeof conf;
    if (n && copy_to_user(uptr(data), &conf, n))
        return -EFAULT;
    return long(sizeof conf);
}

// The user's vector with 32-bit fields; ptrace_request copies it in and writes only len back.
struct iovec32 {
    u32 base;
    u32 len;
};

long ptrace_regset(task_struct *task, long req, unsigned int type, iovec32 *kiov)
{
    const user_regset_view *view = task_user_regset_view(task);
    const user_regset *regset = nullptr;
    for (unsigned i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type == type)
            regset = &view->regsets[i];
    // The length must be a whole number of registers: with a size of 4, a length of 6 is refused.
    if (!regset || (kiov->len % regset->size))
        return -EINVAL;
    unsigned int max = regset->n * regset->size;
    // An oversized buffer is not an error; the length is cut to the register set and returned to
    // the tracer.
    kiov->len = kiov->len < max ? kiov->len : max;
    if (req == PTRACE_GETREGSET)
        return copy_regset_to_user(task, view, unsigned(regset - view->regsets), 0, kiov->len, uptr(kiov->base));
    if (!regset->set)
        return -EOPNOTSUPP;
    if (!access_ok(uptr(kiov->base), kiov->len))
        return -EFAULT;
    // A length of 0 still asks for one byte, so a null result means only that memory ran out.
    void *buf = kmalloc(kiov->len ? kiov->len : 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    // The values are brought into kernel memory first, so a faulting user address changes no
    // register.
    long ret = copy_from_user(buf, uptr(kiov->base), kiov->len) ? -EFAULT : regset->set(task, regset, 0, kiov->len, buf);
    kfree(buf);
    return ret;
}

} // namespace

long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data)
{
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_SETOPTIONS:
        return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG: {
        unsigned long msg = child->ptrace_message;
        return copy_to_user(uptr(data), &msg, sizeof msg) ? -EFAULT : 0;
    }
    case PTRACE_PEEKSIGINFO:
        return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_GETSIGINFO: {
        // Copied out under the siglock, written to user memory after it.
        kernel_siginfo info;
        int err = ptrace_getsiginfo(child, &info);
        if (!err)
            err = copy_siginfo_to_user(uptr(data), &info);
        return err;
    }
    case PTRACE_SETSIGINFO: {
        kernel_siginfo info;
        int err = copy_siginfo_from_user(&info, uptr(data));
        if (!err)
            err = ptrace_setsiginfo(child, &info);
        return err;
    }
    case PTRACE_GETSIGMASK: {
        if (addr != sizeof(sigset))
            return -EINVAL;
        // While a call runs with a temporary mask, the tracer is shown the mask that will be put
        // back.
        sigset mask = child->restore_sigmask ? child->saved_sigmask : child->blocked;
        return copy_to_user(uptr(data), &mask, sizeof mask) ? -EFAULT : 0;
    }
    case PTRACE_SETSIGMASK: {
        if (addr != sizeof(sigset))
            return -EINVAL;
        sigset mask;
        if (copy_from_user(&mask, uptr(data), sizeof mask))
            return -EFAULT;
        // SIGKILL and SIGSTOP cannot be blocked, so they are dropped from the set without an
        // error.
        sigdelsetmask(&mask, SIG_KERNEL_ONLY_SET);
        // The tracee is frozen in its stop: its blocked set is changed for it.
        spin_lock_irq(&child->sighand->siglock);
        child->blocked = mask;
        spin_unlock_irq(&child->sighand->siglock);
        // Otherwise the saved mask would be put back later and undo the one just set.
        child->restore_sigmask = 0;
        return 0;
    }
    case PTRACE_INTERRUPT: {
        if (!(child->ptrace & PT_SEIZED))
            return -EIO;
        unsigned long flags;
        if (!lock_task_sighand(child, &flags))
            return -EIO;
        // A listening tracee leaves its stop to take the trap.
        if (task_set_jobctl_pending(child, JOB_TRAP_STOP))
            ptrace_signal_wake_up(child, (child->jobctl & JOB_LISTENING) != 0);
        unlock_task_sighand(child, &flags);
        return 0;
    }
    case PTRACE_LISTEN: {
        if (!(child->ptrace & PT_SEIZED))
            return -EIO;
        unsigned long flags;
        if (!lock_task_sighand(child, &flags))
            return -EIO;
        const kernel_siginfo *si = child->last_siginfo;
        int ret = -EIO;
        // Listening is possible only from an event stop; other stops answer -EIO.
        if (si && si->si_code >> 8 == PTRACE_EVENT_STOP) {
            // The tracee stays stopped, but ptrace_freeze_traced now refuses it, so most requests
            // fail with -ESRCH until it traps again.
            child->jobctl |= JOB_LISTENING;
            // A notification already pending: out of the stop at once, to trap again.
            if (child->jobctl & JOB_TRAP_NOTIFY)
                ptrace_signal_wake_up(child, true);
            ret = 0;
        }
        unlock_task_sighand(child, &flags);
        return ret;
    }
    case PTRACE_DETACH:
        return ptrace_detach(child, data);
    case PTRACE_SINGLESTEP:
    case PTRACE_SINGLEBLOCK:
    case PTRACE_SYSEMU:
    case PTRACE_SYSEMU_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
        return ptrace_resume(child, request, data);
    case PTRACE_KILL:
        // Returns 0 whatever state the tracee is in; ptrace_check_attach asks for no trace stop
        // here.
        send_sig_info(SIGKILL, SEND_SIG_NOINFO, child);
        return 0;
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET: {
        iovec32 kiov;
        if (copy_from_user(&kiov, uptr(data), sizeof kiov))
            return -EFAULT;
        long ret = ptrace_regset(child, request, unsigned(addr), &kiov);
        // The length actually used goes back only on success; after an error the user's vector is
        // unchanged.
        if (!ret && copy_to_user(&uptr<iovec32>(data)->len, &kiov.len, sizeof kiov.len))
            ret = -EFAULT;
        return ret;
    }
    case PTRACE_GET_SYSCALL_INFO:
        return ptrace_get_syscall_info(child, addr, data);
    case PTRACE_SET_SYSCALL_INFO:
        return ptrace_set_syscall_info(child, addr, data);
    case PTRACE_GET_RSEQ_CONFIGURATION:
        return ptrace_get_rseq_configuration(child, addr, data);
    // Requests known by name but not supported answer -EINVAL, unlike unknown numbers, which get
    // -EIO.
    case PTRACE_SECCOMP_GET_FILTER:
    case PTRACE_SECCOMP_GET_METADATA:
    case PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG:
    case PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG:
        return -EINVAL;
    default:
        return -EIO;
    }
}

// ---- the call ----

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
    // Acts on the caller itself, so pid is not looked at.
    if (request == PTRACE_TRACEME)
        return ptrace_traceme();
    rcu_read_lock();
    task_struct *child = find_task_by_vpid(int(pid));
    // The reference is taken before the RCU section ends; without it the task could be freed
    // during the request.
    if (child)
        get_task_struct(child);
    rcu_read_unlock();
    if (!child)
        return -ESRCH;
    long ret;
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
    } else {
        ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
        if (!ret) {
            ret = arch_ptrace(child, request, addr, data);
            // After a successful detach the child no longer belongs to this tracer and must be
            // left alone. After a failed one it is still frozen and has to be released like the
            // rest.
            if (ret || request != PTRACE_DETACH)
                ptrace_unfreeze_traced(child);
        }
    }
    put_task_struct(child);
    return ret;
}

// Entry from the system-call path: the four arguments are in registers 3 to 6.
long sys_ptrace(const pt_regs *regs)
{
    return sys_ptrace(long(regs->gpr[3]), long(regs->gpr[4]), regs->gpr[5], regs->gpr[6]);
}

} // namespace vorel
