// UDP segmentation offload on the console: the product image boots a program as /init that
// sets "lo" up with MTU 1500.  One UDP_SEGMENT send of S x K random bytes (S 500-1400, K 5-40)
// reaches a bound socket as K datagrams of S bytes, in order, each with the CRC-32 of its slice,
// over IPv4 and over IPv6 (::1);
// a segment larger than the path is -EMSGSIZE (-90), 129 segments and SO_NO_CHECK are -EINVAL
// (-22) while 128 segments arrive.  A boot with "initcall_debug" shows the IPv4 and IPv6
// start-up and the GRE offload registration returning 0.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(udp_gso, a_segmented_send_arrives_as_equal_datagrams_in_order)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/udp_gso.cpio", "--cmdline", "panic=-1"});
    std::vector<std::string> want = {
        "Run /init as init process",
        "udp_gso: IPv4 one send arrived as K datagrams, sizes S=1, CRCs in order=1\r\n",
        "udp_gso: IPv4 limits: segment past the path=-90, 129 segments=-22, 128 segments=12800 (read 128), "
        "SO_NO_CHECK=-22\r\n",
        "udp_gso: IPv6 one send arrived as K datagrams, sizes S=1, CRCs in order=1\r\n",
        "udp_gso: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"};
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    EXPECT_TRUE(has(r.out, "udp_gso: IPv4 S=")) << r.out;
    EXPECT_TRUE(has(r.out, "udp_gso: IPv6 S=")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}

TEST(udp_gso, the_inet_start_up_steps_and_the_gre_offload_return_0)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1"});
    for (const char *fn : {"inet_init", "inet6_init", "gre_offload_init"}) {
        size_t at = r.out.find(std::string("initcall ") + fn + "+");
        ASSERT_NE(at, std::string::npos) << fn << "\n" << r.out;
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
    }
    EXPECT_FALSE(has(r.out, "Cannot add")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
