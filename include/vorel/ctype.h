// Character classes: a 256-entry table indexed by the unsigned byte (Latin-1).
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr u8 _U = 0x01;  // upper case
constexpr u8 _L = 0x02;  // lower case
constexpr u8 _D = 0x04;  // decimal digit
constexpr u8 _C = 0x08;  // control
constexpr u8 _P = 0x10;  // punctuation
constexpr u8 _S = 0x20;  // white space
constexpr u8 _X = 0x40;  // hexadecimal digit
constexpr u8 _SP = 0x80; // hard space

extern const u8 _ctype[256];

inline u8 __ismask(int c) { return _ctype[static_cast<u8>(c)]; }
inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
inline bool iscntrl(int c) { return __ismask(c) & _C; }
inline bool isdigit(int c) { return __ismask(c) & _D; }
inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
inline bool islower(int c) { return __ismask(c) & _L; }
inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
inline bool ispunct(int c) { return __ismask(c) & _P; }
inline bool isspace(int c) { return __ismask(c) & _S; }
inline bool isupper(int c) { return __ismask(c) & _U; }
inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
inline bool isascii(int c) { return static_cast<unsigned>(c) <= 0x7f; }
inline bool isodigit(int c) { return c >= '0' && c <= '7'; }
inline u8 __tolower(u8 c) { return (__ismask(c) & _U) ? u8(c + 32) : c; }
inline u8 __toupper(u8 c) { return (__ismask(c) & _L) ? u8(c - 32) : c; }
inline int tolower(int c) { return __tolower(static_cast<u8>(c)); }
inline int toupper(int c) { return __toupper(static_cast<u8>(c)); }
// Lower case for ASCII letters only, as the number parsers use it.
inline char _tolower(char c) { return c | 0x20; }

} // namespace vorel
