// Calendar conversions of the real-time clock class: seconds since 1970-01-01 00:00:00 UTC to
// calendar time by the Neri-Schneider Euclidean affine method (no loops, no tables), and back
// by the day-count formula of the proleptic Gregorian calendar.
#include <vorel/errno.h>
#include <vorel/math64.h>
#include <vorel/rtc.h>

namespace vorel {

static constexpr unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
static constexpr unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

static bool is_leap_year(unsigned year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

int rtc_month_days(unsigned month, unsigned year)
{
    return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned day, unsigned month, unsigned year)
{
    return rtc_ydays[is_leap_year(year)][month] + int(day) - 1;
}

int rtc_valid_tm(const rtc_time *tm)
{
    if (tm->tm_year < 70 || tm->tm_year > 0x7fffffff - 1900 || unsigned(tm->tm_mon) >= 12 || tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days(unsigned(tm->tm_mon), unsigned(tm->tm_year) + 1900) ||
        unsigned(tm->tm_hour) >= 24 || unsigned(tm->tm_min) >= 60 || unsigned(tm->tm_sec) >= 60)
        return -EINVAL;
    return 0;
}

void rtc_time64_to_tm(time64_t time, rtc_time *tm)
{
    // Days from 0000-03-01, so that the leap day ends each computed year.
    u32 secs;
    u32 days = u32(div_u64_rem(u64(time + 719468ll * 86400), 86400, &secs));
    tm->tm_wday = int((days + 3) % 7);

    u32 n = 4 * days + 3;
    u32 century = n / 146097;
    u32 day_of_century = (n % 146097) / 4;

    u32 m = 4 * day_of_century + 3;
    u64 prod = u64(2939745) * m;
    u32 year_of_century = u32(prod >> 32);
    u32 day_of_year = u32(prod) / 2939745 / 4;

    u32 year = 100 * century + year_of_century;
    bool is_leap = year_of_century ? !(year_of_century % 4) : !(century % 4);

    u32 k = 2141 * day_of_year + 132377;
    u32 month = k >> 16;
    u32 day = (k & 0xffff) / 2141;

    // March-based years: January and February belong to the next calendar year.
    if (day_of_year >= 306) {
        year += 1;
        month -= 12;
        day_of_year -= 306;
    } else {
        day_of_year += 31 + 28 + (is_leap ? 1 : 0);
    }
    tm->tm_year = int(year) - 1900;
    tm->tm_mon = int(month);
    tm->tm_mday = int(day) + 1;
    tm->tm_yday = int(day_of_year) + 1;

    tm->tm_hour = int(secs / 3600);
    secs -= u32(tm->tm_hour) * 3600;
    tm->tm_min = int(secs / 60);
    tm->tm_sec = int(secs - u32(tm->tm_min) * 60);
    tm->tm_isdst = 0;
}

time64_t rtc_tm_to_time64(const rtc_time *tm)
{
    // Months counted from March, so that February's length only matters at a year's end.
    long year = tm->tm_year + 1900L;
    long mon = tm->tm_mon + 1L - 2;
    if (mon <= 0) {
        mon += 12;
        year -= 1;
    }
    time64_t days = time64_t(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + tm->tm_mday) + time64_t(year) * 365 - 719499;
    return ((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
}

// Nanoseconds of a calendar time, saturating where the seconds no longer fit.
ktime_t rtc_tm_to_ktime(rtc_time tm)
{
    time64_t secs = rtc_tm_to_time64(&tm);
    if (secs > KTIME_MAX / 1000000000ll)
        return KTIME_MAX;
    return ktime_t(secs) * 1000000000ll;
}

// A calendar time of nanoseconds; a part of a second counts as the next second.
rtc_time rtc_ktime_to_tm(ktime_t kt)
{
    s64 secs = kt / 1000000000ll;
    if (kt % 1000000000ll)
        secs++;
    rtc_time ret;
    rtc_time64_to_tm(secs, &ret);
    return ret;
}

} // namespace vorel
