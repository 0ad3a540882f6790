// Opening the journal of a volume at mount: in one of its inodes or on a separate device
// formatted as an external journal; the load (an empty log, or one wiped when the volume does
// not need recovery); the error information the load must not change; the journal's features
// and the data mode after the options; and the routines remount and freeze share with it.
#include "ext4.h"

#include <vorel/blkdev.h>
#include <vorel/fs.h>
#include <vorel/iocontext.h>
#include <vorel/ioprio.h>
#include <vorel/kdev_t.h>
#include <vorel/namei.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The error fields of the superblock from s_error_count on (0x194 .. 0x200).
constexpr size_t EXT4_ERROR_INFO_OFFSET = 0x194;
constexpr size_t EXT4_ERROR_INFO_LEN = 108;

// Counts the journal device only once ext4_open_dev_journal has stored it in sbi, so call this
// after the journal is opened. With a journal inside the volume, s_journal_bdev is null and the
// volume's own device decides alone.
bool any_bdev_read_only(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    return bdev_read_only(sb->s_bdev) || (sbi->s_journal_bdev && bdev_read_only(sbi->s_journal_bdev));
}

// Translates a block number within the journal inode into a block of the volume, in place. A
// journal without an inode leaves the number as it is.
int ext4_journal_bmap(jbd2_journal *journal, u64 *block)
{
    if (!journal->j_inode)
        return 0;
    ext4_map_record map = {};
    // The lookup passes no handle and no flags, so it only reads the existing mapping and
    // allocates nothing.
    map.m_lblk = u32(*block);
    map.m_len = 1;
    int ret = ext4_map_blocks(nullptr, journal->j_inode, &map, 0);
    if (ret <= 0) {
        printk(KERN_CRIT "%s: journal bmap failed: block %llu ret %d\n", journal->j_inode->i_sb->s_id,
               (unsigned long long)*block, ret);
        // A result of 0 means a hole. Returned as it is, it would read as success with *block
        // untranslated, so it becomes -EFSCORRUPTED.
        ret = ret ? ret : -EFSCORRUPTED;
        jbd2_journal_abort(journal, ret);
        return ret;
    }
    *block = map.m_pblk;
    return 0;
}

} // namespace

// Both openers call this before the log is loaded, so the load already sees the barrier choice of
// this mount.
void ext4_init_journal_params(super_block *sb, jbd2_journal *journal)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    journal->j_commit_interval = sbi->s_commit_interval;
    journal->j_min_batch_time = sbi->s_min_batch_time;
    journal->j_max_batch_time = sbi->s_max_batch_time;
    // j_flags is changed by read-modify-write, so without the lock a concurrent change to another
    // bit could be lost.
    write_lock(&journal->j_state_lock);
    if (test_opt(sb, EXT4_MOUNT_BARRIER))
        journal->j_flags |= JBD2_BARRIER;
    else
        journal->j_flags &= ~JBD2_BARRIER;
    // Every commit records where the log head is, so the next load continues there.
    journal->j_flags |= JBD2_CYCLE_RECORD;
    write_unlock(&journal->j_state_lock);
    ext4_fc_init(sb, journal);
}

// Returns the inode with a reference the caller must drop or pass on to a journal. Failures come
// back as error pointers, not null.
inode *ext4_get_journal_inode(super_block *sb, unsigned journal_inum)
{
    inode *journal_inode = ext4_iget(sb, journal_inum, EXT4_IGET_SPECIAL);
    if (IS_ERR(journal_inode)) {
        ext4_msg(sb, KERN_ERR, "no journal found");
        return journal_inode;
    }
    if (!inode_nlink(journal_inode)) {
        // Dropping the last reference to an inode with no links would start its deletion. Marking
        // it bad first keeps iput from freeing blocks on the strength of a corrupt inode.
        make_bad_inode(journal_inode);
        iput(journal_inode);
        ext4_msg(sb, KERN_ERR, "journal inode is deleted");
        return ERR_PTR<inode>(-EFSCORRUPTED);
    }
    if (!S_ISREG(journal_inode->i_mode) || (EXT4_I(journal_inode)->i_flags & EXT4_ENCRYPT_FL)) {
        ext4_msg(sb, KERN_ERR, "invalid journal inode");
        iput(journal_inode);
        return ERR_PTR<inode>(-EFSCORRUPTED);
    }
    return journal_inode;
}

