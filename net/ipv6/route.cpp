// IPv6 route lookup and route cache entries: the choice of a route within the longest matching
// prefix (nexthop scoring with neighbour reachability, round-robin among equals, multipath
// selection by a flow hash), the per-processor copies handed out for tree routes, clones for
// flows with a known nexthop, the IPv6 destination operations, the null entry every namespace
// has, the ICMPv6 and blackhole entries, the "net/ipv6/route" settings, /proc/net/rt6_stats and
// the start-up of IPv6 routing; the configuration of routes (route messages and ioctls, the
// nexthop checks, multipath groups) and the routes that follow devices, addresses and routers.
#include <vorel/addrconf.h>
#include <vorel/bottom_half.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/flow_dissector.h>
#include <vorel/inetpeer.h>
#include <vorel/ip6_fib.h>
#include <vorel/ip6_route.h>
#include <vorel/ipv6_frag.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jhash.h>
#include <uapi/vorel/neighbour.h>
#include <vorel/netevent.h>
#include <vorel/ndisc.h>
#include <vorel/siphash.h>
#include <vorel/jiffies.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/nexthop.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/rtnetlink.h>
#include <vorel/seq_file.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/user_namespace.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>

namespace vorel {

// Finds the route for a flow, turns it into a destination entry that packets and sockets can hold,
// and changes the tables for netlink, ioctls and address configuration. A lookup walks a table
// under RCU, scores the routes of a node, picks a multipath member and returns a per-destination
// clone, a cached copy or a new entry; the null entry stands for failure. Path MTU messages and
// redirects add clones to a route's nexthop. New clones and device events change node serial
// numbers, which is how entries already handed out turn out to be stale.
constexpr unsigned short AF_INET6_FAMILY = 10;
constexpr u8 IPPROTO_ICMPV6_NUM = 58;
constexpr u16 ARPHRD_PIMREG_TYPE = 779;

// Entries that neither a nexthop's cache slot nor its exception table refers to: flow clones,
// entries of blackhole nexthops and ICMPv6 entries. rt6_disable_ip walks the list to detach them
// from a device.
static uncached_list rt6_uncached_list;
extern dst_ops ip6_dst_blackhole_ops;

static rt6_info *dst_rt6(dst_entry *dst) { return container_of(dst, rt6_info, dst); }
static const rt6_info *dst_rt6(const dst_entry *dst) { return container_of(const_cast<dst_entry *>(dst), rt6_info, dst); }
// Valid just for entries whose operations are the copy inside a namespace. An entry using
// ip6_dst_blackhole_ops, a standalone object, would give a meaningless pointer.
static net *dst_net_of(const dst_entry *dst)
{
    // The namespace's operations are embedded in its record.
    return container_of(const_cast<dst_ops *>(dst->ops), struct net, ipv6.ip6_dst_ops);
}

// ---- the uncached list ---------------------------------------------------------------------------

void rt6_uncached_list_add(rt6_info *rt) { rt_add_uncached_list(&rt6_uncached_list, &rt->dst); }
void rt6_uncached_list_del(rt6_info *rt) { rt_del_uncached_list(&rt->dst); }

// ---- reject entries' packet functions ----------------------------------------------------------

// The IPv6 header fields the route code reads.
struct ipv6_hdr_view {
    u32 word0;     // version, traffic class, flow label (host order)
    u8 nexthdr;
    in6_addr saddr, daddr;
};

// Copies the fixed 40-byte header through a local buffer, so a header split over several fragments
// of the packet reads the same. If fewer bytes exist it returns false and leaves *v untouched.
static bool read_ipv6_hdr(const skbuff *skb, int offset, ipv6_hdr_view *v)
{
    u8 buf[40];
    auto *h = static_cast<const u8 *>(skb_header_pointer(skb, offset, 40, buf));
    if (!h)
        return false;
    // Assembled from bytes, so the result is in host order whatever the machine: 60 01 23 45
    // becomes 0x60012345, with the version in the top four bits.
    v->word0 = (u32(h[0]) << 24) | (u32(h[1]) << 16) | (u32(h[2]) << 8) | h[3];
    v->nexthdr = h[6];
    memcpy(v->saddr.s6_addr, h + 8, 16);
    memcpy(v->daddr.s6_addr, h + 24, 16);
    return true;
}

// Counts on the device and on the namespace; either side is left out when its counters do not
// exist.
void ip6_count(net *net, inet6_dev *idev, int field)
{
    if (idev && idev->stats.ipv6)
        ipv6_mib_add(idev->stats.ipv6, field, 1);
    if (net->ipv6.mib.ipv6)
        ipv6_mib_add(net->ipv6.mib.ipv6, field, 1);
}

// Counts the drop, frees the packet and returns 0. Input drops and output drops use different
// counters and reasons.
static int ip6_pkt_drop(skbuff *skb, u8, bool input)
{
    dst_entry *dst = skb_dst(skb);
    net *net = dst ? dst_net_of(dst) : dev_net(skb->dev);
    inet6_dev *idev = nullptr;
    if (dst) {
        rt6_info *rt = dst_rt6(dst);
        // Reject routes sit on the loopback device, which says nothing about the traffic. The drop
        // is charged to the interface the packet arrived on instead.
        if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) {
            rcu_read_lock();
            net_device *in = dev_get_by_index_rcu(net, skb->iif);
            idev = in ? __in6_dev_get(in) : nullptr;
            rcu_read_unlock();
        } else {
            idev = rt->rt6i_idev;
        }
    }
    drop_reason reason;
    if (input) {
        ipv6_hdr_view h;
        // An unspecified destination address is a malformed packet and not a missing route, so it
        // has its own counter.
        if (read_ipv6_hdr(skb, skb_network_offset(skb), &h) && ipv6_addr_any(&h.daddr)) {
            ip6_count(net, idev, IPSTATS_MIB_INADDRERRORS);
            reason = SKB_DROP_REASON_IP_INADDRERRORS;
        } else {
            ip6_count(net, idev, IPSTATS_MIB_INNOROUTES);
            reason = SKB_DROP_REASON_IP_INNOROUTES;
        }
    } else {
        ip6_count(net, idev, IPSTATS_MIB_OUTNOROUTES);
        reason = SKB_DROP_REASON_IP_OUTNOROUTES;
    }
    // No ICMPv6 sender exists in this build to answer with "destination unreachable".
    kfree_skb_reason(skb, reason);
    return 0;
}

int ip6_pkt_discard(skbuff *skb) { return ip6_pkt_drop(skb, 0, true); }
int ip6_pkt_discard_out(net *, sock *, skbuff *skb)
{
    // On output the packet has no useful device yet, so it gets the route's before it is dropped.
    if (dst_entry *dst = skb_dst(skb))
        skb->dev = dst->dev;
    return ip6_pkt_drop(skb, 0, false);
}
int ip6_pkt_prohibit(skbuff *skb) { return ip6_pkt_drop(skb, 1, true); }
int ip6_pkt_prohibit_out(net *, sock *, skbuff *skb)
{
    if (dst_entry *dst = skb_dst(skb))
        skb->dev = dst->dev;
    return ip6_pkt_drop(skb, 1, false);
}

// ---- entries ---------------------------------------------------------------------------------------

rt6_info *ip6_dst_alloc(net *net, net_device *dev, int flags)
{
    // The forced-check mark makes holders ask ip6_dst_check before they reuse the entry. The
    // caller still has to set the handlers, the origin and the device state.
    dst_entry *dst = dst_alloc(&net->ipv6.ip6_dst_ops, dev, DST_OBSOLETE_FORCE_CHK, u16(flags));
    if (!dst)
        return nullptr;
    rt6_info *rt = dst_rt6(dst);
    rt->from = nullptr;
    rt->sernum = 0;
    rt->rt6i_dst = {};
    rt->rt6i_src = {};
    rt->rt6i_gateway = {};
    rt->rt6i_idev = nullptr;
    rt->rt6i_flags = 0;
    atomic_inc(&net->ipv6.rt6_stats->fib_rt_alloc);
    return rt;
}

// The error that lookups report through dst.error: a prohibit route fails with -EACCES, an
// unreachable one with -EHOSTUNREACH. Types that carry traffic give 0.
static int ip6_rt_type_to_error(u8 fib6_type)
{
    switch (fib6_type) {
    case RTN_BLACKHOLE: return -EINVAL;
    case RTN_UNREACHABLE: return -EHOSTUNREACH;
    case RTN_PROHIBIT: return -EACCES;
    case RTN_THROW: return -EAGAIN;
    case RTN_NAT: case RTN_XRESOLVE: return -EINVAL;
    default: return 0;
    }
}

// Blackhole entries drop silently, prohibit and all other reject types go through the counting
// drop functions. Throw and unreachable routes take the default branch.
static void ip6_rt_init_dst_reject(rt6_info *rt, u8 type)
{
    rt->dst.error = short(ip6_rt_type_to_error(type));
    switch (type) {
    case RTN_BLACKHOLE:
        rt->dst.output = dst_discard_out;
        rt->dst.input = dst_discard;
        break;
    case RTN_PROHIBIT:
        rt->dst.output = ip6_pkt_prohibit_out;
        rt->dst.input = ip6_pkt_prohibit;
        break;
    default:
        rt->dst.output = ip6_pkt_discard_out;
        rt->dst.input = ip6_pkt_discard;
        break;
    }
}

// Keeps the pointer to from without taking a reference: the caller must already hold one, which
// then belongs to the entry until ip6_dst_destroy or ip6_dst_ifdown gives it back.
static void rt6_set_from(rt6_info *rt, fib6_info *from)
{
    rt->rt6i_flags &= ~RTF_EXPIRES;
    WRITE_ONCE(rt->from, from);
    dst_metrics *m = from->fib6_metrics;
    // A metrics record of the route's own is shared and counted, with a flag bit in the pointer
    // that tells ip6_dst_destroy to drop the count. The common default is marked read-only and
    // never counted.
    if (m != &fib6_default_metrics) {
        refcount_inc(&m->refcnt);
        rt->dst._metrics = reinterpret_cast<unsigned long>(m->metrics) | DST_METRICS_REFCOUNTED;
    } else {
        dst_init_metrics(&rt->dst, m->metrics, true);
    }
}

// Fills a fresh entry from a lookup result. A blackhole nexthop has no nh, so the device given at
// allocation supplies the IPv6 state. The caller must hold res->f6i.
static void ip6_rt_copy_init(rt6_info *rt, const fib6_result *res)
{
    fib6_info *f6i = res->f6i;
    const fib6_nh *nh = res->nh;
    net_device *nh_dev = nh ? nh->nh_common.nhc_dev : rt->dst.dev;
    if (res->fib6_flags & RTF_REJECT) {
        ip6_rt_init_dst_reject(rt, res->fib6_type);
    } else {
        rt->dst.error = 0;
        rt->dst.output = ip6_output;
        // Local and anycast routes deliver here, multicast routes check the device's groups,
        // and every other route forwards.
        if (res->fib6_type == RTN_LOCAL || res->fib6_type == RTN_ANYCAST)
            rt->dst.input = ip6_input;
        else if (ipv6_addr_type(&f6i->fib6_dst.addr) & IPV6_ADDR_MULTICAST)
            rt->dst.input = ip6_mc_input;
        else
            rt->dst.input = ip6_forward;
        rt->dst.lastuse = jiffies;
    }
    rt->rt6i_dst = f6i->fib6_dst;
    rt->rt6i_idev = in6_dev_get(nh_dev);
    // The flags come from the result and not from the route, because a blackhole nexthop adds
    // RTF_REJECT that the route itself lacks.
    rt->rt6i_flags = res->fib6_flags;
    if (nh && fib6_nh_has_gw(nh)) {
        rt->rt6i_gateway = *fib6_nh_gw(nh);
        // Route records are stored without RTF_GATEWAY (ip6_route_info_create strips it), so the
        // entry gets it from the nexthop.
        rt->rt6i_flags |= RTF_GATEWAY;
    }
    // Has to come after the flags are copied, because it clears RTF_EXPIRES. An entry made from an
    // expiring route then follows the origin's expiry instead of an unset time of its own.
    rt6_set_from(rt, f6i);
}

// An entry whose count already reached zero cannot be revived. *prt then becomes the held null
// entry, so the caller has something to release in both cases; false reports the swap.
static bool ip6_hold_safe(net *net, rt6_info **prt)
{
    rt6_info *rt = *prt;
    if (dst_hold_safe(&rt->dst))
        return true;
    rt = net->ipv6.ip6_null_entry;
    dst_hold(&rt->dst);
    *prt = rt;
    return false;
}

// Returns a held entry in every case: a new one, or the null entry when the route is being freed
// or memory is short.
static rt6_info *ip6_create_rt_rcu(net *net, const fib6_result *res)
{
    fib6_info *f6i = res->f6i;
    // This reference passes to the new entry through rt6_set_from. When the allocation fails it is
    // released before the fallback.
    if (!fib6_info_hold_safe(f6i))
        goto fallback;
    {
        unsigned short flags = (f6i->dst_nocount ? DST_NOCOUNT : 0);
        // A blackhole nexthop object has no device of its own: the loopback stands in.
        rt6_info *nrt = ip6_dst_alloc(net, res->nh ? res->nh->nh_common.nhc_dev : net->loopback_dev, flags);
        if (!nrt) {
            fib6_info_release(f6i);
            goto fallback;
        }
        ip6_rt_copy_init(nrt, res);
        return nrt;
    }
fallback:
    rt6_info *nrt = net->ipv6.ip6_null_entry;
    dst_hold(&nrt->dst);
    return nrt;
}

// Makes a /128 clone for one destination, with an origin reference of its own. Unlike
// ip6_create_rt_rcu it returns null on failure and needs res->nh to be set.
static rt6_info *ip6_rt_cache_alloc(net *net, const fib6_result *res, const in6_addr *daddr, const in6_addr *)
{
    fib6_info *f6i = res->f6i;
    if (!fib6_info_hold_safe(f6i))
        return nullptr;
    net_device *dev = res->nh->nh_common.nhc_dev;
    // Packets for local and anycast addresses are delivered through the loopback device, whatever
    // device the route names.
    if (res->fib6_type == RTN_LOCAL || res->fib6_type == RTN_ANYCAST)
        dev = net->loopback_dev;
    rt6_info *rt = ip6_dst_alloc(net, dev, 0);
    if (!rt) {
        fib6_info_release(f6i);
        return nullptr;
    }
    ip6_rt_copy_init(rt, res);
    rt->rt6i_flags |= RTF_CACHE;
    rt->rt6i_dst.addr = *daddr;
    rt->rt6i_dst.plen = 128;
    // On a directly attached prefix the address with an all-zero host part is the anycast address
    // of the subnet's routers. The test is that the destination equals the prefix address itself
    // and the prefix is shorter than 128.
    if (!(rt->rt6i_flags & (RTF_GATEWAY | RTF_NONEXTHOP)) && f6i->fib6_dst.plen != 128 &&
        ipv6_addr_equal(&f6i->fib6_dst.addr, daddr))
        rt->rt6i_flags |= RTF_ANYCAST;
    return rt;
}

// An entry with a time of its own is judged by that alone. Otherwise it counts as expired once
// marked obsolete or once its origin expired; without an origin it does not expire.
bool rt6_check_expired(const rt6_info *rt)
{
    if (rt->rt6i_flags & RTF_EXPIRES)
        return time_after(jiffies, rt->dst.expires);
    fib6_info *from = READ_ONCE(rt->from);
    if (from)
        return rt->dst.obsolete != DST_OBSOLETE_FORCE_CHK || fib6_check_expired(from);
    return false;
}

// ---- selection within a node -------------------------------------------------------------------

static bool rt6_check_expired_nodev(const fib6_info *f6i) { return fib6_check_expired(f6i); }

// Negative results of the neighbour check. All of them disqualify a nexthop except
// RT6_NUD_FAIL_DO_RR, which find_match turns into the lowest usable score plus a request to
// rotate.
enum rt6_nud_state { RT6_NUD_FAIL_HARD = -3, RT6_NUD_FAIL_PROBE = -2, RT6_NUD_FAIL_DO_RR = -1, RT6_NUD_SUCCEED = 1 };

// May be null while neighbour discovery is not set up, so each user in this code checks for it or,
// in rt6_check_neigh, treats the gateway as unknown.
static neigh_table *nd_table() { return neigh_tables[NEIGH_ND_TABLE]; }

// Judges a gateway by its neighbour entry: a valid state succeeds, any other existing state fails
// hard.
static rt6_nud_state rt6_check_neigh(const fib6_nh *nh)
{
    neigh_table *tbl = nd_table();
    neighbour *neigh = nullptr;
    rt6_nud_state ret;
    // The neighbour is looked up without a reference, so it must not be used after the read lock
    // is dropped.
    rcu_read_lock();
    if (tbl)
        neigh = __neigh_lookup_noref(tbl, fib6_nh_gw(nh), nh->nh_common.nhc_dev);
    if (neigh) {
        u8 state = READ_ONCE(neigh->nud_state);
        ret = (state & NUD_VALID) ? RT6_NUD_SUCCEED : RT6_NUD_FAIL_HARD;
    } else {
        // Nothing known about the gateway: try it in turn with the others.
        ret = RT6_NUD_FAIL_DO_RR;
    }
    rcu_read_unlock();
    return ret;
}

// Scores a nexthop: 2 when no device is asked for or the device matches, 0 for another device,
// negative when unusable. With oif 3 and a nexthop on device 5 the score is 0, or -3 under
// RT6_LOOKUP_IFACE.
static int rt6_score_nh(const fib6_nh *nh, u32 fib6_flags, int oif, int strict)
{
    int m = 0;
    if (!oif || (nh->nh_common.nhc_dev && nh->nh_common.nhc_dev->ifindex == oif))
        m = 2;
    if (!m && (strict & RT6_LOOKUP_IFACE))
        return RT6_NUD_FAIL_HARD;
    // Reachability matters only for a nexthop with a gateway; destinations on the link are
    // resolved one by one later.
    if ((strict & RT6_LOOKUP_REACHABLE) && !(fib6_flags & RTF_NONEXTHOP) && fib6_nh_has_gw(nh)) {
        int n = rt6_check_neigh(nh);
        if (n < 0)
            return n;
    }
    return m;
}

int rt6_score_route(const fib6_nh *nh, u32 fib6_flags, int oif, int strict)
{
    return rt6_score_nh(nh, fib6_flags, oif, strict);
}

// Tests one nexthop against the best so far. Only a strictly higher score replaces it, so among
// equals the first one visited wins, and the visiting order implements the round robin.
static bool find_match(const fib6_nh *nh, u32 fib6_flags, int oif, int strict, int *mpri, bool *do_rr)
{
    if (nh->nh_common.nhc_flags & RTNH_F_DEAD)
        return false;
    const net_device *dev = nh->nh_common.nhc_dev;
    inet6_dev *idev = __in6_dev_get(dev);
    // A device without IPv6 state is treated as if it ignored routes whose link is down.
    bool ignore_down = !idev || idev->conf.ignore_routes_with_linkdown;
    if (ignore_down && (nh->nh_common.nhc_flags & RTNH_F_LINKDOWN) && !(strict & RT6_LOOKUP_IGNORE_LINKSTATE))
        return false;
    int m = rt6_score_nh(nh, fib6_flags, oif, strict);
    if (m == RT6_NUD_FAIL_DO_RR) {
        // An unknown gateway scores 0, which beats just the initial -1. It is used when nothing
        // matched before it, and a nexthop scoring 2 later replaces it and cancels the rotation.
        m = 0;
        if (m > *mpri) {
            *do_rr = true;
            *mpri = m;
            return true;
        }
        return false;
    }
    if (m < 0)
        return false;
    if (m > *mpri) {
        *do_rr = false;
        *mpri = m;
        return true;
    }
    return false;
}

// Offers one route to the running selection. res keeps the previous candidate unless this one
// scores better.
static void find_rr_leaf_one(fib6_info *f6i, int oif, int strict, int *mpri, fib6_result *res, bool *do_rr)
{
    if (f6i->nh) {
        // A blackhole object needs no score. It fills the result with a null nh, the mark by which
        // the callers recognise it.
        if (nexthop_is_blackhole(f6i->nh)) {
            res->fib6_flags = RTF_REJECT;
            res->fib6_type = RTN_BLACKHOLE;
            res->f6i = f6i;
            res->nh = nullptr;
            return;
        }
        // Nexthop objects keep no IPv6 per-processor state in this build: their routes are
        // not chosen here.
        return;
    }
    fib6_nh *nh = f6i->fib6_nh;
    if (find_match(nh, f6i->fib6_flags, oif, strict, mpri, do_rr)) {
        res->f6i = f6i;
        res->nh = nh;
        res->fib6_flags = f6i->fib6_flags;
        res->fib6_type = f6i->fib6_type;
    }
}

// Walks routes from f6i up to nomatch, skipping expired ones. With cont set, it stops at the first
// route of another metric and reports it there.
static void __find_rr_leaf(fib6_info *f6i, fib6_info *nomatch, u32 metric, fib6_result *res, fib6_info **cont,
                           int oif, int strict, bool *do_rr, int *mpri)
{
    for (; f6i && f6i != nomatch; f6i = f6i->fib6_next) {
        if (cont && f6i->fib6_metric != metric) {
            *cont = f6i;
            return;
        }
        if (rt6_check_expired_nodev(f6i))
            continue;
        find_rr_leaf_one(f6i, oif, strict, mpri, res, do_rr);
        // A blackhole result is final; going on could replace it with a later route.
        if (res->f6i && res->fib6_type == RTN_BLACKHOLE && !res->nh)
            return;
    }
}

// Starts at the round-robin head, wraps to the leaf, and turns to the next metric only if nothing
// matched. For A, B, C of metric 1024 and D of 2048 with head B, the order is B, C, A and then D.
static void find_rr_leaf(fib6_info *leaf, fib6_info *rr_head, u32 metric, fib6_result *res, int oif, int strict,
                         bool *do_rr)
{
    fib6_info *cont = nullptr;
    // One below the lowest usable score, so that a score of 0 still counts as a match. It is
    // shared by all walks, which therefore compete with each other.
    int mpri = -1;
    __find_rr_leaf(rr_head, nullptr, metric, res, &cont, oif, strict, do_rr, &mpri);
    __find_rr_leaf(leaf, rr_head, metric, res, &cont, oif, strict, do_rr, &mpri);
    if (res->f6i || !cont)
        return;
    __find_rr_leaf(cont, nullptr, metric, res, nullptr, oif, strict, do_rr, &mpri);
}

// Chooses a route within one node. When nothing qualifies the result is filled from the
// namespace's null entry, so res->f6i is never null afterwards.
static void rt6_select(net *net, fib6_node *fn, int oif, fib6_result *res, int strict)
{
    fib6_info *leaf = READ_ONCE(fn->leaf);
    res->f6i = nullptr;
    if (!leaf || leaf == net->ipv6.fib6_null_entry)
        goto out;
    {
        // The route where the last rotation stopped; without one the walk begins at the leaf.
        fib6_info *rt0 = READ_ONCE(fn->rr_ptr);
        if (!rt0)
            rt0 = leaf;
        // An intermediate node holding a key: no routes of its own.
        if (fn->fn_bit != rt0->fib6_dst.plen)
            goto out;
        bool do_rr = false;
        find_rr_leaf(leaf, rt0, rt0->fib6_metric, res, oif, strict, &do_rr);
        if (do_rr) {
            // Moves the start for the next lookup to the following route of equal metric, or back
            // to the leaf after the last one. A single route gives next equal to rt0 and the table
            // lock is not taken.
            fib6_info *next = rt0->fib6_next;
            if (!next || next->fib6_metric != rt0->fib6_metric)
                next = leaf;
            if (next != rt0) {
                fib6_table *table = rt0->fib6_table;
                spin_lock_bh(&table->tb6_lock);
                // The pointer moves only while the route is still in the tree.
                if (next->fib6_node)
                    WRITE_ONCE(fn->rr_ptr, next);
                spin_unlock_bh(&table->tb6_lock);
            }
        }
    }
out:
    if (!res->f6i) {
        res->f6i = net->ipv6.fib6_null_entry;
        res->nh = res->f6i->fib6_nh;
        res->fib6_flags = res->f6i->fib6_flags;
        res->fib6_type = res->f6i->fib6_type;
    }
}

// Always returns 0; failure shows as res->f6i being the null entry. Starts at the longest matching
// prefix and climbs to shorter ones until a node offers a usable route.
int fib6_table_lookup(net *net, fib6_table *table, int oif, flowi6 *fl6, fib6_result *res, int strict)
{
    fib6_node *fn = fib6_node_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr), *saved_fn = fn;
redo_rt6_select:
    rt6_select(net, fn, oif, res, strict);
    if (res->f6i == net->ipv6.fib6_null_entry) {
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (fn)
            goto redo_rt6_select;
        // The whole climb is repeated without the reachability demand, from the saved longest
        // prefix. The flag is cleared first, so this happens at most once.
        if (strict & RT6_LOOKUP_REACHABLE) {
            // Nothing reachable anywhere: any route will do.
            strict &= ~RT6_LOOKUP_REACHABLE;
            fn = saved_fn;
            goto redo_rt6_select;
        }
    }
    return 0;
}

// ---- multipath ---------------------------------------------------------------------------------

static u32 hash_keys(flow_keys *keys) { return flow_hash_from_keys(keys) >> 1; }

// Sets the address type along with the addresses, because the flow hash reads the addresses
// according to that type.
static void keys_set_v6(flow_keys *keys, const in6_addr *src, const in6_addr *dst)
{
    keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    keys->addrs.v6addrs.src = *src;
    keys->addrs.v6addrs.dst = *dst;
}

// The flow label is the low 20 bits of the first header word: 0x60012345 gives 0x12345.
// flowinfo_label does the same for the value in a flow, which is in network order.
static u32 flowlabel_of(u32 word0) { return word0 & 0x000fffff; }
static u32 flowinfo_label(const flowi6 *fl6) { return be32_to_cpu(be32{fl6->flowlabel}) & 0x000fffff; }

