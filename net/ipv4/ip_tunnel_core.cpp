// The IPv4 tunnel core: sending a packet inside a new outer IPv4 header (bounded by the
// transmit recursion depth, so a tunnel routed into itself is caught), removing an outer header
// on receive, preparing packets for segmentation inside a tunnel, the packet-too-big reply for
// packets that no longer fit once encapsulated, the tunnel link-attribute readers and the reply
// direction of tunnel metadata.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/icmp.h>
#include <vorel/inet.h>
#include <vorel/inet_offload.h>
#include <vorel/ip_tunnels.h>
#include <vorel/icmpv6.h>
#include <vorel/ipv6.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/ndisc.h>
#include <vorel/jump_label.h>
#include <vorel/net_namespace.h>
#include <vorel/nlattr.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/route.h>
#include <vorel/sch_generic.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/in.h>
#include <vorel/seqlock.h>
#include <vorel/string.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

// One processor: the depth is a single counter, read and changed with preemption off.
int iptunnel_xmit_recursion = 0;

namespace {

DEFINE_STATIC_KEY_FALSE(ip_tunnel_metadata_cnt);

constexpr u8 ICMPV6_TIME_EXCEED_MAX_ERR = 4;

// Counts a sent packet on the device's per-processor counters.
void iptunnel_xmit_stats(net_device *dev, int pkt_len)
{
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_DSTATS && dev->dstats) {
        pcpu_dstats *s = dev->dstats;
        write_seqcount_begin(&s->syncp);
        s->tx_packets++;
        s->tx_bytes += u64(pkt_len);
        write_seqcount_end(&s->syncp);
    } else if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_TSTATS && dev->tstats) {
        pcpu_sw_netstats *s = dev->tstats;
        write_seqcount_begin(&s->syncp);
        s->tx_packets++;
        s->tx_bytes += u64(pkt_len);
        write_seqcount_end(&s->syncp);
    } else {
        pr_err_once("ip_tunnel_core: iptunnel_xmit_stats pcpu_stat_type=%d\n", dev->pcpu_stat_type);
    }
}

void iptunnel_xmit_drop(net_device *dev)
{
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_DSTATS && dev->dstats) {
        write_seqcount_begin(&dev->dstats->syncp);
        dev->dstats->tx_drops++;
        write_seqcount_end(&dev->dstats->syncp);
    } else {
        dev_core_stats_tx_dropped_inc(dev);
    }
}

} // namespace

