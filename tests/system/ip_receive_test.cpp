// IPv4 receive on the console: the product image boots a program as /init that brings "lo" up
// and injects IPv4 frames on it through a packet socket.  A wrong checksum moves InCsumErrors
// and InHdrErrors; version 6, header length 4, a frame below 20 bytes, a total length below the
// header and options running past the header move InHdrErrors; a frame shorter than its total
// length moves InTruncatedPkts; an unknown protocol moves InUnknownProtos (and its
// protocol-unreachable error comes back in as a second datagram), each without a crash.  A
// record-route datagram reaches a raw socket of protocol 253 with 127.0.0.1 in its first slot
// and the pointer at 8; an echo request reaches an unfiltered raw ICMP socket and not one
// filtering type 8, which reads only the echo reply the request drew.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ip_receive, injected_frames_move_their_counters_and_reach_raw_sockets)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ip_receive.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "ip_receive: route_localnet = 2\r\n", "ip_receive: accept_local = 2\r\n",
         "ip_receive: bad checksum sent=1 InReceives+1 InHdrErrors+1 InCsumErrors+1 InTruncatedPkts+0 "
         "InUnknownProtos+0\r\n",
         "ip_receive: version 6 sent=1 InReceives+1 InHdrErrors+1 InCsumErrors+0 InTruncatedPkts+0 "
         "InUnknownProtos+0\r\n",
         "ip_receive: header length 4 sent=1 InReceives+1 InHdrErrors+1 InCsumErrors+0 InTruncatedPkts+0 "
         "InUnknownProtos+0\r\n",
         "ip_receive: short frame sent=1 InReceives+1 InHdrErrors+0 InCsumErrors+0 InTruncatedPkts+1 "
         "InUnknownProtos+0\r\n",
         "ip_receive: below 20 bytes sent=1 InReceives+1 InHdrErrors+1 InCsumErrors+0 InTruncatedPkts+0 "
         "InUnknownProtos+0\r\n",
         "ip_receive: total length below the header sent=1 InReceives+1 InHdrErrors+1 InCsumErrors+0 "
         "InTruncatedPkts+0 InUnknownProtos+0\r\n",
         "ip_receive: options past the header sent=1 InReceives+1 InHdrErrors+1 InCsumErrors+0 "
         "InTruncatedPkts+0 InUnknownProtos+0\r\n",
         "ip_receive: unknown protocol sent=1 InReceives+2 InHdrErrors+0 InCsumErrors+0 InTruncatedPkts+0 "
         "InUnknownProtos+1\r\n",
         "ip_receive: record route read 48 ihl=7 pointer=8 slot=127.0.0.1\r\n", "ip_receive: ICMP filter set = 0\r\n",
         "ip_receive: echo request unfiltered read 36 type=8, filtered read 36 type=0, InDelivers+2\r\n", "ip_receive: ",
         " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
