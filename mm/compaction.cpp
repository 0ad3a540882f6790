// Memory compaction within one zone.  A migration scanner walks page frames upwards from the
// zone's start isolating movable pages, a free scanner walks downwards from the zone's end
// isolating free pages, and migration copies each source into a free page, so the low end of
// the zone empties while the high end fills.  A run stops when the scanners meet, when a free
// block of the wanted order exists, or on contention.  Page-block skip bits, cached restart
// positions and per-zone deferral keep repeated runs cheap.  After a run nothing stays
// isolated: sources that did not move are put back and unused free pages are freed.
#include <vorel/compaction.h>

#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/lru.h>
#include <vorel/migrate.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/vmstat.h>
#include <vorel/signal.h>

#include "internal.h"

namespace vorel {

// Read by compaction_suitable(): for orders above PAGE_ALLOC_COSTLY_ORDER, a fragmentation index
// from 0 up to this value blames a failed allocation on lack of memory, and the zone is not
// compacted.
constinit int sysctl_extfrag_threshold = 500;
// Nonzero lets isolate_migratepages() take unevictable folios. isolate_migratepages_range() takes
// them whatever this says.
constinit int sysctl_compact_unevictable_allowed = 1;
// Must stay within 0 to 100, because fragmentation_score_wmark() subtracts it from an unsigned
// 100. The default gives a low mark of 80 and a high mark of 90.
constinit unsigned sysctl_compaction_proactiveness = 20;

namespace {

// Serves as the batch of isolated pages after which a block scan stops, as the spacing in page
// frames of the checks for fatal signals, and as the widest stride of the free scanner.
constexpr unsigned COMPACT_CLUSTER_MAX = 32;
// Caps the deferral at 1 << 6, so at most every 64th attempt goes through while failures continue.
constexpr unsigned COMPACT_MAX_DEFER_SHIFT = 6;
// Tells a spent fast_source_pos from 0, which means that no position has been recorded yet.
constexpr unsigned long PFN_UNUSED = ~0ul;

__always_inline unsigned long pageblock_start_pfn(unsigned long pfn) { return ALIGN_DOWN(pfn, pageblock_nr_pages); }
// The end is exclusive, so an aligned frame yields the start of the next block. With 512-page
// blocks, 1000 gives 1024 and 1024 gives 1536.
__always_inline unsigned long pageblock_end_pfn(unsigned long pfn) { return pageblock_start_pfn(pfn) + pageblock_nr_pages; }
__always_inline bool pageblock_aligned(unsigned long pfn) { return !(pfn & (pageblock_nr_pages - 1)); }
__always_inline unsigned long block_start_pfn(unsigned long pfn, int order) { return ALIGN_DOWN(pfn, 1ul << order); }
__always_inline unsigned long block_end_pfn(unsigned long pfn, int order) { return block_start_pfn(pfn, order) + (1ul << order); }
// Twice the request, because sources and their copies occupy memory at the same time during
// migration. Order 9 asks for 1024 pages.
__always_inline unsigned long compact_gap(int order) { return 2ul << order; }
// Order -1 means compaction without a wanted block size. Code that shifts by the order or indexes
// with it has to rule this value out first.
__always_inline bool is_via_compact_memory(int order) { return order == -1; }

// The bit belongs to the whole page block, so these helpers accept any page inside it.
bool get_pageblock_skip(const page *p) { return get_pfnblock_bit(p, page_to_pfn(p), PB_migrate_skip); }
void set_pageblock_skip(const page *p) { set_pfnblock_bit(p, page_to_pfn(p), PB_migrate_skip); }
void clear_pageblock_skip(const page *p) { clear_pfnblock_bit(p, page_to_pfn(p), PB_migrate_skip); }

// A block inside a compound page of a page block's order or more is never worth a look.
bool pageblock_skip_persistent(page *p)
{
    if (!PageCompound(p))
        return false;
    return compound_order(compound_head(p)) >= pageblock_order;
}

// The first page of [start, end) when the whole range is present in the zone.
page *pageblock_pfn_to_page(unsigned long start, unsigned long end, zone *z)
{
    // Makes the end inclusive, so that the checks below look at the last page of the range and not
    // at the one after it.
    end--;
    if (!pfn_valid(start) || !pfn_valid(end) || !zone_spans_pfn(z, start) || !zone_spans_pfn(z, end))
        return nullptr;
    page *p = pfn_page(start);
    // A contiguous zone has no holes and no foreign pages, so the zone lookup of both end pages
    // can be left out.
    if (z->contiguous)
        return p;
    // Spans of different zones can overlap, so lying inside the span does not prove that a page
    // belongs to this zone. The two ends are tested, not the pages between them.
    if (page_zone(p) != z || page_zone(pfn_page(end)) != z)
        return nullptr;
    return p;
}

// free_pages counts base pages and free_blocks_total counts free blocks whatever their size, while
// free_blocks_suitable is counted in units of the requested order.
struct contig_info {
    unsigned long free_pages, free_blocks_total, free_blocks_suitable;
};

// For order 3, one free block of order 5 adds 32 to free_pages, 1 to free_blocks_total and 4 to
// free_blocks_suitable. The counters are read without taking the zone lock here, so the result is
// an estimate.
void fill_contig_page_info(const zone *z, unsigned order, contig_info *info)
{
    *info = {};
    for (unsigned k = 0; k < NR_PAGE_ORDERS; k++) {
        unsigned long blocks = z->free_area[k].nr_free;
        info->free_blocks_total += blocks;
        info->free_pages += blocks << k;
        if (k >= order)
            info->free_blocks_suitable += blocks << (k - order);
    }
}

// The closer the result is to 1000, the more fragmentation is to blame rather than lack of memory.
// For order 4 with 64 free single pages, (1000 + 64 * 1000 / 16) / 64 is 78, and the index is 922.
int __fragmentation_index(unsigned order, const contig_info *info)
{
    // Nothing is free at all, which is pure lack of memory. The return also keeps the division
    // below from dividing by zero.
    if (!info->free_blocks_total)
        return 0;
    // A large enough block exists, so fragmentation is not the obstacle. The negative value passes
    // the threshold test in compaction_suitable().
    if (info->free_blocks_suitable)
        return -1000;
    unsigned long requested = 1ul << order;
    return int(1000 - (1000 + info->free_pages * 1000 / requested) / info->free_blocks_total);
}

bool compact_scanners_met(const compact_request *cc)
{
    // Compares block numbers, not frames, so the scanners have met as soon as they share a page
    // block. With 512-page blocks, 5200 and 5120 both fall in block 10.
    return (cc->free_pos >> pageblock_order) <= (cc->migrate_pos >> pageblock_order);
}

// Slot 0 of migrate_scan_hint serves async runs and slot 1 the sync ones; compact_zone() picks the
// slot by mode. The zone end is exclusive, hence the -1 before rounding down to the last block.
void reset_cached_positions(zone *z)
{
    z->migrate_scan_hint[0] = z->migrate_scan_hint[1] = z->zone_start_pfn;
    z->free_scan_hint = pageblock_start_pfn(zone_end_pfn(z) - 1);
}

bool isolation_suitable(const compact_request *cc, const page *p)
{
    return cc->skip_bits_ignored || !get_pageblock_skip(p);
}

// The hints move forward only. An async scan leaves the sync hint alone, because it passes over
// pages, such as those under writeback, that a sync scan could still take.
void update_cached_migrate(compact_request *cc, unsigned long pfn)
{
    if (cc->skip_bits_frozen)
        return;
    pfn = pageblock_end_pfn(pfn);
    zone *z = cc->zone;
    if (pfn > z->migrate_scan_hint[0])
        z->migrate_scan_hint[0] = pfn;
    if (cc->mode != MIG_ASYNC && pfn > z->migrate_scan_hint[1])
        z->migrate_scan_hint[1] = pfn;
}

// Called when the free scanner has used up a block. The cached free position moves downwards only,
// towards the migration scanner.
void update_pageblock_skip(compact_request *cc, page *p, unsigned long pfn)
{
    if (cc->skip_bits_frozen)
        return;
    set_pageblock_skip(p);
    if (pfn < cc->zone->free_scan_hint)
        cc->zone->free_scan_hint = pfn;
}

// Decides whether the block holding pfn may be scanned again, and clears its skip bit if so.
// check_source looks for LRU pages to move and check_target for free pages; with both set, either
// is enough. True also makes the block a candidate restart position for the caller.
bool __reset_isolation_pfn(zone *z, unsigned long pfn, bool check_source, bool check_target)
{
    if (!pfn_valid(pfn))
        return false;
    page *p = pfn_page(pfn);
    if (page_zone(p) != z || !zone_spans_pfn(z, pfn) || pageblock_skip_persistent(p))
        return false;
    // Both flags are set once a restart position has been found. After that a block whose bit is
    // already clear needs no sampling.
    if (check_source && check_target && !get_pageblock_skip(p))
        return true;
    // A block tested purely as a target must be Movable, so that the free scanner does not restart
    // in a block it would refuse.
    if (!check_source && check_target && get_pageblock_migratetype(p) != MIGRATE_MOVABLE)
        return false;
    // The block may stick out of the zone at either end, so the walk is clipped to frames the zone
    // owns. Here end is inclusive.
    unsigned long start = pageblock_start_pfn(pfn);
    if (start < z->zone_start_pfn)
        start = z->zone_start_pfn;
    unsigned long end = min(pageblock_end_pfn(pfn), zone_end_pfn(z)) - 1;
    // Samples every eighth page to keep the reset cheap. A block whose candidates all fall between
    // the samples keeps its skip bit.
    for (unsigned long q = start; q <= end; q += 8) {
        page *pg = pfn_page(q);
        if ((check_source && PageLru(compound_head(pg))) || (check_target && PageBuddy(pg))) {
            clear_pageblock_skip(pfn_page(pfn));
            return true;
        }
    }
    return false;
}

// True when more than half as many pages are isolated on the node as sit on its LRU lists. Callers
// with __GFP_FS get an eighth of that allowance, so those without it can go on and are not stuck
// behind them. With 8000 active and 8000 inactive pages the limits are 1000 and 8000.
bool too_many_isolated(const compact_request *cc)
{
    pglist_data *pgdat = cc->zone->zone_pgdat;
    auto node = [&](node_stat_item i) { return (unsigned long)(u32(atomic_read(&pgdat->vm_stat[i]))); };
    unsigned long inactive = node(NR_INACTIVE_FILE) + node(NR_INACTIVE_ANON);
    unsigned long active = node(NR_ACTIVE_FILE) + node(NR_ACTIVE_ANON);
    unsigned long isolated = node(NR_ISOLATED_FILE) + node(NR_ISOLATED_ANON);
    if (cc->gfp & __GFP_FS) {
        inactive >>= 3;
        active >>= 3;
    }
    return isolated > (inactive + active) / 2;
}

// A folio that already fills the wanted order gains nothing from being moved: for target order 4,
// order 3 is moved and order 4 is left. With order -1 only the page block limit applies.
bool skip_isolation_on_order(int order, int target_order)
{
    if (!is_via_compact_memory(target_order) && order >= target_order)
        return true;
    return order >= int(pageblock_order);
}

// Isolates movable pages of [low_pfn, end_pfn): 0, -EAGAIN or -EINTR.  Only pages of a type
// with movable operations are taken: LRU folios are passed over.
// Takes an LRU folio off its list for migration: 1 when it was isolated (with a reference and
// the node's isolated counter raised), 0 when it is not to be moved, -1 when the block was
// found taken by another scanner and is abandoned.
static int isolate_lru_source(compact_request *cc, page *p, unsigned mode, page *valid_page, bool *locked_once)
{
    folio *f = page_folio(p);
    // The page is looked up without a lock and may be on its way to being freed. The reference is
    // taken only if the count is not already zero, and it pins the folio for the checks that
    // follow.
    if (!atomic_inc_not_zero(&f->p._refcount))
        return 0;
    auto *mapping = static_cast<address_space *>(folio_mapping(f));
    // A pinned anonymous page cannot move.
    if (!mapping && folio_ref_count(f) - 1 > folio_mapcount(f))
        goto fail_put;
    // Moving a folio with a mapping can call into its filesystem, which a caller without __GFP_FS
    // must not re-enter.
    if (!(cc->gfp & __GFP_FS) && mapping)
        goto fail_put;
    if (!folio_test_lru(f))
        goto fail_put;
    if (folio_test_unevictable(f) && !(mode & ISO_UNEVICTABLE))
        goto fail_put;
    // Migration would have to wait for the writeback to end, and async mode does not wait.
    if ((mode & ISO_ASYNC) && folio_test_writeback(f))
        goto fail_put;
    // Truncation can detach and free the mapping unless the folio is locked, so the lock must be
    // held before the mapping's operations and flags are read. A trylock keeps the scan from
    // sleeping here.
    if (((mode & ISO_ASYNC) && folio_test_dirty(f)) || (folio_test_unevictable(f) && mapping)) {
        if (!folio_trylock(f))
            goto fail_put;
        // Read again under the lock, since the value fetched above may have gone stale.
        mapping = static_cast<address_space *>(folio_mapping(f));
        bool ok = true;
        // A dirty folio moves only where its address space can move it without writing it.
        if ((mode & ISO_ASYNC) && folio_test_dirty(f) && mapping && !(mapping->aops && mapping->aops->migrate_folio))
            ok = false;
        // The contents of such a mapping must not be accessed, so they cannot be copied to another
        // page.
        if (mapping && mapping_test_flag(mapping, AS_INACCESSIBLE))
            ok = false;
        folio_unlock(f);
        if (!ok)
            goto fail_put;
    }
    // Clearing the LRU flag claims the folio: of several concurrent isolators one sees it set.
    // From here on every way out without isolating must set the flag again before dropping the
    // reference.
    if (!folio_test_clear_lru(f))
        goto fail_put;
    {
        lruvec *lv = folio_lruvec(f);
        unsigned long flags;
        spin_lock_irqsave(&lv->lru_lock, flags);
        // Done at the first LRU lock taken in this block scan. Setting the skip bit under the lock
        // announces the block to other scanners; finding it already set means another one got here
        // first, and the block is given up unless it has to be finished.
        if (!*locked_once) {
            *locked_once = true;
            if (!cc->skip_bits_ignored && !cc->skip_bits_frozen && valid_page) {
                bool was_set = get_pageblock_skip(valid_page);
                set_pageblock_skip(valid_page);
                if (was_set && !cc->finish_block) {
                    spin_unlock_irqrestore(&lv->lru_lock, flags);
                    folio_set_lru(f);
                    folio_put(f);
                    return -1;
                }
            }
        }
        // The scanner's own size check ran without a reference, so the order is tested again now
        // that the folio is pinned. A contiguous-range caller needs the range emptied and takes
        // folios of every size.
        if (folio_test_large(f) && !cc->contig_range && skip_isolation_on_order(int(folio_order(f)), cc->order)) {
            spin_unlock_irqrestore(&lv->lru_lock, flags);
            folio_set_lru(f);
            goto fail_put;
        }
        lruvec_del_folio(lv, f);
        spin_unlock_irqrestore(&lv->lru_lock, flags);
    }
    __mod_node_page_state(folio_pgdat(f), folio_is_file_lru(f) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON,
                          long(folio_nr_pages(f)));
    return 1;
fail_put:
    folio_put(f);
    return 0;
}

// Adds what it isolates to cc->migrate_list and leaves the next frame to scan in cc->migrate_pos.
// It may stop before end_pfn, so callers resume from migrate_pos. A nonzero return can come with
// pages still on the list, which the caller has to put back.
int isolate_migratepages_block(compact_request *cc, unsigned long low_pfn, unsigned long end_pfn, unsigned mode)
{
    zone *z = cc->zone;
    unsigned long nr_scanned = 0, nr_isolated = 0, next_skip_pfn = 0;
    page *valid_page = nullptr;
    bool skip_on_failure = false, lru_locked_once = false;
    int ret = 0;

    cc->migrate_pos = low_pfn;
    while (unlikely(too_many_isolated(cc))) {
        // Sleeping while holding isolated pages would add to the very congestion being waited for,
        // so a caller with pages goes back to deal with them. Async callers do not wait at all.
        if (cc->nr_migrate_isolated || cc->mode == MIG_ASYNC)
            return -EAGAIN;
        // Throttled until isolated pages drain back.
        schedule_timeout_uninterruptible(1);
        if (fatal_signal_pending(current))
            return -EINTR;
    }
    cond_resched();
    // A direct async request wants one free block quickly. An order-aligned block with an
    // unmovable page cannot provide it, so the scan gives up on that block at the first failure.
    // For order 4, starting at 100 sets next_skip_pfn to 112.
    if (cc->direct && cc->mode == MIG_ASYNC) {
        skip_on_failure = true;
        next_skip_pfn = block_end_pfn(low_pfn, cc->order);
    }

    for (; low_pfn < end_pfn; low_pfn++) {
        // The previous aligned block is behind us. If it yielded pages they are migrated now,
        // before more are collected.
        if (skip_on_failure && low_pfn >= next_skip_pfn) {
            if (nr_isolated)
                break;
            next_skip_pfn = block_end_pfn(low_pfn, cc->order);
        }
        if (!(low_pfn % COMPACT_CLUSTER_MAX)) {
            if (fatal_signal_pending(current)) {
                // compact_finished() turns this flag into CR_ABORTED. The jump bypasses the skip
                // bit update, since the block has not been fully scanned.
                cc->aborted = true;
                ret = -EINTR;
                goto fatal;
            }
            cond_resched();
        }
        nr_scanned++;
        {
            page *p = pfn_page(low_pfn);
            // The skip bit is consulted at the first page of the block or zone. A scan resuming in
            // mid-block leaves valid_page null and therefore neither obeys nor sets the bit,
            // because it has not seen the whole block.
            if (!valid_page && (pageblock_aligned(low_pfn) || low_pfn == z->zone_start_pfn)) {
                if (!cc->skip_bits_ignored && get_pageblock_skip(p)) {
                    // Counts the block as done, so that the code at isolate_abort moves the cached
                    // position past it.
                    low_pfn = end_pfn;
                    goto isolate_abort;
                }
                valid_page = p;
            }
            if (PageBuddy(p)) {
                // Read without the zone lock, so the page may be allocated meanwhile and the value
                // meaningless. The range check bounds the jump; at worst some candidates are
                // missed. Order 3 adds 7 and the loop increment makes it 8.
                unsigned long order = p->private_;
                if (order > 0 && order <= MAX_PAGE_ORDER) {
                    low_pfn += (1ul << order) - 1;
                    nr_scanned += (1ul << order) - 1;
                }
                continue;
            }
            if (PageCompound(p) && !cc->contig_range) {
                page *head = compound_head(p);
                int order = int(compound_order(head));
                if (skip_isolation_on_order(order, cc->order)) {
                    if (order <= int(MAX_PAGE_ORDER)) {
                        // Skips what is left of the compound page, counted from p, which may be a
                        // tail. For order 9 with p at offset 100 this is 411, and the loop
                        // increment steps onto the next frame.
                        unsigned long skip = (1ul << order) - 1 - (unsigned long)(p - head);
                        low_pfn += skip;
                        nr_scanned += skip;
                    }
                    goto isolate_fail;
                }
            }
            folio *f;
            // Pages off the LRU can still be moved if their owner supplies movable operations and
            // nobody has isolated them yet.
            if (!PageLru(p)) {
                if (!page_has_movable_ops(p) || page_movable_ops_isolated(p))
                    goto isolate_fail;
                if (!isolate_movable_ops_page(p, mode))
                    goto isolate_fail;
                f = page_folio(p);
            } else {
                int r = isolate_lru_source(cc, p, mode, valid_page, &lru_locked_once);
                // Another scanner has the block, so the rest of it is treated as scanned.
                if (r < 0) {
                    low_pfn = end_pfn;
                    goto isolate_abort;
                }
                if (!r)
                    goto isolate_fail;
                f = page_folio(p);
            }
            unsigned long nr = folio_nr_pages(f);
            list_add(&f->p.lru, &cc->migrate_list);
            cc->nr_migrate_isolated += unsigned(nr);
            nr_isolated += nr;
            // A full batch goes off to migration, which bounds how many pages are held at a time.
            // With finish_block set the scan carries on to the end of the block, so that the block
            // can be marked.
            if (cc->nr_migrate_isolated >= COMPACT_CLUSTER_MAX && !cc->finish_block && !cc->aborted) {
                // The break bypasses the loop increment; without this the same frame would be
                // visited again.
                ++low_pfn;
                break;
            }
            continue;
        }
isolate_fail:
        if (!skip_on_failure)
            continue;
        // One failure fails the whole order-aligned block.
        if (nr_isolated) {
            putback_movable_pages(&cc->migrate_list);
            cc->nr_migrate_isolated = 0;
            nr_isolated = 0;
        }
        // The loop increment brings low_pfn to the next aligned block, and next_skip_pfn moves
        // along with it so the boundary test does not fire there. For order 4, a failure at 100
        // sets low_pfn to 111 and next_skip_pfn to 128, and scanning resumes at 112.
        if (low_pfn < next_skip_pfn) {
            low_pfn = next_skip_pfn - 1;
            next_skip_pfn += 1ul << cc->order;
        }
    }
    // A jump over a free or compound block can overshoot the range, and the test below compares
    // for equality.
    if (low_pfn > end_pfn)
        low_pfn = end_pfn;
isolate_abort:
    // The block is marked when it was scanned to its end and gave nothing, or when it was being
    // finished. A block that did yield pages stays unmarked otherwise, since migrating them may
    // fail and call for a rescan.
    if (low_pfn == end_pfn && (!nr_isolated || cc->finish_block)) {
        if (!cc->skip_bits_frozen && valid_page)
            set_pageblock_skip(valid_page);
        update_cached_migrate(cc, low_pfn);
    }
fatal:
    cc->migrate_scanned += unsigned(nr_scanned);
    if (nr_isolated)
        count_vm_events(COMPACTISOLATED, nr_isolated);
    cc->migrate_pos = low_pfn;
    return ret;
}

// Halves the search budget with each failed fast search: 33 entries after none, 17 after one, and
// 1 from the sixth on. Capping the shift at 31 keeps it below the width of the type, beyond which
// it would be undefined.
unsigned freelist_scan_limit(const compact_request *cc)
{
    unsigned short shift = sizeof(unsigned) * 8 - 1;
    return (COMPACT_CLUSTER_MAX >> min(shift, cc->fast_fail_count)) + 1;
}

// Moves the entries before p to the tail of the list, so the next search starts at p.
void move_freelist_tail(list_head *freelist, page *p)
{
    LIST_HEAD(sublist);
    // With entries a b p c the list becomes p c a b. If p is already first there is nothing to
    // cut.
    if (!list_is_first(&p->lru, freelist)) {
        list_cut_before(&sublist, freelist, &p->lru);
        list_splice_tail(&sublist, freelist);
    }
}

// Moves the list so that p is at its head.
void move_freelist_head(list_head *freelist, page *p)
{
    LIST_HEAD(sublist);
    if (!list_is_last(&p->lru, freelist)) {
        // The cut includes p itself, so a b p c d becomes c d a b p. fast_isolate_freepages()
        // walks from the tail and so begins its next search at p.
        list_cut_position(&sublist, freelist, &p->lru);
        list_splice_tail(&sublist, freelist);
    }
}

// Remembers the lowest candidate seen during the run as a fallback start. Once
// reinit_migrate_pfn() has used it, nothing more is recorded.
void update_fast_start_pfn(compact_request *cc, unsigned long pfn)
{
    if (cc->fast_source_pos == PFN_UNUSED)
        return;
    if (!cc->fast_source_pos || pfn < cc->fast_source_pos)
        cc->fast_source_pos = pfn;
}

// Falls back once per run to the lowest recorded candidate. Marking it unused afterwards prevents
// the migration scanner from being sent back to the same place again and again.
unsigned long reinit_migrate_pfn(compact_request *cc)
{
    if (!cc->fast_source_pos || cc->fast_source_pos == PFN_UNUSED)
        return cc->migrate_pos;
    cc->migrate_pos = cc->fast_source_pos;
    cc->fast_source_pos = PFN_UNUSED;
    return cc->migrate_pos;
}

// A quick start for the migration scanner: a block below the target that has free pages of
// a high order is likely to become a free block of the wanted order.
unsigned long fast_find_migrateblock(compact_request *cc)
{
    unsigned long pfn = cc->migrate_pos;
    zone *z = cc->zone;
    // A caller that ignores skip bits wants every block visited, and a block being finished must
    // not be left halfway.
    if (cc->skip_bits_ignored || cc->finish_block)
        return pfn;
    // Jumps are made from a block boundary or the zone start, so a partly scanned block is
    // completed first.
    if (pfn != z->zone_start_pfn && pfn != pageblock_start_pfn(pfn))
        return pfn;
    if (cc->order <= int(PAGE_ALLOC_COSTLY_ORDER))
        return pfn;
    // The search below reads the Movable free lists, whose blocks would not suit a direct request
    // of another type.
    if (cc->direct && cc->migrate_type != MIGRATE_MOVABLE)
        return pfn;
    // Candidates must lie in the lower half of the gap between the scanners, or in its first
    // eighth once the scanner has left the zone start. With the scanners at 1024 and 9216 the
    // distance is 1024, and high_pfn is 2048. A farther jump would pass over too many sources.
    unsigned long distance = (cc->free_pos - cc->migrate_pos) >> 1;
    if (cc->migrate_pos != z->zone_start_pfn)
        distance >>= 2;
    unsigned long high_pfn = pageblock_start_pfn(cc->migrate_pos + distance);
    unsigned limit = freelist_scan_limit(cc), nr_scanned = 0;
    bool found = false;
    for (int order = cc->order - 1; order >= int(PAGE_ALLOC_COSTLY_ORDER) && !found && nr_scanned < limit; order--) {
        free_area *area = &z->free_area[order];
        if (!area->nr_free)
            continue;
        list_head *freelist = &area->free_list[MIGRATE_MOVABLE];
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        for (list_head *pos = freelist->next; pos != freelist; pos = pos->next) {
            page *fp = container_of(pos, page, lru);
            // The budget is shared by all orders. Rotating the list makes the next search continue
            // at this entry instead of repeating the same ones.
            if (nr_scanned++ >= limit) {
                move_freelist_tail(freelist, fp);
                break;
            }
            unsigned long free_pfn = page_to_pfn(fp);
            if (free_pfn < high_pfn) {
                if (get_pageblock_skip(fp))
                    continue;
                move_freelist_tail(freelist, fp);
                update_fast_start_pfn(cc, free_pfn);
                // The first page block may begin below the zone, so the result is clipped to the
                // zone start.
                pfn = max(pageblock_start_pfn(free_pfn), z->zone_start_pfn);
                cc->fast_fail_count = 0;
                found = true;
                break;
            }
        }
        spin_unlock_irqrestore(&z->lock, flags);
    }
    cc->migrate_scanned += nr_scanned;
    if (!found) {
        // The failure count shrinks the next search through freelist_scan_limit().
        cc->fast_fail_count++;
        pfn = reinit_migrate_pfn(cc);
    }
    return pfn;
}

// ISOLATE_NONE still lets the main loop go on, because the scanner position has moved;
// ISOLATE_ABORT ends the run.
enum isolate_migrate_t { ISOLATE_ABORT, ISOLATE_NONE, ISOLATE_SUCCESS };

// A direct async request takes sources from blocks of its own migrate type, so that the space it
// empties can serve it. Other runs take them from every block type.
bool suitable_migration_source(const compact_request *cc, const page *p)
{
    if (cc->mode != MIG_ASYNC || !cc->direct)
        return true;
    return get_pageblock_migratetype(p) == cc->migrate_type;
}

// Finds the next page block worth scanning below the free scanner and isolates from that one
// block. Skipped blocks advance cc->migrate_pos too, which is how compact_finished() eventually
// sees the scanners meet.
isolate_migrate_t isolate_migratepages(compact_request *cc)
{
    zone *z = cc->zone;
    unsigned mode = (cc->mode != MIG_SYNC ? ISO_ASYNC : 0) | (sysctl_compact_unevictable_allowed ? ISO_UNEVICTABLE : 0);
    unsigned long low_pfn = fast_find_migrateblock(cc);
    unsigned long block_start = max(pageblock_start_pfn(low_pfn), z->zone_start_pfn);
    // True if the quick search picked the block. It has tested the skip bit already, so the loop
    // does not test it a second time. A start taken from reinit_migrate_pfn() equals migrate_pos
    // and does not count.
    bool fast_find_block = low_pfn != cc->migrate_pos && !cc->fast_fail_count;
    unsigned long block_end = pageblock_end_pfn(low_pfn);

    for (; block_end <= cc->free_pos; fast_find_block = false, cc->migrate_pos = low_pfn = block_end,
                                      block_start = block_end, block_end += pageblock_nr_pages) {
        if (!(low_pfn % (COMPACT_CLUSTER_MAX * pageblock_nr_pages)))
            cond_resched();
        page *p = pageblock_pfn_to_page(block_start, block_end, z);
        if (!p)
            continue;
        // The bit is honoured on entering a block, not when resuming inside it:
        // isolate_lru_source() sets it at the first isolation, and the scan would otherwise shut
        // itself out of the rest of its own block.
        if ((pageblock_aligned(low_pfn) || low_pfn == z->zone_start_pfn) && !fast_find_block &&
            !isolation_suitable(cc, p))
            continue;
        if (pageblock_skip_persistent(p))
            continue;
        if (!suitable_migration_source(cc, p)) {
            update_cached_migrate(cc, block_end);
            continue;
        }
        if (isolate_migratepages_block(cc, low_pfn, block_end, mode))
            return ISOLATE_ABORT;
        // One block per call, so its pages are migrated before another block is opened.
        break;
    }
    return cc->nr_migrate_isolated ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

bool suitable_migration_target(const compact_request *cc, const page *p)
{
    // A free block that already meets the request must not be broken up for migration targets.
    // Order -1 uses the page block order as its limit.
    if (PageBuddy(p)) {
        int order = int(p->private_);
        if (order >= (is_via_compact_memory(cc->order) ? int(pageblock_order) : cc->order))
            return false;
    }
    if (cc->ignore_block_type)
        return true;
    // Filling blocks of other types with movable pages would mix the types, so such blocks are
    // left out unless the request ignores block types.
    return get_pageblock_migratetype(p) == MIGRATE_MOVABLE;
}

// Isolates free blocks of [*start_pfn, end_pfn) onto the request's lists; the pages isolated.
unsigned long isolate_freepages_block(compact_request *cc, unsigned long *start_pfn, unsigned long end_pfn,
                                      list_head *lists, unsigned stride, bool strict)
{
    zone *z = cc->zone;
    unsigned long nr_scanned = 0, total_isolated = 0, flags = 0, pfn = *start_pfn;
    bool locked = false;
    // Strict callers need each frame of the range, so skipping is ruled out.
    // isolate_freepages_range() relies on this when it passes a stride of 0.
    if (strict)
        stride = 1;
    for (; pfn < end_pfn; pfn += stride) {
        // Drops the zone lock at these boundaries, which bounds the time interrupts stay off and
        // gives other users of the lock a turn.
        if (!(pfn % COMPACT_CLUSTER_MAX)) {
            if (locked) {
                spin_unlock_irqrestore(&z->lock, flags);
                locked = false;
            }
            if (fatal_signal_pending(current)) {
                cc->aborted = true;
                break;
            }
        }
        nr_scanned++;
        page *p = pfn_page(pfn);
        if (PageCompound(p)) {
            unsigned order = compound_order(p);
            if (order <= MAX_PAGE_ORDER && pfn + (1ul << order) <= end_pfn) {
                pfn += (1ul << order) - 1;
                nr_scanned += (1ul << order) - 1;
            }
            goto isolate_fail;
        }
        if (!PageBuddy(p))
            goto isolate_fail;
        if (!locked) {
            spin_lock_irqsave(&z->lock, flags);
            locked = true;
            // The first test ran without the lock, and the page may have been allocated in
            // between. Once the lock is held, the test above is reliable by itself.
            if (!PageBuddy(p))
                goto isolate_fail;
        }
        {
            unsigned order = unsigned(p->private_);
            unsigned long isolated = __isolate_free_page(p, order);
            // The allocator refused to give up the block. The scan ends here with pfn short of
            // end_pfn, which callers read as an incomplete block.
            if (!isolated)
                break;
            // The block's order stays with its first page as well as in the choice of list, so the
            // whole block can be handed on later.
            p->private_ = order;
            nr_scanned += isolated - 1;
            total_isolated += isolated;
            cc->nr_free_isolated += unsigned(isolated);
            list_add_tail(&p->lru, &lists[order]);
            // Enough targets for the isolated sources, so the scan stops. pfn is moved past the
            // block by hand because the break bypasses the loop step.
            if (!strict && cc->nr_migrate_isolated <= cc->nr_free_isolated) {
                pfn += isolated;
                break;
            }
            pfn += isolated - 1;
            continue;
        }
isolate_fail:
        if (strict)
            break;
    }
    if (locked)
        spin_unlock_irqrestore(&z->lock, flags);
    if (pfn > end_pfn)
        pfn = end_pfn;
    *start_pfn = pfn;
    // Strict isolation is all or nothing. Blocks already taken stay on the lists despite the zero,
    // and the caller has to release them.
    if (strict && pfn < end_pfn)
        total_isolated = 0;
    cc->free_scanned += unsigned(nr_scanned);
    if (total_isolated)
        count_vm_events(COMPACTISOLATED, total_isolated);
    return total_isolated;
}

// Walks the orders downwards from free_search_order, wraps to cc->order - 1, and returns -1 when
// it is back at the start. With cc->order 4 and a start of 2 the orders are 2, 1, 0, 3. A
// fruitless round lowers the next start by one, so that runs do not all begin with the same list.
int next_search_order(compact_request *cc, int order)
{
    order--;
    if (order < 0)
        order = cc->order - 1;
    if (order == cc->free_search_order) {
        cc->free_search_order--;
        if (cc->free_search_order < 0)
            cc->free_search_order = s16(cc->order - 1);
        return -1;
    }
    return order;
}

// Takes more free pages from the block in which the quick search succeeded, since its neighbours
// are likely targets too. A direct async request skips this and makes do with the block it found.
void fast_isolate_around(compact_request *cc, unsigned long pfn)
{
    if (cc->nr_free_isolated >= cc->nr_migrate_isolated)
        return;
    if (cc->direct && cc->mode == MIG_ASYNC)
        return;
    zone *z = cc->zone;
    unsigned long start = max(pageblock_start_pfn(pfn), z->zone_start_pfn);
    unsigned long end = min(pageblock_end_pfn(pfn), zone_end_pfn(z));
    page *p = pageblock_pfn_to_page(start, end, z);
    if (!p)
        return;
    isolate_freepages_block(cc, &start, end, cc->free_lists, 1, false);
    // The scan reached the end of the block, so nothing is left there for a later free scan.
    if (start == end && !cc->skip_bits_frozen)
        set_pageblock_skip(p);
}

// The free scanner's quick path: take free blocks from the Movable free lists, preferring
// those near the free scanner's position.
void fast_isolate_freepages(compact_request *cc)
{
    zone *z = cc->zone;
    // Order 0 has no smaller order to search, and order -1 names none at all.
    if (cc->order <= 0)
        return;
    unsigned limit = max(1u, freelist_scan_limit(cc) >> 1);
    bool scan_start = false;
    // The free scanner has not yet gone below its restart position, so a longer search is worth
    // its cost: half a page block of entries.
    if (cc->free_pos >= z->free_scan_start) {
        limit = pageblock_nr_pages >> 1;
        scan_start = true;
    }
    // A page in the top quarter of the gap is taken at once, and one in the top half is kept as
    // second best. With the scanners at 0 and 8192, low_pfn is 6144 and min_pfn is 4096.
    unsigned long distance = cc->free_pos - cc->migrate_pos;
    unsigned long low_pfn = pageblock_start_pfn(cc->free_pos - (distance >> 2));
    unsigned long min_pfn = pageblock_start_pfn(cc->free_pos - (distance >> 1));
    if (WARN_ON_ONCE(min_pfn > low_pfn))
        low_pfn = min_pfn;
    // The stored value may come from a larger request; orders at or above the wanted one must not
    // be broken up.
    cc->free_search_order = s16(min(cc->order - 1, int(cc->free_search_order)));

    unsigned long nr_scanned = 0, highest = 0;
    page *taken = nullptr;
    for (int order = cc->free_search_order; !taken && order >= 0; order = next_search_order(cc, order)) {
        free_area *area = &z->free_area[order];
        if (!area->nr_free)
            continue;
        unsigned order_scanned = 0;
        unsigned long high_pfn = 0, flags;
        page *last = nullptr;
        spin_lock_irqsave(&z->lock, flags);
        list_head *freelist = &area->free_list[MIGRATE_MOVABLE];
        // Runs from the tail, matching move_freelist_head(), which leaves the last entry examined
        // there.
        for (list_head *pos = freelist->prev; pos != freelist; pos = pos->prev) {
            page *fp = container_of(pos, page, lru);
            last = fp;
            order_scanned++;
            nr_scanned++;
            unsigned long pfn = page_to_pfn(fp);
            // Tracks the highest block seen to hold a free page. It serves as a new scanner
            // position if nothing is taken.
            if (pfn >= highest)
                highest = max(pageblock_start_pfn(pfn), z->zone_start_pfn);
            if (pfn >= low_pfn) {
                cc->fast_fail_count = 0;
                cc->free_search_order = s16(order);
                taken = fp;
                break;
            }
            // Each better second choice halves the remaining budget, as further searching promises
            // less and less.
            if (pfn >= min_pfn && pfn > high_pfn) {
                high_pfn = pfn;
                limit >>= 1;
            }
            if (order_scanned >= limit)
                break;
        }
        if (!taken && high_pfn) {
            taken = pfn_page(high_pfn);
            last = taken;
        }
        if (last)
            move_freelist_head(freelist, last);
        if (taken) {
            unsigned long nr = __isolate_free_page(taken, unsigned(order));
            if (nr) {
                taken->private_ = unsigned(order);
                nr_scanned += nr - 1;
                cc->nr_free_isolated += unsigned(nr);
                list_add_tail(&taken->lru, &cc->free_lists[order]);
                count_vm_events(COMPACTISOLATED, nr);
            } else {
                // Refused: restart the walk above the search order.
                order = cc->free_search_order + 1;
                // next_search_order() steps from there straight onto free_search_order and returns
                // -1, so a refusal ends the search.
                taken = nullptr;
            }
        }
        spin_unlock_irqrestore(&z->lock, flags);
        if (cc->nr_free_isolated >= cc->nr_migrate_isolated)
            break;
        if (order_scanned >= limit)
            limit = max(1u, limit >> 1);
    }
    cc->free_scanned += unsigned(nr_scanned);

    if (!taken) {
        cc->fast_fail_count++;
        // Nothing was taken at the start of the scan, so the free scanner jumps to the best block
        // seen. Failing that, a direct request goes to the middle of the gap if that block is a
        // suitable target.
        if (scan_start) {
            if (highest >= min_pfn) {
                cc->free_pos = highest;
            } else if (cc->direct && pfn_valid(min_pfn)) {
                page *p = pageblock_pfn_to_page(min_pfn, min(pageblock_end_pfn(min_pfn), zone_end_pfn(z)), z);
                if (p && suitable_migration_target(cc, p))
                    cc->free_pos = min_pfn;
            }
        }
    }
    if (highest && highest >= z->free_scan_hint)
        z->free_scan_hint = highest - pageblock_nr_pages;
    if (taken)
        fast_isolate_around(cc, page_to_pfn(taken));
}

// Refills the free lists for compaction_alloc(). If the quick path brings nothing, page blocks are
// walked downwards from cc->free_pos until there are as many free pages as isolated sources.
void isolate_freepages(compact_request *cc)
{
    zone *z = cc->zone;
    unsigned stride = cc->mode == MIG_ASYNC ? COMPACT_CLUSTER_MAX : 1;

    fast_isolate_freepages(cc);
    if (cc->nr_free_isolated)
        return;

    unsigned long isolate_start = cc->free_pos;
    unsigned long block_start = pageblock_start_pfn(isolate_start);
    unsigned long block_end = min(block_start + pageblock_nr_pages, zone_end_pfn(z));
    // The walk ends above the migration scanner's block, so no page is both source and target.
    unsigned long low_pfn = pageblock_end_pfn(cc->migrate_pos);
    // The second condition stops the walk when block_start wraps below frame zero, which makes it
    // larger than block_end.
    for (; block_start >= low_pfn && block_start < block_end;
         block_end = block_start, block_start -= pageblock_nr_pages, isolate_start = block_start) {
        if (!(block_start % (COMPACT_CLUSTER_MAX * pageblock_nr_pages)))
            cond_resched();
        page *p = pageblock_pfn_to_page(block_start, block_end, z);
        if (!p || !suitable_migration_target(cc, p) || !isolation_suitable(cc, p))
            continue;
        unsigned long nr = isolate_freepages_block(cc, &isolate_start, block_end, cc->free_lists, stride, false);
        if (isolate_start == block_end)
            update_pageblock_skip(cc, p, block_start - pageblock_nr_pages);
        // Enough pages. If the block was used up, the next call begins in the block below;
        // otherwise it resumes in the middle of this one.
        if (cc->nr_free_isolated >= cc->nr_migrate_isolated) {
            if (isolate_start >= block_end)
                isolate_start = block_start - pageblock_nr_pages;
            break;
        }
        // The block scan stopped early without collecting enough, through a refusal or a fatal
        // signal, so going on is pointless.
        if (isolate_start < block_end)
            break;
        // After a hit each page is examined; after a miss the stride doubles, up to 32, to cross
        // fully used memory faster.
        stride = nr ? 1 : min(COMPACT_CLUSTER_MAX, stride << 1);
        if (block_start < pageblock_nr_pages)
            break;
    }
    cc->free_pos = isolate_start;
}

// Frees every block left on the lists; the highest page frame returned.
unsigned long release_free_list(list_head *lists)
{
    unsigned long high_pfn = 0;
    for (unsigned order = 0; order < NR_PAGE_ORDERS; order++) {
        while (!list_empty(&lists[order])) {
            page *p = container_of(lists[order].next, page, lru);
            list_del(&p->lru);
            unsigned long pfn = page_to_pfn(p);
            // Isolated blocks are neither allocated nor on the buddy lists. Preparing them as new
            // pages with one reference lets the normal freeing path take them back.
            prep_new_page(p, order, __GFP_MOVABLE, 0);
            set_page_count(p, 1);
            __free_pages(p, order);
            if (pfn > high_pfn)
                high_pfn = pfn;
        }
    }
    return high_pfn;
}

bool kswapd_is_running(pglist_data *pgdat)
{
    auto *t = static_cast<task_struct *>(pgdat->kswapd);
    return t && task_is_running(t);
}

// The share of the zone's free memory, in percent, that is not in blocks of the highest order.
unsigned fragmentation_score_zone(zone *z) { return extfrag_for_order(z, MAX_PAGE_ORDER); }

// Decides after each round whether to go on. Meeting scanners come first, then the proactive
// target, and then the wanted order.
compact_outcome __compact_finished(compact_request *cc)
{
    zone *z = cc->zone;
    if (compact_scanners_met(cc)) {
        // The zone has been covered, so the next run starts again from both ends.
        reset_cached_positions(z);
        // Allows __reset_isolation_suitable() to clear skip bits later. Runs that are not direct
        // leave the flag as it is.
        if (cc->direct)
            z->skip_hints_stale = true;
        return cc->scan_whole_zone ? CR_WHOLE_ZONE_DONE : CR_PARTIAL_DONE;
    }
    // A proactive run has no wanted order and works until the fragmentation score is down to the
    // low mark. It gives way to kswapd, with which it would compete for the same memory.
    if (cc->proactive) {
        if (kswapd_is_running(z->zone_pgdat))
            return CR_PARTIAL_DONE;
        return fragmentation_score_zone(z) > fragmentation_score_wmark(true) ? CR_CONTINUE : CR_SUCCESS;
    }
    // Success is judged at page block boundaries, so a block once begun is emptied as a whole.
    // Order -1 runs until the scanners meet.
    if (is_via_compact_memory(cc->order) || !pageblock_aligned(cc->migrate_pos))
        return CR_CONTINUE;
    // In this mode a background run has to restore the high watermark counted in wholly free page
    // blocks; a single suitable block is not enough.
    if (defrag_mode && !cc->direct) {
        unsigned long mark = high_wmark_pages(z);
        long free = long(zone_page_state(z, NR_FREE_PAGES_BLOCKS));
        return __zone_watermark_ok(z, unsigned(cc->order), mark, cc->highest_zone, cc->alloc_bits, free) ? CR_SUCCESS
                                                                                                       : CR_CONTINUE;
    }
    for (unsigned order = unsigned(cc->order); order < NR_PAGE_ORDERS; order++) {
        free_area *area = &z->free_area[order];
        if (!list_empty(&area->free_list[cc->migrate_type]))
            return CR_SUCCESS;
        // A block of another migrate type also counts if the allocator could claim it for this
        // request.
        if (find_suitable_fallback(area, order, cc->migrate_type, true) >= 0)
            return CR_SUCCESS;
    }
    return CR_NO_FREE_BLOCK;
}

compact_outcome compact_finished(compact_request *cc)
{
    compact_outcome ret = __compact_finished(cc);
    if (cc->aborted || fatal_signal_pending(current))
        ret = CR_ABORTED;
    // CR_NO_FREE_BLOCK is internal to the check. For the main loop it means keep going.
    return ret == CR_NO_FREE_BLOCK ? CR_CONTINUE : ret;
}

} // namespace

int fragmentation_index(zone *z, unsigned order)
{
    if (WARN_ON_ONCE(order > MAX_PAGE_ORDER))
        return 0;
    contig_info info;
    fill_contig_page_info(z, order, &info);
    return __fragmentation_index(order, &info);
}

// For order 9 with 2048 free pages, two order 9 blocks among them, the result is (2048 - 1024) *
// 100 / 2048 = 50.
unsigned extfrag_for_order(zone *z, unsigned order)
{
    contig_info info;
    fill_contig_page_info(z, order, &info);
    if (!info.free_pages)
        return 0;
    return unsigned((info.free_pages - (info.free_blocks_suitable << order)) * 100 / info.free_pages);
}

unsigned fragmentation_score_node(pglist_data *pgdat)
{
    unsigned long score = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!populated_zone(z))
            continue;
        // Weights each zone by its share of the node, so a zone with half the pages and a score of
        // 80 adds about 40. The + 1 rules out a division by zero.
        score += z->present_pages * extfrag_for_order(z, MAX_PAGE_ORDER) / (pgdat->node_present_pages + 1);
    }
    return unsigned(score);
}

