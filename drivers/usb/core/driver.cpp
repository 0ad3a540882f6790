// Drivers on the bus "usb": interface drivers bound to interfaces by id tables and by ids added
// at run time through "new_id", device drivers bound to whole devices, the bus match routine,
// probing and unbinding, explicit claiming of interfaces, and forced unbinding and rebinding.
#include "usb.h"

#include <asm/page.h>

#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Decides which driver gets a USB device or one of its interfaces, and carries the binding through
// probe and unbind. usb_bus_match tests whole devices through usb_driver_applicable and interfaces
// against a driver's static table and its run-time ids. The register functions install
// usb_probe_device or usb_probe_interface as the core's probe callback, and that pointer also
// tells the two kinds of driver apart. An interface's condition field follows it from binding to
// bound, unbinding and unbound, while needs_binding and needs_altsetting0 leave work for a later
// step. usb_dynids_lock is held while a list of run-time ids is walked, extended or trimmed.
DEFINE_MUTEX(usb_dynids_lock);

// ---- Matching --------------------------------------------------------------------------------

bool usb_match_device(usb_device *dev, const usb_device_id *id)
{
    // A field is compared only if its flag is set, so a row without device flags accepts any
    // device here. The 16-bit descriptor fields are little-endian and must be converted first.
    if ((id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) && id->idVendor != le16_to_cpu(dev->descriptor.idVendor))
        return false;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_PRODUCT) && id->idProduct != le16_to_cpu(dev->descriptor.idProduct))
        return false;
    // The release range is inclusive at both ends: with lo 0x0100 and hi 0x0199, a device at
    // 0x0199 passes and one at 0x0200 fails the second test.
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_LO) && id->bcdDevice_lo > le16_to_cpu(dev->descriptor.bcdDevice))
        return false;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_HI) && id->bcdDevice_hi < le16_to_cpu(dev->descriptor.bcdDevice))
        return false;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_CLASS) && id->bDeviceClass != dev->descriptor.bDeviceClass)
        return false;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_SUBCLASS) &&
        id->bDeviceSubClass != dev->descriptor.bDeviceSubClass)
        return false;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_PROTOCOL) &&
        id->bDeviceProtocol != dev->descriptor.bDeviceProtocol)
        return false;
    return true;
}

// Tests only the interface half of a row; usb_match_one_id runs usb_match_device first. On a
// device of class 0xff, a row that sets just the interface class flag is refused even if the class
// is equal, since such a device may give interface codes its own meaning.
bool usb_match_one_id_intf(usb_device *dev, usb_host_interface *intf, const usb_device_id *id)
{
    // A vendor-specific device matches interface rows only when the row names the vendor.
    if (dev->descriptor.bDeviceClass == 0xff && !(id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) &&
        (id->match_flags & (USB_DEVICE_ID_MATCH_INT_INFO | USB_DEVICE_ID_MATCH_INT_NUMBER)))
        return false;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_CLASS) && id->bInterfaceClass != intf->desc.bInterfaceClass)
        return false;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_SUBCLASS) &&
        id->bInterfaceSubClass != intf->desc.bInterfaceSubClass)
        return false;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_PROTOCOL) &&
        id->bInterfaceProtocol != intf->desc.bInterfaceProtocol)
        return false;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_NUMBER) && id->bInterfaceNumber != intf->desc.bInterfaceNumber)
        return false;
    return true;
}

// Compares with the altsetting in use now, so the answer can differ after the interface switches
// setting. A null row counts as no match.
bool usb_match_one_id(usb_interface *interface, const usb_device_id *id)
{
    if (!id)
        return false;
    usb_host_interface *intf = interface->cur_altsetting;
    usb_device *dev = interface_to_usbdev(interface);
    if (!usb_match_device(dev, id))
        return false;
    return usb_match_one_id_intf(dev, intf, id);
}

