// Output of the differential programs: each prints one line per case (operands in, results
// out, in hexadecimal), and the test compares the whole text from qemu-ppc with wiisim's.
// Lines are buffered and written with the write system call.
#pragma once

#include "ttest.h"

extern "C" long tt_sys_write(const char *buf, unsigned long n);

namespace diff {

using vorel::u32;
using vorel::u64;

inline char buf[8192];
inline unsigned used;

inline void flush()
{
    if (used)
        tt_sys_write(buf, used);
    used = 0;
}
inline void put(char ch)
{
    if (used == sizeof buf)
        flush();
    buf[used++] = ch;
}
inline void put(const char *s)
{
    while (*s)
        put(*s++);
}
inline void hex(u32 v, int digits = 8)
{
    for (int i = digits - 1; i >= 0; i--)
        put("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
}
inline void hex64(u64 v)
{
    hex(u32(v >> 32));
    hex(u32(v));
}
inline void sp() { put(' '); }
inline void nl() { put('\n'); }

} // namespace diff
