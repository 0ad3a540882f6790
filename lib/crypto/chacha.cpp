// The ChaCha20 block function (20 rounds of quarter rounds on columns and diagonals).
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

void chacha_block_generic(u32 state[CHACHA_STATE_WORDS], u8 out[CHACHA_BLOCK_SIZE], int nrounds)
{
    u32 x[CHACHA_STATE_WORDS];
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; i++)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; i++)
        put_unaligned_le32(x[i] + state[i], out + 4 * i);
    state[12]++;
}

} // namespace vorel