unsigned fragmentation_score_wmark(bool low)
{
    unsigned wmark_low = 100u - sysctl_compaction_proactiveness;
    // The gap between the marks is at most 10 and shrinks when the low mark is small: a low mark
    // of 5 gives a high mark of 7.
    return low ? wmark_low : min(wmark_low + min(10u, wmark_low / 2), 100u);
}

// Not a pure query: each call for an order at or above failed_order counts as an attempt. With
// defer_shift 3, seven calls return true and the eighth returns false and lets compaction run.
bool compaction_deferred(zone *z, int order)
{
    unsigned long limit = 1ul << z->defer_shift;
    if (order < z->failed_order)
        return false;
    if (++z->defer_considered >= limit) {
        // Holds the counter at the limit, so later calls go through as well until
        // defer_compaction() or a success resets it.
        z->defer_considered = unsigned(limit);
        return false;
    }
    return true;
}

// Called after a failure. The next wait is twice as long, up to the cap, and failed_order drops to
// the smallest order that has failed.
void defer_compaction(zone *z, int order)
{
    z->defer_considered = 0;
    z->defer_shift++;
    if (order < z->failed_order)
        z->failed_order = order;
    if (z->defer_shift > COMPACT_MAX_DEFER_SHIFT)
        z->defer_shift = COMPACT_MAX_DEFER_SHIFT;
}

