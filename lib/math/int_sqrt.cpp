// floor(sqrt(x)) digit by digit in base 4: no division, no multiplication.
#include <vorel/bitops.h>
#include <vorel/math.h>

namespace vorel {

namespace {

// m is the highest power of 4 not above x.
template <typename T> T sqrt_digits(T x, T m)
{
    T b, y = 0;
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

} // namespace

unsigned long int_sqrt(unsigned long x)
{
    if (x <= 1)
        return x;
    return sqrt_digits(x, 1UL << (__fls(x) & ~1UL));
}

u32 int_sqrt64(u64 x)
{
    if (x <= 0xffffffffULL)
        return u32(int_sqrt(static_cast<unsigned long>(x)));
    return u32(sqrt_digits(x, 1ULL << ((fls64(x) - 1) & ~1U)));
}

} // namespace vorel
