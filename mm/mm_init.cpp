// The memory map: zone limits, the movable zone, node and zone sizes, the page descriptors and
// page-block bitmaps, the zone fallback list and the page-check options.
#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/cpuhotplug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/lru.h>
#include <vorel/memblock.h>
#include <vorel/pfn.h>
#include <vorel/string.h>

#include <vorel/math64.h>

#include "internal.h"

namespace vorel {

// Turns the ranges registered with memblock into one node's zones and an array of page records,
// and later releases the free memory to the page allocator. The early parameters only fill option
// variables. mm_core_init_early then fixes the zone limits, places the movable boundary, sizes the
// zones, allocates the array and fills in records and block types. mm_core_init_pages comes after
// it, building the fallback list and settling the options before memblock_free_all. The steps pass
// their results on through file-level frame numbers such as zone_movable_pfn, memmap_start_pfn and
// max_mapnr, so their order matters.
constinit unsigned long max_low_pfn, min_low_pfn, max_pfn{};
constinit u64 dma_zone_limit = DMA_ZONE_LIMIT_BOOT;
constinit unsigned long nr_kernel_pages, nr_all_pages{};
constinit void *high_memory{};
constinit unsigned long memmap_start_pfn{};
constinit bool mirrored_kernelcore{};

// The fields of a page record that do not start at zero, as __init_single_page leaves them.
__always_inline void init_page_fields(page *p, unsigned long flags)
{
    p->flags = flags;
    init_page_count(p);
    // The map count is biased by one: -1 stands for a page with no mappings.
    atomic_set(&p->_mapcount, -1);
    INIT_LIST_HEAD(&p->lru);
}

// The n records from first, each as __init_single_page leaves it with the flag word flags.  The
// boot initialises every record of both banks and of the hole between them: every record is the
// same eight words but for its list link, which points at itself, so one prepared record is
// copied into the run with only the link moved (a record is one cache line).
static_assert(offsetof(page, lru) == 4 && sizeof(page) == 8 * sizeof(u32), "the record fill's layout");
static void init_page_run(page *first, unsigned long n, unsigned long flags)
{
    page proto;
    __builtin_memset(&proto, 0, sizeof(proto));
    init_page_fields(&proto, flags);
    u32 words[8];
    __builtin_memcpy(words, &proto, sizeof(words));
    fill_linked_records(first, words, n);
}

namespace {

// Bounds in page frames, the upper one exclusive. Equal bounds mean an empty zone. The movable
// zone's pair stays 0, because its extent comes from zone_movable_pfn instead.
constinit unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES]{};
constinit unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES]{};
// First frame of the movable zone, or 0 when there is none. While the boundary is being placed it
// also serves as the running lower limit of the search.
constinit unsigned long zone_movable_pfn{};
// The sizes are held in pages. A percentage waits here until the total page count is known, and
// when nonzero it then replaces the size.
constinit unsigned long required_kernelcore, required_kernelcore_percent{};
constinit unsigned long required_movablecore, required_movablecore_percent{};
constinit bool check_pages_opt{};
// -1 means the option was not given, in which case mm_core_init_pages leaves the current setting
// alone.
constinit int init_on_alloc_opt = -1, init_on_free_opt = -1;

#define KERN_INFO_ "\001" "6"
#define KERN_WARN_ "\001" "4"
#define KERN_CONT_ "\001" "c"

