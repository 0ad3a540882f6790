// Swap areas: the slot counts that page-table entries hold.  No swap area is enabled in this
// system, so a swap entry never names a slot of one: releasing such an entry is reported once
// and leaves everything as it was.
#include <vorel/bug.h>
#include <vorel/swap.h>

namespace vorel {

void swap_put_entries_direct(softleaf_t entry, int nr)
{
    (void)entry;
    (void)nr;
    // The entry's area: none is enabled.
    WARN_ON_ONCE(true);
}

} // namespace vorel
