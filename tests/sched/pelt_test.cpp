// Load tracking against double-precision decay, and the load average of one runnable task.
#include "sched_env.h"

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>

using namespace vorel;
using namespace sched_test;

TEST(pelt, decay_load_follows_y_to_the_n)
{
    const double y = std::pow(0.5, 1.0 / 32);
    for (u64 v : {u64(1000), u64(47742), u64(1) << 20, u64(1) << 40, u64(123456789012345)}) {
        for (u64 n = 0; n <= 2016; n += 7) {
            double want = double(v) * std::pow(y, double(n));
            double got = double(decay_load(v, n));
            ASSERT_LE(got, want + 1) << v << " " << n;
            ASSERT_GE(got, want * (1 - 1e-8) - double(n / 32 + 2)) << v << " " << n;
        }
    }
    // 32 periods halve: (v / 2) * 0xffffffff / 2^32, one less than v / 2.
    for (u64 v : {u64(2), u64(3), u64(1000), u64(1) << 33})
        EXPECT_EQ(decay_load(v, 32), v / 2 - 1) << v;
    EXPECT_EQ(decay_load(u64(1) << 50, 2017), 0u);
    EXPECT_EQ(decay_load(u64(1) << 40, 2016), (u64(1) << 40 >> 63)) << "63 halvings";
    // Segment sums worked out with the multiplier table by hand: one boundary crossed from the
    // start of a period decays the first period once (1024 * 0xFA83B2DA >> 32 = 1002, and
    // 47742 decays to 46718, so the middle term is 0); two boundaries add one whole period
    // decayed once (47742 - 45717 - 1024 = 1001) to 500 decayed twice (478) and 300 undecayed;
    // past 63 half-lives only the full middle term, 47742 - 1024, is left.
    EXPECT_EQ(__accumulate_pelt_segments(1, 1024, 0), 1002u);
    EXPECT_EQ(__accumulate_pelt_segments(2, 500, 300), 1779u);
    EXPECT_EQ(__accumulate_pelt_segments(33, 1, 1023), 24382u);
    EXPECT_EQ(__accumulate_pelt_segments(2017, 1024, 0), 46718u);
}

TEST(pelt, updates_within_1024_ns_or_backwards_change_nothing)
{
    sched_avg sa{};
    sa.last_update_time = 1 << 20;
    EXPECT_EQ(___update_load_sum((1 << 20) + 1023, &sa, 1024, 1, 1), 0);
    EXPECT_EQ(sa.last_update_time, u64(1) << 20);
    EXPECT_EQ(sa.util_sum, 0u);
    EXPECT_EQ(___update_load_sum(1000, &sa, 1024, 1, 1), 0) << "backwards";
    EXPECT_EQ(sa.last_update_time, 1000u);
    EXPECT_EQ(sa.util_sum, 0u) << "the sums are kept";
}

// The load-average glue skips an update when pelt_unchanged says it would change nothing: that
// holds exactly for clocks 0 to 1023 ns past the last update (by the update's own steps), and
// the update then leaves every field as it was.
TEST(pelt, the_skip_test_holds_exactly_when_an_update_changes_nothing)
{
    std::mt19937_64 rng(41);
    const s64 edges[] = {0, 1, 1023, 1024, 1025, 2047, -1, -1024, s64(1) << 32, -(s64(1) << 62), s64(0x7fffffffffffffff)};
    for (int i = 0; i < 20000; i++) {
        sched_avg sa{};
        sa.last_update_time = i % 4 ? rng() : ~u64(0) - rng() % 4096; // across the wrap too
        sa.period_contrib = u32(rng() % 1024);
        sa.load_sum = rng() >> 20;
        sa.runnable_sum = rng() >> 10;
        sa.util_sum = u32(rng() >> 40);
        s64 step = i < 11 * 16 ? edges[i % 11] : s64(rng() >> (rng() % 64));
        if (i >= 11 * 16 && rng() % 2)
            step = -step;
        u64 now = sa.last_update_time + u64(step);
        bool unchanged_by_the_steps = step >= 0 && (u64(step) >> 10) == 0;
        ASSERT_EQ(pelt_unchanged(now, &sa), unchanged_by_the_steps) << step;
        if (!unchanged_by_the_steps)
            continue;
        sched_avg before = sa;
        ASSERT_EQ(___update_load_sum(now, &sa, rng() % 2 * 1024, 1, 1), 0);
        ASSERT_EQ(memcmp(&before, &sa, sizeof(sa)), 0) << step;
    }
}

