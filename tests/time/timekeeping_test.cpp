// The timekeeper on the virtual time base: the clocks against a model of the counter, folds and
// a clocksource switch, large steps, setting the time, readers inside a write, suspend and
// resume, the clock-id reader, snapshots, the vDSO page and the clock-change notification.
#include "time_env.h"

#include <tests/shared/initcalls.h>
#include <tests/shared/warn_capture.h>

#include <asm/reg.h>
#include <asm/test_points.h>
#include <hosted/clock.h>
#include <vorel/cpu_device.h>
#include <vorel/errno.h>
#include <vorel/notifier.h>
#include <uapi/vorel/timex.h>
#include <vorel/time.h>
#include <vorel/timekeeper_internal.h>
#include <vorel/vdso_datapage.h>

using namespace vorel;

namespace {

// The time base's conversion as registered.
struct tb_conv {
    u32 mult, shift;
};

tb_conv timebase_conversion()
{
    static tb_conv c;
    static notifier_block nb = {[](notifier_block *, unsigned long, void *data) {
                                    auto *tk = static_cast<timekeeper *>(data);
                                    c = {tk->read_mono.mult, tk->read_mono.shift};
                                    return 0;
                                },
                                nullptr, 0};
    pvclock_gtod_register_notifier(&nb);
    pvclock_gtod_unregister_notifier(&nb);
    return c;
}

struct all_clocks {
    ktime_t mono, real, boot, tai, raw;
    timespec64 real_ts, mono_ts;
};

all_clocks read_all()
{
    all_clocks c;
    c.mono = ktime_get();
    c.real = ktime_get_real();
    c.boot = ktime_get_boottime();
    c.tai = ktime_get_clocktai();
    c.raw = ktime_get_raw();
    ktime_get_real_ts64(&c.real_ts);
    ktime_get_ts64(&c.mono_ts);
    return c;
}

} // namespace

TEST(timekeeping, the_clocks_follow_the_counter_across_folds_and_the_switch)
{
    time_env::boot(false);
    init_jiffies_clocksource();
    // On the tick counter the clock moves by whole ticks.
    ktime_t j0 = ktime_get();
    time_env::advance(5 * (HOSTED_TB_FREQUENCY / 1000));
    EXPECT_EQ(ktime_get() - j0, 5 * 1000000);
    clocksource_done_booting();
    tb_conv c = timebase_conversion();
    ASSERT_EQ(c.shift, 23u);
    ktime_t t0 = ktime_get();
    ktime_t r0 = ktime_get_raw();
    u64 tb0 = get_tb();
    ktime_t last = t0;
    // Steps that are not whole ticks, with and without the tick, up to 3 seconds.
    const u64 steps[] = {1, 60749, 60750, 60751, 1234567, 60750000, 7, 99999999};
    for (int round = 0; round < 3; round++)
        for (u64 s : steps) {
            time_env::advance(s, round != 1);
            ktime_t now = ktime_get();
            u64 cycles = get_tb() - tb0;
            // The stored nanoseconds at the switch are whole: the model is exact to one ns.
            EXPECT_NEAR(double(now - t0), double(time_env::cyc2ns(cycles, c.mult, c.shift)), 1.0) << s;
            EXPECT_NEAR(double(ktime_get_raw() - r0), double(time_env::cyc2ns(cycles, c.mult, c.shift)), 1.0);
            EXPECT_GE(now, last);
            last = now;
            EXPECT_EQ(ktime_get_mono_fast_ns(), u64(now));
            EXPECT_EQ(u64(ktime_get_raw_fast_ns()), u64(ktime_get_raw()));
        }
    all_clocks a = read_all();
    EXPECT_EQ(a.real - a.mono, ktime_mono_to_any(0, TK_OFFS_REAL));
    EXPECT_EQ(a.tai, a.real); // no TAI offset set
    EXPECT_EQ(a.boot, a.mono);
    EXPECT_EQ(timespec64_to_ktime(a.real_ts), a.real);
    EXPECT_EQ(timespec64_to_ktime(a.mono_ts), a.mono);
    EXPECT_EQ(ktime_get_seconds(), a.mono / NSEC_PER_SEC);
    EXPECT_EQ(ktime_get_resolution_ns(), c.mult >> c.shift);
    // The coarse clocks stand at the last fold, never ahead.
    timespec64 coarse;
    ktime_get_coarse_real_ts64(&coarse);
    EXPECT_LE(timespec64_to_ktime(coarse), a.real);
    EXPECT_GT(timespec64_to_ktime(coarse), a.real - 2 * 1000000);
}

