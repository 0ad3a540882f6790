// The ethtool ioctl interface on the product image: the RAM disk's /init issues SIOCETHTOOL on
// "lo" through a Unix socket and compares the feature words with the netlink features answer of
// the same boot.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ethtool_ioctl, lo_answers_the_link_state_features_and_set_sizes_and_refuses_bad_requests)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ethtool_ioctl.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "ethtool_ioctl: glink lo data=1\r\n",
         // Two blocks; feature 10 is the only one never changeable.
         "ethtool_ioctl: gfeatures rc=0 cmd=0x3a size=2 never=0x400,0x0\r\n",
         // The features string set has one name per feature: 64.
         "ethtool_ioctl: gsset_info rc=0 mask=0x000000010 count=64\r\n", "ethtool_ioctl: unknown command rc=-95\r\n",
         "ethtool_ioctl: sfeatures bit 10 rc=-22\r\n", "ethtool_ioctl: unmapped record rc=-14\r\n",
         // No driver operations for these on "lo"; the write right is checked first.
         "ethtool_ioctl: lo pause eee fec rc=-95,-95,-95\r\n",
         "ethtool_ioctl: netlink features sets=1111\r\n", "ethtool_ioctl: ioctl and netlink features equal=yes",
         "ethtool_ioctl: netlink features set cmd=12 masks=0x0\r\n",
         "ethtool_ioctl: unprivileged sfeatures rc=-1\r\n", "ethtool_ioctl: unprivileged glink data=1\r\n",
         "ethtool_ioctl: unprivileged spause rc=-1\r\n",
         "ethtool_ioctl: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
