// IPv4 routes on the real device, address and FIB layers: the input path's martian and local
// decisions as a table (with route_localnet), output lookups' special cases (gateways,
// multicast and broadcast), the route cache and its generation, a route that could not be
// cached following its device to the blackhole device, path-MTU exceptions (the floor with its
// lock, a repeat, a refresh, reports that are ignored), the redirect back-off of a source, an
// unreachable route with forwarding off, a forwarded packet's hop count, no memory for a
// route, the route-get request (lenient and strict parsing, its refusals, the answers for
// local and unicast routes, a FIB-match answer, an exception's MTU and lifetime) and the
// per-namespace route settings, also of a new namespace.
#include "net/ip_env.h"
#include "net/sock_env.h"
#include "net/net_env.h"
#include "net/netdev_env.h"
#include "net/nl_env.h"
#include "net/rtnl_msgs.h"

#include <asm/alloc_fault.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>
#include <vorel/dst.h>
#include <vorel/inetdevice.h>
#include <vorel/inetpeer.h>
#include <vorel/ip_fib.h>
#include <vorel/jiffies.h>
#include <vorel/neighbour.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rcupdate.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <vorel/sysctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using namespace rtnl_test;

// An address in network order from its four bytes.
u32 A(u8 a, u8 b, u8 c, u8 d)
{
    // Copying the bytes instead of shifting them keeps network order on either kind of host. On a
    // little-endian machine A(10, 1, 0, 1) is 0x0100000a, so these values can be compared for
    // equality and copied into headers, but a numeric order between them means nothing as
    // addresses.
    u32 v;
    const u8 bytes[4] = {a, b, c, d};
    std::memcpy(&v, bytes, 4);
    return v;
}

// The drop reasons of the input path (their names' positions in the reason table).
constexpr drop_reason R_INVALID_SOURCE = 88, R_LOCALNET = 89, R_INVALID_DEST = 90, R_INVALID_PROTO = 84;

struct route_env : netdev_env {
    testdev::config cfg;
    // The null and -1 defaults matter: googletest runs TearDown even when an ASSERT stopped SetUp
    // half way, and TearDown then undoes just what had been made.
    net_device *eth = nullptr;
    int fd = -1;

    void SetUp() override
    {
        netdev_env::SetUp();
        // IPv4 has to be started before eth0 is added, because the device is expected to have its
        // in_device by the end of its bring-up. Without that state the address request and every
        // idev() user below would have nothing to work on.
        ip_test::ensure_inet();
        fd = route_socket();
        eth = add_dev(&init_net, cfg, "eth0");
        ASSERT_NE(eth, nullptr);
        link_up(init_net.loopback_dev);
        link_up(eth);
        ASSERT_NE(__in_dev_get_rtnl(eth), nullptr) << "the device has its IPv4 state";
        // 10.1.0.1/24 on eth0.
        ASSERT_EQ(addr(eth, A(10, 1, 0, 1), 24), 0);
    }
    void TearDown() override
    {
        if (fd >= 0)
            nl_test::close_now(fd);
        if (eth)
            remove_dev(eth);
        settle_netns();
        netdev_env::TearDown();
    }

    void link_up(net_device *dev)
    {
        // dev_open must be called with the RTNL lock held. The check inside is an EXPECT, not an
        // ASSERT, because an ASSERT would return from the function and leave the lock taken.
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
    }

    int addr(net_device *dev, u32 a, u8 plen)
    {
        // The 8-byte address header is built by hand: byte 0 is the family (2, IPv4), byte 1 the
        // prefix length, and bytes 4 to 7 the interface index in host order. Flags and scope stay
        // zero.
        std::string m(8, '\0');
        m[0] = 2;
        m[1] = char(plen);
        u32 idx = u32(dev->ifindex);
        std::memcpy(&m[4], &idx, 4);
        // The local address (attribute 2) and the interface address (attribute 1) are the same,
        // which makes this an ordinary subnet address and not a point-to-point one.
        m += attr(2, bytes_of(&a, 4)) + attr(1, bytes_of(&a, 4));
        return rtnl_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, m).error;
    }

    int route_add(u32 dst, u8 plen, net_device *dev, u32 gw = 0, u8 type = RTN_UNICAST)
    {
        rtmsg r = {};
        r.rtm_family = 2;
        r.rtm_dst_len = plen;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_protocol = RTPROT_STATIC;
        r.rtm_scope = gw || type != RTN_UNICAST ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        r.rtm_type = type;
        std::string m = bytes_of(&r, sizeof(r)) + attr(RTA_DST, bytes_of(&dst, 4));
        if (dev)
            m += attr_u32(RTA_OIF, u32(dev->ifindex));
        if (gw)
            m += attr(RTA_GATEWAY, bytes_of(&gw, 4));
        return rtnl_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, m).error;
    }

    in_device *idev() { return __in_dev_get_rtnl(eth); }

    // A received IPv4 packet's header (and 8 bytes after it) on dev.
    skbuff *packet(u32 saddr, u32 daddr, u8 proto = 17, net_device *dev = nullptr, u16 ethertype = 0x0800)
    {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 16);
        skb_reset_network_header(skb);
        // The 28 bytes are a 20-byte header (0x45: version 4, five 32-bit words) and 8 zero bytes
        // in place of a UDP header. Total length and checksum stay zero, which is enough for a
        // route lookup; a test that forwards the packet has to fill them in.
        u8 *iph = skb_put_zero(skb, 28);
        iph[0] = 0x45;
        iph[8] = 64;
        iph[9] = proto;
        std::memcpy(iph + 12, &saddr, 4);
        std::memcpy(iph + 16, &daddr, 4);
        skb_set_transport_header(skb, 20);
        skb->dev = dev ? dev : eth;
        skb->protocol = cpu_to_be16(ethertype);
        return skb;
    }

    // Returns a referenced route or an error pointer, so callers test IS_ERR before use and call
    // ip_rt_put afterwards. The flow key is local and the source address that the lookup writes
    // into it is lost; a test that needs that source builds its own flowi4.
    rtable *output(u32 daddr, u32 saddr = 0, int oif = 0, u8 flags = 0)
    {
        flowi4 fl4 = {};
        fl4.daddr = daddr;
        fl4.saddr = saddr;
        fl4.flowi4_oif = oif;
        fl4.flowi4_flags = flags;
        return ip_route_output_key(&init_net, &fl4);
    }
};

