// CRCs, the Internet checksum and the keyed hashes.  CRCs are checked against their standard
// check values, against the host's python zlib and binascii where the polynomial matches, and
// against bit-at-a-time references written here.  SipHash-2-4 and HalfSipHash-2-4 are checked
// against their designers' published vectors through a reference with the round counts as
// parameters, which then checks the kernel's SipHash-2-4 and HalfSipHash-1-3.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <vorel/byteorder.h>
#include <vorel/checksum.h>
#include <vorel/crc.h>
#include <vorel/siphash.h>

#include "csum_ref.h"

using namespace vorel;

namespace {

const u8 check_digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Bit at a time, least significant bit first.
u32 ref_crc_reflected(u32 crc, u32 poly_reflected, const u8 *p, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ ((crc & 1) ? poly_reflected : 0);
    }
    return crc;
}
// Bit at a time, most significant bit first, for a register of width bits.
u32 ref_crc_forward(u32 crc, u32 poly, unsigned width, const u8 *p, size_t len)
{
    u32 top = 1u << (width - 1), mask = width == 32 ? ~0u : (1u << width) - 1;
    for (size_t i = 0; i < len; i++) {
        for (int k = 7; k >= 0; k--) {
            bool in = ((p[i] >> k) & 1) ^ !!(crc & top);
            crc = ((crc << 1) & mask) ^ (in ? poly : 0);
        }
    }
    return crc;
}

std::vector<std::vector<u8>> random_buffers(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<u8>> out;
    for (int i = 0; i < count; i++) {
        std::vector<u8> b(rng() % 300);
        for (auto &c : b)
            c = u8(rng());
        out.push_back(b);
    }
    return out;
}

// Runs a python expression over each buffer (bound to d) and returns its integer results.
std::vector<uint64_t> python_oracle(const std::string &expr, const std::vector<std::vector<u8>> &bufs)
{
    char path[] = "/tmp/vorel_crc_XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    for (auto &b : bufs) {
        for (u8 c : b)
            fprintf(f, "%02x", c);
        fprintf(f, "\n");
    }
    fclose(f);
    std::string cmd = "python3 -c 'import sys,zlib,binascii\nfor l in open(sys.argv[1]):\n d=bytes.fromhex(l.strip())\n "
                      "print(" + expr + ")' " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<uint64_t> out;
    unsigned long long v;
    while (p && fscanf(p, "%llu", &v) == 1)
        out.push_back(v);
    if (p)
        pclose(p);
    unlink(path);
    return out;
}

} // namespace

TEST(crc, check_values_of_the_nine_digits)
{
    EXPECT_EQ(~crc32_le(~0u, check_digits, 9), 0xcbf43926u);
    EXPECT_EQ(~crc32c(~0u, check_digits, 9), 0xe3069283u);
    EXPECT_EQ(~crc32_be(~0u, check_digits, 9), 0xfc891918u);
    EXPECT_EQ(crc_itu_t(0, check_digits, 9), 0x31c3);
    EXPECT_EQ(crc16(0, check_digits, 9), 0xbb3d);
    EXPECT_EQ(crc7_be(0, check_digits, 9) >> 1, 0x75); // CRC-7/MMC, kept in the upper 7 bits
}

TEST(crc, length_zero_returns_the_value_passed_in)
{
    EXPECT_EQ(crc32_le(0x12345678, check_digits, 0), 0x12345678u);
    EXPECT_EQ(crc32_be(0x9abcdef0, check_digits, 0), 0x9abcdef0u);
    EXPECT_EQ(crc32c(0xdeadbeef, check_digits, 0), 0xdeadbeefu);
    EXPECT_EQ(crc_itu_t(0x1234, check_digits, 0), 0x1234);
    EXPECT_EQ(crc16(0xbeef, check_digits, 0), 0xbeef);
    EXPECT_EQ(crc7_be(0x5a, check_digits, 0), 0x5a);
}

