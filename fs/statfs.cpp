// File-system totals: the super block's statfs slot with the mount flags added, by path, name
// and descriptor, and the statfs, statfs64 and ustat calls with their user records.
#include <asm/ptrace.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/statfs.h>
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/statfs.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

// The mount's flags as the totals report them.
static u32 flags_by_mnt(int mnt_flags)
{
    // The rows are tested one by one, so the result is the union of all that match: MNT_NOSUID
    // with MNT_NODEV gives ST_NOSUID | ST_NODEV. A mount flag without a row here is dropped from
    // the report.
    static constexpr struct {
        int mnt;
        u32 st;
    } map[] = {
        {MNT_READONLY, ST_RDONLY},     {MNT_NOSUID, ST_NOSUID},         {MNT_NODEV, ST_NODEV},
        {MNT_NOEXEC, ST_NOEXEC},       {MNT_NOATIME, ST_NOATIME},       {MNT_NODIRATIME, ST_NODIRATIME},
        {MNT_RELATIME, ST_RELATIME},   {MNT_NOSYMFOLLOW, ST_NOSYMFOLLOW},
    };
    u32 flags = 0;
    for (const auto &m : map)
        if (mnt_flags & m.mnt)
            flags |= m.st;
    return flags;
}

// The super block's share of the flags. ST_RDONLY can come from here or from the mount, so a
// writable mount of a read-only super block still reports read-only.
static u32 flags_by_sb(unsigned long s_flags)
{
    u32 flags = 0;
    if (s_flags & SBF_RDONLY)
        flags |= ST_RDONLY;
    if (s_flags & SBF_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (s_flags & SBF_MANDLOCK)
        flags |= ST_MANDLOCK;
    return flags;
}

static u32 calculate_f_flags(vfsmount *mnt)
{
    // ST_VALID goes in whatever the mount, so a word filled here can be told from one left at
    // zero.
    return ST_VALID | flags_by_mnt(mnt->mnt_flags) | flags_by_sb(mnt->mnt_sb->s_flags);
}

// The slot's totals, zeroed first; a zero fragment size is the block size.
static int statfs_by_dentry(dentry *dentry, kstatfs *buf)
{
    const super_ops *op = dentry->d_sb->s_op;
    // Tested before the record is touched: after -ENOSYS the caller's buffer holds whatever it
    // held before.
    if (!op || !op->statfs)
        return -ENOSYS;
    // A field the slot leaves alone then reads as zero, which the fragment size test below relies
    // on.
    memset(buf, 0, sizeof(*buf));
    int error = op->statfs(dentry, buf);
    // With f_bsize 4096 and f_frsize 0 the fragment size becomes 4096; a slot that stored 1024
    // keeps it.
    if (error == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return error;
}

// Runs the whole slot for one field. The caller's fsid is written on success only, and no mount
// flags are worked out, as a dentry alone names no mount.
int vfs_get_fsid(dentry *dentry, fs_fsid *fsid)
{
    kstatfs st;
    int error = statfs_by_dentry(dentry, &st);
    if (error)
        return error;
    *fsid = st.f_fsid;
    return 0;
}

int vfs_statfs(const path *path, kstatfs *buf)
{
    int error = statfs_by_dentry(path->dentry, buf);
    // Replaces anything the slot itself put in f_flags.
    if (!error)
        buf->f_flags = calculate_f_flags(path->mnt);
    return error;
}

int user_statfs(const char *user_name, kstatfs *st)
{
    unsigned int lookup_flags = LK_FOLLOW | LK_AUTOMOUNT;
    for (;;) {
        path p;
        int error = user_path_at(AT_FDCWD, user_name, lookup_flags, &p);
        if (error)
            return error;
        error = vfs_statfs(&p, st);
        path_put(&p);
        // A stale handle gets one more look-up, this time with LK_REVAL; a second -ESTALE is
        // returned, so the loop runs at most twice. The path was already put, so neither round
        // leaves a reference behind.
        if (error != -ESTALE || (lookup_flags & LK_REVAL))
            return error;
        lookup_flags |= LK_REVAL;
    }
}

int fd_statfs(int fd, kstatfs *st)
{
    struct fd f = fdget_raw(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    // The path belongs to the open file, so the descriptor is let go only after the totals are
    // read.
    int error = vfs_statfs(&fd_file(f)->f_path, st);
    fdput(f);
    return error;
}

// The 64-byte record: counts that need more than 32 bits and negative sizes are refused; file
// counts of all ones (unknown) pass as 0xffffffff.
static int do_statfs_native(const kstatfs *st, void *ubuf)
{
    constexpr u64 LIMIT = 0xffffffffull;
    // The limit itself passes. With 4096-byte blocks, a count of 0x100000000 (16 TiB) is refused
    // here, while do_statfs64 carries it.
    if (st->f_blocks > LIMIT || st->f_bfree > LIMIT || st->f_bavail > LIMIT)
        return -EOVERFLOW;
    if (st->f_bsize < 0 || st->f_frsize < 0)
        return -EOVERFLOW;
    // All ones is let through because its cut to 32 bits is again all ones, so unknown stays
    // recognisable.
    if ((st->f_files != ~0ull && st->f_files > LIMIT) || (st->f_ffree != ~0ull && st->f_ffree > LIMIT))
        return -EOVERFLOW;
    struct statfs buf = {};
    buf.f_type = st->f_type;
    buf.f_bsize = u32(st->f_bsize);
    buf.f_blocks = u32(st->f_blocks);
    buf.f_bfree = u32(st->f_bfree);
    buf.f_bavail = u32(st->f_bavail);
    buf.f_files = u32(st->f_files);
    buf.f_ffree = u32(st->f_ffree);
    buf.f_fsid[0] = st->f_fsid.val[0];
    buf.f_fsid[1] = st->f_fsid.val[1];
    buf.f_namelen = st->f_namelen;
    buf.f_frsize = u32(st->f_frsize);
    buf.f_flags = st->f_flags;
    return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

// The counts keep their 64 bits, so there is no -EOVERFLOW here and an unknown file count goes out
// unchanged.
static int do_statfs64(const kstatfs *st, void *ubuf)
{
    struct statfs64 buf = {};
    buf.f_type = st->f_type;
    buf.f_bsize = u32(st->f_bsize);
    buf.f_blocks = st->f_blocks;
    buf.f_bfree = st->f_bfree;
    buf.f_bavail = st->f_bavail;
    buf.f_files = st->f_files;
    buf.f_ffree = st->f_ffree;
    buf.f_fsid[0] = st->f_fsid.val[0];
    buf.f_fsid[1] = st->f_fsid.val[1];
    buf.f_namelen = st->f_namelen;
    buf.f_frsize = u32(st->f_frsize);
    buf.f_flags = st->f_flags;
    return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

long sys_statfs(const pt_regs *regs)
{
    kstatfs st;
    int error = user_statfs(uarg<const char>(regs, 3), &st);
    return error ? error : do_statfs_native(&st, uarg<void>(regs, 4));
}

long sys_fstatfs(const pt_regs *regs)
{
    kstatfs st;
    int error = fd_statfs(int(regs->gpr[3]), &st);
    return error ? error : do_statfs_native(&st, uarg<void>(regs, 4));
}

long sys_statfs64(const pt_regs *regs)
{
    // The second argument is the size of the caller's record and the buffer comes third; a
    // mismatch is refused before the path is looked up.
    if (regs->gpr[4] != sizeof(struct statfs64))
        return -EINVAL;
    kstatfs st;
    int error = user_statfs(uarg<const char>(regs, 3), &st);
    return error ? error : do_statfs64(&st, uarg<void>(regs, 5));
}

long sys_fstatfs64(const pt_regs *regs)
{
    if (regs->gpr[4] != sizeof(struct statfs64))
        return -EINVAL;
    kstatfs st;
    int error = fd_statfs(int(regs->gpr[3]), &st);
    return error ? error : do_statfs64(&st, uarg<void>(regs, 5));
}

// The free blocks and files of the mounted file system of the device number.
long sys_ustat(const pt_regs *regs)
{
    super_block *sb = user_get_super(new_decode_dev(u32(regs->gpr[3])), false);
    if (!sb)
        return -EINVAL;
    kstatfs sbuf;
    // Called below vfs_statfs, since there is no mount at hand and the ustat record takes no
    // flags. The super block is dropped only afterwards, because its root dentry is used here, and
    // before the error test, so that both outcomes release it.
    int error = statfs_by_dentry(sb->s_root, &sbuf);
    drop_super(sb);
    if (error)
        return error;
    struct ustat tmp = {};
    // Only the low 32 bits are kept: 0x100000005 free blocks are reported as 5.
    tmp.f_tfree = u32(sbuf.f_bfree);
    tmp.f_tinode = u32(sbuf.f_ffree);
    return copy_to_user(uarg<void>(regs, 4), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

} // namespace vorel
