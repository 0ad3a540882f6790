// The open-file record and the I/O control block, in the least form the in-memory file systems
// (seq_file, kernfs) use before mounts, inodes and dentries exist: the mode bits, the position,
// the private-data pointer and the operations a kernel-side open installs.
#pragma once

#include <vorel/types.h>
#include <vorel/uidgid.h>

namespace vorel {

struct inode;
struct address_space;
struct cred;
struct kiocb;
struct iov_iter;

using fmode_t = unsigned int;
using umode_t = u16;

constexpr fmode_t FMODE_READ = 0x1;
constexpr fmode_t FMODE_WRITE = 0x2;
constexpr fmode_t FMODE_LSEEK = 0x4;
constexpr fmode_t FMODE_PREAD = 0x8;
constexpr fmode_t FMODE_PWRITE = 0x10;

// The whence values and the file type bits of a mode, as the user interface defines them
// (uapi/vorel/fcntl.h, uapi/vorel/stat.h; the same text, so either may come first).
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif
#ifndef S_IFMT
#define S_IFMT 0xf000
#define S_IFDIR 0x4000
#define S_IFREG 0x8000
#define S_IFLNK 0xa000
#endif
constexpr umode_t MODE_ISGID = 0002000;
constexpr umode_t S_IALLUGO = 0007777;
constexpr umode_t S_IRUGO = 0444;
constexpr umode_t S_IWUGO = 0222;

struct file_operations {
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read_iter)(kiocb *, iov_iter *);
    ssize_t (*write_iter)(kiocb *, iov_iter *);
    int (*open)(inode *, struct file *);
    int (*release)(inode *, struct file *);
    // Byte-stream access of character devices: the user buffer, its length and the position.
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
};

struct file {
    const file_operations *f_op;
    fmode_t f_mode;
    loff_t f_pos;
    void *private_data;
    address_space *f_mapping;
    const cred *f_cred; // the opener's credentials (referenced)
};

// Marks the file as having no position: no seek, no positioned reads or writes.
inline int nonseekable_open(inode *, struct file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

constexpr int IOCB_NOWAIT = 0x8;

struct kiocb {
    struct file *ki_filp;
    loff_t ki_pos;
    int ki_flags;
    u16 ki_ioprio;
};

inline void init_sync_kiocb(kiocb *kiocb, struct file *filp)
{
    kiocb->ki_filp = filp;
    kiocb->ki_pos = 0;
    kiocb->ki_flags = 0;
    kiocb->ki_ioprio = 0;
}

// A file-system type: its name and whether it needs a block device.
constexpr int FS_REQUIRES_DEV = 1;
struct file_system_type {
    const char *name;
    int fs_flags;
};
// The registered type of that name (referenced), or null; put_filesystem drops the reference.
file_system_type *get_fs_type(const char *name);
void put_filesystem(file_system_type *fs);
// The names of the registered types that need a block device, each zero-terminated, one after
// another in buf; the number of names.
int list_bdev_fs_names(char *buf, size_t size);
// The file at path, opened with the open flags, or an error pointer.
struct file *filp_open(const char *filename, int flags, umode_t mode);

// Start-up of the VFS caches and of the mount tree (which starts kernfs and sysfs).
void vfs_caches_init();
void mnt_init();

// Copies up to count bytes of the available ones from the position on and advances it: the
// bytes copied, 0 at or past the end, -EINVAL for a negative position (fs/libfs.cpp).
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
// The same into user memory: the bytes copied (fewer where the user buffer ends in a fault),
// 0 at or past the end or for a count of 0, -EFAULT when nothing could be copied
// (fs/libfs_user.cpp).
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

} // namespace vorel
