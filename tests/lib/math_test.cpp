// Integer math: GCD and LCM, roots, powers, fixed-point logarithms, reciprocal division checked
// against real division, BCD, and the windowed running extremes.
#include <cmath>
#include <random>

#include <tests/shared/printk_capture.h>
#include <vorel/bcd.h>
#include <vorel/math.h>
#include <vorel/reciprocal_div.h>
#include <vorel/win_minmax.h>

#include <hosted/trap.h>

using namespace vorel;

namespace {

// Reference for gcd(), worked out by remainders. A zero operand yields the other one: euclid(0,
// 12) goes through a = 12, b = 0 and returns 12, and two zeroes give 0.
unsigned long euclid(unsigned long a, unsigned long b)
{
    while (b) {
        unsigned long t = a % b;
        a = b;
        b = t;
    }
    return a;
}

TEST(gcd, agrees_with_euclid)
{
    EXPECT_EQ(gcd(0, 12), 12u);
    EXPECT_EQ(gcd(12, 0), 12u);
    EXPECT_EQ(gcd(0, 0), 0u);
    EXPECT_EQ(gcd(12, 18), 6u);
    EXPECT_EQ(gcd(1, 0xffffffff), 1u);
    EXPECT_EQ(gcd(0x80000000, 0x40000000), 0x40000000u);
    EXPECT_EQ(gcd(7, 7), 7u);
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; i++) {
        // The random shifts spread the operands over all magnitudes, zero included. Multiplying
        // both by the same power of two makes common factors of two frequent. If a product wraps
        // in a 32-bit unsigned long, both functions still get the same operands.
        unsigned long a = rng() >> (rng() % 32), b = rng() >> (rng() % 32);
        unsigned long k = 1ul << (rng() % 8);
        a *= k;
        b *= k;
        ASSERT_EQ(gcd(a, b), euclid(a, b)) << "seed 5 step " << i << ": " << a << ", " << b;
    }
}

TEST(lcm, is_zero_for_a_zero_operand_unless_asked_otherwise)
{
    EXPECT_EQ(lcm(4, 6), 12u);
    EXPECT_EQ(lcm(0, 5), 0u);
    EXPECT_EQ(lcm_not_zero(0, 5), 5u);
    EXPECT_EQ(lcm_not_zero(5, 0), 5u);
    EXPECT_EQ(lcm_not_zero(3, 4), 12u);
    // The plain product 65536 * 196608 is 3 * 2^32 and does not fit 32 bits, although the result,
    // 196608, does.
    EXPECT_EQ(lcm(65536, 65536 * 3), 65536u * 3);
}

TEST(int_sqrt, is_the_floor_of_the_square_root)
{
    EXPECT_EQ(int_sqrt(0), 0u);
    EXPECT_EQ(int_sqrt(1), 1u);
    EXPECT_EQ(int_sqrt(15), 3u);
    EXPECT_EQ(int_sqrt(16), 4u);
    EXPECT_EQ(int_sqrt(0xffffffff), 65535u);
    EXPECT_EQ(int_sqrt64(1ULL << 40), 1u << 20);
    // 0xffffffff squared is 2^64 - 2^33 + 1, the largest square below 2^64.
    EXPECT_EQ(int_sqrt64(~0ULL), 0xffffffffu);
    EXPECT_EQ(int_sqrt64((1ULL << 32) + 5), 65536u);
    std::mt19937_64 rng(9);
    for (int i = 0; i < 20000; i++) {
        u64 x = rng() >> (rng() % 64);
        u64 r = int_sqrt64(x);
        ASSERT_LE(r * r, x) << x;
        ASSERT_GT((r + 1) * (r + 1), x) << x; // (r + 1)^2 fits: r < 2^32
        unsigned long y = static_cast<unsigned long>(x);
        unsigned long s = int_sqrt(y);
        // Widened to u64 because (s + 1)^2 can reach 2^32: s = 65535 gives 65536 * 65536.
        ASSERT_LE(u64(s) * s, y);
        ASSERT_GT(u64(s + 1) * (s + 1), y);
    }
}

