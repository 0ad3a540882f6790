// Conversions between UTF-8, UTF-16 and UTF-32 for names and strings kept in other encodings
// (fs/charsets/).
#pragma once

#include <vorel/types.h>

namespace vorel {

using unicode_t = u32;
using wchar_t16 = u16;

// Byte order of UTF-16 units in memory: the host's, little-endian, big-endian.
enum utf16_endian : int {
    UTF16_HOST_ENDIAN = 0,
    UTF16_LITTLE_ENDIAN = 1,
    UTF16_BIG_ENDIAN = 2,
};

constexpr unicode_t MAX_UNICODE = 0x10ffff;

// One character: bytes consumed (1..6), -EILSEQ for an invalid sequence, -EOVERFLOW when the
// input ends inside one.
int utf8_to_utf32(const u8 *s, int len, unicode_t *pu);
// Bytes written; 0 for a null output; -EILSEQ for a value no character has; -EOVERFLOW when
// the room is too small.
int utf32_to_utf8(unicode_t u, u8 *s, int maxlen);
// Units written, or -EINVAL for invalid UTF-8.
int utf8s_to_utf16s(const u8 *s, int len, utf16_endian endian, wchar_t16 *pwcs, int maxlen);
// Bytes written (no terminator).
int utf16s_to_utf8s(const wchar_t16 *pwcs, int len, utf16_endian endian, u8 *s, int maxlen);

} // namespace vorel