TEST(crc, crc32_le_and_crc_itu_t_equal_pythons_zlib_and_binascii)
{
    auto bufs = random_buffers(7, 64);
    // zlib.crc32(d, v) inverts its start value and its result.
    auto z = python_oracle("zlib.crc32(d, 0x1234abcd)", bufs);
    auto hqx = python_oracle("binascii.crc_hqx(d, 0x5a5a)", bufs);
    ASSERT_EQ(z.size(), bufs.size());
    ASSERT_EQ(hqx.size(), bufs.size());
    for (size_t i = 0; i < bufs.size(); i++) {
        auto &b = bufs[i];
        EXPECT_EQ(~crc32_le(~0x1234abcdu, b.data(), b.size()), u32(z[i])) << "buffer " << i;
        EXPECT_EQ(crc_itu_t(0x5a5a, b.data(), b.size()), u16(hqx[i])) << "buffer " << i;
    }
}

TEST(crc, every_variant_equals_its_bit_at_a_time_reference)
{
    std::mt19937 rng(11);
    for (auto &b : random_buffers(3, 100)) {
        u32 seed = rng();
        SCOPED_TRACE(testing::Message() << "length " << b.size() << " seed " << seed);
        EXPECT_EQ(crc32_le(seed, b.data(), b.size()), ref_crc_reflected(seed, 0xedb88320, b.data(), b.size()));
        EXPECT_EQ(crc32c(seed, b.data(), b.size()), ref_crc_reflected(seed, 0x82f63b78, b.data(), b.size()));
        EXPECT_EQ(crc16(u16(seed), b.data(), b.size()), ref_crc_reflected(u16(seed), 0xa001, b.data(), b.size()));
        EXPECT_EQ(crc32_be(seed, b.data(), b.size()), ref_crc_forward(seed, 0x04c11db7, 32, b.data(), b.size()));
        EXPECT_EQ(crc_itu_t(u16(seed), b.data(), b.size()), ref_crc_forward(u16(seed), 0x1021, 16, b.data(), b.size()));
        u8 c7 = u8(seed) & 0xfe;
        EXPECT_EQ(crc7_be(c7, b.data(), b.size()) >> 1, ref_crc_forward(c7 >> 1, 0x09, 7, b.data(), b.size()));
    }
}


// The eight-bytes-a-step loop: whole blocks and their odd tails at every start within a word.
TEST(crc, crc32c_of_blocks_at_every_start_equals_the_bit_at_a_time_reference)
{
    std::mt19937 rng(189);
    std::vector<u8> b(4096 + 16);
    for (auto &c : b)
        c = u8(rng());
    for (size_t start = 0; start < 8; start++)
        for (size_t len : {size_t(7), size_t(8), size_t(9), size_t(1023), size_t(4096)}) {
            SCOPED_TRACE(testing::Message() << "start " << start << " length " << len);
            EXPECT_EQ(crc32c(~0u, b.data() + start, len), ref_crc_reflected(~0u, 0x82f63b78, b.data() + start, len));
        }
}

TEST(csum, partial_sums_big_endian_units_over_odd_lengths_and_starts_2_mod_4)
{
    alignas(8) u8 buf[300];
    std::mt19937 rng(5);
    for (auto &c : buf)
        c = u8(rng());
    for (size_t start : {0, 2, 4, 6})
        for (size_t len = 0; len < 200; len++) {
            u32 got = __csum_partial(buf + start, int(len), 0x1234);
            EXPECT_TRUE(same16(fold16(got), ref_csum16(buf + start, len, 0x1234)))
                << "start " << start << " length " << len;
        }
    // Exact values in the console's order: an odd trailing byte is the high half of a unit.
    alignas(4) u8 bytes[] = {0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0x9a};
    EXPECT_EQ(__csum_partial(bytes, 7, 0), 0xabcd1234u + 0x5678u + 0x9a00u);
    EXPECT_EQ(__csum_partial(bytes + 2, 5, 0), 0x1234u + 0x5678u + 0x9a00u);
    EXPECT_EQ(__csum_partial(bytes + 2, 1, 0), 0x1200u);
    // End-around carry.
    alignas(4) u8 ones[8] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(__csum_partial(ones, 8, 0), 2u);
}

