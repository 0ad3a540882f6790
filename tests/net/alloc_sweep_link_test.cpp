// Allocation failures swept over the link-level protocols (the sweep of alloc_sweep_env.h),
// between the run's namespace and a peer namespace on a test link (sw0, 10.5.0.1/24 and
// 2001:db8:5::1/64, to sw1, 10.5.0.2/24 and 2001:db8:5::2/64): IPv6 address configuration
// (the device taken down and up again, its link-local address made with duplicate address
// detection, a global address added with detection and removed; the peer's own address
// added, defended by the peer and failed; a router advertisement with a prefix, from which an
// address, the prefix route and a default route are made), neighbour discovery (an echo to
// the peer's IPv6 address: solicitation, advertisement, echo and reply), ARP (the same over
// IPv4: request, reply, echo and reply), fragment reassembly (echoes of 3000 bytes each way,
// fragmented by the sender and put together by the receiver, over IPv4 and IPv6, with the
// neighbours already known), multicast joins on a socket (IGMP and MLD reports) and general
// queries answered by reports (IGMP and MLD).  A step that gets no answer is a lost packet,
// which the sweep accepts; the retry must work.
#include "net/alloc_sweep_env.h"
#include "net/testlink.h"

#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/in_sockopt.h>
#include <vorel/addrconf.h>
#include <vorel/etherdevice.h>
#include <vorel/mcast6.h>
#include <vorel/ndisc.h>
#include <vorel/neighbour.h>
#include <vorel/workqueue.h>

