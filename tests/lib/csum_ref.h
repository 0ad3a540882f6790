// The Internet checksum by its definition, for the checksum tests: the data's big-endian 16-bit
// units added one at a time and folded at every step, independent of word order and alignment.
#pragma once

#include <vorel/types.h>

inline vorel::u32 ref_csum16(const vorel::u8 *p, size_t len, vorel::u32 sum16)
{
    for (size_t i = 0; i < len; i += 2) {
        sum16 += vorel::u32(p[i]) << 8 | (i + 1 < len ? p[i + 1] : 0);
        sum16 = (sum16 & 0xffff) + (sum16 >> 16);
    }
    return sum16;
}
// Folds a 32-bit partial sum to 16 bits without complementing.
inline vorel::u32 fold16(vorel::u32 s)
{
    s = (s & 0xffff) + (s >> 16);
    return (s & 0xffff) + (s >> 16);
}
// Ones'-complement equality: 0 and 0xffff are the same value.
inline bool same16(vorel::u32 a, vorel::u32 b) { return (a % 0xffff) == (b % 0xffff); }
