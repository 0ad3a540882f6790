// Capability checks over credentials and user namespaces.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/sched.h>

namespace vorel {

// Whether file capabilities take effect; "no_file_caps" turns them off.
constinit int file_caps_enabled = 1;

static int file_caps_disable(char *)
{
    file_caps_enabled = 0;
    return 1;
}
__setup("no_file_caps", file_caps_disable);

int cap_capable(const cred *c, user_namespace *targ_ns, int cap)
{
    user_namespace *ns = targ_ns;
    user_namespace *cred_ns = c->user_ns;
    for (;;) {
        if (ns == cred_ns)
            return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
        // A namespace no deeper than the credentials' own is not below it.
        if (!ns || ns->level <= cred_ns->level)
            return -EPERM;
        if (ns->parent == cred_ns && ns->owner == c->euid)
            return 0;
        ns = ns->parent;
    }
}

namespace {

bool ns_capable_common(user_namespace *ns, int cap)
{
    if (WARN_ONCE(cap < 0 || cap > CAP_LAST_CAP, "capable() called with invalid cap=%d\n", cap))
        return false;
    if (cap_capable(current_cred(), ns, cap))
        return false;
    current->flags |= PF_SUPERPRIV;
    return true;
}

} // namespace

bool ns_capable(user_namespace *ns, int cap) { return ns_capable_common(ns, cap); }
bool ns_capable_noaudit(user_namespace *ns, int cap) { return ns_capable_common(ns, cap); }
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap)
{
    return cap_capable(task_cred(t), ns, cap) == 0;
}

bool has_capability_noaudit(task_struct *t, int cap) { return has_ns_capability_noaudit(t, &init_user_ns, cap); }

} // namespace vorel