namespace {

using namespace sweep_test;

// The link of the current run and the frames the host's end sent on it.
struct wire_state {
    testlink::link l;
    net *peer = nullptr;
    std::vector<bytes> sent;
};
wire_state *wire;

const u32 HOST4 = ipv4_test::ip(10, 5, 0, 1), PEER4 = ipv4_test::ip(10, 5, 0, 2);
const char *const HOST6 = "2001:db8:5::1";
const char *const PEER6 = "2001:db8:5::2";

int add_addr6(net *n, net_device *dev, const char *text, u32 flags)
{
    in6_addr a = a6(text);
    ifa6_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = 64;
    cfg.ifa_flags = flags;
    cfg.valid_lft = INFINITY_LIFE_TIME;
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    rtnl_lock();
    int err = inet6_addr_add(n, dev, &cfg, 0, 0, nullptr);
    rtnl_unlock();
    return err;
}

// Lets the link's timers (detection, reports, retransmissions) run for ms milliseconds.
void let_run(unsigned ms)
{
    msleep(ms);
    run_rx();
}

// The link between n and a new peer namespace, both ends addressed (the peer's addresses
// without detection; the host's IPv6 address with none either when addr6 is set).
void link_setup(net *n, bool addresses)
{
    wire = new wire_state;
    wire->peer = net_test::new_net();
    ASSERT_FALSE(IS_ERR(wire->peer));
    wire->l.a_to_b.hook = [](const skbuff *skb) {
        wire->sent.emplace_back(skb->data, skb->data + (skb->len < 256 ? skb->len : 256));
        return testlink::verdict::pass;
    };
    ASSERT_EQ(testlink::create(wire->l, n, "sw0", wire->peer, "sw1"), 0);
    // Link addresses of their own (the ends start with none), and the ends up again with them:
    // their link-local addresses differ.  Detection starts at once and probes every 50 ms (the
    // sweep's runs share the process's allowance of idle time).
    rtnl_lock();
    for (net_device *dev : {wire->l.a, wire->l.b}) {
        const u8 mac[6] = {0x02, 0x5e, 0, 0, 0, u8(dev == wire->l.a ? 1 : 2)};
        inet6_dev *idev = __in6_dev_get(dev);
        idev->conf.router_solicitation_delay = 1;
        neigh_var_set(idev->nd_params, NEIGH_VAR_RETRANS_TIME, int(msecs_to_jiffies(50)));
        dev_close(dev);
        dev_addr_set(dev, mac);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
    }
    rtnl_unlock();
    if (addresses) {
        ASSERT_EQ(ipv4_test::add_addr(wire->l.a, HOST4, 24), 0);
        ASSERT_EQ(ipv4_test::add_addr(wire->l.b, PEER4, 24), 0);
        ASSERT_EQ(add_addr6(n, wire->l.a, HOST6, IFA_F_PERMANENT | IFA_F_NODAD), 0);
        ASSERT_EQ(add_addr6(wire->peer, wire->l.b, PEER6, IFA_F_PERMANENT | IFA_F_NODAD), 0);
    }
    // The link-local addresses' detection ends.
    let_run(300);
}

void link_teardown(net *)
{
    testlink::destroy(wire->l);
    put_net(wire->peer);
    flush_workqueue(mld_wq);
    flush_workqueue(addrconf_wq);
    delete wire;
    wire = nullptr;
}

std::vector<const kmem_cache *> link_caches()
{
    return {ipv4_dst_ops.kmem_cachep, ipv6_dst_cache(), frag4_cache(), frag6_cache()};
}

// ---- echoes over the link -----------------------------------------------------------------------

// An echo request of len bytes from a ping socket of the run's namespace to the peer and its
// reply read back (a second of the link's time allowed for it).
outcome echo(int family, size_t len, int attempt)
{
    fds f;
    const char *v6 = family == AF_INET6 ? "ipv6 " : "";
    int s = f.add(__sys_socket(family, SOCK_DGRAM, family == AF_INET ? IPPROTO_ICMP : IPPROTO_ICMPV6));
    if (s < 0)
        return fail("socket", s);
    addr to;
    if (family == AF_INET) {
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr = PEER4;
        std::memcpy(&to.ss, &sa, sizeof(sa));
        to.len = int(sizeof(sa));
    } else {
        sockaddr_in6 sa = {};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = a6(PEER6);
        std::memcpy(&to.ss, &sa, sizeof(sa));
        to.len = int(sizeof(sa));
    }
    bytes req = pattern(len, unsigned(attempt));
    req[0] = family == AF_INET ? ICMP_ECHO : ICMPV6_ECHO_REQUEST;
    req[1] = 0;
    test_user::write(ubuf(), req.data(), req.size());
    int n = __sys_sendto(s, ubuf(), req.size(), MSG_DONTWAIT, uaddr(to), to.len);
    if (n < 0)
        return fail(family == AF_INET6 ? "ipv6 send" : "send", n);
    for (int i = 0; i < 12; i++) {
        run_rx();
        n = __sys_recvfrom(s, ubuf(), 70000, MSG_DONTWAIT, nullptr, nullptr);
        if (n != -EAGAIN)
            break;
        msleep(100);
    }
    if (n == -EAGAIN)
        return lost(family == AF_INET6 ? "ipv6 reply" : "reply");
    if (n != int(len))
        return fail(v6[0] ? "ipv6 reply" : "reply", n < 0 ? n : -EIO);
    return {};
}

TEST_F(sweep_env, arp_and_neighbour_discovery_on_a_link)
{
    op_desc arp{"arp echo", [](net *n) { link_setup(n, true); },
                [](net *, int attempt) { return echo(AF_INET, 56, attempt); }, link_teardown, link_caches()};
    sweep(arp);
    op_desc nd{"nd echo", [](net *n) { link_setup(n, true); },
               [](net *, int attempt) { return echo(AF_INET6, 56, attempt); }, link_teardown, link_caches()};
    sweep(nd);
}

// The neighbours are learnt before the fault is armed: the sweep reaches the fragments.
void warm_link(net *n)
{
    link_setup(n, true);
    EXPECT_EQ(echo(AF_INET, 56, 7).err, 0);
    EXPECT_EQ(echo(AF_INET6, 56, 7).err, 0);
}

TEST_F(sweep_env, fragment_reassembly_over_ipv4_and_ipv6)
{
    sweep({"frag4 echo", warm_link, [](net *, int attempt) { return echo(AF_INET, 3000, attempt); }, link_teardown,
           link_caches()});
    sweep({"frag6 echo", warm_link, [](net *, int attempt) { return echo(AF_INET6, 3000, attempt); }, link_teardown,
           link_caches()});
}

// ---- address configuration ------------------------------------------------------------------------

// Whether dev has addr, and it is no longer tentative.
bool has_addr6(net *n, net_device *dev, const in6_addr &addr)
{
    inet6_ifaddr *ifp = ipv6_get_ifaddr(n, &addr, dev, 1);
    if (!ifp)
        return false;
    bool ready = !(ifp->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED));
    in6_ifa_put(ifp);
    return ready;
}

