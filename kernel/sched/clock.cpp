// The scheduler's clocks.  The architecture's sched_clock is stable on this processor, so a
// CPU's clock and the running clock are that clock; the tick-based clock (jiffies counted
// from -300000, in nanoseconds) is what a build without one would use.
#include "sched.h"

#include <vorel/jump_label.h>

namespace vorel {

constinit static_key_false sched_clock_running = {STATIC_KEY_INIT_FALSE};

u64 sched_clock_cpu(int) { return sched_clock(); }
u64 running_clock() { return sched_clock(); }

u64 sched_clock_jiffies() { return u64(jiffies - INITIAL_JIFFIES) * (1000000000 / HZ); }

void sched_clock_init()
{
    static_branch_enable(&sched_clock_running);
    irq_save_guard g;
}

bool sched_clock_is_running() { return static_key_enabled(&sched_clock_running); }

} // namespace vorel
