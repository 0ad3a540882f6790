// The USB HID transport "usbhid": binds every USB interface of class 3, creates a HID device
// for it, fetches the HID class descriptor and the report descriptor, and carries reports:
// an interrupt-in request that stays submitted while somebody listens, an interrupt-out queue
// for output reports and a control queue for get- and set-report requests on endpoint 0.
// Transfer errors are retried with growing delays; a halted endpoint is cleared, and errors
// that last a second end in a device reset.
#include <vorel/bitops.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timer.h>
#include <vorel/usb.h>
#include <vorel/usb/hcd.h>
#include <vorel/wait.h>

#include "usbhid.h"

namespace vorel {

// ---- Parameters ------------------------------------------------------------------------------

constinit unsigned hid_mousepoll_interval = 0;
// Like the other intervals, 0 keeps the value of the endpoint descriptor. usbhid_start reads them,
// so a change at run time applies to a device only when it is next started.
constinit unsigned hid_jspoll_interval = 0;
constinit unsigned hid_kbpoll_interval = 0;
constinit unsigned ignoreled = 0;
module_param_named("usbhid.", mousepoll, hid_mousepoll_interval, uint, 0644);
module_param_named("usbhid.", jspoll, hid_jspoll_interval, uint, 0644);
module_param_named("usbhid.", kbpoll, hid_kbpoll_interval, uint, 0644);
module_param_named("usbhid.", ignoreled, ignoreled, uint, 0644);

constinit char *quirks_param[MAX_USBHID_BOOT_QUIRKS];
static constinit kparam_array quirks_param_arr = {MAX_USBHID_BOOT_QUIRKS, sizeof(char *), nullptr, &param_ops_charp,
                                                  quirks_param};
// Read-only at run time, as hid_usb_init hands the strings to hid_quirks_init once.
module_param_cb("usbhid.", quirks, &param_array_ops, &quirks_param_arr, 0444);

static void hid_io_error(hid_device *hid);
static int hid_submit_out(hid_device *hid);
static int hid_submit_ctrl(hid_device *hid);
static void hid_cancel_delayed_stuff(usbhid_device *usbhid);

// Valid from the assignment in usbhid_probe until usbhid_disconnect frees the structure.
static usbhid_device *usbhid_of(hid_device *hid) { return static_cast<usbhid_device *>(hid->driver_data); }

// ---- Input -----------------------------------------------------------------------------------

static int hid_start_in(hid_device *hid)
{
    // Submits the input request if polling is wanted, the device is neither disconnected nor
    // suspended, and the request is not already running. HID_IN_RUNNING is set last in the
    // condition, so it changes only when a submission really follows. A return of 0 therefore
    // means either submitted or nothing to do.
    usbhid_device *usbhid = usbhid_of(hid);
    int rc = 0;
    unsigned long flags;
    spin_lock_irqsave(&usbhid->lock, flags);
    if (test_bit(HID_IN_POLLING, &usbhid->iofl) && !test_bit(HID_DISCONNECTED, &usbhid->iofl) &&
        !test_bit(HID_SUSPENDED, &usbhid->iofl) && !test_and_set_bit(HID_IN_RUNNING, &usbhid->iofl)) {
        rc = usb_submit_urb(usbhid->urbin, GFP_ATOMIC);
        if (rc != 0) {
            clear_bit(HID_IN_RUNNING, &usbhid->iofl);
            // Remembered so that hid_io_error goes on retrying instead of resetting a device that
            // merely found the bus full.
            if (rc == -ENOSPC)
                set_bit(HID_NO_BANDWIDTH, &usbhid->iofl);
        } else {
            clear_bit(HID_NO_BANDWIDTH, &usbhid->iofl);
        }
    }
    spin_unlock_irqrestore(&usbhid->lock, flags);
    return rc;
}

// Runs when the delay chosen by hid_io_error has passed. Another failure goes back there, which
// picks the next delay or gives up.
static void hid_retry_timeout(timer_list *t)
{
    usbhid_device *usbhid = container_of(t, usbhid_device, io_retry);
    hid_device *hid = usbhid->hid;
    if (hid_start_in(hid))
        hid_io_error(hid);
}

// Work item rather than part of the completion handler, because usb_clear_halt sleeps. A stalled
// endpoint is cleared and polling resumes; if clearing fails, the same run goes on to queue a
// device reset.
static void hid_reset(work_item *work)
{
    usbhid_device *usbhid = container_of(work, usbhid_device, reset_work);
    hid_device *hid = usbhid->hid;
    if (test_bit(HID_CLEAR_HALT, &usbhid->iofl)) {
        dev_dbg(&usbhid->intf->dev, "clear halt\n");
        int rc = usb_clear_halt(hid_to_usb_dev(hid), usbhid->urbin->pipe);
        clear_bit(HID_CLEAR_HALT, &usbhid->iofl);
        if (rc == 0) {
            hid_start_in(hid);
        } else {
            dev_dbg(&usbhid->intf->dev, "clear-halt failed: %d\n", rc);
            set_bit(HID_RESET_PENDING, &usbhid->iofl);
        }
    }
    if (test_bit(HID_RESET_PENDING, &usbhid->iofl)) {
        dev_dbg(&usbhid->intf->dev, "resetting device\n");
        usb_queue_reset_device(usbhid->intf);
    }
}

// Plans the next attempt after an input error. Callers must not hold usbhid->lock, which is taken
// here.
static void hid_io_error(hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    unsigned long flags;
    spin_lock_irqsave(&usbhid->lock, flags);
    if (test_bit(HID_DISCONNECTED, &usbhid->iofl))
        goto done;
    // A retry this long after the deadline starts the delays anew.
    if (time_after(jiffies, usbhid->stop_retry + msecs_to_jiffies(500)))
        usbhid->retry_delay = 0;
    // The delays run 13, 26, 52, 104 and then stay at 104 ms, since doubling stops once the value
    // has reached 100. stop_retry is set only with the first error of a series and marks the end
    // of its one-second window.
    if (usbhid->retry_delay == 0) {
        usbhid->retry_delay = 13;
        usbhid->stop_retry = jiffies + msecs_to_jiffies(1000);
    } else if (usbhid->retry_delay < 100) {
        usbhid->retry_delay *= 2;
    }
    if (time_after(jiffies, usbhid->stop_retry)) {
        // Retries failed: the device is reset unless it only lacked bandwidth.
        if (!test_bit(HID_NO_BANDWIDTH, &usbhid->iofl) && !test_and_set_bit(HID_RESET_PENDING, &usbhid->iofl)) {
            schedule_work(&usbhid->reset_work);
            goto done;
        }
    }
    // Still reached after the deadline when bandwidth is short or a reset is already pending; the
    // timer then keeps trying at the last delay.
    mod_timer(&usbhid->io_retry, jiffies + msecs_to_jiffies(usbhid->retry_delay));
done:
    spin_unlock_irqrestore(&usbhid->lock, flags);
}

static void usbhid_mark_busy(usbhid_device *) {}

// Starts the queue's next transfer unless one is running, a reset is pending or the device is
// suspended; 1 when it was started (or tried).
static int usbhid_restart_queue(usbhid_device *usbhid, bool queued, unsigned running_bit,
                                int (*submit)(hid_device *))
{
    // Callers hold usbhid->lock, so the ring indices and the running bit are judged together.
    hid_device *hid = usbhid->hid;
    if (!hid || test_bit(HID_RESET_PENDING, &usbhid->iofl) || test_bit(HID_SUSPENDED, &usbhid->iofl))
        return 0;
    // The bit is taken before submitting, as the completion handler is what normally clears it.
    if (!queued || test_and_set_bit(running_bit, &usbhid->iofl))
        return 0;
    // No completion follows a failed submission, so the bit is cleared here and usbhid_wait_io is
    // woken. The entry stays at the tail and is tried again at the next restart.
    if (submit(hid)) {
        clear_bit(running_bit, &usbhid->iofl);
        wake_up(&usbhid->wait);
    }
    return 1;
}

static int usbhid_restart_out_queue(usbhid_device *usbhid)
{
    return usbhid_restart_queue(usbhid, usbhid->outhead != usbhid->outtail, HID_OUT_RUNNING, hid_submit_out);
}

static int usbhid_restart_ctrl_queue(usbhid_device *usbhid)
{
    return usbhid_restart_queue(usbhid, usbhid->ctrlhead != usbhid->ctrltail, HID_CTRL_RUNNING, hid_submit_ctrl);
}

// Completion handler of the input request. Statuses that break out of the switch resubmit the
// request at the end; those that return leave it stopped, with HID_IN_RUNNING cleared so that
// hid_start_in can submit it later.
static void hid_irq_in(urb *u)
{
    auto *hid = static_cast<hid_device *>(u->context);
    usbhid_device *usbhid = usbhid_of(hid);
    int status;
    switch (u->status) {
    case 0:
        // One good transfer ends the error series, so the next error starts again at 13 ms.
        usbhid->retry_delay = 0;
        // A device with HID_QUIRK_ALWAYS_POLL is polled even when nobody has it open. Its reports
        // are then thrown away, but the request is still resubmitted.
        if (!test_bit(HID_OPENED, &usbhid->iofl))
            break;
        usbhid_mark_busy(usbhid);
        // Set by usbhid_open for its first 50 ms; reports are dropped meanwhile while polling goes
        // on.
        if (!test_bit(HID_RESUME_RUNNING, &usbhid->iofl)) {
            hid_safe_input_report(hid, HID_INPUT_REPORT, static_cast<u8 *>(u->transfer_buffer),
                                  u->transfer_buffer_length, u->actual_length, 1);
            if (hid_check_keys_pressed(hid))
                set_bit(HID_KEYS_PRESSED, &usbhid->iofl);
            else
                clear_bit(HID_KEYS_PRESSED, &usbhid->iofl);
        }
        break;
    case -EPIPE: // stall
        // A stalled endpoint delivers nothing until the halt is cleared, so resubmitting here
        // would be useless. hid_reset clears it and restarts polling.
        clear_bit(HID_IN_RUNNING, &usbhid->iofl);
        set_bit(HID_CLEAR_HALT, &usbhid->iofl);
        schedule_work(&usbhid->reset_work);
        return;
    // The request was unlinked or the device is gone, so nothing is retried.
    case -ECONNRESET:
    case -ENOENT:
    case -ESHUTDOWN:
        clear_bit(HID_IN_RUNNING, &usbhid->iofl);
        return;
    case -EILSEQ:
    case -EPROTO:
    case -ETIME:
    case -ETIMEDOUT:
        // Errors on the wire. The running bit has to be cleared before the retry is planned, or
        // hid_start_in would take the request for active and submit nothing.
        clear_bit(HID_IN_RUNNING, &usbhid->iofl);
        hid_io_error(hid);
        return;
    default:
        hid_warn(hid, "input irq status %d received\n", u->status);
    }
    status = usb_submit_urb(u, GFP_ATOMIC);
    if (status) {
        clear_bit(HID_IN_RUNNING, &usbhid->iofl);
        // -EPERM means that someone is killing the request, which is intended and needs neither a
        // message nor a retry.
        if (status != -EPERM) {
            usb_device *udev = hid_to_usb_dev(hid);
            hid_err(hid, "can't resubmit intr, %s-%s/input%d, status %d\n", udev->bus->bus_name, udev->devpath,
                    usbhid->ifnum, status);
            hid_io_error(hid);
        }
    }
}

// ---- Output and control queues ---------------------------------------------------------------

static int hid_submit_out(hid_device *hid)
{
    // Sends the entry at outtail without removing it; hid_irq_out advances the tail when the
    // transfer ends. The caller holds usbhid->lock and has HID_OUT_RUNNING set, so outbuf is not
    // in use by another transfer.
    usbhid_device *usbhid = usbhid_of(hid);
    hid_report *report = usbhid->out[usbhid->outtail].report;
    u8 *raw_report = usbhid->out[usbhid->outtail].raw_report;
    // The id byte is sent only for numbered reports: 8 data bytes with id 3 make 9 bytes, with id
    // 0 they make 8.
    usbhid->urbout->transfer_buffer_length = hid_report_len(report) + (report->id > 0);
    usbhid->urbout->dev = hid_to_usb_dev(hid);
    if (raw_report) {
        memcpy(usbhid->outbuf, raw_report, usbhid->urbout->transfer_buffer_length);
        kfree(raw_report);
        // Cleared so that the buffer is not freed twice. If the submission below fails, a later
        // attempt finds no raw_report and sends what is already in outbuf.
        usbhid->out[usbhid->outtail].raw_report = nullptr;
    }
    int r = usb_submit_urb(usbhid->urbout, GFP_ATOMIC);
    if (r < 0) {
        hid_err(hid, "usb_submit_urb(out) failed: %d\n", r);
        return r;
    }
    usbhid->last_out = jiffies;
    return 0;
}

// Builds and submits the control request for the entry at ctrltail. As with the output queue, the
// entry stays in the ring until hid_ctrl advances the tail, and the caller holds usbhid->lock.
static int hid_submit_ctrl(hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    hid_report *report = usbhid->ctrl[usbhid->ctrltail].report;
    u8 *raw_report = usbhid->ctrl[usbhid->ctrltail].raw_report;
    u8 dir = usbhid->ctrl[usbhid->ctrltail].dir;
    unsigned len = hid_report_len(report) + (report->id > 0);
    usb_device *udev = hid_to_usb_dev(hid);
    if (dir == USB_DIR_OUT) {
        usbhid->urbctrl->pipe = usb_sndctrlpipe(udev, 0);
        if (raw_report) {
            memcpy(usbhid->ctrlbuf, raw_report, len);
            kfree(raw_report);
            usbhid->ctrl[usbhid->ctrltail].raw_report = nullptr;
        }
    } else {
        usbhid->urbctrl->pipe = usb_rcvctrlpipe(udev, 0);
        // Reads ask for whole packets. A 9-byte report on an endpoint with 8-byte packets asks for
        // 16 bytes, or for bufsize if that is smaller, so the device cannot write beyond ctrlbuf.
        // An empty report is counted as one byte first.
        unsigned maxpacket = usb_endpoint_maxp(&udev->ep0.desc);
        if (len < 1)
            len = 1;
        if (maxpacket > 0) {
            len += (len % maxpacket) ? maxpacket - len % maxpacket : 0;
            if (len > usbhid->bufsize)
                len = usbhid->bufsize;
        } else {
            len = 0;
        }
    }
    usbhid->urbctrl->transfer_buffer_length = len;
    usbhid->urbctrl->dev = udev;
    usbhid->cr->bRequestType = USB_TYPE_CLASS | USB_RECIP_INTERFACE | dir;
    usbhid->cr->bRequest = dir == USB_DIR_OUT ? HID_REQ_SET_REPORT : HID_REQ_GET_REPORT;
    // The high byte is the report type counted from 1, the low byte the id. Type 2 with id 5 gives
    // 0x0305.
    usbhid->cr->wValue = cpu_to_le16(u16(((report->type + 1) << 8) | report->id));
    usbhid->cr->wIndex = cpu_to_le16(u16(usbhid->ifnum));
    usbhid->cr->wLength = cpu_to_le16(u16(len));
    int r = usb_submit_urb(usbhid->urbctrl, GFP_ATOMIC);
    if (r < 0) {
        hid_err(hid, "usb_submit_urb(ctrl) failed: %d\n", r);
        return r;
    }
    usbhid->last_ctrl = jiffies;
    return 0;
}

// Completion handler of the output request. A report that failed is not sent again: the tail moves
// on and the next one is submitted.
static void hid_irq_out(urb *u)
{
    auto *hid = static_cast<hid_device *>(u->context);
    usbhid_device *usbhid = usbhid_of(hid);
    int unplug = 0;
    switch (u->status) {
    case 0:
    case -ESHUTDOWN:
        if (u->status == -ESHUTDOWN)
            unplug = 1;
        break;
    case -EILSEQ:
    case -EPROTO:
    case -ECONNRESET:
    case -ENOENT:
        break;
    default:
        hid_warn(hid, "output irq status %d received\n", u->status);
    }
    unsigned long flags;
    spin_lock_irqsave(&usbhid->lock, flags);
    if (unplug) {
        usbhid->outtail = usbhid->outhead;
    } else {
        usbhid->outtail = (usbhid->outtail + 1) & (HID_OUTPUT_FIFO_SIZE - 1);
        // HID_OUT_RUNNING stays set while one transfer follows another, so usbhid_wait_io is woken
        // only once the queue stops.
        if (usbhid->outhead != usbhid->outtail && hid_submit_out(hid) == 0) {
            spin_unlock_irqrestore(&usbhid->lock, flags);
            return;
        }
    }
    clear_bit(HID_OUT_RUNNING, &usbhid->iofl);
    spin_unlock_irqrestore(&usbhid->lock, flags);
    wake_up(&usbhid->wait);
}

// Completion handler of the control queue. It follows hid_irq_out, but successful reads are first
// passed on as input reports.
static void hid_ctrl(urb *u)
{
    auto *hid = static_cast<hid_device *>(u->context);
    usbhid_device *usbhid = usbhid_of(hid);
    unsigned long flags;
    int unplug = 0, status = u->status;
    switch (status) {
    case 0:
        // The entry at ctrltail still describes the finished transfer, so its type must be read
        // before the tail is advanced. The last argument is 0 because the data did not come from
        // the interrupt endpoint.
        if (usbhid->ctrl[usbhid->ctrltail].dir == USB_DIR_IN)
            hid_safe_input_report(hid, usbhid->ctrl[usbhid->ctrltail].report->type,
                                  static_cast<u8 *>(u->transfer_buffer), u->transfer_buffer_length,
                                  u->actual_length, 0);
        break;
    case -ESHUTDOWN:
        unplug = 1;
        break;
    case -EILSEQ:
    case -EPROTO:
    case -ECONNRESET:
    case -ENOENT:
    case -EPIPE:
        break;
    default:
        hid_warn(hid, "ctrl urb status %d received\n", status);
    }
    spin_lock_irqsave(&usbhid->lock, flags);
    if (unplug) {
        usbhid->ctrltail = usbhid->ctrlhead;
    } else if (usbhid->ctrlhead != usbhid->ctrltail) {
        // The ring may already be empty here, because usbhid_stop discards it before killing the
        // request; the check above keeps the tail from running past the head. The u8 cast makes
        // 255 wrap to 0, which relies on a ring of 256 slots.
        usbhid->ctrltail = u8(usbhid->ctrltail + 1);
        if (usbhid->ctrlhead != usbhid->ctrltail && hid_submit_ctrl(hid) == 0) {
            spin_unlock_irqrestore(&usbhid->lock, flags);
            return;
        }
    }
    clear_bit(HID_CTRL_RUNNING, &usbhid->iofl);
    spin_unlock_irqrestore(&usbhid->lock, flags);
    wake_up(&usbhid->wait);
}

// Unlinks a request whose submission is more than 5 s old, so the queue moves again.
static void usbhid_unstick(usbhid_device *usbhid, urb *u, unsigned long last, unsigned long *flags)
{
    // The caller holds the lock with the flags passed in. It is dropped in the middle, so the
    // caller must test the running bit again afterwards.
    if (time_after(jiffies, last + HZ * 5)) {
        // While blocked, the request cannot be resubmitted by its completion handler, so the
        // unlink cannot hit a newer transfer that has just started.
        usb_block_urb(u);
        // The completion handler takes this lock itself and may run during the unlink, so holding
        // it would deadlock.
        spin_unlock_irqrestore(&usbhid->lock, *flags);
        usb_unlink_urb(u);
        spin_lock_irqsave(&usbhid->lock, *flags);
        // Undoes the block, so that the request can be submitted again.
        atomic_dec(&u->reject);
    }
}

// Queues a report and starts its queue if idle. Output reports use the interrupt-out queue when
// the device has that endpoint; everything else goes through the control queue. The caller holds
// usbhid->lock, and flags is passed along because usbhid_unstick may release it for a moment.
static void __usbhid_submit_report(hid_device *hid, hid_report *report, u8 dir, unsigned long *flags)
{
    usbhid_device *usbhid = usbhid_of(hid);
    // Devices with this quirk get no queued reads at all; the request is dropped without an error.
    if ((hid->quirks & HID_QUIRK_NOGET) && dir == USB_DIR_IN)
        return;
    if (usbhid->urbout && dir == USB_DIR_OUT && report->type == HID_OUTPUT_REPORT) {
        // One slot stays free so that a full ring differs from an empty one. The report in flight
        // still occupies its slot and counts towards the limit.
        int head = (usbhid->outhead + 1) & (HID_OUTPUT_FIFO_SIZE - 1);
        if (head == usbhid->outtail) {
            hid_warn(hid, "output queue full\n");
            return;
        }
        usbhid->out[usbhid->outhead].raw_report = hid_alloc_report_buf(report, GFP_ATOMIC);
        if (!usbhid->out[usbhid->outhead].raw_report) {
            hid_warn(hid, "output queueing failed\n");
            return;
        }
        // The field values are packed now, so changes made to the report after this call do not
        // alter what is sent.
        hid_output_report(report, usbhid->out[usbhid->outhead].raw_report);
        usbhid->out[usbhid->outhead].report = report;
        // The head moves only once the slot is filled; after a failed allocation the ring is as it
        // was.
        usbhid->outhead = u8(head);
        if (!test_bit(HID_OUT_RUNNING, &usbhid->iofl)) {
            usbhid_restart_out_queue(usbhid);
        } else {
            usbhid_unstick(usbhid, usbhid->urbout, usbhid->last_out, flags);
            // The bit is clear here if the unlinked request has completed meanwhile without a
            // successor; the queue then has to be started by hand.
            if (!test_bit(HID_OUT_RUNNING, &usbhid->iofl))
                usbhid_restart_out_queue(usbhid);
        }
        return;
    }
    u8 head = u8(usbhid->ctrlhead + 1);
    if (head == usbhid->ctrltail) {
        hid_warn(hid, "control queue full\n");
        return;
    }
    // Only writes carry data, so a read entry allocates no buffer. hid_ctrl_fifo_free relies on
    // the same distinction.
    if (dir == USB_DIR_OUT) {
        usbhid->ctrl[usbhid->ctrlhead].raw_report = hid_alloc_report_buf(report, GFP_ATOMIC);
        if (!usbhid->ctrl[usbhid->ctrlhead].raw_report) {
            hid_warn(hid, "control queueing failed\n");
            return;
        }
        hid_output_report(report, usbhid->ctrl[usbhid->ctrlhead].raw_report);
    }
    usbhid->ctrl[usbhid->ctrlhead].report = report;
    usbhid->ctrl[usbhid->ctrlhead].dir = dir;
    usbhid->ctrlhead = head;
    if (!test_bit(HID_CTRL_RUNNING, &usbhid->iofl)) {
        usbhid_restart_ctrl_queue(usbhid);
    } else {
        usbhid_unstick(usbhid, usbhid->urbctrl, usbhid->last_ctrl, flags);
        if (!test_bit(HID_CTRL_RUNNING, &usbhid->iofl))
            usbhid_restart_ctrl_queue(usbhid);
    }
}

static void usbhid_submit_report(hid_device *hid, hid_report *report, u8 dir)
{
    // After disconnect or stop the report is silently dropped. The test is made under the lock,
    // and HID_DISCONNECTED is set under it, so nothing is queued after that point.
    usbhid_device *usbhid = usbhid_of(hid);
    unsigned long flags;
    spin_lock_irqsave(&usbhid->lock, flags);
    if (!test_bit(HID_DISCONNECTED, &usbhid->iofl))
        __usbhid_submit_report(hid, report, dir, &flags);
    spin_unlock_irqrestore(&usbhid->lock, flags);
}

// Returns before the report is sent; callers that need it finished use usbhid_wait_io. Other
// request types are ignored.
static void usbhid_request(hid_device *hid, hid_report *rep, int reqtype)
{
    switch (reqtype) {
    case HID_REQ_GET_REPORT:
        usbhid_submit_report(hid, rep, USB_DIR_IN);
        break;
    case HID_REQ_SET_REPORT:
        usbhid_submit_report(hid, rep, USB_DIR_OUT);
        break;
    }
}

// Waits until neither queue is transferring, for at most 10 seconds. The bits are cleared before
// the queue handlers wake this wait, so it sees the final state.
static int usbhid_wait_io(hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    if (!wait_event_timeout(usbhid->wait,
                            !test_bit(HID_CTRL_RUNNING, &usbhid->iofl) && !test_bit(HID_OUT_RUNNING, &usbhid->iofl),
                            10 * HZ)) {
        dev_dbg(&usbhid->intf->dev, "timeout waiting for ctrl or out queue to clear\n");
        return -1;
    }
    return 0;
}

// Queues a read for each input and feature report and waits for the control queue to come to rest.
// The answers reach the HID core through hid_ctrl. With HID_QUIRK_NOGET nothing is queued by this.
void usbhid_init_reports(hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    static constexpr unsigned types[] = {HID_INPUT_REPORT, HID_FEATURE_REPORT};
    for (unsigned t : types)
        for (hid_report *report : list_entries(&hid->report_enum[t].report_list, &hid_report::list))
            usbhid_submit_report(hid, report, USB_DIR_IN);
    int err = 0;
    int ret = usbhid_wait_io(hid);
    // Each timeout kills whichever requests still run and then waits again. The warning appears
    // once, however many rounds were needed.
    while (ret) {
        err |= ret;
        if (test_bit(HID_CTRL_RUNNING, &usbhid->iofl))
            usb_kill_urb(usbhid->urbctrl);
        if (test_bit(HID_OUT_RUNNING, &usbhid->iofl))
            usb_kill_urb(usbhid->urbout);
        ret = usbhid_wait_io(hid);
    }
    if (err)
        hid_warn(hid, "timeout initializing reports\n");
}

// ---- Synchronous requests --------------------------------------------------------------------

static int hid_set_idle(usb_device *dev, int ifnum, int report, int idle)
{
    // The idle rate goes in the high byte of the value and the report id in the low byte. By the
    // HID standard, rate 0 asks for reports only when something changes, and id 0 means all
    // reports.
    return usb_control_msg(dev, usb_sndctrlpipe(dev, 0), HID_REQ_SET_IDLE, USB_TYPE_CLASS | USB_RECIP_INTERFACE,
                           u16((idle << 8) | report), u16(ifnum), nullptr, 0, USB_CTRL_SET_TIMEOUT);
}

// A short answer is asked for again, up to four attempts in all, while an error ends the loop at
// once. The last result may still be shorter than size; the buffer was zeroed, so the rest reads
// as 0.
static int hid_get_class_descriptor(usb_device *dev, int ifnum, u8 type, void *buf, int size)
{
    int result, retries = 4;
    memset(buf, 0, size_t(size));
    do {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR,
                                 USB_RECIP_INTERFACE | USB_DIR_IN, u16(type << 8), u16(ifnum), buf, u16(size),
                                 USB_CTRL_GET_TIMEOUT);
        retries--;
    } while (result >= 0 && result < size && retries);
    return result;
}

