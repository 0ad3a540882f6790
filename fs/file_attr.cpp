// File attribute flags: the two user views of the per-inode switches (the 32-bit flag word and
// the extended record) converted through the bits they share, the rules of who may change
// which, and the routes to the file system's fileattr_get and fileattr_set slots: four ioctls
// and the file_getattr / file_setattr calls.
#include <asm/ptrace.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/capability.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fileattr.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/uidgid.h>
#include <vorel/user_namespace.h>

namespace vorel {

namespace {

// The bits both views have: (flag-word bit, extended bit).
struct flag_pair {
    u32 flag;
    u32 xflag;
};
// Both fill functions walk this table, one in each direction, so a bit present in both views but
// absent here would be lost when one view is derived from the other.
constexpr flag_pair common_bits[] = {
    {FS_FLAG_SYNC, FS_XFLAG_SYNC},
    {FS_FLAG_IMMUTABLE, FS_XFLAG_IMMUTABLE},
    {FS_FLAG_APPEND, FS_XFLAG_APPEND},
    {FS_FLAG_NODUMP, FS_XFLAG_NODUMP},
    {FS_FLAG_NOATIME, FS_XFLAG_NOATIME},
    {FS_FLAG_VERITY, FS_XFLAG_VERITY},
    {FS_FLAG_DAX, FS_XFLAG_DAX},
    {FS_FLAG_PROJINHERIT, FS_XFLAG_PROJINHERIT},
};

// Whether the caller may make the change of old into fa (fa already completed from old).
int fileattr_set_prepare(inode *inode, const file_kattr *old, file_kattr *fa)
{
    // The exclusive-or leaves only the bits that differ, so a caller without CAP_IMMUTABLE may
    // still change other flags on an append-only inode as long as it passes the append bit back
    // unchanged.
    if (((old->flags ^ fa->flags) & (FS_FLAG_IMMUTABLE | FS_FLAG_APPEND)) && !capable(CAP_IMMUTABLE))
        return -EPERM;
    // Outside the initial user namespace the project id and its inherit bit must stay as they are.
    // A change through the flag word passes the first test, since vfs_fileattr_set copied the id
    // from the old state.
    if (current_user_ns() != &init_user_ns) {
        if (old->fsx_projid != fa->fsx_projid)
            return -EINVAL;
        if ((old->fsx_xflags ^ fa->fsx_xflags) & FS_XFLAG_PROJINHERIT)
            return -EINVAL;
    } else if (fa->fsx_projid != old->fsx_projid && !projid_valid(kprojid_t(fa->fsx_projid))) {
        // The id is validated only when it changes, so an inode that already carries an unusual id
        // can still have its other attributes set.
        return -EINVAL;
    }
    bool reg = S_ISREG(inode->i_mode), dir = S_ISDIR(inode->i_mode);
    if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !reg)
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !dir)
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_COWEXTSIZE) && !reg && !dir)
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_DAX) && !reg && !dir)
        return -EINVAL;
    // A size of zero means no hint, so the matching bits go too and the file system is not handed
    // a flag without a value. This comes after the type checks: EXTSIZE with size 0 on a directory
    // is still -EINVAL.
    if (fa->fsx_extsize == 0)
        fa->fsx_xflags &= ~u32(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
    if (fa->fsx_cowextsize == 0)
        fa->fsx_xflags &= ~u32(FS_XFLAG_COWEXTSIZE);
    return 0;
}

// A user record's extended flags as the kernel record of a change: the read-only bits dropped.
void fill_settable_xflags(file_kattr *fa, u32 xflags) { fileattr_fill_xflags(fa, xflags & ~u32(FS_XFLAGS_READ_ONLY)); }

