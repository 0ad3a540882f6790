// The character-class table: ASCII plus the Latin-1 upper half.
#include <vorel/ctype.h>

namespace vorel {

// The first matching range decides, so the order of the tests matters.
static constexpr u8 ctype_class(unsigned c)
{
    if (c <= 0x08 || (c >= 0x0e && c <= 0x1f) || c == 0x7f)
        return _C;
    if (c >= 0x09 && c <= 0x0d)
        return _C | _S;
    if (c == 0x20 || c == 0xa0)
        return _S | _SP;
    if (c >= '0' && c <= '9')
        return _D;
    // Only the letters carry _X; decimal digits get _D alone, so a hexadecimal test has to accept
    // either bit.
    if (c >= 'A' && c <= 'F')
        return _U | _X;
    if (c >= 'G' && c <= 'Z')
        return _U;
    if (c >= 'a' && c <= 'f')
        return _L | _X;
    if (c >= 'g' && c <= 'z')
        return _L;
    if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
        (c >= 0x7b && c <= 0x7e))
        return _P;
    if (c >= 0x80 && c <= 0x9f)
        return 0;
    // 0xd7 and 0xf7 are the multiplication and division signs inside the letter ranges. Tested
    // later, 0xd7 would come out as _U and 0xf7 as _L.
    if ((c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
        return _P;
    if (c >= 0xc0 && c <= 0xde)
        return _U;
    return _L; // 0xdf-0xff
}

struct ctype_table {
    u8 v[256];
    constexpr ctype_table() : v()
    {
        for (unsigned c = 0; c < 256; c++)
            v[c] = ctype_class(c);
    }
};
static constexpr ctype_table ctype_built;

// Spelled out as an array so that it is ordinary read-only data.
#define C8(i) ctype_built.v[i], ctype_built.v[i + 1], ctype_built.v[i + 2], ctype_built.v[i + 3], \
              ctype_built.v[i + 4], ctype_built.v[i + 5], ctype_built.v[i + 6], ctype_built.v[i + 7]
#define C64(i) C8(i), C8(i + 8), C8(i + 16), C8(i + 24), C8(i + 32), C8(i + 40), C8(i + 48), C8(i + 56)
// The last element of C64(64) is v[64 + 56 + 7], entry 127, so the four blocks cover 0 to 255
// without a gap.
constinit const u8 _ctype[256] = {C64(0), C64(64), C64(128), C64(192)};
#undef C8
#undef C64

} // namespace vorel
