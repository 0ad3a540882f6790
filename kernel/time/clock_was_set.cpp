// The notification of a clock change: timers armed against the wall clock learn that it moved.
// The offsets of the timer bases follow from the timekeeper's clock-was-set sequence when the
// timers next read the time.
#include <vorel/timerfd.h>
#include <vorel/workqueue.h>

#include "timekeeping_internal.h"

namespace vorel {

void clock_was_set(unsigned bases)
{
    if (bases & CLOCK_SET_WALL)
        timerfd_clock_was_set();
}

static void clock_was_set_work(work_item *) { clock_was_set(CLOCK_SET_WALL); }
static constinit DECLARE_WORK(clock_was_set_work_item, clock_was_set_work);

// From the tick, after the timekeeper lock is dropped: the notification runs from the system
// workqueue.
void clock_was_set_delayed() { schedule_work(&clock_was_set_work_item); }

} // namespace vorel
