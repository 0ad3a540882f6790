// IPv4 output on real routes of a test device: identifiers (consecutive in one jiffy, zero for
// DF datagrams of unconnected senders), the reply header of a short SYN-ACK, the total length
// of an oversize aggregated packet, and fragmentation checked against an RFC 791 model of the
// pieces (offsets, lengths, MF and DF bits, checksums, the payload put back together): the
// copying path, a middle fragment, the DF refusal, the path-MTU flag, and a prepared fragment
// list sent without copying unless one of its middle buffers breaks the 8-byte rule.
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <vorel/errno.h>
#include <vorel/inet_sock.h>
#include <vorel/ip.h>
#include <vorel/delay.h>
#include <vorel/jiffies.h>
#include <vorel/rtnetlink.h>
#include <vorel/bottom_half.h>
#include <vorel/netdevice.h>
#include <vorel/net.h>
#include <vorel/route.h>
#include <vorel/uio.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/socket.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace ip_test;
using bytes = std::vector<u8>;

struct ip_output_env : net_test::netdev_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_inet();
        dev = net_test::add_dev(&init_net, cfg, "ipout%d");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override
    {
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }
    rtable *route(unsigned mtu)
    {
        dev->mtu = mtu;
        rtable *rt = rt_dst_alloc(dev, 0, RTN_UNICAST, false);
        EXPECT_NE(rt, nullptr);
        return rt;
    }
};

// ---- identifiers ------------------------------------------------------------------------------------

TEST_F(ip_output_env, identifiers_of_one_flow_in_one_jiffy_are_consecutive)
{
    iphdr iph = {};
    iph.saddr = wire_addr(10, 1, 1, 1);
    iph.daddr = wire_addr(10, 1, 1, 2);
    iph.protocol = 17;
    // Until the clock moves, each call reserves the next run of the flow's bucket.
    for (int attempt = 0; attempt < 5; attempt++) {
        unsigned long j = jiffies;
        __ip_select_ident(&init_net, &iph, 1);
        u16 a = be16_to_cpu(iph.id);
        __ip_select_ident(&init_net, &iph, 3);
        u16 b = be16_to_cpu(iph.id);
        __ip_select_ident(&init_net, &iph, 1);
        u16 c = be16_to_cpu(iph.id);
        if (jiffies != j)
            continue;
        EXPECT_EQ(u16(b - a), 1);
        EXPECT_EQ(u16(c - b), 3) << "a run of 3 was reserved";
        return;
    }
    ADD_FAILURE() << "the clock never stood still for three calls";
}

TEST_F(ip_output_env, an_unconnected_df_datagram_gets_identifier_0)
{
    for (bool df : {true, false}) {
        skbuff *skb = rx_packet(dgram_bytes(dgram{.frag = u16(df ? IP_DF : 0), .proto = 17}), dev);
        ip_hdr(skb)->id = cpu_to_be16(0xbeef);
        ip_select_ident_segs(&init_net, skb, nullptr, 1);
        if (df)
            EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->id), 0);
        // An ignore-DF packet is not a DF one.
        skb->ignore_df = 1;
        ip_hdr(skb)->id = cpu_to_be16(0xbeef);
        ip_select_ident_segs(&init_net, skb, nullptr, 1);
        EXPECT_NE(be16_to_cpu(ip_hdr(skb)->id), 0xbeef) << df;
        kfree_skb(skb);
    }
}

// ---- the local exit and replies ---------------------------------------------------------------------

std::vector<bytes> captured;
int capture_out(net *, sock *, skbuff *skb)
{
    captured.push_back(bytes(skb->data, skb->data + skb_headlen(skb)));
    consume_skb(skb);
    return 0;
}

