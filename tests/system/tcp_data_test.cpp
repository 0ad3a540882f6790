// TCP data on the console: the product image boots a program as /init that starts a server and
// a forked client on 127.0.0.1 and moves 64 KiB and then a random size between 1 and 4 MiB of a
// seeded pattern in random write sizes; the server's byte count and CRC-32 must be those this
// test computes from the pattern and the seed, ending in end of file.  The same boot checks
// FIONREAD, wait-all and peek reads, the reset after a close with unread data, the pipe error,
// TCP_INFO and option limits, the acknowledgment timestamp of a 100-byte send, and zero-copy
// receive refusing areas that are not the socket's own read-only mapping, and a splice into a
// pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

unsigned crc32_of_pattern(unsigned seed, unsigned long size)
{
    unsigned crc = ~0u;
    for (unsigned long i = 0; i < size; i++) {
        unsigned char b = (unsigned char)((i * 131 + seed * 7 + (i >> 8)) & 0xff);
        crc ^= b;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::string received_line(unsigned long size, unsigned crc)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "tcp_data: received %lu bytes crc %08x end 0 child 0\r\n", size, crc);
    return buf;
}

} // namespace

TEST(tcp_data, transfers_arrive_whole_and_the_stream_rules_hold)
{
    std::random_device rd;
    unsigned seed = rd() % 100000 + 1;
    unsigned long size = 1 + rd() % (4ul << 20);
    std::string cmdline = "panic=-1 -- " + std::to_string(seed) + " " + std::to_string(size);
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/tcp_data.cpio", "--cmdline", cmdline,
                     "--max-instructions", "20000000000"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", received_line(65536, crc32_of_pattern(seed, 65536)),
         received_line(size, crc32_of_pattern(seed, size)), "tcp_data: FIONREAD 20, peek 8 read 8 same 1\r\n",
         "tcp_data: MSG_WAITALL 10 after 4 and a close: 4\r\n",
         "tcp_data: read after the peer closed with unread data: -104, TCPAbortOnClose +1\r\n",
         "tcp_data: send after SHUT_WR with MSG_NOSIGNAL: -32\r\n",
         "tcp_data: TCP_INFO 300 -> 0 length 280 state 1; 100 -> 0 length 100 untouched 1\r\n",
         "tcp_data: TCP_MAXSEG 87 -22, 32767 0\r\n",
         "tcp_data: TCP_LINGER2 200 reads 120, -5 reads -1; TCP_DEFER_ACCEPT 3 reads 3\r\n",
         "tcp_data: TCP_REPAIR on a listener -1; TCP_TX_DELAY 2^28 -22\r\n",
         "tcp_data: acknowledgment stamp origin 4 info 2 key 99\r\n",
         "tcp_data: zero-copy map writable -1, anonymous area -22, socket area 0 mapped 0 skip 10000 inq 10000, "
         "then read 10000\r\n",
         "tcp_data: splice into a pipe moved 20000 of 20000 bytes (intact), an empty socket with SPLICE_F_NONBLOCK "
         "-11\r\n",
         "tcp_data: ",  " passed, 0 failed\r\n",
         "reboot: Power down\r\n"}))
        << "seed " << seed << " size " << size << "\n"
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
