// Ethtool in the kernel: the record of a driver's ethtool operations, the per-device ethtool
// state and RSS contexts, the name tables of features, link modes and the other bit sets, the
// link-mode parameters, and the shared routines of both ethtool interfaces and of drivers
// (net/ethtool/common.cpp).
#pragma once

#include <uapi/vorel/ethtool.h>
#include <vorel/compiler.h>
#include <vorel/mutex.h>
#include <vorel/types.h>
#include <vorel/xarray.h>

struct ifreq;

namespace vorel {

struct net_device;
struct netlink_extack;
struct genl_request;

// ---- records exchanged with drivers -------------------------------------------------------------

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

// The kernel's link-settings record: the user record's base, the three link-mode masks and the
// lane count.
struct ethtool_link_ksettings {
    ethtool_link_settings base;
    struct {
        u32 supported[ETHTOOL_LINK_MODE_MASK_WORDS];
        u32 advertising[ETHTOOL_LINK_MODE_MASK_WORDS];
        u32 lp_advertising[ETHTOOL_LINK_MODE_MASK_WORDS];
    } link_modes;
    u32 lanes;
};

// The legacy settings record (44 bytes).
struct ethtool_cmd {
    u32 cmd;
    u32 supported;
    u32 advertising;
    u16 speed;
    u8 duplex;
    u8 port;
    u8 phy_address;
    u8 transceiver;
    u8 autoneg;
    u8 mdio_support;
    u32 maxtxpkt;
    u32 maxrxpkt;
    u16 speed_hi;
    u8 eth_tp_mdix;
    u8 eth_tp_mdix_ctrl;
    u32 lp_advertising;
    u32 reserved[2];
};

// The extended link state a driver may report.
struct ethtool_link_ext_state_info {
    u32 link_ext_state;
    u32 link_ext_substate; // 0: none
};
// Extended link statistics; a counter the driver does not set stays all ones.
struct ethtool_link_ext_stats {
    u64 link_down_events;
};
constexpr u64 ETHTOOL_STAT_NOT_SET = ~0ull;

// The legacy coalescing record (92 bytes): the command, then parameter k at word k + 1.
struct ethtool_coalesce {
    u32 cmd;
    u32 params[22];
};
struct kernel_ethtool_coalesce;
// The legacy ring record (36 bytes).
struct ethtool_ringparam {
    u32 cmd;
    u32 rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending;
    u32 rx_pending, rx_mini_pending, rx_jumbo_pending, tx_pending;
};
struct kernel_ethtool_ringparam;

// A window of an EEPROM (16 bytes); the data is passed beside it.
struct ethtool_eeprom {
    u32 cmd, magic, offset, len;
};
// Module information (44 bytes).
struct ethtool_modinfo {
    u32 cmd, type, eeprom_len;
    u32 reserved[8];
};
// A statistics header (8 bytes); the u64 values are passed beside it.
struct ethtool_stats {
    u32 cmd, n_stats;
};

// The RSS parameters of one context as drivers read and write them.
struct ethtool_rxfh_param {
    u8 hfunc;
    u32 indir_size;
    u32 *indir;
    u32 key_size;
    u8 *key;
    u32 rss_context;
    u8 rss_delete;
    u8 input_xfrm;
};
// The hashed header fields of one flow type, optionally of one RSS context.
struct ethtool_rxfh_fields {
    u32 flow_type;
    u64 data;
    u32 rss_context;
};

// Records of the operations served by other parts of ethtool (their own headers complete them).
struct ethtool_drvinfo;
struct ethtool_regs;
struct ethtool_wolinfo;
struct ethtool_pause_stats;
struct ethtool_pauseparam;
struct ethtool_test;
struct ethtool_flash;
struct ethtool_dump;
struct ethtool_ts_stats;
struct ethtool_keee;
struct ethtool_tunable;
struct ethtool_fec_stats;
struct ethtool_fec_hist;
struct ethtool_fecparam;
struct ethtool_module_eeprom;
struct ethtool_eth_phy_stats;
struct ethtool_eth_mac_stats;
struct ethtool_eth_ctrl_stats;
struct ethtool_rmon_stats;
struct ethtool_rmon_hist_range;
struct ethtool_module_power_mode_params;
struct ethtool_mm_state;
struct ethtool_mm_cfg;
struct ethtool_mm_stats;
struct ethtool_rxfh_context;

// Capability flags (the second byte of the record).
constexpr u8 ETHTOOL_CAP_LINK_LANES = 0x80;      // the number of lanes can be set
constexpr u8 ETHTOOL_CAP_RSS_CTX_FIELDS = 0x40;  // RSS hash fields per RSS context
constexpr u8 ETHTOOL_CAP_RSS_CTX_KEY = 0x20;     // each RSS context has its own key and function
constexpr u8 ETHTOOL_CAP_RSS_RXNFC_ADD = 0x10;   // rules targeting a context may add a queue offset

// A driver's ethtool operations, one constant record per driver; an empty slot is not
// supported.  Slot k lies at word k of the record.
struct ethtool_ops {
    u8 supported_input_xfrm;         // RSS input transforms the driver supports
    u8 cap_flags;                    // ETHTOOL_CAP_*
    u16 reserved0;
    u32 rxfh_indir_space;            // largest RSS indirection table
    u16 rxfh_key_space;              // largest RSS key in bytes
    u16 rxfh_priv_size;              // driver bytes per RSS context
    u32 rxfh_max_num_contexts;       // RSS contexts supported (1 is refused)
    u32 supported_coalesce_params;   // bit k: coalescing parameter k
    u32 supported_ring_params;
    u32 supported_hwtstamp_qualifiers; // 0: only the precise qualifier
    void (*get_drvinfo)(net_device *dev, ethtool_drvinfo *info);
    int (*get_regs_len)(net_device *dev);
    void (*get_regs)(net_device *dev, ethtool_regs *regs, void *buf);
    void (*get_wol)(net_device *dev, ethtool_wolinfo *wol);
    int (*set_wol)(net_device *dev, ethtool_wolinfo *wol);
    u32 (*get_msglevel)(net_device *dev);
    void (*set_msglevel)(net_device *dev, u32 level);
    int (*nway_reset)(net_device *dev);
    u32 (*get_link)(net_device *dev);  // 1 when the link is up
    int (*get_link_ext_state)(net_device *dev, ethtool_link_ext_state_info *info);
    void (*get_link_ext_stats)(net_device *dev, ethtool_link_ext_stats *stats);
    int (*get_eeprom_len)(net_device *dev);
    int (*get_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
    int (*set_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
    int (*get_coalesce)(net_device *dev, ethtool_coalesce *ec, kernel_ethtool_coalesce *kec, netlink_extack *extack);
    int (*set_coalesce)(net_device *dev, ethtool_coalesce *ec, kernel_ethtool_coalesce *kec, netlink_extack *extack);
    void (*get_ringparam)(net_device *dev, ethtool_ringparam *ring, kernel_ethtool_ringparam *kring,
                          netlink_extack *extack);
    int (*set_ringparam)(net_device *dev, ethtool_ringparam *ring, kernel_ethtool_ringparam *kring,
                         netlink_extack *extack);
    void (*get_pause_stats)(net_device *dev, ethtool_pause_stats *stats);
    void (*get_pauseparam)(net_device *dev, ethtool_pauseparam *pause);
    int (*set_pauseparam)(net_device *dev, ethtool_pauseparam *pause);
    void (*self_test)(net_device *dev, ethtool_test *test, u64 *results);
    void (*get_strings)(net_device *dev, u32 stringset, u8 *data);
    int (*set_phys_id)(net_device *dev, int state);
    void (*get_ethtool_stats)(net_device *dev, ethtool_stats *stats, u64 *data);
    int (*begin)(net_device *dev);
    void (*complete)(net_device *dev);
    u32 (*get_priv_flags)(net_device *dev);
    int (*set_priv_flags)(net_device *dev, u32 flags);
    int (*get_sset_count)(net_device *dev, int sset);
    int (*get_rxnfc)(net_device *dev, ethtool_rxnfc *info, u32 *rule_locs);
    int (*set_rxnfc)(net_device *dev, ethtool_rxnfc *info);
    int (*flash_device)(net_device *dev, ethtool_flash *flash);
    int (*reset)(net_device *dev, u32 *flags);
    int (*get_rx_ring_count)(net_device *dev);
    u32 (*get_rxfh_key_size)(net_device *dev);
    u32 (*get_rxfh_indir_size)(net_device *dev);
    int (*get_rxfh)(net_device *dev, ethtool_rxfh_param *rxfh);
    int (*set_rxfh)(net_device *dev, ethtool_rxfh_param *rxfh, netlink_extack *extack);
    int (*get_rxfh_fields)(net_device *dev, ethtool_rxfh_fields *fields);
    int (*set_rxfh_fields)(net_device *dev, const ethtool_rxfh_fields *fields, netlink_extack *extack);
    int (*create_rxfh_context)(net_device *dev, ethtool_rxfh_context *ctx, const ethtool_rxfh_param *rxfh,
                               netlink_extack *extack);
    int (*modify_rxfh_context)(net_device *dev, ethtool_rxfh_context *ctx, const ethtool_rxfh_param *rxfh,
                               netlink_extack *extack);
    int (*remove_rxfh_context)(net_device *dev, ethtool_rxfh_context *ctx, u32 rss_context,
                               netlink_extack *extack);
    void (*get_channels)(net_device *dev, ethtool_channels *channels);
    int (*set_channels)(net_device *dev, ethtool_channels *channels);
    int (*get_dump_flag)(net_device *dev, ethtool_dump *dump);
    int (*get_dump_data)(net_device *dev, ethtool_dump *dump, void *buf);
    int (*set_dump)(net_device *dev, ethtool_dump *dump);
    int (*get_ts_info)(net_device *dev, kernel_ethtool_ts_info *info); // 0 or an error
    void (*get_ts_stats)(net_device *dev, ethtool_ts_stats *stats);
    int (*get_module_info)(net_device *dev, ethtool_modinfo *info);
    int (*get_module_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
    int (*get_eee)(net_device *dev, ethtool_keee *eee);
    int (*set_eee)(net_device *dev, ethtool_keee *eee);
    int (*get_tunable)(net_device *dev, const ethtool_tunable *tuna, void *data);
    int (*set_tunable)(net_device *dev, const ethtool_tunable *tuna, const void *data);
    int (*get_per_queue_coalesce)(net_device *dev, u32 queue, ethtool_coalesce *ec);
    int (*set_per_queue_coalesce)(net_device *dev, u32 queue, ethtool_coalesce *ec);
    int (*get_link_ksettings)(net_device *dev, ethtool_link_ksettings *ks);
    int (*set_link_ksettings)(net_device *dev, const ethtool_link_ksettings *ks);
    void (*get_fec_stats)(net_device *dev, ethtool_fec_stats *stats, ethtool_fec_hist *hist);
    int (*get_fecparam)(net_device *dev, ethtool_fecparam *fec);
    int (*set_fecparam)(net_device *dev, ethtool_fecparam *fec);
    void (*get_ethtool_phy_stats)(net_device *dev, ethtool_stats *stats, u64 *data);
    int (*get_phy_tunable)(net_device *dev, const ethtool_tunable *tuna, void *data);
    int (*set_phy_tunable)(net_device *dev, const ethtool_tunable *tuna, const void *data);
    int (*get_module_eeprom_by_page)(net_device *dev, const ethtool_module_eeprom *page, netlink_extack *extack);
    int (*set_module_eeprom_by_page)(net_device *dev, const ethtool_module_eeprom *page, netlink_extack *extack);
    void (*get_eth_phy_stats)(net_device *dev, ethtool_eth_phy_stats *stats);
    void (*get_eth_mac_stats)(net_device *dev, ethtool_eth_mac_stats *stats);
    void (*get_eth_ctrl_stats)(net_device *dev, ethtool_eth_ctrl_stats *stats);
    void (*get_rmon_stats)(net_device *dev, ethtool_rmon_stats *stats, const ethtool_rmon_hist_range **ranges);
    int (*get_module_power_mode)(net_device *dev, ethtool_module_power_mode_params *params,
                                 netlink_extack *extack);
    int (*set_module_power_mode)(net_device *dev, const ethtool_module_power_mode_params *params,
                                 netlink_extack *extack);
    int (*get_mm)(net_device *dev, ethtool_mm_state *state);
    int (*set_mm)(net_device *dev, ethtool_mm_cfg *cfg, netlink_extack *extack);
    void (*get_mm_stats)(net_device *dev, ethtool_mm_stats *stats);
};
static_assert(sizeof(void *) != 4 || sizeof(ethtool_ops) == 85 * 4);

// The PHY library's hooks (installed when its module loads; none until then).
struct phy_device;
struct phy_tdr_config;
// PLCA configuration (every field -1: not set) and status.
struct phy_plca_cfg {
    s32 version;
    s32 enabled;
    s32 node_id;
    s32 node_cnt;
    s32 to_tmr;
    s32 burst_cnt;
    s32 burst_tmr;
};
struct phy_plca_status {
    s8 pst;
};
struct ethtool_phy_ops {
    int (*get_sset_count)(phy_device *phydev);
    int (*get_strings)(phy_device *phydev, u8 *data);
    int (*get_stats)(phy_device *phydev, ethtool_stats *stats, u64 *data);
    // Cable tests and PLCA (net/ethtool/cabletest.cpp, plca.cpp).
    int (*start_cable_test)(phy_device *phydev, netlink_extack *extack);
    int (*start_cable_test_tdr)(phy_device *phydev, netlink_extack *extack, const phy_tdr_config *config);
    int (*get_plca_cfg)(phy_device *phydev, phy_plca_cfg *plca_cfg);
    int (*set_plca_cfg)(phy_device *phydev, const phy_plca_cfg *plca_cfg, netlink_extack *extack);
    int (*get_plca_status)(phy_device *phydev, phy_plca_status *plca_st);
};
extern const ethtool_phy_ops *ethtool_phy_ops_hooks;
void ethtool_set_ethtool_phy_ops(const ethtool_phy_ops *ops);

// ---- per-device state and RSS contexts --------------------------------------------------------

struct ethtool_netdev_state {
    xarray rss_ctx;         // the RSS contexts by id (from 1)
    mutex rss_lock;         // guards them and the drivers' RSS calls
    u32 rss_indir_user_size; // user-set size of the default table (0: never set by the user)
    bool wol_enabled;
    bool module_fw_flash_in_progress;
};

// One non-default RSS context; its data area follows the record: the driver's private bytes
// (rounded up to 4), the indirection table, the key.
struct ethtool_rxfh_context {
    u32 indir_size;
    u32 key_size;
    u32 indir_user_size; // 0: not set by the user
    u16 priv_size;
    u8 hfunc;
    u8 input_xfrm;
    u8 indir_configured : 1;
    u8 key_configured : 1;
    u32 key_off;
    alignas(8) u8 data[];
};
inline void *ethtool_rxfh_context_priv(ethtool_rxfh_context *ctx) { return ctx->data; }
inline u32 *ethtool_rxfh_context_indir(ethtool_rxfh_context *ctx)
{
    return reinterpret_cast<u32 *>(ctx->data + ((ctx->priv_size + 3u) & ~3u));
}
inline u8 *ethtool_rxfh_context_key(ethtool_rxfh_context *ctx) { return ctx->data + ctx->key_off; }
// The RSS context record is also known by this name.
using ethtool_rss_context = ethtool_rxfh_context;

// ---- name tables ------------------------------------------------------------------------------

constexpr unsigned NETDEV_FEATURE_COUNT = 64;
extern const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN];
extern const char rss_hash_func_strings[3][ETH_GSTRING_LEN];
extern const char tunable_strings[5][ETH_GSTRING_LEN];
extern const char phy_tunable_strings[4][ETH_GSTRING_LEN];
extern const char link_mode_names[ETHTOOL_LINK_MODE_COUNT][ETH_GSTRING_LEN];
extern const char netif_msg_class_names[15][ETH_GSTRING_LEN];
extern const char wol_mode_names[8][ETH_GSTRING_LEN];
extern const char sof_timestamping_names[19][ETH_GSTRING_LEN];
extern const char ts_tx_type_names[4][ETH_GSTRING_LEN];
extern const char ts_rx_filter_names[16][ETH_GSTRING_LEN];
extern const char udp_tunnel_type_names[3][ETH_GSTRING_LEN];
extern const char ts_flags_names[1][ETH_GSTRING_LEN];
constexpr unsigned ETHTOOL_LINK_MEDIUM_COUNT = 11;
constexpr unsigned ETHTOOL_LINK_MEDIUM_NONE = 10;
extern const char ethtool_link_medium_names[ETHTOOL_LINK_MEDIUM_COUNT][ETH_GSTRING_LEN];
// The statistics groups and the standard counters of the string sets 16-21.
extern const char stats_std_names[5][ETH_GSTRING_LEN];
extern const char stats_eth_phy_names[1][ETH_GSTRING_LEN];
extern const char stats_eth_mac_names[22][ETH_GSTRING_LEN];
extern const char stats_eth_ctrl_names[3][ETH_GSTRING_LEN];
extern const char stats_rmon_names[4][ETH_GSTRING_LEN];
extern const char stats_phy_names[6][ETH_GSTRING_LEN];

// The feature that can never be changed.
constexpr unsigned NETIF_F_VLAN_CHALLENGED_BIT = 10;

// The parameters of one link mode.
struct link_mode_info {
    s32 speed;   // Mb/s, -1: not a speed
    u8 lanes;    // 0: not defined
    u8 min_pairs;
    u8 pairs;
    u8 duplex;   // DUPLEX_HALF, DUPLEX_FULL, DUPLEX_UNKNOWN
    u16 mediums; // mask over the link media
};
extern const link_mode_info link_mode_params[ETHTOOL_LINK_MODE_COUNT];

// ---- interfaces -------------------------------------------------------------------------------

// The table of a device whose driver gave none.
extern const ethtool_ops default_ethtool_ops;
// Installs ops on a device that still has the default table.
void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops);

// The registration check of a driver's operations: 0 or -EINVAL (with a warning).
int ethtool_check_ops(const ethtool_ops *ops);
// What device registration asks of ethtool: the check of the driver's operations, then the
// per-device state made ready.  0 or the check's error.
int ethtool_netdev_register(net_device *dev);
// What device unregistration asks: every RSS context removed through the driver and freed.
void ethtool_netdev_unregister(net_device *dev);

// The link state: -EOPNOTSUPP without get_link, else 1 only when running and the driver says so.
int __ethtool_get_link(net_device *dev);
// The generic get_link: pending link events of the device synchronised, then the carrier.
u32 ethtool_op_get_link(net_device *dev);
// The generic time-stamping answer: software transmit and receive stamps from the software
// clock, no hardware clock.
int ethtool_op_get_ts_info(net_device *dev, kernel_ethtool_ts_info *info);
// The legacy flag word from the active features.
u32 __ethtool_get_flags(net_device *dev);
void ethtool_intersect_link_masks(ethtool_link_ksettings *dst, const ethtool_link_ksettings *src);
void ethtool_convert_legacy_u32_to_link_mode(u32 *dst, u32 legacy);
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy, const u32 *src);
void ethtool_params_from_link_mode(ethtool_link_ksettings *ks, unsigned mode);
unsigned ethtool_str_to_medium(const char *name);
bool convert_legacy_settings_to_link_ksettings(ethtool_link_ksettings *ks, const ethtool_cmd *legacy);
// The driver's link settings (RTNL held): -EOPNOTSUPP without the operation, -ENODEV when the
// device is not present.
int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks);
int __ethtool_get_sset_count(net_device *dev, int sset);
int ethtool_get_module_eeprom_call(net_device *dev, ethtool_eeprom *ee, u8 *data);
int ethtool_get_module_info_call(net_device *dev, ethtool_modinfo *info);
bool ethtool_set_coalesce_supported(net_device *dev, const ethtool_coalesce *coalesce);
int ethtool_get_rx_ring_count(net_device *dev);
// One 32-byte string-set entry at *data, then *data advanced.
__printf(2, 3) void ethtool_sprintf(u8 **data, const char *fmt, ...);
void ethtool_puts(u8 **data, const char *str);
// A forced-speed map: the link modes of a speed, listed once and turned into a mask.
struct ethtool_forced_speed_map {
    u32 speed;
    u32 caps[ETHTOOL_LINK_MODE_MASK_WORDS];
    const u32 *cap_arr;
    u32 arr_size;
};
void ethtool_forced_speed_maps_init(ethtool_forced_speed_map *maps, u32 count);

