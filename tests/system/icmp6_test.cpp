// ICMPv6 on the console: the product image boots a program as /init that brings "lo" up and
// admits ping sockets.  /proc/net/icmp6 shows its header; pings of random sizes to ::1 come back
// as type 129 with the data, sequence and the socket's identifier, and Icmp6InEchos and
// Icmp6OutEchoReplies rise by the pings; with "lo" at a random MTU of 1400-1500 a 3000-byte ping
// comes back whole and Ip6ReasmOKs rises by 2; a datagram of next header 200 to ::1 draws a
// parameter problem of code 1 pointing at byte 6, quoting the datagram, read by an ICMPv6 raw
// socket; a "packet too big" for an address routed via "lo" with a random MTU of 1280-1399 makes
// route-get report that MTU and an expiry of about 600 s, and one of 1279 changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(icmp6, echo_reassembly_parameter_problem_and_path_mtu_on_lo)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/icmp6.cpio", "--cmdline", "panic=-1"});
    std::vector<std::string> want = {
        "Run /init as init process",
        "icmp6: ping socket before the group range = -13, after = made\r\n",
        "icmp6: /proc/net/icmp6 header as expected\r\n",
        "icmp6: ping of random bytes read=whole type=129 code=0 same_data=1 seq_kept=1 same_ident=1 from=::1\r\n",
        "icmp6: all pings answered, Icmp6InEchos +pings, Icmp6OutEchoReplies +pings\r\n",
        "icmp6: ping of 3000 bytes read=whole type=129 code=0 same_data=1 seq_kept=1 same_ident=1 from=::1\r\n",
        "icmp6: lo at a random MTU 1400-1500: 3000-byte ping back whole, Ip6ReasmOKs +2\r\n",
        "icmp6: next header 200 drew type=4 code=1 pointer=6 quoting_datagram=1\r\n",
        "icmp6: route to 2001:db8:R::/64 via lo = 0\r\n",
        "icmp6: before: mtu none expires none\r\n",
        "icmp6: too big with a random MTU 1280-1399: route-get mtu that MTU, expires about 600 s\r\n",
        "icmp6: too big with 1279: route-get mtu none, expires none\r\n",
        "icmp6: ",
        " passed, 0 failed\r\n",
        "reboot: Power down\r\n"};
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