TEST_F(ip_output_env, a_short_reply_leaves_with_df_and_identifier_0)
{
    rtable *rt = route(1500);
    rt->dst.output = capture_out;
    inet_sock isk = {};
    isk.sk.sk_net = &init_net;
    isk.sk.sk_protocol = 6;
    isk.uc_ttl = -1;
    isk.pmtudisc = IP_PMTUDISC_DONT;
    struct {
        unsigned len;
        bool df;
    } cases[] = {{60, true}, {68, true}, {69, false}, {200, false}};
    for (auto &c : cases) {
        captured.clear();
        skbuff *skb = alloc_skb(c.len + 128, GFP_KERNEL);
        skb_reserve(skb, 128);
        skb_put_zero(skb, c.len - 20);
        dst_hold(&rt->dst);
        skb_dst_set(skb, &rt->dst);
        EXPECT_EQ(ip_build_and_send_pkt(skb, &isk.sk, wire_addr(10, 1, 1, 1), wire_addr(10, 1, 1, 2), nullptr, 0), 0);
        ASSERT_EQ(captured.size(), 1u);
        const bytes &h = captured[0];
        EXPECT_EQ(h[0], 0x45);
        EXPECT_EQ(unsigned(h[2] << 8 | h[3]), c.len);
        EXPECT_EQ(h[6], c.df ? 0x40 : 0x00) << c.len;
        if (c.df)
            EXPECT_EQ(h[4] << 8 | h[5], 0) << c.len;
        EXPECT_EQ(h[8], init_net.ipv4.sysctl_ip_default_ttl);
        EXPECT_EQ(h[9], 6);
        EXPECT_EQ(model_csum(h.data(), 20), 0) << "a checksum that sums to zero";
    }
    dst_release(&rt->dst);
}

TEST_F(ip_output_env, an_aggregated_packet_above_65535_bytes_carries_total_length_0)
{
    for (unsigned len : {65535u, 65536u, 70000u}) {
        skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
        skb_reserve(skb, 64);
        u8 *p = skb_put_zero(skb, len);
        skb_reset_network_header(skb);
        p[0] = 0x45;
        EXPECT_EQ(__ip_local_out(&init_net, nullptr, skb), 1);
        EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->tot_len), len > 65535 ? 0u : len) << len;
        EXPECT_EQ(model_csum(p, 20), 0);
        EXPECT_EQ(skb->protocol, cpu_to_be16(0x0800));
        kfree_skb(skb);
    }
}

// ---- fragmentation ---------------------------------------------------------------------------------

struct piece {
    unsigned offset; // bytes
    unsigned len;    // payload bytes
    bool mf, df;
};

// RFC 791: every piece but the last carries a multiple of 8 payload bytes, as many as fit.
std::vector<piece> model_pieces(unsigned payload, unsigned mtu, unsigned hlen, unsigned first_offset, bool more,
                                bool df)
{
    std::vector<piece> v;
    unsigned room = (mtu - hlen) & ~7u;
    unsigned off = 0;
    while (off < payload) {
        unsigned n = payload - off <= mtu - hlen ? payload - off : room;
        bool last = off + n == payload;
        v.push_back({first_offset + off, n, !last || more, df});
        off += n;
    }
    return v;
}

struct frag_seen {
    std::vector<bytes> pkts;
    std::vector<const skbuff *> ids;
};
frag_seen fseen;
int capture_frag(net *, sock *, skbuff *skb)
{
    bytes b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(skb->len)), 0);
    fseen.pkts.push_back(b);
    fseen.ids.push_back(skb);
    consume_skb(skb);
    return 0;
}

// The pieces seen, checked against the model; the payload they carry, in order.
bytes check_pieces(const std::vector<piece> &want, const bytes &header)
{
    bytes payload;
    EXPECT_EQ(fseen.pkts.size(), want.size());
    for (size_t i = 0; i < fseen.pkts.size() && i < want.size(); i++) {
        const bytes &p = fseen.pkts[i];
        unsigned hl = (p[0] & 15) * 4u;
        EXPECT_EQ(unsigned(p[2] << 8 | p[3]), p.size()) << "piece " << i;
        EXPECT_EQ(p.size() - hl, want[i].len) << "piece " << i;
        u16 fw = u16(p[6] << 8 | p[7]);
        EXPECT_EQ((fw & 0x1fff) * 8u, want[i].offset) << "piece " << i;
        EXPECT_EQ(bool(fw & 0x2000), want[i].mf) << "piece " << i;
        EXPECT_EQ(bool(fw & 0x4000), want[i].df) << "piece " << i;
        EXPECT_EQ(model_csum(p.data(), hl), 0) << "piece " << i;
        EXPECT_EQ(bytes(p.begin() + 12, p.begin() + 20), bytes(header.begin() + 12, header.begin() + 20));
        payload.insert(payload.end(), p.begin() + hl, p.end());
    }
    return payload;
}

