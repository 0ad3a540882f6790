// IPv4 forwarding: the input function of routes that send a received packet on.  It decides
// whether the packet may leave again (link-level type, hop limit, strict source route, path
// MTU), rewrites the header for the next hop (TTL with an incremental checksum, options) and
// hands the packet to the route's output.  Every refusal frees the packet with its reason and
// leaves no state behind; the packet is never queued here.
#include <vorel/dst.h>
#include <vorel/gso.h>
#include <vorel/icmp.h>
#include <vorel/inetdevice.h>
#include <vorel/ip.h>
#include <vorel/ip_sockglue.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/route.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

bool ip_mtu_locked(const dst_entry *dst)
{
    const rtable *rt = dst_rtable(dst);
    return rt->rt_mtu_locked || (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU));
}

// The MTU a forwarded packet must fit: a learned path MTU only when the namespace lets forwarded
// packets use it or the MTU is locked, else the route's MTU metric, else the device's (at most
// 576 through a gateway when locked); never above 65535.
static unsigned int ip_forward_mtu(const rtable *rt)
{
    const dst_entry *dst = &rt->dst;
    net *net = dev_net(dst->dev);
    unsigned int mtu;
    if (READ_ONCE(net->ipv4.sysctl_ip_fwd_use_pmtu) || ip_mtu_locked(dst)) {
        mtu = rt->rt_pmtu;
        if (mtu && time_before(jiffies, READ_ONCE(dst->expires)))
            goto out;
    }
    mtu = dst_metric_raw(dst, RTAX_MTU);
    if (mtu)
        goto out;
    mtu = READ_ONCE(dst->dev->mtu);
    if (ip_mtu_locked(dst) && rt->rt_uses_gateway && mtu > 576)
        mtu = 576;
out:
    return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

// Whether the packet may not leave through a link of this MTU: longer, DF set, and either a
// reassembled fragment was larger or the packet (or its segments) cannot be sent as it is.
static bool ip_exceeds_mtu(const skbuff *skb, unsigned int mtu)
{
    if (skb->len <= mtu)
        return false;
    if (!(be16_to_cpu(ip_hdr(skb)->frag_off) & IP_DF))
        return false;
    if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)
        return true;
    if (skb->ignore_df)
        return false;
    if (skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu))
        return false;
    return true;
}

static int ip_forward_drop(skbuff *skb, drop_reason reason)
{
    kfree_skb_reason(skb, reason);
    return 1;
}

int ip_forward(skbuff *skb)
{
    ip_skb_cb *cb = IPCB(skb);
    ip_opts_record *opt = &cb->opt;

    // Only packets sent to this host's link address are forwarded, and never one a socket owns.
    if (skb->pkttype != PACKET_HOST || skb->sk)
        return ip_forward_drop(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    // A packet the device aggregated cannot be split back into what was received.
    if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
        __skb_warn_lro_forwarding(skb);
        return ip_forward_drop(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    }
    if (opt->router_alert && ip_call_ra_chain(skb))
        return 0;
    // The header is about to change: a device checksum over the whole packet no longer holds.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;

    rtable *rt = skb_rtable(skb);
    net *net = dev_net(rt->dst.dev);
    if (ip_hdr(skb)->ttl <= 1) {
        IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
        __icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, opt);
        return ip_forward_drop(skb, SKB_DROP_REASON_IP_INHDR);
    }
    if ((opt->flags & IPOPT_F_STRICT) && rt->rt_uses_gateway) {
        __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0, opt);
        return ip_forward_drop(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    }
    IP_INC_STATS(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
    cb->flags |= IPSKB_FORWARDED;

    rcu_read_lock();
    unsigned int mtu = ip_forward_mtu(rt);
    rcu_read_unlock();
    if (ip_exceeds_mtu(skb, mtu)) {
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, mtu, opt);
        return ip_forward_drop(skb, SKB_DROP_REASON_PKT_TOO_BIG);
    }

    // Room for the next link's header, and a header of our own to rewrite.
    net_device *out = rt->dst.dev;
    unsigned int need = ((out->hard_header_len + out->needed_headroom) & ~15u) + 16 + rt->dst.header_len;
    unsigned int have = skb_headroom(skb);
    if (have < need || skb_cloned(skb)) {
        int extra = have < need ? int((need - have + 31) & ~31u) : 0;
        if (pskb_expand_head(skb, extra, 0, GFP_ATOMIC))
            return ip_forward_drop(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    }
    iphdr *iph = ip_hdr(skb);
    ip_decrease_ttl(iph);

    if ((cb->flags & IPSKB_DOREDIRECT) && !opt->srr)
        ip_rt_send_redirect(skb);
    if (READ_ONCE(net->ipv4.sysctl_ip_fwd_update_priority))
        skb->priority = rt_tos2priority(iph->tos);

    if (opt->optlen)
        ip_forward_options(skb);
    if (!skb->tstamp_type)
        skb->timestamp = 0;
    return rt->dst.output(net, nullptr, skb);
}

} // namespace vorel
