// Reading a device's configuration descriptor sets and its Binary Object Store: every
// configuration is read whole, checked and repaired (each repair is announced on the device)
// and parsed into configuration, interface-cache, alternate-setting and endpoint records.
#include "usb.h"

#include <vorel/bitops.h>
#include <vorel/delay.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u8 USB_DT_DEVICE_CAPABILITY = 0x10, USB_DT_EUSB2_ISOC_ENDPOINT_COMP = 0x12;
constexpr u8 USB_CAP_TYPE_EXT = 2, USB_SS_CAP_TYPE = 3, CONTAINER_ID_TYPE = 4, USB_SSP_CAP_TYPE = 10,
             USB_PTM_CAP_TYPE = 11;

const char *plural(int n) { return n == 1 ? "" : "s"; }

// The length of the run of descriptors before the first of type dt1 or dt2 (or the end),
// counting the descriptors skipped when num_skipped is given.  A descriptor shorter than two
// bytes or longer than what is left ends the run, so the walk never leaves the buffer.
int find_next_descriptor(const unsigned char *buffer, int size, int dt1, int dt2, int *num_skipped)
{
    int walked = 0, n = 0;
    while (size - walked >= 2) {
        const unsigned char *h = buffer + walked;
        if (h[1] == dt1 || h[1] == dt2)
            break;
        if (h[0] < 2 || h[0] > size - walked) {
            walked = size;
            break;
        }
        walked += h[0];
        n++;
    }
    if (size - walked < 2 && size - walked > 0)
        walked = size;
    if (num_skipped)
        *num_skipped = n;
    return walked;
}

// The packet-size limits by speed, in the order control, isochronous, bulk, interrupt.
const u16 low_speed_maxpacket_maxes[4] = {8, 0, 0, 8};
const u16 full_speed_maxpacket_maxes[4] = {64, 1023, 64, 64};
const u16 high_speed_maxpacket_maxes[4] = {64, 1024, 1024, 1024};
const u16 super_speed_maxpacket_maxes[4] = {512, 1024, 1024, 1024};

bool endpoint_is_duplicate(usb_endpoint_descriptor *e1, usb_endpoint_descriptor *e2)
{
    if (e1->bEndpointAddress == e2->bEndpointAddress)
        return true;
    if (usb_endpoint_xfer_control(e1) || usb_endpoint_xfer_control(e2))
        return usb_endpoint_num(e1) == usb_endpoint_num(e2);
    return false;
}

// True when the endpoint's address is used by another interface of the configuration or
// earlier in this same setting.
bool config_endpoint_is_duplicate(usb_host_config *config, int inum, int asnum, usb_endpoint_descriptor *d)
{
    for (int i = 0; i < config->desc.bNumInterfaces; i++) {
        usb_interface_cache *intfc = config->intf_cache[i];
        if (!intfc)
            continue;
        for (unsigned j = 0; j < intfc->num_altsetting; j++) {
            usb_host_interface *alt = &intfc->altsetting[j];
            if (alt->desc.bInterfaceNumber == inum && alt->desc.bAlternateSetting != asnum)
                continue;
            for (int k = 0; k < alt->desc.bNumEndpoints; k++) {
                usb_endpoint_descriptor *epd = &alt->endpoint[k].desc;
                if (endpoint_is_duplicate(epd, d))
                    return true;
            }
        }
    }
    return false;
}

