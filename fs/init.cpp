// The kernel's own path operations.  No file system is registered or mounted in this kernel, so
// no path resolves: each answers as a lookup in an empty tree does.
#include <vorel/errno.h>
#include <vorel/init_syscalls.h>

namespace vorel {

int init_mount(const char *, const char *, const char *, unsigned long, void *) { return -ENOENT; }
int init_umount(const char *, int) { return -ENOENT; }
int init_chdir(const char *) { return -ENOENT; }
int init_pivot_root(const char *, const char *) { return -ENOENT; }
int init_eaccess(const char *) { return -ENOENT; }
int init_mknod(const char *, u16, unsigned) { return -ENOENT; }
int init_unlink(const char *) { return -ENOENT; }
// No file can be opened, so none reaches here to be installed.
int init_dup(file *) { return -EBADF; }

} // namespace vorel