// The layer-3 keys of a packet: its own header's, or, for an ICMPv6 error carrying the packet
// it refers to, that packet's.
static void ip6_multipath_l3_keys(const skbuff *skb, flow_keys *keys)
{
    ipv6_hdr_view outer;
    int off = skb_network_offset(skb);
    // With an unreadable header the keys stay as the caller zeroed them, and all such packets hash
    // alike.
    if (!read_ipv6_hdr(skb, off, &outer))
        return;
    const ipv6_hdr_view *key_iph = &outer;
    ipv6_hdr_view inner;
    // Types 1 to 4 are the ICMPv6 errors. Their quoted packet starts after the 40-byte IPv6 and
    // the 8-byte ICMPv6 header, hence offset 48. Hashing its addresses ties the error to the flow
    // it reports on.
    if (outer.nexthdr == IPPROTO_ICMPV6_NUM) {
        u8 buf[8];
        auto *icmph = static_cast<const u8 *>(skb_header_pointer(skb, off + 40, 8, buf));
        if (icmph && icmph[0] >= 1 && icmph[0] <= 4 && read_ipv6_hdr(skb, off + 48, &inner))
            key_iph = &inner;
    }
    keys_set_v6(keys, &key_iph->saddr, &key_iph->daddr);
    keys->tags.flow_label = flowlabel_of(key_iph->word0);
    keys->basic.ip_proto = key_iph->nexthdr;
}

// Stands in for the source port of a flow that has not chosen one yet, so such lookups spread over
// the paths.
static u16 random_sport() { return u16(get_random_u32() & 0xffff); }

// Hashes the fields selected by the low six bits of the setting. A value of 0x7 uses source,
// destination and protocol, so the ports do not influence the path. Without any of these bits the
// hash is 0.
static u32 rt6_multipath_custom_hash_fl6(const net *net, const flowi6 *fl6)
{
    u32 f = READ_ONCE(net->ipv6.sysctl.multipath_hash_fields);
    if (!(f & 0x3f))
        return 0;
    flow_keys keys = {};
    keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    if (f & 0x1)
        keys.addrs.v6addrs.src = fl6->saddr;
    if (f & 0x2)
        keys.addrs.v6addrs.dst = fl6->daddr;
    if (f & 0x4)
        keys.basic.ip_proto = fl6->flowi6_proto;
    if (f & 0x8)
        keys.tags.flow_label = flowinfo_label(fl6);
    if (f & 0x10)
        keys.ports.src = (fl6->flowi6_flags & FLOWI_FLAG_ANYSRC) ? be16{random_sport()} : be16{fl6->uli.ports.sport};
    if (f & 0x20)
        keys.ports.dst = be16{fl6->uli.ports.dport};
    return hash_keys(&keys);
}

// Hashes a packet by the configured outer and inner fields. The low six bits pick outer fields,
// the next six (0xfc0) the same fields of an encapsulated packet, and the two hashes are mixed at
// the end.
static u32 rt6_multipath_custom_hash_skb(const net *net, const skbuff *skb)
{
    u32 f = READ_ONCE(net->ipv6.sysctl.multipath_hash_fields);
    flow_keys keys;
    u32 outer = 0, inner = 0;
    // Starts true so that the inner pass also runs when no outer field is selected and nothing has
    // looked for an encapsulation yet.
    bool encap = true;
    if (f & 0x3f) {
        skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
        encap = keys.control.flags & FLOW_DIS_ENCAPSULATION;
        // The selected fields are copied into a zeroed record, so fields that were not chosen
        // cannot affect the hash.
        flow_keys h = {};
        h.control.addr_type = keys.control.addr_type;
        if (f & 0x1)
            h.addrs.v6addrs.src = keys.addrs.v6addrs.src;
        if (f & 0x2)
            h.addrs.v6addrs.dst = keys.addrs.v6addrs.dst;
        if (f & 0x4)
            h.basic.ip_proto = keys.basic.ip_proto;
        if (f & 0x8)
            h.tags.flow_label = keys.tags.flow_label;
        if (f & 0x10)
            h.ports.src = keys.ports.src;
        if (f & 0x20)
            h.ports.dst = keys.ports.dst;
        outer = hash_keys(&h);
    }
    if (encap && (f & 0xfc0)) {
        // The second dissection goes through the encapsulation; if it finds none, the inner hash
        // stays 0.
        skb_flow_dissect_flow_keys(skb, &keys, 0);
        if (keys.control.flags & FLOW_DIS_ENCAPSULATION) {
            flow_keys h = {};
            h.control.addr_type = keys.control.addr_type;
            // An inner IPv4 packet has no flow label, so that bit matters only in the other
            // branch.
            if (keys.control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
                if (f & 0x40)
                    h.addrs.v4addrs.src = keys.addrs.v4addrs.src;
                if (f & 0x80)
                    h.addrs.v4addrs.dst = keys.addrs.v4addrs.dst;
            } else {
                if (f & 0x40)
                    h.addrs.v6addrs.src = keys.addrs.v6addrs.src;
                if (f & 0x80)
                    h.addrs.v6addrs.dst = keys.addrs.v6addrs.dst;
                if (f & 0x200)
                    h.tags.flow_label = keys.tags.flow_label;
            }
            if (f & 0x100)
                h.basic.ip_proto = keys.basic.ip_proto;
            if (f & 0x400)
                h.ports.src = keys.ports.src;
            if (f & 0x800)
                h.ports.dst = keys.ports.dst;
            inner = hash_keys(&h);
        }
    }
    return jhash_2words(outer, inner, 0);
}

// Computes the path hash of a flow under the namespace's policy: addresses, flow label and
// protocol (0), addresses and ports (1), inner packet (2) or chosen fields (3). skb may be null,
// and then the flow record supplies the values. An unknown policy gives 0.
u32 rt6_multipath_hash(const net *net, const flowi6 *fl6, const skbuff *skb, flow_keys *flkeys)
{
    flow_keys hash_keys_rec = {};
    flow_keys *keys = &hash_keys_rec;
    u32 mhash = 0;
    switch (READ_ONCE(net->ipv6.sysctl.multipath_hash_policy)) {
    case 0:
        if (skb) {
            ip6_multipath_l3_keys(skb, keys);
        } else {
            keys_set_v6(keys, &fl6->saddr, &fl6->daddr);
            keys->tags.flow_label = flowinfo_label(fl6);
            keys->basic.ip_proto = fl6->flowi6_proto;
        }
        mhash = hash_keys(keys);
        break;
    case 1:
        if (skb) {
            // A transport-level hash that the packet already carries saves the dissection. It is
            // halved like a computed one, so it fits the 31-bit ranges of rt6_set_upper_bound.
            if (skb->l4_hash)
                return skb->hash >> 1;
            flow_keys d;
            // Keys the caller has already dissected are used as they are; otherwise they are taken
            // into a local record.
            if (!flkeys) {
                skb_flow_dissect_flow_keys(skb, &d, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
                flkeys = &d;
            }
            keys_set_v6(keys, &flkeys->addrs.v6addrs.src, &flkeys->addrs.v6addrs.dst);
            keys->ports.src = flkeys->ports.src;
            keys->ports.dst = flkeys->ports.dst;
            keys->basic.ip_proto = flkeys->basic.ip_proto;
        } else {
            keys_set_v6(keys, &fl6->saddr, &fl6->daddr);
            keys->ports.src = (fl6->flowi6_flags & FLOWI_FLAG_ANYSRC) ? be16{random_sport()} : be16{fl6->uli.ports.sport};
            keys->ports.dst = be16{fl6->uli.ports.dport};
            keys->basic.ip_proto = fl6->flowi6_proto;
        }
        mhash = hash_keys(keys);
        break;
    case 2:
        if (skb) {
            flow_keys d;
            if (!flkeys) {
                skb_flow_dissect_flow_keys(skb, &d, 0);
                flkeys = &d;
            }
            // Policy 2 stops at no encapsulation, so the addresses may be IPv4 ones. A packet that
            // yields neither address type falls back to its own IPv6 header.
            if (flkeys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
                keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
                keys->addrs.v4addrs = flkeys->addrs.v4addrs;
            } else if (flkeys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
                keys_set_v6(keys, &flkeys->addrs.v6addrs.src, &flkeys->addrs.v6addrs.dst);
                keys->tags.flow_label = flkeys->tags.flow_label;
                keys->basic.ip_proto = flkeys->basic.ip_proto;
            } else {
                ip6_multipath_l3_keys(skb, keys);
            }
        } else {
            keys_set_v6(keys, &fl6->saddr, &fl6->daddr);
            keys->tags.flow_label = flowinfo_label(fl6);
            keys->basic.ip_proto = fl6->flowi6_proto;
        }
        mhash = hash_keys(keys);
        break;
    case 3:
        mhash = skb ? rt6_multipath_custom_hash_skb(net, skb) : rt6_multipath_custom_hash_fl6(net, fl6);
        // The custom hash is shifted like the others.
        mhash >>= 1;
        break;
    default:
        return 0;
    }
    return mhash;
}

// Replaces the matched route by the member of its multipath group that the flow hash selects, and
// refreshes the whole result to suit. Flows with equal hashes keep to one path.
void fib6_select_path(const net *net, fib6_result *res, flowi6 *fl6, int oif, bool have_oif_match,
                      const skbuff *skb, int strict)
{
    fib6_info *match = res->f6i;
    // Nothing to choose for a single route, or when the device match has already settled the
    // member.
    if (!match->nh && (!match->fib6_nsiblings || have_oif_match))
        return;
    if (match->nh && have_oif_match && res->nh)
        return;
    // Zero means not computed yet. The value is stored in the flow, so later calls for the same
    // flow reuse it.
    if (!fl6->mp_hash && (!match->nh || match->nh->is_group))
        fl6->mp_hash = rt6_multipath_hash(net, fl6, skb, nullptr);
    if (match->nh) {
        nexthop *nh = nexthop_select_path(match->nh, int(fl6->mp_hash));
        if (nh && nexthop_is_blackhole(nh)) {
            res->fib6_flags |= RTF_REJECT;
            res->fib6_type = RTN_BLACKHOLE;
        }
        return;
    }
    // The group's first member: the first route of the node with the metric that qualifies.
    fib6_info *first = match;
    // The search must start at the same first member as rt6_multipath_rebalance, because the range
    // bounds grow in that order.
    if (match->fib6_node) {
        for (fib6_info *r = match->fib6_node->leaf; r; r = r->fib6_next) {
            if (r->fib6_metric == match->fib6_metric && fib6_qualify_for_ecmp(r)) {
                first = r;
                break;
            }
        }
    }
    int hash = int(fl6->mp_hash);
    fib6_info *chosen = nullptr;
    // The first member whose upper bound is not below the hash wins. With bounds 1073741823 and
    // 2147483647, the hash 1500000000 skips the first and takes the second. A dead member has
    // bound -1 and is never reached by a hash.
    if (hash <= atomic_read(&first->fib6_nh->nh_common.nhc_upper_bound)) {
        chosen = first;
    } else {
        for (fib6_info *s : list_entries(&first->fib6_siblings, &fib6_info::fib6_siblings)) {
            // The count drops to zero when the group is dissolved during the walk, and the links
            // can no longer be relied on.
            if (!READ_ONCE(first->fib6_nsiblings))
                break;
            if (hash > atomic_read(&s->fib6_nh->nh_common.nhc_upper_bound))
                continue;
            chosen = s;
            break;
        }
    }
    // A chosen member that fails the device or reachability test is passed over, and the route
    // originally matched stays.
    if (chosen && rt6_score_route(chosen->fib6_nh, chosen->fib6_flags, oif, strict) >= 0)
        match = chosen;
    res->f6i = match;
    res->nh = match->fib6_nh;
    res->fib6_flags = match->fib6_flags;
    res->fib6_type = match->fib6_type;
}

// A nexthop counts for the hash ranges unless dead, or down on a device that ignores routes
// with link down (or has no IPv6 state).
static bool rt6_nh_is_dead(const fib6_info *f)
{
    const fib_nh_common &c = f->fib6_nh->nh_common;
    if (c.nhc_flags & RTNH_F_DEAD)
        return true;
    if (c.nhc_flags & RTNH_F_LINKDOWN) {
        inet6_dev *idev = __in6_dev_get(c.nhc_dev);
        return !idev || idev->conf.ignore_routes_with_linkdown;
    }
    return false;
}

// A dead nexthop takes no share of the hash space, and a weight of zero or less counts as 1.
static u64 rt6_nh_weight(const fib6_info *f)
{
    if (rt6_nh_is_dead(f))
        return 0;
    int w = f->fib6_nh->nh_common.nhc_weight;
    return w > 0 ? u64(w) : 1;
}

// The member's hash range ends where the weights so far (w, updated) end in 31 bits:
// round(w * 2^31 / total) - 1; a dead member gets -1.
static void rt6_set_upper_bound(fib6_info *f, u64 *w, u64 total)
{
    u64 wf = rt6_nh_weight(f);
    // The bound -1 lies below every hash, and the running weight is left alone, so the next member
    // continues where the previous one ended.
    if (!wf || !total) {
        atomic_set(&f->fib6_nh->nh_common.nhc_upper_bound, -1);
        return;
    }
    *w += wf;
    // Adding half the total rounds to nearest. For weights 1 and 3 the bounds are 2^31 / 4 - 1 =
    // 536870911 and 2^31 - 1 = 2147483647, so the last live member ends exactly at the largest
    // 31-bit hash.
    atomic_set(&f->fib6_nh->nh_common.nhc_upper_bound, int(((*w << 31) + total / 2) / total - 1));
}

// Recomputes the hash ranges of a whole group; it may be called with any member. Needed whenever a
// member joins, leaves, dies or revives. A group marked for flushing is skipped, as its routes are
// about to be deleted.
void rt6_multipath_rebalance(fib6_info *rt)
{
    if (!rt || !rt->fib6_nsiblings || rt->should_flush)
        return;
    // The group's first member: the node's first route of the metric that may join a group.
    fib6_info *first = nullptr;
    if (rt->fib6_node) {
        for (fib6_info *r = rt->fib6_node->leaf; r; r = r->fib6_next) {
            if (r->fib6_metric == rt->fib6_metric && fib6_qualify_for_ecmp(r)) {
                first = r;
                break;
            }
        }
    } else {
        // A route outside the tree has no node to search, so it serves as the first member itself.
        first = rt;
    }
    if (WARN_ON(!first))
        return;
    // The total must be known before the first bound is set, hence two passes over the siblings.
    u64 total = rt6_nh_weight(first);
    for (fib6_info *s : list_entries(&first->fib6_siblings, &fib6_info::fib6_siblings))
        total += rt6_nh_weight(s);
    u64 w = 0;
    rt6_set_upper_bound(first, &w, total);
    for (fib6_info *s : list_entries(&first->fib6_siblings, &fib6_info::fib6_siblings))
        rt6_set_upper_bound(s, &w, total);
}

// ---- lookups ---------------------------------------------------------------------------------------

static rt6_info *rt6_get_pcpu_route(const fib6_result *res)
{
    // The slot is only read here. Callers keep bottom halves disabled from this read to the store
    // in rt6_make_pcpu_route.
    return READ_ONCE(res->nh->rt6i_pcpu);
}

// Creates the cached entry of a nexthop and publishes it in its slot, which must be empty. Null
// means that the route is being freed or memory ran out. The slot owns the initial reference.
static rt6_info *rt6_make_pcpu_route(net *net, const fib6_result *res)
{
    fib6_info *f6i = res->f6i;
    if (!fib6_info_hold_safe(f6i))
        return nullptr;
    unsigned short flags = DST_NOCOUNT | (f6i->dst_nocount ? DST_NOCOUNT : 0);
    rt6_info *pcpu_rt = ip6_dst_alloc(net, res->nh->nh_common.nhc_dev, flags);
    if (!pcpu_rt) {
        fib6_info_release(f6i);
        return nullptr;
    }
    ip6_rt_copy_init(pcpu_rt, res);
    pcpu_rt->rt6i_flags |= RTF_PCPU;
    // Entries of nexthop objects are validated by the namespace-wide serial number, so it is
    // recorded here; zero elsewhere means that the node's number applies.
    if (f6i->nh)
        pcpu_rt->sernum = atomic_read(&net->ipv6.fib6_sernum);
    // The exchange stores the entry only into an empty slot. Finding one there would mean that two
    // creators ran at once, which the caller's disabled bottom halves rule out.
    rt6_info *prev = cmpxchg(&res->nh->rt6i_pcpu, static_cast<rt6_info *>(nullptr), pcpu_rt);
    BUG_ON(prev);
    // If the route began to be destroyed meanwhile, its cleanup may have missed this new entry.
    // Giving up the origin now keeps the entry from holding the route forever.
    if (f6i->fib6_destroying) {
        fib6_info *from = xchg(&pcpu_rt->from, static_cast<fib6_info *>(nullptr));
        fib6_info_release(from);
    }
    return pcpu_rt;
}

// A serial number of zero marks an entry that does not use this scheme and is accepted here.
static bool rt6_is_valid(const net *net, const rt6_info *rt)
{
    return rt->sernum == 0 || rt->sernum == atomic_read(&net->ipv6.fib6_sernum);
}

// The main lookup of the input and output paths. It tries an exception clone, then a clone for a
// flow with known nexthop, then a blackhole entry, then the cached copy. Failure gives the null
// entry and not a null pointer.
rt6_info *ip6_pol_route(net *net, fib6_table *table, int oif, flowi6 *fl6, const skbuff *skb, int flags)
{
    fib6_result res = {};
    rt6_info *rt = nullptr;
    int strict = flags & (RT6_LOOKUP_IFACE | RT6_LOOKUP_IGNORE_LINKSTATE);
    // A host insists on reachable gateways so that it moves away from a dead default router; a
    // forwarding node takes the routes as configured.
    if (!READ_ONCE(net->ipv6.devconf_all->forwarding))
        strict |= RT6_LOOKUP_REACHABLE;

    rcu_read_lock();
    fib6_table_lookup(net, table, oif, fl6, &res, strict);
    if (res.f6i == net->ipv6.fib6_null_entry)
        goto out;
    fib6_select_path(net, &res, fl6, oif, false, skb, strict);

    // A clone for the destination (smaller path MTU, redirected first hop) goes first.
    rt = rt6_find_cached_rt(&res, &fl6->daddr, &fl6->saddr);
    if (rt)
        goto out;
    // Without a gateway the nexthop is the destination itself. A flow that names another nexthop
    // must not share the cached copy, so it gets a clone on the uncached list.
    if ((fl6->flowi6_flags & FLOWI_FLAG_KNOWN_NH) && res.nh && !fib6_nh_has_gw(res.nh)) {
        // A route on a link for a flow whose nexthop is known: a clone of its own.
        rt6_info *uncached = ip6_rt_cache_alloc(net, &res, &fl6->daddr, nullptr);
        if (uncached)
            rt6_uncached_list_add(uncached);
        else
            uncached = net->ipv6.ip6_null_entry, dst_hold(&uncached->dst);
        rcu_read_unlock();
        return uncached;
    }
    if (!res.nh) {
        // A blackhole nexthop object: an entry of its own.
        // It lives on the uncached list and carries the caller's reference.
        rt = ip6_create_rt_rcu(net, &res);
        rcu_read_unlock();
        if (rt != net->ipv6.ip6_null_entry)
            rt6_uncached_list_add(rt);
        return rt;
    }
    // Keeps a softirq on this processor from filling the slot between the read and the creation,
    // which would trip the check in rt6_make_pcpu_route.
    local_bh_disable();
    rt = rt6_get_pcpu_route(&res);
    if (rt && !rt6_is_valid(net, rt)) {
        // The stale copy is exchanged out of the slot first, so just one party detaches and
        // releases it; the slot's reference is the one dropped.
        rt6_info *old = xchg(&res.nh->rt6i_pcpu, static_cast<rt6_info *>(nullptr));
        dst_dev_put(&old->dst);
        dst_release(&old->dst);
        rt = nullptr;
    }
    if (!rt)
        rt = rt6_make_pcpu_route(net, &res);
    local_bh_enable();
out:
    if (!rt)
        rt = net->ipv6.ip6_null_entry;
    // A caller that passes the no-reference flag may use the entry only inside its own RCU read
    // section. Everyone else gets a reference, or the null entry if the chosen one is dying.
    if (!(flags & RT6_LOOKUP_DST_NOREF))
        ip6_hold_safe(net, &rt);
    rcu_read_unlock();
    return rt;
}

// On input the receiving interface plays the part of the device to match.
static rt6_info *ip6_pol_route_input(net *net, fib6_table *table, flowi6 *fl6, const skbuff *skb, int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, skb, flags);
}

// On output the device comes from the flow; zero leaves it open.
static rt6_info *ip6_pol_route_output(net *net, fib6_table *table, flowi6 *fl6, const skbuff *skb, int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, skb, flags);
}

// The plain lookup behind rt6_lookup and ip6_route_lookup. It consults neither the clones nor the
// cached copies and returns a held entry made for the call, or the held null entry.
rt6_info *ip6_pol_route_lookup(net *net, fib6_table *table, flowi6 *fl6, const skbuff *skb, int flags)
{
    fib6_result res = {};
    rt6_info *rt;
    rcu_read_lock();
    fib6_node *fn = fib6_node_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
    res.f6i = READ_ONCE(fn->leaf);
    if (!res.f6i) {
        res.f6i = net->ipv6.fib6_null_entry;
    } else {
        // Match by device.
        fib6_info *match = nullptr;
        int oif = fl6->flowi6_oif;
        if (!oif && ipv6_addr_any(&fl6->saddr)) {
            if (!(res.f6i->fib6_nh->nh_common.nhc_flags & RTNH_F_DEAD) || res.f6i->nh)
                match = res.f6i;
        } else {
            for (fib6_info *s = res.f6i; s; s = s->fib6_next) {
                if (s->nh)
                    continue;
                const fib_nh_common &c = s->fib6_nh->nh_common;
                if (c.nhc_flags & RTNH_F_DEAD)
                    continue;
                if (oif && c.nhc_dev && c.nhc_dev->ifindex == oif) {
                    match = s;
                    break;
                }
            }
            // A required device that no route of the node uses counts as no match, so the search
            // goes on with shorter prefixes.
            if (!match && oif && (flags & RT6_LOOKUP_IFACE))
                match = net->ipv6.fib6_null_entry;
        }
        if (!match)
            match = (res.f6i->fib6_nh->nh_common.nhc_flags & RTNH_F_DEAD) && !res.f6i->nh ? net->ipv6.fib6_null_entry
                                                                                           : res.f6i;
        res.f6i = match;
    }
    if (res.f6i == net->ipv6.fib6_null_entry) {
        // Climbs to the next shorter prefix that has routes and tries again; at the top the null
        // entry is returned with a reference.
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (fn)
            goto restart;
        rt = net->ipv6.ip6_null_entry;
        dst_hold(&rt->dst);
        goto out;
    }
    if (res.f6i->nh && nexthop_is_blackhole(res.f6i->nh)) {
        res.nh = nullptr;
        res.fib6_flags = RTF_REJECT;
        res.fib6_type = RTN_BLACKHOLE;
        rt = ip6_create_rt_rcu(net, &res);
        goto out;
    }
    res.nh = res.f6i->fib6_nh;
    res.fib6_flags = res.f6i->fib6_flags;
    res.fib6_type = res.f6i->fib6_type;
    // A reject route has no paths to choose from, so the multipath step is skipped.
    if (res.fib6_flags & RTF_REJECT) {
        rt = ip6_create_rt_rcu(net, &res);
        goto out;
    }
    // If a device was given, the route found above already matches it and no other member is
    // picked by hash.
    fib6_select_path(net, &res, fl6, fl6->flowi6_oif, fl6->flowi6_oif != 0, skb, flags);
    rt = ip6_create_rt_rcu(net, &res);
out:
    rcu_read_unlock();
    return rt;
}

dst_entry *ip6_route_lookup(net *net, flowi6 *fl6, const skbuff *skb, int flags)
{
    return fib6_rule_lookup(net, fl6, skb, flags, ip6_pol_route_lookup);
}

// Returns a held entry, or null for any result with an error, so callers test only the pointer.
// strict makes the device binding. A missing source address leaves source matching out.
rt6_info *rt6_lookup(net *net, const in6_addr *daddr, const in6_addr *saddr, int oif, const skbuff *skb, int strict)
{
    flowi6 fl6 = {};
    fl6.flowi6_oif = oif;
    fl6.daddr = *daddr;
    int flags = 0;
    if (saddr) {
        fl6.saddr = *saddr;
        flags |= RT6_LOOKUP_HAS_SADDR;
    }
    if (strict)
        flags |= RT6_LOOKUP_IFACE;
    dst_entry *dst = fib6_rule_lookup(net, &fl6, skb, flags, ip6_pol_route_lookup);
    if (dst->error == 0)
        return dst_rt6(dst);
    dst_release(dst);
    return nullptr;
}

