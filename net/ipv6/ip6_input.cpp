// IPv6 receive: the packet type every frame of ethertype 0x86DD reaches, the checks of the fixed
// header (whose order decides which counter moves), the input route, local delivery through the
// extension-header loop with the raw sockets' copies, multicast input, and the upper-protocol and
// offload tables the transports and extension handlers register in.
#include <vorel/bottom_half.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/gso.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/tcp_ipv6.h>
#include <vorel/udp6.h>
#include <vorel/list.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff_zc.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/if_packet.h>

namespace vorel {

// ---- the protocol and offload tables -------------------------------------------------------------

constinit const inet6_protocol *inet6_protocol_table[MAX_INET_PROTOS] = {};
// Indexed by next-header number, like the table above; null marks a free slot. Slots change by
// cmpxchg, so writers need no lock.
constinit const net_offload *inet6_offload_table[MAX_INET_PROTOS] = {};

// The first registration wins: a taken slot gives -1 and keeps its handler, even if prot is that
// same handler.
int inet6_add_protocol(const inet6_protocol *prot, unsigned char num)
{
    return cmpxchg(&inet6_protocol_table[num], static_cast<const inet6_protocol *>(nullptr), prot) ? -1 : 0;
}

// Clears the slot just if it still holds prot, so one owner cannot remove another's handler.
int inet6_del_protocol(const inet6_protocol *prot, unsigned char num)
{
    int ret = cmpxchg(&inet6_protocol_table[num], prot, static_cast<const inet6_protocol *>(nullptr)) == prot ? 0 : -1;
    // Receivers call the handler under RCU. Waiting for them lets the caller discard prot on
    // return; it also means this may sleep.
    synchronize_net();
    return ret;
}

int inet6_add_offload(const net_offload *prot, unsigned char num)
{
    return cmpxchg(&inet6_offload_table[num], static_cast<const net_offload *>(nullptr), prot) ? -1 : 0;
}

int inet6_del_offload(const net_offload *prot, unsigned char num)
{
    int ret = cmpxchg(&inet6_offload_table[num], prot, static_cast<const net_offload *>(nullptr)) == prot ? 0 : -1;
    synchronize_net();
    return ret;
}

// ---- counting -------------------------------------------------------------------------------------

void ip6_stats_add(net *net, inet6_dev *idev, int field, u64 val)
{
    // An event counts once for the device and once for the namespace; a missing side is skipped.
    if (idev && idev->stats.ipv6)
        ipv6_mib_add(idev->stats.ipv6, field, val);
    if (net && net->ipv6.mib.ipv6)
        ipv6_mib_add(net->ipv6.mib.ipv6, field, val);
}

// Picks the device state to charge for a routed packet: the route's own, else that of the route's
// device, else null.
inet6_dev *ip6_dst_idev(const dst_entry *dst)
{
    if (!dst)
        return nullptr;
    // container_of checks nothing, so dst must really be embedded in an rt6_info.
    const rt6_info *rt = container_of(const_cast<dst_entry *>(dst), rt6_info, dst);
    if (rt->rt6i_idev)
        return rt->rt6i_idev;
    return dst->dev ? __in6_dev_get(dst->dev) : nullptr;
}

// A metadata dst carries tunnel information in the same slot but cannot route the packet, so
// callers treat such a packet as unrouted.
static bool ip6_dst_is_real(const skbuff *skb)
{
    const dst_entry *dst = skb_dst(skb);
    return dst && !skb_metadata_dst(skb);
}

// ---- the header checks ------------------------------------------------------------------------------

static void ip6_list_del_init(skbuff *skb)
{
    list_del(&skb->list);
    // list_del leaves stale links behind; a null next keeps later code from taking the packet for
    // the head of a chain.
    skb->next = nullptr;
}

// Returns a packet ready for routing, or null once it has been disposed of. The result may be a
// clone, so callers must go on with it and not with the skb they passed in.
skbuff *ip6_rcv_core(skbuff *skb, net_device *dev, net *net)
{
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    const ipv6hdr *hdr;
    u32 pkt_len;
    inet6_dev *idev;

    // Tested before anything is counted for IPv6, so frames for other hosts, as seen in
    // promiscuous mode, move just the device's own counter.
    if (skb->pkttype == PACKET_OTHERHOST) {
        netdev_core_stats_inc(skb->dev, __builtin_offsetof(net_device_core_stats, rx_otherhost_dropped));
        kfree_skb_reason(skb, SKB_DROP_REASON_OTHERHOST);
        return nullptr;
    }

    rcu_read_lock();
    idev = __in6_dev_get(skb->dev);
    // idev may still be null here, in which case the namespace alone is counted.
    ip6_stats_inc(net, idev, IPSTATS_MIB_INPKTS);
    ip6_stats_add(net, idev, IPSTATS_MIB_INOCTETS, skb->len);

    // Another holder may still read a shared skb, and the code below changes it, so it needs its
    // own copy. kfree_skb drops just this path's reference.
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_INDISCARDS);
            rcu_read_unlock();
            return nullptr;
        }
        skb = nskb;
    }

    if (!idev) {
        ip6_stats_inc(net, nullptr, IPSTATS_MIB_INDISCARDS);
        rcu_read_unlock();
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return nullptr;
    }
    if (idev->conf.disable_ipv6) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INDISCARDS);
        rcu_read_unlock();
        kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
        return nullptr;
    }

    // The control block may hold a lower layer's leftovers, which would later be read as flags
    // such as IP6SKB_MULTIPATH.
    memset(IP6CB(skb), 0, sizeof(inet6_skb_cb));
    // The interface of a route the packet already carries, else the receiving device.
    IP6CB(skb)->in_ifindex = ip6_dst_is_real(skb) && skb_dst(skb)->dev ? skb_dst(skb)->dev->ifindex : dev->ifindex;

    if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
        goto err;
    hdr = ipv6_hdr(skb);
    if (ipv6_hdr_version(hdr) != 6) {
        reason = SKB_DROP_REASON_UNHANDLED_PROTO;
        goto err;
    }

    {
        // A merged packet counts as the segments it was made of. The low two bits of the traffic
        // class pick one of four adjacent counters, so a value of 3 counts at
        // IPSTATS_MIB_NOECTPKTS + 3.
        u16 segs = skb_shinfo(skb)->gso_segs;
        ip6_stats_add(net, idev, IPSTATS_MIB_NOECTPKTS + (ipv6_get_dsfield(hdr) & 3), segs ? segs : 1);
    }

    // ::1 belongs to loopback devices (and layer-3 masters, of which this system has none).
    if ((ipv6_addr_loopback(&hdr->saddr) || ipv6_addr_loopback(&hdr->daddr)) && !(dev->flags & IFF_LOOPBACK))
        goto err;
    // Interface-local multicast never arrives from outside.
    if (!(skb->pkttype == PACKET_LOOPBACK || (dev->flags & IFF_LOOPBACK)) && ipv6_addr_is_multicast(&hdr->daddr) &&
        ipv6_multicast_scope(&hdr->daddr) == 1)
        goto err;
    // A unicast address inside a link-layer broadcast or multicast frame is refused if the device
    // is set to do so.
    if (!ipv6_addr_is_multicast(&hdr->daddr) &&
        (skb->pkttype == PACKET_BROADCAST || skb->pkttype == PACKET_MULTICAST) &&
        idev->conf.drop_unicast_in_l2_multicast) {
        reason = SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST;
        goto err;
    }
    // Reserved multicast scope 0 and multicast sources are never valid.
    if (ipv6_addr_is_multicast(&hdr->daddr) && ipv6_multicast_scope(&hdr->daddr) == 0)
        goto err;
    if (ipv6_addr_is_multicast(&hdr->saddr))
        goto err;

    // Starting state for the delivery loop, which reads both values again for each extension
    // header. nexthdr_off begins at 6, the field's place in the fixed header.
    skb->transport_header = u16(skb->network_header + sizeof(ipv6hdr));
    IP6CB(skb)->nexthdr_off = u16(offsetof(ipv6hdr, nexthdr));

    pkt_len = be16_to_cpu(hdr->payload_len);
    // A merged TCP packet can outgrow the 16-bit length field and then carries 0, so the length
    // comes from the skb: 70040 bytes at network offset 0 give 70000.
    if (pkt_len == 0 && skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
        pkt_len = skb->len - unsigned(skb_network_offset(skb)) - sizeof(ipv6hdr);
    // Zero length with a hop-by-hop header may be a jumbogram, whose real length is in an option,
    // so the length test is left out here.
    if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
        // A payload length of 100 needs 140 bytes: 139 count as truncated, while of 146 the last
        // 6, such as link padding, are trimmed off.
        if (pkt_len + sizeof(ipv6hdr) > skb->len) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
            rcu_read_unlock();
            kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
            return nullptr;
        }
        if (pskb_trim_rcsum(skb, pkt_len + sizeof(ipv6hdr)))
            goto err;
        // Trimming may move the header, so the pointer is taken again.
        hdr = ipv6_hdr(skb);
    }

    if (hdr->nexthdr == NEXTHDR_HOP) {
        // The hop-by-hop options are for every node on the way: parsed before routing.
        if (ipv6_parse_hopopts(skb) < 0) {
            // Unlike the err path, this one does not free skb: after a negative result the packet
            // is left to the parser.
            ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
            rcu_read_unlock();
            return nullptr;
        }
    }

    rcu_read_unlock();
    // An owner attached by an earlier socket lookup stays; any other is let go.
    if (skb->destructor != sock_pfree)
        skb_orphan(skb);
    return skb;

