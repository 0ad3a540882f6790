// The kernel's random generator, as its users see it.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct notifier_block;

// Fills buf with len bytes from the random generator.
void get_random_bytes(void *buf, size_t len);
// A uniform random number below bound.
u32 __get_random_u32_below(u32 bound);
// Runs nb's callback once the generator is initialised (at once when it already is).
int execute_with_initialized_rng(notifier_block *nb);

} // namespace vorel
