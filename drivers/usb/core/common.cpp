// Small routines shared by USB drivers: service intervals, text tables, the root-hub PHY hooks
// and the parser of communication-class descriptors.
#include "hub.h"

#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/string.h>
#include <vorel/usb/hcd.h>

namespace vorel {

const char *usb_otg_state_string(int state)
{
    static const char *const names[] = {
        "",            "b_idle",       "b_srp_init",  "b_peripheral", "b_wait_acon",  "b_host",      "a_idle",
        "a_wait_vrise", "a_wait_bcon", "a_host",      "a_suspend",    "a_peripheral", "a_wait_vfall", "a_vbus_err",
    };
    if (state < 0 || state >= int(sizeof(names) / sizeof(names[0])))
        return "UNDEFINED";
    return names[state];
}

unsigned usb_decode_interval(const usb_endpoint_descriptor *epd, usb_device_speed speed)
{
    unsigned interval = 0;
    switch (usb_endpoint_type(epd)) {
    case USB_ENDPOINT_XFER_CONTROL:
        if (speed == USB_SPEED_HIGH)
            interval = epd->bInterval;
        break;
    case USB_ENDPOINT_XFER_ISOC:
        interval = epd->bInterval ? 1u << (epd->bInterval - 1) : 0;
        break;
    case USB_ENDPOINT_XFER_BULK:
        if (speed == USB_SPEED_HIGH && usb_endpoint_dir_out(epd))
            interval = epd->bInterval;
        break;
    case USB_ENDPOINT_XFER_INT:
        if (speed >= USB_SPEED_HIGH)
            interval = epd->bInterval ? 1u << (epd->bInterval - 1) : 0;
        else
            interval = epd->bInterval;
        break;
    }
    return interval * (speed >= USB_SPEED_HIGH ? 125 : 1000);
}

// The root-hub PHY hooks.  No controller of this system has a PHY list; a list could only be
// driven through the generic PHY layer, which this system does not have.
void *usb_phy_roothub_alloc(device *) { return nullptr; }
void *usb_phy_roothub_alloc_usb3_phy(device *) { return nullptr; }
static int usb_phy_roothub_op(void *phy_roothub) { return phy_roothub ? -ENOSYS : 0; }
int usb_phy_roothub_init(void *phy_roothub) { return usb_phy_roothub_op(phy_roothub); }
int usb_phy_roothub_exit(void *phy_roothub) { return usb_phy_roothub_op(phy_roothub); }
int usb_phy_roothub_set_mode(void *phy_roothub, int) { return usb_phy_roothub_op(phy_roothub); }
int usb_phy_roothub_calibrate(void *phy_roothub) { return usb_phy_roothub_op(phy_roothub); }
int usb_phy_roothub_power_on(void *phy_roothub) { return usb_phy_roothub_op(phy_roothub); }
void usb_phy_roothub_power_off(void *) {}
int usb_phy_roothub_suspend(device *, void *phy_roothub) { return usb_phy_roothub_op(phy_roothub); }
int usb_phy_roothub_resume(device *, void *phy_roothub) { return usb_phy_roothub_op(phy_roothub); }
int usb_phy_roothub_notify_connect(void *phy_roothub, int, usb_device_speed)
{
    return usb_phy_roothub_op(phy_roothub);
}
int usb_phy_roothub_notify_disconnect(void *phy_roothub, int, usb_device_speed)
{
    return usb_phy_roothub_op(phy_roothub);
}

// Class-specific interface descriptors of communication-class functions.
constexpr u8 USB_DT_CS_INTERFACE = 0x24;

int cdc_parse_cdc_header(usb_cdc_parsed_header *hdr, usb_interface *intf, u8 *buffer, int buflen)
{
    ::vorel::memset(hdr, 0, sizeof(*hdr));
    int cnt = 0;
    const u8 *header = nullptr, *ether = nullptr, *mdlm = nullptr, *detail = nullptr, *union_header = nullptr;
    while (buflen > 0) {
        int elength = buffer[0];
        if (!elength) {
            dev_err(&intf->dev, "skipping garbage byte\n");
            elength = 1;
            goto next_desc;
        }
        if (buflen < elength || elength < 3) {
            dev_err(&intf->dev, "invalid descriptor buffer length\n");
            break;
        }
        if (buffer[1] != USB_DT_CS_INTERFACE) {
            dev_err(&intf->dev, "skipping garbage\n");
            goto next_desc;
        }
        switch (buffer[2]) {
        case 0x06: // union
            if (elength < 5)
                goto next_desc;
            if (union_header) {
                dev_err(&intf->dev, "More than one union descriptor, skipping ...\n");
                goto next_desc;
            }
            union_header = buffer;
            break;
        case 0x07: // country
            if (elength < 6)
                goto next_desc;
            hdr->usb_cdc_country_functional_desc = buffer;
            break;
        case 0x00: // header
            if (elength != 5)
                goto next_desc;
            if (header)
                return -EINVAL;
            header = buffer;
            break;
        case 0x02: // ACM
            if (elength < 4)
                goto next_desc;
            hdr->usb_cdc_acm_descriptor = buffer;
            break;
        case 0x0f: // Ethernet
            if (elength != 13)
                goto next_desc;
            if (ether)
                return -EINVAL;
            ether = buffer;
            break;
        case 0x01: // call management
            if (elength < 5)
                goto next_desc;
            hdr->usb_cdc_call_mgmt_descriptor = buffer;
            break;
        case 0x14: // DMM
            if (elength < 7)
                goto next_desc;
            hdr->usb_cdc_dmm_desc = buffer;
            break;
        case 0x12: // MDLM
            if (elength < 21)
                goto next_desc;
            if (mdlm)
                return -EINVAL;
            mdlm = buffer;
            break;
        case 0x13: // MDLM detail
            if (elength < 4)
                goto next_desc;
            if (detail)
                return -EINVAL;
            detail = buffer;
            break;
        case 0x1a: // NCM
            if (elength < 6)
                goto next_desc;
            hdr->usb_cdc_ncm_desc = buffer;
            break;
        case 0x1b: // MBIM
            if (elength < 12)
                goto next_desc;
            hdr->usb_cdc_mbim_desc = buffer;
            break;
        case 0x1c: // MBIM extended
            if (elength < 8)
                goto next_desc;
            hdr->usb_cdc_mbim_extended_desc = buffer;
            break;
        case 0xab: // the phonet magic subtype
            hdr->phonet_magic_present = true;
            break;
        default:
            goto next_desc;
        }
        cnt++;
    next_desc:
        buflen -= elength;
        buffer += elength;
    }
    hdr->usb_cdc_union_desc = union_header;
    hdr->usb_cdc_header_desc = header;
    hdr->usb_cdc_mdlm_detail_desc = detail;
    hdr->usb_cdc_mdlm_desc = mdlm;
    hdr->usb_cdc_ether_desc = ether;
    return cnt;
}

} // namespace vorel