// Multicast, link-local and loopback destinations mean something only together with an interface,
// so lookups for them must match the device.
static bool rt6_need_strict(const in6_addr *daddr)
{
    return ipv6_addr_type(daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// Packets from a PIM register device are exempt from the strict match, since they did not arrive
// on the link that their addresses belong to.
dst_entry *ip6_route_input_lookup(net *net, net_device *dev, flowi6 *fl6, const skbuff *skb, int flags)
{
    if (rt6_need_strict(&fl6->daddr) && dev->type != ARPHRD_PIMREG_TYPE)
        flags |= RT6_LOOKUP_IFACE;
    return fib6_rule_lookup(net, fl6, skb, flags, ip6_pol_route_input);
}

// Attaches a route to a received packet. The entry is attached without a reference, so the packet
// has to stay within the caller's RCU read section or take one. A packet with an unreadable header
// is left as it was.
void ip6_route_input(skbuff *skb)
{
    net_device *dev = skb->dev;
    net *net = dev_net(dev);
    ipv6_hdr_view h;
    if (!read_ipv6_hdr(skb, skb_network_offset(skb), &h))
        return;
    flowi6 fl6 = {};
    fl6.flowi6_iif = skb->dev->ifindex;
    fl6.daddr = h.daddr;
    fl6.saddr = h.saddr;
    // Drops the four version bits and keeps traffic class and flow label, in network order.
    fl6.flowlabel = cpu_to_be32(h.word0 & 0x0fffffff).raw;
    fl6.flowi6_mark = skb->mark;
    fl6.flowi6_proto = h.nexthdr;
    // Only metadata from the receiving side of a tunnel describes where the packet came from;
    // transmit metadata is ignored.
    if (metadata_dst *md = skb_metadata_dst(skb))
        if (md->type == METADATA_IP_TUNNEL && !(md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
            fl6.flowi6_tun_id = md->u.tun_info.key.tun_id.raw;
    // Computed while the packet is at hand, so that an ICMPv6 error is hashed by the packet it
    // quotes. fib6_select_path then finds the value set.
    if (fl6.flowi6_proto == IPPROTO_ICMPV6_NUM)
        fl6.mp_hash = rt6_multipath_hash(net, &fl6, skb, nullptr);
    skb_dst_drop(skb);
    skb_dst_set_noref(skb, ip6_route_input_lookup(net, dev, &fl6, skb, RT6_LOOKUP_HAS_SADDR | RT6_LOOKUP_DST_NOREF));
}

// Returns an entry with a reference for a locally sent flow, never a null pointer; callers look at
// dst->error for failure.
dst_entry *ip6_route_output_flags(net *net, const sock *sk, flowi6 *fl6, int flags)
{
    rcu_read_lock();
    fl6->flowi6_iif = 1;
    // The lookup itself takes no reference. This function does so below, still under the read
    // lock, so that an entry from the uncached list is not counted twice.
    flags |= RT6_LOOKUP_DST_NOREF;
    // The device must match for a bound socket, for a destination with link scope, and for a flow
    // that names a device but has no source address yet.
    if ((sk && sk->sk_bound_dev_if) || rt6_need_strict(&fl6->daddr) || (fl6->flowi6_oif && ipv6_addr_any(&fl6->saddr)))
        flags |= RT6_LOOKUP_IFACE;
    if (!ipv6_addr_any(&fl6->saddr))
        flags |= RT6_LOOKUP_HAS_SADDR;
    dst_entry *dst = fib6_rule_lookup(net, fl6, nullptr, flags, ip6_pol_route_output);
    rt6_info *rt = dst_rt6(dst);
    // An entry on the uncached list already carries the caller's reference; any other is held
    // (the null entry instead when it is being released).
    if (list_empty(&rt->dst.rt_uncached))
        ip6_hold_safe(net, &rt);
    dst = &rt->dst;
    rcu_read_unlock();
    return dst;
}

// ---- special entries -----------------------------------------------------------------------------

static unsigned int ip6_blackhole_mtu(const dst_entry *dst) { return dst_blackhole_mtu(dst); }

// Replaces an entry by a copy that discards everything but keeps the gateway, destination, flags
// and metrics. The original's reference is consumed even when the copy fails, in which case an
// error pointer is returned.
dst_entry *ip6_blackhole_route(net *net, dst_entry *dst_orig)
{
    rt6_info *ort = dst_rt6(dst_orig);
    net_device *loopback_dev = net->loopback_dev;
    dst_entry *new_dst = nullptr;
    // The cast needs dst to be the first member of rt6_info, and the slab object to have the size
    // of an rt6_info, as ip6_route_init arranges.
    rt6_info *rt = static_cast<rt6_info *>(
        static_cast<void *>(dst_alloc(&ip6_dst_blackhole_ops, loopback_dev, DST_OBSOLETE_DEAD, 0)));
    if (rt) {
        // Without an origin ip6_dst_check answers null, so a holder that revalidates looks its
        // route up again. The zero serial number keeps that check away from dst_net_of, which
        // would be wrong for these operations.
        rt->from = nullptr;
        rt->sernum = 0;
        rt->rt6i_src = {};
        atomic_inc(&net->ipv6.rt6_stats->fib_rt_alloc);
        new_dst = &rt->dst;
        new_dst->__use = 1;
        new_dst->input = dst_discard;
        new_dst->output = dst_discard_out;
        // The metrics are copied into a record of the entry's own.
        u32 *m = dst_cow_metrics_generic(new_dst, reinterpret_cast<unsigned long>(dst_default_metrics) |
                                                      DST_METRICS_READ_ONLY);
        if (m)
            memcpy(m, dst_metrics_ptr(dst_orig), sizeof(u32) * RTAX_MAX);
        rt->rt6i_idev = in6_dev_get(loopback_dev);
        rt->rt6i_gateway = ort->rt6i_gateway;
        // The copy lives in no nexthop slot, so it must not look like a cached copy.
        rt->rt6i_flags = ort->rt6i_flags & ~RTF_PCPU;
        rt->rt6i_dst = ort->rt6i_dst;
    }
    dst_release(dst_orig);
    return new_dst ? new_dst : ERR_PTR<dst_entry>(-ENOMEM);
}

// Builds an entry for ICMPv6 traffic straight to the flow's destination, without consulting a
// table. The result is held, and errors come back as error pointers.
dst_entry *icmp6_dst_alloc(net_device *dev, flowi6 *fl6)
{
    inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return ERR_PTR<dst_entry>(-ENODEV);
    net *net = dev_net(dev);
    rt6_info *rt = ip6_dst_alloc(net, dev, 0);
    if (!rt) {
        in6_dev_put(idev);
        return ERR_PTR<dst_entry>(-ENOMEM);
    }
    rt->dst.input = dst_discard;
    rt->dst.output = ip6_output;
    // The destination doubles as gateway, which makes neighbour resolution use the address itself.
    rt->rt6i_gateway = fl6->daddr;
    rt->rt6i_dst.addr = fl6->daddr;
    rt->rt6i_dst.plen = 128;
    // The reference taken at the start passes to the entry, and ip6_dst_destroy drops it.
    rt->rt6i_idev = idev;
    // Hop limit 0: the sender's own hop limit applies.
    dst_metric_set(&rt->dst, 10, 0);
    rt6_uncached_list_add(rt);
    return &rt->dst;
}

// ---- destination operations ---------------------------------------------------------------------

u32 rt6_get_cookie(const rt6_info *rt)
{
    // The cookie a socket stores next to its entry and hands to ip6_dst_check later. An origin
    // that has left the tree gives 0.
    if (rt->sernum)
        return u32(rt->sernum);
    fib6_info *from = READ_ONCE(rt->from);
    if (from && from->fib6_node)
        return u32(READ_ONCE(from->fib6_node->fn_sernum));
    return 0;
}

// The route must still be in the tree, its node's serial number unchanged since the cookie was
// taken, and its lifetime not over.
static bool fib6_check(const fib6_info *f6i, u32 cookie)
{
    return f6i->fib6_node && u32(READ_ONCE(f6i->fib6_node->fn_sernum)) == cookie && !fib6_check_expired(f6i);
}

// Decides whether a held entry may still be used: the entry itself means yes, null sends the
// holder back to a new lookup. The null entry has no origin and therefore never passes.
static dst_entry *ip6_dst_check(dst_entry *dst, u32 cookie)
{
    rt6_info *rt = dst_rt6(dst);
    if (rt->sernum)
        return rt6_is_valid(dst_net_of(dst), rt) ? dst : nullptr;
    rcu_read_lock();
    fib6_info *from = READ_ONCE(rt->from);
    dst_entry *ret = nullptr;
    if (from) {
        // Cached copies and uncached entries must also be free of an obsolete mark, which is how
        // dst_dev_put retires them. Their own expiry is looked at only when the flag is set.
        if ((rt->rt6i_flags & RTF_PCPU) || !list_empty(&rt->dst.rt_uncached)) {
            bool expired = (rt->rt6i_flags & RTF_EXPIRES) && time_after(jiffies, rt->dst.expires);
            if (!expired && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && fib6_check(from, cookie))
                ret = dst;
        } else if (from->fib6_node && u32(READ_ONCE(from->fib6_node->fn_sernum)) == cookie && !rt6_check_expired(rt)) {
            ret = dst;
        }
    }
    rcu_read_unlock();
    return ret;
}

// A metric on the entry, such as a learned path MTU, comes before the device's IPv6 MTU. Without
// IPv6 state the protocol minimum of 1280 applies.
unsigned int ip6_mtu(const dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    if (mtu)
        return mtu;
    inet6_dev *idev = __in6_dev_get(dst->dev);
    return idev ? unsigned(idev->conf.mtu) : 1280;
}

// The advertised segment size is the MTU less 60 bytes for the IPv6 and TCP headers: 1500 gives
// 1440. The subtraction is guarded against wrapping, and the namespace's minimum is the floor.
static unsigned int ip6_default_advmss(const dst_entry *dst)
{
    net *net = dst_net_of(dst);
    unsigned int mtu = dst_mtu(dst);
    mtu = mtu > 60 ? mtu - 60 : 0;
    if (mtu < unsigned(net->ipv6.sysctl.ip6_rt_min_advmss))
        mtu = unsigned(net->ipv6.sysctl.ip6_rt_min_advmss);
    // Above the largest payload: the maximum, meaning "any".
    if (mtu > 65535 - 20)
        mtu = 65535;
    return mtu;
}

static unsigned int ip6_blackhole_advmss(const dst_entry *dst)
{
    // Blackhole copies live in no namespace's operations: the default floor.
    unsigned int mtu = dst_mtu(dst);
    mtu = mtu > 60 ? mtu - 60 : 0;
    if (mtu < 1220)
        mtu = 1220;
    if (mtu > 65535 - 20)
        mtu = 65535;
    return mtu;
}

// Called by the destination core to free entries. A full pass runs at most once per minimum
// interval; calls in between only lower the expiry used by the next pass.
static void ip6_dst_gc(dst_ops *ops)
{
    struct net *net = container_of(ops, struct net, ipv6.ip6_dst_ops);
    netns_sysctl_ipv6 &s = net->ipv6.sysctl;
    unsigned long now = jiffies;
    if (time_after(now, net->ipv6.ip6_rt_last_gc + unsigned(s.ip6_rt_gc_min_interval)) ||
        now == net->ipv6.ip6_rt_last_gc + unsigned(s.ip6_rt_gc_min_interval)) {
        atomic_inc(&net->ipv6.ip6_rt_gc_expire);
        fib6_run_gc(unsigned(atomic_read(&net->ipv6.ip6_rt_gc_expire)), net, true);
        // Once the count is under the threshold the pressure is gone, and the expiry returns to
        // half the configured timeout.
        if (u64(dst_entries_get(ops)) < ops->gc_thresh)
            atomic_set(&net->ipv6.ip6_rt_gc_expire, s.ip6_rt_gc_timeout >> 1);
    }
    int expire = atomic_read(&net->ipv6.ip6_rt_gc_expire);
    // Each call shortens the expiry by a fraction, so that repeated calls get more aggressive.
    // With elasticity 9 a value of 3000 loses 3000 >> 9 = 5 and becomes 2995.
    atomic_set(&net->ipv6.ip6_rt_gc_expire, expire - (expire >> s.ip6_rt_gc_elasticity));
}

// Last step for an entry: gives back the metrics, the place on the uncached list, the device state
// and the origin.
static void ip6_dst_destroy(dst_entry *dst)
{
    rt6_info *rt = dst_rt6(dst);
    if (dst->_metrics & DST_METRICS_REFCOUNTED) {
        // The origin's shared record.
        auto *m = reinterpret_cast<dst_metrics *>(dst_metrics_ptr(dst));
        if (refcount_dec_and_test(&m->refcnt))
            kfree(m);
        dst_init_metrics(dst, dst_default_metrics, true);
    } else if (!dst_metrics_read_only(dst)) {
        // A copy of the entry's own.
        __dst_destroy_metrics_generic(dst, dst->_metrics);
    }
    rt6_uncached_list_del(rt);
    if (inet6_dev *idev = rt->rt6i_idev) {
        rt->rt6i_idev = nullptr;
        in6_dev_put(idev);
    }
    // The exchange ensures that the reference is released once, even if ip6_dst_ifdown or
    // fib6_nh_release_dsts cleared the pointer.
    fib6_info *from = xchg(&rt->from, static_cast<fib6_info *>(nullptr));
    fib6_info_release(from);
}

// Detaches an entry from a device that is going away. Its IPv6 state is replaced by that of the
// blackhole device, and the origin is released so that a long-held entry does not pin a route.
static void ip6_dst_ifdown(dst_entry *dst, net_device *)
{
    rt6_info *rt = dst_rt6(dst);
    inet6_dev *idev = rt->rt6i_idev;
    inet6_dev *bh = __in6_dev_get(blackhole_netdev);
    if (idev && idev != bh) {
        rt->rt6i_idev = bh ? in6_dev_hold_ret(bh) : nullptr;
        in6_dev_put(idev);
    }
    fib6_info *from = xchg(&rt->from, static_cast<fib6_info *>(nullptr));
    fib6_info_release(from);
}

static void ip6_negative_advice(sock *sk, dst_entry *dst)
{
    rt6_info *rt = dst_rt6(dst);
    // Clones are kept while unexpired; an expired one also leaves its table; any other entry is
    // dropped from the socket.
    if (rt->rt6i_flags & RTF_CACHE) {
        if (!rt6_check_expired(rt))
            return;
        sk_dst_reset(sk);
        // rt6_remove_exception_rt reads the origin and its nexthop, which stay valid only under
        // the read lock.
        rcu_read_lock();
        rt6_remove_exception_rt(rt);
        rcu_read_unlock();
        return;
    }
    sk_dst_reset(sk);
}

// For routes from a default router, changing the node's serial number makes entries with earlier
// cookies fail their check, so the flows look for another router. Other routes are left alone.
void rt6_dst_from_link_failure(rt6_info *rt)
{
    rcu_read_lock();
    fib6_info *from = READ_ONCE(rt->from);
    if (from && (rt->rt6i_flags & RTF_DEFAULT) && from->fib6_node)
        WRITE_ONCE(from->fib6_node->fn_sernum, -1);
    rcu_read_unlock();
}

// Reports the failed neighbour resolution to the sender first, while the packet still has its
// route. Then it forgets the clone, or distrusts the default route that was used.
static void ip6_link_failure(skbuff *skb)
{
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
    if (dst_entry *dst = skb_dst(skb)) {
        rt6_info *rt = dst_rt6(dst);
        if (rt->rt6i_flags & RTF_CACHE) {
            rcu_read_lock();
            rt6_remove_exception_rt(rt);
            rcu_read_unlock();
        } else {
            rt6_dst_from_link_failure(rt);
        }
    }
}

// Chooses the address to resolve: the gateway if there is one, else the packet's destination, else
// the address the caller passed. buf is the caller's storage, since the result may point into it.
static const in6_addr *choose_neigh_daddr(const in6_addr *p, const skbuff *skb, const void *daddr,
                                          in6_addr *buf)
{
    if (!ipv6_addr_any(p))
        return p;
    if (skb) {
        ipv6_hdr_view h;
        if (read_ipv6_hdr(skb, skb_network_offset(skb), &h)) {
            *buf = h.daddr;
            return buf;
        }
    }
    return static_cast<const in6_addr *>(daddr);
}

// The unspecified address means "no nexthop recorded" and makes choose_neigh_daddr fall through to
// its other sources. A clone without a gateway is for one destination, which is its nexthop.
static const in6_addr *rt6_nexthop_of(const rt6_info *rt)
{
    static const in6_addr any = {};
    if (rt->rt6i_flags & RTF_GATEWAY)
        return &rt->rt6i_gateway;
    if (rt->rt6i_flags & RTF_CACHE)
        return &rt->rt6i_dst.addr;
    return &any;
}

// Finds the neighbour entry or creates one, returning it with a reference. Errors from the
// creation are turned into null, so callers need a single test.
neighbour *ip6_neigh_lookup(const in6_addr *gw, net_device *dev, skbuff *skb, const void *daddr)
{
    in6_addr buf;
    const in6_addr *a = choose_neigh_daddr(gw, skb, daddr, &buf);
    neigh_table *tbl = nd_table();
    if (!tbl || !a)
        return nullptr;
    neighbour *n = neigh_lookup(tbl, a, dev);
    if (n)
        return n;
    n = __neigh_create(tbl, a, dev, true);
    return IS_ERR(n) ? nullptr : n;
}

static neighbour *ip6_dst_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr)
{
    const rt6_info *rt = dst_rt6(dst);
    return ip6_neigh_lookup(rt6_nexthop_of(rt), dst->dev, skb, daddr);
}

static void ip6_confirm_neigh(const dst_entry *dst, const void *daddr)
{
    const rt6_info *rt = dst_rt6(dst);
    net_device *dev = dst->dev;
    in6_addr buf;
    const in6_addr *a = choose_neigh_daddr(rt6_nexthop_of(rt), nullptr, daddr, &buf);
    // Devices without address resolution and multicast destinations have no neighbour state to
    // confirm.
    if (!a || (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || ipv6_addr_is_multicast(a))
        return;
    neigh_table *tbl = nd_table();
    if (!tbl)
        return;
    rcu_read_lock();
    neighbour *n = __neigh_lookup_noref(tbl, a, dev);
    // Written only when the value changes, so that a busy flow does not dirty the shared entry for
    // every packet.
    if (n && READ_ONCE(n->confirmed) != jiffies)
        WRITE_ONCE(n->confirmed, jiffies);
    rcu_read_unlock();
}

// Copied into each namespace by ip6_route_net_init. The copy's address leads back to the namespace
// (dst_net_of), so entries must point at the copy and not at this template.
static dst_ops ip6_dst_ops_template = {
    .family = AF_INET6_FAMILY,
    .gc_thresh = 1024,
    .gc = ip6_dst_gc,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = ip6_dst_destroy,
    .ifdown = ip6_dst_ifdown,
    .negative_advice = ip6_negative_advice,
    .link_failure = ip6_link_failure,
    .update_pmtu = ip6_rt_update_pmtu,
    .redirect = rt6_do_redirect,
    .local_out = nullptr,
    .neigh_lookup = ip6_dst_neigh_lookup,
    .confirm_neigh = ip6_confirm_neigh,
    .kmem_cachep = nullptr,
    .pcpuc_entries = 0,
};

// One set for all namespaces, used by ip6_blackhole_route. Functions that need dst_net_of must not
// be placed here. Path MTU updates and redirects go to the generic blackhole functions.
dst_ops ip6_dst_blackhole_ops = {
    .family = AF_INET6_FAMILY,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ip6_dst_check,
    .default_advmss = ip6_blackhole_advmss,
    .mtu = ip6_blackhole_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = ip6_dst_destroy,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ip6_dst_neigh_lookup,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = 0,
};

constexpr u32 RTNLGRP_IPV6_ROUTE_GROUP = 11;
constexpr int RTA_FLOWLABEL = 31;
// Strict requests: no bytes after the attributes and no unknown type; attributes of the
// unspecified kind (addresses) stay allowed.
constexpr unsigned NL_VALIDATE_REQUEST = NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE;
constexpr u32 RTPROT_RA = 9;
// A reply buffer of one page-sized message.
constexpr unsigned int RT6_GET_REPLY_SIZE = 3840;

// ---- route exceptions --------------------------------------------------------------------------------
// Per-destination clones of a tree route (a smaller path MTU, a redirected first hop) kept in a
// 1024-bucket table on the route's nexthop.  Every change happens under one lock with bottom
// halves disabled; lookups read the chains under RCU.

static DEFINE_SPINLOCK(rt6_exception_lock);
static siphash_key_t rt6_exception_key;
static bool rt6_exception_key_ready;

// Bit 0 of a nexthop's table pointer: flushed for good (the nexthop is going away).
constexpr unsigned long FIB6_EXCEPTION_BUCKET_FLUSHED = 0x1;

// Maps a destination to its bucket with a keyed hash, so remote hosts cannot predict which
// addresses share a chain. The two halves of the 64-bit result are folded, and the top bits become
// the index, which is always within the table.
u32 rt6_exception_hash(const in6_addr *dst)
{
    if (!rt6_exception_key_ready) {
        get_random_bytes(&rt6_exception_key, sizeof(rt6_exception_key));
        rt6_exception_key_ready = true;
    }
    // The destination and a source half that stays zero.
    u8 buf[32] = {};
    memcpy(buf, dst->s6_addr, 16);
    u64 v = siphash(buf, sizeof(buf), &rt6_exception_key);
    u32 h = u32(v) ^ (u32(v >> 32) * 0x61C88647u);
    return (h * 0x61C88647u) >> (32 - FIB6_EXCEPTION_BUCKET_SIZE_SHIFT);
}

// Separates the table pointer from the flag in bit 0, which is free because allocated tables are
// aligned. flushed may be null. A null result with the flag set is possible and means that no
// table may be created.
static rt6_exception_bucket *fib6_nh_get_excptn_bucket(const fib6_nh *nh, bool *flushed)
{
    auto p = reinterpret_cast<unsigned long>(READ_ONCE(nh->rt6i_exception_bucket));
    if (flushed)
        *flushed = p & FIB6_EXCEPTION_BUCKET_FLUSHED;
    return reinterpret_cast<rt6_exception_bucket *>(p & ~FIB6_EXCEPTION_BUCKET_FLUSHED);
}

// Sets just the flag and keeps the pointer, so the table can still be walked and freed. The caller
// holds the exception lock.
static void fib6_nh_excptn_bucket_set_flushed(fib6_nh *nh)
{
    auto p = reinterpret_cast<unsigned long>(nh->rt6i_exception_bucket);
    WRITE_ONCE(nh->rt6i_exception_bucket, reinterpret_cast<void *>(p | FIB6_EXCEPTION_BUCKET_FLUSHED));
}

static rt6_exception *rt6_exception_of(hlist_node *n) { return container_of(n, rt6_exception, hlist); }

// Unlinks one clone and drops the table's reference. The exception lock must be held, and bucket
// has to be the one containing the clone, as its depth is adjusted.
static void rt6_remove_exception(rt6_exception_bucket *bucket, rt6_exception *rt6_ex)
{
    rt6_info *rt = rt6_ex->rt6i;
    net *net = dst_net_of(&rt->dst);
    if (net->ipv6.rt6_stats && net->ipv6.rt6_stats->fib_rt_cache)
        net->ipv6.rt6_stats->fib_rt_cache--;
    // Whoever still holds the clone sends into the blackhole from now on.
    dst_dev_put(&rt->dst);
    hlist_del_rcu(&rt6_ex->hlist);
    dst_release(&rt->dst);
    // Lookups walk the chain without the lock, so the node may be freed only after they have
    // finished.
    kfree_rcu(rt6_ex, &rt6_exception::rcu);
    WARN_ON_ONCE(!bucket->depth);
    bucket->depth--;
}

// The oldest exception of the bucket (the nearest the head among equal stamps) goes.
static void rt6_exception_remove_oldest(rt6_exception_bucket *bucket)
{
    rt6_exception *oldest = nullptr;
    for (hlist_node *n = bucket->chain.first; n; n = n->next) {
        rt6_exception *ex = rt6_exception_of(n);
        if (!oldest || time_before(ex->stamp, oldest->stamp))
            oldest = ex;
    }
    if (oldest)
        rt6_remove_exception(bucket, oldest);
}

// The exception of daddr in the table (its bucket in *bucket), or null.
static rt6_exception *__rt6_find_exception(rt6_exception_bucket **bucket, const in6_addr *daddr)
{
    // *bucket comes in as the start of the table and leaves as the bucket of daddr, also when
    // nothing is found. With a null table it stays null.
    if (!*bucket || !daddr)
        return nullptr;
    *bucket += rt6_exception_hash(daddr);
    for (hlist_node *n = READ_ONCE((*bucket)->chain.first); n; n = READ_ONCE(n->next)) {
        rt6_exception *ex = rt6_exception_of(n);
        if (ipv6_addr_equal(daddr, &ex->rt6i->rt6i_dst.addr))
            return ex;
    }
    return nullptr;
}

// The MTU of a lookup result's route: its MTU metric, else its device's IPv6 MTU (0 without
// IPv6 state), at most 65575.
static unsigned int fib6_mtu(const fib6_result *res)
{
    unsigned int mtu = fib6_metric_get(res->f6i, RTAX_MTU);
    if (!mtu) {
        inet6_dev *idev = __in6_dev_get(res->nh->nh_common.nhc_dev);
        if (!idev)
            return 0;
        mtu = unsigned(idev->conf.mtu);
    }
    return mtu < IP6_MAX_MTU ? mtu : IP6_MAX_MTU;
}

// Files a clone under its destination, replacing an older one. On success the table owns the
// caller's reference; on error the caller still has it and must release the clone.
int rt6_insert_exception(rt6_info *nrt, const fib6_result *res)
{
    net *net = dst_net_of(&nrt->dst);
    fib6_info *f6i = res->f6i;
    fib6_nh *nh = res->nh;
    rt6_exception_bucket *bucket;
    rt6_exception *rt6_ex;
    bool flushed;
    int err = 0;
    int max_depth;
    u8 b;

    spin_lock_bh(&rt6_exception_lock);
    bucket = fib6_nh_get_excptn_bucket(nh, &flushed);
    // The nexthop is being released; a table added now would never be freed.
    if (flushed) {
        err = -EINVAL;
        goto out;
    }
    if (!bucket) {
        bucket = static_cast<rt6_exception_bucket *>(
            kcalloc(FIB6_EXCEPTION_BUCKET_SIZE, sizeof(*bucket), GFP_ATOMIC));
        if (!bucket) {
            err = -ENOMEM;
            goto out;
        }
        // The table is published after it has been zeroed, because lookups read the pointer
        // without the lock.
        WRITE_ONCE(nh->rt6i_exception_bucket, static_cast<void *>(bucket));
    }
    {
        // A clone must know of a smaller MTU than its route's (or carry none of its own).
        unsigned int mtu = fib6_mtu(res);
        // With a route MTU of 1500 a clone with 1400 is accepted and one with 1500 refused. A
        // clone without an MTU metric, as a redirect can make, has a raw value of 0 and passes.
        if (!mtu || dst_metric_raw(&nrt->dst, RTAX_MTU) >= mtu) {
            err = -EINVAL;
            goto out;
        }
    }
    {
        // The search advances its pointer, so it works on a copy; the start of the table is needed
        // again for the insertion.
        rt6_exception_bucket *b0 = bucket;
        rt6_ex = __rt6_find_exception(&b0, &nrt->rt6i_dst.addr);
        if (rt6_ex)
            rt6_remove_exception(b0, rt6_ex);
    }
    rt6_ex = static_cast<rt6_exception *>(kzalloc(sizeof(*rt6_ex), GFP_ATOMIC));
    if (!rt6_ex) {
        err = -ENOMEM;
        goto out;
    }
    rt6_ex->rt6i = nrt;
    // rt6_exception_remove_oldest evicts by this stamp, and rt6_update_exception_stamp_rt renews
    // it.
    rt6_ex->stamp = jiffies;
    bucket += rt6_exception_hash(&nrt->rt6i_dst.addr);
    hlist_add_head_rcu(&rt6_ex->hlist, &bucket->chain);
    bucket->depth++;
    if (net->ipv6.rt6_stats)
        net->ipv6.rt6_stats->fib_rt_cache++;

    // The depth a bucket keeps is drawn anew for every insertion: 5 to 9.
    do
        b = u8(get_random_u32());
    while (!b);
    // A byte from 1 to 255 times 5, divided by 256, adds 0 to 4: 51 adds 0, 52 adds 1 and 255 adds
    // 4. The varying limit hides from outside how many clones a bucket holds.
    max_depth = FIB6_MAX_DEPTH + ((int(b) * 5) >> 8);
    while (bucket->depth > max_depth)
        rt6_exception_remove_oldest(bucket);

out:
    spin_unlock_bh(&rt6_exception_lock);
    // Runs after the exception lock is dropped, so the table lock is not taken inside it.
    if (!err) {
        // Cached copies and sockets revalidate and find the exception.
        if (f6i->fib6_table) {
            spin_lock_bh(&f6i->fib6_table->tb6_lock);
            fib6_update_sernum(net, f6i);
            fib6_add_gc_list(f6i);
            spin_unlock_bh(&f6i->fib6_table->tb6_lock);
        }
        // Clones can expire, so the periodic collection must be running.
        fib6_force_start_gc(net);
    }
    return err;
}

// The result carries no reference: it is valid within the caller's RCU read section unless the
// caller takes one. An expired clone is treated as missing and left for the collector.
rt6_info *rt6_find_cached_rt(const fib6_result *res, const in6_addr *daddr, const in6_addr *)
{
    rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(res->nh, nullptr);
    rt6_exception *ex = __rt6_find_exception(&bucket, daddr);
    if (ex && !rt6_check_expired(ex->rt6i))
        return ex->rt6i;
    return nullptr;
}

// Counts under the lock, so the sum belongs to one moment; expired clones that were not yet
// collected are included.
unsigned int fib6_nh_exception_count(const fib6_nh *nh)
{
    unsigned int n = 0;
    spin_lock_bh(&rt6_exception_lock);
    rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(nh, nullptr);
    if (bucket)
        for (unsigned int i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++)
            n += unsigned(bucket[i].depth);
    spin_unlock_bh(&rt6_exception_lock);
    return n;
}

// With an origin, removes the clones made from it and leaves the table usable. With null it
// removes all of them and closes the table for good.
void fib6_nh_flush_exceptions(fib6_nh *nh, fib6_info *from)
{
    spin_lock_bh(&rt6_exception_lock);
    rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(nh, nullptr);
    // Without an origin the nexthop is going away: nothing is cached on it again.
    if (!from)
        fib6_nh_excptn_bucket_set_flushed(nh);
    if (bucket) {
        for (unsigned int i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
            hlist_node *n = bucket[i].chain.first;
            while (n) {
                // The next pointer is read first, because the removal unlinks the current node.
                hlist_node *next = n->next;
                rt6_exception *ex = rt6_exception_of(n);
                // A nexthop object can serve several routes, and the clones of the others must
                // stay.
                if (!from || READ_ONCE(ex->rt6i->from) == from)
                    rt6_remove_exception(&bucket[i], ex);
                n = next;
            }
            WARN_ON_ONCE(!from && bucket[i].depth);
        }
    }
    spin_unlock_bh(&rt6_exception_lock);
}

// Adapter for the walk over a nexthop object; returning 0 continues with the next member.
static int rt6_nh_flush_exceptions(fib_nh_common *nhc, void *arg)
{
    fib6_nh_flush_exceptions(container_of(nhc, fib6_nh, nh_common), static_cast<fib6_info *>(arg));
    return 0;
}

// Drops every clone of a route, on its own nexthop or on all members of its nexthop object.
void rt6_flush_exceptions(fib6_info *f6i)
{
    if (f6i->nh)
        nexthop_for_each_fib6_nh(f6i->nh, rt6_nh_flush_exceptions, f6i);
    else
        fib6_nh_flush_exceptions(f6i->fib6_nh, f6i);
}

// Removes the exception of rt from nh when it is rt itself: 0, or -ENOENT.
static int fib6_nh_remove_exception(const fib6_nh *nh, const rt6_info *rt)
{
    // A look without the lock spares the common case of a nexthop without clones. The pointer is
    // read again under the lock, as it may have changed.
    if (!fib6_nh_get_excptn_bucket(nh, nullptr))
        return -ENOENT;
    int err = -ENOENT;
    spin_lock_bh(&rt6_exception_lock);
    rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(nh, nullptr);
    rt6_exception *ex = __rt6_find_exception(&bucket, &rt->rt6i_dst.addr);
    // The clone found is matched by destination and by device, so an entry with the same address
    // on another device is left in place.
    if (ex && ex->rt6i->dst.dev == rt->dst.dev) {
        rt6_remove_exception(bucket, ex);
        err = 0;
    }
    spin_unlock_bh(&rt6_exception_lock);
    return err;
}

struct fib6_nh_excptn_arg {
    rt6_info *rt;
    int plen;
};

static int rt6_nh_remove_exception_rt(fib_nh_common *nhc, void *_arg)
{
    auto *arg = static_cast<fib6_nh_excptn_arg *>(_arg);
    // Non-zero stops the walk: the exception was found and removed.
    return fib6_nh_remove_exception(container_of(nhc, fib6_nh, nh_common), arg->rt) == 0 ? 1 : 0;
}

// Returns -EINVAL for an entry that is no clone or lost its origin, and -ENOENT if the table no
// longer has it. The caller must be in an RCU read section, since the origin is not held.
int rt6_remove_exception_rt(rt6_info *rt)
{
    fib6_info *from = READ_ONCE(rt->from);
    if (!from || !(rt->rt6i_flags & RTF_CACHE))
        return -EINVAL;
    if (from->nh) {
        fib6_nh_excptn_arg arg = {rt, from->fib6_src.plen};
        return nexthop_for_each_fib6_nh(from->nh, rt6_nh_remove_exception_rt, &arg) ? 0 : -ENOENT;
    }
    return fib6_nh_remove_exception(from->fib6_nh, rt);
}

// ---- aging ----

static void rt6_age_examine_exception(rt6_exception_bucket *bucket, rt6_exception *ex, fib6_gc_args *gc_args,
                                      unsigned long now)
{
    rt6_info *rt = ex->rt6i;
    // Clones without an expiry time, such as those of redirects, go once they were idle for the
    // collector's timeout.
    if (!(rt->rt6i_flags & RTF_EXPIRES)) {
        if (time_after_eq(now, rt->dst.lastuse + unsigned(gc_args->timeout))) {
            rt6_remove_exception(bucket, ex);
            return;
        }
    } else if (time_after(now, rt->dst.expires)) {
        // Path-MTU clones go when they expire, whatever their use.
        rt6_remove_exception(bucket, ex);
        return;
    }
    if (rt->rt6i_flags & RTF_GATEWAY) {
        // A redirected first hop that is no longer known as a router is forgotten.
        neighbour *neigh = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
        bool is_router = neigh && (neigh->flags & NTF_ROUTER);
        if (neigh)
            neigh_release(neigh);
        if (!is_router) {
            rt6_remove_exception(bucket, ex);
            return;
        }
    }
    // Tells the collector that clones remain, so it must run again.
    gc_args->more++;
}

// Applies the aging test to each clone of a nexthop under the exception lock.
static void fib6_nh_age_exceptions(const fib6_nh *nh, fib6_gc_args *gc_args, unsigned long now)
{
    if (!fib6_nh_get_excptn_bucket(nh, nullptr))
        return;
    spin_lock_bh(&rt6_exception_lock);
    rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(nh, nullptr);
    if (bucket) {
        for (unsigned int i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
            hlist_node *n = bucket[i].chain.first;
            while (n) {
                hlist_node *next = n->next;
                rt6_age_examine_exception(&bucket[i], rt6_exception_of(n), gc_args, now);
                n = next;
            }
        }
    }
    spin_unlock_bh(&rt6_exception_lock);
}

// Carries the collector's state and one common time through the walk, so all members are judged by
// the same clock value.
struct fib6_nh_age_excptn_arg {
    fib6_gc_args *gc_args;
    unsigned long now;
};

static int rt6_nh_age_exceptions(fib_nh_common *nhc, void *_arg)
{
    auto *arg = static_cast<fib6_nh_age_excptn_arg *>(_arg);
    fib6_nh_age_exceptions(container_of(nhc, fib6_nh, nh_common), arg->gc_args, arg->now);
    return 0;
}

// The collector's entry point for a route, called with the time of the pass.
void rt6_age_exceptions(fib6_info *f6i, fib6_gc_args *gc_args, unsigned long now)
{
    if (f6i->nh) {
        fib6_nh_age_excptn_arg arg = {gc_args, now};
        nexthop_for_each_fib6_nh(f6i->nh, rt6_nh_age_exceptions, &arg);
    } else {
        fib6_nh_age_exceptions(f6i->fib6_nh, gc_args, now);
    }
}

// ---- path MTU ----

// A private writable copy of the entry's metrics (a shared or read-only array is copied first).
static void rt6_metric_set_private(dst_entry *dst, int metric, u32 val)
{
    // Metric numbers start at 1 and the array at 0, hence the index metric - 1. If no copy can be
    // allocated the metric stays unchanged.
    unsigned long p = dst->_metrics;
    u32 *m = (p & (DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED)) ? dst_cow_metrics_generic(dst, p)
                                                                      : __dst_metrics_ptr(p);
    if (m)
        m[metric - 1] = val;
}

static void rt6_update_expires(rt6_info *rt, int timeout)
{
    if (!(rt->rt6i_flags & RTF_EXPIRES)) {
        fib6_info *from = READ_ONCE(rt->from);
        if (from)
            rt->dst.expires = from->expires;
    }
    unsigned long expires = jiffies + unsigned(timeout);
    // Zero means that no time is set, so a sum that wraps to exactly zero is moved by one tick.
    if (!expires)
        expires = 1;
    // A time already in force can only be brought forward; repeated messages do not prolong a
    // clone's life.
    if (!(rt->rt6i_flags & RTF_EXPIRES) || !rt->dst.expires || time_before(expires, rt->dst.expires))
        rt->dst.expires = expires;
    rt->rt6i_flags |= RTF_EXPIRES;
}

// Writes the learned MTU into the entry's own metrics and starts its expiry, so that the larger
// path MTU is tried again after the configured time.
static void rt6_do_update_pmtu(rt6_info *rt, u32 mtu)
{
    net *net = dst_net_of(&rt->dst);
    rt6_metric_set_private(&rt->dst, RTAX_MTU, mtu);
    rt->rt6i_flags |= RTF_MODIFIED;
    rt6_update_expires(rt, net->ipv6.sysctl.ip6_rt_mtu_expires);
}

// Whether an entry may spawn a clone: not a clone itself, and a per-processor copy or one with
// an origin.
static bool rt6_cache_allowed_for_pmtu(const rt6_info *rt)
{
    return !(rt->rt6i_flags & RTF_CACHE) && ((rt->rt6i_flags & RTF_PCPU) || READ_ONCE(rt->from));
}

// Search pattern and result for one walk over a nexthop object's members; a null gw matches by
// device alone.
struct fib6_nh_match_arg {
    const net_device *dev;
    const in6_addr *gw;
    fib6_nh *match;
};

// Stops the walk with 1 at the first member that has the wanted device and, if given, the gateway.
static int fib6_nh_find_match(fib_nh_common *nhc, void *_arg)
{
    auto *arg = static_cast<fib6_nh_match_arg *>(_arg);
    fib6_nh *nh = container_of(nhc, fib6_nh, nh_common);
    if (nhc->nhc_dev != arg->dev || (arg->gw && !(fib6_nh_has_gw(nh) && ipv6_addr_equal(arg->gw, fib6_nh_gw(nh)))))
        return 0;
    arg->match = nh;
    return 1;
}

// The nexthop of an origin an entry uses (a member with its device and gateway for nexthop
// objects), or null.
static fib6_nh *rt6_origin_nh(fib6_info *from, const rt6_info *rt)
{
    // A route with its own nexthop leaves no doubt. For a nexthop object the member is found again
    // by device and gateway, and it may have disappeared since the entry was made.
    if (!from->nh)
        return from->fib6_nh;
    fib6_nh_match_arg arg = {rt->dst.dev, (rt->rt6i_flags & RTF_GATEWAY) ? &rt->rt6i_gateway : nullptr, nullptr};
    nexthop_for_each_fib6_nh(from->nh, fib6_nh_find_match, &arg);
    return arg.match;
}

// Marks a clone as recently confirmed, so it is not the first to be evicted when its bucket
// overflows.
static void rt6_update_exception_stamp_rt(rt6_info *rt)
{
    rcu_read_lock();
    fib6_info *from = READ_ONCE(rt->from);
    if (from && (rt->rt6i_flags & RTF_CACHE)) {
        fib6_nh *nh = rt6_origin_nh(from, rt);
        if (nh) {
            spin_lock_bh(&rt6_exception_lock);
            rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(nh, nullptr);
            rt6_exception *ex = __rt6_find_exception(&bucket, &rt->rt6i_dst.addr);
            if (ex)
                ex->stamp = jiffies;
            spin_unlock_bh(&rt6_exception_lock);
        }
    }
    rcu_read_unlock();
}

// Records a smaller path MTU for one destination. The destination comes from the packet header if
// there is one, else from the socket; without either, just an entry that is updated in place can
// change.
void __ip6_rt_update_pmtu(dst_entry *dst, const sock *sk, const ipv6hdr *iph, u32 mtu, bool confirm_neigh)
{
    const in6_addr *daddr = nullptr, *saddr = nullptr;
    rt6_info *rt6 = dst_rt6(dst);
    if (iph) {
        daddr = &iph->daddr;
        saddr = &iph->saddr;
    } else if (sk) {
        daddr = &sk->__sk_common.skc_v6_daddr;
        if (ipv6_sock_info *np = inet6_sk(sk))
            saddr = &np->saddr;
    }
    // An MTU report shows that the first hop forwards packets, so the neighbour counts as
    // confirmed even if the MTU is then ignored.
    if (confirm_neigh && daddr && dst->ops->confirm_neigh)
        dst->ops->confirm_neigh(dst, daddr);

    // A path MTU never grows this way, nor drops below the IPv6 minimum.
    if (mtu < IPV6_MIN_MTU || mtu >= dst_mtu(dst))
        return;

    // A clone serves one destination and can be changed directly. A cached copy is shared by all
    // destinations of the route, so the branch below makes a clone for this one.
    if (!rt6_cache_allowed_for_pmtu(rt6)) {
        rt6_do_update_pmtu(rt6, mtu);
        if (rt6->rt6i_flags & RTF_CACHE)
            rt6_update_exception_stamp_rt(rt6);
    } else if (daddr) {
        net *net = dst_net_of(dst);
        rcu_read_lock();
        fib6_result res = {};
        res.f6i = READ_ONCE(rt6->from);
        if (res.f6i) {
            res.fib6_flags = res.f6i->fib6_flags;
            res.fib6_type = res.f6i->fib6_type;
            res.nh = rt6_origin_nh(res.f6i, rt6);
            if (res.nh) {
                rt6_info *nrt6 = ip6_rt_cache_alloc(net, &res, daddr, saddr);
                if (nrt6) {
                    rt6_do_update_pmtu(nrt6, mtu);
                    // A refused clone was never published and still belongs to this function, so
                    // it is released at once.
                    if (rt6_insert_exception(nrt6, &res))
                        dst_release_immediate(&nrt6->dst);
                }
            }
        }
        rcu_read_unlock();
    }
}

// The operation called through the entry; a null skb makes the socket supply the addresses.
void ip6_rt_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh)
{
    __ip6_rt_update_pmtu(dst, sk, skb ? ipv6_hdr(skb) : nullptr, mtu, confirm_neigh);
}

// For ICMPv6 errors: skb->data must be at the IPv6 header of the quoted packet, which this host
// sent. Its addresses therefore describe the outgoing flow.
void ip6_update_pmtu(skbuff *skb, net *net, be32 mtu, int oif, u32 mark, kuid_t uid)
{
    const auto *iph = reinterpret_cast<const ipv6hdr *>(skb->data);
    flowi6 fl6 = {};
    fl6.flowi6_oif = oif;
    // An explicit mark is preferred; otherwise the packet's mark is used if the namespace reflects
    // marks, so that policy rules lead to the flow's route.
    fl6.flowi6_mark = mark ? mark : (READ_ONCE(net->ipv6.sysctl.fwmark_reflect) ? skb->mark : 0);
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = ip6_flowinfo(iph);
    fl6.flowi6_uid = uid;
    dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
    if (!dst->error)
        __ip6_rt_update_pmtu(dst, nullptr, iph, be32_to_cpu(mtu), true);
    dst_release(dst);
}

// Updates the route and then the socket's cached entry, if that has become invalid through the
// update.
void ip6_sk_update_pmtu(skbuff *skb, sock *sk, be32 mtu)
{
    int oif = sk->sk_bound_dev_if;
    ip6_update_pmtu(skb, sock_net(sk), mtu, oif, READ_ONCE(sk->sk_mark), sk->sk_uid);
    dst_entry *dst = sk->sk_dst_cache;
    ipv6_sock_info *np = inet6_sk(sk);
    // Leaves the socket alone if it has no entry, if the entry is not subject to checks, or if the
    // check still accepts it.
    if (!dst || !dst->obsolete || !np || dst->ops->check(dst, np->dst_cookie))
        return;
    bh_lock_sock(sk);
    // While a process owns the socket its cached route must not be replaced from here. A mapped
    // IPv4 peer does not use IPv6 routes.
    if (!sock_owned_by_user(sk) && !ipv6_addr_v4mapped(&sk_v6_daddr(sk)))
        ip6_datagram_dst_update(sk, false);
    bh_unlock_sock(sk);
}

// Tells the MTU for a destination from a lookup result, without creating an entry. Order: a locked
// metric, a live clone, then the device, but at least 1280.
u32 ip6_mtu_from_fib6(const fib6_result *res, const in6_addr *daddr, const in6_addr *)
{
    const fib6_info *f6i = res->f6i;
    u32 mtu = 0;
    // The lock metric is a bit mask indexed by metric number; a locked MTU is not overridden by
    // what was learned from the path.
    if ((fib6_metric_get(f6i, RTAX_LOCK) & (1u << RTAX_MTU)) && (mtu = fib6_metric_get(f6i, RTAX_MTU)) != 0)
        return mtu < IP6_MAX_MTU ? mtu : IP6_MAX_MTU;
    rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(res->nh, nullptr);
    rt6_exception *ex = __rt6_find_exception(&bucket, daddr);
    if (ex && !rt6_check_expired(ex->rt6i))
        mtu = dst_metric_raw(&ex->rt6i->dst, RTAX_MTU);
    if (!mtu) {
        mtu = IPV6_MIN_MTU;
        inet6_dev *idev = __in6_dev_get(res->nh->nh_common.nhc_dev);
        if (idev && unsigned(idev->conf.mtu) > mtu)
            mtu = unsigned(idev->conf.mtu);
    }
    return mtu < IP6_MAX_MTU ? mtu : IP6_MAX_MTU;
}

// ---- device MTU changes ----

struct rt6_mtu_change_arg {
    net_device *dev;
    unsigned int mtu;
    // Filled in anew for each route during the walk, as the member callback needs the route's
    // metrics.
    fib6_info *f6i;
};

// Whether an MTU should follow the device to mtu: it is at least that, or it is the device's.
static bool rt6_mtu_change_allowed(const inet6_dev *idev, unsigned int cur, unsigned int mtu)
{
    // Lowering the device to 1300 takes 1400 along, since 1400 >= 1300. Raising it from 1500 to
    // 9000 moves an entry of 1500 while 1400, a learned limit, stays. The second test needs
    // conf.mtu to still hold the old value.
    return cur >= mtu || cur == unsigned(idev->conf.mtu);
}

// Adjusts the route's metric and the clones of one nexthop on the changed device; nexthops on
// other devices are skipped.
static int fib6_nh_mtu_change(fib_nh_common *nhc, void *_arg)
{
    auto *arg = static_cast<rt6_mtu_change_arg *>(_arg);
    fib6_nh *nh = container_of(nhc, fib6_nh, nh_common);
    if (nhc->nhc_dev != arg->dev)
        return 0;
    inet6_dev *idev = __in6_dev_get(arg->dev);
    if (!idev)
        return 0;
    fib6_info *f6i = arg->f6i;
    unsigned int mtu = fib6_metric_get(f6i, RTAX_MTU);
    // A route without an MTU of its own keeps following the device.
    if (mtu && rt6_mtu_change_allowed(idev, mtu, arg->mtu))
        fib6_metric_set(f6i, RTAX_MTU, arg->mtu);

    spin_lock_bh(&rt6_exception_lock);
    rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(nh, nullptr);
    if (bucket) {
        for (unsigned int i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++)
            for (hlist_node *n = bucket[i].chain.first; n; n = n->next) {
                rt6_info *rt = rt6_exception_of(n)->rt6i;
                unsigned int cur = dst_metric_raw(&rt->dst, RTAX_MTU);
                // Clones without an MTU metric, such as those of redirects, have nothing to
                // adjust.
                if (cur && rt6_mtu_change_allowed(idev, cur, arg->mtu))
                    rt6_metric_set_private(&rt->dst, RTAX_MTU, arg->mtu);
            }
    }
    spin_unlock_bh(&rt6_exception_lock);
    return 0;
}

static int rt6_mtu_change_route(fib6_info *f6i, void *p_arg)
{
    auto *arg = static_cast<rt6_mtu_change_arg *>(p_arg);
    if (!__in6_dev_get(arg->dev))
        return 0;
    // A locked MTU stays.
    if (fib6_metric_get(f6i, RTAX_LOCK) & (1u << RTAX_MTU))
        return 0;
    arg->f6i = f6i;
    if (f6i->nh)
        return nexthop_for_each_fib6_nh(f6i->nh, fib6_nh_mtu_change, arg) ? 0 : 0;
    return fib6_nh_mtu_change(&f6i->fib6_nh->nh_common, arg);
}

// Applies a new device MTU to all routes of the namespace. See rt6_mtu_change_allowed for the
// order it needs relative to the device's own setting.
void rt6_mtu_change(net_device *dev, unsigned int mtu)
{
    rt6_mtu_change_arg arg = {dev, mtu, nullptr};
    fib6_clean_all(dev_net(dev), rt6_mtu_change_route, &arg);
}

// ---- redirects ----

// Whether a nexthop is the redirect sender's: the first hop itself, or a clone already
// redirected through the sender.
struct redirect_match_arg {
    const flowi6 *fl6;
    const in6_addr *gw;
    fib6_info *f6i;
    fib6_nh *match;
    // Set when the match came through an existing clone; the redirect then refers to that clone's
    // first hop.
    rt6_info *clone;
};

static int fib6_nh_redirect_match_cb(fib_nh_common *nhc, void *_arg)
{
    auto *arg = static_cast<redirect_match_arg *>(_arg);
    fib6_nh *nh = container_of(nhc, fib6_nh, nh_common);
    // Only a live gateway nexthop on the interface where the redirect arrived can have been its
    // cause.
    if ((nhc->nhc_flags & RTNH_F_DEAD) || !fib6_nh_has_gw(nh) || !nhc->nhc_dev ||
        arg->fl6->flowi6_oif != nhc->nhc_dev->ifindex)
        return 0;
    if (ipv6_addr_equal(arg->gw, fib6_nh_gw(nh))) {
        arg->match = nh;
        return 1;
    }
    // The destination may have been redirected before. Then the sender is the gateway of the clone
    // and no longer that of the route.
    fib6_result r = {nh, arg->f6i, arg->f6i->fib6_flags, arg->f6i->fib6_type};
    rt6_info *rt_cache = rt6_find_cached_rt(&r, &arg->fl6->daddr, &arg->fl6->saddr);
    if (rt_cache && ipv6_addr_equal(arg->gw, &rt_cache->rt6i_gateway)) {
        arg->match = nh;
        arg->clone = rt_cache;
        return 1;
    }
    return 0;
}

// The route whose first hop is the redirect's sender (or its exception clone), or the null
// entry.
static rt6_info *__ip6_route_redirect(net *net, fib6_table *table, const flowi6 *fl6, const in6_addr *gateway)
{
    rt6_info *ret = nullptr;
    fib6_result res = {};
    fib6_info *rt;
    fib6_node *fn;

    rcu_read_lock();
    fn = fib6_node_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
    for (rt = fn ? READ_ONCE(fn->leaf) : nullptr; rt; rt = READ_ONCE(rt->fib6_next)) {
        if (rt == net->ipv6.fib6_null_entry)
            continue;
        res.f6i = rt;
        if (fib6_check_expired(rt))
            continue;
        // A reject route ends the search at this node, and below the result becomes the null
        // entry.
        if (rt->fib6_flags & RTF_REJECT)
            break;
        fib6_nh *cand = nullptr;
        if (rt->nh) {
            // A blackhole object has no member to redirect; each other member is tried.
            if (nexthop_is_blackhole(rt->nh))
                continue;
            redirect_match_arg arg = {fl6, gateway, rt, nullptr, nullptr};
            nexthop_for_each_fib6_nh(rt->nh, fib6_nh_redirect_match_cb, &arg);
            if (arg.clone) {
                ret = arg.clone;
                res.nh = arg.match;
                break;
            }
            cand = arg.match;
        } else {
            redirect_match_arg arg = {fl6, gateway, rt, nullptr, nullptr};
            fib6_nh_redirect_match_cb(&rt->fib6_nh->nh_common, &arg);
            if (arg.clone) {
                ret = arg.clone;
                res.nh = arg.match;
                break;
            }
            cand = arg.match;
        }
        if (cand) {
            res.nh = cand;
            break;
        }
    }
    // rt is null just when the whole list was walked without a match. The search then continues
    // with the next shorter prefix.
    if (!rt && !ret) {
        fn = fn ? fib6_backtrack(fn, &fl6->saddr) : nullptr;
        if (fn)
            goto restart;
    }
    if (!rt && !ret) {
        res.f6i = net->ipv6.fib6_null_entry;
        res.nh = nullptr;
    } else if (rt && (rt->fib6_flags & RTF_REJECT) && !ret) {
        res.f6i = net->ipv6.fib6_null_entry;
        res.nh = nullptr;
    }

    if (ret) {
        // The clone was found without a reference. If it is being released, the null entry takes
        // its place and the redirect is ignored.
        ip6_hold_safe(net, &ret);
    } else if (res.f6i == net->ipv6.fib6_null_entry) {
        ret = net->ipv6.ip6_null_entry;
        dst_hold(&ret->dst);
    } else {
        res.fib6_flags = res.f6i->fib6_flags;
        res.fib6_type = res.f6i->fib6_type;
        ret = ip6_create_rt_rcu(net, &res);
    }
    rcu_read_unlock();
    return ret;
}

// Redirects are matched against the main table only. The returned entry is held.
dst_entry *ip6_route_redirect(net *net, const flowi6 *fl6, const skbuff *, const in6_addr *gateway)
{
    fib6_table *table = net->ipv6.fib6_main_tbl;
    rt6_info *rt = __ip6_route_redirect(net, table, fl6, gateway);
    return &rt->dst;
}

// Checks a received redirect and, if it is acceptable, files a clone with the new first hop. The
// transport header must be at the redirect message; dst is the entry whose route the sender
// belongs to.
void rt6_do_redirect(dst_entry *dst, sock *, skbuff *skb)
{
    net *net = dev_net(skb->dev);
    ndisc_options ndopts;
    const u8 *lladdr = nullptr;
    inet6_dev *in6_dev;
    neighbour *neigh;
    int optlen, on_link;

    // Bytes after the fixed part of the message are options; a negative number means that the
    // message is cut short.
    optlen = int(skb_tail_pointer(skb) - skb_transport_header(skb)) - int(sizeof(rd_msg));
    if (optlen < 0)
        return;
    auto *msg = reinterpret_cast<rd_msg *>(skb_transport_header(skb));
    if (ipv6_addr_is_multicast(&msg->dest))
        return;
    on_link = 0;
    // Equal addresses mean that the destination is on the link itself. Otherwise the target is a
    // better router and must be given by its link-local unicast address.
    if (ipv6_addr_equal(&msg->dest, &msg->target)) {
        on_link = 1;
    } else if (ipv6_addr_type(&msg->target) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL)) {
        return;
    }
    in6_dev = __in6_dev_get(skb->dev);
    if (!in6_dev)
        return;
    // Routers do not follow redirects, and a host does so only where the device allows it.
    if (READ_ONCE(in6_dev->conf.forwarding) || !READ_ONCE(in6_dev->conf.accept_redirects))
        return;
    if (!ndisc_parse_options(skb->dev, msg->opt, optlen, &ndopts))
        return;
    if (!ndopts.nd_opts_tgt_lladdr) {
        lladdr = nullptr;
    } else {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, skb->dev);
        if (!lladdr)
            return;
    }

    rt6_info *rt = dst_rt6(dst);
    // Covers the null entry, which the search returns when the sender is not the first hop of any
    // matching route.
    if (rt->rt6i_flags & RTF_REJECT)
        return;
    if (dst->ops->confirm_neigh)
        dst->ops->confirm_neigh(dst, &ipv6_hdr(skb)->saddr);

    // The new first hop needs a neighbour entry before the clone can use it. The reference is held
    // until the end.
    neigh = __neigh_create(&nd_tbl, &msg->target, skb->dev, true);
    if (IS_ERR_OR_NULL(neigh))
        return;
    // The link address from the message is stored as stale, so it is verified on use. A target
    // that is not the destination is also marked as a router, which rt6_age_examine_exception
    // later asks for.
    ndisc_update(skb->dev, neigh, lladdr, NUD_STALE,
                 NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
                     (on_link ? 0 : (NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER)),
                 NDISC_REDIRECT, &ndopts);

    rcu_read_lock();
    {
        fib6_result res = {};
        res.f6i = READ_ONCE(rt->from);
        if (res.f6i) {
            res.nh = rt6_origin_nh(res.f6i, rt);
            if (res.nh) {
                res.fib6_flags = res.f6i->fib6_flags;
                res.fib6_type = res.f6i->fib6_type;
                rt6_info *nrt = ip6_rt_cache_alloc(net, &res, &msg->dest, nullptr);
                if (nrt) {
                    // Overwrites the flags copied from the route, so the clone neither inherits an
                    // expiry nor other marks of its origin. For a destination on the link the
                    // gateway flag is removed again.
                    nrt->rt6i_flags = RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE;
                    if (on_link)
                        nrt->rt6i_flags &= ~RTF_GATEWAY;
                    nrt->rt6i_gateway = *reinterpret_cast<const in6_addr *>(neigh->primary_key);
                    // On failure the clone is released; on success the table owns it and the
                    // listeners hear of the old and the new entry.
                    if (rt6_insert_exception(nrt, &res)) {
                        dst_release_immediate(&nrt->dst);
                    } else {
                        netevent_redirect netevent = {&rt->dst, &nrt->dst, neigh, &msg->dest};
                        call_netevent_notifiers(NETEVENT_REDIRECT, &netevent);
                    }
                }
            }
        }
    }
    rcu_read_unlock();
    neigh_release(neigh);
}

// For a redirect that quotes the packet which caused it. skb->data is at the quoted header, while
// ipv6_hdr(skb) is the redirect's own, whose source is the router.
void ip6_redirect(skbuff *skb, net *net, int oif, u32 mark, kuid_t uid)
{
    const auto *iph = reinterpret_cast<const ipv6hdr *>(skb->data);
    flowi6 fl6 = {};
    fl6.flowi6_iif = net->loopback_dev ? net->loopback_dev->ifindex : 1;
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = mark;
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = ip6_flowinfo(iph);
    fl6.flowi6_uid = uid;
    dst_entry *dst = ip6_route_redirect(net, &fl6, skb, &ipv6_hdr(skb)->saddr);
    rt6_do_redirect(dst, nullptr, skb);
    dst_release(dst);
}

// For a redirect without a quoted packet: the flow is rebuilt from the message's destination and
// from the address at which this host received it.
void ip6_redirect_no_header(skbuff *skb, net *net, int oif)
{
    const ipv6hdr *iph = ipv6_hdr(skb);
    const auto *msg = reinterpret_cast<const rd_msg *>(skb_transport_header(skb));
    flowi6 fl6 = {};
    fl6.flowi6_iif = net->loopback_dev ? net->loopback_dev->ifindex : 1;
    fl6.flowi6_oif = oif;
    fl6.daddr = msg->dest;
    fl6.saddr = iph->daddr;
    fl6.flowi6_uid = make_kuid(net->owner_user_ns, 0);
    dst_entry *dst = ip6_route_redirect(net, &fl6, skb, &iph->saddr);
    rt6_do_redirect(dst, nullptr, skb);
    dst_release(dst);
}

// Takes device, mark and user from the socket, so the lookup follows the same rules as the
// socket's own traffic.
void ip6_sk_redirect(skbuff *skb, sock *sk)
{
    ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, READ_ONCE(sk->sk_mark), sk->sk_uid);
}

