// Load balancing on hand-built records: group classification across the percentage rules, the
// balance interval, the migration checks in their order, the utilisation queries, the new-idle
// sampling, statistics and cost decay, a balance pass over a one-group domain, and the softirq with
// no domain.
#include "sched_env.h"

#include <tests/shared/sched_policy.h>

using namespace vorel;
using namespace sched_test;

namespace {

// The state is set before schedule(), so the thread leaves the run queue instead of staying
// runnable. The loop puts it back to sleep after any wakeup.
int sleep_forever(void *)
{
    for (;;) {
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        schedule();
    }
}

// A domain over CPU 0 with one group, as the records a topology level would build.
struct hand_domain {
    // The three records point at each other inside this object, so a copy would still refer to the
    // original's members. Tests build it in place and pass addresses of its members.
    sched_group_capacity sgc{};
    sched_group sg{};
    sched_domain sd{};
    hand_domain()
    {
        sg.span.bits = 1;
        sg.group_weight = 1;
        sg.cores = 1;
        sg.sgc = &sgc;
        // Groups form a ring that is walked until it returns to its start, so a lone group must
        // point to itself.
        sg.next = &sg;
        sgc.capacity = SCHED_CAPACITY_SCALE;
        sgc.balance_mask.bits = 1;
        sd.span.bits = 1;
        sd.span_weight = 1;
        sd.groups = &sg;
        sd.min_interval = 1;
        // Caps the doubling of balance_interval: from 1 it goes to 2, then 4, and stays there.
        sd.max_interval = 4;
        sd.busy_factor = 16;
        sd.imbalance_pct = 117;
        sd.cache_nice_tries = 1;
        sd.balance_interval = 1;
        sd.flags = SD_BALANCE_NEWIDLE;
        // The three values agree with each other: 256 successes x 1024 / 512 calls = 512. Starting
        // at 512 calls, the next recomputation is 512 calls away.
        sd.newidle_call = 512;
        sd.newidle_success = 256;
        sd.newidle_ratio = 512;
    }
};

} // namespace

// Several rows meet more than one condition, and the expected type shows which rule wins: the row
// with pinned tasks also has the packing, SMT and misfit marks set.
TEST(balance, group_classify_follows_the_percentage_rules_in_their_order)
{
    // One row holds the group's load figures, the marks that compete with them and the type that
    // must result. All fields go straight into the records, so no run queue is needed.
    struct classify_case {
        const char *name;
        unsigned nr, weight;
        unsigned long capacity, util, runnable;
        int imbalanced, asym, smt;
        unsigned long misfit;
        group_type want;
    };
    // imbalance percentage 117 throughout
    const classify_case cases[] = {
        {"more tasks than CPUs, utilisation over capacity", 3, 2, 1024, 900, 0, 0, 0, 0, 0, group_overloaded},
        {"more tasks than CPUs, runnable over capacity", 3, 2, 1024, 100, 1200, 0, 0, 0, 0, group_overloaded},
        {"at the utilisation edge: not overloaded", 3, 2, 1170, 1000, 0, 0, 0, 0, 0, group_fully_busy},
        {"overloaded wins over pinned tasks", 3, 2, 1024, 900, 0, 1, 0, 0, 0, group_overloaded},
        {"pinned tasks", 2, 2, 1024, 100, 100, 1, 1, 1, 1, group_imbalanced},
        {"asymmetric packing", 2, 2, 1024, 100, 100, 0, 1, 1, 1, group_asym_packing},
        {"SMT balance", 2, 2, 1024, 100, 100, 0, 0, 1, 1, group_smt_balance},
        {"misfit task", 2, 2, 1024, 100, 100, 0, 0, 0, 1, group_misfit_task},
        {"fewer tasks than CPUs, however busy", 1, 2, 1024, 1024, 5000, 0, 0, 0, 0, group_has_spare},
        {"as many tasks as CPUs with room", 2, 2, 1024, 800, 1000, 0, 0, 0, 0, group_has_spare},
        {"as many tasks as CPUs, utilisation at capacity", 2, 2, 1024, 900, 0, 0, 0, 0, 0, group_fully_busy},
        {"as many tasks as CPUs, runnable over the margin", 2, 2, 1024, 100, 1199, 0, 0, 0, 0, group_fully_busy},
        {"runnable exactly at the margin still has room", 2, 2, 1000, 100, 1170, 0, 0, 0, 0, group_has_spare},
        {"more tasks than CPUs but light", 4, 2, 2048, 500, 500, 0, 0, 0, 0, group_has_spare},
    };
    // Utilisation is over when util x 117 exceeds capacity x 100: 900 gives 105300 against 102400,
    // while 1000 against 1170 gives 117000 on both sides and is not over. Runnable is over when
    // runnable x 100 exceeds capacity x 117: 1199 gives 119900 against 119808, while 1170 against
    // 1000 is again a tie and still leaves room.
    for (const auto &c : cases) {
        sched_group_capacity sgc{};
        // The pinned-task mark is kept in the capacity record, not in the statistics, so the group
        // must be linked to it.
        sgc.imbalance = c.imbalanced;
        sched_group sg{};
        sg.sgc = &sgc;
        sg_lb_stats sgs{};
        sgs.sum_nr_running = c.nr;
        sgs.group_weight = c.weight;
        sgs.group_capacity = c.capacity;
        sgs.group_util = c.util;
        sgs.group_runnable = c.runnable;
        sgs.group_asym_packing = unsigned(c.asym);
        sgs.group_smt_balance = unsigned(c.smt);
        sgs.group_misfit_task_load = c.misfit;
        EXPECT_EQ(group_classify(117, &sg, &sgs), c.want) << c.name;
    }
}

