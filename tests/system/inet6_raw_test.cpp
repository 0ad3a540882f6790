// Raw IPv6 sockets on the console: the product image boots a program as /init that refuses an
// odd checksum offset (-22) and takes -1 (read back as -1); refuses binds to fe80::1 without a
// scope id (-22), with a 23-byte address (-22) and to ::ffff:10.0.0.1 (-99) and a socket of
// protocol 256 (-22); finds its socket bound to ::1 in /proc/net/raw6 with local port 00FD;
// sends random bytes to ::1 over a raw socket of next header 253 and reads them back from ::1,
// a packet socket on lo seeing the header (version 6, payload length, next header 253, hop
// limit 64, ::1 both ways) out and back in; moves Ip6OutRequests and Ip6InDelivers by the
// datagrams it sent; injects on lo a frame whose payload length runs past its data (counted
// as truncated, not as a header error) and one to ff00::1 (a header error); and with lo's MTU
// at a random value between 1280 and 1500 sees a 3000-byte send leave as the fragments RFC
// 8200 gives for that MTU, all with one identification.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(inet6_raw, raw_ipv6_sockets_and_the_ipv6_path_on_lo)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/inet6_raw.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process",
         "raw6: IPV6_CHECKSUM 3 = -22, -1 = 0, read back 0 -1\r\n",
         "raw6: bind fe80::1 without scope = -22, 23 bytes = -22, ::ffff:10.0.0.1 = -99; socket(10, 3, 256) = -22\r\n",
         "raw6: /proc/net/raw6 header as expected, bound socket listed\r\n",
         "raw6: read back the same bytes, from ::1\r\n",
         "raw6: frame out: version 6 payload length ",
         " next header 253 hop limit 64 as expected\r\n",
         "raw6: frame in: version 6 payload length ",
         " next header 253 hop limit 64 as expected\r\n",
         "raw6: 2 frames seen on lo, 2 as expected\r\n",
         "Ip6OutRequests +", "read\r\n",
         "raw6: injected payload length past the data (", "): truncated +1, header errors +0\r\n",
         "raw6: injected to ff00::1 (", "): header errors +1, truncated +0\r\n",
         " as computed, one identification\r\n",
         "inet6_raw: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "DIFFERS")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
