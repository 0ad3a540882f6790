// IPv6 on a link between two stacks on a test link, the far end played by the test: the host's
// frames toward it are captured (and go no further), frames the test writes arrive on the
// host's receive path.  Covered: duplicate address detection (the probe from :: to the
// solicited-node group with its nonce, completion after the retransmission time, conflicts by
// solicitation with another nonce or by advertisement, our own looped-back nonce ignored, and
// "accept_dad" 2 disabling IPv6 on a conflict of the hardware-derived link-local address);
// stateless autoconfiguration from router advertisements (the EUI-64 identifier, prefix
// routes, the two-hour rule and "ra_honor_pio_life", invalid lifetimes, temporary addresses);
// the checks of the neighbour-discovery receiver; router advertisements' default routes,
// reachable time and MTU option; listener discovery's reports, the version 1 fall-back, the
// robustness clamp, ignored queries and split reports; and shared anycast records.
#include <array>
#include <cstring>
#include <cstdio>
#include <vector>

#include "net/ipv6_env.h"
#include "net/testlink.h"
#include "shared/printk_capture.h"

#include <vorel/addrconf.h>
#include <vorel/etherdevice.h>
#include <vorel/icmpv6.h>
#include <vorel/ipv6_sock.h>
#include <vorel/mcast6.h>
#include <vorel/ndisc.h>
#include <vorel/rtnetlink.h>
#include <uapi/vorel/if_addr.h>

namespace {

using namespace vorel;
using namespace net_test;
using namespace ipv6_test;

using bytes = std::vector<u8>;

// The Internet checksum of an ICMPv6 message with its pseudo-header, computed here apart from
// the kernel's helpers.
u16 icmp6_sum(const in6_addr &src, const in6_addr &dst, const bytes &msg)
{
    // Carries pile up in the upper half of this 32-bit sum and are folded only at the end. It
    // would take more than 65000 words of 0xffff to overflow it, far beyond a packet of these
    // tests.
    u32 sum = 0;
    auto add16 = [&sum](const u8 *p, size_t n) {
        // The loop stops before an odd last byte, which is then added as the high half of a word
        // padded with zero: a final 0xab counts as 0xab00.
        for (size_t i = 0; i + 1 < n; i += 2)
            sum += u32(p[i] << 8 | p[i + 1]);
        if (n & 1)
            sum += u32(p[n - 1] << 8);
    };
    add16(src.s6_addr, 16);
    add16(dst.s6_addr, 16);
    // The pseudo-header carries the length in 32 bits, so it is added as two 16-bit halves. The 58
    // after it is the ICMPv6 protocol number, used even when a hop-by-hop header stands before the
    // message.
    u32 len = u32(msg.size());
    sum += len >> 16;
    sum += len & 0xffff;
    sum += 58;
    add16(msg.data(), msg.size());
    // One fold can carry again, hence a loop: 0x1ffff becomes 0xffff + 1 = 0x10000, which becomes
    // 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    // The complement serves both directions. Over a message whose checksum field is zero it is the
    // value to store, as in peer_sends; over a message with its checksum in place it is 0 when
    // that checksum is right, as the capture hook expects.
    return u16(~sum);
}

// One captured IPv6 frame of the host.
struct frame6 {
    std::array<u8, 6> eth_dst;
    in6_addr src, dst;
    // nexthdr is the header right after the IPv6 one, so it is 0 and not 58 for a message behind a
    // hop-by-hop header.
    u8 hop_limit, nexthdr;
    bytes payload;       // after the IPv6 header
    bytes icmp;          // the ICMPv6 message (after a hop-by-hop header when there is one)
    bool sum_ok = false; // the ICMPv6 checksum verifies
    // skb->sk at the moment of capture, kept only to be compared with the namespace's control
    // socks and not to be followed.
    const sock *owner = nullptr;
};

// The fixture of all tests here. Each test body calls make_link first and drop_link last inside
// in_net. Captured frames pile up in sent for the whole test, so a test that counts frames either
// clears it first or filters by type and target.
struct ipv6_link_env : ipv6_env {
    // na is the namespace in_net lends to the test. nb is created by make_link, and drop_link
    // gives its reference back.
    net *na = nullptr, *nb = nullptr;
    testlink::link l;
    std::vector<frame6> sent;
    // True only while peer_sends transmits. The hook on the far side's direction reads it to tell
    // the test's frames from those the far stack sends on its own.
    bool injecting = false;

    // Both hooks are in place before testlink::create, so frames the two stacks send while the
    // link is being set up are already recorded or dropped.
    void make_link(net *n)
    {
        // drop_link fails the test on logged warnings, so whatever earlier tests left in the log
        // has to go first.
        test_log::clear();
        na = n;
        nb = new_net();
        ASSERT_FALSE(IS_ERR(nb));
        l.a_to_b.hook = [this](const skbuff *skb) {
            const u8 *d = skb->data;
            // 54 bytes are the 14 of the Ethernet header and the 40 of the IPv6 header, so the
            // reads of the fixed headers below stay inside the frame. Frames of another ethertype
            // are dropped without being recorded.
            if (skb->len >= 54 && d[12] == 0x86 && d[13] == 0xdd) {
                frame6 f;
                std::memcpy(f.eth_dst.data(), d, 6);
                f.owner = skb->sk;
                // In the IPv6 header the payload length is at bytes 4 and 5, the next header at 6,
                // the hop limit at 7, the source at 8 and the destination at 24.
                const u8 *ip = d + 14;
                std::memcpy(f.src.s6_addr, ip + 8, 16);
                std::memcpy(f.dst.s6_addr, ip + 24, 16);
                f.hop_limit = ip[7];
                f.nexthdr = ip[6];
                unsigned plen = unsigned(ip[4] << 8 | ip[5]);
                // A frame that claims more payload than it holds is still recorded with its
                // addresses, but payload and icmp stay empty, and icmp_sent passes over it.
                if (14 + 40 + plen <= skb->len) {
                    f.payload.assign(ip + 40, ip + 40 + plen);
                    // The length byte of a hop-by-hop header counts 8-byte units after the first:
                    // 0 puts the message at offset 8, and 1 puts it at offset 16. With another
                    // next header the message starts at 0.
                    size_t off = f.nexthdr == 0 && plen >= 8 ? size_t(f.payload[1] + 1) * 8 : 0;
                    // Behind a hop-by-hop header the protocol is named by that header's own first
                    // byte. The comparison with plen keeps the iterator range valid when the
                    // length byte points past the payload.
                    if ((f.nexthdr == 58 || (f.nexthdr == 0 && f.payload[0] == 58)) && off <= plen) {
                        f.icmp.assign(f.payload.begin() + long(off), f.payload.end());
                        f.sum_ok = icmp6_sum(f.src, f.dst, f.icmp) == 0;
                    }
                }
                sent.push_back(f);
            }
            // Since nothing reaches the far stack, it cannot answer a probe or a report. Every
            // reply the host sees is one the test wrote.
            return testlink::verdict::drop;
        };
        // The far stack's own frames stay away from the host: only the test's frames pass.
        l.b_to_a.hook = [this](const skbuff *) { return injecting ? testlink::verdict::pass : testlink::verdict::drop; };
        ASSERT_EQ(testlink::create(l, na, "v6k0", nb, "v6k1"), 0);
    }
    // Taking the link down can itself queue address and multicast work, so the two workqueues are
    // flushed after it and the log is read last. Warnings raised by the teardown count too.
    void drop_link()
    {
        testlink::destroy(l);
        // nb is still null, or an error pointer, when make_link stopped early, and then there is
        // no reference to give back.
        if (nb && !IS_ERR(nb))
            put_net(nb);
        flush_workqueue(mld_wq);
        flush_workqueue(addrconf_wq);
        // The streamed w.front() is evaluated only when the expectation fails, that is when the
        // list has at least one entry.
        std::vector<std::string> w = test_log::warnings();
        EXPECT_TRUE(w.empty()) << w.front();
    }

    inet6_dev *idev() { return __in6_dev_get(l.a); }