// A size with an optional K, M or G suffix, or a percentage ("50%").
int cmdline_parse_core(const char *p, unsigned long *core, unsigned long *percent)
{
    if (!p || !*p)
        return -EINVAL;
    u64 v = 0;
    const char *s = p;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + u64(*s++ - '0');
    if (s == p)
        return -EINVAL;
    // The size in *core is not touched here. A size given later clears the percentage again, so it
    // is not overridden by it.
    if (*s == '%') {
        if (v > 100)
            _printk(KERN_WARN_ "Percentage value out of range (0-100): %llu\n", v);
        *percent = (unsigned long)(v);
        return 0;
    }
    int shift = 0;
    if (*s == 'G' || *s == 'g')
        shift = 30;
    else if (*s == 'M' || *s == 'm')
        shift = 20;
    else if (*s == 'K' || *s == 'k')
        shift = 10;
    // With 4 KiB pages, "512M" becomes 512 << 20 = 536870912 bytes and is stored as 131072 pages.
    // A number without a suffix is taken as bytes.
    v <<= shift;
    if ((v >> PAGE_SHIFT) > 0xffffffffull)
        _printk(KERN_WARN_ "Size does not fit in page frames: %llu\n", v);
    *core = (unsigned long)(v >> PAGE_SHIFT);
    *percent = 0;
    return 0;
}


// Gives the lowest start and highest end over all memory ranges, so holes between them are
// included. With no ranges both results are 0, and callers recognise a memoryless node by start
// and end being equal.
void get_pfn_range_for_nid(unsigned long *start_pfn, unsigned long *end_pfn)
{
    unsigned long this_start, this_end;
    int i, nid;
    *start_pfn = ~0ul;
    *end_pfn = 0;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &this_start, &this_end, &nid) {
        *start_pfn = min(*start_pfn, this_start);
        *end_pfn = max(*end_pfn, this_end);
    }
    if (*start_pfn == ~0ul)
        *start_pfn = 0;
}

// Starts from the full length and subtracts the part of each memory range that lies inside. For
// 100-200 with memory at 50-120 and 150-300 the result is 100 - 20 - 50 = 30. A range wholly
// outside clamps to zero length and changes nothing. The start must not exceed the end.
unsigned long absent_pages_in_range(unsigned long start, unsigned long end)
{
    unsigned long nr_absent = end - start, s, e;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid) {
        s = clamp(s, start, end);
        e = clamp(e, start, end);
        nr_absent -= e - s;
    }
    return nr_absent;
}

