// The I2C core: the "i2c" bus with its adapters and clients, adapter numbering (device-tree
// aliases, then numbers from the first dynamic one), client creation with its address rules and
// busy checks, binding, the transfer entry (bus lock, suspended adapters, quirks, retries on
// arbitration loss, atomic mode late in shutdown), generic bus recovery, firmware timings,
// host-notify interrupts, detection by drivers, scanned devices and the adapter's user-space
// instantiation files.
//
// The core lock guards the adapter map and every walk over drivers and adapters that
// registration does; each adapter's bus lock (an rt_mutex) serialises its transfers.
#define pr_fmt(fmt) "i2c-core: " fmt

#include "i2c-core.h"

#include <asm/delay.h>
#include <asm/page.h>

#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/gpio/consumer.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/irqdomain.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/jump_label.h>
#include <vorel/kstrtox.h>
#include <vorel/module.h>
#include <vorel/of.h>
#include <vorel/of_irq.h>
#include <vorel/of_platform.h>
#include <vorel/preempt.h>
#include <vorel/property.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/system_state.h>

namespace vorel {

// The deepest nesting of adapters the lock classes distinguish.
constexpr unsigned MAX_ADAPTER_NESTING = 8;

// Detection callbacks and the removal of detected clients run with this mutex held, and it is not
// recursive. A driver's detect function therefore must not call i2c_get_adapter, i2c_for_each_dev
// or anything else here that takes it, or the task deadlocks on itself.
static DEFINE_MUTEX(core_lock);
// Maps bus numbers to adapters. A number is first reserved with a null entry and filled in by
// i2c_register_adapter, so a lookup in between finds null, just as for an unused number.
static DEFINE_IDR(i2c_adapter_idr);
// Set once the bus type exists. Adapters and drivers that arrive earlier are refused with -EAGAIN,
// because there is no registered bus to attach them to.
static bool is_registered;
static DEFINE_STATIC_KEY_FALSE(i2c_trace_msg_key);
// One budget shared by all adapters, so a caller that keeps sending unsupported messages cannot
// flood the log.
static DEFINE_RATELIMIT_STATE(i2c_quirk_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

static constexpr const char I2C_MODULE_PREFIX[] = "i2c:";

// The key counts its users: it stays on until i2c_transfer_trace_unreg has run as often as this
// function, so calls must be paired.
int i2c_transfer_trace_reg()
{
    static_branch_inc(&i2c_trace_msg_key);
    return 0;
}

void i2c_transfer_trace_unreg() { static_branch_dec(&i2c_trace_msg_key); }

// Exact values only: 400000 gives the Fast Mode text, while 399999 falls through to "Unknown
// Mode". Callers with a measured or rounded rate must pass the nominal one.
const char *i2c_freq_mode_string(u32 bus_freq_hz)
{
    switch (bus_freq_hz) {
    case 100000: return "Standard Mode (100 kHz)";
    case 400000: return "Fast Mode (400 kHz)";
    case 1000000: return "Fast Mode Plus (1.0 MHz)";
    case 1400000: return "Turbo Mode (1.4 MHz)";
    case 3400000: return "High Speed Mode (3.4 MHz)";
    case 5000000: return "Ultra Fast Mode (5.0 MHz)";
    default: return "Unknown Mode";
    }
}

// ---- matching and binding ----------------------------------------------------------------------

const i2c_id_entry *i2c_match_id(const i2c_id_entry *id, const i2c_client *client)
{
    if (!id || !client)
        return nullptr;
    // The table ends at an entry with an empty name, so a table without that terminator would be
    // read past its end. The comparison is exact and case-sensitive.
    for (; id->name[0]; id++)
        if (!strcmp(client->name, id->name))
            return id;
    return nullptr;
}

// Gives null for an unbound client, because the table belongs to the bound driver. A driver
// without a table also gives null, through the check in i2c_match_id.
const i2c_id_entry *i2c_client_get_device_id(const i2c_client *client)
{
    if (!client->dev.driver)
        return nullptr;
    return i2c_match_id(to_i2c_driver(client->dev.driver)->id_table, client);
}

const void *i2c_get_match_data(const i2c_client *client)
{
    // Firmware match data wins; the id table is the fallback. A driver_data of 0 comes back as
    // null, so the caller cannot tell it from "no match".
    const void *data = device_get_match_data(&client->dev);
    if (data)
        return data;
    const i2c_id_entry *match = i2c_client_get_device_id(client);
    return match ? reinterpret_cast<const void *>(uintptr_t(match->driver_data)) : nullptr;
}

// A client named after a compatible string, whole or after its vendor prefix.
static const of_device_id *i2c_of_match_device_sysfs(const of_device_id *matches, i2c_client *client)
{
    for (; matches->compatible[0]; matches++) {
        if (sysfs_streq(client->name, matches->compatible))
            return matches;
        // Takes the part after the first comma: with the compatible string "acme,x100", a client
        // named "x100" matches as well as one named "acme,x100". A string without a comma is
        // compared whole a second time, which changes nothing.
        const char *name = strchr(matches->compatible, ',');
        name = name ? name + 1 : matches->compatible;
        if (sysfs_streq(client->name, name))
            return matches;
    }
    return nullptr;
}

const of_device_id *i2c_of_match_device(const of_device_id *matches, i2c_client *client)
{
    if (!matches || !client)
        return nullptr;
    // The firmware node is tried first. The name comparison is the way in for clients that have no
    // node, such as those made through "new_device", to reach drivers that carry just a
    // device-tree table.
    const of_device_id *match = of_match_device(matches, &client->dev);
    if (match)
        return match;
    return i2c_of_match_device_sysfs(matches, client);
}

static int i2c_device_match(device *dev, const device_driver *drv)
{
    // Adapters sit on the same bus as clients, so the type has to be checked before the
    // conversion. An adapter matches no driver.
    i2c_client *client = i2c_verify_client(dev);
    if (!client)
        return 0;
    if (i2c_of_match_device(drv->of_match_table, client))
        return 1;
    return i2c_match_id(to_i2c_driver(drv)->id_table, client) != nullptr;
}

static int i2c_device_uevent(const device *dev, uevent_env *env)
{
    const i2c_client *client = to_i2c_client(dev);
    // -ENODEV means that the device has no device-tree node; then the client's name forms the
    // alias, for example "i2c:x100". Other results, success included, are final.
    int rc = of_device_uevent_modalias(dev, env);
    if (rc != -ENODEV)
        return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", I2C_MODULE_PREFIX, client->name);
}

// The interrupt of the client's address in the adapter's host-notify domain.
static int i2c_smbus_host_notify_to_irq(const i2c_client *client)
{
    i2c_adapter *adap = client->adapter;
    if (!adap->host_notify_domain)
        return -ENXIO;
    if (client->flags & I2C_CLIENT_TEN)
        return -EINVAL;
    // The hardware interrupt number in this domain is the 7-bit address itself, which is why
    // ten-bit clients are refused above. The mapping made here is the one
    // i2c_handle_smbus_host_notify looks up later.
    unsigned int irq = irq_create_mapping(adap->host_notify_domain, client->addr);
    return irq > 0 ? int(irq) : -ENXIO;
}

static int i2c_device_probe(device *dev)
{
    i2c_client *client = i2c_verify_client(dev);
    if (!client)
        return 0;
    // The interrupt is worked out anew on each bind: init_irq keeps what the creator gave, while
    // irq is the working value that i2c_device_remove clears.
    client->irq = client->init_irq;
    if (!client->irq) {
        int irq = -ENOENT;
        if (client->flags & I2C_CLIENT_HOST_NOTIFY) {
            irq = i2c_smbus_host_notify_to_irq(client);
        } else if (dev->of_node) {
            // An interrupt named "irq" is preferred. When the node has no such name, the first
            // interrupt is used instead; other errors are kept and judged below.
            irq = of_irq_get_byname(dev->of_node, "irq");
            if (irq == -EINVAL || irq == -ENODATA)
                irq = of_irq_get(dev->of_node, 0);
        }
        // Just a deferral stops the probe, since the interrupt controller may still appear. Other
        // errors leave irq at 0, which the driver sees as "no interrupt".
        if (irq == -EPROBE_DEFER)
            return dev_err_probe(dev, irq, "can't get irq\n");
        client->irq = irq < 0 ? 0 : irq;
    }

    i2c_client_driver *driver = to_i2c_driver(dev->driver);
    // A driver without an id table binds only through its device-tree table.
    if (!driver->id_table && !i2c_of_match_device(dev->driver->of_match_table, client))
        return -ENODEV;

    if (client->flags & I2C_CLIENT_WAKE) {
        int wakeirq = dev->of_node ? of_irq_get_byname(dev->of_node, "wakeup") : -ENOENT;
        if (wakeirq == -EPROBE_DEFER)
            return dev_err_probe(dev, wakeirq, "can't get wakeirq\n");
        device_init_wakeup(dev, true);
    }

    int status;
    // Managed resources that the driver's probe takes are collected in this group. It can then be
    // released as a unit on a failed probe or on removal, without touching resources attached to
    // the device outside it.
    client->devres_group_id = devres_open_group(dev, nullptr, GFP_KERNEL);
    if (!client->devres_group_id) {
        status = -ENOMEM;
        goto err_clear_wakeup;
    }
    // A driver without a probe function cannot bind: the result is -EINVAL and the group is
    // released again.
    status = driver->probe ? driver->probe(client) : -EINVAL;
    devres_close_group(dev, client->devres_group_id);
    if (status)
        goto err_release_driver_resources;
    return 0;

err_release_driver_resources:
    devres_release_group(dev, client->devres_group_id);
err_clear_wakeup:
    device_init_wakeup(dev, false);
    return status;
}

// The driver's remove runs first because it may still use its managed resources; the group goes
// afterwards. irq is cleared so that the next bind starts from init_irq.
static void i2c_device_remove(device *dev)
{
    i2c_client *client = to_i2c_client(dev);
    i2c_client_driver *driver = to_i2c_driver(dev->driver);
    if (driver->remove)
        driver->remove(client);
    devres_release_group(dev, client->devres_group_id);
    device_init_wakeup(dev, false);
    client->irq = 0;
}

// Without a shutdown method the client's interrupt is disabled, so that the device cannot raise it
// while the system goes down. Clients without a driver are left alone.
static void i2c_device_shutdown(device *dev)
{
    i2c_client *client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return;
    i2c_client_driver *driver = to_i2c_driver(dev->driver);
    if (driver->shutdown)
        driver->shutdown(client);
    else if (client->irq > 0)
        disable_irq(unsigned(client->irq));
}

// Runs when the last reference is dropped, so a client's memory can outlive i2c_unregister_device
// while someone still holds the device. After device_register, code must drop a reference instead
// of calling kfree.
static void i2c_client_dev_release(device *dev) { kfree(to_i2c_client(dev)); }

static ssize_t name_show(device *dev, device_attribute *, char *buf)
{
    // Clients and adapters share this attribute, so the device type decides which structure
    // surrounds the device.
    return sysfs_emit(buf, "%s\n", dev->type == &i2c_client_type ? to_i2c_client(dev)->name : to_i2c_adapter(dev)->name);
}
static DEVICE_ATTR_RO(name);

static ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
    ssize_t len = of_device_modalias(dev, buf, PAGE_SIZE);
    if (len != -ENODEV)
        return len;
    return sysfs_emit(buf, "%s%s\n", I2C_MODULE_PREFIX, to_i2c_client(dev)->name);
}
static DEVICE_ATTR_RO(modalias);

static sysfs_attribute *i2c_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
static const attribute_group i2c_dev_group = {.attrs = i2c_dev_attrs};
static const attribute_group *const i2c_dev_groups[] = {&i2c_dev_group, nullptr};

const bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_device_match,
    .probe = i2c_device_probe,
    .remove = i2c_device_remove,
    .shutdown = i2c_device_shutdown,
};

