// ext4 orphans: inodes being truncated or still open after their last name went.  They are
// recorded on disk, in the classic list through s_last_orphan and the inodes' i_dtime or in the
// slots of the orphan file, inside the handle that makes the related change durable, and the
// mount after a crash finishes their truncation or deletion.

#include "ext4.h"

#include <vorel/atomic.h>
#include <vorel/blkdev.h>
#include <vorel/crc.h>
#include <vorel/err.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/xarray.h>

namespace vorel {

// An inode is tracked in one of two ways: by a slot, marked with the state bit, or by membership
// of s_orphan. Slot users keep i_orphan empty, so both tests are needed.
static bool ext4_is_orphan_tracked(ext4_inode_info *ei)
{
    return test_bit(EXT4_STATE_ORPHAN_FILE, &ei->i_state_flags) || !list_empty(&ei->i_orphan);
}

static le32 *orphan_slots(buffer_head *bh) { return reinterpret_cast<le32 *>(bh->b_data); }

// The tail of an orphan-file block: the magic, then the checksum.
static le32 *orphan_tail(super_block *sb, void *data)
{
    // The tail takes the last 8 bytes of the block: with 4096-byte blocks it starts at byte 4088,
    // index 0 being the magic and index 1 the checksum.
    return reinterpret_cast<le32 *>(static_cast<char *>(data) + sb->s_blocksize - 8);
}

// The checksum chains the little-endian block number and then the slots, starting from the orphan
// file's own seed. Slots that turn up in a different block therefore fail the check. The tail is
// left out, because the result is stored there.
static le32 ext4_orphan_block_csum(super_block *sb, u64 blocknr, const void *data)
{
    ext4_orphan_info *oi = &EXT4_SB(sb)->s_orphan_info;
    le64 dblock = cpu_to_le64(blocknr);
    u32 csum = crc32c(oi->of_csum_seed, reinterpret_cast<const u8 *>(&dblock), sizeof(dblock));
    csum = crc32c(csum, static_cast<const u8 *>(data), size_t(ext4_inodes_per_orphan_block(sb)) * sizeof(u32));
    return cpu_to_le32(csum);
}

// Fills in the checksum when the journal runs the trigger, which is why the code that changes a
// slot never computes one. The sum is taken over and written to `data`, because jbd2 may pass a
// frozen copy that differs from the live buffer.
void ext4_orphan_file_block_trigger(jbd2_buffer_trigger_type *triggers, buffer_head *bh, void *data, size_t)
{
    // The journal only knows the embedded tr_triggers member, so subtracting its offset gives back
    // the enclosing structure and, through it, the superblock.
    auto *t = reinterpret_cast<ext4_sb_info::ext4_journal_trigger *>(
        reinterpret_cast<char *>(triggers) - __builtin_offsetof(ext4_sb_info::ext4_journal_trigger, tr_triggers));
    super_block *sb = t->sb;
    orphan_tail(sb, data)[1] = ext4_orphan_block_csum(sb, bh->b_blocknr, data);
}

// Claims a free slot of the orphan file for the inode; -ENOSPC when none is free.
static int ext4_orphan_file_add(ext4_handle *handle, inode *inode)
{
    super_block *sb = inode->i_sb;
    ext4_orphan_info *oi = &EXT4_SB(sb)->s_orphan_info;
    int inodes_per_ob = ext4_inodes_per_orphan_block(sb);
    int i = 0;
    // One processor: the search always starts at block 0.
    for (; i < oi->of_blocks; i++) {
        atomic_t *free = &oi->of_binfo[i].ob_free_entries;
        int c = atomic_read(free);
        bool taken = false;
        // Lowering ob_free_entries reserves a slot before one is looked for. A failed exchange
        // reloads c, so the loop runs until it succeeds or the count reaches 0. With counts 0 and
        // 3, block 0 is passed over and block 1 drops to 2.
        while (c > 0) {
            if (atomic_try_cmpxchg(free, &c, c - 1)) {
                taken = true;
                break;
            }
        }
        if (taken)
            break;
    }
    if (i == oi->of_blocks)
        return -ENOSPC;
    buffer_head *bh = oi->of_binfo[i].ob_bh;
    int ret = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_ORPHAN_FILE);
    if (ret) {
        // The reservation must be returned on failure, or the block would look fuller than it is
        // for as long as it stays loaded.
        atomic_inc(&oi->of_binfo[i].ob_free_entries);
        return ret;
    }
    u32 *slots = reinterpret_cast<u32 *>(orphan_slots(bh));
    // The slots hold little-endian numbers: compare and store the raw word.
    le32 le_ino = cpu_to_le32(u32(inode->i_ino));
    u32 ino;
    memcpy(&ino, &le_ino, sizeof(ino));
    int j = 0, looped = 0;
    // The reservation says this block has a zero slot, but other claimers may move which one it
    // is, hence the compare-and-exchange and the repeated passes. After the fourth full pass
    // without success the reservation is given back, and -ENOSPC makes the caller use the classic
    // list.
    for (;;) {
        u32 zero = 0;
        if (slots[j] == 0 && try_cmpxchg(&slots[j], &zero, ino))
            break;
        if (++j >= inodes_per_ob) {
            j = 0;
            if (++looped > 3) {
                atomic_inc(&oi->of_binfo[i].ob_free_entries);
                return -ENOSPC;
            }
        }
    }
    // The index packs block and position: with 1022 slots per block, slot 5 of block 2 becomes 2 *
    // 1022 + 5 = 2049. ext4_orphan_file_del gets both back by division and remainder.
    EXT4_I(inode)->i_orphan_idx = u32(i * inodes_per_ob + j);
    // This bit makes ext4_orphan_del clear a slot instead of unlinking from the classic chain.
    set_bit(EXT4_STATE_ORPHAN_FILE, &EXT4_I(inode)->i_state_flags);
    return ext4_handle_dirty_metadata(handle, nullptr, bh);
}

