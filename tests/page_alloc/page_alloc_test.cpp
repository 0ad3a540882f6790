// The buddy allocator booted over the hosted RAM map: boot lines, invariants under random
// sequences, watermarks, fallback, the high-atomic reserve, bad pages and the reports.
#include <cstdarg>
#include <gtest/gtest.h>

#include <random>

extern "C" {
#include <libfdt.h>
}

#include <hosted/memory.h>
#include <vorel/gfp.h>
#include <vorel/jiffies.h>
#include <vorel/sprintf.h>

#include "../../mm/internal.h"
#include "support.h"

using namespace vorel;

// Drives a booted allocator through its public calls and some internal ones, then compares the
// outcome with zone counters, page descriptors and console text. patest::boot sets up the zones
// and returns the boot text, so a memory map or a command line has to be chosen before or with
// that call. Later output collects in patest::log, which tests clear just before the step whose
// text they match. Tests that compare free-page totals first call drain_all_pages, because pages
// cached per CPU are missing from the buddy counts. patest::check_invariants returns an empty
// string when the allocator's records agree, and tests repeat it after changes that split, merge
// or retype blocks.
TEST(PageAllocBoot, ConsoleMapLines)
{
    std::string out = patest::boot();
    EXPECT_NE(out.find("Zone ranges:\n"
              "  Normal   [mem 0x0000000000000000-0x0000000013ffffff]\n"
              "Movable zone start for each node\n"
              "Early memory node ranges\n"
              "  node   0: [mem 0x0000000000000000-0x00000000017fffff]\n"
              "  node   0: [mem 0x0000000010000000-0x0000000013ffffff]\n"
              "Initmem setup node 0 [mem 0x0000000000000000-0x0000000013ffffff]\n"
              "On node 0, zone Normal: 59392 pages in unavailable ranges\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Built 1 zonelists, mobility grouping on.  Total pages: 22528\n"), std::string::npos);
    EXPECT_NE(out.find("mem auto-init: stack:off, heap alloc:off, heap free:off\n"), std::string::npos);
    // The zone spans both banks and the hole between them: 0x14000 = 81920 page frames. The banks
    // hold 6144 + 16384 = 22528 pages, which leaves the 59392 unavailable pages printed above.
    EXPECT_EQ(max_mapnr, 81920u);
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    EXPECT_EQ(z->spanned_pages, 81920u);
    EXPECT_EQ(z->present_pages, 22528u);
    // Frame 0x1800 is the first one past the lower bank. It has a descriptor although no memory
    // backs it, and the reserved flag keeps it apart from allocatable pages.
    EXPECT_TRUE(PageReserved(pfn_page(0x1800)));
    EXPECT_EQ(patest::check_invariants(), "");
    // During boot the mask lacks the bits 0xcc0 (0x1ffffff - 0x1fff33f). gfp_allow_all adds them,
    // so a test that needs requests to act on those bits has to call it after patest::boot.
    EXPECT_EQ(allocation_flag_mask, 0x1fff33fu);
    gfp_allow_all();
    EXPECT_EQ(allocation_flag_mask, 0x1ffffffu);
}