const usb_device_id *usb_match_id(usb_interface *interface, const usb_device_id *id)
{
    if (!id)
        return nullptr;
    // The table ends at the first row where these five fields are zero; match_flags plays no part.
    // A catch-all row without ids therefore needs a nonzero driver_info to be reached.
    for (; id->idVendor || id->idProduct || id->bDeviceClass || id->bInterfaceClass || id->driver_info; id++)
        if (usb_match_one_id(interface, id))
            return id;
    return nullptr;
}

const usb_device_id *usb_device_match_id(usb_device *udev, const usb_device_id *id)
{
    if (!id)
        return nullptr;
    // Only vendor and product mark the end here, unlike in usb_match_id, so a row that names just
    // a device class stops the walk.
    for (; id->idVendor || id->idProduct; id++)
        if (usb_match_device(udev, id))
            return id;
    return nullptr;
}

// Returns the first hit in list order. usb_store_new_id appends at the tail, so the oldest
// matching id wins.
static const usb_device_id *usb_match_dynamic_id(usb_interface *intf, usb_driver *drv)
{
    const usb_device_id *found = nullptr;
    mutex_lock(&usb_dynids_lock);
    for (usb_dynid *dynid : list_entries(&drv->dynids, &usb_dynid::node)) {
        if (usb_match_one_id(intf, &dynid->id)) {
            found = &dynid->id;
            break;
        }
    }
    mutex_unlock(&usb_dynids_lock);
    return found;
}

// With both a table and a match callback, the device must pass the table before the callback is
// asked. With neither the answer is no, which usb_device_match overrides by testing that case
// beforehand.
bool usb_driver_applicable(usb_device *udev, usb_device_driver *udrv)
{
    if (udrv->id_table && udrv->match)
        return usb_device_match_id(udev, udrv->id_table) != nullptr && udrv->match(udev);
    if (udrv->id_table)
        return usb_device_match_id(udev, udrv->id_table) != nullptr;
    if (udrv->match)
        return udrv->match(udev);
    return false;
}

// Declared early because is_usb_device_driver needs its address before the definition.
static int usb_probe_device(device *dev);

// usb_register_device_driver stores this probe pointer and usb_register_driver stores another, so
// the comparison shows which structure surrounds drv and which conversion is valid.
static bool is_usb_device_driver(const device_driver *drv) { return drv->probe == usb_probe_device; }

static int usb_device_match(device *dev, const device_driver *cdrv)
{
    device_driver *drv = const_cast<device_driver *>(cdrv);
    if (is_usb_device(dev)) {
        if (!is_usb_device_driver(drv))
            return 0;
        usb_device_driver *udrv = to_usb_device_driver(drv);
        // A device driver that states no criteria accepts every whole device.
        if (!udrv->id_table && !udrv->match)
            return 1;
        return usb_driver_applicable(to_usb_device(dev), udrv);
    }
    if (is_usb_interface(dev)) {
        if (is_usb_device_driver(drv))
            return 0;
        usb_interface *intf = to_usb_interface(dev);
        usb_driver *usb_drv = to_usb_driver(drv);
        // Only a yes or no leaves this function, so the order of the two lookups doesn't matter
        // here. usb_probe_interface repeats them to get the row itself.
        if (usb_match_id(intf, usb_drv->id_table))
            return 1;
        if (usb_match_dynamic_id(intf, usb_drv))
            return 1;
    }
    return 0;
}

int usb_bus_match(device *dev, const device_driver *drv) { return usb_device_match(dev, drv); }

// ---- Dynamic ids -----------------------------------------------------------------------------

