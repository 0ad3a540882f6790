// The descriptor mount calls and the mount listings on the console: the product image boots with
// a RAM disk made by scripts/mkinitramfs whose /init is the mounts program (user/tests/mounts.cpp);
// it lists the mounts with listmount, reads the statmount record of its root, clones a tmpfs with
// open_tree, attaches the copy with move_mount, makes it read-only with mount_setattr, checks the
// calls' refusals, and ends with its summary line; process 1 exits with 0.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(mounts, the_mounts_program_passes_as_init)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/mounts.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "mounts: root is ", "mounts: ",
                                       " passed, 0 failed\r\n", "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
