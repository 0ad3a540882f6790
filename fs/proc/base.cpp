// Per-process directories: /proc/<pid> for every process and /proc/<pid>/task/<tid> for every
// thread, made on demand from the process table rather than kept in the proc tree.  This file
// gives their names in the root, the inode of every per-process object (owner, mode, number,
// revalidation), the "hidepid" rules of the mount, the two row tables of a process and a
// thread directory with their lookup and listing, the "task" directory, and the single-show
// text files of the rows.
#include <vorel/binfmts.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mm_types.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/namei.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/ptrace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

#include "internal.h"

namespace vorel {

unsigned name_to_int(const char *name, unsigned len)
{
    if (len == 0 || (len > 1 && *name == '0'))
        return ~0u;
    unsigned n = 0;
    for (; len; len--) {
        unsigned c = unsigned(*name++) - '0';
        if (c > 9)
            return ~0u;
        if (n > 429496727)
            return ~0u;
        n = n * 10 + c;
    }
    return n;
}

// Root positions: 256 "self", 257 "thread-self", 258 + n the process n; the end past them.
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr unsigned DT_UNKNOWN_TYPE = 0;
constexpr unsigned DT_DIR_TYPE = 4;
constexpr unsigned DT_LNK_TYPE = 10;

// Link counts of the two directories, set at start-up from their tables.
static unsigned int process_dir_nlink;
static unsigned int thread_dir_nlink;

static inline pid_namespace *proc_pid_ns(const super_block *sb) { return proc_sb_info_of(sb)->pid_ns; }

// ---- Owners and inodes -----------------------------------------------------------------------

task_struct *get_proc_task(const inode *inode) { return get_pid_task(proc_pid(inode), PIDKIND_PID); }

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
        task_lock(task);
        mm_struct *mm = task->mm;
        if (!mm) {
            uid = GLOBAL_ROOT_UID;
            gid = GLOBAL_ROOT_GID;
        } else if (get_dumpable(mm) != SUID_DUMP_USER) {
            user_namespace *user_ns = mm->user_ns;
            uid = make_kuid(user_ns, 0);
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

void pid_update_inode(task_struct *task, inode *inode)
{
    task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
    inode->i_mode &= ~(S_ISUID | S_ISGID);
}

int proc_nochmod_setattr(mnt_idmap *idmap, dentry *d, iattr *attr)
{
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
    spin_lock(&p->wait_pidfd.lock);
    hlist_add_head_rcu(&ei->sibling_link, &p->inodes);
    spin_unlock(&p->wait_pidfd.lock);
    return inode;
}

void proc_pid_evict_inode(proc_inode *ei)
{
    pid *p = ei->pid;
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

static int pid_delete_dentry(const dentry *d)
{
    const inode *inode = d_inode(d);
    return !inode || !pid_has_task(proc_pid(inode), PIDKIND_PID);
}

constinit const dentry_ops pid_dentry_operations = {
    .revalidate = pid_revalidate,
    .delete_dentry = pid_delete_dentry,
};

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
    if (!has_perms)
        return fs_info->hidepid_level == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
    return generic_permission(idmap, inode, mask);
}

int pid_getattr(mnt_idmap *idmap, const path *p, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(p->dentry);
    proc_sb_info *fs_info = proc_sb_info_of(inode->i_sb);
    generic_fillattr(idmap, request_mask, inode, stat);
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
    bool is_same_tgroup = same_thread_group(current, task);
    put_task_struct(task);
    // A thread may read and change the names of its own process's threads.
    if (likely(is_same_tgroup && !(mask & PERM_EXEC)))
        return 0;
    return generic_permission(idmap, inode, mask);
}

// ---- Single-show files -----------------------------------------------------------------------

using pid_show_fn = int (*)(seq_file *, pid_namespace *, pid *, task_struct *);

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
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            goto end_instantiate;
        if (d_in_lookup(child)) {
            dentry *res = instantiate(child, task, ptr);
            d_lookup_done(child);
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
        type = inode->i_mode >> 12;
    }
    dput(child);
end_instantiate:
    return dir_emit(ctx, name, int(len), ino, type);
}

// ---- The row tables --------------------------------------------------------------------------

// One entry of a directory table.  op is the link resolver of a link row or the show function
// of a single-show row, copied into the inode.
struct pid_dir_row {
    const char *name;
    u32 len;
    umode_t mode;
    const inode_ops *iops;
    const file_ops *fops;
    union {
        void (*any)();
        pid_show_fn show;
    } op;
};

template <size_t N>
static constexpr pid_dir_row dir_row(const char (&name)[N], umode_t mode, const inode_ops *iops, const file_ops *fops)
{
    return {name, u32(N - 1), mode, iops, fops, {.any = nullptr}};
}

template <size_t N> static constexpr pid_dir_row show_row(const char (&name)[N], umode_t mode, pid_show_fn show)
{
    return {name, u32(N - 1), umode_t(S_IFREG | mode), nullptr, &proc_single_file_operations, {.show = show}};
}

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
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file->f_inode->i_ino, DT_DIR_TYPE))
            goto out;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_parent_ino(file->f_path.dentry), DT_DIR_TYPE))
            goto out;
        ctx->pos = 2;
    }
    if (ctx->pos >= loff_t(nents) + 2)
        goto out;
    for (const pid_dir_row *p = rows + (ctx->pos - 2); p < rows + nents; p++) {
        if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

// The rows of a thread directory, in the process table's order.
static constinit const pid_dir_row thread_dir_rows[] = {
    dir_row("ns", S_IFDIR | 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    show_row("status", 0444, proc_pid_status),
    show_row("stat", 0444, proc_tid_stat),
    show_row("statm", 0444, proc_pid_statm),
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
    if (tid != ~0u && tid <= unsigned(PID_MAX_LIMIT)) {
        pid_namespace *ns = proc_pid_ns(d->d_sb);
        rcu_read_lock();
        task = find_task_by_pid_ns(int(tid), ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
    }
    if (task) {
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
    if (tid && f_pos != 2) {
        task = find_task_by_pid_ns(tid, ns);
        if (task && task->signal == leader->signal && pid_alive(task))
            goto found;
    }
    {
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
    if (pid_alive(start)) {
        pos = next_thread(start);
        if (thread_group_leader(pos))
            pos = nullptr;
        else
            get_task_struct(pos);
    }
    rcu_read_unlock();
    put_task_struct(start);
    return pos;
}

static int proc_task_readdir(struct file *file, dir_context *ctx)
{
    inode *inode = file->f_inode;
    if (!pid_has_task(proc_pid(inode), PIDKIND_PID))
        return -ENOENT;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, inode->i_ino, DT_DIR_TYPE))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_parent_ino(file->f_path.dentry), DT_DIR_TYPE))
            return 0;
        ctx->pos = 2;
    }
    pid_namespace *ns = proc_pid_ns(inode->i_sb);
    // The id the last call could not emit: a cookie kept in the file.
    int tid = int(reinterpret_cast<uintptr_t>(file->private_data));
    file->private_data = nullptr;
    for (task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos, ns); task; task = next_tid(task), ctx->pos++) {
        tid = __task_pid_nr_ns(task, PIDKIND_PID, ns);
        if (!tid)
            continue; // the thread has just exited
        char name[10 + 1];
        unsigned len = unsigned(snprintf(name, sizeof(name), "%d", tid));
        if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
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
        stat->nlink += u32(get_nr_threads(task));
        put_task_struct(task);
    }
    return 0;
}

