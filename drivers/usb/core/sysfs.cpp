// The attribute files of USB devices, root hubs and interfaces.
#include "hub.h"
#include "usb.h"

#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/of.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/usb/hcd.h>

namespace vorel {

namespace {

usb_device *udev_of(device *dev) { return to_usb_device(dev); }

// Attributes of the active configuration: nothing is written without one.
#define usb_actconfig_show(field, format_string)                                                   \
    ssize_t field##_show(device *dev, device_attribute *, char *buf)                               \
    {                                                                                              \
        usb_device *udev = udev_of(dev);                                                           \
        int rc = device_lock_interruptible(dev);                                                   \
        if (rc < 0)                                                                                \
            return -EINTR;                                                                         \
        usb_host_config *actconfig = udev->active_config;                                          \
        ssize_t n = actconfig ? sysfs_emit(buf, format_string, actconfig->desc.field) : 0;         \
        device_unlock(dev);                                                                        \
        return n;                                                                                  \
    }

usb_actconfig_show(bNumInterfaces, "%2d\n");
DEVICE_ATTR_RO(bNumInterfaces);
usb_actconfig_show(bmAttributes, "%2x\n");
DEVICE_ATTR_RO(bmAttributes);

ssize_t bMaxPower_show(device *dev, device_attribute *, char *buf)
{
    usb_device *udev = udev_of(dev);
    if (device_lock_interruptible(dev) < 0)
        return -EINTR;
    usb_host_config *actconfig = udev->active_config;
    ssize_t n = 0;
    if (actconfig)
        n = sysfs_emit(buf, "%dmA\n", actconfig->desc.bMaxPower * (udev->speed >= USB_SPEED_SUPER ? 8 : 2));
    device_unlock(dev);
    return n;
}
DEVICE_ATTR_RO(bMaxPower);

ssize_t configuration_show(device *dev, device_attribute *, char *buf)
{
    usb_device *udev = udev_of(dev);
    if (device_lock_interruptible(dev) < 0)
        return -EINTR;
    usb_host_config *actconfig = udev->active_config;
    ssize_t n = actconfig && actconfig->string ? sysfs_emit(buf, "%s\n", actconfig->string) : 0;
    device_unlock(dev);
    return n;
}
DEVICE_ATTR_RO(configuration);

ssize_t bConfigurationValue_show(device *dev, device_attribute *, char *buf)
{
    usb_device *udev = udev_of(dev);
    if (device_lock_interruptible(dev) < 0)
        return -EINTR;
    usb_host_config *actconfig = udev->active_config;
    ssize_t n = actconfig ? sysfs_emit(buf, "%u\n", actconfig->desc.bConfigurationValue) : 0;
    device_unlock(dev);
    return n;
}

ssize_t bConfigurationValue_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    usb_device *udev = udev_of(dev);
    int config;
    if (kstrtoint(buf, 10, &config) || config < -1 || config > 255)
        return -EINVAL;
    if (device_lock_interruptible(dev) < 0)
        return -EINTR;
    int value = usb_set_configuration(udev, config);
    device_unlock(dev);
    return value < 0 ? value : ssize_t(count);
}
DEVICE_ATTR_RW(bConfigurationValue);

#define usb_string_attr(name)                                                                      \
    ssize_t name##_show(device *dev, device_attribute *, char *buf)                                \
    {                                                                                              \
        usb_device *udev = udev_of(dev);                                                           \
        if (device_lock_interruptible(dev) < 0)                                                    \
            return -EINTR;                                                                         \
        ssize_t n = udev->name ? sysfs_emit(buf, "%s\n", udev->name) : 0;                          \
        device_unlock(dev);                                                                        \
        return n;                                                                                  \
    }                                                                                              \
    DEVICE_ATTR_RO(name)

usb_string_attr(product);
usb_string_attr(manufacturer);
usb_string_attr(serial);

ssize_t speed_show(device *dev, device_attribute *, char *buf)
{
    usb_device *udev = udev_of(dev);
    if (udev->speed == USB_SPEED_SUPER_PLUS && udev->ssp_rate == USB_SSP_GEN_2x2)
        return sysfs_emit(buf, "%s\n", "20000");
    return sysfs_emit(buf, "%s\n", usb_speed_mbps(udev->speed, "unknown"));
}
DEVICE_ATTR_RO(speed);

ssize_t rx_lanes_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", udev_of(dev)->rx_lanes); }
DEVICE_ATTR_RO(rx_lanes);
ssize_t tx_lanes_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", udev_of(dev)->tx_lanes); }
DEVICE_ATTR_RO(tx_lanes);
ssize_t busnum_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", udev_of(dev)->bus->busnum); }
DEVICE_ATTR_RO(busnum);
ssize_t devnum_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", udev_of(dev)->devnum); }
DEVICE_ATTR_RO(devnum);
ssize_t devpath_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", udev_of(dev)->devpath); }
DEVICE_ATTR_RO(devpath);

ssize_t version_show(device *dev, device_attribute *, char *buf)
{
    u16 bcdUSB = le16_to_cpu(udev_of(dev)->descriptor.bcdUSB);
    return sysfs_emit(buf, "%2x.%02x\n", bcdUSB >> 8, bcdUSB & 0xff);
}
DEVICE_ATTR_RO(version);

ssize_t maxchild_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", udev_of(dev)->maxchild); }
DEVICE_ATTR_RO(maxchild);
ssize_t quirks_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "0x%x\n", udev_of(dev)->quirks); }
DEVICE_ATTR_RO(quirks);
ssize_t urbnum_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", atomic_read(&udev_of(dev)->urbnum));
}
DEVICE_ATTR_RO(urbnum);

