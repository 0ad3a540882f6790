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

// ---- the capability options of prctl ----

namespace {

constexpr int PR_GET_KEEPCAPS = 7, PR_SET_KEEPCAPS = 8, PR_CAPBSET_READ = 23, PR_CAPBSET_DROP = 24,
              PR_GET_SECUREBITS = 27, PR_SET_SECUREBITS = 28, PR_CAP_AMBIENT = 47;
constexpr unsigned long PR_CAP_AMBIENT_IS_SET = 1, PR_CAP_AMBIENT_RAISE = 2, PR_CAP_AMBIENT_LOWER = 3,
                        PR_CAP_AMBIENT_CLEAR_ALL = 4;
constexpr u32 SECURE_ALL_BITS = 0xfff;
constexpr u32 SECURE_ALL_LOCKS = 0xaaa;
constexpr u32 SECURE_BASE_BITS = 0x555;
// The bits (and their locks) an unprivileged process may change for itself.
constexpr u32 SECURE_UNPRIVILEGED = 0x100 | 0x200 | 0x400 | 0x800;

// New credentials changed by edit and committed.
template <typename F> int change_creds(F edit)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    edit(n);
    return commit_creds(n);
}

int set_securebits(u32 v)
{
    const cred *old = current_cred();
    u32 o = old->securebits;
    if (((o >> 1) & (o ^ v) & SECURE_BASE_BITS) || (o & ~v & SECURE_ALL_LOCKS) || (v & ~SECURE_ALL_BITS))
        return -EPERM;
    if (!ns_capable(old->user_ns, CAP_SETPCAP) && (v == o || ((o ^ v) & ~SECURE_UNPRIVILEGED)))
        return -EPERM;
    return change_creds([v](cred *n) { n->securebits = v; });
}

int cap_ambient(unsigned long cmd, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    if (cmd == PR_CAP_AMBIENT_CLEAR_ALL) {
        if (arg3 | arg4 | arg5)
            return -EINVAL;
        return change_creds([](cred *n) { n->cap_ambient = CAP_EMPTY_SET; });
    }
    if (arg3 > unsigned(CAP_LAST_CAP) || arg4 || arg5)
        return -EINVAL;
    int cap = int(arg3);
    const cred *c = current_cred();
    switch (cmd) {
    case PR_CAP_AMBIENT_IS_SET:
        return cap_raised(c->cap_ambient, cap);
    case PR_CAP_AMBIENT_RAISE:
        if (!cap_raised(c->cap_permitted, cap) || !cap_raised(c->cap_inheritable, cap) ||
            issecure(SECBIT_NO_CAP_AMBIENT_RAISE))
            return -EPERM;
        return change_creds([cap](cred *n) { n->cap_ambient |= kernel_cap_t(1) << cap; });
    case PR_CAP_AMBIENT_LOWER:
        return change_creds([cap](cred *n) { n->cap_ambient &= ~(kernel_cap_t(1) << cap); });
    default:
        return -EINVAL;
    }
}

} // namespace

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    const cred *old = current_cred();
    switch (option) {
    case PR_GET_KEEPCAPS:
        return issecure(SECBIT_KEEP_CAPS) ? 1 : 0;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1)
            return -EINVAL;
        if (issecure(SECBIT_KEEP_CAPS_LOCKED))
            return -EPERM;
        return change_creds([arg2](cred *n) {
            if (arg2)
                n->securebits |= SECBIT_KEEP_CAPS;
            else
                n->securebits &= ~SECBIT_KEEP_CAPS;
        });
    case PR_CAPBSET_READ:
        if (arg2 > unsigned(CAP_LAST_CAP))
            return -EINVAL;
        return cap_raised(old->cap_bset, int(arg2));
    case PR_CAPBSET_DROP:
        if (!ns_capable(old->user_ns, CAP_SETPCAP))
            return -EPERM;
        if (arg2 > unsigned(CAP_LAST_CAP))
            return -EINVAL;
        return change_creds([arg2](cred *n) { n->cap_bset &= ~(kernel_cap_t(1) << arg2); });
    case PR_GET_SECUREBITS:
        return int(old->securebits);
    case PR_SET_SECUREBITS:
        return set_securebits(u32(arg2));
    case PR_CAP_AMBIENT:
        return cap_ambient(arg2, arg3, arg4, arg5);
    default:
        return -ENOSYS;
    }
}

} // namespace vorel
