// IPv6 extension headers.  Receive: the hop-by-hop options right after the IPv6 header
// (called by the packet path before routing), and the destination-options, routing and
// no-next-header handlers of the upper-protocol table; their options are walked by one
// type-length-value parser with the padding, count and unknown-option rules.  Routing headers
// of the segment-routing and RPL kinds are processed here (the next segment becomes the
// destination and the packet is routed again); the other kinds are refused while segments are
// left.  Output: a sender's headers pushed in front of a packet, and the transmit-options
// record helpers (copy, renewal of one header, fix-up, first hop).  The chain walkers.
#include <vorel/addrconf.h>
#include <vorel/errno.h>
#include <vorel/icmpv6.h>
#include <vorel/ip6_flowlabel.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>

namespace vorel {

// The next-header value of an inner IPv4 packet.
static constexpr u8 EXTHDR_INNER_IPV4 = 4;

// A parameter problem about skb (pointer pos from the network header), then the packet is
// dropped.
static void exthdr_param_prob(skbuff *skb, u8 code, unsigned int pos, drop_reason reason)
{
    icmpv6_param_prob_reason(skb, code, int(pos), reason);
}

static unsigned int skb_nh_len(const skbuff *skb) { return unsigned(skb->transport_header - skb->network_header); }

static net *skb_exthdr_net(const skbuff *skb)
{
    net_device *dev = skb_dst(skb) && skb_dst(skb)->dev ? skb_dst(skb)->dev : skb->dev;
    return dev_net(dev);
}

// ---- the option walker --------------------------------------------------------------------------

// An option this host does not know: the two high bits of its type say what to do.  False:
// the packet was freed.
static bool ip6_tlvopt_unknown(skbuff *skb, int optoff, bool disallow_unknowns)
{
    if (disallow_unknowns) {
        kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
        return false;
    }
    switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
    case 0: // skip
        return true;
    case 1: // drop silently
        break;
    case 3: // a parameter problem unless the destination is multicast
        if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
            break;
        fallthrough;
    case 2:
        exthdr_param_prob(skb, ICMPV6_UNK_OPTION, unsigned(optoff), SKB_DROP_REASON_UNHANDLED_PROTO);
        return false;
    }
    kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
    return false;
}

// Router alert: two bytes of data, kept in the control block.
static bool ipv6_hop_ra(skbuff *skb, int optoff)
{
    const u8 *nh = skb_network_header(skb);
    if (nh[optoff + 1] == 2) {
        IP6CB(skb)->cb_flags |= IP6SKB_ROUTERALERT;
        memcpy(&IP6CB(skb)->ra_value, nh + optoff + 2, 2);
        return true;
    }
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
    return false;
}

// CALIPSO: at least 8 bytes of data, and room for the compartment bitmap it announces.
static bool ipv6_hop_calipso(skbuff *skb, int optoff)
{
    const u8 *nh = skb_network_header(skb);
    if (nh[optoff + 1] < 8 || unsigned(nh[optoff + 6]) * 4 + 8 > nh[optoff + 1]) {
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
        return false;
    }
    return true;
}

// The jumbo payload: a 32-bit length above 65535 replaces the header's zero payload length.
static bool ipv6_hop_jumbo(skbuff *skb, int optoff)
{
    const u8 *nh = skb_network_header(skb);
    net *net = skb_exthdr_net(skb);
    inet6_dev *idev = __in6_dev_get(skb->dev);
    if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
        return false;
    }
    u32 be;
    memcpy(&be, nh + optoff + 2, 4);
    u32 pkt_len = be32_to_cpu(be32{be});
    if (pkt_len <= IPV6_MAXPLEN) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        exthdr_param_prob(skb, ICMPV6_HDR_FIELD, unsigned(optoff + 2), SKB_DROP_REASON_IP_INHDR);
        return false;
    }
    if (ipv6_hdr(skb)->payload_len.raw) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        exthdr_param_prob(skb, ICMPV6_HDR_FIELD, unsigned(optoff), SKB_DROP_REASON_IP_INHDR);
        return false;
    }
    if (pkt_len > skb->len - sizeof(ipv6hdr)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return false;
    }
    if (pskb_trim_rcsum(skb, pkt_len + sizeof(ipv6hdr))) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return false;
    }
    IP6CB(skb)->cb_flags |= IP6SKB_JUMBOGRAM;
    return true;
}

