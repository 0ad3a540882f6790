// The time base and the decrementer: the rates and scale time_init derives from the device
// tree, the nanosecond conversion against exact arithmetic, the delays, the delay calibration,
// the persistent-clock hooks and their calendar conversions, the clocksource registration, and
// the decrementer's programming and interrupt (far events, raised interrupt work).
#include <random>

#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <hosted/clock.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/time_base.h>
#include <vorel/vdso_datapage.h>
#include <vorel/errno.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/rtc.h>

using namespace vorel;

namespace {

// Sets a started time base against arithmetic worked out independently in the test, then checks
// the interrupts that run off it. The rate tests feed the rows of one table to
// test_time::start_time_base, which leaves rates, scale and shift in globals that the next start
// replaces. The 128-bit helpers supply the exact products and quotients for comparison. The
// decrementer tests fix the rate at 60.75 MHz, let virtual time pass with __delay, and read what
// the event handler stored in the fixture's static members.
struct rate_case {
    unsigned tb_hz; // 0: no "timebase-frequency" property
    // per_tick is hz / 1000 and per_usec is hz / 1000000, cut to an integer: 60750000 gives 60750
    // and 60, losing 0.75 tick in every microsecond.
    unsigned long hz, per_tick, per_usec;
    // How often 10^9 / hz must be halved to fall below 1, so that its fraction fills a 64-bit
    // scale: 10^9 / 60750000 is about 16.46, and 16.46 / 32 is about 0.514, hence 5.
    unsigned shift;
    u64 scale; // 0: not given here
};
constexpr rate_case rate_cases[] = {
    {60750000, 60750000, 60750, 60, 5, 0x83afef24df5770b9ull},
    {0, 125000000, 125000, 125, 4, 0x8000000000000000ull},
    {243000000, 243000000, 243000, 243, 3, 0},
};

// 128-bit arithmetic in four 32-bit digits, most significant first (the host build has no
// 128-bit integers).
struct u128 {
    u32 d[4];
};
u128 mul_64_64(u64 a, u64 b)
{
    u32 x[2] = {u32(a >> 32), u32(a)}, y[2] = {u32(b >> 32), u32(b)};
    u64 acc[4] = {};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) {
            u64 p = u64(x[i]) * y[j];
            // Digit 0 is the high one, so the low half of a product belongs in column i + j + 1
            // and the high half one column above. A column collects at most three 32-bit parts,
            // which 64 bits hold without overflow.
            acc[i + j] += p >> 32;
            acc[i + j + 1] += u32(p);
        }
    u128 r = {};
    u64 carry = 0;
    for (int k = 3; k >= 0; k--) {
        u64 v = acc[k] + carry;
        r.d[k] = u32(v);
        carry = v >> 32;
    }
    return r;
}
// Long division from the top digit down. The remainder stays below d, so each partial quotient
// fits in 32 bits; d must not be zero.
u128 div_128_32(u128 n, u32 d)
{
    u128 q = {};
    u64 rem = 0;
    for (int k = 0; k < 4; k++) {
        u64 cur = (rem << 32) | n.d[k];
        q.d[k] = u32(cur / d);
        rem = cur % d;
    }
    return q;
}
// Bits [shift, shift + 64) of n.
u64 bits_from(u128 n, unsigned shift)
{
    u64 lo = (u64(n.d[2]) << 32) | n.d[3], hi = (u64(n.d[0]) << 32) | n.d[1];
    // A shift of 0 is taken apart because hi << 64 would be undefined; the shift must stay below
    // 64.
    return shift ? (lo >> shift) | (hi << (64 - shift)) : lo;
}

// Exact nanoseconds of a time-base count.
u64 exact_ns(u64 ticks, unsigned long hz) { return bits_from(div_128_32(mul_64_64(ticks, 1000000000u), u32(hz)), 0); }

} // namespace

