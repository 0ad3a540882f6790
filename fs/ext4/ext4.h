// ext4: the on-disk records (superblock, group descriptor, inode slot), the in-memory records of
// a mounted volume (ext4_sb_info) and of an inode (ext4_inode_info), and the routines the files
// of fs/ext4 share.  Every on-disk field is little-endian and converted on each access.
#pragma once

#include <vorel/atomic.h>
#include <vorel/atomic64.h>
#include <vorel/buffer_head.h>
#include <vorel/byteorder.h>
#include <vorel/completion.h>
#include <vorel/fs.h>
#include <vorel/dcache.h>
#include <vorel/fs_context.h>
#include <vorel/jbd2.h>
#include <vorel/kobject.h>
#include <vorel/mutex.h>
#include <vorel/ratelimit.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/fsmap.h>

#include "extents_status.h"

namespace vorel {

struct kstatfs;
struct stat_attrs;
struct kmem_cache;

constexpr u16 EXT4_SUPER_MAGIC = 0xEF53;
constexpr int EFSCORRUPTED = EUCLEAN;
constexpr int EFSBADCRC = EBADMSG;
// The silent flag of a mount request (no message for a volume that is not ext4).
constexpr unsigned EXT4_SB_SILENT = 0x8000;

constexpr unsigned EXT4_MIN_BLOCK_LOG_SIZE = 10;
constexpr unsigned EXT4_MIN_BLOCK_SIZE = 1024;
constexpr unsigned EXT4_MAX_BLOCK_LOG_SIZE = 16;
constexpr unsigned EXT4_MAX_CLUSTER_LOG_SIZE = 30;
constexpr unsigned EXT4_GOOD_OLD_INODE_SIZE = 128;
constexpr unsigned EXT4_GOOD_OLD_FIRST_INO = 11;
constexpr unsigned EXT4_GOOD_OLD_REV = 0;
constexpr unsigned EXT4_DYNAMIC_REV = 1;
constexpr unsigned EXT4_BAD_INO = 1;
constexpr unsigned EXT4_ROOT_INO = 2;
constexpr unsigned EXT4_BOOT_LOADER_INO = 5;
constexpr unsigned EXT4_MIN_DESC_SIZE = 32;
constexpr unsigned EXT4_MIN_DESC_SIZE_64BIT = 64;
constexpr unsigned EXT4_MAX_DESC_SIZE = 1024;
constexpr unsigned EXT4_N_BLOCKS = 15;
constexpr unsigned EXT4_NAME_LEN = 255;
constexpr unsigned EXT4_DEF_INODE_READAHEAD_BLKS = 32;
constexpr unsigned EXT4_MAX_TRANS_DATA = 2147483; // largest commit interval in seconds
constexpr unsigned long EXT4_DEF_COMMIT_JIFFIES = 5000;
constexpr u32 EXT4_DEF_MIN_BATCH_TIME = 0;
constexpr u32 EXT4_DEF_MAX_BATCH_TIME = 15000;
constexpr unsigned EXT4_DEF_LI_WAIT_MULT = 10;

// Superblock state bits.
constexpr u16 EXT4_VALID_FS = 0x0001;
constexpr u16 EXT4_ERROR_FS = 0x0002;
constexpr u16 EXT4_ORPHAN_FS = 0x0004;
constexpr u16 EXT4_FC_REPLAY = 0x0020;

// s_errors.
constexpr u16 EXT4_ERRORS_CONTINUE = 1;
constexpr u16 EXT4_ERRORS_RO = 2;
constexpr u16 EXT4_ERRORS_PANIC = 3;

// s_flags.
constexpr u32 EXT2_FLAGS_SIGNED_HASH = 0x0001;
constexpr u32 EXT2_FLAGS_UNSIGNED_HASH = 0x0002;

// Feature bits.
constexpr u32 EXT4_FEATURE_COMPAT_HAS_JOURNAL = 0x0004;
constexpr u32 EXT4_FEATURE_COMPAT_EXT_ATTR = 0x0008;
constexpr u32 EXT4_FEATURE_COMPAT_RESIZE_INODE = 0x0010;
constexpr u32 EXT4_FEATURE_COMPAT_DIR_INDEX = 0x0020;
constexpr u32 EXT4_FEATURE_COMPAT_SPARSE_SUPER2 = 0x0200;
constexpr u32 EXT4_FEATURE_COMPAT_FAST_COMMIT = 0x0400;
constexpr u32 EXT4_FEATURE_COMPAT_ORPHAN_FILE = 0x1000;
constexpr u32 EXT4_FEATURE_COMPAT_STABLE_INODES = 0x0800;

constexpr u32 EXT4_FEATURE_INCOMPAT_COMPRESSION = 0x0001;
constexpr u32 EXT4_FEATURE_INCOMPAT_FILETYPE = 0x0002;
constexpr u32 EXT4_FEATURE_INCOMPAT_RECOVER = 0x0004;
constexpr u32 EXT4_FEATURE_INCOMPAT_JOURNAL_DEV = 0x0008;
constexpr u32 EXT4_FEATURE_INCOMPAT_META_BG = 0x0010;
constexpr u32 EXT4_FEATURE_INCOMPAT_EXTENTS = 0x0040;
constexpr u32 EXT4_FEATURE_INCOMPAT_64BIT = 0x0080;
constexpr u32 EXT4_FEATURE_INCOMPAT_MMP = 0x0100;
constexpr u32 EXT4_FEATURE_INCOMPAT_FLEX_BG = 0x0200;
constexpr u32 EXT4_FEATURE_INCOMPAT_EA_INODE = 0x0400;
constexpr u32 EXT4_FEATURE_INCOMPAT_DIRDATA = 0x1000;
constexpr u32 EXT4_FEATURE_INCOMPAT_CSUM_SEED = 0x2000;
constexpr u32 EXT4_FEATURE_INCOMPAT_LARGEDIR = 0x4000;
constexpr u32 EXT4_FEATURE_INCOMPAT_INLINE_DATA = 0x8000;
constexpr u32 EXT4_FEATURE_INCOMPAT_ENCRYPT = 0x10000;
constexpr u32 EXT4_FEATURE_INCOMPAT_CASEFOLD = 0x20000;

constexpr u32 EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x0001;
constexpr u32 EXT4_FEATURE_RO_COMPAT_LARGE_FILE = 0x0002;
constexpr u32 EXT4_FEATURE_RO_COMPAT_BTREE_DIR = 0x0004;
constexpr u32 EXT4_FEATURE_RO_COMPAT_HUGE_FILE = 0x0008;
constexpr u32 EXT4_FEATURE_RO_COMPAT_GDT_CSUM = 0x0010;
constexpr u32 EXT4_FEATURE_RO_COMPAT_DIR_NLINK = 0x0020;
constexpr u32 EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE = 0x0040;
constexpr u32 EXT4_FEATURE_RO_COMPAT_QUOTA = 0x0100;
constexpr u32 EXT4_FEATURE_RO_COMPAT_BIGALLOC = 0x0200;
constexpr u32 EXT4_FEATURE_RO_COMPAT_METADATA_CSUM = 0x0400;
constexpr u32 EXT4_FEATURE_RO_COMPAT_READONLY = 0x1000;
constexpr u32 EXT4_FEATURE_RO_COMPAT_PROJECT = 0x2000;
constexpr u32 EXT4_FEATURE_RO_COMPAT_VERITY = 0x8000;
constexpr u32 EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT = 0x10000;

// What this build mounts.
constexpr u32 EXT4_FEATURE_INCOMPAT_SUPP_ALL = 0x0003E7D6;
constexpr u32 EXT4_FEATURE_INCOMPAT_SUPP = EXT4_FEATURE_INCOMPAT_SUPP_ALL;
constexpr u32 EXT4_FEATURE_RO_COMPAT_SUPP = 0x0001A77F;

// ext2 and ext3 mounts: the features those formats know.
constexpr u32 EXT2_FEATURE_INCOMPAT_SUPP = EXT4_FEATURE_INCOMPAT_FILETYPE | EXT4_FEATURE_INCOMPAT_META_BG;
constexpr u32 EXT2_FEATURE_RO_COMPAT_SUPP =
    EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT4_FEATURE_RO_COMPAT_LARGE_FILE | EXT4_FEATURE_RO_COMPAT_BTREE_DIR;
constexpr u32 EXT3_FEATURE_INCOMPAT_SUPP =
    EXT4_FEATURE_INCOMPAT_FILETYPE | EXT4_FEATURE_INCOMPAT_RECOVER | EXT4_FEATURE_INCOMPAT_META_BG;
constexpr u32 EXT3_FEATURE_RO_COMPAT_SUPP = EXT2_FEATURE_RO_COMPAT_SUPP;

// ---- On-disk superblock ------------------------------------------------------------------------

struct ext4_super_block {
    le32 s_inodes_count;          // 0x000
    le32 s_blocks_count_lo;
    le32 s_r_blocks_count_lo;
    le32 s_free_blocks_count_lo;
    le32 s_free_inodes_count;     // 0x010
    le32 s_first_data_block;
    le32 s_log_block_size;
    le32 s_log_cluster_size;
    le32 s_blocks_per_group;      // 0x020
    le32 s_clusters_per_group;
    le32 s_inodes_per_group;
    le32 s_mtime;
    le32 s_wtime;                 // 0x030
    le16 s_mnt_count;
    le16 s_max_mnt_count;
    le16 s_magic;
    le16 s_state;
    le16 s_errors;
    le16 s_minor_rev_level;
    le32 s_lastcheck;             // 0x040
    le32 s_checkinterval;
    le32 s_creator_os;
    le32 s_rev_level;
    le16 s_def_resuid;            // 0x050
    le16 s_def_resgid;
    le32 s_first_ino;
    le16 s_inode_size;
    le16 s_block_group_nr;
    le32 s_feature_compat;
    le32 s_feature_incompat;      // 0x060
    le32 s_feature_ro_compat;
    u8 s_uuid[16];                // 0x068
    char s_volume_name[16];       // 0x078
    char s_last_mounted[64];      // 0x088
    le32 s_algorithm_usage_bitmap; // 0x0C8
    u8 s_prealloc_blocks;
    u8 s_prealloc_dir_blocks;
    le16 s_reserved_gdt_blocks;
    u8 s_journal_uuid[16];        // 0x0D0
    le32 s_journal_inum;          // 0x0E0
    le32 s_journal_dev;
    le32 s_last_orphan;
    le32 s_hash_seed[4];          // 0x0EC
    u8 s_def_hash_version;        // 0x0FC
    u8 s_jnl_backup_type;
    le16 s_desc_size;
    le32 s_default_mount_opts;    // 0x100
    le32 s_first_meta_bg;
    le32 s_mkfs_time;
    le32 s_jnl_blocks[17];        // 0x10C
    le32 s_blocks_count_hi;       // 0x150
    le32 s_r_blocks_count_hi;
    le32 s_free_blocks_count_hi;
    le16 s_min_extra_isize;
    le16 s_want_extra_isize;
    le32 s_flags;                 // 0x160
    le16 s_raid_stride;
    le16 s_mmp_update_interval;
    le64 s_mmp_block;             // 0x168
    le32 s_raid_stripe_width;     // 0x170
    u8 s_log_groups_per_flex;
    u8 s_checksum_type;
    u8 s_encryption_level;
    u8 s_reserved_pad;
    le64 s_kbytes_written;        // 0x178
    le32 s_snapshot_inum;         // 0x180
    le32 s_snapshot_id;
    le64 s_snapshot_r_blocks_count;
    le32 s_snapshot_list;         // 0x190
    le32 s_error_count;
    le32 s_first_error_time;
    le32 s_first_error_ino;
    le64 s_first_error_block;     // 0x1A0
    u8 s_first_error_func[32];
    le32 s_first_error_line;      // 0x1C8
    le32 s_last_error_time;
    le32 s_last_error_ino;        // 0x1D0
    le32 s_last_error_line;
    le64 s_last_error_block;      // 0x1D8
    u8 s_last_error_func[32];     // 0x1E0
    u8 s_mount_opts[64];          // 0x200
    le32 s_usr_quota_inum;        // 0x240
    le32 s_grp_quota_inum;
    le32 s_overhead_clusters;
    le32 s_backup_bgs[2];         // 0x24C
    u8 s_encrypt_algos[4];        // 0x254
    u8 s_encrypt_pw_salt[16];     // 0x258
    le32 s_lpf_ino;               // 0x268
    le32 s_prj_quota_inum;
    le32 s_checksum_seed;         // 0x270
    u8 s_wtime_hi;
    u8 s_mtime_hi;
    u8 s_mkfs_time_hi;
    u8 s_lastcheck_hi;
    u8 s_first_error_time_hi;
    u8 s_last_error_time_hi;
    u8 s_first_error_errcode;
    u8 s_last_error_errcode;
    le16 s_encoding;              // 0x27C
    le16 s_encoding_flags;
    le32 s_orphan_file_inum;      // 0x280
    le16 s_def_resuid_hi;
    le16 s_def_resgid_hi;
    le32 s_reserved[93];          // 0x288
    le32 s_checksum;              // 0x3FC
};
static_assert(sizeof(ext4_super_block) == 1024);
static_assert(__builtin_offsetof(ext4_super_block, s_uuid) == 0x68 &&
              __builtin_offsetof(ext4_super_block, s_reserved_gdt_blocks) == 0xCE &&
              __builtin_offsetof(ext4_super_block, s_desc_size) == 0xFE &&
              __builtin_offsetof(ext4_super_block, s_jnl_blocks) == 0x10C &&
              __builtin_offsetof(ext4_super_block, s_blocks_count_hi) == 0x150 &&
              __builtin_offsetof(ext4_super_block, s_mmp_block) == 0x168 &&
              __builtin_offsetof(ext4_super_block, s_log_groups_per_flex) == 0x174 &&
              __builtin_offsetof(ext4_super_block, s_kbytes_written) == 0x178 &&
              __builtin_offsetof(ext4_super_block, s_error_count) == 0x194 &&
              __builtin_offsetof(ext4_super_block, s_first_error_func) == 0x1A8 &&
              __builtin_offsetof(ext4_super_block, s_last_error_func) == 0x1E0 &&
              __builtin_offsetof(ext4_super_block, s_mount_opts) == 0x200 &&
              __builtin_offsetof(ext4_super_block, s_backup_bgs) == 0x24C &&
              __builtin_offsetof(ext4_super_block, s_checksum_seed) == 0x270 &&
              __builtin_offsetof(ext4_super_block, s_encoding) == 0x27C &&
              __builtin_offsetof(ext4_super_block, s_def_resuid_hi) == 0x284 &&
              __builtin_offsetof(ext4_super_block, s_reserved) == 0x288 &&
              __builtin_offsetof(ext4_super_block, s_checksum) == 0x3FC);

// ---- On-disk group descriptor ------------------------------------------------------------------

struct ext4_group_desc {
    le32 bg_block_bitmap_lo;
    le32 bg_inode_bitmap_lo;
    le32 bg_inode_table_lo;
    le16 bg_free_blocks_count_lo;
    le16 bg_free_inodes_count_lo;
    le16 bg_used_dirs_count_lo;
    le16 bg_flags;
    le32 bg_exclude_bitmap_lo;
    le16 bg_block_bitmap_csum_lo;
    le16 bg_inode_bitmap_csum_lo;
    le16 bg_itable_unused_lo;
    le16 bg_checksum;
    le32 bg_block_bitmap_hi;      // 0x20: present with descriptors of 64 bytes or more
    le32 bg_inode_bitmap_hi;
    le32 bg_inode_table_hi;
    le16 bg_free_blocks_count_hi;
    le16 bg_free_inodes_count_hi;
    le16 bg_used_dirs_count_hi;
    le16 bg_itable_unused_hi;
    le32 bg_exclude_bitmap_hi;
    le16 bg_block_bitmap_csum_hi;
    le16 bg_inode_bitmap_csum_hi;
    le32 bg_reserved;
};
static_assert(sizeof(ext4_group_desc) == 64 && __builtin_offsetof(ext4_group_desc, bg_checksum) == 0x1E &&
              __builtin_offsetof(ext4_group_desc, bg_block_bitmap_hi) == 0x20 &&
              __builtin_offsetof(ext4_group_desc, bg_itable_unused_hi) == 0x32 &&
              __builtin_offsetof(ext4_group_desc, bg_block_bitmap_csum_hi) == 0x38);

constexpr u16 EXT4_BG_INODE_UNINIT = 0x0001;
constexpr u16 EXT4_BG_BLOCK_UNINIT = 0x0002;
constexpr u16 EXT4_BG_INODE_ZEROED = 0x0004;

// ---- On-disk inode slot ------------------------------------------------------------------------

struct ext4_inode {
    le16 i_mode;
    le16 i_uid;
    le32 i_size_lo;
    le32 i_atime;
    le32 i_ctime;
    le32 i_mtime;
    le32 i_dtime;
    le16 i_gid;
    le16 i_links_count;
    le32 i_blocks_lo;
    le32 i_flags;
    le32 i_version;
    le32 i_block[EXT4_N_BLOCKS];
    le32 i_generation;
    le32 i_file_acl_lo;
    le32 i_size_high;
    le32 i_obso_faddr;
    le16 i_blocks_high;
    le16 i_file_acl_high;
    le16 i_uid_high;
    le16 i_gid_high;
    le16 i_checksum_lo;
    le16 i_reserved;
    le16 i_extra_isize;           // 128: the extra area of larger slots
    le16 i_checksum_hi;
    le32 i_ctime_extra;
    le32 i_mtime_extra;
    le32 i_atime_extra;
    le32 i_crtime;
    le32 i_crtime_extra;
    le32 i_version_hi;
    le32 i_projid;
};
static_assert(sizeof(ext4_inode) == 160 && __builtin_offsetof(ext4_inode, i_block) == 40 &&
              __builtin_offsetof(ext4_inode, i_generation) == 100 &&
              __builtin_offsetof(ext4_inode, i_checksum_lo) == 124 &&
              __builtin_offsetof(ext4_inode, i_extra_isize) == 128 &&
              __builtin_offsetof(ext4_inode, i_crtime) == 144 && __builtin_offsetof(ext4_inode, i_projid) == 156);

// Whether a field of the extra area lies within the slot's i_extra_isize.
#define EXT4_FITS_IN_INODE(raw, extra, field)                                                      \
    (__builtin_offsetof(ext4_inode, field) + sizeof((raw)->field) <= EXT4_GOOD_OLD_INODE_SIZE + (extra))

// Inode flags.
constexpr u32 EXT4_COMPR_FL = 0x4;
constexpr u32 EXT4_SYNC_FL = 0x8;
constexpr u32 EXT4_IMMUTABLE_FL = 0x10;
constexpr u32 EXT4_APPEND_FL = 0x20;
constexpr u32 EXT4_NODUMP_FL = 0x40;
constexpr u32 EXT4_NOATIME_FL = 0x80;
constexpr u32 EXT4_ENCRYPT_FL = 0x800;
constexpr u32 EXT4_INDEX_FL = 0x1000;
constexpr u32 EXT4_JOURNAL_DATA_FL = 0x4000;
constexpr u32 EXT4_DIRSYNC_FL = 0x10000;
constexpr u32 EXT4_HUGE_FILE_FL = 0x40000;
constexpr u32 EXT4_EXTENTS_FL = 0x80000;
constexpr u32 EXT4_VERITY_FL = 0x100000;
constexpr u32 EXT4_EA_INODE_FL = 0x200000;
constexpr u32 EXT4_INLINE_DATA_FL = 0x10000000;
constexpr u32 EXT4_CASEFOLD_FL = 0x40000000;
constexpr u32 EXT4_TOPDIR_FL = 0x20000;
constexpr u32 EXT4_DAX_FL = 0x2000000;
constexpr u32 EXT4_PROJINHERIT_FL = 0x20000000;
// The flags a new inode takes from its directory, by the new inode's type.
constexpr u32 EXT4_FL_INHERITED_DIR = 0x6201C4CF;
constexpr u32 EXT4_FL_INHERITED_REG = 0x0200C4CF;
constexpr u32 EXT4_FL_INHERITED_OTHER = 0x000000C0;

// Inode state bits (i_state_flags).
constexpr unsigned EXT4_STATE_NEW = 0;
constexpr unsigned EXT4_STATE_XATTR = 1;
constexpr unsigned EXT4_STATE_NO_EXPAND = 2;
constexpr unsigned EXT4_STATE_DA_ALLOC_CLOSE = 3;
constexpr unsigned EXT4_STATE_NEWENTRY = 5;
constexpr unsigned EXT4_STATE_MAY_INLINE_DATA = 6;
constexpr unsigned EXT4_STATE_LEGACY_EA_INODE = 8; // an EA inode owned by one inode, without a value hash
constexpr unsigned EXT4_STATE_ORPHAN_FILE = 12;
constexpr unsigned EXT4_STATE_FC_COMMITTING = 10;    // a fast commit of this inode runs
constexpr unsigned EXT4_STATE_FC_FLUSHING_DATA = 11; // a fast commit is writing this inode's data

// __ext4_iget flags.
constexpr unsigned EXT4_IGET_NORMAL = 0;
constexpr unsigned EXT4_IGET_SPECIAL = 1;
constexpr unsigned EXT4_IGET_HANDLE = 2;
constexpr unsigned EXT4_IGET_BAD = 4;
constexpr unsigned EXT4_IGET_EA_INODE = 8;

constexpr u32 EXT4_XATTR_MAGIC = 0xEA020000;

// ---- Mount options -----------------------------------------------------------------------------

constexpr u32 EXT4_MOUNT_NO_MBCACHE = 0x1;
constexpr u32 EXT4_MOUNT_GRPID = 0x4;
constexpr u32 EXT4_MOUNT_DEBUG = 0x8;
constexpr u32 EXT4_MOUNT_ERRORS_CONT = 0x10;
constexpr u32 EXT4_MOUNT_ERRORS_RO = 0x20;
constexpr u32 EXT4_MOUNT_ERRORS_PANIC = 0x40;
constexpr u32 EXT4_MOUNT_ERRORS_MASK = 0x70;
constexpr u32 EXT4_MOUNT_MINIX_DF = 0x80;
constexpr u32 EXT4_MOUNT_NOLOAD = 0x100;
constexpr u32 EXT4_MOUNT_DAX_ALWAYS = 0x200;
constexpr u32 EXT4_MOUNT_DATA_FLAGS = 0xC00;
constexpr u32 EXT4_MOUNT_JOURNAL_DATA = 0x400;
constexpr u32 EXT4_MOUNT_ORDERED_DATA = 0x800;
constexpr u32 EXT4_MOUNT_WRITEBACK_DATA = 0xC00;
constexpr u32 EXT4_MOUNT_NO_UID32 = 0x2000;
constexpr u32 EXT4_MOUNT_XATTR_USER = 0x4000;
constexpr u32 EXT4_MOUNT_POSIX_ACL = 0x8000;
constexpr u32 EXT4_MOUNT_NO_AUTO_DA_ALLOC = 0x10000;
constexpr u32 EXT4_MOUNT_BARRIER = 0x20000;
constexpr u32 EXT4_MOUNT_QUOTA = 0x40000;
constexpr u32 EXT4_MOUNT_USRQUOTA = 0x80000;
constexpr u32 EXT4_MOUNT_GRPQUOTA = 0x100000;
constexpr u32 EXT4_MOUNT_PRJQUOTA = 0x200000;
constexpr u32 EXT4_MOUNT_DIOREAD_NOLOCK = 0x400000;
constexpr u32 EXT4_MOUNT_JOURNAL_CHECKSUM = 0x800000;
constexpr u32 EXT4_MOUNT_JOURNAL_ASYNC_COMMIT = 0x1000000;
constexpr u32 EXT4_MOUNT_WARN_ON_ERROR = 0x2000000;
constexpr u32 EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS = 0x4000000;
constexpr u32 EXT4_MOUNT_DELALLOC = 0x8000000;
constexpr u32 EXT4_MOUNT_DATA_ERR_ABORT = 0x10000000;
constexpr u32 EXT4_MOUNT_BLOCK_VALIDITY = 0x20000000;
constexpr u32 EXT4_MOUNT_DISCARD = 0x40000000;
constexpr u32 EXT4_MOUNT_INIT_INODE_TABLE = 0x80000000;

constexpr u32 EXT4_MOUNT2_EXPLICIT_DELALLOC = 0x1;
constexpr u32 EXT4_MOUNT2_STD_GROUP_SIZE = 0x2;
constexpr u32 EXT4_MOUNT2_HURD_COMPAT = 0x4;
constexpr u32 EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM = 0x8;
constexpr u32 EXT4_MOUNT2_JOURNAL_FAST_COMMIT = 0x10;
constexpr u32 EXT4_MOUNT2_DAX_NEVER = 0x20;
constexpr u32 EXT4_MOUNT2_DAX_INODE = 0x40;
constexpr u32 EXT4_MOUNT2_MB_OPTIMIZE_SCAN = 0x80;
constexpr u32 EXT4_MOUNT2_ABORT = 0x100;

// s_default_mount_opts.
constexpr u32 EXT4_DEFM_DEBUG = 0x0001;
constexpr u32 EXT4_DEFM_BSDGROUPS = 0x0002;
constexpr u32 EXT4_DEFM_UID16 = 0x0010;
constexpr u32 EXT4_DEFM_JMODE = 0x0060;
constexpr u32 EXT4_DEFM_JMODE_DATA = 0x0020;
constexpr u32 EXT4_DEFM_JMODE_ORDERED = 0x0040;
constexpr u32 EXT4_DEFM_JMODE_WBACK = 0x0060;
constexpr u32 EXT4_DEFM_NOBARRIER = 0x0100;
constexpr u32 EXT4_DEFM_DISCARD = 0x0400;
constexpr u32 EXT4_DEFM_NODELALLOC = 0x0800;

// The mount context's record of which value options were given.
constexpr u32 EXT4_SET_DATAJ = 0x00004;
constexpr u32 EXT4_SET_JOURNAL_DEV = 0x00010;
constexpr u32 EXT4_SET_JOURNAL_IOPRIO = 0x00020;
constexpr u32 EXT4_SET_s_want_extra_isize = 0x00080;
constexpr u32 EXT4_SET_s_max_batch_time = 0x00100;
constexpr u32 EXT4_SET_s_min_batch_time = 0x00200;
constexpr u32 EXT4_SET_s_inode_readahead_blks = 0x00400;
constexpr u32 EXT4_SET_s_li_wait_mult = 0x00800;
constexpr u32 EXT4_SET_s_max_dir_size_kb = 0x01000;
constexpr u32 EXT4_SET_s_stripe = 0x02000;
constexpr u32 EXT4_SET_s_resuid = 0x04000;
constexpr u32 EXT4_SET_s_resgid = 0x08000;
constexpr u32 EXT4_SET_s_commit_interval = 0x10000;
constexpr u32 EXT4_SET_s_sb_block = 0x40000;
constexpr u32 EXT4_SET_mb_optimize_scan = 0x80000;

// The flags of an option row.
constexpr int MOPT_SET = 0x0001;
constexpr int MOPT_CLEAR = 0x0002;
constexpr int MOPT_NOSUPPORT = 0x0004;
constexpr int MOPT_EXPLICIT = 0x0008;
constexpr int MOPT_NO_EXT2 = 0x0010;
constexpr int MOPT_NO_EXT3 = 0x0020;
constexpr int MOPT_STRING = 0x0040;
constexpr int MOPT_SKIP = 0x0080;
constexpr int MOPT_2 = 0x0100;

struct ext4_fs_context {
    char *s_qf_names[3];
    u32 s_want_extra_isize;
    u32 s_max_batch_time;
    u32 s_min_batch_time;
    kuid_t s_resuid;
    kgid_t s_resgid;
    u32 s_commit_interval;
    u32 s_stripe;
    u32 s_inode_readahead_blks;
    u32 s_max_dir_size_kb;
    u32 journal_devnum;
    u32 journal_ioprio;
    u32 s_li_wait_mult;
    u32 mask_s_mount_opt;
    u32 vals_s_mount_opt;
    u32 mask_s_mount_opt2;
    u32 vals_s_mount_opt2;
    unsigned long mask_s_mount_flags;
    unsigned long vals_s_mount_flags;
    u32 opt_flags;
    u32 opts_set;
    u64 s_sb_block;
};

// ---- In-memory records -------------------------------------------------------------------------

struct ext4_flex_groups {
    atomic64_t free_clusters;
    atomic_t free_inodes;
    atomic_t used_dirs;
};
static_assert(sizeof(ext4_flex_groups) == 16);

// One block of the orphan file: its free slot count and its buffer, pinned while mounted.
struct ext4_orphan_block {
    atomic_t ob_free_entries;
    buffer_head *ob_bh;
};

// The orphan file in use: of_blocks is 0 when there is none.
struct ext4_orphan_info {
    int of_blocks;
    u32 of_csum_seed;
    ext4_orphan_block *of_binfo;
};

struct ext4_sb_info {
    unsigned long s_desc_size;
    unsigned long s_inodes_per_block;
    unsigned long s_blocks_per_group;
    unsigned long s_clusters_per_group;
    unsigned long s_inodes_per_group;
    unsigned long s_itb_per_group;
    unsigned long s_gdb_count;
    unsigned long s_desc_per_block;
    u32 s_groups_count;
    u32 s_blockfile_groups;
    unsigned long s_overhead;
    unsigned int s_cluster_ratio;
    unsigned int s_cluster_bits;
    s64 s_bitmap_maxbytes;
    buffer_head *s_sbh;
    ext4_super_block *s_es;
    buffer_head **s_group_desc;
    unsigned int s_mount_opt;
    unsigned int s_mount_opt2;
    unsigned long s_mount_flags;
    unsigned int s_def_mount_opt;
    unsigned int s_def_mount_opt2;
    u64 s_sb_block;
    atomic64_t s_resv_clusters;
    kuid_t s_resuid;
    kgid_t s_resgid;
    unsigned short s_mount_state;
    int s_addr_per_block_bits;
    int s_desc_per_block_bits;
    int s_inode_size;
    int s_first_ino;
    unsigned int s_inode_readahead_blks;
    unsigned int s_inode_goal;
    u32 s_hash_seed[4];
    int s_def_hash_version;
    int s_hash_unsigned;
    // Per-processor counters in general; on this one-processor system a plain 64-bit atomic
    // gives the exact sum at every read.
    atomic64_t s_freeclusters_counter;
    atomic64_t s_freeinodes_counter;
    atomic64_t s_dirs_counter;
    atomic64_t s_dirtyclusters_counter;
    atomic64_t s_sra_exceeded_retry_limit;
    spinlock_t *s_blockgroup_lock;
    unsigned int s_blockgroup_locks;
    super_block *s_sb;
    jbd2_journal *s_journal; // the open journal, or null
    // The checksum trigger of each trigger type (the orphan file's blocks).
    struct ext4_journal_trigger {
        jbd2_buffer_trigger_type tr_triggers;
        super_block *sb;
    } s_journal_triggers[1];
    block_device *s_journal_bdev; // an external journal's device, or null
    struct file *s_journal_bdev_file;
    // The device's write-back error sequence as last checked by the no-journal write access.
    errseq_t s_bdev_wb_err;
    spinlock_t s_bdev_wb_lock;
    bool s_counters_ready; // the free counters hold the volume's counts
    unsigned long s_ext4_flags;
    mutex s_orphan_lock;
    list_head s_orphan;
    ext4_orphan_info s_orphan_info;
    unsigned long s_commit_interval;
    u32 s_max_batch_time;
    u32 s_min_batch_time;
    unsigned int s_want_extra_isize;
    unsigned long s_stripe;
    unsigned int s_max_dir_size_kb;
    unsigned int s_sb_update_sec;
    unsigned int s_sb_update_kb;
    atomic_t s_lock_busy;
    unsigned long s_sectors_written_start;
    u64 s_kbytes_written;
    unsigned int s_extent_max_zeroout_kb;
    // Conversion of unwritten extents after write-back I/O (page-io.cpp).
    workqueue *rsv_conversion_wq;
    unsigned int s_log_groups_per_flex;
    ext4_flex_groups **s_flex_groups;
    unsigned int s_flex_groups_allocated;
    timer_list s_err_report;
    unsigned long s_err_report_sec;
    unsigned int s_li_wait_mult;
    u16 s_min_folio_order;
    u16 s_max_folio_order;
    u32 s_csum_seed;
    ratelimit_state s_err_ratelimit_state;
    ratelimit_state s_warning_ratelimit_state;
    ratelimit_state s_msg_ratelimit_state;
    atomic_t s_warning_count;
    atomic_t s_msg_count;
    spinlock_t s_error_lock;
    int s_add_error_count;
    int s_first_error_code;
    u32 s_first_error_line;
    u32 s_first_error_ino;
    u64 s_first_error_block;
    const char *s_first_error_func;
    s64 s_first_error_time;
    int s_last_error_code;
    u32 s_last_error_line;
    u32 s_last_error_ino;
    u64 s_last_error_block;
    const char *s_last_error_func;
    s64 s_last_error_time;
    work_item s_sb_upd_work;
    unsigned int s_awu_min;
    unsigned int s_awu_max;
    // Held for reading by write-back, for writing while a file's journalling mode changes.
    rwsem s_writepages_rwsem;
    u32 s_journal_ioprio;
    u32 s_journal_devnum;
    // The metadata ranges data blocks must not reach (null with block_validity off).
    struct ext4_system_blocks *s_system_blks;
    // The extent status cache: inodes with reclaimable entries, their count, the reclaimer.
    list_head s_es_list;
    int s_es_nr_inode;
    spinlock_t s_es_lock;
    ext4_es_stats s_es_stats;
    shrinker *s_es_shrinker;
    // The block allocator's state (mballoc.cpp), and the internal inode whose page cache holds
    // every group's in-core bitmap and buddy (mballoc-buddy.cpp).
    struct ext4_mb_state *s_mb;
    struct inode *s_buddy_cache;
    // The volume's sysfs directory, the completion its release signals, the mutex that keeps
    // error notifications off a deleted directory, and the volume's /proc directory.
    kobject s_kobj;
    completion s_kobj_unregister;
    mutex s_error_notify_mutex;
    struct proc_dir_entry *s_proc;
    // Attribute blocks by contents hash and EA inodes by value hash (null when not kept).
    struct mb_cache *s_ea_block_cache;
    struct mb_cache *s_ea_inode_cache;
    // The volume's lazy-initialisation request (lazyinit.cpp), or null.
    struct ext4_li_request *s_li_request;
    // Multi-mount protection (mmp.cpp): the MMP block's buffer and the thread rewriting it.
    buffer_head *s_mmp_bh;
    task_struct *s_mmp_tsk;
    // Fast commits (fast_commit.cpp).
    atomic_t s_fc_subtid;
    list_head s_fc_q[2];
    list_head s_fc_dentry_q[2];
    unsigned int s_fc_bytes;
    mutex s_fc_lock;
    buffer_head *s_fc_bh;
    // The head record of a transaction's first fast commit, kept out of the area's first block
    // until the rest of that commit is on the disk (s_fc_head_hidden).
    u8 s_fc_head[12];
    bool s_fc_head_hidden;
    struct ext4_fc_stats {
        unsigned int fc_ineligible_reason_count[14];
        unsigned long fc_num_commits;
        unsigned long fc_ineligible_commits;
        unsigned long fc_failed_commits;
        unsigned long fc_skipped_commits;
        unsigned long fc_numblks;
        u64 s_fc_avg_commit_time;
    } s_fc_stats;
    tid_t s_fc_ineligible_tid;
    struct ext4_fc_replay_state {
        int fc_replay_num_tags;
        int fc_replay_expected_off;
        int fc_current_pass;
        int fc_cur_tag;
        u32 fc_crc;
        struct ext4_fc_alloc_region *fc_regions;
        int fc_regions_size, fc_regions_used, fc_regions_valid;
        int *fc_modified_inodes;
        int fc_modified_inodes_used, fc_modified_inodes_size;
    } s_fc_replay_state;
};

// s_ext4_flags bits.
constexpr unsigned EXT4_FLAGS_RESIZING = 0;
constexpr unsigned EXT4_FLAGS_SHUTDOWN = 1;
constexpr unsigned EXT4_FLAGS_EMERGENCY_RO = 3;

struct ext4_inode_info {
    le32 i_data[EXT4_N_BLOCKS];
    u32 i_dtime;
    u64 i_file_acl;
    u32 i_block_group;
    u32 i_dir_start_lookup;
    unsigned long i_state_flags;
    u32 i_flags;
    rwsem xattr_sem;
    list_head i_orphan;
    u32 i_orphan_idx; // slot index in the orphan file while EXT4_STATE_ORPHAN_FILE is set
    s64 i_disksize;
    rwsem i_data_sem;
    inode vfs_inode;
    s64 i_crtime_sec;
    u32 i_crtime_nsec;
    u32 i_reserved_data_blocks;
    // The inode's block preallocations, by logical start (mballoc-pa.cpp).
    rbtree_root i_prealloc_node;
    rwlock_t i_prealloc_lock;
    atomic_t i_prealloc_active;
    u32 i_last_alloc_group;
    u16 i_extra_isize;
    u16 i_inline_off;
    u16 i_inline_size;
    u32 i_sync_tid;
    u32 i_datasync_tid;
    // The journal's record of this file's ordered data (files opened for writing on a volume
    // with a journal), or null.
    jbd2_inode *jinode;
    u32 i_csum_seed;
    u32 i_projid;
    // Counts every change of the inode's mappings: a cached result is current while it holds.
    u64 i_es_seq;
    // The extent status cache (under i_es_lock) and the inode's place on the volume's list.
    ext4_es_tree i_es_tree;
    rwlock_t i_es_lock;
    list_head i_es_list;
    u32 i_es_all_nr;
    u32 i_es_shk_nr;
    u32 i_es_shrink_lblk;
    ext4_pending_tree i_pending_tree;
    // Metadata buffers of the file (tree and map blocks) that fsync writes without a journal.
    mmb_head i_metadata_bhs;
    // Completed write-back records whose unwritten ranges wait for conversion, and its work.
    list_head i_rsv_conversion_list;
    work_item i_rsv_conversion_work;
    // Fast-commit tracking: the place on the volume's queue, the pending create record, the
    // logical range changed since the last fast commit (length 0: none) and its lock.
    list_head i_fc_list;
    list_head i_fc_dilist;
    u32 i_fc_lblk_start;
    u32 i_fc_lblk_len;
    spinlock_t i_fc_lock;
};

// Location of an inode's slot.
struct ext4_iloc {
    buffer_head *bh;
    unsigned long offset;
    u32 block_group;
};
inline ext4_inode *ext4_raw_inode(ext4_iloc *iloc) { return reinterpret_cast<ext4_inode *>(iloc->bh->b_data + iloc->offset); }

inline ext4_sb_info *EXT4_SB(const super_block *sb) { return static_cast<ext4_sb_info *>(sb->s_fs_info); }
inline ext4_inode_info *EXT4_I(inode *inode)
{
    return reinterpret_cast<ext4_inode_info *>(reinterpret_cast<char *>(inode) - __builtin_offsetof(ext4_inode_info, vfs_inode));
}

// Feature tests.
inline bool ext4_has_compat(const super_block *sb, u32 mask) { return le32_to_cpu(EXT4_SB(sb)->s_es->s_feature_compat) & mask; }
inline bool ext4_has_incompat(const super_block *sb, u32 mask) { return le32_to_cpu(EXT4_SB(sb)->s_es->s_feature_incompat) & mask; }
inline bool ext4_has_ro_compat(const super_block *sb, u32 mask) { return le32_to_cpu(EXT4_SB(sb)->s_es->s_feature_ro_compat) & mask; }
inline bool ext4_has_feature_journal(const super_block *sb) { return ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL); }
inline bool ext4_has_feature_64bit(const super_block *sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT); }
inline bool ext4_has_feature_meta_bg(const super_block *sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG); }
inline bool ext4_has_feature_flex_bg(const super_block *sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG); }
inline bool ext4_has_feature_extents(const super_block *sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS); }
inline bool ext4_has_feature_bigalloc(const super_block *sb) { return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC); }
inline bool ext4_has_feature_sparse_super(const super_block *sb) { return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER); }
inline bool ext4_has_feature_sparse_super2(const super_block *sb) { return ext4_has_compat(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2); }
inline bool ext4_has_feature_gdt_csum(const super_block *sb) { return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM); }
inline bool ext4_has_metadata_csum(const super_block *sb) { return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM); }
inline bool ext4_has_group_desc_csum(const super_block *sb) { return ext4_has_feature_gdt_csum(sb) || ext4_has_metadata_csum(sb); }
inline bool ext4_has_feature_huge_file(const super_block *sb) { return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE); }