// Records the inode as an orphan under the caller's handle, trying the orphan file first. It
// returns 0 without change when there is no journal, the inode is bad or it is already tracked, so
// repeated calls add no second entry.
int ext4_orphan_add(ext4_handle *handle, inode *inode)
{
    super_block *sb = inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_inode_info *ei = EXT4_I(inode);
    if (!sbi->s_journal || is_bad_inode(inode))
        return 0;
    if (ext4_is_orphan_tracked(ei))
        return 0;
    // A failed check is only logged; the inode is still added.
    if (!(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode) || !inode_nlink(inode)))
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, __FILE__, __LINE__,
               "S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode) || inode->i_nlink == 0");

    if (sbi->s_orphan_info.of_blocks) {
        int err = ext4_orphan_file_add(handle, inode);
        // A full orphan file sends the inode to the classic list.
        if (err != -ENOSPC)
            return err;
    }

    // Write access to both the superblock and the inode's block is obtained before anything
    // changes, so a failure here leaves the disk chain and the memory list as they were.
    int err = ext4_journal_get_write_access(handle, sb, sbi->s_sbh, EXT4_JTR_NONE);
    ext4_iloc iloc;
    if (!err)
        err = ext4_reserve_inode_write(handle, inode, &iloc);
    if (err) {
        ext4_std_error(sb, err);
        return err;
    }

    bool dirty = false;
    // The lock covers s_last_orphan and s_orphan together, since ext4_orphan_del relies on the
    // memory list to find an inode's predecessor on disk.
    mutex_lock(&sbi->s_orphan_lock);
    // An i_dtime in range is a link made by an earlier attempt whose memory entry was dropped.
    if (!ei->i_dtime || ei->i_dtime > le32_to_cpu(sbi->s_es->s_inodes_count)) {
        // While the inode is on the chain, i_dtime holds the number of the next orphan. If
        // s_last_orphan is 12 and inode 20 is added, 20 gets i_dtime 12 and s_last_orphan becomes
        // 20, so the chain reads 20, 12 and onwards.
        ei->i_dtime = le32_to_cpu(sbi->s_es->s_last_orphan);
        lock_buffer(sbi->s_sbh);
        sbi->s_es->s_last_orphan = cpu_to_le32(u32(inode->i_ino));
        ext4_superblock_csum_set(sb);
        unlock_buffer(sbi->s_sbh);
        dirty = true;
    }
    // A newly linked inode goes to the front of the memory list, just as it became the head of the
    // disk chain.
    list_add(&ei->i_orphan, &sbi->s_orphan);
    mutex_unlock(&sbi->s_orphan_lock);

    if (dirty) {
        err = ext4_handle_dirty_metadata(handle, nullptr, sbi->s_sbh);
        // This runs even if the superblock write failed, and err keeps the earlier code. The
        // branch that does not call it has to release iloc.bh itself.
        int rc = ext4_mark_iloc_dirty(handle, inode, &iloc);
        if (!err)
            err = rc;
        if (err) {
            // The disk does not name the inode: neither does the memory list.
            mutex_lock(&sbi->s_orphan_lock);
            list_del_init(&ei->i_orphan);
            mutex_unlock(&sbi->s_orphan_lock);
        }
    } else {
        brelse(iloc.bh);
    }
    if (err)
        ext4_std_error(sb, err);
    return err;
}

