// The decrementer's clock-event device (time.cpp).
#pragma once

#include <vorel/clockchips.h>

namespace vorel {

constexpr u32 DECREMENTER_MAX = 0x7fffffff;

// The time base of the next programmed event; all ones when none is.
extern u64 decrementers_next_tb;
extern clock_event_device decrementer_clockevent;
int decrementer_set_next_event(unsigned long evt, clock_event_device *dev);
int decrementer_shutdown(clock_event_device *dev);

} // namespace vorel
