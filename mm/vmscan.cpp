// Page reclaim: direct reclaim by an allocating task and the node's kswapd thread, the node pass
// that balances the anonymous and file LRU lists, the reclaim of folios isolated from their
// tails, and the throttling of reclaimers on the node's queues.
//
// Isolated folios are owned by the reclaimer through their cleared `lru` flag and one
// reference; they are examined locked (try-lock only) and leave either freed or back on a list.
// A folio leaves its mapping only through the reference-count freeze under the page-cache lock,
// after which nobody can find it there.  Reclaim never writes file data and never waits for
// writeback: dirty file folios are marked for reclaim and left to the flusher.
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/compaction.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/math.h>
#include <vorel/lru.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/signal.h>
#include <vorel/shmem_fs.h>
#include <vorel/swap.h>
#include <vorel/system_state.h>
#include <vorel/vmstat.h>
#include <vorel/wait.h>
#include <vorel/workingset.h>
#include <vorel/writeback.h>

#include "internal.h"
#include "swap.h"
#include "vmscan.h"

namespace vorel {

constinit int vm_swappiness = 60;

const ctl_table vmscan_sysctl_table[] = {
    {.procname = "swappiness", .data = &vm_swappiness, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO_HUNDRED},
};
const unsigned vmscan_sysctl_table_size = ARRAY_SIZE(vmscan_sysctl_table);

namespace {

bool current_is_kswapd() { return current->flags & PF_KSWAPD; }
pglist_data *lruvec_pgdat(lruvec *lv) { return container_of(lv, pglist_data, __lruvec); }
folio *lru_to_folio(list_head *head) { return reinterpret_cast<folio *>(container_of(head->prev, page, lru)); }
bool is_file_lru(lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
bool is_active_lru(lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
// Swap space that could take anonymous pages now.
bool can_reclaim_anon() { return get_nr_swap_pages() > 0; }

// Copies the refault counters into the lists' snapshots: the next pass sees only new refaults.
void snapshot_refaults(pglist_data *pgdat)
{
    lruvec *lv = node_lruvec(pgdat);
    lv->refaults[0] = node_page_state(pgdat, WORKINGSET_ACTIVATE_ANON);
    lv->refaults[1] = node_page_state(pgdat, WORKINGSET_ACTIVATE_FILE);
}

void wake_throttle_isolated(pglist_data *pgdat)
{
    wait_queue_head *wqh = &pgdat->reclaim_wait[VMSCAN_THROTTLE_ISOLATED];
    if (waitqueue_active(wqh))
        wake_up(wqh);
}

} // namespace

// ---- Throttling ---------------------------------------------------------------------------------

void __acct_reclaim_writeback(pglist_data *pgdat, folio *f, int nr_throttled)
{
    __mod_node_page_state(pgdat, NR_THROTTLED_WRITTEN, long(folio_nr_pages(f)));
    long written = long(node_page_state(pgdat, NR_THROTTLED_WRITTEN)) - long(pgdat->nr_reclaim_start);
    if (written > long(32 * nr_throttled))
        wake_up(&pgdat->reclaim_wait[VMSCAN_THROTTLE_WRITEBACK]);
}

void reclaim_throttle(pglist_data *pgdat, vmscan_throttle_state reason)
{
    // Kernel threads other than kswapd may be what everyone waits for: they never wait here.
    if (!current_is_kswapd() && (current->flags & (PF_KTHREAD | PF_USER_WORKER)))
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
    case VMSCAN_THROTTLE_NOPROGRESS:
    case VMSCAN_THROTTLE_CONGESTED: {
        // Waiting only helps while writeback holds back a large part of what could be
        // reclaimed.
        unsigned long write_pending = 0, reclaimable = 0;
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            zone *z = &pgdat->node_zones[i];
            if (!managed_zone(z))
                continue;
            write_pending += zone_page_state(z, NR_ZONE_WRITE_PENDING);
            reclaimable += zone_reclaimable_pages(z);
        }
        if (kswapd_test_hopeless(pgdat) || 2 * write_pending <= reclaimable)
            return;
        timeout = 1;
        break;
    }
    default:
        WARN_ON_ONCE(true);
        timeout = 1000;
        break;
    }
    wait_queue_head *wqh = &pgdat->reclaim_wait[reason < NR_VMSCAN_THROTTLE ? reason : VMSCAN_THROTTLE_NOPROGRESS];
    DEFINE_WAIT(wait);
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    schedule_timeout(timeout);
    finish_wait(wqh, &wait);
    if (reason == VMSCAN_THROTTLE_WRITEBACK)
        atomic_dec(&pgdat->nr_writeback_throttled);
}

bool allow_direct_reclaim(pglist_data *pgdat)
{
    // Waiting is for kswapd to make progress: a node without kswapd (its start failed) would
    // keep its waiters asleep for ever.
    if (kswapd_test_hopeless(pgdat) || !READ_ONCE(pgdat->kswapd))
        return true;
    zone *z = &pgdat->node_zones[ZONE_NORMAL];
    if (!managed_zone(z))
        return true;
    unsigned long free = zone_page_state(z, NR_FREE_PAGES);
    // Nothing left to reclaim: waiting for kswapd would not help.
    if (!zone_reclaimable_pages(z) && free)
        return true;
    unsigned long reserve = min_wmark_pages(z);
    if (!reserve)
        return true;
    bool ok = free > reserve / 2;
    if (!ok && waitqueue_active(&pgdat->kswapd_wait)) {
        if (READ_ONCE(pgdat->kswapd_highest_zoneidx) > ZONE_NORMAL)
            WRITE_ONCE(pgdat->kswapd_highest_zoneidx, int(ZONE_NORMAL));
        wake_up_interruptible(&pgdat->kswapd_wait);
    }
    return ok;
}

bool throttle_direct_reclaim(gfp_t gfp, zonelist *zl, const void *nodemask)
{
    if (current->flags & PF_KTHREAD)
        return false;
    if (fatal_signal_pending(current))
        return false;
    zoneref *zr = first_zones_zonelist(zl, ZONE_NORMAL, nodemask);
    if (!zr->zone)
        return false;
    pglist_data *pgdat = zr->zone->zone_pgdat;
    if (allow_direct_reclaim(pgdat))
        return false;
    count_vm_event(PGSCAN_DIRECT_THROTTLE);
    // Without the file system the task may hold locks kswapd needs: wait a second at most.
    if (!(gfp & __GFP_FS))
        wait_event_interruptible_timeout(pgdat->pfmemalloc_wait, allow_direct_reclaim(pgdat), HZ);
    else
        wait_event_killable(pgdat->pfmemalloc_wait, allow_direct_reclaim(pgdat));
    return fatal_signal_pending(current);
}

// ---- Hopeless nodes, balance, the task's reclaim state -----------------------------------------

bool kswapd_test_hopeless(const pglist_data *pgdat)
{
    return atomic_read(&pgdat->kswapd_failures) >= MAX_RECLAIM_RETRIES_KSWAPD;
}

void kswapd_clear_hopeless(pglist_data *pgdat) { atomic_xchg(&pgdat->kswapd_failures, 0); }

void kswapd_try_clear_hopeless(pglist_data *pgdat, int order, int highest_zoneidx)
{
    if (pgdat_balanced(pgdat, order, highest_zoneidx))
        kswapd_clear_hopeless(pgdat);
}

bool pgdat_balanced(pglist_data *pgdat, int order, int highest_zoneidx)
{
    bool any_managed = false;
    for (int i = 0; i <= highest_zoneidx && i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!managed_zone(z))
            continue;
        any_managed = true;
        zone_stat_item item = defrag_mode && order ? NR_FREE_PAGES_BLOCKS : NR_FREE_PAGES;
        if (__zone_watermark_ok(z, unsigned(order), high_wmark_pages(z), highest_zoneidx, 0,
                                long(zone_page_state(z, item))))
            return true;
    }
    return !any_managed;
}

