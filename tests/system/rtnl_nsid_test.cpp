// Routing netlink on the console: the product image boots a program as /init that sends a
// request of unknown type 124, a header-only request, a dump of type 74 and (as uid 1000) a
// change to the protocol-0 kernel socket, makes two children in network namespaces of their own
// (by clone and by unshare), asks for their peer ids, assigns them with RTM_NEWNSID (heard on
// group 28), is refused a second id with the extended-ack text, dumps the pairs and hears each
// id deleted once its child exited and the namespace was cleaned; binding the socket to a
// device by a name no device has is refused, to index 0 taken.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(rtnl_nsid, peer_ids_are_assigned_answered_dumped_and_deleted_over_routing_netlink)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/rtnl_nsid.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "rtnl: type 124 error=-95 msg=\"\"\r\n",
                "rtnl: header only error=0 msg=\"\"\r\n", "rtnl: dump of type 74 error=-95 msg=\"\"\r\n",
                "rtnl: newnsid without the capability error=-1 msg=\"\"\r\n",
                "rtnl: children in namespaces of their own: yy\r\n",
                // No id yet: the answer is a new-id message with id -1.
                "rtnl: getnsid first child type=88 flags=0x0 nsid=-1\r\n",
                "rtnl: newnsid first child error=0 msg=\"\"\r\n", "rtnl: group 28 heard type=88 flags=0x0 nsid=0\r\n",
                "rtnl: newnsid second child error=0 msg=\"\"\r\n", "rtnl: group 28 heard type=88 flags=0x0 nsid=1\r\n",
                "rtnl: newnsid first child again error=-17 msg=\"Peer netns already has a nsid assigned\"\r\n",
                "rtnl: getnsid first child type=88 flags=0x0 nsid=0\r\n",
                "rtnl: getnsid second child type=88 flags=0x0 nsid=1\r\n",
                "rtnl: getnsid own namespace type=88 flags=0x0 nsid=-1\r\n",
                "rtnl: dump type=88 flags=0x2 nsid=0\r\n", "rtnl: dump type=88 flags=0x2 nsid=1\r\n",
                "rtnl: dump done\r\n",
                "rtnl: group 28 heard after the first child exited type=89 flags=0x0 nsid=0\r\n",
                "rtnl: group 28 heard after the second child exited type=89 flags=0x0 nsid=1\r\n",
                "rtnl: getnsid own namespace at the end type=88 flags=0x0 nsid=-1\r\n",
                "rtnl: bind to device eth0 = -19\r\n", "rtnl: bind to index 0 = 0\r\n",
                "rtnl: bound device = 0 length 0\r\n", "rtnl: bind to no name = 0\r\n",
                "rtnl: bind to a negative index = -22\r\n", "rtnl: ",
                " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
