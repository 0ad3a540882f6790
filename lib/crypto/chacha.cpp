// The ChaCha block function and HChaCha: quarter rounds on columns and diagonals over a working
// copy of the caller's state, which is wiped after use (it holds the key).
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/chacha.h>
#include <vorel/crypto/utils.h>

namespace vorel {

void chacha_permute(u32 x[CHACHA_STATE_WORDS], int nrounds)
{
    WARN_ON_ONCE(nrounds != 20 && nrounds != 12);
    chacha_rounds(x, nrounds);
}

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
    memzero_explicit(x, sizeof(x));
}

void hchacha_block_generic(const u32 state[CHACHA_STATE_WORDS], u32 out[HCHACHA_OUT_WORDS], int nrounds)
{
    u32 x[CHACHA_STATE_WORDS];
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; i++)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    for (unsigned i = 0; i < 4; i++) {
        out[i] = x[i];
        out[4 + i] = x[12 + i];
    }
    memzero_explicit(x, sizeof(x));
}

} // namespace vorel