ssize_t avoid_reset_quirk_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", !!(udev_of(dev)->quirks & USB_QUIRK_RESET));
}
ssize_t avoid_reset_quirk_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    usb_device *udev = udev_of(dev);
    bool val;
    if (kstrtobool(buf, &val))
        return -EINVAL;
    if (device_lock_interruptible(dev) < 0)
        return -EINTR;
    if (val)
        udev->quirks |= USB_QUIRK_RESET;
    else
        udev->quirks &= ~USB_QUIRK_RESET;
    device_unlock(dev);
    return ssize_t(count);
}
DEVICE_ATTR_RW(avoid_reset_quirk);

ssize_t authorized_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", udev_of(dev)->authorized);
}
ssize_t authorized_store(device *dev, device_attribute *, const char *buf, size_t size)
{
    usb_device *udev = udev_of(dev);
    bool val;
    if (kstrtobool(buf, &val))
        return -EINVAL;
    int result = val ? usb_authorize_device(udev) : usb_deauthorize_device(udev);
    return result < 0 ? result : ssize_t(size);
}
device_attribute dev_attr_authorized = {{"authorized", 0644}, authorized_show, authorized_store};

ssize_t remove_store(device *dev, device_attribute *, const char *, size_t count)
{
    usb_device *udev = udev_of(dev);
    int rc = 0;
    usb_lock_device(udev);
    if (udev->state != USB_STATE_NOTATTACHED) {
        usb_set_configuration(udev, -1);
        rc = usb_remove_device(udev);
    }
    usb_unlock_device(udev);
    return rc == 0 ? ssize_t(count) : rc;
}
device_attribute dev_attr_remove = {{"remove", 0200}, nullptr, remove_store};

ssize_t ltm_capable_show(device *dev, device_attribute *, char *buf)
{
    usb_device *udev = udev_of(dev);
    bool yes = false;
    if (udev->speed >= USB_SPEED_SUPER && udev->bos && udev->bos->ss_cap)
        yes = static_cast<const u8 *>(udev->bos->ss_cap)[3] & 0x02; // bmAttributes: LTM capable
    return sysfs_emit(buf, "%s\n", yes ? "yes" : "no");
}
DEVICE_ATTR_RO(ltm_capable);

ssize_t devspec_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%pOF\n", dev->of_node);
}
DEVICE_ATTR_RO(devspec);

