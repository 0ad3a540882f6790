// 128-bit references for tests of wide arithmetic, built from the host's 64-bit operations
// only (the i386 host has no 128-bit integer type).
#pragma once

#include <vorel/types.h>

namespace wide_arith {

using vorel::u32;
using vorel::u64;

// Bit-by-bit division of the 128-bit value hi:lo by d, as a reference; saturates like the
// routine under test when the quotient needs more than 64 bits.
inline u64 reference_div128(u64 hi, u64 lo, u64 d)
{
    u64 rhi = 0, rlo = 0, q = 0;
    bool overflow = false;
    for (int bit = 127; bit >= 0; bit--) {
        // remainder = remainder * 2 + next bit; it stays below 2 * d < 2^65
        bool carry = rhi != 0 || (rlo >> 63);
        rlo = (rlo << 1) | ((bit >= 64 ? hi >> (bit - 64) : lo >> bit) & 1);
        rhi = carry;
        if (rhi || rlo >= d) {
            rlo -= d;
            rhi = 0;
            if (bit >= 64)
                overflow = true;
            else
                q |= 1ULL << bit;
        }
    }
    return overflow ? ~0ULL : q;
}

// a * b + c as 128 bits with the host's 64-bit arithmetic.
inline void mul_add_128(u64 a, u64 b, u64 c, u64 *hi, u64 *lo)
{
    u64 a0 = u32(a), a1 = a >> 32, b0 = u32(b), b1 = b >> 32;
    u64 mid = ((a0 * b0) >> 32) + u32(a0 * b1) + u32(a1 * b0);
    *lo = (mid << 32) | u32(a0 * b0);
    *hi = a1 * b1 + ((a0 * b1) >> 32) + ((a1 * b0) >> 32) + (mid >> 32);
    *lo += c;
    *hi += *lo < c;
}

} // namespace wide_arith