    // The peer sends an IPv6 packet with payload to the host (hop-by-hop header when hbh).
    void peer_sends(const in6_addr &src, const in6_addr &dst, u8 hop_limit, const bytes &icmp, bool router_alert = false,
                    const u8 *eth_dst = nullptr)
    {
        // The checksum goes into a copy, so the caller's message keeps its zero checksum field and
        // can be sent again with other addresses, as q1 is below. The message needs at least 4
        // bytes, with bytes 2 and 3 zero.
        bytes msg = icmp;
        u16 s = icmp6_sum(src, dst, msg);
        msg[2] = u8(s >> 8);
        msg[3] = u8(s);
        bytes ip(40);
        bytes payload;
        if (router_alert) {
            // Next header 58, length byte 0 for 8 bytes in all, the router alert option in 4 bytes
            // and a 2-byte pad option that fills the header up.
            static const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
            payload.assign(hbh, hbh + 8);
        }
        payload.insert(payload.end(), msg.begin(), msg.end());
        ip[0] = 0x60;
        // The payload length includes the hop-by-hop header: a 24-byte query with router alert
        // gives 32.
        ip[4] = u8(payload.size() >> 8);
        ip[5] = u8(payload.size());
        ip[6] = router_alert ? 0 : 58;
        ip[7] = hop_limit;
        std::memcpy(&ip[8], src.s6_addr, 16);
        std::memcpy(&ip[24], dst.s6_addr, 16);
        bytes eth(14);
        if (eth_dst)
            std::memcpy(&eth[0], eth_dst, 6);
        else if (dst.s6_addr[0] == 0xff) {
            // A multicast group maps to 33:33 and the last four bytes of its address:
            // ff02::1:ff00:1 goes to 33:33:ff:00:00:01.
            eth[0] = eth[1] = 0x33;
            std::memcpy(&eth[2], dst.s6_addr + 12, 4);
        } else {
            std::memcpy(&eth[0], l.a->dev_addr, 6);
        }
        std::memcpy(&eth[6], l.b->dev_addr, 6);
        eth[12] = 0x86;
        eth[13] = 0xdd;
        bytes f = eth;
        f.insert(f.end(), ip.begin(), ip.end());
        f.insert(f.end(), payload.begin(), payload.end());
        // The 64 spare bytes cover the 34 reserved in front. With the 14-byte Ethernet header the
        // IPv6 header then starts at offset 48 of the buffer.
        skbuff *skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 34); // the IPv6 header 4-byte aligned, as drivers leave it
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb_reset_mac_header(skb);
        skb_reset_network_header(skb);
        skb->dev = l.b;
        skb->protocol = cpu_to_be16(0x86dd);
        // The flag stays set across local_bh_enable, where pending softirq work runs, so the frame
        // passes the hook at any point of this stretch. The tests look at the host's state right
        // after the call, and flush a workqueue first where the handling is deferred.
        injecting = true;
        local_bh_disable();
        dev_queue_xmit(skb);
        local_bh_enable();
        injecting = false;
    }

    // The result holds copies, so it stays valid when more frames arrive or sent is cleared.
    std::vector<frame6> icmp_sent(u8 type)
    {
        std::vector<frame6> r;
        for (const frame6 &f : sent)
            if (!f.icmp.empty() && f.icmp[0] == type)
                r.push_back(f);
        return r;
    }
    // The solicitations sent for target.
    std::vector<frame6> ns_for(const in6_addr &target)
    {
        // The target follows 4 bytes of ICMPv6 header and 4 reserved bytes, so it lies at offset 8
        // and a solicitation has at least 24 bytes. Shorter ones match no target.
        std::vector<frame6> r;
        for (const frame6 &f : icmp_sent(NDISC_NEIGHBOUR_SOLICITATION))
            if (f.icmp.size() >= 24 && std::memcmp(&f.icmp[8], target.s6_addr, 16) == 0)
                r.push_back(f);
        return r;
    }
};

// An ND or MLD message: type, code 0, checksum 0, then body.
bytes msg(u8 type, const bytes &body, u8 code = 0)
{
    // The checksum stays 0 here because it depends on the addresses, which only peer_sends knows.
    bytes m = {type, code, 0, 0};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}
void put(bytes &b, const in6_addr &a) { b.insert(b.end(), a.s6_addr, a.s6_addr + 16); }
// Appends the value in network byte order: 1800 (0x708) becomes 00 00 07 08.
void put32(bytes &b, u32 v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(u8(v >> s));
}

// Without options the body is 4 reserved bytes and the target, 20 bytes, and the message 24. Each
// option adds 8 bytes. A null pointer leaves its option out; a solicitation without a nonce cannot
// be recognised as the host's own.
bytes ns_body(const in6_addr &target, const u8 *nonce = nullptr, const u8 *sllao = nullptr)
{
    bytes b(4, 0);
    put(b, target);
    if (sllao) {
        // Option type 1, the source link-layer address. The length is counted in units of 8 bytes,
        // so 1 covers these two bytes and the six of the address.
        b.insert(b.end(), {1, 1});
        b.insert(b.end(), sllao, sllao + 6);
    }
    if (nonce) {
        // Option type 14, the nonce, is again one unit of 8 bytes with six bytes of value.
        b.insert(b.end(), {14, 1});
        b.insert(b.end(), nonce, nonce + 6);
    }
    return b;
}

// Only the low three bytes of the address enter the group: fe80::211:22ff:fe33:4455 gives
// ff02::1:ff33:4455. Addresses that share those bytes share the group.
in6_addr solicited(const in6_addr &a)
{
    in6_addr m = a6("ff02::1:ff00:0");
    std::memcpy(m.s6_addr + 13, a.s6_addr + 13, 3);
    return m;
}

// inet6_addr_add under RTNL.
int add_addr(net *n, net_device *dev, const char *addr, unsigned plen, u32 flags = IFA_F_PERMANENT)
{
    in6_addr a = a6(addr);
    ifa6_config cfg = {};
    // cfg points at the local a, so the prefix is valid for the duration of the call only.
    cfg.pfx = &a;
    cfg.plen = plen;
    cfg.ifa_flags = flags;
    // Infinite lifetimes keep the address from being deprecated or expiring while a test moves
    // timers about.
    cfg.valid_lft = INFINITY_LIFE_TIME;
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    // The lock is taken here, so a caller that already holds RTNL would deadlock.
    rtnl_lock();
    int err = inet6_addr_add(n, dev, &cfg, 0, 0, nullptr);
    rtnl_unlock();
    return err;
}

// A found address comes back with a reference that the caller drops with in6_ifa_put; the result
// is null when the device has no such address.
inet6_ifaddr *find_ifa(net *n, const in6_addr &a, net_device *dev) { return ipv6_get_ifaddr(n, &a, dev, 1); }

// Runs the address's detection work until it has sent its probe (state in DAD, work queued
// again after the retransmission time) or finished.
void run_dad_until_probe(inet6_ifaddr *ifp, ipv6_link_env &e)
{
    // The first run of the work may only start detection and queue it again, so the loop watches
    // the number of captured probes. It stops as soon as that number rises and leaves the run that
    // would complete detection to the caller. flush_delayed_work runs pending work at once without
    // waiting for its timer; four rounds bound the loop.
    size_t before = e.ns_for(ifp->address).size();
    for (int i = 0; i < 4 && e.ns_for(ifp->address).size() == before && (ifp->flags & IFA_F_TENTATIVE); i++)
        flush_delayed_work(&ifp->dad_work);
}

// A link-local source, as the host requires of routers and of multicast queriers. It plays both
// roles below.
const in6_addr peer_ll = a6("fe80::1");

// ---- duplicate address detection ------------------------------------------------------------

