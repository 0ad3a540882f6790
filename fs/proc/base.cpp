// Per-process directories: /proc/<pid> for every process and /proc/<pid>/task/<tid> for every
// thread, made on demand from the process table rather than kept in the proc tree.  This file
// gives their names in the root, the inode of every per-process object (owner, mode, number,
// revalidation), the "hidepid" rules of the mount, the two row tables of a process and a
// thread directory with their lookup and listing, the "task" directory, and the contents of
// the rows: the memory files (cmdline, environ, auxv, mem), the links (cwd, root, exe and the
// map_files directory), the single-show texts, and the tunables (comm, the out-of-memory
// adjustments, coredump_filter, timerslack_ns, sched, timens_offsets and the id maps).
#include <vorel/binfmts.h>
#include <vorel/capability.h>
#include <vorel/cgroup.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/generic-radix-tree.h>
#include <vorel/gfp.h>
#include <vorel/kallsyms.h>
#include <vorel/kstrtox.h>
#include <vorel/libfs_dir.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mutex.h>
#include <vorel/namei.h>
#include <vorel/oom.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/printk.h>
#include <vorel/ptrace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_debug.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/stacktrace.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/syscall_info.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>
#include <vorel/time_namespace.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

#include "internal.h"

namespace vorel {

// Turns a directory name into an id, or ~0u for text that is not the id's one canonical spelling:
// empty, with a leading zero (a lone 0 is fine) or with a non-digit. A process is thus reachable
// under a single name. A character below '0' wraps to a large unsigned value, so the one test c >
// 9 covers both sides.
unsigned name_to_int(const char *name, unsigned len)
{
    if (len == 0 || (len > 1 && *name == '0'))
        return ~0u;
    unsigned n = 0;
    for (; len; len--) {
        unsigned c = unsigned(*name++) - '0';
        if (c > 9)
            return ~0u;
        // The largest n let through is 429496727, which with a last digit of 9 gives 4294967279:
        // still below 2^32 and distinct from the ~0u that means failure.
        if (n > 429496727)
            return ~0u;
        n = n * 10 + c;
    }
    return n;
}

// Root positions: 256 "self", 257 "thread-self", 258 + n the process n; the end past them.
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr unsigned DT_UNKNOWN_TYPE = 0;
// 10 is the type part of a symbolic link's mode shifted down by 12, the same form that
// proc_fill_cache derives from an inode.
constexpr unsigned DT_LNK_TYPE = 10;

// Link counts of the two directories, set at start-up from their tables.
static unsigned int process_dir_nlink;
static unsigned int thread_dir_nlink;

static inline pid_namespace *proc_pid_ns(const super_block *sb) { return proc_sb_info_of(sb)->pid_ns; }

// ---- Owners and inodes -----------------------------------------------------------------------

task_struct *get_proc_task(const inode *inode) { return get_pid_task(proc_pid(inode), PIDKIND_PID); }

// mode decides whether the relaxed rule for the process and thread directories applies. Callers
// that pass 0 never match it and so get the stricter one; inodes made from the tables are
// corrected afterwards by pid_update_inode(), which passes the real mode. Kernel threads have no
// user to belong to and are shown as root's.
void task_dump_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
    if (unlikely(task->flags & PF_KTHREAD)) {
        *ruid = GLOBAL_ROOT_UID;
        *rgid = GLOBAL_ROOT_GID;
        return;
    }
    kuid_t uid;
    kgid_t gid;
    {
        task_cred_guard g;
        const cred *c = task_cred(task);
        uid = c->euid;
        gid = c->egid;
    }
    // The process and thread directories keep the effective ids; everything inside them is
    // owned by root of the address space's namespace while the process is not dumpable by
    // its user, so that a set-id program's memory is not exposed to its caller.
    if (mode != (S_IFDIR | 0555)) {
        // The lock keeps task->mm in place while its dumpability and its namespace are read;
        // without it an exiting task could release mm between the two.
        task_lock(task);
        mm_struct *mm = task->mm;
        if (!mm) {
            uid = GLOBAL_ROOT_UID;
            gid = GLOBAL_ROOT_GID;
        } else if (get_dumpable(mm) != SUID_DUMP_USER) {
            user_namespace *user_ns = mm->user_ns;
            uid = make_kuid(user_ns, 0);
            // Id 0 of that namespace may have no mapping to a kernel id. The global root then owns
            // the file, so the inode does not end up with an invalid owner.
            if (!uid_valid(uid))
                uid = GLOBAL_ROOT_UID;
            gid = make_kgid(user_ns, 0);
            if (!gid_valid(gid))
                gid = GLOBAL_ROOT_GID;
        }
        task_unlock(task);
    }
    *ruid = uid;
    *rgid = gid;
}

// Runs at instantiation and again when a cached name is revalidated, because the task may have
// changed its ids or its dumpability since the inode was made. The set-id bits are cleared along
// with the change of owner, so they cannot carry over to a new one.
void pid_update_inode(task_struct *task, inode *inode)
{
    task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
    inode->i_mode &= ~(S_ISUID | S_ISGID);
}

int proc_nochmod_setattr(mnt_idmap *idmap, dentry *d, iattr *attr)
{
    // A request that includes a mode is refused as a whole, before its other attributes are looked
    // at.
    if (attr->ia_valid & IA_MODE)
        return -EPERM;
    inode *inode = d_inode(d);
    int error = setattr_prepare(idmap, d, attr);
    if (error)
        return error;
    setattr_copy(idmap, inode, attr);
    return 0;
}

static constinit const inode_ops proc_def_inode_operations = {
    .setattr = proc_nochmod_setattr,
};

// Creates an inode bound to the task's pid and not to the task, so a cached inode does not keep an
// exited task alive; later users go back through get_proc_task() and must cope with null. Returns
// null if there is no memory or if the task has already lost its pid, which can happen when it
// exits during the lookup.
inode *proc_pid_make_inode(super_block *sb, task_struct *task, umode_t mode)
{
    inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    proc_inode *ei = PROC_I(inode);
    inode->i_mode = mode;
    inode->i_ino = get_next_ino();
    simple_inode_init_ts(inode);
    inode->i_op = &proc_def_inode_operations;
    ei->pid = get_task_pid(task, PIDKIND_PID);
    if (!ei->pid) {
        iput(inode);
        return nullptr;
    }
    task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
    return inode;
}

// The inode of a process or thread directory: linked into its pid's list so that the pid's
// death can invalidate it.
static inode *proc_pid_make_base_inode(super_block *sb, task_struct *task, umode_t mode)
{
    inode *inode = proc_pid_make_inode(sb, task, mode);
    if (!inode)
        return nullptr;
    proc_inode *ei = PROC_I(inode);
    pid *p = ei->pid;
    // The pid's own lock guards the list against a concurrent eviction. proc_flush_pid hands the
    // same lock and list to the code that invalidates the directories.
    spin_lock(&p->wait_pidfd.lock);
    hlist_add_head_rcu(&ei->sibling_link, &p->inodes);
    spin_unlock(&p->wait_pidfd.lock);
    return inode;
}

void proc_pid_evict_inode(proc_inode *ei)
{
    pid *p = ei->pid;
    // Directories further down, such as fd, also pass this test although proc_pid_make_base_inode
    // did not link them. The init form of the deletion does nothing for a node that is on no list.
    if (S_ISDIR(ei->vfs_inode.i_mode)) {
        spin_lock(&p->wait_pidfd.lock);
        hlist_del_init_rcu(&ei->sibling_link);
        spin_unlock(&p->wait_pidfd.lock);
    }
}

void proc_flush_pid(pid *p) { proc_invalidate_siblings_dcache(&p->inodes, &p->wait_pidfd.lock); }

// ---- Revalidation, attributes, access --------------------------------------------------------

static int pid_revalidate(inode *, const hashed_name *, dentry *d, unsigned int)
{
    int ret = 0;
    // Works in an RCU path walk too, as it neither sleeps nor takes references: the inode is
    // fetched with the RCU accessor and the task is used inside the read section. A return of 0
    // makes the walk drop the cached name and look it up anew, so an id that has passed to a new
    // process does not show the old one's files.
    rcu_read_lock();
    inode *inode = d_inode_rcu(d);
    if (inode) {
        task_struct *task = pid_task(proc_pid(inode), PIDKIND_PID);
        if (task) {
            pid_update_inode(task, inode);
            ret = 1;
        }
    }
    rcu_read_unlock();
    return ret;
}

// Nonzero makes the last dput() free the dentry at once instead of caching it, which is of no use
// once the task is gone. A name without an inode is treated the same way.
int pid_delete_dentry(const dentry *d)
{
    const inode *inode = d_inode(d);
    return !inode || !pid_has_task(proc_pid(inode), PIDKIND_PID);
}

constinit const dentry_ops pid_dentry_operations = {
    .revalidate = pid_revalidate,
    .delete_dentry = pid_delete_dentry,
};

// hide_pid_min is the hidepid level from which the caller's operation is restricted; below it the
// answer is yes. Otherwise the mount's exempt group passes, then a reader with ptrace access.
// Entering a directory is tested with HIDEPID_NO_ACCESS and listing with HIDEPID_INVISIBLE, so a
// mount at the first of these levels still lists processes that it does not let the reader enter.
bool has_pid_permissions(proc_sb_info *fs_info, task_struct *task, u32 hide_pid_min)
{
    // Only traceable processes are visible at all: the answer of the read check alone.
    if (fs_info->hidepid_level == HIDEPID_NOT_PTRACEABLE)
        return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
    if (fs_info->hidepid_level < hide_pid_min)
        return true;
    if (in_group_p(fs_info->exempt_gid))
        return true;
    return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

static int proc_pid_permission(mnt_idmap *idmap, inode *inode, int mask)
{
    proc_sb_info *fs_info = proc_sb_info_of(inode->i_sb);
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    bool has_perms = has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS);
    put_task_struct(task);
    // On an invisible mount the error must not reveal that the id exists, so it is the ENOENT that
    // an unused id gives.
    if (!has_perms)
        return fs_info->hidepid_level == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
    return generic_permission(idmap, inode, mask);
}

int pid_getattr(mnt_idmap *idmap, const path *p, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(p->dentry);
    proc_sb_info *fs_info = proc_sb_info_of(inode->i_sb);
    generic_fillattr(idmap, request_mask, inode, stat);
    // Set after generic_fillattr(), which fills in the ids cached in the inode. They remain root
    // if the task has exited; for a live one they are worked out afresh below, so stat does not
    // depend on an earlier revalidation.
    stat->uid = GLOBAL_ROOT_UID;
    stat->gid = GLOBAL_ROOT_GID;
    int ret = 0;
    rcu_read_lock();
    task_struct *task = pid_task(proc_pid(inode), PIDKIND_PID);
    if (task) {
        if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE))
            ret = -ENOENT;
        else
            task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
    }
    rcu_read_unlock();
    return ret;
}

int proc_tid_comm_permission(mnt_idmap *idmap, inode *inode, int mask)
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    // Threads of the same process skip the mode check, which matters when the process is not
    // dumpable and the file therefore belongs to root. An execute request is not waived and goes
    // to the ordinary check.
    bool is_same_tgroup = same_thread_group(current, task);
    put_task_struct(task);
    // A thread may read and change the names of its own process's threads.
    if (likely(is_same_tgroup && !(mask & PERM_EXEC)))
        return 0;
    return generic_permission(idmap, inode, mask);
}

