// The slab layer's view of the page allocator's emergency-reserve mark.
#include <asm/page.h>
#include <vorel/mmzone.h>

#include "slab_deps.h"

namespace vorel {

// The page allocator marks a block it took from the emergency reserves in its first page's
// list link (see prep_new_page).
bool page_is_pfmemalloc(const page *p) { return (page_word(p, 1) & PAGE_PFMEMALLOC_MARK) != 0; }

} // namespace vorel
