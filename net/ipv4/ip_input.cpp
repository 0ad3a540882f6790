// IPv4 receive: the packet type every frame of ethertype 0x0800 reaches, header validation
// (whose order decides which counter moves), the input route with the received options, local
// delivery with the raw sockets' copies, the upper-protocol and offload tables, and the
// router-alert chain.  Fragments are not reassembled yet: one reaching local delivery is freed
// and counted as a failed reassembly.
#include <vorel/errno.h>
#include <vorel/gso.h>
#include <vorel/icmp.h>
#include <vorel/inet_frag.h>
#include <vorel/inetdevice.h>
#include <vorel/ip.h>
#include <vorel/udp.h>
#include <vorel/list.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/raw.h>
#include <vorel/route.h>
#include <vorel/skbuff_zc.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/route.h>

namespace vorel {

// ---- the protocol and offload tables -------------------------------------------------------------

constinit const net_protocol *inet_protos[MAX_INET_PROTOS] = {};
constinit const net_offload *inet_offloads[MAX_INET_PROTOS] = {};

int inet_add_protocol(const net_protocol *prot, unsigned char protocol)
{
    return cmpxchg(&inet_protos[protocol], static_cast<const net_protocol *>(nullptr), prot) ? -1 : 0;
}

int inet_del_protocol(const net_protocol *prot, unsigned char protocol)
{
    int ret = cmpxchg(&inet_protos[protocol], prot, static_cast<const net_protocol *>(nullptr)) == prot ? 0 : -1;
    synchronize_net();
    return ret;
}

int inet_add_offload(const net_offload *prot, unsigned char protocol)
{
    return cmpxchg(&inet_offloads[protocol], static_cast<const net_offload *>(nullptr), prot) ? -1 : 0;
}

int inet_del_offload(const net_offload *prot, unsigned char protocol)
{
    int ret = cmpxchg(&inet_offloads[protocol], prot, static_cast<const net_offload *>(nullptr)) == prot ? 0 : -1;
    synchronize_net();
    return ret;
}

static void ip_list_del_init(skbuff *skb)
{
    list_del(&skb->list);
    skb->next = nullptr;
}

static inline rtable *in_skb_rtable(const skbuff *skb) { return reinterpret_cast<rtable *>(skb_dst(skb)); }

// ---- the router-alert chain ------------------------------------------------------------------------

bool ip_call_ra_chain(skbuff *skb)
{
    u8 protocol = ip_hdr(skb)->protocol;
    sock *last = nullptr;
    net_device *dev = skb->dev;
    net *net = dev_net(dev);

    for (ip_ra_chain *ra = rcu_dereference(net->ipv4.ra_chain); ra; ra = rcu_dereference(ra->next)) {
        sock *sk = ra->sk;
        if (!sk || sk->sk_protocol != protocol ||
            (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex))
            continue;
        if (ip_is_fragment(ip_hdr(skb))) {
            // Router-alert sockets see whole datagrams.
            if (ip_defrag(net, skb, IP_DEFRAG_CALL_RA_CHAIN))
                return true;
        }
        if (last) {
            if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC))
                raw_rcv(last, skb2);
        }
        last = sk;
    }
    if (last) {
        raw_rcv(last, skb);
        return true;
    }
    return false;
}

// ---- local delivery ---------------------------------------------------------------------------------

void ip_protocol_deliver_rcu(net *net, skbuff *skb, int protocol)
{
    for (;;) {
        int raw = raw_local_deliver(skb, protocol);
        const net_protocol *ipprot = rcu_dereference(inet_protos[protocol & 0xff]);
        if (ipprot) {
            int ret = ipprot->handler(skb);
            if (ret < 0) {
                protocol = -ret;
                continue;
            }
            IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
            return;
        }
        if (!raw) {
            IP_INC_STATS(net, IPSTATS_MIB_INUNKNOWNPROTOS);
            __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0, &IPCB(skb)->opt);
            kfree_skb_reason(skb, SKB_DROP_REASON_IP_NOPROTO);
        } else {
            IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
            consume_skb(skb);
        }
        return;
    }
}

static int ip_local_deliver_finish(net *net, skbuff *skb)
{
    // A delivery time set by a sender on this host is not a receive time.
    if (skb->tstamp_type) {
        skb->tstamp_type = 0;
        skb->timestamp = atomic_read(&netstamp_needed) > 0 ? ktime_get_real() : 0;
    }
    skb_pull(skb, ip_hdrlen(skb));
    rcu_read_lock();
    ip_protocol_deliver_rcu(net, skb, ip_hdr(skb)->protocol);
    rcu_read_unlock();
    return 0;
}

int ip_local_deliver(skbuff *skb)
{
    net *net = dev_net(skb->dev);

    if (ip_is_fragment(ip_hdr(skb))) {
        // Fragments wait for their datagram; reassembly keeps or drops them otherwise.
        if (ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER))
            return 0;
    }
    if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) {
        IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOMEM);
        return 0;
    }
    return ip_local_deliver_finish(net, skb);
}

