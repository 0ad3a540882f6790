// Seeding the pseudo-random generator from the kernel's random pool.
#include <vorel/prandom.h>

namespace vorel {

// The kernel random generator: fills buf with n random bytes.
void get_random_bytes(void *buf, size_t n);

void prandom_seed_full_state(rnd_state *state)
{
    u32 seeds[4];
    get_random_bytes(seeds, sizeof(seeds));
    prandom_seed_words(state, seeds);
}

} // namespace vorel
