// Buffered writes into a cached file (bench/filemap_write_bench_kernel.cpp): 1 MiB in 4 KiB
// writes through generic_perform_write over folios already in the cache, beside memcpy of
// 1 MiB in 4 KiB pieces, so that the ratio shows what write_begin, write_end, the dirty marking
// and the throttling check add to the copy.
#include "bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

void bench_memory_boot();
bool filemap_write_bench_setup();
unsigned long long filemap_write_bench_pass(unsigned long long n, const void *buf);
void filemap_write_bench_teardown();

BENCH(filemap_write)
{
    bench_memory_boot();
    if (!filemap_write_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the buffered-write fixture\n");
        std::exit(1);
    }
    constexpr size_t MIB = 1 << 20, PIECE = 4096;
    static char src[PIECE];
    std::memset(src, 0x3c, PIECE);
    static std::vector<char> dst(MIB);
    bench::compare(
        "filemap_write: 1 MiB in 4 KiB writes into cached pages",
        [](uint64_t n) { bench::keep(filemap_write_bench_pass(n, src)); }, "memcpy: 1 MiB in 4 KiB pieces",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                for (size_t pos = 0; pos < MIB; pos += PIECE) {
                    std::memcpy(dst.data() + pos, src, PIECE);
                    bench::clobber();
                }
        },
        double(MIB));
    filemap_write_bench_teardown();
}
