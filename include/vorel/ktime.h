// Kernel time values: signed 64-bit nanoseconds, and the monotonic clock.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Signed nanoseconds.
using ktime_t = s64;

constexpr s64 NSEC_PER_USEC = 1000;
constexpr s64 NSEC_PER_MSEC = 1000000;
constexpr s64 NSEC_PER_SEC = 1000000000;
constexpr s64 USEC_PER_MSEC = 1000;

// Monotonic time in nanoseconds.
ktime_t ktime_get();

constexpr ktime_t ktime_sub(ktime_t later, ktime_t earlier) { return later - earlier; }

} // namespace vorel
