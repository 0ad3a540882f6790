// USB device records, the bus "usb", its device types and uevents, lookups, the device-state
// machine, the notifier chain and the core's start-up.
#include "hub.h"
#include "usb.h"

#include <vorel/delay.h>
#include <vorel/init.h>
#include <vorel/kasprintf.h>
#include <vorel/scatterlist.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/usb/hcd.h>

namespace vorel {

// Read by usb_init through usb_disabled. Mode 0444 makes the parameter readable but not writable
// at run time, so the answer does not change after boot.
static bool nousb;
module_param_named("usbcore.", nousb, nousb, bool, 0444);

int usb_disabled() { return nousb; }

// Guards changes of a device's state together with the copy in its hub's port. One lock serves all
// devices because detaching a hub changes its whole subtree in one step.
constinit spinlock_t device_state_lock = {};

// ---- Strings ---------------------------------------------------------------------------------

const char *usb_state_string(usb_device_state state)
{
    // Indexed by the enumeration's value, so a state added or moved there has to be added or moved
    // here. The unsigned cast in the check below also turns negative values into large ones and
    // rejects them.
    static const char *const names[] = {
        "not attached", "attached", "powered", "reconnecting", "unauthenticated",
        "default",      "addressed", "configured", "suspended",
    };
    if (unsigned(state) >= ARRAY_SIZE(names))
        return "UNKNOWN";
    return names[state];
}

const char *usb_speed_string(usb_device_speed speed)
{
    static const char *const names[] = {
        "UNKNOWN", "low-speed", "full-speed", "high-speed", "wireless", "super-speed", "super-speed-plus",
    };
    // Anything out of range is mapped to the unknown speed, so the result is a valid string in
    // every case.
    if (unsigned(speed) >= ARRAY_SIZE(names))
        speed = USB_SPEED_UNKNOWN;
    return names[speed];
}

const char *usb_ep_type_string(int ep_type)
{
    // The order is that of the endpoint transfer types: 0 control, 1 isochronous, 2 bulk, 3
    // interrupt.
    static const char *const names[] = {"ctrl", "isoc", "bulk", "intr"};
    if (unsigned(ep_type) >= ARRAY_SIZE(names))
        return "unknown";
    return names[ep_type];
}

// ---- Uevents and device types ----------------------------------------------------------------

static int usb_dev_uevent(const device *dev, uevent_env *env)
{
    const usb_device *usb_dev = to_usb_device(dev);
    if (add_uevent_var(env, "BUSNUM=%03d", usb_dev->bus->busnum))
        return -ENOMEM;
    if (add_uevent_var(env, "DEVNUM=%03d", usb_dev->devnum))
        return -ENOMEM;
    return 0;
}

static char *usb_devnode(const device *dev, umode_t *, kuid_t *, kgid_t *)
{
    const usb_device *usb_dev = to_usb_device(dev);
    // Bus 1, device 5 becomes bus/usb/001/005. The string is freshly allocated and belongs to the
    // caller; null means that memory ran out.
    return kasprintf(GFP_KERNEL, "bus/usb/%03d/%03d", usb_dev->bus->busnum, usb_dev->devnum);
}

// Runs when the last reference to the device is dropped, through the release hook of
// usb_device_type. It frees what the record owns and returns the controller reference taken in
// usb_alloc_dev.
static void usb_release_dev(device *dev)
{
    usb_device *udev = to_usb_device(dev);
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    usb_destroy_configuration(udev);
    // The raw descriptor hangs off the bos record, so it goes first; the test covers a device for
    // which none was read.
    kfree(udev->bos ? udev->bos->desc : nullptr);
    kfree(udev->bos);
    usb_put_hcd(hcd);
    kfree(udev->product);
    kfree(udev->manufacturer);
    kfree(udev->serial);
    kfree(udev);
}

// usb_alloc_dev attaches this type to each new device, which is what ties the device's last
// put_device to usb_release_dev.
const device_type usb_device_type = {
    .name = "usb_device",
    .groups = usb_device_groups,
    .uevent = usb_dev_uevent,
    .devnode = usb_devnode,
    .release = usb_release_dev,
};

static int usb_if_uevent(const device *dev, uevent_env *env)
{
    const usb_interface *intf = to_usb_interface(dev);
    const usb_device *usb_dev = to_usb_device(dev->parent);
    // Describes the setting in use now, so the class values reported can differ after a switch to
    // another alternate setting.
    const usb_interface_descriptor *alt = &intf->cur_altsetting->desc;
    if (add_uevent_var(env, "INTERFACE=%d/%d/%d", alt->bInterfaceClass, alt->bInterfaceSubClass,
                       alt->bInterfaceProtocol))
        return -ENOMEM;
    // The key that user space matches against module aliases. The upper-case, fixed-width fields
    // are part of the format: vendor 0x1234 and product 0x1 give v1234p0001, and dropping the
    // padding would break the match.
    if (add_uevent_var(env, "MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
                       le16_to_cpu(usb_dev->descriptor.idVendor), le16_to_cpu(usb_dev->descriptor.idProduct),
                       le16_to_cpu(usb_dev->descriptor.bcdDevice), usb_dev->descriptor.bDeviceClass,
                       usb_dev->descriptor.bDeviceSubClass, usb_dev->descriptor.bDeviceProtocol,
                       alt->bInterfaceClass, alt->bInterfaceSubClass, alt->bInterfaceProtocol,
                       alt->bInterfaceNumber))
        return -ENOMEM;
    return 0;
}

static void usb_release_interface(device *dev)
{
    usb_interface *intf = to_usb_interface(dev);
    // The interface borrowed the cache's array of settings, which ends the cache's record.
    if (intf->altsetting)
        usb_release_interface_cache(reinterpret_cast<usb_interface_cache *>(
            reinterpret_cast<char *>(intf->altsetting) - __builtin_offsetof(usb_interface_cache, altsetting)));
    // Must come before the kfree, since the parent pointer is read from inside the interface
    // record. It returns the interface's hold on its device.
    usb_put_dev(to_usb_device(dev->parent));
    kfree(intf);
}

const device_type usb_if_device_type = {
    .name = "usb_interface",
    .groups = usb_interface_groups,
    .uevent = usb_if_uevent,
    .release = usb_release_interface,
};

// Adds the variables common to devices and interfaces; an interface reports those of its parent
// device. Anything else on the bus passes with 0 and no variables.
static int usb_uevent(const device *dev, uevent_env *env)
{
    const usb_device *usb_dev;
    if (is_usb_device(dev))
        usb_dev = to_usb_device(dev);
    else if (is_usb_interface(dev))
        usb_dev = to_usb_device(dev->parent);
    else
        return 0;
    // Without a bus or a valid number the event could not be tied to a device, so it is refused.
    if (usb_dev->devnum < 0 || !usb_dev->bus)
        return -ENODEV;
    // Unlike MODALIAS these fields are not padded: vendor 0x1234, product 0x1 and release 0x100
    // give 1234/1/100.
    if (add_uevent_var(env, "PRODUCT=%x/%x/%x", le16_to_cpu(usb_dev->descriptor.idVendor),
                       le16_to_cpu(usb_dev->descriptor.idProduct), le16_to_cpu(usb_dev->descriptor.bcdDevice)))
        return -ENOMEM;
    if (add_uevent_var(env, "TYPE=%d/%d/%d", usb_dev->descriptor.bDeviceClass, usb_dev->descriptor.bDeviceSubClass,
                       usb_dev->descriptor.bDeviceProtocol))
        return -ENOMEM;
    return 0;
}

const bus_type usb_bus_type = {
    .name = "usb",
    .match = usb_bus_match,
    .uevent = usb_uevent,
};

// The attribute files of devices and interfaces follow their registration on the bus.
static int usb_bus_notify(notifier_block *, unsigned long action, void *data)
{
    device *dev = static_cast<device *>(data);
    // The chain also carries other actions, such as driver binding, which do not concern the
    // attribute files.
    if (action != BUS_NOTIFY_ADD_DEVICE && action != BUS_NOTIFY_DEL_DEVICE)
        return 0;
    if (action == BUS_NOTIFY_ADD_DEVICE) {
        if (is_usb_device(dev))
            usb_create_sysfs_dev_files(to_usb_device(dev));
        else if (is_usb_interface(dev))
            usb_create_sysfs_intf_files(to_usb_interface(dev));
    } else {
        if (is_usb_device(dev))
            usb_remove_sysfs_dev_files(to_usb_device(dev));
        else if (is_usb_interface(dev))
            usb_remove_sysfs_intf_files(to_usb_interface(dev));
    }
    return 0;
}

static notifier_block usb_bus_nb = {.callback = usb_bus_notify};

// ---- Construction and references -------------------------------------------------------------

usb_device *usb_alloc_dev(usb_device *parent, usb_bus *bus, unsigned port1)
{
    usb_hcd *usb_hcd = bus_to_hcd(bus);
    usb_device *dev = static_cast<usb_device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
    if (!dev)
        return nullptr;
    // Each device holds its controller until usb_release_dev, so the controller outlives the
    // devices on it.
    if (!usb_get_hcd(usb_hcd)) {
        kfree(dev);
        return nullptr;
    }
    // The controller's driver may veto the device. The root hub is not offered to it.
    if (usb_hcd->driver->alloc_dev && parent && !usb_hcd->driver->alloc_dev(usb_hcd, dev)) {
        usb_put_hcd(bus_to_hcd(bus));
        kfree(dev);
        return nullptr;
    }

    device_initialize(&dev->dev);
    dev->dev.bus = &usb_bus_type;
    dev->dev.type = &usb_device_type;
    // Transfers are carried out by the controller, so the device takes over the addressing limits
    // of the hardware behind the bus.
    dev->dev.stream_mask = bus->sysdev->stream_mask;
    dev->dev.coherent_mask = bus->sysdev->coherent_mask;
    dev->state = USB_STATE_ATTACHED;
    dev->lpm_disable_count = 1;
    atomic_set(&dev->urbnum, 0);

    // Endpoint 0 must work before any descriptor can be read from the device, so its descriptor is
    // made up here rather than fetched.
    INIT_LIST_HEAD(&dev->ep0.urb_list);
    dev->ep0.desc.bLength = USB_DT_ENDPOINT_SIZE;
    dev->ep0.desc.bDescriptorType = USB_DT_ENDPOINT;
    usb_enable_endpoint(dev, &dev->ep0, false);
    dev->can_submit = 1;

    if (!parent) {
        strscpy(dev->devpath, "0", sizeof(dev->devpath));
        dev->route = 0;
        dev->dev.parent = bus->controller;
        device_set_of_node_from_dev(&dev->dev, bus->sysdev);
        dev_set_name(&dev->dev, "usb%d", bus->busnum);
    } else {
        int n;
        // A parent with path "0" is the root hub, whose own path is left out: the device on its
        // port 2 is "2", not "0.2".
        if (parent->devpath[0] == '0' && !parent->devpath[1]) {
            n = snprintf(dev->devpath, sizeof(dev->devpath), "%d", port1);
            dev->route = 0;
        } else {
            n = snprintf(dev->devpath, sizeof(dev->devpath), "%s.%d", parent->devpath, port1);
            // Each hub tier below the first adds four bits. From the device at "2" (level 1, route
            // 0), port 3 gives "2.3" with route 3; port 4 below that gives "2.3.4" with route 3 +
            // (4 << 4) = 0x43. Ports above 15 are stored as 15 because a larger number would spill
            // into the next tier.
            dev->route = parent->route + ((port1 < 15 ? port1 : 15) << ((parent->level - 1) * 4));
        }
        // snprintf returns the length it wanted to write, so a result equal to the buffer size
        // already means truncation. A cut path could equal another device's name.
        if (n >= int(sizeof(dev->devpath))) {
            usb_put_hcd(bus_to_hcd(bus));
            // Nothing was registered yet: the record goes without its release.
            dev->dev.type = nullptr;
            kfree(dev);
            return nullptr;
        }
        dev->dev.parent = &parent->dev;
        // On bus 1 the device at path 2.3 is named 1-2.3, which keeps names unique across buses.
        dev_set_name(&dev->dev, "%d-%s", bus->busnum, dev->devpath);
    }

    dev->portnum = u8(port1);
    dev->bus = bus;
    dev->parent = parent;
    INIT_LIST_HEAD(&dev->file_list);
    dev->level = parent ? u8(parent->level + 1) : 0;

    // A root hub is authorized whatever the policy says; without it no other device on the bus
    // could be reached.
    if (!parent) {
        dev->authorized = 1;
    } else {
        switch (usb_hcd->dev_policy) {
        case USB_DEVICE_AUTHORIZE_NONE:
            dev->authorized = 0;
            break;
        case USB_DEVICE_AUTHORIZE_ALL:
            dev->authorized = 1;
            break;
        case USB_DEVICE_AUTHORIZE_INTERNAL:
            // Only hard-wired ports count as internal; without port records none is.
            dev->authorized = 0;
            break;
        default:
            dev->authorized = 0;
            break;
        }
    }
    return dev;
}

// Accepts null and returns its argument, so taking a reference and storing the pointer fit in one
// expression. Each call needs a matching usb_put_dev.
usb_device *usb_get_dev(usb_device *dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}

// The last reference dropped runs usb_release_dev, so the pointer must not be used afterwards
// unless another reference is held.
void usb_put_dev(usb_device *dev)
{
    if (dev)
        put_device(&dev->dev);
}

// Keeps the interface record alive but not its driver binding, which can end while references
// remain.
usb_interface *usb_get_intf(usb_interface *intf)
{
    if (intf)
        get_device(&intf->dev);
    return intf;
}

void usb_put_intf(usb_interface *intf)
{
    if (intf)
        put_device(&intf->dev);
}

// ---- State -----------------------------------------------------------------------------------

// The port device of a hub's child keeps a copy of the child's state.
static void update_port_device_state(usb_device *udev)
{
    if (!udev->parent)
        return;
    usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
    // Port numbers start at 1 and the array at 0, hence the range test before the subtraction: a
    // root hub's or unset port number 0 would index before the array.
    if (hub && udev->portnum >= 1 && udev->portnum <= udev->parent->maxchild)
        hub->ports[udev->portnum - 1]->state = udev->state;
}

// Wakes readers that poll the port's state file. It is called after device_state_lock has been
// released and does nothing for a port without that file.
static void notify_port_device_state(usb_device *udev)
{
    if (!udev->parent)
        return;
    usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
    if (hub && udev->portnum >= 1 && udev->portnum <= udev->parent->maxchild &&
        hub->ports[udev->portnum - 1]->state_kn)
        kernfs_notify(hub->ports[udev->portnum - 1]->state_kn);
}

// Marks children before the hub itself, so the subtree below a removed hub is detached in one
// pass. The caller holds device_state_lock, which must not be taken again during the recursion.
static void recursively_mark_NOTATTACHED(usb_device *udev)
{
    usb_hub *hub = usb_hub_to_struct_hub(udev);
    if (hub)
        for (int i = 0; i < udev->maxchild; ++i)
            if (hub->ports[i]->child)
                recursively_mark_NOTATTACHED(hub->ports[i]->child);
    // Leaves the counter in the form it has for an awake device, the same adjustment
    // usb_set_device_state makes on resume.
    if (udev->state == USB_STATE_SUSPENDED)
        udev->active_duration -= jiffies;
    udev->state = USB_STATE_NOTATTACHED;
    update_port_device_state(udev);
}

void usb_set_device_state(usb_device *udev, usb_device_state new_state)
{
    unsigned long flags;
    // -1 means leave the wakeup capability alone; 0 and 1 are values to store once the lock is
    // released.
    int wakeup = -1;

    spin_lock_irqsave(&device_state_lock, flags);
    // Not attached is final: any later request is ignored, so a late transition cannot revive a
    // device that is already gone.
    if (udev->state == USB_STATE_NOTATTACHED) {
        ;
    } else if (new_state != USB_STATE_NOTATTACHED) {
        if (udev->parent) {
            // Suspending or resuming does not change what the configuration offers, so the
            // capability stays as it was.
            if (udev->state == USB_STATE_SUSPENDED || new_state == USB_STATE_SUSPENDED)
                ;
            else if (new_state == USB_STATE_CONFIGURED)
                wakeup = (udev->quirks & USB_QUIRK_IGNORE_REMOTE_WAKEUP)
                             ? 0
                             : (udev->active_config &&
                                (udev->active_config->desc.bmAttributes & USB_CONFIG_ATT_WAKEUP));
            else
                wakeup = 0;
        }
        // While the device is awake the counter holds its active total minus the time it woke.
        // With a total of 0, resuming at jiffies 1000 stores -1000 and suspending at 1500 adds
        // 1500, leaving 500 active jiffies. The tests on both states keep a repeated suspend from
        // adding twice.
        if (udev->state == USB_STATE_SUSPENDED && new_state != USB_STATE_SUSPENDED)
            udev->active_duration -= jiffies;
        else if (new_state == USB_STATE_SUSPENDED && udev->state != USB_STATE_SUSPENDED)
            udev->active_duration += jiffies;
        udev->state = new_state;
        update_port_device_state(udev);
    } else {
        recursively_mark_NOTATTACHED(udev);
    }
    spin_unlock_irqrestore(&device_state_lock, flags);
    notify_port_device_state(udev);
    if (wakeup >= 0)
        udev->dev.power.can_wakeup = wakeup;
}

// On 0 the caller holds the device lock and must release it; on any error the lock is not held.
// iface may be null if no interface binding matters.
int usb_lock_device_for_reset(usb_device *udev, const usb_interface *iface)
{
    unsigned long jiffies_expire = jiffies + HZ;

    if (udev->state == USB_STATE_NOTATTACHED)
        return -ENODEV;
    if (udev->state == USB_STATE_SUSPENDED)
        return -EHOSTUNREACH;
    if (iface && (iface->condition == USB_INTERFACE_UNBINDING || iface->condition == USB_INTERFACE_UNBOUND))
        return -EINTR;

    // Polls instead of blocking, because the lock's holder may be unbinding the caller's interface
    // and waiting for that very driver. The state and binding are checked again after each 15 ms
    // sleep, and about one second (HZ jiffies) is the limit before -EBUSY.
    while (!usb_trylock_device(udev)) {
        if (time_after_eq(jiffies, jiffies_expire))
            return -EBUSY;
        msleep(15);
        if (udev->state == USB_STATE_NOTATTACHED)
            return -ENODEV;
        if (udev->state == USB_STATE_SUSPENDED)
            return -EHOSTUNREACH;
        if (iface && (iface->condition == USB_INTERFACE_UNBINDING || iface->condition == USB_INTERFACE_UNBOUND))
            return -EINTR;
    }
    return 0;
}

// ---- Lookups ---------------------------------------------------------------------------------

usb_interface *usb_ifnum_to_if(const usb_device *dev, unsigned ifnum)
{
    const usb_host_config *config = dev->active_config;
    if (!config)
        return nullptr;
    // Interface numbers need not be consecutive: with interfaces 0 and 2, number 2 is found at
    // index 1. Hence the compare with the descriptor, and the second bound keeps a large
    // descriptor count inside the array.
    for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++)
        if (config->interface[i] && config->interface[i]->altsetting[0].desc.bInterfaceNumber == ifnum)
            return config->interface[i];
    return nullptr;
}

