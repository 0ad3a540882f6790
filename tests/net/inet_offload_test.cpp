// Segmentation and receive offload of IPv4, TCP, UDP and GRE: packets built byte by byte (their
// checksums from an independent RFC 1071 sum) go through the receive-offload engine of a test
// device, and what the stack receives is compared with the headers' rules; large packets are
// cut by the software segmentation entry and each segment's headers and checksums checked.
// With the tunnel core's transmit recursion limit and packet-too-big replies.
#include "net/ip_env.h"
#include "net/ipv6_env.h"
#include "net/netdev_env.h"
#include "net/skb_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/bottom_half.h>
#include <vorel/dst.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/gro.h>
#include <vorel/gso.h>
#include <vorel/inet_offload.h>
#include <vorel/ip_tunnels.h>
#include <vorel/ipv6_sock.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>
#include <vorel/skbuff.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using skb_test::bytes;

// ---- an independent checksum model ----

u32 sum16(const u8 *p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += u32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += u32(p[n - 1]) << 8;
    return sum;
}
u16 fold(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}
// The transport checksum over an IPv4 pseudo header (addresses at ip[12..19]).
u16 l4_csum4(const u8 *ip, const u8 *l4, size_t len, u8 proto)
{
    u32 s = sum16(ip + 12, 8) + proto + u32(len);
    return fold(sum16(l4, len, s));
}
u16 rd16(const u8 *p) { return u16(p[0] << 8 | p[1]); }
u32 rd32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void wr16(u8 *p, u16 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
void wr32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = u8(v >> (24 - 8 * i));
}

// ---- packets ----

struct ip4 {
    u16 id = 7;
    u8 ttl = 64, tos = 0, proto = 6;
    bool df = true;
    u8 src[4] = {192, 0, 2, 1}, dst[4] = {198, 51, 100, 2};
};

bytes ip4_header(const ip4 &h, size_t payload)
{
    bytes b(20, 0);
    b[0] = 0x45;
    b[1] = h.tos;
    wr16(&b[2], u16(20 + payload));
    wr16(&b[4], h.id);
    wr16(&b[6], h.df ? 0x4000 : 0);
    b[8] = h.ttl;
    b[9] = h.proto;
    std::memcpy(&b[12], h.src, 4);
    std::memcpy(&b[16], h.dst, 4);
    wr16(&b[10], fold(sum16(b.data(), 20)));
    return b;
}

struct tcp {
    u16 sport = 40000, dport = 80;
    u32 seq = 1000, ack = 5000;
    u16 flags = 0x010; // ACK
    u16 window = 512;
    bytes options;     // a multiple of 4
};

// An IPv4/TCP datagram with correct checksums.
bytes tcp4(const ip4 &iph, const tcp &t, const bytes &payload)
{
    bytes th(20 + t.options.size(), 0);
    wr16(&th[0], t.sport);
    wr16(&th[2], t.dport);
    wr32(&th[4], t.seq);
    wr32(&th[8], t.ack);
    wr16(&th[12], u16((th.size() / 4) << 12 | t.flags));
    wr16(&th[14], t.window);
    if (!t.options.empty())
        std::memcpy(&th[20], t.options.data(), t.options.size());
    bytes l4 = th;
    l4.insert(l4.end(), payload.begin(), payload.end());
    ip4 h = iph;
    h.proto = 6;
    bytes ip = ip4_header(h, l4.size());
    wr16(&l4[16], l4_csum4(ip.data(), l4.data(), l4.size(), 6));
    ip.insert(ip.end(), l4.begin(), l4.end());
    return ip;
}

// An IPv4/UDP datagram; zero_check leaves the checksum field 0.
bytes udp4(const ip4 &iph, u16 sport, u16 dport, const bytes &payload, bool zero_check = false)
{
    bytes l4(8, 0);
    wr16(&l4[0], sport);
    wr16(&l4[2], dport);
    wr16(&l4[4], u16(8 + payload.size()));
    l4.insert(l4.end(), payload.begin(), payload.end());
    ip4 h = iph;
    h.proto = 17;
    bytes ip = ip4_header(h, l4.size());
    if (!zero_check) {
        u16 c = l4_csum4(ip.data(), l4.data(), l4.size(), 17);
        wr16(&l4[6], c ? c : 0xffff);
    }
    ip.insert(ip.end(), l4.begin(), l4.end());
    return ip;
}

// A received frame: the Ethernet header pulled, the datagram behind it, linear.
skbuff *rx_packet(net_device *dev, const bytes &dgram, u16 type = ETH_P_IP, u32 hash = 3)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + unsigned(dgram.size()), GFP_KERNEL);
    if (!skb)
        return nullptr;
    // The IP header 4-byte aligned behind the Ethernet header, as drivers place it.
    skb_reserve(skb, 34);
    u8 *eth = skb_put(skb, ETH_HLEN);
    std::memset(eth, 0x02, 12);
    eth[12] = u8(type >> 8);
    eth[13] = u8(type);
    std::memcpy(skb_put(skb, unsigned(dgram.size())), dgram.data(), dgram.size());
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    skb->protocol = cpu_to_be16(type);
    skb->dev = dev;
    skb->hash = hash;
    return skb;
}

// ---- what the stack receives ----

struct delivered {
    bytes data; // from the network header on
    unsigned int gso_size, gso_segs;
    u32 gso_type;
};
std::vector<delivered> got;

