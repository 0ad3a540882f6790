// The hosted kernel for the time tests: booted (the timekeeper on the tick counter, the time
// base registered by time_init), with helpers that move the virtual time base and the tick.
#pragma once

#include <hosted/clock.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/wide_arith.h>
#include <vorel/clocksource.h>
#include <vorel/cred.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/timekeeping.h>

namespace time_env {

// Boots; with selection, also registers the tick counter and ends boot's clocksource phase, so
// that the timekeeper runs on "timebase".
inline void boot(bool select = true)
{
    test_kernel::boot();
    if (select) {
        vorel::init_jiffies_clocksource();
        vorel::clocksource_done_booting();
    }
}

// Moves the time base by ticks, a millisecond at a time; the decrementer's tick advances
// jiffies on the way, and with tick set the wall time is also folded after each step.
inline void advance(vorel::u64 ticks, bool tick = true)
{
    constexpr vorel::u64 per_tick = vorel::HOSTED_TB_FREQUENCY / 1000;
    while (ticks) {
        vorel::u64 step = ticks < per_tick ? ticks : per_tick;
        vorel::hosted_clock_advance(step);
        ticks -= step;
        if (tick && step == per_tick)
            vorel::update_wall_time();
    }
}

// (a x mult) >> shift with the full product.
inline vorel::u64 cyc2ns(vorel::u64 a, vorel::u32 mult, vorel::u32 shift)
{
    vorel::u64 hi, lo;
    wide_arith::mul_add_128(a, mult, 0, &hi, &lo);
    return shift ? (lo >> shift) | (hi << (64 - shift)) : lo;
}

// Credentials without any capability, for the refusal paths; the task's own are put back on
// destruction.
struct unprivileged {
    vorel::cred c;
    const vorel::cred *saved_cred, *saved_real;
    unprivileged()
    {
        c = vorel::init_cred;
        c.uid = c.euid = c.suid = c.fsuid = 1000;
        c.cap_effective = c.cap_permitted = 0;
        saved_cred = current->cred;
        saved_real = current->real_cred;
        current->cred = current->real_cred = &c;
    }
    ~unprivileged()
    {
        current->cred = saved_cred;
        current->real_cred = saved_real;
    }
};

} // namespace time_env
