// Online growing of a mounted ext4 volume: the resizing flag, filling up the last group, adding
// a group the caller describes, growing to a block count batch by batch (with the conversion
// to the meta_bg layout when the reserved descriptor blocks run out), writing each batch of new
// groups, and refreshing the superblock and descriptor copies in the backup groups.
#include "ext4.h"
#include "mballoc.h"

#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/jbd2.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr int EXT4_HT_RESIZE = 7;
// The reserved descriptor blocks belong to this inode. It is not a user file, so it is opened with
// EXT4_IGET_SPECIAL.
constexpr unsigned EXT4_RESIZE_INO = 7;
// Index into i_data: slots 0 to 11 are direct blocks, 12 is the single indirect block and 13 the
// double indirect one. That block lists the reserved primary descriptor blocks, and each of those
// lists its own copies in the backup groups.
constexpr unsigned RESIZE_DIND_SLOT = 13;
// Bounds the two batch arrays that ext4_resize_fs allocates. A volume with 32768 groups per flex
// group is grown in windows of 16384 groups.
constexpr unsigned MAX_RESIZE_BG = 16384;
// Starting size of the handles whose total block count is not known beforehand;
// ensure_credits_batch asks for more as the work goes on.
constexpr int RESIZE_BATCH_CREDITS = 64;

u64 first_block_of(super_block *sb, u32 group) { return ext4_group_first_block_no(sb, group); }

void set_blocks_count(super_block *sb, u64 n)
{
    // The count is stored as two 32-bit halves, so 0x100000005 becomes low 5 and high 1. The high
    // half is written only with the 64bit feature. Both callers hold the lock on s_sbh and
    // recompute the superblock checksum afterwards.
    ext4_super_block *es = EXT4_SB(sb)->s_es;
    es->s_blocks_count_lo = cpu_to_le32(u32(n));
    if (ext4_has_feature_64bit(sb))
        es->s_blocks_count_hi = cpu_to_le32(u32(n >> 32));
}

void set_r_blocks_count(super_block *sb, u64 n)
{
    ext4_super_block *es = EXT4_SB(sb)->s_es;
    es->s_r_blocks_count_lo = cpu_to_le32(u32(n));
    if (ext4_has_feature_64bit(sb))
        es->s_r_blocks_count_hi = cpu_to_le32(u32(n >> 32));
}

u64 free_blocks_count(super_block *sb) { return ext4_free_blocks_count(EXT4_SB(sb)->s_es, ext4_has_feature_64bit(sb)); }

// Metadata blocks at the start of a group: descriptor blocks, and with a superblock copy that
// block and the reserved descriptor blocks.
unsigned group_overhead_blocks(super_block *sb, u32 group)
{
    // For example, a group with a superblock copy, 2 descriptor blocks and 256 reserved ones has
    // an overhead of 259 blocks. A group with neither a superblock copy nor descriptors has 0,
    // which is what lets ext4_setup_next_flex_gd join it to the free area before it.
    unsigned n = unsigned(ext4_bg_num_gdb(sb, group));
    if (ext4_bg_has_super(sb, group))
        n += 1 + le16_to_cpu(EXT4_SB(sb)->s_es->s_reserved_gdt_blocks);
    return n;
}

// The handle keeps at least one credit; when it must grow, it grows (or restarts) by a batch.
int ensure_credits_batch(ext4_handle *handle)
{
    return __ext4_journal_ensure_credits(handle, 1, RESIZE_BATCH_CREDITS, 0) < 0 ? -ENOSPC : 0;
}

} // namespace

// ---- Starting and ending ----------------------------------------------------------------------

int ext4_resize_begin(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    // The reserved blocks are owned by the resize inode, so a count without the feature
    // contradicts itself. Past this check, a volume without the resize inode has no reserved
    // blocks.
    if (sbi->s_es->s_reserved_gdt_blocks && !ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE)) {
        ext4_error(sb, "resize_inode disabled but reserved GDT blocks non-zero");
        return -EFSCORRUPTED;
    }
    // The superblock in use must be the primary one. The comparison is in clusters because the two
    // block numbers may differ by one: with 1 KiB blocks and a first data block of 0, the
    // superblock is in block 1 but still in cluster 0.
    if (EXT4_B2C(sbi, sbi->s_sbh->b_blocknr) != EXT4_B2C(sbi, le32_to_cpu(sbi->s_es->s_first_data_block))) {
        ext4_warning(sb, "won't resize using backup superblock at %llu", (unsigned long long)sbi->s_sbh->b_blocknr);
        return -EPERM;
    }
    if (sbi->s_mount_state & EXT4_ERROR_FS) {
        ext4_warning(sb, "There are errors in the filesystem, so online resizing is not allowed");
        return -EPERM;
    }
    if (ext4_has_feature_sparse_super2(sb)) {
        ext4_msg(sb, KERN_ERR, "Online resizing not supported with sparse_super2");
        return -EOPNOTSUPP;
    }
    // The flag is taken after every other check, so a failing return has nothing to undo. A caller
    // that gets an error must not call ext4_resize_end, which would clear the flag of the resize
    // that holds it.
    if (test_and_set_bit(EXT4_FLAGS_RESIZING, &sbi->s_ext4_flags))
        return -EBUSY;
    return 0;
}

void ext4_resize_end(super_block *sb, bool update_overhead)
{
    // The release ordering makes the changes of this resize visible to whoever takes the flag
    // next.
    clear_bit_unlock(EXT4_FLAGS_RESIZING, &EXT4_SB(sb)->s_ext4_flags);
    if (update_overhead)
        ext4_update_overhead(sb, true);
}

// ---- Backups -----------------------------------------------------------------------------------

// Copies size bytes of data over the block at offset blk_off of every backup group (classic
// layout) or of the two backup groups of a meta group (meta_bg), zeroing the rest of the block.
// A failure is only logged, and marks the volume for checking.
static void update_backups(super_block *sb, u64 blk_off, const char *data, unsigned size, bool meta_bg)
{
    // The callers get here after stopping their own handle, so the growth stands whatever happens
    // below, and a failure means that backups may lag behind the primary copies. That is why there
    // is no return value.
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 last = sbi->s_groups_count;
    // Cursors of ext4_list_backups, which moves them on at each call. With sparse_super they yield
    // groups 1, 3, 5, 7, 9, 25, 27, 49 and so on, in rising order, so one walk must keep using the
    // same three variables.
    u32 three = 1, five = 5, seven = 7;
    u32 group = 0;
    int err = 0;
    ext4_handle *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, RESIZE_BATCH_CREDITS);
    if (IS_ERR(handle)) {
        // No group has been visited yet; 1 is the first group that can hold a backup and is set
        // for the warning below.
        group = 1;
        err = int(PTR_ERR(handle));
        goto exit_err;
    }
    if (meta_bg) {
        // With meta_bg, blk_off is the index of the meta group, not a block offset. The copies
        // belong in its second and last groups: with 64 descriptors per block, index 5 covers
        // groups 320 to 383 and gives 321 and 383.
        group = u32(blk_off) * EXT4_DESC_PER_BLOCK(sb) + 1;
        last = group + EXT4_DESC_PER_BLOCK(sb) - 2;
    } else {
        group = ext4_list_backups(sb, &three, &five, &seven);
        last = sbi->s_groups_count;
    }
    // This bound also handles a meta group that is not full yet. If the volume has 330 groups,
    // group 321 gets its copy, and the walk ends at 383 because that group does not exist.
    while (group < sbi->s_groups_count) {
        // The classic layout puts a copy at the same offset in each backup group: offset 2 with
        // 32768 blocks per group is block 98306 in group 3. In a meta group the copy takes the
        // first block, or the second when a superblock copy comes first.
        u64 backup_block;
        if (meta_bg)
            backup_block = first_block_of(sb, group) + u64(ext4_bg_has_super(sb, group));
        else
            backup_block = u64(group) * sbi->s_blocks_per_group + blk_off;
        err = ensure_credits_batch(handle);
        if (err < 0)
            break;
        // The block is not read first, since the copy and the zero fill below replace all of it.
        // GFP_NOFS keeps the allocation from re-entering the filesystem while a handle is open.
        buffer_head *bh = bdev_getblk(sb->s_bdev, backup_block, unsigned(sb->s_blocksize), GFP_NOFS);
        if (!bh) {
            err = -ENOMEM;
            break;
        }
        err = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_NONE);
        if (err) {
            brelse(bh);
            break;
        }
        lock_buffer(bh);
        memcpy(bh->b_data, data, size);
        if (size < sb->s_blocksize)
            memset(bh->b_data + size, 0, sb->s_blocksize - size);
        // A superblock copy records its own group and its own checksum.
        if (first_block_of(sb, group) == backup_block) {
            ext4_super_block *es = reinterpret_cast<ext4_super_block *>(bh->b_data);
            es->s_block_group_nr = cpu_to_le16(u16(group));
            if (ext4_has_metadata_csum(sb))
                es->s_checksum = ext4_superblock_csum(es);
        }
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        err = ext4_handle_dirty_metadata(handle, nullptr, bh);
        brelse(bh);
        if (err)
            break;
        if (meta_bg) {
            if (group == last)
                break;
            group = last;
        } else {
            group = ext4_list_backups(sb, &three, &five, &seven);
        }
    }
    {
        // Reached from each exit of the loop, so the handle is stopped in every case. An error
        // from the loop takes precedence over one from the stop.
        int err2 = ext4_journal_stop(handle);
        if (!err)
            err = err2;
    }
