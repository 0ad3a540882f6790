// The kernel's own path operations, for code that runs before user space.  No file system is
// registered or mounted in this kernel: the operations that would change the tree answer as a
// lookup in an empty tree does, the others walk the calling task's fs context.
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/init_syscalls.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/sched.h>

namespace vorel {

int init_mount(const char *, const char *, const char *, unsigned long, void *) { return -ENOENT; }
int init_umount(const char *, int) { return -ENOENT; }
// Permission bits of the two checks besides the mode bits: changing directory, and the
// access-check call.
constexpr int PERM_ACCESS = 0x10;
constexpr int PERM_CHDIR = 0x40;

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
int init_pivot_root(const char *, const char *) { return -ENOENT; }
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
int init_mknod(const char *, u16, unsigned) { return -ENOENT; }
int init_unlink(const char *) { return -ENOENT; }
// No file can be opened, so none reaches here to be installed.
int init_dup(file *) { return -EBADF; }

} // namespace vorel