TEST_F(ipv6_link_env, a_new_address_probes_once_from_nothing_and_a_conflict_fails_it)
{
    in_net([this](net *n) {
        make_link(n);
        inet6_dev *id = idev();
        ASSERT_NE(id, nullptr);
        id->conf.router_solicitation_delay = 1; // no random wait before the first probe
        struct {
            const char *addr;
            // The enum has no name, so the rows reach its values through the type of the peer
            // member.
            enum { none, other_nonce, own_nonce, advert } peer;
            bool fails;
        } cases[] = {{"2001:db8:d::1", decltype(cases[0].peer)::none, false},
                     {"2001:db8:d::2", decltype(cases[0].peer)::other_nonce, true},
                     {"2001:db8:d::3", decltype(cases[0].peer)::own_nonce, false},
                     {"2001:db8:d::4", decltype(cases[0].peer)::advert, true}};
        for (auto &c : cases) {
            sent.clear();
            ASSERT_EQ(add_addr(n, l.a, c.addr, 64), 0) << c.addr;
            in6_addr a = a6(c.addr);
            inet6_ifaddr *ifp = find_ifa(n, a, l.a);
            ASSERT_NE(ifp, nullptr);
            EXPECT_TRUE(ifp->flags & IFA_F_TENTATIVE) << c.addr;
            run_dad_until_probe(ifp, *this);
            std::vector<frame6> ns = ns_for(a);
            ASSERT_EQ(ns.size(), 1u) << c.addr;
            const frame6 &p = ns[0];
            in6_addr sn = solicited(a);
            EXPECT_TRUE(ipv6_addr_any(&p.src)) << c.addr;
            EXPECT_TRUE(ipv6_addr_equal(&p.dst, &sn)) << c.addr;
            // A hop limit of 255 shows that no router has forwarded the packet, and the host's
            // receiver insists on the same value.
            EXPECT_EQ(p.hop_limit, 255);
            EXPECT_TRUE(p.sum_ok);
            // Bytes 13 to 15 of the address are the last three of the group, and the fourth from
            // the end is its fixed ff: 2001:db8:d::1 is probed at 33:33:ff:00:00:01.
            const u8 mac[6] = {0x33, 0x33, 0xff, a.s6_addr[13], a.s6_addr[14], a.s6_addr[15]};
            EXPECT_EQ(std::memcmp(p.eth_dst.data(), mac, 6), 0);
            // Target, then only the nonce option (no link-layer address from ::).
            ASSERT_EQ(p.icmp.size(), 24u + 8u);
            EXPECT_EQ(std::memcmp(&p.icmp[8], a.s6_addr, 16), 0);
            EXPECT_EQ(p.icmp[24], 14);
            EXPECT_EQ(p.icmp[25], 1);
            // The nonce on the wire must be the one stored with the address, since the own_nonce
            // case below echoes the stored one to imitate a looped-back probe.
            EXPECT_EQ(std::memcmp(&p.icmp[26], ifp->dad_nonce, 6), 0);
            // The next run comes after the retransmission time (1000 ms).
            long left = long(ifp->dad_work.timer.expires - jiffies);
            // The difference is signed, so a timer already past would come out negative and fail.
            // The lower bound leaves 100 jiffies for the time spent since the work was queued.
            EXPECT_GT(left, 900);
            EXPECT_LE(left, 1000);
            EXPECT_TRUE(ifp->flags & IFA_F_TENTATIVE);

            u8 other[6] = {1, 2, 3, 4, 5, 6};
            switch (c.peer) {
            // A solicitation from :: for the same target means that another node is probing for
            // this address too. Only the nonce tells this case from the next one.
            case decltype(c.peer)::other_nonce:
                peer_sends(in6addr_any, sn, 255, msg(135, ns_body(a, other)));
                break;
            case decltype(c.peer)::own_nonce:
                peer_sends(in6addr_any, sn, 255, msg(135, ns_body(a, ifp->dad_nonce)));
                break;
            // An advertisement is a 32-bit flags word and then the target. The solicited flag
            // stays clear because the message goes to a multicast group.
            case decltype(c.peer)::advert: {
                bytes b;
                put32(b, ND_NA_FLAG_OVERRIDE);
                put(b, a);
                peer_sends(peer_ll, a6("ff02::1"), 255, msg(136, b));
                break;
            }
            default:
                break;
            }
            // Running the work by hand replaces the wait for the retransmission time. The loop
            // ends when detection has passed and cleared the tentative flag, or when the conflict
            // has been marked.
            for (int i = 0; i < 3 && (ifp->flags & IFA_F_TENTATIVE) && !(ifp->flags & IFA_F_DADFAILED); i++)
                flush_delayed_work(&ifp->dad_work);
            // A failed address keeps the tentative flag next to the failed one and so stays
            // unusable. An address that passed has neither.
            if (c.fails)
                EXPECT_EQ(ifp->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED), u32(IFA_F_TENTATIVE | IFA_F_DADFAILED))
                    << c.addr;
            else
                EXPECT_EQ(ifp->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED), 0u) << c.addr;
            EXPECT_EQ(ns_for(a).size(), 1u) << "one probe with dad_transmits 1";
            // Balances find_ifa in each round, before drop_link takes the device away.
            in6_ifa_put(ifp);
        }
        drop_link();
    });
}

TEST_F(ipv6_link_env, accept_dad_2_disables_ipv6_on_a_conflict_of_the_hardware_link_local_address)
{
    in_net([this](net *n) {
        make_link(n);
        inet6_dev *id = idev();
        ASSERT_NE(id, nullptr);
        // Set before the conflict arrives, since this value is what turns a failed address into a
        // disabled device.
        id->conf.accept_dad = 2;
        // fe80:: supplies the upper eight bytes, and ipv6_generate_eui64 fills the lower eight
        // from the device's hardware address.
        in6_addr ll = a6("fe80::");
        ASSERT_EQ(ipv6_generate_eui64(ll.s6_addr + 8, l.a), 0);
        inet6_ifaddr *ifp = find_ifa(n, ll, l.a);
        ASSERT_NE(ifp, nullptr) << "the link-local address of the up link";
        run_dad_until_probe(ifp, *this);
        // The conflict has to arrive while the address is still tentative. Once detection is over,
        // the same solicitation would be an ordinary question for the address.
        ASSERT_TRUE(ifp->flags & IFA_F_TENTATIVE);
        // This solicitation has no nonce, so nothing marks it as the host's own and it counts as
        // another node's probe.
        peer_sends(in6addr_any, solicited(ll), 255, msg(135, ns_body(ll)));
        for (int i = 0; i < 3 && !id->conf.disable_ipv6; i++)
            flush_delayed_work(&ifp->dad_work);
        EXPECT_EQ(id->conf.disable_ipv6, 1);
        EXPECT_NE(test_log::plain().find("v6k0: IPv6 being disabled!"), std::string::npos) << test_log::plain();
        in6_ifa_put(ifp);
        drop_link();
    });
}

// ---- the receiver's checks ------------------------------------------------------------------

