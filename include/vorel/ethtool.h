// Ethtool's driver operations as the device core and the loopback driver use them so far: the
// link-state answer and the time-stamping information, with the generic answers drivers share.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct net_device;

// What a device tells about its time stamping.
struct kernel_ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;  // the socket time-stamping capabilities (SOF_TIMESTAMPING_* bits)
    s32 phc_index;        // the hardware clock, -1: none
    u32 phc_qualifier;    // 0 precise, 1 approximate
    u32 phc_source;       // 0 none, 1 the network device, 2 a PHY
    u32 phc_phyindex;
    u32 tx_types;
    u32 rx_filters;
};

// The command word of a time-stamping information record.
constexpr u32 ETHTOOL_GET_TS_INFO = 0x41;

// Packet sockets: the link settings a driver reports (speed in Mbit/s).
constexpr u32 SPEED_UNKNOWN = 0xffffffffu;
struct ethtool_link_ksettings {
    struct {
        u32 speed;
        u8 duplex;
        u8 port;
        u8 autoneg;
    } base;
};

// A driver's ethtool operations; an empty slot is not supported.
struct ethtool_ops {
    u32 (*get_link)(net_device *dev);                                // 1 when the link is up
    int (*get_ts_info)(net_device *dev, kernel_ethtool_ts_info *info); // 0 or an error
    int (*get_link_ksettings)(net_device *dev, ethtool_link_ksettings *ks); // 0 or an error
};

// The device's link settings (under RTNL): 0, or -EOPNOTSUPP without the operation.
int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks);

// The table of a device whose driver gave none.
extern const ethtool_ops default_ethtool_ops;
// Installs ops on a device that still has the default table.
void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops);

// The generic time-stamping answer: software transmit and receive stamps from the software
// clock, no hardware clock.
int ethtool_op_get_ts_info(net_device *dev, kernel_ethtool_ts_info *info);

} // namespace vorel
