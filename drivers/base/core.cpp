// Device records and registration: initialising a device, adding it (sysfs directory, files
// and links, bus membership, /sys/dev link, uevent, probe), deleting it again in the reverse
// order and releasing it at its last reference; where its directory lives (class glue
// directories, /sys/devices/virtual, a bus's root device); child iteration, match predicates
// and the firmware-node setters.  A failed add leaves the device initialised, without private
// part and with every reference it took dropped.
#include "base.h"

#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/sprintf.h>
#include <vorel/kernfs.h>
#include <vorel/of.h>
#include <vorel/property.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/workqueue.h>

namespace vorel {

kset *devices_kset;
static kobject *dev_kobj;
static kobject *sysfs_dev_char_kobj;
static kobject *sysfs_dev_block_kobj;
static kobject *virtual_dir;
static DEFINE_MUTEX(glue_dir_mutex);
workqueue *device_link_wq;

bool dev_test_ready_to_probe(const device *dev) { return test_bit(DEV_FLAG_READY_TO_PROBE, &dev->flags); }

// The block layer's class and partition type: a device of that class links from
// /sys/dev/block.  The block layer names its class "block".
bool device_is_block(const device *dev) { return dev->class_ && !strcmp(dev->class_->name, "block"); }
static bool device_is_partition(const device *dev) { return dev->type && dev->type->name && !strcmp(dev->type->name, "partition"); }

// The device kind.

static void device_release(kobject *kobj)
{
    device *dev = kobj_to_dev(kobj);
    device_private *p = dev->private_part;

    // A driver may have added resources after the device was deleted.
    devres_release_all(dev);
    kfree(dev->bus_ranges);
    kfree(dev->driver_override.name);

    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        pr_err("Device '%s' does not have a release() function, it is broken and must be fixed.\n", dev_name(dev));
    kfree(p);
}

static const namespace_common *device_namespace(const kobject *kobj)
{
    const device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->namespace_)
        return dev->class_->namespace_(dev);
    return nullptr;
}

static void device_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    const device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->get_ownership)
        dev->class_->get_ownership(dev, uid, gid);
}

static const sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

static const kobj_type device_ktype = {
    .release = device_release,
    .sysfs_ops = &dev_sysfs_ops,
    .namespace_ = device_namespace,
    .get_ownership = device_get_ownership,
};

// The devices kset's uevent operations.
static int dev_uevent_filter(const kobject *kobj)
{
    if (kobj->ktype != &device_ktype)
        return 0;
    const device *dev = kobj_to_dev(kobj);
    return dev->bus || dev->class_;
}