TEST_F(route_env, input_martians_local_broadcast_and_no_route)
{
    const u32 peer = A(10, 1, 0, 2), me = A(10, 1, 0, 1);
    // A reason of 0 means the packet is accepted, and then type, flags and error are compared.
    // With any other reason those three columns are not read, and the packet must be left without
    // a route.
    struct row {
        const char *what;
        u32 saddr, daddr;
        bool localnet;
        drop_reason reason;
        u16 type;        // the route's type when accepted
        u32 flags;       // flags the route must have
        short error;     // the route's error (unreachable routes)
    } rows[] = {
        {"0.0.0.0 to the limited broadcast", 0, 0xffffffffu, false, 0, RTN_BROADCAST, RTCF_BROADCAST | RTCF_LOCAL, 0},
        {"a peer to the limited broadcast", peer, 0xffffffffu, false, 0, RTN_BROADCAST, RTCF_BROADCAST | RTCF_LOCAL, 0},
        {"0.0.0.0 to a local address", 0, me, false, R_INVALID_SOURCE, 0, 0, 0},
        {"a multicast source", A(224, 0, 0, 5), me, false, R_INVALID_SOURCE, 0, 0, 0},
        {"a broadcast source", 0xffffffffu, me, false, R_INVALID_SOURCE, 0, 0, 0},
        {"to 0.0.0.0", peer, 0, false, R_INVALID_DEST, 0, 0, 0},
        {"to 127.0.0.1", peer, A(127, 0, 0, 1), false, R_LOCALNET, 0, 0, 0},
        {"from 127.0.0.1", A(127, 0, 0, 1), me, false, R_LOCALNET, 0, 0, 0},
        // Allowed: lo's own address is delivered here.
        {"to 127.0.0.1 with route_localnet", peer, A(127, 0, 0, 1), true, 0, RTN_LOCAL, RTCF_LOCAL, 0},
        {"to this host", peer, me, false, 0, RTN_LOCAL, RTCF_LOCAL, 0},
        {"to the subnet broadcast", peer, A(10, 1, 0, 255), false, 0, RTN_BROADCAST, RTCF_BROADCAST | RTCF_LOCAL, 0},
        {"nowhere, forwarding off", peer, A(10, 99, 0, 1), false, 0, RTN_UNREACHABLE, 0, EHOSTUNREACH},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The setting is written for every row, not just the one that needs it, so the row with
        // route_localnet on does not change the result of those after it.
        IN_DEV_CONF_SET(idev(), IPV4_DEVCONF_ROUTE_LOCALNET, r.localnet);
        skbuff *skb = packet(r.saddr, r.daddr);
        drop_reason got = ip_route_input_noref(skb, r.daddr, r.saddr, 0, eth);
        EXPECT_EQ(got, r.reason);
        if (!got) {
            rtable *rt = skb_rtable(skb);
            ASSERT_NE(rt, nullptr);
            EXPECT_EQ(rt->rt_type, r.type);
            // This is a subset test: the route may carry further flags, but each flag in the row
            // must be set.
            EXPECT_EQ(rt->rt_flags & r.flags, r.flags);
            EXPECT_EQ(rt->rt_is_input, 1);
            EXPECT_EQ(rt->dst.error, r.error);
            // An unreachable destination is not a drop at lookup time. The lookup returns 0 and
            // attaches a route whose input function is ip_error, and the failure takes effect when
            // the packet is handed to that function.
            if (r.error) {
                EXPECT_EQ(rt->dst.input, ip_error);
                EXPECT_FALSE(rt->rt_flags & RTCF_LOCAL);
            } else {
                EXPECT_EQ(rt->dst.dev, init_net.loopback_dev) << "local and broadcast routes live on lo";
            }
        } else {
            EXPECT_EQ(skb_dst(skb), nullptr);
        }
        kfree_skb(skb);
    }
    // A broadcast that is not an IPv4 frame (ARP through the route) is refused.
    skbuff *skb = packet(peer, 0xffffffffu, 17, eth, 0x0806);
    // The addresses are those of the accepted row "a peer to the limited broadcast", so the
    // ethertype in skb->protocol is what makes the difference.
    EXPECT_EQ(ip_route_input_noref(skb, 0xffffffffu, peer, 0, eth), R_INVALID_PROTO);
    kfree_skb(skb);
}

TEST_F(route_env, local_input_routes_are_shared_through_the_nexthop_until_a_flush)
{
    const u32 peer = A(10, 1, 0, 2), me = A(10, 1, 0, 1);
    skbuff *a = packet(peer, me), *b = packet(peer, me);
    // The packets borrow their routes without a reference, so one read-side section has to span
    // the whole comparison. It also keeps the flushed route's memory from being reused, without
    // which the last pointer comparison could match by accident.
    rcu_read_lock();
    ASSERT_EQ(ip_route_input_noref(a, me, peer, 0, eth), 0u);
    ASSERT_EQ(ip_route_input_noref(b, me, peer, 0, eth), 0u);
    EXPECT_EQ(skb_dst(a), skb_dst(b)) << "the second packet finds the cached route";
    EXPECT_TRUE(skb_dst_is_noref(b)) << "a cached route is lent without a reference";
    EXPECT_TRUE(rt_cache_valid(skb_rtable(b)));
    // The flush does not take routes away from packets that already carry them. It makes the
    // cached route invalid, and the next lookup notices this and builds another.
    rt_cache_flush(&init_net);
    EXPECT_FALSE(rt_cache_valid(skb_rtable(b)));
    skbuff *c = packet(peer, me);
    ASSERT_EQ(ip_route_input_noref(c, me, peer, 0, eth), 0u);
    EXPECT_NE(skb_dst(c), skb_dst(a)) << "after the flush a new route is made";
    rcu_read_unlock();
    kfree_skb(a);
    kfree_skb(b);
    kfree_skb(c);
}

