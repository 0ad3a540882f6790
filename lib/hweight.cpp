// Population counts in software: pairwise sums of bits, then of pairs and nibbles, then the
// bytes folded together by shifts.
#include <vorel/bitmap.h>

namespace vorel {

unsigned __sw_hweight32(unsigned w)
{
    unsigned res = w - ((w >> 1) & 0x55555555);
    res = (res & 0x33333333) + ((res >> 2) & 0x33333333);
    res = (res + (res >> 4)) & 0x0f0f0f0f;
    res = res + (res >> 8);
    return (res + (res >> 16)) & 0xff;
}

unsigned __sw_hweight16(unsigned w)
{
    unsigned res = (w & 0xffff) - ((w >> 1) & 0x5555);
    res = (res & 0x3333) + ((res >> 2) & 0x3333);
    res = (res + (res >> 4)) & 0x0f0f;
    return (res + (res >> 8)) & 0xff;
}

unsigned __sw_hweight8(unsigned w)
{
    unsigned res = (w & 0xff) - ((w >> 1) & 0x55);
    res = (res & 0x33) + ((res >> 2) & 0x33);
    return (res + (res >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(u64 w) { return __sw_hweight32(unsigned(w)) + __sw_hweight32(unsigned(w >> 32)); }

} // namespace vorel
