// sysfs files opened through the VFS, for tests and the test image's routines: one internal
// mount of "sysfs" made on first use and kept, and opens by path below its root, so reads,
// writes, seeks and closes take the path a user program's calls take.
#pragma once

#include <vorel/err.h>
#include <vorel/errno.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/path.h>
#include <vorel/sysfs.h>

namespace vorel {

// The kept mount of sysfs (or its error pointer).
inline vfsmount *sysfs_test_mnt()
{
    static vfsmount *mnt;
    if (!mnt || IS_ERR(mnt))
        mnt = kern_mount(&sysfs_fs_type);
    return mnt;
}

// Opens the file at the path below the sysfs root (leading slashes allowed) with the open(2)
// flags: the file or an error pointer.
inline struct file *sysfs_open(const char *p, int flags)
{
    vfsmount *mnt = sysfs_test_mnt();
    if (IS_ERR(mnt))
        return ERR_CAST<struct file>(mnt);
    while (*p == '/')
        p++;
    path root = {mnt, mnt->mnt_root};
    return file_open_root(&root, *p ? p : ".", flags, 0);
}

// The open mode of the FMODE_ bits, for callers that think in them.
inline int sysfs_open_flags(fmode_t mode)
{
    if ((mode & FMODE_READ) && (mode & FMODE_WRITE))
        return O_RDWR;
    return (mode & FMODE_WRITE) ? O_WRONLY : O_RDONLY;
}

// Reads at the file's position (advancing it), or at pos when it is not negative.
inline ssize_t sysfs_read(struct file *f, void *buf, size_t len) { return kernel_read(f, buf, len, &f->f_pos); }
inline ssize_t sysfs_write(struct file *f, const void *buf, size_t len) { return kernel_write(f, buf, len, &f->f_pos); }
inline ssize_t sysfs_pread(struct file *f, void *buf, size_t len, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    return kernel_read(f, buf, len, &pos);
}
inline ssize_t sysfs_pwrite(struct file *f, const void *buf, size_t len, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    return kernel_write(f, buf, len, &pos);
}
// The close runs the release at once.
inline void sysfs_close(struct file *f) { fput_close_sync(f); }

} // namespace vorel
