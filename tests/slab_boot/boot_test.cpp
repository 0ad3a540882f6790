// The slab layer over the real page allocator, booted through start_kernel on the hosted RAM
// map: the kmalloc caches come up, objects stay apart through a random sequence, slab and
// large-block pages carry their page types, and released slabs go back to the page allocator.
#include <map>
#include <random>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/percpu.h>
#include <vorel/slab.h>
#include <vorel/vmstat.h>

#include "../../mm/internal.h"
#include "../../mm/slab.h"

using namespace vorel;

namespace {

// The kernel's own start-up, then its later memory steps (watermarks, per-CPU page lists, all
// allocation flags).
void boot() { test_kernel::boot("", true); }

unsigned long slab_pages() { return node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B); }

} // namespace

TEST(slab_boot, the_slab_layer_runs_over_the_page_allocator)
{
    boot();
    ASSERT_TRUE(slab_is_available());
    for (unsigned int idx : {1u, 2u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u}) {
        ASSERT_NE(kmalloc_caches[0][idx], nullptr);
        ASSERT_NE(kmalloc_caches[1][idx], nullptr);
    }

    // Random kmalloc sizes: never handed out twice, contents kept.
    std::mt19937 rng(7);
    std::map<uintptr_t, std::pair<size_t, u8>> live;
    for (int step = 0; step < 6000; step++) {
        if (live.size() < 20 || rng() % 100 < 55) {
            size_t size = rng() % 8 ? 1 + rng() % 8192 : 8193 + rng() % 30000;
            auto *p = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
            ASSERT_NE(p, nullptr);
            uintptr_t a = uintptr_t(p);
            auto next = live.lower_bound(a);
            ASSERT_TRUE(next == live.end() || next->first >= a + size);
            if (next != live.begin())
                ASSERT_LE(std::prev(next)->first + std::prev(next)->second.first, a);
            u8 fill = u8(rng());
            memset(p, fill, size);
            live[a] = {size, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            auto *p = reinterpret_cast<u8 *>(it->first);
            for (size_t i = 0; i < it->second.first; i++)
                ASSERT_EQ(p[i], it->second.second);
            kfree(p);
            live.erase(it);
        }
    }
    for (auto &[a, b] : live)
        kfree(reinterpret_cast<void *>(a));

    // Page types of a large block, and its repeated free caught by them.
    void *big = kmalloc(20000, GFP_KERNEL);
    page *head = virt_to_page(big);
    EXPECT_TRUE(page_type_is(head, PGTY_large_kmalloc));
    EXPECT_EQ(compound_order(head), 3u);
    EXPECT_EQ(ksize(big), 32768u);
    unsigned long before = slab_pages();
    kfree(big);
    EXPECT_FALSE(page_type_is(head, PGTY_large_kmalloc));
    EXPECT_EQ(slab_pages(), before - 8);
    kfree(big); // warns; nothing is freed twice

    // A cache without sheaves: empty slabs beyond min_partial go back to the page allocator.
    kmem_cache *s = kmem_cache_create("boot_nosheaf", 512, 0, SLABF_NOTRACK, nullptr);
    ASSERT_NE(s, nullptr);
    before = slab_pages();
    std::vector<void *> objs;
    for (int i = 0; i < 64; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_EQ(slab_pages(), before + 8);
    page *first = virt_to_page(objs[0]);
    EXPECT_TRUE(page_type_is(first, PGTY_slab));
    for (void *o : objs)
        kmem_cache_free(s, o);
    EXPECT_EQ(slab_pages(), before + 4);
    kmem_cache_destroy(s);
    EXPECT_EQ(slab_pages(), before);
    EXPECT_FALSE(page_type_is(first, PGTY_slab));
}

// With the page checks on, pages the slab gives back are clean: taking them again finds no
// stale field (a freed slab's list link lies over the page's mapping word).
TEST(slab_boot, released_slab_pages_pass_the_page_checks)
{
    test_kernel::boot("check_pages=1", true);
    kmem_cache *s = kmem_cache_create("boot_recycled", 256, 0, SLABF_NOTRACK, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<void *> objs;
    for (int i = 0; i < 16 * 20; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    test_log::clear();
    for (void *o : objs)
        kmem_cache_free(s, o);
    kmem_cache_destroy(s);
    // Every page comes back through the allocation checks.
    std::vector<page *> pages;
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, 0))
        pages.push_back(p);
    for (page *p : pages)
        __free_pages(p, 0);
    EXPECT_EQ(test_log::text().find("Bad page state"), std::string::npos) << test_log::text();
}
