// Finding logical units: device construction with its queue and budget, the INQUIRY probe
// with its length rules, configuring a device from its INQUIRY data, adding one LUN, the
// pseudo device for reserved commands, rescans and the removal of a host's devices.
#include <vorel/async.h>
#include <vorel/completion.h>
#include <vorel/delay.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/module.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/transport_class.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

namespace vorel {

// Turns host, channel, id and LUN numbers into configured SCSI devices. The scan entry points
// narrow down to scsi_probe_and_add_lun, which finds or allocates a device, sends INQUIRY and
// configures it from the answer, or removes it again. A host's scan_mutex keeps its scans apart,
// and a synchronous scan first waits for the asynchronous scans already queued. An asynchronous
// scan creates its devices hidden; scsi_finish_async_scan publishes them in the order in which the
// scans began. The mode string is read anew at each request, so a change takes effect at the next
// one.
constexpr size_t SCSI_SCAN_PARAM_LEN = 7;
// Seven bytes hold "manual", the longest mode tested here, with its closing zero.
static constinit char scsi_scan_type[SCSI_SCAN_PARAM_LEN] = "sync";
static constinit kparam_string scsi_scan_kps = {SCSI_SCAN_PARAM_LEN, scsi_scan_type};
module_param_cb("scsi_mod.", scan, &param_ops_string, &scsi_scan_kps, 0644);

// Bounds only the one-by-one scan in __scsi_scan_target; LUNs listed by REPORT LUNS are held to
// the host's max_lun instead.
static unsigned long long max_scsi_luns = 512;
module_param_named("scsi_mod.", max_luns, max_scsi_luns, ullong, 0644);

// In seconds; scsi_probe_lun adds half a second, so 20 becomes 20500 ms.
static unsigned scsi_inq_timeout = 20;
module_param_named("scsi_mod.", inq_timeout, scsi_inq_timeout, uint, 0644);

// TARGET_PRESENT means the target answered but has no logical unit at this LUN, so other LUNs are
// still worth trying. After NO_RESPONSE the walk over a reported LUN list stops.
enum { SCSI_SCAN_NO_RESPONSE = 0, SCSI_SCAN_TARGET_PRESENT = 1, SCSI_SCAN_LUN_PRESENT = 2 };


// Stands in for vendor, model and revision until INQUIRY data arrives. Its 16 characters cover the
// widest of them, the model, so code that reads by fixed width stays inside the string.
static const char scsi_null_device_strs[] = "nullnullnullnull";

// Compares just the first four characters, so a longer string that starts with "none" matches too.
static bool scan_is_none() { return strncmp(scsi_scan_type, "none", 4) == 0; }
static bool scan_is_manual() { return strncmp(scsi_scan_type, "manual", 6) == 0; }

// One asynchronous host scan, or a waiter of scsi_complete_async_scans (no host), in the
// order the scans began; each is signalled when every earlier one has finished.
struct async_scan_data {
    list_head list;
    scsi_host *shost;
    completion prev_finished;
};

// The first record is the one whose turn it is. Each owner unlinks its record and then signals the
// new first one, under async_scan_lock.
static LIST_HEAD(scanning_hosts);
static DEFINE_SPINLOCK(async_scan_lock);

// Signals the record now first in the list, if any (called with async_scan_lock held).
static void scsi_signal_first_scan()
{
    auto *next = list_first_entry_or_null(&scanning_hosts, &async_scan_data::list);
    if (next)
        complete(&next->prev_finished);
}

// Waits by queueing a record of its own behind the scans now running. Scans that begin later queue
// behind this record, so the wait does not grow with them.
int scsi_complete_async_scans()
{
    async_scan_data *data;
    for (;;) {
        spin_lock(&async_scan_lock);
        bool empty = list_empty(&scanning_hosts);
        spin_unlock(&async_scan_lock);
        if (empty)
            return 0;
        // The allocation may sleep, so it is made without the spinlock. If it fails, the loop
        // sleeps a millisecond and looks again, since the scans may have ended meanwhile.
        data = static_cast<async_scan_data *>(kmalloc(sizeof(*data), GFP_KERNEL));
        if (data)
            break;
        msleep(1);
    }
    data->shost = nullptr;
    init_completion(&data->prev_finished);
    spin_lock(&async_scan_lock);
    // The list may have emptied during the allocation. A record queued then would have no
    // predecessor to signal it, and the wait would not end.
    if (list_empty(&scanning_hosts)) {
        spin_unlock(&async_scan_lock);
        kfree(data);
        return 0;
    }
    list_add_tail(&data->list, &scanning_hosts);
    spin_unlock(&async_scan_lock);

    printk(KERN_INFO "scsi: waiting for bus probes to complete ...\n");
    wait_for_completion(&data->prev_finished);

    spin_lock(&async_scan_lock);
    list_del(&data->list);
    // Passes the turn on; without this, scans queued behind the waiter would stay blocked.
    scsi_signal_first_scan();
    spin_unlock(&async_scan_lock);
    kfree(data);
    return 0;
}

void scsi_enable_async_suspend(device *dev)
{
    if (strncmp(scsi_scan_type, "async", 5) == 0)
        device_enable_async_suspend(dev);
}

// Blanks everything from the first zero byte on, and any character outside 0x20 to 0x7e. The five
// bytes "AB", zero, "CD" become "AB" and three spaces. The width stays the same and no closing
// zero is written.
static void scsi_sanitize_inquiry_string(u8 *s, int len)
{
    bool terminated = false;
    for (; len > 0; --len, ++s) {
        if (*s == 0)
            terminated = true;
        if (terminated || *s < 0x20 || *s > 0x7e)
            *s = ' ';
    }
}

// Builds or replaces the map that limits how many commands the device may have outstanding. An
// error is returned only when there was no earlier map to fall back on.
int scsi_realloc_sdev_budget_map(scsi_device *sdev, unsigned depth)
{
    request_queue *q = sdev->request_queue;
    unsigned max = unsigned(scsi_device_max_queue_depth(sdev));
    if (depth > max)
        depth = max;
    // The loop shrinks the word until at least four words are in use: depth 32 goes from shift 5
    // to 3, which is four words of 8 bits, and depth 4 ends at shift 0. Depths below 4 skip the
    // loop, which could not end for them at a valid shift.
    int new_shift = 5;
    // Fewer bits per word for small depths spread the budget over several words.
    if (depth >= 4)
        while ((4u << new_shift) > depth)
            new_shift--;
    // The map is allocated for the maximum depth, not the present one, so the same word size needs
    // no new map.
    if (sdev->budget_map.map && new_shift == int(sdev->budget_map.shift))
        return 0;

    bool need_free = false;
    sbitmap sb_backup = {};
    // Freezing drains the queue, so no command holds a bit of the old map while it is exchanged.
    if (sdev->budget_map.map) {
        blk_mq_freeze_queue_nomemsave(q);
        sb_backup = sdev->budget_map;
        need_free = true;
    }
    // GFP_NOIO because the queue may be frozen: an allocation that started I/O could wait on this
    // very queue. The map gets room for max and is then narrowed to depth, which can grow later
    // without another allocation.
    int ret = sbitmap_init_node(&sdev->budget_map, max, new_shift, GFP_NOIO, -1, false, true);
    if (!ret)
        sbitmap_resize(&sdev->budget_map, depth);
    // If the new map could not be had, the old one is put back and the call counts as a success,
    // since the device goes on working with it.
    if (need_free) {
        if (ret)
            sdev->budget_map = sb_backup;
        else
            sbitmap_free(&sb_backup);
        ret = 0;
        blk_mq_unfreeze_queue_nomemrestore(q);
    }
    return ret;
}

// Returns a device in state SDEV_CREATED with its queue and, unless it is the pseudo device, its
// budget map and the driver's sdev_init done. Returns null on failure. No INQUIRY has been sent
// yet, so type and strings are still placeholders.
scsi_device *scsi_alloc_sdev(scsi_target *starget, u64 lun, void *hostdata)
{
    scsi_host *shost = dev_to_shost(starget->dev.parent);
    auto *sdev = static_cast<scsi_device *>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
    if (!sdev)
        goto out;

    sdev->vendor = scsi_null_device_strs;
    sdev->model = scsi_null_device_strs;
    sdev->rev = scsi_null_device_strs;
    sdev->host = shost;
    sdev->queue_ramp_up_period = msecs_to_jiffies(120000);
    sdev->id = starget->id;
    sdev->lun = lun;
    sdev->channel = starget->channel;
    mutex_init(&sdev->state_mutex);
    mutex_init(&sdev->inquiry_mutex);
    sdev->sdev_state = SDEV_CREATED;
    INIT_LIST_HEAD(&sdev->siblings);
    INIT_LIST_HEAD(&sdev->same_target_siblings);
    INIT_LIST_HEAD(&sdev->starved_entry);
    INIT_LIST_HEAD(&sdev->event_list);
    INIT_WORK(&sdev->event_work, scsi_evt_thread);
    INIT_WORK(&sdev->requeue_work, scsi_requeue_run_queue);
    // The device holds a reference to its target for as long as the target is its parent.
    sdev->sdev_gendev.parent = get_device(&starget->dev);
    sdev->sdev_target = starget;
    sdev->hostdata = hostdata;
    sdev->max_device_blocked = 3;
    sdev->type = 0xff;
    // Stays set until scsi_add_lun has seen the device's flags and clears it.
    sdev->borken = 1;
    sdev->sg_reserved_size = 0x7fffffff;

    {
        queue_limits lim;
        scsi_init_limits(shost, &lim);
        request_queue *q = blk_mq_alloc_queue(&sdev->host->tag_set, &lim, sdev);
        // The device is not yet initialized for sysfs at this point, so it is undone by hand: drop
        // the target's reference, then free the memory.
        if (IS_ERR(q)) {
            put_device(&starget->dev);
            kfree(sdev);
            goto out;
        }
        refcount_inc(&shost->tagset_refcnt);
        sdev->request_queue = q;
    }
    scsi_sysfs_device_initialize(sdev);

    // The pseudo device gets no budget map, and the driver's sdev_init is not called for it.
    if (scsi_device_is_pseudo_dev(sdev))
        return sdev;

    {
        // A host that gives no positive cmd_per_lun gets a depth of 1.
        unsigned depth = shost->cmd_per_lun > 0 ? unsigned(shost->cmd_per_lun) : 1;
        if (scsi_realloc_sdev_budget_map(sdev, depth)) {
            put_device(&starget->dev);
            __scsi_remove_device(sdev);
            goto out;
        }
        scsi_change_queue_depth(sdev, int(depth));
    }

    if (shost->hostt->sdev_init) {
        int ret = shost->hostt->sdev_init(sdev);
        if (ret) {
            __scsi_remove_device(sdev);
            // With -ENXIO the driver says that nothing is there, which is normal in a scan and not
            // logged; any other error ends in the failure message.
            if (ret == -ENXIO)
                return nullptr;
            goto out;
        }
    }
    return sdev;

out:
    printk(KERN_ERR "%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
           "scsi_alloc_sdev");
    return nullptr;
}

// Sends INQUIRY and keeps the lengths the device's answer allows; 0 or -EIO.
static int scsi_probe_lun(scsi_device *sdev, u8 *inq_result, int result_len, u64 *bflags)
{
    // A device with a known INQUIRY length is asked for that length, a new one for the standard 36
    // bytes.
    int first_inquiry_len = sdev->inquiry_len ? sdev->inquiry_len : 36;
    int try_inquiry_len = first_inquiry_len;
    int response_len = 0;
    // Pass 1 asks for the first length, pass 2 for a longer one the answer allows, and pass 3
    // returns to the first length when pass 2 failed.
    int pass = 1;
    int result = 0;
    // Lists what is worth another try: unit attentions with ASC 0x28 or 0x29, which devices raise
    // after a change or a reset, and timeouts. The empty entry ends the table.
    scsi_failure failure_defs[] = {
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x28, 0, 0, 0},
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 0, 0, 0},
        {DID_TIME_OUT << 16, 0, 0, 0, 1, 0},
        {},
    };
    scsi_failures failures = {3, 0, failure_defs};
    *bflags = 0;