// Half of the 22528 present pages is 11264. The lower bank supplies 6144 of them, so 5120 (0x1400)
// come from the upper bank, which starts at frame 0x10000. The Movable zone therefore begins at
// frame 0x11400, address 0x11400000.
TEST(PageAllocBoot, KernelcoreHalf)
{
    std::string out = patest::boot("kernelcore=50%");
    EXPECT_NE(out.find("Movable zone start for each node\n  Node 0: 0x0000000011400000\n"), std::string::npos) << out;
    EXPECT_TRUE(populated_zone(&contig_page_data.node_zones[ZONE_MOVABLE]));
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAlloc, RandomSequencesKeepInvariants)
{
    patest::boot();
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    // Empties the per-CPU lists so that free0 counts every free page. The same drain comes before
    // the final comparison; without both, cached pages would look like a leak.
    drain_all_pages(nullptr);
    unsigned long free0 = zone_page_state(z, NR_FREE_PAGES);
    // The fixed seed replays the same sequence on each run, so the step number printed by a failed
    // check is enough to find the failing operation again.
    std::mt19937 rng(12345);
    std::vector<std::pair<page *, unsigned>> held;
    for (int step = 0; step < 4000; step++) {
        // With pages held, about two steps in three allocate, so memory fills up and requests
        // start to compete for blocks. An empty list forces an allocation, which also keeps the
        // modulo by held.size() below from dividing by zero.
        if (held.empty() || rng() % 3) {
            unsigned order = rng() % 11;
            gfp_t gfp = (rng() & 1) ? GFP_KERNEL : GFP_HIGHUSER_MOVABLE;
            if (rng() % 4 == 0)
                gfp |= __GFP_RECLAIMABLE;
            // A null result is a normal outcome here, since large orders run out as pages pile up.
            // Only successes are recorded, each with its order, because __free_pages must be given
            // the order that was allocated.
            page *p = alloc_pages(gfp | __GFP_NOWARN, order);
            if (p)
                held.push_back({p, order});
        } else {
            size_t i = rng() % held.size();
            __free_pages(held[i].first, held[i].second);
            held.erase(held.begin() + long(i));
        }
        // Checks at steps 0, 500 and so on up to 3500, which narrows a failure to 500 operations
        // without walking the whole zone at each step.
        if (step % 500 == 0)
            ASSERT_EQ(patest::check_invariants(), "") << step;
    }
    for (auto &h : held)
        __free_pages(h.first, h.second);
    ASSERT_EQ(patest::check_invariants(), "");
    // Everything merged back: as many pages are free as before.
    drain_all_pages(nullptr);
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), free0);
}

TEST(PageAlloc, MergeAndOrderTenCounter)
{
    patest::boot();
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    unsigned long blocks = zone_page_state(z, NR_FREE_PAGES_BLOCKS);
    page *p = alloc_pages(GFP_KERNEL, 10);
    ASSERT_TRUE(p);
    // NR_FREE_PAGES_BLOCKS counts pages that sit in free order-10 blocks, so taking one such block
    // lowers it by 1024 and not by 1.
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES_BLOCKS), blocks - 1024);
    // Turns the one order-10 allocation into 1024 order-0 pages with a reference each. The
    // single-page frees below depend on this.
    split_page(p, 10);
    // Freed downwards, page 3 waits alone, page 2 joins it as an order-1 block at p + 2, page 1
    // waits, and page 0 joins page 1 and then the pair above. The result is one free order-2 block
    // headed by p, whose private_ holds the order.
    for (int i = 3; i >= 0; i--)
        __free_pages(p + i, 0);
    EXPECT_TRUE(PageBuddy(p));
    EXPECT_EQ(p->private_, 2u);
    // Freeing the other 1020 pages lets the merges climb to order 10. The block counter regains
    // its 1024 pages only when the last piece joins.
    for (int i = 4; i < 1024; i++)
        __free_pages(p + i, 0);
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES_BLOCKS), blocks);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAlloc, FreeUpperPartsWhenFirstPageHeld)
{
    patest::boot();
    page *p = alloc_pages(GFP_KERNEL, 2);
    ASSERT_TRUE(p);
    // The extra reference makes the count 2, so the free below drops it to 1 and the first page
    // has to stay allocated.
    get_page(p);
    __free_pages(p, 2);
    // The order-2 group is given back in halves from the top: pages 2 and 3 as an order-1 block,
    // then page 1 as order 0. Page p is left as a single page, which is why the last free uses
    // order 0.
    EXPECT_TRUE(PageBuddy(p + 2) && p[2].private_ == 1);
    EXPECT_TRUE(PageBuddy(p + 1) && p[1].private_ == 0);
    EXPECT_FALSE(PageBuddy(p));
    __free_pages(p, 0);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAlloc, WatermarkRuleIsExact)
{
    patest::boot();
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    long mark = 100;
    // free - (2^order - 1) must exceed mark + lowmem_reserve.
    EXPECT_FALSE(__zone_watermark_ok(z, 0, mark, 0, 0, 100 + z->nr_free_highatomic));
    // Pages of the high-atomic reserve don't count for a request without reserve flags. Adding
    // nr_free_highatomic to the argument cancels that deduction, so exactly 100 and 101 usable
    // pages are compared with the mark.
    EXPECT_TRUE(__zone_watermark_ok(z, 0, mark, 0, 0, 101 + z->nr_free_highatomic));
    // An order-2 request subtracts 2^2 - 1 = 3 pages first: 103 leaves 100, which doesn't exceed
    // the mark of 100, while 104 leaves 101.
    EXPECT_FALSE(__zone_watermark_ok(z, 2, mark, 0, 0, 103));
    EXPECT_TRUE(__zone_watermark_ok(z, 2, mark, 0, 0, 104));
    // Reserve flags: half, then a further quarter; an out-of-memory victim halves again.
    EXPECT_TRUE(__zone_watermark_ok(z, 0, 800, 0, AL_RESERVE_MIN | AL_NONBLOCKING, 301));
    EXPECT_FALSE(__zone_watermark_ok(z, 0, 800, 0, AL_RESERVE_MIN | AL_NONBLOCKING, 300));
    EXPECT_TRUE(__zone_watermark_ok(z, 0, 800, 0, AL_OOM_VICTIM, 401));
    EXPECT_FALSE(__zone_watermark_ok(z, 0, 800, 0, AL_OOM_VICTIM, 400));
}