ssize_t usb_store_new_id(list_head *dynids, const usb_device_id *id_table, device_driver *driver, const char *buf,
                         size_t count)
{
    unsigned idVendor, idProduct, bInterfaceClass = 0, refVendor, refProduct;
    // The numbers are hexadecimal: vendor, product, then optionally an interface class and a
    // reference vendor and product. Writing "1234 5678 ff" gives three fields and an id that also
    // demands interface class 0xff.
    int fields = sscanf(buf, "%x %x %x %x %x", &idVendor, &idProduct, &bInterfaceClass, &refVendor, &refProduct);
    if (fields < 2)
        return -EINVAL;
    // Checked before the casts below, which would otherwise cut 0x11234 down to 0x1234 and add an
    // id nobody asked for.
    if (idVendor > 0xffff || idProduct > 0xffff)
        return -EINVAL;

    // Zeroed memory leaves driver_info at 0 unless a reference row supplies one.
    usb_dynid *dynid = static_cast<usb_dynid *>(kzalloc(sizeof(*dynid), GFP_KERNEL));
    if (!dynid)
        return -ENOMEM;
    INIT_LIST_HEAD(&dynid->node);
    dynid->id.idVendor = u16(idVendor);
    dynid->id.idProduct = u16(idProduct);
    dynid->id.match_flags = USB_DEVICE_ID_MATCH_DEVICE;
    // Class 0 is treated as not given and sets no flag, so a reference pair can follow without
    // restricting the class.
    if (fields > 2 && bInterfaceClass) {
        if (bInterfaceClass > 255) {
            kfree(dynid);
            return -EINVAL;
        }
        dynid->id.bInterfaceClass = u8(bInterfaceClass);
        dynid->id.match_flags |= USB_DEVICE_ID_MATCH_INT_CLASS;
    }
    // The reference needs both its numbers; with four fields the fourth is ignored. The pair names
    // a row of the static table whose driver_info the new id borrows, so the driver treats the new
    // device like that known one.
    if (fields > 4) {
        const usb_device_id *id = id_table;
        if (!id) {
            kfree(dynid);
            return -ENODEV;
        }
        // This walk ends at a row without match flags, so nonzero flags after the loop mean the
        // reference was found.
        for (; id->match_flags; id++)
            if (id->idVendor == refVendor && id->idProduct == refProduct)
                break;
        if (!id->match_flags) {
            kfree(dynid);
            return -ENODEV;
        }
        dynid->id.driver_info = id->driver_info;
    }

    // The entry is complete before it joins the list, where a concurrent match can see it at once.
    mutex_lock(&usb_dynids_lock);
    list_add_tail(&dynid->node, dynids);
    mutex_unlock(&usb_dynids_lock);

    // Offers the driver to devices already on the bus, so one that is plugged in can bind without
    // being reconnected. The mutex must be released by now, because matching takes it again in
    // usb_match_dynamic_id.
    int retval = driver_attach(driver);
    if (retval)
        return retval;
    return ssize_t(count);
}

ssize_t usb_show_dynids(list_head *dynids, char *buf)
{
    size_t count = 0;
    mutex_lock(&usb_dynids_lock);
    for (usb_dynid *dynid : list_entries(dynids, &usb_dynid::node)) {
        // The longest line, such as "1234 5678 ff" with its newline, takes 13 characters plus the
        // terminator. Stopping once fewer than 17 bytes remain keeps a line from being cut in
        // half.
        if (count >= PAGE_SIZE - 16)
            break;
        if (dynid->id.bInterfaceClass != 0)
            count += size_t(scnprintf(buf + count, PAGE_SIZE - count, "%04x %04x %02x\n", dynid->id.idVendor,
                                      dynid->id.idProduct, dynid->id.bInterfaceClass));
        else
            count += size_t(scnprintf(buf + count, PAGE_SIZE - count, "%04x %04x\n", dynid->id.idVendor,
                                      dynid->id.idProduct));
    }
    mutex_unlock(&usb_dynids_lock);
    return ssize_t(count);
}

static ssize_t new_id_show(device_driver *driver, char *buf)
{
    return usb_show_dynids(&to_usb_driver(driver)->dynids, buf);
}

static ssize_t new_id_store(device_driver *driver, const char *buf, size_t count)
{
    usb_driver *usb_drv = to_usb_driver(driver);
    return usb_store_new_id(&usb_drv->dynids, usb_drv->id_table, driver, buf, count);
}

