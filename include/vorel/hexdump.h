// Hexadecimal digits, conversion between bytes and hex text, hex-dump lines and the parsing of
// a colon-separated hardware address.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

extern const char hex_asc[];
extern const char hex_asc_upper[];
inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }

// Writes two lower-case digits for byte at buf and returns the position after them.
inline char *hex_byte_pack(char *buf, u8 byte)
{
    *buf++ = hex_asc_hi(byte);
    *buf++ = hex_asc_lo(byte);
    return buf;
}

int hex_to_bin(unsigned char ch);
int __must_check hex2bin(u8 *dst, const char *src, size_t count);
char *bin2hex(char *dst, const void *src, size_t count);

constexpr int ETH_ALEN = 6;
bool mac_pton(const char *s, u8 *mac);

enum {
    DUMP_PREFIX_NONE,
    DUMP_PREFIX_ADDRESS,
    DUMP_PREFIX_OFFSET,
};

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);

} // namespace vorel
