// base^exp by repeated squaring; wraps silently at 64 bits.
#include <vorel/math.h>

namespace vorel {

u64 int_pow(u64 base, unsigned int exp)
{
    u64 result = 1;
    while (exp) {
        if (exp & 1)
            result *= base;
        exp >>= 1;
        base *= base;
    }
    return result;
}

} // namespace vorel