// On success the inode reference stays with the returned journal; if the journal cannot be
// created, the reference is dropped here.
static jbd2_journal *ext4_open_inode_journal(super_block *sb, unsigned journal_inum)
{
    inode *journal_inode = ext4_get_journal_inode(sb, journal_inum);
    if (IS_ERR(journal_inode))
        return ERR_PTR<jbd2_journal>(int(PTR_ERR(journal_inode)));
    jbd2_journal *journal = jbd2_journal_init_inode(journal_inode);
    if (IS_ERR(journal)) {
        ext4_msg(sb, KERN_ERR, "Could not load journal inode");
        iput(journal_inode);
        return journal;
    }
    journal->j_private = sb;
    // Has to be in place before the load, which needs to find the log's blocks through the inode's
    // mapping.
    journal->j_bmap = ext4_journal_bmap;
    ext4_init_journal_params(sb, journal);
    return journal;
}

// Checks the external device step by step before building a journal on it. Until the final
// assignments to sbi this function owns bdev_file, and each failure after the open releases it
// through the labels at the end.
static jbd2_journal *ext4_open_dev_journal(super_block *sb, u32 j_dev)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Unpacks the packed device number, whose minor is split around the major. For example, 0x0811
    // gives 8:17, and 0x00100811 gives 8:273, as its upper bits add 0x100 to the minor 0x11.
    unsigned major = (j_dev >> 8) & 0xfff, minor = (j_dev & 0xff) | ((j_dev >> 12) & 0xfff00);
    struct file *bdev_file =
        bdev_file_open_by_dev(MKDEV(major, minor), BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_RESTRICT_WRITES, sb,
                              &super_holder_ops);
    if (IS_ERR(bdev_file)) {
        ext4_msg(sb, KERN_ERR, "failed to open journal device unknown-block(%u,%u) %ld", major, minor,
                 PTR_ERR(bdev_file));
        return ERR_PTR<jbd2_journal>(int(PTR_ERR(bdev_file)));
    }
    block_device *bdev = file_bdev(bdev_file);
    int blocksize = int(sb->s_blocksize);
    // This value serves the block size check; later failures set their own. The variables below
    // are declared without initialisers because C++ does not let a goto jump over an
    // initialisation.
    int errno_ = -EINVAL;
    buffer_head *bh = nullptr;
    jbd2_journal *journal;
    u64 start, len;
    u64 sb_block;
    unsigned long offset;
    ext4_super_block *es;
    if (unsigned(blocksize) < bdev_logical_block_size(bdev)) {
        ext4_msg(sb, KERN_ERR, "blocksize too small for journal device");
        goto out_bdev;
    }
    // The superblock lies 1024 bytes into the device. With 1024-byte blocks that is block 1,
    // offset 0; with 4096-byte blocks it is block 0, offset 1024.
    sb_block = EXT4_MIN_BLOCK_SIZE / unsigned(blocksize);
    offset = EXT4_MIN_BLOCK_SIZE % unsigned(blocksize);
    set_blocksize(bdev_file, blocksize);
    bh = __bread(bdev, sb_block, unsigned(blocksize));
    if (!bh) {
        ext4_msg(sb, KERN_ERR, "couldn't read superblock of external journal");
        errno_ = -EIO;
        goto out_bdev;
    }
    es = reinterpret_cast<ext4_super_block *>(bh->b_data + offset);
    // The magic alone is not enough: an ordinary ext4 volume carries it too. The JOURNAL_DEV
    // feature is what marks the device as an external journal.
    if (le16_to_cpu(es->s_magic) != EXT4_SUPER_MAGIC ||
        !(le32_to_cpu(es->s_feature_incompat) & EXT4_FEATURE_INCOMPAT_JOURNAL_DEV)) {
        ext4_msg(sb, KERN_ERR, "external journal has bad superblock");
        errno_ = -EFSCORRUPTED;
        goto out_bh;
    }
    // The journal device's own feature bits, not those of the volume being mounted, tell whether
    // its superblock has a checksum to verify.
    if ((le32_to_cpu(es->s_feature_ro_compat) & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) &&
        !ext4_superblock_csum_verify(es)) {
        ext4_msg(sb, KERN_ERR, "external journal has corrupt superblock");
        errno_ = -EFSCORRUPTED;
        goto out_bh;
    }
    // Device numbers can change between mounts, so the UUID stored in the volume's superblock is
    // what ties it to this particular journal.
    if (memcmp(sbi->s_es->s_journal_uuid, es->s_uuid, 16)) {
        ext4_msg(sb, KERN_ERR, "journal UUID does not match");
        errno_ = -EFSCORRUPTED;
        goto out_bh;
    }
    // The log begins in the block after the superblock: block 2 with 1024-byte blocks, block 1
    // with 4096-byte ones.
    start = sb_block + 1;
    // Read the length before brelse, because es points into the buffer.
    len = ext4_blocks_count(es, le32_to_cpu(es->s_feature_incompat) & EXT4_FEATURE_INCOMPAT_64BIT);
    brelse(bh);
    bh = nullptr;
    journal = jbd2_journal_init_dev(bdev, sb->s_bdev, start, int(len), blocksize);
    if (IS_ERR(journal)) {
        ext4_msg(sb, KERN_ERR, "failed to create device journal");
        errno_ = int(PTR_ERR(journal));
        goto out_bdev;
    }
    // The journal superblock is big-endian, unlike the little-endian ext4 superblock read above.
    if (be32_to_cpu(journal->j_superblock->s_nr_users) != 1) {
        ext4_msg(sb, KERN_ERR, "External journal has more than one user (unsupported) - %d",
                 int(be32_to_cpu(journal->j_superblock->s_nr_users)));
        errno_ = -EINVAL;
        // The journal still refers to the device, so it goes before the file is released.
        jbd2_journal_destroy(journal);
        goto out_bdev;
    }
    journal->j_private = sb;
    // From here sbi owns the open file, and ext4_journal_close_dev is what releases it.
    sbi->s_journal_bdev_file = bdev_file;
    sbi->s_journal_bdev = bdev;
    ext4_init_journal_params(sb, journal);
    return journal;
