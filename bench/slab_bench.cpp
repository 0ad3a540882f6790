// The slab allocator's fast paths beside the host C library: 64-byte kmalloc/kfree pairs and
// 32-object bulk allocations and frees, over the page allocator booted on the hosted RAM map.
#include "bench.h"

#include <cstdlib>

#include <cstdio>
#include <cstring>

#include <vorel/slab.h>



void bench_memory_boot();

BENCH(slab_kmalloc_64)
{
    bench_memory_boot();
    vorel::kfree(vorel::kmalloc(64, vorel::GFP_KERNEL)); // sheaves in place
    bench::compare(
        "kmalloc/kfree 64",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                void *p = vorel::kmalloc(64, vorel::GFP_KERNEL);
                bench::keep(p);
                vorel::kfree(p);
            }
        },
        "host malloc/free 64",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                void *p = ::malloc(64);
                bench::keep(p);
                ::free(p);
            }
        });
}

BENCH(slab_bulk_32)
{
    bench_memory_boot();
    static vorel::kmem_cache *cache = vorel::kmem_cache_create("bench_bulk", 64, 0, vorel::SLABF_NO_MERGE, nullptr);
    bench::compare(
        "kmem_cache bulk 32",
        [](uint64_t n) {
            void *objs[32];
            for (uint64_t i = 0; i < n; i++) {
                if (vorel::kmem_cache_alloc_bulk(cache, vorel::GFP_KERNEL, 32, objs) != 32)
                    abort();
                bench::keep(objs[31]);
                vorel::kmem_cache_free_bulk(cache, 32, objs);
            }
        },
        "host malloc/free x32",
        [](uint64_t n) {
            void *objs[32];
            for (uint64_t i = 0; i < n; i++) {
                for (auto &o : objs)
                    o = ::malloc(64);
                bench::keep(objs[31]);
                for (auto *o : objs)
                    ::free(o);
            }
        });
}
