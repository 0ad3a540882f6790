// The driver records behind the ethtool message types for flow control, energy-efficient
// Ethernet, time-stamping statistics, FEC, module memory and power, the standard statistics
// groups and MAC merge; the MAC-merge verification state machine drivers embed; the UDP tunnel
// offload description; the cable-test result builders the PHY library calls; and the CMIS
// module firmware flashing entry points.  A u64 counter left at ETHTOOL_STAT_NOT_SET was not
// reported by the driver.
#pragma once

#include <uapi/vorel/ethtool_netlink_more.h>
#include <vorel/ethtool.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct phy_device;
struct skbuff;
struct net;

// ---- pause ------------------------------------------------------------------------------------

struct ethtool_pauseparam {
    u32 cmd;
    u32 autoneg;
    u32 rx_pause;
    u32 tx_pause;
};
struct ethtool_pause_stats {
    u32 src; // ETHTOOL_MAC_STATS_SRC_*
    alignas(8) u64 tx_pause_frames;
    u64 rx_pause_frames;
    u64 tx_pause_storm_events;
};
constexpr unsigned ETHTOOL_PAUSE_STATS_CNT = 3;

// ---- energy-efficient Ethernet ----------------------------------------------------------------

struct ethtool_keee {
    u32 supported[ETHTOOL_LINK_MODE_MASK_WORDS];
    u32 advertised[ETHTOOL_LINK_MODE_MASK_WORDS];
    u32 lp_advertised[ETHTOOL_LINK_MODE_MASK_WORDS];
    u32 tx_lpi_timer;
    bool tx_lpi_enabled;
    bool eee_active;
    bool eee_enabled;
};
// The record user programs exchange through the ioctl interface: link modes of the first
// mask word only.
struct ethtool_eee {
    u32 cmd;
    u32 supported;
    u32 advertised;
    u32 lp_advertised;
    u32 eee_active;
    u32 eee_enabled;
    u32 tx_lpi_enabled;
    u32 tx_lpi_timer;
    u32 reserved[2];
};

// ---- time stamping ----------------------------------------------------------------------------

struct ethtool_ts_stats {
    u64 pkts;
    u64 onestep_pkts_unconfirmed;
    u64 lost;
    u64 err;
};

// ---- FEC --------------------------------------------------------------------------------------

struct ethtool_fecparam {
    u32 cmd;
    u32 active_fec;
    u32 fec;
    u32 reserved;
};
constexpr unsigned ETHTOOL_MAX_LANES = 8;
// One FEC counter: its total and per-lane values.
struct ethtool_fec_stat {
    u64 total;
    u64 lanes[ETHTOOL_MAX_LANES];
};
struct ethtool_fec_stats {
    ethtool_fec_stat corrected_blocks;
    ethtool_fec_stat uncorrectable_blocks;
    ethtool_fec_stat corrected_bits;
};
constexpr unsigned ETHTOOL_FEC_HIST_MAX = 17;
struct ethtool_fec_hist_range {
    u16 low;
    u16 high;
};
struct ethtool_fec_hist_value {
    u64 sum;
    u64 per_lane[ETHTOOL_MAX_LANES];
};
struct ethtool_fec_hist {
    ethtool_fec_hist_value values[ETHTOOL_FEC_HIST_MAX];
    const ethtool_fec_hist_range *ranges; // ends with {0, 0} after the first; null: no histogram
};

// ---- module memory and power ------------------------------------------------------------------

// A window of one page of module memory.
struct ethtool_module_eeprom {
    u32 offset;
    u32 length;
    u8 page;
    u8 bank;
    u8 i2c_address;
    u8 *data;
};
struct ethtool_module_power_mode_params {
    u32 policy; // ETHTOOL_MODULE_POWER_MODE_POLICY_*
    u32 mode;   // ETHTOOL_MODULE_POWER_MODE_*
};
// Module types of the legacy module information.
constexpr u32 ETH_MODULE_SFF_8079 = 0x1;
constexpr u32 ETH_MODULE_SFF_8472 = 0x2;
constexpr u32 ETHTOOL_GMODULEINFO = 0x42;
constexpr u32 ETHTOOL_GMODULEEEPROM = 0x43;
// The reset flag of a module's firmware (the driver's reset operation).
constexpr u32 ETH_RESET_MODULE_FW = 0x40; // bits of the reset flag word used for modules

