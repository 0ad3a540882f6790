// The 64-bit division routines against the host's own 64-bit arithmetic, on boundary operands
// and on random operands of every width (fixed seed).  The 128-bit multiply-divide is checked
// against a bit-by-bit reference division and against the defining inequality.
#include <random>

#include <tests/shared/wide_arith.h>
#include <vorel/math64.h>

using namespace vorel;
using wide_arith::mul_add_128;
using wide_arith::reference_div128;

namespace {

constexpr u64 U64_MAX = ~0ULL;
constexpr s64 S64_MIN = s64(1ULL << 63);
constexpr s64 S64_MAX = s64(U64_MAX >> 1);

// The values cluster around the edges of the 32-bit halves and the sign bit, where carries and
// partial quotients change. Each is paired with every divisor of the table a test uses.
const u64 boundary_dividends[] = {0, 1, 2, 3, 7, 0xffffffffULL, 0x100000000ULL, 0x100000001ULL,
                                  0x1ffffffffULL, 0xfffffffeffffffffULL, 1ULL << 63, (1ULL << 63) - 1,
                                  (1ULL << 63) + 1, U64_MAX - 1, U64_MAX, 99999999, 10000000000ULL,
                                  0x8000000080000000ULL, 0x7fffffff80000001ULL};
const u32 boundary_divisors32[] = {1, 2, 3, 7, 10, 100, 1000000000, 0x7fffffff, 0x80000000,
                                   0x80000001, 0xfffffffe, 0xffffffff, 0x10000, 0xffff, 0x10001};
const u64 boundary_divisors64[] = {1, 2, 3, 0xffffffffULL, 0x100000000ULL, 0x100000001ULL,
                                   0x1ffffffffULL, 1ULL << 63, U64_MAX, U64_MAX - 1,
                                   0x8000000000000001ULL, 0x123456789ULL, 0xfffffffffULL};

// A random operand of a random width, so small, medium and full-width values all occur.
struct operands {
    // Each test constructs its own generator, so its operands do not depend on which other tests
    // ran before it.
    std::mt19937_64 rng{20261221};
    // A shift of 63 leaves only 0 or 1, so zero can occur here; divisors come from the two
    // functions below, which replace it with 1.
    u64 any() { return rng() >> (rng() % 64); }
    u32 any32()
    {
        // Truncation to 32 bits can give zero even when the shifted 64-bit number is not zero, so
        // the check has to come after it.
        u32 v = u32(rng() >> (rng() % 64));
        return v ? v : 1;
    }
    u64 nonzero()
    {
        u64 v = any();
        return v ? v : 1;
    }
};

} // namespace

TEST(div64, div_u64_rem_and_do_div_match_host_division)
{
    operands r;
    auto check = [](u64 n, u32 d) {
        // The starting value shows up in the comparison if the routine fails to store a remainder.
        u32 rem = 0xdead;
        EXPECT_EQ(div_u64_rem(n, d, &rem), n / d) << n << " / " << d;
        EXPECT_EQ(rem, n % d) << n << " % " << d;
        // do_div replaces its first argument with the quotient and returns the remainder, so it
        // works on a copy and n stays available for the expected values.
        u64 m = n;
        EXPECT_EQ(do_div(m, d), n % d);
        EXPECT_EQ(m, n / d);
        EXPECT_EQ(div_u64(n, d), n / d);
    };
    for (u64 n : boundary_dividends)
        for (u32 d : boundary_divisors32)
            check(n, d);
    for (int i = 0; i < 200000; i++)
        check(r.any(), r.any32());
}