inline bool test_opt(const super_block *sb, u32 opt) { return EXT4_SB(sb)->s_mount_opt & opt; }
inline bool test_opt2(const super_block *sb, u32 opt) { return EXT4_SB(sb)->s_mount_opt2 & opt; }
inline void set_opt(super_block *sb, u32 opt) { EXT4_SB(sb)->s_mount_opt |= opt; }
inline void clear_opt(super_block *sb, u32 opt) { EXT4_SB(sb)->s_mount_opt &= ~opt; }

inline unsigned long EXT4_BLOCK_SIZE(const super_block *sb) { return sb->s_blocksize; }
inline u32 EXT4_INODES_PER_GROUP(const super_block *sb) { return u32(EXT4_SB(sb)->s_inodes_per_group); }
inline u32 EXT4_DESC_PER_BLOCK(const super_block *sb) { return u32(EXT4_SB(sb)->s_desc_per_block); }
inline u64 EXT4_C2B(const ext4_sb_info *sbi, u64 c) { return c << sbi->s_cluster_bits; }
inline u64 EXT4_B2C(const ext4_sb_info *sbi, u64 b) { return b >> sbi->s_cluster_bits; }
inline u64 EXT4_NUM_B2C(const ext4_sb_info *sbi, u64 b) { return (b + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits; }
// A logical block rounded down to its cluster, and its offset within it.
inline u32 EXT4_LBLK_CMASK(const ext4_sb_info *sbi, u32 lblk) { return lblk & ~u32(sbi->s_cluster_ratio - 1); }
inline u32 EXT4_LBLK_COFF(const ext4_sb_info *sbi, u32 lblk) { return lblk & u32(sbi->s_cluster_ratio - 1); }

inline u64 ext4_blocks_count(const ext4_super_block *es, bool is64)
{
    return le32_to_cpu(es->s_blocks_count_lo) | (is64 ? u64(le32_to_cpu(es->s_blocks_count_hi)) << 32 : 0);
}
inline u64 ext4_r_blocks_count(const ext4_super_block *es, bool is64)
{
    return le32_to_cpu(es->s_r_blocks_count_lo) | (is64 ? u64(le32_to_cpu(es->s_r_blocks_count_hi)) << 32 : 0);
}
inline u64 ext4_free_blocks_count(const ext4_super_block *es, bool is64)
{
    return le32_to_cpu(es->s_free_blocks_count_lo) | (is64 ? u64(le32_to_cpu(es->s_free_blocks_count_hi)) << 32 : 0);
}
u64 ext4_blocks_count(const super_block *sb);
u64 ext4_r_blocks_count(const super_block *sb);
void ext4_free_blocks_count_set(super_block *sb, u64 blk);

// ---- super.cpp ---------------------------------------------------------------------------------

int ext4_init_fs();
extern fs_type ext4_fs_type, ext3_fs_type, ext2_fs_type;
le32 ext4_superblock_csum(const ext4_super_block *es);
bool ext4_superblock_csum_verify(const ext4_super_block *es);
void ext4_superblock_csum_set(super_block *sb);
void ext4_update_super(super_block *sb);
int ext4_commit_super(super_block *sb);
buffer_head *ext4_sb_bread(super_block *sb, u64 block, blk_opf_t op_flags);
buffer_head *ext4_sb_bread_unmovable(super_block *sb, u64 block);
int ext4_read_bh(buffer_head *bh, blk_opf_t op_flags);
s64 ext4_max_bitmap_size(int bits, bool has_huge_files);
int ext4_calculate_overhead(super_block *sb);
int ext4_setup_super(super_block *sb, ext4_super_block *es, int read_only);
int ext4_feature_set_ok(super_block *sb, int read_only);
int ext4_fill_super(super_block *sb, fs_context *fc);
int ext4_statfs(dentry *dentry, kstatfs *buf);
void ext4_put_super(super_block *sb);
// 40-bit time fields of the superblock.
s64 ext4_get_tstamp(u32 lo, u8 hi);
void ext4_set_tstamp(le32 *lo, u8 *hi, s64 now);

// ---- options.cpp -------------------------------------------------------------------------------

extern const fs_param_spec ext4_param_specs[];
int ext4_parse_param(fs_context *fc, fs_parameter *param);
int ext4_check_opt_consistency(fs_context *fc, super_block *sb);
void ext4_apply_options(fs_context *fc, super_block *sb);
void ext4_set_def_opts(super_block *sb, ext4_super_block *es);
int parse_apply_sb_mount_options(super_block *sb, ext4_fs_context *m_ctx);
int ext4_show_options(seq_file *seq, dentry *root);
int _ext4_show_options(seq_file *seq, super_block *sb, int nodefs);
// Whether the super block is of the type "ext2" or "ext3".
bool ext4_is_type_ext2(const super_block *sb);
bool ext4_is_type_ext3(const super_block *sb);

// ---- errors.cpp --------------------------------------------------------------------------------

__printf(3, 4) void __ext4_msg(super_block *sb, const char *prefix, const char *fmt, ...);
__printf(4, 5) void __ext4_warning(super_block *sb, const char *function, unsigned int line, const char *fmt, ...);
__printf(4, 5) void __ext4_warning_inode(inode *inode, const char *function, unsigned int line, const char *fmt, ...);
__printf(7, 8) void __ext4_error(super_block *sb, const char *function, unsigned int line, bool force_ro, int error,
                                 u64 block, const char *fmt, ...);
__printf(6, 7) void __ext4_error_inode(inode *inode, const char *function, unsigned int line, u64 block, int error,
                                       const char *fmt, ...);
__printf(5, 6) void __ext4_error_file(struct file *file, const char *function, unsigned int line, u64 block,
                                      const char *fmt, ...);
void __ext4_std_error(super_block *sb, const char *function, unsigned int line, int errnum);
const char *ext4_decode_error(super_block *sb, int errnum, char nbuf[16]);
int ext4_errno_to_code(int errnum);
int ext4_emergency_state(super_block *sb);
void ext4_handle_error(super_block *sb, bool force_ro, int error, u32 ino, u64 block, const char *func,
                       unsigned int line);
void save_error_info(super_block *sb, int error, u32 ino, u64 block, const char *func, unsigned int line);
void update_super_work(work_item *work);
void print_daily_error_info(timer_list *t);

#define ext4_msg(sb, level, fmt, ...) ::vorel::__ext4_msg(sb, level, fmt, ##__VA_ARGS__)
#define ext4_warning(sb, fmt, ...) ::vorel::__ext4_warning(sb, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define ext4_warning_inode(inode, fmt, ...) ::vorel::__ext4_warning_inode(inode, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define ext4_error(sb, fmt, ...) ::vorel::__ext4_error(sb, __func__, __LINE__, false, 0, 0, fmt, ##__VA_ARGS__)
#define ext4_error_err(sb, err, fmt, ...) ::vorel::__ext4_error(sb, __func__, __LINE__, false, err, 0, fmt, ##__VA_ARGS__)
#define ext4_error_inode(inode, func, line, block, fmt, ...)                                       \
    ::vorel::__ext4_error_inode(inode, func, line, block, 0, fmt, ##__VA_ARGS__)
#define ext4_error_inode_err(inode, func, line, block, err, fmt, ...)                              \
    ::vorel::__ext4_error_inode(inode, func, line, block, err, fmt, ##__VA_ARGS__)
#define ext4_error_file(file, func, line, block, fmt, ...)                                        \
    ::vorel::__ext4_error_file(file, func, line, block, fmt, ##__VA_ARGS__)
#define ext4_std_error(sb, errnum) ::vorel::__ext4_std_error(sb, __func__, __LINE__, errnum)

// ---- balloc.cpp (group geometry and descriptors) -----------------------------------------------

ext4_group_desc *ext4_get_group_desc(super_block *sb, u32 block_group, buffer_head **bh);
void ext4_get_group_no_and_offset(super_block *sb, u64 blocknr, u32 *blockgrpp, u32 *offsetp);
u32 ext4_get_group_number(super_block *sb, u64 block);
unsigned num_clusters_in_group(super_block *sb, u32 block_group);
int ext4_bg_has_super(super_block *sb, u32 group);
unsigned long ext4_bg_num_gdb(super_block *sb, u32 group);
unsigned ext4_num_base_meta_blocks(super_block *sb, u32 block_group);
// The next group holding a superblock backup after group 0, in increasing order: on a
// sparse_super volume the smallest of three running powers of 3, 5 and 7 (started at 1, 5 and
// 7 by the caller); on a sparse_super2 volume the two named groups, then ~0; otherwise every
// group from *three on.
u32 ext4_list_backups(super_block *sb, u32 *three, u32 *five, u32 *seven);
u64 ext4_count_free_clusters(super_block *sb);
unsigned long ext4_count_free_inodes(super_block *sb);
unsigned long ext4_count_dirs(super_block *sb);
bool ext4_has_free_clusters(ext4_sb_info *sbi, s64 nclusters, unsigned int flags);
int ext4_claim_free_clusters(ext4_sb_info *sbi, s64 nclusters, unsigned int flags);
int ext4_should_retry_alloc(super_block *sb, int *retries);
constexpr unsigned EXT4_MB_USE_ROOT_BLOCKS = 0x1000;
constexpr unsigned EXT4_MB_USE_RESERVED = 0x2000;

u64 ext4_block_bitmap(super_block *sb, const ext4_group_desc *bg);
u64 ext4_inode_bitmap(super_block *sb, const ext4_group_desc *bg);
u64 ext4_inode_table(super_block *sb, const ext4_group_desc *bg);
u32 ext4_free_group_clusters(super_block *sb, const ext4_group_desc *bg);
u32 ext4_free_inodes_count(super_block *sb, const ext4_group_desc *bg);
u32 ext4_used_dirs_count(super_block *sb, const ext4_group_desc *bg);
u32 ext4_itable_unused_count(super_block *sb, const ext4_group_desc *bg);
void ext4_block_bitmap_set(super_block *sb, ext4_group_desc *bg, u64 blk);
void ext4_inode_bitmap_set(super_block *sb, ext4_group_desc *bg, u64 blk);
void ext4_inode_table_set(super_block *sb, ext4_group_desc *bg, u64 blk);
void ext4_free_group_clusters_set(super_block *sb, ext4_group_desc *bg, u32 count);
void ext4_free_inodes_set(super_block *sb, ext4_group_desc *bg, u32 count);
void ext4_used_dirs_set(super_block *sb, ext4_group_desc *bg, u32 count);
void ext4_itable_unused_set(super_block *sb, ext4_group_desc *bg, u32 count);
u16 ext4_group_desc_csum(super_block *sb, u32 block_group, const ext4_group_desc *gdp);
int ext4_group_desc_csum_verify(super_block *sb, u32 block_group, const ext4_group_desc *gdp);
void ext4_group_desc_csum_set(super_block *sb, u32 block_group, ext4_group_desc *gdp);
u64 descriptor_loc(super_block *sb, u64 logical_sb_block, int nr);
int ext4_check_descriptors(super_block *sb, u64 sb_block, u32 *first_not_zeroed);
int ext4_alloc_flex_bg_array(super_block *sb, u32 ngroups);

// ---- Online resize (resize.cpp) ----------------------------------------------------------------
// One group being added: where its bitmaps and inode table go, its size and free clusters.
struct ext4_resize_group {
    u32 group;
    u64 block_bitmap;
    u64 inode_bitmap;
    u64 inode_table;
    u32 blocks_count;
    u16 reserved_blocks;
    u16 mdata_blocks;
    u32 free_clusters;
};
// A batch of new groups with the descriptor flags planned for each.
struct ext4_resize_batch {
    ext4_resize_group *groups;
    u16 *flags;
    u32 count;
    u32 size;
};
int ext4_resize_begin(super_block *sb);
void ext4_resize_end(super_block *sb, bool update_overhead);
int ext4_group_add(super_block *sb, ext4_resize_group *input);
int ext4_group_extend(super_block *sb, ext4_super_block *es, u64 n_blocks_count);
int ext4_resize_fs(super_block *sb, u64 n_blocks_count);
int ext4_flex_group_add(super_block *sb, inode *resize, ext4_resize_batch *batch);
// Frees an array readers may still reach under RCU after a grace period.
void ext4_kvfree_array_rcu(void *to_free);
void ext4_flex_groups_free(ext4_sb_info *sbi);
void ext4_group_desc_free(ext4_sb_info *sbi);
void ext4_lock_group(super_block *sb, u32 group);
void ext4_unlock_group(super_block *sb, u32 group);

// ---- Bitmaps and the block allocator (bitmap.cpp, balloc.cpp, mballoc*.cpp) -------------------

// Bits of a group record's state word.
constexpr unsigned EXT4_GROUP_INFO_NEED_INIT_BIT = 0;
constexpr unsigned EXT4_GROUP_INFO_WAS_TRIMMED_BIT = 1;
constexpr unsigned EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT = 2;
constexpr unsigned EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT = 3;
constexpr unsigned EXT4_GROUP_INFO_BBITMAP_READ_BIT = 4;
constexpr unsigned EXT4_GROUP_INFO_BBITMAP_CORRUPT = 1u << EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT;
constexpr unsigned EXT4_GROUP_INFO_IBITMAP_CORRUPT = 1u << EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT;
// The private buffer state bit of a bitmap whose contents are valid as a bitmap.
constexpr unsigned BH_BITMAP_UPTODATE = 26;
inline bool bitmap_uptodate(const buffer_head *bh) { return test_bit(BH_BITMAP_UPTODATE, &bh->b_state); }
inline void set_bitmap_uptodate(buffer_head *bh) { set_bit(BH_BITMAP_UPTODATE, &bh->b_state); }

struct ext4_prealloc_space;
struct ext4_handle;
// One group's allocator record; the counters array has one entry per order 0 to block-size bits + 1.
struct ext4_group_info {
    unsigned long bb_state;
    rbtree_root bb_free_root;
    s32 bb_first_free;
    s32 bb_free;
    s32 bb_fragments;
    s32 bb_avg_fragment_size_order;
    s32 bb_largest_free_order;
    u32 bb_group;
    rwsem alloc_sem;
    list_head bb_prealloc_list;
    s32 bb_counters[];
};
inline bool EXT4_MB_GRP_NEED_INIT(const ext4_group_info *g) { return test_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &g->bb_state); }
inline bool EXT4_MB_GRP_BBITMAP_CORRUPT(const ext4_group_info *g)
{
    return test_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &g->bb_state);
}
inline bool EXT4_MB_GRP_IBITMAP_CORRUPT(const ext4_group_info *g)
{
    return test_bit(EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT, &g->bb_state);
}

// An allocation request.
struct ext4_allocation_request {
    struct inode *inode;
    unsigned int len;
    u32 logical;
    u32 lleft;
    u32 lright;
    u64 goal;
    u64 pleft;
    u64 pright;
    unsigned int flags;
};
constexpr unsigned EXT4_MB_HINT_MERGE = 0x0001;
constexpr unsigned EXT4_MB_HINT_FIRST = 0x0008;
constexpr unsigned EXT4_MB_HINT_DATA = 0x0020;
constexpr unsigned EXT4_MB_HINT_NOPREALLOC = 0x0040;
constexpr unsigned EXT4_MB_HINT_GROUP_ALLOC = 0x0080;
constexpr unsigned EXT4_MB_HINT_GOAL_ONLY = 0x0100;
constexpr unsigned EXT4_MB_HINT_TRY_GOAL = 0x0200;
constexpr unsigned EXT4_MB_DELALLOC_RESERVED = 0x0400;
constexpr unsigned EXT4_MB_STREAM_ALLOC = 0x0800;
constexpr unsigned EXT4_MB_STRICT_CHECK = 0x4000;
// Freeing flags.
constexpr unsigned EXT4_FREE_BLOCKS_METADATA = 0x01;
constexpr unsigned EXT4_FREE_BLOCKS_FORGET = 0x02;
constexpr unsigned EXT4_FREE_BLOCKS_VALIDATED = 0x04;
constexpr unsigned EXT4_FREE_BLOCKS_NO_QUOT_UPDATE = 0x08;
constexpr unsigned EXT4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER = 0x10;
constexpr unsigned EXT4_FREE_BLOCKS_NOFREE_LAST_CLUSTER = 0x20;
constexpr unsigned EXT4_FREE_BLOCKS_RERESERVE_CLUSTER = 0x40;

// bitmap.cpp
unsigned int ext4_count_free(const char *bitmap, unsigned numchars);
int ext4_inode_bitmap_csum_verify(super_block *sb, ext4_group_desc *gdp, buffer_head *bh);
void ext4_inode_bitmap_csum_set(super_block *sb, ext4_group_desc *gdp, buffer_head *bh);
int ext4_block_bitmap_csum_verify(super_block *sb, ext4_group_desc *gdp, buffer_head *bh);
void ext4_block_bitmap_csum_set(super_block *sb, ext4_group_desc *gdp, buffer_head *bh);
// balloc.cpp
buffer_head *ext4_read_block_bitmap_nowait(super_block *sb, u32 block_group, bool ignore_locked);
int ext4_wait_block_bitmap(super_block *sb, u32 block_group, buffer_head *bh);
buffer_head *ext4_read_block_bitmap(super_block *sb, u32 block_group);
int ext4_validate_block_bitmap(super_block *sb, ext4_group_desc *desc, u32 block_group, buffer_head *bh);
unsigned ext4_free_clusters_after_init(super_block *sb, u32 block_group, ext4_group_desc *gdp);
void ext4_mark_bitmap_end(int start_bit, int end_bit, char *bitmap);
void ext4_end_bitmap_read(buffer_head *bh, int uptodate);
void ext4_mark_group_bitmap_corrupted(super_block *sb, u32 block_group, unsigned flags);
u64 ext4_group_first_block_no(super_block *sb, u32 group_no);
// mballoc*.cpp
ext4_group_info *ext4_get_group_info(super_block *sb, u32 group);
int ext4_mb_init(super_block *sb);
void ext4_mb_release(super_block *sb);
// The sysfs and proc files (sysfs.cpp).
int ext4_init_sysfs();
void ext4_exit_sysfs();
int ext4_register_sysfs(super_block *sb);
void ext4_unregister_sysfs(super_block *sb);
// Drops the volume's directory and waits for its release.
void ext4_release_sysfs(ext4_sb_info *sbi);
void ext4_notify_error_sysfs(ext4_sb_info *sbi);
extern struct proc_dir_entry *ext4_proc_root;
void ext4_exit_mballoc();
u64 ext4_mb_new_blocks(ext4_handle *handle, ext4_allocation_request *ar, int *errp);
u64 ext4_new_meta_blocks(ext4_handle *handle, inode *inode, u64 goal, unsigned int flags, unsigned long *count,
                         int *errp);
void ext4_mb_mark_bb(super_block *sb, u64 block, int len, bool state);
void ext4_free_blocks(ext4_handle *handle, inode *inode, buffer_head *bh, u64 block, unsigned long count, int flags);
void ext4_discard_preallocations(inode *inode);
void ext4_process_freed_data(super_block *sb, u32 commit_tid);
// The trim request: bytes from start for len, runs shorter than minlen left alone.
struct fstrim_range {
    u64 start;
    u64 len;
    u64 minlen;
};
int ext4_trim_fs(super_block *sb, fstrim_range *range);
int ext4_group_add_blocks(ext4_handle *handle, super_block *sb, u64 block, unsigned long count);
using ext4_mballoc_query_range_fn = int (*)(super_block *sb, u32 agno, s32 start, s32 len, void *priv);
int ext4_mballoc_query_range(super_block *sb, u32 group, s32 first, s32 end, ext4_mballoc_query_range_fn meta_formatter,
                             ext4_mballoc_query_range_fn formatter, void *priv);
// ---- Superblock edits (ioctl.cpp) --------------------------------------------------------------

// A change to one superblock image, made with its buffer locked.
using ext4_update_sb_callback = void (*)(ext4_sb_info *sbi, ext4_super_block *es, const void *arg);
// Applies the change to the primary superblock in a handle, then to every backup copy; -EBUSY
// while a resize runs.
int ext4_update_superblocks_fn(super_block *sb, ext4_update_sb_callback func, const void *arg);
// Stores the in-memory overhead in the superblocks when it differs (always with force).
int ext4_update_overhead(super_block *sb, bool force);

// ---- fsmap.cpp (the space map) -----------------------------------------------------------------

// One mapping in file-system blocks: device (new-encoded), flags, physical start, owner, length.
struct ext4_fsmap_rec {
    list_head fmr_list;
    u32 fmr_device;
    u32 fmr_flags;
    u64 fmr_physical;
    u64 fmr_owner;
    u64 fmr_length;
};
// The query: input flags (0), output flags, capacity (0 only counts), records produced, keys.
struct ext4_fsmap_query {
    u32 fmh_iflags;
    u32 fmh_oflags;
    u32 fmh_count;
    u32 fmh_entries;
    ext4_fsmap_rec fmh_keys[2];
};
// Takes each record of a query; an error ends it.
using ext4_fsmap_format_t = int (*)(ext4_fsmap_rec *rec, void *priv);
// The mappings of the query's key range in device and physical order: 0, 1 when the buffer
// filled, or an error.
int ext4_getfsmap(super_block *sb, ext4_fsmap_query *head, ext4_fsmap_format_t formatter, void *arg);
void ext4_fsmap_from_internal(super_block *sb, fsmap_record *dest, const ext4_fsmap_rec *src);
void ext4_fsmap_to_internal(super_block *sb, ext4_fsmap_rec *dest, const fsmap_record *src);
__printf(7, 8) void __ext4_grp_locked_error(const char *function, unsigned int line, super_block *sb, u32 grp,
                                            unsigned long ino, u64 block, const char *fmt, ...);
#define ext4_grp_locked_error(sb, grp, ino, block, fmt, ...)                                      \
    ::vorel::__ext4_grp_locked_error(__func__, __LINE__, sb, grp, ino, block, fmt, ##__VA_ARGS__)

// ---- ialloc.cpp (inode numbers) ----------------------------------------------------------------

buffer_head *ext4_read_inode_bitmap(super_block *sb, u32 block_group);
// A new inode in dir's volume, locked and new; with a null handle one of the type and credits
// is started once a bit is found, and is the caller's current handle.  owner: uid and gid in
// the volume's namespace, or null.
inode *__ext4_new_inode(mnt_idmap *idmap, ext4_handle *handle, inode *dir, umode_t mode, const hashed_name *qstr,
                        u32 goal, const u32 *owner, u32 i_flags, int handle_type, unsigned int line_no, int nblocks);
#define ext4_new_inode_start_handle(idmap, dir, mode, qstr, goal, owner, type, nblocks)              \
    ::vorel::__ext4_new_inode(idmap, nullptr, dir, mode, qstr, goal, owner, 0, type, __LINE__, nblocks)
void ext4_free_inode(ext4_handle *handle, inode *inode);
int ext4_mark_inode_used(super_block *sb, int ino);
inode *ext4_orphan_get(super_block *sb, unsigned long ino);

// ---- orphan.cpp --------------------------------------------------------------------------------

// The on-disk orphan list (s_last_orphan and i_dtime) and the orphan file.
constexpr u32 EXT4_ORPHAN_BLOCK_MAGIC = 0x0B10CA04;
constexpr unsigned EXT4_MAX_ORPHAN_FILE_BLOCKS = 512;
// Slots in one orphan-file block: the tail holds the magic and the checksum.
inline int ext4_inodes_per_orphan_block(const super_block *sb) { return int((sb->s_blocksize - 8) / sizeof(u32)); }
int ext4_orphan_add(ext4_handle *handle, inode *inode);
int ext4_orphan_del(ext4_handle *handle, inode *inode);
void ext4_orphan_cleanup(super_block *sb, ext4_super_block *es);
int ext4_init_orphan_info(super_block *sb);
void ext4_release_orphan_info(super_block *sb);
bool ext4_orphan_file_empty(super_block *sb);
void ext4_orphan_file_block_trigger(jbd2_buffer_trigger_type *triggers, buffer_head *bh, void *data, size_t size);

int ext4_init_inode_table(super_block *sb, u32 group, int barrier);

// ---- inode.cpp ---------------------------------------------------------------------------------

extern kmem_cache *ext4_inode_cachep;
inode *__ext4_iget(super_block *sb, unsigned long ino, unsigned flags, const char *function, unsigned int line);
#define ext4_iget(sb, ino, flags) ::vorel::__ext4_iget(sb, ino, flags, __func__, __LINE__)
int __ext4_get_inode_loc(super_block *sb, unsigned long ino, inode *inode, ext4_iloc *iloc, u64 *ret_block);
int __ext4_get_inode_loc_noinmem(inode *inode, ext4_iloc *iloc);
u32 ext4_inode_csum(inode *inode, const ext4_inode *raw, ext4_inode_info *ei);
int ext4_inode_csum_verify(inode *inode, const ext4_inode *raw, ext4_inode_info *ei);
void ext4_set_inode_flags(inode *inode, bool init);
bool ext4_inode_is_fast_symlink(inode *inode);
int ext4_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask, unsigned int query_flags);
// Time stamps: the 32-bit base and the extra word.
void ext4_decode_time(s64 *sec, u32 *nsec, le32 base, le32 extra, bool has_extra);
void ext4_encode_time(s64 sec, u32 nsec, le32 *base, le32 *extra);
// Device numbers of i_block.
u32 ext4_decode_dev(const le32 *i_block);
void ext4_encode_dev(u32 dev, le32 *i_block);

// ---- Block mapping (extents.cpp, indirect.cpp, block_validity.cpp, inode.cpp) --------------------

// The buffer state bit of a metadata block that passed its checks once.
constexpr unsigned BH_Verified = 25;
inline bool buffer_verified(const buffer_head *bh) { return test_bit(BH_Verified, &bh->b_state); }
inline void set_buffer_verified(buffer_head *bh) { set_bit(BH_Verified, &bh->b_state); }
inline void clear_buffer_verified(buffer_head *bh) { clear_bit(BH_Verified, &bh->b_state); }

constexpr u32 EXT_MAX_BLOCKS = 0xFFFFFFFF; // no block: the end of the logical space
constexpr u16 EXT4_EXT_MAGIC = 0xF30A;
constexpr unsigned EXT_INIT_MAX_LEN = 1u << 15;
constexpr unsigned EXT_UNWRITTEN_MAX_LEN = EXT_INIT_MAX_LEN - 1;
constexpr unsigned EXT4_MAX_EXTENT_DEPTH = 5;

struct ext4_extent_header {
    le16 eh_magic;
    le16 eh_entries;
    le16 eh_max;
    le16 eh_depth;
    le32 eh_generation;
};
struct ext4_extent_idx {
    le32 ei_block;
    le32 ei_leaf_lo;
    le16 ei_leaf_hi;
    u16 ei_unused;
};
struct ext4_extent {
    le32 ee_block;
    le16 ee_len;
    le16 ee_start_hi;
    le32 ee_start_lo;
};
struct ext4_extent_tail {
    le32 et_checksum;
};
static_assert(sizeof(ext4_extent_header) == 12 && sizeof(ext4_extent_idx) == 12 && sizeof(ext4_extent) == 12);

// One level of a lookup's way down the tree.
struct ext4_ext_path {
    u64 p_block;
    u16 p_depth;
    u16 p_maxdepth;
    ext4_extent *p_ext;
    ext4_extent_idx *p_idx;
    ext4_extent_header *p_hdr;
    buffer_head *p_bh;
};

inline ext4_extent_header *ext_inode_hdr(inode *inode)
{
    return reinterpret_cast<ext4_extent_header *>(EXT4_I(inode)->i_data);
}
inline ext4_extent_header *ext_block_hdr(buffer_head *bh) { return reinterpret_cast<ext4_extent_header *>(bh->b_data); }
inline u16 ext_depth(inode *inode) { return le16_to_cpu(ext_inode_hdr(inode)->eh_depth); }
inline ext4_extent *EXT_FIRST_EXTENT(ext4_extent_header *h) { return reinterpret_cast<ext4_extent *>(h + 1); }
inline ext4_extent_idx *EXT_FIRST_INDEX(ext4_extent_header *h) { return reinterpret_cast<ext4_extent_idx *>(h + 1); }
inline ext4_extent *EXT_LAST_EXTENT(ext4_extent_header *h) { return EXT_FIRST_EXTENT(h) + le16_to_cpu(h->eh_entries) - 1; }
inline ext4_extent_idx *EXT_LAST_INDEX(ext4_extent_header *h) { return EXT_FIRST_INDEX(h) + le16_to_cpu(h->eh_entries) - 1; }
inline bool ext4_ext_is_unwritten(const ext4_extent *ex) { return le16_to_cpu(ex->ee_len) > EXT_INIT_MAX_LEN; }
inline unsigned ext4_ext_get_actual_len(const ext4_extent *ex)
{
    unsigned len = le16_to_cpu(ex->ee_len);
    return len <= EXT_INIT_MAX_LEN ? len : len - EXT_INIT_MAX_LEN;
}
inline void ext4_ext_mark_unwritten(ext4_extent *ex) { ex->ee_len = cpu_to_le16(u16(le16_to_cpu(ex->ee_len) | EXT_INIT_MAX_LEN)); }
inline void ext4_ext_mark_initialized(ext4_extent *ex) { ex->ee_len = cpu_to_le16(u16(ext4_ext_get_actual_len(ex))); }
inline u64 ext4_ext_pblock(const ext4_extent *ex)
{
    return le32_to_cpu(ex->ee_start_lo) | (u64(le16_to_cpu(ex->ee_start_hi)) << 32);
}
inline u64 ext4_idx_pblock(const ext4_extent_idx *ix)
{
    return le32_to_cpu(ix->ei_leaf_lo) | (u64(le16_to_cpu(ix->ei_leaf_hi)) << 32);
}
inline void ext4_ext_store_pblock(ext4_extent *ex, u64 pb)
{
    ex->ee_start_lo = cpu_to_le32(u32(pb));
    ex->ee_start_hi = cpu_to_le16(u16(pb >> 32));
}
inline void ext4_idx_store_pblock(ext4_extent_idx *ix, u64 pb)
{
    ix->ei_leaf_lo = cpu_to_le32(u32(pb));
    ix->ei_leaf_hi = cpu_to_le16(u16(pb >> 32));
}

// A mapping request and its result.
struct ext4_map_record {
    u64 m_pblk;
    u32 m_lblk;
    u32 m_len;
    u32 m_flags;
    u64 m_seq;
};
constexpr u32 EXT4_MAP_MAPPED = 1u << bh_mapped;
constexpr u32 EXT4_MAP_NEW = 1u << bh_new;
constexpr u32 EXT4_MAP_DELAYED = 1u << bh_delay;
constexpr u32 EXT4_MAP_BOUNDARY = 1u << bh_boundary;
constexpr u32 EXT4_MAP_UNWRITTEN = 1u << bh_unwritten;
constexpr u32 EXT4_MAP_QUERY_LAST_IN_LEAF = 1u << 27;
constexpr u32 EXT4_MAP_FLAGS = EXT4_MAP_MAPPED | EXT4_MAP_NEW | EXT4_MAP_DELAYED | EXT4_MAP_BOUNDARY |
                               EXT4_MAP_UNWRITTEN | EXT4_MAP_QUERY_LAST_IN_LEAF;
static_assert(EXT4_MAP_FLAGS == 0x8000B30);

constexpr u32 EXT4_GET_BLOCKS_CREATE = 0x1;
constexpr u32 EXT4_GET_BLOCKS_UNWRIT_EXT = 0x2;
constexpr u32 EXT4_GET_BLOCKS_CREATE_UNWRIT_EXT = 0x3;
constexpr u32 EXT4_GET_BLOCKS_DELALLOC_RESERVE = 0x4;
constexpr u32 EXT4_GET_BLOCKS_PRE_IO = 0x8; // no merging after the change
constexpr u32 EXT4_GET_BLOCKS_CONVERT = 0x10; // unwritten to written after the data's I/O
constexpr u32 EXT4_GET_BLOCKS_METADATA_NOFAIL = 0x20;
constexpr u32 EXT4_GET_BLOCKS_NO_PREALLOC = 0x40;
constexpr u32 EXT4_GET_BLOCKS_CONVERT_UNWRITTEN = 0x100;
constexpr u32 EXT4_GET_BLOCKS_ZERO = 0x200;
constexpr u32 EXT4_GET_BLOCKS_IO_SUBMIT = 0x400;
constexpr u32 EXT4_GET_BLOCKS_CACHED_NOWAIT = 0x800;
constexpr u32 EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF = 0x1000;
constexpr u32 EXT4_EX_NOFAIL = 0x10000000;
constexpr u32 EXT4_EX_FORCE_CACHE = 0x20000000;
constexpr u32 EXT4_EX_NOCACHE = 0x40000000;
// The conversion after I/O: unwritten blocks of the range become written.
constexpr u32 EXT4_GET_BLOCKS_IO_CONVERT_EXT = EXT4_GET_BLOCKS_CREATE_UNWRIT_EXT | EXT4_GET_BLOCKS_CONVERT |
                                               EXT4_GET_BLOCKS_IO_SUBMIT | EXT4_EX_NOCACHE;
static_assert(EXT4_GET_BLOCKS_IO_CONVERT_EXT == 0x40000413);
constexpr u32 EXT4_EX_QUERY_FILTER = EXT4_EX_NOFAIL | EXT4_EX_FORCE_CACHE | EXT4_EX_NOCACHE |
                                     EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF;

// The journal handle of a mapping; reads pass none.
struct ext4_handle;

int __ext4_ext_check(const char *function, unsigned int line, inode *inode, ext4_extent_header *eh, int depth,
                     u64 pblk, u32 lblk);
int ext4_ext_check_inode(inode *inode);
// An empty extent root in the inode's block area.
void ext4_ext_tree_init(ext4_handle *handle, inode *inode);
buffer_head *__read_extent_tree_block(const char *function, unsigned int line, inode *inode,
                                      ext4_extent_idx *idx, int depth, int flags);
ext4_ext_path *ext4_find_extent(inode *inode, u32 block, ext4_ext_path *path, int flags);
void ext4_ext_drop_refs(ext4_ext_path *path);
void ext4_free_ext_path(ext4_ext_path *path);
u32 ext4_ext_next_allocated_block(ext4_ext_path *path);
int ext4_ext_search_left(inode *inode, ext4_ext_path *path, u32 *logical, u64 *phys);
int ext4_ext_search_right(inode *inode, ext4_ext_path *path, u32 *logical, u64 *phys, ext4_extent *ret_ex, int flags);
u64 ext4_ext_find_goal(inode *inode, ext4_ext_path *path, u32 block);
int ext4_ext_map_blocks(ext4_handle *handle, inode *inode, ext4_map_record *map, int flags);
// Splits the path's extent so that an extent starts at split; the path or an error pointer.
ext4_ext_path *ext4_split_extent_at(ext4_handle *handle, inode *inode, ext4_ext_path *path, u32 split, int flags);
// Makes the request's range an extent of its own, converted as the flags ask.
ext4_ext_path *ext4_split_convert_extents(ext4_handle *handle, inode *inode, ext4_map_record *map,
                                          ext4_ext_path *path, int flags);
// Converts the unwritten blocks of a byte range to written, in handles of its own without one.
int ext4_convert_unwritten_extents(ext4_handle *handle, inode *inode, loff_t offset, ssize_t len);
// Writes zeroes over len device blocks from pblk.
int ext4_issue_zeroout(inode *inode, u32 lblk, u64 pblk, u32 len);
ext4_ext_path *ext4_ext_insert_extent(ext4_handle *handle, inode *inode, ext4_ext_path *path, ext4_extent *newext,
                                      int gb_flags);
int ext4_ext_calc_credits_for_single_extent(inode *inode, int nrblocks, ext4_ext_path *path);
// Delayed-allocation accounting settled by the extent status cache.
void ext4_da_release_space(inode *inode, int to_free);
void ext4_da_update_reserve_space(inode *inode, int used, bool quota_claim);
u32 ext4_extent_checksum(inode *inode, const ext4_extent_header *eh);

int ext4_block_to_path(inode *inode, u32 i_block, unsigned offsets[4], int *boundary);
int ext4_ind_map_blocks(ext4_handle *handle, inode *inode, ext4_map_record *map, int flags);
int ext4_ind_trans_blocks(inode *inode, int nrblocks);
// Frees the blocks of a block-mapped inode past its size, and the blocks [start, end).
void ext4_ind_truncate(ext4_handle *handle, inode *inode);
int ext4_ind_remove_space(ext4_handle *handle, inode *inode, u32 start, u32 end);
// Removes the logical blocks [start, end] of an extent-mapped inode (end EXT_MAX_BLOCKS - 1: to
// the end) in a handle of its own; the caller holds i_data_sem for writing.
int ext4_ext_remove_space(inode *inode, u32 start, u32 end);
// Sets the on-disk size to the size and removes the blocks past it.
int ext4_ext_truncate(ext4_handle *handle, inode *inode);
// Ensures a handle's credits under i_data_sem: 0, an error, or -EAGAIN after a restart.
int ext4_datasem_ensure_credits(ext4_handle *handle, inode *inode, int check_cred, int restart_cred, int revoke_cred);

// An entry of the system zone: a range of metadata blocks and its owner (0, or the inode whose
// blocks they are).
struct ext4_system_zone {
    rbtree_node node;
    u64 start_blk;
    unsigned int count;
    u32 ino;
};
struct ext4_system_blocks {
    rbtree_root root;
    rcu_head rcu;
};
int add_system_zone(ext4_system_blocks *system_blks, u64 start_blk, unsigned int count, u32 ino);
int ext4_setup_system_zone(super_block *sb);
void ext4_release_system_zone(super_block *sb);
int ext4_sb_block_valid(super_block *sb, inode *inode, u64 start_blk, unsigned int count);
int ext4_inode_block_valid(inode *inode, u64 start_blk, unsigned int count);
int ext4_check_blockref(const char *function, unsigned int line, inode *inode, le32 *p, unsigned int max);
int ext4_init_system_zone();

int ext4_map_blocks(ext4_handle *handle, inode *inode, ext4_map_record *map, int flags);
int ext4_map_query_blocks(ext4_handle *handle, inode *inode, ext4_map_record *map, int flags);
int _ext4_get_block(inode *inode, u64 iblock, buffer_head *bh, int flags);
int ext4_get_block(inode *inode, u64 iblock, buffer_head *bh, int create);
buffer_head *ext4_getblk(ext4_handle *handle, inode *inode, u32 block, int map_flags);
buffer_head *ext4_bread(ext4_handle *handle, inode *inode, u32 block, int map_flags);
int ext4_bread_batch(inode *inode, u32 block, int bh_count, bool wait, buffer_head **bhs);
int ext4_meta_trans_blocks(inode *inode, int lblocks, int pextents);
int ext4_chunk_trans_blocks(inode *inode, int nrblocks);
int ext4_ext_index_trans_blocks(inode *inode, int extents);

// ---- Directories (dir.cpp, hash.cpp, namei.cpp, symlink.cpp) ------------------------------------

// A directory entry of a leaf block; the name is not terminated.
struct ext4_dir_entry_2 {
    le32 inode;
    le16 rec_len;
    u8 name_len;
    u8 file_type;
    char name[EXT4_NAME_LEN];
};
// The hash pair that directories storing hashes keep behind each name.
struct ext4_dir_entry_hash {
    le32 hash;
    le32 minor_hash;
};
// The last 12 bytes of a checksummed leaf block.
struct ext4_dir_entry_tail {
    le32 det_reserved_zero1;
    le16 det_rec_len;
    u8 det_reserved_zero2;
    u8 det_reserved_ft;
    le32 det_checksum;
};
static_assert(sizeof(ext4_dir_entry_tail) == 12 && sizeof(ext4_dir_entry_hash) == 8);

constexpr u8 EXT4_FT_UNKNOWN = 0;
constexpr u8 EXT4_FT_DIR = 2;
constexpr u8 EXT4_FT_MAX = 8;
constexpr u8 EXT4_FT_DIR_CSUM = 0xDE;
constexpr unsigned EXT4_DIR_PAD = 4;
constexpr unsigned EXT4_DIR_ROUND = EXT4_DIR_PAD - 1;
constexpr unsigned EXT4_MAX_REC_LEN = (1u << 16) - 1;

// Hash versions; the unsigned forms are the signed ones plus 3.
constexpr int DX_HASH_LEGACY = 0;
constexpr int DX_HASH_HALF_MD4 = 1;
constexpr int DX_HASH_TEA = 2;
constexpr int DX_HASH_LEGACY_UNSIGNED = 3;
constexpr int DX_HASH_HALF_MD4_UNSIGNED = 4;
constexpr int DX_HASH_TEA_UNSIGNED = 5;
constexpr int DX_HASH_SIPHASH = 6;

// End-of-directory positions of hash-order listings.
constexpr u32 EXT4_HTREE_EOF_32BIT = 0x7FFFFFFF;
constexpr u64 EXT4_HTREE_EOF_64BIT = 0x7FFFFFFFFFFFFFFFull;

// The result of a malformed hashed index: never returned to user space, readers fall back
// to reading the blocks in order.
constexpr int ERR_BAD_DX_DIR = -4094;

struct dx_hash_request {
    u32 hash;
    u32 minor_hash;
    int hash_version;
    const u32 *seed;
};

// A name being looked up: the name of the dentry and the hash the index fills in.
struct ext4_lookup_name {
    const hashed_name *usr_fname;
    const u8 *name;
    u32 len;
    dx_hash_request hinfo;
};

// The hashed index inside the directory's own blocks.
struct fake_dirent {
    le32 inode;
    le16 rec_len;
    u8 name_len;
    u8 file_type;
};
struct dx_countlimit {
    le16 limit;
    le16 count;
};
struct dx_entry {
    le32 hash;
    le32 block;
};
struct dx_root_info {
    le32 reserved_zero;
    u8 hash_version;
    u8 info_length;
    u8 indirect_levels;
    u8 unused_flags;
};
struct dx_root {
    fake_dirent dot;
    char dot_name[4];
    fake_dirent dotdot;
    char dotdot_name[4];
    dx_root_info info;
    dx_entry entries[];
};
struct dx_node {
    fake_dirent fake;
    dx_entry entries[];
};
struct dx_tail {
    le32 dt_reserved;
    le32 dt_checksum;
};
static_assert(sizeof(dx_root) == 32 && sizeof(dx_node) == 8 && sizeof(dx_entry) == 8);

// One level of the way from the root to a leaf.
struct dx_frame {
    buffer_head *bh;
    dx_entry *entries;
    dx_entry *at;
};
constexpr unsigned EXT4_HTREE_LEVEL_COMPAT = 2;
constexpr unsigned EXT4_HTREE_LEVEL = 3;

// One name of the sorted cache of a hash-order listing; names of an equal hash pair chain
// behind the one in the tree.
struct ext4_hashed_name {
    u32 hash;
    u32 minor_hash;
    rbtree_node rb_hash;
    ext4_hashed_name *next;
    u32 inode;
    u8 name_len;
    u8 file_type;
    char name[];
};

// The private data of an open directory.
struct ext4_dir_cursor {
    rbtree_root root;
    rbtree_node *curr_node;
    ext4_hashed_name *extra_fname;
    loff_t last_pos;
    u32 curr_hash;
    u32 curr_minor_hash;
    u32 next_hash;
    u64 cookie;
    bool initialized;
};

// The kinds of directory block a reader expects.
enum dirblock_type { EITHER, INDEX, DIRENT, DIRENT_HTREE };

inline bool ext4_hash_in_dirent(inode *dir)
{
    return (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) && (EXT4_I(dir)->i_flags & EXT4_CASEFOLD_FL);
}
// The least record for a name of name_len bytes (8 more for a stored hash pair).
inline unsigned ext4_dir_rec_len(unsigned name_len, inode *dir)
{
    unsigned rec_len = name_len + 8 + EXT4_DIR_ROUND;
    if (dir && ext4_hash_in_dirent(dir))
        rec_len += sizeof(ext4_dir_entry_hash);
    return rec_len & ~EXT4_DIR_ROUND;
}
inline unsigned ext4_rec_len_from_disk(le16 dlen, unsigned blocksize)
{
    unsigned len = le16_to_cpu(dlen);
    if (len == EXT4_MAX_REC_LEN || len == 0)
        return blocksize;
    return (len & 65532) | ((len & 3) << 16);
}
le16 ext4_rec_len_to_disk(unsigned len, unsigned blocksize);
inline ext4_dir_entry_2 *ext4_next_entry(ext4_dir_entry_2 *p, unsigned blocksize)
{
    return reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(p) +
                                                ext4_rec_len_from_disk(p->rec_len, blocksize));
}
inline u32 ext4_dir_htree_level(super_block *sb)
{
    return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_LARGEDIR) ? EXT4_HTREE_LEVEL : EXT4_HTREE_LEVEL_COMPAT;
}
// Whether readdir lists the directory in hash order.
bool is_dx_dir(inode *inode);
bool is_dx(inode *dir);
// The type a reader is told for an entry's file_type byte.
unsigned char get_dtype(super_block *sb, int filetype);