TEST(time_base, time_init_derives_rates_and_scale_from_the_device_tree)
{
    for (const auto &c : rate_cases) {
        // Without this, the warning from the row that lacks the property would still be found in
        // the row after it.
        test_log::clear();
        test_time::start_time_base(test_time::cpu_fdt(c.tb_hz, 729000000));
        EXPECT_EQ(tb_ticks_per_sec, c.hz) << c.hz;
        EXPECT_EQ(tb_ticks_per_tick, c.per_tick) << c.hz;
        EXPECT_EQ(tb_ticks_per_usec, c.per_usec) << c.hz;
        EXPECT_EQ(tb_to_ns_shift, c.shift) << c.hz;
        if (c.scale)
            EXPECT_EQ(tb_to_ns_scale, c.scale) << c.hz;
        // The scale is the top 64 bits of 10^9 * 2^64 / rate.
        u128 q = div_128_32({{0, 1000000000u, 0, 0}}, u32(c.hz));
        // The dividend has 10^9 in digit 1, whose weight is 2^64, so the quotient runs past 64
        // bits until c.shift low bits are dropped. This check also covers the 243 MHz row, which
        // gives no scale.
        EXPECT_EQ(tb_to_ns_scale, bits_from(q, c.shift)) << c.hz;
        bool warned = test_log::text().find("WARNING: Estimating decrementer frequency (not found)") != std::string::npos;
        EXPECT_EQ(warned, c.tb_hz == 0) << c.hz;
        EXPECT_EQ(vdso_arch_page->tb_ticks_per_sec, c.hz) << "the vDSO's frequency word";
    }
}

TEST(time_base, tb_to_ns_matches_exact_arithmetic_within_its_truncation)
{
    std::mt19937_64 rng(22);
    for (const auto &c : rate_cases) {
        test_time::start_time_base(test_time::cpu_fdt(c.tb_hz, 729000000));
        // The shift follows the truncation, so results at this rate are multiples of 32: the
        // scaled product falls just short of 31250000, is cut to 31249999, and times 32 gives
        // 999999968. At 125 MHz the scale is exact, and so is the second.
        if (c.hz == 60750000)
            EXPECT_EQ(tb_to_ns(60750000), 999999968u);
        if (c.hz == 125000000)
            EXPECT_EQ(tb_to_ns(125000000), 1000000000u);
        for (int i = 0; i < 20000; i++) {
            u64 ticks = rng() >> (rng() % 64);
            u64 got = tb_to_ns(ticks);
            u128 p = mul_64_64(ticks, tb_to_ns_scale);
            u64 want = ((u64(p.d[0]) << 32) | p.d[1]) << tb_to_ns_shift;
            ASSERT_EQ(got, want) << "seed 22, step " << i << ", ticks " << ticks;
            // Larger counts can pass 64 bits of nanoseconds, of which exact_ns keeps the low ones;
            // 2^56 ticks at 60.75 MHz stay below 2^61.
            if (ticks < (1ull << 56)) {
                // Never ahead of the exact time, and behind by less than two units of the shift
                // plus the scale's truncation.
                u64 exact = exact_ns(ticks, c.hz);
                ASSERT_LE(got, exact) << ticks;
                ASSERT_LT(exact - got, (2ull << c.shift) + (ticks >> 40)) << ticks;
            }
        }
    }
}

TEST(time_base, udelay_is_never_short_and_calibration_counts_time_base_ticks)
{
    // Before time_init: 100 ticks a microsecond.
    u64 t0 = get_tb();
    udelay(5);
    EXPECT_EQ(get_tb() - t0, 500u);
    for (const auto &c : rate_cases) {
        test_time::start_time_base(test_time::cpu_fdt(c.tb_hz, 729000000));
        for (unsigned long us : {1ul, 3ul, 7ul, 999ul, 1000ul, 12345ul, 1000000ul, 5000000ul}) {
            u64 before = get_tb();
            udelay(us);
            u64 waited = get_tb() - before;
            // Rounded up: 1 us at 60.75 MHz is 60.75 ticks and must wait 61, since the truncated
            // 60 would last about 988 ns. The product is taken in 64 bits because 5000000 *
            // 243000000 does not fit in 32.
            u64 want = (u64(us) * c.hz + 999999) / 1000000;
            EXPECT_EQ(waited, want) << c.hz << " Hz, " << us << " us";
            EXPECT_GE(exact_ns(waited, c.hz), u64(us) * 1000) << "never short";
        }
        EXPECT_EQ(tb_ticks_per_usec, c.per_usec) << "keeps its truncated value";
        calibrate_delay();
        EXPECT_EQ(loops_per_tick, c.per_tick);
    }
}