// The path a file_getattr or file_setattr call names (referenced into *out): the descriptor's
// own file for an empty or absent name with AT_EMPTY_PATH_OK.
int attr_target(int dfd, const char *upath, unsigned int at_flags, path *out)
{
    filename *name = getname_maybe_null(upath, at_flags);
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    if (!name && dfd >= 0) {
        fd f = fdget(unsigned(dfd));
        if (fd_empty(f))
            return -EBADF;
        *out = fd_file(f)->f_path;
        // The path gets its own reference while the descriptor still holds the file; after fdput
        // another thread's close could release the file and its path with it.
        path_get(out);
        fdput(f);
        return 0;
    }
    // Here the name is null and dfd is negative, so there is no open file to take the path from.
    // An empty name goes through the ordinary lookup, which interprets dfd itself.
    if (!name)
        name = getname_kernel("");
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    unsigned int lookup_flags = LK_EMPTY;
    if (!(at_flags & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LK_FOLLOW;
    int error;
    // retry_estale gets the flags by address because a stale handle calls for another walk with
    // stricter revalidation. The name must outlive all rounds, hence putname after the loop.
    do {
        error = filename_lookup(dfd, name, lookup_flags, out, nullptr);
    } while (retry_estale(error, &lookup_flags));
    putname(name);
    return error;
}

// Shared by both calls and run before any user memory or path is touched. The two size errors
// differ: 5000 gives -E2BIG, a size below FILE_ATTR_SIZE_VER0 gives -EINVAL.
int attr_call_checks(unsigned int at_flags, size_t usize)
{
    if (at_flags & ~unsigned(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH_OK))
        return -EINVAL;
    if (usize > 4096)
        return -E2BIG;
    if (usize < FILE_ATTR_SIZE_VER0)
        return -EINVAL;
    return 0;
}

// The vfs functions report a missing slot with an ioctl-style code. The ioctl routes return it as
// it is, while the two system calls pass their result through here first.
int no_attr_slots_as_unsupported(int error)
{
    return (error == -ENOIOCTLCMD || error == -ENOTTY) ? -EOPNOTSUPP : error;
}

} // namespace

void fileattr_fill_xflags(file_kattr *fa, u32 xflags)
{
    // The whole record is cleared, so callers may pass uninitialised storage but must set the
    // extent sizes and project id after this call, not before.
    memset(fa, 0, sizeof *fa);
    fa->fsx_valid = true;
    fa->fsx_xflags = xflags;
    for (const flag_pair &b : common_bits)
        if (xflags & b.xflag)
            fa->flags |= b.flag;
}

void fileattr_fill_flags(file_kattr *fa, u32 flags)
{
    memset(fa, 0, sizeof *fa);
    // vfs_fileattr_set tests this mark to decide which view the caller supplied and which it has
    // to complete from the inode.
    fa->flags_valid = true;
    fa->flags = flags;
    for (const flag_pair &b : common_bits)
        if (flags & b.flag)
            fa->fsx_xflags |= b.xflag;
}

// Takes no lock itself: vfs_fileattr_set calls it with the inode locked, the read routes without.
int vfs_fileattr_get(struct dentry *dentry, file_kattr *fa)
{
    inode *inode = dentry->d_inode;
    if (!inode->i_op->fileattr_get)
        return -ENOIOCTLCMD;
    return inode->i_op->fileattr_get(dentry, fa);
}

int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, file_kattr *fa)
{
    inode *inode = dentry->d_inode;
    if (!inode->i_op->fileattr_set)
        return -ENOIOCTLCMD;
    if (!inode_owner_or_capable(idmap, inode))
        return -EPERM;
    // The lock covers reading the old state, merging, checking and storing. Without it two callers
    // could both merge with the same old state, and the later store would undo the earlier one.
    inode_lock(inode);
    file_kattr old = {};
    int err = vfs_fileattr_get(dentry, &old);
    if (!err) {
        // The view the caller did not give comes from the current state.
        if (fa->flags_valid) {
            // Only bits outside the common set are carried over; the common ones were already
            // derived from the caller's flag word. With old SYNC and EXTSIZE and a new flag word
            // of 0, EXTSIZE is kept and SYNC is cleared. Copying all old bits would make clearing
            // impossible.
            fa->fsx_xflags |= old.fsx_xflags & ~u32(FS_XFLAG_COMMON);
            fa->fsx_extsize = old.fsx_extsize;
            fa->fsx_nextents = old.fsx_nextents;
            fa->fsx_projid = old.fsx_projid;
            fa->fsx_cowextsize = old.fsx_cowextsize;
        } else {
            // The mirror case: flag-word bits with no extended counterpart survive a change made
            // through the extended record.
            fa->flags |= old.flags & ~u32(FS_FLAG_COMMON);
        }
        err = fileattr_set_prepare(inode, &old, fa);
        if (!err)
            err = inode->i_op->fileattr_set(idmap, dentry, fa);
    }
    inode_unlock(inode);
    // Watchers are told after the unlock, and only of a change the file system accepted.
    if (!err)
        fsnotify_dentry(dentry, FSN_ATTRIB);
    return err;
}

