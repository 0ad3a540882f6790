// Helpers for in-memory file systems: reads served from a buffer in memory, and the time
// stamps of a new inode.
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/string.h>

namespace vorel {

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    memcpy(to, static_cast<const char *>(from) + pos, count);
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

timespec64 simple_inode_init_ts(inode *inode)
{
    timespec64 ts = inode_set_ctime_current(inode);
    inode->i_atime_sec = inode->i_mtime_sec = ts.tv_sec;
    inode->i_atime_nsec = inode->i_mtime_nsec = u32(ts.tv_nsec);
    return ts;
}

} // namespace vorel