TEST(pelt, updates_within_one_period_add_only_the_new_units)
{
    sched_avg sa{};
    ___update_load_sum(300 << 10, &sa, 1, 1, 1); // crosses no boundary: 300 units
    EXPECT_EQ(sa.period_contrib, 300u);
    EXPECT_EQ(sa.load_sum, 300u);
    ___update_load_sum(700 << 10, &sa, 1, 1, 1); // 400 more
    EXPECT_EQ(sa.period_contrib, 700u);
    EXPECT_EQ(sa.load_sum, 700u) << "the period's accounted part is not counted twice";
    EXPECT_EQ(sa.util_sum, 700u << 10);
    EXPECT_EQ(sa.runnable_sum, u64(700) << 10);
}

// The update's steps as written out for the load tracking (a model of its own, with its own
// decay from the multiplier table), against the kernel's update over random histories: short
// steps within a period (the usual update), steps that end on or cross a boundary, steps of
// about 2^20 ns and far longer ones, clocks that go backwards, and every on/off combination of
// the three signals with weights up to 2^24.
namespace {

constexpr u32 model_yn[32] = {
    0xFFFFFFFF, 0xFA83B2DA, 0xF5257D14, 0xEFE4B99A, 0xEAC0C6E6, 0xE5B906E6, 0xE0CCDEEB, 0xDBFBB796,
    0xD744FCC9, 0xD2A81D91, 0xCE248C14, 0xC9B9BD85, 0xC5672A10, 0xC12C4CC9, 0xBD08A39E, 0xB8FBAF46,
    0xB504F333, 0xB123F581, 0xAD583EE9, 0xA9A15AB4, 0xA5FED6A9, 0xA2704302, 0x9EF5325F, 0x9B8D39B9,
    0x9837F050, 0x94F4EFA8, 0x91C3D373, 0x8EA4398A, 0x8B95C1E3, 0x88980E80, 0x85AAC367, 0x82CD8698,
};

u64 model_decay(u64 val, u64 n)
{
    if (n > 2016)
        return 0;
    val >>= n / 32;
    // The 96-bit product shifted down 32 bits, from its two 64-bit partial products.
    u64 m = model_yn[n % 32];
    return ((val & 0xffffffff) * m >> 32) + (val >> 32) * m;
}

int model_update(u64 now, sched_avg *sa, u64 load, u64 runnable, u64 running)
{
    s64 delta = s64(now - sa->last_update_time);
    if (delta < 0) {
        sa->last_update_time = now;
        return 0;
    }
    u64 d = u64(delta) >> 10;
    if (!d)
        return 0;
    sa->last_update_time += d << 10;
    if (!load)
        runnable = running = 0;
    u64 contrib = d;
    d += sa->period_contrib;
    u64 periods = d / 1024;
    if (periods) {
        sa->load_sum = model_decay(sa->load_sum, periods);
        sa->runnable_sum = model_decay(sa->runnable_sum, periods);
        sa->util_sum = u32(model_decay(sa->util_sum, periods));
        d %= 1024;
        if (load)
            contrib = model_decay(1024 - sa->period_contrib, periods) + 47742 - model_decay(47742, periods) - 1024 + d;
        else
            contrib = d;
    }
    sa->period_contrib = u32(d);
    if (load)
        sa->load_sum += load * contrib;
    if (runnable)
        sa->runnable_sum += runnable * contrib * 1024;
    if (running)
        sa->util_sum += u32(contrib * 1024);
    return periods ? 1 : 0;
}

// Random sums for an entity and its queue within what their signals can reach.
void random_sums(std::mt19937_64 &rng, sched_entity *se, cfs_rq *q)
{
    se->avg.load_sum = rng() % 47742;
    se->avg.runnable_sum = rng() % (u64(47742) << 10);
    se->avg.util_sum = u32(rng() % (u64(47742) << 10));
    se->avg.util_est = 0x80000000u | u32(rng() % 1024);
    q->avg.load_sum = rng() >> (24 + rng() % 24);
    q->avg.runnable_sum = rng() >> (20 + rng() % 24);
    q->avg.util_sum = u32(rng() % (u64(47742) << 10));
}

} // namespace

