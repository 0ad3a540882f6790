// IPv6 addresses and routes on the product image: the program run as /init brings "lo" up and
// reports its loopback address line of /proc/net/if_inet6 and its local route; a global address
// 2001:db8:R::1/64 on "lo" (R random) is permanent without probes, with a local route and a
// prefix route in table 254; a second add is -EEXIST; preferred lifetime 0 gives a deprecated
// address; a route via "lo" answers route-get with device 1 and source R::1 (the deprecated R::2
// loses); an unreachable route is placed on "lo" and route-get gives -113; refused requests
// carry their texts; the shared prefix route outlives the first of its two addresses and goes
// with the second; the label dump lists the ten default entries in table order; the settings
// directories of "all", "default" and "lo" exist and "stable_secret" reads -EIO.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ipv6_addrconf, addresses_routes_and_labels_on_lo)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ipv6_addrconf.cpio", "--cmdline", "panic=-1"});
    // Expected values: the address line format and the loopback fields (index 1, /128, host
    // scope 0x10, permanent 0x80), the routes' tables (one main table in this build), route types
    // (2 local, 1 unicast, 7 unreachable), the error numbers and texts, and the default label
    // policy in the order its insertion rule gives (longer prefixes first; an equal length goes
    // before the earlier entry).
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "ipv6_addrconf: newlink lo up = 0 \"\"\r\n",
         "ipv6_addrconf: if_inet6 [00000000000000000000000000000001 01 80 10 80       lo]\r\n",
         "ipv6_addrconf: ::1/128 routes=1 table=254 type=2 oif=1\r\n",
         "ipv6_addrconf: newaddr R::1/64 = 0 \"\"\r\n", "ipv6_addrconf: R::1 flags=0x80\r\n",
         "ipv6_addrconf: if_inet6 R::1 [ 01 40 00 80       lo]\r\n",
         "ipv6_addrconf: R::1/128 routes=1 table=254 type=2 oif=1\r\n",
         "ipv6_addrconf: R::/64 routes=1 table=254 type=1 oif=1\r\n",
         "ipv6_addrconf: newaddr R::1/64 again = -17 \"ipv6: address already assigned\"\r\n",
         "ipv6_addrconf: newaddr R::2/64 preferred 0 = 0 \"\"\r\n", "ipv6_addrconf: R::2 deprecated=yes\r\n",
         "ipv6_addrconf: newaddr prefix length 129 = -22 \"ipv6: Invalid prefix length\"\r\n",
         "ipv6_addrconf: newaddr without address = -22 \"\"\r\n",
         "ipv6_addrconf: newaddr preferred above valid = -22 \"ipv6: address lifetime invalid\"\r\n",
         "ipv6_addrconf: newaddr on device 77 = -19 \"ipv6: Unable to find the interface\"\r\n",
         "ipv6_addrconf: newroute R:1::/64 dev lo = 0 \"\"\r\n", "ipv6_addrconf: R:1::/64 routes=1 table=254\r\n",
         "ipv6_addrconf: get R:1::5 err=0 oif=1 source_is_R::1=yes\r\n",
         "ipv6_addrconf: newroute unreachable R:2::/64 = 0 \"\"\r\n",
         "ipv6_addrconf: R:2::/64 routes=1 type=7 oif=1\r\n", "ipv6_addrconf: get R:2::9 err=-113\r\n",
         "ipv6_addrconf: newroute via our own address = -22 \"Gateway can not be a local address\"\r\n",
         "ipv6_addrconf: newroute destination length 129 = -22 \"Invalid prefix length\"\r\n",
         "ipv6_addrconf: newroute on device 77 = -19 \"\"\r\n",
         "ipv6_addrconf: deladdr R::1/64 = 0 \"\"\r\n",
         "ipv6_addrconf: after deleting R::1 prefix routes=1\r\n", "ipv6_addrconf: deladdr R::2/64 = 0 \"\"\r\n",
         "ipv6_addrconf: after deleting R::2 prefix routes=0 host routes=0\r\n",
         "ipv6_addrconf: deladdr R::1/64 again = -99 \"ipv6: address not found\"\r\n",
         "ipv6_addrconf: label 0000:0000:0000:0000:0000:0000:0000:0001/128 0\r\n",
         "ipv6_addrconf: label 0000:0000:0000:0000:0000:0000:0000:0000/96 3\r\n",
         "ipv6_addrconf: label 0000:0000:0000:0000:0000:ffff:0000:0000/96 4\r\n",
         "ipv6_addrconf: label 2001:0000:0000:0000:0000:0000:0000:0000/32 6\r\n",
         "ipv6_addrconf: label 2001:0010:0000:0000:0000:0000:0000:0000/28 7\r\n",
         "ipv6_addrconf: label 3ffe:0000:0000:0000:0000:0000:0000:0000/16 12\r\n",
         "ipv6_addrconf: label 2002:0000:0000:0000:0000:0000:0000:0000/16 2\r\n",
         "ipv6_addrconf: label fec0:0000:0000:0000:0000:0000:0000:0000/10 11\r\n",
         "ipv6_addrconf: label fc00:0000:0000:0000:0000:0000:0000:0000/7 5\r\n",
         "ipv6_addrconf: label 0000:0000:0000:0000:0000:0000:0000:0000/0 1\r\n", "ipv6_addrconf: 10 labels\r\n",
         "ipv6_addrconf: newaddrlabel prefix length 129 = -22 \"\"\r\n",
         "ipv6_addrconf: newaddrlabel label 0xffffffff = -22 \"\"\r\n",
         "ipv6_addrconf: /proc/sys/net/ipv6/conf/all/forwarding = 0\r\n",
         "ipv6_addrconf: /proc/sys/net/ipv6/conf/default/forwarding = 0\r\n",
         "ipv6_addrconf: /proc/sys/net/ipv6/conf/lo/forwarding = 0\r\n",
         "ipv6_addrconf: read lo stable_secret = -5\r\n", "ipv6_addrconf: write not-an-address = -5\r\n",
         "ipv6_addrconf: write addr_gen_mode 4 = -22\r\n", "ipv6_addrconf: ", " passed, 0 failed\r\n",
         "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
