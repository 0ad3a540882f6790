// The pid file system: the files behind pidfds.  Every pid that was ever handed out as a pidfd
// has one stashed dentry and one inode; its identity is a 64-bit inode number from a global
// counter that skips values whose low 32 bits are 0 (the inode number is the low word, the
// generation the high one) and is never reused.  Registered pids sit in a resizable hash table
// keyed by that number, so file handles find them again.  A pid's attribute record (made with
// its first pidfd) keeps the "trusted." extended attributes and the exit and coredump
// information that outlives the process; a pid reaped without any pidfd is marked dead.
#include <vorel/binfmts.h>
#include <vorel/cgroup.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/ipc_namespace.h>
#include <vorel/mnt_namespace.h>
#include <vorel/namei.h>
#include <vorel/net_namespace.h>
#include <vorel/time_namespace.h>
#include <vorel/utsname.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/exportfs.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/kernfs.h>
#include <vorel/libfs_dir.h>
#include <vorel/llist.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/nsproxy.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/pidfs.h>
#include <vorel/poll.h>
#include <vorel/preempt.h>
#include <vorel/proc_ns.h>
#include <vorel/ptrace.h>
#include <vorel/rhashtable.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/workqueue.h>
#include <vorel/xattr.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/nsfs.h>
#include <uapi/vorel/pidfd.h>
#include <uapi/vorel/poll.h>
#include <uapi/vorel/signal.h>

#include "proc/internal.h"

