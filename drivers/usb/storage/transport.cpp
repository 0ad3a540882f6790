// Mass-storage transports: the transfer primitives on the device's one URB and its
// scatter-gather request, the Bulk-Only transport with its command and status wrappers, the
// Control/Bulk and Control/Bulk/Interrupt transports, the command runner with automatic sense
// and reset recovery, the class and port resets, Get Max LUN and the abort hook.
#include "usb.h"

#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/scsi/scsi_common.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/scsi/scsi_proto.h>
#include <vorel/string.h>

namespace vorel {

// Carries a SCSI command to the device and turns the outcome into a SCSI result.
// usb_stor_invoke_transport calls us->transport, whose helpers reduce URB results to USB_STOR_XFER
// codes, which the transport reduces to USB_STOR_TRANSPORT codes. Transfers share current_urb,
// current_sg and io_buffer, so they must run one at a time. The URB_ACTIVE and SG_ACTIVE bits let
// usb_stor_stop_transport cancel a transfer from another thread, while TIMED_OUT, ABORTING and
// RESETTING coordinate the abort code with the runner.
const u8 usb_stor_sense_invalidCDB[18] = {0x70, 0, ILLEGAL_REQUEST, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0};
// Medium error, record not found: last_sector_hacks reports this to stop further retries.
static const u8 record_not_found[18] = {0x70, 0, MEDIUM_ERROR, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0};

static void usb_stor_blocking_completion(urb *u) { complete(static_cast<completion *>(u->context)); }

// Submits us->current_urb, which must have been filled in before, and sleeps until it ends. The
// timeout is in milliseconds, and 0 waits without limit. The return value is the submit error or
// the URB's final status; the byte count has to be read from actual_length.
int usb_stor_msg_common(us_device *us, int timeout)
{
    if (test_bit(US_FLIDX_ABORTING, &us->dynamic_flags))
        return -EIO;
    completion urb_done;
    init_completion(&urb_done);
    urb *u = us->current_urb;
    u->context = &urb_done;
    u->transfer_flags = 0;
    // io_buffer already has a DMA address, so the USB core must not map it again. Other buffers
    // leave the flag clear and are mapped by the core.
    if (u->transfer_buffer == us->io_buffer)
        u->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    u->transfer_dma = us->io_buffer_dma;
    int status = usb_submit_urb(u, GFP_NOIO);
    if (status)
        return status;
    // An abort may arrive between the first ABORTING test and this line, when
    // usb_stor_stop_transport finds no active URB to cancel. The second test closes that gap, and
    // test_and_clear_bit lets just one side unlink the URB.
    set_bit(US_FLIDX_URB_ACTIVE, &us->dynamic_flags);
    if (test_bit(US_FLIDX_ABORTING, &us->dynamic_flags) && test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dynamic_flags))
        usb_unlink_urb(u);
    long left = wait_for_completion_interruptible_timeout(
        &urb_done, timeout ? msecs_to_jiffies(unsigned(timeout)) : MAX_SCHEDULE_TIMEOUT);
    clear_bit(US_FLIDX_URB_ACTIVE, &us->dynamic_flags);
    // left is 0 after a timeout and negative after a signal. usb_kill_urb waits until the
    // completion handler is done, which is needed because urb_done lives on this stack frame.
    if (left <= 0)
        usb_kill_urb(u);
    return u->status;
}

// Maps a URB status to a USB_STOR_XFER code; status 0 with fewer bytes than asked for is SHORT. On
// a stall, a bulk or interrupt endpoint has its halt cleared here, so STALLED means the pipe can
// be used again, while a failed clear gives ERROR. A control endpoint recovers with the next
// request and needs no clearing.
static int interpret_urb_result(us_device *us, unsigned pipe, unsigned length, int result, unsigned partial)
{
    switch (result) {
    case 0:
        return partial != length ? USB_STOR_XFER_SHORT : USB_STOR_XFER_GOOD;
    case -EPIPE:
        if (usb_pipecontrol(pipe))
            return USB_STOR_XFER_STALLED;
        return usb_stor_clear_halt(us, pipe) < 0 ? USB_STOR_XFER_ERROR : USB_STOR_XFER_STALLED;
    case -EOVERFLOW:
        return USB_STOR_XFER_LONG;
    case -EREMOTEIO:
        return USB_STOR_XFER_SHORT;
    default:
        return USB_STOR_XFER_ERROR;
    }
}

