// Link messages for programs: the link message header that follows the netlink header of every
// link request and answer, the link attribute numbers, the numbers of the attributes nested in
// them, the statistics records and the extension-mask bits of requests.
#pragma once

#include <uapi/vorel/types.h>

// The link message header (host byte order).
struct ifinfomsg {
    unsigned char ifi_family; // 0 in answers
    unsigned char __ifi_pad;
    unsigned short ifi_type;  // the hardware type
    int ifi_index;            // the interface index
    unsigned int ifi_flags;   // the interface flags
    unsigned int ifi_change;  // the flags that changed
};
static_assert(sizeof(ifinfomsg) == 16);

// Link attributes.
#define IFLA_UNSPEC 0
#define IFLA_ADDRESS 1
#define IFLA_BROADCAST 2
#define IFLA_IFNAME 3
#define IFLA_MTU 4
#define IFLA_LINK 5
#define IFLA_QDISC 6
#define IFLA_STATS 7
#define IFLA_COST 8
#define IFLA_PRIORITY 9
#define IFLA_MASTER 10
#define IFLA_WIRELESS 11
#define IFLA_PROTINFO 12
#define IFLA_TXQLEN 13
#define IFLA_MAP 14
#define IFLA_WEIGHT 15
#define IFLA_OPERSTATE 16
#define IFLA_LINKMODE 17
#define IFLA_LINKINFO 18
#define IFLA_NET_NS_PID 19
#define IFLA_IFALIAS 20
#define IFLA_NUM_VF 21
#define IFLA_VFINFO_LIST 22
#define IFLA_STATS64 23
#define IFLA_VF_PORTS 24
#define IFLA_PORT_SELF 25
#define IFLA_AF_SPEC 26
#define IFLA_GROUP 27
#define IFLA_NET_NS_FD 28
#define IFLA_EXT_MASK 29
#define IFLA_PROMISCUITY 30
#define IFLA_NUM_TX_QUEUES 31
#define IFLA_NUM_RX_QUEUES 32
#define IFLA_CARRIER 33
#define IFLA_PHYS_PORT_ID 34
#define IFLA_CARRIER_CHANGES 35
#define IFLA_PHYS_SWITCH_ID 36
#define IFLA_LINK_NETNSID 37
#define IFLA_PHYS_PORT_NAME 38
#define IFLA_PROTO_DOWN 39
#define IFLA_GSO_MAX_SEGS 40
#define IFLA_GSO_MAX_SIZE 41
#define IFLA_PAD 42
#define IFLA_XDP 43
#define IFLA_EVENT 44
#define IFLA_NEW_NETNSID 45
#define IFLA_TARGET_NETNSID 46
#define IFLA_CARRIER_UP_COUNT 47
#define IFLA_CARRIER_DOWN_COUNT 48
#define IFLA_NEW_IFINDEX 49
#define IFLA_MIN_MTU 50
#define IFLA_MAX_MTU 51
#define IFLA_PROP_LIST 52
#define IFLA_ALT_IFNAME 53
#define IFLA_PERM_ADDRESS 54
#define IFLA_PROTO_DOWN_REASON 55
#define IFLA_PARENT_DEV_NAME 56
#define IFLA_PARENT_DEV_BUS_NAME 57
#define IFLA_GRO_MAX_SIZE 58
#define IFLA_TSO_MAX_SIZE 59
#define IFLA_TSO_MAX_SEGS 60
#define IFLA_ALLMULTI 61
#define IFLA_DEVLINK_PORT 62
#define IFLA_GSO_IPV4_MAX_SIZE 63
#define IFLA_GRO_IPV4_MAX_SIZE 64
#define IFLA_DPLL_PIN 65
#define IFLA_MAX_PACING_OFFLOAD_HORIZON 66
#define IFLA_NETNS_IMMUTABLE 67
#define IFLA_HEADROOM 68
#define IFLA_TAILROOM 69
#define IFLA_MAX 69

// The longest alternative name (and its NUL).
#define ALTIFNAMSIZ 128

// Bits of the extension mask (IFLA_EXT_MASK).
#define RTEXT_FILTER_VF 0x1
#define RTEXT_FILTER_BRVLAN 0x2
#define RTEXT_FILTER_BRVLAN_COMPRESSED 0x4
#define RTEXT_FILTER_SKIP_STATS 0x8

