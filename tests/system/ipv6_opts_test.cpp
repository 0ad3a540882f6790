// IPv6 options on the console: the product image boots a program as /init that injects frames
// on lo with hop-by-hop headers for ::1 (seven Pad1 bytes, an option and a PadN delivered; a
// lone PadN delivered; fourteen Pad1 bytes dropped as a header error), refuses a unicast hop
// limit of 256 and an MTU of 1279 (-22) and takes 255 and 1280, refuses IPV6_V6ONLY on a bound
// socket (-22), refuses a 31-byte flow-label request and action 7 (-22), leases a random label
// and finds /proc/net/ip6_flowlabel's header and the lease.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ipv6_opts, hop_by_hop_padding_level_41_options_and_flow_labels)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ipv6_opts.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process",
         "ipv6_opts: hop-by-hop 7 Pad1, an option, PadN: delivered, header errors +0 as expected\r\n",
         "ipv6_opts: hop-by-hop PadN: delivered, header errors +0 as expected\r\n",
         "ipv6_opts: hop-by-hop 14 Pad1: dropped, header errors +1 as expected\r\n",
         "ipv6_opts: IPV6_UNICAST_HOPS 256 = -22, 255 = 0, read back 255\r\n",
         "ipv6_opts: IPV6_MTU 1279 = -22, 1280 = 0\r\n",
         "ipv6_opts: IPV6_V6ONLY on a bound socket = -22\r\n",
         "ipv6_opts: IPV6_FLOWLABEL_MGR short = -22, action 7 = -22, lease label 0 = 0, got a non-zero label\r\n",
         "ipv6_opts: /proc/net/ip6_flowlabel header as expected, lease listed\r\n",
         "ipv6_opts: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "DIFFERS")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
