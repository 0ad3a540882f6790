// Escaping and unescaping of backslash sequences, and sizes for people ("1.00 MiB").
// Escaping never writes past the output size but always reports the full length, so a caller
// can size a buffer with a first pass over a zero-sized one.
#include <vorel/ctype.h>
#include <vorel/hexdump.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>
#include <vorel/sprintf.h>
#include <vorel/string_helpers.h>

namespace vorel {

namespace {

// Output cursor: counts every byte, stores those that fit.
struct escape_out {
    char *dst;
    size_t osz;
    size_t n;
    void put(char c)
    {
        if (n < osz)
            dst[n] = c;
        n++;
    }
};

bool escape_space(unsigned char c, escape_out &o)
{
    char to;
    switch (c) {
    case '\n': to = 'n'; break;
    case '\r': to = 'r'; break;
    case '\t': to = 't'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    default: return false;
    }
    o.put('\\');
    o.put(to);
    return true;
}

bool escape_special(unsigned char c, escape_out &o)
{
    char to;
    switch (c) {
    case '\\': to = '\\'; break;
    case '\a': to = 'a'; break;
    case 0x1b: to = 'e'; break;
    case '"': to = '"'; break;
    default: return false;
    }
    o.put('\\');
    o.put(to);
    return true;
}

bool escape_null(unsigned char c, escape_out &o)
{
    if (c)
        return false;
    o.put('\\');
    o.put('0');
    return true;
}

void escape_octal(unsigned char c, escape_out &o)
{
    o.put('\\');
    o.put(char('0' + ((c >> 6) & 07)));
    o.put(char('0' + ((c >> 3) & 07)));
    o.put(char('0' + (c & 07)));
}

void escape_hex(unsigned char c, escape_out &o)
{
    o.put('\\');
    o.put('x');
    o.put(hex_asc_hi(c));
    o.put(hex_asc_lo(c));
}

// Whether c is one of the bytes of the NUL-terminated set (never the NUL itself).
bool in_set(const char *set, unsigned char c)
{
    for (; *set; set++)
        if (static_cast<unsigned char>(*set) == c)
            return true;
    return false;
}

} // namespace

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only)
{
    escape_out o = {dst, osz, 0};
    bool is_dict = only && *only;
    bool is_append = flags & ESCAPE_APPEND;

    while (isz--) {
        unsigned char c = static_cast<unsigned char>(*src++);
        bool in_dict = is_dict && in_set(only, c);

        // Without append, the set restricts escaping to its bytes.
        if (is_dict && !is_append && !in_dict) {
            o.put(char(c));
            continue;
        }
        // With append, the set's bytes are escaped whatever the pass-through classes say.
        if (!(is_append && in_dict)) {
            if ((flags & ESCAPE_NAP) && isascii(c) && isprint(c)) {
                o.put(char(c));
                continue;
            }
            if ((flags & ESCAPE_NP) && isprint(c)) {
                o.put(char(c));
                continue;
            }
            if ((flags & ESCAPE_NA) && isascii(c)) {
                o.put(char(c));
                continue;
            }
        }
        if ((flags & ESCAPE_SPACE) && escape_space(c, o))
            continue;
        if ((flags & ESCAPE_SPECIAL) && escape_special(c, o))
            continue;
        if ((flags & ESCAPE_NULL) && escape_null(c, o))
            continue;
        if (flags & ESCAPE_OCTAL) {
            escape_octal(c, o);
            continue;
        }
        if (flags & ESCAPE_HEX) {
            escape_hex(c, o);
            continue;
        }
        o.put(char(c));
    }
    return int(o.n);
}

namespace {

bool unescape_space(char **src, char **dst)
{
    char *q = *dst;
    switch (**src) {
    case 'n': *q = '\n'; break;
    case 'r': *q = '\r'; break;
    case 't': *q = '\t'; break;
    case 'v': *q = '\v'; break;
    case 'f': *q = '\f'; break;
    default: return false;
    }
    *dst += 1;
    *src += 1;
    return true;
}

// One to three octal digits; stops once the value reaches 32, so that it stays within a byte.
bool unescape_octal(char **src, char **dst)
{
    char *p = *src;
    if (!isodigit(*p))
        return false;
    unsigned int num = unsigned(*p++ - '0');
    while (num < 32 && isodigit(*p) && p - *src < 3)
        num = (num << 3) + unsigned(*p++ - '0');
    **dst = char(num);
    *dst += 1;
    *src = p;
    return true;
}

bool unescape_hex(char **src, char **dst)
{
    char *p = *src;
    if (*p != 'x')
        return false;
    int digit = hex_to_bin(static_cast<u8>(*++p));
    if (digit < 0)
        return false;
    unsigned int num = unsigned(digit);
    digit = hex_to_bin(static_cast<u8>(*++p));
    if (digit >= 0) {
        num = (num << 4) | unsigned(digit);
        p++;
    }
    **dst = char(num);
    *dst += 1;
    *src = p;
    return true;
}

bool unescape_special(char **src, char **dst)
{
    char *q = *dst;
    switch (**src) {
    case '"': *q = '"'; break;
    case '\\': *q = '\\'; break;
    case 'a': *q = '\a'; break;
    case 'e': *q = 0x1b; break;
    default: return false;
    }
    *dst += 1;
    *src += 1;
    return true;
}

} // namespace

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
    char *out = dst;

    if (!size)
        size = ~size_t(0);
    while (*src && --size) {
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            size--;
            if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
                continue;
            if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
                continue;
            if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
                continue;
            if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
                continue;
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return int(out - dst);
}

int string_get_size(u64 size, u64 blk_size, unsigned int units, char *buf, int len)
{
    static constexpr const char *units_10[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
    static constexpr const char *units_2[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
    static constexpr const char *const *units_str[] = {units_10, units_2};
    static constexpr unsigned int divisor[] = {1000, 1024};
    static constexpr unsigned int rounding[] = {500, 50, 5};
    const unsigned int idx = units & STRING_UNITS_MASK;
    const unsigned int d = divisor[idx];
    unsigned int i = 0;
    u32 remainder = 0;
    char tmp[8];
    const char *unit;

    tmp[0] = '\0';
    if (blk_size == 0)
        size = 0;
    if (size == 0)
        goto out;

    // Bring both factors below 2^32 so that their product fits 64 bits.
    while (blk_size >> 32) {
        do_div(blk_size, d);
        i++;
    }
    while (size >> 32) {
        do_div(size, d);
        i++;
    }
    size *= blk_size;
    while (size >= d) {
        remainder = do_div(size, d);
        i++;
    }

    {
        // Three significant digits: two decimals for 1-9, one for 10-99, none above.
        u32 sf_cap = u32(size);
        unsigned int j;
        for (j = 0; sf_cap * 10 < 1000 && j < 2; j++)
            sf_cap *= 10;
        if (idx == STRING_UNITS_2)
            remainder = (remainder * 1000) >> 10;
        remainder += rounding[j];
        if (remainder >= 1000) {
            remainder -= 1000;
            size += 1;
        }
        if (j) {
            snprintf(tmp, sizeof(tmp), ".%03u", remainder);
            tmp[j + 1] = '\0';
        }
    }

out:
    unit = i >= ARRAY_SIZE(units_2) ? "UNK" : units_str[idx][i];
    return snprintf(buf, size_t(len), "%u%s%s%s%s", u32(size), tmp,
                    (units & STRING_UNITS_NO_SPACE) ? "" : " ", unit,
                    (units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

} // namespace vorel
