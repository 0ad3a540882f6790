// TCP connections on the console: the product image boots a program as /init that brings "lo"
// up and, on 127.0.0.1, completes a connect and an accept (both ends in state 01 of
// /proc/net/tcp; a bad accept buffer is -EFAULT and keeps the connection queued; accept on a
// socket that does not listen is -EINVAL), sees poll report 0x2041 on the server after the
// client's close and the client's 4-tuple in time-wait (state 06, sockstat tw at least 1) after
// the server's close; sends the listener a raw SYN and gets a SYN-ACK acknowledging seq + 1,
// echoing the random TSval, offering MSS 65495 and SACK-permitted, and a reset with the
// sequence of an ACK of one too many; gets -ECONNREFUSED (-111) from a closed port, moves
// ListenOverflows with a third client of a backlog-0 listener, and closes a SYN-SENT socket by
// shutdown(SHUT_WR) without sending anything; a SYN with a record-route option draws a SYN-ACK
// whose option has every slot filled.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(tcp_conn, connections_complete_answer_reset_and_close_to_time_wait)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/tcp_conn.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "tcp_conn: connect = 0\r\n", "tcp_conn: listener poll = 0x1, client state 01, server state 01\r\n",
                "tcp_conn: connect and accept complete, both ends in state 01\r\n",
                "tcp_conn: after the client's close poll = 0x2041\r\n", "tcp_conn: client 4-tuple in state 06, sockstat tw ",
                "tcp_conn: SYN-ACK acknowledges seq + 1, echoes TSval, MSS 65495, SACK-permitted yes\r\n",
                "tcp_conn: ACK of the SYN-ACK's seq + 2 draws a reset with that sequence: yes\r\n",
                "tcp_conn: SYN-ACK answers a record-route option with every slot filled: yes\r\n",
                "tcp_conn: connect to a closed port = -111\r\n", "tcp_conn: backlog 0, third client: ListenOverflows +",
                "tcp_conn: shutdown(SHUT_WR) in SYN-SENT: closed, 0 segments sent\r\n",
                "tcp_conn: accept with a bad address buffer = -14, then accept = ", "tcp_conn: ",
                " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
