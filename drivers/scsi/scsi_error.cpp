// SCSI error handling: the queue's time-out with the asynchronous abort, the disposition of a
// completed command from its host byte, status and sense, unit-attention events, QUEUE FULL
// and ramp-up, the hand-off to the host's error-handler thread, and that thread.
#include <vorel/byteorder.h>
#include <vorel/capability.h>
#include <vorel/scsi/scsi_ioctl.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>
#include <vorel/delay.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/string.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

namespace vorel {


// Decides what becomes of commands that time out or end in error, and runs the host's recovery
// thread. A timed-out command is aborted from a work item if the host can abort; failing that, it
// joins eh_cmd_q and is counted in host_failed. Once host_failed equals the busy count, the thread
// takes the queue and escalates from fetching sense through unit start and ever wider resets to
// taking devices offline. Commands collected on the done list are then retried or finished, and
// the host leaves recovery. host_lock guards both queues and the state changes; eh_deadline bounds
// the escalation.
void scsi_eh_wakeup(scsi_host *shost, unsigned busy)
{
    if (busy == shost->host_failed)
        wake_up_process(shost->ehandler);
}

// Asks for recovery without a failed command. The raised host_eh_scheduled lets the thread run
// with host_failed at 0, but the wake-up still needs both counts equal: on an idle host 0 equals 0
// and it wakes at once, while with commands in flight nothing is woken here. If the host accepts
// neither state, the request is dropped.
void scsi_schedule_eh(scsi_host *shost)
{
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    if (scsi_host_set_state(shost, SHOST_RECOVERY) == 0 || scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY) == 0) {
        shost->host_eh_scheduled++;
        scsi_eh_wakeup(shost, unsigned(scsi_host_busy(shost)));
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
}

// last_reset at 0 means no recovery is being timed, and eh_deadline at -1 means there is no limit.
// With last_reset 1000 and eh_deadline 500 the answer is false up to jiffies 1500 and true from
// 1501.
bool scsi_host_eh_past_deadline(scsi_host *shost)
{
    if (!shost->last_reset || shost->eh_deadline == -1)
        return false;
    // The deadline counts from the first failure of this recovery.
    return time_before(shost->last_reset + unsigned(shost->eh_deadline), jiffies);
}

static void scsi_eh_note_start(scsi_host *shost)
{
    // Only the first failure sets the start. Later ones must not move it, or a steady trickle of
    // failures would push the deadline away for ever.
    if (shost->eh_deadline != -1 && !shost->last_reset)
        shost->last_reset = jiffies;
}

// Asking also counts: each call uses up one retry unless allowed is -1. With allowed at 3 and
// retries at 0, three calls say yes and the fourth says no, so ask once per decision.
static bool scsi_cmd_retry_allowed(scsi_cmnd *cmd)
{
    if (cmd->allowed == -1)
        return true;
    return ++cmd->retries <= cmd->allowed;
}

// A work item because synchronize_rcu sleeps, which the code that reports a failure may not be
// able to do.
static void scsi_eh_inc_host_failed(work_item *work)
{
    scsi_cmnd *scmd = container_of(work, scsi_cmnd, eh_count_work);
    scsi_host *shost = scmd->device->host;
    // Every submitter sees the recovery state before the count changes.
    synchronize_rcu();
    unsigned busy = unsigned(scsi_host_busy(shost));
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    shost->host_failed++;
    // The count is raised first so that it includes this command: with 3 busy and host_failed
    // going from 2 to 3, this call wakes the thread.
    scsi_eh_wakeup(shost, busy);
    spin_unlock_irqrestore(shost->host_lock, flags);
}

// Hands a failed command to the recovery thread. The host enters recovery and the command is
// queued under host_lock; the count follows later from the work item. So by the time host_failed
// can reach the busy count, the command is already on eh_cmd_q for the thread to find.
void scsi_eh_scmd_add(scsi_cmnd *scmd)
{
    scsi_host *shost = scmd->device->host;
    WARN_ON_ONCE(!shost->ehandler);
    WARN_ON_ONCE(!test_bit(SCMD_STATE_INFLIGHT, &scmd->state));

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // SHOST_CANCEL_RECOVERY is the fallback for a host whose present state does not allow
    // SHOST_RECOVERY. A refusal of both is unexpected and gives a warning.
    if (scsi_host_set_state(shost, SHOST_RECOVERY)) {
        int ret = scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY);
        WARN_ON_ONCE(ret);
    }
    scsi_eh_note_start(shost);
    // A passthrough request has no upper driver to tell.
    if (!blk_rq_is_passthrough(scsi_cmd_to_rq(scmd))) {
        scsi_driver *drv = scsi_cmd_to_driver(scmd);
        if (drv && drv->eh_reset)
            drv->eh_reset(scmd);
    }
    list_add_tail(&scmd->eh_entry, &shost->eh_cmd_q);
    spin_unlock_irqrestore(shost->host_lock, flags);

    INIT_WORK(&scmd->eh_count_work, scsi_eh_inc_host_failed);
    schedule_work(&scmd->eh_count_work);
}

// Tries to settle a timed-out command by aborting it alone, without stopping the host. If the
// abort works in time, the command is retried or finished here; otherwise it goes on to full
// recovery.
void scmd_eh_abort_handler(work_item *work)
{
    scsi_cmnd *scmd = container_of(work, scsi_cmnd, abort_work.work);
    scsi_device *sdev = scmd->device;
    scsi_host *shost = sdev->host;
    unsigned long flags;

    if (scsi_host_eh_past_deadline(shost))
        goto to_recovery;
    if (shost->hostt->eh_abort_handler(scmd) != SUCCESS)
        goto to_recovery;
    // Set before the second deadline test, so the command carries the time-out whichever way it
    // leaves.
    set_host_byte(scmd, DID_TIME_OUT);
    if (scsi_host_eh_past_deadline(shost))
        goto to_recovery;

    spin_lock_irqsave(shost->host_lock, flags);
    list_del_init(&scmd->eh_entry);
    // Ends the timing once no abort and no failed command is left. A stale last_reset would make
    // the next, unrelated failure look past its deadline from the start.
    if (list_empty(&shost->eh_abort_list) && list_empty(&shost->eh_cmd_q) && shost->eh_deadline != -1)
        shost->last_reset = 0;
    spin_unlock_irqrestore(shost->host_lock, flags);
    // scsi_noretry_cmd is asked first, so a command that must not be retried does not use up a
    // retry.
    if (!scsi_noretry_cmd(scmd) && scsi_cmd_retry_allowed(scmd) && scsi_eh_should_retry_cmd(scmd))
        scsi_queue_insert(scmd, SCSI_MLQUEUE_EH_RETRY);
    else
        scsi_finish_command(scmd);
    return;

to_recovery:
    spin_lock_irqsave(shost->host_lock, flags);
    // Must leave eh_abort_list first, because scsi_eh_scmd_add links the command into eh_cmd_q
    // through the same eh_entry.
    list_del_init(&scmd->eh_entry);
    spin_unlock_irqrestore(shost->host_lock, flags);
    scsi_eh_scmd_add(scmd);
}

