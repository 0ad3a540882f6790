// The VFS caches' start-up.  Until dentries and inodes exist it sets up the mount tree's part.
#include <vorel/fs.h>

namespace vorel {

void vfs_caches_init() { mnt_init(); }

} // namespace vorel
