// IPv4 receive on the real statistics blocks: header validation as a table of malformed and
// edge-case datagrams with the counters each must move (and the ones it must not), trimming,
// aggregated TCP packets of total length 0, the upper-protocol table's compare-and-exchange
// rules, redelivery to the protocol a handler names, unknown protocols and fragments reaching
// local delivery (queued until their datagram is whole).
#include "net/ip_env.h"
#include "net/ipv6_env.h"
#include "net/netdev_env.h"
#include "cred/cred_env.h"

#include <vorel/errno.h>
#include <vorel/gso.h>
#include <vorel/ip.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace {

using namespace vorel;
using namespace ip_test;
using bytes = std::vector<u8>;

struct ip_input_env : net_test::netdev_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_inet();
        dev = net_test::add_dev(&init_net, cfg, "ipin%d");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override
    {
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }
};

constexpr int watched[] = {IPSTATS_MIB_INPKTS,       IPSTATS_MIB_INOCTETS,      IPSTATS_MIB_INHDRERRORS,
                           IPSTATS_MIB_CSUMERRORS,   IPSTATS_MIB_INTRUNCATEDPKTS, IPSTATS_MIB_INDISCARDS,
                           IPSTATS_MIB_NOECTPKTS,    IPSTATS_MIB_CEPKTS};
constexpr int n_watched = sizeof(watched) / sizeof(watched[0]);

struct counters {
    u64 v[n_watched];
};
counters snap()
{
    counters c;
    for (int i = 0; i < n_watched; i++)
        c.v[i] = ip_stat(&init_net, watched[i]);
    return c;
}

struct rcv_case {
    const char *what;
    dgram d;
    int frame_len; // < 0: the whole datagram
    bool survives;
    unsigned len_after;
    // Deltas of watched[], in order: InReceives, InOctets, InHdrErrors, InCsumErrors,
    // InTruncatedPkts, InDiscards, InNoECTPkts, InCEPkts.
    u64 delta[n_watched];
};

dgram with(void (*f)(dgram &))
{
    dgram d;
    d.payload = bytes(20, 0x5a);
    f(d);
    return d;
}

TEST_F(ip_input_env, header_validation_moves_the_counter_of_each_fault)
{
    const rcv_case cases[] = {
        {"a good datagram", with([](dgram &) {}), -1, true, 40, {1, 40, 0, 0, 0, 0, 1, 0}},
        {"version 6", with([](dgram &d) { d.version = 6; }), -1, false, 0, {1, 40, 1, 0, 0, 0, 0, 0}},
        {"header length 4", with([](dgram &d) { d.ihl = 4; }), -1, false, 0, {1, 40, 1, 0, 0, 0, 0, 0}},
        {"a wrong checksum", with([](dgram &d) { d.bad_csum = true; }), -1, false, 0, {1, 40, 1, 1, 0, 0, 1, 0}},
        {"total length 0", with([](dgram &d) { d.tot_len = 0; }), -1, false, 0, {1, 40, 1, 0, 0, 0, 1, 0}},
        {"total length below the header", with([](dgram &d) { d.tot_len = 16; }), -1, false, 0,
         {1, 40, 1, 0, 0, 0, 1, 0}},
        {"a frame shorter than its total length", with([](dgram &d) { d.tot_len = 60; }), -1, false, 0,
         {1, 40, 0, 0, 1, 0, 1, 0}},
        {"a frame below 20 bytes", with([](dgram &) {}), 12, false, 0, {1, 12, 1, 0, 0, 0, 0, 0}},
        {"header length 15 in 40 bytes", with([](dgram &d) { d.ihl = 15; }), -1, false, 0,
         {1, 40, 1, 0, 0, 0, 1, 0}},
        {"a frame longer than its total length is trimmed", with([](dgram &d) { d.tot_len = 28; }), -1, true, 28,
         {1, 40, 0, 0, 0, 0, 1, 0}},
        {"congestion experienced", with([](dgram &d) { d.tos = 0x03; }), -1, true, 40, {1, 40, 0, 0, 0, 0, 0, 1}},
    };
    for (const rcv_case &c : cases) {
        bytes b = dgram_bytes(c.d);
        if (c.frame_len >= 0)
            b.resize(size_t(c.frame_len));
        skbuff *skb = rx_packet(b, dev);
        counters before = snap();
        skbuff *out = ip_rcv_core(skb, &init_net);
        counters after = snap();
        EXPECT_EQ(out != nullptr, c.survives) << c.what;
        for (int i = 0; i < n_watched; i++)
            EXPECT_EQ(after.v[i] - before.v[i], c.delta[i]) << c.what << ", counter " << watched[i];
        if (out) {
            EXPECT_EQ(out->len, c.len_after) << c.what;
            EXPECT_EQ(IPCB(out)->iif, out->iif) << c.what;
            EXPECT_EQ(out->transport_header, out->network_header + 20) << c.what;
            kfree_skb(out);
        }
    }
}

