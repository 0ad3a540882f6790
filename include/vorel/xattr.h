// Extended attributes (fs/xattr.cpp): the handlers through which a file system serves each name
// space or full name, the permission rules of the name spaces, the get, set, remove and list
// paths with their delegation retries and change events, the sixteen system calls, and the
// in-memory attribute store of in-memory file systems (read under RCU, changed under the
// owner's inode lock, with optional count and size limits).
#pragma once

#include <uapi/vorel/xattr.h>

#include <vorel/atomic.h>
#include <vorel/rcupdate.h>
#include <vorel/rhashtable_types.h>
#include <vorel/types.h>

namespace vorel {

struct dentry;
struct inode;
struct mnt_idmap;
struct pt_regs;

// The name record of one request: 255 name bytes and the NUL.
struct xattr_name_record {
    char name[XATTR_NAME_MAX + 1];
};

// One name space (prefix) or one full name of a super block's NULL-terminated handler array.
struct xattr_handler {
    const char *name;   // full name served, or NULL
    const char *prefix; // name prefix served, or NULL; exactly one of the two is set
    int flags;          // the handler's own (the ACL type, for instance)
    bool (*list)(dentry *dentry);
    int (*get)(const xattr_handler *handler, dentry *dentry, inode *inode, const char *suffix, void *buffer,
               size_t size);
    int (*set)(const xattr_handler *handler, struct mnt_idmap *idmap, dentry *dentry, inode *inode, const char *suffix,
               const void *value, size_t size, int flags);
};

// One system-call request.
struct xattr_request {
    void *value;        // the user's value
    void *kvalue;       // its kernel copy
    size_t size;
    xattr_name_record *kname;
    unsigned int flags;
};

// The request steps of the calls, for callers that take the name and value first (io_uring):
// the name into its record (-ERANGE for an empty one or one without a NUL in 256 bytes), the
// set call's flags, name and value (at most 65536 bytes) into kernel memory, then the get or
// set on an open file or on a name walked from dfd.
int import_xattr_name(xattr_name_record *kname, const char *name);
int setxattr_copy(const char *name, xattr_request *ctx);
int file_setxattr(struct file *f, xattr_request *ctx);
ssize_t file_getxattr(struct file *f, xattr_request *ctx);
int filename_setxattr(int dfd, struct filename *name, unsigned int lookup_flags, xattr_request *ctx);
ssize_t filename_getxattr(int dfd, struct filename *name, unsigned int lookup_flags, xattr_request *ctx);

// ---- Names and permissions ------------------------------------------------------------------------

// The handler serving the name (advanced past a matched prefix), or an error pointer.
const xattr_handler *xattr_resolve_name(inode *inode, const char **name);
// 0 when some handler serves "user." names; else -EOPNOTSUPP (-EIO for a bad inode).
int xattr_supports_user_prefix(inode *inode);
bool is_posix_acl_xattr(const char *name);
// The full name that suffix (as handed to a handler) ends.
const char *xattr_full_name(const xattr_handler *handler, const char *suffix);
int may_write_xattr(struct mnt_idmap *idmap, inode *inode);
// mask is PERM_READ or PERM_WRITE: 0 or a negative error.
int xattr_permission(struct mnt_idmap *idmap, inode *inode, const char *name, int mask);

// ---- VFS operations (the __ forms check no permission) ---------------------------------------------

ssize_t __vfs_getxattr(dentry *dentry, inode *inode, const char *name, void *buffer, size_t size);
ssize_t vfs_getxattr(struct mnt_idmap *idmap, dentry *dentry, const char *name, void *buffer, size_t size);
ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, dentry *dentry, const char *name, char **buffer, size_t buffer_size,
                           gfp_t gfp);
int __vfs_setxattr(struct mnt_idmap *idmap, dentry *dentry, inode *inode, const char *name, const void *value, size_t size,
                   int flags);
int __vfs_setxattr_noperm(struct mnt_idmap *idmap, dentry *dentry, const char *name, const void *value, size_t size,
                          int flags);
// Under the inode lock (write); -EAGAIN with *delegated_inode referenced when a delegation
// must be broken first.
int __vfs_setxattr_locked(struct mnt_idmap *idmap, dentry *dentry, const char *name, const void *value, size_t size,
                          int flags, inode **delegated_inode);
