// The 64-bit division helpers that the compiler calls by name for the / and % operators on
// 64-bit operands (the processor divides only 32 by 32 bits).  They are the kernel's own
// division routines, so the image needs no compiler runtime library.
#include <vorel/math64.h>

using vorel::s64;
using vorel::u64;

extern "C" {

u64 __udivdi3(u64 a, u64 b) { return vorel::div64_u64(a, b); }

u64 __umoddi3(u64 a, u64 b)
{
    u64 rem;
    vorel::div64_u64_rem(a, b, &rem);
    return rem;
}

// Signed forms divide the magnitudes: the quotient is negative when the signs differ, the
// remainder takes the dividend's sign.
s64 __divdi3(s64 a, s64 b) { return vorel::div64_s64(a, b); }

s64 __moddi3(s64 a, s64 b)
{
    u64 ua = a < 0 ? 0 - u64(a) : u64(a);
    u64 ub = b < 0 ? 0 - u64(b) : u64(b);
    u64 rem;
    vorel::div64_u64_rem(ua, ub, &rem);
    return a < 0 ? s64(0 - rem) : s64(rem);
}

} // extern "C"
