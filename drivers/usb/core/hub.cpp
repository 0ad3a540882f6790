// Registration and disconnection of addressed devices with the device model: the quirks and
// configurations are read here, then the device is added, which binds the generic driver and
// so sets a configuration.  Enumeration behind ports, strings and the port links come with the
// hub driver.
#include "usb.h"

#include <vorel/bitops.h>
#include <vorel/printk.h>

namespace vorel {

int usb_new_device(usb_device *udev)
{
    if (udev->parent)
        device_set_wakeup_capable(&udev->dev, false);
    int err;
    if (!udev->config) {
        // The quirks come from the device descriptor, before the configurations are read.
        usb_detect_quirks(udev);
        err = usb_get_configuration(udev);
        if (err < 0) {
            if (err != -ENODEV)
                dev_err(&udev->dev, "can't read configurations, error %d\n", err);
            usb_set_device_state(udev, USB_STATE_NOTATTACHED);
            return err;
        }
    }
    usb_detect_interface_quirks(udev);
    err = device_add(&udev->dev);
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
    // The interfaces go, then nothing more may be queued: every endpoint is flushed and dropped.
    usb_disable_device(udev, 0);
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
