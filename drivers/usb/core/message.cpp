// Synchronous transfers built on URBs: control, bulk and interrupt messages, the standard
// descriptor, status and halt requests, string descriptors with their language, and
// scatter-gather requests split into many URBs.  Also the host side of enabling and disabling
// endpoints.
#include "usb.h"

#include <vorel/ctype.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/nls.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/bitops.h>
#include <vorel/mutex.h>
#include <vorel/sysfs.h>

namespace vorel {

// ---- Endpoints -------------------------------------------------------------------------------

void usb_enable_endpoint(usb_device *dev, usb_host_endpoint *ep, bool reset_ep)
{
    // The ep_in and ep_out tables are indexed by endpoint number, without the direction bit. A
    // control endpoint works in both directions, so it is entered in both tables, while any other
    // type lands in exactly one.
    int epnum = usb_endpoint_num(&ep->desc);
    bool is_out = usb_endpoint_dir_out(&ep->desc);
    bool is_control = usb_endpoint_xfer_control(&ep->desc);
    // The host side is reset before the endpoint becomes reachable through the tables, so a
    // transfer that looks it up there starts from fresh state.
    if (reset_ep)
        usb_hcd_reset_endpoint(dev, ep);
    if (is_out || is_control)
        dev->ep_out[epnum] = ep;
    if (!is_out || is_control)
        dev->ep_in[epnum] = ep;
    ep->enabled = 1;
}

// Takes an endpoint address, not a pipe: the low bits give the number and USB_DIR_IN selects the
// table. With reset_hardware false the endpoint is only marked disabled and flushed. It keeps its
// table entry, so a later call with true, or a re-enable, still finds it.
void usb_disable_endpoint(usb_device *dev, unsigned epaddr, bool reset_hardware)
{
    if (!dev)
        return;
    unsigned epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
    usb_host_endpoint *ep;
    if (!(epaddr & USB_DIR_IN)) {
        ep = dev->ep_out[epnum];
        // Endpoint 0 keeps its table entry even on a full disable, because control requests go on
        // using it.
        if (reset_hardware && epnum != 0)
            dev->ep_out[epnum] = nullptr;
    } else {
        ep = dev->ep_in[epnum];
        if (reset_hardware && epnum != 0)
            dev->ep_in[epnum] = nullptr;
    }
    if (ep) {
        // The flag is cleared before the flush, so the endpoint already counts as disabled while
        // its queued URBs are being thrown out.
        ep->enabled = 0;
        usb_hcd_flush_endpoint(dev, ep);
        if (reset_hardware)
            usb_hcd_disable_endpoint(dev, ep);
    }
}

// ---- Synchronous transfers -------------------------------------------------------------------

// Submits and waits; the URB is freed.  Not killable: at most 60 s.
static int usb_start_wait_urb(urb *u, int timeout, int *actual_length, bool killable)
{
    // The context lives on this stack frame, so the function must not return while the URB can
    // still complete. That is why both give-up paths below call usb_kill_urb, which waits until
    // the completion handler has finished.
    usb_api_context ctx;
    init_completion(&ctx.done);
    ctx.status = 0;
    u->context = &ctx;
    // Cleared up front so that a failed submission reports zero bytes through actual_length.
    u->actual_length = 0;
    int retval = usb_submit_urb(u, GFP_NOIO);
    if (retval)
        goto out;

    if (!killable) {
        // Zero, negative and oversized timeouts all become 60000 ms here. In the killable branch a
        // timeout of zero or less means waiting without limit instead.
        if (timeout <= 0 || timeout > 60000)
            timeout = 60000;
        if (!wait_for_completion_timeout(&ctx.done, msecs_to_jiffies(unsigned(timeout)))) {
            usb_kill_urb(u);
            // A status of -ENOENT shows that the kill ended the transfer, so the caller gets
            // -ETIMEDOUT. With any other status the URB finished by itself just as the wait ran
            // out, and its real result is kept, which may even be 0.
            retval = ctx.status == -ENOENT ? -ETIMEDOUT : ctx.status;
        } else {
            retval = ctx.status;
        }
    } else {
        long rc;
        // The two waits are brought to one convention: positive means completed, 0 means timed
        // out, negative means interrupted by a fatal signal.
        if (timeout <= 0)
            rc = wait_for_completion_killable(&ctx.done) ? -ERESTARTSYS : 1;
        else
            rc = wait_for_completion_killable_timeout(&ctx.done, msecs_to_jiffies(unsigned(timeout)));
        if (rc > 0) {
            retval = ctx.status;
        } else {
            usb_kill_urb(u);
            // Same race as in the branch above: only a URB that was really killed reports the
            // timeout or the signal, while one that finished in time reports its own status.
            retval = ctx.status == -ENOENT ? (rc == 0 ? -ETIMEDOUT : int(rc)) : ctx.status;
        }
    }
out:
    // Reached on failed submission too. The length is copied before the URB is freed, and partial
    // data is reported even when an error is returned, so callers can look at both.
    if (actual_length)
        *actual_length = int(u->actual_length);
    usb_free_urb(u);
    return retval;
}

// Returns the number of bytes moved in the data stage, or a negative error. The data pointer goes
// into the URB unchanged, so it must be memory suitable for transfers, not a stack buffer; the
// send and recv variants below copy through the heap for callers that cannot promise this.
int usb_control_msg(usb_device *dev, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
                    u16 size, int timeout)
{
    // The setup packet is allocated separately from the stack because the host controller reads it
    // directly. Its 16-bit fields travel in little-endian order, hence the conversions below.
    auto *dr = static_cast<usb_ctrlrequest *>(kmalloc(sizeof(usb_ctrlrequest), GFP_NOIO));
    if (!dr)
        return -ENOMEM;
    dr->bRequestType = requesttype;
    dr->bRequest = request;
    dr->wValue = cpu_to_le16(value);
    dr->wIndex = cpu_to_le16(index);
    dr->wLength = cpu_to_le16(size);

    int ret, length = 0;
    urb *u = usb_alloc_urb(0, GFP_NOIO);
    if (!u) {
        ret = -ENOMEM;
    } else {
        usb_fill_control_urb(u, dev, pipe, reinterpret_cast<unsigned char *>(dr), data, size,
                             usb_api_blocking_completion, nullptr);
        ret = usb_start_wait_urb(u, timeout, &length, false);
    }
    // Freeing the setup packet is sound at this point because usb_start_wait_urb returns only once
    // the URB is finished or was never accepted.
    kfree(dr);
    // The pause applies after failed requests too, so devices with this quirk never see two
    // control messages back to back from here.
    if (dev->quirks & USB_QUIRK_DELAY_CTRL_MSG)
        msleep(200);
    return ret < 0 ? ret : length;
}

// Sends from a private copy, so driver_data may be constant or on the stack. The byte count is
// dropped: success is 0. A size of 0 skips the copy and sends a request without a data stage.
int usb_control_msg_send(usb_device *dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         const void *driver_data, u16 size, int timeout, gfp_t memflags)
{
    void *data = nullptr;
    if (size) {
        data = kmemdup(driver_data, size, memflags);
        if (!data)
            return -ENOMEM;
    }
    int ret = usb_control_msg(dev, usb_sndctrlpipe(dev, endpoint), request, requesttype, value, index, data, size,
                              timeout);
    kfree(data);
    return ret < 0 ? ret : 0;
}

// All or nothing: driver_data is written only when exactly size bytes arrived. A request for 8
// bytes answered with 5 gives -EREMOTEIO and leaves the caller's buffer untouched.
int usb_control_msg_recv(usb_device *dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         void *driver_data, u16 size, int timeout, gfp_t memflags)
{
    if (!size || !driver_data)
        return -EINVAL;
    void *data = kmalloc(size, memflags);
    if (!data)
        return -ENOMEM;
    int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, endpoint), request, requesttype, value, index, data, size,
                              timeout);
    if (ret >= 0) {
        if (ret == size) {
            memcpy(driver_data, data, size);
            ret = 0;
        } else {
            ret = -EREMOTEIO;
        }
    }
    kfree(data);
    return ret;
}

