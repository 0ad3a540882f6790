// Hexadecimal digits and the conversions between bytes and hex text.
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/string.h>

namespace vorel {

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

// 0-15 for a hex digit, else -1, without branches: each term is masked by the sign of two
// range differences, which are both negative only inside the range.
int hex_to_bin(unsigned char ch)
{
    unsigned char cu = ch & 0xdf;
    unsigned int dec = unsigned(ch - '0' + 1) & (unsigned((ch - '9' - 1) & ('0' - 1 - ch)) >> 8);
    unsigned int alpha = unsigned(cu - 'A' + 11) & (unsigned((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8);
    return int(dec + alpha) - 1;
}

// Bytes before an invalid digit are already stored.
int hex2bin(u8 *dst, const char *src, size_t count)
{
    while (count--) {
        int hi = hex_to_bin(static_cast<u8>(*src++));
        if (hi < 0)
            return -EINVAL;
        int lo = hex_to_bin(static_cast<u8>(*src++));
        if (lo < 0)
            return -EINVAL;
        *dst++ = u8((hi << 4) | lo);
    }
    return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
    const u8 *_src = static_cast<const u8 *>(src);
    while (count--)
        dst = hex_byte_pack(dst, *_src++);
    return dst;
}

// Six pairs of hex digits separated by colons; nothing is stored unless all of it is valid.
bool mac_pton(const char *s, u8 *mac)
{
    const size_t maxlen = 3 * ETH_ALEN - 1;

    if (strnlen(s, maxlen) < maxlen)
        return false;
    for (int i = 0; i < ETH_ALEN; i++) {
        if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
            return false;
        if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
            return false;
    }
    for (int i = 0; i < ETH_ALEN; i++)
        mac[i] = u8((hex_to_bin(u8(s[i * 3])) << 4) | hex_to_bin(u8(s[i * 3 + 1])));
    return true;
}

} // namespace vorel