const device_type i2c_client_type = {
    .groups = i2c_dev_groups,
    .uevent = i2c_device_uevent,
    .release = i2c_client_dev_release,
};

// Null and foreign devices both give null, which lets the bus walks pass whatever child they meet.
// Devices are told apart by their type pointer, so a client must have its type set before it is
// registered.
i2c_client *i2c_verify_client(device *dev)
{
    return dev && dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

i2c_adapter *i2c_verify_adapter(device *dev)
{
    return dev && dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

i2c_adapter *i2c_parent_is_i2c_adapter(const i2c_adapter *adap)
{
    device *parent = adap->dev.parent;
    return parent && parent->type == &i2c_adapter_type ? to_i2c_adapter(parent) : nullptr;
}

// ---- bus recovery ------------------------------------------------------------------------------

// Delays of the recovery pulses, in microseconds: a high phase, and half of it rounded up.
constexpr unsigned RECOVERY_DELAY_US = 5;
constexpr unsigned RECOVERY_HALF_US = 3;
constexpr int RECOVERY_CLK_CNT = 9;

static int get_scl_gpio_value(i2c_adapter *adap) { return gpiod_get_value_cansleep(adap->bus_recovery_info->scl_gpiod); }
static void set_scl_gpio_value(i2c_adapter *adap, int val) { gpiod_set_value_cansleep(adap->bus_recovery_info->scl_gpiod, val); }
static int get_sda_gpio_value(i2c_adapter *adap) { return gpiod_get_value_cansleep(adap->bus_recovery_info->sda_gpiod); }
static void set_sda_gpio_value(i2c_adapter *adap, int val) { gpiod_set_value_cansleep(adap->bus_recovery_info->sda_gpiod, val); }

// 0 when the bus is free, -EBUSY when it is not, -EOPNOTSUPP when it cannot be told.
static int i2c_generic_bus_free(i2c_adapter *adap)
{
    // A bus-free method of the driver takes precedence over reading SDA. Both report 1 for free,
    // which is turned into 0 here: SDA high gives 0, SDA low gives -EBUSY, and negative errors
    // pass through.
    i2c_recovery_info *bri = adap->bus_recovery_info;
    int ret = -EOPNOTSUPP;
    if (bri->get_bus_free)
        ret = bri->get_bus_free(adap);
    else if (bri->get_sda)
        ret = bri->get_sda(adap);
    if (ret < 0)
        return ret;
    return ret ? 0 : -EBUSY;
}

int i2c_generic_scl_recovery(i2c_adapter *adap)
{
    i2c_recovery_info *bri = adap->bus_recovery_info;
    int i = 0, scl = 1, ret = 0;
    if (bri->prepare_recovery)
        bri->prepare_recovery(adap);
    // Both lines start released. From here SDA repeats SCL's level a short delay later, so it
    // falls while SCL is low and rises while SCL is high, and that rise is the stop condition.
    bri->set_scl(adap, scl);
    udelay(RECOVERY_DELAY_US);
    if (bri->set_sda)
        bri->set_sda(adap, scl);
    udelay(RECOVERY_HALF_US);
    // Nine clock pulses, each ending in a stop condition when SDA can be driven, until the bus
    // is free.
    while (i++ < RECOVERY_CLK_CNT * 2) {
        // Checked in the high phase, before the next falling edge. If SCL reads low although it
        // was released, something else is holding it and further pulses could not reach the
        // device.
        if (scl && bri->get_scl && !bri->get_scl(adap)) {
            dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
            ret = -EBUSY;
            break;
        }
        scl = !scl;
        bri->set_scl(adap, scl);
        // A low phase lasts 3 + 3 and a high phase 5 + 3 microseconds, so nine full pulses take 9
        // × 14 = 126 microseconds of delay, plus 8 at the start.
        udelay(scl ? RECOVERY_DELAY_US : RECOVERY_HALF_US);
        if (bri->set_sda)
            bri->set_sda(adap, scl);
        udelay(RECOVERY_HALF_US);
        // The bus is examined after the rising half, when SDA has been released as well. With 18
        // half steps this happens up to nine times, and the first free reading ends the loop.
        if (scl) {
            ret = i2c_generic_bus_free(adap);
            if (ret == 0)
                break;
        }
    }
    // A bus whose state cannot be read is taken as recovered.
    if (ret == -EOPNOTSUPP)
        ret = 0;
    if (bri->unprepare_recovery)
        bri->unprepare_recovery(adap);
    return ret;
}

// Adapters without recovery report -EBUSY, the same answer as a bus that stays stuck.
// i2c_init_recovery drops information that has no recovery method, so the method can be called
// here without a check on a registered adapter.
int i2c_recover_bus(i2c_adapter *adap)
{
    if (!adap->bus_recovery_info)
        return -EBUSY;
    return adap->bus_recovery_info->recover_bus(adap);
}

// Takes the "scl" and "sda" lines of the adapter device for generic recovery when the driver
// gave none; only a deferral is an error.
static int i2c_gpio_init_generic_recovery(i2c_adapter *adap)
{
    i2c_recovery_info *bri = adap->bus_recovery_info;
    device *dev = &adap->dev;
    // A driver with a recovery method of its own keeps it, and its lines are not requested here.
    if (bri->recover_bus && bri->recover_bus != i2c_generic_scl_recovery)
        return 0;
    if (!bri->scl_gpiod) {
        gpio_desc *gpiod = devm_gpiod_get(dev, "scl", GPIOD_OUT_HIGH_OPEN_DRAIN);
        // Compared before IS_ERR because a deferral has to be handed up. A valid pointer does not
        // equal this error value, and other errors simply leave the line unset.
        if (PTR_ERR(gpiod) == -EPROBE_DEFER)
            return -EPROBE_DEFER;
        if (!IS_ERR(gpiod)) {
            bri->scl_gpiod = gpiod;
            bri->recover_bus = i2c_generic_scl_recovery;
            dev_info(dev, "using generic GPIOs for recovery\n");
        }
    }
    if (!bri->sda_gpiod) {
        // SDA is taken while SCL is low, so that taking it cannot make a stop or start.
        gpiod_set_value_cansleep(bri->scl_gpiod, 0);
        udelay(10);
        gpio_desc *gpiod = devm_gpiod_get(dev, "sda", GPIOD_IN);
        udelay(10);
        gpiod_set_value_cansleep(bri->scl_gpiod, 1);
        if (PTR_ERR(gpiod) == -EPROBE_DEFER)
            return -EPROBE_DEFER;
        if (!IS_ERR(gpiod))
            bri->sda_gpiod = gpiod;
    }
    return 0;
}

static int i2c_init_recovery(i2c_adapter *adap)
{
    i2c_recovery_info *bri = adap->bus_recovery_info;
    if (!bri)
        return 0;
    // The pin-control handles are only checked: states without a control, or an incomplete set,
    // are dropped.
    if (!bri->pinctrl_) {
        bri->pins_default = nullptr;
        bri->pins_gpio = nullptr;
    } else if (!bri->pins_default || !bri->pins_gpio) {
        bri->pinctrl_ = nullptr;
        bri->pins_default = nullptr;
        bri->pins_gpio = nullptr;
    } else {
        dev_info(&adap->dev, "using pinctrl states for GPIO recovery");
    }

    // Lines are requested before the method is judged, because finding an "scl" line is what can
    // supply the missing recover_bus.
    if (i2c_gpio_init_generic_recovery(adap) == -EPROBE_DEFER)
        return -EPROBE_DEFER;

    const char *err_str;
    // Having no method is not an error: the information is dropped, registration goes on and
    // i2c_recover_bus answers -EBUSY.
    if (!bri->recover_bus) {
        adap->bus_recovery_info = nullptr;
        return 0;
    }
    // With a GPIO for SCL, the accessors are replaced by the GPIO ones, whatever the driver had
    // set.
    if (bri->scl_gpiod && bri->recover_bus == i2c_generic_scl_recovery) {
        bri->get_scl = get_scl_gpio_value;
        bri->set_scl = set_scl_gpio_value;
        if (bri->sda_gpiod) {
            bri->get_sda = get_sda_gpio_value;
            // A direction of 0 means output. A line requested as input above can be read but not
            // driven, so set_sda is not installed for it and recovery then pulses SCL without
            // making stop conditions.
            if (gpiod_get_direction(bri->sda_gpiod) == 0)
                bri->set_sda = set_sda_gpio_value;
        }
    } else if (bri->recover_bus == i2c_generic_scl_recovery) {
        if (!bri->set_scl || !bri->get_scl) {
            err_str = "no {get|set}_scl() found";
            goto err;
        }
        // One of the two is enough: set_sda lets each pulse end in a stop, and get_sda lets the
        // loop see that the bus is free. With neither, the pulses could neither finish a transfer
        // nor be judged.
        if (!bri->set_sda && !bri->get_sda) {
            err_str = "either get_sda() or set_sda() needed";
            goto err;
        }
    }
    return 0;
err:
    dev_err(&adap->dev, "Not using recovery: %s\n", err_str);
    adap->bus_recovery_info = nullptr;
    return -EINVAL;
}

// ---- host notify -------------------------------------------------------------------------------

static int i2c_host_notify_irq_map(irq_domain *, unsigned int virq, unsigned long)
{
    irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
    return 0;
}

static constexpr irq_domain_ops i2c_host_notify_irq_ops = {.map = i2c_host_notify_irq_map};

// An adapter without the host-notify function succeeds without a domain, and clients asking for
// such an interrupt then get -ENXIO. The domain has one interrupt per 7-bit address.
static int i2c_setup_host_notify_irq_domain(i2c_adapter *adap)
{
    if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_HOST_NOTIFY))
        return 0;
    fwnode_handle *fwnode = adap->dev.parent ? dev_fwnode(adap->dev.parent) : nullptr;
    irq_domain *domain = irq_domain_create_linear(fwnode, I2C_ADDR_7BITS_COUNT, &i2c_host_notify_irq_ops, adap);
    if (!domain)
        return -ENOMEM;
    adap->host_notify_domain = domain;
    return 0;
}

