// vsscanf: the kernel's scanner.  It stops at the first directive that does not match and
// returns the number of conversions stored so far; it never reads past the input's NUL and
// writes a set or string only up to its field width.
#include <vorel/ctype.h>
#include <vorel/kstrtox.h>
#include <vorel/string.h>

namespace vorel {

constexpr int SCANF_MAX_WIDTH = 0x7fffffff;

// Reads decimal digits and leaves *s at the first character after them.
static int scanf_width(const char **s)
{
    long long w = 0;
    while (isdigit(**s)) {
        w = w * 10 + (*(*s)++ - '0');
        // Clamping at each digit keeps w far from overflow and the returned int non-negative, so a
        // huge width cannot be mistaken for the -1 that means no width.
        if (w > SCANF_MAX_WIDTH)
            w = SCANF_MAX_WIDTH;
    }
    return static_cast<int>(w);
}

// Bitmap with one bit for each of the 256 byte values; 'a' (97) is bit 1 of bits[3].
struct scanf_set {
    u32 bits[8];
    void add(u8 c) { bits[c / 32] |= 1u << (c % 32); }
    bool has(u8 c) const { return bits[c / 32] & (1u << (c % 32)); }
};

// Walks fmt and str side by side. Leaving the main loop and returning num directly have the same
// effect: the scan ends, and what was stored before stays stored.
int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    char *next;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount of white space, none included.
        if (isspace(*fmt)) {
            fmt = skip_spaces(++fmt);
            str = skip_spaces(str);
        }
        if (*fmt != '%' && *fmt) {
            // If the input ends first, its NUL differs from the format character, so the scan
            // stops here.
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        // %*: skip the directive and one white-space-delimited field of the input.
        if (*fmt == '*') {
            if (!*str)
                break;
            // Skipping runs to the next blank or '%', so literals glued to the directive go too.
            // "%*d %d" on "12 34" passes over "12", stores 34 and returns 1.
            while (!isspace(*fmt) && *fmt != '%' && *fmt)
                if (*fmt++ == '[')
                    return num;
            while (!isspace(*str) && *str)
                str++;
            continue;
        }

        int field_width = -1;
        if (isdigit(*fmt)) {
            field_width = scanf_width(&fmt);
            // An explicit width of 0 ends the scan; past this point field_width is -1 or positive.
            if (field_width <= 0)
                break;
        }

        int qualifier = -1;
        if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
            qualifier = *fmt++;
            // A doubled letter is folded into one code: "hh" becomes 'H' and "ll" becomes 'L', the
            // same code a single 'L' gives.
            if (qualifier == *fmt) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }

        if (!*fmt)
            break;
        // Handled before the end-of-input test so that it still stores when the input is used up:
        // "%d%n" on "5" stores 5 and 1, yet returns 1, as this directive is not counted.
        if (*fmt == 'n') {
            *va_arg(args, int *) = static_cast<int>(str - buf);
            ++fmt;
            continue;
        }
        if (!*str)
            break;

        unsigned int base = 10;
        bool is_sign = false;

        switch (*fmt++) {
        case 'c': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = 1;
            // Takes at least one character, known not to be the NUL from the test above; white
            // space is not skipped and no NUL is appended.
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = 32767;
            str = skip_spaces(str);
            // The width excludes the NUL: "%3s" on "abcd" writes four bytes, "abc" and the
            // terminator, and the scan resumes at 'd'.
            while (*str && !isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '[': {
            char *s = va_arg(args, char *);
            scanf_set set = {};
            bool negate = *fmt == '^';
            unsigned int len = 0;

            // Without a width the destination has no bound.
            if (field_width == -1)
                return num;
            if (negate)
                ++fmt;
            // Every character up to the first ']' is a literal member: '-' forms no range, and ']'
            // itself cannot be in the set. "%4[^,]" on "ab,c" stores "ab" and stops at the comma.
            for (; *fmt && *fmt != ']'; ++fmt, ++len)
                set.add(static_cast<u8>(*fmt));
            if (!*fmt || !len)
                return num;
            ++fmt;
            if (negate) {
                for (auto &w : set.bits)
                    w = ~w;
                set.bits[0] &= ~1u; // never the NUL
            }
            if (!set.has(static_cast<u8>(*str)))
                return num;
            // There is no separate test for the end of input: the loop relies on the NUL never
            // being in the set, which holds for plain sets because the format's NUL ends their
            // parsing.
            while (set.has(static_cast<u8>(*str)) && field_width--)
                *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            fallthrough;
        case 'd':
            is_sign = true;
            fallthrough;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        // Blanks before a number are skipped first and do not use up its field width.
        str = skip_spaces(str);
        char digit = *str;
        // The minus sign counts toward the width, so a width of 1 leaves no room for a digit.
        // Reading str[1] stays inside the string because str[0] is not the NUL.
        if (is_sign && digit == '-') {
            if (field_width == 1)
                break;
            digit = str[1];
        }
        // Checked before any argument is fetched, so a mismatch leaves the destination untouched.
        // A leading '+' fails here, as does '-' for the unsigned conversions.
        if (!digit || (base == 16 && !isxdigit(digit)) ||
            (base == 8 && !isodigit(digit)) || ((base == 10 || base == 0) && !isdigit(digit)))
            break;

        size_t limit = field_width > 0 ? size_t(field_width) : size_t(SCANF_MAX_WIDTH);
        union {
            long long s;
            unsigned long long u;
        } val;
        if (is_sign)
            val.s = simple_strntoll(str, &next, base, limit);
        else
            val.u = simple_strntoull(str, &next, base, limit);

        // The qualifier and is_sign select the pointer type taken from args, which must match what
        // the caller passed. Values are narrowed by cast: 300 read with "%hhu" is stored as 44.
        switch (qualifier) {
        case 'H':
            if (is_sign)
                *va_arg(args, signed char *) = static_cast<signed char>(val.s);
            else
                *va_arg(args, unsigned char *) = static_cast<unsigned char>(val.u);
            break;
        case 'h':
            if (is_sign)
                *va_arg(args, short *) = static_cast<short>(val.s);
            else
                *va_arg(args, unsigned short *) = static_cast<unsigned short>(val.u);
            break;
        case 'l':
            if (is_sign)
                *va_arg(args, long *) = static_cast<long>(val.s);
            else
                *va_arg(args, unsigned long *) = static_cast<unsigned long>(val.u);
            break;
        case 'L':
            if (is_sign)
                *va_arg(args, long long *) = val.s;
            else
                *va_arg(args, unsigned long long *) = val.u;
            break;
        case 'z':
            if (is_sign)
                *va_arg(args, ssize_t *) = static_cast<ssize_t>(val.s);
            else
                *va_arg(args, size_t *) = static_cast<size_t>(val.u);
            break;
        default:
            if (is_sign)
                *va_arg(args, int *) = static_cast<int>(val.s);
            else
                *va_arg(args, unsigned int *) = static_cast<unsigned int>(val.u);
            break;
        }
        num++;
        // The scan resumes where the number parser stopped, so "%d,%d" finds the comma next.
        str = next;
    }
    return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}

} // namespace vorel
