// ext4 volumes: the three file-system types ("ext4", "ext3", "ext2") served by one code, the
// superblock's checksum, fold and commit, the metadata reads, the mount (superblock checks,
// geometry, descriptors, the root inode), the super operations (inode records, statfs, sync,
// freeze, unmount) and file handles.
#include "ext4.h"
#include "xattr.h"

#include <vorel/blkdev.h>
#include <vorel/crc.h>
#include <vorel/dcache.h>
#include <vorel/exportfs.h>
#include <vorel/init.h>
#include <vorel/iocontext.h>
#include <vorel/ioprio.h>
#include <vorel/math64.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/statfs.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/user_namespace.h>
#include <vorel/writeback.h>

namespace vorel {

// Slab cache for the in-memory inode records of all ext4, ext3 and ext2 volumes. ext4_init_fs
// creates it before it registers the three types, so ext4_alloc_inode can use it without a check.
kmem_cache *ext4_inode_cachep;
// One limit for all volumes rather than one per mount: the "mounted" and "unmounting" lines
// together may take 64 messages in 30 seconds, so a loop of mounts and unmounts cannot flood the
// log.
DEFINE_RATELIMIT_STATE(ext4_mount_msg_ratelimit, 30 * HZ, 64);

// ---- 40-bit superblock times -------------------------------------------------------------------

s64 ext4_get_tstamp(u32 lo, u8 hi) { return s64(lo) | (s64(hi) << 32); }

// Splits a time in seconds into a 32-bit low word and an 8-bit high byte, the inverse of
// ext4_get_tstamp. For now = 4294967301 (2^32 + 5) it stores lo = 5 and hi = 1. Values outside the
// 40-bit range are clamped, so a clock set before 1970 is stored as 0.
void ext4_set_tstamp(le32 *lo, u8 *hi, s64 now)
{
    if (now < 0)
        now = 0;
    // Past the range both parts get their largest value, which reads back as 2^40 - 1 =
    // 1099511627775. Plain truncation would turn a far-future time into an early one.
    if (now > (s64(1) << 40) - 1) {
        *lo = cpu_to_le32(0xFFFFFFFF);
        *hi = 255;
        return;
    }
    *lo = cpu_to_le32(u32(now));
    *hi = u8(now >> 32);
}

// ---- Superblock checksum, fold and commit ------------------------------------------------------

le32 ext4_superblock_csum(const ext4_super_block *es)
{
    // The sum covers the bytes in front of s_checksum, so storing the result does not change it.
    // It starts from the fixed ~0 and not from s_csum_seed, so the mount can verify the superblock
    // before it takes the seed out of it.
    u32 csum = crc32c(~0u, reinterpret_cast<const u8 *>(es), __builtin_offsetof(ext4_super_block, s_checksum));
    return cpu_to_le32(csum);
}

// Does not look at the feature flags. Without metadata checksums the field need not hold a sum, so
// a caller tests ext4_has_metadata_csum first, as step 5 of the mount does.
bool ext4_superblock_csum_verify(const ext4_super_block *es)
{
    return es->s_checksum == ext4_superblock_csum(es);
}

// Has to run after the last change to the superblock buffer and before the buffer is written; with
// a stale sum on disk the next mount stops with -EFSBADCRC. Volumes without metadata checksums
// keep the field as it is.
void ext4_superblock_csum_set(super_block *sb)
{
    if (!ext4_has_metadata_csum(sb))
        return;
    EXT4_SB(sb)->s_es->s_checksum = ext4_superblock_csum(EXT4_SB(sb)->s_es);
}

static void copy_error_func(u8 *dst, const char *func)
{
    // Clears the fixed 32-byte field, which leaves an empty name when func is null. A name of 32
    // or more characters fills the field with no terminating zero, so whoever reads it has to
    // bound the read by the field size.
    memset(dst, 0, 32);
    if (func)
        strncpy(reinterpret_cast<char *>(dst), func, 32);
}

// Folds what is kept in memory (write time, kilobytes written, free counts, pending errors) into
// the superblock buffer and then renews the checksum. It starts no I/O; ext4_commit_super does
// that. The buffer lock is held from the first change to the checksum, so a write that takes the
// lock cannot carry a half-updated superblock.
void ext4_update_super(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    buffer_head *sbh = sbi->s_sbh;
    lock_buffer(sbh);
    // A volume mounted read-only keeps the time of its last write.
    if (!(sb->s_flags & SBF_RDONLY))
        ext4_set_tstamp(&es->s_wtime, &es->s_wtime_hi, ktime_get_real_seconds());
    disk_stats st;
    part_stat_read_all(sb->s_bdev, &st);
    u64 written = st.sectors[STAT_WRITE];
    // The total is worked out anew from the base in sbi, which is not changed here, so repeated
    // calls do not count the same writes twice. Sectors are 512 bytes, hence the shift by 1 to get
    // KiB: 1000 sectors at mount and 5000 now add 2000.
    es->s_kbytes_written = cpu_to_le64(sbi->s_kbytes_written + ((written - sbi->s_sectors_written_start) >> 1));
    // The free counts once the mount has counted them.
    if (sbi->s_counters_ready) {
        // A counter that reads below zero is stored as 0, since the cast to unsigned would turn it
        // into a huge free count.
        s64 free_clusters = atomic64_read(&sbi->s_freeclusters_counter);
        ext4_free_blocks_count_set(sb, EXT4_C2B(sbi, u64(free_clusters > 0 ? free_clusters : 0)));
        s64 free_inodes = atomic64_read(&sbi->s_freeinodes_counter);
        es->s_free_inodes_count = cpu_to_le32(u32(free_inodes > 0 ? free_inodes : 0));
    }
    // Guards the pending-error fields. It is a spinlock taken inside the buffer lock, so code that
    // holds it must not wait for the superblock buffer, which can sleep.
    spin_lock(&sbi->s_error_lock);
    if (sbi->s_add_error_count > 0) {
        es->s_state |= cpu_to_le16(EXT4_ERROR_FS);
        // The first-error fields are filled once: a recorded time keeps later errors out, so the
        // oldest error stays on disk while the last-error fields below follow the newest.
        if (!es->s_first_error_time && !es->s_first_error_time_hi) {
            ext4_set_tstamp(&es->s_first_error_time, &es->s_first_error_time_hi, sbi->s_first_error_time);
            copy_error_func(es->s_first_error_func, sbi->s_first_error_func);
            es->s_first_error_line = cpu_to_le32(sbi->s_first_error_line);
            es->s_first_error_ino = cpu_to_le32(sbi->s_first_error_ino);
            es->s_first_error_block = cpu_to_le64(sbi->s_first_error_block);
            es->s_first_error_errcode = u8(ext4_errno_to_code(sbi->s_first_error_code));
        }
        ext4_set_tstamp(&es->s_last_error_time, &es->s_last_error_time_hi, sbi->s_last_error_time);
        copy_error_func(es->s_last_error_func, sbi->s_last_error_func);
        es->s_last_error_line = cpu_to_le32(sbi->s_last_error_line);
        es->s_last_error_ino = cpu_to_le32(sbi->s_last_error_ino);
        es->s_last_error_block = cpu_to_le64(sbi->s_last_error_block);
        es->s_last_error_errcode = u8(ext4_errno_to_code(sbi->s_last_error_code));
        // Tests the old on-disk count, so it must come before the count is raised below: the
        // report timer starts with the first recorded error. The interval is still 0 until step 46
        // of the mount, which arms the timer itself if errors are already on record.
        if (!es->s_error_count && sbi->s_err_report_sec)
            mod_timer(&sbi->s_err_report, jiffies + sbi->s_err_report_sec * HZ);
        es->s_error_count = cpu_to_le32(le32_to_cpu(es->s_error_count) + u32(sbi->s_add_error_count));
        // Reset under the same lock, so a batch of errors is added to the on-disk count once.
        sbi->s_add_error_count = 0;
    }
    spin_unlock(&sbi->s_error_lock);
    ext4_superblock_csum_set(sb);
    unlock_buffer(sbh);
}

// Folds the in-memory state and writes the superblock, waiting for the result. Changes a caller
// made through s_es beforehand go out in the same write. Returns -EINVAL when the mount holds no
// superblock buffer, and -EIO when the buffer is not mapped to the disk or the write fails.
int ext4_commit_super(super_block *sb)
{
    buffer_head *sbh = EXT4_SB(sb)->s_sbh;
    if (!sbh)
        return -EINVAL;
    ext4_update_super(sb);
    // The fold has dropped the buffer lock, so it is taken again for the I/O. After submit_bh the
    // completion handler does the unlocking.
    lock_buffer(sbh);
    if (!buffer_mapped(sbh)) {
        unlock_buffer(sbh);
        return -EIO;
    }
    // Left over from an earlier failed write. Memory holds the newest superblock, so the buffer is
    // marked valid again and the write below is tried anyway; one past failure does not block
    // later commits.
    if (buffer_write_io_error(sbh) || !buffer_uptodate(sbh)) {
        ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
        clear_buffer_write_io_error(sbh);
        set_buffer_uptodate(sbh);
    }
    // end_buffer_write_sync drops a reference when the write ends. Without this extra one it would
    // drop the reference the mount keeps in s_sbh. The dirty bit goes because this write already
    // carries the contents.
    get_bh(sbh);
    clear_buffer_dirty(sbh);
    sbh->b_end_io = end_buffer_write_sync;
    // With barriers on, REQ_FUA makes the write complete once the superblock is on stable storage,
    // not merely in the device's cache.
    submit_bh(REQ_OP_WRITE | REQ_SYNC | (test_opt(sb, EXT4_MOUNT_BARRIER) ? REQ_FUA : 0), sbh);
    wait_on_buffer(sbh);
    // The failure is passed on through the return value; the buffer itself is marked valid again,
    // since its contents in memory are still the current ones.
    if (buffer_write_io_error(sbh)) {
        ext4_msg(sb, KERN_ERR, "I/O error while writing superblock");
        clear_buffer_write_io_error(sbh);
        set_buffer_uptodate(sbh);
        return -EIO;
    }
    return 0;
}

// ---- Metadata reads ----------------------------------------------------------------------------

int ext4_read_bh(buffer_head *bh, blk_opf_t op_flags)
{
    // bh_read returns a negative value on failure and zero or more when the buffer is valid, so
    // any read error becomes -EIO here.
    return bh_read(bh, op_flags) < 0 ? -EIO : 0;
}

// Returns a buffer with a reference the caller must drop, or an error pointer; it does not return
// null, so callers test with IS_ERR. A buffer that is already valid comes back without any I/O.
static buffer_head *__ext4_sb_bread_gfp(super_block *sb, u64 block, blk_opf_t op_flags, gfp_t gfp)
{
    buffer_head *bh = bdev_getblk(sb->s_bdev, block, unsigned(sb->s_blocksize), gfp);
    if (!bh)
        return ERR_PTR<buffer_head>(-ENOMEM);
    if (buffer_uptodate(bh))
        return bh;
    if (ext4_read_bh(bh, REQ_META | op_flags)) {
        put_bh(bh);
        return ERR_PTR<buffer_head>(-EIO);
    }
    return bh;
}

// Without __GFP_FS the allocation cannot reclaim memory by calling back into a file system, which
// could deadlock on locks or a transaction the caller holds.
buffer_head *ext4_sb_bread(super_block *sb, u64 block, blk_opf_t op_flags)
{
    gfp_t gfp = (mapping_gfp_mask(sb->s_bdev->bd_mapping) & ~__GFP_FS) | __GFP_MOVABLE;
    return __ext4_sb_bread_gfp(sb, block, op_flags, gfp);
}

// For buffers held as long as the volume is mounted, such as the superblock and the group
// descriptors. Their pages cannot be migrated while they are pinned, so they are kept out of
// movable memory, where they would hinder compaction.
buffer_head *ext4_sb_bread_unmovable(super_block *sb, u64 block)
{
    gfp_t gfp = mapping_gfp_mask(sb->s_bdev->bd_mapping) & ~(__GFP_FS | __GFP_MOVABLE);
    return __ext4_sb_bread_gfp(sb, block, 0, gfp);
}

// ---- Inode records -----------------------------------------------------------------------------

static void init_once(void *foo)
{
    // Slab constructor: it runs when the cache sets up an object, not at each allocation. What is
    // initialised here must be back in that state when the record is freed; i_orphan, for example,
    // has to be empty, which ext4_destroy_inode checks.
    ext4_inode_info *ei = static_cast<ext4_inode_info *>(foo);
    INIT_LIST_HEAD(&ei->i_orphan);
    init_rwsem(&ei->xattr_sem);
    init_rwsem(&ei->i_data_sem);
    INIT_LIST_HEAD(&ei->i_es_list);
    inode_init_once(&ei->vfs_inode);
    ext4_fc_init_inode(&ei->vfs_inode);
}

// Resets the fields that the constructor does not renew, because the slab object may still hold
// values from the inode that used it before. The caller gets the embedded vfs_inode, and EXT4_I
// leads from there back to the whole record. Returns null when memory runs out.
static inode *ext4_alloc_inode(super_block *sb)
{
    // GFP_NOFS, because inodes can be needed while file-system locks or a transaction are held,
    // and reclaim must not enter the file system again.
    ext4_inode_info *ei = static_cast<ext4_inode_info *>(kmem_cache_alloc(ext4_inode_cachep, GFP_NOFS));
    if (!ei)
        return nullptr;
    atomic64_set(&ei->vfs_inode.i_version, 1);
    ei->i_flags = 0;
    ei->i_state_flags = 0;
    ei->i_es_seq = 0;
    ext4_es_init_tree(&ei->i_es_tree);
    rwlock_init(&ei->i_es_lock);
    ei->i_es_all_nr = 0;
    ei->i_es_shk_nr = 0;
    ei->i_es_shrink_lblk = 0;
    ext4_init_pending_tree(&ei->i_pending_tree);
    ei->i_reserved_data_blocks = 0;
    ext4_fc_init_inode(&ei->vfs_inode);
    INIT_LIST_HEAD(&ei->i_rsv_conversion_list);
    INIT_WORK(&ei->i_rsv_conversion_work, ext4_end_io_rsv_work);
    ei->i_prealloc_node = RB_ROOT;
    rwlock_init(&ei->i_prealloc_lock);
    atomic_set(&ei->i_prealloc_active, 0);
    ei->i_sync_tid = 0;
    ei->i_datasync_tid = 0;
    ei->jinode = nullptr;
    ei->i_extra_isize = 0;
    ei->i_inline_off = 0;
    ei->i_inline_size = 0;
    mmb_init(&ei->i_metadata_bhs, &ei->vfs_inode.i_data);
    return &ei->vfs_inode;
}

// The object that came from the cache is the enclosing record, so EXT4_I(inode) is what goes back
// and not the inode pointer. ext4_destroy_inode frees nothing itself.
static void ext4_free_in_core_inode(inode *inode) { kmem_cache_free(ext4_inode_cachep, EXT4_I(inode)); }

// Last checks on a record that is about to go away. One still linked as an orphan would leave a
// dangling list entry, and a leftover delayed-allocation reservation means the space accounts do
// not add up. Both are logged and not repaired. The reservation message is dropped when the volume
// was already marked with errors.
static void ext4_destroy_inode(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (!list_empty(&ei->i_orphan) || test_bit(EXT4_STATE_ORPHAN_FILE, &ei->i_state_flags))
        ext4_msg(inode->i_sb, KERN_ERR, "Inode %llu (%p): inode tracked as orphan!",
                 (unsigned long long)inode->i_ino, static_cast<void *>(ei));
    if (!(EXT4_SB(inode->i_sb)->s_mount_state & EXT4_ERROR_FS) && ei->i_reserved_data_blocks)
        ext4_msg(inode->i_sb, KERN_ERR, "Inode %llu (%p): i_reserved_data_blocks (%u) not cleared!",
                 (unsigned long long)inode->i_ino, static_cast<void *>(ei), ei->i_reserved_data_blocks);
}

// Nonzero tells the VFS to evict the inode at its last reference instead of caching it: one
// without links or outside the hash cannot be looked up again.
static int ext4_drop_inode(inode *inode) { return !inode_nlink(inode) || inode_unhashed(inode); }

// ---- Geometry ----------------------------------------------------------------------------------

s64 ext4_max_bitmap_size(int bits, bool has_huge_files)
{
    // The largest file that block pointers can map: 12 direct blocks plus a single, a double and a
    // triple indirect tree, where a pointer block holds ppb entries of 4 bytes. With 4 KiB blocks
    // ppb is 1024 and the sum is 12 + 1024 + 1048576 + 1073741824 = 1074791436 blocks.
    u64 upper_limit;
    u64 ppb = u64(1) << (bits - 2);
    u64 meta_blocks = 1;
    // The inode's block count sets a second limit: 48 bits in file-system blocks with huge_file,
    // otherwise 32 bits in 512-byte sectors. For 4 KiB blocks the latter is 4294967295 >> 3 =
    // 536870911 blocks.
    if (has_huge_files)
        upper_limit = (u64(1) << 48) - 1;
    else
        upper_limit = ((u64(1) << 32) - 1) >> (bits - 9);
    u64 res = 12 + ppb + ppb * ppb + ppb * ppb * ppb;
    // Indirect blocks are charged to the file as well: 1 for the single tree, 1 + ppb for the
    // double and 1 + ppb + ppb * ppb for the triple one. With 4 KiB blocks that makes 1050627.
    u64 meta = 3 + 2 * ppb + ppb * ppb;
    if (res + meta <= upper_limit) {
        res <<= bits;
    } else {
        res = upper_limit;
        // The full tree exceeds the limit, so the limit is taken as the total and the pointer
        // blocks it needs are subtracted. For 4 KiB blocks without huge_file, rest is 536869875,
        // the triple tree is used, and meta_blocks ends at 1026 + 1 + 523263 + 511 = 524801. That
        // leaves 536346110 data blocks, or 2196873666560 bytes.
        u64 rest = res - 12 - ppb;
        if (rest < ppb * ppb) {
            meta_blocks += 1 + (rest + ppb - 1) / ppb;
        } else {
            meta_blocks += 1 + ppb;
            rest -= ppb * ppb;
            meta_blocks += 1 + (rest + ppb - 1) / ppb + (rest + ppb * ppb - 1) / (ppb * ppb);
        }
        res -= meta_blocks;
        res <<= bits;
    }
    // Equals (2^32 - 1) * 4096 bytes, what a 32-bit page index can reach with 4 KiB pages.
    if (res > 0xFFFFFFFF000ull)
        res = 0xFFFFFFFF000ull;
    return s64(res);
}

static s64 ext4_max_size(int bits, bool has_huge_files)
{
    // The limit for extent-mapped files, whose block numbers within the file have 32 bits. Here no
    // blocks are set aside for the mapping itself. Without huge_file the 32-bit sector count is
    // tighter: with 4 KiB blocks it allows 536870911 blocks, or 2199023251456 bytes.
    u64 res = u64(0xFFFFFFFF) << bits;
    if (!has_huge_files) {
        u64 cap = (u64(0xFFFFFFFF) >> (bits - 9)) << bits;
        if (res > cap)
            res = cap;
    }
    if (res > 0xFFFFFFFF000ull)
        res = 0xFFFFFFFF000ull;
    return s64(res);
}

// The clusters of group grp taken by metadata on a bigalloc volume: each cluster of the group
// that holds any group's bitmaps or (wholly inside) inode table, or this group's superblock
// copy and descriptor blocks.
static int count_overhead(super_block *sb, u32 grp, u8 *buf)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 first_block = u64(grp) * sbi->s_blocks_per_group + le32_to_cpu(sbi->s_es->s_first_data_block);
    u64 last_block = first_block + sbi->s_blocks_per_group - 1;
    // Without bigalloc simple arithmetic is enough: the superblock and descriptor blocks of the
    // group, its inode table and its two bitmaps. A flexible group may place those tables in
    // another group, but the sum over all groups stays the same. With bigalloc several of these
    // blocks can share a cluster, so clusters are marked in a bitmap instead.
    if (!ext4_has_feature_bigalloc(sb))
        return int(ext4_num_base_meta_blocks(sb, grp) + sbi->s_itb_per_group + 2);
    memset(buf, 0, sb->s_blocksize);
    bool any = false;
    // Blocks of other groups are ignored, and marking a cluster twice changes nothing. With 16
    // blocks per cluster, block first_block + 37 falls in cluster 2 and sets bit 2 of buf[0].
    auto mark = [&](u64 b) {
        if (b >= first_block && b <= last_block) {
            u64 c = (b - first_block) >> sbi->s_cluster_bits;
            buf[c >> 3] |= u8(1u << (c & 7));
            any = true;
        }
    };
    // Looks at the descriptors of the whole volume, because another group's tables may lie in this
    // one. Called once per group, this makes the total cost grow with the square of the group
    // count.
    for (u32 i = 0; i < sbi->s_groups_count; i++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            continue;
        mark(ext4_block_bitmap(sb, gdp));
        mark(ext4_inode_bitmap(sb, gdp));
        u64 s = ext4_inode_table(sb, gdp);
        if (s >= first_block && s + sbi->s_itb_per_group <= last_block + 1)
            for (u64 j = 0; j < sbi->s_itb_per_group; j++)
                mark(s + j);
    }
    if (ext4_bg_has_super(sb, grp)) {
        mark(first_block);
        unsigned long j = ext4_bg_num_gdb(sb, grp);
        // The descriptor blocks would run past the end of the group. The error is reported and j
        // is cut to the blocks that follow the superblock copy.
        if (first_block + j + 1 > last_block + 1) {
            ext4_error(sb, "Invalid number of block group descriptor blocks: %d", int(j));
            j = unsigned(last_block - first_block);
        }
        for (unsigned long k = 0; k < j; k++)
            mark(first_block + 1 + k);
    }
    if (!any)
        return 0;
    int zero_bits = 0;
    for (unsigned long c = 0; c < sbi->s_clusters_per_group; c++)
        if (!(buf[c >> 3] & (1u << (c & 7))))
            zero_bits++;
    return int(sbi->s_clusters_per_group) - zero_bits;
}

