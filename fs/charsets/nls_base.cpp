// UTF-8, UTF-16 and UTF-32 conversions.
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/nls.h>

namespace vorel {

namespace {

// The UTF-8 forms by length: the lead byte's mask and value, the shift of its bits, the mask
// of the value and its least value (anything less is an overlong form).
struct utf8_table {
    int cmask;
    int cval;
    int shift;
    long lmask;
    long lval;
};

constexpr utf8_table utf8_forms[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
};

constexpr unicode_t SURROGATE_MASK = 0xfffff800, SURROGATE_PAIR = 0xd800, SURROGATE_LOW = 0x00000400,
                    SURROGATE_BITS = 0x000003ff, PLANE_SIZE = 0x00010000;

u16 get_utf16(u16 c, utf16_endian endian)
{
    switch (endian) {
    default:
        return c;
    case UTF16_LITTLE_ENDIAN:
        return le16_to_cpu(le16{c});
    case UTF16_BIG_ENDIAN:
        return be16_to_cpu(be16{c});
    }
}

void put_utf16(wchar_t16 *s, unsigned c, utf16_endian endian)
{
    switch (endian) {
    default:
        *s = wchar_t16(c);
        break;
    case UTF16_LITTLE_ENDIAN:
        *s = cpu_to_le16(u16(c)).raw;
        break;
    case UTF16_BIG_ENDIAN:
        *s = cpu_to_be16(u16(c)).raw;
        break;
    }
}

} // namespace

int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
    if (inlen <= 0)
        inlen = 1;
    long l;
    int c0, c;
    int nc = 0;
    l = c0 = *s;
    for (const utf8_table &t : utf8_forms) {
        nc++;
        if ((c0 & t.cmask) == t.cval) {
            l &= t.lmask;
            if (l < t.lval || l > long(MAX_UNICODE) || (unicode_t(l) & SURROGATE_MASK) == SURROGATE_PAIR)
                return -EILSEQ;
            *pu = unicode_t(l);
            return nc;
        }
        if (inlen <= nc)
            return -EOVERFLOW;
        s++;
        c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0)
            return -EILSEQ;
        l = (l << 6) | c;
    }
    return -EILSEQ;
}

int utf32_to_utf8(unicode_t u, u8 *s, int maxout)
{
    if (!s)
        return 0;
    unsigned long l = u;
    if (l > MAX_UNICODE || (l & SURROGATE_MASK) == SURROGATE_PAIR)
        return -EILSEQ;
    int nc = 0;
    for (const utf8_table &t : utf8_forms) {
        nc++;
        if (nc > maxout)
            break;
        if (l <= static_cast<unsigned long>(t.lmask)) {
            int c = t.shift;
            *s = u8(t.cval | (l >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = u8(0x80 | ((l >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -EOVERFLOW;
}

int utf8s_to_utf16s(const u8 *s, int inlen, utf16_endian endian, wchar_t16 *pwcs, int maxout)
{
    wchar_t16 *op = pwcs;
    while (inlen > 0 && maxout > 0 && *s) {
        if (*s & 0x80) {
            unicode_t u;
            int size = utf8_to_utf32(s, inlen, &u);
            if (size < 0)
                return -EINVAL;
            s += size;
            inlen -= size;
            if (u >= PLANE_SIZE) {
                if (maxout < 2)
                    break;
                u -= PLANE_SIZE;
                put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
                put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS), endian);
                maxout -= 2;
            } else {
                put_utf16(op++, u, endian);
                maxout--;
            }
        } else {
            put_utf16(op++, *s++, endian);
            inlen--;
            maxout--;
        }
    }
    return int(op - pwcs);
}

int utf16s_to_utf8s(const wchar_t16 *pwcs, int inlen, utf16_endian endian, u8 *s, int maxout)
{
    u8 *op = s;
    while (inlen > 0 && maxout > 0) {
        unicode_t u = get_utf16(*pwcs, endian);
        if (!u)
            break;
        pwcs++;
        inlen--;
        if (u > 0x7f) {
            if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
                if (u & SURROGATE_LOW) {
                    // A low surrogate without its high one.
                    continue;
                }
                if (inlen <= 0)
                    break;
                unicode_t v = get_utf16(*pwcs, endian);
                if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW)) {
                    // A high surrogate without its low one.
                    continue;
                }
                u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
                pwcs++;
                inlen--;
            }
            int size = utf32_to_utf8(u, op, maxout);
            if (size == -EILSEQ)
                continue;
            if (size < 0)
                break;
            op += size;
            maxout -= size;
        } else {
            *op++ = u8(u);
            maxout--;
        }
    }
    return int(op - s);
}

} // namespace vorel
