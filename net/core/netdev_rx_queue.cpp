// Receive-queue management on drivers with queue-management operations: reconfiguring or
// restarting one receive queue while the device stays up, falling back to the old memory when
// the new one does not start; binding and unbinding memory providers; leasing a physical
// device's receive queue to a virtual device (one without a parent); and the checks made before
// a queue is created, leased or handed to a provider.  Every entry runs with the device's
// instance lock held (RTNL for devices without one); crossing to a lease peer takes the peer's
// instance lock after the caller's.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/netdev_rx_queue.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The lock a queue's state needs: the instance lock, or RTNL for devices without one.
void netdev_assert_locked_or_invisible(const net_device *dev)
{
    // Either lock satisfies the check, whichever kind of device it is; the warning needs both to
    // be unlocked, and it prints once at most.
    WARN_ONCE(!mutex_is_locked(&const_cast<net_device *>(dev)->lock) && !rtnl_is_locked(),
              "RTNL: assertion failed at %s (%d)\n", "./include/net/netdev_lock.h", 72);
}

int netdev_nop_validate_qcfg(net_device *, rxq_config *, netlink_extack *) { return 0; }

// Builds a queue's configuration in layers: zeroes, then the driver's defaults, then the page size
// of the bound provider. With a driver default of 4096 and a provider size of 16384 the result is
// 16384; a provider size of 0 leaves 4096 in place.
int __netdev_queue_config(net_device *dev, int rxq_idx, rxq_config *qcfg, netlink_extack *extack, bool validate)
{
    const rxq_mgmt_ops *ops = netdev_queue_mgmt_ops(dev);
    int (*validate_fn)(net_device *, rxq_config *, netlink_extack *) = netdev_nop_validate_qcfg;
    memset(qcfg, 0, sizeof(*qcfg));
    if (ops && ops->ndo_default_qcfg)
        ops->ndo_default_qcfg(dev, rxq_idx, qcfg);
    if (validate && ops && ops->ndo_validate_qcfg)
        validate_fn = ops->ndo_validate_qcfg;
    // The driver's defaults are checked on their own first, so an error here cannot come from the
    // provider's page size. The second call below judges the merged result.
    int err = validate_fn(dev, qcfg, extack);
    if (err)
        return err;
    netdev_rx_queue *rxq = &dev->rx_queues[rxq_idx];
    if (rxq->mp_params.rx_page_size)
        qcfg->rx_page_size = rxq->mp_params.rx_page_size;
    return validate_fn(dev, qcfg, extack);
}

} // namespace

unsigned int get_netdev_rx_queue_index(netdev_rx_queue *queue)
{
    // The index comes from the queue's position in the device's array: a pointer to rx_queues[3]
    // gives 3. A pointer before the array wraps to a huge unsigned value, so the one upper-bound
    // test catches both sides.
    net_device *dev = queue->dev;
    unsigned int index = unsigned(queue - dev->rx_queues);
    BUG_ON(index >= dev->num_rx_queues);
    return index;
}

// With validation off the check is the no-op, so the result is 0 every time and callers here
// ignore it.
int netdev_queue_config(net_device *dev, int rxq_idx, rxq_config *qcfg)
{
    return __netdev_queue_config(dev, rxq_idx, qcfg, nullptr, false);
}

int netdev_queue_config_validate(net_device *dev, int rxq_idx, rxq_config *qcfg, netlink_extack *extack)
{
    return __netdev_queue_config(dev, rxq_idx, qcfg, extack, true);
}

