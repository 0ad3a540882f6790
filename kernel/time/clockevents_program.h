// The programming of a one-shot clock-event device for an absolute time, in line at the
// periodic tick's re-arm (tick-common.cpp) as well as in clockevents_program_event: a device in
// one-shot state, programmed in ticks, for a time not negative.  Any other case, and its
// warnings, is clockevents_program_event's own.
#pragma once

#include <vorel/clockchips.h>
#include <vorel/compiler.h>
#include <vorel/errno.h>
#include <vorel/math64.h>

#include "timekeeping_read.h"

namespace vorel {

// Programs delta nanoseconds from now, clamped to the device's range.
__always_inline int clockevents_program_delta(clock_event_device *dev, u64 delta)
{
    if (delta > dev->max_delta_ns)
        delta = dev->max_delta_ns;
    unsigned long clc = static_cast<unsigned long>(mul_u64_u32_shr(delta, dev->mult, dev->shift));
    return dev->set_next_event(clc, dev);
}

// The time is too close for a normal programming: the minimum delta instead (clockevents.cpp).
int clockevents_program_min_delta(clock_event_device *dev, bool force);

// The usual programming, from the device's record and the clock as they are: the one-shot
// device in ticks, for a time not negative, with next_event already set to it.
__always_inline int clockevents_program_oneshot(clock_event_device *dev, ktime_t expires, bool force)
{
    s64 delta = expires - ktime_get_inline();
    if (delta <= 0 && !force)
        return -ETIME;
    if (delta > s64(dev->min_delta_ns)) {
        if (clockevents_program_delta(dev, u64(delta)) == 0) {
            dev->next_event_forced = 0;
            return 0;
        }
    }
    return clockevents_program_min_delta(dev, force);
}

// clockevents_program_event in line for its usual case, for a device the caller has found in
// one-shot state.
__always_inline int clockevents_program_oneshot_inline(clock_event_device *dev, ktime_t expires, bool force)
{
    if (unlikely(expires < 0 || (dev->features & CLOCK_EVT_FEAT_KTIME)))
        return clockevents_program_event(dev, expires, force);
    dev->next_event = expires;
    return clockevents_program_oneshot(dev, expires, force);
}

} // namespace vorel