exit_err:
    if (err) {
        ext4_warning(sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", group, err);
        // The flag is cleared both in memory and in the superblock. The buffer is marked dirty
        // directly because no handle is open here: it was either stopped above or never started.
        sbi->s_mount_state &= ~EXT4_VALID_FS;
        sbi->s_es->s_state &= cpu_to_le16(u16(~EXT4_VALID_FS));
        mark_buffer_dirty(sbi->s_sbh);
    }
}

// ---- Writing a batch of new groups -------------------------------------------------------------

// A zeroed, up-to-date buffer for a block, with write access in the handle.
static buffer_head *bclean(ext4_handle *handle, super_block *sb, u64 blk)
{
    // The old contents are of no interest, so the block is not read. The caller owns the returned
    // reference and must release it; failure comes back as an error pointer, never as null.
    buffer_head *bh = bdev_getblk(sb->s_bdev, blk, unsigned(sb->s_blocksize), GFP_NOFS);
    if (!bh)
        return ERR_PTR<buffer_head>(-ENOMEM);
    int err = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_NONE);
    if (err) {
        brelse(bh);
        return ERR_PTR<buffer_head>(err);
    }
    lock_buffer(bh);
    memset(bh->b_data, 0, sb->s_blocksize);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    return bh;
}

static ext4_resize_group *batch_group(ext4_resize_batch *batch, u32 group)
{
    // The groups of a batch are consecutive, so the slot is a plain difference. With first group
    // 40 and 8 groups, group 43 is slot 3 and group 48 gives null.
    u32 first = batch->groups[0].group;
    if (group < first || group >= first + batch->count)
        return nullptr;
    return &batch->groups[group - first];
}

// Marks clusters [first, last] (counted from the first data block) used in the new block bitmaps of the batch's groups.
static int set_flexbg_block_bitmap(super_block *sb, ext4_handle *handle, ext4_resize_batch *batch, u64 first_cluster,
                                   u64 last_cluster)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Each pass handles the part of the range inside one group. With 32768 clusters per group,
    // clusters 65530 to 65545 become bits 32762 to 32767 of group 1, then bits 0 to 9 of group 2.
    while (first_cluster <= last_cluster) {
        u32 group = u32(first_cluster / sbi->s_clusters_per_group);
        u64 start = first_cluster % sbi->s_clusters_per_group;
        u64 end = min<u64>(sbi->s_clusters_per_group - 1, start + (last_cluster - first_cluster));
        ext4_resize_group *g = batch_group(batch, group);
        if (!g)
            return -EFSCORRUPTED;
        u16 flags = batch->flags[group - batch->groups[0].group];
        // A group still flagged uninitialised has no written bitmap to set bits in, so its part of
        // the range is stepped over. For batches with shared metadata, ext4_setup_next_flex_gd has
        // already cleared the flag of each group that holds some.
        if (!(flags & EXT4_BG_BLOCK_UNINIT)) {
            int err = ensure_credits_batch(handle);
            if (err)
                return err;
            // There is no need to read the bitmap: setup_new_flex_group_blocks built it through
            // bclean earlier in the same call.
            buffer_head *bh = bdev_getblk(sb->s_bdev, g->block_bitmap, unsigned(sb->s_blocksize), GFP_NOFS);
            if (!bh)
                return -ENOMEM;
            err = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_NONE);
            if (!err) {
                mb_set_bits(reinterpret_cast<u8 *>(bh->b_data), unsigned(start), unsigned(end - start + 1));
                err = ext4_handle_dirty_metadata(handle, nullptr, bh);
            }
            brelse(bh);
            if (err)
                return err;
        }
        first_cluster += end - start + 1;
    }
    return 0;
}

static int zero_blocks(super_block *sb, u64 block, u64 count)
{
    // The block layer counts in 512-byte sectors. With 4 KiB blocks the shift is 3, so block 100
    // starts at sector 800.
    unsigned shift = sb->s_blocksize_bits - 9;
    return blkdev_issue_zeroout(sb->s_bdev, block << shift, count << shift, GFP_NOFS, 0);
}

// Bitmaps, inode tables and descriptor copies of the batch's groups.
static int setup_new_flex_group_blocks(super_block *sb, ext4_resize_batch *batch)
{
    // All blocks written here lie past the current end of the volume. Nothing refers to them until
    // ext4_flex_group_add raises the counts, so a failure leaves the existing groups as they were.
    ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned reserved = le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks);
    ext4_handle *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, RESIZE_BATCH_CREDITS);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    int err = 0;
    for (u32 i = 0; i < batch->count && !err; i++) {
        ext4_resize_group *g = &batch->groups[i];
        u32 group = g->group;
        u64 start = first_block_of(sb, group);
        // Complete copies of the descriptor table exist only in the classic layout. With meta_bg
        // the descriptor blocks are handled by add_new_gdb_meta_bg and update_backups.
        if (!ext4_has_feature_meta_bg(sb) && ext4_bg_has_super(sb, group)) {
            // The first block is left for the superblock copy, which update_backups writes once
            // the batch has been committed to the superblock. After the loop, block points at the
            // first reserved block, where the zeroing begins.
            u64 block = start + 1;
            for (unsigned long j = 0; j < sbi->s_gdb_count && !err; j++, block++) {
                err = ensure_credits_batch(handle);
                if (err)
                    break;
                buffer_head *gdb = bdev_getblk(sb->s_bdev, block, unsigned(sb->s_blocksize), GFP_NOFS);
                if (!gdb) {
                    err = -ENOMEM;
                    break;
                }
                err = ext4_journal_get_write_access(handle, sb, gdb, EXT4_JTR_NONE);
                if (!err) {
                    lock_buffer(gdb);
                    memcpy(gdb->b_data, sbi->s_group_desc[j]->b_data, gdb->b_size);
                    set_buffer_uptodate(gdb);
                    unlock_buffer(gdb);
                    err = ext4_handle_dirty_metadata(handle, nullptr, gdb);
                }
                brelse(gdb);
            }
            if (!err && reserved)
                err = zero_blocks(sb, block, reserved);
            if (err)
                break;
        }
        u16 flags = batch->flags[i];
        // The same flags later go into the descriptor, where this one states that the inode table
        // is zeroed. The zeroing therefore has to succeed first; it goes to the device directly
        // and uses no journal credits.
        if (flags & EXT4_BG_INODE_ZEROED) {
            err = zero_blocks(sb, g->inode_table, sbi->s_itb_per_group);
            if (err)
                break;
        }
        if (!(flags & EXT4_BG_BLOCK_UNINIT)) {
            err = ensure_credits_batch(handle);
            if (err)
                break;
            buffer_head *bh = bclean(handle, sb, g->block_bitmap);
            if (IS_ERR(bh)) {
                err = int(PTR_ERR(bh));
                break;
            }
            // The conversion to clusters rounds up, because a partly used cluster is not free.
            // With 16-block clusters, 259 blocks of overhead set 17 bits.
            unsigned overhead = group_overhead_blocks(sb, group);
            if (overhead)
                mb_set_bits(reinterpret_cast<u8 *>(bh->b_data), 0, unsigned(EXT4_NUM_B2C(sbi, overhead)));
            // Bits beyond the end of the group are set so that the allocator never hands them out.
            // A last group of 10000 one-block clusters gets bits 10000 to 32767 set in a 4 KiB
            // bitmap.
            ext4_mark_bitmap_end(int(EXT4_B2C(sbi, g->blocks_count)), int(sb->s_blocksize * 8), bh->b_data);
            err = ext4_handle_dirty_metadata(handle, nullptr, bh);
            brelse(bh);
            if (err)
                break;
        }
        if (!(flags & EXT4_BG_INODE_UNINIT)) {
            err = ensure_credits_batch(handle);
            if (err)
                break;
            buffer_head *bh = bclean(handle, sb, g->inode_bitmap);
            if (IS_ERR(bh)) {
                err = int(PTR_ERR(bh));
                break;
            }
            // The bitmap block has room for more inodes than a group holds. With 8192 inodes per
            // group and 4 KiB blocks, bits 8192 to 32767 are set.
            ext4_mark_bitmap_end(int(EXT4_INODES_PER_GROUP(sb)), int(sb->s_blocksize * 8), bh->b_data);
            err = ext4_handle_dirty_metadata(handle, nullptr, bh);
            brelse(bh);
            if (err)
                break;
        }
    }
    // The new metadata marks itself used: block bitmaps, inode bitmaps, inode tables, in runs
    // (clusters counted from the first data block).
    u64 first_data = le32_to_cpu(sbi->s_es->s_first_data_block);
    // This needs a pass of its own after the loop above. A group's bitmaps and table may lie in
    // another group of the batch, and bclean on that group's bitmap would wipe any bits set
    // earlier.
    for (int kind = 0; kind < 3 && !err; kind++) {
        u64 len = kind == 2 ? sbi->s_itb_per_group : 1;
        u64 run_start = 0, run_end = 0;
        bool have = false;
        // The extra round at i equal to count flushes the last run. Block bitmaps at 1000, 1001,
        // 1002 and 5000 are marked as 1000 to 1002 in round 3 and as 5000 alone in round 4.
        for (u32 i = 0; i <= batch->count && !err; i++) {
            u64 loc = 0;
            if (i < batch->count) {
                ext4_resize_group *g = &batch->groups[i];
                loc = kind == 0 ? g->block_bitmap : kind == 1 ? g->inode_bitmap : g->inode_table;
                if (have && loc == run_end + 1) {
                    run_end = loc + len - 1;
                    continue;
                }
            }
            if (have)
                err = set_flexbg_block_bitmap(sb, handle, batch, EXT4_B2C(sbi, run_start - first_data),
                                              EXT4_B2C(sbi, run_end - first_data));
            run_start = loc;
            run_end = loc + len - 1;
            have = true;
        }
    }
    int err2 = ext4_journal_stop(handle);
    return err ? err : err2;
}

