// IPv6 extension headers on a test device: the option walker's padding, count and unknown-option
// rules on hop-by-hop and destination-options headers, router alert and jumbo payload, routing
// headers of type 0 (refused while segments are left, skipped when none are), segment routing
// per device, the chain walkers, sticky headers and the level-41 option limits, the segment-
// routing header checks, RPL address compression, IOAM trace filling, and flow-label leases.
#include "net/ipv6_env.h"

#include <vorel/addrconf.h>
#include <vorel/capability.h>
#include <vorel/delay.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/icmpv6.h>
#include <vorel/ip6_flowlabel.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net.h>
#include <vorel/rtnetlink.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/socket.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace vorel;
using namespace ipv6_test;
using bytes = std::vector<u8>;

// Counters belong to the namespace and keep their values from one test to the next, so callers
// read one before the action and compare the difference.
u64 stat6(net *n, int field) { return n->ipv6.mib.ipv6->mibs[field]; }
// The per-type ICMPv6 table has 256 slots for received types followed by 256 for sent ones, so
// adding 256 to the type selects messages sent. Callers compare it with an earlier reading.
long parmprobs_out() { return atomic_long_read(&init_net.ipv6.mib.icmpv6msg->mibs[256 + ICMPV6_PARAMPROB]); }

// Builds the fixed 40-byte IPv6 header (version 6, hop limit 64) and puts payload behind it. The
// length field is taken from payload's real size, so a test that needs a wrong length must patch
// bytes 4 and 5 afterwards.
bytes v6_packet(const char *src, const char *dst, u8 nexthdr, const bytes &payload)
{
    bytes b(40 + payload.size());
    b[0] = 0x60;
    b[4] = u8(payload.size() >> 8);
    b[5] = u8(payload.size());
    b[6] = nexthdr;
    b[7] = 64;
    in6_addr s = a6(src), d = a6(dst);
    std::memcpy(&b[8], s.s6_addr, 16);
    std::memcpy(&b[24], d.s6_addr, 16);
    // With an empty payload the vector is exactly 40 bytes long and b[40] would be out of range,
    // so the copy is skipped.
    if (!payload.empty())
        std::memcpy(&b[40], payload.data(), payload.size());
    return b;
}

// An options header: next header, length, then the options padded by the caller to 8n + 6.
bytes opt_header(u8 next, const bytes &opts)
{
    EXPECT_EQ((opts.size() + 2) % 8, 0u) << "a whole number of 8-byte units";
    // The length byte counts 8-byte units after the first one: 6 bytes of options make an 8-byte
    // header with length 0, and 14 bytes make a 16-byte header with length 1.
    bytes h = {next, u8((opts.size() + 2) / 8 - 1)};
    h.insert(h.end(), opts.begin(), opts.end());
    return h;
}

