// Registration and disconnection of addressed devices with the device model.  Root hubs are
// the only devices registered so far: enumeration behind ports, configurations, strings and
// the port links come with the hub driver.
#include "usb.h"

#include <vorel/bitops.h>
#include <vorel/printk.h>

namespace vorel {

int usb_new_device(usb_device *udev)
{
    if (udev->parent)
        device_set_wakeup_capable(&udev->dev, false);
    int err = device_add(&udev->dev);
    if (err) {
        dev_err(&udev->dev, "can't device_add, error %d\n", err);
        usb_set_device_state(udev, USB_STATE_NOTATTACHED);
        return err;
    }
    return 0;
}

void usb_disconnect(usb_device **pdev)
{
    usb_device *udev = *pdev;
    usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    dev_info(&udev->dev, "USB disconnect, device number %d\n", udev->devnum);

    usb_lock_device(udev);
    // Nothing more may be queued: the endpoints' URBs are flushed and the host side let go.
    for (unsigned i = 0; i < 16; i++) {
        usb_disable_endpoint(udev, i | USB_DIR_IN, true);
        usb_disable_endpoint(udev, i, true);
    }
    usb_hcd_synchronize_unlinks(udev);
    usb_unlock_device(udev);

    device_del(&udev->dev);
    if (udev->devnum > 0) {
        clear_bit(unsigned(udev->devnum), udev->bus->devmap);
        udev->devnum = -1;
    }
    unsigned long flags;
    spin_lock_irqsave(&device_state_lock, flags);
    *pdev = nullptr;
    spin_unlock_irqrestore(&device_state_lock, flags);
    usb_put_dev(udev);
}

} // namespace vorel