TEST(PageAlloc, FallbackTable)
{
    patest::boot();
    free_area area = {};
    for (auto &l : area.free_list)
        INIT_LIST_HEAD(&l);
    page a, b;
    // list_add doesn't maintain the count, so the test sets it by hand. The stack pages serve only
    // as list nodes.
    area.nr_free = 2;
    list_add(&a.lru, &area.free_list[MIGRATE_MOVABLE]);
    list_add(&b.lru, &area.free_list[MIGRATE_UNMOVABLE]);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_UNMOVABLE, false), MIGRATE_MOVABLE);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_MOVABLE, false), MIGRATE_UNMOVABLE);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_RECLAIMABLE, false), MIGRATE_UNMOVABLE);
    // With the last argument true the caller wants a block it may claim whole. For a Movable
    // request order 4 is too small and gives -2, although a fallback list has an entry. Order 5,
    // half the page block order of 10, is enough.
    EXPECT_EQ(find_suitable_fallback(&area, 4, MIGRATE_MOVABLE, true), -2);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_MOVABLE, true), MIGRATE_UNMOVABLE);
    page c;
    list_add(&c.lru, &area.free_list[MIGRATE_RECLAIMABLE]);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_UNMOVABLE, false), MIGRATE_RECLAIMABLE);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_MOVABLE, false), MIGRATE_RECLAIMABLE);
    // The lists still hold entries, so the -1 below comes from the zero count alone: nr_free is
    // what tells the search that the area is empty.
    area.nr_free = 0;
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_UNMOVABLE, false), -1);
}

TEST(PageAlloc, UnmovableClaimsMostlyFreeMovableBlock)
{
    patest::boot();
    // Every boot block is Movable: the first Unmovable request claims a whole block.
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    // Borrowing a single page would have left the block Movable. The changed type shows that the
    // fallback converted the block, so later Unmovable requests can be served from it too.
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
    __free_pages(p, 0);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAlloc, OrderAboveTenFails)
{
    patest::boot();
    // The free lists end at order 10, so 11 is refused however much memory is free.
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 11), nullptr);
}

TEST(PageAlloc, FailureReportAndGfpNames)
{
    patest::boot();
    char buf[128];
    // The format takes a pointer to the flags, hence the variable. A composite name such as
    // GFP_KERNEL replaces the bits it covers, and the bits left over are named after it.
    gfp_t g = GFP_KERNEL | __GFP_NOWARN | __GFP_COMP;
    vorel::snprintf(buf, sizeof(buf), "%pGg", &g);
    EXPECT_STREQ(buf, "GFP_KERNEL|__GFP_NOWARN|__GFP_COMP");
    g = GFP_HIGHUSER_MOVABLE;
    vorel::snprintf(buf, sizeof(buf), "%pGg", &g);
    EXPECT_STREQ(buf, "GFP_HIGHUSER_MOVABLE");
    // A bit without a name isn't dropped: it is printed in hex after the named ones.
    g = 0x1000000 | __GFP_HIGH;
    vorel::snprintf(buf, sizeof(buf), "%pGg", &g);
    EXPECT_STREQ(buf, "__GFP_HIGH|0x1000000");
    // Bit 31 holds the zone number in the flags word, so it prints as zone=1 instead of a flag
    // name. The other two bits give the 0x41. The zone is printed even when the whole word is 0,
    // as the next case shows.
    unsigned long f = (1ul << PG_head) | (1ul << PG_locked) | (1ul << 31);
    vorel::snprintf(buf, sizeof(buf), "%pGp", &f);
    EXPECT_STREQ(buf, "0x80000041(locked|head|zone=1)");
    f = 0;
    vorel::snprintf(buf, sizeof(buf), "%pGp", &f);
    EXPECT_STREQ(buf, "0x0(zone=0)");
    vorel::snprintf(buf, sizeof(buf), "%pGx", &f);
    EXPECT_STREQ(buf, "(%pG?)");
}