int rcv_record(skbuff *skb, net_device *, packet_type *, net_device *)
{
    got.push_back({skb_test::packet_bytes(skb), skb_shinfo(skb)->gso_size, skb_shinfo(skb)->gso_segs,
                   skb_shinfo(skb)->gso_type});
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

struct offload_env : netdev_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    gro_hold_table tbl;
    packet_type rec4 = {}, rec6 = {};
    void SetUp() override
    {
        netdev_env::SetUp();
        skb_test::ensure_skb_caches();
        ip_test::ensure_inet();
        ipv6_test::ensure_inet6();
        static bool gre_registered;
        if (!gre_registered) {
            gre_registered = true;
            ASSERT_EQ(gre_offload_init(), 0);
        }
        cfg.ether = true;
        cfg.napi_weight = 64;
        cfg.rx_gro = true;
        dev = add_dev(&init_net, cfg, "ofl%d");
        ASSERT_NE(dev, nullptr);
        testdev::start(dev);
        got.clear();
        // Recorded beside the IPv4 handler (which drops them: the device has no address).
        rec4.type = cpu_to_be16(ETH_P_IP);
        rec4.rcv = rcv_record;
        dev_add_pack(&rec4);
        rec6.type = cpu_to_be16(ETH_P_IPV6);
        rec6.rcv = rcv_record;
        dev_add_pack(&rec6);
        gro_init(&tbl);
    }
    void TearDown() override
    {
        gro_cleanup(&tbl);
        dev_remove_pack(&rec4);
        dev_remove_pack(&rec6);
        remove_dev(dev);
        netdev_env::TearDown();
    }
    gro_result rx(const bytes &dgram, u16 type = ETH_P_IP)
    {
        skbuff *skb = rx_packet(dev, dgram, type);
        EXPECT_NE(skb, nullptr);
        local_bh_disable();
        gro_result r = gro_receive_skb(&tbl, skb);
        local_bh_enable();
        return r;
    }
    void flush()
    {
        local_bh_disable();
        gro_flush_normal(&tbl, false);
        local_bh_enable();
    }
};

bytes payload(size_t n, unsigned seed) { return skb_test::pattern(n, seed); }

// The merged packet's IPv4 header is valid and its length covers everything.
void expect_valid_ip4(const bytes &d)
{
    ASSERT_GE(d.size(), 20u);
    EXPECT_EQ(rd16(&d[2]), d.size());
    EXPECT_EQ(fold(sum16(d.data(), 20)), 0) << "IPv4 header checksum";
}

// ---- TCP merging ----

TEST_F(offload_env, tcp_identifications_choose_the_fixed_or_the_incrementing_rule)
{
    struct row {
        u16 ids[3];
        unsigned packets; // delivered after the flush
        const char *what;
    } rows[] = {
        {{7, 7, 7}, 1, "7, 7: fixed identification, 7 again merges"},
        {{7, 7, 8}, 2, "7, 7: fixed identification, 8 flushes"},
        {{7, 8, 9}, 1, "7, 8: incrementing, 9 merges"},
        {{7, 8, 8}, 2, "7, 8: incrementing, 8 again flushes"},
    };
    for (const row &r : rows) {
        got.clear();
        for (unsigned i = 0; i < 3; i++) {
            ip4 h;
            h.id = r.ids[i];
            tcp t;
            t.seq = 1000 + 100 * i;
            rx(tcp4(h, t, payload(100, i)));
        }
        flush();
        EXPECT_EQ(got.size(), r.packets) << r.what;
        if (!got.empty())
            expect_valid_ip4(got[0].data);
        if (r.packets == 1 && got.size() == 1) {
            EXPECT_EQ(got[0].gso_segs, 3u) << r.what;
            EXPECT_EQ(got[0].gso_size, 100u) << r.what;
            EXPECT_TRUE(got[0].gso_type & SKB_GSO_TCPV4) << r.what;
            EXPECT_EQ(bool(got[0].gso_type & SKB_GSO_TCP_FIXEDID_OUTER), r.ids[1] == r.ids[0]) << r.what;
        }
    }
}

TEST_F(offload_env, tcp_flags_and_options_end_or_refuse_a_merge)
{
    bytes ts1 = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 9}, ts2 = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 10};
    struct row {
        u16 third_flags;
        bytes third_options;
        unsigned packets; // after the flush (first two merged, then the third)
        bool third_merged;
        const char *what;
    } rows[] = {
        {0x018, ts1, 1, true, "PSH: merged, and the train is flushed at once"},
        {0x012, ts1, 2, false, "SYN: never merged"},
        {0x014, ts1, 2, false, "RST: never merged"},
        {0x010, ts2, 2, false, "another timestamp echo word: flushes the held packet"},
        {0x0d0, ts1, 2, false, "CWR and ECE appearing: a flag-word change ends the merge"},
        {0x010, ts1, 1, true, "the same header: merged"},
    };
    for (const row &r : rows) {
        got.clear();
        for (unsigned i = 0; i < 3; i++) {
            ip4 h;
            h.id = u16(7 + i);
            tcp t;
            t.seq = 1000 + 200 * i;
            t.options = i == 2 ? r.third_options : ts1;
            t.flags = i == 2 ? r.third_flags : 0x010;
            gro_result res = rx(tcp4(h, t, payload(200, i)));
            if (i == 2)
                EXPECT_EQ(res == GRO_MERGED || res == GRO_MERGED_FREE, r.third_merged) << r.what;
        }
        // A PSH train leaves the hold table at once; the others wait for the flush.
        if (r.third_flags == 0x018)
            EXPECT_EQ(tbl.bitmask, 0u) << r.what;
        flush();
        ASSERT_EQ(got.size(), r.packets) << r.what;
        expect_valid_ip4(got[0].data);
        EXPECT_EQ(got[0].data.size(), 20 + 32 + 200u * (r.third_merged ? 3 : 2)) << r.what;
        // The merged header's TCP checksum field holds the pseudo-header seed for the device.
        const bytes &d = got[0].data;
        u16 seed = u16(~fold(sum16(&d[12], 8) + 6 + u32(d.size() - 20)));
        EXPECT_EQ(rd16(&d[20 + 16]), seed) << r.what;
    }
}

