// The mount tree: the mount lock, the mount hash, detaching mounts from removed dentries, and
// the tree's start-up.  No mount record is made in this kernel, so the hash holds none and a
// mount point holds no mount; the start-up starts the in-memory hierarchies that mounts show:
// kernfs and sysfs.
#include <vorel/dcache.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kernfs.h>
#include <vorel/printk.h>
#include <vorel/sysfs.h>

#include "mount.h"

namespace vorel {

constinit DEFINE_SEQLOCK(mount_lock);

mount *__lookup_mnt(vfsmount *, dentry *) { return nullptr; }

// Releasing the mount-point record of a dentry that holds no mount makes it an ordinary dentry
// again.
void __detach_mounts(dentry *dentry)
{
    write_seqlock(&mount_lock);
    spin_lock(&dentry->d_lockref.lock);
    dentry->d_flags &= ~DF_MOUNTED;
    spin_unlock(&dentry->d_lockref.lock);
    write_sequnlock(&mount_lock);
}

void mnt_init()
{
    kernfs_init();
    int err = sysfs_init();
    if (err)
        pr_warn("%s: sysfs_init error: %d\n", __func__, err);
    init_rootfs();
}

} // namespace vorel
