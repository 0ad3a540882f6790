// The random generator on the booted kernel with a scripted cycle counter: the first
// extraction against python3's keyed BLAKE2s and the output before readiness against
// openssl's ChaCha20 keystream (both run as black boxes); crediting through the early and the
// ready step with each effect of readiness; a reseed renewing the processor's key, the batches
// and the vDSO page's generation; interrupt accounting; the jitter collector's cut-off; the
// reseed intervals; the timer-based estimate of a disk source; the bounded output.
#include "drivers/char/random_state.h"
#include "tests/shared/chacha20_oracle.h"
#include "tests/shared/printk_capture.h"
#include "tests/shared/wq_env.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <asm/reg.h>
#include <hosted/clock.h>
#include <vorel/blkdev.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/notifier.h>
#include <vorel/random.h>
#include <vorel/slab.h>
#include <vorel/vdso_datapage.h>


using namespace vorel;
using namespace vorel::random_state;
using oracle::ossl_chacha20;
using oracle::run;

namespace {

std::string hex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        u8 b = static_cast<const u8 *>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// python3's BLAKE2s-256 of data (hex), keyed when key is not empty.
std::string py_blake2s(const std::string &data_hex, const std::string &key_hex = "")
{
    return run("timeout 60 python3 -c \"import hashlib,sys; print(hashlib.blake2s(bytes.fromhex('" + data_hex +
               "'), key=bytes.fromhex('" + key_hex + "')).hexdigest())\"");
}

// The scripted cycle counter: every read returns the next value of the script (the last one
// repeats), and the reads are recorded.
std::vector<u32> script;
size_t script_at = 0;
std::vector<u32> reads;
void scripted_read()
{
    u32 v = script.empty() ? 0 : script[script_at < script.size() ? script_at : script.size() - 1];
    script_at++;
    reads.push_back(v);
    hosted_tb_write_lower(v);
}
void script_counter(std::vector<u32> values)
{
    script = std::move(values);
    script_at = 0;
    reads.clear();
    hosted_tb_read_hook = scripted_read;
}

int notified = 0;
int ready_cb(notifier_block *, unsigned long, void *)
{
    notified++;
    return 0;
}

u32 page_word() { return reinterpret_cast<u32 *>(&vdso_rng_page->generation)[0]; }

// Back to an empty generator over a pool that has seen exactly the bytes given.
void reset_generator(const std::string &pool_bytes)
{
    mix_pool_bytes("", 0); // the pool's first use happened
    blake2s_init(&input_pool.hash, BLAKE2S_HASH_SIZE);
    mix_pool_bytes(pool_bytes.data(), pool_bytes.size());
    input_pool.init_bits = 0;
    crng_init = CRNG_EMPTY;
    if (static_key_enabled(&crng_is_ready))
        static_key_disable(&crng_is_ready.key);
    base_crng.generation = ~0ul;
    crngs.generation = ~0ul;
    batch_u32.position = ~0u;
    batch_u8.position = ~0u;
    vdso_rng_page->generation = 0;
    vdso_rng_page->is_ready = 0;
    urandom_warnings_missed = 0;
    urandom_warnings_left = 10;
}

struct random_gen : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        test_log::clear();
    }
    void TearDown() override { hosted_tb_read_hook = nullptr; }
};

} // namespace

