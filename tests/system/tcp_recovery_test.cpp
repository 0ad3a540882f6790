// TCP loss recovery, CUBIC and Fast Open on the console: the product image boots a program as
// /init that reads the congestion-control settings ("reno cubic", default "cubic") and the nine
// CUBIC parameters with their modes; moves a random 1-3 MiB across 127.0.0.1 at MTU 1500 while
// the receiver's socket filter drops 2-6 % of the arriving segments, the received CRC-32 being
// that of the xorshift32 stream of the printed seed (computed here) and recovery other than by
// time-outs alone counted; writes two Fast Open keys and reads them back, refuses malformed
// ones; finds "tcp_metrics" through the controller; and with TCP_FASTOPEN on the listener gets
// the cookie SipHash-2-4 gives for the primary key over 127.0.0.1, 127.0.0.1 (computed here)
// and then sends data in the SYN, both payloads arriving with their CRCs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

uint32_t crc32_of(const std::string &bytes)
{
    uint32_t crc = ~0u;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::string xorshift_bytes(uint32_t x, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x & 0xff);
    }
    return s;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of an 8-byte message.
uint64_t siphash8(const unsigned char key[16], const unsigned char msg[8])
{
    auto le64 = [](const unsigned char *p) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--)
            v = v << 8 | p[i];
        return v;
    };
    uint64_t k0 = le64(key), k1 = le64(key + 8);
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1, v2 = 0x6c7967656e657261ull ^ k0,
             v3 = 0x7465646279746573ull ^ k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    uint64_t m = le64(msg);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
    uint64_t b = uint64_t(8) << 56;
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string hex32(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

} // namespace

TEST(tcp_recovery, lossy_transfer_cubic_settings_and_fast_open)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/tcp_recovery.cpio", "--cmdline", "panic=-1",
                     "--max-instructions", "2000000000"});
    ASSERT_TRUE(lines_in_order(
        r.out, {"Run /init as init process",
                "tcp_recovery: tcp_available_congestion_control = \"reno cubic\"\r\n",
                "tcp_recovery: tcp_allowed_congestion_control = \"reno cubic\"\r\n",
                "tcp_recovery: tcp_congestion_control = \"cubic\"\r\n",
                "tcp_recovery: tcp_cubic.fast_convergence = 1 mode 644\r\n",
                "tcp_recovery: tcp_cubic.beta = 717 mode 644\r\n",
                "tcp_recovery: tcp_cubic.initial_ssthresh = 0 mode 644\r\n",
                "tcp_recovery: tcp_cubic.bic_scale = 41 mode 444\r\n",
                "tcp_recovery: tcp_cubic.tcp_friendliness = 1 mode 644\r\n",
                "tcp_recovery: tcp_cubic.hystart = 1 mode 644\r\n",
                "tcp_recovery: tcp_cubic.hystart_detect = 3 mode 644\r\n",
                "tcp_recovery: tcp_cubic.hystart_low_window = 16 mode 644\r\n",
                "tcp_recovery: tcp_cubic.hystart_ack_delta_us = 2000 mode 644\r\n",
                "tcp_recovery: transfer seed ",
                "tcp_recovery: transfer received ",
                "tcp_recovery: RetransSegs +",
                "tcp_recovery: tcp_fastopen_key = \"00112233-44556677-8899aabb-ccddeeff,01020304-05060708-090a0b0c-0d0e0f10\"\r\n",
                "tcp_recovery: three words = -22, not hex = -22\r\n",
                "tcp_recovery: nlctrl knows tcp_metrics: yes\r\n",
                "tcp_recovery: tcp_metrics get without a destination = -97\r\n",
                "tcp_recovery: TCP_FASTOPEN on the listener = 0\r\n",
                "tcp_recovery: fast open 1: sendto = 300, server read 300 bytes crc ",
                "tcp_recovery: cookie ",
                "tcp_recovery: fast open 2: sendto = 600, server read 600 bytes crc ",
                "tcp_recovery: TCPFastOpenActive +1 TCPFastOpenPassive +1\r\n",
                "tcp_recovery: ", " passed, 0 failed\r\n", "reboot: Power down"}))
        << r.out;

    // The transfer arrived whole.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("transfer seed ([0-9]+) length ([0-9]+) drop ([0-9]+)%")))
        << r.out;
    uint32_t seed = uint32_t(std::stoul(m[1]));
    size_t length = std::stoul(m[2]);
    int drop = std::stoi(m[3]);
    EXPECT_GE(length, 1u << 20);
    EXPECT_LT(length, 3u << 20);
    EXPECT_GE(drop, 2);
    EXPECT_LE(drop, 6);
    std::string want = "transfer received " + std::to_string(length) + " bytes crc " +
                       hex32(crc32_of(xorshift_bytes(seed, length)));
    EXPECT_TRUE(has(r.out, want)) << want << "\n" << r.out;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("RetransSegs \\+([0-9]+) TCPSackRecovery \\+([0-9]+) TCPFastRetrans "
                                             "\\+([0-9]+) TCPLossProbeRecovery \\+([0-9]+)")))
        << r.out;
    EXPECT_GT(std::stol(m[1]), 0);
    EXPECT_GT(std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]), 0) << "recovery other than by time-outs";

    // The cookie of the primary key (its words stored little-endian) over the addresses.
    const unsigned char key[16] = {0x33, 0x22, 0x11, 0x00, 0x77, 0x66, 0x55, 0x44,
                                   0xbb, 0xaa, 0x99, 0x88, 0xff, 0xee, 0xdd, 0xcc};
    const unsigned char addrs[8] = {127, 0, 0, 1, 127, 0, 0, 1};
    uint64_t h = siphash8(key, addrs);
    char cookie[17];
    std::snprintf(cookie, sizeof cookie, "%016llx", (unsigned long long)h);
    EXPECT_TRUE(has(r.out, std::string("tcp_recovery: cookie ") + cookie + "\r\n")) << cookie << "\n" << r.out;
    // Both payloads with their CRCs.
    EXPECT_TRUE(has(r.out, "fast open 1: sendto = 300, server read 300 bytes crc " +
                               hex32(crc32_of(xorshift_bytes(0x1234567u, 300)))))
        << r.out;
    EXPECT_TRUE(has(r.out, "fast open 2: sendto = 600, server read 600 bytes crc " +
                               hex32(crc32_of(xorshift_bytes(0x1234567u * 2, 600)))))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