// Inside IFLA_PROTO_DOWN_REASON.
#define IFLA_PROTO_DOWN_REASON_UNSPEC 0
#define IFLA_PROTO_DOWN_REASON_MASK 1
#define IFLA_PROTO_DOWN_REASON_VALUE 2
#define IFLA_PROTO_DOWN_REASON_MAX 2

// Inside IFLA_LINKINFO.
#define IFLA_INFO_UNSPEC 0
#define IFLA_INFO_KIND 1
#define IFLA_INFO_DATA 2
#define IFLA_INFO_XSTATS 3
#define IFLA_INFO_SLAVE_KIND 4
#define IFLA_INFO_SLAVE_DATA 5
#define IFLA_INFO_MAX 5

// Inside IFLA_XDP; the attach modes.
#define IFLA_XDP_UNSPEC 0
#define IFLA_XDP_FD 1
#define IFLA_XDP_ATTACHED 2
#define IFLA_XDP_FLAGS 3
#define IFLA_XDP_PROG_ID 4
#define IFLA_XDP_DRV_PROG_ID 5
#define IFLA_XDP_SKB_PROG_ID 6
#define IFLA_XDP_HW_PROG_ID 7
#define IFLA_XDP_EXPECTED_FD 8
#define IFLA_XDP_MAX 8
#define XDP_ATTACHED_NONE 0
#define XDP_ATTACHED_DRV 1
#define XDP_ATTACHED_SKB 2
#define XDP_ATTACHED_HW 3
#define XDP_ATTACHED_MULTI 4

// Inside IFLA_VFINFO_LIST: one IFLA_VF_INFO per virtual function, holding these.
#define IFLA_VF_INFO_UNSPEC 0
#define IFLA_VF_INFO 1
#define IFLA_VF_UNSPEC 0
#define IFLA_VF_MAC 1
#define IFLA_VF_VLAN 2
#define IFLA_VF_TX_RATE 3
#define IFLA_VF_SPOOFCHK 4
#define IFLA_VF_LINK_STATE 5
#define IFLA_VF_RATE 6
#define IFLA_VF_RSS_QUERY_EN 7
#define IFLA_VF_STATS 8
#define IFLA_VF_TRUST 9
#define IFLA_VF_IB_NODE_GUID 10
#define IFLA_VF_IB_PORT_GUID 11
#define IFLA_VF_VLAN_LIST 12
#define IFLA_VF_BROADCAST 13
#define IFLA_VF_MAX 13
// Inside IFLA_VF_VLAN_LIST.
#define IFLA_VF_VLAN_INFO 1
// Inside IFLA_VF_STATS (u64 each; 6 is the padding type and never written).
#define IFLA_VF_STATS_RX_PACKETS 0
#define IFLA_VF_STATS_TX_PACKETS 1
#define IFLA_VF_STATS_RX_BYTES 2
#define IFLA_VF_STATS_TX_BYTES 3
#define IFLA_VF_STATS_BROADCAST 4
#define IFLA_VF_STATS_MULTICAST 5
#define IFLA_VF_STATS_PAD 6
#define IFLA_VF_STATS_RX_DROPPED 7
#define IFLA_VF_STATS_TX_DROPPED 8

// The records of a virtual function's attributes.
struct ifla_vf_mac {
    __u32 vf;
    __u8 mac[32];
};
struct ifla_vf_broadcast {
    __u8 broadcast[32];
};
struct ifla_vf_vlan {
    __u32 vf, vlan, qos;
};
struct ifla_vf_vlan_info {
    __u32 vf, vlan, qos;
    __u16 vlan_proto; // network byte order
    __u16 pad;
};
struct ifla_vf_tx_rate {
    __u32 vf, rate;
};
struct ifla_vf_rate {
    __u32 vf, min_tx_rate, max_tx_rate;
};
struct ifla_vf_spoofchk {
    __u32 vf, setting;
};
struct ifla_vf_link_state {
    __u32 vf, link_state;
};
struct ifla_vf_rss_query_en {
    __u32 vf, setting;
};
struct ifla_vf_trust {
    __u32 vf, setting;
};
struct ifla_vf_guid {
    __u32 vf;
    __u32 pad;
    __u64 guid;
};
static_assert(sizeof(ifla_vf_mac) == 36 && sizeof(ifla_vf_vlan_info) == 16 && sizeof(ifla_vf_guid) == 16);