static void fill_ctrl(us_device *us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
                      u16 size)
{
    us->ctrl_request->bRequestType = requesttype;
    us->ctrl_request->bRequest = request;
    us->ctrl_request->wValue = cpu_to_le16(value);
    us->ctrl_request->wIndex = cpu_to_le16(index);
    us->ctrl_request->wLength = cpu_to_le16(size);
    usb_fill_control_urb(us->current_urb, us->usb_dev, pipe, reinterpret_cast<unsigned char *>(us->ctrl_request),
                         data, size, usb_stor_blocking_completion, nullptr);
}

// Returns the number of bytes moved or a negative errno. usb_stor_ctrl_transfer differs in
// returning a USB_STOR_XFER code and in having no timeout.
int usb_stor_control_msg(us_device *us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
                         u16 size, int timeout)
{
    fill_ctrl(us, pipe, request, requesttype, value, index, data, size);
    int status = usb_stor_msg_common(us, timeout);
    return status == 0 ? int(us->current_urb->actual_length) : status;
}

int usb_stor_clear_halt(us_device *us, unsigned pipe)
{
    unsigned endp = usb_pipeendpoint(pipe);
    // The direction is part of the endpoint address: IN endpoint 1 is 0x81.
    if (usb_pipein(pipe))
        endp |= USB_DIR_IN;
    int result = usb_stor_control_msg(us, us->send_ctrl_pipe, USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
                                      USB_ENDPOINT_HALT, u16(endp), nullptr, 0, 3000);
    // The host's toggle state is reset only once the device has accepted the request, since that
    // is when the device resets its own; otherwise the two would disagree.
    if (result >= 0)
        usb_reset_endpoint(us->usb_dev, endp);
    return result;
}

int usb_stor_ctrl_transfer(us_device *us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
                           u16 size)
{
    fill_ctrl(us, pipe, request, requesttype, value, index, data, size);
    int result = usb_stor_msg_common(us, 0);
    return interpret_urb_result(us, pipe, size, result, us->current_urb->actual_length);
}

// The CBI status read: two bytes from the interrupt endpoint.
static int usb_stor_intr_transfer(us_device *us, void *buf, unsigned length)
{
    unsigned pipe = us->recv_intr_pipe;
    usb_host_endpoint *ep = usb_pipe_endpoint(us->usb_dev, pipe);
    unsigned maxp = ep ? usb_endpoint_maxp(&ep->desc) : length;
    // Limits the read to one packet of the endpoint.
    if (length > maxp)
        length = maxp;
    usb_fill_int_urb(us->current_urb, us->usb_dev, pipe, buf, int(length), usb_stor_blocking_completion, nullptr,
                     us->intr_interval);
    int result = usb_stor_msg_common(us, 0);
    return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}

int usb_stor_bulk_transfer_buf(us_device *us, unsigned pipe, void *buf, unsigned length, unsigned *act_len)
{
    usb_fill_bulk_urb(us->current_urb, us->usb_dev, pipe, buf, int(length), usb_stor_blocking_completion, nullptr);
    int result = usb_stor_msg_common(us, 0);
    if (act_len)
        *act_len = us->current_urb->actual_length;
    return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}

int usb_stor_bulk_transfer_sglist(us_device *us, unsigned pipe, scatterlist *sg, int num_sg, unsigned length,
                                  unsigned *act_len)
{
    if (test_bit(US_FLIDX_ABORTING, &us->dynamic_flags)) {
        if (act_len)
            *act_len = 0;
        return USB_STOR_XFER_ERROR;
    }
    int result = usb_sg_init(&us->current_sg, us->usb_dev, pipe, 0, sg, num_sg, length, GFP_NOIO);
    if (result) {
        if (act_len)
            *act_len = 0;
        return USB_STOR_XFER_ERROR;
    }
    // The same handshake with the abort code as in usb_stor_msg_common, here for the
    // scatter-gather request.
    set_bit(US_FLIDX_SG_ACTIVE, &us->dynamic_flags);
    if (test_bit(US_FLIDX_ABORTING, &us->dynamic_flags) && test_and_clear_bit(US_FLIDX_SG_ACTIVE, &us->dynamic_flags))
        usb_sg_cancel(&us->current_sg);
    usb_sg_wait(&us->current_sg);
    clear_bit(US_FLIDX_SG_ACTIVE, &us->dynamic_flags);
    result = us->current_sg.status;
    if (act_len)
        *act_len = unsigned(us->current_sg.bytes);
    return interpret_urb_result(us, pipe, length, result, unsigned(us->current_sg.bytes));
}

