// POSIX access control lists (fs/posix_acl.cpp): the reference-counted record that inodes
// cache in their two ACL slots, its validation and mapping to and from mode bits, the access
// check over its entries, the cache with its lock-free readers, the get, set and remove paths
// under the two "system." attribute names, and the little-endian attribute format.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/fs_types.h>
#include <vorel/gfp.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

struct inode;
struct dentry;
struct mnt_idmap;
struct user_namespace;
struct xattr_handler;

struct posix_acl_entry {
    s16 e_tag;
    u16 e_perm;
    u32 e_id; // global user or group id for ACL_USER and ACL_GROUP entries
};

struct posix_acl {
    refcount_t a_refcount;
    unsigned int a_count;
    rcu_head a_rcu;
    posix_acl_entry a_entries[];
};

// Entry tags and permission bits.
constexpr s16 ACL_USER_OBJ = 0x01;
constexpr s16 ACL_USER = 0x02;
constexpr s16 ACL_GROUP_OBJ = 0x04;
constexpr s16 ACL_GROUP = 0x08;
constexpr s16 ACL_MASK = 0x10;
constexpr s16 ACL_OTHER = 0x20;
constexpr u16 ACL_READ = 0x04;
constexpr u16 ACL_WRITE = 0x02;
constexpr u16 ACL_EXECUTE = 0x01;

// The two slots of an inode.
constexpr int ACL_TYPE_ACCESS = 0x8000;
constexpr int ACL_TYPE_DEFAULT = 0x4000;

// A slot's markers besides NULL (no ACL) and a real ACL: ACL_UNCACHED (not read yet, fs.h),
// ACL_NEVER_CACHE (asked of the file system each time) and a reader's sentinel (its task's
// address with bit 0 set).  Values with bit 0 set are uncached.
#define ACL_NEVER_CACHE (reinterpret_cast<::vorel::posix_acl *>(-3))
inline bool is_uncached_acl(const posix_acl *acl) { return reinterpret_cast<uintptr_t>(acl) & 1; }

// The value of "system.posix_acl_access" and "system.posix_acl_default": a version word and
// 8-byte entries, every field little-endian; 4 bytes alone mean no ACL.
constexpr u32 POSIX_ACL_XATTR_VERSION = 2;
constexpr u32 ACL_UNDEFINED_ID = 0xffffffff;
struct posix_acl_xattr_header {
    le32 a_version;
};
struct posix_acl_xattr_entry {
    le16 e_tag;
    le16 e_perm;
    le32 e_id;
};
static_assert(sizeof(posix_acl_xattr_header) == 4 && sizeof(posix_acl_xattr_entry) == 8);
static_assert(offsetof(posix_acl_xattr_entry, e_perm) == 2 && offsetof(posix_acl_xattr_entry, e_id) == 4);
constexpr size_t posix_acl_xattr_size(unsigned int count)
{
    return sizeof(posix_acl_xattr_header) + count * sizeof(posix_acl_xattr_entry);
}

// The two handlers for file systems' handler arrays (listed when the super block has ACLs).
extern const xattr_handler nop_posix_acl_access;
extern const xattr_handler nop_posix_acl_default;

// ---- The record -----------------------------------------------------------------------------------

void posix_acl_init(posix_acl *acl, unsigned int count);
// Entries not cleared; NULL when out of memory or the size overflows.
posix_acl *posix_acl_alloc(unsigned int count, gfp_t gfp);
posix_acl *posix_acl_clone(const posix_acl *acl, gfp_t gfp);
// Owner, group and other entries from the mode's bits, or -ENOMEM.
posix_acl *posix_acl_from_mode(umode_t mode, gfp_t gfp);
// Drops a reference (NULL accepted); the last one frees the record after an RCU grace period.
void posix_acl_release(posix_acl *acl);
inline posix_acl *posix_acl_dup(posix_acl *acl)
{
    if (acl)
        refcount_inc(&acl->a_refcount);
    return acl;
}

