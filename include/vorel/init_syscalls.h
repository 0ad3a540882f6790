// Path operations of the kernel itself, for the root mount and the console set-up of process
// 1: each returns 0 or a negative error.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct file;
struct stat_attrs;

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
               void *data_page);
int init_umount(const char *name, int flags);
int init_chdir(const char *filename);
int init_pivot_root(const char *new_root, const char *put_old);
int init_eaccess(const char *filename);
int init_dup(file *f);
int init_mknod(const char *filename, u16 mode, unsigned dev);
int init_unlink(const char *pathname);
// The basic attributes of the file at the name, its final link followed unless flags holds
// AT_SYMLINK_NOFOLLOW (fs/stat.cpp).
int init_stat(const char *name, stat_attrs *stat, int flags);

constexpr int MNT_DETACH = 0x2;

} // namespace vorel
