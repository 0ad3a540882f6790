// The generic device driver "usb": it binds to every device no more specific device driver
// wants, chooses a configuration and sets it, which registers the interfaces for the
// interface drivers.
#include "usb.h"

#include <vorel/printk.h>

namespace vorel {

// Picks a configuration for a USB device and applies it, acting as the fallback device driver.
// Matching gives way to another device driver that applies, unless the device is marked
// use_generic_driver. Probing asks usb_choose_configuration for a value, sets it and then
// announces the device; disconnecting announces the removal first and unconfigures afterwards. The
// small wrappers at the end plug these functions into usb_generic_driver.
static const char *plural(int n) { return n == 1 ? "" : "s"; }

static bool is_rndis(const usb_interface_descriptor *desc)
{
    return desc->bInterfaceClass == 2 && desc->bInterfaceSubClass == 2 && desc->bInterfaceProtocol == 0xff;
}

static bool is_activesync(const usb_interface_descriptor *desc)
{
    return desc->bInterfaceClass == 0xef && desc->bInterfaceSubClass == 1 && desc->bInterfaceProtocol == 1;
}

int usb_choose_configuration(usb_device *udev)
{
    if (!udev->dev.driver)
        return -1;
    usb_device_driver *udriver = to_usb_device_driver(udev->dev.driver);
    if (udriver->choose_configuration) {
        // A negative answer from the driver's own chooser falls through to the generic choice
        // below.
        int i = udriver->choose_configuration(udev);
        if (i >= 0)
            return i;
    }

    usb_host_config *best = nullptr;
    int num_configs = udev->descriptor.bNumConfigurations;
    int insufficient_power = 0;
    usb_host_config *c = udev->config;
    for (int i = 0; c && i < num_configs; (i++, c++)) {
        usb_interface_descriptor *desc = nullptr;
        if (c->desc.bNumInterfaces > 0 && c->intf_cache[0] && c->intf_cache[0]->num_altsetting > 0)
            desc = &c->intf_cache[0]->altsetting[0].desc;

        // Power the configuration needs, in mA.
        unsigned power = unsigned(c->desc.bMaxPower) * (udev->speed >= USB_SPEED_SUPER ? 8 : 2);
        // A bMaxPower of 250 means 500 mA below SuperSpeed, and 112 means 896 mA at SuperSpeed; a
        // need equal to bus_ma still fits.
        if (power > udev->bus_ma) {
            insufficient_power++;
            continue;
        }
        if (desc && desc->bInterfaceClass == 1) {
            // Audio class 3 first; else the first configuration of an audio device.
            if (desc->bInterfaceProtocol == 0x30) {
                best = c;
                break;
            }
            // This is only a fallback: a later affordable configuration with a standard non-audio
            // first interface replaces it.
            if (i == 0 && !best)
                best = c;
            continue;
        }
        // Devices offering RNDIS or ActiveSync first usually have a standard class later.
        if (i == 0 && num_configs > 1 && desc && (is_rndis(desc) || is_activesync(desc))) {
            if (!best)
                best = c;
            continue;
        }
        // The first configuration to get this far with a first interface that is not
        // vendor-specific wins outright, replacing any fallback noted earlier. A vendor-specific
        // device skips this test and ends up with a fallback.
        if (udev->descriptor.bDeviceClass != 0xff && desc && desc->bInterfaceClass != 0xff) {
            best = c;
            break;
        }
        if (!best)
            best = c;
    }

    if (insufficient_power > 0)
        dev_info(&udev->dev, "rejected %d configuration%s due to insufficient available bus power\n",
                 insufficient_power, plural(insufficient_power));

    if (best)
        return best->desc.bConfigurationValue;
    dev_warn(&udev->dev, "no configuration chosen from %d choice%s\n", num_configs, plural(num_configs));
    return -1;
}

static int __check_for_non_generic_match(device_driver *drv, void *data)
{
    usb_device *udev = static_cast<usb_device *>(data);
    if (drv == &usb_generic_driver.driver)
        return 0;
    // Interface drivers sit on the same bus, and the cast to usb_device_driver below holds only
    // for a driver that has the shared device probe.
    if (drv->probe != usb_generic_driver.driver.probe)
        return 0; // not a device driver
    return usb_driver_applicable(udev, to_usb_device_driver(drv));
}

bool usb_generic_driver_match(usb_device *udev)
{
    if (udev->use_generic_driver)
        return true;
    // Leave the device to a more specific device driver if there is one.
    if (bus_for_each_drv(&usb_bus_type, nullptr, udev, __check_for_non_generic_match))
        return false;
    return true;
}

int usb_generic_driver_probe(usb_device *udev)
{
    if (!udev->authorized) {
        dev_info(&udev->dev, "Device is not authorized for usage\n");
    } else {
        int c = usb_choose_configuration(udev);
        if (c >= 0) {
            int err = usb_set_configuration(udev, c);
            // -ENODEV means that the device has gone, which needs no message.
            if (err && err != -ENODEV)
                dev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
        }
    }
    usb_notify_add_device(udev);
    // Success even without a configuration, so the device stays bound to this driver.
    return 0;
}

void usb_generic_driver_disconnect(usb_device *udev)
{
    usb_notify_remove_device(udev);
    // -1 asks for the unconfigured state.
    if (udev->active_config)
        usb_set_configuration(udev, -1);
}

static int generic_probe(usb_device *udev) { return usb_generic_driver_probe(udev); }
static void generic_disconnect(usb_device *udev) { usb_generic_driver_disconnect(udev); }
static bool generic_match(usb_device *udev) { return usb_generic_driver_match(udev); }

usb_device_driver usb_generic_driver = {
    .name = "usb",
    .match = generic_match,
    .probe = generic_probe,
    .disconnect = generic_disconnect,
    .supports_autosuspend = 1,
};

} // namespace vorel
