// Sleepable RCU domains on the hosted kernel with the real workqueues ("rcu_gp"), the virtual
// clock and the tick: readers across the index flip, auto-expediting of an idle domain,
// callbacks, barriers, polling, reader flavors and clean-up of a busy domain.
#include "rcu_env.h"

#include <tests/shared/warn_capture.h>
#include <vorel/kthread.h>
#include <vorel/srcu.h>
#include <vorel/timekeeping.h>

using namespace vorel;
using namespace rcu_test;

namespace {

// Handshake between a test and its reader thread: the thread sets inside, polls release, and sets
// done once it has left the section. idx keeps the counter index the section was entered on; -1
// means not entered yet.
struct srcu_reader {
    srcu_struct *ssp;
    bool inside = false, release = false, done = false;
    int idx = -1;
};

int srcu_reader_fn(void *arg)
{
    auto *r = static_cast<srcu_reader *>(arg);
    int idx = srcu_read_lock(r->ssp);
    // Stored before inside is set, so a test that has seen inside can read the index.
    r->idx = idx;
    WRITE_ONCE(r->inside, true);
    while (!READ_ONCE(r->release))
        schedule_timeout_uninterruptible(1); // sleeps inside its section
    // The unlock takes the index its own lock returned, because the domain may have flipped while
    // the reader slept: a reader that entered on 0 must still leave on 0.
    srcu_read_unlock(r->ssp, idx);
    WRITE_ONCE(r->done, true);
    return 0;
}

struct srcu_syncer {
    srcu_struct *ssp;
    bool done = false;
};

int srcu_syncer_fn(void *arg)
{
    auto *s = static_cast<srcu_syncer *>(arg);
    synchronize_srcu(s->ssp);
    WRITE_ONCE(s->done, true);
    return 0;
}

// The low two bits of the sequence hold the phase and the rest counts grace periods; 0 means that
// none is running.
int srcu_phase(srcu_struct *ssp) { return rcu_seq_state(READ_ONCE(ssp->srcu_sup->srcu_gp_seq)); }

using srcu = rcu_env;

// Counts lines, not occurrences: a line holding the text twice adds one.
int count_if(const std::vector<std::string> &lines, const std::string &what)
{
    int n = 0;
    for (const std::string &l : lines)
        if (l.find(what) != std::string::npos)
            n++;
    return n;
}

DEFINE_STATIC_SRCU(sd);

// cb_count is both the number of callbacks run and the next free slot, so a test sets it to 0
// first and may queue at most 8 before the next reset.
constinit int cb_order[8];
constinit int cb_count;
struct numbered_head {
    rcu_head head;
    int n;
};
void record_cb(rcu_head *h)
{
    // The callback is handed just the rcu_head; container_of steps back to the numbered_head
    // around it to find the number.
    cb_order[cb_count++] = container_of(h, numbered_head, head)->n;
}

} // namespace

TEST_F(srcu, a_new_domain_starts_400_grace_periods_before_the_wrap)
{
    run([] {
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        // As a 32-bit value this is -400, with the two phase bits clear. A grace period adds 4, so
        // the counter wraps after 100 of them, and the single one run below ends at 0xfffffe74.
        EXPECT_EQ(d.srcu_sup->srcu_gp_seq, 0xfffffe70ul);
        EXPECT_EQ(d.srcu_sup->srcu_gp_seq_needed, 0xfffffe70ul);
        EXPECT_EQ(d.srcu_sup->srcu_gp_seq_needed_exp, 0xfffffe70ul);
        EXPECT_EQ(d.srcu_ctrp, &d.sda->srcu_ctrs[0]);
        EXPECT_EQ(d.srcu_reader_flavor, 0);
        EXPECT_TRUE(poll_state_synchronize_srcu(&d, 1)) << "the completed cookie";
        // On the idle domain the cookie stands for the end of the next full grace period,
        // 0xfffffe74. Taking it starts nothing, so polling fails until synchronize_srcu has moved
        // the sequence there.
        unsigned long c = get_state_synchronize_srcu(&d);
        EXPECT_FALSE(poll_state_synchronize_srcu(&d, c));
        synchronize_srcu(&d);
        EXPECT_TRUE(poll_state_synchronize_srcu(&d, c));
        EXPECT_EQ(srcu_batches_completed(&d), 0xfffffe74ul);
        cleanup_srcu_struct(&d);
        // A clean-up that went through clears both pointers; the test with a reader inside relies
        // on this to recognise one that gave up.
        EXPECT_EQ(d.srcu_sup, nullptr);
        EXPECT_EQ(d.sda, nullptr);
        srcu_struct f, u;
        ASSERT_EQ(init_srcu_struct_fast(&f), 0);
        ASSERT_EQ(init_srcu_struct_fast_updown(&u), 0);
        // The initialiser sets these flavors before a reader has come, while the plain domain
        // above still has 0 at that point.
        EXPECT_EQ(f.srcu_reader_flavor, SRCU_READ_FLAVOR_FAST);
        EXPECT_EQ(u.srcu_reader_flavor, SRCU_READ_FLAVOR_FAST_UPDOWN);
        cleanup_srcu_struct(&f);
        cleanup_srcu_struct(&u);
    });
}

