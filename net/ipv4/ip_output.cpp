// IPv4 output: headers for connected transports and for replies, the common local exit, the
// unicast and multicast route outputs down to the neighbour layer, the identifier, TTL and DF
// choices, fragmentation (in place along a prepared fragment list, or by copying), and corked
// datagrams, whose pending buffers are already cut at fragment boundaries so that the finished
// datagram leaves as a head with a fragment list.
#include <vorel/errno.h>
#include <vorel/gso.h>
#include <vorel/icmp.h>
#include <vorel/inet_sock.h>
#include <vorel/datagram.h>
#include <vorel/ip.h>
#include <vorel/jiffies.h>
#include <vorel/mmzone.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/panic.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff_zc.h>
#include <vorel/siphash.h>
#include <vorel/snmp.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/socket.h>

namespace vorel {

// ---- identifiers -----------------------------------------------------------------------------------

// The shared identifier buckets: a counter and the jiffies of its last use each.
struct ip_ident_bucket {
    atomic_t id;
    u32 stamp;
};
// ip_idents_init must have run before the first identifier is drawn, because the lookup indexes
// this array without a null check.
static ip_ident_bucket *ip_idents;
static u32 ip_idents_mask;

// Sizes the table from installed memory: 4 GiB give want = 65536 and as many buckets, while 128
// MiB or less stay at 2048. A failed allocation panics, so later users need no check.
void ip_idents_init()
{
    // One bucket per 64 KiB of memory, a power of two within [2048, 262144].
    unsigned long want = (totalram_pages() * PAGE_SIZE) >> 16;
    unsigned long n = 2048;
    while (n < want && n < 262144)
        n <<= 1;
    ip_idents = static_cast<ip_ident_bucket *>(vzalloc(n * sizeof(ip_ident_bucket)));
    if (!ip_idents)
        panic("failed to allocate ip_idents\n");
    // The counters take random bytes a block at a time: before the generator is seeded every
    // request draws from the entropy pool, so one request per counter would cost the boot
    // thousands of pool extractions.
    u32 r[256];
    for (unsigned long i = 0; i < n; i++) {
        // Refills r at i = 0, 256, 512 and so on, so the smallest table of 2048 buckets takes
        // eight requests.
        if (i % 256 == 0)
            get_random_bytes(r, sizeof(r));
        atomic_set(&ip_idents[i].id, int(r[i % 256]));
    }
    // n is a power of two, so masking a hash equals taking it modulo n; 2048 buckets give the mask
    // 2047.
    ip_idents_mask = u32(n - 1);
}

// Reserves segs consecutive identifiers in the bucket of hash: the first of them.
static u32 ip_idents_reserve(u32 hash, int segs)
{
    ip_ident_bucket *b = &ip_idents[hash & ip_idents_mask];
    u32 old = READ_ONCE(b->stamp);
    u32 now = u32(jiffies);
    u32 delta = 0;
    // After an idle period the counter jumps by a random amount below the idle time, so that
    // the identifiers of one flow are not predictable from another's.
    if (old != now && cmpxchg(&b->stamp, old, now) == old)
        delta = get_random_u32_below(now - old);
    // The addition covers the jump and the reservation in one atomic step, so concurrent callers
    // get disjoint ranges. With the counter at 100, delta 3 and segs 2 it becomes 105 and 103 is
    // returned: 103 and 104 are taken, and the next caller starts from 105.
    return u32(atomic_add_return(int(u32(segs) + delta), &b->id)) - u32(segs);
}

// Draws from the shared buckets. The addresses and the protocol must already be in iph, because
// they choose the bucket; ports take no part, so flows of one protocol between the same two hosts
// share a counter. The result is cut to 16 bits and therefore repeats after 65536 identifiers.
void __ip_select_ident(net *net, iphdr *iph, int segs)
{
    siphash_key_t *key = &net->ipv4.ip_id_key;
    if (!key->key[0] && !key->key[1])
        get_random_bytes(key, sizeof(*key));
    u32 hash = u32(siphash_3u32(iph->daddr, iph->saddr, iph->protocol, key));
    iph->id = cpu_to_be16(u16(ip_idents_reserve(hash, segs)));
}

// Tries three sources in order: the counter of a connected socket, zero for a datagram that will
// not be fragmented, then the shared buckets. The addresses, protocol and frag_off of the header
// must be set before the call.
void ip_select_ident_segs(net *net, skbuff *skb, sock *sk, int segs)
{
    iphdr *iph = ip_hdr(skb);

    if (sk && inet_daddr(sk)) {
        inet_sock *inet = inet_sk(sk);
        int val;
        if (sk_is_tcp(sk)) {
            // The socket lock is held.
            val = atomic_read(&inet->inet_id);
            // With the counter at 10 and segs 3, the packet gets 10, its segments may use 10 to
            // 12, and the next packet starts at 13.
            atomic_set(&inet->inet_id, val + segs);
        } else {
            val = atomic_add_return(segs, &inet->inet_id);
        }
        iph->id = cpu_to_be16(u16(val));
        return;
    }
    // Identifiers serve reassembly, so a packet with DF can do without one. ignore_df is the
    // exception: ip_fragment may still cut such a packet despite DF.
    if ((iph->frag_off & cpu_to_be16(IP_DF)) && !skb->ignore_df) {
        iph->id = be16{0};
        return;
    }
    __ip_select_ident(net, iph, segs);
}

// ---- TTL, DF and MTU ---------------------------------------------------------------------------------

static inline u32 dst_metric_hoplimit(const dst_entry *dst) { return dst_metric_raw(dst, RTAX_HOPLIMIT); }

// A negative uc_ttl means the socket has set none; then the route's hop limit applies, and if that
// is 0 the namespace default. A uc_ttl of 0 is taken as it stands.
int ip_select_ttl(const inet_sock *inet, const dst_entry *dst)
{
    int ttl = READ_ONCE(inet->uc_ttl);
    if (ttl < 0) {
        ttl = int(dst_metric_hoplimit(dst));
        if (ttl == 0)
            ttl = READ_ONCE(dev_net(dst->dev)->ipv4.sysctl_ip_default_ttl);
    }
    return ttl;
}

// The strict mode sets DF regardless of the route, while the "want" mode gives way when the
// route's MTU is locked, since discovery cannot adjust a locked value.
bool ip_dont_fragment(const sock *sk, const dst_entry *dst)
{
    u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
    return pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !ip_mtu_locked(dst));
}

// The modes from IP_PMTUDISC_PROBE upwards size packets by the device MTU and disregard what was
// learned about the path.
static inline bool ip_sk_use_pmtu(const sock *sk) { return READ_ONCE(inet_sk(sk)->pmtudisc) < IP_PMTUDISC_PROBE; }
// Used twice for corked data: __ip_append_data lets such a socket exceed the MTU, and
// __ip_make_skb copies the answer to ignore_df, which permits local fragmentation.
static inline bool ip_sk_ignore_df(const sock *sk)
{
    u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
    return pmtudisc < IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_OMIT;
}

