// The rate limiter: bursts per interval, the suppressed report when a window opens (or not,
// on release), and states whose interval or burst disable or forbid events.
#include "printk_fixture.h"

#include <vorel/ratelimit.h>

using namespace printk_test;

class ratelimit_test : public printk_fixture {
protected:
    void TearDown() override
    {
        jiffies = 0;
        printk_fixture::TearDown();
    }
};

TEST_F(ratelimit_test, allows_a_burst_per_interval_and_reports_the_rest)
{
    jiffies = 1000;
    DEFINE_RATELIMIT_STATE(rs, 100, 3);
    int allowed = 0;
    for (int i = 0; i < 5; i++)
        allowed += ___ratelimit(&rs, "probe");
    EXPECT_EQ(allowed, 3);
    EXPECT_EQ(atomic_read(&rs.suppressed), 2);
    jiffies = 1100; // not past the window yet
    EXPECT_EQ(___ratelimit(&rs, "probe"), 0);
    EXPECT_TRUE(records().empty());
    jiffies = 1101;
    EXPECT_EQ(___ratelimit(&rs, "probe"), 1);
    EXPECT_EQ(rs.window_start, 1101u);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "probe: 3 callbacks suppressed");
    EXPECT_EQ(recs[0].level, 4);
    EXPECT_EQ(atomic_read(&rs.suppressed), 0);
}

TEST_F(ratelimit_test, report_on_release_keeps_the_count)
{
    DEFINE_RATELIMIT_STATE(rs, 10, 1);
    ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);
    jiffies = 5;
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
    EXPECT_EQ(___ratelimit(&rs, "f"), 0);
    jiffies = 100;
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
    EXPECT_EQ(atomic_read(&rs.suppressed), 1);
    EXPECT_TRUE(records().empty());
}

TEST_F(ratelimit_test, zero_and_negative_settings)
{
    struct {
        int interval, burst, expect;
    } cases[] = {{0, 0, 1}, {0, 5, 1}, {10, 0, 0}, {-1, 5, 1}, {-1, 0, 0}, {0, -3, 1}, {5, -1, 0}};
    for (auto &c : cases) {
        DEFINE_RATELIMIT_STATE(rs, c.interval, c.burst);
        rs.flags = RATELIMIT_INITIALIZED;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(___ratelimit(&rs, "z"), c.expect) << c.interval << " " << c.burst;
        EXPECT_EQ(atomic_read(&rs.suppressed), c.expect ? 0 : 3);
        // Set up afresh once valid values are stored (unless both are zero).
        EXPECT_EQ(rs.flags & RATELIMIT_INITIALIZED, (c.interval || c.burst) ? 0ul : RATELIMIT_INITIALIZED);
    }
}

TEST_F(ratelimit_test, state_is_initialised_on_first_use)
{
    jiffies = 12345;
    DEFINE_RATELIMIT_STATE(rs, 50, 2);
    EXPECT_EQ(___ratelimit(&rs, "i"), 1);
    EXPECT_EQ(rs.window_start, 12345u);
    EXPECT_EQ(rs.flags & RATELIMIT_INITIALIZED, RATELIMIT_INITIALIZED);
    EXPECT_EQ(atomic_read(&rs.remaining), 1);
}