int usb_stor_bulk_srb(us_device *us, unsigned pipe, scsi_cmnd *srb)
{
    unsigned partial = 0;
    int result = usb_stor_bulk_transfer_sglist(us, pipe, scsi_sglist(srb), int(scsi_sg_count(srb)), scsi_bufflen(srb),
                                               &partial);
    // Set on failures too, from what really moved: 512 of 4096 bytes leave a residue of 3584.
    scsi_set_resid(srb, scsi_bufflen(srb) - partial);
    return result;
}

// use_sg is both the switch and the entry count: 0 means buf is plain memory, and any other value
// means buf is a scatterlist with that many entries.
int usb_stor_bulk_transfer_sg(us_device *us, unsigned pipe, void *buf, unsigned length, int use_sg, unsigned *residual)
{
    unsigned partial = 0;
    int result;
    if (use_sg)
        result = usb_stor_bulk_transfer_sglist(us, pipe, static_cast<scatterlist *>(buf), use_sg, length, &partial);
    else
        result = usb_stor_bulk_transfer_buf(us, pipe, buf, length, &partial);
    if (residual)
        *residual = length - partial;
    return result;
}

// ---- Control/Bulk and Control/Bulk/Interrupt ------------------------------------------------

int usb_stor_CB_transport(scsi_cmnd *srb, us_device *us)
{
    unsigned transfer_length = scsi_bufflen(srb);
    unsigned pipe = 0;
    // The CDB travels as the data of a class request to the interface, without any wrapper.
    memcpy(us->io_buffer, srb->cmnd, srb->cmd_len);
    int result = usb_stor_ctrl_transfer(us, us->send_ctrl_pipe, 0x00, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0,
                                        us->ifnum, us->io_buffer, srb->cmd_len);
    // A stall here is how the device rejects a command. FAILED, unlike ERROR, makes the runner
    // fetch sense data instead of resetting.
    if (result == USB_STOR_XFER_STALLED)
        return USB_STOR_TRANSPORT_FAILED;
    if (result != USB_STOR_XFER_GOOD)
        return USB_STOR_TRANSPORT_ERROR;
    if (transfer_length) {
        pipe = srb->sc_data_direction == DIR_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
        result = usb_stor_bulk_srb(us, pipe, srb);
        if (result == USB_STOR_XFER_STALLED)
            return USB_STOR_TRANSPORT_FAILED;
        // Relies on the order of the codes: those below STALLED, such as a short read, go on to
        // the status stage.
        if (result > USB_STOR_XFER_STALLED)
            return USB_STOR_TRANSPORT_ERROR;
    }
    // Plain CB has no status stage, so GOOD here does not prove success. The runner therefore
    // requests sense itself after commands that do not read data.
    if (us->protocol != USB_PR_CBI)
        return USB_STOR_TRANSPORT_GOOD;
    result = usb_stor_intr_transfer(us, us->io_buffer, 2);
    if (result != USB_STOR_XFER_GOOD)
        return USB_STOR_TRANSPORT_ERROR;
    bool failed;
    if (us->subclass == USB_SC_UFI) {
        // These two commands do not update the sense codes that a UFI device returns as status, so
        // the bytes may still describe an earlier command.
        if (srb->cmnd[0] == REQUEST_SENSE || srb->cmnd[0] == INQUIRY)
            return USB_STOR_TRANSPORT_GOOD;
        failed = us->io_buffer[0] != 0;
    } else {
        if (us->io_buffer[0])
            failed = true;
        else {
            // With a first byte of 0, the low four bits of the second decide: 0 is a pass, 1 a
            // failure, and other values are an error that leads to a reset.
            switch (us->io_buffer[1] & 0x0f) {
            case 0x00:
                return USB_STOR_TRANSPORT_GOOD;
            case 0x01:
                failed = true;
                break;
            default:
                return USB_STOR_TRANSPORT_ERROR;
            }
        }
    }
    if (!failed)
        return USB_STOR_TRANSPORT_GOOD;
    // pipe is still 0 if the command had no data stage, and then there is nothing to clear.
    if (pipe)
        usb_stor_clear_halt(us, pipe);
    return USB_STOR_TRANSPORT_FAILED;
}