// dir.cpp
int __ext4_check_dir_entry(const char *function, unsigned int line, inode *dir, struct file *filp,
                           ext4_dir_entry_2 *de, buffer_head *bh, char *buf, int size, unsigned int offset);
#define ext4_check_dir_entry(dir, filp, de, bh, buf, size, offset)                                  \
    ::vorel::__ext4_check_dir_entry(__func__, __LINE__, (dir), (filp), (de), (bh), (buf), (size), (offset))
int ext4_check_all_de(inode *dir, buffer_head *bh, void *buf, int buf_size);
ext4_dir_entry_tail *get_dirent_tail(inode *inode, buffer_head *bh);
bool ext4_dirblock_csum_verify(inode *inode, buffer_head *bh);
void ext4_initialize_dirent_tail(buffer_head *bh, unsigned int blocksize);
int ext4_htree_store_dirent(struct file *dir_file, u32 hash, u32 minor_hash, ext4_dir_entry_2 *dirent,
                            const char *name, unsigned len);
void ext4_htree_free_dir_info(ext4_dir_cursor *p);
void free_rb_tree_fname(rbtree_root *root);
int ext4_readdir(struct file *file, dir_context *ctx);
loff_t ext4_dir_llseek(struct file *file, loff_t offset, int whence);
int ext4_dir_open(inode *inode, struct file *file);
int ext4_release_dir(inode *inode, struct file *filp);
extern const file_ops ext4_dir_operations;

