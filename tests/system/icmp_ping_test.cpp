// ICMP and ping sockets on the console: the product image boots a program as /init that brings
// "lo" up.  With the default group range a ping socket is refused with -EACCES; once the range
// admits every group, three pings of random sizes to 127.0.0.1 come back as echo replies with
// the data sent, a right checksum and the socket's identifier (also its port and listed in
// /proc/net/icmp, whose header line is 127 characters), and InType0, InType8, OutType0 and
// OutType8 each rise by three.  With "lo"'s MTU set to a random M, a ping of 3000-3500 bytes
// comes back whole: ReasmOKs rises by 2 and FragCreates by twice the fragments of one datagram
// (its IP payload over the largest multiple of 8 not above M - 20).  A datagram of protocol 200 injected on "lo" draws a type 3 code
// 2 error, read by a raw ICMP socket, quoting the datagram's header and first 8 bytes.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(icmp_ping, echo_through_ping_sockets_counters_and_protocol_unreachable)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/icmp_ping.cpio", "--cmdline", "panic=-1"});
    std::vector<std::string> want = {"Run /init as init process", "icmp_ping: default group range socket = -13\r\n",
                                     "icmp_ping: ping_group_range written = 1\r\n"};
    for (int i = 1; i <= 3; i++)
        want.push_back("icmp_ping: ping " + std::to_string(i) +
                       " read=whole type=0 code=0 same_data=1 checksum_ok=1 seq=" + std::to_string(i) +
                       " from=127.0.0.1 same_ident=1\r\n");
    for (const char *s : {"icmp_ping: identifier is the port 1, header line 127 chars, listed 1\r\n",
                          "icmp_ping: IcmpMsg InType0+3 InType8+3 OutType0+3 OutType8+3\r\n",
                          "icmp_ping: fragmented ping back whole=1 ReasmOKs+2 FragCreates as computed=1\r\n",
                          "icmp_ping: protocol 200 drew type=3 code=2 quoting_header=1 checksum_ok=1\r\n",
                          "icmp_ping: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"})
        want.push_back(s);
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
