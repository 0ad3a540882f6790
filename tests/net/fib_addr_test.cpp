// The routes IPv4 addresses imply, on the real address code and route tables: the local,
// prefix and broadcast routes an address adds and takes away (a secondary, a promotion, a
// local address two primaries share, a route whose source vanished), a device going down and
// up, an MTU too small for IPv4; the reverse-path check of received sources (rp_filter strict
// and loose, accept_local) on a test link; the reply source; the default-route choice among
// gateways by their neighbour entries; the route ioctl naming an alias; and the gateway check.
// The helpers that call the C library unqualified come before the kernel headers.
#include "net/unix_env.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"
#include "net/ipv4_env.h"
#include "net/neigh_env.h"
#include "net/testlink.h"

#include <uapi/vorel/if.h>
#include <uapi/vorel/route.h>
#include <vorel/inetdevice.h>
#include <vorel/ip_fib.h>
#include <vorel/route.h>
#include <vorel/neighbour.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>

#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using namespace ipv4_test;

// The tests compare whole route dumps as text: routes_of lists a device's routes, expect_routes or
// route_row::text builds the expected rows, and the two vectors must match entry by entry, so an
// extra route fails a test as surely as a missing one. Each test body runs as a lambda through
// in_own_net, builds its devices there and takes them down before returning. Changes to devices
// and direct changes to route tables are made under RTNL, while the source checks and the
// neighbour-based choice run inside RCU read sections.
struct fib_addr_env : netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_ipv4();
    }
};

// Adds a test device and opens it under RTNL. It returns nullptr if adding failed; a failed open
// is recorded as a test failure but still returns the device, so callers check only for null. The
// caller owns the result and ends with remove_dev. Callers keep cfg, which is passed by reference,
// in the same scope as the device, so it outlives it.
net_device *dev_up(net *n, testdev::config &cfg, const char *name)
{
    net_device *dev = add_dev(n, cfg, name);
    EXPECT_NE(dev, nullptr);
    if (!dev)
        return nullptr;
    rtnl_lock();
    EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    return dev;
}

// Opens or closes a device that already exists. The open is checked with EXPECT rather than ASSERT
// because an ASSERT would return from the function at that point and skip rtnl_unlock.
void set_up(net_device *dev, bool up)
{
    rtnl_lock();
    if (up)
        EXPECT_EQ(dev_open(dev, nullptr), 0);
    else
        dev_close(dev);
    rtnl_unlock();
}

// Writes one IPv4 setting of a single device, with index being an IPV4_DEVCONF_ constant. It
// leaves the namespace-wide "all" value alone; tests that need that one write devconf_all->data
// directly, at the constant minus one. The device must have its IPv4 state, so this cannot be used
// while the MTU is too small for IPv4.
void set_conf(net_device *dev, int index, int val)
{
    rtnl_lock();
    in_device *in_dev = __in_dev_get_rtnl(dev);
    ASSERT_NE(in_dev, nullptr);
    IN_DEV_CONF_SET(in_dev, index, val);
    rtnl_unlock();
}

// Route types and scopes as dumped.
constexpr unsigned U = RTN_UNICAST, L = RTN_LOCAL, B = RTN_BROADCAST;
constexpr unsigned HOST = RT_SCOPE_HOST, LINK = RT_SCOPE_LINK;

// ---- the routes of one address ------------------------------------------------------------------

TEST_F(fib_addr_env, an_address_adds_exactly_its_local_prefix_and_broadcast_routes)
{
    // An ASSERT inside this lambda returns from the lambda, not from the test function, so cleanup
    // further down the lambda is skipped after a failed ASSERT, while a failed EXPECT still
    // reaches it.
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        int oif = dev->ifindex;
        struct row {
            const char *what;
            u32 local;
            unsigned plen;
            addr_opts opts;
            std::vector<std::string> routes;
        } rows[] = {
            {"a /24 with its subnet broadcast", ip(192, 168, 1, 10), 24, {},
             expect_routes({{255, L, "192.168.1.10", 32, HOST, "192.168.1.10", 0},
                            {254, U, "192.168.1.0", 24, LINK, "192.168.1.10", 0},
                            {255, B, "192.168.1.255", 32, LINK, "192.168.1.10", 0}},
                           oif)},
            {"a point-to-point /31 has no broadcast", ip(10, 0, 0, 1), 31, {},
             expect_routes({{255, L, "10.0.0.1", 32, HOST, "10.0.0.1", 0},
                            {254, U, "10.0.0.0", 31, LINK, "10.0.0.1", 0}},
                           oif)},
            {"a host address has only its local route", ip(10, 9, 9, 9), 32, {},
             expect_routes({{255, L, "10.9.9.9", 32, HOST, "10.9.9.9", 0}}, oif)},
            {"no prefix route asked: the subnet broadcast stays", ip(172, 16, 5, 1), 16,
             {IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE, 0, true, nullptr},
             expect_routes({{255, L, "172.16.5.1", 32, HOST, "172.16.5.1", 0},
                            {255, B, "172.16.255.255", 32, LINK, "172.16.5.1", 0}},
                           oif)},
            {"the prefix route takes the address's metric", ip(10, 20, 0, 1), 16, {IFA_F_PERMANENT, 50, true, nullptr},
             expect_routes({{255, L, "10.20.0.1", 32, HOST, "10.20.0.1", 0},
                            {254, U, "10.20.0.0", 16, LINK, "10.20.0.1", 50},
                            {255, B, "10.20.255.255", 32, LINK, "10.20.0.1", 0}},
                           oif)},
            {"no broadcast address: the subnet broadcast route still comes", ip(10, 30, 0, 1), 24, {IFA_F_PERMANENT, 0, false, nullptr},
             expect_routes({{255, L, "10.30.0.1", 32, HOST, "10.30.0.1", 0},
                            {254, U, "10.30.0.0", 24, LINK, "10.30.0.1", 0},
                            {255, B, "10.30.0.255", 32, LINK, "10.30.0.1", 0}},
                           oif)},
        };
        // The rows share one device, so each must leave it empty before the next starts; a
        // leftover route would otherwise show up as an extra one in the following row.
        for (const row &r : rows) {
            ASSERT_EQ(add_addr(dev, r.local, r.plen, r.opts), 0) << r.what;
            EXPECT_EQ(routes_of(oif), r.routes) << r.what;
            // Every address route goes with the address.
            ASSERT_EQ(del_addr(dev, r.local, r.plen), 0) << r.what;
            // Deletion has to undo every variant, including the row with no prefix route and the
            // one with a metric of 50, whose prefix route must be found again under that metric.
            EXPECT_EQ(routes_of(oif), std::vector<std::string>{}) << r.what;
        }
        remove_dev(dev);
    });
}

