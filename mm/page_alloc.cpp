// The buddy allocator's core: page blocks and their migrate types, the free lists, freeing
// with merging, taking blocks off the lists with splitting, migrate-type fallback and the
// high-atomic reserve, and the watermark checks of the fast path.
#include <asm/alloc_fault.h>
#include <asm/page.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/folio_batch.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/sched.h>
#include <vorel/string.h>

#include <vorel/math64.h>

#include <vorel/writeback.h>

#include "internal.h"

namespace vorel {

constinit pglist_data contig_page_data{};
constinit page *mem_map{};
constinit unsigned long max_mapnr{};
constinit gfp_t allocation_flag_mask = GFP_BOOT_MASK;
constinit bool page_group_by_mobility_disabled{};
constinit atomic_t _totalram_pages{};
constinit unsigned long totalreserve_pages{};
constinit bool init_on_alloc, init_on_free, page_checks_enabled{};

const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

void gfp_allow_all() { allocation_flag_mask = GFP_ALL_MASK; }

page *pfn_to_page(unsigned long pfn) { return pfn_page(pfn); }
void SetPageReserved(page *p) { __SetPageReserved(p); }
void ClearPageReserved(page *p) { __ClearPageReserved(p); }
void totalram_pages_add(long count) { atomic_add(int(count), &_totalram_pages); }

zone *next_zone(zone *z)
{
    pglist_data *pgdat = z->zone_pgdat;
    return z < pgdat->node_zones + MAX_NR_ZONES - 1 ? z + 1 : nullptr;
}

zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, const void *)
{
    while (z->zone && z->zone_idx > highest_zoneidx)
        z++;
    return z;
}

// ---- Page blocks ----

namespace {

__always_inline unsigned long *pfn_block_word(const page *p, unsigned long pfn, unsigned *shift)
{
    const zone *z = page_zone(p);
    unsigned long bitidx = ((pfn - ALIGN_DOWN(z->zone_start_pfn, pageblock_nr_pages)) >> pageblock_order) *
                           NR_PAGEBLOCK_BITS;
    *shift = bitidx % 32;
    return &z->pageblock_flags[bitidx / 32];
}

void set_pfnblock_flags_mask(const page *p, unsigned long flags, unsigned long pfn, unsigned long mask)
{
    unsigned shift;
    unsigned long *word = pfn_block_word(p, pfn, &shift);
    unsigned long old = READ_ONCE(*word);
    mask <<= shift;
    flags <<= shift;
    while (!try_cmpxchg(word, &old, (old & ~mask) | flags)) {
    }
}

} // namespace

unsigned long get_pfnblock_flags_mask(const page *p, unsigned long pfn, unsigned long mask)
{
    unsigned shift;
    unsigned long *word = pfn_block_word(p, pfn, &shift);
    return (READ_ONCE(*word) >> shift) & mask;
}

int get_pfnblock_migratetype(const page *p, unsigned long pfn)
{
    return int(get_pfnblock_flags_mask(p, pfn, MIGRATETYPE_MASK));
}

void set_pageblock_migratetype(page *p, int migratetype)
{
    if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
        migratetype = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(p, (unsigned long)(migratetype), page_to_pfn(p), MIGRATETYPE_MASK);
}

void init_pageblock_migratetype(page *p, int migratetype, bool)
{
    set_pageblock_migratetype(p, migratetype);
}

void change_pageblock_range(page *p, unsigned order, int migratetype)
{
    unsigned long nr = order >= pageblock_order ? 1ul << (order - pageblock_order) : 1;
    while (nr--) {
        set_pageblock_migratetype(p, migratetype);
        p += pageblock_nr_pages;
    }
}

bool get_pfnblock_bit(const page *p, unsigned long pfn, unsigned bit)
{
    if (WARN_ON_ONCE(bit != PB_migrate_skip))
        return false;
    return get_pfnblock_flags_mask(p, pfn, 1ul << bit);
}

void set_pfnblock_bit(const page *p, unsigned long pfn, unsigned bit)
{
    if (WARN_ON_ONCE(bit != PB_migrate_skip))
        return;
    unsigned shift;
    unsigned long *word = pfn_block_word(p, pfn, &shift);
    atomic_or(int(1u << (bit + shift)), reinterpret_cast<atomic_t *>(word));
}

void clear_pfnblock_bit(const page *p, unsigned long pfn, unsigned bit)
{
    if (WARN_ON_ONCE(bit != PB_migrate_skip))
        return;
    unsigned shift;
    unsigned long *word = pfn_block_word(p, pfn, &shift);
    atomic_andnot(int(1u << (bit + shift)), reinterpret_cast<atomic_t *>(word));
}

// ---- Free lists ----

