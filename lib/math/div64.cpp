// 64-bit division on a processor that divides only 32 by 32 bits.  Nothing here divides a
// 64-bit value with the language's operators: the compiler would call its helpers, which on the
// console are themselves built on these routines.  Multiplications and shifts of 64-bit values
// are done inline by the compiler.
#include <vorel/math64.h>

namespace vorel {

namespace {

// A 128-bit unsigned value as two halves.
struct u128 {
    u64 hi, lo;
};

u128 mul_64x64(u64 a, u64 b)
{
    u32 a0 = u32(a), a1 = u32(a >> 32), b0 = u32(b), b1 = u32(b >> 32);
    u64 p00 = u64(a0) * b0, p01 = u64(a0) * b1, p10 = u64(a1) * b0, p11 = u64(a1) * b1;
    // Middle column: the high half of p00 plus the low halves of the cross products.
    u64 mid = (p00 >> 32) + u32(p01) + u32(p10);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | u32(p00)};
}

u128 add_128(u128 a, u64 b)
{
    u64 lo = a.lo + b;
    return {a.hi + (lo < b), lo};
}

u128 sub_128(u128 a, u128 b)
{
    return {a.hi - b.hi - (a.lo < b.lo), a.lo - b.lo};
}

bool ge_128(u128 a, u128 b) { return a.hi != b.hi ? a.hi > b.hi : a.lo >= b.lo; }

// v << s for s in 0..63.
u128 shl_128(u128 v, unsigned s)
{
    if (!s)
        return v;
    return {(v.hi << s) | (v.lo >> (64 - s)), v.lo << s};
}

// v >> s for s in 0..127.
u64 shr_128_low(u128 v, unsigned s)
{
    if (s >= 64)
        return v.hi >> (s - 64);
    if (!s)
        return v.lo;
    return (v.lo >> s) | (v.hi << (64 - s));
}

// Number of significant bits of a non-zero 32-bit word.
unsigned bits_of(u32 x) { return 32 - unsigned(__builtin_clz(x)); }

} // namespace

u32 __div64_32(u64 *n, u32 base)
{
    u32 hi = u32(*n >> 32), lo = u32(*n);
    u32 qhi = 0, qlo = 0;

    if (hi >= base) {
        qhi = hi / base;
        hi -= qhi * base;
    }
    // Now hi:lo < base * 2^32, so the rest of the quotient fits 32 bits.  While the high word
    // is not zero, estimate a part of the quotient from the value's top 32 bits and the
    // divisor's top 16 bits rounded up (an estimate that never exceeds the true quotient and
    // is within a few parts in 2^15 of it), subtract it and go again.
    unsigned t = bits_of(base) > 16 ? bits_of(base) - 16 : 0;
    u32 dtop = (base >> t) + 1;
    while (hi) {
        unsigned s = unsigned(__builtin_clz(hi));
        unsigned k = 32 - s; // the value is top * 2^k plus k low bits
        u32 top = s ? (hi << s) | (lo >> k) : hi;
        u32 q = top / dtop;
        u32 est = k >= t ? q << (k - t) : q >> (t - k);
        u64 rest = ((u64(hi) << 32) | lo) - u64(est) * base;
        hi = u32(rest >> 32);
        lo = u32(rest);
        qlo += est;
    }
    qlo += lo / base;
    u32 rem = lo % base;
    *n = (u64(qhi) << 32) | qlo;
    return rem;
}

u64 div_u64_rem(u64 n, u32 d, u32 *rem)
{
    if (!(n >> 32)) {
        u32 lo = u32(n);
        *rem = lo % d;
        return lo / d;
    }
    *rem = __div64_32(&n, d);
    return n;
}

s64 div_s64_rem(s64 n, s32 d, s32 *rem)
{
    u64 un = n < 0 ? 0 - u64(n) : u64(n);
    u32 ud = d < 0 ? 0 - u32(d) : u32(d);
    u32 urem;
    u64 q = div_u64_rem(un, ud, &urem);
    *rem = n < 0 ? s32(0 - urem) : s32(urem);
    return (n < 0) != (d < 0) ? s64(0 - q) : s64(q);
}

u64 div64_u64_rem(u64 n, u64 d, u64 *rem)
{
    u32 dhi = u32(d >> 32);
    if (!dhi) {
        u32 r;
        u64 q = div_u64_rem(n, u32(d), &r);
        *rem = r;
        return q;
    }
    // Shift both so that the divisor fits 32 bits; the quotient of the shifted values is the
    // true quotient or one more, so step down once and correct upward.
    unsigned s = bits_of(dhi);
    u64 q = div_u64(n >> s, u32(d >> s));
    if (q)
        q--;
    u64 r = n - q * d;
    if (r >= d) {
        q++;
        r -= d;
    }
    *rem = r;
    return q;
}

u64 div64_u64(u64 n, u64 d)
{
    u64 rem;
    return div64_u64_rem(n, d, &rem);
}

s64 div64_s64(s64 a, s64 b)
{
    u64 ua = a < 0 ? 0 - u64(a) : u64(a);
    u64 ub = b < 0 ? 0 - u64(b) : u64(b);
    u64 q = div64_u64(ua, ub);
    return (a < 0) != (b < 0) ? s64(0 - q) : s64(q);
}

u32 iter_div_u64_rem(u64 n, u32 d, u64 *rem)
{
    u32 q = 0;
    while (n >= d) {
        n -= d;
        q++;
    }
    *rem = n;
    return q;
}

u64 mul_u64_add_u64_div_u64(u64 a, u64 b, u64 c, u64 d)
{
    u128 v = add_128(mul_64x64(a, b), c);
    if (!v.hi)
        return div64_u64(v.lo, d);
    if (v.hi >= d)
        return ~0ULL; // the quotient needs more than 64 bits

    // Normalise so that the divisor's top bit is set; v stays below d * 2^64.
    unsigned sh = unsigned(__builtin_clzll(d));
    d <<= sh;
    v = shl_128(v, sh);

    // Long division in 16-bit digits, most significant first.  Each digit is estimated from
    // the remainder's top bits and the divisor's top 16 bits plus one (never too large), then
    // corrected upward while the remainder still holds another divisor.
    u32 dtop = u32(d >> 48) + 1;
    u64 q = 0;
    for (int j = 3; j >= 0; j--) {
        unsigned at = unsigned(16 * j);
        u128 dj = at ? u128{d >> (64 - at), d << at} : u128{0, d}; // d * 2^at
        u32 x = u32(shr_128_low(v, at + 48));
        u32 digit = x / dtop;
        v = sub_128(v, shl_128(mul_64x64(digit, d), at));
        while (ge_128(v, dj)) {
            v = sub_128(v, dj);
            digit++;
        }
        q |= u64(digit) << at;
    }
    return q;
}

u64 __arch_xprod_64(u64 m, u64 n, bool bias)
{
    u128 p = mul_64x64(m, n);
    if (bias)
        p = add_128(p, m);
    return p.hi;
}

} // namespace vorel
