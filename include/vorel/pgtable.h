// Page-table services of the virtual-memory layer that the kernel's own mappings use.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Gives an empty kernel directory entry a zeroed page table; 0 or -ENOMEM.  An entry filled
// meanwhile keeps its table (the new one is freed).
int __pte_alloc_kernel(u32 *pmd);

} // namespace vorel
