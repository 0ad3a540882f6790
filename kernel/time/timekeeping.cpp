// The monotonic clock and the advance of jiffies.  Until the timekeeper keeps time, the
// monotonic clock is the count of the best registered clocksource converted with that
// clocksource's multiplier and shift (0 before any clocksource is registered); it starts with
// the counter.
#include <vorel/clocksource.h>
#include <vorel/jiffies.h>
#include <vorel/ktime.h>
#include <vorel/sched.h>
#include <vorel/timekeeping.h>

namespace vorel {

ktime_t ktime_get()
{
    clocksource *cs = clocksource_best();
    if (!cs)
        return 0;
    return ktime_t(clocksource_cyc2ns(cs->read(cs) & cs->mask, cs->mult, cs->shift));
}

void do_timer(unsigned long ticks)
{
    jiffies = jiffies + ticks;
    calc_global_load();
}

} // namespace vorel
