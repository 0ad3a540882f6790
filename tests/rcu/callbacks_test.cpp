// RCU callbacks on the hosted kernel: invocation after the grace period, the batch limit under
// a flood, barriers, the throttled barrier parameter, and the "rcuc/0" thread.
#include "rcu_env.h"

#include <asm/delay.h>
#include <vorel/errno.h>
#include <vorel/kthread.h>
#include <vorel/moduleparam.h>
#include <vorel/string.h>

using namespace vorel;
using namespace rcu_test;

namespace {

// Walks the array between the two linker-provided section bounds. The stop symbol is one past the
// last entry, and a name with no entry gives nullptr, so callers assert on the result before using
// it.
const kernel_param *find_param(const char *name)
{
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
        if (!vorel::strcmp(kp->name, name))
            return kp;
    return nullptr;
}

struct counted {
    // Must stay the first member: count_cb gets only the rcu_head pointer and casts it straight to
    // counted.
    rcu_head head;
    unsigned long queued_at; // gp_seq when queued
    unsigned long ran_at;
    bool ran;
};

// Both counters outlive a single test and count_cb never clears them, so a test that checks one
// zeroes it before queueing.
constinit long ran_count = 0;
constinit long max_blimit_seen = 0;
void count_cb(rcu_head *h)
{
    auto *c = reinterpret_cast<counted *>(h);
    c->ran = true;
    c->ran_at = rcu_get_gp_seq();
    ran_count++;
    // Sampled from inside the callback because the raised limit is gone again by the time
    // rcu_barrier returns to the flood test.
    if (this_rdp()->blimit > max_blimit_seen)
        max_blimit_seen = this_rdp()->blimit;
}

using rcu_callbacks = rcu_env;

} // namespace

TEST_F(rcu_callbacks, callbacks_run_after_their_grace_period_and_the_barrier_waits_for_them)
{
    run([] {
        // Static storage starts zeroed and stays valid for as long as RCU holds the heads.
        static counted cbs[50];
        ran_count = 0;
        for (counted &c : cbs) {
            // Read before queueing. A value read after call_rcu could already belong to a later
            // grace period, and the check below would then demand more than the callback was
            // promised.
            c.queued_at = rcu_get_gp_seq();
            call_rcu(&c.head, count_cb);
        }
        EXPECT_EQ(ran_count, 0) << "never from inside call_rcu";
        rcu_barrier();
        EXPECT_EQ(ran_count, 50);
        for (counted &c : cbs)
            EXPECT_TRUE(rcu_seq_done_val(c.ran_at, rcu_seq_snap_val(c.queued_at))) << "ran after a full grace period";
        EXPECT_GE(this_rdp()->n_cbs_invoked, 50ul);
    });
}

TEST_F(rcu_callbacks, a_barrier_with_nothing_queued_needs_no_grace_period)
{
    run([] {
        rcu_barrier(); // whatever the start-up queued
        // Both conditions matter: a grace period still running, or a callback that needs one,
        // could move gp_seq between the two readings compared below.
        ASSERT_TRUE(wait_for([] { return !rcu_gp_in_progress() && !rcu_segcblist_n_cbs(&this_rdp()->cblist); }));
        unsigned long gp = rcu_get_gp_seq(), bs = rcu_state.barrier_sequence, j = jiffies;
        rcu_barrier();
        EXPECT_EQ(rcu_get_gp_seq(), gp);
        // The low two bits of the sequence hold its state, so a start and an end together advance
        // it by 4, for example 8 to 9 to 12.
        EXPECT_EQ(rcu_state.barrier_sequence, bs + 4) << "one whole barrier";
        EXPECT_EQ(this_rdp()->barrier_seq_snap, rcu_state.barrier_sequence);
        EXPECT_EQ(jiffies, j);
    });
}

TEST_F(rcu_callbacks, a_flood_lifts_the_batch_limit_until_the_queue_drains)
{
    run([] {
        constexpr int N = 20000;
        auto *cbs = static_cast<counted *>(kmalloc(sizeof(counted) * N, GFP_KERNEL | __GFP_ZERO));
        ASSERT_NE(cbs, nullptr);
        ran_count = 0;
        max_blimit_seen = 0;
        EXPECT_EQ(this_rdp()->blimit, 10);
        // A grace period held open by a synchronize_rcu caller that waits for this task, which
        // is inside its section while it queues (interrupts on, so the high-water check runs).
        synchronize_rcu(); // the queue starts out empty of earlier work
        rcu_read_lock();
        for (int i = 0; i < N; i++) {
            call_rcu(&cbs[i].head, count_cb);
            // Requests a grace period without waiting for it, and the returned cookie is not
            // needed. Calling synchronize_rcu here would deadlock, since this task is itself the
            // reader being waited for.
            if (i == 1)
                start_poll_synchronize_rcu();
            // Spins only at the third callback, until the grace period has begun. The remaining
            // 19997 are then queued while this reader holds it open, so the queue can only grow.
            while (i == 2 && !rcu_gp_in_progress()) {
                preempt_self(); // the thread starts the grace period; this reader blocks it
                udelay(100);
            }
        }
        // Has to be checked before the unlock, which lets the grace period end and the queue drain
        // back to the normal limit.
        EXPECT_EQ(this_rdp()->blimit, 10000) << "lifted while the queue is long";
        rcu_read_unlock();
        rcu_barrier();
        EXPECT_EQ(ran_count, N);
        EXPECT_EQ(max_blimit_seen, 10000) << "kept while the queue drained";
        EXPECT_EQ(this_rdp()->blimit, 10) << "restored once the queue drained";
        // The heads lie inside this allocation, so it may be freed only after the barrier has seen
        // all the callbacks run.
        kfree(cbs);
    });
}

