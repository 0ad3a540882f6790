// SHA-1 and HMAC-SHA1 as direct calls: a caller-owned context absorbs bytes and gives the
// 20-byte digest.  Whole 64-byte blocks are transformed as soon as they are complete (a full
// block is never held back), straight from the caller's data.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr size_t SHA1_DIGEST_SIZE = 20;
constexpr size_t SHA1_BLOCK_SIZE = 64;

inline constexpr u32 sha1_iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

struct sha1_context {
    u32 h[5];     // chaining state, first so that a caller can read it directly
    u64 bytecount; // bytes fed so far
    u8 buf[SHA1_BLOCK_SIZE]; // bytecount % 64 bytes of a partial block
};

struct hmac_sha1_key {
    u32 istate[5]; // the chaining value after the key block XOR 0x36
    u32 ostate[5]; // ... XOR 0x5c
};

struct hmac_sha1_context {
    sha1_context sha_ctx;
    u32 ostate[5];
};

void sha1_init(sha1_context *ctx);
void sha1_update(sha1_context *ctx, const u8 *data, size_t len);
// Writes the digest and wipes the context.
void sha1_final(sha1_context *ctx, u8 out[SHA1_DIGEST_SIZE]);
void sha1(const u8 *data, size_t len, u8 out[SHA1_DIGEST_SIZE]);

void hmac_sha1_preparekey(hmac_sha1_key *key, const u8 *raw_key, size_t raw_key_len);
// Starts a MAC: the inner pad block counts as already hashed.  Data goes in with sha1_update
// on the context's sha_ctx.
void hmac_sha1_init(hmac_sha1_context *ctx, const hmac_sha1_key *key);
void hmac_sha1_init_usingrawkey(hmac_sha1_context *ctx, const u8 *raw_key, size_t raw_key_len);
// Writes the MAC and wipes the whole context.
void hmac_sha1_final(hmac_sha1_context *ctx, u8 out[SHA1_DIGEST_SIZE]);
void hmac_sha1(const hmac_sha1_key *key, const u8 *data, size_t len, u8 out[SHA1_DIGEST_SIZE]);
void hmac_sha1_usingrawkey(const u8 *raw_key, size_t raw_key_len, const u8 *data, size_t len,
                           u8 out[SHA1_DIGEST_SIZE]);

// The block functions: the 80 steps over one 64-byte block (sixteen big-endian words), added
// into the state.  sha1_block_generic is the portable one; sha1_blocks runs the processor's
// (asm/sha1.h) over count consecutive blocks.
void sha1_block_generic(u32 state[5], const u8 block[SHA1_BLOCK_SIZE]);
void sha1_blocks(u32 state[5], const u8 *blocks, size_t count);

} // namespace vorel
