// IPv6 address configuration on test devices: the device state following registration and the
// MTU, addresses unique per device with the refusals of the address checks, prefix routes
// shared by addresses of one prefix (an infinite-lifetime sibling keeps the route), source
// address selection with the default labels, the label messages, route configuration with its
// checks and multipath groups, the hash ranges of a group, and the settings' handlers.
#include <initializer_list>

#include "net/ipv6_env.h"
#include "net/rtnl_msgs.h"
#include "net/testlink.h"

#include <vorel/addrconf.h>
#include <vorel/rtnetlink.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/route.h>

namespace {

using namespace vorel;
using namespace net_test;
using namespace ipv6_test;

// Two ends of a test link, both in n.
struct pair_in {
    testlink::link l;
    // A constructor cannot use ASSERT, so a failed creation is recorded and the test goes on. The
    // object must be declared inside the namespace body, so that the destructor removes both
    // devices before the namespace goes.
    explicit pair_in(net *n, const char *a, const char *b) { EXPECT_EQ(testlink::create(l, n, a, n, b), 0); }
    ~pair_in() { testlink::destroy(l); }
};

// The outcome of an addition with the text the kernel attached to it; the text is empty when there
// was none.
struct add_result {
    int err;
    std::string msg;
};

// inet6_addr_add under RTNL with the given flags and lifetimes.
add_result add_addr(net *n, net_device *dev, const char *addr, unsigned plen, u32 flags = IFA_F_PERMANENT,
                    u32 valid = INFINITY_LIFE_TIME, u32 preferred = INFINITY_LIFE_TIME)
{
    in6_addr a = a6(addr);
    ifa6_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = plen;
    cfg.ifa_flags = flags;
    cfg.valid_lft = valid;
    cfg.preferred_lft = preferred;
    netlink_extack ext = {};
    // The address code expects the caller to hold RTNL. It is taken only around the call, so the
    // helper must not be used by a test that already holds it.
    rtnl_lock();
    int err = inet6_addr_add(n, dev, &cfg, 0, 0, &ext);
    rtnl_unlock();
    // A missing text becomes "" here, so callers can compare strings without testing for null, and
    // the result does not depend on ext after the return.
    return {err, ext.msg ? ext.msg : ""};
}

// Deletes by address and prefix length on one device, so the same address on another device stays.
// Deleting it a second time gives -EADDRNOTAVAIL.
int del_addr(net *n, net_device *dev, const char *addr, unsigned plen)
{
    in6_addr a = a6(addr);
    rtnl_lock();
    int err = inet6_addr_del(n, dev->ifindex, &a, plen, nullptr);
    rtnl_unlock();
    return err;
}

// The prefix route of pfx/plen on dev (a reference the caller drops), or null.
fib6_info *prefix_route(net *n, const char *pfx, int plen, net_device *dev)
{
    fib6_table *t = fib6_get_table(n, RT6_TABLE_MAIN);
    in6_addr a = a6(pfx);
    fib6_info *found = nullptr;
    // The tree may change during the walk; the read lock keeps its entries valid until a reference
    // has been taken. The "safe" hold fails on an entry whose count has already reached 0, and
    // such an entry is passed over. Entries with a separate nexthop object are skipped before
    // their device is asked for.
    rcu_read_lock();
    if (fib6_node *fn = fib6_locate(&t->tb6_root, &a, plen, nullptr, 0, true))
        for (fib6_info *rt = fn->leaf; rt; rt = rt->fib6_next)
            if (!rt->nh && fib6_info_nh_dev(rt) == dev && fib6_info_hold_safe(rt)) {
                found = rt;
                break;
            }
    rcu_read_unlock();
    return found;
}

// Returns the chosen source address in compressed form, or "error N" if none fits, so every
// outcome can be compared as text.
std::string saddr_for(net *n, const net_device *dev, const char *dst, unsigned prefs = 0)
{
    in6_addr d = a6(dst), s = {};
    int err = ipv6_dev_get_saddr(n, dev, &d, prefs, &s);
    if (err)
        return "error " + std::to_string(err);
    char buf[64];
    // %pI6c is a format of the kernel's own snprintf and unknown to the standard one, hence the
    // qualified call.
    vorel::snprintf(buf, sizeof(buf), "%pI6c", &s);
    return buf;
}

TEST_F(ipv6_env, a_device_gets_ipv6_state_from_1280_bytes_and_loses_it_below)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = testdev::alloc(cfg, "v6mtu0");
        ASSERT_NE(dev, nullptr);
        // Namespace and MTU are set before the registration, because the IPv6 code decides during
        // registration whether the device gets any state.
        dev->net = n;
        dev->mtu = 1279;
        // Leaves room for the change to 1500 further down, which the device's upper limit has to
        // allow.
        dev->max_mtu = 9000;
        ASSERT_EQ(testdev::register_locked(dev), 0);
        EXPECT_EQ(__in6_dev_get(dev), nullptr) << "1279 bytes: no IPv6 state";
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(dev, 1280), 0);
        // Looked up after the change to 1280 has created it. The pointer is good only until the
        // MTU drops below 1280 again.
        inet6_dev *idev = __in6_dev_get(dev);
        ASSERT_NE(idev, nullptr) << "1280 bytes: the state is made";
        EXPECT_EQ(idev->conf.mtu, 1280);
        EXPECT_EQ(dev_set_mtu(dev, 1500), 0);
        EXPECT_EQ(idev->conf.mtu, 1500) << "the settings follow the device";
        // The MTU change itself succeeds: 1279 is valid for the device, just too small for IPv6,
        // so only the IPv6 state is lost.
        EXPECT_EQ(dev_set_mtu(dev, 1279), 0);
        EXPECT_EQ(__in6_dev_get(dev), nullptr) << "below 1280 the state goes for good";
        rtnl_unlock();
        // The loopback device keeps its state and the settings directories exist.
        EXPECT_NE(__in6_dev_get(n->loopback_dev), nullptr);
        EXPECT_NE(n->ipv6.devconf_all->sysctl_header, nullptr);
        EXPECT_NE(n->ipv6.devconf_dflt->sysctl_header, nullptr);
        // The state dropped above is freed after a grace period. Waiting for the pending callbacks
        // lets them finish while the device still exists.
        rcu_barrier();
        remove_dev(dev);
    });
}

