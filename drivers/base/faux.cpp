// The faux bus: one driver that takes every device, and a root device "faux" under which
// parentless faux devices sit (/sys/devices/faux).  Each device's private record keeps the
// caller's operations and attribute groups and is freed with the device.
#include "base.h"

#include <vorel/faux.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

struct faux_object {
    faux_device faux_dev;
    const faux_device_ops *faux_ops;
    const attribute_group **groups;
};

faux_object *to_faux_object(device *dev) { return container_of(to_faux_device(dev), faux_object, faux_dev); }

device *faux_bus_root;

int faux_match(device *, const device_driver *) { return 1; }

int faux_probe(device *dev)
{
    faux_object *obj = to_faux_object(dev);
    const faux_device_ops *ops = obj->faux_ops;
    int ret = 0;
    if (ops && ops->probe)
        ret = ops->probe(&obj->faux_dev);
    if (ret)
        return ret;
    // Added after the probe, so that they show what the probe set up.
    ret = device_add_groups(dev, obj->groups);
    if (ret && ops && ops->remove)
        ops->remove(&obj->faux_dev);
    return ret;
}

void faux_remove(device *dev)
{
    faux_object *obj = to_faux_object(dev);
    device_remove_groups(dev, obj->groups);
    if (obj->faux_ops && obj->faux_ops->remove)
        obj->faux_ops->remove(&obj->faux_dev);
}

const bus_type faux_bus_type = {.name = "faux", .match = faux_match, .probe = faux_probe, .remove = faux_remove};

device_driver faux_driver = {
    .name = "faux_driver",
    .bus = &faux_bus_type,
    .suppress_bind_attrs = true,
    .probe_type_ = PROBE_FORCE_SYNCHRONOUS,
};

void faux_device_release(device *dev) { kfree(to_faux_object(dev)); }

} // namespace

faux_device *faux_device_create_with_groups(const char *name, device *parent, const faux_device_ops *faux_ops,
                                            const attribute_group **groups)
{
    if (!faux_bus_root)
        return nullptr;
    auto *obj = static_cast<faux_object *>(kzalloc(sizeof(faux_object), GFP_KERNEL));
    if (!obj)
        return nullptr;
    obj->faux_ops = faux_ops;
    obj->groups = groups;

    device *dev = &obj->faux_dev.dev;
    device_initialize(dev);
    dev->release = faux_device_release;
    dev->parent = parent ? parent : faux_bus_root;
    dev->bus = &faux_bus_type;
    dev_set_name(dev, "%s", name);
    dev->power.no_pm = true;

    int ret = device_add(dev);
    if (ret) {
        pr_err("%s: device_add for faux device '%s' failed with %d\n", "faux_device_create_with_groups", name,
               ret);
        put_device(dev);
        return nullptr;
    }
    // A probe that failed left the device unbound: it goes again.
    if (!dev->driver) {
        faux_device_destroy(&obj->faux_dev);
        return nullptr;
    }
    return &obj->faux_dev;
}

faux_device *faux_device_create(const char *name, device *parent, const faux_device_ops *faux_ops)
{
    return faux_device_create_with_groups(name, parent, faux_ops, nullptr);
}

void faux_device_destroy(faux_device *faux_dev)
{
    if (!faux_dev)
        return;
    device_del(&faux_dev->dev);
    put_device(&faux_dev->dev);
}

int faux_bus_init()
{
    device *root = root_device_register("faux");
    if (IS_ERR(root))
        return int(PTR_ERR(root));
    int ret = bus_register(&faux_bus_type);
    if (ret)
        goto err_bus;
    ret = driver_register(&faux_driver);
    if (ret)
        goto err_driver;
    faux_bus_root = root;
    return ret;

err_driver:
    bus_unregister(&faux_bus_type);
err_bus:
    root_device_unregister(root);
    return ret;
}

} // namespace vorel