namespace vorel {

// What the pid file system keeps for a pid that had a pidfd.
struct pidfs_attr {
    // Null is a normal state here. The get and list paths answer it with no data, and
    // pidfs_free_pid uses it to choose between freeing the record at once and leaving it to the
    // work item.
    simple_xattrs *xattrs; // made on first write
    // The members can share storage because the mask is needed while the pid exists, and the link
    // is written by pidfs_free_pid after the pid has let go of the record. From then on attr_mask
    // holds list pointer bits and must not be tested.
    union {
        unsigned long attr_mask; // PIDFS_ATTR_BIT_*
        llist_node free_link;    // once the pid is gone: the deferred-free list
    };
    // Filled by pidfs_exit before it sets PIDFS_ATTR_BIT_EXIT. Until that bit is seen the values
    // are just the zeros of the allocation, so a reader tests the bit first.
    struct {
        u64 cgroupid;
        s32 exit_code;
    } exit_info;
    // The three coredump fields are published together by PIDFS_ATTR_BIT_COREDUMP. A recorded mask
    // includes PIDFD_COREDUMPED, which the mask that pidfd_get_info derives from a live mm does
    // not add.
    u32 coredump_mask;
    u32 coredump_signal;
    u32 coredump_code;
};

namespace {

// Bit numbers for set_bit and test_bit, not masks: bit 0 is the value 1 in attr_mask, bit 1 the
// value 2.
constexpr unsigned long PIDFS_ATTR_BIT_EXIT = 0;
constexpr unsigned long PIDFS_ATTR_BIT_COREDUMP = 1;
constexpr unsigned long PIDFS_MAGIC = 0x50494446;

// The attribute pointer of a pid reaped without a pidfd.
pidfs_attr *const PIDFS_PID_DEAD = reinterpret_cast<pidfs_attr *>(static_cast<uintptr_t>(-ESRCH));

// The next number to hand out. It starts at 1 because 0 in a pid's ino field means that the pid is
// not in the hash table.
constinit u64 pidfs_ino_nr = 1;
constinit rhashtable pidfs_ino_ht = {};
constinit kmem_cache *pidfs_attr_cachep = nullptr;
constinit vfsmount *pidfs_mnt = nullptr;
constinit super_block *pidfs_sb = nullptr;

// The key is the ino field inside the pid itself, so it must be set before the insert and stay
// unchanged while the pid is in the table. The null functions select the table's own hashing and a
// plain comparison of the key bytes.
const rhashtable_params pidfs_ino_ht_params = {
    .nelem_hint = 0,
    .key_len = sizeof(u64),
    .key_offset = u16(__builtin_offsetof(pid, ino)),
    .head_offset = u16(__builtin_offsetof(pid, pidfs_hash)),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = false,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

// The records of freed pids that carry extended attributes, freed by a work item.
constinit llist_head pidfs_free_list = {};
void pidfs_free_attr_work(work_item *);
DECLARE_WORK(pidfs_free_work, pidfs_free_attr_work);

// Detaches the whole list in one step. Records pushed while this runs therefore start a new list,
// and the push that finds it empty schedules the work again.
void pidfs_free_attr_work(work_item *)
{
    llist_node *head = llist_del_all(&pidfs_free_list);
    while (head) {
        pidfs_attr *attr = container_of(head, pidfs_attr, free_link);
        // The link lies inside the record, so the next pointer is fetched before the record goes
        // back to the cache.
        head = head->next;
        simple_xattrs_free(attr->xattrs, nullptr);
        kfree(attr->xattrs);
        kmem_cache_free(pidfs_attr_cachep, attr);
    }
}

// The two halves together give the number back: 0x0000000200000005 has inode number 5 and
// generation 2.
inline u32 pidfs_ino(u64 ino) { return u32(ino); }
inline u32 pidfs_gen(u64 ino) { return u32(ino >> 32); }

// The coredump mask bits of a dumpable mode.
u32 pidfs_coredump_mask(int mm_flags)
{
    switch (mm_flags) {
    case SUID_DUMP_DISABLE: return PIDFD_COREDUMP_SKIP;
    case SUID_DUMP_USER: return PIDFD_COREDUMP_USER;
    case SUID_DUMP_ROOT: return PIDFD_COREDUMP_ROOT;
    }
    // An unknown mode is warned about once and gives 0. The callers go on with that value, so a
    // dump is still recorded, without one of the three mode bits.
    WARN_ON_ONCE(true);
    return 0;
}

// The cgroup is looked at without taking a reference, so both callers hold the RCU read lock
// around the call. The result is 0 when there is no cgroup or it has no kernfs node.
u64 task_dfl_cgroup_id(task_struct *task)
{
    cgroup *cgrp = task_dfl_cgroup(task);
    return (cgrp && cgrp->kn) ? cgrp->kn->id : 0;
}

// ---- files -----------------------------------------------------------------------------------

unsigned int pidfd_poll(struct file *file, poll_table_struct *pts)
{
    // The inode owns a reference on the pid until pidfs_evict_inode. An open file keeps its inode,
    // so the file operations here use the pointer without a reference of their own.
    pid *p = static_cast<pid *>(file->f_inode->i_private);
    // The poller is queued before the state is tested, so a wake-up that comes between the two
    // steps still reaches it. With the order reversed it could sleep through the exit.
    poll_wait(file, &p->wait_pidfd, pts);
    unsigned int mask = 0;
    rcu_read_lock();
    // No task means the process has been reaped: readable plus hang-up. A task that has exited but
    // is not yet reaped is readable only. A group leader that exits before its other threads is
    // not reported until the group is empty.
    task_struct *task = pid_task(p, PIDKIND_PID);
    if (!task)
        mask = POLLIN | POLLRDNORM | POLLHUP;
    else if (task->exit_state && !(thread_group_leader(task) && !thread_group_empty(task)))
        mask = POLLIN | POLLRDNORM;
    rcu_read_unlock();
    return mask;
}

void pidfd_show_fdinfo(seq_file *m, struct file *f)
{
    pid *p = static_cast<pid *>(f->f_inode->i_private);
    pid_namespace *ns = nullptr;
    // Read through procfs, the numbers are those of the pid namespace that the proc instance
    // belongs to, whoever the reader is. Otherwise the reader's own namespace is used.
    super_block *sb = m->file ? m->file->f_inode->i_sb : nullptr;
    if (sb && sb->s_magic == PROC_SUPER_MAGIC)
        ns = proc_sb_info_of(sb)->pid_ns;
    else
        ns = task_active_pid_ns(current);
    // The -1 stays when no task has the pid any more. It is then printed on both lines, and the
    // nested numbers are left out.
    int nr = -1;
    rcu_read_lock();
    if (pid_has_task(p, PIDKIND_PID))
        nr = pid_nr_ns(p, ns);
    rcu_read_unlock();
    seq_printf(m, "Pid:\t%d\n", nr);
    seq_printf(m, "NSpid:\t%d", nr);
    if (nr > 0) {
        // Adds the numbers in the namespaces below ns, outermost first. For a pid at level 3 seen
        // from level 1, the line shows its level 1 number, then numbers[2] and numbers[3].
        for (unsigned int i = ns->level + 1; i <= p->level; i++)
            seq_printf(m, "\t%d", p->numbers[i].nr);
    }
    seq_putc(m, '\n');
}

int pidfs_file_release(inode *inode, struct file *file)
{
    pid *p = static_cast<pid *>(inode->i_private);
    // The release runs when the last reference to the open file goes, so a duplicated descriptor
    // puts off the kill. The flag is the one pidfs_alloc_file stored in f_flags.
    if (!(file->f_flags & PIDFD_AUTOKILL))
        return 0;
    rcu_read_lock();
    // Looks for a thread-group leader, so the pid of another thread finds nothing, as does a
    // reaped process. The RCU read lock keeps the task valid until the signal is sent. Kernel
    // threads and user workers are refused with a warning.
    task_struct *task = pid_task(p, PIDKIND_TGID);
    if (task && !WARN_ON_ONCE(task->flags & (PF_KTHREAD | PF_USER_WORKER)))
        do_send_sig_info(SIGKILL, SEND_SIG_PRIV, task, PIDKIND_TGID);
    rcu_read_unlock();
    return 0;
}

// The process-information command.
long pidfd_get_info(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *uinfo = reinterpret_cast<struct pidfd_info *>(arg);
    // The command number carries the size of the caller's structure, which serves as its version.
    // Sizes below the first version are refused; the copy at the end cuts or zero-fills the answer
    // to fit the others.
    size_t usize = _IOC_SIZE(cmd);
    if (!uinfo || usize < PIDFD_INFO_SIZE_VER0)
        return -EINVAL;
    // This is what the caller asks for. The answer's own mask is built separately in kinfo.mask
    // and names what was filled in: credentials and ids come without being asked for, and exit
    // data can be missing although requested.
    u64 mask;
    if (copy_from_user(&mask, &uinfo->mask, sizeof mask))
        return -EFAULT;
    pid *p = static_cast<pid *>(file->f_inode->i_private);
    // Only pids of the caller's pid namespace hierarchy are described.
    pid_namespace *active = task_active_pid_ns(current);
    // A pid has one number for each level from the root namespace down to its own. With the caller
    // at level 1 and the pid at level 3, numbers[1].ns must be the caller's namespace. The level
    // is compared first, which keeps the index inside the array.
    if (!active || active->level > p->level || p->numbers[active->level].ns != active)
        return -EREMOTE;

    struct pidfd_info kinfo = {};
    pidfs_attr *attr = p->attr;
    if (attr && attr != PIDFS_PID_DEAD) {
        if ((mask & PIDFD_INFO_EXIT) && test_bit(PIDFS_ATTR_BIT_EXIT, &attr->attr_mask)) {
            // Pairs with the write barrier in pidfs_exit: once the bit has been seen set, the
            // reads below get the values stored before it. The coredump block does the same with
            // pidfs_coredump.
            smp_rmb();
            kinfo.mask |= PIDFD_INFO_EXIT | PIDFD_INFO_CGROUPID;
            kinfo.cgroupid = attr->exit_info.cgroupid;
            kinfo.exit_code = attr->exit_info.exit_code;
        }
        if ((mask & PIDFD_INFO_COREDUMP) && test_bit(PIDFS_ATTR_BIT_COREDUMP, &attr->attr_mask)) {
            smp_rmb();
            kinfo.mask |= PIDFD_INFO_COREDUMP | PIDFD_INFO_COREDUMP_SIGNAL | PIDFD_INFO_COREDUMP_CODE;
            kinfo.coredump_mask = attr->coredump_mask;
            kinfo.coredump_signal = attr->coredump_signal;
            kinfo.coredump_code = attr->coredump_code;
        }
    }

    task_struct *task = get_pid_task(p, PIDKIND_PID);
    if (!task) {
        // The process is gone: what was recorded at its exit is all there is.
        if (!(mask & PIDFD_INFO_EXIT))
            return -ESRCH;
    } else {
        // One counted credential set serves for all eight ids, so they belong together even if the
        // task changes its credentials meanwhile.
        const cred *c = get_task_cred(task);
        if (!c) {
            put_task_struct(task);
            return -ESRCH;
        }
        // With no dump recorded, the present dumpable mode is reported instead. The task lock
        // holds task->mm in place while it is read; a task without an mm leaves the bit clear. The
        // signal and code bits are not set on this path.
        if ((mask & PIDFD_INFO_COREDUMP) && !kinfo.coredump_mask) {
            task_lock(task);
            if (task->mm) {
                kinfo.coredump_mask = pidfs_coredump_mask(get_dumpable(task->mm));
                kinfo.mask |= PIDFD_INFO_COREDUMP;
            }
            task_unlock(task);
        }
        user_namespace *user_ns = current_user_ns();
        // The ids are translated into the caller's user namespace. An id without a mapping there
        // comes out as the overflow id rather than as an error.
        kinfo.ruid = from_kuid_munged(user_ns, c->uid);
        kinfo.rgid = from_kgid_munged(user_ns, c->gid);
        kinfo.euid = from_kuid_munged(user_ns, c->euid);
        kinfo.egid = from_kgid_munged(user_ns, c->egid);
        kinfo.suid = from_kuid_munged(user_ns, c->suid);
        kinfo.sgid = from_kgid_munged(user_ns, c->sgid);
        kinfo.fsuid = from_kuid_munged(user_ns, c->fsuid);
        kinfo.fsgid = from_kgid_munged(user_ns, c->fsgid);
        kinfo.mask |= PIDFD_INFO_CREDS;
        put_cred(c);
        // A cgroup id recorded at exit takes precedence; the live lookup fills in when there is
        // none.
        if (!(kinfo.mask & PIDFD_INFO_CGROUPID)) {
            rcu_read_lock();
            kinfo.cgroupid = task_dfl_cgroup_id(task);
            rcu_read_unlock();
            kinfo.mask |= PIDFD_INFO_CGROUPID;
        }
        rcu_read_lock();
        kinfo.ppid = pid_alive(task) ? u32(__task_pid_nr_ns(rcu_dereference(task->real_parent), PIDKIND_TGID, active)) : 0;
        rcu_read_unlock();
        kinfo.tgid = u32(__task_pid_nr_ns(task, PIDKIND_TGID, active));
        kinfo.pid = u32(pid_nr_ns(p, active));
        kinfo.mask |= PIDFD_INFO_PID;
        put_task_struct(task);
        // A number of 0 means the task lost its pid after it was looked up, for example by being
        // reaped. The partly filled answer is then dropped.
        if (!kinfo.pid || !kinfo.tgid)
            return -ESRCH;
    }
    if (mask & PIDFD_INFO_SUPPORTED_MASK) {
        kinfo.mask |= PIDFD_INFO_SUPPORTED_MASK;
        kinfo.supported_mask = PIDFD_INFO_MASK_ALL;
    }
    WARN_ON_ONCE(mask & ~u64(PIDFD_INFO_MASK_ALL));
    // If the kernel's structure had 80 bytes, a caller with 64 would get the first 64, and one
    // with 96 would get all 80 followed by 16 zero bytes. A newer program thus reads fields this
    // kernel does not know as 0.
    size_t n = usize < sizeof kinfo ? usize : sizeof kinfo;
    if (copy_to_user(uinfo, &kinfo, n))
        return -EFAULT;
    if (usize > sizeof kinfo && clear_user(reinterpret_cast<char *>(uinfo) + sizeof kinfo, usize - sizeof kinfo))
        return -EFAULT;
    return 0;
}

bool pidfs_ioctl_valid(unsigned int cmd)
{
    switch (cmd) {
    case FS_IOC_GETVERSION:
    case PIDFD_GET_CGROUP_NAMESPACE:
    case PIDFD_GET_IPC_NAMESPACE:
    case PIDFD_GET_MNT_NAMESPACE:
    case PIDFD_GET_NET_NAMESPACE:
    case PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE:
    case PIDFD_GET_TIME_NAMESPACE:
    case PIDFD_GET_TIME_FOR_CHILDREN_NAMESPACE:
    case PIDFD_GET_UTS_NAMESPACE:
    case PIDFD_GET_USER_NAMESPACE:
    case PIDFD_GET_PID_NAMESPACE:
        return true;
    }
    // The information command of any size from the first version's up.
    return _IOC_DIR(cmd) == (_IOC_READ | _IOC_WRITE) && _IOC_TYPE(cmd) == PIDFS_IOCTL_MAGIC && _IOC_NR(cmd) == 11 &&
           _IOC_SIZE(cmd) >= PIDFD_INFO_SIZE_VER0;
}

// A reference on a namespace, or false when it can no longer be had.
bool pidfs_ns_ref(namespace_common *ns)
{
    // Null is accepted so that callers can pass on a field that may be unset. An initial namespace
    // needs no count. For the others a count of 0 means the namespace is already being torn down
    // and must not be revived.
    if (!ns)
        return false;
    if (is_initial_namespace(ns))
        return true;
    return refcount_inc_not_zero(&ns->count);
}

long pidfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    if (!pidfs_ioctl_valid(cmd))
        return -ENOIOCTLCMD;
    if (cmd == FS_IOC_GETVERSION) {
        if (!arg)
            return -EINVAL;
        // The generation is the high word of the pid's number. Together with the inode number from
        // stat it gives user space the full 64-bit identity.
        u32 gen = file->f_inode->i_generation;
        return copy_to_user(reinterpret_cast<void *>(arg), &gen, sizeof gen) ? -EFAULT : 0;
    }
    // Compares the bare number, because the size part of the command differs between callers. It
    // comes before the task lookup, since this command also answers for a process that is gone.
    if (_IOC_NR(cmd) == _IOC_NR(PIDFD_GET_INFO))
        return pidfd_get_info(file, cmd, arg);

    pid *p = static_cast<pid *>(file->f_inode->i_private);
    task_struct *task = get_pid_task(p, PIDKIND_PID);
    if (!task)
        return -ESRCH;
    long ret = 0;
    namespace_common *ns = nullptr;
    if (arg) {
        ret = -EINVAL;
        goto out_task;
    }
    // The task lock guards the nsproxy pointer. The reference taken under it lets the lock go
    // before the access check and keeps the namespaces in place through the switch. A task that
    // has already given up its nsproxy ends in -ESRCH.
    task_lock(task);
    if (nsproxy *nsp = task->nsproxy) {
        get_nsproxy(nsp);
        task_unlock(task);
        if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
            put_nsproxy(nsp);
            ret = -EACCES;
            goto out_task;
        }
        switch (cmd) {
        case PIDFD_GET_CGROUP_NAMESPACE: ns = nsp->cgroup_ns ? &nsp->cgroup_ns->ns : nullptr; break;
        case PIDFD_GET_IPC_NAMESPACE: ns = nsp->ipc_ns ? &nsp->ipc_ns->ns : nullptr; break;
        case PIDFD_GET_MNT_NAMESPACE: ns = nsp->mnt_ns ? &nsp->mnt_ns->ns : nullptr; break;
        case PIDFD_GET_NET_NAMESPACE: ns = nsp->net_ns ? &nsp->net_ns->ns : nullptr; break;
        case PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE:
            ns = nsp->pid_ns_for_children ? &nsp->pid_ns_for_children->ns : nullptr;
            break;
        case PIDFD_GET_TIME_NAMESPACE: ns = nsp->time_ns ? &nsp->time_ns->ns : nullptr; break;
        case PIDFD_GET_TIME_FOR_CHILDREN_NAMESPACE:
            ns = nsp->time_ns_for_children ? &nsp->time_ns_for_children->ns : nullptr;
            break;
        case PIDFD_GET_UTS_NAMESPACE: ns = nsp->uts_ns ? &nsp->uts_ns->ns : nullptr; break;
        case PIDFD_GET_USER_NAMESPACE: {
            // The user and pid namespaces do not come from the nsproxy but from the credentials
            // and the pid. The reference must be taken before the RCU section ends, and the jump
            // to have_ref keeps the common code from taking a second one.
            rcu_read_lock();
            const cred *c = task_cred(task);
            ns = c ? &c->user_ns->ns : nullptr;
            if (!pidfs_ns_ref(ns))
                ns = nullptr;
            rcu_read_unlock();
            goto have_ref;
        }
        case PIDFD_GET_PID_NAMESPACE: {
            rcu_read_lock();
            pid_namespace *pidns = task_active_pid_ns(task);
            ns = pidns ? &pidns->ns : nullptr;
            if (!pidfs_ns_ref(ns))
                ns = nullptr;
            rcu_read_unlock();
            goto have_ref;
        }
        }
        if (!pidfs_ns_ref(ns))
            ns = nullptr;
    have_ref:
        put_nsproxy(nsp);
    } else {
        task_unlock(task);
        ret = -ESRCH;
        goto out_task;
    }
    // Null stands for a field that was not set as well as for a namespace whose count had already
    // reached 0.
    if (!ns) {
        ret = -EOPNOTSUPP;
        goto out_task;
    }
    // The reference from pidfs_ns_ref goes along with ns and is not dropped here.
    ret = open_namespace(ns);
out_task:
    put_task_struct(task);
    return ret;
}

constexpr file_ops pidfs_file_operations = {
    .poll = pidfd_poll,
    .ioctl = pidfd_ioctl,
    .compat_ioctl = pidfd_ioctl,
    .release = pidfs_file_release,
    .show_fdinfo = pidfd_show_fdinfo,
};

// ---- inodes ----------------------------------------------------------------------------------

int pidfs_setattr(mnt_idmap *, dentry *, iattr *) { return -EOPNOTSUPP; }

int pidfs_getattr(mnt_idmap *, const path *path, stat_attrs *stat, u32 request_mask, unsigned int)
{
    generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
    // Strips the file type, so stat shows permission bits without claiming a regular file or any
    // other kind.
    stat->mode &= u16(~S_IFMT);
    return 0;
}

ssize_t pidfs_listxattr(dentry *dentry, char *buf, size_t size)
{
    pid *p = static_cast<pid *>(d_inode(dentry)->i_private);
    pidfs_attr *attr = p->attr;
    if (!attr || attr == PIDFS_PID_DEAD || !attr->xattrs)
        return 0;
    return simple_xattr_list(d_inode(dentry), attr->xattrs, buf, size);
}

constexpr inode_ops pidfs_inode_operations = {
    .setattr = pidfs_setattr,
    .getattr = pidfs_getattr,
    .listxattr = pidfs_listxattr,
};

void pidfs_evict_inode(inode *inode)
{
    clear_inode(inode);
    // Gives back the pid reference that pidfs_alloc_file or pidfs_fh_to_dentry passed in with the
    // inode's data. The pid can be freed from here on, so nothing may use i_private afterwards.
    put_pid(static_cast<pid *>(inode->i_private));
}

constexpr super_ops pidfs_sops = {
    .drop_inode = inode_just_drop,
    .evict_inode = pidfs_evict_inode,
    .statfs = simple_statfs,
};

char *pidfs_dname(dentry *, char *buffer, int buflen) { return dynamic_dname(buffer, buflen, "anon_inode:[pidfd]"); }

constexpr dentry_ops pidfs_dentry_operations = {
    .delete_dentry = always_delete_dentry,
    .prune = stashed_dentry_prune,
    .dname = pidfs_dname,
};

// ---- extended attributes ---------------------------------------------------------------------

int pidfs_xattr_get(const xattr_handler *handler, dentry *, inode *inode, const char *suffix, void *value,
                    size_t size)
{
    pid *p = static_cast<pid *>(inode->i_private);
    pidfs_attr *attr = p->attr;
    if (!attr || attr == PIDFS_PID_DEAD || !attr->xattrs)
        return -ENODATA;
    // The handler gets the name without its prefix, while the store is keyed by the full name. Get
    // and set both rebuild it, and must go on agreeing.
    return simple_xattr_get(attr->xattrs, xattr_full_name(handler, suffix), value, size);
}

int pidfs_xattr_set(const xattr_handler *handler, mnt_idmap *, dentry *, inode *inode, const char *suffix,
                    const void *value, size_t size, int flags)
{
    pid *p = static_cast<pid *>(inode->i_private);
    pidfs_attr *attr = p->attr;
    if (!attr || attr == PIDFS_PID_DEAD)
        return -ESRCH;
    simple_xattrs *xattrs = simple_xattrs_lazy_alloc(&attr->xattrs, value, flags);
    // A null result is not an error: PTR_ERR of null is 0, so the call succeeds with nothing
    // stored.
    if (IS_ERR_OR_NULL(xattrs))
        return int(PTR_ERR(xattrs));
    simple_xattr *old = simple_xattr_set(xattrs, xattr_full_name(handler, suffix), value, size, flags);
    if (IS_ERR(old))
        return int(PTR_ERR(old));
    // The replaced value may still be in use by a reader under RCU, so it is freed after a grace
    // period.
    if (old)
        simple_xattr_free_rcu(old);
    return 0;
}

constexpr xattr_handler pidfs_trusted_xattr_handler = {
    .name = nullptr,
    .prefix = "trusted.",
    .flags = 0,
    .list = nullptr,
    .get = pidfs_xattr_get,
    .set = pidfs_xattr_set,
};

constexpr const xattr_handler *pidfs_xattr_handlers[] = {&pidfs_trusted_xattr_handler, nullptr};

// ---- file handles ----------------------------------------------------------------------------

int pidfs_encode_fh(inode *inode, u32 *fh, int *max_len, struct inode *)
{
    // A handle is the 64-bit pid number in two 32-bit words. A smaller buffer gets the needed
    // length back, with 0xff as the mark of an invalid type.
    if (*max_len < 2) {
        *max_len = 2;
        return 0xff;
    }
    pid *p = static_cast<pid *>(inode->i_private);
    memcpy(fh, &p->ino, sizeof(u64));
    *max_len = 2;
    return FILEID_PIDFS;
}

dentry *pidfs_fh_to_dentry(super_block *, fid *fid, int fh_len, int fh_type)
{
    if (fh_len < 2 || fh_type != FILEID_PIDFS)
        return nullptr;
    u64 ino;
    memcpy(&ino, fid, sizeof ino);
    rcu_read_lock();
    pid *p = static_cast<pid *>(rhashtable_lookup(&pidfs_ino_ht, &ino, pidfs_ino_ht_params));
    if (p) {
        pidfs_attr *attr = p->attr;
        // A handle opens a pid that has a record, has not recorded its exit, and has a number in
        // the caller's pid namespace. RCU allows the lookup to find a pid whose count has already
        // dropped to 0, so the count is raised only from a non-zero value.
        if (!attr || attr == PIDFS_PID_DEAD || test_bit(PIDFS_ATTR_BIT_EXIT, &attr->attr_mask) || !pid_vnr(p) ||
            !refcount_inc_not_zero(&p->count))
            p = nullptr;
    }
    rcu_read_unlock();
    if (!p)
        return nullptr;
    path pth;
    // There is no put_pid after this on either outcome: the reference travels with the data
    // argument, and pidfs_put_data and pidfs_evict_inode are where it is dropped.
    int ret = path_from_stashed(&p->stashed, pidfs_mnt, p, &pth);
    if (ret < 0)
        return ERR_PTR<dentry>(ret);
    vfsmount *m = pth.mnt;
    // The caller receives a dentry alone, so the mount reference is returned while the dentry's is
    // passed on.
    mntput(m);
    return pth.dentry;
}

int pidfs_export_permission(handle_to_path_ctx *, unsigned int oflags)
{
    // Only the access mode, non-blocking, close-on-exec, the thread flag and the large-file
    // flag may come with a pidfs handle.
    constexpr unsigned int allowed = O_ACCMODE | O_NONBLOCK | O_CLOEXEC | PIDFD_THREAD | O_LARGE_FILE;
    if (oflags & ~allowed)
        return -EINVAL;
    return 0;
}

struct file *pidfs_export_open(const path *path, unsigned int oflags)
{
    // The permission check lets the large-file flag through, but it is not handed to the open.
    // Read-write access is added whatever the handle's caller asked for, as in pidfs_alloc_file.
    oflags &= ~unsigned(O_LARGE_FILE);
    return dentry_open(path, int(oflags | O_RDWR), current_cred());
}

constexpr export_ops pidfs_export_operations = {
    .encode_fh = pidfs_encode_fh,
    .fh_to_dentry = pidfs_fh_to_dentry,
    .permission = pidfs_export_permission,
    .open = pidfs_export_open,
};

// ---- stashed dentries ------------------------------------------------------------------------

} // namespace