// ---- a router that became a host ----

static int fib6_clean_tohost(fib6_info *rt, void *arg)
{
    const auto *gateway = static_cast<const in6_addr *>(arg);
    if (rt->nh)
        return 0;
    fib6_nh *nh = rt->fib6_nh;
    // A default route learned from this router is deleted by returning -1; its clones go with it,
    // so they need no separate walk.
    if (((rt->fib6_flags & (RTF_DEFAULT | RTF_ADDRCONF)) == (RTF_DEFAULT | RTF_ADDRCONF)) && fib6_nh_has_gw(nh) &&
        ipv6_addr_equal(gateway, fib6_nh_gw(nh)))
        return -1;
    // Clones redirected through the gateway go.
    spin_lock_bh(&rt6_exception_lock);
    rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(nh, nullptr);
    if (bucket)
        for (unsigned int i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
            hlist_node *n = bucket[i].chain.first;
            while (n) {
                hlist_node *next = n->next;
                rt6_exception *ex = rt6_exception_of(n);
                rt6_info *c = ex->rt6i;
                if ((c->rt6i_flags & (RTF_CACHE | RTF_GATEWAY)) == (RTF_CACHE | RTF_GATEWAY) &&
                    ipv6_addr_equal(gateway, &c->rt6i_gateway))
                    rt6_remove_exception(&bucket[i], ex);
                n = next;
            }
        }
    spin_unlock_bh(&rt6_exception_lock);
    return 0;
}

