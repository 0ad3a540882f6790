// File attribute flags (fs/file_attr.cpp): the kernel record a file system's fileattr_get and
// fileattr_set slots exchange, with the flag word and the extended view kept in step; the
// checks of a change, the four ioctls and the two system calls.  File-system error reports
// (fs/fserror.cpp): what a file system or the I/O paths call to announce an error.
#pragma once

#include <uapi/vorel/fs.h>
#include <vorel/fs_types.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct dentry;
struct file;
struct inode;
struct mnt_idmap;
struct super_block;
struct pt_regs;

struct file_kattr {
    u32 flags;          // the flag word
    u32 fsx_xflags;     // the extended flags
    u32 fsx_extsize;
    u32 fsx_nextents;
    u32 fsx_projid;
    u32 fsx_cowextsize;
    bool flags_valid;   // the caller gave (or asks for) the flag word
    bool fsx_valid;     // the caller gave (or asks for) the extended view
};

// A record built from one view, the other derived through the common bits.
void fileattr_fill_xflags(file_kattr *fa, u32 xflags);
void fileattr_fill_flags(file_kattr *fa, u32 flags);

// 0 or an error; -ENOIOCTLCMD when the inode has no fileattr_get (or fileattr_set).
int vfs_fileattr_get(struct dentry *dentry, file_kattr *fa);
int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, file_kattr *fa);

// The four attribute ioctls; the argument is the user record's address.
int ioctl_getflags(struct file *file, unsigned int *argp);
int ioctl_setflags(struct file *file, unsigned int *argp);
int ioctl_fsgetxattr(struct file *file, void *argp);
int ioctl_fssetxattr(struct file *file, void *argp);

long sys_file_getattr(const pt_regs *regs);
long sys_file_setattr(const pt_regs *regs);

// The error kinds the I/O paths report.
constexpr int FSERR_BUFFERED_READ = 0;
constexpr int FSERR_BUFFERED_WRITE = 1;
constexpr int FSERR_DIRECTIO_READ = 2;
constexpr int FSERR_DIRECTIO_WRITE = 3;

// One error report, as the worker hands it to the file system's report_error hook: the inode
// (referenced, or none), the range, the kind and the negative error.
struct fserror_event {
    work_item work;
    super_block *sb;
    struct inode *inode;
    s64 pos;
    u64 len;
    unsigned int type;
    int error;
};

// Queues a report for the worker (on the system workqueue), which delivers it to the file
// system's report_error hook and as an error event; a report that cannot be taken (reports
// refused, the instance not active, no pool element with gfp, the inode going away) is lost,
// with a rate-limited message.
void fserror_report(super_block *sb, struct inode *inode, unsigned int type, s64 pos, u64 len, int error, gfp_t gfp);
// Start-up (fs level): the pool of 32 reports.
int fserror_init();

} // namespace vorel