// Swaps a queue's memory in the order allocate, stop, start, free. The new memory is obtained
// before the queue is touched, so an allocation failure leaves a running queue as it was. Both
// configurations must be complete, since the old one is needed to bring the queue back if the new
// start fails.
int netdev_rx_queue_reconfig(net_device *dev, unsigned int rxq_idx, rxq_config *qcfg_old, rxq_config *qcfg_new)
{
    const rxq_mgmt_ops *qops = netdev_queue_mgmt_ops(dev);
    // All four operations are required up front, because the error path depends on them as much as
    // the normal one.
    if (!qops || !qops->ndo_queue_stop || !qops->ndo_queue_mem_free || !qops->ndo_queue_mem_alloc ||
        !qops->ndo_queue_start)
        return -EOPNOTSUPP;
    netdev_assert_locked_or_invisible(dev);

    void *new_mem = kzalloc(qops->ndo_queue_mem_size, GFP_KERNEL);
    if (!new_mem)
        return -ENOMEM;
    void *old_mem = kzalloc(qops->ndo_queue_mem_size, GFP_KERNEL);
    int err;
    if (!old_mem) {
        err = -ENOMEM;
        goto err_free_new_mem;
    }
    err = qops->ndo_queue_mem_alloc(dev, qcfg_new, new_mem, int(rxq_idx));
    if (err)
        goto err_free_old_mem;

    // On a device that is down there is nothing to stop. The allocation above then serves only to
    // show that the new configuration can get its memory, and it is released again.
    if (netif_running(dev)) {
        // The stop call receives old_mem, which is what a later restart or free of the old queue
        // works from. If the stop fails, the jump skips the restart.
        err = qops->ndo_queue_stop(dev, old_mem, int(rxq_idx));
        if (err)
            goto err_free_new_queue_mem;
        err = qops->ndo_queue_start(dev, qcfg_new, new_mem, int(rxq_idx));
        if (err)
            goto err_start_queue;
        // The stopped memory is no longer used.
        qops->ndo_queue_mem_free(dev, old_mem);
    } else {
        // The new configuration applies at the next start.
        qops->ndo_queue_mem_free(dev, new_mem);
    }
    kfree(old_mem);
    kfree(new_mem);
    return 0;

// The labels undo the steps in reverse and fall through, so a failed start runs all of them. The
// error from the first failure is returned even when the old queue comes back.
err_start_queue:
    // The old memory was stopped, not freed: the queue goes back to it.
    if (qops->ndo_queue_start(dev, qcfg_old, old_mem, int(rxq_idx)))
        pr_warn("Failed to restart old queue in error path. RX queue %d may be unhealthy.\n", int(rxq_idx));
err_free_new_queue_mem:
    qops->ndo_queue_mem_free(dev, new_mem);
err_free_old_mem:
    kfree(old_mem);
err_free_new_mem:
    kfree(new_mem);
    return err;
}

// Passes one configuration as both old and new, so the queue gets fresh memory with unchanged
// settings, including the page size of a bound provider.
int netdev_rx_queue_restart(net_device *dev, unsigned int rxq_idx)
{
    rxq_config qcfg;
    netdev_queue_config(dev, int(rxq_idx), &qcfg);
    return netdev_rx_queue_reconfig(dev, rxq_idx, &qcfg, &qcfg);
}

// ---- leases --------------------------------------------------------------------------------------

void netdev_rx_queue_lease(netdev_rx_queue *rxq_virt, netdev_rx_queue *rxq_phys)
{
    // The reference keeps the physical device alive for as long as the virtual queue points at it;
    // netdev_rx_queue_unlease drops it.
    dev_hold(rxq_phys->dev);
    // Both directions are set, so either side can find its peer. The lease readers below load
    // these pointers with READ_ONCE.
    WRITE_ONCE(rxq_virt->lease, rxq_phys);
    WRITE_ONCE(rxq_phys->lease, rxq_virt);
}

// The provider goes first, then the two pointers, then the device reference. The caller must
// already hold the physical device's lock, as closing the provider reconfigures its queue and
// nothing here takes that lock.
void netdev_rx_queue_unlease(netdev_rx_queue *rxq_virt, netdev_rx_queue *rxq_phys)
{
    net_device *phys = rxq_phys->dev;
    if (rxq_phys->mp_params.mp_ops) {
        // The provider was bound through the lease: it leaves with it.
        rxq_provider_params p = {rxq_phys->mp_params.mp_priv, rxq_phys->mp_params.mp_ops,
                                 rxq_phys->mp_params.rx_page_size};
        // The parameters were copied because the close below zeroes the queue's own set and
        // compares it with the copy beforehand.
        if (p.mp_ops->uninstall)
            p.mp_ops->uninstall(p.mp_priv, rxq_phys);
        __netif_mp_close_rxq(phys, get_netdev_rx_queue_index(rxq_phys), &p);
    }
    WRITE_ONCE(rxq_virt->lease, nullptr);
    WRITE_ONCE(rxq_phys->lease, nullptr);
    // This comes last because the physical device may go away once the reference is dropped, and
    // rxq_phys lies in its queue array.
    netdev_put(phys);
}

