// Network namespaces on the console: the product image boots a program as /init that reads its
// network namespace link, refuses sysctl writes out of range, and forks a child that unshares
// a namespace of its own: another link number, its own /proc/net/stat and "net/core" settings
// (somaxconn written there leaves the parent's alone; the global wmem_max shown read-only), a
// second namespace refused past the user's limit of one, setns refused without the right and
// for another kind's file, then back into process 1's namespace.  Once the child's namespace
// was cleaned up a new one can be made again.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

TEST(netns, a_child_unshares_a_network_namespace_with_its_own_settings_and_joins_the_initial_one_again)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/netns.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "netns: initial link net:[4026531833]\r\n",
                "netns: initial /proc/net/stat is a directory\r\n",
                "netns: write 0 to dev_weight = -22, value 64\r\n",
                "netns: write 18 to max_skb_frags = -22, value 17\r\n",
                "netns: write 1999 to netdev_budget_usecs = -22, value 2000\r\n",
                "netns: initial wmem_max write = 8\r\n", "netns: child unshare(CLONE_NEWNET) = 0\r\n",
                "another namespace\r\n", "netns: child somaxconn 4096\r\n",
                "netns: child somaxconn after writing 1024: 1024\r\n",
                "netns: child wmem_max 4194304, write -13\r\n", "netns: child /proc/net/stat is a directory\r\n",
                "netns: a grandchild's unshare past the limit fails with -28\r\n",
                "netns: setns without CAP_SYS_ADMIN = -1\r\n", "netns: setns(uts file, CLONE_NEWNET) = -22\r\n",
                "netns: setns(/proc/1/ns/net) = 0, link net:[4026531833]\r\n", "netns child: ",
                " passed, 0 failed\r\n", "netns: child exit status 0\r\n", "netns: parent somaxconn 4096\r\n",
                "netns: after the child's exit a new namespace is made: 0\r\n", " passed, 0 failed\r\n",
                "reboot: Power down"}))
        << r.out;
    // The child's link names another namespace file.
    std::smatch link;
    ASSERT_TRUE(std::regex_search(r.out, link, std::regex("netns: child link net:\\[([0-9]+)\\]"))) << r.out;
    EXPECT_NE(link[1], "4026531833");
    EXPECT_EQ(r.out.find("Kernel panic"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("data points to"), std::string::npos) << r.out;
}
