// The timekeeper's readers on the hosted time base: ktime_get (sequence count, counter read,
// conversion) beside the latched fast reader, as calls per second.
#include "bench.h"

#include <cstdio>

#include <asm/reg.h>
#include <hosted/clock.h>
#include <vorel/clocksource.h>
#include <vorel/timekeeping.h>

namespace {

vorel::u64 bench_tb_read(vorel::clocksource *) { return vorel::get_tb(); }

vorel::clocksource bench_timebase = {.read = bench_tb_read, .mask = ~0ull, .name = "timebase", .rating = 400,
                                     .vdso_clock_mode = vorel::VDSO_CLOCKMODE_ARCHTIMER,
                                     .flags = vorel::CLOCK_SOURCE_IS_CONTINUOUS};

// The timekeeper set up as start-up does, then moved to the time base as boot's end does.
void setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    vorel::timekeeping_init();
    vorel::__clocksource_update_freq_scale(&bench_timebase, 1, vorel::HOSTED_TB_FREQUENCY);
    vorel::timekeeping_notify(&bench_timebase);
}

} // namespace

BENCH(ktime_get_calls)
{
    setup();
    double slow = bench::measure([](uint64_t n) {
        for (uint64_t i = 0; i < n; i++)
            bench::keep(vorel::ktime_get());
    });
    double fast = bench::measure([](uint64_t n) {
        for (uint64_t i = 0; i < n; i++)
            bench::keep(vorel::ktime_get_mono_fast_ns());
    });
    bench::report("ktime_get", slow);
    bench::report("ktime_get_mono_fast_ns", fast);
    std::printf("ktime_get: %.0f calls/s, ktime_get_mono_fast_ns: %.0f calls/s\n", 1e9 / slow, 1e9 / fast);
}
