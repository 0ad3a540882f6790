// CPU-time accounting: where the tick's charge goes for each kind of interrupted context, the
// process timer's accumulator, the process totals read around a concurrent exit, and the
// scaling of the reported split against a 128-bit reference on random samples.
#include "sched_env.h"

#include <random>

#include <tests/shared/irq_source.h>
#include <tests/shared/wide_arith.h>

#include <vorel/sched_signal.h>
#include <vorel/cputime.h>
#include <vorel/kernel_stat.h>
#include <vorel/signal.h>

using namespace vorel;
using namespace sched_test;

namespace {

int never_runs(void *) { BUG(); }

// One row per interrupted context: counter is the per-CPU counter expected to rise, and utime,
// stime and gtime are the expected increases of the task's own fields. A plain guest row also
// raises the user or nice counter, which the row does not say and the test adds itself.
struct tick_case {
    const char *what;
    bool idle;       // the tick interrupted the idle task
    int user_tick;
    int nice;
    u32 flags;       // task flags (PF_VCPU)
    s32 nesting;     // the preemption count's interrupt part when the tick runs
    int iowait;      // tasks waiting for I/O
    cpu_usage_stat counter;
    u64 utime, stime, gtime;
};

constexpr u64 T = 1000000;
// The tick is itself a hard interrupt, so a count of H means that it interrupted plain task
// context, and 2 * H that it came on top of another hard interrupt.
constexpr s32 H = HARDIRQ_OFFSET;

// SOFTIRQ_DISABLE_OFFSET marks a section that only keeps bottom halves off and is charged as
// system time, while SOFTIRQ_OFFSET marks one being served. An interrupt context outranks both the
// idle task and PF_VCPU: idle in a softirq earns stime, and a guest task there gets no gtime.
const tick_case tick_cases[] = {
    {"user, nice 0", false, 1, 0, 0, H, 0, CPUTIME_USER, T, 0, 0},
    {"user, nice -5", false, 1, -5, 0, H, 0, CPUTIME_USER, T, 0, 0},
    {"user, nice 5", false, 1, 5, 0, H, 0, CPUTIME_NICE, T, 0, 0},
    {"system", false, 0, 0, 0, H, 0, CPUTIME_SYSTEM, 0, T, 0},
    {"system, nice 5", false, 0, 5, 0, H, 0, CPUTIME_SYSTEM, 0, T, 0},
    {"system with bottom halves off", false, 0, 0, 0, H + SOFTIRQ_DISABLE_OFFSET, 0, CPUTIME_SYSTEM, 0, T, 0},
    {"softirq", false, 0, 0, 0, H + SOFTIRQ_OFFSET, 0, CPUTIME_SOFTIRQ, 0, T, 0},
    {"nested hard interrupt", false, 0, 0, 0, 2 * H, 0, CPUTIME_IRQ, 0, T, 0},
    {"idle", true, 0, 0, 0, H, 0, CPUTIME_IDLE, 0, 0, 0},
    {"idle, I/O wait", true, 0, 0, 0, H, 1, CPUTIME_IOWAIT, 0, 0, 0},
    {"idle in a softirq", true, 0, 0, 0, H + SOFTIRQ_OFFSET, 0, CPUTIME_SOFTIRQ, 0, T, 0},
    {"idle in a nested interrupt", true, 0, 0, 0, 2 * H, 0, CPUTIME_IRQ, 0, T, 0},
    {"guest", false, 0, 0, PF_VCPU, H, 0, CPUTIME_GUEST, T, 0, T},
    {"guest, nice 5", false, 0, 5, PF_VCPU, H, 0, CPUTIME_GUEST_NICE, T, 0, T},
    {"guest task in a softirq", false, 0, 0, PF_VCPU, H + SOFTIRQ_OFFSET, 0, CPUTIME_SOFTIRQ, 0, T, 0},
};

} // namespace

