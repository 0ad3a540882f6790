// Least common multiple; 0 when either operand is 0 (lcm_not_zero then gives the other one).
#include <vorel/math.h>

namespace vorel {

unsigned long lcm(unsigned long a, unsigned long b)
{
    if (a && b)
        return (a / gcd(a, b)) * b;
    return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
    unsigned long l = lcm(a, b);
    if (l)
        return l;
    return b ? b : a;
}

} // namespace vorel