TEST_F(ipv6_env, an_address_is_unique_per_device_and_the_address_checks_refuse_with_their_texts)
{
    in_net([](net *n) {
        pair_in p(n, "v6ad0", "v6ad1");
        EXPECT_EQ(add_addr(n, p.l.a, "2001:db8::1", 64).err, 0);
        add_result again = add_addr(n, p.l.a, "2001:db8::1", 64);
        EXPECT_EQ(again.err, -EEXIST);
        EXPECT_EQ(add_addr(n, p.l.b, "2001:db8::1", 64).err, 0) << "another device may have it";
        in6_addr one = a6("2001:db8::1");
        // Still tentative (duplicate address detection runs after a random delay): present, but
        // not yet usable.
        EXPECT_TRUE(ipv6_chk_addr_and_flags(n, &one, p.l.b, false, 1, 0));
        // This check counts only addresses that are ready for use, so the tentative one is
        // refused. The check before it was given no flags to exclude and finds the same address.
        EXPECT_FALSE(ipv6_chk_addr(n, &one, p.l.b, 1));

        // Each row breaks one rule, and the text is compared as well as the code, since several
        // rows share -EADDRNOTAVAIL and would otherwise not show which check refused.
        struct {
            const char *addr;
            unsigned plen;
            u32 flags;
            int err;
            const char *msg;
        } refused[] = {
            {"::1", 128, IFA_F_PERMANENT, -EADDRNOTAVAIL, "ipv6: Cannot assign loopback address on this device"},
            {"ff02::5", 128, IFA_F_PERMANENT, -EADDRNOTAVAIL,
             "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag"},
            {"::", 64, IFA_F_PERMANENT, -EADDRNOTAVAIL, "ipv6: Invalid address"},
            {"2001:db8::9", 129, IFA_F_PERMANENT, -EINVAL, "ipv6: Invalid prefix length"},
            {"2001:db8::9", 48, IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR, -EINVAL,
             "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64"},
        };
        for (auto &c : refused) {
            // All rows use the end that already holds 2001:db8::1. None of them repeats that
            // address, so -EEXIST cannot hide the refusal that is wanted.
            add_result r = add_addr(n, p.l.a, c.addr, c.plen, c.flags);
            EXPECT_EQ(r.err, c.err) << c.addr;
            EXPECT_EQ(r.msg, c.msg) << c.addr;
        }
        // ff02::5 with the auto-join flag is accepted and its group joined until the address goes.
        inet6_dev *ia = __in6_dev_get(p.l.a);
        in6_addr g5 = a6("ff02::5");
        EXPECT_EQ(add_addr(n, p.l.a, "ff02::5", 128, IFA_F_PERMANENT | IFA_F_MCAUTOJOIN).err, 0);
        // The membership test walks the device's group list, which needs the RCU read lock.
        rcu_read_lock();
        EXPECT_TRUE(ipv6_dev_mc_joined(ia, &g5));
        rcu_read_unlock();
        // Nothing leaves the group explicitly: deleting the address has to undo the join that its
        // addition made.
        EXPECT_EQ(del_addr(n, p.l.a, "ff02::5", 128), 0);
        rcu_read_lock();
        EXPECT_FALSE(ipv6_dev_mc_joined(ia, &g5));
        rcu_read_unlock();
        EXPECT_EQ(del_addr(n, p.l.a, "2001:db8::1", 64), 0);
        EXPECT_EQ(del_addr(n, p.l.a, "2001:db8::1", 64), -EADDRNOTAVAIL);
        EXPECT_EQ(del_addr(n, p.l.b, "2001:db8::1", 64), 0);
        // Additions and deletions leave work on this queue. It is run to its end here, while the
        // devices it refers to still exist; the destructor of the pair comes next.
        flush_workqueue(addrconf_wq);
    });
}

TEST_F(ipv6_env, a_shared_prefix_route_follows_the_addresses_that_use_it)
{
    in_net([](net *n) {
        pair_in p(n, "v6pf0", "v6pf1");
        net_device *dev = p.l.a;
        // Two permanent addresses: deleting one leaves the route as it is.
        ASSERT_EQ(add_addr(n, dev, "2001:db8:1::1", 64).err, 0);
        ASSERT_EQ(add_addr(n, dev, "2001:db8:1::2", 64).err, 0);
        ASSERT_EQ(del_addr(n, dev, "2001:db8:1::1", 64), 0);
        // The lookup returns a reference, so each route found in this test is released once its
        // flags have been read.
        fib6_info *rt = prefix_route(n, "2001:db8:1::", 64, dev);
        ASSERT_NE(rt, nullptr);
        // The remaining address is permanent, so the route must not have been given an expiry by
        // the deletion of the other.
        EXPECT_FALSE(rt->fib6_flags & RTF_EXPIRES);
        fib6_info_release(rt);
        ASSERT_EQ(del_addr(n, dev, "2001:db8:1::2", 64), 0);
        // The expected result is null, so there is no reference to drop.
        EXPECT_EQ(prefix_route(n, "2001:db8:1::", 64, dev), nullptr) << "the last address takes it";

        // Finite siblings: the route expires when the longest-lived remaining one does.
        ASSERT_EQ(add_addr(n, dev, "2001:db8:2::1", 64, 0, 300, 300).err, 0);
        ASSERT_EQ(add_addr(n, dev, "2001:db8:2::2", 64, 0, 600, 600).err, 0);
        // Taken before the deletion that sets the expiry, so it is a lower limit for the clock
        // value the address code used.
        unsigned long before = jiffies;
        ASSERT_EQ(del_addr(n, dev, "2001:db8:2::1", 64), 0);
        rt = prefix_route(n, "2001:db8:2::", 64, dev);
        ASSERT_NE(rt, nullptr);
        EXPECT_TRUE(rt->fib6_flags & RTF_EXPIRES);
        // The address that stays has 600 s to live. The earliest accepted expiry is 599 s after
        // the tick noted before the deletion, which allows a second for time passed and rounding;
        // the latest is 600 s from now. The time_ macros compare correctly even when jiffies
        // wraps.
        EXPECT_TRUE(time_after_eq(rt->expires, before + 599 * HZ) && time_before_eq(rt->expires, jiffies + 600 * HZ))
            << rt->expires - before;
        fib6_info_release(rt);
        ASSERT_EQ(del_addr(n, dev, "2001:db8:2::2", 64), 0);

        // A sibling that is not permanent but whose valid lifetime is infinite needs the route
        // as long as it lives: the route stays without an expiry.
        ASSERT_EQ(add_addr(n, dev, "2001:db8:3::1", 64, 0, 300, 300).err, 0);
        // Flags of 0 with an infinite lifetime are the point of this case: a search for permanent
        // siblings by flag alone would pass this one over and let the route expire.
        ASSERT_EQ(add_addr(n, dev, "2001:db8:3::2", 64, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME).err, 0);
        ASSERT_EQ(del_addr(n, dev, "2001:db8:3::1", 64), 0);
        rt = prefix_route(n, "2001:db8:3::", 64, dev);
        ASSERT_NE(rt, nullptr);
        EXPECT_FALSE(rt->fib6_flags & RTF_EXPIRES) << "set to expire while its sibling uses it";
        fib6_info_release(rt);
        ASSERT_EQ(del_addr(n, dev, "2001:db8:3::2", 64), 0);
        flush_workqueue(addrconf_wq);
    });
}

TEST_F(ipv6_env, source_selection_follows_the_rules_and_the_default_labels)
{
    in_net([](net *n) {
        // Labels of the default policy.
        struct {
            const char *addr;
            u32 label;
        } labels[] = {{"::1", 0}, {"fd00::5", 5}, {"fc00::1", 5}, {"2001::1", 6}, {"2001:10::1", 7},
                      {"2002::1", 2}, {"3ffe::1", 12}, {"fec0::1", 11}, {"::ffff:102:304", 4}, {"::102:304", 3},
                      {"2001:db8::1", 1}, {"fe80::1", 1}};
        // The longest matching prefix decides. 2001::1 falls under a narrower entry and gets 6,
        // while 2001:db8::1 matches nothing but ::/0 and gets 1.
        for (auto &l : labels) {
            in6_addr a = a6(l.addr);
            EXPECT_EQ(ipv6_addr_label(n, &a, __ipv6_addr_type(&a), 0), l.label) << l.addr;
        }

        pair_in p(n, "v6sa0", "v6sa1");
        net_device *dev = p.l.a;
        for (const char *a : {"2001:db8::5", "fd00::5"})
            ASSERT_EQ(add_addr(n, dev, a, 64, IFA_F_PERMANENT | IFA_F_NODAD).err, 0);
        ASSERT_EQ(add_addr(n, p.l.b, "2001:db8:9::7", 64, IFA_F_PERMANENT | IFA_F_NODAD).err, 0);
        // Finishes the queued address work first, so that the selections below see the addresses
        // in their final state.
        flush_workqueue(addrconf_wq);
        // Equal scope, both preferred: the label decides (2001:db8::1 has label 1, as
        // 2001:db8::5; fd00::5 has 5).
        EXPECT_EQ(saddr_for(n, dev, "2001:db8::1"), "2001:db8::5");
        // The same two candidates with the other label: the destination fd00::1 has label 5, as
        // fd00::5 has, so the choice is reversed.
        EXPECT_EQ(saddr_for(n, dev, "fd00::1"), "fd00::5");
        // The outgoing device wins over a longer match elsewhere; without a device every
        // device counts and the longest match decides.
        EXPECT_EQ(saddr_for(n, dev, "2001:db8:9::1"), "2001:db8::5");
        // With no device given, the address on the other end takes part. It shares the first 64
        // bits with the destination, more than 2001:db8::5 does, and wins.
        EXPECT_EQ(saddr_for(n, nullptr, "2001:db8:9::1"), "2001:db8:9::7");
        // A link-local destination with a device: that device's addresses only.
        std::string ll = saddr_for(n, p.l.b, "fe80::99");
        // Either address of this end is acceptable, its global one or the link-local one, whose
        // value the test does not know; rfind at position 0 is a test for the prefix.
        EXPECT_TRUE(ll == "2001:db8:9::7" || ll.rfind("fe80::", 0) == 0) << ll;
        EXPECT_NE(ll, "2001:db8::5");
        // A deprecated address loses to a preferred one of the same scope and label.
        ASSERT_EQ(add_addr(n, dev, "2001:db8::6", 64, IFA_F_NODAD | IFA_F_DEPRECATED, 100, 0).err, 0);
        flush_workqueue(addrconf_wq);
        EXPECT_EQ(saddr_for(n, dev, "2001:db8::6:1"), "2001:db8::5") << "the deprecated ::6 is closer but loses";
        for (const char *a : {"2001:db8::5", "fd00::5", "2001:db8::6"})
            EXPECT_EQ(del_addr(n, dev, a, 64), 0);
        // Each address is deleted from the end it was added to, as the two ends keep separate
        // lists.
        EXPECT_EQ(del_addr(n, p.l.b, "2001:db8:9::7", 64), 0);
        flush_workqueue(addrconf_wq);
    });
}