void set_task_reclaim_state(task_struct *task, reclaim_state *rs)
{
    WARN_ON_ONCE(rs && task->reclaim_state);
    WARN_ON_ONCE(!rs && !task->reclaim_state);
    task->reclaim_state = rs;
}

unsigned long zone_reclaimable_pages(zone *z)
{
    unsigned long nr = zone_page_state(z, NR_ZONE_INACTIVE_FILE) + zone_page_state(z, NR_ZONE_ACTIVE_FILE);
    if (can_reclaim_anon())
        nr += zone_page_state(z, NR_ZONE_INACTIVE_ANON) + zone_page_state(z, NR_ZONE_ACTIVE_ANON);
    return nr;
}

unsigned long try_to_free_mem_cgroup_pages(void *, unsigned long, gfp_t, unsigned, int *) { return 0; }

// ---- Reclaiming isolated folios ----------------------------------------------------------------

namespace {

enum folio_references { FOLIOREF_RECLAIM, FOLIOREF_RECLAIM_CLEAN, FOLIOREF_KEEP, FOLIOREF_ACTIVATE };

folio_references folio_check_references(folio *f, scan_control *sc)
{
    unsigned long vm_flags = 0;
    int referenced_ptes = folio_referenced(f, 1, sc->target_mem_cgroup, &vm_flags);
    if (vm_flags & VM_LOCKED)
        return FOLIOREF_ACTIVATE;
    // Lock contention, or an exiting owner: try again later.
    if (referenced_ptes == -1)
        return FOLIOREF_KEEP;
    bool referenced_folio = folio_test_clear_referenced(f);
    if (referenced_ptes) {
        // One page-table reference keeps the folio inactive for a second look; a second
        // reference (or several at once) activates it.
        folio_set_referenced(f);
        if (referenced_folio || referenced_ptes > 1)
            return FOLIOREF_ACTIVATE;
        // Executable file pages are few and worth keeping.
        if ((vm_flags & VM_EXEC) && folio_is_file_lru(f))
            return FOLIOREF_ACTIVATE;
        return FOLIOREF_KEEP;
    }
    if (referenced_folio && folio_is_file_lru(f))
        return FOLIOREF_RECLAIM_CLEAN;
    return FOLIOREF_RECLAIM;
}

// The folio's dirty and writeback state as reclaim should judge it.
void folio_check_dirty_writeback(folio *f, bool *dirty, bool *writeback)
{
    // Anonymous folios, lazily freed ones included, are not written by the flusher.
    if (folio_test_swapbacked(f) || folio_test_anon(f)) {
        *dirty = *writeback = false;
        return;
    }
    *dirty = folio_test_dirty(f);
    *writeback = folio_test_writeback(f);
    if (!folio_test_private(f))
        return;
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping->aops && mapping->aops->is_dirty_writeback)
        mapping->aops->is_dirty_writeback(f, dirty, writeback);
}

// A swap-cache folio is written to its area's block device, which needs I/O but not the file
// system (unless the area is written through its file system); anything else needs the file
// system.
bool may_enter_fs(folio *f, gfp_t gfp)
{
    if (gfp & __GFP_FS)
        return true;
    if (!folio_test_swapcache(f) || !(gfp & __GFP_IO))
        return false;
    swap_info_struct *si = __swap_entry_to_info(folio_swap_entry_of(f));
    return si && !(si->flags & SWP_FS_OPS);
}

} // namespace

unsigned long shrink_folio_list(list_head *folio_list, pglist_data *pgdat, scan_control *sc, reclaim_tally *stat,
                                bool ignore_references)
{
    LIST_HEAD(ret_folios);
    folio_batch free_folios;
    folio_batch_init(&free_folios);
    unsigned long nr_reclaimed = 0;
    swap_iocb *swap_plug = nullptr;
    *stat = {};

    while (!list_empty(folio_list)) {
        folio *f = lru_to_folio(folio_list);
        list_del(&f->p.lru);
        address_space *mapping;
        folio_references references = FOLIOREF_RECLAIM;
        bool dirty, writeback;
        unsigned nr_pages;

        if (!folio_trylock(f))
            goto keep;
        nr_pages = unsigned(folio_nr_pages(f));
        sc->nr_scanned += nr_pages;

        if (!folio_evictable(f))
            goto activate_locked;
        if (!sc->test(SC_MAY_UNMAP) && folio_mapped(f))
            goto keep_locked;

        folio_check_dirty_writeback(f, &dirty, &writeback);
        if (dirty || writeback)
            stat->seen_dirty += nr_pages;
        if (dirty && !writeback)
            stat->seen_unqueued += nr_pages;
        if (writeback && folio_test_reclaim(f))
            stat->seen_congested += nr_pages;

        // Never wait for writeback: its end rotates a folio marked for reclaim to the tail.
        if (folio_test_writeback(f)) {
            if (current_is_kswapd() && folio_test_reclaim(f) && test_bit(PGDAT_WRITEBACK, &pgdat->flags)) {
                stat->seen_immediate += nr_pages;
            } else {
                folio_set_reclaim(f);
                stat->seen_writeback += nr_pages;
            }
            goto activate_locked;
        }

        if (!ignore_references)
            references = folio_check_references(f, sc);
        if (references == FOLIOREF_ACTIVATE)
            goto activate_locked;
        if (references == FOLIOREF_KEEP)
            goto keep_locked;

        // An anonymous folio needs swap space before it can leave memory.
        if (folio_test_anon(f) && folio_test_swapbacked(f) && !folio_test_swapcache(f)) {
            if (!(sc->gfp_mask & __GFP_IO) || folio_maybe_dma_pinned(f))
                goto keep_locked;
            // A large folio can only be split with no other reference than its mappings'.
            if (folio_test_large(f) && folio_ref_count(f) != folio_mapcount(f) + 1)
                goto activate_locked;
            if (folio_alloc_swap(f)) {
                if (nr_pages > 1 && !folio_test_large(f)) {
                    sc->nr_scanned -= nr_pages - 1;
                    nr_pages = 1;
                }
                goto activate_locked;
            }
            // A lazily freed folio whose entry was clean must still be written.
            folio_mark_dirty(f);
        }

        if (nr_pages > 1 && !folio_test_large(f)) {
            sc->nr_scanned -= nr_pages - 1;
            nr_pages = 1;
        }

        if (folio_mapped(f)) {
            unsigned flags = TTU_BATCH_FLUSH;
            if (folio_test_large(f))
                flags |= TTU_SYNC;
            try_to_unmap(f, flags);
            // Still mapped, or a lazily freed folio redirtied through a page table meanwhile.
            if (folio_mapped(f))
                goto activate_locked;
        }

        if (folio_maybe_dma_pinned(f))
            goto activate_locked;

        mapping = folio_file_mapping(f);
        if (folio_test_dirty(f)) {
            // File data is written by the flusher, never from reclaim.
            if (folio_is_file_lru(f)) {
                node_page_state_add(long(nr_pages), pgdat, NR_VMSCAN_IMMEDIATE);
                if (!folio_test_reclaim(f))
                    folio_set_reclaim(f);
                goto activate_locked;
            }
            if (references == FOLIOREF_RECLAIM_CLEAN || !may_enter_fs(f, sc->gfp_mask) ||
                !sc->test(SC_MAY_WRITEPAGE))
                goto keep_locked;
            // Page-out needs the isolation reference plus the cache's, nothing more.
            if (folio_ref_count(f) != int(nr_pages) + 1 || !mapping)
                goto keep_locked;
            bool tmpfs = shmem_mapping(mapping);
            if (!tmpfs && !folio_test_anon(f))
                goto activate_locked;
            if (folio_clear_dirty_for_io(f)) {
                folio_set_reclaim(f);
                int res = tmpfs ? shmem_writeout(f, &swap_plug, folio_list) : swap_writeout(f, &swap_plug);
                if (res == AOP_WRITEPAGE_ACTIVATE) {
                    folio_clear_reclaim(f);
                    goto activate_locked;
                }
                if (res < 0) {
                    folio_lock(f);
                    if (folio_file_mapping(f) == mapping)
                        mapping_set_error(mapping, res);
                    folio_unlock(f);
                }
                if (!folio_test_writeback(f))
                    folio_clear_reclaim(f);
                node_page_state_add(long(folio_nr_pages(f)), pgdat, NR_VMSCAN_WRITE);
                stat->written_out += nr_pages;
                if (folio_test_writeback(f) || folio_test_dirty(f) || !folio_trylock(f))
                    goto keep;
                if (folio_test_dirty(f) || folio_test_writeback(f))
                    goto keep_locked;
                mapping = folio_file_mapping(f);
            }
        }

        if (folio_needs_release(f)) {
            if (!filemap_release_folio(f, sc->gfp_mask))
                goto activate_locked;
            // Released buffers were the last tie to a truncated mapping.
            if (!mapping && folio_ref_count(f) == 1) {
                folio_unlock(f);
                if (put_page_testzero(&f->p))
                    goto free_it;
                // Freed by whoever holds the other reference.
                nr_reclaimed += nr_pages;
                continue;
            }
        }

        if (folio_test_anon(f) && !folio_test_swapbacked(f)) {
            // Lazily freed: nobody may have taken a reference since the unmapping.
            if (!folio_ref_freeze(f, 1))
                goto keep_locked;
            count_vm_events(PGLAZYFREED, nr_pages);
        } else if (!mapping || !__remove_mapping(mapping, f, true, sc->target_mem_cgroup)) {
            goto keep_locked;
        }
        folio_unlock(f);
    free_it:
        nr_reclaimed += nr_pages;
        if (!folio_batch_add(&free_folios, f))
            free_unref_folios(&free_folios);
        continue;

    activate_locked:
        // Swap space kept for an activated folio is given back when swap runs short.
        if (folio_test_swapcache(f) && (vm_swap_full() || folio_test_mlocked(f)))
            folio_free_swap(f);
        if (!folio_test_mlocked(f)) {
            folio_set_active(f);
            stat->activated[folio_is_file_lru(f) ? 1 : 0] += nr_pages;
        }
    keep_locked:
        folio_unlock(f);
    keep:
        list_add(&f->p.lru, &ret_folios);
    }

    if (folio_batch_count(&free_folios))
        free_unref_folios(&free_folios);
    list_splice(&ret_folios, folio_list);
    count_vm_events(PGACTIVATE, stat->activated[0] + stat->activated[1]);
    if (swap_plug)
        swap_write_unplug(swap_plug);
    return nr_reclaimed;
}

