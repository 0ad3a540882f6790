// Shared anonymous memory: its pages would be those of an unnamed file of the memory file
// system, and that file system is not part of this kernel, so such a mapping cannot be made.
#include <vorel/errno.h>
#include <vorel/shmem_fs.h>

namespace vorel {

int shmem_zero_setup(vm_area_struct *) { return -ENODEV; }

// No file of the memory file system exists, so no page cache is one's.
bool shmem_mapping(const address_space *) { return false; }

} // namespace vorel
