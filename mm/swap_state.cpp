// The swap cache's side of freeing gathered pages: a folio whose swap-cache copy is no longer
// needed leaves the cache before its references are dropped.  Without an enabled swap area no
// folio is in the swap cache, so only the references go.
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/page-flags.h>
#include <vorel/swap.h>

namespace vorel {

void free_pages_and_swap_cache(encoded_page **pages, int nr)
{
    for (int i = 0; i < nr; i++) {
        folio *f = page_folio(encoded_page_ptr(pages[i]));
        // A swap-cache folio cannot exist here (no area is enabled).
        WARN_ON_ONCE(folio_test_swapcache(f));
        if (encoded_page_flags(pages[i]) & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
            i++;
    }
    release_pages(pages, nr);
}

} // namespace vorel
