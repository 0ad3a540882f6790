// IPv4 routing of packets.  Every received packet gets an input route and every sent packet an
// output route: an rtable made from a FIB lookup and cached on the nexthop that produced it
// (one input slot, one output slot), or on the nexthop exception of its destination, which
// holds what was learned about that destination alone (a smaller path MTU, a redirect
// gateway).  A cached route stays usable while its namespace's route generation is unchanged;
// routes that could not be cached sit on the uncached list, from which an unregistering device
// takes its routes to the blackhole device.  Also here: error routes and their rate limit,
// sending redirects, the route-get request, the route sysctls and the rt_cache proc files.
// Addresses hold the bytes as on the wire (network order).
#include <vorel/route.h>
#include <vorel/igmp.h>

#include <uapi/vorel/if.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/inetdevice.h>
#include <vorel/inetpeer.h>
#include <vorel/ip_fib.h>
#include <vorel/jiffies.h>
#include <vorel/neighbour.h>
#include <vorel/netevent.h>
#include <vorel/cred.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/seq_file.h>
#include <vorel/siphash.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>

#include <vorel/icmp.h>
#include <vorel/inet.h>
#include <vorel/ip.h>

namespace vorel {

// ---- address classes (network order) ----

static inline u32 h(u32 a) { return be32_to_cpu(be32{a}); }
// Inverse of h(): turns a host-order constant into the wire-order word that the address tests
// compare against. 0x7f000001 ends up in memory as the bytes 7f 00 00 01 whatever the machine's
// byte order.
static inline u32 n_of(u32 host) { return cpu_to_be32(host).raw; }
static const u32 LOOPBACK_ADDR = n_of(0x7f000001);

// Already in wire order, so it is compared with skb->protocol directly and no packet field has to
// be swapped.
constexpr be16 RT_ETH_P_IP = cpu_to_be16(0x0800);

// Drop reasons of the input path.
constexpr drop_reason DR_IP_INVALID_SOURCE = 88, DR_IP_LOCALNET = 89, DR_IP_INVALID_DEST = 90,
                      DR_ARP_PVLAN_DISABLE = 116;

// The IPv4 header fields this file reads from a packet's network header.
static inline u8 iph_tos(const u8 *iph) { return iph[1]; }
static inline u8 iph_protocol(const u8 *iph) { return iph[9]; }
// Copied bytewise because the header need not be aligned for a 32-bit load. The result stays in
// wire order, as do the addresses in flowi4 and rt_gw4; h() is needed before doing arithmetic on
// it.
static inline u32 iph_saddr(const u8 *iph) { u32 v; memcpy(&v, iph + 12, 4); return v; }
static inline u32 iph_daddr(const u8 *iph) { u32 v; memcpy(&v, iph + 16, 4); return v; }


// ---- the global settings ----

constinit int ip_rt_gc_thresh = -1;
constinit int ip_rt_max_size = 2147483647;
constinit int ip_rt_gc_min_interval = int(HZ / 2);
constinit int ip_rt_gc_timeout = int(300 * HZ);
constinit int ip_rt_gc_interval = int(60 * HZ);
// Jiffies. This is the base of the doubling wait between redirects to one sender in
// ip_rt_send_redirect: with HZ at 1000 it is 20, so the waits are 40, 80, 160 and so on.
constinit int ip_rt_redirect_load = int(HZ / 50);
constinit int ip_rt_redirect_number = 9;
// Ten doublings of the base load: with HZ at 1000, 20 << 10 = 20480 jiffies, about 20 seconds. It
// has to stay above the longest wait between two redirects (20 << 8 = 5120), or the count would be
// reset in the middle of the backoff.
constinit int ip_rt_redirect_silence = int((HZ / 50) << (9 + 1));
// Cost and burst are both in jiffies because ip_error earns one token per jiffy. At these values a
// sender that was quiet for five seconds can get five errors in a row, and after that one per
// second.
constinit int ip_rt_error_cost = int(HZ);
constinit int ip_rt_error_burst = int(5 * HZ);
constinit int ip_rt_gc_elasticity = 8;

// ---- statistics ----

struct rt_cache_stat {
    unsigned int in_slow_tot, in_slow_mc, in_no_route, in_brd, in_martian_dst, in_martian_src, out_slow_tot,
        out_slow_mc;
};
static rt_cache_stat rt_cache_stats; // one CPU

// A separate load and store, not an atomic add, so it counts exactly only as long as two
// increments of one field cannot interleave. WRITE_ONCE keeps the store whole for whoever prints
// the counters.
#define RT_CACHE_STAT_INC(field) (WRITE_ONCE(rt_cache_stats.field, rt_cache_stats.field + 1))

// ---- operations ----

static dst_entry *ipv4_dst_check_op(dst_entry *dst, u32 cookie);
static unsigned int ipv4_mtu_op(const dst_entry *dst);
static u32 *ipv4_cow_metrics(dst_entry *dst, unsigned long old);
static void ipv4_dst_destroy(dst_entry *dst);
static void ipv4_negative_advice(sock *sk, dst_entry *dst);
static void ipv4_link_failure(skbuff *skb);
static void ip_rt_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
static void ip_do_redirect(dst_entry *dst, sock *sk, skbuff *skb);
static neighbour *ipv4_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr);
static void ipv4_confirm_neigh(const dst_entry *dst, const void *daddr);
static int rt_local_out(net *net, sock *sk, skbuff *skb);

// The cache pointer and gc_thresh are filled in by ip_rt_init, so no route can be allocated before
// that has run. There is no gc callback: a route goes away when its last reference is dropped, not
// by a sweep.
dst_ops ipv4_dst_ops = {
    .family = 2,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ipv4_dst_check_op,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_mtu_op,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = ipv4_dst_destroy,
    .ifdown = nullptr,
    .negative_advice = ipv4_negative_advice,
    .link_failure = ipv4_link_failure,
    .update_pmtu = ip_rt_update_pmtu,
    .redirect = ip_do_redirect,
    .local_out = rt_local_out,
    .neigh_lookup = ipv4_neigh_lookup,
    .confirm_neigh = ipv4_confirm_neigh,
    .kmem_cachep = nullptr,
    .pcpuc_entries = 0,
};

// No destroy callback: ipv4_blackhole_route takes no metrics reference and puts nothing on the
// uncached list, so there is nothing for ipv4_dst_destroy to undo. Changing that function to do
// either would need a callback here.
static dst_ops ipv4_dst_blackhole_ops = {
    .family = 2,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = dst_blackhole_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_blackhole_cow_metrics,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ipv4_neigh_lookup,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = 0,
};

// ---- the packet path's entry points ----

// The output function of input routes: such a route never sends.
static int ip_rt_bug(net *, sock *, skbuff *skb)
{
    // The packet is consumed here and 0 is returned, so the caller must not touch or free it
    // again.
    kfree_skb(skb);
    WARN_ON(1);
    return 0;
}

// The packet path's entry points the routes send and deliver through.
static int rt_local_out(net *net, sock *sk, skbuff *skb) { return __ip_local_out(net, sk, skb); }
static constexpr int (*rt_output_fn)(net *, sock *, skbuff *) = ip_output;
static constexpr int (*rt_mc_output_fn)(net *, sock *, skbuff *) = ip_mc_output;
static constexpr int (*rt_local_deliver_fn)(skbuff *) = ip_local_deliver;
static void rt_icmp_send(skbuff *skb, int type, int code, u32 info) { icmp_send(skb, type, code, info); }
// The mark lives in the packet's control block and not in the route, because a cached route is
// shared by packets of different senders and only some of them deserve a redirect.
static void rt_set_doredirect(skbuff *skb) { IPCB(skb)->flags |= IPSKB_DOREDIRECT; }
static bool rt_doredirect(const skbuff *skb) { return IPCB(skb)->flags & IPSKB_DOREDIRECT; }

// ---- the route cache ----

static kmem_cache *rtable_cachep;
static uncached_list rt_uncached_list;

// The generation was copied into the route when it was allocated. Comparing it with the
// namespace's present one lets a single increment outdate all earlier routes without finding them.
static bool rt_is_expired(const rtable *rth) { return rth->rt_genid != rt_genid_ipv4(dev_net(rth->dst.dev)); }

// Frees nothing and walks nothing. Routes made before the increment fail rt_cache_valid and
// ipv4_dst_check from now on, so the slots get replaced on next use and holders look up again.
void rt_cache_flush(net *n) { atomic_inc(&n->ipv4.rt_genid); }

