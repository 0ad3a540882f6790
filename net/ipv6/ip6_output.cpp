// IPv6 output: the fixed header of connection senders, output routes with source selection,
// the route output function down to neighbour resolution with multicast loop-back, forwarding,
// corked datagrams (data appended to a queue of fragment-sized buffers, then joined under one
// header), and fragmentation by reusing a buffer list or by copying.  Hop limits, automatic
// flow labels and fragment identifications are chosen here too.
#include <vorel/bottom_half.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/flow_dissector.h>
#include <vorel/gso.h>
#include <vorel/inetpeer.h>
#include <vorel/addrconf.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/mmzone.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff_zc.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uio.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/socket.h>

namespace vorel {

// The conversion holds only for an entry embedded in an rt6_info, which is why ip6_sk_dst_check
// tests the family before using it.
static rt6_info *dst_rt6_info(dst_entry *dst) { return container_of(dst, rt6_info, dst); }

// ---- small policies ----------------------------------------------------------------------------

int ip6_dst_hoplimit(dst_entry *dst)
{
    // A zero metric means that the route sets no hop limit. The device's IPv6 setting is used
    // next, and the namespace-wide one when the device has no IPv6 state.
    int hoplimit = int(dst_metric_raw(dst, RTAX_HOPLIMIT));
    if (hoplimit == 0) {
        net_device *dev = dst->dev;
        inet6_dev *idev = __in6_dev_get(dev);
        if (idev)
            hoplimit = idev->conf.hop_limit;
        else
            hoplimit = dev_net(dev)->ipv6.devconf_all->hop_limit;
    }
    return hoplimit;
}

int ip6_sk_dst_hoplimit(const ipv6_sock_info *np, const flowi6 *fl6, dst_entry *dst)
{
    // A negative socket value stands for unset and falls through to the route's limit; 0 is a real
    // setting and is kept.
    int hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_hops : np->hop_limit;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);
    return hlimit;
}

// The flow hash of a flow key: its addresses, label, protocol and ports.
static u32 get_hash_from_flowi6(const flowi6 *fl6)
{
    flow_keys keys = {};
    keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    keys.addrs.v6addrs.src = fl6->saddr;
    keys.addrs.v6addrs.dst = fl6->daddr;
    keys.tags.flow_label = be32_to_cpu(be32{fl6->flowlabel & IPV6_FLOWLABEL_MASK_NET()});
    keys.ports.ports = u32(fl6->uli.ports.sport) << 16 | fl6->uli.ports.dport;
    keys.basic.ip_proto = fl6->flowi6_proto;
    return flow_hash_from_keys(&keys);
}

// Takes and returns the label in network order. A nonzero label from the caller wins; otherwise
// mode 0 turns automatic labels off, mode 3 forces them, and the other modes follow autolabel,
// which callers get from ip6_autoflowlabel.
u32 ip6_make_flowlabel(net *net, skbuff *skb, u32 flowlabel, bool autolabel, flowi6 *fl6)
{
    if (flowlabel & IPV6_FLOWLABEL_MASK_NET())
        return flowlabel;
    u8 mode = READ_ONCE(net->ipv6.sysctl.auto_flowlabels);
    if (mode == 0 || (!autolabel && mode != 3))
        return flowlabel;
    u32 hash = skb->hash;
    // A computed hash is stored on the buffer, so later users see the same value. It counts as a
    // transport-level hash only when the flow has a port.
    if (!hash) {
        hash = get_hash_from_flowi6(fl6);
        skb->hash = hash;
        skb->sw_hash = 1;
        skb->l4_hash = fl6->uli.ports.sport || fl6->uli.ports.dport;
    }
    // The halves are swapped before the low 20 bits are taken, so the label is not simply the
    // hash's low bits. Hash 0x12345670 becomes 0x56701234 and gives label 0x01234; with the range
    // setting on, the top label bit makes it 0x81234.
    u32 label = ((hash >> 16) | (hash << 16)) & 0x000fffffu;
    if (READ_ONCE(net->ipv6.sysctl.flowlabel_state_ranges))
        label |= 0x80000u;
    return flowlabel | cpu_to_be32(label).raw;
}

bool ip6_autoflowlabel(net *net, const sock *sk)
{
    const inet_sock *inet = inet_sk(sk);
    // A choice made on the socket wins. Without one, modes 1 and 3 label by default, while modes 0
    // and 2 do not.
    if (!inet_test_bit(inet, INET_FLAGS_AUTOFLOWLABEL_SET)) {
        u8 mode = READ_ONCE(net->ipv6.sysctl.auto_flowlabels);
        return mode == 1 || mode == 3;
    }
    return inet_test_bit(inet, INET_FLAGS_AUTOFLOWLABEL);
}

u32 ipv6_select_ident(net *, const in6_addr *, const in6_addr *)
{
    // The identification is random and does not depend on the addresses. Zero is drawn again,
    // which keeps it free as the failure result of ipv6_proxy_select_ident.
    u32 id;
    do
        id = get_random_u32();
    while (!id);
    return cpu_to_be32(id).raw;
}

u32 ipv6_proxy_select_ident(net *net, skbuff *skb)
{
    in6_addr buf[2];
    if (!skb_header_pointer(skb, int(skb_network_offset(skb)) + int(offsetof(ipv6hdr, saddr)), sizeof(buf), buf))
        return 0;
    return ipv6_select_ident(net, &buf[1], &buf[0]);
}

unsigned int ip6_skb_dst_mtu(const skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    const ipv6_sock_info *np = skb->sk ? inet6_sk(skb->sk) : nullptr;
    // From the probe mode upward the socket disregards the learned path MTU, so the device's own
    // MTU is the bound.
    if (np && np->pmtudisc >= IPV6_PMTUDISC_PROBE)
        return READ_ONCE(dst->dev->mtu);
    return dst_mtu(dst);
}

bool sk_mc_loop6(const sock *sk)
{
    // A packet without a socket is looped back. An IPv4 socket sending here is judged by its IPv4
    // loop setting.
    if (!sk)
        return true;
    if (sk->sk_family == AF_INET6)
        return inet_test_bit(inet_sk(sk), INET_FLAGS_MC6_LOOP);
    return inet_test_bit(inet_sk(sk), INET_FLAGS_MC_LOOP);
}

// ---- to the neighbour ------------------------------------------------------------------------

int ip6_finish_output2(net *net, sock *sk, skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    net_device *dev = dst->dev;
    inet6_dev *idev = ip6_dst_idev(dst);
    unsigned int hh_len = ll_reserved_space(dev);
    const in6_addr *daddr, *nexthop;
    ipv6hdr *hdr;
    neighbour *neigh;
    int ret;

    // The link-layer header is written in front of the packet later, so room is made now. A device
    // without header operations writes none and skips this.
    if (skb_headroom(skb) < hh_len && dev->header_ops) {
        skb = skb_expand_head(skb, hh_len);
        if (!skb) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
            return -ENOMEM;
        }
    }

    // The header pointer is taken after the expansion, because that step may have replaced the
    // buffer.
    hdr = ipv6_hdr(skb);
    daddr = &hdr->daddr;
    if (ipv6_addr_is_multicast(daddr)) {
        // Local group members get a clone while the original goes on to the wire. On a loopback
        // device no clone is made, since sending there already delivers locally. A failed clone
        // loses only the local copy.
        if (!(dev->flags & IFF_LOOPBACK) && sk_mc_loop6(sk) && ipv6_chk_mcast_addr(dev, daddr, &hdr->saddr)) {
            skbuff *newskb = skb_clone(skb, GFP_ATOMIC);
            if (newskb)
                dev_loopback_xmit(net, sk, newskb);
            // Hop limit 0 allows delivery on this host but not on the link, so once the local copy
            // is made the original ends here, with success returned.
            if (hdr->hop_limit == 0) {
                ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
                kfree_skb(skb);
                return 0;
            }
        }
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTMCASTPKTS);
        ip6_stats_add(net, idev, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
        // Scope 1 is interface-local, as in ff01::1, and must not leave the node. The test comes
        // after the multicast counters, so such a packet is still counted there.
        if (ipv6_multicast_scope(daddr) <= 1 && !(dev->flags & IFF_LOOPBACK)) {
            kfree_skb(skb);
            return 0;
        }
    }

    ip6_stats_inc(net, idev, IPSTATS_MIB_OUTPKTS);
    ip6_stats_add(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);

    rt6_info *rt = dst_rt6_info(dst);
    // A gateway route resolves the gateway. A cached route resolves the address it was made for,
    // and a plain on-link route resolves the packet's own destination.
    if (rt->rt6i_flags & RTF_GATEWAY)
        nexthop = &rt->rt6i_gateway;
    else if (rt->rt6i_flags & RTF_CACHE)
        nexthop = &rt->rt6i_dst.addr;
    else
        nexthop = daddr;

    // The lookup takes no reference, so the neighbour stays valid only inside this RCU section,
    // which therefore spans the output call too.
    rcu_read_lock();
    neigh = __neigh_lookup_noref(&nd_tbl, nexthop, dev);
    if (!neigh)
        neigh = __neigh_create(&nd_tbl, nexthop, dev, false);
    if (IS_ERR_OR_NULL(neigh)) {
        rcu_read_unlock();
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTNOROUTES);
        kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_CREATEFAIL);
        return -EINVAL;
    }
    if (skb->dst_pending_confirm) {
        if (sk && READ_ONCE(sk->sk_dst_pending_confirm))
            WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
        // The time is stored only when it differs, so a busy flow does not write to the shared
        // neighbour entry for each packet within one tick.
        unsigned long now = jiffies;
        if (READ_ONCE(neigh->confirmed) != now)
            WRITE_ONCE(neigh->confirmed, now);
    }
    ret = neigh_output(neigh, skb, false);
    rcu_read_unlock();
    return ret;
}

