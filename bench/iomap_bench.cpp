// iomap write-back and direct I/O on a registered memdisk (bench/iomap_bench_kernel.cpp):
// 64 MiB of dirty folios written back through iomap_writepages, a MiB at a time, each folio
// joining an ioend whose bio completes it; 1 MiB direct reads and writes through iomap_dio_rw;
// each beside memcpy of the same bytes.  The file maps a 16 MiB disk byte for byte.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
void bench_workqueues_online();
bool iomap_bench_setup();
void iomap_bench_writeback_64m(unsigned long long n);
void iomap_bench_direct_read_1m(unsigned long long n);
void iomap_bench_direct_write_1m(unsigned long long n);
void iomap_bench_memcpy(unsigned long long n, unsigned mibs);

static void setup()
{
    bench_memory_boot();
    bench_workqueues_online();
    if (!iomap_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the iomap file\n");
        std::exit(1);
    }
}

BENCH(iomap_writeback_64m)
{
    setup();
    bench::compare("iomap_writepages 64 MiB through ioends", [](uint64_t n) { iomap_bench_writeback_64m(n); },
                   "memcpy 64 MiB", [](uint64_t n) { iomap_bench_memcpy(n, 64); }, 64 << 20);
}

BENCH(iomap_dio_read_1m)
{
    setup();
    bench::compare("iomap_dio_rw 1 MiB read from memdisk", [](uint64_t n) { iomap_bench_direct_read_1m(n); },
                   "memcpy 1 MiB", [](uint64_t n) { iomap_bench_memcpy(n, 1); }, 1 << 20);
}

BENCH(iomap_dio_write_1m)
{
    setup();
    bench::compare("iomap_dio_rw 1 MiB write to memdisk", [](uint64_t n) { iomap_bench_direct_write_1m(n); },
                   "memcpy 1 MiB", [](uint64_t n) { iomap_bench_memcpy(n, 1); }, 1 << 20);
}
