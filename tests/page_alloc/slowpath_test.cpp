// The allocator's decisions at the watermarks and in the slow path, fallback stealing, the
// per-CPU set sizes, folio preparation, boot hash tables and the mobility-grouping switch.
#include <gtest/gtest.h>

#include <asm/page.h>
#include <hosted/memory.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/jiffies.h>
#include <vorel/pfn.h>

#include "../../mm/internal.h"
#include "../../sim/machine/machine_table.h"
#include "support.h"

using namespace vorel;

namespace {

zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// Takes order-0 pages of the boot blocks' own type (so no block is claimed and the watermarks
// are not boosted) until a request that must respect the min watermark fails: the zone is then
// exactly at its min watermark.
std::vector<page *> drain_to_min()
{
    std::vector<page *> held;
    while (page *p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY, 0))
        held.push_back(p);
    return held;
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
    jiffies += 11 * HZ; // past the failure report's rate limit
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_RETRY_MAYFAIL, 0), nullptr);
    // The failure line, the stack dump, then the memory report.
    EXPECT_EQ(patest::log.find("swapper: page allocation failure: order:0, mode:0x4cc0(GFP_KERNEL|__GFP_RETRY_MAYFAIL), "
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

// Reclaim retries of an order-0 request with the zone at its min watermark.  Rounds of reclaim
// without progress are retried while a zone would pass its min watermark with its reclaimable
// pages, 16 times; the 17th round goes on to the out-of-memory stage.  Progress resets the count.
namespace {
std::vector<page *> reclaim_held;
unsigned reclaim_progress_until, reclaim_frees_at;
unsigned long steered_reclaim(unsigned call)
{
    if (call == reclaim_frees_at) {
        for (page *h : reclaim_held)
            __free_pages(h, 0);
        reclaim_held.clear();
        return 1;
    }
    return call <= reclaim_progress_until ? 1 : 0;
}
} // namespace

TEST(PageAllocSlow, ReclaimRetriesSixteenTimesWithoutProgress)
{
    struct {
        const char *what;
        gfp_t gfp;
        unsigned long reclaimable;
        unsigned progress_until, frees_at;
        unsigned calls;
        bool succeeds;
    } cases[] = {
        {"no progress", GFP_KERNEL | __GFP_RETRY_MAYFAIL, 1000, 0, 0, 17, false},
        {"nothing reclaimable", GFP_KERNEL | __GFP_RETRY_MAYFAIL, 0, 0, 0, 1, false},
        {"progress resets the count", GFP_KERNEL | __GFP_RETRY_MAYFAIL, 1000, 3, 0, 3 + 17, false},
        {"reclaim frees memory", GFP_KERNEL | __GFP_RETRY_MAYFAIL, 1000, 0, 5, 5, true},
        // Without file-system reclaim the out-of-memory stage reports progress without a kill
        // after the 17th round, so an 18th round runs.
        {"after the out-of-memory stage", GFP_NOFS, 1000, 0, 18, 18, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        patest::boot();
        gfp_allow_all();
        auto held = drain_to_min();
        reclaim_held = held;
        reclaim_progress_until = c.progress_until;
        reclaim_frees_at = c.frees_at;
        reclaim_standin.reclaim = steered_reclaim;
        reclaim_standin.reclaimable = c.reclaimable;
        reclaim_standin.calls = 0; // draining ended in one round of reclaim
        page *p = alloc_pages(c.gfp | __GFP_NOWARN, 0);
        EXPECT_EQ(reclaim_standin.calls, c.calls);
        EXPECT_EQ(p != nullptr, c.succeeds);
        EXPECT_EQ(patest::log.find("oom-killer"), std::string::npos);
        reclaim_standin = {};
        if (p)
            __free_pages(p, 0);
        for (page *h : reclaim_held)
            __free_pages(h, 0);
        reclaim_held.clear();
        EXPECT_EQ(patest::check_invariants(), "");
    }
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
    jiffies += 11 * HZ;
    EXPECT_EQ(alloc_pages(GFP_KERNEL, 4), nullptr);
    EXPECT_EQ(patest::log.find("swapper: page allocation failure: order:4"), 0u);
    EXPECT_EQ(patest::log.find("oom-killer"), std::string::npos);
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN, 4), nullptr);
    for (page *p : kept)
        __free_pages(p, 0);
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST(PageAllocSlow, MovableOrderTwoStealsFromUnmovable)
{
    patest::boot();
    ASSERT_EQ(min_free_kbytes_sysctl_handler(0), 0);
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
    ASSERT_EQ(min_free_kbytes_sysctl_handler(0), 0);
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
    memset(va, 0xaa, 8192);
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
    patest::boot("check_pages");
    page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    ASSERT_TRUE(p);
    p[3].mapping = nullptr;
    patest::log.clear();
    __free_pages(p, 2);
    EXPECT_NE(patest::log.find("page dumped because: corrupted mapping in tail page\n"), std::string::npos);
    EXPECT_EQ(patest::taints, 1);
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
    EXPECT_EQ(percpu_pagelist_high_fraction_sysctl_handler(5), -EINVAL);
    EXPECT_EQ(percpu_pagelist_high_fraction, 0);
    EXPECT_EQ(percpu_pagelist_high_fraction_sysctl_handler(10), 0);
    EXPECT_EQ(normal()->per_cpu_pageset->high_min, int(zone_managed_pages(normal()) / 10));
    EXPECT_EQ(normal()->per_cpu_pageset->high_max, normal()->per_cpu_pageset->high_min);
    EXPECT_EQ(percpu_pagelist_high_fraction_sysctl_handler(0), 0);
    EXPECT_EQ(watermark_scale_factor_sysctl_handler(0), -EINVAL);
    EXPECT_EQ(watermark_scale_factor_sysctl_handler(3001), -EINVAL);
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

// The image's section sizes and the buffer-head start-up, as the architecture and the block
// layer will provide them.
namespace vorel {
struct kernel_sections {
    unsigned long text, data, rodata, init, bss;
};
void arch_kernel_sections(kernel_sections *s) { *s = {0x2f4000, 0x61000, 0xb3000, 0x4c000, 0x29000}; }
static int buffer_inits;
void buffer_init() { buffer_inits++; }
} // namespace vorel

TEST(PageAllocBoot, LateReportOfTheConsolesMemory)
{
    patest::boot();
    // The console's banks, and the pages the boot allocations and the image area keep.
    unsigned long present_k = 0;
    for (const auto &b : sim::mem_banks)
        present_k += b.size >> 10;
    unsigned long reserved_pages = 0;
    for (unsigned long i = 0; i < memblock.reserved.count; i++) {
        const memblock_extent &r = memblock.reserved.regions[i];
        reserved_pages += PFN_UP(r.base + r.size) - PFN_DOWN(r.base);
    }
    unsigned long reserved_k = reserved_pages * (PAGE_SIZE >> 10);
    patest::log.clear();
    buffer_inits = 0;
    page_alloc_init_late();
    char expected[256];
    snprintf(expected, sizeof(expected),
             "Memory: %luK/%luK available (3024K kernel code, 388K rwdata, 716K rodata, 304K init, 164K bss, "
             "%luK reserved, 0K cma-reserved)\n",
             present_k - reserved_k, present_k, reserved_k);
    EXPECT_EQ(present_k, 90112u);
    EXPECT_EQ(patest::log, expected);
    EXPECT_EQ(buffer_inits, 1);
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

TEST(PageAllocInit, InitOnFreeAndAlloc)
{
    std::string out = patest::boot("init_on_free");
    EXPECT_NE(out.find("mem auto-init: stack:off, heap alloc:off, heap free:on\n"
                       "mem auto-init: clearing system memory may take some time...\n"),
              std::string::npos);
    EXPECT_TRUE(page_checks_enabled);
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    u8 *va = static_cast<u8 *>(__va(phys_addr_t(page_to_pfn(p)) << 12));
    memset(va, 0x5a, 4096);
    __free_pages(p, 0);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(va[i], 0) << i;

    out = patest::boot("init_on_alloc");
    EXPECT_NE(out.find("heap alloc:on, heap free:off\n"), std::string::npos);
    p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    va = static_cast<u8 *>(__va(phys_addr_t(page_to_pfn(p)) << 12));
    memset(va, 0x5a, 4096);
    __free_pages(p, 0);
    page *q = alloc_pages(GFP_KERNEL, 0);
    ASSERT_EQ(q, p);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(va[i], 0) << i;
    __free_pages(q, 0);
    EXPECT_EQ(parse_init_on_free("maybe"), -EINVAL);
}
