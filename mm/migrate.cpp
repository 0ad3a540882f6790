// Page migration: isolated folios are moved, in batches of up to 512 pages, to target folios
// handed out by the caller's allocator.  Each batch runs in two phases, so that every source
// is locked and unmapped before any contents are copied; a source that cannot be moved goes
// back to the caller's list, and every target not used returns to the caller's free function.
// No folio is lost, freed twice or left isolated: whatever the per-type callbacks return, a
// source ends either released (migrated or freed meanwhile) or on the caller's list.
//
// Pages of a type with registered movable operations move through their table.  Other folios
// have every mapping replaced by a migration entry first (faults on them wait for the source's
// lock), their contents and their place in the page cache move to the target, and the
// migration entries become entries for the target.
#include <vorel/migrate.h>

#include <vorel/backing-dev.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/buffer_head.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/string.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>
#include <vorel/preempt.h>
#include <vorel/rmap.h>
#include <vorel/softleaf.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>
#include <asm/tlbflush.h>

#include "internal.h"
#include "swap.h"

namespace vorel {

const char *const migrate_reason_names[MR_TYPES] = {
    "compaction",      "memory_failure", "memory_hotplug", "syscall_or_cpuset", "mempolicy_mbind",
    "numa_misplaced",  "contig_range",   "longterm_pin",   "demotion",          "damon",
};

namespace {

constexpr unsigned long NR_MAX_BATCHED_MIGRATION = 512;
constexpr int NR_MAX_MIGRATE_PAGES_RETRY = 10;
constexpr int NR_MAX_MIGRATE_ASYNC_RETRY = 3;
constexpr int NR_MAX_MIGRATE_SYNC_RETRY = NR_MAX_MIGRATE_PAGES_RETRY - NR_MAX_MIGRATE_ASYNC_RETRY;
// The private result of the unmap phase: the pair waits for the move phase.
constexpr int MIGRATEPAGE_UNMAP = 1;

constinit const movable_ops_table *movable_ops[2];

bool mig_test(const folio *f, unsigned bit) { return f->p.flags & (1ul << bit); }
void mig_set(folio *f, unsigned bit) { f->p.flags |= 1ul << bit; }
void mig_clear(folio *f, unsigned bit) { f->p.flags &= ~(1ul << bit); }

// The node's isolated counter of an LRU folio's kind.
node_stat_item isolated_item(const folio *f) { return folio_test_swapbacked(f) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE; }

void movable_ops_clear_isolated(page *p) { p->flags &= ~(1ul << PG_movable_ops_isolated); }

// A migrated or freed source: lower the node's isolated counter and drop the isolation
// reference.
void migrate_folio_done(folio *src, int reason, bool movable)
{
    if (!movable && reason != MR_DEMOTION)
        __mod_node_page_state(folio_pgdat(src), isolated_item(src), -long(folio_nr_pages(src)));
    if (reason != MR_MEMORY_FAILURE)
        folio_put(src);
}

void give_back_target(folio *dst, free_folio_t free_target, unsigned long priv)
{
    folio_unlock(dst);
    if (free_target)
        free_target(dst, priv);
    else
        folio_put(dst);
}

// The target's private word between the phases: the source's anon_vma (referenced) with the
// PS_* state in its low bits.
constexpr unsigned long PS_MASK = PS_WAS_MAPPED | PS_WAS_MLOCKED;
anon_vma *state_anon_vma(unsigned long state) { return reinterpret_cast<anon_vma *>(state & ~PS_MASK); }

void undo_src(folio *src, unsigned long state, bool locked, list_head *failed)
{
    if (state & PS_WAS_MAPPED)
        remove_migration_ptes(src, src, 0);
    if (anon_vma *av = state_anon_vma(state))
        put_anon_vma(av);
    if (locked)
        folio_unlock(src);
    if (failed)
        list_move_tail(&src->p.lru, failed);
}

// The first phase for one source: allocate and lock a target and get the source ready.
int migrate_folio_unmap(new_folio_t alloc_target, free_folio_t free_target, unsigned long priv, folio *src,
                        folio **dstp, int mode, int reason, list_head *failed)
{
    bool movable = page_has_movable_ops(&src->p);
    if (page_ref_count(&src->p) == 1 && !movable) {
        // Freed by its owner since isolation.
        mig_clear(src, PG_active);
        mig_clear(src, PG_unevictable);
        list_del(&src->p.lru);
        migrate_folio_done(src, reason, false);
        return 0;
    }
    folio *dst = alloc_target(src, priv);
    if (!dst)
        return -ENOMEM;
    *dstp = dst;
    dst->p.private_ = 0;

    int rc = -EAGAIN;
    unsigned long state = 0;
    bool locked = false;
    if (!folio_trylock(src)) {
        if (mode == MIG_ASYNC || (current->flags & PF_MEMALLOC))
            goto out;
        if (mode == MIG_SYNC_LIGHT && !mig_test(src, PG_uptodate))
            goto out;
        folio_lock(src);
    }
    locked = true;
    if (mig_test(src, PG_mlocked))
        state |= PS_WAS_MLOCKED;
    if (mig_test(src, PG_writeback)) {
        // Only a fully synchronous migration waits for writeback.
        if (mode != MIG_SYNC) {
            rc = -EBUSY;
            goto out;
        }
        folio_wait_writeback(src);
    }
    // The anon_vma must outlive the migration entries that point into its tree.
    if (folio_test_anon(src) && !movable) {
        anon_vma *av = folio_get_anon_vma(src);
        state |= uintptr_t(av);
    }
    if (!folio_trylock(dst))
        goto out;
    if (movable) {
        dst->p.private_ = state;
        return MIGRATEPAGE_UNMAP;
    }
    if (!src->p.mapping && folio_test_private(src)) {
        // Buffers without an owner: freed if possible, and tried again.
        filemap_release_folio(src, GFP_KERNEL);
        folio_unlock(dst);
        goto out;
    }
    if (folio_mapped(src)) {
        try_to_migrate(src, mode == MIG_ASYNC ? TTU_BATCH_FLUSH : 0);
        state |= PS_WAS_MAPPED;
    }
    if (!folio_mapped(src)) {
        dst->p.private_ = state;
        return MIGRATEPAGE_UNMAP;
    }
    // Still mapped (a pinned page): retried.
    folio_unlock(dst);
out:
    if (rc == -EAGAIN) {
        undo_src(src, state, locked, nullptr);
    } else {
        undo_src(src, state, locked, failed);
    }
    if (free_target)
        free_target(dst, priv);
    else
        folio_put(dst);
    return rc;
}

int move_to_new_folio(folio *dst, folio *src, int mode)
{
    if (page_has_movable_ops(&src->p)) {
        const movable_ops_table *ops = page_movable_ops(&src->p);
        if (WARN_ON_ONCE(!ops))
            return -EINVAL;
        int rc = ops->migrate(&dst->p, &src->p, mode);
        if (!rc)
            movable_ops_clear_isolated(&src->p);
        return rc;
    }
    auto *mapping = static_cast<address_space *>(folio_mapping(src));
    int rc;
    if (!mapping) {
        rc = migrate_folio(nullptr, dst, src, mode);
    } else if (mapping_test_flag(mapping, AS_INACCESSIBLE)) {
        rc = -EOPNOTSUPP;
    } else if (mapping->aops && mapping->aops->migrate_folio) {
        rc = mapping->aops->migrate_folio(mapping, dst, src, static_cast<migrate_mode>(mode));
    } else {
        // The fallback: a dirty folio cannot be written out from here.
        if (mapping->aops && mapping->aops->writepages)
            pr_warn_once("%ps does not implement migrate_folio\n", mapping->aops);
        if (folio_test_dirty(src))
            rc = -EBUSY;
        else if (folio_test_private(src) && !filemap_release_folio(src, GFP_KERNEL))
            rc = mode == MIG_SYNC ? -EAGAIN : -EBUSY;
        else
            rc = migrate_folio(mapping, dst, src, mode);
    }
    if (!rc) {
        if (!folio_test_anon(src))
            src->p.mapping = nullptr;
        mig_clear(dst, PG_arch_1);
    }
    return rc;
}

// The second phase for one pair.
int migrate_folio_move(free_folio_t free_target, unsigned long priv, folio *src, folio *dst, int mode, int reason,
                       list_head *failed)
{
    unsigned long state = dst->p.private_;
    // The owner's migrate callback may take the marks off the source.
    bool movable = page_has_movable_ops(&src->p);
    list_del(&dst->p.lru);
    dst->p.private_ = 0;
    int rc = move_to_new_folio(dst, src, mode);
    if (rc == -EAGAIN) {
        // Back in its place for the next pass (the caller keeps the list order).
        dst->p.private_ = state;
        return rc;
    }
    if (rc) {
        undo_src(src, state, true, failed);
        give_back_target(dst, free_target, priv);
        return rc;
    }
    // A folio that came off an LRU list leaves its target on one; a formerly locked one is
    // drained there at once, so that it reaches the unevictable list.
    if (!movable) {
        folio_add_lru(dst);
        if (state & PS_WAS_MLOCKED)
            lru_add_drain();
        if (state & PS_WAS_MAPPED)
            remove_migration_ptes(src, dst, 0);
    }
    folio_unlock(dst);
    folio_put(dst);
    list_del(&src->p.lru);
    if (anon_vma *av = state_anon_vma(state))
        put_anon_vma(av);
    folio_unlock(src);
    migrate_folio_done(src, reason, movable);
    return 0;
}

int migrate_pages_batch(list_head *from, new_folio_t alloc_target, free_folio_t free_target, unsigned long priv,
                        int mode, int reason, list_head *failed, list_head *split, migrate_stats *stats, int passes)
{
    int retry = 1, nr_failed = 0, rc_saved = 0, rc;
    unsigned nr_retry_pages = 0;
    LIST_HEAD(unmap_folios);
    LIST_HEAD(dst_folios);
    (void)split;

    for (int pass = 0; pass < passes && retry; pass++) {
        retry = 0;
        nr_retry_pages = 0;
        list_head *pos, *n;
        for (pos = from->next, n = pos->next; pos != from; pos = n, n = pos->next) {
            folio *src = reinterpret_cast<folio *>(container_of(pos, page, lru));
            unsigned nr = unsigned(folio_nr_pages(src));
            folio *dst = nullptr;
            rc = migrate_folio_unmap(alloc_target, free_target, priv, src, &dst, mode, reason, failed);
            switch (rc) {
            case -ENOMEM:
                nr_failed++;
                if (folio_test_large(src) && reason != MR_NUMA_MISPLACED) {
                    // Splitting is not available: the folio counts as failed, or for a
                    // long-term pin with a busy lock as a retry.
                    bool got = mode == MIG_ASYNC ? folio_trylock(src) : (folio_lock(src), true);
                    if (got)
                        folio_unlock(src);
                    else if (reason == MR_LONGTERM_PIN) {
                        nr_failed--;
                        retry++;
                    }
                }
                stats->failed_pages += nr + nr_retry_pages;
                nr_retry_pages = 0;
                rc_saved = -ENOMEM;
                if (list_empty(&unmap_folios))
                    goto out;
                goto move;
            case -EAGAIN:
                retry++;
                nr_retry_pages += nr;
                break;
            case 0:
                stats->succeeded_pages += nr;
                break;
            case MIGRATEPAGE_UNMAP:
                list_move_tail(&src->p.lru, &unmap_folios);
                list_add_tail(&dst->p.lru, &dst_folios);
                break;
            default:
                nr_failed++;
                stats->failed_pages += nr;
                break;
            }
        }
    }
    nr_failed += retry;
    stats->failed_pages += nr_retry_pages;
move:
    retry = 1;
    for (int pass = 0; pass < passes && retry; pass++) {
        retry = 0;
        nr_retry_pages = 0;
        list_head *pos = unmap_folios.next, *dpos = dst_folios.next;
        while (pos != &unmap_folios) {
            list_head *next = pos->next, *dnext = dpos->next;
            folio *src = reinterpret_cast<folio *>(container_of(pos, page, lru));
            folio *dst = reinterpret_cast<folio *>(container_of(dpos, page, lru));
            unsigned nr = unsigned(folio_nr_pages(src));
            rc = migrate_folio_move(free_target, priv, src, dst, mode, reason, failed);
            if (rc == -EAGAIN) {
                // The target goes back where it was: before dnext.
                list_add_tail(&dst->p.lru, dnext);
                retry++;
                nr_retry_pages += nr;
            } else if (rc == 0) {
                stats->succeeded_pages += nr;
            } else {
                nr_failed++;
                stats->failed_pages += nr;
            }
            pos = next;
            dpos = dnext;
        }
    }
    nr_failed += retry;
    stats->failed_pages += nr_retry_pages;
    rc = rc_saved ? rc_saved : nr_failed;
out:
    // Every pair still waiting is taken apart: the source to the failed list, the target back.
    while (!list_empty(&unmap_folios)) {
        folio *src = reinterpret_cast<folio *>(container_of(unmap_folios.next, page, lru));
        folio *dst = reinterpret_cast<folio *>(container_of(dst_folios.next, page, lru));
        list_del(&dst->p.lru);
        unsigned long state = dst->p.private_;
        dst->p.private_ = 0;
        undo_src(src, state, true, failed);
        give_back_target(dst, free_target, priv);
    }
    return rc;
}

int migrate_pages_sync(list_head *from, new_folio_t alloc_target, free_folio_t free_target, unsigned long priv,
                       int mode, int reason, list_head *failed, list_head *split, migrate_stats *stats)
{
    LIST_HEAD(folios);
    migrate_stats astats = {};
    int rc = migrate_pages_batch(from, alloc_target, free_target, priv, MIG_ASYNC, reason, &folios, split, &astats,
                                 NR_MAX_MIGRATE_ASYNC_RETRY);
    stats->succeeded_pages += astats.succeeded_pages;
    stats->large_succeeded += astats.large_succeeded;
    stats->large_split += astats.large_split;
    stats->split_count += astats.split_count;
    if (rc < 0) {
        stats->failed_pages += astats.failed_pages;
        stats->large_failed += astats.large_failed;
        list_splice_tail(&folios, failed);
        return rc;
    }
    int nr_failed = int(astats.large_split);
    list_splice_tail_init(&folios, from);
    while (!list_empty(from)) {
        list_move(from->next, &folios);
        rc = migrate_pages_batch(&folios, alloc_target, free_target, priv, mode, reason, failed, nullptr, stats,
                                 NR_MAX_MIGRATE_SYNC_RETRY);
        list_splice_tail_init(&folios, failed);
        if (rc < 0)
            return rc;
        nr_failed += rc;
    }
    return nr_failed;
}

} // namespace

int set_movable_ops(const movable_ops_table *ops, unsigned type)
{
    const movable_ops_table **slot;
    if (type == PGTY_offline)
        slot = &movable_ops[0];
    else if (type == PGTY_zsmalloc)
        slot = &movable_ops[1];
    else
        return -EINVAL;
    if (ops && *slot)
        return -EBUSY;
    *slot = ops;
    return 0;
}

const movable_ops_table *page_movable_ops(const page *p)
{
    if (page_type_is(p, PGTY_offline))
        return movable_ops[0];
    if (page_type_is(p, PGTY_zsmalloc))
        return movable_ops[1];
    return nullptr;
}

bool isolate_movable_ops_page(page *p, unsigned mode)
{
    folio *f = page_folio(p);
    if (!atomic_inc_not_zero(&f->p._refcount))
        return false;
    if (!page_has_movable_ops(p))
        goto out_put;
    if (!folio_trylock(f))
        goto out_put;
    if (page_movable_ops_isolated(p))
        goto out_unlock;
    {
        const movable_ops_table *ops = page_movable_ops(p);
        if (WARN_ON_ONCE(!ops))
            goto out_unlock;
        if (!ops->isolate(p, mode))
            goto out_unlock;
    }
    p->flags |= 1ul << PG_movable_ops_isolated;
    folio_unlock(f);
    return true;
out_unlock:
    folio_unlock(f);
out_put:
    folio_put(f);
    return false;
}

void putback_movable_pages(list_head *l)
{
    while (!list_empty(l)) {
        page *p = container_of(l->next, page, lru);
        folio *f = page_folio(p);
        list_del(&p->lru);
        if (page_has_movable_ops(p)) {
            folio_lock(f);
            const movable_ops_table *ops = page_movable_ops(p);
            if (ops)
                ops->putback(p);
            movable_ops_clear_isolated(p);
            folio_unlock(f);
            folio_put(f);
            continue;
        }
        // An LRU folio: its isolated count falls, and it goes back to its LRU list.
        __mod_node_page_state(folio_pgdat(f), isolated_item(f), -long(folio_nr_pages(f)));
        folio_putback_lru(f);
    }
}

bool isolate_folio_to_list(folio *f, list_head *l)
{
    if (page_has_movable_ops(&f->p)) {
        if (!isolate_movable_ops_page(&f->p, ISO_ASYNC))
            return false;
        list_add(&f->p.lru, l);
        return true;
    }
    if (!folio_isolate_lru(f))
        return false;
    list_add(&f->p.lru, l);
    __mod_node_page_state(folio_pgdat(f), isolated_item(f), long(folio_nr_pages(f)));
    return true;
}

int migrate_pages(list_head *from, new_folio_t alloc_target, free_folio_t free_target, unsigned long priv, int mode,
                  int reason, unsigned *succeeded)
{
    migrate_stats stats = {};
    LIST_HEAD(failed);
    LIST_HEAD(split);
    int rc_gather = 0;

    while (!list_empty(from)) {
        LIST_HEAD(batch);
        unsigned long nr_pages = 0;
        list_head *pos = from->next;
        for (; pos != from; pos = pos->next) {
            nr_pages += folio_nr_pages(reinterpret_cast<folio *>(container_of(pos, page, lru)));
            if (nr_pages >= NR_MAX_BATCHED_MIGRATION)
                break;
        }
        if (pos == from)
            list_splice_init(from, &batch);
        else
            list_cut_position(&batch, from, pos);

        int rc;
        if (mode == MIG_ASYNC)
            rc = migrate_pages_batch(&batch, alloc_target, free_target, priv, mode, reason, &failed, &split, &stats,
                                     NR_MAX_MIGRATE_PAGES_RETRY);
        else
            rc = migrate_pages_sync(&batch, alloc_target, free_target, priv, mode, reason, &failed, &split, &stats);
        list_splice_tail_init(&batch, &failed);
        if (rc < 0) {
            rc_gather = rc;
            list_splice_tail_init(&split, &failed);
            break;
        }
        if (!list_empty(&split)) {
            int r = migrate_pages_batch(&split, alloc_target, free_target, priv, MIG_ASYNC, reason, &failed, nullptr,
                                        &stats, 1);
            list_splice_tail_init(&split, &failed);
            if (r > 0)
                rc += r;
        }
        rc_gather += rc;
    }
    list_splice(&failed, from);
    if (list_empty(from))
        rc_gather = 0;
    count_vm_events(PGMIGRATE_SUCCESS, stats.succeeded_pages);
    count_vm_events(PGMIGRATE_FAIL, stats.failed_pages);
    count_vm_events(THP_MIGRATION_SUCCESS, stats.large_succeeded);
    count_vm_events(THP_MIGRATION_FAIL, stats.large_failed);
    count_vm_events(THP_MIGRATION_SPLIT, stats.large_split);
    if (succeeded)
        *succeeded = stats.succeeded_pages;
    return rc_gather;
}

int folio_expected_ref_count(folio *f)
{
    if (WARN_ON_ONCE(page_has_type(&f->p)))
        return 0;
    int nr = int(folio_nr_pages(f)), ref = 0;
    if (mig_test(f, PG_swapbacked) && mig_test(f, PG_owner_priv_1))
        ref += nr;
    else if (!folio_test_anon(f))
        ref += (f->p.mapping ? nr : 0) + (mig_test(f, PG_private) ? 1 : 0);
    return ref + folio_mapcount(f);
}

void folio_migrate_flags(folio *newf, folio *oldf)
{
    constexpr unsigned copied[] = {PG_referenced, PG_uptodate};
    for (unsigned bit : copied)
        if (mig_test(oldf, bit))
            mig_set(newf, bit);
    if (mig_test(oldf, PG_active)) {
        mig_clear(oldf, PG_active);
        mig_set(newf, PG_active);
    } else if (mig_test(oldf, PG_unevictable)) {
        mig_clear(oldf, PG_unevictable);
        mig_set(newf, PG_unevictable);
    }
    constexpr unsigned more[] = {PG_workingset, PG_owner_priv_1, PG_owner_2, PG_dirty};
    for (unsigned bit : more)
        if (mig_test(oldf, bit))
            mig_set(newf, bit);
    if (mig_test(oldf, PG_swapbacked))
        mig_clear(oldf, PG_owner_priv_1);
    mig_clear(oldf, PG_private);
    oldf->p.private_ = 0;
    if (mig_test(newf, PG_writeback))
        mig_clear(newf, PG_writeback);
    if (mig_test(oldf, PG_reclaim))
        mig_set(newf, PG_reclaim);
}

namespace {

// Moves old's place (index, mapping and the cache's entry) to new; expected is old's count.
int __folio_migrate_mapping(address_space *mapping, folio *newf, folio *oldf, int expected)
{
    if (!mapping) {
        newf->p.index = oldf->p.index;
        newf->p.mapping = oldf->p.mapping;
        if (mig_test(oldf, PG_swapbacked))
            mig_set(newf, PG_swapbacked);
        return 0;
    }
    long nr = long(folio_nr_pages(oldf));
    XA_STATE(xas, &mapping->page_array, folio_index(oldf));
    // A swap-cache folio is indexed by its slots' words, under their cluster's lock.
    bool swapcache = folio_test_swapcache(oldf);
    swap_cluster *ci = nullptr;
    if (swapcache) {
        softleaf_t entry = folio_swap_entry_of(oldf);
        local_irq_disable();
        ci = swap_cluster_lock(__swap_entry_to_info(entry), softleaf_offset(entry));
    } else {
        xas_lock_irq(&xas);
    }
    // With the count frozen at 0 no lookup can take a reference to the old folio.
    if (atomic_cmpxchg(&oldf->p._refcount, expected, 0) != expected) {
        if (ci) {
            swap_cluster_unlock(ci);
            local_irq_enable();
        } else {
            xas_unlock_irq(&xas);
        }
        return -EAGAIN;
    }
    newf->p.index = oldf->p.index;
    newf->p.mapping = oldf->p.mapping;
    folio_ref_add(newf, int(nr));
    bool swapbacked = mig_test(oldf, PG_swapbacked);
    if (swapbacked)
        mig_set(newf, PG_swapbacked);
    if (swapcache) {
        mig_set(newf, PG_owner_priv_1);
        newf->p.private_ = oldf->p.private_;
    }
    bool dirty = mig_test(oldf, PG_dirty);
    if (dirty) {
        mig_clear(oldf, PG_dirty);
        mig_set(newf, PG_dirty);
    }
    if (ci)
        __swap_cache_replace_folio(ci, oldf, newf);
    else
        xas_store(&xas, newf);
    atomic_set(&oldf->p._refcount, expected - int(nr));
    if (ci)
        swap_cluster_unlock(ci);
    else
        xas_unlock(&xas);
    // The cache's pages now live in the target's zone.
    zone *oldzone = folio_zone(oldf), *newzone = folio_zone(newf);
    if (oldzone != newzone) {
        __mod_node_page_state(folio_pgdat(oldf), NR_FILE_PAGES, -nr);
        __mod_node_page_state(folio_pgdat(newf), NR_FILE_PAGES, nr);
        if (swapbacked && !swapcache) {
            __mod_node_page_state(folio_pgdat(oldf), NR_SHMEM, -nr);
            __mod_node_page_state(folio_pgdat(newf), NR_SHMEM, nr);
        }
        if (swapcache) {
            __mod_node_page_state(folio_pgdat(oldf), NR_SWAPCACHE, -nr);
            __mod_node_page_state(folio_pgdat(newf), NR_SWAPCACHE, nr);
        }
        if (dirty && mapping_can_writeback(mapping)) {
            __mod_node_page_state(folio_pgdat(oldf), NR_FILE_DIRTY, -nr);
            __mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -nr);
            __mod_node_page_state(folio_pgdat(newf), NR_FILE_DIRTY, nr);
            __mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, nr);
        }
    }
    local_irq_enable();
    return 0;
}

} // namespace

