// The timekeeper's record, as its publication hands it to the vDSO update and to the
// clock-change callbacks.  Times are kept as whole seconds plus nanoseconds shifted left by the
// clocksource's shift, so that folding counter cycles (cycles x mult) loses no precision.
#pragma once

#include <vorel/ktime.h>
#include <vorel/time64.h>
#include <vorel/types.h>

namespace vorel {

struct clocksource;

// One read base: the counter state at the last fold and the clock's value there.
struct clock_read_base {
    clocksource *clock;
    u64 mask;
    u64 cycle_last;   // counter value at the last fold
    u32 mult;         // monotonic base: NTP-adjusted; raw base: the clocksource's own
    u32 shift;
    u64 shifted_nsec; // nanoseconds within the current second << shift
    ktime_t base;     // the clock at cycle_last, less what shifted_nsec holds
    ktime_t base_real; // base + offs_real (monotonic base only)
};

struct timekeeper {
    clock_read_base read_mono;
    s64 wall_sec;              // seconds of CLOCK_REALTIME
    u32 mono_sec;              // whole seconds of CLOCK_MONOTONIC
    timespec64 wall_to_mono;
    ktime_t offs_real;         // -wall_to_mono
    ktime_t offs_boot;         // time spent suspended
    ktime_t offs_tai;          // offs_real + tai_offset seconds
    u32 coarse_nsec;           // wall nanoseconds at the last fold
    u32 id;                    // 0: the system timekeeper
    clock_read_base read_raw;
    s64 raw_sec;
    u32 cs_id;
    u32 clock_was_set_seq;
    u8 cs_was_changed_seq;
    bool clock_valid;
    timespec64 mono_to_boot;
    u64 cycle_interval;        // counter cycles in one tick
    u64 xtime_interval;        // shifted nanoseconds per cycle_interval
    s64 xtime_remainder;       // (tick << shift) - xtime_interval
    u64 raw_interval;
    ktime_t next_leap_ktime;   // monotonic time of a pending leap second, else KTIME_MAX
    u64 ntp_tick;              // NTP tick length, as it was last applied
    s64 ntp_error;             // NTP time - clock time, shifted nanoseconds << ntp_error_shift
    u32 ntp_error_shift;
    u32 ntp_err_mult;          // 1 while mult is raised by one to pay back a positive error
    u32 skip_second_overflow;
    s32 tai_offset;
};

} // namespace vorel