// Takes a by value, so the caller's vector stays as it was and calls can be nested to build a
// chain of headers.
bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Turns the bytes into a packet that looks freshly received on dev, with 128 bytes of headroom and
// 64 spare bytes at the end. The caller owns the result. The transport header is left unset here;
// deliver() sets it when the receive checks are bypassed.
skbuff *rx6(const bytes &b, net_device *dev)
{
    skbuff *skb = alloc_skb(128 + unsigned(b.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x86DD);
    skb->pkttype = PACKET_HOST;
    skb->iif = dev->ifindex;
    return skb;
}

// Adds an address through the same call that configuration uses, taking the RTNL lock itself, so
// the caller must not already hold it. Returns 0 or the error of inet6_addr_add().
int add_addr6(net_device *dev, const char *text, unsigned plen)
{
    in6_addr a = a6(text);
    ifa6_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = plen;
    // Without IFA_F_NODAD the address would first be tentative while duplicate detection ran, and
    // tests using it at once would depend on timing. Both lifetimes of 0xffffffff mean that it
    // does not expire.
    cfg.ifa_flags = IFA_F_NODAD | IFA_F_PERMANENT;
    cfg.preferred_lft = 0xffffffffu;
    cfg.valid_lft = 0xffffffffu;
    rtnl_lock();
    int err = inet6_addr_add(dev_net(dev), dev, &cfg, 0, 0, nullptr);
    rtnl_unlock();
    return err;
}

// Packets that got through all their extension headers to protocol 253. SetUp() zeroes it, and
// tests compare it with a reading taken just before a delivery.
int delivered_253;
// The handler owns the packet it is given, so it must free it. Returning 0 reports the packet as
// handled.
int test_final_rcv(skbuff *skb)
{
    delivered_253++;
    consume_skb(skb);
    return 0;
}
// Registered for next-header value 253 by the fixture. INET6_PROTO_FINAL marks it as an
// upper-layer protocol rather than another extension header, and INET6_PROTO_NOPOLICY leaves out
// the IPsec policy check.
const inet6_protocol test_final = {test_final_rcv, nullptr, INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

// The parameter problems the test device sent: type, code and pointer.
struct icmp_seen {
    u8 type, code;
    // Byte offset into the offending packet, in host order. The first option of an options header
    // directly behind the fixed header is at 40 + 2 = 42.
    u32 pointer;
};
// Filled by record_icmp() in sending order and emptied by SetUp(), so within a test index 0 is its
// first parameter problem.
std::vector<icmp_seen> icmp_out;
// Transmit hook of the test device. It reads the packet without freeing it, and passes over
// everything that is not an ICMPv6 parameter problem, since the device may send other traffic too.
void record_icmp(net_device *, skbuff *skb)
{
    const u8 *h = skb_network_header(skb);
    // The 48 bytes are the IPv6 header plus the 8-byte ICMPv6 header. They must lie in the linear
    // part of the packet because the fields are read directly through h. Next header 58 at h[6]
    // also guarantees that ICMPv6 starts at h[40], with no extension header between.
    if (skb_network_offset(skb) < 0 || unsigned(skb_network_offset(skb)) + 48 > skb_headlen(skb) || (h[0] >> 4) != 6 ||
        h[6] != 58 || h[40] != ICMPV6_PARAMPROB)
        return;
    // Bytes 44 to 47 hold the pointer in network order: 0, 0, 0, 42 becomes 42.
    icmp_out.push_back({h[40], h[41], u32(h[44]) << 24 | u32(h[45]) << 16 | u32(h[46]) << 8 | h[47]});
}

// Output function of the test route: it frees the packet and reports success, so nothing sent over
// that route reaches a device.
int capture(net *, sock *, skbuff *skb)
{
    consume_skb(skb);
    return 0;
}

// One device with an address, a way back to the sender, a handler for protocol 253 and a hand-made
// local route. Packets enter in one of two ways: receive() runs the receive checks, which include
// hop-by-hop options, and returns the survivor; deliver() starts at local input, where
// destination-options and routing headers are handled. The results are read from delivered_253,
// icmp_out and the namespace's counters.
struct exthdr_env : ipv6_env {
    testdev::config cfg;
    // This pointer and the two below stay null until SetUp() reaches them. TearDown() runs even
    // when a fatal assertion ended SetUp() early, so it checks each one before use.
    net_device *dev = nullptr;
    // Covers 2001:db8:7::/64, the sender's prefix, so that ICMPv6 errors to 2001:db8:7::1 leave
    // through dev, where record_icmp() sees them.
    fib6_info *back = nullptr;
    rt6_info *rt = nullptr;
    void SetUp() override
    {
        ipv6_env::SetUp();
        // With no neighbour resolution on the device, an ICMPv6 error is transmitted at once
        // instead of waiting for an answer that nobody would give.
        cfg.flags = IFF_NOARP;
        cfg.xmit = true;
        cfg.on_xmit = record_icmp;
        icmp_out.clear();
        dev = net_test::add_dev(&init_net, cfg, "v6x%d");
        ASSERT_NE(dev, nullptr);
        // dev_open() must run under the RTNL lock. It is dropped again before add_addr6(), which
        // takes it for itself.
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        // A prefix length of 128 covers this one address, so the route to the sender has to come
        // from the /64 added next.
        ASSERT_EQ(add_addr6(dev, "2001:db8:7::2", 128), 0);
        back = mkroute(&init_net, "2001:db8:7::", 64, 1, dev);
        ASSERT_EQ(add(&init_net, back), 0);
        ASSERT_EQ(inet6_add_protocol(&test_final, 253), 0);
        // Made directly rather than by a lookup, so that its input and output functions can be
        // chosen below. The fixture keeps this reference until TearDown().
        rt = ip6_dst_alloc(&init_net, dev, 0);
        ASSERT_NE(rt, nullptr);
        rt->rt6i_idev = in6_dev_get(dev);
        dst_metric_set(&rt->dst, vorel::RTAX_MTU, 1500);
        rt->dst.output = capture;
        rt->dst.input = ip6_input;
        delivered_253 = 0;
        // Parameter problems are counted here one by one: no per-peer spacing, and the global
        // bucket has had its first refill.
        init_net.ipv6.sysctl.icmpv6_time = 0;
        msleep(25);
    }
    void TearDown() override
    {
        // The route holds references to the device and to its IPv6 state, so it is dropped before
        // the device is removed further down.
        if (rt)
            dst_release(&rt->dst);
        inet6_del_protocol(&test_final, 253);
        if (back) {
            // del() takes the route out of the table; the release after it gives back the separate
            // reference that mkroute() returned.
            del(&init_net, back);
            fib6_info_release(back);
        }
        // These settings live in the initial namespace and outlast the fixture. The limit of 8 is
        // what the test with eight and nine options counts on, and another part of that test sets
        // it to -8.
        init_net.ipv6.sysctl.max_dst_opts_cnt = 8;
        init_net.ipv6.sysctl.icmpv6_time = int(HZ / 10);
        init_net.ipv6.devconf_all->seg6_enabled = 0;
        if (dev)
            net_test::remove_dev(dev);
        ipv6_env::TearDown();
    }
    // Through the receive checks (hop-by-hop options included); the packet if it survives.
    skbuff *receive(const bytes &pkt) { return ip6_rcv_core(rx6(pkt, dev), dev, &init_net); }
    // Local delivery over the test route, as after routing.
    void deliver(skbuff *skb)
    {
        // The packet gives up a route reference when it is freed, so one is taken for each
        // delivery. Without it the first freed packet would use up the fixture's own reference.
        dst_hold(&rt->dst);
        skb_dst_set(skb, &rt->dst);
        ip6_input(skb);
    }
    void deliver(const bytes &pkt)
    {
        skbuff *skb = rx6(pkt, dev);
        // Sets by hand what the receive path would have left behind: the transport header just
        // after the 40-byte fixed header, and the offset of the byte naming the next header, which
        // is byte 6 of the fixed header. Delivery reads that byte to learn which header comes
        // first.
        skb->transport_header = u16(skb->network_header + 40);
        IP6CB(skb)->nexthdr_off = 6;
        deliver(skb);
    }
};

// ---- the option walker ---------------------------------------------------------------------------------

TEST_F(exthdr_env, hop_by_hop_padding_runs_padn_content_and_the_handled_options)
{
    // Pad1 is a lone zero byte with no length or data, so bytes(n, P1) is n of them in a row.
    const u8 P1 = 0;
    // Each opts fills whole 8-byte units with the header's two leading bytes, so that one rule at
    // a time decides the outcome. Padding may run to 7 bytes: 2 Pad1 and a 6-byte PadN make 8 and
    // are refused. The top two bits of an unknown type select the action: 0x1E and 0x3E (00) are
    // skipped, 0x40 (01) drops the packet.
    struct hcase {
        const char *what;
        bytes opts;
        bool survives;
    } cases[] = {
        {"six Pad1", bytes(6, P1), true},
        {"seven Pad1 then a skippable option", cat(bytes(7, P1), {0x1E, 5, 1, 2, 3, 4, 5}), true},
        {"eight Pad1 then a skippable option", cat(bytes(8, P1), {0x1E, 4, 1, 2, 3, 4}), false},
        {"fourteen Pad1", bytes(14, P1), false},
        {"PadN of four zeros", {1, 4, 0, 0, 0, 0}, true},
        {"PadN with a non-zero byte", {1, 4, 0, 0, 7, 0}, false},
        {"Pad1 then PadN making eight", cat(bytes(2, P1), {1, 4, 0, 0, 0, 0, 0x1E, 4, 0, 0, 0, 0}), false},
        {"an option running past the header", {0x1E, 9, 0, 0, 0, 0}, false},
        {"a lone byte left at the end", {0x1E, 3, 0, 0, 0, 0x1E}, false},
        {"router alert of two bytes", {5, 2, 1, 0, 1, 0}, true},
        {"router alert of three bytes", {5, 3, 0, 0, 0, P1}, false},
        {"drop-silently option 0x40", {0x40, 4, 0, 0, 0, 0}, false},
        {"skippable option 0x00-range 0x3E", {0x3E, 4, 0, 0, 0, 0}, true},
    };
    for (auto &c : cases) {
        // Read again in every round, because earlier refused cases have already raised the
        // counter.
        u64 hdr0 = stat6(&init_net, IPSTATS_MIB_INHDRERRORS);
        // Next header 59 means that nothing follows, so the hop-by-hop header is the whole
        // payload.
        bytes pkt = v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_HOP, cat(opt_header(59, c.opts), {}));
        skbuff *skb = receive(pkt);
        EXPECT_EQ(skb != nullptr, c.survives) << c.what;
        // Every refused case must raise the header-error counter exactly once, including the drops
        // for which no message is sent.
        EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INHDRERRORS), hdr0 + (c.survives ? 0 : 1)) << c.what;
        if (skb) {
            EXPECT_TRUE(IP6CB(skb)->cb_flags & IP6SKB_HOPBYHOP) << c.what;
            // Six option bytes give 40 + 6 + 2 = 48. The next-header offset moves from 6 to 40,
            // the first byte of the header just consumed, so that later processing continues from
            // there.
            EXPECT_EQ(skb_transport_offset(skb), 40 + int(c.opts.size()) + 2) << c.what << ": header consumed";
            EXPECT_EQ(IP6CB(skb)->nexthdr_off, 40) << c.what;
            // Of the cases starting with type 5 only the two-byte alert survives; its value bytes
            // 1, 0 read as 0x0100.
            if (c.opts[0] == 5) {
                EXPECT_TRUE(IP6CB(skb)->cb_flags & IP6SKB_ROUTERALERT);
                EXPECT_EQ(be16_to_cpu(IP6CB(skb)->ra_value), 0x0100u) << "the 16-bit value in network order";
            }
            // A refused packet was already freed by the receive path, so just the survivor is
            // freed here.
            kfree_skb(skb);
        }
    }
}