usb_host_interface *usb_altnum_to_altsetting(const usb_interface *intf, unsigned altnum)
{
    // As with interfaces, the setting's number is compared rather than used as an index, since the
    // array need not be in number order.
    for (unsigned i = 0; i < intf->num_altsetting; i++)
        if (intf->altsetting[i].desc.bAlternateSetting == altnum)
            return &intf->altsetting[i];
    return nullptr;
}

// Works on the cached settings, so it can look into a configuration that is not active, unlike
// usb_ifnum_to_if. A null config gives null.
usb_host_interface *usb_find_alt_setting(usb_host_config *config, unsigned iface_num, unsigned alt_num)
{
    usb_interface_cache *intf_cache = nullptr;
    if (!config)
        return nullptr;
    for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
        if (config->intf_cache[i] && config->intf_cache[i]->altsetting[0].desc.bInterfaceNumber == iface_num) {
            intf_cache = config->intf_cache[i];
            break;
        }
    }
    if (!intf_cache)
        return nullptr;
    for (unsigned i = 0; i < intf_cache->num_altsetting; i++)
        if (intf_cache->altsetting[i].desc.bAlternateSetting == alt_num)
            return &intf_cache->altsetting[i];
    printk(KERN_DEBUG "Did not find alt setting %u for intf %u, config %u\n", alt_num, iface_num,
           config->desc.bConfigurationValue);
    return nullptr;
}

