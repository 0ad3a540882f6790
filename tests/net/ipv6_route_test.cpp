// IPv6 route lookups on test links: the round-robin among default routes whose gateways are
// unknown, gateways whose neighbour entry failed, forwarding without the reachability
// requirement, clones for flows with a known nexthop, per-processor copies and their validity
// after tree changes, an output interface no route uses, the multipath hash of an ICMPv6 error
// and the choice among multipath siblings; then the IPv6 destination operations: the advertised
// MSS, the MTU, the link-failure serial, the reject entries' counters, the blackhole copy and
// the ICMPv6 entries.
// The helpers that call the C library unqualified come before the kernel headers.
#include "net/unix_env.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"
#include "net/nl_env.h"
#include "net/ipv4_env.h"
#include "net/ipv6_env.h"
#include "net/neigh_env.h"
#include "net/testlink.h"

#include <vorel/err.h>
#include <vorel/neighbour.h>
#include <vorel/skbuff.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using namespace ipv6_test;

// A test link whose end "a" is in n (the other end in the initial namespace).
struct link_in {
    // The link is created and destroyed with the object. Tests declare it inside the in_net
    // callback and delete their routes before the scope ends, so it is gone before the callback
    // returns.
    testlink::link l;
    explicit link_in(net *n, const char *a, const char *b) { EXPECT_EQ(testlink::create(l, n, a, &init_net, b), 0); }
    ~link_in() { testlink::destroy(l); }
};

// A neighbour table of family 10 (16-byte keys) published as the ND table for one test.
struct nd_table_fixture {
    // Neighbour states can be set by hand with this table, which is what the reachability tests
    // need. It is installed in a slot shared by the whole kernel, so just one such object may
    // exist at a time, and the destructor must run to empty the slot.
    neigh_table tbl = {};
    static u32 hash(const void *pkey, const net_device *dev, u32 *rnd)
    {
        // The 16-byte key is copied into words, so the hash does not depend on the key's
        // alignment. The device is mixed in because the same link-local address can exist on
        // several links.
        u32 k[4];
        std::memcpy(k, pkey, 16);
        return (k[0] ^ k[1] ^ k[2] ^ k[3] ^ u32(reinterpret_cast<uintptr_t>(dev))) * rnd[0];
    }
    static bool key_eq(const neighbour *n, const void *pkey) { return !std::memcmp(n->primary_key, pkey, 16); }
    nd_table_fixture()
    {
        tbl.family = 10;
        tbl.key_len = 16;
        tbl.hash = hash;
        tbl.key_eq = key_eq;
        tbl.constructor = neigh_test::test_constructor;
        tbl.id = "test_nd_cache";
        std::memcpy(tbl.parms.data, neigh_test::default_parms, sizeof(neigh_test::default_parms));
        // The defaults copied above are overwritten for this one value, so this assignment must
        // follow the memcpy.
        tbl.parms.reachable_time = 30000;
        tbl.gc_interval = 30000;
        tbl.gc_thresh1 = 128;
        tbl.gc_thresh2 = 512;
        tbl.gc_thresh3 = 1024;
        neigh_table_init(NEIGH_ND_TABLE, &tbl);
    }
    ~nd_table_fixture() { neigh_table_clear(NEIGH_ND_TABLE, &tbl); }
    neighbour *entry(const char *addr, net_device *dev, u8 state)
    {
        in6_addr a = a6(addr);
        // The last argument asks for a reference, which the caller gives back with neigh_release.
        neighbour *n = __neigh_create(&tbl, &a, dev, true);
        EXPECT_FALSE(IS_ERR_OR_NULL(n));
        // The state is written directly, past the table's own state changes. The entry thus shows
        // the wanted state at once without any probe being sent.
        n->nud_state = state;
        return n;
    }
};

rt6_info *dst_rt(dst_entry *d) { return container_of(d, rt6_info, dst); }

bool addr_is(const in6_addr &a, const char *text)
{
    in6_addr b = a6(text);
    return ipv6_addr_equal(&a, &b);
}

// An oif of 0 leaves the interface open. The entry returned carries a reference for the caller to
// release, and this holds for the null entry too.
dst_entry *output(net *n, const char *dst, int oif = 0, u8 flags = 0)
{
    flowi6 fl6 = {};
    fl6.daddr = a6(dst);
    fl6.flowi6_oif = oif;
    fl6.flowi6_flags = flags;
    return ip6_route_output(n, nullptr, &fl6);
}