// Takes the content of a cache slot as it is, an empty one included. A route fails when it was
// marked for replacement (its obsolete value is no longer DST_OBSOLETE_FORCE_CHK) or when its
// generation has passed.
bool rt_cache_valid(const rtable *rt)
{
    return rt && READ_ONCE(rt->dst.obsolete) == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

// __mkroute_output may cache a route to a group that is not joined, and such a route lacks
// RTCF_LOCAL. After a change of membership it would still skip the local copy, so the whole
// namespace's routes are outdated.
void ip_rt_multicast_event(in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

// For routes that no slot refers to, or that were pushed out of one while still held. Without the
// list an unregistering device could not find them and they would keep it in use.
static void rt_add_uncached(rtable *rt) { rt_add_uncached_list(&rt_uncached_list, &rt->dst); }

void rt_flush_dev(net_device *dev) { rt_flush_dev_uncached(&rt_uncached_list, dev); }

// The route starts with DST_OBSOLETE_FORCE_CHK, which makes holders ask ipv4_dst_check before
// reuse. Output defaults to ip_output; input is set only for RTCF_LOCAL, so a caller making a
// forwarding or error route must set dst.input itself. The reference from the allocation belongs
// to the caller, and a cache slot takes another one for itself. Returns null when the allocation
// fails.
rtable *rt_dst_alloc(net_device *dev, unsigned int flags, u16 type, bool noxfrm)
{
    auto *rt = reinterpret_cast<rtable *>(dst_alloc(&ipv4_dst_ops, dev, DST_OBSOLETE_FORCE_CHK, noxfrm ? DST_NOXFRM : 0));
    if (!rt)
        return nullptr;
    rt->rt_genid = rt_genid_ipv4(dev_net(dev));
    rt->rt_flags = flags;
    rt->rt_type = type;
    rt->rt_is_input = 0;
    rt->rt_iif = 0;
    rt->rt_pmtu = 0;
    rt->rt_mtu_locked = 0;
    rt->rt_uses_gateway = 0;
    rt->rt_gw_family = 0;
    memset(rt->rt_gw6, 0, 16);
    rt->dst.output = rt_output_fn;
    if (flags & RTCF_LOCAL)
        rt->dst.input = rt_local_deliver_fn;
    return rt;
}

// The copy is in no slot and on no list, so placing it is up to the caller. Its generation is read
// from the new device's namespace instead of copied, because rt_is_expired compares it with that
// namespace's counter.
rtable *rt_dst_clone(net_device *dev, rtable *rt)
{
    auto *n = reinterpret_cast<rtable *>(dst_alloc(&ipv4_dst_ops, dev, DST_OBSOLETE_FORCE_CHK, rt->dst.flags));
    if (!n)
        return nullptr;
    n->rt_genid = rt_genid_ipv4(dev_net(dev));
    n->rt_flags = rt->rt_flags;
    n->rt_type = rt->rt_type;
    n->rt_is_input = rt->rt_is_input;
    n->rt_iif = rt->rt_iif;
    n->rt_pmtu = rt->rt_pmtu;
    n->rt_mtu_locked = rt->rt_mtu_locked;
    n->rt_gw_family = rt->rt_gw_family;
    memcpy(n->rt_gw6, rt->rt_gw6, 16);
    n->rt_uses_gateway = rt->rt_uses_gateway;
    n->dst.input = rt->dst.input;
    n->dst.output = rt->dst.output;
    n->dst.error = rt->dst.error;
    n->dst.lastuse = jiffies;
    n->dst.lwtstate = rt->dst.lwtstate;
    return n;
}

static dst_entry *ipv4_dst_check_op(dst_entry *dst, u32 cookie) { return ipv4_dst_check(dst, cookie); }

// Null tells the holder to drop the route and look up again; the cookie is not used. The test is
// the one of rt_cache_valid, split up because the pointer cannot be null here.
dst_entry *ipv4_dst_check(dst_entry *dst, u32)
{
    rtable *rt = dst_rtable(dst);
    if (READ_ONCE(dst->obsolete) != DST_OBSOLETE_FORCE_CHK || rt_is_expired(rt))
        return nullptr;
    return dst;
}

// Nothing writes metrics through an IPv4 route: a learned MTU goes into rt_pmtu and the shared
// metrics block stays as it is. A call is therefore reported, and null refuses the writable copy.
static u32 *ipv4_cow_metrics(dst_entry *, unsigned long)
{
    WARN_ON(1);
    return nullptr;
}

static void ipv4_dst_destroy(dst_entry *dst)
{
    // _metrics is a pointer with flag bits in it, so it must go through __dst_metrics_ptr before
    // use. The refcounted flag is set by rt_set_nexthop along with its extra reference; that
    // reference is dropped here, and the last one frees the block.
    unsigned long m = dst->_metrics;
    if (m & DST_METRICS_REFCOUNTED) {
        auto *p = reinterpret_cast<dst_metrics *>(__dst_metrics_ptr(m));
        if (refcount_dec_and_test(&p->refcnt))
            kfree(p);
    }
    rt_del_uncached_list(dst);
}

// The MTU a packet of the route meets.
unsigned int ipv4_mtu(const dst_entry *dst)
{
    // Three sources in order: the learned path MTU while it has not expired, the route's MTU
    // metric, the device's MTU. With rt_pmtu 1400 and its expiry ahead the answer is 1400; once
    // that has passed, and with no metric set, a device of 1500 gives 1500.
    const rtable *rt = dst_rtable(dst);
    unsigned int mtu = rt->rt_pmtu;
    if (!mtu || time_after_eq(jiffies, READ_ONCE(rt->dst.expires)))
        mtu = dst_metric_raw(dst, RTAX_MTU);
    // 65535 is the largest total length an IPv4 header can state, so a bigger metric or device MTU
    // is cut to it.
    if (mtu)
        return mtu < 65535 ? mtu : 65535;
    mtu = READ_ONCE(dst->dev->mtu);
    // Metric number 1 is the word of lock bits, the same one that is addressed as metrics[0]
    // elsewhere; bit RTAX_MTU means the MTU must not be adapted.
    bool locked = rt->rt_mtu_locked || (dst_metric_raw(dst, 1) & (1u << RTAX_MTU));
    // With a locked MTU and a gateway the path beyond the link cannot be probed, so a device of
    // 9000 yields 576. A learned value or an MTU metric has already returned above and is not cut
    // to this.
    if (locked && rt->rt_uses_gateway && mtu > 576)
        mtu = 576;
    return mtu < 65535 ? mtu : 65535;
}
static unsigned int ipv4_mtu_op(const dst_entry *dst) { return ipv4_mtu(dst); }

// Room for 20 bytes of IP and 20 of TCP header is taken off: MTU 1500 gives 1460. An MTU of 40 or
// less counts as 0 instead of wrapping around, and the namespace minimum then lifts it. The cap
// 65495 is 65535 - 40.
unsigned int ipv4_default_advmss(const dst_entry *dst)
{
    net *n = dev_net(dst->dev);
    unsigned int header_size = 40;
    unsigned int mtu = dst_mtu(dst);
    unsigned int advmss = mtu > header_size ? mtu - header_size : 0;
    unsigned int minmss = unsigned(READ_ONCE(n->ipv4.ip_rt_min_advmss));
    if (advmss < minmss)
        advmss = minmss;
    return advmss < 65495 ? advmss : 65495;
}

// Called when the socket has reason to doubt its route. The route is let go if it is obsolete,
// came from a redirect or carries an expiry, since a new lookup may then give something different;
// an ordinary route is kept.
static void ipv4_negative_advice(sock *sk, dst_entry *dst)
{
    rtable *rt = dst_rtable(dst);
    if (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || dst->expires)
        sk_dst_reset(sk);
}

// The ICMP error quotes the packet's IP header, so it is sent only if 20 bytes of header are
// present, the version is 4 and the header length is at least five words. The route is expired in
// either case.
static void ipv4_link_failure(skbuff *skb)
{
    u8 *iph = skb_network_header(skb);
    if (skb->len >= unsigned(skb_network_offset(skb)) + 20 && (iph[0] >> 4) == 4 && (iph[0] & 0xf) >= 5)
        rt_icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
    if (dst_entry *dst = skb_dst(skb)) {
        // An expiry of 0 means none, so a jiffies value of 0 is replaced by 1. The expiry is only
        // ever moved earlier here, which makes ipv4_mtu stop using the learned MTU at once.
        unsigned long now = jiffies ? jiffies : 1;
        if (!dst->expires || time_after(dst->expires, now))
            WRITE_ONCE(dst->expires, now);
    }
}

// May be null while no ARP table is registered, so callers test the result before using it.
static neigh_table *rt_arp_table() { return READ_ONCE(neigh_tables[NEIGH_ARP_TABLE]); }

// The next hop is the route's gateway if it has one (family 2 in rt_gw4, 10 in rt_gw6), else the
// packet's destination, else daddr. The result carries a reference the caller must release. It can
// be null, and a failed creation may come back as an error pointer.
static neighbour *ipv4_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr)
{
    const rtable *rt = dst_rtable(dst);
    net_device *dev = dst->dev;
    neigh_table *tbl = rt->rt_gw_family == 10 ? READ_ONCE(neigh_tables[NEIGH_ND_TABLE]) : rt_arp_table();
    if (!tbl)
        return nullptr;
    const void *key;
    u32 k4 = 0;
    if (rt->rt_gw_family == 10) {
        key = rt->rt_gw6;
    } else {
        if (rt->rt_gw_family == 2)
            k4 = rt->rt_gw4;
        else if (skb)
            k4 = iph_daddr(skb_network_header(skb));
        else if (daddr)
            memcpy(&k4, daddr, 4);
        if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
            k4 = 0;
        key = &k4;
    }
    // The lookup takes no reference, so the entry is held by RCU until the count is raised. A
    // count already at zero belongs to an entry on its way to being freed, and null is returned
    // for it. A created entry comes with its reference (the true argument).
    rcu_read_lock();
    neighbour *n = __neigh_lookup_noref(tbl, key, dev);
    if (!n) {
        n = __neigh_create(tbl, key, dev, true);
    } else if (!refcount_inc_not_zero(&n->refcnt)) {
        n = nullptr;
    }
    rcu_read_unlock();
    return n;
}

// Records proof that the next hop is reachable. It touches an existing entry only and creates
// none, and it works out the key as ipv4_neigh_lookup does, because a different key would refresh
// the wrong entry or none.
static void ipv4_confirm_neigh(const dst_entry *dst, const void *daddr)
{
    const rtable *rt = dst_rtable(dst);
    neigh_table *tbl = rt->rt_gw_family == 10 ? READ_ONCE(neigh_tables[NEIGH_ND_TABLE]) : rt_arp_table();
    if (!tbl)
        return;
    const void *key;
    u32 k4 = 0;
    if (rt->rt_gw_family == 10) {
        key = rt->rt_gw6;
    } else if (rt->rt_gw_family == 2) {
        k4 = rt->rt_gw4;
        key = &k4;
    } else {
        // Without a gateway the destination itself is the neighbour. Multicast, broadcast and
        // local destinations have no single neighbour to confirm.
        if (!daddr || (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST | RTCF_LOCAL)))
            return;
        memcpy(&k4, daddr, 4);
        key = &k4;
    }
    net_device *dev = dst->dev;
    if (rt->rt_gw_family != 10 && (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)))
        k4 = 0;
    rcu_read_lock();
    if (neighbour *n = __neigh_lookup_noref(tbl, key, dev)) {
        unsigned long now = jiffies;
        // Stores only on a change, so a stream of confirmations within one jiffy does not keep
        // dirtying the entry's cache line.
        if (READ_ONCE(n->confirmed) != now)
            WRITE_ONCE(n->confirmed, now);
    }
    rcu_read_unlock();
}

// Replaces a route by one that discards packets in both directions but keeps its descriptive
// fields. The caller's reference to dst_orig is consumed on success and on failure alike, so it
// must not be released again. A failed allocation yields an error pointer, not null.
dst_entry *ipv4_blackhole_route(net *n, dst_entry *dst_orig)
{
    rtable *ort = dst_rtable(dst_orig);
    // Allocated without a device and already dead, so it is never taken for a usable cached route.
    // The loopback device is attached and held by hand below, which leaves the original route's
    // device free to go.
    auto *rt = reinterpret_cast<rtable *>(dst_alloc(&ipv4_dst_blackhole_ops, nullptr, DST_OBSOLETE_DEAD, 0));
    dst_entry *result;
    if (rt) {
        dst_entry *d = &rt->dst;
        d->__use = 1;
        d->input = dst_discard;
        d->output = dst_discard_out;
        d->dev = n->loopback_dev;
        if (d->dev)
            dev_hold(d->dev);
        rt->rt_is_input = ort->rt_is_input;
        rt->rt_iif = ort->rt_iif;
        rt->rt_pmtu = ort->rt_pmtu;
        rt->rt_mtu_locked = ort->rt_mtu_locked;
        rt->rt_genid = rt_genid_ipv4(n);
        rt->rt_flags = ort->rt_flags;
        rt->rt_type = ort->rt_type;
        rt->rt_uses_gateway = ort->rt_uses_gateway;
        rt->rt_gw_family = ort->rt_gw_family;
        memcpy(rt->rt_gw6, ort->rt_gw6, 16);
        result = d;
    } else {
        result = static_cast<dst_entry *>(ERR_PTR(-ENOMEM));
    }
    dst_release(dst_orig);
    return result;
}

// ---- nexthop exceptions ----

static DEFINE_SPINLOCK(fnhe_lock);
// Filled with random bytes at the first hash. It must not change afterwards: exceptions already
// stored would sit in buckets where a lookup with the new key does not search.
static siphash_key_t fnhe_hash_key;
static bool fnhe_hash_key_ready;

// Maps a destination to a bucket. The 64-bit keyed hash is folded into 32 bits by multiplying, and
// the top FNHE_HASH_SHIFT bits are the index, as the high bits of a product are the best mixed
// ones.
static u32 fnhe_hashfun(u32 daddr)
{
    if (!READ_ONCE(fnhe_hash_key_ready)) {
        get_random_bytes(&fnhe_hash_key, sizeof(fnhe_hash_key));
        WRITE_ONCE(fnhe_hash_key_ready, true);
    }
    u64 hval = siphash_1u32(daddr, &fnhe_hash_key);
    u32 v = (u32(hval >> 32) * 0x61c88647u) ^ u32(hval);
    return (v * 0x61c88647u) >> (32 - FNHE_HASH_SHIFT);
}

// The slot is emptied before the reference is dropped, so a new reader finds null and not a route
// about to go. dst_dev_put detaches the route from its device, and those who still hold the route
// can release it later.
static void rt_release_slot(rtable **slot)
{
    rtable *rt = rcu_dereference(*slot);
    rcu_assign_pointer(*slot, nullptr);
    if (rt) {
        dst_dev_put(&rt->dst);
        dst_release(&rt->dst);
    }
}

static void fnhe_flush_routes(fib_nh_exception *fnhe)
{
    rt_release_slot(&fnhe->fnhe_rth_input);
    rt_release_slot(&fnhe->fnhe_rth_output);
}

static void fnhe_free_rcu(rcu_head *head) { kfree(container_of(head, fib_nh_exception, rcu)); }

// Unlinks an exception from its chain and frees it after a grace period (the lock held).
static void fnhe_remove(fib_nh_exception **fnhe_p, fib_nh_exception *fnhe)
{
    // The order matters. The entry leaves the chain but keeps its own fnhe_next, so a reader
    // standing on it can walk on. Its address is then zeroed, which makes rt_bind_exception refuse
    // an entry it found before the removal; otherwise a route would be cached where nobody
    // releases it. The memory goes only after the readers are done.
    rcu_assign_pointer(*fnhe_p, rcu_dereference(fnhe->fnhe_next));
    WRITE_ONCE(fnhe->fnhe_daddr, 0);
    fnhe_flush_routes(fnhe);
    call_rcu(&fnhe->rcu, fnhe_free_rcu);
}

// The chain is singly linked, so the scan remembers the link that points at the oldest entry as
// well as the entry. With stamps 300, 100, 200 the middle one is unlinked through the first one's
// fnhe_next. time_before keeps the comparison right when jiffies wraps.
static void fnhe_remove_oldest(fnhe_hash_bucket *hash)
{
    fib_nh_exception **fnhe_p, **oldest_p = nullptr, *oldest = nullptr;
    for (fnhe_p = &hash->chain;; fnhe_p = &(*fnhe_p)->fnhe_next) {
        fib_nh_exception *fnhe = *fnhe_p;
        if (!fnhe)
            break;
        if (!oldest || time_before(fnhe->fnhe_stamp, oldest->fnhe_stamp)) {
            oldest = fnhe;
            oldest_p = fnhe_p;
        }
    }
    if (oldest)
        fnhe_remove(oldest_p, oldest);
}

// Copies what was learned into a route, with fnhe_lock held by the callers. A gateway of 0 means
// no redirect was learned, and the route then keeps the gateway of its nexthop.
static void fill_route_from_fnhe(rtable *rt, fib_nh_exception *fnhe)
{
    rt->rt_pmtu = fnhe->fnhe_pmtu;
    rt->rt_mtu_locked = fnhe->fnhe_mtu_locked;
    rt->dst.expires = fnhe->fnhe_expires;
    if (fnhe->fnhe_gw) {
        rt->rt_flags |= RTCF_REDIRECTED;
        rt->rt_uses_gateway = 1;
        rt->rt_gw_family = 2;
        rt->rt_gw4 = fnhe->fnhe_gw;
    }
}

