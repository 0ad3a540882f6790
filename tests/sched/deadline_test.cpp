// The deadline class on the virtual clock, the decrementer's tick every virtual millisecond
// running the hard hrtimers and the scheduler tick: throttling and replenishment, constrained
// deadlines, earliest deadline first, the parameter check, admission and the release of
// bandwidth at the zero-lag time, reclaiming, the fair server under a real-time hog (and the
// sequence that used to loop with a server that was never started), the dynamic parameters,
// the hot-plug and root-domain bandwidth operations and the bandwidth settings.
#include "sched_env.h"

#include <tests/shared/sched_policy.h>
#include <vorel/clocksource.h>
#include <vorel/hrtimer.h>
#include <vorel/sysctl.h>
#include <vorel/timekeeping.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vorel;
using namespace sched_test;

namespace {

constexpr u64 MS = 1000000;

void idle_for(u64 ms);

// The order of the setup matters: the timekeeper is put on its clock before idle_for(), which
// measures by ktime_get(), and the log is cleared last so that a test sees only its own messages.
struct dl_env : sched_env {
    void SetUp() override
    {
        sched_env::SetUp();
        // The timekeeper on "timebase", so that ktime follows the virtual time exactly.
        init_jiffies_clocksource();
        clocksource_done_booting();
        // Past the first periods: a new entity's deadline 0 is then long gone, as on a
        // machine that has been up for a while.
        idle_for(300);
        test_log::clear();
    }
};

} // namespace

namespace {

// Lets the other tasks run for ms milliseconds of virtual time, the test (the idle task)
// spending the idle time.
void idle_for(u64 ms)
{
    // Each pass spends 1 ms and then offers the CPU. Control comes back only when the other tasks
    // sleep, park or are throttled, and the time they used counts towards ms, so the call can
    // return later than asked.
    ktime_t end = ktime_get() + ktime_t(ms * MS);
    while (ktime_get() < end) {
        udelay(1000);
        schedule_preempt_disabled();
    }
}

// A spinning task: marks each millisecond (from start) in which it ran, until end; each
// millisecond of its own may run a hook.
struct spinner {
    ktime_t start = 0;
    u64 end_ms = 0;
    std::vector<char> ran;
    void (*hook)(spinner *, u64 ms) = nullptr;
    u64 last_hook = ~0ull;
    void *ctx = nullptr;
    bool done = false;
    int sleep_after_ms = 0; // > 0: sleep once after running this many of its milliseconds
    int own = 0;
};

int spin(void *arg)
{
    auto *s = static_cast<spinner *>(arg);
    u64 last = ~0ull;
    for (;;) {
        // The index is taken from the clock, not from a count of loops, so milliseconds lost to
        // preemption or throttling stay 0 in ran. The end test comes before the indexing and keeps
        // ms below end_ms, inside the vector.
        u64 ms = u64(ktime_get() - s->start) / MS;
        if (ms >= s->end_ms)
            break;
        if (ms != last) {
            last = ms;
            s->ran[ms] = 1;
            s->own++;
            if (s->hook && ms != s->last_hook) {
                s->last_hook = ms;
                s->hook(s, ms);
            }
            // own rises by one for each marked millisecond, so equality holds only once and the
            // task does not sleep here again after its wakeup.
            if (s->sleep_after_ms && s->own == s->sleep_after_ms)
                sleep_interruptible();
        }
        udelay(100);
    }
    s->done = true;
    park_for_good();
}

task_struct *make_spinner(spinner *s, u64 end_ms, bool wake = true)
{
    s->end_ms = end_ms;
    s->ran.assign(end_ms + 1, 0);
    s->start = ktime_get();
    return make_task(spin, s, 0, wake);
}

// Counts marked milliseconds in [from, to), relative to start. A millisecond counts in full even
// if the task ran for only part of it, which is why the expected ranges have some slack.
int ran_in(const spinner &s, u64 from, u64 to)
{
    int n = 0;
    for (u64 i = from; i < to && i < s.ran.size(); i++)
        n += s.ran[i];
    return n;
}

bool servers_started;
void start_servers()
{
    sched_init_dl_servers();
    servers_started = true;
}

} // namespace

