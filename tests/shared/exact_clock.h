// The timekeeper on an exact nanosecond clock for tests that measure with ktime_get on the
// hosted time base: a 1 GHz clocksource over the time base (whose conversion needs no
// rounding), set up as start-up and the end of boot would, from the time base at 0.
#pragma once

#include <asm/reg.h>
#include <hosted/clock.h>
#include <vorel/clocksource.h>
#include <vorel/math64.h>
#include <vorel/timekeeping.h>

namespace exact_clock {

inline vorel::u64 read_ns(vorel::clocksource *)
{
    return vorel::mul_u64_u64_div_u64(vorel::get_tb(), 1000000000, vorel::HOSTED_TB_FREQUENCY);
}

inline void start()
{
    static vorel::clocksource ns_clock = {.read = read_ns, .mask = ~0ull, .name = "exact_ns", .rating = 500,
                                          .flags = vorel::CLOCK_SOURCE_IS_CONTINUOUS};
    vorel::timekeeping_init();
    vorel::__clocksource_update_freq_scale(&ns_clock, 1, 1000000000);
    vorel::timekeeping_notify(&ns_clock);
}

} // namespace exact_clock
