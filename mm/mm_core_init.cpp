// The memory start-up step that hands boot memory over to the allocators: the zero page's frame
// is recorded, the page allocator takes the free memory, then the slab allocator, vmalloc, the
// areas of address spaces and executable memory start, in that order.
#include <asm/page.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/mm.h>
#include <vorel/pfn.h>
#include <vorel/execmem.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

#include "internal.h"

namespace vorel {

constinit unsigned long zero_pfn = 0;

void mm_core_init()
{
    zero_pfn = PFN_DOWN(__pa(zero_page_address()));
    mm_core_init_pages();
    kmem_cache_init();
    vmalloc_init();
    mmap_init();
    execmem_init();
}

} // namespace vorel