// Inside IFLA_VF_PORTS: one IFLA_VF_PORT per function; IFLA_PORT_SELF holds the same items.
#define IFLA_VF_PORT_UNSPEC 0
#define IFLA_VF_PORT 1
#define IFLA_PORT_UNSPEC 0
#define IFLA_PORT_VF 1
#define IFLA_PORT_PROFILE 2
#define IFLA_PORT_VSI_TYPE 3
#define IFLA_PORT_INSTANCE_UUID 4
#define IFLA_PORT_HOST_UUID 5
#define IFLA_PORT_REQUEST 6
#define IFLA_PORT_RESPONSE 7
#define IFLA_PORT_MAX 7
// The function number that names the device itself.
#define PORT_SELF_VF (-1)

// IFLA_MAP: the device map.
struct rtnl_link_ifmap {
    __u64 mem_start;
    __u64 mem_end;
    __u64 base_addr;
    __u16 irq;
    __u8 dma;
    __u8 port;
    __u8 pad[4];
};
static_assert(sizeof(rtnl_link_ifmap) == 32);

// IFLA_STATS64: the 25 counters of a device, in this order.
struct rtnl_link_stats64 {
    __u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed, rx_nohandler, rx_otherhost_dropped;
};
static_assert(sizeof(rtnl_link_stats64) == 200);

// IFLA_STATS: the first 24 of those counters, each cut to its low 32 bits.
struct rtnl_link_stats {
    __u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed, rx_nohandler;
};
static_assert(sizeof(rtnl_link_stats) == 96);

// The reasons of link events (IFLA_EVENT).
#define IFLA_EVENT_NONE 0
#define IFLA_EVENT_REBOOT 1
#define IFLA_EVENT_FEATURES 2
#define IFLA_EVENT_BONDING_FAILOVER 3
#define IFLA_EVENT_NOTIFY_PEERS 4
#define IFLA_EVENT_IGMP_RESEND 5
#define IFLA_EVENT_BONDING_OPTIONS 6

// ---- link statistics messages ----

// The statistics message header (host byte order); family 0 in answers.
struct if_stats_msg {
    __u8 family;
    __u8 pad1;
    __u16 pad2;
    __u32 ifindex;
    __u32 filter_mask; // IFLA_STATS_FILTER_BIT of each attribute wanted
};
static_assert(sizeof(if_stats_msg) == 12);

// Attributes of statistics answers.
#define IFLA_STATS_UNSPEC 0
#define IFLA_STATS_LINK_64 1             // rtnl_link_stats64
#define IFLA_STATS_LINK_XSTATS 2         // nested: the link kind's extended statistics
#define IFLA_STATS_LINK_XSTATS_SLAVE 3   // nested: the master's kind's, about this device
#define IFLA_STATS_LINK_OFFLOAD_XSTATS 4 // nested: IFLA_OFFLOAD_XSTATS_*
#define IFLA_STATS_AF_SPEC 5             // nested: one nest per address family
#define IFLA_STATS_MAX 5
#define IFLA_STATS_FILTER_BIT(ATTR) (1u << ((ATTR) - 1))

// Attributes of statistics get and set requests.
#define IFLA_STATS_GETSET_UNSPEC 0
#define IFLA_STATS_GET_FILTERS 1                 // nested: a u32 filter word per answer attribute
#define IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS 2 // u8 0 or 1
#define IFLA_STATS_GETSET_MAX 2

// Inside IFLA_STATS_LINK_OFFLOAD_XSTATS.
#define IFLA_OFFLOAD_XSTATS_UNSPEC 0
#define IFLA_OFFLOAD_XSTATS_CPU_HIT 1  // rtnl_link_stats64 of traffic the hardware handed up
#define IFLA_OFFLOAD_XSTATS_HW_S_INFO 2 // nested: per statistics type, its state
#define IFLA_OFFLOAD_XSTATS_L3_STATS 3 // rtnl_hw_stats64
#define IFLA_OFFLOAD_XSTATS_MAX 3
// Inside each type's nest of IFLA_OFFLOAD_XSTATS_HW_S_INFO.
#define IFLA_OFFLOAD_XSTATS_HW_S_INFO_UNSPEC 0
#define IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST 1 // u8: collection enabled
#define IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED 2    // u8: in use by the hardware
#define IFLA_OFFLOAD_XSTATS_HW_S_INFO_MAX 2

// The offloaded layer-3 counters (IFLA_OFFLOAD_XSTATS_L3_STATS).
struct rtnl_hw_stats64 {
    __u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast;
};
static_assert(sizeof(rtnl_hw_stats64) == 72);
