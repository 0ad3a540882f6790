// File time stamps: utimensat and its older forms set a file's access and modification times
// through notify_change under the inode lock, each to a given time (clamped to what the file
// system stores), to the current time, or left as it is.  Explicit times need the owner or a
// capability, the current time only write access; a delegation met is waited out and the
// change made again, and a stale handle is looked up once more with revalidation.
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/time.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/syscalls.h>
#include <vorel/time.h>
#include <vorel/uaccess.h>
#include <asm/ptrace.h>

#include "internal.h"

namespace vorel {

static bool utime_nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT_VALUE || nsec == UTIME_NOW_VALUE)
        return true;
    return nsec >= 0 && nsec <= 999999999;
}

// The attribute bits of one given time: none when it is omitted, the time itself unless it is
// "now".
static unsigned utime_bits(const timespec64 &t, unsigned time_bit, unsigned set_bit, timespec64 *to)
{
    if (t.tv_nsec == UTIME_OMIT_VALUE)
        return 0;
    if (t.tv_nsec == UTIME_NOW_VALUE)
        return time_bit;
    *to = t;
    return time_bit | set_bit;
}

int vfs_utimes(const path *path, timespec64 *times)
{
    if (times) {
        if (!utime_nsec_valid(times[0].tv_nsec) || !utime_nsec_valid(times[1].tv_nsec))
            return -EINVAL;
        if (times[0].tv_nsec == UTIME_NOW_VALUE && times[1].tv_nsec == UTIME_NOW_VALUE)
            times = nullptr;
    }
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    iattr request = {};
    request.ia_valid = IA_CTIME;
    if (times) {
        request.ia_valid |= utime_bits(times[0], IA_ATIME, IA_ATIME_SET, &request.ia_atime);
        request.ia_valid |= utime_bits(times[1], IA_MTIME, IA_MTIME_SET, &request.ia_mtime);
        request.ia_valid |= IA_TIMES_SET;
    } else {
        request.ia_valid |= IA_ATIME | IA_MTIME | IA_TOUCH;
    }
    error = inode_locked_retry_deleg(path->dentry->d_inode, [&](struct inode **delegated_inode) {
        iattr newattrs = request;
        return notify_change(path->mnt->mnt_idmap, path->dentry, &newattrs, delegated_inode);
    });
    mnt_drop_write(path->mnt);
    return error;
}

long do_utimes(int dfd, const char *user_name, timespec64 *times, int flags)
{
    // No name and a real directory descriptor: the descriptor's own file.
    if (!user_name && dfd != AT_FDCWD) {
        if (flags)
            return -EINVAL;
        struct fd f = fdget(unsigned(dfd));
        if (fd_empty(f))
            return -EBADF;
        int error = vfs_utimes(&fd_file(f)->f_path, times);
        fdput(f);
        return error;
    }
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH_OK))
        return -EINVAL;
    unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
    return lookup_path_and_run(dfd, getname_uflags(user_name, flags), lookup_flags,
                               [&](const path *p) { return vfs_utimes(p, times); });
}

// utimensat with either record layout: both times omitted succeed without a lookup.
static long utimensat_common(const pt_regs *r, int (*get)(timespec64 *, const void *), size_t record)
{
    int dfd = int(r->gpr[3]);
    auto *filename = reinterpret_cast<const char *>(r->gpr[4]);
    auto *utimes = reinterpret_cast<const char *>(r->gpr[5]);
    int flags = int(r->gpr[6]);
    timespec64 tstimes[2];
    if (utimes) {
        if (get(&tstimes[0], utimes) || get(&tstimes[1], utimes + record))
            return -EFAULT;
        if (tstimes[0].tv_nsec == UTIME_OMIT_VALUE && tstimes[1].tv_nsec == UTIME_OMIT_VALUE)
            return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

long sys_utimensat(const pt_regs *r) { return utimensat_common(r, get_timespec64, 16); }
long sys_utimensat_time32(const pt_regs *r) { return utimensat_common(r, get_old_timespec32, 8); }

// utimes and futimesat: two records of seconds and microseconds.
static long do_futimesat(int dfd, const char *filename, const void *utimes)
{
    timespec64 tstimes[2];
    if (utimes) {
        old_timeval32 times[2];
        if (copy_from_user(times, utimes, sizeof(times)))
            return -EFAULT;
        for (int i = 0; i < 2; i++) {
            if (times[i].tv_usec < 0 || times[i].tv_usec >= 1000000)
                return -EINVAL;
            tstimes[i].tv_sec = times[i].tv_sec;
            tstimes[i].tv_nsec = long(times[i].tv_usec) * 1000;
        }
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

long sys_utimes_time32(const pt_regs *r)
{
    return do_futimesat(AT_FDCWD, reinterpret_cast<const char *>(r->gpr[3]), reinterpret_cast<const void *>(r->gpr[4]));
}

long sys_futimesat_time32(const pt_regs *r)
{
    return do_futimesat(int(r->gpr[3]), reinterpret_cast<const char *>(r->gpr[4]),
                        reinterpret_cast<const void *>(r->gpr[5]));
}

// utime: whole seconds, the access time then the modification time.
struct old_utimbuf32 {
    s32 actime;
    s32 modtime;
};
static_assert(sizeof(old_utimbuf32) == 8);

long sys_utime32(const pt_regs *r)
{
    auto *filename = reinterpret_cast<const char *>(r->gpr[3]);
    auto *times = reinterpret_cast<const old_utimbuf32 *>(r->gpr[4]);
    timespec64 tv[2];
    if (times) {
        old_utimbuf32 t;
        if (copy_from_user(&t, times, sizeof(t)))
            return -EFAULT;
        tv[0] = {t.actime, 0};
        tv[1] = {t.modtime, 0};
    }
    return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

} // namespace vorel