// IOAM: a pre-allocated trace gets this node's data when the device takes part.
static bool ipv6_hop_ioam(skbuff *skb, int optoff)
{
    if (optoff & 3)
        goto drop;
    {
        inet6_dev *idev = __in6_dev_get(skb->dev);
        if (!idev) {
            kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
            return false;
        }
        if (!READ_ONCE(idev->conf.ioam6_enabled))
            return true;
        const u8 *nh = skb_network_header(skb);
        unsigned int datalen = nh[optoff + 1];
        if (datalen < 2)
            goto drop;
        const auto *hdr = reinterpret_cast<const ioam6_hdr *>(nh + optoff);
        if (hdr->type != IOAM6_TYPE_PREALLOC)
            return true;
        const auto *trace = reinterpret_cast<const ioam6_trace_hdr *>(nh + optoff + sizeof(ioam6_hdr));
        if (datalen < 2 + sizeof(ioam6_trace_hdr) || datalen < 2 + sizeof(ioam6_trace_hdr) + trace->remlen() * 4)
            goto drop;
        u32 type = be32_to_cpu(be32{trace->type_be32});
        if (trace->nodelen() != ioam6_trace_compute_nodelen(type))
            goto drop;
        ioam6_ns *ns = ioam6_namespace(dev_net(skb->dev), be16_to_cpu(be16{trace->namespace_id}));
        if (!ns)
            return true;
        if (!skb_dst(skb))
            ip6_route_input(skb);
        if (skb_ensure_writable(skb, unsigned(optoff) + 2 + datalen + unsigned(skb_network_offset(skb))))
            goto drop;
        auto *wtrace = reinterpret_cast<ioam6_trace_hdr *>(skb_network_header(skb) + optoff + sizeof(ioam6_hdr));
        ioam6_fill_trace_data(skb, ns, wtrace, true);
        ioam6_event(1, dev_net(skb->dev), GFP_ATOMIC, wtrace, datalen - 2);
        return true;
    }
drop:
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
    return false;
}

bool ip6_parse_tlv(bool hopbyhop, skbuff *skb, int max_count)
{
    int len = int(ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(skb_transport_header(skb))));
    const u8 *nh = skb_network_header(skb);
    int off = int(skb_nh_len(skb));
    bool disallow_unknowns = false;
    int tlv_count = 0;
    int padlen = 0;

    if (max_count < 0) {
        disallow_unknowns = true;
        max_count = -max_count;
    }
    off += 2;
    len -= 2;
    while (len > 0) {
        int optlen;
        if (nh[off] == IPV6_TLV_PAD1) {
            // More than seven padding bytes in a row are never needed.
            if (++padlen > 7)
                goto bad;
            off++;
            len--;
            continue;
        }
        if (len < 2)
            goto bad;
        optlen = nh[off + 1] + 2;
        if (optlen > len)
            goto bad;
        if (nh[off] == IPV6_TLV_PADN) {
            padlen += optlen;
            if (padlen > 7)
                goto bad;
            // PadN carries zeros only: anything else could be a covert channel.
            for (int i = 2; i < optlen; i++)
                if (nh[off + i])
                    goto bad;
        } else {
            if (++tlv_count > max_count)
                goto bad;
            bool ok;
            if (hopbyhop) {
                switch (nh[off]) {
                case IPV6_TLV_ROUTERALERT:
                    ok = ipv6_hop_ra(skb, off);
                    break;
                case IPV6_TLV_CALIPSO:
                    ok = ipv6_hop_calipso(skb, off);
                    break;
                case IPV6_TLV_IOAM:
                    ok = ipv6_hop_ioam(skb, off);
                    break;
                case IPV6_TLV_JUMBO:
                    ok = ipv6_hop_jumbo(skb, off);
                    break;
                default:
                    ok = ip6_tlvopt_unknown(skb, off, disallow_unknowns);
                    break;
                }
            } else {
                ok = ip6_tlvopt_unknown(skb, off, disallow_unknowns);
            }
            if (!ok)
                return false;
            // A handler may have moved the data (trim, writable copy).
            nh = skb_network_header(skb);
            padlen = 0;
        }
        off += optlen;
        len -= optlen;
    }
    if (len == 0)
        return true;
bad:
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
    return false;
}

int ipv6_parse_hopopts(skbuff *skb)
{
    net *net = dev_net(skb->dev);
    unsigned int extlen;
    // The header right after the fixed one.
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + 8))
        goto fail;
    extlen = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(skb_transport_header(skb)));
    if (extlen > unsigned(READ_ONCE(net->ipv6.sysctl.max_hbh_opts_len)))
        goto fail;
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + extlen))
        goto fail;
    IP6CB(skb)->cb_flags |= IP6SKB_HOPBYHOP;
    if (ip6_parse_tlv(true, skb, READ_ONCE(net->ipv6.sysctl.max_hbh_opts_cnt))) {
        skb->transport_header = u16(skb->transport_header + extlen);
        IP6CB(skb)->nexthdr_off = sizeof(ipv6hdr);
        return 1;
    }
    return -1;