void iptunnel_xmit(sock *sk, rtable *rt, skbuff *skb, u32 src, u32 dst, u8 proto, u8 tos, u8 ttl, be16 df,
                   bool xnet, u16 ipcb_flags)
{
    int pkt_len = int(skb->len) - (int(skb->inner_network_header) - int(skb->data - skb->head));
    net_device *dev = skb->dev;

    preempt_disable();
    int depth = iptunnel_xmit_recursion;
    preempt_enable();
    if (depth > IP_TUNNEL_RECURSION_LIMIT) {
        if (dev) {
            if (net_ratelimit())
                pr_crit("ip_tunnel_core: Dead loop on virtual device %s (net %llu), fix it urgently!\n", dev->name,
                        static_cast<unsigned long long>(dev_net(dev)->cookie));
            __atomic_fetch_add(&dev->stats.tx_errors, 1, __ATOMIC_RELAXED);
        }
        ip_rt_put(rt);
        kfree_skb_reason(skb, SKB_DROP_REASON_RECURSION_LIMIT);
        return;
    }
    iptunnel_xmit_recursion++;

    skb_scrub_packet(skb, xnet);
    if (!skb->l4_hash)
        skb->hash = 0;
    skb_dst_set(skb, &rt->dst);
    skb->slow_gro = 1;
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
    IPCB(skb)->flags = ipcb_flags;

    skb_push(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph_set_version_ihl(iph, 4, sizeof(iphdr) >> 2);
    bool locked = dst_metric_raw(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU);
    iph->frag_off = locked ? be16{0} : df;
    iph->protocol = proto;
    iph->tos = tos;
    iph->daddr = dst;
    iph->saddr = src;
    iph->ttl = ttl;
    unsigned int segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
    __ip_select_ident(dev_net(rt->dst.dev), iph, int(segs ? segs : 1));

    int err = ip_local_out(dev_net(rt->dst.dev), sk, skb);
    if (dev) {
        if (err == NET_XMIT_CN)
            err = 0;
        if (err == 0 && pkt_len > 0)
            iptunnel_xmit_stats(dev, pkt_len);
        else if (err)
            iptunnel_xmit_drop(dev);
        else if (pkt_len < 0) {
            __atomic_fetch_add(&dev->stats.tx_errors, 1, __ATOMIC_RELAXED);
            __atomic_fetch_add(&dev->stats.tx_aborted_errors, 1, __ATOMIC_RELAXED);
        } else {
            iptunnel_xmit_drop(dev);
        }
    }
    iptunnel_xmit_recursion--;
}

int __iptunnel_pull_header(skbuff *skb, int hdr_len, be16 inner_proto, bool raw_proto, bool xnet)
{
    if (!pskb_may_pull(skb, unsigned(hdr_len)))
        return -ENOMEM;
    skb_pull_rcsum(skb, unsigned(hdr_len));
    if (!raw_proto && be16_to_cpu(inner_proto) == ETH_P_TEB) {
        if (!pskb_may_pull(skb, ETH_HLEN))
            return -ENOMEM;
        const ethhdr *eh = reinterpret_cast<const ethhdr *>(skb->data);
        skb->protocol = be16_to_cpu(eh->h_proto) >= ETH_P_802_3_MIN ? eh->h_proto : cpu_to_be16(ETH_P_802_2);
    } else {
        skb->protocol = inner_proto;
    }
    if (!skb->l4_hash)
        skb->hash = 0;
    skb->vlan_all = 0;
    skb->queue_index = 0;
    skb_scrub_packet(skb, xnet);
    if (skb_is_gso(skb)) {
        if (skb_header_cloned(skb)) {
            int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (err)
                return err;
        }
        skb_shinfo(skb)->gso_type &= ~SKB_GSO_TUNNEL_TYPES;
    }
    skb->encapsulation = 0;
    return 0;
}

int iptunnel_handle_offloads(skbuff *skb, int gso_type_mask)
{
    if (!skb->encapsulation) {
        skb_reset_inner_headers(skb);
        skb->encapsulation = 1;
    }
    if (skb_is_gso(skb)) {
        if (skb_header_cloned(skb)) {
            int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (err)
                return err;
        }
        skb_shinfo(skb)->gso_type |= u32(gso_type_mask);
        return 0;
    }
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        skb->ip_summed = CHECKSUM_NONE;
        // Nothing is offloaded: no inner headers to keep.
        skb->encapsulation = 0;
    }
    return 0;
}

// ---- packet too big for an encapsulated packet ----