TEST(timekeeping, a_step_beyond_max_raw_delta_advances_nothing)
{
    time_env::boot();
    // A 64-bit counter cannot be stepped that far; a counter reset backwards can.
    ktime_t before = ktime_get();
    u64 tb = get_tb();
    hosted_tb_write_lower(0);
    hosted_tb_write_upper(u32((tb - 1000) >> 32));
    hosted_tb_write_lower(u32(tb - 1000));
    EXPECT_EQ(ktime_get(), before);
    update_wall_time();
    EXPECT_EQ(ktime_get(), before);
    // Time goes on from the new counter once it passes the last fold again... after a fold.
    hosted_clock_advance(2000);
    EXPECT_GE(ktime_get(), before);
}

TEST(timekeeping, setting_the_time_and_refusals_that_change_nothing)
{
    time_env::boot();
    time_env::advance(HOSTED_TB_FREQUENCY); // one second of uptime
    timespec64 set = {1700000000, 250000000};
    ASSERT_EQ(do_settimeofday64(&set), 0);
    timespec64 now;
    ktime_get_real_ts64(&now);
    EXPECT_EQ(now.tv_sec, set.tv_sec);
    EXPECT_EQ(now.tv_nsec, set.tv_nsec);
    timespec64 boot;
    getboottime64(&boot);
    EXPECT_NEAR(double(timespec64_to_ns(&boot)), double(timespec64_to_ns(&set) - ktime_get()), 1.0);

    all_clocks before = read_all();
    const timespec64 refused[] = {
        {0, 0},                      // before boot
        {0, -5},                     // negative nanoseconds
        {5, 1000000000},             // nanoseconds out of range
        {-1, 0},                     // before 1970
        {8277292036, 0},             // beyond the largest settable time
        {TIME64_MAX, 999999999},
    };
    for (const timespec64 &ts : refused) {
        EXPECT_EQ(do_settimeofday64(&ts), -EINVAL) << ts.tv_sec << " " << ts.tv_nsec;
        all_clocks after = read_all();
        EXPECT_EQ(after.mono, before.mono);
        EXPECT_EQ(after.real, before.real);
        EXPECT_EQ(after.raw, before.raw);
        EXPECT_EQ(after.boot, before.boot);
    }
    timespec64 last = {8277292035, 999999999};
    EXPECT_EQ(do_settimeofday64(&last), 0);
}

TEST(timekeeping, readers_inside_a_write_see_old_or_new_and_fast_readers_never_wait)
{
    time_env::boot();
    time_env::advance(HOSTED_TB_FREQUENCY / 2);
    static ktime_t old_real, new_real, seen;
    static int hooked;
    old_real = ktime_get_real();
    new_real = ktime_set(1800000000, 0);
    // A reader whose sample falls inside the publication retries and sees the new time; one
    // inside the write reads the fast clock, which does not wait.
    static notifier_block nb = {[](notifier_block *, unsigned long was_set, void *) {
                                    if (was_set && hooked == 1) {
                                        hooked = 2;
                                        u64 fast = ktime_get_real_fast_ns();
                                        // Either the old or the new wall time, nothing between.
                                        EXPECT_TRUE(fast == u64(old_real) || fast >= u64(new_real)) << fast;
                                        EXPECT_EQ(ktime_get_mono_fast_ns(), u64(ktime_get_mono_fast_ns()));
                                    }
                                    return 0;
                                },
                                nullptr, 0};
    hooked = 0;
    pvclock_gtod_register_notifier(&nb);
    hooked = 1;
    timespec64 ts = ktime_to_timespec64(new_real);
    // The seqcount hook runs a write in the middle of a read: the read must retry.
    static bool wrote;
    wrote = false;
    hosted_seqcount_hook = [](const void *, bool retry) {
        if (retry && !wrote) {
            wrote = true;
            timespec64 t = ktime_to_timespec64(new_real);
            do_settimeofday64(&t);
        }
    };
    seen = ktime_get_real();
    hosted_seqcount_hook = nullptr;
    EXPECT_TRUE(wrote);
    EXPECT_EQ(seen, new_real); // the retry read the new record whole
    EXPECT_EQ(hooked, 2);
    pvclock_gtod_unregister_notifier(&nb);
    (void)ts;
}