TEST_F(ipv6_link_env, malformed_neighbour_discovery_messages_are_dropped_with_their_reasons)
{
    in_net([this](net *n) {
        make_link(n);
        in6_addr mine = a6("fe80::");
        ASSERT_EQ(ipv6_generate_eui64(mine.s6_addr + 8, l.a), 0);
        bytes na_solicited;
        put32(na_solicited, ND_NA_FLAG_SOLICITED);
        put(na_solicited, a6("fe80::99"));
        bytes ns_zero_opt = ns_body(mine);
        // Type 1 with length 0. A parser that stepped forward by this length would never move past
        // the option, so the whole message has to be refused.
        ns_zero_opt.insert(ns_zero_opt.end(), {1, 0, 0, 0, 0, 0, 0, 0});
        bytes ns_odd = ns_body(mine);
        // A single byte cannot hold the type and length that start an option.
        ns_odd.push_back(1);
        // Each row breaks one rule and meets the others, so the reason can only come from that
        // rule. The truncated solicitation is 4 + 8 = 12 bytes where 24 are needed, and the
        // truncated router advertisement is 4 + 4 = 8 where its fixed part has 16.
        struct {
            const char *what;
            u8 hop, type, code;
            bytes body;
            in6_addr dst;
            drop_reason want;
        } cases[] = {
            {"hop limit 254", 254, 135, 0, ns_body(mine), solicited(mine), SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT},
            {"code 1", 255, 135, 1, ns_body(mine), solicited(mine), SKB_DROP_REASON_IPV6_NDISC_BAD_CODE},
            {"option length 0", 255, 135, 0, ns_zero_opt, solicited(mine), SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS},
            {"one trailing byte", 255, 135, 0, ns_odd, solicited(mine), SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS},
            {"multicast target", 255, 135, 0, ns_body(a6("ff02::1")), a6("ff02::1"), SKB_DROP_REASON_NOT_SPECIFIED},
            {"truncated solicitation", 255, 135, 0, bytes(8, 0), solicited(mine), SKB_DROP_REASON_PKT_TOO_SMALL},
            {"solicited advertisement to all nodes", 255, 136, 0, na_solicited, a6("ff02::1"),
             SKB_DROP_REASON_NOT_SPECIFIED},
            {"truncated advertisement", 255, 134, 0, bytes(4, 0), a6("ff02::1"), SKB_DROP_REASON_PKT_TOO_SMALL},
        };
        for (auto &c : cases) {
            bytes m = msg(c.type, c.body, c.code);
            // The packet is built without an Ethernet header and handed to ndisc_rcv directly, so
            // the rows can look at the drop reason, which peer_sends does not give back. The
            // checksum stays 0 on this way in.
            skbuff *skb = alloc_skb(unsigned(40 + m.size()) + 64, GFP_KERNEL);
            ASSERT_NE(skb, nullptr);
            skb_reserve(skb, 32);
            u8 *ip = skb_put(skb, 40);
            std::memset(ip, 0, 40);
            ip[0] = 0x60;
            ip[4] = u8(m.size() >> 8);
            ip[5] = u8(m.size());
            ip[6] = 58;
            ip[7] = c.hop;
            std::memcpy(ip + 8, peer_ll.s6_addr, 16);
            std::memcpy(ip + 24, c.dst.s6_addr, 16);
            skb_reset_network_header(skb);
            std::memcpy(skb_put(skb, unsigned(m.size())), m.data(), m.size());
            skb_set_transport_header(skb, 40);
            skb->dev = l.a;
            skb->pkttype = PACKET_MULTICAST;
            // The receive path normally runs inside an RCU read section, so the direct call has to
            // supply one.
            rcu_read_lock();
            drop_reason r = ndisc_rcv(skb);
            rcu_read_unlock();
            EXPECT_EQ(r, c.want) << c.what;
            // ndisc_rcv only reports a reason here; the buffer still belongs to the test.
            kfree_skb(skb);
        }
        drop_link();
    });
}

// ---- router advertisements and autoconfiguration --------------------------------------------

bytes ra_body(u16 lifetime, u32 reachable, const bytes &opts)
{
    // Hop limit 64, no flags, then the lifetime in seconds, high byte first. With the reachable
    // and retransmission times the body has 12 bytes before its options. The retransmission time
    // is sent as 0, which means unspecified.
    bytes b = {64, 0, u8(lifetime >> 8), u8(lifetime)};
    put32(b, reachable);
    put32(b, 0);
    b.insert(b.end(), opts.begin(), opts.end());
    return b;
}

bytes prefix_opt(const char *pfx, u8 plen, u8 flags, u32 valid, u32 preferred)
{
    // Type 3 and length 4, in units of 8 bytes: 4 + 3 x 4 + 16 = 32 bytes. The third word is
    // reserved.
    bytes o = {3, 4, plen, flags};
    put32(o, valid);
    put32(o, preferred);
    put32(o, 0);
    put(o, a6(pfx));
    return o;
}

bytes mtu_opt(u32 mtu)
{
    // Type 5 and length 1: two type and length bytes, two reserved ones and the 32-bit MTU make 8
    // bytes.
    bytes o = {5, 1, 0, 0};
    put32(o, mtu);
    return o;
}

TEST_F(ipv6_link_env, router_advertisements_configure_routers_timers_mtu_and_addresses)
{
    in_net([this](net *n) {
        make_link(n);
        inet6_dev *id = idev();
        ASSERT_NE(id, nullptr);
        // The EUI-64 identifier of 00:11:22:33:44:55.
        static const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        rtnl_lock();
        // A known hardware address lets the expected addresses below be written as text. Addresses
        // autoconfigured from here on take their identifier from it.
        eth_hw_addr_set(l.a, mac);
        rtnl_unlock();
        in6_addr ll = a6("fe80::");
        ASSERT_EQ(ipv6_generate_eui64(ll.s6_addr + 8, l.a), 0);
        // ff:fe goes between the third and fourth byte and the 0x02 bit of the first byte is
        // flipped: 00:11:22:33:44:55 becomes 0211:22ff:fe33:4455.
        in6_addr want_ll = a6("fe80::211:22ff:fe33:4455");
        EXPECT_TRUE(ipv6_addr_equal(&ll, &want_ll));

        const u8 *peer_mac = l.b->dev_addr;
        bytes sllao = {1, 1};
        sllao.insert(sllao.end(), peer_mac, peer_mac + 6);
        bytes opts = sllao;
        bytes p = prefix_opt("2001:db8:5::", 64, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, 600, 300);
        opts.insert(opts.end(), p.begin(), p.end());
        // One below 1280, the smallest MTU that IPv6 allows on a link.
        bytes m = mtu_opt(1279);
        opts.insert(opts.end(), m.begin(), m.end());
        // Read before the advertisement, so the later comparison shows that the option changed
        // nothing.
        unsigned mtu_before = unsigned(id->conf.mtu);
        peer_sends(peer_ll, a6("ff02::1"), 255, msg(134, ra_body(1800, 50, opts)));

        // The lookup returns the route with a reference, so it is released as soon as its presence
        // is known.
        fib6_info *dflt = rt6_get_dflt_router(n, &peer_ll, l.a);
        ASSERT_NE(dflt, nullptr) << "a default route through the sender";
        fib6_info_release(dflt);
        ASSERT_NE(id->nd_params, nullptr);
        EXPECT_EQ(neigh_var(id->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME), 100) << "50 ms raised to 100 jiffies";
        EXPECT_EQ(unsigned(id->conf.mtu), mtu_before) << "an MTU of 1279 is ignored";
        in6_addr slaac = a6("2001:db8:5::211:22ff:fe33:4455");
        inet6_ifaddr *ifp = find_ifa(n, slaac, l.a);
        ASSERT_NE(ifp, nullptr) << "the autoconfigured address";
        EXPECT_EQ(ifp->valid_lifetime, 600u);
        EXPECT_EQ(ifp->preferred_lifetime, 300u);
        EXPECT_EQ(ifp->prefix_len, 64u);
        fib6_info *pr = lookup_route(n, "2001:db8:5::77");
        // The mask is compared with itself so that both flags are required; a plain test of the
        // mask would pass with either one.
        EXPECT_TRUE(pr && (pr->fib6_flags & (RTF_ADDRCONF | RTF_PREFIX_RT)) == (RTF_ADDRCONF | RTF_PREFIX_RT));

        // An MTU within bounds is taken.
        peer_sends(peer_ll, a6("ff02::1"), 255, msg(134, ra_body(1800, 0, mtu_opt(1400))));
        EXPECT_EQ(id->conf.mtu, 1400);

        // Three hours remaining: a 600 s advertisement leaves two hours; with
        // ra_honor_pio_life it is taken as it is.
        for (int honor = 0; honor < 2; honor++) {
            // Setting updated_at together with the lifetime makes exactly 10800 s remain. Both
            // passes need this, because the first one leaves 7200 behind. The lock keeps the pair
            // consistent for others that read it.
            spin_lock_bh(&ifp->lock);
            ifp->valid_lifetime = 3 * 3600;
            ifp->updated_at = jiffies;
            spin_unlock_bh(&ifp->lock);
            id->conf.ra_honor_pio_life = u8(honor);
            peer_sends(peer_ll, a6("ff02::1"), 255,
                       msg(134, ra_body(1800, 0, prefix_opt("2001:db8:5::", 64, PREFIX_INFO_AUTOCONF, 600, 300))));
            // Without the setting, 600 s is under two hours while 10800 s is above it, so the
            // address is cut to 7200 s and not to the advertised value.
            EXPECT_EQ(ifp->valid_lifetime, honor ? 600u : 7200u) << "ra_honor_pio_life " << honor;
        }
        in6_ifa_put(ifp);

        // Preferred above valid: the option is ignored with its warning; a /65 prefix makes
        // no address.
        test_log::clear();
        peer_sends(peer_ll, a6("ff02::1"), 255,
                   msg(134, ra_body(1800, 0, prefix_opt("2001:db8:6::", 64, PREFIX_INFO_AUTOCONF, 100, 200))));
        in6_addr bad = a6("2001:db8:6::211:22ff:fe33:4455");
        // The lookup is expected to find nothing; if it does find the address, its reference is
        // still dropped below.
        inet6_ifaddr *none = find_ifa(n, bad, l.a);
        EXPECT_EQ(none, nullptr);
        if (none)
            in6_ifa_put(none);
        EXPECT_NE(test_log::plain().find("IPv6: addrconf: prefix option has invalid lifetime"), std::string::npos);
        // The lifetimes are in order here (100 and 50), so only the prefix length can prevent an
        // address: 65 bits and a 64-bit identifier come to 129.
        peer_sends(peer_ll, a6("ff02::1"), 255,
                   msg(134, ra_body(1800, 0, prefix_opt("2001:db8:8::", 65, PREFIX_INFO_AUTOCONF, 100, 50))));
        int on_8 = 0;
        // The list can also change from packet reception in softirq context, so bottom halves are
        // off while the lock is held.
        local_bh_disable();
        read_lock(&id->lock);
        // Words 0 and 1 are the first eight bytes, 2001:0db8 and 0008:0000. Comparing only these
        // catches an address with any identifier, not just the EUI-64 one.
        for (inet6_ifaddr *a : list_entries(&id->addresses, &inet6_ifaddr::dev_link))
            if (ipv6_word(&a->address, 0) == 0x20010db8u && ipv6_word(&a->address, 1) == 0x00080000u)
                on_8++;
        read_unlock(&id->lock);
        local_bh_enable();
        EXPECT_EQ(on_8, 0);

        // Temporary addresses with use_tempaddr 2.
        id->conf.use_tempaddr = 2;
        peer_sends(peer_ll, a6("ff02::1"), 255,
                   msg(134, ra_body(1800, 0, prefix_opt("2001:db8:7::", 64, PREFIX_INFO_AUTOCONF, 86400, 14400))));
        int temporaries = 0;
        local_bh_disable();
        read_lock(&id->lock);
        for (inet6_ifaddr *a : list_entries(&id->addresses, &inet6_ifaddr::dev_link))
            if ((a->flags & IFA_F_TEMPORARY) && ipv6_word(&a->address, 1) == 0x00070000u) {
                temporaries++;
                EXPECT_LE(a->valid_lifetime, 86400u);
                EXPECT_LE(a->preferred_lifetime, 14400u) << "not above the public address's";
                // The identifier is random and has no expected value, but all zero would be the
                // prefix's subnet-router anycast address.
                EXPECT_NE(ipv6_word(&a->address, 2) | ipv6_word(&a->address, 3), 0u);
            }
        read_unlock(&id->lock);
        local_bh_enable();
        EXPECT_EQ(temporaries, 1);

        // Router lifetime 0 deletes the default route.
        peer_sends(peer_ll, a6("ff02::1"), 255, msg(134, ra_body(0, 0, {})));
        dflt = rt6_get_dflt_router(n, &peer_ll, l.a);
        EXPECT_EQ(dflt, nullptr);
        if (dflt)
            fib6_info_release(dflt);
        drop_link();
    });
}