// Walks a run of descriptors, each starting with its own length and type, to the first of the
// wanted type with at least minsize bytes. The result points into buffer and lives only as long as
// it does. Not found and malformed both return -1 with a null pointer.
int __usb_get_extra_descriptor(char *buffer, unsigned size, unsigned char type, void **ptr, size_t minsize)
{
    *ptr = nullptr;
    while (size >= sizeof(usb_descriptor_header)) {
        auto *header = reinterpret_cast<usb_descriptor_header *>(buffer);
        // A length below 2 could not cover the header, and 0 would keep the walk in place forever;
        // one beyond size would run past the buffer.
        if (header->bLength < 2 || header->bLength > size) {
            printk(KERN_ERR "%s: bogus descriptor, type %d length %d\n", "usbcore", header->bDescriptorType,
                   header->bLength);
            return -1;
        }
        if (header->bDescriptorType == type && header->bLength >= minsize) {
            *ptr = header;
            return 0;
        }
        // With 16 bytes holding descriptors of 9 and 7, the first step moves on 9 and leaves 7,
        // the second leaves 0 and the loop ends.
        buffer += header->bLength;
        size -= header->bLength;
    }
    return -1;
}

struct find_interface_arg {
    int minor;
    device_driver *drv;
};

static int match_interface(device *dev, const void *data)
{
    const find_interface_arg *arg = static_cast<const find_interface_arg *>(data);
    // Tested first because the bus carries devices as well, and converting one of those to an
    // interface would read unrelated memory.
    if (!is_usb_interface(dev))
        return 0;
    if (dev->driver != arg->drv)
        return 0;
    return to_usb_interface(dev)->minor == arg->minor;
}