TEST(PageAlloc, BadPageReportedLeakedAndRateLimited)
{
    patest::boot("check_pages=1");
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    unsigned long free_before = zone_page_state(z, NR_FREE_PAGES);
    // An unmapped page has a _mapcount of -1, so 0 means one mapping is left. The page is reported
    // and kept out of circulation, so the free count stays where it was after the allocation.
    atomic_set(&p->_mapcount, 0);
    __free_pages(p, 0);
    EXPECT_NE(patest::log.find("BUG: Bad page state in process swapper/0  pfn:"), std::string::npos);
    EXPECT_NE(patest::log.find("page dumped because: nonzero mapcount\n"), std::string::npos) << patest::log;
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), free_before);
    EXPECT_EQ(patest::taints, 1);

    std::vector<page *> pages;
    for (int i = 0; i < 61; i++)
        pages.push_back(alloc_pages(GFP_KERNEL, 0));
    // Together with the mapcount report above, these 59 make 60 reports, the most let through in
    // one window. The page freed next is the 61st and must leave the log empty.
    for (int i = 0; i < 59; i++) {
        pages[i]->mapping = reinterpret_cast<void *>(0x1000);
        __free_pages(pages[i], 0);
    }
    patest::log.clear();
    pages[59]->mapping = reinterpret_cast<void *>(0x1000);
    __free_pages(pages[59], 0); // the 61st report
    EXPECT_EQ(patest::log, "");
    // Moves the clock past the one-minute window. The next report goes through and is preceded by
    // the count of those held back, here 1.
    jiffies = jiffies + 61 * HZ;
    free_frozen_pages(pages[60], 0); // its count is still 1
    EXPECT_NE(patest::log.find("BUG: Bad page state: 1 messages suppressed\n"), std::string::npos);
    EXPECT_NE(patest::log.find("page dumped because: nonzero _refcount\n"), std::string::npos);
}

TEST(PageAlloc, HighAtomicReserveWithOneLargeBank)
{
    std::vector<char> buf(4096);
    void *fdt = buf.data();
    ASSERT_EQ(fdt_create_empty_tree(fdt, int(buf.size())), 0);
    fdt_setprop_u32(fdt, 0, "#address-cells", 1);
    fdt_setprop_u32(fdt, 0, "#size-cells", 1);
    int node = fdt_add_subnode(fdt, 0, "memory");
    fdt_setprop_string(fdt, node, "device_type", "memory");
    // Device tree cells are big-endian. The single bank is 512 MiB, or 131072 pages. It has to be
    // installed before patest::boot, which builds the zones from it.
    fdt32_t reg[] = {cpu_to_fdt32(0), cpu_to_fdt32(0x20000000)};
    fdt_setprop(fdt, node, "reg", reg, sizeof(reg));
    ASSERT_EQ(hosted_memory_from_fdt(fdt), 0);
    patest::boot();
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    // A reserve needs one percent of the zone to cover a page block of 1024 pages. This bank gives
    // about 1300, while the default map's 22528 pages would give only 225.
    ASSERT_GE(zone_managed_pages(z) / 100, 1024u);
    page *p = alloc_pages(GFP_ATOMIC | __GFP_COMP, 1);
    ASSERT_TRUE(p);
    // A fast-path success does not reserve; the slow path's atomic-reserve flag does.
    alloc_context ac = {};
    ac.zonelist = &contig_page_data.node_zonelists[0];
    ac.preferred_zoneref = ac.zonelist->_zonerefs;
    ac.migratetype = MIGRATE_UNMOVABLE;
    // Called directly to pass the reserve flag without first draining the zone. The page comes
    // back with no reference taken, which is why q is later freed with free_frozen_pages and p
    // with __free_pages.
    page *q = get_page_from_freelist(GFP_ATOMIC, 1, AL_WMARK_MIN | AL_ATOMIC_RESERVE | AL_NONBLOCKING, &ac);
    ASSERT_TRUE(q);
    EXPECT_EQ(z->nr_reserved_highatomic, 1024u);
    EXPECT_EQ(get_pageblock_migratetype(q), MIGRATE_HIGHATOMIC);
    EXPECT_EQ(patest::check_invariants(), "");
    // q is still allocated while its block loses the HighAtomic type. Freeing it afterwards must
    // use the block's new type, and the last invariant check covers that.
    EXPECT_TRUE(unreserve_highatomic_pageblock(&ac, true));
    EXPECT_EQ(z->nr_reserved_highatomic, 0u);
    EXPECT_EQ(patest::check_invariants(), "");
    __free_pages(p, 1);
    free_frozen_pages(q, 1);
    EXPECT_EQ(patest::check_invariants(), "");
}