int vfs_setxattr(struct mnt_idmap *idmap, dentry *dentry, const char *name, const void *value, size_t size, int flags);
int __vfs_removexattr(struct mnt_idmap *idmap, dentry *dentry, const char *name);
int __vfs_removexattr_locked(struct mnt_idmap *idmap, dentry *dentry, const char *name, inode **delegated_inode);
int vfs_removexattr(struct mnt_idmap *idmap, dentry *dentry, const char *name);
// ACL names go to vfs_remove_acl, others to vfs_removexattr.
int removexattr(struct mnt_idmap *idmap, dentry *dentry, const char *name);
ssize_t vfs_listxattr(dentry *dentry, char *buffer, size_t size);
// The full names of the super block's full-name handlers that list themselves.
ssize_t generic_listxattr(dentry *dentry, char *buffer, size_t size);
// Appends name and its NUL when *buffer is set (-ERANGE when *remaining is too small), and
// always subtracts the length from *remaining.
int xattr_list_one(char **buffer, ssize_t *remaining, const char *name);

// ---- System calls -----------------------------------------------------------------------------------

long sys_setxattr(const pt_regs *regs);
long sys_lsetxattr(const pt_regs *regs);
long sys_fsetxattr(const pt_regs *regs);
long sys_setxattrat(const pt_regs *regs);
long sys_getxattr(const pt_regs *regs);
long sys_lgetxattr(const pt_regs *regs);
long sys_fgetxattr(const pt_regs *regs);
long sys_getxattrat(const pt_regs *regs);
long sys_listxattr(const pt_regs *regs);
long sys_llistxattr(const pt_regs *regs);
long sys_flistxattr(const pt_regs *regs);
long sys_listxattrat(const pt_regs *regs);
long sys_removexattr(const pt_regs *regs);
long sys_lremovexattr(const pt_regs *regs);
long sys_fremovexattr(const pt_regs *regs);
long sys_removexattrat(const pt_regs *regs);

// The services behind them, with user-space pointers (the path forms pass a name, the
// descriptor forms a descriptor, no name and AT_EMPTY_PATH_OK).
long ksys_setxattrat(int dfd, const char *pathname, unsigned int at_flags, const char *name,
                     const xattr_call_args *uargs, size_t usize);
long ksys_getxattrat(int dfd, const char *pathname, unsigned int at_flags, const char *name,
                     xattr_call_args *uargs, size_t usize);
long ksys_setxattr(int dfd, const char *pathname, unsigned int at_flags, const char *name, const void *value,
                   size_t size, int flags);
long ksys_getxattr(int dfd, const char *pathname, unsigned int at_flags, const char *name, void *value, size_t size);
long ksys_listxattrat(int dfd, const char *pathname, unsigned int at_flags, char *list, size_t size);
long ksys_removexattrat(int dfd, const char *pathname, unsigned int at_flags, const char *name);

// ---- The in-memory store ------------------------------------------------------------------------------

// A resizable hash table of simple_xattr records by full name (fs/xattr.cpp), allocated by
// simple_xattrs_alloc.
struct simple_xattrs;

struct simple_xattr {
    rhash_head hash_node;
    rcu_head rcu;
    char *name; // a separate allocation
    u32 size;
    char value[];
};

// Counters an owner keeps over its stores.
struct simple_xattr_limits {
    atomic_t nr_xattrs;
    atomic_t xattr_size;
};
constexpr int SIMPLE_XATTR_MAX_NR = 128;
constexpr int SIMPLE_XATTR_MAX_SIZE = 0x20000;

inline void simple_xattr_limits_init(simple_xattr_limits *limits)
{
    atomic_set(&limits->nr_xattrs, 0);
    atomic_set(&limits->xattr_size, 0);
}

// The space one attribute is charged: 40 + the name's length + the value size.
size_t simple_xattr_space(const char *name, size_t size);

int simple_xattrs_init(simple_xattrs *xattrs);
simple_xattrs *simple_xattrs_alloc();
// The store, made when a value is about to be set; NULL (or -ENODATA for a replace-only
// request) when there is none and nothing would be stored.  Under the inode lock.
simple_xattrs *simple_xattrs_lazy_alloc(simple_xattrs **store, const void *value, int flags);
// Frees every record and the table (a store from simple_xattrs_alloc is then kfree'd by its
// owner); *freed_space (when given) gets the space the records took.
void simple_xattrs_free(simple_xattrs *xattrs, size_t *freed_space);

simple_xattr *simple_xattr_alloc(const void *value, size_t size);
void simple_xattr_free(simple_xattr *xattr);
void simple_xattr_free_rcu(simple_xattr *xattr);
int simple_xattr_get(simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
// The replaced or removed record (the caller frees it after a grace period), NULL, or an error
// pointer.
simple_xattr *simple_xattr_set(simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags);
int simple_xattr_set_limited(simple_xattrs *xattrs, simple_xattr_limits *limits, const char *name,
                             const void *value, size_t size, int flags);
int simple_xattr_add(simple_xattrs *xattrs, simple_xattr *xattr);
ssize_t simple_xattr_list(inode *inode, simple_xattrs *xattrs, char *buffer, size_t size);

} // namespace vorel
