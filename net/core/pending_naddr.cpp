// Temporary definitions of device-state functions the address lists call, until their own file
// lands: the least behaviour the address-list code needs.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>

namespace vorel {

void netdev_ops_assert_locked(const net_device *dev)
{
    if (netdev_need_ops_lock(dev))
        netdev_assert_locked(const_cast<net_device *>(dev));
    else
        ASSERT_RTNL();
}

// The promiscuity count and flag; no notification.
int __dev_set_promiscuity(net_device *dev, int inc, bool)
{
    unsigned int old_flags = dev->flags;
    unsigned int count = dev->promiscuity + unsigned(inc);
    if (!count) {
        if (inc > 0)
            return -EOVERFLOW;
        dev->flags &= ~IFF_PROMISC;
    } else {
        dev->flags |= IFF_PROMISC;
    }
    dev->promiscuity = count;
    if (dev->flags != old_flags)
        dev_change_rx_flags(dev, IFF_PROMISC);
    return 0;
}

} // namespace vorel
