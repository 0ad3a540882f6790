// Ethernet devices: their defaults, header operations, frame classification, address checks and
// changes, and the MAC address sources (device tree, firmware properties, non-volatile memory).
#pragma once

#include <uapi/vorel/if_ether.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>

namespace vorel {

struct device_node;
struct fwnode_handle;

inline bool is_zero_ether_addr(const u8 *addr) { return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]); }
inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
inline bool is_broadcast_ether_addr(const u8 *addr) { return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff; }
inline bool is_unicast_ether_addr(const u8 *addr) { return !is_multicast_ether_addr(addr); }
inline bool is_valid_ether_addr(const u8 *addr) { return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr); }
inline bool ether_addr_equal(const u8 *a, const u8 *b) { return !memcmp(a, b, ETH_ALEN); }
inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ALEN); }
inline void eth_hw_addr_set(net_device *dev, const u8 *addr) { dev_addr_mod(dev, 0, addr, ETH_ALEN); }

// The Ethernet header on the wire.
struct ethhdr {
    u8 h_dest[ETH_ALEN];
    u8 h_source[ETH_ALEN];
    be16 h_proto;
} __attribute__((packed));
static_assert(sizeof(ethhdr) == ETH_HLEN);
inline ethhdr *eth_hdr(const skbuff *skb) { return reinterpret_cast<ethhdr *>(skb_mac_header(skb)); }

extern const header_ops eth_header_ops;

void ether_setup(net_device *dev);
net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
inline net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }
be16 eth_type_trans(skbuff *skb, net_device *dev);
int eth_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len);
int eth_header_parse(const skbuff *skb, unsigned char *haddr);
be16 eth_header_parse_protocol(const skbuff *skb);
int eth_header_cache(const neighbour *neigh, hh_cache *hh, be16 type);
void eth_header_cache_update(hh_cache *hh, const net_device *dev, const unsigned char *haddr);
int eth_prepare_mac_addr_change(net_device *dev, void *p);
void eth_commit_mac_addr_change(net_device *dev, void *p);
int eth_mac_addr(net_device *dev, void *p);
int eth_validate_addr(net_device *dev);
u32 eth_get_headlen(const net_device *dev, const void *data, u32 len);
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);

// MAC address sources: 0 and the address in addr, or an error (addr untouched).
int of_get_phy_mode(device_node *np, int *interface);
int of_get_mac_address(device_node *np, u8 *addr);
int of_get_ethdev_address(device_node *np, net_device *dev);
int fwnode_get_mac_address(fwnode_handle *fwnode, u8 *addr);
int device_get_mac_address(device *dev, u8 *addr);
int device_get_ethdev_address(device *dev, net_device *netdev);
int nvmem_get_mac_address(device *dev, u8 *addrbuf);
int eth_platform_get_mac_address(device *dev, u8 *mac_addr);
int platform_get_ethdev_address(device *dev, net_device *netdev);
unsigned char *arch_get_platform_mac_address();

} // namespace vorel