// Falls through to out_bdev, so a failure with the buffer held releases both the buffer and the
// device.
out_bh:
    brelse(bh);
out_bdev:
    bdev_fput(bdev_file);
    return ERR_PTR<jbd2_journal>(errno_);
}

// Closes an external journal's device once its journal is gone.
void ext4_journal_close_dev(ext4_sb_info *sbi)
{
    // Makes the call harmless for a journal inside the volume and for a second call, since the
    // pointers are cleared at the end.
    if (!sbi->s_journal_bdev_file)
        return;
    // Dirty buffers are written out first, because invalidate_bdev drops only clean ones.
    sync_blockdev(sbi->s_journal_bdev);
    invalidate_bdev(sbi->s_journal_bdev);
    bdev_fput(sbi->s_journal_bdev_file);
    sbi->s_journal_bdev_file = nullptr;
    sbi->s_journal_bdev = nullptr;
}

static void ext4_destroy_loading_journal(ext4_sb_info *sbi, jbd2_journal *journal)
{
    // Nothing of a failed load may be written: the journal is torn down as aborted.
    jbd2_journal_abort(journal, -EIO);
    jbd2_journal_destroy(journal);
    sbi->s_journal = nullptr;
    ext4_journal_close_dev(sbi);
}

// Returns 0 with s_journal set, or a negative error with the journal destroyed and any external
// device closed. The caller has nothing to undo after a failure.
static int ext4_load_journal(super_block *sb, ext4_super_block *es, u32 journal_devnum)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned journal_inum = le32_to_cpu(es->s_journal_inum);
    u32 journal_dev;
    // A device number given at mount wins over the stored one. With 0x0811 stored and 0x0821
    // given, 0x0821 is opened, and it is written to the superblock only after the load has
    // succeeded.
    if (journal_devnum && journal_devnum != le32_to_cpu(es->s_journal_dev)) {
        ext4_msg(sb, KERN_INFO, "external journal device major/minor numbers have changed");
        journal_dev = journal_devnum;
    } else {
        journal_dev = le32_to_cpu(es->s_journal_dev);
    }
    // This also rejects a device given at mount for a volume that has a journal inode.
    if (journal_inum && journal_dev) {
        ext4_msg(sb, KERN_ERR, "filesystem has both journal inode and journal device!");
        return -EINVAL;
    }
    jbd2_journal *journal;
    if (journal_inum)
        journal = ext4_open_inode_journal(sb, journal_inum);
    else if (journal_dev)
        journal = ext4_open_dev_journal(sb, journal_dev);
    else
        journal = ERR_PTR<jbd2_journal>(-EINVAL);
    if (IS_ERR(journal))
        return int(PTR_ERR(journal));

    int err;
    // Must follow the open, which is what makes an external journal device known to sbi.
    bool really_read_only = any_bdev_read_only(sb);
    if (journal_dev && bdev_read_only(journal->j_dev) && !(sb->s_flags & SBF_RDONLY)) {
        ext4_msg(sb, KERN_ERR, "journal device read-only, try mounting with '-o ro'");
        err = -EROFS;
        goto err_out;
    }
    // Replay has to write even when the mount is read-only. The read-only flag alone does not
    // prevent that; a device that refuses writes does.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & SBF_RDONLY)) {
        ext4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
        if (really_read_only) {
            ext4_msg(sb, KERN_ERR, "write access unavailable, cannot proceed (try mounting with noload)");
            err = -EROFS;
            goto err_out;
        }
        ext4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
    }
    if (!(journal->j_flags & JBD2_BARRIER))
        ext4_msg(sb, KERN_INFO, "barriers disabled");
    // Without the RECOVER feature whatever is in the log is not needed, so it is discarded instead
    // of replayed. On a read-only device the wipe is told not to write.
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER))
        err = jbd2_journal_wipe(journal, !really_read_only);
    else
        err = 0;
    if (!err) {
        // The copy is taken before the load because replay may overwrite the block holding the
        // superblock with an older version.
        u8 save[EXT4_ERROR_INFO_LEN];
        u8 *info = reinterpret_cast<u8 *>(es) + EXT4_ERROR_INFO_OFFSET;
        memcpy(save, info, sizeof save);
        err = jbd2_journal_load(journal);
        // The fast-commit log has been replayed with the journal.
        ext4_fc_replay_cleanup(sb);
        bool restored = false;
        if (!err && memcmp(info, save, sizeof save)) {
            // A replay that rewrote the superblock keeps the error record of this mount.
            memcpy(info, save, sizeof save);
            restored = true;
        }
        // Remembering the state before the error bit is merged in avoids a needless write. If
        // s_state is 1 and the mount state has the error bit 2, the result is 3 and the superblock
        // is committed; if it was already 3, nothing changed.
        u16 state = le16_to_cpu(es->s_state);
        es->s_state |= cpu_to_le16(sbi->s_mount_state & EXT4_ERROR_FS);
        if (!err && !really_read_only && (restored || state != le16_to_cpu(es->s_state)))
            err = ext4_commit_super(sb);
    }
    if (err) {
        ext4_msg(sb, KERN_ERR, "error loading journal");
        goto err_out;
    }
    // Set before the next call, which finds the journal through sbi.
    sbi->s_journal = journal;
    err = ext4_clear_journal_err(sb, es);
    if (err) {
        sbi->s_journal = nullptr;
        goto err_out;
    }
    if (!really_read_only && journal_devnum && journal_devnum != le32_to_cpu(es->s_journal_dev)) {
        es->s_journal_dev = cpu_to_le32(journal_devnum);
        ext4_commit_super(sb);
    }
    // journal_inum was read before the load, so the two can differ when replay has rewritten the
    // superblock. The number actually used is put back.
    if (!really_read_only && journal_inum && journal_inum != le32_to_cpu(es->s_journal_inum)) {
        es->s_journal_inum = cpu_to_le32(journal_inum);
        ext4_commit_super(sb);
    }
    return 0;