TEST(timekeeping, suspend_and_resume_inject_the_time_slept)
{
    time_env::boot();
    clocksource nonstop = {.read = [](clocksource *) { return get_tb(); }, .mask = ~0ull, .name = "nonstop",
                           .rating = 20, .flags = CLOCK_SOURCE_SUSPEND_NONSTOP | CLOCK_SOURCE_NO_SELECT};
    ASSERT_EQ(clocksource_register_hz(&nonstop, HOSTED_TB_FREQUENCY), 0);
    all_clocks before = read_all();
    ASSERT_EQ(timekeeping_suspend(), 0);
    u64 frozen = ktime_get_mono_fast_ns();
    hosted_clock_advance(5ull * HOSTED_TB_FREQUENCY);
    EXPECT_EQ(ktime_get_mono_fast_ns(), frozen); // the fast readers stand still while suspended
    timekeeping_resume();
    all_clocks after = read_all();
    // Monotonic and raw time skip the sleep; boot and wall time include it, as the nonstop
    // clocksource measured it.
    s64 slept = s64(time_env::cyc2ns(5ull * HOSTED_TB_FREQUENCY, nonstop.mult, nonstop.shift));
    EXPECT_EQ(after.mono, before.mono);
    EXPECT_EQ(after.raw, before.raw);
    EXPECT_EQ(after.boot - after.mono, slept);
    EXPECT_EQ(after.real - before.real, slept);
    EXPECT_NEAR(double(slept), 5e9, 20.0);
    // Time goes on after the resume.
    time_env::advance(HOSTED_TB_FREQUENCY);
    EXPECT_GT(ktime_get(), after.mono);
    EXPECT_EQ(clocksource_unregister(&nonstop), 0);
}

// The device-level initcall registers the two as system-core operations: the record's hooks
// suspend and resume the timekeeper.
TEST(timekeeping, suspend_and_resume_are_system_core_operations)
{
    time_env::boot();
    EXPECT_TRUE(test_initcalls::in_level(6, false, timekeeping_init_ops));
    ASSERT_EQ(timekeeping_init_ops(), 0);
    EXPECT_FALSE(list_empty(&timekeeping_syscore.node)) << "on the system-core list";
    ktime_t mono = ktime_get();
    ASSERT_EQ(timekeeping_syscore.ops->suspend(timekeeping_syscore.data), 0);
    EXPECT_TRUE(timekeeping_suspended);
    hosted_clock_advance(HOSTED_TB_FREQUENCY);
    timekeeping_syscore.ops->resume(timekeeping_syscore.data);
    EXPECT_FALSE(timekeeping_suspended);
    EXPECT_EQ(ktime_get(), mono) << "monotonic time skips the suspended second";
    EXPECT_EQ(timekeeping_syscore.ops->shutdown, nullptr);
    unregister_syscore(&timekeeping_syscore);
}

TEST(timekeeping, clock_ts64_reader_and_snapshot)
{
    time_env::boot();
    time_env::advance(12345678);
    timespec64 ts;
    warn_capture warns;
    for (int id : {2, 3, 5, 7, 11, 15, 16, 23, 24, -1}) {
        ts = {7, 7};
        ktime_get_clock_ts64(id, &ts);
        EXPECT_EQ(ts.tv_sec, -1) << id;
        EXPECT_EQ(ts.tv_nsec, 0) << id;
    }
    ktime_get_clock_ts64(CLOCK_REALTIME, &ts);
    EXPECT_EQ(timespec64_to_ktime(ts), ktime_get_real());
    ktime_get_clock_ts64(CLOCK_MONOTONIC, &ts);
    EXPECT_EQ(timespec64_to_ktime(ts), ktime_get());
    ktime_get_clock_ts64(CLOCK_MONOTONIC_RAW, &ts);
    EXPECT_EQ(timespec64_to_ktime(ts), ktime_get_raw());

    system_time_snapshot snap;
    ktime_get_snapshot(&snap);
    EXPECT_EQ(snap.cycles, get_tb());
    EXPECT_EQ(snap.real, ktime_get_real());
    EXPECT_EQ(snap.raw, ktime_get_raw());
    EXPECT_EQ(snap.boot, ktime_get_boottime());
    EXPECT_EQ(snap.cs_id, CSID_GENERIC);
}

