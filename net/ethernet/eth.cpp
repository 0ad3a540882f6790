// The Ethernet layer: the defaults of an Ethernet-like device, its link-layer header operations
// (build, parse, cache), the receive classification of frames, the address-change operations
// drivers plug into their operations table, the header length of a received frame, and the MAC
// address sources other than the device tree (firmware properties, non-volatile memory, the
// platform).  Nothing here reads past the frame it is given: a frame too short for its header is
// left unpulled and unclassified.
#include "eth_nvmem.h"

#include <uapi/vorel/if_arp.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/flow_dissector.h>
#include <vorel/fwnode.h>
#include <vorel/neighbour.h>
#include <vorel/nvmem-consumer.h>
#include <vorel/of.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <uapi/vorel/socket.h>

namespace vorel {

// Where the 14-byte header lies in a header cache: it ends at the first 16-byte boundary.
constexpr unsigned int ETH_HH_OFFSET = HH_DATA_MOD - ETH_HLEN;

// ---- header operations ----------------------------------------------------------------------

int eth_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len)
{
    auto *eth = reinterpret_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
    // The 802.3 and 802.2 pseudo-types carry the length on the wire.
    if (type != ETH_P_802_3 && type != ETH_P_802_2)
        eth->h_proto = cpu_to_be16(type);
    else
        eth->h_proto = cpu_to_be16(u16(len));
    memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    // Devices without address resolution send to the all-zero address.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth->h_dest, 0, ETH_ALEN);
        return ETH_HLEN;
    }
    // The neighbour layer fills the destination in once it is known.
    return -int(ETH_HLEN);
}

int eth_header_parse(const skbuff *skb, unsigned char *haddr)
{
    memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
    return ETH_ALEN;
}

be16 eth_header_parse_protocol(const skbuff *skb) { return eth_hdr(skb)->h_proto; }

int eth_header_cache(const neighbour *neigh, hh_cache *hh, be16 type)
{
    // Raw 802.3 frames carry their length: no fixed header to cache.
    if (type == cpu_to_be16(ETH_P_802_3))
        return -1;
    auto *eth = reinterpret_cast<ethhdr *>(hh->hh_data + ETH_HH_OFFSET);
    eth->h_proto = type;
    memcpy(eth->h_source, neigh->dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
    // Readers check the length before they copy the header.
    smp_wmb();
    WRITE_ONCE(hh->hh_len, ETH_HLEN);
    return 0;
}

void eth_header_cache_update(hh_cache *hh, const net_device *, const unsigned char *haddr)
{
    memcpy(hh->hh_data + ETH_HH_OFFSET, haddr, ETH_ALEN);
}

constinit const header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
    .validate = nullptr,
    .parse_protocol = eth_header_parse_protocol,
};

// ---- device defaults ------------------------------------------------------------------------

void ether_setup(net_device *dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = DEFAULT_TX_QUEUE_LEN;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->private_flags |= IFF_TX_SKB_SHARING;
    memset(dev->broadcast, 0xff, ETH_ALEN);
}

net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_ENUM, ether_setup, txqs, rxqs);
}

// ---- receive classification ---------------------------------------------------------------

