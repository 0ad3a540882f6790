// The host-controller core: controller instances, the URB paths between class drivers and
// controller drivers (queueing on endpoints, unlinking, the completion bottom halves),
// controller registration, and the emulated root hub with its descriptors, control requests
// and status polling.
#include "hub.h"

#include <asm/barrier.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/idr.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/kobject.h>
#include <vorel/moduleparam.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/utsname.h>

namespace vorel {

// The bus numbers 1..63.
constexpr int USB_MAXBUS = 64;
// Maps bus numbers to usb_bus pointers; entries are added and removed under usb_bus_idr_lock.
static DEFINE_IDR(usb_bus_idr);
// Guards the number map and is also held while a root hub is registered or disconnected, so a walk
// over the buses under this lock does not meet a root hub half way through either step.
DEFINE_MUTEX(usb_bus_idr_lock);

// Finds the bus with the lowest number at or above *busnum and stores that number back, or returns
// null when none is left. To go on, a caller adds one before the next call. Holding
// usb_bus_idr_lock keeps the map from changing during the walk.
usb_bus *usb_bus_get_next(int *busnum)
{
    return static_cast<usb_bus *>(idr_get_next(&usb_bus_idr, busnum));
}

// Guards status_urb and rh_registered and is held while root-hub URBs are given back.
// hcd_urb_list_lock is taken inside it when such a URB is linked or unlinked, so the two must not
// be nested the other way round.
static DEFINE_SPINLOCK(hcd_root_hub_lock);
// Guards changes to the endpoints' URB queues. It is the inner lock: no other lock of this group
// is taken while it is held.
static DEFINE_SPINLOCK(hcd_urb_list_lock);
// Covers the moment in usb_hcd_unlink_urb between testing use_count and taking a device reference;
// usb_hcd_synchronize_unlinks waits for that moment to pass.
static DEFINE_SPINLOCK(hcd_urb_unlink_lock);
// Woken when a URB's use_count has dropped while its reject count is raised.
DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);
// The peer links of shared controllers and their root hubs.

// Policy for new devices: 0 none, 1 all, 2 internal only, -1 (wired) all.
int authorized_default = 1;
module_param_named("usbcore.", authorized_default, authorized_default, int, 0644);

// ---- The monitor's hooks ---------------------------------------------------------------------

static const usb_mon_operations *mon_ops;

// One monitor at a time: a second registration gets -EBUSY until usb_mon_deregister has cleared
// the pointer. The barrier makes the new pointer visible before whatever the caller does next.
int usb_mon_register(const usb_mon_operations *ops)
{
    if (mon_ops)
        return -EBUSY;
    mon_ops = ops;
    mb();
    return 0;
}

void usb_mon_deregister()
{
    if (!mon_ops) {
        printk(KERN_ERR "USB: monitor was not registered\n");
        return;
    }
    mon_ops = nullptr;
    mb();
}

// This hook and the two after it do nothing unless the bus is marked monitored and a monitor is
// registered. They report a submission, a submission that failed, and a completion with its final
// status.
static void usbmon_urb_submit(usb_bus *bus, urb *u)
{
    if (bus->monitored && mon_ops)
        mon_ops->urb_submit(bus, u);
}
static void usbmon_urb_submit_error(usb_bus *bus, urb *u, int error)
{
    if (bus->monitored && mon_ops)
        mon_ops->urb_submit_error(bus, u, error);
}
static void usbmon_urb_complete(usb_bus *bus, urb *u, int status)
{
    if (bus->monitored && mon_ops)
        mon_ops->urb_complete(bus, u, status);
}

// ---- Root-hub descriptors --------------------------------------------------------------------

#define RH_DEVICE(bcd_lo, bcd_hi, protocol, maxp0, product)                                         \
    {                                                                                              \
        18, USB_DT_DEVICE, bcd_lo, bcd_hi, USB_CLASS_HUB, 0, protocol, maxp0, USB_RH_VENDOR_ID & 0xff, \
            USB_RH_VENDOR_ID >> 8, product, 0x00, 0x01, 0x07, 3, 2, 1, 1                           \
    }
// rh_call_control picks one of these four tables by hcd->speed. Per-controller differences are
// patched into the copy in the URB's buffer, so the tables can stay constant and shared by all
// controllers.
static const u8 usb11_rh_dev_descriptor[18] = RH_DEVICE(0x10, 0x01, 0, 64, 0x01);
static const u8 usb2_rh_dev_descriptor[18] = RH_DEVICE(0x00, 0x02, 0, 64, 0x02);
static const u8 usb3_rh_dev_descriptor[18] = RH_DEVICE(0x00, 0x03, 3, 9, 0x03);
static const u8 usb31_rh_dev_descriptor[18] = RH_DEVICE(0x10, 0x03, 3, 9, 0x03);
#undef RH_DEVICE

static const u8 fs_rh_config_descriptor[25] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, // configuration
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, // interface
    0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xff,             // endpoint
};
static const u8 hs_rh_config_descriptor[25] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
};
static const u8 ss_rh_config_descriptor[31] = {
    0x09, 0x02, 0x1f, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0x0c,
    0x06, 0x30, 0x00, 0x00, 0x02, 0x00,
};
static const u8 usb_rh_langids[4] = {0x04, 0x03, 0x09, 0x04};

// An ASCII text as a string descriptor cut to len bytes; the length written.
static unsigned ascii2desc(const char *s, u8 *buf, unsigned len)
{
    // Each character takes two bytes after a two-byte header, and the cap of 254 leaves room for
    // 126 characters. The first byte gives the full size even when the copy is cut: "usb" with len
    // 4 writes 8, the string type, 'u' and 0, and returns 4.
    unsigned n = unsigned(strlen(s)) * 2 + 2;
    if (n > 254)
        n = 254;
    unsigned t = n < len ? n : len;
    if (!t)
        return 0;
    buf[0] = u8(n);
    if (t > 1)
        buf[1] = USB_DT_STRING;
    for (unsigned i = 2; i < t; i += 2) {
        buf[i] = u8(*s ? *s++ : 0);
        // An odd t ends on a character's low byte, and the high byte must then not be written past
        // the caller's buffer.
        if (i + 1 < t)
            buf[i + 1] = 0;
    }
    return t;
}

// Writes straight into the caller's buffer and returns the number of bytes written, or 0 for an id
// outside 0 to 3. A null bus name or product text is sent as an empty string.
static unsigned rh_string(int id, const usb_hcd *hcd, u8 *data, unsigned len)
{
    char buf[160];
    const char *s;
    switch (id) {
    case 0:
        if (len > 4)
            len = 4;
        memcpy(data, usb_rh_langids, len);
        return len;
    case 1:
        s = hcd->self.bus_name;
        break;
    case 2:
        s = hcd->product_desc;
        break;
    case 3:
        snprintf(buf, sizeof(buf), "%s %s %s", init_uts_ns.name.sysname, init_uts_ns.name.release,
                 hcd->driver->description);
        s = buf;
        break;
    default:
        return 0;
    }
    return ascii2desc(s ? s : "", data, len);
}

