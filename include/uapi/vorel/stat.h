// File attributes as user programs read them: the mode's type bits, the four generations of
// records (the old 32-byte record, the 72-byte record, stat64 and statx; big-endian, each field
// aligned to its size) and the statx mask and attribute bits.
#pragma once

#include <uapi/vorel/types.h>

// File type in the mode: (mode & S_IFMT) >> 12 is the type code.
#define S_IFMT 0xf000
#define S_IFIFO 0x1000
#define S_IFCHR 0x2000
#define S_IFDIR 0x4000
#define S_IFBLK 0x6000
#define S_IFREG 0x8000
#define S_IFLNK 0xa000
#define S_IFSOCK 0xc000

// Device numbers in stat64's device fields (the low word) and in mknod's argument: minor
// bits 0-7 in bits 0-7, the major in bits 8-19, minor bits 8-19 in bits 20-31.
#define VOREL_DEV_ENCODE(major, minor)                                                             \
    (((unsigned)(minor) & 0xffu) | ((unsigned)(major) << 8) | (((unsigned)(minor) & ~0xffu) << 12))

// The record of stat 18, lstat 84 and fstat 28 (32 bytes): device numbers in the old 16-bit
// encoding ((major << 8) | minor), owner and group in their low 16 bits, times in seconds.
struct stat_old {
    __u16 st_dev;
    __u16 st_ino;
    __u16 st_mode;
    __u16 st_nlink;
    __u16 st_uid;
    __u16 st_gid;
    __u16 st_rdev;
    __u16 st_pad0;
    __u32 st_size;
    __u32 st_atime_sec;
    __u32 st_mtime_sec;
    __u32 st_ctime_sec;
};

// The record of newstat 106, newlstat 107 and newfstat 108 (72 bytes).
struct stat {
    __u32 st_dev;
    __u32 st_ino;
    __u32 st_mode;
    __u16 st_nlink;
    __u16 st_pad0;
    __u32 st_uid;
    __u32 st_gid;
    __u32 st_rdev;
    __u32 st_size;
    __u32 st_blksize;
    __u32 st_blocks;
    __u32 st_atime_sec;
    __u32 st_atime_nsec;
    __u32 st_mtime_sec;
    __u32 st_mtime_nsec;
    __u32 st_ctime_sec;
    __u32 st_ctime_nsec;
    __u32 st_pad1[2];
};

// The record of stat64, lstat64, fstat64 and fstatat64 (104 bytes).
struct stat64 {
    __u64 st_dev;
    __u64 st_ino;
    __u32 st_mode;
    __u32 st_nlink;
    __u32 st_uid;
    __u32 st_gid;
    __u64 st_rdev;
    __u64 st_pad0;
    __s64 st_size;
    __u32 st_blksize;
    __u32 st_pad1;
    __u64 st_blocks;
    __u32 st_atime_sec;
    __u32 st_atime_nsec;
    __u32 st_mtime_sec;
    __u32 st_mtime_nsec;
    __u32 st_ctime_sec;
    __u32 st_ctime_nsec;
    __u32 st_pad2[2];
};

// A statx time stamp (16 bytes).
struct statx_timestamp {
    __s64 tv_sec;
    __u32 tv_nsec;
    __u32 tv_pad;
};

// The record of statx (256 bytes).
struct statx {
    __u32 stx_mask;
    __u32 stx_blksize;
    __u64 stx_attributes;
    __u32 stx_nlink;
    __u32 stx_uid;
    __u32 stx_gid;
    __u16 stx_mode;
    __u16 stx_pad0;
    __u64 stx_ino;
    __u64 stx_size;
    __u64 stx_blocks;
    __u64 stx_attributes_mask;
    struct statx_timestamp stx_atime;
    struct statx_timestamp stx_btime;
    struct statx_timestamp stx_ctime;
    struct statx_timestamp stx_mtime;
    __u32 stx_rdev_major;
    __u32 stx_rdev_minor;
    __u32 stx_dev_major;
    __u32 stx_dev_minor;
    __u64 stx_mnt_id;
    __u32 stx_dio_mem_align;
    __u32 stx_dio_offset_align;
    __u64 stx_subvol;
    __u32 stx_untorn_write_unit_min;
    __u32 stx_untorn_write_unit_max;
    __u32 stx_untorn_write_segments_max;
    __u32 stx_dio_read_offset_align;
    __u32 stx_untorn_write_unit_max_opt;
    __u32 stx_pad1[17];
};

// statx mask bits, requested and reported.
#define STATX_TYPE 0x1
#define STATX_MODE 0x2
#define STATX_NLINK 0x4
#define STATX_UID 0x8
#define STATX_GID 0x10
#define STATX_ATIME 0x20
#define STATX_MTIME 0x40
#define STATX_CTIME 0x80
#define STATX_INO 0x100
#define STATX_SIZE 0x200
#define STATX_BLOCKS 0x400
#define STATX_BASIC_STATS 0x7ff
#define STATX_BTIME 0x800
#define STATX_MNT_ID 0x1000
#define STATX_DIO_ALIGN 0x2000
#define STATX_MNT_ID_UNIQUE 0x4000
#define STATX_SUBVOL 0x8000
#define STATX_UNTORN_WRITE 0x10000
#define STATX_DIO_READ_ALIGN 0x20000

// statx attribute bits.
#define STATX_ATTR_IMMUTABLE 0x10
#define STATX_ATTR_APPEND 0x20
#define STATX_ATTR_AUTOMOUNT 0x1000
#define STATX_ATTR_MOUNT_ROOT 0x2000
#define STATX_ATTR_DIRECT_ACCESS 0x200000
#define STATX_ATTR_UNTORN_WRITE 0x400000

