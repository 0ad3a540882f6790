// The USB HID transport's state of one device.
#pragma once

#include <vorel/hid.h>
#include <vorel/mutex.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/usb.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

constexpr unsigned HID_CONTROL_FIFO_SIZE = 256, HID_OUTPUT_FIFO_SIZE = 64, HID_MIN_BUFFER_SIZE = 64;
constexpr int MAX_USBHID_BOOT_QUIRKS = 4;
constexpr u8 USB_INTERFACE_CLASS_HID = 3, USB_INTERFACE_SUBCLASS_BOOT = 1, USB_INTERFACE_PROTOCOL_KEYBOARD = 1,
             USB_INTERFACE_PROTOCOL_MOUSE = 2;
constexpr u8 HID_DT_HID = 0x21, HID_DT_REPORT = 0x22;

// I/O flag bits.
constexpr unsigned HID_CTRL_RUNNING = 1, HID_OUT_RUNNING = 2, HID_IN_RUNNING = 3, HID_RESET_PENDING = 4,
                   HID_SUSPENDED = 5, HID_CLEAR_HALT = 6, HID_DISCONNECTED = 7, HID_STARTED = 8,
                   HID_KEYS_PRESSED = 10, HID_NO_BANDWIDTH = 11, HID_RESUME_RUNNING = 12, HID_OPENED = 13,
                   HID_IN_POLLING = 14;

// The HID class descriptor's fixed part: length, type, HID version, country code, the number of
// class descriptors; then entries of type and length (3 bytes each).
struct hid_class_descriptor_hdr {
    u8 bLength;
    u8 bDescriptorType;
    u8 bcdHID[2];
    u8 bCountryCode;
    u8 bNumDescriptors;
} __attribute__((packed));
static_assert(sizeof(hid_class_descriptor_hdr) == 6);
// The shortest class descriptor looked at; a shorter one is refused by its length checks.
constexpr size_t HID_CLASS_DESCRIPTOR_MIN = sizeof(hid_class_descriptor_hdr);

struct usbhid_device {
    hid_device *hid;
    usb_interface *intf;
    int ifnum;
    unsigned bufsize;
    urb *urbin;
    u8 *inbuf;
    dma_addr_t inbuf_dma;
    urb *urbctrl;
    usb_ctrlrequest *cr;
    struct {
        u8 dir;
        hid_report *report;
        u8 *raw_report;
    } ctrl[HID_CONTROL_FIFO_SIZE];
    u8 ctrlhead, ctrltail;
    u8 *ctrlbuf;
    dma_addr_t ctrlbuf_dma;
    unsigned long last_ctrl;
    urb *urbout;
    struct {
        hid_report *report;
        u8 *raw_report;
    } out[HID_OUTPUT_FIFO_SIZE];
    u8 outhead, outtail;
    u8 *outbuf;
    dma_addr_t outbuf_dma;
    unsigned long last_out;
    struct mutex mutex;
    spinlock_t lock;
    unsigned long iofl;
    timer_list io_retry;
    unsigned long stop_retry;
    unsigned retry_delay;
    work_item reset_work;
    wait_queue_head wait;
};

inline usb_device *hid_to_usb_dev(hid_device *hid)
{
    return interface_to_usbdev(to_usb_interface(hid->dev.parent));
}
inline void *usb_get_intfdata(usb_interface *intf) { return dev_get_drvdata(&intf->dev); }
inline void usb_set_intfdata(usb_interface *intf, void *data) { dev_set_drvdata(&intf->dev, data); }

extern const hid_ll_driver usb_hid_driver;
usb_interface *usbhid_find_interface(int minor);
void usbhid_init_reports(hid_device *hid);
// Start-up: the quirk parameter, then the USB driver "usbhid".
int hid_usb_init();

#define dbg_hid(fmt, ...) pr_debug("usbhid: " fmt, ##__VA_ARGS__)

} // namespace vorel
