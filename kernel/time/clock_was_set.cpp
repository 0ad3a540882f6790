// The notification of a clock change: timers armed against the wall clock learn that it moved.
// The offsets of the timer bases follow from the timekeeper's clock-was-set sequence when the
// timers next read the time.
#include <vorel/timerfd.h>

#include "timekeeping_internal.h"

namespace vorel {

void clock_was_set(unsigned bases)
{
    if (bases & CLOCK_SET_WALL)
        timerfd_clock_was_set();
}

// From the tick, after the timekeeper lock is dropped; no work queue defers it yet.
void clock_was_set_delayed() { clock_was_set(CLOCK_SET_WALL); }

} // namespace vorel