#define usb_descriptor_attr(field, format_string)                                                  \
    ssize_t field##_show(device *dev, device_attribute *, char *buf)                               \
    {                                                                                              \
        return sysfs_emit(buf, format_string, udev_of(dev)->descriptor.field);                     \
    }                                                                                              \
    DEVICE_ATTR_RO(field)
#define usb_descriptor_attr_le16(field)                                                            \
    ssize_t field##_show(device *dev, device_attribute *, char *buf)                               \
    {                                                                                              \
        return sysfs_emit(buf, "%04x\n", le16_to_cpu(udev_of(dev)->descriptor.field));             \
    }                                                                                              \
    DEVICE_ATTR_RO(field)

usb_descriptor_attr_le16(idVendor);
usb_descriptor_attr_le16(idProduct);
usb_descriptor_attr_le16(bcdDevice);
usb_descriptor_attr(bDeviceClass, "%02x\n");
usb_descriptor_attr(bDeviceSubClass, "%02x\n");
usb_descriptor_attr(bDeviceProtocol, "%02x\n");
usb_descriptor_attr(bNumConfigurations, "%d\n");
usb_descriptor_attr(bMaxPacketSize0, "%d\n");

sysfs_attribute *dev_attrs[] = {
    &dev_attr_configuration.attr, &dev_attr_bNumInterfaces.attr, &dev_attr_bConfigurationValue.attr,
    &dev_attr_bmAttributes.attr, &dev_attr_bMaxPower.attr, &dev_attr_urbnum.attr, &dev_attr_idVendor.attr,
    &dev_attr_idProduct.attr, &dev_attr_bcdDevice.attr, &dev_attr_bDeviceClass.attr,
    &dev_attr_bDeviceSubClass.attr, &dev_attr_bDeviceProtocol.attr, &dev_attr_bNumConfigurations.attr,
    &dev_attr_bMaxPacketSize0.attr, &dev_attr_speed.attr, &dev_attr_rx_lanes.attr, &dev_attr_tx_lanes.attr,
    &dev_attr_busnum.attr, &dev_attr_devnum.attr, &dev_attr_devpath.attr, &dev_attr_version.attr,
    &dev_attr_maxchild.attr, &dev_attr_quirks.attr, &dev_attr_avoid_reset_quirk.attr, &dev_attr_authorized.attr,
    &dev_attr_remove.attr, &dev_attr_ltm_capable.attr, &dev_attr_devspec.attr, &dev_attr_manufacturer.attr,
    &dev_attr_product.attr, &dev_attr_serial.attr, nullptr,
};

// The string files exist only with their strings.
umode_t dev_string_attrs_are_visible(kobject *kobj, sysfs_attribute *a, int)
{
    usb_device *udev = to_usb_device(kobj_to_dev(kobj));
    if (a == &dev_attr_manufacturer.attr && !udev->manufacturer)
        return 0;
    if (a == &dev_attr_product.attr && !udev->product)
        return 0;
    if (a == &dev_attr_serial.attr && !udev->serial)
        return 0;
    return a->mode;
}

// The device descriptor as received, then each configuration's stored descriptors.
ssize_t descriptors_read(struct file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t off,
                         size_t count)
{
    usb_device *udev = to_usb_device(kobj_to_dev(kobj));
    size_t nleft = count, srclen, n;
    int cfgno;
    for (cfgno = -1; cfgno < udev->descriptor.bNumConfigurations && nleft > 0; ++cfgno) {
        const void *src;
        if (cfgno < 0) {
            src = &udev->descriptor;
            srclen = sizeof(usb_device_descriptor);
        } else {
            src = udev->raw_descriptors[cfgno];
            srclen = le16_to_cpu(udev->config[cfgno].desc.wTotalLength);
        }
        if (off < loff_t(srclen)) {
            n = min(nleft, srclen - size_t(off));
            memcpy(buf, static_cast<const char *>(src) + off, n);
            nleft -= n;
            buf += n;
            off = 0;
        } else {
            off -= loff_t(srclen);
        }
    }
    return ssize_t(count - nleft);
}