// Any start, odd ones included: the sum is the buffer's own big-endian 16-bit units from its
// first byte, equal to the one-unit-at-a-time model, and the digest of every start and length
// over the bytes i * 7 + 3 is the one an RFC 1071 sum in python gives, which the console's
// build of the same routine gives too (tests/target/libcore.cpp).
TEST(csum, partial_sums_from_every_start_equal_the_model_and_the_consoles_digest)
{
    alignas(8) u8 buf[1024];
    for (int i = 0; i < 1024; i++)
        buf[i] = u8(i * 7 + 3);
    u32 h = 0;
    for (size_t start = 0; start < 8; start++)
        for (size_t len = 0; len < 300; len++) {
            u32 got = fold16(__csum_partial(buf + start, int(len), 0));
            EXPECT_TRUE(same16(got, ref_csum16(buf + start, len, 0))) << "start " << start << " length " << len;
            EXPECT_TRUE(same16(fold16(__csum_partial(buf + start, int(len), 0xfedc)), ref_csum16(buf + start, len, 0xfedc)))
                << "start " << start << " length " << len << " with a running sum";
            h = h * 31 + got % 0xffff;
        }
    EXPECT_EQ(h, 0x9a8d4927u);
    // Two odd starts by hand (python: 0xc513 and 0x724c).
    EXPECT_TRUE(same16(fold16(__csum_partial(buf + 1, 999, 0)), 0xc513));
    EXPECT_TRUE(same16(fold16(__csum_partial(buf + 3, 5, 0)), 0x724c));
}

TEST(csum, copy_sums_what_it_copies_to_odd_destinations_and_never_returns_zero)
{
    alignas(64) u8 src[400], dst[420];
    std::mt19937 rng(9);
    for (auto &c : src)
        c = u8(rng());
    for (size_t so : {0, 1, 2, 3})
        for (size_t doff : {0, 1, 2, 3, 5, 31})
            for (size_t len = 0; len < 150; len += (len < 40 ? 1 : 7)) {
                memset(dst, 0xee, sizeof(dst));
                u32 got = csum_partial_copy_generic(src + so, dst + doff, int(len));
                SCOPED_TRACE(testing::Message() << "src +" << so << " dst +" << doff << " len " << len);
                EXPECT_NE(got, 0u);
                EXPECT_EQ(memcmp(dst + doff, src + so, len), 0);
                EXPECT_EQ(dst[doff + len], 0xee);
                if (doff)
                    EXPECT_EQ(dst[doff - 1], 0xee);
                // The sum of the data from its own start, plus the starting 0xffffffff.
                EXPECT_TRUE(same16(fold16(got), ref_csum16(src + so, len, 0xffff)));
            }
    // A zero-length copy is the starting value.
    EXPECT_EQ(csum_partial_copy_generic(src, dst + 1, 0), 0xffffffffu);
    // An odd destination: the units are rotated by a byte.
    alignas(4) u8 d2[8];
    alignas(4) const u8 s2[2] = {0x12, 0x34};
    EXPECT_TRUE(same16(fold16(csum_partial_copy_generic(s2, d2 + 1, 2)), 0x1234));
    EXPECT_TRUE(same16(fold16(csum_partial_copy_generic(s2, d2, 2)), 0x1234));
}

