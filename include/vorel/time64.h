// Seconds and nanoseconds in 64 bits, the system time zone.
#pragma once

#include <vorel/types.h>

namespace vorel {

using time64_t = s64;

struct timespec64 {
    time64_t tv_sec;
    long tv_nsec;
};

// The system time zone (kernel/time/time.cpp): minutes west of Greenwich and the daylight
// flag.
struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};
extern timezone sys_tz;

} // namespace vorel
