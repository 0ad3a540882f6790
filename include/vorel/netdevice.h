// Network devices: the record the network device layer keeps for each interface, its allocation,
// registration and unregistration, names and indexes, the device notifier chains, features and
// the links between upper and lower devices.
#pragma once

#include <vorel/atomic.h>
#include <vorel/byteorder.h>
#include <vorel/device.h>
#include <vorel/dynamic_queue_limits.h>
#include <vorel/ethtool.h> // ethtool: the per-device state
#include <vorel/hrtimer_types.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/netdev_features.h>
#include <vorel/notifier.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/xarray.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/if_ether.h>

struct sockaddr;
struct ifla_vf_guid;
struct ndmsg;
struct nlmsghdr;

namespace vorel {

// The receive-side scaling key: random bytes drawn when first needed.
extern u8 netdev_rss_key[256];
// Copies len bytes of the key (at most its size), drawing it first when needed.
void netdev_rss_key_fill(void *buffer, size_t len);

struct dim_irq_moder;

constexpr unsigned int IFNAMSIZ = 16;

constexpr unsigned int GSO_LEGACY_MAX_SIZE = 65536;

struct net;
struct net_device;
struct netdev_name_node;
struct nlattr;
struct kernel_hwtstamp_config;
struct hwtstamp_provider;
struct phy_device;
struct netlink_extack;
struct skbuff;
struct sock;
struct qdisc;
struct napi_struct;
struct net_device_path;
struct net_device_path_ctx;
struct hw_addr_list;
// The traffic counters every device reports (dev_get_stats): the record link messages carry.
using link_stats64 = ::rtnl_link_stats64;
struct net_device_stats;
struct netdev_phys_item_id;
struct neighbour;
struct neigh_parms;
struct header_ops;
struct ethtool_ops;
struct rwsem;
struct work_item;
struct ifla_vf_info;
struct ifla_vf_stats;
struct netlink_callback;

// Driver transmit results: taken (whatever happened to the packet), or busy (still the caller's).
using netdev_tx_t = int;
constexpr netdev_tx_t NETDEV_TX_OK = 0x00, NETDEV_TX_BUSY = 0x10;
inline bool dev_xmit_complete(int rc) { return rc < NETDEV_TX_OK + 0x0f; }
struct task_struct;

// The driver's operations (the slots the device core calls so far).
struct net_device_ops {
    int (*ndo_init)(net_device *dev);   // a positive result counts as an I/O error
    void (*ndo_uninit)(net_device *dev);
    int (*ndo_open)(net_device *dev);
    int (*ndo_stop)(net_device *dev);
    int (*ndo_vlan_rx_add_vid)(net_device *dev, u16 proto, u16 vid);
    int (*ndo_vlan_rx_kill_vid)(net_device *dev, u16 proto, u16 vid);
    netdev_features_t (*ndo_fix_features)(net_device *dev, netdev_features_t features);
    int (*ndo_set_features)(net_device *dev, netdev_features_t features); // 0 or an error
    // ---- transmit ----
    netdev_tx_t (*ndo_start_xmit)(skbuff *skb, net_device *dev);
    netdev_features_t (*ndo_features_check)(skbuff *skb, net_device *dev, netdev_features_t features);
    u16 (*ndo_select_queue)(net_device *dev, skbuff *skb, net_device *sb_dev);
    void (*ndo_tx_timeout)(net_device *dev, unsigned int txqueue);
    net_device *(*ndo_get_xmit_slave)(net_device *dev, skbuff *skb, bool all_slaves);
    int (*ndo_fill_forward_path)(net_device_path_ctx *ctx, net_device_path *path);
    void (*ndo_change_rx_flags)(net_device *dev, int flags);
    // ---- state, addresses and statistics ----
    void (*ndo_set_rx_mode)(net_device *dev);   // under the address-list lock
    // Without the address-list lock, on snapshots of the unicast and multicast lists.
    void (*ndo_set_rx_mode_async)(net_device *dev, hw_addr_list *uc, hw_addr_list *mc);
    int (*ndo_set_mac_address)(net_device *dev, void *sockaddr);
    int (*ndo_validate_addr)(net_device *dev);
    int (*ndo_change_mtu)(net_device *dev, int new_mtu);
    void (*ndo_get_stats64)(net_device *dev, link_stats64 *storage);
    net_device_stats *(*ndo_get_stats)(net_device *dev);
    int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
    int (*ndo_get_phys_port_id)(net_device *dev, netdev_phys_item_id *ppid);
    int (*ndo_get_phys_port_name)(net_device *dev, char *name, size_t len);
    int (*ndo_get_port_parent_id)(net_device *dev, netdev_phys_item_id *ppid);
    int (*ndo_eth_ioctl)(net_device *dev, void *ifr, int cmd);
    int (*ndo_neigh_construct)(net_device *dev, neighbour *n);
    int (*ndo_get_iflink)(const net_device *dev);
    // ---- virtual functions (queried by link messages) ----
    int (*ndo_get_vf_config)(net_device *dev, int vf, ifla_vf_info *ivf);
    int (*ndo_get_vf_guid)(net_device *dev, int vf, ifla_vf_guid *node_guid, ifla_vf_guid *port_guid);
    int (*ndo_get_vf_stats)(net_device *dev, int vf, ifla_vf_stats *vf_stats);
    // Writes the port attributes of function vf (-1: the device itself) into skb.
    int (*ndo_get_vf_port)(net_device *dev, int vf, skbuff *skb);
    // ---- link changes ----
    int (*ndo_set_config)(net_device *dev, ifmap *map); // the device map
    int (*ndo_set_vf_mac)(net_device *dev, int vf, u8 *mac);
    int (*ndo_set_vf_vlan)(net_device *dev, int vf, u16 vlan, u8 qos, be16 proto);
    int (*ndo_set_vf_rate)(net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
    int (*ndo_set_vf_spoofchk)(net_device *dev, int vf, bool setting);
    int (*ndo_set_vf_link_state)(net_device *dev, int vf, int link_state);
    int (*ndo_set_vf_rss_query_en)(net_device *dev, int vf, bool setting);
    int (*ndo_set_vf_trust)(net_device *dev, int vf, bool setting);
    int (*ndo_set_vf_guid)(net_device *dev, int vf, u64 guid, int guid_type); // type 10 node, 11 port
    // ---- packet programs and XDP ----
    int (*ndo_bpf)(net_device *dev, struct netdev_bpf *bpf); // program commands of native XDP
    net_device *(*ndo_xdp_get_xmit_slave)(net_device *dev, struct xdp_buff *xdp); // a master's slave
    // The port items of function vf (-1: the device itself), parsed with the port policy.
    int (*ndo_set_vf_port)(net_device *dev, int vf, nlattr *port[]);
    // A master takes and releases a slave device.
    int (*ndo_add_slave)(net_device *dev, net_device *slave_dev, netlink_extack *extack);
    int (*ndo_del_slave)(net_device *dev, net_device *slave_dev);
    // ---- interface ioctls and time stamping ----
    int (*ndo_siocwandev)(net_device *dev, ifreq *ifr);           // SIOCWANDEV
    int (*ndo_siocbond)(net_device *dev, ifreq *ifr, int cmd);    // the bonding requests
    // SIOCDEVPRIVATE..+15: data is the record's user pointer.
    int (*ndo_siocdevprivate)(net_device *dev, ifreq *ifr, void *data, int cmd);
    int (*ndo_hwtstamp_get)(net_device *dev, kernel_hwtstamp_config *cfg);
    int (*ndo_hwtstamp_set)(net_device *dev, kernel_hwtstamp_config *cfg, netlink_extack *extack);
    // ---- bridge port and forwarding database ----
    // Forwarding-database entries: add and delete (*notified set when the operation sent the
    // event itself), bulk delete by the request's attributes, dump (from the saved entry index
    // of the dump context, counting every entry in *idx) and get (one answer message).
    int (*ndo_fdb_add)(ndmsg *ndm, nlattr *tb[], net_device *dev, const unsigned char *addr, u16 vid, u16 flags,
                       bool *notified, netlink_extack *extack);
    int (*ndo_fdb_del)(ndmsg *ndm, nlattr *tb[], net_device *dev, const unsigned char *addr, u16 vid,
                       bool *notified, netlink_extack *extack);
    int (*ndo_fdb_del_bulk)(nlmsghdr *nlh, net_device *dev, netlink_extack *extack);
    int (*ndo_fdb_dump)(skbuff *skb, netlink_callback *cb, net_device *dev, net_device *filter_dev, int *idx);
    int (*ndo_fdb_get)(skbuff *skb, nlattr *tb[], net_device *dev, const unsigned char *addr, u16 vid, u32 portid,
                       u32 seq, netlink_extack *extack);
    // Bridge port settings: a family-7 link message about dev, and its change and removal.
    int (*ndo_bridge_getlink)(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags);
    int (*ndo_bridge_setlink)(net_device *dev, nlmsghdr *nlh, u16 flags, netlink_extack *extack);
    int (*ndo_bridge_dellink)(net_device *dev, nlmsghdr *nlh, u16 flags);
    // Multicast-database entries (tb: the request's attributes).
    int (*ndo_mdb_add)(net_device *dev, nlattr *tb[], u16 nlmsg_flags, netlink_extack *extack);
    int (*ndo_mdb_del)(net_device *dev, nlattr *tb[], netlink_extack *extack);
    int (*ndo_mdb_del_bulk)(net_device *dev, nlattr *tb[], netlink_extack *extack);
    int (*ndo_mdb_dump)(net_device *dev, skbuff *skb, netlink_callback *cb);
    int (*ndo_mdb_get)(net_device *dev, nlattr *tb[], u32 portid, u32 seq, netlink_extack *extack);
    // ---- offloaded statistics ----
    // Whether the driver has offloaded statistics of the type (an IFLA_OFFLOAD_XSTATS_* number),
    // and their query into attr_data (zeroed, of the type's record size).
    bool (*ndo_has_offload_stats)(const net_device *dev, int attr_id);
    int (*ndo_get_offload_stats)(int attr_id, const net_device *dev, void *attr_data);
    // ---- upper and lower devices ----
    // The lower device that carries sk's traffic, or null.
    net_device *(*ndo_sk_get_lower_dev)(net_device *dev, sock *sk);
    // ---- neighbours ----
    // Vets a new parameter set of the device (an error refuses it); told of an entry's end.
    int (*ndo_neigh_setup)(net_device *dev, neigh_parms *p);
    void (*ndo_neigh_destroy)(net_device *dev, neighbour *n);
    // Fills the tunnel information of the packet's metadata route (dev_fill_metadata_dst).
    int (*ndo_fill_metadata_dst)(net_device *dev, skbuff *skb);
    // ---- queueing disciplines: hardware traffic-control offload ----
    // A request of the given setup type (TC_SETUP_*) with its type's record; 0 or an error.
    int (*ndo_setup_tc)(net_device *dev, int type, void *type_data);
};

// The link-layer header cache a neighbour keeps: the header ends at a 16-byte boundary of
// hh_data.
constexpr unsigned int HH_DATA_MOD = 16, LL_MAX_HEADER = 32;
struct hh_cache {
    unsigned int hh_len;
    seqlock_t hh_lock;
    alignas(8) u8 hh_data[(LL_MAX_HEADER + HH_DATA_MOD - 1) / HH_DATA_MOD * HH_DATA_MOD];
};

// A link layer's header operations.
struct header_ops {
    int (*create)(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
                  unsigned int len);
    int (*parse)(const skbuff *skb, unsigned char *haddr);
    int (*cache)(const neighbour *neigh, hh_cache *hh, be16 type);
    void (*cache_update)(hh_cache *hh, const net_device *dev, const unsigned char *haddr);
    bool (*validate)(const char *ll_header, unsigned int len);
    be16 (*parse_protocol)(const skbuff *skb);
};

// One transmit queue.
struct netdev_queue {
    net_device *dev;
    int xmit_lock_owner; // -1: none
    unsigned long dql_hold_time;
    net_device *sb_dev;
    // ---- transmit state ----
    qdisc *cur_qdisc;       // the current qdisc (RCU): "noop" while deactivated
    qdisc *qdisc_sleeping;  // the configured qdisc, current once activated
    unsigned long state;    // the __QUEUE_STATE bits
    spinlock_t _xmit_lock;
    unsigned long trans_start;   // jiffies of the last transmit start (0: none)
    unsigned long trans_timeout; // watchdog time-outs seen
    napi_struct *napi;
    ::vorel::dql dql;       // the byte queue limit
    // ---- net sysfs: the queue's "tx-%u" directory ----
    kobject kobj;
};

// Transmit queue state bits: stopped by the driver, stopped by the stack, frozen.
constexpr unsigned int __QUEUE_STATE_DRV_XOFF = 0, __QUEUE_STATE_STACK_XOFF = 1, __QUEUE_STATE_FROZEN = 2;
constexpr unsigned long QUEUE_STATE_ANY_XOFF = 1ul << __QUEUE_STATE_DRV_XOFF | 1ul << __QUEUE_STATE_STACK_XOFF;
constexpr unsigned long QUEUE_STATE_ANY_XOFF_OR_FROZEN = QUEUE_STATE_ANY_XOFF | 1ul << __QUEUE_STATE_FROZEN;
inline bool netif_xmit_stopped(const netdev_queue *txq) { return txq->state & QUEUE_STATE_ANY_XOFF; }
inline bool netif_xmit_frozen_or_stopped(const netdev_queue *txq) { return txq->state & QUEUE_STATE_ANY_XOFF_OR_FROZEN; }
inline bool netif_xmit_frozen_or_drv_stopped(const netdev_queue *txq)
{
    return txq->state & (1ul << __QUEUE_STATE_DRV_XOFF | 1ul << __QUEUE_STATE_FROZEN);
}
inline bool netif_tx_queue_stopped(const netdev_queue *txq) { return txq->state & (1ul << __QUEUE_STATE_DRV_XOFF); }
inline void netif_tx_stop_queue(netdev_queue *txq) { txq->state |= 1ul << __QUEUE_STATE_DRV_XOFF; }
inline void netif_tx_start_queue(netdev_queue *txq) { txq->state &= ~(1ul << __QUEUE_STATE_DRV_XOFF); }

// One traffic class's range of transmit queues.
struct netdev_tc_txq {
    u16 count;
    u16 offset;
};
constexpr unsigned int TC_MAX_QUEUE = 16, TC_BITMASK = 15;

// The device layer's own drop counters (allocated on first use).
struct alignas(16) net_device_core_stats {
    u32 rx_dropped;
    u32 tx_dropped;
    u32 rx_nohandler;
    u32 rx_otherhost_dropped;
};


// The device record's own counters: the first 23 of link_stats64, one word each.
struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed;
};

// Per-processor software counters, chosen by pcpu_stat_type: 1 loopback, 2 transmit and
// receive, 3 drop-aware.  Each is written inside its sequence counter.
enum : u8 { NETDEV_PCPU_STAT_NONE = 0, NETDEV_PCPU_STAT_LSTATS, NETDEV_PCPU_STAT_TSTATS, NETDEV_PCPU_STAT_DSTATS };
struct pcpu_lstats {
    u64 packets, bytes;
    seqcount_t syncp;
};
struct pcpu_sw_netstats {
    u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
    seqcount_t syncp;
};
struct pcpu_dstats {
    u64 rx_packets, rx_bytes, rx_drops, tx_packets, tx_bytes, tx_drops;
    seqcount_t syncp;
};

// Offloaded layer-3 counters: the record statistics messages carry.
using rtnl_hw_stats64 = ::rtnl_hw_stats64;

// An identity a driver reports for a port or its parent switch.
constexpr unsigned int MAX_PHYS_ITEM_ID_LEN = 32;
struct netdev_phys_item_id {
    u8 id[MAX_PHYS_ITEM_ID_LEN];
    u8 id_len;
};

// One link-layer address of a device's address lists.
constexpr unsigned int MAX_ADDR_LEN = 32;
enum : u8 { NETDEV_HW_ADDR_T_LAN = 1, NETDEV_HW_ADDR_T_SAN, NETDEV_HW_ADDR_T_UNICAST, NETDEV_HW_ADDR_T_MULTICAST };
struct netdev_hw_addr {
    list_head list;        // insertion order (RCU)
    rbtree_node node;      // the search tree, by address then type
    u8 addr[MAX_ADDR_LEN];
    u8 type;
    bool global_use;
    int sync_cnt;
    int refcount;
    int synced;
    rcu_head rcu;
};
struct hw_addr_list {
    list_head list;
    int count;
    rbtree_root tree;
};

// Operational states and link modes.
enum : u8 {
    IF_OPER_UNKNOWN = 0, IF_OPER_NOTPRESENT, IF_OPER_DOWN, IF_OPER_LOWERLAYERDOWN, IF_OPER_TESTING,
    IF_OPER_DORMANT, IF_OPER_UP,
};
enum : u8 { IF_LINK_MODE_DEFAULT = 0, IF_LINK_MODE_DORMANT, IF_LINK_MODE_TESTING };

// One receive queue.
struct rxq_provider_ops;
struct netdev_rx_queue {
    net_device *dev;
    struct napi_struct *napi; // the context that polls it, or null
    void *mp_priv;            // the memory provider bound to the queue, or null
    // ---- net sysfs, queue configuration and leases ----
    kobject kobj;             // the queue's "rx-%u" directory
    struct {
        void *mp_priv;                    // the provider's private data
        const rxq_provider_ops *mp_ops;   // the provider's operations, or null: none bound
        u32 rx_page_size;                 // requested receive page size (0: default)
    } mp_params;
    netdev_rx_queue *lease;   // the peer queue on the other device of a lease, or null
};

// The alias text of a device (1..255 bytes and a NUL).
struct dev_ifalias {
    rcu_head rcuhead;
    char ifalias[];
};

// Registration states.
enum : u8 {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED,
    NETREG_UNREGISTERING,
    NETREG_UNREGISTERED,
    NETREG_RELEASED,
    NETREG_DUMMY,
};

// Private flag bits.
constexpr u32 IFF_XMIT_DST_RELEASE = 0x20;
constexpr u32 IFF_XMIT_DST_RELEASE_PERM = 0x20000;
constexpr u32 IFF_NO_QUEUE = 0x80000;
constexpr u32 IFF_TX_SKB_SHARING = 0x800, IFF_UNICAST_FLT = 0x1000, IFF_LIVE_ADDR_CHANGE = 0x8000;
// A bridge device; a port of a bridge (the other kind of switch port is 0x400).
constexpr u32 IFF_EBRIDGE = 0x2, IFF_BRIDGE_PORT = 0x200;
// Interface flags: IFF_UP ... IFF_ECHO (uapi/vorel/if.h).

// Device state bits.
constexpr unsigned int __LINK_STATE_START = 0, __LINK_STATE_PRESENT = 1, __LINK_STATE_NOCARRIER = 2,
                       __LINK_STATE_LINKWATCH_PENDING = 3, __LINK_STATE_DORMANT = 4, __LINK_STATE_TESTING = 5;

constexpr unsigned int DEFAULT_TX_QUEUE_LEN = 1000;

// Receive-handler results.
enum rx_handler_result : int { RX_HANDLER_CONSUMED = 0, RX_HANDLER_ANOTHER, RX_HANDLER_EXACT, RX_HANDLER_PASS };
struct napi_config;
struct net_device_core_stats;
constexpr unsigned int NETDEV_ALIAS_MAX = 255;

struct net_device {
    dim_irq_moder *irq_moder; // moderation profiles, or null
    char name[IFNAMSIZ];      // the interface name
    netdev_features_t features; // the active offload features
    unsigned int gso_max_size;      // largest segmentation-offload packet
    unsigned int gso_ipv4_max_size; // the same for IPv4
    u16 gso_max_segs;               // most segments per offload packet
    int ifindex;                    // the interface index
    u16 type;                       // the hardware type
    u16 needed_headroom;            // extra room the device wants in front of a packet
    u16 needed_tailroom;            // and after it