// ---- Single-show files -----------------------------------------------------------------------

using pid_show_fn = int (*)(seq_file *, pid_namespace *, pid *, task_struct *);

// Serves the rows built by show_row(): the function that proc_pident_instantiate stored in the
// inode's op is cast back to its real type and called. The cast holds because show_row() pairs
// these file operations with a pid_show_fn; another kind of row must not use them. The task is
// held for the length of the call.
static int proc_single_show(seq_file *m, void *)
{
    inode *inode = static_cast<struct inode *>(m->private_);
    pid_namespace *ns = proc_pid_ns(inode->i_sb);
    pid *p = proc_pid(inode);
    task_struct *task = get_pid_task(p, PIDKIND_PID);
    if (!task)
        return -ESRCH;
    int ret = reinterpret_cast<pid_show_fn>(PROC_I(inode)->op)(m, ns, p, task);
    put_task_struct(task);
    return ret;
}

static int proc_single_open(inode *inode, struct file *filp) { return single_open(filp, proc_single_show, inode); }

static constinit const file_ops proc_single_file_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_single_open,
    .release = single_release,
};

// ---- Emitting one entry ----------------------------------------------------------------------

using instantiate_t = dentry *(*)(dentry *, task_struct *, const void *);

// Emits one directory entry and creates its dentry and inode on the way, so that a following
// lookup or stat finds them cached. A failure to instantiate is not fatal: the name is still
// emitted, with inode number 1 and an unknown type. Returns false when the reader takes no more
// entries, and callers then leave the position on this entry.
bool proc_fill_cache(struct file *file, dir_context *ctx, const char *name, unsigned int len,
                     instantiate_t instantiate, task_struct *task, const void *ptr)
{
    dentry *dir = file->f_path.dentry;
    hashed_name qname = {len, full_name_hash(dir, name, len), reinterpret_cast<const unsigned char *>(name)};
    u64 ino = 1;
    unsigned type = DT_UNKNOWN_TYPE;
    dentry *child = d_hash_and_lookup(dir, &qname);
    if (!child) {
        wait_queue_head wq;
        init_waitqueue_head(&wq);
        // Another listing or a lookup may be after the same name. The result is either a new
        // dentry still in lookup, which this caller must fill and finish with d_lookup_done(), or
        // the one the other party has completed.
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            goto end_instantiate;
        if (d_in_lookup(child)) {
            dentry *res = instantiate(child, task, ptr);
            d_lookup_done(child);
            // instantiate may answer with another dentry or with an error pointer; null means that
            // child itself was used.
            if (unlikely(res)) {
                dput(child);
                child = res;
                if (IS_ERR(child))
                    goto end_instantiate;
            }
        }
    }
    if (IS_ERR(child))
        goto end_instantiate;
    if (inode *inode = d_inode(child)) {
        ino = inode->i_ino;
        // A directory's mode 0040000 shifted by 12 is 4 and a link's 0120000 is 10, the type
        // numbers that directory entries use.
        type = inode->i_mode >> 12;
    }
    dput(child);
end_instantiate:
    return dir_emit(ctx, name, int(len), ino, type);
}

// ---- Access and the exec-update lock ---------------------------------------------------------

// The exec-update lock of the task's process held for reading, and attach access: 0, the
// interrupted wait's error or -EPERM (the lock then released).
static int lock_trace(task_struct *task)
{
    // The lock is taken before the check, so the task cannot switch to a program with other
    // credentials between the check and the use of its data. A caller that gets 0 must end with
    // unlock_trace(); on an error there is nothing to release.
    if (int err = down_read_killable(&task->signal->exec_update_lock))
        return err;
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)) {
        up_read(&task->signal->exec_update_lock);
        return -EPERM;
    }
    return 0;
}

static void unlock_trace(task_struct *task) { up_read(&task->signal->exec_update_lock); }

// Whether the caller may read-trace the inode's task (its links and their targets).
static bool proc_fd_access_allowed(inode *inode)
{
    task_struct *task = get_proc_task(inode);
    bool allowed = false;
    if (task) {
        allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
        put_task_struct(task);
    }
    return allowed;
}

// ---- Memory of another process ---------------------------------------------------------------

// The inode's task's address space for a file that keeps it: the record count taken and the
// user count dropped; null when the task has none, or an error (-ESRCH without a task).
mm_struct *proc_mem_open(inode *inode, unsigned int mode)
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return ERR_PTR<mm_struct>(-ESRCH);
    mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(task);
    // -ESRCH from mm_access() means a task without an address space, and becomes null so that
    // callers can tell it from a refusal, which stays an error pointer.
    if (IS_ERR(mm))
        return PTR_ERR(mm) == -ESRCH ? nullptr : mm;
    // The record count keeps the structure, the user count keeps the memory itself. Swapping one
    // for the other means that an open file does not hold on to the pages of a process that has
    // exited; users must first succeed with mmget_not_zero(). The grab comes first, or the mmput()
    // could free the structure.
    mmgrab(mm);
    mmput(mm);
    return mm;
}

// Access is checked here, at open, and the address space is fixed in private_data. If the task
// later executes another program, the file stays with the old address space and does not follow it
// to the new one.
int __mem_open(inode *inode, struct file *file, unsigned int mode)
{
    mm_struct *mm = proc_mem_open(inode, mode);
    if (IS_ERR(mm))
        return int(PTR_ERR(mm));
    if (!mm)
        return -ESRCH;
    file->private_data = mm;
    return 0;
}

int mem_release(inode *, struct file *file)
{
    if (auto *mm = static_cast<mm_struct *>(file->private_data))
        mmdrop(mm);
    return 0;
}

// Writes may pass the mappings' protections: always, never, or only for the active tracer
// of the process whose memory the file shows.
static bool proc_mem_foll_force(struct file *file, mm_struct *mm)
{
    switch (proc_mem_force_override) {
    case 0:
        return true;
    case 1: {
        task_struct *task = get_proc_task(file->f_inode);
        if (!task)
            return false;
        bool active = false;
        rcu_read_lock();
        // Being the tracer is not enough: the task may have executed another program since the
        // open, and its mm would then no longer be the one this file shows.
        active = task->ptrace && task->mm == mm && rcu_dereference(task->parent) == current;
        rcu_read_unlock();
        put_task_struct(task);
        return active;
    }
    default:
        return false;
    }
}

// Moves data through one kernel page, at most a page a round, with the file position as the
// address in the other process. If an address cannot be reached, the bytes moved so far are
// returned, or -EIO if there were none. With a PAGE_SIZE of 4096, reading 6000 bytes at 0x10000
// takes rounds of 4096 and 1904 and leaves the position at 0x11770.
static ssize_t mem_rw(struct file *file, char *buf, size_t count, loff_t *ppos, bool write)
{
    auto *mm = static_cast<mm_struct *>(file->private_data);
    if (!mm)
        return 0;
    char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t copied = 0;
    unsigned long addr = (unsigned long)*ppos;
    // The user count may have dropped to zero since the open. The memory is then gone and the call
    // returns 0, like the end of a file.
    if (!mmget_not_zero(mm))
        goto free;
    {
        unsigned flags = write ? GUP_WRITE : 0;
        if (proc_mem_foll_force(file, mm))
            flags |= GUP_FORCE;
        while (count > 0) {
            size_t this_len = min(count, size_t(PAGE_SIZE));
            if (write && copy_from_user(page, buf, this_len)) {
                copied = -EFAULT;
                break;
            }
            int got = access_remote_vm(mm, addr, page, int(this_len), flags);
            if (got <= 0) {
                if (!copied)
                    copied = -EIO;
                break;
            }
            if (!write && copy_to_user(buf, page, size_t(got))) {
                copied = -EFAULT;
                break;
            }
            buf += got;
            addr += unsigned(got);
            copied += got;
            count -= size_t(got);
        }
        *ppos = loff_t(addr);
        mmput(mm);
    }
free:
    free_page(reinterpret_cast<unsigned long>(page));
    return copied;
}

static ssize_t mem_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, buf, count, ppos, false);
}

static ssize_t mem_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, const_cast<char *>(buf), count, ppos, true);
}

loff_t mem_lseek(struct file *file, loff_t offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
        file->f_pos = offset;
        break;
    case SEEK_CUR:
        file->f_pos += offset;
        break;
    // SEEK_END lands here too: the file has no size to count from.
    default:
        return -EINVAL;
    }
    // Positions are addresses: one with the top bit set is a success, not an error number.
    if (file->f_pos == loff_t(u32(file->f_pos)))
        set_thread_flag(tif_noerror);
    return file->f_pos;
}

static int mem_open(inode *inode, struct file *file) { return __mem_open(inode, file, PTRACE_MODE_ATTACH); }