// The MTU of a route for a packet that may be a forwarded one.
static unsigned int ip_dst_mtu_maybe_forward(const dst_entry *dst, bool forwarding)
{
    const rtable *rt = dst_rtable(dst);
    net *net = dev_net(dst->dev);
    unsigned int mtu;

    // A forwarded packet skips the learned path MTU unless the sysctl or a locked MTU brings it
    // in. A learned value that is zero or has expired falls through to the route metric, and from
    // there to the device.
    if (READ_ONCE(net->ipv4.sysctl_ip_fwd_use_pmtu) || ip_mtu_locked(dst) || !forwarding) {
        mtu = rt->rt_pmtu;
        if (mtu && time_before(jiffies, READ_ONCE(rt->dst.expires)))
            goto out;
    }
    mtu = dst_metric_raw(dst, RTAX_MTU);
    if (mtu)
        goto out;
    mtu = READ_ONCE(dst->dev->mtu);
    // With a device MTU of 1500, a locked route through a gateway is held to 576, while a directly
    // connected destination keeps 1500.
    if (ip_mtu_locked(dst) && rt->rt_uses_gateway && mtu > 576)
        mtu = 576;
out:
    return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

// The order of the tests matters: a socket that is not a full one has no inet fields, so its
// pmtudisc must not be read. Packets without a full socket go by the route.
unsigned int ip_skb_dst_mtu(sock *sk, const skbuff *skb)
{
    const dst_entry *dst = skb_dst(skb);
    if (!sk || !sk_fullsock(sk) || ip_sk_use_pmtu(sk)) {
        bool forwarding = IPCB(skb)->flags & IPSKB_FORWARDED;
        return ip_dst_mtu_maybe_forward(dst, forwarding);
    }
    unsigned int mtu = READ_ONCE(dst->dev->mtu);
    return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

// ---- the local exit ------------------------------------------------------------------------------------

int __ip_local_out(net *net, sock *, skbuff *skb)
{
    iphdr *iph = ip_hdr(skb);
    IP_INC_STATS(net, IPSTATS_MIB_OUTREQUESTS);
    // An aggregated packet above 65535 bytes carries 0; segmentation writes each length.
    iph->tot_len = cpu_to_be16(skb->len > IP_MAX_MTU ? 0 : u16(skb->len));
    // The header checksum covers tot_len, so it has to follow that store. Code that changes the
    // header later must compute it again, as the fragmentation helpers do.
    ip_send_check(iph);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // 1 tells ip_local_out to carry on to the route's output; another value would be returned to
    // the sender as it is.
    return 1;
}

// The route must be attached to skb already. After the output call the buffer belongs to the lower
// layer, so callers use just the return value.
int ip_local_out(net *net, sock *sk, skbuff *skb)
{
    int err = __ip_local_out(net, sk, skb);
    if (err == 1)
        err = skb_dst(skb)->output(net, sk, skb);
    return err;
}

// ---- to the neighbour -------------------------------------------------------------------------------

neighbour *ip_neigh_gw4(net_device *dev, u32 addr)
{
    neigh_table *tbl = neigh_tables[NEIGH_ARP_TABLE];
    if (!tbl)
        return ERR_PTR<neighbour>(-ENOENT);
    // Loopback and point-to-point devices share one entry: the key is 0.
    u32 key = (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : addr;
    neighbour *n = __neigh_lookup_noref(tbl, &key, dev);
    if (!n)
        n = __neigh_create(tbl, &key, dev, false);
    return n;
}

// Counts the packet, makes room for the link header, finds the neighbour of the next hop and hands
// the packet over. It consumes skb on success and on a missing neighbour alike. The counters are
// raised first, so they also include packets that fail further down.
int ip_finish_output2(net *net, sock *sk, skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    rtable *rt = dst_rtable(dst);
    net_device *dev = dst->dev;
    unsigned int hh_len = ll_reserved_space(dev);

    if (rt->rt_type == RTN_MULTICAST) {
        IP_INC_STATS(net, IPSTATS_MIB_OUTMCASTPKTS);
        IP_ADD_STATS(net, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
    } else if (rt->rt_type == RTN_BROADCAST) {
        IP_INC_STATS(net, IPSTATS_MIB_OUTBCASTPKTS);
        IP_ADD_STATS(net, IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
    }
    IP_INC_STATS(net, IPSTATS_MIB_OUTPKTS);
    IP_ADD_STATS(net, IPSTATS_MIB_OUTOCTETS, skb->len);

    // A device without header_ops builds no link header and needs no extra room. The expansion can
    // move the packet's head, which is why no header pointer is held across this step.
    if (skb_headroom(skb) < hh_len && dev->header_ops) {
        skb = skb_expand_head(skb, hh_len);
        if (!skb)
            return -ENOMEM;
    }

    rcu_read_lock();
    bool is_v6gw = false;
    neighbour *neigh;
    if (rt->rt_gw_family == 2) {
        neigh = ip_neigh_gw4(dev, rt->rt_gw4);
    } else if (rt->rt_gw_family == 10) {
        // An IPv6 next hop needs the neighbour-discovery table.
        neigh_table *nd = neigh_tables[NEIGH_ND_TABLE];
        if (nd) {
            neigh = __neigh_lookup_noref(nd, rt->rt_gw6, dev);
            if (!neigh)
                neigh = __neigh_create(nd, rt->rt_gw6, dev, false);
        } else {
            neigh = ERR_PTR<neighbour>(-ENOENT);
        }
        is_v6gw = true;
    } else {
        // Without a gateway the destination is itself the next hop. The address is read here,
        // after the possible expansion, so that it comes from the current head.
        neigh = ip_neigh_gw4(dev, ip_hdr(skb)->daddr);
    }
    if (!IS_ERR(neigh)) {
        // The transport has seen proof that the peer is reachable, so the neighbour entry counts
        // as confirmed now. Both stores are skipped when they would change nothing, which spares
        // writes to shared cache lines.
        if (skb->dst_pending_confirm) {
            if (sk && READ_ONCE(sk->sk_dst_pending_confirm))
                WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
            unsigned long now = jiffies;
            if (READ_ONCE(neigh->confirmed) != now)
                WRITE_ONCE(neigh->confirmed, now);
        }
        // This stays inside the RCU section because neigh is held without a reference. The result
        // is saved so that the section can end before returning.
        int res = neigh_output(neigh, skb, is_v6gw);
        rcu_read_unlock();
        return res;
    }
    rcu_read_unlock();
    if (net_ratelimit())
        pr_debug("%s: No header cache and no neighbour!\n", __func__);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_CREATEFAIL);
    return PTR_ERR(neigh);
}

static int ip_finish_output_gso(net *net, sock *sk, skbuff *skb, unsigned int mtu)
{
    // When the resulting segments fit the MTU, the aggregate goes down whole and is segmented
    // later.
    if (skb_gso_validate_network_len(skb, mtu))
        return ip_finish_output2(net, sk, skb);

    // Segments larger than the MTU: segment in software, then fragment each segment.
    netdev_features_t features = netif_skb_features(skb);
    // Masking out the GSO features makes the segmentation happen here in software, giving a chain
    // of separate packets to be measured against the MTU.
    skbuff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
    if (IS_ERR_OR_NULL(segs)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    // The segments replace the original, which is released as delivered rather than dropped.
    consume_skb(skb);
    int ret = 0;
    while (segs) {
        skbuff *nskb = segs->next;
        // A segment is unlinked before it is passed on, since the receiver must see a single
        // packet and may free it at once; the next pointer was saved for that reason. A failing
        // segment does not stop the rest, and the first error is the one returned.
        segs->next = nullptr;
        int err = ip_fragment(net, sk, segs, mtu, ip_finish_output2);
        if (err && ret == 0)
            ret = err;
        segs = nskb;
    }
    return ret;
}

// Chooses between the aggregate path, fragmentation and direct output. GSO comes first because the
// length of an aggregate says nothing about the size of its segments. A recorded frag_max_size
// sends a packet through ip_fragment even if it fits the MTU, where the smaller of the two limits
// applies.
static int __ip_finish_output(net *net, sock *sk, skbuff *skb)
{
    unsigned int mtu = ip_skb_dst_mtu(sk, skb);
    if (skb_is_gso(skb))
        return ip_finish_output_gso(net, sk, skb, mtu);
    if (skb->len > mtu || IPCB(skb)->frag_max_size)
        return ip_fragment(net, sk, skb, mtu, ip_finish_output2);
    return ip_finish_output2(net, sk, skb);
}

// skb->dev must be set before the finishing step, because the GSO path derives the device features
// from it.
int ip_output(net *net, sock *sk, skbuff *skb)
{
    net_device *dev = skb_dst(skb)->dev;
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return __ip_finish_output(net, sk, skb);
}

// Hands a copy of a multicast or broadcast packet back to this host's receive path.
static int ip_mc_finish_output(net *net, sock *sk, skbuff *skb)
{
    rtable *rt = skb_rtable(skb);
    net_device *lo = net->loopback_dev;
    if (lo) {
        // The outgoing packet still shares the old route, so rt_iif is cleared in a private copy.
        // If there is no loopback device or the copy fails, the packet is looped back with the
        // route it has.
        if (rtable *new_rt = rt_dst_clone(lo, rt)) {
            new_rt->rt_iif = 0;
            skb_dst_drop(skb);
            skb_dst_set(skb, &new_rt->dst);
        }
    }
    return dev_loopback_xmit(net, sk, skb);
}

// The local copy is made before the TTL test, so a multicast packet with TTL 0 still reaches
// listeners on this host. If the clone cannot be allocated, just that copy is lost and the
// original goes on.
int ip_mc_output(net *net, sock *sk, skbuff *skb)
{
    rtable *rt = skb_rtable(skb);
    net_device *dev = rt->dst.dev;

    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);

    if (rt->rt_flags & RTCF_MULTICAST) {
        if (sk_mc_loop(sk)) {
            if (skbuff *newskb = skb_clone(skb, GFP_ATOMIC))
                ip_mc_finish_output(net, sk, newskb);
        }
        // A multicast packet with TTL 0 never leaves the host.
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & RTCF_BROADCAST) {
        if (skbuff *newskb = skb_clone(skb, GFP_ATOMIC))
            ip_mc_finish_output(net, sk, newskb);
    }
    return __ip_finish_output(net, sk, skb);
}

// ---- transmit for connected sockets and replies --------------------------------------------------

static void ip_copy_addrs(iphdr *iph, const flowi4 *fl4)
{
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
}

// Sends a segment of a connected socket: find a route, prepend the IP header, then leave through
// ip_local_out. A route already on skb wins, then the one cached in the socket, and a new lookup
// comes last. In the first two cases fl4 is not filled here, yet the header takes its addresses
// from it, so the caller must supply it. The buffer is consumed on success and failure.
int __ip_queue_xmit(sock *sk, skbuff *skb, flowi4 *fl4, u8 tos)
{
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);
    rtable *rt;

    rcu_read_lock();
    ip_opts_rcu *inet_opt = rcu_dereference(inet->inet_opt);
    rt = skb_rtable(skb);
    if (rt)
        goto packet_routed;

    rt = reinterpret_cast<rtable *>(__sk_dst_check(sk, 0));
    if (!rt) {
        // With a source route the packet must first travel to the first listed hop, so the route
        // is looked up for faddr. The final destination is handed to ip_options_build further
        // down.
        u32 daddr = inet_daddr(sk);
        if (inet_opt && inet_opt->opt.srr)
            daddr = inet_opt->opt.faddr;
        flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, u8(tos & 0xfc), ip_sock_rt_scope(sk),
                           u8(sk->sk_protocol), inet_sk_flowi_flags(sk), daddr, inet->inet_saddr, inet_dport(sk),
                           inet->inet_sport, sk->sk_uid);
        rt = ip_route_output_flow(net, fl4, sk);
        if (IS_ERR(rt))
            goto no_route;
        sk_setup_caps(sk, &rt->dst);
    }
    // The packet borrows the route without a reference. It stays valid because the RCU section
    // lasts until ip_local_out has returned.
    skb_dst_set_noref(skb, &rt->dst);

packet_routed:
    // A strict source route demands that the next listed hop be directly connected; a route
    // through a gateway would break that.
    if (inet_opt && (inet_opt->opt.flags & IPOPT_F_STRICT) && rt->rt_uses_gateway)
        goto no_route;
    {
        unsigned int optlen = inet_opt ? inet_opt->opt.optlen : 0;
        skb_push(skb, sizeof(iphdr) + optlen);
        skb_reset_network_header(skb);
        iphdr *iph = ip_hdr(skb);
        iph_set_version_ihl(iph, 4, 5);
        iph->tos = tos;
        // With ignore_df set the header goes out without DF even if the socket's mode asks for it.
        // ip_select_ident_segs reads this field later, so it has to be final by then.
        iph->frag_off = (ip_dont_fragment(sk, &rt->dst) && !skb->ignore_df) ? cpu_to_be16(IP_DF) : be16{0};
        iph->ttl = u8(ip_select_ttl(inet, &rt->dst));
        iph->protocol = u8(sk->sk_protocol);
        ip_copy_addrs(iph, fl4);
        if (optlen) {
            // The header length counts 32-bit words: 12 bytes of options give 5 + 3 = 8, a 32-byte
            // header. The option length must therefore be a multiple of four.
            iph_set_version_ihl(iph, 4, 5 + optlen / 4);
            ip_options_build(skb, &inet_opt->opt, inet_daddr(sk), rt);
        }
        // gso_segs is 0 for a packet that is not aggregated, and such a packet still uses one
        // identifier. An aggregate reserves one per segment, because segmentation gives each its
        // own.
        u16 segs = skb_shinfo(skb)->gso_segs;
        ip_select_ident_segs(net, skb, sk, segs ? segs : 1);
    }
    skb->priority = READ_ONCE(sk->sk_priority);
    skb->mark = READ_ONCE(sk->sk_mark);
    {
        int res = ip_local_out(net, sk, skb);
        rcu_read_unlock();
        return res;
    }

no_route:
    rcu_read_unlock();
    IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_OUTNOROUTES);
    return -EHOSTUNREACH;
}

int ip_queue_xmit(sock *sk, skbuff *skb, flowi4 *fl4) { return __ip_queue_xmit(sk, skb, fl4, inet_sk(sk)->tos); }

// Sends a packet whose route was attached by the caller; no lookup is made and rt is used
// unchecked. The addresses come as arguments and are not taken from the socket.
int ip_build_and_send_pkt(skbuff *skb, const sock *sk, u32 saddr, u32 daddr, const ip_opts_rcu *opt, u8 tos)
{
    const inet_sock *inet = inet_sk(sk);
    rtable *rt = skb_rtable(skb);
    net *net = sock_net(sk);
    unsigned int optlen = opt ? opt->opt.optlen : 0;

    skb_push(skb, sizeof(iphdr) + optlen);
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph_set_version_ihl(iph, 4, 5);
    iph->tos = tos;
    iph->ttl = u8(ip_select_ttl(inet, &rt->dst));
    // Under a source route the header names the first hop, and daddr goes to ip_options_build as
    // the final destination.
    iph->daddr = (opt && opt->opt.srr) ? opt->opt.faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = u8(sk->sk_protocol);
    // Short replies and DF paths need no identifier.
    if (skb->len <= IPV4_MIN_MTU || ip_dont_fragment(sk, &rt->dst)) {
        iph->frag_off = cpu_to_be16(IP_DF);
        iph->id = be16{0};
    } else {
        iph->frag_off = be16{0};
        // TCP draws a random identifier here and leaves the shared buckets alone; other protocols
        // use the bucket, for which both addresses and the protocol were set above.
        if (sk->sk_protocol == IPPROTO_TCP)
            iph->id = cpu_to_be16(get_random_u16());
        else
            __ip_select_ident(net, iph, 1);
    }
    if (optlen) {
        iph_set_version_ihl(iph, 4, 5 + optlen / 4);
        ip_options_build(skb, &opt->opt, daddr, rt);
    }
    skb->priority = READ_ONCE(sk->sk_priority);
    // A mark placed on the packet beforehand takes precedence over the socket's.
    if (!skb->mark)
        skb->mark = READ_ONCE(sk->sk_mark);
    return ip_local_out(net, skb->sk, skb);
}

// ---- fragmentation ------------------------------------------------------------------------------------

// The bytes of the head and its page fragments (not the fragment list).
static unsigned int skb_pagelen(const skbuff *skb)
{
    unsigned int len = skb_headlen(skb);
    for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
    return len;
}

// Gives a fragment the routing, device, mark and flow hash of its source. Lengths, header offsets,
// socket ownership and time stamps are left to the caller.
void ip_copy_metadata(skbuff *to, const skbuff *from)
{
    to->pkttype = from->pkttype;
    to->priority = from->priority;
    to->protocol = from->protocol;
    to->iif = from->iif;
    skb_dst_drop(to);
    if (dst_entry *dst = skb_dst(from)) {
        // A borrowed route stays borrowed, and a counted one gets its own reference, so that both
        // buffers can be freed independently.
        if (skb_dst_is_noref(from))
            skb_dst_set_noref(to, dst);
        else {
            dst_hold(dst);
            skb_dst_set(to, dst);
        }
    }
    to->dev = from->dev;
    to->mark = from->mark;
    to->hash = from->hash;
    to->sw_hash = from->sw_hash;
    to->l4_hash = from->l4_hash;
    to->ooo_okay = from->ooo_okay;
}

// Turns the head into the first fragment and moves its list into the iterator. The caller must
// have checked that the head's payload fits and is a multiple of eight bytes, because nothing is
// cut here. The checksum comes last, after length and flags.
void ip_fraglist_init(skbuff *skb, iphdr *iph, unsigned int hlen, ip_split_list_cursor *iter)
{
    unsigned int first_len = skb_pagelen(skb);
    iter->frag = skb_shinfo(skb)->frag_list;
    skb_shinfo(skb)->frag_list = nullptr;
    iter->offset = 0;
    iter->iph = iph;
    iter->hlen = hlen;

    skb->data_len = first_len - skb_headlen(skb);
    // The length shrinks to the head and its pages: a 4028-byte datagram built as 1500 + 1480 +
    // 1048 leaves 1500 here.
    skb->len = first_len;
    iph->tot_len = cpu_to_be16(u16(first_len));
    iph->frag_off = cpu_to_be16(IP_MF);
    ip_send_check(iph);
}

// Prepares the fragment after skb and must run before skb is sent: it reads the length and
// metadata of skb, which is gone after output. The header is copied from the previous fragment, so
// a change made to one header carries on into those that follow.
void ip_fraglist_prepare(skbuff *skb, ip_split_list_cursor *iter)
{
    unsigned int hlen = iter->hlen;
    iphdr *iph = iter->iph;
    skbuff *frag = iter->frag;

    frag->ip_summed = CHECKSUM_NONE;
    skb_reset_transport_header(frag);
    skb_push(frag, hlen);
    skb_reset_network_header(frag);
    memcpy(skb_network_header(frag), iph, hlen);
    iter->iph = ip_hdr(frag);
    iph = iter->iph;
    iph->tot_len = cpu_to_be16(u16(frag->len));
    ip_copy_metadata(frag, skb);
    // Adds the payload of the preceding fragment. After a head of 1500 bytes with a 20-byte header
    // the offset is 1480, stored as 185 units of eight bytes; after another 1480 it is 2960,
    // stored as 370.
    iter->offset += int(skb->len - hlen);
    iph->frag_off = cpu_to_be16(u16(iter->offset >> 3));
    if (frag->next)
        iph->frag_off |= cpu_to_be16(IP_MF);
    ip_send_check(iph);
}

// Sets up the copying loop. mtu is the payload room with the IP header already subtracted, and ptr
// starts just behind that header.
void ip_frag_init(skbuff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF, ip_split_state *state)
{
    iphdr *iph = ip_hdr(skb);
    state->DF = DF;
    state->hlen = hlen;
    state->ll_rs = ll_rs;
    state->mtu = mtu;
    state->left = skb->len - hlen;
    state->ptr = int(hlen);
    // If the packet is itself a fragment, the new offsets continue from its own; a packet starting
    // at 1480 yields pieces from 1480 onwards.
    state->offset = (be16_to_cpu(iph->frag_off) & IP_OFFSET) << 3;
    // Kept so that the last piece of a middle fragment still announces that more follow.
    state->not_last_frag = iph->frag_off & cpu_to_be16(IP_MF);
}

// Builds one fragment as a fresh buffer and moves the state past it; the source is left intact. A
// payload of 4000 bytes with room for 1480 gives pieces of 1480, 1480 and 1040, with offset fields
// 0, 185 and 370.
skbuff *ip_frag_next(skbuff *skb, ip_split_state *state)
{
    unsigned int len = state->left;
    if (len > state->mtu)
        len = state->mtu;
    // Offsets are stored in units of eight bytes, so a piece with something behind it is rounded
    // down: room for 986 bytes yields 984. The final piece keeps its odd length.
    if (len < state->left)
        len &= ~7u;

    skbuff *skb2 = alloc_skb(len + state->hlen + state->ll_rs, GFP_ATOMIC);
    if (!skb2)
        return ERR_PTR<skbuff>(-ENOMEM);

    ip_copy_metadata(skb2, skb);
    skb_reserve(skb2, int(state->ll_rs));
    skb_put(skb2, len + state->hlen);
    skb_reset_network_header(skb2);
    skb2->transport_header = u16(skb2->network_header + state->hlen);
    // The copy is charged to the sending socket, so fragments in flight count against its send
    // buffer.
    if (skb->sk)
        skb_set_owner_w(skb2, skb->sk);

    memcpy(skb_network_header(skb2), skb->data, state->hlen);
    // The copy starts at ptr and stays within the bytes still left, so a failure means that the
    // buffer's lengths contradict each other.
    if (skb_copy_bits(skb, state->ptr, skb_transport_header(skb2), int(len)))
        BUG();
    state->left -= len;

    iphdr *iph = ip_hdr(skb2);
    u16 frag = u16(state->offset >> 3);
    if (state->DF)
        frag |= IP_DF;
    // left has already been reduced, so 0 marks the last piece.
    if (state->left > 0 || state->not_last_frag)
        frag |= IP_MF;
    iph->frag_off = cpu_to_be16(frag);
    state->ptr += int(len);
    state->offset += int(len);
    iph->tot_len = cpu_to_be16(u16(len + state->hlen));
    ip_send_check(iph);
    return skb2;
}

// Consumes skb in every outcome. A fragment list that already has the right shape is sent without
// copying; otherwise the packet is cut by copying. Each fragment goes to output, which takes it
// over.
int ip_do_fragment(net *net, sock *sk, skbuff *skb, ip_output_fn output)
{
    iphdr *iph;
    skbuff *skb2;
    s64 tstamp = skb->timestamp;
    u8 tstamp_type = skb->tstamp_type;
    rtable *rt = skb_rtable(skb);
    unsigned int mtu, hlen, ll_rs;
    ip_split_list_cursor iter;
    ip_split_state state;
    int err = 0;

    // A checksum the device was to complete is completed now: fragments carry no offload.
    if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb)))
        goto fail;

    // The header is looked up after the checksum step, which may reallocate the head.
    iph = ip_hdr(skb);
    mtu = ip_skb_dst_mtu(sk, skb);
    // Fragments must not exceed the size recorded at reassembly, even where this route would allow
    // larger ones.
    if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size < mtu)
        mtu = IPCB(skb)->frag_max_size;

    hlen = iph_ihl(iph) * 4;
    mtu = mtu - hlen; // the payload room
    IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;
    ll_rs = ll_reserved_space(rt->dst.dev);

    if (skb_has_frag_list(skb)) {
        unsigned int first_len = skb_pagelen(skb);
        skbuff *frag, *frag2;

        // The head can serve as a fragment if its payload fits and ends on an eight-byte boundary,
        // it is not already a fragment, its data is not shared with a clone, and a link header
        // fits in front. A failure here has changed nothing yet, so the copying path can start
        // directly.
        if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(iph) || skb_cloned(skb) ||
            skb_headroom(skb) < ll_rs)
            goto slow_path;

        for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
            // A member must leave room for a copied IP header and the link header, and just the
            // last one may have a length that is not a multiple of eight.
            if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen + ll_rs)
                goto slow_path_clean;
            if (skb_shared(frag))
                goto slow_path_clean;
            BUG_ON(frag->sk);
            // While joined, the head carries the memory charge for its list. Sent separately, each
            // member must return its own share, so it gets the socket and the destructor, and the
            // head's truesize is reduced to match.
            if (skb->sk) {
                frag->sk = skb->sk;
                frag->destructor = sock_wfree;
            }
            skb->truesize -= frag->truesize;
        }

        // Everything is in place: emit the head and each list member as a fragment.
        ip_fraglist_init(skb, iph, hlen, &iter);
        for (;;) {
            if (iter.frag) {
                // Offset 0 means that the head is about to go and its first follower is being
                // prepared. Trimming the options in that one header suffices, because later
                // headers are copied from it; the head keeps its full set.
                bool first_frag = iter.offset == 0;
                IPCB(iter.frag)->flags = IPCB(skb)->flags;
                ip_fraglist_prepare(skb, &iter);
                if (first_frag && IPCB(skb)->opt.optlen) {
                    // The later fragments carry only the options to be copied.
                    IPCB(iter.frag)->opt.optlen = IPCB(skb)->opt.optlen;
                    // Changing the options invalidates the checksum that ip_fraglist_prepare
                    // wrote, hence the second computation.
                    ip_options_fragment(iter.frag);
                    ip_send_check(iter.iph);
                }
            }
            skb->timestamp = tstamp;
            skb->tstamp_type = tstamp_type & 3;
            err = output(net, sk, skb);
            if (!err)
                IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
            if (err || !iter.frag)
                break;
            // The sent buffer is no longer touched. The iterator moves on and the new current
            // fragment is unlinked, so that output sees it alone.
            skb = iter.frag;
            iter.frag = skb->next;
            skb->next = nullptr;
        }
        if (err == 0) {
            IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
            return 0;
        }
        // The fragment that failed was already taken by output, so what remains to be freed is the
        // unsent rest of the list.
        kfree_skb_list(iter.frag);
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        return err;

    slow_path_clean:
        for (frag2 = skb_shinfo(skb)->frag_list; frag2 && frag2 != frag; frag2 = frag2->next) {
            if (frag2->sk) {
                frag2->sk = nullptr;
                frag2->destructor = nullptr;
                skb->truesize += frag2->truesize;
            }
        }
    }

