// The ways into compaction: directly from an allocation's slow path (with a capture record, so
// that a block freed by the run goes straight to the allocating task), the per-node thread
// kcompactd (woken for an order, or run periodically to keep the node's fragmentation score
// low), and the "compact_memory" sysctl.  The thread's requested order and zone limit are
// raised and lowered by wakers and reset by the thread once it has done that much.
#include <vorel/compaction.h>

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/lru.h>
#include <vorel/kthread.h>
#include <vorel/printk.h>
#include <vorel/signal.h>
#include <vorel/wait.h>

#include "internal.h"

namespace vorel {

// Holds the last value written to "compact_memory"; sysctl_compaction_handler acts only when it is
// 1.
constinit int sysctl_compact_memory;

namespace {

// Runs one direct compaction of a single zone. The priority picks the mode: CP_ASYNC gives
// MIG_ASYNC and every other value gives MIG_SYNC_LIGHT, while CP_SYNC_FULL also drops the skip
// hints and block type checks and scans the whole zone.
compact_outcome compact_zone_order(zone *z, int order, gfp_t gfp, int prio, unsigned alloc_flags, int highest_zone,
                                   page **capture)
{
    compact_request cc = {};
    cc.order = order;
    cc.zone = z;
    cc.gfp = gfp;
    cc.mode = prio == CP_ASYNC ? MIG_ASYNC : MIG_SYNC_LIGHT;
    cc.alloc_bits = alloc_flags;
    cc.highest_zone = highest_zone;
    cc.direct = true;
    cc.scan_whole_zone = cc.skip_bits_ignored = cc.ignore_block_type = prio == CP_SYNC_FULL;
    compact_capture capc = {&cc, nullptr};

    // The capture record must be filled in before the task publishes it, because an interrupt on
    // this CPU may free a page and look at it at once.
    barrier();
    WRITE_ONCE(current->capture_control, &capc);
    compact_outcome ret = compact_zone(&cc, &capc);
    // Unpublish before reading the page. In the other order, an interrupt could capture a page
    // after the read, and that page would be leaked.
    WRITE_ONCE(current->capture_control, nullptr);
    *capture = READ_ONCE(capc.page);
    // A captured page satisfies the request whatever compact_zone reported, so the outcome is
    // overridden.
    if (*capture)
        ret = CR_SUCCESS;
    return ret;
}

bool kswapd_running(pglist_data *pgdat)
{
    auto *t = static_cast<task_struct *>(pgdat->kswapd);
    return t && task_is_running(t);
}

// Wait condition of kcompactd. It includes the stop request so that kthread_stop does not have to
// sit out the timeout.
bool kcompactd_work_requested(pglist_data *pgdat)
{
    return READ_ONCE(pgdat->kcompactd_order) > 0 || kthread_should_stop() || READ_ONCE(pgdat->proactive_trigger);
}

unsigned kcompactd_alloc_bits() { return defrag_mode ? AL_WMARK_HIGH : AL_WMARK_MIN; }

// Tells whether at least one populated zone up to the limit is worth compacting for the pending
// order, using the same check as kcompactd_do_work so that a wakeup is not wasted.
bool kcompactd_node_suitable(pglist_data *pgdat)
{
    int highest = pgdat->kcompactd_zone_limit;
    for (int i = 0; i <= highest && i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!populated_zone(z))
            continue;
        if (compaction_suit_allocation_order(z, pgdat->kcompactd_order, highest, kcompactd_alloc_bits(), false,
                                             true) == CR_CONTINUE)
            return true;
    }
    return false;
}

// Compacts each eligible zone for the order and zone limit sampled at the start. Wakers may change
// the node's fields during the run, so the loop uses only the copies in cc.
void kcompactd_do_work(pglist_data *pgdat)
{
    compact_request cc = {};
    cc.order = pgdat->kcompactd_order;
    cc.gfp = GFP_KERNEL;
    cc.mode = MIG_SYNC_LIGHT;
    cc.highest_zone = pgdat->kcompactd_zone_limit;
    cc.alloc_bits = kcompactd_alloc_bits();
    count_vm_event(KCOMPACTD_WAKE);

    for (int i = 0; i <= cc.highest_zone && i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!populated_zone(z))
            continue;
        if (compaction_deferred(z, cc.order))
            continue;
        if (compaction_suit_allocation_order(z, cc.order, cc.highest_zone, cc.alloc_bits, false, true) !=
            CR_CONTINUE)
            continue;
        if (kthread_should_stop())
            return;
        cc.zone = z;
        compact_outcome status = compact_zone(&cc, nullptr);
        if (status == CR_SUCCESS) {
            compaction_defer_reset(z, cc.order, false);
        } else if (status == CR_PARTIAL_DONE || status == CR_WHOLE_ZONE_DONE) {
            // Pages parked on per-CPU lists cannot merge with their free buddies, so flush them
            // after a failed run. The deferral that follows limits how often this costly drain
            // happens.
            drain_all_pages(z);
            defer_compaction(z, cc.order);
        }
        count_vm_events(KCOMPACTD_MIGRATE_SCANNED, cc.migrate_scanned);
        count_vm_events(KCOMPACTD_FREE_SCANNED, cc.free_scanned);
    }
    // A higher order or a tighter zone limit asked for meanwhile stays.
    if (pgdat->kcompactd_order <= cc.order)
        pgdat->kcompactd_order = 0;
    // The reset goes by the sampled values. If the run used limit 2 and a waker lowered it to 1
    // meanwhile, 1 >= 2 is false and the 1 is kept for the next round; likewise a run at order 3
    // leaves a newly requested order 5 pending.
    if (pgdat->kcompactd_zone_limit >= cc.highest_zone)
        pgdat->kcompactd_zone_limit = pgdat->nr_zones - 1;
}