TEST_F(route_env, output_special_cases)
{
    // No destination and no source: both become 127.0.0.1, on lo.
    flowi4 fl4 = {};
    // The flow key is both input and output: the lookup writes the addresses it settled on back
    // into fl4, which the next two checks read.
    rtable *rt = ip_route_output_key(&init_net, &fl4);
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_EQ(fl4.daddr, A(127, 0, 0, 1));
    EXPECT_EQ(fl4.saddr, A(127, 0, 0, 1));
    EXPECT_EQ(rt->dst.dev, init_net.loopback_dev);
    EXPECT_EQ(rt->rt_type, RTN_LOCAL);
    EXPECT_TRUE(rt->rt_flags & RTCF_LOCAL);
    ip_rt_put(rt);

    // An output device without a route: on its link, with its address as source.
    fl4 = {};
    // No route covers 10.77.0.9. Naming the output device makes the lookup treat the address as
    // directly reachable there; the same address without a device is the first refusal in the
    // table below, -ENETUNREACH.
    fl4.daddr = A(10, 77, 0, 9);
    fl4.flowi4_oif = eth->ifindex;
    rt = ip_route_output_key(&init_net, &fl4);
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_EQ(rt->dst.dev, eth);
    EXPECT_EQ(rt->rt_type, RTN_UNICAST);
    EXPECT_EQ(fl4.saddr, A(10, 1, 0, 1));
    EXPECT_EQ(rt->rt_uses_gateway, 0);
    ip_rt_put(rt);

    struct row {
        const char *what;
        u32 daddr, saddr;
        int oif;
        int err;
    } rows[] = {
        {"no route and no device", A(10, 77, 0, 9), 0, 0, -ENETUNREACH},
        {"a multicast source", A(10, 1, 0, 2), A(224, 0, 0, 1), 0, -EINVAL},
        {"a source that is not ours", A(10, 1, 0, 2), A(10, 1, 0, 7), 0, -ENETUNREACH},
        {"a device that does not exist", A(10, 1, 0, 2), 0, 999, -ENODEV},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rtable *bad = output(r.daddr, r.saddr, r.oif);
        // A failed lookup gives an errno encoded in the pointer, so there is no route to release
        // on this path.
        ASSERT_TRUE(IS_ERR(bad));
        EXPECT_EQ(PTR_ERR(bad), r.err);
    }

    // A subnet destination: unicast on eth0, no gateway.
    rt = output(A(10, 1, 0, 2));
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_EQ(rt->dst.dev, eth);
    EXPECT_EQ(rt->rt_type, RTN_UNICAST);
    EXPECT_EQ(ipv4_mtu(&rt->dst), eth->mtu);
    // The default segment size is the MTU less 20 bytes of IPv4 header and 20 of TCP header: 1500
    // gives 1460.
    EXPECT_EQ(ipv4_default_advmss(&rt->dst), eth->mtu - 40);
    ip_rt_put(rt);
}

// A route's output hook is a plain function pointer and can carry no state, so the captured
// headers go into this variable at namespace scope. A test using it has to clear it first.
std::vector<std::vector<u8>> forwarded;
// Takes the place of a route's output function and so owns the packet: it copies the 20 header
// bytes before freeing the packet that holds them. Its 0 is what the forwarding path hands back as
// success.
int capture_output(net *, sock *, skbuff *skb)
{
    u8 *iph = skb_network_header(skb);
    forwarded.emplace_back(iph, iph + 20);
    kfree_skb(skb);
    return 0;
}

// The IPv4 header checksum of a 20-byte header: 0 when it verifies.
u16 header_sum(const u8 *iph)
{
    // Adds the header as ten big-endian words and inverts the folded sum. With the checksum field
    // zero the result is the value to store. The test's packet with 64 hops sums to 0x9a6d and
    // gives 0x6592; summing again with that stored gives 0xffff, hence 0.
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += u32(iph[i]) << 8 | iph[i + 1];
    // One fold can itself produce a carry, for example 0x1ffff becomes 0x10000, so folding repeats
    // until the upper half is empty.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

TEST_F(route_env, forwarding_spends_a_hop_and_drops_expired_packets)
{
    const u32 src = A(10, 1, 0, 2), dst = A(10, 60, 1, 1), gw = A(10, 1, 0, 254);
    ASSERT_EQ(route_add(A(10, 60, 0, 0), 16, eth, gw), 0);
    // Forwarding must be on before the lookup; with it off, a destination that is not local gets
    // an unreachable route instead of a unicast one.
    IN_DEV_CONF_SET(idev(), IPV4_DEVCONF_FORWARDING, 1);
    forwarded.clear();
    for (u8 ttl : {u8(64), u8(1)}) {
        skbuff *skb = packet(src, dst);
        u8 *iph = skb_network_header(skb);
        // Length and hop count are written before the checksum is computed, since both are covered
        // by it. The checksum bytes are still zero from packet(), as header_sum needs for
        // producing a value.
        iph[3] = 28; // total length
        iph[8] = ttl;
        u16 c = header_sum(iph);
        iph[10] = u8(c >> 8);
        iph[11] = u8(c);
        rcu_read_lock();
        ASSERT_EQ(ip_route_input_noref(skb, dst, src, 0, eth), 0u);
        rtable *rt = skb_rtable(skb);
        EXPECT_EQ(rt->rt_type, RTN_UNICAST);
        EXPECT_EQ(rt->dst.dev, eth);
        EXPECT_FALSE(rt->rt_flags & RTCF_LOCAL);
        EXPECT_EQ(rt->rt_gw4, gw);
        // The hook is replaced before input runs, because input forwards the packet and ends in
        // this output function. With 64 hops capture_output frees the packet; with 1 the
        // forwarding code does so itself, which is why the test has no kfree_skb.
        rt->dst.output = capture_output;
        // Passed on: 0; refused (and freed): 1.
        EXPECT_EQ(rt->dst.input(skb), ttl == 1 ? 1 : 0);
        rcu_read_unlock();
    }
    ASSERT_EQ(forwarded.size(), 1u) << "the packet with one hop left is not forwarded";
    // The captured header has 63 hops left from 64. The word holding them drops by 0x100, so the
    // stored checksum has to rise by the same amount, from 0x6592 to 0x6692, for the sum to
    // verify.
    EXPECT_EQ(forwarded[0][8], 63);
    EXPECT_EQ(header_sum(forwarded[0].data()), 0) << "the checksum follows the hop count";
}

TEST_F(route_env, no_memory_for_a_route)
{
    const u32 peer = A(10, 1, 0, 2), me = A(10, 1, 0, 1);
    rt_cache_flush(&init_net); // nothing cached to fall back on
    skbuff *skb = packet(peer, me);
    // The fault is armed right before the lookup and cleared right after it, ahead of the checks.
    // The switch is global, so leaving it set would hit unrelated allocations.
    hosted_alloc_faults.fail_slab_after = 1;
    drop_reason got = ip_route_input_noref(skb, me, peer, 0, eth);
    hosted_alloc_faults.fail_slab_after = 0;
    EXPECT_EQ(got, SKB_DROP_REASON_NOMEM);
    EXPECT_EQ(skb_dst(skb), nullptr);
    kfree_skb(skb);
    // The output path reports the same shortage differently: an error pointer with -ENOBUFS, where
    // the input path returns a drop reason.
    hosted_alloc_faults.fail_slab_after = 1;
    rtable *rt = output(A(10, 1, 0, 2));
    hosted_alloc_faults.fail_slab_after = 0;
    ASSERT_TRUE(IS_ERR(rt));
    EXPECT_EQ(PTR_ERR(rt), -ENOBUFS);
    // The same lookup is repeated to show that the failed attempt left nothing behind that blocks
    // a later one.
    rt = output(A(10, 1, 0, 2));
    ASSERT_FALSE(IS_ERR(rt)) << "memory again: a route";
    ip_rt_put(rt);
}

TEST_F(route_env, a_flush_makes_every_cached_route_fail_its_check)
{
    rtable *a = output(A(10, 1, 0, 2));
    ASSERT_FALSE(IS_ERR(a));
    rtable *b = output(A(10, 1, 0, 3));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(a, b) << "one prefix, one nexthop, one cached output route";
    // ipv4_dst_check returns the route itself while it may still be used and null once it is
    // stale. Holders call it to learn whether they must look up again; the flush does not take
    // away their reference.
    EXPECT_EQ(ipv4_dst_check(&a->dst, 0), &a->dst);
    rt_cache_flush(&init_net);
    EXPECT_EQ(ipv4_dst_check(&a->dst, 0), nullptr) << "held routes are stale after a flush";
    rtable *c = output(A(10, 1, 0, 2));
    ASSERT_FALSE(IS_ERR(c));
    // The comparison is meaningful because a is still held: its memory cannot have been given to
    // the new route.
    EXPECT_NE(c, a);
    EXPECT_EQ(ipv4_dst_check(&c->dst, 0), &c->dst);
    ip_rt_put(a);
    ip_rt_put(b);
    ip_rt_put(c);
}

TEST_F(route_env, an_uncached_route_follows_its_device_to_the_blackhole_device)
{
    testdev::config cfg2;
    net_device *d2 = add_dev(&init_net, cfg2, "eth1");
    ASSERT_NE(d2, nullptr);
    link_up(d2);
    ASSERT_EQ(addr(d2, A(10, 2, 0, 1), 24), 0);
    // The known-nexthop flag forbids caching on a nexthop without a gateway.
    rtable *rt = output(A(10, 2, 0, 9), 0, 0, FLOWI_FLAG_KNOWN_NH);
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_EQ(rt->dst.dev, d2);
    EXPECT_EQ(rt->rt_gw_family, 2);
    EXPECT_EQ(rt->rt_gw4, A(10, 2, 0, 9)) << "an uncached route keeps its destination as next hop";
    // No nexthop cache leads to this route, so it is kept on a list of uncached routes. That list
    // is how the removal of a device finds it.
    EXPECT_FALSE(list_empty(&rt->dst.rt_uncached));
    rtable *again = output(A(10, 2, 0, 9), 0, 0, FLOWI_FLAG_KNOWN_NH);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_NE(again, rt) << "nothing was cached";
    ip_rt_put(again);
    // The device goes away while rt is still held. Moving the route to blackhole_netdev releases
    // its hold on eth1, so the removal does not have to wait for the route's last user.
    remove_dev(d2);
    EXPECT_EQ(rt->dst.dev, blackhole_netdev);
    EXPECT_EQ(rt->dst.obsolete, DST_OBSOLETE_DEAD);
    EXPECT_TRUE(list_empty(&rt->dst.rt_uncached));
    ip_rt_put(rt);
}

// An ICMP fragmentation-needed report's payload: the quoted header of a packet we sent.
skbuff *quoted(u32 saddr, u32 daddr)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    u8 *iph = skb_put_zero(skb, 28);
    iph[0] = 0x45;
    iph[9] = 17;
    std::memcpy(iph + 12, &saddr, 4);
    std::memcpy(iph + 16, &daddr, 4);
    return skb;
}