slow_path:
    ip_frag_init(skb, hlen, ll_rs, mtu, IPCB(skb)->flags & IPSKB_FRAG_PMTU, &state);
    for (bool first_frag = true; state.left > 0; first_frag = false) {
        skb2 = ip_frag_next(skb, &state);
        if (IS_ERR(skb2)) {
            err = int(PTR_ERR(skb2));
            // An allocation failure leaves earlier fragments on their way; the receiver cannot
            // complete the datagram from them, so the remainder is given up.
            goto fail;
        }
        IPCB(skb2)->flags = IPCB(skb)->flags;
        // The first fragment keeps every option; the source is blanked for the rest.
        if (first_frag)
            ip_options_fragment(skb);
        skb2->timestamp = tstamp;
        skb2->tstamp_type = tstamp_type & 3;
        err = output(net, sk, skb2);
        if (err)
            goto fail;
        IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
    }
    // The fragments were copies, so the source is released here after the last one.
    consume_skb(skb);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
    return err;

// Reached while skb is still owned here. A fragment that failed in output was passed over already
// and must not be freed again.
fail:
    kfree_skb(skb);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
    return err;
}

// Without DF the packet is cut at once. With DF it may be cut just when ignore_df is set and a
// recorded frag_max_size, if there is one, does not exceed mtu; otherwise the sender is told the
// usable MTU and gets -EMSGSIZE.
int ip_fragment(net *net, sock *sk, skbuff *skb, unsigned int mtu, ip_output_fn output)
{
    iphdr *iph = ip_hdr(skb);
    if (!(iph->frag_off & cpu_to_be16(IP_DF)))
        return ip_do_fragment(net, sk, skb, output);
    if (!skb->ignore_df || (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)) {
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        // The ICMP message quotes the packet, so it has to be sent before the buffer is freed.
        __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, mtu, &IPCB(skb)->opt);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    return ip_do_fragment(net, sk, skb, output);
}

