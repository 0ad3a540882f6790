// The buddy allocator booted over the hosted RAM map: boot lines, invariants under random
// sequences, watermarks, fallback, the high-atomic reserve, bad pages and the reports.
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

TEST(PageAllocBoot, ConsoleMapLines)
{
    std::string out = patest::boot();
    EXPECT_EQ(out.substr(0, out.find("Built")),
              "Zone ranges:\n"
              "  Normal   [mem 0x0000000000000000-0x0000000013ffffff]\n"
              "Movable zone start for each node\n"
              "Early memory node ranges\n"
              "  node   0: [mem 0x0000000000000000-0x00000000017fffff]\n"
              "  node   0: [mem 0x0000000010000000-0x0000000013ffffff]\n"
              "Initmem setup node 0 [mem 0x0000000000000000-0x0000000013ffffff]\n"
              "On node 0, zone Normal: 59392 pages in unavailable ranges\n");
    EXPECT_NE(out.find("Built 1 zonelists, mobility grouping on.  Total pages: 22528\n"), std::string::npos);
    EXPECT_NE(out.find("mem auto-init: stack:off, heap alloc:off, heap free:off\n"), std::string::npos);
    EXPECT_EQ(max_mapnr, 81920u);
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    EXPECT_EQ(z->spanned_pages, 81920u);
    EXPECT_EQ(z->present_pages, 22528u);
    EXPECT_TRUE(PageReserved(pfn_page(0x1800)));
    EXPECT_EQ(patest::check_invariants(), "");
    EXPECT_EQ(allocation_flag_mask, 0x1fff33fu);
    gfp_allow_all();
    EXPECT_EQ(allocation_flag_mask, ~0u);
}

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
    std::mt19937 rng(12345);
    std::vector<std::pair<page *, unsigned>> held;
    for (int step = 0; step < 4000; step++) {
        if (held.empty() || rng() % 3) {
            unsigned order = rng() % 11;
            gfp_t gfp = (rng() & 1) ? GFP_KERNEL : GFP_HIGHUSER_MOVABLE;
            if (rng() % 4 == 0)
                gfp |= __GFP_RECLAIMABLE;
            page *p = alloc_pages(gfp | __GFP_NOWARN, order);
            if (p)
                held.push_back({p, order});
        } else {
            size_t i = rng() % held.size();
            __free_pages(held[i].first, held[i].second);
            held.erase(held.begin() + long(i));
        }
        if (step % 500 == 0)
            ASSERT_EQ(patest::check_invariants(), "") << step;
    }
    for (auto &h : held)
        __free_pages(h.first, h.second);
    ASSERT_EQ(patest::check_invariants(), "");
    // Everything merged back: the managed pages are all free again.
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), zone_managed_pages(z));
}

TEST(PageAlloc, MergeAndOrderTenCounter)
{
    patest::boot();
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    unsigned long blocks = zone_page_state(z, NR_FREE_PAGES_BLOCKS);
    page *p = alloc_pages(GFP_KERNEL, 10);
    ASSERT_TRUE(p);
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES_BLOCKS), blocks - 1024);
    split_page(p, 10);
    for (int i = 3; i >= 0; i--)
        __free_pages(p + i, 0);
    EXPECT_TRUE(PageBuddy(p));
    EXPECT_EQ(p->private_, 2u);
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
    get_page(p);
    __free_pages(p, 2);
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
    EXPECT_TRUE(__zone_watermark_ok(z, 0, mark, 0, 0, 101 + z->nr_free_highatomic));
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
    area.nr_free = 2;
    list_add(&a.lru, &area.free_list[MIGRATE_MOVABLE]);
    list_add(&b.lru, &area.free_list[MIGRATE_UNMOVABLE]);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_UNMOVABLE, false), MIGRATE_MOVABLE);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_MOVABLE, false), MIGRATE_UNMOVABLE);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_RECLAIMABLE, false), MIGRATE_UNMOVABLE);
    EXPECT_EQ(find_suitable_fallback(&area, 4, MIGRATE_MOVABLE, true), -2);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_MOVABLE, true), MIGRATE_UNMOVABLE);
    page c;
    list_add(&c.lru, &area.free_list[MIGRATE_RECLAIMABLE]);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_UNMOVABLE, false), MIGRATE_RECLAIMABLE);
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_MOVABLE, false), MIGRATE_RECLAIMABLE);
    area.nr_free = 0;
    EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_UNMOVABLE, false), -1);
}