fail:
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return -1;
}

// ---- destination options ------------------------------------------------------------------------

static int ipv6_destopt_rcv(skbuff *skb)
{
    inet6_dev *idev = __in6_dev_get(skb->dev);
    net *net = skb_exthdr_net(skb);
    unsigned int extlen;

    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + 8))
        goto hdr_err;
    extlen = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(skb_transport_header(skb)));
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + extlen))
        goto hdr_err;
    if (extlen > unsigned(READ_ONCE(net->ipv6.sysctl.max_dst_opts_len))) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return -1;
    }
    {
        u16 off = u16(skb_nh_len(skb));
        IP6CB(skb)->lastopt_off = off;
        IP6CB(skb)->dstopt1_off = off;
        if (ip6_parse_tlv(false, skb, READ_ONCE(net->ipv6.sysctl.max_dst_opts_cnt))) {
            skb->transport_header = u16(skb->transport_header + extlen);
            IP6CB(skb)->nexthdr_off = off;
            return 1;
        }
    }
    ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
    return -1;

hdr_err:
    ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return -1;
}

// ---- routing headers ------------------------------------------------------------------------------

// The header is done with: the next one follows it.
static int ipv6_rthdr_skip(skbuff *skb, bool move_dstopts)
{
    u16 off = u16(skb_nh_len(skb));
    inet6_skb_cb *opt = IP6CB(skb);
    opt->rthdr_off = off;
    opt->lastopt_off = off;
    if (move_dstopts) {
        opt->dstopt0_off = opt->dstopt1_off;
        opt->dstopt1_off = 0;
    }
    skb->transport_header = u16(skb->transport_header +
                                ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(skb_transport_header(skb))));
    opt->nexthdr_off = off; // the routing header's next-header byte is its first
    return 1;
}

// A complete checksum does not follow headers rewritten in place: the transport verifies the
// packet itself.
static void exthdr_csum_forget(skbuff *skb)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
}

// Removes the outer IPv6 header and the routing header and queues the inner packet (IPv6 or
// IPv4) as received again.
static int ipv6_rthdr_decap(skbuff *skb, u8 nexthdr)
{
    unsigned int off = unsigned(skb_transport_offset(skb)) +
                       ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(skb_transport_header(skb)));
    exthdr_csum_forget(skb);
    if (!pskb_pull(skb, off)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return -1;
    }
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb->encapsulation = 0;
    if (nexthdr == EXTHDR_INNER_IPV4)
        skb->protocol = cpu_to_be16(ETH_P_IP);
    if (!skb->l4_hash)
        skb->hash = 0;
    skb_scrub_packet(skb, false);
    netif_rx(skb);
    return -1;
}

// The packet's new destination is local: it is processed again (the hop limit counts these
// steps); otherwise it leaves through its route.  1: loop again.
static int ipv6_rthdr_route_next(skbuff *skb, net *net, inet6_dev *idev)
{
    skb_dst_drop(skb);
    ip6_route_input(skb);
    dst_entry *dst = skb_dst(skb);
    if (!dst || dst->error) {
        if (dst)
            dst->input(skb);
        else
            kfree_skb(skb);
        return -1;
    }
    if (dst->dev->flags & IFF_LOOPBACK) {
        if (ipv6_hdr(skb)->hop_limit <= 1) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
            icmp6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
            kfree_skb(skb);
            return -1;
        }
        ipv6_hdr(skb)->hop_limit--;
        return 1;
    }
    dst->input(skb);
    return -1;
}