// Covers three reasons to refuse a jumbo option, told apart by the pointer and by whether a
// message is sent at all. icmp_out grows from the first packet to the second, and the third must
// leave the sent count as it was.
TEST_F(exthdr_env, jumbo_option_with_a_payload_length_gets_a_parameter_problem)
{
    // Jumbo payload: type 194, four data bytes, at offset 4n + 2 of the packet (two bytes in).
    bytes opts = {194, 4, 0, 1, 0, 0}; // length 65536
    // The length field says 8 here, and a jumbo option is valid only when that field is zero. The
    // option itself is well formed and aligned, at offset 42 = 4 × 10 + 2.
    bytes pkt = v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_HOP, opt_header(59, opts));
    long p0 = parmprobs_out();
    u64 hdr0 = stat6(&init_net, IPSTATS_MIB_INHDRERRORS);
    EXPECT_EQ(receive(pkt), nullptr) << "the header's payload length is not zero";
    EXPECT_EQ(parmprobs_out(), p0 + 1);
    ASSERT_EQ(icmp_out.size(), 1u);
    EXPECT_EQ(icmp_out[0].type, ICMPV6_PARAMPROB);
    EXPECT_EQ(icmp_out[0].code, 0);
    EXPECT_EQ(icmp_out[0].pointer, 42u) << "pointing at the option";
    EXPECT_GE(stat6(&init_net, IPSTATS_MIB_INHDRERRORS), hdr0 + 1);

    // A length of 65535 or less is no jumbogram either.
    opts = {194, 4, 0, 0, 0xff, 0xff};
    pkt = v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_HOP, opt_header(59, opts));
    // Zeroing the length field gets past the previous rule, so that the value 0x0000ffff is what
    // gets refused. The pointer is then 44: option at 42, plus its type and length bytes.
    pkt[4] = pkt[5] = 0;
    p0 = parmprobs_out();
    EXPECT_EQ(receive(pkt), nullptr);
    EXPECT_EQ(parmprobs_out(), p0 + 1);
    ASSERT_EQ(icmp_out.size(), 2u);
    EXPECT_EQ(icmp_out[1].pointer, 44u) << "pointing at the value";

    // Misaligned (offset 4n + 3): dropped without a message.
    opts = {0, 194, 4, 0, 1, 0, 0, 1, 2, 0, 0, 0, 0, 0};
    // The leading Pad1 moves the option to offset 43, which is 4 × 10 + 3. The payload length is
    // non-zero as well, yet no message is sent, so the alignment rule must come before the length
    // rule.
    pkt = v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_HOP, opt_header(59, opts));
    p0 = parmprobs_out();
    EXPECT_EQ(receive(pkt), nullptr);
    EXPECT_EQ(parmprobs_out(), p0);
}

// The top two bits of an unknown type give the action: 00 skip, 01 drop silently, 10 drop and
// report, 11 drop and report unless the destination is multicast. 0x80 (10) and 0xC0 (11)
// therefore differ just for ff02::1.
TEST_F(exthdr_env, destination_options_unknown_actions_count_limit_and_multicast)
{
    struct dcase {
        const char *what;
        const char *dst;
        bytes opts;
        int delivered, problems;
    } cases[] = {
        {"type 0x00-range skipped", "2001:db8:7::2", {0x1E, 4, 0, 0, 0, 0}, 1, 0},
        {"type 0x80 to unicast: problem", "2001:db8:7::2", {0x80, 4, 0, 0, 0, 0}, 0, 1},
        {"type 0xC0 to unicast: problem", "2001:db8:7::2", {0xC0, 4, 0, 0, 0, 0}, 0, 1},
        {"type 0x80 to multicast: problem", "ff02::1", {0x80, 4, 0, 0, 0, 0}, 0, 1},
        {"type 0xC0 to multicast: silent", "ff02::1", {0xC0, 4, 0, 0, 0, 0}, 0, 0},
        {"type 0x40: silent", "2001:db8:7::2", {0x40, 4, 0, 0, 0, 0}, 0, 0},
        // Router alert is a hop-by-hop option: in a destination header it is just unknown (00).
        {"router alert here is unknown and skipped", "2001:db8:7::2", {5, 2, 0, 0, 1, 0}, 1, 0},
    };
    for (auto &c : cases) {
        int d0 = delivered_253;
        long p0 = parmprobs_out();
        // The 8 zero bytes are the payload for protocol 253. Calling deliver() skips routing, so
        // the multicast destination needs no route or group set-up here.
        deliver(v6_packet("2001:db8:7::1", c.dst, NEXTHDR_DEST, cat(opt_header(253, c.opts), bytes(8))));
        EXPECT_EQ(delivered_253 - d0, c.delivered) << c.what;
        EXPECT_EQ(parmprobs_out() - p0, c.problems) << c.what;
        if (c.problems) {
            // Fatal, because back() on an empty vector is undefined.
            ASSERT_FALSE(icmp_out.empty()) << c.what;
            EXPECT_EQ(icmp_out.back().code, ICMPV6_UNK_OPTION) << c.what;
            EXPECT_EQ(icmp_out.back().pointer, 42u) << c.what << ": the option's offset";
        }
    }
}

TEST_F(exthdr_env, eight_destination_options_pass_and_nine_are_dropped)
{
    // Eight options take 16 bytes and get 6 Pad1, nine take 18 and get 4. Both runs of padding
    // stay within the 7 allowed, so the option count alone separates the two packets, and Pad1
    // does not count towards it.
    for (int n : {8, 9}) {
        bytes opts;
        for (int i = 0; i < n; i++)
            opts.insert(opts.end(), {0x1E, 0}); // two bytes each, skippable
        while ((opts.size() + 2) % 8)
            opts.push_back(0);
        int d0 = delivered_253;
        u64 hdr0 = stat6(&init_net, IPSTATS_MIB_INHDRERRORS);
        deliver(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_DEST, cat(opt_header(253, opts), bytes(8))));
        EXPECT_EQ(delivered_253 - d0, n == 8 ? 1 : 0) << n;
        EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INHDRERRORS) - hdr0, n == 8 ? 0u : 1u) << n;
    }
    // A negative limit refuses unknown options whatever their type says.
    init_net.ipv6.sysctl.max_dst_opts_cnt = -8;
    // Type 0x1E was skipped and delivered under the limit of 8, so the changed setting is the
    // cause of this drop. TearDown() puts 8 back.
    int d0 = delivered_253;
    deliver(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_DEST,
                      cat(opt_header(253, {0x1E, 4, 0, 0, 0, 0}), bytes(8))));
    EXPECT_EQ(delivered_253, d0);
}