TEST_F(sched_env, the_tick_charges_the_counter_of_what_it_interrupted)
{
    for (const tick_case &c : tick_cases) {
        SCOPED_TRACE(c.what);
        task_struct *p = c.idle ? idle_task(0) : make_task(never_runs, nullptr, c.nice, false);
        p->flags |= c.flags;
        // The idle task is shared by several rows and keeps what earlier ones charged, so only
        // differences can be compared.
        u64 ut = p->utime, st = p->stime, gt = p->gtime;
        kernel_cpustat before = kcpustat_this_cpu();
        atomic_set(&this_rq()->nr_iowait, c.iowait);
        {
            // With interrupts off, no real interrupt can run on top of the made-up count before it
            // is put back.
            unsigned long flags = arch_local_irq_save();
            s32 count = preempt_count();
            preempt_count_set((count & PREEMPT_MASK) + c.nesting);
            account_process_tick(p, c.user_tick);
            preempt_count_set(count);
            arch_local_irq_restore(flags);
        }
        atomic_set(&this_rq()->nr_iowait, 0);
        kernel_cpustat &after = kcpustat_this_cpu();
        // Every counter is compared, so a charge that also lands somewhere else fails. For a plain
        // guest tick two of them move by T each: CPUTIME_GUEST and CPUTIME_USER, or the two nice
        // ones at nice 5.
        for (unsigned i = 0; i < NR_STATS; i++) {
            u64 want = before.cpustat[i];
            if (i == c.counter)
                want += T;
            // Guest time is user time too.
            if (c.flags && c.nesting == H && i == (c.nice > 0 ? CPUTIME_NICE : CPUTIME_USER))
                want += T;
            EXPECT_EQ(after.cpustat[i], want) << "counter " << i;
        }
        EXPECT_EQ(p->utime - ut, c.utime);
        EXPECT_EQ(p->stime - st, c.stime);
        EXPECT_EQ(p->gtime - gt, c.gtime);
        p->flags &= ~c.flags;
    }
    // The idle and steal forms.
    kernel_cpustat before = kcpustat_this_cpu();
    // Idle time is given in ticks, so 3 adds 3 * T and 0 adds nothing; steal time is given as an
    // amount and arrives unscaled.
    account_idle_ticks(3);
    account_idle_ticks(0);
    account_steal_time(77);
    EXPECT_EQ(kcpustat_this_cpu().cpustat[CPUTIME_IDLE] - before.cpustat[CPUTIME_IDLE], 3 * T);
    EXPECT_EQ(kcpustat_this_cpu().cpustat[CPUTIME_STEAL] - before.cpustat[CPUTIME_STEAL], 77u);
}

TEST_F(sched_env, the_process_accumulator_is_charged_only_while_its_timers_run)
{
    task_struct *p = make_task(never_runs, nullptr, 0, false);
    static signal_cache sig;
    p->signal = &sig;
    int handlers; // any non-null handler table
    struct {
        bool active;
        bool has_handlers;
        s64 charged;
    } cases[] = {{false, true, 0}, {true, false, 0}, {true, true, s64(T)}};
    // Either condition missing must stop both charges: inactive timers with a handler table, or
    // active timers without one. Only the third case charges T to both sums.
    for (auto &c : cases) {
        sig.posix_cputimers.timers_active = c.active;
        p->sighand = c.has_handlers ? reinterpret_cast<sighand_cache *>(&handlers) : nullptr;
        s64 u = atomic64_read(&sig.cputimer.cputime_atomic.utime);
        s64 s = atomic64_read(&sig.cputimer.cputime_atomic.stime);
        account_user_time(p, T);
        account_system_index_time(p, T, CPUTIME_SYSTEM);
        EXPECT_EQ(atomic64_read(&sig.cputimer.cputime_atomic.utime) - u, c.charged);
        EXPECT_EQ(atomic64_read(&sig.cputimer.cputime_atomic.stime) - s, c.charged);
    }
    // handlers is a local of this test, so the task must not keep a pointer to it after the
    // return.
    p->signal = nullptr;
    p->sighand = nullptr;
}

namespace {

signal_cache *exiting_sig;
int exits;

// A thread of the process exits while the totals are read: its times move into the record.
void exit_a_thread(pt_regs *)
{
    // The line is lowered first, so the same request does not interrupt again once the handler
    // returns.
    hosted_set_external_level(false);
    exits++;
    // The write section moves the sequence count, which is how a reader that had already begun
    // learns that its sums are stale.
    write_seqlock(&exiting_sig->stats_lock);
    exiting_sig->utime += 500;
    exiting_sig->stime += 70;
    exiting_sig->sum_sched_runtime += 570;
    write_sequnlock(&exiting_sig->stats_lock);
}

} // namespace

TEST_F(sched_env, the_process_totals_add_the_exited_threads_and_retry_around_an_exit)
{
    task_struct *p = make_task(never_runs, nullptr, 0, false);
    p->utime = 10;
    p->stime = 20;
    p->se.sum_exec_runtime = 40;
    task_cputime times;
    thread_group_cputime(p, &times);
    EXPECT_EQ(times.utime, 10u) << "without a signal record a task is its whole process";
    EXPECT_EQ(times.stime, 20u);
    EXPECT_EQ(times.sum_exec_runtime, 40u);

    static signal_cache sig;
    sig.utime = 1000;
    sig.stime = 2000;
    sig.sum_sched_runtime = 3000;
    p->signal = &sig;
    exiting_sig = &sig;
    exits = 0;
    // The interrupt is taken at the first point the reader enables interrupts again: inside
    // its lock-free pass, which must then be repeated.
    test_irq::set_external(exit_a_thread);
    hosted_set_external_level(true);
    thread_group_cputime(p, &times);
    test_irq::set_external(nullptr);
    EXPECT_EQ(exits, 1);
    // Record, exited thread and live task add up: 1000 + 500 + 10 here, then 2000 + 70 + 20 and
    // 3000 + 570 + 40.
    EXPECT_EQ(times.utime, 1510u);
    EXPECT_EQ(times.stime, 2090u);
    EXPECT_EQ(times.sum_exec_runtime, 3610u);
    EXPECT_EQ(sig.stats_lock.seqcount.sequence, 2u);

    u64 ut, st;
    // The sampled times sum to 3600 but the run time is 3610, so the split is rescaled: system
    // gets 2090 * 3610 / 3600, about 2095, and user the rest, about 1515.
    thread_group_cputime_adjusted(p, &ut, &st);
    EXPECT_EQ(ut + st, 3610u);
    EXPECT_EQ(sig.prev_cputime.utime, ut) << "the process's own last report";
    task_cputime_adjusted(p, &ut, &st);
    EXPECT_EQ(ut + st, 40u);
    EXPECT_EQ(p->prev_cputime.utime, ut);
    p->signal = nullptr;
}

