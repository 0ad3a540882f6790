// fw_devlink: the dependencies firmware nodes declare (recorded by each provider's add_links
// as firmware-node links) become device links as soon as both ends are devices.  Consumers
// whose devices do not exist yet get proxy links from their nearest ancestor's device;
// dependency cycles are found and relaxed; suppliers that will never get a driver stop
// holding their consumers back.  The firmware-node links and the node flags used here are
// guarded by fwnode_link_mutex, taken before the device-links write lock.
#include "base.h"

#include <vorel/device_link.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/init.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

static void __fwnode_link_del(fwnode_link *link)
{
    list_del(&link->s_hook);
    list_del(&link->c_hook);
    kfree(link);
}

static void __fwnode_link_cycle(fwnode_link *link) { link->flags |= FWLINK_FLAG_CYCLE; }

static void fwnode_links_purge_suppliers(fwnode_handle *fwnode)
{
    mutex_lock(&fwnode_link_mutex);
    for (auto *link : list_entries_safe(&fwnode->suppliers, &fwnode_link::c_hook))
        __fwnode_link_del(link);
    mutex_unlock(&fwnode_link_mutex);
}

static void fwnode_links_purge_consumers(fwnode_handle *fwnode)
{
    mutex_lock(&fwnode_link_mutex);
    for (auto *link : list_entries_safe(&fwnode->consumers, &fwnode_link::s_hook))
        __fwnode_link_del(link);
    mutex_unlock(&fwnode_link_mutex);
}

void fwnode_links_purge(fwnode_handle *fwnode)
{
    fwnode_links_purge_suppliers(fwnode);
    fwnode_links_purge_consumers(fwnode);
}

void fw_devlink_purge_absent_suppliers(fwnode_handle *fwnode)
{
    // Nodes that became devices keep their links.
    if (fwnode->dev)
        return;
    fwnode->flags |= FWNODE_FLAG_NOT_DEVICE;
    fwnode_links_purge_consumers(fwnode);
    fwnode_handle *child = nullptr;
    while ((child = fwnode_get_next_available_child_node(fwnode, child)))
        fw_devlink_purge_absent_suppliers(child);
}

static void __fwnode_links_move_consumers(fwnode_handle *from, fwnode_handle *to)
{
    for (auto *link : list_entries_safe(&from->consumers, &fwnode_link::s_hook)) {
        __fwnode_link_add(link->consumer, to, link->flags);
        __fwnode_link_del(link);
    }
}

// A child node that did not become a device on a bus is part of the bound device: its
// consumers depend on that device.
static void __fw_devlink_pickup_dangling_consumers(fwnode_handle *fwnode, fwnode_handle *new_sup)
{
    if (fwnode->dev && fwnode->dev->bus)
        return;
    fwnode->flags |= FWNODE_FLAG_NOT_DEVICE;
    __fwnode_links_move_consumers(fwnode, new_sup);
    fwnode_handle *child = nullptr;
    while ((child = fwnode_get_next_available_child_node(fwnode, child)))
        __fw_devlink_pickup_dangling_consumers(child, new_sup);
}

// The first supplier that still holds the node's probe back.
static fwnode_handle *fwnode_links_check_suppliers(fwnode_handle *fwnode)
{
    if (!fwnode || fw_devlink_is_permissive())
        return nullptr;
    for (auto *link : list_entries(&fwnode->suppliers, &fwnode_link::c_hook))
        if (!(link->flags & (FWLINK_FLAG_CYCLE | FWLINK_FLAG_IGNORE)))
            return link->supplier;
    return nullptr;
}

fwnode_handle *fw_devlink_pending_supplier(device *dev)
{
    return fwnode_links_check_suppliers(dev->fwnode);
}

bool fw_devlink_waits(device *dev)
{
    return fw_devlink_flags && !fw_devlink_is_permissive() && dev->fwnode;
}

// Nodes and their devices.

static device *get_dev_from_fwnode(fwnode_handle *fwnode) { return get_device(fwnode->dev); }

static device *fwnode_get_next_parent_dev(const fwnode_handle *fwnode)
{
    for (fwnode_handle *parent = fwnode_get_parent(fwnode); parent; parent = fwnode_get_next_parent(parent)) {
        if (device *dev = get_dev_from_fwnode(parent)) {
            fwnode_handle_put(parent);
            return dev;
        }
    }
    return nullptr;
}

static bool fwnode_is_ancestor_of(const fwnode_handle *ancestor, const fwnode_handle *child)
{
    if (!fwnode_valid(ancestor))
        return false;
    for (fwnode_handle *parent = fwnode_get_parent(child); parent; parent = fwnode_get_next_parent(parent)) {
        if (parent == ancestor) {
            fwnode_handle_put(parent);
            return true;
        }
    }
    return false;
}

