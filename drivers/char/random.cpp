// The kernel's random generator before it is first seeded: an input pool hashed with BLAKE2s
// and a ChaCha20 generator with fast key erasure.  Input (time-base readings, device identities,
// the boot loader's seed, the command line) is mixed into the pool; output takes a base key
// extracted from the pool and erases it with every use, so past output cannot be recovered
// from the state.  No input is credited as entropy, so the generator never becomes ready:
// output is not for secrets, and callers that need a seeded generator register to be told
// when it is.
#include <asm/reg.h>
#include <vorel/blake2s.h>
#include <vorel/chacha.h>
#include <vorel/crash_services.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>

namespace vorel {

namespace {

enum crng_state { CRNG_EMPTY = 0, CRNG_EARLY = 1, CRNG_READY = 2 };

struct input_pool_t {
    blake2s_context hash;
    spinlock_t lock;
    unsigned int init_bits;
};

// The pool starts as an unkeyed BLAKE2s state (the first extraction re-keys it).
constinit input_pool_t input_pool = {};
constinit bool input_pool_started = false;

struct base_crng_t {
    u8 key[CHACHA_KEY_SIZE];
    unsigned long generation;
    spinlock_t lock;
};
constinit base_crng_t base_crng = {{}, ~0ul, {}};

constinit crng_state crng_init = CRNG_EMPTY;
constinit bool trust_cpu = true;
constinit bool trust_bootloader = true;

RAW_NOTIFIER_HEAD(random_ready_notifier);
DEFINE_SPINLOCK(random_ready_notifier_lock);

// The cycle counter: the low word of the time base.
unsigned long random_get_entropy() { return static_cast<unsigned long>(get_tb()); }

void pool_start()
{
    if (!input_pool_started) {
        blake2s_init(&input_pool.hash, BLAKE2S_HASH_SIZE);
        input_pool_started = true;
    }
}

void _mix_pool_bytes(const void *buf, size_t len)
{
    pool_start();
    blake2s_update(&input_pool.hash, static_cast<const u8 *>(buf), len);
}

void mix_pool_bytes(const void *buf, size_t len)
{
    unsigned long flags;
    spin_lock_irqsave(&input_pool.lock, flags);
    _mix_pool_bytes(buf, len);
    spin_unlock_irqrestore(&input_pool.lock, flags);
}

// Extracts len bytes (at most 32 per chunk) from the pool: the seed is the pool's digest, the
// pool is re-keyed with a key derived from the seed (so past contents cannot be reconstructed),
// and each output chunk is a keyed hash of a block of counter readings.
void extract_entropy(void *buf, size_t len)
{
    struct {
        unsigned long rdseed[32 / sizeof(long)];
        size_t counter;
    } block;
    u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
    for (auto &w : block.rdseed)
        w = random_get_entropy();

    unsigned long flags;
    spin_lock_irqsave(&input_pool.lock, flags);
    pool_start();
    blake2s_final(&input_pool.hash, seed);
    block.counter = 0;
    blake2s(next_key, reinterpret_cast<u8 *>(&block), seed, sizeof(next_key), sizeof(block), sizeof(seed));
    blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
    spin_unlock_irqrestore(&input_pool.lock, flags);
    memzero_explicit(next_key, sizeof(next_key));

    auto *out = static_cast<u8 *>(buf);
    while (len) {
        size_t i = len < BLAKE2S_HASH_SIZE ? len : BLAKE2S_HASH_SIZE;
        ++block.counter;
        blake2s(out, reinterpret_cast<u8 *>(&block), seed, i, sizeof(block), sizeof(seed));
        len -= i;
        out += i;
    }
    memzero_explicit(seed, sizeof(seed));
    memzero_explicit(&block, sizeof(block));
}

// One ChaCha block from the key with a zero counter and nonce: its first 32 bytes replace the
// key, up to 32 of the rest go to the caller, and the block is wiped.
void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data,
                           size_t random_data_len)
{
    u8 first_block[CHACHA_BLOCK_SIZE];
    chacha_init_consts(chacha_state);
    for (unsigned i = 0; i < 8; i++)
        chacha_state[4 + i] = u32(key[4 * i]) | u32(key[4 * i + 1]) << 8 | u32(key[4 * i + 2]) << 16 |
                              u32(key[4 * i + 3]) << 24;
    for (unsigned i = 12; i < 16; i++)
        chacha_state[i] = 0;
    chacha_block_generic(chacha_state, first_block, 20);
    memcpy(key, first_block, CHACHA_KEY_SIZE);
    memcpy(random_data, first_block + CHACHA_KEY_SIZE, random_data_len);
    memzero_explicit(first_block, sizeof(first_block));
}

// The state for one output request.  Before the generator is ready the base key serves every
// request; while nothing has been extracted yet, it is taken from the pool first.
void crng_make_state(u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data, size_t random_data_len)
{
    unsigned long flags;
    spin_lock_irqsave(&base_crng.lock, flags);
    if (crng_init == CRNG_EMPTY)
        extract_entropy(base_crng.key, sizeof(base_crng.key));
    crng_fast_key_erasure(base_crng.key, chacha_state, random_data, random_data_len);
    spin_unlock_irqrestore(&base_crng.lock, flags);
}

void _get_random_bytes(void *buf, size_t len)
{
    if (!len)
        return;
    u32 chacha_state[CHACHA_STATE_WORDS];
    u8 tmp[CHACHA_BLOCK_SIZE];
    size_t first = len < 32 ? len : 32;
    auto *out = static_cast<u8 *>(buf);
    crng_make_state(chacha_state, out, first);
    len -= first;
    out += first;
    while (len) {
        if (len < CHACHA_BLOCK_SIZE) {
            chacha_block_generic(chacha_state, tmp, 20);
            memcpy(out, tmp, len);
            memzero_explicit(tmp, sizeof(tmp));
            break;
        }
        chacha_block_generic(chacha_state, out, 20);
        if (chacha_state[12] == 0) // the 64-bit block counter: carry into the high word
            ++chacha_state[13];
        len -= CHACHA_BLOCK_SIZE;
        out += CHACHA_BLOCK_SIZE;
    }
    memzero_explicit(chacha_state, sizeof(chacha_state));
}

template <typename T> T get_random_value()
{
    T v;
    _get_random_bytes(&v, sizeof(v));
    return v;
}

int parse_trust_cpu(char *arg) { return kstrtobool(arg, &trust_cpu); }
int parse_trust_bootloader(char *arg) { return kstrtobool(arg, &trust_bootloader); }

} // namespace

