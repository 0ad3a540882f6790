// Time conversions as tables (with their saturation limits), the calendar against a civil-date
// routine written here, the user copies, and the classic time calls.
#include "time_env.h"

#include <random>

#include <asm/thread_info.h>
#include <tests/shared/user_memory.h>
#include <vorel/errno.h>
#include <vorel/thread_info.h>
#include <vorel/time.h>
#include <vorel/vdso_datapage.h>

using namespace vorel;

namespace {

// Days since 1970-01-01 to the proleptic Gregorian date, by whole 400-year eras.
void civil_from_days(long long z, long long *y, unsigned *m, unsigned *d)
{
    // Moves day 0 to 0000-03-01, so the leap day falls at the end of each counted year. Traced for
    // z = 0: 719468 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which comes out as 1
    // January 1970.
    z += 719468;
    // Division truncates toward zero, so negative days are biased to round down: z = -1 gives era
    // -1 and doe 146096, keeping doe within 0..146096.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters only on an era's final
    // day: doe 146096 gives 145999 / 365 = 399, where without it 146000 / 365 would name year 400.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long yy = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March, where each run of five months has 153 days; mp 0 is March and mp 10
    // and 11 are January and February of the next civil year.
    long long mp = (5 * doy + 2) / 153;
    *d = unsigned(doy - (153 * mp + 2) / 5 + 1);
    *m = unsigned(mp < 10 ? mp + 3 : mp - 9);
    *y = yy + (*m <= 2);
}

// 2000 is a leap year, 1900 is not. Negative years work too, since the remainders are only
// compared with 0.
bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

} // namespace