    u32 private_flags;
    const net_device_ops *ops;
    netdev_queue *tx_queues;       // num_tx_queues of them
    unsigned int real_num_tx_queues;
    unsigned int num_tx_queues;
    netdev_rx_queue *rx_queues;    // num_rx_queues of them
    unsigned int real_num_rx_queues;
    unsigned int num_rx_queues;
    unsigned int tx_queue_len;
    unsigned int gro_max_size, gro_ipv4_max_size;
    unsigned int tso_max_size;
    u16 tso_max_segs;
    unsigned int xdp_zc_max_segs;
    u8 upper_level, lower_level;
    unsigned long state;
    u32 flags;
    u32 group;
    u8 name_assign_type;
    u8 pcpu_stat_type;
    netdev_features_t hw_features;      // the ones the user may change
    netdev_features_t wanted_features;  // the user's choice among them
    netdev_features_t vlan_features, hw_enc_features, mpls_features; // what stacked devices may inherit
    netdev_features_t gso_partial_features;  // the ones that need partial segmentation
    netdev_features_t id_mangling_features;  // the ones that may rewrite IPv4 identifications
    u16 hard_header_len;                     // the link-layer header length
    struct net *net;                // the owning namespace
    netdev_name_node *name_node;    // the primary name
    dev_ifalias *ifalias;           // RCU-published alias, or null
    list_head dev_list;             // in the namespace's device list
    list_head unreg_list;           // in an unregistration batch
    list_head todo_list;            // in the todo list
    hlist_node index_hlist;         // in the namespace's index hash
    atomic_t refcnt;                // 1 for the allocation, 1 for the registration, 1 per holder
    u8 reg_state;
    bool dismantle;
    bool needs_free_netdev;         // the todo list frees the device
    void (*priv_destructor)(net_device *dev);
    unsigned int priv_len;
    list_head net_notifier_list;    // per-device namespace notifier subscriptions
    list_head adj_upper, adj_lower; // the direct upper and lower devices (netdev_adjacent)
    const struct link_kind_ops *rtnl_link_ops; // the link kind that made the device, or null
    // ---- transmit ----
    bool lltx;                      // the driver locks its own transmit: no queue lock is taken
    u8 num_tc;                      // traffic classes (0: none)
    u8 prio_tc_map[TC_BITMASK + 1]; // priority -> traffic class
    netdev_tc_txq tc_to_txq[TC_MAX_QUEUE];
    list_head ptype_all;            // taps bound to the device
    list_head ptype_specific;       // protocol handlers bound to the device
    net_device_core_stats *core_stats;
    qdisc *root_qdisc;              // the root queueing discipline ("noop" until activated)
    timer_list watchdog_timer;      // the transmit watchdog
    int watchdog_timeo;             // its time-out in ticks (0 or less: 5 seconds)
    spinlock_t tx_global_lock;
    list_head close_list;           // in a batch of devices being closed
    // ---- receive and polling --------------------------------------------------------------
    unsigned int mtu;
    rx_handler_result (*rx_handler)(skbuff **pskb); // RCU-published, after its data
    void *rx_handler_data;
    list_head napi_list;            // its polling contexts, by descending id
    u8 threaded;                    // threaded mode of its contexts
    u32 napi_defer_hard_irqs;
    unsigned long gro_flush_timeout; // ns
    struct napi_config *napi_config; // num_napi_configs per-queue settings, or null
    unsigned int num_napi_configs;
    mutex lock;                     // the instance lock
    // ---- state, addresses and statistics -----------------------------------------------------
    device dev;                     // the device-model record; dev.parent is the bus device
    unsigned int min_mtu, max_mtu;  // max_mtu 0: no upper bound
    u16 gflags;                     // the user's own promiscuous and all-multicast requests
    unsigned int promiscuity, allmulti;
    u8 min_header_len;
    u8 addr_len;
    u8 addr_assign_type;
    u8 link_mode;
    u32 operstate;
    u8 perm_addr[MAX_ADDR_LEN];
    u8 broadcast[MAX_ADDR_LEN];
    const u8 *dev_addr;             // the first dev_addrs entry's address
    u8 dev_addr_shadow[MAX_ADDR_LEN];
    hw_addr_list uc, mc, dev_addrs;
    hw_addr_list rx_mode_cache;     // spare entries for receive-mode snapshots
    list_head rx_mode_node;         // on the pending receive-mode list
    bool uc_promisc;
    spinlock_t addr_list_lock;      // taken with software interrupts disabled
    bool proto_down;
    bool change_proto_down;
    u32 proto_down_reason;
    atomic_t carrier_up_count, carrier_down_count;
    list_head link_watch_list;      // self-linked while no link event is pending
    const ::vorel::header_ops *header_ops;
    const ::vorel::ethtool_ops *ethtool_ops;
    net_device_stats stats;         // the legacy counters
    union {
        pcpu_lstats *lstats;
        pcpu_sw_netstats *tstats;
        pcpu_dstats *dstats;
    };
    rtnl_hw_stats64 *offload_xstats_l3;
    bool netns_immutable;
    u8 rtnl_link_state;
    bool up;                        // the up flag, readable under the instance lock
    bool request_ops_lock;          // the driver wants the instance lock around its operations
    const void *queue_mgmt_ops;     // non-null: the device is ops-locked
    // The device map of the interface requests.
    unsigned long mem_start, mem_end, base_addr;
    int irq;
    u8 dma, if_port;
    u64 max_pacing_offload_horizon; // the driver's pacing-offload horizon (0: none)
    // ---- interface ioctls and time stamping ----
    phy_device *phydev;             // the attached PHY (the PHY library's record), or null
    hwtstamp_provider *hwprov;      // the chosen time stamper (RCU, changed under RTNL), or null
    bool see_all_hwtstamp_requests; // the driver hears the requests its PHY serves too
    // ---- ethtool ----
    ethtool_netdev_state ethtool;   // RSS contexts, their lock and the ethtool flags
    // ---- ethtool tunnel information ----
    const struct udp_tunnel_nic_info *udp_tunnel_nic_info; // offloaded UDP tunnel tables, or null
    // ---- net sysfs, namespace moves, queue management and XDP --------------------------------
    // The embedded device's groups: slot 0 a driver's own group, then statistics, physical
    // port and wireless, null-terminated.
    const attribute_group *sysfs_groups[5];
    const attribute_group *sysfs_rx_queue_group; // added to each "rx-%u" directory, or null
    kset *queues_kset;              // the "queues" directory
    bool moving_ns;                 // between namespaces: lookups that lock the device refuse it
    bool has_wireless;              // wireless state present: the "wireless" group is attached
    u16 dev_id, dev_port;           // the device and port identifiers shown in sysfs
    u32 xdp_features;               // the XDP feature word (NETDEV_XDP_ACT_*)
    const struct xdp_metadata_ops *xdp_metadata_ops;
    const struct xsk_tx_metadata_ops *xsk_tx_metadata_ops;
    const struct netdev_stat_ops *stat_ops; // per-queue statistics, or null
    const void *xdp_prog;           // the attached XDP program, or null
    u8 hds_config;                  // header-data split: 2 enabled
    u32 hds_thresh;                 // header-data split threshold
    // ---- packet programs and XDP: per mode (generic, driver, hardware) its link and program ----
    struct {
        struct bpf_xdp_link *link;
        struct bpf_prog *prog;
    } xdp_state[3];
    // ---- neighbours ----
    unsigned short neigh_priv_len;  // private bytes the device wants behind each neighbour entry
    hlist_head neighbours[2];       // its entries of each neighbour table
    // ---- IPv4 ----
    struct in_device *ip_ptr;       // its IPv4 state (RCU-published, changed under RTNL), or null
    // Its IPv6 state (RCU-published), or null.
    struct inet6_dev *ip6_ptr;
};

// ---- link-layer headers ----
// Whether the device builds link-layer headers.
inline bool dev_has_header(const net_device *dev) { return dev->header_ops && dev->header_ops->create; }

// Builds the link-layer header of a packet of type to daddr (from saddr, or the device's own
// address when null) in front of skb's data: the header's length, negative when it could not
// be completed, 0 for a device without headers.
inline int dev_hard_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
                           unsigned int len)
{
    if (!dev_has_header(dev))
        return 0;
    return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

// The source address of the packet's link-layer header copied to haddr: its length, 0 when the
// device's headers cannot be parsed.
int dev_parse_header(const skbuff *skb, unsigned char *haddr);

// The headroom a packet for the device needs: its header and extra room, past a whole
// number of 16-byte units.
inline unsigned int ll_reserved_space(const net_device *dev)
{
    return ((unsigned(dev->hard_header_len) + dev->needed_headroom) & ~unsigned(HH_DATA_MOD - 1)) + HH_DATA_MOD;
}

// Whether a link-layer header of len bytes written by a program is acceptable for the device:
// a full header, or a shorter one the device accepts (a task with raw I/O rights gets the
// rest zeroed).
int dev_validate_header(const net_device *dev, char *ll_header, int len);

// A device's operations, or an empty table for a device registered without any: every slot
// read through it is then null.
inline constexpr net_device_ops netdev_no_ops = {};
inline const net_device_ops &netdev_ops_of(const net_device *dev) { return dev->ops ? *dev->ops : netdev_no_ops; }

// The device's instance lock: polling-context registration, enabling and threaded-mode changes.
inline void netdev_lock(net_device *dev) { mutex_lock(&dev->lock); }
inline void netdev_unlock(net_device *dev) { mutex_unlock(&dev->lock); }
inline void netdev_assert_locked(net_device *dev) { WARN_ON_ONCE(!mutex_is_locked(&dev->lock)); }
inline bool netif_running(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_START); }
inline bool netif_is_bridge_master(const net_device *dev) { return dev->private_flags & IFF_EBRIDGE; }
inline bool netif_is_bridge_port(const net_device *dev) { return dev->private_flags & IFF_BRIDGE_PORT; }

