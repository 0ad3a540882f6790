// Netlink on the console: the product image boots with a RAM disk whose /init listens for
// uevents on a protocol-15 socket, writes "change" twice to the console's "uevent" file, reads
// /proc/net/netlink, binds a second uevent socket, sends an empty message, exchanges a message
// between two protocol-2 sockets and asks socket diagnostics about family 46.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(netlink, uevents_reach_a_listener_and_sockets_exchange_messages_by_port)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/netlink.cpio", "--cmdline", "panic=-1"});
    const std::string event = "netlink: uevent len=";
    EXPECT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "netlink: uevent socket port is the pid\r\n",
                // Sent by the kernel as root: uid 0, gid 0.
                "netlink: uevent len=", " uid=0 gid=0\r\n",
                "netlink: uevent part \"change@/devices/virtual/tty/console\"\r\n",
                "netlink: uevent part \"ACTION=change\"\r\n",
                "netlink: uevent part \"DEVPATH=/devices/virtual/tty/console\"\r\n",
                "netlink: uevent part \"SUBSYSTEM=tty\"\r\n", "netlink: uevent part \"SEQNUM=",
                "netlink: uevent len=", " uid=0 gid=0\r\n",
                "netlink: uevent part \"change@/devices/virtual/tty/console\"\r\n", "netlink: seqnum step 1\r\n",
                "netlink: proc header \"sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    "
                "Drops    Inode\"\r\n",
                "netlink: proc lists protocol 15 port ", " groups 00000001\r\n",
                "netlink: second uevent socket port negative\r\n", "netlink: zero-length send=-61\r\n",
                "netlink: usersock received 5 \"hello\" from the sender's port\r\n",
                // Family 46 is beyond the table: one error message, also when an
                // acknowledgement was asked for; a control type is only acknowledged.
                "netlink: diag family 46 type=2 flags=0x0 error=-22 len=40 seq=1\r\n",
                "netlink: diag family 46 with ack type=2 flags=0x0 error=-22 len=40 seq=2\r\n",
                "netlink: diag noop with ack type=2 flags=0x100 error=0 len=36 seq=3\r\n",
                "netlink: diag nothing more answer=-11\r\n", "netlink: ", " passed, 0 failed\r\n",
                "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_NE(r.out.find("Zero length message leads to an empty skb"), std::string::npos) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