static int usbhid_get_raw_report(hid_device *hid, u8 report_number, u8 *buf, size_t count, u8 report_type)
{
    usbhid_device *usbhid = usbhid_of(hid);
    usb_device *dev = hid_to_usb_dev(hid);
    int skipped_report_id = 0;
    // Byte 0 holds the report number; report 0 is not numbered on the wire.
    buf[0] = report_number;
    // For report 0 the leading byte is kept out of the transfer and added back to the result. With
    // count 9, 8 bytes are requested, and 8 received bytes return 9, matching the caller's layout.
    if (report_number == 0x0) {
        buf++;
        count--;
        skipped_report_id = 1;
    }
    int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), HID_REQ_GET_REPORT,
                              USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE,
                              u16(((report_type + 1) << 8) | report_number), u16(usbhid->ifnum), buf, u16(count),
                              USB_CTRL_SET_TIMEOUT);
    if (ret > 0 && skipped_report_id)
        ret++;
    return ret;
}

// Sends a report by control request and waits for it. The buffer's first byte is overwritten, so
// it must be writable.
static int usbhid_set_raw_report(hid_device *hid, unsigned reportnum, u8 *buf, size_t count, u8 rtype)
{
    usbhid_device *usbhid = usbhid_of(hid);
    usb_device *dev = hid_to_usb_dev(hid);
    int skipped_report_id = 0;
    // With this quirk the id is left out of the data, yet the request value below still carries
    // reportnum.
    if ((rtype == HID_OUTPUT_REPORT) && (hid->quirks & HID_QUIRK_SKIP_OUTPUT_REPORT_ID))
        buf[0] = 0;
    else
        buf[0] = u8(reportnum);
    // An unnumbered report starts at the second byte, and the skipped byte is counted in the
    // result again, as in usbhid_get_raw_report.
    if (buf[0] == 0x0) {
        buf++;
        count--;
        skipped_report_id = 1;
    }
    int ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), HID_REQ_SET_REPORT,
                              USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE,
                              u16(((rtype + 1) << 8) | reportnum), u16(usbhid->ifnum), buf, u16(count),
                              USB_CTRL_SET_TIMEOUT);
    if (ret > 0 && skipped_report_id)
        ret++;
    return ret;
}