err_out:
    ext4_destroy_loading_journal(sbi, journal);
    return err;
}

// Returns nonzero for success and 0 for failure, as jbd2_journal_set_features does, and not an
// errno.
static int set_journal_csum_feature_set(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    int compat = 0, incompat = 0;
    if (ext4_has_metadata_csum(sb))
        incompat = int(JBD2_FEATURE_INCOMPAT_CSUM_V3);
    else
        compat = int(JBD2_FEATURE_COMPAT_CHECKSUM);
    // Old checksum features are cleared first, so that a style left by an earlier mount does not
    // remain beside the one chosen now.
    jbd2_journal_clear_features(sbi->s_journal, JBD2_FEATURE_COMPAT_CHECKSUM, 0,
                                JBD2_FEATURE_INCOMPAT_CSUM_V3 | JBD2_FEATURE_INCOMPAT_CSUM_V2);
    int ret = 1;
    // An asynchronous commit does not wait for the log blocks before writing the commit block, so
    // replay needs checksums to recognise an incomplete transaction. That is why this branch sets
    // both features together.
    if (test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
        ret = jbd2_journal_set_features(sbi->s_journal, unsigned(compat), 0,
                                        JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT | unsigned(incompat));
    } else if (test_opt(sb, EXT4_MOUNT_JOURNAL_CHECKSUM)) {
        ret = jbd2_journal_set_features(sbi->s_journal, unsigned(compat), 0, unsigned(incompat));
        jbd2_journal_clear_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
    } else {
        jbd2_journal_clear_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
    }
    return ret;
}

