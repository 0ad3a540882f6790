// What the timekeeper, the NTP state machine, the vDSO update and the clock-change
// notification share inside kernel/time.
#pragma once

#include <uapi/vorel/timex.h>
#include <vorel/jiffies.h>
#include <vorel/ktime.h>
#include <vorel/sched.h>
#include <vorel/spinlock_types.h>
#include <vorel/time64.h>
#include <vorel/types.h>

struct __kernel_timex;

namespace vorel {

struct timekeeper;

// The NTP state (ntp.cpp); every call but ntp_init runs under the timekeeper lock.  The tick
// reads its tick length and leap state in line.
struct ntp_data {
    s32 tick_usec;
    u64 tick_length;
    u64 tick_length_base;
    int time_state;
    int time_status;
    s64 time_offset;
    s32 time_constant;
    s32 time_maxerror;
    s32 time_esterror;
    s64 time_freq;
    time64_t time_reftime;
    s32 time_adjust;
    s64 ntp_tick_adj;
    time64_t ntp_next_leap_sec;
};
extern ntp_data tk_ntp_data;

void ntp_init();
void ntp_clear();
// Nanoseconds per tick shifted left by 32.
inline u64 ntp_tick_length() { return tk_ntp_data.tick_length; }
// The monotonic-independent wall ktime of a pending inserted leap second, else KTIME_MAX.
inline ktime_t ntp_get_next_leap()
{
    const ntp_data *ntpdata = &tk_ntp_data;
    if (ntpdata->time_state == TIME_INS && (ntpdata->time_status & STA_INS))
        return ktime_set(ntpdata->ntp_next_leap_sec, 0);
    return KTIME_MAX;
}
// At every wall second: -1 to insert a leap second, 1 to delete one, else 0.
int second_overflow(time64_t secs);
// The checks of an adjtimex request before any change: 0, -EINVAL or -EPERM.
int timex_validate(const ::__kernel_timex *txc);
// The state update of adjtimex; the leap state or TIME_ERROR.
int ntp_adjtimex(::__kernel_timex *txc, const timespec64 *ts, s32 *time_tai);
// Whether the clock is synchronised (the hardware-clock write-back asks).
bool ntp_synced();

// The clock bases whose offsets a clock change affects.
constexpr unsigned CLOCK_SET_WALL = (1u << 1) | (1u << 3) | (1u << 5) | (1u << 7); // real, TAI and soft copies
constexpr unsigned CLOCK_SET_BOOT = (1u << 2) | (1u << 6);
// Tells the timers and timerfds that the clock was set (clock_was_set.cpp).
void clock_was_set(unsigned bases);
void clock_was_set_delayed();

// do_timer's body: in line in the periodic tick, which calls it inside its own write section of
// the jiffies sequence count (and under the jiffies lock), which covers the change.
__always_inline void do_timer_inline(unsigned long ticks)
{
    jiffies_64 = jiffies_64 + ticks;
    calc_global_load();
}

// The timekeeper's live record's wall seconds, for the NTP code.
time64_t ktime_get_ntp_seconds();
// The timekeeper lock, taken with interrupts off (the vDSO page's writers outside a publication).
raw_spinlock_t *timekeeper_lock();

// A sysfs device name of at most 31 bytes, without one trailing newline, into dst: its
// length, or -EINVAL (clocksource.cpp).
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);

} // namespace vorel
