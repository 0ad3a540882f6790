// Base64 encoding and decoding.  Decoding is strict: every symbol must be of the alphabet, a
// short final group must leave its unused low bits zero, and padding appears only where it
// belongs.
#include <vorel/base64.h>

namespace vorel {

// Converts bytes to Base64 text and back through lookup tables. The variant's value indexes both
// the forward alphabets and the reverse tables, which are derived from them at compile time. Both
// directions handle full groups of 3 bytes or 4 symbols in a loop and treat the remainder apart;
// base64_tail serves padded and unpadded endings alike. No terminator is written, so the returned
// length is the only end mark.
static constexpr char base64_tables[3][65] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,",
};

struct base64_rev {
    s8 v[256];
};

static constexpr base64_rev base64_rev_table(const char *alphabet)
{
    base64_rev r = {};
    // Entries outside the alphabet, '=' among them, must be negative, because 0 is the valid value
    // of 'A'.
    for (int i = 0; i < 256; i++)
        r.v[i] = -1;
    for (int i = 0; i < 64; i++)
        r.v[static_cast<u8>(alphabet[i])] = s8(i);
    return r;
}

static constexpr base64_rev base64_rev_tables[3] = {
    base64_rev_table(base64_tables[0]),
    base64_rev_table(base64_tables[1]),
    base64_rev_table(base64_tables[2]),
};

int base64_encode(const u8 *src, int srclen, char *dst, bool padding, base64_variant variant)
{
    const char *table = base64_tables[variant];
    char *cp = dst;
    u32 ac;

    while (srclen >= 3) {
        ac = u32(src[0]) << 16 | u32(src[1]) << 8 | src[2];
        *cp++ = table[ac >> 18];
        *cp++ = table[(ac >> 12) & 0x3f];
        *cp++ = table[(ac >> 6) & 0x3f];
        *cp++ = table[ac & 0x3f];
        src += 3;
        srclen -= 3;
    }
    switch (srclen) {
    case 2:
        ac = u32(src[0]) << 16 | u32(src[1]) << 8;
        *cp++ = table[ac >> 18];
        *cp++ = table[(ac >> 12) & 0x3f];
        *cp++ = table[(ac >> 6) & 0x3f];
        if (padding)
            *cp++ = '=';
        break;
    case 1:
        ac = u32(src[0]) << 16;
        *cp++ = table[ac >> 18];
        *cp++ = table[(ac >> 12) & 0x3f];
        if (padding) {
            *cp++ = '=';
            *cp++ = '=';
        }
        break;
    default:
        break;
    }
    return int(cp - dst);
}

// A tail of two or three symbols: one or two bytes, the unused low bits zero.
static int base64_tail(const s8 *dec, const char *src, int n, u8 *bp)
{
    int a = dec[u8(src[0])], b = dec[u8(src[1])];
    if (a < 0 || b < 0)
        return -1;
    if (n == 2) {
        // Twelve bits carry one byte, so four are spare. "TQ==" gives 19 and 16: the spare bits
        // are zero and the byte is 19 << 2 | 16 >> 4 = 77. "TR==" would give the same byte and is
        // refused.
        if (b & 0x0f)
            return -1;
        bp[0] = u8(a << 2 | b >> 4);
        return 1;
    }
    int c = dec[u8(src[2])];
    if (c < 0 || (c & 0x03))
        return -1;
    bp[0] = u8(a << 2 | b >> 4);
    bp[1] = u8(b << 4 | c >> 2);
    return 2;
}

int base64_decode(const char *src, int srclen, u8 *dst, bool padding, base64_variant variant)
{
    const s8 *dec = base64_rev_tables[variant].v;
    u8 *bp = dst;

    if (srclen < 0)
        return -1;
    while (srclen >= 4) {
        int a = dec[u8(src[0])], b = dec[u8(src[1])], c = dec[u8(src[2])], d = dec[u8(src[3])];
        // Valid values are 0 to 63, so the OR is negative exactly when at least one symbol is
        // invalid.
        if ((a | b | c | d) < 0) {
            // Only the very last group may end in padding: "xx==" or "xxx=".
            if (!padding || srclen != 4 || src[3] != '=')
                return -1;
            int n = base64_tail(dec, src, src[2] == '=' ? 2 : 3, bp);
            return n < 0 ? -1 : int(bp - dst) + n;
        }
        u32 val = u32(a) << 18 | u32(b) << 12 | u32(c) << 6 | u32(d);
        *bp++ = u8(val >> 16);
        *bp++ = u8(val >> 8);
        *bp++ = u8(val);
        src += 4;
        srclen -= 4;
    }
    if (srclen == 0)
        return int(bp - dst);
    // Padded input must come in whole groups, and a lone symbol holds only 6 bits, too few for a
    // byte.
    if (padding || srclen == 1)
        return -1;
    int n = base64_tail(dec, src, srclen, bp);
    return n < 0 ? -1 : int(bp - dst) + n;
}

} // namespace vorel