// Removes the first id with this vendor and product, whatever its interface class, so two ids that
// differ only in class take two writes. Interfaces already bound stay bound, and a pair that isn't
// listed still reports success.
static ssize_t remove_id_store(device_driver *driver, const char *buf, size_t count)
{
    usb_driver *usb_driver = to_usb_driver(driver);
    unsigned idVendor, idProduct;
    if (sscanf(buf, "%x %x", &idVendor, &idProduct) < 2)
        return -EINVAL;
    mutex_lock(&usb_dynids_lock);
    for (usb_dynid *dynid : list_entries_safe(&usb_driver->dynids, &usb_dynid::node)) {
        if (dynid->id.idVendor == idVendor && dynid->id.idProduct == idProduct) {
            list_del(&dynid->node);
            kfree(dynid);
            break;
        }
    }
    mutex_unlock(&usb_dynids_lock);
    return ssize_t(count);
}

static ssize_t remove_id_show(device_driver *driver, char *buf) { return new_id_show(driver, buf); }

static const driver_attribute driver_attr_new_id = {{"new_id", 0644}, new_id_show, new_id_store};
static const driver_attribute driver_attr_remove_id = {{"remove_id", 0644}, remove_id_show, remove_id_store};

static int usb_create_newid_files(usb_driver *usb_drv)
{
    // A driver that opts out, or has no probe to hand a new id to, gets no files, and that counts
    // as success.
    if (usb_drv->no_dynamic_id || !usb_drv->probe)
        return 0;
    int error = driver_create_file(&usb_drv->driver, &driver_attr_new_id);
    if (error == 0) {
        error = driver_create_file(&usb_drv->driver, &driver_attr_remove_id);
        // Either both files exist or neither does, so the caller has only the driver registration
        // to undo.
        if (error)
            driver_remove_file(&usb_drv->driver, &driver_attr_new_id);
    }
    return error;
}

static void usb_remove_newid_files(usb_driver *usb_drv)
{
    // Must stay the same test as in usb_create_newid_files, so that only files that were created
    // are removed.
    if (usb_drv->no_dynamic_id || !usb_drv->probe)
        return;
    driver_remove_file(&usb_drv->driver, &driver_attr_remove_id);
    driver_remove_file(&usb_drv->driver, &driver_attr_new_id);
}

static void usb_free_dynids(usb_driver *usb_drv)
{
    mutex_lock(&usb_dynids_lock);
    for (usb_dynid *dynid : list_entries_safe(&usb_drv->dynids, &usb_dynid::node)) {
        list_del(&dynid->node);
        kfree(dynid);
    }
    mutex_unlock(&usb_dynids_lock);
}

// ---- Device drivers --------------------------------------------------------------------------

static int usb_probe_device(device *dev)
{
    usb_device_driver *udriver = to_usb_device_driver(dev->driver);
    usb_device *udev = to_usb_device(dev);
    int error = 0;

    // For a generic subclass the generic probe goes first, and its failure keeps the driver's own
    // probe from running.
    if (udriver->generic_subclass)
        error = usb_generic_driver_probe(udev);
    if (error)
        return error;
    if (udriver->probe)
        error = udriver->probe(udev);
    else if (!udriver->generic_subclass)
        error = -EINVAL;
    // A driver that chose the device by table or callback may still decline it with -ENODEV. The
    // device is then flagged for the generic driver and the probe deferred so that binding is
    // tried again. The generic driver is excluded, since it has nothing to fall back to.
    if (error == -ENODEV && udriver != &usb_generic_driver && (udriver->id_table || udriver->match)) {
        udev->use_generic_driver = 1;
        return -EPROBE_DEFER;
    }
    return error;
}

static int usb_unbind_device(device *dev)
{
    usb_device *udev = to_usb_device(dev);
    usb_device_driver *udriver = to_usb_device_driver(dev->driver);
    // Teardown reverses usb_probe_device: the driver's own part goes first, then the generic part
    // beneath it.
    if (udriver->disconnect)
        udriver->disconnect(udev);
    if (udriver->generic_subclass)
        usb_generic_driver_disconnect(udev);
    return 0;
}