TEST_F(dl_env, a_task_is_throttled_after_its_runtime_and_resumes_at_each_next_period)
{
    warn_capture wc;
    spinner s;
    task_struct *p = make_spinner(&s, 500);
    ASSERT_EQ(test_set_dl_policy(p, 10 * MS, 100 * MS, 100 * MS), 0);
    // Taken again once the policy is set, so that index 0 and the first period begin together and
    // period k covers indices k * 100 to k * 100 + 99.
    s.start = ktime_get();
    while (!s.done)
        idle_for(10);
    for (u64 k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        int in_period = ran_in(s, k * 100, k * 100 + 100);
        EXPECT_GE(in_period, 10);
        EXPECT_LE(in_period, 12) << "10 ms of runtime, charged at the tick";
        // The last millisecond is left out, so that a period beginning slightly early is not taken
        // for a missed throttle.
        EXPECT_EQ(ran_in(s, k * 100 + 13, k * 100 + 99), 0) << "throttled for the rest of the period";
        EXPECT_GE(ran_in(s, k * 100, k * 100 + 3), 2) << "replenished at the period's start";
    }
    EXPECT_EQ(wc.traps, 0);
}

TEST_F(dl_env, a_constrained_task_waking_past_its_deadline_stays_throttled_until_its_next_period)
{
    spinner s;
    // It sleeps after 5 ms with about half its runtime left, so the later throttling comes from
    // its passed deadline and not from spent runtime.
    s.sleep_after_ms = 5;
    task_struct *p = make_spinner(&s, 150);
    ASSERT_EQ(test_set_dl_policy(p, 10 * MS, 30 * MS, 100 * MS), 0);
    s.start = ktime_get();
    idle_for(50);
    EXPECT_EQ(ran_in(s, 0, 50), 5);
    wake_up_process(p); // past the deadline (30 ms), before the next period (100 ms)
    idle_for(40);
    EXPECT_EQ(ran_in(s, 50, 99), 0) << "throttled until the next period";
    EXPECT_TRUE(p->dl.dl_state & DL_THROTTLED);
    idle_for(20);
    EXPECT_GE(ran_in(s, 99, 103), 2) << "and running from its start";
}

namespace {

std::vector<int> run_order;
int record_and_park(void *arg)
{
    run_order.push_back(int(reinterpret_cast<long>(arg)));
    park_for_good();
}

} // namespace

TEST_F(dl_env, the_earliest_deadline_runs_first_and_equal_deadlines_in_arrival_order)
{
    run_order.clear();
    struct {
        int id;
        u64 deadline_ms;
    } tasks[] = {{1, 90}, {2, 60}, {3, 60}, {4, 20}, {5, 60}};
    for (auto &t : tasks) {
        task_struct *p = make_task(record_and_park, reinterpret_cast<void *>(long(t.id)));
        ASSERT_EQ(test_set_dl_policy(p, 5 * MS, t.deadline_ms * MS, 100 * MS), 0);
    }
    // One call is enough: each task records its id and parks, and the test, as the idle task, gets
    // the CPU back after the last.
    schedule_preempt_disabled();
    // The order is 20 ms (4), then the three at 60 ms as they were queued (2, 3, 5), then 90 ms
    // (1).
    EXPECT_EQ(run_order, (std::vector<int>{4, 2, 3, 5, 1}));
}

TEST_F(dl_env, the_parameter_check_follows_its_rules)
{
    struct check_case {
        const char *name;
        u64 runtime, deadline, period, flags;
        bool ok;
    };
    // Boundaries are taken from both sides: 1023 and 1024 ns of runtime, periods of 99999 and
    // 100000 ns, and of 4194304000 and 4194304001 ns. A period of 0 stands for the deadline. The
    // governor flag passes with all parameters 0, so it must take effect before the other rules.
    const check_case cases[] = {
        {"plain", 10 * MS, 100 * MS, 100 * MS, 0, true},
        {"period from the deadline", 10 * MS, 100 * MS, 0, 0, true},
        {"deadline 0", 10 * MS, 0, 100 * MS, 0, false},
        {"runtime below 1024 ns", 1023, 100 * MS, 100 * MS, 0, false},
        {"runtime 1024 ns", 1024, 100 * MS, 100 * MS, 0, true},
        {"deadline top bit", 10 * MS, (1ull << 63) | (100 * MS), 0, 0, false},
        {"period top bit", 10 * MS, 100 * MS, (1ull << 63) | (100 * MS), 0, false},
        {"period below deadline", 10 * MS, 100 * MS, 90 * MS, 0, false},
        {"deadline below runtime", 10 * MS, 5 * MS, 100 * MS, 0, false},
        {"period below 100 us", 10000, 50000, 99999, 0, false},
        {"period 100 us", 10000, 50000, 100000, 0, true},
        {"period 4194304 us", 10 * MS, 100 * MS, 4194304000ull, 0, true},
        {"period above 4194304 us", 10 * MS, 100 * MS, 4194304001ull, 0, false},
        {"governor flag", 0, 0, 0, SCHED_FLAG_SUGOV, true},
    };
    for (const auto &c : cases) {
        sched_attr a{};
        a.sched_runtime = c.runtime;
        a.sched_deadline = c.deadline;
        a.sched_period = c.period;
        a.sched_flags = c.flags;
        EXPECT_EQ(__checkparam_dl(&a), c.ok) << c.name;
    }
}