TEST_F(offload_env, tcp_sequence_gaps_bad_checksums_and_short_headers_are_not_merged)
{
    ip4 h;
    tcp t;
    rx(tcp4(h, t, payload(300, 1)));
    // A gap in the sequence.
    h.id = 8;
    t.seq = 1000 + 301;
    rx(tcp4(h, t, payload(300, 2)));
    // A corrupted checksum: flushed, delivered alone.
    h.id = 9;
    t.seq = 1000 + 301 + 300;
    bytes bad = tcp4(h, t, payload(300, 3));
    bad[20 + 16] ^= 0x55;
    EXPECT_EQ(rx(bad), GRO_NORMAL);
    // A data offset below 5 words, and a packet cut inside the TCP header.
    bytes low = tcp4(h, t, payload(10, 4));
    low[20 + 12] = 0x40;
    EXPECT_EQ(rx(low), GRO_NORMAL);
    bytes cut = tcp4(h, t, {});
    cut.resize(30);
    wr16(&cut[2], 30);
    wr16(&cut[10], 0);
    wr16(&cut[10], fold(sum16(cut.data(), 20)));
    EXPECT_EQ(rx(cut), GRO_NORMAL);
    // IPv4 options, a fragment and a wrong header checksum are never merged.
    bytes frag = tcp4(h, t, payload(50, 5));
    wr16(&frag[6], 0x2000);
    wr16(&frag[10], 0);
    wr16(&frag[10], fold(sum16(frag.data(), 20)));
    EXPECT_EQ(rx(frag), GRO_NORMAL);
    bytes badip = tcp4(h, t, payload(50, 6));
    badip[10] ^= 1;
    EXPECT_EQ(rx(badip), GRO_NORMAL);
    flush();
    EXPECT_EQ(got.size(), 7u);
}

// ---- UDP merging ----

TEST_F(offload_env, udp_trains_merge_only_with_checksums_and_forwarding_enabled)
{
    ip4 h;
    // Without "rx-udp-gro-forwarding" nothing merges.
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(rx(udp4(h, 5000, 6000, payload(400, i))), GRO_NORMAL);
    flush();
    EXPECT_EQ(got.size(), 3u);

    dev->features |= NETIF_F_GRO_UDP_FWD;
    got.clear();
    for (unsigned i = 0; i < 3; i++)
        rx(udp4(h, 5000, 6000, payload(400, i)));
    // A shorter datagram ends the train (merged), a zero checksum is never merged.
    rx(udp4(h, 5000, 6000, payload(100, 9)));
    EXPECT_EQ(rx(udp4(h, 5000, 6000, payload(400, 10), true)), GRO_NORMAL);
    flush();
    dev->features &= ~NETIF_F_GRO_UDP_FWD;
    ASSERT_EQ(got.size(), 2u);
    const delivered &m = got[0];
    expect_valid_ip4(m.data);
    EXPECT_EQ(m.data.size(), 20 + 8 + 3 * 400 + 100u);
    EXPECT_EQ(rd16(&m.data[24]), 8 + 3 * 400 + 100u);
    EXPECT_EQ(m.gso_segs, 4u);
    EXPECT_EQ(m.gso_size, 400u);
    EXPECT_TRUE(m.gso_type & SKB_GSO_UDP_L4);
    EXPECT_EQ(rd16(&got[1].data[26]), 0);
}

// ---- segmentation ----

// A locally built GSO packet: IPv4 + transport header linear, partial checksum, gso fields.
skbuff *gso_packet(const bytes &dgram, unsigned int gso_size, u32 gso_type)
{
    skbuff *skb = alloc_skb(128 + unsigned(dgram.size()), GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(dgram.size())), dgram.data(), dgram.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    skb_reset_mac_header(skb);
    skb->mac_len = 0;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb->transport_header;
    skb_shinfo(skb)->gso_size = u16(gso_size);
    skb_shinfo(skb)->gso_type = gso_type;
    return skb;
}

std::vector<bytes> segments_of(skbuff *segs)
{
    std::vector<bytes> out;
    for (skbuff *s = segs; s; s = s->next)
        out.push_back(skb_test::packet_bytes(s));
    return out;
}

// Finishes a segment's transport checksum left partial for a device.
void finish_partial(skbuff *s)
{
    if (s->ip_summed != CHECKSUM_PARTIAL)
        return;
    int start = int(s->csum_start) - int(skb_headroom(s));
    wsum c = skb_checksum(s, start, int(s->len) - start, 0);
    be16 v = cpu_to_be16(csum_fold(c));
    std::memcpy(s->data + start + s->csum_offset, &v, 2);
}

