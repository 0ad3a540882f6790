// High-resolution timers on the tick: expiry never before the soft expiry and at the first
// tick after it, the real-time clock's relative and absolute timers across a clock change,
// forwarding, restarting from the callback, saturation, cancelling from the callback, the
// hard and soft contexts, and the saturating and dividing helpers.
#include "timers_env.h"

#include <vorel/hrtimer.h>
#include <vorel/time.h>
#include <vorel/timekeeping.h>

using namespace vorel;
using timers_env::booted;

namespace {

// Pairs a timer with a record of what its callback saw. A test sets up and starts the embedded
// timer, lets ticks pass, then reads the fields that probe_fn filled in. probe_fn finds the record
// from the timer's address alone, so a probe must stay in place while its timer is queued, which
// is why the tests let their stack probes run out or cancel them before returning.
struct probe {
    hrtimer timer;
    int runs = 0;
    // Monotonic time of the latest run; a re-armed timer overwrites it.
    ktime_t at = 0;
    bool hardirq = false, softirq = false;
    // 99 is none of the results the tests expect from a cancel (-1, 0 or 1), so a callback that
    // never ran cannot pass for one.
    int cancel_result = 99;
    bool active_inside = false;
    int restarts = 0; // how many more times the callback re-arms itself
    // Selects how a re-arm is done: hrtimer_start inside the callback when true, hrtimer_forward
    // when false.
    bool start_inside = false;
};

hrtimer_restart probe_fn(hrtimer *t)
{
    auto *p = container_of_member(t, &probe::timer);
    p->runs++;
    p->at = ktime_get();
    p->hardirq = in_hardirq();
    p->softirq = in_serving_softirq();
    // Both queries come before any re-arming, so they describe a timer that is active only because
    // its callback is running.
    p->active_inside = hrtimer_active(t);
    p->cancel_result = hrtimer_try_to_cancel(t);
    if (p->restarts > 0) {
        p->restarts--;
        // Both branches move the expiry on by 1 ms steps, but hrtimer_start also queues the timer
        // at once, while hrtimer_forward only changes the time and leaves the queueing to the
        // return value.
        if (p->start_inside)
            hrtimer_start(t, ktime_add_ns(hrtimer_get_expires(t), NSEC_PER_MSEC), HRTIMER_MODE_ABS);
        else
            hrtimer_forward(t, hrtimer_cb_get_time(t), NSEC_PER_MSEC);
        // After hrtimer_start the timer is already queued when this is returned, and the core must
        // not insert it a second time.
        return HRTIMER_RESTART;
    }
    return HRTIMER_NORESTART;
}

// Walks the base's queue from its earliest entry, so the result is the real number of linked
// entries and not a cached flag.
int queued_in(hrtimer_clock_base *base)
{
    int n = 0;
    for (auto *e = timerqueue_linked_first(&base->active); e; e = timerqueue_linked_next(e))
        n++;
    return n;
}

TEST_F(booted, a_timer_fires_at_the_first_tick_at_or_after_its_soft_expiry)
{
    // The offsets fall inside, on and just short of tick boundaries; the longest, 3.999 ms, still
    // expires within the six 1 ms ticks allowed below.
    for (u64 offset_us : {1u, 500u, 1000u, 1500u, 3999u}) {
        SCOPED_TRACE(offset_us);
        probe p;
        hrtimer_setup(&p.timer, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        ktime_t soft = ktime_add_ns(ktime_get(), offset_us * 1000);
        // With zero slack the soft and hard expiries coincide, so the bounds below apply to one
        // instant.
        hrtimer_start_range_ns(&p.timer, soft, 0, HRTIMER_MODE_ABS);
        EXPECT_TRUE(hrtimer_is_queued(&p.timer));
        timers_env::ticks(6);
        ASSERT_EQ(p.runs, 1);
        EXPECT_GE(p.at, soft);
        // One tick period plus 1 us of margin: an expiry 0.5 ms after a tick is served about 0.5
        // ms late, and a full extra tick would fail.
        EXPECT_LT(p.at, soft + ktime_t(NSEC_PER_MSEC) + 1000) << "within the tick after it";
        EXPECT_TRUE(p.hardirq) << "a hard timer runs in the tick";
        EXPECT_FALSE(hrtimer_active(&p.timer));
    }
}

TEST_F(booted, soft_timers_run_in_the_hrtimer_softirq_and_hard_ones_in_the_tick)
{
    probe hard, soft;
    hrtimer_setup(&hard.timer, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    hrtimer_setup(&soft.timer, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
    EXPECT_EQ(soft.timer.base->index, unsigned(HRTIMER_BASE_MONOTONIC_SOFT));
    hrtimer_start(&hard.timer, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL_HARD);
    hrtimer_start(&soft.timer, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL_SOFT);
    // The mask has one bit per base index: monotonic is 0 and its soft twin 4, giving 1 | 16 = 17.
    EXPECT_EQ(hrtimer_bases.active_bases, (1u << HRTIMER_BASE_MONOTONIC) | (1u << HRTIMER_BASE_MONOTONIC_SOFT));
    timers_env::ticks(4);
    ASSERT_EQ(hard.runs, 1);
    ASSERT_EQ(soft.runs, 1);
    EXPECT_TRUE(hard.hardirq);
    EXPECT_FALSE(hard.softirq);
    EXPECT_TRUE(soft.softirq);
    EXPECT_FALSE(soft.hardirq);
    EXPECT_EQ(hrtimer_bases.active_bases, 0u);
    EXPECT_EQ(hrtimer_bases.softirq_activated, 0);
}

TEST_F(booted, a_relative_real_time_timer_ignores_the_clock_being_set_and_an_absolute_one_follows_it)
{
    probe rel, abs;
    hrtimer_setup(&rel.timer, probe_fn, CLOCK_REALTIME, HRTIMER_MODE_REL);
    hrtimer_setup(&abs.timer, probe_fn, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    EXPECT_EQ(rel.timer.base->clockid, CLOCK_MONOTONIC) << "an interval is measured on the monotonic clock";
    EXPECT_EQ(abs.timer.base->clockid, CLOCK_REALTIME);
    // Read before the start, so mono0 + 20 ms can't be later than the timer's real expiry and
    // serves as a lower bound.
    ktime_t mono0 = ktime_get();
    hrtimer_start(&rel.timer, 20 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    hrtimer_start(&abs.timer, ktime_add_ns(ktime_get_real(), 20 * NSEC_PER_MSEC), HRTIMER_MODE_ABS);
    // The wall clock jumps 10 s ahead: the absolute time has passed.
    timespec64 ts = ktime_to_timespec64(ktime_add_ns(ktime_get_real(), 10 * NSEC_PER_SEC));
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    // Only about 2 ms of monotonic time pass, so the relative timer still has some 18 ms to go,
    // while the absolute one is already almost 10 s overdue.
    timers_env::ticks(2);
    EXPECT_EQ(abs.runs, 1);
    EXPECT_EQ(rel.runs, 0);
    timers_env::ticks(20);
    EXPECT_EQ(rel.runs, 1);
    EXPECT_GE(rel.at, mono0 + 20 * ktime_t(NSEC_PER_MSEC));
    // And back: an absolute timer 1 s ahead waits the extra second.
    abs.runs = 0;
    // Due in 5 ms, then in 1.005 s once the clock goes back a second: 10 ticks are too few and the
    // 1010 in total are enough.
    hrtimer_start(&abs.timer, ktime_add_ns(ktime_get_real(), 5 * NSEC_PER_MSEC), HRTIMER_MODE_ABS);
    ts = ktime_to_timespec64(ktime_get_real() - ktime_t(NSEC_PER_SEC));
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    timers_env::ticks(10);
    EXPECT_EQ(abs.runs, 0);
    timers_env::ticks(1000);
    EXPECT_EQ(abs.runs, 1);
}

TEST_F(booted, forwarding_counts_the_intervals_and_takes_at_least_the_resolution)
{
    // The new expiry is the first step strictly after now. From 10 ms with now at 16 ms and 2 ms
    // steps, three steps only reach 16 ms, so a fourth is taken: 4 overruns, expiry 18 ms.
    struct {
        ktime_t expires, now, interval;
        u64 overruns;
        ktime_t after;
    } cases[] = {
        {10'000'000, 5'000'000, 1'000'000, 0, 10'000'000},  // not yet expired
        {10'000'000, 10'000'000, 1'000'000, 1, 11'000'000}, // one step
        {10'000'000, 15'500'000, 1, 6, 16'000'000},         // 1 ns: steps of 1 ms
        {10'000'000, 15'500'000, 2'000'000, 3, 16'000'000},
        {10'000'000, 16'000'000, 2'000'000, 4, 18'000'000},
        {KTIME_MAX - 10, KTIME_MAX - 5, 1'000'000, 1, KTIME_MAX}, // saturates
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.now);
        hrtimer t;
        hrtimer_setup(&t, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        // The timer is given an expiry but never started, since forwarding is meant for a timer
        // that is not queued.
        hrtimer_set_expires_range_ns(&t, c.expires, 0);
        EXPECT_EQ(hrtimer_forward(&t, c.now, c.interval), c.overruns);
        EXPECT_EQ(hrtimer_get_expires(&t), c.after);
        EXPECT_EQ(hrtimer_get_softexpires(&t), c.after);
    }
}

TEST_F(booted, a_restart_from_the_callback_is_enqueued_once)
{
    for (bool start_inside : {false, true}) {
        SCOPED_TRACE(start_inside);
        probe p;
        // Two re-arms after the first expiry make three runs in all.
        p.restarts = 2;
        p.start_inside = start_inside;
        hrtimer_setup(&p.timer, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        hrtimer_start(&p.timer, NSEC_PER_MSEC, HRTIMER_MODE_REL);
        hrtimer_clock_base *base = p.timer.base;
        timers_env::ticks(2);
        EXPECT_GE(p.runs, 1);
        // Two ticks may give one run or two, depending on where in a tick the start fell, so the
        // expected count follows from runs: one entry while a re-arm is outstanding, none after
        // the third run.
        EXPECT_EQ(queued_in(base), p.runs < 3 ? 1 : 0);
        timers_env::ticks(6);
        EXPECT_EQ(p.runs, 3);
        EXPECT_EQ(queued_in(base), 0);
        EXPECT_FALSE(hrtimer_active(&p.timer));
    }
}

TEST_F(booted, try_to_cancel_from_the_own_callback_is_minus_1_and_the_timer_is_active_there)
{
    probe p;
    hrtimer_setup(&p.timer, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    EXPECT_EQ(hrtimer_try_to_cancel(&p.timer), 0) << "not active";
    EXPECT_EQ(hrtimer_cancel(&p.timer), 0);
    hrtimer_start(&p.timer, NSEC_PER_MSEC, HRTIMER_MODE_REL);
    EXPECT_TRUE(hrtimer_active(&p.timer));
    timers_env::ticks(3);
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(p.cancel_result, -1);
    EXPECT_TRUE(p.active_inside);
    hrtimer_start(&p.timer, 50 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    // 1 means a queued timer was removed, against 0 for an idle one and -1 for a running callback.
    EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
    EXPECT_FALSE(hrtimer_active(&p.timer));
    EXPECT_EQ(hrtimer_bases.active_bases, 0u);
    // With nothing queued the cached next event must be cleared too, or it would still point at
    // the cancelled timer.
    EXPECT_EQ(hrtimer_bases.next_timer, nullptr);
    EXPECT_EQ(hrtimer_bases.expires_next, KTIME_MAX);
}

TEST_F(booted, a_relative_time_near_ktime_max_saturates)
{
    probe p;
    hrtimer_setup(&p.timer, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    timers_env::ticks(1); // the clock is past 10 ns
    // Adding the current time to KTIME_MAX - 10 would overflow the signed 64-bit value and turn a
    // far expiry into one long past.
    hrtimer_start_range_ns(&p.timer, KTIME_MAX - 10, 0, HRTIMER_MODE_REL);
    EXPECT_EQ(hrtimer_get_softexpires(&p.timer), KTIME_MAX);
    EXPECT_EQ(hrtimer_get_expires(&p.timer), KTIME_MAX);
    // Restarts the timer while it is still queued. The soft expiry fits, but 5000 ns of slack
    // would pass the maximum by 4000, so only the hard expiry is clamped.
    hrtimer_start_range_ns(&p.timer, KTIME_MAX - 1000, 5000, HRTIMER_MODE_ABS);
    EXPECT_EQ(hrtimer_get_softexpires(&p.timer), KTIME_MAX - 1000);
    EXPECT_EQ(hrtimer_get_expires(&p.timer), KTIME_MAX) << "the slack saturates";
    EXPECT_GT(__hrtimer_get_remaining(&p.timer), 0);
    EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
}

TEST_F(booted, the_next_event_follows_the_earliest_timer_of_the_hard_and_soft_bases)
{
    probe a, b, s;
    hrtimer_setup(&a.timer, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_setup(&b.timer, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_setup(&s.timer, probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_SOFT);
    ktime_t now = ktime_get();
    hrtimer_start(&a.timer, now + 30'000'000, HRTIMER_MODE_ABS);
    hrtimer_start(&b.timer, now + 20'000'000, HRTIMER_MODE_ABS);
    // b was started second but expires first, so it displaces a.
    EXPECT_EQ(hrtimer_bases.next_timer, &b.timer);
    EXPECT_EQ(hrtimer_bases.expires_next, now + 20'000'000);
    hrtimer_start(&s.timer, now + 10'000'000, HRTIMER_MODE_ABS_SOFT);
    EXPECT_EQ(hrtimer_bases.softirq_next_timer, &s.timer);
    EXPECT_EQ(hrtimer_bases.softirq_expires_next, now + 10'000'000);
    // The soft timer at 10 ms precedes both hard ones, so it is the overall next event as well as
    // the soft one.
    EXPECT_EQ(hrtimer_bases.next_timer, &s.timer);
    // Moving the first one later in place keeps it first; removing the next one recomputes.
    hrtimer_cancel(&s.timer);
    EXPECT_EQ(hrtimer_bases.next_timer, &b.timer);
    EXPECT_EQ(hrtimer_bases.expires_next, now + 20'000'000);
    // b is queued and first at 20 ms; moving it to 40 ms puts it behind a at 30 ms, so the cached
    // timer and time must both pass to a.
    hrtimer_start(&b.timer, now + 40'000'000, HRTIMER_MODE_ABS);
    EXPECT_EQ(hrtimer_bases.next_timer, &a.timer);
    EXPECT_EQ(hrtimer_bases.clock_base[0].expires_next, now + 30'000'000);
    hrtimer_cancel(&a.timer);
    hrtimer_cancel(&b.timer);
    EXPECT_EQ(hrtimer_bases.expires_next, KTIME_MAX);
    EXPECT_EQ(hrtimer_bases.clock_base[0].expires_next, KTIME_MAX);
}

TEST_F(booted, an_invalid_clock_id_warns_and_uses_the_monotonic_clock)
{
    warn_capture w;
    hrtimer t;
    hrtimer_setup(&t, probe_fn, 42, HRTIMER_MODE_ABS);
    EXPECT_EQ(t.base, &hrtimer_bases.clock_base[HRTIMER_BASE_MONOTONIC]);
    auto msgs = test_log::warnings();
    // Fatal on a mismatch because the next line indexes the first message.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "Invalid clockid 42. Using MONOTONIC\n");
    // Clock ids to bases.
    struct {
        int clock;
        hrtimer_mode mode;
        // Soft bases sit four above their hard ones, so TAI goes from 3 to 7. A relative real-time
        // timer uses the monotonic base, 0 when hard and 4 when soft.
        unsigned base;
    } cases[] = {
        {CLOCK_MONOTONIC, HRTIMER_MODE_ABS, 0}, {CLOCK_REALTIME, HRTIMER_MODE_ABS, 1},
        {CLOCK_REALTIME, HRTIMER_MODE_REL, 0},  {CLOCK_BOOTTIME, HRTIMER_MODE_ABS, 2},
        {CLOCK_TAI, HRTIMER_MODE_ABS, 3},       {CLOCK_TAI, HRTIMER_MODE_ABS_SOFT, 7},
        {CLOCK_REALTIME, HRTIMER_MODE_REL_SOFT, 4},
    };
    for (const auto &c : cases) {
        hrtimer_setup(&t, probe_fn, c.clock, c.mode);
        EXPECT_EQ(t.base->index, c.base) << c.clock << " " << c.mode;
    }
}

TEST(hrtimer_helpers, add_safe_saturates_and_divns_divides_by_64_bit_divisors)
{
    EXPECT_EQ(ktime_add_safe(KTIME_MAX - 5, 10), KTIME_MAX);
    EXPECT_EQ(ktime_add_safe(KTIME_MAX, KTIME_MAX), KTIME_MAX);
    EXPECT_EQ(ktime_add_safe(100, 23), 123);
    // A negative sum that did not overflow is kept as it is, not taken for a wrapped one.
    EXPECT_EQ(ktime_add_safe(-100, 23), -77);
    struct {
        ktime_t kt;
        // The rows cover a negative dividend, a divisor wider than 32 bits (2^40 / 2^33 = 2^7 =
        // 128) and a remainder that is dropped (7 / 2 = 3).
        s64 div, q;
    } cases[] = {
        {10'000'000'000, 1'000'000, 10'000},
        {-10'000'000'000, 1'000'000, -10'000},
        {1ll << 40, 1ll << 33, 128},
        {7, 2, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(__ktime_divns(c.kt, c.div), c.q) << c.kt << " / " << c.div;
}

} // namespace