// Proactive work gives way to kswapd: while that thread is running on the node, the score is not
// even computed.
bool should_proactive_compact_node(pglist_data *pgdat)
{
    if (!sysctl_compaction_proactiveness || kswapd_running(pgdat))
        return false;
    return fragmentation_score_node(pgdat) > fragmentation_score_wmark(false);
}

// Thread body. Each wakeup leads either to order-driven work or to a proactive check, and the
// trigger flag takes precedence. An order still pending after a proactive pass makes the next wait
// return at once, so it is not lost.
int kcompactd(void *p)
{
    auto *pgdat = static_cast<pglist_data *>(p);
    const long default_timeout = long(msecs_to_jiffies(HPAGE_FRAG_CHECK_INTERVAL_MSEC));
    long timeout = default_timeout;

    current->flags |= PF_KCOMPACTD;
    pgdat->kcompactd_order = 0;
    pgdat->kcompactd_zone_limit = pgdat->nr_zones - 1;

    while (!kthread_should_stop()) {
        // With proactive compaction off there is nothing to poll for, so sleep until woken.
        // Turning it on through the sysctl sets proactive_trigger, which ends this unbounded
        // sleep.
        if (!sysctl_compaction_proactiveness)
            timeout = MAX_SCHEDULE_TIMEOUT;
        long left = wait_event_interruptible_timeout(pgdat->kcompactd_wait, kcompactd_work_requested(pgdat), timeout);
        if (left > 0 && !READ_ONCE(pgdat->proactive_trigger)) {
            if (!kthread_should_stop() && pgdat->kcompactd_order > 0)
                kcompactd_do_work(pgdat);
            timeout = default_timeout;
            continue;
        }
        // Timed out, or asked for a proactive check.
        timeout = default_timeout;
        // If the score did not drop, another pass soon would likely be wasted, so the next wait is
        // stretched by the defer shift. It is one wait only: the timeout returns to the default
        // after the next wakeup.
        if (should_proactive_compact_node(pgdat)) {
            unsigned prev_score = fragmentation_score_node(pgdat);
            compact_node(pgdat, true);
            if (fragmentation_score_node(pgdat) >= prev_score)
                timeout = default_timeout << COMPACT_MAX_DEFER_SHIFT_PROACTIVE;
        }
        WRITE_ONCE(pgdat->proactive_trigger, false);
    }
    current->flags &= ~PF_KCOMPACTD;
    return 0;
}

} // namespace

