// The export code (fs/exportfs): handles made by a file system's export operations, and
// dentries found again from them.  Lengths are in 32-bit words.
#pragma once

#include <vorel/path.h>
#include <vorel/types.h>

namespace vorel {

struct dentry;
struct inode;
struct fid;
struct vfsmount;
struct pt_regs;

// Encoder flags.
constexpr int EXPORT_FH_CONNECTABLE = 0x1;
constexpr int EXPORT_FH_FID = 0x2;
// Decoder flags.
constexpr int EXPORT_FH_DIR_ONLY = 0x4;
// The generic identifier-only handle of a file system without export operations.
constexpr int FILEID_INO64_GEN = 0x81;

// The handle type (255 when max_len words are too few: *max_len then holds the words needed),
// or a negative error (-EOPNOTSUPP without an encoder).
int exportfs_encode_fh(dentry *dentry, fid *fid, int *max_len, int flags);
// The handle of an inode (with its parent's for a connectable one), as exportfs_encode_fh;
// -EINVAL for a type with any of bits 16-31 set.
int exportfs_encode_inode_fh(struct inode *inode, fid *fid, int *max_len, struct inode *parent, int flags);
// The name of child in the directory dir (at most 255 bytes, NUL-terminated in name): the file
// system's get_name, else a search of the listing by inode number; 0 or a negative error.
int exportfs_get_name(vfsmount *mnt, dentry *dir, char *name, dentry *child);
// The dentry of a handle, connected to the tree when acceptable is given; a referenced dentry
// that acceptable(context, dentry) accepts, null when the file system finds nothing, or an
// error pointer (-EINVAL for a type with bits 16-31 set).
dentry *exportfs_decode_fh_raw(vfsmount *mnt, fid *fid, int fh_len, int fileid_type, unsigned int flags,
                               int (*acceptable)(void *, dentry *), void *context);
// exportfs_decode_fh_raw with no flags, every failure but -ENOMEM reported as -ESTALE.
dentry *exportfs_decode_fh(vfsmount *mnt, fid *fid, int fh_len, int fileid_type,
                           int (*acceptable)(void *, dentry *), void *context);

// File handles (fs/fhandle.cpp): the decode context of open_by_handle_at, which an export
// table's permission method may fill itself.
constexpr unsigned int HANDLE_CHECK_PERMS = 0x1;
constexpr unsigned int HANDLE_CHECK_SUBTREE = 0x2;
struct handle_to_path_ctx {
    path root;             // the anchor
    unsigned int flags;    // HANDLE_CHECK_*
    unsigned int fh_flags; // the decoder flags
};
// 1 to accept a decoded dentry, 0 to refuse it (context: a handle_to_path_ctx).
int vfs_dentry_acceptable(void *context, dentry *dentry);
long sys_name_to_handle_at(const pt_regs *regs);
long sys_open_by_handle_at(const pt_regs *regs);

} // namespace vorel
