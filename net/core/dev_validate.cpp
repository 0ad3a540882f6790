// Transmit validation: before a packet reaches its driver, the offload features the device can
// apply to this very packet are worked out, and what the device cannot do is done in software:
// segmenting GSO packets, writing an out-of-band VLAN tag into the data, linearizing and
// completing partial checksums.  A packet that cannot be made ready is freed and counted as a
// transmit drop of the device.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gso.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

constexpr unsigned int VLAN_HLEN = 4, VLAN_ETH_HLEN = 18, VLAN_MAX_DEPTH = 8;
constexpr unsigned int IPV6_HDR_LEN = 40;
constexpr netdev_features_t NETIF_F_FCOE_CRC = netdev_feature(36);
// What a double-tagged packet keeps on a device without its own check.
constexpr netdev_features_t VLAN_MULTI_FEATURES = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
                                                  NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;

static bool eth_type_vlan(be16 type)
{
    u16 t = be16_to_cpu(type);
    return t == ETH_P_8021Q || t == ETH_P_8021AD;
}
static bool skb_vlan_tag_present(const skbuff *skb) { return skb->vlan_all != 0; }
static u16 rd_be16(const u8 *p) { return u16(p[0] << 8 | p[1]); }

// The protocol behind in-band VLAN tags starting from type, with the link-header depth.
static be16 vlan_get_protocol_and_depth(skbuff *skb, be16 type, int *depth)
{
    unsigned int vlan_depth = skb->mac_len, parse_depth = VLAN_MAX_DEPTH;
    if (eth_type_vlan(type)) {
        if (vlan_depth) {
            if (WARN_ON(vlan_depth < VLAN_HLEN))
                return be16{};
            vlan_depth -= VLAN_HLEN;
        } else {
            vlan_depth = ETH_HLEN;
        }
        do {
            if (!pskb_may_pull(skb, vlan_depth + VLAN_HLEN))
                return be16{};
            type = cpu_to_be16(rd_be16(skb->data + vlan_depth + 2));
            vlan_depth += VLAN_HLEN;
        } while (eth_type_vlan(type) && parse_depth--);
    }
    if (depth)
        *depth = int(vlan_depth);
    return type;
}

be16 skb_network_protocol(skbuff *skb, int *depth)
{
    be16 type = skb->protocol;
    if (be16_to_cpu(type) == ETH_P_TEB) {
        if (!pskb_may_pull(skb, ETH_HLEN))
            return be16{};
        type = cpu_to_be16(rd_be16(skb->data + 12));
    }
    return vlan_get_protocol_and_depth(skb, type, depth);
}

static u16 vlan_get_protocol(skbuff *skb) { return be16_to_cpu(vlan_get_protocol_and_depth(skb, skb->protocol, nullptr)); }

void skb_warn_bad_offload(const skbuff *skb)
{
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (!__ratelimit(&rs))
        return;
    const net_device *dev = skb->dev;
    const char *name = dev ? dev->name : "";
    skb_dump(KERN_WARNING, skb, false);
    WARN(1, "%s: caps=(0x%016llx, 0x%016llx)\n", name,
         static_cast<unsigned long long>(dev ? dev->features : 0),
         static_cast<unsigned long long>(skb->sk ? skb->sk->sk_route_caps : 0));
}

netdev_features_t passthru_features_check(skbuff *, net_device *, netdev_features_t features) { return features; }

// ---- the features of one packet ----------------------------------------------------------------

// When exactly one side can checksum anything, it counts as able to checksum IPv4 and IPv6.
static netdev_features_t netdev_intersect_features(netdev_features_t f1, netdev_features_t f2)
{
    if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
        if (f1 & NETIF_F_HW_CSUM)
            f1 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
        else
            f2 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    }
    return f1 & f2;
}

static bool skb_vlan_tagged(const skbuff *skb) { return skb_vlan_tag_present(skb) || eth_type_vlan(skb->protocol); }

// Two VLAN levels: an out-of-band tag over an in-band one, or two in-band tags.
static bool skb_vlan_tagged_multi(skbuff *skb)
{
    be16 protocol = skb->protocol;
    if (!skb_vlan_tag_present(skb)) {
        if (!eth_type_vlan(protocol))
            return false;
        if (!pskb_may_pull(skb, VLAN_ETH_HLEN))
            return false;
        protocol = cpu_to_be16(rd_be16(skb->data + 16));
    }
    return eth_type_vlan(protocol);
}

