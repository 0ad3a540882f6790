// 64-bit atomics by interrupt exclusion, and dec-and-lock.  An interrupt made pending before an
// operation must be taken only at the operation's restore, after the update, and not at all
// when interrupts were already off; the whole machine state comes back as it was.
#include "shared/irq_source.h"
#include <random>
#include <vector>

#include <hosted/irq.h>
#include <vorel/atomic64.h>
#include <vorel/irqflags.h>
#include <vorel/spinlock.h>

using namespace vorel;

namespace {

// Both tests and the interrupt handler use this one object: the handler captures nothing, so it
// can reach the value only at file scope.
atomic64_t counter;
// Gains one entry for each external interrupt taken, holding the counter as the handler found it.
// Its size therefore tells whether the interrupt ran, and its contents tell when.
std::vector<int64_t> seen_by_handler;

struct pending_interrupt : testing::Test {
    void SetUp() override
    {
        seen_by_handler.clear();
        // The handler lowers the line itself. Left raised, the interrupt would still be pending
        // after the handler returned, and the tests that expect exactly one entry could not hold.
        test_irq::set_external([](pt_regs *) {
            seen_by_handler.push_back(counter.counter);
            hosted_set_external_level(false);
        });
    }
    // Removes the handler so that a later test's interrupt does not append to the vector.
    void TearDown() override { test_irq::set_external(nullptr); }
};

// Each operation with its effect on a plain value: the new value and the value returned.
struct op64 {
    const char *name;
    // One signature for all operations, so a single loop can drive the table. Operations without a
    // result return 0 here, and their want_ret gives 0 to match.
    s64 (*run)(atomic64_t *v, s64 a);
    s64 (*want_new)(s64 old, s64 a);
    s64 (*want_ret)(s64 old, s64 a);
};

// Adds as unsigned because signed overflow is undefined in C++. With x = 0x7fffffffffffffff and y
// = 1 it yields 0x8000000000000000, the wrapped value expected of the operations.
s64 wadd(s64 x, s64 y) { return s64(u64(x) + u64(y)); }
s64 wsub(s64 x, s64 y) { return s64(u64(x) - u64(y)); }

// "cmpxchg hit" passes the current value as the expected one, so the store happens; "cmpxchg miss"
// passes the value plus one, which differs even after wrapping, so nothing is stored. The
// fetch_add_unless pair picks its two outcomes the same way. dec_if_positive returns the old value
// less one even when it stores nothing: 5 gives 4 and stores 4, 0 gives -1 and stays 0. The most
// negative value is the exception, returned as it is.
const op64 ops[] = {
    {"add", [](atomic64_t *v, s64 a) { generic_atomic64_add(a, v); return s64(0); }, wadd, [](s64, s64) { return s64(0); }},
    {"sub", [](atomic64_t *v, s64 a) { generic_atomic64_sub(a, v); return s64(0); }, wsub, [](s64, s64) { return s64(0); }},
    {"and", [](atomic64_t *v, s64 a) { generic_atomic64_and(a, v); return s64(0); }, [](s64 o, s64 a) { return o & a; }, [](s64, s64) { return s64(0); }},
    {"or", [](atomic64_t *v, s64 a) { generic_atomic64_or(a, v); return s64(0); }, [](s64 o, s64 a) { return o | a; }, [](s64, s64) { return s64(0); }},
    {"xor", [](atomic64_t *v, s64 a) { generic_atomic64_xor(a, v); return s64(0); }, [](s64 o, s64 a) { return o ^ a; }, [](s64, s64) { return s64(0); }},
    {"add_return", [](atomic64_t *v, s64 a) { return generic_atomic64_add_return(a, v); }, wadd, wadd},
    {"sub_return", [](atomic64_t *v, s64 a) { return generic_atomic64_sub_return(a, v); }, wsub, wsub},
    {"fetch_add", [](atomic64_t *v, s64 a) { return generic_atomic64_fetch_add(a, v); }, wadd, [](s64 o, s64) { return o; }},
    {"fetch_sub", [](atomic64_t *v, s64 a) { return generic_atomic64_fetch_sub(a, v); }, wsub, [](s64 o, s64) { return o; }},
    {"fetch_and", [](atomic64_t *v, s64 a) { return generic_atomic64_fetch_and(a, v); }, [](s64 o, s64 a) { return o & a; }, [](s64 o, s64) { return o; }},
    {"fetch_or", [](atomic64_t *v, s64 a) { return generic_atomic64_fetch_or(a, v); }, [](s64 o, s64 a) { return o | a; }, [](s64 o, s64) { return o; }},
    {"fetch_xor", [](atomic64_t *v, s64 a) { return generic_atomic64_fetch_xor(a, v); }, [](s64 o, s64 a) { return o ^ a; }, [](s64 o, s64) { return o; }},
    {"xchg", [](atomic64_t *v, s64 a) { return generic_atomic64_xchg(v, a); }, [](s64, s64 a) { return a; }, [](s64 o, s64) { return o; }},
    {"set", [](atomic64_t *v, s64 a) { generic_atomic64_set(v, a); return s64(0); }, [](s64, s64 a) { return a; }, [](s64, s64) { return s64(0); }},
    {"read", [](atomic64_t *v, s64) { return generic_atomic64_read(v); }, [](s64 o, s64) { return o; }, [](s64 o, s64) { return o; }},
    {"dec_if_positive", [](atomic64_t *v, s64) { return generic_atomic64_dec_if_positive(v); },
     [](s64 o, s64) { return o > 0 ? o - 1 : o; },
     [](s64 o, s64) { return o == s64(0x8000000000000000ULL) ? o : wsub(o, 1); }},
    {"cmpxchg hit", [](atomic64_t *v, s64 a) { return generic_atomic64_cmpxchg(v, v->counter, a); }, [](s64, s64 a) { return a; }, [](s64 o, s64) { return o; }},
    {"cmpxchg miss", [](atomic64_t *v, s64 a) { return generic_atomic64_cmpxchg(v, wadd(v->counter, 1), a); }, [](s64 o, s64) { return o; }, [](s64 o, s64) { return o; }},
    {"fetch_add_unless other", [](atomic64_t *v, s64 a) { return generic_atomic64_fetch_add_unless(v, a, wadd(v->counter, 1)); }, wadd, [](s64 o, s64) { return o; }},
    {"fetch_add_unless equal", [](atomic64_t *v, s64 a) { return generic_atomic64_fetch_add_unless(v, a, v->counter); }, [](s64 o, s64) { return o; }, [](s64 o, s64) { return o; }},
};

} // namespace