// Raising failed_order past this order exempts it from deferral. The backoff itself is cleared
// when the allocation has really succeeded.
void compaction_defer_reset(zone *z, int order, bool alloc_success)
{
    if (alloc_success) {
        z->defer_considered = 0;
        z->defer_shift = 0;
    }
    if (order >= z->failed_order)
        z->failed_order = order + 1;
}

// True once the longest backoff has been waited out in full. By then the skip bits are probably
// outdated, and compact_zone() takes this as its cue to reset them.
bool compaction_restarting(zone *z, int order)
{
    if (order < z->failed_order)
        return false;
    return z->defer_shift == COMPACT_MAX_DEFER_SHIFT && z->defer_considered >= 1u << COMPACT_MAX_DEFER_SHIFT;
}

void __reset_isolation_suitable(zone *z)
{
    unsigned long migrate_pfn = z->zone_start_pfn, free_pfn = zone_end_pfn(z) - 1;
    // Each starts at the opposite end of the zone, so the first hit on either side is accepted. If
    // a side finds nothing, the comparison after the loop detects it.
    unsigned long reset_migrate = free_pfn, reset_free = migrate_pfn;
    bool source_set = false, free_set = false;
    if (!z->skip_hints_stale)
        return;
    z->skip_hints_stale = false;
    // Two cursors move towards each other, one block per round. The first hit on each side becomes
    // the restart position; later rounds go on to clear skip bits nearer the middle.
    for (; migrate_pfn < free_pfn; migrate_pfn += pageblock_nr_pages, free_pfn -= pageblock_nr_pages) {
        cond_resched();
        // Until a source has been found the low side accepts sources alone. Afterwards free pages
        // also justify clearing a bit.
        if (__reset_isolation_pfn(z, migrate_pfn, true, source_set) && migrate_pfn < reset_migrate) {
            source_set = true;
            reset_migrate = migrate_pfn;
            z->migrate_scan_start = reset_migrate;
            z->migrate_scan_hint[0] = z->migrate_scan_hint[1] = reset_migrate;
        }
        if (__reset_isolation_pfn(z, free_pfn, free_set, true) && free_pfn > reset_free) {
            free_set = true;
            reset_free = free_pfn;
            z->free_scan_start = reset_free;
            z->free_scan_hint = reset_free;
        }
        // The next subtraction would wrap below frame zero.
        if (free_pfn < pageblock_nr_pages)
            break;
    }
    // No usable stretch lies between the two restart positions, so the hints are left where the
    // cursors ended.
    if (reset_migrate >= reset_free) {
        z->migrate_scan_hint[0] = z->migrate_scan_hint[1] = migrate_pfn;
        z->free_scan_hint = free_pfn;
    }
}