TEST(pelt, the_update_follows_its_steps_over_random_histories)
{
    std::mt19937_64 rng(7);
    for (int run = 0; run < 400; run++) {
        sched_avg got{}, want{};
        got.last_update_time = want.last_update_time = run % 3 ? rng() >> (rng() % 64) : ~u64(0) - rng() % (u64(1) << 22);
        got.period_contrib = want.period_contrib = u32(rng() % 1024);
        u64 now = got.last_update_time;
        for (int i = 0; i < 200; i++) {
            u64 kind = rng() % 8, step;
            if (kind < 4)
                step = rng() % (u64(4) << 10); // a few units: mostly within the period
            else if (kind == 4)
                step = (u64(1) << 20) - 1024 + rng() % 2048; // about one period, either side of 2^20
            else if (kind == 5)
                step = u64(1024 - got.period_contrib) << 10 | rng() % 1024; // to the boundary exactly
            else if (kind == 6)
                step = rng() >> (20 + rng() % 44); // long sleeps
            else
                step = -(rng() % (u64(1) << 21)); // backwards
            now += step;
            u64 load = rng() % 3 ? (rng() % 2 ? 1 : rng() % (u64(1) << 24)) : 0;
            u64 runnable = rng() % 2 ? rng() % 5 : 0, running = rng() % 2;
            // Every other step that changes the sums takes the form for callers that found the
            // change already (the scheduler's own updates).
            bool changed_form = i % 2 && !pelt_unchanged(now, &got);
            int w = model_update(now, &want, load, runnable, running);
            auto ul = static_cast<unsigned long>(load), ur = static_cast<unsigned long>(runnable);
            ASSERT_EQ(changed_form ? ___update_load_sum<true>(now, &got, ul, ur, int(running))
                                   : ___update_load_sum(now, &got, ul, ur, int(running)),
                      w)
                << run << " " << i;
            ASSERT_EQ(got.last_update_time, want.last_update_time) << run << " " << i;
            ASSERT_EQ(got.period_contrib, want.period_contrib) << run << " " << i;
            ASSERT_EQ(got.load_sum, want.load_sum) << run << " " << i;
            ASSERT_EQ(got.runnable_sum, want.runnable_sum) << run << " " << i;
            ASSERT_EQ(got.util_sum, want.util_sum) << run << " " << i;
            if (rng() % 16 == 0) // sums decayed to small values now and then, as after a long sleep
                got.load_sum = want.load_sum = got.load_sum >> 20;
        }
    }
}

