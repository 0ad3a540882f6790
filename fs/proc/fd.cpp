// The "fd" and "fdinfo" directories of a process or thread: one link per open descriptor that
// leads to the open file, and one text file per descriptor with the file's position, flags,
// mount and inode number, its locks and the file type's own lines.
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/libfs_dir.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/namei.h>
#include <vorel/pid.h>
#include <vorel/ptrace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/stat.h>
#include <vorel/task.h>

#include "../mount.h"
#include "internal.h"

namespace vorel {

// What a directory entry is built from: the open file's mode bits and the descriptor.
struct fd_data {
    fmode_t mode;
    u32 fd;
};

using fd_instantiate_fn = dentry *(*)(dentry *, task_struct *, const void *);

// The mode of the file open at fd in the task's table; false when none is open there.
static bool tid_fd_mode(task_struct *task, unsigned fd, fmode_t *mode)
{
    struct file *f = fget_task(task, fd);
    if (!f)
        return false;
    *mode = f->f_mode;
    // The mode has been copied out by now, because the file may be gone once this reference is
    // dropped.
    fput(f);
    return true;
}

// Brings the inode's owner up to date with the task and, for links only, rebuilds the mode from
// how the file was opened. Read access gives 0500 and write access 0300, so a descriptor open for
// both shows 0700. The regular files of "fdinfo" keep their mode, whatever is passed in.
static void tid_fd_update_inode(task_struct *task, inode *inode, fmode_t mode)
{
    task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
    if (S_ISLNK(inode->i_mode)) {
        umode_t m = S_IFLNK;
        if (mode & FMODE_READ)
            m |= 0500;
        if (mode & FMODE_WRITE)
            m |= 0300;
        inode->i_mode = m;
    }
}

// A descriptor entry stays valid while its thread lives and the descriptor is open.
static int tid_fd_revalidate(inode *, const hashed_name *, dentry *d, unsigned int flags)
{
    // Taking task and file references does not fit the RCU walk, so this asks the path walk to
    // retry in reference mode.
    if (flags & LK_RCU)
        return -ECHILD;
    inode *inode = d_inode(d);
    task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    fmode_t mode;
    bool open = tid_fd_mode(task, PROC_I(inode)->fd, &mode);
    // The same number may have been closed and opened again on another file since the last walk,
    // so owner and mode are refreshed on each successful check.
    if (open)
        tid_fd_update_inode(task, inode, mode);
    put_task_struct(task);
    // A result of 0 tells the path walk that the cached entry is stale and has to be looked up
    // again.
    return open ? 1 : 0;
}

static constinit const dentry_ops tid_fd_dentry_operations = {
    .revalidate = tid_fd_revalidate,
    .delete_dentry = pid_delete_dentry,
};

// Resolves the link straight to the open file's path, without going through a name. On success the
// caller owns a reference to the path and has to drop it.
static int proc_fd_link(dentry *d, path *p)
{
    task_struct *task = get_proc_task(d_inode(d));
    if (!task)
        return -ENOENT;
    struct file *f = fget_task(task, PROC_I(d_inode(d))->fd);
    // The file reference alone is enough from here on, so the task is released before the result
    // is checked.
    put_task_struct(task);
    if (!f)
        return -ENOENT;
    *p = f->f_path;
    // The path needs its own reference before fput, since the file may hold the last one that
    // keeps its mount and dentry alive.
    path_get(p);
    fput(f);
    return 0;
}

// Shared by "fd" and "fdinfo", which differ only in the instantiate callback. A name that is no
// number and a number that is not open both end in -ENOENT.
static dentry *proc_lookupfd_common(inode *dir, dentry *d, fd_instantiate_fn instantiate)
{
    task_struct *task = get_proc_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry *result = ERR_PTR<dentry>(-ENOENT);
    fd_data data;
    data.fd = name_to_int(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    // name_to_int reports a name it can't convert as ~0u, so that value is filtered out before the
    // table is asked.
    if (data.fd != ~0u && tid_fd_mode(task, data.fd, &data.mode))
        result = instantiate(d, task, &data);
    put_task_struct(task);
    return result;
}

// Positions 0 and 1 are the dot entries and descriptor n sits at position n + 2. With descriptors
// 0 and 5 open, emitting 0 leaves the position at 3, so the search goes on from 1, finds 5, sets
// the position to 7 and leaves it at 8 once 5 is emitted.
static int proc_readfd_common(struct file *file, dir_context *ctx, fd_instantiate_fn instantiate)
{
    task_struct *p = get_proc_task(file->f_inode);
    if (!p)
        return -ENOENT;
    if (dir_emit_dots(file, ctx)) {
        for (unsigned fd = unsigned(ctx->pos - 2);; fd++) {
            // Moves fd forward to the next open descriptor, so gaps in the table cost no extra
            // turn of the loop.
            struct file *f = fget_task_next(p, &fd);
            if (!f)
                break;
            // The position names this descriptor until it is emitted.
            ctx->pos = loff_t(fd) + 2;
            fd_data data = {f->f_mode, fd};
            fput(f);
            // The largest 32-bit number has ten digits, so twelve bytes hold any descriptor and
            // its terminating null.
            char name[12];
            unsigned len = unsigned(snprintf(name, sizeof(name), "%u", fd));
            // When the caller's buffer is full the position still names this descriptor, so the
            // next call starts with it again and nothing is skipped.
            if (!proc_fill_cache(file, ctx, name, len, instantiate, p, &data))
                break;
            ctx->pos = loff_t(fd) + 3;
            cond_resched();
        }
    }
    put_task_struct(p);
    return 0;
}

// Builds the inode of one "fd" link for both lookup and listing. The descriptor number is stored
// in the inode, where revalidation and proc_fd_link read it back; the file itself is not kept.
static dentry *proc_fd_instantiate(dentry *d, task_struct *task, const void *ptr)
{
    auto *data = static_cast<const fd_data *>(ptr);
    inode *inode = proc_pid_make_inode(d->d_sb, task, S_IFLNK);
    if (!inode)
        return ERR_PTR<dentry>(-ENOENT);
    proc_inode *ei = PROC_I(inode);
    ei->fd = data->fd;
    inode->i_op = &proc_pid_link_inode_operations;
    inode->i_size = 64;
    // Stored under a generic function type, so it has to be cast back to proc_fd_link's signature
    // before it is called.
    ei->op = reinterpret_cast<void (*)()>(proc_fd_link);
    // Owner and mode are filled in before the dentry is spliced, so a path walk doesn't meet a
    // half-built inode.
    tid_fd_update_inode(task, inode, data->mode);
    dont_mount(d);
    return d_splice_alias_ops(inode, d, &tid_fd_dentry_operations);
}

static dentry *proc_lookupfd(inode *dir, dentry *d, unsigned int)
{
    return proc_lookupfd_common(dir, d, proc_fd_instantiate);
}

static int proc_fd_iterate(struct file *file, dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

// The owner's own thread group may enter its "fd" and "map_files" whatever their mode says.
int proc_fd_permission(mnt_idmap *idmap, inode *inode, int mask)
{
    int rv = generic_permission(idmap, inode, mask);
    if (rv == 0)
        return 0;
    // pid_task returns the task without a reference, so it may be used only inside this read
    // section.
    rcu_read_lock();
    task_struct *p = pid_task(proc_pid(inode), PIDKIND_PID);
    if (p && same_thread_group(p, current))
        rv = 0;
    rcu_read_unlock();
    return rv;
}

// The number of open descriptors of the task's table; false when it has none.
static bool proc_readfd_count(task_struct *task, loff_t *count)
{
    bool has = false;
    // The task lock keeps the table attached to the task while it is read, and the RCU section
    // covers the descriptor array, which can be replaced when the table grows.
    task_lock(task);
    files_struct *files = task->files;
    if (files) {
        rcu_read_lock();
        fdtable *fdt = files_fdtable(files);
        *count = bitmap_weight(fdt->open_fds, fdt->max_fds);
        rcu_read_unlock();
        has = true;
    }
    task_unlock(task);
    return has;
}

static int proc_fd_getattr(mnt_idmap *idmap, const path *p, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(p->dentry);
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ENOENT;
    generic_fillattr(idmap, request_mask, inode, stat);
    loff_t n;
    // The directory's size is its number of open descriptors: a task with three open files shows a
    // size of 3. Without a table the size from generic_fillattr stays.
    if (proc_readfd_count(task, &n))
        stat->size = n;
    put_task_struct(task);
    return 0;
}

constinit const inode_ops proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_nochmod_setattr,
    .getattr = proc_fd_getattr,
};

constinit const file_ops proc_fd_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_fd_iterate,
};

// ---- fdinfo ----------------------------------------------------------------------------------

// Only readers that may read-trace the task see its descriptors' details.
static int proc_fdinfo_permission(mnt_idmap *idmap, inode *inode, int mask)
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    // This check comes on top of the ordinary mode check below, and both have to pass.
    bool allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
    put_task_struct(task);
    if (!allowed)
        return -EACCES;
    return generic_permission(idmap, inode, mask);
}

