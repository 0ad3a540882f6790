// Bus types: registration and removal of buses with their /sys/bus/<name> tree and control
// files, the bus side of adding and removing devices and drivers, the bus notifier events,
// iteration and search over a bus's devices and drivers, subsystem interfaces, and the
// "system" and "virtual" subsystem roots.  Everything the core keeps about a bus lives in its
// private record, found by looking the public record up among the registered buses.
#include "base.h"

#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Ties devices, drivers and interfaces to a bus record through counted references. Calls that take
// a public bus_type look the record up with bus_to_subsys and drop it with subsys_put, while
// adding a device, driver or interface keeps the lookup's reference until the matching removal,
// which therefore puts twice. A device joins the bus's klist before it is probed, and a driver
// joins before it is attached, so whichever arrives second can find the first. The control files
// written by users lead into the same binding calls. buses_init has to run first, because it
// creates the kset that lookups search.
kset *bus_kset;
static kset *system_kset;

// Lookup.

subsys_private *bus_to_subsys(const bus_type *bus)
{
    // Before buses_init there is no kset to search, so each bus counts as unregistered.
    if (!bus || !bus_kset)
        return nullptr;
    subsys_private *sp = nullptr;
    // The lock keeps the record on the list until subsys_get has pinned it. Buses are compared by
    // address, not by name, so callers must pass the same object they registered.
    spin_lock(&bus_kset->members_lock);
    for (kobject *kobj : list_entries(&bus_kset->members, &kobject::kset_links)) {
        subsys_private *s = to_subsys_private(kobj);
        if (s->bus == bus) {
            sp = subsys_get(s);
            break;
        }
    }
    spin_unlock(&bus_kset->members_lock);
    return sp;
}

bool bus_is_registered(const bus_type *bus)
{
    subsys_private *sp = bus_to_subsys(bus);
    subsys_put(sp);
    // Only tests the pointer for null; the record itself must not be read after the put.
    return sp;
}

kset *bus_get_kset(const bus_type *bus)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    kset *k = &sp->subsys;
    // The kset goes back without a reference, so it stays valid only while the bus remains
    // registered.
    subsys_put(sp);
    return k;
}

device *bus_get_dev_root(const bus_type *bus)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    // Taken before the record is let go. This reference belongs to the caller, who must put it.
    device *dev_root = get_device(sp->dev_root);
    subsys_put(sp);
    return dev_root;
}

// The bus kobject kind: attribute files call the bus attribute with the bus.

static ssize_t bus_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    auto *bus_attr = container_of(attr, bus_attribute, attr);
    subsys_private *sp = to_subsys_private(kobj);
    // An attribute without a show function reads as -EIO, and one without a store function fails
    // the same way on writing.
    return bus_attr->show ? bus_attr->show(sp->bus, buf) : -EIO;
}

static ssize_t bus_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
    auto *bus_attr = container_of(attr, bus_attribute, attr);
    subsys_private *sp = to_subsys_private(kobj);
    return bus_attr->store ? bus_attr->store(sp->bus, buf, count) : -EIO;
}

static const sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store};

// Runs when the last reference to the record goes, which can be well after bus_unregister if a
// device or driver still holds one.
static void bus_release(kobject *kobj) { kfree(to_subsys_private(kobj)); }

static const kobj_type bus_ktype = {.release = bus_release, .sysfs_ops = &bus_sysfs_ops};

// Lets events through for the bus kobjects alone; the "devices" and "drivers" directories below a
// bus have a different ktype and stay silent.
static int bus_uevent_filter(const kobject *kobj) { return kobj->ktype == &bus_ktype; }
static const kset_uevent_ops bus_uevent_ops = {.filter = bus_uevent_filter};

// The driver kobject kind.

static ssize_t drv_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    auto *drv_attr = container_of(attr, driver_attribute, attr);
    return drv_attr->show ? drv_attr->show(to_driver(kobj)->driver, buf) : -EIO;
}

static ssize_t drv_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
    auto *drv_attr = container_of(attr, driver_attribute, attr);
    return drv_attr->store ? drv_attr->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

static const sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store};

// The record is freed here and nowhere else, so error paths in bus_add_driver must put the kobject
// rather than call kfree.
static void driver_release(kobject *kobj) { kfree(to_driver(kobj)); }

