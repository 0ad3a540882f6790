// The "ns" directory of every process and thread: one link per namespace kind, whose text names
// the task's namespace ("uts:[4026531838]") and which, when followed, opens the namespace file.
#include <vorel/cgroup_namespace.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/ipc_namespace.h>
#include <vorel/libfs_dir.h>
#include <vorel/mnt_namespace.h>
#include <vorel/namei.h>
#include <vorel/net_namespace.h>
#include <vorel/ns_common.h>
#include <vorel/pid_namespace.h>
#include <vorel/proc_ns.h>
#include <vorel/ptrace.h>
#include <vorel/sched.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/time_namespace.h>
#include <vorel/user_namespace.h>
#include <vorel/utsname.h>

#include "internal.h"

namespace vorel {

namespace {

// The kinds in listing order.
const ns_operations *const ns_entries[] = {
    &netns_operations,       &utsns_operations,  &ipcns_operations,   &pidns_operations,
    &pidns_for_children_operations, &userns_operations, &mntns_operations, &cgroupns_operations,
    &timens_operations,      &timens_for_children_operations,
};
// Follows the table, so a new kind needs only a new entry there; directory positions run from 2 to
// 1 + NR_NS_ENTRIES.
constexpr unsigned int NR_NS_ENTRIES = sizeof ns_entries / sizeof ns_entries[0];

// Following the link returns no text: nd_jump_link moves the path walk straight to the namespace
// file, and an error of 0 becomes a null pointer, which tells the walk that the jump is done.
const char *proc_ns_get_link(dentry *d, inode *inode, delayed_call *)
{
    // No dentry means a lockless path walk; -ECHILD makes the caller retry in the mode that may
    // sleep.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    const ns_operations *ns_ops = PROC_I(inode)->ns_kind_ops;
    task_struct *task = get_proc_task(inode);
    if (!task)
        return ERR_PTR<const char>(-EACCES);
    int error = -EACCES;
    // Checked on each use against the target task, since the link itself is open to everyone with
    // mode 0777.
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        path ns_path;
        error = ns_get_path(&ns_path, task, ns_ops);
        if (!error)
            error = nd_jump_link(&ns_path);
    }
    put_task_struct(task);
    return ERR_PTR<const char>(error);
}

int proc_ns_readlink(dentry *d, char *buffer, int buflen)
{
    inode *inode = d_inode(d);
    const ns_operations *ns_ops = PROC_I(inode)->ns_kind_ops;
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -EACCES;
    int res = -EACCES;
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        char name[50];
        res = ns_get_name(name, sizeof name, task, ns_ops);
        // A negative result from ns_get_name skips the copy and is returned as it is.
        if (res >= 0)
            res = readlink_copy(buffer, buflen, name, int(strlen(name)));
    }
    put_task_struct(task);
    return res;
}

constexpr inode_ops proc_ns_link_inode_operations = {
    .get_link = proc_ns_get_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_nochmod_setattr,
};

// Shared by lookup and listing; ptr is an entry of ns_entries. The operations and the kind must be
// set before d_splice_alias_ops makes the inode reachable.
dentry *proc_ns_instantiate(dentry *d, task_struct *task, const void *ptr)
{
    inode *inode = proc_pid_make_inode(d->d_sb, task, S_IFLNK | 0777);
    if (!inode)
        return ERR_PTR<dentry>(-ENOENT);
    proc_inode *ei = PROC_I(inode);
    inode->i_op = &proc_ns_link_inode_operations;
    ei->ns_kind_ops = static_cast<const ns_operations *>(ptr);
    pid_update_inode(task, inode);
    return d_splice_alias_ops(inode, d, &pid_dentry_operations);
}

// Positions 0 and 1 are the dot entries, and kind i sits at 2 + i: position 5 resumes at index 3,
// pidns_operations.
int proc_ns_dir_readdir(struct file *file, dir_context *ctx)
{
    task_struct *task = get_proc_task(file->f_inode);
    if (!task)
        return -ENOENT;
    if (!dir_emit_dots(file, ctx))
        goto out;
    // Tested on the full 64-bit position, before the loop narrows it to unsigned.
    if (ctx->pos >= loff_t(2 + NR_NS_ENTRIES))
        goto out;
    for (unsigned int i = unsigned(ctx->pos - 2); i < NR_NS_ENTRIES; i++) {
        const ns_operations *ops = ns_entries[i];
        // When the entry does not fit, the position is not advanced, so the next call starts with
        // the same one.
        if (!proc_fill_cache(file, ctx, ops->name, unsigned(strlen(ops->name)), proc_ns_instantiate, task, ops))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

dentry *proc_ns_dir_lookup(inode *dir, dentry *d, unsigned int)
{
    task_struct *task = get_proc_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry *res = ERR_PTR<dentry>(-ENOENT);
    size_t len = d->d_name.len;
    for (const ns_operations *ops : ns_entries) {
        // Comparing lengths first keeps memcmp within both names and rejects mere prefixes: "pid"
        // does not match "pid_for_children".
        if (strlen(ops->name) == len && !memcmp(ops->name, d->d_name.name, len)) {
            res = proc_ns_instantiate(d, task, ops);
            break;
        }
    }
    // Drops the reference from get_proc_task on both the found and the not-found path.
    put_task_struct(task);
    return res;
}

} // namespace

constinit const file_ops proc_ns_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_ns_dir_readdir,
};

constinit const inode_ops proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};

} // namespace vorel