TEST_F(ipv6_env, the_hash_ranges_of_a_group_follow_the_weights_and_dead_nexthops)
{
    in_net([](net *n) {
        pair_in p(n, "v6mp0", "v6mp1");
        // Both routes have the same prefix and metric and differ in gateway and device, which lets
        // them form one group.
        fib6_info *a = mkroute(n, "2001:db8:77::", 64, 1024, p.l.a, "fe80::1");
        fib6_info *b = mkroute(n, "2001:db8:77::", 64, 1024, p.l.b, "fe80::2");
        // Set before the route enters the tree, so the weights of the group are 1 and 3, 4 in
        // total.
        b->fib6_nh->nh_common.nhc_weight = 3;
        ASSERT_EQ(add(n, a), 0);
        // Appending makes b a sibling of a, where a plain creation could be refused because the
        // prefix exists.
        ASSERT_EQ(add(n, b, NLM_F_CREATE | NLM_F_APPEND), 0);
        // The count leaves out the route itself, so 1 means a group of two.
        ASSERT_EQ(a->fib6_nsiblings, 1u);
        // Every nexthop gets the upper end of its share of the 31-bit hash range, counted over the
        // running sum of weights. a ends at 1/4 of 2147483648, which is 536870912, less 1. b ends
        // at (1 + 3)/4, so at 2147483648 less 1.
        rt6_multipath_rebalance(a);
        // round(2^31 / 4) - 1 and round(2^31) - 1.
        EXPECT_EQ(atomic_read(&a->fib6_nh->nh_common.nhc_upper_bound), 536870911);
        EXPECT_EQ(atomic_read(&b->fib6_nh->nh_common.nhc_upper_bound), 2147483647);
        // b's device goes down: b is dead (-1), a takes the whole range.
        rtnl_lock();
        // Tells the routing code directly that the device went down, without closing it, so only
        // the route handling is tested.
        rt6_sync_down_dev(p.l.b, NETDEV_DOWN);
        rtnl_unlock();
        // A hash is never negative, so with an upper bound of -1 the nexthop cannot be chosen.
        EXPECT_EQ(atomic_read(&b->fib6_nh->nh_common.nhc_upper_bound), -1);
        EXPECT_EQ(atomic_read(&a->fib6_nh->nh_common.nhc_upper_bound), 2147483647);
        EXPECT_TRUE(b->fib6_nh->nh_common.nhc_flags & RTNH_F_DEAD);
        // A node pointer means the route is still in the tree. One live nexthop is enough to keep
        // the group there.
        EXPECT_NE(a->fib6_node, nullptr);
        // The second one too: the whole group goes.
        rtnl_lock();
        rt6_sync_down_dev(p.l.a, NETDEV_DOWN);
        rtnl_unlock();
        EXPECT_EQ(a->fib6_node, nullptr);
        EXPECT_EQ(b->fib6_node, nullptr);
        // These references kept both routes readable after they had left the tree, which the two
        // checks above depend on.
        fib6_info_release(a);
        fib6_info_release(b);
    });
}

TEST_F(ipv6_env, route_configuration_checks_its_nexthop)
{
    in_net([](net *n) {
        pair_in p(n, "v6rc0", "v6rc1");
        ASSERT_EQ(add_addr(n, p.l.a, "2001:db8:5::1", 64, IFA_F_PERMANENT | IFA_F_NODAD).err, 0);
        flush_workqueue(addrconf_wq);
        // Builds a complete configuration for a route to dst/plen with the metric 1024 in the main
        // table. Each case changes only the fields it is about.
        auto cfg_for = [&](const char *dst, int plen) {
            fib6_config c = {};
            c.fc_table = RT6_TABLE_MAIN;
            c.fc_metric = 1024;
            c.fc_dst = a6(dst);
            c.fc_dst_len = plen;
            c.fc_flags = RTF_UP;
            c.fc_nlinfo.nl_net = n;
            return c;
        };
        // An oif of 0 means no device and a null gw no gateway. An empty msg expects a refusal
        // without any text.
        struct {
            const char *what;
            int plen, oif;
            const char *gw;
            u32 extra_flags;
            int err;
            const char *msg;
        } cases[] = {
            {"gateway is ours", 64, p.l.a->ifindex, "2001:db8:5::1", 0, -EINVAL, "Gateway can not be a local address"},
            {"gateway not on link", 64, p.l.a->ifindex, "2001:db8:99::1", 0, -EHOSTUNREACH, ""},
            {"prefix 129", 129, p.l.a->ifindex, nullptr, 0, -EINVAL, "Invalid prefix length"},
            {"per-processor flag", 64, p.l.a->ifindex, nullptr, RTF_PCPU, -EINVAL, "Userspace can not set RTF_PCPU"},
            {"no device", 64, 0, nullptr, 0, -ENODEV, ""},
            {"multicast gateway", 64, p.l.a->ifindex, "ff02::1", 0, -EINVAL, "Invalid gateway address"},
            {"IPv6 off on the device", 64, p.l.b->ifindex, nullptr, 0, -EACCES, "IPv6 is disabled on nexthop device"},
        };
        // Switched off directly in the settings of the second end. Only the last row uses that
        // end, so the other rows are not affected.
        __in6_dev_get(p.l.b)->conf.disable_ipv6 = 1;
        for (auto &c : cases) {
            // Each row starts from a fresh configuration for the same destination. Since every row
            // is refused, no route is left behind that could change the outcome of the next.
            fib6_config cfg = cfg_for("2001:db8:6::", c.plen);
            cfg.fc_ifindex = c.oif;
            cfg.fc_flags |= c.extra_flags;
            if (c.gw) {
                cfg.fc_gateway = a6(c.gw);
                cfg.fc_flags |= RTF_GATEWAY;
            }
            netlink_extack ext = {};
            EXPECT_EQ(ip6_route_add(&cfg, GFP_KERNEL, &ext), c.err) << c.what;
            EXPECT_EQ(std::string(ext.msg ? ext.msg : ""), c.msg) << c.what;
        }
        // An unreachable route without a device sits on the loopback device and lookups get
        // -EHOSTUNREACH.
        fib6_config un = cfg_for("2001:db8:7::", 64);
        un.fc_type = RTN_UNREACHABLE;
        un.fc_flags |= RTF_REJECT;
        ASSERT_EQ(ip6_route_add(&un, GFP_KERNEL, nullptr), 0);
        fib6_info *rt = lookup_route(n, "2001:db8:7::1");
        // The null entry is what a lookup gives when no route matches, so being different from it
        // proves that the reject route was found.
        ASSERT_NE(rt, n->ipv6.fib6_null_entry);
        EXPECT_EQ(fib6_info_nh_dev(rt), n->loopback_dev);
        flowi6 fl6 = {};
        fl6.daddr = a6("2001:db8:7::1");
        // Even a rejected destination gives an entry and not a null pointer. The failure is in its
        // error field, and the reference has to be released like any other.
        dst_entry *d = ip6_route_output(n, nullptr, &fl6);
        EXPECT_EQ(d->error, -EHOSTUNREACH);
        dst_release(d);
        // A gateway on link: accepted; deleting by prefix takes it, a second delete finds nothing.
        fib6_config gw = cfg_for("2001:db8:8::", 64);
        gw.fc_ifindex = p.l.a->ifindex;
        gw.fc_gateway = a6("fe80::1");
        gw.fc_flags |= RTF_GATEWAY;
        ASSERT_EQ(ip6_route_add(&gw, GFP_KERNEL, nullptr), 0);
        fib6_config del = cfg_for("2001:db8:8::", 64);
        // Lets the delete match by prefix alone, without naming the gateway the route was added
        // with.
        del.fc_delete_all_nh = 1;
        EXPECT_EQ(ip6_route_del(&del, nullptr), 0);
        EXPECT_EQ(ip6_route_del(&del, nullptr), -ESRCH);
        // Gives neither the unreachable type nor the reject flag: table, prefix and metric are
        // enough to find the route.
        fib6_config del_un = cfg_for("2001:db8:7::", 64);
        EXPECT_EQ(ip6_route_del(&del_un, nullptr), 0);
        EXPECT_EQ(del_addr(n, p.l.a, "2001:db8:5::1", 64), 0);
        flush_workqueue(addrconf_wq);
    });
}