// The first extraction is keyed BLAKE2s(seed = the pool's digest, block of eight counter
// readings and the counter 1); output before readiness is bytes 32-63 of that key's ChaCha20
// block, and the base key becomes bytes 0-31.
TEST_F(random_gen, the_first_extraction_and_early_output_match_blake2s_and_chacha20)
{
    reset_generator("abc");
    std::vector<u32> counter;
    for (u32 i = 0; i < 16; i++)
        counter.push_back(0x1000 + 7 * i);
    script_counter(counter);
    u8 out[32];
    get_random_bytes(out, sizeof out);
    hosted_tb_read_hook = nullptr;
    ASSERT_GE(reads.size(), 8u);
    u8 block[36];
    std::memcpy(block, reads.data(), 32);
    u32 one = 1;
    std::memcpy(block + 32, &one, 4);

    std::string seed = py_blake2s(hex("abc", 3));
    ASSERT_EQ(seed.size(), 64u);
    std::string key = py_blake2s(hex(block, sizeof block), seed);
    ASSERT_EQ(key.size(), 64u);
    std::string stream = ossl_chacha20(key, 64);
    ASSERT_EQ(stream.size(), 128u) << stream;
    EXPECT_EQ(hex(out, 32), stream.substr(64));
    EXPECT_EQ(hex(base_crng.key, 32), stream.substr(0, 64));
    EXPECT_EQ(crng_init, CRNG_EMPTY); // using the pool does not change the state
}

// Each extraction re-keys the pool with keyed BLAKE2s(seed, block with counter 0) and outputs
// keyed BLAKE2s(seed, block with counter 1): the second extraction's seed is the digest of the
// empty pool keyed with the first one's next key.
TEST_F(random_gen, consecutive_extractions_rekey_the_pool_with_the_next_key)
{
    reset_generator("abc");
    std::vector<u32> counter;
    for (u32 i = 0; i < 32; i++)
        counter.push_back(0x2000 + 13 * i);
    script_counter(counter);
    u8 out1[32], out2[32];
    size_t first = 0, second = 0;
    {
        // Nothing may reach the pool between the two.
        unsigned long flags;
        local_irq_save(flags);
        extract_entropy(out1, sizeof out1);
        second = reads.size();
        extract_entropy(out2, sizeof out2);
        local_irq_restore(flags);
    }
    hosted_tb_read_hook = nullptr;
    ASSERT_GE(second, first + 8);
    ASSERT_GE(reads.size(), second + 8);
    auto block_hex = [](const u32 *words, u32 count) {
        u8 block[36];
        std::memcpy(block, words, 32);
        std::memcpy(block + 32, &count, 4);
        return hex(block, sizeof block);
    };

    std::string seed1 = py_blake2s(hex("abc", 3));
    std::string next_key1 = py_blake2s(block_hex(&reads[first], 0), seed1);
    EXPECT_EQ(hex(out1, 32), py_blake2s(block_hex(&reads[first], 1), seed1));
    std::string seed2 = py_blake2s("", next_key1);
    ASSERT_EQ(seed2.size(), 64u);
    EXPECT_EQ(hex(out2, 32), py_blake2s(block_hex(&reads[second], 1), seed2));
}

// 128 credited bits extract the base key (early state); 256 make the generator ready: the
// notifier runs, the vDSO page becomes ready with generation + 1, the message and the missed
// warnings' line are logged, a waiter returns; later credits change nothing.
TEST_F(random_gen, crediting_steps_and_the_effects_of_readiness)
{
    wq_test::run([] {
        reset_generator("credit");
        notifier_block nb = {};
        nb.callback = ready_cb;
        notified = 0;
        ASSERT_EQ(execute_with_initialized_rng(&nb), 0);
        credit_init_bits(0);
        EXPECT_EQ(input_pool.init_bits, 0u);
        credit_init_bits(127);
        EXPECT_EQ(crng_init, CRNG_EMPTY);
        credit_init_bits(1);
        EXPECT_EQ(crng_init, CRNG_EARLY);
        EXPECT_FALSE(rng_is_initialized());
        EXPECT_EQ(vdso_rng_page->is_ready, 0);
        urandom_warnings_missed = 2;
        credit_init_bits(1000); // clamped to what is left
        EXPECT_EQ(input_pool.init_bits, 256u);
        EXPECT_TRUE(rng_is_initialized());
        EXPECT_EQ(crng_init, CRNG_READY);
        EXPECT_EQ(notified, 1);
        EXPECT_EQ(vdso_rng_page->is_ready, 1);
        EXPECT_EQ(page_word(), u32(base_crng.generation + 1));
        EXPECT_EQ(base_crng.generation, 0ul);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("random: crng init done\n"), std::string::npos) << log;
        EXPECT_NE(log.find("random: 2 urandom warning(s) missed due to ratelimiting\n"), std::string::npos) << log;
        EXPECT_EQ(wait_for_random_bytes(), 0);
        // The static branch follows from the unbound workqueue.
        flush_workqueue(system_unbound_wq);
        EXPECT_TRUE(static_key_enabled(&crng_is_ready));
        credit_init_bits(5);
        EXPECT_EQ(input_pool.init_bits, 256u);
        // A notifier given after readiness runs at once.
        EXPECT_EQ(execute_with_initialized_rng(&nb), 0);
        EXPECT_EQ(notified, 2);
    });
}