// Common path of the bulk and interrupt calls. The descriptor of the endpoint, not the pipe type
// passed in, decides which kind of URB is built, so a caller may use the bulk function on an
// interrupt endpoint. The URB is handed over to usb_start_wait_urb, which frees it.
static int bulk_msg(usb_device *usb_dev, unsigned pipe, void *data, int len, int *actual_length, int timeout,
                    bool killable)
{
    usb_host_endpoint *ep = usb_pipe_endpoint(usb_dev, pipe);
    if (!ep || len < 0)
        return -EINVAL;
    urb *u = usb_alloc_urb(0, GFP_KERNEL);
    if (!u)
        return -ENOMEM;
    if (usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_INT) {
        // The pipe type sits in the top two bits; they are cleared and set to interrupt while
        // device, endpoint and direction stay as they were.
        pipe = (pipe & ~(3u << 30)) | (PIPE_INTERRUPT << 30);
        usb_fill_int_urb(u, usb_dev, pipe, data, len, usb_api_blocking_completion, nullptr, ep->desc.bInterval);
    } else {
        usb_fill_bulk_urb(u, usb_dev, pipe, data, len, usb_api_blocking_completion, nullptr);
    }
    return usb_start_wait_urb(u, timeout, actual_length, killable);
}

int usb_bulk_msg(usb_device *usb_dev, unsigned pipe, void *data, int len, int *actual_length, int timeout)
{
    return bulk_msg(usb_dev, pipe, data, len, actual_length, timeout, false);
}

// Needs no code of its own, since bulk_msg recognises interrupt endpoints from their descriptor.
int usb_interrupt_msg(usb_device *usb_dev, unsigned pipe, void *data, int len, int *actual_length, int timeout)
{
    return usb_bulk_msg(usb_dev, pipe, data, len, actual_length, timeout);
}

// Differs from usb_bulk_msg in two ways: a fatal signal ends the wait, and a timeout of zero or
// less waits without limit rather than being cut to 60 s.
int usb_bulk_msg_killable(usb_device *usb_dev, unsigned pipe, void *data, int len, int *actual_length, int timeout)
{
    return bulk_msg(usb_dev, pipe, data, len, actual_length, timeout, true);
}

// ---- Standard requests -----------------------------------------------------------------------

int usb_get_descriptor(usb_device *dev, unsigned char type, unsigned char index, void *buf, int size)
{
    if (size <= 0)
        return -EINVAL;
    // The buffer is cleared so that a short answer leaves zeros behind it rather than old
    // contents.
    memset(buf, 0, size_t(size));
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        // The value field holds the type in its high byte and the index in its low byte: type 2
        // with index 1 gives 0x0201.
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                 u16((type << 8) + index), 0, buf, u16(size), USB_CTRL_GET_TIMEOUT);
        // Empty answers and errors are tried again, up to three attempts in all. A timeout is not,
        // because each further try could cost the full wait again.
        if (result <= 0 && result != -ETIMEDOUT)
            continue;
        // The second byte of a descriptor repeats its type. A mismatch means the device sent
        // something else, and if the last attempt also ends this way the caller sees -ENODATA.
        if (result > 1 && static_cast<u8 *>(buf)[1] != type) {
            result = -ENODATA;
            continue;
        }
        break;
    }
    return result;
}

// Returns a heap copy that the caller must free, or an error encoded in the pointer. It never
// returns null, so the result has to be tested with IS_ERR.
usb_device_descriptor *usb_get_device_descriptor(usb_device *udev)
{
    auto *desc = static_cast<usb_device_descriptor *>(kmalloc(sizeof(usb_device_descriptor), GFP_NOIO));
    if (!desc)
        return static_cast<usb_device_descriptor *>(ERR_PTR(-ENOMEM));
    int ret = usb_get_descriptor(udev, USB_DT_DEVICE, 0, desc, sizeof(*desc));
    if (ret == int(sizeof(*desc)))
        return desc;
    // A short but otherwise successful read becomes -EMSGSIZE, since ERR_PTR must carry a negative
    // number and a partial descriptor is of no use.
    if (ret >= 0)
        ret = -EMSGSIZE;
    kfree(desc);
    return static_cast<usb_device_descriptor *>(ERR_PTR(ret));
}

// The width of the result depends on type: data must point to a u16 for the standard status and to
// a u32 for PTM, which is accepted only for the device as recipient. It is written in CPU byte
// order, and only on success.
int usb_get_status(usb_device *dev, int recip, int type, int target, void *data)
{
    int length;
    switch (type) {
    case USB_STATUS_TYPE_STANDARD:
        length = 2;
        break;
    case USB_STATUS_TYPE_PTM:
        if (recip != USB_RECIP_DEVICE)
            return -EINVAL;
        length = 4;
        break;
    default:
        return -EINVAL;
    }
    void *status = kmalloc(size_t(length), GFP_KERNEL);
    if (!status)
        return -ENOMEM;
    int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_STATUS, u8(USB_DIR_IN | recip), u16(0),
                              u16(target), status, u16(length), USB_CTRL_GET_TIMEOUT);
    // Only the full length counts as an answer. One byte out of two, for example, becomes -EIO,
    // and data stays untouched.
    if (ret == length) {
        if (length == 2)
            *static_cast<u16 *>(data) = get_unaligned_le16(status);
        else
            *static_cast<u32 *>(data) = get_unaligned_le32(status);
        ret = 0;
    } else if (ret >= 0) {
        ret = -EIO;
    }
    kfree(status);
    return ret;
}

// Resets the host's state for one endpoint and sends nothing to the device. An address with no
// table entry is silently ignored.
void usb_reset_endpoint(usb_device *dev, unsigned epaddr)
{
    unsigned epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
    usb_host_endpoint *ep = (epaddr & USB_DIR_IN) ? dev->ep_in[epnum] : dev->ep_out[epnum];
    if (ep)
        usb_hcd_reset_endpoint(dev, ep);
}