TEST_F(exthdr_env, a_destination_header_past_the_packet_is_a_header_error)
{
    // The length byte promises 24 bytes; the packet has 8.
    bytes h = {253, 2, 0x1E, 4, 0, 0, 0, 0};
    int d0 = delivered_253;
    u64 hdr0 = stat6(&init_net, IPSTATS_MIB_INHDRERRORS);
    deliver(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_DEST, h));
    EXPECT_EQ(delivered_253, d0);
    EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INHDRERRORS), hdr0 + 1);
}

// ---- routing headers -------------------------------------------------------------------------------------

TEST_F(exthdr_env, type_0_routing_header_refused_with_segments_left_and_skipped_without)
{
    // Type 0 with one address.
    bytes rh = {253, 2, 0, 1, 0, 0, 0, 0};
    // Length 2 stands for (2 + 1) × 8 = 24 bytes: 8 fixed bytes and this one address.
    in6_addr hop = a6("2001:db8:9::1");
    rh.insert(rh.end(), hop.s6_addr, hop.s6_addr + 16);
    long p0 = parmprobs_out();
    int d0 = delivered_253;
    deliver(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_ROUTING, cat(rh, bytes(8))));
    EXPECT_EQ(parmprobs_out(), p0 + 1) << "segments left 1: a parameter problem at the routing type";
    ASSERT_EQ(icmp_out.size(), 1u);
    EXPECT_EQ(icmp_out[0].code, 0);
    // The routing type is the third byte of the header, 40 + 2 = 42.
    EXPECT_EQ(icmp_out[0].pointer, 42u);
    EXPECT_EQ(delivered_253, d0);

    rh[3] = 0; // segments left 0
    p0 = parmprobs_out();
    deliver(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_ROUTING, cat(rh, bytes(8))));
    EXPECT_EQ(parmprobs_out(), p0);
    EXPECT_EQ(delivered_253, d0 + 1) << "skipped, the payload delivered";
}

// Both settings must allow segment routing for the packet to get through: with the namespace-wide
// value at 1, the device's 0 refuses it and the device's 1 delivers it. The opposite pair, 0 for
// the namespace and 1 for the device, is not tried here.
TEST_F(exthdr_env, segment_routing_follows_the_device_setting_even_when_all_devices_allow_it)
{
    // A segment-routing header whose last segment is done: processing would skip it.
    bytes srh = {253, 2, 4, 0, 0, 0, 0, 0};
    in6_addr seg = a6("2001:db8:7::2");
    srh.insert(srh.end(), seg.s6_addr, seg.s6_addr + 16);
    // Put back to 0 by TearDown(), since it belongs to the namespace and not to the device.
    init_net.ipv6.devconf_all->seg6_enabled = 1;
    __in6_dev_get(dev)->conf.seg6_enabled = 0;
    int d0 = delivered_253;
    deliver(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_ROUTING, cat(srh, bytes(8))));
    EXPECT_EQ(delivered_253, d0) << "the device's 0 wins";
    __in6_dev_get(dev)->conf.seg6_enabled = 1;
    deliver(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_ROUTING, cat(srh, bytes(8))));
    EXPECT_EQ(delivered_253, d0 + 1);
    __in6_dev_get(dev)->conf.seg6_enabled = 0;
}

// ---- the chain walkers -----------------------------------------------------------------------------------

TEST_F(exthdr_env, skip_exthdr_takes_12_headers_and_refuses_13)
{
    // Each header is 8 bytes and names another destination header, except the last, which names 17
    // (UDP). With 12 headers the payload starts at 40 + 96 = 136.
    for (int n : {12, 13}) {
        bytes chain;
        for (int i = 0; i < n; i++)
            chain = cat(chain, opt_header(i + 1 < n ? NEXTHDR_DEST : 17, bytes(6)));
        skbuff *skb = rx6(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_DEST, cat(chain, bytes(8))), dev);
        // In and out: on entry the type of the header at offset 40, on success the protocol found
        // behind the chain.
        u8 next = NEXTHDR_DEST;
        be16 frag;
        int off = ipv6_skip_exthdr(skb, 40, &next, &frag);
        if (n == 12) {
            EXPECT_EQ(off, 40 + 8 * 12);
            EXPECT_EQ(next, 17);
        } else {
            EXPECT_EQ(off, -1);
        }
        kfree_skb(skb);
    }
}

TEST_F(exthdr_env, find_hdr_walks_to_the_target_and_stops_at_later_fragments)
{
    // Hop-by-hop, routing (segments left 0), then UDP.
    bytes rh = {17, 0, 4, 0, 0, 0, 0, 0};
    bytes pkt = v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_HOP,
                          cat(cat(opt_header(NEXTHDR_ROUTING, bytes(6)), rh), bytes(8)));
    skbuff *skb = rx6(pkt, dev);
    unsigned int off = 0;
    // The offset is read as well as written: 0 means start at the packet's network header, and on
    // success it becomes the position of the header found. It is therefore set again before every
    // call. Here hop-by-hop is at 40, routing at 48 and UDP at 56.
    EXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, nullptr), NEXTHDR_ROUTING);
    EXPECT_EQ(off, 48u);
    off = 0;
    // Also read and written: IP6_FH_F_SKIP_RH goes in as a request to pass over routing headers
    // with no segments left.
    int flags = IP6_FH_F_SKIP_RH;
    EXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, &flags), -ENOENT)
        << "an exhausted routing header does not count";
    off = 0;
    // A target of -1 asks for the last header, and the return value is its protocol.
    EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), 17);
    EXPECT_EQ(off, 56u);
    kfree_skb(skb);

    // A later fragment: the walk ends at the fragment header.
    bytes fh = {17, 0, 0x00, 0x10, 0, 0, 0, 1}; // offset 16
    // The 16-bit field 0x0010 holds the offset in its upper 13 bits, in 8-byte units: 2 units, or
    // 16 bytes. A non-zero offset means that the upper-layer header is in another fragment.
    skb = rx6(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_FRAGMENT, cat(fh, bytes(8))), dev);
    off = 0;
    unsigned short fragoff = 0;
    flags = 0;
    // The protocol comes from the fragment header's own next-header byte, as the bytes after it
    // are not a UDP header. Asking for a particular protocol, as with 6 below, gives -ENOENT.
    EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, &fragoff, &flags), 17);
    EXPECT_EQ(fragoff, 16);
    EXPECT_TRUE(flags & IP6_FH_F_FRAG);
    off = 0;
    EXPECT_EQ(ipv6_find_hdr(skb, &off, 6, nullptr, nullptr), -ENOENT);
    // A non-zero offset is taken as the place of an IPv6 header. Byte 3 of this packet is 0, so
    // the version found there is not 6.
    off = 3;
    EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), -EBADMSG) << "no IPv6 header at the given offset";
    kfree_skb(skb);
}

