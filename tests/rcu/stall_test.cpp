// Stall warnings on the hosted kernel's virtual clock: a reader preempted inside its section
// past the timeout gives one report naming it and the next only three timeouts later; the
// timeouts' clamps, the suppression rules, the optional panic, the stall sysctls and the
// expedited stall report.
#include "rcu_env.h"

#include <regex>

#include <tests/shared/warn_capture.h>
#include <vorel/context_tracking.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/kernel_stat.h>
#include <vorel/errno.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/kthread.h>
#include <vorel/sysctl.h>

using namespace vorel;
using namespace rcu_test;

namespace {

// The argument is a plain bool owned by the test, set after the expedited grace period has ended,
// so the test must not leave before it has seen it set.
int exp_syncer_fn(void *d)
{
    synchronize_rcu_expedited();
    WRITE_ONCE(*static_cast<bool *>(d), true);
    return 0;
}

// Counts occurrences over the whole text. The search resumes one character after each hit, so
// overlapping matches count too: "aa" is found twice in "aaa".
size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// The stall parameters are globals that the tests change freely. TearDown restores them even when
// a failed ASSERT has cut a test short, and does so before the environment itself is taken down.
struct rcu_stall : rcu_env {
    void SetUp() override
    {
        rcu_env::SetUp();
        saved_timeout = rcu_cpu_stall_timeout;
        saved_suppress = rcu_cpu_stall_suppress;
    }
    void TearDown() override
    {
        rcu_cpu_stall_timeout = saved_timeout;
        rcu_cpu_stall_suppress = saved_suppress;
        // Set to 0 rather than to a saved value; 0 makes the expedited check follow the normal
        // stall timeout.
        rcu_exp_cpu_stall_timeout = 0;
        rcu_env::TearDown();
    }
    int saved_timeout = 21, saved_suppress = 0;
};

// All three values are in seconds: the parameter as set, the timeout in use, and what the
// parameter reads afterwards.
struct timeout_case {
    int set;
    int used;
    int written_back;
};
// One value below the range, both limits, the default and one above: 1 is raised to 3 and 1000 is
// cut to 300.
constexpr timeout_case timeout_cases[] = {{1, 3, 3}, {3, 3, 3}, {21, 21, 21}, {300, 300, 300}, {1000, 300, 300}};

// The parameter is in milliseconds and the result in jiffies; at 1000 ticks a second the numbers
// agree.
struct exp_timeout_case {
    int set_ms;
    unsigned long jiffies_used;
    int written_back;
};
// 0 is not clamped to 2: it takes over the normal timeout, 21 s or 21000 jiffies, and stays 0.
// That row therefore needs rcu_cpu_stall_timeout to be 21 when the test runs.
constexpr exp_timeout_case exp_timeout_cases[] = {
    {0, 21000, 0}, {1, 2, 2}, {2, 2, 2}, {5000, 5000, 5000}, {300000, 300000, 300000}, {400000, 300000, 300000}};

} // namespace

TEST(rcu_stall_timeouts, the_stall_timeout_is_clamped_to_3_to_300_seconds_when_used_and_written_back)
{
    int saved = rcu_cpu_stall_timeout;
    for (const timeout_case &c : timeout_cases) {
        rcu_cpu_stall_timeout = c.set;
        // The result is in jiffies: a parameter of 1 is used as 3 s, so 3000 at 1000 ticks a
        // second.
        EXPECT_EQ(rcu_jiffies_till_stall_check(), c.used * int(HZ)) << c.set;
        // Read after the call above, which is what stores the clamped value back.
        EXPECT_EQ(rcu_cpu_stall_timeout, c.written_back) << c.set;
    }
    rcu_cpu_stall_timeout = saved;
}

TEST(rcu_stall_timeouts, the_expedited_timeout_is_clamped_to_2_to_300000_jiffies_and_written_back)
{
    for (const exp_timeout_case &c : exp_timeout_cases) {
        rcu_exp_cpu_stall_timeout = c.set_ms;
        EXPECT_EQ(rcu_exp_jiffies_till_stall_check(), c.jiffies_used) << c.set_ms;
        EXPECT_EQ(rcu_exp_cpu_stall_timeout, c.written_back) << c.set_ms;
    }
    rcu_exp_cpu_stall_timeout = 0;
}