// A namespace's network devices: the list, the name and index hashes (256 chains each) and the
// index map (ids from 1).
struct netdev_ns {
    list_head dev_base_head;
    hlist_head *dev_name_head;
    hlist_head *dev_index_head;
    xarray dev_by_index;
    raw_notifier_head netdev_chain; // the namespace's device notifier chain
};

// The driver's private area: directly after the record, at a multiple of 32 bytes.
constexpr size_t NETDEV_ALIGN = 32;
inline void *netdev_priv(const net_device *dev)
{
    return reinterpret_cast<char *>(const_cast<net_device *>(dev)) + ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}
inline net *dev_net(const net_device *dev) { return dev->net; }

// One name of a device: the primary one (text in the device's name field, head of the list of
// alternative names) or an alternative one (text owned by the node).
struct netdev_name_node {
    hlist_node hlist;  // in the namespace's name hash
    list_head list;    // in the primary node's list
    net_device *dev;
    const char *name;
    rcu_head rcu;
};

// ---- allocation, registration, unregistration ------------------------------------------------

// How a device got its name: enumerated from a template, predictable from the hardware, given by
// user space, renamed since.
constexpr u8 NET_NAME_ENUM = 1, NET_NAME_PREDICTABLE = 2, NET_NAME_USER = 3, NET_NAME_RENAMED = 4;
// An address set through the address-change operation or by user space.
constexpr u8 NET_ADDR_SET = 3;

