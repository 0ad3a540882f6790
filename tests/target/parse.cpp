// The parsers and byte-level helpers on the console's processor: 64-bit parsing and overflow
// through the 32-bit divider, hex dumps and generator bytes in big-endian memory order, sizes,
// reciprocal division, word swaps of unaligned elements, and 64-bit scanf arguments.
#include "ttest.h"

#include <vorel/base64.h>
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/kstrtox.h>
#include <vorel/prandom.h>
#include <vorel/reciprocal_div.h>
#include <vorel/seq_buf.h>
#include <vorel/sort.h>
#include <vorel/string.h>
#include <vorel/string_helpers.h>

using namespace vorel;

namespace {

// Runs five groups of checks one after another from tt_main, each feeding fixed inputs to library
// routines and comparing return codes and output buffers with known results. The groups share no
// state, so their order is free. Text results go through same, which compares up to the
// terminator, while binary results use memcmp with an explicit length. tt_main returns 0 whatever
// the checks find, so mismatches are reported only through the TT_ macros.
bool same(const char *a, const char *b) { return strcmp(a, b) == 0; }

void parsing()
{
    unsigned long long v = 0;
    TT_EQ(kstrtoull("18446744073709551615", 10, &v), 0);
    TT_EQ(v, ~0ULL);
    // 2^64 is one more than the largest value, so only the last digit overflows. The hex string
    // below is also 2^64, a 1 and sixteen zeros, with base 0 taking the radix from the prefix.
    TT_EQ(kstrtoull("18446744073709551616", 10, &v), -ERANGE);
    TT_EQ(kstrtoull("0x10000000000000000", 0, &v), -ERANGE);
    long long s = 0;
    TT_EQ(kstrtoll("-9223372036854775808", 0, &s), 0);
    TT_EQ(s, -9223372036854775807LL - 1);
    int i = 0;
    TT_EQ(kstrtoint("2147483648", 0, &i), -ERANGE);
    long long a = 0, b = 0;
    unsigned char c = 0;
    // %c does not skip blanks itself; the space before it in the format consumes the one in the
    // input.
    TT_EQ(sscanf("-5000000000 77 x", "%lld %lli %c", &a, &b, &c), 3);
    TT_EQ(a, -5000000000LL);
    TT_EQ(b, 77);
    TT_EQ(c, 'x');
}

void byte_order()
{
    const u8 row[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    char line[80];
    hex_dump_to_buffer(row, 16, 16, 4, line, sizeof(line), true);
    TT_CHECK(same(line, "01020304 05060708 61626364 65666768  ........abcdefgh"));
    hex_dump_to_buffer(row, 16, 16, 8, line, sizeof(line), false);
    TT_CHECK(same(line, "0102030405060708 6162636465666768"));
    hex_dump_to_buffer(row, 4, 16, 2, line, sizeof(line), false);
    TT_CHECK(same(line, "0102 0304"));

    rnd_state st = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
    u8 bytes[7];
    // Seven bytes is not a multiple of four, so a partial final word is covered too.
    prandom_bytes_state(&st, bytes, 7);
    const u8 want[7] = {0x6d, 0x99, 0x93, 0x91, 0x91, 0x80, 0x80};
    TT_CHECK(memcmp(bytes, want, 7) == 0);

    char mem[32];
    seq_buf sb;
    seq_buf_init(&sb, mem, sizeof(mem));
    seq_buf_putmem_hex(&sb, row, 4);
    TT_CHECK(same(seq_buf_str(&sb), "01020304 "));
}

void division()
{
    char buf[16];
    string_get_size(~0ULL, 1, STRING_UNITS_2, buf, sizeof(buf));
    TT_CHECK(same(buf, "16.0 EiB"));
    string_get_size(2048, 512, STRING_UNITS_2, buf, sizeof(buf));
    TT_CHECK(same(buf, "1.00 MiB"));
    // The product is about 2^128, or 3.4e38, which needs more than 64 bits and lies beyond the
    // last named unit, hence UNK.
    string_get_size(~0ULL, ~0ULL, STRING_UNITS_10, buf, sizeof(buf));
    TT_CHECK(same(buf, "340 UNKB"));

    const u32 divisors[] = {1, 3, 7, 10, 641, 0x7fffffff, 0x80000000, 0x80000001, 0xffffffff};
    u32 x = 1;
    for (u32 d : divisors) {
        struct reciprocal_value R = reciprocal_value(d);
        for (int k = 0; k < 200; k++) {
            // x wraps modulo 2^32 and is not reset between divisors, so each divisor meets
            // different dividends.
            x = x * 1664525 + 1013904223;
            TT_EQ(reciprocal_divide(x, R), x / d);
        }
    }
}

// Copies the keys out because elements may be unaligned, and compares them instead of subtracting,
// since a wrapped u32 difference could have the wrong sign.
int cmp_u32(const void *a, const void *b)
{
    u32 x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x < y ? -1 : x > y;
}

void unaligned_sort()
{
    // 12-byte elements at an odd address: swapped as words, the processor fixing alignment.
    u8 raw[12 * 9 + 1];
    u8 *base = raw + 1;
    for (u32 i = 0; i < 9; i++) {
        // 7 and 9 have no common factor, so the keys 0, 7, 5, 3, 1, 8, 6, 4, 2 are a permutation
        // and element i must end up with key i. The tag derives from the key, so a partly moved
        // element shows.
        u32 key = (i * 7) % 9, tag = key ^ 0xa5a5a5a5;
        memcpy(base + i * 12, &key, 4);
        memcpy(base + i * 12 + 4, &tag, 4);
        memcpy(base + i * 12 + 8, &tag, 4);
    }
    sort(base, 9, 12, cmp_u32, nullptr);
    for (u32 i = 0; i < 9; i++) {
        u32 key, tag;
        memcpy(&key, base + i * 12, 4);
        memcpy(&tag, base + i * 12 + 8, 4);
        TT_EQ(key, i);
        TT_EQ(tag, i ^ 0xa5a5a5a5);
    }
}

void base64_round_trip()
{
    // The first three bytes split into the sextets 62, 63, 62, 63, which the URL-safe alphabet
    // writes as -_-_. The remaining two bytes give AEE and one pad.
    const u8 in[5] = {0xfb, 0xff, 0xbf, 0x00, 0x41};
    char enc[16];
    u8 dec[8];
    int n = base64_encode(in, 5, enc, true, BASE64_URLSAFE);
    TT_EQ(n, 8);
    TT_CHECK(memcmp(enc, "-_-_AEE=", 8) == 0);
    TT_EQ(base64_decode(enc, n, dec, true, BASE64_URLSAFE), 5);
    TT_CHECK(memcmp(dec, in, 5) == 0);
}

} // namespace

extern "C" int tt_main()
{
    parsing();
    byte_order();
    division();
    unaligned_sort();
    base64_round_trip();
    return 0;
}
