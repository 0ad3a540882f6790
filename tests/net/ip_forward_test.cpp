// IPv4 forwarding between two test links: a host with ta0 (10.0.0.1/24, the peer 10.0.0.2 behind
// it) and ta1 (10.1.0.1/24, the peer 10.1.0.5 and the gateway 10.1.0.254 behind it) forwards what
// the first peer sends.  A packet with TTL 1 is answered with time exceeded and not forwarded;
// TTL 2 leaves with TTL 1 and a checksum that verifies, also from the stored checksums 0xFEFF and
// 0xFF00 (which become 0x0000 and 0x0001); 1500 bytes with DF towards MTU 1400 draw
// fragmentation needed with 1400 and count FragFails, without DF they leave in fragments; a
// reassembled packet whose largest fragment exceeds the MTU is refused even when it may be split;
// a locked route MTU through a gateway allows 576; a strict source route whose next hop needs a
// gateway draws code 5; and with "ip_forward_update_priority" TOS 0x10 gives priority 6.
#include "net/unix_env.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"
#include "net/ipv4_env.h"
#include "net/testlink.h"

#include <uapi/vorel/if.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>
#include <vorel/arp.h>
#include <vorel/delay.h>
#include <vorel/dst.h>
#include <vorel/etherdevice.h>
#include <vorel/inetdevice.h>
#include <vorel/ip.h>
#include <vorel/neighbour.h>
#include <vorel/netdevice.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using namespace ipv4_test;
using bytes = std::vector<u8>;

