// Control groups run by the test image in wiisim: /sys/kernel/cgroup/features read by path (107
// bytes), two groups made, a counting user program moved between them and frozen: it stops at
// its next return to user space, counts as frozen, counts on after the thaw, and is killed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, a_user_program_moves_between_two_groups_freezes_and_thaws)
{
    std::vector<std::string> args = {"--cmdline", "image_test=cgroup"};
    result r = run_image(VOREL_TEST_ELF, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: cgroup: features 107 bytes\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: cgroup: groups a and b at level 1, 2 descendants\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: cgroup: moved from a to b, counting\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: cgroup: b frozen: 1 frozen task, counter still\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: cgroup: b thawed: counting again\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: cgroup: killed, reaped, groups removed\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: cgroup: ok\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
