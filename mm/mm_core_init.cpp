// Memory start-up steps that reach beyond the page allocator: the hand-over followed by the
// slab allocator, vmalloc and executable memory.
#include <asm/page.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/string.h>

#include "internal.h"

namespace vorel {

// Services of the slab, vmalloc and executable-memory issues.
void kmem_cache_init();
void vmalloc_init();
void mm_cache_init();
void execmem_init();

void mm_core_init()
{
    mm_core_init_pages();
    kmem_cache_init();
    vmalloc_init();
    mm_cache_init();
    execmem_init();
}

} // namespace vorel
