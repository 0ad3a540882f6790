// Virtually contiguous memory (mm/vmalloc.cpp) and the range it is mapped in, which the
// architecture lays out.
#pragma once

#include <vorel/gfp.h>
#include <vorel/types.h>

namespace vorel {

bool is_vmalloc_addr(const void *addr);
// Also the module area (0xbc000000 up to the kernel base).
bool is_vmalloc_or_module_addr(const void *addr);
// The page mapped at a vmalloc or module address, or NULL.
struct page;
page *vmalloc_to_page(const void *addr);
void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                                  gfp_t gfp, u32 prot, unsigned long vm_flags, int node, const void *caller);
void *vrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t gfp, int node);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
// A large table, huge mappings allowed (the boot-time hash tables).
void *vmalloc_huge(unsigned long size, gfp_t gfp);
// The vmalloc range: from the end of the linear map plus 16 MiB (rounded up to 16 MiB) to the
// bottom of the I/O-remap area.
unsigned long vmalloc_range_start();
unsigned long vmalloc_range_end();
constexpr u32 PAGE_KERNEL_PROT = 0;
constexpr unsigned long VM_ALLOW_HUGE_VMAP = 0x400;

} // namespace vorel