usb_interface *usb_find_interface(usb_driver *drv, int minor)
{
    // The driver pointer serves only as a value to compare with dev->driver; match_interface does
    // not follow it.
    find_interface_arg argb = {minor, reinterpret_cast<device_driver *>(drv)};
    device *dev = bus_find_device(&usb_bus_type, nullptr, &argb, match_interface);
    // The interface stays registered while its driver is bound: the walk's reference goes.
    put_device(dev);
    return dev ? to_usb_interface(dev) : nullptr;
}

// Carries the caller's function and data through the bus walk, which passes just one pointer. It
// sits on the stack of usb_for_each_dev, long enough because the walk ends before that returns.
struct each_dev_arg {
    void *data;
    int (*fn)(usb_device *, void *);
};

static int __each_dev(device *dev, void *data)
{
    each_dev_arg *arg = static_cast<each_dev_arg *>(data);
    if (!is_usb_device(dev))
        return 0;
    return arg->fn(to_usb_device(dev), arg->data);
}

// Visits USB devices and passes over interfaces. A nonzero result from fn stops the walk and is
// returned.
int usb_for_each_dev(void *data, int (*fn)(usb_device *, void *))
{
    each_dev_arg arg = {data, fn};
    return bus_for_each_dev(&usb_bus_type, nullptr, &arg, __each_dev);
}