// Gives the lowest memory to the kernel's share and lets the movable zone begin where that share
// is used up. Any early return leaves zone_movable_pfn at the 0 its caller stored, meaning no
// movable zone. It needs the limits of ZONE_NORMAL to be set already.
void find_zone_movable_pfns_for_nodes()
{
    unsigned long totalpages = 0, start_pfn, end_pfn;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
        totalpages += end_pfn - start_pfn;

    // The mirror option takes precedence over any sizes given, and both ways out of this branch
    // leave the movable zone absent.
    if (mirrored_kernelcore) {
        if (!memblock_has_mirror()) {
            _printk(KERN_WARN_ "The system has no mirror memory, ignore kernelcore=mirror.\n");
            return;
        }
        // Only non-mirror memory at or above 4 GiB could start the movable zone.
        bool unmirrored = false;
        for (unsigned long r = 0; r < memblock.memory.count; r++)
            if (!(memblock.memory.regions[r].flags & MEMBLOCK_MIRROR))
                unmirrored = true;
        if (unmirrored)
            _printk(KERN_WARN_ "This configuration results in unmirrored kernel memory.\n");
        return;
    }
    // The product is formed in 64 bits because it can exceed a 32-bit long. For 50% of 262144
    // pages it is 50 * 262144 * 100 / 10000 = 131072.
    if (required_kernelcore_percent)
        required_kernelcore = (unsigned long)(div_u64(u64(required_kernelcore_percent) * totalpages * 100, 10000));
    if (required_movablecore_percent)
        required_movablecore = (unsigned long)(div_u64(u64(required_movablecore_percent) * totalpages * 100, 10000));
    // A movable size is turned into the kernel share it leaves over, and the larger of the two
    // kernel shares wins. With 262144 pages in total, 1024-page blocks and movablecore at 100000
    // pages, rounding gives 100352 and the kernel keeps at least 161792. The cap at totalpages
    // keeps the subtraction from wrapping.
    if (required_movablecore) {
        required_movablecore = ALIGN(required_movablecore, pageblock_nr_pages);
        required_movablecore = min(totalpages, required_movablecore);
        unsigned long corepages = totalpages - required_movablecore;
        required_kernelcore = max(required_kernelcore, corepages);
    }
    // The share is zero when no option was given, or when movablecore alone covers all memory. A
    // share of everything leaves nothing to be movable.
    if (!required_kernelcore || required_kernelcore >= totalpages)
        return;

    unsigned long kernelcore_remaining = required_kernelcore;
    unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[ZONE_NORMAL];
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
        // Counts off the kernel's share range by range, skipping holes. With ranges 0-100 and
        // 200-400 and a share of 150 pages, the first range supplies 100 and moves the boundary to
        // 100, then the second supplies 50 and moves it to 250.
        start_pfn = max(start_pfn, zone_movable_pfn);
        if (start_pfn >= end_pfn)
            continue;
        // Memory below ZONE_NORMAL cannot become movable, so it is charged to the kernel's share
        // first. The min keeps the unsigned remainder from wrapping below zero.
        if (start_pfn < usable_startpfn) {
            unsigned long below = min(end_pfn, usable_startpfn) - start_pfn;
            kernelcore_remaining -= min(below, kernelcore_remaining);
            if (end_pfn <= usable_startpfn)
                continue;
            start_pfn = usable_startpfn;
        }
        unsigned long size_pages = min(end_pfn - start_pfn, kernelcore_remaining);
        zone_movable_pfn = start_pfn + size_pages;
        kernelcore_remaining -= size_pages;
        if (!kernelcore_remaining)
            break;
    }
    // Migrate types are kept per page block, so the boundary is rounded up to keep a block from
    // being split between two zones. The kernel's share may grow slightly as a result.
    zone_movable_pfn = ALIGN(zone_movable_pfn, pageblock_nr_pages);
    unsigned long node_start, node_end;
    get_pfn_range_for_nid(&node_start, &node_end);
    // Rounding can push the boundary to or past the last frame, which leaves no room for a movable
    // zone.
    if (zone_movable_pfn >= node_end)
        zone_movable_pfn = 0;
}

// Clips the node to one zone and returns its length with holes included. For a node at 1000-9000
// with the movable boundary at 6000, ZONE_NORMAL gets 1000-6000 and the movable zone 6000-9000. An
// empty result is reported as 0 with both bounds 0.
unsigned long zone_spanned_pages(int zt, unsigned long node_start, unsigned long node_end,
                                 unsigned long *zone_start, unsigned long *zone_end)
{
    *zone_start = *zone_end = 0;
    if (node_start == node_end)
        return 0;
    if (zt == ZONE_MOVABLE) {
        if (!zone_movable_pfn)
            return 0;
        *zone_start = zone_movable_pfn;
        *zone_end = min(node_end, arch_zone_highest_possible_pfn[ZONE_NORMAL]);
    } else {
        *zone_start = clamp(node_start, arch_zone_lowest_possible_pfn[zt], arch_zone_highest_possible_pfn[zt]);
        *zone_end = clamp(node_end, arch_zone_lowest_possible_pfn[zt], arch_zone_highest_possible_pfn[zt]);
        if (zone_movable_pfn) {
            if (*zone_start < zone_movable_pfn && *zone_end > zone_movable_pfn)
                *zone_end = zone_movable_pfn;
            else if (*zone_start >= zone_movable_pfn)
                *zone_start = *zone_end;
        }
    }
    if (*zone_end <= *zone_start) {
        *zone_start = *zone_end = 0;
        return 0;
    }
    return *zone_end - *zone_start;
}

