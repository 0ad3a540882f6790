// The timekeeper's record, as its publication hands it to the vDSO update and to the
// clock-change callbacks.  Times are kept as whole seconds plus nanoseconds shifted left by the
// clocksource's shift, so that folding counter cycles (cycles x mult) loses no precision.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/compiler.h>
#include <vorel/ktime.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock_types.h>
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

// The live timekeeper under its sequence count, and the shadow writers change under the lock
// before they publish it (kernel/time/timekeeping.cpp).
struct tk_data {
    seqcount_t seq;
    ::vorel::timekeeper timekeeper;
    ::vorel::timekeeper shadow_timekeeper;
    raw_spinlock_t lock;
};
extern tk_data tk_core;

// The multigrain floor: the latest fine-grained file time stamp handed out, as a monotonic time.
extern atomic64_t mg_floor;

// The floor read without excluding interrupts, for the coarse reads every file time stamp
// makes.  Its one store is a compare-and-exchange, which replaces both halves at once, and it
// only grows (each value is a later monotonic time): a high word read the same before and after
// the low one brackets a value that was stored.
__always_inline s64 mg_floor_read()
{
    const volatile u32 *w = reinterpret_cast<const volatile u32 *>(&mg_floor.counter);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr int high = 0, low = 1;
#else
    constexpr int high = 1, low = 0;
#endif
    u32 hi, lo;
    do {
        hi = w[high];
        lo = w[low];
    } while (hi != w[high]);
    return s64((u64(hi) << 32) | lo);
}

// The coarse multigrain time below, kept from one change of its inputs to the next: each
// publication of the timekeeper drops it (interrupts off, after the publication), and so does a
// rise of the floor (preemption off, after the rise); the first reader after a drop computes it
// again and keeps it (interrupts off).  gen is odd while no value is
// kept; every value kept gets a new even gen, so that a reader that sees the same even gen
// before and after its copy has copied one value whole, and one that is still current.
struct mg_coarse_cache {
    unsigned int gen;
    timespec64 ts;
};
extern mg_coarse_cache mg_coarse;

// The value from the timekeeper and the floor (the caller has neither changing meanwhile).
__always_inline void ktime_get_coarse_real_ts64_mg_compute(timespec64 *ts)
{
    timekeeper *tk = &tk_core.timekeeper;
    s64 floor = mg_floor_read();
    unsigned seq;
    ktime_t offset, coarse;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        *ts = {tk->wall_sec, long(tk->coarse_nsec)};
        offset = tk->offs_real;
        // The coarse time as a ktime without the multiplication: the real base is the mono
        // base plus offs_real, that is wall_sec seconds exactly (offs_real is the negated
        // wall_to_mono), as ktime_set gives below its ceiling.
        coarse = ktime_add_ns(tk->read_mono.base_real, tk->coarse_nsec);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    if (unlikely(ts->tv_sec >= KTIME_SEC_MAX))
        coarse = KTIME_MAX;
    ktime_t f_real = ktime_add(floor, offset);
    if (ktime_after(f_real, coarse))
        *ts = ktime_to_timespec64(f_real);
}

// Out of line: the value computed when none is kept.
void ktime_get_coarse_real_ts64_mg_slow(timespec64 *ts);

// The kept value copied whole into *ts (true), or false when none is kept.
__always_inline bool mg_coarse_kept(timespec64 *ts)
{
    const volatile mg_coarse_cache *c = &mg_coarse;
    unsigned int gen = c->gen;
    barrier();
    time64_t sec = c->ts.tv_sec;
    long nsec = c->ts.tv_nsec;
    barrier();
    if (unlikely((gen & 1) || gen != c->gen))
        return false;
    *ts = {sec, nsec};
    return true;
}

// ktime_get_coarse_real_ts64_mg in line, for the time stamps of reads and writes: the coarse
// wall-clock time of the last tick, but never earlier than the floor; the kept value when
// there is one.
__always_inline void ktime_get_coarse_real_ts64_mg_inline(timespec64 *ts)
{
    if (unlikely(!mg_coarse_kept(ts)))
        ktime_get_coarse_real_ts64_mg_slow(ts);
}

} // namespace vorel