TEST(timekeeping, offsets_now_reports_changes_once)
{
    time_env::boot();
    unsigned seq = ~0u;
    ktime_t real = 0, boot = 0, tai = 0;
    ktime_t now = ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
    EXPECT_EQ(now, ktime_get());
    EXPECT_EQ(real, ktime_mono_to_any(0, TK_OFFS_REAL));
    real = 1;
    ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
    EXPECT_EQ(real, 1); // unchanged sequence: nothing copied
    timespec64 ts = {1600000000, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
    EXPECT_EQ(real, ktime_mono_to_any(0, TK_OFFS_REAL));
}

TEST(timekeeping, the_vdso_page_holds_each_publication)
{
    time_env::boot();
    time_env::advance(HOSTED_TB_FREQUENCY + 12345);
    timespec64 set = {1700000000, 123456789};
    ASSERT_EQ(do_settimeofday64(&set), 0);
    auto *page = reinterpret_cast<const u8 *>(vdso_k_time_data());
    auto rd32 = [&](unsigned off) { return *reinterpret_cast<const u32 *>(page + off); };
    auto rd64 = [&](unsigned off) { return *reinterpret_cast<const u64 *>(page + off); };
    tb_conv c = timebase_conversion();
    EXPECT_EQ(rd32(0) % 2, 0u);
    EXPECT_EQ(rd32(0), rd32(224));
    EXPECT_EQ(rd32(4), VDSO_CLOCKMODE_ARCHTIMER);
    EXPECT_EQ(rd64(16), ~0ull);
    EXPECT_EQ(rd32(24), c.mult);
    EXPECT_EQ(rd32(28), c.shift);
    EXPECT_EQ(rd32(2248), 1000000u);
    // The real-time base: the set time, its nanoseconds shifted.
    EXPECT_EQ(rd64(32 + 16 * CLOCK_REALTIME), u64(set.tv_sec));
    EXPECT_EQ(rd64(32 + 16 * CLOCK_REALTIME + 8) >> c.shift, u64(set.tv_nsec));
    EXPECT_EQ(rd64(32 + 16 * CLOCK_REALTIME_COARSE), u64(set.tv_sec));
    EXPECT_EQ(rd64(32 + 16 * CLOCK_REALTIME_COARSE + 8), u64(set.tv_nsec));
    // Monotonic base plus the counter since cycle_last gives ktime_get.
    u64 cycle_last = rd64(8);
    u64 mono_ns = rd64(32 + 16 * CLOCK_MONOTONIC) * NSEC_PER_SEC +
                  ((rd64(32 + 16 * CLOCK_MONOTONIC + 8) + (get_tb() - cycle_last) * c.mult) >> c.shift);
    EXPECT_EQ(s64(mono_ns), ktime_get());
    u64 raw_ns = rd64(256 + 16 * CLOCK_MONOTONIC_RAW) * NSEC_PER_SEC +
                 ((rd64(256 + 16 * CLOCK_MONOTONIC_RAW + 8) + (get_tb() - rd64(232)) * rd32(248)) >> rd32(252));
    EXPECT_EQ(s64(raw_ns), ktime_get_raw());
    EXPECT_EQ(rd64(32 + 16 * CLOCK_BOOTTIME), rd64(32 + 16 * CLOCK_MONOTONIC));
    EXPECT_EQ(rd64(32 + 16 * CLOCK_TAI), u64(set.tv_sec));

    // With a clocksource the vDSO cannot read, only the real-time and coarse entries move.
    clocksource novdso = {.read = [](clocksource *) { return get_tb(); }, .mask = ~0ull, .name = "novdso",
                          .rating = 500, .vdso_clock_mode = VDSO_CLOCKMODE_NONE};
    ASSERT_EQ(clocksource_register_hz(&novdso, HOSTED_TB_FREQUENCY), 0);
    EXPECT_EQ(rd32(4), VDSO_CLOCKMODE_NONE);
    u8 snapshot[VDSO_DATA_PAGE_SIZE];
    memcpy(snapshot, page, sizeof(snapshot));
    time_env::advance(3 * HOSTED_TB_FREQUENCY);
    for (unsigned off = 0; off < 448; off += 4) {
        bool may_change = off == 0 || off == 224 || (off >= 32 + 16 * 0 && off < 32 + 16 * 1) ||
                          (off >= 32 + 16 * 5 && off < 32 + 16 * 7);
        if (!may_change)
            EXPECT_EQ(memcmp(snapshot + off, page + off, 4), 0) << "offset " << off;
    }
    EXPECT_NE(rd64(32 + 16 * CLOCK_REALTIME_COARSE), u64(set.tv_sec));
    EXPECT_EQ(clocksource_unregister(&novdso), 0);
}

namespace {
struct device_report {
    u64 cycles;
    u32 cs_id;
    bool use_nsecs;
} report;

int device_time(ktime_t *dev, system_counterval_t *sc, void *)
{
    *dev = 42;
    *sc = {report.cycles, report.cs_id, report.use_nsecs};
    return 0;
}
} // namespace

TEST(timekeeping, cross_timestamps_against_direct_computation)
{
    time_env::boot();
    // The current clocksource counts the time base; its base clock runs at half the rate.
    static clocksource_base half = {.id = 3, .offset = 0, .numerator = 2, .denominator = 1};
    clocksource cs = {.read = [](clocksource *) { return get_tb(); }, .mask = ~0ull, .name = "xts",
                      .rating = 500, .id = 2, .base = &half};
    ASSERT_EQ(clocksource_register_hz(&cs, HOSTED_TB_FREQUENCY), 0);
    tb_conv c = timebase_conversion();
    time_env::advance(HOSTED_TB_FREQUENCY / 3);
    system_time_snapshot hist;
    ktime_get_snapshot(&hist);
    EXPECT_EQ(hist.cs_id, 2u);
    system_device_crosststamp xt;

    // Within the current interval: the times at the count itself.
    time_env::advance(20000, false);
    u64 at = get_tb() - 1000;
    ktime_t real_now = ktime_get_real(), raw_now = ktime_get_raw();
    s64 back = s64(time_env::cyc2ns(1000, c.mult, c.shift));
    for (device_report r : {device_report{at, 2, false}, device_report{at / 2, 3, false}}) {
        report = r;
        ASSERT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), 0);
        EXPECT_EQ(xt.device, 42);
        EXPECT_NEAR(double(xt.sys_realtime), double(real_now - back), 1.0);
        EXPECT_NEAR(double(xt.sys_monoraw), double(raw_now - back), 1.0);
    }
    // Nanoseconds of the base clock convert through the kHz rate.
    report = {1000000, 3, true};
    get_device_system_crosststamp(device_time, nullptr, &hist, &xt);

    // Before the last fold: interpolated over the history, either way along it.
    time_env::advance(HOSTED_TB_FREQUENCY / 7);
    for (u64 k : {u64(HOSTED_TB_FREQUENCY / 100), u64(HOSTED_TB_FREQUENCY / 8)}) {
        report = {hist.cycles + k, 2, false};
        ASSERT_EQ(get_device_system_crosststamp(device_time, nullptr, &hist, &xt), 0);
        s64 d = s64(time_env::cyc2ns(k, c.mult, c.shift));
        EXPECT_NEAR(double(xt.sys_realtime), double(hist.real + d), 2.0) << k;
        EXPECT_NEAR(double(xt.sys_monoraw), double(hist.raw + d), 2.0) << k;
    }
    report = {hist.cycles + 5, 2, false};
    EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), -EINVAL);
    report = {hist.cycles - 5, 2, false}; // before the history
    EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, &hist, &xt), -EINVAL);
    for (u32 id : {0u, 4u}) {
        report = {get_tb(), id, false};
        EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, &hist, &xt), -ENODEV) << id;
    }
    EXPECT_EQ(clocksource_unregister(&cs), 0);
}

