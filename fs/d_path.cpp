// A file's path as d_path renders it.  No file system is mounted in this build, so no file
// has a name to render: the lookup fails as an unreachable path does.
#include <vorel/err.h>
#include <vorel/errno.h>

namespace vorel {

struct file;

char *file_path(file *, char *, int) { return ERR_PTR<char>(-ENOENT); }

} // namespace vorel
