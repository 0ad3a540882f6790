// Changing registered devices: renaming (directory, class link, one "move" uevent), moving
// under another parent (glue directories included), changing the owner of the sysfs entries,
// the device-hotplug lock, shutting every device down in reverse devices-list order, and
// root devices, the parentless placeholders under /sys/devices.
#include "base.h"

#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/module.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

static const namespace_common *device_class_namespace(const device *dev)
{
    return dev->class_ && dev->class_->namespace_ ? dev->class_->namespace_(dev) : nullptr;
}

int device_rename(device *dev, const char *new_name)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    subsys_private *sp = nullptr;
    int error = 0;
    char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }
    if (dev->class_) {
        sp = class_to_subsys(dev->class_);
        if (!sp) {
            error = -EINVAL;
            goto out;
        }
        error = sysfs_rename_link_ns(&sp->subsys.kobj, &dev->kobj, old_device_name, new_name,
                                     device_class_namespace(dev));
        if (error)
            goto out;
    }
    error = kobject_rename(&dev->kobj, new_name);
    if (error && sp)
        sysfs_rename_link_ns(&sp->subsys.kobj, &dev->kobj, new_name, old_device_name, device_class_namespace(dev));
out:
    subsys_put(sp);
    put_device(dev);
    kfree(old_device_name);
    return error;
}

// The class device's "device" link follows its parent.
static int device_move_class_links(device *dev, device *old_parent, device *new_parent)
{
    if (!dev->class_)
        return 0;
    if (old_parent)
        sysfs_remove_link(&dev->kobj, "device");
    return new_parent ? sysfs_create_link(&dev->kobj, &new_parent->kobj, "device") : 0;
}

static void device_set_parent_membership(device *dev, device *old_parent, device *new_parent)
{
    dev->parent = new_parent;
    if (old_parent)
        klist_remove(&dev->private_part->knode_parent);
    if (new_parent)
        klist_add_tail(&dev->private_part->knode_parent, &new_parent->private_part->klist_children);
}

int device_move(device *dev, device *new_parent, dpm_order dpm_order)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error;
    new_parent = get_device(new_parent);
    device *old_parent = dev->parent;
    kobject *old_parent_kobj = dev->kobj.parent;
    kobject *new_parent_kobj = get_device_parent(dev, new_parent);
    if (IS_ERR(new_parent_kobj)) {
        error = int(PTR_ERR(new_parent_kobj));
        put_device(new_parent);
        goto out;
    }
    error = kobject_move(&dev->kobj, new_parent_kobj);
    if (error) {
        cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    device_set_parent_membership(dev, old_parent, new_parent);

    error = device_move_class_links(dev, old_parent, new_parent);
    if (error) {
        device_move_class_links(dev, new_parent, old_parent);
        if (!kobject_move(&dev->kobj, old_parent_kobj)) {
            // Back where it was: the new parent and its glue directory are let go.
            device_set_parent_membership(dev, new_parent, old_parent);
            cleanup_glue_dir(dev, new_parent_kobj);
            put_device(new_parent);
        } else {
            // The device stays under the new parent: it keeps that parent and glue directory
            // and gives up the old ones.
            cleanup_glue_dir(dev, old_parent_kobj);
            put_device(old_parent);
        }
        goto out;
    }

    if (devices_kset) {
        spin_lock(&devices_kset->members_lock);
        switch (dpm_order) {
        case DPM_ORDER_NONE:
            break;
        case DPM_ORDER_DEV_AFTER_PARENT:
            if (new_parent)
                list_move(&dev->kobj.kset_links, &new_parent->kobj.kset_links);
            break;
        case DPM_ORDER_PARENT_BEFORE_DEV:
            if (new_parent)
                list_move_tail(&new_parent->kobj.kset_links, &dev->kobj.kset_links);
            break;
        case DPM_ORDER_DEV_LAST:
            list_move_tail(&dev->kobj.kset_links, &devices_kset->members);
            break;
        }
        spin_unlock(&devices_kset->members_lock);
    }
    // The old glue directory goes when this device was its last child.
    cleanup_glue_dir(dev, old_parent_kobj);
    put_device(old_parent);
out:
    put_device(dev);
    return error;
}

