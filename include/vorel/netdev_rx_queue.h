// Receive-queue management: restarting one receive queue of a device that can stop, reallocate
// and start its queues one by one, binding a memory provider to a queue, leasing a physical
// device's queue to a virtual device, and the checks the netdev family and the channel changes
// make before touching a queue.
#pragma once

#include <vorel/netdevice.h>

namespace vorel {

struct netlink_extack;
struct device;
struct skbuff;

// One queue's configuration, built on demand.
struct rxq_config {
    u32 rx_page_size; // 0: the driver's default
};

// The parameters a memory provider installs in a queue.
struct rxq_provider_params {
    void *mp_priv;
    const rxq_provider_ops *mp_ops;
    u32 rx_page_size;
};

// A memory provider's operations.
struct rxq_provider_ops {
    int (*init)(void *pool);
    void (*destroy)(void *pool);
    int (*nl_fill)(void *mp_priv, skbuff *rsp, netdev_rx_queue *rxq);
    void (*uninstall)(void *mp_priv, netdev_rx_queue *rxq);
    bool unreadable; // its buffers are device memory the processor cannot read
};

// Supported-parameter flags of the queue-management operations.
constexpr u32 QCFG_RX_PAGE_SIZE = 1u << 0;

// The driver's queue-management operations, in slot order.
struct rxq_mgmt_ops {
    size_t ndo_queue_mem_size;
    int (*ndo_queue_mem_alloc)(net_device *dev, rxq_config *qcfg, void *per_queue_mem, int idx);
    void (*ndo_queue_mem_free)(net_device *dev, void *per_queue_mem);
    int (*ndo_queue_start)(net_device *dev, rxq_config *qcfg, void *per_queue_mem, int idx);
    int (*ndo_queue_stop)(net_device *dev, void *per_queue_mem, int idx);
    void (*ndo_default_qcfg)(net_device *dev, int idx, rxq_config *qcfg);
    int (*ndo_validate_qcfg)(net_device *dev, rxq_config *qcfg, netlink_extack *extack);
    device *(*ndo_queue_get_dma_dev)(net_device *dev, int idx, int type);
    int (*ndo_queue_create)(net_device *dev, netlink_extack *extack);
    u32 supported_params;
};

// The device's queue-management operations, or null.
inline const rxq_mgmt_ops *netdev_queue_mgmt_ops(const net_device *dev)
{
    return static_cast<const rxq_mgmt_ops *>(dev->queue_mgmt_ops);
}

// Queue types.
enum netdev_queue_type : int { NETDEV_QUEUE_TYPE_RX = 0, NETDEV_QUEUE_TYPE_TX = 1 };
// Lease directions: from the virtual device's side, from the physical device's side.
enum netif_lease_dir : int { NETIF_VIRT_TO_PHYS = 0, NETIF_PHYS_TO_VIRT = 1 };

// Per-queue statistics a driver reports: 14 receive and 13 transmit counters, each left at
// all-ones when the driver does not count it.
struct netdev_queue_stats_rx {
    u64 counters[14];
};
struct netdev_queue_stats_tx {
    u64 counters[13];
};
struct netdev_stat_ops {
    void (*get_queue_stats_rx)(net_device *dev, int idx, netdev_queue_stats_rx *stats);
    void (*get_queue_stats_tx)(net_device *dev, int idx, netdev_queue_stats_tx *stats);
    void (*get_base_stats)(net_device *dev, netdev_queue_stats_rx *rx, netdev_queue_stats_tx *tx);
};

unsigned int get_netdev_rx_queue_index(netdev_rx_queue *queue);

int netdev_queue_config(net_device *dev, int rxq_idx, rxq_config *qcfg);
int netdev_queue_config_validate(net_device *dev, int rxq_idx, rxq_config *qcfg, netlink_extack *extack);
int netdev_rx_queue_reconfig(net_device *dev, unsigned int rxq_idx, rxq_config *qcfg_old, rxq_config *qcfg_new);
int netdev_rx_queue_restart(net_device *dev, unsigned int rxq_idx);

int netif_mp_open_rxq(net_device *dev, unsigned int rxq_idx, const rxq_provider_params *p, netlink_extack *extack);
void netif_mp_close_rxq(net_device *dev, unsigned int ifq_idx, const rxq_provider_params *old_p);
int __netif_mp_open_rxq(net_device *dev, unsigned int rxq_idx, const rxq_provider_params *p, netlink_extack *extack);
void __netif_mp_close_rxq(net_device *dev, unsigned int ifq_idx, const rxq_provider_params *old_p);

void netdev_rx_queue_lease(netdev_rx_queue *rxq_virt, netdev_rx_queue *rxq_phys);
void netdev_rx_queue_unlease(netdev_rx_queue *rxq_virt, netdev_rx_queue *rxq_phys);
netdev_rx_queue *__netif_get_rx_queue_lease(net_device **dev, unsigned int *rxq_idx, int dir);
bool netif_rxq_is_leased(net_device *dev, unsigned int rxq_idx);
bool netif_is_queue_leasee(const net_device *dev);
bool netif_rxq_has_mp(net_device *dev, unsigned int rxq_idx);
bool netif_rxq_has_unreadable_mp(net_device *dev, unsigned int rxq_idx);

device *netdev_queue_get_dma_dev(net_device *dev, unsigned int idx, int type);

bool netdev_can_create_queue(const net_device *dev, netlink_extack *extack);
bool netdev_can_lease_queue(const net_device *dev, netlink_extack *extack);
bool netdev_queue_busy(net_device *dev, unsigned int idx, int type, netlink_extack *extack);

} // namespace vorel