TEST_F(sched_env, the_balance_interval_scales_when_busy_and_stays_within_its_bounds)
{
    update_max_interval();
    EXPECT_EQ(max_load_balance_interval, 100u) << "HZ x one CPU / 10";
    // A wrong value is planted so that the second call has to recompute the limit, not just leave
    // it as it was.
    max_load_balance_interval = 5;
    update_max_interval();
    EXPECT_EQ(max_load_balance_interval, 100u);
    struct interval_case {
        unsigned balance_interval, busy_factor;
        int busy;
        unsigned long want;
    };
    // A busy CPU multiplies the interval by the busy factor and takes one off: 4 x 16 = 64 becomes
    // 63, and 8 x 16 = 128 becomes 127, which the limit cuts to 100. An idle CPU uses the interval
    // as it is, so 101 is cut to 100 and 0 is raised to 1.
    const interval_case cases[] = {
        {1, 16, 0, 1},    {1, 16, 1, 15},   {4, 16, 1, 63}, {8, 16, 1, 100}, {64, 1, 0, 64}, {100, 1, 0, 100},
        {101, 1, 0, 100}, {200, 1, 1, 100}, {2, 1, 1, 1},   {0, 16, 0, 1},   {0, 16, 1, 1},
    };
    for (const auto &c : cases) {
        sched_domain sd{};
        sd.balance_interval = c.balance_interval;
        sd.busy_factor = c.busy_factor;
        EXPECT_EQ(get_sd_balance_interval(&sd, c.busy), c.want)
            << c.balance_interval << " x " << c.busy_factor << " busy " << c.busy;
    }
}