TEST_F(srcu, a_reader_across_the_flip_delays_phase_two_and_a_later_reader_does_not)
{
    run([] {
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        srcu_reader a{&d};
        start_thread(srcu_reader_fn, &a, "srcu-reader-a");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(a.inside); }));
        EXPECT_EQ(a.idx, 0);
        srcu_syncer s{&d};
        start_thread(srcu_syncer_fn, &s, "srcu-syncer");
        // Phase 1 finds index 1 balanced and flips; phase 2 waits for the reader on index 0.
        ASSERT_TRUE(wait_for([&] { return srcu_phase(&d) == SRCU_STATE_SCAN2; }));
        EXPECT_EQ(d.srcu_ctrp, &d.sda->srcu_ctrs[1]);
        srcu_reader b{&d};
        start_thread(srcu_reader_fn, &b, "srcu-reader-b");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(b.inside); }));
        EXPECT_EQ(b.idx, 1) << "after the flip";
        wait_ticks(20);
        EXPECT_FALSE(READ_ONCE(s.done));
        EXPECT_EQ(srcu_phase(&d), SRCU_STATE_SCAN2);
        WRITE_ONCE(a.release, true);
        // Phase 2 waits for index 0 alone, so the exit of reader a is enough; reader b is counted
        // on index 1.
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(s.done); }, 100));
        EXPECT_FALSE(READ_ONCE(b.done)) << "the grace period ended with the later reader still inside";
        // Looks at both indexes, so reader b by itself keeps the domain active.
        EXPECT_TRUE(srcu_readers_active(&d));
        WRITE_ONCE(b.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(b.done); }));
        EXPECT_FALSE(srcu_readers_active(&d));
        cleanup_srcu_struct(&d);
    });
}

// Whether the last request of the domain's CPU data was an expedited one.
bool last_request_expedited(srcu_struct *d)
{
    // An expedited request brings both values to the same sequence; a normal one moves
    // srcu_gp_seq_needed on and leaves the expedited value behind.
    return d->sda->srcu_gp_seq_needed_exp == d->sda->srcu_gp_seq_needed;
}

TEST_F(srcu, an_idle_domain_auto_expedites_only_past_the_holdoff)
{
    run([] {
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        // Past the 25 us holdoff since initialisation (the monotonic clock may count in ticks
        // until the time base becomes the clocksource).
        wait_ticks(1);
        synchronize_srcu(&d);
        EXPECT_TRUE(last_request_expedited(&d));
        // A grace period that ended just now: within the holdoff the wait is a normal one.
        d.srcu_sup->srcu_last_gp_end = (unsigned long)ktime_get_mono_fast_ns();
        synchronize_srcu(&d);
        EXPECT_FALSE(last_request_expedited(&d));
        // The same end time as before, but now a tick goes by first: at 1000 ticks a second that
        // is 1 ms, 40 times the holdoff.
        d.srcu_sup->srcu_last_gp_end = (unsigned long)ktime_get_mono_fast_ns();
        wait_ticks(1);
        synchronize_srcu(&d);
        EXPECT_TRUE(last_request_expedited(&d));
        // Pending callbacks make the domain look busy.
        static rcu_head h;
        srcu_reader a{&d};
        start_thread(srcu_reader_fn, &a, "srcu-reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(a.inside); }));
        call_srcu(&d, &h, [](rcu_head *) {});
        srcu_syncer s{&d};
        // Gets past the holdoff again, so that the pending callback is what makes the next request
        // a normal one.
        wait_ticks(1);
        start_thread(srcu_syncer_fn, &s, "srcu-syncer");
        // Lets the syncer post its request while the reader still holds the callback back.
        wait_ticks(3);
        WRITE_ONCE(a.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(s.done); }));
        EXPECT_FALSE(last_request_expedited(&d));
        srcu_barrier(&d);
        cleanup_srcu_struct(&d);
    });
}