// RSS tables and contexts.
bool netif_is_rxfh_configured(const net_device *dev);
void ethtool_rxfh_indir_resize(net_device *dev, u32 *indir, u32 old_size, u32 new_size);
bool ethtool_rxfh_can_resize(const u32 *indir, u32 old_size, u32 new_size, u32 user_size);
bool ethtool_rxfh_indir_can_resize(net_device *dev, const u32 *indir, u32 old_size, u32 new_size);
int ethtool_rxfh_ctxs_can_resize(net_device *dev, u32 new_size);
void ethtool_rxfh_ctxs_resize(net_device *dev, u32 new_size);
void ethtool_rxfh_context_lost(net_device *dev, u32 context_id);
void ethtool_rxfh_indir_lost(net_device *dev);
ethtool_rxfh_context *ethtool_rxfh_ctx_alloc(const ethtool_ops *ops, u32 indir_size, u32 key_size);
bool ethtool_rxfh_config_is_sym(u64 fields);
u32 ethtool_get_rss_ctx_max_channel(ethtool_rxfh_context *ctx);
int ethtool_get_max_rxnfc_channel(net_device *dev, u64 *max);
int ethtool_check_max_channel(net_device *dev, ethtool_channels channels, genl_request *info);
int ethtool_check_rss_ctx_busy(net_device *dev, u32 context_id);