// Routing netlink requests in the caller's namespace.
using rtnl_test::attr;
using rtnl_test::attr_u32;
using rtnl_test::bytes;

// The fixed header of a route message for the main table, as raw bytes to which attributes are
// appended. 10 is the IPv6 address family.
std::string rtm(u8 dst_len, u8 type = RTN_UNICAST, u32 flags = 0)
{
    rtmsg m = {};
    m.rtm_family = 10;
    m.rtm_dst_len = dst_len;
    m.rtm_table = RT_TABLE_MAIN;
    m.rtm_protocol = RTPROT_STATIC;
    m.rtm_type = type;
    m.rtm_flags = flags;
    return bytes(m);
}

// An attribute whose payload is the 16 address bytes in network order, usable for any type that
// carries an IPv6 address.
std::string addr6(u16 type, const char *a)
{
    in6_addr x = a6(a);
    return attr(type, std::string(reinterpret_cast<const char *>(x.s6_addr), 16));
}

// One record of a multipath attribute. Its length field covers the gateway attribute too, since
// the reader uses it to step to the next record: 8 bytes of header and 4 + 16 of attribute make
// 28, a multiple of 4, so records can be joined without padding. The hops field holds the weight
// less one, so 2 means weight 3.
std::string nexthop_rec(int ifindex, const char *gw, u8 hops = 0)
{
    std::string gwa = addr6(RTA_GATEWAY, gw);
    rtnexthop r = {u16(sizeof(rtnexthop) + gwa.size()), 0, hops, ifindex};
    return bytes(r) + gwa;
}

TEST_F(ipv6_env, route_messages_add_multipath_groups_and_delete_them_whole)
{
    // These tests send real messages, and a netlink socket belongs to the namespace the task is in
    // when it opens one, so the task itself has to enter n.
    in_own_net([](net *n) {
        pair_in p(n, "v6nl0", "v6nl1");
        int fd = rtnl_test::route_socket();
        int a = p.l.a->ifindex, b = p.l.b->ifindex;
        // A repeated record is a duplicate nexthop: nothing is installed.
        std::string dup = rtm(64) + addr6(RTA_DST, "2001:db8:40::") +
                          attr(RTA_MULTIPATH, nexthop_rec(a, "fe80::1") + nexthop_rec(a, "fe80::1"));
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, dup).error, -EEXIST);
        // The first record was valid by itself. Finding no route shows that it was taken out again
        // when the second one failed.
        EXPECT_EQ(lookup_route(n, "2001:db8:40::1"), n->ipv6.fib6_null_entry);
        // Two nexthops: one group; a delete by prefix takes both.
        std::string two = rtm(64) + addr6(RTA_DST, "2001:db8:40::") +
                          attr(RTA_MULTIPATH, nexthop_rec(a, "fe80::1") + nexthop_rec(b, "fe80::2", 2));
        ASSERT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, two).error, 0);
        fib6_info *rt = lookup_route(n, "2001:db8:40::1");
        ASSERT_NE(rt, n->ipv6.fib6_null_entry);
        EXPECT_EQ(rt->fib6_nsiblings, 1u);
        // Device-only records are refused for new routes.
        std::string devonly = rtm(64) + addr6(RTA_DST, "2001:db8:41::");
        // A record with no attributes after it, so its length is just that of the header and it
        // names only a device.
        rtnexthop bare = {u16(sizeof(rtnexthop)), 0, 0, a};
        rtnl_test::ack ack = rtnl_test::rtnl_request(fd, RTM_NEWROUTE, NLM_F_CREATE,
                                                     devonly + attr(RTA_MULTIPATH, bytes(bare)));
        EXPECT_EQ(ack.error, -EINVAL);
        EXPECT_EQ(ack.msg, "Device only routes can not be added for IPv6 using the multipath API.");
        // TOS, flow label and the via attribute are refused with their texts.
        ack = rtnl_test::rtnl_request(fd, RTM_NEWROUTE, NLM_F_CREATE,
                                      rtm(64) + addr6(RTA_DST, "2001:db8:42::") + attr(RTA_VIA, "xx"));
        // 1 byte pairs such as "xx" are no valid gateway either, but the text shows that the
        // attribute is refused for its type.
        EXPECT_EQ(ack.msg, "IPv6 does not support RTA_VIA attribute");
        // Expires 0xffffffff: a permanent route.
        ASSERT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWROUTE, NLM_F_CREATE,
                                          rtm(64) + addr6(RTA_DST, "2001:db8:43::") + attr_u32(RTA_OIF, u32(a)) +
                                              attr_u32(RTA_EXPIRES, 0xffffffffu))
                      .error,
                  0);
        // An expiry of all ones means "never", so the route must not carry the flag that would let
        // it be removed by age.
        fib6_info *perm = lookup_route(n, "2001:db8:43::1");
        EXPECT_FALSE(perm->fib6_flags & RTF_EXPIRES);
        // A cloned delete without an exception: 0.
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_DELROUTE, 0, rtm(128, RTN_UNICAST, RTM_F_CLONED) +
                                                                   addr6(RTA_DST, "2001:db8:43::9"))
                      .error,
                  0);
        // A get with the FIB-match flag answers the tree route with both nexthops; without it,
        // the entry for the destination with one device.
        for (bool fibmatch : {true, false}) {
            EXPECT_GT(nl_test::nl_send(fd, nl_test::message(RTM_GETROUTE, NLM_F_REQUEST, 77,
                                                            rtm(128, 0, fibmatch ? RTM_F_FIB_MATCH : 0).substr(0, 12) +
                                                                addr6(RTA_DST, "2001:db8:40::1"))),
                      0);
            std::vector<std::string> got = rtnl_test::drain(fd);
            // Each request must be answered by a single message: the whole group goes into one
            // answer and is not split by nexthop.
            ASSERT_EQ(got.size(), 1u);
            auto m = rtnl_test::parse_msg<rtmsg>(got[0]);
            // 64 is the length of the stored route, 128 that of the single destination asked for.
            EXPECT_EQ(m.fixed.rtm_dst_len, fibmatch ? 64 : 128);
            // The two forms exclude each other: a group lists its devices inside the multipath
            // attribute, a resolved destination names its one device directly.
            EXPECT_EQ(rtnl_test::find(m.attrs, RTA_MULTIPATH) != nullptr, fibmatch);
            EXPECT_EQ(rtnl_test::find(m.attrs, RTA_OIF) != nullptr, !fibmatch);
        }
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_DELROUTE, 0, rtm(64) + addr6(RTA_DST, "2001:db8:40::")).error, 0);
        EXPECT_EQ(lookup_route(n, "2001:db8:40::1"), n->ipv6.fib6_null_entry) << "both siblings went";
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_DELROUTE, 0, rtm(64) + addr6(RTA_DST, "2001:db8:43::")).error, 0);
        // Strict get-address requests check their header.
        ASSERT_EQ(nl_test::setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
        // Family 10 with a prefix length of 64. In strict mode a get request may not fill in the
        // prefix length, so the header is refused before the address is looked up.
        ifaddrmsg am = {10, 64, 0, 0, 0};
        rtnl_test::ack ga =
            rtnl_test::rtnl_request(fd, RTM_GETADDR, 0, bytes(am) + addr6(IFA_ADDRESS, "2001:db8:40::1"));
        EXPECT_EQ(ga.error, -EINVAL);
        EXPECT_EQ(ga.msg, "ipv6: Invalid values in header for get address request");
        // With the header corrected the request gets as far as the lookup, and the error changes
        // to that of an address nobody has.
        am.ifa_prefixlen = 0;
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_GETADDR, 0, bytes(am) + addr6(IFA_ADDRESS, "2001:db8:40::1")).error,
                  -EADDRNOTAVAIL);
        nl_test::close_now(fd);
    });
}