// A device without a parent is virtual.
static bool netif_is_virtual(const net_device *dev) { return !dev->dev.parent; }

// Follows a lease in the direction given and rewrites the device and index in place. If queue 1 of
// a virtual device leases physical queue 5, a virtual-to-physical call returns the physical queue
// and sets the index to 5. An unleased queue is returned itself with both arguments untouched. The
// index is not range-checked, so callers do that first.
netdev_rx_queue *__netif_get_rx_queue_lease(net_device **dev, unsigned int *rxq_idx, int dir)
{
    net_device *orig_dev = *dev;
    netdev_rx_queue *rxq = &orig_dev->rx_queues[*rxq_idx];
    netdev_rx_queue *peer = READ_ONCE(rxq->lease);
    if (!peer)
        return rxq;
    if (dir == NETIF_VIRT_TO_PHYS && netif_is_virtual(orig_dev)) {
    } else if (dir == NETIF_PHYS_TO_VIRT && !netif_is_virtual(orig_dev)) {
    } else {
        // The queue is leased but the caller started from the wrong end. The device and index keep
        // their values.
        return nullptr;
    }
    *dev = peer->dev;
    *rxq_idx = get_netdev_rx_queue_index(peer);
    return peer;
}

// True on both ends of a lease, since each queue points to the other. An index at or beyond the
// real queue count gives false instead of an error.
bool netif_rxq_is_leased(net_device *dev, unsigned int rxq_idx)
{
    if (rxq_idx >= dev->real_num_rx_queues)
        return false;
    return READ_ONCE(dev->rx_queues[rxq_idx].lease) != nullptr;
}

// Looks at the virtual end only; a physical device that has lent out queues gives false.
bool netif_is_queue_leasee(const net_device *dev)
{
    if (!netif_is_virtual(dev))
        return false;
    for (unsigned int i = 0; i < dev->real_num_rx_queues; i++)
        if (READ_ONCE(dev->rx_queues[i].lease))
            return true;
    return false;
}

// Looks at this device's own queue and does not follow a lease. A provider opened through a
// virtual device is recorded on the physical queue, so the virtual one reports false.
bool netif_rxq_has_mp(net_device *dev, unsigned int rxq_idx)
{
    if (rxq_idx >= dev->real_num_rx_queues)
        return false;
    return dev->rx_queues[rxq_idx].mp_params.mp_ops != nullptr;
}

bool netif_rxq_has_unreadable_mp(net_device *dev, unsigned int rxq_idx)
{
    if (rxq_idx >= dev->real_num_rx_queues)
        return false;
    const rxq_provider_ops *ops = dev->rx_queues[rxq_idx].mp_params.mp_ops;
    return ops && ops->unreadable;
}

// ---- memory providers ----------------------------------------------------------------------------

int __netif_mp_open_rxq(net_device *dev, unsigned int rxq_idx, const rxq_provider_params *p, netlink_extack *extack)
{
    const rxq_mgmt_ops *qops = netdev_queue_mgmt_ops(dev);
    if (!qops)
        return -EOPNOTSUPP;
    if (dev->hds_config != 2) {
        nl_set_err_msg(extack, "tcp-data-split is disabled");
        return -EINVAL;
    }
    if (dev->hds_thresh) {
        nl_set_err_msg(extack, "hds-thresh is not zero");
        return -EINVAL;
    }
    if (dev->xdp_prog) {
        nl_set_err_msg(extack, "unable to custom memory provider to device with XDP program attached");
        return -EEXIST;
    }
    // A page size of 0 means the provider asks for none, so the driver needs no support for it.
    if (p->rx_page_size && !(qops->supported_params & QCFG_RX_PAGE_SIZE)) {
        nl_set_err_msg(extack, "device does not support: rx_page_size");
        return -EOPNOTSUPP;
    }
    netdev_rx_queue *rxq = &dev->rx_queues[rxq_idx];
    if (rxq->mp_params.mp_ops) {
        nl_set_err_msg(extack, "designated queue already memory provider bound");
        return -EEXIST;
    }
    rxq_config qcfg[2];
    // The old configuration must be read before the parameters are stored, because building it
    // picks up the provider's page size. Reading it later would make both entries equal and lose
    // the settings to fall back to.
    netdev_queue_config(dev, int(rxq_idx), &qcfg[0]);
    rxq->mp_params.mp_priv = p->mp_priv;
    rxq->mp_params.mp_ops = p->mp_ops;
    rxq->mp_params.rx_page_size = p->rx_page_size;
    int ret = netdev_queue_config_validate(dev, int(rxq_idx), &qcfg[1], extack);
    if (!ret)
        ret = netdev_rx_queue_reconfig(dev, rxq_idx, &qcfg[0], &qcfg[1]);
    // Clearing everything restores the earlier state, as the queue was found to have no provider
    // above.
    if (ret)
        memset(&rxq->mp_params, 0, sizeof(rxq->mp_params));
    return ret;
}