TEST_F(dl_env, bandwidth_ratios_have_their_fixed_point_values)
{
    // The share is runtime / period with 20 fraction bits, rounded down: 0.05 * 1048576 is
    // 52428.8.
    EXPECT_EQ(to_ratio(1000000000, 50000000), 52428u) << "the server";
    EXPECT_EQ(to_ratio(1000000, 950000), 996147u) << "the default limit";
    // An all-ones runtime means no limit and gives exactly 1 << 20, and a period of 0 gives 0 in
    // place of a division by zero.
    EXPECT_EQ(to_ratio(100, ~0ull), 1048576u);
    EXPECT_EQ(to_ratio(0, 5), 0u);
    EXPECT_EQ(runqueue.dl.max_bw, 996147u);
    // The inverse of the limit with 8 fraction bits: 256 / 0.95 is 269.47, rounded down.
    EXPECT_EQ(runqueue.dl.bw_ratio, 269u);
    EXPECT_EQ(runqueue.rd->dl_bw.bw, 996147u);
}

TEST_F(dl_env, admission_refuses_the_task_that_would_exceed_the_limit)
{
    start_servers();
    EXPECT_EQ(runqueue.rd->dl_bw.total_bw, 52428u) << "the server's bandwidth counts from the start";
    struct admit_case {
        u64 runtime, period;
    };
    const admit_case cases[] = {{10 * MS, 100 * MS}, {1 * MS, 3 * MS}, {475 * MS, 1000 * MS}, {7 * MS, 10 * MS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.runtime);
        u64 bw = (c.runtime << 20) / c.period;
        // For 10 ms in 100 ms, bw is 104857 and the room 943719, so 9 tasks fit; for 1 ms in 3 ms,
        // bw is 349525 and 2 fit; the last two cases admit one task each.
        u64 expect = (996147 - 52428) / bw; // independent of the code: the room over the share
        sched_attr a{};
        a.sched_policy = SCHED_DEADLINE;
        a.sched_runtime = c.runtime;
        a.sched_deadline = a.sched_period = c.period;
        std::vector<task_struct *> admitted;
        for (;;) {
            task_struct *p = make_task(record_and_park, nullptr, 0, false);
            // A nonzero result is the refusal. A success has already added the share to total_bw,
            // without the task entering the class.
            if (sched_dl_overflow(p, int(SCHED_DEADLINE), &a))
                break;
            admitted.push_back(p);
            ASSERT_LE(admitted.size(), 100u);
        }
        EXPECT_EQ(admitted.size(), expect);
        EXPECT_EQ(runqueue.rd->dl_bw.total_bw, 52428 + expect * bw);
        // These tasks never joined the class, so their shares have to be returned by hand for the
        // next case to start from the server's 52428 alone.
        for (task_struct *p : admitted)
            dl_bw_free(0, (p->dl.dl_bw = bw));
        EXPECT_EQ(runqueue.rd->dl_bw.total_bw, 52428u);
    }
}

namespace {

struct sleeper_ctx {
    int run_ms;
    bool slept = false;
};
int run_then_sleep(void *arg)
{
    auto *c = static_cast<sleeper_ctx *>(arg);
    ktime_t end = ktime_get() + ktime_t(u64(c->run_ms) * MS);
    while (ktime_get() < end)
        udelay(100);
    c->slept = true;
    sleep_interruptible();
    park_for_good();
}

} // namespace

