// The capability checks (see capability.h): whether the caller or a task holds a capability
// in a user namespace, judged by the common module (cap_capable), with the use of privilege
// recorded for the caller.  Kept apart from capget and capset (capability_syscalls.cpp): the
// pointer formatter reaches these checks, and they must not draw the credential, pid and
// namespace code into every program that prints.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/fs.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

bool ns_capable_common(user_namespace *ns, int cap, unsigned int opts)
{
    if (unlikely(!cap_valid(cap))) {
        pr_crit("capability: capable() called with invalid cap=%u\n", unsigned(cap));
        BUG();
    }
    if (cap_capable(current_cred(), ns, cap, opts) == 0) {
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

bool has_ns_capability_opts(task_struct *t, user_namespace *ns, int cap, unsigned int opts)
{
    task_cred_guard g;
    return cap_capable(task_cred(t), ns, cap, opts) == 0;
}

} // namespace

bool ns_capable(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool file_ns_capable(const file *file, user_namespace *ns, int cap)
{
    if (WARN_ON_ONCE(!cap_valid(cap)))
        return false;
    return cap_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool has_ns_capability(task_struct *t, user_namespace *ns, int cap)
{
    return has_ns_capability_opts(t, ns, cap, CAP_OPT_NONE);
}
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap)
{
    return has_ns_capability_opts(t, ns, cap, CAP_OPT_NOAUDIT);
}
bool has_capability(task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
bool has_capability_noaudit(task_struct *t, int cap) { return has_ns_capability_noaudit(t, &init_user_ns, cap); }

bool ptracer_capable(task_struct *tsk, user_namespace *ns)
{
    task_cred_guard g;
    const cred *c = rcu_dereference(tsk->ptracer_cred);
    return !c || cap_capable(c, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
}

} // namespace vorel
