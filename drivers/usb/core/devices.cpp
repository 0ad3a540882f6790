// The text listing of every USB device and its descriptors, /proc/bus/usb/devices: one block
// per device, root hubs first and children in port order, to a depth of six hubs.
#include "usb.h"

#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/kernel.h>
#include <vorel/mutex.h>
#include <vorel/proc_fs.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/usb/hcd.h>

namespace vorel {

namespace {

// Builds the listing afresh on each read: usb_device_read walks the registered root hubs, and
// usb_device_dump formats one device into a temporary buffer, copies the wanted slice to the user
// and recurses into the children. The helpers append lines through a shared dump_text, going from
// device to configuration, interface setting and endpoint. A dump_cursor carries the position
// through the recursion: it first uses up the bytes to skip, then fills the user's buffer until no
// room is left. A device stays locked while its subtree is printed, and usb_bus_idr_lock is held
// for the whole walk.
constexpr int USB_MAX_DEPTH = 6;
// Room for the text of one device, not of the whole listing.
constexpr size_t DUMP_BUFFER = 2 * PAGE_SIZE;
// Lines are added while the text stays within this limit.
constexpr size_t DUMP_LIMIT = 2 * PAGE_SIZE - 256;

struct class_info {
    int class_;
    const char *class_name;
};

const class_info clas_info[] = {
    {0x00, ">ifc"},  {0x01, "audio"}, {0x02, "comm."}, {0x03, "HID"},   {0x05, "PID"},   {0x06, "still"},
    {0x07, "print"}, {0x08, "stor."}, {0x09, "hub"},   {0x0A, "data"},  {0x0B, "scard"}, {0x0D, "c-sec"},
    {0x0E, "video"}, {0x0F, "perhc"}, {0x10, "av"},    {0x11, "blbrd"}, {0x12, "bridg"}, {0xE0, "wlcon"},
    {0xEF, "misc"},  {0xFE, "app."},  {0xFF, "vend."},
};

// Linear search of the table; a code that is not in it gives "unk.", so the result can go straight
// to a %s.
const char *class_decode(int class_)
{
    for (const class_info &c : clas_info)
        if (c.class_ == class_)
            return c.class_name;
    return "unk.";
}

// The text grows in buf up to end; each line is added only while the text is within the limit.
struct dump_text {
    char *buf;
    size_t len;
    __printf(2, 3) void line(const char *fmt, ...)
    {
        // The test comes before the write, so the line that crosses the limit is still kept and
        // the later ones are dropped. With 4096-byte pages the limit is 7936 of 8192 bytes.
        if (len > DUMP_LIMIT)
            return;
        va_list args;
        va_start(args, fmt);
        // vscnprintf returns the characters really stored, without the terminator, so len stays
        // below DUMP_BUFFER even when a line is cut.
        len += size_t(vscnprintf(buf + len, DUMP_BUFFER - len, fmt, args));
        va_end(args);
    }
};

void usb_dump_endpoint_descriptor(dump_text &t, int speed, const usb_endpoint_descriptor *desc)
{
    static const char *const types[] = {"Ctrl", "Isoc", "Bulk", "Int."};
    char dir = usb_endpoint_dir_in(desc) ? 'I' : 'O';
    int type = usb_endpoint_type(desc);
    // A control endpoint carries data both ways, so the direction bit of its address is replaced
    // by 'B'.
    if (type == USB_ENDPOINT_XFER_CONTROL)
        dir = 'B';
    unsigned interval = usb_decode_interval(desc, usb_device_speed(speed));
    char unit = 'u';
    // The interval arrives in microseconds and is shown in milliseconds when it divides evenly:
    // 4000 prints as 4ms, 125 stays 125us.
    if (interval % 1000 == 0) {
        unit = 'm';
        interval /= 1000;
    }
    int maxp = usb_endpoint_maxp(desc);
    // A high-speed endpoint may send several packets per microframe: 1024 bytes with a multiplier
    // of 3 is shown as 3072.
    if (speed == USB_SPEED_HIGH)
        maxp *= usb_endpoint_maxp_mult(desc);
    t.line("E:  Ad=%02x(%c) Atr=%02x(%-4s) MxPS=%4d Ivl=%d%cs\n", desc->bEndpointAddress, dir, desc->bmAttributes,
           types[type], maxp, interval, unit);
}

void usb_dump_interface_descriptor(dump_text &t, const usb_interface_cache *intfc, const usb_interface *iface,
                                   int setno)
{
    const usb_interface_descriptor *desc = &intfc->altsetting[setno].desc;
    const char *driver_name = "";
    int active = 0;
    if (iface) {
        driver_name = iface->dev.driver ? iface->dev.driver->name : "(none)";
        // Compares addresses, not contents, so the star marks the one setting that cur_altsetting
        // points at. Without an interface object there is no star and the driver name is empty.
        active = desc == &iface->cur_altsetting->desc;
    }
    t.line("I:%c If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n", active ? '*' : ' ',
           desc->bInterfaceNumber, desc->bAlternateSetting, desc->bNumEndpoints, desc->bInterfaceClass,
           class_decode(desc->bInterfaceClass), desc->bInterfaceSubClass, desc->bInterfaceProtocol, driver_name);
}

void usb_dump_config(dump_text &t, int speed, const usb_host_config *config, int active)
{
    if (!config) {
        t.line("(null Cfg. desc.)\n");
        return;
    }
    const usb_config_descriptor *desc = &config->desc;
    // bMaxPower counts units of 2 mA, or 8 mA from SuperSpeed up: a value of 250 gives 500 mA at
    // high speed.
    int mul = speed >= USB_SPEED_SUPER ? 8 : 2;
    t.line("C:%c #Ifs=%2d Cfg#=%2d Atr=%02x MxPwr=%3dmA\n", active ? '*' : ' ', desc->bNumInterfaces,
           desc->bConfigurationValue, desc->bmAttributes, desc->bMaxPower * mul);
    for (int i = 0; i < USB_MAXIADS; i++) {
        const usb_interface_assoc_descriptor *iad = config->intf_assoc[i];
        // The associations fill the array from the front, so the first null ends them.
        if (!iad)
            break;
        t.line("A:  FirstIf#=%2d IfCount=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x\n", iad->bFirstInterface,
               iad->bInterfaceCount, iad->bFunctionClass, class_decode(iad->bFunctionClass),
               iad->bFunctionSubClass, iad->bFunctionProtocol);
    }
    for (int i = 0; i < desc->bNumInterfaces && i < USB_MAXINTERFACES; i++) {
        const usb_interface_cache *intfc = config->intf_cache[i];
        if (!intfc)
            continue;
        const usb_interface *interface = config->interface[i];
        // Lists the inactive alternate settings too, each followed by its own endpoints.
        for (unsigned j = 0; j < intfc->num_altsetting; j++) {
            usb_dump_interface_descriptor(t, intfc, interface, int(j));
            const usb_host_interface *alt = &intfc->altsetting[j];
            for (int k = 0; k < alt->desc.bNumEndpoints; k++)
                usb_dump_endpoint_descriptor(t, speed, &alt->endpoint[k].desc);
        }
    }
}

void usb_dump_desc(dump_text &t, usb_device *dev)
{
    const usb_device_descriptor *desc = &dev->descriptor;
    // Version fields are binary-coded decimal, hence the hex formats: 0x0210 prints as 2.10.
    u16 bcdUSB = le16_to_cpu(desc->bcdUSB), bcdDevice = le16_to_cpu(desc->bcdDevice);
    t.line("D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n", bcdUSB >> 8, bcdUSB & 0xff,
           desc->bDeviceClass, class_decode(desc->bDeviceClass), desc->bDeviceSubClass, desc->bDeviceProtocol,
           desc->bMaxPacketSize0, desc->bNumConfigurations);
    t.line("P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", le16_to_cpu(desc->idVendor), le16_to_cpu(desc->idProduct),
           bcdDevice >> 8, bcdDevice & 0xff);
    if (dev->manufacturer)
        t.line("S:  Manufacturer=%.100s\n", dev->manufacturer);
    if (dev->product)
        t.line("S:  Product=%.100s\n", dev->product);
    if (dev->serial)
        t.line("S:  SerialNumber=%.100s\n", dev->serial);
    // With no configuration array a null is passed, and usb_dump_config prints a placeholder line
    // for each announced configuration.
    for (int i = 0; i < desc->bNumConfigurations; i++)
        usb_dump_config(t, dev->speed, dev->config ? &dev->config[i] : nullptr,
                        dev->config && &dev->config[i] == dev->active_config);
}

// Shared by reference through the whole recursion, so progress made in one device is seen by the
// next.
struct dump_cursor {
    char *buffer;    // the user's buffer, advancing
    size_t *nbytes;  // still wanted
    loff_t *skip_bytes;
    loff_t *file_offset;
};

ssize_t usb_device_dump(dump_cursor &c, usb_device *usbdev, usb_bus *bus, int level, int port, int count)
{
    if (level > USB_MAX_DEPTH)
        return 0;
    if (*c.nbytes <= 0)
        return 0;
    // GFP_NOIO keeps the allocation from starting I/O to free memory, which could end up waiting
    // on a USB disk while device locks are held.
    auto *pages_start = static_cast<char *>(kmalloc(DUMP_BUFFER, GFP_NOIO));
    if (!pages_start)
        return -ENOMEM;
    dump_text t = {pages_start, 0};

    const char *speed = usb_speed_mbps(usbdev->speed, "??");
    int parent_devnum = usbdev->parent && usbdev->parent->devnum != -1 ? usbdev->parent->devnum : 0;
    t.line("\nT:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%-4s MxCh=%2d\n", bus->busnum,
           level, parent_devnum, port, count, usbdev->devnum, speed, usbdev->maxchild);

    if (level == 0) {
        // Periodic transfers may use 800 us of each millisecond at high speed and above, 900 us
        // below. The percentage is rounded to nearest: 125 of 900 gives (12500 + 450) / 900 = 14.
        int max = usbdev->speed == USB_SPEED_HIGH || usbdev->speed >= USB_SPEED_SUPER ? 800 : 900;
        t.line("B:  Alloc=%3d/%3d us (%2d%%), #Int=%3d, #Iso=%3d\n", bus->bandwidth_allocated, max,
               (bus->bandwidth_allocated * 100 + max / 2) / max, bus->bandwidth_int_reqs, bus->bandwidth_isoc_reqs);
    }
    usb_dump_desc(t, usbdev);
    // scnprintf cuts the marker to the room left, so it cannot run past the buffer.
    if (t.len > DUMP_LIMIT && t.len < DUMP_BUFFER)
        t.len += size_t(scnprintf(t.buf + t.len, DUMP_BUFFER - t.len, "(truncated)\n"));

    ssize_t total_written = 0;
    size_t length = t.len;
    // With 500 bytes of text and 200 to skip, 300 are copied from offset 200 and the skip becomes
    // 0. Text that lies wholly before the position only lowers the skip count.
    if (loff_t(length) > *c.skip_bytes) {
        length -= size_t(*c.skip_bytes);
        if (length > *c.nbytes)
            length = *c.nbytes;
        if (copy_to_user(c.buffer, pages_start + *c.skip_bytes, length)) {
            kfree(pages_start);
            return -EFAULT;
        }
        *c.nbytes -= length;
        *c.file_offset += loff_t(length);
        total_written += ssize_t(length);
        c.buffer += length;
        *c.skip_bytes = 0;
    } else {
        *c.skip_bytes -= loff_t(length);
    }
    // Freed before the recursion, so a deep tree holds one buffer at a time and not one per level.
    kfree(pages_start);

    // The children, in port order.
    int cnt = 0;
    for (int port1 = 1; port1 <= usbdev->maxchild; port1++) {
        usb_device *childdev = usb_hub_find_child(usbdev, port1);
        if (!childdev)
            continue;
        usb_lock_device(childdev);
        // The port is printed counting from 0, while the hub's ports count from 1; cnt numbers
        // only the ports that have a device.
        ssize_t ret = usb_device_dump(c, childdev, bus, level + 1, port1 - 1, ++cnt);
        usb_unlock_device(childdev);
        // A fault in a child ends this device's walk but keeps the count of bytes already
        // delivered.
        if (ret == -EFAULT)
            return total_written;
        total_written += ret;
    }
    return total_written;
}

const proc_ops usb_devices_proc_ops = {
    .read = usb_device_read,
    .lseek = default_llseek,
};

} // namespace

ssize_t usb_device_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
    if (*ppos < 0)
        return -EINVAL;
    if (nbytes <= 0)
        return 0;
    ssize_t total_written = 0;
    // The position doubles as the number of bytes to skip, because the text is regenerated from
    // its start on each read.
    loff_t skip_bytes = *ppos;
    dump_cursor c = {buf, &nbytes, &skip_bytes, ppos};
    mutex_lock(&usb_bus_idr_lock);
    for (int id = 0;; id++) {
        usb_bus *bus = usb_bus_get_next(&id);
        if (!bus)
            break;
        // A bus whose root hub is absent or not yet registered is left out of the listing.
        if (!bus->root_hub || !bus_to_hcd(bus)->rh_registered)
            continue;
        usb_lock_device(bus->root_hub);
        ssize_t ret = usb_device_dump(c, bus->root_hub, bus, 0, 0, 0);
        usb_unlock_device(bus->root_hub);
        if (ret < 0) {
            mutex_unlock(&usb_bus_idr_lock);
            return ret;
        }
        total_written += ret;
    }
    mutex_unlock(&usb_bus_idr_lock);
    return total_written;
}

void usb_devices_listing_init()
{
    // Failure only costs the listing: it is logged and start-up goes on.
    if (!proc_mkdir("bus/usb", nullptr) || !proc_create("bus/usb/devices", 0444, nullptr, &usb_devices_proc_ops))
        pr_warn("usbcore: no /proc/bus/usb/devices\n");
}

} // namespace vorel