TEST(rcu_stall_sysctls, out_of_range_writes_are_refused_and_keep_the_old_values)
{
    struct write_case {
        int entry;
        const char *text;
        int result;
        int value;
    };
    // The rows build on each other, since a refused write must leave the value of the last
    // accepted one. Entry 0 takes 0 and 1; entry 1 takes 1 up to 2147483647, the largest int, so
    // one more is refused and the old value stays.
    const write_case cases[] = {
        {0, "1", 0, 1}, {0, "2", -EINVAL, 1}, {0, "-1", -EINVAL, 1}, {0, "x", -EINVAL, 1}, {0, "0", 0, 0},
        {1, "3", 0, 3}, {1, "0", -EINVAL, 3}, {1, "2147483647", 0, 2147483647}, {1, "2147483648", -EINVAL, 2147483647},
        {1, "1", 0, 1},
    };
    EXPECT_STREQ(rcu_stall_sysctl_table[0].procname, "panic_on_rcu_stall");
    EXPECT_STREQ(rcu_stall_sysctl_table[1].procname, "max_rcu_stall_to_panic");
    for (const write_case &c : cases) {
        const ctl_table *t = &rcu_stall_sysctl_table[c.entry];
        // The handler takes a writable buffer, so the constant text is copied first.
        char buf[32];
        snprintf(buf, sizeof(buf), "%s", c.text);
        size_t len = strlen(buf);
        // Starts at 0 for every row, so that each write is taken as a fresh one from the beginning
        // of the entry.
        loff_t pos = 0;
        // The second argument, 1, makes this a write.
        EXPECT_EQ(t->proc_handler(t, 1, buf, &len, &pos), c.result) << t->procname << " " << c.text;
        EXPECT_EQ(*static_cast<int *>(t->data), c.value) << t->procname << " " << c.text;
    }
    // Both variables are global and the rows leave the second at 1. They are set directly here, as
    // the handler would refuse 0 for the second.
    sysctl_panic_on_rcu_stall = 0;
    sysctl_max_rcu_stall_to_panic = 0;
}

TEST_F(rcu_stall, a_reader_preempted_for_21_s_gives_one_report_and_the_next_63_s_later)
{
    run(
        [] {
            // The tick limits below are worked out from a timeout of 21 s.
            ASSERT_EQ(rcu_cpu_stall_timeout, 21);
            preempted_reader r;
            task_struct *rt = start_thread(preempted_reader_fn, &r, "stalling-reader");
            ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
            test_log::clear();
            unsigned int count0 = rcu_stall_count();
            (void)start_poll_synchronize_rcu();
            // From here on the reader is what holds up the current grace period, so gp_start read
            // next belongs to the grace period that stalls.
            ASSERT_TRUE(wait_for([] { return rcu_preempt_blocked_readers_cgp(rcu_get_root()); }));
            unsigned long gp_start = rcu_state.gp_start;
            ASSERT_TRUE(wait_for([&] { return rcu_stall_count() == count0 + 1; }, 25000));
            unsigned long first = jiffies;
            // 21 s at 1000 ticks a second is 21000 ticks, plus 2. The upper limit leaves 8 more
            // for the tick that notices the stall and for the polling of wait_for.
            EXPECT_GE(first - gp_start, 21002ul) << "reported 2 ticks past the timeout at the earliest";
            EXPECT_LE(first - gp_start, 21010ul);
            std::string log = test_log::plain();
            EXPECT_EQ(count(log, "rcu: INFO: rcu_preempt detected stalls on CPUs/tasks:\n"), 1u) << log;
            char blocked[96];
            // The report names a blocked task by P and its pid, so the expected text is built from
            // the thread just started.
            snprintf(blocked, sizeof(blocked), "rcu: \tTasks blocked on level-0 rcu_node (CPUs 0-0): P%d", rt->pid);
            EXPECT_NE(log.find(blocked), std::string::npos) << log;
            EXPECT_NE(log.find("rcu: \t(detected by 0, t="), std::string::npos) << log;
            // The next report comes three timeouts (and 3 ticks) later, not sooner.
            test_log::clear();
            ASSERT_TRUE(wait_for([&] { return rcu_stall_count() == count0 + 2; }, 70000));
            // Three times 21000 plus 3 ticks, counted from when the first report was seen.
            EXPECT_GE(jiffies - first, 63003ul);
            EXPECT_LE(jiffies - first, 63010ul);
            EXPECT_EQ(count(test_log::plain(), "detected stalls on CPUs/tasks:"), 1u);
            WRITE_ONCE(r.release, true);
            ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.done); }));
        },
        true, 100000);
}

