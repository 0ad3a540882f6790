// The IPv6 layer's segmentation and receive-offload callbacks: segmentation steps over the
// extension headers to the transport's callback and rewrites each segment's payload length
// (and, for fragmentation offload, its fragment header); merging compares the fixed header
// (flow label, addresses, next header) and the extension headers byte for byte before the
// transport's rule.  With the IP-in-IP tunnel kinds that carry or are carried by IPv6.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inet_offload.h>
#include <vorel/ipv6_sock.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/string.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/in.h>

namespace vorel {

namespace {

// Pulls the extension headers the offload table marks, from data on: the final protocol.
int ipv6_gso_pull_exthdrs(skbuff *skb, int proto)
{
    // Hop-by-hop is stepped over without asking the table, so the walk passes that header even
    // where the table holds no record for it. A different protocol number ends the loop as the
    // result when it has no record or its record lacks the extension-header flag.
    for (;;) {
        if (proto != NEXTHDR_HOP) {
            const net_offload *ops = READ_ONCE(inet6_offload_table[proto]);
            if (!ops || !(ops->flags & INET6_PROTO_GSO_EXTHDR))
                break;
        }
        // Eight bytes is the smallest extension header, so this makes the length byte readable
        // before the full length is asked for. A failed pull stops the walk at the present
        // protocol; the extension headers registered below have no segment callback, so
        // ipv6_gso_segment then answers -EPROTONOSUPPORT.
        if (!pskb_may_pull(skb, 8))
            break;
        // The length byte counts units of 8 bytes beyond the first: 0 means 8 bytes, 2 means 24.
        unsigned int len = (unsigned(skb->data[1]) + 1) * 8;
        if (!pskb_may_pull(skb, len))
            break;
        proto = skb->data[0];
        skb_pull(skb, len);
    }
    return proto;
}

// The length of the marked extension headers behind a fixed header held in linear data, and
// the final protocol's record.
unsigned int ipv6_exthdrs_len(const ipv6hdr *iph, const net_offload **opps)
{
    // This walk moves no data and checks no bounds. It returns 0 when no marked header follows,
    // and *opps can come back null when the final protocol has no record, so the caller has to
    // test it.
    const u8 *opth = reinterpret_cast<const u8 *>(iph + 1);
    unsigned int len = 0;
    int proto = iph->nexthdr;
    for (;;) {
        *opps = READ_ONCE(inet6_offload_table[proto]);
        if (!*opps || !((*opps)->flags & INET6_PROTO_GSO_EXTHDR))
            break;
        unsigned int optlen = (unsigned(opth[1]) + 1) * 8;
        proto = opth[0];
        opth += optlen;
        len += optlen;
    }
    return len;
}

} // namespace

// Data must start at the IPv6 header on entry. The result is an error pointer, null when the
// transport made no list, or the list of segments, each with its payload length and network header
// set for this layer.
skbuff *ipv6_gso_segment(skbuff *skb, netdev_features_t features)
{
    skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EINVAL));
    skb_reset_network_header(skb);
    // The distance from the MAC header is kept rather than a pointer, because each segment is a
    // separate buffer and finds its own IPv6 header at the same distance.
    int nhoff = int(skb_network_header(skb) - skb_mac_header(skb));
    if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
        return segs;
    // A nonzero level means an outer header was already passed, and the features shrink to what
    // the device can do inside an encapsulation. This must be read before the level grows by 40
    // below, or it would be true for each packet.
    bool encap = SKB_GSO_CB(skb)->encap_level > 0;
    if (encap && skb->dev)
        features &= skb->dev->hw_enc_features;
    SKB_GSO_CB(skb)->encap_level += int(sizeof(ipv6hdr));
    u8 first = ipv6_hdr(skb)->nexthdr;
    skb_pull(skb, sizeof(ipv6hdr));
    segs = static_cast<skbuff *>(ERR_PTR(-EPROTONOSUPPORT));
    int proto = ipv6_gso_pull_exthdrs(skb, first);

    u32 type = skb_shinfo(skb)->gso_type;
    bool udpfrag;
    // Fragmentation offload is applied at a single IPv6 layer. In an IP-in-IP packet that is the
    // inner one, reached with encap set; otherwise the packet must have no encapsulation, so the
    // outer header of a UDP tunnel is not taken for a datagram to fragment.
    if (skb->encapsulation && (type & (SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6)))
        udpfrag = proto == IPPROTO_UDP && encap && (type & SKB_GSO_UDP);
    else
        udpfrag = proto == IPPROTO_UDP && !skb->encapsulation && (type & SKB_GSO_UDP);

    rcu_read_lock();
    const net_offload *ops = READ_ONCE(inet6_offload_table[proto]);
    if (ops && ops->gso_segment) {
        skb_reset_transport_header(skb);
        segs = ops->gso_segment(skb, features);
        // With no list the caller goes on with skb itself, so its network header is put back to
        // this layer's position, which deeper callbacks may have changed.
        if (!segs)
            skb->network_header = u16(skb->mac_header + nhoff);
    }
    rcu_read_unlock();
    if (IS_ERR_OR_NULL(segs))
        return segs;

    bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
    unsigned int offset = 0;
    for (skbuff *seg = segs; seg; seg = seg->next) {
        auto *ipv6h = reinterpret_cast<ipv6hdr *>(skb_mac_header(seg) + nhoff);
        unsigned int payload_len;
        if (gso_partial && skb_is_gso(seg))
            payload_len = unsigned(skb_shinfo(seg)->gso_size + SKB_GSO_CB(seg)->mac_offset +
                                   (seg->head - reinterpret_cast<u8 *>(ipv6h + 1)));
        else
            payload_len = seg->len - unsigned(nhoff) - sizeof(ipv6hdr);
        ipv6h->payload_len = cpu_to_be16(u16(payload_len));
        seg->network_header = u16(reinterpret_cast<u8 *>(ipv6h) - seg->head);
        skb_reset_mac_len(seg);
        if (udpfrag) {
            u8 *prevhdr;
            int err = ip6_find_1stfragopt(seg, &prevhdr);
            if (err < 0) {
                kfree_skb_list(segs);
                return static_cast<skbuff *>(ERR_PTR(err));
            }
            auto *fptr = reinterpret_cast<frag_hdr *>(reinterpret_cast<u8 *>(ipv6h) + err);
            // The field holds the offset in 8-byte units above three low bits, so a byte offset
            // that is a multiple of 8 is stored unshifted and IP6_MF goes into the low bit. With
            // 1448 data bytes a segment the offsets run 0, 1448, 2896, and the last segment lacks
            // IP6_MF.
            fptr->frag_off = cpu_to_be16(u16(offset | (seg->next ? IP6_MF : 0)));
            offset += payload_len - sizeof(frag_hdr);
        }
        // The headers just set are saved as the inner ones, because the outer layer's pass over
        // the same list sets the network header again.
        if (encap)
            skb_reset_inner_headers(seg);
    }
    return segs;
}

