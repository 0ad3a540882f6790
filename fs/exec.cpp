// Program execution from the kernel.  Without a file system no program file exists, so every
// path is missing.
#include <vorel/binfmts.h>
#include <vorel/errno.h>

namespace vorel {

int kernel_execve(const char *, const char *const *, const char *const *) { return -ENOENT; }

} // namespace vorel
