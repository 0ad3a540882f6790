// The generic ioctl commands that work on any open file or any file of a file system, their
// argument records, the attribute-flag views (the 32-bit flag word and the extended record of
// the xattr ioctls and of file_getattr/file_setattr), the dedupe and clone records, the file
// handle record of name_to_handle_at/open_by_handle_at and their flags.  Records are big-endian
// with every field aligned to its size.
#pragma once

#include <uapi/vorel/fiemap.h>
#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/types.h>

// ---- Records ----------------------------------------------------------------------------------

// Space reservation (the RESERVE/UNRESERVE/ZERO commands): whence 0 start of file, 1 current
// position, 2 end of file; type, system id, process id and the reserved words are ignored.
struct space_reservation {
    __s16 l_type;
    __s16 l_whence;
    __s64 l_start;
    __s64 l_len;
    __s32 l_sysid;
    __u32 l_pid;
    __s32 l_pad[4];
};

// IOC_CLONE_RANGE: only the low 32 bits of the source descriptor are used; length 0 = to the
// end of the source.
struct clone_range_args {
    __s64 src_fd;
    __u64 src_offset;
    __u64 src_length;
    __u64 dest_offset;
};

// IOC_DEDUPE_RANGE: a header followed by dest_count destinations.  Status 0 = same, 1 =
// DEDUPE_RANGE_DIFFERS, negative = error.
#define DEDUPE_RANGE_SAME 0
#define DEDUPE_RANGE_DIFFERS 1
struct dedupe_range_dest {
    __s64 dest_fd;
    __u64 dest_offset;
    __u64 bytes_deduped;
    __s32 status;
    __u32 reserved;
};
struct dedupe_range_args {
    __u64 src_offset;
    __u64 src_length;
    __u16 dest_count;
    __u16 reserved1;
    __u32 reserved2;
    struct dedupe_range_dest info[];
};

// IOC_GET_FS_UUID and IOC_GET_FS_SYSFS_PATH.
struct fs_uuid_record {
    __u8 len;
    __u8 uuid[16];
};
struct fs_sysfs_path_record {
    __u8 len;
    __u8 name[128];
};

// The extended attribute record of IOC_GET_FSXATTR / IOC_SET_FSXATTR (28 bytes).
struct fsxattr_record {
    __u32 fsx_xflags;
    __u32 fsx_extsize;
    __u32 fsx_nextents;
    __u32 fsx_projid;
    __u32 fsx_cowextsize;
    unsigned char fsx_pad[8];
};

// The record of file_getattr / file_setattr (24 bytes in this version; a larger record must
// carry zeros past them).
struct file_attr_record {
    __u64 fa_xflags;
    __u32 fa_extsize;
    __u32 fa_nextents;
    __u32 fa_projid;
    __u32 fa_cowextsize;
};
#define FILE_ATTR_SIZE_VER0 24
#define FILE_ATTR_SIZE_LATEST FILE_ATTR_SIZE_VER0

// A file handle: the size of the handle bytes (the caller's buffer on input to
// name_to_handle_at, the bytes needed on output), the file system's type, then the bytes.
struct file_handle_record {
    __u32 handle_bytes;
    __s32 handle_type;
    unsigned char f_handle[];
};
#define MAX_HANDLE_SZ 128

// name_to_handle_at flags (besides AT_SYMLINK_FOLLOW and AT_EMPTY_PATH_OK).
#define HANDLE_FLAG_UNIQUE_MOUNT_ID 0x1
#define HANDLE_FLAG_CONNECTABLE 0x2
#define HANDLE_FLAG_FID 0x200
// Flag bits of a handle's type (its upper half).
#define HANDLE_TYPE_CONNECTABLE 0x10000
#define HANDLE_TYPE_DIR 0x20000
#define HANDLE_TYPE_FLAGS_MASK 0xffff0000
// The special mount-directory descriptors of open_by_handle_at: the pid and namespace file
// systems' roots.
#define FD_PIDFS_ROOT (-10002)
#define FD_NSFS_ROOT (-10003)

