// Sequence counters, sequence locks and latches: readers that a write overlaps retry and never
// keep a torn 64-bit value; a latch reader inside a write reads the stable copy; a locked
// reader holds writers off.  The overlapping writer runs from the read's own steps (the
// hosted sequence-counter test point) or from an interrupt.
#include <functional>
#include "shared/irq_source.h"
#include <random>
#include <set>

#include <asm/test_points.h>
#include <hosted/irq.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/seqlock.h>

using namespace vorel;

namespace {

// A 64-bit value written as two words, high word first, as a 32-bit processor stores it.
struct split64 {
    u32 hi, lo;
    u64 get() const { return u64(READ_ONCE(hi)) << 32 | READ_ONCE(lo); }
};

// The writer steps that run at the reader's test points (front first).
std::vector<std::function<void(bool retry)>> at_points;
int points_seen;

void run_point(const void *, bool retry)
{
    points_seen++;
    if (!at_points.empty()) {
        auto f = at_points.front();
        at_points.erase(at_points.begin());
        f(retry);
    }
}

struct seqlock_fixture : testing::Test {
    void SetUp() override
    {
        at_points.clear();
        points_seen = 0;
        hosted_seqcount_hook = run_point;
        local_irq_enable();
    }
    void TearDown() override
    {
        hosted_seqcount_hook = nullptr;
        test_irq::set_external(nullptr);
        hosted_set_external_level(false);
    }
};

// The canonical reader: sample, copy, retry while disturbed; counts its passes.
u64 read_counted(const seqcount_t *s, const split64 *v, int *passes)
{
    unsigned seq;
    u64 r;
    *passes = 0;
    do {
        ++*passes;
        seq = read_seqcount_begin(s);
        r = v->get();
    } while (read_seqcount_retry(s, seq));
    return r;
}

} // namespace

using seqcount_reads = seqlock_fixture;

TEST_F(seqcount_reads, a_write_that_overlaps_the_read_makes_it_retry_and_never_tears)
{
    seqcount_t s = SEQCNT_ZERO(s);
    split64 v = {0x11111111, 0x22222222};
    preempt_disable();
    // The writer starts after the sample and stores the high word; it stores the low word and
    // ends just before the retry test.  The first pass copies the torn value 0x3333333322222222.
    at_points.push_back([&](bool retry) {
        EXPECT_FALSE(retry);
        write_seqcount_begin(&s);
        v.hi = 0x33333333;
    });
    at_points.push_back([&](bool retry) {
        EXPECT_TRUE(retry);
        v.lo = 0x44444444;
        write_seqcount_end(&s);
    });
    int passes;
    EXPECT_EQ(read_counted(&s, &v, &passes), 0x3333333344444444ull);
    preempt_enable();
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(s.sequence, 2u);
}

TEST_F(seqcount_reads, every_interleaving_of_writes_with_a_read_gives_a_written_value)
{
    // A writer of whole values steps in at random test points; each value it stores is
    // written high word then low word, and either half may fall before or after a point.
    std::mt19937 rng(20240611);
    seqcount_t s = SEQCNT_ZERO(s);
    split64 v = {0, 0};
    std::set<uint64_t> written = {0};
    u64 next = 0x100000001ull;
    preempt_disable();
    for (int round = 0; round < 2000; round++) {
        int steps = int(rng() % 6);
        bool open = false;
        for (int i = 0; i < steps; i++) {
            at_points.push_back([&](bool) {
                if (!open) {
                    write_seqcount_begin(&s);
                    v.hi = u32(next >> 32);
                    open = true;
                } else {
                    v.lo = u32(next);
                    write_seqcount_end(&s);
                    written.insert(next);
                    next += 0x100000001ull;
                    open = false;
                }
            });
        }
        // A write left open at the last point is closed by the last point of a later pass.
        at_points.push_back([&](bool) {
            if (open) {
                v.lo = u32(next);
                write_seqcount_end(&s);
                written.insert(next);
                next += 0x100000001ull;
                open = false;
            }
        });
        int passes;
        u64 got = read_counted(&s, &v, &passes);
        ASSERT_TRUE(written.count(got)) << "round " << round << " read torn value " << std::hex << got;
        ASSERT_FALSE(open);
        at_points.clear();
    }
    preempt_enable();
}

