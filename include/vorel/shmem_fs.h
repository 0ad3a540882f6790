// Shared memory backed by the memory file system, as far as the mapping code needs it.
#pragma once

namespace vorel {

struct address_space;
struct vm_area_struct;

// Makes a shared anonymous area an area of a fresh shared-memory file: 0 or a negative error.
int shmem_zero_setup(vm_area_struct *vma);

// Whether a page cache is a file's of the memory file system.
bool shmem_mapping(const address_space *mapping);

} // namespace vorel
