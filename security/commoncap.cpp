// The common capability rules: whether credentials hold a capability in a user namespace, the
// legal changes of a task's sets, the capability side of user-id changes, the safe-nice rule
// of scheduling and priority changes, tracing rights and the time-setting check.  Every
// change is made on prepared credentials that the caller commits.  Other tasks' credentials
// are read in a task_cred_guard section (cred.h).
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/mm.h>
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

int cap_capable(const cred *c, user_namespace *targ_ns, int cap, unsigned int)
{
    user_namespace *ns = targ_ns;
    const user_namespace *cred_ns = c->user_ns;
    for (;;) {
        if (ns == cred_ns)
            return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
        // A namespace no deeper than the credentials' own is not below it.
        if (ns->level <= cred_ns->level)
            return -EPERM;
        // The owner of a child namespace holds every capability in it.
        if (ns->parent == cred_ns && ns->owner == c->euid)
            return 0;
        ns = ns->parent;
    }
}

int cap_mmap_addr(unsigned long addr)
{
    if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    return 0;
}

int cap_settime(const timespec64 *, const timezone *)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    return 0;
}

int cap_ptrace_access_check(task_struct *child, unsigned int mode)
{
    task_cred_guard g;
    const cred *c = current_cred();
    const cred *child_cred = task_cred(child);
    kernel_cap_t caller_caps = (mode & PTRACE_MODE_FSCREDS) ? c->cap_effective : c->cap_permitted;
    if (c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
        return 0;
    return ns_capable(child_cred->user_ns, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

int cap_ptrace_traceme(task_struct *parent)
{
    task_cred_guard g;
    const cred *c = task_cred(parent);
    const cred *child_cred = current_cred();
    if (c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, c->cap_permitted))
        return 0;
    return cap_capable(c, child_cred->user_ns, CAP_SYS_PTRACE, CAP_OPT_NONE) == 0 ? 0 : -EPERM;
}

int cap_capget(const task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
    task_cred_guard g;
    const cred *c = task_cred(target);
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    return 0;
}

// Whether the caller may not add to its inheritable set beyond its permitted one: it lacks
// CAP_SETPCAP in its own namespace.
static bool cap_inh_is_capped()
{
    return cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0;
}

int cap_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable,
               const kernel_cap_t *permitted)
{
    if (cap_inh_is_capped() && !cap_issubset(*inheritable, old->cap_inheritable | old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*inheritable, old->cap_inheritable | old->cap_bset))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    new_cred->cap_effective = *effective;
    new_cred->cap_inheritable = *inheritable;
    new_cred->cap_permitted = *permitted;
    // The ambient set stays within permitted and inheritable.
    new_cred->cap_ambient &= *permitted & *inheritable;
    return 0;
}

static bool issecure(u32 bit) { return (current_cred()->securebits & bit) != 0; }

// Leaving root in all of uid, euid and suid drops the permitted and effective sets (unless
// keep-capabilities is set) and always the ambient one; the effective set follows the euid
// out of and back into root.
static void cap_emulate_setxuid(cred *new_cred, const cred *old, kuid_t root)
{
    if ((old->uid == root || old->euid == root || old->suid == root) &&
        (new_cred->uid != root && new_cred->euid != root && new_cred->suid != root)) {
        if (!issecure(SECBIT_KEEP_CAPS)) {
            new_cred->cap_permitted = CAP_EMPTY_SET;
            new_cred->cap_effective = CAP_EMPTY_SET;
        }
        new_cred->cap_ambient = CAP_EMPTY_SET;
    }
    if (old->euid == root && new_cred->euid != root)
        new_cred->cap_effective = CAP_EMPTY_SET;
    if (old->euid != root && new_cred->euid == root)
        new_cred->cap_effective = new_cred->cap_permitted;
}

int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags)
{
    kuid_t root = make_kuid(old->user_ns, 0);
    switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES:
        if (!issecure(SECBIT_NO_SETUID_FIXUP))
            cap_emulate_setxuid(new_cred, old, root);
        return 0;
    case LSM_SETID_FS:
        if (issecure(SECBIT_NO_SETUID_FIXUP))
            return 0;
        // The file-system set follows the fsuid out of and back into root.
        if (old->fsuid == root && new_cred->fsuid != root)
            new_cred->cap_effective &= ~CAP_FS_SET;
        if (old->fsuid != root && new_cred->fsuid == root)
            new_cred->cap_effective |= new_cred->cap_permitted & CAP_FS_SET;
        return 0;
    default:
        return -EINVAL;
    }
}

// The safe-nice rule.
static int cap_safe_nice(task_struct *p)
{
    task_cred_guard g;
    const cred *pc = task_cred(p);
    if (cap_issubset(pc->cap_permitted, current_cred()->cap_permitted))
        return 0;
    return ns_capable(pc->user_ns, CAP_SYS_NICE) ? 0 : -EPERM;
}

int cap_task_setscheduler(task_struct *p) { return cap_safe_nice(p); }
int cap_task_setioprio(task_struct *p, int) { return cap_safe_nice(p); }
int cap_task_setnice(task_struct *p, int) { return cap_safe_nice(p); }

} // namespace vorel