TEST_F(rcu_callbacks, overlapping_barriers_share_the_work)
{
    run([] {
        static counted c;
        call_rcu(&c.head, count_cb);
        struct barrier_caller {
            bool done = false;
        } callers[3];
        auto fn = [](void *arg) -> int {
            rcu_barrier();
            static_cast<barrier_caller *>(arg)->done = true;
            return 0;
        };
        unsigned long bs = rcu_state.barrier_sequence;
        for (barrier_caller &b : callers) {
            task_struct *t = kthread_create(fn, &b, "barrier");
            ASSERT_FALSE(IS_ERR(t));
            wake_up_process(t);
        }
        ASSERT_TRUE(wait_for([&] { return callers[0].done && callers[1].done && callers[2].done; }));
        EXPECT_TRUE(c.ran);
        // A caller arriving during a barrier cannot rely on it and needs the next one, which all
        // such callers share. That makes at most 2 x 4 = 8, where three separate barriers would
        // add 12.
        EXPECT_LE(rcu_state.barrier_sequence - bs, 8ul) << "at most two barriers for three callers";
    });
}

TEST_F(rcu_callbacks, do_rcu_barrier_is_throttled_and_checks_its_input)
{
    const kernel_param *kp = find_param("rcutree.do_rcu_barrier");
    ASSERT_NE(kp, nullptr);
    // Must come before run(), while the refusal still applies; the same "1" succeeds inside it.
    EXPECT_EQ(kp->ops->set("1", kp), -EAGAIN) << "before the scheduler is fully running";
    run([kp] {
        EXPECT_EQ(kp->ops->set("maybe", kp), -EINVAL);
        unsigned long bs = rcu_state.barrier_sequence;
        EXPECT_EQ(kp->ops->set("0", kp), 0);
        EXPECT_EQ(rcu_state.barrier_sequence, bs) << "false does nothing";
        // Taken before the first of the two sets, so the difference checked below spans both
        // calls.
        unsigned long j = jiffies;
        EXPECT_EQ(kp->ops->set("1", kp), 0);
        EXPECT_EQ(rcu_state.barrier_sequence, bs + 4);
        EXPECT_EQ(kp->ops->set("y", kp), 0);
        EXPECT_GE(jiffies - j, 62ul) << "the second waited out the window";
        EXPECT_EQ(rcu_state.barrier_sequence, bs + 8) << "one barrier in each window";
        char buf[KPARAM_GET_BUF];
        // The result is the text length without the terminator. It reads back as 0 although "y"
        // was the last value set: writing true triggers a barrier and is not remembered.
        EXPECT_EQ(kp->ops->get(buf, kp), 2);
        EXPECT_STREQ(buf, "0\n");
    });
}

TEST(rcu_params, forcing_delays_are_clamped_and_the_enlistment_delay_follows)
{
    test_kernel::boot();
    struct param_case {
        const char *name, *val;
        int err;
        // The value expected in the target after the call, also when the call is refused.
        unsigned long stored;
    } cases[] = {
        {"rcutree.jiffies_till_first_fqs", "5000", 0, 1000},
        {"rcutree.jiffies_till_first_fqs", "0", 0, 0},
        {"rcutree.jiffies_till_next_fqs", "0", 0, 1},
        {"rcutree.jiffies_till_next_fqs", "0x20", 0, 32},
        {"rcutree.jiffies_till_next_fqs", "-3", -EINVAL, 32},
        {"rcutree.jiffies_till_first_fqs", "abc", -EINVAL, 0},
    };
    // The order of the cases matters, because a refused value leaves the earlier one in place:
    // "-3" still finds the 32 set by "0x20", and "abc" the 0 set before it. Those two survivors
    // feed the sum checked after the loop.
    for (const param_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << "=" << c.val);
        const kernel_param *kp = find_param(c.name);
        ASSERT_NE(kp, nullptr);
        EXPECT_EQ(kp->ops->set(c.val, kp), c.err);
        EXPECT_EQ(*static_cast<unsigned long *>(kp->target), c.stored);
    }
    EXPECT_EQ(jiffies_to_sched_qs, 100ul) << "0 + 2 x 32 is raised to 100";
    const kernel_param *next = find_param("rcutree.jiffies_till_next_fqs");
    EXPECT_EQ(next->ops->set("500", next), 0);
    // 0 + 2 x 500 = 1000 is above the floor of 100, so the sum is used as it is.
    EXPECT_EQ(jiffies_to_sched_qs, 1000ul);
}
