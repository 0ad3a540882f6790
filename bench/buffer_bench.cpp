// Buffer heads (bench/buffer_bench_kernel.cpp): a __find_get_block hit in the per-processor
// lookup cache beside a page-cache lookup of the same block's folio, and a bdev_getblk/brelse
// cycle over 32 blocks (more than the cache holds, so every lookup goes to the page cache and
// installs the buffer) beside the same cycle on one block.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool buffer_bench_setup();
void buffer_bench_find_hit(unsigned long long n);
void buffer_bench_folio_lookup(unsigned long long n);
void buffer_bench_getblk_cycle(unsigned long long n, unsigned blocks);

BENCH(buffer_find_get_block)
{
    bench_memory_boot();
    if (!buffer_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the buffer-head device\n");
        std::exit(1);
    }
    bench::compare("__find_get_block/brelse, lookup-cache hit", [](uint64_t n) { buffer_bench_find_hit(n); },
                   "filemap_get_folio/folio_put of the same block", [](uint64_t n) { buffer_bench_folio_lookup(n); });
}

BENCH(buffer_getblk_brelse)
{
    bench_memory_boot();
    if (!buffer_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the buffer-head device\n");
        std::exit(1);
    }
    bench::compare("bdev_getblk/brelse over 32 blocks", [](uint64_t n) { buffer_bench_getblk_cycle(n, 32); },
                   "bdev_getblk/brelse of one block", [](uint64_t n) { buffer_bench_getblk_cycle(n, 1); });
}
