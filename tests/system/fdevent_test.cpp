// signalfd and timerfd on the console: the product image boots with a RAM disk made by
// scripts/mkinitramfs whose /init reads a blocked SIGUSR1 it sent itself through a signalfd,
// reads a 5 ms periodic timerfd three times, checks the counts against the monotonic clock,
// prints a refused clock, and powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(fdevent, a_signal_read_through_a_signalfd_and_a_periodic_timerfd)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/fdevent.cpio", "--cmdline", "panic=-1"});
    // /init is process 1: the record names signal 10 and its sender, process 1.
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "fdevent: signalfd read=128 signo=10 pid=1 self=1\r\n",
                                       "fdevent: timerfd counts ",
                                       "fdevent: timerfd each>=1=1 sum matches elapsed=1\r\n",
                                       "fdevent: timerfd_create clock 2=-22\r\n", "fdevent: ",
                                       " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
