// What the name and mount layer shares about mounts inside fs/: the mount record around its
// public part, the mount lock, the mount hash and the detaching of mounts from a removed dentry
// (fs/namespace.cpp).
#pragma once

#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/mount.h>
#include <vorel/seqlock.h>

namespace vorel {

struct mount {
    hlist_node mnt_hash;     // in the mount hash while visible
    mount *mnt_parent;       // itself while not attached
    dentry *mnt_mountpoint;  // the dentry of the parent it covers
    vfsmount mnt;
};

inline mount *real_mount(vfsmount *mnt) { return container_of(mnt, mount, mnt); }

// Writers change the hash chains, parents, flags and counts of mounts with it held; lockless
// path walks sample its sequence.
extern seqlock_t mount_lock;

// The first mount whose parent is mnt and whose mount point is dentry, or NULL; the caller
// holds the mount lock or samples it under RCU.
mount *__lookup_mnt(vfsmount *mnt, dentry *dentry);
// Unmounts everything attached at a dentry that is being removed.
void __detach_mounts(dentry *dentry);

} // namespace vorel