TEST_F(seqcount_reads, samples_odd_counts_barriers_and_invalidation)
{
    seqcount_t s = SEQCNT_ZERO(s);
    unsigned start;
    EXPECT_TRUE(raw_seqcount_try_begin(&s, &start));
    EXPECT_EQ(start, 0u);
    raw_write_seqcount_begin(&s);
    // Inside a write the sample that does not wait is one that the retry test refuses.
    EXPECT_FALSE(raw_seqcount_try_begin(&s, &start));
    EXPECT_EQ(raw_read_seqcount(&s), 1u);
    unsigned sample = raw_seqcount_begin(&s);
    EXPECT_EQ(sample, 0u);
    EXPECT_TRUE(read_seqcount_retry(&s, sample));
    raw_write_seqcount_end(&s);
    EXPECT_TRUE(read_seqcount_retry(&s, sample)) << "the count moved past the sample";

    sample = read_seqcount_begin(&s);
    EXPECT_EQ(sample, 2u);
    raw_write_seqcount_barrier(&s);
    EXPECT_TRUE(read_seqcount_retry(&s, sample));
    EXPECT_EQ(s.sequence, 4u);
    sample = read_seqcount_begin(&s);
    write_seqcount_invalidate(&s);
    EXPECT_TRUE(read_seqcount_retry(&s, sample));
    EXPECT_EQ(s.sequence, 6u) << "invalidation keeps the count even";
    EXPECT_FALSE(read_seqcount_retry(&s, read_seqcount_begin(&s)));
}

TEST_F(seqcount_reads, a_reader_waits_for_an_odd_count_to_become_even)
{
    // The writer was interrupted with the count odd; the reader's wait (its polling loop)
    // lets the writer's interrupt end it.  The reader's sample is the even count after it.
    static seqcount_t s;
    seqcount_init(&s);
    raw_write_seqcount_begin(&s);
    test_irq::set_external([](pt_regs *) {
        hosted_set_external_level(false);
        raw_write_seqcount_end(&s);
    });
    hosted_set_external_level(true); // taken at the reader's first poll
    EXPECT_EQ(read_seqcount_begin(&s), 2u);
    EXPECT_EQ(hosted_irq_count.external, 1ul);
}

using seqcount_latches = seqlock_fixture;

namespace {

struct latched64 {
    seqcount_latch_t seq;
    split64 copy[2];
};

u64 latch_read(const latched64 *l, int *passes)
{
    unsigned seq;
    u64 r;
    *passes = 0;
    do {
        ++*passes;
        seq = read_seqcount_latch(&l->seq);
        r = l->copy[seq & 1].get();
    } while (read_seqcount_latch_retry(&l->seq, seq));
    return r;
}

} // namespace

TEST_F(seqcount_latches, a_reader_inside_the_write_reads_the_stable_copy)
{
    hosted_seqcount_hook = nullptr;
    latched64 l = {SEQCNT_LATCH_ZERO(l.seq), {{1, 1}, {1, 1}}};
    int passes;
    // Step one: copy 0 half written; readers take copy 1.
    write_seqcount_latch_begin(&l.seq);
    l.copy[0].hi = 2;
    EXPECT_EQ(latch_read(&l, &passes), 0x100000001ull);
    EXPECT_EQ(passes, 1);
    l.copy[0].lo = 2;
    // Step two: copy 1 half written; readers take the finished copy 0.
    write_seqcount_latch(&l.seq);
    l.copy[1].hi = 2;
    EXPECT_EQ(latch_read(&l, &passes), 0x200000002ull);
    EXPECT_EQ(passes, 1);
    l.copy[1].lo = 2;
    write_seqcount_latch_end(&l.seq);
    EXPECT_EQ(latch_read(&l, &passes), 0x200000002ull);
    EXPECT_EQ(l.seq.seqcount.sequence, 2u);
}

TEST_F(seqcount_latches, a_reader_interrupted_by_a_whole_write_retries)
{
    latched64 l = {SEQCNT_LATCH_ZERO(l.seq), {{1, 1}, {1, 1}}};
    // The reader is interrupted after its sample by a writer that updates both copies: the
    // copy it read may have been rewritten, so it reads again.
    at_points.push_back([&](bool) {
        for (auto &c : l.copy) {
            raw_write_seqcount_latch(&l.seq);
            c = {3, 3};
        }
    });
    int passes;
    EXPECT_EQ(latch_read(&l, &passes), 0x300000003ull);
    EXPECT_EQ(passes, 2);
}

using seqlocks = seqlock_fixture;