// Fills s_overhead, in clusters, with what lies before the first data block, the metadata of all
// groups and an internal journal; ext4_statfs takes it off the volume size. One block is enough
// for the bitmap, since step 16 of the mount limits a group to blocksize * 8 clusters. If the
// journal inode cannot be read, the sum is stored without it. -ENOMEM leaves s_overhead untouched.
int ext4_calculate_overhead(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    u64 overhead = EXT4_B2C(sbi, le32_to_cpu(es->s_first_data_block));
    u8 *buf = static_cast<u8 *>(kmalloc(sb->s_blocksize, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    for (u32 i = 0; i < sbi->s_groups_count; i++)
        overhead += u64(count_overhead(sb, i, buf));
    // A journal inode's blocks count as overhead; its size comes from the inode.
    if (ext4_has_feature_journal(sb) && le32_to_cpu(es->s_journal_inum)) {
        inode *j_inode = ext4_iget(sb, le32_to_cpu(es->s_journal_inum), EXT4_IGET_SPECIAL);
        if (!IS_ERR(j_inode)) {
            u64 j_blocks = u64(i_size_read(j_inode)) >> sb->s_blocksize_bits;
            overhead += EXT4_NUM_B2C(sbi, j_blocks);
            iput(j_inode);
        } else {
            ext4_msg(sb, KERN_ERR, "can't get journal size");
        }
    }
    sbi->s_overhead = static_cast<unsigned long>(overhead);
    kfree(buf);
    return 0;
}

// ---- Feature and state checks ------------------------------------------------------------------

int ext4_feature_set_ok(super_block *sb, int read_only)
{
    // Returns 1 when the mount may go on and 0 when it must not. An unknown incompat bit refuses
    // even a read-only mount, because the format cannot be interpreted; an unknown ro_compat bit
    // matters only for writing and is tested after the read-only exit.
    u32 incompat = le32_to_cpu(EXT4_SB(sb)->s_es->s_feature_incompat);
    if (incompat & ~EXT4_FEATURE_INCOMPAT_SUPP) {
        ext4_msg(sb, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)",
                 incompat & ~EXT4_FEATURE_INCOMPAT_SUPP);
        return 0;
    }
    if (incompat & EXT4_FEATURE_INCOMPAT_CASEFOLD) {
        ext4_msg(sb, KERN_ERR, "Filesystem with casefold feature cannot be mounted without CONFIG_UNICODE");
        return 0;
    }
    if (read_only)
        return 1;
    // Success here does not mean writable: the call returns 1 but sets SBF_RDONLY, so callers have
    // to read sb->s_flags again. ext4_remount_rw tests this feature itself before it calls.
    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_READONLY)) {
        ext4_msg(sb, KERN_INFO, "filesystem is read-only");
        sb->s_flags |= SBF_RDONLY;
        return 1;
    }
    u32 ro = le32_to_cpu(EXT4_SB(sb)->s_es->s_feature_ro_compat);
    if (ro & ~EXT4_FEATURE_RO_COMPAT_SUPP) {
        ext4_msg(sb, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)",
                 ro & ~EXT4_FEATURE_RO_COMPAT_SUPP);
        return 0;
    }
    if (ext4_has_feature_bigalloc(sb) && !ext4_has_feature_extents(sb)) {
        ext4_msg(sb, KERN_ERR, "Can't support bigalloc feature without extents feature\n");
        return 0;
    }
    if (ext4_has_feature_bigalloc(sb) && le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block)) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: bigalloc file system with non-zero first_data_block\n");
        return 0;
    }
    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA | EXT4_FEATURE_RO_COMPAT_PROJECT)) {
        ext4_msg(sb, KERN_ERR, "The kernel was not built with CONFIG_QUOTA and CONFIG_QFMT_V2");
        return 0;
    }
    return 1;
}

