// The swap cache: its lookup, the start of a read into it, and its side of freeing gathered
// pages (a folio whose swap-cache copy is no longer needed leaves the cache before its
// references are dropped).  Without an enabled swap area no folio is in the swap cache: a
// lookup finds nothing, a read has no device to read from, and only the references go.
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

folio *swap_cache_get_folio(softleaf_t entry)
{
    (void)entry;
    // Nothing enters the cache: no area is enabled, so no folio is ever given a slot.
    return nullptr;
}

folio *read_swap_cache_async(softleaf_t entry, gfp_t gfp, swap_iocb **plug)
{
    (void)gfp;
    (void)plug;
    // The entry's device, pinned while the read starts: no area is enabled, so there is none.
    swap_info_struct *si = get_swap_device(entry);
    if (!si)
        return nullptr;
    put_swap_device(si);
    return nullptr;
}

} // namespace vorel