TEST(int_pow, squares_and_wraps)
{
    EXPECT_EQ(int_pow(3, 4), 81u);
    EXPECT_EQ(int_pow(7, 0), 1u);
    // The empty product is 1 even for base 0.
    EXPECT_EQ(int_pow(0, 0), 1u);
    // 10^19 is the largest power of ten that fits in 64 bits.
    EXPECT_EQ(int_pow(10, 19), 10000000000000000000ULL);
    EXPECT_EQ(int_pow(2, 64), 0u);
    EXPECT_EQ(int_pow(3, 41), 18026252303461234787ULL); // 3^41 mod 2^64
}

// Set by note_warning(). A test clears it before each call that has to warn, so that an earlier
// warning cannot satisfy the check.
bool warned;
bool note_warning(unsigned long, const bug_entry *) { return warned = true; }

TEST(intlog, follows_log2_and_log10_in_fixed_point)
{
    EXPECT_EQ(intlog2(1), 0u);
    // The result carries 24 fractional bits, so log2(2) = 1.0 is 1 << 24 = 16777216.
    EXPECT_EQ(intlog2(2), 1u << 24);
    EXPECT_EQ(intlog2(1u << 31), 31u << 24);
    EXPECT_EQ(intlog10(1), 0u);
    // The tolerance of 300 units is 300 / 2^24, about 0.000018 in the logarithm itself.
    for (u32 v : {3u, 10u, 100u, 1000u, 12345u, 65535u, 0x7fffffffu, 0xffffffffu}) {
        EXPECT_NEAR(double(intlog2(v)), std::log2(double(v)) * (1 << 24), 300.0) << v;
        EXPECT_NEAR(double(intlog10(v)), std::log10(double(v)) * (1 << 24), 300.0) << v;
    }
    hosted_trap_handler = note_warning;
    warned = false;
    // Zero has no logarithm: the call warns and returns 0, the same value as for 1, so only the
    // warning tells them apart.
    EXPECT_EQ(intlog2(0), 0u);
    EXPECT_TRUE(warned);
    warned = false;
    EXPECT_EQ(intlog10(0), 0u);
    EXPECT_TRUE(warned);
    // The handler is global; left installed, it would also take the traps of later tests.
    hosted_trap_handler = nullptr;
}

TEST(reciprocal_value, divides_exactly_like_real_division)
{
    struct reciprocal_value one = reciprocal_value(1);
    EXPECT_EQ(one.m, 1u);
    EXPECT_EQ(one.sh1, 0);
    EXPECT_EQ(one.sh2, 0);
    std::mt19937 rng(11);
    std::vector<u32> divisors = {1, 2, 3, 5, 7, 10, 641, 1u << 16, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff};
    // Setting the low bit keeps a divisor that was shifted down to 0 from reaching a / d.
    for (int i = 0; i < 50; i++)
        divisors.push_back(rng() >> (rng() % 32) | 1);
    for (u32 d : divisors) {
        struct reciprocal_value R = reciprocal_value(d);
        // The quotient steps from 0 to 1 between d - 1 and d. For d = 0xffffffff, d + 1 wraps to
        // 0, which is still a valid dividend.
        for (u32 a : {0u, 1u, d - 1, d, d + 1, 0x7fffffffu, 0xfffffffeu, 0xffffffffu})
            ASSERT_EQ(reciprocal_divide(a, R), a / d) << a << " / " << d;
        for (int j = 0; j < 2000; j++) {
            u32 a = rng();
            ASSERT_EQ(reciprocal_divide(a, R), a / d) << "seed 11: " << a << " / " << d;
        }
    }
}

// The advanced form: q = (a * m) >> 32 >> sh, or with a 33-bit multiplier
// t = (a * m) >> 32, q = (((a - t) >> 1) + t) >> (sh - 1).
u32 divide_adv(u32 a, struct reciprocal_value_adv R)
{
    u32 t = u32((u64(a) * R.m) >> 32);
    if (!R.is_wide_m)
        return t >> R.sh;
    // (a - t) / 2 + t is the mean of a and t without the carry that a + t could lose. For d = 7
    // with m = 0x24924925 and sh = 3, a = 14 gives t = 2, then 6 + 2 = 8, and 8 >> 2 = 2.
    return (((a - t) >> 1) + t) >> (R.sh - 1);
}