TEST_F(fib_addr_env, bringing_lo_up_gives_its_address_local_routes_only)
{
    in_own_net([&](net *n) {
        net_device *lo = n->loopback_dev;
        ASSERT_NE(lo, nullptr);
        set_up(lo, true);
        // On a loopback device the prefix route is a local one, in the local table.
        EXPECT_EQ(routes_of(lo->ifindex), expect_routes({{255, L, "127.0.0.1", 32, HOST, "127.0.0.1", 0},
                                                         {255, L, "127.0.0.0", 8, HOST, "127.0.0.1", 0},
                                                         {255, B, "127.255.255.255", 32, LINK, "127.0.0.1", 0}},
                                                        lo->ifindex));
        // The loopback device came with the namespace, so it is closed here and not removed as the
        // test devices are.
        set_up(lo, false);
    });
}

// ---- secondaries, promotion and shared routes ---------------------------------------------------

TEST_F(fib_addr_env, a_secondary_adds_its_local_route_and_its_removal_keeps_the_subnet)
{
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        int oif = dev->ifindex;
        // This is the state to return to after the secondary is gone, so it is built once and
        // compared again after the removal.
        const std::vector<std::string> primary_only = expect_routes(
            {{255, L, "192.168.1.10", 32, HOST, "192.168.1.10", 0},
             {254, U, "192.168.1.0", 24, LINK, "192.168.1.10", 0},
             {255, B, "192.168.1.255", 32, LINK, "192.168.1.10", 0}},
            oif);
        ASSERT_EQ(add_addr(dev, ip(192, 168, 1, 10), 24), 0);
        // The same subnet with the same mask as the first address makes this one a secondary. A
        // different mask would make it a second primary, as the shared-address test relies on.
        ASSERT_EQ(add_addr(dev, ip(192, 168, 1, 20), 24), 0);
        // The address entry is looked up and read within one RTNL section, because the pointer is
        // good only as long as nobody can delete the address.
        rtnl_lock();
        in_ifaddr *sec = find_addr(dev, ip(192, 168, 1, 20));
        ASSERT_NE(sec, nullptr);
        EXPECT_TRUE(sec->ifa_flags & IFA_F_SECONDARY);
        rtnl_unlock();
        // The secondary's local route carries the primary's source; no second prefix route.
        std::vector<std::string> with_secondary = primary_only;
        with_secondary.push_back(
            route_row{255, L, "192.168.1.20", 32, HOST, RTPROT_KERNEL, "192.168.1.10", 0, oif, 0}.text());
        // The new row was appended at the end, but the comparison goes position by position, so
        // the list has to be put back in the order routes_of uses.
        std::sort(with_secondary.begin(), with_secondary.end());
        EXPECT_EQ(routes_of(oif), with_secondary);

        // Removing the secondary keeps the prefix and broadcast routes the primary needs.
        ASSERT_EQ(del_addr(dev, ip(192, 168, 1, 20), 24), 0);
        EXPECT_EQ(routes_of(oif), primary_only);

        // Promotion: the secondary becomes primary and every route takes its source.
        ASSERT_EQ(add_addr(dev, ip(192, 168, 1, 20), 24), 0);
        // The setting must be in place before the primary is deleted, since the deletion is what
        // decides between promoting the secondaries and dropping them.
        set_conf(dev, IPV4_DEVCONF_PROMOTE_SECONDARIES, 1);
        ASSERT_EQ(del_addr(dev, ip(192, 168, 1, 10), 24), 0);
        EXPECT_EQ(routes_of(oif), expect_routes({{255, L, "192.168.1.20", 32, HOST, "192.168.1.20", 0},
                                                 {254, U, "192.168.1.0", 24, LINK, "192.168.1.20", 0},
                                                 {255, B, "192.168.1.255", 32, LINK, "192.168.1.20", 0}},
                                                oif));

        // Without promotion the primary takes its secondaries along, and every route goes.
        set_conf(dev, IPV4_DEVCONF_PROMOTE_SECONDARIES, 0);
        ASSERT_EQ(add_addr(dev, ip(192, 168, 1, 30), 24), 0);
        ASSERT_EQ(del_addr(dev, ip(192, 168, 1, 20), 24), 0);
        EXPECT_EQ(routes_of(oif), std::vector<std::string>{});
        remove_dev(dev);
    });
}