TEST(time_base, persistent_clock_without_machine_hooks)
{
    timespec64 ts = {123, 456};
    read_persistent_clock64(&ts);
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 0);
    read_persistent_clock64(&ts);
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(update_persistent_clock64({1700000000, 0}), -ENODEV);
}

TEST(time_base, the_time_base_registers_as_a_clocksource_with_the_cores_conversion)
{
    test_log::clear();
    test_time::start_time_base(test_time::cpu_fdt(60750000, 729000000));
    char line[96];
    std::snprintf(line, sizeof(line), "clocksource: timebase mult[%x] shift[%d] registered", clocksource_timebase.mult,
             clocksource_timebase.shift);
    EXPECT_NE(test_log::text().find(line), std::string::npos) << test_log::text();
    // These are the leading 28 bits of the 64-bit scale for the same rate; with the shift of 23,
    // 138084082 / 8388608 is about 16.4609 ns a tick.
    EXPECT_EQ(clocksource_timebase.mult, 0x83afef2u);
    EXPECT_EQ(clocksource_timebase.shift, 23u);
    // mult / 2^shift is 10^9 / 60.75 MHz to 1 part in 10^7.
    double ns_per_tick = double(clocksource_timebase.mult) / double(1u << clocksource_timebase.shift);
    EXPECT_NEAR(ns_per_tick, 1e9 / 60750000.0, 1e-7 * ns_per_tick);
    EXPECT_EQ(clocksource_timebase.read(&clocksource_timebase), get_tb());
    // The decrementer is the clock-event device, configured for the same rate.
    EXPECT_STREQ(decrementers.name, "decrementer");
    EXPECT_EQ(decrementers.mult, decrementer_clockevent.mult) << "copied back into the template";
    EXPECT_EQ(decrementers.max_delta_ticks, 0x7ffffffful);
    EXPECT_EQ(decrementers.min_delta_ticks, 2ul);
}

namespace {

// The decrementer programmed by hand at 60.75 MHz with interrupts on: the handler records when
// the event fired.
struct decrementer_fixture : testing::Test {
    // The handler is a lambda without captures, so it works on static state. That outlasts a test,
    // hence the resets in SetUp; fired_tb has a meaning once fired is nonzero.
    static inline unsigned fired;
    static inline u64 fired_tb;
    static inline unsigned work_runs;
    void SetUp() override
    {
        test_time::start_time_base(test_time::cpu_fdt(60750000, 729000000));
        fired = 0;
        work_runs = 0;
        decrementers.event_handler = [](clock_event_device *) {
            fired++;
            fired_tb = get_tb();
        };
        irq_stat = {};
        local_irq_enable();
    }
    void TearDown() override
    {
        // Interrupts go off before the handler is cleared, so that no late event can call through
        // a null pointer.
        local_irq_disable();
        decrementer_shutdown(&decrementers);
        decrementers.event_handler = nullptr;
    }
};

} // namespace

TEST_F(decrementer_fixture, the_largest_delta_is_written_less_one)
{
    local_irq_disable();
    EXPECT_EQ(decrementer_set_next_event(0x7fffffff, &decrementers), 0);
    // The interrupt comes as the count passes below zero, so a count of n - 1 runs out after n
    // ticks. next_tb keeps the full delta.
    EXPECT_EQ(hosted_dec_read(), 0x7ffffffeu);
    EXPECT_EQ(next_tb, get_tb() + 0x7fffffff);
    EXPECT_EQ(decrementer_set_next_event(100, &decrementers), 0);
    EXPECT_EQ(hosted_dec_read(), 99u);
    EXPECT_EQ(decrementer_shutdown(&decrementers), 0);
    // All ones means that no event is pending. The decrementer itself goes on counting, so it is
    // parked at its longest count.
    EXPECT_EQ(next_tb, ~0ull);
    EXPECT_EQ(hosted_dec_read(), 0x7ffffffeu);
}

