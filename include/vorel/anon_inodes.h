// Anonymous inode files (fs/anon_inodes.cpp): files handed to programs as descriptors without a
// name in any directory (event polls, counters, signal and timer descriptors, notification
// instances).  They share one inode of the internal "anon_inodefs" file system unless the caller
// asks for a private inode.  Only the access mode and non-blocking bits of the flags (0x803)
// reach the file; close-on-exec reaches the descriptor.
#pragma once

#include <vorel/fs.h>
#include <vorel/types.h>

namespace vorel {

struct iattr;
struct mnt_idmap;
struct path;
struct stat_attrs;

struct file *anon_inode_getfile(const char *name, const file_ops *fops, void *priv, int flags);
struct file *anon_inode_getfile_fmode(const char *name, const file_ops *fops, void *priv, int flags,
                                      fmode_t f_mode);
struct file *anon_inode_create_getfile(const char *name, const file_ops *fops, void *priv, int flags,
                                       const inode *context_inode);
int anon_inode_getfd(const char *name, const file_ops *fops, void *priv, int flags);
// anon_inode_getfd with mode bits added to the file before its descriptor is installed.
int anon_inode_getfd_fmode(const char *name, const file_ops *fops, void *priv, int flags, fmode_t f_mode);
int anon_inode_create_getfd(const char *name, const file_ops *fops, void *priv, int flags,
                            const inode *context_inode);
inode *anon_inode_make_secure_inode(super_block *sb, const char *name, const inode *context_inode);
int anon_inode_setattr(struct mnt_idmap *idmap, dentry *dentry, iattr *attr);
int anon_inode_getattr(struct mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask,
                       unsigned int query_flags);

// The boot step: the internal mount and the shared inode (a failure stops the system).
int anon_inode_init();

// The null file system: one immutable, permanently empty directory, the bottom of the initial
// mount namespace.
constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;
constexpr unsigned long NULL_FS_MAGIC = 0x4e554c4c;
extern fs_type nullfs_fs_type;

} // namespace vorel