bytes pattern(unsigned n)
{
    bytes b(n);
    for (unsigned i = 0; i < n; i++)
        b[i] = u8(i * 7 + 3);
    return b;
}

TEST_F(ip_output_env, a_1500_byte_datagram_over_576_is_cut_as_rfc_791_says)
{
    rtable *rt = route(576);
    struct {
        const char *what;
        u16 frag;       // of the datagram being cut
        u16 cb_flags;   // its control-block flags
        unsigned payload;
    } cases[] = {
        {"a whole datagram", 0, 0, 1480},
        {"a middle fragment keeps MF on every piece", u16(IP_MF | 100), 0, 1480},
        {"a reassembled DF datagram", 0, IPSKB_FRAG_PMTU, 1480},
        {"a datagram that fits in two", 0, 0, 600},
    };
    for (auto &c : cases) {
        fseen = {};
        dgram d{.frag = c.frag, .proto = 17};
        d.payload = pattern(c.payload);
        bytes whole = dgram_bytes(d);
        skbuff *skb = rx_packet(whole, dev, 128);
        std::memset(IPCB(skb), 0, sizeof(ip_skb_cb));
        IPCB(skb)->flags = c.cb_flags;
        dst_hold(&rt->dst);
        skb_dst_set(skb, &rt->dst);
        u64 oks = ip_stat(&init_net, IPSTATS_MIB_FRAGOKS), creates = ip_stat(&init_net, IPSTATS_MIB_FRAGCREATES);
        ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, capture_frag), 0) << c.what;
        auto want = model_pieces(c.payload, 576, 20, (c.frag & IP_OFFSET) * 8u, c.frag & IP_MF,
                                 c.cb_flags & IPSKB_FRAG_PMTU);
        bytes got = check_pieces(want, whole);
        EXPECT_EQ(got, d.payload) << c.what;
        EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_FRAGOKS) - oks, 1u);
        EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_FRAGCREATES) - creates, want.size());
        if (c.payload == 1480 && c.frag == 0 && !c.cb_flags) {
            // The words of the example: 0x2000, 0x2045, 0x008A.
            ASSERT_EQ(fseen.pkts.size(), 3u);
            EXPECT_EQ(fseen.pkts[0][6] << 8 | fseen.pkts[0][7], 0x2000);
            EXPECT_EQ(fseen.pkts[1][6] << 8 | fseen.pkts[1][7], 0x2045);
            EXPECT_EQ(fseen.pkts[2][6] << 8 | fseen.pkts[2][7], 0x008A);
        }
    }
    dst_release(&rt->dst);
}

TEST_F(ip_output_env, a_df_datagram_above_the_mtu_is_refused_whole)
{
    rtable *rt = route(576);
    fseen = {};
    dgram d{.frag = IP_DF, .proto = 17};
    d.payload = pattern(1000);
    skbuff *skb = rx_packet(dgram_bytes(d), dev, 128);
    std::memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
    u64 fails = ip_stat(&init_net, IPSTATS_MIB_FRAGFAILS);
    EXPECT_EQ(ip_fragment(&init_net, nullptr, skb, 576, capture_frag), -EMSGSIZE);
    EXPECT_TRUE(fseen.pkts.empty());
    EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_FRAGFAILS) - fails, 1u);
    dst_release(&rt->dst);
}