TEST_F(route_env, path_mtu_reports_make_an_exception_with_the_floor_and_its_lock)
{
    const u32 me = A(10, 1, 0, 1), dst = A(10, 1, 0, 2);
    ASSERT_EQ(eth->mtu, 1500u);
    // One quoted packet serves for all reports in this test. ipv4_update_pmtu only reads it, so it
    // remains the test's to free.
    skbuff *q = quoted(me, dst);
    // Reports that are not believed: below 68, and above the route's MTU.
    for (u32 mtu : {67u, 1600u}) {
        ipv4_update_pmtu(q, &init_net, mtu, 0, 17);
        rtable *rt = output(dst);
        ASSERT_FALSE(IS_ERR(rt));
        EXPECT_EQ(ipv4_mtu(&rt->dst), 1500u) << mtu;
        // A learned MTU of 0 means there is none, and ipv4_mtu then falls back to the device's
        // 1500.
        EXPECT_EQ(rt->rt_pmtu, 0u) << mtu;
        ip_rt_put(rt);
    }
    // 300 is below min_pmtu: the exception holds 552, locked.
    ipv4_update_pmtu(q, &init_net, 300, 0, 17);
    rtable *rt = output(dst);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(ipv4_mtu(&rt->dst), 552u);
    EXPECT_EQ(rt->rt_pmtu, 552u);
    EXPECT_TRUE(rt->rt_mtu_locked);
    unsigned long expires = rt->dst.expires;
    // The lifetime is 600 seconds from the report. The lower bound leaves one second for time that
    // passes between the report and this check.
    EXPECT_GT(expires, jiffies + 599 * HZ);
    EXPECT_LE(expires, jiffies + 600 * HZ);
    // Another destination of the prefix is not affected.
    rtable *other = output(A(10, 1, 0, 3));
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(ipv4_mtu(&other->dst), 1500u);
    ip_rt_put(other);
    // A locked route takes no further report.
    ipv4_update_pmtu(q, &init_net, 400, 0, 17);
    rtable *same = output(dst);
    EXPECT_EQ(ipv4_mtu(&same->dst), 552u);
    ip_rt_put(same);
    ip_rt_put(rt);
    kfree_skb(q);
}

TEST_F(route_env, a_repeated_report_changes_nothing_and_a_later_one_refreshes)
{
    const u32 me = A(10, 1, 0, 1), dst = A(10, 1, 0, 2);
    skbuff *q = quoted(me, dst);
    ipv4_update_pmtu(q, &init_net, 1400, 0, 17);
    rtable *rt = output(dst);
    ASSERT_FALSE(IS_ERR(rt));
    ASSERT_EQ(ipv4_mtu(&rt->dst), 1400u);
    EXPECT_FALSE(rt->rt_mtu_locked);
    // Pretend the exception was learned 200 seconds ago: within half of mtu_expires a repeat
    // changes nothing.
    rcu_read_lock();
    // Exceptions hang off the nexthop, so a FIB lookup for the destination comes first and
    // find_exception then searches the nexthop it returned.
    fib_result res = {};
    flowi4 fl4 = {};
    fl4.daddr = dst;
    ASSERT_EQ(fib_lookup(&init_net, &fl4, &res, 0), 0);
    fib_nh_exception *fnhe = find_exception(res.nhc, dst);
    ASSERT_NE(fnhe, nullptr);
    // The expiry is kept twice, in the exception and in the route made from it, and both are moved
    // together to stay consistent. Of 600 seconds 400 remain, more than half, so the repeated
    // report is ignored.
    fnhe->fnhe_expires -= 200 * HZ;
    rt->dst.expires = fnhe->fnhe_expires;
    unsigned long aged = fnhe->fnhe_expires;
    rcu_read_unlock();
    ipv4_update_pmtu(q, &init_net, 1400, 0, 17);
    EXPECT_EQ(rt->dst.expires, aged);
    // 400 seconds ago: past half, the same report refreshes the lifetime.
    rt->dst.expires -= 200 * HZ;
    rcu_read_lock();
    // Now 200 seconds remain, less than the half of 300, and the same report sets the lifetime
    // back to 600. The check reads rt directly, since the report works on this same cached route.
    fnhe = find_exception(res.nhc, dst);
    ASSERT_NE(fnhe, nullptr);
    fnhe->fnhe_expires = rt->dst.expires;
    rcu_read_unlock();
    ipv4_update_pmtu(q, &init_net, 1400, 0, 17);
    EXPECT_GT(rt->dst.expires, jiffies + 599 * HZ);
    // An exception past its lifetime is gone, and with it the learned MTU.
    rcu_read_lock();
    fnhe = find_exception(res.nhc, dst);
    ASSERT_NE(fnhe, nullptr);
    // One tick in the past is enough: find_exception treats an expired entry as absent and returns
    // null.
    fnhe->fnhe_expires = jiffies - 1;
    EXPECT_EQ(find_exception(res.nhc, dst), nullptr);
    rcu_read_unlock();
    ip_rt_put(rt);
    kfree_skb(q);
}

