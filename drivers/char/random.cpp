// The kernel's random generator: an input pool hashed with BLAKE2s collects device identities,
// interrupt and input timings, disk completions, the boot loader's seed, hardware generators
// and user writes; a ChaCha20 generator with fast key erasure produces the output.  Entropy is
// counted only until the pool has been credited with 256 bits: then the generator is ready,
// reseeds itself periodically and never blocks again.  The user faces follow: /dev/random,
// /dev/urandom, their ioctls, getrandom and the "kernel/random" sysctls.
#include "random_state.h"

#include <asm/prom.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <vorel/atomic.h>
#include <vorel/blkdev.h>
#include <vorel/capability.h>
#include <vorel/crash_services.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/kthread.h>
#include <vorel/moduleparam.h>
#include <vorel/notifier.h>
#include <vorel/poll.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/splice.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/syscalls.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <uapi/vorel/signal.h>
#include <vorel/uuid.h>
#include <vorel/vdso_datapage.h>
#include <vorel/wait.h>

namespace vorel {

namespace random_state {

// Input flows one way: sources are hashed into input_pool, extract_entropy turns the pool into a
// key for base_crng, and the base key renews crngs, which serves requests and the typed batches
// once the generator is ready. Generation numbers link the stages: crng_reseed advances the base
// one, and a holder of another number renews itself at its next use. _credit_init_bits counts bits
// toward readiness and triggers the first reseed, the notifiers and the wakeups. Where
// base_crng.lock and input_pool.lock are held together, the base lock is taken first.
constinit input_pool_t input_pool = {};
// Generation ~0ul means that no reseed has happened yet. crngs and the batches start with the same
// value and crng_reseed never assigns it, so after readiness an unused holder sees a mismatch and
// renews itself.
constinit base_crng_t base_crng = {{}, ~0ul, {}};
constinit crng_t crngs = {{}, ~0ul};
// Position ~0u lies past the last entry, so the first draw refills the batch.
constinit batch_t<u8> batch_u8 = {{}, ~0ul, ~0u};
constinit batch_t<u16> batch_u16 = {{}, ~0ul, ~0u};
constinit batch_t<u32> batch_u32 = {{}, ~0ul, ~0u};
constinit batch_t<u64> batch_u64 = {{}, ~0ul, ~0u};
// The published HalfSipHash starting state with a zero key.
constinit fast_pool_t irq_randomness = {{0, 0, 0x6c796765, 0x74656462}, 0, 0, {}};
// Moves from CRNG_EMPTY through CRNG_EARLY to CRNG_READY; one large credit can skip the middle
// step.
constinit crng_state_t crng_init = CRNG_EMPTY;
DEFINE_STATIC_KEY_FALSE(crng_is_ready);
constinit delayed_work next_reseed = {};
constinit int urandom_warnings_missed = 0;
constinit int urandom_warnings_left = 10;
constinit int ratelimit_disable = 0;

} // namespace random_state

using namespace random_state;

module_param_named("random.", ratelimit_disable, ratelimit_disable, int, 0644);

namespace {

// A zeroed hash context is not a valid BLAKE2s start, so pool_start sets it up at first use,
// whichever source comes first.
constinit bool input_pool_started = false;
constinit bool trust_cpu = true;
constinit bool trust_bootloader = true;
// Cleared once the uptime reaches twice CRNG_RESEED_INTERVAL; from then on crng_reseed_interval no
// longer reads the clock.
constinit bool early_boot = true;
constinit bool reseed_work_ready = false;
constinit bool fast_pool_timer_ready = false;

RAW_NOTIFIER_HEAD(random_ready_notifier);
// Held while the chain runs and while execute_with_initialized_rng tests readiness and registers,
// so no callback is lost between the two.
DEFINE_SPINLOCK(random_ready_notifier_lock);
DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
constinit fasync_struct *fasync = nullptr;

// The cycle counter: the low word of the time base.
unsigned long random_get_entropy() { return static_cast<unsigned long>(get_tb()); }

// The static key is enabled later than the state changes, from a work item or from random_init.
// crng_init covers the time between.
bool crng_ready() { return static_branch_likely(&crng_is_ready) || crng_init >= CRNG_READY; }

void pool_start()
{
    if (!input_pool_started) {
        blake2s_init(&input_pool.hash, BLAKE2S_HASH_SIZE);
        input_pool_started = true;
    }
}

// Callers hold input_pool.lock, which also protects the one-time setup in pool_start.
void _mix_pool_bytes(const void *buf, size_t len)
{
    pool_start();
    blake2s_update(&input_pool.hash, static_cast<const u8 *>(buf), len);
}

// One ChaCha block from the key with a zero counter and nonce: its first 32 bytes replace the
// key, up to 32 of the rest go to the caller, and the block is wiped.
void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data,
                           size_t random_data_len)
{
    u8 first_block[CHACHA_BLOCK_SIZE];
    chacha_init_consts(chacha_state);
    // ChaCha takes its key as little-endian words, so they are assembled by hand: bytes 01 02 03
    // 04 become 0x04030201 whatever the machine's byte order.
    for (unsigned i = 0; i < 8; i++)
        chacha_state[4 + i] = u32(key[4 * i]) | u32(key[4 * i + 1]) << 8 | u32(key[4 * i + 2]) << 16 |
                              u32(key[4 * i + 3]) << 24;
    for (unsigned i = 12; i < 16; i++)
        chacha_state[i] = 0;
    chacha_block_generic(chacha_state, first_block, 20);
    // random_data_len must not exceed 32, the part of the 64-byte block left after the new key.
    // The old key is gone before the output is used, so a key read later can't reproduce it.
    // random_data may point into chacha_state, as the block is already computed.
    memcpy(key, first_block, CHACHA_KEY_SIZE);
    memcpy(random_data, first_block + CHACHA_KEY_SIZE, random_data_len);
    memzero_explicit(first_block, sizeof(first_block));
}

// The state for one output request.  Before readiness the base key serves every request (taken
// from the pool first while nothing has been extracted); after it the processor's own key,
// renewed from the base key whenever the base generation moved.
void crng_make_state(u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data, size_t random_data_len)
{
    unsigned long flags;
    if (!crng_ready()) {
        spin_lock_irqsave(&base_crng.lock, flags);
        // Readiness is tested again under the lock because crng_reseed sets it there. A request
        // that finds it changed goes on to the path for a ready generator.
        bool ready = crng_ready();
        if (!ready) {
            // While the state is empty, each request takes a fresh key from the pool.
            // extract_entropy takes input_pool.lock inside base_crng.lock, so taking them the
            // other way round could deadlock.
            if (crng_init == CRNG_EMPTY)
                extract_entropy(base_crng.key, sizeof(base_crng.key));
            crng_fast_key_erasure(base_crng.key, chacha_state, random_data, random_data_len);
        }
        spin_unlock_irqrestore(&base_crng.lock, flags);
        if (!ready)
            return;
    }
    // Interrupts stay off so that a handler asking for random bytes can't use crngs.key halfway
    // through its replacement.
    local_irq_save(flags);
    if (READ_ONCE(crngs.generation) != READ_ONCE(base_crng.generation)) {
        spin_lock(&base_crng.lock);
        // The processor's key is itself output of an erasure step, so the base key moves on too
        // and no longer yields the key just handed out.
        crng_fast_key_erasure(base_crng.key, chacha_state, crngs.key, sizeof(crngs.key));
        crngs.generation = base_crng.generation;
        spin_unlock(&base_crng.lock);
    }
    crng_fast_key_erasure(crngs.key, chacha_state, random_data, random_data_len);
    local_irq_restore(flags);
}

void chacha_next_block(u32 state[CHACHA_STATE_WORDS], u8 *out)
{
    chacha_block_generic(state, out, 20);
    if (state[12] == 0) // the 64-bit block counter: carry into the high word
        ++state[13];
}

void _get_random_bytes(void *buf, size_t len)
{
    if (!len)
        return;
    u32 chacha_state[CHACHA_STATE_WORDS];
    u8 tmp[CHACHA_BLOCK_SIZE];
    // The first block spends 32 bytes on the new key and leaves up to 32 for the caller. For len
    // 100 the pieces are 32 bytes, one whole block of 64, and 4 bytes through tmp. The later
    // blocks use higher counter values, so none repeats the block that held the new key.
    size_t first = len < 32 ? len : 32;
    auto *out = static_cast<u8 *>(buf);
    crng_make_state(chacha_state, out, first);
    len -= first;
    out += first;
    while (len) {
        if (len < CHACHA_BLOCK_SIZE) {
            chacha_next_block(chacha_state, tmp);
            memcpy(out, tmp, len);
            memzero_explicit(tmp, sizeof(tmp));
            break;
        }
        chacha_next_block(chacha_state, out);
        len -= CHACHA_BLOCK_SIZE;
        out += CHACHA_BLOCK_SIZE;
    }
    memzero_explicit(chacha_state, sizeof(chacha_state));
}

// Inlined into each typed form (one symbol per form).
template <typename T> __always_inline T get_random_batched(batch_t<T> *batch)
{
    T ret;
    // Before readiness nothing is batched, so numbers made from an early key are not kept and
    // served later.
    if (!crng_ready()) {
        _get_random_bytes(&ret, sizeof(ret));
        return ret;
    }
    unsigned long flags;
    local_irq_save(flags);
    // The generation is noted before the refill. If a reseed lands in between, the batch carries
    // the older number and is discarded at the next draw.
    unsigned long next_gen = READ_ONCE(base_crng.generation);
    constexpr unsigned entries = sizeof(batch->entropy) / sizeof(T);
    if (batch->position >= entries || next_gen != batch->generation) {
        _get_random_bytes(batch->entropy, sizeof(batch->entropy));
        batch->position = 0;
        batch->generation = next_gen;
    }
    ret = batch->entropy[batch->position];
    // A served entry is cleared, so memory no longer holds a number already given out.
    batch->entropy[batch->position] = 0;
    ++batch->position;
    local_irq_restore(flags);
    return ret;
}

// The HalfSipHash permutation (one SipRound on 32-bit words).
void hsiphash_permutation(u32 &a, u32 &b, u32 &c, u32 &d)
{
    a += b;
    b = rol32(b, 5);
    b ^= a;
    a = rol32(a, 16);
    c += d;
    d = rol32(d, 8);
    d ^= c;
    a += d;
    d = rol32(d, 7);
    d ^= a;
    c += b;
    b = rol32(b, 13);
    b ^= c;
    c = rol32(c, 16);
}

// Each word goes into the last state word, then one permutation, then into the first.
void fast_mix(u32 s[4], u32 v1, u32 v2)
{
    const u32 words[2] = {v1, v2};
    for (u32 w : words) {
        s[3] ^= w;
        hsiphash_permutation(s[0], s[1], s[2], s[3]);
        s[0] ^= w;
    }
}

// Enabling a static key patches code and may sleep, so it is left to a work item: credits also
// come from timer callbacks.
void crng_set_ready(work_item *) { static_branch_enable(&crng_is_ready); }
DECLARE_WORK(set_ready_work, crng_set_ready);

void crng_publish_generation(unsigned long generation)
{
    // The first word of the 64-bit field (its high half on this big-endian machine): 0 means
    // the page's generation is not valid.
    auto *word = reinterpret_cast<u32 *>(&vdso_rng_page->generation);
    // Adding 1 makes the first generation, 0, appear as 1, distinct from the invalid mark.
    __atomic_store_n(word, u32(generation + 1), __ATOMIC_RELEASE);
}

void _credit_init_bits(size_t bits)
{
    if (!bits)
        return;
    // Clamping first keeps orig + add from overflowing, however large the caller's count is.
    unsigned add = bits < POOL_BITS ? unsigned(bits) : POOL_BITS;
    unsigned orig = __atomic_load_n(&input_pool.init_bits, __ATOMIC_RELAXED), next;
    // A failed exchange reloads orig and tries again. As long as the count only grows, a single
    // caller sees it cross a threshold, so the steps for readiness run once: at 250 bits, a credit
    // of 10 crosses the 256 mark, and later callers start from above it.
    do {
        next = orig + add < POOL_BITS ? orig + add : POOL_BITS;
    } while (!__atomic_compare_exchange_n(&input_pool.init_bits, &orig, next, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    if (orig < POOL_READY_BITS && next >= POOL_READY_BITS) {
        // The reseed comes first, so the notifiers and waiters below find crng_ready() true and a
        // key drawn from the credited pool.
        crng_reseed(nullptr); // sets the ready state
        if (static_key_initialized && system_unbound_wq)
            queue_work(system_unbound_wq, &set_ready_work);
        unsigned long flags;
        spin_lock_irqsave(&random_ready_notifier_lock, flags);
        // The callbacks run under a spinlock with interrupts off, so they must not sleep.
        raw_notifier_call_chain(&random_ready_notifier, 0, nullptr);
        spin_unlock_irqrestore(&random_ready_notifier_lock, flags);
        // Set after crng_reseed has published a generation, so a reader that sees this flag also
        // finds the page's generation valid.
        __atomic_store_n(&vdso_rng_page->is_ready, u8(1), __ATOMIC_RELEASE);
        wake_up_interruptible(&crng_init_wait);
        kill_fasync(&fasync, SIGPOLL, POLL_IN); // SIGIO
        pr_notice("random: crng init done\n");
        if (urandom_warnings_missed)
            pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n", urandom_warnings_missed);
    } else if (orig < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
        unsigned long flags;
        spin_lock_irqsave(&base_crng.lock, flags);
        // The early key ends the extraction at every request. Testing under the lock keeps a ready
        // state set meanwhile from being pulled back to CRNG_EARLY.
        if (crng_init == CRNG_EMPTY) {
            extract_entropy(base_crng.key, sizeof(base_crng.key));
            crng_init = CRNG_EARLY;
        }
        spin_unlock_irqrestore(&base_crng.lock, flags);
    }
}

void add_timer_randomness(timer_rand_state *state, unsigned int num)
{
    unsigned long entropy = random_get_entropy(), now = jiffies, flags;
    if (in_hardirq()) {
        // In a hard interrupt the sample goes to the interrupt pool, which needs neither
        // input_pool.lock nor a BLAKE2s update; mix_interrupt_randomness passes it on later.
        fast_mix(irq_randomness.pool, u32(entropy), num);
    } else {
        spin_lock_irqsave(&input_pool.lock, flags);
        _mix_pool_bytes(&entropy, sizeof(entropy));
        _mix_pool_bytes(&num, sizeof(num));
        spin_unlock_irqrestore(&input_pool.lock, flags);
    }
    if (crng_ready())
        return;
    // The estimate is the smallest of the first, second and third differences between event times,
    // so a steady rhythm earns nothing. With last_time 100, last_delta 10, last_delta2 2 and an
    // event at 116, the differences are 16, 6 and 4; 4 halves to 2, and fls gives 2 bits.
    long delta = long(now - state->last_time);
    state->last_time = now;
    long delta2 = delta - state->last_delta;
    state->last_delta = delta;
    long delta3 = delta2 - state->last_delta2;
    state->last_delta2 = delta2;
    delta = delta < 0 ? -delta : delta;
    delta2 = delta2 < 0 ? -delta2 : delta2;
    delta3 = delta3 < 0 ? -delta3 : delta3;
    long d = delta < delta2 ? delta : delta2;
    d = d < delta3 ? d : delta3;
    unsigned bits = unsigned(fls(unsigned(d >> 1)));
    if (bits > 11)
        bits = 11;
    if (in_hardirq()) {
        // The credit is expressed as interrupt counts, 64 to a bit. One less is added because
        // add_interrupt_randomness counts one itself: 3 bits add 191, and 192 / 64 is 3. Zero bits
        // add nothing.
        unsigned add = bits * 64;
        irq_randomness.count += (add > 1 ? add : 1) - 1;
    } else {
        _credit_init_bits(bits);
    }
}

int parse_trust_cpu(char *arg) { return kstrtobool(arg, &trust_cpu); }
int parse_trust_bootloader(char *arg) { return kstrtobool(arg, &trust_bootloader); }

// The jitter collector's timer: a counter reading into the pool, and a credited bit every
// samples-per-bit firings.
struct entropy_timer_state {
    // The latest reading of the collecting loop, which mixes it in itself; the timer callback
    // takes its own reading.
    unsigned long entropy;
    timer_list timer;
    unsigned int samples, samples_per_bit;
};

void entropy_timer(timer_list *t)
{
    // The timer is embedded in a state on the stack of try_to_generate_entropy, so that frame must
    // outlive the callback.
    auto *state = container_of(t, entropy_timer_state, timer);
    unsigned long entropy = random_get_entropy();
    mix_pool_bytes(&entropy, sizeof(entropy));
    if (++state->samples % state->samples_per_bit == 0)
        credit_init_bits(1);
}

} // namespace

namespace random_state {

void mix_pool_bytes(const void *buf, size_t len)
{
    unsigned long flags;
    spin_lock_irqsave(&input_pool.lock, flags);
    _mix_pool_bytes(buf, len);
    spin_unlock_irqrestore(&input_pool.lock, flags);
}

// out = the 32-byte BLAKE2s of in keyed as keyed is (its key block already compressed).
static void extract_keyed_hash(u8 out[BLAKE2S_HASH_SIZE], const blake2s_context *keyed, const void *in, size_t inlen)
{
    // Working on a copy keeps the prepared state reusable. The input must not be empty: BLAKE2s
    // marks its last block, and without a message the key block, already compressed unmarked,
    // would have been the last.
    blake2s_context state = *keyed;
    blake2s_update(&state, static_cast<const u8 *>(in), inlen);
    blake2s_final(&state, out);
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
    // No processor seed instruction: the block is counter readings.
    for (auto &w : block.rdseed)
        w = random_get_entropy();

    unsigned long flags;
    // Taking the digest and re-keying share one lock hold, so two extractions can't get the same
    // seed.
    spin_lock_irqsave(&input_pool.lock, flags);
    pool_start();
    blake2s_final(&input_pool.hash, seed);
    // The 32-byte hashes keyed with the seed all begin with the same compression of the key
    // block: it is done once, and each such hash starts from a copy of its state.
    blake2s_context keyed;
    blake2s_init_key(&keyed, BLAKE2S_HASH_SIZE, seed, sizeof(seed));
    blake2s_compress_generic(&keyed, keyed.buf, 1, BLAKE2S_BLOCK_SIZE);
    // blake2s_init_key leaves the key block in the buffer as pending input. Marking the buffer
    // empty keeps it from being compressed a second time.
    keyed.buflen = 0;
    // Counter 0 makes the pool's next key and output chunks start at 1, so output and pool key
    // come from different inputs.
    block.counter = 0;
    extract_keyed_hash(next_key, &keyed, &block, sizeof(block));
    blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
    spin_unlock_irqrestore(&input_pool.lock, flags);
    memzero_explicit(next_key, sizeof(next_key));

    // Output depends on local data alone, so it is made after the lock is dropped. A len of 0
    // gives no output but still re-keys the pool.
    auto *out = static_cast<u8 *>(buf);
    while (len) {
        size_t i = len < BLAKE2S_HASH_SIZE ? len : BLAKE2S_HASH_SIZE;
        ++block.counter;
        // BLAKE2s includes the digest length in its parameters, so the prepared state fits only
        // 32-byte chunks. A len of 40 takes one chunk from it and the last 8 bytes from a complete
        // blake2s call.
        if (i == BLAKE2S_HASH_SIZE)
            extract_keyed_hash(out, &keyed, &block, sizeof(block));
        else
            blake2s(out, reinterpret_cast<u8 *>(&block), seed, i, sizeof(block), sizeof(seed));
        len -= i;
        out += i;
    }
    memzero_explicit(&keyed, sizeof(keyed));
    memzero_explicit(seed, sizeof(seed));
    memzero_explicit(&block, sizeof(block));
}

unsigned long crng_reseed_interval_at(long uptime)
{
    if (uptime >= long(CRNG_RESEED_INTERVAL / HZ) * 2)
        return CRNG_RESEED_INTERVAL;
    // Half the uptime, but at least one second: at 3 s the interval is 1 s, and at 20 s it is 10 s
    // if the cap above is not yet reached.
    unsigned long half = static_cast<unsigned long>(uptime / 2) * HZ;
    return half > HZ ? half : HZ;
}

unsigned long crng_reseed_interval()
{
    if (!early_boot)
        return CRNG_RESEED_INTERVAL;
    time64_t uptime = ktime_get_seconds();
    if (uptime >= time64_t(CRNG_RESEED_INTERVAL / HZ) * 2)
        early_boot = false;
    return crng_reseed_interval_at(long(uptime));
}

void crng_reseed(work_item *)
{
    // Without a workqueue, early in boot, only the key is replaced. Later each run queues the
    // next, which keeps the periodic reseeding going.
    if (system_unbound_wq) {
        // The work item is set up once, since repeating it could destroy the state of an item
        // already queued.
        if (!reseed_work_ready) {
            INIT_DELAYED_WORK(&next_reseed, crng_reseed);
            reseed_work_ready = true;
        }
        queue_delayed_work(system_unbound_wq, &next_reseed, crng_reseed_interval());
    }
    u8 key[CHACHA_KEY_SIZE];
    // Extracted before base_crng.lock is taken, which keeps the hashing out of that lock's hold.
    extract_entropy(key, sizeof(key));

    unsigned long flags;
    spin_lock_irqsave(&base_crng.lock, flags);
    memcpy(base_crng.key, key, sizeof(base_crng.key));
    unsigned long next_gen = base_crng.generation + 1;
    // ~0ul marks a holder without a key, so the count steps over it to 0. The first reseed also
    // goes from ~0ul to 0.
    if (next_gen == ~0ul)
        ++next_gen;
    WRITE_ONCE(base_crng.generation, next_gen);
    crng_publish_generation(next_gen);
    // Readiness is declared only after the key and its generation are in place.
    if (!static_branch_likely(&crng_is_ready))
        crng_init = CRNG_READY;
    spin_unlock_irqrestore(&base_crng.lock, flags);
    memzero_explicit(key, sizeof(key));
}

void credit_init_bits(size_t bits)
{
    if (!crng_ready())
        _credit_init_bits(bits);
}

void mix_interrupt_randomness(timer_list *t)
{
    fast_pool_t *fast_pool = container_of(t, fast_pool_t, mix);
    u32 pool[2];
    unsigned long flags;
    local_irq_save(flags);
    // Interrupts are off so that no handler changes the pool between this copy and the reset of
    // the count. Two of the four state words are passed on; the others stay behind as state that
    // the next round builds on.
    memcpy(pool, fast_pool->pool, sizeof(pool));
    unsigned count = fast_pool->count;
    // Zeroing the count also clears MIX_INFLIGHT, which allows add_interrupt_randomness to arm the
    // timer again.
    fast_pool->count = 0;
    fast_pool->last = jiffies;
    local_irq_restore(flags);
    mix_pool_bytes(pool, sizeof(pool));
    // One bit per 64 interrupts, held between 1 and 64: 1024 interrupts give 16 bits, and 30 give
    // 1.
    unsigned bits = (count & 0xffff) / 64;
    credit_init_bits(bits < 1 ? 1 : bits > 64 ? 64 : bits);
    memzero_explicit(pool, sizeof(pool));
}

unsigned int try_to_generate_entropy()
{
    // A result of 0 means the counter changes too rarely to be worth sampling. The loop below also
    // ends on a pending signal, so callers must test crng_ready() afterwards whatever the result.
    constexpr unsigned NUM_TRIAL_SAMPLES = 8192, MAX_SAMPLES_PER_BIT = 1000 / 15;
    entropy_timer_state stack = {};
    unsigned num_different = 0;
    unsigned long last = random_get_entropy();
    for (unsigned i = 0; i < NUM_TRIAL_SAMPLES - 1; ++i) {
        stack.entropy = random_get_entropy();
        if (stack.entropy != last)
            ++num_different;
        last = stack.entropy;
    }
    // The more readings differ, the fewer samples a bit costs: 8191 changes give 1 sample per bit
    // and 124 give 66, while 123 give 67, which is over the limit.
    stack.samples_per_bit = (NUM_TRIAL_SAMPLES + num_different) / (num_different + 1);
    if (stack.samples_per_bit > MAX_SAMPLES_PER_BIT)
        return 0;
    timer_setup(&stack.timer, entropy_timer, 0);
    while (!crng_ready() && !signal_pending(current)) {
        // One processor: the timer fires at the next tick here.
        if (!timer_pending(&stack.timer) && timer_delete_sync_try(&stack.timer) >= 0) {
            // entropy_timer does not re-arm itself; this loop does so once the earlier firing is
            // over.
            stack.timer.expires = jiffies;
            add_timer_on(&stack.timer, 0);
        }
        mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
        // Running other tasks between readings makes the time to the next one harder to predict.
        schedule();
        stack.entropy = random_get_entropy();
    }
    mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
    // Waits for a callback still running, because the timer lives in this stack frame.
    timer_delete_sync(&stack.timer);
    return stack.samples_per_bit;
}

} // namespace random_state

early_param("random.trust_cpu", parse_trust_cpu);
early_param("random.trust_bootloader", parse_trust_bootloader);

void get_random_bytes(void *buf, size_t len) { _get_random_bytes(buf, len); }

u8 get_random_u8() { return get_random_batched(&batch_u8); }
u16 get_random_u16() { return get_random_batched(&batch_u16); }
u32 get_random_u32() { return get_random_batched(&batch_u32); }
u64 get_random_u64() { return get_random_batched(&batch_u64); }

u32 __get_random_u32_below(u32 ceil)
{
    u32 rand = get_random_u32();
    if (!ceil)
        return rand;
    // The high word of the product lies between 0 and ceil - 1: for ceil 10 and rand 0x90000000
    // the product is 0x5A0000000, and the result is 5.
    u64 mult = u64(ceil) * rand;
    // Low words below 2^32 mod ceil would favour some results, so they are drawn again; for ceil
    // 10 that means below 6. The bound is smaller than ceil, so the costly division is skipped
    // when the low word is at least ceil.
    if (u32(mult) < ceil) {
        u32 bound = u32(-ceil) % ceil;
        while (u32(mult) < bound)
            mult = u64(ceil) * get_random_u32();
    }
    return u32(mult >> 32);
}

bool rng_is_initialized() { return crng_ready(); }

int wait_for_random_bytes()
{
    while (!crng_ready()) {
        try_to_generate_entropy();
        // Waits at most a second, then collects jitter again. A positive result means ready, 0 a
        // timeout, and a negative one a signal, which is passed to the caller.
        long ret = wait_event_interruptible_timeout(crng_init_wait, crng_ready(), long(HZ));
        if (ret)
            return ret > 0 ? 0 : int(ret);
    }
    return 0;
}

int execute_with_initialized_rng(notifier_block *nb)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&random_ready_notifier_lock, flags);
    // If the generator is ready, the callback runs at once and its result is ignored. Otherwise
    // registration happens before the lock is released, and so before the chain can run. Either
    // way the callback runs in atomic context.
    if (crng_ready())
        nb->callback(nb, 0, nullptr);
    else
        ret = raw_notifier_chain_register(&random_ready_notifier, nb);
    spin_unlock_irqrestore(&random_ready_notifier_lock, flags);
    return ret;
}