// The number of backups a reserved primary descriptor block lists for groups below end, each
// checked to be where it belongs.
static int verify_reserved_gdb(super_block *sb, u32 end, buffer_head *primary)
{
    // The walk must visit groups in the order in which the entries were added. For reserved block
    // 5 and 32768 blocks per group, the list has to read 32773, 98309, 163845 for groups 1, 3 and
    // 5. The count returned is also the index at which the next entry goes.
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 blk = primary->b_blocknr;
    const le32 *p = reinterpret_cast<const le32 *>(primary->b_data);
    u32 three = 1, five = 5, seven = 7;
    int gdbackups = 0;
    u32 grp;
    while ((grp = ext4_list_backups(sb, &three, &five, &seven)) < end) {
        if (le32_to_cpu(*p++) != grp * sbi->s_blocks_per_group + blk) {
            ext4_warning(sb, "reserved GDT %llu missing grp %d (%llu)", (unsigned long long)blk, int(grp),
                         (unsigned long long)(grp * sbi->s_blocks_per_group + blk));
            return -EINVAL;
        }
        // A block has room for one 32-bit entry per four bytes; a longer list would be read past
        // its end.
        if (++gdbackups > int(sb->s_blocksize / 4))
            return -EFBIG;
    }
    return gdbackups;
}

// Replaces the array of descriptor buffers by one holding the new buffer at the end.
static int grow_desc_array(super_block *sb, buffer_head *gdb_bh, unsigned long gdb_num)
{
    // Groups are added in order, so gdb_num is also the present length of the array. On success
    // the array takes over the caller's reference to gdb_bh; on failure the caller keeps it and
    // has to release it.
    ext4_sb_info *sbi = EXT4_SB(sb);
    buffer_head **n = static_cast<buffer_head **>(kvmalloc((gdb_num + 1) * sizeof(buffer_head *), GFP_KERNEL));
    if (!n) {
        ext4_warning(sb, "not enough memory for %lu groups", gdb_num + 1);
        return -ENOMEM;
    }
    buffer_head **old = sbi->s_group_desc;
    memcpy(n, old, gdb_num * sizeof(buffer_head *));
    n[gdb_num] = gdb_bh;
    // Readers may still be using the old array without a lock. The complete new one is published
    // before the count rises, and the old one is freed only after those readers are done.
    rcu_assign_pointer(sbi->s_group_desc, n);
    sbi->s_gdb_count++;
    ext4_kvfree_array_rcu(old);
    return 0;
}

// A new descriptor block taken from the resize inode's reserved blocks.
static int add_new_gdb(ext4_handle *handle, inode *resize, u32 group)
{
    super_block *sb = resize->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned long gdb_num = group / EXT4_DESC_PER_BLOCK(sb);
    // Reserved blocks follow directly on the descriptor blocks in use, so the position follows
    // from the index. With the superblock in block 0 and 128 descriptors per block, group 256
    // needs descriptor block 2, which is block 3.
    u64 gdblock = sbi->s_sbh->b_blocknr + 1 + gdb_num;
    if (test_opt(sb, EXT4_MOUNT_DEBUG))
        printk(KERN_DEBUG "EXT4-fs: ext4_add_new_gdb: adding group block %lu\n", gdb_num);
    buffer_head *gdb_bh = ext4_sb_bread(sb, gdblock, 0);
    if (IS_ERR(gdb_bh))
        return int(PTR_ERR(gdb_bh));
    // Until now the block holds the list of its own backup copies. Checking the list confirms that
    // the copies are reserved too, and its length is needed to correct i_blocks below.
    int gdbackups = verify_reserved_gdb(sb, group, gdb_bh);
    int err = 0;
    buffer_head *dind = nullptr;
    le32 *data;
    ext4_iloc iloc = {};
    if (gdbackups < 0) {
        err = gdbackups;
        goto fail;
    }
    dind = ext4_sb_bread(sb, le32_to_cpu(EXT4_I(resize)->i_data[RESIZE_DIND_SLOT]), 0);
    if (IS_ERR(dind)) {
        err = int(PTR_ERR(dind));
        dind = nullptr;
        goto fail;
    }
    // The double indirect block is used as a ring indexed by descriptor block number. With 1024
    // entries, number 1030 is found in slot 6.
    data = reinterpret_cast<le32 *>(dind->b_data) + (gdb_num % (sb->s_blocksize / 4));
    if (le32_to_cpu(*data) != gdblock) {
        ext4_warning(sb, "new group %u GDT block %llu not reserved", group, (unsigned long long)gdblock);
        err = -EINVAL;
        goto fail;
    }
    // Write access to the superblock, the descriptor block, the double indirect block and the
    // inode is obtained before the first of them changes, so a refusal leaves the reserved list
    // untouched.
    err = ext4_journal_get_write_access(handle, sb, sbi->s_sbh, EXT4_JTR_NONE);
    if (!err)
        err = ext4_journal_get_write_access(handle, sb, gdb_bh, EXT4_JTR_NONE);
    if (!err)
        err = ext4_journal_get_write_access(handle, sb, dind, EXT4_JTR_NONE);
    if (!err)
        err = ext4_reserve_inode_write(handle, resize, &iloc);
    if (err)
        goto fail;
    *data = cpu_to_le32(0);
    // Clearing the slot takes the primary block and its listed copies away from the resize inode.
    // No block bitmap changes, because these blocks stay in use, now as descriptor blocks.
    err = ext4_handle_dirty_metadata(handle, nullptr, dind);
    if (err) {
        brelse(iloc.bh);
        goto fail;
    }
    // i_blocks counts 512-byte units. A 4 KiB primary block with two backups takes off 3 times 8,
    // that is 24.
    resize->i_blocks -= (u64(gdbackups) + 1) * (sb->s_blocksize >> 9);
    ext4_mark_iloc_dirty(handle, resize, &iloc);
    lock_buffer(gdb_bh);
    // The list of backup positions has to go before the block can hold descriptors, or old entries
    // would show up as descriptor contents.
    memset(gdb_bh->b_data, 0, sb->s_blocksize);
    unlock_buffer(gdb_bh);
    err = ext4_handle_dirty_metadata(handle, nullptr, gdb_bh);
    if (err)
        goto fail;
    brelse(dind);
    err = grow_desc_array(sb, gdb_bh, gdb_num);
    if (err) {
        brelse(gdb_bh);
        return err;
    }
    lock_buffer(sbi->s_sbh);
    // One reserved block has become a descriptor block. Since s_gdb_count went up by one, the sum
    // of the two stays the same, and with it the overhead already planned for later groups in the
    // classic layout.
    le_add_cpu(&sbi->s_es->s_reserved_gdt_blocks, u16(-1));
    ext4_superblock_csum_set(sb);
    unlock_buffer(sbi->s_sbh);
    return ext4_handle_dirty_metadata(handle, nullptr, sbi->s_sbh);
fail:
    brelse(dind);
    brelse(gdb_bh);
    return err;
}

// A new descriptor block in the first group of its meta group.
static int add_new_gdb_meta_bg(super_block *sb, ext4_handle *handle, u32 group)
{
    // Called only for a group whose number is a multiple of the descriptors per block, so that
    // group is the first of its meta group. The block comes from the new group itself and needs no
    // resize inode.
    unsigned long gdb_num = group / EXT4_DESC_PER_BLOCK(sb);
    u64 gdblock = first_block_of(sb, group) + u64(ext4_bg_has_super(sb, group));
    buffer_head *gdb_bh = ext4_sb_bread(sb, gdblock, 0);
    if (IS_ERR(gdb_bh))
        return int(PTR_ERR(gdb_bh));
    int err = ext4_journal_get_write_access(handle, sb, gdb_bh, EXT4_JTR_NONE);
    if (!err)
        err = grow_desc_array(sb, gdb_bh, gdb_num);
    if (err)
        brelse(gdb_bh);
    return err;
}