// Called for a neighbour that stopped being a router: removes its default routes and the clones
// redirected to it, in all tables.
void rt6_clean_tohost(net *net, const in6_addr *gateway)
{
    fib6_clean_all(net, fib6_clean_tohost, const_cast<in6_addr *>(gateway));
}

// ---- nexthops ---------------------------------------------------------------------------------------

// Releases the per-processor copy of a nexthop: exchanged out of its slot, detached from its
// device and released.
void fib6_nh_release_dsts(fib6_nh *fib6_nh)
{
    if (rt6_info *pcpu_rt = xchg(&fib6_nh->rt6i_pcpu, static_cast<rt6_info *>(nullptr))) {
        // The origin reference is dropped here, so that an entry still held by a socket does not
        // keep the route alive. The later release in ip6_dst_destroy then finds null.
        fib6_info *from = xchg(&pcpu_rt->from, static_cast<fib6_info *>(nullptr));
        fib6_info_release(from);
        dst_dev_put(&pcpu_rt->dst);
        dst_release(&pcpu_rt->dst);
    }
}

// Undoes fib6_nh_init. The clones are flushed first, which closes the table to new ones; then the
// table, the cached copy and the device reference go.
void fib6_nh_release(fib6_nh *fib6_nh)
{
    // The clones go and nothing is cached on the nexthop again.
    fib6_nh_flush_exceptions(fib6_nh, nullptr);
    if (rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(fib6_nh, nullptr)) {
        // Leaves a null table with the flag set, so an insertion arriving late is refused instead
        // of allocating a new table.
        WRITE_ONCE(fib6_nh->rt6i_exception_bucket, reinterpret_cast<void *>(FIB6_EXCEPTION_BUCKET_FLUSHED));
        kfree(bucket);
    }
    fib6_nh_release_dsts(fib6_nh);
    if (net_device *dev = fib6_nh->nh_common.nhc_dev) {
        fib6_nh->nh_common.nhc_dev = nullptr;
        netdev_put(dev);
    }
}

static bool ipv6_disabled_by_boot() { return false; }

// Checks a gateway of a route without the onlink flag against a table (or the namespace's
// lookup with the device required): the route reaching it, which must be a direct one.
static int ip6_route_check_nh(net *net, fib6_config *cfg, net_device **_dev, netlink_extack *extack)
{
    const in6_addr *gw_addr = &cfg->fc_gateway;
    net_device *dev = *_dev;
    fib6_result res = {};
    int err = -EHOSTUNREACH;
    if (cfg->fc_table) {
        fib6_table *table = fib6_get_table(net, cfg->fc_table);
        if (table) {
            flowi6 fl6 = {};
            fl6.flowi6_oif = cfg->fc_ifindex;
            fl6.daddr = *gw_addr;
            // Link state is ignored, because a route may be configured while the link is down. A
            // given device makes the match strict.
            int flags = RT6_LOOKUP_IGNORE_LINKSTATE | (dev ? RT6_LOOKUP_IFACE : 0);
            rcu_read_lock();
            err = fib6_table_lookup(net, table, cfg->fc_ifindex, &fl6, &res, flags);
            if (!err && res.f6i != net->ipv6.fib6_null_entry) {
                fib6_select_path(net, &res, &fl6, cfg->fc_ifindex, false, nullptr, flags);
                // The gateway must be directly reachable: through no reject route, no further
                // gateway, and on the given device if there is one.
                if (!(res.fib6_flags & RTF_REJECT) && res.nh && !fib6_nh_has_gw(res.nh) &&
                    (!dev || res.nh->nh_common.nhc_dev == dev)) {
                    rcu_read_unlock();
                    return 0;
                }
            }
            rcu_read_unlock();
            err = -EHOSTUNREACH;
        }
    }
    // Second attempt over all policy rules. The entry it returns is held and is released at the
    // end.
    rt6_info *grt = rt6_lookup(net, gw_addr, nullptr, cfg->fc_ifindex, nullptr, 1);
    if (!grt)
        return -EHOSTUNREACH;
    err = 0;
    if ((grt->rt6i_flags & (RTF_REJECT | RTF_GATEWAY)) || grt->dst.error)
        err = -EHOSTUNREACH;
    else if (!dev) {
        // The caller named no device, so it is taken from the route to the gateway. A reference is
        // added, which passes to the caller through *_dev.
        dev = grt->dst.dev;
        if (dev)
            dev_hold(dev);
        *_dev = dev;
    } else if (dev != grt->dst.dev) {
        err = -EHOSTUNREACH;
    }
    dst_release(&grt->dst);
    (void)extack;
    return err;
}

// The onlink gateway check: the main table's route for the gateway, link state ignored, must
// exist and (unless a reject) be unicast.
static int ip6_validate_gw_onlink(net *net, fib6_config *cfg, netlink_extack *extack)
{
    fib6_table *table = fib6_get_table(net, RT6_TABLE_MAIN);
    if (!table)
        return 0;
    flowi6 fl6 = {};
    fl6.flowi6_oif = cfg->fc_ifindex;
    fl6.daddr = cfg->fc_gateway;
    fib6_result res = {};
    int err = 0;
    rcu_read_lock();
    int rc = fib6_table_lookup(net, table, cfg->fc_ifindex, &fl6, &res, RT6_LOOKUP_IGNORE_LINKSTATE);
    // No route to the gateway, or a reject one, is acceptable with the onlink flag. A route of
    // another type, for example a local or multicast one, shows that the address cannot be a
    // neighbour.
    if (!rc && res.f6i != net->ipv6.fib6_null_entry && !(res.fib6_flags & RTF_REJECT) &&
        res.fib6_type != RTN_UNICAST) {
        nl_set_err_msg(extack, "Nexthop has invalid gateway");
        err = -EINVAL;
    }
    rcu_read_unlock();
    return err;
}

// Checks a nexthop description and fills in fib6_nh. On success the nexthop owns a device
// reference; on failure all references taken on the way are dropped at out.
int fib6_nh_init(net *net, fib6_nh *fib6_nh, fib6_config *cfg, gfp_t gfp_flags, netlink_extack *extack)
{
    (void)gfp_flags;
    net_device *dev = nullptr;
    inet6_dev *idev = nullptr;
    int err = -ENODEV;
    fib_nh_common &nhc = fib6_nh->nh_common;

    if (ipv6_disabled_by_boot()) {
        nl_set_err_msg(extack, "IPv6 support not enabled in kernel");
        return -EAFNOSUPPORT;
    }
    nhc.nhc_family = AF_INET6_FAMILY;
    // A nexthop for a forwarding database is just an address, so it needs no device and none of
    // the checks.
    if (cfg->fc_is_fdb) {
        memcpy(nhc.nhc_gw.ipv6, cfg->fc_gateway.s6_addr, 16);
        nhc.nhc_gw_family = AF_INET6_FAMILY;
        return 0;
    }
    if (cfg->fc_ifindex) {
        dev = dev_get_by_index(net, cfg->fc_ifindex);
        if (!dev)
            goto out;
        idev = in6_dev_get(dev);
        if (!idev)
            goto out;
    }
    if (cfg->fc_flags & RTNH_F_ONLINK) {
        if (!dev) {
            nl_set_err_msg(extack, "Nexthop device required for onlink");
            goto out;
        }
        if (!(dev->flags & IFF_UP)) {
            nl_set_err_msg(extack, "Nexthop device is not up");
            err = -ENETDOWN;
            goto out;
        }
        // The flag is recorded only after the device is known to exist and to be up, because the
        // gateway will be taken to be on its link without a route proving it.
        nhc.nhc_flags |= RTNH_F_ONLINK;
    }
    nhc.nhc_weight = 1;

    // A reject route sits on the loopback device.
    if (cfg->fc_flags & RTF_REJECT) {
        // The references to the named device are exchanged for ones to the loopback device,
        // keeping the cleanup at out correct.
        if (dev) {
            netdev_put(dev);
            in6_dev_put(idev);
        }
        dev = net->loopback_dev;
        if (dev)
            dev_hold(dev);
        idev = in6_dev_get(dev);
        if (!idev) {
            err = -ENODEV;
            goto out;
        }
        goto pcpu_alloc;
    }
    if (cfg->fc_flags & RTF_GATEWAY) {
        const in6_addr *gw_addr = &cfg->fc_gateway;
        bool linklocal = (ipv6_addr_type(gw_addr) & IPV6_ADDR_LINKLOCAL) && (ipv6_addr_type(gw_addr) & IPV6_ADDR_UNICAST);
        err = -EINVAL;
        // A link-local address is unique just on its link and is tested on that device; any other
        // gateway must not be an address of any interface of this host.
        if (dev && ipv6_chk_addr_and_flags(net, gw_addr, linklocal ? dev : nullptr, !linklocal, 0, 0)) {
            nl_set_err_msg(extack, "Gateway can not be a local address");
            goto out;
        }
        bool found_by_lookup = false;
        if (!linklocal) {
            int gwa_type = ipv6_addr_type(gw_addr);
            if (!(gwa_type & (IPV6_ADDR_UNICAST | IPV6_ADDR_MAPPED))) {
                nl_set_err_msg(extack, "Invalid gateway address");
                goto out;
            }
            if (cfg->fc_flags & RTNH_F_ONLINK) {
                err = ip6_validate_gw_onlink(net, cfg, extack);
            } else {
                net_device *before = dev;
                err = ip6_route_check_nh(net, cfg, &dev, extack);
                // The device was not known during the local-address test above, so the test has to
                // be made up for further down.
                if (!before && dev)
                    found_by_lookup = true;
            }
            if (err)
                goto out;
        }
        err = -EINVAL;
        if (!dev) {
            nl_set_err_msg(extack, "Egress device not specified");
            goto out;
        }
        if (dev->flags & IFF_LOOPBACK) {
            nl_set_err_msg(extack, "Egress device can not be loopback device for this route");
            goto out;
        }
        // Without a given device the first test did not run; now that the lookup has supplied one,
        // the gateway is tested.
        if (found_by_lookup && ipv6_chk_addr_and_flags(net, gw_addr, dev, false, 0, 0)) {
            nl_set_err_msg(extack, "Gateway can not be a local address");
            goto out;
        }
        memcpy(nhc.nhc_gw.ipv6, gw_addr->s6_addr, 16);
        nhc.nhc_gw_family = AF_INET6_FAMILY;
        if (!idev)
            idev = in6_dev_get(dev);
    }
    err = -ENODEV;
    if (!dev)
        goto out;
    if (!idev)
        idev = in6_dev_get(dev);
    if (!idev || idev->conf.disable_ipv6) {
        nl_set_err_msg(extack, "IPv6 is disabled on nexthop device");
        err = -EACCES;
        goto out;
    }
    // Address configuration may set up routes before the device is up, and asks for that with
    // fc_ignore_dev_down.
    if (!(dev->flags & IFF_UP) && !cfg->fc_ignore_dev_down) {
        nl_set_err_msg(extack, "Nexthop device is not up");
        err = -ENETDOWN;
        goto out;
    }
    // Missing carrier is recorded as link down. Local and anycast routes are exempt, since an
    // address stays reachable from this host without a link.
    if (!(cfg->fc_flags & (RTF_LOCAL | RTF_ANYCAST)) && !netif_carrier_ok(dev))
        nhc.nhc_flags |= RTNH_F_LINKDOWN;
    if (cfg->fc_encap) {
        err = -EOPNOTSUPP;
        goto out;
    }
pcpu_alloc:
    fib6_nh->rt6i_pcpu = nullptr;
    nhc.nhc_dev = dev;
    // The device reference passes to the nexthop here. The IPv6 state was needed only for the
    // checks, so its reference is dropped.
    nhc.nhc_oif = dev->ifindex;
    atomic_set(&nhc.nhc_upper_bound, 0);
    if (idev)
        in6_dev_put(idev);
    return 0;
out:
    if (idev)
        in6_dev_put(idev);
    if (dev)
        netdev_put(dev);
    return err;
}

// ---- building and inserting routes -----------------------------------------------------------------

static int fib6_config_validate(fib6_config *cfg, netlink_extack *extack)
{
    // Cached copies and clones are made by the lookup code alone; a route in the tree carrying
    // these flags would be mistaken for one.
    if (cfg->fc_flags & RTF_PCPU) {
        nl_set_err_msg(extack, "Userspace can not set RTF_PCPU");
        return -EINVAL;
    }
    if (cfg->fc_flags & RTF_CACHE) {
        nl_set_err_msg(extack, "Userspace can not set RTF_CACHE");
        return -EINVAL;
    }
    if (cfg->fc_type > RTN_MAX) {
        nl_set_err_msg(extack, "Invalid route type");
        return -EINVAL;
    }
    if (cfg->fc_dst_len > 128) {
        nl_set_err_msg(extack, "Invalid prefix length");
        return -EINVAL;
    }
    if (cfg->fc_src_len) {
        nl_set_err_msg(extack, "Specifying source address requires IPV6_SUBTREES to be enabled");
        return -EINVAL;
    }
    return 0;
}

// Allocates a route and fills in everything except the nexthop, which ip6_route_info_create_nh
// adds. Failure gives an error pointer with nothing left to release.
fib6_info *ip6_route_info_create(fib6_config *cfg, gfp_t gfp_flags, netlink_extack *extack)
{
    net *net = cfg->fc_nlinfo.nl_net;
    fib6_table *table = nullptr;
    // A missing table is created even when the request lacks the create flag; that case just earns
    // a warning.
    if (cfg->fc_nlinfo.nlh && !(cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_CREATE)) {
        table = fib6_get_table(net, cfg->fc_table);
        if (!table) {
            pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
            table = fib6_new_table(net, cfg->fc_table);
        }
    } else {
        table = fib6_new_table(net, cfg->fc_table);
    }
    if (!table)
        return ERR_PTR<fib6_info>(-ENOBUFS);
    // The second argument asks for room for an embedded nexthop, which a route with a nexthop
    // object does not need.
    fib6_info *rt = fib6_info_alloc(gfp_flags, !cfg->fc_nh_id);
    if (!rt)
        return ERR_PTR<fib6_info>(-ENOMEM);
    // The metrics record belongs to the route from here on; without one the common default stays,
    // which the error paths must not free.
    if (cfg->fc_mx) {
        dst_metrics *m = ip_fib_metrics_init(const_cast<nlattr *>(cfg->fc_mx), cfg->fc_mx_len, extack);
        if (IS_ERR(m)) {
            int err = int(PTR_ERR(m));
            kfree(rt);
            return ERR_PTR<fib6_info>(err);
        }
        rt->fib6_metrics = m;
    }
    if (cfg->fc_flags & RTF_ADDRCONF)
        rt->dst_nocount = 1;
    if (cfg->fc_flags & RTF_EXPIRES)
        fib6_set_expires(rt, jiffies + clock_t_to_jiffies(cfg->fc_expires));
    else
        fib6_clean_expires(rt);
    if (cfg->fc_protocol == RTPROT_UNSPEC)
        cfg->fc_protocol = RTPROT_BOOT;
    rt->fib6_protocol = u8(cfg->fc_protocol);
    rt->fib6_table = table;
    rt->fib6_metric = cfg->fc_metric;
    rt->fib6_type = cfg->fc_type ? u8(cfg->fc_type) : u8(RTN_UNICAST);
    // The gateway flag is left out because the nexthop tells whether there is a gateway. The
    // expiry flag is taken from the route, where fib6_set_expires put it.
    rt->fib6_flags = (cfg->fc_flags & ~RTF_GATEWAY) | (rt->fib6_flags & RTF_EXPIRES);
    // Bits beyond the prefix length are cleared, so the stored prefix does not depend on how the
    // caller filled the rest.
    ipv6_addr_prefix(&rt->fib6_dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
    rt->fib6_dst.plen = cfg->fc_dst_len;
    return rt;
}

// Gives the route its nexthop. On any error the route is released or freed before returning, so
// callers must not touch rt again.
static int ip6_route_info_create_nh(fib6_info *rt, fib6_config *cfg, gfp_t gfp_flags, netlink_extack *extack)
{
    net *net = cfg->fc_nlinfo.nl_net;
    int err;
    if (cfg->fc_nh_id) {
        rcu_read_lock();
        nexthop *nh = nexthop_find_by_id(net, cfg->fc_nh_id);
        if (!nh) {
            rcu_read_unlock();
            nl_set_err_msg(extack, "Nexthop id does not exist");
            err = -EINVAL;
            goto out_free;
        }
        err = fib6_check_nexthop(nh, false, extack);
        if (err) {
            rcu_read_unlock();
            goto out_free;
        }
        // The object may be on its way out although the search still found it. The reference taken
        // belongs to the route.
        if (!nexthop_get(nh)) {
            rcu_read_unlock();
            nl_set_err_msg(extack, "Nexthop has been deleted");
            err = -ENOENT;
            goto out_free;
        }
        rcu_read_unlock();
        rt->nh = nh;
        return 0;
    }
    err = fib6_nh_init(net, rt->fib6_nh, cfg, gfp_flags, extack);
    if (err)
        goto out_release;
    {
        fib6_nh *fnh = rt->fib6_nh;
        net_device *dev = fnh->nh_common.nhc_dev;
        // A route over the loopback device that is neither for the loopback address nor local or
        // anycast has nowhere to go. It is turned into a reject route, and the assignment drops
        // all its other flags.
        if ((rt->fib6_flags & RTF_REJECT) ||
            (dev && (dev->flags & IFF_LOOPBACK) && !ipv6_addr_loopback(&rt->fib6_dst.addr) &&
             !(rt->fib6_flags & (RTF_ANYCAST | RTF_LOCAL))))
            rt->fib6_flags = RTF_REJECT | RTF_NONEXTHOP;
        if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
            // A preferred source must be an address of this host, checked against the nexthop's
            // device.
            if (!ipv6_chk_addr(net, &cfg->fc_prefsrc, dev, 0)) {
                nl_set_err_msg(extack, "Invalid source address");
                err = -EINVAL;
                goto out_release;
            }
            rt->fib6_prefsrc.addr = cfg->fc_prefsrc;
            rt->fib6_prefsrc.plen = 128;
        }
    }
    return 0;
out_release:
    fib6_info_release(rt);
    return err;
out_free:
    // No nexthop was taken: the record and its metrics go directly.
    if (rt->fib6_metrics != &fib6_default_metrics && refcount_dec_and_test(&rt->fib6_metrics->refcnt))
        kfree(rt->fib6_metrics);
    kfree(rt);
    return err;
}