// Marks the volume as in use for a read-write mount: it warns when a check is due, raises the
// mount count, sets the mount time and flags, and commits. For a read-only mount it changes
// nothing on disk. -EROFS reports a revision that is too new; the mount then carries on read-only,
// while ext4_remount_rw hands it on as a failure.
int ext4_setup_super(super_block *sb, ext4_super_block *es, int read_only)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    int err = 0;
    if (le32_to_cpu(es->s_rev_level) > EXT4_DYNAMIC_REV) {
        ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
        err = -EROFS;
        goto done;
    }
    if (read_only)
        goto done;
    // The tests run in order, the first that holds prints its warning, and none of them stops the
    // mount. s_max_mnt_count is read as signed, so a stored 0xFFFF is -1 and turns the mount-count
    // test off.
    if (!(sbi->s_mount_state & EXT4_VALID_FS))
        ext4_msg(sb, KERN_WARNING, "warning: mounting unchecked fs, running e2fsck is recommended");
    else if (sbi->s_mount_state & EXT4_ERROR_FS)
        ext4_msg(sb, KERN_WARNING, "warning: mounting fs with errors, running e2fsck is recommended");
    else if (s16(le16_to_cpu(es->s_max_mnt_count)) > 0 &&
             le16_to_cpu(es->s_mnt_count) >= u16(s16(le16_to_cpu(es->s_max_mnt_count))))
        ext4_msg(sb, KERN_WARNING, "warning: maximal mount count reached, running e2fsck is recommended");
    else if (le32_to_cpu(es->s_checkinterval) &&
             ext4_get_tstamp(le32_to_cpu(es->s_lastcheck), es->s_lastcheck_hi) + le32_to_cpu(es->s_checkinterval) <=
                 ktime_get_real_seconds())
        ext4_msg(sb, KERN_WARNING, "warning: checktime reached, running e2fsck is recommended");
    // Without a journal the valid bit is cleared on disk while the volume is mounted, so a crash
    // leaves it marked as unchecked. s_mount_state keeps the old value, which ext4_put_super
    // writes back. With a journal the RECOVER flag below does this job.
    if (!sbi->s_journal)
        es->s_state &= cpu_to_le16(u16(~EXT4_VALID_FS));
    if (!s16(le16_to_cpu(es->s_max_mnt_count)))
        es->s_max_mnt_count = cpu_to_le16(20);
    es->s_mnt_count = cpu_to_le16(u16(le16_to_cpu(es->s_mnt_count) + 1));
    ext4_set_tstamp(&es->s_mtime, &es->s_mtime_hi, ktime_get_real_seconds());
    // While mounted read-write the log may hold transactions not yet written home.
    if (sbi->s_journal)
        es->s_feature_incompat |= cpu_to_le32(EXT4_FEATURE_INCOMPAT_RECOVER);
    // Orphans may be in the orphan file while mounted: the next mount looks there.
    if (sbi->s_journal && ext4_has_compat(sb, EXT4_FEATURE_COMPAT_ORPHAN_FILE))
        es->s_feature_ro_compat |= cpu_to_le32(EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
    err = ext4_commit_super(sb);
done:
    if (test_opt(sb, EXT4_MOUNT_DEBUG))
        printk(KERN_INFO "[EXT4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, mo2=%04x]\n", sb->s_blocksize,
               sbi->s_groups_count, EXT4_SB(sb)->s_blocks_per_group, EXT4_SB(sb)->s_inodes_per_group,
               sbi->s_mount_opt, sbi->s_mount_opt2);
    return err;
}

// ---- Super operations --------------------------------------------------------------------------

int ext4_statfs(dentry *dentry, kstatfs *buf)
{
    super_block *sb = dentry->d_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    // With the minixdf option the metadata is not taken off, so f_blocks shows the whole volume.
    u64 overhead = test_opt(sb, EXT4_MOUNT_MINIX_DF) ? 0 : EXT4_C2B(sbi, sbi->s_overhead);
    buf->f_type = EXT4_SUPER_MAGIC;
    buf->f_bsize = s32(sb->s_blocksize);
    buf->f_blocks = ext4_blocks_count(sb) - overhead;
    // Clusters promised to delayed allocation are still counted as free in the first counter, so
    // they are subtracted here; a difference below zero is shown as 0.
    s64 bfree = atomic64_read(&sbi->s_freeclusters_counter) - atomic64_read(&sbi->s_dirtyclusters_counter);
    if (bfree < 0)
        bfree = 0;
    buf->f_bfree = EXT4_C2B(sbi, u64(bfree));
    u64 resv_blocks = EXT4_C2B(sbi, u64(atomic64_read(&sbi->s_resv_clusters)));
    u64 reserved = ext4_r_blocks_count(sb) + resv_blocks;
    // Space for ordinary users also leaves out the superblock's reserve and the clusters held in
    // s_resv_clusters. With 1000 blocks free and 1200 reserved the result is 0, where an unsigned
    // subtraction would wrap.
    buf->f_bavail = buf->f_bfree > reserved ? buf->f_bfree - reserved : 0;
    buf->f_files = le32_to_cpu(es->s_inodes_count);
    s64 ffree = atomic64_read(&sbi->s_freeinodes_counter);
    buf->f_ffree = u64(ffree > 0 ? ffree : 0);
    buf->f_namelen = EXT4_NAME_LEN;
    // XORs the two halves of the 16-byte uuid into 8 bytes, so the id depends on the volume alone
    // and is the same at each mount.
    buf->f_fsid.val[0] = s32(get_unaligned_le32(es->s_uuid) ^ get_unaligned_le32(es->s_uuid + 8));
    buf->f_fsid.val[1] = s32(get_unaligned_le32(es->s_uuid + 4) ^ get_unaligned_le32(es->s_uuid + 12));
    return 0;
}

// With wait set it returns after the commit is done; without it a commit is merely started. A
// volume in an emergency state reports that error at once.
static int ext4_sync_fs(super_block *sb, int wait)
{
    int ret = ext4_emergency_state(sb);
    if (ret)
        return ret;
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Pending conversions come first, because the metadata they change has to be part of the
    // transaction committed below.
    flush_workqueue(sbi->rsv_conversion_wq);
    jbd2_journal *journal = sbi->s_journal;
    bool needs_barrier = false;
    if (journal) {
        tid_t target;
        // The state lock keeps the running transaction from being replaced while its tid is read.
        // With none running, the last commit's number stands in for it.
        read_lock(&journal->j_state_lock);
        target = journal->j_running_transaction ? journal->j_running_transaction->t_tid
                                                : journal->j_commit_sequence;
        read_unlock(&journal->j_state_lock);
        // The commit flushes the device itself unless it has nothing to write.
        if (wait && (journal->j_flags & JBD2_BARRIER) && !jbd2_trans_will_send_data_barrier(journal, target))
            needs_barrier = true;
        // jbd2_journal_start_commit stores the tid to wait for in target, so the wait below is for
        // the commit it found or started.
        if (jbd2_journal_start_commit(journal, &target) && wait)
            ret = jbd2_log_wait_commit(journal, target);
    } else if (wait && test_opt(sb, EXT4_MOUNT_BARRIER)) {
        needs_barrier = true;
    }
    if (needs_barrier) {
        // The flush is issued even if the commit failed, and the commit's error is the one that is
        // kept.
        int err = blkdev_issue_flush(sb->s_bdev);
        if (!ret)
            ret = err;
    }
    return ret;
}

static int ext4_freeze(super_block *sb)
{
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    ext4_super_block *es = EXT4_SB(sb)->s_es;
    if (!journal)
        return ext4_commit_super(sb);
    // The frozen image needs no replay: every transaction is written home and the log emptied.
    jbd2_journal_lock_updates(journal);
    // Updates stay locked until the superblock is written. A transaction started between the flush
    // and the commit would put new work in the log while the disk says that no recovery is needed.
    // When the flush fails the lock must be dropped here, as the freeze does not take place.
    int err = jbd2_journal_flush(journal, 0);
    if (err < 0) {
        jbd2_journal_unlock_updates(journal);
        return err;
    }
    es->s_feature_incompat &= cpu_to_le32(~EXT4_FEATURE_INCOMPAT_RECOVER);
    if (ext4_orphan_file_empty(sb))
        es->s_feature_ro_compat &= cpu_to_le32(~EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
    err = ext4_commit_super(sb);
    jbd2_journal_unlock_updates(journal);
    return err;
}

// Puts back the flags that ext4_freeze cleared, before new transactions fill the log; otherwise a
// crash after the thaw would skip the replay. In an emergency state nothing is written, and the
// thaw still succeeds.
static int ext4_unfreeze(super_block *sb)
{
    if (ext4_emergency_state(sb))
        return 0;
    if (EXT4_SB(sb)->s_journal) {
        EXT4_SB(sb)->s_es->s_feature_incompat |= cpu_to_le32(EXT4_FEATURE_INCOMPAT_RECOVER);
        if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_ORPHAN_FILE))
            EXT4_SB(sb)->s_es->s_feature_ro_compat |= cpu_to_le32(EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
    }
    ext4_commit_super(sb);
    return 0;
}

static void ext4_shutdown(super_block *sb)
{
    // The forced shutdown without a journal flush: every later operation fails with -EIO, and
    // the journal takes no more transactions.
    ext4_force_shutdown(sb, EXT4_GOING_FLAGS_NOLOGFLUSH);
}

// Takes down what the mount built, and the order matters. Users from outside, such as sysfs and
// the lazy initialisation, go first, then the journal, then the last superblock write; caches,
// descriptors and sbi follow, as the earlier steps still use them.
void ext4_put_super(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    ext4_unregister_sysfs(sb);
    if (__ratelimit(&ext4_mount_msg_ratelimit))
        ext4_msg(sb, KERN_INFO, "unmounting filesystem %pU.", sb->s_uuid);
    ext4_unregister_li_request(sb);
    destroy_workqueue(sbi->rsv_conversion_wq);
    ext4_release_orphan_info(sb);
    bool aborted = false;
    if (sbi->s_journal) {
        // Read before the journal is destroyed, since its state cannot be asked for afterwards. It
        // decides below whether the volume may be marked clean.
        aborted = is_journal_aborted(sbi->s_journal);
        int err = ext4_journal_destroy(sbi, sbi->s_journal);
        if (err < 0 && !aborted)
            __ext4_error(sb, __func__, __LINE__, true, -err, 0, "Couldn't clean up the journal");
    } else {
        flush_work(&sbi->s_sb_upd_work);
    }
    // The shutdown form also keeps the timer from being armed again. That is needed because the
    // commit below runs ext4_update_super, which can call mod_timer on it, and sbi is freed at the
    // end.
    timer_shutdown_sync(&sbi->s_err_report);
    if (!ext4_emergency_state(sb) && !(sb->s_flags & SBF_RDONLY)) {
        // After an abort the RECOVER flag stays, so that the next mount replays the log. Otherwise
        // the flags are cleared and the state remembered at mount goes back. The commit runs in
        // both cases and saves the counters and pending errors.
        if (!aborted) {
            es->s_feature_incompat &= cpu_to_le32(~EXT4_FEATURE_INCOMPAT_RECOVER);
            es->s_feature_ro_compat &= cpu_to_le32(~EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
            es->s_state = cpu_to_le16(sbi->s_mount_state);
        }
        ext4_commit_super(sb);
    }
    ext4_mb_release(sb);
    ext4_xattr_destroy_cache(sbi->s_ea_inode_cache);
    sbi->s_ea_inode_cache = nullptr;
    ext4_xattr_destroy_cache(sbi->s_ea_block_cache);
    sbi->s_ea_block_cache = nullptr;
    ext4_release_system_zone(sb);
    ext4_es_unregister_shrinker(sbi);
    ext4_group_desc_free(sbi);
    ext4_flex_groups_free(sbi);
    if (atomic64_read(&sbi->s_dirtyclusters_counter) && !(sbi->s_mount_state & EXT4_ERROR_FS))
        WARN_ON_ONCE(1);
    if (!list_empty(&sbi->s_orphan))
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, __FILE__, __LINE__,
               "list_empty(&sbi->s_orphan)");
    // Dirty buffers of the device are written out before its cache is dropped; the drop makes
    // later readers of the device see what is on disk.
    sync_blockdev(sb->s_bdev);
    invalidate_bdev(sb->s_bdev);
    ext4_journal_close_dev(sbi);
    ext4_stop_mmpd(sbi);
    // es points into this buffer and must not be used after this line.
    brelse(sbi->s_sbh);
    sb->s_fs_info = nullptr;
    ext4_release_sysfs(sbi);
    kfree(sbi->s_blockgroup_lock);
    kfree(sbi);
}

