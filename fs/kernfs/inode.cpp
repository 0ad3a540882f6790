// kernfs node attributes and inodes: the record of owner, times and extended attributes that a
// node gets on first need, the inodes of a mounted hierarchy (set up from the node and
// refreshed from its record), their permission, attribute and extended-attribute operations,
// and eviction.
#include "kernfs-internal.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/libfs_dir.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/xattr.h>

namespace vorel {

// Keeps a node's lasting attributes in the node itself and treats the inode as a copy that can be
// dropped and rebuilt. kernfs_get_inode sets the copy up once and pins the node until
// kernfs_evict_inode; permission checks and stat calls refresh it before use, and a setattr writes
// the node first, then the inode. Those three run under the hierarchy's kernfs_iattr_rwsem. The
// extended-attribute calls do not take that lock: the record and its attribute set are each
// published by one compare-and-exchange and not replaced afterwards here.
kmem_cache *kernfs_iattrs_cache;

// The node's record, created (root owner, the three times now, zero limits) when allocate is
// set; a lost race frees the new record and returns the winner's.
static kernfs_iattrs *__kernfs_iattrs(kernfs_node *kn, bool allocate)
{
    // Read once, because another thread may publish the record at any moment. Without allocate,
    // null means that nothing has been recorded yet, not that memory ran out.
    kernfs_iattrs *ret = READ_ONCE(kn->iattr);
    if (ret || !allocate)
        return ret;
    auto *fresh = static_cast<kernfs_iattrs *>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
    if (!fresh)
        return nullptr;
    fresh->ia_uid = GLOBAL_ROOT_UID;
    fresh->ia_gid = GLOBAL_ROOT_GID;
    // One clock reading serves all three fields, so a new record starts with identical times.
    ktime_get_real_ts64(&fresh->ia_atime);
    fresh->ia_mtime = fresh->ia_atime;
    fresh->ia_ctime = fresh->ia_atime;
    simple_xattr_limits_init(&fresh->xattr_limits);
    kernfs_iattrs *old = nullptr;
    // Only a null pointer is replaced. If two callers allocate together, one exchange succeeds;
    // the other fails and puts the winner's pointer into old, so both return the same record. The
    // loser's copy was never visible to others and can be freed at once.
    if (__atomic_compare_exchange_n(&kn->iattr, &old, fresh, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return fresh;
    kmem_cache_free(kernfs_iattrs_cache, fresh);
    return old;
}

// Null from this one means that the allocation failed. It may sleep, since it allocates with
// GFP_KERNEL.
kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn) { return __kernfs_iattrs(kn, true); }
// Null from this one means that the node has no record yet, so a reader can ask without creating
// one.
kernfs_iattrs *kernfs_iattrs_noalloc(kernfs_node *kn) { return __kernfs_iattrs(kn, false); }

// A parent without a record is left as it is: nothing is allocated, and the call cannot fail.
void kernfs_update_parent_times(kernfs_node *parent)
{
    rwsem *lock = kernfs_iattr_rwsem_of(parent);
    down_write_inline(lock);
    kernfs_touch_parent_times_locked(parent);
    up_write_inline(lock);
}

// Both callers here hold the attribute lock for writing. Only fields whose bit is set are stored,
// and bits not tested below, such as a size change, are passed over. The record is fetched first,
// so -ENOMEM leaves the node untouched.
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
    // The mode lives in the node, not in the record, so a refresh can set it even for a node
    // without a record.
    if (ia_valid & IA_MODE)
        kn->mode = iattr->ia_mode;
    return 0;
}

// Changes the node only. An existing inode picks up the new values at its next
// kernfs_refresh_inode, from a permission check or a stat.
int kernfs_setattr(kernfs_node *kn, const iattr *iattr)
{
    rwsem *lock = kernfs_iattr_rwsem_of(kn);
    down_write(lock);
    int ret = __kernfs_setattr(kn, iattr);
    up_write(lock);
    return ret;
}

// The inode follows the node: mode, owner and times from the record, and a directory's links
// (2 and one per child directory) unless it is being removed.  Under the attribute lock.
static void kernfs_refresh_inode(kernfs_node *kn, inode *inode)
{
    kernfs_iattrs *attrs = kn->iattr;
    inode->i_mode = kn->mode;
    // Without a record the inode keeps the owner and times it already has.
    if (attrs) {
        inode->i_uid = attrs->ia_uid;
        inode->i_gid = attrs->ia_gid;
        inode_set_atime_to_ts(inode, attrs->ia_atime);
        inode_set_mtime_to_ts(inode, attrs->ia_mtime);
        inode_set_ctime_to_ts(inode, attrs->ia_ctime);
    }
    // A directory with three child directories gets 5 links: its own name, its "." entry and one
    // ".." from each child.
    if (kernfs_type(kn) == KERNFS_DIR && !(kn->flags & KERNFS_REMOVING))
        set_nlink(inode, unsigned(kn->dir.subdirs + 2));
}

// Runs once, on an inode that iget_locked returned new and locked. Others looking up the same
// number wait for unlock_new_inode, so every field has to be set before that call.
static void kernfs_init_inode(kernfs_node *kn, inode *inode)
{
    // This reference belongs to the inode and keeps i_private valid until eviction.
    kernfs_get(kn);
    inode->i_private = kn;
    inode->i_mapping->aops = &ram_aops;
    // The default table; directories and links replace it in the switch below, so regular files
    // keep it.
    inode->i_op = &kernfs_file_iops;
    inode->i_generation = kernfs_gen(kn);
    inode->i_mode = kn->mode;
    // The current time is the fallback for a node without a record. The refresh has to come after
    // it, or recorded times would be overwritten.
    simple_inode_init_ts(inode);
    kernfs_refresh_inode(kn, inode);

    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        inode->i_op = &kernfs_dir_iops;
        inode->i_fop = &kernfs_dir_fops;
        // Has to follow the two assignments above, because it installs operation tables of its
        // own.
        if (kn->flags & KERNFS_EMPTY_DIR)
            make_empty_dir_inode(inode);
        break;
    case KERNFS_FILE:
        inode->i_size = kn->attr.size;
        inode->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        inode->i_op = &kernfs_symlink_iops;
        break;
    default:
        BUG();
    }
    unlock_new_inode(inode);
}