TEST_F(fib_addr_env, routes_another_address_still_implies_stay_and_routes_of_a_vanished_source_go)
{
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        int oif = dev->ifindex;
        // One local address as two primaries of different masks, and one other subnet.
        ASSERT_EQ(add_addr(dev, ip(10, 0, 0, 1), 8), 0);
        ASSERT_EQ(add_addr(dev, ip(10, 0, 0, 1), 24), 0);
        ASSERT_EQ(add_addr(dev, ip(10, 200, 0, 1), 16), 0);
        // A static route naming the shared address as its source.
        fib_config c = {};
        c.fc_dst = ip(172, 20, 0, 0);
        c.fc_dst_len = 16;
        c.fc_type = RTN_UNICAST;
        c.fc_scope = RT_SCOPE_LINK;
        c.fc_oif = oif;
        c.fc_prefsrc = ip(10, 0, 0, 1);
        c.fc_protocol = RTPROT_STATIC;
        c.fc_table = RT_TABLE_MAIN;
        // Create together with exclusive makes the insertion fail if the route is already there,
        // so a zero result means that this call added it.
        c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
        c.fc_nlinfo.nl_net = n;
        rtnl_lock();
        ASSERT_EQ(fib_table_insert(n, fib_get_table(n, RT_TABLE_MAIN), &c, nullptr), 0);
        rtnl_unlock();
        const std::string static_route =
            route_row{254, U, "172.20.0.0", 16, LINK, RTPROT_STATIC, "10.0.0.1", 0, oif, 0}.text();
        // Dumps the routes afresh on each call, so the answer describes the tables at that moment
        // and not at the time the lambda was made.
        auto has = [&](const std::string &t) {
            std::vector<std::string> all = routes_of(oif);
            return std::find(all.begin(), all.end(), t) != all.end();
        };
        // This proves that the expected text matches the dump's form while the route exists;
        // without it, its later absence could be a mere mismatch in spelling.
        ASSERT_TRUE(has(static_route));

        // The /24 goes: its subnet routes go, the shared local route and the /8's stay.
        ASSERT_EQ(del_addr(dev, ip(10, 0, 0, 1), 24), 0);
        std::vector<std::string> want = expect_routes({{255, L, "10.0.0.1", 32, HOST, "10.0.0.1", 0},
                                                       {254, U, "10.0.0.0", 8, LINK, "10.0.0.1", 0},
                                                       {255, B, "10.255.255.255", 32, LINK, "10.0.0.1", 0},
                                                       {255, L, "10.200.0.1", 32, HOST, "10.200.0.1", 0},
                                                       {254, U, "10.200.0.0", 16, LINK, "10.200.0.1", 0},
                                                       {255, B, "10.200.255.255", 32, LINK, "10.200.0.1", 0}},
                                                      oif);
        want.push_back(static_route);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(routes_of(oif), want);

        // The last address with that local address goes: so does the route using it as source,
        // while the other subnet keeps its routes.
        ASSERT_EQ(del_addr(dev, ip(10, 0, 0, 1), 8), 0);
        EXPECT_EQ(routes_of(oif), expect_routes({{255, L, "10.200.0.1", 32, HOST, "10.200.0.1", 0},
                                                 {254, U, "10.200.0.0", 16, LINK, "10.200.0.1", 0},
                                                 {255, B, "10.200.255.255", 32, LINK, "10.200.0.1", 0}},
                                                oif));
        remove_dev(dev);
    });
}

TEST_F(fib_addr_env, a_prefix_metric_change_moves_the_prefix_route)
{
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        int oif = dev->ifindex;
        ASSERT_EQ(add_addr(dev, ip(10, 1, 0, 1), 16, {IFA_F_PERMANENT, 10, true, nullptr}), 0);
        rtnl_lock();
        in_ifaddr *ifa = find_addr(dev, ip(10, 1, 0, 1));
        ASSERT_NE(ifa, nullptr);
        // The order matters: during the call the address entry still holds the old metric 10, by
        // which the existing route can be found, and the argument brings the new 20. Storing 20
        // first would lose the old value. The call moves the route but the test updates the entry
        // itself.
        fib_modify_prefix_metric(ifa, 20);
        ifa->ifa_rt_priority = 20;
        rtnl_unlock();
        // One prefix route must remain, at metric 20. A copy left at metric 10 would be an
        // additional row and fail the comparison.
        EXPECT_EQ(routes_of(oif), expect_routes({{255, L, "10.1.0.1", 32, HOST, "10.1.0.1", 0},
                                                 {254, U, "10.1.0.0", 16, LINK, "10.1.0.1", 20},
                                                 {255, B, "10.1.255.255", 32, LINK, "10.1.0.1", 0}},
                                                oif));
        // A host address has no prefix route to move.
        ASSERT_EQ(add_addr(dev, ip(10, 2, 0, 1), 32), 0);
        rtnl_lock();
        fib_modify_prefix_metric(find_addr(dev, ip(10, 2, 0, 1)), 30);
        rtnl_unlock();
        EXPECT_EQ(routes_of(oif).size(), 4u);
        remove_dev(dev);
    });
}