// ---- standard statistics groups ---------------------------------------------------------------

struct ethtool_eth_phy_stats {
    u32 src;
    alignas(8) u64 stats[1]; // SymbolErrorDuringCarrier
};
struct ethtool_eth_mac_stats {
    u32 src;
    alignas(8) u64 stats[22]; // in the order of the eth-mac string set
};
struct ethtool_eth_ctrl_stats {
    u32 src;
    alignas(8) u64 stats[3];
};
constexpr unsigned ETHTOOL_RMON_HIST_MAX = 11;
struct ethtool_rmon_stats {
    u32 src;
    alignas(8) u64 stats[4]; // undersize, oversize, fragments, jabbers
    u64 hist[ETHTOOL_RMON_HIST_MAX];
    u64 hist_tx[ETHTOOL_RMON_HIST_MAX];
};
struct ethtool_rmon_hist_range {
    u16 low;
    u16 high;
};
// The PHY library's counters: received frames, octets, errors; transmitted frames, octets, errors.
struct ethtool_phy_stats {
    u64 stats[6];
};

// Each routine asks the driver's operation for the express and the preemptible MAC and stores
// per counter the sum, the one that is set, or not set.
void ethtool_aggregate_mac_stats(net_device *dev, ethtool_eth_mac_stats *mac_stats);
void ethtool_aggregate_phy_stats(net_device *dev, ethtool_eth_phy_stats *phy_stats);
void ethtool_aggregate_ctrl_stats(net_device *dev, ethtool_eth_ctrl_stats *ctrl_stats);
void ethtool_aggregate_pause_stats(net_device *dev, ethtool_pause_stats *pause_stats);
void ethtool_aggregate_rmon_stats(net_device *dev, ethtool_rmon_stats *rmon_stats);

// ---- MAC merge --------------------------------------------------------------------------------

struct ethtool_mm_state {
    u32 verify_time;
    u32 max_verify_time;
    u32 verify_status; // ETHTOOL_MM_VERIFY_STATUS_*
    bool tx_enabled;
    bool tx_active;
    bool pmac_enabled;
    bool verify_enabled;
    u32 tx_min_frag_size;
    u32 rx_min_frag_size;
};
struct ethtool_mm_cfg {
    u32 verify_time;
    bool verify_enabled;
    bool tx_enabled;
    bool pmac_enabled;
    u32 tx_min_frag_size;
};
struct ethtool_mm_stats {
    u64 MACMergeFrameAssErrorCount;
    u64 MACMergeFrameSmdErrorCount;
    u64 MACMergeFrameAssOkCount;
    u64 MACMergeFragCountRx;
    u64 MACMergeFragCountTx;
    u64 MACMergeHoldCount;
};

// True when the driver reports a MAC merge state (RTNL and the operations lock held by the caller).
bool __ethtool_dev_mm_supported(net_device *dev);
// The same, taking the driver's begin and complete around it (RTNL held).
bool ethtool_dev_mm_supported(net_device *dev);

// The software verification of the link partner's MAC merge support.
enum ethtool_mmsv_event {
    ETHTOOL_MMSV_LP_SENT_VERIFY_MPACKET = 0,
    ETHTOOL_MMSV_LD_SENT_VERIFY_MPACKET = 1,
    ETHTOOL_MMSV_LP_SENT_RESPONSE_MPACKET = 2,
};
enum ethtool_mpacket {
    ETHTOOL_MPACKET_VERIFY = 0,
    ETHTOOL_MPACKET_RESPONSE = 1,
};
struct ethtool_mmsv;
struct ethtool_mmsv_ops {
    void (*configure_tx)(ethtool_mmsv *mmsv, bool tx_active);
    void (*configure_pmac)(ethtool_mmsv *mmsv, bool pmac_enabled);
    void (*send_mpacket)(ethtool_mmsv *mmsv, ethtool_mpacket mpacket);
};
struct ethtool_mmsv {
    const ethtool_mmsv_ops *ops;
    net_device *dev;
    u32 status;
    timer_list verify_timer;
    bool verify_enabled;
    u32 verify_retries;
    bool pmac_enabled;
    u32 verify_time;
    bool tx_enabled;
    spinlock_t lock;
};
constexpr u32 ETHTOOL_MM_MAX_VERIFY_TIME_MS = 128;
constexpr u32 ETHTOOL_MM_MAX_VERIFY_RETRIES = 3;

