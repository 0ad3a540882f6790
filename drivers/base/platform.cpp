// The platform bus: allocation, naming and registration of platform devices (their resources
// claimed in the resource tree), the bus's matching rule and its probe, remove and shutdown
// wrappers, the resource and interrupt look-ups of platform drivers, the managed remapping
// forms, driver registration (single, arrays, probe-once), the uevent and "modalias" text,
// and the bus's start-up.
#include <vorel/platform_device.h>

#include "base.h"

#include <vorel/cpumask.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/idr.h>
#include <vorel/io.h>
#include <vorel/irqdesc.h>
#include <vorel/irqdomain.h>
#include <vorel/of.h>
#include <vorel/of_irq.h>
#include <vorel/of_platform.h>
#include <vorel/property.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// The automatic instance numbers.
static DEFINE_IDA(platform_devid_ida);

// Default parent for devices added without one. platform_bus_init registers it before the bus
// type.
device platform_bus = {.init_name = "platform"};

// Resources.

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        resource *r = &dev->resource_[i];
        // The count drops only on a type match, since && evaluates num-- last. With resources MEM,
        // IRQ, MEM and a request for MEM number 1, entry 0 lowers num to 0, entry 1 is passed over
        // and entry 2 is returned.
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}

resource *platform_get_mem_or_io(platform_device *dev, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        resource *r = &dev->resource_[i];
        // Memory and port resources share one count here, unlike in platform_get_resource: for
        // MEM, IRQ, IO, number 1 is the IO entry.
        if ((resource_type(r) & (IORESOURCE_IO | IORESOURCE_MEM)) && num-- == 0)
            return r;
    }
    return nullptr;
}

resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        resource *r = &dev->resource_[i];
        // Unnamed entries are skipped before strcmp could read a null name. platform_device_add
        // gives such entries the device's name, so after adding they can be found under that.
        if (r->name && type == resource_type(r) && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

void *devm_platform_get_and_ioremap_resource(platform_device *pdev, unsigned int index, resource **res)
{
    resource *r = platform_get_resource(pdev, IORESOURCE_MEM, index);
    // The look-up result is stored even when it is null, so a caller that passes res must check
    // the returned mapping before using *res.
    if (res)
        *res = r;
    return devm_ioremap_resource(&pdev->dev, r);
}

void *devm_platform_ioremap_resource(platform_device *pdev, unsigned int index)
{
    return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void *devm_platform_ioremap_resource_byname(platform_device *pdev, const char *name)
{
    return devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, name));
}

// Interrupts.

// The trigger type in an interrupt resource's low flag bits becomes the interrupt's default.
static int irq_from_resource(const resource *r)
{
    // Without any of these bits the interrupt keeps the trigger type it already has, and no
    // descriptor look-up is made.
    if (r->flags & IORESOURCE_BITS) {
        irq_data *d = irq_get_irq_data(unsigned(r->start));
        if (!d)
            return -ENXIO;
        irqd_set_trigger_type(d, u32(r->flags & IORESOURCE_BITS & 0xf));
    }
    return int(r->start);
}

int platform_get_irq_affinity(platform_device *dev, unsigned int num, const cpumask **affinity)
{
    int ret = -ENXIO;
    bool from_tree = false;
    // The device tree is asked first. A positive number is final, and -EPROBE_DEFER goes straight
    // back so that the probe can be retried once the interrupt's provider is ready; zero or
    // another error falls through to the resource table.
    if (to_of_node(dev_fwnode(&dev->dev))) {
        ret = of_irq_get(dev->dev.of_node, int(num));
        if (ret > 0)
            from_tree = true;
        else if (ret == -EPROBE_DEFER)
            return ret;
    }
    if (!from_tree) {
        resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
        if (!r)
            return -ENXIO;
        ret = irq_from_resource(r);
        if (ret < 0)
            return ret;
        // Zero is turned into an error, so callers see either a positive number or a negative
        // code. platform_irq_count relies on this when it treats every non-negative result as one
        // more interrupt.
        if (ret == 0) {
            WARN(1, "0 is an invalid IRQ number\n");
            return -EINVAL;
        }
    }
    // The tree's affinity when it gives one, else every possible CPU serves the interrupt.
    if (affinity && ret > 0) {
        // The mask pointer is written only on success and only when asked for;
        // platform_get_irq_optional passes null and skips this step.
        const cpumask *mask = nullptr;
        if (to_of_node(dev_fwnode(&dev->dev)))
            mask = of_irq_get_affinity(dev->dev.of_node, int(num));
        *affinity = mask ? mask : cpu_possible_mask;
    }
    return ret;
}

