// The mass-storage driver's face to the SCSI core: the host template every bound interface's
// host shares, queueing, abort, device and bus reset, per-target and per-device set-up driven
// by the quirk flags, the reset reports, the host's proc text and the "max_sectors" attribute.
#include "usb.h"

#include "../../scsi/scsi_devinfo.h"

#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/usb/hcd.h>
#include <vorel/printk.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/scsi/scsi_proto.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Connects the SCSI core's calls to the driver's single command slot. queuecommand stores the
// command in us->current_cmd and completes cmnd_ready to have it run; usb_stor_abort stops it and
// waits on notify until it has ended. The host lock guards the slot and the abort flags, while
// device_lock is held for a class reset. usb_stor_host_template_init plugs these handlers into a
// template, and sdev_configure turns quirk flags into device settings.
scsi_host_template usb_stor_host_template;

// The SCSI level value of SPC-2 devices (the INQUIRY version 4, one up).
static constexpr u8 SCSI_LEVEL_SPC_2 = 5;

static const char *host_info(scsi_host *host) { return host_to_us(host)->scsi_name; }

static int sdev_init(scsi_device *sdev)
{
    us_device *us = host_to_us(sdev->host);
    // Standard INQUIRY data is 36 bytes long, and some USB devices fail when asked for more.
    sdev->inquiry_len = 36;
    if (us->protocol == USB_PR_BULK && us->max_lun > 0)
        sdev->sdev_bflags |= BLIST_FORCELUN;
    sdev->sdev_bflags |= BLIST_SKIP_IO_HINTS;
    return 0;
}

static int target_alloc(scsi_target *starget)
{
    us_device *us = host_to_us(dev_to_shost(starget->dev.parent));
    // With REPORT LUNS off, the core probes the LUNs one by one.
    starget->no_report_luns = 1;
    if (us->subclass == USB_SC_UFI)
        starget->pdt_1f_for_no_lun = 1;
    return 0;
}