static constinit const file_ops proc_mem_operations = {
    .fop_flags = FOP_UNSIGNED_OFFSET,
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

static int environ_open(inode *inode, struct file *file) { return __mem_open(inode, file, PTRACE_MODE_READ); }

static ssize_t environ_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *mm = static_cast<mm_struct *>(file->private_data);
    // env_end is still 0 while program execution has not finished setting up the address space,
    // and the bounds used below would mean nothing.
    if (!mm || !mm->env_end)
        return 0;
    char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    if (mmget_not_zero(mm)) {
        // Both bounds are read under the lock that guards them, so they belong together even if
        // the process is moving them.
        spin_lock(&mm->arg_lock);
        unsigned long env_start = mm->env_start, env_end = mm->env_end;
        spin_unlock(&mm->arg_lock);
        unsigned long src = env_start + (unsigned long)*ppos;
        while (count > 0) {
            // Two ways to be out of range: past the end, or an offset so large that the sum
            // wrapped to below env_start.
            if (src >= env_end || src < env_start)
                break;
            size_t this_len = min(min(count, size_t(PAGE_SIZE)), size_t(env_end - src));
            int got = access_remote_vm(mm, src, page, int(this_len), GUP_ANON);
            // The bytes already given stay given: a failure ends the read with them.
            if (got <= 0) {
                if (!ret)
                    ret = got;
                break;
            }
            if (copy_to_user(buf, page, size_t(got))) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += got;
            src += unsigned(got);
            buf += got;
            count -= size_t(got);
        }
        // The new offset is src relative to env_start. The position is left alone if src had
        // wrapped below it.
        if (src >= env_start)
            *ppos = loff_t(src - env_start);
        mmput(mm);
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

static constinit const file_ops proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

static int auxv_open(inode *inode, struct file *file) { return __mem_open(inode, file, PTRACE_MODE_READ); }

static ssize_t auxv_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *mm = static_cast<mm_struct *>(file->private_data);
    if (!mm)
        return 0;
    // Pairs of words up to and including the one whose type is 0.
    unsigned nwords = 0;
    // The type words sit at even indexes. The bound leaves room for the pair added after the loop,
    // so a vector without a terminator is not read past its array. For the words 6, 4096, 0, 0 the
    // loop stops at 2 and the result is 4 words, terminator included.
    while (nwords + 2 < AT_VECTOR_SIZE && mm->saved_auxv[nwords] != 0)
        nwords += 2;
    nwords += 2;
    return simple_read_from_buffer(buf, count, ppos, mm->saved_auxv, nwords * sizeof(mm->saved_auxv[0]));
}

static constinit const file_ops proc_auxv_operations = {
    .llseek = generic_file_llseek,
    .read = auxv_read,
    .open = auxv_open,
    .release = mem_release,
};

// ---- cmdline ---------------------------------------------------------------------------------

// A title written over the argument area: the first page from arg_start up to its first NUL
// (which counts).
static ssize_t get_mm_proctitle(mm_struct *mm, char *buf, size_t count, unsigned long pos, unsigned long arg_start)
{
    // The text is at most one page long, so a position from PAGE_SIZE on is past its end. For a
    // page that starts with abc and a NUL, l becomes 4: a read at position 2 returns two bytes, c
    // and the NUL, and a read at position 4 returns 0.
    if (pos >= PAGE_SIZE)
        return 0;
    char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t len = 0;
    int got = access_remote_vm(mm, arg_start, page, int(PAGE_SIZE), GUP_ANON);
    if (got > 0) {
        size_t l = strnlen(page, size_t(got));
        if (l < size_t(got))
            l++;
        if (l > pos) {
            l -= pos;
            if (l > count)
                l = count;
            // copy_to_user() returns the number of bytes it did not copy. A partial copy is a
            // success with fewer bytes; none at all is -EFAULT.
            l -= copy_to_user(buf, page + pos, l);
            len = l ? ssize_t(l) : -EFAULT;
        }
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return len;
}

static ssize_t get_mm_cmdline(mm_struct *mm, char *buf, size_t count, loff_t *ppos)
{
    // Not yet set up by program execution.
    if (!mm->env_end)
        return 0;
    spin_lock(&mm->arg_lock);
    unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
    unsigned long env_start = mm->env_start, env_end = mm->env_end;
    spin_unlock(&mm->arg_lock);
    if (arg_start >= arg_end)
        return 0;
    // The environment counts when it follows the arguments directly.
    if (env_start != arg_end || env_end < env_start)
        env_start = env_end = arg_end;
    // This length, which may reach over the environment, bounds position and count for a rewritten
    // title. The ordinary path below narrows both again to arg_end.
    unsigned long len = env_end - arg_start;
    if (*ppos < 0 || u64(*ppos) >= len)
        return 0;
    unsigned long pos = (unsigned long)*ppos;
    if (count > len - pos)
        count = len - pos;
    if (!count)
        return 0;
    // A last argument byte other than NUL: the process rewrote its title.
    char c;
    if (access_remote_vm(mm, arg_end - 1, &c, 1, GUP_ANON) == 1 && c)
        return get_mm_proctitle(mm, buf, count, pos, arg_start);
    pos += arg_start;
    // With arg_start 0x1000, arg_end 0x1010 and a file position of 4, pos is now 0x1004 and a
    // count of 100 shrinks to 12.
    if (pos < arg_start || pos >= arg_end)
        return 0;
    if (count > arg_end - pos)
        count = arg_end - pos;
    char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t size = min(count, size_t(PAGE_SIZE));
        int got = access_remote_vm(mm, pos, page, int(size), GUP_ANON);
        if (got <= 0)
            break;
        // pos and buf advance by the bytes that reached the reader, not by those fetched, so after
        // a short copy the next round continues at the right byte. -EFAULT is reported only if
        // nothing was given before.
        size_t moved = size_t(got) - copy_to_user(buf, page, size_t(got));
        if (!moved) {
            if (!total)
                total = -EFAULT;
            break;
        }
        pos += moved;
        buf += moved;
        total += ssize_t(moved);
        count -= moved;
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return total;
}

// Unlike environ and auxv, this looks up the address space at every read instead of keeping the
// one from the open, so the file follows the process through a program execution. A task without
// one, such as a kernel thread, reads as empty. The position moves on a positive result only and
// stays put after an error.
static ssize_t proc_pid_cmdline_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    task_struct *tsk = get_proc_task(file->f_inode);
    if (!tsk)
        return -ESRCH;
    mm_struct *mm = get_task_mm(tsk);
    put_task_struct(tsk);
    if (!mm)
        return 0;
    ssize_t ret = get_mm_cmdline(mm, buf, count, pos);
    mmput(mm);
    if (ret > 0)
        *pos += ret;
    return ret;
}

static constinit const file_ops proc_pid_cmdline_ops = {
    .llseek = generic_file_llseek,
    .read = proc_pid_cmdline_read,
};

// ---- Links: cwd, root, exe -------------------------------------------------------------------

using proc_get_link_fn = int (*)(dentry *, path *);

static int proc_cwd_link(dentry *d, path *p)
{
    task_struct *task = get_proc_task(d_inode(d));
    int result = -ENOENT;
    if (task) {
        // fs can be detached as the task exits, so it is tested and its path taken under the task
        // lock. The path is handed out with a reference, which proc_pid_readlink drops when it is
        // done.
        task_lock(task);
        if (task->fs) {
            get_fs_pwd(task->fs, p);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

static int proc_root_link(dentry *d, path *p)
{
    task_struct *task = get_proc_task(d_inode(d));
    int result = -ENOENT;
    if (task) {
        task_lock(task);
        if (task->fs) {
            get_fs_root(task->fs, p);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

static int proc_exe_link(dentry *d, path *p)
{
    task_struct *task = get_proc_task(d_inode(d));
    if (!task)
        return -ENOENT;
    struct file *exe_file = get_task_exe_file(task);
    put_task_struct(task);
    if (!exe_file)
        return -ENOENT;
    *p = exe_file->f_path;
    // The path needs its own reference before fput(), which may drop the last one on the file and
    // with it the file's hold on the path.
    path_get(p);
    fput(exe_file);
    return 0;
}

const char *proc_pid_get_link(dentry *d, inode *inode, delayed_call *)
{
    // The target is found through the task, which an RCU walk may not do.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    int error = -EACCES;
    if (!proc_fd_access_allowed(inode))
        return ERR_PTR<const char>(error);
    path p;
    error = reinterpret_cast<proc_get_link_fn>(PROC_I(inode)->op)(d, &p);
    if (error)
        return ERR_PTR<const char>(error);
    // The walk is moved straight to the path instead of resolving a text, so a target whose name
    // has been removed can still be reached. On success error is 0 and the returned pointer is
    // null, which tells the walk that there is no text to follow.
    error = nd_jump_link(&p);
    return ERR_PTR<const char>(error);
}

// The name is built in a spare page, and d_path() returns a pointer into that page which need not
// be its start. A name longer than buflen is cut without an error and no NUL is added, so the
// caller must go by the returned length.
static int do_proc_readlink(const path *p, char *buffer, int buflen)
{
    char *tmp = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    char *pathname = d_path(p, tmp, int(PAGE_SIZE));
    int len;
    if (IS_ERR(pathname)) {
        len = int(PTR_ERR(pathname));
    } else {
        len = int(strlen(pathname));
        if (len > buflen)
            len = buflen;
        if (copy_to_user(buffer, pathname, size_t(len)))
            len = -EFAULT;
    }
    free_page(reinterpret_cast<unsigned long>(tmp));
    return len;
}

int proc_pid_readlink(dentry *d, char *buffer, int buflen)
{
    inode *inode = d_inode(d);
    if (!proc_fd_access_allowed(inode))
        return -EACCES;
    path p;
    int error = reinterpret_cast<proc_get_link_fn>(PROC_I(inode)->op)(d, &p);
    if (error)
        return error;
    error = do_proc_readlink(&p, buffer, buflen);
    // The resolver returned a referenced path, which is dropped whether or not the copy succeeded.
    path_put(&p);
    return error;
}

constinit const inode_ops proc_pid_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_nochmod_setattr,
};

// ---- map_files -------------------------------------------------------------------------------

// One hexadecimal number of at most 32 bits at s (no leading 0 unless it is a lone 0); the
// characters used, or 0 when there is none.
static unsigned parse_map_hex(const unsigned char *s, unsigned len, unsigned long *val)
{
    // Digits are taken up to the first other character, so for 8048000-8049000 the first call
    // returns 7 and stops at the dash. Testing after each digit keeps v within 32 bits before the
    // next multiplication, which therefore cannot overflow 64. A lone 0 is accepted, 08 is not.
    unsigned i = 0;
    u64 v = 0;
    for (; i < len; i++) {
        unsigned char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * 16 + d;
        if (v > 0xffffffffull)
            return 0;
    }
    if (i == 0 || (s[0] == '0' && i > 1))
        return 0;
    *val = (unsigned long)v;
    return i;
}

// The start and end of a "%lx-%lx" name: 0, or -EINVAL for any other text.
static int dname_to_vma_addr(const dentry *d, unsigned long *start, unsigned long *end)
{
    const unsigned char *s = d->d_name.name;
    unsigned len = d->d_name.len;
    unsigned n = parse_map_hex(s, len, start);
    // n >= len catches a name that ends with its first number, before s[n] would be read past the
    // end.
    if (!n || n >= len || s[n] != '-')
        return -EINVAL;
    s += n + 1;
    len -= n + 1;
    n = parse_map_hex(s, len, end);
    // The second number must use up the rest of the name; trailing text makes it invalid.
    if (!n || n != len)
        return -EINVAL;
    return 0;
}

// find_vma() gives the first mapping that ends above start, which may begin elsewhere, so both
// bounds are compared. A mapping that was split, merged or resized no longer answers to its old
// name. The caller must hold the address-space lock and finish with the result before releasing
// it.
static vm_area_struct *find_exact_vma(mm_struct *mm, unsigned long start, unsigned long end)
{
    vm_area_struct *vma = find_vma(mm, start);
    return vma && vma->start == start && vma->end == end ? vma : nullptr;
}

static int map_files_d_revalidate(inode *, const hashed_name *, dentry *d, unsigned int flags)
{
    // The check below can sleep, so an RCU walk is told to come back in the ordinary mode.
    if (flags & LK_RCU)
        return -ECHILD;
    inode *inode = d_inode(d);
    task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    // Stays false on every failure below, be it missing access, a name that does not parse or an
    // interrupted wait, and the cached name is then dropped and looked up again.
    bool exists = false;
    mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
    if (!IS_ERR_OR_NULL(mm)) {
        unsigned long start, end;
        if (!dname_to_vma_addr(d, &start, &end) && !mmap_read_lock_killable(mm)) {
            exists = find_exact_vma(mm, start, end) != nullptr;
            mmap_read_unlock(mm);
        }
        mmput(mm);
    }
    if (exists)
        task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
    put_task_struct(task);
    return exists ? 1 : 0;
}

static constinit const dentry_ops tid_map_files_dentry_operations = {
    .revalidate = map_files_d_revalidate,
    .delete_dentry = pid_delete_dentry,
};

static int map_files_get_link(dentry *d, path *p)
{
    task_struct *task = get_proc_task(d_inode(d));
    if (!task)
        return -ENOENT;
    mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ENOENT;
    unsigned long start, end;
    int rc = dname_to_vma_addr(d, &start, &end) ? -ENOENT : 0;
    if (!rc) {
        rc = mmap_read_lock_killable(mm);
        if (!rc) {
            rc = -ENOENT;
            vm_area_struct *vma = find_exact_vma(mm, start, end);
            if (vma && vma->file) {
                *p = *file_user_path(vma->file);
                // The reference is taken while the address-space lock is still held; once it is
                // released, an unmap could let go of the file.
                path_get(p);
                rc = 0;
            }
            mmap_read_unlock(mm);
        }
    }
    mmput(mm);
    return rc;
}

// Following a mapping's link opens its file without the file's own checks: only for a
// checkpoint-restore or administrator holder.
static const char *proc_map_files_get_link(dentry *d, inode *inode, delayed_call *done)
{
    // This applies to following the link. Reading its text goes through proc_pid_readlink, which
    // asks for read-trace access alone.
    if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN) && !ns_capable(&init_user_ns, CAP_CHECKPOINT_RESTORE))
        return ERR_PTR<const char>(-EPERM);
    return proc_pid_get_link(d, inode, done);
}

static constinit const inode_ops proc_map_files_link_inode_operations = {
    .get_link = proc_map_files_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_nochmod_setattr,
};

static dentry *proc_map_files_instantiate(dentry *d, task_struct *task, const void *ptr)
{
    // ptr carries the mapped file's mode bits as a number and not an address. They become the
    // link's owner permissions: 0400 for a file open for reading, 0200 for writing, 0600 for both.
    fmode_t mode = fmode_t(reinterpret_cast<uintptr_t>(ptr));
    inode *inode = proc_pid_make_inode(d->d_sb, task,
                                       umode_t(S_IFLNK | ((mode & FMODE_READ) ? 0400 : 0) | ((mode & FMODE_WRITE) ? 0200 : 0)));
    if (!inode)
        return ERR_PTR<dentry>(-ENOENT);
    PROC_I(inode)->op = reinterpret_cast<void (*)()>(map_files_get_link);
    inode->i_op = &proc_map_files_link_inode_operations;
    inode->i_size = 64;
    dont_mount(d);
    return d_splice_alias_ops(inode, d, &tid_map_files_dentry_operations);
}

// result is set to the error of the step about to be tried, so the gotos need no code of their
// own, and the labels release in reverse order what was acquired. The mapping is valid only under
// the address-space lock, which is therefore held until its file's mode has been used.
static dentry *proc_map_files_lookup(inode *dir, dentry *d, unsigned int)
{
    task_struct *task = get_proc_task(dir);
    dentry *result = ERR_PTR<dentry>(-ENOENT);
    if (!task)
        return result;
    unsigned long start, end;
    mm_struct *mm;
    vm_area_struct *vma;
    result = ERR_PTR<dentry>(-EACCES);
    if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS))
        goto out_put_task;
    result = ERR_PTR<dentry>(-ENOENT);
    if (dname_to_vma_addr(d, &start, &end))
        goto out_put_task;
    mm = get_task_mm(task);
    if (!mm)
        goto out_put_task;
    result = ERR_PTR<dentry>(-EINTR);
    if (mmap_read_lock_killable(mm))
        goto out_put_mm;
    result = ERR_PTR<dentry>(-ENOENT);
    vma = find_exact_vma(mm, start, end);
    if (vma && vma->file)
        result = proc_map_files_instantiate(d, task, reinterpret_cast<const void *>(uintptr_t(vma->file->f_mode)));
    mmap_read_unlock(mm);
out_put_mm:
    mmput(mm);
out_put_task:
    put_task_struct(task);
    return result;
}

// What the listing records of each file mapping before it leaves the address-space lock.
struct map_files_info {
    unsigned long start;
    unsigned long end;
    fmode_t mode;
};

// Works in two phases: the file mappings are recorded under the address-space lock, then the names
// are emitted without it. Emitting writes to the reader's buffer and may fault; when a process
// lists its own mappings, that fault would need the very lock held here.
static int proc_map_files_readdir(struct file *file, dir_context *ctx)
{
    genradix<map_files_info> fa;
    genradix_init(&fa);
    int ret = -ENOENT;
    task_struct *task = get_proc_task(file->f_inode);
    if (!task)
        goto out;
    ret = -EACCES;
    if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS))
        goto out_put_task;
    ret = 0;
    if (!dir_emit_dots(file, ctx))
        goto out_put_task;
    {
        mm_struct *mm = get_task_mm(task);
        if (!mm)
            goto out_put_task;
        ret = mmap_read_lock_killable(mm);
        if (ret) {
            mmput(mm);
            goto out_put_task;
        }
        unsigned long nr_files = 0;
        loff_t pos = 2;
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct *vma;
        for_each_vma(vmi, vma) {
            if (!vma->file)
                continue;
            // pos starts at 2, after the two dot entries, so the first file mapping is number 3.
            // With ctx->pos at 5 after three emitted names, mappings 3 to 5 are passed over and
            // the fourth is the first to be recorded.
            if (++pos <= ctx->pos)
                continue;
            map_files_info *p = genradix_ptr_alloc(&fa, nr_files++, GFP_KERNEL);
            if (!p) {
                ret = -ENOMEM;
                mmap_read_unlock(mm);
                mmput(mm);
                goto out_put_task;
            }
            p->start = vma->start;
            p->end = vma->end;
            p->mode = vma->file->f_mode;
        }
        mmap_read_unlock(mm);
        mmput(mm);
        for (unsigned long i = 0; i < nr_files; i++) {
            map_files_info *p = genradix_ptr(&fa, i);
            // Room for two numbers of at most 2 * sizeof(long) hexadecimal digits, the dash and
            // the NUL: 18 bytes with a 4-byte long.
            char buf[4 * sizeof(long) + 2];
            unsigned len = unsigned(snprintf(buf, sizeof(buf), "%lx-%lx", p->start, p->end));
            if (!proc_fill_cache(file, ctx, buf, len, proc_map_files_instantiate, task,
                                 reinterpret_cast<const void *>(uintptr_t(p->mode))))
                break;
            ctx->pos++;
        }
    }
out_put_task:
    put_task_struct(task);
out:
    genradix_free(&fa);
    return ret;
}

