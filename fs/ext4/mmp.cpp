// Multi-mount protection of ext4 volumes with the "mmp" feature.  Before a read-write mount the
// MMP block is watched for twice the check interval plus a second; a sequence that changed
// meanwhile means another node uses the volume.  The mount then claims the block with a random
// sequence, waits again and checks it kept it.  While mounted, the "kmmpd-<device>" thread
// rewrites the block every update interval with a new sequence and the time, and checks that
// nobody else wrote it; stopping the thread writes the clean sequence.
#include "ext4.h"

#include <vorel/blkdev.h>
#include <vorel/crc.h>
#include <vorel/err.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/utsname.h>

namespace vorel {

u32 ext4_mmp_csum(super_block *sb, const mmp_struct *mmp)
{
    return crc32c(EXT4_SB(sb)->s_csum_seed, reinterpret_cast<const u8 *>(mmp), __builtin_offsetof(mmp_struct, mmp_checksum));
}

namespace {

bool ext4_mmp_csum_verify(super_block *sb, const mmp_struct *mmp)
{
    if (!ext4_has_metadata_csum(sb))
        return true;
    return le32_to_cpu(mmp->mmp_checksum) == ext4_mmp_csum(sb, mmp);
}

void ext4_mmp_csum_set(super_block *sb, mmp_struct *mmp)
{
    if (!ext4_has_metadata_csum(sb))
        return;
    mmp->mmp_checksum = cpu_to_le32(ext4_mmp_csum(sb, mmp));
}

mmp_struct *mmp_of(buffer_head *bh) { return reinterpret_cast<mmp_struct *>(bh->b_data); }

// Writes the block at once and waits for it.
int write_mmp_block_thawed(super_block *sb, buffer_head *bh)
{
    ext4_mmp_csum_set(sb, mmp_of(bh));
    lock_buffer(bh);
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    submit_bh(REQ_OP_WRITE | REQ_SYNC | REQ_META | REQ_PRIO, bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh))
        return -EIO;
    return 0;
}

// The same inside the write-start protection: nothing is written on a frozen volume.
int write_mmp_block(super_block *sb, buffer_head *bh)
{
    sb_start_write(sb);
    int err = write_mmp_block_thawed(sb, bh);
    sb_end_write(sb);
    return err;
}

// Reads the block from the device, checking its magic and checksum.  The read always goes to
// the device: a cached copy, in the buffer given or in the one the block's cache hands out
// (the thread's own, for the block is cached once), is read again.  On failure the buffer is
// released and *bh is null.
int read_mmp_block(super_block *sb, buffer_head **bh, u64 mmp_block)
{
    int ret;
    if (!*bh) {
        gfp_t gfp = ((mapping_gfp_mask(sb->s_bdev->bd_mapping) & ~__GFP_FS) | __GFP_MOVABLE) | __GFP_NOFAIL;
        *bh = bdev_getblk(sb->s_bdev, mmp_block, unsigned(sb->s_blocksize), gfp);
    }
    if (!*bh) {
        ret = -ENOMEM;
        goto warn_exit;
    }
    clear_buffer_uptodate(*bh);
    ret = ext4_read_bh(*bh, REQ_META | REQ_PRIO);
    if (ret)
        goto warn_exit;
    if (le32_to_cpu(mmp_of(*bh)->mmp_magic) != EXT4_MMP_MAGIC) {
        ret = -EUCLEAN;
        goto warn_exit;
    }
    if (!ext4_mmp_csum_verify(sb, mmp_of(*bh))) {
        ret = -EBADMSG;
        goto warn_exit;
    }
    return 0;
warn_exit:
    brelse(*bh);
    *bh = nullptr;
    ext4_warning(sb, "Error %d while reading MMP block %llu", ret, static_cast<unsigned long long>(mmp_block));
    return ret;
}

void __dump_mmp_msg(super_block *sb, const mmp_struct *mmp, const char *function, unsigned line, const char *msg)
{
    __ext4_warning(sb, function, line, "%s", msg);
    __ext4_warning(sb, function, line,
                   "MMP failure info: last update time: %llu, last update node: %.*s, last update device: %.*s",
                   static_cast<unsigned long long>(le64_to_cpu(mmp->mmp_time)), int(sizeof(mmp->mmp_nodename)),
                   reinterpret_cast<const char *>(mmp->mmp_nodename), int(sizeof(mmp->mmp_bdevname)),
                   reinterpret_cast<const char *>(mmp->mmp_bdevname));
}
#define dump_mmp_msg(sb, mmp, msg) __dump_mmp_msg(sb, mmp, __func__, __LINE__, msg)

// The on-disk update interval.  The mount watches for at least the minimum; the thread takes
// an interval of 0 (never made by the tools) as the minimum too, instead of rewriting the block
// without pause.
unsigned mmp_update_interval(super_block *sb, bool thread)
{
    unsigned i = le16_to_cpu(EXT4_SB(sb)->s_es->s_mmp_update_interval);
    if (thread ? i == 0 : i < EXT4_MMP_MIN_CHECK_INTERVAL)
        return EXT4_MMP_MIN_CHECK_INTERVAL;
    return i;
}

int kmmpd(void *data)
{
    super_block *sb = static_cast<super_block *>(data);
    ext4_sb_info *sbi = EXT4_SB(sb);
    buffer_head *bh = sbi->s_mmp_bh;
    mmp_struct *mmp = mmp_of(bh);
    u64 mmp_block = le64_to_cpu(sbi->s_es->s_mmp_block);
    unsigned update_interval = mmp_update_interval(sb, true);
    u32 seq = 0;
    unsigned long failed_writes = 0;
    int retval = 0;

    mmp->mmp_time = cpu_to_le64(u64(ktime_get_real_seconds()));
    unsigned long check_interval = EXT4_MMP_CHECK_MULT * update_interval;
    if (check_interval < EXT4_MMP_MIN_CHECK_INTERVAL)
        check_interval = EXT4_MMP_MIN_CHECK_INTERVAL;
    mmp->mmp_check_interval = cpu_to_le16(u16(check_interval));
    memcpy(mmp->mmp_nodename, init_uts_ns.name.nodename, sizeof(mmp->mmp_nodename));

    while (!kthread_should_stop() && !ext4_emergency_state(sb)) {
        if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP)) {
            ext4_warning(sb, "kmmpd being stopped since MMP feature has been disabled.");
            goto wait_to_exit;
        }
        if (++seq > EXT4_MMP_SEQ_MAX)
            seq = 1;
        mmp->mmp_seq = cpu_to_le32(seq);
        mmp->mmp_time = cpu_to_le64(u64(ktime_get_real_seconds()));
        unsigned long last_update_time = jiffies;
        retval = write_mmp_block(sb, bh);
        if (retval) {
            if (failed_writes % 60 == 0)
                ext4_error_err(sb, -retval, "Error writing to MMP block");
            failed_writes++;
        }
        unsigned long diff = jiffies - last_update_time;
        if (diff < update_interval * HZ)
            schedule_timeout_interruptible(long(update_interval * HZ - diff));
        diff = jiffies - last_update_time;
        if (diff > check_interval * HZ) {
            // The block's cache holds one buffer for it, the thread's own: what the thread
            // wrote is kept aside for the comparison with what the device now holds.
            le32 written_seq = mmp->mmp_seq;
            u8 written_node[sizeof(mmp->mmp_nodename)];
            memcpy(written_node, mmp->mmp_nodename, sizeof(written_node));
            buffer_head *bh_check = nullptr;
            retval = read_mmp_block(sb, &bh_check, mmp_block);
            if (retval) {
                ext4_error_err(sb, -retval, "error reading MMP data: %d", retval);
                goto wait_to_exit;
            }
            mmp_struct *mmp_check = mmp_of(bh_check);
            if (written_seq != mmp_check->mmp_seq ||
                memcmp(written_node, mmp_check->mmp_nodename, sizeof(written_node))) {
                dump_mmp_msg(sb, mmp_check,
                             "Error while updating MMP info. The filesystem seems to have been multiply mounted.");
                ext4_error_err(sb, EBUSY, "abort");
                put_bh(bh_check);
                retval = -EBUSY;
                goto wait_to_exit;
            }
            put_bh(bh_check);
        }
        check_interval = EXT4_MMP_CHECK_MULT * diff / HZ;
        if (check_interval > EXT4_MMP_MAX_UPDATE_INTERVAL)
            check_interval = EXT4_MMP_MAX_UPDATE_INTERVAL;
        if (check_interval < EXT4_MMP_MIN_CHECK_INTERVAL)
            check_interval = EXT4_MMP_MIN_CHECK_INTERVAL;
        mmp->mmp_check_interval = cpu_to_le16(u16(check_interval));
    }
    // A normal end: the volume is left clean for the next mount.
    mmp->mmp_seq = cpu_to_le32(EXT4_MMP_SEQ_CLEAN);
    mmp->mmp_time = cpu_to_le64(u64(ktime_get_real_seconds()));
    retval = write_mmp_block(sb, bh);