static loff_t proc_dir_llseek(struct file *file, loff_t offset, int whence)
{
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

// The rows of a process directory.  Files other parts of the system give their contents to
// join in their places of this order as they are built.
static constinit const pid_dir_row process_dir_rows[] = {
    dir_row("task", S_IFDIR | 0555, &proc_task_inode_operations, &proc_task_operations),
    dir_row("ns", S_IFDIR | 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    show_row("status", 0444, proc_pid_status),
    show_row("stat", 0444, proc_tgid_stat),
    show_row("statm", 0444, proc_pid_statm),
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
    unsigned int count = 2;
    for (unsigned int i = 0; i < n; i++)
        if (S_ISDIR(rows[i].mode))
            count++;
    return count;
}

void set_proc_pid_nlink()
{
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
    loff_t pos = ctx->pos;
    if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
        return 0;
    proc_sb_info *fs_info = proc_sb_info_of(file->f_inode->i_sb);
    pid_namespace *ns = fs_info->pid_ns;
    if (pos == TGID_OFFSET - 2) {
        if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK_TYPE))
            return 0;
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
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}

// ---- Process handles -------------------------------------------------------------------------

pid *tgid_pidfd_to_pid(const struct file *file)
{
    if (file->f_op != &proc_tgid_base_operations)
        return ERR_PTR<pid>(-EBADF);
    return proc_pid(file->f_inode);
}

} // namespace vorel