bool __remove_mapping(address_space *mapping, folio *f, bool reclaimed, void *target)
{
    BUG_ON(!folio_test_locked(f));
    BUG_ON(mapping != folio_file_mapping(f));
    if (folio_test_swapcache(f)) {
        // The slots' cluster guards the cache words; the freeze takes the cache's references.
        softleaf_t entry = folio_swap_entry_of(f);
        swap_cluster *ci = swap_cluster_lock(__swap_entry_to_info(entry), softleaf_offset(entry));
        int refs = 1 + int(folio_nr_pages(f));
        if (!folio_ref_freeze(f, refs)) {
            swap_cluster_unlock(ci);
            return false;
        }
        if (folio_test_dirty(f)) {
            folio_ref_unfreeze(f, refs);
            swap_cluster_unlock(ci);
            return false;
        }
        void *swap_shadow = reclaimed && !mapping_exiting(mapping) ? workingset_eviction(f, target) : nullptr;
        __swap_cache_del_folio_shadow(ci, f, entry, swap_shadow);
        swap_cluster_unlock(ci);
        return true;
    }
    inode *host = mapping->host;
    if (host)
        spin_lock(&host->inode_spinlock);
    xa_lock_irq(&mapping->page_array);
    // The caller's reference plus one per page for the cache: anyone else holding one means
    // the folio is in use.  After the freeze nobody can take a new one through the cache.
    int refcount = 1 + int(folio_nr_pages(f));
    void (*freed)(folio *) = nullptr;
    void *shadow = nullptr;
    if (!folio_ref_freeze(f, refcount))
        goto cannot_free;
    // Redirtied through a racing path.
    if (folio_test_dirty(f)) {
        folio_ref_unfreeze(f, refcount);
        goto cannot_free;
    }
    freed = mapping->aops ? mapping->aops->folio_freed : nullptr;
    if (reclaimed && folio_is_file_lru(f) && !mapping_exiting(mapping))
        shadow = workingset_eviction(f, target);
    __filemap_remove_folio(f, shadow);
    xa_unlock_irq(&mapping->page_array);
    if (host) {
        if (mapping_shrinkable(mapping))
            inode_lru_list_add(host);
        spin_unlock(&host->inode_spinlock);
    }
    if (freed)
        freed(f);
    return true;

cannot_free:
    xa_unlock_irq(&mapping->page_array);
    if (host)
        spin_unlock(&host->inode_spinlock);
    return false;
}

long remove_mapping(address_space *mapping, folio *f)
{
    if (!__remove_mapping(mapping, f, false, nullptr))
        return 0;
    // The caller keeps its reference; the cache's went with the freeze.
    folio_ref_unfreeze(f, 1);
    return long(folio_nr_pages(f));
}

unsigned long reclaim_pages(list_head *folio_list)
{
    LIST_HEAD(node_folio_list);
    u32 old = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    while (!list_empty(folio_list)) {
        folio *f = lru_to_folio(folio_list);
        folio_clear_active(f);
        list_move(&f->p.lru, &node_folio_list);
    }
    unsigned long nr_reclaimed = 0;
    if (!list_empty(&node_folio_list)) {
        scan_control sc = {};
        sc.gfp_mask = GFP_KERNEL;
        sc.mode = SC_MAY_WRITEPAGE | SC_MAY_UNMAP | SC_MAY_SWAP | SC_NO_DEMOTION;
        reclaim_tally stat;
        nr_reclaimed = shrink_folio_list(&node_folio_list, NODE_DATA(0), &sc, &stat, true);
        while (!list_empty(&node_folio_list)) {
            folio *f = lru_to_folio(&node_folio_list);
            list_del(&f->p.lru);
            folio_putback_lru(f);
        }
    }
    current->flags = (current->flags & ~PF_MEMALLOC) | old;
    return nr_reclaimed;
}

// ---- Isolation and the lists --------------------------------------------------------------------

