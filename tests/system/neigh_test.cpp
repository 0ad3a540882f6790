// Neighbour requests on the console: the product image has two neighbour tables, IPv4's
// "arp_cache" and IPv6's "ndisc_cache", so a guest /init on a protocol-0 socket sees the table
// dump (type 66, a 4-byte header of family 0) give the two tables and the ARP and ND parameter
// sets of its two devices with IPv4 and IPv6 state, "lo" and the blackhole device, and the entry dump (type
// 30, family 0) end at NLMSG_DONE with nothing before it; a new-neighbour request (28) for
// family 2 on "lo" with a 4-byte destination is made (0), one for family 10 with the same
// 4-byte destination is refused by IPv6's table (-22 "Invalid network address"), while family 7's goes to
// the bridge forwarding database, which wants a 6-byte link-layer address (-22 "invalid
// address"); a delete (29) for family 2 of an entry that does not exist answers -2, a table set
// (67) naming "arp_cache" 0, and a get (30) without the dump flag whose payload is a 4-byte
// header -22 with the get's header text.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(neigh, the_arp_table_answers_and_requests_the_tables_cannot_take_are_refused)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/neigh.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out,
                               {"Run /init as init process", "neigh: table dump family 0 messages=6 end=0\r\n",
                                "neigh: entry dump family 0 messages=0 end=0\r\n",
                                "neigh: new neighbour family 2 on lo = 0 \"\"\r\n",
                                "neigh: new neighbour family 10 on lo = -22 \"Invalid network address\"\r\n",
                                "neigh: new neighbour family 7 on lo = -22 \"invalid address\"\r\n",
                                "neigh: delete neighbour family 2 = -2 \"\"\r\n",
                                "neigh: table set arp_cache = 0 \"\"\r\n",
                                "neigh: get with a 4-byte header = -22 \"Invalid header for neighbor get request\"\r\n",
                                "neigh: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
