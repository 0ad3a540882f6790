// Commands some models need before they work as disks.
#include "usb.h"

#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

// Sends one set-up request to the device, either over the control pipe or as a hand-built
// Bulk-Only command, using the transfer helpers of the transport code. The two control requests
// drop their result, so those set-ups return 0 even when the device refuses.
int usb_stor_euscsi_init(us_device *us)
{
    usb_stor_control_msg(us, us->send_ctrl_pipe, 0x0c, USB_RECIP_INTERFACE | USB_TYPE_VENDOR, 0x01, 0x0, nullptr, 0x0,
                         5000);
    return 0;
}

int usb_stor_ucr61s2b_init(us_device *us)
{
    static const u8 init_string[12] = {0xec, 0x0a, 0x06, 0x00, '$', 'P', 'C', 'C', 'H', 'I', 'P', 'S'};
    // Both wrappers lie over the same io_buffer, so the command must be sent before the status is
    // read on top of it.
    auto *bcb = reinterpret_cast<bulk_cb_wrap *>(us->io_buffer);
    auto *bcs = reinterpret_cast<bulk_cs_wrap *>(us->io_buffer);
    unsigned partial;
    bcb->Signature = cpu_to_le32(US_BULK_CB_SIGN);
    bcb->Tag = 0;
    bcb->DataTransferLength = cpu_to_le32(0);
    bcb->Flags = bcb->Lun = 0;
    bcb->Length = sizeof init_string;
    memset(bcb->CDB, 0, sizeof bcb->CDB);
    memcpy(bcb->CDB, init_string, sizeof init_string);
    if (usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, bcb, US_BULK_CB_WRAP_LEN, &partial) != USB_STOR_XFER_GOOD)
        return -EIO;
    if (usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &partial) != USB_STOR_XFER_GOOD)
        return -EIO;
    return 0;
}

int usb_stor_huawei_e220_init(us_device *us)
{
    usb_stor_control_msg(us, us->send_ctrl_pipe, USB_REQ_SET_FEATURE, USB_TYPE_STANDARD | USB_RECIP_DEVICE, 0x01, 0x0,
                         nullptr, 0x0, 1000);
    return 0;
}

} // namespace vorel
