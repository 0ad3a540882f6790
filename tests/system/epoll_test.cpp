// epoll and eventfd on the console: the product image boots with a RAM disk made by
// scripts/mkinitramfs whose /init watches an eventfd edge-triggered while a forked child writes
// 3 to it, prints what the waits and the read returned, two refusals and the per-user watch
// limit of /proc/sys, and powers off.
#include <gtest/gtest.h>

#include <cstdio>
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
    // The boot-time default: 4% of the memory's pages, in bytes, over 104 bytes a watch.  It was
    // computed before the start-up gave back its boot-only memory and the RAM disk, so from
    // slightly fewer pages than sysinfo counts now (within 2%).
    unsigned long totalram = 0, unit = 0, watches = 0;
    size_t at = r.out.find("epoll: totalram=");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(sscanf(r.out.c_str() + at, "epoll: totalram=%lu unit=%lu max_user_watches=%lu", &totalram, &unit,
                     &watches),
              3);
    unsigned long pages = totalram * unit / 4096;
    EXPECT_GT(pages, 0ul);
    EXPECT_LE(watches, pages / 25 * 4096 / 104);
    EXPECT_GE(watches, pages * 98 / 100 / 25 * 4096 / 104);
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