// The host's end taken down and up: its link-local address made again and detected; then a
// global address added with detection, and removed.
outcome addrconf_op(net *n, int attempt)
{
    net_device *dev = wire->l.a;
    rtnl_lock();
    dev_close(dev);
    int err = dev_open(dev, nullptr);
    rtnl_unlock();
    if (err)
        return fail("up", err);
    let_run(400);
    in6_addr ll;
    if (ipv6_get_lladdr(dev, &ll, IFA_F_TENTATIVE))
        return lost("link-local address");
    const char *global = attempt ? "2001:db8:6::11" : "2001:db8:6::10";
    err = add_addr6(n, dev, global, IFA_F_PERMANENT);
    if (err)
        return fail("new address", err);
    let_run(400);
    if (!has_addr6(n, dev, a6(global)))
        return lost("detection");
    in6_addr g = a6(global);
    rtnl_lock();
    err = inet6_addr_del(n, dev->ifindex, &g, 64, nullptr);
    rtnl_unlock();
    if (err)
        return fail("delete address", err);
    return {};
}

TEST_F(sweep_env, ipv6_address_configuration_on_a_link)
{
    sweep({"addrconf", [](net *n) { link_setup(n, false); }, addrconf_op, link_teardown, link_caches()});
}

// ---- multicast joins ---------------------------------------------------------------------------------

// Whether the host sent a report (IGMP, or MLD after its hop-by-hop header) naming group.
bool reported(const u8 *group, size_t len)
{
    for (const bytes &b : wire->sent) {
        bool igmp = b.size() > 34 && b[12] == 0x08 && b[13] == 0x00 && b[23] == 2;
        bool mld = b.size() > 62 && b[12] == 0x86 && b[13] == 0xdd && b[20] == 0 && b[54] == 58 &&
                   (b[62] == 143 || b[62] == 131);
        if (!igmp && !mld)
            continue;
        for (size_t i = igmp ? 34 : 62; i + len <= b.size(); i++)
            if (!std::memcmp(&b[i], group, len))
                return true;
    }
    return false;
}

// A datagram socket joins a group on the host's end (a report goes out) and leaves it.
outcome join_op(int family, int attempt)
{
    fds f;
    int s = f.add(__sys_socket(family, SOCK_DGRAM, 0));
    if (s < 0)
        return fail("socket", s);
    wire->sent.clear();
    int ifindex = wire->l.a->ifindex;
    u8 group[16];
    size_t glen;
    static const char slot_key = 0; // one placement per test and task
    void *slot = test_user::place_once(&slot_key, 64);
    int level, join, leave, optlen;
    if (family == AF_INET) {
        ip_mreqn m = {};
        m.imr_multiaddr = ipv4_test::ip(239, 1, 1, unsigned(attempt + 1));
        m.imr_ifindex = ifindex;
        std::memcpy(group, &m.imr_multiaddr, 4);
        glen = 4;
        test_user::write(slot, &m, sizeof(m));
        level = SOL_IP;
        join = IP_ADD_MEMBERSHIP;
        leave = IP_DROP_MEMBERSHIP;
        optlen = int(sizeof(m));
    } else {
        struct {
            in6_addr group;
            int ifindex;
        } m = {a6(attempt ? "ff15::2" : "ff15::1"), ifindex};
        std::memcpy(group, m.group.s6_addr, 16);
        glen = 16;
        test_user::write(slot, &m, sizeof(m));
        level = SOL_IPV6;
        join = 20;  // IPV6_ADD_MEMBERSHIP
        leave = 21; // IPV6_DROP_MEMBERSHIP
        optlen = int(sizeof(m));
    }
    int err = __sys_setsockopt(s, level, join, slot, optlen);
    if (err)
        return fail("join", err);
    let_run(400);
    if (!reported(group, glen))
        return lost("report");
    err = __sys_setsockopt(s, level, leave, slot, optlen);
    if (err)
        return fail("leave", err);
    let_run(400);
    return {};
}