TEST_F(route_env, nine_redirects_to_a_source_then_silence)
{
    const u32 src = A(10, 1, 0, 2), dst = A(10, 1, 0, 3);
    rtable *rt = output(dst);
    ASSERT_FALSE(IS_ERR(rt));
    skbuff *skb = packet(src, dst);
    // The packet takes over the reference from output(), so kfree_skb at the end releases the
    // route and there is no ip_rt_put.
    skb_dst_set(skb, &rt->dst);
    rcu_read_lock();
    // The count and the time of the last redirect are kept per source address in the namespace's
    // peer table. The pointer is borrowed, so the read-side section lasts until its final use.
    inet_peer *peer = inet_getpeer_v4(init_net.ipv4.peers, src);
    ASSERT_NE(peer, nullptr);
    // Each redirect is sent once its back-off (redirect_load << count) has passed.
    for (u32 k = 0; k < 9; k++) {
        ip_rt_send_redirect(skb);
        EXPECT_EQ(peer->n_redirects, k + 1);
        // Not again before the back-off has passed.
        ip_rt_send_redirect(skb);
        EXPECT_EQ(peer->n_redirects, k + 1) << "within the back-off";
        // After sending, the count is k + 1, so the next wait is redirect_load << (k + 1): twice
        // the load after the first redirect, four times after the second. Moving rate_last back
        // replaces waiting, and the extra tick is needed because the wait must be exceeded, not
        // just reached.
        peer->rate_last -= u32(ip_rt_redirect_load) << (k + 1);
        peer->rate_last -= 1;
    }
    // The ninth was the last: a tenth is not sent, however long the back-off.
    peer->rate_last -= 10000;
    ip_rt_send_redirect(skb);
    EXPECT_EQ(peer->n_redirects, 9u);
    EXPECT_EQ(peer->rate_last, u32(jiffies)) << "every packet that needs one restarts the silence";
    // After redirect_silence without such packets the count starts again.
    peer->rate_last -= u32(ip_rt_redirect_silence) + 1;
    ip_rt_send_redirect(skb);
    EXPECT_EQ(peer->n_redirects, 1u);
    rcu_read_unlock();
    kfree_skb(skb);
}

TEST_F(route_env, forwarding_off_an_unreachable_destination_is_dropped_as_an_address_error)
{
    const u32 peer = A(10, 1, 0, 2), dst = A(10, 99, 0, 1);
    ASSERT_EQ(IN_DEV_FORWARD(idev()), 0);
    // The statistic belongs to the namespace and may already have been raised by other tests, so
    // the check compares against the value before.
    u64 before = init_net.ipv4.mib.ip_statistics->mibs[IPSTATS_MIB_INADDRERRORS];
    skbuff *skb = packet(peer, dst);
    rcu_read_lock();
    ASSERT_EQ(ip_route_input_noref(skb, dst, peer, 0, eth), 0u);
    // Input runs ip_error, which counts the address error and takes over the packet, so the test
    // does not free it.
    EXPECT_EQ(skb_dst(skb)->input(skb), 0);
    rcu_read_unlock();
    EXPECT_EQ(init_net.ipv4.mib.ip_statistics->mibs[IPSTATS_MIB_INADDRERRORS], before + 1);
}

// A route-get request: the route header (flags, TOS) and attributes.
std::string getroute(u32 flags, const std::string &attrs, u8 src_len = 0, u8 dst_len = 32)
{
    rtmsg r = {};
    r.rtm_family = 2;
    // A full length of 32 is the default because strict parsing accepts a destination attribute
    // with that length alone. The refusal test passes 24 and 0 to trigger two different errors.
    r.rtm_dst_len = dst_len;
    r.rtm_src_len = src_len;
    r.rtm_flags = flags;
    return bytes_of(&r, sizeof(r)) + attrs;
}

// Holds the outcome of one request: err and msg from an error message, or r and attrs from a route
// answer. What did not arrive keeps its default, so err is 0 after a plain answer.
struct got_route {
    int err = 0;
    std::string msg;
    rtmsg r = {};
    std::vector<attribute> attrs;
};

got_route ask(int fd, const std::string &payload)
{
    got_route g;
    // The request asks for no acknowledgement, so a success brings just the route message and a
    // refusal brings an error message.
    EXPECT_GT(nl_send(fd, message(RTM_GETROUTE, NLM_F_REQUEST, 3, payload)), 0);
    for (auto &m : drain(fd)) {
        nlmsghdr h = header_of(m);
        if (h.nlmsg_type == NLMSG_ERROR) {
            ack a = ack_of(m);
            g.err = a.error;
            g.msg = a.msg;
        } else if (h.nlmsg_type == RTM_NEWROUTE) {
            auto p = parse_msg<rtmsg>(m);
            g.r = p.fixed;
            g.attrs = p.attrs;
        }
    }
    return g;
}

u32 u32_of(const attribute *a)
{
    // A missing or short attribute reads as 0, so the result of find can be passed in unchecked.
    // An absent attribute and one holding 0 look the same, and tests that care check the pointer.
    u32 v = 0;
    if (a && a->payload.size() >= 4)
        std::memcpy(&v, a->payload.data(), 4);
    return v;
}

