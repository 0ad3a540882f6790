/*
 * Provides a scriptable network device for tests: a config record decides which driver callbacks
 * exist, what they return and what they hand to the receive path. During allocation, setup stores
 * a pointer to that config in the device's private area and builds the operations table inside the
 * config itself. Callbacks then find their config through config_of, append a line to its log, and
 * return the result set there. Because the device points at the config's table and log, the config
 * must outlive the device, including its destructor. The usual order is alloc, register_locked,
 * up, traffic, down, unregister_locked.
 */
#include "net/testdev.h"

#include <vorel/busy_poll.h>
#include <vorel/etherdevice.h>
#include <vorel/gro.h>
#include <vorel/netdev_queues.h>
#include <vorel/pkt_sched.h>
#include <vorel/rtnetlink.h>
#include <vorel/netlink.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff.h>
#include <uapi/vorel/socket.h>

namespace testdev {

namespace {

config *setup_cfg; // the configuration setup installs (allocation is synchronous)

// The private area: the configuration and the polling context.
struct priv {
    // Borrowed, not owned: freeing the device leaves the config and its log for the test to
    // inspect.
    config *cfg;
    napi_struct napi;
};
priv &priv_of(const net_device *dev) { return *static_cast<priv *>(netdev_priv(dev)); }
config *&slot(const net_device *dev) { return priv_of(dev).cfg; }

// Hands up to budget packets of the ring to the receive path; completes when fewer were there.
int op_poll(napi_struct *napi, int budget)
{
    net_device *dev = napi->dev;
    config &cfg = config_of(dev);
    // Runs before the ring is looked at, so packets the hook queues are still picked up by this
    // same poll.
    if (cfg.poll_hook)
        cfg.poll_hook(dev);
    int work = 0;
    LIST_HEAD(batch);
    while (work < budget && !cfg.rx_ring.empty()) {
        skbuff *skb = cfg.rx_ring.front();
        cfg.rx_ring.pop_front();
        skb->dev = dev;
        // The polling context is recorded on the packet before delivery, since the packet belongs
        // to the receive path afterwards.
        skb_mark_napi_id(skb, napi);
        if (cfg.rx_gro) // receive offload
            napi_gro_receive(napi, skb);
        else if (cfg.poll_as_list)
            list_add_tail(&skb->list, &batch);
        else
            netif_receive_skb(skb);
        work++;
    }
    // The batch goes up in one call after the loop. With rx_gro also set, packets took the offload
    // path and the batch is empty here.
    if (cfg.poll_as_list)
        netif_receive_skb_list(&batch);
    cfg.log.push_back("poll " + std::to_string(budget) + " " + std::to_string(work));
    // A non-negative poll_result replaces the real count and also skips completion, so the context
    // stays scheduled whatever work was done.
    if (cfg.poll_result >= 0)
        return cfg.poll_result;
    // Completion is allowed only below budget. With three packets and a budget of 2, the first
    // poll returns 2 and stays scheduled; the second handles 1, completes and returns 1.
    if (work < budget)
        napi_complete_done(napi, work);
    return work;
}

int op_init(net_device *dev)
{
    config_of(dev).log.push_back(std::string("init ") + dev->name);
    // Registration calls this, so a non-zero init_result makes register_netdevice fail after the
    // call has been logged.
    return config_of(dev).init_result;
}

void op_uninit(net_device *dev) { config_of(dev).log.push_back(std::string("uninit ") + dev->name); }

int op_vid(net_device *, u16, u16) { return 0; }

int op_set_features(net_device *dev, netdev_features_t)
{
    config_of(dev).log.push_back(std::string("set_features ") + dev->name);
    return config_of(dev).set_features_result;
}

int op_set_mac_address(net_device *dev, void *addr)
{
    config_of(dev).log.push_back(std::string("set_mac ") + dev->name);
    dev_addr_set(dev, reinterpret_cast<const u8 *>(static_cast<sockaddr *>(addr)->sa_data));
    return 0;
}

int op_change_carrier(net_device *dev, bool on)
{
    config_of(dev).log.push_back(std::string("change_carrier ") + dev->name + (on ? " 1" : " 0"));
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

int op_get_iflink(const net_device *dev) { return config_of(dev).iflink; }

int op_get_port_parent_id(net_device *dev, netdev_phys_item_id *ppid) { return config_of(dev).port_parent_id(ppid); }

void op_set_rx_mode(net_device *dev) { config_of(dev).log.push_back(std::string("rx_mode ") + dev->name); }

int op_siocbond(net_device *dev, ifreq *, int cmd)
{
    config_of(dev).log.push_back(std::string("siocbond ") + dev->name + " " + std::to_string(cmd));
    return config_of(dev).ioctl_result;
}

int op_siocwandev(net_device *dev, ifreq *)
{
    config_of(dev).log.push_back(std::string("siocwandev ") + dev->name);
    return config_of(dev).ioctl_result;
}

int op_siocdevprivate(net_device *dev, ifreq *, void *, int cmd)
{
    config_of(dev).log.push_back(std::string("siocdevprivate ") + dev->name + " " + std::to_string(cmd));
    return config_of(dev).ioctl_result;
}

int op_hwtstamp_get(net_device *dev, kernel_hwtstamp_config *cfg)
{
    config &c = config_of(dev);
    // Reports the stored settings, which change only when op_hwtstamp_set succeeds.
    c.log.push_back(std::string("hwtstamp_get ") + dev->name);
    cfg->flags = c.hwtstamp.flags;
    cfg->tx_type = c.hwtstamp.tx_type;
    cfg->rx_filter = c.hwtstamp.rx_filter;
    return 0;
}

int op_hwtstamp_set(net_device *dev, kernel_hwtstamp_config *cfg, netlink_extack *extack)
{
    config &c = config_of(dev);
    // Logged before any widening, so the log shows the request as it arrived and not the filter
    // finally granted.
    c.log.push_back(std::string("hwtstamp_set ") + dev->name + " " + std::to_string(cfg->flags) + " " +
                    std::to_string(cfg->tx_type) + " " + std::to_string(cfg->rx_filter));
    if (c.hwtstamp_set_result) {
        if (extack && c.hwtstamp_set_msg)
            extack->msg = c.hwtstamp_set_msg;
        return c.hwtstamp_set_result;
    }
    // The grant is written into the caller's structure as well as the stored state. If the caller
    // asks for filter 3 and hwtstamp_rx_widen is 1, both end up as 1; a negative value keeps the
    // request.
    if (c.hwtstamp_rx_widen >= 0)
        cfg->rx_filter = c.hwtstamp_rx_widen;
    c.hwtstamp.flags = cfg->flags;
    c.hwtstamp.tx_type = cfg->tx_type;
    c.hwtstamp.rx_filter = cfg->rx_filter;
    return 0;
}

void destructor(net_device *dev) { config_of(dev).log.push_back(std::string("destructor ") + dev->name); }

int op_open(net_device *dev)
{
    config_of(dev).log.push_back(std::string("open ") + dev->name);
    return config_of(dev).open_result;
}

int op_stop(net_device *dev)
{
    config_of(dev).log.push_back(std::string("stop ") + dev->name);
    return 0;
}

netdev_tx_t op_start_xmit(skbuff *skb, net_device *dev)
{
    config &cfg = config_of(dev);
    // Each attempt counts, refused ones included. With a script of busy then OK, the first attempt
    // is refused, the retry is call 1 and succeeds, and call 2 onwards uses xmit_default. A set
    // xmit_decide overrides both script and default.
    unsigned int call = cfg.xmit_calls++;
    int rc = cfg.xmit_decide ? cfg.xmit_decide(call, skb)
             : call < cfg.xmit_script.size() ? cfg.xmit_script[call] : cfg.xmit_default;
    // An incomplete code means the caller still owns the packet, so it is neither recorded in sent
    // nor freed here.
    if (!dev_xmit_complete(rc)) {
        // Stopping the queue keeps the stack from retrying until something wakes the queue again.
        if (rc == NETDEV_TX_BUSY && cfg.stop_on_busy)
            netif_tx_stop_queue(netdev_get_tx_queue(dev, skb->queue_index));
        return rc;
    }
    // The fields are copied while the packet is still ours; below it is either looped back or
    // freed.
    cfg.sent.push_back({skb->queue_index, skb->len, skb->priority, skb->mark, net_queues.xmit_more != 0,
                        qdisc_skb_cb_of(skb)->pkt_len, qdisc_skb_cb_of(skb)->pkt_segs});
    if (cfg.on_xmit)
        cfg.on_xmit(dev, skb);
    // The link header is marked and then pulled, so the packet looks freshly received. loop_rx
    // takes ownership, which is why this branch must not reach consume_skb.
    if (cfg.loop) {
        skb_reset_mac_header(skb);
        skb_pull(skb, dev->hard_header_len);
        loop_rx(skb);
        return rc;
    }
    consume_skb(skb);
    return rc;
}

u16 op_select_queue(net_device *dev, skbuff *skb, net_device *) { return config_of(dev).select_queue(dev, skb); }

void op_tx_timeout(net_device *dev, unsigned int queue)
{
    config &cfg = config_of(dev);
    cfg.log.push_back(std::string("tx_timeout ") + dev->name + " " + std::to_string(queue));
    if (cfg.on_tx_timeout)
        cfg.on_tx_timeout(dev, queue);
}

void setup(net_device *dev)
{
    config &cfg = *setup_cfg;
    slot(dev) = &cfg;
    // Assigning the whole table clears every callback not named here, so a config used again keeps
    // no operations from its previous device.
    cfg.ops = {.ndo_init = op_init, .ndo_uninit = op_uninit};
    if (cfg.vlan_ops) {
        cfg.ops.ndo_vlan_rx_add_vid = op_vid;
        cfg.ops.ndo_vlan_rx_kill_vid = op_vid;
    }
    if (cfg.set_features_op)
        cfg.ops.ndo_set_features = op_set_features;
    // Without xmit there is no ndo_open or ndo_stop either; up and down allow for their absence.
    if (cfg.xmit) {
        cfg.ops.ndo_open = op_open;
        cfg.ops.ndo_stop = op_stop;
        cfg.ops.ndo_start_xmit = op_start_xmit;
    }
    if (cfg.state_ops) {
        cfg.ops.ndo_set_mac_address = op_set_mac_address;
        cfg.ops.ndo_change_carrier = op_change_carrier;
    }
    if (cfg.iflink)
        cfg.ops.ndo_get_iflink = op_get_iflink;
    if (cfg.port_parent_id)
        cfg.ops.ndo_get_port_parent_id = op_get_port_parent_id;
    // The callback calls cfg.select_queue without checking it, so it is installed only when one is
    // set. The same holds for port_parent_id.
    if (cfg.select_queue)
        cfg.ops.ndo_select_queue = op_select_queue;
    if (cfg.tx_timeout_op)
        cfg.ops.ndo_tx_timeout = op_tx_timeout;
    if (cfg.rx_mode_op)
        cfg.ops.ndo_set_rx_mode = op_set_rx_mode;
    if (cfg.ioctl_ops) {
        cfg.ops.ndo_siocbond = op_siocbond;
        cfg.ops.ndo_siocwandev = op_siocwandev;
        cfg.ops.ndo_siocdevprivate = op_siocdevprivate;
    }
    if (cfg.hwtstamp_ops) {
        cfg.ops.ndo_hwtstamp_get = op_hwtstamp_get;
        cfg.ops.ndo_hwtstamp_set = op_hwtstamp_set;
    }
    // Zero means "not configured" and leaves the device's existing value alone; addr_len works the
    // same way.
    if (cfg.type)
        dev->type = cfg.type;
    if (cfg.addr_len)
        dev->addr_len = cfg.addr_len;
    dev->min_mtu = cfg.min_mtu;
    dev->max_mtu = cfg.max_mtu;
    dev->ops = &cfg.ops;
    // ethtool: the test's operations record, when it gave one.
    if (cfg.ethtool_ops)
        dev->ethtool_ops = cfg.ethtool_ops;
    dev->lltx = cfg.lltx;
    dev->watchdog_timeo = cfg.watchdog_timeo;
    dev->flags = cfg.flags;
    dev->tx_queue_len = cfg.tx_queue_len;
    dev->features = cfg.features;
    dev->hw_features = cfg.hw_features;
    dev->priv_destructor = destructor;
    // When set, the core frees the device after unregistering it, so the test must not free it
    // too.
    dev->needs_free_netdev = cfg.free_on_todo;
    dev->mtu = cfg.mtu;
    dev->hard_header_len = 14;
    // These are copied unconditionally; entries the test left null stay null, which the core
    // treats as unsupported.
    const net_device_ops &m = cfg.more_ops;
    cfg.ops.ndo_fdb_add = m.ndo_fdb_add;
    cfg.ops.ndo_fdb_del = m.ndo_fdb_del;
    cfg.ops.ndo_fdb_del_bulk = m.ndo_fdb_del_bulk;
    cfg.ops.ndo_fdb_dump = m.ndo_fdb_dump;
    cfg.ops.ndo_fdb_get = m.ndo_fdb_get;
    cfg.ops.ndo_bridge_getlink = m.ndo_bridge_getlink;
    cfg.ops.ndo_bridge_setlink = m.ndo_bridge_setlink;
    cfg.ops.ndo_bridge_dellink = m.ndo_bridge_dellink;
    cfg.ops.ndo_mdb_add = m.ndo_mdb_add;
    cfg.ops.ndo_mdb_del = m.ndo_mdb_del;
    cfg.ops.ndo_mdb_del_bulk = m.ndo_mdb_del_bulk;
    cfg.ops.ndo_mdb_dump = m.ndo_mdb_dump;
    cfg.ops.ndo_mdb_get = m.ndo_mdb_get;
    cfg.ops.ndo_has_offload_stats = m.ndo_has_offload_stats;
    cfg.ops.ndo_get_offload_stats = m.ndo_get_offload_stats;
    // (queueing disciplines) the traffic-control offload request.
    cfg.ops.ndo_setup_tc = m.ndo_setup_tc;
    // (packet programs and XDP) the native program command and a master's choice of slave.
    cfg.ops.ndo_bpf = m.ndo_bpf;
    cfg.ops.ndo_xdp_get_xmit_slave = m.ndo_xdp_get_xmit_slave;
    if (cfg.ether) {
        // ether_setup assigns the flags afresh, so the configured ones are saved and merged back.
        // Other fields it assigns, such as type and MTU, override the config values set above.
        u32 flags = dev->flags;
        ether_setup(dev);
        dev->flags |= flags;
    }
    dev->private_flags |= cfg.private_flags;
}

} // namespace

// Valid only for devices prepared by setup, since the private area is read as priv without any
// check.
config &config_of(const net_device *dev) { return *slot(dev); }

napi_struct *napi_of(const net_device *dev) { return &priv_of(dev).napi; }

// Only marks the device as running: ndo_open is not called and no queueing discipline is
// activated, unlike up.
void start(net_device *dev)
{
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
}

// Builds a received-looking Ethernet frame, with len zero bytes of payload after the header and
// optional 4-byte tag. For len 46 the returned packet has length 46 untagged or 50 tagged, because
// the 14-byte header is pulled but stays reachable as the MAC header. Returns null if allocation
// fails; otherwise the caller owns the packet.
skbuff *frame(net_device *dev, u16 type, unsigned int len, const u8 *tag)
{
    skbuff *skb = alloc_skb(64 + len + 8, GFP_KERNEL);
    if (!skb)
        return nullptr;
    // The network header 4-byte aligned, as drivers leave it (the receive path reads its
    // headers in place).
    skb_reserve(skb, int(NET_SKB_PAD + NET_IP_ALIGN));
    u8 *h = skb_put(skb, 14);
    for (int i = 0; i < 12; i++)
        h[i] = 0xaa;
    put_unaligned_be16(type, h + 12);
    if (tag)
        skb_put_data(skb, tag, 4);
    skb_put_zero(skb, len);
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    skb->protocol = cpu_to_be16(type);
    skb->dev = dev;
    return skb;
}

int loop_rx(skbuff *skb)
{
    // Logged first, because netif_rx takes the packet over and it must not be touched afterwards.
    config_of(skb->dev).log.push_back(std::string("loop ") + skb->dev->name);
    return netif_rx(skb);
}

config *kind_config;
const size_t priv_size = sizeof(priv);

// A setup callback for devices allocated by someone else. kind_config must be set beforehand, and
// the private area must hold at least priv_size bytes. Unlike alloc, it adds no polling context.
void kind_setup(net_device *dev)
{
    setup_cfg = kind_config;
    setup(dev);
    setup_cfg = nullptr;
}

// setup takes no config argument, so it travels through setup_cfg, which is set only around the
// allocation. Two allocations must therefore not overlap. Returns null on failure, and registers
// op_poll only for a positive napi_weight.
net_device *alloc(config &cfg, const char *name)
{
    setup_cfg = &cfg;
    net_device *dev = alloc_netdev_mqs(sizeof(priv), name, 0, setup, cfg.txqs, cfg.rxqs);
    setup_cfg = nullptr;
    if (dev && cfg.napi_weight > 0)
        netif_napi_add_weight(dev, napi_of(dev), op_poll, cfg.napi_weight);
    return dev;
}

int register_locked(net_device *dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

// Releasing the lock finishes the pending unregistration, so with free_on_todo set the device must
// not be used after this returns.
void unregister_locked(net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

int up(net_device *dev)
{
    rtnl_lock();
    // A missing ndo_open counts as success. If opening fails, the device stays marked down and its
    // queues are not activated.
    int err = dev->ops->ndo_open ? dev->ops->ndo_open(dev) : 0;
    if (!err) {
        dev->state |= 1ul << __LINK_STATE_START;
        dev->flags |= IFF_UP;
        // Activation comes after the open callback, so transmission cannot begin before the device
        // is open.
        dev_activate(dev);
    }
    rtnl_unlock();
    return err;
}

void down(net_device *dev)
{
    rtnl_lock();
    // The reverse of up: the queues are shut down first, so ndo_stop runs with no transmission
    // feeding the device.
    dev_deactivate(dev, true);
    dev->state &= ~(1ul << __LINK_STATE_START);
    dev->flags &= ~IFF_UP;
    if (dev->ops->ndo_stop)
        dev->ops->ndo_stop(dev);
    rtnl_unlock();
}

} // namespace testdev