list_head *ipv6_gro_receive(list_head *head, skbuff *skb)
{
    list_head *pp = nullptr;
    // The count starts at 1 so that an early exit asks for a flush. A payload length that
    // disagrees with the bytes present adds 1 and reaching the transport takes 1 off, leaving 0
    // for a mergeable packet and 1 for a padded or cut one.
    int flush = 1;
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(ipv6hdr);
    unsigned int nlen;
    int proto;
    const net_offload *ops;
    auto *iph = static_cast<const ipv6hdr *>(skb_gro_header(skb, hlen, off));
    if (!iph)
        goto out;
    skb_gro_set_network_offset(skb, off);
    flush += be16_to_cpu(iph->payload_len) != skb_gro_len(skb) - sizeof(ipv6hdr);
    proto = iph->nexthdr;
    ops = READ_ONCE(inet6_offload_table[proto]);
    nlen = sizeof(ipv6hdr);
    if (!ops || !ops->gro_receive) {
        // Step over the extension headers the table marks.
        for (;;) {
            if (proto != NEXTHDR_HOP) {
                const net_offload *x = READ_ONCE(inet6_offload_table[proto]);
                if (!x || !(x->flags & INET6_PROTO_GSO_EXTHDR))
                    break;
            }
            unsigned int at = off + nlen;
            // Two bytes are fetched first to learn the length, then the whole header. If either
            // fetch fails, proto still names this extension header, and the callback test after
            // the loop sends the packet out unmerged.
            auto *opth = static_cast<const u8 *>(skb_gro_header(skb, at + 2, at));
            if (!opth)
                break;
            unsigned int len = (unsigned(opth[1]) + 1) * 8;
            opth = static_cast<const u8 *>(skb_gro_header(skb, at + len, at));
            if (!opth)
                break;
            proto = opth[0];
            nlen += len;
        }
        // Fetching further headers can move where they are read from, so the pointer is taken
        // again, now covering all nlen bytes that the comparison below reads.
        iph = static_cast<const ipv6hdr *>(skb_gro_header(skb, off + nlen, off));
        ops = READ_ONCE(inet6_offload_table[proto]);
        if (!iph || !ops || !ops->gro_receive)
            goto out;
    }
    skb_gro_pull(skb, nlen);
    skb_set_transport_header(skb, int(skb_gro_offset(skb)));
    NAPI_GRO_CB(skb)->proto = u16(proto);
    flush--;
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        auto *iph2 = reinterpret_cast<const ipv6hdr *>(p->data + off);
        // Version and flow label must match; the traffic class is the transport's rule.
        u32 first_word = be32_to_cpu(be32{ip6_flowinfo_word(iph)}) ^ be32_to_cpu(be32{ip6_flowinfo_word(iph2)});
        // The mask drops the traffic class bits: 0x6b812345 against 0x60012345 differs by
        // 0x0b800000, which masks to 0, so the flow still matches. Payload length and hop limit
        // are not compared here.
        if ((first_word & 0xF00FFFFFu) || memcmp(&iph->saddr, &iph2->saddr, 16) ||
            memcmp(&iph->daddr, &iph2->daddr, 16) || iph->nexthdr != iph2->nexthdr ||
            (nlen > sizeof(ipv6hdr) && memcmp(iph + 1, iph2 + 1, nlen - sizeof(ipv6hdr))))
            NAPI_GRO_CB(p)->same_flow = 0;
    }
    NAPI_GRO_CB(skb)->flush |= u16(flush);
    skb_gro_postpull_rcsum(skb, iph, nlen);
    pp = call_gro_receive(ops->gro_receive, head, skb);