// hash.cpp
int ext4fs_dirhash(inode *dir, const char *name, int len, dx_hash_request *hinfo);
void str2hashbuf_signed(const char *msg, int len, u32 *buf, int num);
void str2hashbuf_unsigned(const char *msg, int len, u32 *buf, int num);

// namei.cpp
buffer_head *__ext4_read_dirblock(inode *inode, u32 block, dirblock_type type, const char *func, unsigned int line);
#define ext4_read_dirblock(inode, block, type) ::vorel::__ext4_read_dirblock((inode), (block), (type), __func__, __LINE__)
bool ext4_dx_csum_verify(inode *inode, ext4_dir_entry_2 *dirent);
unsigned dx_root_limit(inode *dir, unsigned infosize);
unsigned dx_node_limit(inode *dir);
dx_frame *dx_probe(ext4_lookup_name *fname, inode *dir, dx_hash_request *hinfo, dx_frame *frame_in);
void dx_release(dx_frame *frames);
int ext4_htree_next_block(inode *dir, u32 hash, dx_frame *frame, dx_frame *frames, u32 *start_hash);
int ext4_htree_fill_tree(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash);
buffer_head *__ext4_find_entry(inode *dir, ext4_lookup_name *fname, ext4_dir_entry_2 **res_dir, int *inlined);
int ext4_search_dir(buffer_head *bh, char *search_buf, int buf_size, inode *dir, ext4_lookup_name *fname,
                    unsigned int offset, ext4_dir_entry_2 **res_dir);
