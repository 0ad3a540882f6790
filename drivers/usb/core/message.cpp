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
#include <vorel/sysfs.h>

namespace vorel {

// ---- Endpoints -------------------------------------------------------------------------------

void usb_enable_endpoint(usb_device *dev, usb_host_endpoint *ep, bool reset_ep)
{
    int epnum = usb_endpoint_num(&ep->desc);
    bool is_out = usb_endpoint_dir_out(&ep->desc);
    bool is_control = usb_endpoint_xfer_control(&ep->desc);
    if (reset_ep)
        usb_hcd_reset_endpoint(dev, ep);
    if (is_out || is_control)
        dev->ep_out[epnum] = ep;
    if (!is_out || is_control)
        dev->ep_in[epnum] = ep;
    ep->enabled = 1;
}

void usb_disable_endpoint(usb_device *dev, unsigned epaddr, bool reset_hardware)
{
    if (!dev)
        return;
    unsigned epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
    usb_host_endpoint *ep;
    if (!(epaddr & USB_DIR_IN)) {
        ep = dev->ep_out[epnum];
        if (reset_hardware && epnum != 0)
            dev->ep_out[epnum] = nullptr;
    } else {
        ep = dev->ep_in[epnum];
        if (reset_hardware && epnum != 0)
            dev->ep_in[epnum] = nullptr;
    }
    if (ep) {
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
    usb_api_context ctx;
    init_completion(&ctx.done);
    ctx.status = 0;
    u->context = &ctx;
    u->actual_length = 0;
    int retval = usb_submit_urb(u, GFP_NOIO);
    if (retval)
        goto out;

    if (!killable) {
        if (timeout <= 0 || timeout > 60000)
            timeout = 60000;
        if (!wait_for_completion_timeout(&ctx.done, msecs_to_jiffies(unsigned(timeout)))) {
            usb_kill_urb(u);
            retval = ctx.status == -ENOENT ? -ETIMEDOUT : ctx.status;
        } else {
            retval = ctx.status;
        }
    } else {
        long rc;
        if (timeout <= 0)
            rc = wait_for_completion_killable(&ctx.done) ? -ERESTARTSYS : 1;
        else
            rc = wait_for_completion_killable_timeout(&ctx.done, msecs_to_jiffies(unsigned(timeout)));
        if (rc > 0) {
            retval = ctx.status;
        } else {
            usb_kill_urb(u);
            retval = ctx.status == -ENOENT ? (rc == 0 ? -ETIMEDOUT : int(rc)) : ctx.status;
        }
    }
out:
    if (actual_length)
        *actual_length = int(u->actual_length);
    usb_free_urb(u);
    return retval;
}

int usb_control_msg(usb_device *dev, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
                    u16 size, int timeout)
{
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
    kfree(dr);
    if (dev->quirks & USB_QUIRK_DELAY_CTRL_MSG)
        msleep(200);
    return ret < 0 ? ret : length;
}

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

int usb_interrupt_msg(usb_device *usb_dev, unsigned pipe, void *data, int len, int *actual_length, int timeout)
{
    return usb_bulk_msg(usb_dev, pipe, data, len, actual_length, timeout);
}

int usb_bulk_msg_killable(usb_device *usb_dev, unsigned pipe, void *data, int len, int *actual_length, int timeout)
{
    return bulk_msg(usb_dev, pipe, data, len, actual_length, timeout, true);
}

// ---- Standard requests -----------------------------------------------------------------------

int usb_get_descriptor(usb_device *dev, unsigned char type, unsigned char index, void *buf, int size)
{
    if (size <= 0)
        return -EINVAL;
    memset(buf, 0, size_t(size));
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                 u16((type << 8) + index), 0, buf, u16(size), USB_CTRL_GET_TIMEOUT);
        if (result <= 0 && result != -ETIMEDOUT)
            continue;
        if (result > 1 && static_cast<u8 *>(buf)[1] != type) {
            result = -ENODATA;
            continue;
        }
        break;
    }
    return result;
}

