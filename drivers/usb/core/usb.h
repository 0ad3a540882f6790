// What the USB core's files share among themselves.
#pragma once

#include <vorel/usb.h>
#include <vorel/usb/hcd.h>

namespace vorel {

// The root hub's side of submission and unlinking (hcd.cpp).
int rh_urb_enqueue(usb_hcd *hcd, urb *u);
int usb_rh_urb_dequeue(usb_hcd *hcd, urb *u, int status);

// The bus-number lock: numbering, root-hub registration and disconnect.
extern mutex usb_bus_idr_lock;
// The registered bus of the lowest number at or above *busnum (stored back), or null; the
// bus-number lock is held.
usb_bus *usb_bus_get_next(int *busnum);


// Refreshes an interface's wireless-status file (the work of usb_set_wireless_status).
void __usb_wireless_status_intf(work_item *ws);

// The bus match routine (driver.cpp).
int usb_bus_match(device *dev, const device_driver *drv);

// Deferred configuration requests of a device are cancelled (message.cpp).
void cancel_async_set_config(usb_device *udev);

// The waiting context of a synchronous transfer.
struct usb_api_context {
    completion done;
    int status;
};

// The device files of user space (devio.cpp): the character region of major 189 and the
// interface driver "usbfs" that claimed interfaces are bound to.
extern usb_driver usbfs_driver;
int usb_devio_init();
void usb_devio_cleanup();
// Bytes charged to the device files' buffers and requests.
u64 usbfs_memory_in_use();

// The interface drivers' character major 180 and its class "usbmisc" (file.cpp).
extern const device_class usbmisc_class;
int usb_major_init();
void usb_major_cleanup();

// Attribute files of devices, interfaces and endpoints (sysfs.cpp, endpoint.cpp).
extern const attribute_group *usb_device_groups[];
extern const attribute_group *usb_interface_groups[];
// A device's signalling rate in Mbit/s as the attribute files and the listing show it
// ("1.5", "12", "480", "5000", "10000"), or other for rates without a figure.
const char *usb_speed_mbps(usb_device_speed speed, const char *other);
int usb_create_sysfs_dev_files(usb_device *udev);
void usb_remove_sysfs_dev_files(usb_device *udev);
void usb_create_sysfs_intf_files(usb_interface *intf);
void usb_remove_sysfs_intf_files(usb_interface *intf);
int usb_create_ep_devs(device *parent, usb_host_endpoint *endpoint, usb_device *udev);
void usb_remove_ep_devs(usb_host_endpoint *endpoint);

// The listing of every device and its descriptors (devices.cpp), /proc/bus/usb/devices.
ssize_t usb_device_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos);
void usb_devices_listing_init();

} // namespace vorel
