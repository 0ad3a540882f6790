// XDP attachment on the console: the product image boots a program as /init that sends
// link-change requests for "lo" with the XDP attribute.  Naming a program descriptor gives -95
// (no program can be loaded), two mode flags give -22 with "Only one XDP mode flag can be
// set", an XDP descriptor attribute of 2 bytes gives the policy's -34 and text, a detach with
// the replace flag gives 0, and a get of "lo" reports the attach mode 0 (none) as the only
// attribute of its XDP nest.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(xdp_attach, requests_on_lo_are_refused_or_find_nothing_attached)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/xdp_attach.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "xdp_attach: setlink lo xdp fd 3 = -95 \"\"\r\n",
                "xdp_attach: setlink lo xdp fd -1 flags 0x6 = -22 \"Only one XDP mode flag can be set\"\r\n",
                "xdp_attach: setlink lo xdp fd of 2 bytes = -34 \"Attribute failed policy validation\"\r\n",
                "xdp_attach: setlink lo xdp detach with replace = 0 \"\"\r\n",
                "xdp_attach: getlink lo xdp attached=0 attributes=1\r\n", "xdp_attach: ", " passed, 0 failed\r\n",
                "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
