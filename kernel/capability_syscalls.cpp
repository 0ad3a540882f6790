// The system calls that read and write a task's capability sets, capget and capset, with
// their versioned user records (an 8-byte header, one or two 12-byte data records).  The
// decisions are the common module's (cap_capget, cap_capset).
#include <asm/ptrace.h>
#include <uapi/vorel/capability.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/uaccess.h>

namespace vorel {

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