unsigned long isolate_lru_folios(unsigned long nr_to_scan, lruvec *lv, list_head *dst, unsigned long *nr_scanned,
                                 scan_control *sc, lru_list lru)
{
    constexpr unsigned long MAX_SKIPPED_FOLIOS = 32768;
    pglist_data *pgdat = lruvec_pgdat(lv);
    list_head *src = &lv->lists[lru];
    unsigned long nr_taken = 0, scan = 0, total_scan = 0, skipped_folios = 0;
    unsigned long nr_zone_taken[MAX_NR_ZONES] = {}, nr_skipped[MAX_NR_ZONES] = {};
    LIST_HEAD(folios_skipped);

    while (scan < nr_to_scan && !list_empty(src)) {
        folio *f = lru_to_folio(src);
        unsigned long nr_pages = folio_nr_pages(f);
        int zid = page_zonenum(&f->p);
        total_scan += nr_pages;
        // Folios of zones the caller cannot use are set aside, not counted as scanned.
        if (skipped_folios < MAX_SKIPPED_FOLIOS && zid > sc->reclaim_idx) {
            nr_skipped[zid] += nr_pages;
            skipped_folios++;
            list_move(&f->p.lru, &folios_skipped);
            continue;
        }
        scan += nr_pages;
        if (!folio_test_lru(f) || (!sc->test(SC_MAY_UNMAP) && folio_mapped(f)) || !folio_try_get(f))
            goto move;
        // Somebody else owns it already.
        if (!folio_test_clear_lru(f)) {
            folio_put(f);
            goto move;
        }
        nr_taken += nr_pages;
        nr_zone_taken[zid] += nr_pages;
        list_move(&f->p.lru, dst);
        continue;
    move:
        list_move(&f->p.lru, src);
    }

    if (!list_empty(&folios_skipped)) {
        list_splice(&folios_skipped, src);
        for (int zid = 0; zid < MAX_NR_ZONES; zid++)
            if (nr_skipped[zid])
                __count_vm_events(vm_event_item(unsigned(PGSKIP_NORMAL) + unsigned(zid)), nr_skipped[zid]);
    }
    *nr_scanned = total_scan;
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        if (!nr_zone_taken[zid])
            continue;
        __mod_node_page_state(pgdat, node_stat_item(unsigned(NR_INACTIVE_ANON) + unsigned(lru)),
                              -long(nr_zone_taken[zid]));
        __mod_zone_page_state(&pgdat->node_zones[zid], zone_stat_item(unsigned(NR_ZONE_INACTIVE_ANON) + unsigned(lru)),
                              -long(nr_zone_taken[zid]));
    }
    return nr_taken;
}

unsigned long move_folios_to_lru(list_head *list)
{
    unsigned long nr_moved = 0;
    folio_batch free_folios;
    folio_batch_init(&free_folios);
    lruvec *locked = nullptr;
    while (!list_empty(list)) {
        folio *f = lru_to_folio(list);
        list_del(&f->p.lru);
        if (!folio_evictable(f)) {
            if (locked) {
                spin_unlock_irq(&locked->lru_lock);
                locked = nullptr;
            }
            folio_putback_lru(f);
            continue;
        }
        lruvec *lv = folio_lruvec(f);
        if (locked != lv) {
            if (locked)
                spin_unlock_irq(&locked->lru_lock);
            spin_lock_irq(&lv->lru_lock);
            locked = lv;
        }
        folio_set_lru(f);
        if (put_page_testzero(&f->p)) {
            // The isolation reference was the last: free it with the batch.
            __folio_clear_lru(f);
            if (!(folio_test_active(f) && folio_test_unevictable(f))) {
                __folio_clear_active(f);
                __folio_clear_unevictable(f);
            }
            if (!folio_batch_add(&free_folios, f)) {
                spin_unlock_irq(&locked->lru_lock);
                free_unref_folios(&free_folios);
                spin_lock_irq(&locked->lru_lock);
            }
            continue;
        }
        lruvec_add_folio(lv, f);
        unsigned long nr_pages = folio_nr_pages(f);
        nr_moved += nr_pages;
        if (folio_test_active(f))
            workingset_age_nonresident(lv, nr_pages);
    }
    if (locked)
        spin_unlock_irq(&locked->lru_lock);
    if (folio_batch_count(&free_folios))
        free_unref_folios(&free_folios);
    return nr_moved;
}

void shrink_active_list(unsigned long nr_to_scan, lruvec *lv, scan_control *sc, lru_list lru)
{
    pglist_data *pgdat = lruvec_pgdat(lv);
    bool file = is_file_lru(lru);
    node_stat_item isolated = file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON;
    LIST_HEAD(l_hold);
    LIST_HEAD(l_active);
    LIST_HEAD(l_inactive);
    unsigned long nr_scanned, nr_rotated = 0;

    lru_add_drain();
    spin_lock_irq(&lv->lru_lock);
    unsigned long nr_taken = isolate_lru_folios(nr_to_scan, lv, &l_hold, &nr_scanned, sc, lru);
    __mod_node_page_state(pgdat, isolated, long(nr_taken));
    __mod_node_page_state(pgdat, PGREFILL, long(nr_scanned));
    spin_unlock_irq(&lv->lru_lock);

    while (!list_empty(&l_hold)) {
        folio *f = lru_to_folio(&l_hold);
        list_del(&f->p.lru);
        if (!folio_evictable(f)) {
            folio_putback_lru(f);
            continue;
        }
        unsigned long vm_flags = 0;
        // Referenced executable file pages stay active: they are few and costly to refault.
        if (folio_referenced(f, 0, sc->target_mem_cgroup, &vm_flags) && (vm_flags & VM_EXEC) &&
            folio_is_file_lru(f)) {
            nr_rotated += folio_nr_pages(f);
            list_add(&f->p.lru, &l_active);
            continue;
        }
        folio_clear_active(f);
        folio_set_workingset(f);
        list_add(&f->p.lru, &l_inactive);
    }

    move_folios_to_lru(&l_active);
    unsigned long nr_deactivate = move_folios_to_lru(&l_inactive);
    count_vm_events(PGDEACTIVATE, nr_deactivate);
    spin_lock_irq(&lv->lru_lock);
    __mod_node_page_state(pgdat, isolated, -long(nr_taken));
    lru_note_cost_unlock_irq(lv, file, 0, unsigned(nr_rotated));
}

bool inactive_is_low(lruvec *lv, lru_list inactive_lru)
{
    lru_list active_lru = lru_list(unsigned(inactive_lru) + LRU_ACTIVE);
    unsigned long inactive = lruvec_lru_size(lv, inactive_lru, MAX_NR_ZONES - 1);
    unsigned long active = lruvec_lru_size(lv, active_lru, MAX_NR_ZONES - 1);
    // The ratio grows with the square root of the pair's size in GiB: 1 below 1 GiB.
    unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
    unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;
    return inactive * ratio < active;
}

// ---- The node pass ------------------------------------------------------------------------------

