// The part of a mount that other subsystems see: the root of the mounted subtree, the super
// block and the mount flags (fs/namespace.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct dentry;
struct super_block;
struct mnt_idmap;

// Mount flags.
constexpr int MNT_SYNC_UMOUNT = 0x2000000; // being unmounted synchronously

struct vfsmount {
    dentry *mnt_root;
    super_block *mnt_sb;
    int mnt_flags;
    struct mnt_idmap *mnt_idmap;
};

} // namespace vorel