static int ip6_finish_output_gso_slowpath_drop(net *net, sock *sk, skbuff *skb, unsigned int mtu)
{
    netdev_features_t features = netif_skb_features(skb);
    skbuff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
    if (IS_ERR_OR_NULL(segs)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    // The segments now carry the data, so the original is released as consumed, not as dropped.
    consume_skb(skb);
    int ret = 0;
    while (segs) {
        skbuff *nskb = segs->next;
        segs->next = nullptr;
        // Each segment is judged alone: the last is often shorter than the MTU and goes out
        // without a needless fragment header. An error does not stop the rest, and the first one
        // is returned.
        int err = segs->len > mtu ? ip6_fragment(net, sk, segs, ip6_finish_output2) : ip6_finish_output2(net, sk, segs);
        if (err && ret == 0)
            ret = err;
        segs = nskb;
    }
    return ret;
}

static int __ip6_finish_output(net *net, sock *sk, skbuff *skb)
{
    unsigned int mtu = ip6_skb_dst_mtu(skb);
    if (skb_is_gso(skb)) {
        // A segmentation packet may be far longer than the MTU as long as each resulting segment
        // fits, so its total length is not what is tested. One whose segments do not fit is split
        // in software first.
        if (skb_gso_validate_network_len(skb, mtu))
            return ip6_finish_output2(net, sk, skb);
        return ip6_finish_output_gso_slowpath_drop(net, sk, skb, mtu);
    }
    // A packet reassembled on the way in remembers its largest fragment. It is fragmented again
    // when longer than that, even where the MTU would let it pass whole.
    if (skb->len > mtu || (IP6CB(skb)->max_frag_size && skb->len > IP6CB(skb)->max_frag_size))
        return ip6_fragment(net, sk, skb, ip6_finish_output2);
    return ip6_finish_output2(net, sk, skb);
}

int ip6_output(net *net, sock *sk, skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    net_device *dev = dst->dev;
    inet6_dev *idev = ip6_dst_idev(dst);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->dev = dev;
    // The packet is dropped but 0 is returned, so the sender sees no error from an interface with
    // IPv6 switched off.
    if (!idev || READ_ONCE(idev->conf.disable_ipv6)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
        return 0;
    }
    return __ip6_finish_output(net, sk, skb);
}

int __ip6_local_out(net *, sock *, skbuff *skb)
{
    // The payload length leaves out the 40-byte fixed header: a 1500-byte packet gets 1460. A
    // payload above 65535 does not fit the field and is written as 0.
    unsigned int len = skb->len - sizeof(ipv6hdr);
    ipv6_hdr(skb)->payload_len = cpu_to_be16(len > IPV6_MAXPLEN ? 0 : u16(len));
    IP6CB(skb)->nexthdr_off = u16(offsetof(ipv6hdr, nexthdr));
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    return 1;
}

int ip6_local_out(net *net, sock *sk, skbuff *skb)
{
    int err = __ip6_local_out(net, sk, skb);
    // The value 1 means go on, and only then is the route's output function called; another value
    // would be returned as the result.
    if (err == 1)
        err = skb_dst(skb)->output(net, sk, skb);
    return err;
}

// ---- connection senders ----------------------------------------------------------------------------

int ip6_xmit(const sock *sk, skbuff *skb, flowi6 *fl6, u32 mark, ipv6_tx_options *opt, int tclass, u32 priority)
{
    net *net = sock_net(sk);
    const ipv6_sock_info *np = inet6_sk(sk);
    in6_addr *first_hop = &fl6->daddr;
    dst_entry *dst = skb_dst(skb);
    net_device *dev = dst->dev;
    inet6_dev *idev = ip6_dst_idev(dst);
    // Room for the link-layer header, the fixed header and both option blocks is secured once, so
    // the pushes below need no further check.
    unsigned int head_room = sizeof(ipv6hdr) + ll_reserved_space(dev);
    u8 proto = fl6->flowi6_proto;
    int seg_len = int(skb->len);
    int hlimit = -1;
    u32 mtu;

    if (opt)
        head_room += opt->opt_nflen + opt->opt_flen;
    if (skb_headroom(skb) < head_room) {
        skb = skb_expand_head(skb, head_room);
        if (!skb) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
            return -ENOBUFS;
        }
    }
    if (opt) {
        seg_len += opt->opt_nflen + opt->opt_flen;
        // Headers are built from the back. The fragmentable options sit next to the transport
        // header and go first; the others then land in front of them. Each push updates proto,
        // which ends up as the fixed header's next-header value.
        if (opt->opt_flen)
            ipv6_push_frag_opts(skb, opt, &proto);
        if (opt->opt_nflen)
            ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop, &fl6->saddr);
    }
    // The bound is on payload with options included. Zero is written for a larger packet, which
    // the length test at the end lets through only for segmentation or with fragmentation allowed.
    if (unsigned(seg_len) > IPV6_MAXPLEN)
        seg_len = 0;

    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr *hdr = ipv6_hdr(skb);
    if (np)
        hlimit = np->hop_limit;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);
    ip6_flow_hdr(hdr, unsigned(tclass) & 0xff,
                 ip6_make_flowlabel(net, skb, fl6->flowlabel & IPV6_FLOWLABEL_MASK_NET(), ip6_autoflowlabel(net, sk), fl6));
    hdr->payload_len = cpu_to_be16(u16(seg_len));
    hdr->nexthdr = proto;
    hdr->hop_limit = u8(hlimit);
    hdr->saddr = fl6->saddr;
    // With a routing header the packet is addressed to the first hop, to which the option push may
    // have moved this pointer; otherwise it is still the flow's destination.
    hdr->daddr = *first_hop;

    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->priority = priority;
    skb->mark = mark;

    mtu = dst_mtu(dst);
    // A packet above the MTU passes if it may be fragmented or will be segmented later. For the
    // rest the socket gets EMSGSIZE with the MTU, so the sender can use smaller packets.
    if (skb->len <= mtu || skb->ignore_df || skb_is_gso(skb)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTREQUESTS);
        return dst->output(net, const_cast<sock *>(sk), skb);
    }
    skb->dev = dev;
    ipv6_local_error(const_cast<sock *>(sk), EMSGSIZE, fl6, mtu);
    ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGFAILS);
    kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_BIG);
    return -EMSGSIZE;
}

// ---- output routes ------------------------------------------------------------------------------------