TEST_F(dl_env, a_sleeping_task_keeps_its_bandwidth_until_its_zero_lag_time_also_when_leaving_the_policy)
{
    // Both rounds share one timeline: asleep at about 2 ms, checked at about 15 ms, before the
    // zero-lag time of 20 ms, and again at about 25 ms, after it. Leaving the policy at 3 ms must
    // not bring the release forward, as the task has already run ahead of its share.
    for (bool leave : {false, true}) {
        SCOPED_TRACE(leave);
        sleeper_ctx c{2};
        task_struct *p = make_task(run_then_sleep, &c);
        u64 total0 = runqueue.rd->dl_bw.total_bw;
        ASSERT_EQ(test_set_dl_policy(p, 10 * MS, 100 * MS, 100 * MS), 0);
        u64 bw = p->dl.dl_bw;
        EXPECT_EQ(bw, 104857u);
        EXPECT_EQ(runqueue.rd->dl_bw.total_bw, total0 + bw);
        idle_for(3);
        ASSERT_TRUE(c.slept);
        // About 8 ms left of 10 at the deadline 100 ms: zero lag at 100 - 8 * 100 / 10 = 20 ms.
        EXPECT_TRUE(p->dl.dl_state & DL_NON_CONTENDING);
        if (leave)
            test_set_policy(p, SCHED_NORMAL, 0);
        idle_for(12);
        if (!leave)
            EXPECT_EQ(runqueue.dl.running_bw, bw) << "still counted while it sleeps";
        EXPECT_EQ(runqueue.rd->dl_bw.total_bw, total0 + bw) << "admitted until the zero-lag time";
        idle_for(10);
        EXPECT_EQ(runqueue.dl.running_bw, 0u) << "released at the zero-lag time";
        if (leave) {
            EXPECT_EQ(runqueue.rd->dl_bw.total_bw, total0) << "and given back to admission";
            EXPECT_EQ(runqueue.dl.this_bw, 0u);
            EXPECT_EQ(p->dl.dl_bw, 0u);
        } else {
            EXPECT_EQ(runqueue.dl.this_bw, bw) << "a sleeping deadline task stays attached";
            test_set_policy(p, SCHED_NORMAL, 0);
            EXPECT_EQ(runqueue.rd->dl_bw.total_bw, total0) << "leaving long asleep releases it at once";
            EXPECT_EQ(runqueue.dl.this_bw, 0u);
        }
    }
}

TEST_F(dl_env, bandwidth_sums_warn_on_underflow_and_wraparound)
{
    warn_capture wc;
    sleeper_ctx c{1};
    task_struct *p = make_task(run_then_sleep, &c);
    ASSERT_EQ(test_set_dl_policy(p, 10 * MS, 100 * MS, 100 * MS), 0);
    idle_for(2);
    // Take the task's share out behind the class's back: its release then subtracts more than
    // the sums hold.
    {
        rq_lock_irqsave_guard g(&runqueue);
        runqueue.dl.running_bw = 0;
        runqueue.dl.this_bw = 0;
    }
    test_set_policy(p, SCHED_NORMAL, 0);
    EXPECT_GE(wc.traps, 1);
    EXPECT_EQ(runqueue.dl.running_bw, 0u) << "left at 0, not wrapped";
    EXPECT_EQ(runqueue.dl.this_bw, 0u);
    // With about 9 ms of 10 left, the first task's zero-lag time is near 100 - 90 = 10 ms; waiting
    // 25 ms gets past it before the second part begins.
    idle_for(25);

    // An addition that wraps: a task that slept past its zero-lag time wakes on sums near the
    // top.
    sleeper_ctx c2{1};
    task_struct *q = make_task(run_then_sleep, &c2);
    ASSERT_EQ(test_set_dl_policy(q, 10 * MS, 100 * MS, 100 * MS), 0);
    // Past the second task's own zero-lag time of about 10 ms, so its share has left running_bw
    // and the wakeup has to add it again.
    idle_for(15);
    ASSERT_TRUE(c2.slept);
    int before = wc.traps;
    {
        rq_lock_irqsave_guard g(&runqueue);
        // Adding anything above 10 wraps, and the task brings 104857.
        runqueue.dl.this_bw = ~0ull - 10;
        runqueue.dl.running_bw = ~0ull - 10;
    }
    wake_up_process(q);
    EXPECT_GT(wc.traps, before);
    {
        rq_lock_irqsave_guard g(&runqueue);
        // Puts back what the sums hold with q as the only deadline task, so that its later sleep
        // subtracts from matching values.
        runqueue.dl.this_bw = runqueue.dl.running_bw = q->dl.dl_bw;
    }
    idle_for(30);
}

