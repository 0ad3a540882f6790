// The page allocator over the hosted RAM map, booted through the kernel's start-up: order-0
// allocation and free pairs, and order-3 allocations in a zone fragmented by scattered order-0
// pages, against the host C library.
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <hosted/harness.h>
#include <vorel/gfp.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/percpu.h>
#include <vorel/slab.h>
#undef current

#include "bench.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace vorel;

bool booted;

// The kernel's own start-up, then its later memory steps (watermarks, all allocation flags),
// once for the whole run.
void boot()
{
    if (booted)
        return;
    booted = true;
    if (hosted_start_kernel("") != hosted_status::started) {
        std::fprintf(stderr, "bench: the kernel's start-up did not finish\n");
        std::exit(1);
    }
    init_per_zone_wmark_min(); // the post-core initcall, which the hosted start-up does not run
    gfp_allow_all();
}

} // namespace

// The slab benchmarks run over the same booted allocator.
void bench_memory_boot() { boot(); }

BENCH(page_alloc_order0_pair)
{
    boot();
    bench::compare(
        "alloc_pages/__free_pages order 0",
        [](uint64_t iters) {
            for (uint64_t i = 0; i < iters; i++) {
                page *p = alloc_pages(GFP_KERNEL, 0);
                bench::keep(p);
                __free_pages(p, 0);
            }
        },
        "host malloc/free 4096",
        [](uint64_t iters) {
            for (uint64_t i = 0; i < iters; i++) {
                void *p = std::malloc(4096);
                bench::keep(p);
                std::free(p);
            }
        });
}

// The common case: the freed page's buddy is in use, so neither side splits or merges far.
BENCH(page_alloc_order0_pair_held_buddy)
{
    boot();
    page *held = alloc_pages(GFP_KERNEL, 0);
    bench::report("alloc_pages/__free_pages order 0, buddy held", bench::measure([](uint64_t iters) {
                      for (uint64_t i = 0; i < iters; i++) {
                          page *p = alloc_pages(GFP_KERNEL, 0);
                          bench::keep(p);
                          __free_pages(p, 0);
                      }
                  }));
    __free_pages(held, 0);
}

BENCH(page_alloc_order3_fragmented)
{
    boot();
    // Take every free page one by one, then give back a random half: the free lists hold
    // scattered small blocks, and order-3 requests must find the few larger ones.
    std::vector<page *> held;
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, 0))
        held.push_back(p);
    std::mt19937 rng(7);
    std::vector<page *> kept;
    for (page *p : held) {
        if (rng() & 1)
            __free_pages(p, 0);
        else
            kept.push_back(p);
    }
    bench::compare(
        "alloc_pages order 3, fragmented (alloc+free)",
        [](uint64_t iters) {
            page *batch[16];
            for (uint64_t i = 0; i < iters; i += 16) {
                int n = 0;
                for (; n < 16; n++)
                    if (!(batch[n] = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, 3)))
                        break;
                for (int j = 0; j < n; j++)
                    __free_pages(batch[j], 3);
            }
        },
        "host malloc/free 32768",
        [](uint64_t iters) {
            void *batch[16];
            for (uint64_t i = 0; i < iters; i += 16) {
                for (int n = 0; n < 16; n++)
                    batch[n] = std::malloc(32768);
                for (int j = 0; j < 16; j++)
                    std::free(batch[j]);
            }
        });
    unsigned long ok = 0;
    std::vector<page *> order3;
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, 3)) {
        order3.push_back(p);
        ok++;
    }
    std::printf("  order-3 blocks available under this fragmentation: %lu\n", ok);
    for (page *p : order3)
        __free_pages(p, 3);
    for (page *p : kept)
        __free_pages(p, 0);
}