namespace {

__always_inline unsigned buddy_order(const page *p) { return unsigned(p->private_); }

__always_inline void set_buddy_order(page *p, unsigned order)
{
    p->private_ = order;
    __SetPageBuddy(p);
}

__always_inline void account_freepages(zone *z, long nr, int migratetype)
{
    zone_page_state_add(nr, z, NR_FREE_PAGES);
    if (migratetype == MIGRATE_HIGHATOMIC)
        z->nr_free_highatomic += nr;
}

__always_inline void add_to_free_list(page *p, zone *z, unsigned order, int migratetype, bool tail)
{
    free_area *area = &z->free_area[order];
    if (tail)
        list_add_tail(&p->lru, &area->free_list[migratetype]);
    else
        list_add(&p->lru, &area->free_list[migratetype]);
    area->nr_free++;
    if (order == MAX_PAGE_ORDER)
        zone_page_state_add(long(pageblock_nr_pages), z, NR_FREE_PAGES_BLOCKS);
}

__always_inline void del_page_from_free_list(page *p, zone *z, unsigned order)
{
    list_del(&p->lru);
    __ClearPageBuddy(p);
    p->private_ = 0;
    z->free_area[order].nr_free--;
    if (order == MAX_PAGE_ORDER)
        zone_page_state_add(-long(pageblock_nr_pages), z, NR_FREE_PAGES_BLOCKS);
}

// Moves a free block to the tail of another type's list of its order.
void move_to_free_list(page *p, zone *z, unsigned order, int old_mt, int new_mt)
{
    list_move_tail(&p->lru, &z->free_area[order].free_list[new_mt]);
    long nr = 1l << order;
    account_freepages(z, -nr, old_mt);
    account_freepages(z, nr, new_mt);
}

__always_inline bool page_is_buddy(const page *p, const page *buddy, unsigned order)
{
    return PageBuddy(buddy) && buddy_order(buddy) == order && page_zonenum(buddy) == page_zonenum(p);
}

__always_inline page *get_page_from_free_area(free_area *area, int migratetype)
{
    list_head *head = &area->free_list[migratetype];
    return head->next == head ? nullptr : container_of(head->next, page, lru);
}

// Capture by a direct-compaction run of the current task (when the task asked for one).
bool compaction_capture(compact_capture *capc, page *p, unsigned order, int migratetype)
{
    if (!capc || capc->page || capc->request->zone != page_zone(p) || capc->request->order != int(order))
        return false;
    if (migratetype == MIGRATE_MOVABLE && capc->request->migrate_type != MIGRATE_MOVABLE)
        return false;
    capc->page = p;
    return true;
}

} // namespace

void __free_one_page(page *p, unsigned long pfn, zone *z, unsigned order, int migratetype, unsigned fpi)
{
    compact_capture *capc = (current->flags & PF_KTHREAD) ? nullptr : current_capture_control();

    account_freepages(z, 1l << order, migratetype);
    while (order < MAX_PAGE_ORDER) {
        if (unlikely(capc) && compaction_capture(capc, p, order, migratetype)) {
            account_freepages(z, -(1l << order), migratetype);
            return;
        }
        unsigned long buddy_pfn = pfn ^ (1ul << order);
        page *buddy = p + (buddy_pfn - pfn);
        if (!page_is_buddy(p, buddy, order))
            break;
        del_page_from_free_list(buddy, z, order);
        unsigned long combined_pfn = buddy_pfn & pfn;
        p += combined_pfn - pfn;
        pfn = combined_pfn;
        order++;
    }
    set_buddy_order(p, order);

    bool to_tail;
    if (fpi & FPI_TO_TAIL) {
        to_tail = true;
    } else if (order <= MAX_PAGE_ORDER - 2) {
        // A larger merge is likely when the buddy of the next order up is already free.
        unsigned long higher_pfn = pfn & ~(1ul << order);
        unsigned long higher_buddy_pfn = higher_pfn ^ (1ul << (order + 1));
        to_tail = page_is_buddy(p, p + (higher_buddy_pfn - pfn), order + 1);
    } else {
        to_tail = false;
    }
    add_to_free_list(p, z, order, migratetype, to_tail);
}

// ---- Bad pages ----

namespace {

constinit unsigned long bad_page_resume, bad_page_shown, bad_page_unshown{};

const char *page_bad_reason(const page *p, unsigned long flags)
{
    const char *reason = nullptr;
    if (unlikely(atomic_read(&p->_mapcount) != -1))
        reason = "nonzero mapcount";
    if (unlikely(p->mapping))
        reason = "non-NULL mapping";
    if (unlikely(page_ref_count(p) != 0))
        reason = "nonzero _refcount";
    if (unlikely(p->flags & flags))
        reason = flags == PAGE_FLAGS_CHECK_AT_FREE ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"
                                                   : "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
    return reason;
}

__always_inline bool page_expected_state(const page *p, unsigned long flags)
{
    return atomic_read(&p->_mapcount) == -1 && !p->mapping && page_ref_count(p) == 0 && !(p->flags & flags);
}

bool free_page_is_bad(page *p)
{
    if (likely(page_expected_state(p, PAGE_FLAGS_CHECK_AT_FREE)))
        return false;
    bad_page(p, page_bad_reason(p, PAGE_FLAGS_CHECK_AT_FREE));
    return true;
}

} // namespace


