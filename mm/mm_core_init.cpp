// The memory start-up step that hands boot memory over to the allocators: the zero page's frame
// is recorded, the page allocator takes the free memory, then the slab allocator, vmalloc and
// executable memory start, in that order.
#include <asm/page.h>
#include <vorel/cpuhotplug.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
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
    // The per-CPU page lists follow a CPU coming up or going down.
    __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "mm/page_alloc:pcp", false, page_alloc_cpu_online, page_alloc_cpu_dead);
    mm_core_init_pages();
    kmem_cache_init();
    vmalloc_init();
    execmem_init();
}

} // namespace vorel