namespace {

// Whether an ICMP type is an error (destination unreachable, source quench, redirect, time
// exceeded, parameter problem).
bool icmp_type_is_error(u8 type)
{
    return type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_REDIRECT ||
           type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB;
}

// The 14-byte Ethernet header saved off the quoted packet, written back reversed.
int tunnel_reply_eth(skbuff *skb, const ethhdr *eh)
{
    skb_reset_network_header(skb);
    int err = eth_header(skb, skb->dev, be16_to_cpu(eh->h_proto), eh->h_source, eh->h_dest, 0);
    if (err < 0)
        return err;
    skb_reset_mac_header(skb);
    return int(skb->len);
}

int iptunnel_pmtud_build_icmp(skbuff *skb, int mtu)
{
    if (!pskb_may_pull(skb, ETH_HLEN + sizeof(iphdr)))
        return -EINVAL;
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_segs = 0;
    skb_shinfo(skb)->gso_type = 0;
    ethhdr eh;
    memcpy(&eh, skb->data, ETH_HLEN);
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    const iphdr *iph = ip_hdr(skb);
    u8 ttl = iph->ttl;
    u32 qsrc = iph->saddr, qdst = iph->daddr;
    int err = pskb_trim(skb, 576 - sizeof(iphdr) - sizeof(icmphdr));
    if (err)
        return err;
    unsigned int len = skb->len + sizeof(icmphdr);
    err = skb_cow(skb, sizeof(iphdr) + sizeof(icmphdr) + ETH_HLEN);
    if (err)
        return err;

    auto *icmph = reinterpret_cast<icmphdr *>(skb_push(skb, sizeof(icmphdr)));
    icmph->type = ICMP_DEST_UNREACH;
    icmph->code = ICMP_FRAG_NEEDED;
    be16 mtu_be = cpu_to_be16(u16(mtu));
    u8 un[4] = {0, 0, 0, 0};
    memcpy(un + 2, &mtu_be, 2);
    memcpy(&icmph->un, un, 4);
    icmph->checksum = 0;
    be16 c = cpu_to_be16(csum_fold(skb_checksum(skb, 0, int(len), 0)));
    memcpy(&icmph->checksum, &c, 2);
    skb_reset_transport_header(skb);

    auto *niph = reinterpret_cast<iphdr *>(skb_push(skb, sizeof(iphdr)));
    memset(niph, 0, sizeof(*niph));
    iph_set_version_ihl(niph, 4, sizeof(iphdr) >> 2);
    niph->tos = 0;
    niph->tot_len = cpu_to_be16(u16(len + sizeof(iphdr)));
    niph->frag_off = cpu_to_be16(IP_DF);
    niph->protocol = IPPROTO_ICMP;
    niph->ttl = ttl;
    niph->saddr = qdst;
    niph->daddr = qsrc;
    ip_send_check(niph);
    skb->ip_summed = CHECKSUM_NONE;
    return tunnel_reply_eth(skb, &eh);
}

int iptunnel_pmtud_check_icmp(skbuff *skb, int mtu)
{
    const iphdr *iph = ip_hdr(skb);
    if (mtu < 576 || iph->frag_off != cpu_to_be16(IP_DF))
        return 0;
    if (ipv4_is_lbcast(iph->daddr) || ipv4_is_multicast(iph->daddr) || ipv4_is_zeronet(iph->saddr) ||
        ipv4_is_loopback(iph->saddr) || ipv4_is_lbcast(iph->saddr) || ipv4_is_multicast(iph->saddr))
        return 0;
    if (iph->protocol == IPPROTO_ICMP) {
        unsigned int off = unsigned(skb_network_offset(skb)) + iph_ihl(iph) * 4;
        u8 type;
        if (skb_copy_bits(skb, int(off), &type, 1) == 0 && icmp_type_is_error(type))
            return 0;
    }
    return iptunnel_pmtud_build_icmp(skb, mtu);
}

int iptunnel_pmtud_build_icmpv6(skbuff *skb, int mtu)
{
    if (!pskb_may_pull(skb, ETH_HLEN + sizeof(ipv6hdr)))
        return -EINVAL;
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_segs = 0;
    skb_shinfo(skb)->gso_type = 0;
    ethhdr eh;
    memcpy(&eh, skb->data, ETH_HLEN);
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    const ipv6hdr *ip6h = ipv6_hdr(skb);
    in6_addr qsrc = ip6h->saddr, qdst = ip6h->daddr;
    u8 hop = ip6h->hop_limit;
    int err = pskb_trim(skb, 1280 - sizeof(ipv6hdr) - 8);
    if (err)
        return err;
    unsigned int len = skb->len + 8;
    err = skb_cow(skb, sizeof(ipv6hdr) + 8 + ETH_HLEN);
    if (err)
        return err;
    u8 *icmp6h = skb_push(skb, 8);
    icmp6h[0] = ICMPV6_PKT_TOOBIG;
    icmp6h[1] = 0;
    icmp6h[2] = icmp6h[3] = 0;
    icmp6h[4] = u8(u32(mtu) >> 24);
    icmp6h[5] = u8(u32(mtu) >> 16);
    icmp6h[6] = u8(u32(mtu) >> 8);
    icmp6h[7] = u8(mtu);
    wsum csum = skb_checksum(skb, 0, int(len), 0);
    be16 c = cpu_to_be16(csum_ipv6_magic(&qdst, &qsrc, len, NEXTHDR_ICMP, csum));
    memcpy(icmp6h + 2, &c, 2);
    skb_reset_transport_header(skb);

    auto *nip6h = reinterpret_cast<ipv6hdr *>(skb_push(skb, sizeof(ipv6hdr)));
    memset(nip6h, 0, sizeof(*nip6h));
    nip6h->vtc = 6 << 4;
    nip6h->payload_len = cpu_to_be16(u16(len));
    nip6h->nexthdr = NEXTHDR_ICMP;
    nip6h->hop_limit = hop;
    nip6h->saddr = qdst;
    nip6h->daddr = qsrc;
    skb->ip_summed = CHECKSUM_NONE;
    return tunnel_reply_eth(skb, &eh);
}

int iptunnel_pmtud_check_icmpv6(skbuff *skb, int mtu)
{
    const ipv6hdr *ip6h = ipv6_hdr(skb);
    if (mtu < 1280)
        return 0;
    int type = ipv6_addr_type(&ip6h->saddr);
    if (type == IPV6_ADDR_ANY || (type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_MULTICAST)))
        return 0;
    u8 proto = ip6h->nexthdr;
    be16 frag_off;
    int off = ipv6_skip_exthdr(skb, skb_network_offset(skb) + int(sizeof(ipv6hdr)), &proto, &frag_off);
    if (off < 0 || (frag_off & cpu_to_be16(0xfff8)))
        return 0;
    if (proto == NEXTHDR_ICMP) {
        u8 icmp_type;
        if (skb_copy_bits(skb, off, &icmp_type, 1) < 0)
            return 0;
        if ((icmp_type >= 1 && icmp_type <= ICMPV6_TIME_EXCEED_MAX_ERR) || icmp_type == NDISC_REDIRECT)
            return 0;
    }
    return iptunnel_pmtud_build_icmpv6(skb, mtu);
}

} // namespace