// Called when a request's timer runs out. BLK_EH_DONE means that someone else now owns the
// command: the host's handler, the normal completion, the abort work or recovery.
// BLK_EH_RESET_TIMER lets it run on.
int scsi_timeout(request *req)
{
    scsi_cmnd *scmd = blk_mq_rq_to_scsi_cmd(req);
    scsi_host *host = scmd->device->host;

    atomic_inc(&scmd->device->iotmo_cnt);
    if (host->eh_deadline != -1 && !host->last_reset)
        host->last_reset = jiffies;

    // The host's own handler comes before the completion is claimed, so it can still let the
    // command continue or deal with it alone.
    if (host->hostt->eh_timed_out) {
        switch (host->hostt->eh_timed_out(scmd)) {
        case SCSI_EH_DONE: return BLK_EH_DONE;
        case SCSI_EH_RESET_TIMER: return BLK_EH_RESET_TIMER;
        case SCSI_EH_NOT_HANDLED: break;
        }
    }
    // The normal completion won the race: it owns the command.
    if (!scsi_claim_completion(scmd))
        return BLK_EH_DONE;
    atomic_inc(&scmd->device->iodone_cnt);

    // A command that was already given an abort once is not aborted alone a second time; a further
    // time-out goes straight to recovery.
    if (!host->hostt->eh_abort_handler || (scmd->eh_eflags & SCSI_EH_ABORT_SCHEDULED)) {
        set_host_byte(scmd, DID_TIME_OUT);
        scsi_eh_scmd_add(scmd);
        return BLK_EH_DONE;
    }
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    scsi_eh_note_start(host);
    list_add_tail(&scmd->eh_entry, &host->eh_abort_list);
    spin_unlock_irqrestore(host->host_lock, flags);
    // Set before the work is queued, so that it is in place when the handler runs.
    // scsi_decide_disposition also reads it, to report an abort made here as a time-out.
    scmd->eh_eflags |= SCSI_EH_ABORT_SCHEDULED;
    // Waits a hundredth of a second before the abort starts.
    queue_delayed_work(host->tmf_work_q, &scmd->abort_work, HZ / 100);
    return BLK_EH_DONE;
}

// ---- sense ----

static void scsi_report_sense(scsi_device *sdev, const scsi_sense_hdr *sshdr)
{
    // Stays 0 when the sense calls for no event. The blocks below test different asc values, so at
    // most one of them sets it.
    scsi_device_event evt_type = scsi_device_event(0);
    if (sshdr->sense_key != UNIT_ATTENTION)
        return;
    if (sshdr->asc == 0x3f && sshdr->ascq == 0x03) {
        evt_type = SDEV_EVT_INQUIRY_CHANGE_REPORTED;
        sdev_printk(KERN_WARNING, sdev, "Inquiry data has changed");
    } else if (sshdr->asc == 0x3f && sshdr->ascq == 0x0e) {
        evt_type = SDEV_EVT_LUN_CHANGE_REPORTED;
        // While this is set, scsi_check_sense retries commands that report the same change. A
        // REPORT LUNS that ends with GOOD status clears it.
        scsi_target_of(sdev)->expecting_lun_change = 1;
        sdev_printk(KERN_WARNING, sdev,
                    "LUN assignments on this target have changed. The Vorel SCSI layer does not automatically "
                    "remap LUN assignments.\n");
    } else if (sshdr->asc == 0x3f) {
        sdev_printk(KERN_WARNING, sdev,
                    "Operating parameters on this target have changed. The Vorel SCSI layer does not "
                    "automatically adjust these parameters.\n");
    }
    if (sshdr->asc == 0x38 && sshdr->ascq == 0x07) {
        evt_type = SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED;
        sdev_printk(KERN_WARNING, sdev,
                    "Warning! Received an indication that the LUN reached a thin provisioning soft threshold.\n");
    }
    if (sshdr->asc == 0x29) {
        evt_type = SDEV_EVT_POWER_ON_RESET_OCCURRED;
        if (!sdev->silence_suspend)
            sdev_printk(KERN_WARNING, sdev, "Power-on or device reset occurred\n");
    }
    if (sshdr->asc == 0x2a && sshdr->ascq == 0x01) {
        evt_type = SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED;
        sdev_printk(KERN_WARNING, sdev, "Mode parameters changed");
    } else if (sshdr->asc == 0x2a && sshdr->ascq == 0x06) {
        evt_type = SDEV_EVT_ALUA_STATE_CHANGE_REPORTED;
        sdev_printk(KERN_WARNING, sdev, "Asymmetric access state changed");
    } else if (sshdr->asc == 0x2a && sshdr->ascq == 0x09) {
        evt_type = SDEV_EVT_CAPACITY_CHANGE_REPORTED;
        sdev_printk(KERN_WARNING, sdev, "Capacity data has changed");
    } else if (sshdr->asc == 0x2a) {
        sdev_printk(KERN_WARNING, sdev, "Parameters changed");
    }
    if (evt_type) {
        // One bit per event type: the same event reported again before event_work runs is merged
        // with the first.
        set_bit(evt_type, &sdev->pending_events);
        schedule_work(&sdev->event_work);
    }
}

// Marks an error that is to go up at once: the fail-fast flag asks for no further tries and
// RQF_QUIET keeps the log silent.
static void set_scsi_ml_byte_failfast(scsi_cmnd *scmd, u8 status)
{
    set_scsi_ml_byte(scmd, status);
    request *req = scsi_cmd_to_rq(scmd);
    req->cmd_flags |= REQ_FAILFAST_DEV;
    req->rq_flags |= RQF_QUIET;
}