static int ip6_dst_lookup_tail(net *net, const sock *sk, dst_entry **dst, flowi6 *fl6)
{
    int err;
    // Choosing a source needs a route, and the route may depend on the source, so the first lookup
    // runs with the source still unset. A preferred source on the route wins over address
    // selection on its device.
    if (ipv6_addr_any(&fl6->saddr)) {
        *dst = ip6_route_output(net, sk, fl6);
        rt6_info *rt = dst_rt6_info(*dst);
        fib6_info *from = (*dst)->error ? nullptr : rcu_dereference(rt->from);
        if (from && from->fib6_prefsrc.plen) {
            fl6->saddr = from->fib6_prefsrc.addr;
            err = 0;
        } else {
            const ipv6_sock_info *np = sk ? inet6_sk(sk) : nullptr;
            err = ipv6_dev_get_saddr(net, (*dst)->error ? nullptr : (*dst)->dev, &fl6->daddr,
                                     np ? np->srcprefs : 0, &fl6->saddr);
        }
        if (err) {
            dst_release(*dst);
            *dst = nullptr;
            return err;
        }
        // A route that carried an error is looked up again with the source chosen.
        if ((*dst)->error) {
            dst_release(*dst);
            *dst = nullptr;
        }
    }
    // Reached without a route when the caller gave the source or the first result was an error. An
    // output interface set in the flow becomes a strict condition of this lookup.
    if (!*dst)
        *dst = ip6_route_output_flags(net, sk, fl6, fl6->flowi6_oif ? RT6_LOOKUP_IFACE : 0);

    err = (*dst)->error;
    if (err) {
        if (err == -ENETUNREACH)
            ip6_stats_inc(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
        dst_release(*dst);
        *dst = nullptr;
        return err;
    }
    // A source of the form ::ffff:a.b.c.d stands for an IPv4 address and cannot be paired with a
    // real IPv6 destination; an unspecified destination is let through.
    if (ipv6_addr_v4mapped(&fl6->saddr) && !(ipv6_addr_v4mapped(&fl6->daddr) || ipv6_addr_any(&fl6->daddr))) {
        dst_release(*dst);
        *dst = nullptr;
        return -EAFNOSUPPORT;
    }
    return 0;
}

int ip6_dst_lookup(net *net, sock *sk, dst_entry **dst, flowi6 *fl6)
{
    *dst = nullptr;
    return ip6_dst_lookup_tail(net, sk, dst, fl6);
}

dst_entry *ip6_dst_lookup_flow(net *net, const sock *sk, flowi6 *fl6, const in6_addr *final_dst)
{
    if (!ipv6_mod_enabled())
        return ERR_PTR<dst_entry>(-EAFNOSUPPORT);
    dst_entry *dst = nullptr;
    int err = ip6_dst_lookup_tail(net, sk, &dst, fl6);
    if (err)
        return ERR_PTR<dst_entry>(err);
    // The lookup ran with the first hop of a routing header as destination. The final address goes
    // into the flow afterwards, because setting it earlier would route to the wrong place.
    if (final_dst)
        fl6->daddr = *final_dst;
    return dst;
}

void ip6_sk_dst_store_flow(sock *sk, dst_entry *dst, const flowi6 *fl6)
{
    ipv6_sock_info *np = inet6_sk(sk);
    // The cookie is stored beside the route and handed back to sk_dst_check on the next send,
    // which uses it to tell whether the cached route is outdated.
    if (np)
        np->dst_cookie = rt6_get_cookie(dst_rt6_info(dst));
    sk_dst_set(sk, dst);
    (void)fl6;
}

// The sock's cached route when it still serves the flow; else released (null).
static dst_entry *ip6_sk_dst_check(sock *sk, dst_entry *dst, const flowi6 *fl6)
{
    if (!dst)
        return nullptr;
    if (dst->ops->family != AF_INET6) {
        dst_release(dst);
        return nullptr;
    }
    rt6_info *rt = dst_rt6_info(dst);
    // The cached route fits if it is a host route to this very destination, or if the socket is
    // connected to it. A wider prefix route alone is not enough, and an interface named by the
    // flow must match as well.
    bool host_match = rt->rt6i_dst.plen == 128 && ipv6_addr_equal(&rt->rt6i_dst.addr, &fl6->daddr);
    bool conn_match = sk->__sk_common.skc_dport && ipv6_addr_equal(&sk_v6_daddr(sk), &fl6->daddr);
    if ((!host_match && !conn_match) || (fl6->flowi6_oif && fl6->flowi6_oif != dst->dev->ifindex)) {
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

dst_entry *ip6_sk_dst_lookup_flow(sock *sk, flowi6 *fl6, const in6_addr *final_dst, bool connected)
{
    ipv6_sock_info *np = inet6_sk(sk);
    dst_entry *dst = sk_dst_check(sk, np ? np->dst_cookie : 0);
    dst = ip6_sk_dst_check(sk, dst, fl6);
    if (dst)
        return dst;
    dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_dst);
    if (connected && !IS_ERR(dst)) {
        // Two holders result from one lookup, the socket's cache and the caller, so a second
        // reference is taken before the route is stored.
        dst_hold(dst);
        ip6_sk_dst_store_flow(sk, dst, fl6);
    }
    return dst;
}

// ---- forwarding ------------------------------------------------------------------------------------------

static bool ip6_pkt_may_be_forwarded(const skbuff *skb)
{
    return !skb->sk && skb->pkttype == PACKET_HOST;
}

int ip6_forward(skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    net *net = dev_net(dst->dev);
    ipv6hdr *hdr = ipv6_hdr(skb);
    inet6_skb_cb *opt = IP6CB(skb);
    inet6_dev *idev = nullptr;
    net_device *in_dev;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    u32 mtu;

    rcu_read_lock();
    in_dev = dev_get_by_index_rcu(net, opt->in_ifindex);
    if (in_dev)
        idev = __in6_dev_get(in_dev);
    // Forwarding is permitted by the namespace-wide setting or by the receiving interface's own
    // override. Without either, the packet counts as an address error on the incoming interface.
    if (!READ_ONCE(net->ipv6.devconf_all->forwarding) && !(idev && READ_ONCE(idev->conf.force_forwarding))) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INADDRERRORS);
        reason = SKB_DROP_REASON_IP_INADDRERRORS;
        goto drop;
    }
    if (!ip6_pkt_may_be_forwarded(skb))
        goto drop;
    // A segmentation size without a type marks a packet merged by the device's receive offload.
    // The original packet boundaries are lost, so it cannot be sent on.
    if (skb_is_gso(skb) && !skb_shinfo(skb)->gso_type && skb->data_len) {
        pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n", skb->dev->name);
        goto drop;
    }
    // The whole-packet sum belongs to the receive side and would be misread on output, so the
    // packet continues as one without checksum state.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;

    // Router alert: the sockets that asked for the option's value take the packet.
    if (opt->cb_flags & IP6SKB_ROUTERALERT) {
        sock *last = nullptr;
        for (ip6_ra_chain *ra = READ_ONCE(ip6_ra_chain_head); ra; ra = ra->next) {
            sock *sk = ra->sk;
            if (!sk || ra->sel != int(be16_to_cpu(opt->ra_value)))
                continue;
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != skb->dev->ifindex)
                continue;
            if (inet_test_bit(inet_sk(sk), INET_FLAGS_RTALERT_ISOLATE) && !net_eq(sock_net(sk), dev_net(skb->dev)))
                continue;
            // Delivery runs one socket behind the scan: each earlier match gets a clone once a
            // further match turns up, and the last takes the original. With one listener nothing
            // is cloned; with none, the packet is forwarded normally.
            if (last) {
                skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
                if (skb2)
                    rawv6_rcv(last, skb2);
            }
            last = sk;
        }
        if (last) {
            rawv6_rcv(last, skb);
            rcu_read_unlock();
            return 0;
        }
    }

    // A limit of 1 would reach 0 on the next link, so the packet expires here and the sender is
    // told.
    if (hdr->hop_limit <= 1) {
        icmp6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        rcu_read_unlock();
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
        return -ETIMEDOUT;
    }

    dst = skb_dst(skb);
    {
        rt6_info *rt = dst_rt6_info(dst);
        // Leaving by the interface it came in on means that the sender could reach the next hop
        // directly. A packet with a routing header is exempt, since its path was chosen on
        // purpose.
        if (in_dev == dst->dev && !opt->rthdr_off) {
            // Redirect, at most one a second per destination.
            const in6_addr *target = (rt->rt6i_flags & RTF_GATEWAY) ? &rt->rt6i_gateway : &hdr->daddr;
            fib6_table *tb = net->ipv6.fib6_main_tbl;
            // The peer record is read under RCU: the lookup takes no reference to drop.
            rcu_read_lock();
            inet_peer *peer = tb ? inet_getpeer_v6(&tb->tb6_peers, hdr->daddr.s6_addr) : nullptr;
            bool allow = peer && inet_peer_xrlim_allow(peer, 1000);
            rcu_read_unlock();
            if (allow)
                ndisc_send_redirect(skb, target);
        } else {
            int addrtype = ipv6_addr_type(&hdr->saddr);
            // Packets from an unspecified, multicast or loopback source must not cross a router. A
            // link-local source has no meaning beyond its link either, but its sender is told with
            // an ICMPv6 error.
            if (addrtype == IPV6_ADDR_ANY || (addrtype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK)))
                goto error;
            if (addrtype & IPV6_ADDR_LINKLOCAL) {
                icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
                goto error;
            }
        }
    }

    ip6_stats_inc(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTFORWDATAGRAMS);

    // The MTU of the way out: a locked route MTU, else the device's, never below 1280.
    {
        u32 locked = dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU);
        u32 rmtu = dst_metric_raw(dst, RTAX_MTU);
        if (locked && rmtu)
            mtu = rmtu;
        else {
            inet6_dev *oidev = __in6_dev_get(dst->dev);
            mtu = oidev ? u32(READ_ONCE(oidev->conf.mtu)) : IPV6_MIN_MTU;
        }
        if (mtu < IPV6_MIN_MTU)
            mtu = IPV6_MIN_MTU;
    }
    // A packet reassembled from fragments larger than the MTU is refused even if it may be
    // fragmented. Otherwise it passes when fragmentation is allowed or when it is a segmentation
    // packet whose segments fit.
    if (skb->len > mtu &&
        ((opt->max_frag_size && opt->max_frag_size > mtu) ||
         (!skb->ignore_df && !(skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu))))) {
        skb->dev = dst->dev;
        icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
        ip6_stats_inc(net, idev, IPSTATS_MIB_INTOOBIGERRORS);
        ip6_stats_inc(net, ip6_dst_idev(dst), IPSTATS_MIB_FRAGFAILS);
        rcu_read_unlock();
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_BIG);
        return -EMSGSIZE;
    }

    // The header may be shared with a clone, so a private copy is secured before the hop limit
    // changes. The copy can move the data, hence the fresh header pointer afterwards.
    if (skb_cow(skb, dst->dev->hard_header_len)) {
        ip6_stats_inc(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
        goto drop;
    }
    hdr = ipv6_hdr(skb);
    hdr->hop_limit--;
    if (!skb->tstamp_type)
        skb->timestamp = 0;
    rcu_read_unlock();
    return dst->output(net, nullptr, skb);

error:
    ip6_stats_inc(net, idev, IPSTATS_MIB_INADDRERRORS);
    reason = SKB_DROP_REASON_IP_INADDRERRORS;
drop:
    rcu_read_unlock();
    kfree_skb_reason(skb, reason);
    return -EINVAL;
}

