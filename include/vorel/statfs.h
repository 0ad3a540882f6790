// File-system totals (fs/statfs.cpp): the record a super block's statfs slot fills, the path
// and descriptor forms around it and the statfs, statfs64 and ustat calls.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct dentry;
struct path;
struct pt_regs;

// The totals of a file system: the same 88 bytes as the statfs64 user record.  A zero fragment
// size is taken as the block size; f_flags holds the mount flags (ST_* of the user header).
struct fs_fsid {
    u32 val[2];
};
struct kstatfs {
    u32 f_type;
    s32 f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    fs_fsid f_fsid;
    u32 f_namelen;
    s32 f_frsize;
    u32 f_flags;
    u32 f_spare[4];
};
static_assert(sizeof(kstatfs) == 88 && __builtin_offsetof(kstatfs, f_fsid) == 48 &&
              __builtin_offsetof(kstatfs, f_spare) == 68);

// The totals of the path's file system with the mount's and super block's flags: 0, -ENOSYS
// without a statfs slot, or the slot's error.
int vfs_statfs(const path *path, kstatfs *buf);
// The file-system id of the dentry's file system (zeroed when the totals cannot be had).
int vfs_get_fsid(dentry *dentry, fs_fsid *fsid);

// statfs 99, fstatfs 100 (64-byte record), statfs64 252, fstatfs64 253 (88 bytes, the size
// argument 88), ustat 62 (by device number in the new encoding).
long sys_statfs(const pt_regs *regs);
long sys_fstatfs(const pt_regs *regs);
long sys_statfs64(const pt_regs *regs);
long sys_fstatfs64(const pt_regs *regs);
long sys_ustat(const pt_regs *regs);
int user_statfs(const char *user_name, kstatfs *st);
int fd_statfs(int fd, kstatfs *st);

} // namespace vorel
