// devpts: the file system of pseudo-terminal slave nodes.  Every mount is an instance of its
// own with its own numbering; it holds the "ptmx" node (character device 5:2) and one node per
// open pseudo terminal, named by its index, character device 136:index.  The pseudo-terminal
// driver asks the instance behind an opened ptmx for an index, creates the slave node and
// removes it again.  A system-wide count and limit are the sysctls "kernel/pty".
#pragma once

#include <vorel/idr.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>

namespace vorel {

struct dentry;
struct file;
struct inode;
struct path;
struct super_block;
struct vfsmount;

constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr int NR_UNIX98_PTY_MAX = 1 << 20; // the most terminals of one instance
constexpr unsigned UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr unsigned TTYAUX_MAJOR = 5;

// One instance (the super block's data and, while a mount is prepared, the context's).
struct devpts_instance {
    ida allocated_ptys;
    int setuid;
    int setgid;
    kuid_t uid;
    kgid_t gid;
    u16 mode;     // of new slave nodes
    u16 ptmxmode; // of the ptmx node
    int reserve;  // may use the reserved part of the global limit
    int max;
    super_block *sb;
    inode *ptmx_inode;
};

// For the pseudo-terminal driver.  The instance of an opened ptmx (or an error pointer), held
// until devpts_release.
devpts_instance *devpts_acquire(struct file *filp);
void devpts_release(devpts_instance *fsi);
// The instance's mount for an opened ptmx, referenced, or an error pointer.
vfsmount *devpts_mntget(struct file *filp, devpts_instance *fsi);
// The lowest free index, or -ENOSPC / -ENOMEM.
int devpts_new_index(devpts_instance *fsi);
void devpts_kill_index(devpts_instance *fsi, int idx);
// The slave node of the index carrying priv, or -ENOMEM.
dentry *devpts_pty_new(devpts_instance *fsi, int index, void *priv);
void *devpts_get_priv(dentry *d);
void devpts_pty_kill(dentry *d);
// For a ptmx node outside devpts: the path becomes the devpts mount at "pts" beside it (0),
// or stays a referenced path with -ENODEV or the lookup's error.
int devpts_ptmx_path(path *path);

// Registers the type and the "kernel/pty" sysctls.
int init_devpts_fs();

} // namespace vorel
