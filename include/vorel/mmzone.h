// Zones, the node record and the memory map.  One node (node 0) with two zones: Normal (all
// low memory) and Movable (empty unless "kernelcore" or "movablecore" carve it out).  The
// memory model is flat: mem_map is indexed by page frame number.
#pragma once

#include <asm/page.h>
#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/mm_types.h>
#include <vorel/mutex.h>
#include <vorel/page-flags.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock.h>
#include <vorel/vmstat.h>
#include <vorel/wait.h>

namespace vorel {

struct ctl_table;

constexpr unsigned MAX_PAGE_ORDER = 10;
constexpr unsigned NR_PAGE_ORDERS = MAX_PAGE_ORDER + 1;
constexpr unsigned pageblock_order = 10;
constexpr unsigned long pageblock_nr_pages = 1ul << pageblock_order;
constexpr unsigned PAGE_ALLOC_COSTLY_ORDER = 3;

enum migratetype : int {
    MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RECLAIMABLE, MIGRATE_HIGHATOMIC, MIGRATE_TYPES,
    MIGRATE_PCPTYPES = MIGRATE_HIGHATOMIC,
};
extern const char *const migratetype_names[MIGRATE_TYPES];
extern bool page_group_by_mobility_disabled;

// The page-block bitmap: 4 bits per page block, bits 0-2 the migrate type, bit 3 the
// compaction skip bit.
constexpr unsigned NR_PAGEBLOCK_BITS = 4;
constexpr unsigned PB_migrate_skip = 3;
constexpr unsigned long MIGRATETYPE_MASK = 0x7;

enum zone_type : int { ZONE_NORMAL, ZONE_MOVABLE, MAX_NR_ZONES };
extern const char *const zone_names[MAX_NR_ZONES];

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, WMARK_PROMO, NR_WMARK };

struct free_area {
    list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free;
};

// Per-CPU page set: its sizes are computed and reported, but the one-CPU allocator never
// queues pages on it.
constexpr unsigned NR_PCP_LISTS = (PAGE_ALLOC_COSTLY_ORDER + 1) * MIGRATE_PCPTYPES;
constexpr u8 PCPF_PREV_FREE_HIGH_ORDER = 0x1;
constexpr u8 PCPF_FREE_HIGH_BATCH = 0x2;
struct per_cpu_pages {
    s32 count, high, high_min, high_max, batch;
    u8 flags;
    u8 alloc_factor;
    s16 free_count;
    list_head lists[NR_PCP_LISTS];
};
static_assert(sizeof(per_cpu_pages) == 120);

// Zone flags.
constexpr unsigned ZONE_BOOSTED_WATERMARK = 0;
constexpr unsigned ZONE_RECLAIM_ACTIVE = 1;
constexpr unsigned ZONE_BELOW_HIGH = 2;

struct pglist_data;

struct zone {
    unsigned long _watermark[NR_WMARK];
    unsigned long watermark_boost;
    unsigned long nr_reserved_highatomic;
    unsigned long nr_free_highatomic;
    long lowmem_reserve[MAX_NR_ZONES];
    pglist_data *zone_pgdat;
    per_cpu_pages *per_cpu_pageset;
    void *per_cpu_zonestats;
    int pageset_high_min, pageset_high_max, pageset_batch;
    unsigned long *pageblock_flags;
    unsigned long zone_start_pfn;
    atomic_t managed_pages;
    unsigned long spanned_pages;
    unsigned long present_pages;
    const char *name;
    bool initialized;
    spinlock_t lock;
    struct free_area free_area[NR_PAGE_ORDERS];
    unsigned long flags;
    // Compaction state.
    unsigned long free_scan_hint;
    unsigned long migrate_scan_hint[2]; // 0 for asynchronous runs, 1 for synchronous ones
    unsigned long migrate_scan_start, free_scan_start;
    unsigned int defer_considered, defer_shift;
    int failed_order;
    bool skip_hints_stale;
    bool contiguous;
    atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
    struct zone *zone;
    int zone_idx;
};
struct zonelist {
    zoneref _zonerefs[MAX_NR_ZONES + 1];
};

// The LRU lists of a node.  A list's index is also the offset of its counters among the node
// counters (NR_INACTIVE_ANON ...) and the zone counters (NR_ZONE_INACTIVE_ANON ...).
enum lru_list : unsigned {
    LRU_INACTIVE_ANON, LRU_ACTIVE_ANON, LRU_INACTIVE_FILE, LRU_ACTIVE_FILE, LRU_UNEVICTABLE, NR_LRU_LISTS,
};
constexpr unsigned LRU_ACTIVE = 1;
constexpr unsigned LRU_FILE = 2;

