// Workqueues in sysfs: the virtual subsystem bus "workqueue" (/sys/devices/virtual/workqueue)
// with the unbound CPU mask files, and one device per workqueue made with WQ_SYSFS, whose
// files show and change its maximum of active items and, for unbound workqueues, its
// attributes.
#include "workqueue_internal.h"

#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Puts a driver-core device around a workqueue and passes its file reads and writes on to the
// wq_*_show and wq_*_store bodies. wq_sysfs_init registers the bus first and then publishes the
// register and unregister calls through wq_sysfs. The device is embedded in a wq_device, so
// callbacks get from the device back to the workqueue with container_of. Once device_register has
// been called, the device's reference count owns that memory, and wq_device_release frees it.
struct wq_device {
    workqueue *wq;
    device dev;
};

// Valid only for devices embedded in a wq_device. The bus's root device is not one, which is why
// its files have handlers that ignore the device.
workqueue *dev_to_wq(device *dev) { return container_of(dev, wq_device, dev)->wq; }

// WQ_SHOW(nice) defines nice_dev_show, which calls wq_nice_show; the argument must match the
// middle of the body's name.
#define WQ_SHOW(name)                                                                              \
    ssize_t name##_dev_show(device *dev, device_attribute *, char *buf) { return wq_##name##_show(dev_to_wq(dev), buf); }
#define WQ_STORE(name)                                                                             \
    ssize_t name##_dev_store(device *dev, device_attribute *, const char *buf, size_t count)       \
    {                                                                                              \
        return wq_##name##_store(dev_to_wq(dev), buf, count);                                      \
    }

WQ_SHOW(per_cpu)
WQ_SHOW(max_active)
WQ_STORE(max_active)
WQ_SHOW(nice)
WQ_STORE(nice)
WQ_SHOW(cpumask)
WQ_STORE(cpumask)
WQ_SHOW(affn_scope)
WQ_STORE(affn_scope)
WQ_SHOW(affinity_strict)
WQ_STORE(affinity_strict)

device_attribute dev_attr_per_cpu = {{"per_cpu", 0444}, per_cpu_dev_show, nullptr};
device_attribute dev_attr_max_active = {{"max_active", 0644}, max_active_dev_show, max_active_dev_store};
// The files each workqueue device gets, ended by a null pointer; the ones for unbound workqueues
// are added singly in workqueue_sysfs_register.
sysfs_attribute *wq_sysfs_attrs[] = {&dev_attr_per_cpu.attr, &dev_attr_max_active.attr, nullptr};

device_attribute wq_sysfs_unbound_attrs[] = {
    {{"nice", 0644}, nice_dev_show, nice_dev_store},
    {{"cpumask", 0644}, cpumask_dev_show, cpumask_dev_store},
    {{"affinity_scope", 0644}, affn_scope_dev_show, affn_scope_dev_store},
    {{"affinity_strict", 0644}, affinity_strict_dev_show, affinity_strict_dev_store},
};

// The files of the bus's root device, /sys/devices/virtual/workqueue.
ssize_t root_cpumask_show(device *, device_attribute *, char *buf) { return wq_unbound_cpumask_show(buf); }
ssize_t root_cpumask_store(device *, device_attribute *, const char *buf, size_t count)
{
    return wq_unbound_cpumask_store(buf, count);
}
ssize_t root_requested_show(device *, device_attribute *, char *buf) { return wq_requested_cpumask_show(buf); }
ssize_t root_isolated_show(device *, device_attribute *, char *buf) { return wq_isolated_cpumask_show(buf); }

device_attribute dev_attr_cpumask = {{"cpumask", 0644}, root_cpumask_show, root_cpumask_store};
device_attribute dev_attr_cpumask_requested = {{"cpumask_requested", 0444}, root_requested_show, nullptr};
device_attribute dev_attr_cpumask_isolated = {{"cpumask_isolated", 0444}, root_isolated_show, nullptr};
sysfs_attribute *wq_sysfs_cpumask_attrs[] = {&dev_attr_cpumask.attr, &dev_attr_cpumask_requested.attr,
                                             &dev_attr_cpumask_isolated.attr, nullptr};