static netdev_features_t dflt_features_check(skbuff *skb, net_device *, netdev_features_t features)
{
    if (skb_vlan_tagged_multi(skb))
        features &= VLAN_MULTI_FEATURES;
    return features;
}

static unsigned int netif_get_gso_max_size(const net_device *dev, const skbuff *skb)
{
    if (be16_to_cpu(skb->protocol) == ETH_P_IPV6)
        return READ_ONCE(dev->gso_max_size);
    return READ_ONCE(dev->gso_ipv4_max_size);
}

// The IPv4 header's don't-fragment bit (inner header when encapsulated); unreadable: clear.
static bool ipv4_df_set(const skbuff *skb)
{
    int off = int((skb->encapsulation ? skb->inner_network_header : skb->network_header)) - int(skb_headroom(skb));
    u8 frag[2];
    const u8 *p = static_cast<const u8 *>(skb_header_pointer(skb, off + 6, 2, frag));
    return p && (p[0] & 0x40);
}

static netdev_features_t gso_features_check(skbuff *skb, net_device *dev, netdev_features_t features)
{
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    if (shinfo->gso_segs > READ_ONCE(dev->gso_max_segs))
        return features & ~NETIF_F_GSO_MASK;
    if (unlikely(skb->len >= netif_get_gso_max_size(dev, skb)))
        return features & ~NETIF_F_GSO_MASK;
    if (!shinfo->gso_type) {
        skb_warn_bad_offload(skb);
        return features & ~NETIF_F_GSO_MASK;
    }
    if (!(shinfo->gso_type & SKB_GSO_PARTIAL))
        features &= ~dev->gso_partial_features;
    if ((shinfo->gso_type & SKB_GSO_TCPV4) && !ipv4_df_set(skb))
        features &= ~dev->id_mangling_features;
    if (features & NETIF_F_IPV6_CSUM) {
        bool ext = false;
        if (!skb->encapsulation) {
            if (((shinfo->gso_type & SKB_GSO_TCPV6) ||
                 ((shinfo->gso_type & SKB_GSO_UDP_L4) && vlan_get_protocol(skb) == ETH_P_IPV6)) &&
                skb_transport_header_was_set(skb) && skb->transport_header - skb->network_header != IPV6_HDR_LEN)
                ext = true;
        } else if (!skb->inner_network_header) {
            ext = true;
        } else if ((shinfo->gso_type & SKB_GSO_TCPV6) ||
                   ((shinfo->gso_type & SKB_GSO_UDP_L4) && (skb->head[skb->inner_network_header] >> 4) == 6)) {
            ext = skb->inner_transport_header - skb->inner_network_header != IPV6_HDR_LEN;
        }
        if (ext)
            features &= ~(NETIF_F_IPV6_CSUM | NETIF_F_TSO6 | NETIF_F_GSO_UDP_L4);
    }
    return features;
}

static bool can_checksum_protocol(netdev_features_t features, u16 protocol)
{
    if (protocol == ETH_P_FCOE)
        return features & NETIF_F_FCOE_CRC;
    if (features & NETIF_F_HW_CSUM)
        return true;
    switch (protocol) {
    case ETH_P_IP:
        return features & NETIF_F_IP_CSUM;
    case ETH_P_IPV6:
        return features & NETIF_F_IPV6_CSUM;
    default:
        return false;
    }
}

static netdev_features_t harmonize_features(skbuff *skb, netdev_features_t features)
{
    u16 type = be16_to_cpu(skb_network_protocol(skb, nullptr));
    if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, type))
        features &= ~(NETIF_F_CSUM_MASK | NETIF_F_GSO_MASK);
    return features;
}

