// A mounted FAT volume outside its files: the volume-dirty bit of the boot sector, remount,
// unmount, statfs, and the message and error routines every FAT file uses.
#include <vorel/blkdev.h>
#include <vorel/errno.h>
#include <vorel/panic.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>

#include "fat.h"

namespace vorel {

// The caller's format and arguments travel as one va_format, which printk expands through %pV.
// Prefix, message and newline therefore go out in a single call and are not split by other output.
void _fat_msg(super_block *sb, const char *level, const char *fmt, ...)
{
    va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    printk("%sFAT-fs (%s): %pV\n", level, sb->s_id, &vaf);
    va_end(args);
}

// The report flag silences only the message; the policy from the mount options below applies
// either way. When neither panic nor read-only was chosen, the function simply returns.
void __fat_fs_error(super_block *sb, int report, const char *fmt, ...)
{
    fat_options *opts = &FAT_SB(sb)->options;
    if (report) {
        va_format vaf;
        va_list args;
        va_start(args, fmt);
        vaf.fmt = fmt;
        vaf.va = &args;
        fat_msg(sb, KERN_ERR, "error, %pV", &vaf);
        va_end(args);
    }

    if (opts->errors == FAT_ERRORS_PANIC) {
        panic("FAT-fs (%s): fs panic from previous error\n", sb->s_id);
    } else if (opts->errors == FAT_ERRORS_RO && !(sb->s_flags & SBF_RDONLY)) {
        // The flag also makes a later unforced fat_set_state return early, so unmount then leaves
        // the dirty bit as it is on disk. The test above keeps repeated errors from printing this
        // message again.
        sb->s_flags |= SBF_RDONLY;
        fat_msg(sb, KERN_ERR, "Filesystem has been set read-only");
    }
}

void fat_set_state(super_block *sb, unsigned int set, unsigned int force)
{
    fat_sb_info *sbi = FAT_SB(sb);

    // Nothing is written on a read-only volume unless forced.
    if ((sb->s_flags & SBF_RDONLY) && !force)
        return;

    // A volume found dirty stays dirty.
    if (sbi->was_dirty) {
        if (set)
            fat_msg(sb, KERN_WARNING,
                    "Volume was not properly unmounted. Some data may be corrupt. Please run fsck.");
        return;
    }

    buffer_head *bh = sb_bread(sb, 0);
    if (bh == nullptr) {
        fat_msg(sb, KERN_ERR, "unable to read boot sector to mark fs as dirty");
        return;
    }
    auto *b = reinterpret_cast<fat_boot_sector *>(bh->b_data);
    u8 *state = is_fat32(sbi) ? &b->fat32.state : &b->fat16.state;
    if (set)
        *state |= FAT_STATE_DIRTY;
    else
        *state &= u8(~FAT_STATE_DIRTY);
    mark_buffer_dirty(bh);
    // The write is waited for, so the boot sector carries the new state before the caller goes on.
    sync_dirty_buffer(bh);
    brelse(bh);
}

int fat_reconfigure(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    bool new_rdonly;

    fc->sb_flags |= SBF_NODIRATIME | (sbi->options.vfat_names ? 0 : SBF_NOATIME);

    sync_filesystem(sb);

    // The dirty bit follows the read-only state.
    new_rdonly = fc->sb_flags & SBF_RDONLY;
    // The superblock still holds the old flags here. Going read-only, an unforced clear still gets
    // past the check in fat_set_state; going read-write, the volume still counts as read-only, so
    // the set must be forced.
    if (new_rdonly != bool(sb->s_flags & SBF_RDONLY)) {
        if (new_rdonly)
            fat_set_state(sb, 0, 0);
        else
            fat_set_state(sb, 1, 1);
    }
    return 0;
}

static void delayed_free(rcu_head *p)
{
    fat_sb_info *sbi = container_of(p, fat_sb_info, rcu);
    unload_nls(sbi->codepage_table);
    unload_nls(sbi->io_charset_table);
    fat_reset_iocharset(&sbi->options);
    kfree(sbi);
}

void fat_put_super(super_block *sb)
{
    fat_sb_info *sbi = FAT_SB(sb);

    fat_set_state(sb, 0, 0);

    iput(sbi->fsinfo_inode);
    iput(sbi->fat_inode);

    // Path walks under RCU may still be folding names through the charset table, so the tables and
    // sbi are freed only after a grace period.
    call_rcu(&sbi->rcu, delayed_free);
}

int fat_statfs(dentry *dentry, kstatfs *buf)
{
    super_block *sb = dentry->d_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    u64 id = new_encode_dev(sb->s_bdev->bd_dev);

    // A count that cannot be trusted is made first.
    if (sbi->free_clusters == 0xffffffff || !sbi->free_clusters_valid) {
        int err = fat_count_free_clusters(dentry->d_sb);
        if (err)
            return err;
    }

    buf->f_type = u32(dentry->d_sb->s_magic);
    buf->f_bsize = s32(sbi->cluster_size);
    buf->f_blocks = sbi->max_cluster - FAT_START_ENT;
    buf->f_bfree = sbi->free_clusters;
    buf->f_bavail = sbi->free_clusters;
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_fsid.val[0] = u32(id);
    buf->f_fsid.val[1] = u32(id >> 32);
    // This gives 255 * 6 = 1530 with long names and 12 * 6 = 72 without.
    buf->f_namelen = (sbi->options.vfat_names ? 255 : 12) * 6;
    return 0;
}

} // namespace vorel