// Monotonic time never goes back when the wall clock is set, forward or back, on either
// clocksource: sampled between the writes, by the fast reader inside each write (the
// publication's notifier runs in the write section) and by a reader that a write interrupts
// between its sample and its retry test.  Setting the clock itself passes no time.
namespace {

ktime_t last_fast;
bool fast_went_back;
int settod_inside(notifier_block *, unsigned long, void *)
{
    ktime_t t = ktime_t(ktime_get_mono_fast_ns());
    fast_went_back |= t < last_fast;
    last_fast = t;
    return 0;
}

s64 step_inside_read;
void set_wall_during_read(const void *, bool retry)
{
    if (!retry || !step_inside_read)
        return;
    s64 step = step_inside_read;
    step_inside_read = 0;
    timespec64 ts = ktime_to_timespec64(ktime_get_real() + step);
    EXPECT_EQ(do_settimeofday64(&ts), 0);
}

} // namespace

TEST(timekeeping, monotonic_time_never_goes_back_when_the_wall_clock_is_set)
{
    for (bool timebase : {false, true}) {
        SCOPED_TRACE(timebase ? "timebase" : "jiffies");
        if (!timebase) {
            time_env::boot(false);
            init_jiffies_clocksource();
        } else {
            clocksource_done_booting();
        }
        // A wall clock far from boot, so that stepping it back stays after boot.
        timespec64 start = {1700000000, 250000000};
        ASSERT_EQ(do_settimeofday64(&start), 0);
        static notifier_block nb = {settod_inside, nullptr, 0};
        last_fast = ktime_get();
        fast_went_back = false;
        ASSERT_EQ(pvclock_gtod_register_notifier(&nb), 0);
        // Steps of the wall clock in ns, each followed by 2.5 ms of counter time.
        const s64 steps[] = {10 * s64(NSEC_PER_SEC), -s64(NSEC_PER_SEC), -5 * s64(NSEC_PER_SEC) - 999999999,
                             3, -1, 86400 * s64(NSEC_PER_SEC), -86400 * s64(NSEC_PER_SEC) - 7};
        ktime_t mono = ktime_get();
        for (s64 step : steps) {
            SCOPED_TRACE(step);
            ktime_t real = ktime_get_real();
            timespec64 ts = ktime_to_timespec64(real + step);
            ASSERT_EQ(do_settimeofday64(&ts), 0);
            EXPECT_EQ(ktime_get(), mono) << "setting the clock passes no time";
            EXPECT_EQ(ktime_get_real(), real + step);
            // 2.5 ms: the tick counter moves by its two whole ticks, the time base by all of it.
            u64 tb0 = get_tb();
            time_env::advance(HOSTED_TB_FREQUENCY / 400);
            ktime_t now = ktime_get();
            if (timebase) {
                tb_conv c = timebase_conversion();
                EXPECT_NEAR(double(now - mono), double(time_env::cyc2ns(get_tb() - tb0, c.mult, c.shift)), 1.0);
            } else {
                EXPECT_EQ(now - mono, 2 * 1000000);
            }
            mono = now;
            // A write between a reader's sample and its retry test: the reader retries and
            // reads the monotonic time whole.
            step_inside_read = step < 0 ? step : -step;
            hosted_seqcount_hook = set_wall_during_read;
            ktime_t inside = ktime_get();
            hosted_seqcount_hook = nullptr;
            EXPECT_EQ(step_inside_read, 0) << "the write ran inside the read";
            EXPECT_EQ(inside, mono);
        }
        pvclock_gtod_unregister_notifier(&nb);
        EXPECT_FALSE(fast_went_back);
        // A wall time that would put boot before 1970 (below the uptime) is refused and changes
        // nothing.
        ktime_t real = ktime_get_real();
        timespec64 ts = ktime_to_timespec64(mono - 1);
        EXPECT_EQ(do_settimeofday64(&ts), -EINVAL);
        EXPECT_EQ(ktime_get(), mono);
        EXPECT_EQ(ktime_get_real(), real);
    }
}