TEST_F(sweep_env, multicast_joins_over_ipv4_and_ipv6)
{
    sweep({"igmp join", [](net *n) { link_setup(n, true); },
           [](net *, int attempt) { return join_op(AF_INET, attempt); }, link_teardown, link_caches()});
    sweep({"mld join", [](net *n) { link_setup(n, true); },
           [](net *, int attempt) { return join_op(AF_INET6, attempt); }, link_teardown, link_caches()});
}

} // namespace

namespace {

// ---- frames from a router on the peer's side ----------------------------------------------------

// The ICMPv6 checksum of msg with its pseudo-header (computed here, apart from the kernel's
// helpers).
u16 icmp6_sum(const in6_addr &src, const in6_addr &dst, const bytes &msg)
{
    u32 sum = 0;
    auto add16 = [&sum](const u8 *p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2)
            sum += u32(p[i] << 8 | p[i + 1]);
        if (n & 1)
            sum += u32(p[n - 1] << 8);
    };
    add16(src.s6_addr, 16);
    add16(dst.s6_addr, 16);
    sum += u32(msg.size());
    sum += 58;
    add16(msg.data(), msg.size());
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

void put16(bytes &b, u16 v)
{
    b.push_back(u8(v >> 8));
    b.push_back(u8(v));
}
void put32(bytes &b, u32 v)
{
    put16(b, u16(v >> 16));
    put16(b, u16(v));
}

const u8 ROUTER_MAC[6] = {0x02, 0x5e, 0, 0, 0, 0x99};

// An ICMPv6 message from src (the router's link-local address) to the all-nodes group arriving
// at the host's end, with a router-alert hop-by-hop header when asked: false when no buffer
// could be had for it (a lost frame).
bool router_sends(const bytes &icmp, u8 hop_limit, bool router_alert)
{
    in6_addr src = a6("fe80::99"), dst = a6("ff02::1");
    bytes msg = icmp;
    u16 s = icmp6_sum(src, dst, msg);
    msg[2] = u8(s >> 8);
    msg[3] = u8(s);
    bytes payload;
    if (router_alert)
        payload = {58, 0, 5, 2, 0, 0, 1, 0};
    payload.insert(payload.end(), msg.begin(), msg.end());
    bytes f = {0x33, 0x33, 0, 0, 0, 1};
    f.insert(f.end(), ROUTER_MAC, ROUTER_MAC + 6);
    f.insert(f.end(), {0x86, 0xdd, 0x60, 0, 0, 0});
    put16(f, u16(payload.size()));
    f.push_back(router_alert ? 0 : 58);
    f.push_back(hop_limit);
    f.insert(f.end(), src.s6_addr, src.s6_addr + 16);
    f.insert(f.end(), dst.s6_addr, dst.s6_addr + 16);
    f.insert(f.end(), payload.begin(), payload.end());
    skbuff *skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    if (!skb)
        return false;
    skb_reserve(skb, 34); // the IPv6 header 4-byte aligned, as drivers leave it
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    net_device *dev = wire->l.a;
    skb->dev = dev;
    skb->protocol = eth_type_trans(skb, dev);
    local_bh_disable();
    netif_rx(skb);
    local_bh_enable();
    return true;
}

// Whether dev has a non-tentative global address in the /64 of prefix.
bool has_address_in(net_device *dev, const in6_addr &prefix)
{
    inet6_dev *idev = __in6_dev_get(dev);
    bool found = false;
    local_bh_disable();
    read_lock(&idev->lock);
    for (inet6_ifaddr *ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
        if (!std::memcmp(ifp->address.s6_addr, prefix.s6_addr, 8) && !(ifp->flags & IFA_F_TENTATIVE))
            found = true;
    read_unlock(&idev->lock);
    local_bh_enable();
    return found;
}

// A router advertisement (router lifetime 1800 s, the router's link address, one prefix
// on-link and autonomous): the host makes an address in the prefix (with detection), the
// prefix route and a default route through the router.
outcome router_advert_op(net *n, int attempt)
{
    in6_addr prefix = a6(attempt ? "2001:db8:8::" : "2001:db8:7::");
    bytes ra = {NDISC_ROUTER_ADVERTISEMENT, 0, 0, 0, 64, 0};
    put16(ra, 1800);
    put32(ra, 0);
    put32(ra, 0);
    ra.insert(ra.end(), {1, 1});
    ra.insert(ra.end(), ROUTER_MAC, ROUTER_MAC + 6);
    ra.insert(ra.end(), {3, 4, 64, 0xc0});
    put32(ra, 86400);
    put32(ra, 14400);
    put32(ra, 0);
    ra.insert(ra.end(), prefix.s6_addr, prefix.s6_addr + 16);
    if (!router_sends(ra, 255, false))
        return lost("router advertisement");
    let_run(400);
    if (!has_address_in(wire->l.a, prefix))
        return lost("autoconfigured address");
    rcu_read_lock();
    bool via_router = lookup_route(n, "2001:db8:99::1") != n->ipv6.fib6_null_entry;
    rcu_read_unlock();
    if (!via_router)
        return lost("default route");
    return {};
}

TEST_F(sweep_env, router_advertisements_on_a_link)
{
    sweep({"router advert", [](net *n) { link_setup(n, false); }, router_advert_op, link_teardown, link_caches()});
}

// A general listener query (version 2, 100 ms to answer): the host reports its groups.
outcome mld_query_op(net *, int)
{
    wire->sent.clear();
    bytes q = {ICMPV6_MGM_QUERY, 0, 0, 0};
    put16(q, 100);
    put16(q, 0);
    in6_addr any = {};
    q.insert(q.end(), any.s6_addr, any.s6_addr + 16);
    q.insert(q.end(), {2, 125, 0, 0});
    if (!router_sends(q, 1, true))
        return lost("query");
    let_run(400);
    for (const bytes &b : wire->sent)
        if (b.size() > 62 && b[12] == 0x86 && b[13] == 0xdd && b[20] == 0 && b[54] == 58 && b[62] == ICMPV6_MLD2_REPORT)
            return {};
    return lost("report");
}

TEST_F(sweep_env, listener_queries_on_a_link)
{
    sweep({"mld query", [](net *n) { link_setup(n, true); }, mld_query_op, link_teardown, link_caches()});
}

} // namespace

namespace {

// A fault the sweep found: when the neighbour entry of an advertisement's new default router
// could not be made, the route stayed, and every later advertisement of that router ended at
// "default router without neighbour" (no address from its prefixes, for the route's whole
// lifetime).  The retry's advertisement must now configure its prefix.
TEST_F(sweep_env, a_default_route_whose_neighbour_could_not_be_made_goes_again)
{
    op_desc op{"router advert", [](net *n) { link_setup(n, false); }, router_advert_op, link_teardown, link_caches()};
    EXPECT_TRUE(run_point(op, kind::kmalloc, 3)) << "the fault point moved: sweep again for its N";
}

} // namespace

namespace {

// Duplicate address detection that meets a conflict: the host adds the peer's own address with
// detection, the peer defends it with an advertisement, and the host's copy ends as failed;
// it is then removed.
outcome dad_conflict_op(net *n, int)
{
    net_device *dev = wire->l.a;
    int err = add_addr6(n, dev, PEER6, IFA_F_PERMANENT);
    if (err)
        return fail("new address", err);
    let_run(400);
    in6_addr a = a6(PEER6);
    inet6_ifaddr *ifp = ipv6_get_ifaddr(n, &a, dev, 1);
    bool failed = ifp && (ifp->flags & IFA_F_DADFAILED);
    if (ifp)
        in6_ifa_put(ifp);
    rtnl_lock();
    err = inet6_addr_del(n, dev->ifindex, &a, 64, nullptr);
    rtnl_unlock();
    if (!failed)
        return lost("the conflict");
    if (err)
        return fail("delete address", err);
    return {};
}

TEST_F(sweep_env, duplicate_address_detection_meeting_a_conflict)
{
    op_desc op{"dad conflict",
               [](net *n) {
                   link_setup(n, false);
                   ASSERT_EQ(add_addr6(wire->peer, wire->l.b, PEER6, IFA_F_PERMANENT | IFA_F_NODAD), 0);
               },
               dad_conflict_op, link_teardown, link_caches()};
    sweep(op);
}

} // namespace

namespace {

// A general membership query (version 3, 100 ms to answer) from a router on the link, to
// 224.0.0.1 with the router-alert option: the host reports its groups (it has joined 239.1.1.9
// through a socket): false when no buffer could be had for the query.
bool router_queries4()
{
    bytes ip = {0x46, 0xc0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 10, 5, 0, 99, 224, 0, 0, 1, 0x94, 4, 0, 0};
    bytes igmp = {0x11, 1, 0, 0, 0, 0, 0, 0, 2, 125, 0, 0};
    auto sum = [](const bytes &b) {
        u32 s = 0;
        for (size_t i = 0; i + 1 < b.size(); i += 2)
            s += u32(b[i] << 8 | b[i + 1]);
        while (s >> 16)
            s = (s & 0xffff) + (s >> 16);
        return u16(~s);
    };
    u16 c = sum(igmp);
    igmp[2] = u8(c >> 8);
    igmp[3] = u8(c);
    ip[3] = u8(ip.size() + igmp.size());
    c = sum(ip);
    ip[10] = u8(c >> 8);
    ip[11] = u8(c);
    bytes f = {0x01, 0x00, 0x5e, 0, 0, 1};
    f.insert(f.end(), ROUTER_MAC, ROUTER_MAC + 6);
    f.insert(f.end(), {0x08, 0x00});
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), igmp.begin(), igmp.end());
    skbuff *skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    if (!skb)
        return false;
    skb_reserve(skb, 34);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    net_device *dev = wire->l.a;
    skb->dev = dev;
    skb->protocol = eth_type_trans(skb, dev);
    local_bh_disable();
    netif_rx(skb);
    local_bh_enable();
    return true;
}

