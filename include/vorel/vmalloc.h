// Virtually contiguous kernel memory: page-sized allocations mapped in the vmalloc window.
#pragma once

#include <vorel/gfp.h>
#include <vorel/types.h>

namespace vorel {

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                                  gfp_t gfp, u32 prot, unsigned long vm_flags, int node, const void *caller);
unsigned long vmalloc_range_start();
unsigned long vmalloc_range_end();

} // namespace vorel
