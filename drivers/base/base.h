// The driver core's private records: what it keeps about a registered bus or class, a
// registered driver and an added device, and the calls between its files.
#pragma once

#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/klist.h>
#include <vorel/kobject.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/notifier.h>

namespace vorel {

struct module_kobject;

// One per registered bus or class.
struct subsys_private {
    kset subsys;
    kset *bus_devices_kset;
    list_head interfaces;
    mutex mtx;
    kset *bus_drivers_kset;
    klist klist_devices;
    klist klist_drivers;
    blocking_notifier_head bus_notifier;
    unsigned int drivers_autoprobe : 1;
    const bus_type *bus;
    device *dev_root;
    kset glue_dirs;
    const device_class *class_;
};

inline subsys_private *to_subsys_private(kobject *obj) { return container_of(obj, subsys_private, subsys.kobj); }

struct driver_private {
    kobject kobj;
    klist klist_devices;
    klist_node knode_bus;
    module_kobject *module_kobj;
    device_driver *driver;
};

inline driver_private *to_driver(kobject *obj) { return container_of(obj, driver_private, kobj); }

struct device_private {
    klist klist_children;
    klist_node knode_parent;
    klist_node knode_driver;
    klist_node knode_bus;
    klist_node knode_class;
    list_head deferred_probe;
    const device_driver *async_driver;
    char *deferred_probe_reason;
    device *dev;
    u8 dead : 1;
};

inline device_private *to_device_private_parent(klist_node *n) { return container_of(n, device_private, knode_parent); }
inline device_private *to_device_private_driver(klist_node *n) { return container_of(n, device_private, knode_driver); }
inline device_private *to_device_private_bus(klist_node *n) { return container_of(n, device_private, knode_bus); }
inline device_private *to_device_private_class(klist_node *n) { return container_of(n, device_private, knode_class); }

// The device of each node of a klist walk, through the private part that holds the node.
inline device *klist_next_device(klist_iter *i, device_private *(*to_private)(klist_node *))
{
    klist_node *n = klist_next(i);
    return n ? to_private(n)->dev : nullptr;
}

// The first device of the walk that match accepts, with a new reference; ends the walk.
inline device *klist_find_device(klist_iter *i, device_private *(*to_private)(klist_node *), const void *data,
                                 int (*match)(device *dev, const void *data))
{
    device *dev;
    while ((dev = klist_next_device(i, to_private)))
        if (match(dev, data)) {
            get_device(dev);
            break;
        }
    klist_iter_exit(i);
    return dev;
}

// Lookups of the private records (each with a reference, dropped with subsys_put).
subsys_private *bus_to_subsys(const bus_type *bus);
subsys_private *class_to_subsys(const device_class *cls);
inline subsys_private *subsys_get(subsys_private *sp)
{
    if (sp)
        kset_get(&sp->subsys);
    return sp;
}
inline void subsys_put(subsys_private *sp)
{
    if (sp)
        kset_put(&sp->subsys);
}

// Bus side of devices and drivers.
int bus_add_device(device *dev);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);
int bus_add_driver(device_driver *drv);
void bus_remove_driver(device_driver *drv);
extern kset *bus_kset;

// Binding.
void driver_deferred_probe_del(device *dev);
// The end-of-boot pass over the deferred devices, a late initcall.
int deferred_probe_initcall();
void device_release_driver_internal(device *dev, const device_driver *drv, device *parent);
bool driver_allows_async_probing(const device_driver *drv);
extern const attribute_group *driver_override_groups[];
// The override rules: -EINVAL for a null text or a length above 4094, else the text before
// its first newline as a new string (null when that is empty), or -ENOMEM.
int driver_override_parse(const char *s, size_t len, char **name);

// Where a device's directory goes (a glue directory of its class, its parent's, its bus root's),
// and the removal of a glue directory left empty.
kobject *get_device_parent(device *dev, device *parent);
void cleanup_glue_dir(device *dev, kobject *glue_dir);

// Device links, driven by binding (core_links.cpp).
int device_links_check_suppliers(device *dev);
void device_links_force_bind(device *dev);
void device_links_driver_bound(device *dev);
void device_links_no_driver(device *dev);
void device_links_driver_cleanup(device *dev);
bool device_links_busy(device *dev);
void device_links_unbind_consumers(device *dev);
void device_links_purge(device *dev);
bool device_link_flag_is_sync_state_only(u32 flags);
void device_links_flush_sync_list(list_head *list, device *dont_lock_dev);
int device_add_waiting_for_supplier(device *dev);
void device_remove_waiting_for_supplier(device *dev);

// fw_devlink (fw_devlink.cpp): the mode's link flags (0 when off), the firmware-link mutex,
// the linking of a new device, the hooks of binding, and the relaxing of inferred links.
// A dependency between two firmware nodes not yet turned into a device link.
struct fwnode_link {
    fwnode_handle *supplier;
    list_head s_hook;
    fwnode_handle *consumer;
    list_head c_hook;
    u8 flags;
};

constexpr u8 FWLINK_FLAG_CYCLE = 0x1;
constexpr u8 FWLINK_FLAG_IGNORE = 0x2;

extern u32 fw_devlink_flags;
int __fwnode_link_add(fwnode_handle *con, fwnode_handle *sup, u8 flags);
bool fw_devlink_is_permissive();
extern bool fw_devlink_best_effort;
extern mutex fwnode_link_mutex;
void fw_devlink_link_device(device *dev);
void fw_devlink_driver_bound(device *dev);
fwnode_handle *fw_devlink_pending_supplier(device *dev);
bool fw_devlink_waits(device *dev);
bool fw_devlink_sync_state_times_out();
bool fw_devlink_drivers_registered();
void fw_devlink_set_drivers_registered();
void fw_devlink_unblock_consumers(device *dev);
struct device_link;
void fw_devlink_relax_link(device_link *link);

// The attribute dispatch of every device file.
ssize_t dev_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf);
ssize_t dev_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count);
inline bool dev_has_sync_state(const device *dev)
{
    return dev && ((dev->driver && dev->driver->sync_state) || (dev->bus && dev->bus->sync_state));
}

// Whether the device belongs to the block class (its node and /sys/dev entry are block ones).
bool device_is_block(const device *dev);

// The class kset (/sys/class).
extern kset *class_kset;

// A heap device made, named and added in one call (class devices, CPU cache directories): the
// device or an error pointer.
__printf(7, 0) device *device_create_heap_vargs(const device_class *cls, device *parent, u32 devt, void *drvdata,
                                                const attribute_group **groups, bool no_pm, const char *fmt,
                                                va_list args);

} // namespace vorel