// Standard request words (bRequestType << 8 | bRequest).
constexpr u16 DeviceRequest = (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8;
constexpr u16 DeviceOutRequest = (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8;
constexpr u16 EndpointRequest = (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT) << 8;
constexpr u16 EndpointOutRequest = (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT) << 8;

// A control request to the root hub, answered at once and given back.
static int rh_call_control(usb_hcd *hcd, urb *u)
{
    // Once linked, the URB is finished by the giveback at the end, so later failures travel in its
    // status and the function itself returns 0. Only a failed link is returned, because the URB
    // then joined no queue and usb_hcd_submit_urb has to clean up.
    int status = usb_hcd_link_urb_to_ep(hcd, u);
    if (status)
        return status;
    u->hcpriv = hcd;

    auto *cmd = reinterpret_cast<const usb_ctrlrequest *>(u->setup_packet);
    // The first two setup bytes joined into one word let a single switch tell requests apart:
    // reading a device's descriptor is 0x80 and 0x06, which gives 0x8006.
    u16 typeReq = u16((cmd->bRequestType << 8) | cmd->bRequest);
    u16 wValue = le16_to_cpu(cmd->wValue);
    u16 wIndex = le16_to_cpu(cmd->wIndex);
    u16 wLength = le16_to_cpu(cmd->wLength);
    u8 *ubuf = static_cast<u8 *>(u->transfer_buffer);
    u8 *tbuf = nullptr;
    const u8 *bufp = nullptr;
    unsigned len = 0;
    u8 patch_wakeup = 0, patch_protocol = 0;
    usb_device *rh = hcd->self.root_hub;

    // rh_string writes up to wLength bytes straight into ubuf, so this check is what keeps it
    // within the transfer buffer.
    if (wLength > u->transfer_buffer_length) {
        status = -EPIPE;
        goto error;
    }
    // At least 15 bytes, because the fixed answers and the hub descriptor are built here whatever
    // the host asked for: a wLength of 2 still gets a 15-byte buffer, and only the final copy is
    // cut.
    tbuf = static_cast<u8 *>(kzalloc(wLength > 15 ? wLength : 15, GFP_ATOMIC));
    if (!tbuf) {
        status = -ENOMEM;
        goto error;
    }
    bufp = tbuf;
    u->actual_length = 0;

    switch (typeReq) {
    case DeviceRequest | USB_REQ_GET_STATUS:
        // Bit 0 says self-powered and bit 1 says that remote wakeup is enabled, so the byte is 3
        // with wakeup on and 1 with it off.
        tbuf[0] = u8((device_may_wakeup(&rh->dev) << 1) | (1 << USB_DEVICE_SELF_POWERED));
        tbuf[1] = 0;
        len = 2;
        break;
    case DeviceOutRequest | USB_REQ_CLEAR_FEATURE:
        if (wValue == USB_DEVICE_REMOTE_WAKEUP)
            rh->dev.power.should_wakeup = false;
        else
            goto stall;
        break;
    case DeviceOutRequest | USB_REQ_SET_FEATURE:
        // Enabling wakeup needs a root hub that is capable of it and stalls otherwise; disabling
        // it above has no such condition.
        if (device_can_wakeup(&rh->dev) && wValue == USB_DEVICE_REMOTE_WAKEUP)
            rh->dev.power.should_wakeup = true;
        else
            goto stall;
        break;
    case DeviceRequest | USB_REQ_GET_CONFIGURATION:
        tbuf[0] = 1;
        len = 1;
        // The next label only ends the switch, so the read keeps len at 1, while the matching set
        // request succeeds with len 0.
        fallthrough;
    case DeviceOutRequest | USB_REQ_SET_CONFIGURATION:
        break;
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        switch (wValue & 0xff00) {
        case USB_DT_DEVICE << 8:
            switch (hcd->speed) {
            case HCD_USB32:
            case HCD_USB31:
                bufp = usb31_rh_dev_descriptor;
                break;
            case HCD_USB3:
                bufp = usb3_rh_dev_descriptor;
                break;
            case HCD_USB2:
                bufp = usb2_rh_dev_descriptor;
                break;
            case HCD_USB11:
                bufp = usb11_rh_dev_descriptor;
                break;
            default:
                goto stall;
            }
            len = 18;
            if (hcd->has_tt)
                patch_protocol = 1;
            break;
        case USB_DT_CONFIG << 8:
            switch (hcd->speed) {
            case HCD_USB32:
            case HCD_USB31:
            case HCD_USB3:
                bufp = ss_rh_config_descriptor;
                len = sizeof(ss_rh_config_descriptor);
                break;
            case HCD_USB2:
                bufp = hs_rh_config_descriptor;
                len = sizeof(hs_rh_config_descriptor);
                break;
            case HCD_USB11:
                bufp = fs_rh_config_descriptor;
                len = sizeof(fs_rh_config_descriptor);
                break;
            default:
                goto stall;
            }
            if (device_can_wakeup(&rh->dev))
                patch_wakeup = 1;
            break;
        case USB_DT_STRING << 8:
            // Ids above 3 stall. For the others the text is already in the URB's buffer, so len
            // stays 0 and the copy after the switch is skipped.
            if ((wValue & 0xff) < 4)
                u->actual_length = rh_string(wValue & 0xff, hcd, ubuf, wLength);
            else
                goto stall;
            break;
        case USB_DT_BOS << 8:
            // The BOS descriptor is the controller driver's to supply, so the request is passed on
            // to hub_control.
            goto nongeneric;
        default:
            goto stall;
        }
        break;
    case DeviceRequest | USB_REQ_GET_INTERFACE:
        tbuf[0] = 0;
        len = 1;
        fallthrough;
    case DeviceOutRequest | USB_REQ_SET_INTERFACE:
        break;
    case DeviceOutRequest | USB_REQ_SET_ADDRESS:
        break;
    case EndpointRequest | USB_REQ_GET_STATUS:
        tbuf[0] = 0;
        tbuf[1] = 0;
        len = 2;
        fallthrough;
    case EndpointOutRequest | USB_REQ_CLEAR_FEATURE:
    case EndpointOutRequest | USB_REQ_SET_FEATURE:
        break;
    default:
    nongeneric:
        // Sets the length expected of the driver's answer; other requests keep len 0. A positive
        // return from hub_control replaces it, which is how an answer of variable size is
        // reported: for a BOS read len starts at 0, and a return of 22 makes it 22. A return of 0
        // keeps the length set here.
        switch (typeReq) {
        case GetHubStatus:
            len = 4;
            break;
        case GetPortStatus:
            // A nonzero wValue asks for the extended port status, which is four bytes longer.
            len = wValue ? 8 : 4;
            break;
        case GetHubDescriptor:
            len = 15;
            break;
        case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
            len = 0;
            break;
        }
        if (!hcd->driver->hub_control) {
            status = -EPIPE;
            break;
        }
        status = hcd->driver->hub_control(hcd, typeReq, wValue, wIndex, reinterpret_cast<char *>(tbuf), wLength);
        if (status > 0) {
            len = unsigned(status);
            status = 0;
        }
        break;
    stall:
        status = -EPIPE;
        break;
    }

    if (status < 0) {
        len = 0;
    } else if (len) {
        // A short read is normal: a 9-byte buffer gets the first 9 of the 25 bytes of a
        // configuration answer, and actual_length says 9.
        if (u->transfer_buffer_length < len)
            len = u->transfer_buffer_length;
        u->actual_length = len;
        memcpy(ubuf, bufp, len);
        // Both patches touch the copy, and only when the cut answer reaches the byte in question.
        // bmAttributes sits at offset 7, so at least 8 bytes must have been copied; otherwise the
        // write would land beyond the answer.
        if (patch_wakeup && len > __builtin_offsetof(usb_config_descriptor, bmAttributes))
            reinterpret_cast<usb_config_descriptor *>(ubuf)->bmAttributes |= USB_CONFIG_ATT_WAKEUP;
        if (patch_protocol && len > __builtin_offsetof(usb_device_descriptor, bDeviceProtocol))
            reinterpret_cast<usb_device_descriptor *>(ubuf)->bDeviceProtocol = 1; // single TT
    }
    kfree(tbuf);

error: {
    unsigned long flags;
    // usb_hcd_giveback_urb puts root-hub URBs on a bottom-half list instead of calling their
    // completion here, so a handler that submits again does not run into this lock.
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    usb_hcd_unlink_urb_from_ep(hcd, u);
    usb_hcd_giveback_urb(hcd, u, status);
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}
    return 0;
}

// The next multiple of a quarter second.
static unsigned long rh_next_poll() { return (jiffies / (HZ / 4) + 1) * (HZ / 4); }

// Asks the driver for the hub's change bitmap and completes the waiting status URB with it. If no
// URB waits, the change is remembered in HCD_FLAG_POLL_PENDING, and rh_queue_status starts another
// poll at once when the next URB arrives. It runs from the timer and, after root-hub registration,
// from usb_add_hcd.
void usb_hcd_poll_rh_status(usb_hcd *hcd)
{
    // hcd_stop clears rh_pollable first, which turns later calls away before they reach the
    // driver.
    if (!hcd->rh_pollable)
        return;
    if (!hcd->uses_new_polling && !hcd->status_urb)
        return;

    // The driver is not told this size, so its bitmap must fit in six bytes.
    char buffer[6];
    int length = hcd->driver->hub_status_data(hcd, buffer);
    if (length > 0) {
        unsigned long flags;
        spin_lock_irqsave(&hcd_root_hub_lock, flags);
        // Read under the lock, because a dequeue may have taken the URB away while the driver was
        // being asked.
        urb *u = hcd->status_urb;
        if (u) {
            clear_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
            // Cleared before the giveback, so status_urb does not point to a finished URB and the
            // completion handler can queue the next one.
            hcd->status_urb = nullptr;
            int status = 0;
            // A buffer of 1 byte facing 2 bytes of status gets the first byte and -EOVERFLOW.
            if (u->transfer_buffer_length < unsigned(length)) {
                status = -EOVERFLOW;
                length = int(u->transfer_buffer_length);
            }
            u->actual_length = unsigned(length);
            memcpy(u->transfer_buffer, buffer, unsigned(length));
            usb_hcd_unlink_urb_from_ep(hcd, u);
            usb_hcd_giveback_urb(hcd, u, status);
        } else {
            length = 0;
            set_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
        }
        spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    }

    // With new polling, HCD_FLAG_POLL_RH decides whether the timer goes on. In the old scheme it
    // is re-armed only while a URB waits and there was nothing to report; the next submission
    // starts it again otherwise. Polls fall on quarter seconds: at 1000 ticks a second, jiffies
    // 1000 and 1100 both give 1250.
    if (hcd->uses_new_polling ? hcd_flag(hcd, HCD_FLAG_POLL_RH) : (length == 0 && hcd->status_urb))
        mod_timer(&hcd->rh_timer, rh_next_poll());
}

static void rh_timer_func(timer_list *t) { usb_hcd_poll_rh_status(container_of(t, usb_hcd, rh_timer)); }

static int rh_queue_status(usb_hcd *hcd, urb *u)
{
    unsigned long flags;
    // One bit for the hub and one for each port: 7 ports fit in 1 byte, 8 ports need 2.
    unsigned len = 1 + unsigned(u->dev->maxchild) / 8;
    int retval;

    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    // Only one status URB can wait at a time; a second one, or one whose buffer cannot hold the
    // bitmap, is refused.
    if (hcd->status_urb || u->transfer_buffer_length < len) {
        retval = -EINVAL;
        goto done;
    }
    retval = usb_hcd_link_urb_to_ep(hcd, u);
    if (retval)
        goto done;
    hcd->status_urb = u;
    u->hcpriv = hcd;
    // The old scheme starts the timer for each URB. With new polling it is needed here only when a
    // change was seen while no URB waited, and it then fires at once.
    if (!hcd->uses_new_polling)
        mod_timer(&hcd->rh_timer, rh_next_poll());
    else if (hcd_flag(hcd, HCD_FLAG_POLL_PENDING))
        mod_timer(&hcd->rh_timer, jiffies);
done:
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    return retval;
}

// An interrupt URB stays queued until a poll finds a change, while a control URB has already been
// answered and handed to giveback when this returns. The root hub has no other endpoint types.
int rh_urb_enqueue(usb_hcd *hcd, urb *u)
{
    if (usb_endpoint_xfer_int(&u->ep->desc))
        return rh_queue_status(hcd, u);
    if (usb_endpoint_xfer_control(&u->ep->desc))
        return rh_call_control(hcd, u);
    return -EINVAL;
}

int usb_rh_urb_dequeue(usb_hcd *hcd, urb *u, int status)
{
    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    // Checked under the root-hub lock, so that a poll cannot give the same URB back between the
    // check and the giveback below.
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (rc)
        goto done;
    if (usb_endpoint_num(&u->ep->desc) == 0) {
        // Control URBs are answered synchronously: nothing to cancel.
    } else if (u == hcd->status_urb) {
        // The timer handler may be spinning on the lock held here, so waiting for it would
        // deadlock. A handler that is already running finds status_urb null once it gets the lock.
        if (!hcd->uses_new_polling)
            timer_delete(&hcd->rh_timer);
        hcd->status_urb = nullptr;
        usb_hcd_unlink_urb_from_ep(hcd, u);
        usb_hcd_giveback_urb(hcd, u, status);
    }
done:
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    return rc;
}

// ---- Endpoint queues -------------------------------------------------------------------------

int usb_hcd_link_urb_to_ep(usb_hcd *hcd, urb *u)
{
    unsigned long flags;
    int rc = 0;
    spin_lock_irqsave(&hcd_urb_list_lock, flags);
    // The first test that fails names the error, and the URB is then left off the queue. Drivers
    // and the root-hub code have to link a URB successfully before they may give it back.
    if (atomic_read(&u->reject)) {
        rc = -EPERM;
    } else if (!u->ep->enabled) {
        rc = -ENOENT;
    } else if (!u->dev->can_submit) {
        rc = -EHOSTUNREACH;
    } else if (!hcd_flag(hcd, HCD_FLAG_RH_RUNNING)) {
        rc = -ESHUTDOWN;
    } else {
        // Zero means that no unlink was asked for. A resubmitted URB must lose its old reason, or
        // usb_hcd_check_unlink_urb would answer -EBUSY and the old status would be reported again.
        u->unlinked = 0;
        list_add_tail(&u->urb_list, &u->ep->urb_list);
    }
    spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
    return rc;
}

// Records the first unlink reason: -EIDRM if the URB is not on its endpoint's queue, -EBUSY if a
// reason is already set. It takes no lock itself, so the caller must hold the one under which it
// gives URBs back, as usb_rh_urb_dequeue does. The status must be nonzero, since zero reads as not
// unlinked.
int usb_hcd_check_unlink_urb(usb_hcd *, urb *u, int status)
{
    // The URB must be on its endpoint's queue.
    bool found = false;
    for (list_head *tmp : list_nodes(&u->ep->urb_list))
        if (tmp == &u->urb_list) {
            found = true;
            break;
        }
    if (!found)
        return -EIDRM;
    if (u->unlinked)
        return -EBUSY;
    u->unlinked = status;
    return 0;
}

void usb_hcd_unlink_urb_from_ep(usb_hcd *, urb *u)
{
    unsigned long flags;
    spin_lock_irqsave(&hcd_urb_list_lock, flags);
    // The node is left pointing to itself, so the URB is no longer found on the queue and the same
    // node can go on a bottom-half list.
    list_del_init(&u->urb_list);
    spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
}

// ---- Submission, unlinking and giveback ------------------------------------------------------

static int map_urb(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
    // A driver hook replaces the common mapping. unmap_urb chooses separately on its own hook, so
    // a driver that supplies one of them must make sure that the other side fits.
    if (hcd->driver->map_urb_for_dma)
        return hcd->driver->map_urb_for_dma(hcd, u, mem_flags);
    return usb_hcd_map_urb_for_dma(hcd, u, mem_flags);
}

static void unmap_urb(usb_hcd *hcd, urb *u)
{
    if (hcd->driver->unmap_urb_for_dma)
        hcd->driver->unmap_urb_for_dma(hcd, u);
    else
        usb_hcd_unmap_urb_for_dma(hcd, u);
}

// Passes a URB to the root-hub emulation or to the driver. The reference and the counts are taken
// first, because the URB may complete before the enqueue returns. On success the giveback drops
// the reference and use_count; on failure both are dropped here. urbnum counts submissions and is
// lowered only for a failed one.
int usb_hcd_submit_urb(urb *u, gfp_t mem_flags)
{
    usb_hcd *hcd = bus_to_hcd(u->dev->bus);
    int status;

    usb_get_urb(u);
    atomic_inc(&u->use_count);
    atomic_inc(&u->dev->urbnum);
    usbmon_urb_submit(&hcd->self, u);

    // A device without a parent is the root hub, which is emulated in software, so its URBs skip
    // the DMA mapping and the driver's queue.
    if (!u->dev->parent) {
        status = rh_urb_enqueue(hcd, u);
    } else {
        status = map_urb(hcd, u, mem_flags);
        if (!status) {
            status = hcd->driver->urb_enqueue(hcd, u, mem_flags);
            if (status)
                unmap_urb(hcd, u);
        }
    }

    if (status) {
        usbmon_urb_submit_error(&hcd->self, u, status);
        // A failed submission leaves the URB as if it had not been queued, so the caller may
        // submit it again.
        u->hcpriv = nullptr;
        INIT_LIST_HEAD(&u->urb_list);
        atomic_dec(&u->use_count);
        // Makes the lowered use_count visible before reject is read. A waiter that raises reject
        // and then tests use_count either sees the drop or is woken.
        smp_mb();
        atomic_dec(&u->dev->urbnum);
        if (atomic_read(&u->reject))
            wake_up(&usb_kill_urb_queue);
        usb_free_urb(u);
    }
    return status;
}

// Starts a cancellation and reports -EINPROGRESS if that worked; the URB itself comes back through
// its completion handler with the given status, possibly after this returns. Other errors come
// from the dequeue, such as -EBUSY for a URB that is already being unlinked.
int usb_hcd_unlink_urb(urb *u, int status)
{
    unsigned long flags;
    spin_lock_irqsave(&hcd_urb_unlink_lock, flags);
    // A count of zero or less means that the URB is not submitted. While it is above zero, a
    // device reference can be taken under the lock, which keeps the device in place for the
    // dequeue even if the URB completes meanwhile.
    if (atomic_read(&u->use_count) <= 0) {
        spin_unlock_irqrestore(&hcd_urb_unlink_lock, flags);
        return -EIDRM;
    }
    usb_device *udev = usb_get_dev(u->dev);
    spin_unlock_irqrestore(&hcd_urb_unlink_lock, flags);

    usb_hcd *hcd = bus_to_hcd(u->dev->bus);
    int retval;
    if (!u->dev->parent)
        retval = usb_rh_urb_dequeue(hcd, u, status);
    else
        retval = hcd->driver->urb_dequeue(hcd, u, status);
    if (retval == 0)
        retval = -EINPROGRESS;
    usb_put_dev(udev);
    return retval;
}

static void __usb_hcd_giveback_urb(urb *u)
{
    usb_hcd *hcd = bus_to_hcd(u->dev->bus);
    usb_anchor *anchor = u->anchor;
    // usb_hcd_giveback_urb has stored the final status in unlinked, unless an earlier unlink had
    // put its reason there.
    int status = u->unlinked;

    u->hcpriv = nullptr;
    // A short transfer counts as an error only on request and only if nothing else went wrong: 10
    // of 64 bytes with URB_SHORT_NOT_OK give -EREMOTEIO, and without the flag 0.
    if ((u->transfer_flags & URB_SHORT_NOT_OK) && u->actual_length < u->transfer_buffer_length && !status)
        status = -EREMOTEIO;

    // Unmapping comes before the handler, which may read the received data from the buffer.
    unmap_urb(hcd, u);
    usbmon_urb_complete(&hcd->self, u, status);
    // The URB leaves its anchor before the handler runs, so those waiting for the anchor to empty
    // are held back until complete has returned. The pointer was saved at the top because the URB
    // no longer leads to this anchor after the next call.
    usb_anchor_suspend_wakeups(anchor);
    usb_unanchor_urb(u);

    u->status = status;
    u->complete(u);

    usb_anchor_resume_wakeups(anchor);
    // use_count falls only after complete has returned, so a count of zero also means that the
    // handler is done. If the handler submitted the URB again, the count stays above zero.
    atomic_dec(&u->use_count);
    smp_mb();
    if (atomic_read(&u->reject))
        wake_up(&usb_kill_urb_queue);
    // Drops the reference taken at submission; the URB may be gone afterwards.
    usb_free_urb(u);
}

static void usb_giveback_urb_bh(work_item *work)
{
    giveback_urb_bh *bh = container_of(work, giveback_urb_bh, bh);
    list_head local_list;
    unsigned long flags;

    // The whole list is taken in one step, so that the handlers run without the lock and may
    // submit or give back further URBs.
    spin_lock_irqsave(&bh->lock, flags);
    bh->running = true;
    list_replace_init(&bh->head, &local_list);
    spin_unlock_irqrestore(&bh->lock, flags);

    while (!list_empty(&local_list)) {
        urb *u = list_entry(local_list.next, &urb::urb_list);
        // Unhooked before the giveback, because the URB may be queued again or freed in there.
        list_del_init(&u->urb_list);
        bh->completing_ep = u->ep;
        __usb_hcd_giveback_urb(u);
        bh->completing_ep = nullptr;
    }

    // URBs that came meanwhile wait for the next run.
    spin_lock_irqsave(&bh->lock, flags);
    // While running is set, usb_hcd_giveback_urb only adds to the list. This test must therefore
    // queue the work again, in the same locked section that clears running, or those URBs would
    // wait until some later giveback.
    if (!list_empty(&bh->head))
        queue_work(bh->high_prio ? system_bh_highpri_wq : system_bh_wq, &bh->bh);
    bh->running = false;
    spin_unlock_irqrestore(&bh->lock, flags);
}

void usb_hcd_giveback_urb(usb_hcd *hcd, urb *u, int status)
{
    // A recorded unlink reason wins over the driver's status: a URB unlinked with -ESHUTDOWN that
    // finishes with 0 still reports -ESHUTDOWN.
    if (!u->unlinked)
        u->unlinked = status;

    // Root-hub URBs take the bottom half even if the driver did not set HCD_BH, since they are
    // given back with hcd_root_hub_lock held.
    if (!(hcd->driver->flags & HCD_BH) && u->dev->parent) {
        __usb_hcd_giveback_urb(u);
        return;
    }

    // Isochronous and interrupt URBs go to the high-priority list, so bulk and control completions
    // do not delay them.
    giveback_urb_bh *bh = (usb_pipeisoc(u->pipe) || usb_pipeint(u->pipe)) ? &hcd->high_prio_bh : &hcd->low_prio_bh;
    unsigned long flags;
    spin_lock_irqsave(&bh->lock, flags);
    list_add_tail(&u->urb_list, &bh->head);
    // Sampled under the lock together with the add: if the bottom half was running, its closing
    // test is sure to see this URB.
    bool running = bh->running;
    spin_unlock_irqrestore(&bh->lock, flags);
    if (!running)
        queue_work(bh->high_prio ? system_bh_highpri_wq : system_bh_wq, &bh->bh);
}

static void init_giveback_urb_bh(giveback_urb_bh *bh, bool high_prio)
{
    spin_lock_init(&bh->lock);
    INIT_LIST_HEAD(&bh->head);
    INIT_WORK(&bh->bh, usb_giveback_urb_bh);
    bh->running = false;
    bh->high_prio = high_prio;
    bh->completing_ep = nullptr;
}

void usb_api_blocking_completion(urb *u)
{
    auto *ctx = static_cast<usb_api_context *>(u->context);
    // The status has to be in place before complete, since the waiter may then return at once and
    // take its context with it.
    ctx->status = u->status;
    complete(&ctx->done);
}

// ---- Endpoints -------------------------------------------------------------------------------

void usb_hcd_flush_endpoint(usb_device *udev, usb_host_endpoint *ep)
{
    if (!ep)
        return;
    unsigned long flags;

// The lock is dropped for each unlink, because an unlink may give the URB back and that takes this
// lock to dequeue it. The queue may have changed by then, so the scan starts again from the end
// and passes over URBs already marked unlinked.
rescan:
    spin_lock_irqsave(&hcd_urb_list_lock, flags);
    {
        for (urb *u : list_entries_reverse(&ep->urb_list, &urb::urb_list)) {
            if (u->unlinked)
                continue;
            // This reference keeps the URB valid after the lock is released, even if it completes
            // right away.
            usb_get_urb(u);
            spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
            usb_hcd_unlink_urb(u, -ESHUTDOWN);
            usb_free_urb(u);
            goto rescan;
        }
    }
    spin_unlock_irqrestore(&hcd_urb_list_lock, flags);

    // Wait until every URB has left the queue.
    for (;;) {
        urb *u = nullptr;
        spin_lock_irqsave(&hcd_urb_list_lock, flags);
        if (!list_empty(&ep->urb_list))
            u = usb_get_urb(list_entry(ep->urb_list.prev, &urb::urb_list));
        spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
        if (!u)
            break;
        // usb_kill_urb sleeps until the URB is finished, so it is called without the spinlock and
        // with a reference of its own.
        usb_kill_urb(u);
        usb_free_urb(u);
    }
}

void usb_hcd_disable_endpoint(usb_device *udev, usb_host_endpoint *ep)
{
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->endpoint_disable)
        hcd->driver->endpoint_disable(hcd, ep);
}

void usb_hcd_reset_endpoint(usb_device *udev, usb_host_endpoint *ep)
{
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->endpoint_reset) {
        hcd->driver->endpoint_reset(hcd, ep);
        return;
    }
    // Without a driver hook only the software data toggle is reset. A control endpoint works in
    // both directions, so both of its toggles are cleared.
    int epnum = usb_endpoint_num(&ep->desc);
    int is_out = usb_endpoint_dir_out(&ep->desc);
    int is_control = usb_endpoint_xfer_control(&ep->desc);
    usb_settoggle(udev, unsigned(epnum), unsigned(is_out), 0);
    if (is_control)
        usb_settoggle(udev, unsigned(epnum), unsigned(!is_out), 0);
}