// ---- fragmentation ---------------------------------------------------------------------------------------

int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr)
{
    // Finds where a fragment header belongs and returns that offset, with *nexthdr at the byte
    // that must name it. A packet without extension headers gives 40; one 8-byte hop-by-hop header
    // gives 48 and points to that header's first byte.
    unsigned int offset = sizeof(ipv6hdr);
    unsigned int packet_len = skb_tail_pointer(skb) - skb_network_header(skb);
    bool found_rhdr = false;
    *nexthdr = &ipv6_hdr(skb)->nexthdr;

    while (offset <= packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            // Destination options ahead of a routing header are for each listed hop and must be
            // repeated in every fragment. Behind one they are for the final receiver, so the
            // fragmentable part starts with them.
            if (found_rhdr)
                return int(offset);
            break;
        default:
            return int(offset);
        }
        // The two bytes with next header and length must lie inside the linear data before they
        // are read. A chain that is cut short or grows past 65535 bytes yields -EINVAL.
        if (offset + sizeof(ipv6_opt_hdr) > packet_len)
            return -EINVAL;
        auto *exthdr = reinterpret_cast<ipv6_opt_hdr *>(skb_network_header(skb) + offset);
        offset += ipv6_optlen(exthdr);
        if (offset > IPV6_MAXPLEN)
            return -EINVAL;
        *nexthdr = &exthdr->nexthdr;
    }
    return -EINVAL;
}

static void ip6_copy_metadata(skbuff *to, const skbuff *from)
{
    to->pkttype = from->pkttype;
    to->priority = from->priority;
    to->protocol = from->protocol;
    skb_dst_drop(to);
    // Each fragment is sent and freed separately, so it takes its own reference on the route.
    if (dst_entry *dst = skb_dst(from)) {
        dst_hold(dst);
        skb_dst_set(to, dst);
    }
    to->dev = from->dev;
    to->mark = from->mark;
    to->hash = from->hash;
    to->sw_hash = from->sw_hash;
    to->l4_hash = from->l4_hash;
    to->iif = from->iif;
}

static unsigned int skb_pagelen6(const skbuff *skb)
{
    // Counts the linear part and the page fragments but not the buffers on the fragment list,
    // which become packets of their own.
    unsigned int len = skb_headlen(skb);
    for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
    return len;
}

int ip6_fraglist_init(skbuff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, u32 frag_id, ip6_fraglist_iter *iter)
{
    *prevhdr = NEXTHDR_FRAGMENT;
    // The headers are copied after the next-header byte was changed, so each fragment that gets
    // this copy already names the fragment header. The copy is also needed for the move below,
    // which overwrites the end of the original.
    iter->tmp_hdr = static_cast<ipv6hdr *>(kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC));
    if (!iter->tmp_hdr)
        return -ENOMEM;
    iter->frag = skb_shinfo(skb)->frag_list;
    skb_shinfo(skb)->frag_list = nullptr;
    iter->offset = 0;
    iter->hlen = hlen;
    iter->frag_id = frag_id;
    iter->nexthdr = nexthdr;

    // The headers move 8 bytes toward the front and the fragment header fills the gap. With hlen
    // 40 the packet grows by 8 bytes and its data stays in place.
    skb_pull(skb, hlen);
    auto *fh = reinterpret_cast<frag_hdr *>(skb_push(skb, sizeof(frag_hdr)));
    skb_push(skb, hlen);
    skb_reset_network_header(skb);
    memcpy(skb_network_header(skb), iter->tmp_hdr, hlen);
    fh->nexthdr = nexthdr;
    fh->reserved = 0;
    fh->frag_off = cpu_to_be16(IP6_MF);
    fh->identification = frag_id;

    // The list was detached above, so the lengths that still included it shrink to this first
    // buffer alone.
    unsigned int first_len = skb_pagelen6(skb);
    skb->data_len = first_len - skb_headlen(skb);
    skb->len = first_len;
    ipv6_hdr(skb)->payload_len = cpu_to_be16(u16(first_len - sizeof(ipv6hdr)));
    return 0;
}

void ip6_fraglist_prepare(skbuff *skb, ip6_fraglist_iter *iter)
{
    skbuff *frag = iter->frag;
    unsigned int hlen = iter->hlen;
    frag->ip_summed = CHECKSUM_NONE;
    skb_reset_transport_header(frag);
    auto *fh = reinterpret_cast<frag_hdr *>(skb_push(frag, sizeof(frag_hdr)));
    skb_push(frag, hlen);
    skb_reset_network_header(frag);
    memcpy(skb_network_header(frag), iter->tmp_hdr, hlen);
    // Here skb is the fragment before this one, with its headers on, so its data length is what
    // the offset advances by. With 1448 data bytes each, the second fragment gets 1448 and the
    // third 2896.
    iter->offset += int(skb->len - hlen - sizeof(frag_hdr));
    fh->nexthdr = iter->nexthdr;
    fh->reserved = 0;
    fh->frag_off = cpu_to_be16(u16(iter->offset));
    if (frag->next)
        fh->frag_off = cpu_to_be16(u16(iter->offset | IP6_MF));
    fh->identification = iter->frag_id;
    ipv6_hdr(frag)->payload_len = cpu_to_be16(u16(frag->len - sizeof(ipv6hdr)));
    ip6_copy_metadata(frag, skb);
}

void ip6_frag_init(skbuff *skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom, int hdr_room,
                   u8 *prevhdr, u8 nexthdr, u32 frag_id, ip6_frag_state *state)
{
    state->prevhdr = prevhdr;
    state->nexthdr = nexthdr;
    state->frag_id = frag_id;
    state->hlen = hlen;
    state->mtu = mtu;
    // What is left to send excludes the repeated headers, and reading starts right behind them.
    // The mtu passed in already has the headers taken off, so it bounds the data of one fragment.
    state->left = skb->len - hlen;
    state->ptr = int(hlen);
    state->hroom = hdr_room;
    state->troom = needed_tailroom;
    state->offset = 0;
}

skbuff *ip6_frag_next(skbuff *skb, ip6_frag_state *state)
{
    u8 *prevhdr = state->prevhdr;
    unsigned int len = state->left;
    if (len > state->mtu)
        len = state->mtu;
    // Offsets count 8-byte units, so a fragment that is not the last must be a multiple of 8 long.
    // With room for 1452 bytes, 3000 bytes of data go out as 1448, 1448 and 104.
    if (len < state->left)
        len &= ~7u;

    skbuff *frag = alloc_skb(len + state->hlen + sizeof(frag_hdr) + unsigned(state->hroom + state->troom), GFP_ATOMIC);
    if (!frag)
        return ERR_PTR<skbuff>(-ENOMEM);
    ip6_copy_metadata(frag, skb);
    skb_reserve(frag, state->hroom);
    skb_put(frag, len + state->hlen + sizeof(frag_hdr));
    skb_reset_network_header(frag);
    auto *fh = reinterpret_cast<frag_hdr *>(skb_network_header(frag) + state->hlen);
    frag->transport_header = u16(frag->network_header + state->hlen + sizeof(frag_hdr));
    if (skb->sk)
        skb_set_owner_w(frag, skb->sk);

    memcpy(skb_network_header(frag), skb_network_header(skb), state->hlen);
    // The saved next-header position now names the fragment header.
    skb_network_header(frag)[prevhdr - skb_network_header(skb)] = NEXTHDR_FRAGMENT;
    fh->nexthdr = state->nexthdr;
    fh->reserved = 0;
    fh->identification = state->frag_id;
    // The range was computed from the packet's own length, so a failed copy means that the buffer
    // is inconsistent, and this stops the system instead of sending wrong data.
    if (skb_copy_bits(skb, state->ptr, skb_transport_header(frag), int(len)))
        BUG();
    // The remainder is reduced before the flag is chosen, so the fragment that takes the last
    // bytes goes out without IP6_MF.
    state->left -= len;
    fh->frag_off = cpu_to_be16(u16(state->offset | (state->left > 0 ? IP6_MF : 0)));
    ipv6_hdr(frag)->payload_len = cpu_to_be16(u16(frag->len - sizeof(ipv6hdr)));
    state->ptr += int(len);
    state->offset += int(len);
    return frag;
}

