// Hardware time-stamping configuration inside the kernel: the record drivers and PHYs are
// asked to apply or report, the device's chosen time stamper, and the get and set paths that
// the interface ioctls (and stacked drivers forwarding to a lower device) use.
#pragma once

#include <uapi/vorel/if.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct net_device;
struct netlink_extack;
struct phy_device;

// Who stamps: the device's driver or its PHY.
enum hwtstamp_source : int { HWTSTAMP_SOURCE_UNSPEC = 0, HWTSTAMP_SOURCE_NETDEV = 1, HWTSTAMP_SOURCE_PHYLIB = 2 };

// The configuration as drivers see it: the user's three values, the request it came with (its
// user pointer holds the user's copy), whether the driver already answered the user itself,
// and which stamper serves it with the provider's qualifier.
struct kernel_hwtstamp_config {
    int flags;
    int tx_type;
    int rx_filter;
    ifreq *ifr;
    bool copied_to_user;
    hwtstamp_source source;
    u32 qualifier;
};

// Which hardware clock of a device stamps (its clock index and qualifier: 0 precise,
// 1 approximate).
struct hwtstamp_provider_desc {
    int index;
    u32 qualifier;
};
// The device's chosen time stamper (RCU-published under RTNL): its description, the source,
// and the PHY when the source is a PHY.
struct hwtstamp_provider {
    rcu_head rcu;
    hwtstamp_provider_desc desc;
    hwtstamp_source source;
    phy_device *phydev;
};

inline void hwtstamp_config_to_kernel(kernel_hwtstamp_config *k, const hwtstamp_config *u)
{
    k->flags = u->flags;
    k->tx_type = u->tx_type;
    k->rx_filter = u->rx_filter;
}
inline void hwtstamp_config_from_kernel(hwtstamp_config *u, const kernel_hwtstamp_config *k)
{
    *u = {};
    u->flags = k->flags;
    u->tx_type = k->tx_type;
    u->rx_filter = k->rx_filter;
}

// 0, -EINVAL for unknown flags, -ERANGE for a transmit type or receive filter out of range.
int net_hwtstamp_validate(const kernel_hwtstamp_config *cfg);
// SIOCSHWTSTAMP on dev (RTNL held): the user's configuration behind ifr's data pointer is
// validated, applied and copied back as the stamper adjusted it.
int dev_set_hwtstamp(net_device *dev, ifreq *ifr);
// The current configuration of the device's stamper, and setting one (RTNL and the instance
// lock held).
int dev_get_hwtstamp_phylib(net_device *dev, kernel_hwtstamp_config *cfg);
int dev_set_hwtstamp_phylib(net_device *dev, kernel_hwtstamp_config *cfg, netlink_extack *extack);
// For stacked drivers: the request forwarded to the lower device dev.
int generic_hwtstamp_get_lower(net_device *dev, kernel_hwtstamp_config *cfg);
int generic_hwtstamp_set_lower(net_device *dev, kernel_hwtstamp_config *cfg, netlink_extack *extack);

} // namespace vorel
