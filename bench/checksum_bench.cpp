// CRC32, CRC32C and the Internet checksum beside bit-at-a-time references over the same buffer in the
// same run: the table and word-sum routines against the definitions they replace.
#include "bench.h"

#include <cstdio>

#include <zlib.h>

#include <vorel/checksum.h>
#include <vorel/crc.h>

namespace {

constexpr size_t bench_len = 4096;
alignas(64) vorel::u8 bench_buf[bench_len];

void fill_buf()
{
    vorel::u32 x = 0x12345678;
    for (auto &c : bench_buf) {
        x = x * 1103515245 + 12345;
        c = vorel::u8(x >> 16);
    }
}

vorel::u32 crc32_bitwise(vorel::u32 crc, const vorel::u8 *p, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320 & -(crc & 1));
    }
    return crc;
}

// One big-endian 16-bit unit at a time, folding as it goes.
vorel::u32 csum_by_units(const vorel::u8 *p, size_t len, vorel::u32 sum)
{
    for (size_t i = 0; i + 1 < len; i += 2) {
        sum += vorel::u32(p[i]) << 8 | p[i + 1];
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum;
}

} // namespace

BENCH(crc32_le)
{
    fill_buf();
    vorel::u32 a = 0, b = 0;
    bench::compare(
        "crc32_le 4 KiB", [&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { a = vorel::crc32_le(a, bench_buf, bench_len); bench::clobber(); } },
        "bit-at-a-time crc32", [&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { b = crc32_bitwise(b, bench_buf, bench_len); bench::clobber(); } },
        bench_len);
    bench::keep(a);
    bench::keep(b);
}

BENCH(csum_partial)
{
    fill_buf();
    vorel::u32 a = 0, b = 0;
    bench::compare(
        "__csum_partial 4 KiB", [&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { a = vorel::__csum_partial(bench_buf, bench_len, a); bench::clobber(); } },
        "16-bit units one at a time", [&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { b = csum_by_units(bench_buf, bench_len, b); bench::clobber(); } },
        bench_len);
    bench::keep(a);
    bench::keep(b);
}

BENCH(csum_partial_copy)
{
    fill_buf();
    alignas(64) static vorel::u8 dst[bench_len];
    vorel::u32 a = 0, b = 0;
    bench::compare(
        "csum_partial_copy_generic 4 KiB", [&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { a += vorel::csum_partial_copy_generic(bench_buf, dst, bench_len); bench::clobber(); } },
        "copy, then 16-bit units", [&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { __builtin_memcpy(dst, bench_buf, bench_len); b += csum_by_units(dst, bench_len, 0); bench::clobber(); } },
        bench_len);
    bench::keep(a);
    bench::keep(b);
}

// The metadata checksum ext4 runs over every tree and directory block it checks, beside zlib's
// CRC-32 of the same block: both are one reflected 32-bit CRC per byte stream.
BENCH(ext4_crc32c)
{
    fill_buf();
    vorel::u32 a = ~0u;
    uLong b = crc32(0L, Z_NULL, 0);
    double ns_c = bench::measure([&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { a = vorel::crc32c(a, bench_buf, bench_len); bench::clobber(); } });
    double ns_z = bench::measure([&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { b = crc32(b, bench_buf, bench_len); bench::clobber(); } });
    std::printf("ext4 checksum: crc32c %.0f ns per 4 KiB block, zlib crc32 %.0f ns per 4 KiB block\n", ns_c, ns_z);
    bench::keep(a);
    bench::keep(b);
}
