// The memory figures in wiisim: the product image runs user/tests/counters.cpp as /init, which
// forks and reaps 500 processes and compares /proc/meminfo's KernelStack before and after, then
// compares every figure of /proc/meminfo and /proc/vmstat that counts what is in use across a
// few hundred processes, pipes, mappings and files made and taken down.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(counters, the_figures_of_what_is_in_use_come_back_after_work_that_ends)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/counters.cpio", "--cmdline", "panic=-1",
                     "--max-instructions", "4000000000"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "counters: KernelStack before ",
                                       "counters: figures checked\r\n", "counters: ", " passed, 0 failed\r\n",
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "did not come back")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