// Returns a referenced inode, or null if none could be allocated. A cached inode comes back
// unrefreshed. The caller must keep kn alive across the call, since the inode takes its own
// reference only during set-up.
inode *kernfs_get_inode(super_block *sb, kernfs_node *kn)
{
    inode *inode = iget_locked(sb, kernfs_ino(kn));
    if (inode && (inode->i_state & IST_NEW))
        kernfs_init_inode(kn, inode);
    return inode;
}

void kernfs_evict_inode(inode *inode)
{
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    // Balances the kernfs_get of kernfs_init_inode. It comes last because it may drop the final
    // reference to the node.
    kernfs_put(kn);
}

int kernfs_iop_permission(mnt_idmap *idmap, inode *inode, int mask)
{
    // Taking the lock below may sleep, which a lockless path walk does not permit; -ECHILD makes
    // the walk try again in blocking mode.
    if (mask & PERM_NOT_BLOCK)
        return -ECHILD;
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    rwsem *lock = kernfs_iattr_rwsem_of(kn);
    down_read(lock);
    // kernfs_setattr may have changed the mode or owner in the node since the inode was last
    // filled, and the check must not decide on the old values.
    kernfs_refresh_inode(kn, inode);
    int ret = generic_permission(idmap, inode, mask);
    up_read(lock);
    return ret;
}

int kernfs_iop_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = path->dentry->d_inode;
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    rwsem *lock = kernfs_iattr_rwsem_of(kn);
    down_read(lock);
    // Refresh and copy share one hold of the lock, so no setattr can fall between them.
    kernfs_refresh_inode(kn, inode);
    generic_fillattr(idmap, request_mask, inode, stat);
    up_read(lock);
    return 0;
}

int kernfs_iop_setattr(mnt_idmap *idmap, dentry *dentry, iattr *iattr)
{
    inode *inode = dentry->d_inode;
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    if (!kn)
        return -EINVAL;
    rwsem *lock = kernfs_iattr_rwsem_of(kn);
    down_write(lock);
    // The check and both updates run under one write hold. __kernfs_setattr can still fail for
    // lack of memory, so it precedes setattr_copy, and a failure leaves the inode's attributes
    // unchanged.
    int error = setattr_prepare(idmap, dentry, iattr);
    if (!error)
        error = __kernfs_setattr(kn, iattr);
    if (!error)
        setattr_copy(idmap, inode, iattr);
    up_write(lock);
    return error;
}

const inode_ops kernfs_file_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

// ---- Extended attributes ------------------------------------------------------------------------