TEST_F(ipv6_env, address_label_messages_add_refuse_and_delete)
{
    in_own_net([](net *n) {
        int fd = rtnl_test::route_socket();
        // Builds the 12-byte header of a label message by hand: the family 10 in byte 0, the
        // prefix length in byte 2 and the interface index in bytes 4 to 7. The remaining bytes
        // stay 0.
        auto lbl = [](u8 plen, u32 ifindex) {
            unsigned char h[12] = {10, 0, plen, 0};
            std::memcpy(h + 4, &ifindex, 4);
            return std::string(reinterpret_cast<char *>(h), 12);
        };
        // Attribute 1 carries the prefix and attribute 2 the label, here 100, a value none of the
        // default labels checked in this file has.
        std::string body = addr6(1, "2001:db8::") + attr_u32(2, 100);
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWADDRLABEL, NLM_F_CREATE, lbl(32, 0) + body).error, 0);
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWADDRLABEL, NLM_F_CREATE, lbl(32, 0) + body).error, -EEXIST);
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWADDRLABEL, NLM_F_CREATE | NLM_F_REPLACE, lbl(32, 0) + body).error,
                  0);
        in6_addr x = a6("2001:db8::1");
        // The new /32 entry is more specific than ::/0, so it takes the address over from the
        // default label 1.
        EXPECT_EQ(ipv6_addr_label(n, &x, __ipv6_addr_type(&x), 0), 100u);
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWADDRLABEL, NLM_F_CREATE, lbl(129, 0) + body).error, -EINVAL);
        // All ones is refused as a label, whatever the prefix is.
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWADDRLABEL, NLM_F_CREATE,
                                          lbl(32, 0) + addr6(1, "2001:db9::") + attr_u32(2, 0xffffffffu))
                      .error,
                  -EINVAL);
        // No device has the index 999 in this new namespace, so a label bound to it is refused.
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWADDRLABEL, NLM_F_CREATE, lbl(32, 999) + body).error, -EINVAL);
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_DELADDRLABEL, 0, lbl(32, 0) + body).error, 0);
        // The first delete removed the only entry for this prefix; the replacement further up did
        // not leave a second one behind.
        EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_DELADDRLABEL, 0, lbl(32, 0) + body).error, -ESRCH);
        EXPECT_EQ(ipv6_addr_label(n, &x, __ipv6_addr_type(&x), 0), 1u) << "back to ::/0";
        nl_test::close_now(fd);
    });
}

// Each device, "all" and "default" have a settings table of their own, so the entry found here
// acts on the record c and no other.
const ctl_table *conf_entry(inet6_conf *c, const char *name) { return find_entry(c->sysctl_header, name); }

TEST_F(ipv6_env, settings_refuse_bad_writes_and_forwarding_reaches_every_device)
{
    in_net([](net *n) {
        pair_in p(n, "v6sc0", "v6sc1");
        inet6_dev *idev = __in6_dev_get(p.l.a);
        ASSERT_NE(idev, nullptr);
        // Error 5 is -EIO: reading a secret that was never set fails and does not show an address
        // of zeros.
        EXPECT_EQ(read_entry(conf_entry(&idev->conf, "stable_secret")), "error -5") << "unset";
        EXPECT_EQ(read_entry(conf_entry(n->ipv6.devconf_all, "stable_secret")), "error -5");
        EXPECT_EQ(write_entry(conf_entry(&idev->conf, "stable_secret"), "not an address"), -EIO);
        EXPECT_EQ(write_entry(conf_entry(&idev->conf, "addr_gen_mode"), "4"), -EINVAL);
        // 2 is a valid mode, unlike the 4 before it, but it derives addresses from the secret, so
        // it is refused until one has been written.
        EXPECT_EQ(write_entry(conf_entry(&idev->conf, "addr_gen_mode"), "2"), -EINVAL) << "no secret yet";
        EXPECT_EQ(write_entry(conf_entry(&idev->conf, "stable_secret"), "2001:db8::1:2"), 0);
        EXPECT_EQ(idev->conf.addr_gen_mode, 2) << "a secret switches the device to stable privacy";
        // The secret is shown in full, with leading zeros and without "::", unlike the compressed
        // form in which it was written.
        EXPECT_EQ(read_entry(conf_entry(&idev->conf, "stable_secret")), "2001:0db8:0000:0000:0000:0000:0001:0002\n");
        EXPECT_EQ(read_entry(conf_entry(&idev->conf, "router_solicitation_interval")), "4\n");
        EXPECT_EQ(read_entry(conf_entry(&idev->conf, "hop_limit")), "64\n");
        EXPECT_EQ(write_entry(conf_entry(&idev->conf, "hop_limit"), "256"), -EINVAL);
        // One byte below the IPv6 minimum of 1280.
        EXPECT_EQ(write_entry(conf_entry(&idev->conf, "mtu"), "1279"), -EINVAL);

        // Every device joins the all-nodes groups when its state is made.
        auto joined = [](net_device *d, const char *g) {
            in6_addr a = a6(g);
            rcu_read_lock();
            bool r = ipv6_dev_mc_joined(__in6_dev_get(d), &a);
            rcu_read_unlock();
            return r;
        };
        EXPECT_TRUE(joined(p.l.a, "ff02::1") && joined(p.l.a, "ff01::1"));
        // Checked before forwarding is turned on, so that the membership found later can only come
        // from the switch.
        EXPECT_FALSE(joined(p.l.a, "ff02::2"));
        // Gives the second end a global address, from whose prefix its subnet-router anycast
        // address is formed: the prefix with all host bits 0.
        ASSERT_EQ(add_addr(n, p.l.b, "2001:db8:55::7", 64, IFA_F_PERMANENT | IFA_F_NODAD).err, 0);
        flush_workqueue(addrconf_wq);
        in6_addr subnet_router = a6("2001:db8:55::");

        // "all" forwarding reaches every device and the "default" record; multicast devices
        // join the all-routers groups and addresses their subnet-router anycast address.
        EXPECT_EQ(write_entry(conf_entry(n->ipv6.devconf_all, "forwarding"), "1"), 0);
        // The all-routers groups of the link, interface and site scopes, all three joined by the
        // one write.
        for (const char *g : {"ff02::2", "ff01::2", "ff05::2"})
            EXPECT_TRUE(joined(p.l.a, g)) << g;
        rcu_read_lock();
        EXPECT_TRUE(ipv6_dev_ac_joined(__in6_dev_get(p.l.b), &subnet_router));
        rcu_read_unlock();
        // The "default" record is what later devices start from, so they would forward as well.
        EXPECT_EQ(n->ipv6.devconf_dflt->forwarding, 1);
        for (net_device *d : {p.l.a, p.l.b, n->loopback_dev})
            EXPECT_EQ(__in6_dev_get(d)->conf.forwarding, 1) << d->name;
        // Set directly, so that the write below has something to clear on this device.
        __in6_dev_get(p.l.b)->conf.force_forwarding = 1;
        EXPECT_EQ(write_entry(conf_entry(n->ipv6.devconf_all, "forwarding"), "0"), 0);
        EXPECT_EQ(__in6_dev_get(p.l.b)->conf.forwarding, 0);
        EXPECT_EQ(__in6_dev_get(p.l.b)->conf.force_forwarding, 0) << "cleared with forwarding off";
        // Turning forwarding off must undo the joins, or the device would go on answering as a
        // router.
        EXPECT_FALSE(joined(p.l.a, "ff02::2"));
        rcu_read_lock();
        EXPECT_FALSE(ipv6_dev_ac_joined(__in6_dev_get(p.l.b), &subnet_router));
        rcu_read_unlock();
        EXPECT_EQ(del_addr(n, p.l.b, "2001:db8:55::7", 64), 0);
        flush_workqueue(addrconf_wq);
    });
}

