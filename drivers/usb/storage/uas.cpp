// The USB Attached SCSI driver ("uas"): mass-storage interfaces that speak UAS on an alternate
// setting.  Every command gets a tag and its own command, status and data URBs, so that many
// are in flight at once; below SuperSpeed there are no streams and a command's data URBs wait
// for the device's Read Ready or Write Ready unit on the status pipe.
#include "uas.h"

#include "../../scsi/scsi_devinfo.h"

#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/scsi/scsi_common.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/scsi/scsi_proto.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/system_state.h>
#include <vorel/usb/hcd.h>

namespace vorel {

namespace {

// Carries the retries of uas_do_work for each bound device. It must exist before the driver is
// registered, because a probe can follow at once and uas_add_work queues on it unchecked.
// WQ_MEM_RECLAIM gives it a rescuer thread: the stuck commands may be the very writes that would
// free memory.
workqueue *uas_workq;

// The interface's driver data is the SCSI host, not the uas_dev_info; the callbacks reach the
// latter through host_devinfo.
scsi_host *usb_get_intfdata(usb_interface *intf) { return static_cast<scsi_host *>(dev_get_drvdata(&intf->dev)); }
void usb_set_intfdata(usb_interface *intf, scsi_host *shost) { dev_set_drvdata(&intf->dev, shost); }

// The per-command state lives in the private area the SCSI core reserves with each command, sized
// by cmd_size in the host template, so it is neither allocated nor freed here.
uas_cmd_info *cmd_info(scsi_cmnd *cmnd) { return static_cast<uas_cmd_info *>(scsi_cmd_priv(cmnd)); }
// The device state is the host's private area, sized in the scsi_host_alloc call of uas_probe. It
// goes away with the host, so nothing may use it after the last scsi_host_put.
uas_dev_info *host_devinfo(scsi_host *shost) { return static_cast<uas_dev_info *>(shost_priv(shost)); }

// Lower-case marks are steps still to do ("a-" allocate, "s-" submit) and IN, OUT and CMD are
// parts in flight. A command with tag 3 that waits to submit its read data prints "uas-tag 3
// inflight: s-in CMD".
void uas_log_cmd_state(scsi_cmnd *cmnd, const char *prefix, int status)
{
    if (status == -ENODEV) // the device is gone: nothing to say
        return;
    uas_cmd_info *ci = cmd_info(cmnd);
    u32 s = ci->state;
    scmd_printk(KERN_INFO, cmnd, "%s %d uas-tag %d inflight:%s%s%s%s%s%s%s%s%s%s%s%s ", prefix, status,
                int(ci->uas_tag), (s & SUBMIT_STATUS_URB) ? " s-st" : "", (s & ALLOC_DATA_IN_URB) ? " a-in" : "",
                (s & SUBMIT_DATA_IN_URB) ? " s-in" : "", (s & ALLOC_DATA_OUT_URB) ? " a-out" : "",
                (s & SUBMIT_DATA_OUT_URB) ? " s-out" : "", (s & ALLOC_CMD_URB) ? " a-cmd" : "",
                (s & SUBMIT_CMD_URB) ? " s-cmd" : "", (s & COMMAND_INFLIGHT) ? " CMD" : "",
                (s & DATA_IN_URB_INFLIGHT) ? " IN" : "", (s & DATA_OUT_URB_INFLIGHT) ? " OUT" : "",
                (s & COMMAND_ABORTED) ? " abort" : "", (s & IS_IN_WORK_LIST) ? " work" : "");
    scsi_print_command(cmnd);
}

// Called with devinfo->lock held. The work item belongs to the device, so the state bit tells
// uas_do_work which commands to take up, and one run can serve several. The new command of
// uas_queuecommand_lck gets its slot after this call but before the lock is dropped, so the worker
// finds it.
void uas_add_work(scsi_cmnd *cmnd)
{
    uas_dev_info *devinfo = static_cast<uas_dev_info *>(cmnd->device->hostdata);
    cmd_info(cmnd)->state |= IS_IN_WORK_LIST;
    queue_work(uas_workq, &devinfo->work);
}

// Completes every command that holds a tag with the host byte `code` (lock held).
void uas_zap_pending(uas_dev_info *devinfo, int code)
{
    // Both callers have set resetting and killed the three anchors first, so no completion handler
    // races with the frees below. Data URBs that were submitted have been freed and their pointers
    // cleared by uas_data_cmplt; what is left here was never submitted.
    for (unsigned i = 0; i < MAX_CMNDS; i++) {
        scsi_cmnd *cmnd = devinfo->cmnd[i];
        if (!cmnd)
            continue;
        uas_cmd_info *ci = cmd_info(cmnd);
        uas_log_cmd_state(cmnd, "uas_zap_pending", 0);
        // The URBs are dead; nothing of the command is in flight any longer.
        ci->state &= ~(COMMAND_INFLIGHT | DATA_IN_URB_INFLIGHT | DATA_OUT_URB_INFLIGHT | COMMAND_ABORTED);
        devinfo->cmnd[i] = nullptr;
        // While this bit is set the command URB still belongs to the command. Once submitted it
        // belongs to uas_cmd_cmplt, and freeing it here would drop a reference twice.
        if (ci->state & SUBMIT_CMD_URB)
            usb_free_urb(ci->cmd_urb);
        usb_free_urb(ci->data_in_urb);
        usb_free_urb(ci->data_out_urb);
        ci->cmd_urb = ci->data_in_urb = ci->data_out_urb = nullptr;
        // The host byte sits in bits 16 to 23 of the result; the assignment also clears a status
        // byte left from before.
        cmnd->result = code << 16;
        scsi_done(cmnd);
    }
}

// Frees the tag and the URBs never submitted and completes the command, unless a part of it
// is still in flight (lock held).
int uas_try_complete(scsi_cmnd *cmnd, const char *caller)
{
    // The status unit and the data completions arrive in either order. Each clears its own bit and
    // calls this, and the last one gets through. For a read over streams whose status comes first,
    // DATA_IN_URB_INFLIGHT gives -EBUSY here, and the later data completion finishes the command.
    // COMMAND_ABORTED keeps an aborted command from being completed at all.
    uas_cmd_info *ci = cmd_info(cmnd);
    uas_dev_info *devinfo = static_cast<uas_dev_info *>(cmnd->device->hostdata);
    (void)caller;
    if (ci->state & (COMMAND_INFLIGHT | DATA_IN_URB_INFLIGHT | DATA_OUT_URB_INFLIGHT | COMMAND_ABORTED))
        return -EBUSY;
    // Tags count from 1 and slots from 0: tag 1 is slot 0. The slot is emptied before scsi_done,
    // which hands the command back to the SCSI core.
    devinfo->cmnd[ci->uas_tag - 1] = nullptr;
    if (ci->state & SUBMIT_CMD_URB)
        usb_free_urb(ci->cmd_urb);
    if (!(ci->state & DATA_IN_URB_INFLIGHT))
        usb_free_urb(ci->data_in_urb);
    if (!(ci->state & DATA_OUT_URB_INFLIGHT))
        usb_free_urb(ci->data_out_urb);
    ci->cmd_urb = ci->data_in_urb = ci->data_out_urb = nullptr;
    scsi_done(cmnd);
    return 0;
}

void uas_sense(urb *u, scsi_cmnd *cmnd)
{
    auto *siu = static_cast<sense_iu *>(u->transfer_buffer);
    // Sense data starts at byte 16 of the unit. With 34 bytes received, 18 are present: a length
    // field of 32 is cut to 18, and one of 10 copies 10. The result is then capped at the size of
    // the command's sense buffer. A unit of 16 bytes or fewer leaves that buffer untouched.
    if (u->actual_length > 16) {
        int len = be16_to_cpu(siu->len);
        int have = int(u->actual_length) - 16;
        if (len != have) {
            int use = len < have ? len : have;
            if (use < 0)
                use = 0;
            dev_info(&u->dev->dev,
                     "%s: urb length %d disagrees with IU sense data length %d, using %d bytes of sense data\n",
                     "uas_sense", have, len, use);
            len = use;
        }
        if (len > int(SCSI_SENSE_BUFFERSIZE))
            len = SCSI_SENSE_BUFFERSIZE;
        memcpy(cmnd->sense_buffer, siu->sense, size_t(len));
    }
    // The status byte becomes the whole result, so the host byte is now DID_OK; a data transfer
    // that fails afterwards changes it in uas_data_cmplt.
    cmnd->result = siu->status;
}

// The response code's outcome; true when the command's data URBs are to be cancelled.
bool uas_evaluate_response_iu(const response_iu *riu, scsi_cmnd *cmnd)
{
    u8 code = riu->response_code;
    switch (code) {
    case RC_INCORRECT_LUN:
    case RC_TMF_NOT_SUPPORTED: set_host_byte(cmnd, DID_BAD_TARGET); break;
    case RC_TMF_SUCCEEDED: set_host_byte(cmnd, DID_OK); break;
    default:
        uas_log_cmd_state(cmnd, "response iu", code);
        set_host_byte(cmnd, DID_ERROR);
        break;
    }
    // For any other code uas_stat_cmplt unlinks the data URBs, since the device will not serve
    // them. On success they run on, and the command ends with the last of them.
    return code != RC_TMF_SUCCEEDED;
}

int uas_submit_urbs(scsi_cmnd *cmnd, uas_dev_info *devinfo);

// The context is the host and not a command: without streams, a status URB can receive the unit of
// any command, so the tag inside the unit decides. The unit lives in the URB's own buffer, which
// goes with the URB, hence the URB is freed only after the unit has been handled.
void uas_stat_cmplt(urb *u)
{
    auto *shost = static_cast<scsi_host *>(u->context);
    uas_dev_info *devinfo = host_devinfo(shost);
    auto *unit = static_cast<iu *>(u->transfer_buffer);
    urb *data_in_urb = nullptr, *data_out_urb = nullptr;

    // No unit was received, so no command is touched. The three codes left out of the log are
    // those of an unlinked or killed URB and of a device or controller that has gone.
    if (u->status) {
        if (u->status != -ENOENT && u->status != -ECONNRESET && u->status != -ESHUTDOWN)
            dev_err(&u->dev->dev, "stat urb: status %d\n", u->status);
        usb_free_urb(u);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    // During a reset or disconnect uas_zap_pending completes the commands; finishing one here as
    // well would complete it twice.
    if (devinfo->resetting)
        goto out;
    {
        // Fewer than four bytes hold no tag: the unit is dropped as one for no command.
        int tag = u->actual_length >= sizeof(iu) ? be16_to_cpu(unit->tag) : 0;
        // Tag 0 wraps to the largest unsigned value, so the one range check below rejects both it
        // and tags that are too large.
        unsigned idx = unsigned(tag - 1);
        if (idx >= MAX_CMNDS || !devinfo->cmnd[idx]) {
            dev_err(&u->dev->dev, "stat urb: no pending cmd for uas-tag %d\n", tag);
            goto out;
        }
        scsi_cmnd *cmnd = devinfo->cmnd[idx];
        uas_cmd_info *ci = cmd_info(cmnd);
        // The command has had its final unit and waits only for its data, or it has not been sent
        // yet.
        if (!(ci->state & COMMAND_INFLIGHT)) {
            uas_log_cmd_state(cmnd, "unexpected status cmplt", tag);
            goto out;
        }
        switch (unit->iu_id) {
        case IU_ID_STATUS:
            uas_sense(u, cmnd);
            // References are taken before uas_try_complete, which may free data URBs that were
            // never submitted and clear the pointers. usb_get_urb passes null through, so a
            // command without data needs no test.
            if (cmnd->result != 0) {
                // Cancel the data transfers.
                data_in_urb = usb_get_urb(ci->data_in_urb);
                data_out_urb = usb_get_urb(ci->data_out_urb);
            }
            ci->state &= ~COMMAND_INFLIGHT;
            uas_try_complete(cmnd, "uas_stat_cmplt");
            break;
        case IU_ID_READ_READY:
            // A null pointer means that the command has no such transfer or that it has already
            // ended, because uas_data_cmplt clears it. Both this and a transfer still running make
            // the unit a stray one.
            if (!ci->data_in_urb || (ci->state & DATA_IN_URB_INFLIGHT)) {
                uas_log_cmd_state(cmnd, "unexpected read rdy", 0);
                break;
            }
            // This unit used up a status URB, so another must be out to receive the command's
            // final status. COMMAND_INFLIGHT stays set, since the command itself goes on.
            ci->state |= SUBMIT_DATA_IN_URB | SUBMIT_STATUS_URB;
            // The steps that failed keep their bits, so the worker continues from there.
            if (uas_submit_urbs(cmnd, devinfo))
                uas_add_work(cmnd);
            break;
        case IU_ID_WRITE_READY:
            if (!ci->data_out_urb || (ci->state & DATA_OUT_URB_INFLIGHT)) {
                uas_log_cmd_state(cmnd, "unexpected write rdy", 0);
                break;
            }
            ci->state |= SUBMIT_DATA_OUT_URB | SUBMIT_STATUS_URB;
            if (uas_submit_urbs(cmnd, devinfo))
                uas_add_work(cmnd);
            break;
        case IU_ID_RESPONSE:
            // A Response IU ends the command just as a Status IU does; no further status URB is
            // submitted for it.
            ci->state &= ~COMMAND_INFLIGHT;
            if (u->actual_length < sizeof(response_iu))
                set_host_byte(cmnd, DID_ERROR);
            // The length is tested first, so a unit too short for a response code is never
            // evaluated; it counts as an error and cancels the data.
            if (u->actual_length < sizeof(response_iu) ||
                uas_evaluate_response_iu(static_cast<response_iu *>(u->transfer_buffer), cmnd)) {
                data_in_urb = usb_get_urb(ci->data_in_urb);
                data_out_urb = usb_get_urb(ci->data_out_urb);
            }
            uas_try_complete(cmnd, "uas_stat_cmplt");
            break;
        default: uas_log_cmd_state(cmnd, "bogus IU", unit->iu_id); break;
        }
    }
out:
    usb_free_urb(u);
    spin_unlock_irqrestore(&devinfo->lock, flags);
    // Unlinked only now, without the lock (their completions take it).
    if (data_in_urb) {
        // usb_unlink_urb merely starts the cancellation and does not wait, which a completion
        // handler needs. The reference taken above keeps the URB valid even if it has completed in
        // the meantime.
        usb_unlink_urb(data_in_urb);
        usb_free_urb(data_in_urb);
    }
    if (data_out_urb) {
        usb_unlink_urb(data_out_urb);
        usb_free_urb(data_out_urb);
    }
}

// The pointer is cleared because the URB is freed at the end; elsewhere a null pointer stands for
// a transfer that has ended. This bookkeeping is done during a reset too, so that uas_zap_pending
// does not free the URB a second time. Only the completion of the command is left out then.
void uas_data_cmplt(urb *u)
{
    auto *cmnd = static_cast<scsi_cmnd *>(u->context);
    uas_cmd_info *ci = cmd_info(cmnd);
    uas_dev_info *devinfo = static_cast<uas_dev_info *>(cmnd->device->hostdata);
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    if (ci->data_in_urb == u) {
        ci->state &= ~DATA_IN_URB_INFLIGHT;
        ci->data_in_urb = nullptr;
    } else if (ci->data_out_urb == u) {
        ci->state &= ~DATA_OUT_URB_INFLIGHT;
        ci->data_out_urb = nullptr;
    }
    if (devinfo->resetting)
        goto out;
    if (ci->state & SUBMIT_CMD_URB) {
        uas_log_cmd_state(cmnd, "unexpected data cmplt", 0);
        goto out;
    }
    if (u->status) {
        if (u->status != -ENOENT && u->status != -ECONNRESET && u->status != -ESHUTDOWN)
            uas_log_cmd_state(cmnd, "data cmplt err", u->status);
        // A failed transfer counts as no data at all, even when some bytes arrived.
        scsi_set_resid(cmnd, scsi_bufflen(cmnd));
        // A transfer cancelled for a Response IU keeps the host byte that unit gave.
        if (get_host_byte(cmnd) == DID_OK)
            set_host_byte(cmnd, DID_ERROR);
    } else {
        // A read of 4096 bytes that brought 512 leaves a residue of 3584.
        scsi_set_resid(cmnd, scsi_bufflen(cmnd) - u->actual_length);
    }
    uas_try_complete(cmnd, "uas_data_cmplt");
out:
    usb_free_urb(u);
    spin_unlock_irqrestore(&devinfo->lock, flags);
}

// Touches no command, and its context is null: delivery of the command says nothing about its
// outcome. COMMAND_INFLIGHT is therefore cleared by the unit on the status pipe and not here.
void uas_cmd_cmplt(urb *u)
{
    if (u->status)
        dev_err(&u->dev->dev, "cmd cmplt err %d\n", u->status);
    usb_free_urb(u);
}

// The buffer is null because the data is described by the command's scatter-gather list. The URB
// is only built here; uas_submit_urbs submits it, at once with streams or after the ready unit
// without them.
urb *uas_alloc_data_urb(uas_dev_info *devinfo, gfp_t gfp, scsi_cmnd *cmnd, bool in)
{
    usb_device *udev = devinfo->udev;
    uas_cmd_info *ci = cmd_info(cmnd);
    urb *u = usb_alloc_urb(0, gfp);
    if (!u)
        return nullptr;
    usb_fill_bulk_urb(u, udev, in ? devinfo->data_in_pipe : devinfo->data_out_pipe, nullptr,
                      int(scsi_bufflen(cmnd)), uas_data_cmplt, cmnd);
    // The stream number equals the tag, so the controller can match data to commands by itself.
    // Stream 0 is reserved in USB 3, which tags counting from 1 respect.
    if (devinfo->use_streams)
        u->stream_id = ci->uas_tag;
    u->num_sgs = udev->bus->sg_tablesize ? int(scsi_sg_count(cmnd)) : 0;
    u->sg = scsi_sglist(cmnd);
    return u;
}

urb *uas_alloc_sense_urb(uas_dev_info *devinfo, gfp_t gfp, scsi_cmnd *cmnd)
{
    usb_device *udev = devinfo->udev;
    uas_cmd_info *ci = cmd_info(cmnd);
    urb *u = usb_alloc_urb(0, gfp);
    if (!u)
        return nullptr;
    void *buf = kzalloc(UAS_STATUS_BUF, gfp);
    if (!buf) {
        usb_free_urb(u);
        return nullptr;
    }
    usb_fill_bulk_urb(u, udev, devinfo->status_pipe, buf, UAS_STATUS_BUF, uas_stat_cmplt, cmnd->device->host);
    if (devinfo->use_streams)
        u->stream_id = ci->uas_tag;
    // The buffer is freed with the last reference to the URB, so from here on no path frees it
    // separately.
    u->transfer_flags |= URB_FREE_BUFFER;
    return u;
}

urb *uas_alloc_cmd_urb(uas_dev_info *devinfo, gfp_t gfp, scsi_cmnd *cmnd)
{
    usb_device *udev = devinfo->udev;
    scsi_device *sdev = cmnd->device;
    uas_cmd_info *ci = cmd_info(cmnd);
    urb *u = usb_alloc_urb(0, gfp);
    if (!u)
        return nullptr;
    // Only the bytes beyond the 16 in the unit need extra room, rounded up to a multiple of four.
    // A 10-byte CDB gives 0, an 18-byte one gives 2 and then 4, a 32-byte one gives 16. The
    // largest CDB that uas_probe allows, 268 bytes, gives 252, which still fits the one-byte
    // length field. kzalloc leaves the padding zero.
    int len = cmnd->cmd_len - 16;
    if (len < 0)
        len = 0;
    len = (len + 3) & ~3;
    auto *ciu = static_cast<command_iu *>(kzalloc(sizeof(command_iu) + size_t(len), gfp));
    if (!ciu) {
        usb_free_urb(u);
        return nullptr;
    }
    ciu->iu_id = IU_ID_COMMAND;
    ciu->tag = cpu_to_be16(u16(ci->uas_tag));
    ciu->prio_attr = UAS_SIMPLE_TAG;
    ciu->len = u8(len);
    int_to_scsilun(sdev->lun, &ciu->lun);
    // The CDB runs on past the 16 bytes of the unit into its additional bytes.
    memcpy(ciu->cdb, cmnd->cmnd, cmnd->cmd_len);
    usb_fill_bulk_urb(u, udev, devinfo->cmd_pipe, ciu, int(sizeof(*ciu)) + len, uas_cmd_cmplt, nullptr);
    u->transfer_flags |= URB_FREE_BUFFER;
    return u;
}

int uas_submit_sense_urb(scsi_cmnd *cmnd, gfp_t gfp)
{
    uas_dev_info *devinfo = static_cast<uas_dev_info *>(cmnd->device->hostdata);
    urb *u = uas_alloc_sense_urb(devinfo, gfp, cmnd);
    if (!u)
        return -ENOMEM;
    // Anchored before it is submitted, because it may complete before usb_submit_urb returns. On
    // failure it must leave the anchor again, or uas_wait_for_pending_cmnds would wait for a URB
    // that never ends. After success the URB belongs to uas_stat_cmplt and the command keeps no
    // pointer to it.
    usb_anchor_urb(u, &devinfo->sense_urbs);
    int err = usb_submit_urb(u, gfp);
    if (err) {
        usb_unanchor_urb(u);
        uas_log_cmd_state(cmnd, "sense submit err", err);
        usb_free_urb(u);
    }
    return err;
}

// Runs with devinfo->lock held, hence GFP_ATOMIC. Each step clears its bit only when it has
// succeeded, so a call after an error resumes at the step that failed and repeats nothing. The
// order matters: the status URB goes first so that an answer can be received, then the data, and
// last the command, which sets the device going.
int uas_submit_urbs(scsi_cmnd *cmnd, uas_dev_info *devinfo)
{
    uas_cmd_info *ci = cmd_info(cmnd);
    int err;
    if (ci->state & SUBMIT_STATUS_URB) {
        err = uas_submit_sense_urb(cmnd, GFP_ATOMIC);
        if (err)
            return err;
        ci->state &= ~SUBMIT_STATUS_URB;
    }
    // Allocation and submission have separate bits because below SuperSpeed the URB is built now
    // but stays with the command until its ready unit arrives.
    if (ci->state & ALLOC_DATA_IN_URB) {
        ci->data_in_urb = uas_alloc_data_urb(devinfo, GFP_ATOMIC, cmnd, true);
        if (!ci->data_in_urb)
            return -ENOMEM;
        ci->state &= ~ALLOC_DATA_IN_URB;
    }
    if (ci->state & SUBMIT_DATA_IN_URB) {
        usb_anchor_urb(ci->data_in_urb, &devinfo->data_urbs);
        err = usb_submit_urb(ci->data_in_urb, GFP_ATOMIC);
        if (err) {
            usb_unanchor_urb(ci->data_in_urb);
            uas_log_cmd_state(cmnd, "data in submit err", err);
            return err;
        }
        ci->state &= ~SUBMIT_DATA_IN_URB;
        // Setting the bit after the submission is early enough: uas_data_cmplt, which clears it,
        // has to wait for the lock held here.
        ci->state |= DATA_IN_URB_INFLIGHT;
    }
    if (ci->state & ALLOC_DATA_OUT_URB) {
        ci->data_out_urb = uas_alloc_data_urb(devinfo, GFP_ATOMIC, cmnd, false);
        if (!ci->data_out_urb)
            return -ENOMEM;
        ci->state &= ~ALLOC_DATA_OUT_URB;
    }
    if (ci->state & SUBMIT_DATA_OUT_URB) {
        usb_anchor_urb(ci->data_out_urb, &devinfo->data_urbs);
        err = usb_submit_urb(ci->data_out_urb, GFP_ATOMIC);
        if (err) {
            usb_unanchor_urb(ci->data_out_urb);
            uas_log_cmd_state(cmnd, "data out submit err", err);
            return err;
        }
        ci->state &= ~SUBMIT_DATA_OUT_URB;
        ci->state |= DATA_OUT_URB_INFLIGHT;
    }
    if (ci->state & ALLOC_CMD_URB) {
        ci->cmd_urb = uas_alloc_cmd_urb(devinfo, GFP_ATOMIC, cmnd);
        if (!ci->cmd_urb)
            return -ENOMEM;
        ci->state &= ~ALLOC_CMD_URB;
    }
    if (ci->state & SUBMIT_CMD_URB) {
        usb_anchor_urb(ci->cmd_urb, &devinfo->cmd_urbs);
        err = usb_submit_urb(ci->cmd_urb, GFP_ATOMIC);
        if (err) {
            usb_unanchor_urb(ci->cmd_urb);
            uas_log_cmd_state(cmnd, "cmd submit err", err);
            return err;
        }
        ci->cmd_urb = nullptr; // it frees itself when it completes
        ci->state &= ~SUBMIT_CMD_URB;
        // A status unit may already have come in, but its handler waits for the lock and so finds
        // this bit; without it the unit would be dropped as unexpected.
        ci->state |= COMMAND_INFLIGHT;
    }
    return 0;
}

void uas_do_work(work_item *work)
{
    uas_dev_info *devinfo = container_of(work, uas_dev_info, work);
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    // During a reset nothing may be submitted; the marked commands are completed by
    // uas_zap_pending.
    if (!devinfo->resetting) {
        for (unsigned i = 0; i < unsigned(devinfo->qdepth); i++) {
            scsi_cmnd *cmnd = devinfo->cmnd[i];
            if (!cmnd)
                continue;
            uas_cmd_info *ci = cmd_info(cmnd);
            if (!(ci->state & IS_IN_WORK_LIST))
                continue;
            // A failure queues the item again with no limit on the number of tries. The retries
            // end when the submission succeeds, when an abort takes the command out of its slot,
            // or when a reset begins.
            if (!uas_submit_urbs(cmnd, devinfo))
                ci->state &= ~IS_IN_WORK_LIST;
            else
                queue_work(uas_workq, &devinfo->work);
        }
    }
    spin_unlock_irqrestore(&devinfo->lock, flags);
}

void uas_scan_work(work_item *work)
{
    uas_dev_info *devinfo = container_of(work, uas_dev_info, scan_work);
    // Relies on uas_probe storing the host before it schedules this work.
    scsi_host *shost = usb_get_intfdata(devinfo->intf);
    dev_dbg(&devinfo->intf->dev, "starting scan\n");
    scsi_scan_host(shost);
    dev_dbg(&devinfo->intf->dev, "scan complete\n");
}

// Called with the host lock held; devinfo->lock nests inside it. Returning 0 means the command was
// accepted, even if it has already failed, and its outcome goes through scsi_done. A busy return
// hands it back for a later retry, and then scsi_done must not have been called.
int uas_queuecommand_lck(scsi_host *shost, scsi_cmnd *cmnd)
{
    scsi_device *sdev = cmnd->device;
    uas_dev_info *devinfo = static_cast<uas_dev_info *>(sdev->hostdata);
    uas_cmd_info *ci = cmd_info(cmnd);

    if (shost->host_self_blocked) // a reset is under way
        return SCSI_MLQUEUE_DEVICE_BUSY;
    // ATA pass-through commands are answered here with ready-made sense data for an invalid CDB;
    // they take no tag and never reach the device.
    if ((devinfo->flags & US_FL_NO_ATA_1X) && (cmnd->cmnd[0] == ATA_12 || cmnd->cmnd[0] == ATA_16)) {
        memcpy(cmnd->sense_buffer, usb_stor_sense_invalidCDB, sizeof usb_stor_sense_invalidCDB);
        cmnd->result = SAM_STAT_CHECK_CONDITION;
        scsi_done(cmnd);
        return 0;
    }

    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    if (devinfo->resetting) {
        set_host_byte(cmnd, DID_ERROR);
        scsi_done(cmnd);
        spin_unlock_irqrestore(&devinfo->lock, flags);
        return 0;
    }
    int idx;
    // The lowest free slot becomes the tag. The lock is held until the slot is filled, so two
    // commands cannot pick the same one.
    for (idx = 0; idx < devinfo->qdepth; idx++)
        if (!devinfo->cmnd[idx])
            break;
    if (idx == devinfo->qdepth) {
        spin_unlock_irqrestore(&devinfo->lock, flags);
        return SCSI_MLQUEUE_DEVICE_BUSY;
    }

    // The area may hold values from an earlier command. The error paths below free all URB
    // pointers, so those not allocated yet must be null.
    memset(ci, 0, sizeof *ci);
    ci->uas_tag = u32(idx + 1);
    ci->state = SUBMIT_STATUS_URB | ALLOC_CMD_URB | SUBMIT_CMD_URB;
    switch (cmnd->sc_data_direction) {
    case DIR_FROM_DEVICE: ci->state |= ALLOC_DATA_IN_URB | SUBMIT_DATA_IN_URB; break;
    case DIR_BIDIRECTIONAL:
        ci->state |= ALLOC_DATA_IN_URB | SUBMIT_DATA_IN_URB;
        fallthrough;
    case DIR_TO_DEVICE: ci->state |= ALLOC_DATA_OUT_URB | SUBMIT_DATA_OUT_URB; break;
    default: break;
    }
    // The ALLOC bits stay, so the data URB is ready when the unit arrives. A read below SuperSpeed
    // thus leaves uas_submit_urbs with just COMMAND_INFLIGHT set and data_in_urb waiting.
    if (!devinfo->use_streams) // the data waits for Read Ready / Write Ready
        ci->state &= ~(SUBMIT_DATA_IN_URB | SUBMIT_DATA_OUT_URB);

    int err = uas_submit_urbs(cmnd, devinfo);
    if (err == -ENODEV) {
        // The device is gone.  A command already partly on the wire stays until the
        // disconnect completes it.
        if (!(ci->state & (COMMAND_INFLIGHT | DATA_IN_URB_INFLIGHT | DATA_OUT_URB_INFLIGHT))) {
            // The slot has not been filled yet, so there is no tag to give back. The command ends
            // through scsi_done, hence the return of 0.
            set_host_byte(cmnd, DID_NO_CONNECT);
            if (ci->state & SUBMIT_CMD_URB)
                usb_free_urb(ci->cmd_urb);
            usb_free_urb(ci->data_in_urb);
            usb_free_urb(ci->data_out_urb);
            scsi_done(cmnd);
            spin_unlock_irqrestore(&devinfo->lock, flags);
            return 0;
        }
    } else if (err) {
        // The status URB is the first step, so this bit still being set proves that no later step
        // ran.
        if (ci->state & SUBMIT_STATUS_URB) {
            // Nothing went out: the mid layer retries the command later.
            usb_free_urb(ci->data_in_urb);
            usb_free_urb(ci->data_out_urb);
            if (ci->state & SUBMIT_CMD_URB)
                usb_free_urb(ci->cmd_urb);
            spin_unlock_irqrestore(&devinfo->lock, flags);
            return SCSI_MLQUEUE_DEVICE_BUSY;
        }
        // The status URB is already out, so handing the command back would start it a second time
        // later. It keeps its tag, and the worker does the remaining steps.
        uas_add_work(cmnd);
    }
    // Filled last but still under the lock, so a completion that has already come in finds the
    // command here.
    devinfo->cmnd[idx] = cmnd;
    spin_unlock_irqrestore(&devinfo->lock, flags);
    return 0;
}

// The SCSI core calls queuecommand without the host lock; the driver takes it.
int uas_queuecommand(scsi_host *shost, scsi_cmnd *cmnd)
{
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    int ret = uas_queuecommand_lck(shost, cmnd);
    spin_unlock_irqrestore(shost->host_lock, flags);
    return ret;
}

// Sends nothing to the device. It takes the command's tag and data buffers away from the driver
// and reports FAILED, so that the SCSI error handling moves on to a stronger step, in this driver
// the host reset.
int uas_eh_abort_handler(scsi_cmnd *cmnd)
{
    uas_cmd_info *ci = cmd_info(cmnd);
    uas_dev_info *devinfo = static_cast<uas_dev_info *>(cmnd->device->hostdata);
    urb *data_in_urb = nullptr, *data_out_urb = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    uas_log_cmd_state(cmnd, "uas_eh_abort_handler", 0);
    // Never completed by the driver: the SCSI core owns it from now on.
    ci->state |= COMMAND_ABORTED;
    // The slot may be empty or belong to another command by now, so it is cleared only if it still
    // holds this one.
    if (ci->uas_tag && devinfo->cmnd[ci->uas_tag - 1] == cmnd)
        devinfo->cmnd[ci->uas_tag - 1] = nullptr;
    // A URB in flight is freed by its completion handler, so a reference of our own is needed to
    // kill it after the lock is dropped. One never submitted is simply freed.
    if (ci->state & DATA_IN_URB_INFLIGHT)
        data_in_urb = usb_get_urb(ci->data_in_urb);
    else {
        usb_free_urb(ci->data_in_urb);
        ci->data_in_urb = nullptr;
    }
    if (ci->state & DATA_OUT_URB_INFLIGHT)
        data_out_urb = usb_get_urb(ci->data_out_urb);
    else {
        usb_free_urb(ci->data_out_urb);
        ci->data_out_urb = nullptr;
    }
    if (ci->state & SUBMIT_CMD_URB) {
        usb_free_urb(ci->cmd_urb);
        ci->cmd_urb = nullptr;
        ci->state &= ~SUBMIT_CMD_URB;
    }
    spin_unlock_irqrestore(&devinfo->lock, flags);
    if (data_in_urb) {
        // usb_kill_urb waits for uas_data_cmplt, which takes devinfo->lock, so calling it with the
        // lock held would deadlock. Once it returns, the transfer no longer uses the command's
        // data buffer.
        usb_kill_urb(data_in_urb);
        usb_free_urb(data_in_urb);
    }
    if (data_out_urb) {
        usb_kill_urb(data_out_urb);
        usb_free_urb(data_out_urb);
    }
    return FAILED;
}

void uas_free_streams(uas_dev_info *devinfo);
int uas_configure_endpoints(uas_dev_info *devinfo);

// The order is what makes this work: resetting stops new submissions, the kills end what is in
// flight, and only then are the commands completed. Any other order would let a URB outlive its
// command.
int uas_eh_host_reset_handler(scsi_cmnd *cmnd)
{
    scsi_device *sdev = cmnd->device;
    uas_dev_info *devinfo = static_cast<uas_dev_info *>(sdev->hostdata);
    usb_device *udev = devinfo->udev;
    int err = usb_lock_device_for_reset(udev, devinfo->intf);
    if (err) {
        shost_printk(KERN_ERR, sdev->host, "%s FAILED to get lock err %d\n", "uas_eh_host_reset_handler", err);
        return FAILED;
    }
    shost_printk(KERN_INFO, sdev->host, "%s start\n", "uas_eh_host_reset_handler");

    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    devinfo->resetting = 1;
    spin_unlock_irqrestore(&devinfo->lock, flags);

    // Done without the lock, as killing waits for completion handlers that take it.
    usb_kill_anchored_urbs(&devinfo->cmd_urbs);
    usb_kill_anchored_urbs(&devinfo->sense_urbs);
    usb_kill_anchored_urbs(&devinfo->data_urbs);
    spin_lock_irqsave(&devinfo->lock, flags);
    uas_zap_pending(devinfo, DID_RESET);
    spin_unlock_irqrestore(&devinfo->lock, flags);

    // Calls uas_pre_reset and uas_post_reset for this interface. The first finds no command left
    // to wait for, and the second sets up pipes and streams again.
    err = usb_reset_device(udev);

    spin_lock_irqsave(&devinfo->lock, flags);
    // Cleared after a failed reset too; otherwise uas_queuecommand_lck would go on failing all
    // commands with DID_ERROR.
    devinfo->resetting = 0;
    spin_unlock_irqrestore(&devinfo->lock, flags);
    usb_unlock_device(udev);

    if (err) {
        shost_printk(KERN_INFO, sdev->host, "%s FAILED err %d\n", "uas_eh_host_reset_handler", err);
        return FAILED;
    }
    shost_printk(KERN_INFO, sdev->host, "%s success\n", "uas_eh_host_reset_handler");
    return SUCCESS;
}

int uas_target_alloc(scsi_target *starget)
{
    uas_dev_info *devinfo = host_devinfo(dev_to_shost(starget->dev.parent));
    if (devinfo->flags & US_FL_NO_REPORT_LUNS)
        starget->no_report_luns = 1;
    return 0;
}

int uas_sdev_init(scsi_device *sdev)
{
    uas_dev_info *devinfo = host_devinfo(sdev->host);
    sdev->sdev_bflags |= BLIST_SKIP_IO_HINTS;
    // All logical units share the one device state, and so its tags, lock and pipes.
    sdev->hostdata = devinfo;
    return 0;
}

int uas_sdev_configure(scsi_device *sdev, queue_limits *lim)
{
    uas_dev_info *devinfo = static_cast<uas_dev_info *>(sdev->hostdata);
    // The smaller limit wins when both flags are set: 64 sectors are 32 KiB, 240 are 120 KiB.
    if (devinfo->flags & US_FL_MAX_SECTORS_64)
        lim->max_hw_sectors = 64;
    else if (devinfo->flags & US_FL_MAX_SECTORS_240)
        lim->max_hw_sectors = 240;
    if (devinfo->flags & US_FL_NO_REPORT_OPCODES)
        sdev->no_report_opcodes = 1;
    if (devinfo->flags & US_FL_BROKEN_FUA)
        sdev->broken_fua = 1;
    // The mode pages that would describe the write cache are not read; the cache is taken to be
    // on, so that the disk is sent cache flushes.
    if (devinfo->flags & US_FL_ALWAYS_SYNC) {
        sdev->skip_ms_page_3f = 1;
        sdev->skip_ms_page_8 = 1;
        sdev->wce_default_on = 1;
    }
    if (devinfo->flags & US_FL_NO_READ_CAPACITY_16)
        sdev->no_read_capacity_16 = 1;
    if (devinfo->flags & US_FL_NO_SAME)
        sdev->no_write_same = 1;
    if (devinfo->flags & US_FL_FIX_CAPACITY)
        sdev->fix_capacity = 1;
    if (devinfo->flags & US_FL_CAPACITY_HEURISTICS)
        sdev->guess_capacity = 1;
    // Some devices answer a MODE SENSE only after a READ.
    sdev->read_before_ms = 1;
    if (devinfo->flags & US_FL_NO_WP_DETECT)
        sdev->skip_ms_page_3f = 1;
    // Leaves out the same two tags as can_queue: a depth of 32 gives 30.
    scsi_change_queue_depth(sdev, devinfo->qdepth - 2);
    return 0;
}

// Filled in by uas_init before the driver is registered, since uas_probe allocates hosts from it.
scsi_host_template uas_host_template;

void uas_host_template_init()
{
    scsi_host_template *t = &uas_host_template;
    t->name = "uas";
    t->proc_name = "uas";
    t->queuecommand = uas_queuecommand;
    t->eh_abort_handler = uas_eh_abort_handler;
    t->eh_host_reset_handler = uas_eh_host_reset_handler;
    t->sdev_init = uas_sdev_init;
    t->sdev_configure = uas_sdev_configure;
    t->target_alloc = uas_target_alloc;
    // The host has no ID of its own on the bus, so no target ID is kept back for it.
    t->this_id = -1;
    // A transfer's data goes through the controllers' MEM2 bounce pool (512 KiB) when it does
    // not sit in MEM2 already: the SCSI default of 512 KiB per command could never be mapped
    // there, so commands are kept to the mass-storage driver's 120 KiB, and several fit at once.
    t->max_sectors = 240;
    t->skip_settle_delay = 1;
    // These are masks: data buffers are aligned to 512 bytes, and no segment crosses a 4 KiB
    // boundary.
    t->dma_alignment = 0x1ff;
    t->dma_boundary = 0xfff;
    t->cmd_size = sizeof(uas_cmd_info);
}

// A pipe value holds the endpoint's number and direction, which is enough to find it again in the
// device's tables.
usb_host_endpoint *uas_ep(uas_dev_info *devinfo, unsigned pipe)
{
    return usb_pipein(pipe) ? devinfo->udev->ep_in[usb_pipeendpoint(pipe)]
                            : devinfo->udev->ep_out[usb_pipeendpoint(pipe)];
}

void uas_free_streams(uas_dev_info *devinfo)
{
    if (!devinfo->use_streams)
        return;
    // The command pipe is absent because uas_configure_endpoints gives streams to the other three
    // only. URBs on these pipes must have ended before this is called.
    usb_host_endpoint *eps[3] = {uas_ep(devinfo, devinfo->status_pipe), uas_ep(devinfo, devinfo->data_in_pipe),
                                 uas_ep(devinfo, devinfo->data_out_pipe)};
    usb_free_streams(devinfo->intf, eps, 3, GFP_NOIO);
}

// Used at probe, after a reset and after a resume that reset the device. It reads the current
// alternate setting, so the switch to the UAS one must come first.
int uas_configure_endpoints(uas_dev_info *devinfo)
{
    usb_host_endpoint *eps[4] = {};
    usb_device *udev = devinfo->udev;
    devinfo->resetting = 0;
    int r = uas_find_endpoints(devinfo->intf->cur_altsetting, eps);
    if (r)
        return r;
    // The array is ordered by pipe ID less one: command, status, data in, data out.
    devinfo->cmd_pipe = usb_sndbulkpipe(udev, unsigned(usb_endpoint_num(&eps[0]->desc)));
    devinfo->status_pipe = usb_rcvbulkpipe(udev, unsigned(usb_endpoint_num(&eps[1]->desc)));
    devinfo->data_in_pipe = usb_rcvbulkpipe(udev, unsigned(usb_endpoint_num(&eps[2]->desc)));
    devinfo->data_out_pipe = usb_sndbulkpipe(udev, unsigned(usb_endpoint_num(&eps[3]->desc)));
    if (udev->speed < USB_SPEED_SUPER) {
        devinfo->qdepth = 32;
        devinfo->use_streams = 0;
    } else {
        // Three endpoints starting at the status pipe get the same number of streams, so that a
        // tag is valid on each. The controller may grant fewer than MAX_CMNDS; with 16 granted,
        // tags run from 1 to 16 and the SCSI core may use 14.
        r = usb_alloc_streams(devinfo->intf, eps + 1, 3, MAX_CMNDS, GFP_NOIO);
        if (r < 0)
            return r;
        devinfo->qdepth = r;
        devinfo->use_streams = 1;
    }
    return 0;
}

int uas_switch_interface(usb_device *udev, usb_interface *intf)
{
    usb_host_interface *alt = uas_find_uas_alt_setting(intf);
    if (!alt)
        return -ENODEV;
    // Uses the setting's own number from its descriptor, which need not equal its index in the
    // array.
    return usb_set_interface(udev, alt->desc.bInterfaceNumber, alt->desc.bAlternateSetting);
}

int uas_probe(usb_interface *intf, const usb_device_id *id)
{
    usb_device *udev = interface_to_usbdev(intf);
    u64 dev_flags = 0;
    if (!uas_use_uas_driver(intf, id, &dev_flags))
        return -ENODEV;
    if (uas_switch_interface(udev, intf))
        return -ENODEV;

    int result = -ENOMEM;
    scsi_host *shost = scsi_host_alloc(&uas_host_template, sizeof(uas_dev_info));
    // Declared ahead of the first goto because C++ does not allow a jump past an initialised
    // variable into its scope.
    uas_dev_info *devinfo = nullptr;
    if (!shost)
        goto set_alt0;
    // The unit holds 16 CDB bytes, and 252 is the largest multiple of four that its one-byte
    // length field can express.
    shost->max_cmd_len = 16 + 252;
    shost->max_id = 1;
    shost->max_lun = 256;
    shost->max_channel = 0;
    // The host field has 16 bits. Without the limit, a controller reporting 0x10000 entries would
    // end up with 0.
    shost->sg_tablesize = u16(udev->bus->sg_tablesize > 0xffff ? 0xffff : udev->bus->sg_tablesize);

    devinfo = host_devinfo(shost);
    memset(devinfo, 0, sizeof *devinfo);
    devinfo->intf = intf;
    devinfo->udev = udev;
    devinfo->resetting = 0;
    devinfo->shutdown = 0;
    devinfo->flags = dev_flags;
    init_usb_anchor(&devinfo->cmd_urbs);
    init_usb_anchor(&devinfo->sense_urbs);
    init_usb_anchor(&devinfo->data_urbs);
    spin_lock_init(&devinfo->lock);
    INIT_WORK(&devinfo->work, uas_do_work);
    INIT_WORK(&devinfo->scan_work, uas_scan_work);

    result = uas_configure_endpoints(devinfo);
    if (result)
        goto set_alt0;

    // Two tags stay free for the error handler's own commands.
    shost->can_queue = devinfo->qdepth - 2;
    // Must precede scsi_add_host and the scan, since the scan work and the reset callbacks find
    // the host through the interface.
    usb_set_intfdata(intf, shost);
    result = scsi_add_host(shost, &intf->dev);
    if (result)
        goto free_streams;
    // The scan runs in the background.
    schedule_work(&devinfo->scan_work);
    return result;

free_streams:
    uas_free_streams(devinfo);
    usb_set_intfdata(intf, nullptr);
set_alt0:
    // Undoes uas_switch_interface, so a failed probe does not leave the device on its UAS setting.
    usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
    // The host is null only when its allocation failed. Dropping it also frees devinfo, so the
    // streams are released before this.
    if (shost)
        scsi_host_put(shost);
    return result;
}

// Waits for the commands in flight to end: -ETIME when they do not within about five seconds.
int uas_wait_for_pending_cmnds(uas_dev_info *devinfo)
{
    unsigned long start_time = jiffies;
    for (;;) {
        // Commands waiting for the worker may have no URB out, so empty anchors alone do not prove
        // that all is done. Each round lets the worker run, waits for both anchors and then looks
        // at the tag table, which decides.
        flush_work(&devinfo->work);
        // The wait returns 0 when its time, given in milliseconds, has run out.
        if (!usb_wait_anchor_empty_timeout(&devinfo->sense_urbs, 5000))
            return -ETIME;
        if (!usb_wait_anchor_empty_timeout(&devinfo->data_urbs, 500))
            return -ETIME;
        if (time_after(jiffies, start_time + msecs_to_jiffies(5000)))
            return -ETIME;
        bool busy = false;
        unsigned long flags;
        spin_lock_irqsave(&devinfo->lock, flags);
        for (unsigned i = 0; i < MAX_CMNDS; i++)
            busy = busy || devinfo->cmnd[i];
        spin_unlock_irqrestore(&devinfo->lock, flags);
        if (!busy)
            return 0;
    }
}

int uas_pre_reset(usb_interface *intf)
{
    scsi_host *shost = usb_get_intfdata(intf);
    uas_dev_info *devinfo = host_devinfo(shost);
    // uas_shutdown has already freed the streams and left the UAS setting, and its own device
    // reset leads here.
    if (devinfo->shutdown)
        return 0;
    // Block new requests.
    unsigned long flags;
    // uas_queuecommand tests host_self_blocked under this same lock, so once it is released no
    // command can still slip in on the old value and the wait below covers them all.
    spin_lock_irqsave(shost->host_lock, flags);
    scsi_block_requests(shost);
    spin_unlock_irqrestore(shost->host_lock, flags);
    if (uas_wait_for_pending_cmnds(devinfo) != 0) {
        shost_printk(KERN_ERR, shost, "%s: timed out\n", "uas_pre_reset");
        // A failed preparation must lift the block itself, or the host would stay stopped.
        scsi_unblock_requests(shost);
        return 1;
    }
    uas_free_streams(devinfo);
    return 0;
}

int uas_post_reset(usb_interface *intf)
{
    scsi_host *shost = usb_get_intfdata(intf);
    uas_dev_info *devinfo = host_devinfo(shost);
    if (devinfo->shutdown)
        return 0;
    // The reset has ended the streams that uas_pre_reset released, so pipes, depth and streams are
    // set up anew before requests are let in again.
    int err = uas_configure_endpoints(devinfo);
    if (err && err != -ENODEV)
        shost_printk(KERN_ERR, shost, "%s: alloc streams error %d after reset", "uas_post_reset", err);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // Tells the SCSI core that the reset was expected, so that it does not take the unit attention
    // that follows for a fault.
    scsi_report_bus_reset(shost, 0);
    spin_unlock_irqrestore(shost->host_lock, flags);
    // Done after an error as well, so that commands held back since uas_pre_reset are not stuck.
    scsi_unblock_requests(shost);
    return err ? 1 : 0;
}

int uas_suspend(usb_interface *intf, int)
{
    scsi_host *shost = usb_get_intfdata(intf);
    uas_dev_info *devinfo = host_devinfo(shost);
    // Only waits for the commands to end and leaves pipes and streams in place, which is why
    // uas_resume has nothing to restore.
    if (uas_wait_for_pending_cmnds(devinfo) != 0) {
        shost_printk(KERN_ERR, shost, "%s: timed out\n", "uas_suspend");
        return -ETIME;
    }
    return 0;
}

int uas_resume(usb_interface *) { return 0; }

int uas_reset_resume(usb_interface *intf)
{
    scsi_host *shost = usb_get_intfdata(intf);
    uas_dev_info *devinfo = host_devinfo(shost);
    // The device was reset on the way out of suspend and must be configured again. No
    // uas_pre_reset went before, so there is no block to lift.
    int err = uas_configure_endpoints(devinfo);
    if (err) {
        shost_printk(KERN_ERR, shost, "%s: alloc streams error %d after reset", "uas_reset_resume", err);
        return -EIO;
    }
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    scsi_report_bus_reset(shost, 0);
    spin_unlock_irqrestore(shost->host_lock, flags);
    return 0;
}

void uas_disconnect(usb_interface *intf)
{
    scsi_host *shost = usb_get_intfdata(intf);
    uas_dev_info *devinfo = host_devinfo(shost);
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    // Never cleared again: commands that still come, such as those sent while the host is being
    // removed, end at once with DID_ERROR.
    devinfo->resetting = 1;
    spin_unlock_irqrestore(&devinfo->lock, flags);

    // The flag keeps the worker from submitting, and this waits for a run already under way. The
    // anchors can then be emptied for good.
    cancel_work_sync(&devinfo->work);
    usb_kill_anchored_urbs(&devinfo->cmd_urbs);
    usb_kill_anchored_urbs(&devinfo->sense_urbs);
    usb_kill_anchored_urbs(&devinfo->data_urbs);
    spin_lock_irqsave(&devinfo->lock, flags);
    uas_zap_pending(devinfo, DID_NO_CONNECT);
    spin_unlock_irqrestore(&devinfo->lock, flags);

    // The scan may be under way: it must end before the host goes.
    cancel_work_sync(&devinfo->scan_work);
    scsi_remove_host(shost);
    uas_free_streams(devinfo);
    // Goes last, because devinfo lives inside the host and uas_free_streams still reads it.
    scsi_host_put(shost);
}

// At a restart the device goes back to its Bulk-Only setting, for a boot loader that drives it.
void uas_shutdown(usb_interface *intf)
{
    usb_device *udev = interface_to_usbdev(intf);
    scsi_host *shost = usb_get_intfdata(intf);
    uas_dev_info *devinfo = host_devinfo(shost);
    if (system_state != SYSTEM_RESTART)
        return;
    // Set before the device reset below, whose callbacks then return at once instead of allocating
    // streams on the Bulk-Only setting.
    devinfo->shutdown = 1;
    uas_free_streams(devinfo);
    usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
    usb_reset_device(udev);
}

// Matches vendor, product and a range of device release numbers with both ends included; 0x0128 to
// 0x0128 is a single release. The flags land in driver_info, from which uas_use_uas_driver starts.
#define UAS_DEV(vid, pid, lo, hi, flags)                                                          \
    {USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI, vid, pid, lo, hi, 0, 0, 0, \
     0, 0, 0, 0, flags}
#define UAS_CLASS(pr) {USB_DEVICE_ID_MATCH_INT_INFO, 0, 0, 0, 0, 0, 0, 0, USB_CLASS_MASS_STORAGE, USB_SC_SCSI, pr, 0, 0}

} // namespace

// The first matching entry is used, so the models with flags must stand before the two class
// entries, which would match them too and carry no flags. Bulk-Only interfaces are listed because
// UAS may be offered on another alternate setting; uas_use_uas_driver makes the decision. The
// empty entry ends the table.
const usb_device_id uas_usb_ids[] = {
    UAS_DEV(0x054c, 0x087d, 0x0000, 0x9999, 0x4000000),
    UAS_DEV(0x059f, 0x105f, 0x0000, 0x9999, 0x44000000),
    UAS_DEV(0x059f, 0x1061, 0x0000, 0x9999, 0x44000000),
    UAS_DEV(0x0781, 0x55e8, 0x0000, 0x9999, 0x800000),
    UAS_DEV(0x090c, 0x2000, 0x0000, 0x9999, 0x800000),
    UAS_DEV(0x0984, 0x0301, 0x0128, 0x0128, 0x800000),
    UAS_DEV(0x0b05, 0x1932, 0x0000, 0x9999, 0x800000),
    UAS_DEV(0x0bc2, 0x331a, 0x0000, 0x9999, 0x10000000),
    UAS_DEV(0x125f, 0xa94a, 0x0160, 0x0160, 0x2000000),
    UAS_DEV(0x13fd, 0x3940, 0x0000, 0x0309, 0x2000020),
    UAS_DEV(0x152d, 0x0539, 0x0000, 0x9999, 0x4000000),
    UAS_DEV(0x152d, 0x0567, 0x0000, 0x9999, 0x5000000),
    UAS_DEV(0x152d, 0x0578, 0x0000, 0x9999, 0x1000000),
    UAS_DEV(0x152d, 0x0583, 0x0000, 0x9999, 0x4000000),
    UAS_DEV(0x154b, 0xf009, 0x0000, 0x9999, 0x6000000),
    UAS_DEV(0x154b, 0xf00b, 0x0000, 0x9999, 0x2000000),
    UAS_DEV(0x154b, 0xf00d, 0x0000, 0x9999, 0x2000000),
    UAS_DEV(0x17ef, 0x3899, 0x0000, 0x9999, 0x800000),
    UAS_DEV(0x2109, 0x0711, 0x0000, 0x9999, 0x2000000),
    UAS_DEV(0x2537, 0x1068, 0x0000, 0x9999, 0x800000),
    UAS_DEV(0x357d, 0x7788, 0x0000, 0x9999, 0x4800000),
    UAS_DEV(0x4971, 0x1012, 0x0000, 0x9999, 0x800000),
    UAS_DEV(0x4971, 0x8017, 0x0000, 0x9999, 0x4000000),
    UAS_DEV(0x4971, 0x8024, 0x0000, 0x9999, 0x20000000),
    UAS_CLASS(USB_PR_BULK),
    UAS_CLASS(USB_PR_UAS),
    {},
};

usb_driver uas_driver = {
    .name = "uas",
    .probe = uas_probe,
    .disconnect = uas_disconnect,
    .suspend = uas_suspend,
    .resume = uas_resume,
    .reset_resume = uas_reset_resume,
    .pre_reset = uas_pre_reset,
    .post_reset = uas_post_reset,
    .shutdown = uas_shutdown,
    .id_table = uas_usb_ids,
};

int uas_init()
{
    uas_workq = alloc_workqueue("uas", WQ_MEM_RECLAIM | WQ_PERCPU, 0);
    if (!uas_workq)
        return -ENOMEM;
    // Both the queue and the template must be ready here, because registering can probe devices
    // that are already plugged in.
    uas_host_template_init();
    if (usb_register_driver(&uas_driver, nullptr, "uas")) {
        destroy_workqueue(uas_workq);
        uas_workq = nullptr;
        return -ENOMEM;
    }
    return 0;
}
// After usb-storage, which declines the interfaces this driver takes.
device_initcall_sync(uas_init);

} // namespace vorel
