// ext4's directory name hashes over a set of names of 12 to 40 bytes, beside xxHash's XXH32 of
// the same names: a well-known fast 32-bit hash of short keys as the baseline.
#include "bench.h"

#include <cstdio>
#include <string>
#include <vector>

#include <xxhash.h>

#include "fs/ext4/ext4.h"

namespace {

std::vector<std::string> bench_names()
{
    std::vector<std::string> v;
    vorel::u32 x = 0x2468ace1;
    for (int i = 0; i < 256; i++) {
        x = x * 1664525u + 1013904223u;
        size_t len = 12 + (x >> 8) % 29;
        std::string s;
        for (size_t k = 0; k < len; k++) {
            x = x * 1664525u + 1013904223u;
            s += char('a' + (x >> 24) % 26);
        }
        v.push_back(s);
    }
    return v;
}

} // namespace

BENCH(ext4_dirhash)
{
    const std::vector<std::string> names = bench_names();
    const vorel::u32 seed[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
    vorel::u32 sink = 0;
    auto per_name = [&](int version) {
        return bench::measure([&](uint64_t n) {
                   for (uint64_t i = 0; i < n; i++)
                       for (const std::string &s : names) {
                           vorel::dx_hash_request h = {0, 0, version, seed};
                           vorel::ext4fs_dirhash(nullptr, s.data(), int(s.size()), &h);
                           sink += h.hash;
                           bench::clobber();
                       }
               }) /
               double(names.size());
    };
    double md4 = per_name(vorel::DX_HASH_HALF_MD4);
    double tea = per_name(vorel::DX_HASH_TEA);
    double xxh = bench::measure([&](uint64_t n) {
                     for (uint64_t i = 0; i < n; i++)
                         for (const std::string &s : names) {
                             sink += XXH32(s.data(), s.size(), seed[0]);
                             bench::clobber();
                         }
                 }) /
                 double(names.size());
    std::printf("ext4 dirhash: half_md4 %.1f ns per name, tea %.1f ns per name, xxh32 %.1f ns per name\n", md4, tea, xxh);
    bench::keep(sink);
}
