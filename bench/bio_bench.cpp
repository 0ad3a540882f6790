// Bios beside the general allocator and memory copies: a one-vector bio from the default set's
// per-CPU cache against kmalloc/kfree of the same size, and a 4 KiB read through submit_bio to
// memdisk's bio-based driver against a 4 KiB memcpy.
#include "bench.h"

#include <cstdlib>

void bench_memory_boot();
bool bio_bench_setup();
void bio_bench_alloc_put(unsigned long long n);
void bio_bench_kmalloc_free(unsigned long long n);
void bio_bench_read_4k(unsigned long long n);
void bio_bench_memcpy_4k(unsigned long long n);

BENCH(bio_alloc_put_cached)
{
    bench_memory_boot();
    if (!bio_bench_setup())
        abort();
    bench::compare("bio_alloc_bioset/bio_put 1 vector", [](uint64_t n) { bio_bench_alloc_put(n); },
                   "kmalloc/kfree 128", [](uint64_t n) { bio_bench_kmalloc_free(n); });
}

BENCH(bio_submit_read_4k)
{
    bench_memory_boot();
    if (!bio_bench_setup())
        abort();
    bench::compare("submit_bio 4 KiB read to memdisk", [](uint64_t n) { bio_bench_read_4k(n); }, "memcpy 4 KiB",
                   [](uint64_t n) { bio_bench_memcpy_4k(n); }, 4096);
}
