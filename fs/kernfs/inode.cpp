// kernfs node attributes: the record of owner and times that a node gets on first need, and
// the attribute changes applied to it.
#include "kernfs-internal.h"

#include <vorel/errno.h>

namespace vorel {

kmem_cache *kernfs_iattrs_cache;

// The node's record, created (root owner, zero limits) when allocate is set; a lost race
// frees the new record and returns the winner's.
static kernfs_iattrs *__kernfs_iattrs(kernfs_node *kn, bool allocate)
{
    kernfs_iattrs *ret = READ_ONCE(kn->iattr);
    if (ret || !allocate)
        return ret;
    auto *fresh = static_cast<kernfs_iattrs *>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
    if (!fresh)
        return nullptr;
    fresh->ia_uid = GLOBAL_ROOT_UID;
    fresh->ia_gid = GLOBAL_ROOT_GID;
    atomic_set(&fresh->nr_user_xattrs, 0);
    atomic_set(&fresh->user_xattr_size, 0);
    kernfs_iattrs *old = nullptr;
    if (__atomic_compare_exchange_n(&kn->iattr, &old, fresh, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return fresh;
    kmem_cache_free(kernfs_iattrs_cache, fresh);
    return old;
}

kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn) { return __kernfs_iattrs(kn, true); }
kernfs_iattrs *kernfs_iattrs_noalloc(kernfs_node *kn) { return __kernfs_iattrs(kn, false); }

int __kernfs_setattr(kernfs_node *kn, const iattr *iattr)
{
    kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    unsigned int ia_valid = iattr->ia_valid;
    if (ia_valid & IA_UID)
        attrs->ia_uid = iattr->ia_uid;
    if (ia_valid & IA_GID)
        attrs->ia_gid = iattr->ia_gid;
    if (ia_valid & IA_ATIME)
        attrs->ia_atime = iattr->ia_atime;
    if (ia_valid & IA_MTIME)
        attrs->ia_mtime = iattr->ia_mtime;
    if (ia_valid & IA_CTIME)
        attrs->ia_ctime = iattr->ia_ctime;
    if (ia_valid & IA_MODE)
        kn->mode = iattr->ia_mode;
    return 0;
}

int kernfs_setattr(kernfs_node *kn, const iattr *iattr)
{
    rwsem *lock = kernfs_iattr_rwsem_of(kn);
    down_write(lock);
    int ret = __kernfs_setattr(kn, iattr);
    up_write(lock);
    return ret;
}

} // namespace vorel