TEST(atomic64, values_and_carries_across_the_word_boundary)
{
    // Start values sit at the edges: zero, both signs, the last value that fits in the low word,
    // the first that needs the high word, and the two signed extremes.
    const s64 values[] = {0, 1, -1, 0x00000000ffffffffLL, 0x0000000100000000LL, s64(0x8000000000000000ULL),
                          0x7fffffffffffffffLL, 0x123456789abcdef0LL};
    // The fixed seed gives the same operands on each run, though the random operand differs from
    // one start value to the next.
    std::mt19937_64 rng(3);
    for (auto &op : ops)
        for (s64 start : values)
            for (s64 a : {s64(1), s64(-1), s64(0xffffffffLL), s64(rng())}) {
                // Set again before each run, since most operations leave a changed value behind.
                counter.counter = start;
                s64 ret = op.run(&counter, a);
                EXPECT_EQ(counter.counter, op.want_new(start, a)) << op.name << " " << start << " " << a;
                EXPECT_EQ(ret, op.want_ret(start, a)) << op.name << " " << start << " " << a;
            }
    // The expected values here are literals, so this carry out of the low word and the borrow back
    // into it are checked without relying on wadd and wsub.
    counter.counter = 0x00000000ffffffffLL;
    EXPECT_EQ(generic_atomic64_add_return(1, &counter), 0x0000000100000000LL);
    EXPECT_EQ(generic_atomic64_sub_return(1, &counter), 0x00000000ffffffffLL);
    counter.counter = 0;
    // The result is negative when nothing was decremented, and the counter must still be 0.
    EXPECT_EQ(generic_atomic64_dec_if_positive(&counter), -1);
    EXPECT_EQ(counter.counter, 0);
}

