// Buffered reads of a cached file (bench/filemap_read_bench_kernel.cpp): the whole 1 MiB file
// in 4 KiB reads through generic_file_read_iter, beside memcpy of 1 MiB in 4 KiB pieces from a
// buffer, so that the ratio shows what the page-cache lookup and the iterator add to the copy.
#include "bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

void bench_memory_boot();
bool filemap_read_bench_setup();
unsigned long long filemap_read_bench_pass(unsigned long long n, void *buf);
void filemap_read_bench_teardown();

BENCH(filemap_read)
{
    bench_memory_boot();
    if (!filemap_read_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the buffered-read fixture\n");
        std::exit(1);
    }
    constexpr size_t MIB = 1 << 20, PIECE = 4096;
    static char dst[PIECE];
    static std::vector<char> src(MIB, 0x5a);
    bench::compare(
        "filemap_read: cached 1 MiB file in 4 KiB reads", [](uint64_t n) { bench::keep(filemap_read_bench_pass(n, dst)); },
        "memcpy: 1 MiB in 4 KiB pieces",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                for (size_t pos = 0; pos < MIB; pos += PIECE) {
                    std::memcpy(dst, src.data() + pos, PIECE);
                    bench::clobber();
                }
        },
        double(MIB));
    filemap_read_bench_teardown();
}