// Taking and releasing the lock waits for an usb_hcd_unlink_urb that is between its use_count test
// and its device reference. Once this returns, such a caller holds its reference, and the device
// can be let go.
void usb_hcd_synchronize_unlinks(usb_device *)
{
    unsigned long flags;
    spin_lock_irqsave(&hcd_urb_unlink_lock, flags);
    spin_unlock_irqrestore(&hcd_urb_unlink_lock, flags);
}

// Works in three ways. Without new_config and cur_alt it drops all endpoints but 0 and ignores
// errors, as unconfiguring must go through. With new_config it drops the current endpoints and
// adds those of the new interfaces. With cur_alt and new_alt it swaps the endpoints of one
// interface. check_bandwidth then judges the sum of the changes, and a negative result from a step
// sends them to reset_bandwidth.
int usb_hcd_alloc_bandwidth(usb_device *udev, usb_host_config *new_config, usb_host_interface *cur_alt,
                            usb_host_interface *new_alt)
{
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    const hc_driver *drv = hcd->driver;
    if (!drv->check_bandwidth)
        return 0;

    int ret = 0;
    if (!new_config && !cur_alt) {
        // Endpoint 0 is left out here and below, because it stays in use with or without a
        // configuration.
        for (int i = 1; i < 16; i++) {
            if (udev->ep_out[i])
                drv->drop_endpoint(hcd, udev, udev->ep_out[i]);
            if (udev->ep_in[i])
                drv->drop_endpoint(hcd, udev, udev->ep_in[i]);
        }
        drv->check_bandwidth(hcd, udev);
        return 0;
    }
    if (new_config) {
        for (int i = 1; i < 16; i++) {
            if (udev->ep_out[i] && (ret = drv->drop_endpoint(hcd, udev, udev->ep_out[i])) < 0)
                goto reset;
            if (udev->ep_in[i] && (ret = drv->drop_endpoint(hcd, udev, udev->ep_in[i])) < 0)
                goto reset;
        }
        for (int i = 0; i < new_config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
            usb_interface_cache *cache = new_config->intf_cache[i];
            if (!cache)
                continue;
            usb_host_interface *first = &cache->altsetting[0];
            // An interface starts in alternate setting 0, which need not be first in the array; if
            // there is no setting 0, the first entry stands in.
            usb_host_interface *alt = usb_find_alt_setting(new_config, first->desc.bInterfaceNumber, 0);
            if (!alt)
                alt = first;
            for (int j = 0; j < alt->desc.bNumEndpoints; j++)
                if ((ret = drv->add_endpoint(hcd, udev, &alt->endpoint[j])) < 0)
                    goto reset;
        }
    }
    if (cur_alt && new_alt) {
        usb_interface *iface = usb_ifnum_to_if(udev, cur_alt->desc.bInterfaceNumber);
        if (!iface)
            return -EINVAL;
        for (int i = 0; i < cur_alt->desc.bNumEndpoints; i++)
            if ((ret = drv->drop_endpoint(hcd, udev, &cur_alt->endpoint[i])) < 0)
                goto reset;
        for (int i = 0; i < new_alt->desc.bNumEndpoints; i++)
            if ((ret = drv->add_endpoint(hcd, udev, &new_alt->endpoint[i])) < 0)
                goto reset;
    }
    ret = drv->check_bandwidth(hcd, udev);
reset:
    if (ret < 0)
        drv->reset_bandwidth(hcd, udev);
    return ret;
}

