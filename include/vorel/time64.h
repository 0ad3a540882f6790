// Seconds and nanoseconds in 64 bits (timespec64), the broken-down calendar time, the unit
// constants and the conversions between them (kernel/time/time.cpp, timeconv.cpp).  A
// normalised timespec64 has 0 <= tv_nsec < 10^9; negative times keep non-negative nanoseconds
// (-1 ns is {-1, 999999999}).
#pragma once

#include <vorel/types.h>

namespace vorel {

using time64_t = s64;

constexpr s64 NSEC_PER_USEC = 1000;
constexpr s64 NSEC_PER_MSEC = 1000000;
constexpr s64 NSEC_PER_SEC = 1000000000;
constexpr s64 USEC_PER_MSEC = 1000;
constexpr s64 USEC_PER_SEC = 1000000;
constexpr s64 MSEC_PER_SEC = 1000;

constexpr time64_t TIME64_MAX = 0x7fffffffffffffffll;
constexpr time64_t TIME64_MIN = -TIME64_MAX - 1;
// The seconds of the largest ktime, and the first wall time that may not be set: that minus 30
// years of uptime.
constexpr time64_t KTIME_SEC_MAX = 9223372036ll;
constexpr time64_t TIME_UPTIME_SEC_MAX = 30ll * 365 * 86400;
constexpr time64_t TIME_SETTOD_SEC_MAX = KTIME_SEC_MAX - TIME_UPTIME_SEC_MAX;

struct timespec64 {
    time64_t tv_sec;
    long tv_nsec;
};
static_assert(sizeof(timespec64) == 16);

struct itimerspec64 {
    timespec64 it_interval;
    timespec64 it_value;
};

// Seconds and microseconds (gettimeofday's record inside the kernel).
struct kernel_old_timeval {
    long tv_sec;
    long tv_usec;
};

// The system time zone: minutes west of Greenwich and the daylight-saving type.
struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};
static_assert(sizeof(timezone) == 8);
extern timezone sys_tz;

// Broken-down UTC time (time64_to_tm).
struct tm {
    int tm_sec;  // 0-59 (60 never produced)
    int tm_min;  // 0-59
    int tm_hour; // 0-23
    int tm_mday; // 1-31
    int tm_mon;  // 0-11
    long tm_year; // years since 1900
    int tm_wday; // 0-6, Sunday 0
    int tm_yday; // 0-365
};

inline bool timespec64_equal(const timespec64 *a, const timespec64 *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}
// Below 0, 0 or above 0 as a is before, equal to or after b: -1 or 1 when the seconds differ,
// else the difference of the nanoseconds.
inline int timespec64_compare(const timespec64 *a, const timespec64 *b)
{
    if (a->tv_sec < b->tv_sec)
        return -1;
    if (a->tv_sec > b->tv_sec)
        return 1;
    return int(a->tv_nsec - b->tv_nsec);
}

// Moves whole seconds between the fields until 0 <= nsec < 10^9.
void set_normalized_timespec64(timespec64 *ts, time64_t sec, s64 nsec);

inline timespec64 timespec64_add(timespec64 a, timespec64 b)
{
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, s64(a.tv_nsec) + b.tv_nsec);
    return r;
}
inline timespec64 timespec64_sub(timespec64 a, timespec64 b)
{
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, s64(a.tv_nsec) - b.tv_nsec);
    return r;
}
// The normalised sum, or {TIME64_MAX, 0} when the seconds overflow.
timespec64 timespec64_add_safe(timespec64 a, timespec64 b);

// A normalised time not before 1970 (nanoseconds 0 to 999999999); strictly: also below the
// ktime range's seconds; for setting the wall clock: below TIME_SETTOD_SEC_MAX.
inline bool timespec64_valid(const timespec64 *ts)
{
    return ts->tv_sec >= 0 && static_cast<unsigned long>(ts->tv_nsec) < unsigned(NSEC_PER_SEC);
}
inline bool timespec64_valid_strict(const timespec64 *ts)
{
    return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}
inline bool timespec64_valid_settod(const timespec64 *ts)
{
    return timespec64_valid(ts) && ts->tv_sec < TIME_SETTOD_SEC_MAX;
}

// Nanoseconds of a timespec64, saturated at the ktime range.
inline s64 timespec64_to_ns(const timespec64 *ts)
{
    if (ts->tv_sec >= KTIME_SEC_MAX)
        return TIME64_MAX;
    if (ts->tv_sec <= -KTIME_SEC_MAX)
        return TIME64_MIN;
    return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
timespec64 ns_to_timespec64(s64 nsec);
kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);
// Adds ns nanoseconds (non-negative) to a normalised time.
void timespec64_add_ns(timespec64 *ts, u64 ns);

// Seconds since 1970-01-01 00:00:00 of a Gregorian date (mon 1-12; hour 24 is midnight of the
// next day).
time64_t mktime64(unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min, unsigned sec);
// The broken-down UTC time of totalsecs + offset.
void time64_to_tm(time64_t totalsecs, int offset, tm *result);

} // namespace vorel