// Table changes are serialised by the table's lock with bottom halves off. The caller's reference
// is kept as it is, whatever the result.
static int __ip6_ins_rt(fib6_info *rt, nl_info *info, netlink_extack *extack)
{
    fib6_table *table = rt->fib6_table;
    spin_lock_bh(&table->tb6_lock);
    int err = fib6_add(&table->tb6_root, rt, info, extack);
    spin_unlock_bh(&table->tb6_lock);
    return err;
}

// Insertion for callers inside the kernel, with neither a request to answer nor error text.
int ip6_ins_rt(net *net, fib6_info *rt)
{
    nl_info info = {};
    info.nl_net = net;
    return __ip6_ins_rt(rt, &info, nullptr);
}

// Deletes a route and consumes the caller's reference in every case, also for the null entry,
// which is never removed from the tree.
static int __ip6_del_rt(fib6_info *rt, nl_info *info)
{
    net *net = info->nl_net;
    int err;
    if (rt == net->ipv6.fib6_null_entry) {
        err = -ENOENT;
        goto out;
    }
    {
        fib6_table *table = rt->fib6_table;
        spin_lock_bh(&table->tb6_lock);
        err = fib6_del(rt, info);
        spin_unlock_bh(&table->tb6_lock);
    }
out:
    fib6_info_release(rt);
    return err;
}

// Deletion for callers inside the kernel; consumes the reference to rt. skip_notify suppresses the
// netlink message.
int ip6_del_rt(net *net, fib6_info *rt, bool skip_notify)
{
    nl_info info = {};
    info.nl_net = net;
    info.skip_notify = skip_notify;
    return __ip6_del_rt(rt, &info);
}

// Adds a single route in four steps: validate, create, attach the nexthop, insert. The first error
// ends it.
int ip6_route_add(fib6_config *cfg, gfp_t gfp_flags, netlink_extack *extack)
{
    int err = fib6_config_validate(cfg, extack);
    if (err)
        return err;
    fib6_info *rt = ip6_route_info_create(cfg, gfp_flags, extack);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    err = ip6_route_info_create_nh(rt, cfg, gfp_flags, extack);
    // No release is needed, because the failed step has already disposed of the route.
    if (err)
        return err;
    err = __ip6_ins_rt(rt, &cfg->fc_nlinfo, extack);
    // Drops the reference from the creation, whether the insertion worked or not.
    fib6_info_release(rt);
    return err;
}

// ---- multipath ---------------------------------------------------------------------------------------

struct rt6_nh {
    fib6_info *f6i;
    // The exact configuration of this member, kept so that a failed request can delete the members
    // already inserted.
    fib6_config r_cfg;
    list_head next;
};

// The order of the tests matters: the length field is read only once enough bytes for the fixed
// part are known to remain.
static bool rtnh_ok(const rtnexthop *rtnh, int remaining)
{
    return remaining >= int(sizeof(rtnexthop)) && rtnh->rtnh_len >= sizeof(rtnexthop) && rtnh->rtnh_len <= remaining;
}
static const rtnexthop *rtnh_next(const rtnexthop *rtnh, int *remaining)
{
    // Records are padded to 4 bytes, so a length of 30 advances by 32. remaining can become
    // negative by that, which rtnh_ok treats as the end.
    int totlen = int(NLMSG_ALIGN(rtnh->rtnh_len));
    *remaining -= totlen;
    return reinterpret_cast<const rtnexthop *>(reinterpret_cast<const u8 *>(rtnh) + totlen);
}
static const nlattr *rtnh_attrs(const rtnexthop *rtnh)
{
    return reinterpret_cast<const nlattr *>(reinterpret_cast<const u8 *>(rtnh) + NLMSG_ALIGN(sizeof(rtnexthop)));
}
static int rtnh_attrlen(const rtnexthop *rtnh) { return int(rtnh->rtnh_len) - int(NLMSG_ALIGN(sizeof(rtnexthop))); }

// Returns the first attribute of the type, or null. The length of its content is not checked here.
static const nlattr *nla_find_attr(const nlattr *head, int len, int type)
{
    const nlattr *nla;
    int rem;
    nla_for_each_attr(nla, const_cast<nlattr *>(head), len, rem)
    if (nla_type(nla) == type)
        return nla;
    return nullptr;
}

// Two members are the same if they use one nexthop object, or have equal device and gateway.
// Members with tunnel state are never treated as equal.
static bool rt6_duplicate_nexthop(fib6_info *a, fib6_info *b)
{
    if (a->nh || b->nh)
        return a->nh && a->nh == b->nh;
    const fib_nh_common &x = a->fib6_nh->nh_common, &y = b->fib6_nh->nh_common;
    return x.nhc_dev == y.nhc_dev && !memcmp(x.nhc_gw.ipv6, y.nhc_gw.ipv6, 16) && !x.nhc_lwtstate && !y.nhc_lwtstate;
}

// Sends one message for the whole group. For an append it starts from a sibling of the last route
// inserted, so listeners see the group with its earlier members.
static void ip6_route_mpath_notify(fib6_info *rt, fib6_info *rt_last, nl_info *info, unsigned int nlflags)
{
    // With append, the message starts at the first sibling of the last route inserted.
    if ((nlflags & NLM_F_APPEND) && rt_last && rt_last->fib6_nsiblings)
        rt = list_first_entry(&rt_last->fib6_siblings, &fib6_info::fib6_siblings);
    if (rt)
        inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
}

static int ip6_route_multipath_add(fib6_config *cfg, netlink_extack *extack)
{
    int err = fib6_config_validate(cfg, extack);
    if (err)
        return err;
    nl_info *info = &cfg->fc_nlinfo;
    // These flags go into the notification, telling listeners whether the group was created,
    // replaced or extended.
    unsigned int nlflags = NLM_F_CREATE;
    if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_REPLACE))
        nlflags = NLM_F_REPLACE;
    if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_APPEND))
        nlflags |= NLM_F_APPEND;
    bool replace = info->nlh && (info->nlh->nlmsg_flags & NLM_F_REPLACE);
    list_head rt6_nh_list;
    INIT_LIST_HEAD(&rt6_nh_list);
    fib6_info *rt_notif = nullptr, *rt_last = nullptr;
    nlmsghdr saved = {};
    bool have_saved = false;
    int nhn = 0;

    const rtnexthop *rtnh = reinterpret_cast<const rtnexthop *>(cfg->fc_mp);
    int remaining = cfg->fc_mp_len;
    // First pass: each member becomes a route of its own, complete but not inserted. An error in
    // any member therefore leaves the table untouched.
    while (rtnh_ok(rtnh, remaining)) {
        fib6_config r_cfg = *cfg;
        if (rtnh->rtnh_ifindex)
            r_cfg.fc_ifindex = rtnh->rtnh_ifindex;
        int attrlen = rtnh_attrlen(rtnh);
        if (attrlen > 0) {
            if (const nlattr *nla = nla_find_attr(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY)) {
                memcpy(r_cfg.fc_gateway.s6_addr, nla_data(nla), 16);
                r_cfg.fc_flags |= RTF_GATEWAY;
            }
            r_cfg.fc_encap = nla_find_attr(rtnh_attrs(rtnh), attrlen, RTA_ENCAP);
        }
        r_cfg.fc_flags |= (rtnh->rtnh_flags & RTNH_F_ONLINK);
        fib6_info *rt = ip6_route_info_create(&r_cfg, GFP_KERNEL, extack);
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            goto cleanup;
        }
        err = ip6_route_info_create_nh(rt, &r_cfg, GFP_KERNEL, extack);
        // The failed call has already freed rt, so only the members on the list are left to clean
        // up.
        if (err)
            goto cleanup;
        // The message carries the weight less one, so a field of 0 means weight 1.
        rt->fib6_nh->nh_common.nhc_weight = rtnh->rtnh_hops + 1;
        for (rt6_nh *n : list_entries(&rt6_nh_list, &rt6_nh::next)) {
            if (rt6_duplicate_nexthop(n->f6i, rt)) {
                fib6_info_release(rt);
                err = -EEXIST;
                goto cleanup;
            }
        }
        {
            auto *nh = static_cast<rt6_nh *>(kzalloc(sizeof(rt6_nh), GFP_KERNEL));
            if (!nh) {
                fib6_info_release(rt);
                err = -ENOMEM;
                goto cleanup;
            }
            // The list entry takes over the creation reference, which the loop at the end
            // releases.
            nh->f6i = rt;
            nh->r_cfg = r_cfg;
            list_add_tail(&nh->next, &rt6_nh_list);
        }
        rtnh = rtnh_next(rtnh, &remaining);
    }
    if (list_empty(&rt6_nh_list)) {
        nl_set_err_msg(extack, "Invalid nexthop configuration - no valid nexthops");
        return -EINVAL;
    }
    // The single insertions stay silent; one event and one message for the group follow after the
    // loop.
    info->skip_notify = 1;
    info->skip_notify_kernel = 1;
    if (info->nlh) {
        // The loop below changes the flags in the caller's message header, so a copy is kept and
        // restored before notifying.
        saved = *info->nlh;
        have_saved = true;
    }
    err = 0;
    for (rt6_nh *n : list_entries(&rt6_nh_list, &rt6_nh::next)) {
        err = __ip6_ins_rt(n->f6i, info, extack);
        if (err) {
            if (replace && nhn)
                nl_set_err_msg(extack, "ipv6: multipath route replace failed (check consistency of installed routes)");
            break;
        }
        rt_last = n->f6i;
        if (!rt_notif)
            rt_notif = n->f6i;
        // The remaining routes join the first as siblings.
        if (info->nlh) {
            // Exclusive or replace may apply to the first member only. The second would otherwise
            // fail because the first exists, or would replace it.
            info->nlh->nlmsg_flags &= ~(NLM_F_EXCL | NLM_F_REPLACE);
            info->nlh->nlmsg_flags |= NLM_F_CREATE;
        }
        nhn++;
    }
    if (rt_notif) {
        fib6_node *fn = rt_notif->fib6_node;
        fib6_info *leaf = fn ? fn->leaf : nullptr;
        if (leaf == rt_notif ||
            (leaf && rt_notif->fib6_metric == leaf->fib6_metric && fib6_qualify_for_ecmp(leaf))) {
            // With two members a new group has one sibling, equal to nhn - 1, and is announced as
            // a replacement. Two members joining a group of two have three siblings, which is
            // announced as an append.
            if (rt_notif->fib6_nsiblings != unsigned(nhn - 1))
                call_fib6_multipath_entry_notifiers(info->nl_net, FIB_EVENT_ENTRY_APPEND, rt_notif,
                                                    rt_notif->fib6_nsiblings, extack);
            else
                call_fib6_multipath_entry_notifiers(info->nl_net, FIB_EVENT_ENTRY_REPLACE, rt_notif,
                                                    rt_notif->fib6_nsiblings, extack);
        }
    }
    if (have_saved)
        *info->nlh = saved;
    info->skip_notify = 0;
    info->skip_notify_kernel = 0;
    // A message describes what is in the table, also before the deletes of a failure.
    if (rt_notif)
        ip6_route_mpath_notify(rt_notif, rt_last, info, nlflags);
    // Undoes a partial insertion in list order. It ends after the last route that went in, or at
    // once when the first member has no node and so was never inserted.
    if (err) {
        for (rt6_nh *n : list_entries(&rt6_nh_list, &rt6_nh::next)) {
            if (n->f6i == rt_last) {
                ip6_route_del(&n->r_cfg, extack);
                break;
            }
            if (!n->f6i->fib6_node)
                break;
            ip6_route_del(&n->r_cfg, extack);
        }
    }
cleanup:
    // Drops the creation references of all members, on success and on failure alike.
    while (!list_empty(&rt6_nh_list)) {
        rt6_nh *n = list_first_entry(&rt6_nh_list, &rt6_nh::next);
        list_del(&n->next);
        fib6_info_release(n->f6i);
        kfree(n);
    }
    return err;
}

// Deletes the listed members one by one. A failure does not stop the loop; the last error is
// reported. Attribute lengths were checked in rtm_to_fib6_multipath_config.
static int ip6_route_multipath_del(fib6_config *cfg, netlink_extack *extack)
{
    int last_err = 0;
    const rtnexthop *rtnh = reinterpret_cast<const rtnexthop *>(cfg->fc_mp);
    int remaining = cfg->fc_mp_len;
    while (rtnh_ok(rtnh, remaining)) {
        fib6_config r_cfg = *cfg;
        if (rtnh->rtnh_ifindex)
            r_cfg.fc_ifindex = rtnh->rtnh_ifindex;
        int attrlen = rtnh_attrlen(rtnh);
        if (attrlen > 0) {
            if (const nlattr *nla = nla_find_attr(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY)) {
                memcpy(r_cfg.fc_gateway.s6_addr, nla_data(nla), 16);
                r_cfg.fc_flags |= RTF_GATEWAY;
            }
        }
        int err = ip6_route_del(&r_cfg, extack);
        if (err)
            last_err = err;
        rtnh = rtnh_next(rtnh, &remaining);
    }
    return last_err;
}

// ---- deleting ---------------------------------------------------------------------------------------

// Deletes a route with all its siblings, with one message for the group.
static int __ip6_del_rt_siblings(fib6_info *rt, fib6_config *cfg)
{
    // Consumes the caller's reference to rt, like __ip6_del_rt.
    nl_info *info = &cfg->fc_nlinfo;
    net *net = info->nl_net;
    fib6_table *table = rt->fib6_table;
    skbuff *skb = nullptr;
    u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    int err = -ENOENT;
    if (rt == net->ipv6.fib6_null_entry)
        goto out_put;
    spin_lock_bh(&table->tb6_lock);
    if (rt->fib6_nsiblings && cfg->fc_delete_all_nh) {
        if (!info->skip_notify && net->rtnl) {
            // The message has to be built while the group is still linked, as it lists all
            // members. If it cannot be built, the single deletions send their own messages
            // instead.
            skb = nlmsg_new(rt6_nlmsg_size(rt), GFP_ATOMIC);
            if (skb && rt6_fill_node(net, skb, rt, nullptr, nullptr, nullptr, 0, RTM_DELROUTE, info->portid, seq, 0) < 0) {
                kfree_skb(skb);
                skb = nullptr;
            } else if (skb) {
                info->skip_notify = 1;
            }
        }
        info->skip_notify_kernel = 1;
        // Kernel listeners get one event for the group before any member is removed, and the
        // deletions below stay silent for them.
        call_fib6_multipath_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, rt, rt->fib6_nsiblings, nullptr);
        // Takes the first sibling each time, since a deletion changes the list that is being
        // walked.
        while (!list_empty(&rt->fib6_siblings)) {
            fib6_info *sibling = list_first_entry(&rt->fib6_siblings, &fib6_info::fib6_siblings);
            err = fib6_del(sibling, info);
            if (err)
                break;
        }
    }
    err = fib6_del(rt, info);
    spin_unlock_bh(&table->tb6_lock);
out_put:
    fib6_info_release(rt);
    // Sent after the table lock is released; the allocation mode allows sleeping.
    if (skb)
        rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE_GROUP, info->nlh, GFP_KERNEL);
    return err;
}

// Deletes the first route of the prefix that fits all criteria given; a zero metric, protocol,
// device or nexthop id matches anything. -ESRCH means that none fitted.
int ip6_route_del(fib6_config *cfg, netlink_extack *extack)
{
    net *net = cfg->fc_nlinfo.nl_net;
    fib6_table *table = fib6_get_table(net, cfg->fc_table);
    if (!table) {
        nl_set_err_msg(extack, "FIB table does not exist");
        return -ESRCH;
    }
    int err = -ESRCH;
    rcu_read_lock();
    fib6_node *fn = fib6_locate(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src, cfg->fc_src_len,
                                !(cfg->fc_flags & RTF_CACHE));
    if (fn) {
        for (fib6_info *rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
            if (rt == net->ipv6.fib6_null_entry)
                continue;
            // Cached entries: none are kept per destination here, so there is nothing to delete.
            if (cfg->fc_flags & RTF_CACHE) {
                rcu_read_unlock();
                return 0;
            }
            if (cfg->fc_metric && cfg->fc_metric != rt->fib6_metric)
                continue;
            if (cfg->fc_protocol && cfg->fc_protocol != rt->fib6_protocol)
                continue;
            if (rt->nh) {
                if (cfg->fc_nh_id && rt->nh->id != cfg->fc_nh_id)
                    continue;
                // The reference allows the read lock to be left before the deletion, which
                // consumes it. A route that is already being freed is passed over.
                if (!fib6_info_hold_safe(rt))
                    continue;
                rcu_read_unlock();
                return __ip6_del_rt(rt, &cfg->fc_nlinfo);
            }
            if (cfg->fc_nh_id)
                continue;
            const fib6_nh *nh = rt->fib6_nh;
            // With a device or gateway in the request the route's own nexthop must fit it. This
            // also selects one member of a multipath group, as each member is a route in this
            // list.
            if (cfg->fc_ifindex && (!nh->nh_common.nhc_dev || nh->nh_common.nhc_dev->ifindex != cfg->fc_ifindex))
                continue;
            if ((cfg->fc_flags & RTF_GATEWAY) && (!fib6_nh_has_gw(nh) || !ipv6_addr_equal(&cfg->fc_gateway, fib6_nh_gw(nh))))
                continue;
            if (!fib6_info_hold_safe(rt))
                continue;
            rcu_read_unlock();
            // A gateway names one nexthop; without one the whole group goes.
            if (cfg->fc_flags & RTF_GATEWAY)
                return __ip6_del_rt(rt, &cfg->fc_nlinfo);
            return __ip6_del_rt_siblings(rt, cfg);
        }
    }
    rcu_read_unlock();
    return err;
}

// ---- route messages ------------------------------------------------------------------------------

struct rtm_ipv6_policy_table {
    // Built at compile time by the constructor, indexed by attribute type. For the entries without
    // a named type the number is the minimum length, which lets the parser code copy 16-byte
    // addresses.
    nla_policy p[RTA_MAX + 1];
    constexpr rtm_ipv6_policy_table() : p{}
    {
        p[0].strict_from = RTA_NH_ID;
        p[RTA_UNSPEC] = {};
        p[0].strict_from = RTA_NH_ID;
        p[RTA_PREFSRC] = NLA_POLICY(NLA_UNSPEC, 16);
        p[RTA_OIF] = NLA_POLICY(NLA_U32);
        p[RTA_IIF] = NLA_POLICY(NLA_U32);
        p[RTA_PRIORITY] = NLA_POLICY(NLA_U32);
        p[RTA_METRICS] = NLA_POLICY(NLA_NESTED);
        p[RTA_MULTIPATH] = NLA_POLICY(NLA_UNSPEC, sizeof(rtnexthop));
        p[RTA_PREF] = NLA_POLICY(NLA_U8);
        p[RTA_ENCAP_TYPE] = NLA_POLICY(NLA_U16);
        p[RTA_ENCAP] = NLA_POLICY(NLA_NESTED);
        p[RTA_EXPIRES] = NLA_POLICY(NLA_U32);
        p[RTA_UID] = NLA_POLICY(NLA_U32);
        p[RTA_MARK] = NLA_POLICY(NLA_U32);
        p[RTA_TABLE] = NLA_POLICY(NLA_U32);
        p[RTA_IP_PROTO] = NLA_POLICY(NLA_U8);
        p[RTA_SPORT] = NLA_POLICY(NLA_U16);
        p[RTA_DPORT] = NLA_POLICY(NLA_U16);
        p[RTA_NH_ID] = NLA_POLICY(NLA_U32);
        p[RTA_FLOWLABEL] = NLA_POLICY(NLA_BE32);
        p[RTA_GATEWAY] = NLA_POLICY(NLA_UNSPEC, 16);
    }
};
constexpr rtm_ipv6_policy_table rtm_ipv6_policy_tab;
static const nla_policy *const rtm_ipv6_policy = rtm_ipv6_policy_tab.p;

constexpr u32 ICMPV6_ROUTER_PREF_LOW = 0x3, ICMPV6_ROUTER_PREF_MEDIUM = 0x0, ICMPV6_ROUTER_PREF_HIGH = 0x1;

// Checks every member before any is used, so that the add and delete loops can copy gateways
// without looking at lengths again.
static int rtm_to_fib6_multipath_config(fib6_config *cfg, const nlattr *nla, netlink_extack *extack, bool newroute)
{
    const rtnexthop *rtnh = static_cast<const rtnexthop *>(nla_data(nla));
    int remaining = nla_len(nla);
    if (!rtnh_ok(rtnh, remaining)) {
        nl_set_err_msg(extack, "Invalid nexthop configuration - no valid nexthops");
        return -EINVAL;
    }
    do {
        // A gateway given for the whole route counts for each member that has none of its own.
        bool has_gateway = cfg->fc_flags & RTF_GATEWAY;
        int attrlen = rtnh_attrlen(rtnh);
        if (attrlen > 0) {
            const nlattr *gwa = nla_find_attr(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY);
            if (gwa) {
                if (nla_len(gwa) < 16) {
                    nl_set_err_msg(extack, "Invalid IPv6 address in RTA_GATEWAY");
                    return -EINVAL;
                }
                has_gateway = true;
            }
        }
        // Needed only when adding. A delete request may name members by device alone.
        if (newroute && (cfg->fc_nh_id || !has_gateway)) {
            nl_set_err_msg(extack, "Device only routes can not be added for IPv6 using the multipath API.");
            return -EINVAL;
        }
        rtnh = rtnh_next(rtnh, &remaining);
    } while (rtnh_ok(rtnh, remaining));
    return 0;
}

// Translates a netlink request into the configuration that ioctls and address configuration also
// use. Attributes are parsed leniently, as older programs send; cfg must be considered undefined
// on error.
static int rtm_to_fib6_config(skbuff *skb, nlmsghdr *nlh, fib6_config *cfg, netlink_extack *extack)
{
    nlattr *tb[RTA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv6_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
    if (rtm->rtm_tos) {
        nl_set_err_msg(extack, "Invalid dsfield (tos): option not available for IPv6");
        return -EINVAL;
    }
    if (tb[RTA_FLOWLABEL]) {
        nl_set_err_msg_attr(extack, tb[RTA_FLOWLABEL], "Flow label cannot be specified for this operation");
        return -EINVAL;
    }
    *cfg = {};
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_src_len = rtm->rtm_src_len;
    cfg->fc_flags = RTF_UP;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_type = rtm->rtm_type;
    // All four types refuse traffic, and share one flag that puts the route on the loopback device
    // in fib6_nh_init.
    if (rtm->rtm_type == RTN_UNREACHABLE || rtm->rtm_type == RTN_BLACKHOLE || rtm->rtm_type == RTN_PROHIBIT ||
        rtm->rtm_type == RTN_THROW)
        cfg->fc_flags |= RTF_REJECT;
    if (rtm->rtm_type == RTN_LOCAL)
        cfg->fc_flags |= RTF_LOCAL;
    // The flag for clones becomes RTF_CACHE, which fib6_config_validate refuses for a new route.
    if (rtm->rtm_flags & RTM_F_CLONED)
        cfg->fc_flags |= RTF_CACHE;
    cfg->fc_flags |= (rtm->rtm_flags & RTNH_F_ONLINK);
    cfg->fc_nlinfo.portid = NETLINK_CB(skb)->portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = sock_net(skb->sk);

    if (tb[RTA_NH_ID]) {
        // A nexthop object already describes device, gateway and encapsulation, so contradictory
        // requests are refused.
        if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
            nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
            return -EINVAL;
        }
        cfg->fc_nh_id = nla_get_u32(tb[RTA_NH_ID]);
    }
    if (tb[RTA_GATEWAY]) {
        memcpy(cfg->fc_gateway.s6_addr, nla_data(tb[RTA_GATEWAY]), 16);
        cfg->fc_flags |= RTF_GATEWAY;
    }
    if (tb[RTA_VIA]) {
        nl_set_err_msg(extack, "IPv6 does not support RTA_VIA attribute");
        return -EINVAL;
    }
    if (tb[RTA_DST]) {
        int plen = (rtm->rtm_dst_len + 7) >> 3;
        if (nla_len(tb[RTA_DST]) < plen)
            return -EINVAL;
        memcpy(cfg->fc_dst.s6_addr, nla_data(tb[RTA_DST]), size_t(plen));
    }
    if (tb[RTA_SRC]) {
        int plen = (rtm->rtm_src_len + 7) >> 3;
        if (nla_len(tb[RTA_SRC]) < plen)
            return -EINVAL;
        memcpy(cfg->fc_src.s6_addr, nla_data(tb[RTA_SRC]), size_t(plen));
    }
    if (tb[RTA_PREFSRC])
        memcpy(cfg->fc_prefsrc.s6_addr, nla_data(tb[RTA_PREFSRC]), 16);
    if (tb[RTA_OIF])
        cfg->fc_ifindex = int(nla_get_u32(tb[RTA_OIF]));
    if (tb[RTA_PRIORITY])
        cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = static_cast<const nlattr *>(nla_data(tb[RTA_METRICS]));
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    // The header field has 8 bits, so a table number from 256 on arrives in the attribute, which
    // overrides it.
    if (tb[RTA_TABLE])
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = static_cast<const nlattr *>(nla_data(tb[RTA_MULTIPATH]));
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
        err = rtm_to_fib6_multipath_config(cfg, tb[RTA_MULTIPATH], extack, nlh->nlmsg_type == RTM_NEWROUTE);
        if (err < 0)
            return err;
    }
    if (tb[RTA_PREF]) {
        u32 pref = nla_get_u8(tb[RTA_PREF]);
        // The two-bit preference has one value without a meaning of its own; it is treated as
        // medium, like 0.
        if (pref != ICMPV6_ROUTER_PREF_LOW && pref != ICMPV6_ROUTER_PREF_HIGH)
            pref = ICMPV6_ROUTER_PREF_MEDIUM;
        cfg->fc_flags |= RTF_PREF(pref);
    }
    if (tb[RTA_ENCAP])
        cfg->fc_encap = tb[RTA_ENCAP];
    if (tb[RTA_ENCAP_TYPE]) {
        nl_set_err_msg(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
        return -EOPNOTSUPP;
    }
    if (tb[RTA_EXPIRES]) {
        unsigned long timeout = nla_get_u32(tb[RTA_EXPIRES]);
        // All ones means unlimited and sets no expiry. Longer times are cut to 2147483 seconds and
        // then converted to USER_HZ ticks, the unit of fc_expires.
        if (timeout != 0xffffffffu) {
            if (timeout > 2147483)
                timeout = 2147483;
            cfg->fc_expires = timeout * USER_HZ;
            cfg->fc_flags |= RTF_EXPIRES;
        }
    }
    return 0;
}