void parse_ss_endpoint_companion(device *ddev, int cfgno, int inum, int asnum, usb_host_endpoint *ep,
                                 unsigned char *buffer, int size)
{
    usb_ss_ep_comp_descriptor *desc = reinterpret_cast<usb_ss_ep_comp_descriptor *>(buffer);
    if (size < int(USB_DT_SS_EP_COMP_SIZE) || buffer[1] != USB_DT_SS_ENDPOINT_COMP) {
        if (size < int(USB_DT_SS_EP_COMP_SIZE) && size >= 0 && size >= 2 && buffer[1] == USB_DT_SS_ENDPOINT_COMP)
            dev_notice(ddev, "invalid SuperSpeed endpoint companion descriptor of length %d, skipping\n", size);
        else
            dev_notice(ddev,
                       "No SuperSpeed endpoint companion for config %d interface %d altsetting %d ep 0x%X: "
                       "using minimum values\n",
                       cfgno, inum, asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bLength = USB_DT_SS_EP_COMP_SIZE;
        ep->ss_ep_comp.bDescriptorType = USB_DT_SS_ENDPOINT_COMP;
        if (usb_endpoint_xfer_isoc(&ep->desc) || usb_endpoint_xfer_int(&ep->desc))
            ep->ss_ep_comp.wBytesPerInterval = ep->desc.wMaxPacketSize;
        return;
    }
    buffer += desc->bLength;
    size -= desc->bLength;
    memcpy(&ep->ss_ep_comp, desc, USB_DT_SS_EP_COMP_SIZE);

    if (usb_endpoint_xfer_control(&ep->desc) && desc->bMaxBurst != 0) {
        dev_notice(ddev,
                   "Control endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep 0x%X: "
                   "setting to zero\n",
                   desc->bMaxBurst, cfgno, inum, asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bMaxBurst = 0;
    } else if (desc->bMaxBurst > 15) {
        dev_notice(ddev,
                   "Endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep 0x%X: setting to 15\n",
                   desc->bMaxBurst, cfgno, inum, asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bMaxBurst = 15;
    }

    if ((usb_endpoint_xfer_control(&ep->desc) || usb_endpoint_xfer_int(&ep->desc)) && desc->bmAttributes != 0) {
        dev_notice(ddev,
                   "%s endpoint with bmAttributes = %d in config %d interface %d altsetting %d ep 0x%X: "
                   "setting to zero\n",
                   usb_endpoint_xfer_control(&ep->desc) ? "Control" : "Int", desc->bmAttributes, cfgno, inum,
                   asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bmAttributes = 0;
    } else if (usb_endpoint_xfer_bulk(&ep->desc) && desc->bmAttributes > 16) {
        dev_notice(ddev,
                   "Bulk endpoint with more than 65536 streams in config %d interface %d altsetting %d ep 0x%X: "
                   "setting to max\n",
                   cfgno, inum, asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bmAttributes = 16;
    } else if (usb_endpoint_xfer_isoc(&ep->desc) && !(desc->bmAttributes & 0x80) && (desc->bmAttributes & 3) == 3) {
        dev_notice(ddev, "Isoc endpoint has Mult of %d in config %d interface %d altsetting %d ep 0x%X: setting to 3\n",
                   (desc->bmAttributes & 3) + 1, cfgno, inum, asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bmAttributes = 2;
    }

    unsigned max_tx;
    if (usb_endpoint_xfer_isoc(&ep->desc))
        max_tx = unsigned(desc->bMaxBurst + 1) * unsigned((ep->ss_ep_comp.bmAttributes & 3) + 1) *
                 unsigned(usb_endpoint_maxp(&ep->desc));
    else if (usb_endpoint_xfer_int(&ep->desc))
        max_tx = unsigned(ep->ss_ep_comp.bMaxBurst + 1) * unsigned(usb_endpoint_maxp(&ep->desc));
    else
        max_tx = 999999;
    unsigned bpi = le16_to_cpu(desc->wBytesPerInterval);
    if (bpi > max_tx || (usb_endpoint_is_int_in(&ep->desc) && bpi < unsigned(usb_endpoint_maxp(&ep->desc)))) {
        dev_notice(ddev,
                   "%s endpoint with wBytesPerInterval of %d in config %d interface %d altsetting %d ep 0x%X: "
                   "setting to %d\n",
                   usb_endpoint_xfer_isoc(&ep->desc) ? "Isoc" : "Int", bpi, cfgno, inum, asnum,
                   ep->desc.bEndpointAddress, max_tx);
        ep->ss_ep_comp.wBytesPerInterval = cpu_to_le16(u16(max_tx));
    }

    if (usb_endpoint_xfer_isoc(&ep->desc) && (desc->bmAttributes & 0x80)) {
        if (size < int(USB_DT_SSP_ISOC_EP_COMP_SIZE) || buffer[1] != USB_DT_SSP_ISOC_ENDPOINT_COMP ||
            buffer[0] < USB_DT_SSP_ISOC_EP_COMP_SIZE)
            dev_notice(ddev,
                       "Invalid SuperSpeedPlus isoc endpoint companion for config %d interface %d altsetting %d "
                       "ep 0x%X.\n",
                       cfgno, inum, asnum, ep->desc.bEndpointAddress);
        else
            memcpy(&ep->ssp_isoc_ep_comp, buffer, USB_DT_SSP_ISOC_EP_COMP_SIZE);
    }
}

void parse_eusb2_isoc_companion(device *ddev, int cfgno, int inum, int asnum, usb_host_endpoint *ep,
                                unsigned char *buffer, int size)
{
    while (size >= 2 && buffer[0] >= 2 && buffer[0] <= size) {
        if (buffer[1] == USB_DT_INTERFACE || buffer[1] == USB_DT_ENDPOINT)
            break;
        if (buffer[1] == USB_DT_EUSB2_ISOC_ENDPOINT_COMP && buffer[0] >= 8) {
            memcpy(&ep->eusb2_isoc_ep_comp, buffer, 8);
            return;
        }
        size -= buffer[0];
        buffer += buffer[0];
    }
    dev_notice(ddev, "No eUSB2 isoc ep 0x%X companion for config %d interface %d altsetting %d\n",
               ep->desc.bEndpointAddress, cfgno, inum, asnum);
}

int usb_parse_endpoint(device *ddev, int cfgno, usb_host_config *config, int inum, int asnum,
                       usb_host_interface *ifp, int num_ep, unsigned char *buffer, int size)
{
    usb_device *udev = to_usb_device(ddev);
    unsigned char *buffer0 = buffer;
    usb_endpoint_descriptor *d = reinterpret_cast<usb_endpoint_descriptor *>(buffer);
    buffer += d->bLength;
    size -= d->bLength;

    if (d->bLength < USB_DT_ENDPOINT_SIZE) {
        dev_notice(ddev,
                   "config %d interface %d altsetting %d has an invalid endpoint descriptor of length %d, skipping\n",
                   cfgno, inum, asnum, d->bLength);
        goto skip_to_next_endpoint_or_interface_descriptor;
    }
    if (usb_endpoint_num(d) == 0) {
        dev_notice(ddev,
                   "config %d interface %d altsetting %d has an invalid descriptor for endpoint zero, skipping\n",
                   cfgno, inum, asnum);
        goto skip_to_next_endpoint_or_interface_descriptor;
    }
    if (ifp->desc.bNumEndpoints >= num_ep)
        goto skip_to_next_endpoint_or_interface_descriptor;

    {
        usb_host_endpoint *endpoint = &ifp->endpoint[ifp->desc.bNumEndpoints];
        memset(&endpoint->desc, 0, sizeof(endpoint->desc));
        memcpy(&endpoint->desc, d, d->bLength >= USB_DT_ENDPOINT_AUDIO_SIZE ? USB_DT_ENDPOINT_AUDIO_SIZE
                                                                              : USB_DT_ENDPOINT_SIZE);
        d = &endpoint->desc;
        if (d->bEndpointAddress & 0x70) {
            u8 fixed = d->bEndpointAddress & ~0x70;
            dev_notice(ddev,
                       "config %d interface %d altsetting %d has an endpoint descriptor with address 0x%X, "
                       "changing to 0x%X\n",
                       cfgno, inum, asnum, d->bEndpointAddress, fixed);
            d->bEndpointAddress = fixed;
        }
        if (config_endpoint_is_duplicate(config, inum, asnum, d)) {
            dev_notice(ddev,
                       "config %d interface %d altsetting %d has a duplicate endpoint with address 0x%X, skipping\n",
                       cfgno, inum, asnum, d->bEndpointAddress);
            goto skip_to_next_endpoint_or_interface_descriptor;
        }
        if ((udev->quirks & USB_QUIRK_ENDPOINT_IGNORE) && usb_endpoint_is_ignored(udev, ifp, d)) {
            dev_notice(ddev,
                       "config %d interface %d altsetting %d has an ignored endpoint with address 0x%X, skipping\n",
                       cfgno, inum, asnum, d->bEndpointAddress);
            goto skip_to_next_endpoint_or_interface_descriptor;
        }

        ifp->desc.bNumEndpoints++;
        INIT_LIST_HEAD(&endpoint->urb_list);

        // The range and default of bInterval by transfer type and speed.
        int i = 0, j = 255, n = 0;
        if (usb_endpoint_xfer_int(d)) {
            i = 1;
            switch (udev->speed) {
            case USB_SPEED_SUPER_PLUS:
            case USB_SPEED_SUPER:
            case USB_SPEED_HIGH:
                // Many devices give the interval in milliseconds: the default is its equivalent.
                n = fls(int(d->bInterval) * 8);
                if (n == 0)
                    n = 7; // 8 ms = 2^(7-1) microframes
                j = 16;
                if (udev->quirks & USB_QUIRK_LINEAR_UFRAME_INTR_BINTERVAL) {
                    n = clamp(fls(d->bInterval), i, j);
                    i = j = n;
                }
                if (udev->quirks & USB_QUIRK_LINEAR_FRAME_INTR_BINTERVAL) {
                    n = clamp(fls(d->bInterval) + 3, i, j);
                    i = j = n;
                }
                break;
            default:
                n = 10;
                break;
            }
        } else if (usb_endpoint_xfer_isoc(d)) {
            i = 1;
            j = 16;
            n = udev->speed == USB_SPEED_HIGH ? 7 : 4;
        }
        if (d->bInterval < i || d->bInterval > j) {
            dev_notice(ddev,
                       "config %d interface %d altsetting %d endpoint 0x%X has an invalid bInterval %d, "
                       "changing to %d\n",
                       cfgno, inum, asnum, d->bEndpointAddress, d->bInterval, n);
            endpoint->desc.bInterval = u8(n);
        }

        // Low-speed devices may not have bulk endpoints; make them interrupt endpoints.
        if (udev->speed == USB_SPEED_LOW && usb_endpoint_xfer_bulk(d)) {
            dev_notice(ddev, "config %d interface %d altsetting %d endpoint 0x%X is Bulk; changing to Interrupt\n",
                       cfgno, inum, asnum, d->bEndpointAddress);
            endpoint->desc.bmAttributes = USB_ENDPOINT_XFER_INT;
            endpoint->desc.bInterval = 1;
            if (usb_endpoint_maxp(&endpoint->desc) > 8)
                endpoint->desc.wMaxPacketSize = cpu_to_le16(8);
        }

        unsigned maxp = le16_to_cpu(endpoint->desc.wMaxPacketSize);
        if (maxp == 0 && le16_to_cpu(udev->descriptor.bcdUSB) != 0x0220 &&
            !(usb_endpoint_xfer_isoc(d) && asnum == 0))
            dev_notice(ddev, "config %d interface %d altsetting %d endpoint 0x%X has invalid wMaxPacketSize 0\n",
                       cfgno, inum, asnum, d->bEndpointAddress);

        const u16 *maxpacket_maxes;
        switch (udev->speed) {
        case USB_SPEED_LOW:
            maxpacket_maxes = low_speed_maxpacket_maxes;
            break;
        case USB_SPEED_FULL:
            maxpacket_maxes = full_speed_maxpacket_maxes;
            break;
        case USB_SPEED_SUPER:
        case USB_SPEED_SUPER_PLUS:
            maxpacket_maxes = super_speed_maxpacket_maxes;
            break;
        default:
            maxpacket_maxes = high_speed_maxpacket_maxes;
            break;
        }
        unsigned j2 = maxpacket_maxes[usb_endpoint_type(&endpoint->desc)];
        unsigned mult_bits = 0;
        unsigned size_bits = maxp;
        if (udev->speed == USB_SPEED_HIGH && (usb_endpoint_xfer_isoc(d) || usb_endpoint_xfer_int(d))) {
            mult_bits = maxp & 0x1800;
            size_bits = maxp & 0x7ff;
        }
        if (size_bits > j2) {
            dev_notice(ddev,
                       "config %d interface %d altsetting %d endpoint 0x%X has invalid maxpacket %d, setting to %d\n",
                       cfgno, inum, asnum, d->bEndpointAddress, size_bits, j2);
            endpoint->desc.wMaxPacketSize = cpu_to_le16(u16(j2 | mult_bits));
        }

        if (udev->speed == USB_SPEED_HIGH && usb_endpoint_xfer_bulk(d) && size_bits != 512)
            dev_notice(ddev, "config %d interface %d altsetting %d bulk endpoint 0x%X has invalid maxpacket %d\n",
                       cfgno, inum, asnum, d->bEndpointAddress, size_bits);

        if (udev->speed == USB_SPEED_HIGH && le16_to_cpu(udev->descriptor.bcdUSB) == 0x0220 &&
            usb_endpoint_is_isoc_in(d) && le16_to_cpu(endpoint->desc.wMaxPacketSize) == 0)
            parse_eusb2_isoc_companion(ddev, cfgno, inum, asnum, endpoint, buffer, size);

        if (udev->speed >= USB_SPEED_SUPER)
            parse_ss_endpoint_companion(ddev, cfgno, inum, asnum, endpoint, buffer, size);

        // The class- and vendor-specific descriptors after the endpoint are its extra bytes.
        endpoint->extra = buffer;
        int i2 = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
        endpoint->extralen = i2;
        return int(buffer - buffer0) + i2;
    }

skip_to_next_endpoint_or_interface_descriptor:
    return int(buffer - buffer0) + find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
}

int usb_parse_interface(device *ddev, int cfgno, usb_host_config *config, unsigned char *buffer, int size,
                        const u8 *inums, const u8 *nalts)
{
    unsigned char *buffer0 = buffer;
    usb_interface_descriptor *d = reinterpret_cast<usb_interface_descriptor *>(buffer);
    buffer += d->bLength;
    size -= d->bLength;

    if (d->bLength < USB_DT_INTERFACE_SIZE)
        goto skip_to_next_interface_descriptor;
    {
        usb_interface_cache *intfc = nullptr;
        int inum = d->bInterfaceNumber;
        for (int i = 0; i < config->desc.bNumInterfaces; i++) {
            if (inums[i] == inum) {
                intfc = config->intf_cache[i];
                break;
            }
        }
        if (!intfc)
            goto skip_to_next_interface_descriptor;
        // The cache was sized by the count of the first pass.
        int capacity = 0;
        for (int i = 0; i < config->desc.bNumInterfaces; i++)
            if (inums[i] == inum)
                capacity = min(int(nalts[i]), USB_MAXALTSETTING);
        if (int(intfc->num_altsetting) >= capacity)
            goto skip_to_next_interface_descriptor;

        int asnum = d->bAlternateSetting;
        for (unsigned i = 0; i < intfc->num_altsetting; i++) {
            if (intfc->altsetting[i].desc.bAlternateSetting == asnum) {
                dev_notice(ddev, "Duplicate descriptor for config %d interface %d altsetting %d, skipping\n", cfgno,
                           inum, asnum);
                goto skip_to_next_interface_descriptor;
            }
        }

        usb_host_interface *alt = &intfc->altsetting[intfc->num_altsetting];
        intfc->num_altsetting++;
        memcpy(&alt->desc, d, USB_DT_INTERFACE_SIZE);

        // The class-specific descriptors before the first endpoint are the setting's extra bytes.
        alt->extra = buffer;
        int i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
        alt->extralen = i;
        buffer += i;
        size -= i;

        int num_ep = alt->desc.bNumEndpoints, num_ep_orig = num_ep;
        alt->desc.bNumEndpoints = 0;
        if (num_ep > USB_MAXENDPOINTS) {
            dev_notice(ddev,
                       "too many endpoints for config %d interface %d altsetting %d: %d, using maximum allowed: %d\n",
                       cfgno, inum, asnum, num_ep, USB_MAXENDPOINTS);
            num_ep = USB_MAXENDPOINTS;
        }
        if (num_ep > 0) {
            alt->endpoint = static_cast<usb_host_endpoint *>(kcalloc(size_t(num_ep), sizeof(usb_host_endpoint), GFP_KERNEL));
            if (!alt->endpoint)
                return -ENOMEM;
        }

        // Parse the endpoints up to the next interface descriptor.
        int n = 0;
        while (size >= 2) {
            if (reinterpret_cast<usb_descriptor_header *>(buffer)->bDescriptorType == USB_DT_INTERFACE)
                break;
            int r = usb_parse_endpoint(ddev, cfgno, config, inum, asnum, alt, num_ep, buffer, size);
            if (r < 0)
                return r;
            if (r == 0)
                break; // a broken descriptor: nothing more can be walked
            ++n;
            buffer += r;
            size -= r;
        }
        if (n != num_ep_orig)
            dev_notice(ddev,
                       "config %d interface %d altsetting %d has %d endpoint descriptor%s, different from the "
                       "interface descriptor's value: %d\n",
                       cfgno, inum, asnum, n, plural(n), num_ep_orig);
        return int(buffer - buffer0);
    }

skip_to_next_interface_descriptor:
    return int(buffer - buffer0) + find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr);
}

int usb_parse_configuration(usb_device *dev, int cfgidx, usb_host_config *config, unsigned char *buffer, int size)
{
    device *ddev = &dev->dev;
    unsigned char *buffer0 = buffer;
    u8 inums[USB_MAXINTERFACES] = {}, nalts[USB_MAXINTERFACES] = {};
    int n = 0;

    memcpy(&config->desc, buffer, USB_DT_CONFIG_SIZE);
    if (config->desc.bDescriptorType != USB_DT_CONFIG || config->desc.bLength < USB_DT_CONFIG_SIZE ||
        config->desc.bLength > size) {
        dev_notice(ddev, "invalid descriptor for config index %d: type = 0x%X, length = %d\n", cfgidx,
                   config->desc.bDescriptorType, config->desc.bLength);
        return -EINVAL;
    }
    int cfgno = config->desc.bConfigurationValue;

    buffer += config->desc.bLength;
    size -= config->desc.bLength;

    int nintf = config->desc.bNumInterfaces, nintf_orig = nintf;
    if (nintf > USB_MAXINTERFACES) {
        dev_notice(ddev, "config %d has too many interfaces: %d, using maximum allowed: %d\n", cfgno, nintf,
                   USB_MAXINTERFACES);
        nintf = USB_MAXINTERFACES;
    }

    // First pass: count the interfaces and their settings, record the associations.
    int iad_num = 0;
    unsigned char *buffer2 = buffer;
    int size2 = size;
    unsigned char *first_interface = nullptr;
    while (size2 > 0) {
        if (size2 < 2) {
            dev_notice(ddev, "config %d descriptor has %d excess byte%s, ignoring\n", cfgno, size2, plural(size2));
            break;
        }
        usb_descriptor_header *header = reinterpret_cast<usb_descriptor_header *>(buffer2);
        if (header->bLength > size2 || header->bLength < 2) {
            dev_notice(ddev,
                       "config %d has an invalid descriptor of length %d, skipping remainder of the config\n",
                       cfgno, header->bLength);
            break;
        }
        if (header->bDescriptorType == USB_DT_INTERFACE) {
            usb_interface_descriptor *d = reinterpret_cast<usb_interface_descriptor *>(header);
            if (d->bLength < USB_DT_INTERFACE_SIZE) {
                dev_notice(ddev, "config %d has an invalid interface descriptor of length %d, skipping\n", cfgno,
                           d->bLength);
                goto next;
            }
            if (!first_interface)
                first_interface = buffer2;
            int inum = d->bInterfaceNumber;
            if ((dev->quirks & USB_QUIRK_HONOR_BNUMINTERFACES) && n >= nintf_orig) {
                dev_notice(ddev,
                           "config %d has more interface descriptors, than it declares in bNumInterfaces, "
                           "ignoring interface number: %d\n",
                           cfgno, inum);
                goto next;
            }
            if (inum >= nintf_orig)
                dev_notice(ddev, "config %d has an invalid interface number: %d but max is %d\n", cfgno, inum,
                           nintf_orig - 1);
            int i;
            for (i = 0; i < n; ++i) {
                if (inums[i] == inum)
                    break;
            }
            if (i < n) {
                if (nalts[i] < 255)
                    ++nalts[i];
            } else if (n < USB_MAXINTERFACES) {
                inums[n] = u8(inum);
                nalts[n] = 1;
                ++n;
            }
        } else if (header->bDescriptorType == USB_DT_INTERFACE_ASSOCIATION) {
            usb_interface_assoc_descriptor *d = reinterpret_cast<usb_interface_assoc_descriptor *>(header);
            if (d->bLength < 8) {
                dev_notice(ddev, "config %d has an invalid interface association descriptor of length %d, skipping\n",
                           cfgno, d->bLength);
                goto next;
            }
            if (iad_num == USB_MAXIADS) {
                dev_notice(ddev, "found more Interface Association Descriptors than allocated for in configuration %d\n",
                           cfgno);
            } else {
                config->intf_assoc[iad_num] = d;
                iad_num++;
            }
        } else if (header->bDescriptorType == USB_DT_DEVICE || header->bDescriptorType == USB_DT_CONFIG) {
            dev_notice(ddev, "config %d contains an unexpected descriptor of type 0x%X, skipping\n", cfgno,
                       header->bDescriptorType);
        }
    next:
        buffer2 += header->bLength;
        size2 -= header->bLength;
    }
    size = int(buffer2 - buffer);
    config->desc.wTotalLength = cpu_to_le16(u16(buffer2 - buffer0));

    if (n != nintf)
        dev_notice(ddev, "config %d has %d interface%s, different from the descriptor's value: %d\n", cfgno, n,
                   plural(n), nintf_orig);
    else if (n == 0)
        dev_notice(ddev, "config %d has no interfaces?\n", cfgno);
    config->desc.bNumInterfaces = u8(n);
    nintf = n;

    // Interface numbers are expected to run from 0 to nintf - 1.
    for (int i = 0; i < nintf; ++i) {
        int j;
        for (j = 0; j < nintf; ++j)
            if (inums[j] == i)
                break;
        if (j >= nintf)
            dev_notice(ddev, "config %d has no interface number %d\n", cfgno, i);
    }

    // The interface caches, one per interface number.
    for (int i = 0; i < nintf; ++i) {
        int j = nalts[i];
        if (j > USB_MAXALTSETTING) {
            dev_notice(ddev,
                       "too many alternate settings for config %d interface %d: %d, using maximum allowed: %d\n",
                       cfgno, inums[i], j, USB_MAXALTSETTING);
            nalts[i] = u8(j = USB_MAXALTSETTING);
        }
        usb_interface_cache *intfc = static_cast<usb_interface_cache *>(
            kzalloc(sizeof(usb_interface_cache) + size_t(j) * sizeof(usb_host_interface), GFP_KERNEL));
        config->intf_cache[i] = intfc;
        if (!intfc)
            return -ENOMEM;
        refcount_set(&intfc->ref, 1);
    }

    // The bytes before the first interface descriptor belong to the configuration.
    config->extra = buffer;
    int i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr);
    config->extralen = i;
    buffer += i;
    size -= i;

    // Parse all the interface and alternate-setting descriptors.
    while (size >= 2) {
        int retval = usb_parse_interface(ddev, cfgno, config, buffer, size, inums, nalts);
        if (retval < 0)
            return retval;
        if (retval == 0)
            break;
        buffer += retval;
        size -= retval;
    }

    // Every setting number below the count should be there.
    for (int k = 0; k < nintf; ++k) {
        usb_interface_cache *intfc = config->intf_cache[k];
        for (unsigned j = 0; j < intfc->num_altsetting; ++j) {
            unsigned a;
            for (a = 0; a < intfc->num_altsetting; ++a)
                if (intfc->altsetting[a].desc.bAlternateSetting == j)
                    break;
            if (a >= intfc->num_altsetting)
                dev_notice(ddev, "config %d interface %d has no altsetting %d\n", cfgno, inums[k], j);
        }
    }
    return 0;
}

} // namespace

void usb_release_interface_cache(usb_interface_cache *cache)
{
    if (!refcount_dec_and_test(&cache->ref))
        return;
    for (unsigned j = 0; j < cache->num_altsetting; j++) {
        kfree(cache->altsetting[j].endpoint);
        kfree(cache->altsetting[j].string);
    }
    kfree(cache);
}

void usb_destroy_configuration(usb_device *dev)
{
    if (!dev->config)
        return;
    if (dev->raw_descriptors) {
        for (int i = 0; i < dev->descriptor.bNumConfigurations; i++)
            kfree(dev->raw_descriptors[i]);
        kfree(dev->raw_descriptors);
        dev->raw_descriptors = nullptr;
    }
    for (int c = 0; c < dev->descriptor.bNumConfigurations; c++) {
        usb_host_config *cf = &dev->config[c];
        kfree(cf->string);
        for (int i = 0; i < USB_MAXINTERFACES; i++)
            if (cf->intf_cache[i])
                usb_release_interface_cache(cf->intf_cache[i]);
    }
    kfree(dev->config);
    dev->config = nullptr;
}

int usb_get_configuration(usb_device *dev)
{
    device *ddev = &dev->dev;
    int ncfg = dev->descriptor.bNumConfigurations;
    int result = -ENOMEM;

    if (ncfg > USB_MAXCONFIG) {
        dev_notice(ddev, "too many configurations: %d, using maximum allowed: %d\n", ncfg, USB_MAXCONFIG);
        dev->descriptor.bNumConfigurations = u8(ncfg = USB_MAXCONFIG);
    }
    if (ncfg < 1) {
        if (dev->quirks & USB_QUIRK_FORCE_ONE_CONFIG) {
            dev_info(ddev, "Device claims zero configurations, forcing to 1\n");
            dev->descriptor.bNumConfigurations = 1;
            ncfg = 1;
        } else {
            dev_err(ddev, "no configurations\n");
            return -EINVAL;
        }
    }

    dev->config = static_cast<usb_host_config *>(kcalloc(size_t(ncfg), sizeof(usb_host_config), GFP_KERNEL));
    if (!dev->config)
        goto err2;
    dev->raw_descriptors = static_cast<char **>(kcalloc(size_t(ncfg), sizeof(char *), GFP_KERNEL));
    if (!dev->raw_descriptors)
        goto err2;
    {
        usb_config_descriptor *desc = static_cast<usb_config_descriptor *>(kmalloc(USB_DT_CONFIG_SIZE, GFP_KERNEL));
        if (!desc)
            goto err2;
        int cfgno;
        for (cfgno = 0; cfgno < ncfg; cfgno++) {
            // The first 9 bytes give the whole length.
            result = usb_get_descriptor(dev, USB_DT_CONFIG, u8(cfgno), desc, USB_DT_CONFIG_SIZE);
            if (result < 0) {
                dev_err(ddev, "unable to read config index %d descriptor/%s: %d\n", cfgno, "start", result);
                if (result != -EPIPE)
                    goto err;
                dev_notice(ddev, "chopping to %d config(s)\n", cfgno);
                dev->descriptor.bNumConfigurations = u8(cfgno);
                break;
            } else if (result < 4) {
                dev_err(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno,
                        USB_DT_CONFIG_SIZE, result);
                result = -EINVAL;
                goto err;
            }
            int length = max(int(le16_to_cpu(desc->wTotalLength)), int(USB_DT_CONFIG_SIZE));

            unsigned char *bigbuffer = static_cast<unsigned char *>(kmalloc(size_t(length), GFP_KERNEL));
            if (!bigbuffer) {
                result = -ENOMEM;
                goto err;
            }
            if (dev->quirks & USB_QUIRK_DELAY_INIT)
                msleep(200);

            result = usb_get_descriptor(dev, USB_DT_CONFIG, u8(cfgno), bigbuffer, length);
            if (result < 0) {
                dev_err(ddev, "unable to read config index %d descriptor/%s\n", cfgno, "all");
                kfree(bigbuffer);
                goto err;
            }
            if (result < length) {
                dev_notice(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, length,
                           result);
                length = result;
            }
            dev->raw_descriptors[cfgno] = reinterpret_cast<char *>(bigbuffer);

            result = usb_parse_configuration(dev, cfgno, &dev->config[cfgno], bigbuffer, length);
            if (result < 0) {
                ++cfgno;
                goto err;
            }
        }
        kfree(desc);
        dev->descriptor.bNumConfigurations = u8(cfgno);
        return result < 0 ? result : 0;
    err:
        kfree(desc);
        dev->descriptor.bNumConfigurations = u8(cfgno);
        return result;
    }
err2:
    if (result == -ENOMEM)
        dev_err(ddev, "out of memory\n");
    return result;
}

void usb_release_bos_descriptor(usb_device *dev)
{
    if (dev->bos) {
        kfree(dev->bos->desc);
        kfree(dev->bos);
        dev->bos = nullptr;
    }
}

// The least length of a device capability by its type; 0 has no minimum.
static u8 bos_desc_len(u8 cap_type)
{
    switch (cap_type) {
    case 1: return 11;
    case USB_CAP_TYPE_EXT: return 7;
    case USB_SS_CAP_TYPE: return 10;
    case CONTAINER_ID_TYPE: return 20;
    case USB_SSP_CAP_TYPE: return 20;
    case USB_PTM_CAP_TYPE: return 3;
    default: return 0;
    }
}

int usb_get_bos_descriptor(usb_device *dev)
{
    device *ddev = &dev->dev;
    if (dev->quirks & USB_QUIRK_NO_BOS)
        return -ENOMSG;

    usb_bos_descriptor *bos = static_cast<usb_bos_descriptor *>(kzalloc(USB_DT_BOS_SIZE, GFP_KERNEL));
    if (!bos)
        return -ENOMEM;
    int ret = usb_get_descriptor(dev, USB_DT_BOS, 0, bos, USB_DT_BOS_SIZE);
    if (ret < int(USB_DT_BOS_SIZE) || bos->bLength < USB_DT_BOS_SIZE) {
        dev_notice(ddev, "unable to get BOS descriptor or descriptor too short\n");
        if (ret >= 0)
            ret = -ENOMSG;
        kfree(bos);
        return ret;
    }
    int total_len = le16_to_cpu(bos->wTotalLength);
    int num = bos->bNumDeviceCaps;
    kfree(bos);
    if (total_len < int(USB_DT_BOS_SIZE))
        return -EINVAL;

    dev->bos = static_cast<usb_host_bos *>(kzalloc(sizeof(usb_host_bos), GFP_KERNEL));
    if (!dev->bos)
        return -ENOMEM;
    unsigned char *buffer = static_cast<unsigned char *>(kzalloc(size_t(total_len), GFP_KERNEL));
    if (!buffer) {
        ret = -ENOMEM;
        goto err;
    }
    dev->bos->desc = reinterpret_cast<usb_bos_descriptor *>(buffer);

    ret = usb_get_descriptor(dev, USB_DT_BOS, 0, buffer, total_len);
    if (ret < total_len) {
        dev_notice(ddev, "unable to get BOS descriptor set\n");
        if (ret >= 0)
            ret = -ENOMSG;
        goto err;
    }
    {
        int length = USB_DT_BOS_SIZE;
        total_len -= length;
        int i;
        for (i = 0; i < num; i++) {
            unsigned char *cap = buffer + length;
            if (total_len < 3)
                break;
            int cap_len = cap[0];
            u8 cap_type = cap[2];
            if (total_len < cap_len || cap_len < bos_desc_len(cap_type) || cap_len < 3)
                break;
            if (cap[1] != USB_DT_DEVICE_CAPABILITY) {
                dev_notice(ddev, "descriptor type invalid, skip\n");
                goto skip;
            }
            switch (cap_type) {
            case USB_CAP_TYPE_EXT:
                dev->bos->ext_cap = cap;
                break;
            case USB_SS_CAP_TYPE:
                dev->bos->ss_cap = cap;
                break;
            case USB_SSP_CAP_TYPE:
                if (cap_len >= 16 + 4 * (cap[4] & 0x1f))
                    dev->bos->ssp_cap = cap;
                break;
            case CONTAINER_ID_TYPE:
                dev->bos->ss_id = cap;
                break;
            case USB_PTM_CAP_TYPE:
                dev->bos->ptm_cap = cap;
                break;
            default:
                break;
            }
        skip:
            total_len -= cap_len;
            length += cap_len;
        }
        dev->bos->desc->bNumDeviceCaps = u8(i);
        dev->bos->desc->wTotalLength = cpu_to_le16(u16(length));
    }
    return 0;
err:
    usb_release_bos_descriptor(dev);
    return ret;
}

} // namespace vorel
