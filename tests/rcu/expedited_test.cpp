// Expedited grace periods on the hosted kernel: they wait only for readers preempted inside
// their sections, concurrent callers are served by the running or the following one, the
// switches that select them (boot, rcu_normal), and the polled expedited interface.
#include "rcu_env.h"

#include <vorel/kthread.h>

using namespace vorel;
using namespace rcu_test;

namespace {

// Shared between a test body and the thread it starts. It sits on the body's stack, so a body
// waits for done before it returns and the record goes away.
struct exp_syncer {
    bool started = false, done = false;
    unsigned long exp_seq_at_start = 0;
};

// Brackets one synchronize_rcu_expedited() call with flags: started is set just before it and done
// just after, so started without done means the thread is about to enter the call or is inside it.
int exp_syncer_fn(void *arg)
{
    auto *s = static_cast<exp_syncer *>(arg);
    // Sampled before started is published, so a test that has seen started can compare the value.
    s->exp_seq_at_start = READ_ONCE(rcu_state.expedited_sequence);
    WRITE_ONCE(s->started, true);
    synchronize_rcu_expedited();
    WRITE_ONCE(s->done, true);
    return 0;
}

using rcu_exp = rcu_env;

} // namespace

TEST_F(rcu_exp, an_expedited_grace_period_waits_only_for_the_preempted_reader)
{
    run([] {
        ASSERT_NE(rcu_exp_gp_kworker, nullptr);
        EXPECT_STREQ(rcu_exp_gp_kworker->task->comm, "rcu_exp_gp_kthr") << "the name cut to the task-name length";
        ASSERT_NE(rcu_exp_par_gp_kworker, nullptr);
        // Both names are cut to 15 characters, which leaves room for the terminating zero in a
        // 16-byte name.
        EXPECT_STREQ(rcu_exp_par_gp_kworker->task->comm, "rcu_exp_par_gp_");
        // Without readers it ends at once, without a normal grace period.
        unsigned long gp = rcu_get_gp_seq(), exp = rcu_exp_batches_completed(), j = jiffies;
        synchronize_rcu_expedited();
        // The low two bits of the sequence hold the state and the rest counts, so one complete
        // grace period adds 4: from 8 it goes to 9 while running and ends at 12.
        EXPECT_EQ(rcu_exp_batches_completed(), exp + 4);
        EXPECT_EQ(rcu_get_gp_seq(), gp) << "no normal grace period";
        EXPECT_EQ(jiffies, j) << "no forcing cadence";

        preempted_reader r;
        exp_syncer s;
        task_struct *rt = start_thread(preempted_reader_fn, &r, "reader");
        // The reader has to be inside its section before the expedited call starts; otherwise the
        // grace period could end without waiting for it.
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        start_thread(exp_syncer_fn, &s, "exp-syncer");
        wait_ticks(20);
        EXPECT_FALSE(READ_ONCE(s.done)) << "the reader holds it";
        EXPECT_EQ(rcu_get_root()->expmask, 0ul) << "the CPU itself is quiescent at once";
        // With no CPU left in expmask, the queued entry of the preempted reader is the one thing
        // that still blocks the grace period.
        EXPECT_EQ(rcu_get_root()->exp_tasks, &rt->rcu_node_entry);
        EXPECT_EQ(rcu_seq_state(rcu_state.expedited_sequence), 1);
        // A reader that begins after the expedited grace period started does not hold it.
        preempted_reader late;
        start_thread(preempted_reader_fn, &late, "late-reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(late.inside); }));
        // Releases the first reader alone. The late one stays in its section, so the completion
        // that follows proves it was not waited for.
        WRITE_ONCE(r.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(s.done); }, 50));
        EXPECT_FALSE(READ_ONCE(late.done));
        EXPECT_EQ(rcu_get_root()->exp_tasks, nullptr);
        WRITE_ONCE(late.release, true);
        // late is on this stack too, so its thread has to finish with it before the body returns.
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(late.done); }));
    });
}

// Holds one expedited grace period open with a reader, lets a second caller arrive meanwhile, and
// derives from the sequence how many grace periods the two callers used together.
TEST_F(rcu_exp, a_second_caller_arriving_while_one_runs_waits_for_the_following_one)
{
    run([] {
        preempted_reader r;
        exp_syncer first, second;
        start_thread(preempted_reader_fn, &r, "reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        start_thread(exp_syncer_fn, &first, "exp-first");
        // The second caller must arrive while the state is 1. From an idle sequence one grace
        // period would be enough for it, and the numbers below would not hold.
        ASSERT_TRUE(wait_for([] { return rcu_seq_state(READ_ONCE(rcu_state.expedited_sequence)) == 1; }));
        unsigned long running = rcu_state.expedited_sequence;
        start_thread(exp_syncer_fn, &second, "exp-second");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(second.started); }));
        wait_ticks(5);
        // Confirms that the second caller really sampled the sequence while the first grace period
        // was running.
        EXPECT_EQ(second.exp_seq_at_start, running);
        // The running one cannot serve it: its readers may have begun before the second call.
        EXPECT_EQ(rcu_get_root()->exp_seq_rq, rcu_seq_snap_val(running));
        WRITE_ONCE(r.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(first.done) && READ_ONCE(second.done); }));
        // With running at 9, the current grace period ends at 12 and the one the second caller
        // needs ends at 16, which is also the snapshot of 9. A higher value would mean that the
        // callers were not served together.
        EXPECT_EQ(rcu_state.expedited_sequence, rcu_seq_endval(running) + 4)
            << "the running one and exactly one more";
    });
}

