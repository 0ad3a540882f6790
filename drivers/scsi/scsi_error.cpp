// SCSI error handling: the queue's time-out with the asynchronous abort, the disposition of a
// completed command from its host byte, status and sense, unit-attention events, QUEUE FULL
// and ramp-up, the hand-off to the host's error-handler thread, and that thread.
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

namespace vorel {


void scsi_eh_wakeup(scsi_host *shost, unsigned busy)
{
    if (busy == shost->host_failed)
        wake_up_process(shost->ehandler);
}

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

bool scsi_host_eh_past_deadline(scsi_host *shost)
{
    if (!shost->last_reset || shost->eh_deadline == -1)
        return false;
    // The deadline counts from the first failure of this recovery.
    return time_before(shost->last_reset + unsigned(shost->eh_deadline), jiffies);
}

static void scsi_eh_note_start(scsi_host *shost)
{
    if (shost->eh_deadline != -1 && !shost->last_reset)
        shost->last_reset = jiffies;
}

static bool scsi_cmd_retry_allowed(scsi_cmnd *cmd)
{
    if (cmd->allowed == -1)
        return true;
    return ++cmd->retries <= cmd->allowed;
}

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
    scsi_eh_wakeup(shost, busy);
    spin_unlock_irqrestore(shost->host_lock, flags);
}

void scsi_eh_scmd_add(scsi_cmnd *scmd)
{
    scsi_host *shost = scmd->device->host;
    WARN_ON_ONCE(!shost->ehandler);
    WARN_ON_ONCE(!test_bit(SCMD_STATE_INFLIGHT, &scmd->state));

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    if (scsi_host_set_state(shost, SHOST_RECOVERY)) {
        int ret = scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY);
        WARN_ON_ONCE(ret);
    }
    scsi_eh_note_start(shost);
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
    set_host_byte(scmd, DID_TIME_OUT);
    if (scsi_host_eh_past_deadline(shost))
        goto to_recovery;

    spin_lock_irqsave(shost->host_lock, flags);
    list_del_init(&scmd->eh_entry);
    if (list_empty(&shost->eh_abort_list) && list_empty(&shost->eh_cmd_q) && shost->eh_deadline != -1)
        shost->last_reset = 0;
    spin_unlock_irqrestore(shost->host_lock, flags);
    if (!scsi_noretry_cmd(scmd) && scsi_cmd_retry_allowed(scmd) && scsi_eh_should_retry_cmd(scmd))
        scsi_queue_insert(scmd, SCSI_MLQUEUE_EH_RETRY);
    else
        scsi_finish_command(scmd);
    return;

to_recovery:
    spin_lock_irqsave(shost->host_lock, flags);
    list_del_init(&scmd->eh_entry);
    spin_unlock_irqrestore(shost->host_lock, flags);
    scsi_eh_scmd_add(scmd);
}

int scsi_timeout(request *req)
{
    scsi_cmnd *scmd = blk_mq_rq_to_scsi_cmd(req);
    scsi_host *host = scmd->device->host;

    atomic_inc(&scmd->device->iotmo_cnt);
    if (host->eh_deadline != -1 && !host->last_reset)
        host->last_reset = jiffies;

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
    scmd->eh_eflags |= SCSI_EH_ABORT_SCHEDULED;
    queue_delayed_work(host->tmf_work_q, &scmd->abort_work, HZ / 100);
    return BLK_EH_DONE;
}

// ---- sense ----

static void scsi_report_sense(scsi_device *sdev, const scsi_sense_hdr *sshdr)
{
    scsi_device_event evt_type = scsi_device_event(0);
    if (sshdr->sense_key != UNIT_ATTENTION)
        return;
    if (sshdr->asc == 0x3f && sshdr->ascq == 0x03) {
        evt_type = SDEV_EVT_INQUIRY_CHANGE_REPORTED;
        sdev_printk(KERN_WARNING, sdev, "Inquiry data has changed");
    } else if (sshdr->asc == 0x3f && sshdr->ascq == 0x0e) {
        evt_type = SDEV_EVT_LUN_CHANGE_REPORTED;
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
        set_bit(evt_type, &sdev->pending_events);
        schedule_work(&sdev->event_work);
    }
}