TEST_F(exthdr_env, find_tlv_walks_pad1_and_stops_at_a_malformed_option)
{
    // From offset 42: two Pad1, an empty option at 44, then the router alert at 46, which is the
    // 40 + 2 + 4 expected below. The walk must step one byte for Pad1 and length + 2 for the
    // others.
    bytes opts = {0, 0, 0x1E, 0, 5, 2, 0, 0, 1, 2, 0, 0, 0, 0};
    skbuff *skb = rx6(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_DEST, opt_header(59, opts)), dev);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, 5), 40 + 2 + 4);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, 194), -1);
    kfree_skb(skb);
    opts = {0x1E, 20, 0, 0, 0, 0};
    // The first option claims 20 data bytes in a header with room for 4. The router alert bytes
    // placed right after the header must not be found, because they are not part of it.
    skb = rx6(v6_packet("2001:db8:7::1", "2001:db8:7::2", NEXTHDR_DEST, cat(opt_header(59, opts), {5, 2, 0, 0})), dev);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, 5), -1) << "an option past its header ends the walk";
    EXPECT_EQ(ipv6_find_tlv(skb, 400, 5), -1) << "an offset past the data";
    kfree_skb(skb);
}

// ---- output ----------------------------------------------------------------------------------------------

TEST_F(exthdr_env, pushed_segment_routing_header_swaps_in_the_final_destination)
{
    socket *so = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &so), 0);
    // Three segments: 0 (replaced by the final destination), 1, 2; segments left 2.
    bytes srh = {0, 6, 4, 2, 2, 0, 0, 0};
    // Length 6 in srh stands for (6 + 1) × 8 = 56 bytes: 8 fixed ones and these three addresses.
    for (const char *s : {"::", "2001:db8:1::1", "2001:db8:2::2"}) {
        in6_addr a = a6(s);
        srh.insert(srh.end(), a.s6_addr, a.s6_addr + 16);
    }
    ipv6_tx_options *opt = ipv6_renew_options(so->sk, nullptr, IPV6_RTHDR, reinterpret_cast<ipv6_opt_hdr *>(srh.data()));
    ASSERT_FALSE(IS_ERR_OR_NULL(opt));
    // A routing header has to be repeated in every fragment, so its 56 bytes count in the
    // non-fragmentable length and the fragmentable one stays 0.
    EXPECT_EQ(opt->opt_nflen, 56);
    EXPECT_EQ(opt->opt_flen, 0);

    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    // The header is pushed in front of the data, so the headroom must hold at least its 56 bytes.
    skb_reserve(skb, 200);
    std::memset(skb_put(skb, 8), 0xab, 8);
    in6_addr final_dst = a6("2001:db8:ff::9");
    in6_addr *daddr = &final_dst;
    u8 proto = 17;
    // Changes three things at once: the header is written before the payload, proto goes into its
    // next-header byte and becomes the routing type, and daddr is pointed at the first hop. That
    // address lies inside opt, so opt must outlive the use of daddr.
    ipv6_push_nfrag_opts(skb, opt, &proto, &daddr, nullptr);
    EXPECT_EQ(proto, NEXTHDR_ROUTING);
    EXPECT_TRUE(ipv6_addr_equal(daddr, &reinterpret_cast<ipv6_sr_hdr *>(opt->srcrt)->segments[2]))
        << "the first hop is segment[segments left]";
    auto *pushed = reinterpret_cast<ipv6_sr_hdr *>(skb->data);
    EXPECT_EQ(pushed->nexthdr, 17);
    EXPECT_TRUE(ipv6_addr_equal(&pushed->segments[0], &final_dst));
    in6_addr s1 = a6("2001:db8:1::1");
    EXPECT_TRUE(ipv6_addr_equal(&pushed->segments[1], &s1));

    flowi6 fl6 = {};
    fl6.daddr = final_dst;
    in6_addr orig;
    // The same swap for a route lookup: the flow now goes to segment 2, the first hop, while the
    // real destination is saved in orig. The returned pointer tells the caller that a saved
    // destination exists.
    EXPECT_EQ(fl6_update_dst(&fl6, opt, &orig), &orig);
    EXPECT_TRUE(ipv6_addr_equal(&orig, &final_dst));
    in6_addr s2 = a6("2001:db8:2::2");
    EXPECT_TRUE(ipv6_addr_equal(&fl6.daddr, &s2));
    kfree_skb(skb);
    // Released against the sock it was made for, so this has to come before the sock goes.
    txopt_release(so->sk, opt);
    sock_release(so);
}