// Handles RTM_NEWROUTE. A metric of 0 becomes the default for user routes, so that such a route
// has a defined place in its node.
static int inet6_rtm_newroute(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    fib6_config cfg;
    int err = rtm_to_fib6_config(skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    if (cfg.fc_metric == 0)
        cfg.fc_metric = IP6_RT_PRIO_USER;
    if (cfg.fc_mp)
        return ip6_route_multipath_add(&cfg, extack);
    return ip6_route_add(&cfg, GFP_KERNEL, extack);
}

// Handles RTM_DELROUTE. A nexthop id that does not exist is reported as such, instead of as a
// route that was not found.
static int inet6_rtm_delroute(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    fib6_config cfg;
    int err = rtm_to_fib6_config(skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    if (cfg.fc_nh_id) {
        rcu_read_lock();
        bool found = nexthop_find_by_id(cfg.fc_nlinfo.nl_net, cfg.fc_nh_id) != nullptr;
        rcu_read_unlock();
        if (!found) {
            nl_set_err_msg(extack, "Nexthop id does not exist");
            return -EINVAL;
        }
    }
    if (cfg.fc_mp)
        return ip6_route_multipath_del(&cfg, extack);
    // Without a list of members the whole multipath group goes, unless the request names a
    // gateway.
    cfg.fc_delete_all_nh = 1;
    return ip6_route_del(&cfg, extack);
}

// Upper estimate for a route's message. A group of three has two siblings, so 4 + 3 * 32 = 100
// bytes are added to the base. It must not be too small, or rt6_fill_node fails with -EMSGSIZE.
size_t rt6_nlmsg_size(fib6_info *f6i)
{
    size_t nexthop_len = 0;
    if (f6i->nh) {
        nexthop_len = nla_total_size(4);
        nexthop_len += size_t(nexthop_num_path(f6i->nh)) * 32;
    } else if (f6i->fib6_nsiblings) {
        nexthop_len = nla_total_size(0) + (f6i->fib6_nsiblings + 1) * 32;
    }
    return 324 + nexthop_len;
}

// Writes gateway and device of a nexthop and gathers its state flags. Only the negative result
// tells that the message is full.
static int rt6_nh_info(skbuff *skb, const fib_nh_common *nhc, unsigned char *flags, bool skip_oif)
{
    if (nhc->nhc_flags & RTNH_F_DEAD)
        *flags |= RTNH_F_DEAD;
    if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
        *flags |= RTNH_F_LINKDOWN;
        inet6_dev *idev = __in6_dev_get(nhc->nhc_dev);
        // Link down is reported as dead as well if the device or the namespace ignores such
        // routes, because lookups then skip the nexthop.
        if (idev && (idev->conf.ignore_routes_with_linkdown || READ_ONCE(dev_net(nhc->nhc_dev)->ipv6.devconf_all->ignore_routes_with_linkdown)))
            *flags |= RTNH_F_DEAD;
    }
    if (nhc->nhc_gw_family == AF_INET6_FAMILY && nla_put(skb, RTA_GATEWAY, 16, nhc->nhc_gw.ipv6))
        return -EMSGSIZE;
    *flags |= (nhc->nhc_flags & RTNH_F_ONLINK);
    if (!skip_oif && nhc->nhc_dev && nla_put_u32(skb, RTA_OIF, u32(nhc->nhc_dev->ifindex)))
        return -EMSGSIZE;
    return 0;
}

// Appends one member of a multipath list. The fixed part is reserved first and its length filled
// in last, when the attributes behind it are written.
static int rt6_add_nexthop(skbuff *skb, const fib_nh_common *nhc, int weight)
{
    auto *rtnh = static_cast<rtnexthop *>(nla_reserve_nohdr(skb, sizeof(rtnexthop)));
    if (!rtnh)
        return -EMSGSIZE;
    unsigned char flags = 0;
    rtnh->rtnh_hops = u8(weight - 1);
    rtnh->rtnh_ifindex = nhc->nhc_dev ? nhc->nhc_dev->ifindex : 0;
    // The device is left out as an attribute, since it is already in the fixed part.
    if (rt6_nh_info(skb, nhc, &flags, true) < 0)
        return -EMSGSIZE;
    rtnh->rtnh_flags = flags;
    rtnh->rtnh_len = u16(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(rtnh));
    return 0;
}

// Writes one route message. With dst it describes that entry (destination, flags, metrics,
// expiry), without it the route in the table. If space runs out, the partial message is removed
// and -EMSGSIZE returned.
int rt6_fill_node(net *net, skbuff *skb, fib6_info *rt, dst_entry *dst, const in6_addr *dest, const in6_addr *src,
                  int iif, int type, u32 portid, u32 seq, unsigned int flags)
{
    rt6_info *rt6 = dst ? container_of(dst, rt6_info, dst) : nullptr;
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(rtmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    const rt6key *rt6_dst = rt6 ? &rt6->rt6i_dst : &rt->fib6_dst;
    const rt6key *rt6_src = rt6 ? &rt6->rt6i_src : &rt->fib6_src;
    u32 rt6_flags = rt6 ? rt6->rt6i_flags : rt->fib6_flags;
    auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
    rtm->rtm_family = AF_INET6_FAMILY;
    rtm->rtm_dst_len = u8(rt6_dst->plen);
    rtm->rtm_src_len = u8(rt6_src->plen);
    rtm->rtm_tos = 0;
    u32 table = rt->fib6_table ? rt->fib6_table->tb6_id : 0;
    // Table 254 fits the 8-bit field; table 1000 does not and is shown as the compatibility value.
    // The attribute below always has the full number.
    rtm->rtm_table = table < 256 ? u8(table) : u8(RT_TABLE_COMPAT);
    rtm->rtm_type = rt->fib6_type;
    rtm->rtm_flags = 0;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    rtm->rtm_protocol = rt->fib6_protocol;
    if (rt6_flags & RTF_CACHE)
        rtm->rtm_flags |= RTM_F_CLONED;
    if (nla_put_u32(skb, RTA_TABLE, table))
        goto nla_put_failure;
    // An answer about one address reports it as a /128, whatever the length of the route's prefix.
    if (dest) {
        if (nla_put(skb, RTA_DST, 16, dest->s6_addr))
            goto nla_put_failure;
        rtm->rtm_dst_len = 128;
    } else if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 16, rt6_dst->addr.s6_addr)) {
        goto nla_put_failure;
    }
    if (iif) {
        if (nla_put_u32(skb, RTA_IIF, u32(iif)))
            goto nla_put_failure;
    } else if (dest) {
        in6_addr saddr_buf;
        if (rt->fib6_prefsrc.plen) {
            saddr_buf = rt->fib6_prefsrc.addr;
            if (nla_put(skb, RTA_PREFSRC, 16, saddr_buf.s6_addr))
                goto nla_put_failure;
        } else {
            // A source address is chosen as a packet to dest would get it; if none is found the
            // attribute is left out.
            net_device *dev = rt6 ? rt6->dst.dev : (rt->nh ? nullptr : fib6_info_nh_dev(rt));
            if (ipv6_dev_get_saddr(net, dev, dest, 0, &saddr_buf) == 0 &&
                nla_put(skb, RTA_PREFSRC, 16, saddr_buf.s6_addr))
                goto nla_put_failure;
        }
    }
    (void)src;
    if (rt->fib6_prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, rt->fib6_prefsrc.addr.s6_addr))
        goto nla_put_failure;
    {
        const u32 *pmetrics = rt6 ? dst_metrics_ptr(&rt6->dst) : rt->fib6_metrics->metrics;
        if (rtnetlink_put_metrics(skb, pmetrics) < 0)
            goto nla_put_failure;
    }
    if (nla_put_u32(skb, RTA_PRIORITY, rt->fib6_metric))
        goto nla_put_failure;
    // An entry has one settled nexthop. A route instead shows its group, its nexthop object or its
    // single nexthop.
    if (rt6) {
        if ((rt6_flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, rt6->rt6i_gateway.s6_addr))
            goto nla_put_failure;
        if (dst->dev && nla_put_u32(skb, RTA_OIF, u32(dst->dev->ifindex)))
            goto nla_put_failure;
    } else if (rt->fib6_nsiblings) {
        // The first member is the route itself, followed by its siblings, so the message has one
        // record more than fib6_nsiblings.
        nlattr *mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
        if (!mp)
            goto nla_put_failure;
        if (rt6_add_nexthop(skb, &rt->fib6_nh->nh_common, rt->fib6_nh->nh_common.nhc_weight) < 0)
            goto nla_put_failure;
        for (fib6_info *sibling : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings))
            if (rt6_add_nexthop(skb, &sibling->fib6_nh->nh_common, sibling->fib6_nh->nh_common.nhc_weight) < 0)
                goto nla_put_failure;
        nla_nest_end(skb, mp);
    } else if (rt->nh) {
        if (nla_put_u32(skb, RTA_NH_ID, rt->nh->id))
            goto nla_put_failure;
        if (nexthop_is_blackhole(rt->nh))
            rtm->rtm_type = RTN_BLACKHOLE;
    } else {
        unsigned char nh_flags = 0;
        if (rt6_nh_info(skb, &rt->fib6_nh->nh_common, &nh_flags, false) < 0)
            goto nla_put_failure;
        rtm->rtm_flags |= nh_flags;
    }
    {
        long expires = 0;
        if (rt6_flags & RTF_EXPIRES) {
            unsigned long exp = rt6 ? rt6->dst.expires : rt->expires;
            // Time remaining in ticks; it is negative for a route that has expired but is not
            // collected yet.
            expires = exp ? long(exp - jiffies) : 0;
        }
        if (!dst) {
            if (READ_ONCE(rt->offload))
                rtm->rtm_flags |= RTM_F_OFFLOAD;
            if (READ_ONCE(rt->trap))
                rtm->rtm_flags |= RTM_F_TRAP;
            if (READ_ONCE(rt->offload_failed))
                rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;
        }
        if (rtnl_put_cacheinfo(skb, dst, 0, expires, dst ? u32(dst->error) : 0) < 0)
            goto nla_put_failure;
    }
    // The preference sits in two bits of the flags, starting at bit 27.
    if (nla_put_u8(skb, RTA_PREF, u8((rt6_flags & RTF_PREF_MASK) >> 27)))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Tells the listeners of the IPv6 route group about a change. Nothing is returned; if the message
// cannot be built, the error is set on the listening sockets, so they know that they missed
// something.
void inet6_rt_notify(int event, fib6_info *rt, nl_info *info, unsigned int nlm_flags)
{
    net *net = info->nl_net;
    if (!net->rtnl)
        return;
    u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    size_t sz = rt6_nlmsg_size(rt);
    int err = -ENOBUFS;
    for (int attempt = 0; attempt < 2; attempt++) {
        skbuff *skb = nlmsg_new(sz, GFP_ATOMIC);
        if (!skb)
            break;
        err = rt6_fill_node(net, skb, rt, nullptr, nullptr, nullptr, 0, event, info->portid, seq, nlm_flags);
        if (err >= 0) {
            rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE_GROUP, info->nlh, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
        if (err != -EMSGSIZE)
            break;
        // The route grew meanwhile: once more with a larger buffer.
        size_t now = rt6_nlmsg_size(rt);
        // At least doubled, so that the second attempt is not defeated by an estimate that was too
        // low for the same route.
        sz = now > 2 * sz ? now : 2 * sz;
    }
    rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE_GROUP, err);
}

// The dump's route writer: the route's message unless skip says it was written already.
// Negative: written (or nothing to write); zero or more: the message is full.
// The clones of one nexthop written into a route dump, from item skip on.
struct rt6_exception_dump_arg {
    rt6_rtnl_dump_arg *arg;
    fib6_info *rt;
    unsigned int flags;
    // Number of items written by earlier messages of the dump, counted as in rt6_dump_route.
    unsigned int skip;
    // Items passed or written so far. When the message is full, this is the position at which the
    // next one resumes.
    unsigned int count;
    bool full;
};

// Writes the live clones of one nexthop that belong to the dumped route. Returning 1 ends the walk
// over further members once the message is full.
static int rt6_nh_dump_exceptions(fib_nh_common *nhc, void *_ex)
{
    auto *ex = static_cast<rt6_exception_dump_arg *>(_ex);
    fib6_nh *nh = container_of(nhc, fib6_nh, nh_common);
    spin_lock_bh(&rt6_exception_lock);
    rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(nh, nullptr);
    for (unsigned int i = 0; bucket && i < FIB6_EXCEPTION_BUCKET_SIZE && !ex->full; i++)
        for (hlist_node *n = bucket[i].chain.first; n && !ex->full; n = n->next) {
            rt6_info *clone = rt6_exception_of(n)->rt6i;
            // Clones of other routes that share the nexthop object are left to the dump of their
            // own route. Skipped clones are not counted.
            if (rt6_check_expired(clone) || READ_ONCE(clone->from) != ex->rt)
                continue;
            if (ex->count >= ex->skip &&
                rt6_fill_node(ex->arg->net, ex->arg->skb, ex->rt, &clone->dst, &clone->rt6i_dst.addr, nullptr, 0,
                              RTM_NEWROUTE, NETLINK_CB(ex->arg->cb->skb)->portid, ex->arg->cb->nlh->nlmsg_seq,
                              ex->flags) < 0) {
                ex->full = true;
                break;
            }
            ex->count++;
        }
    spin_unlock_bh(&rt6_exception_lock);
    return ex->full ? 1 : 0;
}

// Writes a route and its clones into a dump message. The result is -1 when finished with this
// route, else the number of items done, which the caller passes back as skip.
int rt6_dump_route(fib6_info *rt, void *p_arg, unsigned int skip)
{
    auto *arg = static_cast<rt6_rtnl_dump_arg *>(p_arg);
    if (rt == arg->net->ipv6.fib6_null_entry)
        return -1;
    if (arg->prefix_only && !(rt->fib6_flags & RTF_PREFIX_RT))
        return -1;
    const fib_dump_filter *f = &arg->filter;
    if (f->filter_set && ((f->rt_type && rt->fib6_type != f->rt_type) ||
                          (f->protocol && rt->fib6_protocol != f->protocol)))
        return -1;
    if (f->filter_set && f->dev) {
        bool uses = rt->nh ? nexthop_uses_dev(rt->nh, f->dev) : fib6_info_nh_dev(rt) == f->dev;
        // A multipath route matches the device filter if any of its members uses the device.
        if (!uses && !rt->nh)
            for (fib6_info *s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings))
                if (fib6_info_nh_dev(s) == f->dev)
                    uses = true;
        if (!uses)
            return -1;
    }
    // Tells the receiver that the dump does not show everything.
    unsigned int flags = NLM_F_MULTI;
    if (f->filter_set || !f->dump_routes || !f->dump_exceptions)
        flags |= NLM_F_DUMP_FILTERED;
    // Item 0 is the route itself, the items after it its live clones.
    unsigned int count = 0;
    if (f->dump_routes) {
        // With skip above zero the route itself was in an earlier message. Returning 0 means that
        // nothing was written and the route must be tried again.
        if (!skip && rt6_fill_node(arg->net, arg->skb, rt, nullptr, nullptr, nullptr, 0, RTM_NEWROUTE,
                                   NETLINK_CB(arg->cb->skb)->portid, arg->cb->nlh->nlmsg_seq, flags) < 0)
            return 0;
        count = 1;
    }
    if (!f->dump_exceptions)
        return -1;
    rt6_exception_dump_arg ex = {arg, rt, flags, skip, count, false};
    if (rt->nh)
        nexthop_for_each_fib6_nh(rt->nh, rt6_nh_dump_exceptions, &ex);
    else
        rt6_nh_dump_exceptions(&rt->fib6_nh->nh_common, &ex);
    return ex.full ? int(ex.count) : -1;
}

// Checks a query for a single route. Sockets that did not ask for strict checking get the lenient
// parser alone.
static int inet6_rtm_valid_getroute_req(skbuff *skb, const nlmsghdr *nlh, nlattr **tb, netlink_extack *extack)
{
    if (int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(rtmsg))) {
        nl_set_err_msg(extack, "ipv6: Invalid header for get route request");
        return -EINVAL;
    }
    if (!netlink_strict_get_check(skb))
        return __nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv6_policy, NL_VALIDATE_LIBERAL, extack);
    auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    // A query concerns single addresses, so lengths are 0 or 128, and fields that the answer fills
    // in must be zero.
    if ((rtm->rtm_src_len && rtm->rtm_src_len != 128) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 128) ||
        rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
        nl_set_err_msg(extack, "ipv6: Invalid values in header for get route request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~RTM_F_FIB_MATCH) {
        nl_set_err_msg(extack, "ipv6: Invalid flags for get route request");
        return -EINVAL;
    }
    int err = __nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv6_policy, NL_VALIDATE_REQUEST, extack);
    if (err)
        return err;
    // An address attribute without its length in the header would be ignored silently, so it is
    // refused.
    if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
        nl_set_err_msg(extack, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6");
        return -EINVAL;
    }
    // A flow label has 20 bits; more would spill into the traffic class when inet6_rtm_getroute
    // combines the two.
    if (tb[RTA_FLOWLABEL] && (be32_to_cpu(be32{nla_get_u32(tb[RTA_FLOWLABEL])}) & ~0x000fffffu)) {
        nl_set_err_msg_attr(extack, tb[RTA_FLOWLABEL], "Invalid flow label");
        return -EINVAL;
    }
    // Attributes that are valid for other route messages but would have no effect on a query are
    // refused.
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_SRC:
        case RTA_DST:
        case RTA_IIF:
        case RTA_OIF:
        case RTA_MARK:
        case RTA_UID:
        case RTA_SPORT:
        case RTA_DPORT:
        case RTA_IP_PROTO:
        case RTA_FLOWLABEL:
            break;
        default:
            nl_set_err_msg(extack, "ipv6: Unsupported attribute in get route request");
            return -EINVAL;
        }
    }
    return 0;
}

// Answers a query by performing the real lookup for the described flow, so the result shows what a
// packet would get.
static int inet6_rtm_getroute(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *net = sock_net(in_skb->sk);
    nlattr *tb[RTA_MAX + 1];
    int err = inet6_rtm_valid_getroute_req(in_skb, nlh, tb, extack);
    if (err < 0)
        return err;
    auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
    bool fibmatch = rtm->rtm_flags & RTM_F_FIB_MATCH;
    flowi6 fl6 = {};
    // The traffic class goes above the 20-bit flow label, as in the packet header without the
    // version.
    u32 flowlabel = u32(rtm->rtm_tos) << 20;
    if (tb[RTA_FLOWLABEL])
        flowlabel |= be32_to_cpu(be32{nla_get_u32(tb[RTA_FLOWLABEL])});
    fl6.flowlabel = cpu_to_be32(flowlabel).raw;
    if (tb[RTA_SRC]) {
        if (nla_len(tb[RTA_SRC]) < 16)
            return -EINVAL;
        memcpy(fl6.saddr.s6_addr, nla_data(tb[RTA_SRC]), 16);
    }
    if (tb[RTA_DST]) {
        if (nla_len(tb[RTA_DST]) < 16)
            return -EINVAL;
        memcpy(fl6.daddr.s6_addr, nla_data(tb[RTA_DST]), 16);
    }
    int iif = tb[RTA_IIF] ? int(nla_get_u32(tb[RTA_IIF])) : 0;
    int oif = tb[RTA_OIF] ? int(nla_get_u32(tb[RTA_OIF])) : 0;
    if (tb[RTA_MARK])
        fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK]);
    if (tb[RTA_UID])
        fl6.flowi6_uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
    else
        fl6.flowi6_uid = iif ? INVALID_UID : current_uid();
    if (tb[RTA_SPORT])
        fl6.uli.ports.sport = nla_get_be16(tb[RTA_SPORT]).raw;
    if (tb[RTA_DPORT])
        fl6.uli.ports.dport = nla_get_be16(tb[RTA_DPORT]).raw;
    if (tb[RTA_IP_PROTO]) {
        err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &fl6.flowi6_proto, AF_INET6_FAMILY, extack);
        if (err)
            return err;
    }
    dst_entry *dst;
    // With an input interface the query simulates a received packet, otherwise one sent locally.
    // Both ways return a held entry.
    if (iif) {
        net_device *dev = dev_get_by_index(net, iif);
        if (!dev)
            return -ENODEV;
        fl6.flowi6_iif = iif;
        int flags = ipv6_addr_any(&fl6.saddr) ? 0 : RT6_LOOKUP_HAS_SADDR;
        dst = ip6_route_input_lookup(net, dev, &fl6, nullptr, flags);
        // The device was needed just for the lookup; the entry found has its own hold on its
        // device.
        netdev_put(dev);
    } else {
        fl6.flowi6_oif = oif;
        dst = ip6_route_output(net, nullptr, &fl6);
    }
    rt6_info *rt = container_of(dst, rt6_info, dst);
    if (rt->dst.error) {
        // The error of the entry becomes the answer, for example -EACCES for a prohibit route.
        err = rt->dst.error;
        dst_release(dst);
        return err;
    }
    if (rt == net->ipv6.ip6_null_entry) {
        err = rt->dst.error;
        dst_release(dst);
        return err;
    }
    skbuff *skb = alloc_skb(RT6_GET_REPLY_SIZE, GFP_KERNEL);
    if (!skb) {
        dst_release(dst);
        return -ENOBUFS;
    }
    rcu_read_lock();
    // The origin can be detached at any time, so it is read once and used under the read lock
    // only.
    fib6_info *from = rcu_dereference(rt->from);
    if (from) {
        // With the match flag the answer shows the route as configured; otherwise it shows the
        // entry selected for this destination.
        if (fibmatch)
            err = rt6_fill_node(net, skb, from, nullptr, nullptr, nullptr, iif, RTM_NEWROUTE,
                                NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, 0);
        else
            err = rt6_fill_node(net, skb, from, dst, &fl6.daddr, &fl6.saddr, iif, RTM_NEWROUTE,
                                NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, 0);
    } else {
        err = -ENETUNREACH;
    }
    rcu_read_unlock();
    dst_release(dst);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb)->portid);
}