// Collects the file and its flags under the task and table locks, then prints after both are
// released, relying on its own file reference. A descriptor closed since the open gives -ENOENT.
static int seq_show(seq_file *m, void *)
{
    inode *inode = static_cast<struct inode *>(m->private_);
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ENOENT;
    struct file *f = nullptr;
    unsigned flags = 0;
    task_lock(task);
    files_struct *files = task->files;
    if (files) {
        unsigned fd = PROC_I(inode)->fd;
        spin_lock(&files->file_lock);
        f = files_lookup_fd_locked(files, fd);
        if (f) {
            fdtable *fdt = files_fdtable(files);
            flags = f->f_flags;
            // Close-on-exec belongs to the descriptor and not to the open file, so it comes from
            // the table's bitmap and is merged into the printed flags. The range check keeps
            // test_bit inside that bitmap.
            if (fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec))
                flags |= O_CLOEXEC;
            // Taken while the table lock still excludes a close, so the file can't go away before
            // it is printed.
            get_file(f);
        }
        spin_unlock(&files->file_lock);
    }
    task_unlock(task);
    put_task_struct(task);
    if (!f)
        return -ENOENT;
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%llu\n", static_cast<long long>(f->f_pos), flags,
               real_mount(f->f_path.mnt)->mnt_id, static_cast<unsigned long long>(f->f_inode->i_ino));
    // The table is used only as the owner the locks are matched against.
    show_fd_locks(m, f, files);
    // Once the buffer has overflowed the text is thrown away and show runs again with a larger
    // one, so the file type's lines would be wasted work.
    if (!seq_has_overflowed(m) && f->f_op->show_fdinfo)
        f->f_op->show_fdinfo(m, f);
    fput(f);
    return 0;
}