// Clears the halt on both sides: first the device through a request on endpoint 0, then the host.
// Both restart their data toggle or sequence number, so doing only one of the two would leave them
// out of step.
int usb_clear_halt(usb_device *dev, unsigned pipe)
{
    unsigned endp = usb_pipeendpoint(pipe);
    if (usb_pipein(pipe))
        endp |= USB_DIR_IN;
    int result = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
                                 USB_ENDPOINT_HALT, u16(endp), nullptr, 0, USB_CTRL_SET_TIMEOUT);
    // If the device refused, the host state is left alone so that the two sides still agree.
    if (result < 0)
        return result;
    usb_reset_endpoint(dev, endp);
    return 0;
}

// Tells a SuperSpeed or faster device the delay added by the hubs above it. Hubs and slower
// devices are skipped and count as success.
int usb_set_isoch_delay(usb_device *dev)
{
    if (dev->descriptor.bDeviceClass == USB_CLASS_HUB)
        return 0;
    if (dev->speed < USB_SPEED_SUPER)
        return 0;
    return usb_control_msg_send(dev, 0, USB_REQ_SET_ISOCH_DELAY, USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE,
                                dev->hub_delay, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT, GFP_NOIO);
}

// ---- Strings ---------------------------------------------------------------------------------

constexpr u16 USB_STRING_LANGID_ENGLISH = 0x0409;
// Large enough for the longest descriptor, whose one-byte length field can say at most 255.
constexpr size_t USB_STRING_BUFFER = 256;
// Room for 127 UTF-16 units at up to 3 UTF-8 bytes each, plus the terminator: 382 bytes. A
// surrogate pair uses two units for 4 bytes and so fits as well.
constexpr size_t MAX_USB_STRING_SIZE = 127 * 3 + 1;

int usb_get_string(usb_device *dev, unsigned short langid, unsigned char index, void *buf, int size)
{
    if (size <= 0)
        return -EINVAL;
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                 u16((USB_DT_STRING << 8) + index), langid, buf, u16(size), USB_CTRL_GET_TIMEOUT);
        // An empty answer or a stall is tried again. Unlike in usb_get_descriptor, other errors
        // end the loop at once.
        if (result == 0 || result == -EPIPE)
            continue;
        // A zero header is the broken-device form that usb_string_sub repairs.
        const u8 *b = static_cast<u8 *>(buf);
        // A wrong type is rejected unless both header bytes are zero.
        if (result > 1 && b[1] != USB_DT_STRING && (b[0] || b[1])) {
            result = -ENODATA;
            continue;
        }
        break;
    }
    return result;
}

// Broken devices answer with a zero header: the length is the run of ASCII characters, each
// followed by a zero byte.
static void usb_try_string_workarounds(unsigned char *buf, int *length)
{
    int newlength, oldlength = *length;
    // Starts after the two header bytes and steps one UTF-16 unit at a time. For 00 00 41 00 42 00
    // with length 6 it accepts the units at 2 and 4 and stops at 6, so the header length becomes
    // 6. If the first unit is already unusable, nothing is changed.
    for (newlength = 2; newlength + 1 < oldlength; newlength += 2)
        if (!isprint(buf[newlength]) || buf[newlength + 1])
            break;
    if (newlength > 2) {
        buf[0] = u8(newlength);
        *length = newlength;
    }
}

// Reads one string descriptor into a buffer of 256 bytes: its usable length, even, or an error.
static int usb_string_sub(usb_device *dev, unsigned langid, unsigned index, unsigned char *buf)
{
    int rc;
    // For devices with this quirk the 255-byte request is never sent; the made-up error leads
    // straight into the two-step read.
    if (dev->quirks & USB_QUIRK_STRING_FETCH_255)
        rc = -EIO;
    else
        rc = usb_get_string(dev, u16(langid), u8(index), buf, 255);

    // Second way of reading: fetch only the two header bytes, then ask for exactly the length they
    // announce. This serves devices that cannot cope with a request longer than the string.
    if (rc < 2) {
        rc = usb_get_string(dev, u16(langid), u8(index), buf, 2);
        if (rc == 2)
            rc = usb_get_string(dev, u16(langid), u8(index), buf, buf[0]);
    }
    if (rc >= 2) {
        if (!buf[0] && !buf[1])
            usb_try_string_workarounds(buf, &rc);
        // The usable length is the smaller of what arrived and what the header claims, rounded
        // down to whole UTF-16 units. With 9 bytes received and a header of 7, the result is 6.
        if (buf[0] < rc)
            rc = buf[0];
        rc = rc - (rc & 1);
    }
    // Fewer than two bytes do not even hold a header. Errors pass through, and 0 or 1 becomes
    // -EINVAL, so callers get either at least 2 or a negative value.
    if (rc < 2)
        rc = rc < 0 ? rc : -EINVAL;
    return rc;
}

// Finds the language for later string requests and remembers the outcome in the device, so
// descriptor 0 is normally read once. have_langid marks a usable language; a negative
// string_langid marks a failed read, after which each call returns -EPIPE without asking the
// device. tbuf must hold 256 bytes and is overwritten.
static int usb_get_langid(usb_device *dev, unsigned char *tbuf)
{
    if (dev->have_langid)
        return 0;
    if (dev->string_langid < 0)
        return -EPIPE;
    int err = usb_string_sub(dev, 0, 0, tbuf);
    // String descriptor 0 lists language codes after its two-byte header, so at least 4 bytes are
    // needed for one. A result of 2 is a bare header; the device may still have strings, so
    // English is assumed.
    if (err == -ENODATA || (err > 0 && err < 4)) {
        dev->string_langid = USB_STRING_LANGID_ENGLISH;
        dev->have_langid = 1;
        dev_err(&dev->dev, "language id specifier not provided by device, defaulting to English\n");
        return 0;
    }
    if (err < 0) {
        dev_info(&dev->dev, "string descriptor 0 read error: %d\n", err);
        dev->string_langid = -1;
        return -EPIPE;
    }
    // Takes the first listed language, low byte first: 09 04 gives 0x0409.
    dev->string_langid = tbuf[2] | (tbuf[3] << 8);
    dev->have_langid = 1;
    return 0;
}

// Fetches a string as zero-terminated UTF-8 and returns its length in bytes without the
// terminator, or a negative error. Text that does not fit in size is cut off.
int usb_string(usb_device *dev, int index, char *buf, size_t size)
{
    if (dev->state == USB_STATE_SUSPENDED)
        return -EHOSTUNREACH;
    if (size == 0 || !buf)
        return -EINVAL;
    // From here on, every failure leaves the caller with an empty string instead of stale bytes.
    buf[0] = 0;
    // Index 0 is the language list, not text, and the index has to fit in one byte.
    if (index <= 0 || index >= 256)
        return -EINVAL;
    auto *tbuf = static_cast<unsigned char *>(kmalloc(USB_STRING_BUFFER, GFP_NOIO));
    if (!tbuf)
        return -ENOMEM;

    // tbuf is used twice: first for the language list, then for the string itself. Nothing from
    // the first read is needed later, as the language is stored in the device.
    int err = usb_get_langid(dev, tbuf);
    if (err < 0)
        goto errout;
    err = usb_string_sub(dev, unsigned(dev->string_langid), unsigned(index), tbuf);
    if (err < 0)
        goto errout;
    // One byte is held back for the terminator. The descriptor length includes the two-byte
    // header, so a result of 10 means (10 - 2) / 2 = 4 UTF-16 units.
    size--;
    err = utf16s_to_utf8s(reinterpret_cast<wchar_t16 *>(&tbuf[2]), (err - 2) / 2, UTF16_LITTLE_ENDIAN,
                          reinterpret_cast<u8 *>(buf), int(size));
    buf[err] = 0;
    if (tbuf[1] != USB_DT_STRING)
        dev_dbg(&dev->dev, "wrong descriptor type %02x for string %d (\"%s\")\n", tbuf[1], index, buf);
errout:
    kfree(tbuf);
    return err;
}

