// Writes of regular files and block devices through the page cache and around it: the
// write_iter bodies file systems install, the buffered copy loop driven by the mapping's
// write_begin and write_end, and direct writes with the invalidation before and after the I/O
// that keeps buffered readers from seeing stale data.  Also the range write-back and
// invalidation that direct reads and writes start with.  Writers of one inode are serialised
// by its lock; the copy from the source runs with page faults disabled while a folio is
// locked, and a short copy is faulted in and retried outside the lock.
#include <asm/cacheflush.h>
#include <vorel/backing-dev.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>
#include <vorel/xarray.h>

#include "filemap_write.h"

namespace vorel {

bool kiocb_needs_sync(const kiocb *iocb)
{
    if (iocb->ki_flags & IOCB_DSYNC)
        return true;
    inode *host = iocb->ki_filp->f_mapping->host;
    return (host->i_flags & INF_SYNC) || (host->i_sb && (host->i_sb->s_flags & SBF_SYNCHRONOUS));
}

ssize_t generic_write_sync(kiocb *iocb, ssize_t count)
{
    struct file *file = iocb->ki_filp;
    loff_t pos = iocb->ki_pos;
    if (kiocb_needs_sync(iocb)) {
        int err = vfs_fsync_range(file, pos - count, pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
        if (err)
            return err;
    } else if (iocb->ki_flags & IOCB_DONTCACHE) {
        filemap_flush_range(file->f_mapping, pos - count, pos - 1);
    }
    return count;
}

namespace {

// Whether a no-wait direct request must back off: something cached in the range is dirty,
// locked or under writeback.
bool range_needs_writeback(address_space *mapping, loff_t start, loff_t end)
{
    if (!mapping->nr_cached_pages)
        return false;
    if (!xa_marked(&mapping->page_array, PAGECACHE_TAG_DIRTY) &&
        !xa_marked(&mapping->page_array, PAGECACHE_TAG_WRITEBACK))
        return false;
    return filemap_range_has_writeback(mapping, start, end);
}

} // namespace

int kiocb_write_and_wait(kiocb *iocb, size_t count)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos;
    loff_t end = pos + loff_t(count) - 1;
    if (iocb->ki_flags & IOCB_NOWAIT)
        return range_needs_writeback(mapping, pos, end) ? -EAGAIN : 0;
    return filemap_write_and_wait_range(mapping, pos, end);
}

int filemap_invalidate_pages(address_space *mapping, loff_t pos, loff_t end, bool nowait)
{
    if (nowait) {
        if (filemap_range_has_page(mapping, pos, end))
            return -EAGAIN;
    } else {
        if (int ret = filemap_write_and_wait_range(mapping, pos, end))
            return ret;
    }
    return invalidate_inode_pages2_range(mapping, pgoff_t(u64(pos) >> PAGE_SHIFT), pgoff_t(u64(end) >> PAGE_SHIFT));
}

int kiocb_invalidate_pages(kiocb *iocb, size_t count)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    return filemap_invalidate_pages(mapping, iocb->ki_pos, iocb->ki_pos + loff_t(count) - 1,
                                    iocb->ki_flags & IOCB_NOWAIT);
}

void dio_warn_stale_pagecache(struct file *filp)
{
    static DEFINE_RATELIMIT_STATE(stale_rs, 86400 * HZ, 10);
    errseq_set(&filp->f_mapping->wb_error, -EIO);
    if (__ratelimit(&stale_rs)) {
        char buf[128];
        char *path = file_path(filp, buf, sizeof(buf));
        if (IS_ERR(path))
            path = const_cast<char *>("(unknown)");
        pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
        pr_crit("File: %s PID: %d Comm: %.20s\n", path, current->pid, current->comm);
    }
}

void kiocb_invalidate_post_direct_write(kiocb *iocb, size_t count)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    if (mapping->nr_cached_pages && kiocb_invalidate_pages(iocb, count))
        dio_warn_stale_pagecache(iocb->ki_filp);
}

ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    address_space *mapping = file->f_mapping;
    inode *host = mapping->host;
    loff_t pos = iocb->ki_pos;
    size_t write_len = iov_iter_count(from);
    int err = kiocb_invalidate_pages(iocb, write_len);
    if (err) {
        // A folio that stays cached is written through the cache instead.
        return err == -EBUSY ? 0 : err;
    }
    if (!mapping->aops || !mapping->aops->direct_IO)
        return -EINVAL;
    ssize_t written = mapping->aops->direct_IO(iocb, from);
    if (written > 0) {
        // Readahead or a fault may have cached the range while the I/O ran.
        kiocb_invalidate_post_direct_write(iocb, size_t(written));
        pos += written;
        write_len -= size_t(written);
        if (pos > i_size_read(host) && !S_ISBLK(host->i_mode)) {
            i_size_write(host, pos);
            __mark_inode_dirty(host, int(IST_DIRTY));
        }
        iocb->ki_pos = pos;
    }
    // What direct_IO consumed beyond what it reports goes back to the iterator.
    if (written != -EIOCBQUEUED)
        iov_iter_revert(from, write_len - iov_iter_count(from));
    return written;
}

ssize_t generic_perform_write(kiocb *iocb, iov_iter *i)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    const address_space_ops *a_ops = mapping->aops;
    return perform_write_with(
        iocb, i, mapping_can_writeback(mapping),
        [a_ops](kiocb *cb, address_space *mapping, loff_t pos, unsigned len, folio **fp, void **fsdata) {
            return long(a_ops->write_begin(cb, mapping, pos, len, fp, fsdata));
        },
        [a_ops](kiocb *cb, address_space *mapping, loff_t pos, unsigned len, unsigned copied, folio *f,
                void *fsdata) { return long(a_ops->write_end(cb, mapping, pos, len, copied, f, fsdata)); });
}

ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    address_space *mapping = file->f_mapping;
    if (int ret = file_remove_privs(file))
        return ret;
    if (int ret = file_update_time(file))
        return ret;
    if (!(iocb->ki_flags & IOCB_DIRECT))
        return generic_perform_write(iocb, from);
    ssize_t ret = generic_file_direct_write(iocb, from);
    if (ret < 0 || !iov_iter_count(from))
        return ret;
    ssize_t direct = ret;
    ssize_t status = generic_perform_write(iocb, from);
    if (unlikely(status < 0))
        return direct ? direct : status;
    // The buffered part is written and dropped, so that direct and buffered readers agree.
    loff_t end = iocb->ki_pos - 1;
    int err = filemap_write_and_wait_range(mapping, iocb->ki_pos - status, end);
    if (err < 0) {
        iocb->ki_pos -= status;
        return direct ? direct : err;
    }
    invalidate_mapping_pages(mapping, pgoff_t(u64(iocb->ki_pos - status) >> PAGE_SHIFT), pgoff_t(u64(end) >> PAGE_SHIFT));
    return direct + status;
}

ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    inode *host = file->f_mapping->host;
    inode_lock(host);
    ssize_t ret = generic_write_checks(iocb, from);
    if (ret > 0)
        ret = __generic_file_write_iter(iocb, from);
    inode_unlock(host);
    if (ret <= 0)
        return ret;
    return generic_write_sync(iocb, ret);
}

} // namespace vorel