static int usbhid_output_report(hid_device *hid, u8 *buf, size_t count)
{
    usbhid_device *usbhid = usbhid_of(hid);
    usb_device *dev = hid_to_usb_dev(hid);
    // hidraw_send_report takes -ENOSYS as the sign to use a set-report request instead.
    if (!usbhid->urbout)
        return -ENOSYS;
    int skipped_report_id = 0;
    if (buf[0] == 0x0) {
        buf++;
        count--;
        skipped_report_id = 1;
    }
    int actual_length;
    // Uses only the endpoint address of urbout, not the request itself, so this transfer bypasses
    // the output queue.
    int ret = usb_interrupt_msg(dev, usbhid->urbout->pipe, buf, int(count), &actual_length, USB_CTRL_SET_TIMEOUT);
    // On success the return value becomes a byte count: 8 bytes sent for an unnumbered report
    // return 9.
    if (ret == 0) {
        ret = actual_length;
        if (skipped_report_id)
            ret++;
    }
    return ret;
}

static int usbhid_raw_request(hid_device *hid, unsigned char reportnum, u8 *buf, size_t len, unsigned char rtype,
                              int reqtype)
{
    switch (reqtype) {
    case HID_REQ_GET_REPORT:
        return usbhid_get_raw_report(hid, reportnum, buf, len, rtype);
    case HID_REQ_SET_REPORT:
        return usbhid_set_raw_report(hid, reportnum, buf, len, rtype);
    default:
        return -EIO;
    }
}

