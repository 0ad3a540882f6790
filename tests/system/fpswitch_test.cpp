// Switching on the console.  Lazy floating point: the test image's routine runs two user
// programs that use the FPU and one that does not, switched by the decrementer's tick, and
// checks every task's FP state (both paired-single halves, FPSCR, the GQRs) and FP exception
// mode at the end.  The register switch: two kernel threads check r13-r31, CR and SPRG3 after
// every switch back.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

TEST(fpswitch, fp_tasks_keep_their_state_over_tick_switches_and_a_task_without_fp_never_loads_it)
{
    // About 82 million instructions: three programs of 12 million rounds.
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "150000000", "--cmdline", "image_test=fpswitch"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("image-test: fpswitch: ok\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("image-test: 1 passed, 0 failed\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fpswitch: task A: kept, FE 900\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fpswitch: task B: kept, FE 100\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fpswitch: task C: kept, FE 000\r\n"), std::string::npos) << r.out;

    // The tick came once a millisecond of virtual time while the tasks ran.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("fpswitch: ([0-9]+) ticks in ([0-9]+) ms\r\n"))) << r.out;
    long ticks = std::stol(m[1].str()), ms = std::stol(m[2].str());
    EXPECT_GE(ms, 50);
    EXPECT_LE(std::labs(ticks - ms), 1);
    // The time base registered as the clocksource with the core's conversion at 60.75 MHz.
    EXPECT_NE(r.out.find("clocksource: timebase mult[83afef2] shift[23] registered\r\n"), std::string::npos) << r.out;
}

TEST(fpswitch, two_kernel_threads_keep_their_registers_and_sprg3_over_many_switches)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=switch_keep"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("image-test: switch_keep: ok\r\n"), std::string::npos) << r.out;
    std::regex line("switch_keep: 500 rounds, bad round 0, bad SPRG3 0, bad r13 0\r\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), line), std::sregex_iterator()), 2) << r.out;
}
