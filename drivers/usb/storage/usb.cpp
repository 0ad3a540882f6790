// The USB mass-storage driver "usb-storage": the match and model tables, the probe in two
// halves, the quirk overrides of the "quirks" parameter, the delayed SCSI scan, the control
// thread that runs one SCSI command at a time, disconnect and the reset hooks.
#include "usb.h"

#include <vorel/bitops.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/kthread.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/scsi/scsi_proto.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/usb/hcd.h>
#include <vorel/utsname.h>

namespace vorel {

// ---- Parameters -----------------------------------------------------------------------------

unsigned delay_use = 1000;
// Holds at most 127 characters plus the terminator. Mode 0644 lets root rewrite it at run time,
// which is why usb_stor_adjust_quirks reads it under the parameter lock.
char quirks[128];
static kparam_string quirks_string = {sizeof quirks, quirks};
module_param_cb("usb_storage.", quirks, &param_ops_string, &quirks_string, 0644);

// Seconds, or milliseconds with the suffix "ms".
int delay_use_set(const char *val, const kernel_param *kp)
{
    const char *s = skip_spaces(val);
    size_t len = strlen(s);
    // Writes through sysfs usually end in a newline. One is dropped here, so that the suffix test
    // below looks at the real last characters.
    if (len && s[len - 1] == '\n')
        len--;
    // An empty or blank value means no delay and is not an error.
    if (!len) {
        *static_cast<unsigned *>(kp->target) = 0;
        return 0;
    }
    bool ms = len >= 2 && s[len - 2] == 'm' && s[len - 1] == 's';
    if (ms)
        len -= 2;
    // The digits, plus the three zeros added for seconds, must fit in buf with its terminator.
    // That allows 12 characters for seconds and 15 for milliseconds.
    if (len + (ms ? 0 : 3) > 15)
        return -EINVAL;
    char buf[16];
    memcpy(buf, s, len);
    buf[len] = 0;
    // Seconds become milliseconds as text, "5" turning into "5000", so kstrtouint also catches
    // overflow of the product: "5000000" becomes 5000000000, which does not fit in 32 bits and is
    // refused.
    if (!ms)
        strcpy(buf + len, "000");
    unsigned v;
    // The parameter is written only after a successful parse, so a bad value, such as "ms" with no
    // digits, leaves the old delay in force.
    int ret = kstrtouint(buf, 10, &v);
    if (ret)
        return ret;
    *static_cast<unsigned *>(kp->target) = v;
    return 0;
}

// Prints a form that delay_use_set reads back to the same value: 2000 is shown as "2" and 1500 as
// "1500ms".
int delay_use_get(char *buffer, const kernel_param *kp)
{
    unsigned v = *static_cast<const unsigned *>(kp->target);
    if (v % 1000 == 0)
        return sprintf(buffer, "%u\n", v / 1000);
    return sprintf(buffer, "%u%s\n", v, "ms");
}

static const kernel_param_ops delay_use_ops = {0, delay_use_set, delay_use_get, nullptr};
module_param_cb("usb_storage.", delay_use, &delay_use_ops, &delay_use, 0644);

// ---- Tables ---------------------------------------------------------------------------------

#define UNUSUAL_DEV(vid, pid, lo, hi, vendor, product, cl, pr, init, flags)                        \
    {USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI, vid, pid, lo, hi, 0, 0, 0, \
     0, 0, 0, 0, flags},
// Matches on the interface's class, subclass and protocol instead of on device ids, and carries no
// flags.
#define USUAL_DEV(sc, pr) {USB_DEVICE_ID_MATCH_INT_INFO, 0, 0, 0, 0, 0, 0, 0, USB_CLASS_MASS_STORAGE, sc, pr, 0, 0},
// unusual_devs.h is expanded twice with different macros, so entry i here and entry i of
// us_unusual_dev_list come from the same source line. storage_probe depends on that pairing. The
// empty last entry ends the table for the USB core.
const usb_device_id usb_storage_usb_ids[] = {
#include "unusual_devs.h"
    {},
};
#undef UNUSUAL_DEV
#undef USUAL_DEV

// The second expansion keeps what the id table has no room for: names, protocol and transport
// overrides and the init function. The flags stay in the id table as driver_info.
#define UNUSUAL_DEV(vid, pid, lo, hi, vendor, product, cl, pr, init, flags) {vendor, product, cl, pr, init},
#define USUAL_DEV(sc, pr) {nullptr, nullptr, sc, pr, nullptr},
const us_unusual_entry us_unusual_dev_list[] = {
#include "unusual_devs.h"
    {},
};
#undef UNUSUAL_DEV
#undef USUAL_DEV

// Leaves out the empty terminator, so it is also the bound for a valid index into either table.
const size_t usb_storage_usb_ids_count = sizeof usb_storage_usb_ids / sizeof usb_storage_usb_ids[0] - 1;
static_assert(sizeof usb_storage_usb_ids / sizeof usb_storage_usb_ids[0] ==
              sizeof us_unusual_dev_list / sizeof us_unusual_dev_list[0]);

// The entry of ids added at run time.
static const us_unusual_entry for_dynamic_ids = {nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, nullptr};

const char *const us_flag_names[32] = {
    "SINGLE_LUN", "NEED_OVERRIDE", "SCM_MULT_TARG", "FIX_INQUIRY", "FIX_CAPACITY", "IGNORE_RESIDUE", "BULK32",
    "NOT_LOCKABLE", "GO_SLOW", "NO_WP_DETECT", "MAX_SECTORS_64", "IGNORE_DEVICE", "CAPACITY_HEURISTICS",
    "MAX_SECTORS_MIN", "BULK_IGNORE_TAG", "SANE_SENSE", "CAPACITY_OK", "BAD_SENSE", "NO_READ_DISC_INFO",
    "NO_READ_CAPACITY_16", "INITIAL_READ10", "WRITE_CACHE", "NEEDS_CAP16", "IGNORE_UAS", "BROKEN_FUA", "NO_ATA_1X",
    "NO_REPORT_OPCODES", "MAX_SECTORS_240", "NO_REPORT_LUNS", "ALWAYS_SYNC", "NO_SAME", "SENSE_AFTER_SYNC",
};

// ---- Quirk overrides ------------------------------------------------------------------------

// The flags every "quirks" entry replaces: all that have a letter, but NO_SAME, which an entry
// can only add.
static constexpr u32 QUIRKS_KEPT = 0xc140614e;

// Entries have the form vid:pid:letters, with hexadecimal ids and commas between entries, and the
// first match wins. With "1234:5678:im" device 1234:5678 gets IGNORE_DEVICE and MAX_SECTORS_64. A
// matching entry without letters is still a match and clears every replaceable flag.
void usb_stor_adjust_quirks(usb_device *udev, u64 *fflags)
{
    u16 vid = le16_to_cpu(udev->descriptor.idVendor), pid = le16_to_cpu(udev->descriptor.idProduct);
    u32 f = 0;
    // Keeps the string from being rewritten through sysfs while p walks over it. Both ways out
    // must release it.
    kernel_param_lock(nullptr);
    char *p = quirks;
    while (*p) {
        // Each simple_strtoul moves p past the digits it read, and the product id is parsed only
        // if the vendor id matched. On a match p rests on the second colon; otherwise the inner
        // loop moves it just past the next comma or to the end of the string.
        if (vid == simple_strtoul(p, &p, 16) && *p == ':' && pid == simple_strtoul(p + 1, &p, 16) && *p == ':')
            break;
        while (*p) {
            if (*p++ == ',')
                break;
        }
    }
    // Reaching the end means that no entry matched, and the caller's flags stay exactly as they
    // were.
    if (!*p) {
        kernel_param_unlock(nullptr);
        return;
    }
    // The first increment steps over the colon. Letters may be in either case, and unknown ones
    // are ignored.
    while (*++p && *p != ',') {
        switch (tolower(*p)) {
        case 'a': f |= US_FL_SANE_SENSE; break;
        case 'b': f |= US_FL_BAD_SENSE; break;
        case 'c': f |= US_FL_FIX_CAPACITY; break;
        case 'd': f |= US_FL_NO_READ_DISC_INFO; break;
        case 'e': f |= US_FL_NO_READ_CAPACITY_16; break;
        case 'f': f |= US_FL_NO_REPORT_OPCODES; break;
        case 'g': f |= US_FL_MAX_SECTORS_240; break;
        case 'h': f |= US_FL_CAPACITY_HEURISTICS; break;
        case 'i': f |= US_FL_IGNORE_DEVICE; break;
        case 'j': f |= US_FL_NO_REPORT_LUNS; break;
        case 'k': f |= US_FL_NO_SAME; break;
        case 'l': f |= US_FL_NOT_LOCKABLE; break;
        case 'm': f |= US_FL_MAX_SECTORS_64; break;
        case 'n': f |= US_FL_INITIAL_READ10; break;
        case 'o': f |= US_FL_CAPACITY_OK; break;
        case 'p': f |= US_FL_WRITE_CACHE; break;
        case 'r': f |= US_FL_IGNORE_RESIDUE; break;
        case 's': f |= US_FL_SINGLE_LUN; break;
        case 't': f |= US_FL_NO_ATA_1X; break;
        case 'u': f |= US_FL_IGNORE_UAS; break;
        case 'w': f |= US_FL_NO_WP_DETECT; break;
        case 'y': f |= US_FL_ALWAYS_SYNC; break;
        default: break;
        }
    }
    kernel_param_unlock(nullptr);
    // Only the low 32 bits are rebuilt. A flag in QUIRKS_KEPT survives from the table, any other
    // low flag is set only if its letter was given, and the upper half is carried over unchanged.
    u32 low = (u32(*fflags) & QUIRKS_KEPT) | f;
    *fflags = (*fflags & ~u64(0xffffffff)) | low;
}

// ---- INQUIRY answered from the table --------------------------------------------------------

void fill_inquiry_response(us_device *us, u8 *data, unsigned data_len)
{
    // The code below writes up to byte 35, so a shorter buffer is left alone and nothing is copied
    // to the command.
    if (data_len < 36)
        return;
    // INQUIRY text fields are padded with spaces, not zeros, so vendor (8 bytes), product (16) and
    // revision (4) are blanked first and then overwritten by what is known.
    memset(data + 8, ' ', 28);
    // Bit 0x20 in byte 0 is the peripheral qualifier for a unit that is not connected. In that
    // case the names and revision stay blank.
    if (!(data[0] & 0x20)) {
        if (us->unusual->vendor_name) {
            // The length is cut to the field's width, and no terminator is copied, as the field
            // has none.
            size_t n = strnlen(us->unusual->vendor_name, 8);
            memcpy(data + 8, us->unusual->vendor_name, n);
        }
        if (us->unusual->product_name) {
            size_t n = strnlen(us->unusual->product_name, 16);
            memcpy(data + 16, us->unusual->product_name, n);
        }
        // The revision is the device's BCD release number, one digit per nibble: 0x0123 becomes
        // "0123".
        u16 bcd = le16_to_cpu(us->usb_dev->descriptor.bcdDevice);
        data[32] = u8('0' + ((bcd >> 12) & 0x0f));
        data[33] = u8('0' + ((bcd >> 8) & 0x0f));
        data[34] = u8('0' + ((bcd >> 4) & 0x0f));
        data[35] = u8('0' + (bcd & 0x0f));
    }
    // The target is current_cmd, so this may only be called while that command is being handled.
    usb_stor_set_xfer_buf(data, data_len, us->current_cmd);
}

// ---- The control thread ---------------------------------------------------------------------

static int usb_stor_control_thread(void *arg)
{
    auto *us = static_cast<us_device *>(arg);
    scsi_host *host = us_to_host(us);
    for (;;) {
        // A completion arrives for a queued command and also from release_everything at teardown.
        // A nonzero return means that a signal broke the wait, and the thread then goes to the
        // parking loop below.
        if (wait_for_completion_interruptible(&us->cmnd_ready))
            break;
        // Held for the whole command, so a reset between pre_reset and post_reset, or the LUN
        // query of the scan, can't overlap with a transfer.
        mutex_lock(&us->device_lock);
        spin_lock_irq(host->host_lock);
        scsi_cmnd *srb = us->current_cmd;
        // A wakeup without a command is the request to exit, which release_everything makes.
        if (!srb) {
            spin_unlock_irq(host->host_lock);
            mutex_unlock(&us->device_lock);
            break;
        }
        // The command timed out before it was started, so the device isn't touched. host_lock
        // stays held on this branch; the other one drops it, because handlers may sleep, and takes
        // it again, so both arrive below with the lock held.
        if (test_bit(US_FLIDX_TIMED_OUT, &us->dynamic_flags)) {
            srb->result = DID_ABORT << 16;
        } else {
            spin_unlock_irq(host->host_lock);
            if (srb->sc_data_direction == DIR_BIDIRECTIONAL) {
                srb->result = DID_ERROR << 16;
            } else if (srb->device->id && !(us->fixed_flags & US_FL_SCM_MULT_TARG)) {
                // Without SCM_MULT_TARG the device is a single target, and only id 0 exists.
                srb->result = DID_BAD_TARGET << 16;
            } else if (srb->device->lun > us->max_lun) {
                // max_lun is the highest valid number, not a count, so a LUN equal to it is
                // accepted.
                srb->result = DID_BAD_TARGET << 16;
            } else if (srb->cmnd[0] == INQUIRY && (us->fixed_flags & US_FL_FIX_INQUIRY)) {
                // Describes a removable disk (0x80 in byte 1). The additional length 0x1f is 31
                // bytes after the first 5, which makes the 36 bytes passed on.
                u8 data[36] = {0x00, 0x80, 0x02, 0x02, 0x1f, 0x00, 0x00, 0x00};
                fill_inquiry_response(us, data, 36);
                srb->result = SAM_STAT_GOOD;
            } else {
                us->protocol_handler(srb, us);
            }
            spin_lock_irq(host->host_lock);
        }
        // An aborted command belongs to the abort path.
        if (srb->result == DID_ABORT << 16)
            srb = nullptr;
        // Tested again because the timeout may have come while the handler ran. The waiter on
        // notify is released and both flags are cleared under host_lock, so the next command
        // doesn't inherit them.
        if (test_bit(US_FLIDX_TIMED_OUT, &us->dynamic_flags)) {
            complete(&us->notify);
            clear_bit(US_FLIDX_ABORTING, &us->dynamic_flags);
            clear_bit(US_FLIDX_TIMED_OUT, &us->dynamic_flags);
        }
        // The slot is emptied under host_lock and before the command is completed, so by the time
        // the SCSI layer hears of it the thread can accept another.
        us->current_cmd = nullptr;
        spin_unlock_irq(host->host_lock);
        mutex_unlock(&us->device_lock);
        // Called with both locks dropped, as completion runs code of the SCSI layer.
        if (srb)
            scsi_done_direct(srb);
    }
    // The thread must still exist when kthread_stop is called on it, so it parks here. Setting the
    // state before testing kthread_should_stop means that a wakeup between the test and schedule
    // is not lost.
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// ---- Probe ----------------------------------------------------------------------------------

static void usb_stor_scan_dwork(work_item *work)
{
    us_device *us = container_of(to_delayed_work(work), us_device, scan_work);
    scsi_host *host = us_to_host(us);
    // With either flag usb_stor_probe2 has already fixed max_lun, and only the Bulk transport has
    // a request to ask the device for it.
    if (us->protocol == USB_PR_BULK && !(us->fixed_flags & (US_FL_SINGLE_LUN | US_FL_SCM_MULT_TARG))) {
        // The query is a transfer of its own and must not run in the middle of a command or a
        // reset.
        mutex_lock(&us->device_lock);
        us->max_lun = u8(usb_stor_Bulk_max_lun(us));
        // The host's limit is a count while ours is a highest number, so 15 here becomes 16 there.
        // Up to 7 the host's existing limit is kept.
        if (us->max_lun >= 8)
            host->max_lun = us->max_lun + 1u;
        mutex_unlock(&us->device_lock);
    }
    scsi_scan_host(host);
    // Cleared only once the scan has returned, so the bit covers both the delay and the scan
    // itself.
    clear_bit(US_FLIDX_SCAN_PENDING, &us->dynamic_flags);
}

// Frees what probe set up and drops the host, which holds the record.
static void release_everything(us_device *us)
{
    // Must come before kthread_stop: with no current command this wakeup takes the control thread
    // out of its command loop. It also runs after a partial probe, so the steps below rely on
    // unset fields being null.
    complete(&us->cmnd_ready);
    if (us->control_thread)
        kthread_stop(us->control_thread);
    // The destructor gets to release what extra points to before the block itself is freed.
    if (us->extra) {
        if (us->extra_destructor)
            us->extra_destructor(us->extra);
        kfree(us->extra);
    }
    usb_free_urb(us->current_urb);
    kfree(us->ctrl_request);
    if (us->io_buffer)
        usb_free_coherent(us->usb_dev, US_IOBUF_SIZE, us->io_buffer, us->io_buffer_dma);
    dev_set_drvdata(&us->usb_intf->dev, nullptr);
    // Has to be last: us lies inside the host's allocation, and this may free it.
    scsi_host_put(us_to_host(us));
}

static const char *const unneeded_msgs[] = {"an unneeded SubClass entry", "an unneeded Protocol entry",
                                            "unneeded SubClass and Protocol entries"};

// First half of the probe. On failure it has already released everything, so the caller must not
// use *pus or clean up. On success ownership passes to usb_stor_probe2, which releases everything
// if it fails in turn.
int usb_stor_probe1(us_device **pus, usb_interface *intf, const usb_device_id *id, const us_unusual_entry *unusual,
                    const scsi_host_template *sht)
{
    dev_info(&intf->dev, "USB Mass Storage device detected\n");
    // The extra size reserves room for us_device behind the host, so one allocation and one
    // reference count serve both.
    scsi_host *host = scsi_host_alloc(sht, sizeof(us_device));
    if (!host) {
        dev_warn(&intf->dev, "Unable to allocate the scsi host\n");
        return -ENOMEM;
    }
    usb_device *udev = interface_to_usbdev(intf);
    host->max_cmd_len = 16;
    host->sg_tablesize = u16(udev->bus->sg_tablesize ? udev->bus->sg_tablesize : 128);
    us_device *us = host_to_us(host);
    *pus = us;
    // Set up before the first step that can fail, because release_everything signals cmnd_ready on
    // every path.
    mutex_init(&us->device_lock);
    init_completion(&us->cmnd_ready);
    init_completion(&us->notify);
    init_waitqueue_head(&us->delay_wait);
    INIT_DELAYED_WORK(&us->scan_work, usb_stor_scan_dwork);

    us->usb_intf = intf;
    us->usb_dev = udev;
    us->ifnum = intf->cur_altsetting->desc.bInterfaceNumber;
    dev_set_drvdata(&intf->dev, us);
    us->ctrl_request = static_cast<usb_ctrlrequest *>(kmalloc(sizeof(usb_ctrlrequest), GFP_KERNEL));
    us->io_buffer = static_cast<u8 *>(usb_alloc_coherent(udev, US_IOBUF_SIZE, GFP_KERNEL, &us->io_buffer_dma));
    // Tested together, since release_everything copes with either one missing.
    if (!us->ctrl_request || !us->io_buffer) {
        release_everything(us);
        return -ENOMEM;
    }

    const usb_interface_descriptor *idesc = &intf->cur_altsetting->desc;
    us->unusual = unusual;
    // USB_SC_DEVICE and USB_PR_DEVICE in the table mean that the interface's own descriptor is
    // used; any other value replaces what the device reports.
    us->subclass = unusual->use_protocol == USB_SC_DEVICE ? idesc->bInterfaceSubClass : unusual->use_protocol;
    us->protocol = unusual->use_transport == USB_PR_DEVICE ? idesc->bInterfaceProtocol : unusual->use_transport;
    us->fixed_flags = u32(id->driver_info);
    // Runs after the table's flags are loaded, so the parameter can override them, and before the
    // first test of a flag, so that letter i can make the probe stop below.
    usb_stor_adjust_quirks(udev, &us->fixed_flags);

    if (us->fixed_flags & US_FL_IGNORE_DEVICE) {
        dev_info(&intf->dev, "device ignored\n");
        release_everything(us);
        return -ENODEV;
    }
    // The slow-down is kept for high-speed links and dropped at other speeds.
    if (udev->speed != USB_SPEED_HIGH)
        us->fixed_flags &= ~US_FL_GO_SLOW;
    if (us->fixed_flags)
        dev_info(&intf->dev, "Quirks match for vid %04x pid %04x: %llx\n", le16_to_cpu(udev->descriptor.idVendor),
                 le16_to_cpu(udev->descriptor.idProduct), static_cast<unsigned long long>(us->fixed_flags));

    if (unusual->vendor_name || unusual->product_name) {
        // Works out the message index: a needless subclass override gives 0, a needless protocol
        // override gives 1 and both give 2. It stays -1 if every override changes something, and
        // then nothing is printed.
        int msg = -1;
        if (unusual->use_protocol != USB_SC_DEVICE && us->subclass == idesc->bInterfaceSubClass)
            msg += 1;
        if (unusual->use_transport != USB_PR_DEVICE && us->protocol == idesc->bInterfaceProtocol)
            msg += 2;
        if (msg >= 0 && !(us->fixed_flags & US_FL_NEED_OVERRIDE)) {
            dev_notice(&udev->dev,
                       "This device (%04x,%04x,%04x S %02x P %02x) has %s in unusual_devs (kernel %s)\n",
                       le16_to_cpu(udev->descriptor.idVendor), le16_to_cpu(udev->descriptor.idProduct),
                       le16_to_cpu(udev->descriptor.bcdDevice), idesc->bInterfaceSubClass,
                       idesc->bInterfaceProtocol, unneeded_msgs[msg], init_uts_ns.name.release);
            dev_notice(&udev->dev, "Please report this line, with the device's ids, to the system's developers\n");
        }
    }

    switch (us->protocol) {
    case USB_PR_CB:
        us->transport_name = "Control/Bulk";
        us->transport = usb_stor_CB_transport;
        us->transport_reset = usb_stor_CB_reset;
        us->max_lun = 7;
        break;
    case USB_PR_CBI:
        us->transport_name = "Control/Bulk/Interrupt";
        us->transport = usb_stor_CB_transport;
        us->transport_reset = usb_stor_CB_reset;
        us->max_lun = 7;
        break;
    // Sets no max_lun, as the delayed scan asks the device for it.
    case USB_PR_BULK:
        us->transport_name = "Bulk";
        us->transport = usb_stor_Bulk_transport;
        us->transport_reset = usb_stor_Bulk_reset;
        break;
    // The transport stays null, and usb_stor_probe2 refuses such a device with -ENXIO unless it
    // has been set in between. An unknown subclass ends the same way through protocol_handler.
    default:
        break;
    }
    // Comes after the transport switch on purpose: the subclasses with a single unit lower max_lun
    // from 7 to 0.
    switch (us->subclass) {
    case USB_SC_RBC:
        us->protocol_name = "Reduced Block Commands (RBC)";
        us->protocol_handler = usb_stor_transparent_scsi_command;
        break;
    case USB_SC_8020:
        us->protocol_name = "8020i";
        us->protocol_handler = usb_stor_pad12_command;
        us->max_lun = 0;
        break;
    case USB_SC_QIC:
        us->protocol_name = "QIC-157";
        us->protocol_handler = usb_stor_pad12_command;
        us->max_lun = 0;
        break;
    case USB_SC_UFI:
        us->protocol_name = "Uniform Floppy Interface (UFI)";
        us->protocol_handler = usb_stor_ufi_command;
        break;
    case USB_SC_8070:
        us->protocol_name = "8070i";
        us->protocol_handler = usb_stor_pad12_command;
        us->max_lun = 0;
        break;
    case USB_SC_SCSI:
        us->protocol_name = "Transparent SCSI";
        us->protocol_handler = usb_stor_transparent_scsi_command;
        break;
    default:
        break;
    }
    return 0;
}

// Second half of the probe. The steps run in order of dependence: pipes and URB, then the init
// function, then the thread, then the host, then the scan. Any failure undoes both halves.
int usb_stor_probe2(us_device *us)
{
    scsi_host *host = us_to_host(us);
    int result;
    if (!us->transport || !us->protocol_handler) {
        result = -ENXIO;
        goto fail;
    }
    if (us->fixed_flags & US_FL_SCM_MULT_TARG) {
        us->max_lun = 7;
        host->this_id = 7;
    } else {
        host->max_id = 1;
        if (us->transport == usb_stor_Bulk_transport)
            host->no_scsi2_lun_in_cdb = 1;
    }
    // Placed after the multi-target case, so SINGLE_LUN wins if both flags are set.
    if (us->fixed_flags & US_FL_SINGLE_LUN)
        us->max_lun = 0;

    {
        usb_host_interface *alt = us->usb_intf->cur_altsetting;
        usb_endpoint_descriptor *ep_in, *ep_out, *ep_int;
        // A bulk endpoint in each direction is required whatever the transport.
        result = usb_find_common_endpoints(alt, &ep_in, &ep_out, nullptr, nullptr);
        if (result)
            goto fail;
        // Looked up separately because a missing interrupt endpoint is fatal only for CBI. ep_int
        // may be used only if this succeeded, hence the test on r_int further down.
        int r_int = usb_find_common_endpoints(alt, nullptr, nullptr, &ep_int, nullptr);
        if (r_int && us->protocol == USB_PR_CBI) {
            result = r_int;
            goto fail;
        }
        usb_device *udev = us->usb_dev;
        us->send_ctrl_pipe = usb_sndctrlpipe(udev, 0);
        us->recv_ctrl_pipe = usb_rcvctrlpipe(udev, 0);
        us->send_bulk_pipe = usb_sndbulkpipe(udev, unsigned(usb_endpoint_num(ep_out)));
        us->recv_bulk_pipe = usb_rcvbulkpipe(udev, unsigned(usb_endpoint_num(ep_in)));
        if (!r_int) {
            us->recv_intr_pipe = usb_rcvintpipe(udev, unsigned(usb_endpoint_num(ep_int)));
            us->intr_interval = ep_int->bInterval;
        }
    }
    if (us->fixed_flags & US_FL_INITIAL_READ10)
        set_bit(US_FLIDX_REDO_READ10, &us->dynamic_flags);

    us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
    if (!us->current_urb) {
        result = -ENOMEM;
        goto fail;
    }
    // Called when the pipes and URB are ready but before the thread and host exist, so no SCSI
    // command can compete for the device. A nonzero result ends the probe.
    if (us->unusual->init_function) {
        result = us->unusual->init_function(us);
        if (result)
            goto fail;
    }
    {
        // Created before scsi_add_host, so a thread is there to serve commands once the host is
        // known to the SCSI layer.
        task_struct *th = kthread_create(usb_stor_control_thread, us, "usb-storage");
        if (IS_ERR(th)) {
            dev_warn(&us->usb_intf->dev, "Unable to start control thread\n");
            result = int(PTR_ERR(th));
            goto fail;
        }
        // Stored before anything else can fail, so that release_everything stops the thread.
        us->control_thread = th;
        wake_up_process(th);
    }
    snprintf(us->scsi_name, sizeof us->scsi_name, "usb-storage %s", dev_name(&us->usb_intf->dev));
    result = scsi_add_host(host, &us->usb_intf->dev);
    if (result) {
        dev_warn(&us->usb_intf->dev, "Unable to add the scsi host\n");
        goto fail;
    }
    // Set before the work is queued. With a delay of 0 the scan could otherwise finish and clear
    // the bit first, leaving it set for good.
    set_bit(US_FLIDX_SCAN_PENDING, &us->dynamic_flags);
    // delay_use is in milliseconds by now, whatever unit it was written in. The freezable queue
    // holds the scan back while the system is suspending.
    queue_delayed_work(system_freezable_wq, &us->scan_work, msecs_to_jiffies(delay_use));
    return 0;

fail:
    release_everything(us);
    return result;
}

int usb_usual_ignore_device(usb_interface *) { return 0; }

int storage_probe(usb_interface *intf, const usb_device_id *id)
{
    // If the UAS driver can handle the interface, this one declines it, so the two don't compete.
    if (uas_use_uas_driver(intf, id, nullptr))
        return -ENXIO;
    if (usb_usual_ignore_device(intf))
        return -ENXIO;
    const us_unusual_entry *unusual = &for_dynamic_ids;
    // An id added at run time lies outside the static table and keeps the generic entry. For one
    // inside, the pointer difference is the index of its twin in the other table.
    if (id >= usb_storage_usb_ids && id < usb_storage_usb_ids + usb_storage_usb_ids_count)
        unusual = &us_unusual_dev_list[id - usb_storage_usb_ids];
    us_device *us = nullptr;
    int result = usb_stor_probe1(&us, intf, id, unusual, &usb_stor_host_template);
    if (result)
        return result;
    return usb_stor_probe2(us);
}

void usb_stor_disconnect(usb_interface *intf)
{
    auto *us = static_cast<us_device *>(dev_get_drvdata(&intf->dev));
    scsi_host *host = us_to_host(us);
    // If the device is already gone, the flag goes up early, so that waiters on delay_wait and
    // later commands don't hold up the removal. If it is still attached, the flag waits until
    // scsi_remove_host has returned, so that closing commands can still reach it.
    if (us->usb_dev->state == USB_STATE_NOTATTACHED) {
        set_bit(US_FLIDX_DISCONNECTING, &us->dynamic_flags);
        wake_up(&us->delay_wait);
    }
    // Also waits for a scan in progress, which must not go on while its host is being removed.
    cancel_delayed_work_sync(&us->scan_work);
    scsi_remove_host(host);
    spin_lock_irq(host->host_lock);
    set_bit(US_FLIDX_DISCONNECTING, &us->dynamic_flags);
    spin_unlock_irq(host->host_lock);
    wake_up(&us->delay_wait);
    // Frees us as well, so neither us nor host may be touched after this.
    release_everything(us);
}

int usb_stor_pre_reset(usb_interface *intf)
{
    auto *us = static_cast<us_device *>(dev_get_drvdata(&intf->dev));
    // Deliberately still held on return: it waits for the running command to finish and blocks new
    // ones until usb_stor_post_reset unlocks it.
    mutex_lock(&us->device_lock);
    return 0;
}

int usb_stor_post_reset(usb_interface *intf)
{
    auto *us = static_cast<us_device *>(dev_get_drvdata(&intf->dev));
    // Reported while device_lock is still held, so the SCSI layer learns of the reset before the
    // control thread can start another command.
    usb_stor_report_bus_reset(us);
    mutex_unlock(&us->device_lock);
    return 0;
}

// soft_unbind keeps the USB core from shutting the endpoints down before disconnect runs, which
// lets scsi_remove_host send its last commands on an unbind from a device that is still attached.
usb_driver usb_storage_driver = {
    .name = "usb-storage",
    .probe = storage_probe,
    .disconnect = usb_stor_disconnect,
    .pre_reset = usb_stor_pre_reset,
    .post_reset = usb_stor_post_reset,
    .id_table = usb_storage_usb_ids,
    .supports_autosuspend = 1,
    .soft_unbind = 1,
};

int usb_storage_driver_init()
{
    // The template must be filled before registration, because registering can probe devices
    // already plugged in, and storage_probe passes it to scsi_host_alloc.
    usb_stor_host_template_init(&usb_stor_host_template, "usb-storage", nullptr);
    return usb_register_driver(&usb_storage_driver, nullptr, "usb_storage");
}
device_initcall(usb_storage_driver_init);

} // namespace vorel