TEST_F(offload_env, tcp_segmentation_keeps_cwr_on_the_first_segment_unless_accecn)
{
    for (bool accecn : {false, true}) {
        ip4 h;
        tcp t;
        t.flags = 0x0b8 | 0x001; // CWR, ACK, PSH, FIN on the whole
        bytes d = tcp4(h, t, payload(10 * 500, 3));
        // The checksum field seeded as the sender leaves it for the device.
        wr16(&d[36], u16(~fold(sum16(&d[12], 8) + 6 + u32(d.size() - 20))));
        skbuff *skb = gso_packet(d, 500, SKB_GSO_TCPV4 | (accecn ? SKB_GSO_TCP_ACCECN : 0));
        skb->csum_offset = 16;
        skbuff *segs = skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        std::vector<bytes> s;
        for (skbuff *x = segs; x; x = x->next) {
            finish_partial(x);
            s.push_back(skb_test::packet_bytes(x));
        }
        ASSERT_EQ(s.size(), 10u);
        for (unsigned i = 0; i < 10; i++) {
            const bytes &x = s[i];
            expect_valid_ip4(x);
            EXPECT_EQ(rd16(&x[4]), 7 + i) << "identification";
            EXPECT_EQ(rd32(&x[24]), 1000 + 500 * i) << "sequence";
            u16 fl = rd16(&x[32]) & 0x1ff;
            EXPECT_EQ(bool(fl & 0x080), accecn || i == 0) << "CWR on segment " << i;
            EXPECT_EQ(bool(fl & 0x009), i == 9) << "PSH and FIN on the last only";
            EXPECT_EQ(l4_csum4(x.data(), &x[20], x.size() - 20, 6), 0) << "TCP checksum of segment " << i;
        }
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

TEST_F(offload_env, ufo_fragments_take_offsets_in_eight_byte_units)
{
    ip4 h;
    h.df = false;
    bytes d = udp4(h, 1, 2, payload(3000 - 8, 4));
    skbuff *skb = gso_packet(d, 1480, SKB_GSO_UDP);
    skbuff *segs = skb_gso_segment(skb, NETIF_F_SG);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<bytes> s = segments_of(segs);
    ASSERT_EQ(s.size(), 3u);
    const u16 want[3] = {0x2000 | 0, 0x2000 | 185, 370};
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(rd16(&s[i][6]), want[i]) << "fragment " << i;
        expect_valid_ip4(s[i]);
    }
    // The UDP checksum covers the whole datagram (reassembled from the pieces).
    bytes whole(s[0].begin() + 20, s[0].end());
    for (unsigned i = 1; i < 3; i++)
        whole.insert(whole.end(), s[i].begin() + 20, s[i].end());
    EXPECT_EQ(whole.size(), 3000u);
    EXPECT_EQ(l4_csum4(s[0].data(), whole.data(), whole.size(), 17), 0);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

TEST_F(offload_env, udp_segmentation_gives_every_datagram_its_length_and_checksum)
{
    ip4 h;
    bytes d = udp4(h, 1234, 5678, payload(5 * 700 + 123, 5));
    wr16(&d[26], u16(~fold(sum16(&d[12], 8) + 17 + u32(d.size() - 20))));
    for (bool partial : {true, false}) {
        skbuff *skb = gso_packet(d, 700, SKB_GSO_UDP_L4);
        skb->csum_offset = 6;
        if (!partial)
            skb->ip_summed = CHECKSUM_NONE;
        skbuff *segs = skb_gso_segment(skb, NETIF_F_SG | (partial ? NETIF_F_HW_CSUM : 0));
        ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << partial;
        std::vector<bytes> s;
        for (skbuff *x = segs; x; x = x->next) {
            finish_partial(x);
            s.push_back(skb_test::packet_bytes(x));
        }
        ASSERT_EQ(s.size(), 6u);
        for (unsigned i = 0; i < 6; i++) {
            unsigned len = i < 5 ? 700 : 123;
            EXPECT_EQ(s[i].size(), 28 + len);
            EXPECT_EQ(rd16(&s[i][24]), 8 + len);
            EXPECT_EQ(l4_csum4(s[i].data(), &s[i][20], 8 + len, 17), 0) << "datagram " << i << " partial " << partial;
            EXPECT_EQ(bytes(s[i].begin() + 28, s[i].end()), bytes(d.begin() + 28 + 700 * i, d.begin() + 28 + 700 * i + len));
        }
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

TEST_F(offload_env, malformed_gso_packets_are_refused_with_an_error)
{
    ip4 h;
    struct row {
        const char *what;
        int want;
    } rows[] = {
        {"header length below 20", -EINVAL},
        {"unknown protocol", -EPROTONOSUPPORT},
        {"TCP type on UDP", -EINVAL},
        {"UDP payload not above the segment size", -EINVAL},
        {"truncated TCP header", -EINVAL},
    };
    for (unsigned i = 0; i < 5; i++) {
        bytes d;
        u32 type = SKB_GSO_TCPV4;
        unsigned gso = 100;
        if (i == 0) {
            d = tcp4(h, {}, payload(400, 1));
            d[0] = 0x44;
        } else if (i == 1) {
            h.proto = 200;
            d = ip4_header(h, 400);
            bytes p = payload(400, 2);
            d.insert(d.end(), p.begin(), p.end());
            h.proto = 6;
        } else if (i == 2) {
            d = udp4(h, 1, 2, payload(400, 3));
        } else if (i == 3) {
            d = udp4(h, 1, 2, payload(100, 4));
            type = SKB_GSO_UDP_L4;
        } else {
            d = ip4_header(h, 10);
            d.resize(30, 0);
        }
        skbuff *skb = gso_packet(d, gso, type);
        skbuff *segs = skb_gso_segment(skb, NETIF_F_SG);
        ASSERT_TRUE(IS_ERR(segs)) << rows[i].what;
        EXPECT_EQ(PTR_ERR(segs), rows[i].want) << rows[i].what;
        kfree_skb(skb);
    }
}

// ---- GRE ----

// An IPv4/GRE packet carrying an IPv4/TCP segment.
bytes gre4(u16 gre_flags, u32 key, const bytes &inner)
{
    bytes g = {u8(gre_flags >> 8), u8(gre_flags), 0x08, 0x00};
    if (gre_flags & 0x8000) {
        bytes c = {0, 0, 0, 0};
        g.insert(g.end(), c.begin(), c.end());
    }
    if (gre_flags & 0x2000) {
        bytes k(4);
        wr32(k.data(), key);
        g.insert(g.end(), k.begin(), k.end());
    }
    if (gre_flags & 0x1000) {
        bytes s = {0, 0, 0, 1};
        g.insert(g.end(), s.begin(), s.end());
    }
    g.insert(g.end(), inner.begin(), inner.end());
    if (gre_flags & 0x8000)
        wr16(&g[4], fold(sum16(g.data(), g.size())));
    ip4 o;
    o.proto = 47;
    o.src[3] = 9;
    bytes d = ip4_header(o, g.size());
    d.insert(d.end(), g.begin(), g.end());
    return d;
}

TEST_F(offload_env, gre_merges_one_tunnel_and_never_sequenced_or_other_keys)
{
    struct row {
        u16 flags[2];
        u32 keys[2];
        unsigned packets;
        const char *what;
    } rows[] = {
        {{0x2000, 0x2000}, {5, 5}, 1, "same key: merged"},
        {{0x2000, 0x2000}, {5, 6}, 2, "different keys: not merged"},
        {{0x1000, 0x1000}, {0, 0}, 2, "sequence numbers: never merged"},
        {{0xa000, 0xa000}, {5, 5}, 1, "checksum and key: merged"},
    };
    for (const row &r : rows) {
        got.clear();
        for (unsigned i = 0; i < 2; i++) {
            ip4 h;
            h.id = u16(7 + i);
            tcp t;
            t.seq = 1000 + 300 * i;
            bytes outer = gre4(r.flags[i], r.keys[i], tcp4(h, t, payload(300, i)));
            wr16(&outer[4], u16(40 + i));
            wr16(&outer[10], 0);
            wr16(&outer[10], fold(sum16(outer.data(), 20)));
            rx(outer);
        }
        flush();
        EXPECT_EQ(got.size(), r.packets) << r.what;
        if (r.packets == 1 && got.size() == 1) {
            expect_valid_ip4(got[0].data);
            EXPECT_TRUE(got[0].gso_type & SKB_GSO_GRE) << r.what;
            EXPECT_EQ(got[0].gso_segs, 2u) << r.what;
        }
    }
}

// ---- the tunnel core ----

TEST_F(offload_env, a_tunnel_transmit_past_the_recursion_limit_is_dropped_as_a_dead_loop)
{
    test_log::clear();
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_put(skb, 20);
    skb_reset_network_header(skb);
    skb->inner_network_header = skb->network_header;
    skb->dev = dev;
    unsigned long errors = dev->stats.tx_errors;
    int saved = iptunnel_xmit_recursion;
    iptunnel_xmit_recursion = 6;
    iptunnel_xmit(nullptr, nullptr, skb, 0, 0, 4, 0, 64, cpu_to_be16(IP_DF), false, 0);
    iptunnel_xmit_recursion = saved;
    EXPECT_EQ(dev->stats.tx_errors, errors + 1);
    std::string log = test_log::plain();
    EXPECT_NE(log.find("ip_tunnel_core: Dead loop on virtual device ofl"), std::string::npos) << log;
    EXPECT_NE(log.find("fix it urgently!"), std::string::npos) << log;
}

// A route of a given MTU for the encapsulation.
unsigned int fixed_mtu(const dst_entry *) { return 1400 + 20; }
dst_ops mtu_ops = [] {
    dst_ops o = {};
    o.mtu = fixed_mtu;
    return o;
}();

TEST_F(offload_env, packets_too_big_for_the_tunnel_get_a_548_byte_quoting_reply_only_with_df)
{
    for (bool df : {true, false}) {
        ip4 h;
        h.df = df;
        h.src[0] = 198, h.src[1] = 51, h.src[2] = 100, h.src[3] = 1;
        h.dst[0] = 192, h.dst[1] = 0, h.dst[2] = 2, h.dst[3] = 1;
        bytes d = udp4(h, 7, 9, payload(1500 - 28, 6));
        bytes frame(14, 0);
        for (int i = 0; i < 6; i++)
            frame[i] = u8(0xa0 + i), frame[6 + i] = u8(0xb0 + i);
        frame[12] = 0x08;
        frame.insert(frame.end(), d.begin(), d.end());
        skbuff *skb = alloc_skb(128 + unsigned(frame.size()), GFP_KERNEL);
        skb_reserve(skb, 66);
        std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb->dev = dev;
        dst_entry encap = {};
        encap.ops = &mtu_ops;
        int n = skb_tunnel_check_pmtu(skb, &encap, 20, true);
        if (!df) {
            EXPECT_EQ(n, 0);
            kfree_skb(skb);
            continue;
        }
        ASSERT_EQ(n, 14 + 20 + 8 + 548);
        bytes r = skb_test::packet_bytes(skb);
        ASSERT_EQ(r.size(), unsigned(n));
        EXPECT_EQ(bytes(r.begin(), r.begin() + 6), bytes(frame.begin() + 6, frame.begin() + 12)) << "to the sender";
        EXPECT_EQ(r[12], 0x08);
        const u8 *ip = &r[14];
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(rd16(ip + 2), 20 + 8 + 548);
        EXPECT_EQ(rd16(ip + 6), 0x4000);
        EXPECT_EQ(ip[9], 1);
        EXPECT_EQ(bytes(ip + 12, ip + 16), bytes(d.begin() + 16, d.begin() + 20)) << "from the inner destination";
        EXPECT_EQ(bytes(ip + 16, ip + 20), bytes(d.begin() + 12, d.begin() + 16));
        EXPECT_EQ(fold(sum16(ip, 20)), 0);
        const u8 *icmp = ip + 20;
        EXPECT_EQ(icmp[0], 3);
        EXPECT_EQ(icmp[1], 4);
        EXPECT_EQ(rd16(icmp + 6), 1400);
        EXPECT_EQ(fold(sum16(icmp, 8 + 548)), 0);
        EXPECT_EQ(bytes(icmp + 8, icmp + 8 + 548), bytes(d.begin(), d.begin() + 548)) << "the quoted packet";
        kfree_skb(skb);
    }
}

TEST_F(offload_env, ipv6_packets_too_big_for_the_tunnel_get_a_1232_byte_quoting_reply)
{
    for (u8 src_first : {u8(0x20), u8(0xff)}) {
        bytes d(40 + 1460, 0);
        wr32(&d[0], 6u << 28);
        wr16(&d[4], 1460);
        d[6] = 17;
        d[7] = 33;
        d[8] = src_first, d[23] = 1;
        d[24] = 0x20, d[39] = 2;
        bytes frame(14, 0);
        for (int i = 0; i < 6; i++)
            frame[i] = u8(0xa0 + i), frame[6 + i] = u8(0xb0 + i);
        frame[12] = 0x86, frame[13] = 0xdd;
        frame.insert(frame.end(), d.begin(), d.end());
        skbuff *skb = alloc_skb(256 + unsigned(frame.size()), GFP_KERNEL);
        skb_reserve(skb, 66);
        std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        skb->protocol = cpu_to_be16(ETH_P_IPV6);
        skb->dev = dev;
        dst_entry encap = {};
        encap.ops = &mtu_ops;
        int n = skb_tunnel_check_pmtu(skb, &encap, 20, true);
        if (src_first == 0xff) {
            EXPECT_EQ(n, 0) << "a multicast source gets no reply";
            kfree_skb(skb);
            continue;
        }
        ASSERT_EQ(n, 14 + 40 + 8 + 1232);
        bytes r = skb_test::packet_bytes(skb);
        const u8 *ip6 = &r[14];
        EXPECT_EQ(ip6[0] >> 4, 6);
        EXPECT_EQ(rd16(ip6 + 4), 8 + 1232);
        EXPECT_EQ(ip6[6], 58);
        EXPECT_EQ(ip6[7], 33) << "hop limit copied";
        EXPECT_EQ(bytes(ip6 + 8, ip6 + 24), bytes(d.begin() + 24, d.begin() + 40));
        const u8 *icmp = ip6 + 40;
        EXPECT_EQ(icmp[0], 2);
        EXPECT_EQ(rd32(icmp + 4), 1400u);
        u32 ps = sum16(ip6 + 8, 32) + 8 + 1232 + 58;
        EXPECT_EQ(fold(sum16(icmp, 8 + 1232, ps)), 0) << "ICMPv6 checksum";
        kfree_skb(skb);
    }
}

// ---- IPv6 ----

struct ip6 {
    u8 tclass = 0;
    u32 flow = 0x12345;
    u8 hop = 64;
    u8 src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    bytes hbh; // a hop-by-hop header (8-byte units) before TCP, or none
};

u16 l4_csum6(const u8 *ip6, const u8 *l4, size_t len, u8 proto)
{
    u32 s = sum16(ip6 + 8, 32) + u32(len >> 16) + u32(len & 0xffff) + proto;
    return fold(sum16(l4, len, s));
}

bytes tcp6(const ip6 &h, const tcp &t, const bytes &payload)
{
    bytes th(20 + t.options.size(), 0);
    wr16(&th[0], t.sport);
    wr16(&th[2], t.dport);
    wr32(&th[4], t.seq);
    wr32(&th[8], t.ack);
    wr16(&th[12], u16((th.size() / 4) << 12 | t.flags));
    wr16(&th[14], t.window);
    bytes l4 = th;
    l4.insert(l4.end(), payload.begin(), payload.end());
    bytes ip(40, 0);
    wr32(&ip[0], 6u << 28 | u32(h.tclass) << 20 | (h.flow & 0xfffff));
    wr16(&ip[4], u16(h.hbh.size() + l4.size()));
    ip[6] = h.hbh.empty() ? 6 : 0;
    ip[7] = h.hop;
    std::memcpy(&ip[8], h.src, 16);
    std::memcpy(&ip[24], h.dst, 16);
    wr16(&l4[16], l4_csum6(ip.data(), l4.data(), l4.size(), 6));
    ip.insert(ip.end(), h.hbh.begin(), h.hbh.end());
    ip.insert(ip.end(), l4.begin(), l4.end());
    return ip;
}

bytes hbh(u8 pad_value)
{
    // Next header TCP, length 0 (8 bytes), a PadN option of 4 bytes carrying pad_value.
    return {6, 0, 1, 4, pad_value, 0, 0, 0};
}

TEST_F(offload_env, ipv6_flows_split_by_flow_label_and_flush_by_traffic_class_and_extension_headers)
{
    struct row {
        ip6 second;
        unsigned packets;
        const char *what;
    } rows[5];
    rows[0] = {{}, 1, "the same fixed header: merged"};
    rows[1] = {{}, 2, "another traffic class: one flow, flushed by the transport's rule"};
    rows[1].second.tclass = 0x20;
    rows[2] = {{}, 2, "another flow label: another flow"};
    rows[2].second.flow = 0x54321;
    rows[3] = {{}, 1, "equal hop-by-hop headers: merged"};
    rows[3].second.hbh = hbh(0);
    rows[4] = {{}, 2, "hop-by-hop headers that differ: not merged"};
    rows[4].second.hbh = hbh(9);
    for (unsigned r = 0; r < 5; r++) {
        got.clear();
        ip6 first;
        if (r >= 3)
            first.hbh = hbh(0);
        tcp t;
        rx(tcp6(first, t, payload(500, 1)), ETH_P_IPV6);
        t.seq += 500;
        rx(tcp6(rows[r].second, t, payload(500, 2)), ETH_P_IPV6);
        flush();
        ASSERT_EQ(got.size(), rows[r].packets) << rows[r].what;
        if (rows[r].packets == 1) {
            const bytes &d = got[0].data;
            EXPECT_EQ(rd16(&d[4]), d.size() - 40) << rows[r].what;
            EXPECT_TRUE(got[0].gso_type & SKB_GSO_TCPV6) << rows[r].what;
            EXPECT_EQ(got[0].gso_segs, 2u) << rows[r].what;
            size_t th = 40 + (r >= 3 ? 8 : 0);
            u16 seed = u16(~fold(sum16(&d[8], 32) + 6 + u32(d.size() - th)));
            EXPECT_EQ(rd16(&d[th + 16]), seed) << rows[r].what;
        }
    }
}

TEST_F(offload_env, a_merged_ipv6_packet_above_65535_bytes_is_completed_with_payload_length_0)
{
    // A big merge limit lets the TCP train pass 64 KiB.
    unsigned int saved = dev->gro_max_size;
    dev->gro_max_size = 1u << 20;
    tcp t;
    ip6 h;
    for (unsigned i = 0; i < 50; i++) {
        rx(tcp6(h, t, payload(1400, i)), ETH_P_IPV6);
        t.seq += 1400;
    }
    flush();
    dev->gro_max_size = saved;
    ASSERT_GE(got.size(), 1u);
    EXPECT_GT(got[0].data.size(), 65535u + 40);
    EXPECT_EQ(rd16(&got[0].data[4]), 0);
}

TEST_F(offload_env, an_ipv6_tunnel_inside_another_tunnel_is_flushed_at_the_second_layer)
{
    // IPv6 in IPv6 in IPv6: the second tunnel layer finds the encapsulation mark set.
    ip6 inner;
    bytes in = tcp6(inner, {}, payload(200, 3));
    auto wrap = [](const bytes &body) {
        bytes ip(40, 0);
        wr32(&ip[0], 6u << 28);
        wr16(&ip[4], u16(body.size()));
        ip[6] = 41;
        ip[7] = 64;
        ip[8] = 0xfe, ip[9] = 0x80, ip[23] = 1, ip[24] = 0xfe, ip[25] = 0x80, ip[39] = 2;
        bytes r = ip;
        r.insert(r.end(), body.begin(), body.end());
        return r;
    };
    EXPECT_EQ(rx(wrap(wrap(in)), ETH_P_IPV6), GRO_NORMAL);
    flush();
    EXPECT_EQ(got.size(), 1u);
    // One tunnel level merges.
    got.clear();
    tcp t;
    rx(wrap(tcp6(inner, t, payload(200, 4))), ETH_P_IPV6);
    t.seq += 200;
    rx(wrap(tcp6(inner, t, payload(200, 5))), ETH_P_IPV6);
    flush();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].gso_type & SKB_GSO_IPXIP6);
}

TEST_F(offload_env, ipv6_ufo_gives_every_piece_a_fragment_header_at_1448_byte_steps)
{
    // IPv6 + UDP + 4 x 1448 bytes of datagram, segment size 1448.
    bytes l4(8, 0);
    wr16(&l4[0], 1), wr16(&l4[2], 2);
    bytes p = payload(4 * 1448 - 8, 8);
    l4.insert(l4.end(), p.begin(), p.end());
    wr16(&l4[4], u16(l4.size()));
    bytes ip(40, 0);
    wr32(&ip[0], 6u << 28);
    wr16(&ip[4], u16(l4.size()));
    ip[6] = 17;
    ip[7] = 64;
    ip[8] = 0x20, ip[23] = 1, ip[24] = 0x20, ip[39] = 2;
    bytes d = ip;
    d.insert(d.end(), l4.begin(), l4.end());
    skbuff *skb = alloc_skb(256 + unsigned(d.size()), GFP_KERNEL);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(d.size())), d.data(), d.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 40);
    skb_reset_mac_header(skb);
    skb->mac_len = 0;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->dev = dev;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb->transport_header;
    skb_shinfo(skb)->gso_size = 1448;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skbuff *segs = skb_gso_segment(skb, NETIF_F_SG);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<bytes> s = segments_of(segs);
    ASSERT_EQ(s.size(), 4u);
    u32 ident = rd32(&s[0][44]);
    bytes whole;
    for (unsigned i = 0; i < 4; i++) {
        const bytes &x = s[i];
        EXPECT_EQ(x[6], 44) << "next header: fragment";
        EXPECT_EQ(rd16(&x[4]), x.size() - 40);
        EXPECT_EQ(x[40], 17);
        EXPECT_EQ(rd16(&x[42]), u16(1448 * i | (i < 3 ? 1 : 0))) << "offset and more-fragments of piece " << i;
        EXPECT_EQ(rd32(&x[44]), ident);
        whole.insert(whole.end(), x.begin() + 48, x.end());
    }
    EXPECT_EQ(whole.size(), l4.size());
    EXPECT_EQ(l4_csum6(d.data(), whole.data(), whole.size(), 17), 0) << "the UDP checksum covers the datagram";
    kfree_skb_list(segs);
    kfree_skb(skb);
}

