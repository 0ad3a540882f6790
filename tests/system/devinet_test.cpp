// IPv4 addresses and device configuration on the console: the product image boots a program as
// /init that finds the 33 settings with their defaults in conf/all, conf/default and conf/lo
// (accept_source_route 0 in "all", 1 in "default"; lo's disable_policy 1), sees a
// default/rp_filter write reach lo's never-written value and ip_forward switch "all" and lo
// (and "all" accept_redirects off), reads the netconf attributes of "all" in the order
// 1, 2, 3, 4, 8, 5, 6; then brings lo up and finds exactly 127.0.0.1/8 scope 254 "lo" with
// the local routes 127.0.0.1/32 and 127.0.0.0/8 and the broadcast route 127.255.255.255/32; a
// random 10.x.y.z/L brings its local, prefix and broadcast routes, a second address of the
// subnet is secondary (0x01) with one route, re-adding gives -17 "ipv4: Address already
// assigned", another scope -22 "ipv4: Invalid scope value"; with promote_secondaries 1 the
// secondary survives its primary's deletion as primary; preferred 0 gives a deprecated
// address and lifetimes above 2147483 s read back as at most 2147483.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(devinet, addresses_routes_and_settings_of_lo)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/devinet.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "devinet: conf/all has 33 of 33 settings, 0 other, 0 wrong\r\n",
         "devinet: conf/default has 33 of 33 settings, 0 other, 0 wrong\r\n",
         "devinet: conf/lo has 33 of 33 settings, 0 other, 0 wrong\r\n",
         "devinet: accept_source_route all=0 default=1 lo=1\r\n", "devinet: lo disable_policy=1\r\n",
         "devinet: after default/rp_filter=1 lo/rp_filter=1\r\n",
         "devinet: after ip_forward=1 all/forwarding=1 lo/forwarding=1 all/accept_redirects=0\r\n",
         "devinet: after ip_forward=0 all/forwarding=0 all/accept_redirects=1\r\n",
         "devinet: netconf get -1 type 80 attributes 1,2,3,4,8,5,6\r\n", "devinet: lo up = 0 \"\"\r\n",
         "devinet: lo has 1 address(es)\r\n",
         "devinet: lo address 127.0.0.1/8 scope 254 label \"lo\" flags 0x80\r\n",
         "devinet: route local 127.0.0.1/32 yes, local 127.0.0.0/8 yes, broadcast 127.255.255.255/32 yes\r\n",
         "devinet: add random = 0 \"\"\r\n",
         "devinet: random local route yes, prefix route yes, broadcast route yes\r\n",
         "devinet: add second = 0 \"\"\r\n", "devinet: second flags 0x81, its local route yes, routes added 1\r\n",
         "devinet: add second again = -17 \"ipv4: Address already assigned\"\r\n",
         "devinet: add third with scope link = -22 \"ipv4: Invalid scope value\"\r\n",
         "devinet: add with prefix 33 = -22 \"ipv4: Invalid prefix length\"\r\n",
         "devinet: delete absent = -99 \"ipv4: Address not found\"\r\n", "devinet: delete primary = 0 \"\"\r\n",
         "devinet: after delete primary gone yes, second promoted yes\r\n",
         "devinet: preferred-0 address deprecated yes\r\n",
         "devinet: long lifetimes within 2147483: preferred yes valid yes\r\n", "devinet: ", " passed, 0 failed\r\n",
         "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