// Returns a heap copy that the caller must free. Null stands for no index, an empty string, a
// failed read or no memory alike.
char *usb_cache_string(usb_device *udev, int index)
{
    if (index <= 0)
        return nullptr;
    char *smallbuf = nullptr;
    char *buf = static_cast<char *>(kmalloc(MAX_USB_STRING_SIZE, GFP_NOIO));
    if (buf) {
        int len = usb_string(udev, index, buf, MAX_USB_STRING_SIZE);
        if (len > 0) {
            // The count is raised first so that the copy includes the terminator.
            smallbuf = static_cast<char *>(kmalloc(size_t(++len), GFP_NOIO));
            // Without memory for the trimmed copy, the large buffer itself is handed out. It holds
            // the same string and is freed the same way.
            if (!smallbuf)
                return buf;
            memcpy(smallbuf, buf, size_t(len));
        }
        kfree(buf);
    }
    return smallbuf;
}

// ---- Wireless status -------------------------------------------------------------------------

void __usb_wireless_status_intf(work_item *ws)
{
    usb_interface *iface = container_of(ws, usb_interface, wireless_status_work);
    // The parent's lock is held so that the check of sysfs_files_created and the notification
    // belong together.
    device_lock(iface->dev.parent);
    if (iface->sysfs_files_created)
        sysfs_notify(&iface->dev.kobj, nullptr, "wireless_status");
    device_unlock(iface->dev.parent);
    // Comes last because the reference is what keeps the interface, and the work item inside it,
    // alive up to here.
    usb_put_intf(iface);
}

int usb_set_wireless_status(usb_interface *iface, usb_wireless_status status)
{
    if (iface->wireless_status == status)
        return -EALREADY;
    usb_get_intf(iface);
    iface->wireless_status = status;
    schedule_work(&iface->wireless_status_work);
    return 0;
}

// ---- Scatter-gather requests -----------------------------------------------------------------

static void sg_clean(usb_sg_request *io)
{
    // Frees exactly io->entries URBs, so a half-finished set-up must first lower that count to
    // what it allocated. Clearing the array pointer makes a repeated call harmless.
    if (io->urbs) {
        while (io->entries--)
            usb_free_urb(io->urbs[io->entries]);
        kfree(io->urbs);
        io->urbs = nullptr;
    }
    io->dev = nullptr;
}

static bool unlink_failed(int retval)
{
    // These codes are normal outcomes of an asynchronous unlink: it has started, or the URB was
    // not queued, is already finishing or has lost its device. Only other values are worth a
    // message.
    return retval != -EINPROGRESS && retval != -ENODEV && retval != -EBUSY && retval != -EIDRM;
}

// Runs when a URB finishes, possibly in interrupt context. The first real error becomes the status
// of the request and stops the URBs after it; every completion adds its bytes and lowers count,
// and the one that reaches zero wakes usb_sg_wait.
static void sg_complete(urb *u)
{
    auto *io = static_cast<usb_sg_request *>(u->context);
    int status = u->status;
    unsigned long flags;

    spin_lock_irqsave(&io->lock, flags);
    if (io->status && (io->status != -ECONNRESET || status != -ECONNRESET) && u->actual_length)
        dev_err(io->dev->bus->controller, "dev %s ep%d%s scatterlist error %d/%d\n", io->dev->devpath,
                usb_endpoint_num(&u->ep->desc), usb_urb_dir_in(u) ? "in" : "out", status, io->status);

    // -ECONNRESET means this URB was unlinked on purpose, so it is not taken as a new error.
    // Because io->status is set before the lock is dropped, no other completion can start a second
    // round of unlinking.
    if (io->status == 0 && status && status != -ECONNRESET) {
        io->status = status;
        // An unlink may complete at once: the lock is free meanwhile.
        spin_unlock_irqrestore(&io->lock, flags);
        bool found = false;
        for (int i = 0; i < io->entries; i++) {
            if (!io->urbs[i])
                continue;
            // Only URBs behind the failed one are stopped; those before it were queued earlier and
            // finish by themselves. Blocking comes before unlinking so that usb_sg_wait cannot
            // submit one of them in between.
            if (found) {
                usb_block_urb(io->urbs[i]);
                int retval = usb_unlink_urb(io->urbs[i]);
                if (unlink_failed(retval))
                    dev_err(&io->dev->dev, "%s, unlink --> %d\n", "sg_complete", retval);
            } else if (u == io->urbs[i]) {
                found = true;
            }
        }
        spin_lock_irqsave(&io->lock, flags);
    }
    // Bytes count for failed and unlinked URBs too, so io->bytes is what was really moved.
    io->bytes += u->actual_length;
    io->count--;
    if (!io->count)
        complete(&io->complete);
    spin_unlock_irqrestore(&io->lock, flags);
}