// Spanned counts include holes and present counts do not. The sum of the spans later serves as the
// node's length in alloc_node_mem_map, which holds because ZONE_NORMAL ends exactly where the
// movable zone begins.
void calculate_node_totalpages(pglist_data *pgdat, unsigned long node_start, unsigned long node_end)
{
    unsigned long totalpages = 0, realtotalpages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        unsigned long zs, ze;
        unsigned long spanned = zone_spanned_pages(i, node_start, node_end, &zs, &ze);
        unsigned long absent = spanned ? absent_pages_in_range(zs, ze) : 0;
        z->zone_start_pfn = spanned ? zs : 0;
        z->spanned_pages = spanned;
        z->present_pages = spanned - absent;
        totalpages += spanned;
        realtotalpages += spanned - absent;
    }
    pgdat->node_spanned_pages = totalpages;
    pgdat->node_present_pages = realtotalpages;
}

void alloc_node_mem_map(pglist_data *pgdat)
{
    if (!pgdat->node_spanned_pages)
        return;
    // Both ends are widened to whole page blocks. With 1024-page blocks, a node at 1500-5000 gets
    // records for 1024-5120, which is 4096 records of 32 bytes, or 131072 bytes.
    unsigned long start = ALIGN_DOWN(pgdat->node_start_pfn, pageblock_nr_pages);
    unsigned long end = ALIGN(pgdat->node_start_pfn + pgdat->node_spanned_pages, pageblock_nr_pages);
    long size = long((end - start) * sizeof(page));
    // The raw variant does not clear the memory, so the records hold nothing meaningful until
    // init_all_memmaps writes them.
    void *map = memblock_alloc_try_nid_raw(phys_addr_t(size), 32, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
                                           pgdat->node_id);
    if (!map)
        panic("Failed to allocate %ld bytes for node %d memory map\n", size, pgdat->node_id);
    memmap_boot_pages_add(long(DIV_ROUND_UP((unsigned long)(size), (unsigned long)(PAGE_SIZE))));
    memmap_start_pfn = start;
    // The pointer is biased by the first frame so that mem_map can be indexed directly by frame
    // number.
    mem_map = static_cast<page *>(map) - start;
    pgdat->node_mem_map = mem_map + pgdat->node_start_pfn;
    // This is a count of records measured from memmap_start_pfn, not a frame number.
    max_mapnr = end - start;
}

void setup_usemap(zone *z)
{
    // The zone's offset into its first block has to be counted too. With 1024-page blocks, 1000
    // pages starting at frame 1500 touch two blocks: 476 + 1000 = 1476 rounds up to 2048, whereas
    // 1000 alone would yield one block.
    unsigned long size = z->spanned_pages + (z->zone_start_pfn & (pageblock_nr_pages - 1));
    size = ALIGN(size, pageblock_nr_pages);
    unsigned long bits = (size >> pageblock_order) * NR_PAGEBLOCK_BITS;
    long bytes = long(ALIGN(bits, 32ul) / 8);
    z->pageblock_flags = static_cast<unsigned long *>(
        memblock_alloc_try_nid(phys_addr_t(bytes), 32, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, 0));
    if (!z->pageblock_flags)
        panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", bytes, z->name, 0);
}

void free_area_init_core(pglist_data *pgdat)
{
    lruvec_init(&pgdat->__lruvec);
    atomic_set(&pgdat->nr_writeback_throttled, 0);
    pgdat->nr_reclaim_start = 0;
    pgdat->per_cpu_nodestats = nullptr;
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        zone *z = &pgdat->node_zones[j];
        // Nothing has been freed to the allocator yet, so the present count stands in. The
        // fallback list is built before memblock_free_all and takes in only zones with managed
        // pages.
        atomic_set(&z->managed_pages, int(z->present_pages));
        // Must precede init_currently_empty_zone, which reaches the node through this pointer.
        z->zone_pgdat = pgdat;
        z->name = zone_names[j];
        spin_lock_init(&z->lock);
        zone_pcp_init(z);
        if (!z->spanned_pages)
            continue;
        setup_usemap(z);
        init_currently_empty_zone(z, z->zone_start_pfn, z->spanned_pages);
    }
}