static int ipv6_srh_rcv(skbuff *skb)
{
    net *net = dev_net(skb->dev);
    inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev || min(READ_ONCE(net->ipv6.devconf_all->seg6_enabled), READ_ONCE(idev->conf.seg6_enabled)) <= 0) {
        kfree_skb(skb);
        return -1;
    }

    for (;;) {
        auto *hdr = reinterpret_cast<ipv6_sr_hdr *>(skb_transport_header(skb));
        if (hdr->segments_left == 0) {
            if (hdr->nexthdr == NEXTHDR_IPV6 || hdr->nexthdr == EXTHDR_INNER_IPV4)
                return ipv6_rthdr_decap(skb, hdr->nexthdr);
            return ipv6_rthdr_skip(skb, false);
        }
        if (hdr->segments_left >= hdr->hdrlen / 2) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
            exthdr_param_prob(skb, ICMPV6_HDR_FIELD, skb_nh_len(skb) + offsetof(ipv6_sr_hdr, segments_left),
                              SKB_DROP_REASON_IP_INHDR);
            return -1;
        }
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
            kfree_skb(skb);
            return -1;
        }
        hdr = reinterpret_cast<ipv6_sr_hdr *>(skb_transport_header(skb));
        hdr->segments_left--;
        exthdr_csum_forget(skb);
        ipv6_hdr(skb)->daddr = hdr->segments[hdr->segments_left];
        int r = ipv6_rthdr_route_next(skb, net, idev);
        if (r < 0)
            return -1;
    }
}

static int ipv6_rpl_srh_rcv(skbuff *skb)
{
    net *net = dev_net(skb->dev);
    inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev ||
        min(READ_ONCE(net->ipv6.devconf_all->rpl_seg_enabled), READ_ONCE(idev->conf.rpl_seg_enabled)) <= 0) {
        kfree_skb(skb);
        return -1;
    }

    for (;;) {
        auto *hdr = reinterpret_cast<ipv6_rpl_sr_hdr *>(skb_transport_header(skb));
        if (hdr->segments_left == 0) {
            if (hdr->nexthdr == NEXTHDR_IPV6)
                return ipv6_rthdr_decap(skb, hdr->nexthdr);
            return ipv6_rthdr_skip(skb, false);
        }
        int avail = int(hdr->hdrlen) * 8 - int(hdr->pad()) - (16 - int(hdr->cmpre()));
        int per = 16 - int(hdr->cmpri());
        if (avail < 0 || avail % per) {
            kfree_skb(skb);
            return -1;
        }
        int n = avail / per;
        if (n + 1 > 127) {
            kfree_skb(skb);
            return -1;
        }
        if (hdr->segments_left > n + 1) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
            exthdr_param_prob(skb, ICMPV6_HDR_FIELD, skb_nh_len(skb) + offsetof(ipv6_rpl_sr_hdr, segments_left),
                              SKB_DROP_REASON_IP_INHDR);
            return -1;
        }
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
            kfree_skb(skb);
            return -1;
        }
        hdr = reinterpret_cast<ipv6_rpl_sr_hdr *>(skb_transport_header(skb));
        hdr->segments_left--;
        int i = n - hdr->segments_left;

        unsigned int bufsz = 8 + 16 * unsigned(n + 2);
        auto *buf = static_cast<u8 *>(kzalloc(2 * bufsz, GFP_ATOMIC));
        if (!buf) {
            kfree_skb(skb);
            return -1;
        }
        auto *ohdr = reinterpret_cast<ipv6_rpl_sr_hdr *>(buf);
        ipv6_rpl_srh_decompress(ohdr, hdr, &ipv6_hdr(skb)->daddr, u8(n));
        auto *chdr = reinterpret_cast<ipv6_rpl_sr_hdr *>(buf + bufsz);

        if (ipv6_addr_is_multicast(ipv6_rpl_segdata_pos(ohdr, i))) {
            kfree(buf);
            kfree_skb(skb);
            return -1;
        }
        // A list naming this host again would loop.
        if (ipv6_chk_rpl_srh_loop(net, ipv6_rpl_segdata_pos(ohdr, 0), u8(n + 1))) {
            kfree(buf);
            exthdr_param_prob(skb, ICMPV6_HDR_FIELD, 0, SKB_DROP_REASON_NOT_SPECIFIED);
            return -1;
        }
        in6_addr next = *ipv6_rpl_segdata_pos(ohdr, i);
        *ipv6_rpl_segdata_pos(ohdr, i) = ipv6_hdr(skb)->daddr;
        ipv6_hdr(skb)->daddr = next;
        ipv6_rpl_srh_compress(chdr, ohdr, &ipv6_hdr(skb)->daddr, u8(n));

        // Replace the old header by the recompressed one (which may be longer).
        exthdr_csum_forget(skb);
        ipv6hdr oldip = *ipv6_hdr(skb);
        unsigned int oldlen = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(hdr));
        unsigned int newlen = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(chdr));
        unsigned int toff = unsigned(skb_transport_offset(skb));
        if (!pskb_pull(skb, toff + oldlen)) {
            kfree(buf);
            kfree_skb(skb);
            return -1;
        }
        unsigned int need = unsigned(ll_reserved_space(skb->dev)) + sizeof(ipv6hdr) + newlen;
        if (skb_headroom(skb) < need && pskb_expand_head(skb, need, 0, GFP_ATOMIC)) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
            kfree(buf);
            kfree_skb(skb);
            return -1;
        }
        skb_push(skb, sizeof(ipv6hdr) + newlen);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, sizeof(ipv6hdr));
        memcpy(skb_network_header(skb), &oldip, sizeof(ipv6hdr));
        memcpy(skb_transport_header(skb), chdr, newlen);
        ipv6_hdr(skb)->payload_len = cpu_to_be16(u16(skb->len - sizeof(ipv6hdr)));
        kfree(buf);

        int r = ipv6_rthdr_route_next(skb, net, idev);
        if (r < 0)
            return -1;
    }
}