// Frees the inode's slot. With a null handle nothing on disk changes: the slot stays filled and is
// not counted as free, and only the inode's memory state is reset.
static int ext4_orphan_file_del(ext4_handle *handle, inode *inode)
{
    super_block *sb = inode->i_sb;
    ext4_orphan_info *oi = &EXT4_SB(sb)->s_orphan_info;
    ext4_inode_info *ei = EXT4_I(inode);
    int inodes_per_ob = ext4_inodes_per_orphan_block(sb);
    int ret = 0;
    if (handle) {
        int blk = int(ei->i_orphan_idx / u32(inodes_per_ob));
        int off = int(ei->i_orphan_idx % u32(inodes_per_ob));
        if (blk >= oi->of_blocks) {
            printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, __FILE__, __LINE__,
                   "blk < oi->of_blocks");
        } else {
            buffer_head *bh = oi->of_binfo[blk].ob_bh;
            ret = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_ORPHAN_FILE);
            if (!ret) {
                // The slot is zeroed before the count goes up, so a claimer that reserves through
                // the count can find the slot empty.
                orphan_slots(bh)[off] = cpu_to_le32(0);
                atomic_inc(&oi->of_binfo[blk].ob_free_entries);
                ret = ext4_handle_dirty_metadata(handle, nullptr, bh);
            }
        }
    }
    // The memory state is cleared even when the journal calls failed, so the inode no longer
    // counts as tracked.
    clear_bit(EXT4_STATE_ORPHAN_FILE, &ei->i_state_flags);
    INIT_LIST_HEAD(&ei->i_orphan);
    return ret;
}

// Takes the inode out of whichever record holds it. The disk chain is singly linked, so the memory
// list supplies the predecessor: with 20, 12, 7, removing 12 writes 7 into inode 20, while
// removing 20 writes 12 into s_last_orphan. A null handle drops only the memory entry.
int ext4_orphan_del(ext4_handle *handle, inode *inode)
{
    super_block *sb = inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_inode_info *ei = EXT4_I(inode);
    if (!sbi->s_journal && !(sbi->s_mount_state & EXT4_ORPHAN_FS))
        return 0;
    if (test_bit(EXT4_STATE_ORPHAN_FILE, &ei->i_state_flags))
        return ext4_orphan_file_del(handle, inode);
    if (list_empty(&ei->i_orphan))
        return 0;

    ext4_iloc iloc;
    int err = 0;
    if (handle)
        err = ext4_reserve_inode_write(handle, inode, &iloc);

    mutex_lock(&sbi->s_orphan_lock);
    // The predecessor must be read before list_del_init, which points the entry back at itself.
    list_head *prev = ei->i_orphan.prev;
    list_del_init(&ei->i_orphan);
    // The memory entry is already gone here while the disk link stays. i_dtime is left alone, so a
    // later ext4_orphan_add can recognise a link that still exists.
    if (!handle || err) {
        mutex_unlock(&sbi->s_orphan_lock);
        goto out;
    }
    {
        u32 ino_next = ei->i_dtime;
        // A predecessor equal to the list head means that no inode points at this one;
        // s_last_orphan does, and it has to skip to the next number.
        if (prev == &sbi->s_orphan) {
            err = ext4_journal_get_write_access(handle, sb, sbi->s_sbh, EXT4_JTR_NONE);
            if (err) {
                mutex_unlock(&sbi->s_orphan_lock);
                brelse(iloc.bh);
                goto out;
            }
            lock_buffer(sbi->s_sbh);
            sbi->s_es->s_last_orphan = cpu_to_le32(ino_next);
            ext4_superblock_csum_set(sb);
            unlock_buffer(sbi->s_sbh);
            mutex_unlock(&sbi->s_orphan_lock);
            err = ext4_handle_dirty_metadata(handle, nullptr, sbi->s_sbh);
        } else {
            ext4_inode_info *prev_ei = list_entry(prev, &ext4_inode_info::i_orphan);
            struct inode *i_prev = &prev_ei->vfs_inode;
            ext4_iloc iloc2;
            err = ext4_reserve_inode_write(handle, i_prev, &iloc2);
            if (err) {
                mutex_unlock(&sbi->s_orphan_lock);
                brelse(iloc.bh);
                goto out;
            }
            prev_ei->i_dtime = ino_next;
            err = ext4_mark_iloc_dirty(handle, i_prev, &iloc2);
            mutex_unlock(&sbi->s_orphan_lock);
        }
        if (err) {
            brelse(iloc.bh);
            goto out;
        }
        // The link is cleared only after the predecessor or the superblock has been redirected. A
        // zero also tells a later ext4_orphan_add that the inode is not linked.
        ei->i_dtime = 0;
        err = ext4_mark_iloc_dirty(handle, inode, &iloc);
    }
out:
    if (err)
        ext4_std_error(sb, err);
    return err;
}