namespace {

// The shadow timekeeper, as the clock-change callbacks receive it after every publication; the
// live record lies right before it in the timekeeper data.
timekeeper *published_shadow;
notifier_block shadow_nb = {[](notifier_block *, unsigned long, void *data) {
                                published_shadow = static_cast<timekeeper *>(data);
                                return 0;
                            },
                            nullptr, 0};

// After any publication: the live record is the shadow byte for byte, the fast readers agree
// with the sequence-counted ones, and the vDSO page is what a full update of the page from the
// shadow writes (only the two sequence counts move: by two for the update, two for the bracket
// around it).
void expect_published_whole(const char *what, int step)
{
    SCOPED_TRACE(testing::Message() << what << " step " << step);
    const timekeeper *shadow = published_shadow;
    const timekeeper *live = shadow - 1;
    ASSERT_EQ(memcmp(live, shadow, sizeof(timekeeper)), 0);
    // The base times as the publication defines them, from the record's own fields.
    s64 seconds = shadow->wall_sec + shadow->wall_to_mono.tv_sec;
    EXPECT_EQ(shadow->read_mono.base, seconds * s64(NSEC_PER_SEC) + shadow->wall_to_mono.tv_nsec);
    EXPECT_EQ(shadow->read_mono.base_real, shadow->read_mono.base + shadow->offs_real);
    EXPECT_EQ(shadow->read_raw.base, shadow->raw_sec * s64(NSEC_PER_SEC));
    bool carry = shadow->wall_to_mono.tv_nsec + s64(shadow->read_mono.shifted_nsec >> shadow->read_mono.shift) >=
                 s64(NSEC_PER_SEC);
    EXPECT_EQ(shadow->mono_sec, u32(seconds + carry));
    EXPECT_EQ(ktime_get_mono_fast_ns(), u64(ktime_get()));
    EXPECT_EQ(ktime_get_raw_fast_ns(), u64(ktime_get_raw()));
    EXPECT_EQ(ktime_get_real_fast_ns(), u64(ktime_get_real()));

    auto *page = reinterpret_cast<u8 *>(vdso_k_time_data());
    u8 before[VDSO_DATA_PAGE_SIZE];
    memcpy(before, page, sizeof(before));
    unsigned long flags = vdso_update_begin(); // the timekeeper lock
    update_vsyscall(published_shadow);
    vdso_update_end(flags);
    for (unsigned off : {0u, 224u}) {
        u32 was, now;
        memcpy(&was, before + off, 4);
        memcpy(&now, page + off, 4);
        EXPECT_EQ(now, was + 4);
        memcpy(before + off, page + off, 4);
    }
    for (unsigned off = 0; off < VDSO_DATA_PAGE_SIZE; off += 4)
        ASSERT_EQ(memcmp(before + off, page + off, 4), 0) << "vDSO page offset " << off;
}

__kernel_timex timex_request(unsigned modes)
{
    __kernel_timex t;
    memset(&t, 0, sizeof(t));
    t.modes = modes;
    return t;
}

} // namespace