static int ipv6_rthdr_rcv(skbuff *skb)
{
    inet6_dev *idev = __in6_dev_get(skb->dev);
    net *net = skb_exthdr_net(skb);

    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + 8) ||
        !pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) +
                                ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(skb_transport_header(skb))))) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkttype != PACKET_HOST) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INADDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    const auto *hdr = reinterpret_cast<const ipv6_rt_hdr *>(skb_transport_header(skb));
    switch (hdr->type) {
    case IPV6_SRCRT_TYPE_3:
        return ipv6_rpl_srh_rcv(skb);
    case IPV6_SRCRT_TYPE_4:
        return ipv6_srh_rcv(skb);
    default:
        break;
    }
    if (hdr->segments_left == 0)
        return ipv6_rthdr_skip(skb, true);
    // Source routing through this host is refused (type 0 is deprecated; others unknown).
    ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
    exthdr_param_prob(skb, ICMPV6_HDR_FIELD, skb_nh_len(skb) + offsetof(ipv6_rt_hdr, type),
                      SKB_DROP_REASON_IP_INHDR);
    return -1;
}

static const inet6_protocol rthdr_protocol = {
    .handler = ipv6_rthdr_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

static const inet6_protocol destopt_protocol = {
    .handler = ipv6_destopt_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

int ipv6_exthdrs_init()
{
    if (inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING) < 0)
        return -1;
    if (inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST) < 0)
        goto out_rthdr;
    if (inet6_add_protocol(&nonxt_protocol, NEXTHDR_NONE) < 0)
        goto out_destopt;
    return 0;
out_destopt:
    inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
    inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
    return -1;
}