TEST_F(sched_env, can_migrate_task_applies_its_checks_in_order)
{
    hand_domain d;
    task_struct *q = make_task(sleep_forever, nullptr); // queued: the destination has tasks
    task_struct *p = make_task(sleep_forever, nullptr, 0, false);
    task_struct *rt = make_task(sleep_forever, nullptr, 0, false);
    // Moves the task out of the fair class, so that the row for another class can show it is not
    // treated as hot although it has just run.
    test_set_policy(rt, SCHED_FIFO, 10);
    ASSERT_EQ(runqueue.cfs.nr_queued, 1u);

    // A row sets up one task and one balancing request. The expected result comes with the
    // expected flags and hot mark, because a bare 0 would not tell which check refused the task.
    struct migrate_case {
        const char *name;
        task_struct *t;
        migration_type type;
        unsigned env_flags;
        cpu_idle_type idle;
        int sd_flags;
        unsigned nr_balance_failed;
        bool delayed, ineligible, not_allowed, on_cpu, next_buddy;
        s64 ran_ago; // ns before the source queue's clock
        int want;
        unsigned want_flags;
        bool want_hot;
    };
    // Rows start with the all-pinned flag set, and it is cleared once a task passes the affinity
    // check. A refused row that still has it stopped at or before that check; a refused row
    // without it, such as the running task, got further.
    const unsigned ALL = LBF_ALL_PINNED;
    const migrate_case cases[] = {
        {"a delayed task moves only to balance load", p, migrate_util, ALL, CPU_IDLE, 0, 2, true, false, false, false,
         false, 10000000, 0, ALL, false},
        {"a delayed task balancing load", p, migrate_load, ALL, CPU_IDLE, 0, 2, true, false, false, false, false,
         10000000, 1, 0, false},
        {"not eligible before any failure", p, migrate_load, ALL, CPU_IDLE, 0, 0, false, true, false, false, false,
         10000000, 0, ALL, false},
        {"not eligible after a failure", p, migrate_load, ALL, CPU_IDLE, 0, 2, false, true, false, false, false,
         10000000, 1, 0, false},
        {"a per-CPU kernel thread", current, migrate_load, ALL, CPU_IDLE, 0, 2, false, false, false, false, false,
         10000000, 0, ALL, false},
        {"not allowed on the destination", p, migrate_load, ALL, CPU_IDLE, 0, 2, false, false, true, false, false,
         10000000, 0, ALL | LBF_SOME_PINNED, false},
        {"not allowed, new-idle", p, migrate_load, ALL, CPU_NEWLY_IDLE, 0, 2, false, false, true, false, false,
         10000000, 0, ALL | LBF_SOME_PINNED, false},
        {"running on a CPU", p, migrate_load, ALL, CPU_IDLE, 0, 2, false, false, false, true, false, 10000000, 0, 0,
         false},
        {"active balance takes a hot task", p, migrate_load, ALL | LBF_ACTIVE_LB, CPU_IDLE, 0, 0, false, false, false,
         false, false, 0, 1, LBF_ACTIVE_LB, false},
        {"another class is never hot", rt, migrate_load, ALL, CPU_IDLE, 0, 0, false, false, false, false, false, 0, 1,
         0, false},
        {"shared CPU capacity is never hot", p, migrate_load, ALL, CPU_IDLE, SD_SHARE_CPUCAPACITY, 0, false, false,
         false, false, false, 0, 1, 0, false},
        {"ran within the migration cost", p, migrate_load, ALL, CPU_IDLE, 0, 1, false, false, false, false, false,
         499999, 0, 0, false},
        {"hot, but the domain failed often enough", p, migrate_load, ALL, CPU_IDLE, 0, 2, false, false, false, false,
         false, 499999, 1, 0, true},
        {"ran longer ago than the cost", p, migrate_load, ALL, CPU_IDLE, 0, 1, false, false, false, false, false,
         500000, 1, 0, false},
        {"the source's next buddy while the destination has tasks", p, migrate_load, ALL, CPU_IDLE, 0, 1, false, false,
         false, false, true, 10000000, 0, 0, false},
    };
    for (const auto &c : cases) {
        task_struct *t = c.t;
        u64 saved_vruntime = t->se.vruntime;
        cpumask saved_mask = t->cpus_mask;
        u32 saved_on_cpu = t->on_cpu;
        // Taken anew for each row and held until the row's state has been put back, since the task
        // and queue fields below are changed by hand.
        rq_lock_irqsave_guard g(&runqueue);
        // The clock must be current before exec_start is worked out from it further down.
        update_rq_clock(&runqueue);
        d.sd.flags = SD_BALANCE_NEWIDLE | c.sd_flags;
        d.sd.nr_balance_failed = c.nr_balance_failed;
        lb_env env{};
        env.sd = &d.sd;
        // One queue plays both source and destination, so the queued task also makes the
        // destination non-empty, which the next-buddy row needs.
        env.src_rq = env.dst_rq = &runqueue;
        env.dst_grpmask = group_balance_mask(&d.sg);
        cpumask cpus = {1};
        env.cpus = &cpus;
        // Stays -1 unless another CPU is found for a task that may not run on the destination;
        // with only CPU 0 in the group there is none.
        env.new_dst_cpu = -1;
        env.idle = c.idle;
        env.flags = c.env_flags;
        env.migration_type = c.type;
        t->se.sched_delayed = c.delayed;
        // At the queued task's vruntime a task is eligible; far ahead of it, it is not.
        t->se.vruntime = q->se.vruntime + (c.ineligible ? 1000000000ull : 0);
        if (c.not_allowed)
            cpumask_clear(&t->cpus_mask);
        // The current task is already on a CPU, so its field is left alone.
        if (c.on_cpu && t != current)
            t->on_cpu = 1;
        if (c.next_buddy)
            runqueue.cfs.next = &t->se;
        // The migration cost is 500000 ns: a task that ran 499999 ns ago is hot, one that ran
        // 500000 ns ago is not.
        t->se.exec_start = runqueue.clock_task - u64(c.ran_ago);
        // Set in advance so that the check has to clear it. It stays set only for a hot task that
        // is moved anyway, which takes more failures than cache_nice_tries: 2 is enough against 1,
        // while 1 is not.
        t->sched_task_hot = 1;
        EXPECT_EQ(can_migrate_task(t, &env), c.want) << c.name;
        EXPECT_EQ(env.flags, c.want_flags) << c.name;
        EXPECT_EQ(bool(t->sched_task_hot), c.want_hot) << c.name;
        EXPECT_EQ(env.new_dst_cpu, -1) << c.name << ": no other CPU to take it";
        // Cleared in every row, or the buddy of one row would block the move in the next.
        runqueue.cfs.next = nullptr;
        t->se.sched_delayed = 0;
        t->se.vruntime = saved_vruntime;
        t->cpus_mask = saved_mask;
        t->on_cpu = saved_on_cpu;
    }
}