// Fills the wanted and still empty output of the endpoint's kind; true once all are filled.
static bool match_endpoint(usb_endpoint_descriptor *epd, usb_endpoint_descriptor **bulk_in,
                           usb_endpoint_descriptor **bulk_out, usb_endpoint_descriptor **int_in,
                           usb_endpoint_descriptor **int_out)
{
    usb_endpoint_descriptor **slot = nullptr;
    switch (usb_endpoint_type(epd)) {
    case USB_ENDPOINT_XFER_BULK:
        slot = usb_endpoint_dir_in(epd) ? bulk_in : bulk_out;
        break;
    case USB_ENDPOINT_XFER_INT:
        slot = usb_endpoint_dir_in(epd) ? int_in : int_out;
        break;
    default:
        return false;
    }
    // A null slot means the caller does not want this kind, and a filled one that an earlier
    // endpoint has already won.
    if (!slot || *slot)
        return false;
    *slot = epd;
    return (!bulk_in || *bulk_in) && (!bulk_out || *bulk_out) && (!int_in || *int_in) && (!int_out || *int_out);
}

static int find_common_endpoints(usb_host_interface *alt, bool reverse, usb_endpoint_descriptor **bulk_in,
                                 usb_endpoint_descriptor **bulk_out, usb_endpoint_descriptor **int_in,
                                 usb_endpoint_descriptor **int_out)
{
    // Cleared first because match_endpoint takes a non-null value to mean found; a leftover
    // pointer would be kept as a result.
    if (bulk_in)
        *bulk_in = nullptr;
    if (bulk_out)
        *bulk_out = nullptr;
    if (int_in)
        *int_in = nullptr;
    if (int_out)
        *int_out = nullptr;
    int n = alt->desc.bNumEndpoints;
    for (int k = 0; k < n; k++) {
        // With three endpoints the reverse walk visits 2, 1, 0, so of two bulk IN endpoints the
        // later one is chosen.
        int i = reverse ? n - 1 - k : k;
        if (match_endpoint(&alt->endpoint[i].desc, bulk_in, bulk_out, int_in, int_out))
            return 0;
    }
    // Some outputs may be filled even now, so callers must go by the return value. A call that
    // wants no output at all ends here too.
    return -ENXIO;
}

