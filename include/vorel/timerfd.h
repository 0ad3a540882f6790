// The part of a timer file that a clock change reaches (fs/timerfd.cpp): timers on the
// real-time clock armed with cancel-on-set stay on one list, and a change of the wall clock
// cancels them (their readers see the expiry count move and the operation cancelled).
#pragma once

#include <vorel/ktime.h>
#include <vorel/list.h>
#include <vorel/wait.h>

namespace vorel {

struct timerfd_ctx {
    u64 ticks;           // expiries (and cancellations) not yet read
    bool might_cancel;   // armed with cancel-on-set on a real-time clock
    ktime_t moffs;       // the monotonic-to-real offset when armed; KTIME_MAX once cancelled
    wait_queue_head wqh; // its readers; its lock guards ticks and moffs
    list_head clist;     // link in the cancel-on-set list
};

// Puts ctx on the cancel-on-set list (remembering the current offset), or takes it off.
void timerfd_add_cancel_on_set(timerfd_ctx *ctx);
void timerfd_remove_cancel(timerfd_ctx *ctx);
// Cancels every listed timer whose remembered offset is no longer the current one.
void timerfd_clock_was_set();

} // namespace vorel
