// Reclaim as the page allocator sees it in this build: nothing is ever reclaimed and the
// reclaim thread has nothing to do.  The hosted build's test points (asm/test_points.h) let a test
// make reclaim report progress (or free memory) and make zones look reclaimable.
#include <asm/test_points.h>

#include "internal.h"

namespace vorel {

unsigned long try_to_free_pages(zonelist *, int, gfp_t, const void *) { return arch_reclaim_round(); }
void wakeup_kswapd(zone *, gfp_t, int, int) {}
unsigned long zone_reclaimable_pages(zone *) { return arch_zone_reclaimable_pages(); }
bool node_dirty_ok(pglist_data *) { return true; }
bool pgdat_reclaim_hopeless(const pglist_data *) { return false; }
void global_dirty_limits(unsigned long *background, unsigned long *dirty) { *background = *dirty = 0; }
void show_swap_cache_info() {}

} // namespace vorel