// ---- Bulk-Only ------------------------------------------------------------------------------

int usb_stor_Bulk_max_lun(us_device *us)
{
    us->io_buffer[0] = 0;
    int result = usb_stor_control_msg(us, us->recv_ctrl_pipe, US_BULK_GET_MAX_LUN,
                                      USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->io_buffer,
                                      1, 10000);
    // Devices with a single LUN may stall this request, so a failure simply means LUN 0. The LUN
    // field of a command wrapper is four bits wide, hence the limit of 16.
    if (result > 0) {
        if (us->io_buffer[0] < 16)
            return us->io_buffer[0];
        dev_info(&us->usb_intf->dev, "Max LUN %d is not valid, using 0 instead", us->io_buffer[0]);
    }
    return 0;
}

int usb_stor_Bulk_transport(scsi_cmnd *srb, us_device *us)
{
    // Both views share io_buffer, so reading the status destroys the command wrapper. Values
    // needed later, such as the tag, must come from us or srb.
    auto *bcb = reinterpret_cast<bulk_cb_wrap *>(us->io_buffer);
    auto *bcs = reinterpret_cast<bulk_cs_wrap *>(us->io_buffer);
    unsigned transfer_length = scsi_bufflen(srb);
    unsigned residue;
    unsigned cswlen = 0;
    bool fake_sense = false;
    unsigned cbwlen = (us->fixed_flags & US_FL_BULK32) ? 32 : US_BULK_CB_WRAP_LEN;

    bcb->Signature = cpu_to_le32(US_BULK_CB_SIGN);
    bcb->DataTransferLength = cpu_to_le32(transfer_length);
    bcb->Flags = srb->sc_data_direction == DIR_FROM_DEVICE ? US_BULK_FLAG_IN : 0;
    // The device only echoes the tag, so it is sent and compared without byte swapping.
    bcb->Tag = ++us->tag;
    bcb->Lun = u8(srb->device->lun);
    // The target ID goes into the upper four bits: ID 1 with LUN 0 gives 0x10.
    if (us->fixed_flags & US_FL_SCM_MULT_TARG)
        bcb->Lun |= u8(srb->device->id << 4);
    bcb->Length = u8(srb->cmd_len);
    memset(bcb->CDB, 0, sizeof bcb->CDB);
    memcpy(bcb->CDB, srb->cmnd, min<unsigned>(srb->cmd_len, sizeof bcb->CDB));
    // The wrapper itself has 31 bytes; the extra one is cleared so that no leftover of an earlier
    // transfer is sent.
    if (cbwlen == 32)
        us->io_buffer[31] = 0;
    int result = usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, bcb, cbwlen, nullptr);
    if (result != USB_STOR_XFER_GOOD)
        return USB_STOR_TRANSPORT_ERROR;

    if (us->fixed_flags & US_FL_GO_SLOW)
        fsleep(125);

    if (transfer_length) {
        unsigned pipe = srb->sc_data_direction == DIR_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
        result = usb_stor_bulk_srb(us, pipe, srb);
        // Only ERROR ends the command here. After a short or stalled data stage the device still
        // owes its status, which the next command would otherwise read as its own.
        if (result == USB_STOR_XFER_ERROR)
            return USB_STOR_TRANSPORT_ERROR;
        // The device tried to send more than was requested. Its status is still read, but a repeat
        // would go the same way, so success is later replaced by made-up sense data.
        if (result == USB_STOR_XFER_LONG)
            fake_sense = true;
        // Exactly 13 bytes in place of a longer reply may be the status wrapper of a device that
        // skipped its data stage. If the signature matches, they are used as the status, wiped
        // from the command's buffer, and the whole request counts as residue. Another status read
        // would wait for something already delivered.
        if (result == USB_STOR_XFER_SHORT && srb->sc_data_direction == DIR_FROM_DEVICE &&
            transfer_length - scsi_get_resid(srb) == US_BULK_CS_WRAP_LEN) {
            scatterlist *sg = nullptr;
            unsigned offset = 0;
            if (usb_stor_access_xfer_buf(us->io_buffer, US_BULK_CS_WRAP_LEN, srb, &sg, &offset, FROM_XFER_BUF) ==
                    US_BULK_CS_WRAP_LEN &&
                le32_to_cpu(bcs->Signature) == US_BULK_CS_SIGN) {
                u8 zeros[US_BULK_CS_WRAP_LEN] = {};
                scsi_set_resid(srb, transfer_length);
                sg = nullptr;
                offset = 0;
                usb_stor_access_xfer_buf(zeros, US_BULK_CS_WRAP_LEN, srb, &sg, &offset, TO_XFER_BUF);
                goto skipped_data_phase;
            }
        }
    }

    result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
    // A zero-length packet that ends the data stage can arrive in place of the status, so the
    // status is read once more.
    if (result == USB_STOR_XFER_SHORT && cswlen == 0)
        result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
    // The stall has been cleared by interpret_urb_result, so a second attempt can succeed.
    if (result == USB_STOR_XFER_STALLED)
        result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, nullptr);
    if (result != USB_STOR_XFER_GOOD)
        return USB_STOR_TRANSPORT_ERROR;

