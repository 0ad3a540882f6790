// Greatest common divisor by Stein's binary method, using bit scans (the processor counts
// leading zeros in one instruction).
#include <vorel/bitops.h>
#include <vorel/math.h>
#include <vorel/utility.h>

namespace vorel {

unsigned long gcd(unsigned long a, unsigned long b)
{
    unsigned long r = a | b;

    if (!a || !b)
        return r;
    b >>= __ffs(b);
    if (b == 1)
        return r & (0 - r);
    for (;;) {
        a >>= __ffs(a);
        if (a == 1)
            return r & (0 - r);
        if (a == b)
            return a << __ffs(r);
        if (a < b)
            swap(a, b);
        a -= b;
    }
}

} // namespace vorel