// The temporary addresses of the device under the prefix whose second word is w1.
std::vector<inet6_ifaddr *> temporaries_of(inet6_dev *id, u32 w1)
{
    // The pointers are returned without references, so a caller that keeps one while addresses may
    // go away has to take a hold, as the test below does.
    std::vector<inet6_ifaddr *> r;
    local_bh_disable();
    read_lock(&id->lock);
    for (inet6_ifaddr *a : list_entries(&id->addresses, &inet6_ifaddr::dev_link))
        if ((a->flags & IFA_F_TEMPORARY) && ipv6_word(&a->address, 1) == w1)
            r.push_back(a);
    read_unlock(&id->lock);
    local_bh_enable();
    return r;
}

TEST_F(ipv6_link_env, a_temporary_address_is_regenerated_once_shortly_before_it_is_deprecated)
{
    in_net([this](net *n) {
        make_link(n);
        inet6_dev *id = idev();
        ASSERT_NE(id, nullptr);
        id->conf.use_tempaddr = 2;
        peer_sends(peer_ll, a6("ff02::1"), 255,
                   msg(134, ra_body(1800, 0, prefix_opt("2001:db8:9::", 64, PREFIX_INFO_AUTOCONF, 86400, 14400))));
        std::vector<inet6_ifaddr *> t = temporaries_of(id, 0x00090000u);
        ASSERT_EQ(t.size(), 1u);
        inet6_ifaddr *old = t[0];
        // The address is read again after each verification run, so it must not be freed in
        // between; in6_ifa_put at the end balances this.
        in6_ifa_hold(old);
        // Duplicate detection of the temporary address is done.
        spin_lock_bh(&old->lock);
        // The flag is cleared by hand instead of running the detection work, so the address counts
        // as usable when the verification looks at it.
        old->flags &= ~IFA_F_TENTATIVE;
        spin_unlock_bh(&old->lock);

        // The advance: 2 s + 3 retries x 1 transmission x 1 s retransmission time = 5 s.
        ASSERT_EQ(id->conf.regen_min_advance, 2);
        // These checks pin the values on which the 5 s rest. If a default changes, the test stops
        // here and the step table has to be worked out again.
        ASSERT_EQ(id->conf.regen_max_retry, 3);
        ASSERT_EQ(id->conf.dad_transmits, 1);
        ASSERT_EQ(neigh_var(id->nd_params, NEIGH_VAR_RETRANS_TIME), 1000);
        // The preferred lifetime is read from the address, since it may be less than the
        // advertised 14400 s. Being above 10, it keeps the unsigned pref - left below from
        // wrapping.
        u32 pref = old->preferred_lifetime;
        ASSERT_GT(pref, 10u);
        // 7 s is outside the 5 s advance, so nothing happens. 4 s is inside and a second address
        // appears. 3 s is inside as well, but the old address has already been replaced and the
        // count stays 2.
        struct {
            u32 left; // seconds until deprecation
            size_t temporaries;
        } steps[] = {{7, 1}, {4, 2}, {3, 2}};
        for (const auto &st : steps) {
            spin_lock_bh(&old->lock);
            // The age is moved instead of the clock: with a preferred lifetime of 14000 s and 7 s
            // left, the address was last updated 13993 s ago.
            old->updated_at = jiffies - (pref - st.left) * HZ;
            spin_unlock_bh(&old->lock);
            rtnl_lock();
            addrconf_verify_rtnl(n);
            rtnl_unlock();
            EXPECT_EQ(temporaries_of(id, 0x00090000u).size(), st.temporaries) << st.left << " s before deprecation";
            EXPECT_FALSE(old->flags & IFA_F_DEPRECATED);
        }
        EXPECT_EQ(old->regenerations, 1) << "regenerated only once";
        // The replacement must have a new identifier, as a copy of the old address would make the
        // change pointless.
        for (inet6_ifaddr *a : temporaries_of(id, 0x00090000u))
            if (a != old)
                EXPECT_FALSE(ipv6_addr_equal(&a->address, &old->address));
        in6_ifa_put(old);
        drop_link();
    });
}

// ---- listener discovery ---------------------------------------------------------------------