skipped_data_phase:
    residue = le32_to_cpu(bcs->Residue);
    // A phase error still passes this test and becomes ERROR in the switch below; higher status
    // values are invalid.
    if ((bcs->Tag != us->tag && !(us->fixed_flags & US_FL_BULK_IGNORE_TAG)) || bcs->Status > US_BULK_STAT_PHASE)
        return USB_STOR_TRANSPORT_ERROR;
    // The first signature the device sends is its own; it must keep to it.
    if (!us->csw_signature.raw)
        us->csw_signature = bcs->Signature;
    else if (bcs->Signature.raw != us->csw_signature.raw)
        return USB_STOR_TRANSPORT_ERROR;

    if (residue && !(us->fixed_flags & US_FL_IGNORE_RESIDUE)) {
        // A residue after a successful INQUIRY or READ CAPACITY whose data arrived in full
        // contradicts the transfer. The device's residues are ignored from then on.
        if (bcs->Status == US_BULK_STAT_OK && scsi_get_resid(srb) == 0 &&
            ((srb->cmnd[0] == INQUIRY && transfer_length == 36) ||
             (srb->cmnd[0] == READ_CAPACITY && transfer_length == 8))) {
            us->fixed_flags |= US_FL_IGNORE_RESIDUE;
        } else {
            // The device's figure is capped at the request size, and the larger of it and the
            // host's own count is kept: a residue of 1000 on a complete 512-byte transfer gives
            // 512.
            residue = min(residue, transfer_length);
            scsi_set_resid(srb, max(scsi_get_resid(srb), residue));
        }
    }

    switch (bcs->Status) {
    case US_BULK_STAT_OK:
        if (fake_sense) {
            memcpy(srb->sense_buffer, usb_stor_sense_invalidCDB, sizeof usb_stor_sense_invalidCDB);
            return USB_STOR_TRANSPORT_NO_SENSE;
        }
        return USB_STOR_TRANSPORT_GOOD;
    case US_BULK_STAT_FAIL:
        return USB_STOR_TRANSPORT_FAILED;
    default:
        return USB_STOR_TRANSPORT_ERROR;
    }
}

// ---- Resets ---------------------------------------------------------------------------------

static int usb_stor_reset_common(us_device *us, u8 request, u8 requesttype, u16 value, u16 index, void *data, u16 size)
{
    if (test_bit(US_FLIDX_DISCONNECTING, &us->dynamic_flags))
        return -EIO;
    int result = usb_stor_control_msg(us, us->send_ctrl_pipe, request, requesttype, value, index, data, size, 5000);
    if (result < 0)
        return result;
    // Gives the device up to six seconds to recover, but wakes early when it is being
    // disconnected.
    wait_event_interruptible_timeout(us->delay_wait, test_bit(US_FLIDX_DISCONNECTING, &us->dynamic_flags),
                                     msecs_to_jiffies(6000));
    if (test_bit(US_FLIDX_DISCONNECTING, &us->dynamic_flags))
        return -EIO;
    // Both pipes are cleared even if the first attempt fails; the first error is the one returned.
    int result1 = usb_stor_clear_halt(us, us->recv_bulk_pipe);
    int result2 = usb_stor_clear_halt(us, us->send_bulk_pipe);
    return result1 < 0 ? result1 : result2;
}

