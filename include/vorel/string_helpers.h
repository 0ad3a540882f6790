// Escaping and unescaping of C-style backslash sequences, quoting for log messages, and
// human-readable sizes ("4.00 GiB").
#pragma once

#include <vorel/types.h>

namespace vorel {

struct file;
struct task_struct;

// string_escape_mem classes.
constexpr unsigned int ESCAPE_SPACE = 0x01;   // \t \n \v \f \r
constexpr unsigned int ESCAPE_SPECIAL = 0x02; // \a \e \" \\ (backslash)
constexpr unsigned int ESCAPE_NULL = 0x04;    // \0
constexpr unsigned int ESCAPE_OCTAL = 0x08;   // \ooo
constexpr unsigned int ESCAPE_ANY = ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL;
constexpr unsigned int ESCAPE_NP = 0x10;      // printable bytes pass through
constexpr unsigned int ESCAPE_ANY_NP = ESCAPE_ANY | ESCAPE_NP;
constexpr unsigned int ESCAPE_HEX = 0x20;     // \xhh
constexpr unsigned int ESCAPE_NA = 0x40;      // ASCII bytes pass through
constexpr unsigned int ESCAPE_NAP = 0x80;     // printable ASCII bytes pass through
constexpr unsigned int ESCAPE_APPEND = 0x100; // the "only" set adds to what is escaped

// string_unescape classes.
constexpr unsigned int UNESCAPE_SPACE = 0x01;
constexpr unsigned int UNESCAPE_OCTAL = 0x02;
constexpr unsigned int UNESCAPE_HEX = 0x04;
constexpr unsigned int UNESCAPE_SPECIAL = 0x08;
constexpr unsigned int UNESCAPE_ANY = UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL;

// Returns the full escaped length; stores only the first osz bytes; does not terminate.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);
// Returns the result's length; writes a NUL after it; size 0 means unlimited.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
inline int string_unescape_inplace(char *buf, unsigned int flags)
{
    return string_unescape(buf, buf, 0, flags);
}
inline int string_unescape_any(char *src, char *dst, size_t size)
{
    return string_unescape(src, dst, size, UNESCAPE_ANY);
}

// string_get_size units: bit 0 selects powers of 1024; the flags drop the blank and the "B".
constexpr unsigned int STRING_UNITS_10 = 0;
constexpr unsigned int STRING_UNITS_2 = 1;
constexpr unsigned int STRING_UNITS_MASK = 1;
constexpr unsigned int STRING_UNITS_NO_SPACE = 1u << 30;
constexpr unsigned int STRING_UNITS_NO_BYTES = 1u << 31;

int string_get_size(u64 size, u64 blk_size, unsigned int units, char *buf, int len);

// Heap copies with control bytes, backslash and double quote as \xhh (allocating; own files).
char *kstrdup_quotable(const char *src, gfp_t gfp);
char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp);
char *kstrdup_quotable_file(file *file, gfp_t gfp);

} // namespace vorel