static const super_ops ext4_sops = {
    .alloc_inode = ext4_alloc_inode,
    .destroy_inode = ext4_destroy_inode,
    .free_inode = ext4_free_in_core_inode,
    .dirty_inode = ext4_dirty_inode,
    .write_inode = ext4_write_inode,
    .drop_inode = ext4_drop_inode,
    .evict_inode = ext4_evict_inode,
    .put_super = ext4_put_super,
    .sync_fs = ext4_sync_fs,
    .freeze_super_op = nullptr,
    .freeze_fs = ext4_freeze,
    .thaw_super_op = nullptr,
    .unfreeze_fs = ext4_unfreeze,
    .statfs = ext4_statfs,
    .begin_forced_unmount = nullptr,
    .show_options = ext4_show_options,
    .show_device_name = nullptr,
    .show_path = nullptr,
    .show_statistics = nullptr,
    .count_fs_objects = nullptr,
    .scan_fs_objects = nullptr,
    .device_removed = nullptr,
    .shutdown = ext4_shutdown,
    .report_error = nullptr,
};

// Finds the inode named by a file handle, which can outlive the file it was made for. If the
// number has been reused, the generation differs and the client gets -ESTALE instead of someone
// else's file. Generation 0 in the handle accepts any inode.
static inode *ext4_nfs_get_inode(super_block *sb, u64 ino, u32 generation)
{
    inode *inode = ext4_iget(sb, static_cast<unsigned long>(ino), EXT4_IGET_HANDLE);
    if (IS_ERR(inode))
        return inode;
    if (generation && inode->i_generation != generation) {
        iput(inode);
        return ERR_PTR<struct inode>(-ESTALE);
    }
    return inode;
}

static dentry *ext4_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, fid, fh_len, fh_type, ext4_nfs_get_inode);
}

static dentry *ext4_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, fid, fh_len, fh_type, ext4_nfs_get_inode);
}

// Inodes are never dirty on a read-only volume: their metadata is already on disk.
static int ext4_nfs_commit_metadata(inode *) { return 0; }

// Handles hold a 32-bit inode number and a generation, which ext4_nfs_get_inode turns back into an
// inode for both decoding callbacks.
static const export_ops ext4_export_ops = {
    .encode_fh = generic_encode_ino32_fh,
    .fh_to_dentry = ext4_fh_to_dentry,
    .fh_to_parent = ext4_fh_to_parent,
    .get_name = nullptr,
    .get_parent = ext4_get_parent,
    .commit_metadata = ext4_nfs_commit_metadata,
    .slot_6 = nullptr,
    .slot_7 = nullptr,
    .slot_8 = nullptr,
    .permission = nullptr,
    .open = nullptr,
    .slot_11 = nullptr,
};

// ---- Mounting ----------------------------------------------------------------------------------

static void ext4_group_locks_free(ext4_sb_info *sbi) { kfree(sbi->s_blockgroup_lock); }

