// The slab allocator's fast paths beside the host C library: 64-byte kmalloc/kfree pairs and
// 32-object bulk allocations and frees, over the page allocator stand-in.
#include "bench.h"

#include <cstdlib>

#include "../tests/shared/page_alloc_standin.cpp"
#include "../tests/shared/printk_capture.cpp"

#include <hosted/process.h>
#include <vorel/slab.h>

namespace {
// The kernel code needs the hosted process context (its current task); set it up before main,
// since it may re-execute the program.
struct hosted_start {
    hosted_start()
    {
        static char buf[4096];
        static char *argv[64];
        FILE *f = fopen("/proc/self/cmdline", "r");
        size_t n = f ? fread(buf, 1, sizeof(buf) - 1, f) : 0;
        if (f)
            fclose(f);
        int argc = 0;
        for (size_t i = 0; i < n && argc < 63; i += strlen(buf + i) + 1)
            argv[argc++] = buf + i;
        argv[argc] = nullptr;
        vorel::hosted_process_start(argc, argv);
    }
} start_hosted;
} // namespace

BENCH(slab_kmalloc_64)
{
    page_standin::boot();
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
    page_standin::boot();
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