// An ICMP redirect from the router old_gw about a datagram me sent to dst: the redirect's outer
// header, its ICMP header naming new_gw, and the quoted datagram at the data pointer.
skbuff *redirect_from(u32 old_gw, u32 me, u32 dst, u32 new_gw, net_device *dev)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 16);
    skb_reset_network_header(skb);
    u8 *outer = skb_put_zero(skb, 20);
    outer[0] = 0x45;
    outer[9] = 1;
    // The sender is the router now in use, old_gw. A redirect counts only when it comes from the
    // gateway the route currently has.
    std::memcpy(outer + 12, &old_gw, 4);
    std::memcpy(outer + 16, &me, 4);
    skb_set_transport_header(skb, 20);
    u8 *icmp = skb_put_zero(skb, 8);
    icmp[0] = 5; // redirect
    icmp[1] = 1; // for the host
    std::memcpy(icmp + 4, &new_gw, 4);
    // Skipping the 20 bytes of outer header and 8 of ICMP leaves the data pointer at the place
    // where the quoted datagram is appended next. The saved header offsets still lead to the outer
    // and ICMP headers, from which the redirect code reads the old and new gateways.
    skb_pull(skb, 28);
    u8 *inner = skb_put_zero(skb, 28);
    inner[0] = 0x45;
    inner[9] = 17;
    std::memcpy(inner + 12, &me, 4);
    std::memcpy(inner + 16, &dst, 4);
    skb->dev = dev;
    return skb;
}

TEST_F(route_env, a_redirect_to_an_on_link_gateway_is_taken_and_an_off_link_one_ignored)
{
    const u32 me = A(10, 1, 0, 1), gw = A(10, 1, 0, 254), dst = A(10, 61, 0, 9);
    ASSERT_EQ(route_add(A(10, 61, 0, 0), 16, eth, gw), 0);
    // With secure redirects (the default) only a default gateway of the device may be named.
    ASSERT_EQ(route_add(0, 0, eth, A(10, 1, 0, 7)), 0);
    neigh_table *tbl = neigh_tables[NEIGH_ARP_TABLE];
    ASSERT_NE(tbl, nullptr) << "the start-up registers the ARP table";
    // Without shared media (neither the device nor "all"), a new gateway must share a subnet of
    // the device with the old one; both candidates have a usable neighbour entry, so only that
    // rule decides.
    IN_DEV_CONF_SET(idev(), IPV4_DEVCONF_SHARED_MEDIA, 0);
    ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_SHARED_MEDIA, 0);
    const u8 lladdr[6] = {2, 0, 0, 0, 0, 7};
    for (u32 cand : {A(10, 1, 0, 7), A(10, 2, 0, 5)}) {
        neighbour *nb = __neigh_create(tbl, &cand, eth, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(nb));
        // A permanent entry counts as valid without address resolution. With an unresolved
        // neighbour the redirect would start resolving it and leave the route as it was.
        EXPECT_EQ(neigh_update(nb, lladdr, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN, 0), 0);
        neigh_release(nb);
    }
    struct row {
        const char *what;
        u32 new_gw, want_gw;
    } rows[] = {
        {"a gateway off the link's subnet", A(10, 2, 0, 5), gw},
        {"a gateway on the link", A(10, 1, 0, 7), A(10, 1, 0, 7)},
    };
    for (const row &r : rows) {
        skbuff *skb = redirect_from(gw, me, dst, r.new_gw, eth);
        rcu_read_lock();
        ipv4_redirect(skb, &init_net, 0, 17);
        rcu_read_unlock();
        kfree_skb(skb);
        rtable *rt = output(dst);
        ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
        EXPECT_EQ(rt->rt_gw4, r.want_gw) << r.what;
        EXPECT_EQ(bool(rt->rt_flags & RTCF_REDIRECTED), r.want_gw != gw) << r.what;
        ip_rt_put(rt);
    }
    // The "all" setting belongs to the namespace and outlives eth0, so it is put back here; the
    // device's own setting goes away with the device.
    ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_SHARED_MEDIA, 1);
}

TEST_F(route_env, gateway_routes_and_a_multicast_destination_on_the_default_route)
{
    const u32 gw = A(10, 1, 0, 254);
    ASSERT_EQ(route_add(A(10, 60, 0, 0), 16, eth, gw), 0);
    ASSERT_EQ(route_add(0, 0, eth, gw), 0);
    rtable *rt = output(A(10, 60, 1, 1));
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_EQ(rt->rt_uses_gateway, 1);
    EXPECT_EQ(rt->rt_gw_family, 2);
    EXPECT_EQ(rt->rt_gw4, gw);
    // rt_nexthop gives the gateway when the route has one and the passed destination otherwise, so
    // this shows that neighbour lookups go to 10.1.0.254.
    EXPECT_EQ(rt_nexthop(rt, A(10, 60, 1, 1)), gw);
    u32 d = A(10, 60, 1, 1);
    got_route g = ask(fd, getroute(0, attr(RTA_DST, bytes_of(&d, 4))));
    EXPECT_EQ(g.err, 0);
    EXPECT_EQ(u32_of(find(g.attrs, RTA_GATEWAY)), gw);
    ip_rt_put(rt);
    // The default route gives a multicast destination its device, not its gateway.
    rt = output(A(224, 1, 2, 3));
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_EQ(rt->rt_type, RTN_MULTICAST);
    EXPECT_EQ(rt->dst.dev, eth);
    EXPECT_EQ(rt->rt_uses_gateway, 0);
    EXPECT_TRUE(rt->rt_flags & RTCF_MULTICAST);
    EXPECT_FALSE(rt->rt_flags & RTCF_LOCAL) << "no group is joined";
    ip_rt_put(rt);
    // The limited broadcast ignores the route's gateway too.
    rt = output(0xffffffffu, 0, eth->ifindex);
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_EQ(rt->rt_type, RTN_BROADCAST);
    EXPECT_EQ(rt->rt_uses_gateway, 0);
    ip_rt_put(rt);
}

