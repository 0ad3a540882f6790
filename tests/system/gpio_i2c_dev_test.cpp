// The GPIO and I2C character devices on the console: the product image boots a RAM disk whose
// /init is the device program (user/tests/gpio_i2c.cpp).  It reads the Hollywood chip's
// information from /dev/gpiochip0, requests a free line with both edges and reads the two edges
// wiisim's --gpio-input makes on it (falling then rising, time stamps as far apart as the two
// virtual times), watches that line from a second descriptor ("requested", then "released"),
// drives an output line both ways, and talks to the encoder model at 0x70 through /dev/i2c-0:
// registers written with write(2) and I2C_RDWR read back (wiisim's --trace-ave shows the
// messages), register 0x01 holding the strap of the TV standard, and an address nobody answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

constexpr unsigned edge_line = 12;
constexpr unsigned first_ms = 2500, second_ms = 2650;

std::string chip_label()
{
    char t[32];
    std::snprintf(t, sizeof(t), "%x.%s", sim::window("gpio").base, sim::window("gpio").node);
    return t;
}

result run_program(const std::string &tv)
{
    // The consoles stay off the framebuffer ("fbcon=map:1"): the retrace's conversion of a
    // picture that is not black takes milliseconds in its interrupt and would delay the edges'
    // interrupts past the time stamps' 1 ms tolerance.
    return boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/gpio_i2c.cpio", "--cmdline", "panic=-1 fbcon=map:1",
                 "--tv", tv,
                 "--trace-ave", "--gpio-input", std::to_string(first_ms) + "ms:" + std::to_string(edge_line) + ":0",
                 "--gpio-input", std::to_string(second_ms) + "ms:" + std::to_string(edge_line) + ":1",
                 "--max-instructions", "3000000000"});
}

} // namespace

TEST(gpio_i2c_dev, user_program_uses_gpiochip0_and_i2c0)
{
    result r = run_program("pal");
    EXPECT_TRUE(lines_in_order(
        r.out, {"i2c_dev: i2c /dev entries driver\r\n", "Run /init as init process",
                "gpio: chip gpiochip0 label " + chip_label() + " lines 32\r\n",
                "gpio: line 14 consumer \"", "gpio: line 12 consumer \"\" flags 0x4\r\n",
                "gpio: change requested line 12 consumer \"gpio-i2c-test\" flags 0x35\r\n",
                "gpio: event 2 offset 12 seq 1 line seq 1\r\n", "gpio: event 1 offset 12 seq 2 line seq 2\r\n",
                "gpio: events ", "gpio: line 12 reads 1\r\n", "gpio: change released line 12 consumer \"\"",
                "gpio: line 13 driven 1 reads 1\r\n", "gpio: line 13 driven 0 reads 0\r\n",
                "i2c: reg 40 = 12 34 56\r\n", "i2c: reg 48 = a5 5a\r\n", "i2c: reg 01 = 02\r\n",
                "i2c: read at 71 = ", "gpio-i2c: ", " passed, 0 failed\r\n",
                "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    // The two edges' time stamps are as far apart as the virtual times that made them (to 1 ms).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("gpio: events (\\d+) ns apart"))) << r.out;
    double gap_ms = double(std::stoull(m[1].str())) / 1e6;
    EXPECT_NEAR(gap_ms, double(second_ms - first_ms), 1.0) << r.out;
    // The encoder saw the messages written through write(2) and I2C_RDWR.
    EXPECT_TRUE(lines_in_order(r.err, {"wiisim: ave: 40: 12 34 56\n", "wiisim: ave: 40:\n",
                                       "wiisim: ave: 48: a5 5a\n", "wiisim: ave: 48:\n", "wiisim: ave: 01:\n"}))
        << r.err;
    // Nothing answers at 0x71 (the encoder's own register 0x71 is written by the video driver's
    // set-up, so the trace cannot show its absence).
    EXPECT_TRUE(has(r.out, "i2c: read at 71 = -6\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(gpio_i2c_dev, encoder_strap_reads_zero_for_ntsc)
{
    result r = run_program("ntsc");
    EXPECT_TRUE(lines_in_order(r.out, {"i2c: reg 01 = 00\r\n", "gpio-i2c: ", " passed, 0 failed\r\n"})) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
