// BLAKE2s (32-bit words, 10 rounds, 64-byte blocks): the compression, and the update and final
// steps over a caller's state.  The buffer keeps the last bytes seen (a whole block when the
// input ends on a block boundary), so that the final compression can carry the last-block flag;
// whole blocks before it are compressed straight from the input.
#include <vorel/bitops.h>
#include <vorel/blake2s.h>
#include <vorel/byteorder.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u8 blake2s_sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Zeroes n words at p, in a way the compiler may not drop (the words are dead afterwards).
__always_inline void blake2s_wipe_words(u32 *p, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = 0;
    asm volatile("" : : "r"(p) : "memory");
}

} // namespace

void blake2s_compress_generic(blake2s_context *s, const u8 *block, size_t nblocks, u32 inc)
{
    u32 m[16], v[16];
    while (nblocks--) {
        s->t[0] += inc;
        s->t[1] += (s->t[0] < inc);
        for (int i = 0; i < 16; i++)
            m[i] = get_unaligned_le32(block + 4 * i);
        for (int i = 0; i < 8; i++) {
            v[i] = s->h[i];
            v[i + 8] = blake2s_iv[i];
        }
        v[12] ^= s->t[0];
        v[13] ^= s->t[1];
        v[14] ^= s->f[0];
        v[15] ^= s->f[1];
        auto g = [&](int r, int i, int a, int b, int c, int d) __attribute__((always_inline)) {
            v[a] += v[b] + m[blake2s_sigma[r][2 * i]];
            v[d] = ror32(v[d] ^ v[a], 16);
            v[c] += v[d];
            v[b] = ror32(v[b] ^ v[c], 12);
            v[a] += v[b] + m[blake2s_sigma[r][2 * i + 1]];
            v[d] = ror32(v[d] ^ v[a], 8);
            v[c] += v[d];
            v[b] = ror32(v[b] ^ v[c], 7);
        };
        // Unrolled whole, so that every message index is a constant and the state stays in
        // registers.
#pragma GCC unroll 10
        for (int r = 0; r < 10; r++) {
            g(r, 0, 0, 4, 8, 12);
            g(r, 1, 1, 5, 9, 13);
            g(r, 2, 2, 6, 10, 14);
            g(r, 3, 3, 7, 11, 15);
            g(r, 4, 0, 5, 10, 15);
            g(r, 5, 1, 6, 11, 12);
            g(r, 6, 2, 7, 8, 13);
            g(r, 7, 3, 4, 9, 14);
        }
        for (int i = 0; i < 8; i++)
            s->h[i] ^= v[i] ^ v[i + 8];
        block += BLAKE2S_BLOCK_SIZE;
    }
    blake2s_wipe_words(m, 16);
    blake2s_wipe_words(v, 16);
}

void blake2s_update(blake2s_context *state, const u8 *in, size_t inlen)
{
    const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;
    if (!inlen)
        return;
    if (inlen > fill) {
        memcpy(state->buf + state->buflen, in, fill);
        blake2s_compress_generic(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
        state->buflen = 0;
        in += fill;
        inlen -= fill;
    }
    if (inlen > BLAKE2S_BLOCK_SIZE) {
        // Keep the last block (even a full one) for the final compression.
        size_t nblocks = (inlen + BLAKE2S_BLOCK_SIZE - 1) / BLAKE2S_BLOCK_SIZE - 1;
        blake2s_compress_generic(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
        in += nblocks * BLAKE2S_BLOCK_SIZE;
        inlen -= nblocks * BLAKE2S_BLOCK_SIZE;
    }
    memcpy(state->buf + state->buflen, in, inlen);
    state->buflen += unsigned(inlen);
}

void blake2s_final(blake2s_context *state, u8 *out)
{
    state->f[0] = 0xffffffff;
    memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
    blake2s_compress_generic(state, state->buf, 1, state->buflen);
    u8 digest[BLAKE2S_HASH_SIZE];
    for (int i = 0; i < 8; i++)
        put_unaligned_le32(state->h[i], digest + 4 * i);
    memcpy(out, digest, state->outlen);
    memzero_explicit(digest, sizeof(digest));
    memzero_explicit(state, sizeof(*state));
}

} // namespace vorel
