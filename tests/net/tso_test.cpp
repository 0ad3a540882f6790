// Frames built from a large TCP/IPv4 packet the way a driver without segmentation hardware
// builds them: the headers of each frame against the packet's own, byte by byte, and the
// payload walk over the linear part and the page fragments.
#include "net/skb_env.h"

#include <vorel/device.h>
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

// The DMA walk of the same packet: per frame, the chunks of the linear part and fragments in
// order, each region's full length given with its first chunk only (so each is unmapped once).
TEST_F(tso_frames, the_dma_walk_covers_each_frame_with_chunks_and_each_region_is_unmapped_once)
{
    device dev{};
    device_initialize(&dev);
    dev.init_name = "tso0";
    dev.coherent_mask = 0xffffffff;
    dev.stream_mask = &dev.coherent_mask;
    bytes hdrs = tcp_headers(), payload = pattern(2500, 6);
    bytes data = hdrs;
    data.insert(data.end(), payload.begin(), payload.end());
    skbuff *skb = build_packet({32, HDR + 300, {{5, 900}, {0, 1300}}, {}}, data);
    ASSERT_NE(skb, nullptr);
    tso_dma_map map;
    ASSERT_EQ(tso_dma_map_init(&map, &dev, skb, HDR), 0);
    EXPECT_EQ(map.total_len, 2500u);
    EXPECT_EQ(map.frag_idx, -1);
    struct chunk {
        unsigned int region; // 0 linear, 1 + fragment
        unsigned int offset, len, mapping_len;
    };
    // Frames of 1000, 1000 and 500 bytes.
    const std::vector<std::vector<chunk>> want = {
        {{0, 0, 300, 300}, {1, 0, 700, 900}},
        {{1, 700, 200, 0}, {2, 0, 800, 1300}},
        {{2, 800, 500, 0}},
    };
    const dma_addr_t base[] = {map.linear_dma, map.frags[0].dma, map.frags[1].dma};
    unsigned int left = 2500, unmapped = 0;
    for (size_t f = 0; f < want.size(); f++) {
        SCOPED_TRACE(f);
        unsigned int seg = left < 1000 ? left : 1000;
        left -= seg;
        EXPECT_EQ(tso_dma_map_count(&map, seg), want[f].size());
        struct got_chunk {
            dma_addr_t addr;
            unsigned int len, mapping_len;
        };
        std::vector<got_chunk> got;
        dma_addr_t addr;
        unsigned int len, mlen;
        while (tso_dma_map_next(&map, &addr, &len, &mlen, seg)) {
            got.push_back({addr, len, mlen});
            unmapped += mlen;
            seg -= len;
        }
        EXPECT_EQ(seg, 0u);
        ASSERT_EQ(got.size(), want[f].size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].addr, base[want[f][i].region] + want[f][i].offset);
            EXPECT_EQ(got[i].len, want[f][i].len);
            EXPECT_EQ(got[i].mapping_len, want[f][i].mapping_len);
        }
    }
    EXPECT_EQ(unmapped, 2500u) << "every region unmapped exactly once";
    dma_addr_t addr;
    unsigned int len, mlen;
    EXPECT_FALSE(tso_dma_map_next(&map, &addr, &len, &mlen, 100)) << "the payload is used up";
    tso_dma_map_cleanup(&map);
    kfree_skb(skb);
    put_device(&dev);
}

} // namespace