static void i2c_host_notify_irq_teardown(i2c_adapter *adap)
{
    irq_domain *domain = adap->host_notify_domain;
    if (!domain)
        return;
    // Mappings are disposed of before the domain, since they refer to it. Clearing the pointer
    // makes a second call do nothing and lets later notifications fail with -ENXIO.
    for (unsigned long hwirq = 0; hwirq < I2C_ADDR_7BITS_COUNT; hwirq++)
        irq_dispose_mapping(irq_find_mapping(domain, hwirq));
    irq_domain_remove(domain);
    adap->host_notify_domain = nullptr;
}

// Called by an adapter driver when a device at the address has sent a notification. -ENXIO means
// that no client has asked for that address's interrupt, so there is no mapping to deliver it to.
int i2c_handle_smbus_host_notify(i2c_adapter *adap, u16 addr)
{
    if (!adap)
        return -EINVAL;
    if (!adap->host_notify_domain)
        return -ENXIO;
    unsigned int irq = irq_find_mapping(adap->host_notify_domain, addr);
    if (!irq)
        return -ENXIO;
    generic_handle_irq_safe(irq);
    return 0;
}

// ---- clients -----------------------------------------------------------------------------------

static int i2c_check_addr_validity(unsigned int addr, u16 flags)
{
    // Ten-bit addresses run from 0 to 0x3ff and 7-bit ones from 1 to 0x7f. Reserved 7-bit
    // addresses are accepted for devices that are declared explicitly; probing uses the strict
    // check below.
    if (flags & I2C_CLIENT_TEN)
        return addr > 0x3ff ? -EINVAL : 0;
    return addr == 0x00 || addr > 0x7f ? -EINVAL : 0;
}

int i2c_check_7bit_addr_validity_strict(u16 addr)
{
    // 0x00-0x07 and 0x78-0x7f are reserved addresses of the bus protocol.
    return addr < 0x08 || addr > 0x77 ? -EINVAL : 0;
}

// Puts address and address space into one number: with the ten-bit offset 0xa000 and the slave
// offset 0x1000, address 0x50 becomes 0xa050 as a ten-bit client and 0x1050 as an own slave
// address. The busy checks, device names and "delete_device" all compare or print this form.
u16 i2c_encode_flags_to_addr(const i2c_client *client)
{
    u16 addr = client->addr;
    if (client->flags & I2C_CLIENT_TEN)
        addr |= I2C_ADDR_OFFSET_TEN_BIT;
    if (client->flags & I2C_CLIENT_SLAVE)
        addr |= I2C_ADDR_OFFSET_SLAVE;
    return addr;
}

// Encoded addresses are compared, so a 7-bit client at 0x50 does not collide with a ten-bit one at
// 0x50. A non-zero result also ends the walk over the children early.
static int __i2c_check_addr_busy(device *dev, void *addrp)
{
    i2c_client *client = i2c_verify_client(dev);
    int addr = *static_cast<int *>(addrp);
    return client && i2c_encode_flags_to_addr(client) == addr ? -EBUSY : 0;
}

// Clients of the adapter and of every adapter above it.
static int i2c_check_mux_parents(i2c_adapter *adapter, int addr)
{
    i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
    // Looks at direct children only and does not descend into other child adapters. Two segments
    // behind the same multiplexer may therefore both have a device at 0x50, while a device at 0x50
    // on the parent blocks both.
    int result = device_for_each_child(&adapter->dev, &addr, __i2c_check_addr_busy);
    if (!result && parent)
        result = i2c_check_mux_parents(parent, addr);
    return result;
}

// Clients below the device, through child adapters.
static int i2c_check_mux_children(device *dev, void *addrp)
{
    // A child adapter has no address of its own and passes the search on to its children. The
    // address pointer is handed through unchanged to each level.
    if (dev->type == &i2c_adapter_type)
        return device_for_each_child(dev, addrp, i2c_check_mux_children);
    return __i2c_check_addr_busy(dev, addrp);
}

// Takes the encoded address. Searches upwards first and then the adapter with everything below it,
// because a transfer on a segment is also seen on the buses above it.
int i2c_check_addr_busy(i2c_adapter *adapter, int addr)
{
    i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
    int result = 0;
    if (parent)
        result = i2c_check_mux_parents(parent, addr);
    if (!result)
        result = device_for_each_child(&adapter->dev, &addr, i2c_check_mux_children);
    return result;
}

