// The real-time clock on the product image: wiisim's clock chip started at a chosen time, the
// EXI controller's "gamecube-rtc" device bound by "rtc-gamecube" as rtc0, the system clock set
// from it at boot, and user/tests/rtc.cpp as the first program reading and setting it through
// /dev/rtc0, /sys/class/rtc/rtc0 and /proc/driver/rtc.  The calendar forms are computed here
// with the host's C library.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

std::tm utc(long long secs)
{
    time_t t = time_t(secs);
    std::tm tm = {};
    gmtime_r(&t, &tm);
    return tm;
}

// The fields as the program prints them: years since 1900, month 0-11, and the day of the
// year counted from 1.
std::string fields(const std::tm &t)
{
    char s[96];
    std::snprintf(s, sizeof s, "%d-%d-%d %d:%d:%d wday %d yday %d", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday + 1);
    return s;
}

std::string iso(const std::tm &t)
{
    char s[32];
    std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return s;
}

long long number_after(const std::string &out, const std::string &re)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(re)))
        return -1;
    return std::stoll(m[1].str());
}

} // namespace

TEST(rtc_image, the_clock_sets_the_system_time_and_answers_on_dev_rtc0)
{
    const long long s = 1234567890;
    // 2031-05-17 12:34:56, as the program's set_time argument.
    std::tm want = {};
    want.tm_year = 131;
    want.tm_mon = 4;
    want.tm_mday = 17;
    want.tm_hour = 12;
    want.tm_min = 34;
    want.tm_sec = 56;
    const long long want_secs = timegm(&want);

    result r = boot({"--rtc", std::to_string(s), "--max-instructions", "3000000000", "--initrd",
                     wii_build + "/user/tests/rtc.cpio", "--cmdline", "panic=-1 rdinit=/bin/rtc 131,4,17,12,34,56"});
    std::string out = r.out;

    // Boot: the driver binds and the system clock is set from the chip.
    long long s2 = number_after(out, "rtc-gamecube spi0\\.1: setting system clock to [-0-9T:]+ UTC \\((\\d+)\\)\r\n");
    ASSERT_GE(s2, s) << out;
    ASSERT_LE(s2, s + 2) << out;
    EXPECT_TRUE(lines_in_order(out, {"exi-spi d006800.exi: [0:1]: new modalias: gamecube-rtc\r\n",
                                     "rtc-gamecube spi0.1: registered as rtc0\r\n",
                                     "rtc-gamecube spi0.1: setting system clock to " + iso(utc(s2)) + " UTC (" +
                                         std::to_string(s2) + ")\r\n",
                                     "Run /bin/rtc as init process"}))
        << out;

    // The program's time() and the clock's fields.
    long long t = number_after(out, "rtc: time (\\d+)\r\n");
    EXPECT_GE(t, s) << out;
    EXPECT_LE(t, s + 3) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("rtc: rd_time ([^\r]+)\r\n"))) << out;
    std::string rd = m[1].str();
    bool near = false;
    for (long long x = s2; x <= s2 + 2; x++)
        near = near || rd == fields(utc(x));
    EXPECT_TRUE(near) << rd << " for " << s2;

    EXPECT_TRUE(lines_in_order(out, {
        "rtc: second open -16\r\n",
        "rtc: read of 2 bytes -22\r\n",
        "rtc: rd_time to a bad pointer -14\r\n",
        "rtc: vl_read 0\r\n",
        "rtc: unknown ioctl -25\r\n",
        "rtc: uie_on -22\r\n",
        "rtc: periodic read 4 bits 0xc0 counted yes\r\n",
        "rtc: set bad 120-12-1 0:0:0 -22\r\n",
        "rtc: set bad 120-1-0 0:0:0 -22\r\n",
        "rtc: set bad 120-1-1 0:0:60 -22\r\n",
        "rtc: set bad 123-1-29 0:0:0 -22\r\n",
        "rtc: set bad 120-1-1 0:0:-1 -22\r\n",
        "rtc: set past the range -34\r\n",
        "rtc: set_time from a bad pointer -14\r\n",
        "rtc: set as user 1000 -13\r\n",
        "rtc: irqp_set 128 as user 1000 -13\r\n",
        "rtc: irqp_set 64 as user 1000 0\r\n",
        "rtc: set_time 0\r\n",
        "rtc: read back " + fields(utc(want_secs)) + "\r\n",
        "rtc: since_epoch " + std::to_string(want_secs) + "\r\n",
        "rtc: hctosys 1\r\n",
        "rtc: name rtc-gamecube spi0.1\r\n",
        "rtc: range [0,4294967295]\r\n",
        "rtc: max_user_freq 64\r\n",
        "rtc: proc rtc_time\t: 12:34:56\r\n",
        "rtc: proc rtc_date\t: 2031-05-17\r\n",
        "rtc: proc 24hr\t\t: yes\r\n",
        "rtc: open after close ok\r\n",
        " passed, 0 failed\r\n",
    })) << out;

    // The clock's SPI device counted its messages: two 4-byte transfers each, none failed.
    long long messages = number_after(out, "rtc: spi messages (\\d+)\r\n");
    EXPECT_GT(messages, 0) << out;
    EXPECT_EQ(number_after(out, "rtc: spi transfers (\\d+)\r\n"), 2 * messages) << out;
    EXPECT_EQ(number_after(out, "rtc: spi transfer_bytes_histo_4-7 (\\d+)\r\n"), 2 * messages) << out;
    EXPECT_EQ(number_after(out, "rtc: spi errors (\\d+)\r\n"), 0) << out;
    EXPECT_EQ(number_after(out, "rtc: spi timedout (\\d+)\r\n"), 0) << out;

    // The refused times left the clock where it was.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("rtc: after bad ([^\r]+)\r\n"))) << out;
    std::string after = m[1].str();
    bool unchanged = false;
    for (long long x = s2; x <= s2 + 2; x++)
        unchanged = unchanged || after == fields(utc(x));
    EXPECT_TRUE(unchanged) << after;
    EXPECT_FALSE(has(out, "check failed")) << out;
    EXPECT_FALSE(has(out, "WARNING")) << out;
    EXPECT_FALSE(has(out, "BUG")) << out;
}
