// File attributes (fs/stat.cpp): the attribute record that getattr slots fill and the stat
// calls copy out, its generic fill and the lookups around it; the byte accounting of inodes,
// the conversions between mode bits, file-type codes and directory-entry types, and readlink.
#pragma once

#include <vorel/time64.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>

namespace vorel {

struct inode;
struct pt_regs;
struct path;
struct mnt_idmap;
struct filename;

// The attributes of a file, zeroed before a fill.  result_mask holds the statx mask bits of the
// fields that are valid; device numbers are in the internal encoding (major << 20 | minor); the
// owner and group are seen through the mount's id mapping.
struct stat_attrs {
    u32 result_mask;
    u16 mode;
    u32 nlink;
    u32 blksize;
    u64 attributes;
    u64 attributes_mask;
    u64 ino;
    u32 dev;
    u32 rdev;
    kuid_t uid;
    kgid_t gid;
    s64 size;
    timespec64 atime;
    timespec64 mtime;
    timespec64 ctime;
    timespec64 btime;
    u64 blocks;
    u64 mnt_id;
    u64 change_cookie;
    u64 subvol;
    u32 dio_mem_align;
    u32 dio_offset_align;
    u32 dio_read_offset_align;
    u32 atomic_write_unit_min;
    u32 atomic_write_unit_max;
    u32 atomic_write_unit_max_opt;
    u32 atomic_write_segments_max;
};

// Mask bits: the basic fields (0x7ff), the mount ids, the direct-I/O alignments and the untorn
// write limits, as the user header gives them; the internal change cookie, never accepted from
// user space nor reported; the reserved bit, refused.
constexpr u32 SX_BASIC_STATS = 0x7ff;
constexpr u32 SX_ATIME = 0x20;
constexpr u32 SX_MTIME = 0x40;
constexpr u32 SX_CTIME = 0x80;
constexpr u32 SX_BTIME = 0x800;
constexpr u32 SX_MNT_ID = 0x1000;
constexpr u32 SX_DIO_ALIGN = 0x2000;
constexpr u32 SX_MNT_ID_UNIQUE = 0x4000;
constexpr u32 SX_UNTORN_WRITE = 0x10000;
constexpr u32 SX_CHANGE_COOKIE = 0x40000000;
constexpr u32 SX_RESERVED = 0x80000000;
// Attribute bits.
constexpr u64 SX_ATTR_IMMUTABLE = 0x10;
constexpr u64 SX_ATTR_APPEND = 0x20;
constexpr u64 SX_ATTR_NODUMP = 0x40;
constexpr u64 SX_ATTR_AUTOMOUNT = 0x1000;
constexpr u64 SX_ATTR_MOUNT_ROOT = 0x2000;
constexpr u64 SX_ATTR_DAX = 0x200000;
constexpr u64 SX_ATTR_UNTORN_WRITE = 0x400000;

// Device numbers in user records: the old 16-bit encoding and the new 32-bit one (minor bits
// 0-7, the major in bits 8-19, minor bits 8-19 in bits 20-31).
constexpr u16 old_encode_dev(u32 dev) { return u16(((dev >> 20) << 8) | (dev & 0xfffff)); }
constexpr u32 new_encode_dev(u32 dev)
{
    u32 major = dev >> 20, minor = dev & 0xfffff;
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// Fills the basic fields from the inode (owner and group through idmap); on multigrain inodes
// the change and modification times only when the request asks for either.
void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, inode *inode, stat_attrs *stat);
// Immutable and append-only as attributes, for file systems' getattr slots.
void generic_fill_statx_attr(inode *inode, stat_attrs *stat);
void generic_fill_statx_atomic_writes(stat_attrs *stat, unsigned int unit_min, unsigned int unit_max,
                                      unsigned int unit_max_opt);
// The attributes of a path: the inode's getattr slot or the generic fill; 0 or its error.  Only
// the sync-type bits of the query flags reach the slot.
int vfs_getattr_nosec(const path *path, stat_attrs *stat, u32 request_mask, unsigned int query_flags);
int vfs_getattr(const path *path, stat_attrs *stat, u32 request_mask, unsigned int query_flags);
// By name (the "at" flags 0x100, 0x800, 0x1000 and the sync type; others -EINVAL), with the
// mount id and the mount-root attribute; a stale result is retried once with revalidation.
int vfs_statx(int dfd, filename *name, int flags, stat_attrs *stat, u32 request_mask);
// By descriptor (path-only files too; -EBADF without one), and by user name relative to a
// descriptor (an absent or empty name with AT_EMPTY_PATH_OK and a descriptor: the descriptor).
int vfs_fstat(int fd, stat_attrs *stat);
int vfs_fstatat(int dfd, const char *user_name, stat_attrs *stat, int flags);

// The stat calls: the old record (stat 18, lstat 84, fstat 28), the 72-byte record (newstat
// 106, newlstat 107, newfstat 108), stat64 (195, 196, 197, fstatat64 291) and statx 383.
long sys_stat(const pt_regs *regs);
long sys_lstat(const pt_regs *regs);
long sys_fstat(const pt_regs *regs);
long sys_newstat(const pt_regs *regs);
long sys_newlstat(const pt_regs *regs);
long sys_newfstat(const pt_regs *regs);
long sys_stat64(const pt_regs *regs);
long sys_lstat64(const pt_regs *regs);
long sys_fstat64(const pt_regs *regs);
long sys_fstatat64(const pt_regs *regs);
long sys_statx(const pt_regs *regs);
long do_statx(int dfd, const char *user_name, unsigned int flags, unsigned int mask, void *buffer);
// do_statx with the name already taken (none: the descriptor itself); the name stays the caller's.
long do_statx_filename(int dfd, filename *name, unsigned int flags, unsigned int mask, void *buffer);

// An inode's allocated space: 512-byte blocks plus a remainder of bytes below 512.  The plain
// forms hold the inode's spin lock; the double-underscore forms and inode_set_bytes expect the
// caller to hold it.
void __inode_add_bytes(inode *inode, loff_t bytes);
void __inode_sub_bytes(inode *inode, loff_t bytes);
void inode_add_bytes(inode *inode, loff_t bytes);
void inode_sub_bytes(inode *inode, loff_t bytes);
loff_t __inode_get_bytes(const inode *inode);
loff_t inode_get_bytes(inode *inode);
void inode_set_bytes(inode *inode, loff_t bytes);

// File-type codes: 0 unknown, 1 regular, 2 directory, 3 character device, 4 block device,
// 5 FIFO, 6 socket, 7 symbolic link.
constexpr unsigned char FT_UNKNOWN = 0, FT_REG_FILE = 1, FT_DIR = 2, FT_CHRDEV = 3, FT_BLKDEV = 4, FT_FIFO = 5,
                        FT_SOCK = 6, FT_SYMLINK = 7, FT_MAX = 8;
unsigned char fs_umode_to_ftype(umode_t mode);
unsigned char fs_ftype_to_dtype(unsigned int filetype);
unsigned char fs_umode_to_dtype(umode_t mode);

// readlink 85 and readlinkat 296: the bytes of the link's target copied; -EINVAL for a size
// of 0 or less or a name that is not a link (-ENOENT for an empty name).
long sys_readlink(const pt_regs *regs);
long sys_readlinkat(const pt_regs *regs);
long do_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz);

} // namespace vorel