static constinit const inode_ops proc_map_files_inode_operations = {
    .lookup = proc_map_files_lookup,
    .permission = proc_fd_permission,
    .setattr = proc_nochmod_setattr,
};

static constinit const file_ops proc_map_files_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_map_files_readdir,
};

// ---- Single-show contents --------------------------------------------------------------------

static int proc_pid_personality(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
    int err = lock_trace(task);
    if (!err) {
        seq_printf(m, "%08x\n", task->personality);
        unlock_trace(task);
    }
    return err;
}

struct limit_names {
    const char *name;
    const char *unit;
};

// Indexed by limit number, so the order must match the RLIMIT_ constants: proc_pid_limits uses one
// index for both name and value. A null unit leaves the last column empty.
static constinit const limit_names lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},
    {"Max file size", "bytes"},
    {"Max data size", "bytes"},
    {"Max stack size", "bytes"},
    {"Max core file size", "bytes"},
    {"Max resident set", "bytes"},
    {"Max processes", "processes"},
    {"Max open files", "files"},
    {"Max locked memory", "bytes"},
    {"Max address space", "bytes"},
    {"Max file locks", "locks"},
    {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},
    {"Max nice priority", nullptr},
    {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

static int proc_pid_limits(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
    unsigned long flags;
    // A task that has already given up its signal state reads as an empty file, not as an error.
    // The table is copied whole under the lock, so a soft and a hard limit cannot come from
    // different moments.
    if (!lock_task_sighand(task, &flags))
        return 0;
    rlimit rlim[RLIM_NLIMITS];
    memcpy(rlim, task->signal->rlim, sizeof(rlim));
    unlock_task_sighand(task, &flags);
    seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
        else
            seq_printf(m, "%-25s %-20lu ", lnames[i].name, (unsigned long)rlim[i].rlim_cur);
        if (rlim[i].rlim_max == RLIM_INFINITY)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", (unsigned long)rlim[i].rlim_max);
        if (lnames[i].unit)
            seq_printf(m, "%-10s\n", lnames[i].unit);
        else
            seq_putc(m, '\n');
    }
    return 0;
}

static int proc_pid_syscall(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
    int res = lock_trace(task);
    if (res)
        return res;
    syscall_sample info;
    // Gives one of three forms: the word running if the task could not be sampled because it was
    // not at rest; the negative number, stack pointer and instruction pointer if it is blocked
    // outside a system call; or the call's number, its six arguments and the two pointers.
    if (task_current_syscall(task, &info))
        seq_puts(m, "running\n");
    else if (info.nr < 0)
        seq_printf(m, "%d 0x%llx 0x%llx\n", info.nr, (unsigned long long)info.sp,
                   (unsigned long long)info.instruction_pointer);
    else
        seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", info.nr,
                   (unsigned long long)info.args[0], (unsigned long long)info.args[1],
                   (unsigned long long)info.args[2], (unsigned long long)info.args[3],
                   (unsigned long long)info.args[4], (unsigned long long)info.args[5],
                   (unsigned long long)info.sp, (unsigned long long)info.instruction_pointer);
    unlock_trace(task);
    return 0;
}

static int proc_pid_wchan(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
    // A name is printed only with access, a nonzero address and a known symbol. The other cases
    // share the single 0, so a refused reader sees the same as for a task that is not waiting.
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        unsigned long wchan = get_wchan(task);
        char symname[KSYM_NAME_LEN];
        if (wchan && !lookup_symbol_name(wchan, symname)) {
            seq_puts(m, symname);
            return 0;
        }
    }
    seq_putc(m, '0');
    return 0;
}

constexpr unsigned MAX_STACK_TRACE_DEPTH = 64;

static int proc_pid_stack(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
    // The addresses of kernel code are the administrator's to see.
    if (!file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN))
        return -EACCES;
    // Allocated before lock_trace(), so that a failure here has no lock to undo.
    auto *entries = static_cast<unsigned long *>(kmalloc(MAX_STACK_TRACE_DEPTH * sizeof(unsigned long), GFP_KERNEL));
    if (!entries)
        return -ENOMEM;
    int err = lock_trace(task);
    if (!err) {
        unsigned nr = stack_trace_save_tsk(task, entries, MAX_STACK_TRACE_DEPTH, 0);
        for (unsigned i = 0; i < nr; i++)
            seq_printf(m, "[<0>] %pB\n", reinterpret_cast<void *>(entries[i]));
        unlock_trace(task);
    }
    kfree(entries);
    return err;
}

static void task_io_accounting_add(task_io_accounting *dst, const task_io_accounting *src)
{
    dst->rchar += src->rchar;
    dst->wchar += src->wchar;
    dst->syscr += src->syscr;
    dst->syscw += src->syscw;
    dst->read_bytes += src->read_bytes;
    dst->write_bytes += src->write_bytes;
    dst->cancelled_write_bytes += src->cancelled_write_bytes;
}

