// IPv4 socket options, ancillary data and multicast on the console, with UDP sockets on "lo":
// a random TTL reads back, TTL -1 reads "ip_default_ttl" (64), a 1-byte read gives one byte,
// TTL 256 and 0 are -EINVAL (-22), multicast TTL -1 stores 1, a port range with low 2000 above
// high 1000 is -EINVAL, options 16 and 17 are -ENOPROTOOPT (-92) for root; IP options whose length
// byte runs past the buffer are -EINVAL, and a record-route option reads back as it was set.
// A receiver with packet information, TTL and TOS reception gets level-0 messages 8 (index 1,
// 127.0.0.1), 2 (the TTL sent) and 1 (0x10).  A connected sender with extended errors reads from its
// error queue a message of level 0 type 11 with errno 111, origin 2, type 3, code 3; path-MTU
// "do" makes a 4000-byte send over MTU 1500 -EMSGSIZE (-90) and IP_MTU reads 1500.  A socket
// joined to a random 224 group on index 1 is listed in /proc/net/igmp with 1 user under "lo"
// (2 groups, "V3"), receives the group's datagram from a socket bound to 127.0.0.1 whose multicast
// interface is index 1, cannot join again (-EADDRINUSE, -98); blocking 127.0.0.1 filters the next datagram
// and /proc/net/mcfilter shows the source with exclude count 1; the 21st join is -ENOBUFS
// (-105); closing leaves the group.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ip_sockopt, options_ancillary_data_error_queue_and_multicast_on_lo)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ip_sockopt.cpio", "--cmdline", "panic=-1"});
    std::vector<std::string> want = {
        "Run /init as init process",
        "ip_sockopt: ttl set to random reads back 1, length 4\r\n",
        "ip_sockopt: ttl -1 reads 64, ip_default_ttl 64\r\n",
        "ip_sockopt: 1-byte read gives 1 byte(s), value 64, next byte untouched 1\r\n",
        "ip_sockopt: ttl 256 -22, ttl 0 -22\r\n",
        "ip_sockopt: multicast ttl -1 stores 1\r\n",
        "ip_sockopt: port range 2000-1000 -22\r\n",
        "ip_sockopt: options 16 and 17 as root -92 -92\r\n",
        "ip_sockopt: options length past buffer -22, record route 0, read 8 bytes: 7 7 4\r\n",
        "ip_sockopt: ancillary types 8 2 1, index 1, address 127.0.0.1, ttl as sent 1, tos 0x10\r\n",
        "ip_sockopt: error queue level 0 type 11 errno 111 origin 2 type 3 code 3 errqueue flag 1\r\n",
        "ip_sockopt: pmtu do send of 4000 -90, IP_MTU 0 reads 1500\r\n",
        "ip_sockopt: join 0, again -98\r\n",
        "ip_sockopt: /proc/net/igmp lists the group with 1 user 1, lo with 2 groups, querier V3\r\n",
        "ip_sockopt: group datagram received 5 bytes, same 1, from 127.0.0.1 1\r\n",
        "ip_sockopt: block 0, blocked datagram -11, mcfilter lists the source excluded once 1\r\n",
        "ip_sockopt: 20 joins made, the 21st -105\r\n",
        "ip_sockopt: closing left the group 1\r\n",
        "ip_sockopt: ",
        " passed, 0 failed\r\n",
        "reboot: Power down\r\n"};
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
