// The IPv4 settings and statistics on the console: the product image boots a program as /init
// that finds every "net/ipv4" setting under /proc/sys with its mode and default, writes good
// and bad values (the bad ones change nothing), and reads /proc/net/snmp, netstat and sockstat.
// Two local port ranges with ends of the same parity log the parity message exactly once.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ipv4_sysctl, settings_defaults_refusals_and_statistics_files)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ipv4_sysctl.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "ipv4_sysctl: 136 of 136 entries listed, 0 unexpected\r\n",
                                       "ipv4_sysctl: modes: 0 differ\r\n", "ipv4_sysctl: inet_peer_threshold ",
                                       "ipv4_sysctl: two equal-parity port ranges written\r\n",
                                       "ipv4_sysctl: port refusals: 32768\t60999\r\n",
                                       "ipv4_sysctl: ping_group_range after 100 10: 1 0\r\n",
                                       "ipv4_sysctl: bounds kept\r\n", "ipv4_sysctl: snmp values start Ip: 2 ",
                                       "ipv4_sysctl: netstat has 135 TcpExt and 18 IpExt names\r\n",
                                       "ipv4_sysctl: sockstat sockets: used ",
                                       "ipv4_sysctl: sockstat TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\r\n",
                                       "ipv4_sysctl: sockstat UDP: inuse 0 mem 0\r\n",
                                       "ipv4_sysctl: sockstat RAW: inuse 0\r\n",
                                       "ipv4_sysctl: sockstat FRAG: inuse 0 memory 0\r\n",
                                       "ipv4_sysctl: sockets used ", "ipv4_sysctl: ", " passed, 0 failed\r\n",
                                       "reboot: Power down\r\n"}))
        << r.out;
    // The parity message once for the two writes.
    const std::string parity = "ip_local_port_range: prefer different parity for start/end values.";
    size_t first = r.out.find(parity);
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(parity, first + 1), std::string::npos) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
