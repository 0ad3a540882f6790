// The kernel's random generator, as its users see it (drivers/char/random.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct notifier_block;
struct file_ops;
struct gendisk;
struct pt_regs;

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

// 0, or the negative error of a signal that ended the wait for the generator's readiness.
int wait_for_random_bytes();

// Input: device identities and timings (no entropy credited), the boot loader's seed, every
// handled interrupt, input events, disk completions and hardware generators.
void add_device_randomness(const void *buf, size_t len);
void add_bootloader_randomness(const void *buf, size_t len);
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_disk_randomness(gendisk *disk);
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after);

// The timing state of an input source: the last event's jiffies and its two differences.
struct timer_rand_state {
    unsigned long last_time;
    long last_delta, last_delta2;
};
// Gives the disk its timing state (without memory the disk is not used as a source).
void rand_initialize_disk(gendisk *disk);

// The operations of /dev/random and /dev/urandom.
extern const file_ops random_fops;
extern const file_ops urandom_fops;

// getrandom(buf, count, flags): bytes or a negative error.
constexpr unsigned GRND_NONBLOCK = 0x1, GRND_RANDOM = 0x2, GRND_INSECURE = 0x4;
long sys_getrandom(char *buf, size_t count, unsigned int flags);
long sys_getrandom(const pt_regs *regs);

// Start-up: before the console (the command line is mixed in), and after the time keeping.
void random_init_early(const char *command_line);
void random_init();
// The "kernel/random" sysctls (a device initcall).
int random_sysctls_init();

} // namespace vorel