// Sets the transfer limits first and then, by device type, which commands the upper layers may
// use. It also changes us->fixed_flags and us->max_lun, which belong to the whole interface and
// not to this sdev alone.
static int sdev_configure(scsi_device *sdev, queue_limits *lim)
{
    us_device *us = host_to_us(sdev->host);
    device *dev = us->usb_dev->bus->sysdev;

    if (us->fixed_flags & (US_FL_MAX_SECTORS_64 | US_FL_MAX_SECTORS_MIN)) {
        // Counted in 512-byte sectors: 8 are 4 KiB and 64 are 32 KiB. The smaller value wins if
        // both flags are set, and min keeps a limit that is already lower.
        unsigned max_sectors = (us->fixed_flags & US_FL_MAX_SECTORS_MIN) ? 8 : 64;
        lim->max_hw_sectors = min(lim->max_hw_sectors, max_sectors);
    } else if (sdev->type == TYPE_TAPE) {
        lim->max_hw_sectors = 0x7fffff;
    } else if (us->usb_dev->speed >= USB_SPEED_SUPER) {
        // 2048 sectors are 1 MiB, against the 240 sectors (120 KiB) of the host template.
        lim->max_hw_sectors = 2048;
    }
    if (dev) {
        // The shift turns bytes into sectors, so a 256 KiB mapping limit gives 512. The comparison
        // is made as size_t, before narrowing, so that a huge limit cannot wrap to a small one.
        size_t dma_max = dma_max_mapping_size(dev) >> 9;
        if (dma_max < lim->max_hw_sectors)
            lim->max_hw_sectors = u32(dma_max);
    }

    if (sdev->type == TYPE_DISK) {
        u16 vid = le16_to_cpu(us->usb_dev->descriptor.idVendor);
        // The capacity is guessed for these vendor IDs unless a quirk flag has settled it. This
        // must come before the CAPACITY_HEURISTICS test below, which acts on the flag set here.
        if ((vid == 0x0421 || vid == 0x04b0 || vid == 0x0a17 || vid == 0x22b8) &&
            !(us->fixed_flags & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK)))
            us->fixed_flags |= US_FL_CAPACITY_HEURISTICS;
        if (us->subclass != USB_SC_SCSI)
            sdev->use_10_for_ms = 1;
        sdev->use_192_bytes_for_3f = 1;
        sdev->read_before_ms = 1;
        sdev->skip_ms_page_8 = 1;
        if (!sdev->try_vpd_pages)
            sdev->skip_vpd_pages = 1;
        sdev->no_report_opcodes = 1;
        sdev->no_write_same = 1;
        if (us->fixed_flags & US_FL_NO_WP_DETECT)
            sdev->skip_ms_page_3f = 1;
        if (us->fixed_flags & US_FL_FIX_CAPACITY)
            sdev->fix_capacity = 1;
        if (us->fixed_flags & US_FL_CAPACITY_HEURISTICS)
            sdev->guess_capacity = 1;
        if (us->fixed_flags & US_FL_NO_READ_CAPACITY_16)
            sdev->no_read_capacity_16 = 1;
        if (!(us->fixed_flags & US_FL_NEEDS_CAP16))
            sdev->try_rc_10_first = 1;
        // Newer devices are trusted to return more than 18 bytes of sense, which
        // usb_stor_invoke_transport then requests. BAD_SENSE, set there after a long request
        // failed, keeps the flag from coming back.
        if (sdev->scsi_level > SCSI_LEVEL_SPC_2 && !(us->fixed_flags & US_FL_BAD_SENSE))
            us->fixed_flags |= US_FL_SANE_SENSE;
        sdev->retry_hwerror = 1;
        sdev->allow_restart = 1;
        sdev->last_sector_bug = 1;
        // Arms last_sector_hacks where no flag vouches for the capacity. The first complete access
        // to the last sector disarms it again.
        if (!(us->fixed_flags & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK | US_FL_SCM_MULT_TARG)) &&
            us->protocol == USB_PR_BULK)
            us->use_last_sector_hacks = 1;
        if (us->fixed_flags & US_FL_WRITE_CACHE)
            sdev->wce_default_on = 1;
        if (us->fixed_flags & US_FL_BROKEN_FUA)
            sdev->broken_fua = 1;
        // Treats the write cache as on, so that the disk layer sends cache flushes; with the mode
        // pages skipped, the device's own answer cannot change that.
        if (us->fixed_flags & US_FL_ALWAYS_SYNC) {
            sdev->skip_ms_page_3f = 1;
            sdev->skip_ms_page_8 = 1;
            sdev->wce_default_on = 1;
        }
    } else {
        sdev->use_10_for_ms = 1;
        if (us->fixed_flags & US_FL_NO_READ_DISC_INFO)
            sdev->no_read_disc_info = 1;
    }

    if ((us->protocol == USB_PR_CB || us->protocol == USB_PR_CBI) && sdev->scsi_level == SCSI_UNKNOWN)
        us->max_lun = 0;
    if (us->fixed_flags & US_FL_NOT_LOCKABLE)
        sdev->lockable = 0;
    return 0;
}

