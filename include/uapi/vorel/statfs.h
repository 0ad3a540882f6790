// File-system totals as user programs read them: the records of statfs, statfs64 and ustat
// (big-endian, each field aligned to its size) and the mount flags they report.
#pragma once

#include <uapi/vorel/types.h>

// The record of statfs 99 and fstatfs 100 (64 bytes): every field 32 bits.
struct statfs {
    __u32 f_type;
    __u32 f_bsize;
    __u32 f_blocks;
    __u32 f_bfree;
    __u32 f_bavail;
    __u32 f_files;
    __u32 f_ffree;
    __u32 f_fsid[2];
    __u32 f_namelen;
    __u32 f_frsize;
    __u32 f_flags;
    __u32 f_spare[4];
};

// The record of statfs64 252 and fstatfs64 253 (88 bytes; the size argument must be 88).
struct statfs64 {
    __u32 f_type;
    __u32 f_bsize;
    __u64 f_blocks;
    __u64 f_bfree;
    __u64 f_bavail;
    __u64 f_files;
    __u64 f_ffree;
    __u32 f_fsid[2];
    __u32 f_namelen;
    __u32 f_frsize;
    __u32 f_flags;
    __u32 f_spare[4];
};

// The record of ustat 62 (20 bytes): the low words of the free blocks and free files.
struct ustat {
    __u32 f_tfree;
    __u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};

// Mount flags in f_flags; ST_VALID is always set.
#define ST_RDONLY 0x1
#define ST_NOSUID 0x2
#define ST_NODEV 0x4
#define ST_NOEXEC 0x8
#define ST_SYNCHRONOUS 0x10
#define ST_VALID 0x20
#define ST_MANDLOCK 0x40
#define ST_NOATIME 0x400
#define ST_NODIRATIME 0x800
#define ST_RELATIME 0x1000
#define ST_NOSYMFOLLOW 0x2000

#ifdef __cplusplus
#define VOREL_AT(rec, field, off) static_assert(__builtin_offsetof(struct rec, field) == (off))
static_assert(sizeof(struct statfs) == 64);
VOREL_AT(statfs, f_type, 0);
VOREL_AT(statfs, f_bsize, 4);
VOREL_AT(statfs, f_blocks, 8);
VOREL_AT(statfs, f_bfree, 12);
VOREL_AT(statfs, f_bavail, 16);
VOREL_AT(statfs, f_files, 20);
VOREL_AT(statfs, f_ffree, 24);
VOREL_AT(statfs, f_fsid, 28);
VOREL_AT(statfs, f_namelen, 36);
VOREL_AT(statfs, f_frsize, 40);
VOREL_AT(statfs, f_flags, 44);
VOREL_AT(statfs, f_spare, 48);
static_assert(sizeof(struct statfs64) == 88);
VOREL_AT(statfs64, f_type, 0);
VOREL_AT(statfs64, f_bsize, 4);
VOREL_AT(statfs64, f_blocks, 8);
VOREL_AT(statfs64, f_bfree, 16);
VOREL_AT(statfs64, f_bavail, 24);
VOREL_AT(statfs64, f_files, 32);
VOREL_AT(statfs64, f_ffree, 40);
VOREL_AT(statfs64, f_fsid, 48);
VOREL_AT(statfs64, f_namelen, 56);
VOREL_AT(statfs64, f_frsize, 60);
VOREL_AT(statfs64, f_flags, 64);
VOREL_AT(statfs64, f_spare, 68);
static_assert(sizeof(struct ustat) == 20);
VOREL_AT(ustat, f_tfree, 0);
VOREL_AT(ustat, f_tinode, 4);
VOREL_AT(ustat, f_fname, 8);
VOREL_AT(ustat, f_fpack, 14);
#undef VOREL_AT
#endif