err:
    // Counts before leaving the RCU section, because idev is protected by it. A reason set earlier
    // is kept.
    ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
    if (reason == SKB_DROP_REASON_NOT_SPECIFIED)
        reason = SKB_DROP_REASON_IP_INHDR;
    rcu_read_unlock();
    kfree_skb_reason(skb, reason);
    return nullptr;
}

// ---- routing the packet --------------------------------------------------------------------------------

void ip6_rcv_finish_core(net *net, skbuff *skb)
{
    // Early demultiplexing of TCP and UDP named by the fixed header: a connected sock found now
    // lends the packet its cached input route.
    if (READ_ONCE(net->ipv4.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk) {
        // Looks at the fixed header alone, so a segment behind an extension header takes the
        // normal route lookup.
        u8 nexthdr = ipv6_hdr(skb)->nexthdr;
        if (nexthdr == NEXTHDR_TCP && READ_ONCE(net->ipv4.sysctl_tcp_early_demux))
            tcp_v6_early_demux(skb);
        else if (nexthdr == NEXTHDR_UDP && READ_ONCE(net->ipv4.sysctl_udp_early_demux))
            udp_v6_early_demux(skb);
    }
    // Early demultiplexing may have attached a route already. From here on the packet needs a dst,
    // since ip6_rcv_finish calls its input function without a test.
    if (!ip6_dst_is_real(skb))
        ip6_route_input(skb);
}

int ip6_rcv_finish(net *net, sock *, skbuff *skb)
{
    if (!skb)
        return 0;
    ip6_rcv_finish_core(net, skb);
    return skb_dst(skb)->input(skb);
}

int ipv6_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *)
{
    net *net = dev_net(skb->dev);
    skb = ip6_rcv_core(skb, dev, net);
    // ip6_rcv_core has disposed of the packet; 1 reports it as dropped.
    if (!skb)
        return 1;
    return ip6_rcv_finish(net, nullptr, skb);
}