next_pass:
    {
        u8 scsi_cmd[6] = {INQUIRY, 0, 0, 0, u8(try_inquiry_len), 0};
        // The table is shared by the passes, so the counts are reset to give each pass its full
        // retries.
        scsi_failures_reset_retries(&failures);
        // Goes round again only when the command succeeded but transferred nothing; an error or
        // any data leaves the loop.
        for (int count = 0; count < 3; ++count) {
            // Cleared before each attempt, so bytes from an earlier one are not taken for this
            // answer.
            memset(inq_result, 0, size_t(try_inquiry_len));
            int resid = 0;
            scsi_exec_args exec_args = {};
            exec_args.resid = &resid;
            exec_args.failures = &failures;
            result = scsi_execute_cmd(sdev, scsi_cmd, REQ_OP_DRV_IN, inq_result, unsigned(try_inquiry_len),
                                      int(msecs_to_jiffies(scsi_inq_timeout * 1000 + 500)), 3, &exec_args);
            // A device that moved nothing is asked again.
            if (result == 0 && resid == try_inquiry_len)
                continue;
            break;
        }
    }
    if (result == 0) {
        // Cleaned before the flags are looked up, because the lookup takes the vendor and model
        // strings.
        scsi_sanitize_inquiry_string(&inq_result[8], 8);
        scsi_sanitize_inquiry_string(&inq_result[16], 16);
        scsi_sanitize_inquiry_string(&inq_result[32], 4);
        // Byte 4 counts the bytes after the first five: 31 means 36 in all. A value of 251 would
        // give 256, more than the one-byte length in the command can ask for, so the first length
        // is used.
        response_len = inq_result[4] + 5;
        if (response_len > 255)
            response_len = first_inquiry_len;
        *bflags = scsi_get_device_flags(sdev, &inq_result[8], &inq_result[16]);
        if (pass == 1) {
            // The 36-byte flag wins. Next, a length already set on the device holds if the answer
            // claims more and its version is below 6. Otherwise the full claimed length is used.
            int next_inquiry_len;
            if (*bflags & BLIST_INQUIRY_36)
                next_inquiry_len = 36;
            else if (sdev->inquiry_len && sdev->inquiry_len < response_len && (inq_result[2] & 0x7) < 6)
                next_inquiry_len = sdev->inquiry_len;
            else
                next_inquiry_len = response_len;
            if (next_inquiry_len > result_len)
                next_inquiry_len = result_len;
            // A second command is sent only if it can bring more: a claim of 96 after a first try
            // of 36 leads to pass 2 with 96, a claim of 36 does not.
            if (next_inquiry_len > try_inquiry_len) {
                try_inquiry_len = next_inquiry_len;
                pass = 2;
                goto next_pass;
            }
        }
    } else if (pass == 2) {
        sdev_printk(KERN_INFO, sdev, "scsi scan: %d byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device\n",
                    try_inquiry_len);
        // Pass 2 cleared the buffer, so the short answer from pass 1 is gone and has to be fetched
        // again. If pass 3 fails as well, the probe ends with -EIO.
        try_inquiry_len = first_inquiry_len;
        pass = 3;
        goto next_pass;
    }
    if (result)
        return -EIO;

    // The smaller of what was asked for and what the device claims. Neither exceeds 255, so it
    // fits the byte.
    sdev->inquiry_len = u8(try_inquiry_len < response_len ? try_inquiry_len : response_len);
    // The vendor, model and revision fields end at byte 35, so 36 is the least the rest of the
    // code works with. short_inquiry limits the message to one per host.
    if (sdev->inquiry_len < 36) {
        if (!sdev->host->short_inquiry) {
            shost_printk(KERN_INFO, sdev->host, "scsi scan: INQUIRY result too short (%d), using 36\n",
                         sdev->inquiry_len);
            sdev->host->short_inquiry = 1;
        }
        sdev->inquiry_len = 36;
    }

    sdev->scsi_level = inq_result[2] & 0x0f;
    // Versions from 2 up are stored one higher, which frees the value 2 for CCS: version 1 with
    // response format 1 becomes 2, plain version 1 stays 1, version 5 becomes 6. Later comparisons
    // use these stored values.
    if (sdev->scsi_level >= 2 || (sdev->scsi_level == 1 && (inq_result[3] & 0x0f) == 1))
        sdev->scsi_level++;
    // The target keeps a copy, which scsi_report_lun_scan and __scsi_scan_target use to choose how
    // to look for further LUNs.
    scsi_target_of(sdev)->scsi_level = sdev->scsi_level;
    sdev->lun_in_cdb = 0;
    // Stored levels 1 to 3 are versions up to SCSI-2, whose commands carry the LUN in the CDB,
    // unless the host rules that out.
    if (sdev->scsi_level >= 1 && sdev->scsi_level <= 3 && !sdev->host->no_scsi2_lun_in_cdb)
        sdev->lun_in_cdb = 1;
    return 0;
}