wait_to_exit:
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
    }
    set_current_state(TASK_RUNNING);
    return retval;
}

// Sleeps wait_time seconds, reads the block again and checks that it still holds seq: 0,
// -ETIMEDOUT when a signal ended the sleep, -EBUSY when another node wrote meanwhile, or the
// read's error (the buffer then released).
int mmp_watch(super_block *sb, buffer_head **bh, u64 mmp_block, u32 seq, unsigned wait_time, const char *interrupted)
{
    if (schedule_timeout_interruptible(long(HZ * wait_time)) != 0) {
        ext4_warning(sb, "%s", interrupted);
        return -ETIMEDOUT;
    }
    int retval = read_mmp_block(sb, bh, mmp_block);
    if (retval)
        return retval;
    mmp_struct *mmp = mmp_of(*bh);
    if (seq != le32_to_cpu(mmp->mmp_seq)) {
        dump_mmp_msg(sb, mmp, "Device is already active on another node.");
        return -EBUSY;
    }
    return 0;
}

// A new sequence number, uniformly below the checker's value.
u32 mmp_new_seq() { return get_random_u32_below(EXT4_MMP_SEQ_FSCK); }

} // namespace

void ext4_stop_mmpd(ext4_sb_info *sbi)
{
    if (sbi->s_mmp_tsk) {
        kthread_stop(sbi->s_mmp_tsk);
        brelse(sbi->s_mmp_bh);
        sbi->s_mmp_bh = nullptr;
        sbi->s_mmp_tsk = nullptr;
    }
}

