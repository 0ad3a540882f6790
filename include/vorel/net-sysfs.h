// Network devices in sysfs: the "net" class, tagged by network namespace, with each device's
// attribute directory, its statistics and its "queues" directory of receive and transmit queue
// objects.
#pragma once

#include <vorel/device.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct net_device;
struct device_node;
struct namespace_common;

// The class of network devices ("net").
extern const device_class net_class;
// The network namespace type of the kobject namespaces.
extern const kobj_ns_type_ops net_ns_type_operations;

// Registers the namespace type and the class (start-up).
int netdev_kobject_init();
int netdev_register_kobject(net_device *dev);
void netdev_unregister_kobject(net_device *dev);
// The queue objects after a change of the active count from old_num to new_num: 0 or an error.
int net_rx_queue_update_kobjects(net_device *dev, unsigned int old_num, unsigned int new_num);
int netdev_queue_update_kobjects(net_device *dev, unsigned int old_num, unsigned int new_num);
// After a namespace move: the queue objects' directories follow the device into its namespace.
void netdev_queues_change_ns(net_device *ndev);
// The sysfs ownership after a move from net_old to net_new: 0 or an error.
int netdev_change_owner(net_device *ndev, const net *net_old, const net *net_new);
// The device whose own or ancestor's device-tree node is np, with a reference, or null.
net_device *of_find_net_device_by_node(device_node *np);
int netdev_class_create_file_ns(const class_attribute *class_attr, const namespace_common *ns);
void netdev_class_remove_file_ns(const class_attribute *class_attr, const namespace_common *ns);


} // namespace vorel