void add_device_randomness(const void *buf, size_t len)
{
    // The time of the call is mixed in along with the data, which helps when devices report
    // identical contents. Nothing is credited.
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
    // The seed is mixed in either way; trust_bootloader decides only whether its 8 bits per byte
    // are credited.
    mix_pool_bytes(buf, len);
    if (trust_bootloader)
        credit_init_bits(len * 8);
}

void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after)
{
    mix_pool_bytes(buf, len);
    credit_init_bits(entropy);
    // Once ready, or when the source claims no entropy, the caller is slowed to one sample per
    // reseed interval. Before that it returns at once, so the next sample can bring readiness
    // sooner. A kernel thread asked to stop does not sleep here.
    if (sleep_after && !((current->flags & PF_KTHREAD) && kthread_should_stop()) && (crng_ready() || !entropy))
        schedule_timeout_interruptible(long(crng_reseed_interval()));
}

void add_interrupt_randomness(int irq)
{
    fast_pool_t *fast_pool = &irq_randomness;
    pt_regs *regs = get_irq_regs();
    unsigned long entropy = random_get_entropy();
    unsigned long ip = regs ? instruction_pointer(regs) : reinterpret_cast<unsigned long>(__builtin_return_address(0));
    // The byte swap moves a small irq number into the top bits, away from the fast-changing low
    // bits of the address: irq 5 becomes 0x05000000.
    fast_mix(fast_pool->pool, u32(entropy), u32(ip) ^ __builtin_bswap32(u32(irq)));
    unsigned new_count = ++fast_pool->count;
    // A transfer to the input pool is already pending; this sample has still been mixed and
    // counted.
    if (new_count & MIX_INFLIGHT)
        return;
    // Waits for 1024 samples or for more than a second since the last transfer, whichever comes
    // first, so most interrupts pay only for fast_mix.
    if (new_count < 1024 && !time_is_before_jiffies(fast_pool->last + HZ))
        return;
    fast_pool->count |= MIX_INFLIGHT;
    if (!fast_pool_timer_ready) {
        timer_setup(&fast_pool->mix, mix_interrupt_randomness, 0);
        fast_pool_timer_ready = true;
    }
    if (!timer_pending(&fast_pool->mix)) {
        fast_pool->mix.expires = jiffies;
        add_timer_on(&fast_pool->mix, 0);
    }
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    static constinit unsigned char last_value = 0;
    static constinit timer_rand_state input_timer_state = {INITIAL_JIFFIES, 0, 0};
    // Key repeats carry nothing new.
    if (value == last_value)
        return;
    last_value = static_cast<unsigned char>(value);
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_disk_randomness(gendisk *disk)
{
    // disk->random stays null when rand_initialize_disk could not allocate it; such a disk simply
    // contributes nothing.
    if (!disk || !disk->random)
        return;
    add_timer_randomness(disk->random, 0x100 + MKDEV(unsigned(disk->major), unsigned(disk->first_minor)));
}

void rand_initialize_disk(gendisk *disk)
{
    auto *state = static_cast<timer_rand_state *>(kzalloc(sizeof(timer_rand_state), GFP_KERNEL));
    if (state) {
        state->last_time = INITIAL_JIFFIES;
        disk->random = state;
    }
}

void random_init_early(const char *command_line)
{
    unsigned long entropy[16];
    size_t longs, arch_bits = 0;
    for (size_t i = 0; i < 16; i += longs) {
        // The source may deliver fewer longs than asked for, so the index and arch_bits advance by
        // what it gave, and 0 ends the loop.
        longs = size_t(arch_get_random_seed_longs(entropy, 16 - i));
        if (!longs)
            break;
        mix_pool_bytes(entropy, longs * sizeof(long));
        arch_bits += longs * sizeof(long) * 8;
    }
    const char *names[] = {kernel_release(), kernel_version(), init_nodename};
    // These strings can be the same on many machines, so they are mixed in without credit.
    for (const char *n : names)
        mix_pool_bytes(n, strlen(n));
    mix_pool_bytes(command_line, strlen(command_line));
    // If an earlier credit already made the generator ready, a reseed carries the new input into
    // the key. Otherwise the processor's bits count only if trust_cpu is set.
    if (crng_ready())
        crng_reseed(nullptr);
    else if (trust_cpu)
        _credit_init_bits(arch_bits);
}

void random_init()
{
    u64 now = u64(ktime_get_real_ns());
    unsigned long entropy = random_get_entropy();
    mix_pool_bytes(&now, sizeof(now));
    mix_pool_bytes(&entropy, sizeof(entropy));
    add_device_randomness(nullptr, 0);
    // Readiness reached before static keys worked left the branch disabled in _credit_init_bits,
    // so it is enabled here. The reseed brings the clock readings above into the key.
    if (crng_ready()) {
        if (static_key_initialized)
            static_branch_enable(&crng_is_ready);
        crng_reseed(nullptr);
    }
    if (!entropy)
        pr_notice("Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}

// ---- The user faces -------------------------------------------------------------------------

namespace {

// After one block of a user copy: whether the copy ends (nothing left, a short copy, or a
// signal at a page boundary); at a page boundary others get the processor.
bool user_copy_stops(const iov_iter *iter, size_t copied, size_t block_size, size_t done)
{
    if (!iov_iter_count(iter) || copied != block_size)
        return true;
    // With 4096-byte pages and 64-byte blocks this happens after every 64th block, so long copies
    // can be interrupted while short ones complete.
    if (done % PAGE_SIZE == 0) {
        if (signal_pending(current))
            return true;
        cond_resched();
    }
    return false;
}

// Output for a user buffer: the first 32 bytes straight from the fast-key-erasure step (the
// key is already replaced should a later copy sleep forever), then ChaCha blocks.
ssize_t get_random_bytes_user(iov_iter *iter)
{
    if (!iov_iter_count(iter))
        return 0;
    u32 chacha_state[CHACHA_STATE_WORDS];
    u8 block[CHACHA_BLOCK_SIZE];
    size_t ret = 0, copied;
    // The 32 output bytes land in the key words of the state.
    crng_make_state(chacha_state, reinterpret_cast<u8 *>(&chacha_state[4]), CHACHA_KEY_SIZE);
    // A request of up to 32 bytes is answered from the erasure step alone. For a longer one those
    // 32 bytes are not output: they stay in the state as the key for the blocks that follow.
    if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
        ret = copy_to_iter(&chacha_state[4], CHACHA_KEY_SIZE, iter);
        goto out_zero_chacha;
    }
    for (;;) {
        chacha_next_block(chacha_state, block);
        copied = copy_to_iter(block, sizeof(block), iter);
        ret += copied;
        if (user_copy_stops(iter, copied, sizeof(block), ret))
            break;
    }
    memzero_explicit(block, sizeof(block));
out_zero_chacha:
    memzero_explicit(chacha_state, sizeof(chacha_state));
    // A partial copy returns its length; -EFAULT is left for a copy that moved nothing.
    return ret ? ssize_t(ret) : -EFAULT;
}

ssize_t write_pool_user(iov_iter *iter)
{
    u8 block[64];
    size_t ret = 0, copied;
    if (!iov_iter_count(iter))
        return 0;
    for (;;) {
        copied = copy_from_iter(block, sizeof(block), iter);
        ret += copied;
        // Bytes are mixed in as they arrive, even from a short copy. Nothing is credited here, so
        // plain writes to the devices can't make the generator ready.
        mix_pool_bytes(block, copied);
        if (user_copy_stops(iter, copied, sizeof(block), ret))
            break;
    }
    memzero_explicit(block, sizeof(block));
    return ret ? ssize_t(ret) : -EFAULT;
}

// At most 10 warnings a boot, at most 3 within 1000 jiffies.
bool urandom_warning_allowed()
{
    if (ratelimit_disable)
        return true;
    static constinit unsigned long window_start = 0;
    static constinit int in_window = 0;
    if (urandom_warnings_left <= 0) {
        // Suppressed warnings are counted for the message that _credit_init_bits prints at
        // readiness.
        ++urandom_warnings_missed;
        return false;
    }
    if (!in_window || time_after(jiffies, window_start + HZ)) {
        window_start = jiffies;
        in_window = 0;
    }
    if (in_window >= 3) {
        ++urandom_warnings_missed;
        return false;
    }
    ++in_window;
    --urandom_warnings_left;
    return true;
}

ssize_t urandom_read_iter(kiocb *, iov_iter *iter)
{
    // Opportunistically gather some jitter before the first read.
    if (!crng_ready())
        try_to_generate_entropy();
    if (!crng_ready() && urandom_warning_allowed())
        pr_notice("random: %s: uninitialized urandom read (%zu bytes read)\n", current->comm, iov_iter_count(iter));
    return get_random_bytes_user(iter);
}

ssize_t random_read_iter(kiocb *kiocb, iov_iter *iter)
{
    // Only the wait for readiness can block, so once ready a non-blocking read is treated like any
    // other.
    if (!crng_ready() && ((kiocb->ki_flags & IOCB_NOWAIT) || (kiocb->ki_filp->f_flags & O_NONBLOCK)))
        return -EAGAIN;
    int ret = wait_for_random_bytes();
    if (ret)
        return ret;
    return get_random_bytes_user(iter);
}

ssize_t random_write_iter(kiocb *, iov_iter *iter) { return write_pool_user(iter); }

unsigned int random_poll(struct file *file, poll_table *wait)
{
    // The caller joins the wait queue before the test, so a wakeup in between is not missed.
    // Before readiness only writing is announced, afterwards only reading.
    poll_wait(file, &crng_init_wait, wait);
    return crng_ready() ? POLLIN | POLLRDNORM : POLLOUT | POLLWRNORM;
}

int random_fasync(int fd, struct file *filp, int on) { return fasync_helper(fd, filp, on, &fasync); }

constexpr unsigned RNDGETENTCNT = 0x40045200, RNDADDTOENTCNT = 0x80045201, RNDADDENTROPY = 0x80085203,
                   RNDZAPENTCNT = 0x20005204, RNDCLEARPOOL = 0x20005206, RNDRESEEDCRNG = 0x20005207;

long random_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
    int *p = reinterpret_cast<int *>(arg);
    int ent_count;
    switch (cmd) {
    case RNDGETENTCNT:
        // The credited bits, not the entropy of the pool.
        ent_count = int(__atomic_load_n(&input_pool.init_bits, __ATOMIC_RELAXED));
        if (copy_to_user(p, &ent_count, sizeof(ent_count)))
            return -EFAULT;
        return 0;
    // Raises the count without adding any data, hence the capability check.
    case RNDADDTOENTCNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (copy_from_user(&ent_count, p, sizeof(int)))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        credit_init_bits(size_t(ent_count));
        return 0;
    case RNDADDENTROPY: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        int len;
        // The argument is two ints, the bits to credit and the length in bytes, followed by the
        // data. After both p++ steps p points at the data.
        if (copy_from_user(&ent_count, p++, sizeof(int)))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        if (copy_from_user(&len, p++, sizeof(int)))
            return -EFAULT;
        iov_iter iter;
        int err = import_ubuf(ITER_SOURCE, p, size_t(unsigned(len)), &iter);
        if (err)
            return err;
        ssize_t ret = write_pool_user(&iter);
        if (ret < 0)
            return ret;
        // Only a complete write credits anything.
        if (size_t(ret) != size_t(unsigned(len)))
            return -EFAULT;
        credit_init_bits(size_t(ent_count));
        return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        // No entropy count to clear: accepted for compatibility.
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return 0;
    case RNDRESEEDCRNG:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        // crng_reseed sets CRNG_READY by itself, so running it earlier would declare readiness
        // without the credited bits.
        if (!crng_ready())
            return -ENODATA;
        crng_reseed(nullptr);
        return 0;
    default:
        return -EINVAL;
    }
}

} // namespace

constinit const file_ops random_fops = {
    .llseek = noop_llseek,
    .read_iter = random_read_iter,
    .write_iter = random_write_iter,
    .poll = random_poll,
    .ioctl = random_ioctl,
    .compat_ioctl = random_ioctl,
    .fasync = random_fasync,
    .splice_write = iter_file_splice_write,
    .splice_read = copy_splice_read,
};

// Differs from random_fops in its read handler, which goes on even if the generator is not ready,
// and in having no poll. Writes and ioctls reach the same pool.
constinit const file_ops urandom_fops = {
    .llseek = noop_llseek,
    .read_iter = urandom_read_iter,
    .write_iter = random_write_iter,
    .ioctl = random_ioctl,
    .compat_ioctl = random_ioctl,
    .fasync = random_fasync,
    .splice_write = iter_file_splice_write,
    .splice_read = copy_splice_read,
};

long sys_getrandom(char *ubuf, size_t len, unsigned int flags)
{
    if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
        return -EINVAL;
    // The insecure form says nothing about the source; the historical random one is the same
    // output, and the two together make no sense.
    if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
        return -EINVAL;
    // GRND_INSECURE skips the wait and accepts output from before readiness; GRND_RANDOM changes
    // nothing here.
    if (!crng_ready() && !(flags & GRND_INSECURE)) {
        if (flags & GRND_NONBLOCK)
            return -EAGAIN;
        int ret = wait_for_random_bytes();
        if (ret)
            return ret;
    }
    iov_iter iter;
    int err = import_ubuf(ITER_DEST, ubuf, len, &iter);
    if (err)
        return err;
    return get_random_bytes_user(&iter);
}

long sys_getrandom(const pt_regs *regs)
{
    // PowerPC passes the first three system call arguments in registers 3 to 5.
    return sys_getrandom(reinterpret_cast<char *>(regs->gpr[3]), size_t(regs->gpr[4]), unsigned(regs->gpr[5]));
}

// ---- kernel/random ----------------------------------------------------------------------------

namespace {

// proc_dointvec works on int objects, so the constants are given storage as ints.
constinit int sysctl_poolsize = int(POOL_BITS);
constinit int sysctl_random_write_wakeup_bits = int(POOL_READY_BITS);
constinit int sysctl_random_min_urandom_seed = int(CRNG_RESEED_INTERVAL / HZ);
constinit u8 sysctl_bootid[16] = {};
DEFINE_SPINLOCK(bootid_spinlock);

// boot_id (data: the boot's identifier) or uuid (no data: a fresh one per read) as text.
int proc_do_uuid(const ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (write)
        return -EPERM;
    u8 tmp_uuid[16], *uuid = static_cast<u8 *>(table->data);
    if (!uuid) {
        uuid = tmp_uuid;
        generate_random_uuid(uuid);
    } else {
        spin_lock(&bootid_spinlock);
        // Byte 8 of a generated UUID holds the variant bits and is never zero, so zero there means
        // no identifier has been made yet. The lock makes the first reader create it and later
        // readers see the same one.
        if (!uuid[8])
            generate_random_uuid(uuid);
        spin_unlock(&bootid_spinlock);
    }
    // 36 characters of text and the terminating null.
    char uuid_string[37];
    snprintf(uuid_string, sizeof uuid_string, "%pU", uuid);
    // A temporary table entry lets proc_dostring handle offset and length for the local string.
    ctl_table fake_table = {.procname = nullptr, .data = uuid_string, .maxlen = 37, .mode = 0,
                            .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr};
    return proc_dostring(&fake_table, 0, buf, lenp, ppos);
}

// An integer that writes leave unchanged (the writes still succeed).
int proc_do_rointvec(const ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    // Moving the position by the whole length makes the input look consumed, so a writer does not
    // retry.
    if (write) {
        *ppos += loff_t(*lenp);
        return 0;
    }
    return proc_dointvec(table, 0, buf, lenp, ppos);
}

// entropy_avail points straight at the live credit count. The two entries with mode 0644 use
// proc_do_rointvec, so a write to them succeeds without effect.
constinit const ctl_table random_table[] = {
    {.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "entropy_avail", .data = &input_pool.init_bits, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "write_wakeup_threshold", .data = &sysctl_random_write_wakeup_bits, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_do_rointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "urandom_min_reseed_secs", .data = &sysctl_random_min_urandom_seed, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_do_rointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "boot_id", .data = &sysctl_bootid, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid,
     .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "uuid", .data = nullptr, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid,
     .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

} // namespace

int random_sysctls_init()
{
    register_sysctl_init("kernel/random", random_table);
    return 0;
}
device_initcall(random_sysctls_init);

} // namespace vorel
