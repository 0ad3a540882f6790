// Link changes on the console: the product image boots a program as /init that brings "lo" up
// with a new-link request for index 1 (flags and change mask IFF_UP) while a group-1 listener
// hears the link event with IFF_UP; a get then reads the up (0x1) and running (0x40) flags and
// an operational state other than down (2); deleting "lo" gives -95; a new link of the kind
// "foo" gives -95 "Unknown device type" after exactly one module request "rtnl-link-foo" (the
// same program answers as /sbin/modprobe); requests outside the link policy give the policy's
// error and text and leave the MTU and flags alone; after setuid(1000) (in a child) change requests give -1
// (-EPERM) and no module is requested.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(link_set, lo_goes_up_by_request_and_refusals_change_nothing)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/link_set.cpio", "--cmdline", "panic=-1"});
    const std::string lo_up = "flags=0x10049 mtu=65536\r\n";
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "link_set: newlink index 1 up = 0 \"\"\r\n",
         "link_set: listener heard type 16 for index 1 with IFF_UP\r\n",
         "link_set: getlink index 1 up=1 running=1 operstate_not_down=yes mtu=65536\r\n",
         "link_set: dellink index 1 = -95 \"\"\r\n", "link_set: dellink name lo = -95 \"\"\r\n",
         "link_set: modprobe asked for rtnl-link-foo\r\n",
         "link_set: newlink kind foo = -95 \"Unknown device type\"\r\n",
         "link_set: setlink gso_max_size 288 = -34 \"integer out of range\"\r\n",
         "link_set: setlink protodown reason value of 2 bytes = -34 \"Attribute failed policy validation\"\r\n",
         "link_set: setlink link info nest of 2 bytes = -34 \"Attribute failed policy validation\"\r\n",
         "link_set: setlink mtu of 2 bytes = -34 \"Attribute failed policy validation\"\r\n",
         "link_set: newlinkprop with bytes after the last attribute = -22 \"bytes leftover after parsing "
         "attributes\"\r\n",
         "link_set: after the refused requests lo " + lo_up,
         "link_set: as uid 1000 newlink index 1 down = -1 \"\"\r\n",
         "link_set: as uid 1000 newlink kind bar = -1 \"\"\r\n",
         "link_set: as uid 1000 setlink mtu 1500 = -1 \"\"\r\n", "link_set: as uid 1000 lo " + lo_up,
         "link_set child: ", " passed, 0 failed\r\n", "link_set: ", " passed, 0 failed\r\n",
         "reboot: Power down\r\n"}))
        << r.out;
    // One module request, for the kind foo alone.
    size_t first = r.out.find("modprobe asked for rtnl-link-foo");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("modprobe asked for", first + 1), std::string::npos) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
