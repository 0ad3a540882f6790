// Frames built from a large TCP/IPv4 packet the way a driver without segmentation hardware
// builds them: the headers of each frame against the packet's own, byte by byte, and the
// payload walk over the linear part and the page fragments.
#include "net/skb_env.h"

#include <vorel/gso.h>
#include <vorel/tso.h>

namespace {

using namespace vorel;
using namespace skb_test;

using tso_frames = skb_env;

constexpr unsigned int ETH = 14, IP = 20, TCP = 20, HDR = ETH + IP + TCP;

// Ethernet, IPv4 (identification 0x1234) and TCP (sequence 0x10000000, flags ACK, PSH, FIN)
// headers in front of payload bytes laid out as l describes after them.
bytes tcp_headers()
{
    bytes h = pattern(HDR, 3);
    h[12] = 0x08;
    h[13] = 0x00;
    h[ETH] = 0x45;
    h[ETH + 4] = 0x12;
    h[ETH + 5] = 0x34;
    h[ETH + 9] = 6;
    put_unaligned_be32(0x10000000, h.data() + ETH + IP + 4);
    h[ETH + IP + 12] = 0x50; // 20-byte header
    h[ETH + IP + 13] = 0x10 | 0x08 | 0x01;
    return h;
}

TEST_F(tso_frames, three_frames_differ_only_in_sequence_identification_and_length_and_only_the_last_keeps_fin_and_psh)
{
    bytes hdrs = tcp_headers(), payload = pattern(2500, 4);
    bytes data = hdrs;
    data.insert(data.end(), payload.begin(), payload.end());
    // 300 payload bytes linear, then two fragments.
    skbuff *skb = build_packet({32, HDR + 300, {{5, 900}, {0, 1300}}, {}}, data);
    ASSERT_NE(skb, nullptr);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH);
    skb_set_transport_header(skb, ETH + IP);
    skb->protocol = cpu_to_be16(0x0800);
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb_shinfo(skb)->gso_size = 1000;

    tso_t tso;
    int hdr_len = tso_start(skb, &tso);
    ASSERT_EQ(hdr_len, int(HDR));
    int left = int(skb->len) - hdr_len;
    std::vector<bytes> frames;
    while (left > 0) {
        int size = left < 1000 ? left : 1000;
        left -= size;
        bytes f(HDR);
        tso_build_hdr(skb, f.data(), &tso, size, left == 0);
        for (int n = size; n > 0;) {
            int take = n < tso.size ? n : tso.size;
            ASSERT_GT(take, 0);
            f.insert(f.end(), tso.data, tso.data + take);
            tso_build_data(skb, &tso, take);
            n -= take;
        }
        frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 3u);
    bytes joined;
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        const bytes &f = frames[i];
        unsigned int size = unsigned(f.size()) - HDR;
        EXPECT_EQ(size, i < 2 ? 1000u : 500u);
        bytes want = hdrs;
        put_unaligned_be16(u16(IP + TCP + size), want.data() + ETH + 2);
        put_unaligned_be16(u16(0x1234 + i), want.data() + ETH + 4);
        put_unaligned_be32(0x10000000u + 1000u * unsigned(i), want.data() + ETH + IP + 4);
        if (i < 2)
            want[ETH + IP + 13] = 0x10;
        EXPECT_EQ(bytes(f.begin(), f.begin() + HDR), want);
        joined.insert(joined.end(), f.begin() + HDR, f.end());
    }
    EXPECT_EQ(joined, payload);
    kfree_skb(skb);
}

} // namespace
