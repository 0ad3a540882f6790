// floor(sqrt(x)) digit by digit in base 4: no division, no multiplication.
#include <vorel/bitops.h>
#include <vorel/math.h>

namespace vorel {

unsigned long int_sqrt(unsigned long x)
{
    unsigned long b, m, y = 0;

    if (x <= 1)
        return x;
    // Start at the highest power of four not above x: 10 has top bit 3, rounded down to 2, so m =
    // 4; y then becomes 4, and 2 + 1 = 3.
    m = 1UL << (__fls(x) & ~1UL);
    while (m != 0) {
        b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}

u32 int_sqrt64(u64 x)
{
    u64 b, m, y = 0;

    if (x <= 0xffffffffULL)
        return u32(int_sqrt(static_cast<unsigned long>(x)));
    // fls64 counts bits from 1, hence the subtraction that __fls does not need.
    m = 1ULL << ((fls64(x) - 1) & ~1U);
    while (m != 0) {
        b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return u32(y);
}

} // namespace vorel
