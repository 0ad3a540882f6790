// Pushing cached data to storage at three levels: the whole system (sync, and the emergency
// sync that runs on the system workqueue), one file-system instance (syncfs and
// sync_filesystem: its inodes and its own metadata, first without waiting and then waiting,
// and the block device under it), and one file or byte range (fsync, fdatasync,
// sync_file_range).  syncfs reports a write-back error of the instance once per open file.
#include <uapi/vorel/fcntl.h>
#include <vorel/blkdev.h>
#include <vorel/errseq.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/syscalls.h>
#include <vorel/workqueue.h>
#include <vorel/writeback.h>
#include <asm/ptrace.h>

namespace vorel {

// ---- One instance -----------------------------------------------------------------------------

int sync_filesystem(super_block *sb)
{
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    if (sb->s_flags & SBF_RDONLY)
        return 0;
    writeback_inodes_sb(sb, WB_REASON_SYNC);
    if (sb->s_op->sync_fs) {
        int ret = sb->s_op->sync_fs(sb, 0);
        if (ret)
            return ret;
    }
    int ret = sync_blockdev_nowait(sb->s_bdev);
    if (ret)
        return ret;
    sync_inodes_sb(sb);
    if (sb->s_op->sync_fs) {
        ret = sb->s_op->sync_fs(sb, 1);
        if (ret)
            return ret;
    }
    return sync_blockdev(sb->s_bdev);
}

static long ksys_syncfs(unsigned int fd)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    super_block *sb = file->f_inode->i_sb;
    down_read(&sb->s_umount);
    int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);
    int ret2 = errseq_check_and_advance(&sb->s_wb_err, &file->f_sb_err);
    fdput(f);
    return ret ? ret : ret2;
}

// ---- The whole system -------------------------------------------------------------------------

static void sync_inodes_one_sb(super_block *sb, void *)
{
    if (!(sb->s_flags & SBF_RDONLY))
        sync_inodes_sb(sb);
}

static void sync_fs_one_sb(super_block *sb, void *arg)
{
    if (!(sb->s_flags & SBF_RDONLY) && !(sb->s_iflags & SBI_SKIP_SYNC) && sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, *static_cast<int *>(arg));
}

void ksys_sync()
{
    int nowait = 0, wait = 1;
    wakeup_flusher_threads(WB_REASON_SYNC);
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
    sync_bdevs(false);
    sync_bdevs(true);
}

static void do_sync_work(work_item *work)
{
    int nowait = 0, wait = 1;
    // Two passes: the first writes most of what is dirty without waiting, the second catches
    // what the first left, the sync slots then waiting.
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    sync_bdevs(false);
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &wait);
    sync_bdevs(false);
    printk("Emergency Sync complete\n");
    kfree(work);
}

void emergency_sync()
{
    auto *work = static_cast<work_item *>(kmalloc(sizeof(work_item), GFP_ATOMIC));
    if (work) {
        INIT_WORK(work, do_sync_work);
        queue_work(system_wq, work);
    }
}

// ---- One file -----------------------------------------------------------------------------------

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    if (!file->f_op->fsync)
        return -EINVAL;
    if (!datasync)
        sync_lazytime(file->f_mapping->host);
    return file->f_op->fsync(file, start, end, datasync);
}

static long do_fsync(unsigned int fd, int datasync)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    long ret = vfs_fsync(fd_file(f), datasync);
    fdput(f);
    return ret;
}

// Page numbers are 32 bits: a byte at or beyond 2^44 cannot be cached.
constexpr loff_t SYNC_RANGE_CACHE_LIMIT = loff_t(1) << 44;
constexpr unsigned SYNC_RANGE_VALID = SYNC_RANGE_WAIT_BEFORE | SYNC_RANGE_WRITE | SYNC_RANGE_WAIT_AFTER;

int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags)
{
    if (flags & ~SYNC_RANGE_VALID)
        return -EINVAL;
    loff_t endbyte = loff_t(u64(offset) + u64(nbytes));
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;
    if (offset >= SYNC_RANGE_CACHE_LIMIT)
        return 0;
    if (endbyte >= SYNC_RANGE_CACHE_LIMIT)
        nbytes = 0;
    endbyte = nbytes == 0 ? OFFSET_MAX : endbyte - 1;

    umode_t mode = file->f_inode->i_mode;
    if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
        return -ESPIPE;
    int ret = 0;
    if (flags & SYNC_RANGE_WAIT_BEFORE) {
        ret = file_fdatawait_range(file, offset, endbyte);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_RANGE_WRITE) {
        if ((flags & SYNC_RANGE_VALID) == SYNC_RANGE_VALID)
            ret = filemap_fdatawrite_range(file->f_mapping, offset, endbyte);
        else
            ret = filemap_flush_range(file->f_mapping, offset, endbyte);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_RANGE_WAIT_AFTER)
        ret = file_fdatawait_range(file, offset, endbyte);
    return ret;
}

int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    int ret = sync_file_range(fd_file(f), offset, nbytes, flags);
    fdput(f);
    return ret;
}

// ---- The table's handlers -------------------------------------------------------------------

long sys_sync(const pt_regs *)
{
    ksys_sync();
    return 0;
}
long sys_syncfs(const pt_regs *r) { return ksys_syncfs(unsigned(r->gpr[3])); }
long sys_fsync(const pt_regs *r) { return do_fsync(unsigned(r->gpr[3]), 0); }
long sys_fdatasync(const pt_regs *r) { return do_fsync(unsigned(r->gpr[3]), 1); }

} // namespace vorel
