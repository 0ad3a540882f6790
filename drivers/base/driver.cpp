// Drivers: public registration of a driver on its bus (/sys/bus/<bus>/drivers/<name>), its
// attribute files and groups, the walks over its bound devices, the override string of buses
// that keep their own, and the links between a driver and its module's /sys/module directory.
#include "base.h"

#include <vorel/errno.h>
#include <vorel/kasprintf.h>
#include <vorel/module.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Registers drivers on their buses and keeps the sysfs entries that go with them. Registration
// refuses an unregistered bus or a taken name, adds the driver to the bus, then creates its
// attribute groups and announces it; unregistration undoes the groups and the bus entry in reverse
// order. The walks and the sysfs helpers work through drv->p, the driver's private part. The
// module functions keep a pair of links, one in the driver's directory and one in the module's,
// and both directions build the link name with the same helper so that removal finds what was
// added.
static device *next_device(klist_iter *i) { return klist_next_device(i, to_device_private_driver); }

// Calls fn on the bound devices until one call returns nonzero, and returns that value; an empty
// list gives 0. The walk begins after start, or at the head if start is null or has no private
// part.
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *, void *))
{
    if (!drv)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i,
                         start && start->private_part ? &start->private_part->knode_driver : nullptr);
    int error = 0;
    device *dev;
    while (!error && (dev = next_device(&i)))
        error = fn(dev, data);
    // Needed because an early stop leaves the iterator holding its current list node.
    klist_iter_exit(&i);
    return error;
}

device *driver_find_device(device_driver *drv, device *start, const void *data,
                           int (*match)(device *dev, const void *data))
{
    if (!drv || !drv->p)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i,
                         start && start->private_part ? &start->private_part->knode_driver : nullptr);
    return klist_find_device(&i, to_device_private_driver, data, match);
}

// Parsing comes first, so a rejected string leaves the old override in place. The pointer is
// swapped under the device lock and the old string freed only afterwards, so code that reads the
// override under that lock never sees freed memory.
int driver_set_override(device *dev, const char **override, const char *s, size_t len)
{
    if (!override)
        return -EINVAL;
    char *new_name;
    int ret = driver_override_parse(s, len, &new_name);
    if (ret)
        return ret;
    device_lock(dev);
    const char *old = *override;
    *override = new_name;
    device_unlock(dev);
    kfree(old);
    return 0;
}

int driver_create_file(device_driver *drv, const driver_attribute *attr)
{
    return drv ? sysfs_create_file(&drv->p->kobj, &attr->attr) : -EINVAL;
}

void driver_remove_file(device_driver *drv, const driver_attribute *attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(device_driver *drv, const attribute_group **groups)
{
    return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(device_driver *drv, const attribute_group **groups)
{
    sysfs_remove_groups(&drv->p->kobj, groups);
}

int driver_register(device_driver *drv)
{
    if (!bus_is_registered(drv->bus)) {
        pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
               drv->name, drv->bus ? drv->bus->name : "");
        return -EINVAL;
    }
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);

    if (driver_find(drv->name, drv->bus)) {
        pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        // Takes the driver off the bus again, so a failed registration leaves no half-set-up
        // driver there.
        bus_remove_driver(drv);
        return ret;
    }
    // Sent after the groups exist, so user space reacting to the event finds those attribute
    // files.
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    deferred_probe_extend_timeout();
    return ret;
}

void driver_unregister(device_driver *drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
}

// Module links.

static DEFINE_MUTEX(drivers_dir_mutex);

// A driver "foo" on bus "pci" gives "pci:foo", which keeps drivers of the same name on different
// buses apart. The caller frees the string; null means no memory.
static char *make_driver_name(const device_driver *drv)
{
    return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

// The mutex makes check and creation one step, so drivers of one module added at once share a
// single directory. After a failed creation the pointer stays null and the next call tries again.
static kobject *module_create_drivers_dir(module_kobject *mk)
{
    mutex_lock(&drivers_dir_mutex);
    if (mk && !mk->drivers_dir)
        mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
    kobject *dir = mk ? mk->drivers_dir : nullptr;
    mutex_unlock(&drivers_dir_mutex);
    return dir;
}

int module_add_driver(module *mod, device_driver *drv)
{
    if (!drv)
        return 0;
    module_kobject *mk = nullptr;
    if (mod) {
        mk = &mod->mkobj;
    } else if (drv->mod_name) {
        mk = lookup_or_create_module_kobject(drv->mod_name);
        if (mk) {
            // The directory of built-in code stays for the life of the system.
            kobject_put(&mk->kobj);
            // Remembered because such a driver may have no owner module through which removal
            // could find this object.
            drv->p->module_kobj = mk;
        }
    }
    // With neither a module nor a module name there is nothing to link to, which counts as
    // success.
    if (!mk)
        return 0;

    int ret = sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
    if (ret)
        return ret;
    char *driver_name = make_driver_name(drv);
    if (!driver_name) {
        ret = -ENOMEM;
        goto out_remove_kobj;
    }
    {
        kobject *dir = module_create_drivers_dir(mk);
        if (!dir) {
            ret = -EINVAL;
            goto out_free_driver_name;
        }
        ret = sysfs_create_link(dir, &drv->p->kobj, driver_name);
        if (ret)
            goto out_free_driver_name;
    }
    kfree(driver_name);
    return 0;

// The labels fall through, undoing the steps in reverse: free the name, then drop the "module"
// link.
out_free_driver_name:
    kfree(driver_name);
out_remove_kobj:
    sysfs_remove_link(&drv->p->kobj, "module");
    return ret;
}

void module_remove_driver(device_driver *drv)
{
    if (!drv)
        return;
    sysfs_remove_link(&drv->p->kobj, "module");
    module_kobject *mk = drv->owner ? &drv->owner->mkobj : drv->p->module_kobj;
    if (mk && mk->drivers_dir) {
        char *driver_name = make_driver_name(drv);
        if (driver_name) {
            sysfs_remove_link(mk->drivers_dir, driver_name);
            kfree(driver_name);
        }
    }
}

} // namespace vorel
