// The time-stamp rules of inodes in line (fs/inode_time.cpp has the functions made of them):
// values limited to the super block's range and granularity, the current time of a change
// with the multigrain rule, and the decisions of reads and writes whether the access time, or
// the modification and change times, must be updated at all.  Most reads and writes find
// nothing to update: their paths take these decisions without a call.
#pragma once

#include <vorel/bug.h>
#include <vorel/compiler.h>
#include <vorel/dcache.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/timekeeper_internal.h>
#include <vorel/timekeeping.h>

namespace vorel {

__always_inline bool inode_is_mgtime(const inode *inode) { return inode->i_opflags & IOPF_MGTIME; }

// timestamp_truncate on a super block.
__always_inline timespec64 timestamp_truncate_sb(timespec64 t, const super_block *sb)
{
    unsigned int gran = sb->s_time_gran;
    if (t.tv_sec <= sb->s_time_min) {
        t.tv_sec = sb->s_time_min;
        t.tv_nsec = 0;
    } else if (t.tv_sec >= sb->s_time_max) {
        t.tv_sec = sb->s_time_max;
        t.tv_nsec = 0;
    }
    // Nanosecond stamps (most file systems) take one test.
    if (unlikely(gran != 1)) {
        if (gran == 1000000000)
            t.tv_nsec = 0;
        else if (gran > 1 && gran < 1000000000)
            t.tv_nsec -= t.tv_nsec % long(gran);
        else
            WARN(1, "invalid file time granularity: %u", gran);
    }
    return t;
}

// current_time.
__always_inline timespec64 current_time_inline(inode *inode)
{
    timespec64 now;
    ktime_get_coarse_real_ts64_mg_inline(&now);
    if (inode_is_mgtime(inode)) {
        u32 cns = READ_ONCE(inode->i_ctime_nsec);
        // The change time was seen and the coarse clock has not moved past it: only a
        // fine-grained value tells the next change apart.
        if ((cns & I_CTIME_QUERIED) && u32(now.tv_nsec) == (cns & ~I_CTIME_QUERIED))
            ktime_get_real_ts64(&now);
    }
    return timestamp_truncate_sb(now, inode->i_sb);
}

// atime_needs_update.  Its tests, none of which changes anything, in the order that answers
// most reads soonest: the flags, then the times (with relative access times the access time
// newer than the other two and less than a day old, or else already the current time), and
// the mount's view of the owner and group last.
__always_inline bool atime_needs_update_inline(const path *path, inode *inode)
{
    vfsmount *mnt = path->mnt;
    if (inode->i_flags & INF_NOATIME)
        return false;
    unsigned long sbf = inode->i_sb->s_flags;
    if (sbf & (SBF_RDONLY | SBF_NOATIME))
        return false;
    int mnt_flags = mnt->mnt_flags;
    if ((sbf & SBF_NODIRATIME) && S_ISDIR(inode->i_mode))
        return false;
    if (mnt_flags & MNT_NOATIME)
        return false;
    if ((mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
        return false;
    timespec64 now = current_time_inline(inode);
    timespec64 atime = inode_get_atime(inode);
    if (mnt_flags & MNT_RELATIME) {
        timespec64 mtime = inode_get_mtime(inode);
        timespec64 ctime = inode_get_ctime(inode);
        if (timespec64_compare(&mtime, &atime) < 0 && timespec64_compare(&ctime, &atime) < 0 &&
            s32(u32(now.tv_sec) - u32(atime.tv_sec)) < 24 * 60 * 60)
            return false;
    }
    if (timespec64_equal(&atime, &now))
        return false;
    // An owner or group the mount cannot show would be written back as -1.
    user_namespace *fs_userns = inode->i_sb->s_user_ns;
    return vfsuid_valid(make_vfsuid(mnt->mnt_idmap, fs_userns, inode->i_uid)) &&
           vfsgid_valid(make_vfsgid(mnt->mnt_idmap, fs_userns, inode->i_gid));
}

// inode_iversion_need_inc with one load: the queried bit is bit 0 of the counter, in its low
// word, which a single load reads whole.
__always_inline bool inode_iversion_queried(const inode *inode)
{
    const volatile u32 *w = reinterpret_cast<const volatile u32 *>(&inode->i_version.counter);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return w[1] & I_VERSION_QUERIED;
#else
    return w[0] & I_VERSION_QUERIED;
#endif
}

// Whether writes through file leave the modification and change times alone.
__always_inline bool file_cmtime_kept(const struct file *file, const inode *inode)
{
    return (inode->i_flags & INF_NOCMTIME) || (file->f_mode & FMODE_NOCMTIME);
}

// Whether the change counter needs no increment: the super block keeps none, or nobody has
// queried it since its last change.
__always_inline bool change_counter_unqueried(const inode *inode)
{
    return !(inode->i_sb->s_flags & SBF_I_VERSION) || !inode_iversion_queried(inode);
}

// Steps 1 and 2 of file_update_time_flags: whether the modification and change times (or the
// change counter) would change, so that the update must go on.
__always_inline bool file_update_time_needed(struct file *file)
{
    inode *inode = d_inode(file->f_path.dentry);
    if (file_cmtime_kept(file, inode))
        return false;
    timespec64 now = current_time_inline(inode);
    timespec64 mtime = inode_get_mtime(inode);
    timespec64 ctime = inode_get_ctime(inode);
    return !(timespec64_equal(&mtime, &now) && timespec64_equal(&ctime, &now) && change_counter_unqueried(inode));
}

// Whether file_update_time_needed would answer false, found without a call: the coarse clock's
// kept value compared with the stamps as they are.  The stamps hold values the truncation to the
// super block's range and granularity gave (each is set through it), which the truncation leaves
// unchanged: a value equal to both is one whose truncation equals both, so the truncation itself
// is left out.  Also false when the answer would take the clock's slow way or a fine-grained
// value, or the stamps differ; the caller then asks file_update_time_needed.
__always_inline bool file_times_current_fast(struct file *file)
{
    inode *inode = d_inode(file->f_path.dentry);
    if (file_cmtime_kept(file, inode))
        return true;
    timespec64 now;
    if (!mg_coarse_kept(&now))
        return false;
    u32 cns = READ_ONCE(inode->i_ctime_nsec);
    u32 nsec = u32(now.tv_nsec);
    if (inode_is_mgtime(inode) && (cns & I_CTIME_QUERIED) && nsec == (cns & ~I_CTIME_QUERIED))
        return false;
    return inode->i_mtime_sec == now.tv_sec && READ_ONCE(inode->i_ctime_sec) == now.tv_sec &&
           inode->i_mtime_nsec == nsec && (cns & ~I_CTIME_QUERIED) == nsec && change_counter_unqueried(inode);
}

// file_update_time: the decision in line, the update out of line when there is one.
__always_inline int file_update_time_inline(struct file *file)
{
    return file_update_time_needed(file) ? file_update_time(file) : 0;
}

// file_accessed (touch_atime unless the file was opened without access-time updates): the
// decision in line, touch_atime (which makes it again) when the access time would change.
__always_inline void file_accessed_inline(struct file *file)
{
    if (!(file->f_flags & O_NO_ATIME) && atime_needs_update_inline(&file->f_path, d_inode(file->f_path.dentry)))
        touch_atime(&file->f_path);
}

} // namespace vorel
