// Calendar time as real-time clocks and their drivers exchange it, and its conversion to and
// from seconds since 1970-01-01 00:00:00 UTC (drivers/rtc/lib.cpp).
#pragma once

#include <vorel/time64.h>
#include <vorel/types.h>

namespace vorel {

struct rtc_time {
    int tm_sec;   // 0-59
    int tm_min;   // 0-59
    int tm_hour;  // 0-23
    int tm_mday;  // 1-31
    int tm_mon;   // 0-11
    int tm_year;  // years since 1900
    int tm_wday;  // 0-6, Sunday = 0
    int tm_yday;  // 1-366 when produced here
    int tm_isdst; // always 0 when produced here
};
static_assert(sizeof(rtc_time) == 36);

void rtc_time64_to_tm(time64_t time, rtc_time *tm);
time64_t rtc_tm_to_time64(const rtc_time *tm);

} // namespace vorel
