// The ChaCha20 block function (20 rounds of quarter rounds on columns and diagonals).
#include <vorel/bitops.h>
#include <vorel/byteorder.h>
#include <vorel/chacha.h>

namespace vorel {

void chacha_init_consts(u32 state[CHACHA_STATE_WORDS])
{
    state[0] = 0x61707865; // "expand 32-byte k"
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
}

static inline void chacha_quarter(u32 *x, int a, int b, int c, int d)
{
    x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
}

void chacha_block_generic(u32 state[CHACHA_STATE_WORDS], u8 out[CHACHA_BLOCK_SIZE], int nrounds)
{
    u32 x[CHACHA_STATE_WORDS];
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; i++)
        x[i] = state[i];
    for (int i = 0; i < nrounds; i += 2) {
        chacha_quarter(x, 0, 4, 8, 12);
        chacha_quarter(x, 1, 5, 9, 13);
        chacha_quarter(x, 2, 6, 10, 14);
        chacha_quarter(x, 3, 7, 11, 15);
        chacha_quarter(x, 0, 5, 10, 15);
        chacha_quarter(x, 1, 6, 11, 12);
        chacha_quarter(x, 2, 7, 8, 13);
        chacha_quarter(x, 3, 4, 9, 14);
    }
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; i++)
        put_unaligned_le32(x[i] + state[i], out + 4 * i);
    state[12]++;
}

} // namespace vorel
