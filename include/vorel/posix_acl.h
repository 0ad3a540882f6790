// POSIX access control lists: the reference-counted record that inodes cache in their two ACL
// slots, the access check over its entries and the cache reads (fs/posix_acl.cpp).
#pragma once

#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

struct inode;
struct dentry;
struct mnt_idmap;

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

posix_acl **acl_by_type(inode *inode, int type);
// NULL, an uncached marker, or the ACL with a new reference.
posix_acl *get_cached_acl(inode *inode, int type);
// The slot's content without a reference, for checks under RCU.
posix_acl *get_cached_acl_rcu(inode *inode, int type);
void set_cached_acl(inode *inode, int type, posix_acl *acl);
// The ACL (referenced) or NULL, read from the file system when not cached; an error pointer.
posix_acl *__get_acl(mnt_idmap *idmap, dentry *dentry, inode *inode, int type);
posix_acl *get_inode_acl(inode *inode, int type);

} // namespace vorel
