// The interface requests on the console: the product image boots a program as /init that reads
// "lo"'s flags, index and MTU with the interface ioctls on a local socket, brings it up (the
// flags agree with a routing-netlink get), sets the MTU to 1500 and back to 65536 (read back by
// the get too), reads the name of index 1, refuses bad records, brings it down, asks for a
// missing device (the kernel's module loader, the same program, reports both requests), reads
// /proc/net/dev (the two header lines and one "lo" line with every counter 0) and
// /proc/net/softnet_stat (one line), and after setuid 1000 is refused a change with -EPERM
// without any module request.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(link_ioctl, lo_answers_the_interface_requests_and_the_proc_files_show_it)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/link_ioctl.cpio", "--cmdline", "panic=-1"});
    const std::string lo_zero = "ioctl: dev:     lo:       0       0    0    0    0     0          0         0        "
                                "0       0    0    0    0     0       0          0\r\n";
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "ioctl: SIOCGIFFLAGS lo = 0 flags 0x8\r\n", "ioctl: SIOCSIFFLAGS lo up = 0\r\n",
         "ioctl: SIOCGIFFLAGS lo = 0 flags 0x49\r\n", "ioctl: RTM_GETLINK 1 = 0 flags 0x10049 mtu 65536\r\n",
         "ioctl: SIOCGIFINDEX lo = 0 index 1\r\n", "ioctl: SIOCGIFMTU lo = 0 mtu 65536\r\n",
         "ioctl: SIOCSIFMTU lo 1500 = 0\r\n", "ioctl: SIOCGIFMTU lo mtu 1500, RTM_GETLINK mtu 1500\r\n",
         "ioctl: SIOCSIFMTU lo 65536 = 0, mtu 65536\r\n", "ioctl: SIOCGIFNAME 1 = 0 \"lo\"\r\n",
         "ioctl: SIOCSIFMTU lo -1 = -22\r\n", "ioctl: unmapped records = -14, -14\r\n",
         "ioctl: modprobe asked for netdev-xxxxxxxxxxxxxxx\r\n", "ioctl: modprobe asked for xxxxxxxxxxxxxxx\r\n",
         "ioctl: unterminated name = -19\r\n", "ioctl: SIOCSIFNAME lo to lo = 0\r\n",
         "ioctl: SIOCSIFFLAGS lo down = 0 flags 0x8\r\n", "ioctl: modprobe asked for netdev-nosuch0\r\n",
         "ioctl: modprobe asked for nosuch0\r\n", "ioctl: SIOCGIFFLAGS nosuch0 = -19\r\n",
         "ioctl: dev: Inter-|   Receive                                                |  Transmit\r\n",
         "ioctl: dev:  face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
         "fifo colls carrier compressed\r\n",
         lo_zero,
         "ioctl: softnet_stat: ", " 00000000 00000000 00000000 00000000 00000000 00000000 ",
         "ioctl: uid 1000 SIOCSIFMTU nosuch1 = -1\r\n", "ioctl: uid 1000 SIOCSIFMTU lo = -1\r\n",
         "ioctl: uid 1000 SIOCGIFMTU lo = 0 mtu 65536\r\n", "ioctl child: ", " passed, 0 failed\r\n",
         "ioctl: ", " passed, 0 failed\r\n",
         "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "nosuch1\r\n")) << "no module request after setuid: " << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
