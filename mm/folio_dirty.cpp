// Marking a folio dirty on behalf of its page-table entries or a writer: an anonymous folio
// only takes the flag; a page-cache folio is handed to its mapping's dirty operation, which
// does the page cache's accounting, after losing any pending reclaim mark (it is about to be
// written again, not reclaimed).
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>

namespace vorel {

bool noop_dirty_folio(address_space *, folio *f)
{
    if (folio_test_dirty(f))
        return false;
    return !folio_test_set_dirty(f);
}

bool folio_mark_dirty(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    if (!mapping)
        return noop_dirty_folio(nullptr, f);
    if (folio_test_reclaim(f))
        folio_clear_reclaim(f);
    // A page cache whose operations leave the slot empty keeps no dirty accounting: the flag
    // alone records the state.
    if (!mapping->aops || !mapping->aops->dirty_folio)
        return noop_dirty_folio(mapping, f);
    return mapping->aops->dirty_folio(mapping, f);
}

} // namespace vorel
