// devtmpfs: one tmpfs instance in which the kernel keeps a node for every device that has a
// number, so that /dev is populated before any user-space device manager runs.  Every change
// to the tree is made by the "kdevtmpfs" thread, whose private mount namespace has the
// instance as its root; the driver core hands it requests and waits for each.  The thread marks
// what it creates (the inode's private pointer is the address of the thread pointer) and
// removes only marked entries of the device's type and number, so what user space made or
// replaced is left alone.  Every mount of the "devtmpfs" type shows this one instance.
#include "base.h"

#include <vorel/completion.h>
#include <vorel/dcache.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/fs_struct.h>
#include <vorel/init.h>
#include <vorel/init_syscalls.h>
#include <vorel/kstrtox.h>
#include <vorel/kthread.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/printk.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

namespace {

// The mount(2) flag that keeps a failing mount from printing.
constexpr unsigned long MS_SILENT = 0x8000;

// One node change, on the requester's stack until the thread completes it.
struct devtmpfs_req {
    devtmpfs_req *next;
    completion done;
    int err;
    const char *name;
    umode_t mode; // type and permission bits; 0 removes
    kuid_t uid;
    kgid_t gid;
    device *dev;
};

} // namespace

// The thread; null while devtmpfs is not working, which makes node requests no-ops.  Its
// address is also the marker of what the thread created.
static constinit task_struct *thread = nullptr;
static constinit int mount_dev = 1;
static DEFINE_SPINLOCK(req_lock);
static constinit devtmpfs_req *requests = nullptr; // newest first
static constinit vfsmount *mnt = nullptr;
static DECLARE_COMPLETION(setup_done);
// The public type's context operations: tmpfs's, with the tree getter below.
static constinit fs_context_ops devtmpfs_context_ops = {};

static int mount_param(char *str)
{
    int v;
    if (kstrtoint(str, 0, &v))
        return 0;
    mount_dev = v;
    return 1;
}
__setup("devtmpfs.mount=", mount_param);