int platform_get_irq_optional(platform_device *dev, unsigned int num)
{
    return platform_get_irq_affinity(dev, num, nullptr);
}

int platform_get_irq(platform_device *dev, unsigned int num)
{
    // The optional form stays silent about a missing interrupt; this one adds the message through
    // dev_err_probe, which hands back the same error code.
    int ret = platform_get_irq_optional(dev, num);
    if (ret < 0)
        return dev_err_probe(&dev->dev, ret, "IRQ index %u not found\n", num);
    return ret;
}

int platform_irq_count(platform_device *dev)
{
    int ret, nr = 0;
    // Counts upward until the first index that fails, so a gap ends the count: if indexes 0 and 1
    // resolve and 2 does not, the result is 2 even if 3 would. The optional look-up is used
    // because running off the end is the normal way out.
    while ((ret = platform_get_irq_optional(dev, unsigned(nr))) >= 0)
        nr++;
    // A deferral means the total is not yet known, so it is passed on instead of a count that
    // would be too small.
    if (ret == -EPROBE_DEFER)
        return ret;
    return nr;
}

static int __platform_get_irq_byname(platform_device *dev, const char *name)
{
    int ret = fwnode_irq_get_byname(dev_fwnode(&dev->dev), name);
    // Same precedence as the look-up by index: firmware first, deferral returned at once, and the
    // resource table for anything else.
    if (ret > 0 || ret == -EPROBE_DEFER)
        return ret;
    resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
    if (!r)
        return -ENXIO;
    // Tested before irq_from_resource, so no trigger type is set for interrupt 0.
    if (WARN(!r->start, "0 is an invalid IRQ number\n"))
        return -EINVAL;
    return irq_from_resource(r);
}

int platform_get_irq_byname(platform_device *dev, const char *name)
{
    int ret = __platform_get_irq_byname(dev, name);
    if (ret < 0)
        return dev_err_probe(&dev->dev, ret, "IRQ %s not found\n", name);
    return ret;
}

int platform_get_irq_byname_optional(platform_device *dev, const char *name)
{
    return __platform_get_irq_byname(dev, name);
}

// The managed record of a device's interrupt numbers.
struct irq_affinity_devres {
    unsigned int count;
    // Trailing array: the allocation must add room for the entries to the size of the struct,
    // which covers count alone.
    unsigned int irq[];
};

static void devm_platform_get_irqs_affinity_release(device *, void *res)
{
    auto *ptr = static_cast<irq_affinity_devres *>(res);
    for (unsigned i = 0; i < ptr->count; i++)
        irq_dispose_mapping(ptr->irq[i]);
}