// The device under a nexthop changed its MTU from orig to mtu: a locked exception takes the new
// MTU and is unlocked once the new MTU is not above its own; an unlocked one takes it when it is
// smaller than its own or its own was the device's old MTU.
void fib_nhc_update_mtu(fib_nh_common *nhc, u32 mtu, u32 orig)
{
    spin_lock_bh(&fnhe_lock);
    fnhe_hash_bucket *bucket = nhc->nhc_exceptions; // written only under fnhe_lock
    if (bucket) {
        for (unsigned int i = 0; i < FNHE_HASH_SIZE; i++) {
            for (fib_nh_exception *fnhe = bucket[i].chain; fnhe; fnhe = fnhe->fnhe_next) {
                // A locked entry at 552 takes a new device MTU of 500 and is unlocked, since the
                // link itself now explains the size; a new MTU of 1400 leaves it as it was.
                if (fnhe->fnhe_mtu_locked) {
                    if (mtu <= fnhe->fnhe_pmtu) {
                        WRITE_ONCE(fnhe->fnhe_pmtu, mtu);
                        WRITE_ONCE(fnhe->fnhe_mtu_locked, false);
                    }
                } else if (mtu < fnhe->fnhe_pmtu || orig == fnhe->fnhe_pmtu) {
                    // An entry of 1500 on a device going from 1500 to 9000 follows to 9000,
                    // because the device was its limit. An entry of 1400 stays, because its limit
                    // lies further along the path.
                    WRITE_ONCE(fnhe->fnhe_pmtu, mtu);
                }
            }
        }
    }
    spin_unlock_bh(&fnhe_lock);
}

// Stores what was learned about one destination. A gw or pmtu of 0 means nothing new, so a
// redirect keeps the known MTU and an MTU report keeps the known gateway. When memory runs out the
// news is dropped silently, and packets go on as before.
static void update_or_create_fnhe(fib_nh_common *nhc, u32 daddr, u32 gw, u32 pmtu, bool lock, unsigned long expires)
{
    net *n = dev_net(nhc->nhc_dev);
    spin_lock_bh(&fnhe_lock);
    fnhe_hash_bucket *hash = rcu_dereference(nhc->nhc_exceptions);
    if (!hash) {
        // The allocation must not sleep because the spinlock is held. The table is zeroed before
        // it is published, so readers that take no lock see empty chains.
        hash = static_cast<fnhe_hash_bucket *>(kzalloc(FNHE_HASH_SIZE * sizeof(*hash), GFP_ATOMIC));
        if (!hash)
            goto out_unlock;
        rcu_assign_pointer(nhc->nhc_exceptions, hash);
    }
    {
        fnhe_hash_bucket *bucket = &hash[fnhe_hashfun(daddr)];
        int depth = 0;
        fib_nh_exception *fnhe;
        for (fnhe = bucket->chain; fnhe; fnhe = fnhe->fnhe_next) {
            if (fnhe->fnhe_daddr == daddr)
                break;
            depth++;
        }
        // find_exception reads an expiry of 0 as none, so a time that happens to come out as 0 is
        // moved to 1.
        if (!expires)
            expires = 1;
        if (fnhe) {
            if (fnhe->fnhe_genid != fnhe_genid(n))
                fnhe->fnhe_genid = fnhe_genid(n);
            if (gw)
                fnhe->fnhe_gw = gw;
            if (pmtu) {
                fnhe->fnhe_pmtu = pmtu;
                fnhe->fnhe_mtu_locked = lock;
            }
            fnhe->fnhe_expires = expires;
            // Routes cached on the exception are updated in place, so packets already using them
            // get the new MTU or gateway without another lookup.
            if (rtable *rt = rcu_dereference(fnhe->fnhe_rth_input))
                fill_route_from_fnhe(rt, fnhe);
            if (rtable *rt = rcu_dereference(fnhe->fnhe_rth_output))
                fill_route_from_fnhe(rt, fnhe);
        } else {
            // With a reclaim depth of D the limit is drawn between D and 2D - 1, so the length a
            // chain may reach is not fixed. If D were 5 and the draw 3, the limit would be 8: a
            // chain of 10 loses its two oldest entries and has 9 with the new one.
            int max_depth = FNHE_RECLAIM_DEPTH + int(get_random_u32_below(FNHE_RECLAIM_DEPTH));
            while (depth > max_depth) {
                fnhe_remove_oldest(bucket);
                depth--;
            }
            fnhe = static_cast<fib_nh_exception *>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
            if (!fnhe)
                goto out_unlock;
            fnhe->fnhe_next = bucket->chain;
            fnhe->fnhe_genid = fnhe_genid(n);
            fnhe->fnhe_daddr = daddr;
            fnhe->fnhe_gw = gw;
            fnhe->fnhe_pmtu = pmtu;
            fnhe->fnhe_mtu_locked = lock;
            fnhe->fnhe_expires = expires;
            // Published last, with all fields set, because readers walk the chain without the lock
            // and would otherwise meet a half-filled entry.
            rcu_assign_pointer(bucket->chain, fnhe);
            // Routes cached on the nexthop must be looked up again to find the exception.
            if (rtable *rt = rcu_dereference(nhc->nhc_rth_input))
                WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
            if (rtable *rt = rcu_dereference(nhc->nhc_rth_output))
                WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
        }
        // Set for new and updated entries alike; fnhe_remove_oldest goes by it, so recently used
        // destinations outlast idle ones.
        fnhe->fnhe_stamp = jiffies;
    }
out_unlock:
    spin_unlock_bh(&fnhe_lock);
}

// Walks the chain without a lock, so the caller must be inside an RCU read section for as long as
// it uses the result. The generation is not checked here: an outdated entry is still returned, and
// rt_bind_exception empties it before use.
fib_nh_exception *find_exception(fib_nh_common *nhc, u32 daddr)
{
    fnhe_hash_bucket *hash = rcu_dereference(nhc->nhc_exceptions);
    if (!hash)
        return nullptr;
    u32 hval = fnhe_hashfun(daddr);
    for (fib_nh_exception *fnhe = rcu_dereference(hash[hval].chain); fnhe; fnhe = rcu_dereference(fnhe->fnhe_next)) {
        if (fnhe->fnhe_daddr != daddr)
            continue;
        if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires)) {
            // Expired: deleted, unless someone else already did.
            spin_lock_bh(&fnhe_lock);
            // The chain is searched again for the same pointer, now under the lock, since another
            // CPU may have removed the entry meanwhile. The RCU section keeps its memory from
            // being reused, so an equal pointer is the same entry. Null is returned whichever CPU
            // removed it.
            fib_nh_exception **fnhe_p = &hash[hval].chain;
            for (; *fnhe_p; fnhe_p = &(*fnhe_p)->fnhe_next) {
                if (*fnhe_p == fnhe) {
                    fnhe_remove(fnhe_p, fnhe);
                    break;
                }
            }
            spin_unlock_bh(&fnhe_lock);
            return nullptr;
        }
        return fnhe;
    }
    return nullptr;
}

// Drops all that was cached on a nexthop: first the exceptions with their routes, then the
// nexthop's own two slots. The exceptions are freed only after a further grace period, while the
// table itself is freed at once.
void fib_nhc_free_route_caches(fib_nh_common *nhc)
{
    spin_lock_bh(&fnhe_lock);
    if (fnhe_hash_bucket *hash = nhc->nhc_exceptions) {
        for (unsigned i = 0; i < FNHE_HASH_SIZE; i++)
            while (fib_nh_exception *fnhe = hash[i].chain)
                fnhe_remove(&hash[i].chain, fnhe);
        nhc->nhc_exceptions = nullptr;
        kfree(hash); // after the nexthop's grace period: no reader is left
    }
    spin_unlock_bh(&fnhe_lock);
    // The cached routes leave their slots; their holders keep them, detached from the
    // device, so the nexthop's device can go.
    rt_release_slot(&nhc->nhc_rth_input);
    rt_release_slot(&nhc->nhc_rth_output);
}

// Binds a route to the exception of its destination (and caches it there when allowed).
static bool rt_bind_exception(rtable *rt, fib_nh_exception *fnhe, u32 daddr, bool do_cache)
{
    bool ret = false;
    spin_lock_bh(&fnhe_lock);
    // The entry was found without the lock and may have been removed since; fnhe_remove zeroes the
    // address, so a mismatch reveals it. The route is then left unbound and false is returned.
    if (daddr == fnhe->fnhe_daddr) {
        rtable **porig = rt_is_input_route(rt) ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
        rtable *orig = rcu_dereference(*porig);
        net *n = dev_net(rt->dst.dev);
        // The exceptions were flushed since this entry was filled: what was learned is wiped and
        // the cached routes are released. orig must become null as well, because the flush already
        // dropped the slot's reference and the code below would drop it a second time.
        if (fnhe->fnhe_genid != fnhe_genid(n)) {
            fnhe->fnhe_genid = fnhe_genid(n);
            fnhe->fnhe_gw = 0;
            fnhe->fnhe_pmtu = 0;
            fnhe->fnhe_expires = 0;
            fnhe->fnhe_mtu_locked = false;
            fnhe_flush_routes(fnhe);
            orig = nullptr;
        }
        fill_route_from_fnhe(rt, fnhe);
        // An exception serves one destination, so that destination can be recorded as the next
        // hop. rt_uses_gateway stays 0, which tells this apart from a real gateway.
        if (!rt->rt_gw_family) {
            rt->rt_gw_family = 2;
            rt->rt_gw4 = daddr;
        }
        if (do_cache) {
            // The slot takes its own reference before the route becomes visible, and the old route
            // is released only after it was replaced. Only this path returns true; on false
            // rt_set_nexthop puts the route on the uncached list.
            dst_hold(&rt->dst);
            rcu_assign_pointer(*porig, rt);
            if (orig) {
                dst_dev_put(&orig->dst);
                dst_release(&orig->dst);
            }
            ret = true;
        }
        fnhe->fnhe_stamp = jiffies;
    }
    spin_unlock_bh(&fnhe_lock);
    return ret;
}