TEST_F(sched_env, the_utilisation_queries_are_capped_at_the_capacity_scale)
{
    rq *rq = &runqueue;
    // The figures are written straight into the live queue, so they are saved here and put back at
    // the end.
    sched_avg saved_cfs = rq->cfs.avg, saved_rt = rq->avg_rt, saved_dl = rq->avg_dl;
    u64 saved_bw = rq->dl.running_bw;
    struct util_case {
        unsigned long avg, est, runnable, rt, dl;
        unsigned long cfs, boost, cpu;
    };
    // The fair figure is the larger of average and estimate, and the boosted one also takes in
    // runnable. The CPU figure adds real-time and deadline use to the fair figure and ignores
    // runnable. Row three: max(100, 50) = 100, boosted to 700, and 100 + 10 + 20 = 130. Row seven:
    // 600 + 300 + 200 = 1100, capped at 1024.
    const util_case cases[] = {
        {100, 0, 0, 0, 0, 100, 100, 100},      {100, 300, 0, 0, 0, 300, 300, 300},
        {100, 50, 700, 10, 20, 100, 700, 130}, {2000, 0, 0, 0, 0, 1024, 1024, 1024},
        {10, 1500, 0, 0, 0, 1024, 1024, 1024}, {10, 0, 3000, 0, 0, 10, 1024, 10},
        {600, 0, 0, 300, 200, 600, 600, 1024},
    };
    for (const auto &c : cases) {
        rq->cfs.avg.util_avg = c.avg;
        rq->cfs.avg.util_est = unsigned(c.est);
        rq->cfs.avg.runnable_avg = c.runnable;
        rq->avg_rt.util_avg = c.rt;
        rq->avg_dl.util_avg = c.dl;
        EXPECT_EQ(cpu_util_cfs(0), c.cfs) << c.avg << "/" << c.est;
        EXPECT_EQ(cpu_util_cfs_boost(0), c.boost) << c.avg << "/" << c.runnable;
        EXPECT_EQ(sched_cpu_util(0), c.cpu) << c.avg << "+" << c.rt << "+" << c.dl;
    }
    // The effective utilisation reports the deadline bandwidth as its floor.
    rq->cfs.avg = sched_avg{};
    rq->avg_rt.util_avg = 100;
    rq->avg_dl.util_avg = 50;
    // Bandwidth is a fraction of 1 << 20, so 1 << 19 x 1024 / (1 << 20) = 512, the floor expected
    // below.
    rq->dl.running_bw = u64(1) << 19; // half the CPU
    unsigned long min = 0, max = 0;
    // 400 + 100 + 50 = 550: the deadline part is counted by its utilisation, and its bandwidth
    // shows up only in the minimum.
    EXPECT_EQ(effective_cpu_util(0, 400, &min, &max), 550u);
    EXPECT_EQ(min, 512u);
    EXPECT_EQ(max, 1024u);
    // 1000 + 100 + 50 is cut to 1024. The two limits are optional and may be null.
    EXPECT_EQ(effective_cpu_util(0, 1000, nullptr, nullptr), 1024u);
    rq->cfs.avg = saved_cfs;
    rq->avg_rt = saved_rt;
    rq->avg_dl = saved_dl;
    rq->dl.running_bw = saved_bw;
}