void reset_isolation_suitable(pglist_data *pgdat)
{
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (populated_zone(z))
            __reset_isolation_suitable(z);
    }
}

// Tests for order 0 because migration targets may be scattered single pages. The gap covers the
// copies in flight, and larger orders also need the distance between the min and low watermarks.
bool __compaction_suitable(zone *z, int order, unsigned long watermark, int highest_zone, unsigned long free_pages)
{
    watermark += compact_gap(order);
    if (order > int(PAGE_ALLOC_COSTLY_ORDER))
        watermark += z->_watermark[WMARK_LOW] - z->_watermark[WMARK_MIN];
    return __zone_watermark_ok(z, 0, watermark, highest_zone, AL_CONTIG_RESERVE, long(free_pages));
}

bool compaction_suitable(zone *z, int order, unsigned long watermark, int highest_zone)
{
    if (!__compaction_suitable(z, order, watermark, highest_zone, zone_page_state(z, NR_FREE_PAGES)))
        return false;
    if (order > int(PAGE_ALLOC_COSTLY_ORDER)) {
        int fragindex = fragmentation_index(z, unsigned(order));
        // An index of 300 stops here, while 922 or the -1000 of a zone that already has a suitable
        // block goes on.
        if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold)
            return false;
    }
    return true;
}