// Prepares a bulk or interrupt request without submitting anything. If the bus supports scatter
// lists, one URB covers the whole list; otherwise each list entry gets its own. A length of 0
// means the whole list. After success usb_sg_wait must follow, as it also frees the URBs.
int usb_sg_init(usb_sg_request *io, usb_device *dev, unsigned pipe, unsigned period, scatterlist *sg, int nents,
                size_t length, gfp_t mem_flags)
{
    if (!io || !dev || !sg || usb_pipecontrol(pipe) || usb_pipeisoc(pipe) || nents <= 0)
        return -EINVAL;

    spin_lock_init(&io->lock);
    io->dev = dev;
    io->pipe = pipe;

    bool use_sg = dev->bus->sg_tablesize > 0;
    io->entries = use_sg ? 1 : nents;
    io->urbs = static_cast<urb **>(kmalloc_array(size_t(io->entries), sizeof(*io->urbs), mem_flags));
    if (!io->urbs)
        goto nomem;

    {
        // With many URBs in a row, an interrupt for each would be wasteful, so they ask for none;
        // the last one gets it back below.
        u32 urb_flags = URB_NO_INTERRUPT;
        // For reads a short packet counts as an error, so the queue stops there instead of letting
        // following data land in the next buffer.
        if (usb_pipein(pipe))
            urb_flags |= URB_SHORT_NOT_OK;
        scatterlist *s = sg;
        int i;
        for (i = 0; i < io->entries; i++, s = sg_next(s)) {
            urb *u = usb_alloc_urb(0, mem_flags);
            if (!u) {
                // Lowered to the number already allocated, so that sg_clean does not touch the
                // unset slots behind it.
                io->entries = i;
                goto nomem;
            }
            io->urbs[i] = u;
            // The device is filled in only just before submission, in usb_sg_wait. Until then an
            // unlink finds no device and answers -ENODEV, which unlink_failed accepts.
            u->dev = nullptr;
            u->pipe = pipe;
            u->interval = int(period);
            u->transfer_flags = urb_flags;
            u->complete = sg_complete;
            u->context = io;
            u->sg = s;
            size_t len;
            if (use_sg) {
                u->transfer_buffer = nullptr;
                u->num_sgs = nents;
                len = length;
                if (len == 0) {
                    scatterlist *s2;
                    int j;
                    for_each_sg(sg, s2, nents, j) len += s2->length;
                }
            } else {
                u->transfer_buffer = sg_virt(s);
                len = s->length;
                // Cuts the list to the requested length. With length 5000 and entries of 4096
                // bytes, the first URB takes 4096 and the second 904; then length is 0, entries
                // becomes 2 and the loop ends, leaving the rest of the list unused.
                if (length) {
                    len = len < length ? len : length;
                    length -= len;
                    if (length == 0)
                        io->entries = i + 1;
                }
            }
            u->transfer_buffer_length = u32(len);
        }
        // The loop has left i one past the last URB built, which is the one that must report
        // completion.
        io->urbs[i - 1]->transfer_flags &= ~URB_NO_INTERRUPT;
    }

    // count holds all entries before the first submission, so early completions cannot bring it to
    // zero while others are still to be queued.
    io->count = io->entries;
    io->status = 0;
    io->bytes = 0;
    init_completion(&io->complete);
    return 0;

nomem:
    sg_clean(io);
    return -ENOMEM;
}

// Submits the URBs in order, sleeps until the last has finished and then frees them. The result is
// left in io->status and io->bytes. It may sleep, and the request cannot be reused without a new
// usb_sg_init.
void usb_sg_wait(usb_sg_request *io)
{
    int entries = io->entries;
    unsigned long flags;
    int i = 0;

    spin_lock_irqsave(&io->lock, flags);
    // The status is looked at under the lock before each submission, so an error from a finished
    // URB or a cancel from elsewhere stops the queueing.
    while (i < entries && !io->status) {
        io->urbs[i]->dev = io->dev;
        // The lock must be free during submission, as the URB may complete at once and sg_complete
        // takes the same lock.
        spin_unlock_irqrestore(&io->lock, flags);
        int retval = usb_submit_urb(io->urbs[i], GFP_NOIO);
        switch (retval) {
        case -ENXIO:
        case -EAGAIN:
        case -ENOMEM:
            // These failures may pass, so the error is forgotten and i stays put: after yielding,
            // the same URB is submitted again.
            retval = 0;
            yield();
            break;
        case 0:
            ++i;
            break;
        default:
            io->urbs[i]->status = retval;
            // A lasting failure unlinks what is already queued. The cancel sets -ECONNRESET, which
            // is then replaced below by the actual submission error, so the caller learns the
            // cause.
            usb_sg_cancel(io);
            break;
        }
        spin_lock_irqsave(&io->lock, flags);
        if (retval && (io->status == 0 || io->status == -ECONNRESET))
            io->status = retval;
    }
    // URBs never submitted will not complete, so they are taken off here. With 4 entries and a
    // failure at i = 2, count drops by 2, and the two queued ones account for the rest. If those
    // have already finished, count is now 0 and the wake-up has to come from here.
    io->count -= entries - i;
    if (io->count == 0)
        complete(&io->complete);
    spin_unlock_irqrestore(&io->lock, flags);

    wait_for_completion(&io->complete);
    sg_clean(io);
}

// Stops a running request; may be called from another context while usb_sg_wait sleeps. It does
// not wait for the URBs to finish. A request that already has an error or has completed is left
// alone.
void usb_sg_cancel(usb_sg_request *io)
{
    unsigned long flags;
    spin_lock_irqsave(&io->lock, flags);
    if (io->status || io->count == 0) {
        spin_unlock_irqrestore(&io->lock, flags);
        return;
    }
    io->status = -ECONNRESET;
    io->count++; // keeps the request from completing meanwhile
    spin_unlock_irqrestore(&io->lock, flags);

    // Goes from the last URB to the first, so that ending one does not let the hardware move on to
    // a later one.
    for (int i = io->entries - 1; i >= 0; --i) {
        usb_block_urb(io->urbs[i]);
        int retval = usb_unlink_urb(io->urbs[i]);
        if (unlink_failed(retval))
            dev_warn(&io->dev->dev, "%s, unlink --> %d\n", "usb_sg_cancel", retval);
    }

    spin_lock_irqsave(&io->lock, flags);
    // Gives back the extra count. If all URBs completed during the loop, this is the step that
    // brings it to zero, and only then may usb_sg_wait go on to free them.
    io->count--;
    if (!io->count)
        complete(&io->complete);
    spin_unlock_irqrestore(&io->lock, flags);
}

} // namespace vorel

// ---- Configuration and interface changes -----------------------------------------------------