// The reports show the allocator's state line for line.  Each figure is read here from the
// zone's own records: the free lists walked entry by entry, the block types read block by block.
namespace {
// Builds the expected text with the host's formatter, so an error in vorel's own formatting can't
// appear on both sides of a comparison. Results over 255 characters are cut off.
std::string fmt(const char *f, ...)
{
    char b[256];
    va_list ap;
    va_start(ap, f);
    ::vsnprintf(b, sizeof(b), f, ap);
    va_end(ap);
    return b;
}
} // namespace

TEST(PageAllocReports, KnownStateLineForLine)
{
    patest::boot();
    // Moves the pages cached per CPU to the buddy lists. The walk below then finds all free pages,
    // and the memory report has to show free_pcp:0.
    drain_all_pages(nullptr);
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    unsigned long by_type[MIGRATE_TYPES][NR_PAGE_ORDERS] = {}, by_order[NR_PAGE_ORDERS] = {}, total_kb = 0;
    for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            // The lists are circular, so the walk ends on returning to the head. An order-o entry
            // stands for 4 << o kB, for example 4096 kB at order 10.
            for (list_head *e = z->free_area[o].free_list[t].next; e != &z->free_area[o].free_list[t]; e = e->next)
                by_type[t][o]++;
            by_order[o] += by_type[t][o];
            total_kb += by_type[t][o] * (4ul << o);
        }
    unsigned long blocks[MIGRATE_TYPES] = {};
    // Steps through the zone's whole span one block at a time, hole included: 81920 / 1024 = 80
    // blocks.
    for (unsigned long pfn = z->zone_start_pfn; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages)
        blocks[get_pageblock_migratetype(pfn_page(pfn))]++;

    std::string buddy = "Node 0, zone   Normal";
    for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
        buddy += fmt("%7lu", by_order[o]);
    buddy += " \n";
    std::vector<char> buf(1 << 16);
    size_t len = buddyinfo_report(buf.data(), buf.size());
    EXPECT_EQ(std::string(buf.data()), buddy);
    EXPECT_EQ(len, strlen(buf.data()));
    // A short buffer still gets the whole length back and stays terminated.
    char small[8];
    // Eight bytes hold the seven characters "Node 0," and the terminator. The return value is
    // still the full length, so a caller can tell that the text was cut.
    EXPECT_EQ(buddyinfo_report(small, sizeof(small)), len);
    EXPECT_STREQ(small, "Node 0,");

    const char *type_names[] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};
    std::string pti = "Page block order: 10\nPages per block:  1024\n\n"
                      "Free pages count per migrate type at order       0      1      2      3      4      5      6      7      8      9     10 \n";
    for (int t = 0; t < MIGRATE_TYPES; t++) {
        pti += fmt("Node    0, zone   Normal, type %12s", type_names[t]);
        for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
            pti += fmt("%7lu", by_type[t][o]);
        pti += " \n";
    }
    pti += "\nNumber of blocks type     Unmovable      Movable  Reclaimable   HighAtomic \nNode 0, zone   Normal";
    for (int t = 0; t < MIGRATE_TYPES; t++)
        pti += fmt("%13lu", blocks[t]);
    pti += " \n";
    pagetypeinfo_report(buf.data(), buf.size());
    EXPECT_EQ(std::string(buf.data()), pti);

    zoneinfo_report(buf.data(), buf.size());
    std::string zi = buf.data();
    EXPECT_EQ(zi.find("Node 0, zone   Normal\n  per-node stats\n      nr_inactive_anon 0\n      nr_active_anon 0\n"), 0u);
    EXPECT_NE(zi.find(fmt("\n  pages free     %lu\n        boost    0\n", zone_page_state(z, NR_FREE_PAGES))),
              std::string::npos);
    // The free-area line of the memory report, with the letters of the types each order holds.
    std::string area = "Normal: ";
    for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
        area += fmt("%lu*%lukB ", by_order[o], 4ul << o);
        if (by_order[o]) {
            area += "(";
            // The letters follow the order of the migrate types, with E for Reclaimable. A new
            // type would need a letter here and a name in type_names.
            for (int t = 0; t < MIGRATE_TYPES; t++)
                if (by_type[t][o])
                    area += "UMEH"[t];
            area += ") ";
        }
    }
    area += fmt("= %lukB\n", total_kb);
    patest::log.clear();
    __show_mem(0, nullptr, ZONE_MOVABLE);
    EXPECT_EQ(patest::log.find("Mem-Info:\n"), 0u);
    EXPECT_NE(patest::log.find(fmt(" free:%lu free_pcp:0 free_cma:0\n", zone_page_state(z, NR_FREE_PAGES))),
              std::string::npos);
    EXPECT_NE(patest::log.find(area), std::string::npos) << area << patest::log;
    EXPECT_NE(patest::log.find(fmt("\n%lu pages RAM\n", z->present_pages)), std::string::npos);
    EXPECT_NE(patest::log.find(fmt("\n%lu pages reserved\n", z->present_pages - zone_managed_pages(z))),
              std::string::npos);
}

