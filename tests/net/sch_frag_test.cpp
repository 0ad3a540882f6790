// Fragmentation for traffic-control actions on the real IPv4 and IPv6 fragmenters: packets
// built byte by byte on an Ethernet test device leave as fragments whose sizes follow the
// maximum receive unit and the fragmenters' rules (payloads of whole 8-byte units but the
// last), each with the packet's link-layer header, route, control buffer, inner protocol and
// VLAN tag back in place; the payload put together again from the fragments equals the
// original; a header too long to save and an unknown protocol are refused with their messages.
#include "net/ipv6_env.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <uapi/vorel/if_ether.h>
#include <vorel/dst.h>
#include <vorel/if_vlan.h>
#include <vorel/ip.h>
#include <vorel/sch_frag.h>
#include <vorel/skbuff.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using bytes = std::vector<u8>;

struct sent_frame {
    bytes data;            // from the link-layer header on
    unsigned int mac_len;
    bool mac_at_data;
    bool vlan_present;
    u16 vlan_tci;
    dst_entry *dst;
    unsigned int dst_refs; // the route's references while the frame was in hand
    u16 mru;
    u32 cb_word;           // the queueing record's first word
    u16 inner_protocol;
};
std::vector<sent_frame> sent;

int record_xmit(skbuff *skb)
{
    sent_frame f = {};
    f.data.resize(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, f.data.data(), int(skb->len)), 0);
    f.mac_len = skb->mac_len;
    f.mac_at_data = skb_mac_header(skb) == skb->data;
    f.vlan_present = skb_vlan_tag_present(skb);
    f.vlan_tci = skb->vlan_tci;
    f.dst = skb_dst(skb);
    f.dst_refs = f.dst ? dst_refcount(f.dst) : 0;
    f.mru = tc_skb_cb_of(skb)->mru;
    f.cb_word = tc_skb_cb_of(skb)->qdisc_cb.pkt_len;
    f.inner_protocol = skb->inner_protocol;
    sent.push_back(f);
    kfree_skb(skb);
    return 0;
}

unsigned int test_dst_mtu(const dst_entry *) { return 1500; }
constinit dst_ops test_dst_ops = {.mtu = test_dst_mtu};

const u8 dmac[6] = {2, 0, 0, 0, 0, 2}, smac[6] = {2, 0, 0, 0, 0, 1};

// An Ethernet header (with an in-band tag when tag is nonzero) for ethertype.
bytes l2_header(u16 ethertype, u16 tag = 0)
{
    bytes h(dmac, dmac + 6);
    h.insert(h.end(), smac, smac + 6);
    if (tag) {
        h.push_back(0x81);
        h.push_back(0x00);
        h.push_back(u8(tag >> 8));
        h.push_back(u8(tag));
    }
    h.push_back(u8(ethertype >> 8));
    h.push_back(u8(ethertype));
    return h;
}

u8 payload_byte(unsigned int i) { return u8(i * 7 + 3); }

bytes ipv4_packet(unsigned int total)
{
    bytes p(total);
    p[0] = 0x45;
    p[2] = u8(total >> 8);
    p[3] = u8(total);
    p[4] = 0x12;
    p[5] = 0x34;
    p[8] = 64;
    p[9] = 17;
    const u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    for (unsigned int i = 20; i < total; i++)
        p[i] = payload_byte(i - 20);
    return p;
}

bytes ipv6_packet(unsigned int total)
{
    bytes p(total);
    p[0] = 0x60;
    p[4] = u8((total - 40) >> 8);
    p[5] = u8(total - 40);
    p[6] = 17;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
    for (unsigned int i = 40; i < total; i++)
        p[i] = payload_byte(i - 40);
    return p;
}