// A datagram as a head of head_payload bytes with a fragment list of the given payload sizes,
// each member with room in front for its own header.
skbuff *listed(net_device *dev, const bytes &whole, unsigned head_payload, const std::vector<unsigned> &members)
{
    skbuff *head = rx_packet(bytes(whole.begin(), whole.begin() + 20 + head_payload), dev, 128);
    skbuff **link = &skb_shinfo(head)->frag_list;
    unsigned at = 20 + head_payload;
    for (unsigned m : members) {
        skbuff *f = alloc_skb(128 + m, GFP_KERNEL);
        skb_reserve(f, 128);
        std::memcpy(skb_put(f, m), whole.data() + at, m);
        at += m;
        *link = f;
        link = &f->next;
        head->len += m;
        head->data_len += m;
        head->truesize += f->truesize;
    }
    std::memset(IPCB(head), 0, sizeof(ip_skb_cb));
    return head;
}

TEST_F(ip_output_env, a_prepared_fragment_list_leaves_without_copying_unless_a_middle_buffer_is_odd)
{
    rtable *rt = route(1500);
    struct {
        const char *what;
        unsigned head;
        std::vector<unsigned> members;
        bool fast;
    } cases[] = {
        {"pieces of 1480, 1480 and 1040", 1480, {1480, 1040}, true},
        {"an odd middle buffer", 1480, {1001, 1519 - 1001 + 520}, false},
    };
    for (auto &c : cases) {
        fseen = {};
        unsigned total = c.head;
        for (unsigned m : c.members)
            total += m;
        dgram d{.proto = 17};
        d.payload = pattern(total);
        bytes whole = dgram_bytes(d);
        skbuff *skb = listed(dev, whole, c.head, c.members);
        std::vector<const skbuff *> members;
        for (skbuff *f = skb_shinfo(skb)->frag_list; f; f = f->next)
            members.push_back(f);
        dst_hold(&rt->dst);
        skb_dst_set(skb, &rt->dst);
        ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, capture_frag), 0) << c.what;
        bytes got = check_pieces(model_pieces(total, 1500, 20, 0, false, false), whole);
        EXPECT_EQ(got, d.payload) << c.what;
        if (c.fast) {
            ASSERT_EQ(fseen.ids.size(), members.size() + 1);
            for (size_t i = 0; i < members.size(); i++)
                EXPECT_EQ(fseen.ids[i + 1], members[i]) << "the list's own buffers leave";
        }
    }
    dst_release(&rt->dst);
}

// ---- corked datagrams ---------------------------------------------------------------------------------

// A raw IPv4 socket of protocol 253 and a flow to 10.1.1.2 for it.
struct corked {
    socket *so = nullptr;
    sock *sk = nullptr;
    flowi4 fl4 = {};
    ipv4_send_params ipc = {};
    explicit corked(int pmtudisc = IP_PMTUDISC_DONT)
    {
        EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 253, &so), 0);
        if (!so)
            return;
        sk = so->sk;
        inet_sk(sk)->pmtudisc = u8(pmtudisc);
        fl4.daddr = wire_addr(10, 1, 1, 2);
        fl4.saddr = wire_addr(10, 1, 1, 1);
        ipcm_init_sk(&ipc, inet_sk(sk));
    }
    ~corked()
    {
        if (so) {
            ip_flush_pending_frames(sk);
            sock_release(so);
        }
    }
    // Appends len bytes (transhdrlen of them a transport header) through the generic copier.
    int append(rtable **rtp, const bytes &data, int transhdrlen, unsigned flags = 0)
    {
        kvec v = {const_cast<u8 *>(data.data()), data.size()};
        msghdr msg = {};
        iov_iter_kvec(&msg.msg_iter, WRITE, &v, 1, data.size());
        return ip_append_data(sk, &fl4, ip_generic_getfrag, &msg, int(data.size()), transhdrlen, &ipc, rtp, flags);
    }
    // The payload lengths (after the IP header room) of the pending buffers.
    std::vector<unsigned> pending(unsigned fraghdr = 20)
    {
        std::vector<unsigned> v;
        for (skbuff *b = skb_peek(&sk->sk_write_queue); b && b != reinterpret_cast<skbuff *>(&sk->sk_write_queue);
             b = b->next)
            v.push_back(b->len - fraghdr);
        return v;
    }
};