static void ip6_sublist_rcv_finish(list_head *head)
{
    // The safe walk is needed because input takes the packet over and may free it.
    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        ip6_list_del_init(skb);
        skb_dst(skb)->input(skb);
    }
}

// Routes a batch and delivers it in runs of neighbours with the same route, which keeps the order
// of arrival.
static void ip6_list_rcv_finish(net *net, list_head *head)
{
    skbuff *hint = nullptr;
    dst_entry *curr_dst = nullptr;
    list_head sublist;
    INIT_LIST_HEAD(&sublist);

    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        ip6_list_del_init(skb);
        // A packet to the hint's destination takes the hint's route.
        if (hint && !skb_dst(skb) && ipv6_addr_equal(&ipv6_hdr(hint)->daddr, &ipv6_hdr(skb)->daddr)) {
            // The hint is the first packet of the current run. It is still undelivered, since
            // flushing that run is followed by replacing the hint, so its route can be read. The
            // new user takes a hold of its own.
            dst_entry *d = skb_dst(hint);
            dst_hold(d);
            skb_dst_set(skb, d);
        } else {
            ip6_rcv_finish_core(net, skb);
        }
        dst_entry *dst = skb_dst(skb);
        // Routes A, A, B, A give three runs of two, one and one packets; an earlier run is not
        // reopened, as that would reorder packets.
        if (curr_dst != dst) {
            if (!list_empty(&sublist))
                ip6_sublist_rcv_finish(&sublist);
            INIT_LIST_HEAD(&sublist);
            curr_dst = dst;
            // A route chosen among multipath nexthops is not shared.
            hint = (IP6CB(skb)->cb_flags & IP6SKB_MULTIPATH) ? nullptr : skb;
        }
        list_add_tail(&skb->list, &sublist);
    }
    // Delivers the last run, which no change of route has flushed.
    ip6_sublist_rcv_finish(&sublist);
}