struct sch_frag : net_test::netdev_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    dst_entry route = {};

    void SetUp() override
    {
        netdev_env::SetUp();
        ipv6_test::ensure_inet6();
        cfg.ether = true;
        cfg.xmit = true;
        dev = net_test::add_dev(&init_net, cfg, "tf0");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(dev->hard_header_len, ETH_HLEN);
        ASSERT_EQ(dev->mtu, 1500u);
        route.dev = dev;
        route.ops = &test_dst_ops;
        rcuref_init(&route.__rcuref, 1); // the test's own reference, never given up
        sent.clear();
        test_log::clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(dst_refcount(&route), 1u) << "every reference taken on the route was given back";
        sent.clear();
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }

    // A packet of l2 + network bytes on the device, its data at the link-layer header, holding
    // a reference to the test's route, with mru recorded and the other saved state set.
    skbuff *build(const bytes &l2, const bytes &network, be16 protocol, u16 mru)
    {
        unsigned int headroom = 80 - unsigned(l2.size()); // the network header word-aligned
        skbuff *skb = alloc_skb(headroom + unsigned(l2.size() + network.size()), GFP_KERNEL);
        skb_reserve(skb, int(headroom));
        u8 *p = skb_put(skb, unsigned(l2.size() + network.size()));
        std::memcpy(p, l2.data(), l2.size());
        std::memcpy(p + l2.size(), network.data(), network.size());
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, int(l2.size()));
        skb->mac_len = u16(l2.size());
        skb->protocol = protocol;
        skb->dev = dev;
        skb->ignore_df = 1; // a reassembled packet: its size is the sender's business
        skb->inner_protocol = 0x6558;
        dst_hold(&route);
        skb_dst_set(skb, &route);
        tc_skb_cb_of(skb)->qdisc_cb.pkt_len = 0xabcd;
        tc_skb_cb_of(skb)->mru = mru;
        return skb;
    }

    void expect_restored(const sent_frame &f, const bytes &l2, u16 mru)
    {
        EXPECT_EQ(bytes(f.data.begin(), f.data.begin() + long(l2.size())), l2);
        EXPECT_EQ(f.mac_len, l2.size());
        EXPECT_TRUE(f.mac_at_data);
        EXPECT_EQ(f.dst, &route);
        EXPECT_GE(f.dst_refs, 2u) << "the fragment holds a reference of its own";
        EXPECT_EQ(f.mru, mru);
        EXPECT_EQ(f.cb_word, 0xabcdu);
        EXPECT_EQ(f.inner_protocol, 0x6558);
    }
};

// The IPv4 payload put together from the fragments, checking each one's header.
bytes reassemble_v4(const std::vector<sent_frame> &frames, unsigned int l2len, std::vector<unsigned> *lengths)
{
    bytes out;
    for (size_t i = 0; i < frames.size(); i++) {
        const u8 *ip = frames[i].data.data() + l2len;
        unsigned int tot = unsigned(ip[2] << 8 | ip[3]);
        EXPECT_EQ(tot + l2len, frames[i].data.size());
        lengths->push_back(tot);
        unsigned int fo = unsigned(ip[6] << 8 | ip[7]);
        bool more = fo & 0x2000;
        EXPECT_EQ(more, i + 1 < frames.size());
        EXPECT_EQ((fo & 0x1fff) * 8u, out.size()) << "fragment " << i;
        EXPECT_EQ(ip[4] << 8 | ip[5], 0x1234);
        EXPECT_EQ(ip_fast_csum(ip, 5), 0) << "header checksum of fragment " << i;
        out.insert(out.end(), ip + 20, ip + tot);
    }
    return out;
}

TEST_F(sch_frag, ipv4_packet_above_the_mru_leaves_as_fragments_with_its_header_restored)
{
    // MRU 1400: 1380 bytes of room after the 20-byte header, 1376 of them in whole 8-byte
    // units, so 2980 payload bytes go as 1376 + 1376 + 228.
    bytes l2 = l2_header(ETH_P_IP), ip = ipv4_packet(3000);
    skbuff *skb = build(l2, ip, cpu_to_be16(ETH_P_IP), 1400);
    EXPECT_EQ(sch_frag_xmit_hook(skb, record_xmit), 0);
    ASSERT_EQ(sent.size(), 3u);
    std::vector<unsigned> lengths;
    bytes payload = reassemble_v4(sent, 14, &lengths);
    EXPECT_EQ(lengths, (std::vector<unsigned>{1396, 1396, 248}));
    EXPECT_EQ(payload, bytes(ip.begin() + 20, ip.end()));
    for (const auto &f : sent) {
        expect_restored(f, l2, 1400);
        EXPECT_FALSE(f.vlan_present);
    }
}

TEST_F(sch_frag, ipv6_packet_above_the_mru_leaves_as_fragments_with_its_header_restored)
{
    // MRU 1400 less the 40-byte header and the 8-byte fragment header leaves 1352 (169 units):
    // 2960 payload bytes go as 1352 + 1352 + 256.
    bytes l2 = l2_header(ETH_P_IPV6), ip = ipv6_packet(3000);
    skbuff *skb = build(l2, ip, cpu_to_be16(ETH_P_IPV6), 1400);
    EXPECT_EQ(sch_frag_xmit_hook(skb, record_xmit), 0);
    ASSERT_EQ(sent.size(), 3u);
    bytes payload;
    std::vector<unsigned> lengths;
    u32 id = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(i);
        const sent_frame &f = sent[i];
        expect_restored(f, l2, 1400);
        const u8 *h = f.data.data() + 14;
        unsigned int plen = unsigned(h[4] << 8 | h[5]);
        EXPECT_EQ(plen + 40 + 14, f.data.size());
        lengths.push_back(plen + 40);
        ASSERT_EQ(h[6], 44) << "a fragment header follows";
        const u8 *fh = h + 40;
        EXPECT_EQ(fh[0], 17);
        unsigned int fo = unsigned(fh[2] << 8 | fh[3]);
        EXPECT_EQ(bool(fo & 1), i + 1 < sent.size());
        EXPECT_EQ((fo >> 3) * 8u, payload.size());
        u32 this_id = get_unaligned_be32(fh + 4);
        if (i == 0)
            id = this_id;
        EXPECT_EQ(this_id, id);
        payload.insert(payload.end(), fh + 8, h + 40 + plen);
    }
    EXPECT_EQ(lengths, (std::vector<unsigned>{1400, 1400, 304}));
    EXPECT_EQ(payload, bytes(ip.begin() + 40, ip.end()));
}