// The RFC 791 checksum of a header (0 when it verifies).
u16 sum16(const u8 *h, unsigned len)
{
    u32 s = 0;
    for (unsigned i = 0; i + 1 < len; i += 2)
        s += u32(h[i]) << 8 | h[i + 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}

struct packet_spec {
    u32 src, dst;
    u8 ttl = 64;
    u8 tos = 0;
    bool df = false;
    unsigned total = 60;  // total length
    bytes options;        // after the fixed header (a multiple of 4)
    int want_check = -1;  // a stored checksum to reach by choosing the identification
};

bytes ipv4_packet(const packet_spec &p)
{
    unsigned hl = 20 + unsigned(p.options.size());
    bytes b(p.total, 0);
    b[0] = u8(0x40 | (hl / 4));
    b[1] = p.tos;
    b[2] = u8(p.total >> 8);
    b[3] = u8(p.total);
    b[6] = p.df ? 0x40 : 0;
    b[8] = p.ttl;
    b[9] = 253;
    std::memcpy(&b[12], &p.src, 4);
    std::memcpy(&b[16], &p.dst, 4);
    std::copy(p.options.begin(), p.options.end(), b.begin() + 20);
    for (unsigned i = hl; i < p.total; i++)
        b[i] = u8(i);
    for (unsigned id = 0; id < 65536; id++) {
        b[4] = u8(id >> 8);
        b[5] = u8(id);
        b[10] = b[11] = 0;
        u16 c = sum16(b.data(), hl);
        if (p.want_check < 0 || c == p.want_check) {
            b[10] = u8(c >> 8);
            b[11] = u8(c);
            return b;
        }
    }
    ADD_FAILURE() << "no identification gives checksum " << p.want_check;
    return b;
}

struct seen_frame {
    bytes ip; // from the IP header on
    u32 priority;
};

struct fwd_env : netdev_env {
    net *na = nullptr, *nb = nullptr, *nc = nullptr;
    testlink::link l1, l2;
    std::vector<seen_frame> back, out; // IPv4 frames the host sent on ta0 and on ta1
    int fd = -1;

    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_ipv4();
        skb_test::ensure_skb_caches();
    }

    static std::function<testlink::verdict(const skbuff *)> capture(std::vector<seen_frame> *into)
    {
        return [into](const skbuff *skb) {
            const u8 *d = skb->data;
            if (skb->len > 34 && d[12] == 0x08 && d[13] == 0x00)
                into->push_back({bytes(d + 14, d + skb->len), skb->priority});
            return testlink::verdict::drop;
        };
    }

    void permanent(net_device *dev, u32 addr, u8 last)
    {
        const u8 ha[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last};
        neighbour *n = __neigh_create(&arp_tbl, &addr, dev, true);
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
        neigh_release(n);
    }

    void make(net *n)
    {
        na = n;
        nb = new_net();
        nc = new_net();
        l1.a_to_b.hook = capture(&back);
        l2.a_to_b.hook = capture(&out);
        ASSERT_EQ(testlink::create(l1, na, "ta0", nb, "tb0"), 0);
        ASSERT_EQ(testlink::create(l2, na, "ta1", nc, "tb1"), 0);
        ASSERT_EQ(add_addr(l1.a, ip(10, 0, 0, 1), 24), 0);
        ASSERT_EQ(add_addr(l2.a, ip(10, 1, 0, 1), 24), 0);
        for (net_device *d : {l1.a, l2.a})
            IN_DEV_CONF_SET(__in_dev_get_rtnl(d), IPV4_DEVCONF_FORWARDING, 1);
        // No per-destination limit, and time for the namespace's ICMP credit to build up.
        na->ipv4.sysctl_icmp_ratelimit = 0;
        msleep(100);
        permanent(l1.a, ip(10, 0, 0, 2), 2);
        permanent(l2.a, ip(10, 1, 0, 5), 5);
        permanent(l2.a, ip(10, 1, 0, 254), 254);
        fd = rtnl_test::route_socket();
    }
    void unmake()
    {
        nl_test::close_now(fd);
        testlink::destroy(l1);
        testlink::destroy(l2);
        put_net(nb);
        put_net(nc);
    }

    // A route to dst/plen through ta1 via gw, with metrics (a nested block) when given.
    int route_add(u32 dst, u8 plen, u32 gw, const std::string &metrics = "")
    {
        rtmsg r = {};
        r.rtm_family = 2;
        r.rtm_dst_len = plen;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_protocol = RTPROT_STATIC;
        r.rtm_scope = RT_SCOPE_UNIVERSE;
        r.rtm_type = RTN_UNICAST;
        std::string m = rtnl_test::bytes_of(&r, sizeof(r)) + rtnl_test::attr(RTA_DST, rtnl_test::bytes_of(&dst, 4)) +
                        rtnl_test::attr_u32(RTA_OIF, u32(l2.a->ifindex)) +
                        rtnl_test::attr(RTA_GATEWAY, rtnl_test::bytes_of(&gw, 4));
        if (!metrics.empty())
            m += rtnl_test::attr(RTA_METRICS, metrics);
        return rtnl_test::rtnl_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, m).error;
    }

    // The first peer sends the packet to the host's link address.
    void peer_sends(const bytes &ipb)
    {
        skbuff *skb = alloc_skb(unsigned(ipb.size()) + 64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 34); // the IP header on a 4-byte boundary, as drivers place it
        u8 *h = skb_put(skb, 14);
        std::memcpy(h, l1.a->dev_addr, 6);
        std::memcpy(h + 6, l1.b->dev_addr, 6);
        h[12] = 0x08;
        h[13] = 0x00;
        std::memcpy(skb_put(skb, unsigned(ipb.size())), ipb.data(), ipb.size());
        skb_reset_mac_header(skb);
        skb->dev = l1.b;
        skb->protocol = cpu_to_be16(0x0800);
        local_bh_disable();
        dev_queue_xmit(skb);
        local_bh_enable();
    }

    void set_mtu(net_device *dev, int mtu)
    {
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(dev, mtu), 0);
        rtnl_unlock();
    }

    // The ICMP errors the host sent back: {type, code, the 32-bit rest of the header}.
    struct icmp_error {
        u8 type, code;
        u16 mtu;
        bytes quoted;
    };
    std::vector<icmp_error> errors()
    {
        std::vector<icmp_error> r;
        for (const seen_frame &f : back) {
            const bytes &b = f.ip;
            unsigned hl = (b[0] & 15) * 4;
            if (b[9] != 1 || b.size() < hl + 8)
                continue;
            r.push_back({b[hl], b[hl + 1], u16(b[hl + 6] << 8 | b[hl + 7]), bytes(b.begin() + hl + 8, b.end())});
        }
        return r;
    }
};

