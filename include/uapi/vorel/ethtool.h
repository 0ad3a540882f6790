// Ethtool records and numbers shared with user programs: string-set ids, flags of the socket
// time-stamping capabilities record, the link-settings record with its link-mode masks, the
// channel record and the receive classification record.  All fields are in the machine's byte
// order.
#pragma once

#include <uapi/vorel/types.h>

// Each string of a string set is this many bytes, NUL-padded.
#define ETH_GSTRING_LEN 32

// String sets.
enum {
    ETH_SS_TEST = 0,
    ETH_SS_STATS = 1,
    ETH_SS_PRIV_FLAGS = 2,
    ETH_SS_NTUPLE_FILTERS = 3,
    ETH_SS_FEATURES = 4,
    ETH_SS_RSS_HASH_FUNCS = 5,
    ETH_SS_TUNABLES = 6,
    ETH_SS_PHY_STATS = 7,
    ETH_SS_PHY_TUNABLES = 8,
    ETH_SS_LINK_MODES = 9,
    ETH_SS_MSG_CLASSES = 10,
    ETH_SS_WOL_MODES = 11,
    ETH_SS_SOF_TIMESTAMPING = 12,
    ETH_SS_TS_TX_TYPES = 13,
    ETH_SS_TS_RX_FILTERS = 14,
    ETH_SS_UDP_TUNNEL_TYPES = 15,
    ETH_SS_STATS_STD = 16,
    ETH_SS_STATS_ETH_PHY = 17,
    ETH_SS_STATS_ETH_MAC = 18,
    ETH_SS_STATS_ETH_CTRL = 19,
    ETH_SS_STATS_RMON = 20,
    ETH_SS_STATS_PHY = 21,
    ETH_SS_TS_FLAGS = 22,
    ETH_SS_COUNT = 23,
};

// The link modes: bit n of a link-mode mask (4 u32 words; bits 125-127 always clear).
#define ETHTOOL_LINK_MODE_COUNT 125
#define ETHTOOL_LINK_MODE_MASK_WORDS 4

// A few link modes that are not speeds.
enum {
    ETHTOOL_LINK_MODE_Autoneg_BIT = 6,
    ETHTOOL_LINK_MODE_TP_BIT = 7,
    ETHTOOL_LINK_MODE_FIBRE_BIT = 10,
    ETHTOOL_LINK_MODE_Pause_BIT = 13,
    ETHTOOL_LINK_MODE_Asym_Pause_BIT = 14,
};

// Duplex values.
#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01
#define DUPLEX_UNKNOWN 0xff
// A speed that is not known.
#define SPEED_UNKNOWN (-1)

// Master/slave configuration and state values (0: not supported).
#define MASTER_SLAVE_CFG_UNSUPPORTED 0
#define MASTER_SLAVE_CFG_UNKNOWN 1
#define MASTER_SLAVE_CFG_MASTER_PREFERRED 2
#define MASTER_SLAVE_CFG_SLAVE_PREFERRED 3
#define MASTER_SLAVE_CFG_MASTER_FORCE 4
#define MASTER_SLAVE_CFG_SLAVE_FORCE 5

// Autonegotiation values.
#define AUTONEG_DISABLE 0x00
#define AUTONEG_ENABLE 0x01

// The link-settings record (48 bytes); three link-mode masks of link_mode_masks_nwords words
// follow it (supported, advertising, link-partner advertising).
struct ethtool_link_settings {
    __u32 cmd;
    __u32 speed;
    __u8 duplex;
    __u8 port;
    __u8 phy_address;
    __u8 autoneg;
    __u8 mdio_support;
    __u8 eth_tp_mdix;
    __u8 eth_tp_mdix_ctrl;
    __s8 link_mode_masks_nwords;
    __u8 transceiver;
    __u8 master_slave_cfg;
    __u8 master_slave_state;
    __u8 rate_matching;
    __u32 reserved[7];
};

// The channel record (36 bytes).
struct ethtool_channels {
    __u32 cmd;
    __u32 max_rx;
    __u32 max_tx;
    __u32 max_other;
    __u32 max_combined;
    __u32 rx_count;
    __u32 tx_count;
    __u32 other_count;
    __u32 combined_count;
};

// A receive classification rule: the flow it matches and the queue it steers to (168 bytes).
struct ethtool_rx_flow_spec {
    __u32 flow_type;
    __u8 h_u[52];
    __u8 h_ext[20];
    __u8 m_u[52];
    __u8 m_ext[20];
    __u32 pad0;
    __u64 ring_cookie;
    __u32 location;
    __u32 pad1;
};

// The receive classification record (192 bytes); rule locations follow it for the query of all
// rule locations.
struct ethtool_rxnfc {
    __u32 cmd;
    __u32 flow_type;
    __u64 data;
    struct ethtool_rx_flow_spec fs;
    union {
        __u32 rule_cnt;
        __u32 rss_context;
    };
    __u32 pad;
};

// Classification queries.
#define ETHTOOL_GRXCLSRLCNT 0x2e
#define ETHTOOL_GRXCLSRULE 0x2f
#define ETHTOOL_GRXCLSRLALL 0x30
// The flow type names an RSS context.
#define FLOW_RSS 0x20000000
// Rule actions: drop, and wake the system.
#define RX_CLS_FLOW_DISC 0xffffffffffffffffULL
#define RX_CLS_FLOW_WAKE 0xfffffffffffffffeULL
// Bits 32-39 of an action: the virtual function (0: the device itself).
#define ETHTOOL_RX_FLOW_SPEC_RING_VF 0x000000FF00000000ULL
#define ETHTOOL_RX_FLOW_SPEC_RING_VF_OFF 32

// The command word of a ring record.
#define ETHTOOL_GRINGPARAM 0x10
