// The random generator's state records (drivers/char/random.cpp), shared with its tests.
#pragma once

#include <vorel/blake2s.h>
#include <vorel/chacha.h>
#include <vorel/jump_label.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace random_state {

enum crng_state_t { CRNG_EMPTY = 0, CRNG_EARLY = 1, CRNG_READY = 2 };
constexpr unsigned POOL_BITS = 256, POOL_READY_BITS = 256, POOL_EARLY_BITS = 128;
constexpr unsigned long CRNG_RESEED_INTERVAL = 60 * 1000; // jiffies

struct input_pool_t {
    blake2s_context hash;
    spinlock_t lock;
    unsigned int init_bits;
};
extern input_pool_t input_pool;

struct base_crng_t {
    u8 key[CHACHA_KEY_SIZE];
    unsigned long generation;
    spinlock_t lock;
};
extern base_crng_t base_crng;

// The processor's own generator (one processor): its key and the generation it came from.
struct crng_t {
    u8 key[CHACHA_KEY_SIZE];
    unsigned long generation;
};
extern crng_t crngs;

// 96 bytes of output handed out one entry at a time; position past the end means empty.
template <typename T> struct batch_t {
    T entropy[96 / sizeof(T)];
    unsigned long generation;
    unsigned int position;
};
extern batch_t<u8> batch_u8;
extern batch_t<u16> batch_u16;
extern batch_t<u32> batch_u32;
extern batch_t<u64> batch_u64;

// The interrupt fast pool: HalfSipHash state, the jiffies of the last mix, the interrupts
// since then (the top bit marks a mix in flight) and the timer that mixes it.
constexpr unsigned MIX_INFLIGHT = 1u << 31;
struct fast_pool_t {
    u32 pool[4];
    unsigned long last;
    unsigned int count;
    timer_list mix;
};
extern fast_pool_t irq_randomness;

extern crng_state_t crng_init;
extern static_key_false crng_is_ready;
extern delayed_work next_reseed;

// How many urandom warnings were suppressed, and how many were printed.
extern int urandom_warnings_missed;
extern int urandom_warnings_left;
extern int ratelimit_disable;

void extract_entropy(void *buf, size_t len);
void crng_reseed(work_item *work);
void credit_init_bits(size_t bits);
void mix_pool_bytes(const void *buf, size_t len);
// The reseed interval at the uptime (whole seconds): growing during the first two minutes.
unsigned long crng_reseed_interval_at(long uptime);
unsigned long crng_reseed_interval();
// The jitter collector: the samples per credited bit it used, or 0 when the counter is too
// coarse and it gave up.
unsigned int try_to_generate_entropy();
void mix_interrupt_randomness(timer_list *t);

} // namespace random_state

} // namespace vorel