void ipv6_exthdrs_exit()
{
    inet6_del_protocol(&nonxt_protocol, NEXTHDR_NONE);
    inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
    inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

// ---- output ---------------------------------------------------------------------------------------

// Pushes one block in front of the data; its next header becomes *proto, and *proto its type.
static void ipv6_push_exthdr(skbuff *skb, u8 *proto, u8 type, ipv6_opt_hdr *opt)
{
    unsigned int len = ipv6_optlen(opt);
    auto *h = reinterpret_cast<ipv6_opt_hdr *>(skb_push(skb, len));
    memcpy(h, opt, len);
    h->nexthdr = *proto;
    *proto = type;
}

// A routing header: the first address of the sender's list is the first hop, the others move
// one place forward and the final destination goes last.
static void ipv6_push_rthdr0(skbuff *skb, u8 *proto, ipv6_rt_hdr *opt, in6_addr **addr_p)
{
    auto *ihdr = reinterpret_cast<rt0_hdr *>(opt);
    unsigned int hops = ihdr->rt_hdr.hdrlen >> 1;
    if (!hops)
        return;
    auto *phdr = reinterpret_cast<rt0_hdr *>(skb_push(skb, (unsigned(ihdr->rt_hdr.hdrlen) + 1) << 3));
    memcpy(phdr, ihdr, sizeof(rt0_hdr));
    if (hops > 1)
        memcpy(phdr->addr, ihdr->addr + 1, (hops - 1) * sizeof(in6_addr));
    phdr->addr[hops - 1] = **addr_p;
    *addr_p = ihdr->addr;
    phdr->rt_hdr.nexthdr = *proto;
    *proto = NEXTHDR_ROUTING;
}

// A segment-routing header: segment 0 becomes the final destination, the first hop is the
// sender's segment[segments left]; TLVs are copied as they are.
static void ipv6_push_rthdr4(skbuff *skb, u8 *proto, ipv6_rt_hdr *opt, in6_addr **addr_p)
{
    auto *ihdr = reinterpret_cast<ipv6_sr_hdr *>(opt);
    unsigned int plen = (unsigned(ihdr->hdrlen) + 1) << 3;
    unsigned int hops = unsigned(ihdr->first_segment) + 1;
    auto *phdr = reinterpret_cast<ipv6_sr_hdr *>(skb_push(skb, plen));
    memcpy(phdr, ihdr, sizeof(ipv6_sr_hdr));
    if (hops > 1)
        memcpy(phdr->segments + 1, ihdr->segments + 1, (hops - 1) * sizeof(in6_addr));
    phdr->segments[0] = **addr_p;
    *addr_p = &ihdr->segments[ihdr->segments_left];
    if (ihdr->hdrlen > hops * 2) {
        unsigned int tlvs_offset = (1 + hops * 2) << 3;
        unsigned int tlvs_length = (ihdr->hdrlen - hops * 2) << 3;
        memcpy(reinterpret_cast<u8 *>(phdr) + tlvs_offset, reinterpret_cast<u8 *>(ihdr) + tlvs_offset, tlvs_length);
    }
    phdr->nexthdr = *proto;
    *proto = NEXTHDR_ROUTING;
}

static void ipv6_push_rthdr(skbuff *skb, u8 *proto, ipv6_rt_hdr *opt, in6_addr **addr_p)
{
    switch (opt->type) {
    case IPV6_SRCRT_TYPE_0:
    case 1:
    case IPV6_SRCRT_TYPE_2:
        ipv6_push_rthdr0(skb, proto, opt, addr_p);
        break;
    case IPV6_SRCRT_TYPE_4:
        ipv6_push_rthdr4(skb, proto, opt, addr_p);
        break;
    default:
        break;
    }
}

void ipv6_push_nfrag_opts(skbuff *skb, ipv6_tx_options *opt, u8 *proto, in6_addr **daddr, in6_addr *)
{
    if (opt->srcrt) {
        ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
        // Destination options for the hops of the route go only with a routing header.
        if (opt->dst0opt)
            ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
    }
    if (opt->hopopt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_frag_opts(skbuff *skb, ipv6_tx_options *opt, u8 *proto)
{
    if (opt->dst1opt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

// ---- transmit-options records ----------------------------------------------------------------------

static ipv6_opt_hdr *opt_shift(ipv6_opt_hdr *p, ptrdiff_t dif)
{
    return p ? reinterpret_cast<ipv6_opt_hdr *>(reinterpret_cast<char *>(p) + dif) : nullptr;
}

ipv6_tx_options *ipv6_dup_options(sock *sk, ipv6_tx_options *opt)
{
    auto *opt2 = static_cast<ipv6_tx_options *>(sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC));
    if (!opt2)
        return nullptr;
    ptrdiff_t dif = reinterpret_cast<char *>(opt2) - reinterpret_cast<char *>(opt);
    memcpy(opt2, opt, size_t(opt->tot_len));
    opt2->hopopt = opt_shift(opt2->hopopt, dif);
    opt2->dst0opt = opt_shift(opt2->dst0opt, dif);
    opt2->dst1opt = opt_shift(opt2->dst1opt, dif);
    opt2->srcrt = reinterpret_cast<ipv6_rt_hdr *>(opt_shift(reinterpret_cast<ipv6_opt_hdr *>(opt2->srcrt), dif));
    refcount_set(&opt2->refcnt, 1);
    return opt2;
}

// Copies one header behind *p and points *dest at the copy.
static void ipv6_renew_option(int renewtype, ipv6_opt_hdr **dest, ipv6_opt_hdr *old, ipv6_opt_hdr *newopt,
                              int newtype, char **p)
{
    ipv6_opt_hdr *src = renewtype == newtype ? newopt : old;
    if (!src)
        return;
    unsigned int len = ipv6_optlen(src);
    memcpy(*p, src, len);
    *dest = reinterpret_cast<ipv6_opt_hdr *>(*p);
    *p += (len + 7) & ~7u;
}

ipv6_tx_options *ipv6_renew_options(sock *sk, ipv6_tx_options *opt, int newtype, ipv6_opt_hdr *newopt)
{
    int tot_len = 0;
    if (newtype != IPV6_HOPOPTS && opt && opt->hopopt)
        tot_len += int(ipv6_optlen(opt->hopopt));
    if (newtype != IPV6_RTHDRDSTOPTS && opt && opt->dst0opt)
        tot_len += int(ipv6_optlen(opt->dst0opt));
    if (newtype != IPV6_RTHDR && opt && opt->srcrt)
        tot_len += int(ipv6_optlen(reinterpret_cast<ipv6_opt_hdr *>(opt->srcrt)));
    if (newtype != IPV6_DSTOPTS && opt && opt->dst1opt)
        tot_len += int(ipv6_optlen(opt->dst1opt));
    if (newopt)
        tot_len += int(ipv6_optlen(newopt));
    if (!tot_len)
        return nullptr;
    tot_len += int(sizeof(ipv6_tx_options));
    auto *opt2 = static_cast<ipv6_tx_options *>(sock_kmalloc(sk, tot_len, GFP_ATOMIC));
    if (!opt2)
        return static_cast<ipv6_tx_options *>(ERR_PTR(-ENOBUFS));
    memset(opt2, 0, size_t(tot_len));
    refcount_set(&opt2->refcnt, 1);
    opt2->tot_len = tot_len;
    char *p = reinterpret_cast<char *>(opt2 + 1);
    ipv6_renew_option(IPV6_HOPOPTS, &opt2->hopopt, opt ? opt->hopopt : nullptr, newopt, newtype, &p);
    ipv6_renew_option(IPV6_RTHDRDSTOPTS, &opt2->dst0opt, opt ? opt->dst0opt : nullptr, newopt, newtype, &p);
    ipv6_opt_hdr *rt = nullptr;
    ipv6_renew_option(IPV6_RTHDR, &rt, opt ? reinterpret_cast<ipv6_opt_hdr *>(opt->srcrt) : nullptr, newopt,
                      newtype, &p);
    opt2->srcrt = reinterpret_cast<ipv6_rt_hdr *>(rt);
    ipv6_renew_option(IPV6_DSTOPTS, &opt2->dst1opt, opt ? opt->dst1opt : nullptr, newopt, newtype, &p);
    opt2->opt_nflen = u16((opt2->hopopt ? ipv6_optlen(opt2->hopopt) : 0) +
                          (opt2->dst0opt ? ipv6_optlen(opt2->dst0opt) : 0) +
                          (rt ? ipv6_optlen(rt) : 0));
    opt2->opt_flen = u16(opt2->dst1opt ? ipv6_optlen(opt2->dst1opt) : 0);
    return opt2;
}

ipv6_tx_options *__ipv6_fixup_options(ipv6_tx_options *opt_space, ipv6_tx_options *opt)
{
    // Destination options meant for the hops of a route are meaningless without one.
    if (opt->dst0opt && !opt->srcrt) {
        if (opt_space != opt) {
            memcpy(opt_space, opt, sizeof(*opt_space));
            opt = opt_space;
        }
        opt->opt_nflen = u16(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
        opt->dst0opt = nullptr;
    }
    return opt;
}

ipv6_tx_options *ipv6_fixup_options(ipv6_tx_options *opt_space, ipv6_tx_options *opt)
{
    return opt ? __ipv6_fixup_options(opt_space, opt) : nullptr;
}

in6_addr *__fl6_update_dst(flowi6 *fl6, const ipv6_tx_options *opt, in6_addr *orig)
{
    if (!opt || !opt->srcrt)
        return nullptr;
    *orig = fl6->daddr;
    switch (opt->srcrt->type) {
    case IPV6_SRCRT_TYPE_0:
    case 1:
    case IPV6_SRCRT_TYPE_2:
        if (!(opt->srcrt->hdrlen >> 1))
            return nullptr;
        fl6->daddr = reinterpret_cast<const rt0_hdr *>(opt->srcrt)->addr[0];
        break;
    case IPV6_SRCRT_TYPE_4: {
        const auto *srh = reinterpret_cast<const ipv6_sr_hdr *>(opt->srcrt);
        fl6->daddr = srh->segments[srh->segments_left];
        break;
    }
    default:
        return nullptr;
    }
    return orig;
}

void txopt_release(sock *sk, ipv6_tx_options *opt)
{
    if (!opt)
        return;
    atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
    txopt_put(opt);
}

static void ipv6_tx_options_free_rcu(rcu_head *head)
{
    kfree(container_of(head, ipv6_tx_options, rcu));
}

void ipv6_tx_options_free(ipv6_tx_options *opt) { call_rcu(&opt->rcu, ipv6_tx_options_free_rcu); }

// ---- the chain walkers ------------------------------------------------------------------------------

bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, be16 *frag_offp)
{
    u8 nexthdr = *nexthdrp;
    int exthdr_cnt = 0;
    *frag_offp = be16{0};
    while (ipv6_ext_hdr(nexthdr)) {
        ipv6_opt_hdr _hdr;
        int hdrlen;
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        if (++exthdr_cnt > IP6_MAX_EXT_HDRS_CNT)
            return -1;
        const auto *hp = static_cast<const ipv6_opt_hdr *>(skb_header_pointer(skb, start, sizeof(_hdr), &_hdr));
        if (!hp)
            return -1;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            be16 _frag_off;
            const auto *fp = static_cast<const be16 *>(
                skb_header_pointer(skb, start + int(offsetof(frag_hdr, frag_off)), sizeof(_frag_off), &_frag_off));
            if (!fp)
                return -1;
            *frag_offp = *fp;
            if (be16_to_cpu(*frag_offp) & IP6_OFFSET)
                break;
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            hdrlen = int(ipv6_authlen(hp));
        } else {
            hdrlen = int(ipv6_optlen(hp));
        }
        nexthdr = hp->nexthdr;
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

int ipv6_find_hdr(const skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags)
{
    unsigned int start = unsigned(skb_network_offset(skb)) + sizeof(ipv6hdr);
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    int exthdr_cnt = 0;
    bool found;

    if (fragoff)
        *fragoff = 0;
    if (*offset) {
        // Only the first byte (version) and the next header are needed; the given offset may
        // be anything, so the bytes are read without assuming alignment.
        u8 _ip6[sizeof(ipv6hdr)];
        const auto *ip6 = static_cast<const u8 *>(skb_header_pointer(skb, int(*offset), sizeof(_ip6), _ip6));
        if (!ip6 || (ip6[0] >> 4) != 6)
            return -EBADMSG;
        start = *offset + sizeof(ipv6hdr);
        nexthdr = ip6[offsetof(ipv6hdr, nexthdr)];
    }

    do {
        ipv6_opt_hdr _hdr;
        unsigned int hdrlen;
        found = nexthdr == target;
        if ((!ipv6_ext_hdr(nexthdr)) || nexthdr == NEXTHDR_NONE) {
            if (target < 0 || found)
                break;
            return -ENOENT;
        }
        if (++exthdr_cnt > IP6_MAX_EXT_HDRS_CNT)
            return -EBADMSG;
        const auto *hp = static_cast<const ipv6_opt_hdr *>(skb_header_pointer(skb, int(start), sizeof(_hdr), &_hdr));
        if (!hp)
            return -EBADMSG;

        if (nexthdr == NEXTHDR_ROUTING) {
            ipv6_rt_hdr _rh;
            const auto *rh = static_cast<const ipv6_rt_hdr *>(skb_header_pointer(skb, int(start), sizeof(_rh), &_rh));
            if (!rh)
                return -EBADMSG;
            if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh->segments_left == 0)
                found = false;
        }

        if (nexthdr == NEXTHDR_FRAGMENT) {
            be16 _frag_off;
            if (flags)
                *flags |= IP6_FH_F_FRAG;
            const auto *fp = static_cast<const be16 *>(
                skb_header_pointer(skb, int(start + offsetof(frag_hdr, frag_off)), sizeof(_frag_off), &_frag_off));
            if (!fp)
                return -EBADMSG;
            unsigned short off = be16_to_cpu(*fp) & IP6_OFFSET;
            if (off) {
                if (target < 0 && ((!ipv6_ext_hdr(hp->nexthdr)) || hp->nexthdr == NEXTHDR_NONE)) {
                    if (fragoff)
                        *fragoff = off;
                    return hp->nexthdr;
                }
                if (!found)
                    return -ENOENT;
                if (fragoff)
                    *fragoff = off;
                break;
            }
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
                break;
            hdrlen = ipv6_authlen(hp);
        } else {
            hdrlen = ipv6_optlen(hp);
        }
        if (!found) {
            nexthdr = hp->nexthdr;
            start += hdrlen;
        }
    } while (!found);

    *offset = start;
    return nexthdr;
}

int ipv6_find_tlv(const skbuff *skb, int offset, int type)
{
    const u8 *nh = skb_network_header(skb);
    int packet_len = int(skb_tail_pointer(skb) - skb_network_header(skb));
    if (offset + 2 > packet_len)
        return -1;
    const auto *hdr = reinterpret_cast<const ipv6_opt_hdr *>(nh + offset);
    int len = int(ipv6_optlen(hdr));
    if (offset + len > packet_len)
        return -1;
    offset += 2;
    len -= 2;
    while (len > 0) {
        int opttype = nh[offset];
        int optlen;
        if (opttype == type)
            return offset;
        if (opttype == IPV6_TLV_PAD1) {
            optlen = 1;
        } else {
            if (len < 2)
                return -1;
            optlen = nh[offset + 1] + 2;
            if (optlen > len)
                return -1;
        }
        offset += optlen;
        len -= optlen;
    }
    return -1;
}

} // namespace vorel
