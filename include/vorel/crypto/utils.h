// Constant-time comparison and XOR of byte buffers, and a clear the compiler keeps: the small
// routines that code handling secrets calls directly.
#pragma once

#include <vorel/types.h>

namespace vorel {

// 0 when the size bytes at a and b are equal, non-zero otherwise; the time taken depends only
// on size, never on the contents.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

// dst[i] = src1[i] ^ src2[i] for len bytes; dst may be one of the sources.  Any alignment.
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);

// Zeroes memory in a way the compiler keeps even when the memory is dead afterwards (keys,
// seeds and hash states are wiped after use).
void memzero_explicit(void *s, size_t count);

} // namespace vorel