// 0 when the entries grant want (read, write and execute bits), -EACCES, or -EIO for a
// malformed list.
int posix_acl_permission(mnt_idmap *idmap, inode *inode, const posix_acl *acl, int want);

// 0 when the entries are in tag order with the required ones present and mapped ids; -EINVAL.
int posix_acl_valid(user_namespace *user_ns, const posix_acl *acl);
// 0 when the ACL says no more than mode bits (stored into *mode_p when given), 1 when it says
// more, -EINVAL for an unknown tag.
int posix_acl_equiv_mode(const posix_acl *acl, umode_t *mode_p);
// Masks a new inode's ACL and mode with each other: 0 (equivalent), 1, or -EIO.
int posix_acl_create_masq(posix_acl *acl, umode_t *mode_p);
int __posix_acl_create(posix_acl **acl, gfp_t gfp, umode_t *mode_p);
int __posix_acl_chmod(posix_acl **acl, gfp_t gfp, umode_t mode);
// The mode an access ACL implies; *acl becomes NULL when the mode says it all.
int posix_acl_update_mode(mnt_idmap *idmap, inode *inode, umode_t *mode_p, posix_acl **acl);
// The ACLs a new inode in dir inherits (references for the caller), and its masked mode.
int posix_acl_create(inode *dir, umode_t *mode, posix_acl **default_acl, posix_acl **acl);
int posix_acl_chmod(mnt_idmap *idmap, dentry *dentry, umode_t mode);

// ---- The cache ------------------------------------------------------------------------------------

posix_acl **acl_by_type(inode *inode, int type);
// NULL, an uncached marker, or the ACL with a new reference.
posix_acl *get_cached_acl(inode *inode, int type);
// The slot's content without a reference, for checks under RCU.
posix_acl *get_cached_acl_rcu(inode *inode, int type);
void set_cached_acl(inode *inode, int type, posix_acl *acl);
void forget_cached_acl(inode *inode, int type);
void forget_all_cached_acls(inode *inode);
// The ACL (referenced) or NULL, read from the file system when not cached; an error pointer.
posix_acl *__get_acl(mnt_idmap *idmap, dentry *dentry, inode *inode, int type);
posix_acl *get_inode_acl(inode *inode, int type);

// ---- The VFS and the attribute format -------------------------------------------------------------

// ACL_TYPE_ACCESS or ACL_TYPE_DEFAULT for the two names, else -1.
int posix_acl_type(const char *name);
posix_acl *vfs_get_acl(mnt_idmap *idmap, dentry *dentry, const char *name);
// acl NULL removes; the caller keeps its reference.  The ids are mount-relative.
int vfs_set_acl(mnt_idmap *idmap, dentry *dentry, const char *name, posix_acl *acl);
int vfs_remove_acl(mnt_idmap *idmap, dentry *dentry, const char *name);
// Under the inode lock.
int set_posix_acl(mnt_idmap *idmap, dentry *dentry, int type, posix_acl *acl);
// The decoded ACL with global ids, NULL for no entries, or an error pointer.
posix_acl *posix_acl_from_xattr(user_namespace *user_ns, const void *value, size_t size);
// A new attribute value (its size in *size), NULL when out of memory.
void *posix_acl_to_xattr(user_namespace *user_ns, const posix_acl *acl, size_t *size, gfp_t gfp);
ssize_t do_get_acl(mnt_idmap *idmap, dentry *dentry, const char *name, void *buffer, size_t size);
int do_set_acl(mnt_idmap *idmap, dentry *dentry, const char *name, const void *value, size_t size);
int posix_acl_listxattr(inode *inode, char **buffer, ssize_t *remaining);

// For file systems whose cache is the only store of ACLs.
int simple_set_acl(mnt_idmap *idmap, dentry *dentry, posix_acl *acl, int type);
int simple_acl_create(inode *dir, inode *inode);

} // namespace vorel
