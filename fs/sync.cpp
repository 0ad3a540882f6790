// Syncing one file-system instance: its dirty inodes and its own metadata, first without
// waiting and then waiting, and the block device under it.
#include <vorel/blkdev.h>
#include <vorel/fs.h>
#include <vorel/sched.h>
#include <vorel/writeback.h>

namespace vorel {

// Writes every dirty inode of the instance, holding a reference to each in turn.
static void write_dirty_inodes(super_block *sb, int wait)
{
    inode *toput = nullptr;
    spin_lock(&sb->s_inode_list_lock);
    for (inode *inode : list_entries(&sb->s_inodes, &inode::i_sb_list)) {
        spin_lock(&inode->inode_spinlock);
        if ((inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE)) || !(inode->i_state & IST_DIRTY_ALL)) {
            spin_unlock(&inode->inode_spinlock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->inode_spinlock);
        spin_unlock(&sb->s_inode_list_lock);
        write_inode_now(inode, wait);
        iput(toput);
        toput = inode;
        cond_resched();
        spin_lock(&sb->s_inode_list_lock);
    }
    spin_unlock(&sb->s_inode_list_lock);
    iput(toput);
}

int sync_filesystem(super_block *sb)
{
    if (sb->s_flags & SBF_RDONLY)
        return 0;
    write_dirty_inodes(sb, 0);
    if (sb->s_op->sync_fs) {
        int ret = sb->s_op->sync_fs(sb, 0);
        if (ret)
            return ret;
    }
    int ret = sync_blockdev_nowait(sb->s_bdev);
    if (ret)
        return ret;
    write_dirty_inodes(sb, 1);
    if (sb->s_op->sync_fs) {
        ret = sb->s_op->sync_fs(sb, 1);
        if (ret)
            return ret;
    }
    return sync_blockdev(sb->s_bdev);
}

} // namespace vorel

namespace vorel {

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    if (!file->f_op->fsync)
        return -EINVAL;
    if (!datasync)
        sync_lazytime(file->f_mapping->host);
    return file->f_op->fsync(file, start, end, datasync);
}

} // namespace vorel