int usb_hcd_get_frame_number(usb_device *udev)
{
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    if (!hcd_flag(hcd, HCD_FLAG_RH_RUNNING))
        return -ESHUTDOWN;
    return hcd->driver->get_frame_number(hcd);
}

int usb_hcd_find_raw_port_number(usb_hcd *hcd, int port1)
{
    if (!hcd->driver->find_raw_port_number)
        return port1;
    return hcd->driver->find_raw_port_number(hcd, port1);
}

// The endpoints are checked before the driver is called, so a bad one leaves the others unchanged.
// The driver's return value is the number of streams and may differ from num_streams; it is stored
// in each endpoint, where a nonzero value also blocks a second allocation.
int usb_alloc_streams(usb_interface *interface, usb_host_endpoint **eps, unsigned num_eps, unsigned num_streams,
                      gfp_t mem_flags)
{
    usb_device *dev = interface_to_usbdev(interface);
    usb_hcd *hcd = bus_to_hcd(dev->bus);
    if (!hcd->driver->alloc_streams || !hcd->driver->free_streams)
        return -EINVAL;
    if (dev->speed < USB_SPEED_SUPER)
        return -EINVAL;
    if (dev->state < USB_STATE_CONFIGURED)
        return -ENODEV;
    for (unsigned i = 0; i < num_eps; i++) {
        if (!usb_endpoint_xfer_bulk(&eps[i]->desc))
            return -EINVAL;
        if (eps[i]->streams)
            return -EINVAL;
    }
    int ret = hcd->driver->alloc_streams(hcd, dev, eps, num_eps, num_streams, mem_flags);
    if (ret < 0)
        return ret;
    for (unsigned i = 0; i < num_eps; i++)
        eps[i]->streams = ret;
    return ret;
}