int i2c_dev_irq_from_resources(const resource *resources, unsigned int num_resources)
{
    for (unsigned int i = 0; i < num_resources; i++) {
        const resource *r = &resources[i];
        if (resource_type(r) != IORESOURCE_IRQ)
            continue;
        // Trigger bits in the resource are applied to the interrupt before its number is returned.
        // If the interrupt is unknown, the search ends and 0 is returned, meaning none.
        if (r->flags & IORESOURCE_BITS) {
            irq_data *irqd = irq_get_irq_data(unsigned(r->start));
            if (!irqd)
                break;
            irqd_set_trigger_type(irqd, u32(r->flags & IORESOURCE_BITS));
        }
        return int(r->start);
    }
    return 0;
}

// Returns the client or an error pointer, never null. Pointers in the info, such as platform_data,
// are stored as they are, so what they point to has to live as long as the client; the name is
// copied.
i2c_client *i2c_new_client_device(i2c_adapter *adap, const i2c_device_info *info)
{
    auto *client = static_cast<i2c_client *>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!client)
        return static_cast<i2c_client *>(ERR_PTR(-ENOMEM));
    client->adapter = adap;
    client->dev.platform_data = info->platform_data;
    client->flags = info->flags;
    client->addr = info->addr;
    client->init_irq = info->irq;
    // A number given directly takes precedence; resources are searched just when it is 0.
    if (!client->init_irq)
        client->init_irq = i2c_dev_irq_from_resources(info->resources, info->num_resources);
    strscpy(client->name, info->type);

    bool claimed = false;      // this creation set the address's instantiation bit
    bool initialised = false;  // the device has a reference to drop
    int status = i2c_check_addr_validity(client->addr, client->flags);
    if (status) {
        dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", client->flags & I2C_CLIENT_TEN ? 10 : 7,
                client->addr);
        goto out_err_silent;
    }
    if (!(client->flags & I2C_CLIENT_TEN)) {
        // Two tasks creating the same address could both pass the busy check, since neither client
        // is registered yet. The atomic bit lets one through and gives the other -EBUSY without a
        // message.
        if (test_and_set_bit(client->addr, adap->addrs_in_instantiation)) {
            status = -EBUSY;
            goto out_err_silent;
        }
        claimed = true;
    }

    // Runs after the bit is taken: either an earlier client is already registered and is found
    // here, or its creator still holds the bit and this call has failed above.
    status = i2c_check_addr_busy(adap, i2c_encode_flags_to_addr(client));
    if (status)
        goto out_err;

    client->dev.parent = &client->adapter->dev;
    client->dev.bus = &i2c_bus_type;
    client->dev.type = &i2c_client_type;
    device_enable_async_suspend(&client->dev);
    // Takes a reference on the firmware node. It is given back in i2c_unregister_device, or on the
    // error path below.
    device_set_node(&client->dev, fwnode_handle_get(info->fwnode));

    if (info->swnode) {
        status = device_add_software_node(&client->dev, info->swnode);
        if (status) {
            dev_err(&adap->dev, "Failed to add software node to client %s: %d\n", client->name, status);
            goto out_err_put_fwnode;
        }
    }

    // A given name yields "i2c-NAME". Otherwise the name is the bus and the encoded address:
    // address 0x50 on bus 1 is "1-0050", and the ten-bit 0x50 is "1-a050".
    if (info->dev_name)
        dev_set_name(&client->dev, "i2c-%s", info->dev_name);
    else
        dev_set_name(&client->dev, "%d-%04x", i2c_adapter_id(adap), i2c_encode_flags_to_addr(client));

    // Set before device_register because that call initialises the reference count even when it
    // fails. From here the client must go through put_device, whose release frees it.
    initialised = true;
    status = device_register(&client->dev);
    if (status)
        goto out_remove_swnode;

    // The address can be let go now that the registered client itself makes the busy check fail
    // for others.
    if (claimed)
        clear_bit(client->addr, adap->addrs_in_instantiation);
    dev_dbg(&adap->dev, "registered client %s (%s)\n", dev_name(&client->dev), client->name);
    return client;

out_remove_swnode:
    device_remove_software_node(&client->dev);
out_err_put_fwnode:
    fwnode_handle_put(info->fwnode);
out_err:
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
out_err_silent:
    // Cleared before the client is dropped, because the address is read from the client. The
    // claimed flag keeps a loser of the race from clearing the winner's bit.
    if (claimed)
        clear_bit(client->addr, adap->addrs_in_instantiation);
    if (initialised)
        put_device(&client->dev);
    else
        kfree(client);
    return static_cast<i2c_client *>(ERR_PTR(status));
}

void i2c_unregister_device(i2c_client *client)
{
    // Null and error pointers are accepted, so the result of a failed creation can be passed in
    // unchecked.
    if (IS_ERR_OR_NULL(client))
        return;
    fwnode_handle *fwnode = client->dev.fwnode;
    // Clearing the mark allows the device-tree node to be turned into a device again later.
    if (device_node *np = to_of_node(fwnode))
        of_node_clear_flag(np, OF_POPULATED);
    // Gives back the reference taken at creation. A software node as the primary node is left to
    // device_remove_software_node, since putting it here as well would drop it twice.
    if (!is_software_node(fwnode))
        fwnode_handle_put(fwnode);
    device_remove_software_node(&client->dev);
    device_unregister(&client->dev);
}

static const i2c_id_entry dummy_id[] = {{"dummy", 0}, {"smbus_host_notify", 0}, {}};

static int dummy_probe(i2c_client *) { return 0; }

static i2c_client_driver dummy_driver = {
    .probe = dummy_probe,
    .driver = {.name = "dummy"},
    .id_table = dummy_id,
};

// Reserves an extra address of a chip: the client binds to the dummy driver, which does nothing,
// and the address then counts as busy. The caller unregisters it.
i2c_client *i2c_new_dummy_device(i2c_adapter *adapter, u16 address)
{
    i2c_device_info info = {.type = "dummy", .addr = address};
    return i2c_new_client_device(adapter, &info);
}

static void devm_i2c_release_dummy(void *client) { i2c_unregister_device(static_cast<i2c_client *>(client)); }

i2c_client *devm_i2c_new_dummy_device(device *dev, i2c_adapter *adapter, u16 address)
{
    i2c_client *client = i2c_new_dummy_device(adapter, address);
    if (IS_ERR(client))
        return client;
    // If the action cannot be recorded, it is run at once, so the client is already unregistered
    // when the error is returned. Otherwise it goes away when the owning device is unbound.
    int ret = devm_add_action_or_reset(dev, devm_i2c_release_dummy, client);
    return ret ? static_cast<i2c_client *>(ERR_PTR(ret)) : client;
}

i2c_client *i2c_new_ancillary_device(i2c_client *client, const char *name, u16 default_addr)
{
    device_node *np = client->dev.of_node;
    u32 addr = default_addr;
    if (np) {
        // The position of the name in "reg-names" selects the entry in "reg": with the names
        // "main", "rom" and the addresses 0x48, 0x50, asking for "rom" gives index 1 and 0x50.
        // Without a node, the name or the entry, default_addr stays.
        int i = of_property_match_string(np, "reg-names", name);
        if (i >= 0)
            of_property_read_u32_index(np, "reg", u32(i), &addr);
    }
    return i2c_new_dummy_device(client->adapter, u16(addr));
}

// 0x0c is the SMBus alert response address, shared by the alerting devices of a bus, so a bus can
// have one such client. The setup is passed by pointer and must outlive it.
i2c_client *i2c_new_smbus_alert_device(i2c_adapter *adapter, i2c_smbus_alert_setup *setup)
{
    i2c_device_info info = {.type = "smbus_alert", .addr = 0x0c, .platform_data = setup};
    return i2c_new_client_device(adapter, &info);
}

// ---- adapters ----------------------------------------------------------------------------------

static void i2c_adapter_lock_bus(i2c_adapter *adap, unsigned int) { rt_mutex_lock(&adap->bus_lock); }
static int i2c_adapter_trylock_bus(i2c_adapter *adap, unsigned int) { return rt_mutex_trylock(&adap->bus_lock); }
static void i2c_adapter_unlock_bus(i2c_adapter *adap, unsigned int) { rt_mutex_unlock(&adap->bus_lock); }

static constexpr i2c_lock_ops i2c_adapter_lock_ops = {
    .lock_bus = i2c_adapter_lock_bus,
    .trylock_bus = i2c_adapter_trylock_bus,
    .unlock_bus = i2c_adapter_unlock_bus,
};