TEST_F(route_env, route_get_refusals)
{
    u32 dst = A(10, 1, 0, 2);
    std::string d = attr(RTA_DST, bytes_of(&dst, 4));
    // Without strict checking the extra attribute and header values are not looked at.
    got_route lenient = ask(fd, getroute(0, d + attr(RTA_GATEWAY, bytes_of(&dst, 4)), 0, 24));
    EXPECT_EQ(lenient.err, 0) << lenient.msg;
    EXPECT_EQ(u32_of(find(lenient.attrs, RTA_DST)), dst);
    // Strict checking is an option of this socket, and each test opens its own, so other tests
    // keep the lenient parsing.
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    // Each payload breaks one rule. The first is 8 bytes long where rtmsg takes 12. The last is
    // well formed and passes the strict parser; it fails in the device lookup, which explains the
    // empty message text.
    struct row {
        const char *what;
        std::string payload;
        int err;
        const char *msg;
    } rows[] = {
        {"shorter than the header", std::string(1, '\2') + std::string(7, '\0'), -EINVAL,
         "ipv4: Invalid header for route get request"},
        {"a gateway attribute", getroute(0, d + attr(RTA_GATEWAY, bytes_of(&dst, 4))), -EINVAL,
         "ipv4: Unsupported attribute in route get request"},
        {"a destination length of 24", getroute(0, d, 0, 24), -EINVAL,
         "ipv4: Invalid values in header for route get request"},
        {"an unknown flag", getroute(0x4, d), -EINVAL, "ipv4: Unsupported rtm_flags for route get request"},
        {"a destination with length 0", getroute(0, d, 0, 0), -EINVAL,
         "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4"},
        {"an input device that does not exist", getroute(0, d + attr_u32(RTA_IIF, 999)), -ENODEV, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        got_route g = ask(fd, r.payload);
        EXPECT_EQ(g.err, r.err);
        EXPECT_EQ(g.msg, r.msg);
    }
}

TEST_F(route_env, route_get_answers_local_unicast_and_missing_routes)
{
    ASSERT_EQ(route_add(A(10, 30, 0, 0), 16, eth), 0);
    struct row {
        u32 dst;
        int err;
        u8 type;
        u8 table;
    } rows[] = {
        {A(10, 1, 0, 1), 0, RTN_LOCAL, RT_TABLE_LOCAL},
        {A(10, 30, 7, 9), 0, RTN_UNICAST, RT_TABLE_MAIN},
        {A(10, 50, 0, 1), -ENETUNREACH, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dst);
        // The lookup-table flag asks for the table where the route was found. Without it the
        // answer names the main table, also for a local address.
        got_route g = ask(fd, getroute(RTM_F_LOOKUP_TABLE, attr(RTA_DST, bytes_of(&r.dst, 4))));
        EXPECT_EQ(g.err, r.err);
        if (r.err)
            continue;
        EXPECT_EQ(g.r.rtm_family, 2);
        EXPECT_EQ(g.r.rtm_dst_len, 32);
        EXPECT_EQ(g.r.rtm_type, r.type);
        EXPECT_EQ(g.r.rtm_table, r.table);
        // The cloned flag marks an answer made for this one destination, which is why the length
        // above is 32 and not the 16 of the route added for 10.30.0.0.
        EXPECT_TRUE(g.r.rtm_flags & RTM_F_CLONED);
        EXPECT_EQ(u32_of(find(g.attrs, RTA_TABLE)), r.table);
        EXPECT_EQ(u32_of(find(g.attrs, RTA_DST)), r.dst);
        // Index 1 is the loopback device, where local routes live.
        int want_dev = r.type == RTN_LOCAL ? 1 : eth->ifindex;
        EXPECT_EQ(u32_of(find(g.attrs, RTA_OIF)), u32(want_dev));
        // For a local destination the preferred source is the destination itself; for the unicast
        // route it is the address of eth0.
        EXPECT_EQ(u32_of(find(g.attrs, RTA_PREFSRC)), r.type == RTN_LOCAL ? r.dst : A(10, 1, 0, 1));
        EXPECT_NE(find(g.attrs, RTA_CACHEINFO), nullptr);
    }
}

TEST_F(route_env, a_fib_match_route_get_answers_with_the_matched_route)
{
    ASSERT_EQ(route_add(A(10, 30, 0, 0), 16, eth), 0);
    u32 dst = A(10, 30, 7, 9);
    // With the FIB-match flag the answer describes the table entry itself and not a route made for
    // the destination. Hence the prefix, its length and its protocol below are those given to
    // route_add.
    got_route g = ask(fd, getroute(RTM_F_FIB_MATCH, attr(RTA_DST, bytes_of(&dst, 4))));
    ASSERT_EQ(g.err, 0) << g.msg;
    EXPECT_EQ(g.r.rtm_dst_len, 16) << "the route's own prefix, not the destination";
    EXPECT_EQ(g.r.rtm_type, RTN_UNICAST);
    EXPECT_EQ(g.r.rtm_protocol, RTPROT_STATIC);
    EXPECT_FALSE(g.r.rtm_flags & RTM_F_CLONED);
    EXPECT_EQ(u32_of(find(g.attrs, RTA_DST)), A(10, 30, 0, 0));
    EXPECT_EQ(u32_of(find(g.attrs, RTA_OIF)), u32(eth->ifindex));
    u32 none = A(10, 50, 0, 1);
    EXPECT_EQ(ask(fd, getroute(RTM_F_FIB_MATCH, attr(RTA_DST, bytes_of(&none, 4)))).err, -ENETUNREACH);
}

TEST_F(route_env, route_get_behind_an_exception_reports_its_mtu_and_lifetime)
{
    const u32 me = A(10, 1, 0, 1), dst = A(10, 1, 0, 2);
    skbuff *q = quoted(me, dst);
    // 1280 lies between the floor of 552 and the device's 1500, so it is stored unchanged.
    ipv4_update_pmtu(q, &init_net, 1280, 0, 17);
    kfree_skb(q);
    got_route g = ask(fd, getroute(0, attr(RTA_DST, bytes_of(&dst, 4))));
    ASSERT_EQ(g.err, 0);
    const attribute *mx = find(g.attrs, RTA_METRICS);
    ASSERT_NE(mx, nullptr);
    // Metrics are nested: the attribute's payload is itself a list of attributes, with the MTU as
    // one of them.
    std::vector<attribute> m = parse_attrs(mx->payload);
    EXPECT_EQ(u32_of(find(m, vorel::RTAX_MTU)), 1280u);
    const attribute *ci = find(g.attrs, RTA_CACHEINFO);
    ASSERT_NE(ci, nullptr);
    ASSERT_EQ(ci->payload.size(), 32u);
    u32 words[8];
    std::memcpy(words, ci->payload.data(), 32);
    // The third of the eight 32-bit words is the remaining lifetime in user clock ticks, not
    // jiffies, so the bounds are converted too. At 100 ticks a second it must be above 59900 and
    // at most 60000.
    long clock_per_sec = jiffies_to_clock_t(HZ);
    EXPECT_GT(long(words[2]), 599 * clock_per_sec) << "the remaining lifetime";
    EXPECT_LE(long(words[2]), 600 * clock_per_sec);
}

TEST_F(route_env, a_route_dump_lists_each_live_exception_after_its_route)
{
    const u32 me = A(10, 1, 0, 1), dsts[] = {A(10, 1, 0, 2), A(10, 1, 0, 3)};
    for (u32 dst : dsts) {
        skbuff *q = quoted(me, dst);
        ipv4_update_pmtu(q, &init_net, 1280, 0, 17);
        kfree_skb(q);
        // The exception lists only once a route was made from it.
        rtable *rt = output(dst);
        ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
        ip_rt_put(rt);
    }
    rtmsg req = {};
    req.rtm_family = 2;
    dump_result d = dump(fd, RTM_GETROUTE, bytes_of(&req, sizeof(req)));
    ASSERT_EQ(d.end.error, 0) << d.end.msg;
    std::vector<u32> cloned;
    int prefix_at = -1, i = 0;
    for (auto &m : d.msgs) {
        auto p = parse_msg<rtmsg>(m);
        const attribute *dst = find(p.attrs, RTA_DST);
        if (p.fixed.rtm_flags & RTM_F_CLONED) {
            ASSERT_NE(dst, nullptr);
            EXPECT_EQ(p.fixed.rtm_dst_len, 32);
            const attribute *mx = find(p.attrs, RTA_METRICS);
            ASSERT_NE(mx, nullptr);
            EXPECT_EQ(u32_of(find(parse_attrs(mx->payload), vorel::RTAX_MTU)), 1280u);
            EXPECT_GT(prefix_at, -1) << "an exception follows the route it belongs to";
            cloned.push_back(u32_of(dst));
        } else if (dst && u32_of(dst) == A(10, 1, 0, 0) && p.fixed.rtm_dst_len == 24 && p.fixed.rtm_table == RT_TABLE_MAIN) {
            prefix_at = i;
        }
        i++;
    }
    // Exceptions are kept in a hash, so their order among themselves is not fixed. Both lists are
    // sorted the same way and compared as sets.
    std::sort(cloned.begin(), cloned.end());
    std::vector<u32> want(std::begin(dsts), std::end(dsts));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cloned, want);
}

