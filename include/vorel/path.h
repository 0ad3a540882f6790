// A place in the name space: a dentry seen through a mount.
#pragma once

namespace vorel {

struct vfsmount;
struct dentry;

struct path {
    vfsmount *mnt;
    struct dentry *dentry;
};

} // namespace vorel
