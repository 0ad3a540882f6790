#include "net/testdev.h"

#include <vorel/rtnetlink.h>

namespace testdev {

namespace {

config *setup_cfg; // the configuration setup installs (allocation is synchronous)

config *&slot(const net_device *dev) { return *static_cast<config **>(netdev_priv(dev)); }

int op_init(net_device *dev)
{
    config_of(dev).log.push_back(std::string("init ") + dev->name);
    return config_of(dev).init_result;
}

void op_uninit(net_device *dev) { config_of(dev).log.push_back(std::string("uninit ") + dev->name); }

int op_vid(net_device *, u16, u16) { return 0; }

int op_set_features(net_device *dev, netdev_features_t)
{
    config_of(dev).log.push_back(std::string("set_features ") + dev->name);
    return config_of(dev).set_features_result;
}

void destructor(net_device *dev) { config_of(dev).log.push_back(std::string("destructor ") + dev->name); }

// Indexed by (vlan_ops, set_features_op).
constexpr net_device_ops ops_table[2][2] = {
    {{.ndo_init = op_init, .ndo_uninit = op_uninit},
     {.ndo_init = op_init, .ndo_uninit = op_uninit, .ndo_set_features = op_set_features}},
    {{.ndo_init = op_init, .ndo_uninit = op_uninit, .ndo_vlan_rx_add_vid = op_vid, .ndo_vlan_rx_kill_vid = op_vid},
     {.ndo_init = op_init,
      .ndo_uninit = op_uninit,
      .ndo_vlan_rx_add_vid = op_vid,
      .ndo_vlan_rx_kill_vid = op_vid,
      .ndo_set_features = op_set_features}},
};

void setup(net_device *dev)
{
    config &cfg = *setup_cfg;
    slot(dev) = &cfg;
    dev->ops = &ops_table[cfg.vlan_ops][cfg.set_features_op];
    dev->flags = cfg.flags;
    dev->tx_queue_len = cfg.tx_queue_len;
    dev->features = cfg.features;
    dev->hw_features = cfg.hw_features;
    dev->priv_destructor = destructor;
    dev->needs_free_netdev = cfg.free_on_todo;
}

} // namespace

config &config_of(const net_device *dev) { return *slot(dev); }

net_device *alloc(config &cfg, const char *name)
{
    setup_cfg = &cfg;
    net_device *dev = alloc_netdev_mqs(sizeof(config *), name, 0, setup, cfg.txqs, cfg.rxqs);
    setup_cfg = nullptr;
    return dev;
}

int register_locked(net_device *dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unregister_locked(net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

} // namespace testdev
