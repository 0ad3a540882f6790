// Network devices: the record the network device layer keeps for each interface.  It holds what
// the kernel library's helpers attach to a device so far: the interrupt-moderation profiles.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

// The receive-side scaling key: random bytes drawn when first needed.
extern u8 netdev_rss_key[256];
// Copies len bytes of the key (at most its size), drawing it first when needed.
void netdev_rss_key_fill(void *buffer, size_t len);

struct dim_irq_moder;

constexpr unsigned int IFNAMSIZ = 16;

// Offload feature bits of a device (a 64-bit set; the bits a sock's route capabilities use).
using netdev_features_t = u64;
constexpr netdev_features_t NETIF_F_SG = 1ull << 0;
constexpr netdev_features_t NETIF_F_HW_CSUM = 1ull << 3;
constexpr netdev_features_t NETIF_F_GSO = 1ull << 11;
constexpr unsigned int NETIF_F_GSO_SHIFT = 16;
// Every segmentation-offload bit (16 to 35).
constexpr netdev_features_t NETIF_F_GSO_MASK = ((1ull << 36) - 1) & ~((1ull << NETIF_F_GSO_SHIFT) - 1);
// Segmentation done in software when the device cannot: the TCP bits, SCTP, UDP, lists, ECN.
constexpr netdev_features_t NETIF_F_GSO_SOFTWARE = (1ull << 16) | (1ull << 18) | (1ull << 19) | (1ull << 20) |
                                                   (1ull << 30) | (1ull << 33) | (1ull << 34) | (1ull << 35);
constexpr unsigned int GSO_LEGACY_MAX_SIZE = 65536;

struct net_device {
    dim_irq_moder *irq_moder; // moderation profiles, or null
    char name[IFNAMSIZ];      // the interface name
    netdev_features_t features; // the active offload features
    unsigned int gso_max_size;      // largest segmentation-offload packet
    unsigned int gso_ipv4_max_size; // the same for IPv4
    u16 gso_max_segs;               // most segments per offload packet
    int ifindex;                    // the interface index
    u16 type;                       // the hardware type
    u16 needed_headroom;            // extra room the device wants in front of a packet
    u16 needed_tailroom;            // and after it
};

// Devices whose unregistration completes once RTNL is released (changed under RTNL).
extern list_head net_todo_list;
// Releases RTNL (through __rtnl_unlock), then completes the unregistrations queued while it was
// held.
void netdev_run_todo();

// A device's receive polling context.
struct napi_struct {
    net_device *dev;
};

struct skbuff;
// Frees a packet from any context: interrupt handlers and code with interrupts disabled too.
void dev_kfree_skb_any_reason(skbuff *skb, u32 reason);
// Reports a device whose receive checksum proved wrong (once per boot).
void netdev_rx_csum_fault(net_device *dev, skbuff *skb);

} // namespace vorel