TEST_F(fwd_env, the_hop_limit_is_spent_with_an_incremental_checksum)
{
    in_own_net([&](net *n) {
        make(n);
        const u32 src = ip(10, 0, 0, 2), dst = ip(10, 1, 0, 5);

        // TTL 1: time exceeded back to the sender, nothing forwarded, InHdrErrors counted.
        u64 hdr_errors = ip_test::ip_stat(na, IPSTATS_MIB_INHDRERRORS);
        packet_spec p{src, dst};
        p.ttl = 1;
        peer_sends(ipv4_packet(p));
        EXPECT_TRUE(out.empty());
        std::vector<icmp_error> e = errors();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].type, 11);
        EXPECT_EQ(e[0].code, 0);
        EXPECT_EQ(ip_test::ip_stat(na, IPSTATS_MIB_INHDRERRORS), hdr_errors + 1);

        // TTL 2, and stored checksums whose increment wraps.
        struct row {
            int stored, expect;
        } rows[] = {{-1, -1}, {0xFEFF, 0x0000}, {0xFF00, 0x0001}};
        for (const row &r : rows) {
            out.clear();
            p.ttl = 2;
            p.want_check = r.stored;
            u64 forwarded = ip_test::ip_stat(na, IPSTATS_MIB_OUTFORWDATAGRAMS);
            peer_sends(ipv4_packet(p));
            ASSERT_EQ(out.size(), 1u) << r.stored;
            const bytes &b = out[0].ip;
            EXPECT_EQ(b[8], 1) << "one hop less";
            EXPECT_EQ(sum16(b.data(), 20), 0) << "the checksum still verifies";
            if (r.expect >= 0)
                EXPECT_EQ(b[10] << 8 | b[11], r.expect) << std::hex << r.stored;
            EXPECT_EQ(ip_test::ip_stat(na, IPSTATS_MIB_OUTFORWDATAGRAMS), forwarded + 1);
        }
        unmake();
    });
}

TEST_F(fwd_env, a_packet_too_big_for_the_next_link_with_df_draws_fragmentation_needed)
{
    in_own_net([&](net *n) {
        make(n);
        set_mtu(l2.a, 1400);
        packet_spec p{ip(10, 0, 0, 2), ip(10, 1, 0, 5)};
        p.total = 1500;
        p.df = true;
        u64 fails = ip_test::ip_stat(na, IPSTATS_MIB_FRAGFAILS);
        peer_sends(ipv4_packet(p));
        EXPECT_TRUE(out.empty());
        std::vector<icmp_error> e = errors();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].type, 3);
        EXPECT_EQ(e[0].code, 4);
        EXPECT_EQ(e[0].mtu, 1400);
        EXPECT_EQ(ip_test::ip_stat(na, IPSTATS_MIB_FRAGFAILS), fails + 1);

        // Without DF the packet leaves in fragments that fit.
        back.clear();
        p.df = false;
        peer_sends(ipv4_packet(p));
        EXPECT_TRUE(errors().empty());
        ASSERT_EQ(out.size(), 2u);
        unsigned payload = 0;
        for (const seen_frame &f : out) {
            EXPECT_LE(f.ip.size(), 1400u);
            payload += unsigned(f.ip[2] << 8 | f.ip[3]) - 20;
        }
        EXPECT_EQ(payload, 1480u);
        unmake();
    });
}

TEST_F(fwd_env, a_reassembled_packet_with_a_fragment_above_the_mtu_is_refused)
{
    in_own_net([&](net *n) {
        make(n);
        set_mtu(l2.a, 1400);
        // Reassembled packets may be split again (ignore_df), but not when one of their pieces
        // was bigger than the next link takes.
        struct row {
            u16 frag_max;
            bool refused;
        } rows[] = {{1500, true}, {1300, false}};
        for (const row &r : rows) {
            back.clear();
            out.clear();
            packet_spec p{ip(10, 0, 0, 2), ip(10, 1, 0, 5)};
            p.total = 2000;
            p.df = true;
            bytes b = ipv4_packet(p);
            skbuff *skb = alloc_skb(2200, GFP_KERNEL);
            skb_reserve(skb, 64);
            std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
            skb_reset_network_header(skb);
            skb->dev = l1.a;
            skb->protocol = cpu_to_be16(0x0800);
            skb->pkttype = PACKET_HOST;
            skb->ignore_df = 1;
            std::memset(skb->cb, 0, sizeof(skb->cb));
            IPCB(skb)->frag_max_size = r.frag_max;
            local_bh_disable();
            rcu_read_lock();
            ASSERT_EQ(ip_route_input_noref(skb, p.dst, p.src, 0, l1.a), 0u);
            EXPECT_EQ(skb_dst(skb)->input(skb), r.refused ? 1 : 0) << r.frag_max;
            rcu_read_unlock();
            local_bh_enable();
            if (r.refused) {
                EXPECT_TRUE(out.empty());
                ASSERT_EQ(errors().size(), 1u);
                EXPECT_EQ(errors()[0].mtu, 1400);
            } else {
                EXPECT_EQ(out.size(), 2u) << "split into pieces that fit";
            }
        }
        unmake();
    });
}