namespace {

bool too_many_isolated(pglist_data *pgdat, bool file, scan_control *sc)
{
    if (current_is_kswapd())
        return false;
    unsigned long isolated = node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    unsigned long inactive = node_page_state(pgdat, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
    // Callers that may do I/O and enter the file system could deadlock less-able ones: they
    // get a smaller share.
    if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
        inactive >>= 3;
    bool too_many = isolated > inactive;
    if (!too_many)
        wake_throttle_isolated(pgdat);
    return too_many;
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, lruvec *lv, scan_control *sc, lru_list lru)
{
    pglist_data *pgdat = lruvec_pgdat(lv);
    bool file = is_file_lru(lru);
    bool stalled = false;
    while (too_many_isolated(pgdat, file, sc)) {
        if (stalled)
            return 0;
        stalled = true;
        reclaim_throttle(pgdat, VMSCAN_THROTTLE_ISOLATED);
        // Let a dying task leave as if it had freed a batch.
        if (fatal_signal_pending(current))
            return SWAP_CLUSTER_MAX;
    }

    LIST_HEAD(folio_list);
    unsigned long nr_scanned;
    node_stat_item isolated = file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON;
    node_stat_item scan_item = current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT;
    node_stat_item steal_item = current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT;

    lru_add_drain();
    spin_lock_irq(&lv->lru_lock);
    unsigned long nr_taken = isolate_lru_folios(nr_to_scan, lv, &folio_list, &nr_scanned, sc, lru);
    __mod_node_page_state(pgdat, isolated, long(nr_taken));
    __mod_node_page_state(pgdat, scan_item, long(nr_scanned));
    __mod_node_page_state(pgdat, file ? PGSCAN_FILE : PGSCAN_ANON, long(nr_scanned));
    spin_unlock_irq(&lv->lru_lock);
    if (!nr_taken)
        return 0;

    reclaim_tally stat;
    unsigned long nr_reclaimed = shrink_folio_list(&folio_list, pgdat, sc, &stat, false);
    move_folios_to_lru(&folio_list);
    node_page_state_add(-long(nr_taken), pgdat, isolated);
    node_page_state_add(long(nr_reclaimed), pgdat, steal_item);
    node_page_state_add(long(nr_reclaimed), pgdat, file ? PGSTEAL_FILE : PGSTEAL_ANON);

    spin_lock_irq(&lv->lru_lock);
    lru_note_cost_unlock_irq(lv, file, stat.written_out, unsigned(nr_scanned - nr_reclaimed));

    // Every folio taken was dirty and not yet queued for writeback: the flusher is behind.
    if (stat.seen_unqueued == nr_taken)
        wakeup_flusher_threads(WB_REASON_VMSCAN);

    sc->pass_dirty += stat.seen_dirty;
    sc->pass_congested += stat.seen_congested;
    sc->pass_writeback += stat.seen_writeback;
    sc->pass_immediate += stat.seen_immediate;
    sc->pass_taken += nr_taken;
    return nr_reclaimed;
}

unsigned long shrink_list(lru_list lru, unsigned long nr_to_scan, lruvec *lv, scan_control *sc)
{
    if (is_active_lru(lru)) {
        u32 bit = is_file_lru(lru) ? SC_DEACTIVATE_FILE : SC_DEACTIVATE_ANON;
        if (sc->test(bit))
            shrink_active_list(nr_to_scan, lv, sc, lru);
        else
            sc->set(SC_SKIPPED_DEACTIVATE);
        return 0;
    }
    return shrink_inactive_list(nr_to_scan, lv, sc, lru);
}

void prepare_scan_control(pglist_data *pgdat, scan_control *sc)
{
    lruvec *lv = node_lruvec(pgdat);
    spin_lock_irq(&lv->lru_lock);
    sc->anon_cost = lv->anon_reclaim_cost;
    sc->file_cost = lv->file_reclaim_cost;
    spin_unlock_irq(&lv->lru_lock);

    // Age a pair when its pages refault (the working set moved) or its inactive list is small.
    if (sc->test(SC_FORCE_DEACTIVATE)) {
        sc->set(SC_DEACTIVATE_ANON | SC_DEACTIVATE_FILE);
    } else {
        sc->clear(SC_DEACTIVATE_MASK);
        if (node_page_state(pgdat, WORKINGSET_ACTIVATE_ANON) != lv->refaults[0] ||
            inactive_is_low(lv, LRU_INACTIVE_ANON))
            sc->set(SC_DEACTIVATE_ANON);
        if (node_page_state(pgdat, WORKINGSET_ACTIVATE_FILE) != lv->refaults[1] ||
            inactive_is_low(lv, LRU_INACTIVE_FILE))
            sc->set(SC_DEACTIVATE_FILE);
    }

    // Plenty of inactive cache that is not being refaulted: reclaim only the cache.
    sc->clear(SC_CACHE_TRIM_MODE | SC_FILE_IS_TINY);
    unsigned long inactive_file = node_page_state(pgdat, NR_INACTIVE_FILE);
    if ((inactive_file >> sc->priority) && !sc->test(SC_DEACTIVATE_FILE) && !sc->test(SC_NO_CACHE_TRIM))
        sc->set(SC_CACHE_TRIM_MODE);

    // So little cache that reclaiming it alone cannot reach the watermarks: reclaim anonymous
    // memory, as long as it is not being refaulted and there is enough of it.
    unsigned long free = 0, total_high_wmark = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!managed_zone(z))
            continue;
        free += zone_page_state(z, NR_FREE_PAGES);
        total_high_wmark += high_wmark_pages(z);
    }
    unsigned long file = node_page_state(pgdat, NR_ACTIVE_FILE) + inactive_file;
    unsigned long anon = node_page_state(pgdat, NR_INACTIVE_ANON);
    if (file + free <= total_high_wmark && !sc->test(SC_DEACTIVATE_ANON) && (anon >> sc->priority))
        sc->set(SC_FILE_IS_TINY);
}

} // namespace

scan_balance get_scan_balance(lruvec *, scan_control *sc, int swappiness, u64 fraction[2], u64 *denominator)
{
    if (!sc->test(SC_MAY_SWAP) || !can_reclaim_anon())
        return SCAN_FILE;
    // Near out of memory with swapping allowed: both sides alike.
    if (!sc->priority && swappiness)
        return SCAN_EQUAL;
    if (sc->test(SC_FILE_IS_TINY))
        return SCAN_ANON;
    if (sc->test(SC_CACHE_TRIM_MODE))
        return SCAN_FILE;
    // Each side in proportion to the other's cost: a side whose reclaim was expensive (I/O,
    // rotations) is scanned less.
    u64 total_cost = u64(sc->anon_cost) + sc->file_cost;
    u64 anon_cost = total_cost + sc->anon_cost;
    u64 file_cost = total_cost + sc->file_cost;
    total_cost = anon_cost + file_cost;
    fraction[0] = u64(swappiness) * (total_cost + 1) / (anon_cost + 1);
    fraction[1] = u64(MAX_SWAPPINESS - swappiness) * (total_cost + 1) / (file_cost + 1);
    *denominator = fraction[0] + fraction[1];
    return SCAN_FRACT;
}

void get_scan_count(lruvec *lv, scan_control *sc, unsigned long nr[4])
{
    u64 fraction[2] = {}, denominator = 1;
    int swappiness = sc->proactive_swappiness ? *sc->proactive_swappiness : READ_ONCE(vm_swappiness);
    scan_balance balance = get_scan_balance(lv, sc, swappiness, fraction, &denominator);
    for (unsigned lru = 0; lru < LRU_UNEVICTABLE; lru++) {
        bool file = lru & LRU_FILE;
        unsigned long scan = lruvec_lru_size(lv, lru_list(lru), sc->reclaim_idx) >> sc->priority;
        switch (balance) {
        case SCAN_EQUAL:
            break;
        case SCAN_FRACT:
            scan = denominator ? static_cast<unsigned long>(u64(scan) * fraction[file] / denominator) : 0;
            break;
        case SCAN_FILE:
        case SCAN_ANON:
            if ((balance == SCAN_FILE) != file)
                scan = 0;
            break;
        }
        nr[lru] = scan;
    }
}

