// The kernel's random generator, as its users see it (drivers/char/random.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct notifier_block;

// Fills buf with len bytes from the random generator; never waits.
void get_random_bytes(void *buf, size_t len);
u8 get_random_u8();
u16 get_random_u16();
u32 get_random_u32();
u64 get_random_u64();
// A uniform random number below bound (bound 0: a full 32-bit value).
u32 __get_random_u32_below(u32 bound);
inline u32 get_random_u32_below(u32 bound) { return __get_random_u32_below(bound); }
// Whether the generator has been seeded with enough entropy.
bool rng_is_initialized();
// Runs nb's callback once the generator is initialised (at once when it already is).
int execute_with_initialized_rng(notifier_block *nb);

// Input: device identities and timings (no entropy credited), the boot loader's seed.
void add_device_randomness(const void *buf, size_t len);
void add_bootloader_randomness(const void *buf, size_t len);

// Start-up: before the console (the command line is mixed in), and after the time keeping.
void random_init_early(const char *command_line);
void random_init();

} // namespace vorel