TEST_F(route_env, a_new_namespace_has_its_own_route_state)
{
    in_net([&](net *n) {
        ASSERT_NE(n->ipv4.peers, nullptr);
        EXPECT_NE(n->ipv4.peers, init_net.ipv4.peers);
        ASSERT_NE(n->ipv4.route_hdr, nullptr);
        EXPECT_NE(n->ipv4.route_hdr, init_net.ipv4.route_hdr);
        EXPECT_EQ(n->ipv4.ip_rt_min_pmtu, 552);
        EXPECT_EQ(n->ipv4.ip_rt_mtu_expires, int(600 * HZ));
        EXPECT_EQ(n->ipv4.ip_rt_min_advmss, 256);
        EXPECT_EQ(rt_genid_ipv4(n), 0);
        EXPECT_EQ(fnhe_genid(n), 0);
        // Its "flush" flushes it alone.
        const ctl_table *flush = nullptr;
        for (int i = 0; i < n->ipv4.route_hdr->table_size; i++)
            if (!std::strcmp(n->ipv4.route_hdr->table[i].procname, "flush"))
                flush = &n->ipv4.route_hdr->table[i];
        ASSERT_NE(flush, nullptr);
        int init_gen = rt_genid_ipv4(&init_net);
        // The handler is given a length of 2, the digit and the newline, without the terminating
        // zero.
        char buf[4] = "1\n";
        size_t len = 2;
        loff_t pos = 0;
        // The entry comes from the new namespace's own table, and through it the handler finds
        // which generation to raise: this one goes from 0 to 1 while that of init_net stays put.
        EXPECT_EQ(flush->proc_handler(flush, 1, buf, &len, &pos), 0);
        EXPECT_EQ(rt_genid_ipv4(n), 1);
        EXPECT_EQ(rt_genid_ipv4(&init_net), init_gen);
        rcu_read_lock();
        EXPECT_NE(inet_getpeer_v4(n->ipv4.peers, A(10, 9, 9, 9)), nullptr);
        rcu_read_unlock();
    });
}

TEST_F(route_env, namespace_route_settings)
{
    ctl_table_header *h = init_net.ipv4.route_hdr;
    ASSERT_NE(h, nullptr);
    auto entry = [&](const char *name) -> const ctl_table * {
        for (int i = 0; i < h->table_size; i++)
            if (!std::strcmp(h->table[i].procname, name))
                return &h->table[i];
        ADD_FAILURE() << name;
        return nullptr;
    };
    // Calls the handler as a write to the setting's file would, and returns its error. The
    // terminating zero is not counted in the length, and the text must fit into the 64-byte
    // buffer.
    auto write = [](const ctl_table *t, const char *text) {
        char buf[64];
        size_t len = std::strlen(text);
        std::memcpy(buf, text, len);
        loff_t pos = 0;
        return t->proc_handler(t, 1, buf, &len, &pos);
    };
    EXPECT_EQ(init_net.ipv4.ip_rt_min_pmtu, 552);
    EXPECT_EQ(init_net.ipv4.ip_rt_mtu_expires, int(600 * HZ));
    EXPECT_EQ(init_net.ipv4.ip_rt_min_advmss, 256);
    // 68 is the smallest MTU IPv4 allows, so 67 is just out of range and 68 just within. A refused
    // write must leave the old value in place.
    EXPECT_EQ(write(entry("min_pmtu"), "67\n"), -EINVAL);
    EXPECT_EQ(init_net.ipv4.ip_rt_min_pmtu, 552);
    EXPECT_EQ(write(entry("min_pmtu"), "68\n"), 0);
    EXPECT_EQ(init_net.ipv4.ip_rt_min_pmtu, 68);
    EXPECT_EQ(write(entry("mtu_expires"), "-5\n"), -EINVAL);
    EXPECT_EQ(init_net.ipv4.ip_rt_mtu_expires, int(600 * HZ));
    EXPECT_EQ(write(entry("mtu_expires"), "30\n"), 0);
    // The setting is written in seconds but stored in jiffies, so 30 becomes 30 * HZ.
    EXPECT_EQ(init_net.ipv4.ip_rt_mtu_expires, int(30 * HZ));
    // Reading "flush" fails; writing it invalidates routes and exceptions.
    const ctl_table *flush = entry("flush");
    char buf[16];
    size_t len = sizeof(buf);
    loff_t pos = 0;
    EXPECT_EQ(flush->proc_handler(flush, 0, buf, &len, &pos), -EINVAL);
    // Routes and exceptions have separate generation counters. Both are read before the write, and
    // the route is also taken before it, so its failing check afterwards is due to this flush.
    int genid = rt_genid_ipv4(&init_net), fgen = fnhe_genid(&init_net);
    rtable *rt = output(A(10, 1, 0, 2));
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(write(flush, "1\n"), 0);
    EXPECT_EQ(rt_genid_ipv4(&init_net), genid + 1);
    EXPECT_EQ(fnhe_genid(&init_net), fgen + 1);
    EXPECT_EQ(ipv4_dst_check(&rt->dst, 0), nullptr);
    ip_rt_put(rt);
}

} // namespace