// Finishes one orphan: a file with links is truncated to its size, one without is deleted by
// the eviction its release starts.
static void ext4_process_orphan(inode *inode, int *nr_truncates, int *nr_orphans)
{
    super_block *sb = inode->i_sb;
    if (inode_nlink(inode)) {
        if (test_opt(sb, EXT4_MOUNT_DEBUG))
            ext4_msg(sb, KERN_DEBUG, "%s: truncating inode %llu to %lld bytes", "ext4_process_orphan",
                     (unsigned long long)inode->i_ino, (long long)inode->i_size);
        inode_lock(inode);
        // Cached pages past i_size go first, then ext4_truncate frees the blocks behind them, all
        // under the inode lock.
        truncate_inode_pages(inode->i_mapping, inode->i_size);
        int ret = ext4_truncate(inode);
        if (ret) {
            // The truncation left the entry on disk; the next mount tries again.
            ext4_orphan_del(nullptr, inode);
            ext4_std_error(sb, ret);
        }
        inode_unlock(inode);
        (*nr_truncates)++;
    } else {
        if (test_opt(sb, EXT4_MOUNT_DEBUG))
            ext4_msg(sb, KERN_DEBUG, "%s: deleting unreferenced inode %llu", "ext4_process_orphan",
                     (unsigned long long)inode->i_ino);
        (*nr_orphans)++;
    }
    iput(inode);
}