// ---- Interface drivers -----------------------------------------------------------------------

static int usb_probe_interface(device *dev)
{
    usb_driver *driver = to_usb_driver(dev->driver);
    usb_interface *intf = to_usb_interface(dev);
    usb_device *udev = interface_to_usbdev(intf);
    int error = -ENODEV;

    // Any probe attempt uses up a pending rebind request, even one refused just below.
    intf->needs_binding = 0;
    if (!udev->authorized) {
        dev_info(dev, "Device is not authorized for usage\n");
        return error;
    }
    if (!intf->authorized) {
        dev_info(dev, "Interface %d is not authorized for usage\n", intf->altsetting->desc.bInterfaceNumber);
        return error;
    }

    // Run-time ids are searched first, so when both lists match, the driver's probe receives the
    // row added through new_id, with its driver_info.
    const usb_device_id *id = usb_match_dynamic_id(intf, driver);
    if (!id)
        id = usb_match_id(intf, driver->id_table);
    if (!id)
        return error;

    dev_dbg(dev, "%s - got id\n", __func__);
    intf->condition = USB_INTERFACE_BINDING;

    // Set when an earlier unbind could not return the interface to altsetting 0. The flag is
    // cleared only after the switch succeeds, so a failure here is retried at the next probe.
    if (intf->needs_altsetting0) {
        error = usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
        if (error < 0)
            goto err;
        intf->needs_altsetting0 = 0;
    }

    error = driver->probe(intf, id);
    if (error)
        goto err;
    intf->condition = USB_INTERFACE_BOUND;
    return error;

err:
    // The driver may have stored its data before failing, so the pointer is dropped to keep the
    // next driver from finding it.
    dev_set_drvdata(dev, nullptr);
    intf->needs_remote_wakeup = 0;
    intf->condition = USB_INTERFACE_UNBOUND;
    return error;
}

// Runs as the driver core's remove callback, and is called directly by
// usb_driver_release_interface for an interface that isn't registered.
static int usb_unbind_interface(device *dev)
{
    usb_driver *driver = to_usb_driver(dev->driver);
    usb_interface *intf = to_usb_interface(dev);
    usb_device *udev = interface_to_usbdev(intf);

    intf->condition = USB_INTERFACE_UNBINDING;
    // Disabling the endpoints first ends outstanding transfers before disconnect runs. A
    // soft_unbind driver keeps them working so it can still talk to the device in disconnect,
    // unless the device is already gone.
    if (!driver->soft_unbind || udev->state == USB_STATE_NOTATTACHED)
        usb_disable_interface(udev, intf, false);

    driver->disconnect(intf);

    // Free the bulk streams the driver left allocated.
    usb_host_endpoint *eps[USB_MAXENDPOINTS];
    unsigned neps = 0;
    // Endpoints are collected from the current altsetting, so this has to come before the switch
    // to setting 0 below.
    for (unsigned i = 0; i < intf->cur_altsetting->desc.bNumEndpoints && neps < USB_MAXENDPOINTS; i++) {
        usb_host_endpoint *ep = &intf->cur_altsetting->endpoint[i];
        if (ep->streams)
            eps[neps++] = ep;
    }
    if (neps)
        usb_free_streams(intf, eps, neps, GFP_KERNEL);

    if (intf->cur_altsetting->desc.bAlternateSetting == 0) {
        // Already in setting 0: re-enable its endpoints, keeping the toggles.
        usb_enable_interface(udev, intf, false);
    } else if (!intf->unregistering) {
        // On failure the reset is left to the next usb_probe_interface, which retries it before
        // calling the new driver.
        if (usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0) < 0)
            intf->needs_altsetting0 = 1;
    } else {
        // No request is sent while the interface is being unregistered; the flag records that it
        // was left in another setting.
        intf->needs_altsetting0 = 1;
    }

    // Cleared only after disconnect, which may need the driver's data to clean up.
    dev_set_drvdata(dev, nullptr);
    intf->condition = USB_INTERFACE_UNBOUND;
    intf->needs_remote_wakeup = 0;
    return 0;
}