TEST_F(rcu_stall, suppression_by_a_panic_or_a_sysrq_dump_keeps_reports_away)
{
    run([] {
        // The shortest timeout the clamp allows, 3000 ticks, so that the wait of 5000 below is
        // well past it.
        rcu_cpu_stall_timeout = 3;
        // The sysrq dump suppresses with 2 and gives it back; a panic sets 1 for good.
        rcu_sysrq_start();
        EXPECT_EQ(rcu_cpu_stall_suppress, 2);
        rcu_sysrq_end();
        EXPECT_EQ(rcu_cpu_stall_suppress, 0);
        // Stands for a panic's suppression. The sysrq pair replaces only a value of 0 and takes
        // back only its own 2, so the 1 must survive both calls.
        rcu_cpu_stall_suppress = 1;
        rcu_sysrq_start();
        rcu_sysrq_end();
        EXPECT_EQ(rcu_cpu_stall_suppress, 1) << "a sysrq dump does not lift a panic's suppression";
        rcu_cpu_stall_suppress = 0;
        // Runs the notifiers as a panic would, without panicking.
        atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
        EXPECT_EQ(rcu_cpu_stall_suppress, 1) << "the panic notifier";
        // Either nonzero value has to silence the check, with a real reader holding up a grace
        // period.
        for (int level : {1, 2}) {
            rcu_cpu_stall_suppress = level;
            preempted_reader r;
            start_thread(preempted_reader_fn, &r, "stalling-reader");
            ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
            unsigned int count0 = rcu_stall_count();
            test_log::clear();
            (void)start_poll_synchronize_rcu();
            // An unsuppressed stall would be reported after about 3002 ticks.
            wait_ticks(5000);
            EXPECT_EQ(rcu_stall_count(), count0);
            EXPECT_EQ(test_log::plain().find("detected stalls"), std::string::npos);
            WRITE_ONCE(r.release, true);
            ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.done); }));
        }
        // Suppression left on would also silence the rest of the test run inside this environment.
        rcu_cpu_stall_suppress = 0;
    });
}

TEST_F(rcu_stall, a_stall_reset_rearms_the_check_after_three_forcing_scans)
{
    run([] {
        rcu_cpu_stall_timeout = 3;
        preempted_reader r;
        start_thread(preempted_reader_fn, &r, "stalling-reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        (void)start_poll_synchronize_rcu();
        ASSERT_TRUE(wait_for([] { return rcu_preempt_blocked_readers_cgp(rcu_get_root()); }));
        unsigned int count0 = rcu_stall_count();
        // A third of the way to the timeout, so the reset comes before a report is due.
        wait_ticks(1000);
        unsigned long scans = rcu_state.n_force_qs;
        rcu_cpu_stall_reset();
        // The deadline is pushed to the largest 32-bit value while three forcing scans are counted
        // down; the third one sets a real deadline.
        EXPECT_EQ(rcu_state.jiffies_stall, 0xfffffffful);
        EXPECT_EQ(rcu_state.nr_fqs_jiffies_stall, 3);
        ASSERT_TRUE(wait_for([] { return READ_ONCE(rcu_state.nr_fqs_jiffies_stall) == 0; }));
        // Exactly three scans since the reset, so the count has to be read right before it.
        EXPECT_EQ(rcu_state.n_force_qs, scans + 3);
        // The unsigned difference is read as signed, so a deadline already passed would show as
        // negative and fail the lower limit.
        long left = long(rcu_state.jiffies_stall - jiffies);
        EXPECT_LE(left, 3000);
        // The new deadline is 3000 ticks after the third scan. Up to 10 may have gone by before
        // wait_for noticed the countdown had ended.
        EXPECT_GE(left, 2990) << "armed a timeout from the third scan";
        // count0 dates from before the reset, so this also shows that no report slipped in
        // meanwhile.
        ASSERT_TRUE(wait_for([&] { return rcu_stall_count() == count0 + 1; }, 3100));
        WRITE_ONCE(r.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.done); }));
    });
}