// Records a new backup group's copies of the reserved descriptor blocks in their lists.
static int reserve_backup_gdb(ext4_handle *handle, inode *resize, u32 group)
{
    super_block *sb = resize->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Works in two phases: all reserved blocks are read, checked and opened for writing before the
    // first list is changed. A mismatch therefore leaves all lists as they were.
    unsigned reserved = le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks);
    unsigned slots = unsigned(sb->s_blocksize / 4);
    buffer_head **primary = static_cast<buffer_head **>(kcalloc(reserved, sizeof(buffer_head *), GFP_NOFS));
    if (!primary)
        return -ENOMEM;
    int err = 0, gdbackups = 0;
    unsigned res = 0;
    ext4_iloc iloc = {};
    buffer_head *dind = ext4_sb_bread(sb, le32_to_cpu(EXT4_I(resize)->i_data[RESIZE_DIND_SLOT]), 0);
    if (IS_ERR(dind)) {
        err = int(PTR_ERR(dind));
        dind = nullptr;
        goto out;
    }
    {
        u64 blk = sbi->s_sbh->b_blocknr + 1 + sbi->s_gdb_count;
        const le32 *data = reinterpret_cast<const le32 *>(dind->b_data);
        // The first reserved block is the one after the descriptor blocks in use. The offset wraps
        // like the slot in add_new_gdb, so 1030 descriptor blocks and 1024 slots start the walk at
        // slot 6.
        unsigned off = unsigned(sbi->s_gdb_count % slots);
        for (res = 0; res < reserved; res++, blk++) {
            if (le32_to_cpu(data[off]) != blk) {
                ext4_warning(sb, "reserved block %llu not at offset %ld", (unsigned long long)blk, long(off));
                err = -EINVAL;
                goto out;
            }
            primary[res] = ext4_sb_bread(sb, blk, 0);
            if (IS_ERR(primary[res])) {
                err = int(PTR_ERR(primary[res]));
                primary[res] = nullptr;
                goto out;
            }
            // Every list is checked against the same sequence of backup groups, so each successful
            // check gives the same count. The value left after the loop serves as the index of the
            // new entry in all lists.
            gdbackups = verify_reserved_gdb(sb, group, primary[res]);
            if (gdbackups < 0) {
                brelse(primary[res]);
                primary[res] = nullptr;
                err = gdbackups;
                goto out;
            }
            if (++off >= slots)
                off = 0;
        }
    }
    for (unsigned i = 0; i < reserved && !err; i++)
        err = ext4_journal_get_write_access(handle, sb, primary[i], EXT4_JTR_NONE);
    if (!err)
        err = ext4_reserve_inode_write(handle, resize, &iloc);
    if (err)
        goto out;
    {
        // The copy of a primary block sits at the same offset in the new group. For group 9, 32768
        // blocks per group and primary block 5, the entry is 294917, stored at index 4 after those
        // of groups 1, 3, 5 and 7.
        u64 blk = u64(group) * sbi->s_blocks_per_group;
        for (unsigned i = 0; i < reserved; i++) {
            le32 *list = reinterpret_cast<le32 *>(primary[i]->b_data);
            list[gdbackups] = cpu_to_le32(u32(blk + primary[i]->b_blocknr));
            // An error is remembered but does not end the loop, so the lists keep equal lengths
            // and agree with the i_blocks update that follows.
            int e = ext4_handle_dirty_metadata(handle, nullptr, primary[i]);
            if (!err)
                err = e;
        }
        resize->i_blocks += u64(reserved) * (sb->s_blocksize >> 9);
        ext4_mark_iloc_dirty(handle, resize, &iloc);
    }
out:
    // res counts the blocks read and checked. The one that failed was released or cleared on the
    // spot and is not counted, so nothing is released twice.
    for (unsigned i = 0; i < res && i < reserved; i++)
        brelse(primary[i]);
    brelse(dind);
    kfree(primary);
    return err;
}

static int ext4_add_new_descs(ext4_handle *handle, super_block *sb, inode *resize, ext4_resize_batch *batch)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    bool meta_bg = ext4_has_feature_meta_bg(sb);
    unsigned reserved = le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks);
    for (u32 i = 0; i < batch->count; i++) {
        u32 group = batch->groups[i].group;
        // An offset of 0 means that the group opens a new descriptor block. With 128 descriptors
        // per block, group 130 is entry 2 of the existing block 1, while group 256 needs block 2
        // to be added. Later groups of the same batch then use the array entry added here, so the
        // order matters.
        unsigned long gdb_off = group % EXT4_DESC_PER_BLOCK(sb);
        unsigned long gdb_num = group / EXT4_DESC_PER_BLOCK(sb);
        int err;
        if (gdb_off) {
            err = ext4_journal_get_write_access(handle, sb, sbi->s_group_desc[gdb_num], EXT4_JTR_NONE);
            // Only a group that carries descriptor copies has copies of the reserved blocks to
            // record.
            if (!err && reserved && ext4_bg_num_gdb(sb, group))
                err = reserve_backup_gdb(handle, resize, group);
        } else if (meta_bg) {
            err = add_new_gdb_meta_bg(sb, handle, group);
        } else {
            // Outside meta_bg a new descriptor block can come only from the resize inode; without
            // that inode the batch is refused.
            err = resize ? add_new_gdb(handle, resize, group) : -EPERM;
        }
        if (err)
            return err;
    }
    return 0;
}

// The descriptor of a group, also one not yet counted in the group count.
static ext4_group_desc *new_group_desc(super_block *sb, u32 group, buffer_head **bhp)
{
    // ext4_add_new_descs must have run first, since it adds the array entry for a group that opens
    // a new descriptor block. The buffer handed back is borrowed from the array, and callers must
    // not release it.
    ext4_sb_info *sbi = EXT4_SB(sb);
    buffer_head *bh = sbi->s_group_desc[group / EXT4_DESC_PER_BLOCK(sb)];
    *bhp = bh;
    return reinterpret_cast<ext4_group_desc *>(bh->b_data + (group % EXT4_DESC_PER_BLOCK(sb)) * sbi->s_desc_size);
}

// The new group's two bitmaps, read when they are not in memory (a bitmap left uninitialised
// was never written by the batch); 0, or -EIO with both buffers released.
static int ext4_get_new_bitmaps(super_block *sb, const ext4_resize_group *g, buffer_head **bb, buffer_head **ib)
{
    *bb = bdev_getblk(sb->s_bdev, g->block_bitmap, unsigned(sb->s_blocksize), GFP_NOFS);
    *ib = bdev_getblk(sb->s_bdev, g->inode_bitmap, unsigned(sb->s_blocksize), GFP_NOFS);
    int err = 0;
    if (*bb && !buffer_uptodate(*bb) && ext4_read_bh(*bb, 0))
        err = -EIO;
    if (*ib && !buffer_uptodate(*ib) && ext4_read_bh(*ib, 0))
        err = -EIO;
    if (!*bb || !*ib)
        err = -EIO;
    if (err) {
        brelse(*bb);
        brelse(*ib);
        ext4_std_error(sb, err);
    }
    return err;
}

// With checksums every new bitmap is read before the batch changes anything that is already
// part of the volume (the resize inode's reserved blocks, the descriptor blocks, the
// superblock): a bitmap that cannot be read then fails the batch with the volume as it was.
static int ext4_read_new_bitmaps(super_block *sb, ext4_resize_batch *batch)
{
    if (!ext4_has_metadata_csum(sb))
        return 0;
    // The buffers are released again at once. The aim is to have them read and up to date, so that
    // ext4_setup_new_descs normally finds them in memory.
    for (u32 i = 0; i < batch->count; i++) {
        buffer_head *bb, *ib;
        int err = ext4_get_new_bitmaps(sb, &batch->groups[i], &bb, &ib);
        if (err)
            return err;
        brelse(bb);
        brelse(ib);
    }
    return 0;
}

static int ext4_setup_new_descs(ext4_handle *handle, super_block *sb, ext4_resize_batch *batch)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    int err = 0;
    for (u32 i = 0; i < batch->count; i++) {
        ext4_resize_group *g = &batch->groups[i];
        buffer_head *gdb_bh;
        ext4_group_desc *gdp = new_group_desc(sb, g->group, &gdb_bh);
        memset(gdp, 0, sbi->s_desc_size);
        ext4_block_bitmap_set(sb, gdp, g->block_bitmap);
        ext4_inode_bitmap_set(sb, gdp, g->inode_bitmap);
        if (ext4_has_metadata_csum(sb)) {
            buffer_head *bb, *ib;
            // The descriptor stores checksums of both bitmaps, so their real contents are needed
            // here even for groups that are flagged uninitialised.
            err = ext4_get_new_bitmaps(sb, g, &bb, &ib);
            if (err)
                return err;
            ext4_block_bitmap_csum_set(sb, gdp, bb);
            ext4_inode_bitmap_csum_set(sb, gdp, ib);
            brelse(bb);
            brelse(ib);
        }
        ext4_inode_table_set(sb, gdp, g->inode_table);
        ext4_free_group_clusters_set(sb, gdp, g->free_clusters);
        ext4_free_inodes_set(sb, gdp, EXT4_INODES_PER_GROUP(sb));
        if (ext4_has_group_desc_csum(sb))
            ext4_itable_unused_set(sb, gdp, EXT4_INODES_PER_GROUP(sb));
        gdp->bg_flags = cpu_to_le16(batch->flags[i]);
        // The checksum covers the whole descriptor and must follow the last change to it, the
        // flags included.
        ext4_group_desc_csum_set(sb, g->group, gdp);
        err = ext4_handle_dirty_metadata(handle, nullptr, gdb_bh);
        if (err) {
            ext4_std_error(sb, err);
            return err;
        }
        // Receives the finished descriptor, so it comes after all fields are set.
        err = ext4_mb_add_groupinfo(sb, g->group, gdp);
        if (err)
            return err;
    }
    return 0;
}

