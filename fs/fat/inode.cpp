// Mounting a FAT volume: the boot sector's checks (with the DOS 1.x floppy fallback), the
// choice of FAT12, FAT16 or FAT32 by cluster count, the FSINFO counters, the root directory,
// and the inode-level super operations with the volume's inode hash.
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/pagemap.h>
#include <vorel/random.h>
#include <vorel/stat.h>
#include <uapi/vorel/stat.h>
#include <vorel/init.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/time64.h>
#include <vorel/writeback.h>

#include "fat.h"

namespace vorel {

namespace {

// Two halves share one per-volume record, reached through FAT_SB. fat_fill_super fills that record
// from the mount options and boot sector, then creates the FAT, FSINFO and root inodes. From then
// on fat_build_inode turns directory entries into inodes, fat_attach files them under their entry
// position i_pos, and __fat_write_inode uses that position to write size, attributes, start
// cluster and times back. i_pos changes under inode_hash_lock, and zero means there is no entry to
// write. Eviction must do its last entry write before fat_detach clears the position.
kmem_cache *fat_inode_cachep;

// ---- Inodes -----------------------------------------------------------------------------------

inode *fat_alloc_inode(super_block *sb)
{
    // The VFS inode is embedded in the FAT one, so a single allocation serves both and
    // fat_free_inode recovers the container with FAT_I. GFP_NOFS keeps memory reclaim from
    // re-entering the filesystem during the allocation.
    auto *ei = static_cast<fat_inode_info *>(kmem_cache_alloc_lru_noprof(fat_inode_cachep, &sb->s_inode_lru, GFP_NOFS));
    if (!ei)
        return nullptr;
    // A partly built inode can be released safely.
    init_rwsem(&ei->truncate_lock);
    ei->allocated_size = 0;
    // These zeros stop later calls early: fat_free returns at once when i_start is 0, and
    // __fat_write_inode writes nothing while i_pos is 0. A recycled slab object would otherwise
    // still carry the values of its previous inode.
    ei->i_start = 0;
    ei->logical_start = 0;
    ei->stored_attrs = 0;
    ei->i_pos = 0;
    ei->i_crtime.tv_sec = 0;
    ei->i_crtime.tv_nsec = 0;
    mmb_init(&ei->i_metadata_bhs, &ei->vfs_inode.i_data);
    return &ei->vfs_inode;
}

void fat_free_inode(inode *inode) { kmem_cache_free(fat_inode_cachep, FAT_I(inode)); }

// Slab constructor, run when an object's memory is first set up and not at each allocation.
// Whatever it initialises must therefore be back in its initial state when an inode is freed,
// which is why fat_detach unlinks with hlist_del_init and eviction invalidates the cluster cache.
void init_once(void *foo)
{
    auto *ei = static_cast<fat_inode_info *>(foo);
    fat_cache_init_inode(ei);
    INIT_HLIST_NODE(&ei->i_fat_hash);
    INIT_HLIST_NODE(&ei->i_dir_hash);
    inode_init_once(&ei->vfs_inode);
}

// The FSINFO inode stands for the free-cluster counters and has no directory entry, so writing it
// means flushing those counters under sb_lock. Other inodes go to their directory entry, and the
// call waits for the disk only for integrity writeback.
int fat_write_inode(inode *inode, writeback_control *wbc)
{
    super_block *sb = inode->i_sb;
    if (inode->i_ino == MSDOS_FSINFO_INO) {
        fat_sb_info *sbi = FAT_SB(sb);
        mutex_lock(&sbi->sb_lock);
        int err = fat_clusters_flush(sb);
        mutex_unlock(&sbi->sb_lock);
        return err;
    }
    return __fat_write_inode(inode, wbc->integrity != 0);
}

void fat_evict_inode(inode *inode)
{
    // Cached pages go first, so no page can still be written to clusters that the truncation below
    // hands back to the volume.
    truncate_inode_pages_final(&inode->i_data);
    if (!inode_nlink(inode)) {
        // The name is gone: the whole chain goes back to the volume.
        inode->i_size = 0;
        fat_truncate_blocks(inode, 0);
    } else {
        // Clusters a keep-size fallocate added past the data are released with the inode.
        fat_sb_info *sbi = FAT_SB(inode->i_sb);
        // Rounds allocated_size up to whole clusters. With 4096-byte clusters and allocated_size
        // 5000 this gives 8192; an i_blocks of 24 means 12288 bytes, so one cluster is surplus and
        // fat_truncate_blocks keeps two. The mask works because the cluster size is a power of
        // two.
        s64 rounded = (FAT_I(inode)->allocated_size + s64(sbi->cluster_size) - 1) & ~s64(sbi->cluster_size - 1);
        if (s64(inode->i_blocks << 9) > rounded) {
            fat_truncate_blocks(inode, FAT_I(inode)->allocated_size);
            // The shortened chain changes i_blocks and the times, so the entry is written here,
            // while i_pos still names it. A failure can only be reported, since eviction cannot be
            // refused.
            if (__fat_write_inode(inode, inode_needs_sync(inode)))
                fat_msg(inode->i_sb, KERN_WARNING,
                        "Failed to update on disk inode for unused fallocated blocks, inode could be corrupted. "
                        "Please run fsck");
        }
    }
    mmb_invalidate(&FAT_I(inode)->i_metadata_bhs);
    clear_inode(inode);
    fat_cache_inval_inode(inode);
    // Must come last: it zeroes i_pos, after which __fat_write_inode would silently skip this
    // inode.
    fat_detach(inode);
}

constinit const super_ops fat_sops = {
    .alloc_inode = fat_alloc_inode,
    .destroy_inode = nullptr,
    .free_inode = fat_free_inode,
    .dirty_inode = nullptr,
    .write_inode = fat_write_inode,
    .drop_inode = nullptr,
    .evict_inode = fat_evict_inode,
    .put_super = fat_put_super,
    .sync_fs = nullptr,
    .freeze_super_op = nullptr,
    .freeze_fs = nullptr,
    .thaw_super_op = nullptr,
    .unfreeze_fs = nullptr,
    .statfs = fat_statfs,
    .begin_forced_unmount = nullptr,
    .show_options = fat_show_options,
};


// Prepares both lookup tables and their locks. It has to run before the first fat_attach, which at
// mount time is the one for the root.
void fat_hash_init(super_block *sb)
{
    fat_sb_info *sbi = FAT_SB(sb);
    spin_lock_init(&sbi->inode_hash_lock);
    for (unsigned i = 0; i < FAT_HASH_SIZE; i++)
        INIT_HLIST_HEAD(&sbi->inode_hashtable[i]);
    spin_lock_init(&sbi->dir_hash_lock);
    for (unsigned i = 0; i < FAT_HASH_SIZE; i++)
        INIT_HLIST_HEAD(&sbi->dir_hashtable[i]);
}

// ---- The root directory -----------------------------------------------------------------------

int fat_read_root(inode *inode)
{
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    int error;

    // The root has no directory entry, so this is a marker and not a position. __fat_write_inode,
    // fat_truncate_time and fat_attach recognise the root by i_ino and leave it alone.
    FAT_I(inode)->i_pos = MSDOS_ROOT_INO;
    inode->i_uid = sbi->options.uid;
    inode->i_gid = sbi->options.gid;
    inode_maybe_inc_iversion(inode, true);
    inode->i_generation = 0;
    inode->i_mode = umode_t((0777 & ~sbi->options.dmask) | S_IFDIR);
    inode->i_op = sbi->dir_inode_ops;
    inode->i_fop = &fat_dir_operations;
    if (is_fat32(sbi)) {
        // On FAT32 the root is an ordinary cluster chain, so its size has to be found by following
        // it. i_start must be set before fat_calc_dir_size is called.
        FAT_I(inode)->i_start = int(sbi->root_cluster);
        error = fat_calc_dir_size(inode);
        if (error < 0)
            return error;
    } else {
        // On FAT12 and FAT16 the root is a fixed area before the data clusters. It has no first
        // cluster, and its size follows from the entry count: 224 entries of 32 bytes make 7168
        // bytes.
        FAT_I(inode)->i_start = 0;
        inode->i_size = s64(sbi->root_dir_entries) * sizeof(msdos_dir_entry);
    }
    inode->i_blocks = u64((inode->i_size + s64(sbi->cluster_size - 1)) & ~s64(sbi->cluster_size - 1)) >> 9;
    FAT_I(inode)->logical_start = 0;
    FAT_I(inode)->allocated_size = inode->i_size;
    FAT_I(inode)->stored_attrs = 0;
    inode->i_atime_sec = inode->i_mtime_sec = inode->i_ctime_sec = 0;
    inode->i_atime_nsec = inode->i_mtime_nsec = inode->i_ctime_nsec = 0;
    // Two links are added here but not in fat_fill_inode, which takes the count from fat_subdirs
    // as it is and rejects a subdirectory with fewer than two.
    set_nlink(inode, unsigned(fat_subdirs(inode) + 2));
    return 0;
}

// ---- The boot sector --------------------------------------------------------------------------

// The BPB fields mount uses, widened.
struct fat_bios_param_block {
    // Both the fat16 and the fat32 views of the boot sector are decoded, because the FAT width is
    // not known yet. fat_fill_super later reads the state and volume id from the view that
    // applies.
    u16 fat_sector_size;
    u8 fat_sec_per_clus;
    u16 fat_reserved;
    u8 fat_fats;
    u16 fat_dir_entries;
    u16 fat_sectors;
    u16 fat_fat_length;
    u32 fat_total_sect;
    u8 fat16_state;
    u32 fat16_vol_id;
    u32 fat32_length;
    u32 fat32_root_cluster;
    u16 fat32_info_sector;
    u8 fat32_state;
    u32 fat32_vol_id;
};

// The DOS 1.x floppies, by device size in 512-byte sectors.
struct fat_floppy_default {
    u32 nr_sectors;
    u32 sec_per_clus;
    u32 dir_entries;
    u32 media;
    u32 fat_length;
};

// Worked for the 720-sector row: one reserved sector and two FATs of 2 sectors put the root at
// sector 5, its 112 entries take 7 sectors, data starts at 12, and (720 - 12) / 2 gives 354
// clusters.
constexpr fat_floppy_default floppy_defaults[] = {
    {320, 1, 64, 0xFE, 1},
    {360, 1, 64, 0xFC, 2},
    {640, 2, 112, 0xFF, 1},
    {720, 2, 112, 0xFD, 2},
};

// Built byte by byte, so neither the field's alignment nor the CPU's byte order matters: bytes
// 0x00, 0x02 give 512.
u16 get_unaligned_le16(const u8 *p) { return u16(p[0] | (p[1] << 8)); }
u32 get_unaligned_le32(const u8 *p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

bool fat_valid_media(u8 media) { return media >= 0xf8 || media == 0xf0; }

// Copies the fields out of the buffer and then checks them, so the caller can release the buffer
// afterwards. Each failed check returns -EINVAL, the one value that lets fat_fill_super try the
// DOS 1.x defaults. With silent set the reason is not logged.
int fat_read_bpb(super_block *sb, const fat_boot_sector *b, int silent, fat_bios_param_block *bpb)
{
    int error = -EINVAL;

    memset(bpb, 0, sizeof(*bpb));
    bpb->fat_sector_size = get_unaligned_le16(b->sector_size);
    bpb->fat_sec_per_clus = b->sec_per_clus;
    bpb->fat_reserved = le16_to_cpu(b->reserved);
    bpb->fat_fats = b->fats;
    bpb->fat_dir_entries = get_unaligned_le16(b->dir_entries);
    bpb->fat_sectors = get_unaligned_le16(b->sectors);
    bpb->fat_fat_length = le16_to_cpu(b->fat_length);
    bpb->fat_total_sect = le32_to_cpu(b->total_sect);
    bpb->fat16_state = b->fat16.state;
    bpb->fat16_vol_id = get_unaligned_le32(b->fat16.vol_id);
    bpb->fat32_length = le32_to_cpu(b->fat32.length);
    bpb->fat32_root_cluster = le32_to_cpu(b->fat32.root_cluster);
    bpb->fat32_info_sector = le16_to_cpu(b->fat32.info_sector);
    bpb->fat32_state = b->fat32.state;
    bpb->fat32_vol_id = get_unaligned_le32(b->fat32.vol_id);

    if (!bpb->fat_reserved) {
        if (!silent)
            fat_msg(sb, KERN_ERR, "bogus number of reserved sectors");
        goto out;
    }
    if (!bpb->fat_fats) {
        if (!silent)
            fat_msg(sb, KERN_ERR, "bogus number of FAT structure");
        goto out;
    }
    if (!fat_valid_media(b->media)) {
        if (!silent)
            fat_msg(sb, KERN_ERR, "invalid media value (0x%02x)", unsigned(b->media));
        goto out;
    }
    // The block size is later set to this value and used as a divisor, and cluster_bits is derived
    // from it by counting trailing zeros, so it has to be a power of two.
    if (!is_power_of_2(bpb->fat_sector_size) || bpb->fat_sector_size < 512 || bpb->fat_sector_size > 4096) {
        if (!silent)
            fat_msg(sb, KERN_ERR, "bogus logical sector size %u", unsigned(bpb->fat_sector_size));
        goto out;
    }
    // Zero is refused here as well, which protects the division by sectors_per_cluster when the
    // clusters are counted. A power of two also makes the cluster size one.
    if (!is_power_of_2(bpb->fat_sec_per_clus)) {
        if (!silent)
            fat_msg(sb, KERN_ERR, "bogus sectors per cluster %u", unsigned(bpb->fat_sec_per_clus));
        goto out;
    }
    // The 16-bit length is zero on FAT32, where the 32-bit one is used, so only both being zero is
    // an error. fat_fill_super picks FAT32 by the same pair.
    if (bpb->fat_fat_length == 0 && bpb->fat32_length == 0) {
        if (!silent)
            fat_msg(sb, KERN_ERR, "bogus number of FAT sectors");
        goto out;
    }
    error = 0;
out:
    return error;
}

// Used only when the normal BPB was refused and the dos1xfloppy option is set. It accepts a sector
// with the right jump bytes, an entirely zero BPB and a known device size, then replaces the whole
// parameter block with values from floppy_defaults.
int fat_read_static_bpb(super_block *sb, const fat_boot_sector *b, int silent, fat_bios_param_block *bpb)
{
    static const char notdos1x[] = "This doesn't look like a DOS 1.x volume";
    const fat_floppy_default *fdefaults = nullptr;
    int error = -EINVAL;
    u64 bd_sects = bdev_nr_sectors(sb->s_bdev);

    // A DOS 1.x boot sector starts with a short jump and a no-op.
    if (b->ignored[0] != 0xeb || b->ignored[2] != 0x90) {
        if (!silent)
            fat_msg(sb, KERN_ERR, "%s; no bootstrapping code", notdos1x);
        goto out;
    }

    // ... and has no BPB at all.
    if (get_unaligned_le16(b->sector_size) || b->sec_per_clus || le16_to_cpu(b->reserved) || b->fats ||
        get_unaligned_le16(b->dir_entries) || get_unaligned_le16(b->sectors) || b->media ||
        le16_to_cpu(b->fat_length) || le16_to_cpu(b->secs_track) || le16_to_cpu(b->heads)) {
        if (!silent)
            fat_msg(sb, KERN_ERR, "%s; DOS 2.x BPB is non-zero", notdos1x);
        goto out;
    }

    // The device size is the sole key, and it must match exactly; a 700-sector device is refused
    // although it lies between two rows.
    for (const fat_floppy_default &d : floppy_defaults) {
        if (d.nr_sectors == bd_sects) {
            fdefaults = &d;
            break;
        }
    }
    if (fdefaults == nullptr) {
        if (!silent)
            fat_msg(sb, KERN_WARNING, "This looks like a DOS 1.x volume, but isn't a recognized floppy size (%llu sectors)",
                    static_cast<unsigned long long>(bd_sects));
        goto out;
    }

    if (!silent)
        fat_msg(sb, KERN_INFO, "This looks like a DOS 1.x volume; assuming default BPB values");

    memset(bpb, 0, sizeof(*bpb));
    bpb->fat_sector_size = 512;
    bpb->fat_sec_per_clus = u8(fdefaults->sec_per_clus);
    bpb->fat_reserved = 1;
    bpb->fat_fats = 2;
    bpb->fat_dir_entries = u16(fdefaults->dir_entries);
    // The size goes into the 16-bit count, and the memset leaves fat_total_sect and fat32_length
    // at zero. fat_fill_super therefore neither needs the 32-bit count nor takes the FAT32 path.
    bpb->fat_sectors = u16(fdefaults->nr_sectors);
    bpb->fat_fat_length = u16(fdefaults->fat_length);
    error = 0;
out:
    return error;
}

// Converts the smallest and largest encodable stamps with the volume's own time offset, so the
// mount options must already be in place. 0x0021 is year 0, month 1, day 1; 0xff9f is year 127,
// month 12, day 31; 0xbf7d is 23:59 with 29 two-second units.
void fat_set_time_range(super_block *sb)
{
    fat_sb_info *sbi = FAT_SB(sb);
    timespec64 ts;
    // 1980-01-01 00:00:00 and 2107-12-31 23:59:58 in the volume's local time.
    fat_time_fat2unix(sbi, &ts, cpu_to_le16(0), cpu_to_le16(0x0021), 0);
    sb->s_time_min = ts.tv_sec;
    fat_time_fat2unix(sbi, &ts, cpu_to_le16(0xbf7d), cpu_to_le16(0xff9f), 0);
    sb->s_time_max = ts.tv_sec;
}

} // namespace

// ---- Time stamps ------------------------------------------------------------------------------

// The local-time shift of on-disk times, in seconds.
static s64 fat_tz_offset(const fat_sb_info *sbi)
{
    // The result is added to local time to get UTC. The option counts minutes east, hence the
    // minus sign, while tz_minuteswest counts west: time_offset 60 gives -3600, so 12:00 on disk
    // becomes 11:00 UTC.
    return (sbi->options.time_offset_set ? -s64(sbi->options.time_offset) : s64(sys_tz.tz_minuteswest)) * 60;
}

// Counts days since 1970 and adds the time of day and the zone shift. For 2024-03-01 the year
// field is 44: 44 * 365 + 12 leap days + 59 days before March + 0 + 3652 days from 1970 to 1980
// make day 19783.
void fat_time_fat2unix(fat_sb_info *sbi, timespec64 *ts, le16 __time, le16 __date, u8 time_cs)
{
    // Indexed by month, with index 0 unused. There are 16 slots because the on-disk field has four
    // bits, so a corrupt month of 13 to 15 still reads inside the table. A month or day of zero is
    // raised to 1 below.
    static constexpr s64 days_in_year[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0};
    u16 time = le16_to_cpu(__time), date = le16_to_cpu(__date);
    s64 year = date >> 9;
    s64 month = (date >> 5) & 0xf;
    if (month < 1)
        month = 1;
    s64 day = date & 0x1f;
    if (day < 1)
        day = 1;
    day -= 1;

    // Leap days of the years before this one: year 44 (2024) gives 47 / 4 = 11. The current year's
    // own leap day is added further down, once February is over.
    s64 leap_day = (year + 3) / 4;
    if (year > 2100 - 1980) // 2100 is not a leap year
        leap_day--;
    if ((year & 3) == 0 && year != 2100 - 1980 && month > 2)
        leap_day++;

    s64 second = (time & 0x1f) << 1;
    second += ((time >> 5) & 0x3f) * 60;
    second += s64(time >> 11) * 3600;
    second += (year * 365 + leap_day + days_in_year[month] + day + 3652) * 86400;
    second += fat_tz_offset(sbi);

    // time_cs counts hundredths from 0 to 199 and so restores the odd second that the two-second
    // field drops: 153 adds one second and 530 ms.
    if (time_cs) {
        ts->tv_sec = second + (time_cs / 100);
        ts->tv_nsec = long(time_cs % 100) * 10000000;
    } else {
        ts->tv_sec = second;
        ts->tv_nsec = 0;
    }
}

// Inverse of fat_time_fat2unix, with dates outside FAT's range clamped to its ends and not
// wrapped. time_cs may be null for stamps that have no such field; the precision below two seconds
// is then lost.
void fat_time_unix2fat(fat_sb_info *sbi, const timespec64 *ts, le16 *time, le16 *date, u8 *time_cs)
{
    tm tm;
    time64_to_tm(ts->tv_sec, int(-fat_tz_offset(sbi)), &tm);

    // FAT can only represent 1980-01-01 to 2107-12-31.
    if (tm.tm_year < 1980 - 1900) {
        *time = cpu_to_le16(0);
        *date = cpu_to_le16((0 << 9) | (1 << 5) | 1);
        if (time_cs)
            *time_cs = 0;
        return;
    }
    // 199 hundredths on top of 23:59:58 give 23:59:59.99, the last instant that can be stored.
    if (tm.tm_year > 2107 - 1900) {
        *time = cpu_to_le16((23 << 11) | (59 << 5) | 29);
        *date = cpu_to_le16((127 << 9) | (12 << 5) | 31);
        if (time_cs)
            *time_cs = 199;
        return;
    }
    *time = cpu_to_le16(u16((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1)));
    *date = cpu_to_le16(u16(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday));
    // The odd second and the fraction that tm_sec >> 1 dropped: 13.53 s is stored as 6 units and
    // 153 hundredths, which reads back as 12 + 1.53. Testing the UTC second is enough, since the
    // zone shift is a whole number of minutes and keeps its parity.
    if (time_cs)
        *time_cs = u8((ts->tv_sec & 1) * 100 + ts->tv_nsec / 10000000);
}

// Access times keep the local day only.
static timespec64 fat_truncate_atime(const fat_sb_info *sbi, const timespec64 *ts)
{
    // The day must be cut in local time, so the stamp is moved there and back. With an offset of
    // -3600, 169199 becomes 172799 locally, is cut to 86400 and returns as 82800.
    s64 offset = fat_tz_offset(sbi);
    s64 seconds = ts->tv_sec - offset;
    // The double remainder rounds down for times before 1970 too: for -1 it yields 86399, giving
    // -86400, where a plain % would round towards zero.
    seconds = seconds - (((seconds % 86400) + 86400) % 86400);
    return timespec64{seconds + offset, 0};
}

// Modification and change times keep even seconds.
static timespec64 fat_truncate_mtime(const timespec64 *ts) { return timespec64{ts->tv_sec & ~s64(1), 0}; }

// Rounds times in memory to what the entry can hold, so that they do not change when the inode is
// reloaded. A null now means the current time. FAT keeps one modification stamp, so mtime and
// ctime are set together. The inode is not marked dirty here; callers do that.
int fat_truncate_time(inode *inode, const timespec64 *now, int flags)
{
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    if (inode->i_ino == MSDOS_ROOT_INO)
        return 0;
    timespec64 ts;
    if (now == nullptr) {
        ts = current_time(inode);
        now = &ts;
    }
    if (flags & FAT_UPDATE_ATIME)
        inode_set_atime_to_ts(inode, fat_truncate_atime(sbi, now));
    if (flags & FAT_UPDATE_CMTIME) {
        timespec64 m = fat_truncate_mtime(now);
        inode_set_mtime_to_ts(inode, m);
        inode_set_ctime_to_ts(inode, m);
    }
    return 0;
}

// Any kind other than an access update moves mtime and ctime together. On a lazytime mount the
// inode is marked dirty for its times alone, which lets the entry write be put off.
int fat_update_time(inode *inode, int kind, int)
{
    if (inode->i_ino == MSDOS_ROOT_INO)
        return 0;
    fat_truncate_time(inode, nullptr, kind == S_ATIME_UPDATE ? FAT_UPDATE_ATIME : FAT_UPDATE_CMTIME);
    __mark_inode_dirty(inode, int((inode->i_sb->s_flags & SBF_LAZYTIME) ? IST_DIRTY_TIME : IST_DIRTY_SYNC));
    return 0;
}

// ---- Attributes and modes ---------------------------------------------------------------------

umode_t fat_make_mode(const fat_sb_info *sbi, u8 attrs, umode_t mode)
{
    // The read-only attribute clears all write bits, but on a directory only with the rodir
    // option. A read-only file with mode 0777 and fmask 0022 becomes 0555.
    if ((attrs & ATTR_RO) && !((attrs & ATTR_DIR) && !sbi->options.rodir))
        mode &= ~umode_t(0222);
    if (attrs & ATTR_DIR)
        return umode_t((mode & ~sbi->options.dmask) | S_IFDIR);
    return umode_t((mode & ~sbi->options.fmask) | S_IFREG);
}

// Tells whether missing write bits can stand for the read-only attribute. With fmask 0222 every
// file lacks write bits, so their absence says nothing and the answer is false. fat_make_attrs and
// fat_save_attrs must both follow this answer, or the attribute would be lost or invented.
bool fat_mode_can_hold_ro(inode *inode)
{
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    umode_t mask;
    if (S_ISDIR(inode->i_mode)) {
        if (!sbi->options.rodir)
            return false;
        mask = umode_t(~sbi->options.dmask);
    } else {
        mask = umode_t(~sbi->options.fmask);
    }
    return (mask & 0222) != 0;
}

// Rebuilds the attribute byte from its two homes: the directory bit, and where possible the
// read-only bit, come from i_mode, the rest from stored_attrs.
u8 fat_make_attrs(inode *inode)
{
    u8 attrs = u8(FAT_I(inode)->stored_attrs);
    if (S_ISDIR(inode->i_mode))
        attrs |= ATTR_DIR;
    if (fat_mode_can_hold_ro(inode) && !(inode->i_mode & 0222))
        attrs |= ATTR_RO;
    return attrs;
}

// Counterpart of fat_make_attrs: the read-only bit is stored only when the mode cannot express it,
// so that it has one source and a later chmod takes effect. The directory bit is never stored.
// i_mode must be set first, because the choice depends on it.
void fat_save_attrs(inode *inode, u8 attrs)
{
    if (fat_mode_can_hold_ro(inode))
        FAT_I(inode)->stored_attrs = attrs & (ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME | ATTR_ARCH);
    else
        FAT_I(inode)->stored_attrs = attrs & (ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME | ATTR_ARCH);
}

// ---- The inode hash ---------------------------------------------------------------------------

void fat_attach(inode *inode, s64 i_pos)
{
    fat_sb_info *sbi = FAT_SB(inode->i_sb);

    // The root has no entry position, so the i_pos passed for it is ignored. For others, position
    // and hash link change under one lock, so fat_iget and __fat_write_inode never see one without
    // the other.
    if (inode->i_ino != MSDOS_ROOT_INO) {
        hlist_head *head = sbi->inode_hashtable + fat_hash(i_pos);
        spin_lock(&sbi->inode_hash_lock);
        FAT_I(inode)->i_pos = i_pos;
        hlist_add_head(&FAT_I(inode)->i_fat_hash, head);
        spin_unlock(&sbi->inode_hash_lock);
    }

    // Directories are also found by their first cluster when file handles are served.
    if (S_ISDIR(inode->i_mode) && sbi->options.nfs) {
        // Keyed by logical_start, which must therefore be final before attaching. The root of any
        // volume lands in the bucket for 0, as fat_read_root leaves its logical_start at 0.
        hlist_head *d_head = sbi->dir_hashtable + fat_hash(FAT_I(inode)->logical_start);
        spin_lock(&sbi->dir_hash_lock);
        hlist_add_head(&FAT_I(inode)->i_dir_hash, d_head);
        spin_unlock(&sbi->dir_hash_lock);
    }
}

// Takes the inode out of both tables and clears i_pos, so that no later write touches an entry
// that may by then belong to another file. The nodes are reinitialised, so detaching an inode that
// was never attached, or attaching it again, works.
void fat_detach(inode *inode)
{
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    spin_lock(&sbi->inode_hash_lock);
    FAT_I(inode)->i_pos = 0;
    hlist_del_init(&FAT_I(inode)->i_fat_hash);
    spin_unlock(&sbi->inode_hash_lock);

    if (S_ISDIR(inode->i_mode) && sbi->options.nfs) {
        spin_lock(&sbi->dir_hash_lock);
        hlist_del_init(&FAT_I(inode)->i_dir_hash);
        spin_unlock(&sbi->dir_hash_lock);
    }
}

// Finds the in-memory inode for an entry position and returns it with a reference the caller must
// drop, or null. Different positions can share a bucket, hence the comparison of i_pos.
inode *fat_iget(super_block *sb, s64 i_pos)
{
    fat_sb_info *sbi = FAT_SB(sb);
    hlist_head *head = sbi->inode_hashtable + fat_hash(i_pos);
    inode *found = nullptr;
    spin_lock(&sbi->inode_hash_lock);
    for (fat_inode_info *i : hlist_entries(head, &fat_inode_info::i_fat_hash)) {
        BUG_ON(i->vfs_inode.i_sb != sb);
        if (i->i_pos != i_pos)
            continue;
        // igrab fails for an inode that is already being freed. Such an inode must not be revived,
        // so the search goes on, and a null result makes fat_build_inode create a fresh one.
        found = igrab(&i->vfs_inode);
        if (found)
            break;
    }
    spin_unlock(&sbi->inode_hash_lock);
    return found;
}

// Regular files whose extension is none of these get no execute bits with showexec.
static bool is_exec(const u8 *extension)
{
    static const char exe_extensions[] = "EXECOMBAT";
    // The string holds three-letter extensions back to back, so the step of 3 visits EXE, COM and
    // BAT. strncmp stops after 3 bytes because the on-disk extension has no terminator.
    for (const char *walk = exe_extensions; *walk; walk += 3)
        if (!strncmp(reinterpret_cast<const char *>(extension), walk, 3))
            return true;
    return false;
}

// Fills a new inode from its directory entry but does not publish it; fat_build_inode attaches it
// afterwards. On an error the inode is only partly filled and the caller must dispose of it.
int fat_fill_inode(inode *inode, msdos_dir_entry *de)
{
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    int error;

    FAT_I(inode)->i_pos = 0;
    inode->i_uid = sbi->options.uid;
    inode->i_gid = sbi->options.gid;
    inode_maybe_inc_iversion(inode, true);
    inode->i_generation = get_random_u32();

    if ((de->attr & ATTR_DIR) && !fat_is_free(de->name)) {
        // The lowest generation bit records the type: clear for directories, set for other
        // entries. The remaining bits are random, so a reused inode number can be told from its
        // former owner.
        inode->i_generation &= ~1u;
        inode->i_mode = fat_make_mode(sbi, de->attr, 0777);
        inode->i_op = sbi->dir_inode_ops;
        inode->i_fop = &fat_dir_operations;

        FAT_I(inode)->i_start = int(fat_get_start(sbi, de));
        FAT_I(inode)->logical_start = FAT_I(inode)->i_start;
        // A subdirectory must own a chain of its own. Start 0 names no cluster, and the FAT32 root
        // cluster would make the directory an alias of the root.
        if (FAT_I(inode)->i_start == 0 ||
            (is_fat32(sbi) && u32(FAT_I(inode)->i_start) == sbi->root_cluster)) {
            fat_fs_error(inode->i_sb, "corrupted directory (invalid i_start)");
            FAT_I(inode)->i_start = FAT_I(inode)->logical_start = 0;
            return -EIO;
        }
        error = fat_calc_dir_size(inode);
        if (error < 0)
            return error;
        FAT_I(inode)->allocated_size = inode->i_size;
        int nr_subdirs = fat_subdirs(inode);
        set_nlink(inode, unsigned(nr_subdirs));
        // Two is the least a sound subdirectory reports, its own "." and ".." entries, so a
        // smaller count means damaged contents.
        if (nr_subdirs < 2) {
            fat_fs_error(inode->i_sb, "corrupted directory (invalid entries)");
            return -EIO;
        }
    } else {
        inode->i_generation |= 1;
        // The extension begins at byte 8 of the 11-byte name. With showexec, README.TXT starts
        // from 0666 and SETUP.EXE from 0777; without it all files start from 0777, and
        // fat_make_mode then applies fmask and the read-only bit.
        inode->i_mode = fat_make_mode(sbi, de->attr, (sbi->options.showexec && !is_exec(de->name + 8)) ? 0666 : 0777);
        FAT_I(inode)->i_start = int(fat_get_start(sbi, de));
        FAT_I(inode)->logical_start = FAT_I(inode)->i_start;
        inode->i_size = s64(le32_to_cpu(de->size));
        inode->i_op = &fat_file_inode_operations;
        inode->i_fop = &fat_file_operations;
        inode->i_mapping->aops = &fat_aops;
        // At load nothing is zero-filled past the data, so both sizes agree. The write path moves
        // allocated_size ahead, and truncation pulls it back.
        FAT_I(inode)->allocated_size = inode->i_size;
    }
    if ((de->attr & ATTR_SYS) && sbi->options.sys_immutable)
        inode->i_flags |= INF_IMMUTABLE;
    fat_save_attrs(inode, de->attr);

    // Space is counted in whole clusters but expressed in 512-byte units: 5000 bytes on 4096-byte
    // clusters become 8192 bytes, or 16 blocks.
    inode->i_blocks = u64((inode->i_size + s64(sbi->cluster_size) - 1) & ~s64(sbi->cluster_size - 1)) >> 9;

    timespec64 ts;
    fat_time_fat2unix(sbi, &ts, de->time, de->date, 0);
    inode_set_mtime_to_ts(inode, ts);
    inode_set_ctime_to_ts(inode, ts);
    // Access and creation stamps are read only for vfat; otherwise atime mirrors mtime. The access
    // stamp has a date but no time, so it decodes to local midnight, the same value
    // fat_truncate_atime produces.
    if (sbi->options.vfat_names) {
        fat_time_fat2unix(sbi, &ts, cpu_to_le16(0), de->adate, 0);
        inode_set_atime_to_ts(inode, ts);
        fat_time_fat2unix(sbi, &FAT_I(inode)->i_crtime, de->ctime, de->cdate, de->ctime_cs);
    } else {
        inode_set_atime_to_ts(inode, inode_get_mtime(inode));
    }
    return 0;
}

// Returns the one inode for this entry position, from the hash or newly built, or an ERR_PTR. In
// the FAT_NFS_NOSTALE_RO mode build_inode_lock covers lookup, fill and attach, so two callers
// cannot each miss in the hash and build their own inode.
inode *fat_build_inode(super_block *sb, msdos_dir_entry *de, s64 i_pos)
{
    fat_sb_info *sbi = FAT_SB(sb);
    inode *inode;
    int err;

    if (sbi->options.nfs == FAT_NFS_NOSTALE_RO)
        mutex_lock(&sbi->build_inode_lock);
    inode = fat_iget(sb, i_pos);
    if (inode)
        goto out;
    inode = new_inode(sb);
    if (!inode) {
        inode = ERR_PTR<struct inode>(-ENOMEM);
        goto out;
    }
    inode->i_ino = iunique(sb, MSDOS_ROOT_INO);
    atomic64_set(&inode->i_version, 1);
    err = fat_fill_inode(inode, de);
    if (err) {
        // Nothing of the entry is given back: the inode leaves as it came.
        FAT_I(inode)->i_start = FAT_I(inode)->logical_start = 0;
        // With a link count of 1 eviction does not take the deleted-file branch, and with i_start
        // 0 fat_free has nothing to cut. Otherwise dropping this inode could free clusters the
        // on-disk entry still names.
        set_nlink(inode, 1);
        iput(inode);
        inode = ERR_PTR<struct inode>(err);
        goto out;
    }
    // Attached only after a successful fill: fat_fill_inode resets i_pos to 0 and sets the start
    // cluster that the directory hash uses as its key.
    fat_attach(inode, i_pos);
    insert_inode_hash(inode);
out:
    if (sbi->options.nfs == FAT_NFS_NOSTALE_RO)
        mutex_unlock(&sbi->build_inode_lock);
    return inode;
}

// Copies the inode's state into its directory entry. The root and detached inodes have none and
// succeed without doing anything. Without wait the block is only marked dirty; with it, the result
// of the disk write is returned.
int __fat_write_inode(inode *inode, int wait)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    buffer_head *bh;
    msdos_dir_entry *raw_entry;
    s64 i_pos;
    u64 blocknr;
    int err, offset;