// Turns sense data into a disposition. SUCCESS means finish the command, perhaps with an error
// noted in the mid-layer byte; NEEDS_RETRY means retry within the limit; ADD_TO_MLQUEUE means
// queue again without counting; FAILED means recovery. It also raises events and counters, so some
// callers use it for those alone.
int scsi_check_sense(scsi_cmnd *scmd)
{
    request *req = scsi_cmd_to_rq(scmd);
    scsi_device *sdev = scmd->device;
    scsi_sense_hdr sshdr;

    if (!scsi_command_normalize_sense(scmd, &sshdr))
        return FAILED; // recovery fetches the sense

    scsi_report_sense(sdev, &sshdr);
    if (sshdr.sense_key == UNIT_ATTENTION) {
        // Counted before the returns below, so that deferred sense and the answer to a TEST UNIT
        // READY are included.
        if (sshdr.asc == 0x28)
            atomic_inc(&sdev->ua_new_media_ctr);
        else if (sshdr.asc == 0x29)
            atomic_inc(&sdev->ua_por_ctr);
    }

    // Deferred sense tells of an earlier command, so it says nothing about this one, which is
    // simply tried again.
    if (scsi_sense_is_deferred(&sshdr))
        return NEEDS_RETRY;

    // The caller of TEST UNIT READY wants the sense as it is.
    if (scmd->cmnd[0] == TEST_UNIT_READY && scmd->submitter != SUBMITTED_BY_SCSI_ERROR_HANDLER)
        return SUCCESS;

    // In fixed format the three bits are 0x80, 0x40 and 0x20 of byte 2.
    if (sshdr.response_code == 0x70) {
        if (scmd->sense_buffer[2] & 0xe0)
            return SUCCESS; // filemark, end of medium or incorrect length
    } else if (sshdr.additional_length > 3) {
        // A stream-commands descriptor first, with one of those bits.
        if (scmd->sense_buffer[8] == 0x4 && (scmd->sense_buffer[11] & 0xe0))
            return SUCCESS;
    }

    switch (sshdr.sense_key) {
    case NO_SENSE: return SUCCESS;
    case RECOVERED_ERROR: return SUCCESS;
    case ABORTED_COMMAND:
        if (sshdr.asc == 0x10) // end-to-end data protection
            return SUCCESS;
        // The command ran out of its time limit. A retry could only end later still, so the error
        // goes up at once.
        if (sshdr.asc == 0x2e && sshdr.ascq >= 0x01 && sshdr.ascq <= 0x03) {
            set_scsi_ml_byte_failfast(scmd, SCSIML_STAT_DL_TIMEOUT);
            return SUCCESS;
        }
        // Device-list flags choose the uncounted requeue for these two codes. The built-in EMC
        // SYMMETRIX row, 0x100020240, has bit 32 and so BLIST_RETRY_ITF; the FUJITSU ETERNUS_DXM
        // row, 0x200000000, has bit 33 and so BLIST_RETRY_ASC_C1.
        if (sshdr.asc == 0x44 && sdev->sdev_bflags & BLIST_RETRY_ITF)
            return ADD_TO_MLQUEUE;
        if (sshdr.asc == 0xc1 && sshdr.ascq == 0x01 && sdev->sdev_bflags & BLIST_RETRY_ASC_C1)
            return ADD_TO_MLQUEUE;
        return NEEDS_RETRY;
    case NOT_READY:
    case UNIT_ATTENTION:
        // A unit attention after a reset the mid layer made is expected once.
        if (sdev->expecting_cc_ua) {
            // The flag is spent on the first condition other than 0x28/0x00, so one reset hides
            // one report. A possible medium change is passed up even then, because the data may no
            // longer be what the upper layers expect.
            if (sshdr.asc != 0x28 || sshdr.ascq != 0x00) {
                sdev->expecting_cc_ua = 0;
                return NEEDS_RETRY;
            }
        }
        if (scsi_target_of(sdev)->expecting_lun_change && sshdr.asc == 0x3f && sshdr.ascq == 0x0e)
            return NEEDS_RETRY;
        // The unit is becoming ready or is changing its access state; both pass without help, so a
        // retry is enough.
        if (sshdr.asc == 0x04 && (sshdr.ascq == 0x01 || sshdr.ascq == 0x0a))
            return NEEDS_RETRY;
        // The unit waits for a start command. FAILED takes the command to recovery, where
        // scsi_eh_stu sends one.
        if (sdev->allow_restart && sshdr.asc == 0x04 && sshdr.ascq == 0x02)
            return FAILED;
        return SUCCESS;
    case DATA_PROTECT:
        // A thinly provisioned unit has run out of space, which is reported apart from ordinary
        // write protection.
        if (sshdr.asc == 0x27 && sshdr.ascq == 0x07) {
            set_scsi_ml_byte(scmd, SCSIML_STAT_NOSPC);
            return SUCCESS;
        }
        fallthrough;
    case COPY_ABORTED:
    case VOLUME_OVERFLOW:
    case MISCOMPARE:
    case BLANK_CHECK: set_scsi_ml_byte(scmd, SCSIML_STAT_TGT_FAILURE); return SUCCESS;
    case MEDIUM_ERROR:
        // Errors in reading or finding the block itself, which a further try by the mid layer is
        // not expected to cure. Other medium errors are retried.
        if (sshdr.asc == 0x11 || sshdr.asc == 0x13 || sshdr.asc == 0x14) {
            set_scsi_ml_byte(scmd, SCSIML_STAT_MED_ERROR);
            return SUCCESS;
        }
        return NEEDS_RETRY;
    case HARDWARE_ERROR:
        // Devices marked this way are requeued; for the others the target failure set below is
        // final.
        if (sdev->retry_hwerror)
            return ADD_TO_MLQUEUE;
        set_scsi_ml_byte(scmd, SCSIML_STAT_TGT_FAILURE);
        fallthrough;
    case ILLEGAL_REQUEST:
        // The target does not support the command, its address or its parameters, or the medium is
        // write-protected, so sending the same command again would fail the same way.
        if (sshdr.asc == 0x20 || sshdr.asc == 0x21 || sshdr.asc == 0x22 || sshdr.asc == 0x24 || sshdr.asc == 0x26 ||
            sshdr.asc == 0x27)
            set_scsi_ml_byte(scmd, SCSIML_STAT_TGT_FAILURE);
        return SUCCESS;
    case COMPLETED:
        if (sshdr.asc == 0x55 && sshdr.ascq == 0x0a)
            set_scsi_ml_byte_failfast(scmd, SCSIML_STAT_DL_TIMEOUT);
        return SUCCESS;
    default: return SUCCESS;
    }
    (void)req;
}

// The report concerns the whole target, so each logical unit with the same channel and id is told
// to track one less than its present depth, for instance 31 after 32. A host without
// track_queue_depth is left alone.
void scsi_handle_queue_full(scsi_device *sdev)
{
    scsi_host *shost = sdev->host;
    if (!shost->hostt->track_queue_depth)
        return;
    scsi_device *tmp;
    shost_for_each_device(tmp, shost) {
        if (tmp->channel == sdev->channel && tmp->id == sdev->id)
            scsi_track_queue_full(tmp, tmp->queue_depth - 1);
    }
}

// Raises the queue depth again after good completions, one step at a time and for all units of the
// target, until each reaches this device's max_queue_depth.
void scsi_handle_queue_ramp_up(scsi_device *sdev)
{
    const scsi_host_template *sht = sdev->host->hostt;
    if (!sdev->budget_map.map || !sht->track_queue_depth || sdev->queue_depth >= sdev->max_queue_depth)
        return;
    // A full period must have passed since the last increase and, by the next test, since the last
    // QUEUE FULL. Without both waits the depth would climb straight back to the point where the
    // target refused.
    if (time_before(jiffies, sdev->last_queue_ramp_up + sdev->queue_ramp_up_period))
        return;
    if (time_before(jiffies, sdev->last_queue_full_time + sdev->queue_ramp_up_period))
        return;
    scsi_device *tmp;
    shost_for_each_device(tmp, sdev->host) {
        if (tmp->channel != sdev->channel || tmp->id != sdev->id || tmp->queue_depth == sdev->max_queue_depth)
            continue;
        scsi_change_queue_depth(tmp, tmp->queue_depth + 1);
        sdev->last_queue_ramp_up = jiffies;
    }
}

// Judges a completed command by the host byte first, then the status, then the sense. SUCCESS
// means only that the command is finished here: its result may still hold an error for the upper
// layers. The other answers are NEEDS_RETRY, ADD_TO_MLQUEUE and FAILED.
int scsi_decide_disposition(scsi_cmnd *scmd)
{
    // A device that is not online gains nothing from a retry or from recovery, so the command is
    // finished as it stands.
    if (!scsi_device_online(scmd->device))
        return SUCCESS;

    int rtn;
    switch (host_byte(scmd->result)) {
    // The status is not looked at; the host byte is cleared and the result goes up as it is.
    case DID_PASSTHROUGH:
        set_host_byte(scmd, DID_OK);
        return SUCCESS;
    case DID_OK: break;
    case DID_ABORT:
        // The abort came from scmd_eh_abort_handler after a time-out, so the time-out is reported
        // as the cause.
        if (scmd->eh_eflags & SCSI_EH_ABORT_SCHEDULED)
            set_host_byte(scmd, DID_TIME_OUT);
        return SUCCESS;
    case DID_NO_CONNECT:
    case DID_BAD_TARGET:
    case DID_RESET:
    case DID_TRANSPORT_FAILFAST:
    case DID_TRANSPORT_MARGINAL: return SUCCESS;
    case DID_SOFT_ERROR:
    case DID_TRANSPORT_DISRUPTED:
    case DID_BUS_BUSY:
    case DID_PARITY: goto maybe_retry;
    case DID_ERROR:
        // The status explains this error better than the host byte does, so it is judged by the
        // status switch below.
        if (get_status_byte(scmd) == SAM_STAT_RESERVATION_CONFLICT)
            break;
        goto maybe_retry;
    case DID_IMM_RETRY: return NEEDS_RETRY;
    case DID_REQUEUE: return ADD_TO_MLQUEUE;
    case DID_TIME_OUT:
        // A scan's probe sees the failure itself.
        if (scmd->cmnd[0] == TEST_UNIT_READY || scmd->cmnd[0] == INQUIRY)
            return SUCCESS;
        return FAILED;
    default: return FAILED;
    }

    switch (get_status_byte(scmd)) {
    case SAM_STAT_TASK_SET_FULL:
        scsi_handle_queue_full(scmd->device);
        return ADD_TO_MLQUEUE;
    case SAM_STAT_BUSY: return ADD_TO_MLQUEUE;
    case SAM_STAT_GOOD: {
        // The initiator has now read the new list of units, so a later change report is news
        // again.
        if (scmd->cmnd[0] == REPORT_LUNS)
            scsi_target_of(scmd->device)->expecting_lun_change = 0;
        scsi_handle_queue_ramp_up(scmd->device);
        scsi_sense_hdr sshdr;
        // A command may end well and still carry sense, such as a recovered error; its events and
        // notes are wanted, but not its disposition.
        if (scsi_command_normalize_sense(scmd, &sshdr) && sshdr.response_code <= 0x73)
            scsi_check_sense(scmd); // for its side effects only
        return SUCCESS;
    }
    case SAM_STAT_COMMAND_TERMINATED:
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE:
    case SAM_STAT_INTERMEDIATE_CONDITION_MET:
    case SAM_STAT_ACA_ACTIVE: return SUCCESS;
    case SAM_STAT_TASK_ABORTED: goto maybe_retry;
    case SAM_STAT_CHECK_CONDITION:
        rtn = scsi_check_sense(scmd);
        // Only NEEDS_RETRY is held to the retry limit. ADD_TO_MLQUEUE and FAILED are returned
        // unchanged.
        if (rtn == NEEDS_RETRY)
            goto maybe_retry;
        return rtn;
    case SAM_STAT_RESERVATION_CONFLICT:
        sdev_printk(KERN_INFO, scmd->device, "reservation conflict\n");
        set_scsi_ml_byte(scmd, SCSIML_STAT_RESV_CONFLICT);
        return SUCCESS;
    default: return FAILED;
    }

maybe_retry:
    // Uses up a retry even when scsi_noretry_cmd then forbids it, which does no harm because the
    // command ends here.
    if (scsi_cmd_retry_allowed(scmd) && !scsi_noretry_cmd(scmd))
        return NEEDS_RETRY;
    return SUCCESS; // the error goes up
}

