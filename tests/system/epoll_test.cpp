// epoll and eventfd on the console: the product image boots with a RAM disk made by
// scripts/mkinitramfs whose /init watches an eventfd edge-triggered while a forked child writes
// 3 to it, prints what the waits and the read returned and two refusals, and powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(epoll, an_edge_triggered_eventfd_written_by_a_child_is_reported_once_then_read)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/epoll.cpio", "--cmdline", "panic=-1"});
    // The item's events are in (0x1) with the edge flag: the wait reports in alone, the data
    // word unchanged and the record's padding untouched.
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "epoll: wait=1 events=0x1 data=0x1122334455667788 pad=0xa5a5a5a5\r\n",
                                       "epoll: second wait=0\r\n", "epoll: read=8 value=3\r\n",
                                       "epoll: ctl fd 99=-9\r\n", "epoll: eventfd2 flag 0x2=-22\r\n",
                                       "epoll: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}));
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