TEST_F(ipv6_env, the_link_attributes_carry_the_configuration_array_in_milliseconds)
{
    in_net([](net *n) {
        pair_in p(n, "v6la0", "v6la1");
        // Finds the IPv6 entry among the registered per-family link operations by its family
        // number. The handlers are then called directly, without a link message.
        rtnl_af_ops *ops = nullptr;
        for (rtnl_af_ops *o : list_entries(&rtnl_af_ops_list, &rtnl_af_ops::list))
            if (o->family == 10)
                ops = o;
        ASSERT_NE(ops, nullptr);
        EXPECT_EQ(ops->get_link_af_size(p.l.a, 0), 676u);
        skbuff *skb = alloc_skb(4096, GFP_KERNEL);
        ASSERT_EQ(ops->fill_link_af(skb, p.l.a, 0), 0);
        std::vector<rtnl_test::attribute> attrs =
            rtnl_test::parse_attrs(std::string(reinterpret_cast<char *>(skb->data), skb->len));
        const rtnl_test::attribute *conf = rtnl_test::find(attrs, 2);
        ASSERT_NE(conf, nullptr);
        // 60 settings of 4 bytes each. The array is indexed by setting number, so the checks below
        // also fix the order.
        ASSERT_EQ(conf->payload.size(), 240u);
        s32 v[60];
        // Copied out, because the payload is a string of bytes with no promise of alignment for
        // 32-bit reads.
        std::memcpy(v, conf->payload.data(), 240);
        // The same setting that its file shows as 4 is reported as 4000 here, in milliseconds.
        EXPECT_EQ(v[8], 4000) << "router_solicitation_interval";
        EXPECT_EQ(v[43], 3600000) << "router_solicitation_max_interval";
        EXPECT_EQ(v[9], 1000) << "router_solicitation_delay";
        EXPECT_EQ(v[1], 64);
        EXPECT_EQ(v[2], 1500) << "the device's MTU";
        EXPECT_EQ(v[7], -1);
        EXPECT_EQ(v[30], 10000);
        // The setting is unsigned, but the array holds signed values, so 4294967295 appears as -1.
        EXPECT_EQ(v[55], -1) << "ioam6_id_wide 4294967295";
        kfree_skb(skb);
    });
}

} // namespace

namespace {

// Looks for addr on this device only and also finds tentative addresses. The result is a reference
// that the caller must drop with in6_ifa_put, or null.
inet6_ifaddr *find_ifa(net *n, const char *addr, net_device *dev)
{
    in6_addr a = a6(addr);
    return ipv6_get_ifaddr(n, &a, dev, 1);
}

TEST_F(ipv6_env, duplicate_address_detection_completes_or_fails_by_the_settings)
{
    in_net([](net *n) {
        pair_in p(n, "v6dd0", "v6dd1");
        inet6_dev *idev = __in6_dev_get(p.l.a);
        ASSERT_NE(idev, nullptr);
        ASSERT_TRUE(idev->state_flags & IF_READY) << "an up test link is ready";

        // With dad_transmits 0 the address is valid on the work's first probe round, no probe
        // counted.
        idev->conf.dad_transmits = 0;
        ASSERT_EQ(add_addr(n, p.l.a, "2001:db8:d::1", 64).err, 0);
        inet6_ifaddr *ifp = find_ifa(n, "2001:db8:d::1", p.l.a);
        ASSERT_NE(ifp, nullptr);
        // The addition only queues the detection, so the address is still tentative until the work
        // has run.
        EXPECT_TRUE(ifp->flags & IFA_F_TENTATIVE);
        // Flushing runs the delayed work at once and does not wait for its random delay. One run
        // begins the detection and a later one completes it; the limit of 3 turns a detection that
        // never ends into a failed check.
        for (int i = 0; i < 3 && (ifp->flags & IFA_F_TENTATIVE); i++)
            flush_delayed_work(&ifp->dad_work);
        EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE);
        EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_POSTDAD);
        in6_ifa_put(ifp);

        // accept_dad 0 on both "all" and the device: no detection at all.
        idev->conf.dad_transmits = 1;
        idev->conf.accept_dad = 0;
        ASSERT_EQ(add_addr(n, p.l.a, "2001:db8:d::2", 64).err, 0);
        ifp = find_ifa(n, "2001:db8:d::2", p.l.a);
        ASSERT_NE(ifp, nullptr);
        // One run is enough here: with detection off, the step that would begin it completes the
        // address instead.
        flush_delayed_work(&ifp->dad_work);
        EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE);
        in6_ifa_put(ifp);
        // Put back, because the conflicts below need a detection that really starts.
        idev->conf.accept_dad = 1;

        // A conflict while probing: a permanent address stays, tentative and marked failed; a
        // learned (finite) one is deleted.
        struct {
            const char *addr;
            u32 flags, valid;
            bool stays;
        } conflicts[] = {{"2001:db8:d::3", IFA_F_PERMANENT, INFINITY_LIFE_TIME, true},
                         {"2001:db8:d::4", 0, 3600, false}};
        for (auto &c : conflicts) {
            ASSERT_EQ(add_addr(n, p.l.a, c.addr, 64, c.flags, c.valid, c.valid).err, 0);
            ifp = find_ifa(n, c.addr, p.l.a);
            ASSERT_NE(ifp, nullptr);
            flush_delayed_work(&ifp->dad_work); // begins: probing armed
            ASSERT_EQ(ifp->state, INET6_IFADDR_STATE_DAD) << c.addr;
            // addrconf_dad_failure drops a reference of its own. This extra one keeps ifp valid
            // for the flush and the release that follow.
            in6_ifa_hold(ifp);
            addrconf_dad_failure(nullptr, ifp);
            // The failure is only noted by the call above; the queued work then deletes the
            // address or leaves it marked.
            flush_delayed_work(&ifp->dad_work);
            // Looked up anew, because the held pointer would stay readable even if the address had
            // been deleted.
            inet6_ifaddr *still = find_ifa(n, c.addr, p.l.a);
            EXPECT_EQ(still != nullptr, c.stays) << c.addr;
            if (still) {
                EXPECT_EQ(still->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED), u32(IFA_F_TENTATIVE | IFA_F_DADFAILED));
                in6_ifa_put(still);
            }
            in6_ifa_put(ifp);
        }
        // ::4 is missing from this list because the conflict has already removed it.
        for (const char *a : {"2001:db8:d::1", "2001:db8:d::2", "2001:db8:d::3"})
            EXPECT_EQ(del_addr(n, p.l.a, a, 64), 0) << a;
        flush_workqueue(addrconf_wq);
    });
}

