// The ChaCha block function over a 16-word state: four constant words, the 256-bit key, a
// 32-bit block counter (word 12) and the nonce; and HChaCha, the permuted state's first and
// last rows, which derives a subkey from a key and a 128-bit input.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr size_t CHACHA_BLOCK_SIZE = 64;
constexpr size_t CHACHA_KEY_SIZE = 32;
constexpr unsigned CHACHA_STATE_WORDS = 16;
constexpr unsigned HCHACHA_OUT_WORDS = 8;

// The rounds themselves, over a working copy x of the state: a column round and a diagonal
// round per pair, (nrounds + 1) / 2 pairs.  Inline and self-contained, so that code which links
// no kernel object (the vDSO) runs the same rounds.
inline void chacha_rounds(u32 x[CHACHA_STATE_WORDS], int nrounds)
{
    auto rotl = [](u32 v, int n) { return (v << n) | (v >> (32 - n)); };
    auto quarter = [&](int a, int b, int c, int d) {
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
    };
    for (int i = 0; i < nrounds; i += 2) {
        quarter(0, 4, 8, 12);
        quarter(1, 5, 9, 13);
        quarter(2, 6, 10, 14);
        quarter(3, 7, 11, 15);
        quarter(0, 5, 10, 15);
        quarter(1, 6, 11, 12);
        quarter(2, 7, 8, 13);
        quarter(3, 4, 9, 14);
    }
}

// The rounds for the kernel's callers: ChaCha is used with 20 or 12 rounds, and any other
// count draws a one-time warning (the permutation still runs).
void chacha_permute(u32 x[CHACHA_STATE_WORDS], int nrounds);

// Sets the constants "expand 32-byte k" in words 0..3.
void chacha_init_consts(u32 state[CHACHA_STATE_WORDS]);
// One block: nrounds rounds (20 or 12), the state added back, written little-endian to out;
// the block counter (word 12) advances by one, wrapping at 2^32 (word 13 is not touched).
void chacha_block_generic(u32 state[CHACHA_STATE_WORDS], u8 out[CHACHA_BLOCK_SIZE], int nrounds);
// Words 0..3 and 12..15 of the permuted state (nothing added back), in host order; the state
// is not changed.
void hchacha_block_generic(const u32 state[CHACHA_STATE_WORDS], u32 out[HCHACHA_OUT_WORDS], int nrounds);

} // namespace vorel
