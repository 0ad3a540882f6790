// The built-in character sets' tables, made at compile time from each set's byte-to-unit list:
// the pages from unit to byte, and the case tables from the set's upper/lower pairs.
#pragma once

#include <vorel/nls.h>

namespace vorel::nls_build {

struct units {
    wchar_t16 u[256];
};
struct page {
    u8 b[256];
};
struct page_index {
    const u8 *p[256];
};
struct case_table {
    u8 b[256];
};
struct case_pair {
    u8 upper, lower;
};

// The bytes of the units whose high byte is high.
constexpr page make_page(const units &t, unsigned high)
{
    page pg = {};
    for (unsigned c = 1; c < 256; c++)
        if (t.u[c] && (t.u[c] >> 8) == high)
            pg.b[t.u[c] & 0xff] = u8(c);
    return pg;
}

// Every byte is its own case form (byte 0 has none), then A-Z with a-z and the set's pairs.
constexpr case_table make_case(const case_pair *pairs, unsigned n, bool to_lower)
{
    case_table t = {};
    for (unsigned c = 1; c < 256; c++)
        t.b[c] = u8(c);
    for (unsigned c = 'A'; c <= 'Z'; c++) {
        if (to_lower)
            t.b[c] = u8(c + 32);
        else
            t.b[c + 32] = u8(c);
    }
    for (unsigned i = 0; i < n; i++) {
        if (to_lower)
            t.b[pairs[i].upper] = pairs[i].lower;
        else
            t.b[pairs[i].lower] = pairs[i].upper;
    }
    return t;
}

// Units 0x00-0xff for bytes 0x00-0xff (byte 0 stands for none).
constexpr units identity_units()
{
    units t = {};
    for (unsigned c = 1; c < 256; c++)
        t.u[c] = wchar_t16(c);
    return t;
}

} // namespace vorel::nls_build