int ip6_fragment(net *net, sock *sk, skbuff *skb, ip6_output_fn output)
{
    rt6_info *rt = dst_rt6_info(skb_dst(skb));
    ipv6_sock_info *np = skb->sk && sk_fullsock(skb->sk) ? inet6_sk(skb->sk) : nullptr;
    inet6_dev *idev = ip6_dst_idev(&rt->dst);
    // The time stamp is saved first, because buffers from the fragment list do not carry it and
    // the first buffer is gone once it has been sent.
    s64 tstamp = skb->timestamp;
    u8 tstamp_type = skb->tstamp_type;
    ip6_frag_state state;
    unsigned int mtu, hlen, nexthdr_offset;
    int hroom, err = 0;
    u32 frag_id;
    u8 *prevhdr, nexthdr = 0;

    if (!ipv6_mod_enabled()) {
        kfree_skb(skb);
        return -EAFNOSUPPORT;
    }

    err = ip6_find_1stfragopt(skb, &prevhdr);
    if (err < 0)
        goto fail;
    hlen = unsigned(err);
    nexthdr = *prevhdr;
    // The position is kept as an offset, because completing the checksum below may move the
    // headers and leave prevhdr pointing into old memory.
    nexthdr_offset = unsigned(prevhdr - skb_network_header(skb));

    mtu = ip6_skb_dst_mtu(skb);
    if ((!skb->ignore_df && skb->len > mtu) || (IP6CB(skb)->max_frag_size && IP6CB(skb)->max_frag_size > mtu))
        goto fail_toobig;
    // New fragments are no larger than the largest one received, so a path that carried those also
    // carries these, but they are not pushed below the 1280-byte minimum.
    if (IP6CB(skb)->max_frag_size)
        mtu = IP6CB(skb)->max_frag_size < IPV6_MIN_MTU ? IPV6_MIN_MTU : IP6CB(skb)->max_frag_size;
    if (np) {
        u32 frag_size = READ_ONCE(np->frag_size);
        if (frag_size && frag_size < mtu)
            mtu = frag_size;
    }
    // Each fragment must hold the headers, the fragment header and at least 8 bytes of data; a
    // smaller budget could make no progress.
    if (mtu < hlen + sizeof(frag_hdr) + 8)
        goto fail_toobig;
    mtu -= hlen + sizeof(frag_hdr);

    // One value is drawn for the whole packet, since the receiver matches fragments by it.
    frag_id = ipv6_select_ident(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);

    // The transport checksum covers the whole datagram, and no device could complete it from a
    // single fragment, so it is finished in software before the split.
    if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb)))
        goto fail;

    prevhdr = skb_network_header(skb) + nexthdr_offset;
    hroom = int(ll_reserved_space(rt->dst.dev));
    if (skb_has_frag_list(skb)) {
        unsigned int first_len = skb_pagelen6(skb);
        ip6_fraglist_iter iter;
        skbuff *frag, *frag2;

        // The buffers can be sent as they are if the first fits, ends on a multiple of 8, is not
        // shared with a clone and has room for a fragment header. Otherwise the data is copied
        // into new buffers.
        if (first_len - hlen > mtu || ((first_len - hlen) & 7) || skb_cloned(skb) ||
            skb_headroom(skb) < unsigned(hroom) + sizeof(frag_hdr))
            goto slow_path;

        for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
            // The buffers on the list must meet the same size rule, except that the last may have
            // an odd length. They also need room for a full copy of the headers, which so far only
            // the first buffer has.
            if (frag->len > mtu || ((frag->len & 7) && frag->next) ||
                skb_headroom(frag) < hlen + unsigned(hroom) + sizeof(frag_hdr))
                goto slow_path_clean;
            if (skb_shared(frag))
                goto slow_path_clean;
            BUG_ON(frag->sk);
            if (skb->sk) {
                frag->sk = skb->sk;
                frag->destructor = sock_wfree;
            }
            skb->truesize -= frag->truesize;
        }

        err = ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, frag_id, &iter);
        if (err < 0)
            goto fail;
        for (;;) {
            // The next fragment is prepared before the current one is sent, because its offset and
            // metadata come from the current buffer, which belongs to the output function
            // afterwards.
            if (iter.frag)
                ip6_fraglist_prepare(skb, &iter);
            skb->timestamp = tstamp;
            skb->tstamp_type = tstamp_type & 3;
            err = output(net, sk, skb);
            if (!err)
                ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGCREATES);
            if (err || !iter.frag)
                break;
            skb = iter.frag;
            iter.frag = skb->next;
            skb->next = nullptr;
        }
        kfree(iter.tmp_hdr);
        if (err == 0) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGOKS);
            return 0;
        }
        // The buffers already sent are not ours any more; only the unsent rest of the list is
        // freed.
        kfree_skb_list(iter.frag);
        ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGFAILS);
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
    ip6_frag_init(skb, hlen, mtu, rt->dst.dev->needed_tailroom, hroom, prevhdr, nexthdr, frag_id, &state);
    // The original is only read here and stays ours until the end, so it is consumed on success
    // and freed on failure. Fragments sent before an error are not recalled.
    while (state.left > 0) {
        skbuff *frag = ip6_frag_next(skb, &state);
        if (IS_ERR(frag)) {
            err = int(PTR_ERR(frag));
            goto fail;
        }
        frag->timestamp = tstamp;
        frag->tstamp_type = tstamp_type & 3;
        err = output(net, sk, frag);
        if (err)
            goto fail;
        ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGCREATES);
    }
    ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGOKS);
    consume_skb(skb);
    return err;

fail_toobig:
    icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
    err = -EMSGSIZE;
fail:
    ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGFAILS);
    kfree_skb(skb);
    return err;
}

// ---- corked datagrams ---------------------------------------------------------------------------------------

// A buffer whose headers plus extra room stay below this is allocated whole.
constexpr unsigned int IP6_APPEND_LINEAR_MAX = 16128;
// The largest packet with a 65535-byte payload.
constexpr unsigned int IP6_MAX_MTU = sizeof(ipv6hdr) + IPV6_MAXPLEN;

static bool ip6_frag_can_coalesce(const skbuff *skb, int i, const page *pg, unsigned int off)
{
    // New data joins the previous fragment only when it continues at the very next byte of the
    // same page, which saves one of the limited fragment slots.
    if (i == 0)
        return false;
    const skbuff_frag *f = &skb_shinfo(skb)->frags[i - 1];
    return skb_frag_page(f) == pg && skb_frag_off(f) + skb_frag_size(f) == off;
}

static void ip6_cork_release(ip_cork *cork, ipv6_cork_state *v6_cork)
{
    // Pointers are cleared once released, so a second call does nothing. This also copes with a
    // half-built option copy from a failed ip6_setup_cork.
    if (v6_cork->opt) {
        ipv6_tx_options *opt = v6_cork->opt;
        kfree(opt->dst0opt);
        kfree(opt->dst1opt);
        kfree(opt->hopopt);
        kfree(opt->srcrt);
        kfree(opt);
        v6_cork->opt = nullptr;
    }
    if (cork->dst) {
        dst_release(cork->dst);
        cork->dst = nullptr;
    }
}

static void *ip6_opt_dup(const void *src, gfp_t gfp)
{
    if (!src)
        return nullptr;
    // The option's size comes from its own length byte, so the source must be a complete header. A
    // null source gives null, which callers tell from a failed allocation by looking at the source
    // again.
    return kmemdup(src, ipv6_optlen(static_cast<const ipv6_opt_hdr *>(src)), gfp);
}