TEST_F(ip_output_env, a_4000_byte_datagram_over_1500_is_queued_at_fragment_boundaries_and_leaves_uncopied)
{
    corked c;
    ASSERT_NE(c.sk, nullptr);
    rtable *rt = route(1500);
    bytes data = pattern(4000);
    ASSERT_EQ(c.append(&rt, data, 8), 0);
    EXPECT_EQ(rt, nullptr) << "the cork took the route";
    EXPECT_EQ(c.pending(), (std::vector<unsigned>{1480, 1480, 1040}));
    std::vector<const skbuff *> bufs;
    for (skbuff *b = skb_peek(&c.sk->sk_write_queue); b != reinterpret_cast<skbuff *>(&c.sk->sk_write_queue);
         b = b->next)
        bufs.push_back(b);
    // The transport header is the transport's to write (8 bytes of room in the first buffer);
    // the copied data follows it.
    std::memcpy(skb_transport_header(skb_peek(&c.sk->sk_write_queue)), "UDPHDR!!", 8);
    bytes payload(data.begin(), data.begin() + 3992);
    payload.insert(payload.begin(), {'U', 'D', 'P', 'H', 'D', 'R', '!', '!'});
    // The finished datagram is a head with a fragment list, which the fragmenter sends as it is.
    skbuff *skb = __ip_make_skb(c.sk, &c.fl4, &c.sk->sk_write_queue, &inet_sk(c.sk)->cork.base);
    ASSERT_NE(skb, nullptr);
    EXPECT_TRUE(skb_has_frag_list(skb));
    EXPECT_EQ(skb->len, 4020u);
    ASSERT_EQ(__ip_local_out(&init_net, c.sk, skb), 1);
    fseen = {};
    ASSERT_EQ(ip_do_fragment(&init_net, c.sk, skb, capture_frag), 0);
    dgram d{.proto = 253};
    d.saddr = c.fl4.saddr;
    d.daddr = c.fl4.daddr;
    bytes got = check_pieces(model_pieces(4000, 1500, 20, 0, false, false), dgram_bytes(d));
    EXPECT_EQ(got, payload);
    EXPECT_EQ(fseen.ids, bufs) << "the queued buffers themselves leave";
}

TEST_F(ip_output_env, appending_to_a_full_tail_moves_its_bytes_past_the_boundary)
{
    // With 4 option bytes the header is 24 and the boundary 1496: a tail holding 1476 bytes
    // after its header (1500 in all) keeps 1472 and gives 4 to the next buffer.
    corked c;
    ASSERT_NE(c.sk, nullptr);
    u8 nops[] = {1, 1, 1, 1};
    ip_opts_rcu *rec = nullptr;
    ASSERT_EQ(ip_options_get(&init_net, &rec, KERNEL_SOCKPTR(nops), 4), 0);
    c.ipc.opt = rec;
    rtable *rt = route(1500);
    ASSERT_EQ(c.append(&rt, pattern(1476), 0, MSG_MORE), 0);
    EXPECT_EQ(c.pending(24), (std::vector<unsigned>{1476}));
    ASSERT_EQ(c.append(&rt, pattern(100), 0, MSG_MORE), 0);
    std::vector<unsigned> p = c.pending(24);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0] % 8, 0u) << "every buffer but the last carries a multiple of 8";
    EXPECT_EQ(p[0], 1472u);
    EXPECT_EQ(p[1], 104u);
    kfree(rec);
}