// This leads from a copy or clone back to the route it was made from. Once that route is deleted
// the field is null.
fib6_info *origin(dst_entry *d) { return dst_rt(d)->from; }

TEST_F(ipv6_env, two_defaults_with_unknown_gateways_alternate_under_the_reachability_requirement)
{
    in_net([](net *n) {
        link_in li(n, "v6rr0", "v6rr1");
        net_device *dev = li.l.a;
        // Both routes have the same destination and metric but are marked as learned from router
        // advertisements. The check for zero siblings below confirms that they stay two separate
        // routes instead of joining into one multipath route.
        fib6_info *r1 = mkroute(n, "::", 0, 1024, dev, "fe80::1", RTF_UP | RTF_ADDRCONF | RTF_DEFAULT);
        fib6_info *r2 = mkroute(n, "::", 0, 1024, dev, "fe80::2", RTF_UP | RTF_ADDRCONF | RTF_DEFAULT);
        ASSERT_EQ(add(n, r1), 0);
        ASSERT_EQ(add(n, r2), 0);
        EXPECT_EQ(r1->fib6_nsiblings, 0u);
        std::vector<fib6_info *> got;
        for (int i = 0; i < 4; i++)
            got.push_back(lookup_route(n, "2001:db8::1", 0, RT6_LOOKUP_REACHABLE));
        // No neighbour entry exists for either gateway, so neither is known to be reachable. Each
        // lookup that wants a reachable one passes the turn on, which gives both gateways a chance
        // to be probed.
        EXPECT_EQ(got, (std::vector<fib6_info *>{r1, r2, r1, r2}));
        // Without the requirement nothing asks for a turn.
        got.clear();
        for (int i = 0; i < 3; i++)
            got.push_back(lookup_route(n, "2001:db8::1"));
        EXPECT_TRUE(got[0] == got[1] && got[1] == got[2]);
        for (fib6_info *r : {r1, r2}) {
            EXPECT_EQ(del(n, r), 0);
            fib6_info_release(r);
        }
    });
}

TEST_F(ipv6_env, a_failed_gateway_is_skipped_and_when_all_fail_the_lookup_climbs_and_retries_without_reachability)
{
    // Declared outside in_net, the table is still installed while the namespace and its devices
    // are in use, and is removed after them.
    nd_table_fixture nd;
    in_net([&](net *n) {
        link_in li(n, "v6nf0", "v6nf1");
        net_device *dev = li.l.a;
        fib6_info *d1 = mkroute(n, "::", 0, 1024, dev, "fe80::1", RTF_UP | RTF_ADDRCONF | RTF_DEFAULT);
        fib6_info *d2 = mkroute(n, "::", 0, 1024, dev, "fe80::2", RTF_UP | RTF_ADDRCONF | RTF_DEFAULT);
        fib6_info *addrconf_rt = mkroute(n, "2001:db8::", 32, 1024, dev, "fe80::3", RTF_UP | RTF_ADDRCONF);
        for (fib6_info *r : {d1, d2, addrconf_rt})
            ASSERT_EQ(add(n, r), 0);
        neighbour *n1 = nd.entry("fe80::1", dev, NUD_FAILED);
        neighbour *n2 = nd.entry("fe80::2", dev, NUD_REACHABLE);
        neighbour *n3 = nd.entry("fe80::3", dev, NUD_FAILED);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(lookup_route(n, "2001:db9::1", 0, RT6_LOOKUP_REACHABLE), d2) << "the failed gateway is skipped";
        EXPECT_EQ(lookup_route(n, "2001:db8::1", 0, RT6_LOOKUP_REACHABLE), d2)
            << "the prefix's only gateway failed: the lookup climbs to the defaults";
        // Without the requirement the longest prefix wins regardless of its gateway's state.
        EXPECT_EQ(lookup_route(n, "2001:db8::1"), addrconf_rt);
        // The output path asks for reachability unless the namespace forwards.
        dst_entry *d = output(n, "2001:db8::1");
        EXPECT_EQ(d->error, 0);
        EXPECT_EQ(origin(d), d2) << "not forwarding: the failed gateway is avoided";
        dst_release(d);
        // The setting is changed in this namespace and reset below, since the later lookups expect
        // the other behaviour.
        n->ipv6.devconf_all->forwarding = 1;
        d = output(n, "2001:db8::1");
        EXPECT_EQ(origin(d), addrconf_rt) << "forwarding: no reachability requirement";
        dst_release(d);
        n->ipv6.devconf_all->forwarding = 0;
        // Stale is still valid.
        n3->nud_state = NUD_STALE;
        EXPECT_EQ(lookup_route(n, "2001:db8::1", 0, RT6_LOOKUP_REACHABLE), addrconf_rt);
        n3->nud_state = NUD_FAILED;
        // Now all three gateways have failed. A lookup that insisted on reachability would find
        // nothing, so it falls back to one of the defaults; which of them is left open.
        n2->nud_state = NUD_FAILED;
        fib6_info *any = lookup_route(n, "2001:db9::1", 0, RT6_LOOKUP_REACHABLE);
        EXPECT_TRUE(any == d1 || any == d2) << "every route failed: retried without the requirement";

        for (neighbour *x : {n1, n2, n3})
            neigh_release(x);
        for (fib6_info *r : {d1, d2, addrconf_rt}) {
            EXPECT_EQ(del(n, r), 0);
            fib6_info_release(r);
        }
        // The table still holds entries tied to the device. They are dropped here, after the
        // test's own references, so that the link can be destroyed at the end of the scope.
        neigh_ifdown(&nd.tbl, dev);
    });
}

