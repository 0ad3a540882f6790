// /dev/console after a session on the console's line ends, in wiisim: the product image runs
// user/tests/console_hangup.cpp as /init; its child makes a session on the USB Gecko line, takes
// the line as controlling terminal and exits, and the program's /dev/console descriptors still
// print.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(console_hangup, console_descriptors_print_after_the_lines_session_leader_exits)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/console_hangup.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "console_hangup: the child leads a session on the line\r\n",
                                       "console_hangup: descriptor 1 still prints\r\n",
                                       "console_hangup: descriptor 2 still prints\r\n",
                                       "console_hangup: the line opens again\r\n", "console_hangup: ",
                                       " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