TEST_F(rcu_stall, the_expedited_stall_report_names_the_blocking_reader)
{
    run([] {
        rcu_exp_cpu_stall_timeout = 100; // ms, one tick each
        preempted_reader r;
        task_struct *rt = start_thread(preempted_reader_fn, &r, "stalling-reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        test_log::clear();
        bool done = false;
        start_thread(exp_syncer_fn, &done, "exp-syncer");
        // Waits for the text itself, since the expected wording is what is checked next. The limit
        // of 200 ticks is twice the timeout.
        ASSERT_TRUE(wait_for([] { return test_log::plain().find("expedited stalls") != std::string::npos; }, 200));
        std::string log = test_log::plain();
        // The braces are escaped because they are special in a regular expression. The time may be
        // 100 to 109 jiffies, the timeout plus a few ticks of delay. In the root field, 0x0 means
        // no CPU is still awaited and T that a task is.
        std::regex line("rcu: INFO: rcu_preempt detected expedited stalls on CPUs/tasks: \\{ P" + std::to_string(rt->pid) +
                        " \\} (10[0-9]) jiffies s: ([0-9]+) root: 0x0/T\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, line)) << log;
        // The grace period is still held by the reader, so the sequence has not moved since the
        // report printed it.
        EXPECT_EQ(std::stoul(m[2]), rcu_state.expedited_sequence);
        EXPECT_NE(log.find("rcu: blocking rcu_node structures (internal RCU debug):\n"), std::string::npos) << log;
        // The next report three timeouts (and 3 ticks) later.
        test_log::clear();
        // The next report is due after 3 * 100 + 3 = 303 ticks: none may appear in the first 290,
        // and one must within the 30 after that.
        wait_ticks(290);
        EXPECT_EQ(test_log::plain().find("expedited stalls"), std::string::npos);
        ASSERT_TRUE(wait_for([] { return test_log::plain().find("expedited stalls") != std::string::npos; }, 30));
        WRITE_ONCE(r.release, true);
        // done lives on this stack and the syncer writes to it, so the test waits for that write.
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(done); }));
    });
}

TEST_F(rcu_stall, the_cpu_line_of_a_known_state)
{
    run([] {
        // With interrupts off, no tick or grace-period work on this CPU changes the fields between
        // setting them and printing them.
        unsigned long flags = arch_local_irq_save();
        rcu_data *rdp = this_rdp();
        // The whole structure is copied and put back later. The node's mask and the scan count lie
        // outside it and are saved separately.
        rcu_data saved = *rdp;
        unsigned long saved_fqs = rcu_state.n_force_qs_gpstart;
        unsigned long saved_init = rdp->mynode->qsmaskinit;
        rdp->mynode->qsmaskinit = rdp->grpmask; // online, in the grace period's CPUs
        // Level with the node, so the line gives the ticks of this grace period, 7, instead of how
        // many it is behind.
        rdp->gp_seq = rdp->mynode->gp_seq;
        rdp->ticks_this_gp = 7;
        rdp->softirq_snap = 3;
        rdp->rcu_iw_pending = false;
        rdp->rcu_iw_gp_seq = rdp->mynode->gp_seq;
        // The line prints the scans since the grace period began, here n_force_qs - (n_force_qs -
        // 2) = 2.
        rcu_state.n_force_qs_gpstart = rcu_state.n_force_qs - 2;
        test_log::clear();
        print_cpu_stall_info(0);
        // Keeps bits 2 to 15 of the state word, which fit the four hex digits of the idle field.
        unsigned ct = unsigned(atomic_read(&context_tracking_cpu.state)) & 0xfffc;
        char want[160];
        snprintf(want, sizeof(want), "rcu: \t0-....: (7 ticks this GP) idle=%04x/%ld/%#lx softirq=3/%u fqs=2\n", ct,
                 context_tracking_cpu.nesting, (unsigned long)context_tracking_cpu.nmi_nesting, rcu_softirq_runs);
        // Behind by two grace periods and with the interrupt probe pending for one.
        rdp->gp_seq = rdp->mynode->gp_seq - 8;
        rdp->rcu_iw_pending = true;
        // A grace period is 4 in the sequence, so the probe is one behind and shows as 1 in the
        // last flag place, while gp_seq, 8 lower, gives 2 GPs behind.
        rdp->rcu_iw_gp_seq = rdp->mynode->gp_seq - 4;
        rdp->mynode->qsmaskinit = 0; // not yet in the grace period's CPUs: 'o'
        print_cpu_stall_info(0);
        char want2[160];
        snprintf(want2, sizeof(want2), "rcu: \t0-.o.1: (2 GPs behind) idle=%04x/%ld/%#lx softirq=3/%u fqs=2\n", ct,
                 context_tracking_cpu.nesting, (unsigned long)context_tracking_cpu.nmi_nesting, rcu_softirq_runs);
        *rdp = saved;
        rcu_state.n_force_qs_gpstart = saved_fqs;
        // rdp->mynode is valid here because the copy put back above includes it. The state is
        // whole again before interrupts come back on.
        rdp->mynode->qsmaskinit = saved_init;
        arch_local_irq_restore(flags);
        // Compares the complete output of both calls, so an extra line would fail as well.
        EXPECT_EQ(test_log::plain(), std::string(want) + want2);
        EXPECT_EQ(std::string(want).substr(0, 6), "rcu: \t");
    });
}

