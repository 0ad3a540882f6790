// Local sockets on the console: the product image boots a program as /init that drives a
// socket pair between two processes (a ping-pong and a checksummed 64 KiB transfer), splices a
// stream's bytes into a pipe and reads them back checksummed, passes a
// pipe's read end and 253 descriptors (254 are refused), receives the sender's credentials,
// binds automatic, path and abstract names, is refused by bind and connect where it must be,
// reads /proc/net/unix, fills a datagram queue to its limit, reads a receive timestamp, lets
// the collector free a socket sent over itself, connects from a new network namespace, and
// takes the core dump of a faulting child at the socket core_pattern "@/cs" names
// (user/tests/unix.cpp).
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(unix_image, pairs_descriptors_credentials_names_datagrams_and_the_collector)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/unix.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    // Values from the family's rules: the automatic name is NUL and five hex digits (length 8),
    // a path node is a socket (0140000) with 0777 less the umask 022, EINVAL -22, EADDRINUSE
    // -98, ECONNREFUSED -111, EPROTOTYPE -91, EPIPE -32, EAGAIN -11 after 10 + 1 messages,
    // EDOM -33 for a time-out with a microsecond count of a whole second, ENOENT -2 for a stamp
    // before any packet and 20 = 12 + 8 bytes for the old timestamp message; the buffer
    // minimums are 4480 and 2240.
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process",
         "unix: ping-pong 100 rounds ok, 64 KiB read (sum ok), then read=0, child status 0\r\n",
         "unix: splice into a pipe moved 20000 of 20000 bytes (sum ok), an empty socket with SPLICE_F_NONBLOCK=-11\r\n",
         "unix: SCM_RIGHTS passed 1 descriptor, the pipe gave 5 bytes \"hello\"\r\n",
         "unix: 253 descriptors send=1 received=253, 254 send=-22\r\n",
         "unix: SO_PASSCRED recv=1 type=2 pid matches sender=1 uid=0\r\n",
         "unix: SO_SNDBUF 1000 reads 4480, SO_RCVBUF 1000 reads 2240, SO_RCVTIMEO {0,1000000}=-33, SO_PEERCRED pid "
         "is mine=1, SO_COOKIE non-zero=1 stable=1\r\n",
         "unix: bind length 2=0, getsockname length 8, NUL and five hex digits=1\r\n",
         "unix: bind family 2=-22, length 1=-22, length 111=-22\r\n",
         "unix: path bind mode 0140755, second bind=-98, bind of a bound socket=-22 (node: -2)\r\n",
         "unix: connect and accept: write=4 read=4 \"ping\"\r\n", "unix: send after the peer closed=-32\r\n",
         "unix: connect to a regular file=-111, to a datagram socket's path=-91, to a closed socket's path=-111\r\n",
         "unix: /proc/net/unix (", " bytes) starts \"Num       RefCount Protocol Flags    Type St Inode Path\", the "
                                  "socket's name @a@b\r\n",
         "unix: max_dgram_qlen 10 queued 11, the 12th send=-11\r\n",
         "unix: SIOCGSTAMP before any packet=-2, SO_TIMESTAMP message level 1 type 29 length 20\r\n",
         "unix: a socket sent over itself and closed is gone from /proc/net/unix\r\n",
         "unix: after unshare(CLONE_NEWNET)=0 the abstract name=-111, the path name=0\r\n",
         "unix: core_pattern \"@/cs\": accepted=1, the dump starts ELF=1, over 4096 bytes, child signal 11 core 1\r\n",
         "unix: ",
         " passed, 0 failed\r\n", "reboot: Power down"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Attempt to release alive unix socket")) << r.out;
}