// Counts the adapters among the ancestors, not the devices in between: a bus behind one
// multiplexer has depth 1, a root bus 0.
unsigned int i2c_adapter_depth(i2c_adapter *adapter)
{
    unsigned int depth = 0;
    for (device *parent = adapter->dev.parent; parent; parent = parent->parent)
        if (parent->type == &i2c_adapter_type)
            depth++;
    WARN_ONCE(depth >= MAX_ADAPTER_NESTING, "adapter depth exceeds lockdep subclass limit\n");
    return depth;
}

// The adapter's memory is not freed here. The completion tells the task that is removing the
// adapter that the last reference is gone.
static void i2c_adapter_dev_release(device *dev) { complete(&to_i2c_adapter(dev)->dev_released); }

// "new_device": "TYPE ADDRESS" makes a client that "delete_device" can remove again.  An
// address with both bits 0xa000 set is a 10-bit one; bit 0x1000 marks the own slave address.
static ssize_t new_device_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    i2c_adapter *adap = to_i2c_adapter(dev);
    i2c_device_info info = {};
    const char *blank = strchr(buf, ' ');
    if (!blank) {
        dev_err(dev, "%s: Missing parameters\n", "new_device");
        return -EINVAL;
    }
    // Leaves room for the terminating zero. The info starts zeroed, so copying just the name's
    // bytes gives a terminated string.
    if (blank - buf > I2C_NAME_SIZE - 1) {
        dev_err(dev, "%s: Invalid device name\n", "new_device");
        return -EINVAL;
    }
    memcpy(info.type, buf, size_t(blank - buf));

    short addr;
    char end;
    // The address may be decimal, octal or hexadecimal. The extra character catches trailing text:
    // nothing or a newline is accepted, anything else is refused.
    int res = sscanf(++blank, "%hi%c", &addr, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", "new_device");
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", "new_device");
        return -EINVAL;
    }
    info.addr = u16(addr);
    // Both offset bits must be set: 0xa050 becomes ten-bit address 0x050, while a value with one
    // of them keeps it and is later refused as out of range.
    if ((info.addr & I2C_ADDR_OFFSET_TEN_BIT) == I2C_ADDR_OFFSET_TEN_BIT) {
        info.addr &= u16(~I2C_ADDR_OFFSET_TEN_BIT);
        info.flags |= I2C_CLIENT_TEN;
    }
    if (info.addr & I2C_ADDR_OFFSET_SLAVE) {
        info.addr &= u16(~I2C_ADDR_OFFSET_SLAVE);
        info.flags |= I2C_CLIENT_SLAVE;
    }

    i2c_client *client = i2c_new_client_device(adap, &info);
    if (IS_ERR(client))
        return PTR_ERR(client);
    // The list is what ties the client to user space: "delete_device" searches just this list, so
    // clients made by drivers or firmware cannot be removed through it.
    mutex_lock(&adap->userspace_clients_lock);
    list_add_tail(&client->detected, &adap->userspace_clients);
    mutex_unlock(&adap->userspace_clients_lock);
    dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
    return ssize_t(count);
}
static DEVICE_ATTR_WO(new_device);

static ssize_t delete_device_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    i2c_adapter *adap = to_i2c_adapter(dev);
    short addr;
    char end;
    int res = sscanf(buf, "%hi%c", &addr, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", "delete_device");
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", "delete_device");
        return -EINVAL;
    }

    ssize_t ret = -ENOENT;
    mutex_lock(&adap->userspace_clients_lock);
    for (auto *client : list_entries_safe(&adap->userspace_clients, &i2c_client::detected)) {
        // Expects the encoded number that was written to "new_device", for example 0xa050 for the
        // ten-bit 0x050.
        if (i2c_encode_flags_to_addr(client) != u16(addr))
            continue;
        dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->addr);
        // Unlinked first, because unregistering may free the client along with its list node. The
        // loop is left after the first match.
        list_del(&client->detected);
        i2c_unregister_device(client);
        ret = ssize_t(count);
        break;
    }
    mutex_unlock(&adap->userspace_clients_lock);
    if (ret < 0)
        dev_err(dev, "%s: Can't find device in list\n", "delete_device");
    return ret;
}
static DEVICE_ATTR_WO(delete_device);

static sysfs_attribute *i2c_adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr,
                                               &dev_attr_delete_device.attr, nullptr};
static const attribute_group i2c_adapter_group = {.attrs = i2c_adapter_attrs};
static const attribute_group *const i2c_adapter_groups[] = {&i2c_adapter_group, nullptr};

const device_type i2c_adapter_type = {
    .groups = i2c_adapter_groups,
    .release = i2c_adapter_dev_release,
};

static int i2c_do_add_adapter(i2c_client_driver *driver, i2c_adapter *adap)
{
    // A detection failure never stops the adapter's registration.
    i2c_detect(adap, driver);
    return 0;
}

static int __process_new_adapter(device_driver *d, void *data)
{
    return i2c_do_add_adapter(to_i2c_driver(d), static_cast<i2c_adapter *>(data));
}

// Expects the number in adap->nr to be reserved already. On failure the number is released here,
// in the last step of the error path, so callers just pass the error on.
static int i2c_register_adapter(i2c_adapter *adap)
{
    int res = -EINVAL;
    if (WARN_ON(!is_registered)) {
        res = -EAGAIN;
        goto out_list;
    }
    if (WARN(!adap->name[0], "i2c adapter has no name"))
        goto out_list;
    if (!adap->algo) {
        pr_err("adapter '%s': no algo supplied!\n", adap->name);
        goto out_list;
    }

    // Drivers may bring their own locking, as a multiplexer would to involve its parent; otherwise
    // the adapter's own bus lock is used.
    if (!adap->lock_ops)
        adap->lock_ops = &i2c_adapter_lock_ops;
    adap->locked_flags = 0;
    rt_mutex_init(&adap->bus_lock);
    rt_mutex_init(&adap->mux_lock);
    mutex_init(&adap->userspace_clients_lock);
    INIT_LIST_HEAD(&adap->userspace_clients);
    init_completion(&adap->dev_released);
    if (adap->timeout == 0)
        adap->timeout = int(HZ);

    res = i2c_setup_host_notify_irq_domain(adap);
    if (res) {
        pr_err("adapter '%s': can't create Host Notify IRQs (%d)\n", adap->name, res);
        goto out_list;
    }

    dev_set_name(&adap->dev, "i2c-%d", adap->nr);
    adap->dev.bus = &i2c_bus_type;
    adap->dev.type = &i2c_adapter_type;
    device_initialize(&adap->dev);
    device_enable_async_suspend(&adap->dev);
    mutex_lock(&core_lock);
    // Replaces the null placeholder, so i2c_get_adapter can find the adapter from now on. The
    // device is initialised before this because a lookup takes a reference on it.
    idr_replace(&i2c_adapter_idr, adap, unsigned(adap->nr));
    mutex_unlock(&core_lock);
    res = device_add(&adap->dev);
    if (res) {
        pr_err("adapter '%s': can't register device (%d)\n", adap->name, res);
        i2c_host_notify_irq_teardown(adap);
        put_device(&adap->dev);
        goto out_list;
    }

    res = i2c_init_recovery(adap);
    // Other recovery errors are ignored: the adapter then works without recovery. A deferral has
    // to undo the registration, since the whole probe will be repeated.
    if (res == -EPROBE_DEFER)
        goto out_reg;

    of_i2c_register_devices(adap);
    // Registering a board entry pushes the first dynamic number above its bus, so an adapter with
    // a dynamic number cannot have entries and the scan is skipped.
    if (adap->nr < __i2c_first_dynamic_bus_num)
        i2c_scan_static_board_info(adap);

    mutex_lock(&core_lock);
    // The device is already on the bus. A driver registering at the same moment either is met by
    // this walk or meets the adapter in its own; if both happen, the busy check stops a second
    // client.
    bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_new_adapter);
    mutex_unlock(&core_lock);
    return 0;

out_reg:
    i2c_host_notify_irq_teardown(adap);
    // The device is live at this point and others may hold references. The wait ends when the last
    // is dropped; returning earlier would let the caller free memory that is still in use.
    reinit_completion(&adap->dev_released);
    device_unregister(&adap->dev);
    wait_for_completion(&adap->dev_released);
out_list:
    mutex_lock(&core_lock);
    idr_remove(&i2c_adapter_idr, unsigned(adap->nr));
    mutex_unlock(&core_lock);
    return res;
}

