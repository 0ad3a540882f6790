// Seconds since 1970 to the broken-down UTC calendar time.  The date comes from the Euclidean
// affine functions of Neri and Schneider on a calendar whose year starts on 1 March (so that
// the leap day is the year's last), shifted by whole 400-year cycles to stay non-negative.
#include <vorel/math64.h>
#include <vorel/time64.h>

namespace vorel {

namespace {

constexpr s64 SECS_PER_HOUR = 60 * 60;
constexpr s64 SECS_PER_DAY = SECS_PER_HOUR * 24;
// 1970-01-01 is day 719468 of the calendar starting on 0000-03-01; a further 2^30 cycles of
// 400 years (146097 days each) keep every 64-bit second's day number positive.
constexpr u64 CYCLES_SHIFT = 1ull << 30;
constexpr u64 DAYS_SHIFT = 719468 + 146097 * CYCLES_SHIFT;

} // namespace

void time64_to_tm(time64_t totalsecs, int offset, tm *result)
{
    s64 days = totalsecs / SECS_PER_DAY;
    s64 rem = totalsecs % SECS_PER_DAY;
    rem += offset;
    while (rem < 0) {
        rem += SECS_PER_DAY;
        --days;
    }
    while (rem >= SECS_PER_DAY) {
        rem -= SECS_PER_DAY;
        ++days;
    }
    result->tm_hour = int(rem / SECS_PER_HOUR);
    rem -= s64(result->tm_hour) * SECS_PER_HOUR;
    result->tm_min = int(rem / 60);
    result->tm_sec = int(rem - s64(result->tm_min) * 60);
    result->tm_wday = int((4 + days) % 7);
    if (result->tm_wday < 0)
        result->tm_wday += 7;

    u64 udays = u64(days) + DAYS_SHIFT;
    u64 u64tmp = 4 * udays + 3;
    u64 century = div64_u64_rem(u64tmp, 146097, &u64tmp);
    u32 day_of_century = u32(u64tmp / 4);
    u32 u32tmp = day_of_century * 4 + 3;
    u64tmp = 2939745ull * u32tmp;
    u32 year_of_century = u32(u64tmp >> 32);
    u32 day_of_year = u32(u64tmp) / 2939745 / 4;
    s64 year = s64(100 * century + year_of_century) - s64(400 * CYCLES_SHIFT);
    bool is_leap = year_of_century ? !(year_of_century % 4) : !(century % 4);
    u32tmp = 2141 * day_of_year + 132377;
    u32 month = u32tmp >> 16;
    u32 day = (u32tmp & 0xffff) / 2141;
    // January and February close the computational year: they are the next one's.
    bool is_jan_or_feb = day_of_year >= 306;
    year += is_jan_or_feb;
    month = is_jan_or_feb ? month - 12 : month;
    day += 1;
    day_of_year = is_jan_or_feb ? day_of_year - 306 : day_of_year + 31 + 28 + is_leap;
    result->tm_year = long(year - 1900);
    result->tm_mon = int(month);
    result->tm_mday = int(day);
    result->tm_yday = int(day_of_year);
}

} // namespace vorel