static void set_scsi_ml_byte_failfast(scsi_cmnd *scmd, u8 status)
{
    set_scsi_ml_byte(scmd, status);
    request *req = scsi_cmd_to_rq(scmd);
    req->cmd_flags |= REQ_FAILFAST_DEV;
    req->rq_flags |= RQF_QUIET;
}

int scsi_check_sense(scsi_cmnd *scmd)
{
    request *req = scsi_cmd_to_rq(scmd);
    scsi_device *sdev = scmd->device;
    scsi_sense_hdr sshdr;

    if (!scsi_command_normalize_sense(scmd, &sshdr))
        return FAILED; // recovery fetches the sense

    scsi_report_sense(sdev, &sshdr);
    if (sshdr.sense_key == UNIT_ATTENTION) {
        if (sshdr.asc == 0x28)
            atomic_inc(&sdev->ua_new_media_ctr);
        else if (sshdr.asc == 0x29)
            atomic_inc(&sdev->ua_por_ctr);
    }

    if (scsi_sense_is_deferred(&sshdr))
        return NEEDS_RETRY;

    // The caller of TEST UNIT READY wants the sense as it is.
    if (scmd->cmnd[0] == TEST_UNIT_READY && scmd->submitter != SUBMITTED_BY_SCSI_ERROR_HANDLER)
        return SUCCESS;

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
        if (sshdr.asc == 0x2e && sshdr.ascq >= 0x01 && sshdr.ascq <= 0x03) {
            set_scsi_ml_byte_failfast(scmd, SCSIML_STAT_DL_TIMEOUT);
            return SUCCESS;
        }
        if (sshdr.asc == 0x44 && sdev->sdev_bflags & BLIST_RETRY_ITF)
            return ADD_TO_MLQUEUE;
        if (sshdr.asc == 0xc1 && sshdr.ascq == 0x01 && sdev->sdev_bflags & BLIST_RETRY_ASC_C1)
            return ADD_TO_MLQUEUE;
        return NEEDS_RETRY;
    case NOT_READY:
    case UNIT_ATTENTION:
        // A unit attention after a reset the mid layer made is expected once.
        if (sdev->expecting_cc_ua) {
            if (sshdr.asc != 0x28 || sshdr.ascq != 0x00) {
                sdev->expecting_cc_ua = 0;
                return NEEDS_RETRY;
            }
        }
        if (scsi_target_of(sdev)->expecting_lun_change && sshdr.asc == 0x3f && sshdr.ascq == 0x0e)
            return NEEDS_RETRY;
        if (sshdr.asc == 0x04 && (sshdr.ascq == 0x01 || sshdr.ascq == 0x0a))
            return NEEDS_RETRY;
        if (sdev->allow_restart && sshdr.asc == 0x04 && sshdr.ascq == 0x02)
            return FAILED;
        return SUCCESS;
    case DATA_PROTECT:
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
        if (sshdr.asc == 0x11 || sshdr.asc == 0x13 || sshdr.asc == 0x14) {
            set_scsi_ml_byte(scmd, SCSIML_STAT_MED_ERROR);
            return SUCCESS;
        }
        return NEEDS_RETRY;
    case HARDWARE_ERROR:
        if (sdev->retry_hwerror)
            return ADD_TO_MLQUEUE;
        set_scsi_ml_byte(scmd, SCSIML_STAT_TGT_FAILURE);
        fallthrough;
    case ILLEGAL_REQUEST:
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

void scsi_handle_queue_ramp_up(scsi_device *sdev)
{
    const scsi_host_template *sht = sdev->host->hostt;
    if (!sdev->budget_map.map || !sht->track_queue_depth || sdev->queue_depth >= sdev->max_queue_depth)
        return;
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

int scsi_decide_disposition(scsi_cmnd *scmd)
{
    if (!scsi_device_online(scmd->device))
        return SUCCESS;

    int rtn;
    switch (host_byte(scmd->result)) {
    case DID_PASSTHROUGH:
        set_host_byte(scmd, DID_OK);
        return SUCCESS;
    case DID_OK: break;
    case DID_ABORT:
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
        if (scmd->cmnd[0] == REPORT_LUNS)
            scsi_target_of(scmd->device)->expecting_lun_change = 0;
        scsi_handle_queue_ramp_up(scmd->device);
        scsi_sense_hdr sshdr;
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

static void scsi_eh_flush_done_q(list_head *done_q)
{
    while (!list_empty(done_q)) {
        scsi_cmnd *scmd = list_entry(done_q->next, &scsi_cmnd::eh_entry);
        list_del_init(&scmd->eh_entry);
        if (scsi_device_online(scmd->device) && !scsi_noretry_cmd(scmd) && scsi_cmd_retry_allowed(scmd) &&
            scsi_eh_should_retry_cmd(scmd)) {
            scsi_queue_insert(scmd, SCSI_MLQUEUE_EH_RETRY);
            blk_mq_kick_requeue_list(scmd->device->request_queue);
        } else {
            if (!scmd->result && !(scmd->flags & SCMD_FORCE_EH_SUCCESS))
                scmd->result |= DID_TIME_OUT << 16;
            scsi_finish_command(scmd);
        }
    }
}

// The recovery of a host without transport strategy.  The escalation stages that need the
// recovery commands and the reset handlers are not built in this system yet: every failed
// command's device is taken offline, as it is at the end of the escalation.
static void scsi_unjam_host(scsi_host *shost)
{
    LIST_HEAD(eh_work_q);
    LIST_HEAD(eh_done_q);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    list_splice_init(&shost->eh_cmd_q, &eh_work_q);
    spin_unlock_irqrestore(shost->host_lock, flags);

    while (!list_empty(&eh_work_q)) {
        scsi_cmnd *scmd = list_entry(eh_work_q.next, &scsi_cmnd::eh_entry);
        sdev_printk(KERN_INFO, scmd->device, "Device offlined - not ready after error recovery\n");
        mutex_lock(&scmd->device->state_mutex);
        scsi_device_set_state(scmd->device, SDEV_OFFLINE);
        mutex_unlock(&scmd->device->state_mutex);
        list_move_tail(&scmd->eh_entry, &eh_done_q);
    }

    spin_lock_irqsave(shost->host_lock, flags);
    if (shost->eh_deadline != -1)
        shost->last_reset = 0;
    spin_unlock_irqrestore(shost->host_lock, flags);
    scsi_eh_flush_done_q(&eh_done_q);
}

static void scsi_restart_operations(scsi_host *shost)
{
    scsi_device *sdev;
    shost_for_each_device(sdev, shost) sdev->was_reset = 0;

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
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

int scsi_error_handler(void *data)
{
    scsi_host *shost = static_cast<scsi_host *>(data);
    for (;;) {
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
    shost->ehandler = nullptr;
    return 0;
}

bool scsi_block_when_processing_errors(scsi_device *sdev)
{
    wait_event(sdev->host->host_wait, !scsi_host_in_recovery(sdev->host));
    return scsi_device_online(sdev);
}

bool scsi_get_sense_info_fld(const u8 *sense_buffer, int sb_len, u64 *info_out)
{
    if (sb_len < 7)
        return false;
    switch (sense_buffer[0] & 0x7f) {
    case 0x70:
    case 0x71:
        if (sense_buffer[0] & 0x80) {
            *info_out = get_unaligned_be32(&sense_buffer[3]);
            return true;
        }
        return false;
    case 0x72:
    case 0x73: {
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

} // namespace vorel
