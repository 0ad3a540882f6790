// Temporary: the least of other parts of the device layer that the state changes call, until
// their own files land (the link messages, the address lists and the receive mode).
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/string.h>

namespace vorel {

// No link message is built yet.
void rtmsg_ifinfo(int, net_device *, unsigned int, gfp_t, u32, const nlmsghdr *) {}

// The address list is not kept yet: nothing to compare the address with.
void dev_addr_check(net_device *) {}

// The driver's receive-mode operation, called directly.
void dev_set_rx_mode(net_device *dev)
{
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev) || !dev->ops || !dev->ops->ndo_set_rx_mode)
        return;
    netif_addr_lock_bh(dev);
    dev->ops->ndo_set_rx_mode(dev);
    netif_addr_unlock_bh(dev);
}

// No receive-mode work is deferred yet.
void netif_rx_mode_sync(net_device *) {}

// The address bytes, kept in the shadow copy while no address list exists.
void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t len)
{
    if (!dev->dev_addr)
        dev->dev_addr = dev->dev_addr_shadow;
    memcpy(dev->dev_addr_shadow + offset, addr, len);
}

} // namespace vorel
