// The loopback device "lo" of every network namespace, the blackhole device and the managed
// allocation and registration of Ethernet devices.
//
// "lo" is made by the first device record of the namespace list, so it is the first device of
// every namespace (index 1) and the last one torn down.  What it sends comes straight back
// through the receive backlog of the same namespace; it counts what the backlog accepted, once
// as sent and once as received.  The blackhole device is never registered: routes whose device
// went away point at it, and it drops everything handed to it.
#include <uapi/vorel/if_arp.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/ethtool.h>
#include <vorel/init.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/panic.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rtnetlink.h>
#include <vorel/pkt_sched.h>
#include <vorel/skbuff.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock_ts.h>

namespace vorel {

// ---- the loopback device ---------------------------------------------------------------------

constexpr unsigned int LOOPBACK_MTU = 65536;

// The software segmentation set: what "lo" may change, and the base of what it does.
constexpr netdev_features_t LOOPBACK_HW_FEATURES = NETIF_F_GSO_SOFTWARE;
constexpr netdev_features_t LOOPBACK_FEATURES = NETIF_F_GSO_SOFTWARE | NETIF_F_SG | NETIF_F_HW_CSUM |
                                                NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED |
                                                NETIF_F_SCTP_CRC | NETIF_F_RXCSUM | NETIF_F_LOOPBACK;

static netdev_tx_t loopback_xmit(skbuff *skb, net_device *dev)
{
    if (skb_shinfo(skb)->txflags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
    // The receive side takes a fresh stamp unless the stamp is of a special clock.
    if (skb->tstamp_type == 0)
        skb->timestamp = 0;
    // A packet that came from a sock stops being charged to it here.
    BUG_ON(!skb->destructor && skb->sk);
    skb_orphan(skb);
    // The packet outlives the sender's RCU section: its route must be held.
    skb_dst_force(skb);
    skb->protocol = eth_type_trans(skb, dev);
    unsigned int len = skb->len;
    if (__netif_rx(skb) == NET_RX_SUCCESS) {
        pcpu_lstats *lb = dev->lstats;
        write_seqcount_begin(&lb->syncp);
        lb->packets++;
        lb->bytes += len;
        write_seqcount_end(&lb->syncp);
    }
    return NETDEV_TX_OK;
}

void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes)
{
    // One processor: its counters are the sum.
    const pcpu_lstats *lb = dev->lstats;
    u64 p, b;
    unsigned int start;
    do {
        start = read_seqcount_begin(&lb->syncp);
        p = lb->packets;
        b = lb->bytes;
    } while (read_seqcount_retry(&lb->syncp, start));
    *packets = p;
    *bytes = b;
}

static void loopback_get_stats64(net_device *dev, link_stats64 *stats)
{
    u64 packets, bytes;
    dev_lstats_read(dev, &packets, &bytes);
    stats->rx_packets = stats->tx_packets = packets;
    stats->rx_bytes = stats->tx_bytes = bytes;
}

static u32 always_on(net_device *) { return 1; }

static int loopback_dev_init(net_device *) { return 0; }

static void loopback_dev_free(net_device *dev)
{
    dev_net(dev)->loopback_dev = nullptr;
}

static constexpr ethtool_ops loopback_ethtool_ops = {
    .get_link = always_on,
    .get_ts_info = ethtool_op_get_ts_info,
};

static constexpr net_device_ops loopback_ops = {
    .ndo_init = loopback_dev_init,
    .ndo_start_xmit = loopback_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_get_stats64 = loopback_get_stats64,
};

// What "lo" and the blackhole device share; each adds its own limits and operations.
static void gen_lo_setup(net_device *dev, unsigned int mtu, const ethtool_ops *eth_ops,
                         const header_ops *hdr_ops, const net_device_ops *dev_ops,
                         void (*dev_destructor)(net_device *dev))
{
    dev->mtu = mtu;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFF_LOOPBACK;
    // Packets keep their route; the address may change while up; nothing queues on transmit.
    dev->private_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    dev->private_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->lltx = true;
    dev->netns_immutable = true;
    dev->hw_features = LOOPBACK_HW_FEATURES;
    dev->features = LOOPBACK_FEATURES;
    dev->ethtool_ops = eth_ops;
    dev->header_ops = hdr_ops;
    dev->ops = dev_ops;
    dev->needs_free_netdev = true;
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
    dev->priv_destructor = dev_destructor;
    netif_set_tso_max_size(dev, TSO_MAX_SIZE);
}

static void loopback_setup(net_device *dev)
{
    gen_lo_setup(dev, LOOPBACK_MTU, &loopback_ethtool_ops, &eth_header_ops, &loopback_ops, loopback_dev_free);
}

static int loopback_net_init(net *net)
{
    int err = -ENOMEM;
    net_device *dev = alloc_netdev_mqs(0, "lo", NET_NAME_PREDICTABLE, loopback_setup, 1, 1);
    if (!dev)
        goto out;
    dev->net = net;
    err = register_netdev(dev);
    if (err)
        goto out_free_netdev;
    // Registered before any other device of the namespace, it has the first index.
    BUG_ON(dev->ifindex != 1);
    net->loopback_dev = dev;
    return 0;

out_free_netdev:
    free_netdev(dev);
out:
    if (net == &init_net)
        panic("loopback: Failed to register netdevice: %d\n", err);
    return err;
}

constinit pernet_operations loopback_net_ops = {
    .list = {},
    .init = loopback_net_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- the blackhole device ----------------------------------------------------------------------

constinit net_device *blackhole_netdev = nullptr;

static netdev_tx_t blackhole_netdev_xmit(skbuff *skb, net_device *)
{
    kfree_skb(skb);
    pr_warn_ratelimited("%s(): Dropping skb.\n", __func__);
    return NETDEV_TX_OK;
}

static int blackhole_neigh_output(neighbour *, skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

static int blackhole_neigh_construct(net_device *, neighbour *n)
{
    n->output = blackhole_neigh_output;
    return 0;
}

static constexpr net_device_ops blackhole_netdev_ops = {
    .ndo_start_xmit = blackhole_netdev_xmit,
    .ndo_neigh_construct = blackhole_neigh_construct,
};

static void blackhole_netdev_setup(net_device *dev)
{
    gen_lo_setup(dev, ETH_MIN_MTU, nullptr, nullptr, &blackhole_netdev_ops, nullptr);
}

int blackhole_netdev_init()
{
    if (blackhole_netdev)
        return 0;
    net_device *dev = alloc_netdev_mqs(0, "blackhole_dev", 0, blackhole_netdev_setup, 1, 1);
    if (!dev)
        return -ENOMEM;
    rtnl_lock();
    dev_init_scheduler(dev);
    dev_activate(dev);
    rtnl_unlock();
    // Up and running, and nothing else: it is no loopback device.
    dev->flags = IFF_UP | IFF_RUNNING;
    dev->net = &init_net;
    blackhole_netdev = dev;
    return 0;
}
device_initcall(blackhole_netdev_init);

// ---- managed allocation and registration ---------------------------------------------------------

struct net_device_devres {
    net_device *ndev;
};

static void devm_free_netdev(device *, void *res) { free_netdev(static_cast<net_device_devres *>(res)->ndev); }

static void devm_unregister_netdev(device *, void *res)
{
    unregister_netdev(static_cast<net_device_devres *>(res)->ndev);
}

static int netdev_devres_match(device *, void *res, void *match_data)
{
    return static_cast<net_device_devres *>(res)->ndev == match_data;
}

net_device *devm_alloc_etherdev_mqs(device *dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    auto *dr = static_cast<net_device_devres *>(devres_alloc(devm_free_netdev, sizeof(net_device_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    dr->ndev = alloc_etherdev_mqs(sizeof_priv, txqs, rxqs);
    if (!dr->ndev) {
        devres_free(dr);
        return nullptr;
    }
    devres_add(dev, dr);
    return dr->ndev;
}

int devm_register_netdev(device *dev, net_device *ndev)
{
    // The device record itself must be managed by the same bus device, so that the
    // unregistration always runs before the free.
    if (WARN_ON(!devres_find(dev, devm_free_netdev, netdev_devres_match, ndev)))
        return -EINVAL;
    auto *dr = static_cast<net_device_devres *>(
        devres_alloc(devm_unregister_netdev, sizeof(net_device_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int ret = register_netdev(ndev);
    if (ret) {
        devres_free(dr);
        return ret;
    }
    dr->ndev = ndev;
    // The unregistration goes with the device the interface hangs from (the bus device
    // when the driver named none).
    devres_add(ndev->dev.parent ? ndev->dev.parent : dev, dr);
    return 0;
}

} // namespace vorel
