// Temporary: the least of device-core services that link messages read, until their own files
// provide them.
#include <vorel/errno.h>
#include <vorel/netdevice.h>
#include <vorel/string.h>

namespace vorel {

unsigned int netif_get_flags(const net_device *dev)
{
    // The promiscuous and all-multicast bits come from gflags instead of flags: IFF_PROMISC set in
    // flags alone is left out of the result. The running, lower-up and dormant bits are dropped as
    // well and computed afresh below.
    unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                         (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    // A device that is not running reports none of these state bits, whatever its carrier says.
    if (netif_running(dev)) {
        if (netif_oper_up(dev))
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFF_DORMANT;
    }
    return flags;
}

link_stats64 *dev_get_stats(net_device *dev, link_stats64 *storage)
{
    // Cleared first, so that counters which neither the driver nor the copy below writes read as
    // zero.
    memset(storage, 0, sizeof(*storage));
    if (dev->ops && dev->ops->ndo_get_stats64) {
        dev->ops->ndo_get_stats64(dev, storage);
        return storage;
    }
    // The copy goes by position, word for word: it holds only while the fields of dev->stats stand
    // in the same order as the leading fields of link_stats64.
    const unsigned long *src = reinterpret_cast<const unsigned long *>(&dev->stats);
    u64 *dst = reinterpret_cast<u64 *>(storage);
    for (size_t i = 0; i < sizeof(dev->stats) / sizeof(unsigned long); i++)
        dst[i] = src[i];
    return storage;
}

void linkwatch_sync_dev(net_device *) {}

void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t len)
{
    // The address pointer is set before the write needs it; the caller must keep offset plus len
    // within the buffer.
    if (!dev->dev_addr)
        dev->dev_addr = dev->dev_addr_shadow;
    memcpy(const_cast<u8 *>(dev->dev_addr) + offset, addr, len);
}

int dev_get_phys_port_id(net_device *dev, netdev_phys_item_id *ppid)
{
    if (!dev->ops || !dev->ops->ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    return dev->ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(net_device *dev, char *name, size_t len)
{
    if (!dev->ops || !dev->ops->ndo_get_phys_port_name)
        return -EOPNOTSUPP;
    return dev->ops->ndo_get_phys_port_name(dev, name, len);
}

int netif_get_port_parent_id(net_device *dev, netdev_phys_item_id *ppid, bool)
{
    if (!dev->ops || !dev->ops->ndo_get_port_parent_id)
        return -EOPNOTSUPP;
    return dev->ops->ndo_get_port_parent_id(dev, ppid);
}

int dev_get_iflink(const net_device *dev)
{
    if (dev->ops && dev->ops->ndo_get_iflink)
        return dev->ops->ndo_get_iflink(dev);
    // Without an operation of its own the device is its own link, so the result equals its
    // ifindex.
    return dev->ifindex;
}

} // namespace vorel