// Fills the device from its INQUIRY data and the flags, puts it in a working state, lets the
// driver configure it and, in a synchronous scan, makes it visible. On failure it returns
// NO_RESPONSE without removing the device; scsi_probe_and_add_lun does that.
static int scsi_add_lun(scsi_device *sdev, u8 *inq_result, u64 *bflags, bool async)
{
    size_t len = sdev->inquiry_len > 36 ? sdev->inquiry_len : 36;
    // The device needs its own copy because the caller frees inq_result. The vendor, model and rev
    // pointers set next point into it, so it must live as long as they are used.
    sdev->inquiry = static_cast<u8 *>(kmemdup(inq_result, len, GFP_KERNEL));
    if (!sdev->inquiry)
        return SCSI_SCAN_NO_RESPONSE;
    sdev->vendor = reinterpret_cast<char *>(sdev->inquiry + 8);
    sdev->model = reinterpret_cast<char *>(sdev->inquiry + 16);
    sdev->rev = reinterpret_cast<char *>(sdev->inquiry + 32);

    if (strncmp(sdev->vendor, "ATA     ", 8) == 0) {
        sdev->is_ata = 1;
        sdev->allow_restart = 1;
    }
    if (*bflags & BLIST_ISROM) {
        sdev->type = TYPE_ROM;
        sdev->removable = 1;
    } else {
        sdev->type = inq_result[0] & 0x1f;
        sdev->removable = (inq_result[1] & 0x80) >> 7;
        // A LUN with 0xc1 in its second lowest byte, such as 0xc101, is a well-known logical unit,
        // so another reported type is overridden.
        if (((sdev->lun >> 8) & 0xff) == 0xc1 && sdev->type != TYPE_WLUN) {
            u8 lun8[8];
            for (int i = 0; i < 8; i++)
                lun8[i] = u8(sdev->lun >> (56 - 8 * i));
            sdev_printk(KERN_WARNING, sdev, "%s: correcting incorrect peripheral device type 0x%x for W-LUN 0x%8phN\n",
                        "scsi_add_lun", sdev->type, lun8);
            sdev->type = TYPE_WLUN;
        }
    }
    if (sdev->type == TYPE_RBC || (sdev->type == TYPE_ROM && !(*bflags & BLIST_REPORTLUN2)))
        *bflags |= BLIST_NOREPORTLUN;

    sdev->inq_periph_qual = (inq_result[0] >> 5) & 7;
    // Only a first value: BLIST_NOT_LOCKABLE below and BLIST_KEY in the caller can still clear it.
    sdev->lockable = sdev->removable;
    sdev->soft_reset = (inq_result[7] & 1) && ((inq_result[3] & 7) == 2);
    // Byte 56 counts only when the INQUIRY data reaches that far.
    if (sdev->scsi_level >= 4 || (sdev->inquiry_len > 56 && inq_result[56] & 0x04))
        sdev->ppr = 1;
    if (inq_result[7] & 0x60)
        sdev->wdtr = 1;
    if (inq_result[7] & 0x10)
        sdev->sdtr = 1;

    // The precisions are needed because the three strings lie side by side in the INQUIRY data
    // with no zero bytes between them.
    sdev_printk(KERN_NOTICE, sdev, "%s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n", scsi_device_type(sdev->type),
                sdev->vendor, sdev->model, sdev->rev, sdev->inq_periph_qual, inq_result[2] & 0x07,
                (inq_result[3] & 0x0f) == 1 ? " CCS" : "");

    // Stored level 3 is version 2, the first for which the command queueing bit in byte 7 is
    // honoured here.
    if (sdev->scsi_level >= 3 && (inq_result[7] & 2) && !(*bflags & BLIST_NOTQ)) {
        sdev->tagged_supported = 1;
        sdev->simple_tags = 1;
    }
    if (!(*bflags & BLIST_BORKEN))
        sdev->borken = 0;
    if (*bflags & BLIST_NO_ULD_ATTACH)
        sdev->no_uld_attach = 1;
    if (*bflags & BLIST_SELECT_NO_ATN)
        sdev->select_no_atn = 1;
    if (*bflags & BLIST_NOSTARTONADD)
        sdev->no_start_on_add = 1;
    if (*bflags & BLIST_SINGLELUN)
        scsi_target_of(sdev)->single_lun = 1;
    sdev->use_10_for_rw = 1;
    if (*bflags & BLIST_NO_RSOC)
        sdev->no_report_opcodes = 1;

    // The state changes under state_mutex. When RUNNING is refused, BLOCK is tried, which suits a
    // device that was blocked while still being created. If both fail, the scan gives this device
    // up.
    mutex_lock(&sdev->state_mutex);
    int ret = scsi_device_set_state(sdev, SDEV_RUNNING);
    if (ret)
        ret = scsi_device_set_state(sdev, SDEV_BLOCK);
    mutex_unlock(&sdev->state_mutex);
    if (ret) {
        sdev_printk(KERN_ERR, sdev, "in wrong state %s to complete scan\n", scsi_device_state_name(sdev->sdev_state));
        return SCSI_SCAN_NO_RESPONSE;
    }

    if (*bflags & BLIST_NOT_LOCKABLE)
        sdev->lockable = 0;
    if (*bflags & BLIST_RETRY_HWERROR)
        sdev->retry_hwerror = 1;
    if (*bflags & BLIST_NO_DIF)
        sdev->no_dif = 1;
    if (*bflags & BLIST_UNMAP_LIMIT_WS)
        sdev->unmap_limit_for_ws = 1;
    if (*bflags & BLIST_IGN_MEDIA_CHANGE)
        sdev->ignore_media_change = 1;
    sdev->eh_timeout = 10 * HZ;
    if (*bflags & BLIST_TRY_VPD_PAGES)
        sdev->try_vpd_pages = 1;
    else if (*bflags & BLIST_SKIP_VPD_PAGES)
        sdev->skip_vpd_pages = 1;
    if (*bflags & BLIST_NO_VPD_SIZE)
        sdev->no_vpd_size = 1;

    transport_configure_device(&sdev->sdev_gendev);
    sdev->sdev_bflags = *bflags;

    if (scsi_device_is_pseudo_dev(sdev))
        return SCSI_SCAN_LUN_PRESENT;

    {
        // An update once started has to end in a commit or a cancel, or the queue's limits stay
        // locked; the driver's error path cancels for that reason.
        queue_limits lim = queue_limits_start_update(sdev->request_queue);
        if (*bflags & BLIST_MAX_512)
            lim.max_hw_sectors = 512;
        else if (*bflags & BLIST_MAX_1024)
            lim.max_hw_sectors = 1024;
        // Called after the flags have set their sector limits, so the driver sees them in lim and
        // has the last word.
        if (sdev->host->hostt->sdev_configure) {
            ret = sdev->host->hostt->sdev_configure(sdev, &lim);
            if (ret) {
                queue_limits_cancel_update(sdev->request_queue);
                // The driver uses -ENXIO to decline a device quietly; other errors are logged.
                if (ret != -ENXIO)
                    sdev_printk(KERN_ERR, sdev, "failed to configure device\n");
                return SCSI_SCAN_NO_RESPONSE;
            }
        }
        ret = queue_limits_commit_update(sdev->request_queue, &lim);
        if (ret) {
            sdev_printk(KERN_ERR, sdev, "failed to apply queue limits.\n");
            return SCSI_SCAN_NO_RESPONSE;
        }
    }
    // The driver may have changed the queue depth in sdev_configure, so the budget map is fitted
    // to it.
    if (sdev->host->hostt->sdev_configure)
        scsi_realloc_sdev_budget_map(sdev, sdev->queue_depth);

    if (sdev->scsi_level >= 4)
        scsi_attach_vpd(sdev);
    scsi_cdl_check(sdev);

    // Taken after configuration, so it records the depth the driver settled on.
    sdev->max_queue_depth = sdev->queue_depth;
    WARN_ON_ONCE(sdev->max_queue_depth > sdev->budget_map.depth);

    // In an asynchronous scan the device stays hidden here, and scsi_finish_async_scan adds it to
    // sysfs when its turn comes.
    if (!async && scsi_sysfs_add_sdev(sdev) != 0)
        return SCSI_SCAN_NO_RESPONSE;
    return SCSI_SCAN_LUN_PRESENT;
}