// ---- Attribute flags ----------------------------------------------------------------------------

// The flag word.
#define FS_FLAG_SECRM 0x00000001
#define FS_FLAG_UNRM 0x00000002
#define FS_FLAG_COMPR 0x00000004
#define FS_FLAG_SYNC 0x00000008
#define FS_FLAG_IMMUTABLE 0x00000010
#define FS_FLAG_APPEND 0x00000020
#define FS_FLAG_NODUMP 0x00000040
#define FS_FLAG_NOATIME 0x00000080
#define FS_FLAG_VERITY 0x00100000
#define FS_FLAG_DAX 0x02000000
#define FS_FLAG_PROJINHERIT 0x20000000
// The flag-word bits that exist in both views, and the others (the file system's own).
#define FS_FLAG_COMMON 0x221000f8
#define FS_FLAG_OTHER_MASK 0xddefff07

// The extended flags.
#define FS_XFLAG_REALTIME 0x00000001
#define FS_XFLAG_PREALLOC 0x00000002
#define FS_XFLAG_IMMUTABLE 0x00000008
#define FS_XFLAG_APPEND 0x00000010
#define FS_XFLAG_SYNC 0x00000020
#define FS_XFLAG_NOATIME 0x00000040
#define FS_XFLAG_NODUMP 0x00000080
#define FS_XFLAG_RTINHERIT 0x00000100
#define FS_XFLAG_PROJINHERIT 0x00000200
#define FS_XFLAG_NOSYMLINKS 0x00000400
#define FS_XFLAG_EXTSIZE 0x00000800
#define FS_XFLAG_EXTSZINHERIT 0x00001000
#define FS_XFLAG_NODEFRAG 0x00002000
#define FS_XFLAG_FILESTREAM 0x00004000
#define FS_XFLAG_DAX 0x00008000
#define FS_XFLAG_COWEXTSIZE 0x00010000
#define FS_XFLAG_VERITY 0x00020000
#define FS_XFLAG_HASATTR 0x80000000
// Every defined extended bit, the common ones, and those that cannot be set.
#define FS_XFLAGS_DEFINED 0x8003fffb
#define FS_XFLAG_COMMON 0x000282f8
#define FS_XFLAGS_READ_ONLY (FS_XFLAG_PREALLOC | FS_XFLAG_VERITY | FS_XFLAG_HASATTR)

// ---- Commands -----------------------------------------------------------------------------------

#define IOC_SET_CLOEXEC _IO('f', 1)
#define IOC_CLEAR_CLOEXEC _IO('f', 2)
#define IOC_SET_NONBLOCK _IOW('f', 126, int)
#define IOC_SET_ASYNC _IOW('f', 125, int)
#define IOC_QUEUED_BYTES _IOR('f', 127, int)
#define IOC_DISK_USAGE _IOR('f', 128, __s64)
#define IOC_BLOCK_SIZE _IO(0x00, 2)
#define IOC_BLOCK_MAP _IO(0x00, 1)
#define IOC_FREEZE _IOWR('X', 119, int)
#define IOC_THAW _IOWR('X', 120, int)
#define IOC_EXTENT_MAP _IOWR('f', 11, struct extent_map_request)
#define IOC_CLONE _IOW(0x94, 9, int)
#define IOC_CLONE_RANGE _IOW(0x94, 13, struct clone_range_args)
#define IOC_DEDUPE_RANGE _IOWR(0x94, 54, struct dedupe_range_args)
#define IOC_GET_INODE_FLAGS _IOR('f', 1, int)
#define IOC_SET_INODE_FLAGS _IOW('f', 2, int)
#define IOC_GET_FSXATTR _IOR('X', 31, struct fsxattr_record)
#define IOC_SET_FSXATTR _IOW('X', 32, struct fsxattr_record)
#define IOC_GET_FS_UUID _IOR(0x15, 0, struct fs_uuid_record)
#define IOC_GET_FS_SYSFS_PATH _IOR(0x15, 1, struct fs_sysfs_path_record)
#define IOC_RESERVE_SPACE _IOW('X', 40, struct space_reservation)
#define IOC_UNRESERVE_SPACE _IOW('X', 41, struct space_reservation)
#define IOC_RESERVE_SPACE64 _IOW('X', 42, struct space_reservation)
#define IOC_UNRESERVE_SPACE64 _IOW('X', 43, struct space_reservation)
#define IOC_ZERO_RANGE _IOW('X', 57, struct space_reservation)

