// Sierra modem sticks that start as a disk carrying their drivers: by their firmware's SKU the
// stick stays a disk (with the "truinst" attribute) or is switched to its modem, which fails the
// probe so that the device comes back as a modem.
#include "usb.h"

#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

int swi_tru_install = 1;
module_param_named("usb_storage.", swi_tru_install, swi_tru_install, int, 0644);

// swi_tru_install: 1 detection by the firmware's SKU, 2 always a disk, 3 always the modem.
constexpr int TRU_FORCE_MS = 2, TRU_FORCE_MODEM = 3;
constexpr unsigned SWIMS_SWOC_INFO_LEN = 60;

// The modem firmware's information record as read from the device.
struct swoc_info {
    u8 rev;
    u8 reserved[8];
    u16 sku;
    u16 version;
    u8 reserved2[47];
} __packed;
static_assert(sizeof(swoc_info) == SWIMS_SWOC_INFO_LEN);

static int sierra_set_ms_mode(usb_device *udev)
{
    return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 0x0b, USB_TYPE_VENDOR | USB_DIR_OUT, 1, 0, nullptr, 0,
                           USB_CTRL_SET_TIMEOUT);
}

static int sierra_get_swoc_info(usb_device *udev, swoc_info *info)
{
    int result = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), 0x0a, USB_TYPE_VENDOR | USB_DIR_IN, 0, 0, info,
                                 SWIMS_SWOC_INFO_LEN, USB_CTRL_GET_TIMEOUT);
    info->sku = get_unaligned_le16(&info->sku);
    info->version = get_unaligned_le16(&info->version);
    return result;
}

static ssize_t truinst_show(device *dev, device_attribute *, char *buf)
{
    usb_device *udev = interface_to_usbdev(to_usb_interface(dev));
    if (swi_tru_install == TRU_FORCE_MS)
        return snprintf(buf, 4096, "Forced Mass Storage\n");
    auto *info = static_cast<swoc_info *>(kmalloc(sizeof(swoc_info), GFP_KERNEL));
    if (!info) {
        strcpy(buf, "Error\n");
        return -ENOMEM;
    }
    int result = sierra_get_swoc_info(udev, info);
    if (result < 0) {
        kfree(info);
        strcpy(buf, "Error\n");
        return -EIO;
    }
    result = snprintf(buf, 4096, "REV=%02d SKU=%04X VER=%04X\n", info->rev, info->sku, info->version);
    kfree(info);
    return result;
}
static DEVICE_ATTR_RO(truinst);

// Whether the stick carries a complete driver package for this system.
static bool has_full_driver_package(const swoc_info *info)
{
    return (info->sku >= 0x2100 && info->sku <= 0x2fff) ||
           (info->sku >= 0x7100 && info->sku <= 0x7fff);
}

int sierra_ms_init(us_device *us)
{
    usb_device *udev = us->usb_dev;
    if (swi_tru_install == TRU_FORCE_MODEM) {
        sierra_set_ms_mode(udev);
        return -EIO;
    }
    if (swi_tru_install != TRU_FORCE_MS) {
        auto *info = static_cast<swoc_info *>(kmalloc(sizeof(swoc_info), GFP_KERNEL));
        if (!info)
            return -ENOMEM;
        int result = -EIO;
        for (int retries = 0; retries < 3; retries++) {
            result = sierra_get_swoc_info(udev, info);
            if (result >= 0)
                break;
            msleep(2000);
        }
        if (result < 0) {
            kfree(info);
            return -EIO;
        }
        if (!has_full_driver_package(info)) {
            sierra_set_ms_mode(udev);
            kfree(info);
            return -EIO;
        }
        kfree(info);
    }
    return device_create_file(&us->usb_intf->dev, &dev_attr_truinst);
}

} // namespace vorel
