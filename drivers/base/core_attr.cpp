// Device attributes, names and messages: the attribute dispatch of every device file, the
// generic variable attributes, class devices made in one call, the uevent variables of a
// device and its node name, the "uevent", "dev" and "removable" files, and the device
// messages, whose log records carry the device's subsystem and identifier.
#include "base.h"

#include <vorel/errno.h>
#include <vorel/kallsyms.h>
#include <vorel/kstrtox.h>
#include <vorel/of_platform.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

static device_attribute *to_dev_attr(sysfs_attribute *a) { return container_of(a, device_attribute, attr); }

ssize_t dev_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    device_attribute *dev_attr = to_dev_attr(attr);
    device *dev = kobj_to_dev(kobj);
    ssize_t ret = -EIO;
    if (dev_attr->show)
        ret = dev_attr->show(dev, dev_attr, buf);
    if (ret >= 4096)
        printk("dev_attr_show: %pS returned bad count\n", reinterpret_cast<void *>(dev_attr->show));
    return ret;
}

ssize_t dev_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
    device_attribute *dev_attr = to_dev_attr(attr);
    return dev_attr->store ? dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count) : -EIO;
}

// Generic variable attributes.

static dev_ext_attribute *to_ext_attr(device_attribute *a) { return container_of(a, dev_ext_attribute, attr); }

ssize_t device_store_ulong(device *, device_attribute *attr, const char *buf, size_t size)
{
    unsigned long new_val;
    int ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    *static_cast<unsigned long *>(to_ext_attr(attr)->var) = new_val;
    return ssize_t(size);
}

ssize_t device_show_ulong(device *, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%lx\n", *static_cast<unsigned long *>(to_ext_attr(attr)->var));
}

ssize_t device_store_int(device *, device_attribute *attr, const char *buf, size_t size)
{
    int new_val;
    int ret = kstrtoint(buf, 0, &new_val);
    if (ret)
        return ret;
    *static_cast<int *>(to_ext_attr(attr)->var) = new_val;
    return ssize_t(size);
}

ssize_t device_show_int(device *, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", *static_cast<int *>(to_ext_attr(attr)->var));
}

ssize_t device_store_bool(device *, device_attribute *attr, const char *buf, size_t size)
{
    if (kstrtobool(buf, static_cast<bool *>(to_ext_attr(attr)->var)) < 0)
        return -EINVAL;
    return ssize_t(size);
}

ssize_t device_show_bool(device *, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", *static_cast<bool *>(to_ext_attr(attr)->var));
}

ssize_t device_show_string(device *, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%s\n", static_cast<const char *>(to_ext_attr(attr)->var));
}

// Files.