static void ext4_update_super_for_batch(super_block *sb, ext4_resize_batch *batch)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    u64 blocks = 0, free_blocks = 0;
    for (u32 i = 0; i < batch->count; i++) {
        blocks += batch->groups[i].blocks_count;
        free_blocks += EXT4_C2B(sbi, batch->groups[i].free_clusters);
    }
    u64 old_count = ext4_blocks_count(sb);
    // The reserve grows in proportion, in whole percent of the old size. With 50 of 1000 blocks
    // reserved, 200 new blocks add 10; with 49 reserved the share is cut to 4 percent and they add
    // 8. Both counts must be read before the new size is stored.
    u64 reserved = ext4_r_blocks_count(sb) * 100 / old_count;
    reserved = reserved * blocks / 100;
    u32 inodes = EXT4_INODES_PER_GROUP(sb) * batch->count;
    lock_buffer(sbi->s_sbh);
    set_blocks_count(sb, old_count + blocks);
    ext4_free_blocks_count_set(sb, free_blocks_count(sb) + free_blocks);
    le_add_cpu(&es->s_inodes_count, inodes);
    le_add_cpu(&es->s_free_inodes_count, inodes);
    // Every descriptor and counter is in place before the groups become visible.
    smp_wmb();
    sbi->s_groups_count += batch->count;
    // Files mapped by indirect blocks store 32-bit block numbers, so they may use only groups that
    // lie fully below that limit. With 32768 blocks per group this is at most 131071 groups.
    sbi->s_blockfile_groups = min<u32>(sbi->s_groups_count, u32(0xFFFFFFFFu / sbi->s_blocks_per_group));
    set_r_blocks_count(sb, ext4_r_blocks_count(sb) + reserved);
    unlock_buffer(sbi->s_sbh);
    // The in-memory counters are kept in clusters, while the superblock field above counts blocks.
    atomic64_add(s64(EXT4_NUM_B2C(sbi, free_blocks)), &sbi->s_freeclusters_counter);
    atomic64_add(s64(inodes), &sbi->s_freeinodes_counter);
    if (ext4_has_feature_flex_bg(sb) && sbi->s_log_groups_per_flex) {
        // A batch never crosses a flex group boundary, so the first group determines the flex
        // group for all. With 16 groups per flex group, group 37 belongs to flex group 2.
        u32 flex = batch->groups[0].group >> sbi->s_log_groups_per_flex;
        ext4_flex_groups *fg = sbi->s_flex_groups[flex];
        atomic64_add(s64(EXT4_NUM_B2C(sbi, free_blocks)), &fg->free_clusters);
        atomic_add(int(inodes), &fg->free_inodes);
    }
    // With bigalloc and a known total, only the metadata of the new groups is added; otherwise the
    // overhead is counted afresh for the whole volume.
    if (ext4_has_feature_bigalloc(sb) && sbi->s_overhead) {
        for (u32 i = 0; i < batch->count; i++)
            sbi->s_overhead += EXT4_NUM_B2C(sbi, batch->groups[i].mdata_blocks);
    } else {
        ext4_calculate_overhead(sb);
    }
    // The overhead is computed without the buffer lock, so the lock is taken a second time to
    // store it. The checksum is set here, after the last change, and covers the fields written
    // under the first lock as well.
    lock_buffer(sbi->s_sbh);
    es->s_overhead_clusters = cpu_to_le32(u32(sbi->s_overhead));
    ext4_superblock_csum_set(sb);
    unlock_buffer(sbi->s_sbh);
    if (test_opt(sb, EXT4_MOUNT_DEBUG))
        printk(KERN_DEBUG "EXT4-fs: added group %u:%llu blocks(%llu free %llu reserved)\n", batch->count,
               (unsigned long long)blocks, (unsigned long long)free_blocks, (unsigned long long)reserved);
}

int ext4_flex_group_add(super_block *sb, inode *resize, ext4_resize_batch *batch)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // The batch must not be empty and must continue exactly where the volume ends. The current
    // block count, taken as a block number, is the first block past the end; offset 0 means that
    // the last group is full.
    BUG_ON(!batch->count);
    BUG_ON(batch->groups[0].group != sbi->s_groups_count);
    u64 o_blocks = ext4_blocks_count(sb);
    u32 offset;
    u32 last_group;
    ext4_get_group_no_and_offset(sb, o_blocks, &last_group, &offset);
    BUG_ON(offset != 0);
    // The work is split over two handles. The new groups' own blocks are written first, while
    // nothing refers to them; the second handle then changes the live descriptors and the
    // superblock together, so a crash shows either the old size or the new one.
    int err = setup_new_flex_group_blocks(sb, batch);
    if (!err)
        err = ext4_read_new_bitmaps(sb, batch);
    if (err)
        return err;
    unsigned reserved = le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks);
    // Room for the superblock, the resize inode, its double indirect block, the descriptor blocks
    // and every reserved block whose list may grow. For 16 groups, 128 descriptors per block and
    // 256 reserved blocks that makes 261.
    int credits = int(4 + (batch->count + EXT4_DESC_PER_BLOCK(sb) - 1) / EXT4_DESC_PER_BLOCK(sb) + reserved);
    ext4_handle *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, credits);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    // The steps depend on each other: ext4_add_new_descs makes room in the descriptor array,
    // ext4_setup_new_descs fills the entries, and the counts rise only when both have succeeded.
    err = ext4_journal_get_write_access(handle, sb, sbi->s_sbh, EXT4_JTR_NONE);
    if (!err)
        err = ext4_add_new_descs(handle, sb, resize, batch);
    if (!err)
        err = ext4_setup_new_descs(handle, sb, batch);
    if (!err) {
        ext4_update_super_for_batch(sb, batch);
        err = ext4_handle_dirty_metadata(handle, nullptr, sbi->s_sbh);
    }
    int err2 = ext4_journal_stop(handle);
    if (!err)
        err = err2;
    if (err)
        return err;
    // The superblock copies, then the descriptor blocks from the first to the last new group's.
    update_backups(sb, sbi->s_sbh->b_blocknr, reinterpret_cast<const char *>(sbi->s_es), sizeof(ext4_super_block), false);
    u32 first = batch->groups[0].group / EXT4_DESC_PER_BLOCK(sb);
    u32 last = batch->groups[batch->count - 1].group / EXT4_DESC_PER_BLOCK(sb);
    bool meta_bg = ext4_has_feature_meta_bg(sb);
    // In group 0 the superblock may sit one block past the start of the group, as with 1 KiB
    // blocks and a first data block of 0. The primary descriptors are then shifted by one block as
    // well, while in backup groups they are not; in other layouts the difference is 0.
    u64 padding = sbi->s_sbh->b_blocknr - first_block_of(sb, 0);
    u32 first_meta_bg = le32_to_cpu(sbi->s_es->s_first_meta_bg);
    for (u32 d = first; d <= last; d++) {
        buffer_head *gdb = sbi->s_group_desc[d];
        // A meta_bg volume can be mixed. If s_first_meta_bg is 8, descriptor blocks 0 to 7 are
        // still copied to every classic backup group, and from 8 on a block has copies only within
        // its own meta group.
        bool as_meta = meta_bg && d >= first_meta_bg;
        update_backups(sb, as_meta ? d : gdb->b_blocknr - padding, gdb->b_data, unsigned(gdb->b_size), as_meta);
    }
    return 0;
}

// ---- Requests ----------------------------------------------------------------------------------

void ext4_kvfree_array_rcu(void *to_free)
{
    // May sleep, so it must not be called with a spinlock held. A null array is ignored.
    if (to_free)
        kvfree_rcu_mightsleep(to_free);
}

static int ext4_group_extend_no_check(super_block *sb, u64 o_blocks_count, u64 add)
{
    // Does no range checks: callers make sure that the added blocks stay inside the last group and
    // that the device reaches that far.
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Three credits cover the superblock and, since the blocks lie in one group, one block bitmap
    // and one descriptor block.
    ext4_handle *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 3);
    if (IS_ERR(handle)) {
        int err = int(PTR_ERR(handle));
        ext4_warning(sb, "error %d on journal start", err);
        return err;
    }
    int err = ext4_journal_get_write_access(handle, sb, sbi->s_sbh, EXT4_JTR_NONE);
    if (err) {
        ext4_warning(sb, "error %d on journal write access", err);
        ext4_journal_stop(handle);
        return err;
    }
    // The size, the free count and the checksum change under one hold of the buffer lock, so
    // nobody who takes that lock sees a mixture.
    lock_buffer(sbi->s_sbh);
    set_blocks_count(sb, o_blocks_count + add);
    ext4_free_blocks_count_set(sb, free_blocks_count(sb) + add);
    ext4_superblock_csum_set(sb);
    unlock_buffer(sbi->s_sbh);
    err = ext4_group_add_blocks(handle, sb, o_blocks_count, (unsigned long)add);
    if (!err)
        err = ext4_handle_dirty_metadata(handle, nullptr, sbi->s_sbh);
    int err2 = ext4_journal_stop(handle);
    if (!err)
        err = err2;
    // Copies are refreshed only after the handle has stopped without error, so the backups never
    // run ahead of a failed extension.
    if (!err) {
        if (test_opt(sb, EXT4_MOUNT_DEBUG))
            printk(KERN_DEBUG "EXT4-fs: extended group to %llu blocks\n", (unsigned long long)ext4_blocks_count(sb));
        update_backups(sb, sbi->s_sbh->b_blocknr, reinterpret_cast<const char *>(sbi->s_es), sizeof(ext4_super_block), false);
    }
    return err;
}

int ext4_group_extend(super_block *sb, ext4_super_block *es, u64 n_blocks_count)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 o_blocks_count = ext4_blocks_count(es, ext4_has_feature_64bit(sb));
    if (test_opt(sb, EXT4_MOUNT_DEBUG))
        ext4_msg(sb, KERN_DEBUG, "extending last group from %llu to %llu blocks", (unsigned long long)o_blocks_count,
                 (unsigned long long)n_blocks_count);
    if (n_blocks_count == 0 || n_blocks_count == o_blocks_count)
        return 0;
    // A block number times the sectors per block has to fit in 64 bits. With 4 KiB blocks the
    // shift is 3 and the limit is 2 to the power of 61, minus 1.
    if (n_blocks_count > (~0ULL >> (sb->s_blocksize_bits - 9))) {
        ext4_msg(sb, KERN_ERR, "filesystem too large to resize to %llu blocks safely",
                 (unsigned long long)n_blocks_count);
        return -EINVAL;
    }
    if (n_blocks_count < o_blocks_count) {
        ext4_warning(sb, "can't shrink FS - resize aborted");
        return -EINVAL;
    }
    u32 group, last;
    ext4_get_group_no_and_offset(sb, o_blocks_count, &group, &last);
    // Offset 0 means that the last group is already full. This request can only fill a group;
    // whole groups come in through ext4_group_add or ext4_resize_fs.
    if (last == 0) {
        ext4_warning(sb, "need to use ext2online to resize further");
        return -EPERM;
    }
    // The room left in the group is cut down to the request. With 32768 one-block clusters per
    // group and 1000 in use, up to 31768 blocks can be added; a request for 500 more adds 500. A
    // larger request is met in part, with a warning.
    u64 add = sbi->s_blocks_per_group - last;
    if (o_blocks_count + add < o_blocks_count) {
        ext4_warning(sb, "blocks_count overflow");
        return -EINVAL;
    }
    if (o_blocks_count + add > n_blocks_count)
        add = n_blocks_count - o_blocks_count;
    if (o_blocks_count + add < n_blocks_count)
        ext4_warning(sb, "will only finish group (%llu blocks, %u new)", (unsigned long long)(o_blocks_count + add),
                     unsigned(add));
    // Reading the last new block shows that the device really reaches that far. Any read error is
    // reported as -ENOSPC.
    buffer_head *bh = ext4_sb_bread(sb, o_blocks_count + add - 1, 0);
    if (IS_ERR(bh)) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }
    brelse(bh);
    return ext4_group_extend_no_check(sb, o_blocks_count, add);
}