namespace vorel {

// Works on cur_altsetting, so a caller switching settings has to store the new one first.
void usb_enable_interface(usb_device *dev, usb_interface *intf, bool reset_eps)
{
    usb_host_interface *alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
        usb_enable_endpoint(dev, &alt->endpoint[i], reset_eps);
}

// Also follows cur_altsetting, so it must run while the old setting is still the current one.
void usb_disable_interface(usb_device *dev, usb_interface *intf, bool reset_hardware)
{
    usb_host_interface *alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
        usb_disable_endpoint(dev, alt->endpoint[i].desc.bEndpointAddress, reset_hardware);
}

// skip_ep0 doubles as the first endpoint number: 1 spares endpoint 0 and 0 includes it. Adding
// USB_DIR_IN gives the address of the IN side, so number 1 becomes 0x81.
static void usb_disable_device_endpoints(usb_device *dev, int skip_ep0)
{
    usb_hcd *hcd = bus_to_hcd(dev->bus);
    if (hcd->driver->check_bandwidth) {
        // First flush every endpoint, then drop them all from the schedule at once.
        for (int i = skip_ep0; i < 16; ++i) {
            usb_disable_endpoint(dev, unsigned(i), false);
            usb_disable_endpoint(dev, unsigned(i) + USB_DIR_IN, false);
        }
        mutex_lock(hcd->bandwidth_mutex);
        usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
        mutex_unlock(hcd->bandwidth_mutex);
    }
    // The pass above used false and so left the tables filled, which lets this one still find each
    // endpoint and disable it in the host controller.
    for (int i = skip_ep0; i < 16; ++i) {
        usb_disable_endpoint(dev, unsigned(i), true);
        usb_disable_endpoint(dev, unsigned(i) + USB_DIR_IN, true);
    }
}

// ---- Endpoint devices of interfaces ----------------------------------------------------------

static void create_intf_ep_devs(usb_interface *intf)
{
    usb_device *udev = interface_to_usbdev(intf);
    usb_host_interface *alt = intf->cur_altsetting;
    // The flag makes repeated calls harmless, and an interface on its way out gets no new endpoint
    // devices.
    if (intf->ep_devs_created || intf->unregistering)
        return;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
        usb_create_ep_devs(&intf->dev, &alt->endpoint[i], udev);
    intf->ep_devs_created = 1;
}

// Must be called before cur_altsetting changes, since it walks the same endpoints that
// create_intf_ep_devs registered.
static void remove_intf_ep_devs(usb_interface *intf)
{
    usb_host_interface *alt = intf->cur_altsetting;
    if (!intf->ep_devs_created)
        return;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
        usb_remove_ep_devs(&alt->endpoint[i]);
    intf->ep_devs_created = 0;
}

// Takes down the active configuration on the host side: interfaces first, so that drivers unbind,
// then the endpoints. No request goes to the device from here, and with skip_ep0 set to 1 it can
// still be talked to afterwards.
void usb_disable_device(usb_device *dev, int skip_ep0)
{
    if (dev->active_config) {
        usb_host_config *config = dev->active_config;
        int n = config->desc.bNumInterfaces;
        // No driver may change another interface's setting while these go away.
        for (int i = 0; i < n; ++i)
            if (config->interface[i])
                config->interface[i]->unregistering = 1;
        for (int i = 0; i < n; ++i) {
            usb_interface *interface = config->interface[i];
            // An interface whose device_add failed was never registered, so it skips removal here
            // but still loses its reference below.
            if (!interface || !device_is_registered(&interface->dev))
                continue;
            dev_dbg(&dev->dev, "unregistering interface %s\n", dev_name(&interface->dev));
            remove_intf_ep_devs(interface);
            device_del(&interface->dev);
        }
        // References are dropped only after all interfaces are unregistered, so while one driver
        // unbinds, the records of its sibling interfaces are still valid.
        for (int i = 0; i < n; ++i) {
            put_device(&config->interface[i]->dev);
            config->interface[i] = nullptr;
        }
        dev->active_config = nullptr;
        // Only a configured device steps back to the address state; any other state is kept.
        if (dev->state == USB_STATE_CONFIGURED)
            usb_set_device_state(dev, USB_STATE_ADDRESS);
    }
    dev_dbg(&dev->dev, "%s nuking %s URBs\n", __func__, skip_ep0 ? "non-ep0" : "all");
    usb_disable_device_endpoints(dev, skip_ep0);
}

// ---- Deferred configuration requests ---------------------------------------------------------

namespace {

// One queued change of configuration. It belongs to the work function, which unlinks and frees it,
// and it holds a reference on the device. The list exists so that cancel_pending can find requests
// that have not run yet.
struct set_config_request {
    usb_device *udev;
    int config;
    work_item work;
    list_head node;
};

LIST_HEAD(set_config_list);
DEFINE_SPINLOCK(set_config_lock);

// Every pending request of the device becomes dead (-999): a direct change wins.
void cancel_pending(usb_device *udev)
{
    // Requests are only marked, not removed: their work is already scheduled, and
    // driver_set_config_work still has to drop the device reference and free the memory.
    unsigned long flags;
    spin_lock_irqsave(&set_config_lock, flags);
    for (set_config_request *req : list_entries(&set_config_list, &set_config_request::node)) {
        if (req->udev == udev)
            req->config = -999;
    }
    spin_unlock_irqrestore(&set_config_lock, flags);
}

void driver_set_config_work(work_item *work)
{
    set_config_request *req = container_of(work, set_config_request, work);
    usb_device *udev = req->udev;
    // The device lock is taken before the request is looked at, so a change that held the lock
    // earlier has already had the chance to mark this request dead.
    usb_lock_device(udev);
    unsigned long flags;
    spin_lock_irqsave(&set_config_lock, flags);
    list_del(&req->node);
    spin_unlock_irqrestore(&set_config_lock, flags);
    // -1 is a valid request for the unconfigured state, while the dead mark -999 falls below the
    // limit and is skipped.
    if (req->config >= -1)
        usb_set_configuration(udev, req->config);
    usb_unlock_device(udev);
    usb_put_dev(udev);
    kfree(req);
}

} // namespace

void cancel_async_set_config(usb_device *udev) { cancel_pending(udev); }

// Lets a driver ask for another configuration without doing it in its own context, where its
// interface would be unbound under it. Returning 0 means only that the request is queued; the
// outcome is not reported back.
int usb_driver_set_configuration(usb_device *udev, int config)
{
    set_config_request *req = static_cast<set_config_request *>(kmalloc(sizeof(*req), GFP_ATOMIC));
    if (!req)
        return -ENOMEM;
    req->udev = udev;
    req->config = config;
    INIT_WORK(&req->work, driver_set_config_work);
    unsigned long flags;
    spin_lock_irqsave(&set_config_lock, flags);
    list_add(&req->node, &set_config_list);
    spin_unlock_irqrestore(&set_config_lock, flags);
    // Taken before the work is scheduled, as the work may run at once and drops this reference at
    // its end.
    usb_get_dev(udev);
    schedule_work(&req->work);
    return 0;
}

// ---- SET_CONFIGURATION -----------------------------------------------------------------------

static const usb_interface_assoc_descriptor *find_iad(usb_device *dev, usb_host_config *config, u8 inum)
{
    const usb_interface_assoc_descriptor *retval = nullptr;
    // The array ends at the first null entry or at USB_MAXIADS. A first interface of 2 with a
    // count of 3 covers 2 to 4. Zero counts are skipped because subtracting 1 would give a
    // meaningless range.
    for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; i++) {
        const usb_interface_assoc_descriptor *intf_assoc = config->intf_assoc[i];
        if (intf_assoc->bInterfaceCount == 0)
            continue;
        unsigned first_intf = intf_assoc->bFirstInterface;
        unsigned last_intf = first_intf + unsigned(intf_assoc->bInterfaceCount - 1);
        if (inum >= first_intf && inum <= last_intf) {
            // The first match wins; later ones are only reported.
            if (!retval)
                retval = intf_assoc;
            else
                dev_err(&dev->dev, "Interface #%d referenced by multiple IADs\n", inum);
        }
    }
    return retval;
}

static void __usb_queue_reset_device(work_item *ws)
{
    usb_interface *iface = container_of(ws, usb_interface, reset_ws);
    usb_device *udev = interface_to_usbdev(iface);
    int rc = usb_lock_device_for_reset(udev, iface);
    // A negative result means that the lock was not obtained, so there is no reset and nothing to
    // unlock. The reference is dropped either way.
    if (rc >= 0) {
        usb_reset_device(udev);
        usb_unlock_device(udev);
    }
    usb_put_intf(iface);
}

void usb_queue_reset_device(usb_interface *iface)
{
    // The interface stays until the work has run.
    usb_get_intf(iface);
    // False means the work was already waiting and holds its own reference, so the one just taken
    // is given back. Several calls before the work runs lead to a single reset.
    if (!schedule_work(&iface->reset_ws))
        usb_put_intf(iface);
}