TEST_F(ipv6_env, solicitation_intervals_back_off_within_ten_percent)
{
    // 4 s ±10 %, then about twice the last, at most the maximum ±10 %.
    for (int i = 0; i < 200; i++) {
        // The interval is random, hence the 200 rounds. 10 % of 4000 is 400, so the limits are
        // 3600 and 4400.
        unsigned long first = rfc3315_s14_backoff_init(4000);
        EXPECT_TRUE(first >= 3600 && first <= 4400) << first;
        unsigned long next = rfc3315_s14_backoff_update(first, 3600000);
        // Between 1.9 and 2.1 times the last interval, with 1 added for the fraction lost in the
        // integer division. A first interval of 4000 allows 7600 to 8401.
        EXPECT_TRUE(next >= first * 19 / 10 && next <= first * 21 / 10 + 1) << first << " " << next;
        // Twice 3000000 is over the maximum of 3600000, so the spread is applied to the maximum:
        // 3240000 to 3960000. The result may therefore exceed the maximum by up to a tenth.
        unsigned long capped = rfc3315_s14_backoff_update(3000000, 3600000);
        EXPECT_TRUE(capped >= 3240000 && capped <= 3960000) << capped;
    }
}

TEST_F(ipv6_env, a_permanent_global_address_survives_down_with_keep_addr_on_down)
{
    in_net([](net *n) {
        pair_in p(n, "v6kd0", "v6kd1");
        net_device *dev = p.l.a;
        n->ipv6.devconf_all->keep_addr_on_down = 1;
        ASSERT_EQ(add_addr(n, dev, "2001:db8:e::1", 64).err, 0);
        // This reference is held across the closing and opening of the device, so the same object
        // can be examined in every state.
        inet6_ifaddr *ifp = find_ifa(n, "2001:db8:e::1", dev);
        ASSERT_NE(ifp, nullptr);
        // Brings the detection to its end first, so the tentative flag seen after the close can
        // only have been set by the close.
        for (int i = 0; i < 4 && (ifp->flags & IFA_F_TENTATIVE); i++)
            flush_delayed_work(&ifp->dad_work);
        EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE);
        in6_addr ll;
        EXPECT_EQ(ipv6_get_lladdr(dev, &ll, 0), 0) << "the link-local address of the up device";
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        // The address is kept but starts over: its state is back to before the detection and its
        // routes are gone, since another host may take the address while the device is down.
        EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_PREDAD);
        EXPECT_TRUE(ifp->flags & IFA_F_TENTATIVE);
        EXPECT_EQ(ifp->host_route, nullptr);
        EXPECT_EQ(ipv6_get_lladdr(dev, &ll, 0), -EADDRNOTAVAIL) << "a link-local address does not stay";
        EXPECT_EQ(prefix_route(n, "2001:db8:e::", 64, dev), nullptr);
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        // Opening the device has to restore both routes without the address being added again.
        EXPECT_NE(ifp->host_route, nullptr);
        fib6_info *rt = prefix_route(n, "2001:db8:e::", 64, dev);
        EXPECT_NE(rt, nullptr) << "the prefix route is back";
        if (rt)
            fib6_info_release(rt);
        // Both states are right, depending on whether the queued work has already begun the new
        // detection.
        EXPECT_TRUE(ifp->state == INET6_IFADDR_STATE_PREDAD || ifp->state == INET6_IFADDR_STATE_DAD)
            << "detection runs again";
        // Dropped before the second close, which is expected to delete the address.
        in6_ifa_put(ifp);

        // Without the setting the address goes with the device.
        n->ipv6.devconf_all->keep_addr_on_down = 0;
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        ifp = find_ifa(n, "2001:db8:e::1", dev);
        EXPECT_EQ(ifp, nullptr);
        if (ifp)
            in6_ifa_put(ifp);
        flush_workqueue(addrconf_wq);
    });
}

TEST_F(ipv6_env, a_finite_lifetime_schedules_the_next_check_rounded_to_a_second)
{
    in_net([](net *n) {
        pair_in p(n, "v6lt0", "v6lt1");
        ASSERT_EQ(add_addr(n, p.l.a, "2001:db8:f::1", 64, IFA_F_NODAD, 30, 30).err, 0);
        inet6_ifaddr *ifp = find_ifa(n, "2001:db8:f::1", p.l.a);
        ASSERT_NE(ifp, nullptr);
        unsigned long when = n->ipv6.addr_chk_work.timer.expires;
        // The lifetime counts from the last update of the address and not from the moment of this
        // check.
        unsigned long due = ifp->updated_at + 30 * HZ;
        EXPECT_TRUE(timer_pending(&n->ipv6.addr_chk_work.timer));
        // 30 s after the update, taken up to a whole second when that is under 250 ticks later.
        EXPECT_TRUE(when == due || (when % HZ == 0 && time_after(when, due) && when - due < 250))
            << when << " " << due;
        in6_ifa_put(ifp);
        EXPECT_EQ(del_addr(n, p.l.a, "2001:db8:f::1", 64), 0);
        // Nothing finite left: the next check is the regular one, about 120 s ahead.
        rtnl_lock();
        // Goes through the addresses again and sets the timer anew, as the one set for the deleted
        // address no longer applies.
        addrconf_verify_rtnl(n);
        rtnl_unlock();
        // Taken as a signed number, so a timer already in the past shows as a small negative value
        // and not as a huge positive one.
        long ahead = long(n->ipv6.addr_chk_work.timer.expires - jiffies);
        EXPECT_TRUE(ahead >= long(119 * HZ) && ahead <= long(121 * HZ)) << ahead;
        flush_workqueue(addrconf_wq);
    });
}

TEST_F(ipv6_env, carrier_loss_marks_routes_link_down_and_forwarding_keeps_accept_ra_2_defaults)
{
    in_net([](net *n) {
        pair_in p(n, "v6cl0", "v6cl1");
        net_device *dev = p.l.a;
        fib6_config cfg = {};
        cfg.fc_table = RT6_TABLE_MAIN;
        cfg.fc_metric = 1024;
        cfg.fc_dst = a6("2001:db8:c::");
        cfg.fc_dst_len = 64;
        cfg.fc_flags = RTF_UP;
        cfg.fc_ifindex = dev->ifindex;
        cfg.fc_nlinfo.nl_net = n;
        ASSERT_EQ(ip6_route_add(&cfg, GFP_KERNEL, nullptr), 0);
        // This reference is held while the carrier goes and comes back, so the flags of the same
        // route are compared.
        fib6_info *rt = prefix_route(n, "2001:db8:c::", 64, dev);
        ASSERT_NE(rt, nullptr);
        // Losing the carrier is weaker than closing the device: the nexthop is marked, but the
        // route stays in the tree and recovers by itself.
        testlink::set_carrier(p.l, false);
        EXPECT_TRUE(rt->fib6_nh->nh_common.nhc_flags & RTNH_F_LINKDOWN);
        EXPECT_NE(rt->fib6_node, nullptr) << "kept";
        testlink::set_carrier(p.l, true);
        EXPECT_FALSE(rt->fib6_nh->nh_common.nhc_flags & RTNH_F_LINKDOWN);
        fib6_info_release(rt);

        // Default routes from router advertisements: purged by forwarding unless the device
        // accepts advertisements with 2.
        in6_addr gw1 = a6("fe80::1"), gw2 = a6("fe80::2");
        // Only the second end gets the value 2, so the two default routes differ in nothing else
        // that matters to the purge.
        __in6_dev_get(p.l.b)->conf.accept_ra = 2;
        fib6_info *d1 = rt6_add_dflt_router(n, &gw1, p.l.a, 0, 1024, 1800);
        fib6_info *d2 = rt6_add_dflt_router(n, &gw2, p.l.b, 0, 1024, 1800);
        ASSERT_NE(d1, nullptr);
        ASSERT_NE(d2, nullptr);
        EXPECT_TRUE(d1->fib6_flags & RTF_EXPIRES);
        // The lookup takes a reference of its own on the route it finds, which the release after
        // it drops. The one from the addition is still held.
        EXPECT_EQ(rt6_get_dflt_router(n, &gw1, p.l.a), d1);
        fib6_info_release(d1);
        EXPECT_EQ(write_entry(conf_entry(n->ipv6.devconf_all, "forwarding"), "1"), 0);
        // Readable after the purge only because of that remaining reference, which is dropped
        // below.
        EXPECT_EQ(d1->fib6_node, nullptr) << "purged";
        EXPECT_NE(d2->fib6_node, nullptr) << "accept_ra 2 keeps it";
        fib6_info_release(d1);
        // The surviving route is deleted by hand, and the call uses up the reference the test
        // held, so no release follows.
        EXPECT_EQ(ip6_del_rt(n, d2, false), 0);
        EXPECT_EQ(write_entry(conf_entry(n->ipv6.devconf_all, "forwarding"), "0"), 0);
        // The same configuration that added the route, now matching every nexthop of the prefix.
        fib6_config del = cfg;
        del.fc_delete_all_nh = 1;
        EXPECT_EQ(ip6_route_del(&del, nullptr), 0);
    });
}