TEST(balance, new_idle_sampling_draws_against_ratio_plus_one_and_weighs_its_successes)
{
    struct sample_case {
        unsigned ratio;
        u32 rnd;
        unsigned want;
    };
    // Only the low ten bits of the random number count, so 0xFC00 | 5 draws 5. The draw passes
    // when it is at most ratio + 1, and the weight is then about 1024 / (ratio + 1): for ratio
    // 512, 513 passes with weight 2 and 514 gives 0; for ratio 100, 1024 / 101 gives 10.
    const sample_case cases[] = {
        {1024, 1023, 1}, {2000, 0, 1}, {512, 513, 2},  {512, 514, 0}, {512, 0xFC00 | 5, 2}, {512, 0x400 | 514, 0},
        {0, 1, 1024},    {0, 2, 0},    {100, 101, 10}, {100, 102, 0}, {1023, 1023, 1},
    };
    for (const auto &c : cases) {
        sched_domain sd{};
        sd.newidle_ratio = c.ratio;
        EXPECT_EQ(newidle_balance_weight(&sd, c.rnd), c.want) << c.ratio << " " << c.rnd;
    }

    // The statistics are recomputed at 1024 calls: ratio = successes x 1024 / calls, then both
    // counts halve.
    hand_domain d;
    // One call short of the recomputation: 512 + 511 = 1023 calls, and 256 + 100 x 2 = 456
    // successes, since a success is added by its weight and not as one.
    for (int i = 0; i < 511; i++)
        update_newidle_stats(&d.sd, i < 100 ? 2 : 0);
    EXPECT_EQ(d.sd.newidle_call, 1023u);
    EXPECT_EQ(d.sd.newidle_success, 456u);
    EXPECT_EQ(d.sd.newidle_ratio, 512u) << "not yet recomputed";
    // A failure also counts as a call, which makes 1024: the ratio becomes 456 x 1024 / 1024 =
    // 456, and the halved counts are 512 and 228.
    update_newidle_stats(&d.sd, 0);
    EXPECT_EQ(d.sd.newidle_ratio, 456u);
    EXPECT_EQ(d.sd.newidle_call, 512u);
    EXPECT_EQ(d.sd.newidle_success, 228u);
}

TEST_F(sched_env, the_new_idle_cost_rises_at_once_and_decays_by_253_of_256_once_a_second)
{
    hand_domain d;
    // The return value tells whether the cost decayed, so a rise gives false. A rise also restarts
    // the second that the decay waits for.
    EXPECT_FALSE(update_newidle_cost(&d.sd, 256000));
    EXPECT_EQ(d.sd.max_newidle_lb_cost, 256000u);
    EXPECT_EQ(d.sd.last_decay_max_lb_cost, jiffies);
    jiffies = jiffies + HZ;
    EXPECT_FALSE(update_newidle_cost(&d.sd, 1000)) << "a second has not yet passed";
    EXPECT_EQ(d.sd.max_newidle_lb_cost, 256000u);
    // The second must be exceeded: exactly HZ ticks after the last update is too early, one more
    // is enough.
    jiffies = jiffies + 1;
    EXPECT_TRUE(update_newidle_cost(&d.sd, 1000));
    // 256000 x 253 / 256 = 253000; the lower cost of 1000 passed in does not replace it.
    EXPECT_EQ(d.sd.max_newidle_lb_cost, 253000u);
    EXPECT_FALSE(update_newidle_cost(&d.sd, 0)) << "the decay restarted its second";
    jiffies = jiffies + HZ + 1;
    EXPECT_TRUE(update_newidle_cost(&d.sd, 0));
    EXPECT_EQ(d.sd.max_newidle_lb_cost, 253000u * 253 / 256);
}

