// Network devices in sysfs on the console: the product image boots a program as /init that
// mounts sysfs and reads "lo"'s attributes (index 1, MTU 65536, type 772, flags 0x8 and then 0x9
// once a new-link request brought it up, operational state "down" while down, a zero address,
// the allocation's queue length 1000, a zero counter) and finds its queue directories, the
// transmit one without byte queue limits (the loopback device queues nothing); a child in a
// namespace of its own mounts its own sysfs and sees only its own "lo" (down, while the parent's
// mount still shows the parent's, up), and an event of its "lo" reaches a uevent listener made in
// that namespace but not one of the initial namespace; moving the child's "lo" to process 1's
// namespace with IFLA_NET_NS_PID gives -22 "The interface netns is immutable"; "netdev" resolves through "nlctrl" with the group
// "mgmt" and a device get of index 1 answers index 1 with XDP features 0, of index 77 -19.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(net_sysfs, lo_in_sysfs_namespaces_and_the_netdev_family)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/net_sysfs.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "net_sysfs: /sys/class/net/lo/ifindex = 1\r\n",
         "net_sysfs: /sys/class/net/lo/mtu = 65536\r\n", "net_sysfs: /sys/class/net/lo/type = 772\r\n",
         "net_sysfs: /sys/class/net/lo/flags = 0x8\r\n", "net_sysfs: /sys/class/net/lo/operstate = down\r\n",
         "net_sysfs: /sys/class/net/lo/address = 00:00:00:00:00:00\r\n",
         "net_sysfs: /sys/class/net/lo/tx_queue_len = 1000\r\n",
         "net_sysfs: /sys/class/net/lo/statistics/rx_packets = 0\r\n",
         "net_sysfs: /sys/class/net/lo/queues/rx-0 exists\r\n", "net_sysfs: /sys/class/net/lo/queues/tx-0 exists\r\n",
         "net_sysfs: /sys/class/net/lo/queues/tx-0/tx_timeout exists\r\n",
         "net_sysfs: lo tx-0 byte_queue_limits absent\r\n", "net_sysfs: newlink lo up = 0\r\n",
         "net_sysfs: /sys/class/net/lo/flags = 0x9\r\n", "net_sysfs: child unshare(CLONE_NEWNET) = 0\r\n",
         "net_sysfs: child /sys2/class/net has 1 entries: lo\r\n", "net_sysfs: /sys2/class/net/lo/ifindex = 1\r\n",
         "net_sysfs: /sys2/class/net/lo/flags = 0x8\r\n", "net_sysfs: /sys/class/net/lo/flags = 0x9\r\n",
         "net_sysfs: child's ifindex file is not the parent's\r\n",
         "net_sysfs: child listener heard add@/devices/virtual/net/lo\r\n",
         "net_sysfs: child listener heard the child's lo add\r\n",
         "net_sysfs: setlink lo net_ns_pid = -22 \"The interface netns is immutable\"\r\n", "net_sysfs child: ",
         " passed, 0 failed\r\n", "net_sysfs: initial listener did not hear the child's lo events\r\n",
         "net_sysfs: family netdev id assigned, group mgmt present\r\n",
         "net_sysfs: netdev dev-get 1: ifindex 1 xdp-features 0\r\n", "net_sysfs: netdev dev-get 77 = -19\r\n",
         "net_sysfs: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