void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone_id, int nid)
{
    // The records stop where the memory map ends.
    unsigned long pgcnt = 0;
    if (spfn < epfn && spfn - memmap_start_pfn < max_mapnr)
        pgcnt = min(epfn, memmap_start_pfn + max_mapnr) - spfn;
    // Frames in a hole still have records. The reserved bit marks them as not available for
    // allocation.
    init_page_run(pfn_page(spfn), pgcnt, ((unsigned long)(zone_id) << ZONES_PGSHIFT) | (1ul << PG_reserved));
    if (pgcnt)
        _printk(KERN_INFO_ "On node %d, zone %s: %lld pages in unavailable ranges\n", nid, zone_names[zone_id],
                (long long)pgcnt);
}

void init_all_memmaps()
{
    phys_addr_t start, end;
    u64 i;
    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
        // Rounding inwards counts only whole free pages. With 4 KiB pages, 0x1800-0x5000 covers
        // frames 2 to 4, so 3 pages.
        unsigned long s = PFN_UP(start), e = PFN_DOWN(end);
        if (s < e) {
            nr_all_pages += e - s;
            nr_kernel_pages += e - s;
        }
    }

    unsigned long start_pfn, end_pfn = 0, hole_pfn = 0;
    int r, nid, zone_id = 0;
    // Each range is cut at the zone borders, so one that crosses the movable boundary is
    // initialised in two pieces. hole_pfn is the end of the last piece, and this works only
    // because ranges and zones are visited in ascending order.
    for_each_mem_pfn_range(r, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
        for (int j = 0; j < MAX_NR_ZONES; j++) {
            zone *z = &contig_page_data.node_zones[j];
            if (!populated_zone(z))
                continue;
            unsigned long s = clamp(start_pfn, z->zone_start_pfn, zone_end_pfn(z));
            unsigned long e = clamp(end_pfn, z->zone_start_pfn, zone_end_pfn(z));
            if (s >= e)
                continue;
            memmap_init_range(e - s, 0, (unsigned long)(j), s, zone_end_pfn(z), MEMINIT_EARLY, nullptr,
                              MIGRATE_MOVABLE, false);
            // A hole takes the zone of the memory that follows it. The tail after the last range
            // takes the zone of the last piece.
            if (hole_pfn < s)
                init_unavailable_range(hole_pfn, s, j, 0);
            hole_pfn = e;
            zone_id = j;
        }
    }
    // Relies on the iterator leaving end_pfn at the end of the last range once the loop is done.
    end_pfn = ALIGN(end_pfn, pageblock_nr_pages);
    if (hole_pfn < end_pfn)
        init_unavailable_range(hole_pfn, end_pfn, zone_id, 0);
    if (!high_memory)
        high_memory = __va(memblock_end_of_DRAM());
}

} // namespace

int parse_kernelcore(const char *p)
{
    if (p && !strcmp(p, "mirror")) {
        mirrored_kernelcore = true;
        return 0;
    }
    return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}

int parse_movablecore(const char *p) { return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent); }

int parse_init_on_alloc(const char *p)
{
    bool v;
    int ret = kstrtobool(p, &v);
    // A value that does not parse leaves the option at -1, as if it had not been given.
    if (!ret)
        init_on_alloc_opt = v;
    return ret;
}

int parse_init_on_free(const char *p)
{
    bool v;
    int ret = kstrtobool(p, &v);
    if (!ret)
        init_on_free_opt = v;
    return ret;
}

int parse_check_pages(const char *p) { return kstrtobool(p, &check_pages_opt); }