// A reseed moves the base generation: the processor's key, every batch and the page's word
// follow at their next use.
TEST_F(random_gen, a_reseed_renews_the_key_the_batches_and_the_page)
{
    reset_generator("reseed");
    credit_init_bits(256);
    ASSERT_TRUE(rng_is_initialized());
    u8 buf[16];
    get_random_bytes(buf, sizeof buf);
    (void)get_random_u32();
    (void)get_random_u8();
    unsigned long gen = base_crng.generation;
    EXPECT_EQ(crngs.generation, gen);
    EXPECT_EQ(batch_u32.generation, gen);
    EXPECT_EQ(batch_u32.position, 1u);
    u8 key_before[32];
    std::memcpy(key_before, crngs.key, 32);
    u32 word_before = page_word();

    crng_reseed(nullptr);
    EXPECT_EQ(base_crng.generation, gen + 1);
    EXPECT_EQ(page_word(), u32(gen + 2));
    EXPECT_NE(page_word(), word_before);
    (void)get_random_u32();
    EXPECT_EQ(batch_u32.generation, gen + 1);
    EXPECT_EQ(batch_u32.position, 1u); // refilled, not continued
    get_random_bytes(buf, sizeof buf);
    EXPECT_EQ(crngs.generation, gen + 1);
    EXPECT_NE(std::memcmp(key_before, crngs.key, 32), 0);

    // The generation never takes the all-ones value.
    base_crng.generation = ~0ul - 1;
    crng_reseed(nullptr);
    EXPECT_EQ(base_crng.generation, 0ul);
    EXPECT_EQ(page_word(), 1u);
}

// An interrupt mixes into the fast pool; the pool goes to the input pool (one timer run) after
// 1024 interrupts or a second, crediting clamp(count / 64, 1, 64) bits.
TEST_F(random_gen, interrupts_credit_at_most_once_a_second_or_per_1024)
{
    reset_generator("irq");
    auto drain = [] {
        timer_delete_sync(&irq_randomness.mix);
        mix_interrupt_randomness(&irq_randomness.mix);
    };
    irq_randomness.count = 0;
    irq_randomness.last = jiffies;
    u32 pool_before = irq_randomness.pool[0];
    for (int i = 0; i < 1023; i++)
        add_interrupt_randomness(20);
    EXPECT_NE(irq_randomness.pool[0], pool_before);
    EXPECT_EQ(irq_randomness.count, 1023u);
    EXPECT_FALSE(timer_pending(&irq_randomness.mix));
    add_interrupt_randomness(20);
    EXPECT_TRUE(irq_randomness.count & MIX_INFLIGHT);
    EXPECT_TRUE(timer_pending(&irq_randomness.mix));
    // More interrupts while the mix is in flight only count.
    add_interrupt_randomness(20);
    drain();
    EXPECT_EQ(input_pool.init_bits, 1025u / 64);
    EXPECT_EQ(irq_randomness.count, 0u);

    // One interrupt more than a second after the last mix: 1 bit at least.
    irq_randomness.last = jiffies - HZ - 1;
    add_interrupt_randomness(21);
    EXPECT_TRUE(timer_pending(&irq_randomness.mix));
    drain();
    EXPECT_EQ(input_pool.init_bits, 1025u / 64 + 1);
    // At most 64 bits a mix.
    irq_randomness.count = 9000 | MIX_INFLIGHT;
    drain();
    EXPECT_EQ(input_pool.init_bits, 1025u / 64 + 1 + 64);
}