    if (inode->i_ino == MSDOS_ROOT_INO)
        return 0;
retry:
    spin_lock(&sbi->inode_hash_lock);
    i_pos = FAT_I(inode)->i_pos;
    spin_unlock(&sbi->inode_hash_lock);
    if (!i_pos)
        return 0;
    // i_pos counts entries from the start of the volume, so it splits into block and index. With
    // 16 entries per 512-byte block, 1000 gives block 62 and entry 8.
    blocknr = u64(i_pos) >> sbi->dir_entries_per_block_bits;
    offset = int(i_pos & (sbi->dir_entries_per_block - 1));
    bh = sb_bread(sb, blocknr);
    if (!bh) {
        fat_msg(sb, KERN_ERR, "unable to read inode block for updating (i_pos %lld)", static_cast<long long>(i_pos));
        return -EIO;
    }
    // Reading the block can sleep, so the lock was dropped around it and the position has to be
    // compared again. The lock is then held while the entry is filled, or a rename could leave
    // this data in the old slot.
    spin_lock(&sbi->inode_hash_lock);
    if (i_pos != FAT_I(inode)->i_pos) {
        // Renamed meanwhile: the entry is elsewhere now.
        spin_unlock(&sbi->inode_hash_lock);
        brelse(bh);
        goto retry;
    }
    raw_entry = reinterpret_cast<msdos_dir_entry *>(bh->b_data) + offset;
    if (S_ISDIR(inode->i_mode))
        raw_entry->size = cpu_to_le32(0);
    else
        raw_entry->size = cpu_to_le32(u32(inode->i_size));
    raw_entry->attr = fat_make_attrs(inode);
    // The entry receives logical_start, not i_start; fat_free zeroes both before it releases a
    // whole chain.
    fat_set_start(sbi, raw_entry, FAT_I(inode)->logical_start);
    timespec64 mtime = inode_get_mtime(inode);
    fat_time_unix2fat(sbi, &mtime, &raw_entry->time, &raw_entry->date, nullptr);
    if (sbi->options.vfat_names) {
        le16 atime;
        timespec64 at = inode_get_atime(inode);
        fat_time_unix2fat(sbi, &at, &atime, &raw_entry->adate, nullptr);
        fat_time_unix2fat(sbi, &FAT_I(inode)->i_crtime, &raw_entry->ctime, &raw_entry->cdate, &raw_entry->ctime_cs);
    }
    spin_unlock(&sbi->inode_hash_lock);
    mark_buffer_dirty(bh);
    err = 0;
    if (wait)
        err = sync_dirty_buffer(bh);
    brelse(bh);
    return err;
}

int fat_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(path->dentry);
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    generic_fillattr(idmap, request_mask, inode, stat);
    stat->blksize = sbi->cluster_size;
    // Numbers from iunique differ each time an inode is loaded again, while the entry position
    // stays put on the read-only volume this mode forces.
    if (sbi->options.nfs == FAT_NFS_NOSTALE_RO)
        stat->ino = u64(FAT_I(inode)->i_pos);
    if (sbi->options.vfat_names && (request_mask & STATX_BTIME)) {
        stat->result_mask |= STATX_BTIME;
        stat->btime = FAT_I(inode)->i_crtime;
    }
    return 0;
}