// ---- copying helpers of corked datagrams -----------------------------------------------------------

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    msghdr *msg = static_cast<msghdr *>(from);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        if (copy_from_iter(to, size_t(len), &msg->msg_iter) != size_t(len))
            return -EFAULT;
    } else {
        wsum csum = 0;
        if (!csum_and_copy_from_iter_full(to, size_t(len), &csum, &msg->msg_iter))
            return -EFAULT;
        // odd is the position of the new bytes within the data being summed; bytes that start at
        // an odd position must be added with their halves swapped.
        skb->csum = csum_block_add(skb->csum, csum, odd);
    }
    return 0;
}

// Reads kernel memory at offset in the first vector, so a reply must lie entirely in that one. It
// sums regardless of ip_summed, because ip_send_unicast_reply needs the sum for the transport
// checksum.
int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, skbuff *skb)
{
    const auto *arg = static_cast<const ip_reply_arg *>(dptr);
    wsum csum = csum_partial_copy_nocheck(static_cast<const u8 *>(arg->iov[0].iov_base) + offset, to, len);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

// ---- corked datagrams ---------------------------------------------------------------------------------

// A buffer whose fragment and transport headers plus its extra room stay below this is
// allocated whole; a larger one of a scatter-gather device keeps its data in pages.
constexpr unsigned int IP_APPEND_LINEAR_MAX = 16128;

// The bytes at off of pg continue the last page fragment of skb.
static bool ip_frag_can_coalesce(const skbuff *skb, int i, const page *pg, unsigned int off)
{
    // Without this test the lookup below would index the array at -1.
    if (i == 0)
        return false;
    const skbuff_frag *f = &skb_shinfo(skb)->frags[i - 1];
    return skb_frag_page(f) == pg && skb_frag_off(f) + skb_frag_size(f) == off;
}

static void ip_cork_release(ip_cork *cork)
{
    cork->flags &= ~IPCORK_OPT;
    kfree(cork->opt);
    cork->opt = nullptr;
    dst_release(cork->dst);
    cork->dst = nullptr;
}

// Starts a datagram by recording in the cork what later appends and __ip_make_skb need. The early
// errors return before the route changes hands, so the caller still has to release it; after
// success *rtp is null and the cork owns it.
static int ip_setup_cork(sock *sk, ip_cork *cork, ipv4_send_params *ipc, rtable **rtp)
{
    rtable *rt = *rtp;
    if (!rt)
        return -EFAULT;

    cork->fragsize = ip_sk_use_pmtu(sk) ? dst_mtu(&rt->dst) : READ_ONCE(rt->dst.dev->mtu);
    if (cork->fragsize < IPV4_MIN_MTU)
        return -ENETUNREACH;

    if (ipc->opt) {
        if (!cork->opt) {
            cork->opt = static_cast<ip_opts_record *>(kmalloc(IP_OPTS_RECORD_MAX, sk->sk_allocation));
            if (!cork->opt)
                return -ENOBUFS;
        }
        // The options are copied because the caller's record may live on its stack, as in
        // ip_send_unicast_reply, while a corked datagram can outlast the call.
        memcpy(cork->opt, &ipc->opt->opt, sizeof(ip_opts_record) + ipc->opt->opt.optlen);
        cork->flags |= IPCORK_OPT;
        cork->addr = ipc->addr;
    }

    cork->gso_size = ipc->gso_size;
    cork->dst = &rt->dst;
    // The route belongs to the cork now.
    *rtp = nullptr;
    cork->length = 0;
    cork->ttl = ipc->ttl;
    cork->tos = ipc->tos;
    cork->mark = ipc->sockc.mark;
    cork->priority = ipc->sockc.priority;
    cork->transmit_time = ipc->sockc.transmit_time;
    cork->tx_flags = 0;
    __sock_tx_timestamp(ipc->sockc.tsflags, &cork->tx_flags);
    if (ipc->sockc.tsflags & SOCKCM_FLAG_TS_OPT_ID) {
        cork->flags |= IPCORK_TS_OPT_ID;
        cork->ts_opt_id = ipc->sockc.ts_opt_id;
    }
    return 0;
}

// Adds length bytes to the pending datagram, whose buffers become its fragments later. transhdrlen
// is part of length and is non-zero for the first append alone; that space is reserved but not
// filled here. On failure the queued buffers remain, and the caller decides whether to flush them.
static int __ip_append_data(sock *sk, flowi4 *fl4, skbuff_queue *queue, ip_cork *cork, page_frag *pfrag,
                            ip_getfrag_t getfrag, void *from, int length, int transhdrlen, unsigned int flags)
{
    skbuff *skb;
    ip_opts_record *opt = cork->opt;
    rtable *rt = dst_rtable(cork->dst);
    net_device *dev = rt->dst.dev;
    unsigned int wmem_alloc_delta = 0;
    bool paged = cork->gso_size != 0;
    u32 tskey = 0;
    bool hold_tskey = false;
    int offset = 0; // into the caller's data, for getfrag
    zc_completion *uarg = nullptr;
    bool extra_uref = false; // the send's own reference on a record made here
    bool zc = false;         // user pages are pinned as fragments
    int err;

    skb = skb_peek_tail(queue);
    // Room for extra headers in front of the IP header is needed in the first buffer of a
    // datagram, so appends to an existing one add none.
    int exthdrlen = !skb ? int(rt->dst.header_len) : 0;
    unsigned int mtu = cork->gso_size ? IP_MAX_MTU : cork->fragsize;

    unsigned int hh_len = ll_reserved_space(dev);
    unsigned int fragheaderlen = sizeof(iphdr) + (opt ? opt->optlen : 0);
    // The largest fragment whose payload is a multiple of eight. For an MTU of 1006 and a 20-byte
    // header: 986 rounds down to 984, giving 1004. For 1500 it is the full 1500.
    unsigned int maxfraglen = ((mtu - fragheaderlen) & ~7u) + fragheaderlen;
    unsigned int maxnonfragsize = ip_sk_ignore_df(sk) ? IP_MAX_MTU : mtu;

    // Compares the data of the whole datagram so far, not just this append. With a 20-byte header
    // the ceiling is 65515 bytes if fragmentation is allowed, otherwise 1480 for an MTU of 1500.
    if (unsigned(cork->length + length) > maxnonfragsize - fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet_dport(sk), mtu - (opt ? opt->optlen : 0));
        return -EMSGSIZE;
    }

    // The device completes the transport checksum of a datagram that leaves in one piece.
    u8 csummode = CHECKSUM_NONE;
    // Offload requires everything to fit one packet with no more data announced, because a device
    // sums a single packet and cannot cover a datagram spread over fragments. A GSO send is let
    // through despite MSG_MORE.
    if (transhdrlen && unsigned(length) + fragheaderlen <= mtu && (rt->dst.dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) &&
        (!(flags & MSG_MORE) || cork->gso_size) && (!exthdrlen))
        csummode = CHECKSUM_PARTIAL;

    bool sg = rt->dst.dev->features & NETIF_F_SG;

    if ((flags & MSG_ZEROCOPY) && length) {
        auto *msg = static_cast<msghdr *>(from);
        if (getfrag == ip_generic_getfrag && msg->msg_ubuf) {
            // The caller's own completion record: one per datagram.
            if (skb_zcopy(skb) && msg->msg_ubuf != skb_zcopy(skb))
                return -EINVAL;
            uarg = msg->msg_ubuf;
            if (sg && csummode == CHECKSUM_PARTIAL) {
                paged = true;
                zc = true;
            }
        } else if (sock_flag(sk, SOCK_ZEROCOPY)) {
            uarg = msg_zerocopy_realloc(sk, size_t(length), skb_zcopy(skb), false);
            if (!uarg)
                return -ENOBUFS;
            // A record made by this call carries one reference for the call itself, dropped at the
            // end. A record taken over from the tail buffer brings none.
            extra_uref = !skb_zcopy(skb);
            if (sg && csummode == CHECKSUM_PARTIAL && getfrag == ip_generic_getfrag) {
                paged = true;
                zc = true;
            } else {
                // Copied: the record only reports the completion.
                uarg_to_msgzc(uarg)->zerocopy = 0;
                skb_zcopy_set(skb, uarg);
            }
        }
    } else if ((flags & MSG_SPLICE_PAGES) && length) {
        if (inet_test_bit(inet_sk(sk), INET_FLAGS_HDRINCL))
            return -EPERM;
        // Buffers are built empty and take the spliced pages by reference.
        if (sg && getfrag == ip_generic_getfrag)
            paged = true;
        else
            flags &= ~MSG_SPLICE_PAGES;
    }

    if ((cork->tx_flags & SKBTX_ANY_TSTAMP) && READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID) {
        if (cork->flags & IPCORK_TS_OPT_ID) {
            tskey = cork->ts_opt_id;
        } else {
            // The counter returns its new value, so one is subtracted to get the key of this
            // datagram. hold_tskey remembers to give it back if the append fails.
            tskey = u32(atomic_inc_return(reinterpret_cast<atomic_t *>(&sk->sk_tskey))) - 1;
            hold_tskey = true;
        }
    }

    // Counted in advance; the error path subtracts the part that was not appended.
    cork->length += length;

    // Fill the tail buffer to a fragment boundary, then continue in new buffers.
    while (length > 0) {
        // If the rest fits, the buffer may be filled to the full MTU, as it may be the last
        // fragment. If not, filling stops at maxfraglen, so that the following fragment starts on
        // an eight-byte boundary.
        int copy = int(mtu) - (skb ? int(skb->len) : 0);
        if (copy < length)
            copy = int(maxfraglen) - (skb ? int(skb->len) : 0);
        if (copy <= 0 || !skb) {
            unsigned int datalen, fraglen, fraggap, alloclen, alloc_extra, pagedlen;
            skbuff *skb_prev = skb;
            fraggap = 0;
            // The tail was filled as if it were last, and now more data follows. With an MTU of
            // 1006 it may hold 1006 bytes, so the 2 beyond 1004 move to the new buffer.
            if (skb_prev && skb_prev->len > maxfraglen)
                fraggap = skb_prev->len - maxfraglen;

            datalen = unsigned(length) + fraggap;
            // For an MTU of 1500 and 4008 bytes with an 8-byte transport header, the buffers take
            // 1480, 1480 and 1048 bytes. The first copies 1472 from the caller, since 8 are
            // reserved for the header.
            if (datalen > mtu - fragheaderlen)
                datalen = maxfraglen - fragheaderlen;
            fraglen = datalen + fragheaderlen;
            pagedlen = 0;

            alloc_extra = hh_len + 15 + unsigned(exthdrlen);
            // True when this buffer takes all that remains, so it may become the last fragment and
            // needs room for a trailer.
            if (datalen == unsigned(length) + fraggap)
                alloc_extra += rt->dst.trailer_len;

            // More data is announced and the device cannot gather pages, so the buffer is
            // allocated at full MTU size for later appends to fill its tail.
            if ((flags & MSG_MORE) && !sg)
                alloclen = mtu;
            else if (!paged && (fraglen + alloc_extra < IP_APPEND_LINEAR_MAX || !sg))
                alloclen = fraglen;
            else {
                // Just the headers go into the linear part. The payload follows in later rounds of
                // the loop as page fragments, which is why pagedlen is left out of skb_put below.
                alloclen = fragheaderlen + unsigned(transhdrlen);
                pagedlen = datalen - unsigned(transhdrlen);
            }
            alloclen += alloc_extra;

            if (transhdrlen) {
                // The first buffer may wait for send space unless MSG_DONTWAIT is set.
                skb = sock_alloc_send_pskb(sk, alloclen, 0, flags & MSG_DONTWAIT, &err, 0);
            } else {
                skb = nullptr;
                // Later buffers do not wait; they may overshoot the limit up to twice the send
                // buffer. The charges of this call not yet booked are added to the comparison.
                if (refcount_read(&sk->sk_wmem_alloc) + wmem_alloc_delta <= 2 * unsigned(sk->sk_sndbuf))
                    skb = alloc_skb(alloclen, sk->sk_allocation);
                if (!skb)
                    err = -ENOBUFS;
            }
            if (!skb)
                goto error;

            skb->ip_summed = csummode;
            skb->csum = 0;
            skb_reserve(skb, int(hh_len));

            u8 *data = skb_put(skb, fraglen + unsigned(exthdrlen) - pagedlen);
            skb_set_network_header(skb, exthdrlen);
            skb->transport_header = u16(skb->network_header + fragheaderlen);
            data += fragheaderlen + unsigned(exthdrlen);

            if (fraggap) {
                // The moved bytes change buffers, so their sum is computed for the new one and
                // subtracted from the old one before the old one is trimmed.
                skb->csum = skb_copy_and_csum_bits(skb_prev, int(maxfraglen), data + transhdrlen, int(fraggap));
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                pskb_trim(skb_prev, maxfraglen);
            }

            copy = int(datalen) - transhdrlen - int(fraggap) - int(pagedlen);
            if (copy > 0 &&
                getfrag(from, reinterpret_cast<char *>(data + transhdrlen), offset, copy, int(fraggap), skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            } else if (copy < 0) {
                copy = 0;
            }

            offset += copy;
            // length includes the transport header, so its reserved space counts as done. Clearing
            // transhdrlen afterwards keeps later buffers from reserving it again.
            length -= copy + transhdrlen;
            transhdrlen = 0;
            exthdrlen = 0;
            csummode = CHECKSUM_NONE;

            // Only the first buffer carries the transmit time-stamp request.
            skb_shinfo(skb)->txflags = cork->tx_flags;
            cork->tx_flags = 0;
            skb_shinfo(skb)->tskey = tskey;
            tskey = 0;
            skb_zcopy_set(skb, uarg);

            if ((flags & MSG_CONFIRM) && !skb_prev)
                skb->dst_pending_confirm = 1;

            // The allocator for the first buffer already charged the socket and set a destructor.
            // Plain allocations are attached here, and their charge is collected for a single
            // atomic addition at the end.
            if (!skb->destructor) {
                skb->destructor = sock_wfree;
                skb->sk = sk;
                wmem_alloc_delta += skb->truesize;
            }
            __skb_queue_tail(queue, skb);
            // Data copied into the new buffer advanced the getfrag offset too.
            continue;
        }

        if (copy > length)
            copy = length;

        if (!sg && skb_tailroom(skb) >= copy) {
            unsigned int off = skb->len;
            if (getfrag(from, reinterpret_cast<char *>(skb_put(skb, unsigned(copy))), offset, copy, int(off), skb) < 0) {
                // Takes back the space just claimed, so the buffer holds no bytes that were never
                // filled.
                skb_trim(skb, off);
                err = -EFAULT;
                goto error;
            }
        } else if (flags & MSG_SPLICE_PAGES) {
            auto *msg = static_cast<msghdr *>(from);
            err = -EIO;
            if (WARN_ON_ONCE(size_t(copy) > iov_iter_count(&msg->msg_iter)))
                goto error;
            long got = skb_splice_from_iter(skb, &msg->msg_iter, copy);
            if (got < 0) {
                err = int(got);
                goto error;
            }
            // Fewer bytes may be taken than asked; the loop goes on with the rest.
            copy = int(got);
            wmem_alloc_delta += unsigned(copy);
        } else if (zc) {
            auto *msg = static_cast<msghdr *>(from);
            err = __zerocopy_sg_from_iter(msg, skb->sk, skb, &msg->msg_iter, size_t(copy), nullptr);
            if (err < 0)
                goto error;
        } else {
            int i = skb_shinfo(skb)->nr_frags;
            err = -ENOMEM;
            if (!sk_page_frag_refill(sk, pfrag))
                goto error;
            // Successive small appends usually continue in the same page, so they extend the last
            // fragment. A new entry needs a free slot and its own page reference, which lasts
            // until the buffer is freed.
            if (!ip_frag_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
                err = -EMSGSIZE;
                if (i == int(MAX_SKB_FRAGS))
                    goto error;
                skb_fill_page_desc(skb, unsigned(i), pfrag->page, pfrag->offset, 0);
                skb_shinfo(skb)->nr_frags = u8(++i);
                get_page(pfrag->page);
            }
            // The page may end before the wanted amount; the next round continues with a refilled
            // one.
            if (copy > int(pfrag->size - pfrag->offset))
                copy = int(pfrag->size - pfrag->offset);
            if (getfrag(from, static_cast<char *>(page_address(pfrag->page)) + pfrag->offset, offset, copy,
                        int(skb->len), skb) < 0)
                goto error_efault;
            // The offset and lengths move after the copy has succeeded, so a failed copy leaves at
            // most an empty fragment behind.
            pfrag->offset += unsigned(copy);
            skb_shinfo(skb)->frags[i - 1].len += unsigned(copy);
            skb->len += unsigned(copy);
            skb->data_len += unsigned(copy);
            skb->truesize += unsigned(copy);
            wmem_alloc_delta += unsigned(copy);
        }
        offset += copy;
        length -= copy;
    }

    if (wmem_alloc_delta)
        refcount_add(wmem_alloc_delta, &sk->sk_wmem_alloc);
    // The buffers hold the record now: the send's own reference goes.
    if (extra_uref)
        net_zcopy_put(uarg);
    return 0;

error_efault:
    err = -EFAULT;
error:
    // The send is not counted in a record of the socket's; the buffers still hold theirs.
    if (uarg && uarg->ops == &msg_zerocopy_ubuf_ops)
        msg_zerocopy_put_abort(uarg, extra_uref);
    else if (uarg && extra_uref)
        net_zcopy_put(uarg);
    // length now holds what was not appended, so the cork again matches the queued data. The
    // charge below is booked on failure too, because the queued buffers will return it when freed.
    cork->length -= length;
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
    if (wmem_alloc_delta)
        refcount_add(wmem_alloc_delta, &sk->sk_wmem_alloc);
    if (hold_tskey)
        atomic_dec(reinterpret_cast<atomic_t *>(&sk->sk_tskey));
    return err;
}

// The first call opens the cork and takes over the route. Later calls leave *rtp with the caller
// and reserve no transport header, since the first buffer has it. The queue and cork belong to the
// socket, so callers must serialise their sends.
int ip_append_data(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                   ipv4_send_params *ipc, rtable **rtp, unsigned int flags)
{
    inet_sock *inet = inet_sk(sk);
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
        if (err)
            return err;
    } else {
        transhdrlen = 0;
    }
    return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, &sk->sk_frag, getfrag, from, length,
                            transhdrlen, flags);
}