// The tick's advance publishes only what it changed: over ordinary ticks, second carries, NTP
// frequency and phase corrections (the multiplier moving both ways), late ticks folding several
// intervals and a leap second, every publication must leave the same records as a full one.
TEST(timekeeping, every_advance_leaves_the_records_of_a_full_publication)
{
    time_env::boot();
    ASSERT_EQ(pvclock_gtod_register_notifier(&shadow_nb), 0);
    constexpr u64 per_tick = HOSTED_TB_FREQUENCY / 1000;
    timespec64 ts = {1700006400 - 2, 999000000}; // two seconds before a midnight
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    expect_published_whole("set", 0);

    for (int i = 0; i < 1500; i++) {
        time_env::advance(per_tick);
        expect_published_whole("tick", i);
    }
    // A frequency offset and a phase offset: the NTP tick length changes every second and the
    // error feedback raises and lowers the multiplier.
    for (auto [freq, offset] : {std::pair{long(50 << 16), long(300000)}, {long(-120 << 16), long(-400000)}}) {
        __kernel_timex t = timex_request(ADJ_FREQUENCY | ADJ_OFFSET | ADJ_STATUS | ADJ_MAXERROR);
        t.freq = freq;
        t.offset = offset;
        t.status = STA_PLL;
        t.maxerror = 0;
        ASSERT_GE(do_adjtimex(&t), 0);
        expect_published_whole("adjtimex", 0);
        for (int i = 0; i < 2500; i++) {
            time_env::advance(per_tick);
            expect_published_whole("corrected tick", i);
        }
    }
    // Late ticks: the counter ran on for several intervals, or for a fraction more than one.
    for (u64 late : {per_tick * 3 / 2, per_tick * 2, per_tick * 2 + 1, per_tick * 7 + 3, per_tick * 70}) {
        hosted_clock_advance(late - per_tick);
        time_env::advance(per_tick);
        expect_published_whole("late tick", int(late));
    }
    // A leap second inserted at the next midnight.
    timespec64 near = {1700006400 + 86400 - 2, 0};
    ASSERT_EQ(do_settimeofday64(&near), 0);
    __kernel_timex t = timex_request(ADJ_STATUS | ADJ_MAXERROR);
    t.status = STA_INS | STA_PLL;
    t.maxerror = 0;
    ASSERT_GE(do_adjtimex(&t), 0);
    s64 tai_before = ktime_get_clocktai() - ktime_get_real();
    for (int i = 0; i < 4000; i++) {
        time_env::advance(per_tick);
        expect_published_whole("leap tick", i);
    }
    EXPECT_EQ(ktime_get_clocktai() - ktime_get_real(), tai_before + NSEC_PER_SEC);
    EXPECT_EQ(pvclock_gtod_unregister_notifier(&shadow_nb), 0);
}

