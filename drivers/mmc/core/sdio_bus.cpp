// The bus "sdio": one device per function of an SDIO card, named after the card and the
// function number, matched to function drivers by class, vendor and device.
#include "core.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>

namespace vorel {

static sdio_driver *to_sdio_driver(const device_driver *d)
{
    // drv is embedded in sdio_driver, so stepping back from its address gives the enclosing
    // record. This holds only for drivers registered through __sdio_register_driver; the
    // const_cast lets one helper serve const and non-const callers.
    return container_of(const_cast<device_driver *>(d), sdio_driver, drv);
}

// ---- Attributes ------------------------------------------------------------------------------

#define SDIO_FUNC_ATTR(name, fmt, ...)                                                             \
    static ssize_t name##_show(device *dev, device_attribute *, char *buf)                       \
    {                                                                                              \
        const sdio_func *func = dev_to_sdio_func(dev);                                             \
        return sysfs_emit(buf, fmt, __VA_ARGS__);                                                  \
    }                                                                                              \
    static DEVICE_ATTR_RO(name)

SDIO_FUNC_ATTR(class, "0x%02x\n", func->class_);
SDIO_FUNC_ATTR(vendor, "0x%04x\n", func->vendor);
SDIO_FUNC_ATTR(device, "0x%04x\n", func->device_);
SDIO_FUNC_ATTR(revision, "%u.%u\n", func->major_rev, func->minor_rev);
// Must stay in step with the MODALIAS string in sdio_bus_uevent. Class 0x07, vendor 0x1234 and
// device 0x00ab give "sdio:c07v1234d00AB".
SDIO_FUNC_ATTR(modalias, "sdio:c%02Xv%04Xd%04X\n", func->class_, func->vendor, func->device_);

// num counts from 1, so info1 reads info[0]. A string the card did not supply gives -ENODATA,
// while one supplied but empty reads as zero bytes, without even a newline.
ssize_t sdio_info_show(unsigned num_info, const char *const *info, unsigned num, char *buf)
{
    if (num > num_info)
        return -ENODATA;
    if (!info[num - 1][0])
        return 0;
    return sysfs_emit(buf, "%s\n", info[num - 1]);
}

#define SDIO_INFO_ATTR(num)                                                                        \
    static ssize_t info##num##_show(device *dev, device_attribute *, char *buf)                  \
    {                                                                                              \
        const sdio_func *func = dev_to_sdio_func(dev);                                             \
        return sdio_info_show(func->num_info, func->info, num, buf);                               \
    }                                                                                              \
    static DEVICE_ATTR_RO(info##num)

SDIO_INFO_ATTR(1);
SDIO_INFO_ATTR(2);
SDIO_INFO_ATTR(3);
SDIO_INFO_ATTR(4);

// The list ends at the nullptr, so a new attribute has to go before it.
static sysfs_attribute *sdio_dev_attrs[] = {
    &dev_attr_class.attr, &dev_attr_vendor.attr, &dev_attr_device.attr, &dev_attr_revision.attr,
    &dev_attr_info1.attr, &dev_attr_info2.attr,  &dev_attr_info3.attr,  &dev_attr_info4.attr,
    &dev_attr_modalias.attr, nullptr,
};
static const attribute_group sdio_dev_group = {.attrs = sdio_dev_attrs};
static const attribute_group *sdio_dev_groups[] = {&sdio_dev_group, nullptr};

// ---- Matching, uevents, probe and remove -----------------------------------------------------

static bool sdio_match_one(const sdio_func *func, const sdio_device_id *id)
{
    // Each field matches either by its wildcard or by equality, and all three must agree.
    return (id->class_ == SDIO_ANY_CLASS || id->class_ == func->class_) &&
           (id->vendor == SDIO_ANY_ID || id->vendor == func->vendor) &&
           (id->device == SDIO_ANY_ID || id->device == func->device_);
}

// The first matching entry wins, so narrow entries belong before wildcard ones when their driver
// data differ. The table ends at an entry whose class, vendor and device are all zero; a driver
// without a table matches nothing.
static const sdio_device_id *sdio_match_device(const sdio_func *func, const sdio_driver *drv)
{
    for (const sdio_device_id *id = drv->id_table; id && (id->class_ || id->vendor || id->device); id++)
        if (sdio_match_one(func, id))
            return id;
    return nullptr;
}

static int sdio_bus_match(device *dev, const device_driver *drv)
{
    return sdio_match_device(dev_to_sdio_func(dev), to_sdio_driver(drv)) != nullptr;
}

// Any variable that does not fit fails the whole event with -ENOMEM. The SDIO_INFO variables are
// numbered from 1, like the info attributes.
static int sdio_bus_uevent(const device *dev, uevent_env *env)
{
    const sdio_func *func = dev_to_sdio_func(dev);
    if (add_uevent_var(env, "SDIO_CLASS=%02X", func->class_))
        return -ENOMEM;
    if (add_uevent_var(env, "SDIO_ID=%04X:%04X", func->vendor, func->device_))
        return -ENOMEM;
    if (add_uevent_var(env, "SDIO_REVISION=%u.%u", func->major_rev, func->minor_rev))
        return -ENOMEM;
    for (unsigned i = 0; i < func->num_info; i++)
        if (add_uevent_var(env, "SDIO_INFO%u=%s", i + 1, func->info[i]))
            return -ENOMEM;
    if (add_uevent_var(env, "MODALIAS=sdio:c%02Xv%04Xd%04X", func->class_, func->vendor, func->device_))
        return -ENOMEM;
    return 0;
}

static int sdio_bus_probe(device *dev)
{
    sdio_driver *drv = to_sdio_driver(dev->driver);
    sdio_func *func = dev_to_sdio_func(dev);
    // The match is looked up again because sdio_bus_match returns only yes or no, while the
    // driver's probe is given the table entry itself.
    const sdio_device_id *id = sdio_match_device(func, drv);
    if (!id)
        return -ENODEV;

    // Counted before the driver runs and taken back on any failure below, so a function stays
    // counted only while it is bound.
    atomic_inc(&func->card->sdio_funcs_probed);
    int ret;
    // The block size is written over the bus, which needs the host claimed. The claim is dropped
    // before drv->probe, so a driver must claim the host itself for its own register access.
    sdio_claim_host(func);
    if (mmc_card_removed(func->card))
        ret = -ENOMEDIUM;
    else
        ret = sdio_set_block_size(func, 0);
    sdio_release_host(func);
    // The driver's probe is skipped if the card is gone or the block size could not be set. A
    // driver without a probe callback binds successfully.
    if (!ret)
        ret = drv->probe ? drv->probe(func, id) : 0;
    if (ret)
        atomic_dec(&func->card->sdio_funcs_probed);
    return ret;
}

static void sdio_bus_remove(device *dev)
{
    sdio_driver *drv = to_sdio_driver(dev->driver);
    sdio_func *func = dev_to_sdio_func(dev);
    if (drv->remove)
        drv->remove(func);
    atomic_dec(&func->card->sdio_funcs_probed);
    // A handler still set here would point into a driver that is going away, so the bus releases
    // it on the driver's behalf. sdio_release_irq runs under the host claim, which the driver's
    // remove must therefore have given back.
    if (func->irq_handler) {
        pr_warn("WARNING: driver %s did not remove its interrupt handler!\n", drv->name);
        sdio_claim_host(func);
        sdio_release_irq(func);
        sdio_release_host(func);
    }
}

static void sdio_bus_shutdown(device *dev)
{
    sdio_driver *drv = to_sdio_driver(dev->driver);
    // Shutdown also reaches functions with no driver bound; those are skipped, as are drivers
    // without a shutdown callback.
    if (dev->driver && drv->shutdown)
        drv->shutdown(dev_to_sdio_func(dev));
}

const bus_type sdio_bus_type = {
    .name = "sdio",
    .dev_groups = sdio_dev_groups,
    .match = sdio_bus_match,
    .uevent = sdio_bus_uevent,
    .probe = sdio_bus_probe,
    .remove = sdio_bus_remove,
    .shutdown = sdio_bus_shutdown,
};

int sdio_register_bus() { return bus_register(&sdio_bus_type); }

void sdio_unregister_bus() { bus_unregister(&sdio_bus_type); }

// A driver with a generic shutdown but none of its own: the function's shutdown runs it.
static void sdio_legacy_shutdown(sdio_func *func)
{
    device *dev = &func->dev;
    dev->driver->shutdown(dev);
}

int __sdio_register_driver(sdio_driver *drv, module *owner)
{
    drv->drv.name = drv->name;
    drv->drv.bus = &sdio_bus_type;
    drv->drv.owner = owner;
    if (!drv->shutdown && drv->drv.shutdown)
        drv->shutdown = sdio_legacy_shutdown;
    return driver_register(&drv->drv);
}

void sdio_unregister_driver(sdio_driver *drv)
{
    drv->drv.bus = &sdio_bus_type;
    driver_unregister(&drv->drv);
}

// ---- Function records ------------------------------------------------------------------------

static void sdio_release_func(device *dev)
{
    // Runs when the last reference to the function is dropped. The tuples go first, since freeing
    // them reads func->card->tuples and put_device may free the card.
    sdio_func *func = dev_to_sdio_func(dev);
    if (!(func->card->quirks & MMC_QUIRK_NONSTD_SDIO))
        sdio_free_func_cis(func);
    put_device(&func->card->dev);
    kfree(func->info);
    kfree(func->tmpbuf);
    kfree(func);
}

// Returns an ERR_PTR on failure, not null. The caller must set num before sdio_add_func, as the
// record starts zeroed.
sdio_func *sdio_alloc_func(mmc_card *card)
{
    auto *func = static_cast<sdio_func *>(kzalloc(sizeof(sdio_func), GFP_KERNEL));
    if (!func)
        return static_cast<sdio_func *>(ERR_PTR(-ENOMEM));
    // Four bytes hold the largest value sdio_readl and sdio_writel move through this buffer.
    func->tmpbuf = static_cast<u8 *>(kzalloc(4, GFP_KERNEL));
    if (!func->tmpbuf) {
        kfree(func);
        return static_cast<sdio_func *>(ERR_PTR(-ENOMEM));
    }
    func->card = card;
    // Up to here a failure can simply kfree the record. From here on it is reference counted and
    // must be dropped with put_device, which ends in sdio_release_func.
    device_initialize(&func->dev);
    // Keeps the card alive as long as the function; sdio_release_func gives the reference back.
    get_device(&card->dev);
    func->dev.parent = &card->dev;
    func->dev.bus = &sdio_bus_type;
    func->dev.release = sdio_release_func;
    return func;
}

// On failure the caller still owns the function and must drop it. A card called mmc1:0001 with
// function 2 gives the device name mmc1:0001:2.
int sdio_add_func(sdio_func *func)
{
    int ret = dev_set_name(&func->dev, "%s:%d", mmc_card_id(func->card), func->num);
    if (ret)
        return ret;
    device_set_node(&func->dev, mmc_of_find_child_device(func->card->host, func->num));
    ret = device_add(&func->dev);
    // Set only after device_add succeeds, so that sdio_remove_func does not call device_del on a
    // device that was never added.
    if (ret == 0)
        func->state |= SDIO_STATE_PRESENT;
    return ret;
}

// Works for functions that were added and for those that never got that far. The final put_device
// may free func, so the caller must not touch it afterwards without a reference of its own.
void sdio_remove_func(sdio_func *func)
{
    if (sdio_func_present(func))
        device_del(&func->dev);
    device_set_node(&func->dev, nullptr);
    put_device(&func->dev);
}

} // namespace vorel
