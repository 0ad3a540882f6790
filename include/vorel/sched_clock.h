// The scheduler clock: nanoseconds since boot, from the processor's time base.  It reads 0
// until the time base's rate is known (time_init).
#pragma once

#include <vorel/types.h>

namespace vorel {

u64 sched_clock();
// The clock of one CPU, and the clock for code that runs before the scheduler does.
u64 sched_clock_cpu(int cpu);
u64 running_clock();
inline u64 local_clock() { return sched_clock_cpu(0); }

} // namespace vorel