// ---- the recovery thread ----

void scsi_eh_done(scsi_cmnd *scmd)
{
    completion *eh_action = scmd->device->host->eh_action;
    if (eh_action)
        complete(eh_action);
}

// Marks each device on the channel as reset. expecting_cc_ua lets scsi_check_sense swallow the
// unit attention that follows, and was_reset makes scsi_restart_operations lock the door again.
// The callers here hold host_lock for the walk.
void scsi_report_bus_reset(scsi_host *shost, int channel)
{
    for (auto *sdev : list_entries(&shost->__devices, &scsi_device::siblings)) {
        if (unsigned(channel) == sdev->channel) {
            sdev->was_reset = 1;
            sdev->expecting_cc_ua = 1;
        }
    }
}

void scsi_report_device_reset(scsi_host *shost, int channel, int target)
{
    for (auto *sdev : list_entries(&shost->__devices, &scsi_device::siblings)) {
        if (unsigned(channel) == sdev->channel && unsigned(target) == sdev->id) {
            sdev->was_reset = 1;
            sdev->expecting_cc_ua = 1;
        }
    }
}

// Last step for commands that recovery has dealt with: each is either queued again or finished,
// and the list ends up empty.
void scsi_eh_flush_done_q(list_head *done_q)
{
    while (!list_empty(done_q)) {
        scsi_cmnd *scmd = list_entry(done_q->next, &scsi_cmnd::eh_entry);
        list_del_init(&scmd->eh_entry);
        if (scsi_device_online(scmd->device) && !scsi_noretry_cmd(scmd) && scsi_cmd_retry_allowed(scmd) &&
            scsi_eh_should_retry_cmd(scmd)) {
            scsi_queue_insert(scmd, SCSI_MLQUEUE_EH_RETRY);
            // The inserted command waits on the requeue list until that list is kicked.
            blk_mq_kick_requeue_list(scmd->device->request_queue);
        } else {
            // A result of 0 would read as success although the command never completed properly,
            // so it becomes DID_TIME_OUT in the host byte, bits 16 to 23. SCMD_FORCE_EH_SUCCESS
            // keeps the 0.
            if (!scmd->result && !(scmd->flags & SCMD_FORCE_EH_SUCCESS))
                scmd->result |= DID_TIME_OUT << 16;
            scsi_finish_command(scmd);
        }
    }
}

// ---- recovery commands ----


constexpr unsigned SCSI_EH_STALL_MS = 100;
// Ten seconds for devices to come back after a bus or host reset, unless the host template sets
// skip_settle_delay.
constexpr unsigned SCSI_EH_SETTLE_MS = 10000;

