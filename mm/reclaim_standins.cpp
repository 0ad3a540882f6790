// Reclaim and compaction as the page allocator sees them until their own code exists: nothing
// is ever reclaimed or compacted, the reclaim thread has nothing to do, and no task holds a
// compaction capture request.  The reclaim and compaction work replaces this file.
// `reclaim_standin` lets a test make reclaim report progress (or free memory) and make zones
// look reclaimable.
#include "internal.h"

namespace vorel {

constinit reclaim_standin_control reclaim_standin = {};

unsigned long try_to_free_pages(zonelist *, int, gfp_t, const void *)
{
    unsigned call = ++reclaim_standin.calls;
    return reclaim_standin.reclaim ? reclaim_standin.reclaim(call) : 0;
}
void wakeup_kswapd(zone *, gfp_t, int, int) {}
unsigned long zone_reclaimable_pages(zone *) { return reclaim_standin.reclaimable; }
bool node_dirty_ok(pglist_data *) { return true; }
bool pgdat_reclaim_hopeless(const pglist_data *) { return false; }
void global_dirty_limits(unsigned long *background, unsigned long *dirty) { *background = *dirty = 0; }
void show_swap_cache_info() {}

compact_result try_to_compact_pages(gfp_t, unsigned, unsigned, const alloc_context *, int, page **capture)
{
    *capture = nullptr;
    return COMPACT_SKIPPED;
}
bool compaction_zonelist_suitable(alloc_context *, int, int) { return false; }
void compaction_defer_reset(zone *, int, bool) {}
capture_control *current_capture_control() { return nullptr; }

} // namespace vorel