static int do_io_accounting(task_struct *task, seq_file *m, bool whole)
{
    // The lock spans both the check and the reading of the counters, so a program execution cannot
    // slip in between and change whose activity is shown. It is released on the refusal path as
    // well as at the end.
    int result = down_read_killable(&task->signal->exec_update_lock);
    if (result)
        return result;
    if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        up_read(&task->signal->exec_update_lock);
        return -EACCES;
    }
    task_io_accounting acct;
    if (whole) {
        // The exited threads' totals and every live thread's, as one snapshot.
        signal_cache *sig = task->signal;
        int seq = 0;
        for (;;) {
            unsigned long irqflags = read_seqbegin_or_lock_irqsave(&sig->stats_lock, &seq);
            // Assigned and not added, so that a retry starts again from the exited threads' totals
            // and no live thread is counted twice.
            acct = sig->ioac;
            rcu_read_lock();
            for_each_thread(task, t)
                task_io_accounting_add(&acct, &t->ioac);
            rcu_read_unlock();
            bool retry = need_seqretry(&sig->stats_lock, seq);
            done_seqretry_irqrestore(&sig->stats_lock, seq, irqflags);
            if (!retry)
                break;
            seq = 1;
        }
    } else {
        acct = task->ioac;
    }
    seq_printf(m,
               "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\nwrite_bytes: %llu\n"
               "cancelled_write_bytes: %llu\n",
               (unsigned long long)acct.rchar, (unsigned long long)acct.wchar, (unsigned long long)acct.syscr,
               (unsigned long long)acct.syscw, (unsigned long long)acct.read_bytes,
               (unsigned long long)acct.write_bytes, (unsigned long long)acct.cancelled_write_bytes);
    up_read(&task->signal->exec_update_lock);
    return 0;
}

static int proc_tid_io_accounting(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
    return do_io_accounting(task, m, false);
}

static int proc_tgid_io_accounting(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
    return do_io_accounting(task, m, true);
}

static int proc_oom_score(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
    unsigned long totalpages = totalram_pages() + total_swap_pages;
    unsigned long points = 0;
    // With 100000 pages in total, a badness of 0 gives 1000 * 2 / 3 = 666 and one of 50000 gives
    // 1500 * 2 / 3 = 1000. A task that the killer must not pick reports OOM_BADNESS_MIN and keeps
    // 0 points.
    long badness = oom_badness(task, totalpages);
    // Scaled to 0..1000 of all memory and lifted by the bias, which may make it up to 2000.
    if (badness != OOM_BADNESS_MIN && totalpages)
        points = (unsigned long)((1000 + badness * 1000 / long(totalpages)) * 2 / 3);
    seq_printf(m, "%lu\n", points);
    return 0;
}

// ---- Tunables: comm --------------------------------------------------------------------------

static ssize_t comm_write(struct file *file, const char *buf, size_t count, loff_t *)
{
    char buffer[TASK_COMM_LEN] = {};
    // Leaves the last byte of the zeroed buffer as the NUL. A longer text is cut, yet the full
    // count is returned, so the writer does not send the remainder as a second name.
    size_t cp_len = min(count, sizeof(buffer) - 1);
    if (copy_from_user(buffer, buf, cp_len))
        return -EFAULT;
    task_struct *p = get_proc_task(file->f_inode);
    if (!p)
        return -ESRCH;
    ssize_t ret = ssize_t(count);
    // Only the threads of the writer's own process take a name from it.
    if (same_thread_group(current, p))
        __set_task_comm(p, buffer, false);
    else
        ret = -EINVAL;
    put_task_struct(p);
    return ret;
}

static int comm_show(seq_file *m, void *)
{
    inode *inode = static_cast<struct inode *>(m->private_);
    task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    proc_task_name(m, p, false);
    seq_putc(m, '\n');
    put_task_struct(p);
    return 0;
}

static int comm_open(inode *inode, struct file *filp) { return single_open(filp, comm_show, inode); }

static constinit const file_ops proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .write = comm_write,
    .read_iter = seq_read_iter,
    .open = comm_open,
    .release = single_release,
};

static constinit const inode_ops proc_tid_comm_inode_operations = {
    .permission = proc_tid_comm_permission,
};

// ---- Tunables: out-of-memory adjustment ------------------------------------------------------

// The legacy scale: -17 turns the killer off for the process, -16..15 scale the bias.
constexpr int OOM_DISABLE = -17;
constexpr int OOM_ADJUST_MIN = -16;
constexpr int OOM_ADJUST_MAX = 15;
// A signed number of up to 12 characters and its NUL.
constexpr size_t PROC_NUMBUF = 13;

// The first thread of p's process that still has an address space, its task lock held.
static task_struct *lock_task_with_mm(task_struct *p)
{
    // The leader may have dropped its address space while other threads still run, so the threads
    // are tried in turn. The break leaves the loop with the found thread still locked, and the
    // caller must unlock it; on null no lock is held.
    task_struct *found = nullptr;
    rcu_read_lock();
    for_each_thread(p, t) {
        task_lock(t);
        if (t->mm) {
            found = t;
            break;
        }
        task_unlock(t);
    }
    rcu_read_unlock();
    return found;
}

// Whether any thread of p's process uses mm.
static bool process_uses_mm(task_struct *p, mm_struct *mm)
{
    // Needs an RCU section around it, as __set_oom_adj provides. The threads' mm pointers are read
    // without their locks, which is enough because they are compared and not followed.
    for_each_thread(p, t)
        if (READ_ONCE(t->mm) == mm)
            return true;
    return false;
}

static ssize_t oom_adj_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    task_struct *task = get_proc_task(file->f_inode);
    if (!task)
        return -ESRCH;
    int adj = task->signal->oom_score_adj;
    // -OOM_DISABLE is 17, so with an OOM_SCORE_ADJ_MAX of 1000 a value of 500 reads as 8 and -1000
    // as -17. The maximum is set apart because it would come out as 17; a value just below it,
    // such as 999 giving 16, is caught by the clamp.
    int oom_adj = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
    put_task_struct(task);
    if (oom_adj > OOM_ADJUST_MAX)
        oom_adj = OOM_ADJUST_MAX;
    char buffer[PROC_NUMBUF];
    int len = snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, size_t(len));
}

// Both files end here, with the value already on the new scale. Without CAP_SYS_RESOURCE the
// legacy file cannot go below the current value, and the new one cannot go below adj_floor. An
// unprivileged writer can thus raise the value through oom_score_adj and later bring it back down
// to the floor. oom_adjust_lock keeps the check and the store together against other writers.
static int __set_oom_adj(struct file *f, int oom_adj, bool legacy)
{
    task_struct *task = get_proc_task(f->f_inode);
    if (!task)
        return -ESRCH;
    int err = 0;
    mm_struct *mm = nullptr;
    mutex_lock(&oom_adjust_lock);
    if (legacy) {
        if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto err_unlock;
        }
        pr_warn_once("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                     current->comm, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
    } else if (s16(oom_adj) < task->signal->adj_floor && !capable(CAP_SYS_RESOURCE)) {
        err = -EACCES;
        goto err_unlock;
    }
    // A vfork child keeps its own value while it borrows its parent's memory; otherwise an
    // address space shared with other processes takes them along.
    if (!task->vfork_done) {
        if (task_struct *p = lock_task_with_mm(task)) {
            if (test_bit(MMF_MULTIPROCESS_BIT, &p->mm->flags)) {
                mm = p->mm;
                // The grab keeps the structure from being freed and its address reused while it is
                // compared below with the mm of other processes, after the task lock has been
                // released.
                mmgrab(mm);
            }
            task_unlock(p);
        }
    }
    {
        // The floor follows a privileged writer (its acting credentials, as the checks above).
        bool floor = !legacy && ns_capable_noaudit(&init_user_ns, CAP_SYS_RESOURCE);
        task->signal->oom_score_adj = s16(oom_adj);
        if (floor)
            task->signal->adj_floor = s16(oom_adj);
        if (mm) {
            rcu_read_lock();
            for (task_struct *p : list_entries(&idle_task(0)->tasks, &task_struct::tasks)) {
                // The target's own process has been set above; kernel threads and the first
                // process keep their values even if they use the same mm.
                if (same_thread_group(task, p) || (p->flags & PF_KTHREAD) || is_global_init(p))
                    continue;
                task_lock(p);
                if (!p->vfork_done && process_uses_mm(p, mm)) {
                    p->signal->oom_score_adj = s16(oom_adj);
                    if (floor)
                        p->signal->adj_floor = s16(oom_adj);
                }
                task_unlock(p);
            }
            rcu_read_unlock();
            mmdrop(mm);
        }
    }
err_unlock:
    mutex_unlock(&oom_adjust_lock);
    put_task_struct(task);
    return err;
}

// Up to 12 bytes of the caller's text, trimmed, as a signed number in any base.
static int read_adj_number(const char *buf, size_t count, int *val)
{
    // The zeroed buffer has one byte more than is copied, so the text ends in a NUL whatever the
    // caller sends. Input past 12 bytes is ignored, and base 0 accepts hexadecimal and octal
    // spellings besides decimal.
    char buffer[PROC_NUMBUF] = {};
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    return kstrtoint(strim(buffer), 0, val);
}

static ssize_t oom_adj_write(struct file *file, const char *buf, size_t count, loff_t *)
{
    int oom_adj;
    int err = read_adj_number(buf, count, &oom_adj);
    if (err)
        return err;
    // -17 lies outside -16..15 and is let through by its own test. With 1000 as the top of the new
    // scale, 15 becomes 1000, -17 becomes -1000 and 8 becomes 470.
    if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
        return -EINVAL;
    // The top of the legacy scale is the top of the new one; the rest scales (and truncates).
    if (oom_adj == OOM_ADJUST_MAX)
        oom_adj = OOM_SCORE_ADJ_MAX;
    else
        oom_adj = oom_adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
    err = __set_oom_adj(file, oom_adj, true);
    return err < 0 ? err : ssize_t(count);
}

static constinit const file_ops proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

static ssize_t oom_score_adj_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    task_struct *task = get_proc_task(file->f_inode);
    if (!task)
        return -ESRCH;
    short adj = task->signal->oom_score_adj;
    put_task_struct(task);
    char buffer[PROC_NUMBUF];
    int len = snprintf(buffer, sizeof(buffer), "%hd\n", adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, size_t(len));
}

static ssize_t oom_score_adj_write(struct file *file, const char *buf, size_t count, loff_t *)
{
    int oom_score_adj;
    int err = read_adj_number(buf, count, &oom_score_adj);
    if (err)
        return err;
    if (oom_score_adj < OOM_SCORE_ADJ_MIN || oom_score_adj > OOM_SCORE_ADJ_MAX)
        return -EINVAL;
    err = __set_oom_adj(file, oom_score_adj, false);
    return err < 0 ? err : ssize_t(count);
}

static constinit const file_ops proc_oom_score_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

// ---- Tunables: coredump_filter ---------------------------------------------------------------