dentry *ext4_lookup(inode *dir, dentry *dentry, unsigned int flags);
dentry *ext4_get_parent(dentry *child);
bool ext4_empty_dir(inode *inode);
// Stores a leaf block's checksum and hands it to the journal.
int ext4_handle_dirty_dirblock(ext4_handle *handle, inode *dir, buffer_head *bh);
void ext4_update_dx_flag(inode *dir);
// A new zeroed block at the directory's end, write access taken.
buffer_head *ext4_append(ext4_handle *handle, inode *dir, u32 *block);
int ext4_find_dest_de(inode *dir, buffer_head *bh, char *buf, int buf_size, ext4_lookup_name *fname,
                      ext4_dir_entry_2 **dest_de);
void ext4_insert_dentry(inode *dir, inode *inode, ext4_dir_entry_2 *de, int buf_size, ext4_lookup_name *fname);
int __ext4_add_entry(ext4_handle *handle, inode *dir, ext4_lookup_name *fname, inode *inode);
int ext4_generic_delete_entry(inode *dir, ext4_dir_entry_2 *de_del, buffer_head *bh, void *entry_buf, int buf_size,
                              int csum_size);
int ext4_delete_entry(ext4_handle *handle, inode *dir, ext4_dir_entry_2 *de_del, buffer_head *bh);
// Writes "." and ".." into a directory's first block, followed by the entries of an inline
// directory's contents (inline_buf, inline_size bytes) when given, the last one stretched to the
// block's end.
int ext4_init_dirblock(ext4_handle *handle, inode *inode, buffer_head *bh, unsigned parent_ino,
                       const void *inline_buf = nullptr, unsigned inline_size = 0);