// After the load, each failure ends in -EINVAL with the journal destroyed. The checks come before
// the I/O priority and the data callbacks, which are set only on a journal that is kept.
int ext4_load_and_init_journal(super_block *sb, ext4_super_block *es, ext4_fs_context *ctx)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // A failed load has already cleaned up after itself, so its error is returned directly and not
    // through out.
    int err = ext4_load_journal(sb, es, ctx->journal_devnum);
    if (err)
        return err;
    // Without this feature the log cannot record block numbers that need more than 32 bits.
    if (ext4_has_feature_64bit(sb) && !jbd2_journal_set_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_64BIT)) {
        ext4_msg(sb, KERN_ERR, "Failed to set 64-bit journal feature");
        goto out;
    }
    if (!set_journal_csum_feature_set(sb)) {
        ext4_msg(sb, KERN_ERR, "Failed to set journal checksum feature set");
        goto out;
    }
    if (test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) &&
        !jbd2_journal_set_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT)) {
        ext4_msg(sb, KERN_ERR, "Failed to set fast commit journal feature");
        goto out;
    }
    switch (sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) {
    case 0:
        // No mode asked for: ordered where the journal can revoke blocks, else every block
        // journalled; the choice is the default and not shown among the options.
        if (jbd2_journal_check_available_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE)) {
            set_opt(sb, EXT4_MOUNT_ORDERED_DATA);
            sbi->s_def_mount_opt |= EXT4_MOUNT_ORDERED_DATA;
        } else {
            set_opt(sb, EXT4_MOUNT_JOURNAL_DATA);
            sbi->s_def_mount_opt |= EXT4_MOUNT_JOURNAL_DATA;
        }
        break;
    case EXT4_MOUNT_ORDERED_DATA:
    case EXT4_MOUNT_WRITEBACK_DATA:
        // In these modes data bypasses the log. If a freed metadata block is reused for data,
        // replay could overwrite that data with the old logged copy unless a revoke record
        // prevents it.
        if (!jbd2_journal_check_available_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE)) {
            ext4_msg(sb, KERN_ERR, "Journal does not support requested data journaling mode");
            goto out;
        }
        break;
    // Full data journalling lands here and needs no revoke support.
    default:
        break;
    }
    // Tested after the switch so that it also covers the default. Asking for journal_async_commit
    // with no data mode, on a journal that can revoke, selects ordered and is refused here.
    if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA &&
        test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
        ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
        goto out;
    }
    set_task_ioprio(sbi->s_journal->j_task, int(ctx->journal_ioprio));
    sbi->s_journal->j_submit_inode_data_buffers = ext4_journal_submit_inode_data_buffers;
    sbi->s_journal->j_finish_inode_data_buffers = ext4_journal_finish_inode_data_buffers;
    return 0;