// ---- device state --------------------------------------------------------------------------------

TEST_F(fib_addr_env, a_device_going_down_keeps_only_local_routes_and_coming_up_restores_the_rest)
{
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        // The index is copied out early because routes_of is called once more after remove_dev,
        // when dev may no longer be read.
        int oif = dev->ifindex;
        const std::vector<std::string> full = expect_routes({{255, L, "192.168.1.10", 32, HOST, "192.168.1.10", 0},
                                                             {254, U, "192.168.1.0", 24, LINK, "192.168.1.10", 0},
                                                             {255, B, "192.168.1.255", 32, LINK, "192.168.1.10", 0}},
                                                            oif);
        ASSERT_EQ(add_addr(dev, ip(192, 168, 1, 10), 24), 0);
        EXPECT_EQ(routes_of(oif), full);
        set_up(dev, false);
        // The address itself stays on the device while it is down, so the host still accepts it as
        // its own; what goes is the ability to reach the subnet through this device.
        const std::vector<std::string> local_only =
            expect_routes({{255, L, "192.168.1.10", 32, HOST, "192.168.1.10", 0}}, oif);
        EXPECT_EQ(routes_of(oif), local_only);
        // An address added while down gets its local route only, the rest when the device comes up.
        ASSERT_EQ(add_addr(dev, ip(10, 5, 0, 1), 16), 0);
        std::vector<std::string> down2 = local_only;
        // expect_routes returns a vector, here of a single row, so element 0 is that row's text.
        down2.push_back(expect_routes({{255, L, "10.5.0.1", 32, HOST, "10.5.0.1", 0}}, oif)[0]);
        std::sort(down2.begin(), down2.end());
        EXPECT_EQ(routes_of(oif), down2);
        set_up(dev, true);
        std::vector<std::string> up2 = full;
        for (const std::string &s : expect_routes({{255, L, "10.5.0.1", 32, HOST, "10.5.0.1", 0},
                                                   {254, U, "10.5.0.0", 16, LINK, "10.5.0.1", 0},
                                                   {255, B, "10.5.255.255", 32, LINK, "10.5.0.1", 0}},
                                                  oif))
            up2.push_back(s);
        std::sort(up2.begin(), up2.end());
        EXPECT_EQ(routes_of(oif), up2);
        remove_dev(dev);
        EXPECT_EQ(routes_of(oif), std::vector<std::string>{});
    });
}

TEST_F(fib_addr_env, mtu_changes_keep_routes_and_an_mtu_too_small_for_ipv4_removes_them)
{
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        int oif = dev->ifindex;
        ASSERT_EQ(add_addr(dev, ip(192, 168, 1, 10), 24), 0);
        std::vector<std::string> full = routes_of(oif);
        // The reference list is taken from a dump instead of being written out, so its size is
        // checked first; comparing two empty lists later would prove nothing.
        ASSERT_EQ(full.size(), 3u);
        // The generation is read before the MTU change so that the two values can be compared. The
        // test asks that it differs, not by how much.
        int genid = atomic_read(&n->ipv4.rt_genid);
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(dev, 1400), 0);
        rtnl_unlock();
        // The cached routes are dropped (a new generation); the table keeps every route.
        EXPECT_NE(atomic_read(&n->ipv4.rt_genid), genid);
        EXPECT_EQ(routes_of(oif), full);
        rtnl_lock();
        // IPv4 requires a link to carry at least 68 bytes, so 67 is the largest value that must
        // switch IPv4 off on the device, and 68, set further down, the smallest that brings it
        // back.
        EXPECT_EQ(dev_set_mtu(dev, 67), 0);
        rtnl_unlock();
        EXPECT_EQ(__in_dev_get_rtnl(dev), nullptr);
        EXPECT_EQ(routes_of(oif), std::vector<std::string>{});
        // Without IPv4 state the device has no source a packet could be answered from.
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        skb->dev = dev;
        u32 itag = 0;
        rcu_read_lock();
        // The in_device argument is null here, matching what the lookup above has just returned
        // for this device. The check must answer with a drop reason in that case.
        EXPECT_EQ(fib_validate_source(skb, ip(10, 0, 0, 2), ip(10, 0, 0, 1), 0, 0, dev, nullptr, &itag),
                  -FIB_RPF_DROP_INVALID_SOURCE);
        rcu_read_unlock();
        kfree_skb(skb);
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(dev, 68), 0);
        rtnl_unlock();
        EXPECT_NE(__in_dev_get_rtnl(dev), nullptr);
        // The IPv4 state is new and empty: the address was lost with the old state, so returning
        // to a usable MTU restores neither it nor its routes.
        EXPECT_EQ(routes_of(oif), std::vector<std::string>{});
        remove_dev(dev);
    });
}

