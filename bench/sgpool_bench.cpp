// Pool-backed scatterlist tables and memory pools beside kmalloc/kfree: a chained table of 64
// entries (one "sgpool-64" element) against a kmalloc block of the same 1280 bytes, and a
// mempool alloc/free pair of 64-byte elements against kmalloc/kfree of 64 bytes.
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/mempool.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#undef current

#include "bench.h"

#include <cstdlib>

void bench_memory_boot();

namespace {

void sg_pools_once()
{
    static bool done = false;
    if (!done && vorel::sg_pool_init() != 0)
        abort();
    done = true;
}

} // namespace

BENCH(sg_table_chained_64)
{
    bench_memory_boot();
    sg_pools_once();
    bench::compare(
        "sg_alloc/free_table_chained 64",
        [](uint64_t n) {
            vorel::sg_table t;
            for (uint64_t i = 0; i < n; i++) {
                if (vorel::sg_alloc_table_chained(&t, 64, nullptr, 0))
                    abort();
                bench::keep(t.sgl);
                vorel::sg_free_table_chained(&t, 0);
            }
        },
        "kmalloc/kfree 1280",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                void *p = vorel::kmalloc(64 * sizeof(vorel::scatterlist), vorel::GFP_ATOMIC);
                bench::keep(p);
                vorel::kfree(p);
            }
        });
}

BENCH(mempool_alloc_free_64)
{
    bench_memory_boot();
    static vorel::mempool *pool = vorel::mempool_create_kmalloc_pool(2, 64);
    if (!pool)
        abort();
    bench::compare(
        "mempool_alloc/free 64",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                void *p = vorel::mempool_alloc(pool, vorel::GFP_KERNEL);
                bench::keep(p);
                vorel::mempool_free(p, pool);
            }
        },
        "kmalloc/kfree 64",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                void *p = vorel::kmalloc(64, vorel::GFP_KERNEL);
                bench::keep(p);
                vorel::kfree(p);
            }
        });
}