namespace {

struct reclaim_ctx {
    u64 runtime_after = 0, ran = 0;
    u64 this_bw = 0, running_bw = 0, extra_bw = 0, max_bw = 0, bw_ratio = 0, dl_bw = 0;
    bool throttled = false;
};
int run_and_measure(void *arg)
{
    auto *c = static_cast<reclaim_ctx *>(arg);
    c->this_bw = runqueue.dl.this_bw;
    c->running_bw = runqueue.dl.running_bw;
    c->extra_bw = runqueue.dl.extra_bw;
    c->max_bw = runqueue.dl.max_bw;
    c->bw_ratio = runqueue.dl.bw_ratio;
    c->dl_bw = current->dl.dl_bw;
    u64 sum0 = current->se.sum_exec_runtime;
    ktime_t end = ktime_get() + ktime_t(20 * MS);
    while (ktime_get() < end) {
        udelay(100);
        if (current->dl.dl_state & DL_THROTTLED)
            c->throttled = true;
    }
    preempt_disable();
    {
        rq_lock_irqsave_guard g(&runqueue);
        // The clock is brought up to date first, so that the charge covers the run up to this
        // moment in both dl.runtime and sum_exec_runtime, and the two can be compared.
        update_rq_clock(&runqueue);
        update_curr_dl(&runqueue);
    }
    c->runtime_after = u64(current->dl.runtime);
    c->ran = current->se.sum_exec_runtime - sum0;
    preempt_enable_no_resched();
    sleep_interruptible();
    park_for_good();
}

} // namespace

TEST_F(dl_env, a_reclaiming_task_alone_is_charged_less_than_it_ran)
{
    reclaim_ctx c;
    task_struct *p = make_task(run_and_measure, &c);
    ASSERT_EQ(test_set_dl_policy(p, 30 * MS, 100 * MS, 100 * MS, SCHED_FLAG_RECLAIM), 0);
    idle_for(25);
    ASSERT_GT(c.ran, 19 * MS);
    // The charge by the formula, from the sums it ran with: u_inact = this - running; u_act =
    // dl_bw when u_inact + extra exceeds max - dl_bw, else max - u_inact - extra.
    u64 u_inact = c.this_bw - c.running_bw;
    // The first branch keeps u_act from going below the task's own share, and with it the unsigned
    // subtraction in the second from wrapping.
    u64 u_act = (u_inact + c.extra_bw > c.max_bw - c.dl_bw) ? c.dl_bw : c.max_bw - u_inact - c.extra_bw;
    // bw_ratio has 8 fraction bits and the shares have 20. If u_act is the task's own 0.3, or
    // 314572, then (314572 * 269) >> 8 is 330546, a factor of about 0.315, and 20 ms of running
    // costs some 6.3 ms.
    double factor = double((u_act * c.bw_ratio) >> 8) / double(1 << 20);
    double charged = double(30 * MS) - double(c.runtime_after);
    EXPECT_LT(charged, double(c.ran) * 0.5) << "far less than its run time";
    EXPECT_NEAR(charged, double(c.ran) * factor, 2000.0);
    EXPECT_FALSE(c.throttled) << "20 ms run on 30 ms at this rate";
}

namespace {

struct server_world {
    spinner fair, hog;
    task_struct *fair_task = nullptr;
    bool fair_sleeps = false;
    u64 wake_fair_at = 0;
    int queued_inactive = 0; // samples with the server queued but not active
    int max_queued = 0;
    std::vector<unsigned long long> active_at;
};
server_world *world_of_hog;

// Runs in the hog, once for each millisecond in which the hog has the CPU; milliseconds that
// belong wholly to the fair task leave no sample.
void hog_sample(spinner *, u64 ms)
{
    server_world *w = world_of_hog;
    sched_dl_entity *srv = &runqueue.fair_server;
    bool queued = !RB_EMPTY_NODE(&srv->rb_node);
    if (queued && !dl_server_active(srv))
        w->queued_inactive++;
    if (int(runqueue.dl.dl_nr_running) > w->max_queued)
        w->max_queued = int(runqueue.dl.dl_nr_running);
    if (dl_server_active(srv))
        w->active_at.push_back(ms);
    if (w->wake_fair_at && ms == w->wake_fair_at)
        wake_up_process(w->fair_task);
}

void fair_sample(spinner *s, u64 ms)
{
    server_world *w = world_of_hog;
    // After its first served slice, the fair task sleeps: the fair class empties.
    if (w->fair_sleeps && ms >= 1000 && ms < 1100) {
        // Cleared before sleeping, so the hook does not sleep a second time after the wakeup, even
        // if the window were still open.
        w->fair_sleeps = false;
        sleep_interruptible();
    }
    (void)s;
}

} // namespace