int ext4_group_add(super_block *sb, ext4_resize_group *input)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    unsigned reserved_gdb = ext4_bg_has_super(sb, input->group) ? le16_to_cpu(es->s_reserved_gdt_blocks) : 0;
    unsigned long gdb_off = input->group % EXT4_DESC_PER_BLOCK(sb);
    inode *resize = nullptr;
    if (gdb_off == 0 && !ext4_has_feature_sparse_super(sb)) {
        ext4_warning(sb, "Can't resize non-sparse filesystem further");
        return -EPERM;
    }
    // Unsigned sums wrap around, so a sum smaller than its first operand reveals an overflow.
    if (ext4_blocks_count(sb) + input->blocks_count < ext4_blocks_count(sb)) {
        ext4_warning(sb, "blocks_count overflow");
        return -EINVAL;
    }
    if (le32_to_cpu(es->s_inodes_count) + EXT4_INODES_PER_GROUP(sb) < le32_to_cpu(es->s_inodes_count)) {
        ext4_warning(sb, "inodes_count overflow");
        return -EINVAL;
    }
    // The resize inode is needed in two cases: the group carries copies of the reserved blocks,
    // which must be recorded, or it needs a new descriptor block. For other groups resize stays
    // null.
    if (reserved_gdb || gdb_off == 0) {
        if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE) || !le16_to_cpu(es->s_reserved_gdt_blocks)) {
            ext4_warning(sb, "No reserved GDT blocks, can't resize");
            return -EPERM;
        }
        resize = ext4_iget(sb, EXT4_RESIZE_INO, EXT4_IGET_SPECIAL);
        if (IS_ERR(resize)) {
            ext4_warning(sb, "Error opening resize inode");
            return int(PTR_ERR(resize));
        }
    }
    // The record itself.
    int err = -EINVAL;
    {
        // The group occupies blocks start up to but not including end, and must begin right at the
        // current end of the volume.
        u64 start = ext4_blocks_count(sb);
        u64 end = start + input->blocks_count;
        u32 group = input->group;
        u64 itend = input->inode_table + sbi->s_itb_per_group;
        unsigned overhead = group_overhead_blocks(sb, group);
        u64 metaend = start + overhead;
        // Computed as a signed number so that a group too small for its metadata shows up as
        // negative. With 259 blocks of overhead, two bitmaps and a table of 512 blocks, a group of
        // 700 blocks gives -73 and is refused below.
        s64 free_blocks = s64(input->blocks_count) - 2 - overhead - s64(sbi->s_itb_per_group);
        input->free_clusters = u32(free_blocks >> sbi->s_cluster_bits);
        if (test_opt(sb, EXT4_MOUNT_DEBUG))
            printk(KERN_DEBUG "EXT4-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n",
                   ext4_bg_has_super(sb, input->group) ? "normal" : "no-super", input->group, input->blocks_count,
                   int(free_blocks), input->reserved_blocks);
        u32 offset;
        u32 g;
        ext4_get_group_no_and_offset(sb, start, &g, &offset);
        int rd = 0;
        // An empty group would make end - 1 the last block of the existing volume, so nothing is
        // read then; the negative free count rejects such a record below.
        if (end > start) {
            buffer_head *last_bh = ext4_sb_bread(sb, end - 1, 0);
            if (IS_ERR(last_bh))
                rd = int(PTR_ERR(last_bh));
            else
                brelse(last_bh);
        }
        // The first test that fails gives its warning and leaves err at -EINVAL, except that an
        // unreadable last block passes on its own error. The tests that each part lies inside the
        // group come before the overlap tests, which rely on that.
        const char *f = "verify_group_input";
        if (group != sbi->s_groups_count)
            __ext4_warning(sb, f, __LINE__, "Cannot add at group %u (only %u groups)", input->group,
                           sbi->s_groups_count);
        else if (offset != 0)
            __ext4_warning(sb, f, __LINE__, "Last group not full");
        else if (input->reserved_blocks > input->blocks_count / 5)
            __ext4_warning(sb, f, __LINE__, "Reserved blocks too high (%u)", input->reserved_blocks);
        else if (free_blocks < 0)
            __ext4_warning(sb, f, __LINE__, "Bad blocks count %u", input->blocks_count);
        else if (rd) {
            __ext4_warning(sb, f, __LINE__, "Cannot read last block (%llu)", (unsigned long long)(end - 1));
            err = rd;
        }
        else if (input->block_bitmap < start || input->block_bitmap >= end)
            __ext4_warning(sb, f, __LINE__, "Block bitmap not in group (block %llu)",
                           (unsigned long long)input->block_bitmap);
        else if (input->inode_bitmap < start || input->inode_bitmap >= end)
            __ext4_warning(sb, f, __LINE__, "Inode bitmap not in group (block %llu)",
                           (unsigned long long)input->inode_bitmap);
        else if (input->inode_table < start || itend - 1 >= end)
            __ext4_warning(sb, f, __LINE__, "Inode table not in group (blocks %llu-%llu)",
                           (unsigned long long)input->inode_table, (unsigned long long)(itend - 1));
        else if (input->inode_bitmap == input->block_bitmap)
            __ext4_warning(sb, f, __LINE__, "Block bitmap same as inode bitmap (%llu)",
                           (unsigned long long)input->block_bitmap);
        else if (input->block_bitmap >= input->inode_table && input->block_bitmap < itend)
            __ext4_warning(sb, f, __LINE__, "Block bitmap (%llu) in inode table (%llu-%llu)",
                           (unsigned long long)input->block_bitmap, (unsigned long long)input->inode_table,
                           (unsigned long long)(itend - 1));
        else if (input->inode_bitmap >= input->inode_table && input->inode_bitmap < itend)
            __ext4_warning(sb, f, __LINE__, "Inode bitmap (%llu) in inode table (%llu-%llu)",
                           (unsigned long long)input->inode_bitmap, (unsigned long long)input->inode_table,
                           (unsigned long long)(itend - 1));
        else if (input->block_bitmap >= start && input->block_bitmap < metaend)
            __ext4_warning(sb, f, __LINE__, "Block bitmap (%llu) in GDT table (%llu-%llu)",
                           (unsigned long long)input->block_bitmap, (unsigned long long)start,
                           (unsigned long long)(metaend - 1));
        else if (input->inode_bitmap >= start && input->inode_bitmap < metaend)
            __ext4_warning(sb, f, __LINE__, "Inode bitmap (%llu) in GDT table (%llu-%llu)",
                           (unsigned long long)input->inode_bitmap, (unsigned long long)start,
                           (unsigned long long)(metaend - 1));
        else if (input->inode_table >= start && input->inode_table < metaend)
            __ext4_warning(sb, f, __LINE__, "Inode table (%llu-%llu) overlaps GDT table (%llu-%llu)",
                           (unsigned long long)input->inode_table, (unsigned long long)(itend - 1),
                           (unsigned long long)start, (unsigned long long)(metaend - 1));
        else if (itend - 1 >= start && itend - 1 < metaend)
            __ext4_warning(sb, f, __LINE__, "Inode table (%llu-%llu) overlaps GDT table (%llu-%llu)",
                           (unsigned long long)input->inode_table, (unsigned long long)(itend - 1),
                           (unsigned long long)start, (unsigned long long)(metaend - 1));
        else
            err = 0;
    }
    // The in-memory tables are enlarged for the new group before any block is written, so running
    // out of memory here leaves the disk unchanged.
    if (!err)
        err = ext4_alloc_flex_bg_array(sb, input->group + 1);
    if (!err)
        err = ext4_mb_alloc_groupinfo(sb, input->group + 1);
    if (!err) {
        // Without flags both bitmaps are written out in full, and the descriptor makes no claim
        // that the inode table is zeroed.
        u16 flags = 0;
        ext4_resize_batch batch = {};
        // The batch points straight at the caller's record and the local flags, so there is
        // nothing to free. The positions are the ones the caller gave and just had checked;
        // ext4_setup_next_flex_gd is not involved.
        batch.groups = input;
        batch.flags = &flags;
        batch.count = 1;
        batch.size = 1;
        err = ext4_flex_group_add(sb, resize, &batch);
    }
    if (resize)
        iput(resize);
    return err;
}

// ---- Growing to a block count ------------------------------------------------------------------

