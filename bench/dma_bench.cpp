// DMA mapping and block pools: mapping and unmapping a 64-entry scatterlist table (64 bytes an
// entry, one page, bidirectional: every line flushed twice), and dma_pool alloc/free pairs of
// 64-byte blocks beside kmalloc/kfree of the same size.
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/dma-mapping.h>
#include <vorel/dmapool.h>
#include <vorel/gfp.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#undef current

#include "bench.h"

#include <cstdlib>

// The benchmarks' device (dma_bench_device.cpp, apart: the driver core's headers bring error
// numbers that clash with the host library's macros).
vorel::device *dma_bench_device();

using namespace vorel;

BENCH(dma_map_unmap_sg_64)
{
    static device *dev = dma_bench_device();
    static page *pg = alloc_page(GFP_KERNEL);
    static scatterlist sgl[64];
    sg_init_table(sgl, 64);
    for (unsigned i = 0; i < 64; i++)
        sg_set_page(&sgl[i], pg, 64, i * 64);
    bench::compare(
        "dma_map/unmap_sg 64 entries",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                if (dma_map_sg_attrs(dev, sgl, 64, DIR_BIDIRECTIONAL, 0) != 64)
                    abort();
                dma_unmap_sg_attrs(dev, sgl, 64, DIR_BIDIRECTIONAL, 0);
            }
        },
        "dma_map/unmap_sg 64 entries, skip sync",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                if (dma_map_sg_attrs(dev, sgl, 64, DIR_BIDIRECTIONAL, DMAF_SKIP_SYNC) != 64)
                    abort();
                dma_unmap_sg_attrs(dev, sgl, 64, DIR_BIDIRECTIONAL, DMAF_SKIP_SYNC);
            }
        });
}

BENCH(dma_pool_alloc_free_64)
{
    static device *dev = dma_bench_device();
    static dma_pool *pool = dma_pool_create("bench", dev, 64, 0, 0);
    if (!pool)
        abort();
    bench::compare(
        "dma_pool_alloc/free 64",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                dma_addr_t bus;
                void *p = dma_pool_alloc(pool, GFP_KERNEL, &bus);
                bench::keep(p);
                dma_pool_free(pool, p, bus);
            }
        },
        "kmalloc/kfree 64",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                void *p = kmalloc(64, GFP_KERNEL);
                bench::keep(p);
                kfree(p);
            }
        });
}
