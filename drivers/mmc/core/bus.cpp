// The card bus "mmc": card devices named after their host and address, their uevent variables
// and "type" attribute, card drivers, and card registration with its announcement.
#include "core.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>

namespace vorel {

// Works by pointer arithmetic on the embedded drv member, so it is valid only for a driver
// registered through mmc_register_driver and never for a null pointer.
static mmc_driver *to_mmc_driver(device_driver *d) { return container_of(d, mmc_driver, drv); }

// Returns null for an unrecognised type, so callers must test the result before formatting it. The
// sysfs attribute turns null into an error, while the uevent simply omits the variable.
static const char *mmc_type_name(const mmc_card *card)
{
    switch (card->type) {
    case MMC_TYPE_MMC:
        return "MMC";
    case MMC_TYPE_SD:
        return "SD";
    case MMC_TYPE_SDIO:
        return "SDIO";
    case MMC_TYPE_SD_COMBO:
        return "SDcombo";
    default:
        return nullptr;
    }
}

static ssize_t type_show(device *dev, device_attribute *, char *buf)
{
    const char *type = mmc_type_name(mmc_dev_to_card(dev));
    if (!type)
        return -EFAULT;
    return sysfs_emit(buf, "%s\n", type);
}
static DEVICE_ATTR_RO(type);

// Both this array and the group array below end in a null entry, which is how sysfs finds the end
// of each list.
static sysfs_attribute *mmc_dev_attrs[] = {&dev_attr_type.attr, nullptr};
static const attribute_group mmc_dev_group = {.attrs = mmc_dev_attrs};
static const attribute_group *mmc_dev_groups[] = {&mmc_dev_group, nullptr};

// Stops at the first variable that cannot be added and hands that error back. A combo card passes
// through both halves: it gets the SDIO variables and also the name and alias of a memory card.
static int mmc_bus_uevent(const device *dev, uevent_env *env)
{
    const mmc_card *card = mmc_dev_to_card(dev);
    const char *type = mmc_type_name(card);
    int ret;
    if (type) {
        ret = add_uevent_var(env, "MMC_TYPE=%s", type);
        if (ret)
            return ret;
    }
    if (mmc_card_sdio(card) || mmc_card_sd_combo(card)) {
        // Both numbers are zero-padded to four upper-case hex digits: vendor 0x12 and device 0xab
        // give SDIO_ID=0012:00AB.
        ret = add_uevent_var(env, "SDIO_ID=%04X:%04X", card->cis.vendor, card->cis.device);
        if (ret)
            return ret;
        ret = add_uevent_var(env, "SDIO_REVISION=%u.%u", card->major_rev, card->minor_rev);
        if (ret)
            return ret;
        for (unsigned i = 0; i < card->num_info; i++) {
            // Variable names count from 1 while the array counts from 0, so two strings become
            // SDIO_INFO1 and SDIO_INFO2.
            ret = add_uevent_var(env, "SDIO_INFO%u=%s", i + 1, card->info[i]);
            if (ret)
                return ret;
        }
    }
    // A pure SDIO card has no memory part, so it must not advertise the block alias used for
    // module loading.
    if (mmc_card_sdio(card))
        return 0;
    ret = add_uevent_var(env, "MMC_NAME=%s", card->cid.prod_name);
    if (ret)
        return ret;
    return add_uevent_var(env, "MODALIAS=mmc:block");
}

static int mmc_bus_probe(device *dev)
{
    mmc_driver *drv = to_mmc_driver(dev->driver);
    // A driver without a probe callback still binds, because 0 means success to the driver core.
    return drv->probe ? drv->probe(mmc_dev_to_card(dev)) : 0;
}

static void mmc_bus_remove(device *dev)
{
    mmc_driver *drv = to_mmc_driver(dev->driver);
    if (drv->remove)
        drv->remove(mmc_dev_to_card(dev));
}

// The card driver shuts down first, while the host is still running; then the host is stopped, and
// last its bus_ops power the card down. A failure there is only logged, since the callback returns
// nothing.
static void mmc_bus_shutdown(device *dev)
{
    mmc_card *card = mmc_dev_to_card(dev);
    mmc_host *host = card->host;
    // The driver core may call this for a device with no driver bound, so dev->driver is tested
    // before it is converted. The host steps below run either way.
    if (dev->driver && mmc_card_present(card)) {
        mmc_driver *drv = to_mmc_driver(dev->driver);
        if (drv->shutdown)
            drv->shutdown(card);
    }
    __mmc_stop_host(host);
    if (host->bus_ops && host->bus_ops->shutdown) {
        int ret = host->bus_ops->shutdown(host);
        if (ret)
            pr_warn("%s: error %d during shutdown\n", mmc_hostname(host), ret);
    }
}

const bus_type mmc_bus_type = {
    .name = "mmc",
    .dev_groups = mmc_dev_groups,
    .uevent = mmc_bus_uevent,
    .probe = mmc_bus_probe,
    .remove = mmc_bus_remove,
    .shutdown = mmc_bus_shutdown,
};

int mmc_register_bus() { return bus_register(&mmc_bus_type); }

void mmc_unregister_bus() { bus_unregister(&mmc_bus_type); }

int mmc_register_driver(mmc_driver *drv)
{
    // Must be set before driver_register, which uses it to choose the bus. Cards already present
    // may be probed before that call returns.
    drv->drv.bus = &mmc_bus_type;
    return driver_register(&drv->drv);
}

void mmc_unregister_driver(mmc_driver *drv) { driver_unregister(&drv->drv); }

// ---- cards -----------------------------------------------------------------------------------

void mmc_release_card(device *dev)
{
    mmc_card *card = mmc_dev_to_card(dev);
    sdio_free_common_cis(card);
    kfree(card->info); // the version strings are one allocation with their pointers
    kfree(card);
}

// Failure is reported as an ERR_PTR, not null, so callers must check with IS_ERR. The card is not
// yet visible on the bus; mmc_add_card does that.
mmc_card *mmc_alloc_card(mmc_host *host, const device_type *type)
{
    auto *card = static_cast<mmc_card *>(kzalloc(sizeof(mmc_card), GFP_KERNEL));
    if (!card)
        return static_cast<mmc_card *>(ERR_PTR(-ENOMEM));
    card->host = host;
    // From here the card is reference counted: it has to be given up with put_device, not kfree.
    device_initialize(&card->dev);
    card->dev.parent = &host->class_dev;
    card->dev.bus = &mmc_bus_type;
    card->dev.release = mmc_release_card;
    card->dev.type = type;
    return card;
}

// On failure the card is not freed and stays without MMC_STATE_PRESENT; the caller still holds the
// reference and has to drop it.
int mmc_add_card(mmc_card *card)
{
    mmc_host *host = card->host;
    static const char *const uhs_speeds[] = {"SDR12 ", "SDR25 ", "SDR50 ", "SDR104 ", "DDR50 "};

    // Host mmc0 with address 1 gives the device name mmc0:0001.
    int ret = dev_set_name(&card->dev, "%s:%04x", mmc_hostname(host), card->rca);
    if (ret)
        return ret;
    card->dev.removable = mmc_card_is_removable(host) ? DEVICE_REMOVABLE : DEVICE_FIXED;

    const char *type;
    switch (card->type) {
    case MMC_TYPE_MMC:
        type = "MMC";
        break;
    case MMC_TYPE_SD:
        // The tests run from general to specific: a byte-addressed card is plain SD whatever its
        // other flags, and SDHC is what remains when neither larger class matches.
        type = !mmc_card_blockaddr(card) ? "SD"
               : mmc_card_ult_capacity(card) ? "SDUC"
               : (card->state & MMC_CARD_SDXC) ? "SDXC"
                                                : "SDHC";
        break;
    case MMC_TYPE_SDIO:
        type = "SDIO";
        break;
    case MMC_TYPE_SD_COMBO:
        type = mmc_card_blockaddr(card) ? "SDHC-combo" : "SD-combo";
        break;
    default:
        type = "?";
        break;
    }

    // Each non-empty piece carries its own trailing space, so empty ones leave no gap. On mmc0, an
    // SDHC card with UHS timing, sd_bus_speed 3 and address 0xaaaa prints "mmc0: new UHS-I speed
    // SDR104 SDHC card at address aaaa".
    const char *speed = "", *uhs = "";
    u8 timing = host->ios.timing;
    if (timing == MMC_TIMING_MMC_HS || timing == MMC_TIMING_SD_HS) {
        speed = "high speed ";
    } else if (timing >= MMC_TIMING_UHS_SDR12 && timing <= MMC_TIMING_UHS_DDR50) {
        speed = "UHS-I speed ";
        // The index comes from the card, so a value of 5 or more yields an empty mode name instead
        // of reading past the table.
        uhs = card->sd_bus_speed < ARRAY_SIZE(uhs_speeds) ? uhs_speeds[card->sd_bus_speed] : "";
    } else if (timing == MMC_TIMING_MMC_DDR52) {
        speed = "high speed DDR ";
    } else if (timing == MMC_TIMING_MMC_HS200) {
        speed = "HS200 ";
    } else if (mmc_host_uhs2_timing(timing)) {
        speed = "UHS-II speed ";
    } else if (host->ios.enhanced_strobe) {
        speed = "HS400 Enhanced strobe ";
    } else if (timing == MMC_TIMING_MMC_HS400) {
        speed = "HS400 ";
    }

    if (mmc_host_is_spi(host))
        pr_info("%s: new %s%s card on SPI\n", mmc_hostname(host), speed, type);
    else
        pr_info("%s: new %s%s%s card at address %04x\n", mmc_hostname(host), speed, uhs, type, card->rca);

    // Attached before device_add, because that call can probe a driver which may look up firmware
    // properties.
    device_set_node(&card->dev, mmc_of_find_child_device(host, 0));
    ret = device_add(&card->dev);
    if (ret)
        return ret;
    // Set only after device_add succeeds, so mmc_remove_card knows whether there is a device to
    // delete. A probe running inside device_add therefore still sees the flag clear.
    card->state |= MMC_STATE_PRESENT;

    if (mmc_card_mmc(card) && card->ext_csd.power_off_notification == 1)
        mmc_regulator_register_undervoltage_notifier(host);
    return 0;
}

// Also handles a card that was never added or whose add failed: the present block is skipped and
// only the queue shutdown and reference drop remain.
void mmc_remove_card(mmc_card *card)
{
    mmc_host *host = card->host;
    if (mmc_card_present(card)) {
        mmc_regulator_unregister_undervoltage_notifier(host);
        if (mmc_host_is_spi(host))
            pr_info("%s: SPI card removed\n", mmc_hostname(host));
        else
            pr_info("%s: card %04x removed\n", mmc_hostname(host), card->rca);
        // Unbinds the driver, running mmc_bus_remove, before the command queue engine is switched
        // off below.
        device_del(&card->dev);
        device_set_node(&card->dev, nullptr);
    }
    if (host->cqe_enabled && host->cqe_ops && host->cqe_ops->cqe_disable) {
        host->cqe_ops->cqe_disable(host);
        host->cqe_enabled = false;
    }
    // Drops the reference held since mmc_alloc_card. If it is the last, mmc_release_card frees the
    // card, so it must not be touched afterwards.
    put_device(&card->dev);
}

} // namespace vorel