TEST_F(fwd_env, a_locked_mtu_through_a_gateway_allows_576)
{
    in_own_net([&](net *n) {
        make(n);
        std::string lock = rtnl_test::attr_u32(::RTAX_LOCK, 1u << ::RTAX_MTU);
        ASSERT_EQ(route_add(ip(10, 2, 0, 0), 16, ip(10, 1, 0, 254), lock), 0);
        ASSERT_EQ(route_add(ip(10, 3, 0, 0), 16, ip(10, 1, 0, 254)), 0);
        packet_spec p{ip(10, 0, 0, 2), ip(10, 2, 0, 9)};
        p.total = 1000;
        p.df = true;
        peer_sends(ipv4_packet(p));
        EXPECT_TRUE(out.empty());
        std::vector<icmp_error> e = errors();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].code, 4);
        EXPECT_EQ(e[0].mtu, 576);
        // The same packet on an unlocked route through the same gateway leaves.
        back.clear();
        p.dst = ip(10, 3, 0, 9);
        peer_sends(ipv4_packet(p));
        EXPECT_TRUE(errors().empty());
        EXPECT_EQ(out.size(), 1u);
        unmake();
    });
}

TEST_F(fwd_env, a_strict_source_route_needing_a_gateway_fails_with_code_5)
{
    in_own_net([&](net *n) {
        make(n);
        ASSERT_EQ(route_add(ip(10, 2, 0, 0), 16, ip(10, 1, 0, 254)), 0);
        IN_DEV_CONF_SET(__in_dev_get_rtnl(l1.a), IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 1);
        na->ipv4.devconf_all->data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1;
        // Addressed to the host, the route names the next hop: strict (137) and loose (131).
        for (u8 kind : {u8(137), u8(131)}) {
            back.clear();
            out.clear();
            packet_spec p{ip(10, 0, 0, 2), ip(10, 0, 0, 1)};
            const u32 hop = ip(10, 2, 0, 9);
            p.options = {kind, 7, 4, 0, 0, 0, 0, 1};
            std::memcpy(&p.options[3], &hop, 4);
            peer_sends(ipv4_packet(p));
            if (kind == 137) {
                EXPECT_TRUE(out.empty());
                std::vector<icmp_error> e = errors();
                ASSERT_EQ(e.size(), 1u);
                EXPECT_EQ(e[0].type, 3);
                EXPECT_EQ(e[0].code, 5);
            } else {
                EXPECT_TRUE(errors().empty());
                ASSERT_EQ(out.size(), 1u) << "a loose route may go through the gateway";
                u32 d;
                std::memcpy(&d, &out[0].ip[16], 4);
                EXPECT_EQ(d, hop);
            }
        }
        unmake();
    });
}

TEST_F(fwd_env, forwarded_packets_take_their_priority_from_the_tos_when_asked)
{
    in_own_net([&](net *n) {
        make(n);
        packet_spec p{ip(10, 0, 0, 2), ip(10, 1, 0, 5)};
        p.tos = 0x10;
        struct row {
            u8 update;
            u32 priority;
        } rows[] = {{0, 0}, {1, 6}};
        for (const row &r : rows) {
            out.clear();
            na->ipv4.sysctl_ip_fwd_update_priority = r.update;
            peer_sends(ipv4_packet(p));
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].priority, r.priority) << int(r.update);
        }
        unmake();
    });
}

} // namespace