netdev_features_t netif_skb_features(skbuff *skb)
{
    net_device *dev = skb->dev;
    netdev_features_t features = dev->features;
    if (skb_is_gso(skb))
        features = gso_features_check(skb, dev, features);
    if (skb->encapsulation)
        features &= dev->hw_enc_features;
    if (skb_vlan_tagged(skb))
        features = netdev_intersect_features(features,
                                             dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
    if (dev->ops && dev->ops->ndo_features_check)
        features &= dev->ops->ndo_features_check(skb, dev, features);
    else
        features &= dflt_features_check(skb, dev, features);
    return harmonize_features(skb, features);
}

// ---- making the packet ready -----------------------------------------------------------------

// Writes the out-of-band tag into the data after the two addresses: the packet, or none after
// freeing it.
static skbuff *vlan_insert_tag_inside(skbuff *skb)
{
    unsigned int meta_len = skb_shinfo(skb)->meta_len;
    if (__skb_cow(skb, meta_len + VLAN_HLEN, skb_header_cloned(skb))) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return nullptr;
    }
    skb_push(skb, VLAN_HLEN);
    if (meta_len)
        memmove(skb->data - meta_len, skb->data + VLAN_HLEN - meta_len, meta_len);
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
    if (skb_mac_header_was_set(skb))
        skb->mac_header -= VLAN_HLEN;
    u16 proto = be16_to_cpu(skb->vlan_proto), tci = skb->vlan_tci;
    u8 *tag = skb->data + 2 * ETH_ALEN;
    tag[0] = u8(proto >> 8);
    tag[1] = u8(proto);
    tag[2] = u8(tci >> 8);
    tag[3] = u8(tci);
    skb->protocol = skb->vlan_proto;
    skb->vlan_all = 0;
    return skb;
}

static skbuff *validate_xmit_vlan(skbuff *skb, netdev_features_t features)
{
    if (!skb_vlan_tag_present(skb))
        return skb;
    u16 proto = be16_to_cpu(skb->vlan_proto);
    bool hw = (proto == ETH_P_8021Q && (features & NETIF_F_HW_VLAN_CTAG_TX)) ||
              (proto == ETH_P_8021AD && (features & NETIF_F_HW_VLAN_STAG_TX));
    return hw ? skb : vlan_insert_tag_inside(skb);
}

static bool net_gso_ok(netdev_features_t features, u32 gso_type)
{
    netdev_features_t feature = skb_gso_features_needed(gso_type);
    if (gso_type & (1u << 30 | 1u << 31))
        feature |= NETIF_F_TSO_MANGLEID;
    return (features & feature) == feature;
}

static bool netif_needs_gso(const skbuff *skb, netdev_features_t features)
{
    if (!skb_is_gso(skb))
        return false;
    bool ok = net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
              (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
    return !ok || (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY);
}

// (socket-buffer segmentation) skb_needs_linearize is the socket-buffer layer's, in skbuff.h.

int skb_csum_hwoffload_help(skbuff *skb, netdev_features_t features)
{
    if (features & NETIF_F_HW_CSUM)
        return 0;
    if (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) {
        if (vlan_get_protocol(skb) == ETH_P_IPV6 && skb->transport_header - skb->network_header != IPV6_HDR_LEN)
            return skb_checksum_help(skb);
        if (skb->csum_offset == 6 || skb->csum_offset == 16)
            return 0;
    }
    return skb_checksum_help(skb);
}

skbuff *validate_xmit_skb(skbuff *skb, net_device *dev)
{
    // No device here sends from memory the processor cannot read.
    if (unlikely(skb->unreadable))
        goto out_kfree_skb;
    {
        netdev_features_t features = netif_skb_features(skb);
        skb = validate_xmit_vlan(skb, features);
        if (unlikely(!skb))
            goto out_null;
        if (netif_needs_gso(skb, features)) {
            skbuff *segs = skb_gso_segment(skb, features);
            if (IS_ERR(segs))
                goto out_kfree_skb;
            if (segs && segs != skb) {
                consume_skb(skb);
                skb = segs;
            }
        } else {
            if (skb_needs_linearize(skb, features) && __skb_linearize(skb))
                goto out_kfree_skb;
            if (skb->ip_summed == CHECKSUM_PARTIAL) {
                u16 start = skb->csum_start;
                if (skb->encapsulation)
                    skb->inner_transport_header = start;
                else
                    skb->transport_header = start;
                if (skb_csum_hwoffload_help(skb, features))
                    goto out_kfree_skb;
            }
        }
    }
    return skb;
out_kfree_skb:
    kfree_skb(skb);
out_null:
    dev_core_stats_tx_dropped_inc(dev);
    return nullptr;
}

skbuff *validate_xmit_skb_list(skbuff *skb, net_device *dev, bool *again)
{
    (void)again;
    skbuff *head = nullptr, *tail = nullptr;
    while (skb) {
        skbuff *next = skb->next;
        skb->next = nullptr;
        skb = validate_xmit_skb(skb, dev);
        if (skb) {
            if (!head)
                head = skb;
            else
                tail->next = skb;
            tail = skb;
            while (tail->next)
                tail = tail->next;
        }
        skb = next;
    }
    return head;
}

} // namespace vorel
