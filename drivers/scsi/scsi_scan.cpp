// Finding logical units: device construction with its queue and budget, the INQUIRY probe
// with its length rules, configuring a device from its INQUIRY data, adding one LUN, the
// pseudo device for reserved commands, rescans and the removal of a host's devices.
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

constexpr size_t SCSI_SCAN_PARAM_LEN = 7;
static constinit char scsi_scan_type[SCSI_SCAN_PARAM_LEN] = "sync";
static constinit kparam_string scsi_scan_kps = {SCSI_SCAN_PARAM_LEN, scsi_scan_type};
module_param_cb("scsi_mod.", scan, &param_ops_string, &scsi_scan_kps, 0644);

static unsigned long long max_scsi_luns = 512;
module_param_named("scsi_mod.", max_luns, max_scsi_luns, ullong, 0644);

static unsigned scsi_inq_timeout = 20;
module_param_named("scsi_mod.", inq_timeout, scsi_inq_timeout, uint, 0644);

enum { SCSI_SCAN_NO_RESPONSE = 0, SCSI_SCAN_TARGET_PRESENT = 1, SCSI_SCAN_LUN_PRESENT = 2 };
enum scsi_scan_mode { SCSI_SCAN_INITIAL = 0, SCSI_SCAN_RESCAN = 1, SCSI_SCAN_MANUAL = 2 };

static const char scsi_null_device_strs[] = "nullnullnullnull";

static bool scan_is_none() { return strncmp(scsi_scan_type, "none", 4) == 0; }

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