TEST_F(ipv6_env, a_token_is_refused_on_loopback_and_the_temporary_preference_follows_use_tempaddr)
{
    in_net([](net *n) {
        rtnl_af_ops *ops = nullptr;
        for (rtnl_af_ops *o : list_entries(&rtnl_af_ops_list, &rtnl_af_ops::list))
            if (o->family == 10)
                ops = o;
        ASSERT_NE(ops, nullptr);
        // The token goes in attribute 7, nested in attribute 26. All 16 bytes are 1, so the checks
        // below can tell which of them were taken over.
        std::string nest = attr(7, std::string(16, '\x01'));
        std::string outer = attr(26, nest);
        netlink_extack ext = {};
        rtnl_lock();
        // Loopback has no use for an interface identifier, so the token is refused there; the same
        // message is accepted on the test link.
        int err = ops->set_link_af(n->loopback_dev, reinterpret_cast<const nlattr *>(outer.data()), &ext);
        rtnl_unlock();
        EXPECT_EQ(err, -EINVAL);
        EXPECT_STREQ(ext.msg, "ipv6: Device is loopback");

        pair_in p(n, "v6tk0", "v6tk1");
        rtnl_lock();
        err = ops->set_link_af(p.l.a, reinterpret_cast<const nlattr *>(outer.data()), nullptr);
        rtnl_unlock();
        EXPECT_EQ(err, 0);
        inet6_dev *idev = __in6_dev_get(p.l.a);
        for (int i = 8; i < 16; i++)
            EXPECT_EQ(idev->token.s6_addr[i], 1);
        // Byte 0 was sent as 1 and is still 0: only the lower half, the interface identifier, is
        // stored.
        EXPECT_EQ(idev->token.s6_addr[0], 0) << "the first 8 bytes are ignored";

        // A temporary address beside the public one of its prefix.
        ASSERT_EQ(add_addr(n, p.l.a, "2001:db8:a::1", 64, IFA_F_PERMANENT | IFA_F_NODAD).err, 0);
        // Same prefix, scope and label as the public address, and still preferred, so that only
        // the temporary flag separates the two.
        ASSERT_EQ(add_addr(n, p.l.a, "2001:db8:a::2", 64, IFA_F_NODAD | IFA_F_TEMPORARY, 3600, 3600).err, 0);
        flush_workqueue(addrconf_wq);
        // Equal up to the privacy rule (the match length would pick ::2 for ::2:0 too).
        idev->conf.use_tempaddr = 0;
        EXPECT_EQ(saddr_for(n, p.l.a, "2001:db8:b::9"), "2001:db8:a::1");
        idev->conf.use_tempaddr = 2;
        // With the setting at 2 the temporary address is chosen for the same destination that gave
        // the public one before.
        EXPECT_EQ(saddr_for(n, p.l.a, "2001:db8:b::9"), "2001:db8:a::2");
        // The preference passed with the call overrides the device's setting, which is still 2.
        EXPECT_EQ(saddr_for(n, p.l.a, "2001:db8:b::9", IPV6_PREFER_SRC_PUBLIC), "2001:db8:a::1");
        EXPECT_EQ(del_addr(n, p.l.a, "2001:db8:a::2", 64), 0);
        EXPECT_EQ(del_addr(n, p.l.a, "2001:db8:a::1", 64), 0);
        flush_workqueue(addrconf_wq);
    });
}

} // namespace

// ---- interface identifiers ------------------------------------------------------------------

// The modified EUI-64 identifiers by hardware type, written out byte for byte: IEEE 802 addresses
// get ff:fe in the middle and the universal/local bit flipped, unless a device id takes the
// middle's place.
TEST_F(ipv6_env, eui64_identifiers_by_hardware_type)
{
    // One device and the identifier it must give. err is 0 or -1, and eui is left empty where no
    // identifier can be formed.
    struct eui_case {
        const char *what;
        u16 type;
        u8 addr_len;
        std::vector<u8> addr;
        // A nonzero id takes the place of ff:fe and leaves the first byte unflipped: with 0x1234,
        // 00:1b:21:3c:4d:5e gives 00:1b:21:12:34:3c:4d:5e, where without an id the result begins
        // with 02.
        u16 dev_id;
        int err;
        std::vector<u8> eui;
    } cases[] = {
        {"ethernet", 1, 6, {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e}, 0, 0, {0x02, 0x1b, 0x21, 0xff, 0xfe, 0x3c, 0x4d, 0x5e}},
        {"ethernet, local bit set", 1, 6, {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30}, 0, 0,
         {0x00, 0x00, 0x5e, 0xff, 0xfe, 0x10, 0x20, 0x30}},
        {"ethernet with a device id", 1, 6, {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e}, 0x1234, 0,
         {0x00, 0x1b, 0x21, 0x12, 0x34, 0x3c, 0x4d, 0x5e}},
        {"fddi", 774, 6, {0xa0, 0x01, 0x02, 0x03, 0x04, 0x05}, 0, 0, {0xa2, 0x01, 0x02, 0xff, 0xfe, 0x03, 0x04, 0x05}},
        {"ethernet of 8 bytes", 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0, -1, {}},
        {"arcnet", 7, 1, {0x5a}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x5a}},
        {"ieee 1394", 24, 16, {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, 0,
         {0x12, 1, 2, 3, 4, 5, 6, 7}},
        {"infiniband", 32, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 1, 2, 3, 4, 5, 6, 7}, 0, 0,
         {0x12, 1, 2, 3, 4, 5, 6, 7}},
        {"6lowpan of 6 bytes", 825, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, 0,
         {0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}},
        {"an unknown type", 0xfffe, 6, {1, 2, 3, 4, 5, 6}, 0, -1, {}},
    };
    // The rows differ in which bytes are used: ARCnet puts its single byte last after seven zeros,
    // IEEE 1394 takes the first 8 of its 16 and InfiniBand the last 8 of its 20. The last two also
    // set the bit 0x02 in the first byte, so 0x10 becomes 0x12.
    for (const eui_case &c : cases) {
        testdev::config cfg;
        net_device *dev = testdev::alloc(cfg, "eui%d");
        ASSERT_NE(dev, nullptr);
        // Type and length are set before the address is copied in, as together they decide which
        // rule applies and how many bytes count.
        dev->type = c.type;
        dev->addr_len = c.addr_len;
        __dev_addr_set(dev, c.addr.data(), c.addr.size());
        dev->dev_id = c.dev_id;
        u8 eui[8] = {};
        EXPECT_EQ(ipv6_generate_eui64(eui, dev), c.err) << c.what;
        // After a failure the buffer has no defined content to compare, so only the return value
        // is checked.
        if (!c.err)
            EXPECT_EQ(std::vector<u8>(eui, eui + 8), c.eui) << c.what;
        // The device was never registered, so it is freed directly, without an unregistration.
        free_netdev(dev);
    }
}
