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
struct kernel_ethtool_ts_info;
struct mii_timestamper {
    int (*hwtstamp_set)(mii_timestamper *mii_ts, kernel_hwtstamp_config *cfg, netlink_extack *extack);
    // ethtool: the stamper's time-stamping information (null: it gives none).
    int (*ts_info)(mii_timestamper *mii_ts, kernel_ethtool_ts_info *info);
};

// ethtool: mean-square-error diagnostics a PHY driver offers.
struct phy_mse_capability {
    u64 max_average_mse;
    u64 max_peak_mse;
    u64 refresh_rate_ps;
    u64 num_symbols;
    u32 supported_caps; // PHY_MSE_CAP_*
};
struct phy_mse_snapshot {
    u64 average_mse;
    u64 peak_mse;
    u64 worst_peak_mse;
};
constexpr u32 PHY_MSE_CAP_CHANNEL_A = 0x1, PHY_MSE_CAP_CHANNEL_B = 0x2, PHY_MSE_CAP_CHANNEL_C = 0x4,
              PHY_MSE_CAP_CHANNEL_D = 0x8, PHY_MSE_CAP_WORST_CHANNEL = 0x10, PHY_MSE_CAP_LINK = 0x20,
              PHY_MSE_CAP_AVG = 0x40, PHY_MSE_CAP_PEAK = 0x80, PHY_MSE_CAP_WORST_PEAK = 0x100;
enum phy_mse_channel : u32 {
    PHY_MSE_CHANNEL_A = 0, PHY_MSE_CHANNEL_B, PHY_MSE_CHANNEL_C, PHY_MSE_CHANNEL_D, PHY_MSE_CHANNEL_WORST,
    PHY_MSE_CHANNEL_LINK,
};
struct phy_driver {
    const char *name;
    int (*get_mse_capability)(phy_device *phydev, phy_mse_capability *cap);
    int (*get_mse_snapshot)(phy_device *phydev, phy_mse_channel channel, phy_mse_snapshot *snapshot);
};

struct net_device;
struct skbuff;
struct nlattr;
struct mutex;

struct phy_device {
    mii_timestamper *mii_ts;  // the PHY's time stamper, or null
    bool default_timestamp;   // the PHY, not the MAC, stamps by default
    // ---- ethtool ----
    const phy_driver *drv;    // the bound driver, or null
    mutex *lock;              // the PHY's lock (the library's), or null
    bool link;                // the link is up
    u32 phyindex;             // the PHY's index in its device's link topology
    net_device *attached_dev; // the device the PHY serves
    // The cable-test notification the library is building: message, its header, results nest.
    skbuff *skb;
    void *ehdr;
    nlattr *nest;
};
inline bool phy_has_tsinfo(const phy_device *phydev) { return phydev && phydev->mii_ts && phydev->mii_ts->ts_info; }

inline bool phy_has_hwtstamp(const phy_device *phydev) { return phydev && phydev->mii_ts && phydev->mii_ts->hwtstamp_set; }
inline bool phy_is_default_hwtst(const phy_device *phydev) { return phy_has_hwtstamp(phydev) && phydev->default_timestamp; }

} // namespace vorel