TEST(PageAlloc, UnmovableClaimsMostlyFreeMovableBlock)
{
    patest::boot();
    // Every boot block is Movable: the first Unmovable request claims a whole block.
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
    __free_pages(p, 0);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAlloc, OrderAboveTenFails)
{
    patest::boot();
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 11), nullptr);
}

TEST(PageAlloc, FailureReportAndGfpNames)
{
    patest::boot();
    char buf[128];
    gfp_t g = GFP_KERNEL | __GFP_NOWARN | __GFP_COMP;
    vorel::snprintf(buf, sizeof(buf), "%pGg", &g);
    EXPECT_STREQ(buf, "GFP_KERNEL|__GFP_NOWARN|__GFP_COMP");
    g = GFP_HIGHUSER_MOVABLE;
    vorel::snprintf(buf, sizeof(buf), "%pGg", &g);
    EXPECT_STREQ(buf, "GFP_HIGHUSER_MOVABLE");
    g = 0x1000000 | __GFP_HIGH;
    vorel::snprintf(buf, sizeof(buf), "%pGg", &g);
    EXPECT_STREQ(buf, "__GFP_HIGH|0x1000000");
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
    patest::boot("check_pages");
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    unsigned long free_before = zone_page_state(z, NR_FREE_PAGES);
    atomic_set(&p->_mapcount, 0);
    __free_pages(p, 0);
    EXPECT_NE(patest::log.find("BUG: Bad page state in process swapper  pfn:"), std::string::npos);
    EXPECT_NE(patest::log.find("page dumped because: nonzero mapcount\n"), std::string::npos) << patest::log;
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), free_before);
    EXPECT_EQ(patest::taints, 1);

    std::vector<page *> pages;
    for (int i = 0; i < 61; i++)
        pages.push_back(alloc_pages(GFP_KERNEL, 0));
    for (int i = 0; i < 59; i++) {
        pages[i]->mapping = reinterpret_cast<void *>(0x1000);
        __free_pages(pages[i], 0);
    }
    patest::log.clear();
    pages[59]->mapping = reinterpret_cast<void *>(0x1000);
    __free_pages(pages[59], 0); // the 61st report
    EXPECT_EQ(patest::log, "");
    jiffies += 61 * HZ;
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
    fdt32_t reg[] = {cpu_to_fdt32(0), cpu_to_fdt32(0x20000000)};
    fdt_setprop(fdt, node, "reg", reg, sizeof(reg));
    ASSERT_EQ(hosted_memory_from_fdt(fdt), 0);
    patest::boot();
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    ASSERT_GE(zone_managed_pages(z) / 100, 1024u);
    page *p = alloc_pages(GFP_ATOMIC | __GFP_COMP, 1);
    ASSERT_TRUE(p);
    // A fast-path success does not reserve; the slow path's atomic-reserve flag does.
    alloc_context ac = {};
    ac.zonelist = &contig_page_data.node_zonelists[0];
    ac.preferred_zoneref = ac.zonelist->_zonerefs;
    ac.migratetype = MIGRATE_UNMOVABLE;
    page *q = get_page_from_freelist(GFP_ATOMIC, 1, AL_WMARK_MIN | AL_ATOMIC_RESERVE | AL_NONBLOCKING, &ac);
    ASSERT_TRUE(q);
    EXPECT_EQ(z->nr_reserved_highatomic, 1024u);
    EXPECT_EQ(get_pageblock_migratetype(q), MIGRATE_HIGHATOMIC);
    EXPECT_EQ(patest::check_invariants(), "");
    EXPECT_TRUE(unreserve_highatomic_pageblock(&ac, true));
    EXPECT_EQ(z->nr_reserved_highatomic, 0u);
    EXPECT_EQ(patest::check_invariants(), "");
    __free_pages(p, 1);
    free_frozen_pages(q, 1);
    EXPECT_EQ(patest::check_invariants(), "");
}

