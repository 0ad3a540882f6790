// What the kernfs files share among themselves: the caches, the lock accessors, the hashed
// open-file mutexes and the helpers of the node tree.
#pragma once

#include <vorel/kernfs.h>
#include <vorel/slab.h>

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

kernfs_node *kernfs_new_node_in(kernfs_root *root, kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                kgid_t gid, unsigned flags);
kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn);
void kernfs_init_open_mutexes();

} // namespace vorel