int skb_tunnel_check_pmtu(skbuff *skb, dst_entry *encap_dst, int headroom, bool reply)
{
    int mtu = int(dst_mtu(encap_dst)) - headroom;
    if (skb_is_gso(skb) && skb_gso_validate_network_len(skb, unsigned(mtu > 0 ? mtu : 0)))
        return 0;
    if (!skb_is_gso(skb) && int(skb->len) - skb_network_offset(skb) <= mtu)
        return 0;
    if (dst_entry *d = skb_dst(skb); d && d->ops && d->ops->update_pmtu)
        d->ops->update_pmtu(d, nullptr, skb, u32(mtu), false);
    if (!reply)
        return 0;
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        return iptunnel_pmtud_check_icmp(skb, mtu);
    if (skb->protocol == cpu_to_be16(ETH_P_IPV6))
        return iptunnel_pmtud_check_icmpv6(skb, mtu);
    return 0;
}

// ---- metadata, link attributes, the header-parse protocol ----

metadata_dst *iptunnel_metadata_reply(metadata_dst *md, gfp_t flags)
{
    if (!md || md->type != METADATA_IP_TUNNEL || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
        return nullptr;
    ip_tunnel_info *src = &md->u.tun_info;
    metadata_dst *res = metadata_dst_alloc(src->options_len, METADATA_IP_TUNNEL, flags);
    if (!res)
        return nullptr;
    ip_tunnel_info *dst = &res->u.tun_info;
    dst->key.tun_id = src->key.tun_id;
    if (src->mode & IP_TUNNEL_INFO_IPV6)
        memcpy(dst->key.u.ipv6.dst, src->key.u.ipv6.src, 16);
    else
        dst->key.u.ipv4.dst = src->key.u.ipv4.src;
    dst->key.tun_flags[0] = src->key.tun_flags[0];
    dst->key.tun_flags[1] = src->key.tun_flags[1];
    dst->mode = u8(src->mode | IP_TUNNEL_INFO_TX);
    dst->options_len = src->options_len;
    memcpy(ip_tunnel_info_opts(dst), ip_tunnel_info_opts(src), src->options_len);
    return res;
}

void ip_tunnel_netlink_parms(nlattr *data[], ip_tunnel_parm_kern *parms)
{
    if (data[IFLA_IPTUN_LINK])
        parms->link = nla_get_u32(data[IFLA_IPTUN_LINK]);
    if (data[IFLA_IPTUN_LOCAL])
        parms->iph.saddr = nla_get_u32(data[IFLA_IPTUN_LOCAL]);
    if (data[IFLA_IPTUN_REMOTE])
        parms->iph.daddr = nla_get_u32(data[IFLA_IPTUN_REMOTE]);
    if (data[IFLA_IPTUN_TTL]) {
        parms->iph.ttl = nla_get_u8(data[IFLA_IPTUN_TTL]);
        if (parms->iph.ttl)
            parms->iph.frag_off = cpu_to_be16(IP_DF);
    }
    if (data[IFLA_IPTUN_TOS])
        parms->iph.tos = nla_get_u8(data[IFLA_IPTUN_TOS]);
    if (!data[IFLA_IPTUN_PMTUDISC] || nla_get_u8(data[IFLA_IPTUN_PMTUDISC]))
        parms->iph.frag_off = cpu_to_be16(IP_DF);
    if (data[IFLA_IPTUN_FLAGS]) {
        u32 f = nla_get_u16(data[IFLA_IPTUN_FLAGS]);
        if (f & 1)
            f |= 1u << 16;
        parms->i_flags = f;
    }
    if (data[IFLA_IPTUN_PROTO])
        parms->iph.protocol = nla_get_u8(data[IFLA_IPTUN_PROTO]);
}

bool ip_tunnel_netlink_encap_parms(nlattr *data[], ip_tunnel_encap *encap)
{
    bool ret = false;
    memset(encap, 0, sizeof(*encap));
    if (!data)
        return ret;
    if (data[IFLA_IPTUN_ENCAP_TYPE]) {
        ret = true;
        encap->type = nla_get_u16(data[IFLA_IPTUN_ENCAP_TYPE]);
    }
    if (data[IFLA_IPTUN_ENCAP_FLAGS]) {
        ret = true;
        encap->flags = nla_get_u16(data[IFLA_IPTUN_ENCAP_FLAGS]);
    }
    if (data[IFLA_IPTUN_ENCAP_SPORT]) {
        ret = true;
        encap->sport = nla_get_be16(data[IFLA_IPTUN_ENCAP_SPORT]);
    }
    if (data[IFLA_IPTUN_ENCAP_DPORT]) {
        ret = true;
        encap->dport = nla_get_be16(data[IFLA_IPTUN_ENCAP_DPORT]);
    }
    return ret;
}

be16 ip_tunnel_parse_protocol(const skbuff *skb)
{
    const u8 *nh = skb_network_header(skb);
    if (nh < skb->data)
        return be16{};
    long avail = skb->tail - nh;
    if (avail >= long(sizeof(iphdr)) && (nh[0] >> 4) == 4)
        return cpu_to_be16(ETH_P_IP);
    if (avail >= long(sizeof(ipv6hdr)) && (nh[0] >> 4) == 6)
        return cpu_to_be16(ETH_P_IPV6);
    return be16{};
}

void ip_tunnel_need_metadata() { static_branch_inc(&ip_tunnel_metadata_cnt); }
void ip_tunnel_unneed_metadata() { static_branch_dec(&ip_tunnel_metadata_cnt); }
bool ip_tunnel_collect_metadata() { return static_branch_unlikely(&ip_tunnel_metadata_cnt); }

// Nothing to set up: no tunnel device is built into this system.
void ip_tunnel_core_init() {}

} // namespace vorel