// A device with txqs transmit and rxqs receive queues and priv_len private bytes, named after
// name_template (a name or a template with one "%d"), set up by setup: null on failure.
net_device *alloc_netdev_mqs(int priv_len, const char *name_template, u8 name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
// Frees an unregistered device, or leaves the free to the todo list while it unregisters.
void free_netdev(net_device *dev);
// With RTNL: names, indexes and links the device into its namespace; 0 or an error.
int register_netdevice(net_device *dev);
// With RTNL: onto the batch when one is given, else unregistered at once.
void unregister_netdevice_queue(net_device *dev, list_head *head);
void unregister_netdevice_many(list_head *head);
void unregister_netdevice_many_notify(list_head *head, u32 portid, const void *nlh);
inline void unregister_netdevice(net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
bool unregister_netdevice_queued(const net_device *dev);

// References.
inline void dev_hold(net_device *dev) { atomic_inc(&dev->refcnt); }
inline void netdev_put(net_device *dev) { atomic_dec(&dev->refcnt); }
inline int netdev_refcnt_read(const net_device *dev) { return atomic_read(&dev->refcnt); }
// Devices being unregistered (their todo not finished yet), and the queue woken when that count
// reaches 0.
extern atomic_t dev_unreg_count;
extern wait_queue_head netdev_unregistering_wq;
// Seconds between the messages about a device still held (net.core sysctl).
extern int netdev_unregister_timeout_secs;

// ---- namespace moves (net/core/dev_netns.cpp) ----
// With RTNL: moves a registered device into net, renamed after pat (a name or template) when
// its name is taken there, with index new_ifindex (0: its own when free): 0 or an error.
int __dev_change_net_namespace(net_device *dev, net *net, const char *pat, int new_ifindex,
                               netlink_extack *extack);
inline int dev_change_net_namespace(net_device *dev, net *net, const char *pat)
{
    return __dev_change_net_namespace(dev, net, pat, 0, nullptr);
}
// The pernet operations that move a dying namespace's physical devices home and delete the rest.
struct pernet_operations;
extern pernet_operations default_device_ops;

// Waits for a grace period (an expedited one while RTNL is held).
void synchronize_net();

// The per-namespace device state and the end of the boot phase (start-up).
int net_dev_init();

// ---- names and indexes -----------------------------------------------------------------------

bool dev_valid_name(const char *name);
// Expands or checks want for dev in net into out (16 bytes): 0, the number chosen for a
// template, or an error (-dup_errno when the name is taken).
int dev_prep_valid_name(net *net, net_device *dev, const char *want, char *out, int dup_errno);
int dev_alloc_name(net_device *dev, const char *name_template);
bool netdev_name_in_use(net *net, const char *name);
netdev_name_node *netdev_name_node_lookup(net *net, const char *name);
netdev_name_node *netdev_name_node_lookup_rcu(net *net, const char *name);
int netdev_name_node_alt_create(net_device *dev, const char *name);
int netdev_name_node_alt_destroy(net_device *dev, const char *name);
net_device *__dev_get_by_name(net *net, const char *name);
net_device *dev_get_by_name_rcu(net *net, const char *name);
// The device of the namespace with this hardware type and address (under RCU or RTNL), or null.
net_device *dev_getbyhwaddr_rcu(net *net, unsigned short type, const u8 *ha);
net_device *dev_get_by_name(net *net, const char *name);
net_device *__dev_get_by_index(net *net, int ifindex);
net_device *dev_get_by_index_rcu(net *net, int ifindex);
net_device *dev_get_by_index(net *net, int ifindex);
// Reserves ifindex (0: the next free one cyclically): the index or an error.
int dev_index_reserve(net *net, u32 ifindex);
void dev_index_release(net *net, int ifindex);
// The device's name copied into buffer (16 bytes).
void netdev_copy_name(net_device *dev, char *buffer);
// The name of the device of ifindex in net into buffer (16 bytes): 0 or -ENODEV.
int netdev_get_name(net *net, char *buffer, int ifindex);
// The name, or "(unnamed net_device)" while it is empty or still a template.
const char *netdev_name(const net_device *dev);
// The suffix device messages append for the registration state.
const char *netdev_reg_state(const net_device *dev);
int netif_set_alias(net_device *dev, const char *alias, size_t len);
int dev_get_alias(const net_device *dev, char *buffer, size_t len);
// Names are written under this lock; netdev_copy_name reads them whole through it.
extern seqlock_t devnet_rename_sem;
// The primary or an alternative name node into (out of) its namespace's name hash.
void netdev_name_node_add(net *net, netdev_name_node *node);
void netdev_name_node_del(netdev_name_node *node);

// Device messages: "<name><state suffix>: " (or "(NULL net_device): ") before the text.
struct va_format;
void __netdev_printk(const char *level, const net_device *dev, va_format *vaf);
__attribute__((format(printf, 3, 4))) void netdev_printk(const char *level, const net_device *dev, const char *format, ...);
__attribute__((format(printf, 2, 3))) void netdev_emerg(const net_device *dev, const char *format, ...);
__attribute__((format(printf, 2, 3))) void netdev_alert(const net_device *dev, const char *format, ...);
__attribute__((format(printf, 2, 3))) void netdev_crit(const net_device *dev, const char *format, ...);
__attribute__((format(printf, 2, 3))) void netdev_err(const net_device *dev, const char *format, ...);
__attribute__((format(printf, 2, 3))) void netdev_warn(const net_device *dev, const char *format, ...);
__attribute__((format(printf, 2, 3))) void netdev_notice(const net_device *dev, const char *format, ...);
__attribute__((format(printf, 2, 3))) void netdev_info(const net_device *dev, const char *format, ...);
// An error message printed once per boot from its site.
#define netdev_err_once(dev, fmt, ...)                                                             \
    do {                                                                                           \
        static bool __print_once __section("data_once");                                           \
        if (!__print_once) {                                                                       \
            __print_once = true;                                                                   \
            ::vorel::netdev_err(dev, fmt, ##__VA_ARGS__);                                          \
        }                                                                                          \
    } while (0)

// Linking into (and out of) the namespace's list, hashes and index map (RTNL held).
void list_netdevice(net_device *dev);
void unlist_netdevice(net_device *dev);
netdev_name_node *netdev_name_node_head_alloc(net_device *dev);
void netdev_name_node_free(netdev_name_node *node);
void netdev_name_node_alt_flush(net_device *dev);
// The per-namespace name and index hashes and the index map: 0 or -ENOMEM.
int netdev_names_init(net *net);
void netdev_names_exit(net *net);

// Devices whose unregistration completes once RTNL is released (changed under RTNL).
extern list_head net_todo_list;
// Releases RTNL (through __rtnl_unlock), then completes the unregistrations queued while it was
// held.
void netdev_run_todo();

// ---- the device notifier chains ----------------------------------------------------------------

// 1 until the device core is set up.
extern int dev_boot_phase;

enum netdev_cmd : unsigned long {
    NETDEV_UP = 1,
    NETDEV_DOWN,
    NETDEV_REBOOT,
    NETDEV_CHANGE,
    NETDEV_REGISTER,
    NETDEV_UNREGISTER,
    NETDEV_CHANGEMTU,
    NETDEV_CHANGEADDR,
    NETDEV_PRE_CHANGEADDR,
    NETDEV_GOING_DOWN,
    NETDEV_CHANGENAME,
    NETDEV_FEAT_CHANGE,
    NETDEV_BONDING_FAILOVER,
    NETDEV_PRE_UP,
    NETDEV_PRE_TYPE_CHANGE,
    NETDEV_POST_TYPE_CHANGE,
    NETDEV_POST_INIT,
    NETDEV_PRE_UNINIT,
    NETDEV_RELEASE,
    NETDEV_NOTIFY_PEERS,
    NETDEV_JOIN,
    NETDEV_CHANGEUPPER,
    NETDEV_RESEND_IGMP,
    NETDEV_PRECHANGEMTU,
    NETDEV_CHANGEINFODATA,
    NETDEV_BONDING_INFO,
    NETDEV_PRECHANGEUPPER,
    NETDEV_CHANGELOWERSTATE,
    NETDEV_UDP_TUNNEL_PUSH_INFO,
    NETDEV_UDP_TUNNEL_DROP_INFO,
    NETDEV_CHANGE_TX_QUEUE_LEN,
    NETDEV_CVLAN_FILTER_PUSH_INFO,
    NETDEV_CVLAN_FILTER_DROP_INFO,
    NETDEV_SVLAN_FILTER_PUSH_INFO,
    NETDEV_SVLAN_FILTER_DROP_INFO,
    NETDEV_OFFLOAD_XSTATS_ENABLE,
    NETDEV_OFFLOAD_XSTATS_DISABLE,
    NETDEV_OFFLOAD_XSTATS_REPORT_USED,
    NETDEV_OFFLOAD_XSTATS_REPORT_DELTA,
    NETDEV_XDP_FEAT_CHANGE,
};
// The event's name, or "UNKNOWN_NETDEV_EVENT".
const char *netdev_cmd_to_name(unsigned long cmd);

struct netlink_extack;
// What a device notifier callback receives (variants extend it).
struct netdev_notifier_info {
    net_device *dev;
    netlink_extack *extack;
};
struct netdev_notifier_change_info {
    netdev_notifier_info info;
    unsigned int flags_changed;
};
inline net_device *netdev_notifier_info_to_dev(const void *info)
{
    return static_cast<const netdev_notifier_info *>(info)->dev;
}

// A subscription that follows one device: kept on the device's net_notifier_list.
struct netdev_ns_subscription {
    list_head list;
    notifier_block *nb;
};

// The global chain, with replay of the existing devices (REGISTER, UP) on subscription and of
// their removal (GOING_DOWN, DOWN, UNREGISTER) on unsubscription: 0 or an error.
int register_netdevice_notifier(notifier_block *nb);
int unregister_netdevice_notifier(notifier_block *nb);
// One namespace's chain; the __ forms need RTNL.
int register_netdevice_notifier_net(net *net, notifier_block *nb);
int unregister_netdevice_notifier_net(net *net, notifier_block *nb);
int __register_netdevice_notifier_net(net *net, notifier_block *nb, bool ignore_call_fail);
int __unregister_netdevice_notifier_net(net *net, notifier_block *nb);
// The chain of the device's namespace, the subscription kept in nn on the device.
int register_netdevice_notifier_dev_net(net_device *dev, notifier_block *nb, netdev_ns_subscription *nn);
int unregister_netdevice_notifier_dev_net(net_device *dev, notifier_block *nb, netdev_ns_subscription *nn);
// With RTNL: the device's namespace chain, then (unless a callback stopped it) the global one.
int call_netdevice_notifiers_info(unsigned long val, netdev_notifier_info *info);
int call_netdevice_notifiers(unsigned long val, net_device *dev);
int call_netdevice_notifiers_extack(unsigned long val, net_device *dev, netlink_extack *extack);
// One block called directly with the device.
int call_netdevice_notifier(notifier_block *nb, unsigned long val, net_device *dev);
// The device's namespace chain with val_up; when a callback refuses, those already called hear
// val_down.  The refusal's result.
int call_netdevice_notifiers_info_robust(unsigned long val_up, unsigned long val_down, netdev_notifier_info *info);

// ---- features -----------------------------------------------------------------------------------

constexpr unsigned int TSO_MAX_SIZE = 524280;

// With RTNL: recomputes the active set: 1 changed, 0 unchanged, -1 the driver refused.
int __netdev_update_features(net_device *dev);
// Recomputes and announces NETDEV_FEAT_CHANGE when something changed (change: always).
void netdev_update_features(net_device *dev);
void netdev_change_features(net_device *dev);
void netdev_features_change(net_device *dev);
// Turns receive aggregation off on the device and every device below it.
void netif_disable_lro(net_device *dev);
// all combined with a lower device's set one under mask (the master rules).
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
// A master's inherited sets, route-release flags, limits and (update_header) header room from
// its lower devices.
void netdev_compute_master_upper_features(net_device *dev, bool update_header);
void netif_set_tso_max_size(net_device *dev, unsigned int size);
void netif_set_tso_max_segs(net_device *dev, unsigned int segs);
void netif_inherit_tso_max(net_device *to, const net_device *from);

// ---- upper and lower devices ---------------------------------------------------------------------

// One direction of a link between an upper and a lower device.
struct netdev_adjacent {
    net_device *dev;    // the adjacent device (a reference is held)
    bool master;        // the upper link is the master link
    bool ignore;        // hidden during a two-phase change
    u16 ref_nr;
    void *priv;         // the upper driver's data for this lower device
    list_head list;
    rcu_head rcu;
};
constexpr int MAX_NEST_DEV = 8;

// With RTNL: dev under upper (as its master): 0 or an error.
int netdev_upper_dev_link(net_device *dev, net_device *upper, netlink_extack *extack);
int netdev_master_upper_dev_link(net_device *dev, net_device *upper, void *upper_priv, void *upper_info,
                                 netlink_extack *extack);
void netdev_upper_dev_unlink(net_device *dev, net_device *upper);
bool netdev_has_upper_dev(net_device *dev, net_device *upper);
bool netdev_has_any_upper_dev(net_device *dev);
net_device *netdev_master_upper_dev_get(net_device *dev);
// The same under RCU.
net_device *netdev_master_upper_dev_get_rcu(net_device *dev);
// The next direct lower (upper) device after *iter (start with the list head), or null.
net_device *netdev_lower_get_next(net_device *dev, list_head **iter);
net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_head **iter);
// The information of NETDEV_PRECHANGEUPPER and NETDEV_CHANGEUPPER.
struct netdev_notifier_changeupper_info {
    netdev_notifier_info info;
    net_device *upper_dev;
    bool master;
    bool linking;
    void *upper_info;
};

// ---- NAPI polling contexts (net/core/napi.cpp) ------------------------------------------------

// ---- receive offload (GRO) hold table: net/core/gro.cpp, include/vorel/gro.h ----
// The receive-offload state of a polling context: 8 buckets of held packets (newest first, a
// bit per busy bucket) and the packets ready for the stack with the segments they carry.
constexpr unsigned int GRO_HASH_BUCKETS = 8;
constexpr unsigned int MAX_GRO_SKBS = 8; // held packets per bucket
struct gro_bucket {
    list_head list;
    u32 count;
};
struct gro_hold_table {
    u32 bitmask;
    gro_bucket hash[GRO_HASH_BUCKETS];
    list_head rx_list; // ready for netif_receive_skb_list_internal
    u32 rx_count;
    u32 cached_napi_id; // for packets without a valid NAPI id
};
void gro_init(gro_hold_table *gro);
void gro_cleanup(gro_hold_table *gro);

// One queue's polling settings, kept across disable and enable.
struct napi_config {
    u64 gro_flush_timeout;   // ns
    u64 irq_suspend_timeout; // ns
    u32 defer_hard_irqs;
    unsigned long affinity_mask;
    u8 threaded; // 0 off, 1 on, 2 busy-poll
    u32 napi_id;
};

// The interrupt-affinity notifier of a context.
struct napi_irq_notify {
    void (*notify)(napi_irq_notify *notify, const unsigned long *mask);
    void (*release)(napi_irq_notify *notify);
};

// A device's receive polling context: the interrupt schedules it, the receive softirq (or its
// thread, or a busy-polling reader) calls poll with a budget.  Only the owner of the scheduled
// bit polls.
struct napi_struct {
    unsigned long state;
    list_head poll_list;          // on rx_poll_list or a local list
    int weight;
    u32 defer_hard_irqs_count;    // completions left that keep the interrupt off
    int (*poll)(napi_struct *napi, int budget);
    int list_owner;               // processor whose list holds it, -1: none
    net_device *dev;
    skbuff *skb;                  // the packet the fragment interface is building
    gro_hold_table gro;
    hrtimer timer;                // re-schedules after a deferral or a suspension
    task_struct *thread;          // its poll thread in threaded mode
    unsigned long gro_flush_timeout;   // ns
    unsigned long irq_suspend_timeout; // ns
    u32 defer_hard_irqs;
    unsigned int napi_id;         // 0 until hashed
    list_head dev_list;           // in the device's napi_list
    hlist_node napi_hash_node;
    int irq;                      // -1: none
    napi_irq_notify notify;
    int index;                    // its napi_config's index, -1: none
    napi_config *config;
};

// State bits.
enum : unsigned int {
    NAPI_STATE_SCHED = 0,           // scheduled or being polled: the owner may poll
    NAPI_STATE_MISSED,              // a schedule came while scheduled: poll once more
    NAPI_STATE_DISABLE,             // a disable is pending
    NAPI_STATE_NPSVC,               // not to be taken off a poll list (set while disabled too)
    NAPI_STATE_LISTED,              // added to its device
    NAPI_STATE_NO_BUSY_POLL,        // never hashed, never busy-polled
    NAPI_STATE_IN_BUSY_POLL,        // a busy poller owns it
    NAPI_STATE_PREFER_BUSY_POLL,    // softirq polling gives way to busy polling
    NAPI_STATE_THREADED,            // polled by its thread
    NAPI_STATE_SCHED_THREADED,      // its thread was woken to poll
    NAPI_STATE_HAS_NOTIFIER,        // an affinity notifier is installed
    NAPI_STATE_THREADED_BUSY_POLL,  // its thread busy-polls
};
constexpr unsigned long NAPIF_STATE_SCHED = 1ul << NAPI_STATE_SCHED, NAPIF_STATE_MISSED = 1ul << NAPI_STATE_MISSED,
                        NAPIF_STATE_DISABLE = 1ul << NAPI_STATE_DISABLE, NAPIF_STATE_NPSVC = 1ul << NAPI_STATE_NPSVC,
                        NAPIF_STATE_LISTED = 1ul << NAPI_STATE_LISTED,
                        NAPIF_STATE_NO_BUSY_POLL = 1ul << NAPI_STATE_NO_BUSY_POLL,
                        NAPIF_STATE_IN_BUSY_POLL = 1ul << NAPI_STATE_IN_BUSY_POLL,
                        NAPIF_STATE_PREFER_BUSY_POLL = 1ul << NAPI_STATE_PREFER_BUSY_POLL,
                        NAPIF_STATE_THREADED = 1ul << NAPI_STATE_THREADED,
                        NAPIF_STATE_SCHED_THREADED = 1ul << NAPI_STATE_SCHED_THREADED,
                        NAPIF_STATE_HAS_NOTIFIER = 1ul << NAPI_STATE_HAS_NOTIFIER,
                        NAPIF_STATE_THREADED_BUSY_POLL = 1ul << NAPI_STATE_THREADED_BUSY_POLL;

// Threaded modes.
enum : u8 { NETDEV_NAPI_THREADED_DISABLED = 0, NETDEV_NAPI_THREADED_ENABLED = 1, NETDEV_NAPI_THREADED_BUSY_POLL = 2 };

void netif_napi_add_weight_locked(net_device *dev, napi_struct *napi, int (*poll)(napi_struct *, int), int weight);
void netif_napi_add_weight(net_device *dev, napi_struct *napi, int (*poll)(napi_struct *, int), int weight);
void __netif_napi_del_locked(napi_struct *napi);
void __netif_napi_del(napi_struct *napi);
void napi_enable_locked(napi_struct *napi);
void napi_enable(napi_struct *napi);
void napi_disable_locked(napi_struct *napi);
void napi_disable(napi_struct *napi);
// True when the caller now owns the scheduled bit.
bool napi_schedule_prep(napi_struct *napi);
void __napi_schedule(napi_struct *napi);
void __napi_schedule_irqoff(napi_struct *napi);
inline bool napi_schedule(napi_struct *napi)
{
    if (napi_schedule_prep(napi)) {
        __napi_schedule(napi);
        return true;
    }
    return false;
}
// False when the driver must leave its interrupt off.
bool napi_complete_done(napi_struct *napi, int work_done);
inline bool napi_complete(napi_struct *napi) { return napi_complete_done(napi, 0); }
bool napi_disable_pending(const napi_struct *napi);
int __napi_poll(napi_struct *napi, bool *repoll);
void net_rx_action();
hrtimer_restart napi_watchdog(hrtimer *timer);
int napi_kthread_create(napi_struct *napi);
int napi_threaded_poll(void *data);
void napi_threaded_poll_loop(napi_struct *napi, unsigned long *last_qs);
int napi_set_threaded(napi_struct *napi, u8 mode);
int netif_set_threaded(net_device *dev, u8 mode);
void netif_threaded_enable(net_device *dev);
void busy_poll_stop(napi_struct *napi, void *have_poll_lock, unsigned int flags, u16 budget);
void napi_busy_loop_rcu(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
                        bool prefer_busy_poll, u16 budget);
void napi_hash_add(napi_struct *napi);
void napi_hash_del(napi_struct *napi);
napi_struct *napi_by_id(unsigned int napi_id);
napi_struct *netdev_napi_by_id(net *net, unsigned int napi_id);
napi_struct *netdev_napi_by_id_lock(net *net, unsigned int napi_id);
net_device *dev_get_by_napi_id(unsigned int napi_id);
void netif_napi_set_irq_locked(napi_struct *napi, int irq);
void netif_napi_irq_notify(napi_irq_notify *notify, const unsigned long *mask);
void netif_napi_affinity_release(napi_irq_notify *notify);
// The queue (type 0 receive, 1 transmit) of index served by napi (null: none).
void netif_queue_set_napi(net_device *dev, unsigned int index, int type, napi_struct *napi);
void netdev_sw_irq_coalesce_default_on(net_device *dev);
void gro_normal_list(gro_hold_table *gro);
void gro_flush_normal(gro_hold_table *gro, bool flush_old);
// A device record that only carries polling contexts.
void init_dummy_netdev(net_device *dev);
// The last NAPI id handed out (ids wrap to MIN_NAPI_ID).
extern unsigned int napi_gen_id;

// ---- packet handlers (net/core/dev_rcv.cpp) ----------------------------------------------------

// One receive-handler registration; its owner keeps it until dev_remove_pack returns.
struct packet_type {
    be16 type;             // the ethertype; ETH_P_ALL: every protocol (a tap)
    u8 skip_outgoing;      // the tap wants no transmitted packets
    net_device *dev;       // only this device's packets, or null
    int (*rcv)(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
    void (*list_rcv)(list_head *head, packet_type *pt, net_device *orig_dev);
    bool (*same_owner)(packet_type *pt, sock *sk);
    net *owner_net;        // a namespace-wide registration, or null
    void *owner_data;
    list_head link;
};
// The global protocol hash: 16 lists by (host-order type) & 15.
constexpr unsigned int PTYPE_HASH_SIZE = 16, PTYPE_HASH_MASK = PTYPE_HASH_SIZE - 1;
extern list_head ptype_base[PTYPE_HASH_SIZE];

void dev_add_pack(packet_type *pt);
void __dev_remove_pack(packet_type *pt);
void dev_remove_pack(packet_type *pt);
// The list pt joins, or null (a tap bound to neither a device nor a namespace).
list_head *ptype_head(const packet_type *pt);
int deliver_skb(skbuff *skb, packet_type *pt_prev, net_device *orig_dev);

// Receive results.
constexpr int NET_RX_SUCCESS = 0, NET_RX_DROP = 1;
using rx_handler_func_t = rx_handler_result (*)(skbuff **pskb);
int netdev_rx_handler_register(net_device *dev, rx_handler_func_t rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(net_device *dev);
bool netdev_is_rx_handler_busy(net_device *dev);
// The private flag that forbids a receive handler.
constexpr u32 IFF_DISABLE_NETPOLL = 0x10000, IFF_NO_RX_HANDLER = 0x2000000;

// 0 queued, 1 dropped; any context.
int netif_rx(skbuff *skb);
int __netif_rx(skbuff *skb);
int netif_rx_internal(skbuff *skb);
int netif_receive_skb(skbuff *skb);
int netif_receive_skb_core(skbuff *skb);
void netif_receive_skb_list(list_head *head);
void netif_receive_skb_list_internal(list_head *head);
int process_backlog(napi_struct *napi, int quota);
bool is_skb_forwardable(const net_device *dev, const skbuff *skb);
int __dev_forward_skb(net_device *dev, skbuff *skb);
int dev_forward_skb(net_device *dev, skbuff *skb);
int dev_forward_skb_nomtu(net_device *dev, skbuff *skb);
int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq);
void net_enable_timestamp();
// Frees the packets of devices being unregistered from the backlog.
void flush_backlog();
int dev_cpu_dead(unsigned int oldcpu);
// True when booted with "thread_backlog_napi".
bool use_backlog_threads();
// The generic packet-program switch: on while a program is attached to some device in generic mode.
struct static_key_false;
extern static_key_false generic_xdp_needed_key;

// Core drop counters of a device, allocated at the first drop (the count is lost when that fails).
static_assert(sizeof(net_device_core_stats) == 16);
void netdev_core_stats_inc(net_device *dev, u32 offset);
inline void dev_core_stats_rx_dropped_inc(net_device *dev)
{
    netdev_core_stats_inc(dev, __builtin_offsetof(net_device_core_stats, rx_dropped));
}
inline void dev_core_stats_tx_dropped_inc(net_device *dev)
{
    netdev_core_stats_inc(dev, __builtin_offsetof(net_device_core_stats, tx_dropped));
}
inline void dev_core_stats_rx_nohandler_inc(net_device *dev)
{
    netdev_core_stats_inc(dev, __builtin_offsetof(net_device_core_stats, rx_nohandler));
}

// ---- transmit (net/core/dev_xmit.cpp) --------------------------------------------------------------

inline bool netif_device_present(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_PRESENT); }
inline bool netif_carrier_ok(const net_device *dev) { return !(dev->state & (1ul << __LINK_STATE_NOCARRIER)); }
inline netdev_queue *netdev_get_tx_queue(const net_device *dev, unsigned int index) { return &dev->tx_queues[index]; }

// The main transmit entry: consumes the packet in every case.
int __dev_queue_xmit(skbuff *skb, net_device *sb_dev);
inline int dev_queue_xmit(skbuff *skb) { return __dev_queue_xmit(skb, nullptr); }
// Transmits on one queue past the qdisc: the driver's result, or 1 when the packet was dropped.
int __dev_direct_xmit(skbuff *skb, u16 queue_id);
// Loops a locally addressed copy back into the receive path (netif_rx): 0.
int dev_loopback_xmit(net *net, sock *sk, skbuff *skb);
// Hands a list to the driver: the unsent rest, the last result in *ret.
skbuff *dev_hard_start_xmit(skbuff *first, net_device *dev, netdev_queue *txq, int *ret);
netdev_tx_t netdev_start_xmit(skbuff *skb, net_device *dev, netdev_queue *txq, bool more);
netdev_queue *netdev_core_pick_tx(net_device *dev, skbuff *skb, net_device *sb_dev);
u16 netdev_pick_tx(net_device *dev, skbuff *skb, net_device *sb_dev);
u16 dev_pick_tx_zero(net_device *dev, skbuff *skb, net_device *sb_dev);
int netdev_txq_to_tc(net_device *dev, unsigned int txq);
// The transmit taps.
void dev_queue_xmit_nit(skbuff *skb, net_device *dev);
bool dev_nit_active_rcu(const net_device *dev);
void netif_schedule_queue(netdev_queue *txq);
void netif_tx_wake_queue(netdev_queue *txq);
void netif_tx_stop_all_queues(net_device *dev);
inline void netif_wake_queue(net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
inline void netif_stop_queue(net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
// Frees a packet from interrupt context: queued for the transmit softirq.
void dev_kfree_skb_irq_reason(skbuff *skb, u32 reason);
// Frees a packet from any context: interrupt handlers and code with interrupts disabled too.
void dev_kfree_skb_any_reason(skbuff *skb, u32 reason);
// The transmit softirq.
void net_tx_action();
int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq);
int netif_change_tx_queue_len(net_device *dev, unsigned long new_len);
net_device *netdev_get_xmit_slave(net_device *dev, skbuff *skb, bool all_slaves);
void dev_change_rx_flags(net_device *dev, int flags);

// One step of a forwarding path.
enum net_device_path_type { DEV_PATH_ETHERNET = 0, DEV_PATH_VLAN, DEV_PATH_BRIDGE, DEV_PATH_PPPOE, DEV_PATH_DSA, DEV_PATH_MTK_WDMA };
struct net_device_path {
    net_device_path_type type;
    const net_device *dev;
    u8 data[24]; // the kind's details
};
constexpr int NET_DEVICE_PATH_STACK_MAX = 5;
struct net_device_path_stack {
    int num_paths;
    net_device_path path[NET_DEVICE_PATH_STACK_MAX];
};
struct net_device_path_ctx {
    const net_device *dev;
    u8 daddr[6];
    int num_vlans;
};
int dev_fill_forward_path(const net_device *dev, const u8 *daddr, net_device_path_stack *stack);

// Reports a device whose receive checksum proved wrong (once per boot).
void netdev_rx_csum_fault(net_device *dev, skbuff *skb);

// ---- the instance lock around driver operations ------------------------------------------------

// Ops-locked devices run their driver operations under the instance lock.
inline bool netdev_need_ops_lock(const net_device *dev) { return dev->queue_mgmt_ops || dev->request_ops_lock; }
inline void netdev_lock_ops(net_device *dev)
{
    if (netdev_need_ops_lock(dev))
        netdev_lock(dev);
}
inline void netdev_unlock_ops(net_device *dev)
{
    if (netdev_need_ops_lock(dev))
        netdev_unlock(dev);
}
void netdev_ops_assert_locked(const net_device *dev);
// The index of the device's link (the driver's answer, else its own index).
int dev_get_iflink(const net_device *dev);

// ---- state changes (net/core/dev_state.cpp) ------------------------------------------------------

// The information of NETDEV_CHANGEMTU and NETDEV_PRECHANGEMTU.
struct netdev_notifier_info_ext {
    netdev_notifier_info info;
    union {
        u32 mtu;
    } ext;
};
// The information of NETDEV_PRE_CHANGEADDR.
struct netdev_notifier_pre_changeaddr_info {
    netdev_notifier_info info;
    const unsigned char *dev_addr;
};

int __dev_open(net_device *dev, netlink_extack *extack);
int netif_open(net_device *dev, netlink_extack *extack);
int dev_open(net_device *dev, netlink_extack *extack);
void __dev_close_many(list_head *head);
void netif_close_many(list_head *head, bool unlink);
void netif_close(net_device *dev);
void dev_close(net_device *dev);
void netif_set_up(net_device *dev, bool value);
unsigned int netif_get_flags(const net_device *dev);
int __dev_change_flags(net_device *dev, unsigned int flags, netlink_extack *extack);
void __dev_notify_flags(net_device *dev, unsigned int old_flags, unsigned int gchanges, u32 portid, const void *nlh);
int netif_change_flags(net_device *dev, unsigned int flags, netlink_extack *extack);
int dev_change_flags(net_device *dev, unsigned int flags, netlink_extack *extack);
int __dev_set_promiscuity(net_device *dev, int inc, bool notify);
int netif_set_promiscuity(net_device *dev, int inc);
int dev_set_promiscuity(net_device *dev, int inc);
int netif_set_allmulti(net_device *dev, int inc, bool notify);
int dev_set_allmulti(net_device *dev, int inc);
int dev_validate_mtu(net_device *dev, int mtu, netlink_extack *extack);
int __netif_set_mtu(net_device *dev, int mtu);
int netif_set_mtu_ext(net_device *dev, int mtu, netlink_extack *extack);
int netif_set_mtu(net_device *dev, int mtu);
int dev_set_mtu(net_device *dev, int mtu);
int netif_pre_changeaddr_notify(net_device *dev, const unsigned char *addr, netlink_extack *extack);
int netif_set_mac_address(net_device *dev, sockaddr *sa, netlink_extack *extack);
int dev_set_mac_address(net_device *dev, sockaddr *sa, netlink_extack *extack);
int dev_set_mac_address_user(net_device *dev, sockaddr *sa, netlink_extack *extack);
int netif_get_mac_address(sockaddr *sa, net *net, char *dev_name);
int netif_change_carrier(net_device *dev, bool new_carrier);
int dev_change_carrier(net_device *dev, bool new_carrier);
int netif_change_proto_down(net_device *dev, bool proto_down);
int dev_change_proto_down(net_device *dev, bool proto_down);
void netdev_change_proto_down_reason_locked(net_device *dev, unsigned long mask, u32 value);
void netif_set_group(net_device *dev, int new_group);
void dev_set_group(net_device *dev, int new_group);
int netif_change_name(net_device *dev, const char *newname);
int dev_change_name(net_device *dev, const char *newname);
int dev_set_alias(net_device *dev, const char *alias, size_t len);
int dev_change_tx_queue_len(net_device *dev, unsigned long new_len);
void netif_state_change(net_device *dev);
void netdev_state_change(net_device *dev);
void __netdev_notify_peers(net_device *dev);
void netdev_notify_peers(net_device *dev);
void netif_device_attach(net_device *dev);
void netif_device_detach(net_device *dev);
void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev);
int dev_get_phys_port_id(net_device *dev, netdev_phys_item_id *ppid);
int dev_get_phys_port_name(net_device *dev, char *name, size_t len);
int netif_get_port_parent_id(net_device *dev, netdev_phys_item_id *ppid, bool recurse);
bool netdev_port_same_parent_id(net_device *a, net_device *b);
int dev_get_min_mp_channel_count(const net_device *dev);
int dev_eth_ioctl(net_device *dev, void *ifr, unsigned int cmd);
void dev_disable_lro(net_device *dev);
int dev_set_threaded(net_device *dev, u8 threaded);
// Held for writing around user address changes, for reading by netif_get_mac_address.
extern rwsem dev_addr_sem;

// ---- hardware address lists and the receive mode (net/core/dev_addr_lists.cpp) -----------------

void __hw_addr_init(hw_addr_list *list);
int __hw_addr_add_ex(hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync,
                     int sync_count, bool exclusive);
int __hw_addr_del_ex(hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync);
netdev_hw_addr *__hw_addr_lookup(hw_addr_list *list, const u8 *addr, int addr_len, u8 type);
void __hw_addr_flush(hw_addr_list *list);
int __hw_addr_sync(hw_addr_list *to, hw_addr_list *from, int addr_len);
void __hw_addr_unsync(hw_addr_list *to, hw_addr_list *from, int addr_len);
int __hw_addr_sync_multiple(hw_addr_list *to, hw_addr_list *from, int addr_len);
int __hw_addr_sync_dev(hw_addr_list *list, net_device *dev, int (*sync)(net_device *, const u8 *),
                       int (*unsync)(net_device *, const u8 *));
void __hw_addr_unsync_dev(hw_addr_list *list, net_device *dev, int (*unsync)(net_device *, const u8 *));
int __hw_addr_ref_sync_dev(hw_addr_list *list, net_device *dev, int (*sync)(net_device *, const u8 *, int),
                           int (*unsync)(net_device *, const u8 *, int));
void __hw_addr_ref_unsync_dev(hw_addr_list *list, net_device *dev, int (*unsync)(net_device *, const u8 *, int));
int __hw_addr_list_snapshot(hw_addr_list *snapshot, const hw_addr_list *list, int addr_len, hw_addr_list *cache);
void __hw_addr_list_reconcile(hw_addr_list *real, hw_addr_list *work, hw_addr_list *ref, int addr_len,
                              hw_addr_list *cache);
inline void netif_addr_lock_bh(net_device *dev) { spin_lock_bh(&dev->addr_list_lock); }
inline void netif_addr_unlock_bh(net_device *dev) { spin_unlock_bh(&dev->addr_list_lock); }
int dev_addr_init(net_device *dev);
void dev_addr_flush(net_device *dev);
void dev_addr_check(net_device *dev);
void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t len);
inline void __dev_addr_set(net_device *dev, const void *addr, size_t len) { dev_addr_mod(dev, 0, addr, len); }
inline void dev_addr_set(net_device *dev, const u8 *addr) { dev_addr_mod(dev, 0, addr, dev->addr_len); }
int dev_addr_add(net_device *dev, const u8 *addr, u8 addr_type);
int dev_addr_del(net_device *dev, const u8 *addr, u8 addr_type);
void dev_uc_init(net_device *dev);
int dev_uc_add(net_device *dev, const u8 *addr);
int dev_uc_add_excl(net_device *dev, const u8 *addr);
int dev_uc_del(net_device *dev, const u8 *addr);
int dev_uc_sync(net_device *to, net_device *from);
int dev_uc_sync_multiple(net_device *to, net_device *from);
void dev_uc_unsync(net_device *to, net_device *from);
void dev_uc_flush(net_device *dev);
void dev_mc_init(net_device *dev);
int dev_mc_add(net_device *dev, const u8 *addr);
int dev_mc_add_global(net_device *dev, const u8 *addr);
int dev_mc_add_excl(net_device *dev, const u8 *addr);
int dev_mc_del(net_device *dev, const u8 *addr);
int dev_mc_del_global(net_device *dev, const u8 *addr);
int __dev_mc_add(net_device *dev, const u8 *addr, bool global);
int __dev_mc_del(net_device *dev, const u8 *addr, bool global);
int dev_mc_sync(net_device *to, net_device *from);
int dev_mc_sync_multiple(net_device *to, net_device *from);
void dev_mc_unsync(net_device *to, net_device *from);
void dev_mc_flush(net_device *dev);
void dev_set_rx_mode(net_device *dev);
void __dev_set_rx_mode(net_device *dev);
int netif_uc_promisc_update(net_device *dev);
void netif_rx_mode_run(net_device *dev);
bool netif_rx_mode_clean(net_device *dev);
void netif_rx_mode_sync(net_device *dev);
int __hw_addr_insert(hw_addr_list *list, netdev_hw_addr *entry, int addr_len);
int __hw_addr_del_entry(hw_addr_list *list, netdev_hw_addr *entry, bool global, bool sync);
int __hw_addr_sync_one(hw_addr_list *to, netdev_hw_addr *entry, int addr_len);
void __hw_addr_unsync_one(hw_addr_list *to, hw_addr_list *from, netdev_hw_addr *entry, int addr_len);
// The deferred receive-mode work: runs the update of every pending device under RTNL.
void netdev_rx_mode_work(work_item *work);
inline bool netdev_uc_empty(const net_device *dev) { return dev->uc.count == 0; }
inline bool netdev_mc_empty(const net_device *dev) { return dev->mc.count == 0; }

// ---- statistics (net/core/dev_stats.cpp) --------------------------------------------------------

link_stats64 *dev_get_stats(net_device *dev, link_stats64 *storage);
void netdev_stats_to_stats64(link_stats64 *stats64, const net_device_stats *netdev_stats);
void dev_fetch_sw_netstats(link_stats64 *s, const pcpu_sw_netstats *netstats);
void dev_get_tstats64(net_device *dev, link_stats64 *s);
enum netdev_offload_xstats_type { NETDEV_OFFLOAD_XSTATS_TYPE_L3 = 1 };
// What NETDEV_OFFLOAD_XSTATS_REPORT_DELTA and _USED listeners fill.
struct netdev_notifier_offload_xstats_rd {
    rtnl_hw_stats64 stats;
    bool used;
};
struct netdev_notifier_offload_xstats_ru {
    bool used;
};
struct netdev_notifier_offload_xstats_info {
    netdev_notifier_info info;
    netdev_offload_xstats_type type;
    union {
        netdev_notifier_offload_xstats_rd *report_delta;
        netdev_notifier_offload_xstats_ru *report_used;
    };
};
int netdev_offload_xstats_enable(net_device *dev, netdev_offload_xstats_type type, netlink_extack *extack);
int netdev_offload_xstats_disable(net_device *dev, netdev_offload_xstats_type type);
bool netdev_offload_xstats_enabled(const net_device *dev, netdev_offload_xstats_type type);
int netdev_offload_xstats_get(net_device *dev, netdev_offload_xstats_type type, rtnl_hw_stats64 *stats,
                              bool *used, netlink_extack *extack);
void netdev_offload_xstats_report_delta(netdev_notifier_offload_xstats_rd *report, const rtnl_hw_stats64 *stats);
void netdev_offload_xstats_report_used(netdev_notifier_offload_xstats_ru *report);
void netdev_offload_xstats_push_delta(net_device *dev, netdev_offload_xstats_type type, const rtnl_hw_stats64 *stats);
void netdev_hw_stats64_add(rtnl_hw_stats64 *dest, const rtnl_hw_stats64 *src);
// The per-processor counters pcpu_stat_type asks for, allocated at registration: 0, -ENOMEM or
// -EINVAL for an unknown type.
int netdev_do_alloc_pcpu_stats(net_device *dev);
void netdev_do_free_pcpu_stats(net_device *dev);

// ---- link watch (net/core/link_watch.cpp) and carrier (net/sched/sch_generic.cpp) ---------------

inline bool netif_dormant(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_DORMANT); }
inline bool netif_testing(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_TESTING); }
inline bool netif_oper_up(const net_device *dev)
{
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
void linkwatch_fire_event(net_device *dev);
void linkwatch_init_dev(net_device *dev);
void linkwatch_sync_dev(net_device *dev);
void __linkwatch_sync_dev(net_device *dev);
void linkwatch_run_queue();
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
void netif_carrier_event(net_device *dev);
void netif_dormant_on(net_device *dev);
void netif_dormant_off(net_device *dev);
void netif_testing_on(net_device *dev);
void netif_testing_off(net_device *dev);

// ---- interface ioctls and proc files (net/core/dev_ioctl.cpp, net/core/net-procfs.cpp) -------

// Asks for the module of a device named name that net does not have: "netdev-NAME" with
// CAP_NET_ADMIN, else (or when that found nothing) "NAME" with CAP_SYS_MODULE.
void dev_load(net *net, const char *name);
// Start-up: /proc/net/dev, softnet_stat, ptype and dev_mcast in every namespace.
int dev_proc_init();

// ---- loopback and managed registration (drivers/net/loopback.cpp) -------------------------------

// The device that stands in for one that went away: drops everything (never registered).
extern net_device *blackhole_netdev;
int blackhole_netdev_init();
void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes);
net_device *devm_alloc_etherdev_mqs(device *dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs);
int devm_register_netdev(device *dev, net_device *ndev);
int register_netdev(net_device *dev);
void unregister_netdev(net_device *dev);
inline void SET_NETDEV_DEV(net_device *ndev, device *pdev) { ndev->dev.parent = pdev; }
// The loopback device's per-namespace record: the first device record of the namespace list.
struct pernet_operations;
extern pernet_operations loopback_net_ops;

} // namespace vorel