// Does nothing without the flush option. It starts writing the metadata, the data and then the
// block device without waiting for completion. Either inode may be null, and the first error stops
// the remaining steps.
int fat_flush_inodes(super_block *sb, inode *i1, inode *i2)
{
    if (!FAT_SB(sb)->options.flush)
        return 0;
    int ret = 0;
    inode *inodes[2] = {i1, i2};
    for (inode *i : inodes) {
        if (!i || ret)
            continue;
        ret = sync_inode_metadata(i, 0);
        if (!ret)
            ret = filemap_flush(i->i_mapping);
    }
    if (!ret)
        ret = sync_blockdev_nowait(sb->s_bdev);
    return ret;
}

int fat_sync_inode(inode *inode) { return sync_inode_metadata(inode, 1); }

// ---- Mount ------------------------------------------------------------------------------------

int fat_fill_super(super_block *sb, fs_context *fc, void (*setup)(super_block *))
{
    // Each failure leaves through one of two labels: out_invalid reports that this is no FAT
    // volume and falls into out_fail, which undoes everything. error must hold the right code
    // before each jump to out_fail, so it is set ahead of each group of steps.
    auto *opts = static_cast<fat_options *>(fc->fs_private);
    int silent = fc->sb_flags & SB_SILENT;
    inode *root_inode = nullptr, *fat_inode = nullptr, *fsinfo_inode = nullptr;
    buffer_head *bh;
    fat_bios_param_block bpb;
    fat_sb_info *sbi;
    u16 logical_sector_size;
    u32 total_sectors, total_clusters, fat_clusters, rootdir_sectors;
    long error;
    char buf[50];

    // Step 1: the volume record.
    sbi = static_cast<fat_sb_info *>(kzalloc(sizeof(fat_sb_info), GFP_KERNEL));
    if (!sbi)
        return -ENOMEM;
    // Set at once because helpers find the record through FAT_SB. It comes zeroed, so out_fail can
    // look at the charset pointers at any point.
    sb->s_fs_info = sbi;

    sb->s_flags |= SBF_NODIRATIME;
    sb->s_magic = MSDOS_SUPER_MAGIC;
    sb->s_op = &fat_sops;
    sb->s_time_gran = 1;
    mutex_init(&sbi->build_inode_lock);
    ratelimit_state_init(&sbi->msg_ratelimit, int(5 * HZ), 10);

    // Steps 2 to 4: the options become the volume's.
    if (opts->iocharset && !strcmp(opts->iocharset, "utf8"))
        fat_msg(sb, KERN_WARNING,
                "utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!");
    // 0xffff means the option was not given. The default lets those set times whom dmask lets
    // write: dmask 0002 yields 0020, so group members may, while dmask 0022 yields 0.
    if (opts->allow_utime == 0xffff)
        opts->allow_utime = u16(~opts->dmask & 0022);
    if (opts->uni_xlate)
        opts->utf8 = 0;
    if (opts->nfs == FAT_NFS_NOSTALE_RO)
        sb->s_flags |= SBF_RDONLY;
    // A structure copy, so the adjustments above must come first. It also duplicates the iocharset
    // pointer; clearing the one in opts leaves a single owner, whose string out_fail drops through
    // fat_reset_iocharset.
    sbi->options = *opts;
    sb->s_export_op = sbi->options.nfs == FAT_NFS_NOSTALE_RO ? &fat_export_ops_nostale : &fat_export_ops;
    // The iocharset string now belongs to the volume.
    opts->iocharset = nullptr;

    setup(sb);

    // Step 5: block 0 at the smallest block size.
    error = -EIO;
    if (!sb_min_blocksize(sb, 512)) {
        fat_msg(sb, KERN_ERR, "unable to set blocksize");
        error = -EINVAL;
        goto out_fail;
    }
    bh = sb_bread(sb, 0);
    if (bh == nullptr) {
        fat_msg(sb, KERN_ERR, "unable to read boot sector");
        goto out_fail;
    }

    // Steps 6 to 8: the BPB, or the DOS 1.x defaults.
    error = fat_read_bpb(sb, reinterpret_cast<fat_boot_sector *>(bh->b_data), silent, &bpb);
    if (error == -EINVAL && sbi->options.dos1xfloppy)
        error = fat_read_static_bpb(sb, reinterpret_cast<fat_boot_sector *>(bh->b_data), silent, &bpb);
    brelse(bh);

    if (error == -EINVAL)
        goto out_invalid;
    else if (error)
        goto out_fail;

    // Step 9: the logical sector size against the device's.
    logical_sector_size = bpb.fat_sector_size;
    sbi->sectors_per_cluster = bpb.fat_sec_per_clus;

    error = -EIO;
    // A block cannot be smaller than the device allows, so a volume with 512-byte sectors on a
    // device with 4096-byte blocks is refused. A larger sector is handled below by raising the
    // block size.
    if (logical_sector_size < sb->s_blocksize) {
        fat_msg(sb, KERN_ERR, "logical sector size too small for device (logical sector size = %u)",
                unsigned(logical_sector_size));
        goto out_fail;
    }

    if (logical_sector_size > sb->s_blocksize) {
        buffer_head *bh_resize;

        // From here on one logical sector is one block, so the sector numbers of the boot sector
        // can be passed to sb_bread directly.
        if (!sb_set_blocksize(sb, logical_sector_size)) {
            fat_msg(sb, KERN_ERR, "unable to set blocksize %u", unsigned(logical_sector_size));
            goto out_fail;
        }

        // Verify that the larger boot sector is fully readable.
        bh_resize = sb_bread(sb, 0);
        if (bh_resize == nullptr) {
            fat_msg(sb, KERN_ERR, "unable to read boot sector (logical sector size = %lu)", sb->s_blocksize);
            goto out_fail;
        }
        brelse(bh_resize);
    }

    // Step 10: the geometry.
    mutex_init(&sbi->sb_lock);
    sb->s_maxbytes = 0xffffffff;
    // Both factors are powers of two, so counting trailing zeros gives the exact shift: 512 * 8 =
    // 4096 has cluster_bits 12.
    sbi->cluster_size = u32(sb->s_blocksize) * sbi->sectors_per_cluster;
    sbi->cluster_bits = u16(__builtin_ctz(sbi->cluster_size));
    sbi->fat_count = bpb.fat_fats;
    sbi->fat_bits = 0; // not yet known
    sbi->fat_start = bpb.fat_reserved;
    sbi->fat_length = bpb.fat_fat_length;
    sbi->root_cluster = 0;
    sbi->free_clusters = 0xffffffff; // unknown
    sbi->free_clusters_valid = 0;
    sbi->next_free_hint = FAT_START_ENT;

    // Step 11: the time range.
    fat_set_time_range(sb);

    // Step 12: FAT32 and its FSINFO sector.
    if (!sbi->fat_length && bpb.fat32_length) {
        fat_boot_fsinfo *fsinfo;
        buffer_head *fsinfo_bh;

        // Must be FAT32.
        sbi->fat_bits = 32;
        // A zero 16-bit FAT length is what marks FAT32. The width is settled here, so the cluster
        // count chooses between 12 and 16 bits only.
        sbi->fat_length = bpb.fat32_length;
        sbi->root_cluster = bpb.fat32_root_cluster;

        // A FSINFO sector of 0 means the sector after the boot sector.
        sbi->fsinfo_sector = bpb.fat32_info_sector;
        if (sbi->fsinfo_sector == 0)
            sbi->fsinfo_sector = 1;

        fsinfo_bh = sb_bread(sb, sbi->fsinfo_sector);
        if (fsinfo_bh == nullptr) {
            fat_msg(sb, KERN_ERR, "bread failed, FSINFO block (sector = %lu)",
                    static_cast<unsigned long>(sbi->fsinfo_sector));
            goto out_fail;
        }

        fsinfo = reinterpret_cast<fat_boot_fsinfo *>(fsinfo_bh->b_data);
        if (le32_to_cpu(fsinfo->signature1) != FAT_FSINFO_SIG1 ||
            le32_to_cpu(fsinfo->signature2) != FAT_FSINFO_SIG2) {
            // A wrong signature does not stop the mount: the counters are mere hints, and the free
            // count stays unknown. An unreadable sector, by contrast, is fatal.
            fat_msg(sb, KERN_WARNING, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)",
                    unsigned(le32_to_cpu(fsinfo->signature1)), unsigned(le32_to_cpu(fsinfo->signature2)),
                    static_cast<unsigned long>(sbi->fsinfo_sector));
        } else {
            if (sbi->options.usefree)
                sbi->free_clusters_valid = 1;
            // Taken over unchecked, because the number of clusters is not known yet; step 19
            // discards or corrects what does not fit. Only usefree marks the count as valid.
            sbi->free_clusters = le32_to_cpu(fsinfo->free_clusters);
            sbi->next_free_hint = le32_to_cpu(fsinfo->next_cluster);
        }

        brelse(fsinfo_bh);
    }

    // Step 13: the volume id, which is also the super block's identity.
    if (is_fat32(sbi))
        sbi->volume_id = bpb.fat32_vol_id;
    else
        sbi->volume_id = bpb.fat16_vol_id;
    {
        le32 id = cpu_to_le32(sbi->volume_id);
        memcpy(sb->s_uuid, &id, sizeof(id));
        sb->s_uuid_len = sizeof(id);
    }

    // Step 14: the root directory's area.
    sbi->dir_entries_per_block = int(sb->s_blocksize / sizeof(msdos_dir_entry));
    sbi->dir_entries_per_block_bits = __builtin_ctz(unsigned(sbi->dir_entries_per_block));

    sbi->root_dir_start = sbi->fat_start + sbi->fat_count * sbi->fat_length;
    sbi->root_dir_entries = bpb.fat_dir_entries;
    // The root area must fill whole blocks: with 16 entries per block, 100 entries leave 4 over
    // and are refused. Otherwise the division below would round down and the data area would begin
    // inside the root directory.
    if (sbi->root_dir_entries & (sbi->dir_entries_per_block - 1)) {
        if (!silent)
            fat_msg(sb, KERN_ERR, "bogus number of directory entries (%u)", unsigned(sbi->root_dir_entries));
        goto out_invalid;
    }

    // Step 15: the data area and the cluster count.
    rootdir_sectors = u32(sbi->root_dir_entries) * sizeof(msdos_dir_entry) / sb->s_blocksize;
    sbi->data_start = sbi->root_dir_start + rootdir_sectors;
    total_sectors = bpb.fat_sectors;
    if (total_sectors == 0)
        total_sectors = bpb.fat_total_sect;

    // A data area starting at or past the volume's end leaves no cluster; the subtraction
    // would wrap to a huge count that the FAT's capacity could let through.
    if (u64(sbi->fat_start) + u64(sbi->fat_count) * sbi->fat_length + rootdir_sectors >= total_sectors)
        goto out_invalid;
    // For a 2880-sector floppy with one reserved sector, two 9-sector FATs and 224 root entries,
    // the root starts at 19, data at 33, and 2847 clusters remain. A trailing part of a cluster is
    // dropped.
    total_clusters = (total_sectors - sbi->data_start) / sbi->sectors_per_cluster;

    // Step 16.
    if (!is_fat32(sbi))
        sbi->fat_bits = (total_clusters > MAX_FAT12) ? 16 : 12;

    // Step 17: the dirty bit as found.
    if (is_fat32(sbi))
        sbi->was_dirty = bpb.fat32_state & FAT_STATE_DIRTY;
    else
        sbi->was_dirty = bpb.fat16_state & FAT_STATE_DIRTY;

    // Step 18: no more clusters than the FAT has entries for.
    if (is_fat12(sbi))
        fat_clusters = u32(u64(sb->s_blocksize) * sbi->fat_length * 8 / 12);
    else
        fat_clusters = u32(u64(sb->s_blocksize * 8 / sbi->fat_bits) * sbi->fat_length);
    // FAT entries below FAT_START_ENT stand for no cluster, so they are subtracted from the
    // capacity. A 9-sector FAT12 holds 4608 * 8 / 12 = 3072 entries. The width was chosen from the
    // unclamped count, so this limit does not change it.
    if (total_clusters > fat_clusters - FAT_START_ENT)
        total_clusters = fat_clusters - FAT_START_ENT;
    {
        u32 max_clusters = is_fat32(sbi) ? MAX_FAT32 : is_fat16(sbi) ? MAX_FAT16 : MAX_FAT12;
        if (total_clusters > max_clusters) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "count of clusters too big (%u)", unsigned(total_clusters));
            goto out_invalid;
        }
    }

    // Step 19.
    sbi->max_cluster = total_clusters + FAT_START_ENT;
    // Check the free_clusters, it's not necessarily correct.
    if (sbi->free_clusters != 0xffffffff && sbi->free_clusters > total_clusters)
        sbi->free_clusters = 0xffffffff;
    // Check the next_free_hint, it's not necessarily correct.
    sbi->next_free_hint %= sbi->max_cluster;
    // max_cluster is one past the last valid number, so the remainder brings any stored value,
    // even 0xffffffff, below it. This line lifts the few results that fall under the first usable
    // cluster.
    if (sbi->next_free_hint < FAT_START_ENT)
        sbi->next_free_hint = FAT_START_ENT;

    // Step 20.
    fat_hash_init(sb);
    // Needs fat_bits, which is final only after the cluster count has been taken.
    fat_ent_access_init(sb);

    // Step 21: the character sets.
    error = -EINVAL;
    snprintf(buf, sizeof(buf), "cp%d", int(sbi->options.codepage));
    sbi->codepage_table = load_nls(buf);
    if (!sbi->codepage_table) {
        fat_msg(sb, KERN_ERR, "codepage %s not found", buf);
        goto out_fail;
    }

    if (sbi->options.vfat_names) {
        sbi->io_charset_table = load_nls(sbi->options.iocharset);
        if (!sbi->io_charset_table) {
            fat_msg(sb, KERN_ERR, "IO charset %s not found", sbi->options.iocharset);
            goto out_fail;
        }
    }

    // Step 22: the FAT inode and the FSINFO inode.
    error = -ENOMEM;
    fat_inode = new_inode(sb);
    if (!fat_inode)
        goto out_fail;
    // Kept in the record because the FAT blocks hang on this inode: fat_file_fsync syncs them
    // through its buffer list.
    sbi->fat_inode = fat_inode;

    fsinfo_inode = new_inode(sb);
    if (!fsinfo_inode)
        goto out_fail;
    fsinfo_inode->i_ino = MSDOS_FSINFO_INO;
    sbi->fsinfo_inode = fsinfo_inode;
    insert_inode_hash(fsinfo_inode);

    // Step 23: the root directory.
    root_inode = new_inode(sb);
    if (!root_inode)
        goto out_fail;
    root_inode->i_ino = MSDOS_ROOT_INO;
    error = fat_read_root(root_inode);
    if (error < 0) {
        // out_fail releases the other two inodes but not the root, so its reference is dropped
        // here.
        iput(root_inode);
        goto out_fail;
    }
    error = 0;
    insert_inode_hash(root_inode);
    fat_attach(root_inode, 0);

    // Step 24.
    sb->s_root = d_make_root(root_inode);
    if (!sb->s_root) {
        fat_msg(sb, KERN_ERR, "get root inode failed");
        error = -ENOMEM;
        goto out_fail;
    }

    // Step 25.
    if (sbi->options.discard && !bdev_max_discard_sectors(sb->s_bdev))
        fat_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");

    // Step 26.
    fat_set_state(sb, 1, 0);
    return 0;

