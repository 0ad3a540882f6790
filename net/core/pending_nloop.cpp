// Temporary: the least of the Ethernet layer and of the per-processor device counters the
// loopback driver needs, until their own code lands.
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/percpu.h>
#include <vorel/skbuff.h>

namespace vorel {

const header_ops eth_header_ops = {};

be16 eth_type_trans(skbuff *skb, net_device *dev)
{
    skb->dev = dev;
    // The link header's position is recorded before the pull moves data past it; eth stays valid
    // because the pull moves no bytes.
    skb_reset_mac_header(skb);
    const auto *eth = reinterpret_cast<const ethhdr *>(skb->data);
    skb_pull(skb, ETH_HLEN);
    // The broadcast address is also a multicast one, so the second test tells them apart. A
    // unicast frame keeps the pkttype it came with.
    if (is_multicast_ether_addr(eth->h_dest))
        skb->pkttype = is_broadcast_ether_addr(eth->h_dest) ? PACKET_BROADCAST : PACKET_MULTICAST;
    // Values from 1536 up are protocol types, smaller ones frame lengths: 0x0800 (2048) is
    // returned as it stands, in network order, while a length of 100 gives ETH_P_802_2.
    if (be16_to_cpu(eth->h_proto) >= ETH_P_802_3_MIN)
        return eth->h_proto;
    return cpu_to_be16(ETH_P_802_2);
}

int eth_mac_addr(net_device *, void *) { return -EOPNOTSUPP; }

void ether_setup(net_device *dev)
{
    dev->type = 1;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = DEFAULT_TX_QUEUE_LEN;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}

net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", 1, ether_setup, txqs, rxqs);
}

int netdev_do_alloc_pcpu_stats(net_device *dev)
{
    void *v;
    switch (dev->pcpu_stat_type) {
    case NETDEV_PCPU_STAT_NONE:
        return 0;
    case NETDEV_PCPU_STAT_LSTATS:
        v = __alloc_percpu_gfp(sizeof(pcpu_lstats), 16, GFP_KERNEL | __GFP_ZERO);
        break;
    case NETDEV_PCPU_STAT_TSTATS:
        v = __alloc_percpu_gfp(sizeof(pcpu_sw_netstats), 32, GFP_KERNEL | __GFP_ZERO);
        break;
    case NETDEV_PCPU_STAT_DSTATS:
        v = __alloc_percpu_gfp(sizeof(pcpu_dstats), 64, GFP_KERNEL | __GFP_ZERO);
        break;
    default:
        return -EINVAL;
    }
    if (!v)
        return -ENOMEM;
    // Whichever structure was allocated, its pointer is kept in this one field, and
    // netdev_do_free_pcpu_stats frees it from there. pcpu_stat_type must not become
    // NETDEV_PCPU_STAT_NONE in between, or the area would stay allocated.
    dev->lstats = static_cast<pcpu_lstats *>(v);
    return 0;
}

void netdev_do_free_pcpu_stats(net_device *dev)
{
    // Nothing was allocated for these types: the allocation returns early for NONE and refuses
    // values past the last known one.
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_NONE || dev->pcpu_stat_type > NETDEV_PCPU_STAT_DSTATS)
        return;
    free_percpu(dev->lstats);
    dev->lstats = nullptr;
}

} // namespace vorel