static const kobj_type driver_ktype = {.release = driver_release, .sysfs_ops = &driver_sysfs_ops};

int bus_create_file(const bus_type *bus, bus_attribute *attr)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int error = sysfs_create_file(&sp->subsys.kobj, &attr->attr);
    subsys_put(sp);
    return error;
}

void bus_remove_file(const bus_type *bus, bus_attribute *attr)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return;
    sysfs_remove_file(&sp->subsys.kobj, &attr->attr);
    subsys_put(sp);
}

// Control files of a driver: bind and unbind by device name.

static ssize_t unbind_store(device_driver *drv, const char *buf, size_t count)
{
    const bus_type *bus = drv->bus;
    int err = -ENODEV;
    device *dev = bus_find_device_by_name(bus, nullptr, buf);
    // The device must be bound to this very driver. Naming a device of the same bus that is bound
    // elsewhere, or not bound, gives -ENODEV.
    if (dev && dev->driver == drv) {
        device_driver_detach(dev);
        // Returning the full count tells the writer that all of its input was consumed.
        err = int(count);
    }
    put_device(dev);
    return err;
}
// Mode 0200 makes the file writable by its owner only, hence the null show function.
static driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

static ssize_t bind_store(device_driver *drv, const char *buf, size_t count)
{
    const bus_type *bus = drv->bus;
    int err = -ENODEV;
    device *dev = bus_find_device_by_name(bus, nullptr, buf);
    // Asking for a driver by name does not bypass matching: a device the driver does not match
    // gives -ENODEV, while a failed attach passes its own error on.
    if (dev && driver_match_device(drv, dev)) {
        err = device_driver_attach(drv, dev);
        if (!err)
            err = int(count);
    }
    put_device(dev);
    return err;
}
static driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};

static ssize_t drv_uevent_store(device_driver *drv, const char *buf, size_t count)
{
    int rc = kobject_synth_uevent(&drv->p->kobj, buf, count);
    return rc ? rc : ssize_t(count);
}
static driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, drv_uevent_store};

// Control files of a bus.

static ssize_t drivers_autoprobe_show(const bus_type *bus, char *buf)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int ret = sysfs_emit(buf, "%d\n", sp->drivers_autoprobe);
    subsys_put(sp);
    return ret;
}

static ssize_t drivers_autoprobe_store(const bus_type *bus, const char *buf, size_t count)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    // Only the first character counts: "0" and "01" switch automatic probing off, while "1", "n"
    // and an empty write switch it on. bus_add_driver reads the flag to decide whether to attach
    // at once.
    sp->drivers_autoprobe = count == 0 || buf[0] != '0';
    subsys_put(sp);
    return ssize_t(count);
}
static bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
                                                   drivers_autoprobe_store};

static int bus_rescan_devices_helper(device *dev, void *)
{
    int ret = 0;
    // A device that already has a driver is left alone and counts as success.
    if (!dev->driver) {
        // Some buses need the parent held while a child is probed. The same condition guards the
        // unlock below, so the two must stay in step.
        if (dev->parent && dev->bus->need_parent_lock)
            device_lock(dev->parent);
        ret = device_attach(dev);
        if (dev->parent && dev->bus->need_parent_lock)
            device_unlock(dev->parent);
    }
    // A positive result from device_attach becomes 0, because a nonzero return would end the
    // bus_for_each_dev walk in bus_rescan_devices. So 1 and 0 both give 0, and -ENOMEM stays
    // -ENOMEM.
    return ret < 0 ? ret : 0;
}

static ssize_t drivers_probe_store(const bus_type *bus, const char *buf, size_t count)
{
    int err = -EINVAL;
    device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (!dev)
        return -ENODEV;
    // Finding no matching driver is not an error here, so the write then succeeds with the device
    // still unbound.
    if (bus_rescan_devices_helper(dev, nullptr) == 0)
        err = int(count);
    put_device(dev);
    return err;
}
static bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

static ssize_t bus_uevent_store(const bus_type *bus, const char *buf, size_t count)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int ret = kobject_synth_uevent(&sp->subsys.kobj, buf, count);
    subsys_put(sp);
    return ret ? ret : ssize_t(count);
}
static bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};

