// The mount listings of /proc/<pid>/: mounts, mountinfo and mountstats.  Each open file keeps
// the task's mount namespace (a passive reference: an emptied namespace lists nothing) and the
// task's root at open time; the listing walks the namespace's mounts in unique-id order under
// the namespace lock held for reading and leaves out mounts that the root does not reach.  A
// poll reports a change of the namespace's event counter once.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/namei.h>
#include <vorel/path.h>
#include <vorel/string.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/nsproxy.h>
#include <vorel/poll.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string_helpers.h>
#include <vorel/task.h>
#include <uapi/vorel/poll.h>

#include "mount.h"
#include "pnode.h"
#include "proc/internal.h"

namespace vorel {

namespace {

// The private record of an open mount listing.
struct proc_mounts {
    // Passive reference taken at open and dropped in mounts_release.
    mnt_namespace *ns;
    // Counted reference; paths are printed relative to it, whatever root the reader has.
    path root;
    // Writes one record; it is the only thing that differs between the three listings.
    int (*show)(seq_file *, vfsmount *);
};

proc_mounts *proc_mounts_of(seq_file *m) { return static_cast<proc_mounts *>(m->private_); }

// ---- Iteration ------------------------------------------------------------------------------

void *m_start(seq_file *m, loff_t *pos)
{
    proc_mounts *p = proc_mounts_of(m);
    down_read(&namespace_sem);
    // The position is a unique mount id, not an index, so a listing can resume after mounts have
    // come and gone between reads. The id found is written back because it may differ from the one
    // asked for.
    mount *mnt = mnt_find_id_at(p->ns, u64(*pos));
    if (mnt)
        *pos = loff_t(mnt->mnt_id_unique);
    return mnt;
}

void *m_next(seq_file *, void *v, loff_t *pos)
{
    auto *mnt = static_cast<mount *>(v);
    rbtree_node *node = rb_next(&mnt->mnt_node);
    // After the last mount the position moves one past its id, so the next m_start does not find
    // that mount again: with a last id of 57 it becomes 58.
    if (!node) {
        *pos = loff_t(mnt->mnt_id_unique + 1);
        return nullptr;
    }
    mount *next = container_of(node, mount, mnt_node);
    *pos = loff_t(next->mnt_id_unique);
    return next;
}

// Runs even when m_start returned null, which is why m_start takes the lock unconditionally and
// this drops it without a test.
void m_stop(seq_file *, void *) { up_read(&namespace_sem); }

int m_show(seq_file *m, void *v) { return proc_mounts_of(m)->show(m, &static_cast<mount *>(v)->mnt); }

constexpr seq_operations mounts_op = {m_start, m_stop, m_next, m_show};

// ---- Pieces of a line -------------------------------------------------------------------------

constexpr const char PATH_ESCAPES[] = " \t\n\\";

// Turns separators inside a name into octal, so "my disk" prints as my\040disk and the line still
// splits on blanks. Unlike PATH_ESCAPES, the set includes '#'.
void mangle(seq_file *m, const char *s) { seq_escape_mem(m, s, strlen(s), ESCAPE_OCTAL, " \t\n\\#"); }

void show_type(seq_file *m, super_block *sb)
{
    mangle(m, sb->s_type->name);
    // A subtype is joined with a dot: type "fuse" with subtype "x" prints as fuse.x, still a
    // single field.
    if (sb->s_subtype) {
        seq_putc(m, '.');
        mangle(m, sb->s_subtype);
    }
}

// Each string carries its own leading comma, so the caller must already have printed "ro" or "rw";
// a synchronous, lazytime super block then reads "rw,sync,lazytime".
int show_sb_opts(seq_file *m, super_block *sb)
{
    static constexpr struct {
        unsigned long flag;
        const char *str;
    } fs_opts[] = {
        {SBF_SYNCHRONOUS, ",sync"},
        {SBF_DIRSYNC, ",dirsync"},
        {SBF_MANDLOCK, ",mand"},
        {SBF_LAZYTIME, ",lazytime"},
    };
    for (const auto &o : fs_opts)
        if (sb->s_flags & o.flag)
            seq_puts(m, o.str);
    return 0;
}

void show_vfsmnt_opts(seq_file *m, vfsmount *mnt)
{
    static constexpr struct {
        int flag;
        const char *str;
    } mnt_opts[] = {
        {MNT_NOSUID, ",nosuid"},         {MNT_NODEV, ",nodev"},     {MNT_NOEXEC, ",noexec"},
        {MNT_NOATIME, ",noatime"},       {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
        {MNT_NOSYMFOLLOW, ",nosymfollow"},
    };
    for (const auto &o : mnt_opts)
        if (mnt->mnt_flags & o.flag)
            seq_puts(m, o.str);
    // Compared by address: a mount without an id mapping points at the shared no-op map.
    if (mnt_idmap(mnt) != &nop_mnt_idmap)
        seq_puts(m, ",idmapped");
}

// The source of the mount: the file system's own name for it, or the mount's device name.
int show_source(seq_file *m, vfsmount *mnt)
{
    super_block *sb = mnt->mnt_sb;
    // The file system's hook writes the whole field, escaping included, and its result decides
    // whether the line goes on.
    if (sb->s_op->show_device_name)
        return sb->s_op->show_device_name(m, mnt->mnt_root);
    const char *name = real_mount(mnt)->mnt_devname;
    // A missing name still prints a word, since an empty field would shift the columns after it.
    mangle(m, name ? name : "none");
    return 0;
}

int show_fs_options(seq_file *m, vfsmount *mnt)
{
    super_block *sb = mnt->mnt_sb;
    return sb->s_op->show_options ? sb->s_op->show_options(m, mnt->mnt_root) : 0;
}

// ---- Lines ----------------------------------------------------------------------------------

int show_vfsmnt(seq_file *m, vfsmount *mnt)
{
    proc_mounts *p = proc_mounts_of(m);
    path mnt_path = {mnt, mnt->mnt_root};
    super_block *sb = mnt->mnt_sb;
    int err = show_source(m, mnt);
    if (err)
        return err;
    seq_putc(m, ' ');
    // A non-zero result need not be an error: a positive one tells seq_file to skip this mount
    // because the root does not reach it. Returning it at once also makes seq_file discard the
    // source already written for the line.
    err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
    if (err)
        return err;
    seq_putc(m, ' ');
    show_type(m, sb);
    // One word covers both the mount and its super block: either being read-only gives "ro".
    // show_mountinfo prints the two states separately.
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    show_sb_opts(m, sb);
    show_vfsmnt_opts(m, mnt);
    err = show_fs_options(m, mnt);
    if (err)
        return err;
    seq_puts(m, " 0 0\n");
    return 0;
}

int show_mountinfo(seq_file *m, vfsmount *mnt)
{
    proc_mounts *p = proc_mounts_of(m);
    mount *r = real_mount(mnt);
    super_block *sb = mnt->mnt_sb;
    path mnt_path = {mnt, mnt->mnt_root};
    // The device number keeps the minor in its low 20 bits and the major above them, so 0x800001
    // prints as 8:1.
    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, sb->s_dev >> 20, sb->s_dev & 0xfffff);
    // This is the root of the mount within its file system, not the mount point. Only a negative
    // result stops the line here, while for seq_path_root below a positive one matters too.
    int err = sb->s_op->show_path ? sb->s_op->show_path(m, mnt->mnt_root) : seq_dentry(m, mnt->mnt_root, PATH_ESCAPES);
    if (err < 0)
        return err;
    seq_putc(m, ' ');
    err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
    if (err)
        return err;
    // Reads the mount's own flag alone; the super block's state follows after the dash. A
    // read-only bind mount of a writable file system shows "ro" here and "rw" there.
    seq_puts(m, (mnt->mnt_flags & MNT_READONLY) ? " ro" : " rw");
    show_vfsmnt_opts(m, mnt);
    if (IS_MNT_SHARED(r))
        seq_printf(m, " shared:%i", r->mnt_group_id);
    if (IS_MNT_SLAVE(r)) {
        int master = r->mnt_master->mnt_group_id;
        int dom = get_dominating_id(r, &p->root);
        seq_printf(m, " master:%i", master);
        // The dominating group is named only when it exists and adds something: with master 5, a
        // dominating id of 5 or 0 prints just master:5, while 3 adds propagate_from:3.
        if (dom && dom != master)
            seq_printf(m, " propagate_from:%i", dom);
    }
    if (IS_MNT_UNBINDABLE(r))
        seq_puts(m, " unbindable");
    // Between zero and several propagation tags may precede this separator, so parsers find the
    // remaining fields by looking for it rather than by counting columns.
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    err = show_source(m, mnt);
    if (err)
        return err;
    seq_puts(m, (sb->s_flags & SBF_RDONLY) ? " ro" : " rw");
    show_sb_opts(m, sb);
    err = show_fs_options(m, mnt);
    if (err)
        return err;
    seq_putc(m, '\n');
    return 0;
}

int show_vfsstat(seq_file *m, vfsmount *mnt)
{
    proc_mounts *p = proc_mounts_of(m);
    path mnt_path = {mnt, mnt->mnt_root};
    super_block *sb = mnt->mnt_sb;
    seq_puts(m, "device ");
    int err = show_source(m, mnt);
    if (err)
        return err;
    seq_puts(m, " mounted on ");
    err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
    if (err)
        return err;
    seq_putc(m, ' ');
    seq_puts(m, "with fstype ");
    show_type(m, sb);
    if (sb->s_op->show_statistics) {
        seq_putc(m, ' ');
        err = sb->s_op->show_statistics(m, mnt->mnt_root);
    }
    // The newline is written even if the statistics hook failed; its result is returned only
    // afterwards.
    seq_putc(m, '\n');
    return err;
}

// ---- Files ----------------------------------------------------------------------------------

int mounts_open_common(inode *inode, struct file *file, int (*show)(seq_file *, vfsmount *))
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -EINVAL;
    // The lock keeps the task's namespace set and fs_struct in place while references are taken.
    // An exiting task may already have lost either one, hence the null checks.
    task_lock(task);
    ::vorel::nsproxy *nsp = task->nsproxy;
    if (!nsp || !nsp->mnt_ns) {
        task_unlock(task);
        put_task_struct(task);
        return -EINVAL;
    }
    mnt_namespace *ns = nsp->mnt_ns;
    // Must happen before the unlock, after which the task could drop the namespace. Each later
    // failure path has to give this reference back.
    refcount_inc(&ns->passive);
    if (!task->fs) {
        task_unlock(task);
        put_task_struct(task);
        mnt_ns_put_passive(ns);
        return -ENOENT;
    }
    path root;
    get_fs_root(task->fs, &root);
    task_unlock(task);
    put_task_struct(task);