TEST_F(fib_addr_env, a_device_ignoring_link_down_routes_loses_them_from_lookups_while_its_carrier_is_off)
{
    in_own_net([&](net *na) {
        // The second namespace holds the far end of the link. The reference from new_net is given
        // back with put_net at the end, after the link with its end in that namespace is
        // destroyed.
        net *nb = new_net();
        ASSERT_FALSE(IS_ERR(nb));
        testlink::link l;
        ASSERT_EQ(testlink::create(l, na, "ta0", nb, "tb0"), 0);
        ASSERT_EQ(add_addr(l.a, ip(10, 0, 0, 1), 24), 0);
        auto look = [&](unsigned flags) {
            flowi4 fl = {};
            fl.daddr = ip(10, 0, 0, 9);
            fib_result res = {};
            int err = fib_lookup(na, &fl, &res, flags);
            return err ? err : int(res.prefixlen);
        };
        // The two settings and the carrier are inputs; plain is the expected answer of an ordinary
        // lookup, and ignoring_state that of a lookup told to ignore the link state. The latter is
        // 24 in each row, which shows that the route remains in the table and is merely passed
        // over.
        struct row {
            int ignore_dev, ignore_all;
            bool carrier;
            int plain, ignoring_state;
        } rows[] = {
            {0, 0, true, 24, 24},
            {0, 0, false, 24, 24},          // link-down, still used
            {1, 0, false, -ENETUNREACH, 24}, // the device ignores link-down routes
            {0, 1, false, -ENETUNREACH, 24}, // so do all devices
            {1, 0, true, 24, 24},           // the carrier is back
        };
        for (const row &r : rows) {
            // Both settings are written before the carrier changes, and each row sets all three
            // inputs, so no row depends on what the one before it left.
            set_conf(l.a, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN, r.ignore_dev);
            na->ipv4.devconf_all->data[IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN - 1] = r.ignore_all;
            testlink::set_carrier(l, r.carrier);
            EXPECT_EQ(look(0), r.plain) << r.ignore_dev << r.ignore_all << r.carrier;
            EXPECT_EQ(look(FIB_LOOKUP_IGNORE_LINKSTATE), r.ignoring_state) << r.ignore_dev << r.ignore_all << r.carrier;
        }
        na->ipv4.devconf_all->data[IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN - 1] = 0;
        testlink::destroy(l);
        put_net(nb);
    });
}

// ---- source validation ---------------------------------------------------------------------------