int usb_stor_CB_reset(us_device *us)
{
    // For these transports the reset is itself a command: a SEND DIAGNOSTIC with the self-test
    // bit, filled up to 12 bytes with 0xff.
    memset(us->io_buffer, 0xff, 12);
    us->io_buffer[0] = SEND_DIAGNOSTIC;
    us->io_buffer[1] = 4;
    return usb_stor_reset_common(us, 0x00, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->io_buffer, 12);
}

int usb_stor_Bulk_reset(us_device *us)
{
    return usb_stor_reset_common(us, US_BULK_RESET_REQUEST, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum,
                                 nullptr, 0);
}

// Resets the whole device through its hub port. The caller must not hold device_lock, as the
// runner shows by dropping it first. Devices with USB_QUIRK_RESET get -EPERM, which sends the
// runner to the class reset instead.
int usb_stor_port_reset(us_device *us)
{
    if (us->usb_dev->quirks & USB_QUIRK_RESET)
        return -EPERM;
    int result = usb_lock_device_for_reset(us->usb_dev, us->usb_intf);
    if (result < 0)
        return result;
    if (test_bit(US_FLIDX_DISCONNECTING, &us->dynamic_flags))
        result = -EIO;
    else
        result = usb_reset_device(us->usb_dev);
    usb_unlock_device(us->usb_dev);
    return result;
}

// Runs under the host lock and so must not sleep: both calls only request the cancellation, and
// the helper that waits for the transfer sees it end. Clearing the bit first ensures that a
// transfer is cancelled once.
void usb_stor_stop_transport(us_device *us)
{
    if (test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dynamic_flags))
        usb_unlink_urb(us->current_urb);
    if (test_and_clear_bit(US_FLIDX_SG_ACTIVE, &us->dynamic_flags))
        usb_sg_cancel(&us->current_sg);
}

// ---- The command runner ---------------------------------------------------------------------

// The disk's capacity in logical blocks, 0 while no disk is attached.
static u64 attached_capacity(scsi_device *sdev)
{
    request_queue *q = sdev->request_queue;
    if (!q || !q->disk || !sdev->sector_size)
        return 0;
    // get_capacity counts 512-byte sectors. For 4096-byte blocks the shift is 12 - 9 = 3, so 800
    // sectors are 100 blocks.
    return get_capacity(q->disk) >> (ilog2(sdev->sector_size) - 9);
}

// Ends long retry loops on devices that report more blocks than they have. With a capacity of
// 1000, only accesses starting at block 999 count: two failures are passed on as they are, and the
// third is reported as record not found, which is not worth retrying.
static void last_sector_hacks(us_device *us, scsi_cmnd *srb)
{
    if (!us->use_last_sector_hacks)
        return;
    if (srb->cmnd[0] == READ_10 || srb->cmnd[0] == WRITE_10) {
        u64 cap = attached_capacity(srb->device);
        u32 sector = get_unaligned_be32(&srb->cmnd[2]);
        // The sum is made in 64 bits, so block 0xffffffff does not wrap to 0.
        if (cap && u64(sector) + 1 == cap) {
            if (srb->result == SAM_STAT_GOOD && scsi_get_resid(srb) == 0) {
                us->use_last_sector_hacks = 0;
            } else if (++us->last_sector_retries < 3) {
                return;
            } else {
                srb->result = SAM_STAT_CHECK_CONDITION;
                memcpy(srb->sense_buffer, record_not_found, sizeof record_not_found);
            }
        }
    }
    // TEST UNIT READY keeps the count, because the core sends it after resets between two attempts
    // at the same sector. Any other command that gets here starts the count afresh.
    if (srb->cmnd[0] != TEST_UNIT_READY)
        us->last_sector_retries = 0;
}

static bool is_ata_passthrough(const scsi_cmnd *srb) { return srb->cmnd[0] == ATA_12 || srb->cmnd[0] == ATA_16; }

