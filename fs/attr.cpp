// Attribute changes: notify_change applies a request for a new mode, owner, group, size or
// time stamps (after the checks the VFS itself makes, with the times filled in and kill bits
// turned into mode changes), breaks delegations, hands it to the file system's setattr and
// reports it to file-change notification; setattr_prepare checks the caller's rights and
// setattr_copy stores what was accepted.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/namei.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>

namespace vorel {

unsigned setattr_should_drop_sgid(mnt_idmap *idmap, const inode *inode)
{
    umode_t mode = inode->i_mode;
    if (!(mode & S_ISGID))
        return 0;
    if (mode & S_IXGRP)
        return IA_KILL_SGID;
    if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
        return IA_KILL_SGID;
    return 0;
}

unsigned setattr_should_drop_suidgid(mnt_idmap *idmap, inode *inode)
{
    unsigned kill = (inode->i_mode & S_ISUID) ? IA_KILL_SUID : 0;
    kill |= setattr_should_drop_sgid(idmap, inode);
    if (kill && !capable(CAP_FSETID) && S_ISREG(inode->i_mode))
        return kill;
    return 0;
}

// The caller may give the inode this owner: a no-op change by the owner, capability 0 over the
// inode, or capability 0 in the file system's namespace for an owner the mount cannot show.
static bool chown_ok(mnt_idmap *idmap, const inode *inode, vfsuid_t ia_vfsuid)
{
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
    if (vfsuid_eq_kuid(vfsuid, current_fsuid()) && vfsuid_eq(ia_vfsuid, vfsuid))
        return true;
    if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
        return true;
    return !vfsuid_valid(vfsuid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN);
}

static bool chgrp_ok(mnt_idmap *idmap, const inode *inode, vfsgid_t ia_vfsgid)
{
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
    vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);
    if (vfsuid_eq_kuid(vfsuid, current_fsuid())) {
        if (vfsgid_eq(ia_vfsgid, vfsgid))
            return true;
        if (vfsgid_in_group_p(ia_vfsgid))
            return true;
    }
    if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
        return true;
    return !vfsgid_valid(vfsgid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN);
}

int inode_newsize_ok(const inode *inode, loff_t size)
{
    if (size < 0)
        return -EINVAL;
    if (size > inode->i_size) {
        unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
        if (limit != RLIM_INFINITY && u64(size) > limit) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (size > inode->i_sb->s_maxbytes)
            return -EFBIG;
    } else if (inode->i_flags & INF_SWAPFILE) {
        // The swap code maps the file's blocks directly: they must stay.
        return -ETXTBSY;
    }
    return 0;
}

int setattr_prepare(mnt_idmap *idmap, dentry *dentry, iattr *attr)
{
    inode *inode = d_inode(dentry);
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & IA_SIZE) {
        int error = inode_newsize_ok(inode, attr->ia_size);
        if (error)
            return error;
    }
    if (!(ia_valid & IA_FORCE)) {
        if ((ia_valid & IA_UID) && !chown_ok(idmap, inode, attr->ia_vfsuid))
            return -EPERM;
        if ((ia_valid & IA_GID) && !chgrp_ok(idmap, inode, attr->ia_vfsgid))
            return -EPERM;
        if (ia_valid & IA_MODE) {
            if (!inode_owner_or_capable(idmap, inode))
                return -EPERM;
            vfsgid_t vfsgid = (ia_valid & IA_GID) ? attr->ia_vfsgid : i_gid_into_vfsgid(idmap, inode);
            if (!in_group_or_capable(idmap, inode, vfsgid))
                attr->ia_mode = umode_t(attr->ia_mode & ~S_ISGID);
        }
        if ((ia_valid & (IA_ATIME_SET | IA_MTIME_SET | IA_TIMES_SET)) && !inode_owner_or_capable(idmap, inode))
            return -EPERM;
    }
    if (ia_valid & IA_KILL_PRIV)
        return cap_inode_killpriv(idmap, dentry);
    return 0;
}

void setattr_copy(mnt_idmap *idmap, inode *inode, const iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    user_namespace *fs_userns = inode->i_sb->s_user_ns;
    if (ia_valid & IA_UID)
        inode->i_uid = from_vfsuid(idmap, fs_userns, attr->ia_vfsuid);
    if (ia_valid & IA_GID)
        inode->i_gid = from_vfsgid(idmap, fs_userns, attr->ia_vfsgid);
    if (ia_valid & IA_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
            mode = umode_t(mode & ~S_ISGID);
        inode->i_mode = mode;
    }
    if (inode->i_opflags & IOPF_MGTIME) {
        timespec64 now;
        if (ia_valid & IA_CTIME_SET)
            now = inode_set_ctime_deleg(inode, attr->ia_ctime);
        else if (ia_valid & IA_CTIME)
            now = inode_set_ctime_current(inode);
        else
            now = current_time(inode);
        if (ia_valid & IA_ATIME_SET)
            inode_set_atime_to_ts(inode, attr->ia_atime);
        else if (ia_valid & IA_ATIME)
            inode_set_atime_to_ts(inode, now);
        if (ia_valid & IA_MTIME_SET)
            inode_set_mtime_to_ts(inode, attr->ia_mtime);
        else if (ia_valid & IA_MTIME)
            inode_set_mtime_to_ts(inode, now);
        return;
    }
    if (ia_valid & IA_ATIME)
        inode_set_atime_to_ts(inode, attr->ia_atime);
    if (ia_valid & IA_MTIME)
        inode_set_mtime_to_ts(inode, attr->ia_mtime);
    if (ia_valid & IA_CTIME_SET)
        inode_set_ctime_deleg(inode, attr->ia_ctime);
    else if (ia_valid & IA_CTIME)
        inode_set_ctime_to_ts(inode, attr->ia_ctime);
}

