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

} // namespace vorel
