// The proc file system's services to other subsystems (fs/proc/generic.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

// Inode numbers of the dynamic range 0xf0000000..0xffffffff, for proc entries and namespace
// files: 0 with *inum set, or the allocator's error; and their release.
constexpr u32 PROC_DYNAMIC_FIRST = 0xf0000000;
int proc_alloc_inum(u32 *inum);
void proc_free_inum(u32 inum);

} // namespace vorel