int pidfs_register_pid(pid *p)
{
    // A first look without the lock is enough for these two answers: a record or a dead mark, once
    // set, stays until pidfs_free_pid.
    pidfs_attr *attr = p->attr;
    if (attr == PIDFS_PID_DEAD)
        return -ESRCH;
    if (attr)
        return 0;
    // Allocated before the lock is taken, because GFP_KERNEL may sleep. The zeroed memory also
    // means that no bit is set in attr_mask.
    auto *fresh = static_cast<pidfs_attr *>(kmem_cache_zalloc(pidfs_attr_cachep, GFP_KERNEL));
    if (!fresh)
        return -ENOMEM;
    int ret = 0;
    unsigned long flags;
    // pidfs_exit makes its choice under the same lock. Either the record is in place first and the
    // exit is written into it, or the dead mark is first and the caller gets -ESRCH.
    spin_lock_irqsave(&p->wait_pidfd.lock, flags);
    if (p->attr == PIDFS_PID_DEAD)
        ret = -ESRCH;
    else if (!p->attr) {
        p->attr = fresh;
        fresh = nullptr;
    }
    spin_unlock_irqrestore(&p->wait_pidfd.lock, flags);
    // Still set when another opener installed its record first or the pid died meanwhile; the
    // spare record goes back.
    if (fresh)
        kmem_cache_free(pidfs_attr_cachep, fresh);
    return ret;
}

