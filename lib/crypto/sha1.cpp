// SHA-1 and HMAC-SHA1 over the block handling md_pad.h shares with SHA-256.  The HMAC keeps the
// inner and outer pad blocks as prepared chaining values, so a MAC costs the message's blocks
// plus one outer block.
#include <asm/sha1.h>
#include <vorel/bitops.h>
#include <vorel/byteorder.h>
#include <vorel/crypto/sha1.h>
#include <vorel/crypto/utils.h>
#include <vorel/string.h>

#include "md_pad.h"

namespace vorel {

// Computes SHA-1 digests and HMACs, in one call or piecewise through a context of chaining words,
// a block buffer and a byte count. Updates go through md_update to sha1_blocks, which hands each
// block to sha1_transform_arch. The public final calls pad, write the words big-endian and wipe
// the context, so it needs a new init before reuse. HMAC runs the same update on its inner
// context, which starts as if one pad block had already been hashed.
void sha1_block_generic(u32 state[5], const u8 block[SHA1_BLOCK_SIZE])
{
    u32 w[16];
    for (int i = 0; i < 16; i++)
        w[i] = get_unaligned_be32(block + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; t++) {
        // Only 16 schedule words are kept: slot t & 15 still holds word t - 16 until this line
        // replaces it. At t = 16 it mixes slots 13, 8, 2 and 0 and stores the result in slot 0.
        if (t >= 16)
            w[t & 15] = rol32(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        u32 f, k;
        if (t < 20) {
            // Bitwise choice without a branch: the bit of c where b is 1, the bit of d where b is
            // 0.
            f = d ^ (b & (c ^ d));
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            // Bitwise majority: a bit is 1 when at least two of b, c and d have it set.
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        u32 temp = rol32(a, 5) + f + e + k + w[t & 15];
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    memzero_explicit(w, sizeof(w));
}

void sha1_blocks(u32 state[5], const u8 *blocks, size_t count)
{
    for (; count; count--, blocks += SHA1_BLOCK_SIZE)
        sha1_transform_arch(state, blocks);
}

void sha1_init(sha1_context *ctx)
{
    for (int i = 0; i < 5; i++)
        ctx->h[i] = sha1_iv[i];
    ctx->bytecount = 0;
}

void sha1_update(sha1_context *ctx, const u8 *data, size_t len)
{
    md_update(&ctx->bytecount, ctx->buf, data, len,
              [ctx](const u8 *b, size_t n) { sha1_blocks(ctx->h, b, n); });
}

namespace {

// Pads and transforms the last block(s); the digest goes to out.  Nothing is wiped.
void __sha1_final(sha1_context *ctx, u8 out[SHA1_DIGEST_SIZE])
{
    md_final(ctx->bytecount, ctx->buf, [ctx](const u8 *b, size_t n) { sha1_blocks(ctx->h, b, n); });
    for (int i = 0; i < 5; i++)
        put_unaligned_be32(ctx->h[i], out + 4 * i);
}

// The chaining values after one block of the padded key XOR 0x36 (inner) and 0x5c (outer).
void __hmac_sha1_preparekey(u32 istate[5], u32 ostate[5], const u8 *raw_key, size_t raw_key_len)
{
    u8 block[SHA1_BLOCK_SIZE] = {};
    // A key of exactly 64 bytes is used as it is. A longer one becomes its 20-byte digest, and the
    // other 44 bytes of block stay zero.
    if (raw_key_len > SHA1_BLOCK_SIZE)
        sha1(raw_key, raw_key_len, block);
    else
        memcpy(block, raw_key, raw_key_len);
    for (auto &b : block)
        b ^= 0x36;
    for (int i = 0; i < 5; i++)
        istate[i] = sha1_iv[i];
    sha1_blocks(istate, block, 1);
    // 0x36 ^ 0x5c is 0x6a, which turns the inner pad into the outer one in place: a key byte 0x01
    // goes from 0x37 to 0x5d.
    for (auto &b : block)
        b ^= 0x36 ^ 0x5c;
    for (int i = 0; i < 5; i++)
        ostate[i] = sha1_iv[i];
    sha1_blocks(ostate, block, 1);
    memzero_explicit(block, sizeof(block));
}

} // namespace

void sha1_final(sha1_context *ctx, u8 out[SHA1_DIGEST_SIZE])
{
    __sha1_final(ctx, out);
    memzero_explicit(ctx, sizeof(*ctx));
}

void sha1(const u8 *data, size_t len, u8 out[SHA1_DIGEST_SIZE])
{
    sha1_context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data, len);
    sha1_final(&ctx, out);
}

void hmac_sha1_preparekey(hmac_sha1_key *key, const u8 *raw_key, size_t raw_key_len)
{
    __hmac_sha1_preparekey(key->istate, key->ostate, raw_key, raw_key_len);
}

void hmac_sha1_init(hmac_sha1_context *ctx, const hmac_sha1_key *key)
{
    memcpy(ctx->sha_ctx.h, key->istate, sizeof(key->istate));
    // The inner pad block is part of the hashed length, so a 3-byte message must be finished as 67
    // bytes.
    ctx->sha_ctx.bytecount = SHA1_BLOCK_SIZE;
    memcpy(ctx->ostate, key->ostate, sizeof(key->ostate));
}

void hmac_sha1_init_usingrawkey(hmac_sha1_context *ctx, const u8 *raw_key, size_t raw_key_len)
{
    __hmac_sha1_preparekey(ctx->sha_ctx.h, ctx->ostate, raw_key, raw_key_len);
    ctx->sha_ctx.bytecount = SHA1_BLOCK_SIZE;
}

void hmac_sha1_final(hmac_sha1_context *ctx, u8 out[SHA1_DIGEST_SIZE])
{
    // The inner digest becomes the outer hash's only block, after the pad block.
    u8 *block = ctx->sha_ctx.buf;
    // The output may overlay buf because the digest is written from h after the last inner block
    // has been transformed.
    __sha1_final(&ctx->sha_ctx, block);
    // The outer message is 64 + 20 = 84 bytes. Its last 20 bytes leave 44 for the padding and
    // length, so one block is enough.
    md_hmac_outer_block(block, SHA1_DIGEST_SIZE);
    sha1_blocks(ctx->ostate, block, 1);
    for (int i = 0; i < 5; i++)
        put_unaligned_be32(ctx->ostate[i], out + 4 * i);
    memzero_explicit(ctx, sizeof(*ctx));
}

// The prepared key is only read, so it can serve further messages.
void hmac_sha1(const hmac_sha1_key *key, const u8 *data, size_t len, u8 out[SHA1_DIGEST_SIZE])
{
    hmac_sha1_context ctx;
    hmac_sha1_init(&ctx, key);
    sha1_update(&ctx.sha_ctx, data, len);
    hmac_sha1_final(&ctx, out);
}

void hmac_sha1_usingrawkey(const u8 *raw_key, size_t raw_key_len, const u8 *data, size_t len,
                           u8 out[SHA1_DIGEST_SIZE])
{
    hmac_sha1_context ctx;
    hmac_sha1_init_usingrawkey(&ctx, raw_key, raw_key_len);
    sha1_update(&ctx.sha_ctx, data, len);
    hmac_sha1_final(&ctx, out);
}

} // namespace vorel
