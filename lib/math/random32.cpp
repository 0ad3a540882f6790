// LFSR113: four Tausworthe components whose outputs are combined by exclusive or; period about
// 2^113 when each component's state is at least its minimum.
#include <vorel/byteorder.h>
#include <vorel/prandom.h>

namespace vorel {

static constexpr u32 tausworthe(u32 s, unsigned a, unsigned b, u32 c, unsigned d)
{
    return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

u32 prandom_u32_state(rnd_state *state)
{
    state->s1 = tausworthe(state->s1, 6, 13, 0xfffffffe, 18);
    state->s2 = tausworthe(state->s2, 2, 27, 0xfffffff8, 2);
    state->s3 = tausworthe(state->s3, 13, 21, 0xfffffff0, 7);
    state->s4 = tausworthe(state->s4, 3, 12, 0xffffff80, 13);
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(rnd_state *state, void *buf, size_t bytes)
{
    u8 *ptr = static_cast<u8 *>(buf);

    while (bytes >= sizeof(u32)) {
        // Big-endian storage gives the same bytes on processors of either byte order.
        put_unaligned_be32(prandom_u32_state(state), ptr);
        ptr += sizeof(u32);
        bytes -= sizeof(u32);
    }
    if (bytes > 0) {
        // The tail takes a whole new word, low byte first, and drops what is left of it: 6 bytes
        // cost two draws, so splitting a request differently changes the stream.
        u32 rem = prandom_u32_state(state);
        do {
            *ptr++ = u8(rem);
            bytes--;
            rem >>= 8;
        } while (bytes > 0);
    }
}

// A state below m has only bits that its component's mask clears and the right shift drops, so it
// would step to 0 and stay there. Adding m avoids that: with m = 2, seed 1 becomes 3.
static constexpr u32 prandom_seed_min(u32 x, u32 m) { return x < m ? x + m : x; }

void prandom_seed_words(rnd_state *state, const u32 seeds[4])
{
    state->s1 = prandom_seed_min(seeds[0], 2);
    state->s2 = prandom_seed_min(seeds[1], 8);
    state->s3 = prandom_seed_min(seeds[2], 16);
    state->s4 = prandom_seed_min(seeds[3], 128);
    // Discard ten draws so that the seed words are mixed before any output is used.
    for (int i = 0; i < 10; i++)
        prandom_u32_state(state);
}

} // namespace vorel
