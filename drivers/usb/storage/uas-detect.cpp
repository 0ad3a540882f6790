// Whether an interface is for the USB Attached SCSI driver rather than the Bulk-Only one: it
// must offer the UAS protocol on an alternate setting with its four endpoints, the model and
// the "quirks" parameter must not rule it out, and the controller must be able to carry it.
#include "usb.h"

#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/string.h>
#include <vorel/usb/hcd.h>

namespace vorel {

int uas_find_endpoints(usb_host_interface *alt, usb_host_endpoint *eps[4])
{
    for (unsigned i = 0; i < 4; i++)
        eps[i] = nullptr;
    for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++) {
        usb_host_endpoint *ep = &alt->endpoint[i];
        const unsigned char *extra = ep->extra;
        int len = ep->extralen;
        // The first pipe-usage descriptor among the endpoint's class descriptors names its pipe.
        while (extra && len >= 3) {
            if (extra[0] < 2) // a descriptor too short to step over
                break;
            if (extra[1] == USB_DT_PIPE_USAGE) {
                unsigned pipe_id = extra[2];
                if (pipe_id > 0 && pipe_id < 5)
                    eps[pipe_id - 1] = ep;
                break;
            }
            len -= extra[0];
            extra += extra[0];
        }
    }
    for (unsigned i = 0; i < 4; i++)
        if (!eps[i])
            return -ENODEV;
    return 0;
}

usb_host_interface *uas_find_uas_alt_setting(usb_interface *intf)
{
    for (unsigned i = 0; i < intf->num_altsetting; i++) {
        usb_host_interface *alt = &intf->altsetting[i];
        usb_host_endpoint *eps[4];
        if (alt->desc.bInterfaceClass == USB_CLASS_MASS_STORAGE && alt->desc.bInterfaceSubClass == USB_SC_SCSI &&
            alt->desc.bInterfaceProtocol == USB_PR_UAS && uas_find_endpoints(alt, eps) == 0)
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
        // The status pipe's SuperSpeed companion: 32 streams marks the bridge that cannot do UAS.
        usb_host_endpoint *eps[4];
        uas_find_endpoints(alt, eps);
        bool streams32 = (eps[1]->ss_ep_comp.bmAttributes & 0x1f) == 5;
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