void bad_page(page *p, const char *reason)
{
    // At most 60 reports a minute; the rest are counted and reported with the next one.
    if (bad_page_shown == 60) {
        if (time_before(jiffies, bad_page_resume)) {
            bad_page_unshown++;
            goto out;
        }
        if (bad_page_unshown) {
            _printk("\001" "1" "BUG: Bad page state: %lu messages suppressed\n", bad_page_unshown);
            bad_page_unshown = 0;
        }
        bad_page_shown = 0;
    }
    if (bad_page_shown++ == 0)
        bad_page_resume = jiffies + 60 * HZ;

    _printk("\001" "1" "BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(p));
    dump_page(p, reason);
    print_modules();
    dump_stack();
out:
    if (PageBuddy(p))
        __ClearPageBuddy(p);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// ---- Freeing ----

namespace {

int free_tail_page_prepare(page *head, page *p)
{
    int ret = 1;
    switch (p - head) {
    case 1:
        if (unlikely(long(page_word(p, 2)) != -1)) {
            bad_page(p, "nonzero large_mapcount");
            goto out;
        }
        if (unlikely(page_word(p, 3) != 0)) {
            bad_page(p, "nonzero nr_pages_mapped");
            goto out;
        }
        break;
    case 2:
        if (unlikely(!list_empty(folio_deferred_list(reinterpret_cast<folio *>(head))))) {
            bad_page(p, "on deferred list");
            goto out;
        }
        if (unlikely(long(page_word(p, 4)) != -1)) {
            bad_page(p, "nonzero entire_mapcount");
            goto out;
        }
        if (unlikely(page_word(p, 5) != 0)) {
            bad_page(p, "nonzero pincount");
            goto out;
        }
        break;
    default:
        if (unlikely(uintptr_t(p->mapping) != TAIL_MAPPING)) {
            bad_page(p, "corrupted mapping in tail page");
            goto out;
        }
        break;
    }
    if (unlikely(!PageTail(p))) {
        bad_page(p, "PageTail not set");
        goto out;
    }
    if (unlikely(compound_head(p) != head)) {
        bad_page(p, "compound_head not consistent");
        goto out;
    }
    ret = 0;
out:
    p->mapping = nullptr;
    page_word(p, 1) = 0;
    return ret;
}

// The pages after the first of a block of the given order; the number found bad.  Out of line,
// so that an order-0 free saves no registers for it.
noinline int free_tail_pages_prepare(page *p, unsigned order, bool compound)
{
    int bad = 0;
    const bool checks = page_checks_enabled;
    const unsigned long nr = 1ul << order;
    if (compound)
        p[1].flags &= ~(0xfful | 0x300ul | 0x10000ul);
    else if (!checks) {
        // The boot's hand-over of free memory: only the flags to clear.
        for (unsigned long i = 1; i < nr; i++)
            p[i].flags &= ~PAGEFLAGS_MASK;
        return 0;
    }
    for (unsigned long i = 1; i < nr; i++) {
        if (compound && checks)
            bad += free_tail_page_prepare(p, p + i);
        else if (compound) {
            p[i].mapping = nullptr;
            page_word(p + i, 1) = 0;
        }
        if (checks && free_page_is_bad(p + i)) {
            bad++;
            continue;
        }
        p[i].flags &= ~PAGEFLAGS_MASK;
    }
    return bad;
}

void zero_pages(page *p, unsigned order)
{
    memset(__va(phys_addr_t(page_to_pfn(p)) << PAGE_SHIFT), 0, PAGE_SIZE << order);
}

} // namespace

bool free_pages_prepare(page *p, unsigned order)
{
    int bad = 0;
    bool compound = PageHead(p);

    if (unlikely(PageMlocked(p))) {
        long nr = 1l << order;
        __ClearPageMlocked(p);
        zone_page_state_add(-nr, page_zone(p), NR_MLOCK);
        count_vm_events(UNEVICTABLE_PGCLEARED, (unsigned long)(nr));
    }
    if (unlikely(order))
        bad = free_tail_pages_prepare(p, order, compound);
    if (uintptr_t(p->mapping) & 1)
        p->mapping = nullptr;
    if (unlikely(page_has_type(p)))
        page_type_clear(p);
    if (page_checks_enabled) {
        if (free_page_is_bad(p))
            bad++;
        if (bad)
            return false;
    }
    p->flags &= ~PAGEFLAGS_MASK;
    p->private_ = 0;
    if (init_on_free)
        zero_pages(p, order);
    return true;
}

namespace {

void free_one_page(zone *z, page *p, unsigned long pfn, unsigned order, unsigned fpi)
{
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    if (unlikely(order > MAX_PAGE_ORDER)) {
        unsigned long end = pfn + (1ul << order);
        for (; pfn < end; pfn += pageblock_nr_pages, p += pageblock_nr_pages)
            __free_one_page(p, pfn, z, MAX_PAGE_ORDER, get_pfnblock_migratetype(p, pfn), fpi);
    } else {
        __free_one_page(p, pfn, z, order, get_pfnblock_migratetype(p, pfn), fpi);
    }
    // Free pages recovering above the high watermark end the zone's below-high state.
    if (unlikely(test_bit(ZONE_BELOW_HIGH, &z->flags)) &&
        zone_watermark_ok(z, 0, high_wmark_pages(z), ZONE_NORMAL, 0))
        clear_bit(ZONE_BELOW_HIGH, &z->flags);
    __count_vm_events(PGFREE, 1ul << order);
    spin_unlock_irqrestore(&z->lock, flags);
}

__always_inline void __free_frozen_pages(page *p, unsigned order, unsigned fpi)
{
    if (!free_pages_prepare(p, order))
        return; // a bad page: the block is leaked
    free_one_page(page_zone(p), p, page_to_pfn(p), order, fpi);
}

void ___free_pages(page *p, unsigned order, unsigned fpi)
{
    bool head = PageHead(p);
    if (put_page_testzero(p)) {
        __free_frozen_pages(p, order, fpi);
    } else if (!head) {
        // Someone else holds the first page: free the rest now, the holder frees the first.
        while (order-- > 0)
            __free_frozen_pages(p + (1ul << order), order, fpi);
    }
}

} // namespace

void __free_pages_ok(page *p, unsigned order, unsigned fpi) { __free_frozen_pages(p, order, fpi); }
void __free_pages(page *p, unsigned order) { ___free_pages(p, order, FPI_NONE); }
void free_pages_nolock(page *p, unsigned order) { ___free_pages(p, order, FPI_TRYLOCK); }
void free_frozen_pages(page *p, unsigned order) { __free_frozen_pages(p, order, FPI_NONE); }
void free_frozen_pages_nolock(page *p, unsigned order) { __free_frozen_pages(p, order, FPI_TRYLOCK); }

void free_unref_folios(folio_batch *fbatch)
{
    for (unsigned i = 0; i < folio_batch_count(fbatch); i++) {
        folio *f = fbatch->folios[i];
        WARN_ON_ONCE(folio_ref_count(f));
        __free_frozen_pages(&f->p, folio_order(f), FPI_NONE);
    }
    folio_batch_reinit(fbatch);
}

void free_pages(unsigned long addr, unsigned order)
{
    if (addr)
        __free_pages(pfn_page(__pa(addr) >> PAGE_SHIFT), order);
}

void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = (unsigned long)(virt);
    unsigned long end = addr + ALIGN(size, size_t(PAGE_SIZE));
    for (; addr < end; addr += PAGE_SIZE)
        free_page(addr);
}

void __free_pages_core(page *p, unsigned order, int)
{
    unsigned long nr = 1ul << order;
    for (unsigned long i = 0; i < nr; i++) {
        __ClearPageReserved(p + i);
        set_page_count(p + i, 0);
    }
    atomic_add(int(nr), &page_zone(p)->managed_pages);
    __free_frozen_pages(p, order, FPI_TO_TAIL);
}

void free_reserved_page(page *p)
{
    __ClearPageReserved(p);
    init_page_count(p);
    __free_page(p);
    adjust_managed_page_count(p, 1);
}

void adjust_managed_page_count(page *p, long count)
{
    atomic_add(int(count), &page_zone(p)->managed_pages);
    totalram_pages_add(count);
    setup_per_zone_lowmem_reserve();
}

void reset_all_zones_managed_pages()
{
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        atomic_set(&z->managed_pages, 0);
}

void split_page(page *p, unsigned order)
{
    for (unsigned long i = 1; i < (1ul << order); i++)
        set_page_count(p + i, 1);
}

bool is_free_buddy_page(const page *p)
{
    unsigned long pfn = page_to_pfn(p);
    for (unsigned order = 0; order < NR_PAGE_ORDERS; order++) {
        const page *head = p - (pfn & ((1ul << order) - 1));
        if (PageBuddy(head) && buddy_order(head) >= order)
            return true;
    }
    return false;
}

// ---- Moving free pages between types ----

bool prep_move_freepages_block(zone *z, page *p, unsigned long *start_pfn, int *num_free, int *num_movable)
{
    unsigned long pfn = page_to_pfn(p);
    unsigned long start = ALIGN_DOWN(pfn, pageblock_nr_pages), end = start + pageblock_nr_pages;
    *start_pfn = start;
    if (num_free) {
        *num_free = 0;
        *num_movable = 0;
    }
    if (!zone_spans_pfn(z, start) || !zone_spans_pfn(z, end - 1))
        return false;
    if (!num_free)
        return true;
    for (pfn = start; pfn < end;) {
        page *q = pfn_page(pfn);
        if (PageBuddy(q)) {
            unsigned long nr = 1ul << buddy_order(q);
            *num_free += int(nr);
            pfn += nr;
            continue;
        }
        page *head = compound_head(q);
        bool movable_ops = (q->flags & 0x8) && (page_type_is(q, PGTY_offline) || page_type_is(q, PGTY_zsmalloc));
        if (PageLru(head) || movable_ops)
            (*num_movable)++;
        pfn++;
    }
    return true;
}

namespace {

int __move_freepages_block(zone *z, unsigned long start_pfn, int old_mt, int new_mt)
{
    unsigned long pfn = start_pfn, end = start_pfn + pageblock_nr_pages;
    int moved = 0;
    while (pfn < end) {
        page *p = pfn_page(pfn);
        if (!PageBuddy(p)) {
            pfn++;
            continue;
        }
        unsigned order = buddy_order(p);
        move_to_free_list(p, z, order, old_mt, new_mt);
        pfn += 1ul << order;
        moved += 1 << order;
    }
    set_pageblock_migratetype(pfn_page(start_pfn), new_mt);
    return moved;
}

} // namespace

int move_freepages_block(zone *z, page *p, int old_mt, int new_mt)
{
    unsigned long start_pfn;
    if (!prep_move_freepages_block(z, p, &start_pfn, nullptr, nullptr))
        return -1;
    return __move_freepages_block(z, start_pfn, old_mt, new_mt);
}

unsigned long __isolate_free_page(page *p, unsigned order)
{
    zone *z = page_zone(p);
    int mt = get_pageblock_migratetype(p);
    unsigned long watermark = min_wmark_pages(z) + (1ul << order);
    if (!zone_watermark_ok(z, 0, watermark, 0, AL_CONTIG_RESERVE))
        return 0;
    del_page_from_free_list(p, z, order);
    account_freepages(z, -(1l << order), mt);
    if (order >= pageblock_order - 1) {
        page *end = p + (1ul << order);
        for (; p < end; p += pageblock_nr_pages) {
            int bmt = get_pageblock_migratetype(p);
            if (bmt < MIGRATE_PCPTYPES)
                move_freepages_block(z, p, bmt, MIGRATE_MOVABLE);
        }
    }
    return 1ul << order;
}

void __putback_isolated_page(page *p, unsigned order, int mt)
{
    __free_one_page(p, page_to_pfn(p), page_zone(p), order, mt, FPI_SKIP_REPORT | FPI_TO_TAIL);
}

// ---- Allocation ----

namespace {

// Halves the block of order high down to order low; the upper halves go back on the lists.
__always_inline unsigned long expand(zone *z, page *p, unsigned low, unsigned high, int migratetype)
{
    unsigned long size = 1ul << high, nr_added = 0;
    while (high > low) {
        high--;
        size >>= 1;
        add_to_free_list(&p[size], z, high, migratetype, false);
        set_buddy_order(&p[size], high);
        nr_added += size;
    }
    return nr_added;
}

__always_inline void page_del_and_expand(zone *z, page *p, unsigned low, unsigned high, int migratetype)
{
    del_page_from_free_list(p, z, high);
    unsigned long nr_added = expand(z, p, low, high, migratetype);
    account_freepages(z, -long((1ul << high) - nr_added), migratetype);
}

// The smallest free block of a type of order `from` or above (from >= order), split down to
// the order asked for.
__always_inline page *rmqueue_smallest_from(zone *z, unsigned order, unsigned from, int migratetype)
{
    for (unsigned o = from; o < NR_PAGE_ORDERS; o++) {
        page *p = get_page_from_free_area(&z->free_area[o], migratetype);
        if (!p)
            continue;
        page_del_and_expand(z, p, order, o, migratetype);
        return p;
    }
    return nullptr;
}

__always_inline page *__rmqueue_smallest(zone *z, unsigned order, int migratetype)
{
    return rmqueue_smallest_from(z, order, order, migratetype);
}

// One page split off a larger block, the lists of order 0 being empty: out of line, so that
// the order-0 fast path keeps few registers.
noinline page *rmqueue_split_for_one_page(zone *z, int migratetype)
{
    return rmqueue_smallest_from(z, 0, 1, migratetype);
}

constexpr int fallbacks[MIGRATE_PCPTYPES][2] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
};

bool boost_watermark(zone *z)
{
    if (!watermark_boost_factor)
        return false;
    if (zone_managed_pages(z) < pageblock_nr_pages * 4)
        return false;
    unsigned long max_boost = (unsigned long)(div_u64(u64(z->_watermark[WMARK_HIGH]) * u32(watermark_boost_factor), 10000));
    if (!max_boost)
        return false;
    max_boost = max(pageblock_nr_pages, max_boost);
    z->watermark_boost = min(z->watermark_boost + pageblock_nr_pages, max_boost);
    return true;
}

page *try_to_claim_block(zone *z, page *p, unsigned current_order, unsigned order, int start_type,
                         int block_type, unsigned alloc_flags)
{
    if (current_order >= pageblock_order) {
        del_page_from_free_list(p, z, current_order);
        change_pageblock_range(p, current_order, start_type);
        unsigned long nr_added = expand(z, p, order, current_order, start_type);
        account_freepages(z, -(1l << current_order), block_type);
        account_freepages(z, long(nr_added), start_type);
        return p;
    }
    if (boost_watermark(z) && (alloc_flags & AL_WAKE_KSWAPD))
        set_bit(ZONE_BOOSTED_WATERMARK, &z->flags);

    unsigned long start_pfn;
    int free_pages, movable_pages;
    if (!prep_move_freepages_block(z, p, &start_pfn, &free_pages, &movable_pages))
        return nullptr;
    int alike;
    if (start_type == MIGRATE_MOVABLE)
        alike = free_pages + movable_pages;
    else if (block_type == MIGRATE_MOVABLE)
        alike = int(pageblock_nr_pages) - movable_pages;
    else
        alike = free_pages;
    if (alike >= int(pageblock_nr_pages / 2) || page_group_by_mobility_disabled) {
        __move_freepages_block(z, start_pfn, block_type, start_type);
        return __rmqueue_smallest(z, order, start_type);
    }
    return nullptr;
}

page *__rmqueue_claim(zone *z, unsigned order, int start_mt, unsigned alloc_flags)
{
    for (int o = int(MAX_PAGE_ORDER); o >= int(order); o--) {
        free_area *area = &z->free_area[o];
        int fallback_mt = find_suitable_fallback(area, unsigned(o), start_mt, true);
        if (fallback_mt == -1)
            continue;
        if (fallback_mt == -2)
            break;
        page *p = get_page_from_free_area(area, fallback_mt);
        p = try_to_claim_block(z, p, unsigned(o), order, start_mt, fallback_mt, alloc_flags);
        if (p)
            return p;
    }
    return nullptr;
}

page *__rmqueue_steal(zone *z, unsigned order, int start_mt)
{
    for (unsigned o = order; o < NR_PAGE_ORDERS; o++) {
        free_area *area = &z->free_area[o];
        int fallback_mt = find_suitable_fallback(area, o, start_mt, false);
        if (fallback_mt < 0)
            continue;
        page *p = get_page_from_free_area(area, fallback_mt);
        page_del_and_expand(z, p, order, o, fallback_mt);
        return p;
    }
    return nullptr;
}

bool check_new_pages(page *p, unsigned order)
{
    if (!page_checks_enabled)
        return false;
    for (unsigned long i = 0; i < (1ul << order); i++) {
        page *q = p + i;
        if (unlikely(!page_expected_state(q, PAGE_FLAGS_CHECK_AT_PREP))) {
            bad_page(q, page_bad_reason(q, PAGE_FLAGS_CHECK_AT_PREP));
            return true;
        }
    }
    return false;
}

page *rmqueue(zone *z, unsigned order, unsigned alloc_flags, int migratetype)
{
    page *p;
    do {
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        p = nullptr;
        if (alloc_flags & AL_ATOMIC_RESERVE)
            p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
        if (!p) {
            p = __rmqueue_smallest(z, order, migratetype);
            if (unlikely(!p)) {
                p = __rmqueue_claim(z, order, migratetype, alloc_flags);
                if (!p)
                    p = __rmqueue_steal(z, order, migratetype);
                if (!p && (alloc_flags & (AL_OOM_VICTIM | AL_NONBLOCKING)))
                    p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
            }
        }
        if (p)
            __count_vm_events(vm_event_item(PGALLOC_NORMAL + page_zonenum(p)), 1ul << order);
        spin_unlock_irqrestore(&z->lock, flags);
        if (!p)
            return nullptr;
    } while (check_new_pages(p, order));
    return p;
}

void reserve_highatomic_pageblock(page *p, unsigned order, zone *z)
{
    unsigned long managed = zone_managed_pages(z);
    if (managed / 100 < pageblock_nr_pages)
        return;
    unsigned long max_managed = ALIGN(managed / 100, pageblock_nr_pages);
    if (z->nr_reserved_highatomic >= max_managed)
        return;
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    if (z->nr_reserved_highatomic < max_managed) {
        int mt = get_pageblock_migratetype(p);
        if (mt < MIGRATE_PCPTYPES) {
            if (order < pageblock_order) {
                if (move_freepages_block(z, p, mt, MIGRATE_HIGHATOMIC) != -1)
                    z->nr_reserved_highatomic += pageblock_nr_pages;
            } else {
                change_pageblock_range(p, order, MIGRATE_HIGHATOMIC);
                z->nr_reserved_highatomic += 1ul << order;
            }
        }
    }
    spin_unlock_irqrestore(&z->lock, flags);
}

__always_inline bool zone_watermark_fast(zone *z, unsigned order, unsigned long mark, int highest_zoneidx,
                                         unsigned alloc_flags)
{
    long free_pages = long(zone_page_state(z, NR_FREE_PAGES));
    if (!order) {
        long fast_free = free_pages;
        if (!(alloc_flags & AL_RESERVES))
            fast_free -= long(z->nr_free_highatomic);
        if (fast_free > long(mark) + z->lowmem_reserve[highest_zoneidx])
            return true;
    }
    if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
        return true;
    // A boosted watermark must not make a reserve-using order-0 request fail.
    if (unlikely(!order && (alloc_flags & AL_RESERVE_MIN) && z->watermark_boost &&
                 (alloc_flags & AL_WMARK_MASK) == AL_WMARK_MIN))
        return __zone_watermark_ok(z, order, z->_watermark[WMARK_MIN], highest_zoneidx, alloc_flags, free_pages);
    return false;
}

} // namespace