// ---- options of a received packet -----------------------------------------------------------------

static drop_reason ip_rcv_options(skbuff *skb, net_device *dev)
{
    // The header is changed in place by option processing: it must be this packet's own.
    if (skb_cow(skb, skb_headroom(skb))) {
        IP_INC_STATS(dev_net(dev), IPSTATS_MIB_INDISCARDS);
        return SKB_DROP_REASON_NOMEM;
    }
    iphdr *iph = ip_hdr(skb);
    ip_opts_record *opt = &IPCB(skb)->opt;
    opt->optlen = u8(iph_ihl(iph) * 4 - sizeof(iphdr));
    if (ip_options_compile(dev_net(dev), opt, skb)) {
        IP_INC_STATS(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
        return SKB_DROP_REASON_IP_INHDR;
    }
    if (opt->srr) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !IN_DEV_SOURCE_ROUTE(in_dev)) {
            if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
                pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
            return SKB_DROP_REASON_NOT_SPECIFIED;
        }
        if (ip_options_rcv_srr(skb, dev))
            return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    return 0;
}

// ---- route --------------------------------------------------------------------------------------------

static bool ip_can_use_hint(const skbuff *skb, const iphdr *iph, const skbuff *hint)
{
    return hint && !skb_dst(skb) && ip_hdr(hint)->daddr == iph->daddr && ip_hdr(hint)->tos == iph->tos;
}

int ip_rcv_finish_core(net *net, skbuff *skb, net_device *dev, const skbuff *hint)
{
    iphdr *iph = ip_hdr(skb);
    drop_reason reason = 0;
    rtable *rt;

    if (ip_can_use_hint(skb, iph, hint)) {
        reason = ip_route_use_hint(skb, iph->daddr, iph->saddr, u8(iph->tos & 0xfc), dev, hint);
        if (reason)
            goto drop_error;
    }

    // Early demultiplexing: a transport may attach its sock and that sock's input route.
    if (READ_ONCE(net->ipv4.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
        switch (iph->protocol) {
        case IPPROTO_UDP:
            if (READ_ONCE(net->ipv4.sysctl_udp_early_demux)) {
                reason = drop_reason(udp_v4_early_demux(skb));
                if (unlikely(reason))
                    goto drop_error;
                // The head may have moved.
                iph = ip_hdr(skb);
            }
            break;
        }
    }

    if (!skb_dst(skb) || (skb_dst(skb)->flags & DST_METADATA)) {
        reason = ip_route_input_noref(skb, iph->daddr, iph->saddr, u8(iph->tos & 0xfc), dev);
        if (reason)
            goto drop_error;
    }

    if (iph_ihl(iph) > 5) {
        reason = ip_rcv_options(skb, dev);
        if (reason)
            goto drop;
        iph = ip_hdr(skb);
    }

    rt = in_skb_rtable(skb);
    if (rt->rt_type == RTN_MULTICAST) {
        IP_INC_STATS(net, IPSTATS_MIB_INMCASTPKTS);
        IP_ADD_STATS(net, IPSTATS_MIB_INMCASTOCTETS, skb->len);
    } else if (rt->rt_type == RTN_BROADCAST) {
        IP_INC_STATS(net, IPSTATS_MIB_INBCASTPKTS);
        IP_ADD_STATS(net, IPSTATS_MIB_INBCASTOCTETS, skb->len);
    } else if (skb->pkttype == PACKET_BROADCAST || skb->pkttype == PACKET_MULTICAST) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST)) {
            reason = SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST;
            goto drop;
        }
    }
    return 0;

drop_error:
    if (reason == SKB_DROP_REASON_IP_RPFILTER)
        NET_INC_STATS(net, EXT_MIB_IPREVERSEPATHFILTER);
drop:
    kfree_skb_reason(skb, reason);
    return 1;
}

static int ip_rcv_finish(net *net, skbuff *skb)
{
    net_device *dev = skb->dev;
    if (ip_rcv_finish_core(net, skb, dev, nullptr))
        return 1;
    return skb_dst(skb)->input(skb);
}

// ---- header validation ---------------------------------------------------------------------------------

static inline bool skb_is_gso_tcp_ip(const skbuff *skb)
{
    return skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6));
}