// A return of 0 means the command was taken: it has been finished through scsi_done or waits in
// current_cmd. The slot must be filled before cmnd_ready is completed, so that the woken side
// finds the command there.
static int queuecommand(scsi_host *host, scsi_cmnd *srb)
{
    us_device *us = host_to_us(host);
    // can_queue is 1, so a filled slot is a state error and not normal load; the core is told to
    // try again later.
    if (us->current_cmd) {
        dev_err(&us->usb_intf->dev, "Error in %s: us->srb = %p\n", "queuecommand_lck", static_cast<void *>(us->current_cmd));
        return SCSI_MLQUEUE_HOST_BUSY;
    }
    if (test_bit(US_FLIDX_DISCONNECTING, &us->dynamic_flags)) {
        srb->result = DID_NO_CONNECT << 16;
        scsi_done(srb);
        return 0;
    }
    if ((us->fixed_flags & US_FL_NO_ATA_1X) && (srb->cmnd[0] == ATA_12 || srb->cmnd[0] == ATA_16)) {
        // The device never sees the command: ready-made sense data reports an invalid field in the
        // CDB.
        memcpy(srb->sense_buffer, usb_stor_sense_invalidCDB, sizeof usb_stor_sense_invalidCDB);
        srb->result = SAM_STAT_CHECK_CONDITION;
        scsi_done(srb);
        return 0;
    }
    us->current_cmd = srb;
    complete(&us->cmnd_ready);
    return 0;
}

// The SCSI core calls queuecommand with the host lock held.
static int queuecommand_locked(scsi_host *host, scsi_cmnd *srb)
{
    unsigned long flags;
    // Keeps the test and the filling of current_cmd in one step as seen by usb_stor_abort, which
    // takes the same lock.
    spin_lock_irqsave(host->host_lock, flags);
    int ret = queuecommand(host, srb);
    spin_unlock_irqrestore(host->host_lock, flags);
    return ret;
}

// Stops the running command and sleeps until it has ended. A null srb matches whatever is running,
// while a srb other than the current one gives FAILED. An empty slot is a success at once, as
// there is nothing to wait for.
int usb_stor_abort(us_device *us, scsi_cmnd *srb)
{
    scsi_host *host = us_to_host(us);
    spin_lock_irq(host->host_lock);
    if (!us->current_cmd) {
        spin_unlock_irq(host->host_lock);
        return SUCCESS;
    }
    if (srb && srb != us->current_cmd) {
        spin_unlock_irq(host->host_lock);
        return FAILED;
    }
    // TIMED_OUT makes usb_stor_invoke_transport finish with DID_ABORT. ABORTING must stay clear
    // during a reset, because usb_stor_msg_common would then refuse the reset's own transfers.
    set_bit(US_FLIDX_TIMED_OUT, &us->dynamic_flags);
    if (!test_bit(US_FLIDX_RESETTING, &us->dynamic_flags)) {
        set_bit(US_FLIDX_ABORTING, &us->dynamic_flags);
        usb_stor_stop_transport(us);
    }
    spin_unlock_irq(host->host_lock);
    wait_for_completion(&us->notify);
    return SUCCESS;
}

static int command_abort(scsi_cmnd *srb) { return usb_stor_abort(host_to_us(srb->device->host), srb); }

static int device_reset(scsi_cmnd *srb)
{
    us_device *us = host_to_us(srb->device->host);
    // Must come before device_lock is taken: the running command holds that lock, and waiting for
    // it with the lock held would deadlock.
    usb_stor_abort(us, nullptr);
    mutex_lock(&us->device_lock);
    int result = us->transport_reset(us);
    mutex_unlock(&us->device_lock);
    return result < 0 ? FAILED : SUCCESS;
}

static int bus_reset(scsi_cmnd *srb)
{
    int result = usb_stor_port_reset(host_to_us(srb->device->host));
    return result < 0 ? FAILED : SUCCESS;
}

// The caller must hold the host lock, whereas usb_stor_report_bus_reset takes it itself. With
// SCM_MULT_TARG one device answers for several target IDs, so a reset is reported for each.
void usb_stor_report_device_reset(us_device *us)
{
    scsi_host *host = us_to_host(us);
    scsi_report_device_reset(host, 0, 0);
    if (us->fixed_flags & US_FL_SCM_MULT_TARG) {
        for (unsigned i = 1; i < host->max_id; ++i)
            scsi_report_device_reset(host, 0, int(i));
    }
}

void usb_stor_report_bus_reset(us_device *us)
{
    scsi_host *host = us_to_host(us);
    spin_lock_irq(host->host_lock);
    scsi_report_bus_reset(host, 0);
    spin_unlock_irq(host->host_lock);
}

