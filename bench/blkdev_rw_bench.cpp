// Buffered block-device file I/O on a registered memdisk (bench/blkdev_rw_bench_kernel.cpp):
// 64 MiB written through blkdev_write_iter into the device's page cache and 64 MiB read back
// through blkdev_read_iter and filemap_read, in 1 MiB calls over a 4 MiB disk (whose folios,
// once dirty, stay below the dirty limits: the write path is measured without write-back
// throttling), each beside 64 MiB of memcpy.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
void bench_workqueues_online();
bool blkdev_rw_bench_setup();
void blkdev_rw_bench_write_64m(unsigned long long n);
void blkdev_rw_bench_read_64m(unsigned long long n);
void blkdev_rw_bench_memcpy_64m(unsigned long long n);

static void setup()
{
    bench_memory_boot();
    bench_workqueues_online();
    if (!blkdev_rw_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the block-device file\n");
        std::exit(1);
    }
}

BENCH(blkdev_buffered_write_64m)
{
    setup();
    bench::compare("blkdev_write_iter 64 MiB buffered", [](uint64_t n) { blkdev_rw_bench_write_64m(n); },
                   "memcpy 64 MiB", [](uint64_t n) { blkdev_rw_bench_memcpy_64m(n); }, 64 << 20);
}

BENCH(blkdev_buffered_read_64m)
{
    setup();
    bench::compare("blkdev_read_iter 64 MiB through filemap_read", [](uint64_t n) { blkdev_rw_bench_read_64m(n); },
                   "memcpy 64 MiB", [](uint64_t n) { blkdev_rw_bench_memcpy_64m(n); }, 64 << 20);
}