out:
    ext4_journal_destroy(sbi, sbi->s_journal);
    ext4_journal_close_dev(sbi);
    return -EINVAL;
}

// Moves an error recorded in the journal into the filesystem's superblock. The journal must
// already be in s_journal.
int ext4_clear_journal_err(super_block *sb, ext4_super_block *es)
{
    if (!ext4_has_feature_journal(sb)) {
        ext4_error(sb, "Journal got removed while the fs was mounted!");
        return -EFSCORRUPTED;
    }
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    int j_errno = jbd2_journal_errno(journal);
    if (j_errno) {
        char nbuf[16];
        const char *errstr = ext4_decode_error(sb, j_errno, nbuf);
        ext4_warning(sb, "Filesystem error recorded from previous mount: %s", errstr);
        EXT4_SB(sb)->s_mount_state |= EXT4_ERROR_FS;
        es->s_state |= cpu_to_le16(EXT4_ERROR_FS);
        // The superblock is written before the journal's record is cleared. A crash or failed
        // write in between leaves the error in the journal, to be found at the next mount.
        int err = ext4_commit_super(sb);
        if (err)
            return err;
        ext4_warning(sb, "Marked fs in need of filesystem check.");
        // Clears the error in memory; the next call carries that to the journal's superblock on
        // disk.
        jbd2_journal_clear_err(journal);
        jbd2_journal_update_sb_errno(journal);
    }
    return 0;
}

// Empties the log and, on a read-only mount, drops the flags that call for recovery. Having
// neither the journal feature nor a journal counts as success.
int ext4_mark_recovery_complete(super_block *sb, ext4_super_block *es)
{
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    if (!ext4_has_feature_journal(sb)) {
        if (journal) {
            ext4_error(sb, "Journal got removed while the fs was mounted!");
            return -EFSCORRUPTED;
        }
        return 0;
    }
    // Holds off new updates until the flags are dealt with, so the log stays empty from the flush
    // onwards.
    jbd2_journal_lock_updates(journal);
    int err = jbd2_journal_flush(journal, 0);
    // A writable mount keeps RECOVER, since its log will fill again and a crash would then need
    // replay.
    if (err >= 0 && (sb->s_flags & SBF_RDONLY) &&
        (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER) ||
         ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT))) {
        // Clearing ORPHAN_PRESENT while entries remain would hide them from the next mount, so
        // both flags stay set and an error is returned.
        if (!ext4_orphan_file_empty(sb)) {
            ext4_error(sb, "Orphan file not empty on read-only fs.");
            err = -EFSCORRUPTED;
        } else {
            es->s_feature_incompat &= cpu_to_le32(~EXT4_FEATURE_INCOMPAT_RECOVER);
            es->s_feature_ro_compat &= cpu_to_le32(~EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
            ext4_commit_super(sb);
        }
    }
    jbd2_journal_unlock_updates(journal);
    return err;
}

} // namespace vorel
