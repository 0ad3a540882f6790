// Whether an interface is for the USB Attached SCSI driver rather than the Bulk-Only one: it
// must offer the UAS protocol on an alternate setting with its four endpoints, the model and
// the "quirks" parameter must not rule it out, and the controller must be able to carry it.
#include "usb.h"

#include <vorel/printk.h>
#include <vorel/string.h>
#include <vorel/usb/hcd.h>

namespace vorel {

constexpr u8 USB_PR_UAS = 0x62;

// The first alternate setting that speaks UAS with four bulk endpoints, or none.
static usb_host_interface *uas_find_uas_alt_setting(usb_interface *intf)
{
    for (unsigned i = 0; i < intf->num_altsetting; i++) {
        usb_host_interface *alt = &intf->altsetting[i];
        if (alt->desc.bInterfaceClass != USB_CLASS_MASS_STORAGE || alt->desc.bInterfaceSubClass != USB_SC_SCSI ||
            alt->desc.bInterfaceProtocol != USB_PR_UAS)
            continue;
        unsigned in = 0, out = 0;
        for (unsigned e = 0; e < alt->desc.bNumEndpoints; e++) {
            const usb_endpoint_descriptor *d = &alt->endpoint[e].desc;
            in += usb_endpoint_is_bulk_in(d);
            out += usb_endpoint_is_bulk_out(d);
        }
        if (in >= 2 && out >= 2)
            return alt;
    }
    return nullptr;
}

bool uas_use_uas_driver(usb_interface *intf, const usb_device_id *id, u64 *flags_ret)
{
    usb_device *udev = interface_to_usbdev(intf);
    u64 flags = u32(id->driver_info);
    usb_host_interface *alt = uas_find_uas_alt_setting(intf);
    if (!alt)
        return false;

    u16 vid = le16_to_cpu(udev->descriptor.idVendor), pid = le16_to_cpu(udev->descriptor.idProduct);
    if (vid == 0x174c && (pid == 0x5106 || pid == 0x55aa) && udev->active_config && udev->active_config->desc.bMaxPower) {
        bool streams32 = false;
        for (unsigned e = 0; e < alt->desc.bNumEndpoints; e++) {
            const usb_host_endpoint *ep = &alt->endpoint[e];
            if (usb_endpoint_is_bulk_in(&ep->desc) && (ep->ss_ep_comp.bmAttributes & 0x1f) == 5)
                streams32 = true;
        }
        if (udev->speed < USB_SPEED_SUPER || streams32)
            flags |= US_FL_IGNORE_UAS;
        else
            flags |= US_FL_MAX_SECTORS_240;
    }
    if (vid == 0x0bc2)
        flags |= US_FL_NO_ATA_1X;
    if (vid == 0x0bda && pid == 0x9210 && udev->manufacturer && udev->product &&
        !strcmp(udev->manufacturer, "HIKSEMI") && !strcmp(udev->product, "MD202"))
        flags |= US_FL_IGNORE_UAS;

    usb_stor_adjust_quirks(udev, &flags);

    if (flags & US_FL_IGNORE_UAS) {
        dev_warn(&udev->dev, "UAS is ignored for this device, using usb-storage instead\n");
        return false;
    }
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    if (udev->bus->sg_tablesize == 0) {
        dev_warn(&udev->dev, "The driver for the USB controller %s does not support scatter-gather which is\n",
                 hcd->driver->description);
        dev_warn(&udev->dev, "required by the UAS driver. Please try an other USB controller if you wish to use UAS.\n");
        return false;
    }
    if (udev->speed >= USB_SPEED_SUPER && !hcd->driver->alloc_streams) {
        dev_warn(&udev->dev, "USB controller %s does not support streams, which are required by the UAS driver.\n",
                 hcd->self.bus_name);
        dev_warn(&udev->dev, "Please try an other USB controller if you wish to use UAS.\n");
        return false;
    }
    if (flags_ret)
        *flags_ret = flags;
    return true;
}

} // namespace vorel