// Joins the queued buffers into one packet and writes the IP header. Returns null for an empty
// queue, leaving the cork as it is; otherwise the cork has given up its route and options
// afterwards.
skbuff *__ip_make_skb(sock *sk, flowi4 *fl4, skbuff_queue *queue, ip_cork *cork)
{
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);
    ip_opts_record *opt = nullptr;
    rtable *rt = dst_rtable(cork->dst);
    skbuff *skb, *tmp_skb;
    skbuff **tail_skb;
    iphdr *iph;
    u16 df = 0;
    u8 ttl;

    skb = __skb_dequeue(queue);
    if (!skb)
        goto out;
    tail_skb = &skb_shinfo(skb)->frag_list;

    // The head's data starts at its IP header; the others are joined behind it.
    if (skb->data < skb_network_header(skb))
        skb_pull(skb, unsigned(skb_network_offset(skb)));
    while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
        // Drops the space that was reserved for an IP header in front of the later buffers. It
        // becomes headroom, where ip_fraglist_prepare can write the header if the datagram is
        // fragmented.
        skb_pull(tmp_skb, unsigned(skb->transport_header - skb->network_header));
        *tail_skb = tmp_skb;
        tail_skb = &tmp_skb->next;
        skb->len += tmp_skb->len;
        skb->data_len += tmp_skb->len;
        // The head takes over the memory charge of the joined buffer, whose socket and destructor
        // are cleared so that it is returned once.
        skb->truesize += tmp_skb->truesize;
        tmp_skb->destructor = nullptr;
        tmp_skb->sk = nullptr;
    }

    // Unless the socket asks for DF, a datagram may be fragmented on its way.
    skb->ignore_df = ip_sk_ignore_df(sk);

    // The "do" and "probe" modes set DF whatever the size. The "want" mode sets it just if the
    // datagram fits the path MTU, so that a larger one can still be fragmented.
    if (inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
        (skb->len <= dst_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst)))
        df = IP_DF;

    if (cork->flags & IPCORK_OPT)
        opt = cork->opt;

    if (cork->ttl != 0)
        ttl = cork->ttl;
    else if (rt->rt_type == RTN_MULTICAST)
        ttl = inet->mc_ttl;
    else
        ttl = u8(ip_select_ttl(inet, &rt->dst));

    iph = ip_hdr(skb);
    iph_set_version_ihl(iph, 4, 5);
    iph->tos = u8(cork->tos != -1 ? cork->tos : inet->tos);
    iph->frag_off = cpu_to_be16(df);
    iph->ttl = ttl;
    iph->protocol = u8(sk->sk_protocol);
    ip_copy_addrs(iph, fl4);
    // Comes after frag_off, protocol and addresses, which the choice of identifier reads.
    ip_select_ident(net, skb, sk);

    if (opt) {
        iph_set_version_ihl(iph, 4, 5 + opt->optlen / 4u);
        ip_options_build(skb, opt, cork->addr, rt);
    }

    skb->priority = cork->priority;
    skb->mark = cork->mark;
    // The transmit time is meaningless without its clock, so tstamp_type is set along with it. TCP
    // times are marked as monotonic; otherwise the socket's clock decides, and an unknown clock
    // discards the time.
    if (sk_is_tcp(sk)) {
        skb->timestamp = s64(cork->transmit_time);
        skb->tstamp_type = cork->transmit_time ? 1 : 0;
    } else if (!cork->transmit_time) {
        skb->timestamp = 0;
        skb->tstamp_type = 0;
    } else {
        switch (sk->sk_clockid) {
        case CLOCK_REALTIME:
            skb->tstamp_type = 0;
            skb->timestamp = s64(cork->transmit_time);
            break;
        case CLOCK_MONOTONIC:
            skb->tstamp_type = 1;
            skb->timestamp = s64(cork->transmit_time);
            break;
        case CLOCK_TAI:
            skb->tstamp_type = 2;
            skb->timestamp = s64(cork->transmit_time);
            break;
        default:
            WARN_ON_ONCE(1);
            skb->timestamp = 0;
            skb->tstamp_type = 0;
            break;
        }
    }

    // The route moves from the cork to the packet.
    cork->dst = nullptr;
    skb_dst_set(skb, &rt->dst);

    if (iph->protocol == IPPROTO_ICMP) {
        u8 icmp_type;
        // A raw socket's flow names the type; otherwise it is read from the header.
        if (sk->sk_type == SOCK_RAW && !(fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH))
            icmp_type = fl4->uli.icmpt.type;
        else
            icmp_type = reinterpret_cast<icmphdr *>(skb_transport_header(skb))->type;
        icmp_out_count(net, icmp_type);
    }

    // cork->dst was cleared above, so this frees the options without dropping the reference that
    // the packet now holds.
    ip_cork_release(cork);
