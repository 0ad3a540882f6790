// The vDSO's ChaCha20 block function: the 16-word state of four constants, the 256-bit key, a
// 64-bit block counter (words 12 and 13) and two nonce words; 20 rounds, the input added back,
// the block written little-endian.  The vDSO carries its own copy: no kernel code runs in it.
#pragma once

#include <vorel/types.h>

namespace vorel::vdso {

constexpr unsigned CHACHA20_BLOCK = 64;

inline u32 chacha_rotl(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

inline void chacha_qr(u32 *x, int a, int b, int c, int d)
{
    x[a] += x[b]; x[d] = chacha_rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = chacha_rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = chacha_rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = chacha_rotl(x[b] ^ x[c], 7);
}

// One block of key (eight words) with words 12-15 from ctr_nonce; the 64-bit counter in words
// 12 (low) and 13 (high) advances by one.
inline void chacha20_block(const u32 key[8], u32 ctr_nonce[4], u8 out[CHACHA20_BLOCK])
{
    u32 in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; i++)
        in[4 + i] = key[i];
    for (int i = 0; i < 4; i++)
        in[12 + i] = ctr_nonce[i];
    u32 x[16];
    for (int i = 0; i < 16; i++)
        x[i] = in[i];
    for (int i = 0; i < 20; i += 2) {
        chacha_qr(x, 0, 4, 8, 12);
        chacha_qr(x, 1, 5, 9, 13);
        chacha_qr(x, 2, 6, 10, 14);
        chacha_qr(x, 3, 7, 11, 15);
        chacha_qr(x, 0, 5, 10, 15);
        chacha_qr(x, 1, 6, 11, 12);
        chacha_qr(x, 2, 7, 8, 13);
        chacha_qr(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; i++) {
        u32 v = x[i] + in[i];
        out[4 * i] = u8(v);
        out[4 * i + 1] = u8(v >> 8);
        out[4 * i + 2] = u8(v >> 16);
        out[4 * i + 3] = u8(v >> 24);
    }
    if (++ctr_nonce[0] == 0)
        ctr_nonce[1]++;
}

} // namespace vorel::vdso
