// TCP and UDP over IPv6 on the console: the product image boots user/tests/inet6_tcpudp.cpp as
// /init.  The program prints the seed, length and CRC-32 of what each transfer delivered; this
// test regenerates the data from the seed and computes the CRC itself.  Checked: a listener on
// [::1] in /proc/net/tcp6 in state 0A; TCP transfers of 64 KiB and of 1-4 MiB over ::1 arriving
// whole from [::1]; a dual-stack socket connecting to ::ffff:127.0.0.1 (the connection in
// /proc/net/tcp, the socket's local address ::ffff:127.0.0.1, its line in /proc/net/tcp6, data
// crossing); a UDP datagram over ::1 from [::1]; /proc/net/udp6 listing the bound socket; a
// dual-stack UDP socket on [::] receiving from 127.0.0.1 with a 28-byte mapped source; an
// IPv6-only socket's send to ::ffff:127.0.0.1 failing with -ENETUNREACH (-101).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The generator and CRC the program uses, written again here.
unsigned expected_crc(unsigned seed, unsigned long len)
{
    unsigned state = seed, c = 0xffffffffu;
    for (unsigned long i = 0; i < len; i++) {
        state = state * 1103515245u + 12345u;
        c ^= (state >> 16) & 0xff;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

} // namespace

TEST(inet6_tcpudp, transfers_dual_stack_and_listings)
{
    // Up to 4 MiB through TCP with the CRCs computed in user space: a larger instruction budget.
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/inet6_tcpudp.cpio", "--cmdline", "panic=-1",
                     "--max-instructions", "3000000000"});
    std::vector<std::string> want = {
        "Run /init as init process",
        "inet6_tcpudp: lo up = 0\r\n",
        "inet6_tcpudp: /proc/net/tcp6 listener on ::1 state 0A = 1\r\n",
        "inet6_tcpudp: tcp seed=", "inet6_tcpudp: tcp seed=",
        "inet6_tcpudp: mapped connect=0 local_is_mapped_loopback=1 len=28 in_tcp=1 in_tcp6=1\r\n",
        "inet6_tcpudp: mapped data sent=6 read=6 same=1\r\n",
        "inet6_tcpudp: udp seed=",
        "inet6_tcpudp: /proc/net/udp6 lists [::1]:port state 07 = 1\r\n",
        "inet6_tcpudp: dual-stack udp sent=100 got=100 addrlen=28 family=10 mapped_source=1 scope=0\r\n",
        "inet6_tcpudp: v6only=0 send to ::ffff:127.0.0.1 = -101\r\n",
        "inet6_tcpudp: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"};
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;

    // The TCP transfers: 64 KiB, then 1-4 MiB, each whole and with the data's CRC.
    std::regex tcp_line("inet6_tcpudp: tcp seed=([0-9a-f]{8}) sent=([0-9]+) got=([0-9]+) crc=([0-9a-f]{8}) "
                        "from_loopback=1 client_status=0");
    int transfers = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), tcp_line); it != std::sregex_iterator(); ++it) {
        unsigned seed = unsigned(std::stoul((*it)[1], nullptr, 16));
        unsigned long sent = std::stoul((*it)[2]), got = std::stoul((*it)[3]);
        unsigned crc = unsigned(std::stoul((*it)[4], nullptr, 16));
        if (transfers == 0)
            EXPECT_EQ(sent, 65536ul);
        else {
            EXPECT_GE(sent, 1048576ul);
            EXPECT_LE(sent, 4194304ul);
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(crc, expected_crc(seed, sent)) << "seed " << std::hex << seed;
        transfers++;
    }
    EXPECT_EQ(transfers, 2) << r.out;

    std::smatch m;
    std::regex udp_line("inet6_tcpudp: udp seed=([0-9a-f]{8}) sent=([0-9]+) got=([0-9]+) crc=([0-9a-f]{8}) "
                        "from_loopback=1");
    ASSERT_TRUE(std::regex_search(r.out, m, udp_line)) << r.out;
    unsigned long sent = std::stoul(m[2]);
    EXPECT_GE(sent, 1ul);
    EXPECT_LE(sent, 1400ul);
    EXPECT_EQ(std::stoul(m[3]), sent);
    EXPECT_EQ(unsigned(std::stoul(m[4], nullptr, 16)), expected_crc(unsigned(std::stoul(m[1], nullptr, 16)), sent));

    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
