// The allocator's decisions at the watermarks and in the slow path, fallback stealing, the
// per-CPU set sizes, folio preparation, boot hash tables and the mobility-grouping switch.
#include <set>
#include <vorel/buffer_head.h>
#include <vorel/lru.h>
#include <vorel/pagemap.h>
#include <vorel/sections.h>
#include <gtest/gtest.h>

#include <asm/page.h>
#include <hosted/memory.h>
#include <vorel/cpuhotplug.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/jiffies.h>
#include <vorel/mutex.h>
#include <vorel/panic.h>
#include <vorel/pfn.h>

#include "../../mm/internal.h"
#include "../../sim/machine/machine_table.h"
#include "support.h"
#include "tests/fs/fs_env.h"
#include "tests/shared/printk_capture.h"
#include "tests/shared/initcalls.h"
#include "tests/shared/kernel_boot.h"

using namespace vorel;

namespace {

zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// Takes order-0 movable pages until a request that must respect the min watermark fails: the
// zone is then exactly at its min watermark, with nothing reclaimed on the way.  Once the movable blocks run out the requests take
// pages from blocks of other types, which boosts the watermarks; the boost is taken back, as the
// reclaim thread would, and draining goes on.
std::vector<page *> drain_to_min()
{
    // No direct reclaim (the caches the caller set up stay) and no reserves below the min
    // watermark.
    constexpr gfp_t drain_gfp = (GFP_HIGHUSER_MOVABLE & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NOMEMALLOC;
    std::vector<page *> held;
    for (;;) {
        while (page *p = alloc_pages(drain_gfp, 0))
            held.push_back(p);
        if (!normal()->watermark_boost)
            return held;
        normal()->watermark_boost = 0;
    }
}

} // namespace

TEST(PageAllocSlow, AtomicSucceedsAtMinWhileKernelFails)
{
    patest::boot();
    gfp_allow_all();
    auto held = drain_to_min();
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), min_wmark_pages(normal()));
    // GFP_KERNEL enters reclaim, which frees nothing; with __GFP_RETRY_MAYFAIL it fails
    // without the out-of-memory killer and reports the failure.
    patest::log.clear();
    jiffies = jiffies + 11 * HZ; // past the failure report's rate limit
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_RETRY_MAYFAIL, 0), nullptr);
    // The failure line, the stack dump, then the memory report.
    EXPECT_EQ(patest::log.find("swapper/0: page allocation failure: order:0, mode:0x4cc0(GFP_KERNEL|__GFP_RETRY_MAYFAIL), "
                               "nodemask=(null)\nCPU: 0 "),
              0u)
        << patest::log;
    EXPECT_LT(patest::log.find("Call Trace:\n"), patest::log.find("\nMem-Info:\n")) << patest::log;
    // GFP_ATOMIC may go down to 3/8 of the min watermark.
    page *p = alloc_pages(GFP_ATOMIC, 0);
    EXPECT_TRUE(p);
    // __GFP_NOFAIL without file-system reclaim: the killer is skipped, the reserves serve it.
    page *q = alloc_pages(GFP_NOFS | __GFP_NOFAIL, 0);
    EXPECT_TRUE(q);
    __free_pages(p, 0);
    __free_pages(q, 0);
    for (page *h : held)
        __free_pages(h, 0);
    EXPECT_EQ(patest::check_invariants(), "");
}