out_invalid:
    error = -EINVAL;
    if (!silent)
        fat_msg(sb, KERN_INFO, "Can't find a valid FAT filesystem");

out_fail:
    // The inodes go first, while s_fs_info is still set, because fat_evict_inode reads the record
    // through FAT_SB. Either pointer is still null if the failure came before its creation.
    iput(fsinfo_inode);
    iput(fat_inode);
    unload_nls(sbi->io_charset_table);
    unload_nls(sbi->codepage_table);
    fat_reset_iocharset(&sbi->options);
    sb->s_fs_info = nullptr;
    kfree(sbi);
    return int(error);
}

// ---- Start-up ---------------------------------------------------------------------------------

static int fat_init_inodecache()
{
    fat_inode_cachep = kmem_cache_create("fat_inode_cache", sizeof(fat_inode_info), 0, SLABF_RECLAIM_ACCOUNT,
                                         init_once);
    if (fat_inode_cachep == nullptr)
        return -ENOMEM;
    return 0;
}

// The cluster cache is set up first because init_once, the inode cache's constructor, calls into
// it. If the second step fails the first is undone, so a failed start leaves nothing behind.
int init_fat_fs()
{
    int err = fat_cache_init();
    if (err)
        return err;
    err = fat_init_inodecache();
    if (err) {
        fat_cache_destroy();
        return err;
    }
    return 0;
}
fs_initcall(init_fat_fs);

} // namespace vorel
