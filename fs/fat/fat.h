// FAT volumes: the records every FAT file shares (the mounted volume, the mount options, the
// in-memory inode, the FAT-entry cursor) and the routines they call of one another.
#pragma once

#include <vorel/buffer_head.h>
#include <vorel/byteorder.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/nls.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/time64.h>
#include <vorel/dcache.h>
#include <vorel/writeback.h>
#include <vorel/uidgid.h>

namespace vorel {

struct kstatfs;

// ---- On-disk constants ------------------------------------------------------------------------

constexpr int FAT_START_ENT = 2;           // the first data cluster
constexpr u32 MAX_FAT12 = 0xff4;
constexpr u32 MAX_FAT16 = 0xfff4;
constexpr u32 MAX_FAT32 = 0x0ffffff6;
constexpr unsigned long MSDOS_SUPER_MAGIC = 0x4d44;
constexpr u64 MSDOS_ROOT_INO = 1;
constexpr u64 MSDOS_FSINFO_INO = 2;
constexpr int MSDOS_DIR_BITS = 5;          // log2 of the 32-byte directory entry
constexpr u32 FAT_ENT_FREE = 0;
constexpr int FAT_ENT_EOF = 0x0fffffff;    // end of chain, as callers see it
constexpr u32 FAT_FSINFO_SIG1 = 0x41615252;
constexpr u32 FAT_FSINFO_SIG2 = 0x61417272;
constexpr u32 FAT_STATE_DIRTY = 0x01;
constexpr int FAT_MAX_CACHE = 8;           // run-cache entries per inode
constexpr int MAX_BUF_PER_PAGE = 8;        // buffers a FAT walk collects before writing them
constexpr unsigned FAT_HASH_BITS = 8;
constexpr unsigned FAT_HASH_SIZE = 1u << FAT_HASH_BITS;

// Attribute bits of a directory entry.
constexpr u8 ATTR_RO = 0x01, ATTR_HIDDEN = 0x02, ATTR_SYS = 0x04, ATTR_VOLUME = 0x08, ATTR_DIR = 0x10,
             ATTR_ARCH = 0x20;

// The "silent" super-block flag of a mount context: validation messages are left out.
constexpr unsigned int SB_SILENT = 0x8000;

// The boot sector's fields (block 0), all little-endian; several are unaligned and read
// byte-wise.
struct fat_boot_sector {
    u8 ignored[3];        // the jump instruction
    u8 system_id[8];
    u8 sector_size[2];    // bytes per logical sector (unaligned)
    u8 sec_per_clus;
    le16 reserved;        // reserved sectors: the first FAT's sector
    u8 fats;
    u8 dir_entries[2];    // root directory entries, FAT12/16 (unaligned)
    u8 sectors[2];        // total sectors, 16-bit (unaligned)
    u8 media;
    le16 fat_length;      // sectors per FAT, FAT12/16
    le16 secs_track;
    le16 heads;
    le32 hidden;
    le32 total_sect;      // total sectors, 32-bit
    union {
        struct {
            u8 drive_number;
            u8 state;     // bit 0: the volume is dirty
            u8 signature;
            u8 vol_id[4]; // unaligned
            u8 vol_label[11];
            u8 fs_type[8];
        } __attribute__((packed)) fat16;
        struct {
            le32 length;  // sectors per FAT
            le16 flags;
            u8 version[2];
            le32 root_cluster;
            le16 info_sector;
            le16 backup_boot;
            le16 reserved2[6];
            u8 drive_number;
            u8 state;     // bit 0: the volume is dirty
            u8 signature;
            u8 vol_id[4]; // unaligned
            u8 vol_label[11];
            u8 fs_type[8];
        } __attribute__((packed)) fat32;
    };
} __attribute__((packed));
static_assert(sizeof(fat_boot_sector) == 90 && __builtin_offsetof(fat_boot_sector, fat16.state) == 37 &&
              __builtin_offsetof(fat_boot_sector, fat16.vol_id) == 39 &&
              __builtin_offsetof(fat_boot_sector, fat32.root_cluster) == 44 &&
              __builtin_offsetof(fat_boot_sector, fat32.info_sector) == 48 &&
              __builtin_offsetof(fat_boot_sector, fat32.state) == 65 &&
              __builtin_offsetof(fat_boot_sector, fat32.vol_id) == 67);

// The FAT32 information sector.
struct fat_boot_fsinfo {
    le32 signature1;
    le32 reserved1[120];
    le32 signature2;
    le32 free_clusters;   // 0xffffffff: unknown
    le32 next_cluster;    // the most recently allocated cluster
    le32 reserved2[4];
};
static_assert(sizeof(fat_boot_fsinfo) == 512 && __builtin_offsetof(fat_boot_fsinfo, signature2) == 484 &&
              __builtin_offsetof(fat_boot_fsinfo, free_clusters) == 488 &&
              __builtin_offsetof(fat_boot_fsinfo, next_cluster) == 492);

// A short directory entry.
struct msdos_dir_entry {
    u8 name[11];
    u8 attr;
    u8 lcase;
    u8 ctime_cs;
    le16 ctime;
    le16 cdate;
    le16 adate;
    le16 starthi;
    le16 time;
    le16 date;
    le16 start;
    le32 size;
};
static_assert(sizeof(msdos_dir_entry) == 32);

// A long-name slot: 13 UTF-16LE units of the name (5, 6 and 2 at three places).
struct msdos_dir_slot {
    u8 id;                // slot number 1..20; 0x40 on the slot holding the name's end
    u8 name0_4[10];
    u8 attr;              // ATTR_EXT
    u8 reserved;
    u8 alias_checksum;    // of the short entry's 11 name bytes
    u8 name5_10[12];
    le16 start;
    u8 name11_12[4];
} __attribute__((packed));
static_assert(sizeof(msdos_dir_slot) == 32 && __builtin_offsetof(msdos_dir_slot, alias_checksum) == 13 &&
              __builtin_offsetof(msdos_dir_slot, name11_12) == 28);

constexpr u8 ATTR_EXT = ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME; // a long-name slot
constexpr u8 DELETED_FLAG = 0xe5;
constexpr u8 CASE_LOWER_BASE = 0x08, CASE_LOWER_EXT = 0x10;
constexpr int MSDOS_NAME = 11;
constexpr char MSDOS_DOT[] = ".          ", MSDOS_DOTDOT[] = "..         ";
constexpr int FAT_MAX_SLOTS = 20;         // long-name slots of one name
constexpr int FAT_LFN_LEN = 255;          // UTF-16 units of a long name
constexpr int FAT_MAX_UNI_CHARS = FAT_MAX_SLOTS * 13 + 1;
constexpr int FAT_MAX_UNI_SIZE = FAT_MAX_UNI_CHARS * 2;
constexpr int FAT_NAME_BUF = 4096;        // the UTF-16 units, then the converted long name
constexpr int FAT_MAX_SHORT_SIZE = (MSDOS_NAME + 1) * 6 + 1;
constexpr s64 FAT_MAX_DIR_SIZE = 1 << 21; // 65536 entries
constexpr int FAT_MAX_DIR_ENTRIES = int(FAT_MAX_DIR_SIZE >> MSDOS_DIR_BITS);

// Free entries: never used (0x00) or deleted.
inline bool fat_is_free(const u8 *name) { return name[0] == 0 || name[0] == DELETED_FLAG; }


// ---- Mount options ----------------------------------------------------------------------------

// shortname: the display rule (low byte) and the creation rule (high byte).
constexpr u16 VFAT_SFN_DISPLAY_LOWER = 0x0001, VFAT_SFN_DISPLAY_WIN95 = 0x0002, VFAT_SFN_DISPLAY_WINNT = 0x0004,
              VFAT_SFN_CREATE_WIN95 = 0x0100, VFAT_SFN_CREATE_WINNT = 0x0200;
constexpr u16 VFAT_SFN_LOWER = VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95;
constexpr u16 VFAT_SFN_WIN95 = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
constexpr u16 VFAT_SFN_WINNT = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT;
constexpr u16 VFAT_SFN_MIXED = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95;

constexpr u8 FAT_ERRORS_CONT = 1, FAT_ERRORS_PANIC = 2, FAT_ERRORS_RO = 3;
constexpr u8 FAT_NFS_STALE_RW = 1, FAT_NFS_NOSTALE_RO = 2;

struct fat_options {
    kuid_t uid;
    kgid_t gid;
    u16 fmask;
    u16 dmask;
    u16 codepage;
    int time_offset;     // minutes east of UTC (when time_offset_set)
    char *iocharset;
    u16 shortname;
    u8 check;            // 'r' relaxed, 'n' normal, 's' strict
    u8 errors;
    u8 nfs;
    u16 allow_utime;     // 0xffff: not given
    unsigned quiet : 1, showexec : 1, sys_immutable : 1, dotsOK : 1, vfat_names : 1, utf8 : 1, uni_xlate : 1,
        numtail : 1, flush : 1, nocase : 1, usefree : 1, time_offset_set : 1, rodir : 1, discard : 1,
        dos1xfloppy : 1, debug : 1;
};

// The built-in default I/O character set; the string is never freed.
extern char fat_default_iocharset[];

// ---- The mounted volume -----------------------------------------------------------------------

struct fatent_operations;

struct fat_sb_info {
    u16 sectors_per_cluster;
    u16 cluster_bits;
    u32 cluster_size;
    u8 fat_count;
    u8 fat_bits;
    u16 fat_start;
    u32 fat_length;
    u32 root_dir_start;   // the FAT12/16 root directory's first sector
    u16 root_dir_entries;
    u32 data_start;       // the first sector of cluster 2
    u32 max_cluster;      // one past the highest valid cluster
    u32 root_cluster;
    u32 fsinfo_sector;
    mutex fat_lock;
    mutex build_inode_lock;
    mutex sb_lock;
    u32 next_free_hint;   // the last cluster handed out
    u32 free_clusters;    // 0xffffffff: unknown
    u32 free_clusters_valid;
    fat_options options;
    nls_table *codepage_table;   // the code page of 8.3 names
    nls_table *io_charset_table; // the I/O character set of long names
    const inode_ops *dir_inode_ops;
    int dir_entries_per_block;
    int dir_entries_per_block_bits;
    u32 volume_id;
    int fat_entry_shift;  // log2 of bytes per entry; -1 for 1.5 bytes
    const fatent_operations *fat_entry_ops;
    inode *fat_inode;
    inode *fsinfo_inode;
    ratelimit_state msg_ratelimit;
    spinlock_t inode_hash_lock;
    hlist_head inode_hashtable[FAT_HASH_SIZE];
    spinlock_t dir_hash_lock;
    hlist_head dir_hashtable[FAT_HASH_SIZE];
    u32 was_dirty;        // the dirty bit as found at mount
    rcu_head rcu;
};

inline fat_sb_info *FAT_SB(const super_block *sb) { return static_cast<fat_sb_info *>(sb->s_fs_info); }

// ---- The in-memory inode ----------------------------------------------------------------------

struct fat_inode_info {
    spinlock_t cache_lru_lock;
    list_head cache_lru;
    int nr_caches;
    unsigned int cache_generation; // the run cache's generation; never 0
    s64 allocated_size;            // bytes backed by allocated blocks
    int i_start;                   // first cluster on disk (0: none)
    int logical_start;             // first cluster as the directory entry holds it
    int stored_attrs;              // attribute bits kept as they are
    s64 i_pos;                     // position code of the directory entry (0: none)
    hlist_node i_fat_hash;
    hlist_node i_dir_hash;
    rwsem truncate_lock;
    timespec64 i_crtime;
    mmb_head i_metadata_bhs;       // dirty directory blocks to write on fsync
    inode vfs_inode;
};

inline fat_inode_info *FAT_I(inode *inode) { return container_of(inode, fat_inode_info, vfs_inode); }

inline bool is_fat12(const fat_sb_info *sbi) { return sbi->fat_bits == 12; }
inline bool is_fat16(const fat_sb_info *sbi) { return sbi->fat_bits == 16; }
inline bool is_fat32(const fat_sb_info *sbi) { return sbi->fat_bits == 32; }

// The first sector of a data cluster.
inline u64 fat_clus_to_blknr(const fat_sb_info *sbi, int clus)
{
    return u64(sbi->data_start) + u64(u32(clus - FAT_START_ENT)) * sbi->sectors_per_cluster;
}

// The volume's range of valid FAT entries.
inline bool fat_valid_entry(const fat_sb_info *sbi, int entry)
{
    return FAT_START_ENT <= entry && u32(entry) < sbi->max_cluster;
}

inline u32 fat_get_start(const fat_sb_info *sbi, const msdos_dir_entry *de)
{
    u32 cluster = le16_to_cpu(de->start);
    if (is_fat32(sbi))
        cluster |= u32(le16_to_cpu(de->starthi)) << 16;
    return cluster;
}

inline void fat_set_start(const fat_sb_info *, msdos_dir_entry *de, int cluster)
{
    de->start = cpu_to_le16(u16(cluster));
    de->starthi = cpu_to_le16(u16(u32(cluster) >> 16));
}

// The 8-bit rotating checksum of a short name.
inline u8 fat_checksum(const u8 *name)
{
    u8 s = name[0];
    for (int i = 1; i < MSDOS_NAME; i++)
        s = u8(((s & 1) << 7) + (s >> 1) + name[i]);
    return s;
}

// Directories that need their changes written at once.
inline bool fat_dirsync(inode *dir) { return (dir->i_sb->s_flags & SBF_DIRSYNC) || inode_needs_sync(dir); }

// ---- Sector buffers of the volume -------------------------------------------------------------

inline buffer_head *sb_bread(super_block *sb, u64 block) { return __bread(sb->s_bdev, block, unsigned(sb->s_blocksize)); }
inline buffer_head *sb_getblk(super_block *sb, u64 block)
{
    return bdev_getblk(sb->s_bdev, block, unsigned(sb->s_blocksize), GFP_NOFS);
}
inline void sb_breadahead(super_block *sb, u64 block) { __breadahead(sb->s_bdev, block, unsigned(sb->s_blocksize)); }

// ---- FAT entries (fatent.cpp) -----------------------------------------------------------------

struct fat_entry_cursor {
    int entry;
    union {
        u8 *ent12_p[2];
        le16 *ent16_p;
        le32 *ent32_p;
    } u;
    int buffer_count;
    buffer_head *buffers[2];
    inode *fat_inode;
};

inline void fatent_init(fat_entry_cursor *fatent)
{
    fatent->buffer_count = 0;
    fatent->entry = 0;
    fatent->u.ent32_p = nullptr;
    fatent->buffers[0] = fatent->buffers[1] = nullptr;
    fatent->fat_inode = nullptr;
}

inline void fatent_set_entry(fat_entry_cursor *fatent, int entry)
{
    fatent->entry = entry;
    fatent->u.ent32_p = nullptr;
}

inline void fatent_brelse(fat_entry_cursor *fatent)
{
    fatent->u.ent32_p = nullptr;
    for (int i = 0; i < fatent->buffer_count; i++)
        brelse(fatent->buffers[i]);
    fatent->buffer_count = 0;
    fatent->buffers[0] = fatent->buffers[1] = nullptr;
    fatent->fat_inode = nullptr;
}

struct fatent_operations {
    void (*ent_blocknr)(super_block *, int entry, int *offset, u64 *blocknr);
    void (*ent_set_ptr)(fat_entry_cursor *, int offset);
    int (*ent_bread)(super_block *, fat_entry_cursor *, int offset, u64 blocknr);
    int (*ent_get)(fat_entry_cursor *);
    void (*ent_put)(fat_entry_cursor *, int new_value);
    int (*ent_next)(fat_entry_cursor *);
};

// The byte range of a trim: start and length in bytes, the least run in bytes; the length
// becomes the bytes trimmed.
struct fat_trim_range {
    u64 start;
    u64 len;
    u64 minlen;
};

void fat_ent_access_init(super_block *sb);
int fat_ent_read(inode *inode, fat_entry_cursor *fatent, int entry);
int fat_ent_write(inode *inode, fat_entry_cursor *fatent, int new_value, int wait);
int fat_alloc_clusters(inode *inode, int *cluster, int nr_cluster);
int fat_free_clusters(inode *inode, int cluster);
int fat_count_free_clusters(super_block *sb);
int fat_trim_fs(inode *inode, fat_trim_range *range);
int fat_clusters_flush(super_block *sb);
void mark_fsinfo_dirty(super_block *sb);
int fat_sync_bhs(buffer_head **bhs, int nr_bhs);

// ---- Cluster cache and block mapping (cache.cpp) ----------------------------------------------

int fat_cache_init();
void fat_cache_destroy();
void fat_cache_init_inode(fat_inode_info *ei);
void fat_cache_inval_inode(inode *inode);
int fat_get_cluster(inode *inode, int cluster, int *fclus, int *dclus);
int fat_bmap(inode *inode, u64 sector, u64 *phys, unsigned long *mapped_blocks, int create, bool from_bmap);
int fat_get_block(inode *inode, u64 iblock, buffer_head *bh_result, int create);
int fat_get_block_bmap(inode *inode, u64 iblock, buffer_head *bh_result, int create);
u64 _fat_bmap(address_space *mapping, u64 block);
int fat_add_cluster(inode *inode);
int fat_chain_add(inode *inode, int new_dclus, int nr_cluster);
int fat_calc_dir_size(inode *inode);
int fat_block_truncate_page(inode *inode, loff_t from);

// ---- Directories (dir.cpp) --------------------------------------------------------------------

// Where a name lies in its directory: the short entry (in a held buffer) and its slots.
struct dir_entry_location {
    s64 i_pos;           // position code of the short entry
    loff_t first_slot_pos; // byte position of the first slot
    int slot_count;      // long-name slots plus the short entry
    msdos_dir_entry *entry;
    buffer_head *buf;    // holds the short entry; the caller releases it
};

extern const file_ops fat_dir_operations;
int fat_get_entry(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de);
int fat_get_short_entry(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de);
int fat_get_dotdot_entry(inode *dir, buffer_head **bh, msdos_dir_entry **de);
int fat_subdirs(inode *dir);
int fat_dir_empty(inode *dir);
int fat_scan(inode *dir, const u8 *name, dir_entry_location *loc);
int fat_scan_logstart(inode *dir, int cluster, dir_entry_location *loc);
int fat_add_entries(inode *dir, void *slots, int slot_count, dir_entry_location *loc);
int fat_remove_entries(inode *dir, dir_entry_location *loc);
int fat_alloc_new_dir(inode *dir, timespec64 *ts);
int fat_parse_short(super_block *sb, const msdos_dir_entry *de, u8 *name);
int fat_uni_to_x8(super_block *sb, const wchar_t16 *uni, u8 *buf, int size);
int fat_search_long(inode *dir, const u8 *name, int name_len, dir_entry_location *loc);
int fat_readdir(struct file *file, dir_context *ctx);
long fat_dir_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
inline s64 fat_make_i_pos(super_block *sb, const buffer_head *bh, const msdos_dir_entry *de)
{
    return (s64(bh->b_blocknr) << FAT_SB(sb)->dir_entries_per_block_bits) |
           (de - reinterpret_cast<const msdos_dir_entry *>(bh->b_data));
}

// ---- Inodes (inode.cpp) -----------------------------------------------------------------------

// The bucket of a position code (or, in the directory hash, of a first cluster).
inline unsigned fat_hash(s64 i_pos) { return (u32(u64(i_pos)) * 0x61C88647u) >> (32 - FAT_HASH_BITS); }
void fat_attach(inode *inode, s64 i_pos);
void fat_detach(inode *inode);
inode *fat_iget(super_block *sb, s64 i_pos);
inode *fat_build_inode(super_block *sb, msdos_dir_entry *de, s64 i_pos);
int fat_fill_inode(inode *inode, msdos_dir_entry *de);
int __fat_write_inode(inode *inode, int wait);
int fat_sync_inode(inode *inode);
umode_t fat_make_mode(const fat_sb_info *sbi, u8 attrs, umode_t mode);
u8 fat_make_attrs(inode *inode);
bool fat_mode_can_hold_ro(inode *inode);
void fat_save_attrs(inode *inode, u8 attrs);
void fat_time_unix2fat(fat_sb_info *sbi, const timespec64 *ts, le16 *time, le16 *date, u8 *time_cs);
// Which times fat_truncate_time sets.
constexpr int FAT_UPDATE_ATIME = 1, FAT_UPDATE_CMTIME = 2;
int fat_truncate_time(inode *inode, const timespec64 *now, int flags);
int fat_update_time(inode *inode, int kind, int flags);
int fat_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask, unsigned int flags);
// With the flush option: the inodes' metadata and data, then the whole device, all started
// without waiting (either inode may be null); the first error.
int fat_flush_inodes(super_block *sb, inode *i1, inode *i2);
// Finds the inode of a file handle: by position with nfs=nostale_ro, else by number among the
// inodes in memory; null when there is none (or its generation differs from a non-zero gen).
inode *fat_nfs_get_inode(super_block *sb, u64 ino, u32 gen);
extern const export_ops fat_export_ops;
extern const export_ops fat_export_ops_nostale;

