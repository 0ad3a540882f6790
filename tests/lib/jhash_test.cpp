// The Jenkins hashes against a reference written here from the published lookup3 algorithm:
// the reference, loading words little-endian, gives the published test values of lookup3's
// byte hash; loading whole words big-endian (the console's order) it must give jhash's values
// for every length and alignment, and over words jhash2's.
#include <cstring>
#include <random>
#include <vector>

#include <vorel/jhash.h>

using namespace vorel;

namespace {

u32 rot(u32 x, int k) { return (x << k) | (x >> (32 - k)); }

// lookup3's mixing of three words: six steps over the rotating triple (a, b, c), (b, c, a),
// (c, a, b), each x -= z; x ^= rot(z, r); z += y.
void ref_mix(u32 v[3])
{
    static const int r[6] = {4, 6, 8, 16, 19, 4};
    for (int i = 0; i < 6; i++) {
        u32 &x = v[i % 3], &y = v[(i + 1) % 3], &z = v[(i + 2) % 3];
        x -= z;
        x ^= rot(z, r[i]);
        z += y;
    }
}

// The final round: seven steps over the pairs (c, b), (a, c), (b, a), each x ^= y; x -= rot(y, r).
void ref_final(u32 v[3])
{
    static const int r[7] = {14, 11, 25, 16, 4, 14, 24};
    static const int xs[3] = {2, 0, 1}, ys[3] = {1, 2, 0};
    for (int i = 0; i < 7; i++) {
        u32 &x = v[xs[i % 3]], &y = v[ys[i % 3]];
        x ^= y;
        x -= rot(y, r[i]);
    }
}

// The byte hash: every 12-byte block but the last is loaded as three words in the given order
// and mixed; the last 1 to 12 bytes, zero-padded, are added as little-endian words and the
// final round runs; no bytes at all return the initial value.
u32 ref_lookup3(const u8 *k, size_t n, u32 init, bool big_endian)
{
    u32 v[3];
    v[0] = v[1] = v[2] = 0xdeadbeef + u32(n) + init;
    if (n == 0)
        return v[2];
    size_t blocks = (n - 1) / 12;
    for (size_t b = 0; b < blocks; b++, k += 12) {
        for (int w = 0; w < 3; w++) {
            const u8 *p = k + 4 * w;
            v[w] += big_endian ? u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]
                               : u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0];
        }
        ref_mix(v);
    }
    u8 tail[12] = {};
    memcpy(tail, k, n - 12 * blocks);
    for (int w = 0; w < 3; w++)
        v[w] += u32(tail[4 * w + 3]) << 24 | u32(tail[4 * w + 2]) << 16 | u32(tail[4 * w + 1]) << 8 | tail[4 * w];
    ref_final(v);
    return v[2];
}

std::vector<u8> le_bytes(const std::vector<u32> &w)
{
    std::vector<u8> b;
    for (u32 x : w)
        for (int i = 0; i < 4; i++)
            b.push_back(u8(x >> (8 * i)));
    return b;
}

} // namespace

TEST(jhash_reference, gives_the_published_lookup3_values)
{
    const char *four = "Four score and seven years ago";
    struct {
        const char *s;
        u32 init, hash;
    } cases[] = {
        {"", 0, 0xdeadbeef},
        {"", 0xdeadbeef, 0xbd5b7dde},
        {four, 0, 0x17770551},
        {four, 1, 0xcd628161},
    };
    for (auto &c : cases)
        EXPECT_EQ(ref_lookup3(reinterpret_cast<const u8 *>(c.s), strlen(c.s), c.init, false), c.hash)
            << '"' << c.s << "\" " << c.init;
}

TEST(jhash, loads_whole_words_big_endian_and_the_tail_by_bytes)
{
    std::mt19937 rng(7);
    std::vector<u8> buf(80);
    for (auto &b : buf)
        b = u8(rng());
    // Every length to 64 at every alignment to 3, several initial values.
    for (size_t off = 0; off < 4; off++)
        for (size_t n = 0; n <= 64; n++)
            for (u32 init : {0u, 1u, 0x9e3779b9u, u32(rng())})
                ASSERT_EQ(jhash(buf.data() + off, u32(n), init), ref_lookup3(buf.data() + off, n, init, true))
                    << "length " << n << " offset " << off << " init " << init;
    // Lengths up to 12 are all tail: the byte orders agree there and differ beyond.
    const u8 *p = buf.data();
    EXPECT_EQ(jhash(p, 12, 5), ref_lookup3(p, 12, 5, false));
    EXPECT_NE(jhash(p, 13, 5), ref_lookup3(p, 13, 5, false));
    EXPECT_EQ(jhash("", 0, 42), 0xdeadbeef + 42);
}

TEST(jhash, word_forms_equal_the_byte_hash_of_the_words)
{
    std::mt19937 rng(11);
    for (u32 n = 0; n <= 20; n++) {
        std::vector<u32> w(n);
        for (auto &x : w)
            x = rng();
        u32 init = rng();
        std::vector<u8> b = le_bytes(w);
        ASSERT_EQ(jhash2(w.data(), n, init), ref_lookup3(b.data(), b.size(), init, false)) << n << " words";
    }
    u32 w[3] = {0x01020304, 0xa0b0c0d0, 0xdeadbeef};
    EXPECT_EQ(jhash_1word(w[0], 77), jhash2(w, 1, 77));
    EXPECT_EQ(jhash_2words(w[0], w[1], 77), jhash2(w, 2, 77));
    EXPECT_EQ(jhash_3words(w[0], w[1], w[2], 77), jhash2(w, 3, 77));
    EXPECT_EQ(jhash2(w, 0, 9), 0xdeadbeef + 9);
}