static int write_info(scsi_host *, char *, int length) { return length; }

static int show_info(seq_file *m, scsi_host *host)
{
    us_device *us = host_to_us(host);
    const char *string;
    seq_printf(m, "   Host scsi%d: usb-storage\n", host->host_no);
    // The device's own string comes first, then the one from its quirk entry, then a fixed word.
    string = us->usb_dev->manufacturer ? us->usb_dev->manufacturer
             : us->unusual->vendor_name ? us->unusual->vendor_name
                                        : "Unknown";
    seq_printf(m, "       Vendor: %s\n", string);
    string = us->usb_dev->product ? us->usb_dev->product
             : us->unusual->product_name ? us->unusual->product_name
                                         : "Unknown";
    seq_printf(m, "      Product: %s\n", string);
    seq_printf(m, "Serial Number: %s\n", us->usb_dev->serial ? us->usb_dev->serial : "None");
    seq_printf(m, "     Protocol: %s\n", us->protocol_name);
    seq_printf(m, "    Transport: %s\n", us->transport_name);
    seq_printf(m, "       Quirks:");
    for (unsigned bit = 0; bit < 32; bit++) {
        if (us->fixed_flags & (u64(1) << bit))
            seq_printf(m, " %s", us_flag_names[bit]);
    }
    seq_printf(m, "\n");
    return 0;
}

static ssize_t max_sectors_show(device *dev, device_attribute *, char *buf)
{
    scsi_device *sdev = to_scsi_device(dev);
    return sprintf(buf, "%u\n", sdev->request_queue->limits.max_hw_sectors);
}

static ssize_t max_sectors_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_device *sdev = to_scsi_device(dev);
    unsigned short ms;
    if (sscanf(buf, "%hu", &ms) <= 0)
        return -EINVAL;
    queue_limits lim = queue_limits_start_update(sdev->request_queue);
    lim.max_hw_sectors = ms;
    // The queue is frozen for the commit, so no request is in progress while the limit changes.
    int ret = queue_limits_commit_update_frozen(sdev->request_queue, &lim);
    if (ret)
        return ret;
    return ssize_t(count);
}
static DEVICE_ATTR_RW(max_sectors);

static sysfs_attribute *usb_sdev_attrs[] = {&dev_attr_max_sectors.attr, nullptr};
static const attribute_group usb_sdev_attr_group = {nullptr, nullptr, nullptr, nullptr, usb_sdev_attrs, nullptr};
static const attribute_group *usb_sdev_groups[] = {&usb_sdev_attr_group, nullptr};

// Overwrites the whole template, so a caller's own changes must come after this call.
void usb_stor_host_template_init(scsi_host_template *sht, const char *name, module *owner)
{
    *sht = scsi_host_template{};
    sht->name = name;
    sht->proc_name = name;
    sht->owner = owner;
    sht->info = host_info;
    sht->queuecommand = queuecommand_locked;
    sht->eh_abort_handler = command_abort;
    sht->eh_device_reset_handler = device_reset;
    sht->eh_bus_reset_handler = bus_reset;
    sht->sdev_init = sdev_init;
    sht->sdev_configure = sdev_configure;
    sht->target_alloc = target_alloc;
    sht->show_info = show_info;
    sht->write_info = write_info;
    // The driver has one command slot, one URB and one io_buffer per device, and all of them rely
    // on commands coming singly.
    sht->can_queue = 1;
    sht->this_id = -1;
    sht->sg_tablesize = 2048;
    sht->max_sectors = 240;
    // This is a mask: data buffers must start on a 512-byte boundary.
    sht->dma_alignment = 0x1ff;
    sht->emulated = 1;
    sht->skip_settle_delay = 1;
    sht->sdev_groups = usb_sdev_groups;
}

} // namespace vorel