// statx sync type in the flags.
#define AT_SYNC_TYPE_MASK 0x6000
#define AT_FORCE_SYNC 0x2000
#define AT_DONT_SYNC 0x4000

#ifdef __cplusplus
#define VOREL_AT(rec, field, off) static_assert(__builtin_offsetof(struct rec, field) == (off))
static_assert(sizeof(struct stat_old) == 32);
VOREL_AT(stat_old, st_dev, 0);
VOREL_AT(stat_old, st_ino, 2);
VOREL_AT(stat_old, st_mode, 4);
VOREL_AT(stat_old, st_nlink, 6);
VOREL_AT(stat_old, st_uid, 8);
VOREL_AT(stat_old, st_gid, 10);
VOREL_AT(stat_old, st_rdev, 12);
VOREL_AT(stat_old, st_pad0, 14);
VOREL_AT(stat_old, st_size, 16);
VOREL_AT(stat_old, st_atime_sec, 20);
VOREL_AT(stat_old, st_mtime_sec, 24);
VOREL_AT(stat_old, st_ctime_sec, 28);
static_assert(sizeof(struct stat) == 72);
VOREL_AT(stat, st_dev, 0);
VOREL_AT(stat, st_ino, 4);
VOREL_AT(stat, st_mode, 8);
VOREL_AT(stat, st_nlink, 12);
VOREL_AT(stat, st_pad0, 14);
VOREL_AT(stat, st_uid, 16);
VOREL_AT(stat, st_gid, 20);
VOREL_AT(stat, st_rdev, 24);
VOREL_AT(stat, st_size, 28);
VOREL_AT(stat, st_blksize, 32);
VOREL_AT(stat, st_blocks, 36);
VOREL_AT(stat, st_atime_sec, 40);
VOREL_AT(stat, st_atime_nsec, 44);
VOREL_AT(stat, st_mtime_sec, 48);
VOREL_AT(stat, st_mtime_nsec, 52);
VOREL_AT(stat, st_ctime_sec, 56);
VOREL_AT(stat, st_ctime_nsec, 60);
VOREL_AT(stat, st_pad1, 64);
static_assert(sizeof(struct stat64) == 104);
VOREL_AT(stat64, st_dev, 0);
VOREL_AT(stat64, st_ino, 8);
VOREL_AT(stat64, st_mode, 16);
VOREL_AT(stat64, st_nlink, 20);
VOREL_AT(stat64, st_uid, 24);
VOREL_AT(stat64, st_gid, 28);
VOREL_AT(stat64, st_rdev, 32);
VOREL_AT(stat64, st_pad0, 40);
VOREL_AT(stat64, st_size, 48);
VOREL_AT(stat64, st_blksize, 56);
VOREL_AT(stat64, st_pad1, 60);
VOREL_AT(stat64, st_blocks, 64);
VOREL_AT(stat64, st_atime_sec, 72);
VOREL_AT(stat64, st_atime_nsec, 76);
VOREL_AT(stat64, st_mtime_sec, 80);
VOREL_AT(stat64, st_mtime_nsec, 84);
VOREL_AT(stat64, st_ctime_sec, 88);
VOREL_AT(stat64, st_ctime_nsec, 92);
VOREL_AT(stat64, st_pad2, 96);
static_assert(sizeof(struct statx_timestamp) == 16);
VOREL_AT(statx_timestamp, tv_nsec, 8);
VOREL_AT(statx_timestamp, tv_pad, 12);
static_assert(sizeof(struct statx) == 256);
VOREL_AT(statx, stx_mask, 0);
VOREL_AT(statx, stx_blksize, 4);
VOREL_AT(statx, stx_attributes, 8);
VOREL_AT(statx, stx_nlink, 16);
VOREL_AT(statx, stx_uid, 20);
VOREL_AT(statx, stx_gid, 24);
VOREL_AT(statx, stx_mode, 28);
VOREL_AT(statx, stx_pad0, 30);
VOREL_AT(statx, stx_ino, 32);
VOREL_AT(statx, stx_size, 40);
VOREL_AT(statx, stx_blocks, 48);
VOREL_AT(statx, stx_attributes_mask, 56);
VOREL_AT(statx, stx_atime, 64);
VOREL_AT(statx, stx_btime, 80);
VOREL_AT(statx, stx_ctime, 96);
VOREL_AT(statx, stx_mtime, 112);
VOREL_AT(statx, stx_rdev_major, 128);
VOREL_AT(statx, stx_rdev_minor, 132);
VOREL_AT(statx, stx_dev_major, 136);
VOREL_AT(statx, stx_dev_minor, 140);
VOREL_AT(statx, stx_mnt_id, 144);
VOREL_AT(statx, stx_dio_mem_align, 152);
VOREL_AT(statx, stx_dio_offset_align, 156);
VOREL_AT(statx, stx_subvol, 160);
VOREL_AT(statx, stx_untorn_write_unit_min, 168);
VOREL_AT(statx, stx_untorn_write_unit_max, 172);
VOREL_AT(statx, stx_untorn_write_segments_max, 176);
VOREL_AT(statx, stx_dio_read_offset_align, 180);
VOREL_AT(statx, stx_untorn_write_unit_max_opt, 184);
VOREL_AT(statx, stx_pad1, 188);
#undef VOREL_AT
#endif