// The per-device override file of buses that support it.

static ssize_t driver_override_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    int ret = __device_set_driver_override(dev, buf, count);
    return ret ? ret : ssize_t(count);
}

static ssize_t driver_override_show(device *dev, device_attribute *, char *buf)
{
    // Held across the formatting so the name cannot be replaced and freed while it is being
    // printed.
    spin_lock(&dev->driver_override.lock);
    ssize_t len = sysfs_emit(buf, "%s\n", dev->driver_override.name);
    spin_unlock(&dev->driver_override.lock);
    return len;
}
static device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                    driver_override_store};
static sysfs_attribute *driver_override_attrs[] = {&dev_attr_driver_override.attr, nullptr};
static const attribute_group driver_override_group = {.attrs = driver_override_attrs};
// Null-terminated, as device_add_groups expects. bus_add_device and bus_remove_device use it only
// for buses that set driver_override.
const attribute_group *driver_override_groups[] = {&driver_override_group, nullptr};

// Devices.

static device *next_device(klist_iter *i) { return klist_next_device(i, to_device_private_bus); }

int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data))
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    klist_iter i;
    // With a start device the walk begins at the one after it. A null start, or one without a
    // private part, means from the head of the list.
    klist_iter_init_node(&sp->klist_devices, &i, start && start->private_part ? &start->private_part->knode_bus : nullptr);
    int error = 0;
    device *dev;
    // error is tested before the next step, so the device on which fn returned nonzero is the last
    // one visited.
    while (!error && (dev = next_device(&i)))
        error = fn(dev, data);
    klist_iter_exit(&i);
    subsys_put(sp);
    return error;
}

device *bus_find_device(const bus_type *bus, device *start, const void *data, int (*match)(device *dev, const void *data))
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&sp->klist_devices, &i, start && start->private_part ? &start->private_part->knode_bus : nullptr);
    // Ends the iterator as well and returns the device with its own reference, which the caller
    // must put.
    device *dev = klist_find_device(&i, to_device_private_bus, data, match);
    subsys_put(sp);
    return dev;
}

device *bus_find_device_reverse(const bus_type *bus, device *start, const void *data,
                                int (*match)(device *dev, const void *data))
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&sp->klist_devices, &i, start && start->private_part ? &start->private_part->knode_bus : nullptr);
    device *dev = nullptr;
    // Steps towards the head: from the node before start, or from the tail when no start is given.
    for (klist_node *n; (n = klist_prev(&i));) {
        device *d = to_device_private_bus(n)->dev;
        if (match(d, data)) {
            // The reference must be taken while the iterator still holds the node; after
            // klist_iter_exit nothing here would keep the device alive.
            dev = get_device(d);
            break;
        }
    }
    klist_iter_exit(&i);
    subsys_put(sp);
    return dev;
}

static device_driver *next_driver(klist_iter *i)
{
    klist_node *n = klist_next(i);
    // The driver klist is set up without get and put hooks, so standing on a node does not by
    // itself take a reference on the driver's kobject.
    return n ? container_of(n, driver_private, knode_bus)->driver : nullptr;
}

int bus_for_each_drv(const bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *, void *))
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&sp->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
    int error = 0;
    device_driver *drv;
    // The iterator steps once more after an error, but fn is not called for that driver.
    while ((drv = next_driver(&i)) && !error)
        error = fn(drv, data);
    klist_iter_exit(&i);
    subsys_put(sp);
    return error;
}