// The mount in numbered steps. A failing step jumps to the label for what exists so far: out
// before the timer is set up, out_timer after step 20, out_descs once the descriptor array exists,
// out_root once there is a root dentry; the labels fall through. err defaults to -EINVAL and is
// set back to it after steps that used it, so a bare goto reports -EINVAL.
static int ext4_fill_super_sb(super_block *sb, fs_context *fc)
{
    ext4_fs_context *ctx = static_cast<ext4_fs_context *>(fc->fs_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    int silent = fc->sb_flags & EXT4_SB_SILENT;
    int err = -EINVAL;
    buffer_head *bh = nullptr;
    ext4_super_block *es;
    u64 logical_sb_block;
    unsigned long offset = 0;
    int blocksize, clustersize;
    unsigned db_count;
    u64 blocks_count;
    inode *root;
    u32 first_not_zeroed;
    // Taken in step 27 from the flags as found, before ext4_setup_super sets RECOVER for this
    // mount's own use. Read after that, it would be true for any read-write mount with a journal.
    bool needs_recovery;

    // Step 2.
    if (!(ctx->opts_set & EXT4_SET_JOURNAL_IOPRIO))
        ctx->journal_ioprio = (u32(IOPRIO_CLASS_BE_V) << IOPRIO_CLASS_SHIFT_BITS) | 3;
    sbi->s_inode_readahead_blks = EXT4_DEF_INODE_READAHEAD_BLKS;
    {
        // The device's write count so far is the baseline from which ext4_update_super works out
        // how much was written during this mount.
        disk_stats st;
        part_stat_read_all(sb->s_bdev, &st);
        sbi->s_sectors_written_start = st.sectors[STAT_WRITE];
    }

    // Step 3: the superblock.
    blocksize = sb_min_blocksize(sb, EXT4_MIN_BLOCK_SIZE);
    if (!blocksize) {
        ext4_msg(sb, KERN_ERR, "unable to set blocksize");
        return -EINVAL;
    }
    // s_sb_block counts units of 1 KiB. do_div leaves the quotient in its first argument and
    // returns the remainder: s_sb_block = 1 with 4096-byte blocks gives block 0 and offset 1024,
    // while with 1 KiB blocks it is block 1 and offset 0.
    if (blocksize != EXT4_MIN_BLOCK_SIZE) {
        logical_sb_block = sbi->s_sb_block * EXT4_MIN_BLOCK_SIZE;
        offset = static_cast<unsigned long>(do_div(logical_sb_block, unsigned(blocksize)));
    } else {
        logical_sb_block = sbi->s_sb_block;
    }
    bh = ext4_sb_bread_unmovable(sb, logical_sb_block);
    if (IS_ERR(bh)) {
        ext4_msg(sb, KERN_ERR, "unable to read superblock");
        return int(PTR_ERR(bh));
    }
    // es points into the buffer and is not a copy: what is changed through it is what
    // ext4_commit_super writes, and it is valid as long as bh is held.
    es = reinterpret_cast<ext4_super_block *>(bh->b_data + offset);
    sbi->s_es = es;
    if (le16_to_cpu(es->s_magic) != EXT4_SUPER_MAGIC) {
        if (!silent)
            ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
        goto out;
    }
    // This and the next check bound the two logs before they are used as shift counts.
    if (le32_to_cpu(es->s_log_block_size) > EXT4_MAX_BLOCK_LOG_SIZE - EXT4_MIN_BLOCK_LOG_SIZE) {
        ext4_msg(sb, KERN_ERR, "Invalid log block size: %u", le32_to_cpu(es->s_log_block_size));
        goto out;
    }
    if (le32_to_cpu(es->s_log_cluster_size) > EXT4_MAX_CLUSTER_LOG_SIZE - EXT4_MIN_BLOCK_LOG_SIZE) {
        ext4_msg(sb, KERN_ERR, "Invalid log cluster size: %u", le32_to_cpu(es->s_log_cluster_size));
        goto out;
    }
    blocksize = int(EXT4_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_block_size));
    // The first read used the smallest block size the device allows. Buffers of the old size
    // cannot stay when the size changes, so bh is released first and the superblock is read again.
    // Failures here return directly, as there is no buffer for the out label to release, and clear
    // s_es, which would point into the released one.
    if (sb->s_blocksize != static_cast<unsigned long>(blocksize)) {
        brelse(bh);
        bh = nullptr;
        if (!sb_set_blocksize(sb, blocksize)) {
            ext4_msg(sb, KERN_ERR, "bad block size %d", blocksize);
            sbi->s_es = nullptr;
            return -EINVAL;
        }
        logical_sb_block = sbi->s_sb_block * EXT4_MIN_BLOCK_SIZE;
        offset = static_cast<unsigned long>(do_div(logical_sb_block, unsigned(blocksize)));
        bh = ext4_sb_bread_unmovable(sb, logical_sb_block);
        if (IS_ERR(bh)) {
            ext4_msg(sb, KERN_ERR, "Can't read superblock on 2nd try");
            sbi->s_es = nullptr;
            return int(PTR_ERR(bh));
        }
        es = reinterpret_cast<ext4_super_block *>(bh->b_data + offset);
        sbi->s_es = es;
        if (le16_to_cpu(es->s_magic) != EXT4_SUPER_MAGIC) {
            ext4_msg(sb, KERN_ERR, "Magic mismatch, very weird!");
            goto out;
        }
    }
    sbi->s_sbh = bh;
    sb->s_magic = EXT4_SUPER_MAGIC;

    // Step 4.
    sbi->s_min_folio_order = u16(sb->s_blocksize_bits > PAGE_SHIFT ? sb->s_blocksize_bits - PAGE_SHIFT : 0);

    // Step 5: checksums.
    if (ext4_has_metadata_csum(sb) && ext4_has_feature_gdt_csum(sb))
        ext4_warning(sb, "metadata_csum and uninit_bg are redundant flags; please run fsck.");
    if (ext4_has_metadata_csum(sb) && es->s_checksum_type != 1) {
        ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with unknown checksum algorithm.");
        goto out;
    }
    if (ext4_has_metadata_csum(sb) && !ext4_superblock_csum_verify(es)) {
        ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?");
        err = -EFSBADCRC;
        goto out;
    }
    // The seed for the checksums of all other metadata. Stored in the superblock, it lets the uuid
    // change without rewriting those checksums; otherwise it is derived from the uuid. The
    // ea_inode feature needs it even without metadata_csum.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CSUM_SEED))
        sbi->s_csum_seed = le32_to_cpu(es->s_checksum_seed);
    else if (ext4_has_metadata_csum(sb) || ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE))
        sbi->s_csum_seed = crc32c(~0u, es->s_uuid, sizeof(es->s_uuid));

    // Step 6: defaults.
    ext4_set_def_opts(sb, es);
    // The reserve owner's ids are stored in two 16-bit halves: a low half of 1 and a high half of
    // 1 give 65537.
    sbi->s_resuid = make_kuid(&init_user_ns, u32(le16_to_cpu(es->s_def_resuid)) | u32(le16_to_cpu(es->s_def_resuid_hi)) << 16);
    sbi->s_resgid = make_kgid(&init_user_ns, u32(le16_to_cpu(es->s_def_resgid)) | u32(le16_to_cpu(es->s_def_resgid_hi)) << 16);
    sbi->s_commit_interval = EXT4_DEF_COMMIT_JIFFIES;
    sbi->s_min_batch_time = EXT4_DEF_MIN_BATCH_TIME;
    sbi->s_max_batch_time = EXT4_DEF_MAX_BATCH_TIME;
    sbi->s_sb_update_kb = 16384;
    sbi->s_sb_update_sec = 3600;
    sbi->s_li_wait_mult = EXT4_DEF_LI_WAIT_MULT;

    // Step 7: inode geometry.
    if (le32_to_cpu(es->s_rev_level) == EXT4_GOOD_OLD_REV) {
        sbi->s_inode_size = EXT4_GOOD_OLD_INODE_SIZE;
        sbi->s_first_ino = EXT4_GOOD_OLD_FIRST_INO;
    } else {
        sbi->s_inode_size = le16_to_cpu(es->s_inode_size);
        sbi->s_first_ino = int(le32_to_cpu(es->s_first_ino));
        if (u32(sbi->s_first_ino) < EXT4_GOOD_OLD_FIRST_INO) {
            ext4_msg(sb, KERN_ERR, "invalid first ino: %u", u32(sbi->s_first_ino));
            goto out;
        }
        // A power of two no larger than a block means that a whole number of inodes fills a block,
        // which the table arithmetic of step 14 relies on.
        if (sbi->s_inode_size < int(EXT4_GOOD_OLD_INODE_SIZE) || !is_power_of_2(unsigned(sbi->s_inode_size)) ||
            sbi->s_inode_size > blocksize) {
            ext4_msg(sb, KERN_ERR, "unsupported inode size: %d", sbi->s_inode_size);
            ext4_msg(sb, KERN_ERR, "blocksize: %d", blocksize);
            goto out;
        }
    }
    // Inodes this large have room for the extra time fields, which add nanoseconds and two more
    // bits of seconds: the maximum is 2^34 - 1 - 2^31 = 0x37FFFFFFF. Smaller inodes keep whole
    // seconds in a signed 32-bit field.
    if (sbi->s_inode_size >= int(EXT4_GOOD_OLD_INODE_SIZE + 16)) {
        sb->s_time_gran = 1;
        sb->s_time_max = 0x37FFFFFFFLL;
    } else {
        sb->s_time_gran = 1000000000;
        sb->s_time_max = 0x7FFFFFFFLL;
    }
    sb->s_time_min = -(s64(1) << 31);

    // Step 8: extra inode size.
    if (sbi->s_inode_size > int(EXT4_GOOD_OLD_INODE_SIZE)) {
        // 32 is a floor that the superblock can raise but not lower. With 256-byte inodes room is
        // 128: a wanted size of 28 leaves 32, while a wanted size of 40 and a minimum of 48 give
        // 48.
        sbi->s_want_extra_isize = 32;
        if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE)) {
            unsigned v = le16_to_cpu(es->s_want_extra_isize);
            unsigned m = le16_to_cpu(es->s_min_extra_isize);
            unsigned room = unsigned(sbi->s_inode_size) - EXT4_GOOD_OLD_INODE_SIZE;
            // The extra area of every inode is a multiple of 4 bytes (the inode reader
            // refuses others, and the attributes after it are read as words): a size that
            // is not would give new inodes the reader then refuses.
            if (v > room || (v & 3)) {
                ext4_msg(sb, KERN_ERR, "bad s_want_extra_isize: %d", int(v));
                goto out;
            }
            if (m > room || (m & 3)) {
                ext4_msg(sb, KERN_ERR, "bad s_min_extra_isize: %d", int(m));
                goto out;
            }
            if (v > sbi->s_want_extra_isize)
                sbi->s_want_extra_isize = v;
            if (m > sbi->s_want_extra_isize)
                sbi->s_want_extra_isize = m;
        }
    }

    // Step 9: options.
    err = parse_apply_sb_mount_options(sb, ctx);
    if (err < 0)
        goto out;
    err = -EINVAL;
    // Taken after the options stored on the volume and before those of this mount, so it holds the
    // volume's own defaults. Step 29 compares the data mode with it to tell whether this mount
    // asked for another one.
    sbi->s_def_mount_opt = sbi->s_mount_opt;
    sbi->s_def_mount_opt2 = sbi->s_mount_opt2;
    if (ext4_check_opt_consistency(fc, sb) < 0)
        goto out;
    ext4_apply_options(fc, sb);

    // Step 10: folio orders and data journalling.
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPT)) {
        if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA)
            sbi->s_max_folio_order = sbi->s_min_folio_order;
        else
            sbi->s_max_folio_order = u16(sb->s_blocksize_bits - 1 < 8 ? sb->s_blocksize_bits - 1 : 8);
    } else if (blocksize > 4096) {
        ext4_msg(sb, KERN_ERR, "bs(%lu) > ps(%lu) unsupported for %s", static_cast<unsigned long>(blocksize), 4096ul, "encrypt");
        goto out;
    }
    if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) {
        printk_once(KERN_WARNING "EXT4-fs: Warning: mounting with data=journal disables delayed allocation, "
                                 "dioread_nolock, O_DIRECT and fast_commit support!\n");
        // What cannot work with data journalling is switched off. Only a delalloc given explicitly
        // refuses the mount; one that is on by default is dropped without an error a few lines
        // down.
        sbi->s_mount_opt2 &= ~EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
        clear_opt(sb, EXT4_MOUNT_DIOREAD_NOLOCK);
        if (test_opt2(sb, EXT4_MOUNT2_EXPLICIT_DELALLOC)) {
            ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
            goto out;
        }
        if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPT))
            ext4_msg(sb, KERN_WARNING, "encrypted files will use data=ordered instead of data journaling mode");
        clear_opt(sb, EXT4_MOUNT_DELALLOC);
    }
    if (test_opt(sb, EXT4_MOUNT_POSIX_ACL))
        sb->s_flags |= SBF_POSIXACL;
    else
        sb->s_flags &= ~SBF_POSIXACL;
    sb->s_iflags |= 0x4000;

    // Step 11: feature compatibility.
    if (le32_to_cpu(es->s_rev_level) == EXT4_GOOD_OLD_REV &&
        (es->s_feature_compat || es->s_feature_incompat || es->s_feature_ro_compat))
        ext4_msg(sb, KERN_WARNING, "feature flags set on rev 0 fs, running e2fsck is recommended");
    if (le32_to_cpu(es->s_creator_os) == 1) {
        sbi->s_mount_opt2 |= EXT4_MOUNT2_HURD_COMPAT;
        if (ext4_has_feature_64bit(sb)) {
            ext4_msg(sb, KERN_ERR, "The Hurd can't support 64-bit file systems");
            goto out;
        }
        if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) {
            ext4_msg(sb, KERN_ERR, "ea_inode feature is not supported for Hurd");
            goto out;
        }
    }
    {
        bool rdonly = sb->s_flags & SBF_RDONLY;
        u32 incompat = le32_to_cpu(es->s_feature_incompat), ro = le32_to_cpu(es->s_feature_ro_compat);
        // The ext2 and ext3 types run the same code with a narrower set of features, and ext3 also
        // requires a journal. With silent set, a volume that the full feature check would accept
        // is turned down without a message. Unknown ro_compat bits count just for a writable
        // mount.
        if (ext4_is_type_ext2(sb)) {
            if ((incompat & ~EXT2_FEATURE_INCOMPAT_SUPP) || (!rdonly && (ro & ~EXT2_FEATURE_RO_COMPAT_SUPP))) {
                if (silent && ext4_feature_set_ok(sb, rdonly))
                    goto out;
                ext4_msg(sb, KERN_ERR, "couldn't mount as ext2 due to feature incompatibilities");
                goto out;
            }
            ext4_msg(sb, KERN_INFO, "mounting ext2 file system using the ext4 subsystem");
        }
        if (ext4_is_type_ext3(sb)) {
            if ((incompat & ~EXT3_FEATURE_INCOMPAT_SUPP) || (!rdonly && (ro & ~EXT3_FEATURE_RO_COMPAT_SUPP)) ||
                !ext4_has_feature_journal(sb)) {
                if (silent && ext4_feature_set_ok(sb, rdonly))
                    goto out;
                ext4_msg(sb, KERN_ERR, "couldn't mount as ext3 due to feature incompatibilities");
                goto out;
            }
            ext4_msg(sb, KERN_INFO, "mounting ext3 file system using the ext4 subsystem");
        }
        // This call may turn the mount read-only, so the code below reads sb->s_flags again and
        // does not use rdonly.
        if (!ext4_feature_set_ok(sb, rdonly))
            goto out;
    }
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPT) && es->s_encryption_level) {
        ext4_msg(sb, KERN_ERR, "Unsupported encryption level %d", int(es->s_encryption_level));
        goto out;
    }

    // Step 12: size limits.
    sbi->s_bitmap_maxbytes = ext4_max_bitmap_size(sb->s_blocksize_bits, ext4_has_feature_huge_file(sb));
    sb->s_maxbytes = ext4_max_size(sb->s_blocksize_bits, ext4_has_feature_huge_file(sb));

    // Step 13: descriptor size.
    if (ext4_has_feature_64bit(sb)) {
        sbi->s_desc_size = le16_to_cpu(es->s_desc_size);
        // A power of two makes descriptors fill a block exactly and lets step 14 use a shift in
        // place of a division.
        if (sbi->s_desc_size < EXT4_MIN_DESC_SIZE_64BIT || sbi->s_desc_size > EXT4_MAX_DESC_SIZE ||
            !is_power_of_2(sbi->s_desc_size)) {
            ext4_msg(sb, KERN_ERR, "unsupported descriptor size %lu", sbi->s_desc_size);
            goto out;
        }
    } else {
        sbi->s_desc_size = EXT4_MIN_DESC_SIZE;
    }

    // Step 14: group geometry.
    sbi->s_blocks_per_group = le32_to_cpu(es->s_blocks_per_group);
    sbi->s_inodes_per_group = le32_to_cpu(es->s_inodes_per_group);
    sbi->s_inodes_per_block = static_cast<unsigned long>(blocksize) / unsigned(sbi->s_inode_size);
    // Both are used as divisors further down, the first one a few lines below and the second in
    // step 19.
    if (sbi->s_inodes_per_block == 0 || sbi->s_blocks_per_group == 0) {
        if (!silent)
            ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
        goto out;
    }
    // A group has at least one block full of inodes, and at most as many as its one-block inode
    // bitmap has bits: 32768 with 4 KiB blocks.
    if (sbi->s_inodes_per_group < sbi->s_inodes_per_block || sbi->s_inodes_per_group > static_cast<unsigned long>(blocksize) * 8) {
        ext4_msg(sb, KERN_ERR, "invalid inodes per group: %lu\n", sbi->s_inodes_per_group);
        goto out;
    }
    // With 4 KiB blocks, 256-byte inodes and 8192 inodes per group there are 16 inodes per block
    // and 512 table blocks. Descriptors of 32 bytes fit 128 to a block, a shift of 7, and 1024
    // block pointers fit, a shift of 10.
    sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
    sbi->s_desc_per_block = static_cast<unsigned long>(blocksize) / sbi->s_desc_size;
    // The replay bit describes a running mount, so a copy of it on disk is masked out. The rest is
    // kept for ext4_put_super to write back.
    sbi->s_mount_state = u16(le16_to_cpu(es->s_state) & ~EXT4_FC_REPLAY);
    sbi->s_addr_per_block_bits = ilog2(unsigned(blocksize) / 4);
    sbi->s_desc_per_block_bits = ilog2(unsigned(sbi->s_desc_per_block));

    // Step 15: directory hash.
    for (int i = 0; i < 4; i++)
        sbi->s_hash_seed[i] = le32_to_cpu(es->s_hash_seed[i]);
    sbi->s_def_hash_version = es->s_def_hash_version;
    if (sbi->s_def_hash_version == 6) {
        ext4_msg(sb, KERN_ERR, "SIPHASH is not a valid default hash value");
        goto out;
    }
    if (sbi->s_def_hash_version > 6) {
        ext4_msg(sb, KERN_ERR, "Invalid default hash set in the superblock");
        goto out;
    }
    if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX)) {
        u32 i = le32_to_cpu(es->s_flags);
        // If the volume records neither choice, the unsigned one is taken and, on a writable
        // mount, noted in the superblock buffer so that later mounts hash names the same way. A
        // read-only mount makes the choice in memory alone.
        if (i & EXT2_FLAGS_UNSIGNED_HASH)
            sbi->s_hash_unsigned = 3;
        else if (!(i & EXT2_FLAGS_SIGNED_HASH)) {
            sbi->s_hash_unsigned = 3;
            if (!(sb->s_flags & SBF_RDONLY))
                es->s_flags |= cpu_to_le32(EXT2_FLAGS_UNSIGNED_HASH);
        }
    }

    // Step 16: clusters.
    clustersize = int(EXT4_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_cluster_size));
    if (ext4_has_feature_bigalloc(sb)) {
        if (clustersize < blocksize) {
            ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%lu)", clustersize, static_cast<unsigned long>(blocksize));
            goto out;
        }
        // For 4 KiB blocks and 64 KiB clusters the logs are 2 and 6, so s_cluster_bits is 4 and
        // the ratio is 16. A group of 32768 clusters then has 524288 blocks.
        sbi->s_cluster_bits = le32_to_cpu(es->s_log_cluster_size) - le32_to_cpu(es->s_log_block_size);
    } else {
        if (clustersize != blocksize) {
            ext4_msg(sb, KERN_ERR, "fragment/cluster size (%d) != block size (%lu)", clustersize, static_cast<unsigned long>(blocksize));
            goto out;
        }
        if (sbi->s_blocks_per_group > static_cast<unsigned long>(blocksize) * 8) {
            ext4_msg(sb, KERN_ERR, "#blocks per group too big: %lu", sbi->s_blocks_per_group);
            goto out;
        }
        sbi->s_cluster_bits = 0;
    }
    sbi->s_clusters_per_group = le32_to_cpu(es->s_clusters_per_group);
    // The block bitmap of a group is one block with a bit per cluster. count_overhead also relies
    // on this limit for its buffer.
    if (sbi->s_clusters_per_group > static_cast<unsigned long>(blocksize) * 8) {
        ext4_msg(sb, KERN_ERR, "#clusters per group too big: %lu", sbi->s_clusters_per_group);
        goto out;
    }
    if (sbi->s_blocks_per_group != (sbi->s_clusters_per_group << sbi->s_cluster_bits)) {
        ext4_msg(sb, KERN_ERR, "blocks per group (%lu) and clusters per group (%lu) inconsistent",
                 sbi->s_blocks_per_group, sbi->s_clusters_per_group);
        goto out;
    }
    sbi->s_cluster_ratio = 1u << sbi->s_cluster_bits;
    if (sbi->s_blocks_per_group == static_cast<unsigned long>(clustersize) * 8)
        sbi->s_mount_opt2 |= EXT4_MOUNT2_STD_GROUP_SIZE;

    // Step 17.
    if (le16_to_cpu(es->s_reserved_gdt_blocks) > unsigned(blocksize) / 4) {
        ext4_msg(sb, KERN_ERR, "Number of reserved GDT blocks insanely large: %d", le16_to_cpu(es->s_reserved_gdt_blocks));
        goto out;
    }

    // Step 18: the page cache indexes blocks with 32-bit page numbers.
    blocks_count = ext4_blocks_count(sb);
    if (((blocks_count - 1) >> (PAGE_SHIFT - sb->s_blocksize_bits)) > 0xFFFFFFFFull) {
        ext4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
        err = -EFBIG;
        goto out;
    }

    // Step 19: geometry against the device.
    {
        u64 dev_blocks = bdev_nr_sectors(sb->s_bdev) >> (sb->s_blocksize_bits - 9);
        u32 first_data = le32_to_cpu(es->s_first_data_block);
        // A device that reports size 0 skips this test. The comparison is in file-system blocks,
        // so a device tail shorter than a block is not counted.
        if (dev_blocks && blocks_count > dev_blocks) {
            ext4_msg(sb, KERN_WARNING, "bad geometry: block count %llu exceeds size of device (%llu blocks)",
                     (unsigned long long)blocks_count, (unsigned long long)dev_blocks);
            goto out;
        }
        if (first_data >= blocks_count) {
            ext4_msg(sb, KERN_WARNING, "bad geometry: first data block %u is beyond end of filesystem (%llu)",
                     first_data, (unsigned long long)blocks_count);
            goto out;
        }
        // With 1 KiB blocks the superblock sits in block 1 and block 0 comes before it, so data
        // must start at 1. Bigalloc volumes are exempt, as ext4_feature_set_ok requires a first
        // data block of 0 from them when mounted for writing.
        if (first_data == 0 && blocksize == 1024 && sbi->s_cluster_ratio == 1) {
            ext4_msg(sb, KERN_WARNING, "bad geometry: first data block is 0 with a 1k block and cluster size");
            goto out;
        }
        // Rounds up, so a short last group counts: 100000 blocks from block 0 with 32768 per group
        // give 132767 / 32768 = 4 groups.
        u64 groups = (blocks_count - first_data + sbi->s_blocks_per_group - 1);
        groups = div_u64(groups, u32(sbi->s_blocks_per_group));
        // Keeps the count within u32 and leaves room for the rounding up to whole descriptor
        // blocks in step 21.
        if (groups > (u64(1) << 32) - sbi->s_desc_per_block) {
            ext4_msg(sb, KERN_WARNING,
                     "groups count too large: %llu (block count %llu, first data block %u, blocks per group %lu)",
                     (unsigned long long)groups, (unsigned long long)blocks_count, first_data, sbi->s_blocks_per_group);
            goto out;
        }
        sbi->s_groups_count = u32(groups);
        // Groups that lie wholly within reach of 32-bit block numbers, as needed by files mapped
        // with block pointers: 4294967295 / 32768 = 131071 groups.
        u32 blockfile = u32(0xFFFFFFFFu / sbi->s_blocks_per_group);
        sbi->s_blockfile_groups = sbi->s_groups_count < blockfile ? sbi->s_groups_count : blockfile;
        // The inode number alone determines the group, so the stored total has to agree with the
        // geometry; otherwise valid-looking numbers would lead past the last group.
        if (u64(sbi->s_groups_count) * sbi->s_inodes_per_group != le32_to_cpu(es->s_inodes_count)) {
            ext4_msg(sb, KERN_ERR, "inodes count not valid: %u vs %llu", le32_to_cpu(es->s_inodes_count),
                     (unsigned long long)(u64(sbi->s_groups_count) * sbi->s_inodes_per_group));
            goto out;
        }
    }

    // Step 20.
    timer_setup(&sbi->s_err_report, print_daily_error_info, 0);
    // From here on failures must pass through out_timer, because a pending timer or work item
    // would otherwise run on an sbi that has been freed.
    spin_lock_init(&sbi->s_error_lock);
    INIT_WORK(&sbi->s_sb_upd_work, update_super_work);

    // Step 21: descriptors.
    db_count = unsigned((sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block);
    if (ext4_has_feature_meta_bg(sb) && le32_to_cpu(es->s_first_meta_bg) > db_count) {
        ext4_msg(sb, KERN_WARNING, "first meta block group too large: %u (group descriptor block count %u)",
                 le32_to_cpu(es->s_first_meta_bg), db_count);
        goto out_timer;
    }
    sbi->s_group_desc = static_cast<buffer_head **>(kcalloc(db_count, sizeof(buffer_head *), GFP_KERNEL));
    if (!sbi->s_group_desc) {
        ext4_msg(sb, KERN_ERR, "not enough memory");
        err = -ENOMEM;
        goto out_timer;
    }
    // A first pass that only starts the reads, so the device can work on many descriptor blocks at
    // once. Its errors are ignored because the second pass checks each block. A buffer locked by
    // someone else is skipped, and the extra get_bh is the reference that end_buffer_read_sync
    // drops.
    for (unsigned i = 0; i < db_count; i++) {
        u64 block = descriptor_loc(sb, logical_sb_block, int(i));
        buffer_head *b = bdev_getblk(sb->s_bdev, block, unsigned(blocksize), GFP_NOFS | __GFP_NOWARN);
        if (b) {
            if (trylock_buffer(b)) {
                if (!buffer_uptodate(b)) {
                    get_bh(b);
                    b->b_end_io = end_buffer_read_sync;
                    submit_bh(REQ_OP_READ | REQ_META, b);
                } else {
                    unlock_buffer(b);
                }
            }
            put_bh(b);
        }
    }
    for (unsigned i = 0; i < db_count; i++) {
        u64 block = descriptor_loc(sb, logical_sb_block, int(i));
        buffer_head *b = ext4_sb_bread_unmovable(sb, block);
        if (IS_ERR(b)) {
            ext4_msg(sb, KERN_ERR, "can't read group descriptor %d", int(i));
            // Records how many buffers the array holds so far, so that the cleanup goes no further
            // than the filled entries.
            sbi->s_gdb_count = i;
            err = int(PTR_ERR(b));
            goto out_descs;
        }
        sbi->s_group_desc[i] = b;
    }
    sbi->s_gdb_count = db_count;
    // Also finds the first group whose inode table is not yet zeroed, which step 42 hands to the
    // lazy initialisation.
    if (!ext4_check_descriptors(sb, logical_sb_block, &first_not_zeroed)) {
        ext4_msg(sb, KERN_ERR, "group descriptors corrupted!");
        err = -EFSCORRUPTED;
        goto out_descs;
    }

    // Step 22 (the failures below keep err's -EINVAL unless they set their own).
    if (int es_err = ext4_es_register_shrinker(sbi)) {
        err = es_err;
        goto out_descs;
    }

    // Step 23: stripe.
    {
        // The first usable source wins: the mount option, then the RAID stripe width, then the
        // stride, each ignored if larger than a group. With 16 blocks per cluster a stripe of 24
        // is switched off because it would split a cluster, while 32 is kept.
        unsigned long stripe = 0;
        if (sbi->s_stripe && sbi->s_stripe <= sbi->s_blocks_per_group)
            stripe = sbi->s_stripe;
        else if (le32_to_cpu(es->s_raid_stripe_width) && le32_to_cpu(es->s_raid_stripe_width) <= sbi->s_blocks_per_group)
            stripe = le32_to_cpu(es->s_raid_stripe_width);
        else if (le16_to_cpu(es->s_raid_stride) && le16_to_cpu(es->s_raid_stride) <= sbi->s_blocks_per_group)
            stripe = le16_to_cpu(es->s_raid_stride);
        if (stripe == 1)
            stripe = 0;
        if (stripe && sbi->s_cluster_ratio > 1 && stripe % sbi->s_cluster_ratio) {
            ext4_msg(sb, KERN_WARNING, "stripe (%lu) is not aligned with cluster size (%u), stripe is disabled",
                     stripe, sbi->s_cluster_ratio);
            stripe = 0;
        }
        sbi->s_stripe = stripe;
    }

    // Step 24.
    sbi->s_extent_max_zeroout_kb = 32;
    // Set before the mount reads its first inode: the inodes that ext4_iget returns in steps 31
    // and 33 get their memory from ext4_alloc_inode through this table.
    sb->s_op = &ext4_sops;
    sb->s_export_op = &ext4_export_ops;
    sb->s_xattr = ext4_xattr_handlers;
    memcpy(sb->s_uuid, es->s_uuid, sizeof(es->s_uuid));
    sb->s_uuid_len = 16;
    strscpy(sb->s_sysfs_name, sb->s_id);

    // Step 25: the orphan list; atomic writes are not offered by these devices.
    INIT_LIST_HEAD(&sbi->s_orphan);
    mutex_init(&sbi->s_orphan_lock);
    init_rwsem(&sbi->s_writepages_rwsem);
    sbi->s_awu_min = sbi->s_awu_max = 0;
    sbi->s_mount_flags &= ~(1UL << 1);
    ext4_fc_init_sb(sbi);

    // Step 27.
    needs_recovery = es->s_last_orphan || ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT) ||
                     ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER);

    // Step 28: multi-mount protection.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) && !(sb->s_flags & SBF_RDONLY)) {
        // Runs before the journal is loaded, because a replay writes to the volume and another
        // machine might have it mounted.
        err = ext4_multi_mount_protect(sb, le64_to_cpu(es->s_mmp_block));
        if (err)
            goto out_descs;
        err = -EINVAL;
    }

    // Step 29: the journal.
    if (ext4_has_feature_journal(sb) && !test_opt(sb, EXT4_MOUNT_NOLOAD)) {
        err = ext4_load_and_init_journal(sb, es, ctx);
        if (err)
            goto out_descs;
        err = -EINVAL;
        // On a read-only device the finished recovery cannot be recorded, so step 44 is skipped.
        if (bdev_read_only(sb->s_bdev))
            needs_recovery = false;
    } else if (test_opt(sb, EXT4_MOUNT_NOLOAD) && !(sb->s_flags & SBF_RDONLY) &&
               ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER)) {
        // The log still holds changes that have not reached their home blocks. Writing to the
        // volume without the replay would build on old metadata.
        ext4_msg(sb, KERN_ERR, "required journal recovery suppressed and not mounted read-only");
        goto out_descs;
    } else {
        // No journal is in use from here on. Options that make sense only with one refuse the
        // mount and are named in the message; a data mode counts as requested when it differs from
        // the volume's default. The journal bits that remain are cleared in both the current and
        // the default options.
        const char *bad = nullptr;
        if (test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT))
            bad = "journal_async_commit";
        else if (test_opt2(sb, EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM))
            bad = "journal_checksum";
        else if (sbi->s_commit_interval != EXT4_DEF_COMMIT_JIFFIES)
            bad = "commit=";
        else if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != (sbi->s_def_mount_opt & EXT4_MOUNT_DATA_FLAGS))
            bad = "data=";
        else if (test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT))
            bad = "data_err=abort";
        if (bad) {
            ext4_msg(sb, KERN_ERR, "can't mount with %s, fs mounted w/o journal", bad);
            goto out_descs;
        }
        clear_opt(sb, EXT4_MOUNT_JOURNAL_CHECKSUM);
        sbi->s_def_mount_opt &= ~EXT4_MOUNT_JOURNAL_CHECKSUM;
        clear_opt(sb, EXT4_MOUNT_DATA_FLAGS);
        sbi->s_def_mount_opt &= ~EXT4_MOUNT_DATA_FLAGS;
        sbi->s_mount_opt2 &= ~EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
        needs_recovery = false;
    }

    // Step 30: the attribute caches.
    if (!test_opt(sb, EXT4_MOUNT_NO_MBCACHE)) {
        sbi->s_ea_block_cache = ext4_xattr_create_cache();
        if (!sbi->s_ea_block_cache) {
            ext4_msg(sb, KERN_ERR, "Failed to create ea_block_cache");
            err = -EINVAL;
            goto out_descs;
        }
        if (ext4_has_feature_ea_inode(sb)) {
            sbi->s_ea_inode_cache = ext4_xattr_create_inode_cache();
            if (!sbi->s_ea_inode_cache) {
                ext4_msg(sb, KERN_ERR, "Failed to create ea_inode_cache");
                err = -EINVAL;
                goto out_descs;
            }
        }
    }

    // Step 31: overhead.
    sbi->s_overhead = le32_to_cpu(es->s_overhead_clusters);
    // The stored figure is used only on bigalloc volumes, where recomputing it visits all groups
    // for each group. Elsewhere, or when it exceeds the block count, it is computed afresh.
    if (sbi->s_overhead > blocks_count || !ext4_has_feature_bigalloc(sb))
        sbi->s_overhead = 0;
    if (sbi->s_overhead == 0) {
        err = ext4_calculate_overhead(sb);
        if (err)
            goto out_descs;
        err = -EINVAL;
    }

    // Step 32.
    sbi->rsv_conversion_wq = alloc_workqueue("ext4-rsv-conversion", WQ_MEM_RECLAIM | WQ_UNBOUND, 1);
    if (!sbi->rsv_conversion_wq) {
        printk(KERN_ERR "EXT4-fs: failed to create workqueue\n");
        err = -ENOMEM;
        goto out_descs;
    }

    // Step 33: the root.
    root = ext4_iget(sb, EXT4_ROOT_INO, EXT4_IGET_SPECIAL);
    if (IS_ERR(root)) {
        ext4_msg(sb, KERN_ERR, "get root inode failed");
        err = int(PTR_ERR(root));
        goto out_descs;
    }
    if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
        ext4_msg(sb, KERN_ERR, "corrupt root inode, run e2fsck");
        iput(root);
        err = -EFSCORRUPTED;
        goto out_descs;
    }
    sb->s_root = d_make_root(root);
    // d_make_root takes over the inode reference and drops it on failure, so there is no iput
    // here, unlike in the check above.
    if (!sb->s_root) {
        ext4_msg(sb, KERN_ERR, "get root dentry failed");
        err = -ENOMEM;
        goto out_descs;
    }

    // Step 34.
    err = ext4_setup_super(sb, es, sb->s_flags & SBF_RDONLY);
    if (err == -EROFS)
        sb->s_flags |= SBF_RDONLY;
    else if (err)
        goto out_root;
    err = -EINVAL;

    // Step 35.
    if (ext4_has_feature_extents(sb)) {
        // Two percent of the clusters, at most 4096: a volume of 100000 clusters sets aside 2000,
        // and one of a million would get 20000 and is held to 4096.
        u64 resv = div_u64(EXT4_B2C(sbi, blocks_count), 50);
        atomic64_set(&sbi->s_resv_clusters, s64(resv < 4096 ? resv : 4096));
    }

    // Step 36.
    if (test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY)) {
        err = ext4_setup_system_zone(sb);
        if (err) {
            ext4_msg(sb, KERN_ERR, "failed to initialize system zone (%d)", err);
            goto out_root;
        }
    }
    err = -EINVAL;

    // Step 37.
    if (!(ctx->opts_set & EXT4_SET_mb_optimize_scan)) {
        if (sbi->s_groups_count >= 16)
            sbi->s_mount_opt2 |= EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
        else
            sbi->s_mount_opt2 &= ~EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
    }

    // Step 38: counters.
    {
        u64 free_clusters = ext4_count_free_clusters(sb);
        atomic64_set(&sbi->s_freeclusters_counter, s64(free_clusters));
        ext4_free_blocks_count_set(sb, EXT4_C2B(sbi, free_clusters));
        unsigned long free_inodes = ext4_count_free_inodes(sb);
        atomic64_set(&sbi->s_freeinodes_counter, s64(free_inodes));
        es->s_free_inodes_count = cpu_to_le32(u32(free_inodes));
        atomic64_set(&sbi->s_dirs_counter, s64(ext4_count_dirs(sb)));
        atomic64_set(&sbi->s_dirtyclusters_counter, 0);
        atomic64_set(&sbi->s_sra_exceeded_retry_limit, 0);
        // Set last, once the counters are filled. Until then ext4_update_super leaves the on-disk
        // free counts alone, which matters because step 34 has already committed the superblock;
        // zeros would have gone to disk.
        sbi->s_counters_ready = true;
    }

    // Step 39: the block allocator.
    err = ext4_mb_init(sb);
    if (err) {
        ext4_msg(sb, KERN_ERR, "failed to initialize mballoc (%d)", err);
        goto out_root;
    }
    err = -EINVAL;

    // Step 40: clusters freed by a transaction become allocatable after its commit.
    if (sbi->s_journal)
        sbi->s_journal->j_commit_callback = ext4_journal_commit_callback;

    // Step 41: flexible groups.
    if (ext4_has_feature_flex_bg(sb)) {
        sbi->s_log_groups_per_flex = es->s_log_groups_per_flex;
        // A shift outside 1 to 31 does not fail the mount; it turns the flexible groups off.
        if (sbi->s_log_groups_per_flex < 1 || sbi->s_log_groups_per_flex > 31) {
            sbi->s_log_groups_per_flex = 0;
        } else {
            err = ext4_alloc_flex_bg_array(sb, sbi->s_groups_count);
            if (err) {
                ext4_msg(sb, KERN_ERR, "unable to initialize flex_bg meta info!");
                err = -ENOMEM;
                goto out_root;
            }
            for (u32 i = 0; i < sbi->s_groups_count; i++) {
                ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
                ext4_flex_groups *fg = sbi->s_flex_groups[i >> sbi->s_log_groups_per_flex];
                // The totals of a flexible group are the sums over its members. With a shift of 4,
                // group 35 adds to entry 2.
                atomic_add(int(ext4_free_inodes_count(sb, gdp)), &fg->free_inodes);
                atomic64_add(s64(ext4_free_group_clusters(sb, gdp)), &fg->free_clusters);
                atomic_add(int(ext4_used_dirs_count(sb, gdp)), &fg->used_dirs);
            }
            err = -EINVAL;
        }
    }

    // Step 42: lazy initialisation, then the orphan file.
    err = ext4_register_li_request(sb, first_not_zeroed);
    if (err)
        goto out_root;
    err = ext4_init_orphan_info(sb);
    if (err)
        goto out_root;
    err = -EINVAL;

    // Step 43.
    sbi->s_mount_state |= EXT4_ORPHAN_FS;
    // Finishes the deletes and truncates that a crash interrupted, which frees space and so needs
    // the counters and the allocator of steps 38 and 39. The flag around it marks this phase in
    // s_mount_state and must be cleared afterwards, because ext4_put_super copies that field to
    // disk. The checksum is renewed for changes made to the superblock meanwhile.
    ext4_orphan_cleanup(sb, es);
    sbi->s_mount_state &= u16(~EXT4_ORPHAN_FS);
    ext4_superblock_csum_set(sb);

    // Step 44.
    if (needs_recovery) {
        ext4_msg(sb, KERN_INFO, "recovery complete");
        err = ext4_mark_recovery_complete(sb, es);
        if (err)
            goto out_orphan;
        err = -EINVAL;
    }

    // Step 45.
    if (test_opt(sb, EXT4_MOUNT_DISCARD) && !bdev_max_discard_sectors(sb->s_bdev)) {
        ext4_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
        clear_opt(sb, EXT4_MOUNT_DISCARD);
    }

    // Step 46.
    if (es->s_error_count) {
        // Old errors are first reported 300 seconds after the mount. The interval set below, 86400
        // seconds, then applies to the reports that follow.
        sbi->s_err_report_sec = 300;
        mod_timer(&sbi->s_err_report, jiffies + 300 * HZ);
    }
    sbi->s_err_report_sec = 86400;
    // Ends the unlimited phase of the mount that ext4_fill_super began: from now on each kind of
    // message may appear 10 times in 5 seconds.
    ratelimit_state_init(&sbi->s_err_ratelimit_state, 5 * HZ, 10);
    ratelimit_state_init(&sbi->s_warning_ratelimit_state, 5 * HZ, 10);
    ratelimit_state_init(&sbi->s_msg_ratelimit_state, 5 * HZ, 10);

    // Step 47: the volume's sysfs directory and proc files.
    err = ext4_register_sysfs(sb);
    if (err)
        goto out_root;
    err = -EINVAL;

    // Step 48.
    if (__ratelimit(&ext4_mount_msg_ratelimit)) {
        // These pieces follow "with" in the message, so they read "without journal" or "with
        // ordered data mode".
        const char *mode = "out journal";
        if (sbi->s_journal) {
            u32 data = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
            mode = data == EXT4_MOUNT_JOURNAL_DATA  ? " journalled data mode"
                   : data == EXT4_MOUNT_ORDERED_DATA ? " ordered data mode"
                                                     : " writeback data mode";
        }
        ext4_msg(sb, KERN_INFO, "mounted filesystem %pU %s with%s. Quota mode: %s.", sb->s_uuid,
                 (sb->s_flags & SBF_RDONLY) ? "ro" : "r/w", mode, "disabled");
    }
    // The overhead computed at mount goes into the superblocks when they lack it; a failure
    // leaves the volume mounted.
    if (ext4_update_overhead(sb, false))
        ext4_msg(sb, KERN_ERR, "Failed to update overhead");
    return 0;