static const char *dev_uevent_name(const kobject *kobj)
{
    const device *dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

int dev_uevent(const kobject *kobj, uevent_env *env);
static const kset_uevent_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

// References.

device *get_device(device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }
void put_device(device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

bool kill_device(device *dev)
{
    if (dev->private_part->dead)
        return false;
    dev->private_part->dead = true;
    return true;
}

int dev_set_name(device *dev, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

void device_initialize(device *dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    mutex_init(&dev->lock);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    spin_lock_init(&dev->driver_override.lock);
    if (!dev->power.early_init) {
        dev->power.qos = nullptr;
        dev->power.early_init = true;
    }
    INIT_LIST_HEAD(&dev->links.suppliers);
    INIT_LIST_HEAD(&dev->links.consumers);
    INIT_LIST_HEAD(&dev->links.defer_sync);
    dev->links.status = DL_DEV_NO_DRIVER;
    // The console's processor snoops nothing: DMA is not coherent by default.
    dev->cache_coherent = false;
}

// Glue directories.

struct class_dir {
    kobject kobj;
    const device_class *class_;
};

static void class_dir_release(kobject *kobj) { kfree(container_of(kobj, class_dir, kobj)); }
static const kobj_ns_type_ops *class_dir_child_ns_type(const kobject *kobj)
{
    return container_of(const_cast<kobject *>(kobj), class_dir, kobj)->class_->ns_type;
}
static const kobj_type class_dir_ktype = {
    .release = class_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .child_ns_type = class_dir_child_ns_type,
};

kobject *virtual_device_parent(device *)
{
    if (!virtual_dir && devices_kset)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    return virtual_dir;
}

static kobject *class_dir_create_and_add(subsys_private *sp, kobject *parent_kobj)
{
    auto *dir = static_cast<class_dir *>(kzalloc(sizeof(class_dir), GFP_KERNEL));
    if (!dir)
        return static_cast<kobject *>(ERR_PTR(-ENOMEM));
    dir->class_ = sp->class_;
    kobject_init(&dir->kobj, &class_dir_ktype);
    dir->kobj.kset = &sp->glue_dirs;
    int retval = kobject_add(&dir->kobj, parent_kobj, "%s", sp->class_->name);
    if (retval) {
        kobject_put(&dir->kobj);
        return static_cast<kobject *>(ERR_PTR(retval));
    }
    return &dir->kobj;
}

kobject *get_device_parent(device *dev, device *parent)
{
    subsys_private *sp = class_to_subsys(dev->class_);
    if (sp) {
        kobject *parent_kobj;
        if (!parent) {
            parent_kobj = virtual_device_parent(dev);
        } else if (parent->class_ && !dev->class_->ns_type) {
            subsys_put(sp);
            return &parent->kobj;
        } else {
            parent_kobj = &parent->kobj;
        }
        mutex_lock(&glue_dir_mutex);
        kobject *kobj = nullptr;
        spin_lock(&sp->glue_dirs.members_lock);
        for (kobject *k : list_entries(&sp->glue_dirs.members, &kobject::kset_links)) {
            if (k->parent == parent_kobj) {
                kobj = kobject_get(k);
                break;
            }
        }
        spin_unlock(&sp->glue_dirs.members_lock);
        if (kobj) {
            mutex_unlock(&glue_dir_mutex);
            subsys_put(sp);
            return kobj;
        }
        kobject *k = parent_kobj ? class_dir_create_and_add(sp, parent_kobj)
                                 : static_cast<kobject *>(ERR_PTR(-ENOMEM));
        mutex_unlock(&glue_dir_mutex);
        subsys_put(sp);
        return k;
    }
    // A bus device without parent lives below its bus's root device, when there is one.
    if (!parent && dev->bus) {
        device *dev_root = bus_get_dev_root(dev->bus);
        if (dev_root) {
            kobject *kobj = &dev_root->kobj;
            put_device(dev_root);
            return kobj;
        }
    }
    return parent ? &parent->kobj : nullptr;
}

static bool live_in_glue_dir(kobject *kobj, device *dev)
{
    if (!kobj || !dev->class_)
        return false;
    subsys_private *sp = class_to_subsys(dev->class_);
    bool in = sp && kobj->kset == &sp->glue_dirs;
    subsys_put(sp);
    return in;
}

static kobject *get_glue_dir(device *dev) { return dev->kobj.parent; }

void cleanup_glue_dir(device *dev, kobject *glue_dir)
{
    if (IS_ERR_OR_NULL(glue_dir) || !live_in_glue_dir(glue_dir, dev))
        return;
    mutex_lock(&glue_dir_mutex);
    unsigned int ref = refcount_read(&glue_dir->refcount);
    WARN_ON(!ref);
    // The delete happens under the mutex, so a concurrent lookup finds it alive or makes a new one.
    if (!glue_dir->dir->dir.subdirs && ref == 1)
        kobject_del(glue_dir);
    kobject_put(glue_dir);
    mutex_unlock(&glue_dir_mutex);
}

// Class links.

// The device-tree node's link, then the class links.  A device whose node has no directory
// (or whose link fails) is still added: the link is only a convenience.
static int device_add_class_symlinks(device *dev)
{
    if (device_node *of_node = dev->of_node) {
        int error = sysfs_create_link(&dev->kobj, &of_node->kobj, "of_node");
        if (error)
            dev_warn(dev, "Error %d creating of_node link\n", error);
    }
    subsys_private *sp = class_to_subsys(dev->class_);
    if (!sp)
        return 0;
    int error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
    if (error)
        goto out_devnode;
    if (dev->parent && !device_is_partition(dev)) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }
    error = sysfs_create_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    goto out_put;

out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
out_devnode:
    if (dev->of_node)
        sysfs_remove_link(&dev->kobj, "of_node");
out_put:
    subsys_put(sp);
    return error;
}

static void device_remove_class_symlinks(device *dev)
{
    if (dev->of_node)
        sysfs_remove_link(&dev->kobj, "of_node");
    subsys_private *sp = class_to_subsys(dev->class_);
    if (!sp)
        return;
    if (dev->parent && !device_is_partition(dev))
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_delete_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
    subsys_put(sp);
}

// The standard files.

ssize_t uevent_show(device *dev, device_attribute *attr, char *buf);
ssize_t uevent_store(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t dev_show(device *dev, device_attribute *attr, char *buf);
ssize_t removable_show(device *dev, device_attribute *attr, char *buf);
static device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};
static device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};
static device_attribute dev_attr_removable = {{"removable", 0444}, removable_show, nullptr};

static bool device_supports_offline(const device *dev)
{
    return dev->bus && dev->bus->online && dev->bus->offline;
}

ssize_t online_show(device *dev, device_attribute *attr, char *buf);
ssize_t online_store(device *dev, device_attribute *attr, const char *buf, size_t count);
static device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

ssize_t online_show(device *dev, device_attribute *, char *buf)
{
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}

// Taking a device off line and back: only for buses with both operations.
static int device_check_offline(device *dev, void *)
{
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

int device_offline(device *dev)
{
    if (dev->offline_disabled)
        return -EPERM;
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = true;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

int device_online(device *dev)
{
    int ret = 0;
    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

ssize_t online_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    bool val;
    int ret = kstrtobool(buf, &val);
    if (ret < 0)
        return ret;
    ret = lock_device_hotplug_sysfs();
    if (ret)
        return ret;
    ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    return ret < 0 ? ret : ssize_t(count);
}

static int device_add_attrs(device *dev)
{
    const device_class *cls = dev->class_;
    const device_type *type = dev->type;
    int error;

    if (cls) {
        error = device_add_groups(dev, cls->dev_groups);
        if (error)
            return error;
    }
    if (type) {
        error = device_add_groups(dev, type->groups);
        if (error)
            goto err_remove_class_groups;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_remove_type_groups;
    if (device_supports_offline(dev) && !dev->offline_disabled) {
        error = device_create_file(dev, &dev_attr_online);
        if (error)
            goto err_remove_dev_groups;
    }
    error = device_add_waiting_for_supplier(dev);
    if (error)
        goto err_remove_dev_online;
    if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
        error = device_create_file(dev, &dev_attr_removable);
        if (error)
            goto err_remove_dev_waiting_for_supplier;
    }
    return 0;

err_remove_dev_waiting_for_supplier:
    device_remove_waiting_for_supplier(dev);
err_remove_dev_online:
    device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
    device_remove_groups(dev, dev->groups);
err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_groups:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return error;
}

static void device_remove_attrs(device *dev)
{
    device_remove_file(dev, &dev_attr_removable);
    device_remove_waiting_for_supplier(dev);
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->class_)
        device_remove_groups(dev, dev->class_->dev_groups);
}

static kobject *device_to_dev_kobj(device *dev)
{
    return device_is_block(dev) ? sysfs_dev_block_kobj : sysfs_dev_char_kobj;
}

static int device_create_sys_dev_entry(device *dev)
{
    kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[15];
    snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    return kobj ? sysfs_create_link(kobj, &dev->kobj, devt_str) : 0;
}

static void device_remove_sys_dev_entry(device *dev)
{
    kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[15];
    if (kobj) {
        snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
        sysfs_remove_link(kobj, devt_str);
    }
}

static int device_private_init(device *dev)
{
    dev->private_part = static_cast<device_private *>(kzalloc(sizeof(device_private), GFP_KERNEL));
    if (!dev->private_part)
        return -ENOMEM;
    dev->private_part->dev = dev;
    klist_init(
        &dev->private_part->klist_children,
        [](klist_node *n) { get_device(to_device_private_parent(n)->dev); },
        [](klist_node *n) { put_device(to_device_private_parent(n)->dev); });
    INIT_LIST_HEAD(&dev->private_part->deferred_probe);
    return 0;
}

// Registration.

int device_add(device *dev)
{
    device *parent;
    kobject *kobj;
    kobject *glue_dir = nullptr;
    int error = -EINVAL;

    dev = get_device(dev);
    if (!dev)
        goto done;

    if (!dev->private_part) {
        error = device_private_init(dev);
        if (error)
            goto done;
    }

    if (dev->init_name) {
        error = dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
        if (error)
            goto name_error;
    }
    if (dev_name(dev)) {
        error = 0;
    } else if (dev->bus && dev->bus->dev_name) {
        error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    } else {
        error = -EINVAL;
    }
    if (error)
        goto name_error;

    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (IS_ERR(kobj)) {
        error = int(PTR_ERR(kobj));
        goto parent_error;
    }
    if (kobj)
        dev->kobj.parent = kobj;

    // The name is the one set above.
    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error) {
        glue_dir = kobj;
        goto Error;
    }

    software_node_notify(dev);
    error = device_create_file(dev, &dev_attr_uevent);
    if (error)
        goto attrError;

    error = device_add_class_symlinks(dev);
    if (error)
        goto SymlinkError;
    error = device_add_attrs(dev);
    if (error)
        goto AttrsError;
    error = bus_add_device(dev);
    if (error)
        goto BusError;

    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &dev_attr_dev);
        if (error)
            goto DevAttrError;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto SysEntryError;
        // A failed node does not stop the registration.
        devtmpfs_create_node(dev);
    }

    bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
    kobject_uevent(&dev->kobj, KOBJ_ADD);

    // The node's dependencies become device links once it knows its device.
    if (dev->fwnode && !dev->fwnode->dev) {
        dev->fwnode->dev = dev;
        fw_devlink_link_device(dev);
    }

    device_lock(dev);
    set_bit(DEV_FLAG_READY_TO_PROBE, &dev->flags);
    device_unlock(dev);

    bus_probe_device(dev);

    // Added after the drivers were registered and matched none: it will never hold its
    // consumers back.
    if (dev->fwnode && fw_devlink_drivers_registered() && !dev->can_match)
        fw_devlink_unblock_consumers(dev);

    if (parent)
        klist_add_tail(&dev->private_part->knode_parent, &parent->private_part->klist_children);

    if (subsys_private *sp = class_to_subsys(dev->class_)) {
        mutex_lock(&sp->mtx);
        klist_add_tail(&dev->private_part->knode_class, &sp->klist_devices);
        for (auto *ci : list_entries(&sp->interfaces, &class_interface::node))
            if (ci->add_dev)
                ci->add_dev(dev);
        mutex_unlock(&sp->mtx);
        subsys_put(sp);
    }
    goto done;