// The requests run without the global netlink lock; the table locks and RCU protect the data.
// RTM_GETROUTE has a second function for dumps.
static const rtnl_msg_handler ip6_route_rtnl_msg_handlers[] = {
    {.owner = nullptr, .protocol = AF_INET6_FAMILY, .msgtype = RTM_NEWROUTE, .doit = inet6_rtm_newroute,
     .dumpit = nullptr, .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_FAMILY, .msgtype = RTM_DELROUTE, .doit = inet6_rtm_delroute,
     .dumpit = nullptr, .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_FAMILY, .msgtype = RTM_GETROUTE, .doit = inet6_rtm_getroute,
     .dumpit = inet6_dump_fib, .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

int ip6_route_rtnl_register() { return rtnl_register_many(ip6_route_rtnl_msg_handlers); }

// ---- the route ioctls ------------------------------------------------------------------------------

static void rtmsg_to_fib6_config(net *net, const in6_rtmsg *rtmsg, fib6_config *cfg)
{
    *cfg = {};
    // The ioctl structure has no table field, so its routes go to the main table. As with netlink,
    // a metric of 0 becomes the user default.
    cfg->fc_table = RT6_TABLE_MAIN;
    cfg->fc_ifindex = rtmsg->rtmsg_ifindex;
    cfg->fc_metric = rtmsg->rtmsg_metric ? rtmsg->rtmsg_metric : IP6_RT_PRIO_USER;
    cfg->fc_expires = rtmsg->rtmsg_info;
    cfg->fc_dst_len = rtmsg->rtmsg_dst_len;
    cfg->fc_src_len = rtmsg->rtmsg_src_len;
    cfg->fc_flags = rtmsg->rtmsg_flags;
    cfg->fc_type = u16(rtmsg->rtmsg_type);
    cfg->fc_nlinfo.nl_net = net;
    cfg->fc_dst = rtmsg->rtmsg_dst;
    cfg->fc_src = rtmsg->rtmsg_src;
    cfg->fc_gateway = rtmsg->rtmsg_gateway;
}

// The ioctls for adding and deleting a route. Needs the network administration right in the user
// namespace that owns this network namespace, not in the initial one.
int ipv6_route_ioctl(net *net, unsigned int cmd, in6_rtmsg *rtmsg)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    fib6_config cfg;
    rtmsg_to_fib6_config(net, rtmsg, &cfg);
    // Unlike the netlink handlers, the ioctl path takes the global lock around the change.
    rtnl_lock();
    int err = cmd == SIOCADDRT ? ip6_route_add(&cfg, GFP_KERNEL, nullptr) : ip6_route_del(&cfg, nullptr);
    rtnl_unlock();
    return err;
}

// ---- routes that follow devices, addresses and routers --------------------------------------------

fib6_info *rt6_get_dflt_router(net *net, const in6_addr *addr, net_device *dev)
{
    fib6_table *table = fib6_get_table(net, RT6_TABLE_MAIN);
    if (!table)
        return nullptr;
    fib6_info *found = nullptr;
    rcu_read_lock();
    // Default routes have prefix length 0 and therefore hang at the root of the table.
    for (fib6_info *rt = rcu_dereference(table->tb6_root.leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
        if (rt->nh)
            continue;
        const fib6_nh *nh = rt->fib6_nh;
        // Matches only routes that came from a router's advertisement: both flags set, same
        // device, same gateway. Routes set by hand are not returned.
        if (nh->nh_common.nhc_dev == dev && (rt->fib6_flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
            fib6_nh_has_gw(nh) && ipv6_addr_equal(fib6_nh_gw(nh), addr)) {
            // The result is held for the caller. A route that is just being freed counts as not
            // found.
            if (fib6_info_hold_safe(rt))
                found = rt;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// Adds the default route announced by a router and returns it with a reference, or null. A route
// that already exists is found by the final search too, so the failed insertion does not matter
// then.
fib6_info *rt6_add_dflt_router(net *net, const in6_addr *gwaddr, net_device *dev, unsigned int pref,
                               u32 defrtr_usr_metric, int lifetime)
{
    fib6_config cfg = {};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_metric = defrtr_usr_metric;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | RTF_PREF(pref);
    cfg.fc_protocol = RTPROT_RA;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_nlinfo.nl_net = net;
    // The lifetime arrives in seconds and fc_expires is in USER_HZ ticks.
    cfg.fc_expires = static_cast<unsigned long>(lifetime) * USER_HZ;
    cfg.fc_gateway = *gwaddr;
    if (!ip6_route_add(&cfg, GFP_ATOMIC, nullptr)) {
        // Marks the table, so that rt6_purge_dflt_routers needs to walk just tables that have had
        // such routes.
        if (fib6_table *table = fib6_get_table(net, cfg.fc_table))
            table->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
    }
    return rt6_get_dflt_router(net, gwaddr, dev);
}

static void __rt6_purge_dflt_routers(net *net, fib6_table *table)
{
restart:
    rcu_read_lock();
    for (fib6_info *rt = rcu_dereference(table->tb6_root.leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
        net_device *dev = rt->nh ? nullptr : fib6_info_nh_dev(rt);
        inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
        // Routes learned from routers go, except on a device whose accept_ra is 2, which keeps
        // accepting advertisements while forwarding.
        if ((rt->fib6_flags & (RTF_DEFAULT | RTF_ADDRCONF)) && (!idev || idev->conf.accept_ra != 2) &&
            fib6_info_hold_safe(rt)) {
            rcu_read_unlock();
            ip6_del_rt(net, rt, false);
            // The read lock was dropped for the deletion, so the list position is no longer valid
            // and the walk starts again. Each round deletes one route, so it ends.
            goto restart;
        }
    }
    rcu_read_unlock();
    table->flags &= ~RT6_TABLE_HAS_DFLT_ROUTER;
}

// Called when the advertised default routes are no longer wanted; does nothing if the table never
// had one.
void rt6_purge_dflt_routers(net *net)
{
    fib6_table *table = fib6_get_table(net, RT6_TABLE_MAIN);
    if (table && (table->flags & RT6_TABLE_HAS_DFLT_ROUTER))
        __rt6_purge_dflt_routers(net, table);
}

// Builds the /128 route for one of the host's own addresses, not yet inserted. Returns it with the
// creation reference, or an error pointer.
fib6_info *addrconf_f6i_alloc(net *net, inet6_dev *idev, const in6_addr *addr, bool anycast, gfp_t gfp_flags,
                              netlink_extack *extack)
{
    fib6_config cfg = {};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_ifindex = idev->dev->ifindex;
    cfg.fc_flags = RTF_UP | RTF_NONEXTHOP;
    cfg.fc_dst = *addr;
    cfg.fc_dst_len = 128;
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_nlinfo.nl_net = net;
    // An address may be assigned before its device is up.
    cfg.fc_ignore_dev_down = true;
    if (anycast) {
        cfg.fc_type = RTN_ANYCAST;
        cfg.fc_flags |= RTF_ANYCAST;
    } else {
        cfg.fc_type = RTN_LOCAL;
        cfg.fc_flags |= RTF_LOCAL;
    }
    fib6_info *f6i = ip6_route_info_create(&cfg, gfp_flags, extack);
    if (IS_ERR(f6i))
        return f6i;
    int err = ip6_route_info_create_nh(f6i, &cfg, gfp_flags, extack);
    // The route was already disposed of by the failed call.
    if (err)
        return ERR_PTR<fib6_info>(err);
    // The entries made from this route are not counted against the limit of the destination core,
    // so the host's own addresses cannot exhaust it.
    f6i->dst_nocount = 1;
    if (!anycast && (READ_ONCE(net->ipv6.devconf_all->disable_policy) || READ_ONCE(idev->conf.disable_policy)))
        f6i->dst_nopolicy = 1;
    return f6i;
}

struct prefsrc_arg {
    struct net *n;
    net_device *dev;
    const in6_addr *addr;
};

// Clears the preferred source of routes that use a removed address, unless the address still
// exists on the route's device. Returning 0 keeps the route itself.
static int fib6_remove_prefsrc(fib6_info *rt, void *arg)
{
    auto *a = static_cast<prefsrc_arg *>(arg);
    if (!rt->nh && rt != a->n->ipv6.fib6_null_entry && rt->fib6_prefsrc.plen &&
        ipv6_addr_equal(a->addr, &rt->fib6_prefsrc.addr)) {
        net_device *dev = fib6_info_nh_dev(rt);
        if (!ipv6_chk_addr(a->n, a->addr, dev, 0))
            rt->fib6_prefsrc.plen = 0;
    }
    return 0;
}

// To be called after the address has been taken off its list, or the check in the callback would
// still find it.
void rt6_remove_prefsrc(inet6_ifaddr *ifp)
{
    net *net = dev_net(ifp->idev->dev);
    prefsrc_arg arg = {net, ifp->idev->dev, &ifp->address};
    fib6_clean_all(net, fib6_remove_prefsrc, &arg);
}

struct sync_up_arg {
    net_device *dev;
    unsigned char nh_flags;
};

// Clears the given flags on nexthops of the device. Serial numbers change up to the root, because
// flows that fell back to a shorter prefix must also notice the revived route.
static int fib6_ifup(fib6_info *rt, void *p_arg)
{
    auto *arg = static_cast<sync_up_arg *>(p_arg);
    net *net = dev_net(arg->dev);
    if (rt != net->ipv6.fib6_null_entry && !rt->nh && fib6_info_nh_dev(rt) == arg->dev) {
        rt->fib6_nh->nh_common.nhc_flags &= u8(~arg->nh_flags);
        fib6_update_sernum_upto_root(net, rt);
        rt6_multipath_rebalance(rt);
    }
    return 0;
}

void rt6_sync_up(net_device *dev, unsigned char nh_flags)
{
    sync_up_arg arg = {dev, nh_flags};
    // A device that comes up with carrier loses the link-down mark along with the dead mark;
    // without carrier the latter stays.
    if ((nh_flags & RTNH_F_DEAD) && netif_carrier_ok(dev))
        arg.nh_flags |= RTNH_F_LINKDOWN;
    fib6_clean_all(dev_net(dev), fib6_ifup, &arg);
}

struct sync_down_arg {
    net_device *dev;
    unsigned long event;
};

// Looks at all members of a group, as each may use another device.
static bool rt6_multipath_uses_dev(const fib6_info *rt, const net_device *dev)
{
    if (rt->fib6_nh->nh_common.nhc_dev == dev)
        return true;
    for (fib6_info *s : list_entries(const_cast<list_head *>(&rt->fib6_siblings), &fib6_info::fib6_siblings))
        if (s->fib6_nh->nh_common.nhc_dev == dev)
            return true;
    return false;
}

static bool rt6_nh_dead_or_on(const fib6_info *rt, const net_device *dev)
{
    const fib_nh_common &c = rt->fib6_nh->nh_common;
    return c.nhc_dev == dev || (c.nhc_flags & RTNH_F_DEAD);
}

// True if the loss of dev leaves the group without a working member.
static bool rt6_multipath_all_dead_or_on(const fib6_info *rt, const net_device *dev)
{
    if (!rt6_nh_dead_or_on(rt, dev))
        return false;
    for (fib6_info *s : list_entries(const_cast<list_head *>(&rt->fib6_siblings), &fib6_info::fib6_siblings))
        if (!rt6_nh_dead_or_on(s, dev))
            return false;
    return true;
}

static void rt6_multipath_nh_flags_set(fib6_info *rt, const net_device *dev, u8 flags)
{
    if (rt->fib6_nh->nh_common.nhc_dev == dev)
        rt->fib6_nh->nh_common.nhc_flags |= flags;
    for (fib6_info *s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings))
        if (s->fib6_nh->nh_common.nhc_dev == dev)
            s->fib6_nh->nh_common.nhc_flags |= flags;
}

// Marks all members, so that each is deleted as the walk reaches it, although the device test
// would not apply to those on other devices.
static void rt6_multipath_flush_mark(fib6_info *rt)
{
    rt->should_flush = 1;
    for (fib6_info *s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings))
        s->should_flush = 1;
}

// Returns -1 to delete the route, -2 to skip the rest of its sibling group, 0 to keep it.
static int fib6_ifdown(fib6_info *rt, void *p_arg)
{
    auto *arg = static_cast<sync_down_arg *>(p_arg);
    const net_device *dev = arg->dev;
    net *net = dev_net(arg->dev);
    if (rt == net->ipv6.fib6_null_entry || rt->nh)
        return 0;
    switch (arg->event) {
    case NETDEV_UNREGISTER:
        // When a device disappears its own routes go one by one; members on other devices stay.
        return rt->fib6_nh->nh_common.nhc_dev == dev ? -1 : 0;
    case NETDEV_DOWN:
        if (rt->should_flush)
            return -1;
        if (!rt->fib6_nsiblings)
            return rt->fib6_nh->nh_common.nhc_dev == dev ? -1 : 0;
        // A group that keeps a working member is not torn apart: the members on this device are
        // marked dead and lose their hash ranges. With paths on two devices and one going down,
        // the other takes over all flows.
        if (rt6_multipath_uses_dev(rt, dev)) {
            if (rt6_multipath_all_dead_or_on(rt, dev)) {
                rt6_multipath_flush_mark(rt);
                return -1;
            }
            rt6_multipath_nh_flags_set(rt, dev, RTNH_F_DEAD | RTNH_F_LINKDOWN);
            // The serial number is changed so that cached entries over the dead path fail their
            // check.
            fib6_update_sernum(net, rt);
            rt6_multipath_rebalance(rt);
        }
        return -2;
    case NETDEV_CHANGE:
        // Loss of carrier marks the nexthop but keeps the route. Local and anycast routes do not
        // depend on the link.
        if (rt->fib6_nh->nh_common.nhc_dev != dev || (rt->fib6_flags & (RTF_LOCAL | RTF_ANYCAST)))
            break;
        rt->fib6_nh->nh_common.nhc_flags |= RTNH_F_LINKDOWN;
        fib6_update_sernum(net, rt);
        rt6_multipath_rebalance(rt);
        break;
    }
    return 0;
}

// Applies a device event to all tables; the setting decides whether listeners are told about every
// deleted route.
void rt6_sync_down_dev(net_device *dev, unsigned long event)
{
    sync_down_arg arg = {dev, event};
    net *net = dev_net(dev);
    if (net->ipv6.sysctl.skip_notify_on_dev_down)
        fib6_clean_all_skip_notify(net, fib6_ifdown, &arg);
    else
        fib6_clean_all(net, fib6_ifdown, &arg);
}

// Order matters: the routes go first, so that no new entries for the device arise while the
// uncached ones are moved off it and the neighbours are dropped.
void rt6_disable_ip(net_device *dev, unsigned long event)
{
    rt6_sync_down_dev(dev, event);
    rt_flush_dev_uncached(&rt6_uncached_list, dev);
    if (neigh_table *tbl = nd_table())
        neigh_ifdown(tbl, dev);
}

// ---- "net/ipv6/route" ----------------------------------------------------------------------------

int ipv6_sysctl_rtcache_flush(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // The entry triggers an action and has no value to read.
    if (!write)
        return -EINVAL;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    struct net *net = static_cast<struct net *>(ctl->extra1);
    // The number just written is the age passed to the collection. Zero or less asks for a run
    // with age 0 that is not forced.
    int delay = net->ipv6.sysctl.flush_delay;
    fib6_run_gc(delay <= 0 ? 0 : unsigned(delay), net, delay > 0);
    return 0;
}

// Gives the data pointer and size of a setting in the initial namespace. The pointers are
// placeholders that ipv6_route_sysctl_init replaces in each copy.
#define V(field) &init_net.ipv6.sysctl.field, sizeof(init_net.ipv6.sysctl.field)
// ipv6_route_sysctl_init addresses these entries by position, so a new entry or a changed order
// must be followed there.
static const ctl_table ipv6_route_table_template[] = {
    {"max_size", V(ip6_rt_max_size), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_thresh", &ip6_dst_ops_template.gc_thresh, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"flush", V(flush_delay), 0200, ipv6_sysctl_rtcache_flush, nullptr, nullptr, nullptr},
    {"gc_min_interval", V(ip6_rt_gc_min_interval), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_timeout", V(ip6_rt_gc_timeout), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", V(ip6_rt_gc_interval), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_elasticity", V(ip6_rt_gc_elasticity), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", V(ip6_rt_mtu_expires), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"min_adv_mss", V(ip6_rt_min_advmss), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval_ms", V(ip6_rt_gc_min_interval), 0644, proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr},
    {"skip_notify_on_dev_down", V(skip_notify_on_dev_down), 0644, proc_dou8vec_minmax, nullptr, SYSCTL_ZERO,
     SYSCTL_ONE},
};
#undef V

size_t ipv6_route_sysctl_table_size(net *net)
{
    // Only "max_size" for a namespace of another user namespace.
    return net->owner_user_ns != &init_user_ns ? 1 : ARRAY_SIZE(ipv6_route_table_template);
}

// Makes a namespace's own copy of the table, which the caller must free, and points it at that
// namespace's values. Null if memory is short.
ctl_table *ipv6_route_sysctl_init(net *net)
{
    auto *table = static_cast<ctl_table *>(kmemdup(ipv6_route_table_template, sizeof ipv6_route_table_template,
                                                   GFP_KERNEL));
    if (!table)
        return nullptr;
    netns_sysctl_ipv6 &s = net->ipv6.sysctl;
    table[0].data = &s.ip6_rt_max_size;
    table[1].data = &net->ipv6.ip6_dst_ops.gc_thresh;
    table[2].data = &s.flush_delay;
    // ipv6_sysctl_rtcache_flush learns from this field which namespace to flush.
    table[2].extra1 = net;
    table[3].data = &s.ip6_rt_gc_min_interval;
    table[4].data = &s.ip6_rt_gc_timeout;
    table[5].data = &s.ip6_rt_gc_interval;
    table[6].data = &s.ip6_rt_gc_elasticity;
    table[7].data = &s.ip6_rt_mtu_expires;
    table[8].data = &s.ip6_rt_min_advmss;
    // The same field as entry 3: one shows it in seconds, this one in milliseconds.
    table[9].data = &s.ip6_rt_gc_min_interval;
    table[10].data = &s.skip_notify_on_dev_down;
    return table;
}

// ---- /proc/net/rt6_stats -------------------------------------------------------------------------

static int rt6_stats_seq_show(seq_file *seq, void *)
{
    struct net *net = static_cast<struct net *>(seq->private_);
    rt6_statistics *s = net->ipv6.rt6_stats;
    // Seven hexadecimal numbers in a fixed order that programs rely on: nodes, nodes with routes,
    // allocations, routes, clones, counted destination entries and discarded routes.
    seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes,
               unsigned(atomic_read(&s->fib_rt_alloc)), s->fib_rt_entries, s->fib_rt_cache,
               unsigned(dst_entries_get(&net->ipv6.ip6_dst_ops)), s->fib_discarded_routes);
    return 0;
}

// ---- per-namespace set-up ------------------------------------------------------------------------

static const u32 ip6_template_metrics[RTAX_MAX] = {};

// Gives a namespace its destination operations, the null route with its null entry, and the
// default settings. It must run before any table is set up, as lookups compare against the null
// entry.
static int ip6_route_net_init(net *net)
{
    // A copy and not a pointer, since dst_net_of finds the namespace by the address of its
    // operations. Fields of the template must therefore be set before the first namespace is
    // initialised.
    net->ipv6.ip6_dst_ops = ip6_dst_ops_template;
    net->ipv6.ip6_dst_ops.pcpuc_entries = 0;

    fib6_info *null = fib6_info_alloc(GFP_KERNEL, true);
    if (!null)
        return -ENOMEM;
    null->fib6_flags = RTF_REJECT | RTF_NONEXTHOP;
    null->fib6_protocol = RTPROT_KERNEL;
    // The largest number is the lowest preference, so any real route comes first.
    null->fib6_metric = 0xffffffff;
    null->fib6_type = RTN_UNREACHABLE;
    null->fib6_nh->nh_common.nhc_family = AF_INET6_FAMILY;
    // The device is entered without a reference. It may still be missing at this point, and
    // ip6_route_dev_notify supplies it later.
    null->fib6_nh->nh_common.nhc_dev = net->loopback_dev;
    net->ipv6.fib6_null_entry = null;

    // Allocated directly and not through dst_alloc, so all the fields that the destination core
    // needs are set by hand.
    auto *rt = static_cast<rt6_info *>(kzalloc(sizeof(rt6_info), GFP_KERNEL));
    if (!rt) {
        kfree(null);
        net->ipv6.fib6_null_entry = nullptr;
        return -ENOMEM;
    }
    rt->dst.ops = &net->ipv6.ip6_dst_ops;
    rt->dst.dev = net->loopback_dev;
    rt->dst.error = short(-ENETUNREACH);
    rt->dst.input = ip6_pkt_discard;
    rt->dst.output = ip6_pkt_discard_out;
    // Together with the missing origin, the forced check makes every holder look again, so a route
    // that appears later is found.
    rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
    rt->dst.flags = DST_NOCOUNT;
    // The namespace itself holds this first reference; lookups add and drop their own, and the
    // count does not reach zero in between.
    rcuref_init(&rt->dst.__rcuref, 1);
    dst_init_metrics(&rt->dst, ip6_template_metrics, true);
    INIT_LIST_HEAD(&rt->dst.rt_uncached);
    rt->rt6i_flags = RTF_REJECT | RTF_NONEXTHOP;
    if (net->loopback_dev)
        rt->rt6i_idev = in6_dev_get(net->loopback_dev);
    net->ipv6.ip6_null_entry = rt;

    netns_sysctl_ipv6 &s = net->ipv6.sysctl;
    s.flush_delay = 0;
    s.ip6_rt_max_size = 0x7fffffff;
    // Times are kept in ticks: half a second between collections, 60 seconds until an idle clone
    // is dropped, 30 seconds between timer runs.
    s.ip6_rt_gc_min_interval = int(HZ / 2);
    s.ip6_rt_gc_timeout = int(60 * HZ);
    s.ip6_rt_gc_interval = int(30 * HZ);
    s.ip6_rt_gc_elasticity = 9;
    s.ip6_rt_mtu_expires = int(10 * 60 * HZ);
    s.ip6_rt_min_advmss = 1220;
    s.skip_notify_on_dev_down = 0;
    atomic_set(&net->ipv6.ip6_rt_gc_expire, int(30 * HZ));
    return 0;
}

// Frees the two null records. Nothing may look up routes in the namespace any more, and no entry
// may point at them.
static void ip6_route_net_exit(net *net)
{
    kfree(net->ipv6.fib6_null_entry);
    net->ipv6.fib6_null_entry = nullptr;
    if (rt6_info *rt = net->ipv6.ip6_null_entry) {
        if (rt->rt6i_idev)
            in6_dev_put(rt->rt6i_idev);
        kfree(rt);
    }
    net->ipv6.ip6_null_entry = nullptr;
}

// Creates the files under /proc. A separate step, so that they appear only after fib6_init has set
// up the tables they read.
static int ip6_route_net_init_late(net *net)
{
    if (!proc_create_seq_private("ipv6_route", 0444, net->proc_net, &ipv6_route_seq_ops,
                                 unsigned(ipv6_route_iter_size()), net))
        return -ENOMEM;
    if (!proc_create_single_data("rt6_stats", 0444, net->proc_net, rt6_stats_seq_show, net)) {
        remove_proc_entry("ipv6_route", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

static void ip6_route_net_exit_late(net *net)
{
    remove_proc_entry("ipv6_route", net->proc_net);
    remove_proc_entry("rt6_stats", net->proc_net);
}

// Creates the store of per-address peer data for the namespace.
static int ipv6_inetpeer_init(net *net)
{
    auto *bp = static_cast<inet_peer_base *>(kmalloc(sizeof(inet_peer_base), GFP_KERNEL));
    if (!bp)
        return -ENOMEM;
    inet_peer_base_init(bp);
    net->ipv6.peers = bp;
    return 0;
}

static void ipv6_inetpeer_exit(net *net)
{
    inet_peer_base *bp = net->ipv6.peers;
    // The pointer is cleared first, so nobody finds the store while its tree is being taken down.
    net->ipv6.peers = nullptr;
    inetpeer_invalidate_tree(bp);
    kfree(bp);
}

// Registered first by ip6_route_init, because the tables need the null entries made here.
static constinit pernet_operations ip6_route_net_ops = {
    .list = {},
    .init = ip6_route_net_init,
    .pre_exit = nullptr,
    .exit = ip6_route_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

static constinit pernet_operations ipv6_inetpeer_ops = {
    .list = {},
    .init = ipv6_inetpeer_init,
    .pre_exit = nullptr,
    .exit = ipv6_inetpeer_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Registered after the tables exist, and removed before them.
static constinit pernet_operations ip6_route_net_late_ops = {
    .list = {},
    .init = ip6_route_net_init_late,
    .pre_exit = nullptr,
    .exit = ip6_route_net_exit_late,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Ties the null entries to their namespace's loopback device, which is registered later than the
// namespace is initialised. Other devices are ignored.
static int ip6_route_dev_notify(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    net *net = dev_net(dev);
    if (!(dev->flags & IFF_LOOPBACK))
        return notifier_ok;
    if (event == NETDEV_REGISTER) {
        net->ipv6.fib6_null_entry->fib6_nh->nh_common.nhc_dev = dev;
        net->ipv6.ip6_null_entry->dst.dev = dev;
        net->ipv6.ip6_null_entry->rt6i_idev = in6_dev_get(dev);
    } else if (event == NETDEV_UNREGISTER && dev->reg_state != NETREG_UNREGISTERED) {
        // Only the first time: the device may be announced again while it goes.
        if (inet6_dev *idev = net->ipv6.ip6_null_entry->rt6i_idev) {
            // The pointer is cleared before the reference is dropped, and a second announcement
            // finds null and does nothing.
            net->ipv6.ip6_null_entry->rt6i_idev = nullptr;
            in6_dev_put(idev);
        }
    }
    return notifier_ok;
}

static notifier_block ip6_route_dev_notifier = {ip6_route_dev_notify, nullptr, 0};

// Does by hand for the initial namespace what the notifier does for the others, for a loopback
// device that exists already. The device state is taken only if it is not there yet, so the
// reference is not doubled.
void ip6_route_init_special_entries()
{
    net_device *lo = init_net.loopback_dev;
    if (!lo)
        return;
    init_net.ipv6.fib6_null_entry->fib6_nh->nh_common.nhc_dev = lo;
    init_net.ipv6.ip6_null_entry->dst.dev = lo;
    if (!init_net.ipv6.ip6_null_entry->rt6i_idev)
        init_net.ipv6.ip6_null_entry->rt6i_idev = in6_dev_get(lo);
}

static kmem_cache *ip6_dst_cache;

// Starts IPv6 routing. Each step needs the ones before it, and a failure undoes the completed
// steps in reverse order through the labels below.
int ip6_route_init()
{
    ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(rt6_info), 0, SLABF_HWCACHE_ALIGN, nullptr);
    if (!ip6_dst_cache)
        return -ENOMEM;
    // Has to happen before the first registration below: each namespace copies the template, and a
    // copy made earlier would have no cache to allocate from.
    ip6_dst_ops_template.kmem_cachep = ip6_dst_cache;
    ip6_dst_ops_template.pcpuc_entries = 0;
    ip6_dst_blackhole_ops.kmem_cachep = ip6_dst_cache;
    // Ready before any lookup can add an entry to it.
    dst_uncached_list_init(&rt6_uncached_list);

    int ret = register_pernet_subsys(&ip6_route_net_ops);
    if (ret)
        goto out_kmem_cache;
    ret = register_pernet_subsys(&ipv6_inetpeer_ops);
    if (ret)
        goto out_register_subsys;
    // Sets up the tables, which refer to the null route from the first registration.
    ret = fib6_init();
    if (ret)
        goto out_register_inetpeer;
    ret = register_pernet_subsys(&ip6_route_net_late_ops);
    if (ret)
        goto out_fib6_init;
    ret = register_netdevice_notifier(&ip6_route_dev_notifier);
    if (ret)
        goto out_register_late_subsys;
    // Netlink requests are accepted last among the registrations, when tables, files and notifier
    // can serve them.
    ret = ip6_route_rtnl_register();
    if (ret)
        goto out_register_notifier;
    ip6_route_init_special_entries();
    return 0;

out_register_notifier:
    unregister_netdevice_notifier(&ip6_route_dev_notifier);

out_register_late_subsys:
    rtnl_unregister_all(AF_INET6_FAMILY);
    unregister_pernet_subsys(&ip6_route_net_late_ops);
out_fib6_init:
    fib6_gc_cleanup();
out_register_inetpeer:
    unregister_pernet_subsys(&ipv6_inetpeer_ops);
out_register_subsys:
    unregister_pernet_subsys(&ip6_route_net_ops);
out_kmem_cache:
    kmem_cache_destroy(ip6_dst_cache);
    ip6_dst_cache = nullptr;
    return ret;
}

// Reverse of ip6_route_init. The notifier goes first, as it uses the null entries of the
// namespaces.
void ip6_route_cleanup()
{
    unregister_netdevice_notifier(&ip6_route_dev_notifier);
    unregister_pernet_subsys(&ip6_route_net_late_ops);
    rtnl_unregister_all(AF_INET6_FAMILY);
    fib6_gc_cleanup();
    unregister_pernet_subsys(&ipv6_inetpeer_ops);
    unregister_pernet_subsys(&ip6_route_net_ops);
    // Comes last: entries allocated from this cache may exist until the namespaces have been
    // cleared.
    kmem_cache_destroy(ip6_dst_cache);
    ip6_dst_cache = nullptr;
}

} // namespace vorel
