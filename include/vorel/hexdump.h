// Hexadecimal digits, conversion between bytes and hex text, hex-dump lines and the parsing of
// a colon-separated hardware address.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>
#include <uapi/vorel/if_ether.h>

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

bool mac_pton(const char *s, u8 *mac);

enum {
    DUMP_PREFIX_NONE,
    DUMP_PREFIX_ADDRESS,
    DUMP_PREFIX_OFFSET,
};

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);
// The rows of a hex dump, each with its address or offset prefix (prefix_type), handed to
// emit(ctx, fmt, ...) as a format and its arguments; stops at the first nonzero return and
// returns it (0 when every row went out).
using hex_dump_emit_t = int (*)(void *ctx, const char *fmt, ...);
int hex_dump_rows(hex_dump_emit_t emit, void *ctx, const char *prefix_str, int prefix_type, int rowsize,
                  int groupsize, const void *buf, size_t len, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);

} // namespace vorel