SysEntryError:
    if (MAJOR(dev->devt))
        device_remove_file(dev, &dev_attr_dev);
DevAttrError:
    dev->driver = nullptr;
    bus_remove_device(dev);
BusError:
    device_remove_attrs(dev);
AttrsError:
    device_remove_class_symlinks(dev);
SymlinkError:
    device_remove_file(dev, &dev_attr_uevent);
attrError:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    glue_dir = get_glue_dir(dev);
    kobject_del(&dev->kobj);
Error:
    cleanup_glue_dir(dev, glue_dir);
parent_error:
    put_device(parent);
name_error:
    kfree(dev->private_part);
    dev->private_part = nullptr;
done:
    put_device(dev);
    return error;
}

int device_register(device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

void device_del(device *dev)
{
    device *parent = dev->parent;
    device_lock(dev);
    kill_device(dev);
    device_unlock(dev);

    if (dev->fwnode && dev->fwnode->dev == dev)
        dev->fwnode->dev = nullptr;

    // No allocation below may start I/O; this kernel's allocations never do.
    bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);

    if (parent)
        klist_del(&dev->private_part->knode_parent);
    if (MAJOR(dev->devt)) {
        devtmpfs_delete_node(dev);
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }

    device_remove_class_symlinks(dev);
    if (subsys_private *sp = class_to_subsys(dev->class_)) {
        mutex_lock(&sp->mtx);
        for (auto *ci : list_entries(&sp->interfaces, &class_interface::node))
            if (ci->remove_dev)
                ci->remove_dev(dev);
        klist_del(&dev->private_part->knode_class);
        mutex_unlock(&sp->mtx);
        subsys_put(sp);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    bus_remove_device(dev);
    driver_deferred_probe_del(dev);
    software_node_notify_remove(dev);
    device_links_purge(dev);
    devres_release_all(dev);

    bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject *glue_dir = get_glue_dir(dev);
    kobject_del(&dev->kobj);
    cleanup_glue_dir(dev, glue_dir);
    put_device(parent);
}

void device_unregister(device *dev)
{
    device_del(dev);
    put_device(dev);
}

// Children.

static device *next_device(klist_iter *i) { return klist_next_device(i, to_device_private_parent); }

static device *prev_device(klist_iter *i)
{
    klist_node *n = klist_prev(i);
    return n ? to_device_private_parent(n)->dev : nullptr;
}

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    if (!parent || !parent->private_part)
        return 0;
    klist_iter i;
    klist_iter_init(&parent->private_part->klist_children, &i);
    int error = 0;
    device *child;
    while (!error && (child = next_device(&i)))
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    return device_for_each_child_reverse_from(parent, nullptr, data, fn);
}