// The jitter collector reads the counter 8191 times: at most 123 changes (over 66 samples per
// bit) makes it give up; 124 changes give 66 samples per bit.
TEST_F(random_gen, the_jitter_collector_gives_up_on_a_coarse_counter)
{
    reset_generator("jitter");
    credit_init_bits(256); // ready: the collector's loop ends at once
    struct row {
        u32 changes;
        unsigned samples_per_bit;
    } rows[] = {{123, 0}, {124, 66}, {8191, 1}, {0, 0}};
    for (const row &r : rows) {
        std::vector<u32> v;
        for (u32 i = 0; i <= r.changes; i++)
            v.push_back(0x5000 + i);
        script_counter(v);
        EXPECT_EQ(try_to_generate_entropy(), r.samples_per_bit) << r.changes;
        hosted_tb_read_hook = nullptr;
    }
}

// 1 s until the uptime reaches 2 s, then half the uptime, and 60 s from 120 s on.
TEST_F(random_gen, reseed_intervals_follow_the_uptime)
{
    struct row {
        long uptime;
        unsigned long interval;
    } rows[] = {{0, 1000}, {1, 1000}, {3, 1000}, {4, 2000}, {10, 5000}, {119, 59000}, {120, 60000}, {5000, 60000}};
    for (const row &r : rows)
        EXPECT_EQ(crng_reseed_interval_at(r.uptime), r.interval) << r.uptime;
}

// A disk source's estimate: the smallest of the three differences of its event times, halved,
// as a bit length (at most 11); a disk without timing state is no source.
TEST_F(random_gen, disk_completions_credit_the_timing_estimate)
{
    reset_generator("disk");
    gendisk disk = {};
    disk.major = 8;
    rand_initialize_disk(&disk);
    ASSERT_NE(disk.random, nullptr);
    struct row {
        long delta, last_delta, last_delta2;
        unsigned bits;
    } rows[] = {
        {100, 0, 0, 6},     // differences 100, 100, 100: the bit length of 50
        {1, 0, 0, 0},       // under 2: nothing
        {100000, 0, 0, 11}, // at most 11
        {100, 100, 0, 0},   // the second difference is 0
        {100, 40, 40, 4},   // 100, 60, 20: the bit length of 10
    };
    for (const row &r : rows) {
        unsigned before = input_pool.init_bits;
        disk.random->last_time = jiffies - static_cast<unsigned long>(r.delta);
        disk.random->last_delta = r.last_delta;
        disk.random->last_delta2 = r.last_delta2;
        add_disk_randomness(&disk);
        EXPECT_EQ(input_pool.init_bits - before, r.bits) << r.delta;
    }
    gendisk plain = {};
    unsigned before = input_pool.init_bits;
    add_disk_randomness(&plain);
    add_disk_randomness(nullptr);
    EXPECT_EQ(input_pool.init_bits, before);
    kfree(disk.random);
}

// Bounded values: below 1 is always 0, below 0 is the full range; a bound's values stay below
// it and cover it.
TEST_F(random_gen, bounded_output)
{
    bool high = false;
    for (int i = 0; i < 2000; i++) {
        EXPECT_EQ(__get_random_u32_below(1), 0u);
        high = high || __get_random_u32_below(0) >= 0x80000000u;
    }
    EXPECT_TRUE(high);
    bool seen[7] = {};
    for (int i = 0; i < 2000; i++) {
        u32 v = __get_random_u32_below(7);
        ASSERT_LT(v, 7u);
        seen[v] = true;
    }
    for (bool s : seen)
        EXPECT_TRUE(s);
    u8 none = 0x5a;
    get_random_bytes(&none, 0);
    EXPECT_EQ(none, 0x5a);
}
