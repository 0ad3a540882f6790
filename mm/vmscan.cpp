// Reclaim's start-up and the writeback side of reclaim throttling.  At start-up the swap
// readahead window ("page-cluster") is set from the memory size.  While reclaimers wait on a
// node for writeback to make progress, writeback completion counts the pages written and wakes
// one waiter once enough were written since the first of them began to wait.  drop_slab
// shrinks every cache until a pass frees too little to be worth another.
#include <vorel/init.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/signal.h>
#include <vorel/vmstat.h>

namespace vorel {

void __acct_reclaim_writeback(pglist_data *pgdat, folio *f, int nr_throttled)
{
    __mod_node_page_state(pgdat, NR_THROTTLED_WRITTEN, long(folio_nr_pages(f)));
    long written = long(node_page_state(pgdat, NR_THROTTLED_WRITTEN)) - long(pgdat->nr_reclaim_start);
    if (written > long(32 * nr_throttled))
        wake_up(&pgdat->reclaim_wait[VMSCAN_THROTTLE_WRITEBACK]);
}

void drop_slab()
{
    // Each pass must free more than the last, halved once more, to earn another.
    unsigned shift = 0;
    unsigned long freed;
    do {
        if (fatal_signal_pending(current))
            return;
        freed = shrink_slab(GFP_KERNEL, 0, nullptr, 0);
    } while ((freed >> shift++) > 1);
}

static int kswapd_init()
{
    swap_setup();
    return 0;
}
device_initcall(kswapd_init);

} // namespace vorel