namespace {

// The walk over the four evictable lists in chunks of 32 pages, with the proportional stop once
// the goal is met.
void shrink_lruvec(lruvec *lv, scan_control *sc)
{
    unsigned long nr[4], targets[4];
    get_scan_count(lv, sc, nr);
    for (unsigned i = 0; i < 4; i++)
        targets[i] = nr[i];
    unsigned long nr_to_reclaim = sc->nr_to_reclaim, nr_reclaimed = 0;
    // Direct reclaim at the default priority does a full batch of work per call.
    bool proportional_reclaim = !current_is_kswapd() && sc->priority == DEF_PRIORITY;

    blk_plug plug;
    blk_start_plug(&plug);
    while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
        for (unsigned lru = 0; lru < LRU_UNEVICTABLE; lru++) {
            if (!nr[lru])
                continue;
            unsigned long chunk = min(nr[lru], (unsigned long)SWAP_CLUSTER_MAX);
            nr[lru] -= chunk;
            nr_reclaimed += shrink_list(lru_list(lru), chunk, lv, sc);
        }
        cond_resched();
        if (nr_reclaimed < nr_to_reclaim || proportional_reclaim)
            continue;

        // The goal is met: stop the side with less left to scan, and scan of the other only
        // what keeps the two in their original proportion.
        unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
        unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
        if (!nr_file || !nr_anon)
            break;
        unsigned stop, other;
        unsigned long percentage;
        if (nr_file > nr_anon) {
            unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
            stop = LRU_INACTIVE_ANON;
            percentage = nr_anon * 100 / scan_target;
        } else {
            unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
            stop = LRU_INACTIVE_FILE;
            percentage = nr_file * 100 / scan_target;
        }
        nr[stop] = nr[stop + LRU_ACTIVE] = 0;
        other = stop == LRU_INACTIVE_FILE ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
        for (unsigned l = other; l <= other + LRU_ACTIVE; l++) {
            unsigned long scanned = targets[l] - nr[l];
            nr[l] = targets[l] * (100 - percentage) / 100;
            nr[l] -= min(nr[l], scanned);
        }
        proportional_reclaim = true;
    }
    blk_finish_plug(&plug);
    sc->nr_reclaimed += nr_reclaimed;

    // Keep the anonymous lists aged even when only the file lists were scanned.
    if (total_swap_pages && inactive_is_low(lv, LRU_INACTIVE_ANON))
        shrink_active_list(SWAP_CLUSTER_MAX, lv, sc, LRU_ACTIVE_ANON);
}

// Reclaim for compaction: continue while a high-order request cannot be met yet and reclaim
// still makes progress.
bool should_continue_reclaim(pglist_data *pgdat, unsigned long nr_reclaimed, scan_control *sc)
{
    if (!(sc->gfp_mask & __GFP_IO) || !sc->order)
        return false;
    if (!(sc->order > int(PAGE_ALLOC_COSTLY_ORDER) || sc->priority < DEF_PRIORITY - 2))
        return false;
    if (!nr_reclaimed)
        return false;
    for (int z = 0; z <= sc->reclaim_idx; z++) {
        zone *zn = &pgdat->node_zones[z];
        if (!managed_zone(zn))
            continue;
        if (zone_watermark_ok(zn, unsigned(sc->order), min_wmark_pages(zn), sc->reclaim_idx, 0))
            return false;
        if (compaction_suitable(zn, sc->order, min_wmark_pages(zn), sc->reclaim_idx))
            return false;
    }
    unsigned long inactive = node_page_state(pgdat, NR_INACTIVE_FILE);
    if (can_reclaim_anon())
        inactive += node_page_state(pgdat, NR_INACTIVE_ANON);
    return inactive > (2ul << sc->order);
}

} // namespace

void shrink_node(pglist_data *pgdat, scan_control *sc)
{
    lruvec *lv = node_lruvec(pgdat);
    bool reclaimable = false;
    unsigned long nr_reclaimed;
    do {
        sc->pass_dirty = sc->pass_congested = sc->pass_writeback = sc->pass_immediate = sc->pass_taken = 0;
        nr_reclaimed = sc->nr_reclaimed;

        prepare_scan_control(pgdat, sc);
        shrink_lruvec(lv, sc);
        shrink_slab(sc->gfp_mask, pgdat->node_id, nullptr, sc->priority);
        // Slab pages freed while the request ran count as reclaimed.
        if (reclaim_state *rs = current->reclaim_state) {
            sc->nr_reclaimed += rs->reclaimed;
            rs->reclaimed = 0;
        }
        nr_reclaimed = sc->nr_reclaimed - nr_reclaimed;
        if (nr_reclaimed)
            reclaimable = true;

        if (current_is_kswapd()) {
            // Everything taken was under writeback: writeback cannot keep up.
            if (sc->pass_writeback && sc->pass_writeback == sc->pass_taken)
                set_bit(PGDAT_WRITEBACK, &pgdat->flags);
            // Folios marked for reclaim came round again still under writeback.
            if (sc->pass_immediate)
                reclaim_throttle(pgdat, VMSCAN_THROTTLE_WRITEBACK);
            // Every dirty folio was already being written and marked for reclaim.
            if (sc->pass_dirty && sc->pass_dirty == sc->pass_congested)
                set_bit(LRUVEC_NODE_CONGESTED, &lv->flags);
        } else if (!(current->flags & PF_LOCAL_THROTTLE) &&
                   (test_bit(LRUVEC_CGROUP_CONGESTED, &lv->flags) || test_bit(LRUVEC_NODE_CONGESTED, &lv->flags))) {
            reclaim_throttle(pgdat, VMSCAN_THROTTLE_CONGESTED);
        }
    } while (should_continue_reclaim(pgdat, nr_reclaimed, sc));

    if (reclaimable)
        kswapd_try_clear_hopeless(pgdat, sc->order, sc->reclaim_idx);
    else if (sc->test(SC_CACHE_TRIM_MODE))
        sc->set(SC_CACHE_TRIM_FAILED);
}

// ---- Direct reclaim -----------------------------------------------------------------------------

