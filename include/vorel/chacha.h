// The ChaCha20 block function over a 16-word state: four constant words, the 256-bit key, a
// 32-bit block counter (word 12) and the nonce.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr size_t CHACHA_BLOCK_SIZE = 64;
constexpr size_t CHACHA_KEY_SIZE = 32;
constexpr unsigned CHACHA_STATE_WORDS = 16;

// Sets the constants, the key (eight words) and the counter and nonce words 12..15.
void chacha_init_consts(u32 state[CHACHA_STATE_WORDS]);
// One block: nrounds rounds (20), the state added back, written little-endian to out; the
// block counter (word 12) advances by one.
void chacha_block_generic(u32 state[CHACHA_STATE_WORDS], u8 out[CHACHA_BLOCK_SIZE], int nrounds);

} // namespace vorel