// Right after boot over the console's map the state is fixed: 21631 free pages in blocks of
// every order, all Movable.
TEST(PageAllocReports, KnownStateLineForLine)
{
    patest::boot();
    std::vector<char> buf(1 << 16);
    size_t len = buddyinfo_report(buf.data(), buf.size());
    EXPECT_STREQ(buf.data(), "Node 0, zone   Normal      1      1      1      1      1      1      1      0      2      1     20 \n");
    EXPECT_EQ(len, strlen(buf.data()));
    // A short buffer still gets the whole length back and stays terminated.
    char small[8];
    EXPECT_EQ(buddyinfo_report(small, sizeof(small)), len);
    EXPECT_STREQ(small, "Node 0,");

    pagetypeinfo_report(buf.data(), buf.size());
    EXPECT_STREQ(buf.data(),
                 "Page block order: 10\n"
                 "Pages per block:  1024\n"
                 "\n"
                 "Free pages count per migrate type at order       0      1      2      3      4      5      6      7      8      9     10 \n"
                 "Node    0, zone   Normal, type    Unmovable      0      0      0      0      0      0      0      0      0      0      0 \n"
                 "Node    0, zone   Normal, type      Movable      1      1      1      1      1      1      1      0      2      1     20 \n"
                 "Node    0, zone   Normal, type  Reclaimable      0      0      0      0      0      0      0      0      0      0      0 \n"
                 "Node    0, zone   Normal, type   HighAtomic      0      0      0      0      0      0      0      0      0      0      0 \n"
                 "\n"
                 "Number of blocks type     Unmovable      Movable  Reclaimable   HighAtomic \n"
                 "Node 0, zone   Normal           58           22            0            0 \n");

    zoneinfo_report(buf.data(), buf.size());
    std::string zi = buf.data();
    EXPECT_EQ(zi.find("Node 0, zone   Normal\n  per-node stats\n      nr_inactive_anon 0\n      nr_active_anon 0\n"), 0u);
    size_t pages = zi.find("\n  pages free");
    ASSERT_NE(pages, std::string::npos);
    EXPECT_EQ(zi.substr(pages), "\n  pages free     21631\n"
                                "        boost    0\n"
                                "        min      294\n"
                                "        low      367\n"
                                "        high     440\n"
                                "        promo    513\n"
                                "        spanned  81920\n"
                                "        present  22528\n"
                                "        managed  21631\n"
                                "        cma      0\n"
                                "        protection: (0, 0)\n"
                                "      nr_free_pages 21631\n"
                                "      nr_free_pages_blocks 20480\n"
                                "      nr_zone_inactive_anon 0\n"
                                "      nr_zone_active_anon 0\n"
                                "      nr_zone_inactive_file 0\n"
                                "      nr_zone_active_file 0\n"
                                "      nr_zone_unevictable 0\n"
                                "      nr_zone_write_pending 0\n"
                                "      nr_mlock     0\n"
                                "      nr_zspages   0\n"
                                "      nr_free_cma  0\n"
                                "  pagesets\n"
                                "    cpu: 0\n"
                                "              count:    0\n"
                                "              high:     0\n"
                                "              batch:    3\n"
                                "              high_min: 367\n"
                                "              high_max: 2703\n"
                                "  node_unreclaimable:  0\n"
                                "  start_pfn:           0\n"
                                "  reserved_highatomic: 0\n"
                                "  free_highatomic:     0\n"
                                "Node 0, zone  Movable\n"
                                "  pages free     0\n"
                                "        boost    0\n"
                                "        min      32\n"
                                "        low      32\n"
                                "        high     32\n"
                                "        promo    32\n"
                                "        spanned  0\n"
                                "        present  0\n"
                                "        managed  0\n"
                                "        cma      0\n"
                                "        protection: (0, 0)\n");

    patest::log.clear();
    __show_mem(0, nullptr, ZONE_MOVABLE);
    EXPECT_EQ(patest::log,
              "Mem-Info:\n"
              "active_anon:0 inactive_anon:0 isolated_anon:0\n"
              " active_file:0 inactive_file:0 isolated_file:0\n"
              " unevictable:0 dirty:0 writeback:0\n"
              " slab_reclaimable:0 slab_unreclaimable:0\n"
              " mapped:0 shmem:0 pagetables:0\n"
              " sec_pagetables:0 bounce:0\n"
              " kernel_misc_reclaimable:0\n"
              " free:21631 free_pcp:0 free_cma:0\n"
              "Node 0 active_anon:0kB inactive_anon:0kB active_file:0kB inactive_file:0kB unevictable:0kB "
              "isolated(anon):0kB isolated(file):0kB mapped:0kB dirty:0kB writeback:0kB shmem:0kB kernel_stack:0kB "
              "pagetables:0kB sec_pagetables:0kB all_unreclaimable? no Balloon:0kB gpu_active:0kB gpu_reclaim:0kB\n"
              "Normal free:86524kB boost:0kB min:1176kB low:1468kB high:1760kB reserved_highatomic:0KB "
              "free_highatomic:0KB active_anon:0kB inactive_anon:0kB active_file:0kB inactive_file:0kB "
              "unevictable:0kB writepending:0kB zspages:0kB present:90112kB managed:86524kB mlocked:0kB bounce:0kB "
              "free_pcp:0kB local_pcp:0kB free_cma:0kB\n"
              "lowmem_reserve[]: 0 0\n"
              "Normal: 1*4kB (M) 1*8kB (M) 1*16kB (M) 1*32kB (M) 1*64kB (M) 1*128kB (M) 1*256kB (M) 0*512kB "
              "2*1024kB (M) 1*2048kB (M) 20*4096kB (M) = 86524kB\n"
              "0 total pagecache pages\n"
              "22528 pages RAM\n"
              "0 pages HighMem/MovableOnly\n"
              "897 pages reserved\n");
}