early_param("random.trust_cpu", parse_trust_cpu);
early_param("random.trust_bootloader", parse_trust_bootloader);

void get_random_bytes(void *buf, size_t len) { _get_random_bytes(buf, len); }

// Before the generator is ready the batches are bypassed: each value is fetched directly.
u8 get_random_u8() { return get_random_value<u8>(); }
u16 get_random_u16() { return get_random_value<u16>(); }
u32 get_random_u32() { return get_random_value<u32>(); }
u64 get_random_u64() { return get_random_value<u64>(); }

u32 __get_random_u32_below(u32 ceil)
{
    u32 rand = get_random_u32();
    if (!ceil)
        return rand;
    u64 mult = u64(ceil) * rand;
    if (u32(mult) < ceil) {
        u32 bound = u32(-ceil) % ceil;
        while (u32(mult) < bound)
            mult = u64(ceil) * get_random_u32();
    }
    return u32(mult >> 32);
}

bool rng_is_initialized() { return crng_init >= CRNG_READY; }

int execute_with_initialized_rng(notifier_block *nb)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&random_ready_notifier_lock, flags);
    if (rng_is_initialized())
        nb->callback(nb, 0, nullptr);
    else
        ret = raw_notifier_chain_register(&random_ready_notifier, nb);
    spin_unlock_irqrestore(&random_ready_notifier_lock, flags);
    return ret;
}

void add_device_randomness(const void *buf, size_t len)
{
    unsigned long entropy = random_get_entropy();
    unsigned long flags;
    spin_lock_irqsave(&input_pool.lock, flags);
    _mix_pool_bytes(&entropy, sizeof(entropy));
    if (len)
        _mix_pool_bytes(buf, len);
    spin_unlock_irqrestore(&input_pool.lock, flags);
}

void add_bootloader_randomness(const void *buf, size_t len)
{
    mix_pool_bytes(buf, len);
}

void random_init_early(const char *command_line)
{
    // The machine has no processor seed instruction: nothing comes from the architecture, so
    // trusting the processor credits nothing either.
    const char *names[] = {kernel_release(), kernel_version(), init_nodename};
    for (const char *n : names)
        mix_pool_bytes(n, strlen(n));
    mix_pool_bytes(command_line, strlen(command_line));
}

void random_init()
{
    u64 now = get_tb();
    unsigned long entropy = random_get_entropy();
    _mix_pool_bytes(&now, sizeof(now));
    _mix_pool_bytes(&entropy, sizeof(entropy));
    add_device_randomness(nullptr, 0);
    if (!entropy)
        pr_notice("Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}

} // namespace vorel