ssize_t bos_descriptors_read(struct file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t off,
                             size_t count)
{
    usb_device *udev = to_usb_device(kobj_to_dev(kobj));
    if (!udev->bos || !udev->bos->desc)
        return 0;
    size_t srclen = le16_to_cpu(udev->bos->desc->wTotalLength);
    if (off >= loff_t(srclen))
        return 0;
    size_t n = min(count, srclen - size_t(off));
    memcpy(buf, reinterpret_cast<const char *>(udev->bos->desc) + off, n);
    return ssize_t(n);
}

const sysfs_bin_attribute bin_attr_descriptors = {{"descriptors", 0444}, 0, nullptr, nullptr, descriptors_read,
                                                  nullptr, nullptr, nullptr};
const sysfs_bin_attribute bin_attr_bos_descriptors = {{"bos_descriptors", 0444}, 0, nullptr, nullptr,
                                                      bos_descriptors_read, nullptr, nullptr, nullptr};
const sysfs_bin_attribute *const dev_bin_attrs[] = {&bin_attr_descriptors, &bin_attr_bos_descriptors, nullptr};

umode_t dev_bin_attrs_are_visible(kobject *kobj, const sysfs_bin_attribute *a, int)
{
    usb_device *udev = to_usb_device(kobj_to_dev(kobj));
    if (a == &bin_attr_bos_descriptors && !udev->bos)
        return 0;
    return a->attr.mode;
}

const attribute_group dev_attr_grp = {
    .name = nullptr,
    .is_visible = dev_string_attrs_are_visible,
    .is_bin_visible = dev_bin_attrs_are_visible,
    .attrs = dev_attrs,
    .bin_attrs = dev_bin_attrs,
};

// ---- Root hubs -------------------------------------------------------------------------------

ssize_t authorized_default_show(device *dev, device_attribute *, char *buf)
{
    usb_hcd *hcd = bus_to_hcd(udev_of(dev)->bus);
    return sysfs_emit(buf, "%u\n", unsigned(hcd->dev_policy));
}
ssize_t authorized_default_store(device *dev, device_attribute *, const char *buf, size_t size)
{
    usb_hcd *hcd = bus_to_hcd(udev_of(dev)->bus);
    unsigned val;
    if (kstrtouint(buf, 10, &val))
        return -EINVAL;
    // Anything above "internal only" means "all".
    if (val > USB_DEVICE_AUTHORIZE_INTERNAL)
        val = USB_DEVICE_AUTHORIZE_ALL;
    hcd->dev_policy = usb_dev_authorize_policy(val);
    return ssize_t(size);
}
DEVICE_ATTR_RW(authorized_default);

ssize_t interface_authorized_default_show(device *dev, device_attribute *, char *buf)
{
    usb_hcd *hcd = bus_to_hcd(udev_of(dev)->bus);
    return sysfs_emit(buf, "%u\n", unsigned(test_bit(HCD_FLAG_INTF_AUTHORIZED, &hcd->flags)));
}
ssize_t interface_authorized_default_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    usb_hcd *hcd = bus_to_hcd(udev_of(dev)->bus);
    bool val;
    if (kstrtobool(buf, &val))
        return -EINVAL;
    if (val)
        set_bit(HCD_FLAG_INTF_AUTHORIZED, &hcd->flags);
    else
        clear_bit(HCD_FLAG_INTF_AUTHORIZED, &hcd->flags);
    return ssize_t(count);
}
DEVICE_ATTR_RW(interface_authorized_default);

sysfs_attribute *rh_attrs[] = {&dev_attr_authorized_default.attr, &dev_attr_interface_authorized_default.attr,
                               nullptr};
const attribute_group rh_attr_grp = {.name = nullptr, .attrs = rh_attrs};

// ---- Interfaces ------------------------------------------------------------------------------

#define usb_intf_attr(field, format_string)                                                        \
    ssize_t field##_show(device *dev, device_attribute *, char *buf)                               \
    {                                                                                              \
        return sysfs_emit(buf, format_string, to_usb_interface(dev)->cur_altsetting->desc.field);  \
    }                                                                                              \
    DEVICE_ATTR_RO(field)