// Set up by a driver-less user, and no driver bound to it: it will never probe.
static bool fwnode_init_without_drv(fwnode_handle *fwnode)
{
    if (!(fwnode->flags & FWNODE_FLAG_INITIALIZED))
        return false;
    device *dev = get_dev_from_fwnode(fwnode);
    bool ret = !dev || dev->links.status == DL_DEV_NO_DRIVER;
    put_device(dev);
    return ret;
}

static bool fwnode_ancestor_init_without_drv(fwnode_handle *fwnode)
{
    for (fwnode_handle *parent = fwnode_get_parent(fwnode); parent; parent = fwnode_get_next_parent(parent)) {
        if (fwnode_init_without_drv(parent)) {
            fwnode_handle_put(parent);
            return true;
        }
    }
    return false;
}

// Relaxing: an inferred link stops ordering probing and only delays sync_state.
void fw_devlink_relax_link(device_link *link)
{
    if (!(link->flags & DL_FLAG_INFERRED))
        return;
    if (device_link_flag_is_sync_state_only(link->flags))
        return;
    link->flags = DL_FLAG_MANAGED | FW_DEVLINK_FLAGS_PERMISSIVE;
    dev_dbg(link->consumer, "Relaxing link with %s\n", dev_name(link->supplier));
}

void fw_devlink_unblock_consumers(device *dev)
{
    if (!fw_devlink_flags || fw_devlink_is_permissive())
        return;
    device_links_write_lock();
    for (auto *link : list_entries(&dev->links.consumers, &device_link::s_node))
        fw_devlink_relax_link(link);
    device_links_write_unlock();
}

// Cycles: does sup_handle (through its suppliers, its parent or its device's suppliers)
// depend on con_handle?  Every link on a cycle found is marked and relaxed.  Called under
// the firmware-link mutex and the device-links write lock.
static bool __fw_devlink_relax_cycles(fwnode_handle *con_handle, fwnode_handle *sup_handle)
{
    if (sup_handle->flags & FWNODE_FLAG_VISITED)
        return false;
    sup_handle->flags |= FWNODE_FLAG_VISITED;

    bool ret = false;
    device *sup_dev = nullptr, *con_dev = nullptr, *par_dev = nullptr;
    if (sup_handle == con_handle) {
        ret = true;
        goto out;
    }
    sup_dev = get_dev_from_fwnode(sup_handle);
    con_dev = get_dev_from_fwnode(con_handle);
    // A bound supplier cannot be waiting for a consumer that has not started binding.
    if (sup_dev && sup_dev->links.status == DL_DEV_DRIVER_BOUND && con_dev &&
        con_dev->links.status == DL_DEV_NO_DRIVER)
        goto out;

    for (auto *link : list_entries(&sup_handle->suppliers, &fwnode_link::c_hook)) {
        if (link->flags & FWLINK_FLAG_IGNORE)
            continue;
        if (__fw_devlink_relax_cycles(con_handle, link->supplier)) {
            __fwnode_link_cycle(link);
            ret = true;
        }
    }

    par_dev = sup_dev ? get_device(sup_dev->parent) : fwnode_get_next_parent_dev(sup_handle);
    if (par_dev && par_dev->fwnode && __fw_devlink_relax_cycles(con_handle, par_dev->fwnode))
        ret = true;

    if (sup_dev) {
        for (auto *dev_link : list_entries(&sup_dev->links.suppliers, &device_link::c_node)) {
            if (device_link_flag_is_sync_state_only(dev_link->flags) && !(dev_link->flags & DL_FLAG_CYCLE))
                continue;
            if (dev_link->supplier->fwnode && __fw_devlink_relax_cycles(con_handle, dev_link->supplier->fwnode)) {
                fw_devlink_relax_link(dev_link);
                dev_link->flags |= DL_FLAG_CYCLE;
                ret = true;
            }
        }
    }
out:
    sup_handle->flags &= u8(~FWNODE_FLAG_VISITED);
    put_device(sup_dev);
    put_device(con_dev);
    put_device(par_dev);
    return ret;
}