// Walks the zonelist from the preferred zone until one zone succeeds, and returns the highest
// outcome seen, which relies on the order of the compact_outcome values. *capture is null unless
// the last zone tried yielded a page.
compact_outcome try_to_compact_pages(gfp_t gfp, unsigned order, unsigned alloc_flags, const alloc_context *ac,
                                     int prio, page **capture)
{
    *capture = nullptr;
    // Without __GFP_IO the caller may not start I/O, which migrating pages can need.
    if (!(gfp & __GFP_IO))
        return CR_SKIPPED;
    compact_outcome rc = CR_SKIPPED;
    for (zoneref *zr = __next_zones_zonelist(ac->preferred_zoneref, ac->highest_zoneidx, ac->nodemask); zr->zone;
         zr = __next_zones_zonelist(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        zone *z = zr->zone;
        // Deferral is honoured at all priorities except CP_SYNC_FULL, the last resort, which tries
        // the zone regardless.
        if (prio > CP_SYNC_FULL && compaction_deferred(z, int(order))) {
            rc = max(CR_DEFERRED, rc);
            continue;
        }
        compact_outcome status = compact_zone_order(z, int(order), gfp, prio, alloc_flags, ac->highest_zoneidx, capture);
        rc = max(status, rc);
        if (status == CR_SUCCESS) {
            compaction_defer_reset(z, int(order), false);
            break;
        }
        // Only synchronous failures count towards deferral; an async run gives up too easily to
        // prove that the zone cannot be compacted.
        if (prio != CP_ASYNC && (status == CR_WHOLE_ZONE_DONE || status == CR_PARTIAL_DONE))
            defer_compaction(z, int(order));
        // An async attempt stops when the CPU is wanted elsewhere, and any attempt stops when the
        // task is being killed.
        if ((prio == CP_ASYNC && need_resched()) || fatal_signal_pending(current))
            break;
    }
    return rc;
}

// Estimates whether compaction could work in some zone if reclaim made progress first. The order
// must be above 0, as it is used as a divisor.
bool compaction_zonelist_suitable(alloc_context *ac, int order, int alloc_flags)
{
    (void)alloc_flags;
    for (zoneref *zr = __next_zones_zonelist(ac->preferred_zoneref, ac->highest_zoneidx, ac->nodemask); zr->zone;
         zr = __next_zones_zonelist(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        zone *z = zr->zone;
        // The mark leaves room for migration targets. For order 4 with a min mark of 1000, it is
        // 1000 + 32 = 1032; if the order counts as costly and the low mark is 1250, the gap of 250
        // raises it to 1282. With 4000 reclaimable and 500 free pages, available is 4000 / 4 + 500
        // = 1500.
        unsigned long mark = min_wmark_pages(z) + (2ul << order);
        if (order > int(PAGE_ALLOC_COSTLY_ORDER))
            mark += z->_watermark[WMARK_LOW] - z->_watermark[WMARK_MIN];
        unsigned long available = zone_reclaimable_pages(z) / unsigned(order) + zone_page_state(z, NR_FREE_PAGES);
        if (__zone_watermark_ok(z, 0, mark, ac->highest_zoneidx, AL_CONTIG_RESERVE, long(available)))
            return true;
    }
    return false;
}

compact_capture *current_capture_control() { return current->capture_control; }

// Compacts all populated zones of the node without aiming at an allocation, hence order -1.
// Proactive passes use the lighter sync mode and are counted in kcompactd's statistics. Returns
// -EINTR if a fatal signal arrives between zones.
int compact_node(pglist_data *pgdat, bool proactive)
{
    compact_request cc = {};
    cc.order = -1;
    cc.gfp = GFP_KERNEL;
    cc.mode = proactive ? MIG_SYNC_LIGHT : MIG_SYNC;
    cc.skip_bits_ignored = true;
    cc.scan_whole_zone = true;
    cc.proactive = proactive;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!populated_zone(z))
            continue;
        if (fatal_signal_pending(current))
            return -EINTR;
        cc.zone = z;
        compact_zone(&cc, nullptr);
        if (proactive) {
            count_vm_events(KCOMPACTD_MIGRATE_SCANNED, cc.migrate_scanned);
            count_vm_events(KCOMPACTD_FREE_SCANNED, cc.free_scanned);
        }
    }
    return 0;
}