// ---- The layout this processor's programs see -----------------------------------------------------

#define VOREL_FS_AT(rec, field, off) static_assert(__builtin_offsetof(struct rec, field) == (off))
static_assert(sizeof(struct space_reservation) == 48);
VOREL_FS_AT(space_reservation, l_whence, 2);
VOREL_FS_AT(space_reservation, l_start, 8);
VOREL_FS_AT(space_reservation, l_len, 16);
VOREL_FS_AT(space_reservation, l_sysid, 24);
VOREL_FS_AT(space_reservation, l_pid, 28);
VOREL_FS_AT(space_reservation, l_pad, 32);
static_assert(sizeof(struct clone_range_args) == 32);
VOREL_FS_AT(clone_range_args, src_offset, 8);
VOREL_FS_AT(clone_range_args, src_length, 16);
VOREL_FS_AT(clone_range_args, dest_offset, 24);
static_assert(sizeof(struct dedupe_range_dest) == 32);
VOREL_FS_AT(dedupe_range_dest, dest_offset, 8);
VOREL_FS_AT(dedupe_range_dest, bytes_deduped, 16);
VOREL_FS_AT(dedupe_range_dest, status, 24);
VOREL_FS_AT(dedupe_range_dest, reserved, 28);
static_assert(sizeof(struct dedupe_range_args) == 24);
VOREL_FS_AT(dedupe_range_args, src_length, 8);
VOREL_FS_AT(dedupe_range_args, dest_count, 16);
VOREL_FS_AT(dedupe_range_args, reserved1, 18);
VOREL_FS_AT(dedupe_range_args, reserved2, 20);
VOREL_FS_AT(dedupe_range_args, info, 24);
static_assert(sizeof(struct fs_uuid_record) == 17);
static_assert(sizeof(struct fs_sysfs_path_record) == 129);
static_assert(sizeof(struct fsxattr_record) == 28);
VOREL_FS_AT(fsxattr_record, fsx_extsize, 4);
VOREL_FS_AT(fsxattr_record, fsx_nextents, 8);
VOREL_FS_AT(fsxattr_record, fsx_projid, 12);
VOREL_FS_AT(fsxattr_record, fsx_cowextsize, 16);
VOREL_FS_AT(fsxattr_record, fsx_pad, 20);
static_assert(sizeof(struct file_attr_record) == FILE_ATTR_SIZE_VER0);
VOREL_FS_AT(file_attr_record, fa_extsize, 8);
VOREL_FS_AT(file_attr_record, fa_nextents, 12);
VOREL_FS_AT(file_attr_record, fa_projid, 16);
VOREL_FS_AT(file_attr_record, fa_cowextsize, 20);
static_assert(sizeof(struct file_handle_record) == 8);
VOREL_FS_AT(file_handle_record, handle_type, 4);
VOREL_FS_AT(file_handle_record, f_handle, 8);
#undef VOREL_FS_AT

