// A network device driver the tests configure: its queue counts, transmit queue length, features,
// the result of its init operation and whether it has the VLAN filter operations.  Each device's
// private area points at its configuration, whose log records the operations called.
#pragma once

#include <vorel/net_tstamp.h>
#include <vorel/netdevice.h>

#include <functional>
#include <deque>
#include <string>
#include <vector>

namespace testdev {

using namespace vorel;

struct config {
    unsigned int txqs = 1, rxqs = 1;
    unsigned int tx_queue_len = 0;      // what setup leaves (0: the core's default)
    netdev_features_t features = 0, hw_features = 0;
    int init_result = 0;                // what the init operation returns
    bool vlan_ops = false;              // add and remove VLAN id operations present
    bool free_on_todo = false;          // the todo list frees the device
    bool set_features_op = false;       // a set-features operation present
    int set_features_result = 0;        // what it returns
    u32 flags = 0;                      // the interface flags setup leaves
    // Set-address (takes the address bytes) and change-carrier (the carrier follows) operations
    // present, logged as "set_mac <name>" and "change_carrier <name> <0|1>".
    bool state_ops = false;
    int iflink = 0;                     // nonzero: a get-iflink operation answering it
    // A get-port-parent-id operation, when set.
    std::function<int(netdev_phys_item_id *ppid)> port_parent_id;
    std::vector<std::string> log;       // "init <name>", "uninit <name>", "destructor <name>",
                                        // "set_features <name>", "open <name>", "stop <name>",
                                        // "tx_timeout <name> <queue>", "poll <budget> <work>"
    // ---- transmit ----
    bool xmit = false;                  // start-transmit, open and stop operations present
    int open_result = 0;                // what the open operation returns
    std::vector<int> xmit_script;       // the result of each call in turn; then xmit_default
    int xmit_default = NETDEV_TX_OK;
    // Decides a call's result instead of the script when set (call number from 0).
    std::function<int(unsigned call, skbuff *skb)> xmit_decide;
    bool stop_on_busy = false;          // a busy result also stops the queue (as drivers do)
    bool lltx = false;                  // the driver locks its own transmit
    // A taken packet is looped to netif_rx (loop_rx) as a received frame instead of freed:
    // its link header at mac_header, data after it.
    bool loop = false;
    // Runs in the driver for a taken packet before it is freed (a nested transmission, say).
    std::function<void(net_device *dev, skbuff *skb)> on_xmit;
    std::function<u16(net_device *dev, skbuff *skb)> select_queue; // a select-queue operation
    bool tx_timeout_op = false;         // a transmit time-out operation present
    int watchdog_timeo = 0;
    std::function<void(net_device *dev, unsigned int queue)> on_tx_timeout;
    struct sent_packet {
        unsigned int queue;
        unsigned int len;
        u32 priority;
        u32 mark;
        bool more;
        unsigned int wire_len;          // the queueing layer's measure
        unsigned int wire_segs;
    };
    std::vector<sent_packet> sent;      // what the device took, in order
    unsigned int xmit_calls = 0;
    net_device_ops ops = {};            // built from the choices above by alloc
    // ---- receive ---------------------------------------------------------------------------
    unsigned int mtu = 1500;
    int napi_weight = 0;                // > 0: a polling context added with this weight
    std::deque<skbuff *> rx_ring;       // what the poll takes, in order
    bool poll_as_list = false;          // the poll hands its packets over as one list
    int poll_result = -1;               // >= 0: what the poll reports, without completing
    void (*poll_hook)(net_device *dev) = nullptr; // runs at the start of each poll
    // ---- receive offload: the poll hands each packet to napi_gro_receive instead ----
    bool rx_gro = false;
    // ---- interface requests and time stamping ------------------------------------------------
    u16 type = 0;                       // nonzero: the hardware type setup leaves
    u8 addr_len = 0;                    // nonzero: the address length setup leaves
    unsigned int min_mtu = 0, max_mtu = 0;
    bool rx_mode_op = false;            // a set-receive-mode operation, logged "rx_mode <name>"
    // Bonding, WAN-settings and private-request operations, logged "siocbond <name> <cmd>",
    // "siocwandev <name>", "siocdevprivate <name> <cmd>", answering ioctl_result.
    bool ioctl_ops = false;
    int ioctl_result = 0;
    // Time-stamping get and set operations over hwtstamp, logged "hwtstamp_get <name>" and
    // "hwtstamp_set <name> <flags> <tx> <rx>"; the set answers hwtstamp_set_result (with
    // hwtstamp_set_msg as its report) and, when hwtstamp_rx_widen >= 0, applies that receive
    // filter instead of the one asked for.
    bool hwtstamp_ops = false;
    kernel_hwtstamp_config hwtstamp = {};
    int hwtstamp_set_result = 0;
    const char *hwtstamp_set_msg = nullptr;
    int hwtstamp_rx_widen = -1;
    // ---- bridge, databases and statistics ----------------------------------------------------
    bool ether = false;                 // set up as an Ethernet device (type 1, 6-byte addresses)
    u32 private_flags = 0;              // added to the private flags setup leaves (bridge bits)
    // The forwarding-database, bridge, multicast-database, offloaded-statistics and (queueing
    // disciplines) traffic-control offload operations
    // the test supplies (test state through data); setup copies them into ops.
    net_device_ops more_ops = {};
    void *data = nullptr;
    // ---- ethtool ----
    const ::vorel::ethtool_ops *ethtool_ops = nullptr; // the driver's ethtool operations (null: the default)
};

// A device of the configuration named after name (a name or a template), or null.
net_device *alloc(config &cfg, const char *name);
// The set-up and private size a link kind gives the device core so that the devices it creates
// are test devices of *kind_config (set before the request that creates one).
extern config *kind_config;
void kind_setup(net_device *dev);
extern const size_t priv_size;
config &config_of(const net_device *dev);
// The device's polling context (added when napi_weight > 0).
napi_struct *napi_of(const net_device *dev);
// Marks the device up and running, as opening it does.
void start(net_device *dev);
// A received frame of len bytes after its Ethernet header (and the 4-byte VLAN tag when one is
// given), as a driver hands it over: the link header at mac_header, data after it (4-byte
// aligned), protocol from the type field.
skbuff *frame(net_device *dev, u16 type, unsigned int len = 46, const u8 *tag = nullptr);
// Loops a packet the device sent back into its receive path (netif_rx): 0 or 1 as netif_rx.
int loop_rx(skbuff *skb);

// register_netdevice and unregister_netdevice under RTNL (its release runs the todo list).
int register_locked(net_device *dev);
void unregister_locked(net_device *dev);

// Brings a registered device up and down under RTNL the way the device core's open and close
// do for transmission: the driver's open (0 or its error), the running and up bits, and the
// qdiscs activated; close deactivates them (with reset), clears the bits and calls stop.
int up(net_device *dev);
void down(net_device *dev);

} // namespace testdev