// Time-stamping information.
int __ethtool_get_ts_info(net_device *dev, kernel_ethtool_ts_info *info);
int ethtool_get_ts_info_by_layer(net_device *dev, kernel_ethtool_ts_info *info);
int ethtool_get_ts_info_by_phc(net_device *dev, kernel_ethtool_ts_info *info, int phc_index, u32 qualifier);
int ethtool_net_get_ts_info_by_phc(net_device *dev, kernel_ethtool_ts_info *info, int phc_index, u32 qualifier);
int ethtool_phy_get_ts_info_by_phc(net_device *dev, kernel_ethtool_ts_info *info, int phc_index, u32 qualifier);
bool net_support_hwtstamp_qualifier(net_device *dev, u32 qualifier);
void ethtool_init_tsinfo(kernel_ethtool_ts_info *info);
int ethtool_get_phc_vclocks(net_device *dev, int **vclock_index);

// ---- the ioctl interface, the settings message types and flow rules --------------------------
// (net/ethtool/ioctl.cpp, debug.cpp, wol.cpp, features.cpp, privflags.cpp, rings.cpp, rss.cpp,
// channels.cpp, coalesce.cpp)

struct net;
struct flow_rule;

// The kernel's part of the ring settings, beside the legacy ring record.
struct kernel_ethtool_ringparam {
    u32 rx_buf_len;
    u8 tcp_data_split; // 0 unknown, 1 disabled, 2 enabled
    u8 tx_push;
    u8 rx_push;
    u32 cqe_size;
    u32 tx_push_buf_len;
    u32 tx_push_buf_max_len;
    u32 hds_thresh;
    u32 hds_thresh_max;
};
// Ring capabilities (supported_ring_params).
constexpr u32 ETHTOOL_RING_USE_RX_BUF_LEN = 0x1, ETHTOOL_RING_USE_CQE_SIZE = 0x2, ETHTOOL_RING_USE_TX_PUSH = 0x4,
              ETHTOOL_RING_USE_RX_PUSH = 0x8, ETHTOOL_RING_USE_TX_PUSH_BUF_LEN = 0x10,
              ETHTOOL_RING_USE_TCP_DATA_SPLIT = 0x20, ETHTOOL_RING_USE_HDS_THRS = 0x40;