int bus_add_device(device *dev)
{
    // A device without a bus has nothing to set up here, and that counts as success.
    if (!dev->bus)
        return 0;
    subsys_private *sp = bus_to_subsys(dev->bus);
    if (!sp) {
        pr_err("%s: cannot add device '%s' to unregistered bus '%s'\n", "bus_add_device", dev_name(dev),
               dev->bus->name);
        return -EINVAL;
    }
    // The reference of the lookup is kept until the device leaves the bus.
    int error = device_add_groups(dev, sp->bus->dev_groups);
    if (error)
        goto out_put;
    if (dev->bus->driver_override) {
        error = device_add_groups(dev, driver_override_groups);
        if (error)
            goto out_groups;
    }
    // Gives the device its entry in the bus's "devices" directory; the "subsystem" link below
    // points the other way, from device to bus.
    error = sysfs_create_link(&sp->bus_devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_override;
    error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    // Done last, so a walk over the bus meets the device only when its groups and links exist. The
    // klist's get hook takes a reference on the device.
    klist_add_tail(&dev->private_part->knode_bus, &sp->klist_devices);
    return 0;

// The labels undo the steps in reverse, each falling into the next. If the "subsystem" link fails,
// the bus link, the override group and the bus's groups go, then the kept reference.
out_subsys:
    sysfs_remove_link(&sp->bus_devices_kset->kobj, dev_name(dev));
out_override:
    if (dev->bus->driver_override)
        device_remove_groups(dev, driver_override_groups);
out_groups:
    device_remove_groups(dev, sp->bus->dev_groups);
out_put:
    subsys_put(sp);
    return error;
}

void bus_probe_device(device *dev)
{
    // A device with no bus yields a null record too, so callers need not check first.
    subsys_private *sp = bus_to_subsys(dev->bus);
    if (!sp)
        return;
    // Interfaces are told after the driver search, so add_dev may find the device already bound.
    device_initial_probe(dev);
    // Keeps the interface list steady during the calls. An add_dev callback therefore must not
    // register or unregister an interface on the same bus, as it would wait on this mutex.
    mutex_lock(&sp->mtx);
    for (auto *sif : list_entries(&sp->interfaces, &subsys_interface::node))
        if (sif->add_dev)
            sif->add_dev(dev, sif);
    mutex_unlock(&sp->mtx);
    subsys_put(sp);
}

void bus_remove_device(device *dev)
{
    const bus_type *bus = dev->bus;
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return;
    // Interfaces hear of the removal first, while the links are in place and the driver has not
    // yet been released.
    mutex_lock(&sp->mtx);
    for (auto *sif : list_entries(&sp->interfaces, &subsys_interface::node))
        if (sif->remove_dev)
            sif->remove_dev(dev, sif);
    mutex_unlock(&sp->mtx);

    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&sp->bus_devices_kset->kobj, dev_name(dev));
    if (dev->bus->driver_override)
        device_remove_groups(dev, driver_override_groups);
    device_remove_groups(dev, dev->bus->dev_groups);
    // The node may not be on the list, and klist_del must only run on an attached node.
    if (klist_node_attached(&dev->private_part->knode_bus))
        klist_del(&dev->private_part->knode_bus);
    // Comes after the device has left the bus's list, so a walk started by a new driver no longer
    // reaches it.
    device_release_driver(dev);
    // The lookup's reference and the one kept since the device joined.
    subsys_put(sp);
    subsys_put(sp);
}

// Drivers.