TEST_F(decrementer_fixture, a_far_event_is_re_armed_on_the_early_interrupt_and_fires_on_time)
{
    // More than the 0x7fffffff ticks one programming covers, so the wait takes two interrupts: an
    // early one that re-arms for the rest, and the one that calls the handler.
    constexpr unsigned long FAR = 0xa0000000;
    u64 t0 = get_tb();
    decrementer_set_next_event(FAR, &decrementers);
    EXPECT_EQ(hosted_dec_read(), 0x7ffffffeu) << "as far as the decrementer reaches";
    __delay(0x7fffffff);
    __delay(1);
    EXPECT_EQ(fired, 0u);
    EXPECT_EQ(irq_stat.timer_irqs_others, 1u) << "the early interrupt";
    __delay(FAR - 0x80000000 - 2);
    EXPECT_EQ(fired, 0u) << "not before its time";
    // The bound ends the loop if the event fails to come, and the assertion after it reports that.
    while (!fired && get_tb() - t0 < FAR + 1000)
        __delay(1);
    ASSERT_EQ(fired, 1u);
    EXPECT_GE(fired_tb - t0, u64(FAR));
    EXPECT_LT(fired_tb - t0, u64(FAR) + 4);
    EXPECT_EQ(irq_stat.timer_irqs_event, 1u);
    EXPECT_EQ(next_tb, ~0ull);
}

TEST_F(decrementer_fixture, raised_work_runs_at_once_and_the_far_event_still_fires_on_time)
{
    constexpr unsigned long FAR = 1000000;
    u64 t0 = get_tb();
    decrementer_set_next_event(FAR, &decrementers);
    static irq_work work = IRQ_WORK_INIT([](irq_work *) { decrementer_fixture::work_runs++; });
    // With interrupts off, the queued work stays pending long enough to be observed.
    local_irq_disable();
    irq_work_queue(&work);
    EXPECT_EQ(irq_work_pending, 1);
    local_irq_enable();
    __delay(4);
    EXPECT_EQ(work_runs, 1u) << "run from the decrementer interrupt at once";
    EXPECT_EQ(irq_work_pending, 0);
    EXPECT_EQ(irq_stat.timer_irqs_others, 1u);
    EXPECT_EQ(fired, 0u);
    // Raising work brings the interrupt forward without touching next_tb. The interrupt finds that
    // time not yet reached and arms the decrementer for the remainder, so it is counted under
    // timer_irqs_others.
    EXPECT_EQ(next_tb, t0 + FAR) << "the pending event is kept";
    while (!fired && get_tb() - t0 < FAR + 1000)
        __delay(1);
    ASSERT_EQ(fired, 1u);
    EXPECT_GE(fired_tb - t0, u64(FAR));
    EXPECT_LT(fired_tb - t0, u64(FAR) + 4);
}

namespace {

// Calendar times of the host's own conversion (Python's datetime in UTC).
struct calendar_case {
    s64 secs;
    // Years count from 1900 and months from 0, but yday counts from 1, unlike the C library's tm:
    // 1 January 1970 is 70, 0, 1 with yday 1. wday 0 is Sunday, so that Thursday is 4.
    int year, mon, mday, hour, min, sec, wday, yday;
};
constexpr calendar_case calendar_cases[] = {
    {0, 70, 0, 1, 0, 0, 0, 4, 1},
    {86399, 70, 0, 1, 23, 59, 59, 4, 1},
    {951782400, 100, 1, 29, 0, 0, 0, 2, 60},         // 2000-02-29: a leap day of a century year
    {1700000000, 123, 10, 14, 22, 13, 20, 2, 318},
    {2147483648, 138, 0, 19, 3, 14, 8, 2, 19},       // past the signed 32-bit second count
    {4102444799, 199, 11, 31, 23, 59, 59, 4, 365},   // 2099-12-31: 2100 is no leap year
    {68256000000, 2232, 11, 12, 0, 0, 0, 5, 347},
    {253402300799, 8099, 11, 31, 23, 59, 59, 5, 365},
};

} // namespace

TEST(time_base, calendar_conversions_of_the_persistent_clock_match_the_hosts)
{
    for (const auto &c : calendar_cases) {
        rtc_time tm = {};
        rtc_time64_to_tm(c.secs, &tm);
        EXPECT_EQ(tm.tm_year, c.year) << c.secs;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
        EXPECT_EQ(tm.tm_min, c.min) << c.secs;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.secs;
        EXPECT_EQ(tm.tm_isdst, 0) << c.secs;
        EXPECT_EQ(rtc_tm_to_time64(&tm), c.secs) << "and back";
    }
}