static int usbhid_idle(hid_device *hid, int report, int idle, int reqtype)
{
    usb_device *dev = hid_to_usb_dev(hid);
    int ifnum = usbhid_of(hid)->ifnum;
    if (reqtype != HID_REQ_SET_IDLE)
        return -EINVAL;
    return hid_set_idle(dev, ifnum, report, idle);
}

static bool usbhid_may_wakeup(hid_device *hid) { return device_may_wakeup(&hid_to_usb_dev(hid)->dev); }

// Power hints have no effect here and succeed, so hidraw_open goes straight on to open the device.
static int usbhid_power(hid_device *, int) { return 0; }

// ---- Parse, start, stop, open, close ---------------------------------------------------------

static int usbhid_parse(hid_device *hid)
{
    // Finds the HID class descriptor, learns the size of the report descriptor from it, fetches
    // that and hands it to the HID core. The quirks gathered on the way are stored only when all
    // of this has succeeded.
    usb_interface *intf = to_usb_interface(hid->dev.parent);
    usb_host_interface *interface = intf->cur_altsetting;
    usb_device *dev = interface_to_usbdev(intf);
    unsigned quirks = unsigned(hid_lookup_quirk(hid));
    if (quirks & HID_QUIRK_IGNORE)
        return -ENODEV;
    // Boot-protocol keyboards and mice answer no get-report requests reliably.
    if (interface->desc.bInterfaceSubClass == USB_INTERFACE_SUBCLASS_BOOT &&
        (interface->desc.bInterfaceProtocol == USB_INTERFACE_PROTOCOL_KEYBOARD ||
         interface->desc.bInterfaceProtocol == USB_INTERFACE_PROTOCOL_MOUSE)) {
        quirks |= HID_QUIRK_NOGET;
        // Kept as a quirk the transport gives, so the look-up again at probe keeps it.
        hid->initial_quirks |= HID_QUIRK_NOGET;
    }

    hid_class_descriptor_hdr *hdesc = nullptr;
    // A nonzero result means not found. The descriptor is looked for behind the interface
    // descriptor first and then behind the first endpoint, which is possible only if there is one.
    if (__usb_get_extra_descriptor(reinterpret_cast<char *>(interface->extra), unsigned(interface->extralen),
                                   HID_DT_HID, reinterpret_cast<void **>(&hdesc), HID_CLASS_DESCRIPTOR_MIN) &&
        (!interface->desc.bNumEndpoints ||
         __usb_get_extra_descriptor(reinterpret_cast<char *>(interface->endpoint[0].extra),
                                    unsigned(interface->endpoint[0].extralen), HID_DT_HID,
                                    reinterpret_cast<void **>(&hdesc), HID_CLASS_DESCRIPTOR_MIN))) {
        dbg_hid("class descriptor not present\n");
        return -ENODEV;
    }
    unsigned num_descriptors = hdesc->bNumDescriptors;
    // A header of 6 bytes plus 3 for each entry gives 9 for one descriptor and 12 for two. If
    // count and length disagree, the length decides: 12 gives (12 - 9) / 3 + 1 = 2. Below 9 there
    // is no room for even one entry.
    if (!num_descriptors || hdesc->bLength != 3 * num_descriptors + 6) {
        if (hdesc->bLength <= 8)
            return -EINVAL;
        hid_warn(hid, "fixing wrong optional hid class descriptors count\n");
        num_descriptors = (hdesc->bLength - 9) / 3 + 1;
    }
    const u8 *raw = reinterpret_cast<const u8 *>(hdesc);
    // The bytes are combined by hand, which works at any alignment and byte order. This replaces
    // the device release number that usbhid_probe stored in version.
    hid->version = u32(raw[2] | raw[3] << 8);
    hid->country = hdesc->bCountryCode;
    u8 rtype = raw[6];
    unsigned rsize = unsigned(raw[7] | raw[8] << 8);
    // Only the first entry is used and must be the report descriptor. The size limit also bounds
    // the allocation below.
    if (rtype != HID_DT_REPORT || !rsize || rsize > HID_MAX_DESCRIPTOR_SIZE) {
        dbg_hid("weird size of report descriptor (%u)\n", rsize);
        return -EINVAL;
    }
    u8 *rdesc = static_cast<u8 *>(kmalloc(rsize, GFP_KERNEL));
    if (!rdesc)
        return -ENOMEM;
    // The result is ignored, so a device that refuses the request is still set up.
    hid_set_idle(dev, interface->desc.bInterfaceNumber, 0, 0);
    int ret = hid_get_class_descriptor(dev, interface->desc.bInterfaceNumber, HID_DT_REPORT, rdesc, int(rsize));
    if (ret < 0) {
        dbg_hid("reading report descriptor failed\n");
        kfree(rdesc);
        return ret;
    }
    ret = hid_parse_report(hid, rdesc, rsize);
    // The temporary buffer is freed whether or not parsing succeeded; hid_parse_report does not
    // take it over.
    kfree(rdesc);
    if (ret) {
        dbg_hid("parsing report descriptor failed\n");
        return ret;
    }
    if (num_descriptors > 1)
        hid_warn(hid, "%u unsupported optional hid class descriptors\n", num_descriptors - 1);
    hid->quirks |= quirks;
    return 0;
}

