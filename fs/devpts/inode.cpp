// devpts: every mount is a new instance with a root directory (inode 1), the ptmx node
// (inode 2) and the slave nodes the pseudo-terminal driver makes (inode index + 3).  Nodes are
// persistent dentries, so lookups find them in the dentry cache alone.  Indexes come from the
// instance's allocator below its "max"; a system-wide count stays below kernel.pty.max, less
// kernel.pty.reserve for instances mounted outside the initial mount namespace.
#include <vorel/blkdev.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/devpts_fs.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/fsnotify.h>
#include <vorel/init.h>
#include <vorel/libfs_dir.h>
#include <vorel/mnt_namespace.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

#include "../mount.h"

namespace vorel {

constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;
// ptmx is unusable until the administrator opens it up (a remount with ptmxmode).
constexpr umode_t DEVPTS_DEFAULT_PTMX_MODE = 0000;
constexpr unsigned PTMX_MINOR = 2;

static int pty_limit = 4096;
static int pty_reserve = 1024;
static const int pty_limit_min = 0;
static const int pty_limit_max = 0x7fffffff;
static const int pty_reserve_min = 0;
static const int pty_reserve_max = 0x7fffffff;
static atomic_t pty_count = ATOMIC_INIT(0);

static const ctl_table pty_table[] = {
    {.procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
     .poll = nullptr, .extra1 = const_cast<int *>(&pty_limit_min), .extra2 = const_cast<int *>(&pty_limit_max)},
    {.procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = const_cast<int *>(&pty_reserve_min),
     .extra2 = const_cast<int *>(&pty_reserve_max)},
    {.procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
};

enum {
    Opt_uid,
    Opt_gid,
    Opt_mode,
    Opt_ptmxmode,
    Opt_newinstance,
    Opt_max,
};

static const fs_param_spec devpts_param_specs[] = {
    {.name = "gid", .type = fs_param_is_gid, .opt = Opt_gid, .flags = 0, .data = nullptr},
    {.name = "max", .type = fs_param_is_s32, .opt = Opt_max, .flags = 0, .data = nullptr},
    {.name = "mode", .type = fs_param_is_u32, .opt = Opt_mode, .flags = 0, .data = reinterpret_cast<const void *>(8)},
    {.name = "newinstance", .type = nullptr, .opt = Opt_newinstance, .flags = 0, .data = nullptr},
    {.name = "ptmxmode", .type = fs_param_is_u32, .opt = Opt_ptmxmode, .flags = 0,
     .data = reinterpret_cast<const void *>(8)},
    {.name = "uid", .type = fs_param_is_uid, .opt = Opt_uid, .flags = 0, .data = nullptr},
    {},
};

static devpts_instance *DEVPTS_SB(const super_block *sb) { return static_cast<devpts_instance *>(sb->s_fs_info); }

// ---- Finding the instance of a ptmx ----------------------------------------------------------

int devpts_ptmx_path(path *p)
{
    int err = path_pts(p);
    if (err)
        return err;
    // The root of a devpts instance, or nothing.
    super_block *sb = p->mnt->mnt_sb;
    if (sb->s_magic != DEVPTS_SUPER_MAGIC || p->mnt->mnt_root != p->dentry)
        return -ENODEV;
    return 0;
}

vfsmount *devpts_mntget(struct file *filp, devpts_instance *fsi)
{
    path p = filp->f_path;
    path_get(&p);
    // A bind mount of the single ptmx file: climb to the mount it is attached to.
    while (p.mnt->mnt_root == p.dentry)
        if (follow_up(&p) == 0)
            break;
    int err = 0;
    if (p.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC || DEVPTS_SB(p.mnt->mnt_sb) != fsi)
        err = devpts_ptmx_path(&p);
    dput(p.dentry);
    if (!err) {
        if (DEVPTS_SB(p.mnt->mnt_sb) == fsi)
            return p.mnt;
        err = -ENODEV;
    }
    mntput(p.mnt);
    return ERR_PTR<vfsmount>(err);
}

devpts_instance *devpts_acquire(struct file *filp)
{
    path p = filp->f_path;
    path_get(&p);
    // Outside devpts (a /dev/ptmx node): the instance mounted at "pts" beside it.
    if (p.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC) {
        int err = devpts_ptmx_path(&p);
        if (err) {
            path_put(&p);
            return ERR_PTR<devpts_instance>(err);
        }
    }
    // The instance outlives the last close of the terminal.
    super_block *sb = p.mnt->mnt_sb;
    atomic_inc(&sb->s_active);
    devpts_instance *result = DEVPTS_SB(sb);
    path_put(&p);
    return result;
}

void devpts_release(devpts_instance *fsi) { deactivate_super(fsi->sb); }

// ---- Indexes ---------------------------------------------------------------------------------

int devpts_new_index(devpts_instance *fsi)
{
    int index = -ENOSPC;
    if (atomic_inc_return(&pty_count) >= READ_ONCE(pty_limit) - (fsi->reserve ? 0 : READ_ONCE(pty_reserve)))
        goto out;
    index = ida_alloc_range(&fsi->allocated_ptys, 0, unsigned(fsi->max - 1), GFP_KERNEL);
out:
    if (index < 0)
        atomic_dec(&pty_count);
    return index;
}

void devpts_kill_index(devpts_instance *fsi, int idx)
{
    ida_free(&fsi->allocated_ptys, unsigned(idx));
    atomic_dec(&pty_count);
}

// ---- Slave nodes -----------------------------------------------------------------------------

dentry *devpts_pty_new(devpts_instance *fsi, int index, void *priv)
{
    super_block *sb = fsi->sb;
    dentry *root = sb->s_root;
    inode *inode = new_inode(sb);
    if (!inode)
        return ERR_PTR<dentry>(-ENOMEM);
    inode->i_ino = unsigned(index) + 3;
    inode->i_uid = fsi->setuid ? fsi->uid : current_fsuid();
    inode->i_gid = fsi->setgid ? fsi->gid : current_fsgid();
    simple_inode_init_ts(inode);
    init_special_inode(inode, S_IFCHR | fsi->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, unsigned(index)));

    char s[12];
    snprintf(s, sizeof(s), "%d", index);
    dentry *d = d_alloc_name(root, s);
    if (d) {
        d->d_fsdata = priv;
        d_make_persistent(d, inode);
        fsnotify_create(d_inode(root), d);
        dput(d);
    } else {
        iput(inode);
        d = ERR_PTR<dentry>(-ENOMEM);
    }
    return d;
}

void *devpts_get_priv(dentry *d)
{
    if (d->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
        return nullptr;
    return d->d_fsdata;
}

void devpts_pty_kill(dentry *d)
{
    WARN_ON_ONCE(d->d_sb->s_magic != DEVPTS_SUPER_MAGIC);
    d->d_fsdata = nullptr;
    inode *inode = d_inode(d);
    drop_nlink(inode);
    d_drop(d);
    if (inode) {
        struct inode *dir = d_inode(d->d_parent);
        fsnotify_name(S_ISDIR(inode->i_mode) ? FSN_DELETE | FSN_ISDIR : FSN_DELETE, inode, FSN_DATA_INODE, dir,
                      &d->d_name, 0);
    }
    d_make_discardable(d);
}

// ---- Mounting --------------------------------------------------------------------------------

static void devpts_init_options(devpts_instance *fsi)
{
    fsi->setuid = 0;
    fsi->setgid = 0;
    fsi->uid = GLOBAL_ROOT_UID;
    fsi->gid = GLOBAL_ROOT_GID;
    fsi->mode = DEVPTS_DEFAULT_MODE;
    fsi->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    fsi->max = NR_UNIX98_PTY_MAX;
}

static int devpts_parse_param(fs_context *fc, fs_parameter *param)
{
    auto *fsi = static_cast<devpts_instance *>(fc->s_fs_info);
    fs_parse_result result;
    int opt = fs_parse(fc, devpts_param_specs, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_uid:
        fsi->uid = result.uid;
        fsi->setuid = 1;
        break;
    case Opt_gid:
        fsi->gid = result.gid;
        fsi->setgid = 1;
        break;
    case Opt_mode:
        fsi->mode = u16(result.uint_32 & S_IALLUGO);
        break;
    case Opt_ptmxmode:
        fsi->ptmxmode = u16(result.uint_32 & S_IALLUGO);
        break;
    case Opt_newinstance:
        break;
    case Opt_max:
        if (result.uint_32 > unsigned(NR_UNIX98_PTY_MAX)) {
            errorfc(fc, "max out of range");
            return -EINVAL;
        }
        fsi->max = result.int_32;
        break;
    }
    return 0;
}

static int mknod_ptmx(super_block *sb, fs_context *)
{
    devpts_instance *fsi = DEVPTS_SB(sb);
    dentry *root = sb->s_root;
    dentry *d = simple_start_creating(root, "ptmx");
    if (IS_ERR(d)) {
        pr_err("devpts: Unable to alloc dentry for ptmx node\n");
        return int(PTR_ERR(d));
    }
    inode *inode = new_inode(sb);
    if (!inode) {
        pr_err("devpts: Unable to alloc inode for ptmx node\n");
        simple_done_creating(d);
        return -ENOMEM;
    }
    inode->i_ino = 2;
    simple_inode_init_ts(inode);
    umode_t mode = S_IFCHR | fsi->ptmxmode;
    init_special_inode(inode, mode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    d_make_persistent(d, inode);
    fsi->ptmx_inode = inode;
    simple_done_creating(d);
    return 0;
}

static int devpts_show_options(seq_file *seq, dentry *root)
{
    devpts_instance *fsi = DEVPTS_SB(root->d_sb);
    if (fsi->setuid)
        seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, fsi->uid));
    if (fsi->setgid)
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, fsi->gid));
    seq_printf(seq, ",mode=%03o", unsigned(fsi->mode));
    seq_printf(seq, ",ptmxmode=%03o", unsigned(fsi->ptmxmode));
    if (fsi->max < NR_UNIX98_PTY_MAX)
        seq_printf(seq, ",max=%d", fsi->max);
    return 0;
}