TEST_F(ipv6_env, output_entries_are_per_processor_copies_clones_for_known_nexthops_and_the_null_entry_for_an_unused_interface)
{
    in_net([](net *n) {
        link_in li(n, "v6pc0", "v6pc1");
        testdev::config cfg;
        net_device *other = add_dev(n, cfg, "v6pc2");
        ASSERT_NE(other, nullptr);
        net_device *dev = li.l.a;
        fib6_info *r = mkroute(n, "2001:db8:1::", 64, 1024, dev);
        ASSERT_EQ(add(n, r), 0);

        dst_entry *a = output(n, "2001:db8:1::5");
        dst_entry *b = output(n, "2001:db8:1::6");
        // The destinations differ but the nexthop is the same, and the copy belongs to the nexthop
        // on this processor. The lookup therefore returns the same object twice.
        EXPECT_EQ(a, b) << "one copy for the nexthop";
        EXPECT_TRUE(dst_rt(a)->rt6i_flags & RTF_PCPU);
        EXPECT_EQ(a->dev, dev);
        EXPECT_EQ(origin(a), r);
        u32 cookie = rt6_get_cookie(dst_rt(a));
        // The cookie is the serial number of the tree node at the time of the lookup. check
        // compares it with the node's current number, which is how a cached entry notices that the
        // tree has changed.
        EXPECT_EQ(cookie, u32(r->fib6_node->fn_sernum));
        EXPECT_EQ(a->ops->check(a, cookie), a);
        dst_release(b);

        // A flow with a known nexthop on a link route: a clone of its own at every lookup.
        dst_entry *c1 = output(n, "2001:db8:1::7", 0, FLOWI_FLAG_KNOWN_NH);
        dst_entry *c2 = output(n, "2001:db8:1::7", 0, FLOWI_FLAG_KNOWN_NH);
        // The clones carry the exact destination as a /128 and cannot be shared between flows. As
        // they are not stored with the nexthop, the uncached list is what keeps track of them.
        EXPECT_NE(c1, c2);
        for (dst_entry *c : {c1, c2}) {
            rt6_info *rt = dst_rt(c);
            EXPECT_TRUE(rt->rt6i_flags & RTF_CACHE);
            EXPECT_FALSE(rt->rt6i_flags & RTF_PCPU);
            EXPECT_EQ(rt->rt6i_dst.plen, 128);
            EXPECT_TRUE(addr_is(rt->rt6i_dst.addr, "2001:db8:1::7"));
            EXPECT_FALSE(list_empty(&c->rt_uncached)) << "on the uncached list";
        }
        dst_release(c1);
        dst_release(c2);

        // Bound to an interface no route uses: the null entry.
        dst_entry *none = output(n, "2001:db8:1::5", other->ifindex);
        EXPECT_EQ(none, &n->ipv6.ip6_null_entry->dst);
        EXPECT_EQ(none->error, -ENETUNREACH);
        dst_release(none);
        EXPECT_EQ(output(n, "2001:db8:1::5", dev->ifindex), a) << "bound to the route's interface";
        dst_release(a);

        // A tree change below the route's node makes the cookie stale; deletion makes the
        // entry's origin leave the tree.
        fib6_info *more = mkroute(n, "2001:db8:1::", 80, 1024, dev);
        ASSERT_EQ(add(n, more), 0);
        // Adding the /80 gave the node above it a new serial number, so the old cookie no longer
        // matches. The route behind the copy is unchanged, and a fresh cookie is accepted on the
        // next line.
        EXPECT_EQ(a->ops->check(a, cookie), nullptr);
        EXPECT_EQ(a->ops->check(a, rt6_get_cookie(dst_rt(a))), a);
        EXPECT_EQ(del(n, r), 0);
        EXPECT_EQ(dst_rt(a)->from, nullptr) << "the purge took the copy's origin";
        EXPECT_EQ(a->ops->check(a, cookie), nullptr);
        // The fifth group is 1, while the remaining /80 covers addresses whose fifth group is 0.
        // With the /64 deleted nothing matches any more.
        dst_entry *after = output(n, "2001:db8:1:0:1::5"); // outside the /80
        EXPECT_EQ(after, &n->ipv6.ip6_null_entry->dst);
        dst_release(after);
        EXPECT_EQ(del(n, more), 0);
        fib6_info_release(r);
        fib6_info_release(more);
        remove_dev(other);
    });
}