out:
    return skb;
}

// Turns positive queueing codes into errors: congestion notification counts as success, other
// positive values become -ENOBUFS. The buffer is gone after the first call.
int ip_send_skb(net *net, skbuff *skb)
{
    int err = ip_local_out(net, skb->sk, skb);
    if (err) {
        if (err > 0)
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err)
            IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    }
    return err;
}

// Finishes the socket's corked datagram; with nothing queued it reports success.
int ip_push_pending_frames(sock *sk, flowi4 *fl4)
{
    skbuff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
    if (!skb)
        return 0;
    return ip_send_skb(sock_net(sk), skb);
}

static void __ip_flush_pending_frames(skbuff_queue *queue, ip_cork *cork)
{
    skbuff *skb;
    while ((skb = __skb_dequeue_tail(queue)) != nullptr)
        kfree_skb(skb);
    ip_cork_release(cork);
}

void ip_flush_pending_frames(sock *sk) { __ip_flush_pending_frames(&sk->sk_write_queue, &inet_sk(sk)->cork.base); }

// Builds a datagram in one call on a private queue with the caller's cork, so the socket's own
// cork and write queue stay untouched. The result may be null, an error pointer or the packet, and
// callers must tell them apart.
skbuff *ip_make_skb(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                    ipv4_send_params *ipc, rtable **rtp, ip_cork *cork, unsigned int flags)
{
    if (flags & MSG_PROBE)
        return nullptr;

    skbuff_queue queue;
    __skb_queue_head_init(&queue);

    // The caller's cork may hold arbitrary bytes. A stray opt pointer would be written through by
    // ip_setup_cork, so it must be null first.
    cork->flags = 0;
    cork->addr = 0;
    cork->opt = nullptr;
    int err = ip_setup_cork(sk, cork, ipc, rtp);
    if (err)
        return ERR_PTR<skbuff>(err);

    err = __ip_append_data(sk, fl4, &queue, cork, &sk->sk_frag, getfrag, from, length, transhdrlen, flags);
    if (err) {
        // The cork took the route during setup, so flushing releases it with the buffers. The
        // earlier return leaves it with the caller.
        __ip_flush_pending_frames(&queue, cork);
        return ERR_PTR<skbuff>(err);
    }
    return __ip_make_skb(sk, fl4, &queue, cork);
}