static int ip6_setup_cork(sock *sk, ip_cork *cork, ipv6_cork_state *v6_cork, ipv6_send_params *ipc6, rt6_info *rt)
{
    ipv6_sock_info *np = inet6_sk(sk);
    ipv6_tx_options *opt = ipc6->opt;
    unsigned int mtu;

    // The route goes into the cork before anything can fail, so that ip6_cork_release drops the
    // caller's reference on the error paths as well.
    cork->dst = &rt->dst;
    if (opt) {
        if (WARN_ON(v6_cork->opt))
            return -EINVAL;
        // The options are copied in depth because the cork can outlive the call that supplied
        // them. Each partial copy is already reachable from the cork, so the early returns need no
        // clean-up of their own.
        auto *nopt = static_cast<ipv6_tx_options *>(kzalloc(sizeof(ipv6_tx_options), sk->sk_allocation));
        if (!nopt)
            return -ENOBUFS;
        v6_cork->opt = nopt;
        nopt->tot_len = int(sizeof(ipv6_tx_options));
        nopt->opt_flen = opt->opt_flen;
        nopt->opt_nflen = opt->opt_nflen;
        nopt->dst0opt = static_cast<ipv6_opt_hdr *>(ip6_opt_dup(opt->dst0opt, sk->sk_allocation));
        if (opt->dst0opt && !nopt->dst0opt)
            return -ENOBUFS;
        nopt->dst1opt = static_cast<ipv6_opt_hdr *>(ip6_opt_dup(opt->dst1opt, sk->sk_allocation));
        if (opt->dst1opt && !nopt->dst1opt)
            return -ENOBUFS;
        nopt->hopopt = static_cast<ipv6_opt_hdr *>(ip6_opt_dup(opt->hopopt, sk->sk_allocation));
        if (opt->hopopt && !nopt->hopopt)
            return -ENOBUFS;
        nopt->srcrt = static_cast<ipv6_rt_hdr *>(ip6_opt_dup(opt->srcrt, sk->sk_allocation));
        if (opt->srcrt && !nopt->srcrt)
            return -ENOBUFS;
    }
    v6_cork->hop_limit = ipc6->hlimit;
    v6_cork->tclass = ipc6->tclass;
    // A negative request means unset and becomes 0 here; ip6_make_skb replaces it with the
    // socket's setting afterwards.
    v6_cork->dontfrag = u8(ipc6->dontfrag > 0);
    mtu = np && np->pmtudisc >= IPV6_PMTUDISC_PROBE ? READ_ONCE(rt->dst.dev->mtu) : dst_mtu(&rt->dst);
    if (np && np->frag_size && np->frag_size < mtu)
        mtu = np->frag_size;
    cork->fragsize = mtu;
    cork->gso_size = ipc6->gso_size;
    cork->tx_flags = 0;
    cork->mark = ipc6->sockc.mark;
    cork->priority = ipc6->sockc.priority;
    __sock_tx_timestamp(ipc6->sockc.tsflags, &cork->tx_flags);
    if (ipc6->sockc.tsflags & SOCKCM_FLAG_TS_OPT_ID) {
        cork->flags |= IPCORK_TS_OPT_ID;
        cork->ts_opt_id = ipc6->sockc.ts_opt_id;
    }
    cork->length = 0;
    cork->transmit_time = ipc6->sockc.transmit_time;
    return 0;
}

// Whether the sock lets a datagram be fragmented on its way (don't-fragment ignored).
static bool ip6_sk_ignore_df(const sock *sk)
{
    // Modes below the strict one allow fragmentation, and so does the omit mode although its
    // number is higher. The strict, probe and interface modes do not.
    const ipv6_sock_info *np = inet6_sk(sk);
    u8 mode = np ? np->pmtudisc : IPV6_PMTUDISC_WANT;
    return mode < IPV6_PMTUDISC_DO || mode == IPV6_PMTUDISC_OMIT;
}