// Replaces the whole configuration: find it, allocate, tear down the old one, reserve bandwidth,
// build interface records, send the request, then register the interfaces. 0 or -1 unconfigures
// the device. The caller must hold the device lock, as driver_set_config_work does.
int usb_set_configuration(usb_device *dev, int configuration)
{
    usb_host_config *cp = nullptr;
    usb_interface **new_interfaces = nullptr;
    usb_hcd *hcd = bus_to_hcd(dev->bus);
    int n = 0, nintf = 0, ret;

    // An unauthorised device is treated as if 0 had been asked for, so it cannot get any
    // interfaces.
    if (dev->authorized == 0 || configuration == -1) {
        configuration = 0;
    } else {
        for (int i = 0; i < dev->descriptor.bNumConfigurations; i++) {
            if (dev->config[i].desc.bConfigurationValue == configuration) {
                cp = &dev->config[i];
                break;
            }
        }
    }
    if (!cp && configuration != 0)
        return -EINVAL;
    // Configuration value 0 means unconfigured; some devices number a real one 0.
    if (cp && configuration == 0)
        dev_warn(&dev->dev, "config 0 descriptor??\n");

    // Allocate the interface records first, so a failure changes nothing.
    if (cp) {
        nintf = cp->desc.bNumInterfaces;
        // The extra slot keeps the size above zero for a configuration without interfaces.
        new_interfaces = static_cast<usb_interface **>(kcalloc(size_t(nintf) + 1, sizeof(*new_interfaces), GFP_NOIO));
        if (!new_interfaces)
            return -ENOMEM;
        for (; n < nintf; ++n) {
            new_interfaces[n] = static_cast<usb_interface *>(kzalloc(sizeof(usb_interface), GFP_NOIO));
            if (!new_interfaces[n]) {
                ret = -ENOMEM;
                while (--n >= 0)
                    kfree(new_interfaces[n]);
                kfree(new_interfaces);
                return ret;
            }
        }
        // bMaxPower counts in units of 2 mA, or 8 mA from SuperSpeed on. With 500 mA available and
        // a value of 250, the result is 500 - 500 = 0, which still fits. Going over only warns.
        int i = int(dev->bus_ma) - int(cp->desc.bMaxPower) * (dev->speed >= USB_SPEED_SUPER ? 8 : 2);
        if (i < 0)
            dev_warn(&dev->dev, "new config #%d exceeds power limit by %dmA\n", configuration, -i);
    }

    if (dev->state != USB_STATE_ADDRESS)
        usb_disable_device(dev, 1); // skip ep0

    // Done after the teardown, so requests that drivers queued while being unbound are dead as
    // well.
    cancel_pending(dev);

    // The mutex is held from the reservation until active_config is set, so no other bandwidth
    // change on this controller sees a half-made switch.
    mutex_lock(hcd->bandwidth_mutex);
    ret = usb_hcd_alloc_bandwidth(dev, cp, nullptr, nullptr);
    if (ret < 0) {
        mutex_unlock(hcd->bandwidth_mutex);
        // The records have not been through device_initialize yet, so plain kfree is right. By now
        // the old configuration is already gone.
        for (int i = 0; i < nintf; ++i)
            kfree(new_interfaces[i]);
        kfree(new_interfaces);
        return ret;
    }

    // Build the interface records of the new configuration.
    for (int i = 0; i < nintf; ++i) {
        usb_interface *intf = new_interfaces[i];
        cp->interface[i] = intf;
        usb_interface_cache *intfc = cp->intf_cache[i];
        intf->altsetting = intfc->altsetting;
        intf->num_altsetting = intfc->num_altsetting;
        intf->authorized = test_bit(HCD_FLAG_INTF_AUTHORIZED, &hcd->flags);
        // The altsettings are shared with the cache, so each interface record holds a reference on
        // it.
        refcount_inc(&intfc->ref);

        usb_host_interface *alt = usb_altnum_to_altsetting(intf, 0);
        // No setting 0: the first listed one is current.
        if (!alt)
            alt = &intf->altsetting[0];
        intf->intf_assoc = const_cast<usb_interface_assoc_descriptor *>(
            find_iad(dev, cp, alt->desc.bInterfaceNumber));
        intf->cur_altsetting = alt;
        // Needs cur_altsetting, set just above. The endpoints are ready on the host before the
        // device hears of the change.
        usb_enable_interface(dev, intf, true);
        intf->dev.parent = &dev->dev;
        intf->dev.bus = &usb_bus_type;
        intf->dev.type = &usb_if_device_type;
        intf->minor = -1;
        // From here on the record is reference counted and has to be released with put_device, not
        // kfree.
        device_initialize(&intf->dev);
        INIT_WORK(&intf->reset_ws, __usb_queue_reset_device);
        INIT_WORK(&intf->wireless_status_work, __usb_wireless_status_intf);
        // Bus 1, path 2.4, configuration 1 and interface 0 give the name 1-2.4:1.0.
        dev_set_name(&intf->dev, "%d-%s:%d.%d", dev->bus->busnum, dev->devpath, configuration,
                     alt->desc.bInterfaceNumber);
        usb_get_dev(dev);
    }
    // Only the array of pointers goes; the records now belong to cp->interface.
    kfree(new_interfaces);

    ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0, u16(configuration), 0,
                          nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (ret && cp) {
        // The device refused: nothing of the new configuration stays.
        usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
        for (int i = 0; i < nintf; ++i) {
            usb_disable_interface(dev, cp->interface[i], true);
            put_device(&cp->interface[i]->dev);
            cp->interface[i] = nullptr;
        }
        cp = nullptr;
    }

    dev->active_config = cp;
    mutex_unlock(hcd->bandwidth_mutex);

    // Reached for a wanted unconfigure as well as for a refused configuration. ret tells the two
    // apart, being 0 when the device accepted.
    if (!cp) {
        usb_set_device_state(dev, USB_STATE_ADDRESS);
        return ret;
    }
    usb_set_device_state(dev, USB_STATE_CONFIGURED);

    // The string is read once and then kept with the configuration, unless the quirk forbids
    // asking for it.
    if (cp->string == nullptr && !(dev->quirks & USB_QUIRK_CONFIG_INTF_STRINGS))
        cp->string = usb_cache_string(dev, cp->desc.iConfiguration);

    // Now the interfaces can be registered, which probes their drivers.
    for (int i = 0; i < nintf; ++i) {
        usb_interface *intf = cp->interface[i];
        dev_dbg(&dev->dev, "adding %s (config #%d, interface %d)\n", dev_name(&intf->dev), configuration,
                intf->cur_altsetting->desc.bInterfaceNumber);
        ret = device_add(&intf->dev);
        if (ret != 0) {
            dev_err(&dev->dev, "device_add(%s) --> %d\n", dev_name(&intf->dev), ret);
            continue;
        }
        create_intf_ep_devs(intf);
    }
    return 0;
}

// ---- SET_INTERFACE ---------------------------------------------------------------------------