// ---- transport replies --------------------------------------------------------------------------------

void ip_send_unicast_reply(sock *sk, const sock *orig_sk, skbuff *skb, const ip_opts_record *sopt, u32 daddr,
                           u32 saddr, const ip_reply_arg *arg, unsigned int len, u64 transmit_time, u32 txhash)
{
    struct {
        ip_opts_record opt;
        u8 data[IP_OPTIONS_MAX];
    } replyopts;
    ipv4_send_params ipc;
    flowi4 fl4;
    rtable *rt = skb_rtable(skb);
    net *net = sock_net(sk);
    int err;

    if (__ip_options_echo(net, &replyopts.opt, skb, sopt))
        return;

    ipcm_init(&ipc);
    ipc.addr = daddr;
    ipc.sockc.transmit_time = transmit_time;

    // The echoed options are handed over as a socket record would be.
    struct {
        ip_opts_rcu rec;
        u8 data[IP_OPTIONS_MAX];
    } optsrec;
    if (replyopts.opt.optlen) {
        // Copies as many option bytes as were echoed. The record lives on this stack, which
        // suffices because ip_setup_cork makes its own copy.
        memcpy(&optsrec.rec.opt, &replyopts.opt, sizeof(ip_opts_record) + replyopts.opt.optlen);
        ipc.opt = &optsrec.rec;
        if (replyopts.opt.srr)
            daddr = replyopts.opt.faddr;
    }

    int oif = arg->bound_dev_if;
    u32 mark = (READ_ONCE(net->ipv4.sysctl_fwmark_reflect) && skb->mark) ? skb->mark : READ_ONCE(sk->sk_mark);
    // The first two 16-bit words of the transport header are the ports. The reply goes back to the
    // sender, so the received source port is passed as the destination.
    const u16 *ports = reinterpret_cast<const u16 *>(skb_transport_header(skb)); // source, destination
    flowi4_init_output(&fl4, oif, mark, u8(arg->tos & 0xfc), 0, ip_hdr(skb)->protocol,
                       (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0, daddr, saddr, ports[0],
                       ports[1], arg->uid);
    rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt))
        return;

    // The shared output path reads protocol, TOS and send-buffer limit from the socket, so they
    // are set on sk for this reply. The caller must have sk to itself for the whole call,
    // including its write queue.
    inet_sk(sk)->tos = arg->tos;
    sk->sk_protocol = ip_hdr(skb)->protocol;
    sk->sk_bound_dev_if = arg->bound_dev_if;
    sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
    ipc.sockc.mark = fl4.flowi4_mark;
    err = ip_append_data(sk, &fl4, ip_reply_glue_bits, const_cast<ip_reply_arg *>(arg), int(len), 0, &ipc, &rt,
                         MSG_DONTWAIT);
    if (err) {
        ip_flush_pending_frames(sk);
        goto out;
    }

    if (skbuff *nskb = skb_peek(&sk->sk_write_queue)) {
        // csumoffset counts 16-bit words: TCP's checksum at byte 16 has the offset 8. The sum
        // gathered while copying is combined with arg->csum; a negative offset means no checksum
        // is to be written.
        if (arg->csumoffset >= 0) {
            auto *field = reinterpret_cast<be16 *>(skb_transport_header(nskb)) + arg->csumoffset;
            *field = cpu_to_be16(csum_fold(csum_add(nskb->csum, arg->csum)));
        }
        nskb->ip_summed = CHECKSUM_NONE;
        if (orig_sk) {
            // The reply is charged to the connection it answers while that one lives.
            if (refcount_inc_not_zero(&const_cast<sock *>(orig_sk)->sk_refcnt)) {
                // The charge to sk is returned first, then the packet takes the reference just
                // gained; its destructor drops it. If the count had already reached zero, the
                // packet stays with sk.
                skb_orphan(nskb);
                nskb->sk = const_cast<sock *>(orig_sk);
                nskb->destructor = sock_edemux;
            }
        }
        if (transmit_time)
            nskb->tstamp_type = 1;
        if (txhash) {
            nskb->hash = txhash;
            nskb->sw_hash = 0;
            nskb->l4_hash = 1;
        }
        ip_push_pending_frames(sk, &fl4);
    }