// Reserves exactly the adapter's number, then registers it.
static int __i2c_add_numbered_adapter(i2c_adapter *adap)
{
    mutex_lock(&core_lock);
    // The range holds a single number, from nr up to but not including nr + 1. If it is taken,
    // idr_alloc reports -ENOSPC, which becomes -EBUSY.
    int id = idr_alloc(&i2c_adapter_idr, nullptr, adap->nr, adap->nr + 1, GFP_KERNEL);
    mutex_unlock(&core_lock);
    if (WARN(id < 0, "couldn't get idr"))
        return id == -ENOSPC ? -EBUSY : id;
    return i2c_register_adapter(adap);
}

// An "i2c" alias in the device tree fixes the number, and the call fails if that number is in use.
// Without one, the lowest free number from the first dynamic one upwards is taken; the end of 0
// means no upper limit.
int i2c_add_adapter(i2c_adapter *adap)
{
    int id = adap->dev.of_node ? of_alias_get_id(adap->dev.of_node, "i2c") : -ENODEV;
    if (id >= 0) {
        adap->nr = id;
        return __i2c_add_numbered_adapter(adap);
    }
    mutex_lock(&core_lock);
    id = idr_alloc(&i2c_adapter_idr, nullptr, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
    mutex_unlock(&core_lock);
    if (WARN(id < 0, "couldn't get idr"))
        return id;
    adap->nr = id;
    return i2c_register_adapter(adap);
}

int i2c_add_numbered_adapter(i2c_adapter *adap)
{
    // -1 asks for a number to be chosen. Other values are requests for exactly that bus.
    if (adap->nr == -1)
        return i2c_add_adapter(adap);
    return __i2c_add_numbered_adapter(adap);
}

// Unregisters the clients the driver detected on the adapter.
static void i2c_do_del_adapter(i2c_client_driver *driver, i2c_adapter *adapter)
{
    for (auto *client : list_entries_safe(&driver->clients, &i2c_client::detected)) {
        if (client->adapter != adapter)
            continue;
        list_del(&client->detected);
        i2c_unregister_device(client);
    }
}

static int __process_removed_adapter(device_driver *d, void *data)
{
    i2c_do_del_adapter(to_i2c_driver(d), static_cast<i2c_adapter *>(data));
    return 0;
}

static int __unregister_client(device *dev, void *)
{
    i2c_client *client = i2c_verify_client(dev);
    // The first pass skips clients named "dummy", and the second takes those left. Owners release
    // their own placeholders when they unbind, so removing them earlier would leave the owners
    // with dead pointers.
    if (client && strcmp(client->name, "dummy"))
        i2c_unregister_device(client);
    return 0;
}

static int __unregister_dummy(device *dev, void *)
{
    i2c_unregister_device(i2c_verify_client(dev));
    return 0;
}

void i2c_del_adapter(i2c_adapter *adap)
{
    mutex_lock(&core_lock);
    void *found = idr_find(&i2c_adapter_idr, unsigned(adap->nr));
    mutex_unlock(&core_lock);
    // An adapter that is not registered under its number, for example after a failed add, is left
    // untouched.
    if (found != adap)
        return;

    mutex_lock(&core_lock);
    // Clients found by detection go first, because they are also linked in their drivers' lists
    // and must be unlinked there. Those made from user space follow, for the same reason, and then
    // the remaining children.
    bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_removed_adapter);
    mutex_unlock(&core_lock);

    mutex_lock(&adap->userspace_clients_lock);
    for (auto *client : list_entries_safe(&adap->userspace_clients, &i2c_client::detected)) {
        list_del(&client->detected);
        i2c_unregister_device(client);
    }
    mutex_unlock(&adap->userspace_clients_lock);

    // Placeholders last: their owners are among the other clients.
    device_for_each_child(&adap->dev, nullptr, __unregister_client);
    device_for_each_child(&adap->dev, nullptr, __unregister_dummy);

    i2c_host_notify_irq_teardown(adap);

    // The release signals the completion; the adapter's memory is its driver's.
    reinit_completion(&adap->dev_released);
    device_unregister(&adap->dev);
    wait_for_completion(&adap->dev_released);

    mutex_lock(&core_lock);
    // The number stays reserved until the device is gone, so a new adapter cannot take a name that
    // is still in use.
    idr_remove(&i2c_adapter_idr, unsigned(adap->nr));
    mutex_unlock(&core_lock);

    // The adapter may be added again.
    memset(&adap->dev, 0, sizeof(adap->dev));
}

static void devm_i2c_del_adapter(void *adapter) { i2c_del_adapter(static_cast<i2c_adapter *>(adapter)); }

int devm_i2c_add_adapter(device *dev, i2c_adapter *adapter)
{
    int ret = i2c_add_adapter(adapter);
    if (ret)
        return ret;
    // If recording the action fails, the adapter is removed again at once. On success it is
    // removed when the device is unbound.
    return devm_add_action_or_reset(dev, devm_i2c_del_adapter, adapter);
}

// The result holds two references, one on the owner module and one on the device, both taken under
// the core lock so that the adapter cannot vanish in between. Return them with i2c_put_adapter.
i2c_adapter *i2c_get_adapter(int nr)
{
    if (nr < 0)
        return nullptr;
    mutex_lock(&core_lock);
    auto *adapter = static_cast<i2c_adapter *>(idr_find(&i2c_adapter_idr, unsigned(nr)));
    if (adapter) {
        if (try_module_get(adapter->owner))
            get_device(&adapter->dev);
        else
            adapter = nullptr;
    }
    mutex_unlock(&core_lock);
    return adapter;
}

void i2c_put_adapter(i2c_adapter *adap)
{
    if (!adap)
        return;
    module_put(adap->owner);
    // Comes last: once this reference is dropped the adapter may be gone, so its owner field has
    // to be read before.
    put_device(&adap->dev);
}

static int i2c_dev_or_parent_fwnode_match(device *dev, const void *data)
{
    // Firmware often describes the controller, which is the adapter's parent, so a node matches
    // through either of them.
    if (device_match_fwnode(dev, data))
        return 1;
    return dev->parent && device_match_fwnode(dev->parent, data);
}

i2c_adapter *i2c_find_adapter_by_fwnode(fwnode_handle *fwnode)
{
    if (!fwnode)
        return nullptr;
    device *dev = bus_find_device(&i2c_bus_type, nullptr, fwnode, i2c_dev_or_parent_fwnode_match);
    if (!dev)
        return nullptr;
    // bus_find_device returns a referenced device. The match can also hit a client, in which case
    // the reference is dropped and null is returned. For an adapter the caller owns that reference
    // and has to put the device.
    i2c_adapter *adapter = i2c_verify_adapter(dev);
    if (!adapter)
        put_device(dev);
    return adapter;
}

i2c_adapter *i2c_get_adapter_by_fwnode(fwnode_handle *fwnode)
{
    i2c_adapter *adapter = i2c_find_adapter_by_fwnode(fwnode);
    // Adds the module reference to the device reference found above, so that i2c_put_adapter is
    // the right counterpart. When the module is going away, the device reference is dropped again.
    if (adapter && !try_module_get(adapter->owner)) {
        put_device(&adapter->dev);
        adapter = nullptr;
    }
    return adapter;
}

// The returned client carries a device reference that the caller must put.
i2c_client *i2c_find_device_by_fwnode(fwnode_handle *fwnode)
{
    if (!fwnode)
        return nullptr;
    device *dev = bus_find_device(&i2c_bus_type, nullptr, fwnode, device_match_fwnode);
    if (!dev)
        return nullptr;
    i2c_client *client = i2c_verify_client(dev);
    if (!client)
        put_device(dev);
    return client;
}

// The callback runs under the core lock and meets adapters as well as clients. A non-zero return
// ends the walk and becomes the result.
int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data))
{
    mutex_lock(&core_lock);
    int res = bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
    mutex_unlock(&core_lock);
    return res;
}

static void i2c_parse_timing(device *dev, const char *prop_name, u32 *cur_val_p, u32 def_val, bool use_def)
{
    // The read returns non-zero on failure. Without defaults the caller's earlier value then
    // stays, so a driver can fill in its own figures before parsing.
    if (device_property_read_u32(dev, prop_name, cur_val_p) && use_def)
        *cur_val_p = def_val;
}