out:
    skb_gro_flush_final(skb, pp, flush);
    return pp;
}

int ipv6_gro_complete(skbuff *skb, int nhoff)
{
    // The tunnel callbacks below set this flag before calling, which is how this function knows
    // that its header is the inner one.
    if (skb->encapsulation) {
        skb->inner_protocol = cpu_to_be16(ETH_P_IPV6).raw;
        skb->inner_network_header = u16(skb->data - skb->head + nhoff);
    }
    auto *iph = reinterpret_cast<ipv6hdr *>(skb->data + nhoff);
    unsigned int payload_len = skb->len - unsigned(nhoff) - sizeof(ipv6hdr);
    // The field has 16 bits, so a merged payload of 70000 bytes is written as 0 instead of being
    // cut to 4464.
    iph->payload_len = cpu_to_be16(u16(payload_len > 65535 ? 0 : payload_len));
    rcu_read_lock();
    const net_offload *ops;
    int thoff = nhoff + int(sizeof(ipv6hdr) + ipv6_exthdrs_len(iph, &ops));
    int err = -ENOSYS;
    if (!WARN_ON(!ops || !ops->gro_complete))
        err = ops->gro_complete(skb, thoff);
    rcu_read_unlock();
    return err;
}

// ---- tunnel kinds ----

skbuff *sit_gso_segment(skbuff *skb, netdev_features_t features)
{
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    return ipv6_gso_segment(skb, features);
}

skbuff *ip6ip6_gso_segment(skbuff *skb, netdev_features_t features)
{
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    return ipv6_gso_segment(skb, features);
}

skbuff *ip4ip6_gso_segment(skbuff *skb, netdev_features_t features)
{
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    return inet_gso_segment(skb, features);
}