// The inode travels as the sequence file's private pointer, and seq_show gets both task and
// descriptor number from it.
static int seq_fdinfo_open(inode *inode, struct file *file) { return single_open(file, seq_show, inode); }

static constinit const inode_ops proc_fdinfo_file_inode_operations = {
    .permission = proc_fdinfo_permission,
    .setattr = proc_nochmod_setattr,
};

static constinit const file_ops proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

// The "fdinfo" counterpart of proc_fd_instantiate: a read-only regular file in place of a link,
// with the same dentry operations, so it too goes stale when the descriptor is closed.
static dentry *proc_fdinfo_instantiate(dentry *d, task_struct *task, const void *ptr)
{
    auto *data = static_cast<const fd_data *>(ptr);
    inode *inode = proc_pid_make_inode(d->d_sb, task, S_IFREG | 0444);
    if (!inode)
        return ERR_PTR<dentry>(-ENOENT);
    PROC_I(inode)->fd = data->fd;
    inode->i_op = &proc_fdinfo_file_inode_operations;
    inode->i_fop = &proc_fdinfo_file_operations;
    tid_fd_update_inode(task, inode, 0);
    dont_mount(d);
    return d_splice_alias_ops(inode, d, &tid_fd_dentry_operations);
}

static dentry *proc_lookupfdinfo(inode *dir, dentry *d, unsigned int)
{
    return proc_lookupfd_common(dir, d, proc_fdinfo_instantiate);
}

static int proc_fdinfo_iterate(struct file *file, dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

constinit const inode_ops proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .permission = proc_fdinfo_permission,
    .setattr = proc_nochmod_setattr,
};

constinit const file_ops proc_fdinfo_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_fdinfo_iterate,
};

} // namespace vorel