static int add_bind_files(device_driver *drv)
{
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        // Both files exist or neither does; a lone unbind file is taken away again.
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

static void remove_bind_files(device_driver *drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

int bus_add_driver(device_driver *drv)
{
    subsys_private *sp = bus_to_subsys(drv->bus);
    if (!sp)
        return -EINVAL;

    auto *priv = static_cast<driver_private *>(kzalloc(sizeof(driver_private), GFP_KERNEL));
    int error;
    if (!priv) {
        error = -ENOMEM;
        goto out_put_bus;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    // Set before the kobject is added and before attaching, since code reached from there, such as
    // drv_uevent_store, goes through drv->p.
    drv->p = priv;
    priv->kobj.kset = sp->bus_drivers_kset;
    // Even when this fails the kobject has been initialised and owns the record, so the cleanup is
    // a kobject_put that ends in driver_release.
    error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_unregister;

    // Must precede driver_attach: a device added in the meantime then finds the driver on the
    // list, and one added before is found by the attach.
    klist_add_tail(&priv->knode_bus, &sp->klist_drivers);
    if (sp->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error)
            goto out_del_list;
    }
    error = module_add_driver(drv->owner, drv);
    if (error) {
        pr_err("%s: failed to create module links for %s\n", "bus_add_driver", drv->name);
        goto out_detach;
    }

    // Failures from here on are only logged. The driver is already listed and may have bound
    // devices, so a missing control file does not undo the registration, and the function still
    // returns 0.
    error = driver_create_file(drv, &driver_attr_uevent);
    if (error)
        pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    error = driver_add_groups(drv, sp->bus->drv_groups);
    if (error)
        pr_err("%s: driver_add_groups(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->suppress_bind_attrs) {
        error = add_bind_files(drv);
        if (error)
            pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    }
    // The lookup's reference is kept until the driver leaves the bus.
    return 0;

// Falls through in reverse order of setup: unbind devices, leave the bus's list, drop the record,
// then the bus reference. A failed attach enters one label lower.
out_detach:
    driver_detach(drv);
out_del_list:
    klist_del(&priv->knode_bus);
out_unregister:
    kobject_put(&priv->kobj);
    // The kobject's release freed the record.
    drv->p = nullptr;
out_put_bus:
    subsys_put(sp);
    return error;
}

void bus_remove_driver(device_driver *drv)
{
    subsys_private *sp = bus_to_subsys(drv->bus);
    if (!sp)
        return;
    // The same flag decided whether the files were created, so it must not change while the driver
    // is registered.
    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    driver_remove_groups(drv, sp->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    // Unlike klist_del, this waits until no walk still stands on the node. Only then are the
    // devices detached, so a bus walk can no longer offer this driver to a device being unbound.
    klist_remove(&drv->p->knode_bus);
    driver_detach(drv);
    module_remove_driver(drv);
    kobject_put(&drv->p->kobj);
    // The lookup's reference and the one kept since the driver joined.
    subsys_put(sp);
    subsys_put(sp);
}

device_driver *driver_find(const char *name, const bus_type *bus)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    // Returns the kobject with a reference, which keeps the record readable until the put below.
    kobject *k = kset_find_obj(sp->bus_drivers_kset, name);
    subsys_put(sp);
    if (!k)
        return nullptr;
    driver_private *priv = to_driver(k);
    // Dropping the reference here means the caller must keep the driver registered itself.
    kobject_put(k);
    return priv->driver;
}

// Stops at the first device whose attach fails, so later devices are then not tried.
int bus_rescan_devices(const bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

int device_reprobe(device *dev)
{
    // Detaching first is what makes the helper act, as it skips bound devices. The search may well
    // end with the same driver.
    if (dev->driver)
        device_driver_detach(dev);
    return bus_rescan_devices_helper(dev, nullptr);
}

// Notifiers.

int bus_register_notifier(const bus_type *bus, notifier_block *nb)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int retval = blocking_notifier_chain_register(&sp->bus_notifier, nb);
    subsys_put(sp);
    return retval;
}

int bus_unregister_notifier(const bus_type *bus, notifier_block *nb)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int retval = blocking_notifier_chain_unregister(&sp->bus_notifier, nb);
    subsys_put(sp);
    return retval;
}

void bus_notify(device *dev, bus_notifier_event value)
{
    subsys_private *sp = bus_to_subsys(dev->bus);
    if (!sp)
        return;
    // A blocking chain: listeners may sleep, so callers must be in a context that allows it.
    blocking_notifier_call_chain(&sp->bus_notifier, value, dev);
    subsys_put(sp);
}

// Registration.

int bus_register(const bus_type *bus)
{
    auto *priv = static_cast<subsys_private *>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    priv->bus = bus;
    __init_rwsem(&priv->bus_notifier.rwsem, "&(&priv->bus_notifier)->rwsem", nullptr);
    priv->bus_notifier.head = nullptr;

    kobject *bus_kobj = &priv->subsys.kobj;
    int retval = kobject_set_name(bus_kobj, "%s", bus->name);
    // The kset is not registered yet, so the record can still be freed directly.
    if (retval) {
        kfree(priv);
        return retval;
    }
    // Membership in bus_kset is what makes the bus findable; bus_create_file below relies on it,
    // as it looks the record up again.
    bus_kobj->kset = bus_kset;
    bus_kobj->ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;

    retval = kset_register(&priv->subsys);
    if (retval) {
        // A refused kset frees its name; the record is still the caller's.
        kfree(priv);
        return retval;
    }

    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;
    priv->bus_devices_kset = kset_create_and_add("devices", nullptr, bus_kobj);
    if (!priv->bus_devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->bus_drivers_kset = kset_create_and_add("drivers", nullptr, bus_kobj);
    if (!priv->bus_drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    INIT_LIST_HEAD(&priv->interfaces);
    mutex_init(&priv->mtx);
    // Each node on the device list holds a reference on its device, so a walk can use the device
    // even while it is being removed.
    klist_init(
        &priv->klist_devices, [](klist_node *n) { get_device(to_device_private_bus(n)->dev); },
        [](klist_node *n) { put_device(to_device_private_bus(n)->dev); });
    klist_init(&priv->klist_drivers, nullptr, nullptr);

    // These files come after the lists and the mutex are set up, because a write to drivers_probe
    // walks the device list straight away.
    retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval)
        goto bus_autoprobe_fail;
    retval = sysfs_create_groups(bus_kobj, bus->bus_groups);
    if (retval)
        goto bus_groups_fail;
    return 0;

// Each label removes what was set up before the failing step, newest first. If creating "drivers"
// fails, for example, only "devices", the uevent file and the kset itself are taken down.
bus_groups_fail:
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
    bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
    kset_unregister(priv->bus_drivers_kset);
bus_drivers_fail:
    kset_unregister(priv->bus_devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    // Drops the last reference, and bus_release then frees the record, so priv must not be used or
    // freed again.
    kset_unregister(&priv->subsys);
    return retval;
}

void bus_unregister(const bus_type *bus)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return;
    // Only subsystems registered through subsys_register have a root device. It goes first, while
    // the bus record is still complete.
    if (sp->dev_root)
        device_unregister(sp->dev_root);
    kobject *bus_kobj = &sp->subsys.kobj;
    sysfs_remove_groups(bus_kobj, bus->bus_groups);
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
    bus_remove_file(bus, &bus_attr_uevent);
    kset_unregister(sp->bus_drivers_kset);
    kset_unregister(sp->bus_devices_kset);
    // Drops the registration's reference, and the next line the lookup's. The record outlives both
    // if a device, driver or interface still holds its own.
    kset_unregister(&sp->subsys);
    subsys_put(sp);
}

// Device iteration with a type filter.

void subsys_dev_iter_init(subsys_dev_iter *iter, const bus_type *subsys, device *start, const device_type *type)
{
    subsys_private *sp = bus_to_subsys(subsys);
    if (!sp) {
        // The zeroed list pointer marks an empty walk: subsys_dev_iter_next then returns null at
        // once and subsys_dev_iter_exit does nothing.
        memset(iter, 0, sizeof(*iter));
        return;
    }
    klist_iter_init_node(&sp->klist_devices, &iter->ki, start && start->private_part ? &start->private_part->knode_bus : nullptr);
    iter->type = type;
    // The bus stays registered while its devices are walked; the klist keeps the record.
    subsys_put(sp);
}

device *subsys_dev_iter_next(subsys_dev_iter *iter)
{
    if (!iter->ki.list)
        return nullptr;
    for (;;) {
        klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        device *dev = to_device_private_bus(knode)->dev;
        // A null type accepts each device. The result has no reference of its own; the iterator
        // holds it until the next step or the exit, so a caller keeping it longer must take one.
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void subsys_dev_iter_exit(subsys_dev_iter *iter)
{
    if (iter->ki.list)
        klist_iter_exit(&iter->ki);
}

void bus_sort_breadthfirst(const bus_type *bus, int (*compare)(const device *a, const device *b))
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return;
    LIST_HEAD(sorted_devices);
    // compare runs under this spinlock and so must not sleep.
    spin_lock(&sp->klist_devices.lock);
    while (!list_empty(&sp->klist_devices.nodes)) {
        klist_node *n = list_first_entry(&sp->klist_devices.nodes, &klist_node::links);
        device *a = to_device_private_bus(n)->dev;
        list_head *pos = &sorted_devices;
        for (klist_node *m : list_entries(&sorted_devices, &klist_node::links)) {
            // An insertion sort: the device goes in front of the first sorted one it does not
            // exceed. Devices ranked 2, 1, 3 build up as 2, then 1 2, then 1 2 3. Equal devices
            // end in reverse order, since the later one is put in front.
            if (compare(a, to_device_private_bus(m)->dev) <= 0) {
                pos = &m->links;
                break;
            }
        }
        // Inserts before pos. If no sorted device stopped the search, pos is the list head itself,
        // which means the end.
        list_move_tail(&n->links, pos);
    }
    // The old list is empty by now, so this puts the whole sorted run back; the nodes only moved
    // and their references are unchanged.
    list_splice(&sorted_devices, &sp->klist_devices.nodes);
    spin_unlock(&sp->klist_devices.lock);
    subsys_put(sp);
}

// Subsystem interfaces.

int subsys_interface_register(subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return -ENODEV;
    subsys_private *sp = bus_to_subsys(sif->subsys);
    if (!sp)
        return -EINVAL;
    // The lookup's reference is kept while the interface is registered.
    mutex_lock(&sp->mtx);
    // Devices already on the bus are reported below under the same lock, and later ones by
    // bus_probe_device. Since the lock is held, add_dev must not call back into interface
    // registration on this bus.
    list_add_tail(&sif->node, &sp->interfaces);
    if (sif->add_dev) {
        subsys_dev_iter iter;
        subsys_dev_iter_init(&iter, sif->subsys, nullptr, nullptr);
        while (device *dev = subsys_dev_iter_next(&iter))
            sif->add_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&sp->mtx);
    return 0;
}

void subsys_interface_unregister(subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return;
    subsys_private *sp = bus_to_subsys(sif->subsys);
    if (!sp)
        return;
    mutex_lock(&sp->mtx);
    // Off the list before the callbacks, and under the mutex, so bus_remove_device cannot call
    // this interface at the same time.
    list_del_init(&sif->node);
    if (sif->remove_dev) {
        subsys_dev_iter iter;
        subsys_dev_iter_init(&iter, sif->subsys, nullptr, nullptr);
        while (device *dev = subsys_dev_iter_next(&iter))
            sif->remove_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&sp->mtx);
    // One put is for this lookup, the other for the reference kept since
    // subsys_interface_register.
    subsys_put(sp);
    subsys_put(sp);
}

// Subsystem roots.

static void system_root_device_release(device *dev) { kfree(dev); }

static int subsys_register(const bus_type *subsys, const attribute_group **groups, kobject *parent_of_root)
{
    int err = bus_register(subsys);
    if (err < 0)
        return err;
    subsys_private *sp = bus_to_subsys(subsys);
    device *dev;
    if (!sp) {
        err = -EINVAL;
        goto err_sp;
    }
    dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev) {
        err = -ENOMEM;
        goto err_dev;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (err < 0) {
        // Freed directly because the device has not been through device_register yet; afterwards
        // only put_device may dispose of it.
        kfree(dev);
        goto err_dev;
    }
    dev->kobj.parent = parent_of_root;
    dev->groups = groups;
    dev->release = system_root_device_release;
    err = device_register(dev);
    if (err < 0)
        goto err_dev_reg;
    // Set only on success, so the bus_unregister on the error path does not unregister a root
    // device that was never added.
    sp->dev_root = dev;
    subsys_put(sp);
    return 0;

err_dev_reg:
    // Ends in the release function, which frees dev, so the labels below must not free it again.
    put_device(dev);
err_dev:
    subsys_put(sp);
err_sp:
    bus_unregister(subsys);
    return err;
}

int subsys_system_register(const bus_type *subsys, const attribute_group **groups)
{
    // Needs buses_init to have succeeded, as the root device is placed under system_kset.
    return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(const bus_type *subsys, const attribute_group **groups)
{
    kobject *virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir)
        return -ENOMEM;
    return subsys_register(subsys, groups, virtual_dir);
}

int buses_init()
{
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset)
        return -ENOMEM;
    // Placed below devices_kset, which must therefore exist before this function runs.
    system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
    if (!system_kset) {
        kset_unregister(bus_kset);
        // Cleared so that bus_to_subsys sees no kset and returns null instead of searching a freed
        // one.
        bus_kset = nullptr;
        pr_err("%s: failed to create and add kset 'bus'\n", "buses_init");
        return -ENOMEM;
    }
    return 0;
}

} // namespace vorel