// The command numbers as this processor's encoding gives them.
static_assert(IOC_SET_CLOEXEC == 0x20006601 && IOC_CLEAR_CLOEXEC == 0x20006602);
static_assert(IOC_SET_NONBLOCK == 0x8004667e && IOC_SET_ASYNC == 0x8004667d);
static_assert(IOC_QUEUED_BYTES == 0x4004667f && IOC_DISK_USAGE == 0x40086680);
static_assert(IOC_BLOCK_SIZE == 0x20000002 && IOC_BLOCK_MAP == 0x20000001);
static_assert(IOC_FREEZE == 0xc0045877 && IOC_THAW == 0xc0045878);
static_assert(IOC_EXTENT_MAP == 0xc020660b);
static_assert(IOC_CLONE == 0x80049409 && IOC_CLONE_RANGE == 0x8020940d && IOC_DEDUPE_RANGE == 0xc0189436);
static_assert(IOC_GET_INODE_FLAGS == 0x40046601 && IOC_SET_INODE_FLAGS == 0x80046602);
static_assert(IOC_GET_FSXATTR == 0x401c581f && IOC_SET_FSXATTR == 0x801c5820);
static_assert(IOC_GET_FS_UUID == 0x40111500 && IOC_GET_FS_SYSFS_PATH == 0x40811501);
static_assert(IOC_RESERVE_SPACE == 0x80305828 && IOC_UNRESERVE_SPACE == 0x80305829);
static_assert(IOC_RESERVE_SPACE64 == 0x8030582a && IOC_UNRESERVE_SPACE64 == 0x8030582b);
static_assert(IOC_ZERO_RANGE == 0x80305839);
static_assert(FS_FLAG_COMMON == (~FS_FLAG_OTHER_MASK & 0xffffffffu));

// ---- The ioctls of /proc/PID/maps and /proc/PID/pagemap -----------------------------------------

// PROCMAP_QUERY on a "maps" file: the area at (or, with COVERING_OR_NEXT_VMA, after) query_addr
// with the permissions query_flags asks for; its name and build id are copied to the buffers
// given, up to their sizes.
struct procmap_query {
    __u64 size;
    __u64 query_flags;
    __u64 query_addr;
    __u64 vma_start;
    __u64 vma_end;
    __u64 vma_flags;
    __u64 vma_page_size;
    __u64 vma_offset;
    __u64 inode;
    __u32 dev_major;
    __u32 dev_minor;
    __u32 vma_name_size;
    __u32 build_id_size;
    __u64 vma_name_addr;
    __u64 build_id_addr;
};
#define PROCMAP_QUERY 0xC0686611u
#define PROCMAP_QUERY_VMA_READABLE 0x01ull
#define PROCMAP_QUERY_VMA_WRITABLE 0x02ull
#define PROCMAP_QUERY_VMA_EXECUTABLE 0x04ull
#define PROCMAP_QUERY_VMA_SHARED 0x08ull
#define PROCMAP_QUERY_COVERING_OR_NEXT_VMA 0x10ull
#define PROCMAP_QUERY_FILE_BACKED_VMA 0x20ull
#define PROCMAP_QUERY_VALID_FLAGS 0x3full

// PAGEMAP_SCAN on a "pagemap" file: the pages of [start, end) whose categories match the
// masks, reported as page_region runs into vec (vec_len entries, at most max_pages pages).
struct pm_scan_arg {
    __u64 size;
    __u64 flags;
    __u64 start;
    __u64 end;
    __u64 walk_end;
    __u64 vec;
    __u64 vec_len;
    __u64 max_pages;
    __u64 category_inverted;
    __u64 category_mask;
    __u64 category_anyof_mask;
    __u64 return_mask;
};
struct page_region {
    __u64 start;
    __u64 end;
    __u64 categories;
};
#define PAGEMAP_SCAN 0xC0606610u
#define PM_SCAN_WP_MATCHING 0x1ull
#define PM_SCAN_CHECK_WPASYNC 0x2ull
#define PAGE_IS_WPALLOWED 0x1ull
#define PAGE_IS_WRITTEN 0x2ull
#define PAGE_IS_FILE 0x4ull
#define PAGE_IS_PRESENT 0x8ull
#define PAGE_IS_SWAPPED 0x10ull
#define PAGE_IS_PFNZERO 0x20ull
#define PM_SCAN_CATEGORIES 0x1ffull