extern const inode_ops ext4_dir_inode_operations;
// Device nodes, FIFOs, sockets and whiteouts.
extern const inode_ops ext4_special_inode_operations;

// inline-dir.cpp: directories kept inside the inode.  The has_inline out-parameters are
// cleared when the directory turned out not to be inline; the caller then uses its blocks.
int ext4_read_inline_dir(struct file *file, dir_context *ctx, int *has_inline);
int ext4_inlinedir_to_tree(struct file *dir_file, inode *dir, u32 block, dx_hash_request *hinfo, u32 start_hash,
                           u32 start_minor_hash, int *has_inline);
buffer_head *ext4_find_inline_entry(inode *dir, ext4_lookup_name *fname, ext4_dir_entry_2 **res_dir,
                                    int *has_inline);
// 1 added, 0 when the directory is not inline (any more: the caller adds to its block), or an error.
int ext4_try_add_inline_entry(ext4_handle *handle, ext4_lookup_name *fname, inode *dir, inode *inode);
int ext4_delete_inline_entry(ext4_handle *handle, inode *dir, ext4_dir_entry_2 *de_del, buffer_head *bh,
                             int *has_inline);
bool empty_inline_dir(inode *dir, int *has_inline);
// -ENOSPC when the new directory cannot be inline.
int ext4_try_create_inline_dir(ext4_handle *handle, inode *parent, inode *inode);
// The inode table buffer, with *parent_de at the 4-byte parent field.
buffer_head *ext4_get_first_inline_block(inode *inode, ext4_dir_entry_2 **parent_de, int *retval);
// Extends the last entry of an area from old_size to new_size bytes, or makes an empty area
// (old_size 0) one unused entry.
void ext4_update_final_de(void *area, int old_size, int new_size);

// symlink.cpp
const char *ext4_get_link(dentry *dentry, inode *inode, delayed_call *callback);
// Stores a new link's target of len bytes with its NUL: in the inode below 60 bytes, else in block 0.
int ext4_init_symlink(ext4_handle *handle, inode *inode, const char *target, size_t len);
extern const inode_ops ext4_fast_symlink_inode_operations;
extern const inode_ops ext4_symlink_inode_operations;
extern const inode_ops ext4_encrypted_symlink_inode_operations;

// ---- readpage.cpp, file.cpp --------------------------------------------------------------------

int ext4_mpage_readpages(inode *inode, readahead_control *rac, folio *folio);
int ext4_read_folio(struct file *file, folio *folio);
void ext4_readahead(readahead_control *rac);
extern const address_space_ops ext4_aops;
extern const file_ops ext4_file_operations;
extern const inode_ops ext4_file_inode_operations;
int ext4_file_open(inode *inode, struct file *filp);
ssize_t ext4_file_read_iter(kiocb *iocb, iov_iter *to);
loff_t ext4_llseek(struct file *file, loff_t offset, int whence);
int ext4_file_mmap_prepare(vm_area_desc *desc);
int ext4_release_file(inode *inode, struct file *filp);