TEST_F(rcu_exp, rcu_normal_past_boot_turns_an_expedited_request_into_a_normal_grace_period)
{
    run([] {
        WRITE_ONCE(rcu_normal, 1);
        unsigned long gp = rcu_get_gp_seq(), exp = rcu_exp_batches_completed();
        synchronize_rcu_expedited();
        // The snapshot of gp is the value the normal sequence reaches once a full grace period has
        // begun and ended after the sample; an idle 8 gives 12.
        EXPECT_TRUE(rcu_seq_done_val(rcu_get_gp_seq(), rcu_seq_snap_val(gp)));
        EXPECT_EQ(rcu_exp_batches_completed(), exp);
        // rcu_normal is global and would turn the expedited calls of later tests into normal ones.
        WRITE_ONCE(rcu_normal, 0);
    });
}

// Compares the same synchronize_rcu() call on both sides of rcu_end_inkernel_boot(): before it the
// expedited sequence moves and the normal one stays, after it the reverse.
TEST_F(rcu_exp, during_boot_synchronize_rcu_is_expedited_until_boot_ends)
{
    run(
        [] {
            // A test before this one in the same program may have ended boot already.
            if (rcu_inkernel_boot_has_ended())
                rcu_expedite_gp();
            // The count is 1 on either path: boot's own, or the one just taken in its place.
            // rcu_end_inkernel_boot() below gives it back.
            ASSERT_EQ(atomic_read(&rcu_expedited_nesting), 1);
            EXPECT_TRUE(rcu_gp_is_expedited());
            unsigned long gp = rcu_get_gp_seq(), exp = rcu_exp_batches_completed();
            synchronize_rcu();
            EXPECT_EQ(rcu_exp_batches_completed(), exp + 4);
            EXPECT_EQ(rcu_get_gp_seq(), gp);
            rcu_end_inkernel_boot();
            EXPECT_TRUE(rcu_inkernel_boot_has_ended());
            EXPECT_FALSE(rcu_gp_is_expedited());
            // Sampled again, because the expedited call above has moved the sequence.
            exp = rcu_exp_batches_completed();
            gp = rcu_get_gp_seq();
            synchronize_rcu();
            EXPECT_EQ(rcu_exp_batches_completed(), exp);
            EXPECT_TRUE(rcu_seq_done_val(rcu_get_gp_seq(), rcu_seq_snap_val(gp)));
            // The switch and the counter each select expediting.
            rcu_expedite_gp();
            EXPECT_TRUE(rcu_gp_is_expedited());
            // Brings the nesting count back to zero, so that the next check sees the effect of
            // rcu_expedited alone.
            rcu_unexpedite_gp();
            WRITE_ONCE(rcu_expedited, 1);
            EXPECT_TRUE(rcu_gp_is_expedited());
            WRITE_ONCE(rcu_expedited, 0);
        },
        false);
}

TEST_F(rcu_exp, rcu_normal_after_boot_sets_rcu_normal_when_boot_ends)
{
    run(
        [] {
            // Has to be set before boot ends, since rcu_end_inkernel_boot() is what acts on it;
            // the next check shows that setting it changes nothing yet.
            rcu_normal_after_boot = 1;
            EXPECT_EQ(rcu_normal, 0);
            rcu_end_inkernel_boot();
            EXPECT_EQ(rcu_normal, 1);
            EXPECT_TRUE(rcu_gp_is_normal());
            // Both globals are put back, or later tests would get normal grace periods for
            // expedited requests.
            rcu_normal = 0;
            rcu_normal_after_boot = 0;
        },
        false);
}

TEST_F(rcu_exp, a_polled_expedited_cookie_is_done_after_its_work_ran)
{
    run([] {
        preempted_reader r;
        start_thread(preempted_reader_fn, &r, "reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        // Returns a cookie without waiting; the grace period is run later by the work item
        // exp_poll_wq on the root node.
        unsigned long c = start_poll_synchronize_rcu_expedited();
        EXPECT_FALSE(poll_state_synchronize_rcu(c));
        EXPECT_EQ(rcu_get_root()->exp_seq_poll_rq, c);
        wait_ticks(10);
        EXPECT_FALSE(poll_state_synchronize_rcu(c)) << "the reader holds the expedited grace period";
        unsigned long exp = rcu_exp_batches_completed();
        WRITE_ONCE(r.release, true);
        ASSERT_TRUE(wait_for([&] { return poll_state_synchronize_rcu(c); }, 50));
        EXPECT_TRUE(rcu_seq_done_val(rcu_exp_batches_completed(), exp)) << "ended by an expedited grace period";
        ASSERT_TRUE(wait_for([] { return !work_pending(&rcu_get_root()->exp_poll_wq); }));
        // A completed value in place of the cookie shows that no polled request is left recorded.
        EXPECT_EQ(rcu_get_root()->exp_seq_poll_rq, RCU_GET_STATE_COMPLETED);
        unsigned long j = jiffies;
        cond_synchronize_rcu_expedited(c);
        EXPECT_EQ(jiffies, j) << "a completed cookie does not wait";
    });
}