int devm_platform_get_irqs_affinity(platform_device *dev, irq_affinity *affd, unsigned int minvec,
                                    unsigned int maxvec, int **irqs)
{
    if (!affd)
        return -EPERM;
    if (maxvec < minvec)
        return -ERANGE;
    int nvec = platform_irq_count(dev);
    if (nvec < 0)
        return nvec;
    if (unsigned(nvec) < minvec)
        return -ENOSPC;
    if (unsigned(nvec) > maxvec)
        nvec = int(maxvec);
    auto *ptr = static_cast<irq_affinity_devres *>(devres_alloc(
        devm_platform_get_irqs_affinity_release, sizeof(irq_affinity_devres) + sizeof(unsigned) * size_t(nvec),
        GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    for (int i = 0; i < nvec; i++) {
        int irq = platform_get_irq(dev, unsigned(i));
        if (irq < 0) {
            devres_free(ptr);
            return irq;
        }
        ptr->irq[i] = unsigned(irq);
    }
    // Spreading the vectors over CPUs needs affinity masks this one-CPU kernel cannot make.
    devres_free(ptr);
    (void)irqs;
    return -ENOMEM;
}

// Devices.

static void platform_device_release(device *dev)
{
    platform_device *pdev = to_platform_device(dev);
    // The data, cell and resource pointers are freed here, so each must be null or a separate heap
    // block. That is why platform_device_add_resources and platform_device_add_data store copies
    // and not the caller's pointers.
    kfree(pdev->dev.platform_data);
    kfree(pdev->mfd_cell_);
    kfree(pdev->resource_);
    kfree(pdev);
}

static void platform_device_release_full(device *dev)
{
    // The software node is detached first, while the device is still allocated;
    // platform_device_release then frees the memory that dev lies in.
    device_remove_software_node(dev);
    platform_device_release(dev);
}

static void setup_pdev_dma_masks(platform_device *pdev)
{
    pdev->dev.dma_parms = &pdev->dma_parms;
    // Only unset masks receive the 32-bit default, so a statically defined device keeps the ones
    // it came with. The streaming mask is a pointer and is aimed at storage inside the platform
    // device itself.
    if (!pdev->dev.coherent_mask)
        pdev->dev.coherent_mask = 0xffffffffull;
    if (!pdev->dev.stream_mask) {
        pdev->platform_dma_mask = 0xffffffffull;
        pdev->dev.stream_mask = &pdev->platform_dma_mask;
    }
}

platform_device *platform_device_alloc(const char *name, int id)
{
    size_t len = strlen(name);
    // The name lives directly behind the struct in the same allocation: "uart" needs 4 + 1 extra
    // bytes. One kfree of the device releases both, and the caller's string need not outlive this
    // call.
    auto *pa = static_cast<platform_device *>(kzalloc(sizeof(platform_device) + len + 1, GFP_KERNEL));
    if (!pa)
        return nullptr;
    char *copy = reinterpret_cast<char *>(pa + 1);
    memcpy(copy, name, len + 1);
    pa->name = copy;
    pa->id = id;
    // From here on the device is reference counted and must be dropped with platform_device_put,
    // not kfree, so that the release function set below also frees what was attached later.
    device_initialize(&pa->dev);
    pa->dev.release = platform_device_release;
    setup_pdev_dma_masks(pa);
    return pa;
}

void platform_device_put(platform_device *pdev)
{
    if (!IS_ERR_OR_NULL(pdev))
        put_device(&pdev->dev);
}

int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num)
{
    resource *r = nullptr;
    // The new copy is made before the old array is freed, so a failed allocation leaves the device
    // as it was. With a null res the array is cleared, and num should be 0, because the look-ups
    // index resource_ up to num_resources.
    if (res) {
        r = static_cast<resource *>(kmemdup(res, sizeof(resource) * num, GFP_KERNEL));
        if (!r)
            return -ENOMEM;
    }
    kfree(pdev->resource_);
    pdev->resource_ = r;
    pdev->num_resources = num;
    return 0;
}

int platform_device_add_data(platform_device *pdev, const void *data, size_t size)
{
    void *d = nullptr;
    // Follows the same order as platform_device_add_resources: copy first, then replace. Null data
    // just drops the old block.
    if (data) {
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

// Gives back what adding took: the automatic instance number and the first n resources' places
// in the resource tree.
static void platform_device_unclaim(platform_device *pdev, u32 n)
{
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, unsigned(pdev->id));
        // Restoring the AUTO marker lets a later platform_device_add draw a fresh number instead
        // of treating the freed one as a fixed id.
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    while (n--) {
        resource *r = &pdev->resource_[n];
        // Entries that were never put in a tree, such as interrupts without a parent, have no
        // parent and are passed over.
        if (r->parent)
            release_resource(r);
    }
}

int platform_device_add(platform_device *pdev)
{
    device *dev = &pdev->dev;
    if (!dev->parent)
        dev->parent = &platform_bus;
    dev->bus = &platform_bus_type;

    int ret;
    // For the name "uart", id 3 gives "uart.3", NONE gives "uart", and AUTO with drawn number 0
    // gives "uart.0.auto". The suffix keeps drawn numbers from clashing with a fixed "uart.0".
    switch (pdev->id) {
    default:
        dev_set_name(dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_DEVID_NONE:
        dev_set_name(dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_alloc(&platform_devid_ida, GFP_KERNEL);
        // Nothing has been claimed yet, so this returns directly and does not go through the
        // failed label.
        if (ret < 0)
            return ret;
        pdev->id = ret;
        pdev->id_auto = true;
        dev_set_name(dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }

    // Declared outside the loop because the failure path uses it as the number of resources
    // claimed. If the third insertion fails, i is 2 and entries 1 and 0 are released; if
    // device_add fails, i equals num_resources and all are covered.
    u32 i;
    for (i = 0; i < pdev->num_resources; i++) {
        resource *r = &pdev->resource_[i];
        // Needs the device name, so the naming above has to come first.
        if (!r->name)
            r->name = dev_name(dev);
        resource *p = r->parent;
        // A parent set by the caller is respected; otherwise memory and port ranges go under their
        // global roots. Other types, such as interrupts, are left with no parent and are not
        // inserted.
        if (!p) {
            if (resource_type(r) == IORESOURCE_MEM)
                p = &iomem_resource;
            else if (resource_type(r) == IORESOURCE_IO)
                p = &ioport_resource;
        }
        if (p) {
            ret = insert_resource(p, r);
            if (ret) {
                dev_err(dev, "failed to claim resource %d: %pR\n", int(i), r);
                goto failed;
            }
        }
    }

    // Comes after the claims because adding the device can bind a driver at once, and its probe
    // may map these resources.
    ret = device_add(dev);
    if (ret == 0)
        return 0;

failed:
    platform_device_unclaim(pdev, i);
    return ret;
}

void platform_device_del(platform_device *pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    // The device goes first, so that its driver is unbound before the ranges it was using become
    // free for others to claim.
    device_del(&pdev->dev);
    platform_device_unclaim(pdev, pdev->num_resources);
}

int platform_device_register(platform_device *pdev)
{
    // For devices the caller has allocated, often statically. No release function is set here,
    // unlike in platform_device_alloc, and after a failure the reference from device_initialize is
    // still held.
    device_initialize(&pdev->dev);
    setup_pdev_dma_masks(pdev);
    return platform_device_add(pdev);
}

void platform_device_unregister(platform_device *pdev)
{
    // The order matters: the put may free the device, and platform_device_del still reads its id
    // and resources.
    platform_device_del(pdev);
    platform_device_put(pdev);
}

platform_device *platform_device_register_full(const platform_device_info *pdevinfo)
{
    // A device takes its extra properties from one source, a ready software node or a property
    // list. Both together are refused, and so is either one when fwnode is itself a software node.
    if (pdevinfo->swnode && pdevinfo->properties)
        return static_cast<platform_device *>(ERR_PTR(-EINVAL));
    if ((pdevinfo->swnode || pdevinfo->properties) && is_software_node(pdevinfo->fwnode))
        return static_cast<platform_device *>(ERR_PTR(-EINVAL));

    platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
    if (!pdev)
        return static_cast<platform_device *>(ERR_PTR(-ENOMEM));

    int ret;
    pdev->dev.parent = pdevinfo->parent;
    device_set_node(&pdev->dev, pdevinfo->fwnode);
    pdev->dev.of_node_reused = pdevinfo->of_node_reused;
    // Replaces the 32-bit defaults that platform_device_alloc filled in; a zero dma_mask in the
    // info keeps them.
    if (pdevinfo->dma_mask) {
        pdev->platform_dma_mask = pdevinfo->dma_mask;
        pdev->dev.stream_mask = &pdev->platform_dma_mask;
        pdev->dev.coherent_mask = pdevinfo->dma_mask;
    }
    ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
    if (ret)
        goto err;
    ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
    if (ret)
        goto err;
    if (pdevinfo->swnode) {
        ret = device_add_software_node(&pdev->dev, pdevinfo->swnode);
        if (ret)
            goto err;
        // Switched only after the node was attached, so a failure above still ends in the plain
        // release, which does not try to remove a node.
        pdev->dev.release = platform_device_release_full;
    } else if (pdevinfo->properties) {
        ret = device_create_managed_software_node(&pdev->dev, pdevinfo->properties, nullptr);
        if (ret)
            goto err;
    }
    ret = platform_device_add(pdev);
    if (ret)
        goto err;
    return pdev;

err:
    // Dropping the reference runs the release function, which frees whatever copies were attached
    // before the failure.
    platform_device_put(pdev);
    return static_cast<platform_device *>(ERR_PTR(ret));
}

int platform_add_devices(platform_device **devs, int num)
{
    for (int i = 0; i < num; i++) {
        int ret = platform_device_register(devs[i]);
        if (ret) {
            // The device that failed is not unregistered here; those before it are, newest first.
            // If index 2 fails, 1 and then 0 are undone.
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            return ret;
        }
    }
    return 0;
}

// Drivers.

int __platform_driver_register(platform_driver *drv, module *owner)
{
    // Owner and bus must be in place before driver_register, which can match and probe devices
    // before it returns.
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver *drv) { driver_unregister(&drv->driver); }

// The probe left in a probe-once driver after its registration: later binds fail.
static int platform_probe_fail(platform_device *) { return -ENXIO; }

static int is_bound_to_driver(device *dev, void *driver)
{
    return dev->driver == driver ? 1 : 0;
}

int __platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *), module *module)
{
    if (drv->driver.probe_type_ == PROBE_PREFER_ASYNCHRONOUS) {
        pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
               __func__);
        return -EINVAL;
    }
    // The probe may run only while the caller's code exists: synchronously, never deferred,
    // and not through the "bind" file.
    drv->driver.probe_type_ = PROBE_FORCE_SYNCHRONOUS;
    // platform_probe reads this flag and turns a deferral into -ENXIO, since a retry would come
    // after the real probe has been replaced.
    drv->prevent_deferred_probe = true;
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    // Devices already on the bus are probed inside this call, with the caller's probe still in
    // place.
    int retval = __platform_driver_register(drv, module);
    if (retval)
        return retval;
    // Marks the registration as over; platform_probe compares against this very function to turn
    // away later devices.
    drv->probe = platform_probe_fail;
    // The walk returns nonzero as soon as one device is bound to this driver. If none is, the
    // driver could never gain one, so it is unregistered and -ENODEV returned.
    if (!driver_for_each_device(&drv->driver, nullptr, &drv->driver, is_bound_to_driver)) {
        retval = -ENODEV;
        platform_driver_unregister(drv);
    }
    return retval;
}

platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *),
                                          const resource *res, unsigned int n_res, const void *data, size_t size,
                                          module *module)
{
    int error = -ENOMEM;
    // With no instance number the device is named exactly like the driver, which lets the plain
    // name comparison in platform_match pair them.
    platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
    if (!pdev)
        return static_cast<platform_device *>(ERR_PTR(error));
    error = platform_device_add_resources(pdev, res, n_res);
    if (error)
        goto err_pdev_put;
    error = platform_device_add_data(pdev, data, size);
    if (error)
        goto err_pdev_put;
    error = platform_device_add(pdev);
    if (error)
        goto err_pdev_put;
    // The device has to be on the bus already, because a probe-once driver binds only to what it
    // finds during registration.
    error = __platform_driver_probe(driver, probe, module);
    if (error)
        goto err_pdev_del;
    return pdev;

// The labels fall through: a failed driver registration removes the device and then drops it,
// while earlier failures only drop it.
err_pdev_del:
    platform_device_del(pdev);
err_pdev_put:
    platform_device_put(pdev);
    return static_cast<platform_device *>(ERR_PTR(error));
}