// The group records of the version 2 reports sent: (type, group, sources).
struct grec {
    u8 type;
    in6_addr group;
    unsigned nsrcs;
};
// Flattens the records of all given frames into one list. A test that needs to know which packet a
// record came from passes one frame at a time.
std::vector<grec> records(const std::vector<frame6> &reports)
{
    std::vector<grec> r;
    for (const frame6 &f : reports) {
        const bytes &m = f.icmp;
        // The records start after 8 bytes of header, whose bytes 6 and 7 hold their number. Each
        // takes 20 bytes and 16 for each source, so one with 89 sources is 1444 bytes long.
        size_t off = 8;
        unsigned n = unsigned(m[6] << 8 | m[7]);
        // The second condition ends the walk when the header announces more records than the
        // message holds. A source count that runs too far pushes off past the end and stops it as
        // well.
        for (unsigned i = 0; i < n && off + 20 <= m.size(); i++) {
            grec g;
            g.type = m[off];
            g.nsrcs = unsigned(m[off + 2] << 8 | m[off + 3]);
            std::memcpy(g.group.s6_addr, &m[off + 4], 16);
            r.push_back(g);
            off += 20 + 16 * size_t(g.nsrcs);
        }
    }
    return r;
}

void run_change_reports(inet6_dev *id)
{
    // Each run sends what is due and may queue itself again for the repetition, so one flush is
    // not enough. Six rounds cover the two transmissions of robustness 2, and a flush with nothing
    // pending does nothing.
    for (int i = 0; i < 6; i++)
        flush_delayed_work(&id->mld_ifc_work);
}

TEST_F(ipv6_link_env, messages_leave_through_the_namespace_control_socks_and_auto_join_uses_its_own)
{
    in_net([this](net *n) {
        make_link(n);
        inet6_dev *id = idev();
        ASSERT_NE(id, nullptr);
        ASSERT_NE(n->ipv6.ndisc_sk, nullptr);
        ASSERT_NE(n->ipv6.igmp_sk, nullptr);
        ASSERT_NE(n->ipv6.mc_autojoin_sk, nullptr);
        // Receivers accept neighbour discovery only with 255, while listener discovery uses 1
        // because it must not leave the link. This is why the two need different socks.
        EXPECT_EQ(inet6_sk(n->ipv6.ndisc_sk)->hop_limit, 255);
        EXPECT_FALSE(sk_mc_loop6(n->ipv6.ndisc_sk)) << "no loop-back of neighbour discovery";
        EXPECT_EQ(inet6_sk(n->ipv6.igmp_sk)->hop_limit, 1);

        // A new address's probe and the reports of its solicited-node group.
        ASSERT_EQ(add_addr(n, l.a, "2001:db8:1::5", 64), 0);
        in6_addr a = a6("2001:db8:1::5");
        inet6_ifaddr *ifp = find_ifa(n, a, l.a);
        ASSERT_NE(ifp, nullptr);
        run_dad_until_probe(ifp, *this);
        in6_ifa_put(ifp);
        std::vector<frame6> ns = ns_for(a);
        ASSERT_FALSE(ns.empty());
        // The sock is visible in the captured frame, so this shows which one really sent the
        // message and not only how the socks are set up.
        EXPECT_EQ(ns[0].owner, n->ipv6.ndisc_sk);
        EXPECT_EQ(ns[0].hop_limit, 255);
        // Adding the address joined its solicited-node group, and that change is what gets
        // reported here.
        run_change_reports(id);
        std::vector<frame6> reports = icmp_sent(ICMPV6_MLD2_REPORT);
        ASSERT_FALSE(reports.empty());
        for (const frame6 &f : reports) {
            EXPECT_EQ(f.owner, n->ipv6.igmp_sk);
            EXPECT_EQ(f.hop_limit, 1);
        }

        // ff02::5 as an address: refused without the auto-join flag; with it the group is
        // joined on the auto-join sock, and deleting the address leaves it.
        in6_addr g = a6("ff02::5");
        EXPECT_EQ(add_addr(n, l.a, "ff02::5", 128), -EADDRNOTAVAIL);
        // The refused call must not leave a membership behind.
        EXPECT_FALSE(ipv6_chk_mcast_addr(l.a, &g, nullptr));
        ASSERT_EQ(add_addr(n, l.a, "ff02::5", 128, IFA_F_PERMANENT | IFA_F_MCAUTOJOIN), 0);
        EXPECT_TRUE(ipv6_chk_mcast_addr(l.a, &g, nullptr));
        // The list head has to be this membership, and after the address is deleted the list is
        // empty again, so nothing else is joined on this sock.
        auto *ml = static_cast<ipv6_mc_socklist *>(inet6_sk(n->ipv6.mc_autojoin_sk)->ipv6_mc_list);
        ASSERT_NE(ml, nullptr);
        EXPECT_TRUE(ipv6_addr_equal(&ml->addr, &g));
        EXPECT_EQ(ml->ifindex, l.a->ifindex);
        rtnl_lock();
        EXPECT_EQ(inet6_addr_del(n, l.a->ifindex, &g, 128, nullptr), 0);
        rtnl_unlock();
        EXPECT_FALSE(ipv6_chk_mcast_addr(l.a, &g, nullptr));
        EXPECT_EQ(inet6_sk(n->ipv6.mc_autojoin_sk)->ipv6_mc_list, nullptr);
        drop_link();
    });
}

