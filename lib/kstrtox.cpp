// Strict and lenient text-to-number conversions.  The strict forms accept exactly one number
// (an optional sign, a radix prefix, digits, at most one trailing newline) and store nothing on
// failure; the lenient forms parse a prefix and say where they stopped.
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/math64.h>

namespace vorel {

// 0x... chooses 16, another leading 0 chooses 8, else 10; with base 16 a "0x" is skipped.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            // s[2] has to be a hex digit, so "0xg" falls to base 8, and the parse that follows
            // takes the "0" and stops at the x.
            if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    // An explicit base 16 skips the prefix with no look at what follows, so a bare "0x" leaves no
    // digits and the strict forms answer -EINVAL.
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
        s += 2;
    return s;
}

// The largest value that can take another digit without passing 2^64 - 1.  Called only when
// the top four bits are set, so rarely that the 64-by-32 division costs nothing overall.
static unsigned long long parse_limit(unsigned int digit, unsigned int base)
{
    // Rounded down, this is the exact bound: in base 10 a digit of 5 allows 1844674407370955161
    // before it, a digit of 6 only 1844674407370955160.
    return div_u64(~0ULL - digit, base);
}

// Returns the number of digits taken, with KSTRTOX_OVERFLOW or-ed in when the value passed 64
// bits; 0 means no digit at all. *p is stored in each case, modulo 2^64 after an overflow.
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
                                  size_t max_chars)
{
    unsigned long long res = 0;
    unsigned int rv = 0;

    while (max_chars--) {
        unsigned int c = static_cast<u8>(*s);
        unsigned int lc = static_cast<u8>(_tolower(static_cast<char>(c)));
        unsigned int val;

        if (c >= '0' && c <= '9')
            val = c - '0';
        else if (lc >= 'a' && lc <= 'f')
            val = lc - 'a' + 10;
        else
            break;
        // A digit too large for the base ends the number as a letter would: "19" in base 8 yields
        // 1 with one character taken.
        if (val >= base)
            break;
        // Digits keep being consumed after an overflow; only the flag records it.
        if (unlikely(res & (~0ULL << 60))) {
            // Below 2^60 no check is needed up to base 16, as (2^60 - 1) * 16 + 15 is exactly 2^64
            // - 1.
            if (res > parse_limit(val, base))
                rv |= KSTRTOX_OVERFLOW;
        }
        res = res * base + val;
        rv++;
        s++;
    }
    *p = res;
    return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
    return _parse_integer_limit(s, base, p, ~size_t(0));
}

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long v;
    unsigned int rv;

    s = _parse_integer_fixup_radix(s, &base);
    rv = _parse_integer(s, base, &v);
    // The flag has to be tested before rv serves as a length, or s would advance by the flag bit
    // too.
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = v;
    return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long tmp;
    int rv;

    if (s[0] == '-') {
        // Calling _kstrtoull rather than kstrtoull keeps "-+5" out. The check below works on the
        // negated value: 2^63 becomes the smallest long long and passes, 2^63 + 1 becomes 2^63 -
        // 1, which is positive, and is refused.
        rv = _kstrtoull(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        // Magnitudes up to 2^63 negate into range.
        if (static_cast<long long>(0 - tmp) > 0)
            return -ERANGE;
        *res = static_cast<long long>(0 - tmp);
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if (static_cast<long long>(tmp) < 0)
            return -ERANGE;
        *res = static_cast<long long>(tmp);
    }
    return 0;
}

// Narrow forms: parse at full width, then check the type's range.
template <typename T> static int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
        return rv;
    // The round trip through T exposes lost bits: for u8, 300 comes back as 44 and is refused, 255
    // comes back unchanged.
    if (tmp != static_cast<T>(tmp))
        return -ERANGE;
    *res = static_cast<T>(tmp);
    return 0;
}

template <typename T> static int kstrto_signed(const char *s, unsigned int base, T *res)
{
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0)
        return rv;
    // The narrowed value is sign-extended for the comparison: for s8, 200 comes back as -56 and
    // fails, while -128 survives.
    if (tmp != static_cast<T>(tmp))
        return -ERANGE;
    *res = static_cast<T>(tmp);
    return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res) { return kstrto_unsigned(s, base, res); }
int _kstrtol(const char *s, unsigned int base, long *res) { return kstrto_signed(s, base, res); }
int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrto_signed(s, base, res); }

// Only the first character (two for "on"/"of") is looked at, so "yes", "enable", "off" work.
int kstrtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;
    switch (s[0]) {
    case 'y': case 'Y': case 't': case 'T': case 'e': case 'E': case '1':
        *res = true;
        return 0;
    case 'n': case 'N': case 'f': case 'F': case 'd': case 'D': case '0':
        *res = false;
        return 0;
    case 'o': case 'O':
        // For a lone "o", s[1] is the terminator, which ends in -EINVAL with *res untouched.
        switch (s[1]) {
        case 'n': case 'N':
            *res = true;
            return 0;
        case 'f': case 'F':
            *res = false;
            return 0;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return -EINVAL;
}

// Skips neither blanks nor a sign: text with no digit at its start yields 0 with *endp at s.
unsigned long long simple_strntoull(const char *s, char **endp, unsigned int base, size_t max_chars)
{
    unsigned long long result = 0;
    const char *cp = _parse_integer_fixup_radix(s, &base);
    size_t prefix_chars = static_cast<size_t>(cp - s);

    // The prefix counts towards max_chars: in base 16, "0x1f" with 3 gives 1 and stops at the f,
    // with 2 it gives 0 and stops after the x.
    if (prefix_chars < max_chars) {
        unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);
        cp += rv & ~KSTRTOX_OVERFLOW; // overflow wraps silently here
    } else {
        cp = s + max_chars;
        result = 0;
    }
    if (endp)
        *endp = const_cast<char *>(cp);
    return result;
}

unsigned long long simple_strtoull(const char *s, char **endp, unsigned int base)
{
    return simple_strntoull(s, endp, base, 0x7fffffff);
}

unsigned long simple_strntoul(const char *s, char **endp, unsigned int base, size_t max_chars)
{
    return static_cast<unsigned long>(simple_strntoull(s, endp, base, max_chars));
}

unsigned long simple_strtoul(const char *s, char **endp, unsigned int base)
{
    return static_cast<unsigned long>(simple_strtoull(s, endp, base));
}

long long simple_strntoll(const char *s, char **endp, unsigned int base, size_t max_chars)
{
    // The sign uses up one character, and the max_chars test keeps that subtraction from wrapping
    // to a huge limit. The negation is done unsigned, so it wraps instead of overflowing.
    if (*s == '-' && max_chars > 0)
        return static_cast<long long>(0 - simple_strntoull(s + 1, endp, base, max_chars - 1));
    return static_cast<long long>(simple_strntoull(s, endp, base, max_chars));
}

long long simple_strtoll(const char *s, char **endp, unsigned int base)
{
    return simple_strntoll(s, endp, base, 0x7fffffff);
}

long simple_strtol(const char *s, char **endp, unsigned int base)
{
    if (*s == '-')
        return static_cast<long>(0 - simple_strtoul(s + 1, endp, base));
    return static_cast<long>(simple_strtoul(s, endp, base));
}

} // namespace vorel
