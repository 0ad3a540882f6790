// Software segmentation: the segmentation-type bits of a packet, the registry of link-layer
// offload entries (one per ethertype, in ascending priority) and the entry that splits a large
// packet into wire-sized segments through them, with the length checks output paths use.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/list.h>
#include <vorel/netdev_features.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

// Segmentation types (gso_type); type bit n needs feature bit 16 + n for n up to 19.
constexpr u32 SKB_GSO_TCPV4 = 1u << 0, SKB_GSO_DODGY = 1u << 1, SKB_GSO_TCP_ECN = 1u << 2,
              SKB_GSO_TCP_FIXEDID = 1u << 3, SKB_GSO_TCPV6 = 1u << 4, SKB_GSO_GRE = 1u << 6,
              SKB_GSO_PARTIAL = 1u << 12, SKB_GSO_SCTP = 1u << 14, SKB_GSO_UDP_L4 = 1u << 17,
              SKB_GSO_FRAGLIST = 1u << 18;
// The tunnel, fragmentation and identification types of the Internet offloads.
constexpr u32 SKB_GSO_GRE_CSUM = 1u << 7, SKB_GSO_IPXIP4 = 1u << 8, SKB_GSO_IPXIP6 = 1u << 9,
              SKB_GSO_UDP_TUNNEL = 1u << 10, SKB_GSO_UDP_TUNNEL_CSUM = 1u << 11,
              SKB_GSO_TUNNEL_REMCSUM = 1u << 13, SKB_GSO_UDP = 1u << 16, SKB_GSO_TCP_ACCECN = 1u << 19,
              SKB_GSO_TCP_FIXEDID_OUTER = 1u << 30, SKB_GSO_TCP_FIXEDID_INNER = 1u << 31;
// The tunnel types a tunnel header removal clears.
constexpr u32 SKB_GSO_TUNNEL_TYPES = 0xfc0;
// A segmentation size that splits by fragment-list member.
constexpr u16 GSO_BY_FRAGS = 0xffff;

inline bool skb_is_gso(const skbuff *skb) { return skb_shinfo(skb)->gso_size != 0; }
inline netdev_features_t skb_gso_features_needed(u32 gso_type)
{
    return netdev_features_t(gso_type & ((1u << 20) - 1)) << NETIF_F_GSO_SHIFT;
}

// The segmentation part of the control buffer, set while a packet is segmented (after the
// queueing layer's part).
struct skb_gso_cb {
    int mac_offset; // partial segmentation: the offset of the data instead
    int encap_level;
    // Software segmentation without a checksumming device: the payload's running sum and
    // where the checksum starts.
    wsum csum;
    u16 csum_start;
};
static_assert(32 + sizeof(skb_gso_cb) <= sizeof(skbuff::cb));
constexpr size_t SKB_GSO_CB_OFFSET = 32;
inline skb_gso_cb *SKB_GSO_CB(skbuff *skb) { return reinterpret_cast<skb_gso_cb *>(skb->cb + SKB_GSO_CB_OFFSET); }

// One link-layer protocol's offload callbacks (a static record owned by its registrant).
struct offload_type_entry {
    be16 type;     // the ethertype, compared as stored
    u16 priority;  // lower first
    skbuff *(*gso_segment)(skbuff *skb, netdev_features_t features);
    list_head *(*gro_receive)(list_head *head, skbuff *skb);
    int (*gro_complete)(skbuff *skb, int nhoff);
    list_head list;
};
// Inserts before the first entry of strictly greater priority.
void dev_add_offload(offload_type_entry *po);
// Unlinks (a warning when absent) and waits for readers.
void dev_remove_offload(offload_type_entry *po);
// The offload list (RCU readers).
extern list_head offload_base;

skbuff *__skb_gso_segment(skbuff *skb, netdev_features_t features, bool tx_path);
inline skbuff *skb_gso_segment(skbuff *skb, netdev_features_t features) { return __skb_gso_segment(skb, features, true); }
skbuff *skb_mac_gso_segment(skbuff *skb, netdev_features_t features);
skbuff *skb_eth_gso_segment(skbuff *skb, netdev_features_t features, be16 type);
bool skb_gso_validate_network_len(const skbuff *skb, unsigned int mtu);
bool skb_gso_validate_mac_len(const skbuff *skb, unsigned int len);
unsigned int skb_gso_transport_seglen(const skbuff *skb);

// Transmit validation (net/core/dev_validate.cpp).
struct net_device;
skbuff *validate_xmit_skb(skbuff *skb, net_device *dev);
skbuff *validate_xmit_skb_list(skbuff *skb, net_device *dev, bool *again);
netdev_features_t netif_skb_features(skbuff *skb);
int skb_csum_hwoffload_help(skbuff *skb, netdev_features_t features);
be16 skb_network_protocol(skbuff *skb, int *depth);
void skb_warn_bad_offload(const skbuff *skb);
netdev_features_t passthru_features_check(skbuff *skb, net_device *dev, netdev_features_t features);

} // namespace vorel
