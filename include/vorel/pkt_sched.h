// What the device core calls of the queueing layer: attaching and detaching a device's qdiscs,
// queue length and queue count changes, and the transmit watchdog.  All under RTNL.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct net_device;

// "noop" as root and on every queue, and the watchdog timer set up (registration).
void dev_init_scheduler(net_device *dev);
// Every queue's qdisc released, the root back to "noop" (unregistration).
void dev_shutdown(net_device *dev);
// Default qdiscs attached where none is configured; with carrier, made current.
void dev_activate(net_device *dev);
// "noop" made current on every queue of the devices (through unreg_list); waits until no
// packet is in flight, resetting the configured qdiscs when reset_needed.
void dev_deactivate_many(list_head *head, bool reset_needed);
void dev_deactivate(net_device *dev, bool reset_needed);
int dev_qdisc_change_tx_queue_len(net_device *dev);
void dev_qdisc_change_real_num_tx(net_device *dev, unsigned int new_real_tx);
// Arms the transmit watchdog (drivers with a time-out handler).
void netdev_watchdog_up(net_device *dev);
// The device's global transmit lock with every queue frozen, and its release.
void netif_tx_lock(net_device *dev);
void netif_tx_unlock(net_device *dev);
// The latest transmit start over all queues (zeros ignored).
unsigned long dev_trans_start(net_device *dev);

} // namespace vorel