be16 eth_type_trans(skbuff *skb, net_device *dev)
{
    skb->dev = dev;
    // The header must be linear to be read (a driver may hand it over in a page fragment).
    bool whole = skb->len >= ETH_HLEN && pskb_may_pull(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    // A frame shorter than the header has no header to read: unpulled, unclassified, and its
    // type cannot be read.
    if (!whole)
        return cpu_to_be16(ETH_P_802_2);
    const ethhdr *eth = eth_hdr(skb);
    skb_pull(skb, ETH_HLEN);

    if (!ether_addr_equal(eth->h_dest, dev->dev_addr)) {
        if (is_multicast_ether_addr(eth->h_dest))
            skb->pkttype = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
        else
            skb->pkttype = PACKET_OTHERHOST;
    }

    if (be16_to_cpu(eth->h_proto) >= ETH_P_802_3_MIN)
        return eth->h_proto;
    // An 802.3 length: a raw frame starts with 0xFFFF where an LLC header would be.
    u16 sap_buf;
    const void *sap = skb_header_pointer(skb, 0, sizeof(sap_buf), &sap_buf);
    if (sap && !memcmp(sap, "\xff\xff", 2))
        return cpu_to_be16(ETH_P_802_3);
    return cpu_to_be16(ETH_P_802_2);
}

// ---- address changes ------------------------------------------------------------------------

int eth_prepare_mac_addr_change(net_device *dev, void *p)
{
    auto *addr = static_cast<sockaddr *>(p);
    if (!(dev->private_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr(reinterpret_cast<const u8 *>(addr->sa_data)))
        return -EADDRNOTAVAIL;
    return 0;
}

void eth_commit_mac_addr_change(net_device *dev, void *p)
{
    auto *addr = static_cast<sockaddr *>(p);
    eth_hw_addr_set(dev, reinterpret_cast<const u8 *>(addr->sa_data));
}

int eth_mac_addr(net_device *dev, void *p)
{
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0)
        return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}

int eth_validate_addr(net_device *dev)
{
    if (!is_valid_ether_addr(dev->dev_addr))
        return -EADDRNOTAVAIL;
    return 0;
}

// ---- header length of a received frame ------------------------------------------------------

u32 eth_get_headlen(const net_device *dev, const void *data, u32 len)
{
    if (len < ETH_HLEN)
        return len;
    const auto *eth = static_cast<const ethhdr *>(data);
    flow_keys_basic keys;
    memset(&keys, 0, sizeof(keys));
    if (!__skb_flow_dissect(dev_net(dev), nullptr, &flow_keys_basic_dissector, &keys, data, eth->h_proto,
                            ETH_HLEN, int(len), FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
        return max(u32(keys.control.thoff), u32(ETH_HLEN));
    return min(__skb_get_poff(nullptr, data, &keys, int(len)), len);
}

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
    return scnprintf(buf, PAGE_SIZE, "%*phC\n", len, addr);
}

// ---- MAC address sources ---------------------------------------------------------------------

unsigned char *arch_get_platform_mac_address() { return nullptr; }

int nvmem_cell_read_mac_address(nvmem_cell *cell, u8 *addr)
{
    size_t len = 0;
    void *mac = nvmem_cell_read(cell, &len);
    nvmem_cell_put(cell);
    if (IS_ERR(mac))
        return int(PTR_ERR(mac));
    int ret = -EINVAL;
    if (len == ETH_ALEN && is_valid_ether_addr(static_cast<const u8 *>(mac))) {
        ether_addr_copy(addr, static_cast<const u8 *>(mac));
        ret = 0;
    }
    kfree(mac);
    return ret;
}

int nvmem_get_mac_address(device *dev, u8 *addrbuf)
{
    nvmem_cell *cell = nvmem_cell_get(dev, "mac-address");
    if (IS_ERR(cell))
        return int(PTR_ERR(cell));
    return nvmem_cell_read_mac_address(cell, addrbuf);
}

static int fwnode_get_mac_addr(const fwnode_handle *fwnode, const char *name, u8 *addr)
{
    u8 buf[ETH_ALEN];
    int ret = fwnode_property_read_u8_array(fwnode, name, buf, ETH_ALEN);
    if (ret)
        return ret;
    if (!is_valid_ether_addr(buf))
        return -EINVAL;
    ether_addr_copy(addr, buf);
    return 0;
}

int fwnode_get_mac_address(fwnode_handle *fwnode, u8 *addr)
{
    if (!fwnode_get_mac_addr(fwnode, "mac-address", addr) || !fwnode_get_mac_addr(fwnode, "local-mac-address", addr) ||
        !fwnode_get_mac_addr(fwnode, "address", addr))
        return 0;
    return -ENOENT;
}

int device_get_mac_address(device *dev, u8 *addr)
{
    if (!fwnode_get_mac_address(dev_fwnode(dev), addr))
        return 0;
    return nvmem_get_mac_address(dev, addr);
}

int device_get_ethdev_address(device *dev, net_device *netdev)
{
    u8 addr[ETH_ALEN];
    int ret = device_get_mac_address(dev, addr);
    if (!ret)
        eth_hw_addr_set(netdev, addr);
    return ret;
}

int eth_platform_get_mac_address(device *dev, u8 *mac_addr)
{
    if (!of_get_mac_address(dev->of_node, mac_addr))
        return 0;
    const unsigned char *addr = arch_get_platform_mac_address();
    if (!addr)
        return -ENODEV;
    ether_addr_copy(mac_addr, addr);
    return 0;
}

int platform_get_ethdev_address(device *dev, net_device *netdev)
{
    u8 addr[ETH_ALEN];
    int ret = eth_platform_get_mac_address(dev, addr);
    if (!ret)
        eth_hw_addr_set(netdev, addr);
    return ret;
}

} // namespace vorel