constexpr unsigned MMF_DUMP_FILTER_SHIFT = 2;
constexpr unsigned MMF_DUMP_FILTER_BITS = 9;
// Nine bits moved up by two, which is 0x7fc. The file shows and takes the field moved down again:
// a write of 0x33 sets flag bits 2, 3, 6 and 7 and reads back as 00000033. Higher bits of a
// written value are ignored.
constexpr unsigned long MMF_DUMP_FILTER_MASK = ((1ul << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT;

static ssize_t proc_coredump_filter_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    task_struct *task = get_proc_task(file->f_inode);
    if (!task)
        return -ESRCH;
    mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    ssize_t ret = 0;
    // Without an address space the read is empty; the write below answers -ESRCH, as it has
    // nothing to change.
    if (mm) {
        char buffer[PROC_NUMBUF];
        int len = snprintf(buffer, sizeof(buffer), "%08lx\n", (mm->flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
        mmput(mm);
        ret = simple_read_from_buffer(buf, count, ppos, buffer, size_t(len));
    }
    return ret;
}

static ssize_t proc_coredump_filter_write(struct file *file, const char *buf, size_t count, loff_t *)
{
    unsigned int val;
    int ret = kstrtouint_from_user(buf, count, 0, &val);
    if (ret < 0)
        return ret;
    task_struct *task = get_proc_task(file->f_inode);
    if (!task)
        return -ESRCH;
    mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ESRCH;
    // Bit by bit, so that writers of other flag bits lose nothing.
    for (unsigned i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
        if (val & (1u << i))
            set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
        else
            clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
    }
    mmput(mm);
    return ssize_t(count);
}

static constinit const file_ops proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

// ---- Tunables: timerslack_ns -----------------------------------------------------------------

// Another thread's slack is for holders of CAP_SYS_NICE over its credentials.
static bool may_touch_slack(task_struct *p)
{
    // The table gives this file mode 0666, so the mode separates nobody and the decision falls
    // here, for reading as well as for writing.
    if (p == current)
        return true;
    user_namespace *ns;
    {
        task_cred_guard g;
        ns = task_cred(p)->user_ns;
    }
    return ns_capable(ns, CAP_SYS_NICE);
}

static ssize_t timerslack_ns_write(struct file *file, const char *buf, size_t count, loff_t *)
{
    unsigned long long slack_ns;
    // The text is parsed, in base 10, before the task is looked up, so bad input fails with no
    // reference to drop. For an ordinary thread 0 is not stored as such: it brings back the
    // thread's default slack.
    int err = kstrtoull_from_user(buf, count, 10, &slack_ns);
    if (err < 0)
        return err;
    task_struct *p = get_proc_task(file->f_inode);
    if (!p)
        return -ESRCH;
    ssize_t ret = ssize_t(count);
    if (!may_touch_slack(p)) {
        ret = -EPERM;
    } else {
        task_lock(p);
        // Real-time and deadline threads never wait longer than asked.
        if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
            slack_ns = 0;
        else if (slack_ns == 0)
            slack_ns = p->default_timer_slack_ns;
        p->timer_slack_ns = slack_ns;
        task_unlock(p);
    }
    put_task_struct(p);
    return ret;
}

static int timerslack_ns_show(seq_file *m, void *)
{
    inode *inode = static_cast<struct inode *>(m->private_);
    task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    int err = 0;
    if (!may_touch_slack(p)) {
        err = -EPERM;
    } else {
        task_lock(p);
        seq_printf(m, "%llu\n", (unsigned long long)p->timer_slack_ns);
        task_unlock(p);
    }
    put_task_struct(p);
    return err;
}

static int timerslack_ns_open(inode *inode, struct file *filp) { return single_open(filp, timerslack_ns_show, inode); }

static constinit const file_ops proc_pid_set_timerslack_ns_operations = {
    .llseek = seq_lseek,
    .write = timerslack_ns_write,
    .read_iter = seq_read_iter,
    .open = timerslack_ns_open,
    .release = single_release,
};

// ---- Tunables: sched -------------------------------------------------------------------------

static int sched_show(seq_file *m, void *)
{
    inode *inode = static_cast<struct inode *>(m->private_);
    task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    proc_sched_show_task(p, proc_pid_ns(inode->i_sb), m);
    put_task_struct(p);
    return 0;
}

static ssize_t sched_write(struct file *file, const char *, size_t count, loff_t *)
{
    task_struct *p = get_proc_task(file->f_inode);
    if (!p)
        return -ESRCH;
    // The written text is not looked at: a write of whatever content triggers this call and is
    // reported as taken in full.
    proc_sched_set_task(p);
    put_task_struct(p);
    return ssize_t(count);
}

static int sched_open(inode *inode, struct file *filp) { return single_open(filp, sched_show, inode); }

static constinit const file_ops proc_pid_sched_operations = {
    .llseek = seq_lseek,
    .write = sched_write,
    .read_iter = seq_read_iter,
    .open = sched_open,
    .release = single_release,
};

// ---- Tunables: timens_offsets ----------------------------------------------------------------

static ssize_t timens_offsets_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    // The whole text must arrive in one write at position 0 and be shorter than a page, since
    // nothing is kept between calls that could join two halves of a line.
    if (*ppos != 0 || count >= PAGE_SIZE)
        return -EINVAL;
    char *kbuf = static_cast<char *>(memdup_user_nul(buf, count));
    if (IS_ERR(kbuf))
        return PTR_ERR(kbuf);
    // The lines are parsed into this array first and applied by one call, so a bad second line
    // leaves the first unapplied too. The lines "monotonic 5 0" and "boottime -3 0" fill both
    // entries and leave noffsets at 2.
    proc_timens_offset offsets[2];
    int noffsets = 0;
    ssize_t ret = -EINVAL;
    size_t counted = count;
    char *pos = kbuf;
    for (; noffsets < 2; noffsets++) {
        // An empty line ends the text.
        if (!*pos || *pos == '\n')
            break;
        char *next_line = strchr(pos, '\n');
        if (next_line)
            *next_line++ = '\0';
        proc_timens_offset *off = &offsets[noffsets];
        char clock[10];
        long long sec;
        unsigned long nsec;
        // The width of 9 leaves room for the NUL in clock[10]; the longest name accepted below,
        // monotonic, has exactly nine letters.
        if (sscanf(pos, "%9s %lld %lu", clock, &sec, &nsec) != 3 || long(nsec) >= 1000000000L)
            goto out;
        clock[sizeof(clock) - 1] = '\0';
        if (!strcmp(clock, "monotonic") || !strcmp(clock, "1"))
            off->clockid = CLOCK_MONOTONIC;
        else if (!strcmp(clock, "boottime") || !strcmp(clock, "7"))
            off->clockid = CLOCK_BOOTTIME;
        else
            goto out;
        off->val.tv_sec = sec;
        off->val.tv_nsec = long(nsec);
        // The last line may lack its newline. noffsets is raised by hand because break skips the
        // loop's own increment.
        if (!next_line || !*next_line) {
            noffsets++;
            break;
        }
        pos = next_line;
        // Text after the second line is not taken.
        if (noffsets == 1)
            counted = size_t(pos - kbuf);
    }
    {
        task_struct *p = get_proc_task(file->f_inode);
        ret = -ESRCH;
        if (!p)
            goto out;
        int err = proc_timens_set_offset(file, p, offsets, noffsets);
        put_task_struct(p);
        ret = err ? ssize_t(err) : ssize_t(counted);
    }
out:
    kfree(kbuf);
    return ret;
}

static int timens_offsets_show(seq_file *m, void *)
{
    task_struct *p = get_proc_task(static_cast<struct inode *>(m->private_));
    if (!p)
        return -ESRCH;
    proc_timens_show_offsets(p, m);
    put_task_struct(p);
    return 0;
}

static int timens_offsets_open(inode *inode, struct file *filp) { return single_open(filp, timens_offsets_show, inode); }

static constinit const file_ops proc_timens_offsets_operations = {
    .llseek = seq_lseek,
    .write = timens_offsets_write,
    .read_iter = seq_read_iter,
    .open = timens_offsets_open,
    .release = single_release,
};

// ---- Identity maps ---------------------------------------------------------------------------

// The user namespace of the inode's thread's credentials, referenced, or null.
static user_namespace *proc_task_user_ns(inode *inode)
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return nullptr;
    user_namespace *ns;
    {
        task_cred_guard g;
        // The reference is taken inside the guard, while the credentials still hold the namespace.
        ns = get_user_ns(task_cred(task)->user_ns);
    }
    put_task_struct(task);
    return ns;
}

static int proc_id_map_open(inode *inode, struct file *file, const seq_operations *seq_ops)
{
    user_namespace *ns = proc_task_user_ns(inode);
    if (!ns)
        return -EINVAL;
    // On success the namespace reference passes to the open file through the seq_file's private_,
    // and proc_id_map_release() drops it. A failed open gets no release call, so the reference is
    // dropped here.
    int ret = seq_open(file, seq_ops);
    if (ret) {
        put_user_ns(ns);
        return ret;
    }
    static_cast<seq_file *>(file->private_data)->private_ = ns;
    return 0;
}

static int proc_id_map_release(inode *inode, struct file *file)
{
    auto *seq = static_cast<seq_file *>(file->private_data);
    // Comes first because seq_release() frees the seq_file that holds the pointer.
    put_user_ns(static_cast<user_namespace *>(seq->private_));
    return seq_release(inode, file);
}

static int proc_uid_map_open(inode *inode, struct file *file) { return proc_id_map_open(inode, file, &proc_uid_seq_operations); }
static int proc_gid_map_open(inode *inode, struct file *file) { return proc_id_map_open(inode, file, &proc_gid_seq_operations); }
static int proc_projid_map_open(inode *inode, struct file *file)
{
    return proc_id_map_open(inode, file, &proc_projid_seq_operations);
}

static constinit const file_ops proc_uid_map_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_uid_map_write,
    .open = proc_uid_map_open,
    .release = proc_id_map_release,
};

static constinit const file_ops proc_gid_map_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_gid_map_write,
    .open = proc_gid_map_open,
    .release = proc_id_map_release,
};

static constinit const file_ops proc_projid_map_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_projid_map_write,
    .open = proc_projid_map_open,
    .release = proc_id_map_release,
};

static int proc_setgroups_open(inode *inode, struct file *file)
{
    user_namespace *ns = proc_task_user_ns(inode);
    if (!ns)
        return -ESRCH;
    int ret = -EACCES;
    // Reading needs no capability, but opening for writing takes CAP_SYS_ADMIN in the target's
    // namespace. The test comes before single_open(), so a refusal has just the namespace
    // reference to give back.
    if ((file->f_mode & FMODE_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN))
        goto err_put_ns;
    ret = single_open(file, &proc_setgroups_show, ns);
    if (ret)
        goto err_put_ns;
    return 0;
err_put_ns:
    put_user_ns(ns);
    return ret;
}

static int proc_setgroups_release(inode *inode, struct file *file)
{
    auto *seq = static_cast<seq_file *>(file->private_data);
    auto *ns = static_cast<user_namespace *>(seq->private_);
    // ns was read out beforehand because this call frees the seq_file.
    int ret = single_release(inode, file);
    put_user_ns(ns);
    return ret;
}

static constinit const file_ops proc_setgroups_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_setgroups_write,
    .open = proc_setgroups_open,
    .release = proc_setgroups_release,
};

// ---- The row tables --------------------------------------------------------------------------

