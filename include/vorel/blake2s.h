// BLAKE2s: hashing and keyed hashing with outputs up to 32 bytes, in one pass or incrementally.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr size_t BLAKE2S_BLOCK_SIZE = 64;
constexpr size_t BLAKE2S_HASH_SIZE = 32;
constexpr size_t BLAKE2S_KEY_SIZE = 32;

struct blake2s_state {
    u32 h[8];
    u32 t[2];
    u32 f[2];
    u8 buf[BLAKE2S_BLOCK_SIZE];
    unsigned int buflen;
    unsigned int outlen;
};

void blake2s_init(blake2s_state *state, size_t outlen);
void blake2s_init_key(blake2s_state *state, size_t outlen, const void *key, size_t keylen);
void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen);
// Writes the digest and wipes the state.
void blake2s_final(blake2s_state *state, u8 *out);
// One pass: out = BLAKE2s(key, in) of outlen bytes (keylen 0 for no key).
void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen);

// Zeroes memory in a way the compiler keeps even when the memory is dead afterwards (keys and
// seeds are wiped after use).
void memzero_explicit(void *s, size_t count);

} // namespace vorel
