// Grace periods on the hosted kernel with the real scheduler, the tick on the virtual clock and
// the grace-period thread: readers preempted in their sections, deferred reports, forcing
// scans, the synchronous waiters and the polling interface.
#include "rcu_env.h"

#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/kthread.h>

using namespace vorel;
using namespace rcu_test;

namespace {

// A handshake between test and reader: the reader sets inside and done, the test sets release.
// exit_inside is read after the release and must be chosen before the thread starts.
struct reader {
    bool inside = false, release = false, done = false, exit_inside = false;
};

int reader_fn(void *arg)
{
    auto *r = static_cast<reader *>(arg);
    set_user_nice(current, 19); // every other task runs first when it wakes
    rcu_read_lock();
    rcu_read_lock(); // nested: only the outermost unlock reports
    WRITE_ONCE(r->inside, true);
    // Each turn is preempted inside the section, which puts the task on its node's blocked list,
    // and moves the virtual clock a quarter tick, so four turns make one tick.
    while (!READ_ONCE(r->release)) {
        preempt_self();
        hosted_clock_advance(TB_PER_TICK / 4);
    }
    if (r->exit_inside) {
        // Set before do_exit, which does not return.
        r->done = true;
        do_exit(0); // leaves both sections open
    }
    // Nesting goes from 2 to 1, so the section is still open and the blocked mark must survive;
    // the second unlock reaches 0 and clears it.
    rcu_read_unlock();
    EXPECT_NE(current->rcu_read_unlock_special.s, 0u) << "still blocked at the inner unlock";
    rcu_read_unlock();
    EXPECT_EQ(current->rcu_read_unlock_special.s, 0u);
    WRITE_ONCE(r->done, true);
    return 0;
}

struct syncer {
    bool done = false;
    unsigned long gp_at = 0; // gp_seq when it was woken
};

int syncer_fn(void *arg)
{
    synchronize_rcu();
    // Read after the wake-up, not at the grace period's end, so a later grace period may already
    // have moved the sequence on. done is written last: whoever sees it may read gp_at.
    static_cast<syncer *>(arg)->gp_at = rcu_get_gp_seq();
    WRITE_ONCE(static_cast<syncer *>(arg)->done, true);
    return 0;
}

constexpr auto start = start_thread;

using rcu_tree = rcu_env;

} // namespace

TEST(rcu_early, synchronize_rcu_before_the_scheduler_starts_is_a_grace_period_by_itself)
{
    // A plain boot without the fixture, so the scheduler is still inactive, as the next line
    // requires.
    test_kernel::boot();
    ASSERT_EQ(rcu_scheduler_active, RCU_SCHEDULER_INACTIVE);
    unsigned long before = rcu_get_gp_seq();
    unsigned long cookie = get_state_synchronize_rcu();
    synchronize_rcu();
    // The low two bits of the sequence hold the phase of a grace period, so one complete grace
    // period adds 4. The root node must follow, or it would look as if it lagged behind the global
    // state.
    EXPECT_EQ(rcu_get_gp_seq(), before + 4);
    EXPECT_EQ(rcu_get_root()->gp_seq, before + 4);
    EXPECT_EQ(rcu_get_root()->gp_seq_needed, before + 4);
    EXPECT_TRUE(poll_state_synchronize_rcu(cookie)) << "the polled sequence moved too";
}

TEST_F(rcu_tree, the_grace_period_thread_is_rcu_preempt_and_ends_grace_periods)
{
    run([] {
        ASSERT_NE(rcu_state.gp_kthread, nullptr);
        EXPECT_STREQ(rcu_state.gp_kthread->comm, "rcu_preempt");
        unsigned long before = rcu_get_gp_seq();
        unsigned long j = jiffies;
        synchronize_rcu();
        // The snapshot of before is the value the sequence reaches once a full grace period has
        // followed it, so one already under way at that moment would not be enough.
        EXPECT_TRUE(rcu_seq_done_val(rcu_get_gp_seq(), rcu_seq_snap_val(before)));
        EXPECT_LE(jiffies - j, 10ul) << "an idle system's grace period takes a few ticks";
    });
}