static void usb_shutdown_interface(device *dev)
{
    usb_interface *intf = to_usb_interface(dev);
    if (!dev->driver)
        return;
    usb_driver *driver = to_usb_driver(dev->driver);
    if (driver->shutdown)
        driver->shutdown(intf);
}

// Binds an interface without calling the driver's probe, for a driver that needs further
// interfaces besides the one it was probed for. No lock is taken here, so the caller must prevent
// another binding between the test of dev->driver and the store.
int usb_driver_claim_interface(usb_driver *driver, usb_interface *iface, void *data)
{
    if (!iface || !iface->authorized)
        return -ENODEV;
    device *dev = &iface->dev;
    if (dev->driver)
        return -EBUSY;

    // device_bind_driver works on the driver already stored in the device, so this comes first.
    // For an unregistered interface, storing it is all that happens for now.
    dev->driver = &driver->driver;
    dev_set_drvdata(dev, data);
    iface->needs_binding = 0;
    iface->condition = USB_INTERFACE_BOUND;

    int retval = 0;
    if (device_is_registered(dev))
        retval = device_bind_driver(dev);
    // Undoes the claim, so that a failure leaves the interface free for another driver.
    if (retval) {
        dev->driver = nullptr;
        dev_set_drvdata(dev, nullptr);
        iface->needs_remote_wakeup = 0;
        iface->condition = USB_INTERFACE_UNBOUND;
    }
    return retval;
}

void usb_driver_release_interface(usb_driver *driver, usb_interface *iface)
{
    device *dev = &iface->dev;
    // A driver can release only what it holds; calling this for an unbound interface or another
    // driver's does nothing.
    if (!dev->driver || dev->driver != &driver->driver)
        return;
    // Also stops recursion: when disconnect releases the interface it is being called for, the
    // condition is already unbinding and the call returns.
    if (iface->condition != USB_INTERFACE_BOUND)
        return;
    iface->condition = USB_INTERFACE_UNBINDING;
    if (device_is_registered(dev)) {
        device_release_driver(dev);
    } else {
        // The driver core doesn't manage an unregistered interface, so its steps are done by hand:
        // lock, run the unbind callback, clear the driver.
        device_lock(dev);
        usb_unbind_interface(dev);
        dev->driver = nullptr;
        device_unlock(dev);
    }
}

void usb_forced_unbind_intf(usb_interface *intf)
{
    if (intf->dev.driver) {
        usb_driver *driver = to_usb_driver(intf->dev.driver);
        dev_dbg(&intf->dev, "forced unbind\n");
        usb_driver_release_interface(driver, intf);
    }
    // Mark the interface for later rebinding.
    intf->needs_binding = 1;
}

// Works in two passes, so that the marked drivers are gone before any new probe starts. A driver
// probed in the second pass may claim sibling interfaces, which would fail with -EBUSY if their
// old drivers were still bound.
void usb_unbind_and_rebind_marked_interfaces(usb_device *udev)
{
    usb_host_config *config = udev->active_config;
    if (!config)
        return;
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_interface *intf = config->interface[i];
        if (intf && intf->dev.driver && intf->needs_binding)
            usb_forced_unbind_intf(intf);
    }
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_interface *intf = config->interface[i];
        // Skips an interface that a driver probed earlier in this loop has claimed, since
        // usb_driver_claim_interface clears the mark.
        if (!intf || !intf->needs_binding)
            continue;
        if (intf->dev.driver)
            usb_forced_unbind_intf(intf);
        intf->needs_binding = 0;
        // A result of 0 means no driver matched, which is no error, and a deferred probe will be
        // retried, so neither is warned about.
        int rc = device_attach(&intf->dev);
        if (rc < 0 && rc != -EPROBE_DEFER)
            dev_warn(&intf->dev, "rebind failed: %d\n", rc);
    }
}

