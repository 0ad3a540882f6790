// ext4's directory name hashes (bench/ext4_dirhash_bench_kernel.cpp) over 256 names of 12 to
// 40 bytes, beside xxHash's XXH32 of the same names: a well-known fast 32-bit hash of short keys
// as the baseline.
#include "bench.h"

#include <cstdio>

#include <xxhash.h>

int ext4_dirhash_bench_names();
const char *ext4_dirhash_bench_name(int i, int *len);
unsigned ext4_dirhash_bench_run(unsigned long long n, int version);

BENCH(ext4_dirhash)
{
    int count = ext4_dirhash_bench_names();
    unsigned sink = 0;
    double md4 = bench::measure([&](uint64_t n) { sink += ext4_dirhash_bench_run(n, 1); }) / count;
    double tea = bench::measure([&](uint64_t n) { sink += ext4_dirhash_bench_run(n, 2); }) / count;
    double xxh = bench::measure([&](uint64_t n) {
                     for (uint64_t r = 0; r < n; r++)
                         for (int i = 0; i < count; i++) {
                             int len;
                             const char *s = ext4_dirhash_bench_name(i, &len);
                             sink += XXH32(s, size_t(len), 0x01234567);
                             bench::clobber();
                         }
                 }) /
                 count;
    std::printf("ext4 dirhash: half_md4 %.1f ns per name, tea %.1f ns per name, xxh32 %.1f ns per name\n", md4, tea, xxh);
    bench::keep(sink);
}
