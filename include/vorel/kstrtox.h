// Text to number: the strict kstrto family (the whole text must be one number of the type,
// else -EINVAL or -ERANGE and nothing is stored), their user-memory forms, the lenient
// simple_strto family (parse a prefix and report where it stopped) and kstrtobool.
#pragma once

#include <stdarg.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

// _parse_integer's result: characters consumed, with this bit set when the value overflowed.
constexpr unsigned int KSTRTOX_OVERFLOW = 1u << 31;

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
                                  size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

int __must_check kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int __must_check kstrtoll(const char *s, unsigned int base, long long *res);
int __must_check _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int __must_check _kstrtol(const char *s, unsigned int base, long *res);
int __must_check kstrtouint(const char *s, unsigned int base, unsigned int *res);
int __must_check kstrtoint(const char *s, unsigned int base, int *res);
int __must_check kstrtou16(const char *s, unsigned int base, u16 *res);
int __must_check kstrtos16(const char *s, unsigned int base, s16 *res);
int __must_check kstrtou8(const char *s, unsigned int base, u8 *res);
int __must_check kstrtos8(const char *s, unsigned int base, s8 *res);
int __must_check kstrtobool(const char *s, bool *res);

inline int __must_check kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return _kstrtoul(s, base, res);
}
inline int __must_check kstrtol(const char *s, unsigned int base, long *res)
{
    return _kstrtol(s, base, res);
}
inline int __must_check kstrtou32(const char *s, unsigned int base, u32 *res)
{
    return kstrtouint(s, base, res);
}
inline int __must_check kstrtos32(const char *s, unsigned int base, s32 *res)
{
    return kstrtoint(s, base, res);
}
inline int __must_check kstrtou64(const char *s, unsigned int base, u64 *res)
{
    unsigned long long v;
    int rv = kstrtoull(s, base, &v);
    if (!rv)
        *res = v;
    return rv;
}
inline int __must_check kstrtos64(const char *s, unsigned int base, s64 *res)
{
    long long v;
    int rv = kstrtoll(s, base, &v);
    if (!rv)
        *res = v;
    return rv;
}

// User-memory forms (lib/kstrtox_user.cpp): at most a type-dependent number of bytes is copied
// (66, 34, 18, 10, 3) and parsed; longer input is cut silently; a faulting copy is -EFAULT.
int __must_check kstrtoull_from_user(const char *s, size_t count, unsigned int base, unsigned long long *res);
int __must_check kstrtoll_from_user(const char *s, size_t count, unsigned int base, long long *res);
int __must_check kstrtoul_from_user(const char *s, size_t count, unsigned int base, unsigned long *res);
int __must_check kstrtol_from_user(const char *s, size_t count, unsigned int base, long *res);
int __must_check kstrtouint_from_user(const char *s, size_t count, unsigned int base, unsigned int *res);
int __must_check kstrtoint_from_user(const char *s, size_t count, unsigned int base, int *res);
int __must_check kstrtou16_from_user(const char *s, size_t count, unsigned int base, u16 *res);
int __must_check kstrtos16_from_user(const char *s, size_t count, unsigned int base, s16 *res);
int __must_check kstrtou8_from_user(const char *s, size_t count, unsigned int base, u8 *res);
int __must_check kstrtos8_from_user(const char *s, size_t count, unsigned int base, s8 *res);
int __must_check kstrtobool_from_user(const char *s, size_t count, bool *res);

// Lenient forms: no sign (except the signed ones' '-'), no white space, overflow wraps.
unsigned long long simple_strntoull(const char *s, char **endp, unsigned int base, size_t max_chars);
unsigned long long simple_strtoull(const char *s, char **endp, unsigned int base);
unsigned long simple_strntoul(const char *s, char **endp, unsigned int base, size_t max_chars);
unsigned long simple_strtoul(const char *s, char **endp, unsigned int base);
long long simple_strntoll(const char *s, char **endp, unsigned int base, size_t max_chars);
long long simple_strtoll(const char *s, char **endp, unsigned int base);
long simple_strtol(const char *s, char **endp, unsigned int base);

// vsscanf/sscanf: the number of conversions stored.
int vsscanf(const char *buf, const char *fmt, va_list args);
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...);

} // namespace vorel
