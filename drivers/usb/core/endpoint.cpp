// Endpoint pseudo-devices "ep_%02x": each endpoint of a device or interface shows its
// descriptor's fields, its decoded polling interval, its type and its direction.
#include "usb.h"

#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

// Wraps an endpoint in a small device whose read-only attributes print values taken from the
// endpoint's descriptor. usb_create_ep_devs allocates and registers the wrapper and stores it in
// the endpoint's ep_dev; usb_remove_ep_devs unregisters it through that pointer. The show
// functions get from the embedded device back to the wrapper and read desc and udev, which are
// borrowed pointers, so the endpoint and the USB device must outlive the attributes. The memory
// itself goes with the last device reference.
struct ep_device {
    usb_endpoint_descriptor *desc;
    usb_device *udev;
    device dev;
};

ep_device *to_ep_device(device *d) { return container_of(d, ep_device, dev); }

#define usb_ep_attr(field, format_string)                                                          \
    ssize_t field##_show(device *dev, device_attribute *, char *buf)                               \
    {                                                                                              \
        return sysfs_emit(buf, format_string, to_ep_device(dev)->desc->field);                     \
    }                                                                                              \
    DEVICE_ATTR_RO(field)

usb_ep_attr(bLength, "%02x\n");
usb_ep_attr(bEndpointAddress, "%02x\n");
usb_ep_attr(bmAttributes, "%02x\n");
usb_ep_attr(bInterval, "%02x\n");

ssize_t wMaxPacketSize_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%04x\n", usb_endpoint_maxp(to_ep_device(dev)->desc));
}
DEVICE_ATTR_RO(wMaxPacketSize);

ssize_t type_show(device *dev, device_attribute *, char *buf)
{
    // The index is the two-bit transfer type, so the order must stay 0 Control, 1 Isoc, 2 Bulk, 3
    // Interrupt.
    static const char *const names[] = {"Control", "Isoc", "Bulk", "Interrupt"};
    return sysfs_emit(buf, "%s\n", names[usb_endpoint_type(to_ep_device(dev)->desc)]);
}
DEVICE_ATTR_RO(type);

ssize_t interval_show(device *dev, device_attribute *, char *buf)
{
    ep_device *ep = to_ep_device(dev);
    unsigned interval = usb_decode_interval(ep->desc, ep->udev->speed);
    char unit = 'u';
    // Whole milliseconds are shortened: 8000 prints 8ms, while 125 and 1500 stay 125us and 1500us.
    if (interval % 1000 == 0) {
        unit = 'm';
        interval /= 1000;
    }
    return sysfs_emit(buf, "%d%cs\n", interval, unit);
}
DEVICE_ATTR_RO(interval);

ssize_t direction_show(device *dev, device_attribute *, char *buf)
{
    ep_device *ep = to_ep_device(dev);
    const char *direction;
    // Control is tested first because such an endpoint carries data both ways, whatever the
    // direction bit of its address says.
    if (usb_endpoint_xfer_control(ep->desc))
        direction = "both";
    else if (usb_endpoint_dir_in(ep->desc))
        direction = "in";
    else
        direction = "out";
    return sysfs_emit(buf, "%s\n", direction);
}
DEVICE_ATTR_RO(direction);

sysfs_attribute *ep_dev_attrs[] = {
    &dev_attr_bLength.attr,        &dev_attr_bEndpointAddress.attr, &dev_attr_bmAttributes.attr,
    &dev_attr_bInterval.attr,      &dev_attr_wMaxPacketSize.attr,   &dev_attr_interval.attr,
    &dev_attr_type.attr,           &dev_attr_direction.attr,        nullptr,
};
const attribute_group ep_dev_attr_grp = {.name = nullptr, .attrs = ep_dev_attrs};
const attribute_group *const ep_dev_groups[] = {&ep_dev_attr_grp, nullptr};

// Runs when the last reference is dropped, so nothing else may free the wrapper once
// device_register has been called.
void ep_device_release(device *dev) { kfree(to_ep_device(dev)); }

const device_type usb_ep_device_type = {
    .name = "usb_endpoint",
    .groups = ep_dev_groups,
    .release = ep_device_release,
};

} // namespace

int usb_create_ep_devs(device *parent, usb_host_endpoint *endpoint, usb_device *udev)
{
    auto *ep_dev = static_cast<ep_device *>(kzalloc(sizeof(ep_device), GFP_KERNEL));
    if (!ep_dev)
        return -ENOMEM;
    ep_dev->desc = &endpoint->desc;
    ep_dev->udev = udev;
    ep_dev->dev.type = &usb_ep_device_type;
    ep_dev->dev.parent = parent;
    dev_set_name(&ep_dev->dev, "ep_%02x", endpoint->desc.bEndpointAddress);
    int retval = device_register(&ep_dev->dev);
    if (retval) {
        // Even a failed device_register leaves a counted reference, so the wrapper is released
        // through put_device and not kfree; endpoint->ep_dev is left untouched.
        put_device(&ep_dev->dev);
        return retval;
    }
    device_enable_async_suspend(&ep_dev->dev);
    endpoint->ep_dev = ep_dev;
    return 0;
}

void usb_remove_ep_devs(usb_host_endpoint *endpoint)
{
    auto *ep_dev = static_cast<ep_device *>(endpoint->ep_dev);
    if (ep_dev) {
        device_unregister(&ep_dev->dev);
        // With the pointer cleared, a second removal does nothing.
        endpoint->ep_dev = nullptr;
    }
}

} // namespace vorel