// ---- tunnel metadata and link attributes ----

TEST_F(offload_env, the_metadata_reply_turns_a_received_tunnel_key_around)
{
    for (bool v6 : {false, true}) {
        metadata_dst *md = metadata_dst_alloc(3, METADATA_IP_TUNNEL, GFP_KERNEL);
        ASSERT_NE(md, nullptr);
        ip_tunnel_info *in = &md->u.tun_info;
        in->key.tun_id = cpu_to_be64(0x1122334455667788ull);
        in->key.tun_flags[0] = 0x5;
        in->mode = v6 ? IP_TUNNEL_INFO_IPV6 : 0;
        if (v6)
            for (int i = 0; i < 16; i++)
                in->key.u.ipv6.src[i] = u8(0x20 + i);
        else
            in->key.u.ipv4.src = cpu_to_be32(0xc0000201);
        std::memcpy(ip_tunnel_info_opts(in), "abc", 3);
        in->options_len = 3;
        metadata_dst *r = iptunnel_metadata_reply(md, GFP_KERNEL);
        ASSERT_NE(r, nullptr);
        ip_tunnel_info *out = &r->u.tun_info;
        EXPECT_EQ(out->key.tun_id, in->key.tun_id);
        EXPECT_EQ(out->key.tun_flags[0], 0x5u);
        EXPECT_EQ(out->mode, u8((v6 ? IP_TUNNEL_INFO_IPV6 : 0) | IP_TUNNEL_INFO_TX));
        EXPECT_EQ(out->options_len, 3);
        EXPECT_EQ(std::memcmp(ip_tunnel_info_opts(out), "abc", 3), 0);
        if (v6)
            EXPECT_EQ(std::memcmp(out->key.u.ipv6.dst, in->key.u.ipv6.src, 16), 0);
        else
            EXPECT_EQ(out->key.u.ipv4.dst, in->key.u.ipv4.src);
        // A transmit-side record has no reply.
        EXPECT_EQ(iptunnel_metadata_reply(r, GFP_KERNEL), nullptr);
        metadata_dst_free(r);
        metadata_dst_free(md);
    }
}