TEST_F(exthdr_env, renewing_keeps_the_other_headers_and_fixup_drops_route_options_without_a_route)
{
    socket *so = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &so), 0);
    // The hop-by-hop header is 8 bytes; the other has 14 bytes of options and is 16.
    bytes hop = opt_header(0, bytes(6)), d0 = opt_header(0, {0x1E, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ipv6_tx_options *a = ipv6_renew_options(so->sk, nullptr, IPV6_HOPOPTS, reinterpret_cast<ipv6_opt_hdr *>(hop.data()));
    ASSERT_FALSE(IS_ERR_OR_NULL(a));
    // Builds a new record from a's headers plus the new one and leaves a alone, so both are owned
    // here and both are released at the end.
    ipv6_tx_options *b = ipv6_renew_options(so->sk, a, IPV6_RTHDRDSTOPTS, reinterpret_cast<ipv6_opt_hdr *>(d0.data()));
    ASSERT_FALSE(IS_ERR_OR_NULL(b));
    EXPECT_NE(b->hopopt, nullptr);
    EXPECT_NE(b->dst0opt, nullptr);
    EXPECT_EQ(b->opt_nflen, 8 + 16);
    EXPECT_EQ(std::memcmp(b->dst0opt, d0.data(), 16), 0);
    ipv6_tx_options space;
    ipv6_tx_options *f = ipv6_fixup_options(&space, b);
    // The result lives in space, the caller's own storage. Destination options of this kind belong
    // with a routing header, and b has none, so 16 bytes leave the length: 24 - 16 = 8.
    EXPECT_EQ(f, &space) << "copied before it is changed";
    EXPECT_EQ(f->dst0opt, nullptr);
    EXPECT_EQ(f->opt_nflen, 8);
    EXPECT_NE(b->dst0opt, nullptr) << "the sock's record is left alone";
    // Removing the last header leaves nothing.
    ipv6_tx_options *c = ipv6_renew_options(so->sk, a, IPV6_HOPOPTS, nullptr);
    // A null result means that no options remain and is not an error; failures come back as error
    // pointers. The record a is untouched and still has to be released.
    EXPECT_EQ(c, nullptr);
    txopt_release(so->sk, a);
    txopt_release(so->sk, b);
    sock_release(so);
}

// ---- level-41 options -----------------------------------------------------------------------------------------

int setint(sock *sk, int name, int v) { return ipv6_setsockopt(sk, SOL_IPV6, name, KERNEL_SOCKPTR(&v), sizeof(v)); }

TEST_F(exthdr_env, option_limits_and_sticky_routing_header_types)
{
    socket *so = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &so), 0);
    sock *sk = so->sk;
    ipv6_sock_info *np = inet6_sk(sk);
    // All rows run in order on one sock, and the checks after the loop rely on the last accepted
    // value for each option. For the MTU, 1280 is accepted and then cleared by 0.
    struct {
        int name, value, result;
    } cases[] = {
        {IPV6_UNICAST_HOPS, 255, 0}, {IPV6_UNICAST_HOPS, 256, -EINVAL}, {IPV6_UNICAST_HOPS, -2, -EINVAL},
        {IPV6_UNICAST_HOPS, -1, 0},  {IPV6_MTU, 1279, -EINVAL},         {IPV6_MTU, 1280, 0},
        {IPV6_MTU, 0, 0},            {IPV6_MULTICAST_LOOP, 2, -EINVAL}, {IPV6_MULTICAST_LOOP, 0, 0},
        {IPV6_MTU_DISCOVER, 6, -EINVAL}, {IPV6_TCLASS, 256, -EINVAL},   {IPV6_TCLASS, -1, 0},
        {IPV6_MULTICAST_HOPS, -1, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(setint(sk, c.name, c.value), c.result) << c.name << " = " << c.value;
    // The refused 256 and -2 left no trace; the -1 accepted after them, which stands for the
    // default, is what remains.
    EXPECT_EQ(np->hop_limit, -1);
    EXPECT_EQ(np->frag_size, 0u);
    EXPECT_EQ(np->mcast_hops, 1) << "-1 means 1";
    EXPECT_FALSE(inet_test_bit(inet_sk(sk), INET_FLAGS_MC6_LOOP));
    EXPECT_FALSE(sk_mc_loop(sk)) << "the shared test reads the IPv6 flag";
    EXPECT_EQ(setint(sk, IPV6_MULTICAST_LOOP, 1), 0);
    EXPECT_TRUE(sk_mc_loop(sk));
    EXPECT_EQ(setint(sk, IPV6_V6ONLY, 1), -EINVAL) << "a raw sock's number counts as a bound port";
    // The option takes an int, so two bytes are refused although the number itself is in range.
    u16 s = 1;
    EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_UNICAST_HOPS, KERNEL_SOCKPTR(&s), sizeof(s)), -EINVAL)
        << "a short value";

    // Sticky routing headers: only a valid segment-routing header.
    for (u8 type : {0, 2, 4}) {
        // One address; a segment-routing header's last entry is index 0 and none is left.
        bytes rh = {0, 2, type, u8(type == 4 ? 0 : 1), 0, 0, 0, 0};
        in6_addr a = a6("2001:db8:9::1");
        rh.insert(rh.end(), a.s6_addr, a.s6_addr + 16);
        int r = ipv6_setsockopt(sk, SOL_IPV6, IPV6_RTHDR, KERNEL_SOCKPTR(rh.data()), unsigned(rh.size()));
        EXPECT_EQ(r, type == 4 ? 0 : -EINVAL) << int(type);
        // The order of types matters: 0 and 2 are refused while no options are set, so the pointer
        // is still null for them. Type 4 comes last and sets it.
        EXPECT_EQ(np->opt != nullptr, type == 4) << int(type);
    }
    // Bad lengths: not a multiple of 8, shorter than the header says.
    bytes rh = {0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The length byte 2 promises 24 bytes. Passing 12 breaks the multiple-of-8 rule; passing 8
    // satisfies that one but falls short of the 24.
    EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_RTHDR, KERNEL_SOCKPTR(rh.data()), 12), -EINVAL);
    EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_RTHDR, KERNEL_SOCKPTR(rh.data()), 8), -EINVAL);
    // Length 0 removes it.
    EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_RTHDR, KERNEL_SOCKPTR(nullptr), 0), 0);
    EXPECT_EQ(np->opt, nullptr);
    EXPECT_EQ(ipv6_setsockopt(sk, 6, 1, KERNEL_SOCKPTR(&s), 4), -ENOPROTOOPT) << "another level";
    sock_release(so);
}

// ---- segment routing, RPL, IOAM ---------------------------------------------------------------------------------

TEST(seg6, header_validation_lengths_entries_and_tlvs)
{
    // A header of two segments (40 bytes) with room for TLVs when longer.
    auto srh = [](u8 hdrlen, u8 segleft, u8 last, const bytes &tlvs) {
        // The length byte is given apart from the real size so that a case can make them disagree.
        // A last entry of 1 gives 8 + 16 × 2 = 40 bytes, matching a length byte of 4; eight bytes
        // of TLVs make it 48 and 5.
        bytes b = {0, hdrlen, 4, segleft, last, 0, 0, 0};
        b.resize(8 + 16 * (size_t(last) + 1), 0);
        b.insert(b.end(), tlvs.begin(), tlvs.end());
        return b;
    };
    // len is the size handed to the validator, which must equal (length byte + 1) × 8. A reduced
    // header leaves out the first segment, so segments left may be one more than the last entry: 2
    // with a last entry of 1. For the TLVs, length 6 fills the 8 bytes exactly, 5 leaves one over
    // and 7 needs nine.
    struct {
        const char *what;
        bytes h;
        int len;
        bool reduced, valid;
    } cases[] = {
        {"two segments", srh(4, 1, 1, {}), 40, false, true},
        {"length byte disagrees", srh(4, 1, 1, {}), 48, false, false},
        {"segments left past the last entry", srh(4, 2, 1, {}), 40, false, false},
        {"  ... allowed when reduced", srh(4, 2, 1, {}), 40, true, true},
        {"last entry past the segments", srh(4, 0, 2, {}), 40, false, false},
        {"a TLV of eight bytes", srh(5, 1, 1, {1, 6, 0, 0, 0, 0, 0, 0}), 48, false, true},
        {"a TLV of one trailing byte", srh(5, 1, 1, {1, 5, 0, 0, 0, 0, 0, 0}), 48, false, false},
        {"a TLV running past the end", srh(5, 1, 1, {1, 7, 0, 0, 0, 0, 0, 0}), 48, false, false},
        {"not type 4", [] { bytes b(40, 0); b[1] = 4; b[2] = 0; return b; }(), 40, false, false},
    };
    for (auto &c : cases) {
        bytes h = c.h;
        // The validator may read up to len bytes, so the buffer is grown to that size: the case
        // whose length disagrees has 40 bytes but passes 48.
        h.resize(std::max<size_t>(h.size(), size_t(c.len)), 0);
        EXPECT_EQ(seg6_validate_srh(reinterpret_cast<ipv6_sr_hdr *>(h.data()), c.len, c.reduced), c.valid) << c.what;
    }
}