// The limit of the mount and unmount messages of all volumes (64 in 30 s).
extern ratelimit_state ext4_mount_msg_ratelimit;

// The inode writes into unwritten extents and has them converted after the data's I/O.
bool ext4_should_dioread_nolock(inode *inode);

// ---- Write-back I/O (page-io.cpp) --------------------------------------------------------------
constexpr u32 EXT4_IO_END_UNWRITTEN = 0x1; // ranges were written into unwritten extents
constexpr u32 EXT4_IO_END_FAILED = 0x2;    // a request failed

// A byte range of the file that a completion record's requests cover.
struct ext4_io_end_vec {
    list_head list;
    loff_t offset;
    ssize_t size;
};

// The completion record of a group of write requests; each request holds a reference.
struct ext4_io_end {
    list_head list;        // on the inode's i_rsv_conversion_list
    ext4_handle *handle;   // reserved for the conversion, or none
    struct inode *inode;
    struct bio *bio;       // finished requests waiting for the conversion, through private_data
    u32 flag;
    atomic_t count;
    list_head list_vec;    // the ext4_io_end_vec ranges, in order
};

// The request being filled by write-back.
struct ext4_io_submit {
    writeback_control *io_wbc;
    bio *io_bio;
    ext4_io_end *io_end;
    u64 io_next_block;
};

int ext4_init_pageio();
void ext4_exit_pageio();
ext4_io_end *ext4_init_io_end(inode *inode, gfp_t flags);
ext4_io_end *ext4_get_io_end(ext4_io_end *io_end);
// Drops a reference; the last one converts in the caller's context (its result) or releases.
int ext4_put_io_end(ext4_io_end *io_end);
// Drops a reference; the last one queues the conversion on the workqueue or releases.
void ext4_put_io_end_defer(ext4_io_end *io_end);
ext4_io_end_vec *ext4_alloc_io_end_vec(ext4_io_end *io_end);
ext4_io_end_vec *ext4_last_io_end_vec(ext4_io_end *io_end);
void ext4_io_submit_init(struct ext4_io_submit *io, writeback_control *wbc);
void ext4_io_submit(struct ext4_io_submit *io);
// Queues the folio's writable buffers within [0, len) for writing; the folio is locked.
int ext4_bio_write_folio(struct ext4_io_submit *io, folio *f, size_t len);
void ext4_end_io_rsv_work(work_item *work);
// Converts the ranges of a completed record (extents.cpp).
int ext4_convert_unwritten_io_end_vec(ext4_handle *handle, ext4_io_end *io_end);

// ---- Journal glue (ext4_jbd2.cpp) --------------------------------------------------------------
// A handle value below this is a nesting count of no-journal handles, not a journal handle.
constexpr uintptr_t EXT4_NOJOURNAL_MAX_REF_COUNT = 4096;
inline bool ext4_handle_valid(const ext4_handle *h) { return reinterpret_cast<uintptr_t>(h) >= EXT4_NOJOURNAL_MAX_REF_COUNT; }
// Handle types.
constexpr int EXT4_HT_MISC = 0;
constexpr int EXT4_HT_INODE = 1;
constexpr int EXT4_HT_WRITE_PAGE = 2;
constexpr int EXT4_HT_MAP_BLOCKS = 3;
constexpr int EXT4_HT_DIR = 4;
constexpr int EXT4_HT_TRUNCATE = 5;
constexpr int EXT4_HT_QUOTA = 6;
constexpr int EXT4_HT_XATTR = 10;
constexpr int EXT4_JTR_ORPHAN_FILE = 0; // the orphan file's blocks
constexpr int EXT4_JTR_NONE = 1;        // no checksum trigger
// The journal handle of ext4 is the journal's own.
struct ext4_handle : jbd2_journal_handle {};
// A synchronous handle commits its transaction when it stops and waits for the commit.
inline void ext4_handle_sync(ext4_handle *h)
{
    if (ext4_handle_valid(h))
        h->h_sync = 1;
}
// s_mount_flags bit: the journal is being destroyed (errors no longer defer the superblock write).
constexpr unsigned long EXT4_MF_JOURNAL_DESTROY = 1UL << 2;
// How an inode's data reaches the disk.
constexpr int EXT4_INODE_JOURNAL_DATA_MODE = 1;
constexpr int EXT4_INODE_ORDERED_DATA_MODE = 2;
constexpr int EXT4_INODE_WRITEBACK_DATA_MODE = 4;
int ext4_inode_journal_mode(inode *inode);
inline bool ext4_should_journal_data(inode *inode) { return ext4_inode_journal_mode(inode) & EXT4_INODE_JOURNAL_DATA_MODE; }
// The revoke records freeing `blocks` blocks of an inode's data needs: data that was logged (a
// directory's, or a file's under data journalling) is revoked.
inline int ext4_free_data_revoke_credits(inode *inode, unsigned blocks)
{
    if (!ext4_should_journal_data(inode))
        return 0;
    return int(blocks) + 2 * (int(EXT4_SB(inode->i_sb)->s_cluster_ratio) - 1);
}
inline bool ext4_should_order_data(inode *inode) { return ext4_inode_journal_mode(inode) & EXT4_INODE_ORDERED_DATA_MODE; }
inline bool ext4_should_writeback_data(inode *inode)
{
    return ext4_inode_journal_mode(inode) & EXT4_INODE_WRITEBACK_DATA_MODE;
}
ext4_handle *__ext4_journal_start_reserved(ext4_handle *handle, unsigned int line, int type);
#define ext4_journal_start_reserved(handle, type) ::vorel::__ext4_journal_start_reserved(handle, __LINE__, type)
// Records the running transaction as the one fsync (and, with datasync, fdatasync) must wait for.
inline void ext4_update_inode_fsync_trans(ext4_handle *handle, inode *inode, int datasync)
{
    if (!ext4_handle_valid(handle) || !handle->h_transaction)
        return;
    ext4_inode_info *ei = EXT4_I(inode);
    ei->i_sync_tid = handle->h_transaction->t_tid;
    if (datasync)
        ei->i_datasync_tid = handle->h_transaction->t_tid;
}
// Gives a file opened for writing its ordered-data record: 0 or -ENOMEM.
int ext4_inode_attach_jinode(inode *inode);
// Files newly allocated blocks of [start, start + length) with the handle's transaction: the
// commit writes them (add_write) or only waits for them (add_wait) before its commit block.
int ext4_jbd2_inode_add_write(ext4_handle *handle, inode *inode, loff_t start, loff_t length);
int ext4_jbd2_inode_add_wait(ext4_handle *handle, inode *inode, loff_t start, loff_t length);
// Before a truncation to new_size in ordered mode: the committing transaction's data past it
// is written first.
int ext4_begin_ordered_truncate(inode *inode, loff_t new_size);
// Commits the running transaction and waits for it; 0 without a journal.
int ext4_force_commit(super_block *sb);
// Commits what is running and tears the journal down (unmount, failed mounts).
int ext4_journal_destroy(ext4_sb_info *sbi, jbd2_journal *journal);
// The journal's ordered-data callbacks and its post-commit work.
int ext4_journal_submit_inode_data_buffers(jbd2_inode *jinode);
int ext4_journal_finish_inode_data_buffers(jbd2_inode *jinode);
// Journal loading at mount and the routines remount and freeze share with it (super-journal.cpp).
struct ext4_fs_context;
int ext4_load_and_init_journal(super_block *sb, ext4_super_block *es, ext4_fs_context *ctx);
void ext4_init_journal_params(super_block *sb, jbd2_journal *journal);
inode *ext4_get_journal_inode(super_block *sb, unsigned journal_inum);
int ext4_clear_journal_err(super_block *sb, ext4_super_block *es);
int ext4_mark_recovery_complete(super_block *sb, ext4_super_block *es);
void ext4_journal_close_dev(ext4_sb_info *sbi);
// Writes the already mapped dirty folios of the record's range without touching metadata.
struct writeback_control;
int ext4_normal_submit_inode_data_buffers(jbd2_inode *jinode, writeback_control *wbc);
void ext4_journal_commit_callback(jbd2_journal *journal, jbd2_transaction *txn);
ext4_handle *ext4_journal_current_handle();
ext4_handle *ext4_get_nojournal();
int ext4_journal_check_start(super_block *sb);
ext4_handle *__ext4_journal_start_sb(inode *inode, super_block *sb, unsigned int line, int type, int blocks,
                                     int rsv_blocks, int revoke_creds);
// The revoke records of a handle that may free a few metadata blocks, such as an attribute
// block released or replaced by a shared one.
inline int ext4_trans_default_revoke_credits(super_block *sb) { return int(EXT4_SB(sb)->s_cluster_ratio) * 8; }
#define ext4_journal_start_sb(sb, type, nblocks) ::vorel::__ext4_journal_start_sb(nullptr, sb, __LINE__, type, nblocks, 0, 0)
#define ext4_journal_start(inode, type, nblocks)                                                   \
    ::vorel::__ext4_journal_start_sb(inode, (inode)->i_sb, __LINE__, type, nblocks, 0, 0)
int __ext4_journal_stop(const char *where, unsigned int line, ext4_handle *handle);
#define ext4_journal_stop(handle) ::vorel::__ext4_journal_stop(__func__, __LINE__, handle)
int __ext4_journal_ensure_credits(ext4_handle *handle, int check_cred, int extend_cred, int revoke_cred);
int __ext4_journal_get_write_access(const char *where, unsigned int line, ext4_handle *handle, super_block *sb,
                                    buffer_head *bh, int trigger_type);
#define ext4_journal_get_write_access(handle, sb, bh, trigger)                                     \
    ::vorel::__ext4_journal_get_write_access(__func__, __LINE__, handle, sb, bh, trigger)
int __ext4_journal_get_create_access(const char *where, unsigned int line, ext4_handle *handle, super_block *sb,
                                     buffer_head *bh, int trigger_type);
#define ext4_journal_get_create_access(handle, sb, bh, trigger)                                    \
    ::vorel::__ext4_journal_get_create_access(__func__, __LINE__, handle, sb, bh, trigger)
int __ext4_handle_dirty_metadata(const char *where, unsigned int line, ext4_handle *handle, inode *inode,
                                 buffer_head *bh);
#define ext4_handle_dirty_metadata(handle, inode, bh)                                              \
    ::vorel::__ext4_handle_dirty_metadata(__func__, __LINE__, handle, inode, bh)
int __ext4_forget(const char *where, unsigned int line, ext4_handle *handle, int is_metadata, inode *inode,
                  buffer_head *bh, u64 blocknr);
#define ext4_forget(handle, is_metadata, inode, bh, block)                                         \
    ::vorel::__ext4_forget(__func__, __LINE__, handle, is_metadata, inode, bh, block)
// Writes of this inode's metadata go out at once: the file or the volume is synchronous.
inline bool ext4_inode_needs_sync(inode *inode)
{
    return (inode->i_flags & INF_SYNC) || (inode->i_sb->s_flags & SBF_SYNCHRONOUS);
}
// Writes through a file are synchronous when it was opened O_SYNC or O_DSYNC or its inode is.
bool ext4_file_is_sync(file *file, inode *inode);
// Directory changes are synchronous on a volume mounted sync or dirsync and for an inode marked
// synchronous or dirsync.
inline bool ext4_inode_dirsync(inode *inode)
{
    return (inode->i_flags & (INF_SYNC | INF_DIRSYNC)) || (inode->i_sb->s_flags & (SBF_SYNCHRONOUS | SBF_DIRSYNC));
}

// ---- Inode update and write-back (inode.cpp) ---------------------------------------------------
int ext4_get_inode_loc(inode *inode, ext4_iloc *iloc);
int ext4_reserve_inode_write(ext4_handle *handle, inode *inode, ext4_iloc *iloc);
int ext4_mark_iloc_dirty(ext4_handle *handle, inode *inode, ext4_iloc *iloc);
// Copies the inode into its slot with the checksum; 0 or -EFSCORRUPTED (preemption disabled).
int ext4_fill_raw_inode(inode *inode, ext4_inode *raw);
int __ext4_mark_inode_dirty(ext4_handle *handle, inode *inode, const char *func, unsigned int line);
#define ext4_mark_inode_dirty(handle, inode) ::vorel::__ext4_mark_inode_dirty(handle, inode, __func__, __LINE__)
int ext4_expand_extra_isize(inode *inode, unsigned int new_extra_isize, ext4_iloc *iloc);
int ext4_write_inode(inode *inode, writeback_control *wbc);
void ext4_dirty_inode(inode *inode, int flags);
// Raises the on-disk size to newsize when it is larger; whether it changed.
bool ext4_update_inode_size(inode *inode, loff_t newsize);
int ext4_da_get_block_prep(inode *inode, u64 iblock, buffer_head *bh, int create);
// get_block of immediate allocation into unwritten extents, converted after the data's I/O.
int ext4_get_block_unwritten(inode *inode, u64 iblock, buffer_head *bh, int create);
int ext4_writepages(address_space *mapping, writeback_control *wbc);
vm_fault_t ext4_page_mkwrite(vm_fault *vmf);
void ext4_truncate_failed_write(inode *inode);
// Stops a buffered write's handle, truncating what a write past the size instantiated.
int ext4_write_stop_and_trim(ext4_handle *handle, inode *inode, loff_t pos, unsigned len);
int ext4_write_begin(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                     void **fsdata);
int ext4_write_end(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, unsigned copied, folio *f,
                   void *fsdata);
int ext4_da_write_begin(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                        void **fsdata);
int ext4_da_write_end(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                      folio *f, void *fsdata);
bool ext4_dirty_folio(address_space *mapping, folio *f);
void ext4_invalidate_folio(folio *f, size_t offset, size_t length);
bool ext4_release_folio(folio *f, gfp_t gfp);
// Data journalling: file data is logged through the journal like metadata.
// Calls fn on each buffer overlapping [from, to) until one fails; buffers outside the range that
// are not up to date set *partial.
int ext4_walk_page_buffers(ext4_handle *handle, inode *inode, buffer_head *head, unsigned from, unsigned to,
                           int *partial, int (*fn)(ext4_handle *, struct inode *, buffer_head *));