TEST_F(sch_frag, vlan_tagged_packets_keep_the_in_band_tag_and_the_out_of_band_tag)
{
    // In band: an 18-byte header.  The fragmenter leaves the device's reserve of 16 bytes in
    // front of each new fragment, so the head is expanded for the header to go back.
    bytes l2 = l2_header(ETH_P_IP, 0x0123), ip = ipv4_packet(2000);
    skbuff *skb = build(l2, ip, cpu_to_be16(ETH_P_8021Q), 1000);
    EXPECT_EQ(sch_frag_xmit_hook(skb, record_xmit), 0);
    // 980 bytes of room, 976 in units: 1980 = 976 + 976 + 28.
    ASSERT_EQ(sent.size(), 3u);
    std::vector<unsigned> lengths;
    EXPECT_EQ(reassemble_v4(sent, 18, &lengths), bytes(ip.begin() + 20, ip.end()));
    EXPECT_EQ(lengths, (std::vector<unsigned>{996, 996, 48}));
    for (const auto &f : sent)
        expect_restored(f, l2, 1000);

    // Out of band: the tag rides in the packet's record and comes back on every fragment.
    sent.clear();
    bytes l2b = l2_header(ETH_P_IPV6);
    skb = build(l2b, ipv6_packet(1500), cpu_to_be16(ETH_P_IPV6), 1280);
    __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), 0x0456);
    EXPECT_EQ(sch_frag_xmit_hook(skb, record_xmit), 0);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto &f : sent) {
        expect_restored(f, l2b, 1280);
        EXPECT_TRUE(f.vlan_present);
        EXPECT_EQ(f.vlan_tci, 0x0456);
    }
}

TEST_F(sch_frag, packets_within_the_mru_or_without_one_pass_unchanged)
{
    struct {
        unsigned int ip_len;
        u16 mru;
    } cases[] = {
        {1400, 1400}, // exactly the unit plus the device's header length
        {3000, 0},    // nothing recorded
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip_len);
        sent.clear();
        bytes l2 = l2_header(ETH_P_IP), ip = ipv4_packet(c.ip_len);
        skbuff *skb = build(l2, ip, cpu_to_be16(ETH_P_IP), c.mru);
        EXPECT_EQ(sch_frag_xmit_hook(skb, record_xmit), 0);
        ASSERT_EQ(sent.size(), 1u);
        bytes whole = l2;
        whole.insert(whole.end(), ip.begin(), ip.end());
        EXPECT_EQ(sent[0].data, whole);
    }
}

TEST_F(sch_frag, a_long_link_header_and_an_unknown_protocol_are_refused_with_their_messages)
{
    // A 22-byte header (two in-band tags): too long to save.
    bytes l2 = l2_header(ETH_P_IP, 0x0001);
    l2.insert(l2.begin() + 12, {0x88, 0xa8, 0x00, 0x02});
    skbuff *skb = build(l2, ipv4_packet(3000), cpu_to_be16(0x88A8), 1400);
    skb_get(skb);
    EXPECT_EQ(sch_frag_xmit_hook(skb, record_xmit), -1);
    EXPECT_EQ(refcount_read(&skb->users), 1u) << "the hook gave up its packet";
    kfree_skb(skb);
    EXPECT_NE(test_log::text().find("\0014L2 header too long to fragment\n"), std::string::npos) << test_log::text();

    // Neither IPv4 nor IPv6, also behind a tag.
    struct {
        bytes l2;
        be16 protocol;
    } unknown[] = {
        {l2_header(0x88B5), cpu_to_be16(0x88B5)},
        {l2_header(0x88B5, 0x0007), cpu_to_be16(ETH_P_8021Q)},
    };
    for (auto &c : unknown) {
        test_log::clear();
        skb = build(c.l2, ipv4_packet(3000), c.protocol, 1400);
        EXPECT_EQ(sch_frag_xmit_hook(skb, record_xmit), -1);
        EXPECT_NE(test_log::text().find("\0014Fail frag tf0: eth=88b5, MRU=1400, MTU=1500\n"), std::string::npos)
            << test_log::text();
    }
    EXPECT_TRUE(sent.empty());
}

} // namespace