int usb_find_common_endpoints(usb_host_interface *alt, usb_endpoint_descriptor **bulk_in,
                              usb_endpoint_descriptor **bulk_out, usb_endpoint_descriptor **int_in,
                              usb_endpoint_descriptor **int_out)
{
    return find_common_endpoints(alt, false, bulk_in, bulk_out, int_in, int_out);
}

int usb_find_common_endpoints_reverse(usb_host_interface *alt, usb_endpoint_descriptor **bulk_in,
                                      usb_endpoint_descriptor **bulk_out, usb_endpoint_descriptor **int_in,
                                      usb_endpoint_descriptor **int_out)
{
    return find_common_endpoints(alt, true, bulk_in, bulk_out, int_in, int_out);
}

// The address list ends with a 0 byte, and leaving that out would run past the array. An empty
// list is accepted. Addresses include the direction bit, so 0x81 means endpoint 1 IN and does not
// match 0x01.
static bool check_endpoints(const usb_interface *intf, const u8 *ep_addrs, int type)
{
    const usb_host_interface *alt = intf->cur_altsetting;
    for (; *ep_addrs; ep_addrs++) {
        bool found = false;
        for (int i = 0; i < alt->desc.bNumEndpoints; i++) {
            const usb_endpoint_descriptor *epd = &alt->endpoint[i].desc;
            if (epd->bEndpointAddress == *ep_addrs && usb_endpoint_type(epd) == type) {
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

bool usb_check_bulk_endpoints(const usb_interface *intf, const u8 *ep_addrs)
{
    return check_endpoints(intf, ep_addrs, USB_ENDPOINT_XFER_BULK);
}

bool usb_check_int_endpoints(const usb_interface *intf, const u8 *ep_addrs)
{
    return check_endpoints(intf, ep_addrs, USB_ENDPOINT_XFER_INT);
}

// Recognises endpoints that state a packet size of 0 and give their real size in a companion
// descriptor. usb_submit_urb relies on this to accept the zero and take its limit from
// dwBytesPerInterval.
bool usb_endpoint_is_hs_isoc_double(usb_device *udev, usb_host_endpoint *ep)
{
    return ep->eusb2_isoc_ep_comp.bDescriptorType && le16_to_cpu(udev->descriptor.bcdUSB) == 0x220 &&
           usb_endpoint_is_isoc_in(&ep->desc) && !le16_to_cpu(ep->desc.wMaxPacketSize);
}

u32 usb_endpoint_max_periodic_payload(usb_device *udev, const usb_host_endpoint *ep)
{
    // Control and bulk endpoints have no reserved share of an interval, so their periodic payload
    // is 0.
    if (usb_endpoint_xfer_control(&ep->desc) || usb_endpoint_xfer_bulk(&ep->desc))
        return 0;
    switch (udev->speed) {
    case USB_SPEED_SUPER_PLUS:
        // The companion's flag says that a further descriptor holds the size; without it the
        // endpoint is read like a super-speed one.
        if (ep->ss_ep_comp.bmAttributes & 0x80)
            return le32_to_cpu(ep->ssp_isoc_ep_comp.dwBytesPerInterval);
        fallthrough;
    case USB_SPEED_SUPER:
        return le16_to_cpu(ep->ss_ep_comp.wBytesPerInterval);
    default:
        if (usb_endpoint_is_hs_isoc_double(udev, const_cast<usb_host_endpoint *>(ep)))
            return le32_to_cpu(ep->eusb2_isoc_ep_comp.dwBytesPerInterval);
        // A high-speed endpoint with 1024-byte packets and a multiplier of 3 gives 3072 bytes.
        return u32(usb_endpoint_maxp(&ep->desc) * usb_endpoint_maxp_mult(&ep->desc));
    }
}

// Returns the device that performs DMA for the bus, with a reference the caller must drop by
// put_device, or null if it has no DMA mask.
device *usb_intf_get_dma_device(usb_interface *intf)
{
    usb_device *udev = interface_to_usbdev(intf);
    device *dmadev = udev->bus->sysdev;
    if (!dmadev || !dmadev->stream_mask)
        return nullptr;
    return get_device(dmadev);
}

int usb_get_current_frame_number(usb_device *udev) { return usb_hcd_get_frame_number(udev); }

// ---- Buffers ---------------------------------------------------------------------------------

void *usb_alloc_coherent(usb_device *dev, size_t size, gfp_t mem_flags, dma_addr_t *dma)
{
    if (!dev || !dev->bus)
        return nullptr;
    return hcd_buffer_alloc(dev->bus, size, mem_flags, dma);
}

// Size, address and DMA handle must be those of the matching usb_alloc_coherent call. A null
// address is ignored, so error paths may call it unconditionally.
void usb_free_coherent(usb_device *dev, size_t size, void *addr, dma_addr_t dma)
{
    if (!dev || !dev->bus || !addr)
        return;
    hcd_buffer_free(dev->bus, size, addr, dma);
}

// Allocates pages that need not be adjacent, then maps them into one continuous kernel range. The
// outputs are written only on success. The memory is not coherent: its owner must sync it between
// CPU and device use.
void *usb_alloc_noncoherent(usb_device *dev, size_t size, gfp_t mem_flags, dma_addr_t *dma, dma_direction dir,
                            sg_table **table)
{
    if (!dev || !dev->bus)
        return nullptr;
    device *dmadev = dev->bus->sysdev;
    sg_table *sgt = dma_alloc_noncontiguous(dmadev, size, dir, mem_flags, 0);
    if (!sgt)
        return nullptr;
    void *buffer = dma_vmap_noncontiguous(dmadev, size, sgt);
    if (!buffer) {
        // The pages exist without a mapping at this point and would be lost if not returned here.
        dma_free_noncontiguous(dmadev, size, sgt, dir);
        return nullptr;
    }
    *table = sgt;
    *dma = sg_dma_address(sgt->sgl);
    return buffer;
}

void usb_free_noncoherent(usb_device *dev, size_t size, void *addr, dma_direction dir, sg_table *table)
{
    if (!dev || !dev->bus || !addr)
        return;
    device *dmadev = dev->bus->sysdev;
    // Undoes the allocation in reverse: the mapping must go before the pages it points to are
    // given back.
    dma_vunmap_noncontiguous(dmadev, addr);
    dma_free_noncontiguous(dmadev, size, table, dir);
}

// ---- Notifier chain --------------------------------------------------------------------------

static BLOCKING_NOTIFIER_HEAD(usb_notifier_list);

// The chain is a blocking one: callbacks may sleep, so registering and notifying need process
// context. The data pointer depends on the action, a usb_device for the device events and a
// usb_bus for the bus events.
void usb_register_notify(notifier_block *nb) { blocking_notifier_chain_register(&usb_notifier_list, nb); }
void usb_unregister_notify(notifier_block *nb) { blocking_notifier_chain_unregister(&usb_notifier_list, nb); }
void usb_notify_add_device(usb_device *udev) { blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_ADD, udev); }
void usb_notify_remove_device(usb_device *udev)
{
    blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_REMOVE, udev);
}
void usb_notify_add_bus(usb_bus *ubus) { blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_ADD, ubus); }
void usb_notify_remove_bus(usb_bus *ubus) { blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_REMOVE, ubus); }