TEST(reciprocal_value_adv, gives_exact_multipliers_and_refuses_large_divisors)
{
    struct reciprocal_value_adv three = reciprocal_value_adv(3, 32);
    // 0xaaaaaaab is (2^33 + 1) / 3, so the total shift is 33. For a = 10 the high word is 6, and 6
    // >> 1 = 3.
    EXPECT_EQ(three.m, 0xaaaaaaabu);
    EXPECT_EQ(three.sh, 1);
    EXPECT_EQ(three.exp, 2);
    EXPECT_FALSE(three.is_wide_m);
    std::mt19937 rng(13);
    for (u32 d : {3u, 7u, 10u, 25u, 641u, 1000000u, 0x7fffffffu, 0x80000000u}) {
        struct reciprocal_value_adv R = reciprocal_value_adv(d, 32);
        for (int j = 0; j < 2000; j++) {
            u32 a = rng();
            ASSERT_EQ(divide_adv(a, R), a / d) << "seed 13: " << a << " / " << d;
        }
    }
    EXPECT_TRUE(reciprocal_value_adv(7, 32).is_wide_m);
    hosted_trap_handler = note_warning;
    warned = false;
    // One above 2^31, the largest divisor in the list above. The call warns and returns m = 0,
    // which cannot serve as a multiplier.
    struct reciprocal_value_adv big = reciprocal_value_adv(0x80000001, 32);
    EXPECT_TRUE(warned);
    EXPECT_EQ(big.exp, 32);
    EXPECT_EQ(big.m, 0u);
    hosted_trap_handler = nullptr;
}

TEST(bcd, converts_both_ways_over_0_to_99)
{
    EXPECT_EQ(_bin2bcd(99), 0x99);
    EXPECT_EQ(_bcd2bin(0x42), 42u);
    for (unsigned v = 0; v < 100; v++) {
        EXPECT_EQ(_bin2bcd(v), ((v / 10) << 4) | (v % 10));
        EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
    }
}

TEST(minmax, running_max_resets_on_a_new_best_and_ages_out_old_samples)
{
    minmax m;
    minmax_reset(&m, 0, 10);
    EXPECT_EQ(minmax_running_max(&m, 100, 10, 20), 20u); // a larger sample resets all three
    for (auto &s : m.s) {
        EXPECT_EQ(s.v, 20u);
        EXPECT_EQ(s.t, 10u);
    }
    // A smaller sample enters only once a quarter of the window has passed since the best.
    EXPECT_EQ(minmax_running_max(&m, 100, 20, 15), 20u);
    // Only 10 time units have passed since the best sample at 10, fewer than the 25 of a quarter
    // window.
    EXPECT_EQ(m.s[1].v, 20u);
    EXPECT_EQ(minmax_running_max(&m, 100, 40, 15), 20u);
    // At 40, 30 units have passed, so 15 becomes both second and third best.
    EXPECT_EQ(m.s[1].v, 15u);
    EXPECT_EQ(m.s[2].v, 15u);
    EXPECT_EQ(minmax_running_max(&m, 100, 70, 12), 20u); // third best, past half the window
    EXPECT_EQ(m.s[2].v, 12u);
    // A whole window without a larger sample: the best expires and the second takes over.
    EXPECT_EQ(minmax_running_max(&m, 100, 111, 5), 15u);
    // The promoted sample keeps its own time, 40, so its window runs from there and not from 111.
    EXPECT_EQ(m.s[0].t, 40u);
    // Times wrap: the difference is what counts.
    minmax w;
    minmax_reset(&w, 0xfffffff0u, 50);
    // 0x10 - 0xfffffff0 is 32 modulo 2^32, past a quarter window, so 40 is kept as second best. At
    // 0x70 the best is 128 old and expires, while 40 is 96 old and still counts.
    EXPECT_EQ(minmax_running_max(&w, 100, 0x10, 40), 50u);
    EXPECT_EQ(minmax_running_max(&w, 100, 0x70, 30), 40u);
}

TEST(minmax, running_min_mirrors_the_comparisons)
{
    minmax m;
    minmax_reset(&m, 0, 50);
    EXPECT_EQ(minmax_running_min(&m, 100, 10, 40), 40u);
    EXPECT_EQ(minmax_running_min(&m, 100, 20, 45), 40u);
    EXPECT_EQ(m.s[1].v, 40u);
    EXPECT_EQ(minmax_running_min(&m, 100, 40, 45), 40u);
    EXPECT_EQ(m.s[1].v, 45u);
    // The samples from 10 and 40 are 190 and 160 old, so 90 wins although it is larger than both.
    EXPECT_EQ(minmax_running_min(&m, 100, 200, 90), 90u); // everything older than the window
}

} // namespace
