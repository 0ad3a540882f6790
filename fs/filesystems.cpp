// The registry of file-system types and opening files by path.  No type is registered in this
// kernel, so the lists are empty and no path opens.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>

namespace vorel {

file_system_type *get_fs_type(const char *) { return nullptr; }
void put_filesystem(file_system_type *) {}
int list_bdev_fs_names(char *buf, size_t size)
{
    if (size)
        buf[0] = '\0';
    return 0;
}

file *filp_open(const char *, int, umode_t) { return static_cast<file *>(ERR_PTR(-ENOENT)); }

} // namespace vorel
