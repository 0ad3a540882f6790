// Time stamps of inodes: values limited to the super block's range and granularity; multigrain
// change times (coarse clock values unless the last change time was seen by a reader within
// the same tick); change times moved forward by delegation holders; the access-time policy;
// the time updates of reads and writes; and the checks run before a write changes a file
// (set-id and capability removal), with the owner of new inodes and the set-group-id rules.
#include <asm/test_points.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/inode_time.h>
#include <vorel/mount.h>
#include <vorel/printk.h>
#include <vorel/timekeeping.h>
#include <vorel/writeback.h>

namespace vorel {

timespec64 timestamp_truncate(timespec64 t, inode *inode) { return timestamp_truncate_sb(t, inode->i_sb); }

timespec64 current_time(inode *inode) { return current_time_inline(inode); }

timespec64 inode_set_ctime_to_ts(inode *inode, timespec64 t)
{
    set_normalized_timespec64(&t, t.tv_sec, t.tv_nsec);
    WRITE_ONCE(inode->i_ctime_sec, t.tv_sec);
    WRITE_ONCE(inode->i_ctime_nsec, u32(t.tv_nsec));
    return t;
}

// Stores now's nanoseconds in place of the word last read as cns: a reader that only set the
// queried bit meanwhile is retried over; another writer's newer time wins and is returned.
static timespec64 ctime_exchange(inode *inode, u32 cns, timespec64 now)
{
    for (;;) {
        arch_ctime_cas_point(inode);
        u32 cur = cns;
        if (__atomic_compare_exchange_n(&inode->i_ctime_nsec, &cur, u32(now.tv_nsec), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            WRITE_ONCE(inode->i_ctime_sec, now.tv_sec);
            return now;
        }
        if (!(cns & I_CTIME_QUERIED) && cur == (cns | I_CTIME_QUERIED)) {
            cns = cur;
            continue;
        }
        return {READ_ONCE(inode->i_ctime_sec), long(cur & ~I_CTIME_QUERIED)};
    }
}

timespec64 inode_set_ctime_current(inode *inode)
{
    timespec64 now;
    ktime_get_coarse_real_ts64_mg(&now);
    now = timestamp_truncate_sb(now, inode->i_sb);
    if (!inode_is_mgtime(inode))
        return inode_set_ctime_to_ts(inode, now);

    u32 cns = READ_ONCE(inode->i_ctime_nsec);
    if (cns & I_CTIME_QUERIED) {
        timespec64 ctime = {READ_ONCE(inode->i_ctime_sec), long(cns & ~I_CTIME_QUERIED)};
        if (timespec64_compare(&now, &ctime) <= 0) {
            ktime_get_real_ts64_mg(&now);
            now = timestamp_truncate_sb(now, inode->i_sb);
        }
    }
    if (u32(now.tv_nsec) == cns && now.tv_sec == READ_ONCE(inode->i_ctime_sec))
        return now;
    return ctime_exchange(inode, cns, now);
}

timespec64 inode_set_ctime_deleg(inode *inode, timespec64 update)
{
    u32 cns = READ_ONCE(inode->i_ctime_nsec);
    timespec64 cur = {READ_ONCE(inode->i_ctime_sec), long(cns & ~I_CTIME_QUERIED)};
    if (timespec64_compare(&update, &cur) <= 0)
        return cur;
    timespec64 now;
    ktime_get_coarse_real_ts64_mg(&now);
    if (timespec64_compare(&update, &now) > 0)
        update = now;
    update = timestamp_truncate(update, inode);
    if (timespec64_equal(&update, &cur))
        return cur;
    return ctime_exchange(inode, cns, update);
}

// ---- Access times ------------------------------------------------------------------------------

bool atime_needs_update(const path *path, inode *inode) { return atime_needs_update_inline(path, inode); }

static int update_time(inode *inode, int kind, int flags)
{
    if (inode->i_op->update_time)
        return inode->i_op->update_time(inode, kind, flags);
    return generic_update_time(inode, kind, flags);
}

void touch_atime(const path *path)
{
    vfsmount *mnt = path->mnt;
    inode *inode = d_inode(path->dentry);
    if (!atime_needs_update_inline(path, inode))
        return;
    // A frozen file system keeps its access times: a read never waits for the thaw.
    if (!sb_start_write_trylock(inode->i_sb))
        return;
    if (mnt_get_write_access(mnt) == 0) {
        update_time(inode, S_ATIME_UPDATE, 0);
        mnt_put_write_access(mnt);
    }
    sb_end_write(inode->i_sb);
}

// ---- Updates by reads and writes -------------------------------------------------------------------

int inode_update_time(inode *inode, int kind, int flags)
{
    super_block *sb = inode->i_sb;
    int lazy = (sb->s_flags & SBF_LAZYTIME) ? int(IST_DIRTY_TIME) : int(IST_DIRTY_SYNC);
    if (kind == S_ATIME_UPDATE) {
        timespec64 now = current_time_inline(inode);
        timespec64 atime = inode_get_atime(inode);
        if (timespec64_equal(&now, &atime))
            return 0;
        inode_set_atime_to_ts(inode, now);
        return lazy;
    }
    if (kind != S_CMTIME_UPDATE) {
        WARN_ON_ONCE(1);
        return -EIO;
    }
    timespec64 mtime = inode_get_mtime(inode);
    timespec64 ctime = inode_get_ctime(inode);
    timespec64 now = inode_set_ctime_current(inode);
    int dirty = (timespec64_equal(&now, &mtime) && timespec64_equal(&now, &ctime)) ? 0 : lazy;
    if (sb->s_flags & SBF_I_VERSION) {
        if (flags & IOCB_NOWAIT) {
            if (!(sb->s_flags & SBF_LAZYTIME) || inode_iversion_need_inc(inode))
                return -EAGAIN;
        } else if (inode_maybe_inc_iversion(inode, dirty != int(IST_DIRTY_TIME))) {
            dirty |= int(IST_DIRTY_SYNC);
        }
    }
    if (!timespec64_equal(&now, &mtime))
        inode_set_mtime_to_ts(inode, now);
    return dirty;
}

int generic_update_time(inode *inode, int kind, int flags)
{
    // Marking dirty through the instance's dirty_inode may block.
    if ((flags & IOCB_NOWAIT) && inode->i_sb->s_op->dirty_inode)
        return -EAGAIN;
    int r = inode_update_time(inode, kind, flags);
    if (r > 0) {
        __mark_inode_dirty(inode, r);
        return 0;
    }
    return r;
}

static inode *file_inode_of(struct file *file) { return d_inode(file->f_path.dentry); }

int file_update_time_flags(struct file *file, int iocb_flags)
{
    inode *inode = file_inode_of(file);
    if (!file_update_time_needed(file))
        return 0;
    // A read-only mount or a file system being remounted read-only keeps its times.
    if (mnt_get_write_access_file(file))
        return 0;
    int r = update_time(inode, S_CMTIME_UPDATE, iocb_flags & IOCB_NOWAIT);
    mnt_put_write_access_file(file);
    return r;
}

// ---- Privilege removal ---------------------------------------------------------------------------

int dentry_needs_remove_privs(mnt_idmap *idmap, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    if (inode->i_flags & INF_NOSEC)
        return 0;
    int mask = int(setattr_should_drop_suidgid(idmap, inode));
    int r = cap_inode_need_killpriv(dentry);
    if (r < 0)
        return r;
    if (r)
        mask |= int(IA_KILL_PRIV);
    return mask;
}

int file_remove_privs_flags(struct file *file, int iocb_flags)
{
    dentry *dentry = file->f_path.dentry;
    inode *inode = file_inode_of(file);
    WARN_ON_ONCE(d_inode(dentry) != inode);
    if ((inode->i_flags & INF_NOSEC) || !S_ISREG(inode->i_mode))
        return 0;
    mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
    int kill = dentry_needs_remove_privs(idmap, dentry);
    if (kill < 0)
        return kill;
    if (kill) {
        if (iocb_flags & IOCB_NOWAIT)
            return -EAGAIN;
        iattr newattrs = {};
        newattrs.ia_valid = unsigned(kill) | IA_FORCE;
        int error = notify_change(idmap, dentry, &newattrs, nullptr);
        if (error)
            return error;
    }
    // Nothing set-id is left: the next writes may skip these checks.
    if (!(inode->i_mode & (S_ISUID | S_ISGID)) && (inode->i_sb->s_flags & SBF_NOSEC))
        inode->i_flags |= INF_NOSEC;
    return 0;
}

int file_modified(struct file *file)
{
    int ret = file_remove_privs_flags(file, 0);
    if (ret)
        return ret;
    return file_update_time_flags(file, 0);
}

int kiocb_modified(kiocb *iocb)
{
    int ret = file_remove_privs_flags(iocb->ki_filp, iocb->ki_flags);
    if (ret)
        return ret;
    return file_update_time_flags(iocb->ki_filp, iocb->ki_flags);
}

// ---- Owners of new inodes and the set-group-id rules --------------------------------------------

void inode_init_owner(mnt_idmap *idmap, inode *inode, const struct inode *dir, umode_t mode)
{
    user_namespace *fs_userns = inode->i_sb->s_user_ns;
    inode->i_uid = from_vfsuid(idmap, fs_userns, vfsuid_t{current_fsuid()});
    if (dir && (dir->i_mode & S_ISGID)) {
        inode->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        inode->i_gid = from_vfsgid(idmap, fs_userns, vfsgid_t{current_fsgid()});
    }
    inode->i_mode = mode;
}

bool in_group_or_capable(mnt_idmap *idmap, const inode *inode, vfsgid_t vfsgid)
{
    if (vfsgid_in_group_p(vfsgid))
        return true;
    return capable_wrt_inode_uidgid(idmap, inode, CAP_FSETID);
}

umode_t mode_strip_sgid(mnt_idmap *idmap, const inode *dir, umode_t mode)
{
    if ((mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
        return mode;
    if (S_ISDIR(mode) || !dir || !(dir->i_mode & S_ISGID))
        return mode;
    if (in_group_or_capable(idmap, dir, i_gid_into_vfsgid(idmap, dir)))
        return mode;
    return umode_t(mode & ~S_ISGID);
}

} // namespace vorel
