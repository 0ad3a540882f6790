// Helpers for in-memory file systems: reads served from a buffer in memory, the time stamps of
// a new inode, the default attribute change and the change counter.
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/string.h>
#include <vorel/writeback.h>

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
    inode_set_atime_to_ts(inode, ts);
    inode_set_mtime_to_ts(inode, ts);
    return ts;
}

int simple_setattr(mnt_idmap *idmap, dentry *dentry, iattr *attr)
{
    inode *inode = d_inode(dentry);
    int error = setattr_prepare(idmap, dentry, attr);
    if (error)
        return error;
    if (attr->ia_valid & IA_SIZE)
        truncate_setsize(inode, attr->ia_size);
    setattr_copy(idmap, inode, attr);
    __mark_inode_dirty(inode, int(IST_DIRTY));
    return 0;
}

bool inode_maybe_inc_iversion(inode *inode, bool force)
{
    s64 cur = atomic64_read(&inode->i_version);
    for (;;) {
        if (!force && !(cur & s64(I_VERSION_QUERIED)))
            return false;
        s64 next = (cur & ~s64(I_VERSION_QUERIED)) + 2;
        s64 seen = atomic64_cmpxchg(&inode->i_version, cur, next);
        if (seen == cur)
            return true;
        cur = seen;
    }
}

u64 inode_query_iversion(inode *inode)
{
    s64 cur = atomic64_read(&inode->i_version);
    for (;;) {
        if (cur & s64(I_VERSION_QUERIED))
            break;
        s64 seen = atomic64_cmpxchg(&inode->i_version, cur, cur | s64(I_VERSION_QUERIED));
        if (seen == cur)
            break;
        cur = seen;
    }
    return u64(cur) >> 1;
}

} // namespace vorel