int usb_free_streams(usb_interface *interface, usb_host_endpoint **eps, unsigned num_eps, gfp_t mem_flags)
{
    usb_device *dev = interface_to_usbdev(interface);
    usb_hcd *hcd = bus_to_hcd(dev->bus);
    if (dev->speed < USB_SPEED_SUPER || !hcd->driver->free_streams)
        return -EINVAL;
    // One endpoint without streams rejects the call for all. The counts are reset only after the
    // driver succeeded, so after a failed free the endpoints still count as having streams.
    for (unsigned i = 0; i < num_eps; i++)
        if (!eps[i] || !eps[i]->streams)
            return -EINVAL;
    int ret = hcd->driver->free_streams(hcd, dev, eps, num_eps, mem_flags);
    if (ret < 0)
        return ret;
    for (unsigned i = 0; i < num_eps; i++)
        eps[i]->streams = 0;
    return ret;
}

long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount)
{
    // Payload bits with room for bit stuffing, one extra bit for every six. For a full-speed bulk
    // transfer of 64 bytes b is 3584 / 6 = 597, and the result is 8354 * 6001 / 1000 + 10107 =
    // 60239. The divisions round down, and an unlisted speed gives -1.
    long b = 7L * 8 * bytecount / 6;
    long tmp;
    switch (speed) {
    case USB_SPEED_LOW:
        if (is_input)
            return 67667L * (31L + 10L * b) / 1000L + 65726L;
        return 66700L * (31L + 10L * b) / 1000L + 65773L;
    case USB_SPEED_FULL:
        tmp = 8354L * (31L + 10L * b) / 1000L;
        if (isoc)
            return tmp + (is_input ? 8268L : 7265L);
        return tmp + 10107L;
    case USB_SPEED_HIGH:
        if (isoc)
            return (38L * 8L * 2083L + 2083L * (3L + b)) / 1000L + 5L;
        return (55L * 8L * 2083L + 2083L * (3L + b)) / 1000L + 5L;
    default:
        return -1;
    }
}