// CR_SUCCESS means the allocation would already pass, CR_SKIPPED that free memory is too short for
// compaction to help, and CR_CONTINUE that a run is worthwhile.
compact_outcome compaction_suit_allocation_order(zone *z, int order, int highest_zone, unsigned alloc_flags,
                                                 bool async, bool kcompactd)
{
    unsigned long free_pages = (kcompactd && defrag_mode) ? zone_page_state(z, NR_FREE_PAGES_BLOCKS)
                                                          : zone_page_state(z, NR_FREE_PAGES);
    unsigned long watermark = wmark_pages(z, zone_watermarks(alloc_flags & AL_WMARK_MASK));
    if (__zone_watermark_ok(z, unsigned(order), watermark, highest_zone, alloc_flags, long(free_pages)))
        return CR_SUCCESS;
    // The request may not draw on the contiguous reserve, whereas the general test below counts
    // it. Checking without that flag first avoids a costly run fed by pages the request cannot
    // use.
    if (order > int(PAGE_ALLOC_COSTLY_ORDER) && async && !(alloc_flags & AL_CONTIG_RESERVE)) {
        if (!__zone_watermark_ok(z, 0, watermark + compact_gap(order), highest_zone, 0, long(free_pages)))
            return CR_SKIPPED;
    }
    if (!compaction_suitable(z, order, watermark, highest_zone))
        return CR_SKIPPED;
    return CR_CONTINUE;
}

