// The timekeeper's interface to the tick: the advance of jiffies.
#pragma once

#include <vorel/ktime.h>

namespace vorel {

// Advances jiffies by ticks and updates the global load average.
void do_timer(unsigned long ticks);

} // namespace vorel
