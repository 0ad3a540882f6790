// Flexible proportions: period changes and their decay, the lazy catch-up of a source that
// missed periods, the fraction's bounds, readers retrying around a period change, and the
// capped add against exact rational arithmetic.
#include <asm/test_points.h>
#include <vorel/flex_proportions.h>

#include "support.h"

using namespace vorel;

namespace {

struct props : testing::Test {
    fprop_global g;
    fprop_local src, other;
    void SetUp() override
    {
        ASSERT_EQ(fprop_global_init(&g, GFP_KERNEL), 0);
        ASSERT_EQ(fprop_local_init_percpu(&src, GFP_KERNEL), 0);
        ASSERT_EQ(fprop_local_init_percpu(&other, GFP_KERNEL), 0);
        local_irq_enable();
    }
    void TearDown() override { hosted_seqcount_hook = nullptr; }
    std::pair<unsigned long, unsigned long> fraction()
    {
        unsigned long n, d;
        fprop_fraction_percpu(&g, &src, &n, &d);
        return {n, d};
    }
};

using ul_pair = std::pair<unsigned long, unsigned long>;

} // namespace

TEST_F(props, a_new_period_decays_the_global_count_and_needs_events)
{
    EXPECT_EQ(g.events, 1);
    EXPECT_FALSE(fprop_new_period(&g, 1)) << "one event: nothing to decay";
    EXPECT_EQ(g.events, 1);
    EXPECT_EQ(g.period, 0u);
    EXPECT_EQ(g.sequence.sequence, 0u);

    __fprop_add_percpu(&g, &src, 999);
    EXPECT_TRUE(fprop_new_period(&g, 1));
    EXPECT_EQ(g.events, 500);
    EXPECT_EQ(g.period, 1u);
    EXPECT_EQ(g.sequence.sequence, 2u);
    EXPECT_TRUE(fprop_new_period(&g, 3));
    EXPECT_EQ(g.events, 500 - (500 - (500 >> 3)));
    EXPECT_EQ(g.period, 4u);
    EXPECT_TRUE(fprop_new_period(&g, 64)) << "64 periods and more clear the count";
    EXPECT_EQ(g.events, 0);
    EXPECT_EQ(g.period, 68u);
    EXPECT_FALSE(fprop_new_period(&g, 1));
}

TEST_F(props, a_source_catches_up_with_missed_periods_below_32_and_is_cleared_above)
{
    struct {
        int periods;
        s64 left;
    } cases[] = {{1, s64(1) << 39}, {5, s64(1) << 35}, {31, 512}, {32, 0}, {40, 0}};
    for (auto &c : cases) {
        fprop_global_init(&g, GFP_KERNEL);
        fprop_local_init_percpu(&src, GFP_KERNEL);
        src.events = s64(1) << 40; // as if added over many calls
        g.events = (s64(1) << 40) + 1;
        ASSERT_TRUE(fprop_new_period(&g, c.periods));
        auto f = fraction();
        EXPECT_EQ(src.events, c.left) << c.periods << " periods";
        EXPECT_EQ(src.period, unsigned(c.periods));
        EXPECT_LE(f.first, f.second);
    }
}

TEST_F(props, the_fraction_never_exceeds_one_nor_divides_by_zero)
{
    EXPECT_EQ(fraction(), (ul_pair{0, 1}));
    __fprop_add_percpu(&g, &src, 300);
    __fprop_add_percpu(&g, &other, 100);
    EXPECT_EQ(fraction(), (ul_pair{300, 401}));
    // Both counts decayed to nothing: 0/0 reads 0/1.
    ASSERT_TRUE(fprop_new_period(&g, 64));
    EXPECT_EQ(fraction(), (ul_pair{0, 1}));
    // A source ahead of the global count (the global one decayed after the source counted).
    __fprop_add_percpu(&g, &src, 50);
    g.events = 20;
    EXPECT_EQ(fraction(), (ul_pair{50, 50}));
}

