// adjtimex: validation and privilege as a table, the clamps (at 64-bit extremes too), the
// leap-second insertion and deletion at midnight, the single-shot slew, and the old 32-bit
// layout's round trip.
#include "time_env.h"

#include <tests/shared/user_memory.h>
#include <uapi/vorel/timex.h>
#include <vorel/errno.h>
#include <vorel/time.h>

using namespace vorel;

namespace {

__kernel_timex request(unsigned modes)
{
    __kernel_timex t;
    memset(&t, 0, sizeof(t));
    t.modes = modes;
    return t;
}

// Synchronised, with the error estimate at 0, so that a second does not unsynchronise.
void synchronise(int status)
{
    __kernel_timex t = request(ADJ_STATUS | ADJ_MAXERROR);
    t.status = status;
    t.maxerror = 0;
    ASSERT_GE(do_adjtimex(&t), 0);
}

} // namespace

TEST(ntp, validation_and_privilege)
{
    time_env::boot();
    struct {
        unsigned modes;
        long long tick;
        bool privileged;
        int result;
    } cases[] = {
        {0, 0, false, TIME_ERROR},              // reading needs nothing; unsynchronised
        {ADJ_ADJTIME, 0, true, -EINVAL},        // single-shot without the offset bit
        {ADJ_OFFSET_SS_READ, 0, false, TIME_ERROR},
        {ADJ_OFFSET_SINGLESHOT, 0, false, -EPERM},
        {ADJ_OFFSET, 0, false, -EPERM},
        {ADJ_STATUS, 0, false, -EPERM},
        {ADJ_TICK, 10000, false, -EPERM},
        {ADJ_SETOFFSET, 0, false, -EPERM},
        {ADJ_TICK, 8999, true, -EINVAL},
        {ADJ_TICK, 11001, true, -EINVAL},
        {ADJ_TICK, 9000, true, TIME_ERROR},
        {ADJ_TICK, 11000, true, TIME_ERROR},
        {ADJ_TICK, 10000, true, TIME_ERROR},
    };
    for (auto &c : cases) {
        __kernel_timex t = request(c.modes);
        t.tick = c.tick;
        int r;
        if (c.privileged) {
            r = do_adjtimex(&t);
        } else {
            time_env::unprivileged u;
            r = do_adjtimex(&t);
        }
        EXPECT_EQ(r, c.result) << std::hex << c.modes << std::dec << " tick " << c.tick;
    }
    // Stepping: the sub-second part must be in range for its unit.
    for (auto [modes, usec, result] : {std::tuple{ADJ_SETOFFSET, -1ll, -EINVAL}, {ADJ_SETOFFSET, 1000000ll, -EINVAL},
                                       {ADJ_SETOFFSET | ADJ_NANO, 1000000000ll, -EINVAL},
                                       {ADJ_SETOFFSET | ADJ_NANO, 999999999ll, TIME_ERROR}}) {
        ktime_t before = ktime_get();
        __kernel_timex t = request(unsigned(modes));
        t.time.tv_sec = 100;
        t.time.tv_usec = usec;
        EXPECT_EQ(do_adjtimex(&t), result) << usec;
        EXPECT_EQ(ktime_get(), before); // a step moves the wall clock only
    }
}

TEST(ntp, values_are_clamped_and_reported)
{
    time_env::boot();
    synchronise(STA_PLL);
    __kernel_timex t = request(ADJ_OFFSET);
    t.offset = 1000000; // one second in microseconds
    EXPECT_EQ(do_adjtimex(&t), TIME_OK);
    EXPECT_EQ(t.offset, 500000); // at most 500 ms

    t = request(ADJ_TIMECONST);
    t.constant = 7;
    do_adjtimex(&t);
    EXPECT_EQ(t.constant, 10); // 7 + 4 in microsecond mode, at most 10

    struct {
        long long freq, maxerror, esterror;
        long long reply_freq, reply_maxerror, reply_esterror;
    } extremes[] = {
        {INT64_MAX, INT64_MAX, INT64_MIN, 32768000, 16000000, 0},
        {INT64_MIN, -1, INT64_MAX, -32768000, 0, 16000000},
        {140737488355ll, 5, 6, 32768000, 5, 6}, // freq x 65,536,000 would wrap to a small value
        {65536, 7, 8, 65536, 7, 8},             // 1 ppm
    };
    for (auto &e : extremes) {
        t = request(ADJ_FREQUENCY | ADJ_MAXERROR | ADJ_ESTERROR);
        t.freq = e.freq;
        t.maxerror = e.maxerror;
        t.esterror = e.esterror;
        do_adjtimex(&t);
        EXPECT_EQ(t.freq, e.reply_freq) << e.freq;
        EXPECT_EQ(t.maxerror, e.reply_maxerror);
        EXPECT_EQ(t.esterror, e.reply_esterror);
    }
    // The TAI offset: out of range is ignored; in range it moves TAI against real time.
    t = request(ADJ_TAI);
    t.constant = 100001;
    do_adjtimex(&t);
    EXPECT_EQ(t.tai, 0);
    t = request(ADJ_TAI);
    t.constant = 37;
    do_adjtimex(&t);
    EXPECT_EQ(t.tai, 37);
    EXPECT_EQ(ktime_get_clocktai() - ktime_get_real(), 37 * NSEC_PER_SEC);
    EXPECT_EQ(t.tolerance, 32768000);
    EXPECT_EQ(t.precision, 1);
    EXPECT_EQ(t.tick, 10000);
}

