// Allocation fault points of the page and slab allocators.  The console never fails an
// allocation on purpose and counts nothing: every hook is empty and costs no code.  The hosted
// layer's version (arch/hosted/include/asm/alloc_fault.h) lets tests make allocations fail and
// count the kmalloc blocks that are live.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct vm_area_struct;

__always_inline bool arch_fail_page_alloc(u32, unsigned) { return false; }
__always_inline bool arch_fail_kmalloc(u32) { return false; }
__always_inline void arch_kmalloc_event(const void *, int) {}
__always_inline bool arch_fail_slab(u32) { return false; }
__always_inline void arch_slab_event(const void *, const void *, int) {}
__always_inline void arch_anon_vma_prepare_window(vm_area_struct *) {}

} // namespace vorel
