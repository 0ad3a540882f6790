// Multi-page bio I/O and block direct I/O on memdisk (bench/mpage_bench_kernel.cpp): 1 MiB of
// the block device's page cache read through mpage_readahead, 1 MiB of dirty folios written by
// __mpage_writepages, and a 1 MiB direct read, each beside a 1 MiB memcpy.  Each run streams
// over a 16 MiB disk, 64 MiB and more in all.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool mpage_bench_setup();
void mpage_bench_readahead_1m(unsigned long long n);
void mpage_bench_writepages_1m(unsigned long long n);
void mpage_bench_direct_read_1m(unsigned long long n);
void mpage_bench_memcpy_1m(unsigned long long n);

static void setup()
{
    bench_memory_boot();
    if (!mpage_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the multi-page I/O disk\n");
        std::exit(1);
    }
}

BENCH(mpage_readahead_1m)
{
    setup();
    bench::compare("mpage_readahead 1 MiB from memdisk", [](uint64_t n) { mpage_bench_readahead_1m(n); },
                   "memcpy 1 MiB", [](uint64_t n) { mpage_bench_memcpy_1m(n); }, 1 << 20);
}

BENCH(mpage_writepages_1m)
{
    setup();
    bench::compare("__mpage_writepages 1 MiB to memdisk", [](uint64_t n) { mpage_bench_writepages_1m(n); },
                   "memcpy 1 MiB", [](uint64_t n) { mpage_bench_memcpy_1m(n); }, 1 << 20);
}

BENCH(blockdev_direct_read_1m)
{
    setup();
    bench::compare("__blockdev_direct_IO 1 MiB read from memdisk", [](uint64_t n) { mpage_bench_direct_read_1m(n); },
                   "memcpy 1 MiB", [](uint64_t n) { mpage_bench_memcpy_1m(n); }, 1 << 20);
}