// Installs a route in the nexthop's slot without a lock. The slot's reference is taken before the
// exchange, as another CPU may use the route right after it. If the slot changed meanwhile, the
// other route stays, the extra reference is returned and false leaves the placing to the caller.
static bool rt_cache_route(fib_nh_common *nhc, rtable *rt)
{
    rtable **p = rt_is_input_route(rt) ? &nhc->nhc_rth_input : &nhc->nhc_rth_output;
    dst_hold(&rt->dst);
    rtable *orig = READ_ONCE(*p);
    if (__atomic_compare_exchange_n(p, &orig, rt, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        if (orig) {
            // The displaced route may still have holders and no slot refers to it any more, so it
            // joins the uncached list where its device can find it. That must come before the
            // release, which may be the last one and destroy the route.
            rt_add_uncached(orig);
            dst_release(&orig->dst);
        }
        return true;
    }
    dst_release(&rt->dst);
    return false;
}

// Completes a new route from the FIB result and then finds it a home: the exception's slot, the
// nexthop's slot or the uncached list. Once it is cached other CPUs can pick it up, so callers set
// input, output and flags before calling.
static void rt_set_nexthop(rtable *rt, u32 daddr, const fib_result *res, fib_nh_exception *fnhe, fib_info *fi,
                           bool do_cache)
{
    bool cached = false;
    if (fi) {
        fib_nh_common *nhc = res->nhc;
        // Only a gateway reached directly on the link counts as one; for a nexthop of another
        // scope the destination itself is the next hop.
        if (nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK) {
            rt->rt_uses_gateway = 1;
            rt->rt_gw_family = nhc->nhc_gw_family;
            if (nhc->nhc_gw_family == 2)
                rt->rt_gw4 = nhc->nhc_gw.ipv4;
            else
                memcpy(rt->rt_gw6, nhc->nhc_gw.ipv6, 16);
        }
        if (fi->fib_metrics) {
            dst_init_metrics(&rt->dst, fi->fib_metrics->metrics, true);
            // The FIB's shared default block keeps a reference of its own that is never
            // dropped, so counting it here too can never free it.
            refcount_inc(&fi->fib_metrics->refcnt);
            // Set after dst_init_metrics, which writes the whole word. The flag makes
            // ipv4_dst_destroy drop the reference taken just above; one without the other would
            // leak the block or free it early.
            rt->dst._metrics |= DST_METRICS_REFCOUNTED;
        }
        rt->dst.lwtstate = nhc->nhc_lwtstate;
        if (unlikely(fnhe))
            cached = rt_bind_exception(rt, fnhe, daddr, do_cache);
        else if (do_cache)
            cached = rt_cache_route(nhc, rt);
        if (unlikely(!cached)) {
            // Not cached: the route remembers its destination as next hop and waits on the
            // uncached list for its device to go.
            if (!rt->rt_gw_family) {
                rt->rt_gw_family = 2;
                rt->rt_gw4 = daddr;
            }
            rt_add_uncached(rt);
        }
    } else {
        // Without a FIB entry there is no nexthop to cache on, as with limited broadcast or a
        // destination assumed to be on the link.
        rt_add_uncached(rt);
    }
}

// ---- input routes ----

drop_reason ip_mc_validate_source(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev, in_device *in_dev,
                                  u32 *itag)
{
    // Source checks for multicast packets. 0 accepts, anything else is the drop reason, and the
    // caller passes a null in_dev along unchecked.
    if (!in_dev)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
        return DR_IP_INVALID_SOURCE;
    if (skb->protocol != RT_ETH_P_IP)
        return SKB_DROP_REASON_INVALID_PROTO;
    if (ipv4_is_loopback(saddr) && !IN_DEV_ROUTE_LOCALNET(in_dev))
        return DR_IP_LOCALNET;
    // A sender without an address yet may speak to link-local groups or send IGMP. Such packets
    // skip the FIB check below, as there is no source address to look up.
    if (ipv4_is_zeronet(saddr)) {
        if (!ipv4_is_local_multicast(daddr) && iph_protocol(skb_network_header(skb)) != IPPROTO_IGMP)
            return DR_IP_INVALID_SOURCE;
        return 0;
    }
    int err = fib_validate_source(skb, saddr, 0, dscp, 0, dev, in_dev, itag);
    // fib_validate_source returns a negated drop reason on failure, not an errno, so turning the
    // sign gives the reason. The other callers rely on this too.
    return err < 0 ? drop_reason(-err) : 0;
}

// Whether the device joined the group for this source and protocol.
static bool ip_check_mc_joined(in_device *in_dev, u32 daddr, u32 saddr, u8 proto)
{
    return ip_check_mc_rcu(in_dev, daddr, saddr, proto) != 0;
}

// Makes a new route for each packet and caches none, since joining depends on source and protocol
// as well as on the group. RTCF_LOCAL makes rt_dst_alloc set local delivery as the input function.
static drop_reason ip_route_input_mc(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev, bool our)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    u32 itag = 0;
    drop_reason reason = ip_mc_validate_source(skb, daddr, saddr, dscp, dev, in_dev, &itag);
    if (reason)
        return reason;
    unsigned int flags = RTCF_MULTICAST;
    if (our)
        flags |= RTCF_LOCAL;
    rtable *rth = rt_dst_alloc(dev_net(dev)->loopback_dev, flags, RTN_MULTICAST, false);
    if (!rth)
        return SKB_DROP_REASON_NOMEM;
    // Built on the loopback device, the route does not tie up the receiving one. It exists for
    // delivery only, so sending through it is caught by ip_rt_bug.
    rth->dst.output = ip_rt_bug;
    rth->rt_is_input = 1;
    RT_CACHE_STAT_INC(in_slow_mc);
    skb_dst_drop(skb);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

// If the destination has an exception, its slot is the only one consulted, even when it is empty:
// the nexthop's shared route would lack the learned MTU or gateway.
static rtable *rt_slot_input(fib_nh_common *nhc, fib_nh_exception *fnhe)
{
    return rcu_dereference(fnhe ? fnhe->fnhe_rth_input : nhc->nhc_rth_input);
}

// Route for a packet to be forwarded. The source is checked for each packet, also when a cached
// route is found, because that route says nothing about who may use it.
static drop_reason ip_mkroute_input(skbuff *skb, fib_result *res, in_device *in_dev, u32 daddr, u32 saddr, u8 dscp)
{
    fib_nh_common *nhc = res->nhc;
    net_device *dev = nhc->nhc_dev;
    in_device *out_dev = __in_dev_get_rcu(dev);
    if (!out_dev) {
        if (printk_ratelimit())
            pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    u32 itag = 0;
    int err = fib_validate_source(skb, saddr, daddr, dscp, nhc->nhc_oif, in_dev->dev, in_dev, &itag);
    if (err < 0) {
        RT_CACHE_STAT_INC(in_martian_src);
        return drop_reason(-err);
    }
    // The tag comes from checking this packet's source, while a cached route is used for any
    // source, so a tagged route stays private to its packet.
    bool do_cache = res->fi && !itag;
    // A redirect is due when the packet would leave by the device it came in on, the source check
    // returned a positive value, and the sender can reach the better gateway itself: shared
    // medium, or both addresses on the same link. It is marked before the cache is tried, so
    // packets using a cached route get the mark too.
    if (out_dev == in_dev && err && skb->protocol == RT_ETH_P_IP && IN_DEV_TX_REDIRECTS(out_dev) &&
        (IN_DEV_SHARED_MEDIA(out_dev) || inet_addr_onlink(out_dev, saddr, nhc->nhc_gw_family == 2 ? nhc->nhc_gw.ipv4 : 0)))
        rt_set_doredirect(skb);
    if (skb->protocol != RT_ETH_P_IP) {
        // ARP asked through proxy ARP on the device it came from.
        if (out_dev == in_dev && !IN_DEV_PROXY_ARP_PVLAN(in_dev))
            return DR_ARP_PVLAN_DISABLE;
    }
    fib_nh_exception *fnhe = find_exception(nhc, daddr);
    if (do_cache) {
        rtable *rth = rt_slot_input(nhc, fnhe);
        if (rt_cache_valid(rth)) {
            // The packet borrows the slot's route without a reference, which spares the atomic
            // count but holds only within the RCU read section.
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    rtable *rth = rt_dst_alloc(dev, 0, res->type, IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_NOXFRM));
    if (!rth)
        return SKB_DROP_REASON_NOMEM;
    rth->rt_is_input = 1;
    RT_CACHE_STAT_INC(in_slow_tot);
    // Set before rt_set_nexthop, which may publish the route to other CPUs.
    rth->dst.input = ip_forward;
    rt_set_nexthop(rth, daddr, res, fnhe, res->fi, do_cache);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

// Routes a received unicast or broadcast packet. Bad addresses are sorted out first, then the FIB
// decides between delivery, forwarding and an error route. A packet without a route still gets one
// and returns 0, so that ip_error can count and answer it; nonzero returns are drops.
static drop_reason ip_route_input_slow(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev, fib_result *res)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    net *n = dev_net(dev);
    unsigned int flags = 0;
    u32 itag = 0;
    int err = -EINVAL;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    bool do_cache = true;
    flowi4 fl4 = {};

    if (!in_dev)
        return reason;
    skb_dst_drop(skb);

    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) {
        reason = DR_IP_INVALID_SOURCE;
        goto martian_source;
    }
    // The broadcast jump below skips the FIB lookup, and local_input then reads res->fi, so it has
    // to be null by now.
    res->fi = nullptr;
    res->table = nullptr;
    if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
        goto brd_input;
    if (ipv4_is_zeronet(saddr)) {
        reason = DR_IP_INVALID_SOURCE;
        goto martian_source;
    }
    if (ipv4_is_zeronet(daddr)) {
        reason = DR_IP_INVALID_DEST;
        goto martian_destination;
    }
    // Loopback addresses do not belong on a wire, so they are refused as source or destination
    // unless route_localnet is on for the device or its namespace.
    if (ipv4_is_loopback(daddr)) {
        if (!IN_DEV_NET_ROUTE_LOCALNET(in_dev) && !IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET)) {
            reason = DR_IP_LOCALNET;
            goto martian_destination;
        }
    } else if (ipv4_is_loopback(saddr)) {
        if (!IN_DEV_NET_ROUTE_LOCALNET(in_dev) && !IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET)) {
            reason = DR_IP_LOCALNET;
            goto martian_source;
        }
    }

    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = dev->ifindex;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_tos = dscp;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_flags = 0;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_uid = GLOBAL_ROOT_UID;
    err = fib_lookup(n, &fl4, res, 0);
    if (err != 0) {
        // On a host that does not forward, any lookup failure becomes EHOSTUNREACH. On a router
        // the FIB's own error is kept, and ip_error chooses the ICMP code by it.
        if (!IN_DEV_FORWARD(in_dev))
            err = -EHOSTUNREACH;
        goto no_route;
    }

    // A directed broadcast is forwarded like unicast if the device allows it, and otherwise
    // delivered here.
    if (res->type == RTN_BROADCAST) {
        if (IN_DEV_BFORWARD(in_dev))
            goto make_route;
        // Cached only while broadcast forwarding is off everywhere.
        if (IPV4_DEVCONF_ALL(n, BC_FORWARDING))
            do_cache = false;
        goto brd_input;
    }
    if (res->type == RTN_LOCAL) {
        err = fib_validate_source(skb, saddr, daddr, dscp, 0, dev, in_dev, &itag);
        if (err < 0) {
            reason = drop_reason(-err);
            goto martian_source;
        }
        goto local_input;
    }
    if (!IN_DEV_FORWARD(in_dev)) {
        err = -EHOSTUNREACH;
        goto no_route;
    }
    if (res->type != RTN_UNICAST) {
        reason = DR_IP_INVALID_DEST;
        goto martian_destination;
    }
make_route:
    return ip_mkroute_input(skb, res, in_dev, daddr, saddr, dscp);

brd_input:
    if (skb->protocol != RT_ETH_P_IP)
        return SKB_DROP_REASON_INVALID_PROTO;
    // A zero source has nothing to validate. Any other must pass the check, which may also set
    // itag and thereby prevent caching below.
    if (!ipv4_is_zeronet(saddr)) {
        err = fib_validate_source(skb, saddr, 0, dscp, 0, dev, in_dev, &itag);
        if (err < 0) {
            reason = drop_reason(-err);
            goto martian_source;
        }
    }
    flags |= RTCF_BROADCAST;
    res->type = RTN_BROADCAST;
    RT_CACHE_STAT_INC(in_brd);

local_input:
    // The direct broadcast path and no_route arrive with a null fi and so are never cached, which
    // also keeps res->nhc from being read when no lookup has filled it.
    do_cache &= res->fi != nullptr && !itag;
    if (do_cache) {
        rtable *rth = rcu_dereference(res->nhc->nhc_rth_input);
        if (rt_cache_valid(rth)) {
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    {
        rtable *rth = rt_dst_alloc(n->loopback_dev, flags | RTCF_LOCAL, res->type, false);
        if (!rth)
            return SKB_DROP_REASON_NOMEM;
        rth->dst.output = ip_rt_bug;
        rth->rt_is_input = 1;
        RT_CACHE_STAT_INC(in_slow_tot);
        // Only the error carried in dst.error distinguishes such routes: err -ENETUNREACH is
        // stored as ENETUNREACH. RTCF_LOCAL is taken off again, because it was set just to share
        // this path and the packet is not for this host.
        if (res->type == RTN_UNREACHABLE) {
            rth->dst.input = ip_error;
            rth->dst.error = short(-err);
            rth->rt_flags &= ~RTCF_LOCAL;
        }
        if (do_cache) {
            fib_nh_common *nhc = res->nhc;
            rth->dst.lwtstate = nhc->nhc_lwtstate;
            // On success the slot has its own reference. In all cases the allocation's reference
            // is left, and skb_dst_set hands it to the packet.
            if (unlikely(!rt_cache_route(nhc, rth)))
                rt_add_uncached(rth);
        } else {
            rt_add_uncached(rth);
        }
        skb_dst_set(skb, &rth->dst);
        return 0;
    }

// Clearing fi matters here: it keeps the error route out of the cache, so a route added later
// takes effect with the next packet.
no_route:
    RT_CACHE_STAT_INC(in_no_route);
    res->type = RTN_UNREACHABLE;
    res->fi = nullptr;
    res->table = nullptr;
    goto local_input;

martian_destination:
    RT_CACHE_STAT_INC(in_martian_dst);
    return reason;

martian_source:
    RT_CACHE_STAT_INC(in_martian_src);
    return reason;
}

// Must run inside an RCU read section. Multicast is split off here and leaves res untouched; a
// group the device has not joined is dropped without a route.
drop_reason ip_route_input_rcu(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev, fib_result *res)
{
    if (ipv4_is_multicast(daddr)) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            return SKB_DROP_REASON_NOT_SPECIFIED;
        bool our = ip_check_mc_joined(in_dev, daddr, saddr, iph_protocol(skb_network_header(skb)));
        if (!our)
            return SKB_DROP_REASON_NOT_SPECIFIED;
        return ip_route_input_mc(skb, daddr, saddr, dscp, dev, our);
    }
    return ip_route_input_slow(skb, daddr, saddr, dscp, dev, res);
}

// The packet may come back with a borrowed route, so the caller needs an RCU read section of its
// own around this call and the use of the route; the one in here covers only the lookup.
drop_reason ip_route_input_noref(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev)
{
    fib_result res = {};
    rcu_read_lock();
    drop_reason r = ip_route_input_rcu(skb, daddr, saddr, dscp, dev, &res);
    rcu_read_unlock();
    return r;
}

// Gives the packet the route of an earlier one and skips the FIB lookup. Nothing here compares
// destinations or dscp, so the caller must pick a hint with a route that fits. The source can
// differ between the two packets, which is why its address checks are repeated.
drop_reason ip_route_use_hint(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev, const skbuff *hint)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    rtable *rt = skb_rtable(hint);
    if (!in_dev)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    drop_reason reason;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_zeronet(saddr)) {
        reason = DR_IP_INVALID_SOURCE;
        goto martian_source;
    }
    if (ipv4_is_loopback(saddr) && !IN_DEV_NET_ROUTE_LOCALNET(in_dev) &&
        !IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET)) {
        reason = DR_IP_LOCALNET;
        goto martian_source;
    }
    if (rt->rt_flags & RTCF_LOCAL) {
        u32 tag = 0;
        int err = fib_validate_source(skb, saddr, daddr, dscp, 0, dev, in_dev, &tag);
        if (err < 0) {
            reason = drop_reason(-err);
            goto martian_source;
        }
    }
    // The packet holds the route the way the hint does: borrowed if the hint borrowed it, with its
    // own reference otherwise.
    if (skb_dst_is_noref(hint))
        skb_dst_set_noref(skb, &rt->dst);
    else {
        dst_hold(&rt->dst);
        skb_dst_set(skb, &rt->dst);
    }
    return 0;