// The next batch of groups up to the new last group; the last one may be partial.
static void plan_next_batch(super_block *sb, ext4_resize_batch *batch, u64 n_blocks_count, u32 n_group)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 o_blocks = ext4_blocks_count(sb);
    u32 group, offset;
    ext4_get_group_no_and_offset(sb, o_blocks, &group, &offset);
    // ext4_resize_fs fills the old last group before it plans any batch, so the volume ends on a
    // group boundary here.
    BUG_ON(offset != 0);
    // Setting the low bits finds the end of the aligned window, which requires batch->size to be a
    // power of two. With size 16, group 20 gives 31 and 12 groups; if the new last group is 25,
    // the batch has 6. Later batches start on a window boundary.
    u32 last = min<u32>(group | (batch->size - 1), n_group);
    batch->count = last - group + 1;
    for (u32 i = 0; i < batch->count; i++) {
        ext4_resize_group *g = &batch->groups[i];
        *g = {};
        g->group = group + i;
        g->blocks_count = u32(sbi->s_blocks_per_group);
        g->mdata_blocks = u16(group_overhead_blocks(sb, group + i));
        // Starts as the whole group. The missing part of a short last group is taken off below,
        // and the metadata is taken off at the end of ext4_setup_next_flex_gd.
        g->free_clusters = u32(sbi->s_clusters_per_group);
        if (ext4_has_group_desc_csum(sb)) {
            // Descriptor checksums allow bitmaps to stay unwritten and merely flagged. With the
            // option to initialise inode tables later, the zeroing is left out too; otherwise the
            // table is zeroed as part of the batch.
            batch->flags[i] = EXT4_BG_INODE_UNINIT | EXT4_BG_BLOCK_UNINIT;
            if (!test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE))
                batch->flags[i] |= EXT4_BG_INODE_ZEROED;
        } else {
            // Without descriptor checksums there are no uninitialised groups: both bitmaps are
            // written and the table is zeroed at once.
            batch->flags[i] = EXT4_BG_INODE_ZEROED;
        }
    }
    if (last == n_group) {
        u32 i = batch->count - 1;
        // The last group needs a real block bitmap, in which the bits beyond the end of the volume
        // are set.
        if (ext4_has_group_desc_csum(sb))
            batch->flags[i] &= u16(~EXT4_BG_BLOCK_UNINIT);
        u32 g_last, end_off;
        ext4_get_group_no_and_offset(sb, n_blocks_count - 1, &g_last, &end_off);
        // end_off is the cluster holding the last block, so the count is one more. With 32768
        // clusters per group and offset 9999, the group has 10000 clusters and its free count
        // drops by 22768.
        u64 clusters = u64(end_off) + 1;
        if (clusters < sbi->s_clusters_per_group) {
            batch->groups[i].blocks_count = u32(EXT4_C2B(sbi, clusters));
            batch->groups[i].free_clusters -= u32(sbi->s_clusters_per_group - clusters);
        }
    }
}

// Places the bitmaps and inode tables of the batch in the free space of its groups.
static int ext4_setup_next_flex_gd(super_block *sb, ext4_resize_batch *batch, unsigned flexbg_size)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_resize_group *g = batch->groups;
    u32 count = batch->count;
    u32 src_group = g[0].group;
    u32 last_group = src_group + count - 1;
    // All groups must belong to one aligned window of flexbg_size groups, since their metadata is
    // pooled and may be placed in any of them.
    if (flexbg_size > 1)
        BUG_ON((src_group & ~(flexbg_size - 1)) != (last_group & ~(flexbg_size - 1)));
    // A group holding metadata of other groups needs a written bitmap, because its own descriptor
    // does not tell about those blocks. With flexbg_size 1 each group holds only its own metadata
    // and the flag may stay.
    u16 clear = flexbg_size > 1 ? EXT4_BG_BLOCK_UNINIT : 0;
    u64 start_blk = first_block_of(sb, src_group);
    u64 last_blk;
    // The free area of the source group, run on through following groups without overhead.
    auto next_area = [&](u32 from) -> bool {
        // When an area is found, src_group is the last group in it, so the next search begins at
        // src_group + 1. If only group 9 of groups 8 to 15 has overhead, the first area is group
        // 8, and the second runs from behind the overhead of 9 to the end of 15.
        while (from <= last_group) {
            start_blk = first_block_of(sb, from) + g[from - g[0].group].mdata_blocks;
            last_blk = first_block_of(sb, from) + g[from - g[0].group].blocks_count - 1;
            src_group = from;
            while (src_group + 1 <= last_group && g[src_group + 1 - g[0].group].mdata_blocks == 0) {
                src_group++;
                last_blk += g[src_group - g[0].group].blocks_count;
            }
            if (start_blk <= last_blk)
                return true;
            from = src_group + 1;
        }
        return false;
    };
    if (!next_area(src_group))
        return -ENOSPC;
    auto charge = [&](u64 blk, u64 len, u16 flag_clear) {
        // A run is split at group boundaries so that each group is charged for its own part. A
        // 512-block table starting 100 blocks before the end of a group charges 100 blocks there
        // and 412 to the next group.
        while (len) {
            u32 grp = u32((blk - le32_to_cpu(sbi->s_es->s_first_data_block)) / sbi->s_blocks_per_group);
            u64 grp_end = first_block_of(sb, grp) + sbi->s_blocks_per_group;
            u64 here = min<u64>(len, grp_end - blk);
            ext4_resize_group *t = batch_group(batch, grp);
            if (t) {
                t->mdata_blocks = u16(t->mdata_blocks + here);
                batch->flags[grp - g[0].group] &= u16(~flag_clear);
            }
            blk += here;
            len -= here;
        }
    };
    // Each placed block counts at once as metadata of its group, so that a table running into
    // the next group moves that group's free area past it.
    auto place = [&](u64 len, u64 &out) -> int {
        // An item has to be contiguous within one area. If the rest of the area is too short, it
        // is passed over and the search goes on in the next one; when no area is left, the batch
        // does not fit.
        while (start_blk + len - 1 > last_blk) {
            if (!next_area(src_group + 1))
                return -ENOSPC;
        }
        out = start_blk;
        start_blk += len;
        charge(out, len, clear);
        return 0;
    };
    u64 itb = sbi->s_itb_per_group;
    // Items of the same kind are placed one after another, which gives setup_new_flex_group_blocks
    // long adjoining runs to mark in the bitmaps.
    for (u32 i = 0; i < count; i++)
        if (int err = place(1, g[i].block_bitmap))
            return err;
    for (u32 i = 0; i < count; i++)
        if (int err = place(1, g[i].inode_bitmap))
            return err;
    for (u32 i = 0; i < count; i++)
        if (int err = place(itb, g[i].inode_table))
            return err;
    for (u32 i = 0; i < count; i++) {
        // By now mdata_blocks holds the group's own overhead and everything placed in it. If the
        // first of 16 groups has no overhead and takes all bitmaps and 512-block tables, that is
        // 8224 blocks, leaving 24544 of 32768 one-block clusters free.
        u32 overhead_now = g[i].mdata_blocks;
        g[i].free_clusters -= u32(EXT4_NUM_B2C(sbi, overhead_now));
    }
    if (test_opt(sb, EXT4_MOUNT_DEBUG))
        printk(KERN_DEBUG "EXT4-fs: adding a flex group with %u groups, flexbg size is %u:\n", count, flexbg_size);
    return 0;
}

// Switches the volume to the meta_bg layout, releasing the resize inode's block.
static int ext4_convert_meta_bg(super_block *sb, inode *resize)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    ext4_msg(sb, KERN_INFO, "Converting file system to meta_bg");
    if (resize) {
        if (es->s_reserved_gdt_blocks) {
            ext4_error(sb, "Unexpected non-zero s_reserved_gdt_blocks");
            return -EPERM;
        }
        ext4_inode_info *ei = EXT4_I(resize);
        // With no reserved blocks left, the inode should own nothing but its double indirect
        // block. Any other pointer or size means that freeing that block would act on a damaged
        // inode.
        bool bad = resize->i_blocks != (sb->s_blocksize >> 9);
        for (unsigned i = 0; i < EXT4_N_BLOCKS; i++)
            if (i != RESIZE_DIND_SLOT && ei->i_data[i])
                bad = true;
        if (bad || !ei->i_data[RESIZE_DIND_SLOT]) {
            ext4_error(sb, "corrupted/inconsistent resize inode");
            return -EINVAL;
        }
    }
    // Freeing the resize inode's block revokes it in the journal.
    ext4_handle *handle = __ext4_journal_start_sb(nullptr, sb, __LINE__, EXT4_HT_RESIZE, resize ? 4 : 1, 0,
                                                  resize ? ext4_trans_default_revoke_credits(sb) : 0);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    int err = ext4_journal_get_write_access(handle, sb, sbi->s_sbh, EXT4_JTR_NONE);
    if (!err) {
        lock_buffer(sbi->s_sbh);
        es->s_feature_compat &= cpu_to_le32(~EXT4_FEATURE_COMPAT_RESIZE_INODE);
        es->s_feature_incompat |= cpu_to_le32(EXT4_FEATURE_INCOMPAT_META_BG);
        // Descriptor blocks already in use keep their places, so the new layout starts at the next
        // index. With 1000 groups and 128 descriptors per block, that is 8.
        es->s_first_meta_bg = cpu_to_le32(u32((sbi->s_groups_count + EXT4_DESC_PER_BLOCK(sb) - 1) /
                                              EXT4_DESC_PER_BLOCK(sb)));
        ext4_superblock_csum_set(sb);
        unlock_buffer(sbi->s_sbh);
        err = ext4_handle_dirty_metadata(handle, nullptr, sbi->s_sbh);
    }
    if (!err && resize) {
        ext4_inode_info *ei = EXT4_I(resize);
        u64 nr = le32_to_cpu(ei->i_data[RESIZE_DIND_SLOT]);
        ext4_free_blocks(handle, resize, nullptr, nr, 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
        // The pointer is cleared in the same handle that frees the block, so the inode does not
        // keep pointing at a block that could be given to another file.
        ei->i_data[RESIZE_DIND_SLOT] = cpu_to_le32(0);
        resize->i_blocks = 0;
        err = ext4_mark_inode_dirty(handle, resize);
        if (err)
            ext4_std_error(sb, err);
    }
    int err2 = ext4_journal_stop(handle);
    return err ? err : err2;
}

