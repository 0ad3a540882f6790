// Byte queue limits on virtual jiffies: growth on starvation, shrinking after a lasting slack,
// the clamp, what a reset keeps, the producer's history and stall detection.  Expected limits
// are worked out by hand from the adjustment rules for each step.
#include <vorel/dynamic_queue_limits.h>
#include <vorel/jiffies.h>

using namespace vorel;

namespace {

struct dql_fixture : testing::Test {
    dql q{};
    void at(unsigned long j) { jiffies = j; }
    void SetUp() override
    {
        at(100000);
        dql_init(&q, 100);
    }
    // Queue bytes, complete 1000.
    void pass(u32 bytes = 1000)
    {
        dql_queued(&q, bytes);
        dql_completed(&q, 1000);
    }
    // From an empty queue at its limit: two passes busy with what was queued before, 1000
    // completed per pass, which leaves a slack of limit - 2 * 1000.
    void busy_passes()
    {
        pass(3000);
        pass();
    }
};

using dql_limits = dql_fixture;
using dql_stalls = dql_fixture;

} // namespace

TEST_F(dql_limits, init_sets_the_configuration_and_an_empty_queue)
{
    EXPECT_EQ(q.limit_max, 0x70000000u);
    EXPECT_EQ(q.limit_min, 0u);
    EXPECT_EQ(q.slack_hold, 100u);
    EXPECT_EQ(q.stall_threshold, 0);
    EXPECT_EQ(q.limit, 0u);
    EXPECT_EQ(q.min_slack, ~0u);
    EXPECT_EQ(q.slack_since, 100000u);
    EXPECT_EQ(q.hist_head, 100000u / 32);
}

TEST_F(dql_limits, starvation_raises_the_limit_by_the_bytes_past_the_previous_level_and_the_previous_overlimit)
{
    // Empty while over the limit of 0: grows by everything completed past level 0.
    dql_queued(&q, 1000);
    dql_completed(&q, 1000);
    EXPECT_EQ(q.limit, 1000u);
    EXPECT_EQ(q.queue_mark, 2000u);
    EXPECT_EQ(dql_avail(&q), 1000);

    // 3000 more while the limit is 1000: 2000 over it, nothing starved yet.
    dql_queued(&q, 3000);
    dql_completed(&q, 500);
    EXPECT_EQ(q.limit, 1000u);
    EXPECT_EQ(q.prev_over_limit, 2000u);
    EXPECT_EQ(q.queue_mark, 2500u);

    // 1000 more, then everything: 1000 completed past the previous level (4000) plus the
    // previous over-limit of 2000.
    dql_queued(&q, 1000);
    dql_completed(&q, 3500);
    EXPECT_EQ(q.limit, 1000u + 1000 + 2000);
    EXPECT_EQ(q.prev_over_limit, 0u) << "a changed limit clears the over-limit";
    EXPECT_EQ(q.min_slack, ~0u);
    EXPECT_EQ(q.completed_total, 5000u);
    EXPECT_EQ(q.prev_queued_total, 5000u);
}

TEST_F(dql_limits, lasting_slack_lowers_the_limit_after_the_hold)
{
    dql_queued(&q, 10000);
    dql_completed(&q, 10000);
    ASSERT_EQ(q.limit, 10000u);
    unsigned long since = q.slack_since;

    busy_passes();
    EXPECT_EQ(q.min_slack, 8000u);
    EXPECT_EQ(q.limit, 10000u) << "within the hold";

    at(since + 100);
    pass();
    EXPECT_EQ(q.limit, 10000u) << "the hold has not passed yet";
    at(since + 101);
    pass();
    EXPECT_EQ(q.limit, 2000u);
    EXPECT_EQ(q.slack_since, since + 101);
    EXPECT_EQ(q.min_slack, ~0u);
}

TEST_F(dql_limits, the_limit_stays_within_its_bounds)
{
    // Growth stops at the maximum.
    dql_queued(&q, 0x78000000);
    dql_completed(&q, 0x78000000);
    EXPECT_EQ(q.limit, 0x70000000u);

    // Shrinking stops at the minimum.
    dql_init(&q, 100);
    q.limit_min = 5000;
    dql_reset(&q);
    EXPECT_EQ(q.limit, 5000u);
    dql_queued(&q, 10000);
    dql_completed(&q, 10000);
    ASSERT_EQ(q.limit, 15000u);
    unsigned long since = q.slack_since;
    busy_passes();
    at(since + 101);
    pass(); // 15000 - 13000 = 2000 is below the minimum
    EXPECT_EQ(q.limit, 5000u);
}