// One attribute in a buffer of its own.
struct attr_buf {
    alignas(4) u8 b[8] = {};
    nlattr *a(u16 type, u32 v, unsigned len)
    {
        nlattr *x = reinterpret_cast<nlattr *>(b);
        x->attr_len = u16(4 + len);
        x->attr_type = type;
        std::memcpy(b + 4, &v, len < 4 ? len : 4);
        if (len == 1)
            b[4] = u8(v);
        if (len == 2) {
            u16 h = u16(v);
            std::memcpy(b + 4, &h, 2);
        }
        return x;
    }
};

TEST_F(offload_env, tunnel_link_attributes_change_only_what_is_present)
{
    attr_buf bufs[IFLA_IPTUN_MAX + 1];
    nlattr *data[IFLA_IPTUN_MAX + 1] = {};
    ip_tunnel_parm_kern p = {};
    p.iph.ttl = 9;
    // Path-MTU discovery attribute 0: DF stays off unless the TTL sets it.
    data[IFLA_IPTUN_PMTUDISC] = bufs[IFLA_IPTUN_PMTUDISC].a(IFLA_IPTUN_PMTUDISC, 0, 1);
    data[IFLA_IPTUN_LINK] = bufs[IFLA_IPTUN_LINK].a(IFLA_IPTUN_LINK, 7, 4);
    data[IFLA_IPTUN_FLAGS] = bufs[IFLA_IPTUN_FLAGS].a(IFLA_IPTUN_FLAGS, 1, 2);
    data[IFLA_IPTUN_TOS] = bufs[IFLA_IPTUN_TOS].a(IFLA_IPTUN_TOS, 0x10, 1);
    ip_tunnel_netlink_parms(data, &p);
    EXPECT_EQ(p.link, 7u);
    EXPECT_EQ(p.i_flags, 1u | 1u << 16);
    EXPECT_EQ(p.iph.tos, 0x10);
    EXPECT_EQ(p.iph.ttl, 9) << "absent: unchanged";
    EXPECT_EQ(p.iph.frag_off, be16{0});
    data[IFLA_IPTUN_TTL] = bufs[IFLA_IPTUN_TTL].a(IFLA_IPTUN_TTL, 64, 1);
    ip_tunnel_netlink_parms(data, &p);
    EXPECT_EQ(p.iph.frag_off, cpu_to_be16(IP_DF)) << "a nonzero TTL sets DF";

    ip_tunnel_encap e;
    nlattr *none[IFLA_IPTUN_MAX + 1] = {};
    EXPECT_FALSE(ip_tunnel_netlink_encap_parms(none, &e));
    none[IFLA_IPTUN_ENCAP_DPORT] = bufs[0].a(IFLA_IPTUN_ENCAP_DPORT, 0, 2);
    std::memcpy(bufs[0].b + 4, "\x17\xc1", 2);
    EXPECT_TRUE(ip_tunnel_netlink_encap_parms(none, &e));
    EXPECT_EQ(be16_to_cpu(e.dport), 0x17c1);
    EXPECT_EQ(e.type, 0);
}