out_orphan:
    ext4_release_orphan_info(sb);
out_root:
    ext4_unregister_li_request(sb);
    if (sbi->s_journal)
        ext4_journal_destroy(sbi, sbi->s_journal);
    ext4_mb_release(sb);
    ext4_flex_groups_free(sbi);
    ext4_release_system_zone(sb);
    dput(sb->s_root);
    sb->s_root = nullptr;
// Reached from steps that stopped at different points. What was not built yet is still zero from
// kzalloc, so the functions called here have to accept such a state.
out_descs:
    ext4_xattr_destroy_cache(sbi->s_ea_inode_cache);
    sbi->s_ea_inode_cache = nullptr;
    ext4_xattr_destroy_cache(sbi->s_ea_block_cache);
    sbi->s_ea_block_cache = nullptr;
    if (sbi->rsv_conversion_wq) {
        destroy_workqueue(sbi->rsv_conversion_wq);
        sbi->rsv_conversion_wq = nullptr;
    }
    if (sbi->s_journal) {
        ext4_journal_destroy(sbi, sbi->s_journal);
        ext4_journal_close_dev(sbi);
    }
    ext4_es_unregister_shrinker(sbi);
    ext4_stop_mmpd(sbi);
    ext4_group_desc_free(sbi);
out_timer:
    timer_shutdown_sync(&sbi->s_err_report);
    flush_work(&sbi->s_sb_upd_work);