TEST_F(props, counts_beyond_32_bits_keep_their_share)
{
    src.events = s64(3) << 33;
    g.events = s64(4) << 33;
    auto f = fraction();
    EXPECT_LE(f.second, 0xffffffffull);
    EXPECT_EQ(f.first * 4, f.second * 3);
}

namespace {
fprop_global *hook_global;
int hook_calls;
} // namespace

TEST_F(props, a_reader_overlapped_by_a_period_change_reads_again)
{
    __fprop_add_percpu(&g, &src, 800);
    __fprop_add_percpu(&g, &other, 199);
    hook_global = &g;
    hook_calls = 0;
    // The period changes right after the reader's first sample.
    hosted_seqcount_hook = [](const void *s, bool retry) {
        if (s == &hook_global->sequence && !retry && hook_calls++ == 0)
            fprop_new_period(hook_global, 1);
    };
    auto f = fraction();
    hosted_seqcount_hook = nullptr;
    EXPECT_EQ(hook_calls, 2) << "sampled twice";
    EXPECT_EQ(f, (ul_pair{400, 500})) << "both counts of the new period";
    EXPECT_EQ(src.period, 1u);
}

namespace {

// The exact answer: the fewest events (at most nr) after which the share (num + n) / (den + n)
// is at least max_frac / 1024, or 0 when it is already above; the share grows with n, so a
// binary search over n finds it.
long model_capped(s64 num, s64 den, long nr, int max_frac)
{
    if (den <= num)
        den = num ? num : 1;
    if (num * 1024 > s64(max_frac) * den)
        return 0;
    auto reached = [&](s64 n) { return (num + n) * 1024 >= s64(max_frac) * (den + n); };
    if (!reached(nr))
        return nr;
    s64 lo = 0, hi = nr; // reached(hi) holds
    while (lo < hi) {
        s64 mid = lo + (hi - lo) / 2;
        if (reached(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return long(lo);
}

} // namespace

TEST_F(props, the_capped_add_stops_at_the_maximum_share)
{
    struct {
        s64 mine, others;
        long nr;
        int max_frac;
    } cases[] = {
        {0, 0, 1000, 512},          // from nothing, half of the events
        {100, 899, 1000, 512},      // below the cap: some of them
        {100, 899, 10, 512},        // all of them fit
        {600, 399, 100, 512},       // already above: none
        {512, 511, 100, 512},       // exactly at the cap
        {1, 1000, 50000, 1},        // a tiny cap
        {0, 5000, 100, 1023},       // the largest cap below 1
        {7, 3, 1000000, 700},       // a large request
        {1000000, 3000000000, 2000000000, 1000}, // d beyond 32 bits, all of them fit
        {50000000, 49999999, 2147483647, 1000},  // d and nr x (1024 - cap) beyond 32 bits
    };
    for (auto &c : cases) {
        fprop_global_init(&g, GFP_KERNEL);
        fprop_local_init_percpu(&src, GFP_KERNEL);
        fprop_local_init_percpu(&other, GFP_KERNEL);
        __fprop_add_percpu(&g, &src, long(c.mine));
        src.events = c.mine;
        g.events = 1 + c.mine + c.others;
        long expected = model_capped(c.mine, g.events, c.nr, c.max_frac);
        s64 before = src.events;
        __fprop_add_percpu_max(&g, &src, c.nr, c.max_frac);
        EXPECT_EQ(src.events - before, expected) << c.mine << "/" << c.others << " nr " << c.nr << " cap " << c.max_frac;
        EXPECT_EQ(g.events, 1 + c.mine + c.others + expected);
    }
    // A cap of 1024 or more adds everything.
    fprop_global_init(&g, GFP_KERNEL);
    fprop_local_init_percpu(&src, GFP_KERNEL);
    __fprop_add_percpu_max(&g, &src, 77, 1024);
    EXPECT_EQ(src.events, 77);
}