TEST(rcu_stall_panic, the_third_report_panics_with_max_3_and_panic_on_rcu_stall)
{
    // The block runs in a child process, so the sysctl values it sets never reach the other tests.
    EXPECT_DEATH(
        {
            sysctl_max_rcu_stall_to_panic = 3;
            sysctl_panic_on_rcu_stall = 1;
            for (int i = 1; i <= 3; i++) {
                // Printed before the call, so the expected text proves that the first two calls
                // returned and the third did not. Coming back from the third ends in abort, which
                // is also a death, but without the panic message.
                fprintf(stderr, "report %d\n", i);
                panic_on_rcu_stall();
            }
            fprintf(stderr, "survived\n");
            abort();
        },
        "report 1\nreport 2\nreport 3\n(.|\n)*Kernel panic - not syncing: RCU Stall\n");
}

// The CPU-time lines count from the snapshot of the CPU's grace period: interrupts, soft
// interrupts and context switches, then the times in milliseconds and the snapshot's age.
TEST_F(rcu_stall, the_cputime_lines_count_from_the_snapshot_of_this_grace_period)
{
    run([] {
        int saved_cputime = rcu_cpu_stall_cputime;
        // Also stops the clock, so the ages and counts below are exactly those written by hand.
        unsigned long flags = arch_local_irq_save();
        rcu_data *rdp = this_rdp();
        rcu_data saved = *rdp;
        kernel_cpustat saved_stat = kcpustat_cpu(0);
        u32 saved_irqs = kstat_irqs_all;
        unsigned int saved_softirq = softirq_counts[0];
        // The CPU-time lines appear only when the snapshot's sequence matches the CPU's, so the
        // CPU is first brought level with its node.
        rdp->gp_seq = rdp->mynode->gp_seq;
        rcu_cpu_stall_cputime = 1;
        rcu_take_cputime_snapshot(rdp);
        EXPECT_EQ(rdp->snap_record.gp_seq, rdp->gp_seq);
        EXPECT_EQ(rdp->snap_record.jiffies, jiffies);
        // What happened since: 3 interrupts, 2 soft interrupts, 4 ms of interrupt time, 12 ms
        // of soft-interrupt time, 1500 ms of system time, 250 ms ago (the clock is stopped
        // with interrupts off, so the snapshot is moved back instead).
        kstat_irqs_all += 3;
        softirq_counts[0] += 2;
        // These counters are in nanoseconds and the report in whole milliseconds, rounded down:
        // 12500000 below is printed as 12.
        kcpustat_cpu(0).cpustat[CPUTIME_IRQ] += 4000000;
        kcpustat_cpu(0).cpustat[CPUTIME_SOFTIRQ] += 12500000;
        kcpustat_cpu(0).cpustat[CPUTIME_SYSTEM] += 1500000000ull;
        rdp->snap_record.jiffies -= msecs_to_jiffies(250);
        test_log::clear();
        print_cpu_stall_info(0);
        std::string with = test_log::plain();
        // Another grace period's snapshot, or the parameter off: no CPU-time lines.
        test_log::clear();
        // One grace period back, so the snapshot no longer belongs to the current one.
        rdp->snap_record.gp_seq = rdp->gp_seq - 4;
        print_cpu_stall_info(0);
        std::string other_gp = test_log::plain();
        // Matches again, which leaves the parameter as the one reason for the lines to be missing.
        rdp->snap_record.gp_seq = rdp->gp_seq;
        rcu_cpu_stall_cputime = 0;
        test_log::clear();
        print_cpu_stall_info(0);
        std::string off = test_log::plain();
        *rdp = saved;
        kcpustat_cpu(0) = saved_stat;
        kstat_irqs_all = saved_irqs;
        softirq_counts[0] = saved_softirq;
        rcu_cpu_stall_cputime = saved_cputime;
        arch_local_irq_restore(flags);
        // The first line is the CPU line covered by another test; the comparison starts after it.
        size_t nl = with.find('\n');
        ASSERT_NE(nl, std::string::npos);
        // The context-switch column is 0 because nothing could be scheduled between the snapshot
        // and the report.
        EXPECT_EQ(with.substr(nl + 1), "rcu: \t         hardirqs   softirqs   csw/system\n"
                                       "rcu: \t number:        3          2            0\n"
                                       "rcu: \tcputime:        4         12         1500   ==> 250(ms)\n");
        // A single newline means that the CPU line was printed alone.
        EXPECT_EQ(count(other_gp, "\n"), 1u) << other_gp;
        EXPECT_EQ(count(off, "\n"), 1u) << off;
    });
}