usb_intf_attr(bInterfaceNumber, "%02x\n");
usb_intf_attr(bAlternateSetting, "%2d\n");
usb_intf_attr(bNumEndpoints, "%02x\n");
usb_intf_attr(bInterfaceClass, "%02x\n");
usb_intf_attr(bInterfaceSubClass, "%02x\n");
usb_intf_attr(bInterfaceProtocol, "%02x\n");

ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
    usb_interface *intf = to_usb_interface(dev);
    usb_device *udev = interface_to_usbdev(intf);
    const usb_interface_descriptor *alt = &intf->cur_altsetting->desc;
    return sysfs_emit(buf, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X\n",
                      le16_to_cpu(udev->descriptor.idVendor), le16_to_cpu(udev->descriptor.idProduct),
                      le16_to_cpu(udev->descriptor.bcdDevice), udev->descriptor.bDeviceClass,
                      udev->descriptor.bDeviceSubClass, udev->descriptor.bDeviceProtocol, alt->bInterfaceClass,
                      alt->bInterfaceSubClass, alt->bInterfaceProtocol, alt->bInterfaceNumber);
}
DEVICE_ATTR_RO(modalias);

ssize_t supports_autosuspend_show(device *dev, device_attribute *, char *buf)
{
    if (device_lock_interruptible(dev) < 0)
        return -EINTR;
    int s = !dev->driver || to_usb_driver(dev->driver)->supports_autosuspend;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", unsigned(s));
}
DEVICE_ATTR_RO(supports_autosuspend);

ssize_t intf_authorized_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", to_usb_interface(dev)->authorized);
}
ssize_t intf_authorized_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    usb_interface *intf = to_usb_interface(dev);
    bool val;
    if (kstrtobool(buf, &val))
        return -EINVAL;
    if (val) {
        usb_authorize_interface(intf);
    } else {
        // Deauthorizing removes the interface's files, this one among them.
        kernfs_node *kn = sysfs_break_active_protection(&dev->kobj, &attr->attr);
        usb_deauthorize_interface(intf);
        sysfs_unbreak_active_protection(kn);
    }
    return ssize_t(count);
}
device_attribute dev_attr_interface_authorized = {{"authorized", 0644}, intf_authorized_show, intf_authorized_store};

#define usb_iad_attr(field, format_string)                                                         \
    ssize_t iad_##field##_show(device *dev, device_attribute *, char *buf)                         \
    {                                                                                              \
        return sysfs_emit(buf, format_string, to_usb_interface(dev)->intf_assoc->field);           \
    }                                                                                              \
    device_attribute dev_attr_iad_##field = {{"iad_" #field, 0444}, iad_##field##_show, nullptr}

usb_iad_attr(bFirstInterface, "%02x\n");
usb_iad_attr(bInterfaceCount, "%02d\n");
usb_iad_attr(bFunctionClass, "%02x\n");
usb_iad_attr(bFunctionSubClass, "%02x\n");
usb_iad_attr(bFunctionProtocol, "%02x\n");

sysfs_attribute *intf_attrs[] = {
    &dev_attr_bInterfaceNumber.attr, &dev_attr_bAlternateSetting.attr, &dev_attr_bNumEndpoints.attr,
    &dev_attr_bInterfaceClass.attr, &dev_attr_bInterfaceSubClass.attr, &dev_attr_bInterfaceProtocol.attr,
    &dev_attr_modalias.attr, &dev_attr_supports_autosuspend.attr, &dev_attr_interface_authorized.attr, nullptr,
};
const attribute_group intf_attr_grp = {.name = nullptr, .attrs = intf_attrs};

sysfs_attribute *intf_assoc_attrs[] = {
    &dev_attr_iad_bFirstInterface.attr, &dev_attr_iad_bInterfaceCount.attr, &dev_attr_iad_bFunctionClass.attr,
    &dev_attr_iad_bFunctionSubClass.attr, &dev_attr_iad_bFunctionProtocol.attr, nullptr,
};