TEST_F(ipv6_link_env, listener_discovery_reports_changes_and_falls_back_to_version_1)
{
    in_net([this](net *n) {
        make_link(n);
        inet6_dev *id = idev();
        ASSERT_NE(id, nullptr);
        // Work already queued runs before the clear, so its frames do not mix with the reports
        // counted below.
        flush_workqueue(mld_wq);
        sent.clear();
        // Groups never reported, then one that is: robustness (2) change-to-exclude records.
        for (const char *g : {"ff02::1", "ff01::5", "ff05::5"}) {
            // The scope is the low half of the second address byte. ff02::1 is the all-nodes group
            // and ff01::5 has interface-local scope; neither is ever reported. ff05::5 has a wider
            // scope and is.
            in6_addr a = a6(g);
            rtnl_lock();
            EXPECT_EQ(ipv6_dev_mc_inc(l.a, &a), 0) << g;
            rtnl_unlock();
        }
        run_change_reports(id);
        std::vector<frame6> reps = icmp_sent(ICMPV6_MLD2_REPORT);
        unsigned to_exclude = 0;
        for (const frame6 &f : reps) {
            in6_addr all = a6("ff02::16");
            EXPECT_TRUE(ipv6_addr_equal(&f.dst, &all));
            EXPECT_EQ(f.hop_limit, 1);
            EXPECT_EQ(f.nexthdr, 0) << "with the router-alert hop-by-hop header";
            EXPECT_TRUE(f.sum_ok);
        }
        // The device may report groups of its own as well, so only ff05::5 is counted, and the
        // other two must not occur at all.
        for (const grec &g : records(reps)) {
            in6_addr f5 = a6("ff05::5");
            in6_addr f1 = a6("ff02::1"), f15 = a6("ff01::5");
            EXPECT_FALSE(ipv6_addr_equal(&g.group, &f1) || ipv6_addr_equal(&g.group, &f15));
            if (ipv6_addr_equal(&g.group, &f5) && g.type == MLD2_CHANGE_TO_EXCLUDE)
                to_exclude++;
        }
        EXPECT_EQ(to_exclude, 2u) << "robustness 2";

        // Malformed queries change nothing: one shorter than 24 bytes, and a group query
        // whose source count runs past the packet (no report is scheduled for the group).
        {
            in6_addr f5 = a6("ff05::5");
            bytes shortq(20, 0);
            shortq[0] = 130;
            peer_sends(peer_ll, a6("ff02::1"), 1, shortq, true);
            bytes pastq(24, 0);
            pastq[0] = 130;
            // In a query the group lies at offset 8. All zero there would make it a general query.
            std::memcpy(&pastq[8], f5.s6_addr, 16);
            // The version 2 tail: robustness 2, interval code 125 and a 16-bit source count of 3.
            // Three sources need 28 + 48 = 76 bytes, and the packet ends at 28.
            pastq.insert(pastq.end(), {2, 125, 0, 3}); // three sources, none present
            peer_sends(peer_ll, f5, 1, pastq, true);
            flush_workqueue(mld_wq);
            bool timer = false;
            for (ifmcaddr6 *mc = id->mc_groups; mc; mc = mc->next)
                if (ipv6_addr_equal(&mc->group, &f5))
                    timer = mc->flags & MAF_TIMER_RUNNING;
            EXPECT_FALSE(timer) << "the truncated source list is dropped";
            EXPECT_EQ(id->mld_v1_until, 0ul) << "the short query is dropped";
            // The same query without sources, maximum response code 10000: an answer is
            // scheduled within 10 s.
            bytes goodq = pastq;
            // 0x2710 is 10000. Clearing the low byte of the source count then makes the 28 bytes a
            // complete query.
            goodq[4] = 0x27;
            goodq[5] = 0x10;
            goodq[27] = 0;
            peer_sends(peer_ll, f5, 1, goodq, true);
            flush_workqueue(mld_wq);
            long left = -1;
            for (ifmcaddr6 *mc = id->mc_groups; mc; mc = mc->next)
                if (ipv6_addr_equal(&mc->group, &f5) && (mc->flags & MAF_TIMER_RUNNING))
                    left = long(mc->report_timer.timer.expires - jiffies);
            // left starts at -1 and is set only for a running timer, so this fails both when the
            // group is missing and when no report is scheduled.
            EXPECT_GE(left, 0) << "a group query schedules the group's report";
            EXPECT_LE(left, 10000);
        }

        // A version 2 query with robustness 1 is clamped to 2 with the warning.
        test_log::clear();
        // The four bytes appended to these 24 make it a version 2 query. The group stays zero, so
        // it asks for all groups, and the first appended byte carries the robustness of 1.
        bytes q2(24, 0);
        q2[0] = 130;
        q2[4] = 0x27;
        q2[5] = 0x10; // 10000 ms
        q2.insert(q2.end(), {1, 125, 0, 0});
        peer_sends(peer_ll, a6("ff02::1"), 1, q2, true);
        flush_workqueue(mld_wq);
        EXPECT_EQ(id->mld_robustness, 2);
        EXPECT_NE(test_log::plain().find("IPv6: MLD: clamping QRV from 1 to 2!"), std::string::npos)
            << test_log::plain();
        EXPECT_EQ(id->mld_max_delay, 10000ul) << "maximum response code 10000 ms";

        // Queries from a global source or with hop limit 2 are ignored.
        unsigned long until = id->mld_v1_until;
        // Exactly 24 bytes, without the version 2 tail, is what marks a version 1 query. Its
        // response time is 0x03e8 = 1000 ms.
        bytes q1(24, 0);
        q1[0] = 130;
        q1[4] = 0x03;
        q1[5] = 0xe8;
        // Each of the two packets breaks one rule: the first has a source that is not link-local,
        // the second a hop limit other than 1. Either one, if accepted, would move mld_v1_until.
        peer_sends(a6("2001:db8::1"), a6("ff02::1"), 1, q1, true);
        peer_sends(peer_ll, a6("ff02::1"), 2, q1, true);
        flush_workqueue(mld_wq);
        EXPECT_EQ(id->mld_v1_until, until) << "no version 1 querier heard";

        // A 24-byte query: version 1 for robustness x 125 s + 10 s.
        peer_sends(peer_ll, a6("ff02::1"), 1, q1, true);
        flush_workqueue(mld_wq);
        long v1 = long(id->mld_v1_until - jiffies);
        // 2 x 125 + 10 = 260 s, where the 10 s are not the 1000 ms of q1 itself. The window allows
        // one second to pass before the check.
        EXPECT_GT(v1, long(259 * HZ));
        EXPECT_LE(v1, long(260 * HZ));
        sent.clear();
        in6_addr g6 = a6("ff05::6");
        rtnl_lock();
        ASSERT_EQ(ipv6_dev_mc_inc(l.a, &g6), 0);
        rtnl_unlock();
        // No work is flushed before this look at the captured frames, so the report must have left
        // within the join itself.
        std::vector<frame6> v1rep = icmp_sent(ICMPV6_MGM_REPORT);
        ASSERT_EQ(v1rep.size(), 1u) << "a version 1 report at once";
        // A version 1 message holds one group: 8 bytes of header and 16 of address. It goes to the
        // group itself and not to ff02::16.
        EXPECT_EQ(v1rep[0].icmp.size(), 24u);
        EXPECT_TRUE(ipv6_addr_equal(&v1rep[0].dst, &g6));
        rtnl_lock();
        ASSERT_EQ(ipv6_dev_mc_dec(l.a, &g6), 0);
        rtnl_unlock();
        std::vector<frame6> done = icmp_sent(ICMPV6_MGM_REDUCTION);
        ASSERT_EQ(done.size(), 1u) << "the last reporter sends a done message";
        in6_addr routers = a6("ff02::2");
        EXPECT_TRUE(ipv6_addr_equal(&done[0].dst, &routers));
        // While the version 1 period runs, neither the join nor the leave may produce a version 2
        // report.
        EXPECT_EQ(icmp_sent(ICMPV6_MLD2_REPORT).size(), 0u);

        // Gives back the three joins made at the start before the link goes away.
        for (const char *g : {"ff02::1", "ff01::5", "ff05::5"}) {
            in6_addr a = a6(g);
            rtnl_lock();
            ipv6_dev_mc_dec(l.a, &a);
            rtnl_unlock();
        }
        drop_link();
    });
}

TEST_F(ipv6_link_env, queued_queries_stop_at_32_and_a_long_source_list_is_split)
{
    in_net([this](net *n) {
        make_link(n);
        inet6_dev *id = idev();
        ASSERT_NE(id, nullptr);
        flush_workqueue(mld_wq);
        // 33 queries queued before the work runs: the 33rd is dropped.
        skbuff *proto = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(proto, nullptr);
        skb_put(proto, 64);
        proto->dev = l.a;
        mutex_lock(&id->mld_lock); // the work waits while the queue fills
        // Each clone is handed over to igmp6_event_query and the test keeps no pointer to it.
        // proto remains the test's own and is freed below, while the queued clones keep the shared
        // data alive.
        for (int i = 0; i < 33; i++)
            igmp6_event_query(skb_clone(proto, GFP_KERNEL));
        EXPECT_EQ(skb_queue_len(&id->mld_rx->query_queue), 32u);
        mutex_unlock(&id->mld_lock);
        kfree_skb(proto);
        // flush_workqueue waits only for work queued before the call. The query work may queue
        // itself again while entries remain, so several flushes are needed to empty the queue.
        flush_workqueue(mld_wq);
        flush_workqueue(mld_wq);
        flush_workqueue(mld_wq);
        flush_workqueue(mld_wq);
        flush_workqueue(mld_wq);
        EXPECT_EQ(skb_queue_len(&id->mld_rx->query_queue), 0u);

        // 200 sources of an include-mode group on a 1500-byte link: records of at most
        // (1500 - 48 - 8 - 20) / 16 = 89 sources, one per packet.
        in6_addr g = a6("ff05::200");
        rtnl_lock();
        ASSERT_EQ(__ipv6_dev_mc_inc(l.a, &g, MCAST_INCLUDE), 0);
        rtnl_unlock();
        std::vector<in6_addr> srcs(200);
        for (int i = 0; i < 200; i++) {
            srcs[size_t(i)] = a6("2001:db8:5::");
            // For i from 0 to 199 byte 14 stays 0 and byte 15 runs from 1 to 200, so all sources
            // differ and none is the bare prefix.
            srcs[size_t(i)].s6_addr[14] = u8(i >> 8);
            srcs[size_t(i)].s6_addr[15] = u8(i + 1);
        }
        mutex_lock(&id->mld_lock);
        EXPECT_EQ(ip6_mc_add_src(id, &g, MCAST_INCLUDE, 200, srcs.data(), 1), 0);
        mutex_unlock(&id->mld_lock);
        flush_workqueue(mld_wq);
        sent.clear();
        // A general query's answer lists the current state of every group.
        bytes q2(24, 0);
        q2[0] = 130;
        // A response time of 10 ms keeps the random delay of the answer small.
        q2[5] = 10;
        q2.insert(q2.end(), {2, 125, 0, 0});
        peer_sends(peer_ll, a6("ff02::1"), 1, q2, true);
        // The first flush handles the received query, which schedules the general answer;
        // flush_delayed_work then sends it without waiting for the delay. More rounds cover work
        // that queues itself again.
        for (int i = 0; i < 3; i++) {
            flush_workqueue(mld_wq);
            flush_delayed_work(&id->mld_gq_work);
        }
        unsigned total = 0, packets = 0;
        for (const frame6 &f : icmp_sent(ICMPV6_MLD2_REPORT)) {
            // Each frame is parsed alone, so with one record of the group in each packet the count
            // below is a count of packets.
            std::vector<frame6> one = {f};
            for (const grec &r : records(one)) {
                if (ipv6_addr_equal(&r.group, &g)) {
                    // An answer to a query states the current mode; a change record here would
                    // mean that a pending change report was captured instead.
                    EXPECT_EQ(r.type, MLD2_MODE_IS_INCLUDE);
                    EXPECT_LE(r.nsrcs, 89u);
                    total += r.nsrcs;
                    packets++;
                }
            }
            // A record of 89 sources fills the link exactly: 40 + 8 + 8 + 20 + 89 x 16 = 1500.
            EXPECT_LE(f.payload.size() + 40, 1500u);
        }
        EXPECT_EQ(total, 200u);
        // 200 sources split as 89 + 89 + 22.
        EXPECT_EQ(packets, 3u);
        rtnl_lock();
        ipv6_dev_mc_dec(l.a, &g);
        rtnl_unlock();
        drop_link();
    });
}

