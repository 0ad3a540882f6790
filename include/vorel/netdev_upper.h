// Upper and lower device links beyond the basic ones of netdevice.h: the queries, iterators and
// walks over the stack, the two-phase move of a device from one upper device to another, the
// lower-state and bonding announcements and the sysfs mirror of the links.
#pragma once

#include <vorel/netdevice.h>

namespace vorel {

struct netdev_nested_priv;

// The information of NETDEV_CHANGELOWERSTATE and NETDEV_BONDING_INFO.
struct netdev_notifier_changelowerstate_info {
    netdev_notifier_info info;
    void *lower_state_info;
};
// The bonding record: slave and bond status, 40 bytes.
struct netdev_bonding_info {
    u8 data[40];
};
static_assert(sizeof(netdev_bonding_info) == 40);
struct netdev_notifier_bonding_info {
    netdev_notifier_info info;
    netdev_bonding_info bonding_info;
};

// The callback of a walk: a non-zero result stops the walk and is returned by it.
using netdev_walk_fn = int (*)(net_device *dev, netdev_nested_priv *priv);
struct netdev_nested_priv {
    u8 flags;
    void *data;
};

int __netdev_upper_dev_link(net_device *dev, net_device *upper_dev, bool master, void *upper_priv,
                            void *upper_info, netdev_nested_priv *priv, netlink_extack *extack);
void __netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev, netdev_nested_priv *priv);

int netdev_adjacent_change_prepare(net_device *old_dev, net_device *new_dev, net_device *dev,
                                   netlink_extack *extack);
void netdev_adjacent_change_commit(net_device *old_dev, net_device *new_dev, net_device *dev);
void netdev_adjacent_change_abort(net_device *old_dev, net_device *new_dev, net_device *dev);

// Whether upper is above dev, skipping hidden links.
bool __netdev_has_upper_dev(net_device *dev, net_device *upper_dev);
bool netdev_has_upper_dev_all_rcu(net_device *dev, net_device *upper_dev);

net_device *netdev_next_upper_dev_rcu(net_device *dev, list_head **iter);
net_device *netdev_next_lower_dev_rcu(net_device *dev, list_head **iter);
void *netdev_lower_get_next_private(net_device *dev, list_head **iter);
void *netdev_lower_get_next_private_rcu(net_device *dev, list_head **iter);
void *netdev_lower_get_first_private_rcu(net_device *dev);
void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev);
void *netdev_adjacent_get_private(list_head *adj_list);

int netdev_walk_all_upper_dev_rcu(net_device *dev, netdev_walk_fn fn, netdev_nested_priv *priv);
int __netdev_walk_all_upper_dev(net_device *dev, netdev_walk_fn fn, netdev_nested_priv *priv);
int netdev_walk_all_lower_dev(net_device *dev, netdev_walk_fn fn, netdev_nested_priv *priv);
int netdev_walk_all_lower_dev_rcu(net_device *dev, netdev_walk_fn fn, netdev_nested_priv *priv);

net_device *netdev_sk_get_lowest_dev(net_device *dev, sock *sk);

void netdev_lower_state_changed(net_device *lower_dev, void *lower_state_info);
void netdev_bonding_info_change(net_device *dev, netdev_bonding_info *bonding_info);

// The sysfs mirror: one link in dev's directory for adj_dev, named after the list it is on.
int netdev_adjacent_sysfs_add(net_device *dev, net_device *adj_dev, list_head *dev_list);
void netdev_adjacent_sysfs_del(net_device *dev, const char *name, list_head *dev_list);
// After dev was renamed from oldname: the links naming it in its neighbours' directories.
void netdev_adjacent_rename_links(net_device *dev, char *oldname);
// Before and after a namespace move: the links between dev and its neighbours there.
void netdev_adjacent_del_links(net_device *dev);
void netdev_adjacent_add_links(net_device *dev);

} // namespace vorel