TEST_F(dl_env, the_fair_server_gives_a_starved_fair_task_50_ms_a_second_after_the_deferral)
{
    warn_capture wc;
    server_world w;
    world_of_hog = &w;
    start_servers();
    make_spinner(&w.fair, 2100);
    // Created without a wakeup and given SCHED_FIFO first, so it never competes as a fair task;
    // from its wakeup on, the fair task depends on the server to get the CPU.
    task_struct *hog = make_spinner(&w.hog, 2100, false);
    w.hog.hook = hog_sample;
    test_set_policy(hog, SCHED_FIFO, 50);
    wake_up_new_task(hog);
    while (!w.hog.done || !w.fair.done)
        idle_for(50);
    EXPECT_EQ(ran_in(w.fair, 0, 949), 0) << "deferred: nothing while the hog has not starved it long";
    // The server has 50 ms in each 1000 ms and is put off to its zero-lag time, 1000 - 50 = 950
    // ms, so service falls in 950 to 1000 and again in 1950 to 2000, with a few milliseconds of
    // slack around each.
    int first = ran_in(w.fair, 949, 1003), second = ran_in(w.fair, 1949, 2003);
    EXPECT_GE(first, 50);
    EXPECT_LE(first, 52);
    EXPECT_EQ(ran_in(w.fair, 1003, 1949), 0);
    EXPECT_GE(second, 50);
    EXPECT_LE(second, 52);
    EXPECT_EQ(w.queued_inactive, 0);
    EXPECT_EQ(wc.traps, 0);
}

TEST_F(dl_env, fair_tasks_queued_before_the_servers_start_never_leave_an_inactive_server_queued)
{
    warn_capture wc;
    server_world w;
    world_of_hog = &w;
    w.fair.hook = fair_sample;
    w.fair_sleeps = true;
    w.fair_task = make_spinner(&w.fair, 2100);
    start_servers(); // the fair task is already queued
    EXPECT_TRUE(dl_server_active(&runqueue.fair_server)) << "started at once";
    task_struct *hog = make_spinner(&w.hog, 2100, false);
    w.hog.hook = hog_sample;
    w.wake_fair_at = 1500; // the class refills
    test_set_policy(hog, SCHED_FIFO, 50);
    wake_up_new_task(hog);
    while (!w.hog.done || !w.fair.done)
        idle_for(50);
    EXPECT_EQ(ran_in(w.fair, 0, 949), 0);
    EXPECT_GE(ran_in(w.fair, 949, 1003), 50) << "served after the deferral";
    EXPECT_EQ(ran_in(w.fair, 1003, 1500), 0) << "asleep: the server stopped";
    // The hog has the CPU all through this stretch, so a millisecond missing from active_at was
    // sampled with the server inactive.
    bool stopped = false;
    for (unsigned long long ms = 1100; ms < 1500; ms++)
        if (std::find(w.active_at.begin(), w.active_at.end(), ms) == w.active_at.end())
            stopped = true;
    EXPECT_TRUE(stopped) << "the empty class stopped the server";
    EXPECT_GT(ran_in(w.fair, 1500, 2100), 0) << "refilled, it is served again";
    EXPECT_EQ(w.queued_inactive, 0) << "an inactive server is never queued";
    EXPECT_LE(w.max_queued, 1) << "never queued twice";
    EXPECT_EQ(wc.traps, 0);
}

namespace {

struct getparam_ctx {
    sched_attr attr{};
    s64 runtime = 0;
    ktime_t now = 0;
    ktime_t start = 0;
    u64 ran = 0;
};
int run_and_getparam(void *arg)
{
    auto *c = static_cast<getparam_ctx *>(arg);
    u64 sum0 = current->se.sum_exec_runtime;
    ktime_t end = c->start + ktime_t(3 * MS);
    while (ktime_get() < end)
        udelay(100);
    __getparam_dl(current, &c->attr, 1);
    c->runtime = current->dl.runtime;
    c->ran = current->se.sum_exec_runtime - sum0;
    c->now = ktime_get();
    sleep_interruptible();
    park_for_good();
}

} // namespace