    // Allocates the zeroed record behind m->private_. If it fails, mounts_release will not run for
    // this file, so both references are dropped here.
    int ret = seq_open_private(file, &mounts_op, sizeof(proc_mounts));
    if (ret) {
        path_put(&root);
        mnt_ns_put_passive(ns);
        return ret;
    }
    auto *m = static_cast<seq_file *>(file->private_data);
    // Starting from the current counter makes the first poll report only changes since open. The
    // cast to 32 bits must match the one in mounts_poll, or the comparison would always differ for
    // large counts.
    m->poll_event = int(u32(ns->event));
    proc_mounts *p = proc_mounts_of(m);
    // From here the record owns both references.
    p->ns = ns;
    p->root = root;
    p->show = show;
    return 0;
}

int mounts_release(inode *inode, struct file *file)
{
    auto *m = static_cast<seq_file *>(file->private_data);
    proc_mounts *p = proc_mounts_of(m);
    // The references go first because seq_release_private frees the record that holds them.
    path_put(&p->root);
    mnt_ns_put_passive(p->ns);
    return seq_release_private(inode, file);
}

unsigned int mounts_poll(struct file *file, poll_table_struct *wait)
{
    auto *m = static_cast<seq_file *>(file->private_data);
    mnt_namespace *ns = proc_mounts_of(m)->ns;
    unsigned int res = POLLIN | POLLRDNORM;
    // Joins the wait queue before reading the counter, so a change arriving in between is either
    // seen by the read or wakes the poller.
    poll_wait(file, &ns->poll, wait);
    int event = int(u32(READ_ONCE(ns->event)));
    if (m->poll_event != event) {
        // Remembering the new value is what makes the report one-time. The memory is per open
        // file, so each opener sees the change for itself.
        m->poll_event = event;
        res |= POLLERR | POLLPRI;
    }
    return res;
}

int mounts_open(inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
int mountinfo_open(inode *inode, struct file *file) { return mounts_open_common(inode, file, show_mountinfo); }
int mountstats_open(inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsstat); }

} // namespace

constinit const file_ops proc_mounts_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

constinit const file_ops proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

// Has no poll method, so changes are not signalled through this file.
constinit const file_ops proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = mountstats_open,
    .release = mounts_release,
};

} // namespace vorel
