// The LRU lists of the node and the batches that feed them: queueing a folio for its list or a
// move between lists, draining the batches, access promotion, the release of folios whose last
// reference goes (the one release path of folios: folio_put and put_page end here), isolation
// of one folio, rescue of folios that became evictable, and the reclaim cost bookkeeping.
//
// Invariants: a folio on a list has `lru` set, and `active` and `unevictable` are never both
// set on it; the node and zone counters of each list equal the pages on it (the unevictable
// list is only counted); every folio in a batch holds one reference, taken when it was queued.
// The batches are used with preemption disabled, the move-to-tail batch with interrupts
// disabled (writeback completion queues to it); the LRU lock, taken with interrupts disabled,
// is taken lazily once per batch.
#include <vorel/lru.h>

#include "lru_add.h"

#include <vorel/bug.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/vmstat.h>
#include <vorel/workingset.h>

namespace vorel {

constinit atomic_t lru_bypass_count = ATOMIC_INIT(0);
constinit int page_cluster = 0;
constinit const int page_cluster_max = 31;

const ctl_table swap_sysctl_table[] = {
    {.procname = "page-cluster", .data = &page_cluster, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO,
     .extra2 = const_cast<int *>(&page_cluster_max)},
};
const unsigned swap_sysctl_table_size = ARRAY_SIZE(swap_sysctl_table);

// This processor's add batch (preemption disabled), which lru_add.h fills in line.
constinit folio_batch lru_add_fbatch = {};

namespace {

// An anonymous folio outside the swap cache, whose folio_file_mapping is null: decided from
// its own words, without the call (false leaves the question to folio_file_mapping).
__always_inline bool folio_without_file_mapping(const folio *f)
{
    return folio_test_anon(f) && !folio_test_swapcache(f);
}

// This processor's batches.
struct cpu_fbatches {
    folio_batch lru_deactivate_file; // preemption disabled
    folio_batch lru_deactivate;      // preemption disabled
    folio_batch lru_lazyfree;        // preemption disabled
    folio_batch lru_move_tail;       // interrupts disabled
};
constinit cpu_fbatches fbatches = {};

long nr_pages(const folio *f) { return long(folio_nr_pages(f)); }

// The LRU lock of the lists a batch's folios belong to, taken at the first folio that needs it
// and kept across the batch.
struct lru_relock {
    lruvec *lv = nullptr;
    unsigned long flags = 0;
    __always_inline lruvec *get(const folio *f)
    {
        lruvec *want = folio_lruvec(f);
        if (lv != want) {
            release();
            spin_lock_irqsave(&want->lru_lock, flags);
            lv = want;
        }
        return lv;
    }
    void release()
    {
        if (lv)
            spin_unlock_irqrestore(&lv->lru_lock, flags);
        lv = nullptr;
    }
};

pglist_data *lruvec_pgdat(lruvec *lv) { return container_of(lv, pglist_data, __lruvec); }

__always_inline void update_lru_size(lruvec *lv, lru_list lru, int zid, long nr)
{
    pglist_data *pgdat = lruvec_pgdat(lv);
    zone *z = &pgdat->node_zones[zid];
    // __mod_node_page_state and __mod_zone_page_state for the list counters, inline: the node's
    // and the global word, the zone's and the global word.
    unsigned item = unsigned(NR_INACTIVE_ANON) + unsigned(lru);
    atomic_add(int(nr), &pgdat->vm_stat[item]);
    atomic_add(int(nr), &vm_node_stat[item]);
    zone_page_state_add(nr, z, zone_stat_item(unsigned(NR_ZONE_INACTIVE_ANON) + unsigned(lru)));
}

// lruvec_add_folio in line, for the add of every new folio.
__always_inline void add_folio_to_lruvec(lruvec *lv, folio *f)
{
    lru_list lru = folio_lru_list(f);
    update_lru_size(lv, lru, page_zonenum(&f->p), nr_pages(f));
    if (lru != LRU_UNEVICTABLE)
        list_add(&f->p.lru, &lv->lists[lru]);
}

// The list counters of a run of added folios that go to the same list of the same zone, moved
// once for the run's pages (before the LRU lock is released, and before a folio of another
// list or zone is counted): under the lock, with interrupts off, nothing reads them meanwhile.
struct lru_size_run {
    lruvec *lv = nullptr;
    lru_list lru = LRU_INACTIVE_ANON;
    int zid = 0;
    long nr = 0;
    __always_inline void add(lruvec *l, lru_list r, int z, long n)
    {
        if (nr && (r != lru || z != zid || l != lv))
            flush();
        lv = l;
        lru = r;
        zid = z;
        nr += n;
    }
    __always_inline void flush()
    {
        if (nr)
            update_lru_size(lv, lru, zid, nr);
        nr = 0;
    }
};

// ---- The move operations (LRU lock held, `lru` clear) --------------------------------------

using move_fn_t = void (*)(lruvec *lv, folio *f);

// The folio's flags are read once and again only after a change of its own: with the LRU lock
// held and interrupts off nothing else runs, so the word cannot change meanwhile.
__always_inline void lru_add_to_run(lruvec *lv, folio *f, lru_size_run *run)
{
    constexpr unsigned long unevictable = 1ul << PG_unevictable, mlocked = 1ul << PG_mlocked,
                            swapcache = (1ul << PG_swapbacked) | (1ul << PG_owner_priv_1);
    long nr = nr_pages(f);
    unsigned long flags = READ_ONCE(f->p.flags);
    // A new folio is seldom unevictable: the atomic test-and-clear only when the flag is set.
    bool was_unevictable = false;
    if (flags & unevictable) {
        was_unevictable = folio_test_clear_unevictable(f);
        flags = READ_ONCE(f->p.flags);
    }
    // folio_without_file_mapping and folio_test_mlocked, from the word read.
    bool evictable = folio_test_anon(f) && (flags & swapcache) != swapcache ? !(flags & mlocked)
                                                                            : folio_evictable(f);
    if (evictable) {
        if (was_unevictable)
            __count_vm_events(UNEVICTABLE_PGRESCUED, nr);
    } else {
        folio_clear_active(f);
        folio_set_unevictable(f);
        folio_mlock_count(f) = 0;
        if (!was_unevictable)
            __count_vm_events(UNEVICTABLE_PGCULLED, nr);
        flags = READ_ONCE(f->p.flags);
    }
    // folio_lru_list and page_zonenum, from the word read.
    lru_list lru = LRU_UNEVICTABLE;
    if (!(flags & unevictable))
        lru = lru_list(((flags & (1ul << PG_swapbacked)) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE) +
                       ((flags & (1ul << PG_active)) ? LRU_ACTIVE : 0));
    run->add(lv, lru, int(flags >> ZONES_PGSHIFT), nr);
    if (lru != LRU_UNEVICTABLE)
        list_add(&f->p.lru, &lv->lists[lru]);
}

// The move function that names the add batch (its move is made in line, with its counters
// gathered by runs).
void lru_add(lruvec *lv, folio *f)
{
    lru_size_run run;
    lru_add_to_run(lv, f, &run);
    run.flush();
}

void lru_move_tail(lruvec *lv, folio *f)
{
    if (folio_test_unevictable(f))
        return;
    lruvec_del_folio(lv, f);
    folio_clear_active(f);
    lruvec_add_folio_tail(lv, f);
    __count_vm_events(PGROTATED, nr_pages(f));
}

void lru_deactivate_file(lruvec *lv, folio *f)
{
    if (folio_test_unevictable(f) || folio_mapped(f))
        return;
    bool active = folio_test_active(f);
    long nr = nr_pages(f);
    lruvec_del_folio(lv, f);
    folio_clear_active(f);
    folio_clear_referenced(f);
    if (folio_test_writeback(f) || folio_test_dirty(f)) {
        // Writeback completion rotates it to the tail (folio_rotate_reclaimable).
        lruvec_add_folio(lv, f);
        folio_set_reclaim(f);
    } else {
        lruvec_add_folio_tail(lv, f);
        __count_vm_events(PGROTATED, nr);
    }
    if (active)
        __count_vm_events(PGDEACTIVATE, nr);
}

void lru_deactivate(lruvec *lv, folio *f)
{
    if (folio_test_unevictable(f) || !folio_test_active(f))
        return;
    lruvec_del_folio(lv, f);
    folio_clear_active(f);
    folio_clear_referenced(f);
    lruvec_add_folio(lv, f);
    __count_vm_events(PGDEACTIVATE, nr_pages(f));
}

bool lazyfree_candidate(const folio *f)
{
    return folio_test_anon(f) && folio_test_swapbacked(f) && !folio_test_swapcache(f) && !folio_test_unevictable(f);
}

void lru_lazyfree(lruvec *lv, folio *f)
{
    if (!lazyfree_candidate(f))
        return;
    lruvec_del_folio(lv, f);
    folio_clear_active(f);
    folio_clear_referenced(f);
    // A clean anonymous folio that may be dropped without swap counts and lists as a file one.
    folio_clear_swapbacked(f);
    lruvec_add_folio(lv, f);
    __count_vm_events(PGLAZYFREE, nr_pages(f));
}

__always_inline void folios_put_refs_inline(folio_batch *fbatch, const unsigned int *refs);

void folio_batch_move_lru(folio_batch *fbatch, move_fn_t move)
{
    lru_relock lock;
    if (move == lru_add) {
        // The add batch, by far the busiest, has its move in line.
        lru_size_run run;
        for (unsigned i = 0; i < folio_batch_count(fbatch); i++) {
            folio *f = fbatch->folios[i];
            if (folio_lruvec(f) != lock.lv)
                run.flush();
            lru_add_to_run(lock.get(f), f, &run);
            folio_set_lru(f);
        }
        run.flush();
    } else {
        for (unsigned i = 0; i < folio_batch_count(fbatch); i++) {
            folio *f = fbatch->folios[i];
            // Anything but a new folio must still be on a list: an isolated one is left alone.
            if (!folio_test_clear_lru(f))
                continue;
            move(lock.get(f), f);
            folio_set_lru(f);
        }
    }
    lock.release();
    // The batch's references, one a folio, in line: every add batch ends here.
    folios_put_refs_inline(fbatch, nullptr);
}

__always_inline void folio_batch_add_and_move(folio_batch *fbatch, folio *f, move_fn_t move, bool disable_irq)
{
    folio_get(f);
    unsigned long flags = 0;
    if (disable_irq)
        local_irq_save(flags);
    else
        preempt_disable();
    if (!folio_batch_add(fbatch, f) || folio_test_large(f) || lru_cache_disabled())
        folio_batch_move_lru(fbatch, move);
    if (disable_irq)
        local_irq_restore(flags);
    else
        preempt_enable();
}

// A folio whose last reference went, LRU lock held: off its list.
void lru_take_off_released(lruvec *lv, folio *f)
{
    lruvec_del_folio(lv, f);
    __folio_clear_lru(f);
    if (folio_test_active(f) && folio_test_unevictable(f))
        return;
    __folio_clear_active(f);
    __folio_clear_unevictable(f);
}

// A second access to a folio still waiting in the add batch marks it active there, so that the
// add links it on the active list.
void lru_cache_activate_folio(folio *f)
{
    preempt_guard g;
    folio_batch *fbatch = &lru_add_fbatch;
    for (unsigned i = folio_batch_count(fbatch); i-- > 0;) {
        if (fbatch->folios[i] == f) {
            folio_set_active(f);
            break;
        }
    }
}

} // namespace

// ---- The lists -------------------------------------------------------------------------------

void lruvec_init(lruvec *lv)
{
    for (unsigned i = 0; i < NR_LRU_LISTS; i++)
        INIT_LIST_HEAD(&lv->lists[i]);
    // The unevictable list is never linked: a stray link shows as a poisoned pointer.
    lv->lists[LRU_UNEVICTABLE].next = reinterpret_cast<list_head *>(LIST_POISON1);
    lv->lists[LRU_UNEVICTABLE].prev = reinterpret_cast<list_head *>(LIST_POISON2);
    lv->anon_reclaim_cost = 0;
    lv->file_reclaim_cost = 0;
    atomic_set(&lv->nonresident_age, 0);
    lv->refaults[0] = lv->refaults[1] = 0;
    lv->flags = 0;
    spin_lock_init(&lv->lru_lock);
}

unsigned long lruvec_lru_size(lruvec *lv, lru_list lru, int zone_idx)
{
    pglist_data *pgdat = lruvec_pgdat(lv);
    unsigned long size = 0;
    for (int zid = 0; zid <= zone_idx && zid < MAX_NR_ZONES; zid++) {
        zone *z = &pgdat->node_zones[zid];
        if (managed_zone(z))
            size += zone_page_state(z, zone_stat_item(unsigned(NR_ZONE_INACTIVE_ANON) + unsigned(lru)));
    }
    return size;
}

void lruvec_add_folio(lruvec *lv, folio *f) { add_folio_to_lruvec(lv, f); }

void lruvec_add_folio_tail(lruvec *lv, folio *f)
{
    lru_list lru = folio_lru_list(f);
    update_lru_size(lv, lru, page_zonenum(&f->p), nr_pages(f));
    if (lru != LRU_UNEVICTABLE)
        list_add_tail(&f->p.lru, &lv->lists[lru]);
}

void lruvec_del_folio(lruvec *lv, folio *f)
{
    lru_list lru = folio_lru_list(f);
    if (lru != LRU_UNEVICTABLE)
        list_del(&f->p.lru);
    update_lru_size(lv, lru, page_zonenum(&f->p), -nr_pages(f));
}

bool folio_evictable(folio *f)
{
    // No mapping (an anonymous folio outside the swap cache): nothing to read under RCU.
    if (folio_without_file_mapping(f) || !folio_file_mapping(f))
        return !folio_test_mlocked(f);
    rcu_read_guard rcu;
    return !mapping_unevictable(folio_file_mapping(f)) && !folio_test_mlocked(f);
}

// ---- Queueing --------------------------------------------------------------------------------

void lru_add_fbatch_move() { folio_batch_move_lru(&lru_add_fbatch, lru_add); }

void folio_add_lru(folio *f) { queue_for_lru_add(f); }

void folio_add_lru_vma(folio *f, vm_area_struct *vma) { folio_add_lru_vma_inline(f, vma); }

void folio_rotate_reclaimable(folio *f)
{
    if (folio_test_locked(f) || folio_test_dirty(f) || folio_test_unevictable(f) || !folio_test_lru(f))
        return;
    folio_batch_add_and_move(&fbatches.lru_move_tail, f, lru_move_tail, true);
}

void deactivate_file_folio(folio *f)
{
    if (folio_test_unevictable(f) || !folio_test_lru(f))
        return;
    folio_batch_add_and_move(&fbatches.lru_deactivate_file, f, lru_deactivate_file, false);
}

void folio_deactivate(folio *f)
{
    if (folio_test_unevictable(f) || !folio_test_lru(f) || !folio_test_active(f))
        return;
    folio_batch_add_and_move(&fbatches.lru_deactivate, f, lru_deactivate, false);
}

void folio_mark_lazyfree(folio *f)
{
    if (!folio_test_lru(f) || !lazyfree_candidate(f))
        return;
    folio_batch_add_and_move(&fbatches.lru_lazyfree, f, lru_lazyfree, false);
}

// ---- Moving and promotion ------------------------------------------------------------------

void folio_activate(folio *f)
{
    if (!folio_test_clear_lru(f))
        return;
    lruvec *lv = folio_lruvec(f);
    unsigned long flags;
    spin_lock_irqsave(&lv->lru_lock, flags);
    if (!folio_test_active(f) && !folio_test_unevictable(f)) {
        lruvec_del_folio(lv, f);
        folio_set_active(f);
        lruvec_add_folio(lv, f);
        __count_vm_events(PGACTIVATE, nr_pages(f));
    }
    spin_unlock_irqrestore(&lv->lru_lock, flags);
    folio_set_lru(f);
}

void folio_mark_accessed(folio *f)
{
    if (folio_test_dropbehind(f))
        return;
    if (!folio_test_referenced(f)) {
        folio_set_referenced(f);
        return;
    }
    if (folio_test_unevictable(f) || folio_test_active(f))
        return;
    if (folio_test_lru(f))
        folio_activate(f);
    else
        lru_cache_activate_folio(f);
    folio_clear_referenced(f);
    workingset_activation(f);
}

// ---- Draining --------------------------------------------------------------------------------

void lru_add_drain_cpu(int)
{
    cpu_fbatches *fb = &fbatches;
    if (folio_batch_count(&lru_add_fbatch))
        folio_batch_move_lru(&lru_add_fbatch, lru_add);
    if (folio_batch_count(&fb->lru_move_tail)) {
        unsigned long flags;
        local_irq_save(flags);
        folio_batch_move_lru(&fb->lru_move_tail, lru_move_tail);
        local_irq_restore(flags);
    }
    if (folio_batch_count(&fb->lru_deactivate_file))
        folio_batch_move_lru(&fb->lru_deactivate_file, lru_deactivate_file);
    if (folio_batch_count(&fb->lru_deactivate))
        folio_batch_move_lru(&fb->lru_deactivate, lru_deactivate);
    if (folio_batch_count(&fb->lru_lazyfree))
        folio_batch_move_lru(&fb->lru_lazyfree, lru_lazyfree);
}

void lru_add_drain()
{
    preempt_guard g;
    lru_add_drain_cpu(0);
    mlock_drain_local();
}

// One processor: the local batches are all there are.
void lru_add_drain_all() { lru_add_drain(); }

void lru_add_drain_cpu_zone(zone *z)
{
    preempt_guard g;
    lru_add_drain_cpu(0);
    drain_local_pages(z);
    mlock_drain_local();
}

void lru_cache_disable()
{
    atomic_inc(&lru_bypass_count);
    // Queuers read the count with preemption disabled or under RCU: after the grace period no
    // folio can enter a batch any more, so the drain leaves them empty.
    synchronize_rcu_expedited();
    lru_add_drain_all();
}

void lru_cache_enable() { atomic_dec(&lru_bypass_count); }

// ---- Releasing -------------------------------------------------------------------------------

void __folio_batch_release(folio_batch *fbatch)
{
    if (!fbatch->lru_drained) {
        lru_add_drain();
        fbatch->lru_drained = true;
    }
    folios_put_refs(fbatch, nullptr);
}

void folio_batch_remove_exceptionals(folio_batch *fbatch)
{
    unsigned j = 0;
    for (unsigned i = 0; i < folio_batch_count(fbatch); i++) {
        folio *f = fbatch->folios[i];
        if (!xa_is_value(f))
            fbatch->folios[j++] = f;
    }
    fbatch->nr = u8(j);
}

namespace {

// folios_put_refs in line; refs null drops one reference of each folio (a batch's own).
__always_inline void folios_put_refs_inline(folio_batch *fbatch, const unsigned int *refs)
{
    lru_relock lock;
    unsigned j = 0;
    for (unsigned i = 0; i < folio_batch_count(fbatch); i++) {
        folio *f = fbatch->folios[i];
        if (!folio_ref_sub_and_test(f, refs ? int(refs[i]) : 1))
            continue;
        if (folio_test_lru(f))
            lru_take_off_released(lock.get(f), f);
        fbatch->folios[j++] = f;
    }
    lock.release();
    if (!j) {
        folio_batch_reinit(fbatch);
        return;
    }
    fbatch->nr = u8(j);
    free_unref_folios(fbatch);
}

} // namespace

void folios_put_refs(folio_batch *fbatch, const unsigned int *refs) { folios_put_refs_inline(fbatch, refs); }

void release_pages(encoded_page **encoded, int nr)
{
    folio_batch fbatch;
    unsigned int refs[FOLIO_BATCH_SIZE];
    folio_batch_init(&fbatch);
    for (int i = 0; i < nr; i++) {
        folio *f = page_folio(encoded_page_ptr(encoded[i]));
        unsigned int nr_refs = 1;
        if (encoded_page_flags(encoded[i]) & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
            nr_refs = unsigned(encoded_nr_pages(encoded[++i]));
        refs[folio_batch_count(&fbatch)] = nr_refs;
        if (folio_batch_add(&fbatch, f) > 0)
            continue;
        folios_put_refs(&fbatch, refs);
    }
    if (folio_batch_count(&fbatch))
        folios_put_refs(&fbatch, refs);
}

void __folio_put(folio *f)
{
    if (folio_test_lru(f)) {
        lruvec *lv = folio_lruvec(f);
        unsigned long flags;
        spin_lock_irqsave(&lv->lru_lock, flags);
        lru_take_off_released(lv, f);
        spin_unlock_irqrestore(&lv->lru_lock, flags);
    }
    free_frozen_pages(&f->p, folio_order(f));
}

// ---- Isolation and rescue --------------------------------------------------------------------

bool folio_isolate_lru(folio *f)
{
    WARN_ON_ONCE(!folio_ref_count(f));
    if (!folio_test_clear_lru(f))
        return false;
    folio_get(f);
    lruvec *lv = folio_lruvec(f);
    unsigned long flags;
    spin_lock_irqsave(&lv->lru_lock, flags);
    lruvec_del_folio(lv, f);
    spin_unlock_irqrestore(&lv->lru_lock, flags);
    return true;
}

void folio_putback_lru(folio *f)
{
    folio_add_lru(f);
    folio_put(f);
}

void check_move_unevictable_folios(folio_batch *fbatch)
{
    lru_relock lock;
    unsigned long scanned = 0, rescued = 0;
    for (unsigned i = 0; i < folio_batch_count(fbatch); i++) {
        folio *f = fbatch->folios[i];
        long nr = nr_pages(f);
        scanned += nr;
        if (!folio_test_clear_lru(f))
            continue;
        lruvec *lv = lock.get(f);
        if (folio_evictable(f) && folio_test_unevictable(f)) {
            lruvec_del_folio(lv, f);
            folio_clear_unevictable(f);
            lruvec_add_folio(lv, f);
            rescued += nr;
        }
        folio_set_lru(f);
    }
    lock.release();
    count_vm_events(UNEVICTABLE_PGRESCUED, rescued);
    count_vm_events(UNEVICTABLE_PGSCANNED, scanned);
}

// ---- Cost bookkeeping --------------------------------------------------------------------------

void lru_note_cost_unlock_irq(lruvec *lv, bool file, unsigned int nr_io, unsigned int nr_rotated)
{
    unsigned long cost = nr_io * 32ul + nr_rotated;
    if (cost) {
        if (file)
            lv->file_reclaim_cost += cost;
        else
            lv->anon_reclaim_cost += cost;
        // Decay: the costs stay comparable with the size of the lists.
        pglist_data *pgdat = lruvec_pgdat(lv);
        unsigned long lrusize = node_page_state(pgdat, NR_INACTIVE_ANON) + node_page_state(pgdat, NR_ACTIVE_ANON) +
                                node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_FILE);
        if (lv->anon_reclaim_cost + lv->file_reclaim_cost > lrusize / 4) {
            lv->anon_reclaim_cost /= 2;
            lv->file_reclaim_cost /= 2;
        }
    }
    spin_unlock_irq(&lv->lru_lock);
}

void lru_note_cost_refault(folio *f)
{
    lruvec *lv = folio_lruvec(f);
    spin_lock_irq(&lv->lru_lock);
    lru_note_cost_unlock_irq(lv, folio_is_file_lru(f), unsigned(folio_nr_pages(f)), 0);
}

// ---- "page-cluster" --------------------------------------------------------------------------

void swap_setup()
{
    // Fewer than 4096 pages (16 MiB) of memory: read around a swapped-out page in fours.
    page_cluster = totalram_pages() < 4096 ? 2 : 3;
    register_sysctl_init("vm", swap_sysctl_table);
}

} // namespace vorel