constexpr u8 ETHTOOL_TCP_DATA_SPLIT_UNKNOWN = 0, ETHTOOL_TCP_DATA_SPLIT_DISABLED = 1,
             ETHTOOL_TCP_DATA_SPLIT_ENABLED = 2;

// The kernel's part of the coalescing settings, beside the legacy record.
struct kernel_ethtool_coalesce {
    u8 use_cqe_mode_tx;
    u8 use_cqe_mode_rx;
    u32 tx_aggr_max_bytes;
    u32 tx_aggr_max_frames;
    u32 tx_aggr_time_usecs;
    u32 rx_cqe_frames;
    u32 rx_cqe_nsecs;
};
// The legacy coalescing record's parameters by index (word index + 1 of ethtool_coalesce).
enum : unsigned {
    ETHTOOL_COALESCE_RX_USECS_IDX = 0, ETHTOOL_COALESCE_RX_MAX_FRAMES_IDX, ETHTOOL_COALESCE_RX_USECS_IRQ_IDX,
    ETHTOOL_COALESCE_RX_MAX_FRAMES_IRQ_IDX, ETHTOOL_COALESCE_TX_USECS_IDX, ETHTOOL_COALESCE_TX_MAX_FRAMES_IDX,
    ETHTOOL_COALESCE_TX_USECS_IRQ_IDX, ETHTOOL_COALESCE_TX_MAX_FRAMES_IRQ_IDX, ETHTOOL_COALESCE_STATS_BLOCK_USECS_IDX,
    ETHTOOL_COALESCE_USE_ADAPTIVE_RX_IDX, ETHTOOL_COALESCE_USE_ADAPTIVE_TX_IDX, ETHTOOL_COALESCE_PKT_RATE_LOW_IDX,
    ETHTOOL_COALESCE_RX_USECS_LOW_IDX, ETHTOOL_COALESCE_RX_MAX_FRAMES_LOW_IDX, ETHTOOL_COALESCE_TX_USECS_LOW_IDX,
    ETHTOOL_COALESCE_TX_MAX_FRAMES_LOW_IDX, ETHTOOL_COALESCE_PKT_RATE_HIGH_IDX, ETHTOOL_COALESCE_RX_USECS_HIGH_IDX,
    ETHTOOL_COALESCE_RX_MAX_FRAMES_HIGH_IDX, ETHTOOL_COALESCE_TX_USECS_HIGH_IDX,
    ETHTOOL_COALESCE_TX_MAX_FRAMES_HIGH_IDX, ETHTOOL_COALESCE_RATE_SAMPLE_INTERVAL_IDX,
};