TEST_F(ip_output_env, a_datagram_above_the_largest_is_refused_and_a_probe_builds_nothing)
{
    {
        corked c;
        ASSERT_NE(c.sk, nullptr);
        rtable *rt = route(1500);
        EXPECT_EQ(c.append(&rt, pattern(65535 - 20 + 1), 0, MSG_DONTWAIT), -EMSGSIZE);
        EXPECT_TRUE(c.pending().empty());
        ip_flush_pending_frames(c.sk);
        rt = route(1500);
        EXPECT_EQ(c.append(&rt, pattern(65535 - 20), 0, MSG_DONTWAIT), 0);
        EXPECT_EQ(c.pending().size(), 45u) << "65515 bytes in pieces of 1480";
        ip_flush_pending_frames(c.sk);
    }
    {
        // With "do" the limit is the MTU.
        corked c(IP_PMTUDISC_DO);
        ASSERT_NE(c.sk, nullptr);
        rtable *rt = route(1500);
        EXPECT_EQ(c.append(&rt, pattern(1481), 0), -EMSGSIZE);
        ip_flush_pending_frames(c.sk);
        rt = route(1500);
        EXPECT_EQ(c.append(&rt, pattern(1480), 0), 0);
        ip_flush_pending_frames(c.sk);
    }
    {
        corked c;
        ASSERT_NE(c.sk, nullptr);
        rtable *rt = route(1500);
        EXPECT_EQ(c.append(&rt, pattern(100), 0, MSG_PROBE), 0);
        EXPECT_TRUE(c.pending().empty());
        EXPECT_NE(rt, nullptr) << "a probe does not take the route";
        ip_rt_put(rt);
        rt = route(1500);
        EXPECT_EQ(ip_make_skb(c.sk, &c.fl4, ip_generic_getfrag, nullptr, 100, 0, &c.ipc, &rt, &inet_sk(c.sk)->cork.base,
                              MSG_PROBE),
                  nullptr);
        ip_rt_put(rt);
    }
}

// ---- multicast and broadcast loop-back ---------------------------------------------------------------

std::vector<bytes> looped;
int capture_input(skbuff *skb)
{
    looped.push_back(bytes(skb->data, skb->data + skb_headlen(skb)));
    consume_skb(skb);
    return 0;
}

TEST_F(ip_output_env, multicast_ttl_0_is_looped_back_only_and_broadcast_is_always_looped)
{
    testdev::config xcfg;
    xcfg.xmit = true;
    net_device *tx = net_test::add_dev(&init_net, xcfg, "ipmc%d");
    ASSERT_NE(tx, nullptr);
    rtnl_lock();
    ASSERT_EQ(dev_open(tx, nullptr), 0);
    rtnl_unlock();
    struct {
        const char *what;
        unsigned flags;
        u16 type;
        u32 daddr;
        u8 ttl;
        unsigned looped, sent;
    } cases[] = {
        {"multicast with TTL 0", RTCF_MULTICAST, RTN_MULTICAST, wire_addr(224, 1, 2, 3), 0, 1, 0},
        {"multicast with TTL 1", RTCF_MULTICAST, RTN_MULTICAST, wire_addr(224, 1, 2, 3), 1, 1, 1},
        {"broadcast", RTCF_BROADCAST, RTN_BROADCAST, wire_addr(255, 255, 255, 255), 1, 1, 1},
        {"unicast", 0, RTN_UNICAST, wire_addr(10, 9, 9, 9), 1, 0, 1},
    };
    for (auto &c : cases) {
        rtable *rt = rt_dst_alloc(tx, c.flags, c.type, false);
        ASSERT_NE(rt, nullptr);
        rt->dst.input = capture_input;
        rt->dst.output = ip_mc_output;
        looped.clear();
        xcfg.sent.clear();
        dgram d{.ttl = c.ttl, .proto = 17};
        d.daddr = c.daddr;
        d.saddr = wire_addr(10, 1, 1, 1);
        d.payload = pattern(64);
        skbuff *skb = rx_packet(dgram_bytes(d), tx, 128);
        std::memset(IPCB(skb), 0, sizeof(ip_skb_cb));
        skb_dst_set(skb, &rt->dst);
        local_bh_disable();
        int ret = ip_local_out(&init_net, nullptr, skb);
        local_bh_enable();
        for (int i = 0; i < 100 && looped.size() < c.looped; i++)
            msleep(1);
        EXPECT_EQ(ret, 0) << c.what;
        EXPECT_EQ(looped.size(), c.looped) << c.what;
        EXPECT_EQ(xcfg.sent.size(), c.sent) << c.what;
        if (!looped.empty()) {
            EXPECT_EQ(looped[0].size(), 84u) << c.what;
            EXPECT_EQ(bytes(looped[0].begin() + 20, looped[0].end()), d.payload) << c.what;
        }
    }
    net_test::remove_dev(tx);
}

} // namespace