TEST(rpl, compression_caps_at_15_and_round_trips)
{
    in6_addr dst = a6("2001:db8:aa:bb::1");
    // Each buffer holds the 8-byte header and four full addresses, the most used below, so even a
    // result without any compression fits.
    alignas(8) u8 in[8 + 16 * 4] = {}, out[8 + 16 * 4] = {}, back[8 + 16 * 4] = {};
    auto *h = reinterpret_cast<ipv6_rpl_sr_hdr *>(in);
    h->nexthdr = 41;
    h->type = 3;
    h->segments_left = 3;
    for (int i = 0; i < 3; i++)
        *ipv6_rpl_segdata_pos(h, i) = dst;
    auto *c = reinterpret_cast<ipv6_rpl_sr_hdr *>(out);
    // The last argument is the index of the final segment. Segments before it share one prefix
    // length, cmpri, and the final one has its own, cmpre. Both are 4-bit fields, so a segment
    // equal to the destination still carries one byte.
    ipv6_rpl_srh_compress(c, h, &dst, 2);
    EXPECT_EQ(c->cmpri(), 15u) << "all sixteen bytes match: still 15";
    EXPECT_EQ(c->cmpre(), 15u);
    // 2 × 1 + 1 = 3 bytes: one unit with 5 bytes of padding.
    EXPECT_EQ(c->hdrlen, 1);
    EXPECT_EQ(c->pad(), 5u);

    // A fixed seed gives the same 50 rounds in every run, so a failure can be repeated.
    std::mt19937 rng(318);
    for (int round = 0; round < 50; round++) {
        std::memset(in, 0, sizeof(in));
        h->nexthdr = 6;
        h->type = 3;
        h->segments_left = 2;
        for (int i = 0; i < 4; i++) {
            in6_addr a = dst;
            // Between 0 and 16 leading bytes are shared with dst and the rest are random. A random
            // byte may match by chance, so the checks work from the prefix lengths that the
            // compressor reports rather than from keep.
            int keep = int(rng() % 17);
            for (int b = keep; b < 16; b++)
                a.s6_addr[b] = u8(rng());
            *ipv6_rpl_segdata_pos(h, i) = a;
        }
        ipv6_rpl_srh_compress(c, h, &dst, 3);
        EXPECT_LE(c->cmpri(), 15u);
        // Three segments with the common prefix removed and the final one with its own. Adding the
        // padding must give whole 8-byte units.
        unsigned bytes_used = 3 * (16 - c->cmpri()) + (16 - c->cmpre());
        EXPECT_EQ(unsigned(c->hdrlen) * 8, bytes_used + c->pad());
        auto *d = reinterpret_cast<ipv6_rpl_sr_hdr *>(back);
        ipv6_rpl_srh_decompress(d, c, &dst, 3);
        // Four full addresses are 64 bytes, or 8 units, whatever the compressed form was.
        EXPECT_EQ(d->hdrlen, 8) << "(n + 1) × 2";
        for (int i = 0; i < 4; i++)
            EXPECT_TRUE(ipv6_addr_equal(ipv6_rpl_segdata_pos(d, i), ipv6_rpl_segdata_pos(h, i))) << round << " " << i;
    }
}

TEST(ioam6, node_length_overflow_and_fill_order)
{
    // Bits 0 (4 bytes), 8 (8 bytes), 22 (snapshot, not counted in the node length).
    u32 type = 0x80000000u | 0x00800000u | 0x00000200u;
    // Lengths are in 4-byte units and bit 0 is the most significant bit. The three types add up: 1
    // + 2 + 0 = 3.
    EXPECT_EQ(ioam6_trace_compute_nodelen(0x80000000u), 1);
    EXPECT_EQ(ioam6_trace_compute_nodelen(0x00800000u), 2);
    EXPECT_EQ(ioam6_trace_compute_nodelen(0x00000200u), 0) << "bit 22 is the opaque snapshot";
    EXPECT_EQ(ioam6_trace_compute_nodelen(type), 3);
}

TEST_F(exthdr_env, ioam_trace_overflows_when_short_and_fills_from_the_end)
{
    // This namespace exists just for the test and is passed in directly, without being registered
    // or looked up.
    ioam6_ns ns = {};
    ns.id = 1;
    ns.data = 0x11223344;
    alignas(4) u8 buf[8 + 40] = {};
    auto *trace = reinterpret_cast<ioam6_trace_hdr *>(buf);
    u32 type = cpu_to_be32(0x80000000u | 0x04000000u).raw; // hop limit + node id, namespace data
    trace->type_be32 = type;
    // The node length is in the upper five bits of this byte; 2 units are one 4-byte word for each
    // of the two type bits.
    trace->nodelen_flags = u8(2 << 3);
    trace->set_remlen(3);
    bytes pkt = v6_packet("2001:db8:7::1", "2001:db8:7::2", 59, {});
    skbuff *skb = rx6(pkt, dev);
    // Remaining 3 units is not enough for... 2 units: it is; make it short first.
    trace->set_remlen(1);
    // One unit is left and a node needs two, so nothing is written: the overflow flag is set and
    // the remaining length stays 1.
    ioam6_fill_trace_data(skb, &ns, trace, true);
    EXPECT_TRUE(trace->overflow());
    EXPECT_EQ(trace->remlen(), 1u);
    ioam6_fill_trace_data(skb, &ns, trace, true);
    EXPECT_EQ(trace->remlen(), 1u) << "nothing once the overflow flag is set";

    // Clears the overflow flag along with the data, as otherwise the next calls would do nothing.
    std::memset(buf, 0, sizeof(buf));
    trace->type_be32 = type;
    trace->nodelen_flags = u8(2 << 3);
    trace->set_remlen(10);
    // Nodes are written from the end towards the front. With 10 units left and 2 needed, the node
    // starts at unit 8, byte 32 of the data, and 8 units remain.
    ioam6_fill_trace_data(skb, &ns, trace, true);
    EXPECT_EQ(trace->remlen(), 8u);
    // The first node sits at units 8-9 of the data area: hop limit 63 (input side), namespace data.
    EXPECT_EQ(buf[8 + 32], 63);
    EXPECT_EQ(be32_to_cpu(be32{*reinterpret_cast<u32 *>(buf + 8 + 36)}), 0x11223344u);
    ipv6_hdr(skb)->hop_limit = 10;
    ioam6_fill_trace_data(skb, &ns, trace, false);
    EXPECT_EQ(trace->remlen(), 6u);
    // Now 8 - 2 = 6, so this node starts at byte 24 of the data area.
    EXPECT_EQ(buf[8 + 24], 10) << "the second node before the first, its own hop limit";
    EXPECT_EQ(buf[8 + 32], 63) << "the first node untouched";
    kfree_skb(skb);
}

// ---- flow labels -------------------------------------------------------------------------------------------------

in6_flowlabel_req flreq(u8 action, u32 label, u8 share, u16 flags, u16 linger = 6, u16 expires = 6)
{
    in6_flowlabel_req r = {};
    r.flr_dst = a6("2001:db8:7::9");
    r.flr_action = action;
    // In network order, as the raw value of cpu_to_be32(). Label 0 in a get request asks for one
    // to be chosen.
    r.flr_label = label;
    r.flr_share = share;
    r.flr_flags = flags;
    r.flr_linger = linger;
    r.flr_expires = expires;
    return r;
}

// The request is read and also written: a chosen label comes back in r. Passing a smaller len
// imitates a caller with a short structure.
int flmgr(sock *sk, in6_flowlabel_req *r, int len = sizeof(in6_flowlabel_req))
{
    return ipv6_setsockopt(sk, SOL_IPV6, IPV6_FLOWLABEL_MGR, KERNEL_SOCKPTR(r), unsigned(len));
}