TEST(ntp, a_leap_second_is_inserted_or_deleted_at_midnight)
{
    time_env::boot();
    constexpr time64_t midnight = 1700006400; // a multiple of 86400
    for (bool insert : {true, false}) {
        // The leap machine returns to its idle state once the status bits are clear.
        synchronise(0);
        time_env::advance(2 * HOSTED_TB_FREQUENCY);
        timespec64 ts = {midnight - 3, 500000000};
        ASSERT_EQ(do_settimeofday64(&ts), 0); // also clears the NTP state
        synchronise(insert ? STA_INS : STA_DEL);
        test_log::clear();
        std::vector<long long> seconds;
        int oop_seen = 0;
        s64 tai_before = ktime_get_clocktai() - ktime_get_real();
        for (int ms = 0; ms < 5000; ms++) {
            time_env::advance(HOSTED_TB_FREQUENCY / 1000);
            time64_t s = ktime_get_real_seconds();
            if (seconds.empty() || seconds.back() != s || (insert && s == midnight - 1 && ms % 1000 == 600))
                seconds.push_back(s);
            __kernel_timex t = request(0);
            if (do_adjtimex(&t) == TIME_OOP)
                oop_seen++;
        }
        if (insert) {
            // 23:59:59 repeats; TAI gains one second against UTC.
            EXPECT_EQ(seconds.front(), midnight - 3);
            EXPECT_EQ(std::count(seconds.begin(), seconds.end(), midnight - 1), 3); // two visits + marker
            EXPECT_GT(oop_seen, 900);
            EXPECT_EQ(ktime_get_clocktai() - ktime_get_real(), tai_before + NSEC_PER_SEC);
            EXPECT_NE(test_log::text().find("Clock: inserting leap second 23:59:60 UTC\n"), std::string::npos);
        } else {
            // 23:59:59 never shows; TAI loses one second against UTC.
            EXPECT_EQ(std::count(seconds.begin(), seconds.end(), midnight - 1), 0);
            EXPECT_EQ(ktime_get_clocktai() - ktime_get_real(), tai_before - NSEC_PER_SEC);
            EXPECT_NE(test_log::text().find("Clock: deleting leap second 23:59:59 UTC\n"), std::string::npos);
        }
    }
}

TEST(ntp, the_single_shot_slew_moves_500_us_a_second)
{
    time_env::boot();
    synchronise(0);
    __kernel_timex t = request(ADJ_OFFSET_SINGLESHOT);
    t.offset = 2000; // microseconds
    ASSERT_GE(do_adjtimex(&t), 0);
    ktime_t gap0 = ktime_get_real() - ktime_get_raw();
    time_env::advance(HOSTED_TB_FREQUENCY + HOSTED_TB_FREQUENCY / 10);
    __kernel_timex q = request(ADJ_OFFSET_SS_READ);
    {
        time_env::unprivileged u;
        ASSERT_GE(do_adjtimex(&q), 0);
    }
    EXPECT_EQ(q.offset, 1500); // one second's share taken
    time_env::advance(5 * HOSTED_TB_FREQUENCY);
    ktime_t gained = (ktime_get_real() - ktime_get_raw()) - gap0;
    EXPECT_NEAR(double(gained), 2000e3, 20e3);
    q = request(ADJ_OFFSET_SS_READ);
    do_adjtimex(&q);
    EXPECT_EQ(q.offset, 0);
}

TEST(ntp, the_old_layout_round_trips_through_user_memory)
{
    time_env::boot();
    old_timex32 in;
    memset(&in, 0, sizeof(in));
    static_assert(sizeof(old_timex32) == 128);
    in.modes = ADJ_MAXERROR;
    in.maxerror = 1234;
    memset(reinterpret_cast<u8 *>(&in) + 84, 0xee, 44); // the reserved words come back zero
    void *u = test_user::place(&in, sizeof(in));
    EXPECT_EQ(sys_adjtimex_time32(static_cast<old_timex32 *>(u)), TIME_ERROR);
    old_timex32 out;
    std::string back = test_user::read(u, sizeof(out));
    memcpy(&out, back.data(), sizeof(out));
    EXPECT_EQ(out.maxerror, 1234);
    EXPECT_EQ(out.tick, 10000);
    EXPECT_EQ(out.tolerance, 32768000);
    EXPECT_EQ(out.precision, 1);
    EXPECT_EQ(out.status, STA_UNSYNC);
    EXPECT_EQ(out.time.tv_sec, s32(ktime_get_real_seconds()));
    for (int i = 84; i < 128; i++)
        EXPECT_EQ(reinterpret_cast<u8 *>(&out)[i], 0) << i;
    EXPECT_EQ(sys_adjtimex_time32(static_cast<old_timex32 *>(test_user::unmapped())), -EFAULT);
}