// Allocation callback for migrate_pages(). Takes the smallest isolated block that fits and refills
// the lists through isolate_freepages() when none does. A null return makes migration fail for
// want of memory.
folio *compaction_alloc(folio *src, unsigned long data)
{
    auto *cc = reinterpret_cast<compact_request *>(data);
    unsigned start_order = folio_order(src), order = start_order;
    for (; order < NR_PAGE_ORDERS; order++)
        if (!list_empty(&cc->free_lists[order]))
            break;
    if (order == NR_PAGE_ORDERS) {
        isolate_freepages(cc);
        for (order = start_order; order < NR_PAGE_ORDERS; order++)
            if (!list_empty(&cc->free_lists[order]))
                break;
        if (order == NR_PAGE_ORDERS)
            return nullptr;
    }
    page *p = container_of(cc->free_lists[order].next, page, lru);
    list_del(&p->lru);
    unsigned long size = 1ul << order;
    // Splits a larger block and returns the upper halves to the lists. For order 2 out of an order
    // 4 block, p[8] goes to list 3 and p[4] to list 2, and the first four pages remain.
    while (order > start_order) {
        order--;
        size >>= 1;
        p[size].private_ = order;
        list_add(&p[size].lru, &cc->free_lists[order]);
    }
    prep_new_page(p, order, __GFP_MOVABLE, 0);
    set_page_count(p, 1);
    if (order)
        prep_compound_page(p, order);
    // Both counts drop, since one target is used and one source is provided for.
    // isolate_freepages() compares the two to see how many pages are still needed.
    cc->nr_free_isolated -= 1u << order;
    cc->nr_migrate_isolated -= 1u << order;
    return reinterpret_cast<folio *>(p);
}

