// The space map of GETFSMAP: the 192-byte request header with its two keys, followed by the
// caller's array of 64-byte records, and the record flags and special owners.
#pragma once

#include <uapi/vorel/types.h>

struct fsmap_record {
    __u32 fmr_device;      // new-encoded device number
    __u32 fmr_flags;
    __u64 fmr_physical;    // bytes
    __u64 fmr_owner;
    __u64 fmr_offset;
    __u64 fmr_length;      // bytes
    __u64 fmr_reserved[3];
};

// Capacity 0 only counts the records; the records follow the header.
struct fsmap_head {
    __u32 fmh_iflags;
    __u32 fmh_oflags;
    __u32 fmh_count;
    __u32 fmh_entries;
    __u64 fmh_reserved[6];
    struct fsmap_record fmh_keys[2];
};

// Output flag: devices are new-encoded numbers.
#define FMH_OF_DEV_T 0x1

// Record flags.
#define FMR_OF_PREALLOC 0x1
#define FMR_OF_ATTR_FORK 0x2
#define FMR_OF_EXTENT_MAP 0x4
#define FMR_OF_SHARED 0x8
#define FMR_OF_SPECIAL_OWNER 0x10
#define FMR_OF_LAST 0x20

// Special owners: a type in the high 32 bits, a code in the low 32 bits.
#define FMR_OWNER(type, code) (((__u64)(type) << 32) | ((__u64)(code) & 0xFFFFFFFFULL))
#define FMR_OWN_FREE FMR_OWNER(0, 1)
#define FMR_OWN_UNKNOWN FMR_OWNER(0, 2)
#define FMR_OWN_FS FMR_OWNER('X', 1)
#define FMR_OWN_LOG FMR_OWNER('X', 2)
#define FMR_OWN_INODES FMR_OWNER('X', 5)
#define EXT4_FMR_OWN_GDT FMR_OWNER('f', 1)
#define EXT4_FMR_OWN_RESV_GDT FMR_OWNER('f', 2)
#define EXT4_FMR_OWN_BLKBM FMR_OWNER('f', 3)
#define EXT4_FMR_OWN_INOBM FMR_OWNER('f', 4)