int device_change_owner(device *dev, kuid_t kuid, kgid_t kgid)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    subsys_private *sp = nullptr;
    int error = sysfs_change_owner(&dev->kobj, kuid, kgid);
    if (error)
        goto out;
    error = sysfs_file_change_owner(&dev->kobj, "uevent", kuid, kgid);
    if (error)
        goto out;
    if (dev->class_) {
        error = sysfs_groups_change_owner(&dev->kobj, dev->class_->dev_groups, kuid, kgid);
        if (error)
            goto out;
    }
    if (dev->type) {
        error = sysfs_groups_change_owner(&dev->kobj, dev->type->groups, kuid, kgid);
        if (error)
            goto out;
    }
    error = sysfs_groups_change_owner(&dev->kobj, dev->groups, kuid, kgid);
    if (error)
        goto out;
    if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled) {
        error = sysfs_file_change_owner(&dev->kobj, "online", kuid, kgid);
        if (error)
            goto out;
    }
    sp = class_to_subsys(dev->class_);
    if (!sp) {
        error = -EINVAL;
        goto out;
    }
    error = sysfs_link_change_owner(&sp->subsys.kobj, &dev->kobj, dev_name(dev), kuid, kgid);
out:
    subsys_put(sp);
    put_device(dev);
    return error;
}

// The device-hotplug lock.

static DEFINE_MUTEX(device_hotplug_lock);

void lock_device_hotplug() { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug() { mutex_unlock(&device_hotplug_lock); }

// A sysfs writer may not wait for the lock: removing the device holds it while waiting for
// the file's writers to leave.  It backs off and asks for the call to be repeated instead.
int lock_device_hotplug_sysfs()
{
    if (mutex_trylock(&device_hotplug_lock))
        return 0;
    msleep(5);
    return -ERESTARTNOINTR;
}

// Shutdown.

void device_shutdown()
{
    // Probing finishes and stops for good.
    device_block_probing();
    if (!devices_kset)
        return;
    spin_lock(&devices_kset->members_lock);
    while (!list_empty(&devices_kset->members)) {
        device *dev = kobj_to_dev(list_last_entry(&devices_kset->members, &kobject::kset_links));
        // The parent is held so that it cannot go while its child is handled.
        device *parent = get_device(dev->parent);
        get_device(dev);
        // Off the list, so that each device is handled once even when it stays registered.
        list_del_init(&dev->kobj.kset_links);
        spin_unlock(&devices_kset->members_lock);

        if (parent)
            device_lock(parent);
        device_lock(dev);
        if (dev->class_ && dev->class_->shutdown_pre) {
            if (initcall_debug)
                dev_info(dev, "shutdown_pre\n");
            dev->class_->shutdown_pre(dev);
        }
        if (dev->bus && dev->bus->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);
        spin_lock(&devices_kset->members_lock);
    }
    spin_unlock(&devices_kset->members_lock);
}

// Root devices.

struct root_device {
    device dev;
    module *owner;
};

static void root_device_release(device *dev) { kfree(container_of(dev, root_device, dev)); }

device *__root_device_register(const char *name, module *owner)
{
    auto *root = static_cast<root_device *>(kzalloc(sizeof(root_device), GFP_KERNEL));
    if (!root)
        return static_cast<device *>(ERR_PTR(-ENOMEM));
    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        kfree(root);
        return static_cast<device *>(ERR_PTR(err));
    }
    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return static_cast<device *>(ERR_PTR(err));
    }
    if (owner) {
        err = sysfs_create_link(&root->dev.kobj, &owner->mkobj.kobj, "module");
        if (err) {
            device_unregister(&root->dev);
            return static_cast<device *>(ERR_PTR(err));
        }
        root->owner = owner;
    }
    return &root->dev;
}

void root_device_unregister(device *dev)
{
    root_device *root = container_of(dev, root_device, dev);
    if (root->owner)
        sysfs_remove_link(&root->dev.kobj, "module");
    device_unregister(dev);
}

} // namespace vorel
