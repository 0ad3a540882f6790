// Direct-map translation between kernel addresses and page descriptors, for the slab layer.
#include <asm/page.h>
#include <vorel/mmzone.h>

#include "slab_deps.h"

namespace vorel {

page *virt_to_page(const void *addr) { return pfn_page(__pa(reinterpret_cast<unsigned long>(addr)) >> PAGE_SHIFT); }

void *page_address(const page *p) { return __va(phys_addr_t(page_to_pfn(p)) << PAGE_SHIFT); }

// The page allocator marks a block it took from the emergency reserves in its first page's
// list link (see prep_new_page).
bool page_is_pfmemalloc(const page *p) { return (page_word(p, 1) & PAGE_PFMEMALLOC_MARK) != 0; }

} // namespace vorel