namespace {

// Enough free memory for compaction to make a high-order page: reclaim more would be waste.
bool compaction_ready(zone *z, scan_control *sc)
{
    if (zone_watermark_ok(z, unsigned(sc->order), min_wmark_pages(z), sc->reclaim_idx, 0))
        return true;
    return compaction_suitable(z, sc->order, high_wmark_pages(z), sc->reclaim_idx);
}

void consider_reclaim_throttle(pglist_data *pgdat, scan_control *sc)
{
    // Progress: tasks waiting for it may go on.
    if (sc->nr_reclaimed > (sc->nr_scanned >> 3)) {
        wait_queue_head *wqh = &pgdat->reclaim_wait[VMSCAN_THROTTLE_NOPROGRESS];
        if (waitqueue_active(wqh))
            wake_up(wqh);
        return;
    }
    if (current_is_kswapd())
        return;
    // At the last priorities without any progress: give writeback a moment.
    if (sc->priority == 1 && !sc->nr_reclaimed)
        reclaim_throttle(pgdat, VMSCAN_THROTTLE_NOPROGRESS);
}

void shrink_zones(zonelist *zl, scan_control *sc)
{
    gfp_t orig_mask = sc->gfp_mask;
    pglist_data *first_pgdat = nullptr, *last_pgdat = nullptr;
    for (zoneref *zr = first_zones_zonelist(zl, sc->reclaim_idx, sc->nodemask); zr->zone;
         zr = __next_zones_zonelist(zr + 1, sc->reclaim_idx, sc->nodemask)) {
        zone *z = zr->zone;
        if (!managed_zone(z))
            continue;
        if (sc->order > int(PAGE_ALLOC_COSTLY_ORDER) && (sc->gfp_mask & __GFP_IO) && compaction_ready(z, sc)) {
            sc->set(SC_COMPACTION_READY);
            continue;
        }
        if (z->zone_pgdat == last_pgdat)
            continue;
        last_pgdat = z->zone_pgdat;
        shrink_node(z->zone_pgdat, sc);
        if (!first_pgdat)
            first_pgdat = z->zone_pgdat;
    }
    if (first_pgdat)
        consider_reclaim_throttle(first_pgdat, sc);
    sc->gfp_mask = orig_mask;
}

unsigned long do_try_to_free_pages(zonelist *zl, scan_control *sc)
{
    int initial_priority = sc->priority;
    for (;;) {
        count_vm_event(sc->reclaim_idx == ZONE_MOVABLE ? ALLOCSTALL_MOVABLE : ALLOCSTALL_NORMAL);
        do {
            sc->nr_scanned = 0;
            shrink_zones(zl, sc);
            if (sc->nr_reclaimed >= sc->nr_to_reclaim || sc->test(SC_COMPACTION_READY))
                break;
        } while (--sc->priority >= 0);

        for (zoneref *zr = first_zones_zonelist(zl, sc->reclaim_idx, sc->nodemask); zr->zone;
             zr = __next_zones_zonelist(zr + 1, sc->reclaim_idx, sc->nodemask))
            snapshot_refaults(zr->zone->zone_pgdat);

        if (sc->nr_reclaimed)
            return sc->nr_reclaimed;
        // Compaction can go on: the allocator must not start the out-of-memory killer.
        if (sc->test(SC_COMPACTION_READY))
            return 1;
        if (!sc->test(SC_FULL_WALK)) {
            sc->priority = s8(initial_priority);
            sc->set(SC_FULL_WALK);
            continue;
        }
        // The active lists were left alone: age them too this time.
        if (sc->test(SC_SKIPPED_DEACTIVATE)) {
            sc->priority = s8(initial_priority);
            sc->set(SC_FORCE_DEACTIVATE);
            sc->clear(SC_SKIPPED_DEACTIVATE);
            continue;
        }
        return 0;
    }
}

} // namespace

unsigned long try_to_free_pages(zonelist *zl, int order, gfp_t gfp, const void *nodemask)
{
    scan_control sc = {};
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.gfp_mask = current_gfp_context(gfp);
    sc.reclaim_idx = s8(gfp_zone(gfp));
    sc.order = s8(order);
    sc.nodemask = nodemask;
    sc.priority = DEF_PRIORITY;
    sc.mode = SC_MAY_WRITEPAGE | SC_MAY_UNMAP | SC_MAY_SWAP;
    // A fatal signal while throttled: pretend progress so that the task can exit.
    if (throttle_direct_reclaim(sc.gfp_mask, zl, nodemask))
        return 1;
    set_task_reclaim_state(current, &sc.rs);
    unsigned long nr_reclaimed = do_try_to_free_pages(zl, &sc);
    set_task_reclaim_state(current, nullptr);
    return nr_reclaimed;
}

// ---- kswapd -------------------------------------------------------------------------------------

void wakeup_kswapd(zone *z, gfp_t gfp, int order, int highest_zoneidx)
{
    if (!managed_zone(z))
        return;
    pglist_data *pgdat = z->zone_pgdat;
    int curr_idx = READ_ONCE(pgdat->kswapd_highest_zoneidx);
    if (curr_idx == KSWAPD_NO_ZONE || curr_idx < highest_zoneidx)
        WRITE_ONCE(pgdat->kswapd_highest_zoneidx, highest_zoneidx);
    if (READ_ONCE(pgdat->kswapd_order) < order)
        WRITE_ONCE(pgdat->kswapd_order, order);
    if (!waitqueue_active(&pgdat->kswapd_wait))
        return;
    bool boosted = false;
    for (int i = 0; i <= highest_zoneidx && i < MAX_NR_ZONES; i++) {
        zone *zn = &pgdat->node_zones[i];
        if (managed_zone(zn) && zn->watermark_boost)
            boosted = true;
    }
    // Nothing for kswapd to do (or nothing it can do): compaction may still help an
    // allocation that cannot reclaim itself.
    if (kswapd_test_hopeless(pgdat) || (pgdat_balanced(pgdat, order, highest_zoneidx) && !boosted)) {
        if (!(gfp & __GFP_DIRECT_RECLAIM))
            wakeup_kcompactd(pgdat, order, highest_zoneidx);
        return;
    }
    wake_up_interruptible(&pgdat->kswapd_wait);
}

namespace {

void clear_pgdat_congested(pglist_data *pgdat)
{
    lruvec *lv = node_lruvec(pgdat);
    clear_bit(LRUVEC_CGROUP_CONGESTED, &lv->flags);
    clear_bit(LRUVEC_NODE_CONGESTED, &lv->flags);
    clear_bit(PGDAT_WRITEBACK, &pgdat->flags);
}

bool prepare_kswapd_sleep(pglist_data *pgdat, int order, int highest_zoneidx)
{
    // Throttled direct reclaimers may go on: kswapd is about to sleep.
    if (waitqueue_active(&pgdat->pfmemalloc_wait))
        wake_up_all(&pgdat->pfmemalloc_wait);
    if (kswapd_test_hopeless(pgdat))
        return true;
    if (pgdat_balanced(pgdat, order, highest_zoneidx)) {
        clear_pgdat_congested(pgdat);
        return true;
    }
    return false;
}

void set_reclaim_active(pglist_data *pgdat, int highest_zoneidx, bool on)
{
    for (int i = 0; i <= highest_zoneidx && i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!managed_zone(z))
            continue;
        if (on)
            set_bit(ZONE_RECLAIM_ACTIVE, &z->flags);
        else
            clear_bit(ZONE_RECLAIM_ACTIVE, &z->flags);
    }
}

// One step's node shrink: true when it scanned (or freed) its whole goal.
bool kswapd_shrink_node(pglist_data *pgdat, scan_control *sc)
{
    sc->nr_to_reclaim = 0;
    for (int i = 0; i <= sc->reclaim_idx; i++) {
        zone *z = &pgdat->node_zones[i];
        if (managed_zone(z))
            sc->nr_to_reclaim += max(high_wmark_pages(z), (unsigned long)SWAP_CLUSTER_MAX);
    }
    unsigned long before = sc->nr_reclaimed;
    shrink_node(pgdat, sc);
    // Enough for compaction to build the high-order page: judge balance at order 0 from now on.
    if (sc->order && sc->nr_reclaimed >= (2ul << sc->order))
        sc->order = 0;
    return max(sc->nr_scanned, sc->nr_reclaimed - before) >= sc->nr_to_reclaim;
}

int kswapd_highest_zoneidx(pglist_data *pgdat, int prev)
{
    int curr = READ_ONCE(pgdat->kswapd_highest_zoneidx);
    return curr == KSWAPD_NO_ZONE ? prev : curr;
}

} // namespace

int balance_pgdat(pglist_data *pgdat, int order, int highest_zoneidx)
{
    scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.order = s8(order);
    sc.mode = SC_MAY_UNMAP;
    set_task_reclaim_state(current, &sc.rs);
    count_vm_event(PAGEOUTRUN);

    // A boost asks for reclaim even on a balanced node, without writing or swapping, until
    // the boost is paid back or a step frees nothing.
    unsigned long nr_boost_reclaim = 0, zone_boosts[MAX_NR_ZONES] = {};
    for (int i = 0; i <= highest_zoneidx; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!managed_zone(z))
            continue;
        nr_boost_reclaim += z->watermark_boost;
        zone_boosts[i] = z->watermark_boost;
    }
    bool boosted = nr_boost_reclaim;