// ---- Start-up --------------------------------------------------------------------------------

int usb_init()
{
    // Being disabled counts as success, yet nothing has been registered. Code that builds on the
    // core has to ask usb_disabled itself rather than rely on this result.
    if (usb_disabled()) {
        pr_info("%s: USB support disabled\n", "usbcore");
        return 0;
    }
    int retval = bus_register(&usb_bus_type);
    if (retval)
        return retval;
    // Registered straight after the bus and before any driver, so no device can be added without
    // its attribute files being created.
    retval = bus_register_notifier(&usb_bus_type, &usb_bus_nb);
    if (retval) {
        bus_unregister(&usb_bus_type);
        return retval;
    }
    retval = usb_major_init();
    if (retval)
        goto major_init_failed;
    retval = class_register(&usbmisc_class);
    if (retval)
        goto class_register_failed;
    retval = usb_register_driver(&usbfs_driver, nullptr, "usbcore");
    if (retval)
        goto driver_register_failed;
    retval = usb_devio_init();
    if (retval)
        goto usb_devio_init_failed;
    retval = usb_hub_init();
    if (retval)
        goto hub_init_failed;
    retval = usb_register_device_driver(&usb_generic_driver, nullptr);
    if (retval)
        goto generic_driver_failed;
    usb_devices_listing_init();
    return 0;

// Each label undoes the step before the one that failed and falls through to the earlier ones. If
// usb_hub_init fails, the jump goes to hub_init_failed: the devio layer, usbfs driver, class,
// major number, notifier and bus are undone in that order. A new step needs its undo at the
// mirrored place.
generic_driver_failed:
    usb_hub_cleanup();
hub_init_failed:
    usb_devio_cleanup();
usb_devio_init_failed:
    usb_deregister(&usbfs_driver);
driver_register_failed:
    class_unregister(&usbmisc_class);
class_register_failed:
    usb_major_cleanup();
major_init_failed:
    bus_unregister_notifier(&usb_bus_type, &usb_bus_nb);
    bus_unregister(&usb_bus_type);
    return retval;
}
// Subsystem calls run before ordinary device initcalls, so the bus exists by the time built-in USB
// drivers register on it.
subsys_initcall(usb_init);

} // namespace vorel