// The type that makes the instance once.
static constinit fs_type internal_fs_type = {
    .name = "devtmpfs",
    .init_fs_context = shmem_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Every mount of the public type gets the instance: an active reference on its super block,
// whose umount lock the caller expects held for writing, and its root.
static int devtmpfs_get_tree(fs_context *fc)
{
    super_block *sb = mnt->mnt_sb;
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    fc->root = dget(sb->s_root);
    return 0;
}

static int devtmpfs_init_fs_context(fs_context *fc)
{
    int ret = shmem_init_fs_context(fc);
    if (ret)
        return ret;
    fc->ops = &devtmpfs_context_ops;
    return 0;
}

static constinit fs_type dev_fs_type = {
    .name = "devtmpfs",
    .init_fs_context = devtmpfs_init_fs_context,
};

static bool is_blockdev(const device *dev) { return device_is_block(dev); }

static int devtmpfs_submit_req(devtmpfs_req *req, const char *tmp)
{
    init_completion(&req->done);
    spin_lock(&req_lock);
    req->next = requests;
    requests = req;
    spin_unlock(&req_lock);
    wake_up_process(thread);
    wait_for_completion(&req->done);
    kfree(tmp);
    return req->err;
}

int devtmpfs_create_node(device *dev)
{
    if (!thread)
        return 0;
    devtmpfs_req req = {};
    const char *tmp = nullptr;
    req.mode = 0;
    req.uid = GLOBAL_ROOT_UID;
    req.gid = GLOBAL_ROOT_GID;
    req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
    if (!req.name)
        return -ENOMEM;
    if (req.mode == 0)
        req.mode = 0600;
    req.mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
    req.dev = dev;
    return devtmpfs_submit_req(&req, tmp);
}

int devtmpfs_delete_node(device *dev)
{
    if (!thread)
        return 0;
    devtmpfs_req req = {};
    const char *tmp = nullptr;
    req.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
    if (!req.name)
        return -ENOMEM;
    req.mode = 0;
    req.dev = dev;
    return devtmpfs_submit_req(&req, tmp);
}

// ---- The thread's side ------------------------------------------------------------------------

static int dev_mkdir(const char *name, umode_t mode)
{
    path p;
    dentry *d = start_creating_path(AT_FDCWD, name, &p, LK_DIRECTORY);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    d = vfs_mkdir(&nop_mnt_idmap, d_inode(p.dentry), d, mode, nullptr);
    if (!IS_ERR(d))
        d_inode(d)->i_private = &thread;
    end_creating_path(&p, d);
    return PTR_ERR_OR_ZERO(d);
}

// Makes the directories above the node, from the top; existing ones are fine.
static int create_path(const char *nodepath)
{
    char *copy = kstrdup(nodepath, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    int err = 0;
    for (char *s = copy;;) {
        s = strchr(s, '/');
        if (!s)
            break;
        s[0] = '\0';
        err = dev_mkdir(copy, 0755);
        if (err && err != -EEXIST)
            break;
        s[0] = '/';
        s++;
    }
    kfree(copy);
    return err;
}

// Owner, group and mode of the inode as given, under its lock.
static void dev_set_attrs(dentry *d, umode_t mode, kuid_t uid, kgid_t gid)
{
    iattr newattrs = {};
    newattrs.ia_mode = mode;
    newattrs.ia_uid = uid;
    newattrs.ia_gid = gid;
    newattrs.ia_valid = IA_MODE | IA_UID | IA_GID;
    inode_lock(d_inode(d));
    notify_change(&nop_mnt_idmap, d, &newattrs, nullptr);
    inode_unlock(d_inode(d));
}

static int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, device *dev)
{
    path p;
    dentry *d = start_creating_path(AT_FDCWD, nodename, &p, 0);
    if (IS_ERR(d) && PTR_ERR(d) == -ENOENT) {
        create_path(nodename);
        d = start_creating_path(AT_FDCWD, nodename, &p, 0);
    }
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    int err = vfs_mknod(&nop_mnt_idmap, d_inode(p.dentry), d, mode, dev->devt, nullptr);
    if (!err) {
        dev_set_attrs(d, mode, uid, gid);
        d_inode(d)->i_private = &thread;
    }
    end_creating_path(&p, d);
    return err;
}

static int dev_rmdir(const char *name)
{
    path p;
    dentry *d = start_removing_path(name, &p);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    int err;
    if (d_inode(d)->i_private == &thread)
        err = vfs_rmdir(&nop_mnt_idmap, d_inode(p.dentry), d, nullptr);
    else
        err = -EPERM;
    end_creating_path(&p, d);
    return err;
}

// Removes the directories above a removed node, deepest first, until one is not devtmpfs's
// own or not empty.
static void delete_path(const char *nodepath)
{
    char *copy = kstrdup(nodepath, GFP_KERNEL);
    if (!copy)
        return;
    for (;;) {
        char *base = strrchr(copy, '/');
        if (!base)
            break;
        base[0] = '\0';
        if (dev_rmdir(copy))
            break;
    }
    kfree(copy);
}

// Whether the inode is the node devtmpfs made for the device: marked, of its type and number.
static bool dev_mynode(const device *dev, const inode *inode)
{
    if (inode->i_private != &thread)
        return false;
    if (is_blockdev(dev) ? !S_ISBLK(inode->i_mode) : !S_ISCHR(inode->i_mode))
        return false;
    return inode->i_rdev == dev->devt;
}

static int handle_remove(const char *nodename, device *dev)
{
    path parent;
    dentry *d = start_removing_path(nodename, &parent);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    bool deleted = false;
    int err = 0;
    inode *inode = d_inode(d);
    if (dev_mynode(dev, inode)) {
        // Other hard links to the node lose all access before the name goes.
        dev_set_attrs(d, umode_t(inode->i_mode & ~0777u), GLOBAL_ROOT_UID, GLOBAL_ROOT_GID);
        err = vfs_unlink(&nop_mnt_idmap, d_inode(parent.dentry), d, nullptr);
        if (!err || err == -ENOENT)
            deleted = true;
    }
    end_creating_path(&parent, d);
    if (deleted && strchr(nodename, '/'))
        delete_path(nodename);
    return err;
}

static int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, device *dev)
{
    if (mode)
        return handle_create(name, mode, uid, gid, dev);
    return handle_remove(name, dev);
}