// Counterpart of compaction_alloc() for a target that was not used. If someone else still holds a
// reference, the page does not return to the lists, yet its source counts as waiting again either
// way.
void compaction_free(folio *dst, unsigned long data)
{
    auto *cc = reinterpret_cast<compact_request *>(data);
    unsigned order = folio_order(dst);
    page *p = &dst->p;
    if (put_page_testzero(p)) {
        if (free_pages_prepare(p, order)) {
            p->private_ = order;
            list_add(&p->lru, &cc->free_lists[order]);
            cc->nr_free_isolated += 1u << order;
        }
    }
    cc->nr_migrate_isolated += 1u << order;
}

// Runs isolation and migration in rounds until compact_finished() says stop. The request's
// counters, lists and positions are set up here. If capc is given and a page lands in it, the run
// ends at once with success.
compact_outcome compact_zone(compact_request *cc, compact_capture *capc)
{
    zone *z = cc->zone;
    unsigned long start_pfn = z->zone_start_pfn, end_pfn = zone_end_pfn(z);
    bool sync = cc->mode != MIG_ASYNC;
    compact_outcome ret;

    cc->migrate_scanned = cc->free_scanned = 0;
    cc->nr_migrate_isolated = cc->nr_free_isolated = 0;
    for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
        INIT_LIST_HEAD(&cc->free_lists[o]);
    INIT_LIST_HEAD(&cc->migrate_list);
    cc->migrate_type = gfp_migratetype(cc->gfp);

    // Returns before anything is isolated or a cached position is touched.
    if (!is_via_compact_memory(cc->order)) {
        ret = compaction_suit_allocation_order(z, cc->order, cc->highest_zone, cc->alloc_bits, cc->mode == MIG_ASYNC,
                                               !cc->direct);
        if (ret != CR_CONTINUE)
            return ret;
    }
    if (compaction_restarting(z, cc->order))
        __reset_isolation_suitable(z);

    cc->fast_source_pos = 0;
    if (cc->scan_whole_zone) {
        cc->migrate_pos = start_pfn;
        cc->free_pos = pageblock_start_pfn(end_pfn - 1);
    } else {
        cc->migrate_pos = z->migrate_scan_hint[sync];
        cc->free_pos = z->free_scan_hint;
        // A cached position outside the zone is replaced by the zone's own end and corrected in
        // the cache too.
        if (cc->free_pos < start_pfn || cc->free_pos >= end_pfn) {
            cc->free_pos = pageblock_start_pfn(end_pfn - 1);
            z->free_scan_hint = cc->free_pos;
        }
        if (cc->migrate_pos < start_pfn || cc->migrate_pos >= end_pfn) {
            cc->migrate_pos = start_pfn;
            z->migrate_scan_hint[0] = z->migrate_scan_hint[1] = cc->migrate_pos;
        }
        // Starting at or below the first useful source block amounts to covering the zone, so the
        // outcome is reported as a whole-zone run.
        if (cc->migrate_pos <= z->migrate_scan_start)
            cc->scan_whole_zone = true;
    }

    unsigned long last_migrated_pfn = 0;
    // As long as an async run finds nothing to isolate, the sync hint may follow the async one.
    // The first isolated page ends this, because a sync run may need to return to that block.
    bool update_cached = !sync && z->migrate_scan_hint[0] == z->migrate_scan_hint[1];
    // Pages still waiting in this CPU's batches are not on the LRU lists and could not be
    // isolated.
    lru_add_drain();

    while ((ret = compact_finished(cc)) == CR_CONTINUE) {
        unsigned long iteration_start = cc->migrate_pos;
        unsigned succeeded = 0;
        // The last round already migrated from this page block, so now it is scanned to its end
        // and marked, which prevents it from being entered round after round.
        cc->finish_block = last_migrated_pfn && pageblock_start_pfn(last_migrated_pfn) ==
                                                    pageblock_start_pfn(iteration_start);
rescan:
        switch (isolate_migratepages(cc)) {
        case ISOLATE_ABORT:
            ret = CR_ABORTED;
            putback_movable_pages(&cc->migrate_list);
            cc->nr_migrate_isolated = 0;
            goto out;
        case ISOLATE_NONE:
            if (update_cached)
                z->migrate_scan_hint[1] = z->migrate_scan_hint[0];
            goto check_drain;
        case ISOLATE_SUCCESS:
            update_cached = false;
            // migrate_pos is the next frame to scan, so the last one scanned lies just before it.
            // At 1024 with 512-page blocks this yields 512, not 1024.
            last_migrated_pfn = max(z->zone_start_pfn, pageblock_start_pfn(cc->migrate_pos - 1));
            break;
        }
        {
            int err = migrate_pages(&cc->migrate_list, compaction_alloc, compaction_free, (unsigned long)cc,
                                    cc->mode, MR_COMPACTION, &succeeded);
            // Whatever migration left behind is put back below, so no source remains isolated
            // after this round.
            cc->nr_migrate_isolated = 0;
            if (err) {
                putback_movable_pages(&cc->migrate_list);
                // No targets are left although the scanners are still apart, so another round
                // would fail in the same way.
                if (err == -ENOMEM && !compact_scanners_met(cc)) {
                    ret = CR_ABORTED;
                    goto out;
                }
                // Migration failed partway through a block. The rest of the block is scanned at
                // once with finish_block set, which gets it marked as skipped. The flag also keeps
                // this from happening twice in a round.
                if (!pageblock_aligned(cc->migrate_pos) && !cc->skip_bits_ignored && !cc->finish_block &&
                    cc->mode < MIG_SYNC) {
                    cc->finish_block = true;
                    // This block can no longer become free as a whole, so draining for its sake is
                    // pointless.
                    if (cc->order == int(pageblock_order))
                        last_migrated_pfn = 0;
                    goto rescan;
                }
            }
        }
        if (capc && capc->page) {
            ret = CR_SUCCESS;
            break;
        }
check_drain:
        // Once the scanner has left the aligned block it last migrated from, freed pages may still
        // sit in per-CPU lists. Draining lets them merge into the wanted block before the next
        // check.
        if (cc->order > 0 && last_migrated_pfn) {
            if (last_migrated_pfn < block_start_pfn(cc->migrate_pos, cc->order)) {
                lru_add_drain_cpu_zone(z);
                last_migrated_pfn = 0;
            }
        }
    }
out:
    // Unused targets go back to the allocator, and the free hint is raised to their block so that
    // the next run does not miss them.
    if (cc->nr_free_isolated) {
        unsigned long free_pfn = pageblock_start_pfn(release_free_list(cc->free_lists));
        cc->nr_free_isolated = 0;
        if (free_pfn > z->free_scan_hint)
            z->free_scan_hint = free_pfn;
    }
    count_vm_events(COMPACTMIGRATE_SCANNED, cc->migrate_scanned);
    count_vm_events(COMPACTFREE_SCANNED, cc->free_scanned);
    return ret;
}