int device_create_file(device *dev, const device_attribute *attr)
{
    if (!dev)
        return 0;
    WARN(attr->attr.mode & 0222 && !attr->store, "Attribute %s: write permission without 'store'\n", attr->attr.name);
    WARN(attr->attr.mode & 0444 && !attr->show, "Attribute %s: read permission without 'show'\n", attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device *dev, const device_attribute *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(device *dev, const device_attribute *attr)
{
    return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(device *dev, const sysfs_bin_attribute *attr)
{
    return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device *dev, const sysfs_bin_attribute *attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device *dev, const attribute_group *const *groups)
{
    return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(device *dev, const attribute_group *const *groups)
{
    sysfs_remove_groups(&dev->kobj, groups);
}

static void devm_attr_group_remove(device *dev, void *res)
{
    sysfs_remove_group(&dev->kobj, *static_cast<const attribute_group **>(res));
}

int devm_device_add_group(device *dev, const attribute_group *grp)
{
    auto **devres = static_cast<const attribute_group **>(__devres_alloc_node(
        devm_attr_group_remove, sizeof(const attribute_group *), GFP_KERNEL, -1, "devm_attr_group_remove"));
    if (!devres)
        return -ENOMEM;
    int error = sysfs_create_group(&dev->kobj, grp);
    if (error) {
        devres_free(devres);
        return error;
    }
    *devres = grp;
    devres_add(dev, devres);
    return 0;
}

// Class devices in one call.

static void device_create_release(device *dev) { kfree(dev); }

device *device_create_heap_vargs(const device_class *cls, device *parent, u32 devt, void *drvdata,
                                 const attribute_group **groups, bool no_pm, const char *fmt, va_list args)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return static_cast<device *>(ERR_PTR(-ENOMEM));
    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev->power.no_pm = no_pm;
    dev_set_drvdata(dev, drvdata);
    int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        put_device(dev);
        return static_cast<device *>(ERR_PTR(retval));
    }
    return dev;
}

__printf(6, 0) static device *device_create_groups_vargs(const device_class *cls, device *parent, u32 devt,
                                                         void *drvdata, const attribute_group **groups,
                                                         const char *fmt, va_list args)
{
    if (IS_ERR_OR_NULL(cls))
        return static_cast<device *>(ERR_PTR(-ENODEV));
    return device_create_heap_vargs(cls, parent, devt, drvdata, groups, false, fmt, args);
}

device *device_create(const device_class *cls, device *parent, u32 devt, void *drvdata, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
    va_end(vargs);
    return dev;
}

device *device_create_with_groups(const device_class *cls, device *parent, u32 devt, void *drvdata,
                                  const attribute_group **groups, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void device_destroy(const device_class *cls, u32 devt)
{
    device *dev = class_find_device(cls, nullptr, &devt, device_match_devt);
    if (dev) {
        put_device(dev);
        device_unregister(dev);
    }
}

// Names.

const char *dev_bus_name(const device *dev)
{
    if (dev->bus)
        return dev->bus->name;
    return dev->class_ ? dev->class_->name : "";
}

const char *dev_driver_string(const device *dev)
{
    // The driver may be unbinding: read it once.
    device_driver *drv = READ_ONCE(dev->driver);
    return drv ? drv->name : dev_bus_name(dev);
}

const char *device_get_devnode(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp)
{
    *tmp = nullptr;
    if (dev->type && dev->type->devnode) {
        *tmp = dev->type->devnode(dev, mode, uid, gid);
        if (*tmp)
            return *tmp;
    }
    if (dev->class_ && dev->class_->devnode) {
        *tmp = dev->class_->devnode(dev, mode);
        if (*tmp)
            return *tmp;
    }
    if (!strchr(dev_name(dev), '!'))
        return dev_name(dev);
    char *s = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char *c = s; *c; c++)
        if (*c == '!')
            *c = '/';
    *tmp = s;
    return s;
}

// The uevent variables of a device.

int dev_uevent(const kobject *kobj, uevent_env *env)
{
    const device *dev = kobj_to_dev(kobj);
    if (MAJOR(dev->devt)) {
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        umode_t mode = 0;
        kuid_t uid = GLOBAL_ROOT_UID;
        kgid_t gid = GLOBAL_ROOT_GID;
        const char *tmp;
        const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", unsigned(mode & 0777));
            if (uid != GLOBAL_ROOT_UID)
                add_uevent_var(env, "DEVUID=%u", unsigned(uid));
            if (gid != GLOBAL_ROOT_GID)
                add_uevent_var(env, "DEVGID=%u", unsigned(gid));
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);

    if (subsys_private *sp = bus_to_subsys(dev->bus)) {
        spin_lock(&sp->klist_drivers.lock);
        if (dev->driver)
            add_uevent_var(env, "DRIVER=%s", dev->driver->name);
        spin_unlock(&sp->klist_drivers.lock);
        subsys_put(sp);
    }
    of_device_uevent(dev, env);

    int retval = 0;
    if (dev->bus && dev->bus->uevent)
        retval = dev->bus->uevent(dev, env);
    if (dev->class_ && dev->class_->dev_uevent)
        retval = dev->class_->dev_uevent(dev, env);
    if (dev->type && dev->type->uevent)
        retval = dev->type->uevent(dev, env);
    return retval;
}

ssize_t uevent_show(device *dev, device_attribute *, char *buf)
{
    kobject *top_kobj = &dev->kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return 0;
    kset *set = top_kobj->kset;
    if (!set->uevent_ops || !set->uevent_ops->uevent)
        return 0;
    if (set->uevent_ops->filter && !set->uevent_ops->filter(&dev->kobj))
        return 0;
    auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    ssize_t len = 0;
    if (!set->uevent_ops->uevent(&dev->kobj, env))
        for (int i = 0; i < env->envp_idx; i++)
            len += sysfs_emit_at(buf, int(len), "%s\n", env->envp[i]);
    kfree(env);
    return len;
}

ssize_t uevent_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    int rc = kobject_synth_uevent(&dev->kobj, buf, count);
    if (rc) {
        dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", rc);
        return rc;
    }
    return ssize_t(count);
}

ssize_t dev_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

ssize_t removable_show(device *dev, device_attribute *, char *buf)
{
    const char *loc;
    switch (dev->removable) {
    case DEVICE_REMOVABLE:
        loc = "removable";
        break;
    case DEVICE_FIXED:
        loc = "fixed";
        break;
    default:
        loc = "unknown";
    }
    return sysfs_emit(buf, "%s\n", loc);
}

// Messages.

static void set_dev_info(const device *dev, dev_printk_info *dev_info)
{
    memset(dev_info, 0, sizeof(*dev_info));
    const char *subsys;
    if (dev->class_)
        subsys = dev->class_->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return;
    strscpy(dev_info->subsystem, subsys);
    // A network device's identifier ("n" and its interface index) comes with the network
    // devices' own records, which embed no driver-core device in this kernel.
    if (MAJOR(dev->devt)) {
        char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
        snprintf(dev_info->device, sizeof(dev_info->device), "%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
    } else {
        snprintf(dev_info->device, sizeof(dev_info->device), "+%s:%s", subsys, dev_name(dev));
    }
}

int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args)
{
    dev_printk_info dev_info;
    set_dev_info(dev, &dev_info);
    return vprintk_emit(0, level, dev_info.subsystem[0] ? &dev_info : nullptr, fmt, args);
}

int dev_printk_emit(int level, const device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

static void __dev_printk(const char *level, const device *dev, va_format *vaf)
{
    if (dev)
        dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
    else
        printk("%s(NULL device *): %pV", level, vaf);
}

void _dev_printk(const char *level, const device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    __dev_printk(level, dev, &vaf);
    va_end(args);
}

#define define_dev_printk_level(func, kern_level)                                                  \
    void func(const device *dev, const char *fmt, ...)                                             \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, fmt);                                                                       \
        va_format vaf = {fmt, &args};                                                              \
        __dev_printk(kern_level, dev, &vaf);                                                       \
        va_end(args);                                                                              \
    }

define_dev_printk_level(_dev_emerg, KERN_EMERG)
define_dev_printk_level(_dev_alert, KERN_ALERT)
define_dev_printk_level(_dev_crit, KERN_CRIT)
define_dev_printk_level(_dev_err, KERN_ERR)
define_dev_printk_level(_dev_warn, KERN_WARNING)
define_dev_printk_level(_dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

static int dev_probe_failed(const device *dev, int err, bool fatal, const char *fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    va_format vaf = {fmt, &copy};
    switch (err) {
    case -EPROBE_DEFER:
        device_set_deferred_probe_reason(dev, &vaf);
        break;
    case -ENOMEM:
        // The allocator has already said why.
        break;
    default:
        if (fatal)
            dev_err(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
        else
            dev_warn(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
    }
    va_end(copy);
    return err;
}

int dev_err_probe(const device *dev, int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    dev_probe_failed(dev, err, true, fmt, args);
    va_end(args);
    return err;
}

int dev_warn_probe(const device *dev, int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    dev_probe_failed(dev, err, false, fmt, args);
    va_end(args);
    return err;
}

} // namespace vorel