// One lease story across two socks: a takes an exclusive label that b cannot use, bad requests are
// turned away, then both share a second label and b gives it up. Later steps depend on the leases
// left by earlier ones.
TEST_F(exthdr_env, flow_label_leases_random_labels_sharing_and_bad_requests)
{
    socket *a = nullptr, *b = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &a), 0);
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &b), 0);

    in6_flowlabel_req r = flreq(IPV6_FL_A_GET, 0, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE);
    EXPECT_EQ(flmgr(a->sk, &r, 31), -EINVAL) << "a short request";
    r.flr_action = 9;
    EXPECT_EQ(flmgr(a->sk, &r), -EINVAL) << "an unknown action";
    r.flr_action = IPV6_FL_A_GET;
    ASSERT_EQ(flmgr(a->sk, &r), 0);
    u32 label = r.flr_label;
    EXPECT_NE(label & IPV6_FLOWLABEL_MASK_NET(), 0u) << "label 0 becomes a random non-zero one";
    EXPECT_EQ(label & ~IPV6_FLOWLABEL_MASK_NET(), 0u);
    // A successful lookup takes a reference, which fl6_sock_release() must give back; a leftover
    // one would also upset the user count checked further down.
    ipv6_flow_label *fl = __fl6_sock_lookup(a->sk, label);
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->linger, 6 * HZ);
    fl6_sock_release(fl);
    // The plain lookup answers null for a sock that does not hold the label. fl6_sock_lookup()
    // turns the same case into an error, as the next line shows.
    EXPECT_EQ(__fl6_sock_lookup(b->sk, label), nullptr);
    EXPECT_TRUE(IS_ERR(fl6_sock_lookup(b->sk, label))) << "exclusive labels exist: a sock must hold what it sends";

    in6_flowlabel_req again = flreq(IPV6_FL_A_GET, label, IPV6_FL_S_EXCL, IPV6_FL_F_EXCL);
    EXPECT_EQ(flmgr(a->sk, &again), -EEXIST) << "held already, asked exclusively";
    in6_flowlabel_req other = flreq(IPV6_FL_A_GET, label, IPV6_FL_S_EXCL, 0);
    EXPECT_EQ(flmgr(b->sk, &other), -EPERM) << "leased exclusively to another";
    // The same label with the exclusive flag fails for a different reason: the flag objects to the
    // label existing at all, before its owner or share is considered.
    other.flr_flags = IPV6_FL_F_EXCL;
    EXPECT_EQ(flmgr(b->sk, &other), -EEXIST);
    // Flipping the lowest bit gives a neighbouring label that nobody has leased.
    in6_flowlabel_req missing = flreq(IPV6_FL_A_GET, label ^ cpu_to_be32(1).raw, IPV6_FL_S_ANY, 0);
    EXPECT_EQ(flmgr(b->sk, &missing), -ENOENT) << "without the create flag";
    // 0x100000 is the first value that needs 21 bits; the largest label is 0xfffff.
    in6_flowlabel_req big = flreq(IPV6_FL_A_GET, cpu_to_be32(0x100000).raw, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    EXPECT_EQ(flmgr(b->sk, &big), -EINVAL) << "above 20 bits";
    in6_flowlabel_req share9 = flreq(IPV6_FL_A_GET, 0, 9, IPV6_FL_F_CREATE);
    EXPECT_EQ(flmgr(b->sk, &share9), -EINVAL) << "an unknown share";
    in6_flowlabel_req mapped = flreq(IPV6_FL_A_GET, 0, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    mapped.flr_dst = a6("::ffff:a00:1");
    EXPECT_EQ(flmgr(b->sk, &mapped), -EINVAL) << "an IPv4-mapped destination";

    // Share "any": a second sock joins the lease, and its linger is the longer one.
    in6_flowlabel_req any = flreq(IPV6_FL_A_GET, cpu_to_be32(0x12345).raw, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 1);
    ASSERT_EQ(flmgr(a->sk, &any), 0);
    // Without the create flag this works only because a already made the lease, so b joins it
    // instead of starting one.
    any.flr_flags = 0;
    any.flr_linger = 10;
    ASSERT_EQ(flmgr(b->sk, &any), 0);
    fl = __fl6_sock_lookup(b->sk, any.flr_label);
    ASSERT_NE(fl, nullptr);
    // The links are those of a and b, and the third user is the reference taken by the lookup.
    EXPECT_EQ(atomic_read(&fl->users), 3) << "two links and this lookup";
    EXPECT_EQ(fl->linger, 10 * HZ) << "linger 1 became 6, then the longer 10";
    fl6_sock_release(fl);

    // Put: gone from the sock, -ESRCH the second time.
    in6_flowlabel_req put = flreq(IPV6_FL_A_PUT, any.flr_label, 0, 0);
    // Removes b's link alone. The lease itself goes on, as a still holds it until its sock is
    // released.
    EXPECT_EQ(flmgr(b->sk, &put), 0);
    EXPECT_EQ(flmgr(b->sk, &put), -ESRCH);
    EXPECT_EQ(__fl6_sock_lookup(b->sk, any.flr_label), nullptr);
    sock_release(a);
    sock_release(b);
}

TEST_F(exthdr_env, flow_label_linger_above_150_seconds_needs_the_capability)
{
    cred_test::as_process1([&] {
        // Done inside process 1 before any request, so the limit is checked against credentials
        // without privileges. They are restored before the process function returns.
        cred_test::commit_changed(cred_test::make_unprivileged);
        socket *so = nullptr;
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &so), 0);
        in6_flowlabel_req r = flreq(IPV6_FL_A_GET, 0, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 200);
        EXPECT_EQ(flmgr(so->sk, &r), -EPERM);
        // The limit itself is still allowed: 150 passes without the capability, where 200 did not.
        r.flr_linger = 150;
        EXPECT_EQ(flmgr(so->sk, &r), 0);
        sock_release(so);
        cred_test::restore_init_creds();
    });
}

} // namespace

namespace {

// Follows one label from lease to removal by watching the namespace's label count. It waits in
// real time, for at least the six seconds of linger.
TEST_F(exthdr_env, released_labels_linger_then_the_collector_frees_them_and_stops)
{
    socket *so = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &so), 0);
    // Labels from earlier tests may still be lingering in this namespace, so the count is compared
    // with this reading and not with zero.
    int before = atomic_read(&init_net.ipv6.fl_size);
    in6_flowlabel_req r = flreq(IPV6_FL_A_GET, 0, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 6, 6);
    ASSERT_EQ(flmgr(so->sk, &r), 0);
    EXPECT_EQ(atomic_read(&init_net.ipv6.fl_size), before + 1);
    // Taken before the release, so the measured time includes the whole linger and cannot come out
    // short of it.
    unsigned long released = jiffies;
    sock_release(so);
    net_test::settle_netns(); // the sock goes after its grace period, its lease with it
    EXPECT_EQ(atomic_read(&init_net.ipv6.fl_size), before + 1) << "reserved for its linger time";
    // The collector frees it once its linger (6 s) is over, not before.
    while (atomic_read(&init_net.ipv6.fl_size) > before && time_before(jiffies, released + 30 * HZ))
        msleep(100);
    // The wait above gives up after 30 seconds, so a label that is not collected shows up as a
    // failure here instead of a hang.
    EXPECT_EQ(atomic_read(&init_net.ipv6.fl_size), before);
    EXPECT_GE(long(jiffies - released), long(6 * HZ)) << "freed only after the linger";
}

} // namespace