// ---- Regular files (file.cpp) -----------------------------------------------------------------

extern const file_ops fat_file_operations;
extern const inode_ops fat_file_inode_operations;
extern const address_space_ops fat_aops;
// Cuts the chain to the clusters holding offset bytes (the allocated size lowered to it).
void fat_truncate_blocks(inode *inode, loff_t offset);
int fat_setattr(mnt_idmap *idmap, dentry *dentry, iattr *attr);
// Writes and waits for a file's or directory's data and buffers and every dirty FAT block, then
// flushes the device cache.
int fat_file_fsync(struct file *filp, loff_t start, loff_t end, int datasync);
// The FAT ioctls of files and directories: -ENOTTY for any other number.
long fat_generic_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int fat_fill_super(super_block *sb, fs_context *fc, void (*setup)(super_block *));
void fat_time_fat2unix(fat_sb_info *sbi, timespec64 *ts, le16 time, le16 date, u8 time_cs);
int init_fat_fs();
void exit_fat_fs();

// ---- Options (options.cpp) --------------------------------------------------------------------

extern const fs_param_spec fat_param_spec[];
int fat_init_fs_context(fs_context *fc, bool is_vfat);
int fat_parse_param(fs_context *fc, fs_parameter *param, bool is_vfat);
void fat_reset_iocharset(fat_options *opts);
void fat_free_fc(fs_context *fc);
int fat_show_options(seq_file *m, dentry *root);