martian_source:
    RT_CACHE_STAT_INC(in_martian_src);
    return reason;
}

// ---- output routes ----

static rtable *__mkroute_output(const fib_result *res, const flowi4 *fl4, int orig_oif, net_device *dev_out,
                                unsigned int flags)
{
    // Turns a decided destination, device and FIB result into a route, reusing a cached one if
    // possible. The result has a reference for the caller; failures are error pointers and never
    // null.
    fib_info *fi = res->fi;
    u16 type = res->type;
    in_device *in_dev = __in_dev_get_rcu(dev_out);
    if (!in_dev)
        return static_cast<rtable *>(ERR_PTR(-EINVAL));
    // A loopback source may leave through a loopback device only, unless route_localnet is set,
    // since no other host could answer it.
    if (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK))
        return static_cast<rtable *>(ERR_PTR(-EINVAL));
    if (ipv4_is_lbcast(fl4->daddr)) {
        type = RTN_BROADCAST;
        // Limited broadcast goes out on the chosen device as it is; a null fi drops any gateway
        // and also prevents caching.
        fi = nullptr;
    } else if (ipv4_is_multicast(fl4->daddr)) {
        type = RTN_MULTICAST;
    } else if (ipv4_is_zeronet(fl4->daddr)) {
        return static_cast<rtable *>(ERR_PTR(-EINVAL));
    }
    if (dev_out->flags & IFF_LOOPBACK)
        flags |= RTCF_LOCAL;
    bool do_cache = true;
    if (type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
    } else if (type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        // A sent multicast packet is copied back only if this host joined the group. That answer
        // depends on source and protocol, so a route with the local copy is not shared, while one
        // without it may be cached until ip_rt_multicast_event flushes it.
        if (!ip_check_mc_joined(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
            flags &= ~RTCF_LOCAL;
        else
            do_cache = false;
        // A default route gives a multicast destination its device, not its gateway.
        if (fi && res->prefixlen < 4)
            fi = nullptr;
    } else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
        // rt_iif records the device that was asked for. Local destinations are routed through
        // loopback, so a route made for one particular device must not serve flows that asked for
        // another.
        do_cache = false;
    }

    fib_nh_exception *fnhe = nullptr;
    do_cache &= fi != nullptr;
    if (fi) {
        fib_nh_common *nhc = res->nhc;
        fnhe = find_exception(nhc, fl4->daddr);
        if (!do_cache)
            goto add;
        rtable *rth;
        if (fnhe) {
            rth = rcu_dereference(fnhe->fnhe_rth_output);
        } else {
            // The flow needs its next hop recorded in the route. A nexthop without a gateway has a
            // slot shared by many destinations, so the route is kept out of it and rt_set_nexthop
            // writes this destination into it.
            if (unlikely((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) &&
                         !(nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK))) {
                do_cache = false;
                goto add;
            }
            rth = rcu_dereference(nhc->nhc_rth_output);
        }
        // Another CPU may be dropping the last reference at this moment. dst_hold_safe fails in
        // that case, and a new route is made below.
        if (rt_cache_valid(rth) && dst_hold_safe(&rth->dst))
            return rth;
    }
add:
    rtable *rth = rt_dst_alloc(dev_out, flags, type, IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_NOXFRM));
    if (!rth)
        return static_cast<rtable *>(ERR_PTR(-ENOBUFS));
    rth->rt_iif = orig_oif;
    RT_CACHE_STAT_INC(out_slow_tot);
    if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        // ip_mc_output makes the local copy before sending. On a loopback device the packet comes
        // back by itself, and a second copy would deliver it twice.
        if ((flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
            rth->dst.output = rt_mc_output_fn;
            RT_CACHE_STAT_INC(out_slow_mc);
        }
    }
    rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, do_cache);
    return rth;
}

// Decides source, device and type of an output flow and writes its choices back into fl4, where
// callers read the source address. The RCU read section is the caller's. orig_oif keeps the device
// asked for, because flowi4_oif is overwritten on the way.
rtable *ip_route_output_key_hash_rcu(net *n, flowi4 *fl4, fib_result *res, const skbuff *skb)
{
    net_device *dev_out = nullptr;
    int orig_oif = fl4->flowi4_oif;
    unsigned int flags = 0;
    rtable *rth;

    if (fl4->saddr) {
        if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr))
            return static_cast<rtable *>(ERR_PTR(-EINVAL));
        if (fl4->flowi4_oif == 0 && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
            dev_out = __ip_dev_find(n, fl4->saddr, false);
            if (!dev_out)
                return static_cast<rtable *>(ERR_PTR(-ENETUNREACH));
            fl4->flowi4_oif = dev_out->ifindex;
            goto make_route;
        }
        // A source that is not an address of this host is refused, unless the flow asks for that
        // with FLOWI_FLAG_ANYSRC, as proxies do.
        if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC)) {
            if (!__ip_dev_find(n, fl4->saddr, false))
                return static_cast<rtable *>(ERR_PTR(-ENETUNREACH));
        }
    }

    if (fl4->flowi4_oif) {
        dev_out = dev_get_by_index_rcu(n, fl4->flowi4_oif);
        if (!dev_out)
            return static_cast<rtable *>(ERR_PTR(-ENODEV));
        if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out))
            return static_cast<rtable *>(ERR_PTR(-ENETUNREACH));
        // These destinations do not reach beyond the link, so the device alone settles the route
        // and the FIB lookup is skipped.
        if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) || fl4->flowi4_proto == IPPROTO_IGMP) {
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!fl4->saddr) {
            if (ipv4_is_multicast(fl4->daddr))
                fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
            else if (!fl4->daddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }

    // No destination means this host itself: it becomes the source address, and if that is unset
    // too, both become 127.0.0.1.
    if (!fl4->daddr) {
        fl4->daddr = fl4->saddr;
        if (!fl4->daddr)
            fl4->daddr = fl4->saddr = LOOPBACK_ADDR;
        dev_out = n->loopback_dev;
        fl4->flowi4_oif = 1;
        res->type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        goto make_route;
    }

    {
        int err = fib_lookup(n, fl4, res, 0);
        if (err) {
            // The lookup may have left a partial result. With fi null, __mkroute_output caches
            // nothing and uses no gateway.
            res->fi = nullptr;
            res->table = nullptr;
            if (fl4->flowi4_oif) {
                // No route, but an output device: the destination is taken to be on its link.
                if (!fl4->saddr)
                    fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
                res->type = RTN_UNICAST;
                goto make_route;
            }
            return static_cast<rtable *>(ERR_PTR(err));
        }
    }

    if (res->type == RTN_LOCAL) {
        if (!fl4->saddr) {
            if (res->fi->fib_prefsrc)
                fl4->saddr = res->fi->fib_prefsrc;
            else
                fl4->saddr = fl4->daddr;
        }
        dev_out = n->loopback_dev;
        orig_oif = res->nhc ? res->nhc->nhc_oif : orig_oif;
        fl4->flowi4_oif = dev_out->ifindex;
        flags |= RTCF_LOCAL;
        goto make_route;
    }

    fib_select_path(n, res, fl4);
    dev_out = res->nhc->nhc_dev;

make_route:
    // (The packet only matters to a multipath choice; fib_select_path makes none.)
    rth = __mkroute_output(res, fl4, orig_oif, dev_out, flags);
    return rth;
}

// The returned route carries its own reference, so it outlives the RCU section and must be
// released with ip_rt_put. Test it with IS_ERR, since failures are error pointers.
rtable *ip_route_output_key_hash(net *n, flowi4 *fl4, const skbuff *skb)
{
    fib_result res = {};
    fl4->flowi4_iif = 1;
    rcu_read_lock();
    rtable *rth = ip_route_output_key_hash_rcu(n, fl4, &res, skb);
    rcu_read_unlock();
    return rth;
}

rtable *ip_route_output_flow(net *n, flowi4 *flp4, const sock *)
{
    rtable *rt = ip_route_output_key_hash(n, flp4, nullptr);
    if (IS_ERR(rt))
        return rt;
    // For flows with a protocol set, the flow is updated to the device actually chosen, so that
    // later steps which look at it agree with the route. The socket argument is not used.
    if (flp4->flowi4_proto)
        flp4->flowi4_oif = rt->dst.dev->ifindex;
    return rt;
}

// Writes the four address bytes this host would show as its own for the packet. If the packet was
// sent from here, that is its source address; if forwarded, it is the preferred source of the
// matching FIB route, or an address of the outgoing device near the next hop. The final memcpy
// allows an unaligned target.
void ip_rt_get_source(u8 *addr, skbuff *skb, rtable *rt)
{
    u32 src;
    const u8 *iph = skb_network_header(skb);
    if (rt_is_output_route(rt)) {
        src = iph_saddr(iph);
    } else {
        fib_result res;
        flowi4 fl4 = {};
        fl4.daddr = iph_daddr(iph);
        fl4.saddr = iph_saddr(iph);
        // The mask takes off the two low ECN bits, which must not influence routing.
        fl4.flowi4_tos = u8(iph_tos(iph) & 0xfc);
        fl4.flowi4_oif = rt->dst.dev->ifindex;
        fl4.flowi4_iif = skb->dev ? skb->dev->ifindex : 0;
        fl4.flowi4_mark = skb->mark;
        rcu_read_lock();
        if (fib_lookup(dev_net(rt->dst.dev), &fl4, &res, 0) == 0)
            src = fib_result_prefsrc(dev_net(rt->dst.dev), &res);
        else
            src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph_daddr(iph)), RT_SCOPE_UNIVERSE);
        rcu_read_unlock();
    }
    memcpy(addr, &src, 4);
}

// The forwarding counterpart of ipv4_mtu, working on a lookup result with no route made. A
// configured MTU counts if it is locked or ip_fwd_use_pmtu is set; then comes an unexpired
// exception, then the device. An exception that only holds a redirect has pmtu 0 and so falls
// through to the device.
unsigned int ip_mtu_from_fib_result(fib_result *res, u32 daddr)
{
    fib_nh_common *nhc = res->nhc;
    net_device *dev = nhc->nhc_dev;
    fib_info *fi = res->fi;
    u32 mtu = 0;
    if (fi && fi->fib_metrics) {
        u32 locked = fi->fib_metrics->metrics[0] & (1u << RTAX_MTU);
        if (READ_ONCE(dev_net(dev)->ipv4.sysctl_ip_fwd_use_pmtu) || locked)
            mtu = fi->fib_metrics->metrics[RTAX_MTU - 1];
    }
    if (!mtu) {
        if (fib_nh_exception *fnhe = find_exception(nhc, daddr))
            if (!time_after_eq(jiffies, fnhe->fnhe_expires))
                mtu = fnhe->fnhe_pmtu;
    }
    if (!mtu)
        mtu = READ_ONCE(dev->mtu) < 65535 ? READ_ONCE(dev->mtu) : 65535;
    return mtu;
}

// ---- path MTU ----

