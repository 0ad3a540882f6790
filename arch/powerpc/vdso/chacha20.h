// The vDSO's ChaCha20 block function: the 16-word state of four constants, the 256-bit key, a
// 64-bit block counter (words 12 and 13) and two nonce words; 20 rounds, the input added back,
// the block written little-endian.  The rounds are the kernel's inline ones; the counter
// width and the block assembly are the vDSO's own, since no kernel object is linked into it.
#pragma once

#include <vorel/chacha.h>

namespace vorel::vdso {

constexpr unsigned CHACHA20_BLOCK = 64;

// One block of key (eight words) with words 12-15 from ctr_nonce, as sixteen words whose
// little-endian bytes are the block; the 64-bit counter in words 12 (low) and 13 (high)
// advances by one.
inline void chacha20_block_words(const u32 key[8], u32 ctr_nonce[4], u32 out[16])
{
    u32 in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; i++)
        in[4 + i] = key[i];
    for (int i = 0; i < 4; i++)
        in[12 + i] = ctr_nonce[i];
    for (int i = 0; i < 16; i++)
        out[i] = in[i];
    chacha_rounds(out, 20);
    for (int i = 0; i < 16; i++)
        out[i] += in[i];
    if (++ctr_nonce[0] == 0)
        ctr_nonce[1]++;
}

// The same block as bytes.
inline void chacha20_block(const u32 key[8], u32 ctr_nonce[4], u8 out[CHACHA20_BLOCK])
{
    u32 x[16];
    chacha20_block_words(key, ctr_nonce, x);
    for (int i = 0; i < 16; i++) {
        u32 v = x[i];
        out[4 * i] = u8(v);
        out[4 * i + 1] = u8(v >> 8);
        out[4 * i + 2] = u8(v >> 16);
        out[4 * i + 3] = u8(v >> 24);
    }
}

} // namespace vorel::vdso