TEST_F(rcu_tree, a_preempted_reader_holds_the_grace_period_until_its_outermost_unlock)
{
    run([] {
        reader r;
        syncer s;
        task_struct *rt = start(reader_fn, &r, "reader");
        // The reader must be inside before the syncer starts: a grace period waits just for
        // sections that began before it.
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        start(syncer_fn, &s, "syncer");
        // Three times the 10 ticks that bound an idle system's grace period in the test above, so
        // a syncer still waiting is held by the reader.
        wait_ticks(30);
        EXPECT_FALSE(READ_ONCE(s.done)) << "the reader still holds the grace period";
        EXPECT_TRUE(rcu_gp_in_progress());
        // gp_tasks marks the first blocked reader the current grace period waits for. With qsmask
        // at 0, this pointer is what keeps the grace period open.
        EXPECT_EQ(rcu_get_root()->gp_tasks, &rt->rcu_node_entry);
        EXPECT_EQ(rt->rcu_blocked_node, rcu_get_root());
        EXPECT_EQ(rcu_get_root()->qsmask, 0ul) << "the CPU itself has reported";
        WRITE_ONCE(r.release, true);
        // r and s live in this frame, so the threads must be finished with them before the lambda
        // returns.
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(s.done); }));
        EXPECT_TRUE(r.done);
        EXPECT_TRUE(list_empty(&rcu_get_root()->blkd_tasks));
    });
}

TEST_F(rcu_tree, forcing_scans_run_every_three_ticks_while_a_grace_period_waits)
{
    run([] {
        reader r;
        syncer s;
        start(reader_fn, &r, "reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        start(syncer_fn, &s, "syncer");
        // Counting starts once the thread is waiting between scans, so the grace period's set-up
        // is not measured.
        ASSERT_TRUE(wait_for([] { return READ_ONCE(rcu_state.gp_state) == RCU_GP_WAIT_FQS; }));
        unsigned long n0 = rcu_state.n_force_qs, j0 = jiffies;
        wait_ticks(60);
        // Measured rather than assumed, since the wait may overrun. For exactly 60 ticks the
        // bounds are 15 and 21; the extra one allows for a scan already due when counting began.
        unsigned long scans = rcu_state.n_force_qs - n0, ticks = jiffies - j0;
        // A scan when the 3-tick deadline has passed; the thread may notice it a tick late.
        EXPECT_GE(scans, ticks / 4);
        EXPECT_LE(scans, ticks / 3 + 1);
        WRITE_ONCE(r.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(s.done); }));
    });
}

TEST_F(rcu_tree, a_task_exiting_inside_its_section_ends_it)
{
    run([] {
        reader r;
        r.exit_inside = true;
        syncer s;
        start(reader_fn, &r, "reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        start(syncer_fn, &s, "syncer");
        wait_ticks(10);
        EXPECT_FALSE(READ_ONCE(s.done));
        // The reader now exits two levels deep without an unlock, so the exit path has to close
        // the whole section and take the task off the blocked list.
        WRITE_ONCE(r.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(s.done); })) << "exit_rcu released the grace period";
        EXPECT_TRUE(list_empty(&rcu_get_root()->blkd_tasks));
    });
}

TEST_F(rcu_tree, polling_cookies_complete_after_a_full_grace_period)
{
    run([] {
        EXPECT_TRUE(poll_state_synchronize_rcu(get_completed_synchronize_rcu()));
        rcu_gp_oldstate full;
        get_completed_synchronize_rcu_full(&full);
        EXPECT_TRUE(poll_state_synchronize_rcu_full(&full));
        // Both cookies need a grace period that has yet to happen, and taking them starts none, so
        // the polls right after must fail.
        unsigned long c = get_state_synchronize_rcu();
        get_state_synchronize_rcu_full(&full);
        EXPECT_FALSE(poll_state_synchronize_rcu(c));
        EXPECT_FALSE(poll_state_synchronize_rcu_full(&full));
        // Unlike the two calls above, this one also asks for the grace period, without which the
        // wait below could run out.
        unsigned long c2 = start_poll_synchronize_rcu();
        EXPECT_EQ(c2, c) << "the same grace period";
        ASSERT_TRUE(wait_for([&] { return poll_state_synchronize_rcu(c); }));
        EXPECT_TRUE(poll_state_synchronize_rcu_full(&full));
        unsigned long j = jiffies;
        cond_synchronize_rcu(c);
        EXPECT_EQ(jiffies, j) << "a completed cookie does not wait";
    });
}

