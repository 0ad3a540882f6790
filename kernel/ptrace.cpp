// The access check of another task, and the system-call tracing hooks, for a kernel in which
// no thread can be traced: attaching a tracer is not part of it, so the system-call stops have
// no tracer to report to and get no reply, and what remains is the hooks' own handling of the
// call.  Entry: with emulation the
// call is skipped; a pending fatal signal skips it with -ENOSYS; a number above the table skips
// it with -ENOSYS; any other number runs.  Exit: a single-stepped thread gets its single-step
// trap.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vorel/binfmts.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/mm_types.h>
#include <vorel/ptrace.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/syscalls.h>
#include <vorel/thread_info.h>

namespace vorel {

static bool ptrace_has_cap(user_namespace *ns, unsigned int mode)
{
    return (mode & PTRACE_MODE_NOAUDIT) ? ns_capable_noaudit(ns, CAP_SYS_PTRACE) : ns_capable(ns, CAP_SYS_PTRACE);
}

int __ptrace_may_access(task_struct *task, unsigned int mode)
{
    if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
        WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    // A thread of the caller's own group.
    if (task->tgid == current->tgid && task->signal == current->signal)
        return 0;
    const cred *c = current_cred();
    kuid_t uid = (mode & PTRACE_MODE_FSCREDS) ? c->fsuid : c->uid;
    kgid_t gid = (mode & PTRACE_MODE_FSCREDS) ? c->fsgid : c->gid;
    bool same_ids;
    user_namespace *target_ns;
    {
        task_cred_guard g;
        const cred *tcred = task_cred(task);
        same_ids = uid == tcred->euid && uid == tcred->suid && uid == tcred->uid && gid == tcred->egid &&
                   gid == tcred->sgid && gid == tcred->gid;
        target_ns = tcred->user_ns;
    }
    if (!same_ids && !ptrace_has_cap(target_ns, mode))
        return -EPERM;
    if (mm_struct *mm = task->mm) {
        if (get_dumpable(mm) != SUID_DUMP_USER && !ptrace_has_cap(mm->user_ns, mode))
            return -EPERM;
    } else if (!task->user_dumpable && !ptrace_has_cap(&init_user_ns, mode)) {
        return -EPERM;
    }
    return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

long do_syscall_trace_enter(pt_regs *regs)
{
    unsigned long flags = read_thread_flags();
    if (flags & tif_mask(tif_syscall_emu))
        return -1;
    if (fatal_signal_pending(current) || regs->gpr[0] >= NR_syscalls) {
        regs->gpr[3] = static_cast<unsigned long>(-ENOSYS);
        return -1;
    }
    return static_cast<long>(regs->gpr[0]);
}

void do_syscall_trace_leave(pt_regs *regs)
{
    if (test_thread_flag(tif_singlestep))
        user_single_step_report(regs);
}

} // namespace vorel