static constinit const super_ops devpts_sops = {
    .statfs = simple_statfs,
    .show_options = devpts_show_options,
};

static int devpts_fill_super(super_block *s, fs_context *fc)
{
    auto *fsi = static_cast<devpts_instance *>(s->s_fs_info);
    // Device nodes are the point of this file system.
    s->s_iflags &= ~SBI_NODEV;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_sops;
    s->s_d_flags = DF_NO_CACHE;
    s->s_time_gran = 1;
    fsi->sb = s;

    inode *root_inode = new_inode(s);
    if (!root_inode)
        goto fail;
    root_inode->i_ino = 1;
    root_inode->i_mode = S_IFDIR | 0755;
    root_inode->i_uid = current_fsuid();
    root_inode->i_gid = current_fsgid();
    root_inode->i_op = &simple_dir_inode_operations;
    root_inode->i_fop = &simple_dir_operations;
    simple_inode_init_ts(root_inode);
    set_nlink(root_inode, 2);
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("devpts: get root dentry failed\n");
        goto fail;
    }
    return mknod_ptmx(s, fc);
fail:
    return -ENOMEM;
}

static int devpts_get_tree(fs_context *fc) { return get_tree_nodev(fc, devpts_fill_super); }

static void devpts_free_fc(fs_context *fc) { kfree(fc->s_fs_info); }