TEST_F(fib_addr_env, reverse_path_checks_follow_rp_filter_and_accept_local_on_a_test_link)
{
    in_own_net([&](net *na) {
        net *nb = new_net();
        ASSERT_FALSE(IS_ERR(nb));
        testlink::link l;
        ASSERT_EQ(testlink::create(l, na, "ta0", nb, "tb0"), 0);
        testdev::config cfg;
        net_device *other = dev_up(na, cfg, "t1");
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(add_addr(l.a, ip(10, 0, 0, 1), 24), 0);
        ASSERT_EQ(add_addr(other, ip(10, 9, 0, 1), 24), 0);
        net_device *dev = l.a;
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb->dev = dev;
        struct row {
            const char *what;
            int rp_filter, accept_local, send_redirects;
            u32 src;
            // The rows write -1 for the arrival device; the call below replaces it by that
            // device's ifindex.
            int oif; // 0, or the arrival device (the answer would leave by it)
            int want;
        } rows[] = {
            {"off: an on-link source", 0, 0, 1, ip(10, 0, 0, 2), 0, 0},
            {"off: a source routed by the other device", 0, 0, 1, ip(10, 9, 0, 5), 0, 0},
            {"off: a source without any route back", 0, 0, 1, ip(172, 16, 0, 1), 0, 0},
            {"off: the host's own address", 0, 0, 1, ip(10, 0, 0, 1), 0, -FIB_RPF_DROP_LOCAL_SOURCE},
            {"off: own address with accept_local", 0, 1, 1, ip(10, 0, 0, 1), 0, 0},
            {"off, answered through the arrival device with redirects: full check", 0, 0, 1, ip(10, 0, 0, 2), -1, 1},
            {"off, same device without redirects: quick", 0, 0, 0, ip(10, 0, 0, 2), -1, 0},
            {"strict: on-link source, nexthop on the link", 1, 0, 1, ip(10, 0, 0, 2), 0, 1},
            {"strict: the route back leaves by another device", 1, 0, 1, ip(10, 9, 0, 5), 0, -FIB_RPF_DROP_RPFILTER},
            {"strict: no route back", 1, 0, 1, ip(172, 16, 0, 1), 0, -FIB_RPF_DROP_RPFILTER},
            {"strict: own address", 1, 0, 1, ip(10, 0, 0, 1), 0, -FIB_RPF_DROP_LOCAL_SOURCE},
            {"strict: own address with accept_local", 1, 1, 1, ip(10, 0, 0, 1), 0, 1},
            {"strict: a broadcast source", 1, 0, 1, ip(10, 0, 0, 255), 0, -FIB_RPF_DROP_INVALID_SOURCE},
            {"loose: the route back leaves by another device", 2, 0, 1, ip(10, 9, 0, 5), 0, 0},
            {"loose: on-link source", 2, 0, 1, ip(10, 0, 0, 2), 0, 1},
            {"loose: no route back", 2, 0, 1, ip(172, 16, 0, 1), 0, -FIB_RPF_DROP_RPFILTER},
        };
        for (const row &r : rows) {
            set_conf(dev, IPV4_DEVCONF_RP_FILTER, r.rp_filter);
            set_conf(dev, IPV4_DEVCONF_ACCEPT_LOCAL, r.accept_local);
            set_conf(dev, IPV4_DEVCONF_SEND_REDIRECTS, r.send_redirects);
            // The "all" values of the new namespace stay at their defaults: rp_filter and
            // accept_local 0, send_redirects 1 (which a device value of 0 cannot turn off).
            if (!r.send_redirects)
                na->ipv4.devconf_all->data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 0;
            // Starts from a non-zero value, so that reading 0 after an accepted source proves the
            // call wrote it.
            u32 itag = 0xdead;
            // __in_dev_get_rcu returns a pointer without taking a reference, so the lookup and the
            // check that uses it must share one read section.
            rcu_read_lock();
            int got = fib_validate_source(skb, r.src, ip(10, 0, 0, 1), 0, r.oif < 0 ? dev->ifindex : r.oif, dev,
                                          __in_dev_get_rcu(dev), &itag);
            rcu_read_unlock();
            // Put back for each row, because the row with redirects off cleared it and the
            // following ones rely on the default of 1.
            na->ipv4.devconf_all->data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
            EXPECT_EQ(got, r.want) << r.what;
            if (got >= 0)
                EXPECT_EQ(itag, 0u) << r.what;
        }
        // The larger of "all" and the device's value applies.
        set_conf(dev, IPV4_DEVCONF_RP_FILTER, 0);
        na->ipv4.devconf_all->data[IPV4_DEVCONF_RP_FILTER - 1] = 1;
        u32 itag;
        rcu_read_lock();
        EXPECT_EQ(fib_validate_source(skb, ip(10, 9, 0, 5), ip(10, 0, 0, 1), 0, 0, dev, __in_dev_get_rcu(dev), &itag),
                  -FIB_RPF_DROP_RPFILTER);
        rcu_read_unlock();
        // Cleared before the next part, which needs the quick check; with a strict filter the
        // routes would be looked up anyway.
        na->ipv4.devconf_all->data[IPV4_DEVCONF_RP_FILTER - 1] = 0;

        // A local route added by a route message makes the quick check look routes up: a source
        // covered by it is the host's own though no address has it.
        rtnl_lock();
        fib_config c = {};
        c.fc_dst = ip(10, 77, 0, 0);
        c.fc_dst_len = 16;
        c.fc_type = RTN_LOCAL;
        c.fc_scope = RT_SCOPE_HOST;
        c.fc_oif = dev->ifindex;
        c.fc_protocol = RTPROT_STATIC;
        c.fc_table = RT_TABLE_LOCAL;
        c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
        c.fc_nlinfo.nl_net = na;
        ASSERT_EQ(fib_table_insert(na, fib_get_table(na, RT_TABLE_LOCAL), &c, nullptr), 0);
        rtnl_unlock();
        rcu_read_lock();
        EXPECT_EQ(fib_validate_source(skb, ip(10, 77, 1, 1), ip(10, 0, 0, 1), 0, 0, dev, __in_dev_get_rcu(dev), &itag),
                  0)
            << "before the namespace knows of custom local routes";
        rcu_read_unlock();
        int fd = route_socket();
        rtmsg rtm = {};
        rtm.rtm_family = 2;
        rtm.rtm_dst_len = 32;
        rtm.rtm_table = RT_TABLE_LOCAL;
        rtm.rtm_protocol = RTPROT_STATIC;
        rtm.rtm_scope = RT_SCOPE_HOST;
        rtm.rtm_type = RTN_LOCAL;
        ack a = rtnl_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL,
                             bytes_of(&rtm, sizeof(rtm)) + attr_u32(RTA_DST, ip(10, 78, 0, 1)) +
                                 attr_u32(RTA_OIF, u32(dev->ifindex)));
        EXPECT_EQ(a.error, 0) << a.msg;
        close_now(fd);
        rcu_read_lock();
        EXPECT_EQ(fib_validate_source(skb, ip(10, 77, 1, 1), ip(10, 0, 0, 1), 0, 0, dev, __in_dev_get_rcu(dev), &itag),
                  -FIB_RPF_DROP_LOCAL_SOURCE);
        rcu_read_unlock();

        // The buffer points at the arrival device, so it is freed before the link is destroyed,
        // and the far namespace is released last.
        kfree_skb(skb);
        remove_dev(other);
        testlink::destroy(l);
        put_net(nb);
    });
}

// A received packet on dev from saddr to daddr with DS byte tos: only its IPv4 header.
skbuff *received(net_device *dev, u32 saddr, u32 daddr, u8 tos = 0)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    // The buffer is still empty here, so the network header is set to the spot where skb_put then
    // places the 20 bytes.
    skb_reset_network_header(skb);
    u8 *h = skb_put(skb, 20);
    std::memset(h, 0, 20);
    // Version 4 in the upper half and a header length of 5 words of 4 bytes in the lower: 20
    // bytes, no options.
    h[0] = 0x45;
    h[1] = tos;
    // In an IPv4 header the source address starts at byte 12 and the destination at byte 16.
    std::memcpy(h + 12, &saddr, 4);
    std::memcpy(h + 16, &daddr, 4);
    skb->dev = dev;
    return skb;
}

