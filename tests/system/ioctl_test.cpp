// The generic ioctls and file handles on the console: the product image boots with a RAM disk
// made by scripts/mkinitramfs whose /init is the ioctl program (user/tests/ioctl.cpp); it sets
// and clears non-blocking mode, asks the queued bytes of a pipe and of a tmpfs file, opens a
// tmpfs file again from its handle, gets -ENOTTY for unknown commands and reaches the console's
// own terminal commands, and ends with its summary line; process 1 exits with 0.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ioctl, the_ioctl_program_passes_as_init)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ioctl.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "ioctl: ", " passed, 0 failed\r\n",
                                       "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
