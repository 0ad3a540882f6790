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
#include <vorel/wait.h>

#include "internal.h"

namespace vorel {

void __acct_reclaim_writeback(pglist_data *pgdat, folio *f, int nr_throttled)
{
    __mod_node_page_state(pgdat, NR_THROTTLED_WRITTEN, long(folio_nr_pages(f)));
    long written = long(node_page_state(pgdat, NR_THROTTLED_WRITTEN)) - long(pgdat->nr_reclaim_start);
    if (written > long(32 * nr_throttled))
        wake_up(&pgdat->reclaim_wait[VMSCAN_THROTTLE_WRITEBACK]);
}

void reclaim_throttle(pglist_data *pgdat, vmscan_throttle_state reason)
{
    if (pgdat->kswapd != static_cast<void *>(current) && (current->flags & (PF_KTHREAD | PF_USER_WORKER)))
        return;
    long timeout;
    switch (reason) {
    case VMSCAN_THROTTLE_WRITEBACK:
        timeout = 100;
        if (atomic_inc_return(&pgdat->nr_writeback_throttled) == 1)
            WRITE_ONCE(pgdat->nr_reclaim_start, node_page_state(pgdat, NR_THROTTLED_WRITTEN));
        break;
    case VMSCAN_THROTTLE_ISOLATED:
        timeout = 20;
        break;
    default: {
        // Waiting only helps while writeback holds back a large part of what could be
        // reclaimed.
        unsigned long write_pending = 0, reclaimable = 0;
        for (int i = 0; i < pgdat->nr_zones; i++) {
            zone *z = &pgdat->node_zones[i];
            write_pending += zone_page_state(z, NR_ZONE_WRITE_PENDING);
            reclaimable += zone_reclaimable_pages(z);
        }
        if (pgdat_reclaim_hopeless(pgdat) || 2 * write_pending <= reclaimable)
            return;
        timeout = 1;
        break;
    }
    }
    DEFINE_WAIT(wait);
    prepare_to_wait(&pgdat->reclaim_wait[reason], &wait, TASK_UNINTERRUPTIBLE);
    schedule_timeout(timeout);
    finish_wait(&pgdat->reclaim_wait[reason], &wait);
    if (reason == VMSCAN_THROTTLE_WRITEBACK)
        atomic_dec(&pgdat->nr_writeback_throttled);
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