restart:
    set_reclaim_active(pgdat, highest_zoneidx, true);
    sc.priority = DEF_PRIORITY;
    do {
        unsigned long nr_reclaimed = sc.nr_reclaimed;
        bool raise_priority = true;
        sc.reclaim_idx = s8(highest_zoneidx);
        bool balanced = pgdat_balanced(pgdat, sc.order, highest_zoneidx);
        if (!balanced && nr_boost_reclaim) {
            nr_boost_reclaim = 0;
            goto restart;
        }
        if (!nr_boost_reclaim && balanced)
            goto out;
        if (nr_boost_reclaim && sc.priority == DEF_PRIORITY - 2)
            raise_priority = false;
        if (nr_boost_reclaim)
            sc.clear(SC_MAY_WRITEPAGE | SC_MAY_SWAP);
        else
            sc.set(SC_MAY_WRITEPAGE | SC_MAY_SWAP);

        if (total_swap_pages && inactive_is_low(node_lruvec(pgdat), LRU_INACTIVE_ANON))
            shrink_active_list(SWAP_CLUSTER_MAX, node_lruvec(pgdat), &sc, LRU_ACTIVE_ANON);

        sc.nr_scanned = 0;
        if (kswapd_shrink_node(pgdat, &sc))
            raise_priority = false;

        if (waitqueue_active(&pgdat->pfmemalloc_wait) && allow_direct_reclaim(pgdat))
            wake_up_all(&pgdat->pfmemalloc_wait);

        bool was_frozen;
        if (kthread_freezable_should_stop(&was_frozen) || was_frozen)
            break;

        nr_reclaimed = sc.nr_reclaimed - nr_reclaimed;
        nr_boost_reclaim -= min(nr_boost_reclaim, nr_reclaimed);
        if (nr_boost_reclaim && !nr_reclaimed)
            break;
        if (raise_priority || !nr_reclaimed)
            sc.priority--;
    } while (sc.priority >= 1);

    if (!sc.nr_reclaimed) {
        // Cache trimming found nothing: try once more with every list.
        if (sc.priority < 1 && !sc.test(SC_NO_CACHE_TRIM) && sc.test(SC_CACHE_TRIM_FAILED)) {
            sc.set(SC_NO_CACHE_TRIM);
            goto restart;
        }
        if (!boosted)
            atomic_inc(&pgdat->kswapd_failures);
    }

out:
    set_reclaim_active(pgdat, highest_zoneidx, false);
    if (boosted) {
        for (int i = 0; i <= highest_zoneidx; i++) {
            if (!zone_boosts[i])
                continue;
            zone *z = &pgdat->node_zones[i];
            unsigned long flags;
            spin_lock_irqsave(&z->lock, flags);
            z->watermark_boost -= min(z->watermark_boost, zone_boosts[i]);
            spin_unlock_irqrestore(&z->lock, flags);
        }
        // The boost came from fragmentation: compaction takes over.
        wakeup_kcompactd(pgdat, int(pageblock_order), highest_zoneidx);
    }
    snapshot_refaults(pgdat);
    set_task_reclaim_state(current, nullptr);
    return sc.order;
}

namespace {

void kswapd_try_to_sleep(pglist_data *pgdat, int alloc_order, int reclaim_order, int highest_zoneidx)
{
    if (kthread_should_stop())
        return;
    long remaining = 0;
    DEFINE_WAIT(wait);
    prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    // Balanced: a short nap first, in case memory runs low again at once.
    if (prepare_kswapd_sleep(pgdat, reclaim_order, highest_zoneidx)) {
        reset_isolation_suitable(pgdat);
        wakeup_kcompactd(pgdat, alloc_order, highest_zoneidx);
        remaining = schedule_timeout(HZ / 10);
        if (remaining) {
            WRITE_ONCE(pgdat->kswapd_highest_zoneidx, kswapd_highest_zoneidx(pgdat, highest_zoneidx));
            if (READ_ONCE(pgdat->kswapd_order) < reclaim_order)
                WRITE_ONCE(pgdat->kswapd_order, reclaim_order);
        }
        finish_wait(&pgdat->kswapd_wait, &wait);
        prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    }
    if (!remaining && prepare_kswapd_sleep(pgdat, reclaim_order, highest_zoneidx)) {
        if (!kthread_should_stop())
            schedule();
    } else {
        count_vm_event(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void *p)
{
    auto *pgdat = static_cast<pglist_data *>(p);
    int highest_zoneidx = MAX_NR_ZONES - 1;
    // Reserves without recursive reclaim; frozen with the rest of the system.
    current->flags |= PF_MEMALLOC | PF_KSWAPD;
    current->flags &= ~PF_NOFREEZE;
    WRITE_ONCE(pgdat->kswapd_order, 0);
    WRITE_ONCE(pgdat->kswapd_highest_zoneidx, KSWAPD_NO_ZONE);
    atomic_set(&pgdat->nr_writeback_throttled, 0);
    for (;;) {
        int alloc_order = READ_ONCE(pgdat->kswapd_order);
        int reclaim_order = alloc_order;
        highest_zoneidx = kswapd_highest_zoneidx(pgdat, highest_zoneidx);
        for (;;) {
            kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, highest_zoneidx);
            alloc_order = READ_ONCE(pgdat->kswapd_order);
            highest_zoneidx = kswapd_highest_zoneidx(pgdat, highest_zoneidx);
            WRITE_ONCE(pgdat->kswapd_order, 0);
            WRITE_ONCE(pgdat->kswapd_highest_zoneidx, KSWAPD_NO_ZONE);
            bool was_frozen;
            if (kthread_freezable_should_stop(&was_frozen)) {
                current->flags &= ~(PF_MEMALLOC | PF_KSWAPD);
                return 0;
            }
            if (was_frozen)
                break;
            // Reclaim for a high order that ended at order 0: sleep judging order 0, and let
            // compaction work for the order asked.
            reclaim_order = balance_pgdat(pgdat, alloc_order, highest_zoneidx);
            if (reclaim_order >= alloc_order)
                break;
        }
    }
}

} // namespace

int kswapd_run(int nid)
{
    pglist_data *pgdat = NODE_DATA(nid);
    if (pgdat->kswapd)
        return 0;
    task_struct *t = kthread_create_on_node(kswapd, pgdat, nid, "kswapd%d", nid);
    if (IS_ERR(t)) {
        pr_err("vmscan: Failed to start kswapd on node %d, ret=%pe\n", nid, t);
        // Without kswapd at boot the system could not run for long.
        BUG_ON(system_state < SYSTEM_RUNNING);
        return int(PTR_ERR(t));
    }
    pgdat->kswapd = t;
    wake_up_process(t);
    return 0;
}

void kswapd_stop(int nid)
{
    pglist_data *pgdat = NODE_DATA(nid);
    auto *t = static_cast<task_struct *>(pgdat->kswapd);
    if (t) {
        kthread_stop(t);
        pgdat->kswapd = nullptr;
    }
}

// Sets "page-cluster", starts node 0's kswapd and registers "vm/swappiness".
int kswapd_init()
{
    swap_setup();
    kswapd_run(0);
    register_sysctl_init("vm", vmscan_sysctl_table);
    return 0;
}
device_initcall(kswapd_init);

// ---- Slab dropping ------------------------------------------------------------------------------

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

} // namespace vorel
