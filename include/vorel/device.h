// The device model: a device record embedded in each subsystem's own record, the bus types
// that match devices with drivers, the drivers, the device classes, the attribute files of
// devices, the device messages and the managed resources tied to a driver's binding.
// A device is initialised (one reference, no sysfs), then added (visible under /sys/devices,
// on its bus and class, probed), deleted, and released at its last reference.
#pragma once

#include <vorel/kdev_t.h>
#include <vorel/compiler.h>
#include <vorel/err.h>
#include <vorel/gfp.h>
#include <vorel/klist.h>
#include <vorel/kobject.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/spinlock.h>
#include <vorel/sysfs.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <stdarg.h>

namespace vorel {

struct device;
struct device_driver;
struct device_private;
struct device_node;
struct dma_bus_range;
struct dma_coherent_area;
struct fwnode_handle;
struct subsys_private;
struct driver_private;
struct module;
struct of_device_id;
struct workqueue;

// What a kind of device adds to every device of that kind.
struct device_type {
    const char *name;
    const attribute_group *const *groups;
    int (*uevent)(const device *dev, uevent_env *env);
    char *(*devnode)(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
    void (*release)(device *dev);
    const void *pm;
};

// The states of a device's driver as device links see them.
enum dl_dev_state {
    DL_DEV_NO_DRIVER = 0,
    DL_DEV_PROBING,
    DL_DEV_DRIVER_BOUND,
    DL_DEV_UNBINDING,
};

struct dev_links_info {
    list_head suppliers;
    list_head consumers;
    list_head defer_sync;
    dl_dev_state status;
};

// Power-management state; only its early initialisation and the wake-up and asynchronous
// suspend marks are kept in this system (nothing suspends or wakes it).
struct dev_pm_info {
    u32 power_state;
    unsigned int early_init : 1;
    unsigned int no_pm : 1;
    unsigned int can_wakeup : 1;
    unsigned int should_wakeup : 1;
    unsigned int async_suspend : 1;
    u32 driver_flags;
    void *qos;
};

// Whether the device's removability is known, and what it is ("removable" file).
enum device_removable {
    DEVICE_REMOVABLE_NOT_SUPPORTED = 0,
    DEVICE_REMOVABLE_UNKNOWN,
    DEVICE_FIXED,
    DEVICE_REMOVABLE,
};

// Bits of device::flags.
constexpr unsigned DEV_FLAG_READY_TO_PROBE = 0;

struct device_class;
struct bus_type;

struct device {
    kobject kobj;
    device *parent;
    device_private *private_part;
    const char *init_name;
    const device_type *type;
    const bus_type *bus;
    device_driver *driver;
    void *platform_data;
    void *driver_data;
    struct {
        const char *name;
        spinlock_t lock;
    } driver_override;
    mutex lock;
    dev_links_info links;
    dev_pm_info power;
    void *pm_domain;
    // DMA (include/vorel/dma-mapping.h): the streaming mask (null: never set up for DMA), the
    // coherent mask (0: unset), the interconnect's limit (0: none), the bus ranges (null:
    // identity), the device's own coherent memory, and the offset from physical to bus addresses.
    u64 *stream_mask;
    u64 coherent_mask;
    u64 bus_limit;
    dma_bus_range *bus_ranges;
    void *dma_parms;
    list_head dma_pools;
    dma_coherent_area *coherent_area;
    u32 bus_offset;
    unsigned long archdata;
    device_node *of_node;
    fwnode_handle *fwnode;
    u32 devt;
    u32 id;
    spinlock_t devres_lock;
    list_head devres_head;
    const device_class *class_;
    const attribute_group **groups;
    void (*release)(device *dev);
    void *iommu_group;
    void *iommu;
    void *physical_location;
    device_removable removable;
    bool offline_disabled : 1;
    bool offline : 1;
    bool of_node_reused : 1;
    bool state_synced : 1;
    bool can_match : 1;
    bool cache_coherent : 1; // the device snoops the processor's caches
    bool sync_skippable : 1; // streaming mappings need no cache maintenance
    unsigned long flags;
};

inline device *kobj_to_dev(const kobject *kobj) { return container_of(const_cast<kobject *>(kobj), device, kobj); }
inline const char *dev_name(const device *dev)
{
    // While the device is not added its initial name stands for it.
    return dev->init_name ? dev->init_name : kobject_name(&dev->kobj);
}
inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
inline void *dev_get_platdata(const device *dev) { return dev->platform_data; }
inline void device_lock(device *dev) { mutex_lock(&dev->lock); }
inline int device_trylock(device *dev) { return mutex_trylock(&dev->lock); }
inline int device_lock_interruptible(device *dev) { return mutex_lock_interruptible(&dev->lock); }
inline void device_unlock(device *dev) { mutex_unlock(&dev->lock); }
inline bool device_is_registered(const device *dev) { return dev->kobj.in_sysfs; }
inline void dev_set_uevent_suppress(device *dev, bool val) { dev->kobj.suppress_uevents = val; }
inline fwnode_handle *dev_fwnode(const device *dev) { return dev->fwnode; }
// The power-management marks: whether the device can wake the system, whether it may (both
// set or cleared together by device_init_wakeup), and whether it suspends asynchronously.
inline void device_set_wakeup_capable(device *dev, bool capable)
{
    dev->power.can_wakeup = capable;
    if (!capable)
        dev->power.should_wakeup = false;
}
inline bool device_can_wakeup(const device *dev) { return dev->power.can_wakeup; }
inline bool device_may_wakeup(const device *dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }
inline void device_init_wakeup(device *dev, bool enable)
{
    device_set_wakeup_capable(dev, enable);
    dev->power.should_wakeup = enable;
}
inline void device_enable_async_suspend(device *dev) { dev->power.async_suspend = true; }
bool dev_test_ready_to_probe(const device *dev);

// Device attributes.
struct device_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
    ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

struct dev_ext_attribute {
    device_attribute attr;
    void *var;
};

#define DEVICE_ATTR_RW(_name)                                                                      \
    ::vorel::device_attribute dev_attr_##_name = {{#_name, 0644}, _name##_show, _name##_store}
#define DEVICE_ATTR_RO(_name) ::vorel::device_attribute dev_attr_##_name = {{#_name, 0444}, _name##_show, nullptr}
#define DEVICE_ATTR_WO(_name) ::vorel::device_attribute dev_attr_##_name = {{#_name, 0200}, nullptr, _name##_store}

ssize_t device_show_ulong(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_ulong(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_int(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_int(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_bool(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_bool(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_string(device *dev, device_attribute *attr, char *buf);

int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);
bool device_remove_file_self(device *dev, const device_attribute *attr);
int device_create_bin_file(device *dev, const sysfs_bin_attribute *attr);
void device_remove_bin_file(device *dev, const sysfs_bin_attribute *attr);
int device_add_groups(device *dev, const attribute_group *const *groups);
void device_remove_groups(device *dev, const attribute_group *const *groups);
int devm_device_add_group(device *dev, const attribute_group *grp);

// Registration and references.
void device_initialize(device *dev);
int device_add(device *dev);
int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
bool kill_device(device *dev);
__printf(2, 3) int dev_set_name(device *dev, const char *fmt, ...);

// Children and finding.
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse_from(device *parent, device *from, void *data, int (*fn)(device *, void *));
device *device_find_child(device *parent, const void *data, int (*match)(device *dev, const void *data));
int device_match_name(device *dev, const void *name);
int device_match_of_node(device *dev, const void *np);
int device_match_fwnode(device *dev, const void *fwnode);
int device_match_devt(device *dev, const void *pdevt);
int device_match_type(device *dev, const void *type);
int device_match_any(device *dev, const void *unused);
int device_match_acpi_dev(device *dev, const void *adev);
int device_match_acpi_handle(device *dev, const void *handle);

// Firmware nodes.
void device_set_node(device *dev, fwnode_handle *fwnode);
void set_primary_fwnode(device *dev, fwnode_handle *fwnode);
void set_secondary_fwnode(device *dev, fwnode_handle *fwnode);
void device_set_of_node_from_dev(device *dev, const device *dev2);
int device_add_of_node(device *dev, device_node *of_node);
void device_remove_of_node(device *dev);

// Changing a registered device: its name, its parent, its owner, on- and off-line state;
// shutting every device down; root devices (parentless placeholders under /sys/devices).
enum dpm_order { DPM_ORDER_NONE, DPM_ORDER_DEV_AFTER_PARENT, DPM_ORDER_PARENT_BEFORE_DEV, DPM_ORDER_DEV_LAST };
int device_rename(device *dev, const char *new_name);
int device_move(device *dev, device *new_parent, dpm_order dpm_order);
int device_change_owner(device *dev, kuid_t kuid, kgid_t kgid);
int device_offline(device *dev);
int device_online(device *dev);
void lock_device_hotplug();
void unlock_device_hotplug();
int lock_device_hotplug_sysfs();
void device_shutdown();
device *__root_device_register(const char *name, module *owner);
#define root_device_register(name) ::vorel::__root_device_register(name, nullptr)
void root_device_unregister(device *root);

// Class devices in one call.
__printf(5, 6) device *device_create(const device_class *cls, device *parent, u32 devt, void *drvdata, const char *fmt,
                                     ...);
__printf(6, 7) device *device_create_with_groups(const device_class *cls, device *parent, u32 devt, void *drvdata,
                                                 const attribute_group **groups, const char *fmt, ...);
void device_destroy(const device_class *cls, u32 devt);

// Names.
const char *dev_bus_name(const device *dev);
const char *dev_driver_string(const device *dev);
const char *device_get_devnode(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp);

// Device messages: "%s %s: " with the driver (or bus, or class) name and the device name.
__printf(3, 4) void _dev_printk(const char *level, const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_emerg(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_alert(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_crit(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_err(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_warn(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_notice(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const device *dev, const char *fmt, ...);
__printf(3, 4) int dev_printk_emit(int level, const device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args);
__printf(3, 4) int dev_err_probe(const device *dev, int err, const char *fmt, ...);
__printf(3, 4) int dev_warn_probe(const device *dev, int err, const char *fmt, ...);
#define dev_printk(level, dev, fmt, ...) ::vorel::_dev_printk(level, dev, fmt, ##__VA_ARGS__)
#define dev_emerg(dev, fmt, ...) ::vorel::_dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) ::vorel::_dev_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) ::vorel::_dev_crit(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) ::vorel::_dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) ::vorel::_dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) ::vorel::_dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) ::vorel::_dev_info(dev, fmt, ##__VA_ARGS__)
#define dev_dbg(dev, fmt, ...) ::vorel::_dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)

// The devices kset (/sys/devices), /sys/dev, and the driver core's start-up.
extern kset *devices_kset;
kobject *virtual_device_parent(device *dev);
void devices_kset_move_last(device *dev);
int device_reorder_to_tail(device *dev, void *not_used);
void device_pm_move_to_tail(device *dev);
int devices_init();
int buses_init();
int classes_init();
int firmware_init();
void driver_init();
extern kobject *firmware_kobj;

// devtmpfs (drivers/base/devtmpfs.cpp): the kernel's own instance of device nodes.  The node
// calls ask its thread to make or remove the node of a device with a number (0 when devtmpfs
// is not working); devtmpfs_mount mounts it on "dev" of the current directory at boot.
int devtmpfs_init();
int devtmpfs_create_node(device *dev);
int devtmpfs_delete_node(device *dev);
int devtmpfs_mount();
extern workqueue *device_link_wq;

// Buses.
enum bus_notifier_event {
    BUS_NOTIFY_ADD_DEVICE,
    BUS_NOTIFY_DEL_DEVICE,
    BUS_NOTIFY_REMOVED_DEVICE,
    BUS_NOTIFY_BIND_DRIVER,
    BUS_NOTIFY_BOUND_DRIVER,
    BUS_NOTIFY_UNBIND_DRIVER,
    BUS_NOTIFY_UNBOUND_DRIVER,
    BUS_NOTIFY_DRIVER_NOT_BOUND,
};

struct bus_type {
    const char *name;
    const char *dev_name;
    const attribute_group **bus_groups;
    const attribute_group **dev_groups;
    const attribute_group **drv_groups;
    int (*match)(device *dev, const device_driver *drv);
    int (*uevent)(const device *dev, uevent_env *env);
    int (*probe)(device *dev);
    void (*sync_state)(device *dev);
    void (*remove)(device *dev);
    void (*shutdown)(device *dev);
    void *unused_ops[4];
    int (*online)(device *dev);
    int (*offline)(device *dev);
    int (*dma_configure)(device *dev);
    void (*dma_cleanup)(device *dev);
    const void *pm;
    bool driver_override;
    bool need_parent_lock;
    int (*num_vf)(device *dev); // the virtual functions a device of the bus has (null: none)
};

struct bus_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(const bus_type *bus, char *buf);
    ssize_t (*store)(const bus_type *bus, const char *buf, size_t count);
};

struct subsys_interface {
    const char *name;
    const bus_type *subsys;
    list_head node;
    int (*add_dev)(device *dev, subsys_interface *sif);
    void (*remove_dev)(device *dev, subsys_interface *sif);
};

struct subsys_dev_iter {
    klist_iter ki;
    const device_type *type;
};

// The virtual functions the device's bus reports for it (0 for a device without a bus).
inline int dev_num_vf(device *dev) { return dev->bus && dev->bus->num_vf ? dev->bus->num_vf(dev) : 0; }
int bus_register(const bus_type *bus);
void bus_unregister(const bus_type *bus);
bool bus_is_registered(const bus_type *bus);
kset *bus_get_kset(const bus_type *bus);
device *bus_get_dev_root(const bus_type *bus);
int bus_create_file(const bus_type *bus, bus_attribute *attr);
void bus_remove_file(const bus_type *bus, bus_attribute *attr);
int bus_register_notifier(const bus_type *bus, notifier_block *nb);
int bus_unregister_notifier(const bus_type *bus, notifier_block *nb);
void bus_notify(device *dev, bus_notifier_event value);
int bus_rescan_devices(const bus_type *bus);
int device_reprobe(device *dev);
int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
device *bus_find_device(const bus_type *bus, device *start, const void *data,
                        int (*match)(device *dev, const void *data));
device *bus_find_device_reverse(const bus_type *bus, device *start, const void *data,
                                int (*match)(device *dev, const void *data));
inline device *bus_find_device_by_name(const bus_type *bus, device *start, const char *name)
{
    return bus_find_device(bus, start, name, device_match_name);
}
int bus_for_each_drv(const bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *, void *));
void bus_sort_breadthfirst(const bus_type *bus, int (*compare)(const device *a, const device *b));
void subsys_dev_iter_init(subsys_dev_iter *iter, const bus_type *subsys, device *start, const device_type *type);
device *subsys_dev_iter_next(subsys_dev_iter *iter);
void subsys_dev_iter_exit(subsys_dev_iter *iter);
int subsys_interface_register(subsys_interface *sif);
void subsys_interface_unregister(subsys_interface *sif);
int subsys_system_register(const bus_type *subsys, const attribute_group **groups);
int subsys_virtual_register(const bus_type *subsys, const attribute_group **groups);
device_driver *driver_find(const char *name, const bus_type *bus);

// Drivers.
enum probe_type {
    PROBE_DEFAULT_STRATEGY = 0,
    PROBE_PREFER_ASYNCHRONOUS,
    PROBE_FORCE_SYNCHRONOUS,
};

struct device_driver {
    const char *name;
    const bus_type *bus;
    module *owner;
    const char *mod_name;
    bool suppress_bind_attrs;
    probe_type probe_type_;
    const of_device_id *of_match_table;
    const void *acpi_match_table;
    int (*probe)(device *dev);
    void (*sync_state)(device *dev);
    int (*remove)(device *dev);
    void (*shutdown)(device *dev);
    int (*suspend)(device *dev, int state);
    int (*resume)(device *dev);
    const attribute_group **groups;
    const attribute_group **dev_groups;
    const void *pm;
    void (*coredump)(device *dev);
    driver_private *p;
    void (*post_unbind)(device *dev);
};

struct driver_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(device_driver *driver, char *buf);
    ssize_t (*store)(device_driver *driver, const char *buf, size_t count);
};

int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
int driver_create_file(device_driver *drv, const driver_attribute *attr);
void driver_remove_file(device_driver *drv, const driver_attribute *attr);
int driver_add_groups(device_driver *drv, const attribute_group **groups);
void driver_remove_groups(device_driver *drv, const attribute_group **groups);
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *, void *));
device *driver_find_device(device_driver *drv, device *start, const void *data,
                           int (*match)(device *dev, const void *data));
int driver_set_override(device *dev, const char **override, const char *s, size_t len);
int module_add_driver(module *mod, device_driver *drv);
void module_remove_driver(device_driver *drv);

// Binding and probing.
int driver_match_device(device_driver *drv, device *dev);
int device_attach(device *dev);
void device_initial_probe(device *dev);
int driver_attach(device_driver *drv);
int device_driver_attach(device_driver *drv, device *dev);
int device_bind_driver(device *dev);
void device_release_driver(device *dev);
void device_driver_detach(device *dev);
void driver_detach(device_driver *drv);
void driver_deferred_probe_add(device *dev);
void driver_deferred_probe_del(device *dev);
void driver_deferred_probe_trigger();
void device_set_deferred_probe_reason(const device *dev, va_format *vaf);
int driver_deferred_probe_check_state(device *dev);
void deferred_probe_extend_timeout();
void wait_for_device_probe();
void device_block_probing();
void device_unblock_probing();
bool driver_probe_done();
int __device_set_driver_override(device *dev, const char *s, size_t len);
bool device_is_bound(device *dev);

// Classes.
struct device_class {
    const char *name;
    const attribute_group **class_groups;
    const attribute_group **dev_groups;
    int (*dev_uevent)(const device *dev, uevent_env *env);
    char *(*devnode)(const device *dev, umode_t *mode);
    void (*class_release)(const device_class *cls);
    void (*dev_release)(device *dev);
    int (*shutdown_pre)(device *dev);
    const kobj_ns_type_ops *ns_type;
    const namespace_common *(*namespace_)(const device *dev);
    void (*get_ownership)(const device *dev, kuid_t *uid, kgid_t *gid);
    const void *pm;
};

struct class_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(const device_class *cls, const class_attribute *attr, char *buf);
    ssize_t (*store)(const device_class *cls, const class_attribute *attr, const char *buf, size_t count);
};

struct class_attribute_string {
    class_attribute attr;
    const char *str;
};

struct class_interface {
    list_head node;
    const device_class *class_;
    int (*add_dev)(device *dev);
    void (*remove_dev)(device *dev);
};

struct class_dev_iter {
    klist_iter ki;
    const device_type *type;
    subsys_private *sp;
};

struct class_compat {
    kobject *kobj;
};

int class_register(const device_class *cls);
void class_unregister(const device_class *cls);
device_class *class_create(const char *name);
void class_destroy(const device_class *cls);
bool class_is_registered(const device_class *cls);
int class_create_file_ns(const device_class *cls, const class_attribute *attr, const namespace_common *ns);
void class_remove_file_ns(const device_class *cls, const class_attribute *attr, const namespace_common *ns);
inline int class_create_file(const device_class *cls, const class_attribute *attr)
{
    return class_create_file_ns(cls, attr, nullptr);
}
inline void class_remove_file(const device_class *cls, const class_attribute *attr)
{
    class_remove_file_ns(cls, attr, nullptr);
}
void class_dev_iter_init(class_dev_iter *iter, const device_class *cls, const device *start, const device_type *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(const device_class *cls, const device *start, void *data, int (*fn)(device *, void *));
device *class_find_device(const device_class *cls, const device *start, const void *data,
                          int (*match)(device *, const void *));
int class_interface_register(class_interface *ci);
void class_interface_unregister(class_interface *ci);
class_compat *class_compat_register(const char *name);
void class_compat_unregister(class_compat *cls);
int class_compat_create_link(class_compat *cls, device *dev);
void class_compat_remove_link(class_compat *cls, device *dev);
ssize_t show_class_attr_string(const device_class *cls, const class_attribute *attr, char *buf);

// Managed resources.
using dr_release_t = void (*)(device *dev, void *res);
using dr_match_t = int (*)(device *dev, void *res, void *match_data);

struct devres_node;
using dr_node_release_t = void (*)(device *dev, devres_node *node);
using dr_node_free_t = void (*)(devres_node *node);

struct devres_node {
    list_head entry;
    dr_node_release_t release;
    dr_node_free_t free_node;
    const char *name;
    size_t size;
};

void devres_node_init(devres_node *node, dr_node_release_t release, dr_node_free_t free_node);
void devres_set_node_dbginfo(devres_node *node, const char *name, size_t size);
void devres_node_add(device *dev, devres_node *node);
bool devres_node_remove(device *dev, devres_node *node);

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
#define devres_alloc(release, size, gfp) ::vorel::__devres_alloc_node(release, size, gfp, -1, #release)
void devres_free(void *res);
void devres_add(device *dev, void *res);
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *, void *, void *), void *data);
int devres_release_all(device *dev);

void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
inline void *devm_kzalloc(device *dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
void devm_kfree(device *dev, const void *p);
void *devm_krealloc(device *dev, void *ptr, size_t new_size, gfp_t gfp);
void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp);
char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
const char *devm_kstrdup_const(device *dev, const char *s, gfp_t gfp);
const void *devm_kmemdup_const(device *dev, const void *src, size_t len, gfp_t gfp);
__printf(3, 0) char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap);
__printf(3, 4) char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...);
unsigned long devm_get_free_pages(device *dev, gfp_t gfp_mask, unsigned int order);
void devm_free_pages(device *dev, unsigned long addr);
void *__devm_alloc_percpu(device *dev, size_t size, size_t align);

int __devm_add_action(device *dev, void (*action)(void *), void *data, const char *name);
#define devm_add_action(dev, action, data) ::vorel::__devm_add_action(dev, action, data, #action)
inline int __devm_add_action_or_reset(device *dev, void (*action)(void *), void *data, const char *name)
{
    int ret = __devm_add_action(dev, action, data, name);
    if (ret)
        action(data);
    return ret;
}
#define devm_add_action_or_reset(dev, action, data) ::vorel::__devm_add_action_or_reset(dev, action, data, #action)
bool devm_is_action_added(device *dev, void (*action)(void *), void *data);
int devm_remove_action_nowarn(device *dev, void (*action)(void *), void *data);
void devm_release_action(device *dev, void (*action)(void *), void *data);

} // namespace vorel

// The block layer's records, which embed a device, come after it.
#include <vorel/blkdev.h>