TEST_F(seqlocks, writers_hold_the_lock_and_make_the_count_odd)
{
    DEFINE_SEQLOCK(sl);
    s32 pc = preempt_count();
    write_seqlock(&sl);
    EXPECT_EQ(sl.seqcount.sequence, 1u);
    EXPECT_EQ(preempt_count(), pc + 1);
    write_sequnlock(&sl);
    EXPECT_EQ(preempt_count(), pc);

    write_seqlock_irq(&sl);
    EXPECT_TRUE(irqs_disabled());
    write_sequnlock_irq(&sl);
    EXPECT_FALSE(irqs_disabled());

    unsigned long flags;
    local_irq_disable();
    write_seqlock_irqsave(&sl, flags);
    write_sequnlock_irqrestore(&sl, flags);
    EXPECT_TRUE(irqs_disabled()) << "the saved state comes back";
    local_irq_enable();

    write_seqlock_bh(&sl);
    EXPECT_TRUE(in_softirq());
    write_sequnlock_bh(&sl);
    EXPECT_FALSE(in_softirq());
    EXPECT_EQ(sl.seqcount.sequence, 8u);
    EXPECT_EQ(preempt_count(), pc);
}

namespace {

seqlock_t irq_lock;
split64 irq_value;
std::vector<uint64_t> irq_reads;

} // namespace

TEST_F(seqlocks, the_locked_read_form_waits_for_the_writer)
{
    // A writer with interrupts off is half way through when an interrupt whose handler reads
    // under the lock becomes pending: the handler runs only after the write is complete, and
    // sees the whole new value; likewise a writer in an interrupt waits for a locked reader.
    seqlock_init(&irq_lock);
    irq_value = {5, 5};
    irq_reads.clear();
    test_irq::set_external([](pt_regs *) {
        hosted_set_external_level(false);
        read_seqlock_excl(&irq_lock);
        irq_reads.push_back(irq_value.get());
        read_sequnlock_excl(&irq_lock);
    });
    write_seqlock_irq(&irq_lock);
    irq_value.hi = 6;
    hosted_set_external_level(true);
    hosted_irq_point();
    EXPECT_TRUE(irq_reads.empty());
    irq_value.lo = 6;
    write_sequnlock_irq(&irq_lock);
    EXPECT_EQ(irq_reads, std::vector<uint64_t>{0x600000006ull});

    test_irq::set_external([](pt_regs *) {
        hosted_set_external_level(false);
        write_seqlock(&irq_lock);
        irq_value = {7, 7};
        write_sequnlock(&irq_lock);
    });
    unsigned long flags;
    read_seqlock_excl_irqsave(&irq_lock, flags);
    u32 hi = irq_value.hi;
    hosted_set_external_level(true);
    hosted_irq_point();
    u32 lo = irq_value.lo;
    read_sequnlock_excl_irqrestore(&irq_lock, flags);
    EXPECT_EQ(u64(hi) << 32 | lo, 0x600000006ull) << "the writer stayed out of the locked read";
    EXPECT_EQ(irq_value.get(), 0x700000007ull);
}

TEST_F(seqlocks, a_disturbed_lock_free_pass_is_repeated_under_the_lock)
{
    DEFINE_SEQLOCK(sl);
    split64 v = {8, 8};
    preempt_disable();
    at_points.push_back([&](bool) {
        write_seqlock(&sl);
        v.hi = 9;
    });
    at_points.push_back([&](bool) {
        v.lo = 9;
        write_sequnlock(&sl);
    });
    std::vector<int> passes; // the seq value each pass started with
    u64 got;
    int seq = 0;
    unsigned long flags;
again:
    passes.push_back(seq);
    flags = read_seqbegin_or_lock_irqsave(&sl, &seq);
    if (seq & 1)
        EXPECT_TRUE(irqs_disabled()) << "the locked pass runs with interrupts off";
    got = v.get();
    if (need_seqretry(&sl, seq)) {
        seq = 1;
        goto again;
    }
    done_seqretry_irqrestore(&sl, seq, flags);
    preempt_enable();
    EXPECT_EQ(got, 0x900000009ull);
    EXPECT_EQ(passes, (std::vector<int>{0, 1}));
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(points_seen, 2) << "the locked pass does not sample or test the count";

    // Undisturbed, one lock-free pass suffices.
    seq = 0;
    read_seqbegin_or_lock(&sl, &seq);
    EXPECT_EQ(seq, 2);
    EXPECT_FALSE(need_seqretry(&sl, seq));
    done_seqretry(&sl, seq);
}