TEST(conversions, units_and_their_limits)
{
    // A tick is 1 ms and a clock_t unit 10 ticks. Conversions to ticks round up (1001 us gives 2),
    // those to clock_t round down (25 ticks give 2). 0x3ffffffe is the saturated tick count;
    // 32-bit results keep the low half, so 0x500000005 ticks read as 5.
    struct {
        const char *what;
        u64 got, want;
    } cases[] = {
        {"msecs 5", __msecs_to_jiffies(5), 5},
        {"msecs negative", __msecs_to_jiffies(0x80000000u), 0x3ffffffe},
        {"usecs 1", __usecs_to_jiffies(1), 1},
        {"usecs 1001", __usecs_to_jiffies(1001), 2},
        {"usecs limit", __usecs_to_jiffies(4294965296u), 4294966},
        {"usecs beyond", __usecs_to_jiffies(4294965297u), 0x3ffffffe},
        {"ts {0,1}", [] { timespec64 t = {0, 1}; return u64(timespec64_to_jiffies(&t)); }(), 1},
        {"ts {1,0}", [] { timespec64 t = {1, 0}; return u64(timespec64_to_jiffies(&t)); }(), 1000},
        {"ts beyond", [] { timespec64 t = {1073741, 5}; return u64(timespec64_to_jiffies(&t)); }(), 1073741000},
        {"clock_t 25", u64(jiffies_to_clock_t(25)), 2},
        {"clock_t 64", jiffies_64_to_clock_t(12345678901ull), 1234567890},
        {"to jiffies 7", clock_t_to_jiffies(7), 70},
        {"to jiffies beyond", clock_t_to_jiffies(429496729), 0xffffffff},
        {"to jiffies last", clock_t_to_jiffies(429496728), 4294967280u},
        {"nsec clock_t", nsec_to_clock_t(1234567890123ull), 123456},
        {"j64 nsecs", jiffies64_to_nsecs(5), 5000000},
        {"j64 msecs", jiffies64_to_msecs(0x100000005ull), 5},
        {"nsecs j64", nsecs_to_jiffies64(0x7fffffffffffffffull), 0x7fffffffffffffffull / 1000000},
        {"nsecs jiffies", nsecs_to_jiffies(5000000ull * 0x100000001ull), 5},
        {"mktime64", u64(mktime64(2000, 3, 1, 0, 0, 0)), 951868800},
        {"mktime64 hour 24", u64(mktime64(1999, 12, 31, 24, 0, 0)), u64(mktime64(2000, 1, 1, 0, 0, 0))},
        {"mktime64 epoch", u64(mktime64(1970, 1, 1, 0, 0, 0)), 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;

    // Seconds round down so that the nanoseconds stay within 0..999999999: -1 ns is second -1 plus
    // 999999999. INT64_MIN checks that the borrow works at the far end of the range.
    struct {
        s64 ns;
        time64_t sec;
        long nsec;
    } ns_cases[] = {
        {0, 0, 0},
        {-1, -1, 999999999},
        {-1000000000, -1, 0},
        {-1000000001, -2, 999999999},
        {1999999999, 1, 999999999},
        {INT64_MAX, 9223372036, 854775807},
        {INT64_MIN, -9223372037, 145224192},
    };
    for (auto &c : ns_cases) {
        timespec64 ts = ns_to_timespec64(c.ns);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    }
    timespec64 t;
    jiffies_to_timespec64(1234, &t);
    EXPECT_EQ(t.tv_sec, 1);
    EXPECT_EQ(t.tv_nsec, 234000000);
    // Three seconds are borrowed to bring the nanoseconds into range: 5 - 3 = 2 and -2500000000 +
    // 3000000000 = 500000000.
    set_normalized_timespec64(&t, 5, -2500000000ll);
    EXPECT_EQ(t.tv_sec, 2);
    EXPECT_EQ(t.tv_nsec, 500000000);
    set_normalized_timespec64(&t, 5, 3000000001ll);
    EXPECT_EQ(t.tv_sec, 8);
    EXPECT_EQ(t.tv_nsec, 1);
    // A sum whose seconds overflow saturates to TIME64_MAX with the nanoseconds zeroed, so the
    // 600000000 passed in is dropped.
    timespec64 big = timespec64_add_safe({TIME64_MAX, 600000000}, {1, 0});
    EXPECT_EQ(big.tv_sec, TIME64_MAX);
    EXPECT_EQ(big.tv_nsec, 0);
    timespec64 sum = timespec64_add_safe({1, 600000000}, {2, 600000000});
    EXPECT_EQ(sum.tv_sec, 4);
    EXPECT_EQ(sum.tv_nsec, 200000000);
    // With equal seconds the result is the nanosecond difference, 5 - 9 = -4; otherwise the
    // seconds alone decide, whatever the nanoseconds.
    timespec64 a = {3, 5}, b = {3, 9}, c2 = {4, 0};
    EXPECT_EQ(timespec64_compare(&a, &b), -4);
    EXPECT_EQ(timespec64_compare(&c2, &a), 1);
    // Rounds down before the change of unit: -1 ns is second -1 plus 999999999 ns, hence 999999
    // us.
    kernel_old_timeval tv = ns_to_kernel_old_timeval(-1);
    EXPECT_EQ(tv.tv_sec, -1);
    EXPECT_EQ(tv.tv_usec, 999999);
    // Both routes into nanoseconds saturate at KTIME_MAX once the seconds reach KTIME_SEC_MAX.
    EXPECT_EQ(ktime_set(KTIME_SEC_MAX, 0), KTIME_MAX);
    timespec64 huge = {KTIME_SEC_MAX, 0};
    EXPECT_EQ(timespec64_to_ns(&huge), KTIME_MAX);
}

TEST(conversions, calendar_against_a_civil_date_routine)
{
    vorel::tm r;
    time64_to_tm(0, 0, &r);
    EXPECT_EQ(r.tm_year, 70);
    EXPECT_EQ(r.tm_mon, 0);
    EXPECT_EQ(r.tm_mday, 1);
    EXPECT_EQ(r.tm_wday, 4);
    EXPECT_EQ(r.tm_yday, 0);
    // 29 February 2000, a leap day that exists only through the 400-year rule; its day of the year
    // is 31 + 28 = 59, counted from 0.
    time64_to_tm(951782400, 0, &r);
    EXPECT_EQ(r.tm_year, 100);
    EXPECT_EQ(r.tm_mon, 1);
    EXPECT_EQ(r.tm_mday, 29);
    EXPECT_EQ(r.tm_yday, 59);
    time64_to_tm(-1, 0, &r);
    EXPECT_EQ(r.tm_year, 69);
    EXPECT_EQ(r.tm_mon, 11);
    EXPECT_EQ(r.tm_mday, 31);
    EXPECT_EQ(r.tm_hour, 23);
    EXPECT_EQ(r.tm_sec, 59);

    // The fixed seed makes each run draw the same sequence, so a failing case can be reproduced.
    std::mt19937_64 rng(36);
    for (int i = 0; i < 20000; i++) {
        long long t = (long long)rng();
        if (i % 2)
            t >>= rng() % 64; // small magnitudes too
        // Offsets cover one whole day either way, both ends included: 0..172800 less 86400.
        int offset = int(rng() % 172801) - 86400;
        long long s = t + offset;
        if ((offset > 0 && s < t) || (offset < 0 && s > t))
            continue; // beyond the 64-bit range
        long long days = s / 86400, rem = s % 86400;
        // Borrows a day for times before 1970: s = -1 gives days 0 and rem -1, mended to day -1
        // and second 86399.
        if (rem < 0) {
            rem += 86400;
            days--;
        }
        long long y;
        unsigned m, d;
        civil_from_days(days, &y, &m, &d);
        static const int before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
        // The leap day counts only from March on: 1 March 2000 is 59 + 1 - 1 + 1 = 60.
        int yday = before_month[m - 1] + int(d) - 1 + (m > 2 && leap(y));
        time64_to_tm(t, offset, &r);
        SCOPED_TRACE(testing::Message() << t << " + " << offset);
        ASSERT_EQ(r.tm_year, long(y - 1900)); // the low 32 bits of the year where it is wider
        ASSERT_EQ(r.tm_mon, int(m) - 1);
        ASSERT_EQ(r.tm_mday, int(d));
        ASSERT_EQ(r.tm_yday, yday);
        ASSERT_EQ(r.tm_hour, int(rem / 3600));
        ASSERT_EQ(r.tm_min, int(rem % 3600 / 60));
        ASSERT_EQ(r.tm_sec, int(rem % 60));
        // Day 0 was a Thursday, hence the 4. The second remainder keeps earlier days in 0..6: day
        // -5 gives -1, then 6, a Saturday.
        ASSERT_EQ(r.tm_wday, int(((days + 4) % 7 + 7) % 7));
    }
}

TEST(conversions, user_copies_of_time_records)
{
    time_env::boot(false);
    // 64-bit: the nanoseconds' low 32 bits only; writing sign-extends them.
    s64 raw[2] = {-5, (s64(0x12345678) << 32) | 999};
    void *u = test_user::place(raw, sizeof(raw));
    timespec64 ts;
    ASSERT_EQ(get_timespec64(&ts, u), 0);
    EXPECT_EQ(ts.tv_sec, -5);
    EXPECT_EQ(ts.tv_nsec, 999);
    ts.tv_nsec = -3;
    ASSERT_EQ(put_timespec64(&ts, u), 0);
    std::string back = test_user::read(u, 16);
    s64 out[2];
    memcpy(out, back.data(), 16);
    // The whole 64-bit word must be -3, which also shows that the 0x12345678 placed in its upper
    // half was overwritten.
    EXPECT_EQ(out[1], -3);
    // 32-bit: the seconds are sign-extended and truncated.
    s32 old[4] = {-7, 8, 9, 10};
    void *u32p = test_user::place(old, sizeof(old));
    itimerspec64 it;
    ASSERT_EQ(get_old_itimerspec32(&it, u32p), 0);
    EXPECT_EQ(it.it_interval.tv_sec, -7);
    EXPECT_EQ(it.it_value.tv_nsec, 10);
    it.it_value.tv_sec = 0x100000003ll;
    ASSERT_EQ(put_old_itimerspec32(&it, u32p), 0);
    memcpy(old, test_user::read(u32p, 16).data(), 16);
    // Index 2 is the seconds of it_value, after the two words of it_interval; 0x100000003 keeps
    // its low 32 bits, 3.
    EXPECT_EQ(old[2], 3);
    void *bad = test_user::unmapped();
    EXPECT_EQ(get_timespec64(&ts, bad), -EFAULT);
    EXPECT_EQ(put_timespec64(&ts, bad), -EFAULT);
    EXPECT_EQ(get_itimerspec64(&it, bad), -EFAULT);
    EXPECT_EQ(put_old_timespec32(&ts, bad), -EFAULT);
}

TEST(classic_calls, time_gettimeofday_and_stime)
{
    time_env::boot();
    time_env::advance(HOSTED_TB_FREQUENCY); // one second of uptime: the epoch is before boot
    timespec64 set = {1700000000, 123456789};
    ASSERT_EQ(do_settimeofday64(&set), 0);
    void *u = test_user::place(nullptr, 16);
    // Cleared first, so that finding the flag set afterwards proves sys_time set it.
    current->thread_info.flags &= ~tif_mask(tif_noerror);
    EXPECT_EQ(sys_time(static_cast<s32 *>(u)), 1700000000);
    EXPECT_TRUE(test_tsk_thread_flag(current, tif_noerror)); // even a value in the error range is a time
    // Four bytes are compared because the call stores a 32-bit time; taking them from the start of
    // tv_sec relies on little-endian order.
    EXPECT_EQ(test_user::read(u, 4), std::string(reinterpret_cast<const char *>(&set.tv_sec), 4));
    EXPECT_EQ(sys_time(nullptr), 1700000000);
    EXPECT_EQ(sys_time(static_cast<s32 *>(test_user::unmapped())), -EFAULT);

    old_timeval32 tv;
    void *utv = test_user::place(nullptr, sizeof(tv));
    ASSERT_EQ(sys_gettimeofday(static_cast<old_timeval32 *>(utv), nullptr), 0);
    memcpy(&tv, test_user::read(utv, sizeof(tv)).data(), sizeof(tv));
    EXPECT_EQ(tv.tv_sec, 1700000000);
    EXPECT_EQ(tv.tv_usec, 123456);
    EXPECT_EQ(sys_gettimeofday(static_cast<old_timeval32 *>(test_user::unmapped()), nullptr), -EFAULT);

    // stime: the time of day in whole seconds; a time before boot is the caller's error.
    s32 secs = 1800000000;
    EXPECT_EQ(sys_stime(static_cast<s32 *>(test_user::place(&secs, 4))), 0);
    EXPECT_EQ(ktime_get_real_seconds(), 1800000000);
    // With a second of uptime, setting the clock to 0 would put boot before 1970, so the call is
    // refused and the time set above must remain.
    secs = 0;
    EXPECT_EQ(sys_stime(static_cast<s32 *>(test_user::place(&secs, 4))), -EINVAL);
    EXPECT_EQ(ktime_get_real_seconds(), 1800000000);
    {
        // The braces bound this object's lifetime, so that the later -EFAULT check does not run
        // with it alive. The time itself is valid, which leaves privilege as the only ground for
        // refusal.
        time_env::unprivileged unpriv;
        secs = 1900000000;
        EXPECT_EQ(sys_stime(static_cast<s32 *>(test_user::place(&secs, 4))), -EPERM);
    }
    EXPECT_EQ(sys_stime(static_cast<s32 *>(test_user::unmapped())), -EFAULT);
}

TEST(classic_calls, settimeofday_checks_and_the_first_time_zone)
{
    time_env::boot();
    time_env::advance(HOSTED_TB_FREQUENCY);
    // Both time zone calls are measured from this one reading: 60 minutes west moves the clock
    // 3600 s forward, and a second warp would show as 7200.
    ktime_t real0 = ktime_get_real();
    // A time zone alone warps the clock the first time only.
    vorel::timezone tz = {60, 0};
    void *utz = test_user::place(&tz, sizeof(tz));
    ASSERT_EQ(sys_settimeofday(nullptr, static_cast<vorel::timezone *>(utz)), 0);
    EXPECT_EQ(ktime_get_real() - real0, 3600 * NSEC_PER_SEC);
    EXPECT_EQ(vdso_k_time_data()->tz_minuteswest, 60);
    ASSERT_EQ(sys_settimeofday(nullptr, static_cast<vorel::timezone *>(utz)), 0);
    EXPECT_EQ(ktime_get_real() - real0, 3600 * NSEC_PER_SEC);
    vorel::timezone got;
    void *ugot = test_user::place(nullptr, sizeof(got));
    ASSERT_EQ(sys_gettimeofday(nullptr, static_cast<vorel::timezone *>(ugot)), 0);
    memcpy(&got, test_user::read(ugot, sizeof(got)).data(), sizeof(got));
    EXPECT_EQ(got.tz_minuteswest, 60);

    ktime_t before = ktime_get_real();
    // One minute beyond 15 hours, in each direction.
    for (int west : {901, -901}) {
        vorel::timezone bad = {west, 0};
        EXPECT_EQ(sys_settimeofday(nullptr, static_cast<vorel::timezone *>(test_user::place(&bad, sizeof(bad)))),
                  -EINVAL);
    }
    // The values just outside the valid range of 0..999999 microseconds.
    for (s32 usec : {1000000, -1}) {
        old_timeval32 tv = {1700000000, usec};
        EXPECT_EQ(sys_settimeofday(static_cast<old_timeval32 *>(test_user::place(&tv, sizeof(tv))), nullptr), -EINVAL);
    }
    {
        time_env::unprivileged unpriv;
        old_timeval32 tv = {1700000000, 5};
        EXPECT_EQ(sys_settimeofday(static_cast<old_timeval32 *>(test_user::place(&tv, sizeof(tv))), nullptr), -EPERM);
    }
    EXPECT_EQ(sys_settimeofday(static_cast<old_timeval32 *>(test_user::unmapped()), nullptr), -EFAULT);
    // Exact equality needs the hosted clock to stand still, so advancing it anywhere after the
    // reading of before would break this check.
    EXPECT_EQ(ktime_get_real(), before); // nothing changed
    old_timeval32 tv = {1700000000, 5};
    ASSERT_EQ(sys_settimeofday(static_cast<old_timeval32 *>(test_user::place(&tv, sizeof(tv))), nullptr), 0);
    EXPECT_EQ(ktime_get_real(), ktime_set(1700000000, 5000));
    // A negative nanoseconds value never reaches the clock.
    timespec64 neg = {1700000000, -5};
    EXPECT_EQ(do_sys_settimeofday64(&neg, nullptr), -EINVAL);
}