int do_journal_get_write_access(ext4_handle *handle, inode *inode, buffer_head *bh);
// Logs one written buffer of a data-journalled file.
int write_end_fn(ext4_handle *handle, inode *inode, buffer_head *bh);
// Prepares the buffers of the folio that a write of [pos, pos + len) covers.
int ext4_block_write_begin(ext4_handle *handle, folio *f, loff_t pos, unsigned len, get_block_t get_block);
int ext4_journalled_write_end(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                              folio *f, void *fsdata);
// Logs the folio's buffers of [0, len) in the handle's transaction.
int ext4_journal_folio_buffers(ext4_handle *handle, folio *f, size_t len);
bool ext4_journalled_dirty_folio(address_space *mapping, folio *f);
// 0, or -EBUSY while a buffer of the range still belongs to the committing transaction.
int __ext4_journalled_invalidate_folio(folio *f, size_t offset, size_t length);
void ext4_journalled_invalidate_folio(folio *f, size_t offset, size_t length);
extern const address_space_ops ext4_da_aops;
extern const address_space_ops ext4_journalled_aops;
ssize_t ext4_file_write_iter(kiocb *iocb, iov_iter *from);
int ext4_sync_file(struct file *file, loff_t start, loff_t end, int datasync);
// The table of a regular file's page cache: data journalling, delayed allocation or neither.
void ext4_set_aops(inode *inode);
// Turns the inode's per-file data journalling on or off with an empty page cache and the journal's
// updates locked (the journal flushed first when turning it off); the inode lock is held.
int ext4_change_inode_journal_flag(inode *inode, bool enable);
// The iomap records of ext4 files (iomap.cpp): the mapping direct I/O writes through, and the
// reporting one of extent maps, seeking and swap files.
struct iomap_ops;
extern const iomap_ops ext4_iomap_ops;
extern const iomap_ops ext4_iomap_report_ops;
bool ext4_has_inline_data(inode *inode);
// The direct-I/O alignment: 0 (no direct I/O: journalled or inline data), 1 (the device's) or
// the block size.
int ext4_dio_alignment(inode *inode);
sector_t ext4_bmap(address_space *mapping, sector_t block);
struct swap_info_struct;
int ext4_iomap_swap_activate(swap_info_struct *sis, struct file *file, sector_t *span);
// The extent map of the file's data (or, with EXTENT_MAP_FLAG_XATTR, of its attributes).
struct fiemap_extent_info;
int ext4_fiemap(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len);
// The extent status cache over a byte range in extent-map form, up to the first uncached block.
int ext4_get_es_cache(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len);
// The extent-map flag of a cached hole, and the request flag that precaches the tree first.
constexpr u32 EXT4_FIEMAP_EXTENT_HOLE = 0x08000000;
constexpr u32 EXT4_FIEMAP_FLAG_CACHE = 0x4;
// 1 when a block of the logical cluster is mapped, 0 when none is, or an error.
int ext4_clu_mapped(inode *inode, u32 lclu);

// ---- Truncation, hole punching, attribute changes and eviction (inode.cpp, extents.cpp) --------
bool ext4_can_truncate(inode *inode);
// Frees every block past the size (the tail of the last block zeroed); the inode is locked.
int ext4_truncate(inode *inode);
// Frees the blocks of [offset, offset + length) and zeroes its partial blocks.
int ext4_punch_hole(struct file *file, loff_t offset, loff_t length);
int ext4_update_disksize_before_punch(inode *inode, loff_t offset, loff_t len);
int ext4_truncate_page_cache_block_range(inode *inode, loff_t start, loff_t end);
// Zeroes the partial blocks at the edges of [lstart, lstart + length) in the page cache.
int ext4_zero_partial_blocks(inode *inode, loff_t lstart, loff_t length, bool *did_zero);
// Zeroes from from to the end of its block (at most to end).
int ext4_block_zero_eof(inode *inode, loff_t from, loff_t end);
int ext4_setattr(mnt_idmap *idmap, dentry *dentry, iattr *attr);
void ext4_evict_inode(inode *inode);
void ext4_clear_inode(inode *inode);
long ext4_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
// ---- Commands on files, format migration and extent exchange (ioctl.cpp, migrate.cpp,
// move_extent.cpp, extents.cpp) -------------------------------------------------------------------
// Inode state bit: a conversion to extents is running; any block allocation clears it.
constexpr unsigned EXT4_STATE_EXT_MIGRATE = 4;
// Handle types of format migration and extent moving.
constexpr int EXT4_HT_MIGRATE = 8;
constexpr int EXT4_HT_MOVE_EXTENTS = 9;
struct file_kattr;
long ext4_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int ext4_fileattr_get(dentry *dentry, file_kattr *fa);
int ext4_fileattr_set(mnt_idmap *idmap, dentry *dentry, file_kattr *fa);
// Shut-down modes: freeze the device first, commit the journal first, or neither.
constexpr u32 EXT4_GOING_FLAGS_DEFAULT = 0;
constexpr u32 EXT4_GOING_FLAGS_LOGFLUSH = 1;
constexpr u32 EXT4_GOING_FLAGS_NOLOGFLUSH = 2;
int ext4_force_shutdown(super_block *sb, u32 flags);
// With metadata checksums, the inode's checksum seed from its number and generation.
void ext4_reset_inode_seed(inode *inode);
// Allocates the inode's delayed blocks now by starting write-back of its dirty pages.
int ext4_alloc_da_blocks(inode *inode);
// Exchanges the physical blocks of count logical blocks at lblk1 in inode1 and lblk2 in inode2
// (both inodes locked, both i_data_sem held for writing); the blocks exchanged, *erp the error.
int ext4_swap_extents(ext4_handle *handle, inode *inode1, inode *inode2, u32 lblk1, u32 lblk2, u32 count,
                      int unwritten, int *erp);
// Reads every block of the inode's extent tree into the extent status cache.
int ext4_ext_precache(inode *inode);
// Converts a block-mapped inode to an extent tree, and a small extent inode back.
int ext4_ext_migrate(inode *inode);
int ext4_ind_migrate(inode *inode);
// Takes (releases) both inodes' i_data_sem for writing, the lower address first.
void ext4_double_down_write_data_sem(inode *first, inode *second);
void ext4_double_up_write_data_sem(inode *orig_inode, inode *donor_inode);
// Exchanges len blocks of the target from orig_blk with the donor's from donor_blk.
int ext4_move_extents(struct file *o_filp, struct file *d_filp, u64 orig_blk, u64 donor_blk, u64 len,
                      u64 *moved_len);


// ---- lazyinit.cpp (the lazy initialisation thread) ---------------------------------------------

// One volume's background work: its block bitmaps prefetched, then its unzeroed inode tables
// zeroed, paced by the measured zeroing time and the wait multiplier.
constexpr int EXT4_LI_MODE_PREFETCH_BBITMAP = 0;
constexpr int EXT4_LI_MODE_ITABLE = 1;
constexpr unsigned EXT4_DEF_LI_MAX_START_DELAY = 5; // seconds: the random delay of a first run
struct ext4_li_request {
    super_block *lr_super;
    int lr_mode;
    u32 lr_first_not_zeroed;
    u32 lr_next_group;
    list_head lr_request;
    unsigned long lr_next_sched;
    unsigned long lr_timeout;
};
// The state shared by every request and the one "ext4lazyinit" thread.
constexpr unsigned long EXT4_LAZYINIT_RUNNING = 0x2;
struct ext4_li_info {
    unsigned long li_state;
    list_head li_request_list;
    mutex li_list_mtx;
};
// Allocated with the first request and freed by the thread when it ends (under ext4_li_mtx).
extern ext4_li_info *ext4_li_info_ptr;
extern mutex ext4_li_mtx;
extern task_struct *ext4_lazyinit_task;
int ext4_register_li_request(super_block *sb, u32 first_not_zeroed);
void ext4_unregister_li_request(super_block *sb);
// The first group whose inode table is not zeroed (the group count when all are, or when the
// descriptors carry no checksums and the flag means nothing).
u32 ext4_get_first_not_zeroed(super_block *sb);

// ---- mmp.cpp (multi-mount protection) ----------------------------------------------------------

constexpr u32 EXT4_MMP_MAGIC = 0x004D4D50;
constexpr u32 EXT4_MMP_SEQ_CLEAN = 0xFF4D4D50;
constexpr u32 EXT4_MMP_SEQ_FSCK = 0xE24D4D50;
constexpr u32 EXT4_MMP_SEQ_MAX = 0xE24D4D4F;
constexpr unsigned EXT4_MMP_UPDATE_INTERVAL = 5;
constexpr unsigned EXT4_MMP_MAX_UPDATE_INTERVAL = 300;
constexpr unsigned EXT4_MMP_MIN_CHECK_INTERVAL = 5;
constexpr unsigned EXT4_MMP_CHECK_MULT = 2;
struct mmp_struct {
    le32 mmp_magic;
    le32 mmp_seq;
    le64 mmp_time;
    u8 mmp_nodename[64];
    u8 mmp_bdevname[32];
    le16 mmp_check_interval;
    le16 mmp_pad1;
    le32 mmp_pad2[226];
    le32 mmp_checksum;
};
static_assert(sizeof(mmp_struct) == 1024 && __builtin_offsetof(mmp_struct, mmp_check_interval) == 0x70 &&
              __builtin_offsetof(mmp_struct, mmp_checksum) == 0x3FC);
int ext4_multi_mount_protect(super_block *sb, u64 mmp_block);
void ext4_stop_mmpd(ext4_sb_info *sbi);
u32 ext4_mmp_csum(super_block *sb, const mmp_struct *mmp);

// ---- Fast commits (fast_commit.cpp) ------------------------------------------------------------
// s_mount_flags bit: the running transaction cannot be fast-committed.
constexpr unsigned long EXT4_MF_FC_INELIGIBLE = 1UL << 1;
// Why a transaction cannot be fast-committed (indexes of the statistics).
enum {
    EXT4_FC_REASON_XATTR = 0,
    EXT4_FC_REASON_CROSS_RENAME,
    EXT4_FC_REASON_JOURNAL_FLAG_CHANGE,
    EXT4_FC_REASON_NOMEM,
    EXT4_FC_REASON_SWAP_BOOT,
    EXT4_FC_REASON_RESIZE,
    EXT4_FC_REASON_RENAME_DIR,
    EXT4_FC_REASON_FALLOC_RANGE,
    EXT4_FC_REASON_INODE_JOURNAL_DATA,
    EXT4_FC_REASON_ENCRYPTED_FILENAME,
    EXT4_FC_REASON_MIGRATE,
    EXT4_FC_REASON_VERITY,
    EXT4_FC_REASON_MOVE_EXT,
    // A new directory: its first block is written through the journal, so a log replayed
    // without it (by the volume's repair tool) would give an empty directory.
    EXT4_FC_REASON_MKDIR,
    EXT4_FC_REASON_MAX
};
static_assert(EXT4_FC_REASON_MAX == sizeof(ext4_sb_info::ext4_fc_stats::fc_ineligible_reason_count) / sizeof(unsigned));
// Record tags of the fast-commit area.
constexpr u16 EXT4_FC_TAG_ADD_RANGE = 1;
constexpr u16 EXT4_FC_TAG_DEL_RANGE = 2;
constexpr u16 EXT4_FC_TAG_CREAT = 3;
constexpr u16 EXT4_FC_TAG_LINK = 4;
constexpr u16 EXT4_FC_TAG_UNLINK = 5;
constexpr u16 EXT4_FC_TAG_INODE = 6;
constexpr u16 EXT4_FC_TAG_PAD = 7;
constexpr u16 EXT4_FC_TAG_TAIL = 8;
constexpr u16 EXT4_FC_TAG_HEAD = 9;
// A block range named by the fast-commit log during replay (ino or len 0: ignored).
struct ext4_fc_alloc_region {
    u32 lblk;
    u64 pblk;
    int ino, len;
};
inline bool ext4_fc_disabled(super_block *sb)
{
    return !test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) || (EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY);
}
// The volume's fast-commit state before the journal is loaded (mount).
void ext4_fc_init_sb(ext4_sb_info *sbi);
void ext4_fc_init_inode(inode *inode);
void ext4_fc_mark_ineligible(super_block *sb, int reason, ext4_handle *handle);
void ext4_fc_track_inode(ext4_handle *handle, inode *inode);
void ext4_fc_track_range(ext4_handle *handle, inode *inode, u32 start, u32 end);
void ext4_fc_track_create(ext4_handle *handle, dentry *dentry);
void ext4_fc_track_link(ext4_handle *handle, dentry *dentry);
void ext4_fc_track_unlink(ext4_handle *handle, dentry *dentry);
void __ext4_fc_track_create(ext4_handle *handle, inode *inode, dentry *dentry);
void __ext4_fc_track_link(ext4_handle *handle, inode *inode, dentry *dentry);
void __ext4_fc_track_unlink(ext4_handle *handle, inode *inode, dentry *dentry);
void ext4_fc_del(inode *inode);
int ext4_fc_commit(jbd2_journal *journal, tid_t tid);
void ext4_fc_init(super_block *sb, jbd2_journal *journal);
struct seq_file;
int ext4_fc_info_show(seq_file *seq, void *v);
int ext4_fc_init_dentry_cache();
void ext4_fc_destroy_dentry_cache();
// Name steps of the replay (namei.cpp).
int __ext4_unlink(inode *dir, const hashed_name *d_name, inode *inode, dentry *dentry = nullptr);
int ext4_fc_replay_add_name(inode *dir, const hashed_name *name, inode *inode);
int ext4_fc_replay_init_dir(inode *dir, inode *inode);
int ext4_fc_record_regions(super_block *sb, int ino, u32 lblk, u64 pblk, int len, int replay);
bool ext4_fc_replay_check_excluded(super_block *sb, u64 blk);
void ext4_fc_replay_cleanup(super_block *sb);
// Extent-tree steps of the fast-commit replay (extents.cpp); no journal handle.
int ext4_ext_replay_update_ex(inode *inode, u32 start, u32 len, int unwritten, u64 pblk);
int ext4_ext_replay_shrink_inode(inode *inode, u32 end);
int ext4_ext_replay_set_iblocks(inode *inode);
int ext4_ext_clear_bb(inode *inode);

// ---- Inline data (inline.cpp) ---------------------------------------------------------------------
// Small contents kept in the inode: bytes 0..59 in the block-map area, the rest in the value of
// the in-inode attribute "system.data".
constexpr unsigned EXT4_MIN_INLINE_DATA_SIZE = 60; // sizeof(i_block)
constexpr unsigned EXT4_INLINE_DOTDOT_SIZE = 4;    // the parent field of an inline directory
// Locates "data" and sets i_inline_off and i_inline_size.
int ext4_find_inline_data_nolock(inode *inode);
int ext4_get_inline_size(inode *inode);
int ext4_get_max_inline_size(inode *inode);
// Copies up to len bytes (len <= i_inline_size) of the inline contents; returns the count.
int ext4_read_inline_data(inode *inode, void *buffer, unsigned len, ext4_iloc *iloc);
// Writes [pos, pos + len) of the inline contents (within i_inline_size).
void ext4_write_inline_data(inode *inode, ext4_iloc *iloc, const void *buffer, unsigned pos, unsigned len);
// The attribute value's address inside the raw inode.
void *ext4_get_inline_xattr_pos(inode *inode, ext4_iloc *iloc);
int ext4_create_inline_data(ext4_handle *handle, inode *inode, unsigned len);
int ext4_update_inline_data(ext4_handle *handle, inode *inode, unsigned len);
int ext4_prepare_inline_data(ext4_handle *handle, inode *inode, unsigned len);
int ext4_destroy_inline_data(ext4_handle *handle, inode *inode);
int ext4_destroy_inline_data_nolock(ext4_handle *handle, inode *inode);
void ext4_write_lock_xattr(inode *inode, int *save);
void ext4_write_unlock_xattr(inode *inode, int *save);
// Reads the inline file into folio 0 (later folios are zeros); -EAGAIN once it is on blocks.
int ext4_readpage_inline(inode *inode, folio *f);
int ext4_read_inline_folio(inode *inode, folio *f);
// 1 with a locked folio ready for an inline write, 0 when the write goes to blocks, or an error.
int ext4_try_to_write_inline_data(address_space *mapping, inode *inode, loff_t pos, unsigned len, folio **foliop);
int ext4_write_inline_data_end(inode *inode, loff_t pos, unsigned len, unsigned copied, folio *f);
// Moves the inline contents of a file, link or directory to block 0.
int ext4_convert_inline_data(inode *inode);
int ext4_convert_inline_data_nolock(ext4_handle *handle, inode *inode, ext4_iloc *iloc);
// Shortens inline contents to i_size; *has_inline false when the inode is on blocks.
int ext4_inline_data_truncate(inode *inode, int *has_inline);
struct iomap;
int ext4_inline_data_iomap(inode *inode, iomap *iomap);
// A NUL-terminated copy of an inline link target (kfree it) or an error pointer.
char *ext4_read_inline_link(inode *inode);
} // namespace vorel