static int __ip6_append_data(sock *sk, skbuff_queue *queue, ip_cork *cork, ipv6_cork_state *v6_cork,
                             page_frag *pfrag, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
                             unsigned int flags)
{
    skbuff *skb, *skb_prev = nullptr;
    inet_sock *inet = inet_sk(sk);
    ipv6_tx_options *opt = v6_cork->opt;
    rt6_info *rt = dst_rt6_info(cork->dst);
    net_device *dev = rt->dst.dev;
    flowi6 *fl6 = &v6_cork->fl;
    unsigned int wmem_alloc_delta = 0;
    unsigned int maxfraglen, fragheaderlen, mtu, orig_mtu, pmtu;
    int exthdrlen = 0, dst_exthdrlen = 0, hh_len, copy, err;
    unsigned int maxnonfragsize, headersize;
    int offset = 0;
    bool paged = cork->gso_size != 0;
    u32 tskey = 0;
    bool hold_tskey = false;
    u8 csummode = CHECKSUM_NONE;
    bool sg = dev->features & NETIF_F_SG;
    size_t remaining = length;

    // Room for extension headers is needed just once per datagram, so a queue that already has a
    // buffer leaves these lengths at zero.
    skb = skb_peek_tail(queue);
    if (!skb) {
        exthdrlen = opt ? opt->opt_flen : 0;
        dst_exthdrlen = int(rt->dst.header_len);
    }

    // With a segment size the datagram is built as one large packet and cut later, so the path MTU
    // does not limit the buffers here.
    pmtu = cork->gso_size ? IP6_MAX_MTU : cork->fragsize;
    orig_mtu = mtu = pmtu;
    hh_len = int(ll_reserved_space(dev));

    fragheaderlen = sizeof(ipv6hdr) + (opt ? opt->opt_nflen : 0);
    // The largest length of a buffer that will be followed by another, leaving 8 bytes for a
    // fragment header. For 1500 and plain headers, 1460 rounds down to 1456, giving 1456 + 40 - 8
    // = 1488, which is 1448 bytes of data.
    maxfraglen = ((mtu - fragheaderlen) & ~7u) + fragheaderlen - sizeof(frag_hdr);
    headersize = sizeof(ipv6hdr) + (opt ? opt->opt_flen + opt->opt_nflen : 0);

    maxnonfragsize = ip6_sk_ignore_df(sk) ? IP6_MAX_MTU : mtu;
    {
        // Sizes that cannot be sent: the error queue hears of the path MTU.
        bool too_big = mtu <= fragheaderlen || ((mtu - fragheaderlen) & ~7u) + fragheaderlen <= sizeof(frag_hdr) ||
                       mtu < headersize + unsigned(transhdrlen);
        // The first group of tests must have passed before these subtractions are made, since the
        // values are unsigned and headers larger than the MTU would wrap to a huge limit.
        if (!too_big && size_t(cork->length) + length > mtu - headersize && v6_cork->dontfrag &&
            (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_ICMPV6 || sk->sk_protocol == IPPROTO_RAW)) {
            ipv6_local_rxpmtu(sk, fl6, mtu - headersize + sizeof(ipv6hdr));
            too_big = true;
        }
        if (too_big || size_t(cork->length) + length > maxnonfragsize - headersize) {
            // The reported size leaves out option bytes but keeps the fixed header: an MTU of 1500
            // with 64 bytes of headers is reported as 1476. A negative result becomes 0.
            int pmtu_report = int(mtu) - int(headersize) + int(sizeof(ipv6hdr));
            ipv6_local_error(sk, EMSGSIZE, fl6, u32(pmtu_report > 0 ? pmtu_report : 0));
            return -EMSGSIZE;
        }
    }

    // The device completes a single-buffer UDP checksum.
    if (transhdrlen && sk->sk_protocol == IPPROTO_UDP && headersize == sizeof(ipv6hdr) &&
        length <= mtu - headersize && (!(flags & MSG_MORE) || cork->gso_size) &&
        (dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)))
        csummode = CHECKSUM_PARTIAL;

    if ((cork->tx_flags & SKBTX_ANY_TSTAMP) && (READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID)) {
        if (cork->flags & IPCORK_TS_OPT_ID) {
            tskey = cork->ts_opt_id;
        } else {
            // The counter is advanced at once so that concurrent senders get different keys; this
            // datagram uses the value from before. The flag lets the error path give the key back.
            tskey = u32(atomic_inc_return(reinterpret_cast<atomic_t *>(&sk->sk_tskey))) - 1;
            hold_tskey = true;
        }
    }

    cork->length += int(length);
    // An empty queue needs a first buffer even for zero bytes of data, so this jumps past the loop
    // condition.
    if (!skb)
        goto alloc_new_skb;

    while (remaining > 0) {
        // A datagram that ends in this buffer may fill the full MTU, since it needs no fragment
        // header. With 540 bytes present and MTU 1500, 960 more fit exactly; for 961 the limit
        // falls to 1488 and this buffer takes 948.
        copy = int(unsigned(cork->length) <= mtu ? mtu : maxfraglen) - int(skb->len);
        if (size_t(copy) < remaining || copy < 0)
            copy = int(maxfraglen) - int(skb->len);
        if (copy <= 0) {
            unsigned int datalen, fraglen, fraggap, alloclen, alloc_extra, pagedlen;
        alloc_new_skb:
            // The last buffer may have been filled to the full MTU when it still looked final. Now
            // that another follows, the excess moves on: 1500 bytes against a limit of 1488 moves
            // 12.
            fraggap = skb ? (skb->len > maxfraglen ? skb->len - maxfraglen : 0) : 0;
            // The route's own header room counts only against the very first buffer.
            if (!skb || !skb_prev)
                mtu = skb ? orig_mtu : orig_mtu - rt->dst.header_len;
            else
                mtu = orig_mtu;
            maxfraglen = ((mtu - fragheaderlen) & ~7u) + fragheaderlen - sizeof(frag_hdr);
            skb_prev = skb;

            datalen = unsigned(remaining) + fraggap;
            if (datalen > (unsigned(cork->length) <= mtu ? mtu : maxfraglen) - fragheaderlen)
                datalen = maxfraglen - fragheaderlen - rt->dst.trailer_len;
            fraglen = datalen + fragheaderlen;
            pagedlen = 0;
            alloc_extra = unsigned(hh_len) + unsigned(dst_exthdrlen) + sizeof(frag_hdr) + rt->dst.trailer_len;

            // Without scatter-gather later data cannot go into pages, so when more is announced a
            // full MTU of linear room is taken now.
            if ((flags & MSG_MORE) && !sg)
                alloclen = mtu;
            else if (!paged && (fraglen + alloc_extra < IP6_APPEND_LINEAR_MAX || !sg))
                alloclen = fraglen;
            else {
                // Only the headers are linear here. The data is left to later rounds of the loop,
                // which put it into page fragments.
                alloclen = fragheaderlen + unsigned(transhdrlen);
                pagedlen = datalen - unsigned(transhdrlen);
            }
            alloclen += alloc_extra;

            if (datalen != unsigned(remaining) + fraggap)
                datalen += rt->dst.trailer_len;
            fraglen = datalen + fragheaderlen;

            // What is to be copied now excludes the transport header, written by the caller later,
            // the bytes carried over from the previous buffer and the part meant for pages.
            copy = int(datalen) - transhdrlen - int(fraggap) - int(pagedlen);
            if (copy < 0) {
                err = -EINVAL;
                goto error;
            }
            if (transhdrlen) {
                // The first buffer may wait for send space, unless the caller asked not to block.
                // Later ones do not wait: they are allowed up to twice the send buffer size, so
                // that a started datagram can be completed.
                skb = sock_alloc_send_pskb(sk, alloclen, 0, flags & MSG_DONTWAIT, &err, 0);
            } else {
                skb = nullptr;
                if (refcount_read(&sk->sk_wmem_alloc) + wmem_alloc_delta <= 2 * unsigned(sk->sk_sndbuf))
                    skb = alloc_skb(alloclen, sk->sk_allocation);
                if (!skb)
                    err = -ENOBUFS;
            }
            if (!skb)
                goto error;

            skb->protocol = cpu_to_be16(ETH_P_IPV6);
            skb->ip_summed = csummode;
            skb->csum = 0;
            // Space is kept in front for the link-layer header and for a fragment header, which
            // lets ip6_fragment reuse these buffers without copying.
            skb_reserve(skb, hh_len + int(sizeof(frag_hdr)) + dst_exthdrlen);

            u8 *data = skb_put(skb, fraglen - pagedlen);
            skb_set_network_header(skb, exthdrlen);
            data += fragheaderlen;
            skb->transport_header = u16(skb->network_header + fragheaderlen);
            if (fraggap) {
                // The carried-over bytes leave the previous buffer, so their sum is taken out of
                // its checksum and starts the new one; the trim below then removes the bytes
                // themselves.
                skb->csum = skb_copy_and_csum_bits(skb_prev, int(maxfraglen), data + transhdrlen, int(fraggap));
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                pskb_trim(skb_prev, maxfraglen);
            }
            if (copy > 0 && getfrag(from, reinterpret_cast<char *>(data + transhdrlen), offset, copy, int(fraggap), skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }

            offset += copy;
            remaining -= size_t(copy + transhdrlen);
            transhdrlen = 0;
            exthdrlen = 0;
            dst_exthdrlen = 0;

            // Only the first buffer carries the timestamp request.
            skb_shinfo(skb)->txflags = cork->tx_flags;
            cork->tx_flags = 0;
            skb_shinfo(skb)->tskey = tskey;
            tskey = 0;
            if ((flags & MSG_CONFIRM) && !skb_prev)
                skb->dst_pending_confirm = 1;
            // A buffer from the first allocator has its owner set already. The others are charged
            // here, with the total gathered in wmem_alloc_delta and added to the socket once at
            // the end.
            if (!skb->destructor) {
                skb->destructor = sock_wfree;
                skb->sk = sk;
                wmem_alloc_delta += skb->truesize;
            }
            __skb_queue_tail(queue, skb);
            continue;
        }

        if (size_t(copy) > remaining)
            copy = int(remaining);

        if (!sg && skb_tailroom(skb) >= copy) {
            unsigned int off = skb->len;
            if (getfrag(from, reinterpret_cast<char *>(skb_put(skb, unsigned(copy))), offset, copy, int(off), skb) < 0) {
                // A failed copy takes the new bytes off again, so the buffer holds exactly what
                // was accepted before.
                skb_trim(skb, off);
                err = -EFAULT;
                goto error;
            }
        } else {
            int i = skb_shinfo(skb)->nr_frags;
            err = -ENOMEM;
            if (!sk_page_frag_refill(sk, pfrag))
                goto error;
            if (!ip6_frag_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
                err = -EMSGSIZE;
                if (i == int(MAX_SKB_FRAGS))
                    goto error;
                // A new slot starts with length 0 and takes its own page reference; the length
                // grows only after the data was copied, so a failed copy leaves no unwritten bytes
                // counted.
                skb_fill_page_desc(skb, unsigned(i), pfrag->page, pfrag->offset, 0);
                skb_shinfo(skb)->nr_frags = u8(++i);
                get_page(pfrag->page);
            }
            if (copy > int(pfrag->size - pfrag->offset))
                copy = int(pfrag->size - pfrag->offset);
            if (getfrag(from, static_cast<char *>(page_address(pfrag->page)) + pfrag->offset, offset, copy,
                        int(skb->len), skb) < 0) {
                err = -EFAULT;
                goto error;
            }
            pfrag->offset += unsigned(copy);
            skb_shinfo(skb)->frags[i - 1].len += unsigned(copy);
            skb->len += unsigned(copy);
            skb->data_len += unsigned(copy);
            skb->truesize += unsigned(copy);
            wmem_alloc_delta += unsigned(copy);
        }
        offset += copy;
        remaining -= size_t(copy);
    }

    if (wmem_alloc_delta)
        refcount_add(wmem_alloc_delta, &sk->sk_wmem_alloc);
    return 0;

error:
    // The whole length was added up front, so the part not queued is taken back. Buffers already
    // queued stay, and their memory is still charged to the socket because their destructor will
    // subtract it.
    cork->length -= int(remaining);
    ip6_stats_inc(sock_net(sk), rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
    if (wmem_alloc_delta)
        refcount_add(wmem_alloc_delta, &sk->sk_wmem_alloc);
    if (hold_tskey)
        atomic_dec(reinterpret_cast<atomic_t *>(&sk->sk_tskey));
    (void)inet;
    return err;
}

int ip6_append_data(sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
                    ipv6_send_params *ipc6, flowi6 *fl6, rt6_info *rt, unsigned int flags)
{
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        // The cork keeps a route reference of its own for the time until the datagram is sent or
        // flushed, so the caller's reference is untouched.
        dst_hold(&rt->dst);
        int err = ip6_setup_cork(sk, &inet->cork.base, &np->cork, ipc6, rt);
        if (err)
            return err;
        np->cork.fl = *fl6;
        int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
        // Extension header bytes are counted as part of the transport header of the first piece.
        // This reserves their room without copying user data into it; later calls add plain data
        // and pass 0.
        length += size_t(exthdrlen);
        transhdrlen += exthdrlen;
    } else {
        transhdrlen = 0;
    }
    return __ip6_append_data(sk, &sk->sk_write_queue, &inet->cork.base, &np->cork, &sk->sk_frag, getfrag, from,
                             length, transhdrlen, flags);
}