// The edges of the update's short form (a span within the period, taken in 32-bit steps)
// against the model: spans that end one unit short of the period's end, on it and one past it,
// for periods accounted from nothing to all but one unit; spans of just under and over 2^20 ns
// and 2^32 ns; both forms of the update, every signal on and off, a load weight whose product
// with the units carries into the upper word, and last-update times whose lower word wraps.
TEST(pelt, the_short_form_edges_follow_the_steps)
{
    const u32 contribs[] = {0, 1, 511, 1000, 1022, 1023};
    const u64 lasts[] = {0, 1023, u64(1) << 20, 0xfffffc00, 0xffffffff, 0x12345678fffff800, ~u64(0) - 3000};
    const u64 loads[] = {0, 1, 1024, 0xffffffff};
    std::mt19937_64 rng(288);
    for (u32 pc : contribs) {
        const u64 spans[] = {
            u64(1023 - pc) << 10,        u64(1023 - pc) << 10 | 1023, // one unit short of the end
            u64(1024 - pc) << 10,        u64(1024 - pc) << 10 | 1,    // on it
            u64(1025 - pc) << 10,                                     // one past it
            1023,                        1024,
            (u64(1) << 20) - 1,          u64(1) << 20,
            (u64(1) << 20) + 1024,       (u64(1) << 32) - 1,
            u64(1) << 32,                (u64(1) << 32) + 1024,
            (u64(1) << 32) + (u64(1) << 20),
        };
        for (u64 last : lasts) {
            for (u64 span : spans) {
                for (u64 load : loads) {
                    for (int form = 0; form < 2; form++) {
                        sched_avg got{};
                        got.last_update_time = last;
                        got.period_contrib = pc;
                        got.load_sum = rng() >> 24;
                        got.runnable_sum = rng() >> 16;
                        got.util_sum = u32(rng() >> 40);
                        sched_avg want = got;
                        u64 now = last + span;
                        u64 runnable = rng() % 3, running = rng() % 2;
                        bool changed = !pelt_unchanged(now, &got);
                        ASSERT_EQ(changed, (span >> 10) != 0) << span;
                        int w = model_update(now, &want, load, runnable, running);
                        auto ul = static_cast<unsigned long>(load), ur = static_cast<unsigned long>(runnable);
                        int g = form && changed ? ___update_load_sum<true>(now, &got, ul, ur, int(running))
                                                : ___update_load_sum(now, &got, ul, ur, int(running));
                        ASSERT_EQ(g, w) << pc << " " << last << " " << span << " " << load;
                        ASSERT_EQ(got.last_update_time, want.last_update_time) << pc << " " << span;
                        ASSERT_EQ(got.period_contrib, want.period_contrib) << pc << " " << span;
                        ASSERT_EQ(got.load_sum, want.load_sum) << pc << " " << span << " " << load;
                        ASSERT_EQ(got.runnable_sum, want.runnable_sum) << pc << " " << span;
                        ASSERT_EQ(got.util_sum, want.util_sum) << pc << " " << span;
                    }
                }
            }
        }
    }
}

// An entity's update takes its signals from its state: loaded when queued, runnable when queued
// and not delayed, running when it is the queue's current entity; against the model's steps for
// every combination, with spans within the period and across its end (where the averages are
// recomputed from the entity's weight and the estimate's flag is cleared).
TEST(pelt, an_entity_update_takes_its_signals_from_its_state)
{
    std::mt19937_64 rng(5104);
    for (int i = 0; i < 64 * 8; i++) {
        bool queued = i & 1, delayed = i & 2, running = i & 4;
        cfs_rq q{};
        sched_entity se{};
        se.on_rq = queued;
        se.sched_delayed = delayed;
        se.load.weight = 1024 + u32(rng() % 4096);
        se.avg.last_update_time = (rng() >> 8) | 1;
        se.avg.period_contrib = u32(rng() % 1024);
        se.avg.load_sum = rng() % 47742;
        se.avg.runnable_sum = rng() % (u64(47742) << 10);
        se.avg.util_sum = u32(rng() % (u64(47742) << 10));
        se.avg.util_est = 0x80000000u | u32(rng() % 1024);
        q.curr = running ? &se : nullptr;
        sched_avg want = se.avg;
        u64 span = (u64(1) << 10) + rng() % (i & 8 ? u64(3) << 20 : u64(40) << 10);
        u64 now = se.avg.last_update_time + span;
        ASSERT_FALSE(pelt_unchanged(now, &se.avg));
        int w = model_update(now, &want, queued, queued && !delayed, running);
        ASSERT_EQ(__update_load_avg_se(now, &q, &se), w) << i;
        ASSERT_EQ(se.avg.last_update_time, want.last_update_time) << i;
        ASSERT_EQ(se.avg.period_contrib, want.period_contrib) << i;
        ASSERT_EQ(se.avg.load_sum, want.load_sum) << i;
        ASSERT_EQ(se.avg.runnable_sum, want.runnable_sum) << i;
        ASSERT_EQ(se.avg.util_sum, want.util_sum) << i;
        if (w) {
            u32 divider = 47742 - 1024 + want.period_contrib;
            EXPECT_EQ(se.avg.load_avg, se.load.weight * want.load_sum / divider) << i;
            EXPECT_EQ(se.avg.runnable_avg, want.runnable_sum / divider) << i;
            EXPECT_EQ(se.avg.util_avg, want.util_sum / divider) << i;
            EXPECT_EQ(se.avg.util_est & 0x80000000u, 0u) << i;
        } else {
            EXPECT_NE(se.avg.util_est & 0x80000000u, 0u) << i;
        }
    }
}