// An IPv6 packet: outer header src -> dst with next header nh, then payload.
skbuff *ipv6_packet(const char *src, const char *dst, u8 nh, const std::vector<u8> &payload, u32 flowlabel = 0)
{
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    // 256 bytes less 16 of headroom and 40 of header leave 200 for the payload; the largest used
    // in this file is 48.
    skb_reserve(skb, 16);
    skb_reset_network_header(skb);
    u8 *h = __skb_put(skb, 40);
    std::memset(h, 0, 40);
    h[0] = 0x60 | u8(flowlabel >> 24 & 0);
    // The 20-bit label is spread over three bytes: 0x12345 becomes 0x01, 0x23, 0x45.
    h[1] = u8(flowlabel >> 16 & 0x0f);
    h[2] = u8(flowlabel >> 8);
    h[3] = u8(flowlabel);
    h[4] = u8(payload.size() >> 8);
    h[5] = u8(payload.size());
    h[6] = nh;
    h[7] = 64;
    in6_addr s = a6(src), d = a6(dst);
    std::memcpy(h + 8, s.s6_addr, 16);
    std::memcpy(h + 24, d.s6_addr, 16);
    if (!payload.empty())
        std::memcpy(__skb_put(skb, unsigned(payload.size())), payload.data(), payload.size());
    return skb;
}

// Just the fields that a flow is made of are filled in. The length and hop limit stay 0, since
// this header is quoted inside an ICMPv6 message and is read for its flow alone.
std::vector<u8> ipv6_header_bytes(const char *src, const char *dst, u8 nh, u32 flowlabel)
{
    std::vector<u8> v(40, 0);
    v[0] = 0x60;
    v[1] = u8(flowlabel >> 16 & 0x0f);
    v[2] = u8(flowlabel >> 8);
    v[3] = u8(flowlabel);
    v[6] = nh;
    in6_addr s = a6(src), d = a6(dst);
    std::memcpy(&v[8], s.s6_addr, 16);
    std::memcpy(&v[24], d.s6_addr, 16);
    return v;
}

