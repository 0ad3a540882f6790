// ARP and boot-time IPv4 configuration on the product image, with user/tests/arp_ipconfig.cpp
// as /init: /proc/net/arp holds its header line alone (loopback entries are no-ARP ones and
// are not listed), the table's default and "lo" parameter files hold the table's defaults, the
// ARP ioctls refuse a foreign family, an unknown device and a hardware family not the
// device's, and find no entry on "lo".  A boot with "ip=off" configures nothing; a boot asking
// for a static "eth0" the console lacks waits its rounds for the device, gives up, and /init
// still runs; both leave /proc/net/pnp "#MANUAL" and /proc/net/ipconfig/ntp_servers readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {

std::string initrd() { return std::string(VOREL_WII_USER_DIR) + "/arp_ipconfig.cpio"; }

void expect_manual_pnp(const std::string &out)
{
    EXPECT_TRUE(lines_in_order(out, {"arp_ipconfig: pnp |#MANUAL|", "arp_ipconfig: pnp end"})) << out;
    EXPECT_TRUE(has(out, "arp_ipconfig: ntp_servers open = 0")) << out;
    EXPECT_TRUE(has(out, "arp_ipconfig: done")) << out;
}

} // namespace

TEST(arp_ipconfig, arp_table_files_settings_and_ioctls)
{
    result r = boot({"--initrd", initrd(), "--cmdline", "panic=-1"});
    std::string out = unspliced(r.out);
    ASSERT_TRUE(has(out, "arp_ipconfig: done")) << out;
    EXPECT_EQ(tagged_lines(out, "arp_ipconfig: arp "),
              (std::vector<std::string>{
                  "|IP address       HW type     Flags       HW address            Mask     Device|", "end"}))
        << out;
    struct want {
        const char *name;
        const char *value;
    };
    const want defaults[] = {{"mcast_solicit", "3"},          {"ucast_solicit", "3"},     {"app_solicit", "0"},
                             {"unres_qlen_bytes", "180224"},  {"proxy_qlen", "64"},       {"retrans_time_ms", "1000"},
                             {"base_reachable_time_ms", "30000"}, {"gc_thresh1", "128"},  {"gc_thresh2", "512"},
                             {"gc_thresh3", "1024"},
                             // 1000 and 800 ticks, in hundredths of a second
                             {"locktime", "100"},             {"proxy_delay", "80"}};
    std::vector<std::string> neigh = tagged_lines(out, "arp_ipconfig: neigh ");
    auto shown = [&neigh](const std::string &line) {
        return std::find(neigh.begin(), neigh.end(), line) != neigh.end();
    };
    for (const want &w : defaults) {
        EXPECT_TRUE(shown(std::string("default ") + w.name + " = " + w.value)) << w.name;
        // A device's directory holds its own parameters, not the table's collection thresholds.
        if (std::string(w.name).rfind("gc_thresh", 0) == 0)
            EXPECT_TRUE(shown(std::string("lo ") + w.name + " open -2")) << w.name;
        else
            EXPECT_TRUE(shown(std::string("lo ") + w.name + " = " + w.value)) << w.name;
    }
    EXPECT_TRUE(has(out, "arp_ipconfig: SIOCSARP family 10 = -96")) << out;  // EPFNOSUPPORT
    EXPECT_TRUE(has(out, "arp_ipconfig: SIOCSARP no device = -19")) << out;  // ENODEV
    EXPECT_TRUE(has(out, "arp_ipconfig: SIOCSARP hardware 1 on lo = -22")) << out; // EINVAL
    EXPECT_TRUE(has(out, "arp_ipconfig: SIOCGARP lo = -6")) << out;          // ENXIO
    // Without "ip=" nothing was configured, and nothing was waited for.
    expect_manual_pnp(out);
    std::vector<std::string> up = tagged_lines(out, "arp_ipconfig: uptime ");
    ASSERT_EQ(up.size(), 1u) << out;
    EXPECT_LT(std::stol(up[0]), 11) << out;
}

TEST(arp_ipconfig, ip_off_configures_nothing)
{
    result r = boot({"--initrd", initrd(), "--cmdline", "panic=-1 ip=off"});
    std::string out = unspliced(r.out);
    expect_manual_pnp(out);
    EXPECT_FALSE(has(out, "IP-Config: Complete")) << out;
}

TEST(arp_ipconfig, a_static_device_that_is_missing_is_waited_for_and_given_up)
{
    std::mt19937 rng(std::random_device{}());
    auto octet = [&rng](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
    char a[20], g[20], cmd[160];
    unsigned net0 = octet(1, 126), net1 = octet(0, 255), net2 = octet(0, 255);
    snprintf(a, sizeof(a), "%u.%u.%u.%u", net0, net1, net2, octet(1, 127));
    snprintf(g, sizeof(g), "%u.%u.%u.%u", net0, net1, net2, octet(128, 254));
    snprintf(cmd, sizeof(cmd), "panic=-1 ip=%s::%s:255.255.255.0:wiihost:eth0:off", a, g);
    result r = boot({"--initrd", initrd(), "--cmdline", cmd});
    std::string out = unspliced(r.out);
    SCOPED_TRACE(cmd);
    // No device qualifies (loopback never does): no configuration, and /init runs all the same.
    EXPECT_FALSE(has(out, "IP-Config: Complete")) << out;
    expect_manual_pnp(out);
    // Twelve rounds a second apart passed before /init ran.
    std::vector<std::string> up = tagged_lines(out, "arp_ipconfig: uptime ");
    ASSERT_EQ(up.size(), 1u) << out;
    EXPECT_GE(std::stol(up[0]), 11) << out;
}