// The memory options of the command line (early: the memory map is built before the normal pass).
static int early_kernelcore(char *p) { return parse_kernelcore(p); }
static int early_movablecore(char *p) { return parse_movablecore(p); }
static int early_init_on_alloc(char *p) { return parse_init_on_alloc(p); }
static int early_init_on_free(char *p) { return parse_init_on_free(p); }
static int early_check_pages(char *p) { return parse_check_pages(p); }
early_param("check_pages", early_check_pages);
early_param("init_on_free", early_init_on_free);
early_param("init_on_alloc", early_init_on_alloc);
early_param("movablecore", early_movablecore);
early_param("kernelcore", early_kernelcore);

// The single-record counterpart of init_page_run. Both go through init_page_fields, so a field
// with a nonzero start value belongs there for the two to stay alike.
void __init_single_page(page *p, unsigned long, unsigned long zone_id, int)
{
    __builtin_memset(p, 0, sizeof(*p));
    init_page_fields(p, zone_id << ZONES_PGSHIFT);
}

void memmap_init_range(unsigned long size, int nid, unsigned long zone_id, unsigned long start_pfn,
                       unsigned long, int context, void *, int migratetype, bool isolate)
{
    unsigned long end_pfn = start_pfn + size;
    if (max_pfn < end_pfn)
        max_pfn = end_pfn;
    if (start_pfn < end_pfn)
        init_page_run(pfn_page(start_pfn), end_pfn - start_pfn, zone_id << ZONES_PGSHIFT);
    // The type is set after the run is filled, because the fill overwrites whole records.
    if (context == MEMINIT_HOTPLUG)
        for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++)
            page_type_set(pfn_page(pfn), PGTY_offline);
    // Only blocks whose first frame lies in the range get a type. With 1024-page blocks, 1500-5000
    // sets those at 2048, 3072 and 4096, and the partial block at the front is left as it was.
    for (unsigned long pfn = ALIGN(start_pfn, pageblock_nr_pages); pfn < end_pfn; pfn += pageblock_nr_pages)
        init_pageblock_migratetype(pfn_page(pfn), migratetype, isolate);
}

void init_currently_empty_zone(zone *z, unsigned long start_pfn, unsigned long size)
{
    pglist_data *pgdat = z->zone_pgdat;
    // nr_zones is one more than the highest index in use, not a count of the populated zones.
    int idx = zone_idx(z) + 1;
    if (idx > pgdat->nr_zones)
        pgdat->nr_zones = idx;
    z->zone_start_pfn = start_pfn;
    for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
        for (int t = 0; t < MIGRATE_TYPES; t++)
            INIT_LIST_HEAD(&z->free_area[o].free_list[t]);
        z->free_area[o].nr_free = 0;
    }
    // The compaction scanners' restart positions: the zone's two ends.
    z->migrate_scan_hint[0] = z->migrate_scan_hint[1] = start_pfn;
    // Points at the first frame of the zone's last block: with 1024-page blocks, start 1000 and
    // size 3000 give 3999 rounded down to 3072. A size of 0 would place the hint before the zone.
    if (size)
        z->free_scan_hint = ALIGN_DOWN(start_pfn + size - 1, pageblock_nr_pages);
    z->initialized = true;
}