TEST_F(fib_addr_env, replies_come_from_the_address_the_packet_reached_or_the_route_back)
{
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(add_addr(dev, ip(10, 0, 0, 1), 24), 0);
        ASSERT_EQ(add_addr(dev, ip(10, 0, 0, 7), 24), 0); // a secondary
        ASSERT_EQ(add_addr(dev, ip(192, 168, 5, 1), 24), 0);
        struct row {
            const char *what;
            u32 saddr, daddr;
            u32 want;
        } rows[] = {
            {"to one of the host's addresses", ip(10, 0, 0, 2), ip(10, 0, 0, 7), ip(10, 0, 0, 7)},
            {"to the subnet broadcast: the route back's source", ip(10, 0, 0, 2), ip(10, 0, 0, 255), ip(10, 0, 0, 1)},
            {"to a multicast group", ip(192, 168, 5, 9), ip(224, 0, 0, 1), ip(192, 168, 5, 1)},
            {"from nowhere: a link-scope address of the device", 0, ip(255, 255, 255, 255), ip(10, 0, 0, 1)},
            {"no route back: an address of the device", ip(172, 16, 0, 1), ip(10, 0, 0, 255), ip(10, 0, 0, 1)},
        };
        for (const row &r : rows) {
            // The low two bits of this byte are the ECN field: 0x11 in the header is 0x10 with one
            // of them set, and the input route below is asked for with 0x10.
            skbuff *skb = received(dev, r.saddr, r.daddr, 0x11);
            // The input route is attached to the buffer without a reference, so it may be used
            // only until the read section ends; computing the reply source has to happen in the
            // same section.
            rcu_read_lock();
            // The packet carries its input route, as every received packet asking for a reply does.
            // A source with no route back is refused by the input route; its reply still has one.
            ip_route_input_noref(skb, r.daddr, r.saddr, 0x10, dev);
            u32 got = fib_compute_spec_dst(skb);
            rcu_read_unlock();
            EXPECT_EQ(dotted(got), dotted(r.want)) << r.what;
            kfree_skb(skb);
        }
        remove_dev(dev);
    });
}

// ---- the default-route choice ---------------------------------------------------------------------

TEST_F(fib_addr_env, unbound_flows_choose_among_default_gateways_by_their_neighbour_entries)
{
    // The ARP table of the program, or the neighbour tests' family-2 table in its place.
    neigh_table *tbl = neigh_tables[NEIGH_ARP_TABLE] ? neigh_tables[NEIGH_ARP_TABLE] : neigh_test::ensure_test_table();
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(add_addr(dev, ip(10, 0, 0, 1), 24), 0);
        u32 gws[] = {ip(10, 0, 0, 2), ip(10, 0, 0, 3)};
        for (u32 gw : gws) {
            fib_config c = {};
            c.fc_type = RTN_UNICAST;
            c.fc_scope = RT_SCOPE_UNIVERSE;
            c.fc_oif = dev->ifindex;
            c.fc_gw4 = gw;
            c.fc_gw_family = 2;
            c.fc_protocol = RTPROT_STATIC;
            c.fc_table = RT_TABLE_MAIN;
            // Both routes share destination and metric, so an exclusive create would refuse the
            // second. Append places it behind the first.
            c.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
            c.fc_nlinfo.nl_net = n;
            rtnl_lock();
            ASSERT_EQ(fib_table_insert(n, fib_get_table(n, RT_TABLE_MAIN), &c, nullptr), 0);
            rtnl_unlock();
        }
        // Returns both gateways in one string: the one the lookup found and the one left after
        // fib_select_path, then the source that was filled into the flow. "none" means that the
        // lookup failed. The destination is outside the device's subnet, so the default routes
        // have to answer.
        auto chosen = [&](int oif) {
            flowi4 fl = {};
            fl.daddr = ip(8, 8, 8, 8);
            fl.flowi4_oif = oif;
            fib_result res = {};
            rcu_read_lock();
            std::string out = "none";
            if (!fib_lookup(n, &fl, &res, 0)) {
                // Read before fib_select_path, which may put another gateway into res.
                u32 first = res.nhc->nhc_gw.ipv4;
                fib_select_path(n, &res, &fl);
                out = dotted(first) + " -> " + dotted(res.nhc->nhc_gw.ipv4) + " src " + dotted(fl.saddr);
            }
            rcu_read_unlock();
            return out;
        };
        // No entries: the first gateway.
        EXPECT_EQ(chosen(0), "10.0.0.2 -> 10.0.0.2 src 10.0.0.1");
        // The first gateway failed, the second is reachable: the second.
        auto entry = [&](u32 gw, u8 state) {
            // neigh_create returns the entry with a reference, dropped by neigh_release below. The
            // table keeps the entry itself, so its state is still there for the next call of
            // chosen.
            neighbour *ne = neigh_create(tbl, &gw, dev);
            ASSERT_FALSE(IS_ERR_OR_NULL(ne));
            static const u8 mac[6] = {2, 0, 0, 0, 0, 9};
            // A link-layer address goes along only with a state that counts as valid, such as
            // reachable or stale; a failed entry gets none. The admin flag lets the test set any
            // state directly, without traffic to bring it about.
            EXPECT_EQ(neigh_update(ne, state & NUD_VALID ? mac : nullptr, state,
                                   NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0),
                      0);
            neigh_release(ne);
        };
        // From here on each check builds on the neighbour states and the last choice left by the
        // one before, so these steps cannot be reordered or run alone.
        entry(gws[0], NUD_FAILED);
        entry(gws[1], NUD_REACHABLE);
        EXPECT_EQ(chosen(0), "10.0.0.2 -> 10.0.0.3 src 10.0.0.1");
        EXPECT_EQ(chosen(0), "10.0.0.2 -> 10.0.0.3 src 10.0.0.1") << "and it stays chosen";
        // A flow bound to a device gets the lookup's answer as it is.
        EXPECT_EQ(chosen(dev->ifindex), "10.0.0.2 -> 10.0.0.2 src 10.0.0.1");
        // Both failed and neither can be a last resort: the lookup's answer stays.
        entry(gws[1], NUD_FAILED);
        EXPECT_EQ(chosen(0), "10.0.0.2 -> 10.0.0.2 src 10.0.0.1");
        // A stale first gateway that was not the one chosen last is taken.
        entry(gws[0], NUD_STALE);
        EXPECT_EQ(chosen(0), "10.0.0.2 -> 10.0.0.2 src 10.0.0.1");
        entry(gws[1], NUD_REACHABLE);
        remove_dev(dev);
    });
}