// Handles one LUN from lookup to finished device. With sdevp set, a device found present is
// returned with a reference that the caller must drop. Flags are passed out through bflagsp once
// INQUIRY has succeeded, even if the LUN turns out to be empty.
static int scsi_probe_and_add_lun(scsi_target *starget, u64 lun, u64 *bflagsp, scsi_device **sdevp, int rescan,
                                  void *hostdata)
{
    scsi_host *shost = dev_to_shost(starget->dev.parent);
    u64 bflags = 0;
    int res = SCSI_SCAN_NO_RESPONSE;
    u8 *result = nullptr;

    scsi_device *sdev = scsi_device_lookup_by_target(starget, lun);
    if (sdev) {
        // A known device is reported as it is, without a new INQUIRY. The exception is an initial
        // scan that meets a device still in a created state, such as LUN 0 allocated by
        // scsi_report_lun_scan to carry its command; that one is probed now.
        if (rescan != SCSI_SCAN_INITIAL || (sdev->sdev_state != SDEV_CREATED && sdev->sdev_state != SDEV_CREATED_BLOCK)) {
            if (sdevp)
                *sdevp = sdev;
            else
                scsi_device_put(sdev);
            if (bflagsp)
                *bflagsp = scsi_get_device_flags(sdev, reinterpret_cast<const u8 *>(sdev->vendor),
                                                 reinterpret_cast<const u8 *>(sdev->model));
            return SCSI_SCAN_LUN_PRESENT;
        }
        scsi_device_put(sdev);
    } else {
        sdev = scsi_alloc_sdev(starget, lun, hostdata);
    }
    if (!sdev)
        return SCSI_SCAN_NO_RESPONSE;

    // The pseudo device is not backed by a logical unit, so no INQUIRY is sent.
    if (scsi_device_is_pseudo_dev(sdev)) {
        if (bflagsp)
            *bflagsp = BLIST_NOLUN;
        return SCSI_SCAN_LUN_PRESENT;
    }

    // The INQUIRY length is one byte, so 256 bytes hold any answer.
    result = static_cast<u8 *>(kmalloc(256, GFP_KERNEL));
    if (!result)
        goto out_free_sdev;
    if (scsi_probe_lun(sdev, result, 256, &bflags))
        goto out_free_result;
    if (bflagsp)
        *bflagsp = bflags;

    // The target answered, but there is no logical unit here.
    if (((result[0] >> 5) == 3) ||
        (((result[0] >> 5) == 1 || starget->pdt_1f_for_no_lun) && (result[0] & 0x1f) == 0x1f &&
         ((lun >> 8) & 0xff) != 0xc1)) {
        // A first byte of 0x7f has qualifier 3 and means no unit. 0x3f has qualifier 1 with type
        // 0x1f and means the same, except on a well-known LUN. The device is removed below, but
        // the target counts as present.
        res = SCSI_SCAN_TARGET_PRESENT;
        goto out_free_result;
    }

    res = scsi_add_lun(sdev, result, &bflags, shost->async_scan);
    // The MODE SENSE is sent for its effect on the drive; its data and result are not used, and
    // the INQUIRY buffer serves as scratch space.
    if (res == SCSI_SCAN_LUN_PRESENT && (bflags & BLIST_KEY)) {
        sdev->lockable = 0;
        sdev_printk(KERN_NOTICE, sdev, "unlocking floptical drive\n");
        static const u8 cmd[6] = {MODE_SENSE, 0, 0x2e, 0, 0x2a, 0};
        scsi_execute_cmd(sdev, cmd, REQ_OP_DRV_IN, result, 0x2a, 2 * HZ, 3, nullptr);
    }

out_free_result:
    kfree(result);
// Every path after the allocation ends here, where res decides: a present device is kept and, if
// asked for, referenced; with any other result it is removed.
out_free_sdev:
    if (res == SCSI_SCAN_LUN_PRESENT) {
        if (sdevp) {
            // If no reference can be taken, the device is removed and reported as not found, so
            // the caller does not get a pointer it does not hold.
            if (scsi_device_get(sdev) == 0) {
                *sdevp = sdev;
            } else {
                __scsi_remove_device(sdev);
                res = SCSI_SCAN_NO_RESPONSE;
            }
        }
    } else {
        __scsi_remove_device(sdev);
    }
    return res;
}

