// Software segmentation: the registry of link-layer offload entries, kept in ascending priority
// and read under RCU, and the entry that prepares a GSO packet, hands it to the entry of its
// ethertype and restores it; with the length checks output paths use to see whether every
// segment of a GSO packet fits.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gro.h>
#include <vorel/gso.h>
#include <vorel/inet_offload.h>
#include <vorel/netdevice.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>

namespace vorel {

constinit list_head offload_base = LIST_HEAD_INIT(offload_base);

void dev_add_offload(offload_type_entry *po)
{
    preempt_disable();
    list_head *pos = &offload_base;
    for (offload_type_entry *elem : list_entries(&offload_base, &offload_type_entry::list)) {
        if (po->priority < elem->priority)
            break;
        pos = &elem->list;
    }
    list_add_rcu(&po->list, pos);
    gro_offload_cache_reset();
    preempt_enable();
}

void dev_remove_offload(offload_type_entry *po)
{
    bool found = false;
    preempt_disable();
    for (offload_type_entry *elem : list_entries(&offload_base, &offload_type_entry::list)) {
        if (elem == po) {
            list_del_rcu(&po->list);
            gro_offload_cache_reset();
            found = true;
            break;
        }
    }
    preempt_enable();
    if (!found)
        pr_warn("dev_remove_offload: %p not found\n", static_cast<void *>(po));
    synchronize_net();
    // A reader that found the entry before it left the list may have cached it after the
    // first reset; once every reader is done, empty the cache again.
    gro_offload_cache_reset();
}

// The checksum still needs work: on transmit unless unnecessary or partial, on receive when none.
static bool skb_needs_check(const skbuff *skb, bool tx_path)
{
    if (tx_path)
        return skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY;
    return skb->ip_summed == CHECKSUM_NONE;
}

static bool skb_gso_ok(const skbuff *skb, netdev_features_t features)
{
    u32 type = skb_shinfo(skb)->gso_type;
    netdev_features_t need = skb_gso_features_needed(type);
    if ((features & need) != need)
        return false;
    return !skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST);
}

static skbuff *offload_segment(skbuff *skb, netdev_features_t features, be16 type)
{
    skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EPROTONOSUPPORT));
    rcu_read_lock();
    for (offload_type_entry *ptype : list_entries_rcu(&offload_base, &offload_type_entry::list)) {
        if (ptype->type == type && ptype->gso_segment) {
            segs = ptype->gso_segment(skb, features);
            break;
        }
    }
    rcu_read_unlock();
    return segs;
}

skbuff *skb_eth_gso_segment(skbuff *skb, netdev_features_t features, be16 type)
{
    return offload_segment(skb, features, type);
}

skbuff *skb_mac_gso_segment(skbuff *skb, netdev_features_t features)
{
    int vlan_depth = skb->mac_len;
    be16 type = skb_network_protocol(skb, &vlan_depth);
    if (unlikely(type == be16{}))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    // The link header must be linear; a packet whose header runs into its pages is refused
    // rather than cut.
    if (!pskb_may_pull(skb, unsigned(vlan_depth)))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    skb_pull(skb, unsigned(vlan_depth));
    skbuff *segs = offload_segment(skb, features, type);
    skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
    return segs;
}

skbuff *__skb_gso_segment(skbuff *skb, netdev_features_t features, bool tx_path)
{
    if (unlikely(skb_needs_check(skb, tx_path)) && skb_header_cloned(skb)) {
        int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
        if (err)
            return static_cast<skbuff *>(ERR_PTR(err));
    }
    if (features & NETIF_F_GSO_PARTIAL) {
        netdev_features_t partial = features | NETIF_F_GSO_ROBUST;
        if (skb->dev)
            partial |= skb->dev->features & skb->dev->gso_partial_features;
        if (!skb_gso_ok(skb, partial))
            features &= ~NETIF_F_GSO_PARTIAL;
    }
    SKB_GSO_CB(skb)->mac_offset = int(skb_headroom(skb));
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_reset_mac_header(skb);
    skb->mac_len = skb->network_header == SKB_HEADER_UNSET ? 0 : u16(skb->network_header - skb->mac_header);

    skbuff *segs = skb_mac_gso_segment(skb, features);
    if (segs != skb && !IS_ERR_OR_NULL(segs) && unlikely(skb_needs_check(skb, tx_path)))
        skb_warn_bad_offload(skb);
    return segs;
}

// ---- segment lengths ----------------------------------------------------------------------------

static unsigned int tcp_hdrlen_at(const skbuff *skb, u16 th)
{
    return (skb->head[th + 12] >> 4) * 4u;
}

unsigned int skb_gso_transport_seglen(const skbuff *skb)
{
    const skbuff_shared_info *shinfo = skb_shinfo(skb);
    unsigned int thlen = 0;
    if (skb->encapsulation) {
        thlen = unsigned(skb->inner_transport_header - skb->transport_header);
        if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
            thlen += tcp_hdrlen_at(skb, skb->inner_transport_header);
    } else if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
        thlen = tcp_hdrlen_at(skb, skb->transport_header);
    } else if (shinfo->gso_type & SKB_GSO_SCTP) {
        thlen = 12;
    } else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
        thlen = 8;
    }
    return thlen + shinfo->gso_size;
}

static bool skb_gso_size_check(const skbuff *skb, unsigned int seg_len, unsigned int max_len)
{
    const skbuff_shared_info *shinfo = skb_shinfo(skb);
    if (shinfo->gso_size != GSO_BY_FRAGS)
        return seg_len <= max_len;
    // By fragments: each fragment-list member is one segment behind the same headers.
    unsigned int hdr_len = seg_len - GSO_BY_FRAGS;
    for (const skbuff *iter = shinfo->frag_list; iter; iter = iter->next)
        if (hdr_len + skb_headlen(iter) > max_len)
            return false;
    return true;
}

bool skb_gso_validate_network_len(const skbuff *skb, unsigned int mtu)
{
    unsigned int len = skb_gso_transport_seglen(skb) + unsigned(skb->transport_header - skb->network_header);
    return skb_gso_size_check(skb, len, mtu);
}

bool skb_gso_validate_mac_len(const skbuff *skb, unsigned int len)
{
    unsigned int l = skb_gso_transport_seglen(skb) + unsigned(skb->transport_header - skb->mac_header);
    return skb_gso_size_check(skb, l, len);
}

// ---- software checksums of segments ----

sum16 gso_make_checksum(skbuff *skb, wsum res)
{
    u8 *csum_start = skb_transport_header(skb);
    int plen = int((skb->head + SKB_GSO_CB(skb)->csum_start) - csum_start);
    wsum partial = SKB_GSO_CB(skb)->csum;
    SKB_GSO_CB(skb)->csum = res;
    SKB_GSO_CB(skb)->csum_start = u16(csum_start - skb->head);
    return csum_fold(csum_partial(csum_start, plen, partial));
}

} // namespace vorel
