// The ChaCha20 block function over a 16-word state: four constant words, the 256-bit key, a
// 32-bit block counter (word 12) and the nonce.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr size_t CHACHA_BLOCK_SIZE = 64;
constexpr size_t CHACHA_KEY_SIZE = 32;
constexpr unsigned CHACHA_STATE_WORDS = 16;

// The rounds themselves, over a working copy x of the state: column then diagonal quarter
// rounds, nrounds in all.  Inline and self-contained, so that code which links no kernel
// object (the vDSO) runs the same rounds.
inline void chacha_permute(u32 x[CHACHA_STATE_WORDS], int nrounds)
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

// Sets the constants, the key (eight words) and the counter and nonce words 12..15.
void chacha_init_consts(u32 state[CHACHA_STATE_WORDS]);
// One block: nrounds rounds (20), the state added back, written little-endian to out; the
// block counter (word 12) advances by one.
void chacha_block_generic(u32 state[CHACHA_STATE_WORDS], u8 out[CHACHA_BLOCK_SIZE], int nrounds);

} // namespace vorel