TEST(PageAllocReports, VmstatLinesAndEvents)
{
    patest::boot();
    count_vm_events(PGPGIN, 10);
    std::vector<char> buf(1 << 16);
    vmstat_report(buf.data(), buf.size());
    std::string v = buf.data();
    // Pins the number of lines, so adding or removing a statistic means changing this figure.
    EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 132);
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    EXPECT_EQ(v.find(fmt("nr_free_pages %lu\nnr_free_pages_blocks %lu\n", global_zone_page_state(NR_FREE_PAGES),
                         zone_page_state(z, NR_FREE_PAGES_BLOCKS))),
              0u);
    EXPECT_NE(v.find("\nnr_memmap_pages 0\nnr_memmap_boot_pages "), std::string::npos);
    // The event was counted 10 times but is printed as 5, since the report halves the paging
    // counts to turn 512-byte sectors into kB.
    EXPECT_NE(v.find("\npgpgin 5\npgpgout 0\n"), std::string::npos);
    EXPECT_EQ(v.substr(v.size() - 28), "swpout_zero 0\nnr_unstable 0\n");
    EXPECT_GE(si_mem_available(), 0);
    sysinfo_mem si;
    si_meminfo(&si);
    EXPECT_EQ(si.freeram, global_zone_page_state(NR_FREE_PAGES));
    EXPECT_EQ(si.mem_unit, 4096u);
}

TEST(PageAllocReports, DumpPage)
{
    patest::boot();
    page poisoned;
    // All-ones bytes mark a descriptor that was never set up. Its fields mean nothing, so the dump
    // must stop after one line. The 30 in the check below is the length of the closing text,
    // newline included.
    memset(&poisoned, 0xff, sizeof(poisoned));
    patest::log.clear();
    dump_page(&poisoned, nullptr);
    EXPECT_EQ(patest::log.find("is uninitialized and poisoned\n"), patest::log.size() - 30);
    EXPECT_EQ(patest::log.find("page:"), 0u);
    EXPECT_EQ(std::count(patest::log.begin(), patest::log.end(), '\n'), 1);

    page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    ASSERT_TRUE(p);
    patest::log.clear();
    dump_page(p, "testing");
    char expect[256];
    vorel::snprintf(expect, sizeof(expect), "page: refcount:1 mapcount:0 mapping:00000000 index:0x0 pfn:%#lx\n"
                                            "head: order:2 mapcount:0 entire_mapcount:0 nr_pages_mapped:0 pincount:0\n"
                                            "flags: 0x40(head|zone=0)\n",
                    page_to_pfn(p));
    EXPECT_EQ(patest::log.find(expect), 0u) << patest::log;
    // The first raw word is the flags word, so it repeats the 0x40 of the decoded line above it.
    EXPECT_NE(patest::log.find("\nraw: 00000040 00000000 "), std::string::npos);
    EXPECT_EQ(std::count(patest::log.begin(), patest::log.end(), '\n'), 7);
    EXPECT_EQ(patest::log.substr(patest::log.size() - 29), "page dumped because: testing\n");
    __free_pages(p, 2);
}