list_head *sit_ip6ip6_gro_receive(list_head *head, skbuff *skb)
{
    // One tunnel level per merge: a second one flushes.
    if (NAPI_GRO_CB(skb)->encap_mark) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    // The mark stays on the packet while the inner header is handled, so a further tunnel header
    // that leads back to these callbacks meets the test above.
    NAPI_GRO_CB(skb)->encap_mark = 1;
    return ipv6_gro_receive(head, skb);
}

list_head *ip4ip6_gro_receive(list_head *head, skbuff *skb)
{
    if (NAPI_GRO_CB(skb)->encap_mark) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    NAPI_GRO_CB(skb)->encap_mark = 1;
    return inet_gro_receive(head, skb);
}

int sit_gro_complete(skbuff *skb, int nhoff)
{
    // Both marks must be in place before the inner completion runs, since it records the inner
    // header offsets only for an encapsulated packet. The type names the outer protocol, IPv4
    // here, and is what sit_gso_segment later insists on.
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
    return ipv6_gro_complete(skb, nhoff);
}

int ip6ip6_gro_complete(skbuff *skb, int nhoff)
{
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
    return ipv6_gro_complete(skb, nhoff);
}

int ip4ip6_gro_complete(skbuff *skb, int nhoff)
{
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
    return inet_gro_complete(skb, nhoff);
}

// ---- start-up ----

static constinit offload_type_entry ipv6_packet_offload = {
    .type = cpu_to_be16(ETH_P_IPV6),
    .priority = 0,
    .gso_segment = ipv6_gso_segment,
    .gro_receive = ipv6_gro_receive,
    .gro_complete = ipv6_gro_complete,
    .list = {},
};

static constexpr net_offload sit_offload = {
    .gso_segment = sit_gso_segment,
    .gro_receive = sit_ip6ip6_gro_receive,
    .gro_complete = sit_gro_complete,
    .flags = 0,
};
static constexpr net_offload ip4ip6_offload = {
    .gso_segment = ip4ip6_gso_segment,
    .gro_receive = ip4ip6_gro_receive,
    .gro_complete = ip4ip6_gro_complete,
    .flags = 0,
};
// Receiving is shared with the IPv4-carried kind because the inner header is IPv6 in both;
// completion differs because the segmentation type follows the outer header.
static constexpr net_offload ip6ip6_offload = {
    .gso_segment = ip6ip6_gso_segment,
    .gro_receive = sit_ip6ip6_gro_receive,
    .gro_complete = ip6ip6_gro_complete,
    .flags = 0,
};
// A record with no callbacks and this flag tells the walks above to step over the header and look
// at the one behind it.
static constexpr net_offload rthdr_offload = {.gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr,
                                              .flags = INET6_PROTO_GSO_EXTHDR};
static constexpr net_offload dstopt_offload = {.gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr,
                                               .flags = INET6_PROTO_GSO_EXTHDR};
static constexpr net_offload hbh_offload = {.gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr,
                                            .flags = INET6_PROTO_GSO_EXTHDR};

// Registration is all or nothing: a failure removes the records added before it, in reverse order,
// and returns the error.
int ipv6_exthdrs_offload_init()
{
    int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
    if (ret)
        goto out_rt;
    ret = inet6_add_offload(&hbh_offload, NEXTHDR_HOP);
    if (ret)
        goto out_dstopts;
    return 0;
out_dstopts:
    inet6_del_offload(&dstopt_offload, NEXTHDR_DEST);
out_rt:
    inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
    return ret;
}

// A failed registration is logged or ignored and start-up goes on, so the result is 0 in each
// case; the affected protocol then has no offload.
int ipv6_offload_init()
{
    if (tcpv6_offload_init() < 0)
        pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
    if (ipv6_exthdrs_offload_init() < 0)
        pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);
    dev_add_offload(&ipv6_packet_offload);
    (void)inet_add_offload(&sit_offload, IPPROTO_IPV6);
    (void)inet6_add_offload(&ip6ip6_offload, IPPROTO_IPV6);
    (void)inet6_add_offload(&ip4ip6_offload, IPPROTO_NUM_IPIP);
    return 0;
}

} // namespace vorel
