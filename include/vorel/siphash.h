// Keyed pseudo-random functions for hashing values under a secret key: SipHash-2-4 (128-bit
// key, 64-bit result) and HalfSipHash-1-3 (64-bit key, 32-bit result).  The word forms hash
// the same message as the byte form applied to the words' little-endian bytes.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct siphash_key_t {
    u64 key[2];
};
struct hsiphash_key_t {
    u32 key[2];
};

u64 siphash_1u64(u64 a, const siphash_key_t *key);
u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key);
u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key);
u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key);
u64 siphash_1u32(u32 a, const siphash_key_t *key);
u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key);
u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);
inline u64 siphash_2u32(u32 a, u32 b, const siphash_key_t *key) { return siphash_1u64(u64(b) << 32 | a, key); }
inline u64 siphash(const void *data, size_t len, const siphash_key_t *key) { return __siphash_unaligned(data, len, key); }

u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key);
u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key);
u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key);
u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key);
u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
inline u32 hsiphash(const void *data, size_t len, const hsiphash_key_t *key) { return __hsiphash_unaligned(data, len, key); }

} // namespace vorel
