// Sockets on the console: the product image boots a program as /init that asks for sockets of
// families nothing registered (refused with -EAFNOSUPPORT after one module request, which the
// same program answers as /sbin/modprobe), bad types and descriptor flags, the socketcall
// multiplexer's call and argument checks, the socket calls on a pipe and on a closed
// descriptor, SO_ZEROCOPY (60) on a local stream socket refused with -EOPNOTSUPP for values 1
// and 2 (the family is checked first) and an empty error queue (-EAGAIN), and reads /proc/net/protocols, which holds its header, the packet
// family's line, the local family's two protocols and the netlink family's line in the initial namespace and in one made by unshare.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(sockets_image, unknown_families_bad_types_socketcall_non_sockets_and_the_protocols_file)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/sockets.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    // The header's format and words, as the console prints them (CR before each LF).
    // The netlink family's record after its size: no user socket, no memory accounting.
    const std::string netlink = "      0      -1   NI       0   no   kernel      n  n";
    const std::string header = "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh "
                               "ss gs se re bi br ha uh gp em\r\n";
    ASSERT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "sockets: socket(46, 1, 0) = -97\r\n",
                "sockets: socket(40, 1, 0) = -97\r\n", "sockets: socket(1, 11, 0) = -22\r\n",
                "sockets: socket(1, SOCK_STREAM | 0x100, 0) = -22\r\n",
                "sockets: socketcall(0) = -22, socketcall(21) = -22, socketcall(1, {46, 1, 0}) = -97, unmapped "
                "arguments = -14\r\n",
                "sockets: accept on a pipe = -88, on descriptor 99 = -9\r\n",
                "sockets: bind on a pipe = -88, on descriptor 99 = -9\r\n",
                "sockets: getsockopt on a pipe = -88, on descriptor 99 = -9\r\n",
                "sockets: sendmsg on a pipe = -88, on descriptor 99 = -9\r\n",
                "sockets: SO_ZEROCOPY on a local stream socket: value 1 = -95, value 2 = -95; MSG_ERRQUEUE read = "
                "-11\r\n",
                "sockets: initial /proc/net/protocols (", " bytes):\r\n", header, "PACKET ", "UNIX-STREAM ", "UNIX ", "NETLINK ", netlink,
                "sockets: child unshare(CLONE_NEWNET) = 0\r\n", "sockets: unshared /proc/net/protocols (",
                " bytes):\r\n", header, "PACKET ", "UNIX-STREAM ", "UNIX ", "NETLINK ", netlink, "sockets child: ", " passed, 0 failed\r\n", "sockets: child exit status 0\r\n", "sockets: ",
                " passed, 0 failed\r\n", "reboot: Power down"}))
        << r.out;
    // Family 40 was asked of the module loader once; family 46 is past the table and 1 has no
    // such type, so neither was.
    size_t first = r.out.find("sockets: modprobe asked for net-pf-40");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("sockets: modprobe asked for net-pf-40", first + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("net-pf-46"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("net-pf-1\r"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Kernel panic"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
}