// Reclaim retries of an order-0 request with the zone at its min watermark, on real reclaim
// over the page cache of a testfs inode.  Rounds of reclaim without progress are retried while
// a zone would pass its min watermark with its reclaimable pages, 16 times; the 17th round goes
// on to the out-of-memory stage, which a request that may fail skips.  Clean cache is freed by
// the first round and the request succeeds without the killer; dirty cache counts as
// reclaimable but is never freed; with nothing reclaimable there is one round.
TEST(PageAllocSlow, ReclaimRetriesSixteenTimesWithoutProgress)
{
    struct {
        const char *what;
        unsigned folios;
        bool dirty;
        unsigned min_rounds, max_rounds;
        bool succeeds;
    } cases[] = {
        {"nothing reclaimable", 0, false, 1, 1, false},
        {"dirty cache only", 512, true, 17, 17, false},
        {"clean cache", 512, false, 1, 1, true},
    };
    patest::boot();
    gfp_allow_all();
    fs_test::run([&] {
        for (auto c : cases) {
            SCOPED_TRACE(c.what);
            fs_test::mount_ref m = fs_test::mount(&fs_test::testfs_type);
            ASSERT_EQ(m.err, 0);
            inode *ino = fs_test::cached_inode(m.sb, 7);
            address_space *mapping = ino->i_mapping;
            for (unsigned i = 0; i < c.folios; i++) {
                folio *f = page_folio(alloc_pages(GFP_KERNEL, 0));
                ASSERT_EQ(filemap_add_folio(mapping, f, i, GFP_KERNEL), 0);
                if (c.dirty)
                    folio_set_dirty(f);
                folio_unlock(f);
                folio_put(f);
            }
            lru_add_drain();
            auto held = drain_to_min();
            unsigned long ev[NR_VM_EVENT_ITEMS];
            all_vm_events(ev);
            unsigned long stalls = ev[ALLOCSTALL_NORMAL];
            patest::log.clear();
            page *p = alloc_pages(GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN, 0);
            all_vm_events(ev);
            // A round is one call of direct reclaim, which counts one stall per sweep of its
            // priorities: at least one, at most three.
            unsigned long swept = ev[ALLOCSTALL_NORMAL] - stalls;
            EXPECT_GE(swept, c.min_rounds);
            EXPECT_LE(swept, 3 * c.max_rounds);
            EXPECT_EQ(p != nullptr, c.succeeds);
            EXPECT_EQ(patest::log.find("oom-killer"), std::string::npos);
            if (p)
                __free_pages(p, 0);
            for (page *h : held)
                __free_pages(h, 0);
            // What reclaim left: the dirty folios all, the clean ones partly.
            unsigned long left = mapping->nr_cached_pages;
            if (c.dirty)
                EXPECT_EQ(left, c.folios);
            else if (c.folios)
                EXPECT_LT(left, c.folios);
            for (unsigned i = 0; i < c.folios; i++) {
                folio *f = filemap_lock_folio(mapping, i);
                if (IS_ERR(f))
                    continue;
                folio_clear_dirty(f);
                filemap_remove_folio(f);
                folio_unlock(f);
                folio_put(f);
            }
            lru_add_drain();
            iput(ino);
            fs_test::unmount(m);
            EXPECT_EQ(patest::check_invariants(), "");
        }
    });
}

TEST(PageAllocSlow, CostlyOrderGivesUpWithoutKiller)
{
    patest::boot();
    gfp_allow_all();
    // Leave only order-0 free blocks: take every page (the reserves too), give back every
    // other one.
    std::vector<page *> held, kept;
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOWARN | __GFP_NORETRY, 0))
        held.push_back(p);
    for (page *p : held) {
        if (page_to_pfn(p) & 1)
            __free_pages(p, 0);
        else
            kept.push_back(p);
    }
    patest::log.clear();
    jiffies = jiffies + 11 * HZ;
    EXPECT_EQ(alloc_pages(GFP_KERNEL, 4), nullptr);
    EXPECT_EQ(patest::log.find("swapper/0: page allocation failure: order:4"), 0u);
    EXPECT_EQ(patest::log.find("oom-killer"), std::string::npos);
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN, 4), nullptr);
    for (page *p : kept)
        __free_pages(p, 0);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAllocSlow, MovableOrderTwoStealsFromUnmovable)
{
    patest::boot();
    ASSERT_EQ(patest::write_vm_sysctl("min_free_kbytes", "0"), 0);
    // Every block becomes Unmovable by claiming, then small aligned groups are given back.
    std::vector<page *> held;
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOWARN, 0))
        held.push_back(p);
    std::vector<page *> rest;
    unsigned groups = 0;
    for (page *p : held) {
        unsigned long pfn = page_to_pfn(p);
        if ((pfn & 0xff) < 4 && groups < 64 * 4 && get_pageblock_migratetype(p) == MIGRATE_UNMOVABLE) {
            __free_pages(p, 0);
            groups++;
        } else {
            rest.push_back(p);
        }
    }
    // Recomputing the watermarks drops the boost the claims raised.
    ASSERT_EQ(patest::write_vm_sysctl("min_free_kbytes", "0"), 0);
    ASSERT_GT(normal()->free_area[2].nr_free, 0u);
    for (unsigned o = 3; o < NR_PAGE_ORDERS; o++)
        ASSERT_EQ(normal()->free_area[o].nr_free, 0u) << o;
    page *p = alloc_pages(GFP_HIGHUSER_MOVABLE, 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
    __free_pages(p, 2);
    for (page *q : rest)
        __free_pages(q, 0);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAllocSlow, BulkFillsOneSlot)
{
    patest::boot();
    page *array[8] = {};
    EXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, 0, nullptr, 8, array), 1u);
    EXPECT_TRUE(array[0]);
    EXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, 0, nullptr, 1, array), 1u);
    EXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, 0, nullptr, 0, array), 0u);
    __free_pages(array[0], 0);
}

