// The loopback device on the console: the product image boots a program as /init that dumps the
// links over a protocol-0 routing-netlink socket and finds exactly "lo" with index 1, type 772,
// flags 0x8 (down), MTU 65536, operational state 2 and 6-byte zero addresses; gets by index 1
// and by the name "lo" answer the same message, index 2 and the blackhole device's name find no
// device (-19); a child that made a network namespace with unshare finds its own "lo" with
// index 1 and no other device; in both namespaces a local socket binds to "lo" (index 1) and
// reads the name back.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(link_lo, every_namespace_lists_lo_alone_with_index_1_and_sockets_bind_to_it)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/link_lo.cpio", "--cmdline", "panic=-1"});
    const std::string lo = " family=0 index=1 name=lo type=772 flags=0x8 mtu=65536 operstate=2 "
                           "address=6:000000000000 broadcast=6:000000000000\r\n";
    EXPECT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "link: dump" + lo, "link: dump done after 1 links\r\n",
                "link: get index 1" + lo, "link: get index 1 is the dump's message: yes\r\n",
                "link: get name lo" + lo, "link: get name lo is the dump's message: yes\r\n",
                "link: get index 2 error=-19\r\n", "link: get name blackhole_dev error=-19\r\n",
                "link: child dump" + lo, "link: child dump done after 1 links\r\n",
                "link: child bind a local socket to lo = 0 index 1\r\n",
                "link: child bound device = 0 \"lo\" length 3\r\n", "link child: ", " passed, 0 failed\r\n",
                "link: own bind a local socket to lo = 0 index 1\r\n",
                "link: own bound device = 0 \"lo\" length 3\r\n",
                "link: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "blackhole_dev type")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
