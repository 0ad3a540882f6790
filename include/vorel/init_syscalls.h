// Path operations of the kernel itself, for the root mount and the console set-up of process
// 1 and the initial root's unpacker: each returns 0 or a negative error (fs/init.cpp).
#pragma once

#include <vorel/fs_types.h>
#include <vorel/types.h>

namespace vorel {

struct file;
struct stat_attrs;
struct timespec64;

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
               void *data_page);
int init_umount(const char *name, int flags);
int init_chdir(const char *filename);
// As init_chdir, for the root; needs the change-root capability.
int init_chroot(const char *filename);
// The owner of the file at the name, its final link followed unless flags holds
// AT_SYMLINK_NOFOLLOW.
int init_chown(const char *filename, u32 user, u32 group, int flags);
int init_chmod(const char *filename, umode_t mode);
// Whether the calling task may execute the file at the name (an access test).
int init_eaccess(const char *filename);
// The basic attributes of the file at the name, its final link followed unless flags holds
// AT_SYMLINK_NOFOLLOW.
int init_stat(const char *name, stat_attrs *stat, int flags);
int init_mknod(const char *filename, u16 mode, unsigned dev);
int init_link(const char *oldname, const char *newname);
int init_symlink(const char *oldname, const char *newname);
int init_unlink(const char *pathname);
int init_mkdir(const char *pathname, umode_t mode);
int init_rmdir(const char *pathname);
// Access and modification times (ts[0], ts[1]) of the name itself, not following a link.
int init_utimes(const char *filename, timespec64 *ts);
// Installs a new reference to f at the lowest free descriptor of the calling task.
int init_dup(file *f);
int init_pivot_root(const char *new_root, const char *put_old);

constexpr int MNT_DETACH = 0x2;

} // namespace vorel