int find_suitable_fallback(free_area *area, unsigned order, int migratetype, bool claimable)
{
    if (area->nr_free == 0)
        return -1;
    if (claimable && order < pageblock_order / 2 + 0 && migratetype == MIGRATE_MOVABLE &&
        !page_group_by_mobility_disabled)
        return -2;
    for (int i = 0; i < 2; i++) {
        int fallback_mt = fallbacks[migratetype][i];
        if (!list_empty(&area->free_list[fallback_mt]))
            return fallback_mt;
    }
    return -1;
}

bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force)
{
    for (zoneref *zr = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask); zr->zone;
         zr = __next_zones_zonelist(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        zone *z = zr->zone;
        if (!force && z->nr_reserved_highatomic <= pageblock_nr_pages)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        for (unsigned order = 0; order < NR_PAGE_ORDERS; order++) {
            page *p = get_page_from_free_area(&z->free_area[order], MIGRATE_HIGHATOMIC);
            if (!p)
                continue;
            unsigned long size = pageblock_nr_pages;
            if (WARN_ON_ONCE(size > z->nr_reserved_highatomic))
                size = z->nr_reserved_highatomic;
            z->nr_reserved_highatomic -= size;
            int ret;
            if (order < pageblock_order) {
                ret = move_freepages_block(z, p, MIGRATE_HIGHATOMIC, ac->migratetype);
            } else {
                move_to_free_list(p, z, order, MIGRATE_HIGHATOMIC, ac->migratetype);
                change_pageblock_range(p, order, ac->migratetype);
                ret = 1;
            }
            WARN_ON_ONCE(ret == -1);
            if (ret > 0) {
                spin_unlock_irqrestore(&z->lock, flags);
                return true;
            }
        }
        spin_unlock_irqrestore(&z->lock, flags);
    }
    return false;
}