// Bit portnum stands for the port, so 3 sets 0x8. Both functions are plain read-modify-write
// updates, so calls for one bus must not overlap.
void usb_hcd_start_port_resume(usb_bus *bus, int portnum) { bus->resuming_ports |= 1u << portnum; }
void usb_hcd_end_port_resume(usb_bus *bus, int portnum) { bus->resuming_ports &= ~(1u << portnum); }

// ---- Controller instances --------------------------------------------------------------------

static void usb_bus_init(usb_bus *bus)
{
    memset(bus->devmap, 0, sizeof(bus->devmap));
    bus->devnum_next = 1;
    bus->root_hub = nullptr;
    // Not a valid number; usb_register_bus assigns the real one.
    bus->busnum = -1;
    bus->bandwidth_allocated = 0;
    bus->bandwidth_int_reqs = 0;
    bus->bandwidth_isoc_reqs = 0;
    mutex_init(&bus->devnum_next_mutex);
}

static void hcd_died_work(work_item *work);

usb_hcd *__usb_create_hcd(const hc_driver *driver, device *sysdev, device *dev, const char *bus_name,
                          usb_hcd *primary_hcd)
{
    // The driver's private area follows the structure in the same zeroed block, so one kfree
    // releases both.
    usb_hcd *hcd = static_cast<usb_hcd *>(kzalloc(sizeof(*hcd) + driver->hcd_priv_size, GFP_KERNEL));
    if (!hcd)
        return nullptr;
    // A primary or lone controller creates the two mutexes. A secondary borrows them, so both
    // halves of one controller serialize on the same locks; usb_put_hcd decides which half frees
    // them.
    if (!primary_hcd) {
        hcd->address0_mutex = static_cast<mutex *>(kmalloc(sizeof(mutex), GFP_KERNEL));
        hcd->bandwidth_mutex = static_cast<mutex *>(kmalloc(sizeof(mutex), GFP_KERNEL));
        if (!hcd->address0_mutex || !hcd->bandwidth_mutex) {
            // Either pointer may be null here, which kfree accepts.
            kfree(hcd->address0_mutex);
            kfree(hcd->bandwidth_mutex);
            kfree(hcd);
            return nullptr;
        }
        mutex_init(hcd->address0_mutex);
        mutex_init(hcd->bandwidth_mutex);
        dev_set_drvdata(dev, hcd);
    } else {
        // The links on both sides change together under this mutex, which usb_put_hcd also holds
        // when it takes them apart.
        mutex_lock(&usb_port_peer_mutex);
        hcd->address0_mutex = primary_hcd->address0_mutex;
        hcd->bandwidth_mutex = primary_hcd->bandwidth_mutex;
        hcd->primary_hcd = primary_hcd;
        primary_hcd->primary_hcd = primary_hcd;
        hcd->shared_hcd = primary_hcd;
        primary_hcd->shared_hcd = hcd;
        mutex_unlock(&usb_port_peer_mutex);
    }

    refcount_set(&hcd->kref, 1);
    usb_bus_init(&hcd->self);
    hcd->self.controller = dev;
    hcd->self.sysdev = sysdev;
    hcd->self.bus_name = bus_name;
    timer_setup(&hcd->rh_timer, rh_timer_func, 0);
    INIT_WORK(&hcd->died_work, hcd_died_work);
    hcd->driver = driver;
    // The masked bits give the USB generation, which later selects the root hub's speed and
    // descriptors.
    hcd->speed = driver->flags & HCD_MASK;
    hcd->product_desc = driver->product_desc ? driver->product_desc : "USB Host Controller";
    return hcd;
}

usb_hcd *usb_create_hcd(const hc_driver *driver, device *dev, const char *bus_name)
{
    return __usb_create_hcd(driver, dev, dev, bus_name, nullptr);
}

usb_hcd *usb_create_shared_hcd(const hc_driver *driver, device *dev, const char *bus_name, usb_hcd *primary_hcd)
{
    return __usb_create_hcd(driver, dev, dev, bus_name, primary_hcd);
}

usb_hcd *usb_get_hcd(usb_hcd *hcd)
{
    if (hcd)
        refcount_inc(&hcd->kref);
    return hcd;
}

// Only the last put does anything. In a pair, the half that goes first just unlinks itself and
// leaves the mutexes to its peer. The peer then has no shared_hcd, so its own last put frees them,
// and with primary_hcd cleared it counts as primary from then on.
void usb_put_hcd(usb_hcd *hcd)
{
    if (!hcd || !refcount_dec_and_test(&hcd->kref))
        return;
    mutex_lock(&usb_port_peer_mutex);
    if (hcd->shared_hcd) {
        usb_hcd *peer = hcd->shared_hcd;
        peer->shared_hcd = nullptr;
        peer->primary_hcd = nullptr;
    } else {
        kfree(hcd->address0_mutex);
        kfree(hcd->bandwidth_mutex);
    }
    mutex_unlock(&usb_port_peer_mutex);
    kfree(hcd);
}

