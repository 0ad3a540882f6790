// The capability checks (see capability.h) and the two system calls that read and write a
// task's sets, capget and capset, with their versioned user records.  The decisions are the
// common module's (cap_capable, cap_capget, cap_capset); this file records the use of
// privilege and speaks the user-space formats.
#include <asm/ptrace.h>
#include <uapi/vorel/capability.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/uaccess.h>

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
    rcu_read_lock();
    int ret = cap_capable(task_cred(t), ns, cap, opts);
    rcu_read_unlock();
    return ret == 0;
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
    bool ret = true;
    rcu_read_lock();
    const cred *c = rcu_dereference(tsk->ptracer_cred);
    if (c)
        ret = cap_capable(c, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
    rcu_read_unlock();
    return ret;
}

// ---- capget and capset -----------------------------------------------------------------------

namespace {

// A field of the user's header: its address from the header's, which user space may give at
// any alignment.
void *header_field(cap_user_header *header, size_t offset) { return reinterpret_cast<char *>(header) + offset; }

// The header's version: the number of data records it implies (the two older versions log
// their warning once per boot), or -EINVAL after writing the preferred version back (-EFAULT
// when either access faults).
int cap_validate_magic(cap_user_header *header, unsigned *tocopy)
{
    u32 version;
    if (copy_from_user(&version, header_field(header, offsetof(cap_user_header, version)), sizeof(version)))
        return -EFAULT;
    switch (version) {
    case CAP_VERSION_1:
        pr_info_once("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n", current->comm);
        *tocopy = CAP_VERSION_1_U32S;
        return 0;
    case CAP_VERSION_2:
        pr_info_once("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                     current->comm);
        *tocopy = CAP_VERSION_2_U32S;
        return 0;
    case CAP_VERSION_3:
        *tocopy = CAP_VERSION_3_U32S;
        return 0;
    default: {
        u32 preferred = CAP_VERSION_3;
        if (copy_to_user(header_field(header, offsetof(cap_user_header, version)), &preferred, sizeof(preferred)))
            return -EFAULT;
        return -EINVAL;
    }
    }
}

int cap_get_target_pid(int pid, kernel_cap_t *e, kernel_cap_t *i, kernel_cap_t *p)
{
    if (!pid || pid == task_pid_vnr(current))
        return cap_capget(current, e, i, p);
    rcu_read_lock();
    task_struct *target = find_task_by_vpid(pid);
    int ret = target ? cap_capget(target, e, i, p) : -ESRCH;
    rcu_read_unlock();
    return ret;
}

// A set from its two user words, keeping only capabilities 0 to 40.
kernel_cap_t mk_kernel_cap(u32 low, u32 high) { return (kernel_cap_t(low) | (kernel_cap_t(high) << 32)) & CAP_VALID_MASK; }

} // namespace

long sys_capget(cap_user_header *header, cap_user_data *dataptr)
{
    unsigned tocopy = 0;
    int ret = cap_validate_magic(header, &tocopy);
    if (!dataptr || ret)
        return !dataptr && ret == -EINVAL ? 0 : ret;
    s32 pid;
    if (copy_from_user(&pid, header_field(header, offsetof(cap_user_header, pid)), sizeof(pid)))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;
    kernel_cap_t pE, pI, pP;
    ret = cap_get_target_pid(pid, &pE, &pI, &pP);
    if (ret)
        return ret;
    cap_user_data kdata[2] = {
        {u32(pE), u32(pP), u32(pI)},
        {u32(pE >> 32), u32(pP >> 32), u32(pI >> 32)},
    };
    if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    return 0;
}

long sys_capset(cap_user_header *header, const cap_user_data *data)
{
    unsigned tocopy = 0;
    int ret = cap_validate_magic(header, &tocopy);
    if (ret)
        return ret;
    s32 pid;
    if (copy_from_user(&pid, header_field(header, offsetof(cap_user_header, pid)), sizeof(pid)))
        return -EFAULT;
    // Sets can only be changed for oneself.
    if (pid != 0 && pid != task_pid_vnr(current))
        return -EPERM;
    cap_user_data kdata[2] = {};
    if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    kernel_cap_t effective = mk_kernel_cap(kdata[0].effective, kdata[1].effective);
    kernel_cap_t permitted = mk_kernel_cap(kdata[0].permitted, kdata[1].permitted);
    kernel_cap_t inheritable = mk_kernel_cap(kdata[0].inheritable, kdata[1].inheritable);

    cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    ret = cap_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    return commit_creds(new_cred);
}

long sys_capget(const pt_regs *r)
{
    return sys_capget(reinterpret_cast<cap_user_header *>(r->gpr[3]), reinterpret_cast<cap_user_data *>(r->gpr[4]));
}
long sys_capset(const pt_regs *r)
{
    return sys_capset(reinterpret_cast<cap_user_header *>(r->gpr[3]),
                      reinterpret_cast<const cap_user_data *>(r->gpr[4]));
}

} // namespace vorel