void i2c_parse_fw_timings(device *dev, i2c_timing *t, bool use_defaults)
{
    bool u = use_defaults;
    // Read first because the later defaults depend on it: at 100 kHz the rise and fall defaults
    // are 1000 and 300 ns, at 400 kHz 300 and 300, and at 1 MHz 120 and 120.
    i2c_parse_timing(dev, "clock-frequency", &t->bus_freq_hz, 100000, u);
    u32 d = t->bus_freq_hz <= 100000 ? 1000 : t->bus_freq_hz <= 400000 ? 300 : 120;
    i2c_parse_timing(dev, "i2c-scl-rising-time-ns", &t->scl_rise_ns, d, u);
    d = t->bus_freq_hz <= 400000 ? 300 : 120;
    i2c_parse_timing(dev, "i2c-scl-falling-time-ns", &t->scl_fall_ns, d, u);
    i2c_parse_timing(dev, "i2c-scl-internal-delay-ns", &t->scl_int_delay_ns, 0, u);
    // SDA's fall time defaults to the value just settled for SCL, so this has to come after the
    // SCL fall time.
    i2c_parse_timing(dev, "i2c-sda-falling-time-ns", &t->sda_fall_ns, t->scl_fall_ns, u);
    i2c_parse_timing(dev, "i2c-sda-hold-time-ns", &t->sda_hold_ns, 0, u);
    i2c_parse_timing(dev, "i2c-digital-filter-width-ns", &t->digital_filter_width_ns, 0, u);
    i2c_parse_timing(dev, "i2c-analog-filter-cutoff-frequency", &t->analog_filter_cutoff_freq_hz, 0, u);
}

// ---- drivers -----------------------------------------------------------------------------------

static int __process_new_driver(device *dev, void *data)
{
    if (dev->type != &i2c_adapter_type)
        return 0;
    return i2c_do_add_adapter(static_cast<i2c_client_driver *>(data), to_i2c_adapter(dev));
}

int i2c_register_driver(module *owner, i2c_client_driver *driver)
{
    if (WARN_ON(!is_registered))
        return -EAGAIN;
    driver->driver.owner = owner;
    driver->driver.bus = &i2c_bus_type;
    // The list must be ready before the driver is registered and the walk below starts, since
    // detection appends clients to it.
    INIT_LIST_HEAD(&driver->clients);
    int res = driver_register(&driver->driver);
    if (res)
        return res;
    // Existing adapters are searched for devices of the new driver; adapters added later do this
    // from their own registration. Detection errors do not undo the driver.
    i2c_for_each_dev(driver, __process_new_driver);
    return 0;
}

static int __process_removed_driver(device *dev, void *data)
{
    if (dev->type == &i2c_adapter_type)
        i2c_do_del_adapter(static_cast<i2c_client_driver *>(data), to_i2c_adapter(dev));
    return 0;
}

void i2c_del_driver(i2c_client_driver *driver)
{
    // Detected clients exist because of this driver and are removed before it. Clients from other
    // sources stay registered and merely lose their driver.
    i2c_for_each_dev(driver, __process_removed_driver);
    driver_unregister(&driver->driver);
}

// Packs both command values into the single pointer that the child walk passes on. It lives on the
// caller's stack, which is enough because the walk ends before the caller returns.
struct i2c_cmd_arg {
    unsigned int cmd;
    void *arg;
};

static int i2c_cmd(device *dev, void *data)
{
    i2c_client *client = i2c_verify_client(dev);
    if (!client || !client->dev.driver)
        return 0;
    i2c_client_driver *driver = to_i2c_driver(client->dev.driver);
    auto *cmd = static_cast<const i2c_cmd_arg *>(data);
    // The driver's result is ignored and 0 returned, so one client's failure does not keep the
    // command from the others.
    if (driver->command)
        driver->command(client, cmd->cmd, cmd->arg);
    return 0;
}

void i2c_clients_command(i2c_adapter *adap, unsigned int cmd, void *arg)
{
    i2c_cmd_arg cmd_arg = {cmd, arg};
    device_for_each_child(&adap->dev, &cmd_arg, i2c_cmd);
}

// ---- transfers ---------------------------------------------------------------------------------

bool i2c_in_atomic_xfer_mode() { return system_state > SYSTEM_RUNNING && !preemptible(); }

// Late in shutdown with preemption off the task may not sleep, so the lock is just tried and
// -EAGAIN returned if it is held. In normal operation this waits for the bus.
int __i2c_lock_bus_helper(i2c_adapter *adap)
{
    if (i2c_in_atomic_xfer_mode()) {
        WARN(!adap->algo->xfer_atomic && !adap->algo->smbus_xfer_atomic, "No atomic I2C transfer handler for '%s'\n",
             dev_name(&adap->dev));
        return i2c_trylock_bus(adap, I2C_LOCK_SEGMENT) ? 0 : -EAGAIN;
    }
    i2c_lock_bus(adap, I2C_LOCK_SEGMENT);
    return 0;
}

int __i2c_check_suspended(i2c_adapter *adap)
{
    if (!test_bit(I2C_ALF_IS_SUSPENDED, &adap->locked_flags))
        return 0;
    // The second flag makes the warning appear once per adapter until the flag is cleared, while
    // each transfer still fails with -ESHUTDOWN.
    if (!test_and_set_bit(I2C_ALF_SUSPEND_REPORTED, &adap->locked_flags))
        WARN(1, "%s %s: Transfer while suspended\n", dev_driver_string(&adap->dev), dev_name(&adap->dev));
    return -ESHUTDOWN;
}

static int i2c_quirk_error(i2c_adapter *adap, const i2c_message *msg, const char *err_msg)
{
    if (__ratelimit(&i2c_quirk_rs))
        dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", err_msg, msg->addr, msg->len,
                msg->flags & I2C_M_RD ? "read" : "write");
    return -EOPNOTSUPP;
}

// A limit of 0 means no limit, so adapters fill in just the limits they have.
static bool i2c_quirk_exceeded(u16 val, u16 limit) { return limit && val > limit; }

