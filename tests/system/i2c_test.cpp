// I2C on the console: the product binds the "i2c-gpio" node of wiisim's tree at boot and
// registers the audio/video encoder at 0x70 as its client; the bit-banging bus test reports the
// bus good, or refuses it when the encoder model holds SDA low.  The test image's "i2c" routine
// talks to the encoder model: a 26-byte pattern written to register 0x40 and read back,
// register 0x01 through SMBus byte data, an address nobody answers, and the bus clock; the
// model's trace of the write messages is checked beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

// The legacy numbers of the encoder's lines: the Hollywood chip's lines start at 512.
std::string using_lines()
{
    char t[96];
    std::snprintf(t, sizeof(t), "i2c-gpio i2c-gpio: using lines %u (SDA) and %u (SCL)\r\n", 512 + sim::ave_sda_line,
                  512 + sim::ave_scl_line);
    return t;
}

} // namespace

TEST(wii, product_image_binds_the_i2c_gpio_adapter_and_registers_the_encoder)
{
    result r = boot({"--cmdline", "panic=-1 initcall_debug debug", "--max-instructions", "3000000000"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"calling  i2c_init+", "calling  i2c_gpio_init+",
                                       "i2c i2c-0: registered client 0-0070 (wii-audio-video-enc)\r\n",
                                       using_lines(), "i2c-gpio i2c-gpio: probe of i2c-gpio returned 0 after",
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "enforced open drain")) << r.out;
    EXPECT_FALSE(has(r.out, "i2c-gpio: probe failed")) << r.out;
}

TEST(wii, product_image_tests_the_bus_when_asked)
{
    result r = boot({"--cmdline", "panic=-1 i2c_algo_bit.bit_test=1", "--max-instructions", "3000000000"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"i2c-gpio: Test OK\r\n", using_lines()})) << r.out;

    // The encoder holding SDA low: at level 2 the bus is refused and no adapter registers.
    result bad = boot({"--cmdline", "panic=-1 i2c_algo_bit.bit_test=2", "--ave-fault", "sda-low",
                       "--max-instructions", "3000000000"});
    EXPECT_EQ(bad.status, 3) << bad.err;
    EXPECT_TRUE(lines_in_order(bad.out, {"i2c-gpio: bus seems to be busy (scl=1, sda=0)\r\n",
                                         "i2c-gpio: SDA stuck low!\r\n",
                                         "reboot: Power down\r\n"}))
        << bad.out;
    EXPECT_FALSE(has(bad.out, "using lines")) << bad.out;
    EXPECT_FALSE(has(bad.out, "Test OK")) << bad.out;
}

TEST(test_image, i2c_talks_to_the_encoder_model)
{
    const std::string hex = "0123456789abcdeffedcba9876543210a5a55a5a0f1ec3d2e1f0";
    ASSERT_EQ(hex.size(), 52u) << "26 bytes";
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=i2c i2c_test_pattern=" + hex + " printk.time=0",
                                          "--trace-ave", "--max-instructions", "400000000"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    expect_routines_passed(r, {"i2c"});
    EXPECT_TRUE(lines_in_order(r.out, {"i2c: client 0-0070 wii-audio-video-encoder\r\n", "i2c: 0x40 " + hex + "\r\n",
                                       "i2c: 0x01 0x20\r\n", "i2c: 0x71 -6\r\n"}))
        << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("bench: i2c-gpio clock: (\\d+) kHz\r\n"))) << r.out;
    EXPECT_GT(std::stoul(m[1].str()), 0ul);

    // The model saw the pattern written in one message, the register alone before each read.
    std::string spaced;
    for (size_t i = 0; i < hex.size(); i += 2)
        spaced += " " + hex.substr(i, 2);
    EXPECT_TRUE(lines_in_order(r.err, {"wiisim: ave: 40:" + spaced + "\n", "wiisim: ave: 40:\n",
                                       "wiisim: ave: 01: 20\n", "wiisim: ave: 01:\n"}))
        << r.err;
    EXPECT_FALSE(has(r.err, "wiisim: ave: 71")) << r.err;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