TEST_F(rcu_stall, the_blocked_task_dump_of_a_node)
{
    run([] {
        // A preempted reader sits on the node's list.
        preempted_reader r;
        start_thread(preempted_reader_fn, &r, "blkd-reader");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        // Being inside the section is not enough: the reader joins the list when it is preempted
        // there.
        ASSERT_TRUE(wait_for([] { return !list_empty(&rcu_get_root()->blkd_tasks); }));
        rcu_node *rnp = rcu_get_root();
        unsigned long flags;
        // Held over the dump and the reading of the same fields for the expected text, so that
        // both see one state of the node.
        raw_spin_lock_irqsave(&rnp->lock, flags);
        test_log::clear();
        dump_blkd_tasks(rnp, 10);
        std::string log = test_log::plain();
        // %#lx as the kernel prints it: 0x0 for 0.
        auto hx = [](unsigned long v) {
            char b[24];
            ::snprintf(b, sizeof(b), "0x%lx", v);
            return std::string(b);
        };
        // The two sequences are printed as signed numbers, hence the casts to long: a value just
        // below the 32-bit wrap shows as a small negative one.
        std::string want = "rcu: dump_blkd_tasks: grp: 0-0 level: 0 ->gp_seq " + std::to_string(long(rnp->gp_seq)) +
                           " ->completedqs " + std::to_string(long(rnp->completedqs)) +
                           "\nrcu: dump_blkd_tasks: 0:0 ->qsmask " + hx(rnp->qsmask) + " ->qsmaskinit " +
                           hx(rnp->qsmaskinit) + " ->qsmaskinitnext " + hx(rnp->qsmaskinitnext) + "\n";
        // True for an empty list too; it means one entry here because the list was seen to be
        // filled and the reader is still inside.
        bool one = rnp->blkd_tasks.next->next == &rnp->blkd_tasks;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        // The reader is let go before the checks, so a failed ASSERT below does not leave it
        // waiting on a structure that is gone.
        WRITE_ONCE(r.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.done); }));
        EXPECT_EQ(log.substr(0, want.size()), want) << log;
        EXPECT_NE(log.find("rcu: dump_blkd_tasks: ->gp_tasks "), std::string::npos) << log;
        EXPECT_NE(log.find(" ->boost_tasks "), std::string::npos) << log;
        ASSERT_TRUE(one);
        // One word and then the end of the line: the single entry found above, with no second one
        // after it.
        EXPECT_TRUE(std::regex_search(log, std::regex("rcu: dump_blkd_tasks: ->blkd_tasks [^ \n]+\n"))) << log;
        EXPECT_NE(log.find("rcu: \t0: o online: "), std::string::npos) << log;
        EXPECT_NE(log.find(" offline: "), std::string::npos) << log;
    });
}

TEST_F(rcu_stall, the_sysrq_y_action_shows_the_grace_period_state)
{
    run([] {
        test_log::clear();
        // Calls the action directly with its key, so no key press or interrupt is needed.
        sysrq_show_rcu('y');
        std::string log = test_log::plain();
        // Position 0: the state line must be the first thing printed, while the callback total
        // below may come anywhere after it.
        EXPECT_EQ(log.find("rcu: rcu_preempt: wait state: "), 0u) << log;
        EXPECT_NE(log.find("rcu: RCU callbacks invoked since boot: "), std::string::npos) << log;
    });
}