int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner)
{
    for (unsigned i = 0; i < count; i++) {
        int err = __platform_driver_register(drivers[i], owner);
        if (err < 0) {
            pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
            // Starts below the failed index and walks down, so only drivers that were registered
            // are removed.
            while (i--)
                platform_driver_unregister(drivers[i]);
            return err;
        }
    }
    return 0;
}

void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count)
{
    while (count--)
        platform_driver_unregister(drivers[count]);
}

// The bus.

static const platform_device_id *platform_match_id(const platform_device_id *id, platform_device *pdev)
{
    // The table ends with an entry whose name is empty; without it the loop would run past the
    // array.
    for (; id->name[0]; id++)
        if (!strcmp(pdev->name, id->name)) {
            // Remembered so that the driver can later see which entry matched. It is written
            // during matching, before any probe runs.
            pdev->id_entry = id;
            return id;
        }
    return nullptr;
}

static int platform_match(device *dev, const device_driver *drv)
{
    platform_device *pdev = to_platform_device(dev);
    platform_driver *pdrv = to_platform_driver(drv);

    // The lock is held through the comparison so that the override name cannot be replaced while
    // strcmp reads it; the result is saved before unlocking.
    spin_lock(&dev->driver_override.lock);
    // An override settles the question alone: a mismatch returns 0 without trying the tables or
    // the device name.
    if (dev->driver_override.name) {
        int ret = !strcmp(dev->driver_override.name, drv->name);
        spin_unlock(&dev->driver_override.lock);
        return ret;
    }
    spin_unlock(&dev->driver_override.lock);

    if (of_match_device(drv->of_match_table, dev))
        return 1;
    // A driver with an id table is judged by that table, so an entry for its own name must be
    // listed; the plain name comparison is only for drivers without one.
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return !strcmp(pdev->name, drv->name);
}

