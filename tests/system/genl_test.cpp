// Generic netlink on the console: the product image boots with a RAM disk whose /init asks the
// controller for "nlctrl" and "handshake", lists the families, dumps the controller's policies,
// sends malformed requests, asks the handshake family for a request when none is pending and
// joins its "tlshd" group.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(genl, the_controller_resolves_lists_and_describes_families_and_handshake_answers_agents)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/genl.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process",
         // The controller: id 16, version 2, its group "notify" with id 16.
         "genl: nlctrl cmd=1 name=nlctrl id=16 version=2 groups=notify=16\r\n",
         // The handshake family: an allocated id, groups "none" and "tlshd".
         "genl: handshake cmd=1 name=handshake id=", " version=1 groups=none=", " tlshd=",
         "genl: handshake id at least 18\r\n", "genl: nosuch error=-2\r\n",
         // The name decides over the id.
         "genl: id 16 and name handshake cmd=1 name=handshake id=", "genl: id 16 cmd=1 name=nlctrl id=16 version=2",
         "genl: family dump done=0 families=8 nlctrl=1 handshake=1: nlctrl ethtool netdev handshake tcp_metrics SEG6 IOAM6 TASKSTATS\r\n",
         "genl: policy dump done=0 command-policy messages=2 policy messages present others=0\r\n",
         "genl: short message error=-22\r\n", "genl: unknown family error=-2\r\n",
         "genl: unknown command error=-95\r\n",
         // The bad attribute: its offset in the request (16 + 4) and its entry, a 16-bit integer.
         "genl: policy dump with a 4-byte family id error=-22 msg=\"invalid attribute length\" offset=20 "
         "policy-type=3\r\n",
         "genl: handshake accept with nothing pending error=-11\r\n",
         "genl: handshake accept without a class error=-22 missing=2\r\n",
         "genl: handshake done for descriptor 99 error=-9\r\n",
         "genl: handshake done for a socket without request error=-16\r\n", "genl: join tlshd group id = 0\r\n",
         "genl: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