int folio_migrate_mapping(void *mapping, folio *newf, folio *oldf, int extra_count)
{
    int expected = folio_expected_ref_count(oldf) + extra_count + 1;
    if (page_ref_count(&oldf->p) != expected)
        return -EAGAIN;
    return __folio_migrate_mapping(static_cast<address_space *>(mapping), newf, oldf, expected);
}

int migrate_folio(void *mapping, folio *dst, folio *src, int mode)
{
    (void)mode;
    if (WARN_ON_ONCE(mig_test(src, PG_writeback)))
        return -EBUSY;
    int expected = folio_expected_ref_count(src) + 1;
    if (page_ref_count(&src->p) != expected)
        return -EAGAIN;
    int rc = folio_mc_copy(dst, src);
    if (rc)
        return rc;
    rc = __folio_migrate_mapping(static_cast<address_space *>(mapping), dst, src, expected);
    if (rc)
        return rc;
    folio_migrate_flags(dst, src);
    return 0;
}

int filemap_migrate_folio(address_space *mapping, folio *dst, folio *src, enum migrate_mode)
{
    if (WARN_ON_ONCE(mig_test(src, PG_writeback)))
        return -EBUSY;
    int expected = folio_expected_ref_count(src) + 1;
    if (page_ref_count(&src->p) != expected)
        return -EAGAIN;
    int rc = folio_mc_copy(dst, src);
    if (rc)
        return rc;
    rc = __folio_migrate_mapping(mapping, dst, src, expected);
    if (rc)
        return rc;
    if (mig_test(src, PG_private)) {
        // The private data moves with its reference.
        unsigned long priv = src->p.private_;
        mig_clear(src, PG_private);
        src->p.private_ = 0;
        folio_put(src);
        folio_get(dst);
        dst->p.private_ = priv;
        mig_set(dst, PG_private);
    }
    folio_migrate_flags(dst, src);
    return 0;
}