// Adapts platform_match to the callback form bus_find_device expects, so searches follow the same
// rule as binding.
static int platform_match_driver(device *dev, const void *drv)
{
    return platform_match(dev, static_cast<const device_driver *>(drv));
}

device *platform_find_device_by_driver(device *start, const device_driver *drv)
{
    return bus_find_device(&platform_bus_type, start, drv, platform_match_driver);
}

static int platform_uevent(const device *dev, uevent_env *env)
{
    int rc = of_device_uevent_modalias(dev, env);
    // Only -ENODEV leads to the fallback; success and other errors are returned as they are. A
    // device named "uart" then reports MODALIAS=platform:uart, the same text modalias_show gives.
    if (rc != -ENODEV)
        return rc;
    add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
    return 0;
}

static int platform_probe(device *_dev)
{
    platform_driver *drv = to_platform_driver(_dev->driver);
    platform_device *dev = to_platform_device(_dev);
    // A probe-once driver whose registration is over takes no further device.
    if (drv->probe == platform_probe_fail)
        return -ENXIO;
    // A driver without a probe function binds successfully.
    int ret = drv->probe ? drv->probe(dev) : 0;
    // Deferral is replaced by a final error, so the driver core does not queue the device for
    // another attempt.
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(_dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

static void platform_remove(device *_dev)
{
    platform_driver *drv = to_platform_driver(_dev->driver);
    if (drv->remove)
        drv->remove(to_platform_device(_dev));
}

static void platform_shutdown(device *_dev)
{
    // Shutdown can reach devices that no driver is bound to, and to_platform_driver needs a real
    // driver pointer.
    if (!_dev->driver)
        return;
    platform_driver *drv = to_platform_driver(_dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_platform_device(_dev));
}

static int platform_dma_configure(device *dev)
{
    // Only devices described by the device tree are configured here; others keep the masks they
    // already have.
    if (to_of_node(dev_fwnode(dev)))
        return of_dma_configure(dev, dev->of_node, true);
    return 0;
}

static void platform_dma_cleanup(device *) {}

static ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
    ssize_t len = of_device_modalias(dev, buf, 4096);
    if (len != -ENODEV)
        return len;
    return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}
static DEVICE_ATTR_RO(modalias);

// Reports -1, the customary value for no node, but platform_dev_attrs_visible hides this file.
static ssize_t numa_node_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", -1); }
static DEVICE_ATTR_RO(numa_node);

static umode_t platform_dev_attrs_visible(kobject *, sysfs_attribute *a, int)
{
    // No device of this machine belongs to a memory node.
    if (a == &dev_attr_numa_node.attr)
        return 0;
    // Returning the declared mode shows the file unchanged, whereas 0 above keeps it from being
    // created.
    return a->mode;
}

static sysfs_attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_numa_node.attr, nullptr};
static const attribute_group platform_dev_group = {.is_visible = platform_dev_attrs_visible,
                                                   .attrs = platform_dev_attrs};
static const attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

const bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .probe = platform_probe,
    .remove = platform_remove,
    .shutdown = platform_shutdown,
    .dma_configure = platform_dma_configure,
    .dma_cleanup = platform_dma_cleanup,
    .driver_override = true,
};

void early_platform_cleanup() {}

int platform_bus_init()
{
    early_platform_cleanup();
    // The root device comes before the bus type, because platform_device_add uses it as the
    // default parent.
    int error = device_register(&platform_bus);
    if (error) {
        // A failed device_register still leaves a reference, which has to be dropped by
        // put_device.
        put_device(&platform_bus);
        return error;
    }
    error = bus_register(&platform_bus_type);
    // Undoes the first step, so a failure does not leave the root device registered without its
    // bus.
    if (error)
        device_unregister(&platform_bus);
    return error;
}

} // namespace vorel