void mm_core_init_early()
{
    pglist_data *pgdat = &contig_page_data;
    // A limit set earlier is kept, and the end of memory is only the default.
    if (!max_low_pfn)
        max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());
    unsigned long start_pfn = PFN_DOWN(memblock_start_of_DRAM());

    arch_zone_lowest_possible_pfn[ZONE_NORMAL] = start_pfn;
    arch_zone_highest_possible_pfn[ZONE_NORMAL] = max_low_pfn;
    arch_zone_lowest_possible_pfn[ZONE_MOVABLE] = arch_zone_highest_possible_pfn[ZONE_MOVABLE] = 0;

    _printk(KERN_INFO_ "Zone ranges:\n");
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        _printk(KERN_INFO_ "  %-8s ", zone_names[i]);
        if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
            _printk(KERN_CONT_ "empty\n");
        else
            _printk(KERN_CONT_ "[mem %#018Lx-%#018Lx]\n", (unsigned long long)PFN_PHYS(arch_zone_lowest_possible_pfn[i]),
                    (unsigned long long)PFN_PHYS(arch_zone_highest_possible_pfn[i]) - 1);
    }

    zone_movable_pfn = 0;
    find_zone_movable_pfns_for_nodes();
    _printk(KERN_INFO_ "Movable zone start for each node\n");
    if (zone_movable_pfn)
        _printk(KERN_INFO_ "  Node %d: %#018Lx\n", 0, (unsigned long long)PFN_PHYS(zone_movable_pfn));

    _printk(KERN_INFO_ "Early memory node ranges\n");
    unsigned long s, e;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid)
        _printk(KERN_INFO_ "  node %3d: [mem %#018Lx-%#018Lx]\n", nid, (unsigned long long)PFN_PHYS(s),
                (unsigned long long)PFN_PHYS(e) - 1);

    // The one node.
    WARN_ON(pgdat->nr_zones || pgdat->kswapd_highest_zoneidx);
    unsigned long node_start, node_end;
    get_pfn_range_for_nid(&node_start, &node_end);
    pgdat->node_id = 0;
    init_waitqueue_head(&pgdat->kswapd_wait);
    init_waitqueue_head(&pgdat->pfmemalloc_wait);
    for (wait_queue_head &wq : pgdat->reclaim_wait)
        init_waitqueue_head(&wq);
    init_waitqueue_head(&pgdat->kcompactd_wait);
    pgdat->node_start_pfn = node_start;
    if (node_start == node_end)
        _printk(KERN_INFO_ "Initmem setup node %d as memoryless\n", 0);
    else
        _printk(KERN_INFO_ "Initmem setup node %d [mem %#018Lx-%#018Lx]\n", 0, (unsigned long long)PFN_PHYS(node_start),
                (unsigned long long)PFN_PHYS(node_end) - 1);
    // The order is fixed. The spans size both the record array and the block bitmaps, and
    // init_all_memmaps writes to both.
    calculate_node_totalpages(pgdat, node_start, node_end);
    alloc_node_mem_map(pgdat);
    free_area_init_core(pgdat);
    init_all_memmaps();
}

// The count is odd during a rewrite, so a reader that overlaps one can detect it and retry.
constinit seqcount_t zonelist_update_seq = SEQCNT_ZERO(zonelist_update_seq);

// The fallback list: the zones with managed pages, highest index first.
static void build_zonelists(pglist_data *pgdat)
{
    zoneref *zr = pgdat->node_zonelists[0]._zonerefs;
    for (int zt = MAX_NR_ZONES - 1; zt >= 0; zt--) {
        zone *z = &pgdat->node_zones[zt];
        // Skipped zones leave no gap, and the null entry written after the loop ends the list.
        if (managed_zone(z))
            *zr++ = {z, zt};
    }
    *zr = {nullptr, 0};
}

// Rewrites the list with interrupts off inside the write side of the sequence counter;
// messages printed meanwhile are deferred, as the console may allocate.
void __build_all_zonelists(void *)
{
    unsigned long flags;
    // Interrupts go off before the count turns odd. A handler on this CPU that read the list in
    // between would otherwise wait for a writer it had itself interrupted.
    local_irq_save(flags);
    __printk_deferred_enter();
    write_seqcount_begin(&zonelist_update_seq);
    build_zonelists(&contig_page_data);
    write_seqcount_end(&zonelist_update_seq);
    __printk_deferred_exit();
    local_irq_restore(flags);
}

