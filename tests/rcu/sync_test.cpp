// rcu_sync on the hosted kernel: the state machine through enter, exit and the grace periods
// between, and the unbalanced exit, which must change nothing after its warning.
#include "rcu_env.h"

#include <tests/shared/warn_capture.h>
#include <vorel/rcu_sync.h>

using namespace vorel;
using namespace rcu_test;

namespace {

using rcu_sync_test = rcu_env;

// Records every state the machine passes through, sampled each tick by the caller's waits.
struct state_trace {
    rcu_sync *rsp;
    // Repeated samples collapse into one entry, so this is a list of changes. A state that comes
    // and goes between two samples is not recorded.
    std::vector<int> seen;
    void sample()
    {
        int s = READ_ONCE(rsp->gp_state);
        if (seen.empty() || seen.back() != s)
            seen.push_back(s);
    }
    // Samples before it tests, so the final GP_IDLE is in the trace as well. A false return means
    // the wait gave up.
    bool wait_idle()
    {
        return wait_for([&] {
            sample();
            return READ_ONCE(rsp->gp_state) == GP_IDLE;
        });
    }
};

} // namespace

TEST_F(rcu_sync_test, enter_passes_a_grace_period_and_exit_returns_the_fast_path_one_later)
{
    run([] {
        rcu_sync rs;
        rcu_sync_init(&rs);
        EXPECT_TRUE(rcu_sync_is_idle(&rs));
        // Taken before the enter, so the poll below succeeds only if a full grace period fell
        // between the two.
        unsigned long gp = get_state_synchronize_rcu();
        rcu_sync_enter(&rs);
        EXPECT_TRUE(poll_state_synchronize_rcu(gp)) << "a grace period passed inside the enter";
        EXPECT_EQ(rs.gp_state, GP_PASSED);
        EXPECT_EQ(rs.gp_count, 1);
        // The count drops from 1 to 0 and the exit returns without waiting; a later grace period
        // makes the machine idle.
        rcu_sync_exit(&rs);
        EXPECT_EQ(rs.gp_state, GP_EXIT);
        EXPECT_FALSE(rcu_sync_is_idle(&rs)) << "readers stay off the fast path until the grace period";
        state_trace t{&rs};
        // rs lives on this stack, and the callback pending from the exit still refers to it, so
        // the machine comes to rest before the frame goes.
        ASSERT_TRUE(t.wait_idle());
        rcu_sync_dtor(&rs);
    });
}

TEST_F(rcu_sync_test, an_enter_before_the_exits_grace_period_keeps_readers_off_and_returns_to_passed)
{
    run([] {
        rcu_sync rs;
        rcu_sync_init(&rs);
        rcu_sync_enter(&rs);
        rcu_sync_exit(&rs);
        ASSERT_EQ(rs.gp_state, GP_EXIT);
        rcu_sync_enter(&rs); // no wait: readers never returned
        EXPECT_EQ(rs.gp_count, 1);
        state_trace t{&rs};
        // The first exit's callback is still pending. When it runs it finds gp_count at 1 and goes
        // to GP_PASSED, not GP_IDLE.
        ASSERT_TRUE(wait_for([&] {
            t.sample();
            return rs.gp_state == GP_PASSED;
        }));
        wait_ticks(20);
        EXPECT_EQ(rs.gp_state, GP_PASSED);
        for (int s : t.seen)
            EXPECT_NE(s, GP_IDLE) << "never on the fast path";
        rcu_sync_exit(&rs);
        ASSERT_TRUE(t.wait_idle());
        rcu_sync_dtor(&rs);
    });
}

TEST_F(rcu_sync_test, exit_enter_exit_replays_one_more_grace_period)
{
    run([] {
        rcu_sync rs;
        rcu_sync_init(&rs);
        rcu_sync_enter(&rs);
        rcu_sync_exit(&rs);
        rcu_sync_enter(&rs);
        // The first exit's grace period began before this section ended, so it can't cover readers
        // of the second. GP_REPLAY records that another is needed: the callback moves to GP_EXIT,
        // waits once more, then goes idle.
        rcu_sync_exit(&rs);
        EXPECT_EQ(rs.gp_state, GP_REPLAY);
        state_trace t{&rs};
        t.sample();
        ASSERT_TRUE(t.wait_idle());
        EXPECT_EQ(t.seen, (std::vector<int>{GP_REPLAY, GP_EXIT, GP_IDLE}));
        rcu_sync_dtor(&rs);
    });
}

TEST_F(rcu_sync_test, an_unbalanced_exit_warns_and_changes_nothing)
{
    run([] {
        rcu_sync rs;
        rcu_sync_init(&rs);
        rcu_sync_enter(&rs);
        rcu_sync_exit(&rs);
        {
            warn_capture w;
            rcu_sync_exit(&rs); // gp_count is 0 already
            EXPECT_EQ(warn_capture::traps, 1);
        }
        EXPECT_EQ(rs.gp_count, 0) << "not -1";
        EXPECT_EQ(rs.gp_state, GP_EXIT);
        // The next updater's section keeps readers off the fast path throughout.
        rcu_sync_enter(&rs);
        // Had the extra exit left -1, this enter would give 0, and the pending callback would take
        // the machine idle with an updater still inside.
        EXPECT_EQ(rs.gp_count, 1);
        wait_ticks(30);
        EXPECT_EQ(rs.gp_state, GP_PASSED);
        EXPECT_FALSE(rcu_sync_is_idle(&rs));
        rcu_sync_exit(&rs);
        state_trace t{&rs};
        ASSERT_TRUE(t.wait_idle());
        {
            warn_capture w;
            // Repeats the extra exit from the idle state, where no grace period is pending: again
            // one warning, with state and count untouched.
            rcu_sync_exit(&rs); // idle
            EXPECT_EQ(warn_capture::traps, 1);
            EXPECT_EQ(rs.gp_state, GP_IDLE);
            EXPECT_EQ(rs.gp_count, 0);
        }
        rcu_sync_dtor(&rs);
    });
}
