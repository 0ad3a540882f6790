// What the kernfs files share among themselves: the caches, the lock accessors, the hashed
// open-file mutexes and the helpers of the node tree.
#pragma once

#include <vorel/kernfs.h>
#include <vorel/dcache.h>
#include <vorel/slab.h>
#include <vorel/timekeeping.h>

namespace vorel {

extern kmem_cache *kernfs_node_cache;
extern kmem_cache *kernfs_iattrs_cache;

inline kernfs_root *kernfs_root_of_node(const kernfs_node *kn)
{
    // Every directory records its hierarchy.  A linked node's parent is a directory; a node
    // refused under a file climbs one more level before it is put.
    while (kernfs_type(kn) != KERNFS_DIR)
        kn = kn->parent;
    return kn->dir.root;
}

inline rwsem *kernfs_rwsem_of(const kernfs_node *kn) { return &kernfs_root_of_node(kn)->kernfs_rwsem; }
inline rwsem *kernfs_iattr_rwsem_of(const kernfs_node *kn) { return &kernfs_root_of_node(kn)->kernfs_iattr_rwsem; }

// The operation tables of the mounted hierarchy (fs/kernfs/dir.cpp, inode.cpp, mount.cpp,
// symlink.cpp).
extern const super_ops kernfs_sops;
extern const inode_ops kernfs_dir_iops;
extern const file_ops kernfs_dir_fops;
extern const dentry_ops kernfs_dops;
extern const inode_ops kernfs_file_iops;
extern const inode_ops kernfs_symlink_iops;
extern const xattr_handler *const kernfs_xattr_handlers[];

inline kernfs_super_info *kernfs_info(super_block *sb) { return static_cast<kernfs_super_info *>(sb->s_fs_info); }
inline kernfs_node *kernfs_dentry_node(dentry *dentry)
{
    return dentry->d_inode ? static_cast<kernfs_node *>(dentry->d_inode->i_private) : nullptr;
}

// Tests whether a is an ancestor of b, or b itself.
bool kernfs_is_ancestor(kernfs_node *a, kernfs_node *b);
kernfs_node *kernfs_find_ns_locked(kernfs_node *parent, const char *name, const namespace_common *ns);
int kernfs_iop_permission(mnt_idmap *idmap, inode *inode, int mask);
int kernfs_iop_setattr(mnt_idmap *idmap, dentry *dentry, iattr *iattr);
int kernfs_iop_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask,
                       unsigned int query_flags);
ssize_t kernfs_iop_listxattr(dentry *dentry, char *buf, size_t size);
void kernfs_evict_inode(inode *inode);
// Timestamps of a parent whose children changed.
// The same with the attribute lock held.
inline void kernfs_touch_parent_times_locked(kernfs_node *parent)
{
    if (kernfs_iattrs *attrs = parent->iattr) {
        ktime_get_real_ts64(&attrs->ia_ctime);
        attrs->ia_mtime = attrs->ia_ctime;
    }
}
void kernfs_update_parent_times(kernfs_node *parent);

kernfs_node *kernfs_new_node_in(kernfs_root *root, kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                kgid_t gid, unsigned flags);
kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn);
void kernfs_init_open_mutexes();

} // namespace vorel