// ---- the route ioctl's alias and the gateway check ---------------------------------------------------

TEST_F(fib_addr_env, a_route_ioctl_naming_an_alias_takes_its_address_as_source)
{
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(add_addr(dev, ip(10, 0, 0, 1), 24), 0);
        ASSERT_EQ(add_addr(dev, ip(10, 8, 0, 1), 24, {IFA_F_PERMANENT, 0, true, "t0:web"}), 0);
        // src is what the dump must show as the route's source, with "-" for none: naming the
        // plain device sets no preferred source, naming an alias sets that alias's address. The
        // row that fails has no source, and the loop moves on before reading it.
        struct row {
            const char *name;
            int want;
            const char *src;
        } rows[] = {{"t0:web", 0, "10.8.0.1"}, {"t0:nope", -ENODEV, nullptr}, {"t0", 0, "-"}};
        u32 dst = 0x40;
        for (const row &r : rows) {
            // rt_dev is a pointer into user memory, so the name is placed there first, with its
            // terminating zero included.
            char *uname = static_cast<char *>(uput(1, r.name, std::strlen(r.name) + 1));
            rtentry rt = {};
            rt.rt_dst.family = 2;
            rt.rt_dst.addr = ip(172, 30, u8(dst++), 0);
            rt.rt_genmask.family = 2;
            rt.rt_genmask.addr = ip(255, 255, 255, 0);
            rt.rt_dev = uname;
            EXPECT_EQ(ip_rt_ioctl(n, SIOCADDRT, &rt), r.want) << r.name;
            if (r.want)
                continue;
            bool found = false;
            // The dump is not limited to one device, so the route is picked out by its
            // destination, and found records that it was there at all; without it a missing route
            // would pass unnoticed.
            for (const route_row &x : dump_routes()) {
                if (x.dst == dotted(rt.rt_dst.addr)) {
                    found = true;
                    EXPECT_EQ(x.src, r.src) << r.name;
                    // Routes made through the ioctl are marked with the boot protocol, which tells
                    // them from the static ones the other tests insert.
                    EXPECT_EQ(x.protocol, unsigned(RTPROT_BOOT)) << r.name;
                }
            }
            EXPECT_TRUE(found) << r.name;
        }
        remove_dev(dev);
    });
}

TEST_F(fib_addr_env, the_gateway_check_finds_live_nexthops_with_that_gateway_only)
{
    in_own_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        net_device *dev2 = dev_up(n, cfg, "t1");
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(dev2, nullptr);
        ASSERT_EQ(add_addr(dev, ip(10, 0, 0, 1), 24), 0);
        ASSERT_EQ(add_addr(dev2, ip(10, 1, 0, 1), 24), 0);
        fib_config c = {};
        c.fc_dst = ip(172, 16, 0, 0);
        c.fc_dst_len = 12;
        c.fc_type = RTN_UNICAST;
        c.fc_oif = dev->ifindex;
        c.fc_gw4 = ip(10, 0, 0, 254);
        c.fc_gw_family = 2;
        c.fc_protocol = RTPROT_STATIC;
        c.fc_table = RT_TABLE_MAIN;
        c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
        c.fc_nlinfo.nl_net = n;
        rtnl_lock();
        ASSERT_EQ(fib_table_insert(n, fib_get_table(n, RT_TABLE_MAIN), &c, nullptr), 0);
        // The result is 0 if a nexthop with this gateway exists on this device, and -1 otherwise.
        // The next two calls change one input each, first the gateway by one address and then the
        // device, so both must be part of the match.
        EXPECT_EQ(ip_fib_check_default(ip(10, 0, 0, 254), dev), 0);
        EXPECT_EQ(ip_fib_check_default(ip(10, 0, 0, 253), dev), -1);
        EXPECT_EQ(ip_fib_check_default(ip(10, 0, 0, 254), dev2), -1);
        rtnl_unlock();
        // A device that is down has no live nexthops.
        set_up(dev, false);
        rtnl_lock();
        // The same question that was answered with 0 while the device was up, so the device's
        // state alone accounts for the change.
        EXPECT_EQ(ip_fib_check_default(ip(10, 0, 0, 254), dev), -1);
        rtnl_unlock();
        remove_dev(dev2);
        remove_dev(dev);
    });
}

} // namespace