// The largest byte length of any report of the type, plus the id byte when it is numbered.
static unsigned hid_find_max_report(hid_device *hid, unsigned type)
{
    // An empty report list gives 0. A numbered type adds one byte to each length, so reports of 4
    // and 8 bytes give 9.
    unsigned max = 0;
    for (hid_report *report : list_entries(&hid->report_enum[type].report_list, &hid_report::list)) {
        unsigned size = hid_report_len(report) + (hid->report_enum[type].numbered ? 1 : 0);
        if (size > max)
            max = size;
    }
    return max;
}

// May fail with some buffers allocated. Pointers are left as they are, and usbhid_start calls
// hid_free_buffers to release what was obtained.
static int hid_alloc_buffers(usb_device *dev, hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    usbhid->inbuf = static_cast<u8 *>(usb_alloc_coherent(dev, usbhid->bufsize, GFP_KERNEL, &usbhid->inbuf_dma));
    usbhid->outbuf = static_cast<u8 *>(usb_alloc_coherent(dev, usbhid->bufsize, GFP_KERNEL, &usbhid->outbuf_dma));
    usbhid->cr = static_cast<usb_ctrlrequest *>(kmalloc(sizeof(usb_ctrlrequest), GFP_KERNEL));
    usbhid->ctrlbuf = static_cast<u8 *>(usb_alloc_coherent(dev, usbhid->bufsize, GFP_KERNEL, &usbhid->ctrlbuf_dma));
    if (!usbhid->inbuf || !usbhid->outbuf || !usbhid->cr || !usbhid->ctrlbuf)
        return -1;
    return 0;
}

// bufsize must still have the value used for the allocation. Clearing the pointers makes a second
// call harmless.
static void hid_free_buffers(usb_device *dev, hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    if (usbhid->inbuf)
        usb_free_coherent(dev, usbhid->bufsize, usbhid->inbuf, usbhid->inbuf_dma);
    if (usbhid->outbuf)
        usb_free_coherent(dev, usbhid->bufsize, usbhid->outbuf, usbhid->outbuf_dma);
    kfree(usbhid->cr);
    if (usbhid->ctrlbuf)
        usb_free_coherent(dev, usbhid->bufsize, usbhid->ctrlbuf, usbhid->ctrlbuf_dma);
    usbhid->inbuf = usbhid->outbuf = usbhid->ctrlbuf = nullptr;
    usbhid->cr = nullptr;
}

// A boot keyboard starts with Num Lock off.
static void usbhid_set_leds(hid_device *hid)
{
    // Keyboards without a Num Lock LED field are left alone. The report goes through the normal
    // queues, so the requests must already be allocated.
    hid_field *field = hid_find_field(hid, HID_OUTPUT_REPORT, HID_GD_KEYBOARD, HID_UP_LED | 0x01);
    if (field) {
        hid_set_field(field, 0, 0);
        usbhid_submit_report(hid, field->report, USB_DIR_OUT);
    }
}

