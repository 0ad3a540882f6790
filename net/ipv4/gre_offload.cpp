// The GRE offload callbacks: segmentation sees through a GRE header to the packet it carries
// (and rebuilds the outer headers and the GRE checksum on every segment), and receive merging
// accepts GRE packets of one tunnel (same flags, protocol and key) with at most the checksum
// and key fields.  Registered for protocol 47 in the IPv4 and IPv6 offload tables.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/inet_offload.h>
#include <vorel/ipv6_sock.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>

namespace vorel {

namespace {

// The GRE base header: flags and version, then the carried protocol.
struct gre_base_hdr {
    be16 flags;
    be16 protocol;
};
static_assert(sizeof(gre_base_hdr) == 4);
constexpr u16 GRE_CSUM = 0x8000, GRE_KEY = 0x2000;
constexpr unsigned int GRE_HEADER_SECTION = 4;

unsigned int gre_hdr_len(be16 flags)
{
    unsigned int len = sizeof(gre_base_hdr);
    if (flags & cpu_to_be16(GRE_KEY))
        len += GRE_HEADER_SECTION;
    if (flags & cpu_to_be16(GRE_CSUM))
        len += GRE_HEADER_SECTION;
    return len;
}

// The key word of a header (behind the checksum section when there is one).
u32 gre_key(const gre_base_hdr *greh)
{
    const u8 *p = reinterpret_cast<const u8 *>(greh + 1);
    if (greh->flags & cpu_to_be16(GRE_CSUM))
        p += GRE_HEADER_SECTION;
    u32 k;
    __builtin_memcpy(&k, p, 4);
    return k;
}

} // namespace

skbuff *gre_gso_segment(skbuff *skb, netdev_features_t features)
{
    skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EINVAL));
    int tnl_hlen = int(skb->inner_mac_header) - int(skb->transport_header);
    u16 mac_offset = skb->mac_header;
    be16 protocol = skb->protocol;
    u16 mac_len = skb->mac_len;
    if (!skb->encapsulation)
        return segs;
    if (tnl_hlen < int(sizeof(gre_base_hdr)) || !pskb_may_pull(skb, unsigned(tnl_hlen)))
        return segs;

    skb->encapsulation = 0;
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_pull(skb, unsigned(tnl_hlen));
    skb_reset_mac_header(skb);
    skb->network_header = skb->inner_network_header;
    skb->mac_len = u16(skb->inner_network_header - skb->mac_header);
    skb->protocol = be16{skb->inner_protocol};

    bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_GRE_CSUM;
    skb->encap_hdr_csum = need_csum;
    netdev_features_t devf = skb->dev ? skb->dev->features : 0;
    features &= skb->dev ? skb->dev->hw_enc_features : 0;
    if (need_csum)
        features &= ~NETIF_F_SCTP_CRC;
    bool offload_csum = need_csum && (devf & NETIF_F_HW_CSUM);

    segs = skb_mac_gso_segment(skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        skb_gso_error_unwind(skb, protocol, tnl_hlen, mac_offset, mac_len);
        return segs;
    }

    bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
    int outer_hlen = int(skb->mac_header) - int(mac_offset);
    int gre_offset = outer_hlen - tnl_hlen;
    for (skbuff *seg = segs; seg; seg = seg->next) {
        if (seg->ip_summed == CHECKSUM_PARTIAL) {
            skb_reset_inner_headers(seg);
            seg->encapsulation = 1;
        }
        seg->mac_len = mac_len;
        seg->protocol = protocol;
        skb_push(seg, unsigned(outer_hlen));
        skb_reset_mac_header(seg);
        skb_set_network_header(seg, mac_len);
        skb_set_transport_header(seg, gre_offset);
        if (!need_csum)
            continue;
        auto *pcsum = reinterpret_cast<be16 *>(skb_transport_header(seg) + sizeof(gre_base_hdr));
        if (gso_partial && skb_is_gso(seg)) {
            // The partial sum covers the real size; the headers describe one segment.
            unsigned int adj = seg->len + skb_headroom(seg) - unsigned(SKB_GSO_CB(seg)->mac_offset) - skb_shinfo(seg)->gso_size;
            pcsum[0] = cpu_to_be16(u16(~csum_fold(adj)));
        } else {
            pcsum[0] = be16{0};
        }
        pcsum[1] = be16{0};
        if (seg->encapsulation || !offload_csum) {
            pcsum[0] = cpu_to_be16(gso_make_checksum(seg, 0));
        } else {
            seg->ip_summed = CHECKSUM_PARTIAL;
            seg->csum_start = seg->transport_header;
            seg->csum_offset = sizeof(gre_base_hdr);
        }
    }
    return segs;
}