skbuff *__ip6_make_skb(sock *sk, skbuff_queue *queue, ip_cork *cork, ipv6_cork_state *v6_cork)
{
    skbuff *skb, *tmp_skb;
    skbuff **tail_skb;
    in6_addr *final_dst;
    net *net = sock_net(sk);
    ipv6hdr *hdr;
    ipv6_tx_options *opt = v6_cork->opt;
    rt6_info *rt = dst_rt6_info(cork->dst);
    flowi6 *fl6 = &v6_cork->fl;
    u8 proto = fl6->flowi6_proto;

    skb = __skb_dequeue(queue);
    if (!skb)
        goto out;
    tail_skb = &skb_shinfo(skb)->frag_list;

    // The first buffer starts with the space kept for fragmentable options. It is cut off here and
    // claimed again by the option push below.
    if (skb->data < skb_network_header(skb))
        skb_pull(skb, unsigned(skb_network_offset(skb)));
    while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
        // The later buffers reserved room for headers as well, but the joined packet has one
        // header, so each is cut down to its data before it is linked.
        skb_pull(tmp_skb, unsigned(skb->transport_header - skb->network_header));
        *tail_skb = tmp_skb;
        tail_skb = &tmp_skb->next;
        skb->len += tmp_skb->len;
        skb->data_len += tmp_skb->len;
        skb->truesize += tmp_skb->truesize;
        // The head has taken over the memory charge of this buffer, so its own release must not
        // subtract it from the socket a second time.
        tmp_skb->destructor = nullptr;
        tmp_skb->sk = nullptr;
    }

    skb->ignore_df = ip6_sk_ignore_df(sk);
    skb_pull(skb, unsigned(skb->transport_header - skb->network_header));

    final_dst = &fl6->daddr;
    if (opt && opt->opt_flen)
        ipv6_push_frag_opts(skb, opt, &proto);
    if (opt && opt->opt_nflen)
        ipv6_push_nfrag_opts(skb, opt, &proto, &final_dst, &fl6->saddr);

    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    hdr = ipv6_hdr(skb);
    // The payload length stays unset here; __ip6_local_out fills it in when the packet is sent.
    ip6_flow_hdr(hdr, unsigned(v6_cork->tclass) & 0xff,
                 ip6_make_flowlabel(net, skb, fl6->flowlabel, ip6_autoflowlabel(net, sk), fl6));
    hdr->hop_limit = u8(v6_cork->hop_limit);
    hdr->nexthdr = proto;
    hdr->saddr = fl6->saddr;
    hdr->daddr = *final_dst;

    skb->priority = cork->priority;
    skb->mark = cork->mark;
    if (sk_is_tcp(sk)) {
        skb->timestamp = s64(cork->transmit_time);
        skb->tstamp_type = cork->transmit_time ? 1 : 0;
    } else if (!cork->transmit_time) {
        skb->timestamp = 0;
        skb->tstamp_type = 0;
    } else {
        skb->timestamp = s64(cork->transmit_time);
        // The type tells later stages which clock the transmit time is in: 0 for real time, 1 for
        // monotonic and 2 for TAI. With an unknown clock the time is dropped, since it could not
        // be read correctly.
        switch (sk->sk_clockid) {
        case CLOCK_REALTIME:
            skb->tstamp_type = 0;
            break;
        case CLOCK_MONOTONIC:
            skb->tstamp_type = 1;
            break;
        case CLOCK_TAI:
            skb->tstamp_type = 2;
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
    ip6_stats_inc(net, rt->rt6i_idev, IPSTATS_MIB_OUTREQUESTS);
    if (proto == IPPROTO_ICMPV6) {
        inet6_dev *idev = ip6_dst_idev(skb_dst(skb));
        u8 icmp6_type;
        // A raw socket's flow key holds the message type, so it is read from there; otherwise the
        // first byte of the transport header gives it.
        if (sk->sk_socket && sk->sk_socket->type == SOCK_RAW && !(fl6->flowi6_flags & FLOWI_FLAG_KNOWN_NH))
            icmp6_type = fl6->uli.icmpt.type;
        else
            icmp6_type = skb_transport_header(skb)[0];
        // Outgoing message types are counted in the upper half of the table: type 128, an echo
        // request, goes to slot 384.
        if (idev && idev->stats.icmpv6msgdev)
            atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[256 + icmp6_type]);
        if (net->ipv6.mib.icmpv6msg)
            atomic_long_inc(&net->ipv6.mib.icmpv6msg->mibs[256 + icmp6_type]);
        if (idev && idev->stats.icmpv6dev)
            idev->stats.icmpv6dev->mibs[ICMP6_MIB_OUTMSGS]++;
        if (net->ipv6.mib.icmpv6)
            net->ipv6.mib.icmpv6->mibs[ICMP6_MIB_OUTMSGS]++;
    }
    // The cork's route pointer was cleared above, so this frees the copied options and leaves the
    // packet's reference alone.
    ip6_cork_release(cork, v6_cork);
out:
    return skb;
}

int ip6_send_skb(skbuff *skb)
{
    net *net = sock_net(skb->sk);
    rt6_info *rt = dst_rt6_info(skb_dst(skb));
    inet6_dev *idev = rt->rt6i_idev;
    rcu_read_lock();
    int err = ip6_local_out(net, skb->sk, skb);
    if (err) {
        // Positive results come from the queueing layer. A congestion notice means that this
        // packet was still accepted and becomes 0, while the others become -ENOBUFS and count as
        // discards.
        if (err > 0)
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err)
            ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
    }
    rcu_read_unlock();
    return err;
}

int ip6_push_pending_frames(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    skbuff *skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base, &np->cork);
    if (!skb)
        return 0;
    return ip6_send_skb(skb);
}

static void __ip6_flush_pending_frames(sock *sk, skbuff_queue *queue, ip_cork *cork, ipv6_cork_state *v6_cork)
{
    skbuff *skb;
    while ((skb = __skb_dequeue_tail(queue)) != nullptr) {
        if (skb_dst(skb))
            ip6_stats_inc(sock_net(sk), ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
    }
    ip6_cork_release(cork, v6_cork);
}

void ip6_flush_pending_frames(sock *sk)
{
    __ip6_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base, &inet6_sk(sk)->cork);
}

skbuff *ip6_make_skb(sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
                     ipv6_send_params *ipc6, flowi6 *fl6, rt6_info *rt, unsigned int flags, ip_cork *cork,
                     ipv6_cork_state *v6_cork)
{
    if (flags & MSG_PROBE) {
        // This function owns the caller's route reference on each path, so even a probe that sends
        // nothing has to drop it.
        dst_release(&rt->dst);
        return nullptr;
    }
    // The queue and cork are private to this call, so a datagram is built without touching the
    // socket's pending queue.
    skbuff_queue queue;
    __skb_queue_head_init(&queue);
    cork->flags = 0;
    cork->addr = 0;
    cork->opt = nullptr;
    v6_cork->opt = nullptr;
    int err = ip6_setup_cork(sk, cork, v6_cork, ipc6, rt);
    if (err) {
        ip6_cork_release(cork, v6_cork);
        return ERR_PTR<skbuff>(err);
    }
    v6_cork->fl = *fl6;
    // This must follow ip6_setup_cork, which has already turned the unset value into 0.
    if (ipc6->dontfrag < 0)
        v6_cork->dontfrag = inet_test_bit(inet_sk(sk), INET_FLAGS_DONTFRAG);
    err = __ip6_append_data(sk, &queue, cork, v6_cork, &sk->sk_frag, getfrag, from,
                            length + (ipc6->opt ? ipc6->opt->opt_flen : 0),
                            transhdrlen + (ipc6->opt ? ipc6->opt->opt_flen : 0), flags);
    if (err) {
        // The flush frees the buffers queued before the error as well as the options and the
        // route, so the caller gets just the error code.
        __ip6_flush_pending_frames(sk, &queue, cork, v6_cork);
        return ERR_PTR<skbuff>(err);
    }
    return __ip6_make_skb(sk, &queue, cork, v6_cork);
}

// ---- the UDP checksum over IPv6 ---------------------------------------------------------------------------

static void put_be16_at(u8 *p, u16 v)
{
    // Writing single bytes works at any alignment and in either host byte order: 0x1234 is stored
    // as 0x12, 0x34.
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len)
{
    u8 *uh = skb_transport_header(skb);
    if (nocheck) {
        put_be16_at(uh + 6, 0);
    } else if (skb_is_gso(skb)) {
        // The checksum field gets the complement of the address-and-length sum with no data in it;
        // the data is added when each segment is finished.
        put_be16_at(uh + 6, u16(~csum_ipv6_magic(saddr, daddr, u32(len), IPPROTO_UDP, 0)));
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        put_be16_at(uh + 6, 0);
        wsum csum = skb_checksum(skb, int(skb_transport_offset(skb)), len, 0);
        sum16 s = csum_ipv6_magic(saddr, daddr, u32(len), IPPROTO_UDP, csum);
        // In UDP a stored 0 means that no checksum was made, so a computed 0 is sent as 0xffff,
        // which is equal in one's complement arithmetic.
        put_be16_at(uh + 6, s ? s : 0xffff);
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    } else {
        skb->ip_summed = CHECKSUM_PARTIAL;
        // The device sums from the UDP header to the end and stores the result 6 bytes in, where
        // the checksum field lies. The value put there below already accounts for the addresses,
        // length and protocol.
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        put_be16_at(uh + 6, u16(~csum_ipv6_magic(saddr, daddr, u32(len), IPPROTO_UDP, 0)));
    }
}

} // namespace vorel
