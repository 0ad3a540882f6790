// The slab layer over the real page allocator, booted on the hosted RAM map: the kmalloc
// caches come up, objects stay apart through a random sequence, slab and large-block pages
// carry their page types, and released slabs go back to the page allocator.  The whole boot is
// one test, since each test starts from zeroed RAM.
#include <map>
#include <random>

#include <hosted/memory.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/percpu.h>
#include <vorel/slab.h>
#include <vorel/vmstat.h>

#include "../../mm/internal.h"
#include "../../mm/slab.h"

namespace vorel {
// Services of subsystems that do not exist yet, as they behave before the scheduler starts.
bool current_is_dumping_core() { return false; }
bool fatal_signal_pending_current() { return false; }
void schedule_timeout_uninterruptible(long) {}
long nr_blockdev_pages() { return 0; }
unsigned long cpu_cache_size(unsigned) { return 256 * 1024; }
void *vmalloc_huge(unsigned long, gfp_t) { return nullptr; }
void call_rcu(rcu_head *head, void (*func)(rcu_head *)) { func(head); }
void rcu_barrier() {}
bool is_vmalloc_addr(const void *) { return false; }
void *__vmalloc_node_range_noprof(unsigned long, unsigned long, unsigned long, unsigned long, gfp_t, u32,
                                  unsigned long, int, const void *)
{
    return nullptr;
}
void *vrealloc_node_align_noprof(const void *, size_t, unsigned long, gfp_t, int) { return nullptr; }
void vfree(const void *) {}
void vfree_atomic(const void *) {}
unsigned long vmalloc_range_start() { return 0; }
unsigned long vmalloc_range_end() { return 0; }
} // namespace vorel

using namespace vorel;

namespace {

void boot()
{
    hosted_memblock_setup();
    mm_core_init_early();
    setup_per_cpu_areas();
    mm_core_init_pages();
    init_per_zone_wmark_min();
    setup_per_cpu_pageset();
    gfp_allow_all();
    kmem_cache_init();
}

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
