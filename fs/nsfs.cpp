// The namespace file system: the internal "nsfs", whose inodes stand for namespaces.  Each
// namespace keeps one stashed dentry, so every open of it shares a dentry and an inode, which
// carries the namespace's proc inode number; creating the inode makes the namespace active
// for as long as a file refers to it.  ioctls on such a file move between namespaces and
// query them, and file handles name namespaces by id.  Also the proxies' side of the active
// counts: taken when a task starts using a proxy and dropped when it stops.
#include <vorel/capability.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/exportfs.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/ipc_namespace.h>
#include <vorel/libfs_dir.h>
#include <vorel/mnt_namespace.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/net_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/printk.h>
#include <vorel/proc_ns.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/time_namespace.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/utsname.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/nsfs.h>

namespace vorel {

namespace {

constexpr unsigned long NSFS_MAGIC = 0x6e736673;

constinit vfsmount *nsfs_mnt = nullptr;

long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);

constexpr file_ops ns_file_operations = {
    .ioctl = ns_ioctl,
    .compat_ioctl = ns_ioctl,
};

char *ns_dname(dentry *d, char *buffer, int buflen)
{
    inode *inode = d_inode(d);
    auto *ns = static_cast<namespace_common *>(inode->i_private);
    return dynamic_dname(buffer, buflen, "%s:[%llu]", ns->ops->name, static_cast<unsigned long long>(inode->i_ino));
}

constexpr dentry_ops ns_dentry_operations = {
    .delete_dentry = always_delete_dentry,
    .prune = stashed_dentry_prune,
    .dname = ns_dname,
};

void nsfs_evict(inode *inode)
{
    auto *ns = static_cast<namespace_common *>(inode->i_private);
    __ns_ref_active_put(ns);
    clear_inode(inode);
    ns_put(ns);
}

int nsfs_show_path(seq_file *seq, dentry *d)
{
    auto *ns = static_cast<namespace_common *>(d_inode(d)->i_private);
    seq_printf(seq, "%s:[%llu]", ns->ops->name, static_cast<unsigned long long>(d_inode(d)->i_ino));
    return 0;
}

constexpr super_ops nsfs_ops = {
    .drop_inode = inode_just_drop,
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_show_path,
};

int nsfs_init_inode(inode *inode, void *data)
{
    auto *ns = static_cast<namespace_common *>(data);
    inode->i_private = data;
    inode->i_mode |= S_IRUGO;
    inode->i_fop = &ns_file_operations;
    inode->i_ino = ns->inum;
    // A namespace that fell inactive comes back to life while a file refers to it.
    __ns_ref_active_get(ns);
    return 0;
}

void nsfs_put_data(void *data)
{
    ns_put(static_cast<namespace_common *>(data));
}

constexpr stash_ops nsfs_stash_ops = {
    .stash_dentry = nullptr,
    .put_data = nsfs_put_data,
    .init_inode = nsfs_init_inode,
};

// ---- access to namespaces by handle ----------------------------------------------------------

int nsfs_encode_fh(inode *inode, u32 *fh, int *max_len, struct inode *parent)
{
    if (parent)
        return 0xff;
    if (*max_len < 4) {
        *max_len = 4;
        return 0xff;
    }
    auto *ns = static_cast<namespace_common *>(inode->i_private);
    nsfs_file_handle h = {ns->ns_id, ns->ns_type, ns->inum};
    memcpy(fh, &h, sizeof h);
    *max_len = 4;
    return FILEID_NSFS;
}

// The caller's own namespace of the kind (for PID: its active one), or null.
namespace_common *current_namespace_of(u32 type)
{
    nsproxy *nsp = current->nsproxy;
    switch (type) {
    case NS_TYPE_MNT: return nsp ? &nsp->mnt_ns->ns : nullptr;
    case NS_TYPE_UTS: return nsp ? &nsp->uts_ns->ns : nullptr;
    case NS_TYPE_IPC: return nsp ? &nsp->ipc_ns->ns : nullptr;
    case NS_TYPE_CGROUP: return nsp ? &nsp->cgroup_ns->ns : nullptr;
    case NS_TYPE_NET: return nsp ? &nsp->net_ns->ns : nullptr;
    case NS_TYPE_TIME: return nsp ? &nsp->time_ns->ns : nullptr;
    case NS_TYPE_PID: {
        pid_namespace *p = task_active_pid_ns(current);
        return p ? &p->ns : nullptr;
    }
    case NS_TYPE_USER: return &current_user_ns()->ns;
    }
    return nullptr;
}

bool ns_type_known(u32 type)
{
    switch (type) {
    case NS_TYPE_MNT: case NS_TYPE_UTS: case NS_TYPE_IPC: case NS_TYPE_CGROUP:
    case NS_TYPE_NET: case NS_TYPE_TIME: case NS_TYPE_PID: case NS_TYPE_USER:
        return true;
    }
    return false;
}

dentry *nsfs_fh_to_dentry(super_block *, fid *fid, int fh_len, int fh_type)
{
    if (fh_len < 4)
        return nullptr;
    auto *words = reinterpret_cast<const u32 *>(fid);
    for (int i = 4; i < fh_len; i++) {
        if (words[i])
            return nullptr;
    }
    nsfs_file_handle h;
    memcpy(&h, fid, sizeof h);
    if (fh_type != FILEID_NSFS || !h.ns_id || (!h.ns_type != !h.ns_inum))
        return nullptr;

    namespace_common *ns;
    rcu_read_lock();
    ns = ns_tree_lookup_rcu(h.ns_id, h.ns_type);
    if (ns && ((h.ns_inum && ns->inum != h.ns_inum) || (h.ns_type && ns->ns_type != h.ns_type) ||
               !ns_ref_active_read(ns)))
        ns = nullptr;
    if (ns && !is_initial_namespace(ns) && !refcount_inc_not_zero(&ns->count))
        ns = nullptr;
    rcu_read_unlock();
    if (!ns)
        return nullptr;

    if (!ns_type_known(ns->ns_type)) {
        ns_put(ns);
        return ERR_PTR<dentry>(-EOPNOTSUPP);
    }
    if (current_namespace_of(ns->ns_type) == ns) {
        if (ns->ns_type == NS_TYPE_PID && !container_of(ns, pid_namespace, ns)->child_reaper) {
            ns_put(ns);
            return ERR_PTR<dentry>(-EPERM);
        }
    } else {
        namespace_common *owner = ns->ns_type == NS_TYPE_USER ? ns : ns_owner(ns);
        if (owner && !may_see_all_namespaces()) {
            ns_put(ns);
            return ERR_PTR<dentry>(-EPERM);
        }
    }
    path p;
    int ret = path_from_stashed(&ns->stashed, nsfs_mnt, ns, &p);
    if (ret)
        return ERR_PTR<dentry>(ret);
    mntput(p.mnt);
    return p.dentry;
}

int nsfs_export_permission(handle_to_path_ctx *, unsigned int) { return 0; }

struct file *nsfs_export_open(const path *path, unsigned int oflags)
{
    return dentry_open(path, int(oflags), current_cred());
}

constexpr export_ops nsfs_export_operations = {
    .encode_fh = nsfs_encode_fh,
    .fh_to_dentry = nsfs_fh_to_dentry,
    .permission = nsfs_export_permission,
    .open = nsfs_export_open,
};

int nsfs_init_fs_context(fs_context *fc)
{
    pseudo_fs_info *ctx = init_pseudo(fc, NSFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    fc->s_iflags |= unsigned(SBI_NOEXEC | SBI_NODEV);
    ctx->ops = &nsfs_ops;
    ctx->eops = &nsfs_export_operations;
    ctx->dops = &ns_dentry_operations;
    fc->s_fs_info = const_cast<stash_ops *>(&nsfs_stash_ops);
    return 0;
}

constinit fs_type nsfs_type = {
    .name = "nsfs",
    .init_fs_context = nsfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// ---- ioctls ----------------------------------------------------------------------------------

bool nsfs_ioctl_valid(unsigned int cmd)
{
    switch (cmd) {
    case NS_GET_USERNS:
    case NS_GET_PARENT:
    case NS_GET_NSTYPE:
    case NS_GET_OWNER_UID:
    case NS_GET_MNTNS_ID:
    case NS_GET_PID_FROM_PIDNS:
    case NS_GET_TGID_FROM_PIDNS:
    case NS_GET_PID_IN_PIDNS:
    case NS_GET_TGID_IN_PIDNS:
    case NS_GET_ID:
        return true;
    }
    // The mount-namespace records may grow: any size from the first version's up.
    if (_IOC_TYPE(cmd) == _IOC_TYPE(NS_MNT_GET_INFO) && _IOC_DIR(cmd) == _IOC_READ &&
        _IOC_SIZE(cmd) >= MNT_NS_INFO_SIZE_VER0) {
        unsigned int nr = _IOC_NR(cmd);
        return nr == _IOC_NR(NS_MNT_GET_INFO) || nr == _IOC_NR(NS_MNT_GET_NEXT) || nr == _IOC_NR(NS_MNT_GET_PREV);
    }
    return false;
}

int copy_ns_info_to_user(const mnt_namespace *mnt_ns, mnt_ns_info *uinfo, size_t usize)
{
    mnt_ns_info kinfo = {};
    kinfo.size = u32(usize < sizeof kinfo ? usize : sizeof kinfo);
    kinfo.nr_mounts = mnt_ns->nr_mounts ? mnt_ns->nr_mounts - 1 : 0;
    kinfo.mnt_ns_id = mnt_ns->ns.ns_id;
    if (copy_to_user(uinfo, &kinfo, kinfo.size))
        return -EFAULT;
    return 0;
}

template <typename T> long put_result(unsigned long arg, T value)
{
    return copy_to_user(reinterpret_cast<void *>(arg), &value, sizeof value) ? -EFAULT : 0;
}

long ns_pid_ioctl(namespace_common *ns, unsigned int ioctl, unsigned long arg)
{
    if (ns->ns_type != NS_TYPE_PID)
        return -EINVAL;
    pid_namespace *pid_ns = container_of(ns, pid_namespace, ns);
    long ret;
    rcu_read_lock();
    task_struct *tsk;
    if (ioctl == NS_GET_PID_IN_PIDNS || ioctl == NS_GET_TGID_IN_PIDNS)
        tsk = find_task_by_vpid(int(arg));
    else
        tsk = find_task_by_pid_ns(int(arg), pid_ns);
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    switch (ioctl) {
    case NS_GET_PID_FROM_PIDNS: ret = __task_pid_nr_ns(tsk, PIDKIND_PID, task_active_pid_ns(current)); break;
    case NS_GET_TGID_FROM_PIDNS: ret = __task_pid_nr_ns(tsk, PIDKIND_TGID, task_active_pid_ns(current)); break;
    case NS_GET_PID_IN_PIDNS: ret = __task_pid_nr_ns(tsk, PIDKIND_PID, pid_ns); break;
    default: ret = __task_pid_nr_ns(tsk, PIDKIND_TGID, pid_ns); break;
    }
    rcu_read_unlock();
    return ret ? ret : -ESRCH;
}

long ns_mnt_neighbour(namespace_common *ns, unsigned int ioctl, unsigned long arg)
{
    if (!may_see_all_namespaces())
        return -EPERM;
    if (ns->ns_type != NS_TYPE_MNT || _IOC_SIZE(ioctl) < MNT_NS_INFO_SIZE_VER0)
        return -EINVAL;
    bool previous = _IOC_NR(ioctl) == _IOC_NR(NS_MNT_GET_PREV);
    rcu_read_lock();
    namespace_common *other = __ns_tree_adjoined_rcu(ns, ns_tree_from_type(NS_TYPE_MNT), previous);
    if (!IS_ERR(other) && !is_initial_namespace(other) && !refcount_inc_not_zero(&other->count))
        other = ERR_PTR<namespace_common>(-ENOENT);
    rcu_read_unlock();
    if (IS_ERR(other))
        return PTR_ERR(other);
    struct file *f = open_namespace_file(other);
    if (IS_ERR(f))
        return PTR_ERR(f);
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    if (arg && copy_ns_info_to_user(container_of(other, mnt_namespace, ns), reinterpret_cast<mnt_ns_info *>(arg),
                                    _IOC_SIZE(ioctl))) {
        put_unused_fd(unsigned(fd));
        fput(f);
        return -EFAULT;
    }
    fd_install(unsigned(fd), f);
    return fd;
}

long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg)
{
    if (!nsfs_ioctl_valid(ioctl))
        return -ENOIOCTLCMD;
    auto *ns = static_cast<namespace_common *>(filp->f_inode->i_private);
    switch (ioctl) {
    case NS_GET_USERNS:
        return open_related_ns(ns, ns_get_owner);
    case NS_GET_PARENT:
        if (!ns->ops->get_parent)
            return -EINVAL;
        return open_related_ns(ns, ns->ops->get_parent);
    case NS_GET_NSTYPE:
        return ns->ns_type;
    case NS_GET_OWNER_UID: {
        if (ns->ns_type != NS_TYPE_USER)
            return -EINVAL;
        u32 uid = from_kuid_munged(current_user_ns(), container_of(ns, user_namespace, ns)->owner);
        return put_result(arg, uid);
    }
    case NS_GET_MNTNS_ID:
        if (ns->ns_type != NS_TYPE_MNT)
            return -EINVAL;
        return put_result(arg, ns->ns_id);
    case NS_GET_ID:
        return put_result(arg, ns->ns_id);
    case NS_GET_PID_FROM_PIDNS:
    case NS_GET_TGID_FROM_PIDNS:
    case NS_GET_PID_IN_PIDNS:
    case NS_GET_TGID_IN_PIDNS:
        return ns_pid_ioctl(ns, ioctl, arg);
    }
    switch (_IOC_NR(ioctl)) {
    case _IOC_NR(NS_MNT_GET_INFO):
        if (ns->ns_type != NS_TYPE_MNT || !arg)
            return -EINVAL;
        return copy_ns_info_to_user(container_of(ns, mnt_namespace, ns), reinterpret_cast<mnt_ns_info *>(arg),
                                    _IOC_SIZE(ioctl));
    case _IOC_NR(NS_MNT_GET_NEXT):
    case _IOC_NR(NS_MNT_GET_PREV):
        return ns_mnt_neighbour(ns, ioctl, arg);
    }
    return -ENOTTY;
}

} // namespace

// ---- the interface ---------------------------------------------------------------------------

namespace_common *proc_ns_dentry(const dentry *d)
{
    if (d->d_op != &ns_dentry_operations || !d->d_inode)
        return nullptr;
    return static_cast<namespace_common *>(d->d_inode->i_private);
}

namespace_common *proc_ns_file(const file *file)
{
    if (file->f_op != &ns_file_operations)
        return nullptr;
    return static_cast<namespace_common *>(file->f_inode->i_private);
}

int ns_get_path_cb(path *path, ns_get_path_helper_t *ns_get_cb, void *private_data)
{
    namespace_common *ns = ns_get_cb(private_data);
    if (!ns)
        return -ENOENT;
    return path_from_stashed(&ns->stashed, nsfs_mnt, ns, path);
}

namespace {
struct ns_get_path_task_args {
    const ns_operations *ns_ops;
    task_struct *task;
};
namespace_common *ns_get_path_task(void *private_data)
{
    auto *args = static_cast<ns_get_path_task_args *>(private_data);
    return args->ns_ops->get(args->task);
}
} // namespace

int ns_get_path(path *path, task_struct *task, const ns_operations *ns_ops)
{
    ns_get_path_task_args args = {ns_ops, task};
    return ns_get_path_cb(path, ns_get_path_task, &args);
}

struct file *open_namespace_file(namespace_common *ns)
{
    path p;
    int ret = path_from_stashed(&ns->stashed, nsfs_mnt, ns, &p);
    if (ret)
        return ERR_PTR<struct file>(ret);
    struct file *f = dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    return f;
}

int open_namespace(namespace_common *ns)
{
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        ns_put(ns);
        return fd;
    }
    struct file *f = open_namespace_file(ns);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    fd_install(unsigned(fd), f);
    return fd;
}

