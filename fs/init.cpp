// The kernel's own path operations, for code that runs before user space (the console and root
// set-up of process 1, the initial root's unpacker): mounting, unmounting and pivoting over the
// mount code, the root and working directory of the calling task's fs context, owner, mode,
// times and attributes over the attribute calls, and names made and removed through the
// directory-operation entry points.  Names are kernel strings; relative ones start at the
// calling task's working directory.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/init_syscalls.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/sched.h>
#include <vorel/stat.h>
#include <vorel/time64.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
               void *data_page)
{
    path p;
    int ret = kern_path(dir_name, LK_FOLLOW, &p);
    if (ret)
        return ret;
    ret = path_mount(dev_name, &p, type_page, flags, data_page);
    path_put(&p);
    return ret;
}

int init_umount(const char *name, int flags)
{
    constexpr int UMOUNT_NOFOLLOW = 0x8;
    unsigned int lookup_flags = LK_MOUNTPOINT;
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LK_FOLLOW;
    path p;
    int ret = kern_path(name, lookup_flags, &p);
    if (ret)
        return ret;
    return path_umount(&p, flags);
}
int init_chdir(const char *filename)
{
    path p;
    int error = kern_path(filename, LK_FOLLOW | LK_DIRECTORY, &p);
    if (error)
        return error;
    error = inode_permission(p.mnt->mnt_idmap, d_inode(p.dentry), PERM_EXEC | PERM_CHDIR);
    if (!error)
        set_fs_pwd(current->fs, &p);
    path_put(&p);
    return error;
}
int init_chroot(const char *filename)
{
    path p;
    int error = kern_path(filename, LK_FOLLOW | LK_DIRECTORY, &p);
    if (error)
        return error;
    error = inode_permission(p.mnt->mnt_idmap, d_inode(p.dentry), PERM_EXEC | PERM_CHDIR);
    if (!error && !ns_capable(current_user_ns(), CAP_SYS_CHROOT))
        error = -EPERM;
    if (!error)
        set_fs_root(current->fs, &p);
    path_put(&p);
    return error;
}

int init_chown(const char *filename, u32 user, u32 group, int flags)
{
    path p;
    int error = kern_path(filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW, &p);
    if (error)
        return error;
    error = mnt_want_write(p.mnt);
    if (!error) {
        error = chown_common(&p, user, group);
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return error;
}

int init_chmod(const char *filename, umode_t mode)
{
    path p;
    int error = kern_path(filename, LK_FOLLOW, &p);
    if (error)
        return error;
    error = chmod_common(&p, mode);
    path_put(&p);
    return error;
}

int init_stat(const char *name, stat_attrs *stat, int flags)
{
    path p;
    int error = kern_path(name, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW, &p);
    if (error)
        return error;
    error = vfs_getattr(&p, stat, SX_BASIC_STATS, unsigned(flags | AT_NO_AUTOMOUNT_TRIGGER));
    path_put(&p);
    return error;
}

int init_pivot_root(const char *new_root, const char *put_old)
{
    path new_path, old_path;
    int ret = kern_path(new_root, LK_FOLLOW | LK_DIRECTORY, &new_path);
    if (ret)
        return ret;
    ret = kern_path(put_old, LK_FOLLOW | LK_DIRECTORY, &old_path);
    if (!ret) {
        ret = path_pivot_root(&new_path, &old_path);
        path_put(&old_path);
    }
    path_put(&new_path);
    return ret;
}
int init_eaccess(const char *filename)
{
    path p;
    int error = kern_path(filename, LK_FOLLOW, &p);
    if (error)
        return error;
    // An access test for execution: the boot road runs what passes it.
    error = inode_permission(p.mnt->mnt_idmap, d_inode(p.dentry), PERM_EXEC | PERM_ACCESS);
    path_put(&p);
    return error;
}
// Each of the name operations below goes through its entry point, relative to the working
// directory, with the kernel name as the file name.
template <typename Fn> static int with_name(const char *text, Fn fn)
{
    filename *name = getname_kernel(text);
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    int error = fn(name);
    putname(name);
    return error;
}

int init_mknod(const char *text, u16 mode, unsigned dev)
{
    return with_name(text, [mode, dev](filename *n) { return filename_mknodat(AT_FDCWD, n, mode, dev); });
}

int init_unlink(const char *pathname)
{
    return with_name(pathname, [](filename *n) { return filename_unlinkat(AT_FDCWD, n); });
}

int init_link(const char *oldname, const char *newname)
{
    return with_name(oldname, [newname](filename *from) {
        return with_name(newname, [from](filename *to) { return filename_linkat(AT_FDCWD, from, AT_FDCWD, to, 0); });
    });
}

int init_symlink(const char *oldname, const char *newname)
{
    return with_name(oldname, [newname](filename *from) {
        return with_name(newname, [from](filename *to) { return filename_symlinkat(from, AT_FDCWD, to); });
    });
}

int init_mkdir(const char *pathname, umode_t mode)
{
    return with_name(pathname, [mode](filename *n) { return filename_mkdirat(AT_FDCWD, n, mode); });
}

int init_rmdir(const char *pathname)
{
    return with_name(pathname, [](filename *n) { return filename_rmdir(AT_FDCWD, n); });
}

int init_utimes(const char *filename, timespec64 *ts)
{
    path p;
    int error = kern_path(filename, 0, &p);
    if (error)
        return error;
    error = vfs_utimes(&p, ts);
    path_put(&p);
    return error;
}

int init_dup(file *f)
{
    int fd = get_unused_fd_flags(0);
    if (fd < 0)
        return fd;
    fd_install(unsigned(fd), get_file(f));
    return 0;
}

} // namespace vorel