// Runs the recovery at mount: the classic chain first, then the orphan file's slots. It does
// nothing if both are absent, if the device cannot be written, or if the features or a recorded
// error forbid it.
void ext4_orphan_cleanup(super_block *sb, ext4_super_block *es)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_orphan_info *oi = &sbi->s_orphan_info;
    int nr_orphans = 0, nr_truncates = 0;
    if (!le32_to_cpu(es->s_last_orphan) && !oi->of_blocks)
        return;
    if (bdev_read_only(sb->s_bdev)) {
        ext4_msg(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
        return;
    }
    // The 0 asks whether the features allow writing, not just reading, because the cleanup
    // modifies the filesystem even under a read-only mount.
    if (!ext4_feature_set_ok(sb, 0)) {
        ext4_msg(sb, KERN_INFO, "Skipping orphan cleanup due to unknown ROCOMPAT features");
        return;
    }
    if (sbi->s_mount_state & EXT4_ERROR_FS) {
        if (le32_to_cpu(es->s_last_orphan) && !(sb->s_flags & SBF_RDONLY)) {
            ext4_msg(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.");
            es->s_last_orphan = cpu_to_le32(0);
        }
        return;
    }
    // The read-only flag is lifted so that truncation and deletion can write, and the saved flags
    // are restored at the end. An early return added between the two would leave a read-only mount
    // writable.
    unsigned long s_flags = sb->s_flags;
    if (s_flags & SBF_RDONLY) {
        ext4_msg(sb, KERN_INFO, "orphan cleanup on readonly fs");
        sb->s_flags &= ~SBF_RDONLY;
    }

    // Each step removes the head: its deletion or truncation advances s_last_orphan.  A chain
    // that comes back to an inode already met loops, and is cut there.
    xarray seen;
    xa_init(&seen);
    while (le32_to_cpu(es->s_last_orphan)) {
        if (sbi->s_mount_state & EXT4_ERROR_FS) {
            es->s_last_orphan = cpu_to_le32(0);
            break;
        }
        unsigned long ino = le32_to_cpu(es->s_last_orphan);
        // An inode whose truncation failed is still named by s_last_orphan, so this test or the
        // error-state test above ends the loop instead of retrying it forever.
        if (xa_load(&seen, ino)) {
            ext4_error(sb, "bad orphan inode %lu", ino);
            es->s_last_orphan = cpu_to_le32(0);
            break;
        }
        xa_store(&seen, ino, xa_mk_value(1), GFP_KERNEL);
        inode *inode = ext4_orphan_get(sb, ino);
        if (IS_ERR(inode)) {
            es->s_last_orphan = cpu_to_le32(0);
            break;
        }
        // ext4_orphan_del needs the memory entry to act at all. As the only entry, the inode has
        // the list head as predecessor, so its removal moves s_last_orphan on to the number in its
        // i_dtime.
        list_add(&EXT4_I(inode)->i_orphan, &sbi->s_orphan);
        ext4_process_orphan(inode, &nr_truncates, &nr_orphans);
    }
    xa_destroy(&seen);

    int inodes_per_ob = ext4_inodes_per_orphan_block(sb);
    for (int i = 0; i < oi->of_blocks; i++) {
        le32 *slots = orphan_slots(oi->of_binfo[i].ob_bh);
        for (int j = 0; j < inodes_per_ob; j++) {
            if (!le32_to_cpu(slots[j]))
                continue;
            inode *inode = ext4_orphan_get(sb, le32_to_cpu(slots[j]));
            // Slots do not depend on one another, so an inode that cannot be loaded is skipped,
            // whereas on the chain it ends the walk.
            if (IS_ERR(inode))
                continue;
            // The bit and index are rebuilt as ext4_orphan_file_add would have set them, so that
            // ext4_orphan_del clears exactly this slot.
            set_bit(EXT4_STATE_ORPHAN_FILE, &EXT4_I(inode)->i_state_flags);
            EXT4_I(inode)->i_orphan_idx = u32(i * inodes_per_ob + j);
            ext4_process_orphan(inode, &nr_truncates, &nr_orphans);
        }
    }

    if (nr_orphans)
        ext4_msg(sb, KERN_INFO, "%d orphan inode%s deleted", nr_orphans, nr_orphans == 1 ? "" : "s");
    if (nr_truncates)
        ext4_msg(sb, KERN_INFO, "%d truncate%s cleaned up", nr_truncates, nr_truncates == 1 ? "" : "s");
    sb->s_flags = s_flags;
}

// Drops the block buffers that ext4_init_orphan_info kept. Resetting of_blocks to 0 makes a second
// call harmless and stops the other loops here from touching the freed array.
void ext4_release_orphan_info(super_block *sb)
{
    ext4_orphan_info *oi = &EXT4_SB(sb)->s_orphan_info;
    if (!oi->of_blocks)
        return;
    for (int i = 0; i < oi->of_blocks; i++)
        brelse(oi->of_binfo[i].ob_bh);
    kvfree(oi->of_binfo);
    oi->of_binfo = nullptr;
    oi->of_blocks = 0;
}

// Loads and checks every block of the orphan file and counts its free slots. On success the
// buffers stay referenced until ext4_release_orphan_info; on failure everything is released and
// of_blocks is 0 again.
int ext4_init_orphan_info(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_orphan_info *oi = &sbi->s_orphan_info;
    oi->of_blocks = 0;
    oi->of_binfo = nullptr;
    if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_ORPHAN_FILE))
        return 0;
    inode *inode = ext4_iget(sb, le32_to_cpu(sbi->s_es->s_orphan_file_inum), EXT4_IGET_SPECIAL);
    if (IS_ERR(inode)) {
        ext4_msg(sb, KERN_ERR, "get orphan inode failed");
        return int(PTR_ERR(inode));
    }
    int ret = 0, i = 0;
    int inodes_per_ob = ext4_inodes_per_orphan_block(sb);
    // The limit is checked before the size is narrowed to int and used for the allocation.
    if (inode->i_size > s64(EXT4_MAX_ORPHAN_FILE_BLOCKS) << inode->i_blkbits) {
        ext4_msg(sb, KERN_ERR, "orphan file too big: %llu", (unsigned long long)inode->i_size);
        ret = -EFSCORRUPTED;
        goto out_put;
    }
    oi->of_blocks = int(inode->i_size >> inode->i_blkbits);
    // The seed must be in place before the loop below, since ext4_orphan_block_csum reads it.
    oi->of_csum_seed = EXT4_I(inode)->i_csum_seed;
    oi->of_binfo = static_cast<ext4_orphan_block *>(kvmalloc(size_t(oi->of_blocks) * sizeof(ext4_orphan_block), GFP_KERNEL | __GFP_ZERO));
    // An empty file needs no array, so a null pointer is an error only when there are blocks.
    if (oi->of_blocks && !oi->of_binfo) {
        ret = -ENOMEM;
        oi->of_blocks = 0;
        goto out_put;
    }
    for (i = 0; i < oi->of_blocks; i++) {
        buffer_head *bh = ext4_bread(nullptr, inode, u32(i), 0);
        if (IS_ERR_OR_NULL(bh)) {
            // A null buffer means that no block is mapped there, which carries no error code of
            // its own, so -EIO is used.
            ret = bh ? int(PTR_ERR(bh)) : -EIO;
            goto out_free;
        }
        // The buffer is stored before its checks, so the failure path finds it in the array.
        oi->of_binfo[i].ob_bh = bh;
        le32 *tail = orphan_tail(sb, bh->b_data);
        if (le32_to_cpu(tail[0]) != EXT4_ORPHAN_BLOCK_MAGIC) {
            __ext4_error(sb, __func__, __LINE__, false, EFSCORRUPTED, 0, "orphan file block %d: bad magic", i);
            ret = -EIO;
            goto out_free_bh;
        }
        if (ext4_has_metadata_csum(sb) && tail[1] != ext4_orphan_block_csum(sb, bh->b_blocknr, bh->b_data)) {
            __ext4_error(sb, __func__, __LINE__, false, EFSBADCRC, 0, "orphan file block %d: bad checksum", i);
            ret = -EIO;
            goto out_free_bh;
        }
        // Slots still filled from before a crash count as used, so new orphans cannot take them
        // before the cleanup has dealt with them.
        int free = 0;
        for (int j = 0; j < inodes_per_ob; j++)
            if (!le32_to_cpu(orphan_slots(bh)[j]))
                free++;
        atomic_set(&oi->of_binfo[i].ob_free_entries, free);
    }
    iput(inode);
    return 0;
out_free_bh:
    // Block i is already stored when a check fails, so it must be released too. A bad magic in
    // block 2 raises i to 3 and frees blocks 0 to 2; a failed read of block 2 frees only 0 and 1.
    i++;
out_free:
    for (int k = 0; k < i; k++)
        brelse(oi->of_binfo[k].ob_bh);
    kvfree(oi->of_binfo);
    oi->of_binfo = nullptr;
    oi->of_blocks = 0;
out_put:
    iput(inode);
    return ret;
}

// Compares the free counts with the full slot number instead of scanning the slots, so a slot that
// is reserved but not yet filled already makes the file non-empty. Without the feature, or with no
// blocks loaded, the answer is true.
bool ext4_orphan_file_empty(super_block *sb)
{
    ext4_orphan_info *oi = &EXT4_SB(sb)->s_orphan_info;
    if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_ORPHAN_FILE))
        return true;
    int inodes_per_ob = ext4_inodes_per_orphan_block(sb);
    for (int i = 0; i < oi->of_blocks; i++)
        if (atomic_read(&oi->of_binfo[i].ob_free_entries) != inodes_per_ob)
            return false;
    return true;
}

} // namespace vorel
