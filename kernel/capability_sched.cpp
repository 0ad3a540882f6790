// The capability rules of scheduling changes: a task may change another's policy or nice
// value only if that task holds no capability it lacks, or it may raise priorities in the
// other's user namespace.  Kept apart from the plain capability checks, which the pointer
// formatter reaches, so that those do not draw RCU and the scheduler into every program
// that prints.
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

// The safe-nice rule.
int cap_safe_nice(task_struct *p)
{
    rcu_read_lock();
    const cred *pc = task_cred(p);
    bool is_subset = (pc->cap_permitted & ~current_cred()->cap_permitted) == 0;
    user_namespace *ns = pc->user_ns;
    rcu_read_unlock();
    if (!is_subset && !ns_capable(ns, CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

} // namespace

int cap_task_setscheduler(task_struct *p) { return cap_safe_nice(p); }
int cap_task_setnice(task_struct *p, int) { return cap_safe_nice(p); }

} // namespace vorel