bool usb_hcd_is_primary_hcd(usb_hcd *hcd)
{
    // A lone controller has no primary_hcd at all; in a pair the primary's pointer leads to
    // itself.
    return !hcd->primary_hcd || hcd->primary_hcd == hcd;
}

// ---- Registration ----------------------------------------------------------------------------

static int usb_register_bus(usb_bus *bus)
{
    mutex_lock(&usb_bus_idr_lock);
    // The upper bound is exclusive, so numbers run from 1 to 63. A failure of any kind, including
    // lack of memory, is reported as -E2BIG.
    int busnum = idr_alloc(&usb_bus_idr, bus, 1, USB_MAXBUS, GFP_KERNEL);
    if (busnum < 0) {
        pr_err("%s: failed to get bus number\n", "usbcore");
        mutex_unlock(&usb_bus_idr_lock);
        return -E2BIG;
    }
    bus->busnum = busnum;
    mutex_unlock(&usb_bus_idr_lock);

    usb_notify_add_bus(bus);
    dev_info(bus->controller, "new USB bus registered, assigned bus number %d\n", bus->busnum);
    return 0;
}

static void usb_deregister_bus(usb_bus *bus)
{
    dev_info(bus->controller, "USB bus %d deregistered\n", bus->busnum);
    mutex_lock(&usb_bus_idr_lock);
    idr_remove(&usb_bus_idr, unsigned(bus->busnum));
    mutex_unlock(&usb_bus_idr_lock);
    usb_notify_remove_bus(bus);
}

static int register_root_hub(usb_hcd *hcd)
{
    device *parent_dev = hcd->self.controller;
    usb_device *usb_dev = hcd->self.root_hub;

    // The root hub needs no address handshake: it takes address 1 directly, marks it used, and the
    // search for other devices starts at 2.
    usb_dev->devnum = 1;
    usb_dev->bus->devnum_next = 2;
    set_bit(1, usb_dev->bus->devmap);
    usb_set_device_state(usb_dev, USB_STATE_ADDRESS);

    mutex_lock(&usb_bus_idr_lock);
    // A packet size has to be in place before the descriptor can be read through endpoint 0.
    usb_dev->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
    int retval;
    usb_device_descriptor *descr = usb_get_device_descriptor(usb_dev);
    if (IS_ERR(descr)) {
        retval = int(PTR_ERR(descr));
        mutex_unlock(&usb_bus_idr_lock);
        dev_dbg(parent_dev, "can't read %s device descriptor %d\n", dev_name(&usb_dev->dev), retval);
        return retval;
    }
    usb_dev->descriptor = *descr;
    kfree(descr);

    retval = usb_new_device(usb_dev);
    if (retval) {
        dev_err(parent_dev, "can't register root hub for %s, %d\n", dev_name(&usb_dev->dev), retval);
    } else {
        unsigned long flags;
        spin_lock_irqsave(&hcd_root_hub_lock, flags);
        // Set under the lock, so a usb_hc_died that comes later finds the hub and marks it. A
        // controller that died earlier had no registered hub to mark, so the test below repeats
        // the death handling. It runs after the unlock because usb_hc_died takes the same lock.
        hcd->rh_registered = 1;
        spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
        if (hcd_flag(hcd, HCD_FLAG_DEAD))
            usb_hc_died(hcd);
    }
    mutex_unlock(&usb_bus_idr_lock);
    return retval;
}

static void hcd_stop(usb_hcd *hcd)
{
    // Polling is shut off before the driver stops: rh_pollable turns new calls away, the cleared
    // flag ends the re-arming, and the synchronous delete waits for a handler that is still
    // running.
    hcd->rh_pollable = 0;
    clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    timer_delete_sync(&hcd->rh_timer);
    hcd->driver->stop(hcd);
    hcd->state = HC_STATE_HALT;
    // The driver may have re-armed the timer while stopping.
    clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    timer_delete_sync(&hcd->rh_timer);
}

irqreturn_t usb_hcd_irq(int, void *__hcd)
{
    usb_hcd *hcd = static_cast<usb_hcd *>(__hcd);
    // A dead or inaccessible controller must not have its registers touched. IRQ_NONE leaves the
    // interrupt to other devices on a shared line.
    if (hcd_flag(hcd, HCD_FLAG_DEAD) || !hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE))
        return IRQ_NONE;
    if (hcd->driver->irq(hcd) == IRQ_NONE)
        return IRQ_NONE;
    return IRQ_HANDLED;
}