int may_setattr(mnt_idmap *idmap, inode *inode, unsigned int ia_valid)
{
    if ((ia_valid & (IA_MODE | IA_UID | IA_GID | IA_TIMES_SET)) && (inode->i_flags & (INF_IMMUTABLE | INF_APPEND)))
        return -EPERM;
    // Setting the times to now needs only write access, which an immutable file refuses.
    if (ia_valid & IA_TOUCH) {
        if (inode->i_flags & INF_IMMUTABLE)
            return -EPERM;
        if (!inode_owner_or_capable(idmap, inode))
            return inode_permission(idmap, inode, PERM_WRITE);
    }
    return 0;
}

// The notification mask of an applied change.
static u32 setattr_fsnotify_mask(unsigned int ia_valid)
{
    u32 mask = 0;
    if (ia_valid & (IA_UID | IA_GID))
        mask |= FSN_ATTRIB;
    if (ia_valid & IA_SIZE)
        mask |= FSN_MODIFY;
    if ((ia_valid & (IA_ATIME | IA_MTIME)) == (IA_ATIME | IA_MTIME))
        mask |= FSN_ATTRIB;
    else if (ia_valid & IA_ATIME)
        mask |= FSN_ACCESS;
    else if (ia_valid & IA_MTIME)
        mask |= FSN_MODIFY;
    if (ia_valid & IA_MODE)
        mask |= FSN_ATTRIB;
    return mask;
}

int notify_change(mnt_idmap *idmap, dentry *dentry, iattr *attr, inode **delegated_inode)
{
    inode *inode = d_inode(dentry);
    WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));
    int error = may_setattr(idmap, inode, attr->ia_valid);
    if (error)
        return error;

    if (attr->ia_valid & IA_MODE) {
        if (S_ISLNK(inode->i_mode))
            return -EOPNOTSUPP;
        // A set-id bit is about to appear: writes must check for privilege removal again.
        if (attr->ia_mode & (S_ISUID | S_ISGID))
            inode->i_flags &= ~INF_NOSEC;
    }

    timespec64 now = current_time(inode);
    attr->ia_atime = (attr->ia_valid & IA_ATIME_SET) ? timestamp_truncate(attr->ia_atime, inode) : now;
    attr->ia_ctime = (attr->ia_valid & IA_CTIME_SET) ? timestamp_truncate(attr->ia_ctime, inode) : now;
    attr->ia_mtime = (attr->ia_valid & IA_MTIME_SET) ? timestamp_truncate(attr->ia_mtime, inode) : now;

    if (attr->ia_valid & IA_KILL_PRIV) {
        error = cap_inode_need_killpriv(dentry);
        if (error < 0)
            return error;
        if (error == 0)
            attr->ia_valid &= ~IA_KILL_PRIV;
    }

    // Kill bits ask for a mode computed here; a caller that also gives one is broken.
    BUG_ON((attr->ia_valid & (IA_KILL_SUID | IA_KILL_SGID)) && (attr->ia_valid & IA_MODE));

    if ((attr->ia_valid & IA_KILL_SUID) && (inode->i_mode & S_ISUID)) {
        attr->ia_valid |= IA_MODE;
        attr->ia_mode = umode_t(inode->i_mode & ~S_ISUID);
    }
    if ((attr->ia_valid & IA_KILL_SGID) && (inode->i_mode & S_ISGID)) {
        if (!(attr->ia_valid & IA_MODE)) {
            attr->ia_valid |= IA_MODE;
            attr->ia_mode = inode->i_mode;
        }
        attr->ia_mode = umode_t(attr->ia_mode & ~S_ISGID);
    }
    if (!(attr->ia_valid & ~(IA_KILL_SUID | IA_KILL_SGID)))
        return 0;

    // Ids the file system cannot store, or an owner or group it would have to keep but the
    // mount cannot show.
    user_namespace *fs_userns = inode->i_sb->s_user_ns;
    if (attr->ia_valid & IA_UID) {
        if (!uid_valid(from_vfsuid(idmap, fs_userns, attr->ia_vfsuid)))
            return -EOVERFLOW;
    } else if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode))) {
        return -EOVERFLOW;
    }
    if (attr->ia_valid & IA_GID) {
        if (!gid_valid(from_vfsgid(idmap, fs_userns, attr->ia_vfsgid)))
            return -EOVERFLOW;
    } else if (!vfsgid_valid(i_gid_into_vfsgid(idmap, inode))) {
        return -EOVERFLOW;
    }

    if (!(attr->ia_valid & IA_DELEG)) {
        error = try_break_deleg(inode, delegated_inode);
        if (error)
            return error;
    }

    if (inode->i_op->setattr)
        error = inode->i_op->setattr(idmap, dentry, attr);
    else
        error = simple_setattr(idmap, dentry, attr);
    if (error)
        return error;

    u32 mask = setattr_fsnotify_mask(attr->ia_valid);
    if (mask)
        fsnotify_dentry(dentry, mask);
    return 0;
}

} // namespace vorel