out:
    // The superblock buffer goes last, because the cleanup above may still use es; both pointers
    // are cleared with it.
    brelse(bh);
    sbi->s_sbh = nullptr;
    sbi->s_es = nullptr;
    return err;
}

// Allocates the state of one volume, lets ext4_fill_super_sb do the mount and frees everything
// again if that fails. It has to do so itself: without a root dentry the VFS does not call
// ext4_put_super, which frees the same memory after a successful mount.
int ext4_fill_super(super_block *sb, fs_context *fc)
{
    ext4_fs_context *ctx = static_cast<ext4_fs_context *>(fc->fs_private);
    ext4_sb_info *sbi = static_cast<ext4_sb_info *>(kzalloc(sizeof(ext4_sb_info), GFP_KERNEL));
    if (!sbi)
        return -ENOMEM;
    spin_lock_init(&sbi->s_bdev_wb_lock);
    mutex_init(&sbi->s_error_notify_mutex);
    // Remembers the current position in the device's record of write errors, so that just the
    // errors after this point are seen as new.
    sbi->s_bdev_wb_err = errseq_sample(&sb->s_bdev->bd_mapping->wb_error);
    sbi->s_blockgroup_locks = 128;
    sbi->s_blockgroup_lock = static_cast<spinlock_t *>(kcalloc(sbi->s_blockgroup_locks, sizeof(spinlock_t), GFP_KERNEL));
    if (!sbi->s_blockgroup_lock) {
        kfree(sbi);
        return -ENOMEM;
    }
    for (unsigned i = 0; i < sbi->s_blockgroup_locks; i++)
        spin_lock_init(&sbi->s_blockgroup_lock[i]);
    sb->s_fs_info = sbi;
    sbi->s_sb = sb;
    sbi->s_journal_triggers[EXT4_JTR_ORPHAN_FILE].sb = sb;
    sbi->s_journal_triggers[EXT4_JTR_ORPHAN_FILE].tr_triggers.t_frozen = ext4_orphan_file_block_trigger;
    // The device name later names a sysfs directory, which cannot contain a slash: "a/b" becomes
    // "a!b". Each search resumes at the character just replaced, so the loop ends when no slash is
    // left.
    for (char *cp = sb->s_id; (cp = strchr(cp, '/'));)
        *cp = '!';
    sbi->s_sb_block = (ctx->opts_set & EXT4_SET_s_sb_block) ? ctx->s_sb_block : 1;
    // The messages of the mount itself are not rate limited until the mount sets the limits.
    ratelimit_state_init(&sbi->s_err_ratelimit_state, 0, 0);
    ratelimit_state_init(&sbi->s_warning_ratelimit_state, 0, 0);
    ratelimit_state_init(&sbi->s_msg_ratelimit_state, 0, 0);
    int ret = ext4_fill_super_sb(sb, fc);
    if (ret) {
        invalidate_bdev(sb->s_bdev);
        sb->s_fs_info = nullptr;
        ext4_group_locks_free(sbi);
        kfree(sbi);
    }
    return ret;
}