out:
    // rt is null once the cork has taken the route; a reference is left to drop just when setup
    // failed.
    ip_rt_put(rt);
}

// ---- send parameters ---------------------------------------------------------------------------------

void ipcm_init_sk(ipv4_send_params *ipcm, const inet_sock *inet)
{
    ipcm_init(ipcm);
    ipcm->sockc.mark = READ_ONCE(inet->sk.sk_mark);
    ipcm->sockc.priority = READ_ONCE(inet->sk.sk_priority);
    ipcm->sockc.tsflags = READ_ONCE(inet->sk.sk_tsflags);
    ipcm->oif = READ_ONCE(inet->sk.sk_bound_dev_if);
    ipcm->addr = inet->inet_saddr;
    // The protocol is filled from the socket's local number, which for a raw socket is its
    // protocol rather than a port.
    ipcm->protocol = u8(inet_num(const_cast<sock *>(&inet->sk)));
}

// Copies the options so that they outlive the RCU section and a concurrent replacement. ipcm->opt
// then points into copy, which must live as long as ipcm is used; without socket options ipcm->opt
// is left as it was.
void ipcm_take_sock_opts(ipv4_send_params *ipcm, const inet_sock *inet, ip_opts_copy *copy)
{
    rcu_read_lock();
    const ip_opts_rcu *inet_opt = rcu_dereference(inet->inet_opt);
    if (inet_opt) {
        memcpy(copy->bytes, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
        ipcm->opt = reinterpret_cast<ip_opts_rcu *>(copy->bytes);
    }
    rcu_read_unlock();
}

} // namespace vorel