// Runs one command to its end, including sense and recovery, and leaves the outcome in
// srb->result. The caller must hold device_lock, which is released for a while during a port
// reset.
void usb_stor_invoke_transport(scsi_cmnd *srb, us_device *us)
{
    bool need_auto_sense = false;
    scsi_set_resid(srb, 0);
    int result = us->transport(srb, us);

    // Tested before the transport's result, because a cancelled transfer also looks like an ERROR
    // but has to be reported as aborted.
    if (test_bit(US_FLIDX_TIMED_OUT, &us->dynamic_flags)) {
        srb->result = DID_ABORT << 16;
        goto handle_error;
    }
    if (result == USB_STOR_TRANSPORT_ERROR) {
        srb->result = DID_ERROR << 16;
        goto handle_error;
    }
    // The transport has already filled the sense buffer, so no request for it is sent.
    if (result == USB_STOR_TRANSPORT_NO_SENSE) {
        srb->result = SAM_STAT_CHECK_CONDITION;
        last_sector_hacks(us, srb);
        return;
    }
    srb->result = SAM_STAT_GOOD;

    if (us->protocol == USB_PR_CB && srb->sc_data_direction != DIR_FROM_DEVICE)
        need_auto_sense = true;
    if ((us->fixed_flags & US_FL_SENSE_AFTER_SYNC) && srb->cmnd[0] == SYNCHRONIZE_CACHE)
        need_auto_sense = true;
    if (result == USB_STOR_TRANSPORT_FAILED)
        need_auto_sense = true;

    if (is_ata_passthrough(srb) && result == USB_STOR_TRANSPORT_GOOD &&
        !(us->fixed_flags & (US_FL_SANE_SENSE | US_FL_BAD_SENSE))) {
        // This bit asks for sense data even on success. A pass-through command that succeeds
        // without it shows that the device handles such commands, so it is taken to support long
        // sense data too.
        if (!(srb->cmnd[2] & 0x20))
            us->fixed_flags |= US_FL_SANE_SENSE;
    }

    if (need_auto_sense) {
        scsi_eh_save ses;
        unsigned sense_size = (us->fixed_flags & US_FL_SANE_SENSE) ? SCSI_SENSE_BUFFERSIZE : 18;
        int temp_result;
        for (;;) {
            // Turns srb itself into a REQUEST SENSE whose data goes to its sense buffer. The
            // command's own CDB, buffer and residue are kept in ses, and must be restored before
            // anything below looks at them.
            scsi_eh_prep_cmnd(srb, &ses, nullptr, 0, sense_size);
            if (us->subclass == USB_SC_RBC || us->subclass == USB_SC_SCSI)
                srb->cmd_len = 6;
            else
                srb->cmd_len = 12;
            scsi_set_resid(srb, 0);
            temp_result = us->transport(srb, us);
            scsi_eh_restore_cmnd(srb, &ses);
            if (test_bit(US_FLIDX_TIMED_OUT, &us->dynamic_flags)) {
                srb->result = DID_ABORT << 16;
                // The long request may be what hung the device, so later ones ask for 18 bytes.
                if (sense_size != 18) {
                    us->fixed_flags &= ~US_FL_SANE_SENSE;
                    us->fixed_flags |= US_FL_BAD_SENSE;
                }
                goto handle_error;
            }
            // Happens at most once, since the second round already runs with 18.
            if (temp_result == USB_STOR_TRANSPORT_FAILED && sense_size != 18) {
                sense_size = 18;
                us->fixed_flags &= ~US_FL_SANE_SENSE;
                us->fixed_flags |= US_FL_BAD_SENSE;
                continue;
            }
            break;
        }
        if (temp_result != USB_STOR_TRANSPORT_GOOD) {
            srb->result = DID_ERROR << 16;
            // With several targets behind one device, a reset would hit the others too, so only
            // the command fails.
            if (!(us->fixed_flags & US_FL_SCM_MULT_TARG))
                goto handle_error;
            return;
        }
        // Byte 7 counts the bytes after the first eight, so more than 10 means that the device has
        // more than the 18 requested. Later requests ask for the full buffer, and this reply is
        // cut to the 10 that were asked for.
        if (srb->sense_buffer[7] > 10 && !(us->fixed_flags & (US_FL_SANE_SENSE | US_FL_BAD_SENSE)) &&
            (srb->sense_buffer[0] & 0x7c) == 0x70) {
            us->fixed_flags |= US_FL_SANE_SENSE;
            srb->sense_buffer[7] = 10;
        }
        scsi_sense_hdr sshdr;
        scsi_normalize_sense(srb->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
        const u8 *scdd = scsi_sense_desc_find(srb->sense_buffer, SCSI_SENSE_BUFFERSIZE, 4);
        // Keeps the filemark (0x80) and wrong-length (0x20) bits, which carry news for tapes even
        // when the sense key is 0.
        u8 fm_ili = (scdd ? scdd[3] : srb->sense_buffer[2]) & 0xa0;
        srb->result = SAM_STAT_CHECK_CONDITION;
        // Empty sense confirms a command that went well. After a failure a hardware error is made
        // up, so that the upper layers do not see a failure without a cause. Pass-through commands
        // keep theirs, as they return their status this way.
        if (sshdr.sense_key == 0 && sshdr.asc == 0 && sshdr.ascq == 0 && fm_ili == 0) {
            if (result == USB_STOR_TRANSPORT_GOOD) {
                srb->result = SAM_STAT_GOOD;
                srb->sense_buffer[0] = 0x0;
            } else if (!is_ata_passthrough(srb)) {
                srb->result = DID_ERROR << 16;
                if ((sshdr.response_code & 0x72) == 0x72)
                    srb->sense_buffer[1] = HARDWARE_ERROR;
                else
                    srb->sense_buffer[2] = HARDWARE_ERROR;
            }
        }
    }

    if ((us->fixed_flags & US_FL_INITIAL_READ10) && srb->cmnd[0] == READ_10) {
        if (srb->result == SAM_STAT_GOOD) {
            // Remembers that reads work. The first failure after that is retried at once, and
            // since the bit is cleared then, a second failure in a row is reported.
            set_bit(US_FLIDX_READ10_WORKED, &us->dynamic_flags);
        } else if (test_bit(US_FLIDX_READ10_WORKED, &us->dynamic_flags)) {
            clear_bit(US_FLIDX_READ10_WORKED, &us->dynamic_flags);
            set_bit(US_FLIDX_REDO_READ10, &us->dynamic_flags);
        }
        if (test_bit(US_FLIDX_REDO_READ10, &us->dynamic_flags)) {
            clear_bit(US_FLIDX_REDO_READ10, &us->dynamic_flags);
            srb->result = DID_IMM_RETRY << 16;
            srb->sense_buffer[0] = 0;
        }
    }

    // A command that seems fine but moved less than its minimum is an error: 512 of 4096 bytes
    // with an underflow of 4096 fails.
    if ((srb->result == SAM_STAT_GOOD || srb->sense_buffer[2] == 0) &&
        scsi_bufflen(srb) - scsi_get_resid(srb) < srb->underflow)
        srb->result = DID_ERROR << 16;

    last_sector_hacks(us, srb);
    return;

handle_error:
    {
        scsi_host *host = us_to_host(us);
        spin_lock_irq(host->host_lock);
        // Done under the host lock and together, so that usb_stor_abort cannot set ABORTING again
        // and block the transfers of the reset.
        set_bit(US_FLIDX_RESETTING, &us->dynamic_flags);
        clear_bit(US_FLIDX_ABORTING, &us->dynamic_flags);
        spin_unlock_irq(host->host_lock);

        // The port reset calls the reset handlers of the bound drivers, so device_lock must not be
        // held across it.
        mutex_unlock(&us->device_lock);
        int r = usb_stor_port_reset(us);
        mutex_lock(&us->device_lock);
        // Falls back to the class reset, which runs with device_lock held, as in device_reset. The
        // SCSI core is told of the reset here.
        if (r < 0) {
            spin_lock_irq(host->host_lock);
            usb_stor_report_device_reset(us);
            spin_unlock_irq(host->host_lock);
            us->transport_reset(us);
        }
        clear_bit(US_FLIDX_RESETTING, &us->dynamic_flags);
    }
    // Transport errors on the last sector count as failed attempts too.
    last_sector_hacks(us, srb);
}

} // namespace vorel