void ipv6_list_rcv(list_head *head, packet_type *, net_device *)
{
    net_device *curr_dev = nullptr;
    net *curr_net = nullptr;
    list_head sublist;
    INIT_LIST_HEAD(&sublist);

    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        net_device *dev = skb->dev;
        net *net = dev_net(dev);
        // Detached before the checks, because ip6_rcv_core may free the packet.
        ip6_list_del_init(skb);
        skb = ip6_rcv_core(skb, dev, net);
        if (!skb)
            continue;
        // ip6_list_rcv_finish works for one namespace, so a change of device or namespace flushes
        // the packets gathered so far under the old one.
        if (curr_dev != dev || curr_net != net) {
            if (!list_empty(&sublist))
                ip6_list_rcv_finish(curr_net, &sublist);
            INIT_LIST_HEAD(&sublist);
            curr_dev = dev;
            curr_net = net;
        }
        list_add_tail(&skb->list, &sublist);
    }
    if (!list_empty(&sublist))
        ip6_list_rcv_finish(curr_net, &sublist);
}

// ---- local delivery ------------------------------------------------------------------------------------------

// Whether a multicast packet is a listener-discovery message (which reaches the host whatever
// its groups).
static bool ipv6_is_mld(skbuff *skb, int nexthdr, int offset)
{
    if (nexthdr != NEXTHDR_ICMP)
        return false;
    u8 buf[8];
    // buf is used just when the bytes are not contiguous in the packet. A message too short to
    // read counts as no match.
    const u8 *h = static_cast<const u8 *>(skb_header_pointer(skb, offset, 8, buf));
    if (!h)
        return false;
    // The first byte of an ICMPv6 message is its type.
    return h[0] == 130 || h[0] == 131 || h[0] == 132 || h[0] == 143;
}

// The caller holds rcu_read_lock, which protects the handler, and gives skb up for good. The loop
// has two entries: resubmit steps over an extension header and reads the next protocol from the
// packet, while resubmit_final takes it from the handler's return value.
void ip6_protocol_deliver_rcu(net *net, skbuff *skb, int nexthdr, bool have_final)
{
    const inet6_protocol *ipprot;
    // Looked up before the loop because a handler may free skb, and its route with it, before the
    // delivery is counted.
    inet6_dev *idev = ip6_dst_idev(skb_dst(skb));
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    int nhoff;
    int ret;
    bool raw;
    // A hop-by-hop header was already parsed in ip6_rcv_core, so it counts as the first.
    int exthdr_cnt = (IP6CB(skb)->cb_flags & IP6SKB_HOPBYHOP) ? 1 : 0;

resubmit:
    // Moves the start of data to the current transport header, where the handler expects its own
    // header.
    if (!pskb_pull(skb, unsigned(skb_transport_offset(skb))))
        goto discard;
    nhoff = IP6CB(skb)->nexthdr_off;
    nexthdr = skb_network_header(skb)[nhoff];

resubmit_final:
    // Raw sockets get their copies first, since the handler may change or free the packet. The
    // result matters later just if no handler is registered.
    raw = raw6_local_deliver(skb, nexthdr);
    ipprot = rcu_dereference(inet6_protocol_table[nexthdr & 0xff]);
    if (ipprot) {
        if (have_final) {
            // An extension header inside a final protocol's payload is refused.
            if (!(ipprot->flags & INET6_PROTO_FINAL))
                goto discard;
        } else if (ipprot->flags & INET6_PROTO_FINAL) {
            have_final = true;
            // The checksum of a complete sum no longer covers the network headers.
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb_postpull_rcsum(skb, skb_network_header(skb), unsigned(skb->transport_header - skb->network_header));
            else if (skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_start < skb_headroom(skb))
                skb->ip_summed = CHECKSUM_NONE;
            const ipv6hdr *hdr = ipv6_hdr(skb);
            // Runs once, at the first final protocol: the upper protocol must be known to
            // recognise listener discovery. Unlike the test in ip6_mc_input, this one passes the
            // source address too.
            if (ipv6_addr_is_multicast(&hdr->daddr) && !ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, &hdr->saddr) &&
                !ipv6_is_mld(skb, nexthdr, int(skb_transport_offset(skb)))) {
                reason = SKB_DROP_REASON_IP_INADDRERRORS;
                goto discard;
            }
        }
        ret = ipprot->handler(skb);
        if (ret > 0) {
            // A positive result from a final protocol names the protocol inside it, as with
            // encapsulation, and the header chain is not read again.
            if (ipprot->flags & INET6_PROTO_FINAL) {
                nexthdr = ret;
                goto resubmit_final;
            }
            // Bounds the work one packet can cause through a long chain of extension headers.
            if (++exthdr_cnt > IP6_MAX_EXT_HDRS_CNT) {
                reason = SKB_DROP_REASON_IPV6_TOO_MANY_EXTHDRS;
                goto discard;
            }
            goto resubmit;
        }
        // On zero or a negative result the handler has taken skb over; just zero counts as
        // delivered.
        if (ret == 0)
            ip6_stats_inc(net, idev, IPSTATS_MIB_INDELIVERS);
        return;
    }
    // The raw sockets' copies were the delivery, so the packet is released as consumed, not as
    // dropped, and no error is sent.
    if (raw) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INDELIVERS);
        consume_skb(skb);
        return;
    }
    ip6_stats_inc(net, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
    // The pointer tells the sender which byte named the unknown protocol: 6 if no extension header
    // came before it. Sent before the free, as the message is built from skb.
    icmp6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, u32(nhoff));
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_NOPROTO);
    return;