[[noreturn]] static void devtmpfs_work_loop()
{
    for (;;) {
        spin_lock(&req_lock);
        while (requests) {
            devtmpfs_req *req = requests;
            requests = nullptr;
            spin_unlock(&req_lock);
            while (req) {
                // The requester may return as soon as its request is complete.
                devtmpfs_req *next = req->next;
                req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
                complete(&req->done);
                req = next;
            }
            spin_lock(&req_lock);
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&req_lock);
        schedule();
    }
}

// The thread's private mount namespace with the instance mounted on its "/", its root and
// working directory moved onto the instance: ".." from "/" steps into what now covers the root.
// Every name it handles then resolves inside the instance.
static int devtmpfs_setup(void *p)
{
    int err = int(ksys_unshare(CLONE_NEW_MNT_NS));
    if (!err)
        err = init_mount("devtmpfs", "/", "devtmpfs", MS_SILENT, nullptr);
    if (!err)
        err = init_chdir("/..");
    if (!err)
        err = init_chroot(".");
    *static_cast<int *>(p) = err;
    return err;
}

static int devtmpfsd(void *p)
{
    int err = devtmpfs_setup(p);
    complete(&setup_done);
    if (err)
        return err;
    devtmpfs_work_loop();
}

// The public type's context operations, copied from a reconfiguration context of the instance.
static int devtmpfs_configure_context()
{
    fs_context *fc = fs_context_for_reconfigure(mnt->mnt_root, mnt->mnt_sb->s_flags, MS_RMT_MASK);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    devtmpfs_context_ops.free = fc->ops->free;
    devtmpfs_context_ops.dup = fc->ops->dup;
    devtmpfs_context_ops.parse_param = fc->ops->parse_param;
    devtmpfs_context_ops.parse_monolithic = fc->ops->parse_monolithic;
    devtmpfs_context_ops.get_tree = devtmpfs_get_tree;
    devtmpfs_context_ops.reconfigure = fc->ops->reconfigure;
    put_fs_context(fc);
    return 0;
}

int devtmpfs_init()
{
    char opts[] = "mode=0755";
    mnt = vfs_kern_mount(&internal_fs_type, 0, "devtmpfs", opts);
    if (IS_ERR(mnt)) {
        pr_err("devtmpfs: unable to create devtmpfs %ld\n", PTR_ERR(mnt));
        int err = int(PTR_ERR(mnt));
        mnt = nullptr;
        return err;
    }
    int err = devtmpfs_configure_context();
    if (err) {
        pr_err("devtmpfs: unable to configure devtmpfs type %d\n", err);
        return err;
    }
    err = register_filesystem(&dev_fs_type);
    if (err) {
        pr_err("devtmpfs: unable to register devtmpfs type %d\n", err);
        return err;
    }
    task_struct *t = kthread_create_on_node(devtmpfsd, &err, -1, "kdevtmpfs");
    if (!IS_ERR(t)) {
        thread = t;
        wake_up_process(t);
        wait_for_completion(&setup_done);
    } else {
        err = int(PTR_ERR(t));
    }
    if (err) {
        pr_err("devtmpfs: unable to create devtmpfs %d\n", err);
        unregister_filesystem(&dev_fs_type);
        thread = nullptr;
        return err;
    }
    pr_info("devtmpfs: initialized\n");
    return 0;
}

int devtmpfs_mount()
{
    if (!mount_dev || !thread)
        return 0;
    int err = init_mount("devtmpfs", "dev", "devtmpfs", MS_SILENT, nullptr);
    if (err)
        pr_info("devtmpfs: error mounting %d\n", err);
    else
        pr_info("devtmpfs: mounted\n");
    return err;
}

} // namespace vorel