// One node's LRU lists (mm/lru_batches.cpp).  New folios go to a list's head, reclaim takes
// from its tail; the unevictable list is never linked (its folios are only counted, and their
// second link word holds the mlock count).  The costs say how much reclaim activity each side
// has caused; the workingset fields are the non-resident age and the refault snapshots.  The
// LRU lock, always taken with interrupts disabled, guards the lists, the costs and every move
// of a folio between lists.
struct lruvec {
    list_head lists[NR_LRU_LISTS];
    unsigned long anon_reclaim_cost;
    unsigned long file_reclaim_cost;
    atomic_t nonresident_age;
    unsigned long refaults[2]; // anon, file
    spinlock_t lru_lock;
    unsigned long flags; // LRUVEC_CGROUP_CONGESTED, LRUVEC_NODE_CONGESTED
};
// Reclaim found the lists' dirty pages all under writeback and marked for reclaim.
constexpr unsigned LRUVEC_CGROUP_CONGESTED = 0;
constexpr unsigned LRUVEC_NODE_CONGESTED = 1;

// Why reclaimers wait on a node: writeback, isolated pages, no progress, congestion.
enum vmscan_throttle_state : unsigned {
    VMSCAN_THROTTLE_WRITEBACK, VMSCAN_THROTTLE_ISOLATED, VMSCAN_THROTTLE_NOPROGRESS, VMSCAN_THROTTLE_CONGESTED,
    NR_VMSCAN_THROTTLE,
};

struct pglist_data {
    zone node_zones[MAX_NR_ZONES];
    zonelist node_zonelists[1];
    int nr_zones;
    page *node_mem_map;
    unsigned long node_start_pfn;
    unsigned long node_present_pages;
    unsigned long node_spanned_pages;
    int node_id;
    // The reclaim thread's wait, the throttled allocations' wait and the reclaim throttling
    // queues (one per reason).
    wait_queue_head kswapd_wait;
    wait_queue_head pfmemalloc_wait;
    wait_queue_head reclaim_wait[NR_VMSCAN_THROTTLE];
    // Reclaim thread state.
    void *kswapd;
    int kswapd_order;
    int kswapd_highest_zoneidx;
    atomic_t kswapd_failures; // failed balancing runs in a row (16 or more: hopeless)
    // Compaction thread state.
    void *kcompactd;
    int kcompactd_order;
    int kcompactd_zone_limit;
    bool proactive_trigger;
    wait_queue_head kcompactd_wait;
    unsigned long totalreserve_pages;
    lruvec __lruvec;
    // Reclaim throttling: the reclaimers waiting for writeback and the written-pages count when
    // the first of them began to wait.
    atomic_t nr_writeback_throttled;
    unsigned long nr_reclaim_start;
    unsigned long flags; // PGDAT_WRITEBACK
    void *per_cpu_nodestats;
    atomic_t vm_stat[NR_VM_NODE_STAT_ITEMS];
};
extern pglist_data contig_page_data;
// Node flag: many folios under writeback reach the tail of the LRU lists.
constexpr unsigned PGDAT_WRITEBACK = 0;
// Writeback completion while reclaimers wait for writeback on the node (mm/vmscan.cpp): counts
// the folio's pages in "nr_throttled_written" and wakes a waiter once more than 32 pages per
// waiter were written since the first began to wait.
void __acct_reclaim_writeback(pglist_data *pgdat, folio *f, int nr_throttled);
// Sleeps a little on the node's queue of the reason, until reclaim or writeback made progress
// (mm/vmscan.cpp); kernel threads and user workers other than the reclaim thread never wait.
void reclaim_throttle(pglist_data *pgdat, vmscan_throttle_state reason);

// Made odd by __build_all_zonelists for the time it rewrites the fallback list: an allocation
// that found nothing while the list changed tries again.
extern seqcount_t zonelist_update_seq;