list_head *gre_gro_receive(list_head *head, skbuff *skb)
{
    list_head *pp = nullptr;
    int flush = 1;
    unsigned int off, hlen, grehlen;
    const gre_base_hdr *greh;
    offload_type_entry *ptype;

    // One GRE level per merge.
    if (NAPI_GRO_CB(skb)->encap_mark)
        goto out;
    NAPI_GRO_CB(skb)->encap_mark = 1;
    off = skb_gro_offset(skb);
    hlen = off + sizeof(gre_base_hdr);
    greh = static_cast<const gre_base_hdr *>(skb_gro_header(skb, hlen, off));
    if (!greh)
        goto out;
    // Version 0 with at most the checksum and key flags: a sequence number (or routing) could
    // not be segmented again.
    if (greh->flags & ~cpu_to_be16(GRE_KEY | GRE_CSUM))
        goto out;
    // Behind a UDP carrier the GRE header's place is not tracked: no checksum.
    if ((greh->flags & cpu_to_be16(GRE_CSUM)) && NAPI_GRO_CB(skb)->is_udp_carry)
        goto out;
    ptype = gro_find_receive_by_type(greh->protocol);
    if (!ptype)
        goto out;
    grehlen = gre_hdr_len(greh->flags);
    hlen = off + grehlen;
    if (!skb_gro_may_pull(skb, hlen)) {
        greh = static_cast<const gre_base_hdr *>(skb_gro_header_slow(skb, hlen, off));
        if (!greh)
            goto out;
    }
    if ((greh->flags & cpu_to_be16(GRE_CSUM)) && !NAPI_GRO_CB(skb)->flush) {
        if (skb_gro_checksum_validate(skb, false, 1, 0))
            goto out;
        if (NAPI_GRO_CB(skb)->csum_cnt == 0 && !NAPI_GRO_CB(skb)->csum_valid) {
            NAPI_GRO_CB(skb)->csum = ~wsum(0);
            NAPI_GRO_CB(skb)->csum_valid = 1;
        }
    }
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        auto *greh2 = reinterpret_cast<const gre_base_hdr *>(p->data + off);
        if (greh2->flags != greh->flags || greh2->protocol != greh->protocol ||
            ((greh->flags & cpu_to_be16(GRE_KEY)) && gre_key(greh2) != gre_key(greh)))
            NAPI_GRO_CB(p)->same_flow = 0;
    }
    skb_gro_pull(skb, grehlen);
    skb_gro_postpull_rcsum(skb, greh, grehlen);
    pp = call_gro_receive(ptype->gro_receive, head, skb);
    flush = 0;
out:
    skb_gro_flush_final(skb, pp, flush);
    return pp;
}

int gre_gro_complete(skbuff *skb, int nhoff)
{
    auto *greh = reinterpret_cast<const gre_base_hdr *>(skb->data + nhoff);
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
    unsigned int grehlen = gre_hdr_len(greh->flags);
    int err = -ENOENT;
    if (offload_type_entry *ptype = gro_find_complete_by_type(greh->protocol))
        err = ptype->gro_complete(skb, nhoff + int(grehlen));
    skb->inner_mac_header = u16(skb->data - skb->head + nhoff + int(grehlen));
    return err;
}

static constexpr net_offload gre_offload = {
    .gso_segment = gre_gso_segment,
    .gro_receive = gre_gro_receive,
    .gro_complete = gre_gro_complete,
    .flags = 0,
};

int gre_offload_init()
{
    int err = inet_add_offload(&gre_offload, IPPROTO_NUM_GRE);
    if (err)
        return err;
    err = inet6_add_offload(&gre_offload, IPPROTO_NUM_GRE);
    if (err)
        inet_del_offload(&gre_offload, IPPROTO_NUM_GRE);
    return err;
}
device_initcall(gre_offload_init);

} // namespace vorel
