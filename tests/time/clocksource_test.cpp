// Clocksources: the conversion and its limits against a 128-bit model of their definitions,
// the switch from the tick counter at the end of boot, selection by name and the sysfs
// bodies, unbinding, and the boot options.
#include "time_env.h"

#include <vorel/errno.h>
#include <vorel/init.h>

using namespace vorel;

namespace {

int bit_length(u64 v) { return v ? 64 - __builtin_clzll(v) : 0; }

// The definitions: the largest shift (at most 32) whose rounded multiplier, times maxsec seconds
// of input, fits 64 bits; maxadj 11 %; max_cycles the largest delta whose product at mult +
// maxadj fits 64 bits (at most the mask); max_idle_ns half the nanoseconds of max_cycles at
// mult - maxadj.  A multiplier too large for its 11 % adjustment is halved (with the shift).
struct expected_limits {
    u32 mult, shift, maxadj;
    u64 max_cycles, max_idle_ns, max_raw_delta;
};

expected_limits model(u64 mask, u32 freq, u64 maxsec)
{
    expected_limits e{};
    int room = 64 - bit_length(maxsec * freq);
    if (room > 32)
        room = 32;
    for (u32 s = 32; s > 0; s--) {
        u64 hi, lo;
        wide_arith::mul_add_128(1000000000ull << 0, 1ull << s, freq / 2, &hi, &lo);
        u64 m = wide_arith::reference_div128(hi, lo, freq);
        if (bit_length(m) <= room) {
            e.mult = u32(m);
            e.shift = s;
            break;
        }
    }
    e.maxadj = u32(u64(e.mult) * 11 / 100);
    // The multiplier and its adjustment fit 32 bits together.
    while (u64(e.mult) + e.maxadj > 0xffffffffull || e.maxadj > e.mult) {
        e.mult >>= 1;
        e.shift--;
        e.maxadj = u32(u64(e.mult) * 11 / 100);
    }
    e.max_cycles = wide_arith::reference_div128(0, ~0ull, u64(e.mult) + e.maxadj);
    if (e.max_cycles > mask)
        e.max_cycles = mask;
    e.max_idle_ns = time_env::cyc2ns(e.max_cycles, e.mult - e.maxadj, e.shift) / 2;
    e.max_raw_delta = mask / 2 + mask / 4 + mask / 8;
    return e;
}

u64 counter_read(clocksource *) { return get_tb(); }

} // namespace

TEST(clocksource, conversion_and_limits_follow_their_definitions)
{
    time_env::boot(false);
    struct {
        u32 freq;
        u64 mask;
        u64 maxsec; // the seconds the mask covers, limited to 600 beyond 32 bits
    } cases[] = {
        {60750000, ~0ull, 600},
        {125000000, ~0ull, 600},
        {1000000, ~0ull, 600},
        {1000000, 0xffffffffull, 4294},
        {32768, 0xffffffull, 512},
    };
    for (auto &c : cases) {
        clocksource cs = {.read = counter_read, .mask = c.mask, .name = "model", .rating = 10,
                          .flags = CLOCK_SOURCE_NO_SELECT};
        __clocksource_update_freq_scale(&cs, 1, c.freq);
        expected_limits e = model(c.mask, c.freq, c.maxsec);
        SCOPED_TRACE(testing::Message() << c.freq << " Hz, mask " << std::hex << c.mask);
        EXPECT_EQ(cs.mult, e.mult);
        EXPECT_EQ(cs.shift, e.shift);
        EXPECT_EQ(cs.maxadj, e.maxadj);
        EXPECT_EQ(cs.max_cycles, e.max_cycles);
        EXPECT_EQ(cs.max_idle_ns, e.max_idle_ns);
        EXPECT_EQ(cs.max_raw_delta, e.max_raw_delta);
        EXPECT_EQ(cs.freq_khz, c.freq / 1000);
    }
    // The tick counter keeps its preset conversion: 1,000,000 ns a tick.
    clocksource *j = clocksource_default_clock();
    ASSERT_EQ(init_jiffies_clocksource(), 0);
    EXPECT_EQ(j->mult, 256000000u);
    EXPECT_EQ(j->shift, 8u);
    EXPECT_EQ(j->maxadj, 28160000u);
    EXPECT_EQ(j->max_cycles, 0xffffffffull); // the product at the largest mult fits for any 32-bit delta
    EXPECT_EQ(j->max_raw_delta, 0x7fffffffull + 0x3fffffff + 0x1fffffff);
    EXPECT_EQ(j->max_idle_ns, time_env::cyc2ns(j->max_cycles, 256000000 - 28160000, 8) / 2);
    // A second registration is refused rather than linked twice.
    EXPECT_EQ(init_jiffies_clocksource(), -EBUSY);
}

TEST(clocksource, the_timekeeper_runs_on_jiffies_until_boot_has_finished)
{
    time_env::boot(false);
    char buf[4096];
    init_jiffies_clocksource();
    ASSERT_GT(current_clocksource_show(buf), 0);
    EXPECT_STREQ(buf, "\n"); // nothing selected yet
    EXPECT_EQ(timekeeping_valid_for_hres(), 0);
    test_log::clear();
    clocksource_done_booting();
    EXPECT_NE(test_log::text().find("clocksource: Switched to clocksource timebase\n"), std::string::npos);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "timebase\n");
    available_clocksource_show(buf);
    EXPECT_STREQ(buf, "timebase jiffies \n");
    EXPECT_EQ(timekeeping_valid_for_hres(), 1);
}