// Returns a device with a reference the caller must drop, or an error pointer. sdev starts as
// -ENODEV, which is the answer when the host may not be scanned or the probe finds nothing.
scsi_device *__scsi_add_device(scsi_host *shost, unsigned channel, unsigned id, u64 lun, void *hostdata)
{
    scsi_device *sdev = ERR_PTR<scsi_device>(-ENODEV);
    if (scan_is_none())
        return ERR_PTR<scsi_device>(-ENODEV);
    scsi_target *starget = scsi_alloc_target(&shost->shost_gendev, int(channel), id);
    if (!starget)
        return ERR_PTR<scsi_device>(-ENOMEM);

    mutex_lock(&shost->scan_mutex);
    // Skipped while this host itself scans asynchronously: scsi_finish_async_scan needs the
    // scan_mutex held here, so waiting for it would deadlock.
    if (!shost->async_scan)
        scsi_complete_async_scans();
    if (scsi_host_scan_allowed(shost))
        scsi_probe_and_add_lun(starget, lun, nullptr, &sdev, SCSI_SCAN_RESCAN, hostdata);
    mutex_unlock(&shost->scan_mutex);
    // Lets the target go if the probe left no device on it; the put then drops the reference from
    // scsi_alloc_target.
    scsi_target_reap(starget);
    put_device(&starget->dev);
    return sdev;
}

int scsi_add_device(scsi_host *host, unsigned channel, unsigned target, u64 lun)
{
    scsi_device *sdev = __scsi_add_device(host, channel, target, lun, nullptr);
    if (IS_ERR(sdev))
        return int(PTR_ERR(sdev));
    // The caller wants only the status, so the reference from __scsi_add_device is given back.
    scsi_device_put(sdev);
    return 0;
}

