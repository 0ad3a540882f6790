// The extent map of IOC_EXTENT_MAP: the 32-byte request followed by the caller's array of
// 56-byte extents, the request flags and the extent flags.
#pragma once

#include <uapi/vorel/types.h>

// Lays out the one buffer that a program and the extent map ioctl share: a fixed request, then
// entries that tell where stretches of a file lie. The caller sets a byte range, flags and a
// capacity in the request, and the mapped count and the entries carry the answer back. The checks
// at the end pin sizes and offsets, so a moved field stops the build instead of changing the
// interface.
struct extent_map_entry {
    __u64 fe_logical;
    __u64 fe_physical;
    __u64 fe_length;
    __u64 fe_reserved64[2];
    __u32 fe_flags;
    __u32 fe_reserved[3];
};

// Capacity 0 only counts the extents.
struct extent_map_request {
    __u64 fm_start;
    __u64 fm_length;
    __u32 fm_flags;
    __u32 fm_mapped_extents;
    __u32 fm_extent_count;
    __u32 fm_reserved;
    // Adds nothing to sizeof, so entry i lies at byte 32 + 56 * i of the buffer; entry 2 starts at
    // 144.
    struct extent_map_entry fm_extents[];
};

// The largest capacity whose array fits in 2^32 bytes.
#define EXTENT_MAP_MAX_EXTENTS 0x4924924u

// Request flags.
#define EXTENT_MAP_FLAG_SYNC 0x1
#define EXTENT_MAP_FLAG_XATTR 0x2
#define EXTENT_MAP_FLAGS_COMPAT (EXTENT_MAP_FLAG_SYNC | EXTENT_MAP_FLAG_XATTR)

// Extent flags.
#define EXTENT_LAST 0x1
#define EXTENT_UNKNOWN 0x2
#define EXTENT_DELALLOC 0x4
#define EXTENT_ENCODED 0x8
#define EXTENT_DATA_ENCRYPTED 0x80
#define EXTENT_NOT_ALIGNED 0x100
#define EXTENT_DATA_INLINE 0x200
#define EXTENT_DATA_TAIL 0x400
#define EXTENT_UNWRITTEN 0x800
#define EXTENT_MERGED 0x1000
#define EXTENT_SHARED 0x2000

static_assert(sizeof(struct extent_map_entry) == 56);
static_assert(__builtin_offsetof(struct extent_map_entry, fe_physical) == 8);
static_assert(__builtin_offsetof(struct extent_map_entry, fe_length) == 16);
static_assert(__builtin_offsetof(struct extent_map_entry, fe_reserved64) == 24);
static_assert(__builtin_offsetof(struct extent_map_entry, fe_flags) == 40);
static_assert(__builtin_offsetof(struct extent_map_entry, fe_reserved) == 44);
static_assert(sizeof(struct extent_map_request) == 32);
static_assert(__builtin_offsetof(struct extent_map_request, fm_length) == 8);
static_assert(__builtin_offsetof(struct extent_map_request, fm_flags) == 16);
static_assert(__builtin_offsetof(struct extent_map_request, fm_mapped_extents) == 20);
static_assert(__builtin_offsetof(struct extent_map_request, fm_extent_count) == 24);
static_assert(__builtin_offsetof(struct extent_map_request, fm_reserved) == 28);
static_assert(__builtin_offsetof(struct extent_map_request, fm_extents) == 32);
// Integer division gives 4294967295 / 56 = 76695844, which is 0x4924924. That many entries take
// 4294967264 bytes, and the request's 32 bytes bring the total to exactly 2^32, one more than 32
// bits can hold.
static_assert(0xffffffffull / sizeof(struct extent_map_entry) == EXTENT_MAP_MAX_EXTENTS);