TEST_F(offload_env, the_header_parse_protocol_reads_the_version_nibble)
{
    struct row {
        u8 first;
        unsigned len;
        u16 want;
    } rows[] = {{0x45, 20, ETH_P_IP}, {0x45, 19, 0}, {0x60, 40, ETH_P_IPV6}, {0x60, 39, 0}, {0x10, 40, 0}};
    for (const row &r : rows) {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 32);
        u8 *d = skb_put(skb, r.len);
        std::memset(d, 0, r.len);
        d[0] = r.first;
        skb_reset_network_header(skb);
        EXPECT_EQ(be16_to_cpu(ip_tunnel_parse_protocol(skb)), r.want) << int(r.first) << " " << r.len;
        kfree_skb(skb);
    }
}

TEST_F(offload_env, pulling_an_outer_header_clears_the_tunnel_segmentation_types)
{
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *d = skb_put(skb, 8 + 14 + 20);
    std::memset(d, 0, 8 + 14 + 20);
    d[8 + 12] = 0x86, d[8 + 13] = 0xdd; // the bridged frame carries IPv6
    skb_shinfo(skb)->gso_size = 100;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE | SKB_GSO_UDP_TUNNEL;
    skb->encapsulation = 1;
    ASSERT_EQ(__iptunnel_pull_header(skb, 8, cpu_to_be16(ETH_P_TEB), false, false), 0);
    EXPECT_EQ(skb->len, 14u + 20);
    EXPECT_EQ(be16_to_cpu(skb->protocol), ETH_P_IPV6);
    EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4);
    EXPECT_EQ(skb->encapsulation, 0);
    EXPECT_EQ(__iptunnel_pull_header(skb, 100, cpu_to_be16(ETH_P_IP), false, false), -ENOMEM);
    // Offload preparation marks the packet and adds the tunnel type.
    skb_reset_network_header(skb);
    ASSERT_EQ(iptunnel_handle_offloads(skb, int(SKB_GSO_IPXIP4)), 0);
    EXPECT_EQ(skb->encapsulation, 1);
    EXPECT_EQ(skb->inner_network_header, skb->network_header);
    EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_IPXIP4);
    kfree_skb(skb);
}

} // namespace