TEST_F(dql_limits, reset_keeps_the_configuration_the_mark_and_the_stall_statistics)
{
    dql_queued(&q, 7000);
    dql_completed(&q, 3000);
    q.limit_min = 100;
    q.limit_max = 50000;
    q.slack_hold = 7;
    q.stall_threshold = 3;
    q.stall_count = 2;
    q.stall_longest = 9;
    q.hist_bits[1] = 0xff;
    u32 mark = q.queue_mark;
    at(200007);
    dql_reset(&q);
    EXPECT_EQ(q.limit, 100u);
    EXPECT_EQ(q.queued_total, 0u);
    EXPECT_EQ(q.completed_total, 0u);
    EXPECT_EQ(q.last_queued, 0u);
    EXPECT_EQ(q.prev_queued_total, 0u);
    EXPECT_EQ(q.prev_last_queued, 0u);
    EXPECT_EQ(q.prev_over_limit, 0u);
    EXPECT_EQ(q.min_slack, ~0u);
    EXPECT_EQ(q.slack_since, 200007u);
    EXPECT_EQ(q.last_check, 200007u);
    EXPECT_EQ(q.hist_head, 200007u / 32);
    EXPECT_EQ(q.hist_bits[1], 0u);
    EXPECT_EQ(q.queue_mark, mark);
    EXPECT_EQ(q.limit_max, 50000u);
    EXPECT_EQ(q.slack_hold, 7u);
    EXPECT_EQ(q.stall_threshold, 3);
    EXPECT_EQ(q.stall_count, 2u);
    EXPECT_EQ(q.stall_longest, 9);
}

TEST_F(dql_limits, counters_wrap)
{
    q.queued_total = q.completed_total = q.prev_queued_total = 0xfffffc00;
    q.limit = 1000;
    dql_queued(&q, 3000);
    dql_completed(&q, 3000);
    EXPECT_EQ(q.limit, 1000u + 3000) << "3000 past the previous level, across the wrap";
    EXPECT_EQ(q.completed_total, 0xfffffc00u + 3000);
}

TEST(dql_death, completing_more_than_is_queued_is_a_fatal_bug)
{
    dql q{};
    dql_init(&q, 100);
    dql_queued(&q, 100);
    EXPECT_DEATH(dql_completed(&q, 101), "kernel BUG at lib/dynamic_queue_limits.cpp");
}

TEST_F(dql_stalls, the_history_holds_the_last_128_jiffies)
{
    q.stall_threshold = 10;
    at(100005); // word 100005 / 32 = 3125, bit 5
    dql_queued(&q, 1);
    EXPECT_EQ(q.hist_head, 3125u);
    EXPECT_EQ(q.hist_bits[3125 % 4], 1u << 5);
    at(100040); // the next words; the old ones stay
    dql_queued(&q, 1);
    at(100070);
    dql_queued(&q, 1);
    EXPECT_EQ(q.hist_bits[3125 % 4], 1u << 5);
    EXPECT_EQ(q.hist_bits[3126 % 4], 1u << 8);
    EXPECT_EQ(q.hist_bits[3127 % 4], 1u << 6);
    at(100133); // word 3129 takes the place of 3125, whose jiffies are 128 or more back
    dql_queued(&q, 1);
    EXPECT_EQ(q.hist_head, 3129u);
    EXPECT_EQ(q.hist_bits[3129 % 4], 1u << 5);
    EXPECT_EQ(q.hist_bits[3128 % 4], 0u);
    EXPECT_EQ(q.hist_bits[3127 % 4], 1u << 6);
    EXPECT_EQ(q.hist_bits[3126 % 4], 1u << 8);
    at(100133 + 1000); // far on: every word is stale
    dql_queued(&q, 1);
    EXPECT_EQ(q.hist_bits[0] | q.hist_bits[1] | q.hist_bits[2] | q.hist_bits[3], 1u << ((101133 % 32)));
}

TEST_F(dql_stalls, threshold_0_counts_no_stall)
{
    dql_queued(&q, 100);
    EXPECT_EQ(q.hist_bits[0] | q.hist_bits[1] | q.hist_bits[2] | q.hist_bits[3], 0u) << "no history kept";
    at(200000);
    dql_completed(&q, 100);
    EXPECT_EQ(q.stall_count, 0u);
    EXPECT_EQ(q.last_check, 100000u) << "no check ran";
}

TEST_F(dql_stalls, a_stall_is_counted_with_its_length)
{
    q.stall_threshold = 10;
    at(1000);
    dql_reset(&q);
    at(1005);
    dql_queued(&q, 100);

    // A completion before the threshold has passed since the last pass: no check.
    at(1008);
    dql_completed(&q, 10);
    EXPECT_EQ(q.stall_count, 0u);
    EXPECT_EQ(q.last_check, 1008u);
    // The threshold has passed, but the only queuing (1005) came before the last pass.
    at(1020);
    dql_completed(&q, 10);
    EXPECT_EQ(q.stall_count, 0u);
    EXPECT_EQ(q.last_check, 1020u);

    // Queued at 1036 and nothing completed until 1050.
    at(1036);
    dql_queued(&q, 10);
    at(1050);
    dql_completed(&q, 10);
    EXPECT_EQ(q.stall_count, 1u);
    EXPECT_EQ(q.stall_longest, 1050 - 1036);
    EXPECT_EQ(q.last_check, 1050u);

    // A longer one later becomes the longest.
    at(1100);
    dql_queued(&q, 10);
    at(1190);
    dql_completed(&q, 10);
    EXPECT_EQ(q.stall_count, 2u);
    EXPECT_EQ(q.stall_longest, 90);
}