static void __ip_rt_update_pmtu(rtable *rt, flowi4 *fl4, u32 mtu)
{
    dst_entry *dst = &rt->dst;
    net *n = dev_net(dst->dev);
    bool lock = false;
    if (rt->rt_mtu_locked)
        return;
    u32 old_mtu = ipv4_mtu(dst);
    // A report above the present MTU is no news and is ignored. An equal one goes on, because it
    // may have to renew the expiry.
    if (old_mtu < mtu)
        return;
    u32 min_pmtu = u32(READ_ONCE(n->ipv4.ip_rt_min_pmtu));
    // Reports below the namespace floor are not followed all the way. With the floor at 552 and a
    // present MTU of 1500, a report of 300 stores 552 and locks it; with a present MTU of 500 it
    // stores 500. The lock makes further reports return early.
    if (mtu < min_pmtu) {
        lock = true;
        mtu = old_mtu < min_pmtu ? old_mtu : min_pmtu;
    }
    int expires_cfg = READ_ONCE(n->ipv4.ip_rt_mtu_expires);
    // The same value with more than half its lifetime left needs no renewal. At the default of 600
    // seconds, repeated reports are skipped until fewer than 300 remain, which spares the lookup
    // and the lock.
    if (rt->rt_pmtu == mtu && !lock && time_before(jiffies, dst->expires - unsigned(expires_cfg) / 2))
        return;
    rcu_read_lock();
    // The value goes into the exception of the destination, not just into this route, so other
    // flows to the same address use it too. Gateway 0 leaves a learned redirect in place.
    fib_result res;
    if (fib_lookup(n, fl4, &res, 0) == 0) {
        fib_select_path(n, &res, fl4);
        update_or_create_fnhe(res.nhc, fl4->daddr, 0, mtu, lock, jiffies + unsigned(expires_cfg));
    }
    rcu_read_unlock();
}

// The flow of a packet whose IP header is at data (an ICMP error's quoted header, or a sent
// packet's own header).
static void build_skb_flow(flowi4 *fl4, const u8 *iph, int oif, u8 tos, u8 prot, u32 mark)
{
    *fl4 = {};
    fl4->flowi4_oif = oif;
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = tos;
    fl4->flowi4_proto = prot;
    fl4->daddr = iph_daddr(iph);
    fl4->saddr = iph_saddr(iph);
    // Marks the flow as sent by this host. The quoted header in an ICMP error is one this host
    // sent, so its source and destination are used unswapped.
    fl4->flowi4_iif = 1;
}

static void ip_rt_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu, bool)
{
    rtable *rt = dst_rtable(dst);
    flowi4 fl4;
    if (skb) {
        const u8 *iph = skb->data;
        int oif = skb->dev ? skb->dev->ifindex : 0;
        if (skb->dev && (skb->dev->private_flags & 0x600))
            oif = 0;
        build_skb_flow(&fl4, iph, oif, u8(iph_tos(iph) & 0xfc), iph_protocol(iph), skb->mark);
    } else {
        fl4 = {};
        fl4.flowi4_oif = sk ? sk->sk_bound_dev_if : 0;
        fl4.flowi4_mark = sk ? sk->sk_mark : 0;
        fl4.flowi4_iif = 1;
    }
    __ip_rt_update_pmtu(rt, &fl4, mtu);
}

// The smallest MTU an IPv4 link may have: reports of less are not believed.
constexpr u32 RT_MIN_LINK_MTU = 68;

// For ICMP errors that match no socket: skb->data is the quoted header of the packet that was too
// big. It is routed again as output to find the route it took, and the reference from that lookup
// is released here.
void ipv4_update_pmtu(skbuff *skb, net *n, u32 mtu, int oif, u8 protocol)
{
    if (mtu < RT_MIN_LINK_MTU)
        return;
    const u8 *iph = skb->data;
    // The error's mark is used only if the namespace reflects marks; otherwise 0, so marks set on
    // incoming ICMP do not steer the lookup.
    u32 mark = READ_ONCE(n->ipv4.sysctl_fwmark_reflect) ? skb->mark : 0;
    flowi4 fl4;
    build_skb_flow(&fl4, iph, oif, u8(iph_tos(iph) & 0xfc), protocol, mark);
    rtable *rt = __ip_route_output_key(n, &fl4);
    if (!IS_ERR(rt)) {
        __ip_rt_update_pmtu(rt, &fl4, mtu);
        ip_rt_put(rt);
    }
}

void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu)
{
    // The socket's cached route is the socket layer's; a looked-up route carries the update
    // to the exception, which the next route of the socket's flow finds.
    if (mtu < RT_MIN_LINK_MTU)
        return;
    net *n = sock_net(sk);
    const u8 *iph = skb->data;
    u32 mark = sk->sk_mark;
    // The socket's own mark wins; the packet's is a fallback for unmarked sockets.
    if (!mark && READ_ONCE(n->ipv4.sysctl_fwmark_reflect))
        mark = skb->mark;
    flowi4 fl4;
    build_skb_flow(&fl4, iph, sk->sk_bound_dev_if, u8(iph_tos(iph) & 0xfc), iph_protocol(iph), mark);
    rtable *rt = __ip_route_output_key(n, &fl4);
    if (!IS_ERR(rt)) {
        __ip_rt_update_pmtu(rt, &fl4, mtu);
        ip_rt_put(rt);
    }
    // Dropped even if nothing was stored. The next send looks up again and so finds the exception
    // written above.
    sk_dst_reset(sk);
}

// ---- redirects ----

static void __ip_do_redirect(rtable *rt, skbuff *skb, flowi4 *fl4, bool kill_route)
{
    // Applies a received ICMP redirect. The IP source is the router that sent it, and the new
    // gateway is in bytes 4 to 7 of the ICMP header. Anything doubtful ends in a silent return
    // with the route unchanged.
    const u8 *icmph = skb_transport_header(skb);
    const u8 *iph = skb_network_header(skb);
    u32 new_gw;
    memcpy(&new_gw, icmph + 4, 4);
    u32 old_gw = iph_saddr(iph);
    net_device *dev = skb->dev;
    switch (icmph[1] & 7) {
    case 0: case 1: case 2: case 3:
        break;
    default:
        return;
    }
    // Only the gateway this route uses now may redirect it. A redirect from any other address, or
    // for a route with no IPv4 next hop recorded, is ignored.
    if (rt->rt_gw_family != 2 || rt->rt_gw4 != old_gw)
        return;
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return;
    net *n = dev_net(dev);
    if (new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) ||
        ipv4_is_zeronet(new_gw))
        return;
    // On a link that is not a shared medium the new gateway must be on-link together with the old
    // one, and with secure redirects it must also pass ip_fib_check_default. On a shared medium it
    // is enough that the address is an ordinary unicast one.
    if (!IN_DEV_SHARED_MEDIA(in_dev)) {
        if (!inet_addr_onlink(in_dev, new_gw, old_gw))
            return;
        if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev))
            return;
    } else if (inet_addr_type(n, new_gw) != RTN_UNICAST) {
        return;
    }
    neigh_table *tbl = rt_arp_table();
    if (!tbl)
        return;
    // The entry must be held with a reference, since it is released at the end: a found one gets
    // it here, a created one comes with it.
    neighbour *nb = __neigh_lookup_noref(tbl, &new_gw, rt->dst.dev);
    if (nb) {
        if (!refcount_inc_not_zero(&nb->refcnt))
            nb = nullptr;
    } else {
        nb = __neigh_create(tbl, &new_gw, rt->dst.dev, true);
    }
    if (IS_ERR_OR_NULL(nb))
        return;
    // In none of the masked states the entry is not ready for use. Resolution is started and the
    // redirect is not applied, so traffic stays with the old gateway that works; a later redirect
    // can then take effect.
    if (!(READ_ONCE(nb->nud_state) & 0xde)) {
        neigh_event_send(nb, nullptr);
    } else {
        fib_result res;
        if (fib_lookup(n, fl4, &res, 0) == 0) {
            fib_select_path(n, &res, fl4);
            // The redirect is stored for this destination alone and lasts ip_rt_gc_timeout, 300
            // seconds by default. A pmtu of 0 keeps an MTU learned before.
            update_or_create_fnhe(res.nhc, fl4->daddr, new_gw, 0, false, jiffies + unsigned(ip_rt_gc_timeout));
        }
        if (kill_route)
            WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
        call_netevent_notifiers(NETEVENT_REDIRECT, &rt->dst);
    }
    neigh_release(nb);
}

static void ip_do_redirect(dst_entry *dst, sock *, skbuff *skb)
{
    rtable *rt = dst_rtable(dst);
    const u8 *iph = skb->data;
    flowi4 fl4;
    build_skb_flow(&fl4, iph, skb->dev ? skb->dev->ifindex : 0, u8(iph_tos(iph) & 0xfc), iph_protocol(iph), skb->mark);
    // The route is the one the caller goes on holding, so it is killed to force a new lookup.
    // ipv4_redirect and ipv4_sk_redirect pass false, as theirs was only looked up to find the
    // gateway and is released at once.
    __ip_do_redirect(rt, skb, &fl4, true);
}

void ipv4_redirect(skbuff *skb, net *n, int oif, u8 protocol)
{
    const u8 *iph = skb->data;
    flowi4 fl4;
    build_skb_flow(&fl4, iph, oif, u8(iph_tos(iph) & 0xfc), protocol, 0);
    rtable *rt = __ip_route_output_key(n, &fl4);
    if (!IS_ERR(rt)) {
        __ip_do_redirect(rt, skb, &fl4, false);
        ip_rt_put(rt);
    }
}

void ipv4_sk_redirect(skbuff *skb, sock *sk)
{
    net *n = sock_net(sk);
    const u8 *iph = skb->data;
    flowi4 fl4;
    build_skb_flow(&fl4, iph, sk->sk_bound_dev_if, u8(iph_tos(iph) & 0xfc), iph_protocol(iph), sk->sk_mark);
    rtable *rt = __ip_route_output_key(n, &fl4);
    if (!IS_ERR(rt)) {
        __ip_do_redirect(rt, skb, &fl4, false);
        ip_rt_put(rt);
    }
}

void ip_rt_send_redirect(skbuff *skb)
{
    rtable *rt = skb_rtable(skb);
    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev)) {
        rcu_read_unlock();
        return;
    }
    net *n = dev_net(rt->dst.dev);
    const u8 *iph = skb_network_header(skb);
    u32 gw = rt_nexthop(rt, iph_daddr(iph));
    // The limits are kept per sender in its inet_peer. When none is available the redirect is sent
    // without a limit.
    inet_peer *peer = n->ipv4.peers ? inet_getpeer_v4(n->ipv4.peers, iph_saddr(iph)) : nullptr;
    if (!peer) {
        rcu_read_unlock();
        rt_icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, h(gw)); // the gateway in host order
        return;
    }
    u32 now = u32(jiffies);
    // Unsigned subtraction gives the right age even after the 32-bit time wraps. After the silence
    // period the sender starts afresh. rate_last and rate_tokens are the same fields ip_error
    // uses, so the two limits affect each other.
    if (now - peer->rate_last > u32(ip_rt_redirect_silence)) {
        peer->rate_tokens = 0;
        peer->n_redirects = 0;
    }
    if (peer->n_redirects >= u32(ip_rt_redirect_number)) {
        // The sender has ignored nine redirects (by default) and gets no more. Renewing the time
        // with each packet means the silence has to be a real pause, not just time since the last
        // redirect.
        peer->rate_last = now;
    } else if (peer->n_redirects == 0 ||
               time_after(jiffies, (unsigned long)(peer->rate_last + (u32(ip_rt_redirect_load) << peer->n_redirects)))) {
        // The first goes out at once, then the wait doubles: with HZ at 1000 and a load of 20,
        // more than 40 jiffies before the second, 80 before the third, up to 20 << 8 = 5120 before
        // the ninth.
        rt_icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, h(gw)); // the gateway in host order
        peer->rate_last = now;
        peer->n_redirects++;
    }
    rcu_read_unlock();
}

// ---- error routes ----

int ip_error(skbuff *skb)
{
    // Input function of error routes: counts, perhaps answers with ICMP, and frees the packet on
    // every path, so the caller must not use it afterwards.
    rtable *rt = skb_rtable(skb);
    net_device *dev = skb->dev;
    in_device *in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
    if (!in_dev) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return 0;
    }
    net *n = dev_net(rt->dst.dev);
    int code;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    // A host that does not forward is no router and stays silent: it counts the drop and sends no
    // ICMP error.
    if (!IN_DEV_FORWARD(in_dev)) {
        switch (rt->dst.error) {
        case EHOSTUNREACH:
            IP_INC_STATS(n, IPSTATS_MIB_INADDRERRORS);
            reason = SKB_DROP_REASON_IP_INADDRERRORS;
            break;
        case ENETUNREACH:
            IP_INC_STATS(n, IPSTATS_MIB_INNOROUTES);
            reason = SKB_DROP_REASON_IP_INNOROUTES;
            break;
        }
        kfree_skb_reason(skb, reason);
        return 0;
    }
    switch (rt->dst.error) {
    case EHOSTUNREACH:
        code = ICMP_HOST_UNREACH;
        break;
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        IP_INC_STATS(n, IPSTATS_MIB_INNOROUTES);
        reason = SKB_DROP_REASON_IP_INNOROUTES;
        break;
    case EACCES:
        code = ICMP_PKT_FILTERED;
        break;
    default:
        // Any other error has no ICMP code here, so the packet goes without an answer.
        kfree_skb_reason(skb, reason);
        return 0;
    }
    bool send = true;
    const u8 *iph = skb_network_header(skb);
    if (inet_peer *peer = n->ipv4.peers ? inet_getpeer_v4(n->ipv4.peers, iph_saddr(iph)) : nullptr) {
        u32 now = u32(jiffies);
        // A token bucket filled by time, one token per jiffy, up to the burst. With HZ at 1000,
        // cost 1000 and burst 5000, 700 tokens after 200 idle jiffies make 900: too few, no error
        // is sent, and the 900 are kept. After 100 more the next one goes out.
        u32 tokens = peer->rate_tokens + (now - peer->rate_last);
        if (tokens > u32(ip_rt_error_burst))
            tokens = u32(ip_rt_error_burst);
        peer->rate_last = now;
        if (tokens >= u32(ip_rt_error_cost))
            tokens -= u32(ip_rt_error_cost);
        else
            send = false;
        peer->rate_tokens = tokens;
    }
    if (send)
        rt_icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    kfree_skb_reason(skb, reason);
    return 0;
}