// Isolates every page of the range or none. On success the blocks stay on cc->free_lists for the
// caller and the end reached is returned; one unusable page releases everything and returns 0.
unsigned long isolate_freepages_range(compact_request *cc, unsigned long start_pfn, unsigned long end_pfn)
{
    unsigned long pfn = start_pfn;
    while (pfn < end_pfn) {
        unsigned long block_start = max(pageblock_start_pfn(pfn), cc->zone->zone_start_pfn);
        unsigned long block_end = min(pageblock_end_pfn(pfn), end_pfn);
        if (!pageblock_pfn_to_page(block_start, block_end, cc->zone))
            break;
        unsigned long isolate_start = pfn;
        if (!isolate_freepages_block(cc, &isolate_start, block_end, cc->free_lists, 0, true))
            break;
        pfn = isolate_start;
    }
    if (pfn < end_pfn) {
        release_free_list(cc->free_lists);
        cc->nr_free_isolated = 0;
        return 0;
    }
    return pfn;
}

// Stops after a batch of 32 or more pages, and the caller continues from cc->migrate_pos. Blocks
// with holes or of another zone are passed over without an error.
int isolate_migratepages_range(compact_request *cc, unsigned long start_pfn, unsigned long end_pfn)
{
    unsigned long pfn = start_pfn, block_start = pageblock_start_pfn(pfn);
    if (block_start < cc->zone->zone_start_pfn)
        block_start = cc->zone->zone_start_pfn;
    unsigned long block_end = pageblock_end_pfn(pfn);
    int ret = 0;
    for (; pfn < end_pfn; pfn = block_end, block_start = block_end, block_end += pageblock_nr_pages) {
        block_end = min(block_end, end_pfn);
        if (!pageblock_pfn_to_page(block_start, block_end, cc->zone))
            continue;
        // No async flag, so dirty folios and those under writeback are taken too: the range has to
        // be emptied, whatever the cost.
        ret = isolate_migratepages_block(cc, pfn, block_end, ISO_UNEVICTABLE);
        if (ret)
            break;
        if (cc->nr_migrate_isolated >= COMPACT_CLUSTER_MAX)
            break;
    }
    return ret;
}

} // namespace vorel