TEST(PageAllocSlow, ExactAndNolock)
{
    patest::boot();
    unsigned long free_before = zone_page_state(normal(), NR_FREE_PAGES);
    void *v = alloc_pages_exact(5 * 4096 + 1, GFP_KERNEL);
    ASSERT_TRUE(v);
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), free_before - 6);
    free_pages_exact(v, 5 * 4096 + 1);
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), free_before);
    EXPECT_EQ(alloc_pages_nolock_noprof(0, 0, 4), nullptr);
    page *p = alloc_pages_nolock_noprof(0, 0, 1);
    ASSERT_TRUE(p);
    EXPECT_TRUE(PageHead(p));
    __free_pages(p, 1);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAllocSlow, ZeroingOnRequest)
{
    patest::boot();
    page *p = alloc_pages(GFP_KERNEL, 1);
    ASSERT_TRUE(p);
    u8 *va = static_cast<u8 *>(__va(phys_addr_t(page_to_pfn(p)) << 12));
    ::memset(va, 0xaa, 8192);
    __free_pages(p, 1);
    page *q = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
    ASSERT_EQ(q, p);
    for (int i = 0; i < 8192; i++)
        ASSERT_EQ(va[i], 0) << i;
    __free_pages(q, 1);
}

TEST(PageAllocFolio, CompoundLayout)
{
    patest::boot();
    page *p1 = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    page *p2 = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(folio_nr_pages(page_folio(p1 + 1)), 2u);
    EXPECT_EQ(compound_head(p2 + 3), p2);
    EXPECT_EQ(uintptr_t(p2[3].mapping), TAIL_MAPPING);
    EXPECT_EQ(page_word(p2 + 1, 3), 0u);                // mapped pages, not the tail poison
    EXPECT_EQ(page_word(p2 + 2, 4), ~0ul);              // entire mapcount
    EXPECT_TRUE(list_empty(folio_deferred_list(page_folio(p2))));
    EXPECT_EQ(page_word(p1 + 1, 3), 0u);
    // Order 1 has no second tail: the next descriptor is untouched.
    EXPECT_FALSE(PageTail(p1 + 2) && compound_head(p1 + 2) == p1);
    __free_pages(p1, 1);
    __free_pages(p2, 2);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAllocFolio, BadTailIsReported)
{
    patest::boot("check_pages=1");
    // Whatever bad pages this process reported before: a minute later the report's rate limit
    // lets the next one through, and the taint flag stays set once an earlier report set it.
    jiffies = jiffies + 61 * HZ;
    test_log::expect_report("BUG: Bad page state in process ");
    test_log::expect_report("page dumped because: corrupted mapping in tail page");
    page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    ASSERT_TRUE(p);
    p[3].mapping = nullptr;
    patest::log.clear();
    __free_pages(p, 2);
    EXPECT_NE(patest::log.find("page dumped because: corrupted mapping in tail page\n"), std::string::npos);
    EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
}