usb_device_descriptor *usb_get_device_descriptor(usb_device *udev)
{
    auto *desc = static_cast<usb_device_descriptor *>(kmalloc(sizeof(usb_device_descriptor), GFP_NOIO));
    if (!desc)
        return static_cast<usb_device_descriptor *>(ERR_PTR(-ENOMEM));
    int ret = usb_get_descriptor(udev, USB_DT_DEVICE, 0, desc, sizeof(*desc));
    if (ret == int(sizeof(*desc)))
        return desc;
    if (ret >= 0)
        ret = -EMSGSIZE;
    kfree(desc);
    return static_cast<usb_device_descriptor *>(ERR_PTR(ret));
}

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

void usb_reset_endpoint(usb_device *dev, unsigned epaddr)
{
    unsigned epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
    usb_host_endpoint *ep = (epaddr & USB_DIR_IN) ? dev->ep_in[epnum] : dev->ep_out[epnum];
    if (ep)
        usb_hcd_reset_endpoint(dev, ep);
}

int usb_clear_halt(usb_device *dev, unsigned pipe)
{
    unsigned endp = usb_pipeendpoint(pipe);
    if (usb_pipein(pipe))
        endp |= USB_DIR_IN;
    int result = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
                                 USB_ENDPOINT_HALT, u16(endp), nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (result < 0)
        return result;
    usb_reset_endpoint(dev, endp);
    return 0;
}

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
constexpr size_t USB_STRING_BUFFER = 256;
constexpr size_t MAX_USB_STRING_SIZE = 127 * 3 + 1;

int usb_get_string(usb_device *dev, unsigned short langid, unsigned char index, void *buf, int size)
{
    if (size <= 0)
        return -EINVAL;
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                 u16((USB_DT_STRING << 8) + index), langid, buf, u16(size), USB_CTRL_GET_TIMEOUT);
        if (result == 0 || result == -EPIPE)
            continue;
        // A zero header is the broken-device form that usb_string_sub repairs.
        const u8 *b = static_cast<u8 *>(buf);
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
    if (dev->quirks & USB_QUIRK_STRING_FETCH_255)
        rc = -EIO;
    else
        rc = usb_get_string(dev, u16(langid), u8(index), buf, 255);

    if (rc < 2) {
        rc = usb_get_string(dev, u16(langid), u8(index), buf, 2);
        if (rc == 2)
            rc = usb_get_string(dev, u16(langid), u8(index), buf, buf[0]);
    }
    if (rc >= 2) {
        if (!buf[0] && !buf[1])
            usb_try_string_workarounds(buf, &rc);
        if (buf[0] < rc)
            rc = buf[0];
        rc = rc - (rc & 1);
    }
    if (rc < 2)
        rc = rc < 0 ? rc : -EINVAL;
    return rc;
}

static int usb_get_langid(usb_device *dev, unsigned char *tbuf)
{
    if (dev->have_langid)
        return 0;
    if (dev->string_langid < 0)
        return -EPIPE;
    int err = usb_string_sub(dev, 0, 0, tbuf);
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
    dev->string_langid = tbuf[2] | (tbuf[3] << 8);
    dev->have_langid = 1;
    return 0;
}

