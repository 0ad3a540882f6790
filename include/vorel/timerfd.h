// timerfd (fs/timerfd.cpp): a one-shot or periodic timer behind a descriptor.  Reading it
// returns the expiries since the last read; an absolute real-time timer armed with
// cancel-on-set stays on one list, and a change of the wall clock cancels it (its reader sees
// the operation cancelled).
#pragma once

#include <vorel/hrtimer.h>
#include <vorel/ktime.h>
#include <vorel/list.h>
#include <vorel/posix-timers.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>
#include <uapi/vorel/timerfd.h>

namespace vorel {

struct pt_regs;

struct timerfd_ctx {
    union {
        hrtimer tmr;  // clocks 0, 1 and 7
        struct alarm alrm; // the alarm clocks 8 and 9
    } t;
    ktime_t tintv;       // interval; 0 for a one-shot timer
    ktime_t moffs;       // the monotonic-to-real offset when sampled; KTIME_MAX once cancelled
    wait_queue_head wqh; // its readers; its lock (interrupts off) guards the fields below
    u64 ticks;           // expiries (and cancellations) not yet read
    int clockid;
    u16 expired;         // the timer fired since it was last armed or forwarded
    u16 settime_flags;   // of the last successful settime
    rcu_head rcu;        // the context is freed after a grace period
    list_head clist;     // link in the cancel-on-set list
    spinlock_t cancel_lock;
    bool might_cancel;   // on the cancel-on-set list
};

// timerfd_create (306), timerfd_settime32 (311), timerfd_gettime32 (312), timerfd_gettime
// (410), timerfd_settime (411).
long sys_timerfd_create(const pt_regs *regs);
long sys_timerfd_settime32(const pt_regs *regs);
long sys_timerfd_gettime32(const pt_regs *regs);
long sys_timerfd_gettime(const pt_regs *regs);
long sys_timerfd_settime(const pt_regs *regs);
int do_timerfd_settime(int ufd, int flags, const itimerspec64 *new_value, itimerspec64 *old_value);
int do_timerfd_gettime(int ufd, itimerspec64 *t);

// Cancels every listed timer whose sampled offset is no longer the current one (the wall clock
// was set).
void timerfd_clock_was_set();
// On resume: runs timerfd_clock_was_set from the system workqueue.
void timerfd_resume();

} // namespace vorel