// The node's set, made on the first value stored.
static simple_xattrs *kernfs_xattrs_for_write(kernfs_iattrs *attrs)
{
    simple_xattrs *xattrs = READ_ONCE(attrs->xattrs);
    if (xattrs)
        return xattrs;
    simple_xattrs *fresh = simple_xattrs_alloc();
    // Null and error pointers are folded into one error, so callers need only IS_ERR.
    if (IS_ERR_OR_NULL(fresh))
        return ERR_PTR<simple_xattrs>(-ENOMEM);
    simple_xattrs *old = nullptr;
    // Published like the record itself: the loser of a race discards its own empty set and uses
    // the one left in old.
    if (__atomic_compare_exchange_n(&attrs->xattrs, &old, fresh, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return fresh;
    simple_xattrs_free(fresh, nullptr);
    kfree(fresh);
    return old;
}

// A node without a record or a set answers -ENODATA, and nothing is allocated for it.
int kernfs_xattr_get(kernfs_node *kn, const char *name, void *value, size_t size)
{
    kernfs_iattrs *attrs = kernfs_iattrs_noalloc(kn);
    simple_xattrs *xattrs = attrs ? READ_ONCE(attrs->xattrs) : nullptr;
    if (!xattrs)
        return -ENODATA;
    return simple_xattr_get(xattrs, name, value, size);
}

int kernfs_xattr_set(kernfs_node *kn, const char *name, const void *value, size_t size, int flags)
{
    kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    // A null value asks for removal. With no set there is nothing to remove, so the call ends
    // before one is allocated: -ENODATA if the attribute had to exist, success otherwise.
    if (!value && !READ_ONCE(attrs->xattrs))
        return (flags & XATTR_REPLACE_ONLY) ? -ENODATA : 0;
    simple_xattrs *xattrs = kernfs_xattrs_for_write(attrs);
    if (IS_ERR(xattrs))
        return int(PTR_ERR(xattrs));
    simple_xattr *old = simple_xattr_set(xattrs, name, value, size, flags);
    if (IS_ERR(old))
        return int(PTR_ERR(old));
    // Readers may still be using the replaced value under RCU, so it is freed only after a grace
    // period.
    simple_xattr_free_rcu(old);
    return 0;
}

ssize_t kernfs_iop_listxattr(dentry *dentry, char *buf, size_t size)
{
    kernfs_node *kn = kernfs_dentry_node(dentry);
    kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    simple_xattrs *xattrs = READ_ONCE(attrs->xattrs);
    if (!xattrs)
        return simple_xattr_list(d_inode(dentry), nullptr, buf, size);
    return simple_xattr_list(d_inode(dentry), xattrs, buf, size);
}

// Serves all three prefixes. The suffix arrives without its prefix; values are kept under the full
// name, so "user.a" and "trusted.a" stay separate entries in one set.
static int kernfs_vfs_xattr_get(const xattr_handler *handler, dentry *, inode *inode, const char *suffix,
                                void *value, size_t size)
{
    const char *name = xattr_full_name(handler, suffix);
    return kernfs_xattr_get(static_cast<kernfs_node *>(inode->i_private), name, value, size);
}

static int kernfs_vfs_xattr_set(const xattr_handler *handler, mnt_idmap *, dentry *, inode *inode,
                                const char *suffix, const void *value, size_t size, int flags)
{
    const char *name = xattr_full_name(handler, suffix);
    return kernfs_xattr_set(static_cast<kernfs_node *>(inode->i_private), name, value, size, flags);
}

// "user." values count against the node's limits, and only where the hierarchy allows them.
static int kernfs_vfs_user_xattr_set(const xattr_handler *handler, mnt_idmap *, dentry *, inode *inode,
                                     const char *suffix, const void *value, size_t size, int flags)
{
    const char *full_name = xattr_full_name(handler, suffix);
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    // Tested before kernfs_iattrs_get, so a refused call does not leave a record on the node.
    if (!(kernfs_root_flags(kn) & KERNFS_ROOT_SUPPORT_USER_XATTR))
        return -EOPNOTSUPP;
    kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    if (!value && !READ_ONCE(attrs->xattrs))
        return (flags & XATTR_REPLACE_ONLY) ? -ENODATA : 0;
    simple_xattrs *xattrs = kernfs_xattrs_for_write(attrs);
    if (IS_ERR(xattrs))
        return int(PTR_ERR(xattrs));
    return simple_xattr_set_limited(xattrs, &attrs->xattr_limits, full_name, value, size, flags);
}

static const xattr_handler kernfs_trusted_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = kernfs_vfs_xattr_get,
    .set = kernfs_vfs_xattr_set,
};

static const xattr_handler kernfs_security_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = kernfs_vfs_xattr_get,
    .set = kernfs_vfs_xattr_set,
};

// Reads go the same way as for the other prefixes; only the setter differs, since it applies the
// limits.
static const xattr_handler kernfs_user_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_USER_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = kernfs_vfs_xattr_get,
    .set = kernfs_vfs_user_xattr_set,
};

// The null entry ends the table, which carries no count.
const xattr_handler *const kernfs_xattr_handlers[] = {
    &kernfs_trusted_xattr_handler,
    &kernfs_security_xattr_handler,
    &kernfs_user_xattr_handler,
    nullptr,
};

} // namespace vorel
