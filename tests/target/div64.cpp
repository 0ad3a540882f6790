// The 64-bit division routines and the compiler's division helpers on the console's processor.
// There is no outside arithmetic to compare with here, so every result is checked against the
// division identity (q * d + r == n, r < d) and against a plain shift-and-subtract division.
#include "ttest.h"

#include <vorel/math64.h>

using namespace vorel;

namespace {

constexpr u64 U64_MAX = ~0ULL;
constexpr s64 S64_MIN = s64(1ULL << 63);

// Restoring division one bit at a time: slow, obviously right, and free of any divide.
u64 ref_divmod(u64 n, u64 d, u64 *rem)
{
    u64 q = 0, r = 0;
    for (int bit = 63; bit >= 0; bit--) {
        bool carry = r >> 63;
        r = (r << 1) | ((n >> bit) & 1);
        if (carry || r >= d) {
            r -= d;
            q |= 1ULL << bit;
        }
    }
    *rem = r;
    return q;
}

// xorshift64: operands of every width without the arithmetic under test.
u64 rng_state = 0x9e3779b97f4a7c15ULL;
u64 next()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}
u64 any() { return next() >> (next() & 63); }

// The operands pass through volatile variables so the compiler cannot fold the operators and
// really calls its helpers.
volatile u64 vn, vd;
volatile s64 vsn, vsd;

const u64 edge[] = {0, 1, 2, 3, 7, 10, 0xffffffffULL, 0x100000000ULL, 0x100000001ULL,
                    0x1ffffffffULL, 1ULL << 63, (1ULL << 63) - 1, U64_MAX - 1, U64_MAX,
                    0x80000000ULL, 0x80000001ULL, 0xffffULL, 0x10001ULL};

int mismatches;

void check_unsigned(u64 n, u64 d)
{
    if (!d)
        return;
    u64 want_r, want_q = ref_divmod(n, d, &want_r);
    u64 r;
    u64 q = div64_u64_rem(n, d, &r);
    if (q != want_q || r != want_r || q * d + r != n || r >= d) {
        TT_EQ(q, want_q);
        TT_EQ(r, want_r);
        mismatches++;
    }
    if (div64_u64(n, d) != want_q)
        TT_EQ(div64_u64(n, d), want_q);
    vn = n;
    vd = d;
    u64 hq = vn / vd, hr = vn % vd;
    if (hq != want_q || hr != want_r) {
        TT_EQ(hq, want_q);
        TT_EQ(hr, want_r);
        mismatches++;
    }
    if (!(d >> 32)) {
        u32 r32;
        u64 q32 = div_u64_rem(n, u32(d), &r32);
        u64 m = n;
        u32 r2 = do_div(m, u32(d));
        if (q32 != want_q || r32 != want_r || m != want_q || r2 != want_r) {
            TT_EQ(q32, want_q);
            TT_EQ(r32, want_r);
            mismatches++;
        }
    }
}

void check_signed(s64 n, s64 d)
{
    if (!d || (n == S64_MIN && d == -1))
        return;
    u64 un = n < 0 ? 0 - u64(n) : u64(n), ud = d < 0 ? 0 - u64(d) : u64(d);
    u64 mr, mq = ref_divmod(un, ud, &mr);
    s64 want_q = (n < 0) != (d < 0) ? s64(0 - mq) : s64(mq);
    s64 want_r = n < 0 ? s64(0 - mr) : s64(mr);
    vsn = n;
    vsd = d;
    s64 hq = vsn / vsd, hr = vsn % vsd;
    if (div64_s64(n, d) != want_q || hq != want_q || hr != want_r || hq * d + hr != n) {
        TT_EQ(div64_s64(n, d), want_q);
        TT_EQ(hq, want_q);
        TT_EQ(hr, want_r);
        mismatches++;
    }
    if (d >= -0x7fffffffLL - 1 && d <= 0x7fffffff) {
        s32 r;
        s64 q = div_s64_rem(n, s32(d), &r);
        if (q != want_q || r != want_r) {
            TT_EQ(q, want_q);
            TT_EQ(r, want_r);
            mismatches++;
        }
    }
}

void boundaries()
{
    for (u64 n : edge)
        for (u64 d : edge) {
            check_unsigned(n, d);
            check_signed(s64(n), s64(d));
        }
    TT_EQ(div64_u64(U64_MAX, 0x100000001ULL), 0xffffffffULL);
    s32 r;
    TT_EQ(div_s64_rem(-7, 2, &r), -3);
    TT_EQ(r, -1);
    TT_EQ(div64_s64(-7, -2), 3);
    vsn = -7;
    vsd = 2;
    TT_EQ(vsn % vsd, -1);
    TT_EQ(vsn / vsd, -3);
}

void random_operands()
{
    for (int i = 0; i < 20000 && mismatches < 10; i++) {
        u64 n = any(), d = any();
        check_unsigned(n, d);
        check_signed(s64(n), s64(d));
        check_signed(s64(n), s64(d >> 32 ? d : u32(d)) * ((next() & 1) ? -1 : 1));
    }
    TT_EQ(mismatches, 0);
}

void multiply_divide()
{
    TT_EQ(mul_u64_add_u64_div_u64(1ULL << 63, 4, 0, 2), U64_MAX);
    TT_EQ(mul_u64_add_u64_div_u64(1ULL << 63, 2, 1, 4), 1ULL << 62);
    TT_EQ(mul_u64_add_u64_div_u64(U64_MAX, U64_MAX, 0, U64_MAX), U64_MAX);
    TT_EQ(mul_u64_add_u64_div_u64(U64_MAX, U64_MAX, 0, U64_MAX - 1), U64_MAX);
    TT_EQ(mul_u64_u64_div_u64(1ULL << 40, 1ULL << 40, 1ULL << 30), 1ULL << 50);
    // Whenever the quotient fits, q * d <= a * b + c < (q + 1) * d; checked through the high
    // and low halves of both products.
    int bad = 0;
    for (int i = 0; i < 5000; i++) {
        u64 a = any(), b = any(), c = any(), d = any() | 1;
        u64 q = mul_u64_add_u64_div_u64(a, b, c, d);
        u64 hi = __arch_xprod_64(a, b, false), lo = a * b + c;
        hi += lo < c;
        if (hi >= d) {
            if (q != U64_MAX)
                bad++;
            continue;
        }
        u64 qhi = __arch_xprod_64(q, d, false), qlo = q * d;
        bool below = qhi < hi || (qhi == hi && qlo <= lo);
        u64 nlo = qlo + d, nhi = qhi + (nlo < d);
        bool above = nhi > hi || (nhi == hi && nlo > lo);
        if (!below || !above)
            bad++;
    }
    TT_EQ(bad, 0);
    TT_EQ(__arch_xprod_64(U64_MAX, U64_MAX, false), U64_MAX - 1);
    TT_EQ(__arch_xprod_64(1ULL << 63, 3, true), 2u);
    u64 rem;
    TT_EQ(iter_div_u64_rem(5999999999ULL, 1000000000, &rem), 5u);
    TT_EQ(rem, 999999999u);
}

} // namespace

extern "C" int tt_main()
{
    boundaries();
    random_operands();
    multiply_divide();
    return 0;
}