// An entity and its queue last updated at the same time take both updates from one advance:
// the same fields as the entity's update and then the queue's, each where its skip test says it
// changes something, and the queue's copy of its update time written where it changed.  Over
// random states and steps: within the period for both, on and across the end of either one's
// period, about 2^20 ns and past 2^32 ns, backwards, and under one unit; every signal on and off,
// the delayed form, and last-update times whose lower word wraps.
TEST(pelt, an_entity_and_its_queue_updated_from_one_advance_match_the_two_updates)
{
    std::mt19937_64 rng(9077);
    const u32 contribs[] = {0, 1, 512, 1022, 1023};
    const u64 weights[] = {0, 1, 1024, u64(1) << 24, 0xffffffff};
    sched_entity other{};
    for (int i = 0; i < 40000; i++) {
        cfs_rq q{};
        sched_entity se{};
        bool delayed_form = i % 4 == 3;
        se.on_rq = rng() % 4 != 0;
        se.sched_delayed = delayed_form || rng() % 2;
        se.load.weight = 1024 + u32(rng() % 4096);
        u64 last = i % 3 ? rng() >> (rng() % 40) : 0xffffffffu - rng() % (u64(1) << 21) + (rng() % 4 << 32);
        se.avg.last_update_time = q.avg.last_update_time = last;
        se.avg.period_contrib = i % 2 ? contribs[rng() % 5] : u32(rng() % 1024);
        q.avg.period_contrib = i % 2 ? contribs[rng() % 5] : u32(rng() % 1024);
        random_sums(rng, &se, &q);
        q.load.weight = static_cast<unsigned long>(weights[rng() % 5]);
        q.h_nr_runnable = u32(rng() % 4);
        q.curr = rng() % 3 == 0 ? nullptr : rng() % 2 ? &se : &other;
        q.last_update_time_copy = 0x5a5a5a5a5a5a5a5a;
        u64 step;
        switch (rng() % 8) {
        case 0: step = rng() % 1024; break; // under one unit
        case 1: step = u64(1024 - se.avg.period_contrib) << 10 | rng() % 2048; break; // the entity's end
        case 2: step = u64(1024 - q.avg.period_contrib) << 10 | rng() % 2048; break; // the queue's end
        case 3: step = (u64(1) << 20) - 2048 + rng() % 4096; break;
        case 4: step = (u64(1) << 32) - 2048 + rng() % (u64(1) << 21); break;
        case 5: step = -(1 + rng() % (u64(1) << 21)); break; // backwards
        default: step = rng() % (u64(40) << 10); break; // the usual few units
        }
        u64 now = last + step;
        sched_entity want_se = se;
        cfs_rq want_q = q;
        want_q.curr = q.curr == &se ? &want_se : q.curr;
        if (!pelt_unchanged(now, &want_se.avg))
            __update_load_avg_se(now, &want_q, &want_se);
        if (!pelt_unchanged(now, &want_q.avg)) {
            __update_load_avg_cfs_rq(now, &want_q);
            ASSERT_EQ(want_q.last_update_time_copy, want_q.avg.last_update_time) << i;
        }
        if (delayed_form)
            __update_load_avg_se_cfs_rq<true>(now, last, &q, &se);
        else
            __update_load_avg_se_cfs_rq(now, last, &q, &se);
        for (auto [got, want] : {std::pair{&se.avg, &want_se.avg}, std::pair{&q.avg, &want_q.avg}}) {
            ASSERT_EQ(got->last_update_time, want->last_update_time) << i << " " << step;
            ASSERT_EQ(got->period_contrib, want->period_contrib) << i << " " << step;
            ASSERT_EQ(got->load_sum, want->load_sum) << i << " " << step;
            ASSERT_EQ(got->runnable_sum, want->runnable_sum) << i << " " << step;
            ASSERT_EQ(got->util_sum, want->util_sum) << i << " " << step;
            ASSERT_EQ(got->load_avg, want->load_avg) << i << " " << step;
            ASSERT_EQ(got->runnable_avg, want->runnable_avg) << i << " " << step;
            ASSERT_EQ(got->util_avg, want->util_avg) << i << " " << step;
            ASSERT_EQ(got->util_est, want->util_est) << i << " " << step;
        }
        ASSERT_EQ(q.last_update_time_copy, want_q.last_update_time_copy) << i << " " << step;
    }
}