int scsi_realloc_sdev_budget_map(scsi_device *sdev, unsigned depth)
{
    request_queue *q = sdev->request_queue;
    unsigned max = unsigned(scsi_device_max_queue_depth(sdev));
    if (depth > max)
        depth = max;
    int new_shift = 5;
    // Fewer bits per word for small depths spread the budget over several words.
    if (depth >= 4)
        while ((4u << new_shift) > depth)
            new_shift--;
    if (sdev->budget_map.map && new_shift == int(sdev->budget_map.shift))
        return 0;

    bool need_free = false;
    sbitmap sb_backup = {};
    if (sdev->budget_map.map) {
        blk_mq_freeze_queue_nomemsave(q);
        sb_backup = sdev->budget_map;
        need_free = true;
    }
    int ret = sbitmap_init_node(&sdev->budget_map, max, new_shift, GFP_NOIO, -1, false, true);
    if (!ret)
        sbitmap_resize(&sdev->budget_map, depth);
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
    sdev->sdev_gendev.parent = get_device(&starget->dev);
    sdev->sdev_target = starget;
    sdev->hostdata = hostdata;
    sdev->max_device_blocked = 3;
    sdev->type = 0xff;
    sdev->borken = 1;
    sdev->sg_reserved_size = 0x7fffffff;

    {
        queue_limits lim;
        scsi_init_limits(shost, &lim);
        request_queue *q = blk_mq_alloc_queue(&sdev->host->tag_set, &lim, sdev);
        if (IS_ERR(q)) {
            put_device(&starget->dev);
            kfree(sdev);
            goto out;
        }
        refcount_inc(&shost->tagset_refcnt);
        sdev->request_queue = q;
    }
    scsi_sysfs_device_initialize(sdev);

    if (scsi_device_is_pseudo_dev(sdev))
        return sdev;

    {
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
    int first_inquiry_len = sdev->inquiry_len ? sdev->inquiry_len : 36;
    int try_inquiry_len = first_inquiry_len;
    int response_len = 0;
    int pass = 1;
    int result = 0;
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
        scsi_failures_reset_retries(&failures);
        for (int count = 0; count < 3; ++count) {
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
        scsi_sanitize_inquiry_string(&inq_result[8], 8);
        scsi_sanitize_inquiry_string(&inq_result[16], 16);
        scsi_sanitize_inquiry_string(&inq_result[32], 4);
        response_len = inq_result[4] + 5;
        if (response_len > 255)
            response_len = first_inquiry_len;
        *bflags = scsi_get_device_flags(sdev, &inq_result[8], &inq_result[16]);
        if (pass == 1) {
            int next_inquiry_len;
            if (*bflags & BLIST_INQUIRY_36)
                next_inquiry_len = 36;
            else if (sdev->inquiry_len && sdev->inquiry_len < response_len && (inq_result[2] & 0x7) < 6)
                next_inquiry_len = sdev->inquiry_len;
            else
                next_inquiry_len = response_len;
            if (next_inquiry_len > result_len)
                next_inquiry_len = result_len;
            if (next_inquiry_len > try_inquiry_len) {
                try_inquiry_len = next_inquiry_len;
                pass = 2;
                goto next_pass;
            }
        }
    } else if (pass == 2) {
        sdev_printk(KERN_INFO, sdev, "scsi scan: %d byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device\n",
                    try_inquiry_len);
        try_inquiry_len = first_inquiry_len;
        pass = 3;
        goto next_pass;
    }
    if (result)
        return -EIO;

    sdev->inquiry_len = u8(try_inquiry_len < response_len ? try_inquiry_len : response_len);
    if (sdev->inquiry_len < 36) {
        if (!sdev->host->short_inquiry) {
            shost_printk(KERN_INFO, sdev->host, "scsi scan: INQUIRY result too short (%d), using 36\n",
                         sdev->inquiry_len);
            sdev->host->short_inquiry = 1;
        }
        sdev->inquiry_len = 36;
    }

    sdev->scsi_level = inq_result[2] & 0x0f;
    if (sdev->scsi_level >= 2 || (sdev->scsi_level == 1 && (inq_result[3] & 0x0f) == 1))
        sdev->scsi_level++;
    scsi_target_of(sdev)->scsi_level = sdev->scsi_level;
    sdev->lun_in_cdb = 0;
    if (sdev->scsi_level >= 1 && sdev->scsi_level <= 3 && !sdev->host->no_scsi2_lun_in_cdb)
        sdev->lun_in_cdb = 1;
    return 0;
}

static int scsi_add_lun(scsi_device *sdev, u8 *inq_result, u64 *bflags, bool async)
{
    size_t len = sdev->inquiry_len > 36 ? sdev->inquiry_len : 36;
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
    sdev->lockable = sdev->removable;
    sdev->soft_reset = (inq_result[7] & 1) && ((inq_result[3] & 7) == 2);
    if (sdev->scsi_level >= 4 || (sdev->inquiry_len > 56 && inq_result[56] & 0x04))
        sdev->ppr = 1;
    if (inq_result[7] & 0x60)
        sdev->wdtr = 1;
    if (inq_result[7] & 0x10)
        sdev->sdtr = 1;

    sdev_printk(KERN_NOTICE, sdev, "%s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n", scsi_device_type(sdev->type),
                sdev->vendor, sdev->model, sdev->rev, sdev->inq_periph_qual, inq_result[2] & 0x07,
                (inq_result[3] & 0x0f) == 1 ? " CCS" : "");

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
        queue_limits lim = queue_limits_start_update(sdev->request_queue);
        if (*bflags & BLIST_MAX_512)
            lim.max_hw_sectors = 512;
        else if (*bflags & BLIST_MAX_1024)
            lim.max_hw_sectors = 1024;
        if (sdev->host->hostt->sdev_configure) {
            ret = sdev->host->hostt->sdev_configure(sdev, &lim);
            if (ret) {
                queue_limits_cancel_update(sdev->request_queue);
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
    if (sdev->host->hostt->sdev_configure)
        scsi_realloc_sdev_budget_map(sdev, sdev->queue_depth);

    if (sdev->scsi_level >= 4)
        scsi_attach_vpd(sdev);
    scsi_cdl_check(sdev);

    sdev->max_queue_depth = sdev->queue_depth;
    WARN_ON_ONCE(sdev->max_queue_depth > sdev->budget_map.depth);

    if (!async && scsi_sysfs_add_sdev(sdev) != 0)
        return SCSI_SCAN_NO_RESPONSE;
    return SCSI_SCAN_LUN_PRESENT;
}

static int scsi_probe_and_add_lun(scsi_target *starget, u64 lun, u64 *bflagsp, scsi_device **sdevp, int rescan,
                                  void *hostdata)
{
    scsi_host *shost = dev_to_shost(starget->dev.parent);
    u64 bflags = 0;
    int res = SCSI_SCAN_NO_RESPONSE;
    u8 *result = nullptr;

    scsi_device *sdev = scsi_device_lookup_by_target(starget, lun);
    if (sdev) {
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

    if (scsi_device_is_pseudo_dev(sdev)) {
        if (bflagsp)
            *bflagsp = BLIST_NOLUN;
        return SCSI_SCAN_LUN_PRESENT;
    }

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
        res = SCSI_SCAN_TARGET_PRESENT;
        goto out_free_result;
    }

    res = scsi_add_lun(sdev, result, &bflags, shost->async_scan);
    if (res == SCSI_SCAN_LUN_PRESENT && (bflags & BLIST_KEY)) {
        sdev->lockable = 0;
        sdev_printk(KERN_NOTICE, sdev, "unlocking floptical drive\n");
        static const u8 cmd[6] = {MODE_SENSE, 0, 0x2e, 0, 0x2a, 0};
        scsi_execute_cmd(sdev, cmd, REQ_OP_DRV_IN, result, 0x2a, 2 * HZ, 3, nullptr);
    }

out_free_result:
    kfree(result);
out_free_sdev:
    if (res == SCSI_SCAN_LUN_PRESENT) {
        if (sdevp) {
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

scsi_device *__scsi_add_device(scsi_host *shost, unsigned channel, unsigned id, u64 lun, void *hostdata)
{
    scsi_device *sdev = ERR_PTR<scsi_device>(-ENODEV);
    if (scan_is_none())
        return ERR_PTR<scsi_device>(-ENODEV);
    scsi_target *starget = scsi_alloc_target(&shost->shost_gendev, int(channel), id);
    if (!starget)
        return ERR_PTR<scsi_device>(-ENOMEM);

    mutex_lock(&shost->scan_mutex);
    // Asynchronous scans are not built: nothing can be under way to wait for.
    if (scsi_host_scan_allowed(shost))
        scsi_probe_and_add_lun(starget, lun, nullptr, &sdev, SCSI_SCAN_RESCAN, hostdata);
    mutex_unlock(&shost->scan_mutex);
    scsi_target_reap(starget);
    put_device(&starget->dev);
    return sdev;
}

int scsi_add_device(scsi_host *host, unsigned channel, unsigned target, u64 lun)
{
    scsi_device *sdev = __scsi_add_device(host, channel, target, lun, nullptr);
    if (IS_ERR(sdev))
        return int(PTR_ERR(sdev));
    scsi_device_put(sdev);
    return 0;
}

int scsi_rescan_device(scsi_device *sdev)
{
    device *dev = &sdev->sdev_gendev;
    int ret = 0;
    device_lock(dev);
    if (sdev->sdev_state != SDEV_RUNNING || atomic_read(&sdev->request_queue->pm_only)) {
        ret = -EWOULDBLOCK;
        goto unlock;
    }
    scsi_attach_vpd(sdev);
    scsi_cdl_check(sdev);
    if (sdev->sdev_gendev.driver) {
        scsi_driver *drv = to_scsi_driver(sdev->sdev_gendev.driver);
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

scsi_device *scsi_get_pseudo_sdev(scsi_host *shost)
{
    scsi_device *sdev = nullptr;
    mutex_lock(&shost->scan_mutex);
    if (!scsi_host_scan_allowed(shost))
        goto out;
    {
        scsi_target *starget = scsi_alloc_target(&shost->shost_gendev, 0, shost->max_id);
        if (!starget)
            goto out;
        sdev = scsi_alloc_sdev(starget, SCSI_W_LUN_PSEUDO, nullptr);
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
