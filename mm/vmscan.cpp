// Reclaim's start-up and the writeback side of reclaim throttling.  At start-up the swap
// readahead window ("page-cluster") is set from the memory size.  While reclaimers wait on a
// node for writeback to make progress, writeback completion counts the pages written and wakes
// one waiter once enough were written since the first of them began to wait.
#include <vorel/init.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/vmstat.h>

namespace vorel {

void __acct_reclaim_writeback(pglist_data *pgdat, folio *f, int nr_throttled)
{
    __mod_node_page_state(pgdat, NR_THROTTLED_WRITTEN, long(folio_nr_pages(f)));
    long written = long(node_page_state(pgdat, NR_THROTTLED_WRITTEN)) - long(pgdat->nr_reclaim_start);
    if (written > long(32 * nr_throttled))
        wake_up(&pgdat->reclaim_wait[VMSCAN_THROTTLE_WRITEBACK]);
}

static int kswapd_init()
{
    swap_setup();
    return 0;
}
device_initcall(kswapd_init);

} // namespace vorel