// ---- The types and their contexts --------------------------------------------------------------

static void ext4_fc_free(fs_context *fc)
{
    // Null when ext4_init_fs_context could not allocate the context. Otherwise the context owns
    // the quota file names that were parsed into it.
    ext4_fs_context *ctx = static_cast<ext4_fs_context *>(fc->fs_private);
    if (!ctx)
        return;
    for (char *&name : ctx->s_qf_names)
        kfree(name);
    kfree(ctx);
}

static int ext4_get_tree(fs_context *fc) { return get_tree_bdev(fc, ext4_fill_super); }

// The switch of a volume to read-write: the checks of a writable mount, the journal's recorded
// error taken over, then the superblock marked in use.
static int ext4_remount_rw(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_READONLY) || !ext4_feature_set_ok(sb, 0))
        return -EROFS;
    if (bdev_read_only(sb->s_bdev))
        return -EROFS;
    // Read-write use relies on the descriptors to find bitmaps and inode tables, so each checksum
    // is verified before the first write is allowed.
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
        if (!gdp)
            return -EIO;
        if (!ext4_group_desc_csum_verify(sb, g, gdp)) {
            ext4_msg(sb, KERN_ERR, "ext4_remount: Checksum for group %u failed (%u!=%u)", g,
                     unsigned(ext4_group_desc_csum(sb, g, gdp)), unsigned(le16_to_cpu(gdp->bg_checksum)));
            return -EBADMSG;
        }
    }
    // Orphans are cleaned up during a mount and not here, so any that are left require a new
    // mount.
    if (es->s_last_orphan || !list_empty(&sbi->s_orphan) || !ext4_orphan_file_empty(sb)) {
        ext4_msg(sb, KERN_WARNING,
                 "Couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead");
        return -EINVAL;
    }
    if (sbi->s_journal) {
        int err = ext4_clear_journal_err(sb, es);
        if (err)
            return err;
    }
    // Must be saved before ext4_setup_super, which clears the valid bit on disk when there is no
    // journal. The saved value is what a later unmount or a switch to read-only puts back.
    sbi->s_mount_state = u16(le16_to_cpu(es->s_state) & ~EXT4_FC_REPLAY);
    int err = ext4_setup_super(sb, es, 0);
    if (err)
        return err;
    // The volume turns writable once the superblock on disk is marked in use. If the multi-mount
    // check then fails, ext4_reconfigure restores the old flags.
    sb->s_flags &= ~SBF_RDONLY;
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP)) {
        err = ext4_multi_mount_protect(sb, le64_to_cpu(es->s_mmp_block));
        if (err)
            return err;
    }
    return 0;
}

// Changes the options of a mounted volume and, if asked, switches between read-only and
// read-write. The new options are applied in place first and then checked, so the old values are
// saved beforehand and a failure goes through the restore label.
static int ext4_reconfigure(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    int ret = ext4_check_opt_consistency(fc, sb);
    if (ret < 0)
        return ret;
    unsigned long old_sb_flags = sb->s_flags;
    u32 old_opt = sbi->s_mount_opt, old_opt2 = sbi->s_mount_opt2;
    kuid_t old_resuid = sbi->s_resuid;
    kgid_t old_resgid = sbi->s_resgid;
    unsigned long old_commit = sbi->s_commit_interval;
    u32 old_min_batch = sbi->s_min_batch_time, old_max_batch = sbi->s_max_batch_time;
    int err = 0;
    bool was_rw = !(old_sb_flags & SBF_RDONLY);

    ext4_apply_options(fc, sb);
    if ((old_opt & EXT4_MOUNT_DELALLOC) && !test_opt(sb, EXT4_MOUNT_DELALLOC)) {
        ext4_msg(sb, KERN_ERR, "can't disable delalloc during remount");
        err = -EINVAL;
        goto restore;
    }
    if (sbi->s_journal) {
        ext4_init_journal_params(sb, sbi->s_journal);
        ext4_fs_context *ctx = static_cast<ext4_fs_context *>(fc->fs_private);
        if (ctx->opts_set & EXT4_SET_JOURNAL_IOPRIO)
            set_task_ioprio(sbi->s_journal->j_task, int(ctx->journal_ioprio));
    }
    // A queued superblock update finishes before the switch below, so it does not run in the
    // middle of it.
    flush_work(&sbi->s_sb_upd_work);
    if ((bool(fc->sb_flags & SBF_RDONLY)) != bool(sb->s_flags & SBF_RDONLY)) {
        if (ext4_emergency_state(sb)) {
            err = -EROFS;
            goto restore;
        }
        if (fc->sb_flags & SBF_RDONLY) {
            // Dirty data is written while the volume still accepts writes; with SBF_RDONLY already
            // set there would be no way to store it.
            err = sync_filesystem(sb);
            if (err < 0)
                goto restore;
            sb->s_flags |= SBF_RDONLY;
            // The clean state of the mount goes back on disk.
            if (!(es->s_state & cpu_to_le16(EXT4_VALID_FS)) && (sbi->s_mount_state & EXT4_VALID_FS))
                es->s_state = cpu_to_le16(sbi->s_mount_state);
            // The log is written home and emptied: the read-only volume needs no replay.
            if (sbi->s_journal)
                ext4_mark_recovery_complete(sb, es);
            else
                ext4_commit_super(sb);
        } else {
            err = ext4_remount_rw(sb);
            if (err)
                goto restore;
        }
    }
    if (test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY)) {
        if (!READ_ONCE(sbi->s_system_blks)) {
            err = ext4_setup_system_zone(sb);
            if (err)
                goto restore;
        }
    } else {
        ext4_release_system_zone(sb);
    }
    // Lazy initialisation writes to the volume, so it is stopped when the volume is read-only or
    // the option is off. Otherwise it is registered from the first group that still needs zeroing.
    if ((sb->s_flags & SBF_RDONLY) || !test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE)) {
        ext4_unregister_li_request(sb);
    } else {
        err = ext4_register_li_request(sb, ext4_get_first_not_zeroed(sb));
        if (err)
            goto restore;
    }
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) || (sb->s_flags & SBF_RDONLY))
        ext4_stop_mmpd(sbi);
    // A volume that stays writable without a journal has no transaction to carry superblock
    // changes, so they are written directly.
    if (!sbi->s_journal && was_rw && !(sb->s_flags & SBF_RDONLY))
        ext4_commit_super(sb);
    // Comes after all the other changes. The forced error acts on the volume, while the remount
    // itself still returns 0.
    if (test_opt2(sb, EXT4_MOUNT2_ABORT))
        ext4_error_err(sb, ESHUTDOWN, "Abort forced by user");
    ext4_msg(sb, KERN_INFO, "re-mounted %pU%s.", sb->s_uuid,
             (old_sb_flags ^ sb->s_flags) & SBF_RDONLY ? (sb->s_flags & SBF_RDONLY ? " ro" : " r/w") : "");
    return 0;
restore:
    sb->s_flags = old_sb_flags;
    sbi->s_mount_opt = old_opt;
    sbi->s_mount_opt2 = old_opt2;
    sbi->s_resuid = old_resuid;
    sbi->s_resgid = old_resgid;
    sbi->s_commit_interval = old_commit;
    sbi->s_min_batch_time = old_min_batch;
    sbi->s_max_batch_time = old_max_batch;
    // Judged by the options just restored: a system zone that was built for the refused ones is
    // dropped again.
    if (!test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY))
        ext4_release_system_zone(sb);
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) || (sb->s_flags & SBF_RDONLY))
        ext4_stop_mmpd(sbi);
    return err;
}

static const fs_context_ops ext4_context_ops = {
    .free = ext4_fc_free,
    .dup = nullptr,
    .parse_param = ext4_parse_param,
    .parse_monolithic = nullptr,
    .get_tree = ext4_get_tree,
    .reconfigure = ext4_reconfigure,
};

static int ext4_init_fs_context(fs_context *fc)
{
    ext4_fs_context *ctx = static_cast<ext4_fs_context *>(kzalloc(sizeof(ext4_fs_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    fc->fs_private = ctx;
    fc->ops = &ext4_context_ops;
    fc->sb_flags |= SBF_I_VERSION;
    return 0;
}

static void ext4_kill_sb(super_block *sb) { kill_block_super(sb); }

// The three types share the context, the option table and the unmount. Beyond the device
// requirement, only ext4 announces id-mapped mounts, fine-grained times and blocks larger than a
// page.
fs_type ext4_fs_type = {"ext4", FS_REQUIRES_DEV | FS_ALLOW_IDMAP | FS_MGTIME | FS_LBS, ext4_init_fs_context,
                        ext4_param_specs, ext4_kill_sb, nullptr, nullptr, {}};
fs_type ext3_fs_type = {"ext3", FS_REQUIRES_DEV, ext4_init_fs_context, ext4_param_specs, ext4_kill_sb, nullptr,
                        nullptr, {}};
fs_type ext2_fs_type = {"ext2", FS_REQUIRES_DEV, ext4_init_fs_context, ext4_param_specs, ext4_kill_sb, nullptr,
                        nullptr, {}};

// Brings up the caches and helpers first and registers the types last, because a mount can start
// as soon as a type is registered and will need the inode cache at once.
int ext4_init_fs()
{
    // The block area (the first 60 bytes) may be copied to and from user space.
    int err = ext4_init_es();
    if (err)
        return err;
    err = ext4_init_pending();
    if (err) {
        ext4_exit_es();
        return err;
    }
    err = ext4_init_pageio();
    if (err) {
        ext4_exit_pending();
        ext4_exit_es();
        return err;
    }
    err = ext4_init_sysfs();
    if (err) {
        ext4_exit_pageio();
        ext4_exit_pending();
        ext4_exit_es();
        return err;
    }
    cache_create_args args = {};
    // The slab normally refuses copies between its objects and user space; this window opens the
    // block area alone. It is shared with short symlink targets, which are stored in it.
    args.user_offset = __builtin_offsetof(ext4_inode_info, i_data);
    args.user_size = sizeof(le32) * EXT4_N_BLOCKS;
    args.ctor = init_once;
    ext4_inode_cachep = __kmem_cache_create_args("ext4_inode_cache", sizeof(ext4_inode_info), &args,
                                                 SLABF_RECLAIM_ACCOUNT);
    if (!ext4_inode_cachep) {
        ext4_exit_sysfs();
        ext4_exit_pageio();
        ext4_exit_pending();
        ext4_exit_es();
        return -ENOMEM;
    }
    err = ext4_fc_init_dentry_cache();
    if (err) {
        kmem_cache_destroy(ext4_inode_cachep);
        ext4_inode_cachep = nullptr;
        ext4_exit_pageio();
        ext4_exit_pending();
        ext4_exit_es();
        return err;
    }
    // Automatic probing tries types in the order of registration, so the two narrower types get
    // their turn before ext4 and pass over volumes with later features. Failing to register either
    // gives just a warning, since ext4 can still serve its own volumes.
    err = register_filesystem(&ext3_fs_type);
    if (err)
        printk(KERN_WARNING "EXT4-fs: Unable to register as ext3 (%d)\n", err);
    err = register_filesystem(&ext2_fs_type);
    if (err)
        printk(KERN_WARNING "EXT4-fs: Unable to register as ext2 (%d)\n", err);
    err = register_filesystem(&ext4_fs_type);
    if (err) {
        unregister_filesystem(&ext2_fs_type);
        unregister_filesystem(&ext3_fs_type);
        kmem_cache_destroy(ext4_inode_cachep);
        ext4_inode_cachep = nullptr;
        ext4_exit_sysfs();
        ext4_exit_pageio();
        ext4_exit_pending();
        ext4_exit_es();
        return err;
    }
    return 0;
}
fs_initcall(ext4_init_fs);

} // namespace vorel