// One entry of a directory table.  op is the link resolver of a link row or the show function
// of a single-show row, copied into the inode.
struct pid_dir_row {
    const char *name;
    // The length without the NUL. The lookup compares it first, so memcmp() stays within both
    // names.
    u32 len;
    umode_t mode;
    const inode_ops *iops;
    const file_ops *fops;
    // The members share storage. any is the form copied into the inode; whoever calls it must cast
    // it back to the type the row was built with, as proc_single_show and proc_pid_get_link do.
    union {
        void (*any)();
        pid_show_fn show;
        proc_get_link_fn link;
    } op;
};

template <size_t N>
static constexpr pid_dir_row dir_row(const char (&name)[N], umode_t mode, const inode_ops *iops, const file_ops *fops)
{
    return {name, u32(N - 1), mode, iops, fops, {.any = nullptr}};
}

template <size_t N>
static constexpr pid_dir_row reg_row(const char (&name)[N], umode_t mode, const file_ops *fops,
                                     const inode_ops *iops = nullptr)
{
    return {name, u32(N - 1), umode_t(S_IFREG | mode), iops, fops, {.any = nullptr}};
}

template <size_t N> static constexpr pid_dir_row lnk_row(const char (&name)[N], proc_get_link_fn link)
{
    // 0777 is the customary mode of a link and grants nothing by itself: proc_pid_get_link and
    // proc_pid_readlink check access to the task.
    return {name, u32(N - 1), umode_t(S_IFLNK | 0777), &proc_pid_link_inode_operations, nullptr, {.link = link}};
}

template <size_t N> static constexpr pid_dir_row show_row(const char (&name)[N], umode_t mode, pid_show_fn show)
{
    return {name, u32(N - 1), umode_t(S_IFREG | mode), nullptr, &proc_single_file_operations, {.show = show}};
}

// Makes the inode for one table row, with mode, operations and op taken from the row. A row
// without inode operations keeps the default ones from proc_pid_make_inode(), so mode changes stay
// refused there. The splice comes last because it makes the inode reachable through the name.
static dentry *proc_pident_instantiate(dentry *d, task_struct *task, const void *ptr)
{
    auto *p = static_cast<const pid_dir_row *>(ptr);
    inode *inode = proc_pid_make_inode(d->d_sb, task, p->mode);
    if (!inode)
        return ERR_PTR<dentry>(-ENOENT);
    proc_inode *ei = PROC_I(inode);
    if (S_ISDIR(inode->i_mode))
        set_nlink(inode, 2);
    if (p->iops)
        inode->i_op = p->iops;
    if (p->fops)
        inode->i_fop = p->fops;
    ei->op = p->op.any;
    pid_update_inode(task, inode);
    return d_splice_alias_ops(inode, d, &pid_dentry_operations);
}

static dentry *proc_pident_lookup(inode *dir, dentry *d, const pid_dir_row *p, const pid_dir_row *end)
{
    task_struct *task = get_proc_task(dir);
    dentry *res = ERR_PTR<dentry>(-ENOENT);
    if (!task)
        return res;
    for (; p < end; p++) {
        if (p->len != d->d_name.len)
            continue;
        if (!memcmp(d->d_name.name, p->name, p->len)) {
            res = proc_pident_instantiate(d, task, p);
            break;
        }
    }
    put_task_struct(task);
    return res;
}

static int proc_pident_readdir(struct file *file, dir_context *ctx, const pid_dir_row *rows, unsigned int nents)
{
    task_struct *task = get_proc_task(file->f_inode);
    if (!task)
        return -ENOENT;
    if (!dir_emit_dots(file, ctx))
        goto out;
    // Tested before the pointer arithmetic, so a position past the table does not form an address
    // outside it. Positions 0 and 1 are the dot entries and row i has position i + 2: at position
    // 5 the listing resumes with rows[3].
    if (ctx->pos >= loff_t(nents) + 2)
        goto out;
    for (const pid_dir_row *p = rows + (ctx->pos - 2); p < rows + nents; p++) {
        if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
            break;
        // Raised only after the entry was taken, so a full buffer repeats this row in the next
        // call.
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

// The rows of a thread directory, in the process table's order.
static constinit const pid_dir_row thread_dir_rows[] = {
    dir_row("fd", S_IFDIR | 0500, &proc_fd_inode_operations, &proc_fd_operations),
    dir_row("fdinfo", S_IFDIR | 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    dir_row("ns", S_IFDIR | 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    dir_row("net", S_IFDIR | 0555, &proc_net_inode_operations, &proc_net_operations),
    reg_row("environ", 0400, &proc_environ_operations),
    reg_row("auxv", 0400, &proc_auxv_operations),
    show_row("status", 0444, proc_pid_status),
    show_row("personality", 0400, proc_pid_personality),
    show_row("limits", 0444, proc_pid_limits),
    reg_row("sched", 0644, &proc_pid_sched_operations),
    reg_row("comm", 0644, &proc_pid_set_comm_operations, &proc_tid_comm_inode_operations),
    show_row("syscall", 0400, proc_pid_syscall),
    reg_row("cmdline", 0444, &proc_pid_cmdline_ops),
    show_row("stat", 0444, proc_tid_stat),
    show_row("statm", 0444, proc_pid_statm),
    reg_row("maps", 0444, &proc_pid_maps_operations),
    reg_row("mem", 0600, &proc_mem_operations),
    lnk_row("cwd", proc_cwd_link),
    lnk_row("root", proc_root_link),
    lnk_row("exe", proc_exe_link),
    reg_row("mounts", 0444, &proc_mounts_operations),
    reg_row("mountinfo", 0444, &proc_mountinfo_operations),
    reg_row("clear_refs", 0200, &proc_clear_refs_operations),
    reg_row("smaps", 0444, &proc_pid_smaps_operations),
    reg_row("smaps_rollup", 0444, &proc_pid_smaps_rollup_operations),
    reg_row("pagemap", 0400, &proc_pagemap_operations),
    show_row("wchan", 0444, proc_pid_wchan),
    show_row("stack", 0400, proc_pid_stack),
    show_row("cgroup", 0444, proc_cgroup_show),
    show_row("oom_score", 0444, proc_oom_score),
    reg_row("oom_adj", 0644, &proc_oom_adj_operations),
    reg_row("oom_score_adj", 0644, &proc_oom_score_adj_operations),
    show_row("io", 0400, proc_tid_io_accounting),
    reg_row("uid_map", 0644, &proc_uid_map_operations),
    reg_row("gid_map", 0644, &proc_gid_map_operations),
    reg_row("projid_map", 0644, &proc_projid_map_operations),
    reg_row("setgroups", 0644, &proc_setgroups_operations),
};

static int proc_tid_base_readdir(struct file *file, dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, thread_dir_rows, ARRAY_SIZE(thread_dir_rows));
}

static dentry *proc_tid_base_lookup(inode *dir, dentry *d, unsigned int)
{
    return proc_pident_lookup(dir, d, thread_dir_rows, thread_dir_rows + ARRAY_SIZE(thread_dir_rows));
}

static constinit const file_ops proc_tid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_tid_base_readdir,
};

static constinit const inode_ops proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};

// ---- The "task" directory --------------------------------------------------------------------

static dentry *proc_task_instantiate(dentry *d, task_struct *task, const void *)
{
    inode *inode = proc_pid_make_base_inode(d->d_sb, task, S_IFDIR | 0555);
    if (!inode)
        return ERR_PTR<dentry>(-ENOENT);
    inode->i_op = &proc_tid_base_inode_operations;
    inode->i_fop = &proc_tid_base_operations;
    inode->i_flags |= INF_IMMUTABLE;
    // Operations, link count and ownership are completed before the splice makes the directory
    // reachable.
    set_nlink(inode, thread_dir_nlink);
    pid_update_inode(task, inode);
    return d_splice_alias_ops(inode, d, &pid_dentry_operations);
}

static dentry *proc_task_lookup(inode *dir, dentry *d, unsigned int)
{
    task_struct *leader = get_proc_task(dir);
    dentry *result = ERR_PTR<dentry>(-ENOENT);
    if (!leader)
        return result;
    unsigned tid = name_to_int(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    task_struct *task = nullptr;
    // The range test comes before the cast to int, which would turn a large unsigned value
    // negative.
    if (tid != ~0u && tid <= unsigned(PID_MAX_LIMIT)) {
        pid_namespace *ns = proc_pid_ns(d->d_sb);
        rcu_read_lock();
        task = find_task_by_pid_ns(int(tid), ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
    }
    if (task) {
        // The id was searched in the whole pid namespace, so a thread of another process is found
        // too. It must not appear under this leader's directory, and the -ENOENT set above stands.
        if (same_thread_group(leader, task))
            result = proc_task_instantiate(d, task, nullptr);
        put_task_struct(task);
    }
    put_task_struct(leader);
    return result;
}

// The thread to list at position f_pos (2 is the first thread), preferring the cached id of the
// last listing call when it still belongs to the process; referenced, or null.
static task_struct *first_tid(pid *p, int tid, loff_t f_pos, pid_namespace *ns)
{
    task_struct *task = nullptr;
    rcu_read_lock();
    task_struct *leader = pid_task(p, PIDKIND_PID);
    if (!leader)
        goto fail;
    // The cached id saves the walk below but is just a hint: the thread may have exited and its id
    // may have passed to another process, so membership and liveness are checked. At position 2 it
    // is ignored, because a listing from the start must begin with the leader.
    if (tid && f_pos != 2) {
        task = find_task_by_pid_ns(tid, ns);
        if (task && task->signal == leader->signal && pid_alive(task))
            goto found;
    }
    {
        // Position 4 means two steps from the leader. If threads exited meanwhile, the walk may
        // come round to the leader early, and the listing then ends.
        loff_t nr = f_pos - 2;
        if (nr < 0 || nr >= get_nr_threads(leader))
            goto fail;
        // The leader first, then the group's list after it.
        task = leader;
        for (; nr > 0; nr--) {
            task = next_thread(task);
            if (task == leader)
                goto fail;
        }
    }
found:
    get_task_struct(task);
    rcu_read_unlock();
    return task;
fail:
    rcu_read_unlock();
    return nullptr;
}

// The thread after start in its process (dropping start's reference), referenced, or null at
// the end of the list.
static task_struct *next_tid(task_struct *start)
{
    task_struct *pos = nullptr;
    rcu_read_lock();
    // A thread that has been unhashed is no longer on the list, so its next pointer cannot be
    // relied on and the listing stops.
    if (pid_alive(start)) {
        pos = next_thread(start);
        // The list is a circle and the listing began with the leader, so reaching the leader again
        // means the end.
        if (thread_group_leader(pos))
            pos = nullptr;
        else
            get_task_struct(pos);
    }
    rcu_read_unlock();
    // Dropped after the step, because start must stay valid while its successor is looked up.
    put_task_struct(start);
    return pos;
}

static int proc_task_readdir(struct file *file, dir_context *ctx)
{
    inode *inode = file->f_inode;
    if (!pid_has_task(proc_pid(inode), PIDKIND_PID))
        return -ENOENT;
    if (!dir_emit_dots(file, ctx))
        return 0;
    pid_namespace *ns = proc_pid_ns(inode->i_sb);
    // The id the last call could not emit: a cookie kept in the file.
    int tid = int(reinterpret_cast<uintptr_t>(file->private_data));
    file->private_data = nullptr;
    // The step expression runs on continue as well, so a thread that has just exited still uses up
    // a position. next_tid() drops the reference of the thread just handled; leaving by break
    // skips that, so the reference is put by hand below.
    for (task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos, ns); task; task = next_tid(task), ctx->pos++) {
        tid = __task_pid_nr_ns(task, PIDKIND_PID, ns);
        if (!tid)
            continue; // the thread has just exited
        char name[10 + 1];
        unsigned len = unsigned(snprintf(name, sizeof(name), "%d", tid));
        if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
            // ctx->pos is not advanced on this path, so position and cookie mean the same thread
            // when the next call passes them to first_tid().
            file->private_data = reinterpret_cast<void *>(uintptr_t(unsigned(tid)));
            put_task_struct(task);
            break;
        }
    }
    return 0;
}

static int proc_task_getattr(mnt_idmap *idmap, const path *p, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(p->dentry);
    task_struct *task = get_proc_task(inode);
    generic_fillattr(idmap, request_mask, inode, stat);
    if (task) {
        // The inode itself keeps the count of 2 set when it was made. The live number of threads
        // is added at each call, so a process with three threads reports 5.
        stat->nlink += u32(get_nr_threads(task));
        put_task_struct(task);
    }
    return 0;
}

static loff_t proc_dir_llseek(struct file *file, loff_t offset, int whence)
{
    // The cookie goes through the seek together with the position, so that it can be cleared when
    // the position changes. first_tid() would otherwise resume from a thread that belongs to the
    // old position.
    u64 cookie = u64(reinterpret_cast<uintptr_t>(file->private_data));
    loff_t off = generic_llseek_cookie(file, offset, whence, &cookie);
    file->private_data = reinterpret_cast<void *>(uintptr_t(cookie));
    return off;
}

static constinit const inode_ops proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_nochmod_setattr,
    .getattr = proc_task_getattr,
};