TEST_F(ip_input_env, a_frame_for_another_host_is_dropped_before_it_is_counted)
{
    skbuff *skb = rx_packet(dgram_bytes(with([](dgram &) {})), dev);
    skb->pkttype = PACKET_OTHERHOST;
    counters before = snap();
    link_stats64 s0 = {};
    dev_get_stats(dev, &s0);
    EXPECT_EQ(ip_rcv_core(skb, &init_net), nullptr);
    counters after = snap();
    for (int i = 0; i < n_watched; i++)
        EXPECT_EQ(after.v[i], before.v[i]) << "counter " << watched[i];
    link_stats64 s1 = {};
    dev_get_stats(dev, &s1);
    EXPECT_EQ(s1.rx_otherhost_dropped - s0.rx_otherhost_dropped, 1u);
}

TEST_F(ip_input_env, total_length_0_is_the_packet_length_only_for_aggregated_tcp)
{
    for (u32 type : {SKB_GSO_TCPV4, SKB_GSO_TCPV6, SKB_GSO_UDP_L4}) {
        skbuff *skb = rx_packet(dgram_bytes(with([](dgram &d) { d.tot_len = 0; })), dev);
        skb_shinfo(skb)->gso_size = 1000;
        skb_shinfo(skb)->gso_segs = 3;
        skb_shinfo(skb)->gso_type = type;
        counters before = snap();
        skbuff *out = ip_rcv_core(skb, &init_net);
        counters after = snap();
        bool tcp = type != SKB_GSO_UDP_L4;
        EXPECT_EQ(out != nullptr, tcp) << type;
        EXPECT_EQ(after.v[2] - before.v[2], tcp ? 0u : 1u) << "InHdrErrors, type " << type;
        EXPECT_EQ(after.v[6] - before.v[6], 3u) << "ECN counted per segment";
        if (out) {
            EXPECT_EQ(out->len, 40u);
            kfree_skb(out);
        }
    }
}

TEST_F(ip_input_env, a_shared_packet_continues_as_a_private_clone)
{
    skbuff *skb = rx_packet(dgram_bytes(with([](dgram &) {})), dev);
    skb_get(skb);
    skbuff *out = ip_rcv_core(skb, &init_net);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, skb);
    EXPECT_EQ(refcount_read(&skb->users), 1u) << "the reference handed in was released";
    kfree_skb(out);
    kfree_skb(skb);
}

// ---- the protocol table and dispatch ----------------------------------------------------------------

struct seen {
    std::vector<int> calls; // protocol numbers the handlers ran for
};
seen handled;

int handler_redirect_to_201(skbuff *) { handled.calls.push_back(200); return -201; }
int handler_201(skbuff *skb)
{
    handled.calls.push_back(201);
    consume_skb(skb);
    return 0;
}
constexpr net_protocol proto_200 = {handler_redirect_to_201, nullptr, 0};
constexpr net_protocol proto_201 = {handler_201, nullptr, NET_PROTO_NO_POLICY};
constexpr net_protocol proto_other = {handler_201, nullptr, 0};

TEST_F(ip_input_env, protocol_slots_change_only_by_compare_and_exchange)
{
    ASSERT_EQ(inet_add_protocol(&proto_201, 201), 0);
    EXPECT_EQ(inet_add_protocol(&proto_other, 201), -1) << "an occupied slot";
    EXPECT_EQ(inet_protos[201], &proto_201);
    EXPECT_EQ(inet_del_protocol(&proto_other, 201), -1) << "not the installed record";
    EXPECT_EQ(inet_protos[201], &proto_201);
    EXPECT_EQ(inet_del_protocol(&proto_201, 201), 0);
    EXPECT_EQ(inet_protos[201], nullptr);
    EXPECT_EQ(inet_del_protocol(&proto_201, 201), -1);

    static constexpr net_offload off_a = {}, off_b = {};
    ASSERT_EQ(inet_add_offload(&off_a, 201), 0);
    EXPECT_EQ(inet_add_offload(&off_b, 201), -1);
    EXPECT_EQ(inet_del_offload(&off_b, 201), -1);
    EXPECT_EQ(inet_del_offload(&off_a, 201), 0);
    EXPECT_EQ(inet_offloads[201], nullptr);
}