// Entered with the lock of the given device held. A leased queue is accepted only through its
// virtual end, and the provider is then installed on the physical queue behind it.
int netif_mp_open_rxq(net_device *dev, unsigned int rxq_idx, const rxq_provider_params *p, netlink_extack *extack)
{
    if (!netdev_need_ops_lock(dev))
        return -EOPNOTSUPP;
    if (rxq_idx >= dev->real_num_rx_queues) {
        nl_set_err_msg(extack, "rx queue index out of range");
        return -ERANGE;
    }
    net_device *orig_dev = dev;
    if (netif_rxq_is_leased(dev, rxq_idx)) {
        if (!netif_is_virtual(dev)) {
            nl_set_err_msg(extack, "rx queue leased to a virtual netdev");
            return -EBUSY;
        }
        // This rewrites dev and rxq_idx to the physical queue, which is why the original device
        // was saved.
        if (!__netif_get_rx_queue_lease(&dev, &rxq_idx, NETIF_VIRT_TO_PHYS))
            return -EBUSY;
        if (netif_is_virtual(dev)) {
            nl_set_err_msg(extack, "rx queue belongs to a virtual netdev");
            return -EOPNOTSUPP;
        }
    }
    // Without a lease the caller's lock already covers the queue, and taking it again would
    // deadlock.
    if (dev == orig_dev)
        return __netif_mp_open_rxq(dev, rxq_idx, p, extack);
    netdev_lock(dev);
    int ret = __netif_mp_open_rxq(dev, rxq_idx, p, extack);
    netdev_unlock(dev);
    return ret;
}

// Takes a provider off a queue and moves the queue back to the driver's default settings. old_p
// must name the provider that is bound, by operations and private pointer; its page size is not
// compared.
void __netif_mp_close_rxq(net_device *dev, unsigned int ifq_idx, const rxq_provider_params *old_p)
{
    netdev_rx_queue *rxq = &dev->rx_queues[ifq_idx];
    // A device past registration may already have let its provider go.
    if (dev->reg_state > NETREG_REGISTERED && !rxq->mp_params.mp_ops)
        return;
    if (WARN_ON_ONCE(rxq->mp_params.mp_ops != old_p->mp_ops || rxq->mp_params.mp_priv != old_p->mp_priv))
        return;
    rxq_config qcfg[2];
    // The mirror of opening: the first entry still has the provider's page size, the second is
    // built after the wipe and has the default.
    netdev_queue_config(dev, int(ifq_idx), &qcfg[0]);
    memset(&rxq->mp_params, 0, sizeof(rxq->mp_params));
    netdev_queue_config(dev, int(ifq_idx), &qcfg[1]);
    // The provider stays unbound whatever this returns, so a failure is only logged, and a device
    // that is down is not reported at all.
    int err = netdev_rx_queue_reconfig(dev, ifq_idx, &qcfg[0], &qcfg[1]);
    if (err && err != -ENETDOWN)
        pr_warn("%s: closing the memory provider of rx queue %u failed: %d\n", dev->name, ifq_idx, err);
}

