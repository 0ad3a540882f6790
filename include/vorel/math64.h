// 64-bit division and multiply-divide.  The processor divides only 32 by 32 bits, so every
// 64-bit division in the kernel goes through these routines (the compiler's own helpers, on the
// console, are built on them too).  Results truncate toward zero; no routine checks for a zero
// divisor: callers guarantee it.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Replaces *n by *n / base and returns *n mod base.
u32 __div64_32(u64 *n, u32 base);

// n / d for a 32-bit divisor, the remainder in *rem.
u64 div_u64_rem(u64 n, u32 d, u32 *rem);
// Signed: the quotient is negative when exactly one operand is; the remainder takes the
// dividend's sign.
s64 div_s64_rem(s64 n, s32 d, s32 *rem);
// 64-bit divisors.
u64 div64_u64(u64 n, u64 d);
u64 div64_u64_rem(u64 n, u64 d, u64 *rem);
s64 div64_s64(s64 a, s64 b);
// Division by repeated subtraction, for callers whose quotient is known to be small (a few
// seconds' worth of nanoseconds); the quotient is returned as 32 bits.
u32 iter_div_u64_rem(u64 n, u32 d, u64 *rem);
// (a * b + c) / d with a 128-bit intermediate; all ones when the quotient does not fit 64 bits.
u64 mul_u64_add_u64_div_u64(u64 a, u64 b, u64 c, u64 d);
// The high 64 bits of the 128-bit product m * n, plus m before the cut when bias is set.
u64 __arch_xprod_64(u64 m, u64 n, bool bias);

inline u64 div_u64(u64 n, u32 d)
{
    u32 rem;
    return div_u64_rem(n, d, &rem);
}
inline s64 div_s64(s64 n, s32 d)
{
    s32 rem;
    return div_s64_rem(n, d, &rem);
}
inline u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 d) { return mul_u64_add_u64_div_u64(a, b, 0, d); }
inline u64 mul_u32_u32(u32 a, u32 b) { return u64(a) * b; }
// (a * mul) >> shift with the full 96-bit product, for shifts up to 32 (the result modulo 2^64).
inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned shift)
{
    u64 ret = mul_u32_u32(u32(a), mul) >> shift;
    if (u32 ah = u32(a >> 32))
        ret += mul_u32_u32(ah, mul) << (32 - shift);
    return ret;
}
// unsigned long and long are 32 bits wide here.
inline u64 div64_ul(u64 n, unsigned long d) { return div_u64(n, d); }
inline s64 div64_long(s64 n, long d) { return div_s64(n, d); }

// do_div(n, base): divides the variable n in place by a 32-bit base and returns the remainder.
inline u32 do_div(u64 &n, u32 base) { return __div64_32(&n, base); }

inline u64 DIV_ROUND_UP_ULL(u64 n, u32 d) { return div_u64(n + d - 1, d); }
inline u64 DIV64_U64_ROUND_UP(u64 n, u64 d) { return div64_u64(n + d - 1, d); }

} // namespace vorel