// Driver information (196 bytes).
struct ethtool_drvinfo {
    u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[32];
    char bus_info[32];
    char erom_version[32];
    char reserved2[12];
    u32 n_priv_flags;
    u32 n_stats;
    u32 testinfo_len;
    u32 eedump_len;
    u32 regdump_len;
};
// A register dump header (12 bytes); the dump follows.
struct ethtool_regs {
    u32 cmd, version, len;
};
// Wake-on-LAN (20 bytes).
constexpr unsigned SOPASS_MAX = 6;
constexpr u32 WAKE_MAGICSECURE = 1u << 6;
struct ethtool_wolinfo {
    u32 cmd;
    u32 supported;
    u32 wolopts;
    u8 sopass[SOPASS_MAX];
    u8 pad[2];
};
// A value record (8 bytes).
struct ethtool_value {
    u32 cmd, data;
};
// A self-test header (16 bytes); u64 results follow.
struct ethtool_test {
    u32 cmd, flags, reserved, len;
};
// A firmware flash request (136 bytes).
struct ethtool_flash {
    u32 cmd, region;
    char data[128];
};
// A dump header (16 bytes); data follows.
struct ethtool_dump {
    u32 cmd, version, flag, len;
};
// A tunable header (16 bytes); the value follows.
struct ethtool_tunable {
    u32 cmd, id, type_id, len;
};