// Zone counters: the zone's and the global one move together.
__always_inline void zone_page_state_add(long delta, zone *z, zone_stat_item item)
{
    atomic_add(int(delta), &z->vm_stat[item]);
    atomic_add(int(delta), &vm_zone_stat[item]);
}
__always_inline unsigned long zone_page_state(const zone *z, zone_stat_item item)
{
    long x = atomic_read(&z->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}
#define NODE_DATA(nid) (&::vorel::contig_page_data)

// The memory map.
extern page *mem_map;
extern unsigned long max_mapnr;
extern unsigned long max_low_pfn;
// The page frame of the shared zero page (recorded by mm_core_init).
extern unsigned long zero_pfn;
extern unsigned long min_low_pfn;
extern unsigned long max_pfn;
// The highest physical address of the DMA zone as the direct DMA allocator sees it: 16 MiB
// until paging set-up widens it to the whole 1 GiB DMA range.
extern u64 dma_zone_limit;
constexpr u64 DMA_ZONE_LIMIT_BOOT = 0xffffff;
constexpr u64 DMA_ZONE_LIMIT_PAGING = 0x3fffffff;
__always_inline unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - mem_map); }
page *pfn_to_page(unsigned long pfn); // out of line for the boot-memory hand-over
__always_inline page *pfn_page(unsigned long pfn) { return mem_map + pfn; }
// The direct map: the descriptor of a kernel address and the address of a descriptor's page.
__always_inline page *virt_to_page(const void *addr) { return pfn_page(__pa(reinterpret_cast<unsigned long>(addr)) >> PAGE_SHIFT); }
__always_inline void *page_address(const page *p) { return __va(phys_addr_t(page_to_pfn(p)) << PAGE_SHIFT); }
extern unsigned long memmap_start_pfn; // the first page frame the memory map covers
inline bool pfn_valid(unsigned long pfn) { return pfn - memmap_start_pfn < max_mapnr; }

__always_inline int page_zonenum(const page *p) { return int(p->flags >> ZONES_PGSHIFT); }
__always_inline zone *page_zone(const page *p) { return &contig_page_data.node_zones[page_zonenum(p)]; }
__always_inline zone *folio_zone(const folio *f) { return page_zone(&f->p); }
__always_inline pglist_data *folio_pgdat(const folio *) { return &contig_page_data; }
__always_inline int zone_idx(const zone *z) { return int(z - z->zone_pgdat->node_zones); }
__always_inline unsigned long zone_end_pfn(const zone *z) { return z->zone_start_pfn + z->spanned_pages; }
__always_inline bool zone_spans_pfn(const zone *z, unsigned long pfn)
{
    return z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z);
}
__always_inline unsigned long zone_managed_pages(const zone *z) { return u32(atomic_read(&z->managed_pages)); }
__always_inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
__always_inline bool managed_zone(const zone *z) { return zone_managed_pages(z) != 0; }
inline bool zone_is_empty(const zone *z) { return z->spanned_pages == 0; }
__always_inline unsigned long wmark_pages(const zone *z, zone_watermarks w) { return z->_watermark[w] + z->watermark_boost; }
__always_inline unsigned long min_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_MIN); }
__always_inline unsigned long low_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_LOW); }
__always_inline unsigned long high_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_HIGH); }

inline pglist_data *first_online_pgdat() { return &contig_page_data; }
inline pglist_data *next_online_pgdat(pglist_data *) { return nullptr; }
zone *next_zone(zone *z);
#define for_each_zone(z) for (z = ::vorel::contig_page_data.node_zones; z; z = ::vorel::next_zone(z))
#define for_each_populated_zone(z) for_each_zone(z) if (!::vorel::populated_zone(z)) {} else

zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, const void *nodes);
// The first entry of a list the request may use (one node: the node mask plays no part), the
// step of __next_zones_zonelist in line.
inline zoneref *first_zones_zonelist(zonelist *zl, int highest_zoneidx, const void *)
{
    zoneref *z = zl->_zonerefs;
    while (z->zone && z->zone_idx > highest_zoneidx)
        z++;
    return z;
}

// Totals.
extern atomic_t _totalram_pages;
inline unsigned long totalram_pages() { return u32(atomic_read(&_totalram_pages)); }
void totalram_pages_add(long count);
extern unsigned long totalreserve_pages;
extern unsigned long nr_kernel_pages, nr_all_pages;
unsigned long nr_free_zone_pages(int highest_idx);
unsigned long nr_free_buffer_pages();
bool has_managed_zone(int zone_idx);

// Page blocks.
unsigned long get_pfnblock_flags_mask(const page *p, unsigned long pfn, unsigned long mask);
int get_pfnblock_migratetype(const page *p, unsigned long pfn);
inline int get_pageblock_migratetype(const page *p) { return get_pfnblock_migratetype(p, page_to_pfn(p)); }
void set_pageblock_migratetype(page *p, int migratetype);
void change_pageblock_range(page *p, unsigned order, int migratetype);
bool get_pfnblock_bit(const page *p, unsigned long pfn, unsigned bit);
void set_pfnblock_bit(const page *p, unsigned long pfn, unsigned bit);
void clear_pfnblock_bit(const page *p, unsigned long pfn, unsigned bit);
int move_freepages_block(zone *z, page *p, int old_mt, int new_mt);
bool prep_move_freepages_block(zone *z, page *p, unsigned long *start_pfn, int *num_free, int *num_movable);
bool is_free_buddy_page(const page *p);
unsigned long __isolate_free_page(page *p, unsigned order);
void __putback_isolated_page(page *p, unsigned order, int mt);
void split_page(page *p, unsigned order);
void __free_pages_core(page *p, unsigned order, int context);
void free_reserved_page(page *p);
void adjust_managed_page_count(page *p, long count);
void reset_all_zones_managed_pages();