TEST_F(ipv6_env, an_icmpv6_error_hashes_on_the_packet_it_carries_under_the_layer3_policy)
{
    // The packets below need the buffer caches, which have to exist before the first allocation.
    skb_test::ensure_skb_caches();
    in_net([](net *n) {
        flowi6 inner = {};
        inner.saddr = a6("2001:db8::10");
        inner.daddr = a6("2001:db8::20");
        inner.flowlabel = cpu_to_be32(0x12345).raw;
        inner.flowi6_proto = 17;
        // The hash of the flow itself is the reference value. The error that quotes this flow must
        // give the same one, so that it takes the same path as the packets it is about.
        u32 want = rt6_multipath_hash(n, &inner, nullptr, nullptr);
        EXPECT_EQ(want >> 31, 0u) << "31 bits";

        // Packet too big (type 2) quoting the packet of the flow.
        std::vector<u8> icmp = {2, 0, 0, 0, 0, 0, 5, 0};
        std::vector<u8> quoted = ipv6_header_bytes("2001:db8::10", "2001:db8::20", 17, 0x12345);
        icmp.insert(icmp.end(), quoted.begin(), quoted.end());
        skbuff *err = ipv6_packet("2001:db8::99", "2001:db8::10", 58, icmp);
        flowi6 unused = {};
        // The flow passed in is all zeros: when a packet is given, the hash comes from the packet.
        // The outer addresses differ from the quoted ones, so a match shows that the inner header
        // was used.
        EXPECT_EQ(rt6_multipath_hash(n, &unused, err, nullptr), want);

        // An echo request hashes on its own header.
        std::vector<u8> echo = {128, 0, 0, 0, 0, 1, 0, 1};
        echo.insert(echo.end(), quoted.begin(), quoted.end());
        skbuff *ping = ipv6_packet("2001:db8::99", "2001:db8::10", 58, echo);
        flowi6 outer = {};
        outer.saddr = a6("2001:db8::99");
        outer.daddr = a6("2001:db8::10");
        outer.flowi6_proto = 58;
        EXPECT_EQ(rt6_multipath_hash(n, &unused, ping, nullptr), rt6_multipath_hash(n, &outer, nullptr, nullptr));
        EXPECT_NE(rt6_multipath_hash(n, &unused, ping, nullptr), want);

        // Custom fields: none of the outer ones selected gives 0 without a packet.
        n->ipv6.sysctl.multipath_hash_policy = 3;
        n->ipv6.sysctl.multipath_hash_fields = 0x40;
        EXPECT_EQ(rt6_multipath_hash(n, &inner, nullptr, nullptr), 0u);
        // With the destination as the single selected field, two flows that differ in their source
        // alone must hash the same.
        n->ipv6.sysctl.multipath_hash_fields = 0x2;
        flowi6 other_src = inner;
        other_src.saddr = a6("2001:db8::11");
        EXPECT_EQ(rt6_multipath_hash(n, &inner, nullptr, nullptr), rt6_multipath_hash(n, &other_src, nullptr, nullptr))
            << "only the destination counts";
        // A policy number that is not known gives 0 instead of falling back to one of the others.
        n->ipv6.sysctl.multipath_hash_policy = 9;
        EXPECT_EQ(rt6_multipath_hash(n, &inner, nullptr, nullptr), 0u);
        n->ipv6.sysctl.multipath_hash_policy = 0;
        n->ipv6.sysctl.multipath_hash_fields = 7;
        kfree_skb(err);
        kfree_skb(ping);
    });
}

TEST_F(ipv6_env, the_flow_hash_picks_a_multipath_sibling_by_its_range)
{
    in_net([](net *n) {
        link_in li(n, "v6mp0", "v6mp1");
        net_device *dev = li.l.a;
        fib6_info *g[3];
        const char *gw[3] = {"fe80::1", "fe80::2", "fe80::3"};
        for (int i = 0; i < 3; i++) {
            // The same prefix and metric with different gateways make these three one multipath
            // route of equal weights.
            g[i] = mkroute(n, "2001:db8::", 32, 1024, dev, gw[i]);
            ASSERT_EQ(add(n, g[i]), 0);
        }
        // The 31-bit hash range is cut into three nearly equal parts. 0x80000000 / 3 is about
        // 0x2aaaaaab, so the first part ends at 0x2aaaaaaa and the second at 0x55555554. The cases
        // test both sides of each border and the top of the range.
        struct {
            u32 hash;
            int want;
        } cases[] = {{1, 0}, {0x2aaaaaaa, 0}, {0x2aaaaaab, 1}, {0x55555554, 1}, {0x55555555, 2}, {0x7fffffff, 2}};
        for (auto &c : cases) {
            flowi6 fl6 = {};
            fl6.daddr = a6("2001:db8::1");
            fl6.mp_hash = c.hash;
            fib6_result res = {};
            // The lookup finds the route as a whole, and fib6_select_path then replaces the result
            // with the sibling whose range holds the hash. Route and nexthop must change together,
            // so both are checked.
            fib6_lookup(n, 0, &fl6, &res, 0);
            fib6_select_path(n, &res, &fl6, 0, false, nullptr, 0);
            EXPECT_EQ(res.f6i, g[c.want]) << std::hex << c.hash;
            EXPECT_EQ(res.nh, g[c.want]->fib6_nh);
        }
        for (fib6_info *r : g) {
            EXPECT_EQ(del(n, r), 0);
            fib6_info_release(r);
        }
    });
}

