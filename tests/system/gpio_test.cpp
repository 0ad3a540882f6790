// GPIO on the console: the product binds the Hollywood GPIO controller at boot; the test image's
// "gpio" routine finds its chip, drives line 7 and reads it back, and reports the edges that
// wiisim's --gpio-input makes on a line, each with the time since power-on its hard handler read.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

std::string gpio_device()
{
    char t[32];
    std::snprintf(t, sizeof(t), "%x.%s", sim::window("gpio").base, sim::window("gpio").node);
    return t;
}

} // namespace

TEST(wii, product_image_binds_the_hollywood_gpio_controller_at_boot)
{
    result r = boot({"--cmdline", "panic=-1 initcall_debug debug", "--max-instructions", "3000000000"});
    EXPECT_EQ(r.status, 3) << r.err;
    std::string dev = gpio_device();
    EXPECT_TRUE(lines_in_order(r.out, {"calling  gpiolib_dev_init+", "entering initcall level: device\r\n",
                                       "gpio-hlwd " + dev + ": probe of " + dev + " returned 0 after",
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "failed to register")) << r.out;
}

TEST(test_image, gpio_lines_and_edges_made_by_wiisim_on_the_console)
{
    // Line 9 starts high (pulled up); four edges 20 ms apart.
    const unsigned line = 9;
    const unsigned ms[] = {400, 420, 440, 460};
    std::vector<std::string> args = {"--cmdline", "image_test=gpio gpio_test_line=9 gpio_test_edges=4 printk.time=0",
                                     "--max-instructions", "400000000"};
    for (unsigned i = 0; i < 4; i++) {
        args.push_back("--gpio-input");
        args.push_back(std::to_string(ms[i]) + "ms:" + std::to_string(line) + ":" + (i % 2 ? "1" : "0"));
    }
    result r = run_image(VOREL_TEST_ELF, args);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    expect_routines_passed(r, {"gpio"});
    EXPECT_TRUE(has(r.out, "gpio: gpiochip0 32 lines base 512\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "gpio: line 7 driven low reads 0, driven high reads 1\r\n")) << r.out;

    std::regex edge_re("gpio: line 9 (rising|falling) at (\\d+) us\r\n");
    std::vector<std::pair<std::string, unsigned long long>> edges;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), edge_re); it != std::sregex_iterator(); ++it)
        edges.push_back({(*it)[1].str(), std::stoull((*it)[2].str())});
    ASSERT_EQ(edges.size(), 4u) << r.out;
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(edges[i].first, i % 2 ? "rising" : "falling") << i;
        // Taken within a millisecond of the edge (the times are virtual: exact and repeatable).
        unsigned long long at = ms[i] * 1000ull;
        EXPECT_GE(edges[i].second, at) << i;
        EXPECT_LT(edges[i].second, at + 1000) << i;
    }
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(wiisim, gpio_input_values_out_of_range_are_refused)
{
    for (const char *bad : {"1ms:32:0", "1ms:6:2", "soon:6:0", "6:0"}) {
        result r = run_image(VOREL_TEST_ELF, {"--gpio-input", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_TRUE(has(r.err, "option --gpio-input: ")) << bad << r.err;
    }
}