// The LUNs a target lists in REPORT LUNS, probed in list order: 0 when done, 1 when the
// caller must scan the LUNs one by one.
static int scsi_report_lun_scan(scsi_target *starget, u64 bflags, int rescan)
{
    scsi_host *shost = dev_to_shost(starget->dev.parent);
    int ret = 0;
    u8 *lun_data = nullptr;
    unsigned length;

    // The tests before the command choose between two answers: 1 sends the caller on to the
    // one-by-one scan, while 0 ends the search with what LUN 0 gave.
    if (bflags & BLIST_NOREPORTLUN)
        return 1;
    // SCSI-1 and CCS devices know no REPORT LUNS; SCSI-2 ones (and those that name no level)
    // only when listed for it and behind a host with more than 8 LUNs.
    if (starget->scsi_level == SCSI_1 || starget->scsi_level == SCSI_1_CCS)
        return 1;
    if ((starget->scsi_level == SCSI_UNKNOWN || starget->scsi_level == SCSI_2) &&
        (!(bflags & BLIST_REPORTLUN2) || shost->max_lun <= 8))
        return 1;
    if (bflags & BLIST_NOLUN)
        return 0;
    if (starget->no_report_luns)
        return 1;

    // The command needs a device to travel through. If LUN 0 is unknown, one is allocated and
    // referenced, so both ways reach the end with one reference to drop.
    scsi_device *sdev = scsi_device_lookup_by_target(starget, 0);
    if (!sdev) {
        sdev = scsi_alloc_sdev(starget, 0, nullptr);
        if (!sdev)
            return 0;
        if (scsi_device_get(sdev)) {
            __scsi_remove_device(sdev);
            return 0;
        }
    }

    scsi_failure failure_defs[] = {
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, 0, 0},
        {SAM_STAT_CHECK_CONDITION, SCMD_FAILURE_SENSE_ANY, 0, 0, 0, 0},
        {SCMD_FAILURE_RESULT_ANY, 0, 0, 0, 0, 0},
        {},
    };
    scsi_failures failures = {3, 0, failure_defs};

    // 4096 bytes: the 8-byte header and room for 511 LUNs of 8 bytes each.
    length = 511 * 8 + 8;
    // Allows a single second read, so a target whose list keeps growing cannot hold the scan in a
    // loop.
    bool reread = false;
retry:
    lun_data = static_cast<u8 *>(kmalloc(length, GFP_KERNEL));
    if (!lun_data) {
        printk(KERN_ERR "%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
               "scsi_report_lun_scan");
        goto out;
    }
    {
        // The buffer size goes into bytes 6 to 9, highest byte first.
        u8 scsi_cmd[12] = {REPORT_LUNS, 0, 0, 0, 0, 0, u8(length >> 24), u8(length >> 16), u8(length >> 8), u8(length),
                           0, 0};
        memset(lun_data, 0, length);
        scsi_failures_reset_retries(&failures);
        int resid = 0;
        scsi_exec_args exec_args = {};
        exec_args.failures = &failures;
        exec_args.resid = &resid;
        int result = scsi_execute_cmd(sdev, scsi_cmd, REQ_OP_DRV_IN, lun_data, length, 30 * HZ, 3, &exec_args);
        if (result) {
            // The target cannot list its LUNs: they are probed one by one.
            ret = 1;
            goto out_free;
        }
        u64 list_len = u32(lun_data[0]) << 24 | u32(lun_data[1]) << 16 | u32(lun_data[2]) << 8 | lun_data[3];
        // A list longer than the buffer is read once more, whole.
        if (list_len + 8 > length && !reread) {
            kfree(lun_data);
            // The sum is made in 64 bits and cannot wrap; it is then capped at what the 32-bit
            // length field can carry.
            length = unsigned(list_len + 8 > UINT32_MAX ? UINT32_MAX : list_len + 8);
            reread = true;
            goto retry;
        }
        // The list is cut to the buffer and to the bytes that came.
        u64 received = resid > 0 && unsigned(resid) < length ? length - unsigned(resid) : resid > 0 ? 0 : length;
        // With 4096 bytes asked for and 4072 left over, 24 came: the list is cut to 16 bytes,
        // which is two LUNs. With 8 bytes or fewer there are none.
        if (list_len + 8 > received)
            list_len = received > 8 ? received - 8 : 0;
        u64 num_luns = list_len / 8;
        auto *lunp = reinterpret_cast<scsi_lun *>(lun_data + 8);
        for (u64 i = 0; i < num_luns; i++) {
            u64 lun = scsilun_to_int(&lunp[i]);
            // A LUN beyond the host's limit is skipped and the rest of the list still tried.
            if (lun > sdev->host->max_lun) {
                sdev_printk(KERN_WARNING, sdev, "lun%llu has a LUN larger than allowed by the host adapter\n",
                            (unsigned long long)lun);
                continue;
            }
            int res = scsi_probe_and_add_lun(starget, lun, nullptr, nullptr, rescan, nullptr);
            // Only NO_RESPONSE stops the walk. A listed LUN without a logical unit gives
            // TARGET_PRESENT, and the next one is tried.
            if (res == SCSI_SCAN_NO_RESPONSE) {
                sdev_printk(KERN_ERR, sdev, "Unexpected response from lun %llu while scanning, scan aborted\n",
                            (unsigned long long)lun);
                break;
            }
        }
    }
out_free:
    kfree(lun_data);
out:
    // LUN 0 served only to carry the command: it was not found itself.
    if (sdev->sdev_state == SDEV_CREATED || sdev->sdev_state == SDEV_CREATED_BLOCK)
        __scsi_remove_device(sdev);
    // Dropped after the possible removal, since the state test and __scsi_remove_device still use
    // the device.
    scsi_device_put(sdev);
    return ret;
}

