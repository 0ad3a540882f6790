// Namespace files and pidfds on the console: the product image boots a program as /init that
// reads its "ns" links, opens the UTS namespace file and asks its type, and follows a forked
// child's pidfd through the child's exit and reaping.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

TEST(pidfd, ns_links_name_the_namespace_file_and_a_childs_pidfd_reports_its_exit)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/pidfd.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_TRUE(lines_in_order(r.out, {"Run /init as init process", "pidfd: uts link uts:[",
                                       "pidfd: pid_for_children link pid:[", "pidfd: uts file inode ",
                                       "pidfd: uts file type 0x4000000\r\n", "pidfd: child running polls 0x0\r\n",
                                       "pidfd: child reaped polls 0x51\r\n",
                                       "pidfd: reaped child info mask 0xc exit code 0x700\r\n",
                                       "pidfd: setns(child's uts file, CLONE_NEWNET) = -22\r\n",
                                       "pidfd: setns(child's uts file, 0) = 0, nodename child\r\n",
                                       "pidfd: back through its own uts file, nodename (none)\r\n",
                                       "pidfd: setns(child's pidfd, CLONE_NEWUTS) = 0, nodename child\r\n",
                                       "pidfd: pidfd_open(99999) = -3\r\n", " passed, 0 failed\r\n",
                                       "reboot: Power down"}))
        << r.out;
    // The link's number is the opened file's inode number.
    std::smatch link, ino;
    ASSERT_TRUE(std::regex_search(r.out, link, std::regex("pidfd: uts link uts:\\[([0-9]+)\\]"))) << r.out;
    ASSERT_TRUE(std::regex_search(r.out, ino, std::regex("pidfd: uts file inode ([0-9]+)"))) << r.out;
    EXPECT_EQ(link[1], ino[1]);
    EXPECT_EQ(r.out.find("Kernel panic"), std::string::npos) << r.out;
}