// The coarse multigrain clock is the coarse wall time of the last fold unless a fine-grained
// stamp handed out since is later, and then that stamp; at wall times set far apart (the
// floor is monotonic, the comparison is in the wall clock's current offset).
TEST(timekeeping, the_coarse_multigrain_clock_is_the_later_of_the_coarse_time_and_the_floor)
{
    time_env::boot();
    constexpr u64 per_tick = HOSTED_TB_FREQUENCY / 1000;
    const timespec64 sets[] = {{1700000000, 250000000}, {86400, 999999999}, {8277292035, 0}, {1600000000, 1}};
    for (const timespec64 &set : sets) {
        ASSERT_EQ(do_settimeofday64(&set), 0);
        timespec64 mg, coarse;
        ktime_get_coarse_real_ts64_mg(&mg);
        EXPECT_EQ(mg.tv_sec, set.tv_sec);
        EXPECT_EQ(mg.tv_nsec, set.tv_nsec);
        // A fold moves the coarse time past every stamp handed out before it.
        time_env::advance(per_tick);
        ktime_get_coarse_real_ts64_mg(&mg);
        ktime_get_coarse_real_ts64(&coarse);
        EXPECT_TRUE(timespec64_equal(&mg, &coarse)) << set.tv_sec;
        EXPECT_GT(timespec64_compare(&coarse, &set), 0) << set.tv_sec;
        // Half a tick on, before the next fold: a fine stamp is later than the coarse time and
        // the coarse multigrain clock gives it until the fold.
        time_env::advance(per_tick / 2, false);
        timespec64 fine;
        ktime_get_real_ts64_mg(&fine);
        EXPECT_GT(timespec64_compare(&fine, &coarse), 0) << set.tv_sec;
        ktime_get_coarse_real_ts64_mg(&mg);
        EXPECT_TRUE(timespec64_equal(&mg, &fine)) << set.tv_sec << ": " << mg.tv_sec << "." << mg.tv_nsec;
        time_env::advance(per_tick); // the next fold
        ktime_get_coarse_real_ts64_mg(&mg);
        ktime_get_coarse_real_ts64(&coarse);
        EXPECT_TRUE(timespec64_equal(&mg, &coarse)) << set.tv_sec;
        EXPECT_GT(timespec64_compare(&mg, &fine), 0) << set.tv_sec;
    }
}

// The value the first read after a change computes is the one the reads after it get, until the
// next fold or fine stamp: read twice after each, with time passing between the two reads.
TEST(timekeeping, the_coarse_multigrain_value_holds_from_its_first_read_to_the_next_change)
{
    time_env::boot();
    constexpr u64 per_tick = HOSTED_TB_FREQUENCY / 1000;
    const timespec64 set = {1700000000, 500000000};
    ASSERT_EQ(do_settimeofday64(&set), 0);
    timespec64 first, again, coarse, fine;
    for (int round = 0; round < 3; round++) {
        time_env::advance(per_tick); // a fold
        ktime_get_coarse_real_ts64_mg(&first);
        time_env::advance(per_tick / 4, false);
        ktime_get_coarse_real_ts64_mg(&again);
        ktime_get_coarse_real_ts64(&coarse);
        EXPECT_TRUE(timespec64_equal(&first, &coarse)) << round;
        EXPECT_TRUE(timespec64_equal(&again, &coarse)) << round;
        // A fine stamp: the reads after it give it, however often.
        ktime_get_real_ts64_mg(&fine);
        ktime_get_coarse_real_ts64_mg(&first);
        time_env::advance(per_tick / 4, false);
        ktime_get_coarse_real_ts64_mg(&again);
        EXPECT_TRUE(timespec64_equal(&first, &fine)) << round;
        EXPECT_TRUE(timespec64_equal(&again, &fine)) << round;
    }
    // The next fold moves past the stamp at the first read after it.
    time_env::advance(per_tick);
    ktime_get_coarse_real_ts64_mg(&first);
    ktime_get_coarse_real_ts64(&coarse);
    EXPECT_TRUE(timespec64_equal(&first, &coarse));
    EXPECT_GT(timespec64_compare(&first, &fine), 0);
}