int open_related_ns(namespace_common *ns, namespace_common *(*get_ns)(namespace_common *ns))
{
    namespace_common *relative = get_ns(ns);
    if (IS_ERR(relative))
        return int(PTR_ERR(relative));
    return open_namespace(relative);
}

int ns_get_name(char *buf, size_t size, task_struct *task, const ns_operations *ns_ops)
{
    namespace_common *ns = ns_ops->get(task);
    if (!ns)
        return -ENOENT;
    const char *name = ns_ops->link_name ? ns_ops->link_name : ns_ops->name;
    int res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
    ns_put(ns);
    return res;
}

bool ns_match(const namespace_common *ns, u32 dev, u32 ino)
{
    return ns->inum == ino && nsfs_mnt->mnt_sb->s_dev == dev;
}

bool is_current_namespace(namespace_common *ns)
{
    if (!ns_type_known(ns->ns_type))
        return false;
    return current_namespace_of(ns->ns_type) == ns;
}

void nsfs_get_root(path *path)
{
    path->mnt = mntget(nsfs_mnt);
    path->dentry = dget(nsfs_mnt->mnt_root);
}

void nsfs_init()
{
    nsfs_mnt = kern_mount(&nsfs_type);
    if (IS_ERR(nsfs_mnt))
        panic("can't set nsfs up\n");
    // Its files are opened although the mount is internal.
    nsfs_mnt->mnt_sb->s_flags &= ~SBF_NOUSER;
}

void nsproxy_ns_active_get(nsproxy *ns)
{
    __ns_ref_active_get(&ns->mnt_ns->ns);
    __ns_ref_active_get(&ns->uts_ns->ns);
    __ns_ref_active_get(&ns->ipc_ns->ns);
    __ns_ref_active_get(&ns->pid_ns_for_children->ns);
    __ns_ref_active_get(&ns->cgroup_ns->ns);
    __ns_ref_active_get(&ns->net_ns->ns);
    __ns_ref_active_get(&ns->time_ns->ns);
    __ns_ref_active_get(&ns->time_ns_for_children->ns);
}

void nsproxy_ns_active_put(nsproxy *ns)
{
    __ns_ref_active_put(&ns->mnt_ns->ns);
    __ns_ref_active_put(&ns->uts_ns->ns);
    __ns_ref_active_put(&ns->ipc_ns->ns);
    __ns_ref_active_put(&ns->pid_ns_for_children->ns);
    __ns_ref_active_put(&ns->cgroup_ns->ns);
    __ns_ref_active_put(&ns->net_ns->ns);
    __ns_ref_active_put(&ns->time_ns->ns);
    __ns_ref_active_put(&ns->time_ns_for_children->ns);
}

} // namespace vorel