static constinit const file_ops proc_task_operations = {
    .llseek = proc_dir_llseek,
    .read = generic_read_dir,
    .iterate = proc_task_readdir,
};

// ---- The process directory -------------------------------------------------------------------

// The rows of a process directory, in their listing order.
static constinit const pid_dir_row process_dir_rows[] = {
    dir_row("task", S_IFDIR | 0555, &proc_task_inode_operations, &proc_task_operations),
    dir_row("fd", S_IFDIR | 0500, &proc_fd_inode_operations, &proc_fd_operations),
    dir_row("map_files", S_IFDIR | 0500, &proc_map_files_inode_operations, &proc_map_files_operations),
    dir_row("fdinfo", S_IFDIR | 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    dir_row("ns", S_IFDIR | 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    dir_row("net", S_IFDIR | 0555, &proc_net_inode_operations, &proc_net_operations),
    reg_row("environ", 0400, &proc_environ_operations),
    reg_row("auxv", 0400, &proc_auxv_operations),
    show_row("status", 0444, proc_pid_status),
    show_row("personality", 0400, proc_pid_personality),
    show_row("limits", 0444, proc_pid_limits),
    reg_row("sched", 0644, &proc_pid_sched_operations),
    reg_row("timens_offsets", 0644, &proc_timens_offsets_operations),
    reg_row("comm", 0644, &proc_pid_set_comm_operations),
    show_row("syscall", 0400, proc_pid_syscall),
    reg_row("cmdline", 0444, &proc_pid_cmdline_ops),
    show_row("stat", 0444, proc_tgid_stat),
    show_row("statm", 0444, proc_pid_statm),
    reg_row("maps", 0444, &proc_pid_maps_operations),
    reg_row("mem", 0600, &proc_mem_operations),
    lnk_row("cwd", proc_cwd_link),
    lnk_row("root", proc_root_link),
    lnk_row("exe", proc_exe_link),
    reg_row("mounts", 0444, &proc_mounts_operations),
    reg_row("mountinfo", 0444, &proc_mountinfo_operations),
    reg_row("mountstats", 0400, &proc_mountstats_operations),
    reg_row("clear_refs", 0200, &proc_clear_refs_operations),
    reg_row("smaps", 0444, &proc_pid_smaps_operations),
    reg_row("smaps_rollup", 0444, &proc_pid_smaps_rollup_operations),
    reg_row("pagemap", 0400, &proc_pagemap_operations),
    show_row("wchan", 0444, proc_pid_wchan),
    show_row("stack", 0400, proc_pid_stack),
    show_row("cgroup", 0444, proc_cgroup_show),
    show_row("oom_score", 0444, proc_oom_score),
    reg_row("oom_adj", 0644, &proc_oom_adj_operations),
    reg_row("oom_score_adj", 0644, &proc_oom_score_adj_operations),
    reg_row("coredump_filter", 0644, &proc_coredump_filter_operations),
    show_row("io", 0400, proc_tgid_io_accounting),
    reg_row("uid_map", 0644, &proc_uid_map_operations),
    reg_row("gid_map", 0644, &proc_gid_map_operations),
    reg_row("projid_map", 0644, &proc_projid_map_operations),
    reg_row("setgroups", 0644, &proc_setgroups_operations),
    reg_row("timerslack_ns", 0666, &proc_pid_set_timerslack_ns_operations),
};

static int proc_tgid_base_readdir(struct file *file, dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, process_dir_rows, ARRAY_SIZE(process_dir_rows));
}

static dentry *proc_tgid_base_lookup(inode *dir, dentry *d, unsigned int)
{
    return proc_pident_lookup(dir, d, process_dir_rows, process_dir_rows + ARRAY_SIZE(process_dir_rows));
}

static constinit const file_ops proc_tgid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_base_readdir,
};

static constinit const inode_ops proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};

static unsigned int pid_entry_nlink(const pid_dir_row *rows, unsigned int n)
{
    // Starts with the directory's own name and its dot entry; each subdirectory row adds one for
    // its dot-dot entry. The thread table has four directory rows and gets 6, the process table
    // has six and gets 8.
    unsigned int count = 2;
    for (unsigned int i = 0; i < n; i++)
        if (S_ISDIR(rows[i].mode))
            count++;
    return count;
}

void set_proc_pid_nlink()
{
    // Must run before the first process or thread directory is instantiated, since the two counts
    // are copied into the inode there and are 0 until now.
    process_dir_nlink = pid_entry_nlink(process_dir_rows, ARRAY_SIZE(process_dir_rows));
    thread_dir_nlink = pid_entry_nlink(thread_dir_rows, ARRAY_SIZE(thread_dir_rows));
}

// ---- The root's process part -----------------------------------------------------------------

static dentry *proc_pid_instantiate(dentry *d, task_struct *task, const void *)
{
    inode *inode = proc_pid_make_base_inode(d->d_sb, task, S_IFDIR | 0555);
    if (!inode)
        return ERR_PTR<dentry>(-ENOENT);
    inode->i_op = &proc_tgid_base_inode_operations;
    inode->i_fop = &proc_tgid_base_operations;
    inode->i_flags |= INF_IMMUTABLE;
    set_nlink(inode, process_dir_nlink);
    pid_update_inode(task, inode);
    return d_splice_alias_ops(inode, d, &pid_dentry_operations);
}

dentry *proc_pid_lookup(dentry *d, unsigned int)
{
    unsigned tgid = name_to_int(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    dentry *result = ERR_PTR<dentry>(-ENOENT);
    if (tgid == ~0u)
        return result;
    proc_sb_info *fs_info = proc_sb_info_of(d->d_sb);
    pid_namespace *ns = fs_info->pid_ns;
    // The id is looked up in the namespace of the mount and not of the caller, so a name means the
    // same process to everyone who uses this mount. The reference is taken inside the RCU section,
    // after which the task could otherwise be freed.
    rcu_read_lock();
    task_struct *task = tgid <= unsigned(PID_MAX_LIMIT) ? find_task_by_pid_ns(int(tgid), ns) : nullptr;
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return result;
    // Only traceable processes exist for this mount: the others are not even found.
    if (fs_info->hidepid_level == HIDEPID_NOT_PTRACEABLE && !has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS))
        goto out_put;
    // The task need not be a group leader: the id of another thread is accepted here as well,
    // although proc_pid_readdir lists leaders only.
    result = proc_pid_instantiate(d, task, nullptr);
out_put:
    put_task_struct(task);
    return result;
}

// The first thread-group leader with an id at or above tgid in the namespace, referenced, with
// its id in *tgid; or null.
static task_struct *next_tgid(pid_namespace *ns, int *tgid)
{
    task_struct *task = nullptr;
    rcu_read_lock();
    for (;;) {
        // The id found may be in use without belonging to a group leader, for instance as a
        // thread's. The lookup by PIDKIND_TGID is then null and the search goes on one above. With
        // processes 1 and 40, where 40 has a second thread 41, a start at 2 returns 40 and a start
        // at 41 passes over 41.
        pid *p = find_ge_pid(*tgid, ns);
        if (!p)
            break;
        *tgid = pid_nr_ns(p, ns);
        task = pid_task(p, PIDKIND_TGID);
        if (task) {
            get_task_struct(task);
            break;
        }
        (*tgid)++;
    }
    rcu_read_unlock();
    return task;
}

int proc_pid_readdir(struct file *file, dir_context *ctx)
{
    // The position encodes an id, as tgid + TGID_OFFSET, and not a count of entries, so processes
    // that start or exit between two calls do not shift the others. If the entry of process 40 did
    // not fit, ctx->pos is 298 and the next call starts again with id 40.
    loff_t pos = ctx->pos;
    if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
        return 0;
    proc_sb_info *fs_info = proc_sb_info_of(file->f_inode->i_sb);
    pid_namespace *ns = fs_info->pid_ns;
    if (pos == TGID_OFFSET - 2) {
        if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK_TYPE))
            return 0;
        // Both variables move together: the next test looks at pos, while ctx->pos is what the
        // following call resumes from if the second entry does not fit.
        ctx->pos = pos = pos + 1;
    }
    if (pos == TGID_OFFSET - 1) {
        if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK_TYPE))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    int tgid = int(pos - TGID_OFFSET);
    for (task_struct *task; (task = next_tgid(ns, &tgid)); tgid++) {
        if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
            put_task_struct(task);
            continue;
        }
        char name[10 + 1];
        unsigned len = unsigned(snprintf(name, sizeof(name), "%u", unsigned(tgid)));
        ctx->pos = tgid + TGID_OFFSET;
        bool more = proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, task, nullptr);
        put_task_struct(task);
        if (!more)
            return 0;
    }
    // Puts the position past the largest id, so the next call returns at its first test instead of
    // searching again.
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}

// ---- Process handles -------------------------------------------------------------------------

pid *tgid_pidfd_to_pid(const struct file *file)
{
    // The address of the operations identifies a file opened on a process directory; a thread
    // directory has its own operations and is refused with -EBADF. The pid is returned without an
    // added reference, so the caller must keep the file open while using it or take a reference
    // itself.
    if (file->f_op != &proc_tgid_base_operations)
        return ERR_PTR<pid>(-EBADF);
    return proc_pid(file->f_inode);
}

} // namespace vorel