TEST(div64, div_s64_rem_remainder_takes_the_dividends_sign)
{
    // Quotients round toward zero: -7 / 2 is -3 with remainder -1, since -3 * 2 - 1 = -7. For
    // S64_MAX and the smallest s32, 4294967295 * 2^31 + 2147483647 = 2^63 - 1, so the remainder is
    // as large as an s32 can hold.
    struct {
        s64 n;
        s32 d;
        s64 q;
        s32 rem;
    } cases[] = {
        {-7, 2, -3, -1},       {7, -2, -3, 1},        {-7, -2, 3, -1},       {7, 2, 3, 1},
        {-6, 3, -2, 0},        {0, -5, 0, 0},         {S64_MIN, 1, S64_MIN, 0},
        {S64_MIN, -2, s64(1ULL << 62), 0},            {S64_MIN, 3, -3074457345618258602LL, -2},
        {S64_MAX, s32(0x80000000), -4294967295LL, 2147483647},
        {-1, s32(0x80000000), 0, -1},
    };
    for (auto &c : cases) {
        s32 rem = 99;
        EXPECT_EQ(div_s64_rem(c.n, c.d, &rem), c.q) << c.n << " / " << c.d;
        EXPECT_EQ(rem, c.rem) << c.n << " % " << c.d;
        EXPECT_EQ(div_s64(c.n, c.d), c.q);
    }
    operands r;
    for (int i = 0; i < 100000; i++) {
        s64 n = s64(r.any()) * (r.rng() & 1 ? -1 : 1);
        s32 d = s32(r.any32());
        // S64_MIN / -1 has no s64 result, and the host division used for the expected value would
        // be undefined.
        if (d == 0 || (n == S64_MIN && d == -1))
            continue;
        s32 rem;
        EXPECT_EQ(div_s64_rem(n, d, &rem), n / d);
        EXPECT_EQ(rem, n % d);
    }
}

TEST(div64, div64_u64_and_div64_s64_match_host_division)
{
    // This divides exactly, because (2^32 - 1) * (2^32 + 1) = 2^64 - 1.
    EXPECT_EQ(div64_u64(U64_MAX, 0x100000001ULL), 0xffffffffULL);
    EXPECT_EQ(div64_u64(0x123456789abcdefULL, 1), 0x123456789abcdefULL);
    EXPECT_EQ(div64_s64(-7, -2), 3);
    EXPECT_EQ(div64_s64(-7, 2), -3);
    EXPECT_EQ(div64_s64(S64_MIN, S64_MIN), 1);
    EXPECT_EQ(div64_s64(S64_MIN, S64_MAX), -1);
    EXPECT_EQ(div64_s64(S64_MIN, -1), S64_MIN); // wraps, as the hardware result would

    auto check = [](u64 n, u64 d) {
        u64 rem = 0xdead;
        EXPECT_EQ(div64_u64_rem(n, d, &rem), n / d) << n << " / " << d;
        EXPECT_EQ(rem, n % d) << n << " % " << d;
        EXPECT_EQ(div64_u64(n, d), n / d);
        // The same bit patterns are reused as signed numbers, so U64_MAX becomes -1. The tables do
        // contain the pair S64_MIN and -1, which must be kept away from the host's division.
        s64 sn = s64(n), sd = s64(d);
        if (!(sn == S64_MIN && sd == -1))
            EXPECT_EQ(div64_s64(sn, sd), sn / sd) << sn << " / " << sd;
    };
    for (u64 n : boundary_dividends)
        for (u64 d : boundary_divisors64)
            check(n, d);
    operands r;
    for (int i = 0; i < 200000; i++)
        check(r.any(), r.nonzero());
}

TEST(div64, iter_div_u64_rem_counts_small_quotients)
{
    // The quotients stay small on purpose, as the routine is meant for those. The last row has a
    // dividend beyond 32 bits: 2^32 + 5 is 16 * 2^28 with 5 left over.
    struct {
        u64 n;
        u32 d, q;
        u64 rem;
    } cases[] = {{0, 1000000000, 0, 0},
                 {999999999, 1000000000, 0, 999999999},
                 {1000000000, 1000000000, 1, 0},
                 {5999999999ULL, 1000000000, 5, 999999999},
                 {(1ULL << 32) + 5, 1 << 28, 16, 5}};
    for (auto &c : cases) {
        u64 rem;
        EXPECT_EQ(iter_div_u64_rem(c.n, c.d, &rem), c.q);
        EXPECT_EQ(rem, c.rem);
    }
}

