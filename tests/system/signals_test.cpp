// Signals, exit and wait run by the test image in wiisim: user programs, children of a kernel
// thread, are reaped by kernel_wait4 with the status their end gave: SIGSEGV for a store to an
// unmapped address, SIGKILL for a spinning loop, a stop and a continue reported as 0x137f and
// 0xffff; a last wait finds no child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, user_programs_are_stopped_continued_killed_and_reaped)
{
    std::vector<std::string> args = {"--cmdline", "image_test=signals"};
    result r = run_image(VOREL_TEST_ELF, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: signals: store to an unmapped address: status 11\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: signals: a loop given SIGKILL: status 9\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: signals: SIGSTOP then SIGCONT: 0x137f then 0xffff\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: signals: last wait -10\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: signals: ok\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
