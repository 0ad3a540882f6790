// The kernel side of the ext4 name-hash benchmark, apart from the host library's headers: 256
// names of 12 to 40 bytes made from a fixed seed, and the loop that hashes them.
#include "../fs/ext4/ext4.h"

namespace {

using namespace vorel;

constexpr int bench_count = 256;
char bench_text[bench_count][41];
int bench_len[bench_count];

} // namespace

int ext4_dirhash_bench_names()
{
    u32 x = 0x2468ace1;
    for (int i = 0; i < bench_count; i++) {
        x = x * 1664525u + 1013904223u;
        bench_len[i] = 12 + int((x >> 8) % 29);
        for (int k = 0; k < bench_len[i]; k++) {
            x = x * 1664525u + 1013904223u;
            bench_text[i][k] = char('a' + (x >> 24) % 26);
        }
    }
    return bench_count;
}

const char *ext4_dirhash_bench_name(int i, int *len)
{
    *len = bench_len[i];
    return bench_text[i];
}

// Hashes every name n times with the version (1 half-MD4, 2 TEA) and a seed; a sum of the majors.
unsigned ext4_dirhash_bench_run(unsigned long long n, int version)
{
    static const u32 seed[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
    u32 sum = 0;
    for (unsigned long long r = 0; r < n; r++)
        for (int i = 0; i < bench_count; i++) {
            dx_hash_request h = {0, 0, version, seed};
            ext4fs_dirhash(nullptr, bench_text[i], bench_len[i], &h);
            sum += h.hash;
            asm volatile("" : : : "memory");
        }
    return sum;
}