TEST_F(ipv6_env, the_advertised_mss_is_the_mtu_less_sixty_between_the_floor_and_the_largest_payload)
{
    in_net([](net *n) {
        // Sixty bytes are the IPv6 and TCP headers. 1000 - 60 = 940 is raised to 1220, the value
        // for the minimum MTU of 1280. 65575 gives 65515, the largest segment that fits a
        // 65535-byte payload with its TCP header; one byte more and 65535 is returned, meaning no
        // limit of its own.
        struct {
            u32 mtu;
            unsigned want;
        } cases[] = {{1280, 1220}, {1000, 1220}, {1500, 1440}, {65575, 65515}, {65576, 65535}, {100000, 65535}};
        for (auto &c : cases) {
            rt6_info *rt = ip6_dst_alloc(n, n->loopback_dev, 0);
            ASSERT_NE(rt, nullptr);
            dst_metric_set(&rt->dst, 2, c.mtu); // the MTU metric
            EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), c.mtu);
            EXPECT_EQ(rt->dst.ops->default_advmss(&rt->dst), c.want) << c.mtu;
            dst_release(&rt->dst);
        }
        // Without a metric: the device's IPv6 MTU ("lo": 65536), or 1280 without IPv6 state (a
        // device registered below 1280 has none).
        rt6_info *rt = ip6_dst_alloc(n, n->loopback_dev, 0);
        EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), 65536u);
        dst_release(&rt->dst);
        testdev::config cfg;
        net_device *small = testdev::alloc(cfg, "v6mss0");
        ASSERT_NE(small, nullptr);
        small->net = n;
        // The MTU must be set before registration, because that is when the device gets IPv6 state
        // or not. 1279 is one below the smallest MTU IPv6 allows.
        small->mtu = 1279;
        ASSERT_EQ(testdev::register_locked(small), 0);
        EXPECT_EQ(__in6_dev_get(small), nullptr);
        rt = ip6_dst_alloc(n, small, 0);
        EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), 1280u) << "a device without IPv6 state";
        dst_release(&rt->dst);
        // Released entries are freed after a grace period and refer to the device until then.
        // Waiting here lets the device be removed without such entries left.
        rcu_barrier();
        remove_dev(small);
        rcu_barrier();
    });
}

TEST_F(ipv6_env, a_link_failure_on_a_default_route_marks_its_node_so_every_copy_revalidates)
{
    skb_test::ensure_skb_caches();
    in_net([](net *n) {
        link_in li(n, "v6lf0", "v6lf1");
        fib6_info *d = mkroute(n, "::", 0, 1024, li.l.a, "fe80::1", RTF_UP | RTF_ADDRCONF | RTF_DEFAULT);
        ASSERT_EQ(add(n, d), 0);
        dst_entry *dst = output(n, "2001:db8::1");
        // The entry must come from the default route for this test to mean anything, since the
        // failure is recorded on the node of the route it was copied from.
        ASSERT_EQ(origin(dst), d);
        u32 cookie = rt6_get_cookie(dst_rt(dst));
        EXPECT_EQ(dst->ops->check(dst, cookie), dst);
        skbuff *skb = ipv6_packet("2001:db8::99", "2001:db8::1", 59, {});
        // The packet takes over the reference from the lookup, so there is no separate
        // dst_release.
        skb_dst_set(skb, dst);
        dst->ops->link_failure(skb);
        // The serial number -1 matches no cookie handed out before. All entries that remember this
        // node, and not just the one that saw the failure, therefore fail their next check and are
        // looked up again.
        EXPECT_EQ(d->fib6_node->fn_sernum, -1);
        EXPECT_EQ(dst->ops->check(dst, cookie), nullptr);
        kfree_skb(skb); // drops the entry
        EXPECT_EQ(del(n, d), 0);
        fib6_info_release(d);
    });
}