int ioctl_getflags(struct file *file, unsigned int *argp)
{
    file_kattr fa = {};
    // Set before the call so that the file system's slot can see which view is wanted.
    fa.flags_valid = true;
    int err = vfs_fileattr_get(file->f_path.dentry, &fa);
    if (!err && copy_to_user(argp, &fa.flags, sizeof fa.flags))
        err = -EFAULT;
    return err;
}

int ioctl_setflags(struct file *file, unsigned int *argp)
{
    u32 flags;
    if (copy_from_user(&flags, argp, sizeof flags))
        return -EFAULT;
    // Write access to the mount is held across the change and dropped whether or not it succeeds.
    // The user copy comes first, so a bad pointer fails with nothing to undo.
    int err = mnt_want_write_file(file);
    if (err)
        return err;
    file_kattr fa;
    fileattr_fill_flags(&fa, flags);
    err = vfs_fileattr_set(file->f_path.mnt->mnt_idmap, file->f_path.dentry, &fa);
    mnt_drop_write_file(file);
    return err;
}

int ioctl_fsgetxattr(struct file *file, void *argp)
{
    file_kattr fa = {};
    fa.fsx_valid = true;
    int err = vfs_fileattr_get(file->f_path.dentry, &fa);
    if (err)
        return err;
    fsxattr_record x = {};
    // Bits outside the defined set are masked off, so a file system's private bits do not reach
    // user space.
    x.fsx_xflags = fa.fsx_xflags & FS_XFLAGS_DEFINED;
    x.fsx_extsize = fa.fsx_extsize;
    x.fsx_nextents = fa.fsx_nextents;
    x.fsx_projid = fa.fsx_projid;
    x.fsx_cowextsize = fa.fsx_cowextsize;
    return copy_to_user(argp, &x, sizeof x) ? -EFAULT : 0;
}

int ioctl_fssetxattr(struct file *file, void *argp)
{
    fsxattr_record x;
    if (copy_from_user(&x, argp, sizeof x))
        return -EFAULT;
    // Unknown bits are refused, but defined read-only bits pass and are dropped by
    // fill_settable_xflags. A record obtained from ioctl_fsgetxattr can therefore be edited and
    // handed back without stripping them.
    if (x.fsx_xflags & ~u32(FS_XFLAGS_DEFINED))
        return -EOPNOTSUPP;
    file_kattr fa;
    fill_settable_xflags(&fa, x.fsx_xflags);
    fa.fsx_extsize = x.fsx_extsize;
    fa.fsx_nextents = x.fsx_nextents;
    fa.fsx_projid = x.fsx_projid;
    fa.fsx_cowextsize = x.fsx_cowextsize;
    int err = mnt_want_write_file(file);
    if (err)
        return err;
    err = vfs_fileattr_set(file->f_path.mnt->mnt_idmap, file->f_path.dentry, &fa);
    mnt_drop_write_file(file);
    return err;
}