// ---- Volume state, statistics and messages (misc.cpp) -----------------------------------------

void fat_set_state(super_block *sb, unsigned int set, unsigned int force);
int fat_reconfigure(fs_context *fc);
void fat_put_super(super_block *sb);
int fat_statfs(dentry *dentry, kstatfs *buf);
__printf(3, 4) void _fat_msg(super_block *sb, const char *level, const char *fmt, ...);
__printf(3, 4) void __fat_fs_error(super_block *sb, int report, const char *fmt, ...);
#define fat_msg(sb, level, fmt, ...) ::vorel::_fat_msg(sb, level, fmt, ##__VA_ARGS__)
#define fat_fs_error(sb, fmt, ...) ::vorel::__fat_fs_error(sb, 1, fmt, ##__VA_ARGS__)
#define fat_fs_error_ratelimit(sb, fmt, ...)                                                           \
    ::vorel::__fat_fs_error(sb, ::vorel::___ratelimit(&::vorel::FAT_SB(sb)->msg_ratelimit, __func__), fmt, \
                            ##__VA_ARGS__)
#define fat_msg_ratelimit(sb, level, fmt, ...)                                                         \
    do {                                                                                               \
        if (::vorel::___ratelimit(&::vorel::FAT_SB(sb)->msg_ratelimit, __func__))                        \
            ::vorel::_fat_msg(sb, level, fmt, ##__VA_ARGS__);                                          \
    } while (0)

// ---- The vfat type (namei_vfat.cpp) -----------------------------------------------------------

extern fs_type vfat_fs_type;
int init_vfat_fs();

} // namespace vorel