// ---- Registration ----------------------------------------------------------------------------

static int __usb_bus_reprobe_drivers(device *dev, void *data)
{
    usb_device_driver *new_udriver = static_cast<usb_device_driver *>(data);
    if (!is_usb_device(dev))
        return 0;
    // Only devices held by the generic driver are taken away; one bound to another specific driver
    // stays where it is.
    if (dev->driver != &usb_generic_driver.driver)
        return 0;
    usb_device *udev = to_usb_device(dev);
    if (!usb_driver_applicable(udev, new_udriver))
        return 0;
    int ret = device_reprobe(dev);
    if (ret && ret != -EPROBE_DEFER)
        dev_err(dev, "Failed to reprobe device (error %d)\n", ret);
    // Returns 0 even after a failed reprobe, because a nonzero value would end bus_for_each_dev
    // and leave later devices unvisited.
    return 0;
}

int usb_register_device_driver(usb_device_driver *new_udriver, module *owner)
{
    if (usb_disabled())
        return -ENODEV;
    new_udriver->driver.name = new_udriver->name;
    new_udriver->driver.bus = &usb_bus_type;
    new_udriver->driver.probe = usb_probe_device;
    new_udriver->driver.remove = usb_unbind_device;
    new_udriver->driver.owner = owner;
    new_udriver->driver.dev_groups = new_udriver->dev_groups;

    // Registration can match and probe devices before it returns, so the fields above must be
    // filled in by now.
    int retval = driver_register(&new_udriver->driver);
    if (!retval) {
        pr_info("%s: registered new device driver %s\n", "usbcore", new_udriver->name);
        // Devices the generic driver holds may want the new driver instead.
        bus_for_each_dev(&usb_bus_type, nullptr, new_udriver, __usb_bus_reprobe_drivers);
    } else {
        pr_err("%s: error %d registering device driver %s\n", "usbcore", retval, new_udriver->name);
    }
    return retval;
}

void usb_deregister_device_driver(usb_device_driver *udriver)
{
    pr_info("%s: deregistering device driver %s\n", "usbcore", udriver->name);
    driver_unregister(&udriver->driver);
}

int usb_register_driver(usb_driver *new_driver, module *owner, const char *mod_name)
{
    if (usb_disabled())
        return -ENODEV;
    new_driver->driver.name = new_driver->name;
    new_driver->driver.bus = &usb_bus_type;
    new_driver->driver.probe = usb_probe_interface;
    new_driver->driver.remove = usb_unbind_interface;
    new_driver->driver.shutdown = usb_shutdown_interface;
    new_driver->driver.owner = owner;
    new_driver->driver.mod_name = mod_name;
    new_driver->driver.dev_groups = new_driver->dev_groups;
    // The list must be valid before driver_register, as matching may walk it during that call.
    INIT_LIST_HEAD(&new_driver->dynids);

    int retval = driver_register(&new_driver->driver);
    if (retval)
        goto out;
    retval = usb_create_newid_files(new_driver);
    if (retval)
        goto out_newid;
    pr_info("%s: registered new interface driver %s\n", "usbcore", new_driver->name);
    return 0;

out_newid:
    // The driver may already have bound interfaces by this point; unregistering releases them
    // again.
    driver_unregister(&new_driver->driver);
out:
    pr_err("%s: error %d registering interface driver %s\n", "usbcore", retval, new_driver->name);
    return retval;
}

void usb_deregister(usb_driver *driver)
{
    pr_info("%s: deregistering interface driver %s\n", "usbcore", driver->name);
    // The order matters: removing the files first stops new ids from arriving, unregistering then
    // unbinds the interfaces and ends matching, and only after that can the ids be freed without a
    // match still walking the list.
    usb_remove_newid_files(driver);
    driver_unregister(&driver->driver);
    usb_free_dynids(driver);
}

} // namespace vorel
