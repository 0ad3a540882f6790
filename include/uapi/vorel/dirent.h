// Directory entries as getdents64, getdents and old_readdir store them, and the entry types.
#pragma once

#include <uapi/vorel/types.h>

#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

// One getdents64 record: d_reclen bytes, a multiple of 8; the name ends with a NUL.
struct dirent64 {
    __u64 d_ino;
    __s64 d_off; // position of the next entry
    __u16 d_reclen;
    __u8 d_type;
    char d_name[];
};

// One getdents record: d_reclen bytes, a multiple of 4; the name ends with a NUL and the entry
// type is the record's last byte.
struct dirent_record {
    __u32 d_ino;
    __u32 d_off; // position of the next entry, low 32 bits
    __u16 d_reclen;
    char d_name[];
};

// The one record of old_readdir: the entry's own position and the name's length.
struct old_dirent_record {
    __u32 d_ino;
    __u32 d_offset;
    __u16 d_namlen;
    char d_name[];
};

#ifdef __cplusplus
static_assert(__builtin_offsetof(struct dirent_record, d_off) == 4 &&
              __builtin_offsetof(struct dirent_record, d_reclen) == 8 &&
              __builtin_offsetof(struct dirent_record, d_name) == 10);
static_assert(__builtin_offsetof(struct old_dirent_record, d_offset) == 4 &&
              __builtin_offsetof(struct old_dirent_record, d_namlen) == 8 &&
              __builtin_offsetof(struct old_dirent_record, d_name) == 10);
static_assert(__builtin_offsetof(struct dirent64, d_off) == 8 &&
              __builtin_offsetof(struct dirent64, d_reclen) == 16 &&
              __builtin_offsetof(struct dirent64, d_type) == 18 &&
              __builtin_offsetof(struct dirent64, d_name) == 19);
#endif