TEST(csum, ipv6_magic)
{
    in6_addr zero{};
    EXPECT_EQ(csum_ipv6_magic(&zero, &zero, 0, 0, 0), 0xffff);
    // 2001:db8::1 to 2001:db8::2, 20 bytes of TCP: the units summed by hand.
    in6_addr a{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    in6_addr b{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    u32 units = 2 * (0x2001 + 0x0db8) + 1 + 2 + 20 + 6 + 0x0100;
    u32 folded = fold16(units);
    EXPECT_EQ(csum_ipv6_magic(&a, &b, 20, 6, 0x0100), u16(~folded));
    // The result equals csum_fold over the same data.
    u8 pseudo[40] = {};
    memcpy(pseudo, a.s6_addr, 16);
    memcpy(pseudo + 16, b.s6_addr, 16);
    pseudo[35] = 20;
    pseudo[39] = 6;
    EXPECT_EQ(csum_ipv6_magic(&a, &b, 20, 6, 0x0100), csum_fold(__csum_partial(pseudo, 40, 0x0100)));
}

namespace {

// SipHash and HalfSipHash as published, byte at a time, with the round counts c (per message
// word) and d (finalisation) as parameters.
u64 ref_siphash(const u8 *m, size_t len, const u8 k[16], int c, int d)
{
    auto rd = [](const u8 *p, int n) {
        u64 v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | p[i];
        return v;
    };
    auto rotl = [](u64 x, int b) { return (x << b) | (x >> (64 - b)); };
    u64 k0 = rd(k, 8), k1 = rd(k + 8, 8);
    u64 v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                k1 ^ 0x7465646279746573ULL};
    auto sipround = [&] {
        v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
        v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
        v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
        v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
    };
    std::vector<u8> padded(m, m + len);
    while (padded.size() % 8 != 7)
        padded.push_back(0);
    padded.push_back(u8(len));
    for (size_t i = 0; i < padded.size(); i += 8) {
        u64 w = rd(&padded[i], 8);
        v[3] ^= w;
        for (int r = 0; r < c; r++)
            sipround();
        v[0] ^= w;
    }
    v[2] ^= 0xff;
    for (int r = 0; r < d; r++)
        sipround();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

u32 ref_halfsiphash(const u8 *m, size_t len, const u8 k[8], int c, int d)
{
    auto rd = [](const u8 *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; };
    auto rotl = [](u32 x, int b) { return (x << b) | (x >> (32 - b)); };
    u32 k0 = rd(k), k1 = rd(k + 4);
    u32 v[4] = {k0, k1, k0 ^ 0x6c796765u, k1 ^ 0x74656462u};
    auto round = [&] {
        v[0] += v[1]; v[1] = rotl(v[1], 5); v[1] ^= v[0]; v[0] = rotl(v[0], 16);
        v[2] += v[3]; v[3] = rotl(v[3], 8); v[3] ^= v[2];
        v[0] += v[3]; v[3] = rotl(v[3], 7); v[3] ^= v[0];
        v[2] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[2]; v[2] = rotl(v[2], 16);
    };
    std::vector<u8> padded(m, m + len);
    while (padded.size() % 4 != 3)
        padded.push_back(0);
    padded.push_back(u8(len));
    for (size_t i = 0; i < padded.size(); i += 4) {
        u32 w = rd(&padded[i]);
        v[3] ^= w;
        for (int r = 0; r < c; r++)
            round();
        v[0] ^= w;
    }
    v[2] ^= 0xff;
    for (int r = 0; r < d; r++)
        round();
    return v[1] ^ v[3];
}

// The published vectors: key bytes 00..0f (00..07 for HalfSipHash), message bytes 00..len-1.
struct sip_vector {
    size_t len;
    u64 want;
};
constexpr sip_vector siphash24_vectors[] = {
    {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
    {3, 0x85676696d7fb7e2dULL}, {4, 0xcf2794e0277187b7ULL}, {5, 0x18765564cd99a68dULL},
    {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL},
};
constexpr sip_vector halfsiphash24_vectors[] = {
    {0, 0x5b9f35a9}, {1, 0xb85a4727},
};

struct key_and_message {
    u8 key[16], msg[64];
    key_and_message()
    {
        for (int i = 0; i < 16; i++)
            key[i] = u8(i);
        for (int i = 0; i < 64; i++)
            msg[i] = u8(i);
    }
    siphash_key_t sip() const { return {{get_unaligned_le64(key), get_unaligned_le64(key + 8)}}; }
    hsiphash_key_t hsip() const { return {{get_unaligned_le32(key), get_unaligned_le32(key + 4)}}; }
};

} // namespace

TEST(siphash, reference_gives_the_published_vectors)
{
    key_and_message km;
    for (auto &v : siphash24_vectors)
        EXPECT_EQ(ref_siphash(km.msg, v.len, km.key, 2, 4), v.want) << "length " << v.len;
    for (auto &v : halfsiphash24_vectors)
        EXPECT_EQ(ref_halfsiphash(km.msg, v.len, km.key, 2, 4), u32(v.want)) << "length " << v.len;
}

TEST(siphash, siphash_2_4_matches_the_published_vectors_in_every_form)
{
    key_and_message km;
    siphash_key_t key = km.sip();
    for (auto &v : siphash24_vectors)
        EXPECT_EQ(__siphash_unaligned(km.msg, v.len, &key), v.want) << "length " << v.len;
    // Every length, at odd addresses too, against the reference.
    for (size_t len = 0; len < 64; len++)
        for (size_t off : {0, 1, 3})
            if (off + len <= 64)
                EXPECT_EQ(__siphash_unaligned(km.msg + off, len, &key), ref_siphash(km.msg + off, len, km.key, 2, 4));
    const u8 *m = km.msg;
    EXPECT_EQ(siphash_1u64(get_unaligned_le64(m), &key), siphash24_vectors[7].want);
    EXPECT_EQ(siphash_2u64(get_unaligned_le64(m), get_unaligned_le64(m + 8), &key), ref_siphash(m, 16, km.key, 2, 4));
    EXPECT_EQ(siphash_3u64(get_unaligned_le64(m), get_unaligned_le64(m + 8), get_unaligned_le64(m + 16), &key),
              ref_siphash(m, 24, km.key, 2, 4));
    EXPECT_EQ(siphash_4u64(get_unaligned_le64(m), get_unaligned_le64(m + 8), get_unaligned_le64(m + 16),
                           get_unaligned_le64(m + 24), &key),
              ref_siphash(m, 32, km.key, 2, 4));
    EXPECT_EQ(siphash_1u32(get_unaligned_le32(m), &key), siphash24_vectors[4].want);
    EXPECT_EQ(siphash_3u32(get_unaligned_le32(m), get_unaligned_le32(m + 4), get_unaligned_le32(m + 8), &key),
              ref_siphash(m, 12, km.key, 2, 4));
}

TEST(siphash, halfsiphash_1_3_matches_the_reference_in_every_form)
{
    key_and_message km;
    hsiphash_key_t key = km.hsip();
    std::mt19937 rng(1);
    for (size_t len = 0; len < 64; len++)
        for (size_t off : {0, 1, 2})
            if (off + len <= 64)
                EXPECT_EQ(__hsiphash_unaligned(km.msg + off, len, &key), ref_halfsiphash(km.msg + off, len, km.key, 1, 3));
    // Another key, so the key words are not a pattern of the message.
    for (auto &k : km.key)
        k = u8(rng());
    key = km.hsip();
    const u8 *m = km.msg;
    auto w = [&](int i) { return get_unaligned_le32(m + 4 * i); };
    EXPECT_EQ(hsiphash_1u32(w(0), &key), ref_halfsiphash(m, 4, km.key, 1, 3));
    EXPECT_EQ(hsiphash_2u32(w(0), w(1), &key), ref_halfsiphash(m, 8, km.key, 1, 3));
    EXPECT_EQ(hsiphash_3u32(w(0), w(1), w(2), &key), ref_halfsiphash(m, 12, km.key, 1, 3));
    EXPECT_EQ(hsiphash_4u32(w(0), w(1), w(2), w(3), &key), ref_halfsiphash(m, 16, km.key, 1, 3));
    // The 1-3 rounds are not the 2-4 ones.
    EXPECT_NE(hsiphash_1u32(w(0), &key), ref_halfsiphash(m, 4, km.key, 2, 4));
}