// The updates told what their caller knows of the entity (queued, not delayed, running or
// another entity running) against the model's steps, from the signals those facts give, over
// random states that hold them: the entity's update alone, and the entity's and its queue's from
// one advance; steps within the period, across either one's period end, past 2^32 ns, backwards
// and under one unit, so that the out-of-line forms are reached too.
namespace {

struct known_case {
    bool delayed, running, other_running; // the state the facts say: other_running, another entity runs
};

template <bool delayed, unsigned known>
void check_known_updates(const known_case &c, std::mt19937_64 &rng, int i)
{
    cfs_rq q{};
    sched_entity se{}, other{};
    se.on_rq = 1;
    se.sched_delayed = c.delayed;
    se.load.weight = 1024 + u32(rng() % 4096);
    u64 last = i % 3 ? rng() >> (rng() % 40) | 1 : 0xffffffffu - rng() % (u64(1) << 21);
    se.avg.last_update_time = q.avg.last_update_time = last;
    se.avg.period_contrib = u32(rng() % 1024);
    q.avg.period_contrib = i % 2 ? se.avg.period_contrib : u32(rng() % 1024);
    random_sums(rng, &se, &q);
    q.load.weight = se.load.weight + (rng() % 2 ? 0 : 1024 + u32(rng() % 4096));
    q.h_nr_runnable = u32(rng() % 4);
    q.curr = c.running ? &se : c.other_running ? &other : nullptr;
    u64 step;
    switch (rng() % 6) {
    case 0: step = rng() % 1024; break;
    case 1: step = u64(1024 - se.avg.period_contrib) << 10 | rng() % 2048; break;
    case 2: step = u64(1024 - q.avg.period_contrib) << 10 | rng() % 2048; break;
    case 3: step = (u64(1) << 32) - 2048 + rng() % (u64(1) << 21); break;
    case 4: step = -(1 + rng() % (u64(1) << 21)); break;
    default: step = rng() % (u64(40) << 10); break;
    }
    u64 now = last + step;
    u64 runnable = !c.delayed, running = c.running, q_running = c.running || c.other_running;
    sched_avg want_se = se.avg, want_q = q.avg;
    int w_se = model_update(now, &want_se, 1, runnable, running);
    int w_q = model_update(now, &want_q, q.load.weight, q.h_nr_runnable, q_running);
    sched_entity alone = se;
    if (!pelt_unchanged(now, &alone.avg)) {
        cfs_rq alone_q = q;
        if (c.running)
            alone_q.curr = &alone;
        ASSERT_EQ((__update_load_avg_se<delayed, known>(now, &alone_q, &alone)), w_se) << i;
    }
    __update_load_avg_se_cfs_rq<delayed, known>(now, last, &q, &se);
    for (auto [got, want, w, weight] : {std::tuple{&alone.avg, &want_se, w_se, u64(se.load.weight)},
                                        std::tuple{&se.avg, &want_se, w_se, u64(se.load.weight)},
                                        std::tuple{&q.avg, &want_q, w_q, u64(1)}}) {
        ASSERT_EQ(got->last_update_time, want->last_update_time) << i << " " << step;
        ASSERT_EQ(got->period_contrib, want->period_contrib) << i << " " << step;
        ASSERT_EQ(got->load_sum, want->load_sum) << i << " " << step;
        ASSERT_EQ(got->runnable_sum, want->runnable_sum) << i << " " << step;
        ASSERT_EQ(got->util_sum, want->util_sum) << i << " " << step;
        if (w) {
            u64 divider = 47742 - 1024 + want->period_contrib;
            ASSERT_EQ(got->load_avg, weight * want->load_sum / divider) << i << " " << step;
            ASSERT_EQ(got->runnable_avg, want->runnable_sum / divider) << i << " " << step;
            ASSERT_EQ(got->util_avg, want->util_sum / divider) << i << " " << step;
        }
    }
    ASSERT_EQ(q.last_update_time_copy, q.avg.last_update_time == last ? 0 : q.avg.last_update_time) << i;
}

} // namespace