void netif_mp_close_rxq(net_device *dev, unsigned int ifq_idx, const rxq_provider_params *old_p)
{
    if (WARN_ON_ONCE(ifq_idx >= dev->real_num_rx_queues))
        return;
    net_device *orig_dev = dev;
    if (netif_rxq_is_leased(dev, ifq_idx)) {
        // Closing must start from the virtual end, like opening. A leased physical queue given
        // directly triggers the warning and is left alone; netdev_rx_queue_unlease calls the inner
        // function for that case.
        if (WARN_ON_ONCE(!__netif_get_rx_queue_lease(&dev, &ifq_idx, NETIF_VIRT_TO_PHYS)))
            return;
    }
    if (dev == orig_dev) {
        __netif_mp_close_rxq(dev, ifq_idx, old_p);
        return;
    }
    netdev_lock(dev);
    __netif_mp_close_rxq(dev, ifq_idx, old_p);
    netdev_unlock(dev);
}

// ---- DMA devices and checks ----------------------------------------------------------------------

static device *__netdev_queue_get_dma_dev(net_device *dev, unsigned int idx, int type)
{
    const rxq_mgmt_ops *queue_ops = netdev_queue_mgmt_ops(dev);
    device *dma_dev;
    // The driver's answer is final when it has this operation: a null from it does not fall back
    // to the parent.
    if (queue_ops && queue_ops->ndo_queue_get_dma_dev)
        dma_dev = queue_ops->ndo_queue_get_dma_dev(dev, int(idx), type);
    else
        dma_dev = dev->dev.parent;
    // A device whose stream_mask is 0 is treated as having no DMA device.
    return dma_dev && dma_dev->stream_mask ? dma_dev : nullptr;
}

device *netdev_queue_get_dma_dev(net_device *dev, unsigned int idx, int type)
{
    netdev_assert_locked_or_invisible(dev);
    // Only receive queues follow a lease; for other types the device's own answer is used. A
    // physical queue that is leased out yields null, so its DMA device is obtained through the
    // virtual end.
    if (type == NETDEV_QUEUE_TYPE_RX && netif_rxq_is_leased(dev, idx)) {
        if (!netif_is_virtual(dev))
            return nullptr;
        net_device *phys = dev;
        unsigned int phys_idx = idx;
        if (!__netif_get_rx_queue_lease(&phys, &phys_idx, NETIF_VIRT_TO_PHYS))
            return nullptr;
        netdev_lock(phys);
        device *dma_dev = __netdev_queue_get_dma_dev(phys, phys_idx, type);
        netdev_unlock(phys);
        return dma_dev;
    }
    return __netdev_queue_get_dma_dev(dev, idx, type);
}

bool netdev_can_create_queue(const net_device *dev, netlink_extack *extack)
{
    if (dev->dev.parent) {
        nl_set_err_msg(extack, "Device is not a virtual device");
        return false;
    }
    const rxq_mgmt_ops *ops = netdev_queue_mgmt_ops(dev);
    if (!ops || !ops->ndo_queue_create) {
        nl_set_err_msg(extack, "Device does not support queue creation");
        return false;
    }
    // Both directions need a queue: one receive queue and no transmit queue is refused.
    if (dev->real_num_rx_queues < 1 || dev->real_num_tx_queues < 1) {
        nl_set_err_msg(extack, "Device must have at least one real queue");
        return false;
    }
    return true;
}

// The counterpart of the check above: the device that lends a queue must have a parent, be present
// and offer queue management operations.
bool netdev_can_lease_queue(const net_device *dev, netlink_extack *extack)
{
    if (!dev->dev.parent) {
        nl_set_err_msg(extack, "Lease device is a virtual device");
        return false;
    }
    if (!netif_device_present(dev)) {
        nl_set_err_msg(extack, "Lease device has been removed from the system");
        return false;
    }
    if (!netdev_queue_mgmt_ops(dev)) {
        nl_set_err_msg(extack, "Lease device does not support queue management operations");
        return false;
    }
    return true;
}

bool netdev_queue_busy(net_device *dev, unsigned int idx, int type, netlink_extack *extack)
{
    if (type != NETDEV_QUEUE_TYPE_RX)
        return false;
    // The lease is tested first, so a leased queue that also has a provider is reported as leased.
    // An index out of range counts as not busy, because both helpers return false for it.
    if (netif_rxq_is_leased(dev, idx)) {
        nl_set_err_msg(extack, "Device queue in use due to queue leasing");
        return true;
    }
    if (netif_rxq_has_mp(dev, idx)) {
        nl_set_err_msg(extack, "Device queue in use by memory provider");
        return true;
    }
    return false;
}

} // namespace vorel
