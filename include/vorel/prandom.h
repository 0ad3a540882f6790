// The seeded pseudo-random generator: L'Ecuyer's four-component Tausworthe generator (LFSR113)
// over caller-owned state.  Not for anything that must be unpredictable.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct rnd_state {
    u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(rnd_state *state);
// Whole words are stored as 4 bytes in the console's (big-endian) order on every build; a
// final partial word takes the low-order bytes of one more output, least significant first.
void prandom_bytes_state(rnd_state *state, void *buf, size_t nbytes);
// Seeds from four words: each below its component's minimum (2, 8, 16, 128) gets the minimum
// added; then ten outputs are discarded.
void prandom_seed_words(rnd_state *state, const u32 seeds[4]);
// Seeds from the kernel's random pool (lib/prandom_seed.cpp).
void prandom_seed_full_state(rnd_state *state);

} // namespace vorel