// The ioctl entry: the command record at useraddr for the device named by ifr.  0, a positive
// value (the features write) or a negative error.
int dev_ethtool(net *net, ::ifreq *ifr, void *useraddr);
// The current ring settings: both records cleared, the driver asked, the device's data-split
// mode and threshold put into the kernel record.
void ethtool_ringparam_get_cfg(net_device *dev, ethtool_ringparam *param, kernel_ethtool_ringparam *kparam,
                               netlink_extack *extack);
// A classification rule as a flow-offload rule, and its release.
struct ethtool_rx_flow_rule {
    flow_rule *rule;
    alignas(8) unsigned long priv[];
};
struct ethtool_rx_flow_spec_input {
    const ethtool_rx_flow_spec *fs;
    u32 rss_ctx;
};
ethtool_rx_flow_rule *ethtool_rx_flow_rule_create(const ethtool_rx_flow_spec_input *input);
void ethtool_rx_flow_rule_destroy(ethtool_rx_flow_rule *flow);
// Checks of link settings for virtual devices.
bool ethtool_virtdev_validate_cmd(const ethtool_link_ksettings *cmd);
int ethtool_virtdev_set_link_ksettings(net_device *dev, const ethtool_link_ksettings *cmd, u32 *dev_speed,
                                       u8 *dev_duplex);
// The RSS notification of this type (50, 52 or 53) for a context.
void ethtool_rss_notify(net_device *dev, u32 type, u32 rss_context);

// ---- the netlink interface (net/ethtool/netlink.cpp) ---------------------------------------------

// Sends the notification of this number about the device to the "monitor" group (RTNL held).
void ethtool_notify(net_device *dev, unsigned int cmd);
int ethnl_init();

} // namespace vorel