const attribute_group wq_sysfs_cpumask_group = {.attrs = wq_sysfs_cpumask_attrs};
const attribute_group *wq_sysfs_cpumask_groups[] = {&wq_sysfs_cpumask_group, nullptr};

// A read-only maximum for workqueues whose maximum cannot change.
umode_t wq_sysfs_is_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    workqueue *wq = dev_to_wq(kobj_to_dev(kobj));
    // Either flag is enough. The returned mode replaces the declared 0644, while other files keep
    // theirs.
    if (attr == &dev_attr_max_active.attr && (wq->flags & (WQ_BH | WQ_ORDERED)))
        return 0444;
    return attr->mode;
}

const attribute_group wq_sysfs_visible_group = {.is_visible = wq_sysfs_is_visible, .attrs = wq_sysfs_attrs};
const attribute_group *wq_sysfs_dev_groups[] = {&wq_sysfs_visible_group, nullptr};

// Through dev_groups the common files are made as part of device_register, without a call per
// file.
const bus_type wq_subsys = {
    .name = "workqueue",
    .dev_groups = wq_sysfs_dev_groups,
};

// Runs when the last reference goes, which can be later than device_unregister if someone still
// holds the device.
void wq_device_release(device *dev) { kfree(container_of(dev, wq_device, dev)); }

} // namespace

int wq_sysfs_init()
{
    // Static, because wq_sysfs keeps pointing at it after this function returns.
    static constexpr wq_sysfs_calls calls = {workqueue_sysfs_register, workqueue_sysfs_unregister};
    int err = subsys_virtual_register(&wq_subsys, wq_sysfs_cpumask_groups);
    // Published only once the bus exists; after a failure wq_sysfs is left untouched.
    if (!err)
        wq_sysfs = &calls;
    return err;
}
core_initcall(wq_sysfs_init);

int workqueue_sysfs_register(workqueue *wq)
{
    auto *wq_dev = static_cast<wq_device *>(kzalloc(sizeof(wq_device), GFP_KERNEL));
    if (!wq_dev)
        return -ENOMEM;
    wq->wq_dev = wq_dev;
    // Must be set before device_register: the visibility callback runs during registration and
    // reads the workqueue's flags through this pointer.
    wq_dev->wq = wq;
    wq_dev->dev.bus = &wq_subsys;
    wq_dev->dev.release = wq_device_release;
    // The name is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    dev_set_name(&wq_dev->dev, "%s", wq->name);

    // The files come before the one "add" uevent.
    dev_set_uevent_suppress(&wq_dev->dev, true);
    int ret = device_register(&wq_dev->dev);
    if (ret) {
        // After a failed device_register the memory must go through put_device, whose release
        // frees it; a direct kfree would bypass the reference count. Clearing wq->wq_dev makes a
        // later unregister return at once.
        put_device(&wq_dev->dev);
        wq->wq_dev = nullptr;
        return ret;
    }
    if (wq->flags & WQ_UNBOUND) {
        for (auto &attr : wq_sysfs_unbound_attrs) {
            ret = device_create_file(&wq_dev->dev, &attr);
            if (ret) {
                // Takes down the device with the files made so far and drops the reference, so
                // wq_dev must not be used after this.
                device_unregister(&wq_dev->dev);
                wq->wq_dev = nullptr;
                return ret;
            }
        }
    }
    // Has to be lifted before the event is sent, or the "add" event would be suppressed as well.
    dev_set_uevent_suppress(&wq_dev->dev, false);
    kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
    return 0;
}

void workqueue_sysfs_unregister(workqueue *wq)
{
    auto *wq_dev = static_cast<wq_device *>(wq->wq_dev);
    // No device was made for this workqueue, or its registration failed.
    if (!wq_dev)
        return;
    // Cleared first, since device_unregister can free the record; the local pointer carries it
    // into that call.
    wq->wq_dev = nullptr;
    device_unregister(&wq_dev->dev);
}

} // namespace vorel