bool __zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int highest_zoneidx,
                         unsigned alloc_flags, long free_pages)
{
    long min = long(mark);
    free_pages -= (1l << order) - 1;
    if (alloc_flags & AL_RESERVES) {
        if (alloc_flags & AL_RESERVE_MIN) {
            min -= min / 2;
            if (alloc_flags & AL_NONBLOCKING)
                min -= min / 4;
        }
        if (alloc_flags & AL_OOM_VICTIM)
            min -= min / 2;
    } else {
        free_pages -= long(z->nr_free_highatomic);
    }
    if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
        return false;
    if (!order)
        return true;
    for (unsigned o = order; o < NR_PAGE_ORDERS; o++) {
        free_area *area = &z->free_area[o];
        if (!area->nr_free)
            continue;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
            if (!list_empty(&area->free_list[mt]))
                return true;
        if ((alloc_flags & (AL_ATOMIC_RESERVE | AL_OOM_VICTIM)) &&
            !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
            return true;
    }
    return false;
}

bool zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int highest_zoneidx, unsigned alloc_flags)
{
    return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, long(zone_page_state(z, NR_FREE_PAGES)));
}

void prep_compound_page(page *p, unsigned order)
{
    if (WARN_ON_ONCE(order == 0))
        return;
    unsigned long nr = 1ul << order;
    __SetPageHead(p);
    for (unsigned long i = 1; i < nr; i++) {
        page_word(p + i, 1) = (unsigned long)(p) | 1;
        p[i].mapping = reinterpret_cast<void *>(TAIL_MAPPING);
        p[i].private_ = 0;
    }
    p[1].flags = (p[1].flags & ~0xfful) | order;
    page_word(p + 1, 2) = (unsigned long)(-1); // large mapcount
    page_word(p + 1, 3) = 0;                 // mapped pages
    if (order >= 2) {
        INIT_LIST_HEAD(folio_deferred_list(reinterpret_cast<folio *>(p)));
        page_word(p + 2, 4) = (unsigned long)(-1); // entire mapcount
        page_word(p + 2, 5) = 0;                 // pins
    }
}

