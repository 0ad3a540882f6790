// SHA-224 and SHA-256 with their HMACs as direct calls over one caller-owned context type, and
// a finish of two equal-length messages that share a prefix state.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr size_t SHA224_DIGEST_SIZE = 28;
constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_BLOCK_SIZE = 64;

inline constexpr u32 sha224_iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                     0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
inline constexpr u32 sha256_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

struct sha256_context {
    u32 h[8];      // chaining state
    u64 bytecount; // bytes fed so far
    u8 buf[SHA256_BLOCK_SIZE];
};

// The SHA-256 start state with nothing fed: the empty prefix of sha256_finup_2x.
extern const sha256_context sha256_initial_context;

// A prepared HMAC key, for HMAC-SHA224 as for HMAC-SHA256.
struct hmac_sha256_key {
    u32 istate[8];
    u32 ostate[8];
};

struct hmac_sha256_context {
    sha256_context sha_ctx;
    u32 ostate[8];
};

void sha224_init(sha256_context *ctx);
void sha256_init(sha256_context *ctx);
void __sha256_update(sha256_context *ctx, const u8 *data, size_t len);
// Write 28 or 32 bytes and wipe the context.
void sha224_final(sha256_context *ctx, u8 out[SHA224_DIGEST_SIZE]);
void sha256_final(sha256_context *ctx, u8 out[SHA256_DIGEST_SIZE]);
void sha224(const u8 *data, size_t len, u8 out[SHA224_DIGEST_SIZE]);
void sha256(const u8 *data, size_t len, u8 out[SHA256_DIGEST_SIZE]);

// out1 = SHA-256 of ctx's message then data1, out2 = of ctx's message then data2 (len bytes
// each); a null ctx is the empty prefix.  ctx is not changed.
void sha256_finup_2x(const sha256_context *ctx, const u8 *data1, const u8 *data2, size_t len,
                     u8 out1[SHA256_DIGEST_SIZE], u8 out2[SHA256_DIGEST_SIZE]);
// Whether the two messages are hashed interleaved (they are hashed one after the other).
bool sha256_finup_2x_is_optimized();

void hmac_sha224_preparekey(hmac_sha256_key *key, const u8 *raw_key, size_t raw_key_len);
void hmac_sha256_preparekey(hmac_sha256_key *key, const u8 *raw_key, size_t raw_key_len);
// Starts a MAC with a prepared key; data goes in with __sha256_update on the context's sha_ctx.
void __hmac_sha256_init(hmac_sha256_context *ctx, const hmac_sha256_key *key);
void hmac_sha224_init_usingrawkey(hmac_sha256_context *ctx, const u8 *raw_key, size_t raw_key_len);
void hmac_sha256_init_usingrawkey(hmac_sha256_context *ctx, const u8 *raw_key, size_t raw_key_len);
// Write the 28- or 32-byte MAC and wipe the whole context.
void hmac_sha224_final(hmac_sha256_context *ctx, u8 out[SHA224_DIGEST_SIZE]);
void hmac_sha256_final(hmac_sha256_context *ctx, u8 out[SHA256_DIGEST_SIZE]);
void hmac_sha224(const hmac_sha256_key *key, const u8 *data, size_t len, u8 out[SHA224_DIGEST_SIZE]);
void hmac_sha256(const hmac_sha256_key *key, const u8 *data, size_t len, u8 out[SHA256_DIGEST_SIZE]);
void hmac_sha224_usingrawkey(const u8 *raw_key, size_t raw_key_len, const u8 *data, size_t len,
                             u8 out[SHA224_DIGEST_SIZE]);
void hmac_sha256_usingrawkey(const u8 *raw_key, size_t raw_key_len, const u8 *data, size_t len,
                             u8 out[SHA256_DIGEST_SIZE]);

// The block function: count consecutive 64-byte blocks into the state.
void sha256_blocks_generic(u32 state[8], const u8 *blocks, size_t count);

} // namespace vorel
