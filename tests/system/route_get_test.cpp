// IPv4 route-get requests on the product image: a program as /init brings "lo" up with
// 10.20.0.1/32, adds 10.30.0.0/16 and 10.40.0.0/16 via "lo" and asks for routes: 127.0.0.1 is
// a local route (type 2) on device 1 in table 255, a destination in either prefix a unicast
// route (type 1) on device 1 from 10.20.0.1 in table 254 with the destination echoed, and a
// destination without a route -101.  Then the "net/ipv4/route" settings with their defaults,
// "flush" (reading fails, writing works), a refused min_pmtu, /proc/net/rt_cache (its
// 127-column header alone) and /proc/net/stat/rt_cache (its header and one line of 17
// hexadecimal words).  Reading the write-only "flush" is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(route_get, answers_settings_and_proc_files)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/route_get.cpio", "--cmdline", "panic=-1"});
    std::string out = unspliced(r.out);
    ASSERT_TRUE(has(out, "route_get: newlink lo up = 0")) << out;
    ASSERT_TRUE(has(out, "route_get: newaddr 10.20.0.1/32 on lo = 0")) << out;
    ASSERT_TRUE(has(out, "route_get: newroute 0a1e0000/16 via lo = 0")) << out;
    ASSERT_TRUE(has(out, "route_get: newroute 0a280000/16 via lo = 0")) << out;

    std::vector<std::string> gets = tagged_lines(out, "route_get: get ");
    ASSERT_EQ(gets.size(), 4u) << out;
    struct want {
        unsigned prefix, mask;
        int err;
        unsigned type, src, table;
    } wants[] = {
        {0x7f000001, 0xffffffff, 0, 2, 0x7f000001, 255},
        {0x0a1e0000, 0xffff0000, 0, 1, 0x0a140001, 254},
        {0x0a280000, 0xffff0000, 0, 1, 0x0a140001, 254},
        {0x0a320001, 0xffffffff, -101, 0, 0, 0},
    };
    for (size_t i = 0; i < 4; i++) {
        const std::string &l = gets[i];
        unsigned dst, type = 0, dev = 0, src = 0, echoed = 0, table = 0, htable = 0;
        int err;
        int n = sscanf(l.c_str(), "%x = %d type %u dev %u src %x dst %x table %u header table %u", &dst, &err, &type,
                       &dev, &src, &echoed, &table, &htable);
        ASSERT_GE(n, 2) << l;
        EXPECT_EQ(dst & wants[i].mask, wants[i].prefix) << l;
        EXPECT_EQ(err, wants[i].err) << l;
        if (wants[i].err)
            continue;
        ASSERT_EQ(n, 8) << l;
        EXPECT_EQ(type, wants[i].type) << l;
        EXPECT_EQ(dev, 1u) << l;
        EXPECT_EQ(src, wants[i].src) << l;
        EXPECT_EQ(echoed, dst) << l;
        EXPECT_EQ(table, wants[i].table) << l;
        EXPECT_EQ(htable, wants[i].table) << l;
    }

    const char *settings[][2] = {
        {"gc_thresh", "-1"},        {"max_size", "2147483647"}, {"gc_min_interval_ms", "500"}, {"gc_timeout", "300"},
        {"redirect_load", "20"},    {"redirect_number", "9"},   {"redirect_silence", "20480"}, {"error_cost", "1000"},
        {"error_burst", "5000"},    {"gc_elasticity", "8"},     {"min_pmtu", "552"},           {"mtu_expires", "600"},
        {"min_adv_mss", "256"},
    };
    for (auto &s : settings) {
        std::string line = std::string("route_get: sysctl ") + s[0] + " = " + s[1] + " (";
        EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    }
    // "flush" is write-only (mode 0200): opening it for reading is refused before its handler,
    // whose -EINVAL for a read the hosted tests show.
    EXPECT_TRUE(has(out, "route_get: read flush = -13")) << out;
    EXPECT_TRUE(has(out, "route_get: write flush = 2")) << out;
    EXPECT_TRUE(has(out, "route_get: write min_pmtu 67 = -22")) << out;
    EXPECT_TRUE(has(out, "route_get: min_pmtu after = 552")) << out;

    // /proc/net/rt_cache: the header padded to 127 columns, and nothing else.
    std::string header = "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef"
                         "\tHHUptod\tSpecDst";
    header.resize(127, ' ');
    EXPECT_TRUE(has(out, "route_get: rt_cache bytes 128 lines 1")) << out;
    EXPECT_TRUE(has(out, "route_get: rt_cache [" + header)) << out;

    std::vector<std::string> stat = tagged_lines(out, "route_get: stat line [");
    ASSERT_EQ(stat.size(), 2u) << out;
    EXPECT_EQ(stat[0], "entries  in_hit   in_slow_tot in_slow_mc in_no_route in_brd   in_martian_dst in_martian_src "
                       "out_hit  out_slow_tot out_slow_mc gc_total gc_ignored gc_goal_miss gc_dst_overflow "
                       "in_hlist_search out_hlist_search]");
    unsigned w[17];
    char tail[4] = "";
    int n = sscanf(stat[1].c_str(), "%8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x%1s", &w[0], &w[1],
                   &w[2], &w[3], &w[4], &w[5], &w[6], &w[7], &w[8], &w[9], &w[10], &w[11], &w[12], &w[13], &w[14], &w[15],
                   &w[16], tail);
    EXPECT_EQ(n, 18) << stat[1];
    EXPECT_STREQ(tail, "]") << stat[1];
    EXPECT_EQ(w[1], 0u) << "in_hit is not counted";
    EXPECT_GE(w[9], 2u) << "out_slow_tot counts the route-get answers' output routes";
    for (int k = 11; k < 17; k++)
        EXPECT_EQ(w[k], 0u) << k;
    EXPECT_TRUE(has(out, "route_get: ")) << out;
    EXPECT_TRUE(has(out, " passed, 0 failed")) << out;
}