// Gives 0 for 0, 1 for 1, 3 for 5 and 4 for 8. Zero is handled apart because __builtin_clzll is
// undefined for it.
static unsigned bit_length(u64 v) { return v ? unsigned(64 - __builtin_clzll(v)) : 0; }

int ext4_resize_fs(super_block *sb, u64 n_blocks_count)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    inode *resize = nullptr;
    ext4_resize_batch batch = {};
    int err = 0;
    u64 n_blocks_count_retry = 0;
    unsigned long last_update_time = 0;
    // Reading the last requested block shows that the device is large enough before anything is
    // changed.
    buffer_head *bh = ext4_sb_bread(sb, n_blocks_count - 1, 0);
    if (IS_ERR(bh)) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }
    brelse(bh);
    // The volume must end on a cluster boundary, so the target is rounded down without an error:
    // with 16 blocks per cluster, 1000 becomes 992.
    if (ext4_has_feature_bigalloc(sb))
        n_blocks_count &= ~u64(sbi->s_cluster_ratio - 1);
    // Each pass works everything out again from the current size and layout. Every continue leaves
    // resize null and the batch arrays empty, which is why the returns near the top of the loop
    // have nothing to release.
    for (;;) {
        u64 o_blocks_count = ext4_blocks_count(sb);
        ext4_msg(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks", (unsigned long long)o_blocks_count,
                 (unsigned long long)n_blocks_count);
        if (n_blocks_count < o_blocks_count) {
            ext4_warning(sb, "can't shrink FS - resize aborted");
            return -EINVAL;
        }
        if (n_blocks_count == o_blocks_count)
            return 0;
        u32 n_group, offset;
        ext4_get_group_no_and_offset(sb, n_blocks_count - 1, &n_group, &offset);
        // The inode count is a 32-bit field. With 8192 inodes per group, group number 524287 is
        // refused, since 524288 groups would have 2 to the power of 32 inodes.
        if (n_group >= 0xFFFFFFFFu / EXT4_INODES_PER_GROUP(sb)) {
            ext4_warning(sb, "resize would cause inodes_count overflow");
            return -EINVAL;
        }
        u32 o_group;
        ext4_get_group_no_and_offset(sb, o_blocks_count - 1, &o_group, &offset);
        u32 dpb = EXT4_DESC_PER_BLOCK(sb);
        // n_group is an index, so the number of groups is one higher, and the division rounds up.
        // With 128 descriptors per block, last group 127 needs one block and 128 needs two.
        u64 n_desc_blocks = (u64(n_group) + dpb) / dpb;
        u64 o_desc_blocks = (sbi->s_groups_count + dpb - 1) / dpb;
        bool meta_bg = ext4_has_feature_meta_bg(sb);
        if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE)) {
            if (meta_bg) {
                ext4_error(sb, "resize_inode and meta_bg enabled simultaneously");
                return -EINVAL;
            }
            unsigned reserved = le16_to_cpu(es->s_reserved_gdt_blocks);
            // This pass goes only as far as the reserved descriptor blocks allow and keeps the
            // full target for later. With 2 blocks in use, 3 reserved and 128 descriptors per
            // block, it stops after 640 groups, at group 639.
            if (n_desc_blocks > o_desc_blocks + reserved) {
                n_blocks_count_retry = n_blocks_count;
                n_desc_blocks = o_desc_blocks + reserved;
                n_group = u32(n_desc_blocks * dpb - 1);
                n_blocks_count = (u64(n_group) + 1) * sbi->s_blocks_per_group + le32_to_cpu(es->s_first_data_block);
            }
            if (!resize) {
                resize = ext4_iget(sb, EXT4_RESIZE_INO, EXT4_IGET_SPECIAL);
                if (IS_ERR(resize)) {
                    ext4_warning(sb, "Error opening resize inode");
                    return int(PTR_ERR(resize));
                }
            }
        }
        // The conversion is due in two cases: more descriptor blocks are needed but there is
        // neither a resize inode nor meta_bg, or the cap above left no room to grow because the
        // reserve is used up. The next pass then goes for the full target in the new layout.
        if ((!resize && !meta_bg && n_desc_blocks > o_desc_blocks) || n_blocks_count == o_blocks_count) {
            err = ext4_convert_meta_bg(sb, resize);
            if (err)
                goto out;
            if (resize) {
                iput(resize);
                resize = nullptr;
            }
            if (n_blocks_count_retry) {
                n_blocks_count = n_blocks_count_retry;
                n_blocks_count_retry = 0;
            }
            continue;
        }
        // The last group must hold its own metadata and at least one cluster more.
        u64 n_start = first_block_of(sb, n_group);
        if (n_start + group_overhead_blocks(sb, n_group) + 2 + sbi->s_itb_per_group + sbi->s_cluster_ratio >=
            n_blocks_count) {
            // A last group that is too small is dropped and the target ends where it would have
            // begun. With no overhead, a 512-block table and one-block clusters, 515 blocks are
            // not enough: a tail of 600 is kept and one of 400 is dropped.
            n_blocks_count = n_start;
            n_blocks_count_retry = 0;
            if (resize) {
                iput(resize);
                resize = nullptr;
            }
            continue;
        }
        // Fill the old last group first.
        u64 add;
        // offset is that of the old last block. With 32768 one-block clusters per group and offset
        // 9999, 22768 blocks are added when the volume grows past this group; a full group has
        // offset 32767 and adds nothing.
        if (o_group == n_group)
            add = n_blocks_count - o_blocks_count;
        else
            add = EXT4_C2B(sbi, sbi->s_clusters_per_group - (offset + 1));
        if (add > 0) {
            err = ext4_group_extend_no_check(sb, o_blocks_count, add);
            if (err)
                goto out;
        }
        // If a later target is pending, the pass carries on even when this one has been reached:
        // the batch loop adds nothing and control arrives at the retry step.
        if (ext4_blocks_count(sb) == n_blocks_count && !n_blocks_count_retry)
            goto out;
        // Both tables are sized for the final group count of this pass, so the batches below find
        // room for each group they add.
        err = ext4_alloc_flex_bg_array(sb, n_group + 1);
        if (!err)
            err = ext4_mb_alloc_groupinfo(sb, n_group + 1);
        if (err)
            goto out;
        {
            unsigned flexbg_size = 1u << sbi->s_log_groups_per_flex;
            if (flexbg_size > MAX_RESIZE_BG)
                flexbg_size = MAX_RESIZE_BG;
            // Shrinks the window when few groups are added, to keep the arrays small. With 16
            // groups per flex group, going from last group 20 to 25 stays in one window and gives
            // 8 slots, used for groups 21 to 23 and then 24 to 25. Going from 13 to 20 crosses a
            // boundary and also gives 8.
            u32 window_end = o_group | (flexbg_size - 1);
            if (window_end >= n_group)
                flexbg_size = 1u << bit_length(n_group - o_group);
            else if (n_group - window_end < flexbg_size)
                flexbg_size = 1u << max(bit_length(window_end - o_group), bit_length(n_group - window_end));
            if (flexbg_size == 0)
                flexbg_size = 1;
            batch.size = flexbg_size;
            batch.groups = static_cast<ext4_resize_group *>(kcalloc(flexbg_size, sizeof(ext4_resize_group), GFP_NOFS));
            batch.flags = static_cast<u16 *>(kcalloc(flexbg_size, sizeof(u16), GFP_NOFS));
            if (!batch.groups || !batch.flags) {
                err = -ENOMEM;
                goto out;
            }
            bool first = true;
            // Every successful batch raises the block count, so the next plan starts where the
            // last one ended, and the loop ends at the target.
            while (ext4_blocks_count(sb) < n_blocks_count) {
                plan_next_batch(sb, &batch, n_blocks_count, n_group);
                if (!first && time_after(jiffies, last_update_time + HZ * 10)) {
                    ext4_msg(sb, KERN_INFO, "resized to %llu blocks", (unsigned long long)ext4_blocks_count(sb));
                    last_update_time = jiffies;
                }
                if (first)
                    last_update_time = jiffies;
                first = false;
                if (ext4_setup_next_flex_gd(sb, &batch, flexbg_size))
                    break;
                err = ext4_flex_group_add(sb, resize, &batch);
                if (err)
                    break;
            }
        }
        // The reserved descriptor blocks are now used up. Everything tied to this pass is
        // released, and the next pass finds no room under the cap, converts the layout and goes on
        // to the full target.
        if (!err && n_blocks_count_retry) {
            kfree(batch.groups);
            kfree(batch.flags);
            batch = {};
            if (resize) {
                iput(resize);
                resize = nullptr;
            }
            n_blocks_count = n_blocks_count_retry;
            n_blocks_count_retry = 0;
            continue;
        }
        break;
    }
out:
    // Both pointers are null when the jump came before the allocation, which kfree accepts.
    kfree(batch.groups);
    kfree(batch.flags);
    if (resize)
        iput(resize);
    if (err)
        ext4_warning(sb, "error (%d) occurred during file system resize", err);
    // Reports the size really reached, also after an error: batches completed before the failure
    // remain part of the volume.
    ext4_msg(sb, KERN_INFO, "resized filesystem to %llu", (unsigned long long)ext4_blocks_count(sb));
    return err;
}

} // namespace vorel
