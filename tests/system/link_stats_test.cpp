// Link statistics on the console: the product image boots a program as /init that asks for the
// counters of "lo" (index 1) with filter mask 1 and gets exactly attribute 1 with the 200-byte
// record the link message carries too; a statistics dump lists "lo" alone; a zero mask, a short
// header, unclean headers of a strict socket, index 0 and an unknown index get their errors and
// texts; the offloaded layer-3 statistics switched on twice succeed twice and are announced
// once on group 36; a forwarding-database add on "lo" is refused as "lo" is no Ethernet device.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(link_stats, lo_counters_dump_errors_offload_switch_and_fdb_refusal)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/link_stats.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process",
         "stats: get index 1 mask 1: type=92 family=0 index=1 mask=0x1 attrs=1 [1:200]\r\n",
         "stats: the record is the link message's counters: yes\r\n",
         "stats: dump index 1 flags 0x2 attrs=1 [1:200]\r\n", "stats: dump done after 1 devices, status 0\r\n",
         "stats: dump device 1 is \"lo\"\r\n",
         "stats: get mask 0 error=-22 \"Filter mask must be set for stats get\"\r\n",
         "stats: dump mask 0 error=-22 \"Filter mask must be set for stats dump\"\r\n",
         "stats: short header error=-22 \"Invalid header for stats dump\"\r\n",
         "stats: get index 0 error=-22 \"\"\r\n", "stats: get index 99 error=-19 \"\"\r\n",
         "stats: strict pad error=-22 \"Invalid values in header for stats dump request\"\r\n",
         "stats: strict mask 32 error=-22 \"Invalid stats requested through filter mask\"\r\n",
         "stats: strict dump index 1 error=-22 \"Invalid values in header for stats dump request\"\r\n",
         "stats: set l3 on = 0, again = 0, group 36 heard 1 (mask 0x8)\r\n", "stats: set l3 off = 0\r\n",
         "fdb: add self on lo error=-22 \"FDB add only supported for Ethernet devices\"\r\n",
         "link stats: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