// Scans one target, either for a single LUN or for all of them. Both callers' paths hold the
// host's scan_mutex and have checked that scanning is allowed.
static void __scsi_scan_target(device *parent, unsigned channel, unsigned id, u64 lun, int rescan)
{
    scsi_host *shost = dev_to_shost(parent);
    // The adapter's own id.
    if (shost->this_id != -1 && id == unsigned(shost->this_id))
        return;
    scsi_target *starget = scsi_alloc_target(parent, int(channel), id);
    if (!starget)
        return;

    if (lun != SCAN_WILD_CARD) {
        scsi_probe_and_add_lun(starget, lun, nullptr, nullptr, rescan, nullptr);
    } else {
        u64 bflags = 0;
        // LUN 0 goes first because its flags, and the level it leaves on the target, decide how
        // the others are looked for.
        int res = scsi_probe_and_add_lun(starget, 0, &bflags, nullptr, rescan, nullptr);
        if ((res == SCSI_SCAN_LUN_PRESENT || res == SCSI_SCAN_TARGET_PRESENT) &&
            scsi_report_lun_scan(starget, bflags, rescan) != 0) {
            // The LUNs one by one, from 1 up to a limit the flags and the level set.
            bool sparse = false;
            u32 max_dev_lun;
            if (bflags & BLIST_SPARSELUN) {
                max_dev_lun = u32(shost->max_lun);
                sparse = true;
            } else {
                max_dev_lun = u32(min(max_scsi_luns, shost->max_lun));
            }
            if (bflags & BLIST_FORCELUN)
                max_dev_lun = u32(shost->max_lun);
            if (bflags & BLIST_MAX5LUN)
                max_dev_lun = min(5u, max_dev_lun);
            // The last limit is 8 for targets up to SCSI-2 without BLIST_LARGELUN and 256 for
            // others. If the earlier limit is 512, an old target is probed at LUNs 1 to 7 and a
            // newer one at 1 to 255. These caps also apply after BLIST_FORCELUN.
            if (starget->scsi_level <= SCSI_2 && !(bflags & BLIST_LARGELUN))
                max_dev_lun = min(8u, max_dev_lun);
            else
                max_dev_lun = min(256u, max_dev_lun);
            // Stops at the first LUN that is not present, unless the target is flagged as having
            // gaps.
            for (u32 l = 1; l < max_dev_lun; ++l)
                if (scsi_probe_and_add_lun(starget, l, nullptr, nullptr, rescan, nullptr) != SCSI_SCAN_LUN_PRESENT &&
                    !sparse)
                    break;
        }
    }
    // Frees a target on which nothing was found, before the scan's own reference is dropped.
    scsi_target_reap(starget);
    put_device(&starget->dev);
}

void scsi_scan_target(device *parent, unsigned channel, unsigned id, u64 lun, int rescan)
{
    scsi_host *shost = dev_to_shost(parent);
    // In manual mode only requests marked SCSI_SCAN_MANUAL get through; in mode none, not even
    // those.
    if (scan_is_none() || (rescan != SCSI_SCAN_MANUAL && scan_is_manual()))
        return;
    mutex_lock(&shost->scan_mutex);
    if (!shost->async_scan)
        scsi_complete_async_scans();
    if (scsi_host_scan_allowed(shost))
        __scsi_scan_target(parent, channel, id, lun, rescan);
    mutex_unlock(&shost->scan_mutex);
}

static void scsi_scan_channel(scsi_host *shost, unsigned channel, unsigned id, u64 lun, int rescan)
{
    if (id != u32(SCAN_WILD_CARD)) {
        __scsi_scan_target(&shost->shost_gendev, channel, id, lun, rescan);
        return;
    }
    for (unsigned i = 0; i < shost->max_id; ++i) {
        // With max_id 8, reverse ordering visits 7 down to 0.
        unsigned order_id = shost->reverse_ordering ? shost->max_id - i - 1 : i;
        __scsi_scan_target(&shost->shost_gendev, channel, order_id, lun, rescan);
    }
}

int scsi_scan_host_selected(scsi_host *shost, unsigned channel, unsigned id, u64 lun, int rescan)
{
    // max_channel is the highest valid channel, whereas max_id and max_lun are one past the last:
    // with max_id 8, id 7 passes and 8 gives -EINVAL. Wild cards skip the tests.
    if ((channel != u32(SCAN_WILD_CARD) && channel > shost->max_channel) ||
        (id != u32(SCAN_WILD_CARD) && id >= shost->max_id) || (lun != SCAN_WILD_CARD && lun >= shost->max_lun))
        return -EINVAL;
    mutex_lock(&shost->scan_mutex);
    if (!shost->async_scan)
        scsi_complete_async_scans();
    // A host that may not be scanned is passed over silently, and the call still returns 0.
    if (scsi_host_scan_allowed(shost)) {
        if (channel == u32(SCAN_WILD_CARD))
            for (unsigned c = 0; c <= shost->max_channel; c++)
                scsi_scan_channel(shost, c, id, lun, rescan);
        else
            scsi_scan_channel(shost, channel, id, lun, rescan);
    }
    mutex_unlock(&shost->scan_mutex);
    return 0;
}

static void do_scsi_scan_host(scsi_host *shost)
{
    // A driver with scan_finished does its own discovery. It is polled every 10 ms with the
    // jiffies elapsed, and the loop lasts until it answers nonzero, so the driver has to enforce
    // its own time limit. Other hosts get a full wild card scan.
    if (shost->hostt->scan_finished) {
        unsigned long start = jiffies;
        if (shost->hostt->scan_start)
            shost->hostt->scan_start(shost);
        while (!shost->hostt->scan_finished(shost, jiffies - start))
            msleep(10);
    } else {
        scsi_scan_host_selected(shost, u32(SCAN_WILD_CARD), u32(SCAN_WILD_CARD), SCAN_WILD_CARD, SCSI_SCAN_INITIAL);
    }
}

// Marks the host as scanning asynchronously and queues its record; null: scan synchronously.
static async_scan_data *scsi_prep_async_scan(scsi_host *shost)
{
    mutex_lock(&shost->scan_mutex);
    // Tested and set under scan_mutex, so a host has at most one asynchronous scan prepared at a
    // time.
    if (shost->async_scan) {
        shost_printk(KERN_DEBUG, shost, "%s called twice\n", "scsi_prep_async_scan");
        mutex_unlock(&shost->scan_mutex);
        return nullptr;
    }
    auto *data = static_cast<async_scan_data *>(kmalloc(sizeof(async_scan_data), GFP_KERNEL));
    if (!data) {
        mutex_unlock(&shost->scan_mutex);
        return nullptr;
    }
    // This reference keeps the host alive until scsi_finish_async_scan drops it, however long the
    // scan waits.
    data->shost = scsi_host_get(shost);
    if (!data->shost) {
        kfree(data);
        mutex_unlock(&shost->scan_mutex);
        return nullptr;
    }
    init_completion(&data->prev_finished);
    // From now on, scans of this host do not wait for the asynchronous ones, and the devices they
    // find stay hidden.
    shost->async_scan = true;
    mutex_unlock(&shost->scan_mutex);

    spin_lock(&async_scan_lock);
    // With no scan ahead, nobody would signal this record, so it is completed at once. Test and
    // insertion share one hold of the lock, or the last record could leave in between.
    if (list_empty(&scanning_hosts))
        complete(&data->prev_finished);
    list_add_tail(&data->list, &scanning_hosts);
    spin_unlock(&async_scan_lock);
    return data;
}

