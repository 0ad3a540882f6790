// What the device core sees of a PHY: the PHY library (a loadable module) owns the record; the
// core only asks whether the PHY's time stamper can be configured and whether it is the
// device's default stamper.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct kernel_hwtstamp_config;
struct netlink_extack;
struct phy_device;

// A PHY's time stamper: the configuration operation (null: it cannot be configured).
struct mii_timestamper {
    int (*hwtstamp_set)(mii_timestamper *mii_ts, kernel_hwtstamp_config *cfg, netlink_extack *extack);
};

struct phy_device {
    mii_timestamper *mii_ts;  // the PHY's time stamper, or null
    bool default_timestamp;   // the PHY, not the MAC, stamps by default
};

inline bool phy_has_hwtstamp(const phy_device *phydev) { return phydev && phydev->mii_ts && phydev->mii_ts->hwtstamp_set; }
inline bool phy_is_default_hwtst(const phy_device *phydev) { return phy_has_hwtstamp(phydev) && phydev->default_timestamp; }

} // namespace vorel