void ethtool_mmsv_init(ethtool_mmsv *mmsv, net_device *dev, const ethtool_mmsv_ops *ops);
void ethtool_mmsv_stop(ethtool_mmsv *mmsv);
void ethtool_mmsv_get_mm(ethtool_mmsv *mmsv, ethtool_mm_state *state);
void ethtool_mmsv_set_mm(ethtool_mmsv *mmsv, ethtool_mm_cfg *cfg);
void ethtool_mmsv_link_state_handle(ethtool_mmsv *mmsv, bool up);
void ethtool_mmsv_event_handle(ethtool_mmsv *mmsv, ethtool_mmsv_event event);

// ---- UDP tunnel offload ---------------------------------------------------------------------

constexpr unsigned UDP_TUNNEL_NIC_MAX_TABLES = 4;
constexpr u32 UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN = 4;
// A device's description of its offloaded UDP tunnel port tables (a table of 0 entries ends
// the list); tunnel types are bits over the UDP tunnel type names.
struct udp_tunnel_nic_table_info {
    u32 n_entries;
    u32 tunnel_types;
};
struct udp_tunnel_nic_info {
    u32 flags;
    udp_tunnel_nic_table_info tables[UDP_TUNNEL_NIC_MAX_TABLES];
};
// What the UDP tunnel offload module offers (null while none is registered).
struct udp_tunnel_nic_ops {
    void (*lock)(net_device *dev);
    void (*unlock)(net_device *dev);
    size_t (*dump_size)(net_device *dev, unsigned int table);
    int (*dump_write)(net_device *dev, unsigned int table, skbuff *skb);
};
extern const udp_tunnel_nic_ops *udp_tunnel_nic_ops_hook;

// ---- cable tests (called by the PHY library) ---------------------------------------------------

// The TDR configuration passed to the PHY: distances in centimetres, pair -1 for all pairs.
struct phy_tdr_config {
    u32 first;
    u32 last;
    u32 step;
    s8 pair;
};
constexpr u32 PHY_PAIR_ALL = u32(-1);

int ethnl_cable_test_alloc(phy_device *phydev, u8 cmd);
void ethnl_cable_test_free(phy_device *phydev);
void ethnl_cable_test_finished(phy_device *phydev);
int ethnl_cable_test_result_with_src(phy_device *phydev, u8 pair, u8 result, u32 src);
int ethnl_cable_test_fault_length_with_src(phy_device *phydev, u8 pair, u32 cm, u32 src);
int ethnl_cable_test_amplitude(phy_device *phydev, u8 pair, s16 mV);
int ethnl_cable_test_pulse(phy_device *phydev, u16 mV);
int ethnl_cable_test_step(phy_device *phydev, u32 first, u32 last, u32 step);

// ---- power sourcing equipment -----------------------------------------------------------------

// Tells listeners of power-sourcing events of a device (RTNL held).
void ethnl_pse_send_ntf(net_device *dev, unsigned long notifs);

// ---- module firmware flashing -------------------------------------------------------------------

// The per-socket state of the family: the namespace of the device concerned, the port and
// what the socket follows (kind 0: a module firmware flash).
struct ethnl_socket_private {
    ::vorel::net *net;
    u32 portid;
    u32 kind;
};
constexpr u32 ETHTOOL_SOCK_TYPE_MODULE_FW_FLASH = 0;

// A socket that asked for a flash closes: its flash goes on without progress messages.
void ethnl_module_fw_flash_sock_destroy(ethnl_socket_private *sk_priv);

} // namespace vorel