TEST_F(srcu, callbacks_run_in_order_after_their_grace_period_and_the_barrier_waits_for_them)
{
    run([] {
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        // Without callbacks the barrier needs no grace period.
        unsigned long seq = srcu_batches_completed(&d);
        srcu_barrier(&d);
        EXPECT_EQ(srcu_batches_completed(&d), seq);
        // The barrier counts itself even with nothing to wait for: its start takes the sequence
        // from 0 to 1 and its end rounds up to the next multiple of 4.
        EXPECT_EQ(d.srcu_sup->srcu_barrier_seq, 4ul);
        // Static, because a failed ASSERT leaves the lambda at once, while queued heads must stay
        // valid until their callbacks have run.
        static numbered_head heads[3];
        cb_count = 0;
        srcu_reader a{&d};
        start_thread(srcu_reader_fn, &a, "srcu-reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(a.inside); }));
        for (int i = 0; i < 3; i++) {
            heads[i].n = i;
            call_srcu(&d, &heads[i].head, record_cb);
        }
        wait_ticks(20);
        EXPECT_EQ(cb_count, 0) << "the reader holds them";
        WRITE_ONCE(a.release, true);
        // Returns after the three callbacks have run, so cb_count can be checked without a
        // wait_for.
        srcu_barrier(&d);
        ASSERT_EQ(cb_count, 3);
        EXPECT_EQ(cb_order[0], 0);
        EXPECT_EQ(cb_order[1], 1);
        EXPECT_EQ(cb_order[2], 2);
        // The comparison has to allow for wrapping, since the sequence starts just below the
        // 32-bit limit.
        EXPECT_TRUE(ULONG_CMP_LT(seq, srcu_batches_completed(&d)));
        // A head linked to itself marks the barrier's own callback as invoked and no longer
        // queued.
        EXPECT_EQ(d.sda->srcu_barrier_head.next, &d.sda->srcu_barrier_head);
        cleanup_srcu_struct(&d);
    });
}

TEST_F(srcu, polling_and_expediting_the_current_grace_period)
{
    run([] {
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        // Unlike get_state_synchronize_srcu this also requests the grace period, so the wait below
        // ends without a synchronize_srcu.
        unsigned long c = start_poll_synchronize_srcu(&d);
        EXPECT_FALSE(poll_state_synchronize_srcu(&d, c));
        ASSERT_TRUE(wait_for([&] { return poll_state_synchronize_srcu(&d, c); }));
        srcu_expedite_current(&d);
        EXPECT_EQ(d.sda->srcu_ec_state, 1);
        srcu_expedite_current(&d);
        // The second call comes before the first is served, which moves the state from 1 to 2; it
        // must then drop back to 0 with no further call.
        EXPECT_EQ(d.sda->srcu_ec_state, 2);
        ASSERT_TRUE(wait_for([&] { return d.sda->srcu_ec_state == 0; }));
        srcu_barrier(&d);
        cleanup_srcu_struct(&d);
    });
}

TEST_F(srcu, mixing_reader_flavors_on_a_cpu_is_logged_once)
{
    run([] {
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        warn_capture w;
        int i = srcu_read_lock(&d);
        srcu_read_unlock(&d, i);
        // The first section settles the CPU's flavor as the plain one, which is no reason to warn.
        EXPECT_EQ(warn_capture::traps, 0);
        i = srcu_read_lock_nmisafe(&d);
        srcu_read_unlock_nmisafe(&d, i);
        i = srcu_read_lock_nmisafe(&d);
        srcu_read_unlock_nmisafe(&d, i);
        // Two sections of the other flavor give one trap: the first is reported, the repeat is
        // not.
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_EQ(count_if(test_log::lines(), "CPU 0 old state 1 new state 2\n"), 1);
        // A domain made without a flavor refuses the fast one.
        i = srcu_read_lock_fast(&d);
        srcu_read_unlock_fast(&d, i);
        EXPECT_EQ(warn_capture::traps, 2);
        cleanup_srcu_struct(&d);
    });
}

TEST_F(srcu, cleanup_with_a_reader_inside_warns_and_leaves_the_domain_usable)
{
    run([] {
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        warn_capture w;
        int i = srcu_read_lock(&d);
        // Kept for the comparison below, because a completed clean-up would have cleared
        // d.srcu_sup.
        srcu_usage *sup = d.srcu_sup;
        cleanup_srcu_struct(&d);
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_EQ(d.srcu_sup, sup) << "left allocated";
        srcu_read_unlock(&d, i);
        synchronize_srcu(&d);
        unsigned long c = get_state_synchronize_srcu(&d);
        synchronize_srcu(&d);
        EXPECT_TRUE(poll_state_synchronize_srcu(&d, c));
        cleanup_srcu_struct(&d);
        // Still the one trap from before: with the reader gone, the second clean-up completes
        // without a warning.
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_EQ(d.srcu_sup, nullptr);
    });
}

TEST_F(srcu, a_static_domain_is_initialised_at_its_first_update)
{
    run([] {
        // Phase bits set in the needed sequence mark a domain whose run-time set-up is still to
        // come. This holds only while nothing earlier in the process has updated sd.
        EXPECT_TRUE(rcu_seq_state(sd.srcu_sup->srcu_gp_seq_needed)) << "not initialised yet";
        int i = srcu_read_lock(&sd); // readers run before
        srcu_read_unlock(&sd, i);
        synchronize_srcu(&sd);
        // The first update set the sequence to its start value 0xfffffe70, then ran one grace
        // period, which added 4.
        EXPECT_EQ(sd.srcu_sup->srcu_gp_seq, 0xfffffe74ul);
        EXPECT_TRUE(sd.srcu_sup->sda_is_static);
        cleanup_srcu_struct(&sd);
        EXPECT_NE(sd.srcu_sup, nullptr) << "static storage stays";
    });
}
