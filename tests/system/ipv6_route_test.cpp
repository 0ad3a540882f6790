// IPv6 settings and statistics on the console: the product image boots a program as /init that
// reads the "net/ipv6" and "net/ipv6/route" entries at their defaults, has writes out of range
// refused with the value kept, writes the 64-bit IOAM id, flushes through the write-only
// "flush", reads /proc/net/rt6_stats, /proc/net/ipv6_route with the null route, "snmp6" and
// "sockstat6", and has a child's new namespace show its own copies at the defaults.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(ipv6_route, the_ipv6_settings_routing_statistics_and_counters_show_their_defaults_and_bounds)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ipv6_route.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "ipv6: ipv6/bindv6only = 0\r\n", "ipv6: ipv6/flowlabel_consistency = 1\r\n",
         "ipv6: ipv6/auto_flowlabels = 1\r\n", "ipv6: ipv6/idgen_retries = 3\r\n",
         "ipv6: ipv6/max_dst_opts_number = 8\r\n", "ipv6: ipv6/fib_multipath_hash_fields = 7\r\n",
         "ipv6: ipv6/ioam6_id = 16777215\r\n", "ipv6: ipv6/ioam6_id_wide = 72057594037927935\r\n",
         "ipv6: ipv6/route/max_size = 2147483647\r\n", "ipv6: ipv6/route/gc_thresh = 1024\r\n",
         "ipv6: ipv6/route/gc_timeout = 60\r\n", "ipv6: ipv6/route/gc_interval = 30\r\n",
         "ipv6: ipv6/route/gc_elasticity = 9\r\n", "ipv6: ipv6/route/mtu_expires = 600\r\n",
         "ipv6: ipv6/route/min_adv_mss = 1220\r\n", "ipv6: ipv6/route/gc_min_interval_ms = 500\r\n",
         "ipv6: ipv6/mld_max_msf = 64\r\n", "ipv6: ipv6/mld_qrv = 2\r\n",
         "ipv6: write 4 to auto_flowlabels = -22, value 1\r\n", "ipv6: write 8 to flowlabel_reflect = -22, value 0\r\n",
         "ipv6: write 0 to fib_multipath_hash_fields = -22, value 7\r\n",
         "ipv6: write 72057594037927936 to ioam6_id_wide = -22, value 72057594037927935\r\n",
         "ipv6: ioam6_id_wide after writing 2^32: 4294967296\r\n",
         "ipv6: ioam6_id_wide write 2^56-1 = 18, value 72057594037927935\r\n", "ipv6: route/flush mode 200\r\n",
         "ipv6: route/flush write = 2, read = -13\r\n", "ipv6: rt6_stats 0000 0000 0000 0000 0000 ",
         "ipv6: ipv6_route 00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
         "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\r\n",
         "ipv6: snmp6 78 lines, Icmp6InEchos 0, Icmp6OutEchos 0\r\n", "ipv6: sockstat6\r\n", "TCP6: inuse 0\r\n",
         "FRAG6: inuse 0 memory 0\r\n", "ipv6: dev_snmp6 is a directory\r\n", "ipv6: child unshare(CLONE_NEWNET) = 0\r\n",
         "ipv6: child auto_flowlabels 1\r\n", "ipv6: child rt6_stats 0000 0000 0000 0000 0000 ", "ipv6 child: ", " passed, 0 failed\r\n",
         "ipv6: child exit status 0\r\n", "ipv6: parent auto_flowlabels 2, bindv6only 0\r\n", "ipv6: ",
         " passed, 0 failed\r\n", "reboot: Power down"}))
        << r.out;
    EXPECT_EQ(r.out.find("Kernel panic"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
}
