// The kernel's own path operations, for code that runs before user space: mounting, unmounting
// and pivoting over the mount code, the rest over the calling task's fs context; device nodes are
// made and names removed through the directory-operation entry points.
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
    error = inode_permission(p.mnt->mnt_idmap, d_inode(p.dentry), PERM_ACCESS);
    path_put(&p);
    return error;
}
int init_mknod(const char *text, u16 mode, unsigned dev)
{
    filename *name = getname_kernel(text);
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    int error = filename_mknodat(AT_FDCWD, name, mode, dev);
    putname(name);
    return error;
}

int init_unlink(const char *pathname)
{
    filename *name = getname_kernel(pathname);
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    int error = filename_unlinkat(AT_FDCWD, name);
    putname(name);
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