// ---- anycast ---------------------------------------------------------------------------------

TEST_F(ipv6_link_env, anycast_records_are_shared_and_forwarding_joins_subnet_router_addresses)
{
    in_net([this](net *n) {
        make_link(n);
        inet6_dev *id = idev();
        ASSERT_NE(id, nullptr);
        in6_addr a = a6("2001:db8:a::99");
        rtnl_lock();
        EXPECT_EQ(__ipv6_dev_ac_inc(id, &a), 0);
        EXPECT_EQ(__ipv6_dev_ac_inc(id, &a), 0);
        rtnl_unlock();
        EXPECT_TRUE(ipv6_chk_acast_addr(n, l.a, &a));
        EXPECT_TRUE(ipv6_chk_acast_addr(n, nullptr, &a)) << "found through the global hash";
        EXPECT_FALSE(ipv6_chk_acast_addr(nb, nullptr, &a)) << "not in another namespace";
        int users = 0;
        // The second join must raise the count of the existing record and not add another one to
        // the list.
        for (ifacaddr6 *ac = id->anycasts; ac; ac = ac->aca_next)
            if (ipv6_addr_equal(&ac->aca_addr, &a))
                users = ac->aca_users;
        EXPECT_EQ(users, 2) << "one record, two users";
        rtnl_lock();
        EXPECT_EQ(__ipv6_dev_ac_dec(id, &a), 0);
        rtnl_unlock();
        // One of the two users is left, so the address is still answered for.
        EXPECT_TRUE(ipv6_chk_acast_addr(n, l.a, &a));
        rtnl_lock();
        EXPECT_EQ(__ipv6_dev_ac_dec(id, &a), 0);
        // The second release removed the record, so a third finds nothing to count down and
        // reports it.
        EXPECT_EQ(__ipv6_dev_ac_dec(id, &a), -ENOENT);
        rtnl_unlock();
        EXPECT_FALSE(ipv6_chk_acast_addr(n, l.a, &a));

        // Forwarding on: the subnet-router anycast address of each address's prefix.
        ASSERT_EQ(add_addr(n, l.a, "2001:db8:b::5", 64, IFA_F_PERMANENT | IFA_F_NODAD), 0);
        // Without detection the address is completed by queued work, and joining anycast addresses
        // belongs to that completion, so the checks have to wait for it.
        flush_workqueue(addrconf_wq);
        // The subnet-router address is the prefix with all other bits zero: 2001:db8:b::5/64 gives
        // 2001:db8:b::.
        in6_addr sr = a6("2001:db8:b::");
        rtnl_lock();
        // The field is written directly, so nothing goes through the addresses that already exist.
        // The first prefix therefore stays without its anycast address, as checked below.
        id->conf.forwarding = 1;
        rtnl_unlock();
        ASSERT_EQ(add_addr(n, l.a, "2001:db8:c::5", 64, IFA_F_PERMANENT | IFA_F_NODAD), 0);
        flush_workqueue(addrconf_wq);
        in6_addr sr2 = a6("2001:db8:c::");
        EXPECT_TRUE(ipv6_chk_acast_addr(n, l.a, &sr2)) << "a forwarding device answers for its subnet routers";
        EXPECT_FALSE(ipv6_chk_acast_addr(n, l.a, &sr)) << "joined only by addresses completed while forwarding";
        rtnl_lock();
        id->conf.forwarding = 0;
        rtnl_unlock();
        drop_link();
    });
}

// ---- unsolicited advertisements -------------------------------------------------------------

TEST_F(ipv6_link_env, unsolicited_advertisements_announce_every_address_of_the_device)
{
    in_net([this](net *n) {
        make_link(n);
        inet6_dev *id = idev();
        ASSERT_NE(id, nullptr);
        // More addresses than any fixed batch: each of them is announced once, and a
        // tentative one is not.
        std::vector<in6_addr> mine;
        // The index is printed in hexadecimal, so the addresses run from ::1 to ::28.
        for (int i = 1; i <= 40; i++) {
            char text[40];
            std::snprintf(text, sizeof(text), "2001:db8:7::%x", i);
            ASSERT_EQ(add_addr(n, l.a, text, 64, IFA_F_PERMANENT | IFA_F_NODAD), 0);
            mine.push_back(a6(text));
        }
        ASSERT_EQ(add_addr(n, l.a, "2001:db8:8::1", 64, IFA_F_PERMANENT), 0); // still in detection
        flush_workqueue(addrconf_wq);
        in6_addr tentative = a6("2001:db8:8::1");
        in6_addr ll = a6("fe80::");
        ASSERT_EQ(ipv6_generate_eui64(ll.s6_addr + 8, l.a), 0);
        inet6_ifaddr *llp = find_ifa(n, ll, l.a);
        ASSERT_NE(llp, nullptr);
        // The link-local address went through detection like any other. It is expected among the
        // announced ones, so its detection has to finish first.
        for (int i = 0; i < 4 && (llp->flags & IFA_F_TENTATIVE); i++)
            flush_delayed_work(&llp->dad_work);
        in6_ifa_put(llp);
        mine.push_back(ll);
        // Advertisements sent while the addresses were being set up are discarded; only those
        // caused by the notification count.
        sent.clear();
        rtnl_lock();
        call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, l.a);
        rtnl_unlock();
        const in6_addr all_nodes = a6("ff02::1");
        std::vector<in6_addr> targets;
        for (const frame6 &f : icmp_sent(NDISC_NEIGHBOUR_ADVERTISEMENT)) {
            EXPECT_TRUE(ipv6_addr_equal(&f.dst, &all_nodes));
            EXPECT_TRUE(f.sum_ok);
            // Checked before the flags at byte 4 and the 16-byte target at offset 8 are read.
            ASSERT_GE(f.icmp.size(), 24u);
            EXPECT_EQ(f.icmp[4], 0x20) << "override only: not solicited, not a router";
            in6_addr t;
            std::memcpy(t.s6_addr, &f.icmp[8], 16);
            targets.push_back(t);
        }
        // 40 addresses and the link-local one make 41. Equal counts, with each address seen
        // exactly once below, rule out both duplicates and announcements of anything else.
        EXPECT_EQ(targets.size(), mine.size());
        for (const in6_addr &a : mine) {
            int seen = 0;
            for (const in6_addr &t : targets)
                seen += ipv6_addr_equal(&a, &t);
            EXPECT_EQ(seen, 1);
        }
        for (const in6_addr &t : targets)
            EXPECT_FALSE(ipv6_addr_equal(&t, &tentative));
        drop_link();
    });
}

} // namespace
