// Upper and lower device links: each device keeps its direct upper and lower devices, the master
// upper first, with the nesting depth above and below it bounded.  Links change under RTNL with
// vetoable announcements.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

netdev_adjacent *adjacent_find(net_device *adj, list_head *list)
{
    for (netdev_adjacent *a : list_entries(list, &netdev_adjacent::list))
        if (a->dev == adj)
            return a;
    return nullptr;
}

int adjacent_insert(net_device *adj, list_head *list, void *priv, bool master)
{
    if (netdev_adjacent *a = adjacent_find(adj, list)) {
        a->ref_nr++;
        return 0;
    }
    auto *a = static_cast<netdev_adjacent *>(kzalloc(sizeof(netdev_adjacent), GFP_KERNEL));
    if (!a)
        return -ENOMEM;
    a->dev = adj;
    a->master = master;
    a->ref_nr = 1;
    a->priv = priv;
    dev_hold(adj);
    if (master)
        list_add_rcu(&a->list, list);
    else
        list_add_tail_rcu(&a->list, list);
    return 0;
}

void adjacent_remove(net_device *dev, net_device *adj, list_head *list)
{
    netdev_adjacent *a = adjacent_find(adj, list);
    if (!a) {
        pr_err("Adjacency does not exist for device %s from %s\n", dev->name, adj->name);
        WARN_ON(1);
        return;
    }
    if (a->ref_nr > 1) {
        a->ref_nr--;
        return;
    }
    list_del_rcu(&a->list);
    netdev_put(adj);
    kfree_rcu(a, &netdev_adjacent::rcu);
}

// Whether upper is anywhere above dev, following visible links depth first; the nesting limit
// bounds the depth.
bool upper_in(net_device *dev, net_device *upper)
{
    for (netdev_adjacent *a : list_entries(&dev->adj_upper, &netdev_adjacent::list))
        if (!a->ignore && (a->dev == upper || upper_in(a->dev, upper)))
            return true;
    return false;
}

u8 level_of(net_device *dev, list_head net_device::*side)
{
    int max = 0;
    for (netdev_adjacent *a : list_entries(&(dev->*side), &netdev_adjacent::list)) {
        if (a->ignore)
            continue;
        int l = side == &net_device::adj_upper ? a->dev->upper_level : a->dev->lower_level;
        if (l > max)
            max = l;
    }
    return u8(max + 1);
}

// Levels count from the far end, so the devices nearest to it are updated first.
void update_upper_levels(net_device *dev)
{
    dev->upper_level = level_of(dev, &net_device::adj_upper);
    for (netdev_adjacent *a : list_entries(&dev->adj_lower, &netdev_adjacent::list))
        if (!a->ignore)
            update_upper_levels(a->dev);
}

void update_lower_levels(net_device *dev)
{
    dev->lower_level = level_of(dev, &net_device::adj_lower);
    for (netdev_adjacent *a : list_entries(&dev->adj_upper, &netdev_adjacent::list))
        if (!a->ignore)
            update_lower_levels(a->dev);
}

int changeupper(unsigned long event, net_device *dev, net_device *upper, bool master, bool linking,
                void *upper_info, netlink_extack *extack)
{
    netdev_notifier_changeupper_info info = {
        .info = {.dev = dev, .extack = extack}, .upper_dev = upper, .master = master, .linking = linking,
        .upper_info = upper_info};
    return notifier_to_errno(call_netdevice_notifiers_info(event, &info.info));
}

int __netdev_upper_dev_link(net_device *dev, net_device *upper, bool master, void *upper_priv, void *upper_info,
                            netlink_extack *extack)
{
    ASSERT_RTNL();
    if (dev == upper || netdev_has_upper_dev(upper, dev))
        return -EBUSY;
    if (dev->lower_level + upper->upper_level > MAX_NEST_DEV)
        return -EMLINK;
    if (!master) {
        if (netdev_has_upper_dev(dev, upper))
            return -EEXIST;
    } else if (net_device *m = netdev_master_upper_dev_get(dev)) {
        return m == upper ? -EEXIST : -EBUSY;
    }
    int ret = changeupper(NETDEV_PRECHANGEUPPER, dev, upper, master, true, upper_info, extack);
    if (ret)
        return ret;
    ret = adjacent_insert(upper, &dev->adj_upper, upper_priv, master);
    if (ret)
        return ret;
    ret = adjacent_insert(dev, &upper->adj_lower, nullptr, false);
    if (ret) {
        adjacent_remove(dev, upper, &dev->adj_upper);
        return ret;
    }
    ret = changeupper(NETDEV_CHANGEUPPER, dev, upper, master, true, upper_info, extack);
    if (ret) {
        adjacent_remove(upper, dev, &upper->adj_lower);
        adjacent_remove(dev, upper, &dev->adj_upper);
        return ret;
    }
    update_upper_levels(dev);
    update_lower_levels(upper);
    return 0;
}

} // namespace

bool netdev_has_upper_dev(net_device *dev, net_device *upper)
{
    ASSERT_RTNL();
    return upper_in(dev, upper);
}

bool netdev_has_any_upper_dev(net_device *dev)
{
    ASSERT_RTNL();
    return !list_empty(&dev->adj_upper);
}

net_device *netdev_master_upper_dev_get(net_device *dev)
{
    ASSERT_RTNL();
    if (list_empty(&dev->adj_upper))
        return nullptr;
    netdev_adjacent *a = list_first_entry(&dev->adj_upper, &netdev_adjacent::list);
    return a->master ? a->dev : nullptr;
}

net_device *netdev_master_upper_dev_get_rcu(net_device *dev)
{
    netdev_adjacent *a = list_first_entry_or_null(&dev->adj_upper, &netdev_adjacent::list);
    return a && READ_ONCE(a->master) ? a->dev : nullptr;
}

net_device *netdev_lower_get_next(net_device *dev, list_head **iter)
{
    list_head *next = (*iter)->next;
    if (next == &dev->adj_lower)
        return nullptr;
    *iter = next;
    return list_entry(next, &netdev_adjacent::list)->dev;
}

net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_head **iter)
{
    list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->adj_upper)
        return nullptr;
    *iter = next;
    return list_entry(next, &netdev_adjacent::list)->dev;
}

int netdev_upper_dev_link(net_device *dev, net_device *upper, netlink_extack *extack)
{
    return __netdev_upper_dev_link(dev, upper, false, nullptr, nullptr, extack);
}

int netdev_master_upper_dev_link(net_device *dev, net_device *upper, void *upper_priv, void *upper_info,
                                 netlink_extack *extack)
{
    return __netdev_upper_dev_link(dev, upper, true, upper_priv, upper_info, extack);
}

void netdev_upper_dev_unlink(net_device *dev, net_device *upper)
{
    ASSERT_RTNL();
    bool master = netdev_master_upper_dev_get(dev) == upper;
    changeupper(NETDEV_PRECHANGEUPPER, dev, upper, master, false, nullptr, nullptr);
    adjacent_remove(upper, dev, &upper->adj_lower);
    adjacent_remove(dev, upper, &dev->adj_upper);
    changeupper(NETDEV_CHANGEUPPER, dev, upper, master, false, nullptr, nullptr);
    update_upper_levels(dev);
    update_lower_levels(upper);
}

} // namespace vorel