int device_for_each_child_reverse_from(device *parent, device *from, void *data, int (*fn)(device *, void *))
{
    if (!parent || !parent->private_part)
        return 0;
    klist_iter i;
    klist_iter_init_node(&parent->private_part->klist_children, &i,
                         from && from->private_part ? &from->private_part->knode_parent : nullptr);
    int error = 0;
    device *child;
    while (!error && (child = prev_device(&i)))
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

device *device_find_child(device *parent, const void *data, int (*match)(device *dev, const void *data))
{
    if (!parent || !parent->private_part)
        return nullptr;
    klist_iter i;
    klist_iter_init(&parent->private_part->klist_children, &i);
    return klist_find_device(&i, to_device_private_parent, data, match);
}

int device_match_name(device *dev, const void *name) { return sysfs_streq(dev_name(dev), static_cast<const char *>(name)); }
int device_match_of_node(device *dev, const void *np) { return np && dev->of_node == np; }
int device_match_fwnode(device *dev, const void *fwnode) { return fwnode && dev_fwnode(dev) == fwnode; }
int device_match_devt(device *dev, const void *pdevt) { return dev->devt == *static_cast<const u32 *>(pdevt); }
int device_match_type(device *dev, const void *type) { return dev->type == type; }
int device_match_any(device *, const void *) { return 1; }
int device_match_acpi_dev(device *, const void *) { return 0; }
int device_match_acpi_handle(device *, const void *) { return 0; }

// Firmware nodes.

static bool fwnode_is_primary(const fwnode_handle *fwnode)
{
    return fwnode && !IS_ERR(fwnode->secondary);
}

void device_set_node(device *dev, fwnode_handle *fwnode)
{
    dev->fwnode = fwnode;
    dev->of_node = to_of_node(fwnode);
}

void set_primary_fwnode(device *dev, fwnode_handle *fwnode)
{
    device *parent = dev->parent;
    fwnode_handle *fn = dev->fwnode;
    if (fwnode) {
        if (fwnode_is_primary(fn))
            fn = fn->secondary;
        if (fn) {
            WARN_ON(fwnode->secondary);
            fwnode->secondary = fn;
        }
        dev->fwnode = fwnode;
    } else {
        if (fwnode_is_primary(fn)) {
            dev->fwnode = fn->secondary;
            if (!(parent && fn == parent->fwnode))
                fn->secondary = nullptr;
        } else {
            dev->fwnode = nullptr;
        }
    }
}

void set_secondary_fwnode(device *dev, fwnode_handle *fwnode)
{
    if (fwnode)
        fwnode->secondary = static_cast<fwnode_handle *>(ERR_PTR(-ENODEV));
    if (fwnode_is_primary(dev->fwnode))
        dev->fwnode->secondary = fwnode;
    else
        dev->fwnode = fwnode;
}

// Device-tree node references are no-ops: nodes of the boot tree are never freed.
void device_set_of_node_from_dev(device *dev, const device *dev2)
{
    dev->of_node = dev2->of_node;
    dev->of_node_reused = true;
}

int device_add_of_node(device *dev, device_node *of_node)
{
    if (!dev || !of_node)
        return -EINVAL;
    if (dev->of_node) {
        dev_err(dev, "Cannot replace node %pOF with %pOF\n", dev->of_node, of_node);
        return -EBUSY;
    }
    dev->of_node = of_node;
    if (!dev->fwnode)
        dev->fwnode = &of_node->fwnode;
    return 0;
}

void device_remove_of_node(device *dev)
{
    if (!dev || !dev->of_node)
        return;
    if (dev->fwnode == &dev->of_node->fwnode)
        dev->fwnode = nullptr;
    dev->of_node = nullptr;
}

// The device order (the devices kset's list, walked backward at shutdown).

void devices_kset_move_last(device *dev)
{
    if (!devices_kset)
        return;
    spin_lock(&devices_kset->members_lock);
    list_move_tail(&dev->kobj.kset_links, &devices_kset->members);
    spin_unlock(&devices_kset->members_lock);
}

// Start-up.

int devices_init()
{
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_kobj)
        goto dev_kobj_err;
    sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
    if (!sysfs_dev_block_kobj)
        goto block_kobj_err;
    sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
    if (!sysfs_dev_char_kobj)
        goto char_kobj_err;
    device_link_wq = alloc_workqueue("device_link_wq", 0, 0);
    if (!device_link_wq)
        goto wq_err;
    return 0;

wq_err:
    kobject_put(sysfs_dev_char_kobj);
    sysfs_dev_char_kobj = nullptr;
char_kobj_err:
    kobject_put(sysfs_dev_block_kobj);
    sysfs_dev_block_kobj = nullptr;
block_kobj_err:
    kobject_put(dev_kobj);
    dev_kobj = nullptr;
dev_kobj_err:
    kset_unregister(devices_kset);
    devices_kset = nullptr;
    return -ENOMEM;
}

} // namespace vorel