// ---- route messages ----

// One route message about rt; doredirect: the packet routed would have caused a redirect.
static int rt_fill_info(net *n, u32 dst, u32 src, rtable *rt, u32 table_id, u8 dscp, flowi4 *fl4, skbuff *skb,
                        u32 portid, u32 seq, unsigned int flags, bool doredirect)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *r = static_cast<rtmsg *>(nlmsg_data(nlh));
    r->rtm_family = 2;
    r->rtm_dst_len = 32;
    r->rtm_src_len = 0;
    r->rtm_tos = dscp;
    // The header has one byte for the table. Table 1000 is shown there as RT_TABLE_COMPAT, and its
    // real number is in the RTA_TABLE attribute, which is written in any case.
    r->rtm_table = u8(table_id < 256 ? table_id : RT_TABLE_COMPAT);
    r->rtm_type = u8(rt->rt_type);
    r->rtm_scope = RT_SCOPE_UNIVERSE;
    r->rtm_protocol = 0;
    r->rtm_flags = (rt->rt_flags & ~0xFFFFu) | RTM_F_CLONED;
    if (rt->rt_flags & RTCF_NOTIFY)
        r->rtm_flags |= RTM_F_NOTIFY;
    if (doredirect)
        r->rtm_flags |= RTCF_DOREDIRECT;
    if (nla_put_u32(skb, RTA_TABLE, table_id) || nla_put(skb, RTA_DST, 4, &dst))
        goto nla_put_failure;
    if (src) {
        r->rtm_src_len = 32;
        if (nla_put(skb, RTA_SRC, 4, &src))
            goto nla_put_failure;
    }
    if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, u32(rt->dst.dev->ifindex)))
        goto nla_put_failure;
    // Reported only if routing chose a source other than the one asked for; input routes choose
    // none.
    if (rt_is_output_route(rt) && fl4 && fl4->saddr != src && nla_put(skb, RTA_PREFSRC, 4, &fl4->saddr))
        goto nla_put_failure;
    // The gateway fields can also hold the destination itself, noted as next hop by
    // rt_set_nexthop. rt_uses_gateway tells the two apart, so only real gateways are shown.
    if (rt->rt_uses_gateway) {
        if (rt->rt_gw_family == 2 && nla_put(skb, RTA_GATEWAY, 4, &rt->rt_gw4))
            goto nla_put_failure;
        if (rt->rt_gw_family == 10) {
            // RTA_VIA is a two-byte family followed by the address, 2 + 16 = 18 bytes. It is used
            // because RTA_GATEWAY carries a four-byte address here.
            u8 via[18];
            u16 fam = 10;
            memcpy(via, &fam, 2);
            memcpy(via + 2, rt->rt_gw6, 16);
            if (nla_put(skb, RTA_VIA, 18, via))
                goto nla_put_failure;
        }
    }
    {
        long expires = long(rt->dst.expires);
        u32 metrics[RTAX_MAX];
        // Worked on as a copy, because the metrics block is shared with other routes of the same
        // FIB entry.
        memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
        // Turns the absolute time into jiffies left, with a past time as 0. The learned MTU and
        // its lock are then left out, matching ipv4_mtu, which ignores them once expired.
        if (expires) {
            long delta = expires - long(jiffies);
            expires = delta > 0 ? delta : 0;
        }
        if (rt->rt_pmtu && expires)
            metrics[RTAX_MTU - 1] = rt->rt_pmtu;
        if (rt->rt_mtu_locked && expires)
            metrics[0] |= 1u << RTAX_MTU;
        if (rtnetlink_put_metrics(skb, metrics) < 0)
            goto nla_put_failure;
        if (fl4) {
            if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
                goto nla_put_failure;
            if (uid_valid(fl4->flowi4_uid) && nla_put_u32(skb, RTA_UID, fl4->flowi4_uid))
                goto nla_put_failure;
            if (rt_is_input_route(rt) && nla_put_u32(skb, RTA_IIF, u32(fl4->flowi4_iif)))
                goto nla_put_failure;
        }
        if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, u32(rt->dst.error)) < 0)
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    // Takes the partly written message back out, so the buffer ends with the last complete one. A
    // dump can then send what it has and go on in a new buffer.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int fib_dump_info_fnhe(skbuff *skb, netlink_callback *cb, u32 table_id, fib_info *fi, int *fa_index, int fa_start,
                       unsigned int flags)
{
    net *n = fi->fib_net; // the namespace the dump reads
    // Exceptions of an older generation are skipped as flushed, though they still sit in the
    // chains until they are reused or removed.
    int nhsel, genid = fnhe_genid(n);
    for (nhsel = 0; nhsel < int(fib_info_num_path(fi)); nhsel++) {
        fib_nh_common *nhc = fib_info_nhc(fi, nhsel);
        if (nhc->nhc_flags & RTNH_F_DEAD)
            continue;
        rcu_read_lock();
        fnhe_hash_bucket *bucket = rcu_dereference(nhc->nhc_exceptions);
        int err = 0;
        if (bucket) {
            for (unsigned i = 0; i < FNHE_HASH_SIZE && !err; i++) {
                for (fib_nh_exception *fnhe = rcu_dereference(bucket[i].chain); fnhe;
                     fnhe = rcu_dereference(fnhe->fnhe_next)) {
                    // fa_index counts each exception passed, the skipped ones too, so that a
                    // position means the same in the next call. When a message does not fit, the
                    // loop is left before the count goes up: stopping at index 7 and calling again
                    // with fa_start 7 repeats exactly that entry.
                    if (*fa_index < fa_start)
                        goto next;
                    if (fnhe->fnhe_genid != genid)
                        goto next;
                    if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires))
                        goto next;
                    {
                        rtable *rt = rcu_dereference(fnhe->fnhe_rth_input);
                        if (!rt)
                            rt = rcu_dereference(fnhe->fnhe_rth_output);
                        // The message describes a route, so an exception on which none is cached
                        // yet has nothing to show.
                        if (!rt)
                            goto next;
                        err = rt_fill_info(n, fnhe->fnhe_daddr, 0, rt, table_id, 0, nullptr, skb,
                                           NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, flags, false);
                        if (err)
                            break;
                    }
                next:
                    (*fa_index)++;
                }
            }
        }
        rcu_read_unlock();
        if (err)
            return err;
    }
    return 0;
}


static int inet_rtm_valid_getroute_req(skbuff *skb, const nlmsghdr *nlh, nlattr **tb, netlink_extack *extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(rtmsg)))) {
        nl_set_err_msg(extack, "ipv4: Invalid header for route get request");
        return -EINVAL;
    }
    // Sockets that did not ask for strict checking get the lenient parse, and odd header values
    // from older programs are let through.
    if (!netlink_strict_get_check(skb))
        return __nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy, NL_VALIDATE_LIBERAL, extack);
    auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
        rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
        nl_set_err_msg(extack, "ipv4: Invalid values in header for route get request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
        nl_set_err_msg(extack, "ipv4: Unsupported rtm_flags for route get request");
        return -EINVAL;
    }
    int err = __nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy, NL_VALIDATE_STRICT, extack);
    if (err)
        return err;
    // In strict mode an address attribute needs its length in the header, and the check above
    // admits no length but 0 and 32.
    if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
        nl_set_err_msg(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
        return -EINVAL;
    }
    // Attributes are refused by position in an allow list, so a caller learns that an option has
    // no effect instead of having it ignored. The array has RTA_MAX + 1 entries, hence the
    // inclusive bound.
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_IIF:
        case RTA_OIF:
        case RTA_SRC:
        case RTA_DST:
        case RTA_IP_PROTO:
        case RTA_SPORT:
        case RTA_DPORT:
        case RTA_MARK:
        case RTA_UID:
            break;
        default:
            nl_set_err_msg(extack, "ipv4: Unsupported attribute in route get request");
            return -EINVAL;
        }
    }
    return 0;
}

// The packet a route-get request is routed as: an IPv4 header and a transport header.
static skbuff *inet_rtm_getroute_build_skb(u32 src, u32 dst, u8 ip_proto, u16 sport, u16 dport)
{
    // Far larger than the headers need, because inet_rtm_getroute empties this packet and writes
    // the answer into it.
    skbuff *skb = alloc_skb(3840, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb->protocol = RT_ETH_P_IP;
    u8 *iph = static_cast<u8 *>(skb_put(skb, 20));
    memset(iph, 0, 20);
    // Version 4 and a header of five 32-bit words, which is the 20 bytes reserved above.
    iph[0] = 0x45;
    iph[9] = ip_proto;
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &dst, 4);
    skb_set_transport_header(skb, int(skb->len));
    switch (ip_proto) {
    case IPPROTO_UDP: {
        u8 *udph = static_cast<u8 *>(skb_put_zero(skb, 8));
        memcpy(udph, &sport, 2);
        memcpy(udph + 2, &dport, 2);
        u16 len = cpu_to_be16(8).raw;
        memcpy(udph + 4, &len, 2);
        break;
    }
    case IPPROTO_TCP: {
        u8 *th = static_cast<u8 *>(skb_put_zero(skb, 20));
        memcpy(th, &sport, 2);
        memcpy(th + 2, &dport, 2);
        th[12] = 5 << 4;
        th[13] = 0x04; // RST
        // The pseudo-header sum, not complemented.
        u32 sum = (h(src) >> 16) + (h(src) & 0xffff) + (h(dst) >> 16) + (h(dst) & 0xffff) + IPPROTO_TCP + 20;
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        u16 csum = cpu_to_be16(u16(sum)).raw;
        memcpy(th + 16, &csum, 2);
        break;
    }
    case IPPROTO_ICMP: {
        u8 *icmph = static_cast<u8 *>(skb_put_zero(skb, 8));
        icmph[0] = 8;
        break;
    }
    }
    return skb;
}

