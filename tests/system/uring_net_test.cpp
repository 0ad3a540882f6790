// io_uring on local sockets on the console: the product image boots with a RAM disk whose /init
// (user/tests/uring_net.cpp) receives datagrams and stream bytes through a ring (plain,
// multishot with the per-buffer header, with a total limit, as a bundle), checks the refusals,
// waits for whole MSG_WAITALL transfers, connects, builds a listener from ring requests, runs
// socket commands and registers NAPI busy polling; then it powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(uring_net, socket_requests_commands_and_napi_from_user_space)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/uring_net.cpio", "--cmdline", "panic=-1"});
    // The values: -ENOTSOCK -88, -EINVAL -22, -EOPNOTSUPP -95, -ECONNREFUSED -111, -EEXIST -17,
    // -ENOENT -2; CQE_BUFFER 0x1 with the buffer id in bits 16-31, CQE_MORE 0x2, CQE_SOCK_DATA
    // 0x4, CQE_NOTIF 0x8; SOCK_STREAM 1; the tracking mode inactive 255, static 1; the busy-poll
    // time capped at 10000 us.
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
        "uring_net: RECV on a datagram pair: res 12 \"datagram-one\"\r\n",
        "uring_net: RECVMSG on a pipe: -88\r\n",
        // Each buffer: the 16-byte header, the 16-byte name area, then the datagram.
        "uring_net: multishot RECVMSG, name length 16: register 0; 2 CQEs, 2 with CQE_MORE, 2 laid out as header + "
        "16 name bytes + datagram; the last header: name length of getsockname 1, control 0, payload 6\r\n",
        // Four buffers of 250 bytes make the 1000; the last is buffer 3, with data still queued.
        "uring_net: multishot RECV with a total limit of 1000, 1200 bytes queued: register 0; 4 CQEs, 3 with "
        "CQE_MORE, 1000 bytes; the last flags 0x30005 has CQE_MORE 0; left on the socket 200\r\n",
        "uring_net: bundle RECV, 4 buffers of 100 with 250 queued: register 0; res 250, CQE_BUFFER 1, first id 10; "
        "buffers used 3; bytes match 1\r\n",
        "uring_net: SENDMSG with bundle: -22; SEND of length 0x80000000: -22\r\n",
        "uring_net: SEND_ZC on a local socket: {85, -95, 0x2} then {85, 0, 0x8}\r\n",
        "uring_net: multishot ACCEPT into fixed slot 1: -22\r\n",
        "uring_net: RECV with MSG_WAITALL of 100, 40 then 60 written: completed early 0; res 100 in 1 CQE\r\n",
        "uring_net: SEND with MSG_WAITALL of 200000 through a 4096-byte send buffer: res 200000 in 1 CQE; read "
        "200000, bytes match 1\r\n",
        "uring_net: CONNECT to a listening path: 0; to a path bound without listen: -111\r\n",
        "uring_net: SOCKET a descriptor, BIND 0, LISTEN 0, connect 0, ACCEPT a descriptor; read 13 \"over the "
        "ring\"\r\n",
        "uring_net: socket command 2 at level 6: -95; at level 1 for SO_TYPE: 4, value 1; command 99: -95\r\n",
        "uring_net: NAPI static with 50000 us: 0, written back {", " us, mode 255}; again: 0, written back {10000 us, "
        "prefer 0, mode 1}; fdinfo enabled 1, static 1\r\n",
        "uring_net: NAPI add id 1: -22; id 7: 0, twice: -17; remove 7: 0, again: -2; pad byte set: -22; "
        "unregister 0, fdinfo disabled 1\r\n",
        "uring_net: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