// r3 directory descriptor, r4 path, r5 record, r6 record size, r7 at-flags.
long sys_file_getattr(const pt_regs *regs)
{
    int dfd = int(regs->gpr[3]);
    auto *upath = reinterpret_cast<const char *>(regs->gpr[4]);
    auto *ufattr = reinterpret_cast<char *>(regs->gpr[5]);
    size_t usize = regs->gpr[6];
    unsigned int at_flags = unsigned(regs->gpr[7]);
    int error = attr_call_checks(at_flags, usize);
    if (error)
        return error;
    path p;
    error = attr_target(dfd, upath, at_flags, &p);
    if (error)
        return error;
    file_kattr fa = {};
    fa.fsx_valid = true;
    error = no_attr_slots_as_unsupported(vfs_fileattr_get(p.dentry, &fa));
    // Nothing below needs the path, so its reference goes here, ahead of the error test, and one
    // put serves both outcomes.
    path_put(&p);
    if (error)
        return error;
    file_attr_record rec = {};
    rec.fa_xflags = fa.fsx_xflags & FS_XFLAGS_DEFINED;
    rec.fa_extsize = fa.fsx_extsize;
    rec.fa_nextents = fa.fsx_nextents;
    rec.fa_projid = fa.fsx_projid;
    rec.fa_cowextsize = fa.fsx_cowextsize;
    // A caller built with a longer record finds zeros in the fields this kernel does not fill:
    // with usize 8 above sizeof rec, the last 8 bytes are cleared.
    if (usize > sizeof rec && clear_user(ufattr + sizeof rec, usize - sizeof rec))
        return -EFAULT;
    return copy_to_user(ufattr, &rec, sizeof rec) ? -EFAULT : 0;
}

long sys_file_setattr(const pt_regs *regs)
{
    int dfd = int(regs->gpr[3]);
    auto *upath = reinterpret_cast<const char *>(regs->gpr[4]);
    auto *ufattr = reinterpret_cast<const char *>(regs->gpr[5]);
    size_t usize = regs->gpr[6];
    unsigned int at_flags = unsigned(regs->gpr[7]);
    int error = attr_call_checks(at_flags, usize);
    if (error)
        return error;
    file_attr_record rec;
    if (usize > sizeof rec) {
        // A longer record is accepted only if its extra bytes are all zero. A nonzero byte there
        // asks for something this kernel does not know, and ignoring it would report success for a
        // change not made.
        int zeroed = check_zeroed_user(ufattr + sizeof rec, usize - sizeof rec);
        if (zeroed < 0)
            return zeroed;
        if (!zeroed)
            return -E2BIG;
    }
    if (copy_from_user(&rec, ufattr, sizeof rec))
        return -EFAULT;
    // Tested at the full 64 bits, before the narrowing below: a value with only bit 32 set would
    // otherwise become 0 and pass as no flags.
    if ((rec.fa_xflags >> 32) || (rec.fa_xflags & ~u64(FS_XFLAGS_DEFINED)))
        return -EINVAL;
    file_kattr fa;
    // Clears the record first, so fsx_nextents, which is not copied from the user here, stays 0.
    fill_settable_xflags(&fa, u32(rec.fa_xflags));
    fa.fsx_extsize = rec.fa_extsize;
    fa.fsx_projid = rec.fa_projid;
    fa.fsx_cowextsize = rec.fa_cowextsize;
    path p;
    error = attr_target(dfd, upath, at_flags, &p);
    if (error)
        return error;
    error = mnt_want_write(p.mnt);
    // Write access is dropped only if it was obtained, whereas the path reference from attr_target
    // is put in either case.
    if (!error) {
        error = no_attr_slots_as_unsupported(vfs_fileattr_set(p.mnt->mnt_idmap, p.dentry, &fa));
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return error;
}

} // namespace vorel