TEST(PageAllocReports, VmstatLinesAndEvents)
{
    patest::boot();
    count_vm_events(PGPGIN, 10);
    std::vector<char> buf(1 << 16);
    vmstat_report(buf.data(), buf.size());
    std::string v = buf.data();
    EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 132);
    EXPECT_EQ(v.find("nr_free_pages 21631\nnr_free_pages_blocks 20480\n"), 0u);
    EXPECT_NE(v.find("\nnr_memmap_pages 0\nnr_memmap_boot_pages "), std::string::npos);
    EXPECT_NE(v.find("\npgpgin 5\npgpgout 0\n"), std::string::npos);
    EXPECT_EQ(v.substr(v.size() - 28), "swpout_zero 0\nnr_unstable 0\n");
    EXPECT_GE(si_mem_available(), 0);
    sysinfo_mem si;
    si_meminfo(&si);
    EXPECT_EQ(si.freeram, 21631u);
    EXPECT_EQ(si.mem_unit, 4096u);
}

TEST(PageAllocReports, DumpPage)
{
    patest::boot();
    page poisoned;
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
    EXPECT_NE(patest::log.find("\nraw: 00000040 00000000 "), std::string::npos);
    EXPECT_EQ(std::count(patest::log.begin(), patest::log.end(), '\n'), 7);
    EXPECT_EQ(patest::log.substr(patest::log.size() - 29), "page dumped because: testing\n");
    __free_pages(p, 2);
}

TEST(PageAllocDeath, NoKillableProcessPanics)
{
    EXPECT_DEATH(
        {
            patest::boot();
            oom_control oc = {};
            oc.gfp_mask = GFP_KERNEL;
            out_of_memory(&oc);
        },
        "System is deadlocked on memory");
    oom_control oc = {};
    oc.gfp_mask = GFP_NOFS & ~__GFP_FS;
    EXPECT_TRUE(out_of_memory(&oc));
}