// Allocates buffers and requests and makes the device ready for transfers. Input polling normally
// begins later, in usbhid_open. It runs under the mutex shared with stop, open and close.
static int usbhid_start(hid_device *hid)
{
    usb_interface *intf = to_usb_interface(hid->dev.parent);
    usb_host_interface *interface = intf->cur_altsetting;
    usb_device *dev = interface_to_usbdev(intf);
    usbhid_device *usbhid = usbhid_of(hid);
    int ret;
    mutex_lock(&usbhid->mutex);
    // Set by an earlier usbhid_stop, and it would block every submission made below.
    clear_bit(HID_DISCONNECTED, &usbhid->iofl);

    // The three buffers share one size, that of the largest report of any type, kept between the
    // two limits. The input request uses insize instead, so it asks only for what an input report
    // needs.
    usbhid->bufsize = HID_MIN_BUFFER_SIZE;
    for (unsigned t = 0; t < HID_REPORT_TYPES; t++) {
        unsigned m = hid_find_max_report(hid, t);
        if (m > usbhid->bufsize)
            usbhid->bufsize = m;
    }
    if (usbhid->bufsize > HID_MAX_BUFFER_SIZE)
        usbhid->bufsize = HID_MAX_BUFFER_SIZE;
    unsigned insize = hid_find_max_report(hid, HID_INPUT_REPORT);
    if (insize > HID_MAX_BUFFER_SIZE)
        insize = HID_MAX_BUFFER_SIZE;

    if (hid_alloc_buffers(dev, hid)) {
        ret = -ENOMEM;
        goto fail;
    }
    for (unsigned n = 0; n < interface->desc.bNumEndpoints; n++) {
        usb_endpoint_descriptor *endpoint = &interface->endpoint[n].desc;
        // Only the first interrupt endpoint of each direction is used; later ones are skipped by
        // the tests below.
        if (!usb_endpoint_xfer_int(endpoint))
            continue;
        int interval = endpoint->bInterval;
        if ((hid->quirks & HID_QUIRK_FULLSPEED_INTERVAL) && dev->speed == USB_SPEED_HIGH) {
            int old = interval;
            // High-speed endpoints give their interval as an exponent in 125 microsecond units,
            // while this device states milliseconds. A value of 10 becomes fls(80) = 7, that is
            // 2^6 = 64 units or 8 ms.
            interval = fls(endpoint->bInterval * 8);
            pr_info("%s: Fixing fullspeed to highspeed interval: %d -> %d\n", hid->name, old, interval);
        }
        // A parameter changes the polling interval of mice, joysticks and keyboards.
        if (hid->collection) {
            switch (hid->collection->usage) {
            case HID_GD_MOUSE:
                if (hid_mousepoll_interval > 0)
                    interval = int(hid_mousepoll_interval);
                break;
            case HID_GD_JOYSTICK:
                if (hid_jspoll_interval > 0)
                    interval = int(hid_jspoll_interval);
                break;
            case HID_GD_KEYBOARD:
                if (hid_kbpoll_interval > 0)
                    interval = int(hid_kbpoll_interval);
                break;
            }
        }
        // Preset for the allocation failures in both branches, which jump to fail without setting
        // ret.
        ret = -ENOMEM;
        if (usb_endpoint_dir_in(endpoint)) {
            if (usbhid->urbin)
                continue;
            if (!(usbhid->urbin = usb_alloc_urb(0, GFP_KERNEL)))
                goto fail;
            unsigned pipe = usb_rcvintpipe(dev, endpoint->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
            usb_fill_int_urb(usbhid->urbin, dev, pipe, usbhid->inbuf, int(insize), hid_irq_in, hid, interval);
            usbhid->urbin->transfer_dma = usbhid->inbuf_dma;
            // The buffer was allocated for DMA and its bus address is given here, so the USB core
            // must not map it again.
            usbhid->urbin->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
        } else {
            if (usbhid->urbout)
                continue;
            if (!(usbhid->urbout = usb_alloc_urb(0, GFP_KERNEL)))
                goto fail;
            unsigned pipe = usb_sndintpipe(dev, endpoint->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
            // The length is 0 for now; hid_submit_out sets it for each report.
            usb_fill_int_urb(usbhid->urbout, dev, pipe, usbhid->outbuf, 0, hid_irq_out, hid, interval);
            usbhid->urbout->transfer_dma = usbhid->outbuf_dma;
            usbhid->urbout->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
        }
    }
    usbhid->urbctrl = usb_alloc_urb(0, GFP_KERNEL);
    if (!usbhid->urbctrl) {
        ret = -ENOMEM;
        goto fail;
    }
    // Pipe and length are placeholders that hid_submit_ctrl replaces for each request. The setup
    // packet in cr is shared, so one control transfer is prepared at a time.
    usb_fill_control_urb(usbhid->urbctrl, dev, 0, reinterpret_cast<unsigned char *>(usbhid->cr), usbhid->ctrlbuf, 1,
                         hid_ctrl, hid);
    usbhid->urbctrl->transfer_dma = usbhid->ctrlbuf_dma;
    usbhid->urbctrl->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    // Tells hid_restart_io that the requests exist and may be used after a reset.
    set_bit(HID_STARTED, &usbhid->iofl);

    if (hid->quirks & HID_QUIRK_ALWAYS_POLL) {
        set_bit(HID_IN_POLLING, &usbhid->iofl);
        intf->needs_remote_wakeup = 1;
        // A failure is only logged, and the device still counts as started.
        ret = hid_start_in(hid);
        if (ret)
            dev_err(&hid->dev, "failed to start in urb: %d\n", ret);
    }
    // A boot keyboard: Num Lock off, and the device may wake the system.
    if (interface->desc.bInterfaceSubClass == USB_INTERFACE_SUBCLASS_BOOT &&
        interface->desc.bInterfaceProtocol == USB_INTERFACE_PROTOCOL_KEYBOARD) {
        usbhid_set_leds(hid);
        device_init_wakeup(&dev->dev, true);
    }
    mutex_unlock(&usbhid->mutex);
    return 0;

fail:
    // Any of these may still be null, which usb_free_urb accepts. The pointers are cleared so that
    // a later start allocates them anew.
    usb_free_urb(usbhid->urbin);
    usb_free_urb(usbhid->urbout);
    usb_free_urb(usbhid->urbctrl);
    usbhid->urbin = usbhid->urbout = usbhid->urbctrl = nullptr;
    hid_free_buffers(dev, hid);
    mutex_unlock(&usbhid->mutex);
    return ret;
}

// Waits for a running timer handler or work item to end. It must not be called with usbhid->lock
// held, because both take that lock through hid_start_in.
static void hid_cancel_delayed_stuff(usbhid_device *usbhid)
{
    timer_delete_sync(&usbhid->io_retry);
    cancel_work_sync(&usbhid->reset_work);
}

// Drops waiting control entries; the caller holds usbhid->lock. Only writes own a buffer, and
// after submission its pointer is null, so an entry in flight frees nothing.
static void hid_ctrl_fifo_free(usbhid_device *usbhid)
{
    while (usbhid->ctrltail != usbhid->ctrlhead) {
        if (usbhid->ctrl[usbhid->ctrltail].dir == USB_DIR_OUT) {
            kfree(usbhid->ctrl[usbhid->ctrltail].raw_report);
            usbhid->ctrl[usbhid->ctrltail].raw_report = nullptr;
        }
        usbhid->ctrltail = u8(usbhid->ctrltail + 1);
    }
}

// To be called once the output request is dead: hid_irq_out advances outtail without checking for
// an empty ring, and would step past outhead if the ring were emptied first.
static void hid_out_fifo_free(usbhid_device *usbhid)
{
    while (usbhid->outtail != usbhid->outhead) {
        kfree(usbhid->out[usbhid->outtail].raw_report);
        usbhid->out[usbhid->outtail].raw_report = nullptr;
        usbhid->outtail = (usbhid->outtail + 1) & (HID_OUTPUT_FIFO_SIZE - 1);
    }
}

// Undoes usbhid_start. New work is blocked first, then running transfers are ended, then timer and
// work, and only after that is memory released.
static void usbhid_stop(hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    if (WARN_ON(!usbhid))
        return;
    if (hid->quirks & HID_QUIRK_ALWAYS_POLL) {
        clear_bit(HID_IN_POLLING, &usbhid->iofl);
        usbhid->intf->needs_remote_wakeup = 0;
    }
    mutex_lock(&usbhid->mutex);
    clear_bit(HID_STARTED, &usbhid->iofl);
    spin_lock_irq(&usbhid->lock);
    // hid_start_in, hid_io_error and usbhid_submit_report test this bit under the same lock, so
    // from here on none of them starts anything.
    set_bit(HID_DISCONNECTED, &usbhid->iofl);
    hid_ctrl_fifo_free(usbhid);
    spin_unlock_irq(&usbhid->lock);
    usb_kill_urb(usbhid->urbin);
    usb_kill_urb(usbhid->urbout);
    usb_kill_urb(usbhid->urbctrl);
    // Output reports still queued were never sent: their buffers go with the queue.
    hid_out_fifo_free(usbhid);
    // Has to come before the requests are freed, since hid_reset reads the pipe from urbin.
    hid_cancel_delayed_stuff(usbhid);
    hid->claimed = 0;
    usb_free_urb(usbhid->urbin);
    usb_free_urb(usbhid->urbctrl);
    usb_free_urb(usbhid->urbout);
    usbhid->urbin = usbhid->urbctrl = usbhid->urbout = nullptr;
    hid_free_buffers(hid_to_usb_dev(hid), hid);
    mutex_unlock(&usbhid->mutex);
}

// Starts input polling for the first listener and sleeps for about 50 ms on the normal path, so it
// needs process context.
static int usbhid_open(hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    int res = 0;
    mutex_lock(&usbhid->mutex);
    set_bit(HID_OPENED, &usbhid->iofl);
    // Polling has run since usbhid_start; setting HID_OPENED is enough to let reports through.
    if (hid->quirks & HID_QUIRK_ALWAYS_POLL) {
        mutex_unlock(&usbhid->mutex);
        return 0;
    }
    usbhid->intf->needs_remote_wakeup = 1;
    // Set before the request is submitted, so that even the first report falls into the dropping
    // period.
    set_bit(HID_RESUME_RUNNING, &usbhid->iofl);
    set_bit(HID_IN_POLLING, &usbhid->iofl);
    res = hid_start_in(hid);
    if (res) {
        // Errors other than a lack of bandwidth are handed to the retry timer and the open
        // succeeds. Input then begins as soon as a retry works.
        if (res != -ENOSPC) {
            hid_io_error(hid);
            res = 0;
        } else {
            // Not enough bandwidth for the interrupt request.
            res = -EBUSY;
            clear_bit(HID_OPENED, &usbhid->iofl);
            clear_bit(HID_IN_POLLING, &usbhid->iofl);
            usbhid->intf->needs_remote_wakeup = 0;
            clear_bit(HID_RESUME_RUNNING, &usbhid->iofl);
            mutex_unlock(&usbhid->mutex);
            return res;
        }
    }
    // Reports of the first 50 ms may be stale (keys held from before): they are dropped.
    msleep(50);
    clear_bit(HID_RESUME_RUNNING, &usbhid->iofl);
    mutex_unlock(&usbhid->mutex);
    return res;
}

// Stops polling unless the device has to be polled at all times; then only delivery stops.
static void usbhid_close(hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    mutex_lock(&usbhid->mutex);
    spin_lock_irq(&usbhid->lock);
    clear_bit(HID_OPENED, &usbhid->iofl);
    // Cleared before the timer and the work are cancelled, as either could otherwise restart the
    // request through hid_start_in after it was killed.
    if (!(hid->quirks & HID_QUIRK_ALWAYS_POLL))
        clear_bit(HID_IN_POLLING, &usbhid->iofl);
    spin_unlock_irq(&usbhid->lock);
    if (!(hid->quirks & HID_QUIRK_ALWAYS_POLL)) {
        hid_cancel_delayed_stuff(usbhid);
        usb_kill_urb(usbhid->urbin);
        usbhid->intf->needs_remote_wakeup = 0;
    }
    mutex_unlock(&usbhid->mutex);
}

const hid_ll_driver usb_hid_driver = {
    .start = usbhid_start,
    .stop = usbhid_stop,
    .open = usbhid_open,
    .close = usbhid_close,
    .power = usbhid_power,
    .parse = usbhid_parse,
    .request = usbhid_request,
    .wait = usbhid_wait_io,
    .raw_request = usbhid_raw_request,
    .output_report = usbhid_output_report,
    .idle = usbhid_idle,
    .may_wakeup = usbhid_may_wakeup,
    .max_buffer_size = 0,
};

// Recognises the transport by the address of its operations table, so it holds for every device
// set up by usbhid_probe.
bool hid_is_usb(const hid_device *hdev) { return hdev->ll_driver == &usb_hid_driver; }

// ---- The USB driver --------------------------------------------------------------------------

static int usbhid_probe(usb_interface *intf, const usb_device_id *)
{
    usb_host_interface *interface = intf->cur_altsetting;
    usb_device *dev = interface_to_usbdev(intf);
    bool has_in = false;
    // An interrupt-in endpoint is required because opening the device and clearing a halt both use
    // the input request. An interrupt-out endpoint is optional.
    for (unsigned n = 0; n < interface->desc.bNumEndpoints; n++)
        if (usb_endpoint_is_int_in(&interface->endpoint[n].desc))
            has_in = true;
    if (!has_in) {
        hid_err(intf, "couldn't find an input interrupt endpoint\n");
        return -ENODEV;
    }
    hid_device *hid = hid_allocate_device();
    if (IS_ERR(hid))
        return int(PTR_ERR(hid));
    usb_set_intfdata(intf, hid);
    hid->ll_driver = &usb_hid_driver;
    hid->dev.parent = &intf->dev;
    hid->bus = BUS_USB;
    hid->vendor = le16_to_cpu(dev->descriptor.idVendor);
    hid->product = le16_to_cpu(dev->descriptor.idProduct);
    hid->version = le16_to_cpu(dev->descriptor.bcdDevice);
    // Makes name an empty string, so that strlcat works below even when there is no manufacturer
    // string.
    hid->name[0] = 0;
    if (interface->desc.bInterfaceProtocol == USB_INTERFACE_PROTOCOL_MOUSE)
        hid->type = HID_TYPE_USBMOUSE;
    else if (interface->desc.bInterfaceProtocol == 0)
        hid->type = HID_TYPE_USBNONE;

    if (dev->manufacturer)
        strscpy(hid->name, dev->manufacturer, sizeof(hid->name));
    if (dev->product) {
        if (dev->manufacturer)
            strlcat(hid->name, " ", sizeof(hid->name));
        strlcat(hid->name, dev->product, sizeof(hid->name));
    }
    // Without either string the name is made from the ids, for example "HID 0c45:760b".
    if (!strlen(hid->name))
        snprintf(hid->name, sizeof(hid->name), "HID %04x:%04x", le16_to_cpu(dev->descriptor.idVendor),
                 le16_to_cpu(dev->descriptor.idProduct));
    snprintf(hid->phys, sizeof(hid->phys), "usb-%s-%s", dev->bus->bus_name, dev->devpath);
    strlcat(hid->phys, "/input", sizeof(hid->phys));
    size_t len = strlen(hid->phys);
    // Appends the interface number, giving a path such as "usb-<bus>-<port>/input0". It is left
    // off if the path already fills the buffer.
    if (len < sizeof(hid->phys) - 1)
        snprintf(hid->phys + len, sizeof(hid->phys) - len, "%d", intf->altsetting[0].desc.bInterfaceNumber);
    // A missing or unreadable serial number leaves uniq empty.
    if (usb_string(dev, dev->descriptor.iSerialNumber, hid->uniq, 64) <= 0)
        hid->uniq[0] = 0;

    auto *usbhid = static_cast<usbhid_device *>(kzalloc(sizeof(usbhid_device), GFP_KERNEL));
    int ret;
    if (!usbhid) {
        ret = -ENOMEM;
        goto err;
    }
    hid->driver_data = usbhid;
    usbhid->hid = hid;
    usbhid->intf = intf;
    usbhid->ifnum = interface->desc.bInterfaceNumber;
    init_waitqueue_head(&usbhid->wait);
    INIT_WORK(&usbhid->reset_work, hid_reset);
    timer_setup(&usbhid->io_retry, hid_retry_timeout, 0);
    spin_lock_init(&usbhid->lock);
    mutex_init(&usbhid->mutex);

    // The callbacks in usb_hid_driver may run from here on, so lock, mutex, timer, work and back
    // pointers are all set up before.
    ret = hid_add_device(hid);
    if (ret) {
        // -ENODEV is an expected outcome, for instance when usbhid_parse meets an ignored device,
        // and so stays silent.
        if (ret != -ENODEV)
            hid_err(intf, "can't add hid device: %d\n", ret);
        goto err_free;
    }
    return 0;
err_free:
    kfree(usbhid);
    hid->driver_data = nullptr;
err:
    usb_set_intfdata(intf, nullptr);
    hid_destroy_device(hid);
    return ret;
}

// Blocks new transfers before the device is taken down, since the hardware is gone or about to be
// released. The transport's own structure is freed last, because the callbacks reach it through
// driver_data.
static void usbhid_disconnect(usb_interface *intf)
{
    auto *hid = static_cast<hid_device *>(usb_get_intfdata(intf));
    if (WARN_ON(!hid))
        return;
    usbhid_device *usbhid = usbhid_of(hid);
    spin_lock_irq(&usbhid->lock);
    set_bit(HID_DISCONNECTED, &usbhid->iofl);
    spin_unlock_irq(&usbhid->lock);
    hid_destroy_device(hid);
    usb_set_intfdata(intf, nullptr);
    kfree(usbhid);
}

// Quiets the interface before a device reset. With HID_RESET_PENDING set, usbhid_restart_queue
// starts nothing, so reports queued from now on wait in their rings until hid_restart_io.
static int hid_pre_reset(usb_interface *intf)
{
    auto *hid = static_cast<hid_device *>(usb_get_intfdata(intf));
    usbhid_device *usbhid = usbhid_of(hid);
    spin_lock_irq(&usbhid->lock);
    set_bit(HID_RESET_PENDING, &usbhid->iofl);
    spin_unlock_irq(&usbhid->lock);
    // The timer goes before the requests are killed; otherwise a retry could submit the input
    // request again. The lock is not held, since the timer handler needs it.
    timer_delete_sync(&usbhid->io_retry);
    usb_kill_urb(usbhid->urbin);
    usb_kill_urb(usbhid->urbout);
    usb_kill_urb(usbhid->urbctrl);
    return 0;
}

// Resumes transfers once the device is usable again. Called without the lock, which hid_start_in
// takes itself.
static void hid_restart_io(hid_device *hid)
{
    usbhid_device *usbhid = usbhid_of(hid);
    int clear_halt = test_bit(HID_CLEAR_HALT, &usbhid->iofl);
    int reset_pending = test_bit(HID_RESET_PENDING, &usbhid->iofl);
    spin_lock_irq(&usbhid->lock);
    clear_bit(HID_SUSPENDED, &usbhid->iofl);
    usbhid_mark_busy(usbhid);
    if (clear_halt || reset_pending)
        schedule_work(&usbhid->reset_work);
    // Errors from before the interruption no longer count towards the one-second limit.
    usbhid->retry_delay = 0;
    spin_unlock_irq(&usbhid->lock);
    // With a reset still due, hid_reset carries on from here; without HID_STARTED there are no
    // requests to submit.
    if (reset_pending || !test_bit(HID_STARTED, &usbhid->iofl))
        return;
    // An endpoint that is still halted is left to the work item scheduled above, which clears it
    // and then starts input.
    if (!clear_halt) {
        if (hid_start_in(hid) < 0)
            hid_io_error(hid);
    }
    // Reports that were queued while transfers were stopped go out now. Empty queues are left
    // alone by usbhid_restart_queue.
    spin_lock_irq(&usbhid->lock);
    if (usbhid->urbout && !test_bit(HID_OUT_RUNNING, &usbhid->iofl))
        usbhid_restart_out_queue(usbhid);
    if (!test_bit(HID_CTRL_RUNNING, &usbhid->iofl))
        usbhid_restart_ctrl_queue(usbhid);
    spin_unlock_irq(&usbhid->lock);
}

// Compares the report descriptor with the copy kept from binding, as a device may come back from a
// reset with other firmware behaviour. Only if they match are the pending bits cleared and
// transfers resumed.
static int hid_post_reset(usb_interface *intf)
{
    usb_device *dev = interface_to_usbdev(intf);
    auto *hid = static_cast<hid_device *>(usb_get_intfdata(intf));
    usbhid_device *usbhid = usbhid_of(hid);
    usb_host_interface *interface = intf->cur_altsetting;
    // The device must still describe itself as before; else it is bound anew.
    u8 *rdesc = static_cast<u8 *>(kmalloc(hid->dev_rsize ? hid->dev_rsize : 1, GFP_KERNEL));
    if (!rdesc)
        return -ENOMEM;
    int status = hid_get_class_descriptor(dev, interface->desc.bInterfaceNumber, HID_DT_REPORT, rdesc,
                                          int(hid->dev_rsize));
    if (status < 0) {
        dbg_hid("reading report descriptor failed (post_reset)\n");
        kfree(rdesc);
        return status;
    }
    status = memcmp(rdesc, hid->dev_rdesc, hid->dev_rsize);
    kfree(rdesc);
    if (status != 0) {
        dbg_hid("report descriptor changed\n");
        return -EPERM;
    }
    spin_lock_irq(&usbhid->lock);
    // Both must be clear before hid_restart_io reads them, or it would schedule another reset or
    // clear-halt instead of restarting the queues.
    clear_bit(HID_RESET_PENDING, &usbhid->iofl);
    clear_bit(HID_CLEAR_HALT, &usbhid->iofl);
    spin_unlock_irq(&usbhid->lock);
    // A reset puts the idle rate back to the device's default, so it is set again as in
    // usbhid_parse.
    hid_set_idle(dev, intf->cur_altsetting->desc.bInterfaceNumber, 0, 0);
    hid_restart_io(hid);
    return 0;
}

// Matches on the interface class alone, so single interfaces of a composite device are bound too,
// whatever the vendor. The empty entry ends the table.
static const usb_device_id hid_usb_ids[] = {
    {.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_INTERFACE_CLASS_HID},
    {},
};

static usb_driver hid_driver = {
    .name = "usbhid",
    .probe = usbhid_probe,
    .disconnect = usbhid_disconnect,
    .pre_reset = hid_pre_reset,
    .post_reset = hid_post_reset,
    .id_table = hid_usb_ids,
};

usb_interface *usbhid_find_interface(int minor) { return usb_find_interface(&hid_driver, minor); }

// Quirks are set up before the driver is registered, because registration can probe devices
// already plugged in and usbhid_parse looks their quirks up. A failed registration releases them
// again.
int hid_usb_init()
{
    int retval = hid_quirks_init(quirks_param, BUS_USB, MAX_USBHID_BOOT_QUIRKS);
    if (retval)
        return retval;
    retval = usb_register_driver(&hid_driver, nullptr, "usbhid");
    if (retval) {
        hid_quirks_exit(BUS_USB);
        return retval;
    }
    pr_info("usbhid: USB HID core driver\n");
    return 0;
}
// The sync level runs after the plain device_initcall functions, so built-in HID drivers
// registered there, such as the redragon one, are present before the first USB device is probed.
device_initcall_sync(hid_usb_init);

} // namespace vorel
