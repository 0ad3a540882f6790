// Ethtool over generic netlink on the console: the product image boots with a RAM disk whose
// /init resolves the "ethtool" family, reads the fixed string sets with and without strings,
// asks for the link state and link information of "lo" and dumps the link state.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ethtool_nl, the_family_answers_string_sets_and_the_link_state_of_lo)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ethtool_nl.cpio", "--cmdline", "panic=-1"});
    // The fixed sets: ids 4-6 and 8-22 with the lengths of their tables (125 link modes).
    const std::string sets = "4:64 5:3 6:5 8:4 9:125 10:15 11:8 12:19 13:4 14:16 15:3 16:5 17:1 18:22 19:3 20:4 "
                             "21:6 22:1";
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "ethtool: family name=ethtool id valid groups=monitor\r\n",
         "ethtool: strings link mode 0 = 10baseT/Half\r\n",
         "ethtool: strings sets=18 with strings=18 complete=18: " + sets + "\r\n",
         "ethtool: counts sets=18 with strings=0 complete=0: " + sets + "\r\n",
         "ethtool: linkstate lo value=1\r\n", "ethtool: linkinfo lo error=-95\r\n",
         "ethtool: linkinfo without header error=-22 missing=1\r\n",
         "ethtool: linkstate without device error=-22\r\n",
         "ethtool: linkstate dump done=0 lo=1 messages>=1 yes\r\n", "ethtool: ", " passed, 0 failed\r\n",
         "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