TEST_F(dl_env, dynamic_parameters_report_the_runtime_left_and_the_absolute_deadline)
{
    getparam_ctx c;
    c.start = ktime_get();
    task_struct *p = make_task(run_and_getparam, &c);
    ASSERT_EQ(test_set_dl_policy(p, 10 * MS, 50 * MS, 100 * MS), 0);
    idle_for(5);
    EXPECT_EQ(c.attr.sched_runtime, u64(c.runtime));
    EXPECT_GT(c.ran, MS);
    EXPECT_EQ(c.attr.sched_runtime, 10 * MS - c.ran) << "the runtime left, its run up to the call charged";
    // The first period starts with the policy change, which follows c.start at almost the same
    // virtual time, so the absolute deadline is start + 50 ms to within 1000 ns.
    EXPECT_NEAR(double(c.attr.sched_deadline), double(c.start + ktime_t(50 * MS)), 1000.0) << "monotonic time";
    EXPECT_EQ(c.attr.sched_period, 100 * MS);
    sched_attr plain{};
    __getparam_dl(p, &plain, 0);
    EXPECT_EQ(plain.sched_runtime, 10 * MS);
    EXPECT_EQ(plain.sched_deadline, 50 * MS);
}

TEST_F(dl_env, a_replenishment_left_behind_logs_once_and_starts_a_new_period)
{
    sleeper_ctx c{1};
    task_struct *p = make_task(run_then_sleep, &c);
    ASSERT_EQ(test_set_dl_policy(p, 10 * MS, 100 * MS, 100 * MS), 0);
    idle_for(2);
    test_log::clear();
    for (int i = 0; i < 2; i++) {
        u64 now;
        {
            rq_lock_irqsave_guard g(&runqueue);
            update_rq_clock(&runqueue);
            now = rq_clock(&runqueue);
            // Five periods behind: moving on by one period would reach only now - 400 ms, still in
            // the past, so the expected result is a period that starts at now.
            p->dl.deadline = now - 500 * MS;
            p->dl.runtime = 0;
            p->dl.dl_state |= DL_THROTTLED;
        }
        get_task_struct(p); // the reference the armed timer would hold
        unsigned long flags = arch_local_irq_save();
        // The timer's function is called directly, with interrupts off as it would be from the
        // hrtimer interrupt.
        p->dl.dl_timer.function(&p->dl.dl_timer);
        arch_local_irq_restore(flags);
        EXPECT_EQ(p->dl.deadline, now + 100 * MS) << "a new period";
        EXPECT_EQ(p->dl.runtime, s64(10 * MS));
        EXPECT_FALSE(p->dl.dl_state & DL_THROTTLED);
    }
    std::string log = test_log::text();
    size_t first = log.find("sched: DL replenish lagged too much\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("sched: DL replenish lagged too much", first + 1), std::string::npos) << "once";
}

TEST_F(dl_env, hot_plug_and_root_domain_bandwidth)
{
    start_servers();
    EXPECT_EQ(dl_bw_deactivate(0), 0) << "only the server's bandwidth: it leaves with the CPU";
    // 104857 is a share of 0.1 held for tasks. On top of the server's 52428 it makes 157285, and a
    // further 900000 would reach 1057285, past the limit of 996147.
    EXPECT_EQ(dl_bw_alloc(0, 104857), 0);
    EXPECT_EQ(dl_bw_deactivate(0), -EBUSY) << "the last CPU cannot go while tasks hold bandwidth";
    EXPECT_EQ(dl_bw_alloc(0, 900000), -EBUSY);
    cpumask none;
    cpumask_clear(&none);
    EXPECT_TRUE(dl_cpuset_cpumask_can_shrink(cpu_active_mask, cpu_active_mask));
    EXPECT_FALSE(dl_cpuset_cpumask_can_shrink(cpu_active_mask, &none));
    dl_bw_free(0, 104857);
    EXPECT_EQ(runqueue.rd->dl_bw.total_bw, 52428u);
    EXPECT_EQ(dl_bw_alloc(0, 200000), 0);
    // extra_bw is the limit less everything admitted, so 743719 here; clearing the root domain
    // then drops the 200000 but keeps the server's part.
    EXPECT_EQ(runqueue.dl.extra_bw, 996147u - 52428 - 200000);
    dl_clear_root_domain(runqueue.rd);
    EXPECT_EQ(runqueue.rd->dl_bw.total_bw, 52428u) << "the server's bandwidth is added back";
    EXPECT_EQ(runqueue.dl.extra_bw, 996147u - 52428);
}

namespace {

int write_entry(const ctl_table *t, const char *text)
{
    char buf[32];
    vorel::snprintf(buf, sizeof(buf), "%s", text);
    // The length leaves out the terminating zero, as for a write from user space; the 1 passed
    // below asks the handler for a write.
    size_t len = strlen(buf);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}
const ctl_table *rt_entry(const char *name)
{
    for (unsigned i = 0; i < sched_rt_sysctls_size; i++)
        if (!strcmp(sched_rt_sysctls[i].procname, name))
            return &sched_rt_sysctls[i];
    return nullptr;
}

} // namespace

TEST_F(dl_env, the_bandwidth_settings_check_their_values_and_the_admitted_bandwidth)
{
    sched_init_smp(); // the domains and the servers
    const ctl_table *period = rt_entry("sched_rt_period_us"), *runtime = rt_entry("sched_rt_runtime_us");
    ASSERT_TRUE(period && runtime);
    EXPECT_EQ(runtime->mode, 0644);
    EXPECT_EQ(write_entry(runtime, "2000000"), -EINVAL) << "above the period";
    EXPECT_EQ(sysctl_sched_rt_runtime, 950000);
    EXPECT_EQ(sysctl_sched_rt_period, 1000000);
    EXPECT_EQ(write_entry(period, "0"), -EINVAL);
    EXPECT_EQ(write_entry(runtime, "-2"), -EINVAL);
    EXPECT_EQ(write_entry(runtime, "abc"), -EINVAL);
    EXPECT_EQ(sysctl_sched_rt_runtime, 950000);

    EXPECT_EQ(write_entry(runtime, "-1"), 0) << "unlimited";
    // No limit counts as a whole CPU here: 1 << 20 for the share and 256, or 1.0 with 8 fraction
    // bits, for its inverse. The admission limit is all ones instead, which marks it as unlimited.
    EXPECT_EQ(runqueue.dl.max_bw, 1048576u);
    EXPECT_EQ(runqueue.dl.bw_ratio, 256u);
    EXPECT_EQ(runqueue.rd->dl_bw.bw, ~0ull);
    EXPECT_EQ(write_entry(runtime, "950000"), 0);
    EXPECT_EQ(runqueue.dl.max_bw, 996147u);
    EXPECT_EQ(runqueue.dl.bw_ratio, 269u);

    // 0.05 (server) + 0.3 admitted: a limit of 0.2 would not hold them.
    ASSERT_EQ(dl_bw_alloc(0, 314572), 0);
    // The admitted 52428 + 314572 = 367000 exceeds 0.2 << 20 = 209715, while the 0.4 tried below
    // gives 419430 and holds it.
    EXPECT_EQ(write_entry(runtime, "200000"), -EBUSY);
    EXPECT_EQ(sysctl_sched_rt_runtime, 950000) << "both values kept";
    EXPECT_EQ(sysctl_sched_rt_period, 1000000);
    EXPECT_EQ(runqueue.rd->dl_bw.bw, 996147u);
    EXPECT_EQ(write_entry(runtime, "400000"), 0);
    EXPECT_EQ(runqueue.rd->dl_bw.bw, 419430u) << "0.4 << 20";
    // These settings are global and outlive the test, so the value it started with goes back
    // before it ends.
    EXPECT_EQ(write_entry(runtime, "950000"), 0);
    dl_bw_free(0, 314572);

    // The deadline period bounds bound each other.
    EXPECT_EQ(sched_dl_sysctls[0].mode, 0644);
    EXPECT_STREQ(sched_dl_sysctls[1].procname, "sched_deadline_period_min_us");
    EXPECT_EQ(write_entry(&sched_dl_sysctls[1], "5000000"), -EINVAL) << "above the maximum";
    EXPECT_EQ(sysctl_sched_dl_period_min, 100u);
    EXPECT_EQ(write_entry(&sched_dl_sysctls[0], "99"), -EINVAL) << "below the minimum";
    EXPECT_EQ(write_entry(&sched_dl_sysctls[0], "2000000"), 0);
    EXPECT_EQ(sysctl_sched_dl_period_max, 2000000u);
    EXPECT_EQ(write_entry(&sched_dl_sysctls[0], "4194304"), 0);
}