static int usb_hcd_request_irqs(usb_hcd *hcd, unsigned irqnum, unsigned long irqflags)
{
    if (hcd->driver->irq) {
        // The text lives in hcd because the interrupt core keeps the pointer while the line is in
        // use. It contains the bus number, as in "name:usb3" for bus 3, so the bus has to be
        // registered first.
        snprintf(hcd->irq_descr, sizeof(hcd->irq_descr), "%s:usb%d", hcd->driver->description, hcd->self.busnum);
        int retval = request_irq(irqnum, usb_hcd_irq, irqflags, hcd->irq_descr, hcd);
        if (retval) {
            dev_err(hcd->self.controller, "request interrupt %d failed\n", irqnum);
            return retval;
        }
        hcd->irq = irqnum;
        dev_info(hcd->self.controller, "irq %d, %s 0x%08llx\n", irqnum,
                 (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io port",
                 static_cast<unsigned long long>(hcd->rsrc_start));
    } else {
        hcd->irq = 0;
        if (hcd->rsrc_start)
            dev_info(hcd->self.controller, "%s 0x%08llx\n", (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io port",
                     static_cast<unsigned long long>(hcd->rsrc_start));
    }
    return 0;
}

// Brings a controller up in fixed order: buffers, bus number, root-hub device, driver reset,
// interrupt, start, and registration of the root hub. The labels at the end undo these steps in
// reverse, and each failure jumps to the label that covers what was done so far. A new step needs
// its undo at the matching place.
int usb_add_hcd(usb_hcd *hcd, unsigned irqnum, unsigned long irqflags)
{
    int retval;
    usb_device *rhdev;

    dev_info(hcd->self.controller, "%s\n", hcd->product_desc);

    switch (authorized_default) {
    case USB_DEVICE_AUTHORIZE_NONE:
        hcd->dev_policy = USB_DEVICE_AUTHORIZE_NONE;
        break;
    case USB_DEVICE_AUTHORIZE_INTERNAL:
        hcd->dev_policy = USB_DEVICE_AUTHORIZE_INTERNAL;
        break;
    // The value 1, the wired setting -1 and unknown numbers all end up here.
    default:
        hcd->dev_policy = USB_DEVICE_AUTHORIZE_ALL;
        break;
    }
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
    set_bit(HCD_FLAG_INTF_AUTHORIZED, &hcd->flags);

    retval = hcd_buffer_create(hcd);
    if (retval) {
        dev_dbg(hcd->self.sysdev, "pool alloc failed\n");
        return retval;
    }

    retval = usb_register_bus(&hcd->self);
    if (retval < 0)
        goto err_register_bus;

    rhdev = usb_alloc_dev(nullptr, &hcd->self, 0);
    if (!rhdev) {
        dev_err(hcd->self.sysdev, "unable to allocate root hub\n");
        retval = -ENOMEM;
        goto err_allocate_root_hub;
    }
    mutex_lock(&usb_port_peer_mutex);
    hcd->self.root_hub = rhdev;
    mutex_unlock(&usb_port_peer_mutex);

    rhdev->rx_lanes = 1;
    rhdev->tx_lanes = 1;
    rhdev->ssp_rate = USB_SSP_GEN_UNKNOWN;
    switch (hcd->speed) {
    case HCD_USB11:
        rhdev->speed = USB_SPEED_FULL;
        break;
    case HCD_USB2:
        rhdev->speed = USB_SPEED_HIGH;
        break;
    case HCD_USB3:
        rhdev->speed = USB_SPEED_SUPER;
        break;
    case HCD_USB31:
        rhdev->speed = USB_SPEED_SUPER_PLUS;
        rhdev->ssp_rate = USB_SSP_GEN_2x1;
        break;
    case HCD_USB32:
        rhdev->rx_lanes = 2;
        rhdev->tx_lanes = 2;
        rhdev->ssp_rate = USB_SSP_GEN_2x2;
        rhdev->speed = USB_SPEED_SUPER_PLUS;
        break;
    default:
        retval = -EINVAL;
        goto err_set_rh_speed;
    }
    device_set_wakeup_capable(&rhdev->dev, true);

    // Set before the driver touches the hardware: if the controller dies during reset, mark_dead
    // clears this flag, and setting it afterwards would undo that.
    set_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);

    if (hcd->driver->reset) {
        retval = hcd->driver->reset(hcd);
        if (retval < 0) {
            dev_err(hcd->self.controller, "can't setup: %d\n", retval);
            goto err_hcd_driver_setup;
        }
    }
    hcd->rh_pollable = 1;

    // Both bottom halves must be ready before the interrupt is requested, since the driver's
    // handler may give URBs back from then on.
    init_giveback_urb_bh(&hcd->high_prio_bh, true);
    init_giveback_urb_bh(&hcd->low_prio_bh, false);

    // A pair uses one interrupt, requested by the primary alone, so the error path and
    // usb_remove_hcd make the same test before freeing it. An irqnum of 0 means that there is none
    // to request.
    if (usb_hcd_is_primary_hcd(hcd) && irqnum) {
        retval = usb_hcd_request_irqs(hcd, irqnum, irqflags);
        if (retval)
            goto err_request_irq;
    }

    hcd->state = HC_STATE_RUNNING;
    retval = hcd->driver->start(hcd);
    if (retval < 0) {
        dev_err(hcd->self.controller, "startup error %d\n", retval);
        goto err_hcd_driver_start;
    }

    // The secondary of a pair registers the primary's deferred root hub.
    if (!usb_hcd_is_primary_hcd(hcd) && hcd->primary_hcd &&
        hcd_flag(hcd->primary_hcd, HCD_FLAG_DEFER_RH_REGISTER)) {
        usb_hcd *shared = hcd->primary_hcd;
        retval = register_root_hub(shared);
        if (retval)
            goto err_register_root_hub;
        if (shared->uses_new_polling && hcd_flag(shared, HCD_FLAG_POLL_RH))
            usb_hcd_poll_rh_status(shared);
    }

    // A primary with this flag set returns here without a registered root hub; the block above
    // does that registration once its secondary has started.
    if (!hcd_flag(hcd, HCD_FLAG_DEFER_RH_REGISTER)) {
        retval = register_root_hub(hcd);
        if (retval)
            goto err_register_root_hub;
        if (hcd->uses_new_polling && hcd_flag(hcd, HCD_FLAG_POLL_RH))
            usb_hcd_poll_rh_status(hcd);
    }
    return retval;

err_register_root_hub:
    hcd_stop(hcd);
err_hcd_driver_start:
    if (usb_hcd_is_primary_hcd(hcd) && hcd->irq > 0)
        free_irq(irqnum, hcd);
err_request_irq:
err_hcd_driver_setup:
err_set_rh_speed:
    mutex_lock(&usb_port_peer_mutex);
    // The pointer is taken down under the mutex before the reference goes, so code that reads it
    // under the mutex does not find a released device.
    hcd->self.root_hub = nullptr;
    mutex_unlock(&usb_port_peer_mutex);
    usb_put_dev(rhdev);
err_allocate_root_hub:
    usb_deregister_bus(&hcd->self);
err_register_bus:
    hcd_buffer_destroy(hcd);
    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    hcd->state = HC_STATE_HALT;
    hcd->rh_pollable = 0;
    return retval;
}

void usb_remove_hcd(usb_hcd *hcd)
{
    if (!hcd)
        return;
    usb_device *rhdev = hcd->self.root_hub;

    dev_info(hcd->self.controller, "remove, state %x\n", hcd->state);
    usb_get_dev(rhdev);
    // From here on usb_hcd_link_urb_to_ep refuses new URBs with -ESHUTDOWN, so the queues can only
    // drain.
    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    if (HC_IS_RUNNING(hcd->state))
        hcd->state = HC_STATE_QUIESCING;

    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    bool rh_registered = hcd->rh_registered;
    // Cleared under the lock, so a usb_hc_died that comes later leaves the state of the departing
    // hub alone.
    hcd->rh_registered = 0;
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);

    // The work dereferences self.root_hub, so it must be finished before that pointer is cleared.
    cancel_work_sync(&hcd->died_work);

    // The reference taken above is the one the disconnect drops.
    mutex_lock(&usb_bus_idr_lock);
    if (rh_registered) {
        usb_device *gone = rhdev;
        usb_disconnect(&gone);
    } else {
        usb_put_dev(rhdev);
    }
    mutex_unlock(&usb_bus_idr_lock);

    // The driver is stopped only after the disconnect, because tearing down the devices still
    // needs it to take back their URBs.
    hcd_stop(hcd);

    if (usb_hcd_is_primary_hcd(hcd) && hcd->irq > 0)
        free_irq(hcd->irq, hcd);

    usb_deregister_bus(&hcd->self);
    hcd_buffer_destroy(hcd);

    mutex_lock(&usb_port_peer_mutex);
    hcd->self.root_hub = nullptr;
    mutex_unlock(&usb_port_peer_mutex);
    usb_put_dev(rhdev);
    hcd->flags = 0;
}

// ---- Death -----------------------------------------------------------------------------------

static void hcd_died_work(work_item *work)
{
    usb_hcd *hcd = container_of(work, usb_hcd, died_work);
    char event[] = "ERROR=DEAD";
    char *env[] = {event, nullptr};
    kobject_uevent_env(&hcd->self.root_hub->dev.kobj, KOBJ_OFFLINE, env);
}

// The caller holds hcd_root_hub_lock. The hub's device state changes only if the hub is
// registered; for an earlier death, register_root_hub finds HCD_FLAG_DEAD and calls usb_hc_died
// again.
static void mark_dead(usb_hcd *hcd)
{
    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    set_bit(HCD_FLAG_DEAD, &hcd->flags);
    if (hcd->rh_registered) {
        clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
        usb_set_device_state(hcd->self.root_hub, USB_STATE_NOTATTACHED);
    }
}

void usb_hc_died(usb_hcd *hcd)
{
    dev_err(hcd->self.controller, "HC died; cleaning up\n");
    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    mark_dead(hcd);
    // A dying primary takes its secondary with it, while a dying secondary marks only itself.
    if (usb_hcd_is_primary_hcd(hcd) && hcd->shared_hcd)
        mark_dead(hcd->shared_hcd);
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    // The event is sent for the primary's root hub, whichever half died. Without a root hub there
    // is no object to report on, so nothing is scheduled.
    usb_hcd *primary = hcd->primary_hcd ? hcd->primary_hcd : hcd;
    if (primary->self.root_hub)
        schedule_work(&primary->died_work);
}

void usb_hcd_platform_shutdown(platform_device *dev)
{
    usb_hcd *hcd = static_cast<usb_hcd *>(platform_get_drvdata(dev));
    // With no driver data or no shutdown hook there is nothing to do.
    if (hcd && hcd->driver->shutdown)
        hcd->driver->shutdown(hcd);
}

} // namespace vorel
