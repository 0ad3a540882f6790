// BCD conversion; val / 10 is (val * 103) >> 10, exact over the valid range 0..99.
#include <vorel/bcd.h>

namespace vorel {

unsigned int _bcd2bin(u8 val) { return (val & 15) + (val >> 4) * 10; }

u8 _bin2bcd(unsigned int val)
{
    unsigned int tens = (val * 103) >> 10;
    return u8((tens << 4) | (val - tens * 10));
}

} // namespace vorel