// Answers which route a packet would take by routing a made-up one. With an input device the
// receive path is used, without one the send path. The reply is either the resulting route or,
// with RTM_F_FIB_MATCH, the FIB entry that matched.
int inet_rtm_getroute(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(in_skb->sk);
    nlattr *tb[RTA_MAX + 1];
    u16 sport = 0, dport = 0;
    fib_result res = {};
    u8 ip_proto = IPPROTO_UDP;
    rtable *rt = nullptr;
    flowi4 fl4 = {};
    int err = inet_rtm_valid_getroute_req(in_skb, nlh, tb, extack);
    if (err < 0)
        return err;
    auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
    u32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
    u32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
    int iif = tb[RTA_IIF] ? int(nla_get_u32(tb[RTA_IIF])) : 0;
    u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
    u8 dscp = rtm->rtm_tos & 0xfc;
    kuid_t uid;
    if (tb[RTA_UID])
        uid = nla_get_u32(tb[RTA_UID]);
    else
        uid = iif ? INVALID_UID : current_uid();
    if (tb[RTA_IP_PROTO]) {
        err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &ip_proto, 2, extack);
        if (err)
            return err;
    }
    if (tb[RTA_SPORT])
        sport = nla_get_be16(tb[RTA_SPORT]).raw;
    if (tb[RTA_DPORT])
        dport = nla_get_be16(tb[RTA_DPORT]).raw;

    // Built before the RCU section starts, because a GFP_KERNEL allocation may sleep.
    skbuff *skb = inet_rtm_getroute_build_skb(src, dst, ip_proto, sport, dport);
    if (!skb)
        return -ENOBUFS;

    fl4.daddr = dst;
    fl4.saddr = src;
    fl4.flowi4_tos = dscp;
    fl4.flowi4_oif = tb[RTA_OIF] ? int(nla_get_u32(tb[RTA_OIF])) : 0;
    fl4.flowi4_mark = mark;
    fl4.flowi4_uid = uid;
    fl4.uli.ports.sport = sport;
    fl4.uli.ports.dport = dport;
    fl4.flowi4_proto = ip_proto;

    rcu_read_lock();
    if (iif) {
        net_device *dev = dev_get_by_index_rcu(n, iif);
        if (!dev) {
            err = -ENODEV;
            goto errout_rcu;
        }
        fl4.flowi4_iif = iif;
        skb->dev = dev;
        skb->mark = mark;
        drop_reason reason = ip_route_input_rcu(skb, dst, src, dscp, dev, &res);
        rt = skb_rtable(skb);
        // A drop reason becomes plain EINVAL for the requester. An error route is a success of the
        // routing step, so its own error has to be picked up separately.
        if (reason)
            err = -EINVAL;
        else if (rt && rt->dst.error)
            err = -rt->dst.error;
    } else {
        fl4.flowi4_iif = 1;
        skb->dev = n->loopback_dev;
        rt = ip_route_output_key_hash_rcu(n, &fl4, &res, skb);
        err = 0;
        if (IS_ERR(rt))
            err = int(PTR_ERR(rt));
        else
            skb_dst_set(skb, &rt->dst);
    }
    if (err)
        goto errout_rcu;
    if (rtm->rtm_flags & RTM_F_NOTIFY)
        rt->rt_flags |= RTCF_NOTIFY;
    {
        u32 table_id = RT_TABLE_MAIN;
        // The table of the FIB result: the main and local tables share one trie, so the
        // matched route's own table is the one its route record was added to.
        if (rtm->rtm_flags & RTM_F_LOOKUP_TABLE)
            table_id = res.table ? (res.fi ? res.fi->fib_tb_id : res.table->tb_id) : 0;
        // Read now, as the control block belongs to the routed packet and that packet is about to
        // be turned into the reply.
        bool doredirect = rt_doredirect(skb);
        // The request packet becomes the answer.
        skb_trim(skb, 0);
        skb_reset_network_header(skb);
        skb_reset_transport_header(skb);
        skb_reset_mac_header(skb);
        if (rtm->rtm_flags & RTM_F_FIB_MATCH) {
            if (!res.fi) {
                // No FIB entry to show: the error belonging to the route type is returned, or
                // EHOSTUNREACH if the type has none.
                err = fib_props[res.type].error;
                if (!err)
                    err = -EHOSTUNREACH;
                goto errout_rcu;
            }
            fib_rt_info fri = {};
            fri.fi = res.fi;
            fri.tb_id = table_id;
            fri.dst = res.prefix;
            fri.dst_len = res.prefixlen;
            fri.dscp = res.dscp;
            fri.type = rt->rt_type;
            err = fib_dump_info(skb, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWROUTE, &fri, 0);
        } else {
            err = rt_fill_info(n, dst, src, rt, table_id, res.dscp, &fl4, skb, NETLINK_CB(in_skb)->portid,
                               nlh->nlmsg_seq, 0, doredirect);
        }
        if (err < 0)
            goto errout_rcu;
    }
    // The answer goes without the route it was about.
    skb_dst_drop(skb);
    // The route may have been borrowed and fi is not counted, so the section may end only when the
    // message is complete and the route dropped. rtnl_unicast then takes over the packet.
    rcu_read_unlock();
    return rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);

errout_rcu:
    rcu_read_unlock();
    // Releases the route set on the packet as well, so error paths after skb_dst_set need no
    // separate release.
    kfree_skb(skb);
    return err;
}

// ---- proc files ----

static int rt_cache_seq_show(seq_file *seq, void *)
{
    seq_printf(seq, "%-127s\n",
               "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
    return 0;
}

// Prints the counters in fixed columns below a matching header. Columns for events that are not
// counted here are printed as 0, so that programs reading by position keep working.
static int rt_cpu_seq_show(seq_file *seq, void *)
{
    seq_puts(seq, "entries  in_hit   in_slow_tot in_slow_mc in_no_route in_brd   in_martian_dst in_martian_src "
                  "out_hit  out_slow_tot out_slow_mc gc_total gc_ignored gc_goal_miss gc_dst_overflow "
                  "in_hlist_search out_hlist_search\n");
    const rt_cache_stat &st = rt_cache_stats;
    seq_printf(seq,
               "%08x %08x %08x    %08x   %08x    %08x %08x       %08x       %08x %08x     %08x    %08x %08x   %08x     "
               "%08x        %08x        %08x\n",
               unsigned(dst_entries_get(&ipv4_dst_ops)), 0u, st.in_slow_tot, st.in_slow_mc, st.in_no_route, st.in_brd,
               st.in_martian_dst, st.in_martian_src, 0u, st.out_slow_tot, st.out_slow_mc, 0u, 0u, 0u, 0u, 0u, 0u);
    return 0;
}

static int ip_rt_do_proc_init(net *n)
{
    if (!proc_create_single_data("rt_cache", 0444, n->proc_net, rt_cache_seq_show, n))
        return -ENOMEM;
    if (!proc_create_single_data("rt_cache", 0444, n->proc_net_stat, rt_cpu_seq_show, n)) {
        // The two files share a name but sit in different directories. Failing on the second
        // removes the first, so a namespace has both or neither.
        remove_proc_entry("rt_cache", n->proc_net);
        return -ENOMEM;
    }
    return 0;
}

static void ip_rt_do_proc_exit(net *n)
{
    remove_proc_entry("rt_cache", n->proc_net_stat);
    remove_proc_entry("rt_cache", n->proc_net);
}

// ---- sysctls ----

static int ipv4_sysctl_rtcache_flush(const ctl_table *table, int write, void *, size_t *, loff_t *)
{
    // Write-only, and the written value is not looked at: any write flushes. The second counter
    // outdates the learned exceptions as well, which rt_cache_flush alone leaves valid.
    if (!write)
        return -EINVAL;
    net *n = static_cast<net *>(table->extra1);
    rt_cache_flush(n);
    atomic_inc(&n->ipv4.fnhe_genid);
    return 0;
}

static int ip_min_valid_pmtu = 68;

// "mtu_expires" in seconds; a negative lifetime is refused and the value kept.
static int ipv4_sysctl_mtu_expires(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (!write)
        return proc_dointvec_jiffies(table, write, buffer, lenp, ppos);
    // Parsed into a local copy through a temporary table entry, so a negative value is never
    // visible to readers of the setting, even for a moment.
    int val = *static_cast<int *>(table->data);
    ctl_table tmp = *table;
    tmp.data = &val;
    int ret = proc_dointvec_jiffies(&tmp, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (val < 0)
        return -EINVAL;
    WRITE_ONCE(*static_cast<int *>(table->data), val);
    return 0;
}

static ctl_table ipv4_route_table[] = {
    {"gc_thresh", &ip_rt_gc_thresh, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", &ip_rt_max_size, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", &ip_rt_gc_min_interval, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_min_interval_ms", &ip_rt_gc_min_interval, sizeof(int), 0644, proc_dointvec_ms_jiffies, nullptr, nullptr,
     nullptr},
    {"gc_timeout", &ip_rt_gc_timeout, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", &ip_rt_gc_interval, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"redirect_load", &ip_rt_redirect_load, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"redirect_number", &ip_rt_redirect_number, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"redirect_silence", &ip_rt_redirect_silence, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_cost", &ip_rt_error_cost, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_burst", &ip_rt_error_burst, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_elasticity", &ip_rt_gc_elasticity, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

// A template: sysctl_route_net_init copies it for each namespace and fills in the pointers by
// index, so the order of the entries must match the assignments there.
static const ctl_table ipv4_route_netns_table[] = {
    {"flush", nullptr, sizeof(int), 0200, ipv4_sysctl_rtcache_flush, nullptr, nullptr, nullptr},
    {"min_pmtu", nullptr, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &ip_min_valid_pmtu, nullptr},
    {"mtu_expires", nullptr, sizeof(int), 0644, ipv4_sysctl_mtu_expires, nullptr, nullptr, nullptr},
    {"min_adv_mss", nullptr, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

void ip_static_sysctl_init() { register_net_sysctl_sz(&init_net, "net/ipv4/route", ipv4_route_table, ARRAY_SIZE(ipv4_route_table)); }

static int sysctl_route_net_init(net *n)
{
    auto *tbl = static_cast<ctl_table *>(kmemdup(ipv4_route_netns_table, sizeof(ipv4_route_netns_table), GFP_KERNEL));
    if (!tbl)
        return -ENOMEM;
    // The flush handler finds its namespace through extra1; the other entries point straight at
    // the namespace's settings.
    tbl[0].extra1 = n;
    tbl[1].data = &n->ipv4.ip_rt_min_pmtu;
    tbl[2].data = &n->ipv4.ip_rt_mtu_expires;
    tbl[3].data = &n->ipv4.ip_rt_min_advmss;
    n->ipv4.route_hdr = register_net_sysctl_sz(n, "net/ipv4/route", tbl, ARRAY_SIZE(ipv4_route_netns_table));
    if (!n->ipv4.route_hdr) {
        kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

static void sysctl_route_net_exit(net *n)
{
    if (!n->ipv4.route_hdr)
        return;
    // Fetched before unregistering, since the header must not be read afterwards. The copied table
    // is freed last, when no handler can be using it.
    const ctl_table *tbl = n->ipv4.route_hdr->table_arg;
    unregister_net_sysctl_table(n->ipv4.route_hdr);
    n->ipv4.route_hdr = nullptr;
    kfree(tbl);
}

// ---- the per-namespace state ----

static int rt_genid_init(net *n)
{
    atomic_set(&n->ipv4.rt_genid, 0);
    atomic_set(&n->ipv4.fnhe_genid, 0);
    // Starts at a random value, unlike the two counters above, which are only compared with copies
    // taken from them.
    atomic_set(&n->ipv4.dev_addr_genid, int(get_random_u32()));
    return 0;
}

static int netns_ip_rt_init(net *n)
{
    // 552 bytes: 512 of data plus 20 each for the IP and TCP headers. __ip_rt_update_pmtu does not
    // follow reports below this.
    n->ipv4.ip_rt_min_pmtu = 512 + 20 + 20;
    n->ipv4.ip_rt_mtu_expires = int(10 * 60 * HZ);
    n->ipv4.ip_rt_min_advmss = 256;
    return 0;
}

// Failures in the sysctl or peer set-up undo what came before and fail the namespace. Missing proc
// files are only reported, as routing does not depend on them.
static int ip_rt_net_init(net *n)
{
    rt_genid_init(n);
    netns_ip_rt_init(n);
    int err = sysctl_route_net_init(n);
    if (err)
        return err;
    err = ipv4_inetpeer_init(n);
    if (err) {
        sysctl_route_net_exit(n);
        return err;
    }
    if (ip_rt_do_proc_init(n))
        pr_err("IPv4: Unable to create route proc files\n");
    return 0;
}

static void ip_rt_net_exit(net *n)
{
    // The directories may not exist if proc set-up failed, hence the test before removing files
    // from them.
    if (n->proc_net && n->proc_net_stat)
        ip_rt_do_proc_exit(n);
    ipv4_inetpeer_exit(n);
    sysctl_route_net_exit(n);
}

static constinit pernet_operations ip_rt_ops = {
    .list = {},
    .init = ip_rt_net_init,
    .pre_exit = nullptr,
    .exit = ip_rt_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};


// The handler runs without the rtnl lock, so inet_rtm_getroute has to protect its device and FIB
// lookups with RCU itself.
static const rtnl_msg_handler ip_rt_rtnl_msg_handlers[] = {
    {nullptr, 2, RTM_GETROUTE, inet_rtm_getroute, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
};

// ---- start-up ----

int ip_rt_init()
{
    // The list and the slab cache must exist before anything can make a route, so they come ahead
    // of the FIB, the devices and the message handlers.
    dst_uncached_list_init(&rt_uncached_list);
    rtable_cachep = kmem_cache_create("rtable", sizeof(rtable), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    ipv4_dst_ops.kmem_cachep = rtable_cachep;
    // Both operation tables allocate rtable objects, so they share one cache. It was created with
    // SLABF_PANIC, so there is no failure to handle here.
    ipv4_dst_blackhole_ops.kmem_cachep = rtable_cachep;
    // The highest possible threshold, so the number of routes never sets off a collection; there
    // is no gc callback to run one.
    ipv4_dst_ops.gc_thresh = ~0u;
    ip_rt_max_size = 2147483647;
    // The IPv4 FIB (route tables, route and nexthop messages, the FIB-lookup socket), then the
    // device configuration and addresses, so the address listener finds the FIB.
    if (ip_fib_init())
        pr_crit("IPv4: %s: Cannot init the FIB\n", __func__);
    devinet_init();
    rtnl_register_many(ip_rt_rtnl_msg_handlers);
    register_pernet_subsys(&ip_rt_ops);
    return 0;
}

void ip_init()
{
    ip_rt_init();
    inet_initpeers();
    igmp_mc_init();
}

} // namespace vorel