void build_all_zonelists(pglist_data *)
{
    pglist_data *pgdat = &contig_page_data;
    __build_all_zonelists(nullptr);

    unsigned long vm_total_pages = nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE));
    // Grouping needs at least one block for each migrate type. With 1024-page blocks and six
    // types, for example, it is switched off below 6144 pages.
    page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
    if (page_group_by_mobility_disabled) {
        // Every page block becomes Unmovable.
        for (zone *z = pgdat->node_zones; z; z = next_zone(z))
            for (unsigned long pfn = z->zone_start_pfn; populated_zone(z) && pfn < zone_end_pfn(z);
                 pfn += pageblock_nr_pages) {
                // The first block may begin before the zone, and then the zone's own first frame
                // stands for it. With 1024-page blocks and a zone starting at 1500, the first pass
                // uses 1500 because 1024 lies outside, and the next turns 2524 into 2048.
                page *p = pfn_page(ALIGN_DOWN(pfn, pageblock_nr_pages) < z->zone_start_pfn ? pfn : ALIGN_DOWN(pfn, pageblock_nr_pages));
                // Blocks with a type from MIGRATE_PCPTYPES upwards keep it.
                if (get_pageblock_migratetype(p) < MIGRATE_PCPTYPES)
                    set_pageblock_migratetype(p, MIGRATE_UNMOVABLE);
            }
    }
    _printk(KERN_INFO_ "Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
            page_group_by_mobility_disabled ? "off" : "on", long(vm_total_pages));
}

void mm_core_init_pages()
{
    build_all_zonelists(nullptr);
    // The per-CPU page lists follow CPUs coming and going; the boot CPU's are already set up.
    cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp", page_alloc_cpu_online, page_alloc_cpu_dead);
    if (init_on_alloc_opt >= 0)
        init_on_alloc = init_on_alloc_opt;
    if (init_on_free_opt >= 0)
        init_on_free = init_on_free_opt;
    // Either clearing option turns the page checks on as well, even without check_pages.
    page_checks_enabled = init_on_alloc || init_on_free || check_pages_opt;
    _printk(KERN_INFO_ "mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off", init_on_alloc ? "on" : "off",
            init_on_free ? "on" : "off");
    if (init_on_free)
        _printk(KERN_INFO_ "mem auto-init: clearing system memory may take some time...\n");
    // Comes last because the fallback list and the clearing and checking settings must be in place
    // before pages enter the allocator.
    memblock_free_all();
}

// Sets the flag only if the first and last frame of every block in the zone are valid and belong
// to it. An early return leaves the flag unchanged.
void set_zone_contiguous(zone *z)
{
    unsigned long block_start = z->zone_start_pfn;
    // Adding 1 makes an already aligned start advance to the next border: with 1024-page blocks
    // both 1024 and 1500 give 2048.
    unsigned long block_end = ALIGN(block_start + 1, pageblock_nr_pages);
    for (; block_start < zone_end_pfn(z); block_start = block_end, block_end += pageblock_nr_pages) {
        block_end = min(block_end, zone_end_pfn(z));
        if (!pfn_valid(block_start) || !pfn_valid(block_end - 1))
            return;
        if (page_zone(pfn_page(block_start)) != z || page_zone(pfn_page(block_end - 1)) != z)
            return;
    }
    z->contiguous = true;
}

// True when the range overlaps at least two populated zones. With zones 0-6000 and 6000-9000, 1000
// pages from 5000 touch only the first, while 1001 pages reach both.
bool pfn_range_intersects_zones(int, unsigned long start_pfn, unsigned long nr_pages)
{
    int n = 0;
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z) && start_pfn < zone_end_pfn(z) && z->zone_start_pfn < start_pfn + nr_pages)
            n++;
    return n >= 2;
}

// /sys/kernel/mm: the parent of the memory code's directories.
constinit kobject *mm_kobj = nullptr;

static int mm_sysfs_init()
{
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    return mm_kobj ? 0 : -ENOMEM;
}
// mm_kobj is null until this level has run, and stays null if the creation fails, so code that
// adds directories under it has to run later.
postcore_initcall(mm_sysfs_init);

} // namespace vorel