static int i2c_check_for_quirks(i2c_adapter *adap, const i2c_message *msgs, int num)
{
    const i2c_quirks *q = adap->quirks;
    int max_num = q->max_num_msgs;
    bool do_len_check = true;
    // Such adapters take one message or a pair. For a pair the special length limits replace the
    // general ones: with a first-message limit of 1, a 2-byte write followed by a read is refused,
    // even if max_write_len is larger.
    if (q->flags & I2C_AQ_COMB) {
        max_num = 2;
        if (num == 2) {
            if ((q->flags & I2C_AQ_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
            if ((q->flags & I2C_AQ_COMB_READ_SECOND) && !(msgs[1].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
            if ((q->flags & I2C_AQ_COMB_SAME_ADDR) && msgs[0].addr != msgs[1].addr)
                return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
            if (i2c_quirk_exceeded(msgs[0].len, q->max_comb_1st_msg_len))
                return i2c_quirk_error(adap, &msgs[0], "msg too long");
            if (i2c_quirk_exceeded(msgs[1].len, q->max_comb_2nd_msg_len))
                return i2c_quirk_error(adap, &msgs[1], "msg too long");
            do_len_check = false;
        }
    }
    if (max_num && num > max_num)
        return i2c_quirk_error(adap, &msgs[0], "too many messages");
    for (int i = 0; i < num; i++) {
        u16 len = msgs[i].len;
        if (msgs[i].flags & I2C_M_RD) {
            if (do_len_check && i2c_quirk_exceeded(len, q->max_read_len))
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
            // The zero-length rules still apply to pairs; do_len_check turns off just the upper
            // limits.
            if ((q->flags & I2C_AQ_NO_ZERO_LEN_READ) && len == 0)
                return i2c_quirk_error(adap, &msgs[i], "no zero length");
        } else {
            if (do_len_check && i2c_quirk_exceeded(len, q->max_write_len))
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
            if ((q->flags & I2C_AQ_NO_ZERO_LEN_WRITE) && len == 0)
                return i2c_quirk_error(adap, &msgs[i], "no zero length");
        }
    }
    return 0;
}

// Needs the bus lock held by the caller, as i2c_transfer does it, which lets a driver send several
// transfers without others coming between. The algorithm's result is passed on:
// i2c_transfer_buffer_flags, for one, takes the number of messages as success.
int __i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num)
{
    if (!adap->algo->xfer)
        return -EOPNOTSUPP;
    if (WARN_ON(!msgs || num < 1))
        return -EINVAL;
    int ret = __i2c_check_suspended(adap);
    if (ret)
        return ret;
    if (adap->quirks && i2c_check_for_quirks(adap, msgs, num))
        return -EOPNOTSUPP;

    // Arbitration loss (-EAGAIN) is retried while the adapter's timeout has not passed.
    unsigned long orig_jiffies = jiffies;
    // Retries come on top of the first try, so retries = 3 allows up to four attempts. Other
    // results, errors included, end the loop at once.
    for (int attempt = 0; attempt <= adap->retries; attempt++) {
        // The atomic handler is used when there is one; otherwise the normal one has to serve even
        // in this mode, and the lock helper has warned if the adapter has no atomic method.
        if (i2c_in_atomic_xfer_mode() && adap->algo->xfer_atomic)
            ret = adap->algo->xfer_atomic(adap, msgs, num);
        else
            ret = adap->algo->xfer(adap, msgs, num);
        if (ret != -EAGAIN)
            break;
        if (time_after(jiffies, orig_jiffies + unsigned(adap->timeout)))
            break;
    }
    return ret;
}

// The lock covers all messages of the call, so a write and the read that follows it are not split
// by another task. -EAGAIN can also mean that the bus was locked in atomic mode, in which case
// nothing was sent.
int i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num)
{
    int ret = __i2c_lock_bus_helper(adap);
    if (ret)
        return ret;
    ret = __i2c_transfer(adap, msgs, num);
    i2c_unlock_bus(adap, I2C_LOCK_SEGMENT);
    return ret;
}

int i2c_transfer_buffer_flags(const i2c_client *client, char *buf, int count, u16 flags)
{
    i2c_message msg = {
        .addr = client->addr,
        .flags = u16(flags | (client->flags & I2C_M_TEN)),
        .len = u16(count),
        .buf = reinterpret_cast<u8 *>(buf),
    };
    int ret = i2c_transfer(client->adapter, &msg, 1);
    return ret == 1 ? count : ret;
}

// Returns the message's own buffer when it is marked for DMA, otherwise a new one: zeroed for a
// read, a copy of the data for a write. Null covers short and empty messages as well as failed
// allocation, and the caller then transfers without DMA.
u8 *i2c_get_dma_safe_msg_buf(i2c_message *msg, unsigned int threshold)
{
    if (msg->len < threshold || msg->len == 0)
        return nullptr;
    if (msg->flags & I2C_M_DMA_SAFE)
        return msg->buf;
    if (msg->flags & I2C_M_RD)
        return static_cast<u8 *>(kzalloc(msg->len, GFP_KERNEL));
    return static_cast<u8 *>(kmemdup(msg->buf, msg->len, GFP_KERNEL));
}

// Must be given the same message as the get call, because comparing the pointers tells a bounce
// buffer from the caller's own. Data is copied back just for a read that took place.
void i2c_put_dma_safe_msg_buf(u8 *buf, i2c_message *msg, bool xferred)
{
    if (!buf || buf == msg->buf)
        return;
    if (xferred && (msg->flags & I2C_M_RD))
        memcpy(msg->buf, buf, msg->len);
    kfree(buf);
}

// ---- detection and scanning --------------------------------------------------------------------

int i2c_default_probe(i2c_adapter *adap, u16 addr)
{
    int err;
    smbus_payload dummy;
    // A quick write could change an EEPROM (0x50-0x5f) or some chips at 0x30-0x37: read a byte.
    bool read_only = (addr & ~0x07) == 0x30 || (addr & ~0x0f) == 0x50;
    if (!read_only && i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
    else if (i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
    else {
        dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
        err = -EOPNOTSUPP;
    }
    // Answers 1 when a device acknowledged and 0 otherwise, also when the adapter offers no
    // suitable method.
    return err >= 0;
}

// Returns 0 for an address that is in use, silent or not recognised, so the scan goes on. A
// negative result, from a bad address or a failing detect function, ends it.
static int i2c_detect_address(i2c_client *temp_client, i2c_client_driver *driver)
{
    i2c_adapter *adapter = temp_client->adapter;
    u16 addr = temp_client->addr;
    int err = i2c_check_7bit_addr_validity_strict(addr);
    if (err) {
        dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
        return err;
    }
    // 7-bit addresses need no encoding, so the plain number can be compared. Checking before the
    // probe also avoids disturbing a device that already has a client.
    if (i2c_check_addr_busy(adapter, addr))
        return 0;
    if (!i2c_default_probe(adapter, addr))
        return 0;

    i2c_device_info info = {};
    info.addr = addr;
    err = driver->detect(temp_client, &info);
    if (err)
        return err == -ENODEV ? 0 : err;

    if (!info.type[0]) {
        dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, addr);
        return 0;
    }
    if (adapter->class_ & I2C_CLASS_DEPRECATED)
        dev_warn(&adapter->dev,
                 "This adapter will soon drop class based instantiation of devices. Please make sure client 0x%02x "
                 "gets instantiated by other means. Check 'Documentation/i2c/instantiating-devices.rst' for "
                 "details.\n",
                 info.addr);
    i2c_client *client = i2c_new_client_device(adapter, &info);
    // The driver's list is what finds the client again when the driver or the adapter goes away.
    if (!IS_ERR(client))
        list_add_tail(&client->detected, &driver->clients);
    else
        dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
    return 0;
}

int i2c_detect(i2c_adapter *adapter, i2c_client_driver *driver)
{
    const u16 *address_list = driver->address_list;
    if (!driver->detect || !address_list)
        return 0;
    // An adapter whose class is just the deprecated mark is not scanned. One that has the mark
    // along with a class shared with the driver is, and then each detected client causes a
    // warning.
    if (adapter->class_ == I2C_CLASS_DEPRECATED || !(adapter->class_ & driver->class_))
        return 0;

    auto *temp_client = static_cast<i2c_client *>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!temp_client)
        return -ENOMEM;
    temp_client->adapter = adapter;
    int err = 0;
    for (int i = 0; address_list[i] != I2C_CLIENT_END; i++) {
        temp_client->addr = address_list[i];
        err = i2c_detect_address(temp_client, driver);
        if (err)
            break;
    }
    kfree(temp_client);
    return err;
}

int i2c_probe_func_quick_read(i2c_adapter *adap, u16 addr)
{
    // For use as the probe argument of i2c_new_scanned_device when a quick read suits the chip
    // better than the default method.
    return i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr) >= 0;
}

i2c_client *i2c_new_scanned_device(i2c_adapter *adap, i2c_device_info *info, const u16 *addr_list,
                                   int (*probe)(i2c_adapter *adap, u16 addr))
{
    if (!probe)
        probe = i2c_default_probe;
    int i;
    for (i = 0; addr_list[i] != I2C_CLIENT_END; i++) {
        if (i2c_check_7bit_addr_validity_strict(addr_list[i]) < 0) {
            dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr_list[i]);
            continue;
        }
        if (i2c_check_addr_busy(adap, addr_list[i]))
            continue;
        if (probe(adap, addr_list[i]))
            break;
    }
    // The loop stops either at the first address that answered or at the end mark, so this
    // comparison tells the two apart.
    if (addr_list[i] == I2C_CLIENT_END)
        return static_cast<i2c_client *>(ERR_PTR(-ENODEV));
    // The caller's info is changed: it holds the address found afterwards.
    info->addr = addr_list[i];
    return i2c_new_client_device(adap, info);
}

int i2c_get_device_id(const i2c_client *client, i2c_device_identity *id)
{
    i2c_adapter *adap = client->adapter;
    if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_I2C_BLOCK))
        return -EOPNOTSUPP;
    // The device-ID address answers with three bytes for the address given as command.
    constexpr u16 I2C_ADDR_DEVICE_ID = 0x7c;
    smbus_payload raw_id;
    // For an I2C block read, block[0] gives the number of bytes wanted, and the data follow from
    // block[1].
    raw_id.block[0] = 3;
    int ret = i2c_smbus_xfer(adap, I2C_ADDR_DEVICE_ID, 0, I2C_SMBUS_READ, u8(client->addr << 1),
                             I2C_SMBUS_I2C_BLOCK_DATA, &raw_id);
    if (ret)
        return ret;
    // The three bytes hold 12, 9 and 3 bits. With 0x12, 0x34, 0x56 the manufacturer is 0x123, the
    // part (4 << 5) | 10 = 0x8a and the revision 6.
    id->manufacturer_id = u16((raw_id.block[1] << 4) | (raw_id.block[2] >> 4));
    id->part_id = u16(((raw_id.block[2] & 0xf) << 5) | (raw_id.block[3] >> 3));
    id->die_revision = raw_id.block[3] & 0x7;
    return 0;
}

// ---- start-up ----------------------------------------------------------------------------------

int i2c_init()
{
    int retval = of_alias_get_highest_id("i2c");
    down_write(&__i2c_board_lock);
    // Numbers named by aliases are kept out of the dynamic range: a highest alias of 3 makes 4 the
    // first dynamic number, unless board entries have already raised it further. Without aliases
    // the value is negative and changes nothing.
    if (retval >= __i2c_first_dynamic_bus_num)
        __i2c_first_dynamic_bus_num = retval + 1;
    up_write(&__i2c_board_lock);

    retval = bus_register(&i2c_bus_type);
    if (retval)
        return retval;
    // Raised before the dummy driver is added, since i2c_register_driver refuses drivers until
    // then. If that fails, flag and bus are taken back together.
    is_registered = true;
    retval = i2c_add_driver(&dummy_driver);
    if (retval) {
        is_registered = false;
        bus_unregister(&i2c_bus_type);
    }
    return retval;
}
subsys_initcall(i2c_init);

} // namespace vorel