umode_t intf_assoc_attrs_are_visible(kobject *kobj, sysfs_attribute *a, int)
{
    usb_interface *intf = to_usb_interface(kobj_to_dev(kobj));
    return intf->intf_assoc ? a->mode : 0;
}
const attribute_group intf_assoc_attr_grp = {.name = nullptr, .is_visible = intf_assoc_attrs_are_visible,
                                             .attrs = intf_assoc_attrs};

ssize_t wireless_status_show(device *dev, device_attribute *, char *buf)
{
    usb_interface *intf = to_usb_interface(dev);
    return sysfs_emit(buf, "%s\n",
                      intf->wireless_status == USB_WIRELESS_STATUS_CONNECTED ? "connected" : "disconnected");
}
DEVICE_ATTR_RO(wireless_status);

sysfs_attribute *intf_wireless_status_attrs[] = {&dev_attr_wireless_status.attr, nullptr};

umode_t intf_wireless_status_attr_is_visible(kobject *kobj, sysfs_attribute *a, int)
{
    usb_interface *intf = to_usb_interface(kobj_to_dev(kobj));
    return intf->wireless_status == USB_WIRELESS_STATUS_NA ? 0 : a->mode;
}
const attribute_group intf_wireless_status_attr_grp = {
    .name = nullptr, .is_visible = intf_wireless_status_attr_is_visible, .attrs = intf_wireless_status_attrs};

ssize_t interface_show(device *dev, device_attribute *, char *buf)
{
    const char *string = READ_ONCE(to_usb_interface(dev)->cur_altsetting->string);
    return string ? sysfs_emit(buf, "%s\n", string) : 0;
}
DEVICE_ATTR_RO(interface);

} // namespace

const char *usb_speed_mbps(usb_device_speed speed, const char *other)
{
    switch (speed) {
    case USB_SPEED_LOW:
        return "1.5";
    case USB_SPEED_UNKNOWN:
    case USB_SPEED_FULL:
        return "12";
    case USB_SPEED_HIGH:
        return "480";
    case USB_SPEED_SUPER:
        return "5000";
    case USB_SPEED_SUPER_PLUS:
        return "10000";
    default:
        return other;
    }
}

const attribute_group *usb_device_groups[] = {&dev_attr_grp, nullptr};
const attribute_group *usb_interface_groups[] = {&intf_attr_grp, &intf_assoc_attr_grp,
                                                 &intf_wireless_status_attr_grp, nullptr};

int usb_create_sysfs_dev_files(usb_device *udev)
{
    if (is_usb_device(&udev->dev) && !udev->parent)
        return sysfs_create_group(&udev->dev.kobj, &rh_attr_grp);
    return 0;
}

void usb_remove_sysfs_dev_files(usb_device *udev)
{
    if (is_usb_device(&udev->dev) && !udev->parent)
        sysfs_remove_group(&udev->dev.kobj, &rh_attr_grp);
}

void usb_create_sysfs_intf_files(usb_interface *intf)
{
    usb_device *udev = interface_to_usbdev(intf);
    usb_host_interface *alt = intf->cur_altsetting;
    if (intf->sysfs_files_created || intf->unregistering)
        return;
    if (!alt->string && !(udev->quirks & USB_QUIRK_CONFIG_INTF_STRINGS))
        alt->string = usb_cache_string(udev, alt->desc.iInterface);
    // The string file is a convenience: failing to add it is not an error.
    if (alt->string && device_create_file(&intf->dev, &dev_attr_interface))
        ;
    intf->sysfs_files_created = 1;
}

void usb_remove_sysfs_intf_files(usb_interface *intf)
{
    if (!intf->sysfs_files_created)
        return;
    device_remove_file(&intf->dev, &dev_attr_interface);
    intf->sysfs_files_created = 0;
}

void usb_update_wireless_status_attr(usb_interface *intf)
{
    sysfs_update_group(&intf->dev.kobj, &intf_wireless_status_attr_grp);
    sysfs_notify(&intf->dev.kobj, nullptr, "wireless_status");
    kobject_uevent(&intf->dev.kobj, KOBJ_CHANGE);
}

} // namespace vorel
