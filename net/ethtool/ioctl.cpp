// The ethtool ioctl interface's link-settings reader, shared with the netlink interface and
// the rest of the kernel.
#include <vorel/errno.h>
#include <vorel/ethtool.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/string.h>

namespace vorel {

int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_link_ksettings)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    memset(ks, 0, sizeof(*ks));
    return dev->ethtool_ops->get_link_ksettings(dev, ks);
}

} // namespace vorel
