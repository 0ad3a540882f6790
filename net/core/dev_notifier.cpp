// The device notifier chains: one global chain and one per namespace, raised namespace first.  A
// new subscriber hears of the devices that already exist, an unsubscriber hears them go away, and
// a subscription can follow one device through its namespace.  RTNL protects every chain.
#include <vorel/errno.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/rwsem.h>

namespace vorel {

namespace {

// Subscribes notifier blocks to device events and raises those events. Registration links a block
// into its chain first, then calls its callback directly for the devices already listed;
// unregistration unlinks it first, then replays the removals the same way. Because the replay
// helpers bypass the chains, other subscribers hear nothing of a replay. The global entry points
// walk the namespaces and take pernet_ops_rwsem outside RTNL, while the namespace ones take RTNL
// alone or expect it held. Ordinary live events are wrapped in a netdev_notifier_info and go
// through call_netdevice_notifiers_info.
RAW_NOTIFIER_HEAD(netdev_chain);

// Indexed directly by event number, so the order must match the NETDEV_ constants; slot 0 is a
// filler because numbering starts at NETDEV_UP.
constexpr const char *netdev_cmd_names[] = {
    nullptr,
    "NETDEV_UP",
    "NETDEV_DOWN",
    "NETDEV_REBOOT",
    "NETDEV_CHANGE",
    "NETDEV_REGISTER",
    "NETDEV_UNREGISTER",
    "NETDEV_CHANGEMTU",
    "NETDEV_CHANGEADDR",
    "NETDEV_PRE_CHANGEADDR",
    "NETDEV_GOING_DOWN",
    "NETDEV_CHANGENAME",
    "NETDEV_FEAT_CHANGE",
    "NETDEV_BONDING_FAILOVER",
    "NETDEV_PRE_UP",
    "NETDEV_PRE_TYPE_CHANGE",
    "NETDEV_POST_TYPE_CHANGE",
    "NETDEV_POST_INIT",
    "NETDEV_PRE_UNINIT",
    "NETDEV_RELEASE",
    "NETDEV_NOTIFY_PEERS",
    "NETDEV_JOIN",
    "NETDEV_CHANGEUPPER",
    "NETDEV_RESEND_IGMP",
    "NETDEV_PRECHANGEMTU",
    "NETDEV_CHANGEINFODATA",
    "NETDEV_BONDING_INFO",
    "NETDEV_PRECHANGEUPPER",
    "NETDEV_CHANGELOWERSTATE",
    "NETDEV_UDP_TUNNEL_PUSH_INFO",
    "NETDEV_UDP_TUNNEL_DROP_INFO",
    "NETDEV_CHANGE_TX_QUEUE_LEN",
    "NETDEV_CVLAN_FILTER_PUSH_INFO",
    "NETDEV_CVLAN_FILTER_DROP_INFO",
    "NETDEV_SVLAN_FILTER_PUSH_INFO",
    "NETDEV_SVLAN_FILTER_DROP_INFO",
    "NETDEV_OFFLOAD_XSTATS_ENABLE",
    "NETDEV_OFFLOAD_XSTATS_DISABLE",
    "NETDEV_OFFLOAD_XSTATS_REPORT_USED",
    "NETDEV_OFFLOAD_XSTATS_REPORT_DELTA",
    "NETDEV_XDP_FEAT_CHANGE",
};
// Ties only the length to the last event: a new event past NETDEV_XDP_FEAT_CHANGE needs both a
// name and a new bound here and in netdev_cmd_to_name.
static_assert(sizeof(netdev_cmd_names) / sizeof(netdev_cmd_names[0]) == NETDEV_XDP_FEAT_CHANGE + 1);

list_head *dev_list_of(net *net) { return &net->devices->dev_base_head; }

// REGISTER, then UP for a device that is up: the REGISTER callback's error.
int replay_register(notifier_block *nb, net_device *dev)
{
    int err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
    if (err)
        return err;
    // Only REGISTER can refuse a device; the result of the UP call is dropped.
    if (dev->flags & IFF_UP)
        call_netdevice_notifier(nb, NETDEV_UP, dev);
    return 0;
}

void replay_unregister(notifier_block *nb, net_device *dev)
{
    // Mirrors the order of a real removal, so a subscriber sees an up device go down before it is
    // unregistered.
    if (dev->flags & IFF_UP) {
        call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
        call_netdevice_notifier(nb, NETDEV_DOWN, dev);
    }
    call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
}

// Every device of net in list order; on the first error the devices before it hear of their
// removal, last first.
int replay_register_net(notifier_block *nb, net *net)
{
    list_head *head = dev_list_of(net);
    for (list_head *p = head->next; p != head; p = p->next) {
        int err = replay_register(nb, list_entry(p, &net_device::dev_list));
        if (err) {
            // The device that failed is skipped, since its REGISTER was refused. If the third of
            // five devices fails, the second and then the first are replayed as removed, and the
            // last two were never announced.
            for (p = p->prev; p != head; p = p->prev)
                replay_unregister(nb, list_entry(p, &net_device::dev_list));
            return err;
        }
    }
    return 0;
}

void replay_unregister_net(notifier_block *nb, net *net)
{
    for (net_device *dev : list_entries(dev_list_of(net), &net_device::dev_list))
        replay_unregister(nb, dev);
}

} // namespace

const char *netdev_cmd_to_name(unsigned long cmd)
{
    // Also keeps event 0 from returning the null filler entry.
    if (cmd < NETDEV_UP || cmd > NETDEV_XDP_FEAT_CHANGE)
        return "UNKNOWN_NETDEV_EVENT";
    return netdev_cmd_names[cmd];
}

int call_netdevice_notifier(notifier_block *nb, unsigned long val, net_device *dev)
{
    // The info lives on this stack frame, so a callback must not keep the pointer after it
    // returns.
    netdev_notifier_info info = {.dev = dev, .extack = nullptr};
    return nb->callback(nb, val, &info);
}

int register_netdevice_notifier(notifier_block *nb)
{
    // Both global functions take this semaphore before RTNL; the order must stay the same
    // everywhere to avoid a deadlock.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = raw_notifier_chain_register(&netdev_chain, nb);
    // During the boot phase the block is only linked in and no replay takes place.
    if (!err && !dev_boot_phase) {
        list_head *head = &net_namespace_list;
        for (list_head *p = head->next; p != head; p = p->next) {
            err = replay_register_net(nb, list_entry(p, &net::netns_link));
            if (err) {
                // The failing namespace has already been unwound by replay_register_net, so only
                // the namespaces before it are left to undo, last first.
                for (p = p->prev; p != head; p = p->prev)
                    replay_unregister_net(nb, list_entry(p, &net::netns_link));
                raw_notifier_chain_unregister(&netdev_chain, nb);
                break;
            }
        }
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

int unregister_netdevice_notifier(notifier_block *nb)
{
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_chain, nb);
    // Replays only if the block really was on the chain; otherwise its callback would hear of
    // removals for devices it never followed.
    if (!err)
        for_each_net(net)
            replay_unregister_net(nb, net);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

int __register_netdevice_notifier_net(net *net, notifier_block *nb, bool ignore_call_fail)
{
    ASSERT_RTNL();
    int err = raw_notifier_chain_register(&net->devices->netdev_chain, nb);
    if (err || dev_boot_phase)
        return err;
    err = replay_register_net(nb, net);
    // With ignore_call_fail the block stays on the chain and 0 is returned, even though the replay
    // stopped at the failing device and was unwound.
    if (err && !ignore_call_fail) {
        raw_notifier_chain_unregister(&net->devices->netdev_chain, nb);
        return err;
    }
    return 0;
}

int __unregister_netdevice_notifier_net(net *net, notifier_block *nb)
{
    ASSERT_RTNL();
    int err = raw_notifier_chain_unregister(&net->devices->netdev_chain, nb);
    if (err)
        return err;
    replay_unregister_net(nb, net);
    return 0;
}

int register_netdevice_notifier_net(net *net, notifier_block *nb)
{
    rtnl_lock();
    int err = __register_netdevice_notifier_net(net, nb, false);
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier_net(net *net, notifier_block *nb)
{
    rtnl_lock();
    int err = __unregister_netdevice_notifier_net(net, nb);
    rtnl_unlock();
    return err;
}

// RTNL is one lock for every namespace, so the device cannot change namespace while it is held.
int register_netdevice_notifier_dev_net(net_device *dev, notifier_block *nb, netdev_ns_subscription *nn)
{
    rtnl_lock();
    int err = __register_netdevice_notifier_net(dev_net(dev), nb, false);
    if (!err) {
        // The subscription is linked to the device only on success. Its list node is embedded, so
        // nn must stay alive until it is unregistered.
        nn->nb = nb;
        list_add(&nn->list, &dev->net_notifier_list);
    }
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier_dev_net(net_device *dev, notifier_block *nb, netdev_ns_subscription *nn)
{
    rtnl_lock();
    // Unlinked before the chain is tried, so nn is off the device's list even when an error is
    // returned. It must have been registered successfully before.
    list_del(&nn->list);
    int err = __unregister_netdevice_notifier_net(dev_net(dev), nb);
    rtnl_unlock();
    return err;
}

int call_netdevice_notifiers_info(unsigned long val, netdev_notifier_info *info)
{
    ASSERT_RTNL();
    net *net = dev_net(info->dev);
    int ret = raw_notifier_call_chain(&net->devices->netdev_chain, val, info);
    // A callback in the namespace chain that stops the event also keeps it from the global chain.
    if (ret & notifier_stop_bit)
        return ret;
    return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers_info_robust(unsigned long val_up, unsigned long val_down, netdev_notifier_info *info)
{
    ASSERT_RTNL();
    // Raises the namespace chain only. When a callback refuses val_up, those that had already
    // accepted it are called again with val_down.
    return raw_notifier_call_chain_robust(&dev_net(info->dev)->devices->netdev_chain, val_up, val_down, info);
}

int call_netdevice_notifiers_extack(unsigned long val, net_device *dev, netlink_extack *extack)
{
    netdev_notifier_info info = {.dev = dev, .extack = extack};
    return call_netdevice_notifiers_info(val, &info);
}

int call_netdevice_notifiers(unsigned long val, net_device *dev)
{
    return call_netdevice_notifiers_extack(val, dev, nullptr);
}

} // namespace vorel
