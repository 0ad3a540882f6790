// Pseudo terminals on the console: the product image boots with a RAM disk whose /init mounts
// devtmpfs and devpts, opens /dev/ptmx, finds the slave locked, unlocks and opens it, passes
// bytes both ways through the line discipline, kills a child by ^C and the next by TIOCSIG,
// sets the window size, reads a packet-mode status, opens the slave by TIOCGPTPEER, closes the
// master and finds the slave hung up and its node gone; it lists the drivers of the serial
// core's "serial-base" bus; then it powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(pty, a_user_program_drives_a_pseudo_terminal_pair)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/pty.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "pty: /dev/ptmx mode 0666 rdev 5:2\r\n",
                                       "pty: slave /dev/pts/0\r\n",
                                       "pty: slave open while locked -5\r\n",
                                       "pty: slave read:abd\\n\r\n",
                                       "pty: master echo:abc\\b \\bd\\r\\n\r\n",
                                       "pty: master read:x\\r\\n\r\n",
                                       "pty: child after ^C status 2\r\n",
                                       "pty: TIOCSIG 9 -22\r\n",
                                       "pty: child after TIOCSIG 2 status 2\r\n",
                                       "pty: slave window 80x24\r\n",
                                       "pty: packet status 1 byte 0x01\r\n",
                                       "pty: peer to master:p\\r\\n\r\n",
                                       "pty: after the master's close: read 0 write -5 stat -2\r\n",
                                       "pty: /sys/bus/serial-base/drivers: ctrl port\r\n",
                                       "pty: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