TEST(clocksource, selection_by_name_unbinding_and_the_sysfs_bodies)
{
    time_env::boot();
    char buf[4096];
    // A name not registered is remembered and taken when it registers.
    EXPECT_EQ(current_clocksource_store("late\n", 5), 5);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "timebase\n");
    clocksource late = {.read = counter_read, .mask = ~0ull, .name = "late", .rating = 50};
    ASSERT_EQ(clocksource_register_hz(&late, HOSTED_TB_FREQUENCY), 0);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "late\n");
    available_clocksource_show(buf);
    EXPECT_STREQ(buf, "timebase late jiffies \n");
    // An empty line clears the override: the best rating again.
    EXPECT_EQ(current_clocksource_store("\n", 1), 1);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "timebase\n");
    // Names of 32 bytes or more are refused; one trailing newline is not part of the name.
    std::string longname(32, 'x');
    EXPECT_EQ(current_clocksource_store(longname.c_str(), longname.size()), -EINVAL);
    EXPECT_EQ(unbind_clocksource_store(longname.c_str(), longname.size()), -EINVAL);
    EXPECT_EQ(unbind_clocksource_store("none\n", 5), -ENODEV);
    EXPECT_EQ(unbind_clocksource_store("late\n", 5), 5);
    EXPECT_EQ(clocksource_unregister(&late), 0); // no longer listed: nothing to do
    // Unbinding the tick counter is fine; unbinding the time base falls back to... nothing.
    EXPECT_EQ(unbind_clocksource_store("jiffies", 7), 7);
    EXPECT_EQ(unbind_clocksource_store("timebase", 8), -EBUSY);
    ASSERT_EQ(init_jiffies_clocksource(), 0);
    // With the tick counter back, unbinding the time base switches to it.
    test_log::clear();
    EXPECT_EQ(unbind_clocksource_store("timebase\n", 9), 9);
    EXPECT_NE(test_log::text().find("Switched to clocksource jiffies"), std::string::npos);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "jiffies\n");
}

TEST(clocksource, invalid_records_are_mended_at_registration)
{
    time_env::boot();
    clocksource cs = {.read = counter_read, .mask = ~0ull, .name = "odd", .rating = 5, .id = 9,
                      .vdso_clock_mode = 3, .flags = CLOCK_SOURCE_IS_CONTINUOUS};
    test_log::clear();
    ASSERT_EQ(clocksource_register_khz(&cs, 1000), 0);
    EXPECT_EQ(cs.id, CSID_GENERIC);
    EXPECT_EQ(cs.vdso_clock_mode, VDSO_CLOCKMODE_NONE);
    EXPECT_TRUE(cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
    EXPECT_NE(test_log::text().find("clocksource: clocksource odd registered with invalid VDSO mode 3. Disabling VDSO "
                                    "support.\n"),
              std::string::npos);
    EXPECT_NE(test_log::text().find("clocksource: odd: mask: 0xffffffffffffffff max_cycles: 0x"), std::string::npos);
    EXPECT_EQ(clocksource_unregister(&cs), 0);
}

// Suspend timing through a clocksource that keeps counting while suspended.
TEST(clocksource, the_nonstop_clocksource_measures_a_suspend)
{
    time_env::boot();
    clocksource nonstop = {.read = counter_read, .mask = ~0ull, .name = "nonstop", .rating = 20,
                           .flags = CLOCK_SOURCE_SUSPEND_NONSTOP | CLOCK_SOURCE_NO_SELECT};
    ASSERT_EQ(clocksource_register_hz(&nonstop, HOSTED_TB_FREQUENCY), 0);
    clocksource *cur = nullptr; // measuring through another clocksource reads the nonstop one
    clocksource_start_suspend_timing(cur, 0);
    hosted_clock_advance(HOSTED_TB_FREQUENCY * 3);
    u64 ns = clocksource_stop_suspend_timing(cur, 0);
    EXPECT_EQ(ns, time_env::cyc2ns(3ull * HOSTED_TB_FREQUENCY, nonstop.mult, nonstop.shift));
    EXPECT_NEAR(double(ns), 3e9, 10.0);
    // A counter that did not move measures nothing.
    clocksource_start_suspend_timing(&nonstop, 100);
    EXPECT_EQ(clocksource_stop_suspend_timing(&nonstop, 100), 0u);
    EXPECT_EQ(clocksource_unregister(&nonstop), 0);
}

TEST(clocksource, boot_options_name_the_clocksource_and_are_cut_at_31_characters)
{
    time_env::boot(false);
    const boot_option_entry *clocksource_opt = nullptr, *clock_opt = nullptr;
    for (const boot_option_entry *e = __start_boot_options; e < __stop_boot_options; e++) {
        if (!strcmp(e->str, "clocksource="))
            clocksource_opt = e;
        if (!strcmp(e->str, "clock="))
            clock_opt = e;
    }
    ASSERT_NE(clocksource_opt, nullptr);
    ASSERT_NE(clock_opt, nullptr);
    char buf[4096];
    std::string v(40, 'n');
    clocksource_opt->setup_func(v.data());
    EXPECT_EQ(std::string(vorel::clocksource_override_name()), std::string(31, 'n'));
    test_log::clear();
    char pm[] = "pmtmr";
    clock_opt->setup_func(pm);
    EXPECT_STREQ(vorel::clocksource_override_name(), "acpi_pm");
    EXPECT_NE(test_log::text().find("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n"),
              std::string::npos);
    char tb[] = "timebase";
    clock_opt->setup_func(tb);
    EXPECT_NE(test_log::text().find("clocksource: clock= boot option is deprecated - use clocksource=xyz\n"),
              std::string::npos);
    init_jiffies_clocksource();
    clocksource_done_booting();
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "timebase\n");
}