// Turns the failed command into a carrier for a recovery command, with its own fields saved in
// ses. A nonzero sense_bytes builds REQUEST SENSE and ignores cmnd. Each call must be undone by
// scsi_eh_restore_cmnd before the next, or the saved originals are overwritten with recovery
// values.
void scsi_eh_prep_cmnd(scsi_cmnd *scmd, scsi_eh_save *ses, const u8 *cmnd, int cmnd_size, unsigned sense_bytes)
{
    scsi_device *sdev = scmd->device;
    ses->data_direction = scmd->sc_data_direction;
    ses->sdb = scmd->sdb;
    ses->cmd_len = scmd->cmd_len;
    memcpy(ses->cmnd, scmd->cmnd, sizeof(ses->cmnd));
    ses->underflow = scmd->underflow;
    ses->prot_op = scmd->prot_op;
    ses->eh_eflags = scmd->eh_eflags;
    ses->result = scmd->result;
    ses->resid_len = scmd->resid_len;

    scmd->prot_op = 0;
    scmd->eh_eflags = 0;
    memset(scmd->cmnd, 0, sizeof(scmd->cmnd));
    memset(&scmd->sdb, 0, sizeof(scmd->sdb));
    scmd->result = 0;
    scmd->resid_len = 0;

    if (sense_bytes) {
        scmd->sdb.length = min(sense_bytes, SCSI_SENSE_BUFFERSIZE);
        // The sense goes into the command's own buffer through a scatterlist entry inside ses, so
        // ses must live until the recovery command has ended.
        sg_init_one(&ses->sense_sgl, scmd->sense_buffer, scmd->sdb.length);
        scmd->sdb.table.sgl = &ses->sense_sgl;
        scmd->sc_data_direction = DIR_FROM_DEVICE;
        scmd->sdb.table.nents = scmd->sdb.table.built_nents = 1;
        scmd->cmnd[0] = REQUEST_SENSE;
        scmd->cmnd[4] = u8(scmd->sdb.length);
        scmd->cmd_len = u8(scsi_command_size(scmd->cmnd));
    } else {
        scmd->sc_data_direction = DIR_NONE;
        if (cmnd) {
            // At most 32 bytes are taken; cmnd_size must not exceed the array the caller passes.
            int n = cmnd_size < 32 ? cmnd_size : 32;
            memcpy(scmd->cmnd, cmnd, size_t(n));
            scmd->cmd_len = u8(scsi_command_size(scmd->cmnd));
        }
    }
    scmd->underflow = 0;
    // Devices up to SCSI-2 take the unit number from the top three bits of byte 1: unit 3 gives
    // 0x60. The lower five bits are kept.
    if (sdev->scsi_level <= SCSI_2 && sdev->scsi_level != SCSI_UNKNOWN)
        scmd->cmnd[1] = u8((scmd->cmnd[1] & 0x1f) | ((sdev->lun << 5) & 0xe0));
    // The sense of the recovery command is its own.
    memset(scmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
}

// Puts back what scsi_eh_prep_cmnd saved. The sense buffer is left out on purpose: that is how the
// answer to a REQUEST SENSE reaches the original command.
void scsi_eh_restore_cmnd(scsi_cmnd *scmd, scsi_eh_save *ses)
{
    scmd->cmd_len = ses->cmd_len;
    memcpy(scmd->cmnd, ses->cmnd, sizeof(ses->cmnd));
    scmd->sc_data_direction = ses->data_direction;
    scmd->sdb = ses->sdb;
    scmd->underflow = ses->underflow;
    scmd->prot_op = ses->prot_op;
    scmd->eh_eflags = ses->eh_eflags;
    scmd->result = ses->result;
    scmd->resid_len = ses->resid_len;
}

static int scsi_try_bus_device_reset(scsi_cmnd *scmd);
static int scsi_try_target_reset(scsi_cmnd *scmd);
static int scsi_try_bus_reset(scsi_cmnd *scmd);
static int scsi_try_host_reset(scsi_cmnd *scmd);

// What a completed recovery command's answer means.
static int scsi_eh_completed_normally(scsi_cmnd *scmd)
{
    if (host_byte(scmd->result) == DID_RESET) {
        // The reset the command saw is reported through its sense.
        return scsi_check_sense(scmd);
    }
    if (host_byte(scmd->result) != DID_OK)
        return FAILED;
    switch (get_status_byte(scmd)) {
    case SAM_STAT_GOOD: {
        scsi_handle_queue_ramp_up(scmd->device);
        scsi_sense_hdr sshdr;
        if (scsi_command_normalize_sense(scmd, &sshdr))
            scsi_check_sense(scmd); // for its side effects
        return SUCCESS;
    }
    case SAM_STAT_CHECK_CONDITION: return scsi_check_sense(scmd);
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE:
    case SAM_STAT_INTERMEDIATE_CONDITION_MET:
    case SAM_STAT_COMMAND_TERMINATED: return SUCCESS;
    // For TEST UNIT READY even a conflict proves that the device answers, which is all recovery
    // asks.
    case SAM_STAT_RESERVATION_CONFLICT: return scmd->cmnd[0] == TEST_UNIT_READY ? SUCCESS : FAILED;
    case SAM_STAT_TASK_SET_FULL: scsi_handle_queue_full(scmd->device); return NEEDS_RETRY;
    case SAM_STAT_BUSY: return NEEDS_RETRY;
    default: return FAILED;
    }
}

// Sends one recovery command on the back of a failed one and waits for it. Returns SUCCESS,
// NEEDS_RETRY or FAILED, with the command's own fields restored on each path. It sleeps, and it
// uses the host's single eh_action, so only one such command may be under way per host.
static int scsi_send_eh_cmnd(scsi_cmnd *scmd, const u8 *cmnd, int cmnd_size, int timeout, unsigned sense_bytes)
{
    scsi_device *sdev = scmd->device;
    scsi_host *shost = sdev->host;
    // One time budget for the whole call: waits for a blocked device, pauses after a refusal and
    // the wait for the answer all draw on it.
    long timeleft = timeout;
    int rtn;
    scsi_eh_save ses;
    // Lives on this stack, so eh_action must be null again before the function returns.
    completion done;

retry:
    scsi_eh_prep_cmnd(scmd, &ses, cmnd, cmnd_size, sense_bytes);
    init_completion(&done);
    shost->eh_action = &done;
    scmd->submitter = SUBMITTED_BY_SCSI_ERROR_HANDLER;
    scmd->flags |= SCMD_LAST;

    mutex_lock(&sdev->state_mutex);
    while (scsi_device_blocked(sdev) && timeleft > 0) {
        // Released while sleeping, so that whoever unblocks the device can take it.
        mutex_unlock(&sdev->state_mutex);
        long stall = long(msecs_to_jiffies(SCSI_EH_STALL_MS));
        long t = timeleft < stall ? timeleft : stall;
        schedule_timeout_uninterruptible(t);
        timeleft -= t;
        mutex_lock(&sdev->state_mutex);
    }
    if (timeleft <= 0) {
        mutex_unlock(&sdev->state_mutex);
        shost->eh_action = nullptr;
        scsi_eh_restore_cmnd(scmd, &ses);
        return FAILED;
    }
    // Called straight into the host driver, past the block layer. The mutex is held from the
    // blocked test up to here so that the device's state cannot change in between.
    rtn = shost->hostt->queuecommand(shost, scmd);
    mutex_unlock(&sdev->state_mutex);
    if (rtn) {
        shost->eh_action = nullptr;
        long stall = long(msecs_to_jiffies(SCSI_EH_STALL_MS));
        // Restored before the jump back, because the retry saves the fields anew.
        scsi_eh_restore_cmnd(scmd, &ses);
        if (timeleft > stall) {
            // Refused: asked again after a pause.
            schedule_timeout_uninterruptible(stall);
            timeleft -= stall;
            goto retry;
        }
        return FAILED;
    }

    // Gives the time left, or 0 when no answer came in time.
    timeleft = long(wait_for_completion_timeout(&done, static_cast<unsigned long>(timeleft)));
    shost->eh_action = nullptr;
    if (timeleft) {
        rtn = scsi_eh_completed_normally(scmd);
        // There is no queue to put a recovery command back on, so the caller is asked to send it
        // again.
        if (rtn == ADD_TO_MLQUEUE)
            rtn = NEEDS_RETRY;
        else if (rtn != SUCCESS && rtn != NEEDS_RETRY && rtn != FAILED)
            rtn = FAILED;
    } else {
        // Never answered: take it back from the host, resetting more and more.
        if (!shost->hostt->eh_abort_handler || shost->hostt->eh_abort_handler(scmd) != SUCCESS)
            if (scsi_try_bus_device_reset(scmd) != SUCCESS && scsi_try_target_reset(scmd) != SUCCESS &&
                scsi_try_bus_reset(scmd) != SUCCESS)
                scsi_try_host_reset(scmd);
        // A successful abort or reset only got the command back; the question it carried was never
        // answered.
        rtn = FAILED;
    }
    scsi_eh_restore_cmnd(scmd, &ses);
    return rtn;
}

static int scsi_request_sense(scsi_cmnd *scmd)
{
    return scsi_send_eh_cmnd(scmd, nullptr, 0, int(scmd->device->eh_timeout), SCSI_SENSE_BUFFERSIZE);
}

// The disposition the upper driver keeps for a command recovery wants to finish.
static int scsi_eh_action(scsi_cmnd *scmd, int rtn)
{
    // A passthrough request has no upper driver, so its disposition stays as it is.
    if (!blk_rq_is_passthrough(scsi_cmd_to_rq(scmd))) {
        scsi_driver *sdrv = scsi_cmd_to_driver(scmd);
        if (sdrv && sdrv->eh_action)
            rtn = sdrv->eh_action(scmd, rtn);
    }
    return rtn;
}

// Takes the command off whatever list it is on, so a loop that calls this must use the safe form
// of iteration.
void scsi_eh_finish_cmd(scsi_cmnd *scmd, list_head *done_q) { list_move_tail(&scmd->eh_entry, done_q); }

// Sense of a failed command with none: 1 when the work list is left empty.
int scsi_eh_get_sense(list_head *work_q, list_head *done_q)
{
    for (auto *scmd : list_entries_safe(work_q, &scsi_cmnd::eh_entry)) {
        scsi_sense_hdr sshdr;
        // Nothing to fetch for a command that was aborted or that already has sense.
        if ((scmd->eh_eflags & SCSI_EH_ABORT_SCHEDULED) || scsi_command_normalize_sense(scmd, &sshdr))
            continue;
        scsi_host *shost = scmd->device->host;
        if (scsi_host_eh_past_deadline(shost)) {
            scmd_printk(KERN_INFO, scmd, "%s: skip request sense, past eh deadline\n", "scsi_eh_get_sense");
            break;
        }
        // Only CHECK CONDITION announces sense; commands that failed in other ways stay on the
        // work list for the next steps.
        if (get_status_byte(scmd) != SAM_STAT_CHECK_CONDITION)
            continue;
        if (scsi_request_sense(scmd) != SUCCESS)
            continue;
        int rtn = scsi_decide_disposition(scmd);
        // Setting retries to allowed makes scsi_eh_flush_done_q finish the command: with both at
        // 5, the next test counts 6, which is over 5. Without a limit both become 1, since -1
        // would allow a retry at any count.
        if (rtn == SUCCESS) {
            // Finished, not to be retried.
            if (scmd->allowed == -1)
                scmd->retries = scmd->allowed = 1;
            else
                scmd->retries = scmd->allowed;
        } else if (rtn != NEEDS_RETRY) {
            // The sense asks for more than a retry, so the command stays on the work list.
            continue;
        }
        scsi_eh_finish_cmd(scmd, done_q);
    }
    return list_empty(work_q);
}

// Returns 0 when the device counts as ready. It is asked at most twice, and a second NEEDS_RETRY
// still gives 0, because a device that answers is alive; only other failures give 1.
static int scsi_eh_tur(scsi_cmnd *scmd)
{
    static const u8 tur_command[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    int retry_cnt = 1;
retry_tur:
    int rtn = scsi_send_eh_cmnd(scmd, tur_command, 6, int(scmd->device->eh_timeout), 0);
    if (rtn == SUCCESS)
        return 0;
    if (rtn == NEEDS_RETRY && retry_cnt--)
        goto retry_tur;
    return rtn == NEEDS_RETRY ? 0 : 1;
}

// START STOP UNIT for a stopped unit that may be restarted: 0 when it started.
static int scsi_eh_try_stu(scsi_cmnd *scmd)
{
    // Byte 4 holds the start bit.
    static const u8 stu_command[6] = {START_STOP, 0, 0, 0, 1, 0};
    if (!scmd->device->allow_restart)
        return 1;
    int rtn = NEEDS_RETRY;
    for (int i = 0; rtn == NEEDS_RETRY && i < 2; i++)
        rtn = scsi_send_eh_cmnd(scmd, stu_command, 6, int(scmd->device->eh_timeout), 0);
    return rtn == SUCCESS ? 0 : 1;
}

// Moves every command of the check list whose device answers to the done list; 1 when the
// work list is left empty.
static int scsi_eh_test_devices(list_head *cmd_list, list_head *work_q, list_head *done_q, bool try_stu)
{
    // Each round takes the first command's device and moves all commands for it off the list, so
    // every device is tested once and the loop ends.
    while (!list_empty(cmd_list)) {
        scsi_cmnd *scmd = list_entry(cmd_list->next, &scsi_cmnd::eh_entry);
        scsi_device *sdev = scmd->device;
        bool finish_cmds;
        // Not applied after a host reset, where try_stu is set: that is the last chance before the
        // devices are taken offline.
        if (!try_stu && scsi_host_eh_past_deadline(sdev->host)) {
            // Nothing more is tried: the commands go back to the work list.
            list_splice_init(cmd_list, work_q);
            break;
        }
        // An offline device counts as settled, since its commands can only be finished. With
        // try_stu the unit is started first; if that fails, a plain TEST UNIT READY still decides.
        finish_cmds = !scsi_device_online(sdev) || (try_stu && !scsi_eh_try_stu(scmd) && !scsi_eh_tur(scmd)) ||
                      !scsi_eh_tur(scmd);
        for (auto *c : list_entries_safe(cmd_list, &scsi_cmnd::eh_entry)) {
            if (c->device != sdev)
                continue;
            // The upper driver may object and keep its command in recovery, except after a host
            // reset.
            if (finish_cmds && (try_stu || scsi_eh_action(c, SUCCESS) == SUCCESS))
                scsi_eh_finish_cmd(c, done_q);
            else
                list_move_tail(&c->eh_entry, work_q);
        }
    }
    return list_empty(work_q);
}

// Starts units whose sense says they are stopped. One command per device carries the request; if
// the unit then answers, the other commands for that device are finished too.
static int scsi_eh_stu(scsi_host *shost, list_head *work_q, list_head *done_q)
{
    scsi_device *sdev;
    shost_for_each_device(sdev, shost) {
        if (scsi_host_eh_past_deadline(shost)) {
            // The loop holds a reference on the current device and drops it when it moves on, so
            // leaving early must drop it here.
            scsi_device_put(sdev);
            break;
        }
        // Wanted is a command with valid sense that scsi_check_sense judges FAILED, such as
        // 0x04/0x02 on a unit with allow_restart.
        scsi_cmnd *stu_scmd = nullptr;
        for (auto *scmd : list_entries(work_q, &scsi_cmnd::eh_entry))
            if (scmd->device == sdev && (scmd->sense_buffer[0] & 0x70) == 0x70 && scsi_check_sense(scmd) == FAILED) {
                stu_scmd = scmd;
                break;
            }
        if (!stu_scmd)
            continue;
        if (!scsi_eh_try_stu(stu_scmd)) {
            if (!scsi_device_online(sdev) || !scsi_eh_tur(stu_scmd)) {
                for (auto *scmd : list_entries_safe(work_q, &scsi_cmnd::eh_entry))
                    if (scmd->device == sdev && scsi_eh_action(scmd, SUCCESS) == SUCCESS)
                        scsi_eh_finish_cmd(scmd, done_q);
            }
        }
    }
    return list_empty(work_q);
}

static int scsi_try_bus_device_reset(scsi_cmnd *scmd)
{
    const scsi_host_template *hostt = scmd->device->host->hostt;
    if (!hostt->eh_device_reset_handler)
        return FAILED;
    int rtn = hostt->eh_device_reset_handler(scmd);
    if (rtn == SUCCESS) {
        scmd->device->was_reset = 1;
        scmd->device->expecting_cc_ua = 1;
    }
    return rtn;
}

// A target reset hits each logical unit behind the id, so all of them are marked, not just the
// command's device.
static int scsi_try_target_reset(scsi_cmnd *scmd)
{
    scsi_host *host = scmd->device->host;
    if (!host->hostt->eh_target_reset_handler)
        return FAILED;
    int rtn = host->hostt->eh_target_reset_handler(scmd);
    if (rtn == SUCCESS) {
        unsigned long flags;
        spin_lock_irqsave(host->host_lock, flags);
        scsi_report_device_reset(host, int(scmd->device->channel), int(scmd->device->id));
        spin_unlock_irqrestore(host->host_lock, flags);
    }
    return rtn;
}

// A bus or host reset through the template's handler: on success the bus settles and every
// device on the command's channel expects the reset's UNIT ATTENTION.
static int scsi_try_bus_or_host_reset(scsi_cmnd *scmd, int (*handler)(scsi_cmnd *))
{
    scsi_host *host = scmd->device->host;
    if (!handler)
        return FAILED;
    int rtn = handler(scmd);
    if (rtn == SUCCESS) {
        // The wait comes before the devices are marked and outside host_lock, since msleep sleeps.
        if (!host->hostt->skip_settle_delay)
            msleep(SCSI_EH_SETTLE_MS);
        unsigned long flags;
        spin_lock_irqsave(host->host_lock, flags);
        scsi_report_bus_reset(host, int(scmd->device->channel));
        spin_unlock_irqrestore(host->host_lock, flags);
    }
    return rtn;
}

static int scsi_try_bus_reset(scsi_cmnd *scmd)
{
    return scsi_try_bus_or_host_reset(scmd, scmd->device->host->hostt->eh_bus_reset_handler);
}

static int scsi_try_host_reset(scsi_cmnd *scmd)
{
    return scsi_try_bus_or_host_reset(scmd, scmd->device->host->hostt->eh_host_reset_handler);
}

// Resets each device that still has commands on the work list, using one of them to address it.
// Commands move to the done list only once the device answers; the rest stay for the target reset.
static int scsi_eh_bus_device_reset(scsi_host *shost, list_head *work_q, list_head *done_q)
{
    scsi_device *sdev;
    shost_for_each_device(sdev, shost) {
        if (scsi_host_eh_past_deadline(shost)) {
            scsi_device_put(sdev);
            break;
        }
        scsi_cmnd *bdr_scmd = nullptr;
        for (auto *scmd : list_entries(work_q, &scsi_cmnd::eh_entry))
            if (scmd->device == sdev) {
                bdr_scmd = scmd;
                break;
            }
        if (!bdr_scmd)
            continue;
        int rtn = scsi_try_bus_device_reset(bdr_scmd);
        if (rtn == SUCCESS || rtn == FAST_IO_FAIL) {
            // FAST_IO_FAIL means the commands are to be failed quickly, so the device is not
            // tested first.
            if (!scsi_device_online(sdev) || rtn == FAST_IO_FAIL || !scsi_eh_tur(bdr_scmd)) {
                for (auto *scmd : list_entries_safe(work_q, &scsi_cmnd::eh_entry))
                    if (scmd->device == sdev && scsi_eh_action(scmd, rtn) != FAILED)
                        scsi_eh_finish_cmd(scmd, done_q);
            }
        }
    }
    return list_empty(work_q);
}

// Moves the work list aside and resets once per target id. After a success the commands wait on
// check_list until their devices are tested; after a failure they return to work_q for the bus
// reset.
static int scsi_eh_target_reset(scsi_host *shost, list_head *work_q, list_head *done_q)
{
    LIST_HEAD(tmp_list);
    LIST_HEAD(check_list);
    list_splice_init(work_q, &tmp_list);
    while (!list_empty(&tmp_list)) {
        if (scsi_host_eh_past_deadline(shost)) {
            // Past the deadline both private lists go back to work_q. They live on this stack, so
            // commands left on them would be lost.
            list_splice_init(&check_list, work_q);
            list_splice_init(&tmp_list, work_q);
            return list_empty(work_q);
        }
        scsi_cmnd *first = list_entry(tmp_list.next, &scsi_cmnd::eh_entry);
        unsigned id = first->device->id;
        int rtn = scsi_try_target_reset(first);
        // All commands with this id leave tmp_list here, whatever the reset gave, so the outer
        // loop always gets shorter.
        for (auto *scmd : list_entries_safe(&tmp_list, &scsi_cmnd::eh_entry)) {
            if (scmd->device->id != id)
                continue;
            if (rtn == SUCCESS)
                list_move_tail(&scmd->eh_entry, &check_list);
            else if (rtn == FAST_IO_FAIL)
                scsi_eh_finish_cmd(scmd, done_q);
            else
                list_move(&scmd->eh_entry, work_q);
        }
    }
    return scsi_eh_test_devices(&check_list, work_q, done_q, false);
}

static int scsi_eh_bus_reset(scsi_host *shost, list_head *work_q, list_head *done_q)
{
    LIST_HEAD(check_list);
    // max_channel is the highest channel number, not a count, so it is included.
    for (unsigned channel = 0; channel <= shost->max_channel; channel++) {
        if (scsi_host_eh_past_deadline(shost)) {
            list_splice_init(&check_list, work_q);
            return list_empty(work_q);
        }
        scsi_cmnd *chan_scmd = nullptr;
        // Any command on the channel can carry the reset. A channel without failed commands is not
        // disturbed.
        for (auto *scmd : list_entries(work_q, &scsi_cmnd::eh_entry))
            if (channel == scmd->device->channel) {
                chan_scmd = scmd;
                break;
            }
        if (!chan_scmd)
            continue;
        int rtn = scsi_try_bus_reset(chan_scmd);
        if (rtn == SUCCESS || rtn == FAST_IO_FAIL) {
            for (auto *scmd : list_entries_safe(work_q, &scsi_cmnd::eh_entry)) {
                if (channel != scmd->device->channel)
                    continue;
                // After any other answer the channel's commands are not touched and stay on work_q
                // for the host reset.
                if (rtn == SUCCESS)
                    list_move_tail(&scmd->eh_entry, &check_list);
                else
                    scsi_eh_finish_cmd(scmd, done_q);
            }
        }
    }
    return scsi_eh_test_devices(&check_list, work_q, done_q, false);
}

// The widest reset, sent once for the whole host. If it fails, check_list stays empty and the
// result is 0 with the commands still on work_q.
static int scsi_eh_host_reset(scsi_host *shost, list_head *work_q, list_head *done_q)
{
    LIST_HEAD(check_list);
    if (list_empty(work_q))
        return 1;
    scsi_cmnd *scmd = list_entry(work_q->next, &scsi_cmnd::eh_entry);
    int rtn = scsi_try_host_reset(scmd);
    if (rtn == SUCCESS) {
        list_splice_init(work_q, &check_list);
    } else if (rtn == FAST_IO_FAIL) {
        for (auto *c : list_entries_safe(work_q, &scsi_cmnd::eh_entry))
            scsi_eh_finish_cmd(c, done_q);
    }
    return scsi_eh_test_devices(&check_list, work_q, done_q, true);
}

// Takes out of service the devices that no reset revived. scsi_eh_flush_done_q then sees them
// offline and finishes their commands without a retry.
static void scsi_eh_offline_sdevs(list_head *work_q, list_head *done_q)
{
    for (auto *scmd : list_entries_safe(work_q, &scsi_cmnd::eh_entry)) {
        sdev_printk(KERN_INFO, scmd->device, "Device offlined - not ready after error recovery\n");
        mutex_lock(&scmd->device->state_mutex);
        scsi_device_set_state(scmd->device, SDEV_OFFLINE);
        mutex_unlock(&scmd->device->state_mutex);
        scsi_eh_finish_cmd(scmd, done_q);
    }
}

// Each step returns nonzero once the work list is empty, which stops the escalation. The order
// goes from the least disturbance to the most, so devices that work are not reset without need.
void scsi_eh_ready_devs(scsi_host *shost, list_head *work_q, list_head *done_q)
{
    if (!scsi_eh_stu(shost, work_q, done_q))
        if (!scsi_eh_bus_device_reset(shost, work_q, done_q))
            if (!scsi_eh_target_reset(shost, work_q, done_q))
                if (!scsi_eh_bus_reset(shost, work_q, done_q))
                    if (!scsi_eh_host_reset(shost, work_q, done_q))
                        scsi_eh_offline_sdevs(work_q, done_q);
}

// The recovery of a host without transport strategy: sense, start, resets, offline.
static void scsi_unjam_host(scsi_host *shost)
{
    // Both lists are private to this thread, so once the queue has been moved over, the steps work
    // on them without host_lock.
    LIST_HEAD(eh_work_q);
    LIST_HEAD(eh_done_q);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    list_splice_init(&shost->eh_cmd_q, &eh_work_q);
    spin_unlock_irqrestore(shost->host_lock, flags);

    if (!scsi_eh_get_sense(&eh_work_q, &eh_done_q))
        scsi_eh_ready_devs(shost, &eh_work_q, &eh_done_q);

    spin_lock_irqsave(shost->host_lock, flags);
    // Cleared before the done list is flushed, because a command retried there may fail again and
    // must start a deadline of its own.
    if (shost->eh_deadline != -1)
        shost->last_reset = 0;
    spin_unlock_irqrestore(shost->host_lock, flags);
    scsi_eh_flush_done_q(&eh_done_q);
}

static rq_end_io_ret eh_lock_door_done(request *, blk_status_t, io_comp_batch *) { return RQ_END_IO_FREE; }

// A reset unlocked the medium of a device whose door was locked: lock it again, without
// waiting (the request is freed when it ends; it runs once the host leaves recovery).
static void scsi_eh_lock_door(scsi_device *sdev)
{
    request *req = scsi_alloc_request(sdev->request_queue, REQ_OP_DRV_IN, BLK_MQ_REQ_NOWAIT);
    if (IS_ERR(req))
        return;
    scsi_cmnd *scmd = blk_mq_rq_to_scsi_cmd(req);
    // The 1 in byte 4 asks the device to prevent removal of the medium.
    static const u8 prevent[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, 1, 0};
    memcpy(scmd->cmnd, prevent, sizeof prevent);
    scmd->cmd_len = sizeof prevent;
    scmd->allowed = 5;
    req->rq_flags |= RQF_QUIET;
    req->timeout = 10 * HZ;
    req->end_io = eh_lock_door_done;
    blk_execute_rq_nowait(req, true);
}

// Brings the host back to work: relocks doors, leaves recovery, then wakes waiters and restarts
// the queues. The state must change first, since scsi_block_when_processing_errors sleeps until
// the host is out of recovery.
static void scsi_restart_operations(scsi_host *shost)
{
    scsi_device *sdev;
    shost_for_each_device(sdev, shost)
    {
        if (scsi_device_online(sdev) && sdev->was_reset && sdev->locked)
            scsi_eh_lock_door(sdev);
        sdev->was_reset = 0;
    }

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // A host being removed cannot go back to running, so the two removal states are tried in turn;
    // a refusal of all three stops the kernel.
    if (scsi_host_set_state(shost, SHOST_RUNNING))
        if (scsi_host_set_state(shost, SHOST_CANCEL))
            BUG_ON(scsi_host_set_state(shost, SHOST_DEL));
    spin_unlock_irqrestore(shost->host_lock, flags);

    wake_up(&shost->host_wait);
    scsi_run_host_queues(shost);

    // A recovery asked for meanwhile runs again.
    spin_lock_irqsave(shost->host_lock, flags);
    if (shost->host_eh_scheduled)
        if (scsi_host_set_state(shost, SHOST_RECOVERY))
            WARN_ON(scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY));
    spin_unlock_irqrestore(shost->host_lock, flags);
}

// Body of the host's recovery thread, which runs until it is asked to stop. With 4 commands busy
// and 3 failed it sleeps on, as the fourth may still complete or fail; at 4 and 4 it starts.
int scsi_error_handler(void *data)
{
    scsi_host *shost = static_cast<scsi_host *>(data);
    for (;;) {
        // Set before the conditions are tested. A wake-up that arrives between the test and
        // schedule() makes the thread runnable again, so it is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        // Recovery runs only once every command in flight has failed.
        if ((shost->host_failed == 0 && shost->host_eh_scheduled == 0) ||
            shost->host_failed != unsigned(scsi_host_busy(shost))) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        scsi_unjam_host(shost);
        shost->host_failed = 0;
        shost->host_eh_scheduled = 0;
        scsi_restart_operations(shost);
    }
    __set_current_state(TASK_RUNNING);
    // scsi_eh_scmd_add warns when a command fails and no thread is left to take it.
    shost->ehandler = nullptr;
    return 0;
}

// Sleeps while the host is in recovery. False means the device is not online afterwards, so the
// caller should give up.
bool scsi_block_when_processing_errors(scsi_device *sdev)
{
    wait_event(sdev->host->host_wait, !scsi_host_in_recovery(sdev->host));
    return scsi_device_online(sdev);
}

// Extracts the information field of sense data, often the address of the failed block. info_out is
// written only when the result is true.
bool scsi_get_sense_info_fld(const u8 *sense_buffer, int sb_len, u64 *info_out)
{
    // The fixed-format field lies in bytes 3 to 6, so at least 7 bytes are needed.
    if (sb_len < 7)
        return false;
    switch (sense_buffer[0] & 0x7f) {
    case 0x70:
    case 0x71:
        // Bit 7 of byte 0 says whether the field is valid in fixed format, which is why the switch
        // masks it out.
        if (sense_buffer[0] & 0x80) {
            *info_out = get_unaligned_be32(&sense_buffer[3]);
            return true;
        }
        return false;
    case 0x72:
    case 0x73: {
        // Type 0 is the information descriptor. Its length byte 0xa counts the bytes after the
        // first two, 12 in all, with the 8-byte value at offset 4.
        const u8 *ucp = scsi_sense_desc_find(sense_buffer, sb_len, 0);
        // The whole 12-byte descriptor must lie inside the buffer.
        if (ucp && ucp[1] == 0xa && ucp + 12 <= sense_buffer + sb_len) {
            *info_out = get_unaligned_be64(&ucp[4]);
            return true;
        }
        return false;
    }
    default: return false;
    }
}


// ---- the reset ioctl ----

int scsi_ioctl_reset(scsi_device *dev, int *arg)
{
    // Resets a device, target, bus or host at a user's request, outside the recovery thread. It
    // may sleep, and it returns 0 when one of the resets succeeded or none was asked for.
    scsi_host *shost = dev->host;
    int error = 0, val;

    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
        return -EACCES;
    if (copy_from_user(&val, arg, sizeof val))
        return -EFAULT;

    // A request of its own with a command record and the host's private area, never queued.
    auto *rq = static_cast<request *>(kzalloc(sizeof(request) + sizeof(scsi_cmnd) + shost->hostt->cmd_size,
                                              GFP_KERNEL));
    if (!rq)
        return -EIO;
    // The command record lies directly behind the request, which is why one allocation covers the
    // request, the record and the host's private bytes.
    scsi_cmnd *scmd = blk_mq_rq_to_scsi_cmd(rq);
    rq->q = dev->request_queue;
    scmd->device = dev;
    INIT_LIST_HEAD(&scmd->eh_entry);
    scmd->submitter = SUBMITTED_BY_SCSI_RESET_IOCTL;
    scmd->flags |= SCMD_LAST;
    memset(&scmd->sdb, 0, sizeof scmd->sdb);
    scmd->cmd_len = 0;
    scmd->sc_data_direction = DIR_BIDIRECTIONAL;

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // Set for as long as the reset handlers run, and cleared under the same lock before the
    // waiters are woken.
    shost->tmf_in_progress = 1;
    spin_unlock_irqrestore(shost->host_lock, flags);

    int rtn;
    // Bit 0x100 forbids escalation. The value 1 tries device, target, bus and host in turn until
    // one succeeds; 0x101 tries the device reset alone.
    switch (val & ~0x100) {
    case 0: rtn = SUCCESS; break;
    case 1:
        rtn = scsi_try_bus_device_reset(scmd);
        if (rtn == SUCCESS || (val & 0x100))
            break;
        fallthrough;
    case 4:
        rtn = scsi_try_target_reset(scmd);
        if (rtn == SUCCESS || (val & 0x100))
            break;
        fallthrough;
    case 2:
        rtn = scsi_try_bus_reset(scmd);
        if (rtn == SUCCESS || (val & 0x100))
            break;
        fallthrough;
    case 3: rtn = scsi_try_host_reset(scmd); break;
    // An unknown request resets nothing and is reported as -EIO.
    default: rtn = FAILED; break;
    }
    error = rtn == SUCCESS ? 0 : -EIO;

    spin_lock_irqsave(shost->host_lock, flags);
    shost->tmf_in_progress = 0;
    spin_unlock_irqrestore(shost->host_lock, flags);
    // Wakes those who wait for the host to become usable and restarts its queues, after the mark
    // has been cleared so that they see the new value.
    wake_up(&shost->host_wait);
    scsi_run_host_queues(shost);
    kfree(rq);
    return error;
}

} // namespace vorel
