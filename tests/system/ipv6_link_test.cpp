// IPv6 on a link on the console: the product image boots a program as /init that finds lo's
// all-nodes groups in /proc/net/igmp6, joins ff05::R with one user (a second join -98, a
// non-multicast group -22) and leaves it, lists a two-source filter in /proc/net/mcfilter6 and
// is refused 65 sources (-105), joins anycast 2001:db8:R::77 from two sockets (users 1, then 2)
// and is refused the unicast 2001:db8:R::1 and ff02::1 (-22) and 2001:db9::1 (-99), and reads
// the neighbour-discovery defaults of /proc/sys/net/ipv6/neigh/default.  A multicast address
// on lo is refused without the auto-join flag (-99); with it its group is listed with one user
// until the address is deleted.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ipv6_link, groups_filters_anycast_and_neighbour_defaults)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ipv6_link.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "ipv6_link: igmp6 lo ff02::1 users ", "ipv6_link: join ff05::R = 0 users 1, again = -98, non-multicast = -22, leave = 0, listed after no\r\n",
         "ipv6_link: MCAST_MSFILTER 2 sources = 0, mcfilter6 header as expected, sources listed; 65 sources = -105\r\n",
         "ipv6_link: anycast R::77 = 0 users 1, second socket = 0 users 2; unicast R::1 = -22, ff02::1 = -22, "
         "2001:db9::1 = -99\r\n",
         "ipv6_link: anycast users after closing one socket 1, after both gone\r\n",
         "ipv6_link: multicast address without auto-join = -99 listed no; with it = 0 users 1; deleted = 0 listed "
         "after no\r\n",
         "ipv6_link: neigh/default settings as expected\r\n", "ipv6_link: ", " passed, 0 failed\r\n",
         "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "DIFFER")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
