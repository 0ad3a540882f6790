// The high-resolution timer record and its mode and state values, apart from the timer
// operations (vorel/hrtimer.h) so that records embedding a timer (the task's deadline entity)
// need not see the locking headers those operations use.
#pragma once

#include <vorel/ktime.h>
#include <vorel/timerqueue.h>
#include <vorel/types.h>

namespace vorel {

// Mode bits.
enum hrtimer_mode : unsigned {
    HRTIMER_MODE_ABS = 0x0,
    HRTIMER_MODE_REL = 0x1,
    HRTIMER_MODE_PINNED = 0x2,
    HRTIMER_MODE_SOFT = 0x4,
    HRTIMER_MODE_HARD = 0x8,
    HRTIMER_MODE_LAZY_REARM = 0x10,
    HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
    HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
    HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

constexpr u8 HRTIMER_STATE_INACTIVE = 0x00;
constexpr u8 HRTIMER_STATE_ENQUEUED = 0x01;

struct hrtimer_clock_base;

struct hrtimer {
    timerqueue_linked_entry node; // expires: the hard expiry, the latest time it may fire
    hrtimer_clock_base *base;
    u8 state;
    u8 unused;
    u8 is_soft;
    u8 is_hard;
    u8 is_lazy;
    ktime_t softexpires; // the earliest time it may fire
    hrtimer_restart (*function)(hrtimer *timer);
};

} // namespace vorel