TEST_F(rcu_tree, a_voluntary_switch_inside_a_section_warns_once)
{
    run([] {
        warn_capture w;
        rcu_read_lock();
        yield();
        // Repeats the same misuse, so the single trap counted below shows that the warning is not
        // given twice.
        yield();
        rcu_read_unlock();
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_NE(warn_capture::take().find("Voluntary context switch within RCU read-side critical section!"),
                  std::string::npos);
        EXPECT_TRUE(list_empty(&rcu_get_root()->blkd_tasks)) << "the unlock dequeued it";
    });
}

TEST_F(rcu_tree, six_synchronous_waiters_share_one_grace_period)
{
    run([] {
        reader r;
        syncer first;
        start(reader_fn, &r, "reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        start(syncer_fn, &first, "syncer0");
        // The first grace period has to be under way before the six arrive. It can't serve callers
        // that come after its start, so they all need the next one.
        ASSERT_TRUE(wait_for([] { return READ_ONCE(rcu_state.gp_state) == RCU_GP_WAIT_FQS; }));
        // Six callers queue while the first grace period is held: the next one serves them all.
        syncer six[6];
        for (int i = 0; i < 6; i++)
            start(syncer_fn, &six[i], "syncer");
        wait_ticks(5);
        int queued = 0;
        for (rcu_head *h = READ_ONCE(rcu_state.srs_next); h; h = h->next)
            queued++;
        // A lower bound, because the list may hold entries besides the six, such as that of the
        // first caller, which is still waiting.
        EXPECT_GE(queued, 6);
        unsigned long before = rcu_get_gp_seq();
        WRITE_ONCE(r.release, true);
        ASSERT_TRUE(wait_for([&] {
            for (syncer &s : six)
                if (!READ_ONCE(s.done))
                    return false;
            return true;
        }));
        EXPECT_TRUE(first.done);
        // Take 9 for before, the held grace period running. It ends at 12 and the next at 16; 16 -
        // 9 is 7, a count of 1. A waiter that reads late may see up to 20, a count of 2. One grace
        // period per caller would soon pass that.
        for (syncer &s : six)
            EXPECT_LE(rcu_seq_ctr(s.gp_at - before), 2ul) << "woken by the grace period after the held one";
        EXPECT_EQ(atomic_read(&rcu_state.srs_cleanups_pending), 0);
        EXPECT_FALSE(work_pending(&rcu_state.srs_cleanup_work));
    });
}

// ---- the blocked-task list positions --------------------------------------------------------

struct blkd_case {
    // A sum of four bits: 8 when gp_tasks is set, 4 when exp_tasks is set, 2 when the CPU still
    // owes the normal grace period a report, 1 when it owes the expedited one.
    int state;
    int position; // 0 head, 1 after gp_tasks, 2 after exp_tasks, 3 tail
};
// Covers all sixteen states, 0 to 15. Entries from a marker to the tail block that marker's grace
// period, so a reader that blocks nothing goes to the head. State 6 (4 + 2) also goes there: it
// becomes gp_tasks without holding up the expedited readers behind it. State 10 (8 + 2) goes right
// after gp_tasks, to join that grace period.
constexpr blkd_case blkd_cases[] = {
    {0, 0}, {4, 0}, {6, 0}, {8, 0}, {12, 0},
    {1, 3}, {2, 3}, {3, 3}, {9, 3}, {11, 3}, {15, 3},
    {5, 2}, {7, 2}, {13, 2},
    {10, 1}, {14, 1},
};

TEST_F(rcu_tree, a_preempted_reader_is_queued_where_its_node_state_says)
{
    for (const blkd_case &c : blkd_cases) {
        SCOPED_TRACE(c.state);
        // A node of its own, with three queued readers: the first marks gp_tasks, the second
        // exp_tasks, when the state has them.
        rcu_node rnp = {};
        rcu_data rdp = {};
        // The CPU's bit within the node; the masks set below use the same bit to say whether its
        // report is still owed.
        rdp.grpmask = 1;
        rnp.qsmaskinitnext = 1;
        rnp.completedqs = 1;
        INIT_LIST_HEAD(&rnp.blkd_tasks);
        list_head d[3];
        for (list_head &e : d)
            list_add_tail(&e, &rnp.blkd_tasks);
        rnp.gp_tasks = (c.state & 8) ? &d[0] : nullptr;
        rnp.exp_tasks = (c.state & 4) ? &d[1] : nullptr;
        rnp.qsmask = (c.state & 2) ? 1 : 0;
        rnp.expmask = (c.state & 1) ? 1 : 0;
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp.lock, flags);
        rcu_preempt_ctxt_queue(&rnp, &rdp);
        // rcu_preempt_ctxt_queue releases the node's lock itself and leaves interrupts off, so
        // only the flags are restored here.
        arch_local_irq_restore(flags);
        list_head *me = &current->rcu_node_entry;
        list_head *want_prev = c.position == 0 ? &rnp.blkd_tasks : c.position == 1 ? &d[0] : c.position == 2 ? &d[1] : &d[2];
        EXPECT_EQ(me->prev, want_prev);
        // A marker already set stays where it was. An empty one is pointed at the new entry if the
        // CPU's report is owed, and otherwise stays null.
        EXPECT_EQ(rnp.gp_tasks, (c.state & 8) ? &d[0] : (c.state & 2) ? me : nullptr);
        EXPECT_EQ(rnp.exp_tasks, (c.state & 4) ? &d[1] : (c.state & 1) ? me : nullptr);
        // current outlives this node, so its entry must leave the list before rnp goes out of
        // scope and the next case queues it again.
        list_del_init(me);
    }
}