// Merges a request into the pending one: the order only rises and the zone limit only falls. With
// order 4 and limit 2 pending, a call for order 2 and limit 1 leaves order 4 and limit 1. The
// merged request stays recorded even when the thread is not woken.
void wakeup_kcompactd(pglist_data *pgdat, int order, int highest_zone)
{
    if (!order)
        return;
    if (pgdat->kcompactd_order < order)
        pgdat->kcompactd_order = order;
    if (pgdat->kcompactd_zone_limit > highest_zone)
        pgdat->kcompactd_zone_limit = highest_zone;
    // wq_has_sleeper includes a memory barrier, so the fields written above are visible before the
    // queue is checked and a thread about to sleep is not missed.
    if (!wq_has_sleeper(&pgdat->kcompactd_wait))
        return;
    if (!kcompactd_node_suitable(pgdat))
        return;
    wake_up_interruptible(&pgdat->kcompactd_wait);
}

// Does nothing if the node already has a thread. The pointer is stored only after IS_ERR has been
// ruled out, so kcompactd_stop never sees an error value.
int kcompactd_run(int nid)
{
    pglist_data *pgdat = NODE_DATA(nid);
    if (pgdat->kcompactd)
        return 0;
    task_struct *t = kthread_create_on_node(kcompactd, pgdat, nid, "kcompactd%d", nid);
    if (IS_ERR(t)) {
        printk(KERN_ERR "Failed to start kcompactd on node %d\n", nid);
        return PTR_ERR(t);
    }
    pgdat->kcompactd = t;
    wake_up_process(t);
    return 0;
}

// kthread_stop waits for the thread to exit, so the pointer is cleared only afterwards and
// kcompactd_run can then start a new one.
void kcompactd_stop(int nid)
{
    pglist_data *pgdat = NODE_DATA(nid);
    auto *t = static_cast<task_struct *>(pgdat->kcompactd);
    if (t) {
        kthread_stop(t);
        pgdat->kcompactd = nullptr;
    }
}

// After a successful write of a non-zero value, asks the thread for an immediate proactive check.
// A request that is already pending is not repeated.
int compaction_proactiveness_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                            loff_t *ppos)
{
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (rc)
        return rc;
    if (write && sysctl_compaction_proactiveness) {
        pglist_data *pgdat = NODE_DATA(0);
        if (!pgdat->proactive_trigger) {
            pgdat->proactive_trigger = true;
            wake_up_interruptible(&pgdat->kcompactd_wait);
        }
    }
    return 0;
}

int sysctl_compaction_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (!write)
        return 0;
    int rc = proc_dointvec(table, write, buffer, lenp, ppos);
    if (rc)
        return rc;
    if (sysctl_compact_memory != 1)
        return -EINVAL;
    // Pages still in per-CPU LRU batches cannot be isolated for migration, so move them onto the
    // LRU lists first.
    lru_add_drain_all();
    return compact_node(NODE_DATA(0), false);
}

// "compact_memory" is write-only (0200) because writing it is a command, not a setting. The other
// entries have their range enforced through extra1 and extra2.
const ctl_table vm_compaction[] = {
    {.procname = "compact_memory", .data = &sysctl_compact_memory, .maxlen = sizeof(int), .mode = 0200,
     .proc_handler = sysctl_compaction_handler},
    {.procname = "compaction_proactiveness", .data = &sysctl_compaction_proactiveness, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = compaction_proactiveness_sysctl_handler, .extra1 = SYSCTL_ZERO,
     .extra2 = SYSCTL_ONE_HUNDRED},
    {.procname = "extfrag_threshold", .data = &sysctl_extfrag_threshold, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE_THOUSAND},
    {.procname = "compact_unevictable_allowed", .data = &sysctl_compact_unevictable_allowed, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};
const unsigned vm_compaction_size = ARRAY_SIZE(vm_compaction);

// Starts the node's compaction thread, then registers the "vm" compaction entries.
int kcompactd_init()
{
    kcompactd_run(0);
    register_sysctl_init("vm", vm_compaction);
    return 0;
}
subsys_initcall(kcompactd_init);

} // namespace vorel
