// Reclaim as the page allocator sees it in this build: no folio is ever reclaimed and the
// reclaim thread has nothing to do; direct reclaim shrinks the caches of kernel objects at each
// priority from the lightest to the heaviest, as a reclaim pass that frees no folio does.  The hosted build's test points (asm/test_points.h) let a test
// make reclaim report progress (or free memory) and make zones look reclaimable.
#include <asm/test_points.h>

#include <vorel/shrinker.h>

#include "internal.h"

namespace vorel {

unsigned long try_to_free_pages(zonelist *, int, gfp_t gfp, const void *)
{
    for (int priority = 12; priority >= 0; priority--)
        shrink_slab(gfp, 0, nullptr, priority);
    return arch_reclaim_round();
}
void wakeup_kswapd(zone *, gfp_t, int, int) {}
unsigned long zone_reclaimable_pages(zone *) { return arch_zone_reclaimable_pages(); }
bool pgdat_reclaim_hopeless(const pglist_data *) { return false; }
void show_swap_cache_info() {}

} // namespace vorel