static int devpts_reconfigure(fs_context *fc)
{
    devpts_instance *fsi = DEVPTS_SB(fc->root->d_sb);
    auto *nfsi = static_cast<devpts_instance *>(fc->s_fs_info);
    fsi->setuid = nfsi->setuid;
    fsi->setgid = nfsi->setgid;
    fsi->uid = nfsi->uid;
    fsi->gid = nfsi->gid;
    fsi->mode = nfsi->mode;
    fsi->ptmxmode = nfsi->ptmxmode;
    fsi->max = nfsi->max;
    // The existing ptmx node takes the new mode at once.
    inode *inode = fsi->ptmx_inode;
    inode->i_mode = umode_t(S_IFCHR | fsi->ptmxmode);
    return 0;
}

static constexpr fs_context_ops devpts_context_ops = {
    .free = devpts_free_fc,
    .parse_param = devpts_parse_param,
    .get_tree = devpts_get_tree,
    .reconfigure = devpts_reconfigure,
};

static int devpts_init_fs_context(fs_context *fc)
{
    auto *fsi = static_cast<devpts_instance *>(kzalloc(sizeof(devpts_instance), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    ida_init(&fsi->allocated_ptys);
    devpts_init_options(fsi);
    // Mounts of the initial namespace may use the reserved terminals.
    if (fc->purpose == FS_CONTEXT_FOR_MOUNT && current->nsproxy &&
        current->nsproxy->mnt_ns == &init_mnt_ns)
        fsi->reserve = 1;
    fc->s_fs_info = fsi;
    fc->ops = &devpts_context_ops;
    return 0;
}

static void devpts_kill_sb(super_block *sb)
{
    devpts_instance *fsi = DEVPTS_SB(sb);
    if (fsi)
        ida_destroy(&fsi->allocated_ptys);
    kfree(fsi);
    kill_anon_super(sb);
}

static constinit fs_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = devpts_init_fs_context,
    .parameters = devpts_param_specs,
    .kill_sb = devpts_kill_sb,
};

int init_devpts_fs()
{
    int err = register_filesystem(&devpts_fs_type);
    if (!err)
        register_sysctl("kernel/pty", pty_table);
    return err;
}
device_initcall(init_devpts_fs);

} // namespace vorel