namespace {

// The reference: the same rules, with the scaling's product and quotient in 128 bits.
void reference_adjust(u64 s, u64 u, u64 rtime, u64 &ps, u64 &pu)
{
    // ps and pu hold the last report and are updated in place. A run time that has not passed
    // their sum leaves them as they are; beyond this point rtime is above ps + pu, on which the
    // clamps below rely.
    if (ps + pu >= rtime)
        return;
    u64 stime;
    // Testing s first also covers both samples being 0, where the division would have a zero
    // divisor; the run time then all goes to user.
    if (s == 0) {
        stime = 0;
    } else if (u == 0) {
        stime = rtime;
    } else {
        u64 hi, lo;
        wide_arith::mul_add_128(s, rtime, 0, &hi, &lo);
        stime = wide_arith::reference_div128(hi, lo, s + u);
    }
    if (stime > rtime)
        stime = rtime;
    if (stime < ps)
        stime = ps;
    u64 utime = rtime - stime;
    // What remains for system is still above ps, because rtime exceeds ps + pu, so this second
    // clamp cannot undo the first.
    if (utime < pu) {
        utime = pu;
        stime = rtime - utime;
    }
    ps = stime;
    pu = utime;
}

} // namespace

TEST_F(sched_env, the_reported_split_rises_sums_to_the_run_time_and_matches_a_wide_reference)
{
    for (u32 seed : {1u, 2u, 3u, 77u}) {
        std::mt19937_64 rng(seed);
        prev_cputime prev{};
        u64 rs = 0, ru = 0;
        task_cputime curr{};
        // Large steps now and then, so that the products leave 64 bits.
        auto step = [&](int i) { return (i % 50 == 0) ? rng() >> 10 : rng() % 5000000; };
        // A large step is below 2^54 and there are 40 per seed, so each sum stays below 2^60 and s
        // + u fits in 64 bits, while s times the run time may not.
        for (int i = 0; i < 2000; i++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << i);
            switch (rng() % 4) {
            case 0: curr.stime += step(i); break;
            case 1: curr.utime += step(i); break;
            case 2: curr.sum_exec_runtime += step(i); break;
            default:
                curr.stime += step(i);
                curr.utime += step(i);
                curr.sum_exec_runtime += step(i);
            }
            u64 last_u = prev.utime, last_s = prev.stime;
            u64 ut, st;
            cputime_adjust(&curr, &prev, &ut, &st);
            reference_adjust(curr.stime, curr.utime, curr.sum_exec_runtime, rs, ru);
            ASSERT_EQ(st, rs);
            ASSERT_EQ(ut, ru);
            ASSERT_GE(ut, last_u) << "never decreasing";
            ASSERT_GE(st, last_s);
            if (last_u + last_s < curr.sum_exec_runtime)
                ASSERT_EQ(ut + st, curr.sum_exec_runtime) << "sums to the run time";
            else
                ASSERT_TRUE(ut == last_u && st == last_s) << "the run time has not passed the last report";
            u64 ut2, st2;
            // The first call left prev summing to at least the run time, so this one must return
            // it unchanged.
            cputime_adjust(&curr, &prev, &ut2, &st2);
            ASSERT_TRUE(ut2 == ut && st2 == st) << "a second call on the same run time agrees";
        }
    }
}

TEST_F(sched_env, the_split_edge_cases)
{
    // The third row scales to 300 * 1000 / 400 = 750. The fourth scales to 250, below the 400
    // already reported, so 400 stays and user gets 600. The last has 450 + 450 = 900, no more than
    // the run time, and skips the scaling.
    struct {
        u64 s, u, r, prev_s, prev_u, want_s, want_u;
    } cases[] = {
        {0, 500, 1000, 0, 0, 0, 1000},      // no system samples: all user
        {500, 0, 1000, 0, 0, 1000, 0},      // no user samples: all system
        {300, 100, 1000, 0, 0, 750, 250},   // scaled 3:1
        {100, 300, 1000, 400, 0, 400, 600}, // system would go down: kept, the rest to user
        {300, 100, 1000, 0, 500, 500, 500}, // user would go down: kept, the rest to system
        {300, 100, 900, 450, 450, 450, 450}, // no progress past the last report
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " " << c.u << " " << c.r);
        task_cputime curr{c.s, c.u, c.r};
        // prev_cputime is filled user first, while the rows and task_cputime put system first,
        // hence the swapped order.
        prev_cputime prev{c.prev_u, c.prev_s};
        u64 ut, st;
        cputime_adjust(&curr, &prev, &ut, &st);
        EXPECT_EQ(st, c.want_s);
        EXPECT_EQ(ut, c.want_u);
    }
}