discard:
    ip6_stats_inc(net, idev, IPSTATS_MIB_INDISCARDS);
    kfree_skb_reason(skb, reason);
}

int ip6_input(skbuff *skb)
{
    net *net = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
    // Zero-copy fragments still belong to the sender. They are replaced by private copies, so that
    // a receiver slow to read does not hold the sender's pages.
    if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) {
        ip6_stats_inc(net, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_INDISCARDS);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOMEM);
        return 0;
    }
    // A delivery time set by a sender on this host is not a receive time.
    if (skb->tstamp_type) {
        skb->tstamp_type = 0;
        // Takes the present time if somebody wants timestamps; 0 stands for none.
        skb->timestamp = atomic_read(&netstamp_needed) > 0 ? ktime_get_real() : 0;
    }
    rcu_read_lock();
    ip6_protocol_deliver_rcu(net, skb, 0, false);
    rcu_read_unlock();
    return 0;
}

int ip6_mc_input(skbuff *skb)
{
    net_device *dev = skb->dev;
    net *net = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : dev);
    inet6_dev *idev = __in6_dev_get(dev);
    // Counted before the membership test, so packets for groups nobody joined are included. The
    // device charged is the receiving one, not the route's.
    if (idev && idev->stats.ipv6) {
        ipv6_mib_add(idev->stats.ipv6, IPSTATS_MIB_INMCASTPKTS, 1);
        ipv6_mib_add(idev->stats.ipv6, IPSTATS_MIB_INMCASTOCTETS, skb->len);
    }
    ip6_stats_add(net, nullptr, IPSTATS_MIB_INMCASTPKTS, 1);
    ip6_stats_add(net, nullptr, IPSTATS_MIB_INMCASTOCTETS, skb->len);
    // The null source asks about group membership alone; ip6_protocol_deliver_rcu repeats the test
    // with the real source.
    if (ipv6_chk_mcast_addr(dev, &ipv6_hdr(skb)->daddr, nullptr))
        return ip6_input(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

// ---- next header 59 and the packet type ------------------------------------------------------------------------

static int ipv6_nonxt_rcv(skbuff *skb)
{
    // Nothing follows this header, so the packet ends here. The zero returned makes
    // ip6_protocol_deliver_rcu count it as delivered.
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

// Not marked INET6_PROTO_FINAL, so it may end a chain of extension headers but is refused inside a
// final protocol's payload, and the multicast membership test is not run for it.
const inet6_protocol nonxt_protocol = {
    .handler = ipv6_nonxt_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

constinit packet_type ipv6_packet_type = {
    .type = cpu_to_be16(ETH_P_IPV6),
    .skip_outgoing = 0,
    .dev = nullptr,
    .rcv = ipv6_rcv,
    .list_rcv = ipv6_list_rcv,
    .same_owner = nullptr,
    .owner_net = nullptr,
    .owner_data = nullptr,
    .link = {},
};

} // namespace vorel