TEST(div64, mul_u64_add_u64_div_u64_uses_a_128_bit_intermediate)
{
    // A quotient that does not fit in 64 bits is expected as U64_MAX. In the first row 2^63 * 4 /
    // 2 = 2^64 saturates; in the fourth the addend raises the quotient from U64_MAX to 2^64, which
    // gives the same answer as the exact fit above it.
    struct {
        u64 a, b, c, d, want;
    } cases[] = {
        {1ULL << 63, 4, 0, 2, U64_MAX},            // quotient needs 65 bits
        {1ULL << 63, 2, 1, 4, 1ULL << 62},         // (2^64 + 1) / 4
        {U64_MAX, U64_MAX, 0, U64_MAX, U64_MAX},   // exactly fits
        {U64_MAX, U64_MAX, U64_MAX, U64_MAX, U64_MAX},
        {U64_MAX, U64_MAX, 0, U64_MAX - 1, U64_MAX}, // just too large
        {1000000007, 999999937, 12345, 1000000000, 999999944},
        {0, 0, 7, 2, 3},
        {3, 5, 0, 1, 15},
        {1ULL << 32, 1ULL << 32, 0, 3, 6148914691236517205ULL},
        {0x123456789abcdefULL, 0xfedcba987654321ULL, 0, 0x1000000000000000ULL, 0x121fa00ad77d742ULL},
    };
    for (auto &c : cases)
        EXPECT_EQ(mul_u64_add_u64_div_u64(c.a, c.b, c.c, c.d), c.want)
            << c.a << " * " << c.b << " + " << c.c << " / " << c.d;
    EXPECT_EQ(mul_u64_u64_div_u64(1ULL << 40, 1ULL << 40, 1ULL << 30), 1ULL << 50);

    operands r;
    for (int i = 0; i < 100000; i++) {
        // The addend is zero in at least half of the rounds, so the plain product is covered as
        // well.
        u64 a = r.any(), b = r.any(), c = r.rng() & 1 ? r.any() : 0, d = r.nonzero();
        u64 hi, lo;
        mul_add_128(a, b, c, &hi, &lo);
        u64 q = mul_u64_add_u64_div_u64(a, b, c, d);
        ASSERT_EQ(q, reference_div128(hi, lo, d)) << a << " * " << b << " + " << c << " / " << d;
        // With an empty high half the host can divide the low half itself, a check that does not
        // rely on the reference division.
        if (!hi)
            ASSERT_EQ(q, lo / d);
        // U64_MAX may be a saturated result, for which the upper bound need not hold, and q + 1
        // would wrap to 0.
        if (q != U64_MAX) {
            // q * d <= a * b + c < (q + 1) * d
            u64 phi, plo;
            mul_add_128(q, d, 0, &phi, &plo);
            // The 128-bit numbers are compared by high half first; the low halves decide only when
            // those are equal.
            ASSERT_TRUE(phi < hi || (phi == hi && plo <= lo));
            mul_add_128(q + 1, d, 0, &phi, &plo);
            ASSERT_TRUE(phi > hi || (phi == hi && plo > lo));
        }
    }
}

TEST(div64, arch_xprod_64_gives_the_high_half_of_the_product)
{
    // The square of 2^64 - 1 is 2^128 - 2^65 + 1, whose high half is 2^64 - 2. The bias adds the
    // first operand once more, which makes the sum (2^64 - 1) * 2^64 and raises the high half by
    // one.
    EXPECT_EQ(__arch_xprod_64(U64_MAX, U64_MAX, false), U64_MAX - 1);
    EXPECT_EQ(__arch_xprod_64(U64_MAX, U64_MAX, true), U64_MAX);
    EXPECT_EQ(__arch_xprod_64(1ULL << 32, 1ULL << 32, false), 1u);
    // The bias decides this result: 2^63 + 2^63 = 2^64 carries into the high half, while the
    // product alone would give 0.
    EXPECT_EQ(__arch_xprod_64(1ULL << 63, 1, true), 1u);
    EXPECT_EQ(__arch_xprod_64(1ULL << 63, 3, true), 2u);
    operands r;
    for (int i = 0; i < 10000; i++) {
        u64 m = r.rng(), n = r.rng(), hi, lo;
        bool bias = r.rng() & 1;
        // The bias is the first factor, m, added to the full product before the high half is
        // taken, so a carry out of the low half counts.
        mul_add_128(m, n, bias ? m : 0, &hi, &lo);
        ASSERT_EQ(__arch_xprod_64(m, n, bias), hi);
    }
}