TEST_F(pending_interrupt, runs_only_after_the_restore_and_sees_the_update)
{
    for (auto &op : ops) {
        SCOPED_TRACE(op.name);
        seen_by_handler.clear();
        local_irq_enable();
        // Adding 1 to this value changes both 32-bit words, so a handler that ran between the two
        // stores would record a value that is neither the old nor the new one.
        counter.counter = 0x00000000ffffffffLL;
        // Worked out before the run, which overwrites the counter.
        s64 want = op.want_new(counter.counter, 1);
        u32 msr_before = mfmsr();
        // Pending with interrupts enabled: it is taken at the operation's restore.
        hosted_set_external_level(true);
        op.run(&counter, 1);
        // Exactly one entry with the new value: none would mean the interrupt was missed, the old
        // value that it was taken before the update.
        EXPECT_EQ(seen_by_handler, std::vector<int64_t>{want});
        EXPECT_EQ(mfmsr(), msr_before);

        // Already off: it stays off, and the interrupt waits for the caller's own restore.
        seen_by_handler.clear();
        unsigned long flags;
        local_irq_save(flags);
        // Read after the save, so the comparison below is with the interrupts-off state and not
        // with msr_before.
        u32 msr_off = mfmsr();
        hosted_set_external_level(true);
        // The counter goes on from the first half's result; only the number and moment of
        // interrupts matter from here on.
        op.run(&counter, 1);
        EXPECT_TRUE(irqs_disabled());
        EXPECT_EQ(mfmsr(), msr_off);
        EXPECT_TRUE(seen_by_handler.empty());
        local_irq_restore(flags);
        EXPECT_EQ(seen_by_handler.size(), 1u);
        EXPECT_EQ(mfmsr(), msr_before);
    }
}

TEST_F(pending_interrupt, dec_and_lock_takes_the_lock_only_for_the_last_reference)
{
    local_irq_enable();
    spinlock_t lock;
    atomic_t c = ATOMIC_INIT(2);
    // Holding a spinlock raises the preempt count by one, so differences from this baseline show
    // whether a call returned with the lock.
    s32 pc = preempt_count();
    // 2 becomes 1: not the last reference, so the result is 0 and there is nothing to unlock.
    EXPECT_EQ(atomic_dec_and_lock(&c, &lock), 0);
    EXPECT_EQ(atomic_read(&c), 1);
    EXPECT_EQ(preempt_count(), pc) << "the lock was not touched";
    EXPECT_EQ(atomic_dec_and_lock(&c, &lock), 1);
    EXPECT_EQ(atomic_read(&c), 0);
    EXPECT_EQ(preempt_count(), pc + 1) << "returned holding the lock";
    spin_unlock(&lock);

    raw_spinlock_t raw;
    atomic_set(&c, 1);
    EXPECT_EQ(atomic_dec_and_raw_lock(&c, &raw), 1);
    EXPECT_EQ(preempt_count(), pc + 1);
    raw_spin_unlock(&raw);

    // The interrupt-saving forms: interrupts stay off with the lock, the caller restores.
    unsigned long flags = 0;
    atomic_set(&c, 1);
    // Raised while interrupts are still enabled, and yet it must not be taken inside the call,
    // which returns with them off.
    hosted_set_external_level(true);
    EXPECT_EQ(atomic_dec_and_lock_irqsave(&c, &lock, flags), 1);
    EXPECT_TRUE(irqs_disabled());
    // flags must hold the state from before the call, when interrupts were on; otherwise the
    // restore below would leave them off.
    EXPECT_FALSE(irqs_disabled_flags(flags));
    EXPECT_TRUE(seen_by_handler.empty());
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_EQ(seen_by_handler.size(), 1u);
    EXPECT_FALSE(irqs_disabled());
    // 3 becomes 2. On a 0 result the call must restore interrupts itself, because the caller has
    // no lock to release.
    atomic_set(&c, 3);
    EXPECT_EQ(atomic_dec_and_raw_lock_irqsave(&c, &raw, flags), 0);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(atomic_read(&c), 2);
    atomic_set(&c, 1);
    EXPECT_EQ(atomic_dec_and_raw_lock_irqsave(&c, &raw, flags), 1);
    EXPECT_TRUE(irqs_disabled());
    raw_spin_unlock_irqrestore(&raw, flags);
    EXPECT_EQ(preempt_count(), pc);
    // The decrement without the lock never takes the counter through 1.
    atomic_set(&c, 1);
    // Adds -1 unless the value is 1, and returns the old value. At 1 nothing changes, which leaves
    // the final step to be made under the lock. The test is for equality with 1 and not for a
    // positive value, so 0 does go down to -1.
    EXPECT_EQ(arch_atomic_fetch_add_unless(&c, -1, 1), 1);
    EXPECT_EQ(atomic_read(&c), 1);
    atomic_set(&c, 0);
    EXPECT_EQ(arch_atomic_fetch_add_unless(&c, -1, 1), 0);
    EXPECT_EQ(atomic_read(&c), -1);
}
