// The PHY library's entry points for the device core: a table the library installs when its
// module loads (null until then), called with RTNL held.
#pragma once

namespace vorel {

struct kernel_hwtstamp_config;
struct netlink_extack;
struct phy_device;
struct ethtool_eth_phy_stats;
struct ethtool_phy_stats;

struct phylib_stub_ops {
    int (*hwtstamp_get)(phy_device *phydev, kernel_hwtstamp_config *cfg);
    int (*hwtstamp_set)(phy_device *phydev, kernel_hwtstamp_config *cfg, netlink_extack *extack);
    // ethtool statistics: the PHY's symbol errors and its own frame counters.
    void (*get_phy_stats)(phy_device *phydev, ethtool_eth_phy_stats *phy_stats, ethtool_phy_stats *phydev_stats);
};

extern const phylib_stub_ops *phylib_stubs;

// The PHY's time-stamping get and set through the table (RTNL held): -EOPNOTSUPP without the
// library.
int phy_hwtstamp_get(phy_device *phydev, kernel_hwtstamp_config *cfg);
int phy_hwtstamp_set(phy_device *phydev, kernel_hwtstamp_config *cfg, netlink_extack *extack);

} // namespace vorel