// ---- deferred reports -----------------------------------------------------------------------

TEST_F(rcu_tree, an_unlock_with_interrupts_off_defers_its_report)
{
    run([] {
        rcu_data *rdp = this_rdp();
        task_struct *t = current;
        // Interrupts off in task context: a reschedule is asked for, nothing is reported.
        rcu_read_lock();
        t->rcu_read_unlock_special.b.need_qs = true;
        rdp->cpu_no_qs.norm = true;
        // Cleared first, so that finding the flag set afterwards proves the unlock asked for the
        // reschedule.
        clear_tsk_thread_flag(t, tif_need_resched);
        local_irq_disable();
        rcu_read_unlock();
        EXPECT_TRUE(t->rcu_read_unlock_special.b.need_qs) << "not reported inside";
        EXPECT_TRUE(rdp->cpu_no_qs.norm);
        EXPECT_TRUE(test_tsk_thread_flag(t, tif_need_resched));
        EXPECT_FALSE(local_softirq_pending() & (1u << RCU_SOFTIRQ));
        local_irq_enable();
        rcu_preempt_deferred_qs(t); // what the reschedule's context switch runs
        EXPECT_EQ(t->rcu_read_unlock_special.s, 0u);
        EXPECT_FALSE(rdp->cpu_no_qs.norm);

        // In hard-interrupt context: the RCU softirq is raised instead.
        rcu_read_lock();
        t->rcu_read_unlock_special.b.need_qs = true;
        // Interrupts go off before irq_enter, as they would be on a real interrupt's entry, and
        // the section opened in task context then ends inside the handler.
        local_irq_disable();
        irq_enter();
        rcu_read_unlock();
        EXPECT_TRUE(local_softirq_pending() & (1u << RCU_SOFTIRQ));
        // Marks an irq_work as queued, so that further unlocks don't queue it twice; it must be
        // back at 0 by the end, or later deferrals would find it still taken.
        EXPECT_EQ(rdp->defer_qs_iw_pending, 1);
        EXPECT_TRUE(t->rcu_read_unlock_special.b.need_qs);
        irq_exit(); // runs the softirq, whose core reports it
        local_irq_enable();
        EXPECT_EQ(t->rcu_read_unlock_special.s, 0u);
        EXPECT_EQ(rdp->defer_qs_iw_pending, 0);
    });
}