// Makes the devices an asynchronous scan found visible, once every earlier scan has finished.
static void scsi_finish_async_scan(async_scan_data *data)
{
    scsi_host *shost = data->shost;
    mutex_lock(&shost->scan_mutex);
    if (!shost->async_scan) {
        shost_printk(KERN_INFO, shost, "%s called twice\n", "scsi_finish_async_scan");
        dump_stack();
        mutex_unlock(&shost->scan_mutex);
        return;
    }
    // The probing ran in parallel with other hosts; waiting here puts the devices into sysfs in
    // the order the scans began.
    wait_for_completion(&data->prev_finished);

    unsigned long flags;
restart:
    spin_lock_irqsave(shost->host_lock, flags);
    for (auto *sdev : list_entries(&shost->__devices, &scsi_device::siblings)) {
        // Deleted, already visible and pseudo devices need nothing. Each device handled below
        // becomes visible or is removed, so the restarts come to an end.
        if (sdev->sdev_state == SDEV_DEL || sdev->is_visible || scsi_device_is_pseudo_dev(sdev))
            continue;
        // Adding to sysfs may sleep and the list may change without the lock, so the walk starts
        // over after each device.
        spin_unlock_irqrestore(shost->host_lock, flags);
        if (!scsi_host_scan_allowed(shost) || scsi_sysfs_add_sdev(sdev) != 0)
            __scsi_remove_device(sdev);
        goto restart;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);

    // Cleared before the next record is signalled, so later scans of this host take the
    // synchronous path again.
    shost->async_scan = false;
    mutex_unlock(&shost->scan_mutex);

    spin_lock(&async_scan_lock);
    list_del(&data->list);
    scsi_signal_first_scan();
    spin_unlock(&async_scan_lock);

    // Last use of the host: the reference taken in scsi_prep_async_scan goes back.
    scsi_host_put(shost);
    kfree(data);
}

static void do_scan_async(void *arg, async_cookie_t)
{
    auto *data = static_cast<async_scan_data *>(arg);
    do_scsi_scan_host(data->shost);
    scsi_finish_async_scan(data);
}

// Scans a whole host in the configured mode. In asynchronous mode it returns before the devices
// exist; scsi_complete_async_scans is the way to wait for them.
void scsi_scan_host(scsi_host *shost)
{
    if (scan_is_none() || scan_is_manual())
        return;
    if (strncmp(scsi_scan_type, "sync", 4) == 0) {
        do_scsi_scan_host(shost);
        return;
    }
    async_scan_data *data = scsi_prep_async_scan(shost);
    // If no record could be prepared, the host is scanned here and now, so a shortage of memory
    // costs time but not devices.
    if (!data) {
        do_scsi_scan_host(shost);
        return;
    }
    async_schedule_node(do_scan_async, data, -1);
}

int scsi_rescan_device(scsi_device *sdev)
{
    device *dev = &sdev->sdev_gendev;
    int ret = 0;
    // The lock keeps the upper driver from being bound or unbound while its rescan runs.
    device_lock(dev);
    // A device that is not running, or whose queue takes only power management requests, could
    // leave the commands below waiting, so the caller is told to try again.
    if (sdev->sdev_state != SDEV_RUNNING || atomic_read(&sdev->request_queue->pm_only)) {
        ret = -EWOULDBLOCK;
        goto unlock;
    }
    scsi_attach_vpd(sdev);
    scsi_cdl_check(sdev);
    if (sdev->sdev_gendev.driver) {
        scsi_driver *drv = to_scsi_driver(sdev->sdev_gendev.driver);
        // The module reference keeps the driver's code loaded during the callback. If it cannot be
        // had, the callback is skipped and the result is still 0.
        if (try_module_get(drv->gendrv.owner)) {
            if (drv->rescan)
                drv->rescan(dev);
            module_put(drv->gendrv.owner);
        }
    }
unlock:
    device_unlock(dev);
    return ret;
}

void scsi_forget_host(scsi_host *shost)
{
    unsigned long flags;
restart:
    spin_lock_irqsave(shost->host_lock, flags);
    for (auto *sdev : list_entries(&shost->__devices, &scsi_device::siblings)) {
        if (scsi_device_is_pseudo_dev(sdev) || sdev->sdev_state == SDEV_DEL)
            continue;
        // Removal can sleep, so the lock is dropped and the walk restarts. A removed device is
        // skipped by its SDEV_DEL state even if it is still on the list.
        spin_unlock_irqrestore(shost->host_lock, flags);
        __scsi_remove_device(sdev);
        goto restart;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    // The pseudo device goes last: removal may still need reserved commands.
    if (shost->pseudo_sdev) {
        __scsi_remove_device(shost->pseudo_sdev);
        shost->pseudo_sdev = nullptr;
    }
}

// Creates the device that carries a host's reserved commands. Returns null if the host may not be
// scanned or an allocation fails.
scsi_device *scsi_get_pseudo_sdev(scsi_host *shost)
{
    scsi_device *sdev = nullptr;
    mutex_lock(&shost->scan_mutex);
    if (!scsi_host_scan_allowed(shost))
        goto out;
    {
        // Scans use ids below max_id, so this target cannot collide with a real one.
        scsi_target *starget = scsi_alloc_target(&shost->shost_gendev, 0, shost->max_id);
        if (!starget)
            goto out;
        sdev = scsi_alloc_sdev(starget, SCSI_W_LUN_PSEUDO, nullptr);
        // scsi_add_lun does not run for this device, so borken is cleared here. Without a device
        // the target has no use and is reaped.
        if (!sdev)
            scsi_target_reap(starget);
        else
            sdev->borken = 0;
        put_device(&starget->dev);
    }
out:
    mutex_unlock(&shost->scan_mutex);
    return sdev;
}

} // namespace vorel
