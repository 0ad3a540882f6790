// A network device driver the tests configure: its queue counts, transmit queue length, features,
// the result of its init operation and whether it has the VLAN filter operations.  Each device's
// private area points at its configuration, whose log records the operations called.
#pragma once

#include <vorel/netdevice.h>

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
    std::vector<std::string> log;       // "init <name>", "uninit <name>", "destructor <name>",
                                        // "set_features <name>", "poll <budget> <work>"
    // ---- receive ---------------------------------------------------------------------------
    unsigned int mtu = 1500;
    int napi_weight = 0;                // > 0: a polling context added with this weight
    std::deque<skbuff *> rx_ring;       // what the poll takes, in order
    bool poll_as_list = false;          // the poll hands its packets over as one list
    int poll_result = -1;               // >= 0: what the poll reports, without completing
    void (*poll_hook)(net_device *dev) = nullptr; // runs at the start of each poll
};

// A device of the configuration named after name (a name or a template), or null.
net_device *alloc(config &cfg, const char *name);
config &config_of(const net_device *dev);
// The device's polling context (added when napi_weight > 0).
napi_struct *napi_of(const net_device *dev);
// Marks the device up and running, as opening it does.
void start(net_device *dev);
// A received frame of len bytes after its Ethernet header (and the 4-byte VLAN tag when one is
// given), as a driver hands it over: the link header at mac_header, data after it, protocol
// from the type field.
skbuff *frame(net_device *dev, u16 type, unsigned int len = 46, const u8 *tag = nullptr);
// Loops a packet the device sent back into its receive path (netif_rx): 0 or 1 as netif_rx.
int loop_rx(skbuff *skb);

// register_netdevice and unregister_netdevice under RTNL (its release runs the todo list).
int register_locked(net_device *dev);
void unregister_locked(net_device *dev);

} // namespace testdev