TEST_F(sched_env, a_balance_pass_over_a_single_group_finds_nothing_and_backs_off)
{
    hand_domain d;
    // Two runnable tasks are the least that makes the queue count as overloaded, which the root
    // domain flag shows further down.
    make_task(sleep_forever, nullptr);
    make_task(sleep_forever, nullptr);
    ASSERT_EQ(runqueue.nr_running, 2u);
    // The statistics of the one (local) group are this queue's.
    lb_env env{};
    cpumask cpus = {1};
    env.sd = &d.sd;
    env.dst_cpu = 0;
    env.dst_rq = &runqueue;
    env.cpus = &cpus;
    env.idle = CPU_NOT_IDLE;
    sd_lb_stats sds;
    update_sd_lb_stats(&env, &sds);
    // The only group contains the destination CPU, so it is the local one and there is no other
    // group to pull from.
    EXPECT_EQ(sds.local, &d.sg);
    EXPECT_EQ(sds.busiest, nullptr);
    EXPECT_EQ(sds.local_stat.sum_nr_running, 2u);
    EXPECT_EQ(sds.local_stat.sum_h_nr_running, 2u);
    EXPECT_EQ(sds.local_stat.group_capacity, 1024u);
    EXPECT_EQ(sched_balance_find_src_group(&env), nullptr);
    EXPECT_TRUE(READ_ONCE(def_root_domain.overloaded)) << "the top domain saw a queue with two tasks";
    // The flag belongs to the root domain, outside this test's own records, so it is cleared again
    // before the passes.
    WRITE_ONCE(def_root_domain.overloaded, false);

    // Balanced: no failure counted, and the interval doubles up to the domain's maximum; a new-idle
    // pass leaves it.
    const struct {
        cpu_idle_type idle;
        unsigned want_interval;
    } passes[] = {{CPU_NOT_IDLE, 2}, {CPU_IDLE, 4}, {CPU_IDLE, 4}, {CPU_NEWLY_IDLE, 4}};
    // Starts above zero so that the checks show a balanced pass resetting the count, not merely
    // leaving it.
    d.sd.nr_balance_failed = 3;
    // The passes share one domain, so each starts from the interval the last one left: 1, 2, 4,
    // then 4 at the maximum. Their order matters to the expected values.
    for (const auto &pass : passes) {
        int cont = 1;
        EXPECT_EQ(sched_balance_rq(0, &runqueue, &d.sd, pass.idle, &cont), 0);
        EXPECT_EQ(d.sd.nr_balance_failed, 0u);
        EXPECT_EQ(d.sd.balance_interval, pass.want_interval) << pass.idle;
    }
}

TEST_F(sched_env, the_balancing_softirq_with_no_domain_looks_again_in_a_minute)
{
    ASSERT_EQ(runqueue.sd, nullptr);
    // Below the migration cost, so the value expected at the end can only come from the softirq
    // raising it.
    runqueue.max_idle_balance_cost = 12345;
    // Makes balancing due now; a later time would leave the queue waiting.
    runqueue.next_balance = jiffies;
    sched_balance_softirq();
    // 60000 ticks are 60 seconds at 1000 ticks a second.
    EXPECT_EQ(runqueue.next_balance, jiffies + 60000);
    EXPECT_EQ(runqueue.max_idle_balance_cost, 500000u) << "the summed costs of no domain, at least the migration cost";
}

TEST_F(sched_env, the_domain_debug_update_only_marks_changed_cpus_clean_when_verbose)
{
    bool saved = sched_debug_verbose;
    // The mark set here serves both halves: it must outlast the quiet update and be gone after the
    // verbose one.
    dirty_sched_domain_sysctl(0);
    sched_debug_verbose = false;
    update_sched_domain_debugfs();
    EXPECT_TRUE(cpumask_test_cpu(0, &sd_sysctl_cpus)) << "not verbose: left alone";
    sched_debug_verbose = true;
    update_sched_domain_debugfs();
    EXPECT_FALSE(cpumask_test_cpu(0, &sd_sysctl_cpus));
    // The switch is global, so other tests must find it as it was.
    sched_debug_verbose = saved;
}