TEST(pelt, updates_told_the_entity_state_follow_the_steps)
{
    std::mt19937_64 rng(1119);
    for (int i = 0; i < 20000; i++) {
        // The wake-up of a delayed entity beside the running one; the running entity's own
        // update; the entity about to run beside the one that still does.
        constexpr unsigned beside = PELT_SE_QUEUED | PELT_OTHER_RUNNING;
        check_known_updates<true, beside>({true, false, true}, rng, i);
        check_known_updates<false, PELT_SE_QUEUED | PELT_SE_RUNNING>({bool(rng() % 2), true, false}, rng, i);
        check_known_updates<false, beside | PELT_SE_UNDELAYED>({false, false, true}, rng, i);
        if (HasFatalFailure())
            return;
    }
}

TEST(pelt, two_seconds_of_running_approach_full_utilisation_and_the_weight)
{
    sched_avg sa{};
    u64 now = 0;
    unsigned long max_util = 0;
    for (int i = 0; i < 2 * 1000 * 3; i++) { // three updates a millisecond
        now += 333333;
        if (___update_load_sum(now, &sa, 1, 1, 1))
            ___update_load_avg(&sa, 1024);
        max_util = std::max(max_util, sa.util_avg);
    }
    EXPECT_LE(max_util, 1024u);
    EXPECT_GE(sa.util_avg, 1014u);
    EXPECT_NEAR(double(sa.load_avg), 1024.0, 1024 * 0.01);
    EXPECT_NEAR(double(sa.runnable_avg), 1024.0, 1024 * 0.01);
}

TEST(pelt, an_idle_entity_decays_to_nothing_after_2016_periods)
{
    sched_avg sa{};
    u64 now = 0;
    for (int i = 0; i < 200; i++) {
        now += 1 << 20;
        if (___update_load_sum(now, &sa, 1, 1, 1))
            ___update_load_avg(&sa, 1024);
    }
    ASSERT_GT(sa.load_sum, 0u);
    now += u64(2020) << 20;
    ___update_load_sum(now, &sa, 0, 0, 0);
    EXPECT_EQ(sa.load_sum, 0u);
    EXPECT_EQ(sa.util_sum, 0u);
}

TEST_F(sched_env, one_runnable_task_gives_a_one_minute_load_of_about_0_63)
{
    make_task([](void *) -> int { for (;;) sleep_interruptible(); }, nullptr);
    ASSERT_EQ(nr_running(), 1u);
    unsigned long start = jiffies;
    while (jiffies - start < 12 * 5001 + 10) { // one minute: twelve samples
        jiffies = jiffies + 1;
        tick();
        calc_global_load();
    }
    unsigned long loads[3];
    get_avenrun(loads, 0, 0);
    EXPECT_NEAR(double(loads[0]) / 2048, 1 - std::exp(-1.0), 0.01);
    EXPECT_LT(loads[1], loads[0]);
    EXPECT_LT(loads[2], loads[1]);
    unsigned long shifted[3];
    get_avenrun(shifted, 0, 32);
    EXPECT_EQ(shifted[0], 0u) << "a shift of 32 or more yields 0";
}

TEST(loadavg, a_negative_task_count_counts_as_zero)
{
    atomic_long_set(&calc_load_tasks, -5);
    avenrun[0] = 100;
    calc_load_update = 0;
    jiffies = 20;
    calc_global_load();
    EXPECT_LT(avenrun[0], 100u);
    atomic_long_set(&calc_load_tasks, 0);
}