skbuff *local_packet(net_device *dev, u8 proto, u16 frag = 0)
{
    dgram d;
    d.proto = proto;
    d.frag = frag;
    d.payload = bytes(16, 0x11);
    skbuff *skb = rx_packet(dgram_bytes(d), dev);
    skb->transport_header = u16(skb->network_header + 20);
    std::memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    return skb;
}

TEST_F(ip_input_env, a_negative_handler_result_redelivers_to_that_protocol)
{
    ASSERT_EQ(inet_add_protocol(&proto_200, 200), 0);
    ASSERT_EQ(inet_add_protocol(&proto_201, 201), 0);
    handled = {};
    u64 delivers = ip_stat(&init_net, IPSTATS_MIB_INDELIVERS);
    u64 unknown = ip_stat(&init_net, IPSTATS_MIB_INUNKNOWNPROTOS);
    skbuff *skb = local_packet(dev, 200);
    skb_pull(skb, 20);
    rcu_read_lock();
    ip_protocol_deliver_rcu(&init_net, skb, 200);
    rcu_read_unlock();
    EXPECT_EQ(handled.calls, (std::vector<int>{200, 201}));
    EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_INDELIVERS) - delivers, 1u) << "one delivery, not two";
    EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_INUNKNOWNPROTOS), unknown);
    EXPECT_EQ(inet_del_protocol(&proto_200, 200), 0);
    EXPECT_EQ(inet_del_protocol(&proto_201, 201), 0);

    // Nobody takes protocol 202: counted unknown, not delivered.
    skb = local_packet(dev, 202);
    delivers = ip_stat(&init_net, IPSTATS_MIB_INDELIVERS);
    EXPECT_EQ(ip_local_deliver(skb), 0);
    EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_INUNKNOWNPROTOS) - unknown, 1u);
    EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_INDELIVERS), delivers);
}

TEST_F(ip_input_env, fragments_reaching_local_delivery_wait_for_their_datagram)
{
    ASSERT_EQ(inet_add_protocol(&proto_201, 201), 0);
    handled = {};
    // The second half first (offset 16 bytes, the last), then the first half: the datagram is
    // delivered once, when it is whole.
    u64 reqds = ip_stat(&init_net, IPSTATS_MIB_REASMREQDS), oks = ip_stat(&init_net, IPSTATS_MIB_REASMOKS);
    u64 fails = ip_stat(&init_net, IPSTATS_MIB_REASMFAILS);
    EXPECT_EQ(ip_local_deliver(local_packet(dev, 201, 0x0002)), 0);
    EXPECT_TRUE(handled.calls.empty());
    EXPECT_EQ(ip_local_deliver(local_packet(dev, 201, IP_MF)), 0);
    EXPECT_EQ(handled.calls, (std::vector<int>{201}));
    EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_REASMREQDS) - reqds, 2u);
    EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_REASMOKS) - oks, 1u);
    EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_REASMFAILS), fails);
    // DF alone is not a fragment.
    handled = {};
    EXPECT_EQ(ip_local_deliver(local_packet(dev, 201, IP_DF)), 0);
    EXPECT_EQ(handled.calls, (std::vector<int>{201}));
    EXPECT_EQ(ip_stat(&init_net, IPSTATS_MIB_REASMREQDS) - reqds, 2u);
    EXPECT_EQ(inet_del_protocol(&proto_201, 201), 0);
}

} // namespace

namespace {

// The input route cache's broadcast counter, field 6 of /proc/net/stat/rt_cache.
unsigned in_brd_count()
{
    std::string text;
    cred_test::as_process1([&] { text = ipv6_test::proc_net_text(&init_net, "stat/rt_cache", 4096); });
    std::istringstream in(text);
    std::string header, field;
    std::getline(in, header);
    for (int i = 0; i < 6 && in >> field; i++) {
    }
    return unsigned(std::stoul(field, nullptr, 16));
}

TEST_F(ip_input_env, in_a_batch_a_limited_broadcast_never_becomes_the_route_hint)
{
    // Each packet to 255.255.255.255 takes the input route's broadcast path itself: a hint
    // from the one before would hand the later ones its route without that count.
    unsigned before = in_brd_count();
    LIST_HEAD(batch);
    for (int i = 0; i < 3; i++) {
        dgram d;
        d.saddr = wire_addr(10, 0, 0, 9);
        d.daddr = 0xffffffffu;
        d.id = u16(0x4000 + i);
        d.payload = bytes(16, 0x22);
        skbuff *skb = rx_packet(dgram_bytes(d), dev);
        skb->pkttype = PACKET_BROADCAST;
        list_add_tail(&skb->list, &batch);
    }
    rcu_read_lock();
    ip_list_rcv(&batch, nullptr, dev);
    rcu_read_unlock();
    EXPECT_EQ(in_brd_count() - before, 3u);
}

} // namespace