TEST(PageAllocPcp, SizesAndFraction)
{
    patest::boot();
    struct {
        int managed, batch;
    } cases[] = {{5000, 1}, {8192, 1}, {12288, 3}, {20000, 3}, {40000, 7}, {300000, 63}};
    for (auto &c : cases) {
        zone z = *normal();
        per_cpu_pages pcp = {};
        z.per_cpu_pageset = &pcp;
        z.pageset_batch = -1;
        atomic_set(&z.managed_pages, c.managed);
        zone_pcp_update(&z, 0);
        EXPECT_EQ(z.pageset_batch, c.batch) << c.managed;
        EXPECT_EQ(pcp.batch, c.batch);
        EXPECT_GE(pcp.high_min, 4 * c.batch);
        EXPECT_EQ(pcp.high_max, max(c.managed / 8, 4 * c.batch));
    }
    EXPECT_EQ(patest::write_vm_sysctl("percpu_pagelist_high_fraction", "5"), -EINVAL);
    EXPECT_EQ(percpu_pagelist_high_fraction, 0);
    EXPECT_EQ(patest::write_vm_sysctl("percpu_pagelist_high_fraction", "10"), 0);
    EXPECT_EQ(normal()->per_cpu_pageset->high_min, int(zone_managed_pages(normal()) / 10));
    EXPECT_EQ(normal()->per_cpu_pageset->high_max, normal()->per_cpu_pageset->high_min);
    EXPECT_EQ(patest::write_vm_sysctl("percpu_pagelist_high_fraction", "0"), 0);
    EXPECT_EQ(patest::write_vm_sysctl("watermark_scale_factor", "0"), -EINVAL);
    EXPECT_EQ(patest::write_vm_sysctl("watermark_scale_factor", "3001"), -EINVAL);
}