int usb_string(usb_device *dev, int index, char *buf, size_t size)
{
    if (dev->state == USB_STATE_SUSPENDED)
        return -EHOSTUNREACH;
    if (size == 0 || !buf)
        return -EINVAL;
    buf[0] = 0;
    if (index <= 0 || index >= 256)
        return -EINVAL;
    auto *tbuf = static_cast<unsigned char *>(kmalloc(USB_STRING_BUFFER, GFP_NOIO));
    if (!tbuf)
        return -ENOMEM;

    int err = usb_get_langid(dev, tbuf);
    if (err < 0)
        goto errout;
    err = usb_string_sub(dev, unsigned(dev->string_langid), unsigned(index), tbuf);
    if (err < 0)
        goto errout;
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

char *usb_cache_string(usb_device *udev, int index)
{
    if (index <= 0)
        return nullptr;
    char *smallbuf = nullptr;
    char *buf = static_cast<char *>(kmalloc(MAX_USB_STRING_SIZE, GFP_NOIO));
    if (buf) {
        int len = usb_string(udev, index, buf, MAX_USB_STRING_SIZE);
        if (len > 0) {
            smallbuf = static_cast<char *>(kmalloc(size_t(++len), GFP_NOIO));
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
    device_lock(iface->dev.parent);
    if (iface->sysfs_files_created)
        sysfs_notify(&iface->dev.kobj, nullptr, "wireless_status");
    device_unlock(iface->dev.parent);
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
    return retval != -EINPROGRESS && retval != -ENODEV && retval != -EBUSY && retval != -EIDRM;
}

static void sg_complete(urb *u)
{
    auto *io = static_cast<usb_sg_request *>(u->context);
    int status = u->status;
    unsigned long flags;

    spin_lock_irqsave(&io->lock, flags);
    if (io->status && (io->status != -ECONNRESET || status != -ECONNRESET) && u->actual_length)
        dev_err(io->dev->bus->controller, "dev %s ep%d%s scatterlist error %d/%d\n", io->dev->devpath,
                usb_endpoint_num(&u->ep->desc), usb_urb_dir_in(u) ? "in" : "out", status, io->status);

    if (io->status == 0 && status && status != -ECONNRESET) {
        io->status = status;
        // An unlink may complete at once: the lock is free meanwhile.
        spin_unlock_irqrestore(&io->lock, flags);
        bool found = false;
        for (int i = 0; i < io->entries; i++) {
            if (!io->urbs[i])
                continue;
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
    io->bytes += u->actual_length;
    io->count--;
    if (!io->count)
        complete(&io->complete);
    spin_unlock_irqrestore(&io->lock, flags);
}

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
        u32 urb_flags = URB_NO_INTERRUPT;
        if (usb_pipein(pipe))
            urb_flags |= URB_SHORT_NOT_OK;
        scatterlist *s = sg;
        int i;
        for (i = 0; i < io->entries; i++, s = sg_next(s)) {
            urb *u = usb_alloc_urb(0, mem_flags);
            if (!u) {
                io->entries = i;
                goto nomem;
            }
            io->urbs[i] = u;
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
                if (length) {
                    len = len < length ? len : length;
                    length -= len;
                    if (length == 0)
                        io->entries = i + 1;
                }
            }
            u->transfer_buffer_length = u32(len);
        }
        io->urbs[i - 1]->transfer_flags &= ~URB_NO_INTERRUPT;
    }

    io->count = io->entries;
    io->status = 0;
    io->bytes = 0;
    init_completion(&io->complete);
    return 0;

nomem:
    sg_clean(io);
    return -ENOMEM;
}

void usb_sg_wait(usb_sg_request *io)
{
    int entries = io->entries;
    unsigned long flags;
    int i = 0;

    spin_lock_irqsave(&io->lock, flags);
    while (i < entries && !io->status) {
        io->urbs[i]->dev = io->dev;
        spin_unlock_irqrestore(&io->lock, flags);
        int retval = usb_submit_urb(io->urbs[i], GFP_NOIO);
        switch (retval) {
        case -ENXIO:
        case -EAGAIN:
        case -ENOMEM:
            retval = 0;
            yield();
            break;
        case 0:
            ++i;
            break;
        default:
            io->urbs[i]->status = retval;
            usb_sg_cancel(io);
            break;
        }
        spin_lock_irqsave(&io->lock, flags);
        if (retval && (io->status == 0 || io->status == -ECONNRESET))
            io->status = retval;
    }
    io->count -= entries - i;
    if (io->count == 0)
        complete(&io->complete);
    spin_unlock_irqrestore(&io->lock, flags);

    wait_for_completion(&io->complete);
    sg_clean(io);
}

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

    for (int i = io->entries - 1; i >= 0; --i) {
        usb_block_urb(io->urbs[i]);
        int retval = usb_unlink_urb(io->urbs[i]);
        if (unlink_failed(retval))
            dev_warn(&io->dev->dev, "%s, unlink --> %d\n", "usb_sg_cancel", retval);
    }

    spin_lock_irqsave(&io->lock, flags);
    io->count--;
    if (!io->count)
        complete(&io->complete);
    spin_unlock_irqrestore(&io->lock, flags);
}

} // namespace vorel
