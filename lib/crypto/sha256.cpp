// SHA-224 and SHA-256 with HMAC.  The two sizes share the context, the update and the block
// function and differ in the start state and in how many chaining words the digest writes.
// Blocks are handled as for SHA-1 (md_pad.h); the message schedule is the only array the block
// function keeps, and it is wiped after the last block.
#include <vorel/bitops.h>
#include <vorel/byteorder.h>
#include <vorel/crypto/sha2.h>
#include <vorel/crypto/utils.h>
#include <vorel/string.h>

#include "md_pad.h"

namespace vorel {

namespace {

// Computes SHA-224 and SHA-256 digests and their HMACs from one set of routines; the start state
// and the digest size passed in select the variant. Data flows from __sha256_update through
// md_update to sha256_blocks_generic, which runs sha256_block on each block with this table's one
// constant per round. A context does not record its variant, so the init and final calls of the
// same variant must be paired. HMAC contexts hold an inner hash, already advanced by one pad
// block, and the outer chaining words that the final step completes. The public final calls wipe
// the context, so it must be started again before reuse.
constexpr u32 sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// s0 and s1 feed the message schedule. Their last term is a plain shift, not a rotation, so bits
// drop out there; e0 and e1, used in the rounds, rotate in all three terms.
constexpr u32 s0(u32 x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
constexpr u32 s1(u32 x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }
constexpr u32 e0(u32 x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
constexpr u32 e1(u32 x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
// Picks y where x has a 1 and z where it has a 0: with x = 1 the two z terms cancel and leave y.
constexpr u32 ch(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// Bitwise majority of the three words: bits 1, 1, 0 give 1, and bits 1, 0, 0 give 0.
constexpr u32 maj(u32 x, u32 y, u32 z) { return (x & y) | (z & (x | y)); }

// One message-schedule step.
__always_inline void BLEND_OP(int i, u32 *w) { w[i] = s1(w[i - 2]) + w[i - 7] + s0(w[i - 15]) + w[i - 16]; }

// Adds one block into state. w is scratch space owned by the caller, which lets a run of blocks
// share one array and one wipe.
void sha256_block(u32 state[8], const u8 *block, u32 w[64])
{
    for (int i = 0; i < 16; i++)
        w[i] = get_unaligned_be32(block + 4 * i);
    // Must run upwards, since each word depends on the one two places before it. Word 16 is built
    // from words 14, 9, 1 and 0.
    for (int i = 16; i < 64; i++)
        BLEND_OP(i, w);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        // Both sums are taken from the old registers before any of them moves. The shifts below
        // then run from h down to a, so that e = d + t1 still sees the old d.
        u32 t1 = h + e1(e) + ch(e, f, g) + sha256_k[i] + w[i];
        u32 t2 = e0(a) + maj(a, b, c);
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Loads all eight words for either variant; SHA-224 also needs the eighth while hashing, though
// its digest leaves it out.
void sha256_start(sha256_context *ctx, const u32 iv[8])
{
    for (int i = 0; i < 8; i++)
        ctx->h[i] = iv[i];
    ctx->bytecount = 0;
}

// Pads and processes the last block(s) and writes digest_size bytes (the first
// digest_size / 4 chaining words, big-endian).  Nothing is wiped.
void __sha256_final(sha256_context *ctx, u8 *out, size_t digest_size)
{
    md_final(ctx->bytecount, ctx->buf,
             [ctx](const u8 *b, size_t n) { sha256_blocks_generic(ctx->h, b, n); });
    // 28 bytes give 7 words and 32 give 8. The rounding up means out is written in whole words.
    for (size_t i = 0; i < (digest_size + 3) / 4; i++)
        put_unaligned_be32(ctx->h[i], out + 4 * i);
}

// The chaining values of start_state after one block of the padded key XOR 0x36 (inner) and
// 0x5c (outer); a key longer than a block is first replaced by its digest of the variant's size.
void __hmac_sha256_preparekey(u32 istate[8], u32 ostate[8], const u8 *raw_key, size_t raw_key_len,
                              const u32 start_state[8])
{
    u8 block[SHA256_BLOCK_SIZE] = {};
    if (raw_key_len > SHA256_BLOCK_SIZE) {
        // The variant is recognised by the address of the start state, not its contents, so
        // callers must pass sha224_iv itself; a copy of it would select sha256. The digest fills
        // 28 or 32 bytes of block and the rest stays zero.
        if (start_state == sha224_iv)
            sha224(raw_key, raw_key_len, block);
        else
            sha256(raw_key, raw_key_len, block);
    } else {
        memcpy(block, raw_key, raw_key_len);
    }
    for (auto &b : block)
        b ^= 0x36;
    for (int i = 0; i < 8; i++)
        istate[i] = start_state[i];
    sha256_blocks_generic(istate, block, 1);
    // Removes the inner pad and applies the outer one in a single XOR with 0x6a, so the key need
    // not be read again.
    for (auto &b : block)
        b ^= 0x36 ^ 0x5c;
    for (int i = 0; i < 8; i++)
        ostate[i] = start_state[i];
    sha256_blocks_generic(ostate, block, 1);
    memzero_explicit(block, sizeof(block));
}

// digest_size sets both how much of the inner digest is hashed again and how much of the result is
// written. With 28 bytes the outer message is 64 + 28 = 92 bytes, with 32 it is 96; either way the
// tail and its padding fit in one block.
void __hmac_sha256_final(hmac_sha256_context *ctx, u8 *out, size_t digest_size)
{
    // The inner digest becomes the outer hash's only block, after the pad block.
    u8 *block = ctx->sha_ctx.buf;
    __sha256_final(&ctx->sha_ctx, block, digest_size);
    md_hmac_outer_block(block, digest_size);
    sha256_blocks_generic(ctx->ostate, block, 1);
    for (size_t i = 0; i < digest_size / 4; i++)
        put_unaligned_be32(ctx->ostate[i], out + 4 * i);
    memzero_explicit(ctx, sizeof(*ctx));
}

// Prepares the pads straight into the context, with no separate key object to keep or wipe.
void hmac_start(hmac_sha256_context *ctx, const u8 *raw_key, size_t raw_key_len, const u32 start_state[8])
{
    __hmac_sha256_preparekey(ctx->sha_ctx.h, ctx->ostate, raw_key, raw_key_len, start_state);
    ctx->sha_ctx.bytecount = SHA256_BLOCK_SIZE;
}

} // namespace

// constinit forces the lambda to be evaluated at compile time, so the context is ready before any
// code runs. It equals a freshly started SHA-256 with no bytes taken in.
constinit const sha256_context sha256_initial_context = [] {
    sha256_context ctx = {};
    for (int i = 0; i < 8; i++)
        ctx.h[i] = sha256_iv[i];
    return ctx;
}();

void sha256_blocks_generic(u32 state[8], const u8 *blocks, size_t count)
{
    u32 w[64];
    // The schedule is overwritten for each block, so the single wipe after the loop covers them
    // all. A count of zero leaves state unchanged.
    for (; count; count--, blocks += SHA256_BLOCK_SIZE)
        sha256_block(state, blocks, w);
    memzero_explicit(w, sizeof(w));
}

void sha224_init(sha256_context *ctx) { sha256_start(ctx, sha224_iv); }
void sha256_init(sha256_context *ctx) { sha256_start(ctx, sha256_iv); }

void __sha256_update(sha256_context *ctx, const u8 *data, size_t len)
{
    md_update(&ctx->bytecount, ctx->buf, data, len,
              [ctx](const u8 *b, size_t n) { sha256_blocks_generic(ctx->h, b, n); });
}

void sha224_final(sha256_context *ctx, u8 out[SHA224_DIGEST_SIZE])
{
    __sha256_final(ctx, out, SHA224_DIGEST_SIZE);
    memzero_explicit(ctx, sizeof(*ctx));
}

void sha256_final(sha256_context *ctx, u8 out[SHA256_DIGEST_SIZE])
{
    __sha256_final(ctx, out, SHA256_DIGEST_SIZE);
    memzero_explicit(ctx, sizeof(*ctx));
}

void sha224(const u8 *data, size_t len, u8 out[SHA224_DIGEST_SIZE])
{
    sha256_context ctx;
    sha224_init(&ctx);
    __sha256_update(&ctx, data, len);
    sha224_final(&ctx, out);
}

void sha256(const u8 *data, size_t len, u8 out[SHA256_DIGEST_SIZE])
{
    sha256_context ctx;
    sha256_init(&ctx);
    __sha256_update(&ctx, data, len);
    sha256_final(&ctx, out);
}

// Finishes two messages of equal length that share the prefix already taken in by ctx, which is
// only read. With a 10-byte prefix and len = 20, each digest covers 30 bytes. out1 is written
// before data2 is read, so the two must not overlap.
void sha256_finup_2x(const sha256_context *ctx, const u8 *data1, const u8 *data2, size_t len,
                     u8 out1[SHA256_DIGEST_SIZE], u8 out2[SHA256_DIGEST_SIZE])
{
    // A null ctx means an empty prefix: the results are then the plain digests of data1 and data2.
    if (!ctx)
        ctx = &sha256_initial_context;
    sha256_context work = *ctx;
    __sha256_update(&work, data1, len);
    __sha256_final(&work, out1, SHA256_DIGEST_SIZE);
    // Finishing the first message has changed the chaining words in work, so the second must start
    // again from ctx.
    work = *ctx;
    __sha256_update(&work, data2, len);
    __sha256_final(&work, out2, SHA256_DIGEST_SIZE);
}

// False because the two messages above are hashed one after the other, with no gain over separate
// calls.
bool sha256_finup_2x_is_optimized() { return false; }

void hmac_sha224_preparekey(hmac_sha256_key *key, const u8 *raw_key, size_t raw_key_len)
{
    __hmac_sha256_preparekey(key->istate, key->ostate, raw_key, raw_key_len, sha224_iv);
}

void hmac_sha256_preparekey(hmac_sha256_key *key, const u8 *raw_key, size_t raw_key_len)
{
    __hmac_sha256_preparekey(key->istate, key->ostate, raw_key, raw_key_len, sha256_iv);
}

// Serves both variants, as the key's chaining words already carry the start state. The final call
// must match the preparekey variant.
void __hmac_sha256_init(hmac_sha256_context *ctx, const hmac_sha256_key *key)
{
    memcpy(ctx->sha_ctx.h, key->istate, sizeof(key->istate));
    // Counts the inner pad block that istate has already absorbed: a 3-byte message is finished as
    // 67 bytes.
    ctx->sha_ctx.bytecount = SHA256_BLOCK_SIZE;
    memcpy(ctx->ostate, key->ostate, sizeof(key->ostate));
}

void hmac_sha224_init_usingrawkey(hmac_sha256_context *ctx, const u8 *raw_key, size_t raw_key_len)
{
    hmac_start(ctx, raw_key, raw_key_len, sha224_iv);
}

void hmac_sha256_init_usingrawkey(hmac_sha256_context *ctx, const u8 *raw_key, size_t raw_key_len)
{
    hmac_start(ctx, raw_key, raw_key_len, sha256_iv);
}

void hmac_sha224_final(hmac_sha256_context *ctx, u8 out[SHA224_DIGEST_SIZE])
{
    __hmac_sha256_final(ctx, out, SHA224_DIGEST_SIZE);
}

void hmac_sha256_final(hmac_sha256_context *ctx, u8 out[SHA256_DIGEST_SIZE])
{
    __hmac_sha256_final(ctx, out, SHA256_DIGEST_SIZE);
}

// key must come from hmac_sha224_preparekey. It is not modified, so repeated calls save the two
// pad blocks each time.
void hmac_sha224(const hmac_sha256_key *key, const u8 *data, size_t len, u8 out[SHA224_DIGEST_SIZE])
{
    hmac_sha256_context ctx;
    __hmac_sha256_init(&ctx, key);
    __sha256_update(&ctx.sha_ctx, data, len);
    hmac_sha224_final(&ctx, out);
}

void hmac_sha256(const hmac_sha256_key *key, const u8 *data, size_t len, u8 out[SHA256_DIGEST_SIZE])
{
    hmac_sha256_context ctx;
    __hmac_sha256_init(&ctx, key);
    __sha256_update(&ctx.sha_ctx, data, len);
    hmac_sha256_final(&ctx, out);
}

// Derives both pads anew on each call, which suits a key used once; for several messages a
// prepared key avoids that work.
void hmac_sha224_usingrawkey(const u8 *raw_key, size_t raw_key_len, const u8 *data, size_t len,
                             u8 out[SHA224_DIGEST_SIZE])
{
    hmac_sha256_context ctx;
    hmac_sha224_init_usingrawkey(&ctx, raw_key, raw_key_len);
    __sha256_update(&ctx.sha_ctx, data, len);
    hmac_sha224_final(&ctx, out);
}

void hmac_sha256_usingrawkey(const u8 *raw_key, size_t raw_key_len, const u8 *data, size_t len,
                             u8 out[SHA256_DIGEST_SIZE])
{
    hmac_sha256_context ctx;
    hmac_sha256_init_usingrawkey(&ctx, raw_key, raw_key_len);
    __sha256_update(&ctx.sha_ctx, data, len);
    hmac_sha256_final(&ctx, out);
}

} // namespace vorel
