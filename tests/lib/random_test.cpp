// The random generator's interface and its primitives: ChaCha20 and BLAKE2s against published
// outputs (the ChaCha20 block of RFC 7539 section 2.3.2; BLAKE2s digests computed by an
// independent implementation), and the generator's output over the kernel's own input pool.
#include <set>

#include <vorel/blake2s.h>
#include <vorel/chacha.h>
#include <vorel/notifier.h>
#include <vorel/random.h>

using namespace vorel;

namespace {

// Compares the cipher and hash primitives with fixed outputs, then checks the random generator by
// its properties, since its bytes cannot be predicted. Digests pass through hex so that they
// compare with readable strings, two lowercase digits per byte. The generator tests rely on guard
// bytes and on counting distinct values, with limits loose enough that chance alone should
// practically not fail them.
std::string hex(const u8 *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

} // namespace

TEST(chacha, block_of_rfc7539_and_the_counter_step)
{
    u32 state[16];
    chacha_init_consts(state);
    // Packs the key bytes 0 to 31 into words 4 to 11, lowest byte first; word 4 becomes
    // 0x03020100.
    for (int i = 0; i < 8; i++)
        state[4 + i] = u32(4 * i) | u32(4 * i + 1) << 8 | u32(4 * i + 2) << 16 | u32(4 * i + 3) << 24;
    // Word 12 is the block counter and words 13 to 15 are the nonce, also loaded lowest byte
    // first.
    state[12] = 1;
    state[13] = 0x09000000;
    state[14] = 0x4a000000;
    state[15] = 0;
    u8 out[64];
    chacha_block_generic(state, out, 20);
    EXPECT_EQ(hex(out, 64), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    // The block function advances the counter itself, so another call on the same state would
    // produce the next block.
    EXPECT_EQ(state[12], 2u);
}

TEST(blake2s, digests_plain_keyed_and_across_block_boundaries)
{
    u8 out[32];
    blake2s(out, reinterpret_cast<const u8 *>(""), nullptr, 32, 0, 0);
    EXPECT_EQ(hex(out, 32), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
    blake2s(out, reinterpret_cast<const u8 *>("abc"), nullptr, 32, 3, 0);
    EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // The digest length is part of the hash's parameters, so a 16-byte digest is not the first
    // half of the 32-byte one above.
    blake2s(out, reinterpret_cast<const u8 *>("abc"), nullptr, 16, 3, 0);
    EXPECT_EQ(hex(out, 16), "aa4938119b1dc7b87cbad0ffd200d0ae");

    u8 key[32], data[255];
    for (int i = 0; i < 32; i++)
        key[i] = u8(i);
    for (int i = 0; i < 255; i++)
        data[i] = u8(i);
    // Lengths 63, 64 and 65 sit around the 64-byte block boundary, where deciding which block is
    // the last one is easiest to get wrong. Length 0 leaves the key as the only input.
    struct {
        size_t len;
        const char *digest;
    } keyed[] = {
        {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
        {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
        {63, "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
        {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
        {65, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
        {100, "c376617014d20158bced3d3ba552b6eccf84e62aa3eb650e90029c84d13eea69"},
        {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
    };
    for (auto &c : keyed) {
        blake2s(out, data, key, 32, c.len, 32);
        EXPECT_EQ(hex(out, 32), c.digest) << c.len;
        // The same fed in uneven pieces.
        blake2s_context st;
        blake2s_init_key(&st, 32, key, 32);
        for (size_t at = 0; at < c.len;) {
            // Piece sizes vary with the position: 255 bytes go in as 1, 2, 4, 8, 16, 32, 64, 58,
            // 46, 22 and 2. The 64-byte piece starts at 63 and so crosses a block boundary. The
            // min cuts the last piece to what remains.
            size_t n = std::min<size_t>(c.len - at, 1 + at % 70);
            blake2s_update(&st, data + at, n);
            at += n;
        }
        blake2s_final(&st, out);
        EXPECT_EQ(hex(out, 32), c.digest) << c.len << " in pieces";
    }
}

// Every length from 1 to 300 is filled exactly: the guard bytes around it stay, the bytes
// inside change, and two requests give different output.
TEST(get_random_bytes, fills_exactly_the_length_asked_and_differs_each_time)
{
    for (size_t len = 1; len <= 300; len++) {
        // Eight guard bytes lie on each side of the requested area.
        std::vector<u8> a(len + 16, 0xa5), b(len + 16, 0xa5);
        get_random_bytes(a.data() + 8, len);
        get_random_bytes(b.data() + 8, len);
        for (int g = 0; g < 8; g++) {
            ASSERT_EQ(a[g], 0xa5) << len;
            ASSERT_EQ(a[len + 8 + g], 0xa5) << len;
        }
        // Shorter outputs could match by chance; two single bytes agree once in 256 tries.
        if (len >= 8) {
            ASSERT_NE(std::memcmp(a.data() + 8, b.data() + 8, len), 0) << len;
            size_t kept = 0;
            for (size_t i = 0; i < len; i++)
                kept += a[8 + i] == 0xa5;
            // Random data may contain 0xa5 too, about once in 256 bytes, so some are allowed. At
            // length 300 the count must stay below 77, which catches a large stretch left
            // unfilled.
            ASSERT_LT(kept, len / 4 + 2) << len;
        }
    }
    u8 none = 0x77;
    get_random_bytes(&none, 0);
    EXPECT_EQ(none, 0x77);
}

TEST(get_random, bounded_values_and_the_typed_forms)
{
    // Zero is the only value below 1.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(__get_random_u32_below(1), 0u);
    std::set<u32> seen;
    for (int i = 0; i < 2000; i++) {
        u32 v = get_random_u32_below(7);
        ASSERT_LT(v, 7u);
        seen.insert(v);
    }
    // All seven values must turn up; missing one in 2000 draws is practically impossible.
    EXPECT_EQ(seen.size(), 7u);
    // A bound of 0 gives the full range: the high bit shows up.
    bool high = false;
    for (int i = 0; i < 200 && !high; i++)
        high = __get_random_u32_below(0) & 0x80000000u;
    EXPECT_TRUE(high);
    std::set<uint64_t> wide;
    for (int i = 0; i < 50; i++)
        wide.insert(get_random_u64());
    EXPECT_EQ(wide.size(), 50u);
    std::set<u16> mid;
    for (int i = 0; i < 50; i++)
        mid.insert(get_random_u16());
    // Repeats among 50 draws from 65536 values are possible, so this does not demand 50 distinct
    // ones as the 64-bit check does.
    EXPECT_GT(mid.size(), 40u);
    std::set<u8> small;
    for (int i = 0; i < 2000; i++)
        small.insert(get_random_u8());
    EXPECT_GT(small.size(), 200u);
}

// No entropy is credited, so the generator is never ready: callers that need it wait.
TEST(rng, is_not_initialized_and_defers_the_notifier)
{
    // Both are static because a deferred block may stay registered after the test returns, and the
    // captureless lambda can still reach the counter.
    static int runs;
    static notifier_block nb = {[](notifier_block *, unsigned long, void *) { return ++runs, 0; }, nullptr, 0};
    add_device_randomness("serial 1234", 11);
    add_bootloader_randomness("seed", 4);
    random_init();
    EXPECT_FALSE(rng_is_initialized());
    // Zero here means the request was accepted, not that the callback ran; the counter shows that
    // it did not.
    EXPECT_EQ(execute_with_initialized_rng(&nb), 0);
    EXPECT_EQ(runs, 0);
}
