// UDP over IPv4 on the console: the product image boots a program as /init that brings "lo" up.
// A datagram of random size and contents from an unbound socket reaches a socket bound to a
// random port with the same CRC-32, from 127.0.0.1 and a source port inside the local port range;
// socket(2, 2, 0) has protocol 17; /proc/net/udp (header line 127 characters) lists the bound
// socket as 7F000001:PORT in state 07; a 10-byte read of a longer datagram returns 10 and with
// MSG_TRUNC its length, and FIONREAD gives the next datagram's length.  A connected socket
// sending to a closed port gets -ECONNREFUSED (-111) on its next call while NoPorts and
// OutDestUnreachs each rise by 1; a broadcast to 127.255.255.255 on a port without sockets raises
// IgnoredMulti and draws no error.  Two reuse-port sockets share a port that a third plain one
// cannot bind (-EADDRINUSE, -98).  UDP_SEGMENT 400 with 60000 bytes is -EINVAL (-22) and 65536
// bytes -EMSGSIZE (-90).  A datagram with a wrong checksum injected on "lo" is not read and raises
// InCsumErrors; with the right checksum it is read.  A zero-copy send arrives whole and the
// sender's error queue reports the completion of send 0 (origin 5); 700 bytes spliced from a
// pipe into a connected socket arrive as one datagram.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(udp4, delivery_errors_limits_and_listing)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/udp4.cpio", "--cmdline", "panic=-1"});
    std::vector<std::string> want = {
        "Run /init as init process",
        "udp4: socket(2, 2, 0) protocol = 17\r\n",
        "udp4: datagram same_length=1 same_crc=1 from=127.0.0.1 source_port_in_range=1\r\n",
        "udp4: /proc/net/udp header 127 chars, lists 7F000001:port state 07 = 1\r\n",
        "udp4: FIONREAD first=1 read10=10 read10_trunc_is_length=1 FIONREAD next=1 short_read=10\r\n",
        "udp4: closed port next call = -111 NoPorts+1 OutDestUnreachs+1\r\n",
        "udp4: broadcast sent=20 IgnoredMulti+1 OutDestUnreachs+0 so_error=0\r\n",
        "udp4: reuseport second bind=0 plain third bind=-98\r\n",
        "udp4: UDP_SEGMENT 400 with 60000 bytes = -22, 65536 bytes = -90\r\n",
        "udp4: wrong checksum read=-11 InCsumErrors+1; right checksum read=12\r\n",
        "udp4: zero-copy option=0 sent=1800 same=1 completion origin=5 range=0..0\r\n",
        "udp4: spliced=700 read=700 same=1\r\n",
        "udp4: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"};
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