int joined4 = -1; // the socket that holds 239.1.1.9 on the host's end

void join_setup(net *n)
{
    link_setup(n, true);
    joined4 = __sys_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(joined4, 0);
    ip_mreqn m = {};
    m.imr_multiaddr = ipv4_test::ip(239, 1, 1, 9);
    m.imr_ifindex = wire->l.a->ifindex;
    static const char slot_key = 0; // one placement per test and task
    void *slot = test_user::place_once(&slot_key, sizeof(m));
    test_user::write(slot, &m, sizeof(m));
    ASSERT_EQ(__sys_setsockopt(joined4, SOL_IP, IP_ADD_MEMBERSHIP, slot, int(sizeof(m))), 0);
    let_run(400);
}

void join_teardown(net *n)
{
    close_now(joined4);
    joined4 = -1;
    link_teardown(n);
}

outcome igmp_query_op(net *, int)
{
    wire->sent.clear();
    if (!router_queries4())
        return lost("query");
    let_run(400);
    const u8 group[4] = {239, 1, 1, 9};
    if (!reported(group, 4))
        return lost("report");
    return {};
}

TEST_F(sweep_env, membership_queries_on_a_link)
{
    sweep({"igmp query", join_setup, igmp_query_op, join_teardown, link_caches()});
}

} // namespace
