// Control groups through their file systems on the console: the product image boots with a RAM
// disk whose /init mounts "cgroup2" on /sys/fs/cgroup, makes groups, moves itself and a forked
// child between them, freezes and kills the child through the interface files, and mounts a
// named legacy hierarchy twice (user/tests/cgroupfs.cpp); a clone3 into a group after a kill
// of the parent's own group starts a child that lives.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(cgroupfs, groups_made_entered_frozen_killed_and_removed_through_the_files)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/cgroupfs.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "cgroupfs: /proc/self/cgroup after mount: 0::/\r\n",
                                       "cgroupfs: root cgroup.stat: nr_descendants 1\r\n",
                                       "cgroupfs: after moving in: 0::/g\r\n",
                                       "cgroupfs: rmdir of a populated group: -16\r\n",
                                       "cgroupfs: frozen child group events: populated 1\r\n", "frozen 1\r\n",
                                       "cgroupfs: child cpu.stat usage_usec ",
                                       "cgroupfs: poller woken: populated 0\r\n",
                                       "cgroupfs: a removed group's task: 0::/d (deleted)\r\n",
                                       "cgroupfs: clone3 into t after a kill of home: wait status 0x700\r\n",
                                       "cgroupfs: legacy /proc/self/cgroup:\r\n", ":name=x:/a\r\n",
                                       "cgroupfs: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