TEST_F(ipv6_env, packets_routed_to_the_null_entry_are_dropped_and_counted)
{
    skb_test::ensure_skb_caches();
    in_net([](net *n) {
        // The counters are kept per processor, so they are summed here, with the offset of the
        // sync field telling the reader how to get consistent 64-bit values.
        auto count = [n](int f) { return snmp_fold_field64(n->ipv6.mib.ipv6, f, offsetof(ipstats_mib, syncp)); };
        u64 in0 = count(IPSTATS_MIB_INNOROUTES), addr0 = count(IPSTATS_MIB_INADDRERRORS),
            out0 = count(IPSTATS_MIB_OUTNOROUTES);
        dst_entry *null = &n->ipv6.ip6_null_entry->dst;
        struct {
            const char *dst;
            bool input;
            int field;
        } cases[] = {
            {"2001:db8::1", true, IPSTATS_MIB_INNOROUTES},
            {"::", true, IPSTATS_MIB_INADDRERRORS},
            {"2001:db8::1", false, IPSTATS_MIB_OUTNOROUTES},
        };
        for (auto &c : cases) {
            skbuff *skb = ipv6_packet("2001:db8::99", c.dst, 59, {});
            // ipv6_packet leaves the device unset, and the input cases need one as the place where
            // the packet arrived.
            skb->dev = n->loopback_dev;
            skb->iif = n->loopback_dev->ifindex;
            // The null entry belongs to the namespace. Without a reference taken, freeing the
            // packet leaves the entry's count alone.
            skb_dst_set_noref(skb, null);
            // Both handlers take the packet and report 0, although it was dropped.
            EXPECT_EQ(c.input ? null->input(skb) : null->output(n, nullptr, skb), 0);
        }
        EXPECT_EQ(count(IPSTATS_MIB_INNOROUTES), in0 + 1);
        EXPECT_EQ(count(IPSTATS_MIB_INADDRERRORS), addr0 + 1);
        EXPECT_EQ(count(IPSTATS_MIB_OUTNOROUTES), out0 + 1);
    });
}

TEST_F(ipv6_env, a_blackhole_copy_discards_and_an_icmp_entry_needs_the_device_ipv6_state)
{
    in_net([](net *n) {
        link_in li(n, "v6bh0", "v6bh1");
        fib6_info *r = mkroute(n, "2001:db8::", 32, 1024, li.l.a, "fe80::1");
        ASSERT_EQ(add(n, r), 0);
        dst_entry *d = output(n, "2001:db8::1");
        // ip6_blackhole_route uses up one reference to the original. The extra one keeps d valid
        // until its own release below.
        dst_hold(d);
        dst_entry *bh = ip6_blackhole_route(n, d);
        ASSERT_FALSE(IS_ERR(bh));
        EXPECT_EQ(bh->input, dst_discard);
        EXPECT_EQ(bh->output, dst_discard_out);
        // An entry marked dead has to be checked again before each use, so a socket that cached
        // the copy does not keep it for good.
        EXPECT_EQ(bh->obsolete, DST_OBSOLETE_DEAD);
        EXPECT_EQ(bh->dev, n->loopback_dev);
        // The original is a per-processor copy. Its mark must not be carried over, because the
        // blackhole entry is a separate object with a lifetime of its own.
        EXPECT_EQ(dst_rt(bh)->rt6i_flags, u32(RTF_UP | RTF_GATEWAY)) << "without the per-processor mark";
        EXPECT_TRUE(addr_is(dst_rt(bh)->rt6i_gateway, "fe80::1"));
        dst_release(bh);
        dst_release(d);
        flowi6 fl6 = {};
        fl6.daddr = a6("ff02::1");
        testdev::config cfg;
        net_device *small = testdev::alloc(cfg, "v6bh2");
        ASSERT_NE(small, nullptr);
        small->net = n;
        small->mtu = 1279;
        ASSERT_EQ(testdev::register_locked(small), 0);
        // The failure is encoded in the pointer, so there is no entry to release before the device
        // is removed.
        EXPECT_EQ(PTR_ERR(icmp6_dst_alloc(small, &fl6)), -ENODEV) << "the device has no IPv6 state";
        remove_dev(small);
        EXPECT_EQ(del(n, r), 0);
        fib6_info_release(r);
        // Freeing of the released entries is still pending at this point. The wait makes sure it
        // has finished before the callback returns.
        rcu_barrier();
    });
}

} // namespace
