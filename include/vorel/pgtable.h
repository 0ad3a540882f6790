// Page-table services of the virtual-memory layer that the kernel's own mappings use.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Gives an empty kernel directory entry a zeroed page table; 0 or -ENOMEM.  An entry filled
// meanwhile keeps its table (the new one is freed).
int __pte_alloc_kernel(u32 *pmd);

struct mm_struct;
// The same for a user directory entry of mm (under its page-table lock).
int __pte_alloc(mm_struct *mm, u32 *pmd);
// Calls fn on every PTE of [addr, addr + size) that has a page table (mm's directory), with its
// address; stops at the first non-zero result and returns it.
using pte_fn_t = int (*)(u32 *pte, unsigned long addr, void *data);
int apply_to_existing_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);

} // namespace vorel