void prep_new_page(page *p, unsigned order, gfp_t gfp, unsigned alloc_flags)
{
    p->private_ = 0;
    if (!init_on_free && (init_on_alloc || (gfp & __GFP_ZERO)))
        zero_pages(p, order);
    if (order && (gfp & __GFP_COMP))
        prep_compound_page(p, order);
    // Pages taken from the reserves are marked so their users can hand them back early.
    page_word(p, 1) = (alloc_flags & AL_IGNORE_WMARKS) ? PAGE_PFMEMALLOC_MARK : 0;
}

namespace {

// The zones of the fallback list from zr on, in turn: the dirty limit, the watermarks, then a
// block taken from the first zone that allows it.
noinline page *get_page_from_zones(zoneref *zr, gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context *ac)
{
    pglist_data *last_pgdat = nullptr;
    bool last_dirty_ok = true;

    for (; zr->zone; zr = __next_zones_zonelist(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        zone *z = zr->zone;
        if (ac->spread_dirty_pages) {
            if (last_pgdat != z->zone_pgdat) {
                last_pgdat = z->zone_pgdat;
                last_dirty_ok = node_dirty_ok(last_pgdat);
            }
            if (!last_dirty_ok)
                continue;
        }
        if (!test_bit(ZONE_BELOW_HIGH, &z->flags)) {
            if (zone_watermark_fast(z, order, high_wmark_pages(z), ac->highest_zoneidx, alloc_flags))
                goto try_this_zone;
            set_bit(ZONE_BELOW_HIGH, &z->flags);
        }
        if (!zone_watermark_fast(z, order, wmark_pages(z, zone_watermarks(alloc_flags & AL_WMARK_MASK)),
                                 ac->highest_zoneidx, alloc_flags)) {
            if (!(alloc_flags & AL_IGNORE_WMARKS))
                continue;
        }
    try_this_zone:
        page *p = rmqueue(z, order, alloc_flags, ac->migratetype);
        if (p) {
            if (unlikely(alloc_flags & AL_ATOMIC_RESERVE))
                reserve_highatomic_pageblock(p, order, z);
            if (unlikely(test_bit(ZONE_BOOSTED_WATERMARK, &z->flags)) && (alloc_flags & AL_WAKE_KSWAPD)) {
                clear_bit(ZONE_BOOSTED_WATERMARK, &z->flags);
                wakeup_kswapd(z, 0, 0, zone_idx(z));
            }
            prep_new_page(p, order, gfp, alloc_flags);
            return p;
        }
    }
    return nullptr;
}

} // namespace

// Most requests are for one page, without the high-atomic reserve, and the first zone of the
// list is above its high watermark with a free page of the requested type (for a page cache
// page that will be dirtied, with its node within the dirty limit): those steps of
// get_page_from_zones are done here straight-line, with the rest of the fast watermark check,
// the claim and steal steps, the page checks and the other zones left to it (every step taken
// here before it is one it would take itself, in the same order).
namespace {

// The first attempt's flags: the low watermark, and kswapd woken when the request allows it.
__always_inline unsigned first_attempt_flags(gfp_t gfp) { return AL_WMARK_LOW | (gfp & AL_WAKE_KSWAPD); }

// get_page_from_zones for the first attempt, from its context alone: the zone reference and
// the flags are the ones get_page_from_freelist_inline started with, made again here, so that
// the fast path keeps nothing live across its calls for them.
noinline page *get_page_from_zones_first(gfp_t gfp, unsigned order, alloc_context *ac)
{
    return get_page_from_zones(ac->preferred_zoneref, gfp, order, first_attempt_flags(gfp), ac);
}

// The same with the context made again from the request (prepare_alloc_pages makes the same
// one each time): the fast path's context then never leaves its registers.
noinline page *get_page_from_zones_first_from(gfp_t gfp, unsigned order, const void *nodemask)
{
    alloc_context ac;
    prepare_alloc_pages(gfp, nodemask, &ac);
    return get_page_from_zones_first(gfp, order, &ac);
}

// The slow path after a failed first attempt, with the context made again from the request
// (the first attempt changes nothing in it).
noinline page *alloc_pages_slowpath_from(gfp_t gfp, unsigned order, const void *nodemask)
{
    alloc_context ac;
    prepare_alloc_pages(gfp, nodemask, &ac);
    // The slow path spreads no dirty pages.
    ac.spread_dirty_pages = false;
    return alloc_pages_slowpath(gfp, order, &ac);
}

// prepared: the first attempt (alloc_flags is first_attempt_flags(gfp)), with the context made
// by prepare_alloc_pages just before, so that its preferred zone reference is already the first
// the request may use (the walk from it would stop there).
__always_inline page *get_page_from_freelist_inline(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context *ac,
                                                    bool prepared = false)
{
    zoneref *zr = prepared ? ac->preferred_zoneref
                           : __next_zones_zonelist(ac->preferred_zoneref, ac->highest_zoneidx, ac->nodemask);
    // Anything but the usual order-0 page: the walk of the zones, which the first attempt makes
    // from its context alone.
    auto walk_zones = [&]() __attribute__((always_inline)) {
        return prepared ? get_page_from_zones_first_from(gfp, order, ac->nodemask)
                        : get_page_from_zones(zr, gfp, order, alloc_flags, ac);
    };
    if (order || (alloc_flags & AL_ATOMIC_RESERVE))
        return walk_zones();
    zone *z = zr->zone;
    if (unlikely(!z))
        return nullptr;
    if (ac->spread_dirty_pages && !node_dirty_ok(z->zone_pgdat))
        return walk_zones();
    long fast_free = long(zone_page_state(z, NR_FREE_PAGES));
    if (!(alloc_flags & AL_RESERVES))
        fast_free -= long(z->nr_free_highatomic);
    if (test_bit(ZONE_BELOW_HIGH, &z->flags) ||
        fast_free <= long(high_wmark_pages(z)) + z->lowmem_reserve[ac->highest_zoneidx])
        return walk_zones();
    page *p;
    if (unlikely(page_checks_enabled))
        return walk_zones();
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    // __rmqueue_smallest for order 0: a page of the order-0 lists, else a larger block split.
    p = get_page_from_free_area(&z->free_area[0], ac->migratetype);
    if (p) {
        del_page_from_free_list(p, z, 0);
        account_freepages(z, -1, ac->migratetype);
    } else {
        p = rmqueue_split_for_one_page(z, ac->migratetype);
    }
    if (unlikely(!p)) {
        spin_unlock_irqrestore(&z->lock, flags);
        return walk_zones();
    }
    __count_vm_events(vm_event_item(PGALLOC_NORMAL + page_zonenum(p)), 1);
    spin_unlock_irqrestore(&z->lock, flags);
    if (unlikely(test_bit(ZONE_BOOSTED_WATERMARK, &z->flags)) && (alloc_flags & AL_WAKE_KSWAPD)) {
        clear_bit(ZONE_BOOSTED_WATERMARK, &z->flags);
        wakeup_kswapd(z, 0, 0, zone_idx(z));
    }
    // Its private word is already 0: taking a block off its free list clears it.
    if (unlikely(!init_on_free && (init_on_alloc || (gfp & __GFP_ZERO))))
        zero_pages(p, 0);
    page_word(p, 1) = (alloc_flags & AL_IGNORE_WMARKS) ? PAGE_PFMEMALLOC_MARK : 0;
    return p;
}

} // namespace

page *get_page_from_freelist(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context *ac)
{
    return get_page_from_freelist_inline(gfp, order, alloc_flags, ac);
}

// ---- The entry points ----
//
// They live beside the fast path, which each one's first attempt takes in line.

namespace {

// An order above the largest: one warning (unless the caller asked for none) for both entries.
noinline page *order_too_large(gfp_t gfp)
{
    WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
    return nullptr;
}

// The bits of a request its allocation context is made from: the zone, the mobility and the
// spreading of dirty pages.
constexpr gfp_t context_gfp_bits = GFP_ZONEMASK | GFP_MOVABLE_MASK | __GFP_WRITE;

// with_ctx: gfp is the request already passed through the allocation mask and the task's
// scope (the caller checked the request as asked for), and ctx_gfp one with the same context
// bits (a constant lets the context fold).
__always_inline page *alloc_frozen_pages(gfp_t gfp, unsigned order, const void *nodemask, gfp_t ctx_gfp = 0,
                                         bool with_ctx = false)
{
    if (unlikely(order > MAX_PAGE_ORDER))
        return order_too_large(gfp);
    if (!with_ctx) {
        if (unlikely(arch_fail_page_alloc(gfp, order)))
            return nullptr;
        gfp = current_gfp_context(gfp & allocation_flag_mask);
        ctx_gfp = gfp;
    }
    alloc_context ac;
    prepare_alloc_pages(ctx_gfp, nodemask, &ac);
    page *p = get_page_from_freelist_inline(gfp, order, first_attempt_flags(gfp), &ac, true);
    if (likely(p))
        return p;
    return alloc_pages_slowpath_from(gfp, order, nodemask);
}

} // namespace

page *__alloc_frozen_pages_noprof(gfp_t gfp, unsigned order, int, const void *nodemask)
{
    return alloc_frozen_pages(gfp, order, nodemask);
}

namespace {

__always_inline page *alloc_counted_pages(gfp_t gfp, unsigned order, const void *nodemask, gfp_t ctx_gfp = 0,
                                          bool with_ctx = false)
{
    page *p = alloc_frozen_pages(gfp, order, nodemask, ctx_gfp, with_ctx);
    if (p)
        set_page_count(p, 1);
    return p;
}

} // namespace

// The frozen allocation in line: every page allocation comes through here.
page *__alloc_pages_noprof(gfp_t gfp, unsigned order, int, const void *nodemask)
{
    return alloc_counted_pages(gfp, order, nodemask);
}

// The same for the anonymous fault's page, with its request's constants folded in.
page *alloc_user_page()
{
    constexpr gfp_t gfp = GFP_HIGHUSER_MOVABLE;
    if (unlikely(arch_fail_page_alloc(gfp, 0)))
        return nullptr;
    // The allocation mask and a task's allocation scope leave the context bits of the request
    // alone unless the task pins pages (no movable pages then): its context is made from the
    // constant.
    gfp_t in_context = current_gfp_context(gfp & allocation_flag_mask);
    if (likely((in_context & context_gfp_bits) == (gfp & context_gfp_bits)))
        return alloc_counted_pages(in_context, 0, nullptr, gfp, true);
    return alloc_counted_pages(in_context, 0, nullptr, in_context, true);
}

} // namespace vorel