namespace {

// Locks every buffer of the ring: false (none left locked) when one is busy and the mode may
// not wait for it.
bool buffer_migrate_lock_buffers(buffer_head *head, migrate_mode mode)
{
    buffer_head *bh = head;
    do {
        if (!trylock_buffer(bh)) {
            if (mode == MIG_ASYNC || (mode == MIG_SYNC_LIGHT && !buffer_uptodate(bh))) {
                for (buffer_head *f = head; f != bh; f = f->b_this_page)
                    unlock_buffer(f);
                return false;
            }
            lock_buffer(bh);
        }
        bh = bh->b_this_page;
    } while (bh != head);
    return true;
}

bool buffers_referenced(buffer_head *head)
{
    buffer_head *bh = head;
    do {
        if (atomic_read(&bh->b_count))
            return true;
        bh = bh->b_this_page;
    } while (bh != head);
    return false;
}

int __buffer_migrate_folio(address_space *mapping, folio *dst, folio *src, migrate_mode mode, bool check_refs)
{
    buffer_head *head = folio_buffers(src);
    if (!head)
        return migrate_folio(mapping, dst, src, mode);
    if (page_ref_count(&src->p) != folio_expected_ref_count(src) + 1)
        return -EAGAIN;
    if (!buffer_migrate_lock_buffers(head, mode))
        return -EAGAIN;
    int rc = 0;
    if (check_refs) {
        // Lookups that cannot sleep give up while the bit is set; the lookup caches hold
        // references of their own and are emptied once before the folio counts as busy.
        set_buffer_migrate(head);
        bool busy;
        {
            preempt_guard g;
            busy = buffers_referenced(head);
        }
        if (busy) {
            invalidate_bh_lrus();
            preempt_guard g;
            busy = buffers_referenced(head);
        }
        if (busy)
            rc = -EAGAIN;
    }
    if (!rc) {
        rc = filemap_migrate_folio(mapping, dst, src, mode);
        if (!rc) {
            buffer_head *bh = head;
            do {
                folio_set_bh(bh, dst, size_t(uintptr_t(bh->b_data) & (folio_bytes(src) - 1)));
                bh = bh->b_this_page;
            } while (bh != head);
        }
    }
    if (check_refs)
        clear_buffer_migrate(head);
    buffer_head *bh = head;
    do {
        unlock_buffer(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    return rc;
}

} // namespace

int buffer_migrate_folio(address_space *mapping, folio *dst, folio *src, enum migrate_mode mode)
{
    return __buffer_migrate_folio(mapping, dst, src, mode, false);
}

int buffer_migrate_folio_norefs(address_space *mapping, folio *dst, folio *src, enum migrate_mode mode)
{
    return __buffer_migrate_folio(mapping, dst, src, mode, true);
}

folio *alloc_migration_target(folio *src, unsigned long priv)
{
    auto *mtc = reinterpret_cast<migration_target *>(priv);
    gfp_t gfp = mtc->gfp;
    unsigned order = 0;
    if (folio_test_large(src)) {
        gfp &= ~(__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM);
        gfp |= GFP_TRANSHUGE;
        order = folio_order(src);
    }
    if (page_zonenum(&src->p) == ZONE_MOVABLE)
        gfp |= __GFP_HIGHMEM;
    return __folio_alloc_noprof(gfp, order, mtc->nid == -1 ? 0 : mtc->nid, mtc->nmask);
}

namespace {

struct rmap_walk_arg {
    folio *src;
};

// Turns the migration entries of the source in one area into entries for the target folio f.
bool remove_migration_pte(folio *f, vm_area_struct *vma, unsigned long addr, void *arg)
{
    folio *src = static_cast<rmap_walk_arg *>(arg)->src;
    struct page_vma_mapped_walk pvmw = {};
    pvmw.pfn = page_to_pfn(&src->p);
    pvmw.nr_pages = folio_nr_pages(src);
    pvmw.pgoff = src->p.index;
    pvmw.vma = vma;
    pvmw.address = addr;
    pvmw.flags = PVMW_SYNC | PVMW_MIGRATION;
    while (page_vma_mapped_walk(&pvmw)) {
        softleaf_t entry = softleaf_from_pte(*pvmw.pte);
        unsigned long idx = softleaf_to_pfn(entry) - pvmw.pfn;
        page *new_page = folio_page(f, idx);
        folio_get(f);
        u32 pte = pte_wrprotect(pte_mkold(pte_mkclean(pfn_pte(page_to_pfn(new_page), vma->page_prot))));
        if (migration_entry_supports_ad()) {
            if (softleaf_migration_young(entry))
                pte = pte_mkyoung(pte);
            if (folio_test_dirty(f) && softleaf_migration_dirty(entry))
                pte = pte_mkdirty(pte);
        }
        unsigned type = softleaf_swap_type(entry);
        if (type == SWP_MIGRATION_WRITE)
            pte = pte_mkwrite(pte);
        if (folio_test_anon(f))
            folio_add_anon_rmap_pte(f, new_page, vma, pvmw.address,
                                    type == SWP_MIGRATION_READ ? RMAP_NONE : RMAP_EXCLUSIVE);
        else
            folio_add_file_rmap_pte(f, new_page, vma);
        set_pte_at(vma->mm, pvmw.address, pvmw.pte, pte);
        if (vma->flags & VM_LOCKED)
            mlock_drain_local();
        __update_mmu_cache(vma, pvmw.address, pvmw.pte);
    }
    return true;
}

} // namespace

void remove_migration_ptes(folio *src, folio *dst, int flags)
{
    rmap_walk_arg arg = {src};
    rmap_walk_control rwc = {};
    rwc.arg = &arg;
    rwc.rmap_one = remove_migration_pte;
    if (flags & RMP_LOCKED)
        rmap_walk_locked(dst, &rwc);
    else
        rmap_walk(dst, &rwc);
}

void migration_entry_wait(mm_struct *mm, u32 *pmd, unsigned long address)
{
    spinlock_t *ptl;
    u32 *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (!ptep)
        return;
    softleaf_t entry = softleaf_from_pte(*ptep);
    // The table stays while its lock is held; the wait below sleeps, outside the map's RCU
    // section.
    pte_unmap(ptep);
    if (!softleaf_is_migration(entry)) {
        spin_unlock(ptl);
        return;
    }
    // The migrating folio stays locked until its entries point at the target again; the
    // wait releases the table lock.
    softleaf_entry_wait_on_locked(entry, ptl);
}

} // namespace vorel
