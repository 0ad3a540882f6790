// Character sets for names kept in other encodings: the registry of byte tables, and the
// conversions between UTF-8, UTF-16 and UTF-32 (fs/charsets/).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct module;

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

// A character set: one byte per character, with the operations between a byte and a UTF-16
// unit.  Instances are static; registering links them into the registry.
struct nls_table {
    const char *charset; // the name users give, e.g. "cp437"
    const char *alias;   // a second name lookups accept, or none
    // One unit into bytes: bytes written, -ENAMETOOLONG without room, -EINVAL when the set has
    // no byte for it.
    int (*uni2char)(wchar_t16 uni, u8 *out, int boundlen);
    // One character into a unit: bytes consumed, -EINVAL when the byte stands for none.
    int (*char2uni)(const u8 *rawstring, int boundlen, wchar_t16 *uni);
    const u8 *lower_table; // 256 bytes: the lower-case form of each byte (0: none)
    const u8 *upper_table; // 256 bytes: the upper-case form (0: none)
    module *owner;         // held while a user has the table loaded
    nls_table *next;       // registry link; non-null while registered
};

// 0, or -EBUSY when the table is already linked or registered.
int __register_nls(nls_table *nls, module *owner);
inline int register_nls(nls_table *nls) { return __register_nls(nls, nullptr); }
// 0, or -EINVAL when the table is not registered.
int unregister_nls(nls_table *nls);
// The table of that name (its charset or alias) with its owner referenced; when none is
// registered the module "nls_<name>" is asked for and the registry searched again.  Null when
// it stays absent.
nls_table *load_nls(const char *charset);
// The configured default set ("iso8859-1"), else the built-in identity table "default".
nls_table *load_nls_default();
// Drops the reference of load_nls (nothing for null).
void unload_nls(nls_table *nls);

// The built-in sets' start-up: registers "cp437" and "iso8859-1".
int init_nls_cp437();
int init_nls_iso8859_1();

// The representation every built-in table shares: a page per high byte of a unit (absent: no
// byte for any unit of the page), each indexed by the low byte (0: none), and the unit of each
// byte (0: none).
int nls_table_uni2char(const u8 *const *pages, wchar_t16 uni, u8 *out, int boundlen);
int nls_table_char2uni(const wchar_t16 *charset2uni, const u8 *rawstring, int boundlen, wchar_t16 *uni);

} // namespace vorel
