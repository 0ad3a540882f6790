// Base64 in three alphabets: standard ("+/"), URL-safe ("-_") and IMAP ("+,"), with or without
// '=' padding.
#pragma once

#include <vorel/types.h>

namespace vorel {

enum base64_variant {
    BASE64_STD,
    BASE64_URLSAFE,
    BASE64_IMAP,
};

constexpr int BASE64_CHARS(int nbytes) { return (nbytes + 2) / 3 * 4; }

// Returns the number of symbols written; no terminator.
int base64_encode(const u8 *src, int len, char *dst, bool padding, base64_variant variant);
// Returns the number of bytes written, or -1 for text that is not base64 of that variant.
int base64_decode(const char *src, int len, u8 *dst, bool padding, base64_variant variant);

} // namespace vorel
