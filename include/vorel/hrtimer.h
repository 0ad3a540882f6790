// High-resolution timer modes, and the sleep on one.
#pragma once

#include <vorel/ktime.h>

namespace vorel {

// Mode bits.
enum hrtimer_mode : unsigned {
    HRTIMER_MODE_ABS = 0x0,
    HRTIMER_MODE_REL = 0x1,
    HRTIMER_MODE_PINNED = 0x2,
    HRTIMER_MODE_SOFT = 0x4,
    HRTIMER_MODE_HARD = 0x8,
    HRTIMER_MODE_LAZY_REARM = 0x10,
    HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
    HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
};

// Sleeps until the monotonic time *expires (or for that long, relative); the caller sets the
// task state first.  0 when the time was reached, -EINTR when woken earlier; a null expires
// sleeps until woken and gives -EINTR.
int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode);

} // namespace vorel