// The report reads its snapshot: a tail page gives its folio's head fields with its own pfn and
// offset; an order-1 folio has no second tail to read counts from; a tail whose head's order
// does not reach it cannot be snapshotted and is reported on its own.
TEST(PageAllocReports, DumpPageReadsTheSnapshot)
{
    patest::boot();
    page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    ASSERT_TRUE(p);
    // Tail pages report an index derived from the head: page 3 of this folio must show 0x40 + 3 =
    // 0x43.
    p->index = 0x40;
    patest::log.clear();
    __dump_page(p + 3);
    char expect[256];
    vorel::snprintf(expect, sizeof(expect), "page: refcount:1 mapcount:0 mapping:00000000 index:0x43 pfn:%#lx\n"
                                            "head: order:2 mapcount:0 entire_mapcount:0 nr_pages_mapped:0 pincount:0\n",
                    page_to_pfn(p + 3));
    EXPECT_EQ(patest::log.find(expect), 0u) << patest::log;

    // The head's order cut to 1: its tail at offset 3 no longer belongs to it.
    unsigned long order_word = p[1].flags;
    // The low byte of the first tail's flags word holds the folio's order. With 1 there the folio
    // covers only pages 0 and 1, so p + 3 falls outside it. The saved word goes back right after
    // the dump, because the later free needs the real order.
    p[1].flags = (order_word & ~0xfful) | 1;
    patest::log.clear();
    __dump_page(p + 3);
    p[1].flags = order_word;
    EXPECT_EQ(patest::log.find("page does not match folio\n"), 0u) << patest::log;
    // The tail alone: no head line, its own (zero) count and index.
    EXPECT_NE(patest::log.find("\npage: refcount:0 mapcount:0 mapping:"), std::string::npos) << patest::log;
    vorel::snprintf(expect, sizeof(expect), " index:0x0 pfn:%#lx\n", page_to_pfn(p + 3));
    EXPECT_NE(patest::log.find(expect), std::string::npos) << patest::log;
    EXPECT_EQ(patest::log.find("head: order"), std::string::npos) << patest::log;
    p->index = 0;
    __free_pages(p, 2);

    // Order 1: the page after the folio is another allocation, whose words are not the counts.
    page *q = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    ASSERT_TRUE(q);
    // In larger folios these words of the second tail hold counts. Here they belong to a
    // neighbour, so the marks 41 and 42 would appear in the head line if the dump read them. They
    // are restored before anything else can use that page.
    unsigned long saved[2] = {page_word(q + 2, 4), page_word(q + 2, 5)};
    page_word(q + 2, 4) = 41;
    page_word(q + 2, 5) = 42;
    patest::log.clear();
    __dump_page(q);
    page_word(q + 2, 4) = saved[0];
    page_word(q + 2, 5) = saved[1];
    EXPECT_NE(patest::log.find("head: order:1 mapcount:0 entire_mapcount:0 nr_pages_mapped:0 pincount:0\n"),
              std::string::npos)
        << patest::log;
    __free_pages(q, 1);
}

TEST(PageAllocDeath, NoKillableProcessPanics)
{
    // The block runs in a child process, so neither its boot nor the panic touches this one. With
    // no process to kill, the killer must panic with this text.
    EXPECT_DEATH(
        {
            patest::boot();
            oom_request oc = {};
            oc.gfp_mask = GFP_KERNEL;
            out_of_memory(&oc);
        },
        "System is deadlocked on memory");
    oom_request oc = {};
    // A request that can't enter the file system gets true back without a kill or a panic, so this
    // call can run in the test process itself.
    oc.gfp_mask = GFP_NOFS & ~__GFP_FS;
    EXPECT_TRUE(out_of_memory(&oc));
}