int usb_set_interface(usb_device *dev, int interface, int alternate)
{
    if (dev->state == USB_STATE_SUSPENDED)
        return -EHOSTUNREACH;
    usb_interface *iface = usb_ifnum_to_if(dev, unsigned(interface));
    if (!iface) {
        dev_dbg(&dev->dev, "selecting invalid interface %d\n", interface);
        return -EINVAL;
    }
    // usb_disable_device sets this on all interfaces before removing them, so a driver cannot
    // switch settings during the teardown.
    if (iface->unregistering)
        return -ENODEV;
    usb_host_interface *alt = usb_altnum_to_altsetting(iface, unsigned(alternate));
    if (!alt) {
        dev_warn(&dev->dev, "selecting invalid altsetting %d\n", alternate);
        return -EINVAL;
    }

    usb_hcd *hcd = bus_to_hcd(dev->bus);
    // Nothing may be queued on the old endpoints while the device switches.
    usb_disable_interface(dev, iface, false);

    mutex_lock(hcd->bandwidth_mutex);
    // Stream counts belong to the setting being left and do not carry over.
    for (int i = 0; i < iface->cur_altsetting->desc.bNumEndpoints; i++)
        iface->cur_altsetting->endpoint[i].streams = 0;
    // The reservation comes before the request, so a setting the bus cannot carry is never
    // selected on the device.
    int ret = usb_hcd_alloc_bandwidth(dev, nullptr, iface->cur_altsetting, alt);
    if (ret < 0) {
        dev_info(&dev->dev, "Not enough bandwidth for altsetting %d\n", alternate);
        mutex_unlock(hcd->bandwidth_mutex);
        return ret;
    }

    // For devices that cannot take this request, a stall is assumed without sending it. With a
    // single setting this leads to the manual path below; with several it is an ordinary failure.
    if (dev->quirks & USB_QUIRK_NO_SET_INTF)
        ret = -EPIPE;
    else
        ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_INTERFACE, USB_RECIP_INTERFACE,
                              u16(alternate), u16(interface), nullptr, 0, USB_CTRL_SET_TIMEOUT);

    // A stall on a single-setting interface is a manual switch: clear the halts afterwards.
    bool manual = false;
    if (ret == -EPIPE && iface->num_altsetting == 1) {
        dev_dbg(&dev->dev, "manual set_interface for iface %d, alt %d\n", interface, alternate);
        manual = true;
    } else if (ret < 0) {
        // The same call with the settings exchanged gives the old one its bandwidth back. Its
        // endpoints were only flushed, so enabling them without a reset restores them.
        usb_hcd_alloc_bandwidth(dev, nullptr, alt, iface->cur_altsetting);
        mutex_unlock(hcd->bandwidth_mutex);
        usb_enable_interface(dev, iface, false);
        return ret;
    }
    mutex_unlock(hcd->bandwidth_mutex);

    // The old endpoints go from the host side; the new ones come in.
    usb_host_interface *cur = iface->cur_altsetting;
    // The endpoint devices and sysfs files describe the old setting, so they must go before
    // cur_altsetting moves on. When the same setting is selected again they stay.
    if (cur != alt) {
        remove_intf_ep_devs(iface);
        usb_remove_sysfs_intf_files(iface);
    }
    for (int i = 0; i < cur->desc.bNumEndpoints; i++)
        usb_disable_endpoint(dev, cur->endpoint[i].desc.bEndpointAddress, true);
    iface->cur_altsetting = alt;

    // A real SET_INTERFACE would reset the data toggles in the device. Clearing the halt on each
    // endpoint has that effect, and enabling with a reset below does the same for the host.
    if (manual) {
        for (int i = 0; i < alt->desc.bNumEndpoints; i++) {
            unsigned epaddr = alt->endpoint[i].desc.bEndpointAddress;
            // Only the number and the direction matter to usb_clear_halt. For address 0x81 the
            // pipe carries endpoint 1 and the IN bit.
            unsigned pipe = __create_pipe(dev, USB_ENDPOINT_NUMBER_MASK & epaddr) | (epaddr & USB_DIR_IN);
            usb_clear_halt(dev, pipe);
        }
    }
    usb_enable_interface(dev, iface, true);
    if (device_is_registered(&iface->dev)) {
        usb_create_sysfs_intf_files(iface);
        create_intf_ep_devs(iface);
    }
    return 0;
}

// Sends the current configuration again, which resets the device's interfaces and endpoints, but
// keeps the interface records and their drivers bound, unlike usb_set_configuration. Endpoint 0 is
// left working, as the request itself needs it.
int usb_reset_configuration(usb_device *dev)
{
    if (dev->state == USB_STATE_SUSPENDED)
        return -EHOSTUNREACH;
    usb_host_config *config = dev->active_config;
    if (!config)
        return 0; // nothing to restore
    usb_hcd *hcd = bus_to_hcd(dev->bus);

    for (int i = 1; i < 16; ++i) {
        usb_disable_endpoint(dev, unsigned(i), true);
        usb_disable_endpoint(dev, unsigned(i) + USB_DIR_IN, true);
    }

    mutex_lock(hcd->bandwidth_mutex);
    int retval = usb_hcd_alloc_bandwidth(dev, config, nullptr, nullptr);
    if (retval < 0) {
        mutex_unlock(hcd->bandwidth_mutex);
        return retval;
    }
    retval = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0,
                             config->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (retval < 0) {
        usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
        mutex_unlock(hcd->bandwidth_mutex);
        return retval;
    }
    mutex_unlock(hcd->bandwidth_mutex);

    // Every interface goes back to setting 0 (or its first).
    for (int i = 0; i < config->desc.bNumInterfaces; i++) {
        usb_interface *intf = config->interface[i];
        usb_host_interface *alt = usb_altnum_to_altsetting(intf, 0);
        if (!alt)
            alt = &intf->altsetting[0];
        // Only an interface that was in another setting has endpoint devices and files to replace.
        // They are removed while cur_altsetting still names the old one.
        if (alt != intf->cur_altsetting) {
            remove_intf_ep_devs(intf);
            usb_remove_sysfs_intf_files(intf);
        }
        intf->cur_altsetting = alt;
        usb_enable_interface(dev, intf, true);
        if (device_is_registered(&intf->dev)) {
            usb_create_sysfs_intf_files(intf);
            create_intf_ep_devs(intf);
        }
    }
    return 0;
}

// ---- Interface authorisation -----------------------------------------------------------------

void usb_deauthorize_interface(usb_interface *intf)
{
    device *dev = &intf->dev;
    // The parent is locked first and the interface inside it. The interface lock covers only the
    // flag and is released before the unbind, while the parent lock spans the whole operation.
    device_lock(dev->parent);
    if (intf->authorized) {
        device_lock(dev);
        intf->authorized = 0;
        // The flag is already 0 when the driver is unbound.
        device_unlock(dev);
        usb_forced_unbind_intf(intf);
    }
    device_unlock(dev->parent);
}

// Sets only the flag and starts no probing, so a driver has to be bound in a separate step.
// Calling it on an authorised interface does nothing.
void usb_authorize_interface(usb_interface *intf)
{
    device *dev = &intf->dev;
    if (!intf->authorized) {
        device_lock(dev);
        intf->authorized = 1;
        device_unlock(dev);
    }
}

} // namespace vorel