skbuff *ip_rcv_core(skbuff *skb, net *net)
{
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    const iphdr *iph;
    unsigned int len, ihl;

    if (skb->pkttype == PACKET_OTHERHOST) {
        netdev_core_stats_inc(skb->dev, __builtin_offsetof(net_device_core_stats, rx_otherhost_dropped));
        kfree_skb_reason(skb, SKB_DROP_REASON_OTHERHOST);
        return nullptr;
    }

    IP_UPD_PO_STATS(net, IPSTATS_MIB_INPKTS, skb->len);

    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb) {
            IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
            return nullptr;
        }
        skb = nskb;
    }

    if (!pskb_may_pull(skb, sizeof(iphdr)))
        goto inhdr_error;
    iph = ip_hdr(skb);
    ihl = iph_ihl(iph);
    if (ihl < 5 || iph_version(iph) != 4)
        goto inhdr_error;

    {
        u16 segs = skb_shinfo(skb)->gso_segs;
        IP_ADD_STATS(net, IPSTATS_MIB_NOECTPKTS + (iph->tos & 3), segs ? segs : 1);
    }

    if (!pskb_may_pull(skb, ihl * 4))
        goto inhdr_error;
    iph = ip_hdr(skb);
    if (ip_fast_csum(iph, ihl) != 0)
        goto csum_error;

    len = be16_to_cpu(iph->tot_len);
    if (len == 0 && skb_is_gso_tcp_ip(skb))
        len = skb->len - unsigned(skb_network_offset(skb));
    if (skb->len < len) {
        IP_INC_STATS(net, IPSTATS_MIB_INTRUNCATEDPKTS);
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return nullptr;
    }
    if (len < ihl * 4)
        goto inhdr_error;

    if (pskb_trim_rcsum(skb, len)) {
        IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return nullptr;
    }

    iph = ip_hdr(skb);
    skb->transport_header = u16(skb->network_header + iph_ihl(iph) * 4);
    memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    IPCB(skb)->iif = skb->iif;

    // An owner attached by an earlier socket lookup stays; any other is let go.
    if (skb->destructor != sock_pfree)
        skb_orphan(skb);
    return skb;

csum_error:
    reason = SKB_DROP_REASON_IP_CSUM;
    IP_INC_STATS(net, IPSTATS_MIB_CSUMERRORS);
    goto hdr_error;
inhdr_error:
    reason = SKB_DROP_REASON_IP_INHDR;
hdr_error:
    IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
    kfree_skb_reason(skb, reason);
    return nullptr;
}

int ip_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *)
{
    net *net = dev_net(dev);
    skb = ip_rcv_core(skb, net);
    if (!skb)
        return 1;
    return ip_rcv_finish(net, skb);
}

// ---- batched receive -------------------------------------------------------------------------------------

static void ip_sublist_rcv_finish(list_head *head)
{
    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        ip_list_del_init(skb);
        skb_dst(skb)->input(skb);
    }
}

// The packet a later one with the same destination and TOS may take its route from; none for a
// broadcast or unspecified destination.
static skbuff *ip_extract_route_hint(skbuff *skb)
{
    u32 daddr = ip_hdr(skb)->daddr;
    if (daddr == 0 || daddr == 0xffffffffu)
        return nullptr;
    return skb;
}

static void ip_list_rcv_finish(net *net, list_head *head)
{
    skbuff *hint = nullptr;
    dst_entry *curr_dst = nullptr;
    list_head sublist;
    INIT_LIST_HEAD(&sublist);

    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        net_device *dev = skb->dev;
        ip_list_del_init(skb);
        if (ip_rcv_finish_core(net, skb, dev, hint))
            continue;
        dst_entry *dst = skb_dst(skb);
        if (curr_dst != dst) {
            hint = ip_extract_route_hint(skb);
            if (!list_empty(&sublist))
                ip_sublist_rcv_finish(&sublist);
            INIT_LIST_HEAD(&sublist);
            curr_dst = dst;
        }
        list_add_tail(&skb->list, &sublist);
    }
    ip_sublist_rcv_finish(&sublist);
}

static void ip_sublist_rcv(list_head *head, net *net) { ip_list_rcv_finish(net, head); }

void ip_list_rcv(list_head *head, packet_type *, net_device *)
{
    net_device *curr_dev = nullptr;
    net *curr_net = nullptr;
    list_head sublist;
    INIT_LIST_HEAD(&sublist);

    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        net_device *dev = skb->dev;
        net *net = dev_net(dev);
        ip_list_del_init(skb);
        skb = ip_rcv_core(skb, net);
        if (!skb)
            continue;
        if (curr_dev != dev || curr_net != net) {
            if (!list_empty(&sublist))
                ip_sublist_rcv(&sublist, curr_net);
            INIT_LIST_HEAD(&sublist);
            curr_dev = dev;
            curr_net = net;
        }
        list_add_tail(&skb->list, &sublist);
    }
    if (!list_empty(&sublist))
        ip_sublist_rcv(&sublist, curr_net);
}

constinit packet_type ip_packet_type = {
    .type = cpu_to_be16(ETH_P_IP),
    .skip_outgoing = 0,
    .dev = nullptr,
    .rcv = ip_rcv,
    .list_rcv = ip_list_rcv,
    .same_owner = nullptr,
    .owner_net = nullptr,
    .owner_data = nullptr,
    .link = {},
};

} // namespace vorel
