// Kernel time values: signed 64-bit nanoseconds, their arithmetic and their conversion to and
// from timespec64.  The clocks that give them are the timekeeper's (timekeeping.h).
#pragma once

#include <vorel/math64.h>
#include <vorel/time64.h>
#include <vorel/types.h>

namespace vorel {

// Signed nanoseconds.
using ktime_t = s64;

constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffll;
constexpr ktime_t KTIME_MIN = -KTIME_MAX - 1;

// {secs, nsecs} as nanoseconds; seconds at or beyond the ktime range give KTIME_MAX.
constexpr ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
    if (secs >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return secs * NSEC_PER_SEC + s64(nsecs);
}
constexpr ktime_t ns_to_ktime(u64 ns) { return ktime_t(ns); }
constexpr s64 ktime_to_ns(ktime_t kt) { return kt; }
constexpr ktime_t ktime_add(ktime_t a, ktime_t b) { return a + b; }
constexpr ktime_t ktime_sub(ktime_t later, ktime_t earlier) { return later - earlier; }
constexpr ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return kt + s64(ns); }
constexpr ktime_t ktime_sub_ns(ktime_t kt, u64 ns) { return kt - s64(ns); }
constexpr int ktime_compare(ktime_t a, ktime_t b) { return a < b ? -1 : a > b ? 1 : 0; }
constexpr bool ktime_after(ktime_t a, ktime_t b) { return a > b; }
constexpr bool ktime_before(ktime_t a, ktime_t b) { return a < b; }

inline ktime_t timespec64_to_ktime(timespec64 ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
inline timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }

// kt / div for a non-negative kt (the sign is kept for negative ones).
inline s64 ktime_divns(ktime_t kt, s64 div)
{
    if (kt < 0)
        return -s64(div64_u64(u64(-kt), u64(div)));
    return s64(div64_u64(u64(kt), u64(div)));
}
inline s64 ktime_to_us(ktime_t kt) { return ktime_divns(kt, NSEC_PER_USEC); }
inline s64 ktime_to_ms(ktime_t kt) { return ktime_divns(kt, NSEC_PER_MSEC); }

} // namespace vorel

#include <vorel/timekeeping.h>
