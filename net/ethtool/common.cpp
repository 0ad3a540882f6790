// Ethtool's routines shared by drivers: the generic time-stamping answer.
#include <uapi/vorel/socket.h>
#include <vorel/errno.h>
#include <vorel/ethtool.h>
#include <vorel/netdevice.h>
#include <vorel/string.h>

namespace vorel {

int ethtool_op_get_ts_info(net_device *, kernel_ethtool_ts_info *info)
{
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}

// Packet sockets: the link settings of a device, through its driver.
int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks)
{
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_link_ksettings)
        return -EOPNOTSUPP;
    memset(ks, 0, sizeof(*ks));
    return dev->ethtool_ops->get_link_ksettings(dev, ks);
}

} // namespace vorel