TEST(PageAllocBoot, LargeSystemHash)
{
    patest::boot();
    unsigned long saved_kernel = nr_kernel_pages, saved_all = nr_all_pages;
    nr_kernel_pages = nr_all_pages = 16384;
    unsigned shift = 0, mask = 0;
    patest::log.clear();
    void *t = alloc_large_system_hash("Test", 8, 0, 14, 0, &shift, &mask, 0, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(patest::log, "Test hash table entries: 4096 (order: 3, 32768 bytes, linear)\n");
    EXPECT_EQ(shift, 12u);
    EXPECT_EQ(mask, 4095u);
    free_pages_exact(t, 32768);
    nr_kernel_pages = saved_kernel;
    nr_all_pages = saved_all;
}

TEST(PageAllocBoot, SmallMemoryTurnsMobilityGroupingOff)
{
    hosted_bank bank = {0, 0x00800000}; // 2048 pages
    ASSERT_EQ(hosted_set_memory(&bank, 1), 0);
    std::string out = patest::boot();
    EXPECT_NE(out.find("mobility grouping off"), std::string::npos) << out;
    EXPECT_EQ(out.find("unavailable ranges"), std::string::npos);
    for (unsigned long pfn = 0; pfn < 2048; pfn += 1024)
        EXPECT_EQ(get_pageblock_migratetype(pfn_page(pfn)), MIGRATE_UNMOVABLE);
    page *p = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    ASSERT_TRUE(p);
    __free_pages(p, 0);
    EXPECT_EQ(patest::check_invariants(), "");
}

// The image's sizes in the memory report: a text, read-only or init range that lies inside
// another is counted once, its size taken off the outer one.
TEST(PageAllocBoot, NestedImageRangesAreCountedOnce)
{
    struct {
        kernel_section_bounds b;
        kernel_sections want;
    } cases[] = {
        // Apart: each range is its own size.
        {{0x1000, 0x5000, 0x5000, 0x7000, 0x8000, 0x9000, 0x9000, 0xa000, 0xa000, 0xb000},
         {0x4000, 0x1000, 0x2000, 0x1000, 0x1000}},
        // Read-only data and init text inside the text: both come off it.
        {{0x1000, 0x9000, 0x2000, 0x3000, 0x4000, 0x6000, 0x9000, 0xa000, 0xa000, 0xa800},
         {0x5000, 0x1000, 0x1000, 0x2000, 0x800}},
        // Init inside the read-only data.
        {{0x1000, 0x2000, 0x2000, 0x8000, 0x3000, 0x4000, 0x8000, 0x9000, 0x9000, 0x9000},
         {0x1000, 0x1000, 0x5000, 0x1000, 0}},
        // An empty init range takes nothing off.
        {{0x1000, 0x3000, 0x3000, 0x4000, 0x2000, 0x2000, 0x4000, 0x5000, 0x5000, 0x6000},
         {0x2000, 0x1000, 0x1000, 0, 0x1000}},
    };
    for (auto &c : cases) {
        kernel_sections s;
        kernel_section_sizes(c.b, &s);
        EXPECT_EQ(s.text, c.want.text);
        EXPECT_EQ(s.rodata, c.want.rodata);
        EXPECT_EQ(s.init, c.want.init);
        EXPECT_EQ(s.data, c.want.data);
        EXPECT_EQ(s.bss, c.want.bss);
    }
}

TEST(PageAllocBoot, LateReportOfTheConsolesMemory)
{
    patest::boot();
    // The console's banks, and the pages the boot allocations and the image area keep.
    unsigned long present_k = 0;
    for (const auto &b : sim::mem_banks)
        present_k += b.size >> 10;
    // Pages of memory that a reservation touches, each counted once.
    std::set<unsigned long> reserved_pfns;
    for (unsigned long i = 0; i < memblock.reserved.count; i++) {
        const memblock_extent &r = memblock.reserved.regions[i];
        for (unsigned long pfn = PFN_DOWN(r.base); pfn < PFN_UP(r.base + r.size); pfn++)
            if (memblock_is_memory(PFN_PHYS(pfn)))
                reserved_pfns.insert(pfn);
    }
    unsigned long reserved_pages = reserved_pfns.size();
    unsigned long reserved_k = reserved_pages * (PAGE_SIZE >> 10);
    // The hosted image is the test program: its ranges as the host linker bounds them.
    kernel_section_bounds b;
    arch_kernel_section_bounds(&b);
    unsigned long free_k = global_zone_page_state(NR_FREE_PAGES) << 2;
    patest::log.clear();
    page_alloc_init_late();
    char expected[256];
    ::snprintf(expected, sizeof(expected),
             "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, 0K init, %luK bss, "
             "%luK reserved, 0K cma-reserved)\n",
             free_k, present_k, (b.text_end - b.text_start) >> 10, (b.data_end - b.data_start) >> 10,
             (b.rodata_end - b.rodata_start) >> 10, (b.bss_end - b.bss_start) >> 10, reserved_k);
    EXPECT_EQ(present_k, 90112u);
    EXPECT_EQ(patest::log.substr(0, patest::log.find('\n') + 1), expected);
    // The buffer heads' cache came up, sized from the pages buffers may use.
    EXPECT_GT(max_buffer_heads, 0);
}

// The watermarks from the boot value of min_free_kbytes, on a second memory size: 32 MiB in
// one bank, its zone given 8000 managed pages and no watermark yet (as at the post-core
// initcall).  Worked by hand from the formulas:
//   free buffer pages 8000 = 32000 kB; min_free_kbytes = isqrt(32000 * 16 = 512000) = 715
//   (715^2 = 511225, 716^2 = 512656); pages_min = 715 / 4 = 178; the one zone's share = 178
//   min = 178; gap = max(178 / 4 = 44, 8000 * 10 / 10000 = 8) = 44
//   low = 222, high = 266, promo = 310; lowmem reserve 0 (no Movable pages)
//   total reserve = min(0 + 266 + boost 0, 8000) = 266
//   per-CPU high: batch 1 (under 8192 pages); high_min = max(low / 1 CPU, 4 * batch) = 222,
//   high_max = max(8000 / 8, 4) = 1000.
TEST(PageAllocBoot, WatermarksOfASecondMemorySize)
{
    hosted_bank bank = {0, 0x02000000};
    ASSERT_EQ(hosted_set_memory(&bank, 1), 0);
    test_kernel::boot();
    zone *z = normal();
    long managed = long(zone_managed_pages(z));
    atomic_set(&z->managed_pages, 8000);
    for (unsigned long &w : z->_watermark)
        w = 0;
    z->watermark_boost = 0;
    ASSERT_EQ(init_per_zone_wmark_min(), 0);
    EXPECT_EQ(min_free_kbytes, 715);
    EXPECT_EQ(min_wmark_pages(z), 178u);
    EXPECT_EQ(low_wmark_pages(z), 222u);
    EXPECT_EQ(high_wmark_pages(z), 266u);
    EXPECT_EQ(z->_watermark[WMARK_PROMO], 310u);
    EXPECT_EQ(z->lowmem_reserve[ZONE_MOVABLE], 0);
    EXPECT_EQ(totalreserve_pages, 266u);
    EXPECT_EQ(z->per_cpu_pageset->batch, 1);
    EXPECT_EQ(z->per_cpu_pageset->high_min, 222);
    EXPECT_EQ(z->per_cpu_pageset->high_max, 1000);
    atomic_set(&z->managed_pages, int(managed));
    EXPECT_TRUE(test_initcalls::in_level(2, false, init_per_zone_wmark_min)) << "a post-core initcall";
}

// Set-up of the per-CPU lists takes its sets from the per-CPU allocator, and their sizing is
// serialised: from zone_pcp_disable to zone_pcp_enable the sizing lock is held, the sets stay
// at their smallest and come back to the zone's sizes.
TEST(PageAllocPcp, SetsComeFromThePerCpuAllocatorAndSizingIsSerialised)
{
    patest::boot();
    zone *z = normal();
    per_cpu_pages *pcp = z->per_cpu_pageset;
    ASSERT_NE(pcp, &boot_pageset);
    ASSERT_NE(contig_page_data.per_cpu_nodestats, nullptr);
    // Reset gives the set back to the per-CPU allocator; set-up takes a new one.
    int sizes[3] = {pcp->high_min, pcp->high_max, pcp->batch};
    zone_pcp_reset(z);
    EXPECT_EQ(z->per_cpu_pageset, &boot_pageset);
    setup_zone_pageset(z);
    pcp = z->per_cpu_pageset;
    ASSERT_NE(pcp, &boot_pageset);
    EXPECT_EQ(pcp->high_min, sizes[0]);
    EXPECT_EQ(pcp->high_max, sizes[1]);
    EXPECT_EQ(pcp->batch, sizes[2]);
    int high_min = pcp->high_min, high_max = pcp->high_max, batch = pcp->batch;
    ASSERT_GT(batch, 1);
    EXPECT_FALSE(mutex_is_locked(&pcp_sizing_lock));
    zone_pcp_disable(z);
    EXPECT_TRUE(mutex_is_locked(&pcp_sizing_lock));
    EXPECT_EQ(pcp->count, 0) << "drained";
    EXPECT_EQ(pcp->high_min, 0);
    EXPECT_EQ(pcp->high_max, 0);
    EXPECT_EQ(pcp->batch, 1);
    zone_pcp_enable(z);
    EXPECT_FALSE(mutex_is_locked(&pcp_sizing_lock));
    EXPECT_EQ(pcp->high_min, high_min);
    EXPECT_EQ(pcp->high_max, high_max);
    EXPECT_EQ(pcp->batch, batch);
    EXPECT_EQ(patest::write_vm_sysctl("percpu_pagelist_high_fraction", "8"), 0);
    EXPECT_FALSE(mutex_is_locked(&pcp_sizing_lock));
    EXPECT_EQ(pcp->high_min, pcp->high_max);
    EXPECT_EQ(patest::write_vm_sysctl("percpu_pagelist_high_fraction", "0"), 0);
    EXPECT_EQ(pcp->high_min, high_min);
}

// The node's wait queues are set up empty; a rebuild of the fallback list runs inside the
// write side of its sequence counter (two steps, readers of either half retry) and gives the
// same list.
TEST(PageAllocBoot, NodeQueuesAndTheSequenceCountedZonelistRebuild)
{
    patest::boot();
    pglist_data *pgdat = &contig_page_data;
    for (wait_queue_head *wq : {&pgdat->kswapd_wait, &pgdat->pfmemalloc_wait, &pgdat->reclaim_wait[0],
                                &pgdat->reclaim_wait[NR_VMSCAN_THROTTLE - 1]}) {
        EXPECT_EQ(wq->head.next, &wq->head);
        EXPECT_EQ(wq->head.prev, &wq->head);
    }
    zonelist before = pgdat->node_zonelists[0];
    unsigned seq = read_seqcount_begin(&zonelist_update_seq);
    __build_all_zonelists(nullptr);
    EXPECT_TRUE(read_seqcount_retry(&zonelist_update_seq, seq));
    EXPECT_EQ(zonelist_update_seq.sequence, seq + 2);
    for (unsigned i = 0; i <= MAX_NR_ZONES; i++) {
        EXPECT_EQ(pgdat->node_zonelists[0]._zonerefs[i].zone, before._zonerefs[i].zone) << i;
        EXPECT_EQ(pgdat->node_zonelists[0]._zonerefs[i].zone_idx, before._zonerefs[i].zone_idx) << i;
    }
    EXPECT_EQ(pgdat->node_zonelists[0]._zonerefs[0].zone, normal());
}

TEST(PageAllocBoot, KernelcoreGivesLowmemReserve)
{
    patest::boot("kernelcore=50%");
    zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
    EXPECT_EQ(movable->zone_start_pfn, 0x11400u);
    EXPECT_EQ(normal()->lowmem_reserve[ZONE_MOVABLE], long(zone_managed_pages(movable) / 32));
    // Only requests that may use highmem and movable reach the Movable zone.
    page *p = alloc_pages(__GFP_MOVABLE | __GFP_NOWARN, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(page_zonenum(p), ZONE_NORMAL);
    page *q = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    ASSERT_TRUE(q);
    EXPECT_EQ(page_zonenum(q), ZONE_MOVABLE);
    __free_pages(p, 0);
    __free_pages(q, 0);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAllocInit, InitOnFree)
{
    std::string out = patest::boot("init_on_free=1");
    EXPECT_NE(out.find("mem auto-init: stack:off, heap alloc:off, heap free:on\n"
                       "mem auto-init: clearing system memory may take some time...\n"),
              std::string::npos);
    EXPECT_TRUE(page_checks_enabled);
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    u8 *va = static_cast<u8 *>(__va(phys_addr_t(page_to_pfn(p)) << 12));
    ::memset(va, 0x5a, 4096);
    __free_pages(p, 0);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(va[i], 0) << i;
}

TEST(PageAllocInit, InitOnAlloc)
{
    std::string out = patest::boot("init_on_alloc=1");
    page *p;
    u8 *va;
    EXPECT_NE(out.find("heap alloc:on, heap free:off\n"), std::string::npos);
    p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    va = static_cast<u8 *>(__va(phys_addr_t(page_to_pfn(p)) << 12));
    ::memset(va, 0x5a, 4096);
    __free_pages(p, 0);
    page *q = alloc_pages(GFP_KERNEL, 0);
    ASSERT_EQ(q, p);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(va[i], 0) << i;
    __free_pages(q, 0);
    EXPECT_EQ(parse_init_on_free("maybe"), -EINVAL);
}

// The per-CPU page lists are registered for CPU hot-plug: taking the CPU down through the
// state gives the pages its list caches back to the buddy allocator, bringing it up sets the
// list's limits again.
TEST(PageAllocPcp, HotplugStateDrainsAndResizesTheList)
{
    patest::boot();
    per_cpu_pages *pcp = normal()->per_cpu_pageset;
    // An allocation fills the list in batches; what is left over stays cached on it.
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    int cached = pcp->count;
    long free_before = long(zone_page_state(normal(), NR_FREE_PAGES));
    ASSERT_EQ(cpuhp_invoke_callback(0, CPUHP_PAGE_ALLOC, false, nullptr), 0);
    EXPECT_EQ(pcp->count, 0);
    EXPECT_EQ(long(zone_page_state(normal(), NR_FREE_PAGES)), free_before + cached);
    ASSERT_EQ(cpuhp_invoke_callback(0, CPUHP_PAGE_ALLOC, true, nullptr), 0);
    EXPECT_GT(pcp->batch, 0);
    EXPECT_GT(pcp->high_min, 0);
    __free_pages(p, 0);
}

// The page allocator's "vm" entries through their table: refused values leave the value and
// the watermarks as they were; accepted ones recompute the watermarks from the formula (min =
// min_free_kbytes / 4 pages on the one lowmem zone, gap = the larger of min / 4 and managed *
// factor / 10000); negative reserve ratios are stored as 0.
TEST(PageAllocBoot, TheSysctlTableRefusesAndRecomputes)
{
    patest::boot();
    zone *z = normal();
    unsigned long managed = zone_managed_pages(z);
    auto watermarks = [&] {
        return std::vector<unsigned long>{z->_watermark[WMARK_MIN], z->_watermark[WMARK_LOW],
                                          z->_watermark[WMARK_HIGH], z->_watermark[WMARK_PROMO]};
    };
    auto expected = [&](unsigned long kbytes, unsigned long factor) {
        unsigned long min = kbytes / 4;
        unsigned long gap = std::max(min / 4, managed / 10000 * factor + managed % 10000 * factor / 10000);
        return std::vector<unsigned long>{min, min + gap, min + 2 * gap, min + 3 * gap};
    };
    struct refused {
        const char *name, *text;
        int *value;
    } refusals[] = {
        {"min_free_kbytes", "-1", &min_free_kbytes},
        {"watermark_scale_factor", "0", &watermark_scale_factor},
        {"watermark_scale_factor", "3001", &watermark_scale_factor},
        {"percpu_pagelist_high_fraction", "5", &percpu_pagelist_high_fraction},
        {"defrag_mode", "2", &defrag_mode},
        {"watermark_boost_factor", "-3", &watermark_boost_factor},
    };
    for (auto &r : refusals) {
        int before = *r.value;
        auto marks = watermarks();
        EXPECT_EQ(patest::write_vm_sysctl(r.name, r.text), -EINVAL) << r.name << " " << r.text;
        EXPECT_EQ(*r.value, before) << r.name;
        EXPECT_EQ(watermarks(), marks) << r.name;
    }
    ASSERT_EQ(patest::write_vm_sysctl("min_free_kbytes", "2048"), 0);
    EXPECT_EQ(min_free_kbytes, 2048);
    EXPECT_EQ(user_min_free_kbytes, 2048);
    EXPECT_EQ(watermarks(), expected(2048, unsigned(watermark_scale_factor)));
    ASSERT_EQ(patest::write_vm_sysctl("watermark_scale_factor", "3000"), 0);
    EXPECT_EQ(watermarks(), expected(2048, 3000));
    ASSERT_EQ(patest::write_vm_sysctl("watermark_scale_factor", "1"), 0);
    EXPECT_EQ(watermarks(), expected(2048, 1));

    ASSERT_EQ(patest::write_vm_sysctl("lowmem_reserve_ratio", "-5 7"), 0);
    EXPECT_EQ(sysctl_lowmem_reserve_ratio[0], 0);
    EXPECT_EQ(sysctl_lowmem_reserve_ratio[1], 7);
    // Reading shows both.
    const ctl_table *ratio = nullptr;
    for (const ctl_table &t : page_alloc_sysctl_table)
        if (!std::strcmp(t.procname, "lowmem_reserve_ratio"))
            ratio = &t;
    ASSERT_TRUE(ratio);
    char buf[64] = {};
    size_t len = sizeof(buf);
    loff_t pos = 0;
    ASSERT_EQ(ratio->proc_handler(ratio, 0, buf, &len, &pos), 0);
    EXPECT_EQ(std::string(buf, len), "0\t7\n");
}
