// Option and ZCOPTION modem sticks that start as a CD drive: a genuine one is switched to its
// modem by a REZERO, which fails the probe so that the device comes back as a modem.
#include "usb.h"

#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Checks the stick's identity with an INQUIRY sent as a ready-made command wrapper, then leaves it
// alone or sends the REZERO wrapper and returns an error. option_ms_init drives both steps, with
// us->io_buffer holding first the outgoing wrapper and then the status. Only the value 1 of
// option_zero_cd allows the switch.
int option_zero_cd = 1;
module_param_named("usb_storage.", option_zero_cd, option_zero_cd, int, 0644);

static const u8 option_inquiry_cbw[US_BULK_CB_WRAP_LEN] = {
    0x55, 0x53, 0x42, 0x43, 0x12, 0x34, 0x56, 0x78, 0x24, 0x00, 0x00, 0x00, 0x80, 0x00, 0x06, 0x12,
    0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
static const u8 option_rezero_cbw[US_BULK_CB_WRAP_LEN] = {
    0x55, 0x53, 0x42, 0x43, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x06, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

static bool option_inquiry_genuine(us_device *us)
{
    // The reply gets a heap buffer, since the USB core maps it for DMA and a stack array must not
    // be used for that.
    u8 *response = static_cast<u8 *>(kzalloc(36, GFP_KERNEL));
    if (!response)
        return false;
    bool genuine = false;
    memcpy(us->io_buffer, option_inquiry_cbw, sizeof option_inquiry_cbw);
    if (usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, us->io_buffer, US_BULK_CB_WRAP_LEN, nullptr) ==
            USB_STOR_XFER_GOOD &&
        usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, response, 36, nullptr) == USB_STOR_XFER_GOOD) {
        // The vendor name starts at byte 8 of INQUIRY data. Just the first 6 bytes are compared
        // for "Option", so the padding after it does not matter.
        genuine = memcmp(response + 8, "Option", 6) == 0 || memcmp(response + 8, "ZCOPTION", 8) == 0;
        if (genuine)
            usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->io_buffer, US_BULK_CS_WRAP_LEN, nullptr);
    }
    kfree(response);
    return genuine;
}

static int option_rezero(us_device *us)
{
    u8 *buffer = static_cast<u8 *>(kzalloc(1024, GFP_KERNEL));
    if (!buffer)
        return -EIO;
    memcpy(us->io_buffer, option_rezero_cbw, sizeof option_rezero_cbw);
    if (usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, us->io_buffer, US_BULK_CB_WRAP_LEN, nullptr) ==
        USB_STOR_XFER_GOOD) {
        // The outcome of both reads is ignored, because -EIO ends the probe either way.
        usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buffer, 1024, nullptr);
        usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->io_buffer, US_BULK_CS_WRAP_LEN, nullptr);
    }
    kfree(buffer);
    return -EIO;
}

int option_ms_init(us_device *us)
{
    if (!option_inquiry_genuine(us) || option_zero_cd != 1)
        return 0;
    return option_rezero(us);
}

} // namespace vorel