// One device link for one firmware link: 0, -EAGAIN (try again when the supplier's device
// is added) or -EINVAL (it never will be).
static int fw_devlink_create_devlink(device *con, fwnode_handle *sup_handle, fwnode_link *link)
{
    if (link->flags & FWLINK_FLAG_IGNORE)
        return 0;
    // A supplier that needs its children bound cannot be waited for by a descendant.
    if ((sup_handle->flags & FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD) && fwnode_is_ancestor_of(sup_handle, con->fwnode))
        return -EINVAL;

    device_links_write_lock();
    if (__fw_devlink_relax_cycles(link->consumer, sup_handle)) {
        __fwnode_link_cycle(link);
        pr_info("%pfwf: Fixed dependency cycle(s) with %pfwf\n", link->consumer, sup_handle);
    }
    device_links_write_unlock();

    u32 flags;
    if (con->fwnode == link->consumer)
        flags = (link->flags & FWLINK_FLAG_CYCLE) ? FW_DEVLINK_FLAGS_PERMISSIVE | DL_FLAG_CYCLE : fw_devlink_flags;
    else
        flags = FW_DEVLINK_FLAGS_PERMISSIVE;

    int ret = 0;
    device *sup_dev = (sup_handle->flags & FWNODE_FLAG_NOT_DEVICE) ? fwnode_get_next_parent_dev(sup_handle)
                                                                   : get_dev_from_fwnode(sup_handle);
    if (sup_dev) {
        if (sup_dev->links.status == DL_DEV_NO_DRIVER && (sup_handle->flags & FWNODE_FLAG_INITIALIZED)) {
            ret = -EINVAL;
        } else if (con != sup_dev && !device_link_add(con, sup_dev, flags)) {
            dev_err(con, "Failed to create device link (0x%x) with supplier %s for %pfwf\n", flags,
                    dev_name(sup_dev), link->consumer);
            ret = -EINVAL;
        }
        put_device(sup_dev);
        return ret;
    }
    if (fwnode_init_without_drv(sup_handle) || fwnode_ancestor_init_without_drv(sup_handle))
        return -EINVAL;
    return -EAGAIN;
}

static void __fw_devlink_link_to_consumers(device *dev)
{
    fwnode_handle *fwnode = dev->fwnode;
    for (auto *link : list_entries_safe(&fwnode->consumers, &fwnode_link::s_hook)) {
        bool own_link = true;
        device *con_dev = get_dev_from_fwnode(link->consumer);
        if (!con_dev) {
            // A proxy: the consumer's nearest ancestor with a device, unless that device is
            // an ancestor of this one (it could never wait for its own descendant).
            con_dev = fwnode_get_next_parent_dev(link->consumer);
            if (con_dev && fwnode_is_ancestor_of(con_dev->fwnode, fwnode)) {
                put_device(con_dev);
                con_dev = nullptr;
            } else {
                own_link = false;
            }
        }
        if (!con_dev)
            continue;
        int ret = fw_devlink_create_devlink(con_dev, fwnode, link);
        put_device(con_dev);
        if (!own_link || ret == -EAGAIN)
            continue;
        __fwnode_link_del(link);
    }
}

static void __fw_devlink_link_to_suppliers(device *dev, fwnode_handle *fwnode)
{
    bool own_link = dev->fwnode == fwnode;
    for (auto *link : list_entries_safe(&fwnode->suppliers, &fwnode_link::c_hook)) {
        int ret = fw_devlink_create_devlink(dev, link->supplier, link);
        if (!own_link || ret == -EAGAIN)
            continue;
        __fwnode_link_del(link);
    }
    // The children's suppliers are the device's too, until the children become devices.
    fwnode_handle *child = nullptr;
    while ((child = fwnode_get_next_available_child_node(fwnode, child)))
        __fw_devlink_link_to_suppliers(dev, child);
}

static void fw_devlink_parse_fwtree(fwnode_handle *fwnode)
{
    if (!(fwnode->flags & FWNODE_FLAG_LINKS_ADDED)) {
        if (fwnode_has_op(fwnode, &fwnode_operations::add_links))
            fwnode->ops->add_links(fwnode);
        fwnode->flags |= FWNODE_FLAG_LINKS_ADDED;
    }
    fwnode_handle *child = nullptr;
    while ((child = fwnode_get_next_available_child_node(fwnode, child)))
        fw_devlink_parse_fwtree(child);
}

void fw_devlink_link_device(device *dev)
{
    fwnode_handle *fwnode = dev->fwnode;
    if (!fw_devlink_flags || !fwnode_valid(fwnode))
        return;
    fw_devlink_parse_fwtree(fwnode);
    mutex_lock(&fwnode_link_mutex);
    __fw_devlink_link_to_consumers(dev);
    __fw_devlink_link_to_suppliers(dev, fwnode);
    mutex_unlock(&fwnode_link_mutex);
}

void fw_devlink_driver_bound(device *dev)
{
    if (!dev->fwnode || dev->fwnode->dev != dev)
        return;
    fwnode_links_purge_suppliers(dev->fwnode);
    mutex_lock(&fwnode_link_mutex);
    fwnode_handle *child = nullptr;
    while ((child = fwnode_get_next_available_child_node(dev->fwnode, child)))
        __fw_devlink_pickup_dangling_consumers(child, dev->fwnode);
    __fw_devlink_link_to_consumers(dev);
    mutex_unlock(&fwnode_link_mutex);
}

// For the network boot configuration when it finds no network device: devices that matched a
// driver probe now even when some inferred suppliers have none.
void wait_for_init_devices_probe()
{
    if (!fw_devlink_flags || fw_devlink_is_permissive())
        return;
    wait_for_device_probe();
    pr_info("Trying to probe devices needed for running init ...\n");
    fw_devlink_best_effort = true;
    driver_deferred_probe_trigger();
    wait_for_device_probe();
    fw_devlink_best_effort = false;
}

} // namespace vorel
