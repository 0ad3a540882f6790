// BLAKE2s (32-bit words, 10 rounds, 64-byte blocks): hashing and keyed hashing with outputs of
// 1 to 32 bytes, incrementally.  The caller owns the state record and initialises it (the
// inline helpers below); update and final work in place on it.
#pragma once

#include <vorel/crypto/utils.h>
#include <vorel/string.h>
#include <vorel/types.h>

namespace vorel {

constexpr size_t BLAKE2S_BLOCK_SIZE = 64;
constexpr size_t BLAKE2S_HASH_SIZE = 32;
constexpr size_t BLAKE2S_KEY_SIZE = 32;

inline constexpr u32 blake2s_iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

struct blake2s_context {
    u32 h[8];
    u32 t[2]; // bytes compressed so far: t[0] low word, t[1] high word
    u32 f[2]; // f[0] all ones for the last block
    u8 buf[BLAKE2S_BLOCK_SIZE]; // input not compressed yet; never empty after a non-empty update
    unsigned int buflen;
    unsigned int outlen;
};

// The state for an outlen-byte digest (1..32), keyed with keylen (0..32) bytes of key: the key
// fills the first block, which is compressed with the data that follows.
inline void blake2s_init_key(blake2s_context *state, size_t outlen, const void *key, size_t keylen)
{
    for (int i = 0; i < 8; i++)
        state->h[i] = blake2s_iv[i];
    state->h[0] ^= 0x01010000 | u32(keylen) << 8 | u32(outlen);
    state->t[0] = state->t[1] = state->f[0] = state->f[1] = 0;
    state->buflen = 0;
    state->outlen = unsigned(outlen);
    memset(state->buf, 0, sizeof(state->buf));
    if (keylen) {
        memcpy(state->buf, key, keylen);
        state->buflen = BLAKE2S_BLOCK_SIZE;
    }
}
inline void blake2s_init(blake2s_context *state, size_t outlen) { blake2s_init_key(state, outlen, nullptr, 0); }

// Absorbs inlen bytes (nothing for 0).
void blake2s_update(blake2s_context *state, const u8 *in, size_t inlen);
// Writes the outlen-byte digest to out and wipes the whole state record.
void blake2s_final(blake2s_context *state, u8 *out);
// Compresses nblocks 64-byte blocks from block, adding inc to the byte counter before each.
void blake2s_compress_generic(blake2s_context *state, const u8 *block, size_t nblocks, u32 inc);

// One pass: out = BLAKE2s(key, in) of outlen bytes (keylen 0 for no key).
inline void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen)
{
    blake2s_context state;
    blake2s_init_key(&state, outlen, key, keylen);
    blake2s_update(&state, in, inlen);
    blake2s_final(&state, out);
}

} // namespace vorel