// Memory-map set-up (mm_init.cpp).
constexpr int MEMINIT_EARLY = 0;
constexpr int MEMINIT_HOTPLUG = 1;
void mm_core_init_early();
void mm_core_init();
// The page-allocator half of mm_core_init: fallback lists, init options, hand-over.
void mm_core_init_pages();
void page_alloc_init_late();
// The "Memory:" report of the late step: free and present memory and the image's sizes.
void mem_init_print_info();
// The image's section sizes for that report, a range nested in another counted once.
struct kernel_section_bounds;
struct kernel_sections {
    unsigned long text, data, rodata, init, bss;
};
void kernel_section_sizes(const kernel_section_bounds &b, kernel_sections *s);
void build_all_zonelists(pglist_data *pgdat);
void __build_all_zonelists(void *data);
void set_zone_contiguous(zone *z);
bool pfn_range_intersects_zones(int nid, unsigned long start_pfn, unsigned long nr_pages);
void __init_single_page(page *p, unsigned long pfn, unsigned long zone, int nid);
void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                       unsigned long zone_end_pfn, int context, void *altmap, int migratetype, bool isolate);
void init_currently_empty_zone(zone *z, unsigned long start_pfn, unsigned long size);
constexpr unsigned HASH_EARLY = 0x1;
constexpr unsigned HASH_ZERO = 0x2;
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
                              unsigned long low_limit, unsigned long high_limit);
extern void *high_memory;

// Page checks and initialisation on allocation and free.
extern bool init_on_alloc, init_on_free, page_checks_enabled;
int parse_kernelcore(const char *p);
int parse_movablecore(const char *p);
int parse_init_on_alloc(const char *p);
int parse_init_on_free(const char *p);
int parse_check_pages(const char *p);

// Watermarks, reserves and per-CPU set sizes (page_alloc.cpp).
extern int min_free_kbytes, user_min_free_kbytes, watermark_boost_factor, watermark_scale_factor;
extern int defrag_mode, percpu_pagelist_high_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
void setup_per_zone_wmarks();
void setup_per_zone_lowmem_reserve();
void calculate_totalreserve_pages();
void calculate_min_free_kbytes();
int init_per_zone_wmark_min();
// The handlers of vm.min_free_kbytes, watermark_scale_factor, lowmem_reserve_ratio and
// percpu_pagelist_high_fraction: the integer handler with the entry's bounds, then the sizes
// that follow from the new value are recomputed; a refused value leaves the old one.
int min_free_kbytes_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int watermark_scale_factor_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos);
int lowmem_reserve_ratio_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                        loff_t *ppos);
int percpu_pagelist_high_fraction_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                                 loff_t *ppos);
// The "vm" table of the page allocator (registered by page_alloc_init_late).
extern const ctl_table page_alloc_sysctl_table[6];
void setup_per_cpu_pageset();
void zone_pcp_update(zone *z, int cpu_online);
void setup_pcp_cacheinfo(unsigned cpu);
void drain_local_pages(zone *z);
void drain_all_pages(zone *z);
void __drain_all_pages(zone *z, bool force_all_cpus);
bool decay_pcp_high(zone *z, per_cpu_pages *pcp);
void zone_pcp_disable(zone *z);
void zone_pcp_enable(zone *z);
void zone_pcp_reset(zone *z);
int page_alloc_cpu_online(unsigned cpu);
int page_alloc_cpu_dead(unsigned cpu);
extern per_cpu_pages boot_pageset;
// Serialises the sizing of the per-CPU page sets (held from zone_pcp_disable to zone_pcp_enable).
extern mutex pcp_sizing_lock;

// Watermark checks.
bool __zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int highest_zoneidx,
                         unsigned alloc_flags, long free_pages);
bool zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int highest_zoneidx, unsigned alloc_flags);

// Allocation-failure report.
__printf(3, 4) void warn_alloc(gfp_t gfp_mask, const void *nodemask, const char *fmt, ...);
void bad_page(page *p, const char *reason);

} // namespace vorel