namespace {

dentry *pidfs_stash_dentry(dentry **stashed, dentry *d)
{
    pid *p = container_of(stashed, pid, stashed);
    // The record is made before the dentry is stashed, so a dentry reached through the pid implies
    // a record, and a dead pid does not get a dentry.
    if (int ret = pidfs_register_pid(p))
        return ERR_PTR<dentry>(ret);
    return stash_dentry(stashed, d);
}

void pidfs_put_data(void *data) { put_pid(static_cast<pid *>(data)); }

int pidfs_init_inode(inode *inode, void *data)
{
    pid *p = static_cast<pid *>(data);
    inode->i_private = p;
    inode->i_flags |= INF_PRIVATE | INF_ANON_INODE;
    inode->i_flags &= ~INF_IMMUTABLE;
    inode->i_mode |= 0700;
    inode->i_op = &pidfs_inode_operations;
    inode->i_fop = &pidfs_file_operations;
    inode->i_ino = pidfs_ino(p->ino);
    inode->i_generation = pidfs_gen(p->ino);
    return 0;
}

constexpr stash_ops pidfs_stash_ops = {
    .stash_dentry = pidfs_stash_dentry,
    .put_data = pidfs_put_data,
    .init_inode = pidfs_init_inode,
};

int pidfs_init_fs_context(fs_context *fc)
{
    pseudo_fs_info *ctx = init_pseudo(fc, PIDFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    fc->s_iflags |= unsigned(SBI_NOEXEC | SBI_NODEV);
    ctx->ops = &pidfs_sops;
    ctx->eops = &pidfs_export_operations;
    ctx->dops = &pidfs_dentry_operations;
    ctx->xattr = pidfs_xattr_handlers;
    // The cast only fits the field's type; the table is constant and must not be written through
    // it.
    fc->s_fs_info = const_cast<stash_ops *>(&pidfs_stash_ops);
    return 0;
}

constinit fs_type pidfs_type = {
    .name = "pidfs",
    .init_fs_context = pidfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

} // namespace

// ---- the interface ---------------------------------------------------------------------------

struct file *pidfs_alloc_file(pid *p, unsigned int flags)
{
    path pth;
    int ret = path_from_stashed(&p->stashed, pidfs_mnt, get_pid(p), &pth);
    if (ret < 0)
        return ERR_PTR<struct file>(ret);
    flags &= ~PIDFD_STALE;
    struct file *f = dentry_open(&pth, int(flags | O_RDWR), current_cred());
    path_put(&pth);
    // The two flags are put on the file after the open, where pidfs_file_release looks for
    // PIDFD_AUTOKILL.
    if (!IS_ERR(f))
        f->f_flags |= flags & (PIDFD_THREAD | PIDFD_AUTOKILL);
    return f;
}

pid *pidfd_pid(const struct file *file)
{
    // The operations table serves as the type test: for another kind of file i_private could be
    // anything. The returned pid carries no reference of its own and is good for as long as the
    // caller holds the file.
    if (file->f_op != &pidfs_file_operations)
        return ERR_PTR<pid>(-EBADF);
    return static_cast<pid *>(file->f_inode->i_private);
}

void pidfs_get_root(path *p)
{
    p->mnt = mntget(pidfs_mnt);
    p->dentry = dget(pidfs_mnt->mnt_root);
}

void pidfs_init()
{
    // The table and the record cache must be ready before the first pid is added or opened. A
    // failure panics, since the functions here use them without checking.
    if (rhashtable_init(&pidfs_ino_ht, &pidfs_ino_ht_params))
        panic("Failed to initialize pidfs hashtable");
    pidfs_attr_cachep = kmem_cache_create("pidfs_attr_cache", sizeof(pidfs_attr), 0, SLABF_PANIC, nullptr);
    pidfs_mnt = kern_mount(&pidfs_type);
    if (IS_ERR(pidfs_mnt))
        panic("Failed to mount pidfs pseudo filesystem");
    pidfs_sb = pidfs_mnt->mnt_sb;
}

void pidfs_prepare_pid(pid *p)
{
    // Leaves a state on which pidfs_remove_pid and pidfs_free_pid both do nothing, so a pid can be
    // torn down before it was ever added.
    p->ino = 0;
    p->attr = nullptr;
    p->stashed = nullptr;
}

int pidfs_add_pid(pid *p)
{
    // With preemption off, no other task on this CPU can take the same number between the read and
    // the increment. After 0xffffffff the counter is 0x100000000, whose low word is 0; it is
    // skipped, and the next pid gets 0x100000001, inode number 1 with generation 1.
    preempt_disable();
    if (u32(pidfs_ino_nr) == 0)
        pidfs_ino_nr++;
    p->ino = pidfs_ino_nr++;
    preempt_enable();
    int ret = rhashtable_insert_fast(&pidfs_ino_ht, &p->pidfs_hash, pidfs_ino_ht_params);
    // The 0 tells pidfs_remove_pid that the pid never got into the table.
    if (unlikely(ret))
        p->ino = 0;
    return ret;
}

void pidfs_remove_pid(pid *p)
{
    if (likely(p->ino))
        rhashtable_remove_fast(&pidfs_ino_ht, &p->pidfs_hash, pidfs_ino_ht_params);
}

void pidfs_free_pid(pid *p)
{
    pidfs_attr *attr = p->attr;
    p->attr = nullptr;
    if (!attr || attr == PIDFS_PID_DEAD)
        return;
    if (!attr->xattrs) {
        kmem_cache_free(pidfs_attr_cachep, attr);
        return;
    }
    // Freeing extended attributes may sleep: a work item does it.
    if (llist_add(&attr->free_link, &pidfs_free_list))
        schedule_work(&pidfs_free_work);
}

void pidfs_exit(task_struct *task)
{
    pid *p = task->thread_pid;
    if (!p)
        return;
    unsigned long flags;
    spin_lock_irqsave(&p->wait_pidfd.lock, flags);
    pidfs_attr *attr = p->attr;
    if (!attr) {
        // No pidfd was made in time. The mark turns away a later pidfs_register_pid, which would
        // otherwise make a record that lacks the exit data.
        p->attr = PIDFS_PID_DEAD;
        spin_unlock_irqrestore(&p->wait_pidfd.lock, flags);
        return;
    }
    spin_unlock_irqrestore(&p->wait_pidfd.lock, flags);
    if (attr == PIDFS_PID_DEAD)
        return;
    rcu_read_lock();
    attr->exit_info.cgroupid = task_dfl_cgroup_id(task);
    rcu_read_unlock();
    attr->exit_info.exit_code = task->exit_code;
    // The values must be visible before the bit. A reader that saw the bit first could report exit
    // code 0 for a process that failed.
    smp_wmb();
    set_bit(PIDFS_ATTR_BIT_EXIT, &attr->attr_mask);
}

void pidfs_coredump(pid *p, int dumpable, int signo, int code)
{
    pidfs_attr *attr = p ? p->attr : nullptr;
    if (!attr || attr == PIDFS_PID_DEAD)
        return;
    // Adding PIDFD_COREDUMPED keeps the mask from being 0, so pidfd_get_info does not replace it
    // with the live dumpable mode.
    attr->coredump_mask = PIDFD_COREDUMPED | pidfs_coredump_mask(dumpable);
    attr->coredump_signal = u32(signo);
    attr->coredump_code = u32(code);
    smp_wmb();
    set_bit(PIDFS_ATTR_BIT_COREDUMP, &attr->attr_mask);
}

} // namespace vorel