int ext4_multi_mount_protect(super_block *sb, u64 mmp_block)
{
    ext4_super_block *es = EXT4_SB(sb)->s_es;
    buffer_head *bh = nullptr;
    mmp_struct *mmp;
    u32 seq;
    unsigned wait_time = 0;
    int retval;

    if (mmp_block < le32_to_cpu(es->s_first_data_block) || mmp_block >= ext4_blocks_count(sb)) {
        ext4_warning(sb, "Invalid MMP block in superblock");
        retval = -EINVAL;
        goto failed;
    }
    retval = read_mmp_block(sb, &bh, mmp_block);
    if (retval)
        goto failed;
    mmp = mmp_of(bh);
    {
        unsigned interval = mmp_update_interval(sb, false);
        if (le16_to_cpu(mmp->mmp_check_interval) > interval)
            interval = le16_to_cpu(mmp->mmp_check_interval);
        seq = le32_to_cpu(mmp->mmp_seq);
        if (seq == EXT4_MMP_SEQ_CLEAN)
            goto skip;
        if (seq == EXT4_MMP_SEQ_FSCK) {
            dump_mmp_msg(sb, mmp, "fsck is running on the filesystem");
            retval = -EBUSY;
            goto failed;
        }
        wait_time = interval * 2 + 1;
        if (wait_time > interval + 60)
            wait_time = interval + 60;
    }
    // The block is in use or was left so by a node that stopped: watch it for a while.
    if (wait_time > EXT4_MMP_MIN_CHECK_INTERVAL * 4)
        ext4_warning(sb, "MMP interval %u higher than expected, please wait.\n", wait_time * 2);
    retval = mmp_watch(sb, &bh, mmp_block, seq, wait_time, "MMP startup interrupted, failing mount\n");
    if (retval)
        goto failed;
    mmp = mmp_of(bh);
skip:
    // Claim the block, then check after the same wait that nobody else did.
    seq = mmp_new_seq();
    mmp->mmp_seq = cpu_to_le32(seq);
    // The mount holds the unmount lock: no freeze protection is needed (nor possible).
    retval = write_mmp_block_thawed(sb, bh);
    if (retval)
        goto failed;
    retval = mmp_watch(sb, &bh, mmp_block, seq, wait_time, "MMP startup interrupted, failing mount");
    if (retval)
        goto failed;
    mmp = mmp_of(bh);
    {
        ext4_sb_info *sbi = EXT4_SB(sb);
        sbi->s_mmp_bh = bh;
        snprintf(reinterpret_cast<char *>(mmp->mmp_bdevname), sizeof(mmp->mmp_bdevname), "%pg", bh->b_bdev);
        task_struct *t = kthread_create(kmmpd, sb, "kmmpd-%.*s", int(sizeof(mmp->mmp_bdevname)),
                                        reinterpret_cast<const char *>(mmp->mmp_bdevname));
        if (IS_ERR(t)) {
            sbi->s_mmp_tsk = nullptr;
            sbi->s_mmp_bh = nullptr;
            ext4_warning(sb, "Unable to create kmmpd thread for %s.", sb->s_id);
            retval = -ENOMEM;
            goto failed;
        }
        sbi->s_mmp_tsk = t;
        wake_up_process(t);
    }
    return 0;
failed:
    brelse(bh);
    return retval;
}

} // namespace vorel
