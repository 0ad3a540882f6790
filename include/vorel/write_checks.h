// The checks a buffered write passes before it copies (fs/read_write.cpp), in line for the
// file systems whose write path is hot: a swap file refuses writes, an appending write starts
// at the size, and the count is cut to the file-size limit of the caller (SIGXFSZ and -EFBIG
// at it) and to the largest offset the file may reach.
#pragma once

#include <vorel/compiler.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/uio.h>

namespace vorel {

__always_inline int write_check_limits_inode(struct file *file, inode *inode, loff_t pos, loff_t *count)
{
    loff_t max_size = inode->i_sb->s_maxbytes;
    unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
    if (limit != RLIM_INFINITY) {
        if (pos >= loff_t(limit)) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        *count = min(*count, loff_t(limit) - pos);
    }
    if (!(file->f_flags & O_LARGE_FILE))
        max_size = MAX_NON_LFS;
    if (unlikely(pos >= max_size))
        return -EFBIG;
    *count = min(*count, max_size - pos);
    return 0;
}

__always_inline int write_check_limits_inline(struct file *file, loff_t pos, loff_t *count)
{
    return write_check_limits_inode(file, file->f_mapping->host, pos, count);
}

__always_inline int write_checks_count_inline(kiocb *iocb, loff_t *count)
{
    struct file *file = iocb->ki_filp;
    inode *inode = file->f_mapping->host;
    if (inode->i_flags & INF_SWAPFILE)
        return -ETXTBSY;
    if (!*count)
        return 0;
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = i_size_read(inode);
    // No page index or file offset lies below 0.
    if (iocb->ki_pos < 0)
        return -EINVAL;
    if ((iocb->ki_flags & IOCB_NOWAIT) && !(iocb->ki_flags & IOCB_DIRECT) &&
        !(file->f_op->fop_flags & FOP_BUFFER_WASYNC))
        return -EINVAL;
    // Most writes: no size limit, and the whole count fits below the largest offset.  With the
    // position at least 0 and the count at least 1, that is (the limits' own tests passing and
    // leaving the count as it is) one unsigned comparison of their sum, which cannot wrap.
    loff_t largest = (file->f_flags & O_LARGE_FILE) ? inode->i_sb->s_maxbytes : loff_t(MAX_NON_LFS);
    if (likely(task_rlimit(current, RLIMIT_FSIZE) == RLIM_INFINITY) &&
        likely(u64(iocb->ki_pos) + u64(*count) <= u64(largest)))
        return 0;
    return write_check_limits_inode(file, inode, iocb->ki_pos, count);
}

// generic_write_checks: the count the write may copy (the source cut to it), 0 or an error.
__always_inline ssize_t write_checks_inline(kiocb *iocb, iov_iter *from)
{
    loff_t count = loff_t(iov_iter_count(from));
    int ret = write_checks_count_inline(iocb, &count);
    if (ret)
        return ret;
    iov_iter_truncate(from, size_t(count));
    return ssize_t(iov_iter_count(from));
}

} // namespace vorel
