// The timer wheel: bucket placement at every level boundary, random arming, modifying and
// deleting against a model of the wheel's rule (never early, at most one granule late, the
// earliest bucket expiry kept), the arming calls' results, a running callback seen by the
// synchronous delete, the preemption-leak check and the rounding of jiffies.
#include "timers_env.h"

#include <hosted/irq.h>
#include <random>
#include <vorel/sprintf.h>
#include <vorel/timer.h>

using namespace vorel;
using timers_env::booted;

namespace {

// The wheel's rule as a table: the lower delta of each level, and its granularity.
constexpr unsigned long level_start[9] = {0, 63, 504, 4032, 32256, 258048, 2064384, 16515072, 132120576};

unsigned model_level(unsigned long delta)
{
    unsigned lvl = 0;
    while (lvl < 8 && delta >= level_start[lvl + 1])
        lvl++;
    return lvl;
}

struct index_case {
    unsigned long clk, expires;
    unsigned idx;
    unsigned long bucket_expiry;
};

// Computed by hand from the level table: the next granule boundary after the expiry.
constexpr index_case index_cases[] = {
    {0, 0, 1, 1},
    {0, 62, 63, 63},
    {0, 63, 64 + 8, 64},
    {0, 503, 64 + 63, 504},
    {0, 504, 128 + 8, 512},
    {0, 4031, 128 + 63, 4032},
    {0, 4032, 192 + 8, 4096},
    {0, 32255, 192 + 63, 32256},
    {0, 32256, 256 + 8, 32768},
    {0, 258047, 256 + 63, 258048},
    {0, 258048, 320 + 8, 262144},
    {0, 2064383, 320 + 63, 2064384},
    {0, 2064384, 384 + 8, 2097152},
    {0, 16515071, 384 + 63, 16515072},
    {0, 16515072, 448 + 8, 16777216},
    {0, 132120575, 448 + 63, 132120576},
    {0, 132120576, 512 + 8, 134217728},
    // Deltas from 0x3f000000 on are clamped to clk + 0x3e000000.
    {0, 0x40000000, 512 + 63, 0x3f000000},
    {5, 5 + 0x40000000, 512 + 63, 0x3f000000},
    {1000, 1000 + 0x3effffff, 512 + 0, 0x40000000}, // just below: not clamped
    // In the past: the bucket of clk.
    {1000, 990, 1000 & 63, 1000},
    {0xfffffff0, 0xffffffe0, 0xfffffff0 & 63, 0xfffffff0},
    // Across the wrap of jiffies.
    {0xfffffff0, 0xfffffff0 + 20, (((0xfffffff0ul + 20) + 1) & 63), 0xfffffff0ul + 21},
};

TEST(timer_wheel, calc_wheel_index_places_every_level_boundary)
{
    for (const auto &c : index_cases) {
        SCOPED_TRACE(testing::Message() << "clk " << c.clk << " expires " << c.expires);
        unsigned long bucket_expiry = 0;
        EXPECT_EQ(calc_wheel_index(c.expires, c.clk, &bucket_expiry), c.idx);
        EXPECT_EQ(bucket_expiry, c.bucket_expiry);
    }
}

// ---- against the model ----------------------------------------------------------------------

constexpr int N_TIMERS = 48;

struct model_timer {
    timer_list timer;
    bool armed = false;
    unsigned long expires = 0, latest = 0, bucket_expiry = 0;
    int fired = 0;
    unsigned long fired_at = 0;
};
model_timer timers[N_TIMERS];
int model_faults = 0;

void model_fn(timer_list *t)
{
    auto *m = container_of_member(t, &model_timer::timer);
    m->fired++;
    m->fired_at = jiffies;
    if (!m->armed || time_before_eq(jiffies, m->expires) || time_after(jiffies, m->latest))
        model_faults++;
    m->armed = false;
}

// Records what the wheel must do with an arming at expires now.
void model_arm(model_timer *m, unsigned long expires)
{
    unsigned long clk = timer_base_std.clk;
    unsigned long delta = expires - clk;
    unsigned lvl = model_level(delta);
    m->armed = true;
    m->expires = expires;
    m->latest = expires + (1ul << (3 * lvl));
    unsigned long e = (expires >> (3 * lvl)) + 1;
    m->bucket_expiry = long(delta) < 0 ? clk : e << (3 * lvl);
}

unsigned long model_next_expiry()
{
    unsigned long next = timer_base_std.clk + 0x3fffffff;
    for (auto &m : timers)
        if (m.armed && time_before(m.bucket_expiry, next))
            next = m.bucket_expiry;
    return next;
}

TEST_F(booted, random_arming_against_the_model_never_fires_early_or_a_granule_late)
{
    std::mt19937 rng(4711);
    for (auto &m : timers) {
        m = {};
        timer_setup(&m.timer, model_fn, 0);
    }
    model_faults = 0;
    auto delta = [&]() -> unsigned long {
        switch (rng() % 4) {
        case 0: return rng() % 8;
        case 1: return rng() % 70;
        case 2: return rng() % 600;
        default: return rng() % 5000;
        }
    };
    for (int step = 0; step < 3000; step++) {
        for (int op = 0; op < 3; op++) {
            model_timer *m = &timers[rng() % N_TIMERS];
            switch (rng() % 4) {
            case 0:
            case 1: {
                unsigned long exp = jiffies + delta();
                bool was = m->armed;
                // Arming from task context: the base is forwarded to jiffies first.
                int ret = mod_timer(&m->timer, exp);
                EXPECT_EQ(ret, was ? 1 : 0);
                if (!(was && m->expires == exp))
                    model_arm(m, exp);
                break;
            }
            case 2:
                EXPECT_EQ(timer_delete(&m->timer), m->armed ? 1 : 0);
                m->armed = false;
                break;
            default:
                EXPECT_EQ(timer_pending(&m->timer), m->armed);
                break;
            }
            if (!timer_base_std.next_expiry_recalc)
                ASSERT_EQ(timer_base_std.next_expiry, model_next_expiry()) << "step " << step;
        }
        timers_env::ticks(1);
        ASSERT_EQ(model_faults, 0) << "step " << step;
        if (!timer_base_std.next_expiry_recalc)
            ASSERT_EQ(timer_base_std.next_expiry, model_next_expiry()) << "after the tick of step " << step;
    }
    // Everything still armed fires within its window.
    timers_env::ticks(5000 + 600);
    EXPECT_EQ(model_faults, 0);
    for (auto &m : timers) {
        EXPECT_FALSE(m.armed);
        EXPECT_FALSE(timer_pending(&m.timer));
        EXPECT_EQ(reinterpret_cast<unsigned long>(m.timer.entry.next) == TIMER_ENTRY_POISON || !m.fired, true);
    }
    EXPECT_FALSE(timer_base_std.timers_pending);
}

// ---- the arming calls -----------------------------------------------------------------------

int plain_runs;
unsigned long plain_at;
void plain_fn(timer_list *)
{
    plain_runs++;
    plain_at = jiffies;
}

TEST_F(booted, mod_timer_with_an_unchanged_expiry_returns_1_and_touches_nothing)
{
    timer_list t;
    timer_setup(&t, plain_fn, 0);
    unsigned long exp = jiffies + 100;
    EXPECT_EQ(mod_timer(&t, exp), 0);
    timer_base saved;
    memcpy(&saved, &timer_base_std, sizeof(saved));
    timer_list copy = t;
    EXPECT_EQ(mod_timer(&t, exp), 1);
    EXPECT_EQ(memcmp(&saved, &timer_base_std, sizeof(saved)), 0);
    EXPECT_EQ(memcmp(&copy, &t, sizeof(t)), 0);
    // Earlier through timer_reduce moves it; later does not.
    EXPECT_EQ(timer_reduce(&t, exp + 50), 1);
    EXPECT_EQ(t.expires, exp);
    EXPECT_EQ(timer_reduce(&t, exp - 50), 1);
    EXPECT_EQ(t.expires, exp - 50);
    EXPECT_EQ(timer_delete(&t), 1);
    EXPECT_EQ(timer_delete(&t), 0);
    EXPECT_EQ(mod_timer_pending(&t, exp), 0) << "only a pending timer is re-armed";
    EXPECT_FALSE(timer_pending(&t));
    EXPECT_EQ(reinterpret_cast<unsigned long>(t.entry.next), TIMER_ENTRY_POISON);
}

TEST_F(booted, a_past_expiry_runs_at_the_next_softirq_and_delta_0_at_the_next_jiffy)
{
    for (long delta : {-5L, 0L}) {
        SCOPED_TRACE(delta);
        timer_list t;
        timer_setup(&t, plain_fn, 0);
        plain_runs = 0;
        unsigned long j0 = jiffies;
        mod_timer(&t, j0 + static_cast<unsigned long>(delta));
        timers_env::ticks(1);
        EXPECT_EQ(plain_runs, 1);
        EXPECT_EQ(plain_at, j0 + 1);
        EXPECT_FALSE(timer_pending(&t));
    }
}

TEST_F(booted, a_shut_down_timer_ignores_mod_timer_and_add_timer)
{
    timer_list t;
    timer_setup(&t, plain_fn, 0);
    EXPECT_EQ(mod_timer(&t, jiffies + 10), 0);
    EXPECT_EQ(timer_shutdown_sync(&t), 1);
    EXPECT_EQ(t.function, nullptr);
    EXPECT_EQ(mod_timer(&t, jiffies + 10), 0);
    EXPECT_FALSE(timer_pending(&t));
    t.expires = jiffies + 5;
    add_timer(&t);
    EXPECT_FALSE(timer_pending(&t));
    add_timer_on(&t, 0);
    EXPECT_FALSE(timer_pending(&t));
    plain_runs = 0;
    timers_env::ticks(12);
    EXPECT_EQ(plain_runs, 0);
}

TEST_F(booted, add_timer_of_a_pending_timer_warns_and_leaves_it)
{
    warn_capture w;
    timer_list t;
    timer_setup(&t, plain_fn, 0);
    t.expires = jiffies + 30;
    add_timer(&t);
    unsigned long exp = t.expires;
    u32 flags = t.flags;
    t.expires = jiffies + 3;
    add_timer(&t);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(t.flags, flags);
    t.expires = exp;
    EXPECT_EQ(timer_delete(&t), 1);
    // Flags other than deferrable, pinned and irq-safe are dropped with a warning.
    timer_init_key(&t, plain_fn, TIMER_IRQSAFE | 0x1, nullptr, nullptr);
    EXPECT_EQ(t.flags, TIMER_IRQSAFE);
    EXPECT_EQ(w.traps, 2);
}

// The synchronous delete waits while the callback runs: the base says it is running until a
// poll of the waiting loop lets it finish.
timer_list *running_victim;
int polls_while_running;
void finish_running()
{
    if (timer_base_std.running_timer == running_victim && ++polls_while_running == 5)
        timer_base_std.running_timer = nullptr;
}

TEST_F(booted, timer_delete_sync_waits_for_a_running_callback)
{
    timer_list t;
    timer_setup(&t, plain_fn, 0);
    mod_timer(&t, jiffies + 50);
    running_victim = &t;
    polls_while_running = 0;
    timer_base_std.running_timer = &t;
    EXPECT_EQ(timer_delete_sync_try(&t), -1);
    EXPECT_TRUE(timer_pending(&t)) << "a refused try changes nothing";
    hosted_irq_point_hook = finish_running;
    EXPECT_EQ(timer_delete_sync(&t), 1);
    hosted_irq_point_hook = nullptr;
    EXPECT_EQ(polls_while_running, 5);
    EXPECT_FALSE(timer_pending(&t));
}

s32 leak_count_before;
void *leak_fn_addr;
void leaking_fn(timer_list *)
{
    leak_count_before = preempt_count();
    preempt_count_add(1);
}

TEST_F(booted, a_callback_leaking_a_preemption_count_is_reported_and_the_count_restored)
{
    warn_capture w;
    timer_list t;
    timer_setup(&t, leaking_fn, 0);
    mod_timer(&t, jiffies + 1);
    s32 before = preempt_count();
    timers_env::ticks(2);
    EXPECT_EQ(preempt_count(), before);
    char want[128];
    vorel::snprintf(want, sizeof(want), "timer: %pS preempt leak: %08x -> %08x\n", reinterpret_cast<void *>(leaking_fn),
             unsigned(leak_count_before), unsigned(leak_count_before + 1));
    auto msgs = test_log::warnings();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], want);
}

// ---- rounding -------------------------------------------------------------------------------

TEST_F(booted, round_jiffies_rounds_to_whole_seconds_only_into_the_future)
{
    // A whole second two seconds ahead, so the rounded value lies in the future.
    unsigned long r = (jiffies / 1000 + 2) * 1000;
    struct {
        unsigned long (*fn)(unsigned long);
        unsigned long in, out;
    } cases[] = {
        {round_jiffies, r + 230, r},         // as 5230 -> 5000
        {round_jiffies, r + 260, r + 1000},  // as 5260 -> 6000
        {round_jiffies, r + 249, r},
        {round_jiffies, r + 250, r + 1000},
        {round_jiffies_up, r + 10, r + 1000},
        {round_jiffies_up, r, r + 1000},
        // Rounded into the past: the value passed in.
        {round_jiffies, jiffies - 1000 + 1, jiffies - 1000 + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in - r);
        EXPECT_EQ(c.fn(c.in), c.out);
    }
    unsigned long j = jiffies;
    EXPECT_EQ(round_jiffies_relative(r + 230 - j), r - j);
    EXPECT_EQ(round_jiffies_up_relative(r + 230 - j), r + 1000 - j);
}

} // namespace
