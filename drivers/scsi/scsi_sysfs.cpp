// The bus "scsi" and the class "scsi_device": hosts, targets and logical units as devices,
// device naming and the two-step add, removal and release, the attributes of devices and hosts.
#include <vorel/blk-mq.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/sysfs.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

namespace vorel {

// Shows scsi_device and scsi_host fields as text and raw attributes, binds upper drivers to
// logical units, and takes a unit from initialization to freeing. scsi_sysfs_device_initialize
// prepares two embedded devices, sdev_gendev and its class child sdev_dev, and links the unit into
// the host and target lists. scsi_sysfs_add_sdev then makes both visible, and __scsi_remove_device
// takes them down again. The memory itself goes in scsi_device_dev_release, once the last
// reference to sdev_gendev is dropped. Here host_lock guards the lists, state_mutex a unit's state
// changes and scan_mutex its removal. The bus and class must be registered before units are added.
static void scsi_device_dev_release(device *dev);

// ---- device attributes ----

static scsi_device *attr_sdev(device *dev) { return to_scsi_device(dev); }

// Generates the show handler and the read-only attribute that points at it. The cast of sdev to
// void is there for iocounterbits, whose expression uses no device. The final declaration has no
// semicolon, so the line using the macro supplies it.
#define SDEV_SHOW(field, fmt, expr)                                                                \
    static ssize_t field##_show(device *dev, device_attribute *, char *buf)                        \
    {                                                                                              \
        scsi_device *sdev = attr_sdev(dev);                                                        \
        (void)sdev;                                                                                \
        return sysfs_emit(buf, fmt, expr);                                                         \
    }                                                                                              \
    static DEVICE_ATTR_RO(field)

SDEV_SHOW(device_blocked, "%d\n", atomic_read(&sdev->device_blocked));
// __scsi_remove_device sets the map pointer to null after freeing the map, so a unit without one
// reports 0 instead of counting bits in freed memory.
SDEV_SHOW(device_busy, "%d\n", int(sdev->budget_map.map ? sbitmap_weight(&sdev->budget_map) : 0));
SDEV_SHOW(type, "%d\n", sdev->type);
SDEV_SHOW(scsi_level, "%d\n", sdev->scsi_level);
// The precision stops the read after 8 bytes, so the field needs no terminating zero. The model
// and revision below are bounded the same way, at 16 and 4 bytes.
SDEV_SHOW(vendor, "%.8s\n", sdev->vendor);
SDEV_SHOW(model, "%.16s\n", sdev->model);
SDEV_SHOW(rev, "%.4s\n", sdev->rev);
// The counter is a signed int, so it goes through unsigned before it is widened. A counter that
// wrapped to -1 prints as 0xffffffff; widened directly, it would print sixteen f digits.
SDEV_SHOW(iorequest_cnt, "0x%llx\n", (unsigned long long)unsigned(atomic_read(&sdev->iorequest_cnt)));
SDEV_SHOW(iodone_cnt, "0x%llx\n", (unsigned long long)unsigned(atomic_read(&sdev->iodone_cnt)));
SDEV_SHOW(ioerr_cnt, "0x%llx\n", (unsigned long long)unsigned(atomic_read(&sdev->ioerr_cnt)));
SDEV_SHOW(iotmo_cnt, "0x%llx\n", (unsigned long long)unsigned(atomic_read(&sdev->iotmo_cnt)));
// Tells readers where the counters above wrap; it has to agree with their cast to a 32-bit
// unsigned.
SDEV_SHOW(iocounterbits, "%d\n", 32);
// This must stay the same text that scsi_bus_uevent sends, because module loading matches on
// either one. Type 5 gives "scsi:t-0x05".
SDEV_SHOW(modalias, "scsi:t-0x%02x\n", sdev->type);
SDEV_SHOW(cdl_supported, "%d\n", int(sdev->cdl_supported));

// Any write starts the rescan; the text is never looked at, and the full count is returned so that
// the writer does not retry the rest.
static ssize_t rescan_store(device *dev, device_attribute *, const char *, size_t count)
{
    scsi_rescan_device(attr_sdev(dev));
    return ssize_t(count);
}
static DEVICE_ATTR_WO(rescan);

// Removing an attribute file waits for its running handlers, so this handler would wait for itself
// unless it first gives up its active protection. That happens before scsi_remove_device takes
// scan_mutex; otherwise another removal holding that mutex could wait for this write while this
// write waits for the mutex.
static ssize_t delete_store(device *dev, device_attribute *attr, const char *, size_t count)
{
    scsi_device *sdev = attr_sdev(dev);
    if (scsi_device_get(sdev))
        return -ENODEV;
    // The file is removed while its own write runs.
    kernfs_node *kn = sysfs_break_active_protection(&dev->kobj, &attr->attr);
    WARN_ON_ONCE(!kn);
    // The file goes first, on its own, so no further write to it can start while the removal below
    // is under way.
    device_remove_file(dev, attr);
    scsi_remove_device(sdev);
    if (kn)
        sysfs_unbreak_active_protection(kn);
    // The reference taken at the top keeps sdev valid after __scsi_remove_device has dropped its
    // own, so it is released only when nothing here uses the unit any more.
    scsi_device_put(sdev);
    return ssize_t(count);
}
static device_attribute dev_attr_delete = {{"delete", 0200}, nullptr, delete_store};

// The state among first..last whose name, with a line end and nothing more, was written; 0
// when none.
static int state_by_name(const char *buf, size_t count, int first, int last, const char *(*name_of)(int))
{
    // The search relies on first being above 0, because 0 is the answer for no match.
    for (int st = first; st <= last; st++) {
        const char *name = name_of(st);
        size_t len = strlen(name);
        // The length test comes first, which keeps buf[len] inside the written text. For the
        // 7-letter name "running" the count must be 8 with a line end as the last byte, so
        // "running" without a line end and "running2" with one are both refused.
        if (count == len + 1 && strncmp(name, buf, len) == 0 && buf[len] == '\n')
            return st;
    }
    return 0;
}

static scsi_device_state sdev_state_by_name(const char *buf, size_t count)
{
    // The lambda adapts the int that state_by_name counts with to the enum the name function
    // takes. It captures nothing, so it converts to a plain function pointer.
    return scsi_device_state(state_by_name(buf, count, SDEV_CREATED, SDEV_CREATED_BLOCK, [](int st) {
        return scsi_device_state_name(scsi_device_state(st));
    }));
}

static ssize_t state_show(device *dev, device_attribute *, char *buf)
{
    const char *name = scsi_device_state_name(attr_sdev(dev)->sdev_state);
    if (!name)
        return -EINVAL;
    return sysfs_emit(buf, "%s\n", name);
}

static ssize_t state_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_device *sdev = attr_sdev(dev);
    scsi_device_state state = sdev_state_by_name(buf, count);
    // Other states have names that parse but belong to the driver core's own transitions, so a
    // user may ask only for these two. An unmatched text also ends here.
    if (state != SDEV_RUNNING && state != SDEV_OFFLINE)
        return -EINVAL;
    int ret = 0;
    mutex_lock(&sdev->state_mutex);
    // The current state must be one of the same two, so a write cannot pull a unit out of a
    // blocked state or out of its removal. Testing and setting under one hold of state_mutex keeps
    // the state from changing in between.
    if (sdev->sdev_state != SDEV_RUNNING && sdev->sdev_state != SDEV_OFFLINE)
        ret = -EINVAL;
    else if (!(sdev->sdev_state == SDEV_RUNNING && state == SDEV_RUNNING))
        ret = scsi_device_set_state(sdev, state) ? -EINVAL : 0;
    mutex_unlock(&sdev->state_mutex);
    if (ret)
        return ret;
    // Reached with state_mutex released, and also when the unit was already running: writing
    // "running" again changes no state but still restarts the queues and rescans.
    if (state == SDEV_RUNNING) {
        blk_mq_run_hw_queues(sdev->request_queue, true);
        scsi_rescan_device(sdev);
    }
    return ssize_t(count);
}
static DEVICE_ATTR_RW(state);

static ssize_t timeout_show(device *dev, device_attribute *, char *buf)
{
    // The queue keeps the timeout in jiffies; the division gives whole seconds and drops any
    // fraction.
    return sysfs_emit(buf, "%d\n", int(attr_sdev(dev)->request_queue->rq_timeout / HZ));
}

static ssize_t timeout_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    int timeout;
    // The upper bound keeps the conversion to milliseconds from overflowing: INT32_MAX / 1000 is
    // 2147483, and 2147483 * 1000 = 2147483000 still fits in 32 bits. Zero and negative timeouts
    // are refused.
    if (kstrtoint(buf, 0, &timeout) || timeout <= 0 || timeout > INT32_MAX / 1000)
        return -EINVAL;
    blk_queue_rq_timeout(attr_sdev(dev)->request_queue, unsigned(msecs_to_jiffies(unsigned(timeout) * 1000)));
    return ssize_t(count);
}
static DEVICE_ATTR_RW(timeout);

static ssize_t eh_timeout_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(attr_sdev(dev)->eh_timeout / HZ));
}

static ssize_t eh_timeout_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    // The capability is tested at each write, so permission to open the file is not enough by
    // itself.
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    unsigned eh_timeout;
    int err = kstrtouint(buf, 10, &eh_timeout);
    if (err)
        return err;
    // The largest value accepted is 4294967, whose 4294967000 milliseconds fit in an unsigned;
    // 4294968 would wrap to a very short timeout. Zero is accepted, unlike for the request
    // timeout.
    if (eh_timeout > UINT32_MAX / 1000)
        return -EINVAL;
    attr_sdev(dev)->eh_timeout = unsigned(msecs_to_jiffies(eh_timeout * 1000));
    return ssize_t(count);
}
static DEVICE_ATTR_RW(eh_timeout);

static ssize_t queue_type_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", attr_sdev(dev)->simple_tags ? "simple" : "none");
}

static ssize_t queue_type_store(device *dev, device_attribute *, const char *, size_t count)
{
    scsi_device *sdev = attr_sdev(dev);
    // A unit with tag support accepts the write and only logs that it had no effect, so existing
    // scripts keep working; without tag support the write fails.
    if (!sdev->tagged_supported)
        return -EINVAL;
    sdev_printk(KERN_INFO, sdev, "ignoring write to deprecated queue_type attribute");
    return ssize_t(count);
}
static DEVICE_ATTR_RW(queue_type);

static ssize_t queue_depth_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", attr_sdev(dev)->queue_depth);
}

static ssize_t queue_depth_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_device *sdev = attr_sdev(dev);
    const scsi_host_template *sht = sdev->host->hostt;
    // The depth belongs to the low-level driver, so a host without the callback cannot have it
    // changed. The file is then also shown as read-only by scsi_sdev_attr_is_visible.
    if (!sht->change_queue_depth)
        return -EINVAL;
    int depth;
    // Base 0 takes decimal, octal and hexadecimal, so "0x20" asks for 32. A unit may not queue
    // more than its whole host can.
    if (kstrtoint(buf, 0, &depth) || depth < 1 || depth > sdev->host->can_queue)
        return -EINVAL;
    int retval = sht->change_queue_depth(sdev, depth);
    if (retval < 0)
        return retval;
    // The ceiling is read back from the unit after the callback, not taken from the request, since
    // the driver may have settled on another depth.
    sdev->max_queue_depth = u16(sdev->queue_depth);
    return ssize_t(count);
}
static device_attribute dev_attr_queue_depth_rw = {{"queue_depth", 0644}, queue_depth_show, queue_depth_store};

static ssize_t queue_ramp_up_period_show(device *dev, device_attribute *, char *buf)
{
    // Kept in jiffies but shown and written in milliseconds; the store does the reverse
    // conversion.
    return sysfs_emit(buf, "%u\n", unsigned(jiffies_to_msecs(attr_sdev(dev)->queue_ramp_up_period)));
}

static ssize_t queue_ramp_up_period_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    unsigned period;
    if (kstrtouint(buf, 10, &period))
        return -EINVAL;
    attr_sdev(dev)->queue_ramp_up_period = msecs_to_jiffies(period);
    return ssize_t(count);
}
static DEVICE_ATTR_RW(queue_ramp_up_period);

static ssize_t blacklist_show(device *dev, device_attribute *, char *buf)
{
    u64 flags = attr_sdev(dev)->sdev_bflags;
    ssize_t len = 0;
    // len is both the place of the next word and the sign that a separator is needed. With bit 0
    // named and bit 3 unnamed, the text is the first name, a space and "INVALID_BIT(3)". With no
    // bit set nothing is written, not even a line end, and the read is empty.
    for (unsigned bit = 0; bit < 64; bit++) {
        if (!(flags & (1ull << bit)))
            continue;
        const char *sep = len ? " " : "";
        const char *name = scsi_devinfo_flag_name(bit);
        if (name)
            len += sysfs_emit_at(buf, int(len), "%s%s", sep, name);
        else
            len += sysfs_emit_at(buf, int(len), "%sINVALID_BIT(%u)", sep, bit);
    }
    if (len)
        len += sysfs_emit_at(buf, int(len), "\n");
    return len;
}
static DEVICE_ATTR_RO(blacklist);

static ssize_t wwid_show(device *dev, device_attribute *, char *buf)
{
    int count = scsi_vpd_lun_id(attr_sdev(dev), buf, PAGE_SIZE);
    // Only an identifier of positive length gets a line end; zero or a negative error goes back to
    // the reader unchanged.
    if (count > 0) {
        buf[count] = '\n';
        count++;
    }
    return count;
}
static DEVICE_ATTR_RO(wwid);

static ssize_t serial_show(device *dev, device_attribute *, char *buf)
{
    // One byte of the page is held back for the line end added below.
    int ret = scsi_vpd_lun_serial(attr_sdev(dev), buf, PAGE_SIZE - 1);
    if (ret < 0)
        return ret;
    buf[ret] = '\n';
    return ret + 1;
}
static DEVICE_ATTR_RO(serial);

static ssize_t cdl_enable_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", int(attr_sdev(dev)->cdl_enable));
}

static ssize_t cdl_enable_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    bool v;
    if (kstrtobool(buf, &v))
        return -EINVAL;
    // The unit's own answer decides: an error from switching command duration limits is returned
    // to the writer instead of the count.
    int ret = scsi_cdl_enable(attr_sdev(dev), v);
    return ret ? ret : ssize_t(count);
}
static DEVICE_ATTR_RW(cdl_enable);

// The supported-event bits a user may see and change.
struct sdev_evt_attribute {
    // Embedding the attribute lets one pair of handlers serve all the event files: they get a
    // pointer to dattr and step back to the enclosing record to find the bit number.
    device_attribute dattr;
    unsigned evt;
};

static ssize_t sdev_evt_show(device *dev, device_attribute *attr, char *buf)
{
    unsigned evt = container_of_member(attr, &sdev_evt_attribute::dattr)->evt;
    return sysfs_emit(buf, "%d\n", test_bit(evt, &attr_sdev(dev)->supported_events) ? 1 : 0);
}

static ssize_t sdev_evt_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    unsigned evt = container_of_member(attr, &sdev_evt_attribute::dattr)->evt;
    int val;
    if (kstrtoint(buf, 0, &val) || (val != 0 && val != 1))
        return -EINVAL;
    // The atomic bit operations let writes to different event files run at once without one losing
    // the other's change to the shared word.
    if (val)
        set_bit(evt, &attr_sdev(dev)->supported_events);
    else
        clear_bit(evt, &attr_sdev(dev)->supported_events);
    return ssize_t(count);
}

// The braces nest three deep: the sysfs name and mode, then the device attribute with its two
// handlers, then the event record with its bit.
#define SDEV_EVT(name, evt) static sdev_evt_attribute dev_attr_##name = {{{#name, 0444}, sdev_evt_show, sdev_evt_store}, evt}
SDEV_EVT(evt_media_change, SDEV_EVT_MEDIA_CHANGE);
SDEV_EVT(evt_inquiry_change_reported, SDEV_EVT_INQUIRY_CHANGE_REPORTED);
SDEV_EVT(evt_capacity_change_reported, SDEV_EVT_CAPACITY_CHANGE_REPORTED);
SDEV_EVT(evt_soft_threshold_reached, SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED);
SDEV_EVT(evt_mode_parameter_change_reported, SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED);
SDEV_EVT(evt_lun_change_reported, SDEV_EVT_LUN_CHANGE_REPORTED);

// Ends with a null entry, which is how sysfs finds the end. The visibility callback below compares
// addresses, so it depends on these same attribute objects being listed.
static sysfs_attribute *scsi_sdev_attrs[] = {
    &dev_attr_device_blocked.attr, &dev_attr_type.attr, &dev_attr_scsi_level.attr,
    &dev_attr_device_busy.attr, &dev_attr_vendor.attr, &dev_attr_model.attr,
    &dev_attr_rev.attr, &dev_attr_rescan.attr, &dev_attr_delete.attr,
    &dev_attr_state.attr, &dev_attr_timeout.attr, &dev_attr_eh_timeout.attr,
    &dev_attr_iocounterbits.attr, &dev_attr_iorequest_cnt.attr, &dev_attr_iodone_cnt.attr,
    &dev_attr_ioerr_cnt.attr, &dev_attr_iotmo_cnt.attr, &dev_attr_modalias.attr,
    &dev_attr_queue_depth_rw.attr, &dev_attr_queue_type.attr, &dev_attr_wwid.attr,
    &dev_attr_blacklist.attr, &dev_attr_serial.attr, &dev_attr_queue_ramp_up_period.attr,
    &dev_attr_cdl_supported.attr, &dev_attr_cdl_enable.attr,
    &dev_attr_evt_media_change.dattr.attr, &dev_attr_evt_inquiry_change_reported.dattr.attr,
    &dev_attr_evt_capacity_change_reported.dattr.attr, &dev_attr_evt_soft_threshold_reached.dattr.attr,
    &dev_attr_evt_mode_parameter_change_reported.dattr.attr, &dev_attr_evt_lun_change_reported.dattr.attr,
    nullptr,
};

// "queue_depth" is read-only and "queue_ramp_up_period" hidden when the host cannot change depths.
static umode_t scsi_sdev_attr_is_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    scsi_device *sdev = to_scsi_device(kobj_to_dev(kobj));
    bool can_change = sdev->host->hostt->change_queue_depth != nullptr;
    if (attr == &dev_attr_queue_depth_rw.attr && !can_change)
        return 0444;
    if (attr == &dev_attr_queue_ramp_up_period.attr && !can_change)
        return 0;
    return attr->mode;
}

static ssize_t inquiry_read(struct file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t off,
                            size_t count)
{
    scsi_device *sdev = to_scsi_device(kobj_to_dev(kobj));
    // The data may be absent, and the copy below bounds itself by inquiry_len, so a read at or
    // past the end returns 0 bytes.
    if (!sdev->inquiry)
        return -EINVAL;
    return memory_read_from_buffer(buf, count, &off, sdev->inquiry, sdev->inquiry_len);
}
// The size is given as 0 because the length differs between units; the read handler enforces the
// real end.
static const sysfs_bin_attribute dev_attr_inquiry = {{"inquiry", 0444}, 0, nullptr, nullptr, inquiry_read, nullptr,
                                                     nullptr, nullptr};

// The cached VPD pages, read under RCU: a rescan may swap a page's copy while it is read.
static ssize_t vpd_page_read(scsi_vpd *const &slot, char *buf, loff_t off, size_t count)
{
    // The slot comes in by reference so that its pointer is loaded here, inside the read-side
    // section. Passed by value, it would be loaded earlier and the page could be freed before the
    // copy. Length and data are taken from the same vpd, so they always belong together.
    rcu_read_lock();
    const scsi_vpd *vpd = rcu_dereference(slot);
    ssize_t ret = vpd ? memory_read_from_buffer(buf, count, &off, vpd->data, size_t(vpd->len)) : -EINVAL;
    rcu_read_unlock();
    return ret;
}

// Pastes the page name into the handler, the field vpd_ plus page and the file name, so the
// argument must match a scsi_vpd pointer field of scsi_device. pg80 yields the file "vpd_pg80",
// read from sdev->vpd_pg80.
#define SDEV_VPD_ATTR(page)                                                                        \
    static ssize_t vpd_##page##_read(struct file *, kobject *kobj, const sysfs_bin_attribute *,     \
                                     char *buf, loff_t off, size_t count)                          \
    {                                                                                              \
        return vpd_page_read(to_scsi_device(kobj_to_dev(kobj))->vpd_##page, buf, off, count);      \
    }                                                                                              \
    static const sysfs_bin_attribute dev_attr_vpd_##page = {                                       \
        {"vpd_" #page, 0444}, 0, nullptr, nullptr, vpd_##page##_read, nullptr, nullptr, nullptr}
SDEV_VPD_ATTR(pg0);
SDEV_VPD_ATTR(pg80);
SDEV_VPD_ATTR(pg83);
SDEV_VPD_ATTR(pg89);
SDEV_VPD_ATTR(pgb0);
SDEV_VPD_ATTR(pgb1);
SDEV_VPD_ATTR(pgb2);
SDEV_VPD_ATTR(pgb7);

static const sysfs_bin_attribute *const scsi_sdev_bin_attrs[] = {
    &dev_attr_inquiry,   &dev_attr_vpd_pg0,  &dev_attr_vpd_pg80, &dev_attr_vpd_pg83, &dev_attr_vpd_pg89,
    &dev_attr_vpd_pgb0, &dev_attr_vpd_pgb1, &dev_attr_vpd_pgb2, &dev_attr_vpd_pgb7, nullptr,
};

// Each raw-data file exists only when its data does.
static umode_t scsi_sdev_bin_attr_is_visible(kobject *kobj, const sysfs_bin_attribute *attr, int)
{
    scsi_device *sdev = to_scsi_device(kobj_to_dev(kobj));
    // The pointers are only compared with null, never followed, so no RCU read section is needed.
    // A new raw-data attribute needs a row here as well as in scsi_sdev_bin_attrs; without the row
    // it is shown even when it has no data.
    const struct {
        const sysfs_bin_attribute *attr;
        const void *data;
    } present[] = {
        {&dev_attr_inquiry, sdev->inquiry},     {&dev_attr_vpd_pg0, sdev->vpd_pg0},
        {&dev_attr_vpd_pg80, sdev->vpd_pg80},   {&dev_attr_vpd_pg83, sdev->vpd_pg83},
        {&dev_attr_vpd_pg89, sdev->vpd_pg89},   {&dev_attr_vpd_pgb0, sdev->vpd_pgb0},
        {&dev_attr_vpd_pgb1, sdev->vpd_pgb1},   {&dev_attr_vpd_pgb2, sdev->vpd_pgb2},
        {&dev_attr_vpd_pgb7, sdev->vpd_pgb7},
    };
    for (const auto &p : present)
        if (attr == p.attr && !p.data)
            return 0;
    return attr->attr.mode;
}

// Reached through scsi_dev_type, so every device of that type gets these files. The host
// template's own groups are set separately on sdev_gendev.
static const attribute_group scsi_sdev_attr_group = {
    .is_visible = scsi_sdev_attr_is_visible,
    .is_bin_visible = scsi_sdev_bin_attr_is_visible,
    .attrs = scsi_sdev_attrs,
    .bin_attrs = scsi_sdev_bin_attrs,
};
static const attribute_group *const scsi_sdev_attr_groups[] = {&scsi_sdev_attr_group, nullptr};

// ---- host attributes ----

static scsi_host *attr_shost(device *dev) { return class_to_shost(dev); }

// The handler is named after the field alone and only the attribute gets a shost prefix, so a
// field whose show handler already exists for units cannot use this macro. That is why the host
// state below has a handwritten shost_state_show.
#define SHOST_SHOW(field, fmt, expr)                                                               \
    static ssize_t field##_show(device *dev, device_attribute *, char *buf)                        \
    {                                                                                              \
        scsi_host *shost = attr_shost(dev);                                                        \
        return sysfs_emit(buf, fmt, expr);                                                         \
    }                                                                                              \
    static device_attribute dev_attr_shost_##field = {{#field, 0444}, field##_show, nullptr}

SHOST_SHOW(unique_id, "%u\n", shost->unique_id);
SHOST_SHOW(cmd_per_lun, "%hd\n", short(shost->cmd_per_lun));
SHOST_SHOW(can_queue, "%d\n", shost->can_queue);
SHOST_SHOW(sg_tablesize, "%hu\n", (unsigned short)shost->sg_tablesize);
SHOST_SHOW(sg_prot_tablesize, "%hu\n", (unsigned short)shost->sg_prot_tablesize);
SHOST_SHOW(prot_capabilities, "%u\n", shost->prot_capabilities);
SHOST_SHOW(prot_guard_type, "%hd\n", short(shost->prot_guard_type));
SHOST_SHOW(proc_name, "%s\n", shost->hostt->proc_name);
SHOST_SHOW(host_busy, "%d\n", scsi_host_busy(shost));
// A constant answer, written by hand because it needs no host.
static ssize_t use_blk_mq_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "1\n"); }
static device_attribute dev_attr_shost_use_blk_mq = {{"use_blk_mq", 0444}, use_blk_mq_show, nullptr};
SHOST_SHOW(nr_hw_queues, "%d\n", int(shost->nr_hw_queues));

// "Initiator", "Target" or both, joined by ", ".
static ssize_t show_shost_mode(unsigned mode, char *buf)
{
    ssize_t len = 0;
    // Bit 0 is the initiator and bit 1 the target, so mode 3 gives "Initiator, Target". The
    // separator depends on len, so mode 2 alone gives "Target" with nothing before it.
    if (mode & 1)
        len += sysfs_emit_at(buf, int(len), "%s", "Initiator");
    if (mode & 2)
        len += sysfs_emit_at(buf, int(len), "%s%s", len ? ", " : "", "Target");
    len += sysfs_emit_at(buf, int(len), "\n");
    return len;
}

static ssize_t supported_mode_show(device *dev, device_attribute *, char *buf)
{
    unsigned mode = attr_shost(dev)->hostt->supported_mode;
    // A template that leaves the mode at 0 counts as an initiator, unlike the active mode, where 0
    // is reported as unknown.
    return show_shost_mode(mode ? mode : 1u, buf);
}
static device_attribute dev_attr_shost_supported_mode = {{"supported_mode", 0444}, supported_mode_show, nullptr};

static ssize_t active_mode_show(device *dev, device_attribute *, char *buf)
{
    scsi_host *shost = attr_shost(dev);
    if (!shost->active_mode)
        return sysfs_emit(buf, "unknown\n");
    return show_shost_mode(shost->active_mode, buf);
}
static device_attribute dev_attr_shost_active_mode = {{"active_mode", 0444}, active_mode_show, nullptr};

static ssize_t shost_state_show(device *dev, device_attribute *, char *buf)
{
    const char *name = scsi_host_state_name(attr_shost(dev)->shost_state);
    if (!name)
        return -EINVAL;
    return sysfs_emit(buf, "%s\n", name);
}

static ssize_t shost_state_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    int st = state_by_name(buf, count, SHOST_CREATED, SHOST_DEL_RECOVERY,
                           [](int s) { return scsi_host_state_name(scsi_host_state(s)); });
    // state_by_name returns 0 for an unknown name. A known name may still be refused by
    // scsi_host_set_state, and both cases read as -EINVAL to the writer.
    if (!st || scsi_host_set_state(attr_shost(dev), scsi_host_state(st)))
        return -EINVAL;
    return ssize_t(count);
}
static device_attribute dev_attr_shost_state = {{"state", 0644}, shost_state_show, shost_state_store};

static ssize_t eh_deadline_show(device *dev, device_attribute *, char *buf)
{
    scsi_host *shost = attr_shost(dev);
    // -1 stands for no deadline, so it must be caught before the cast to unsigned turns it into a
    // huge number of seconds.
    if (shost->eh_deadline == -1)
        return sysfs_emit(buf, "off\n");
    return sysfs_emit(buf, "%u\n", unsigned(unsigned(shost->eh_deadline) / HZ));
}

static ssize_t eh_deadline_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_host *shost = attr_shost(dev);
    int deadline = -1;
    // A text starting with "off" leaves deadline at -1. Anything else is copied into word, because
    // the parser needs a terminating zero; a trailing line end is accepted by kstrtoull.
    if (strncmp(buf, "off", 3) != 0) {
        unsigned long long secs;
        char word[24];
        // Text longer than any number of seconds is refused, never cut to a shorter number.
        if (count >= sizeof(word))
            return -EINVAL;
        memcpy(word, buf, count);
        word[count] = 0;
        int ret = kstrtoull(word, 10, &secs);
        if (ret)
            return ret;
        // A deadline past what fits is refused rather than cut.
        if (secs * 1000 / 1000 != secs || secs > 0x7fffffffull / HZ)
            return -EINVAL;
        deadline = int(msecs_to_jiffies(unsigned(secs * 1000)));
    }
    unsigned long flags;
    // The recovery test and the assignment share one hold of host_lock, so recovery that starts
    // under that lock cannot slip in between them and see its deadline change.
    spin_lock_irqsave(shost->host_lock, flags);
    ssize_t ret = ssize_t(count);
    if (scsi_host_in_recovery(shost))
        ret = -EBUSY;
    else
        shost->eh_deadline = deadline;
    spin_unlock_irqrestore(shost->host_lock, flags);
    return ret;
}
static device_attribute dev_attr_shost_eh_deadline = {{"eh_deadline", 0644}, eh_deadline_show, eh_deadline_store};

static ssize_t host_reset_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_host *shost = attr_shost(dev);
    int type;
    // The word is checked before the callback, so an unknown word gives -EINVAL even on a host
    // that cannot reset; a known word there gives -EOPNOTSUPP. sysfs_streq allows a trailing line
    // end.
    if (sysfs_streq(buf, "adapter"))
        type = SCSI_ADAPTER_RESET;
    else if (sysfs_streq(buf, "firmware"))
        type = SCSI_FIRMWARE_RESET;
    else
        return -EINVAL;
    if (!shost->hostt->host_reset)
        return -EOPNOTSUPP;
    int ret = shost->hostt->host_reset(shost, type);
    return ret ? ret : ssize_t(count);
}
static device_attribute dev_attr_shost_host_reset = {{"host_reset", 0200}, nullptr, host_reset_store};

// One word of a scan request: "-" for all, or a number in any base consumed whole.
static int check_set(unsigned long long *val, const char *src)
{
    if (strcmp(src, "-") == 0) {
        *val = SCAN_WILD_CARD;
        return 0;
    }
    return kstrtoull(src, 0, val) ? -EINVAL : 0;
}

static int scsi_scan(scsi_host *shost, const char *str)
{
    char s1[11], s2[11], s3[17], junk;
    // Each width leaves room for the terminating zero in its array. The last conversion catches
    // leftovers: "0 0 5" with a line end converts three items, since the space in the format skips
    // the line end, while "0 0 5 x" converts four and is refused.
    int res = sscanf(str, "%10s %10s %16s %c", s1, s2, s3, &junk);
    if (res != 3)
        return -EINVAL;
    // Parsed in 64 bits so that a channel or id too large for 32 is seen and refused rather than
    // cut by the casts below. 4294967294 is the largest number accepted; one more would equal the
    // wild card after the cast.
    unsigned long long channel, id, lun;
    if (check_set(&channel, s1) || check_set(&id, s2) || check_set(&lun, s3))
        return -EINVAL;
    // The wild card of channel and id is all ones in 32 bits; other values must fit.
    if ((channel != SCAN_WILD_CARD && channel > UINT32_MAX - 1) || (id != SCAN_WILD_CARD && id > UINT32_MAX - 1))
        return -EINVAL;
    // The empty transport has no scan of its own.
    return scsi_scan_host_selected(shost, unsigned(channel), unsigned(id), lun, SCSI_SCAN_MANUAL);
}

static ssize_t scan_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    // A copy ends the text: the buffer of a write need not.
    char text[64];
    // Leaves one byte for the terminating zero, so at most 63 bytes are accepted; longer requests
    // fail as a whole.
    if (count >= sizeof(text))
        return -EINVAL;
    memcpy(text, buf, count);
    text[count] = 0;
    int res = scsi_scan(attr_shost(dev), text);
    return res ? res : ssize_t(count);
}
static device_attribute dev_attr_shost_scan = {{"scan", 0200}, nullptr, scan_store};

static sysfs_attribute *scsi_shost_attrs[] = {
    &dev_attr_shost_use_blk_mq.attr, &dev_attr_shost_unique_id.attr, &dev_attr_shost_host_busy.attr,
    &dev_attr_shost_cmd_per_lun.attr, &dev_attr_shost_can_queue.attr, &dev_attr_shost_sg_tablesize.attr,
    &dev_attr_shost_sg_prot_tablesize.attr, &dev_attr_shost_proc_name.attr, &dev_attr_shost_scan.attr,
    &dev_attr_shost_host_reset.attr, &dev_attr_shost_eh_deadline.attr, &dev_attr_shost_prot_capabilities.attr,
    &dev_attr_shost_prot_guard_type.attr, &dev_attr_shost_nr_hw_queues.attr, &dev_attr_shost_supported_mode.attr,
    &dev_attr_shost_active_mode.attr, &dev_attr_shost_state.attr, nullptr,
};
static const attribute_group scsi_shost_attr_group = {.attrs = scsi_shost_attrs};

// Besides carrying the attributes and the release, the address of this object marks a device as a
// logical unit.
static const device_type scsi_dev_type = {
    .name = "scsi_device",
    .groups = scsi_sdev_attr_groups,
    .release = scsi_device_dev_release,
};

// This check has to come before to_scsi_device on a device of unknown kind, because that
// conversion only does pointer arithmetic and cannot tell a wrong type.
bool scsi_is_sdev_device(const device *dev) { return dev->type == &scsi_dev_type; }

// The driver is not looked at: each driver on the bus matches each unit that allows upper drivers,
// and the driver's probe decides whether it wants the device.
static int scsi_bus_match(device *dev, const device_driver *)
{
    if (!scsi_is_sdev_device(dev))
        return 0;
    return to_scsi_device(dev)->no_uld_attach ? 0 : 1;
}

// The unit's type goes into the event so that user space can load a fitting upper driver. The
// const_cast is needed only because to_scsi_device takes a non-const pointer; nothing is written.
static int scsi_bus_uevent(const device *dev, uevent_env *env)
{
    if (!scsi_is_sdev_device(dev))
        return 0;
    return add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", to_scsi_device(const_cast<device *>(dev))->type);
}

// The bound upper driver's SCSI-level operations, with the SCSI device.
static int scsi_bus_probe(device *dev)
{
    scsi_driver *drv = to_scsi_driver(dev->driver);
    // A driver without a probe accepts the unit, since 0 means success.
    return drv->probe ? drv->probe(to_scsi_device(dev)) : 0;
}

static void scsi_bus_remove(device *dev)
{
    scsi_driver *drv = to_scsi_driver(dev->driver);
    if (drv->remove)
        drv->remove(to_scsi_device(dev));
}

static void scsi_bus_shutdown(device *dev)
{
    // Shutdown is called for devices whether bound or not, so an unbound one must be left before
    // its driver is converted.
    if (!dev->driver)
        return;
    scsi_driver *drv = to_scsi_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_scsi_device(dev));
}

const bus_type scsi_bus_type = {
    .name = "scsi",
    .match = scsi_bus_match,
    .uevent = scsi_bus_uevent,
    .probe = scsi_bus_probe,
    .remove = scsi_bus_remove,
    .shutdown = scsi_bus_shutdown,
};

// Forwarders for a driver that gives only the device-model operations.
static int scsi_legacy_probe(scsi_device *sdev)
{
    // The device model calls the bus's probe in place of the driver's, so these forwarders are
    // what leads back to the driver's own operations. They are installed only where that operation
    // is set, so they need no null test.
    device *dev = &sdev->sdev_gendev;
    return dev->driver->probe(dev);
}
static void scsi_legacy_remove(scsi_device *sdev)
{
    device *dev = &sdev->sdev_gendev;
    dev->driver->remove(dev);
}
static void scsi_legacy_shutdown(scsi_device *sdev)
{
    device *dev = &sdev->sdev_gendev;
    dev->driver->shutdown(dev);
}

// Everything is filled in before driver_register, because registration may probe units already on
// the bus at once. A SCSI-level operation the driver provides is kept; a forwarder only fills an
// empty one.
int __scsi_register_driver(device_driver *drv, module *owner)
{
    scsi_driver *sdrv = to_scsi_driver(drv);
    drv->bus = &scsi_bus_type;
    drv->owner = owner;
    if (!sdrv->probe && drv->probe)
        sdrv->probe = scsi_legacy_probe;
    if (!sdrv->remove && drv->remove)
        sdrv->remove = scsi_legacy_remove;
    if (!sdrv->shutdown && drv->shutdown)
        sdrv->shutdown = scsi_legacy_shutdown;
    return driver_register(drv);
}

// Drops the reference on sdev_gendev that scsi_sysfs_device_initialize took for the parent link,
// so the unit's memory outlasts its class device.
static void sdev_cls_release(device *dev) { put_device(dev->parent); }

static const device_class sdev_class = {
    .name = "scsi_device",
    .dev_release = sdev_cls_release,
};

// The class is set here because sdev_class is private to this code; callers supply only the
// callbacks.
int scsi_register_interface(class_interface *intf)
{
    intf->class_ = &sdev_class;
    return class_interface_register(intf);
}

// All or nothing: if the class cannot be registered, the bus is taken back, so after an error the
// caller has nothing to undo.
int scsi_sysfs_register()
{
    int error = bus_register(&scsi_bus_type);
    if (!error) {
        error = class_register(&sdev_class);
        if (error)
            bus_unregister(&scsi_bus_type);
    }
    return error;
}

void scsi_sysfs_unregister()
{
    class_unregister(&sdev_class);
    bus_unregister(&scsi_bus_type);
}

// The host's attributes on its class device (the empty transport adds none of its own).
int scsi_sysfs_add_host(scsi_host *shost) { return sysfs_create_group(&shost->shost_dev.kobj, &scsi_shost_attr_group); }

static void scsi_device_dev_release(device *dev)
{
    // Cancelling work and taking a mutex can sleep, so the last reference must be dropped where
    // sleeping is allowed, and never under host_lock.
    scsi_device *sdev = to_scsi_device(dev);
    scsi_host *shost = sdev->host;
    // Saved now because dev lies inside sdev, which is freed before the parent is released.
    device *parent = dev->parent;

    unsigned long flags;
    // The unit stays on the host and target lists until this point, long after its removal. Code
    // walking the lists can therefore meet a unit with no references left and must take one with a
    // get that fails on zero.
    spin_lock_irqsave(shost->host_lock, flags);
    list_del(&sdev->siblings);
    list_del(&sdev->same_target_siblings);
    list_del(&sdev->starved_entry);
    spin_unlock_irqrestore(shost->host_lock, flags);

    // The work is stopped before the list is emptied, so nothing else is consuming events while
    // they are freed.
    cancel_work_sync(&sdev->event_work);
    while (!list_empty(&sdev->event_list)) {
        scsi_event *evt = list_entry(sdev->event_list.next, &scsi_event::node);
        list_del(&evt->node);
        kfree(evt);
    }

    // The VPD copies are freed after every reader left.
    mutex_lock(&sdev->inquiry_mutex);
    // The pointers are gathered and cleared under inquiry_mutex, then freed outside it. kfree_rcu
    // delays each free past the readers in vpd_page_read that may still hold the old pointer.
    scsi_vpd *pages[] = {sdev->vpd_pg0, sdev->vpd_pg80, sdev->vpd_pg83, sdev->vpd_pg89,
                         sdev->vpd_pgb0, sdev->vpd_pgb1, sdev->vpd_pgb2, sdev->vpd_pgb7};
    sdev->vpd_pg0 = sdev->vpd_pg80 = sdev->vpd_pg83 = sdev->vpd_pg89 = nullptr;
    sdev->vpd_pgb0 = sdev->vpd_pgb1 = sdev->vpd_pgb2 = sdev->vpd_pgb7 = nullptr;
    mutex_unlock(&sdev->inquiry_mutex);
    for (scsi_vpd *p : pages)
        if (p)
            kfree_rcu(p, &scsi_vpd::rcu);
    kfree(sdev->inquiry);
    // The parent's reference goes after this, so the parent outlives the unit's memory.
    kfree(sdev);
    if (parent)
        put_device(parent);
}

// Prepares the unit without showing it to user space. From here on it is reference counted, so it
// must be given up through __scsi_remove_device, not freed directly, even if it is never added.
void scsi_sysfs_device_initialize(scsi_device *sdev)
{
    scsi_host *shost = sdev->host;
    scsi_target *starget = sdev->sdev_target;

    device_initialize(&sdev->sdev_gendev);
    sdev->sdev_gendev.bus = &scsi_bus_type;
    sdev->sdev_gendev.type = &scsi_dev_type;
    sdev->sdev_gendev.groups = shost->hostt->sdev_groups;
    // Host, channel, id and unit number: unit 1 of id 3 on channel 0 of host 2 is "2:0:3:1". Both
    // devices carry the same name, which works because one sits on the bus and the other in the
    // class.
    dev_set_name(&sdev->sdev_gendev, "%d:%d:%d:%llu", shost->host_no, sdev->channel, sdev->id,
                 (unsigned long long)sdev->lun);

    device_initialize(&sdev->sdev_dev);
    // The class device holds its own reference on its parent, given back in sdev_cls_release.
    sdev->sdev_dev.parent = get_device(&sdev->sdev_gendev);
    sdev->sdev_dev.class_ = &sdev_class;
    dev_set_name(&sdev->sdev_dev, "%d:%d:%d:%llu", shost->host_no, sdev->channel, sdev->id,
                 (unsigned long long)sdev->lun);

    unsigned long flags;
    // Both lists change under one hold of the lock, so a walker never finds the unit on only one
    // of them.
    spin_lock_irqsave(shost->host_lock, flags);
    list_add_tail(&sdev->same_target_siblings, &starget->devices);
    list_add_tail(&sdev->siblings, &shost->__devices);
    spin_unlock_irqrestore(shost->host_lock, flags);
    // The device holds its target until it is removed.
    refcount_inc(&starget->reap_ref);
}

static int scsi_target_add(scsi_target *starget)
{
    // A target is shared by its units, so only the first of them adds it; for later ones this
    // returns success at once.
    if (starget->state != STARGET_CREATED)
        return 0;
    int error = device_add(&starget->dev);
    if (error) {
        dev_err(&starget->dev, "target device_add failed, error %d\n", error);
        return error;
    }
    // Set only after success: when device_add fails the target stays in STARGET_CREATED, and the
    // next unit tries again.
    starget->state = STARGET_RUNNING;
    return 0;
}

// Adds parents before children: the target, the generic device, then the class device. An error
// leaves is_visible at 0, and the caller still owns the unit and must remove it.
int scsi_sysfs_add_sdev(scsi_device *sdev)
{
    scsi_target *starget = sdev->sdev_target;
    int error = scsi_target_add(starget);
    if (error)
        return error;
    error = device_add(&sdev->sdev_gendev);
    if (error) {
        sdev_printk(KERN_INFO, sdev, "failed to add device: %d\n", error);
        return error;
    }
    error = device_add(&sdev->sdev_dev);
    if (error) {
        sdev_printk(KERN_INFO, sdev, "failed to add class device: %d\n", error);
        // Undoes only the add. The reference stays, because the later removal drops it along the
        // path for units that are not visible.
        device_del(&sdev->sdev_gendev);
        return error;
    }
    // Last, since it tells __scsi_remove_device that both devices were added and both have to be
    // deleted.
    sdev->is_visible = 1;
    return 0;
}

// Must be called with the host's scan_mutex held, as scsi_remove_device does; that keeps two
// removals from both passing the state test. The final put may free the unit, so a caller that
// goes on using it needs its own reference.
void __scsi_remove_device(scsi_device *sdev)
{
    device *dev = &sdev->sdev_gendev;
    // Removal runs once.
    if (sdev->sdev_state == SDEV_DEL)
        return;
    if (sdev->is_visible) {
        mutex_lock(&sdev->state_mutex);
        // SDEV_CANCEL is the normal first step. If the current state does not allow it, the unit
        // goes straight to SDEV_DEL and its queue is started, so requests held there do not wait
        // on while the devices are unregistered. If both changes are refused, nothing is torn
        // down.
        int res = scsi_device_set_state(sdev, SDEV_CANCEL);
        if (res != 0) {
            res = scsi_device_set_state(sdev, SDEV_DEL);
            if (res == 0)
                scsi_start_queue(sdev);
        }
        // Released before the devices are deleted: deletion waits for running attribute handlers,
        // and state_store may be waiting for this very mutex.
        mutex_unlock(&sdev->state_mutex);
        if (res != 0)
            return;
        // The class device is the child, so it goes first. It is deleted and its reference dropped
        // in one call, while the generic device is only deleted; its reference is needed until the
        // end.
        device_unregister(&sdev->sdev_dev);
        device_del(dev);
    } else {
        // Never added, so there is nothing to delete; the put runs the class release, which gives
        // back the reference on the generic device.
        put_device(&sdev->sdev_dev);
    }

    // Requests still queued fail: the device is gone.
    mutex_lock(&sdev->state_mutex);
    // The result is ignored, since the unit may already be in SDEV_DEL from the fallback above.
    scsi_device_set_state(sdev, SDEV_DEL);
    mutex_unlock(&sdev->state_mutex);
    scsi_start_queue(sdev);
    // Waits for the queue to drain, so it must come before the budget map is freed and before the
    // driver's sdev_destroy drops its data.
    blk_mq_destroy_queue(sdev->request_queue);
    // The queue is torn down: the device no longer needs the host's tags.  Dropped here, not
    // at the release, so that a disk still open (holding the device record) cannot keep the
    // host's removal waiting for the tag set.
    if (refcount_dec_and_test(&sdev->host->tagset_refcnt))
        scsi_mq_free_tags(sdev->host);
    if (sdev->budget_map.map)
        sbitmap_free(&sdev->budget_map);
    // Cleared so that device_busy_show and a later look at the map see that it is gone.
    sdev->budget_map.map = nullptr;
    cancel_work_sync(&sdev->requeue_work);
    if (sdev->host->hostt->sdev_destroy)
        sdev->host->hostt->sdev_destroy(sdev);
    blk_put_queue(sdev->request_queue);
    // Only the pointer is cleared here; others holding a reference on the queue keep it alive.
    sdev->request_queue = nullptr;

    // Gives back the target reference taken in scsi_sysfs_device_initialize. It comes before the
    // put below, since sdev may be freed there.
    scsi_target_reap(sdev->sdev_target);
    // Drops the reference from device_initialize. If it is the last one, scsi_device_dev_release
    // runs within this call.
    put_device(dev);
}

// The host pointer is read first and used for the unlock, because sdev may already be freed when
// the inner call returns. The mutex sleeps and is not recursive, so a caller already holding it
// must use the inner function.
void scsi_remove_device(scsi_device *sdev)
{
    scsi_host *shost = sdev->host;
    mutex_lock(&shost->scan_mutex);
    __scsi_remove_device(sdev);
    mutex_unlock(&shost->scan_mutex);
}

// The next target of the host to remove: `dev` itself or a child of it, not yet being removed,
// taken with a reap reference and marked as going; null when none is left.  The target of the
// host's pseudo device goes with the host, never here.
static scsi_target *scsi_take_target_to_remove(scsi_host *shost, device *dev)
{
    scsi_target *found = nullptr;
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    for (auto *starget : list_entries(&shost->__targets, &scsi_target::siblings)) {
        // Targets already marked are passed over, which is what lets the caller's loop move on to
        // the next one.
        if (starget->state == STARGET_REMOVE || starget->state == STARGET_CREATED_REMOVE ||
            starget->state == STARGET_DEL)
            continue;
        // dev may be a target or the parent of several, so one call can clear everything below a
        // port.
        if (&starget->dev != dev && starget->dev.parent != dev)
            continue;
        if (shost->pseudo_sdev && shost->pseudo_sdev->sdev_target == starget)
            continue;
        // A count of zero means the target is already being destroyed and must not be revived.
        if (!refcount_inc_not_zero(&starget->reap_ref))
            continue;
        // The two marks keep apart a target that was never added and one that was, because
        // device_add succeeds before the state leaves STARGET_CREATED. The mark is set under the
        // same lock as the search, so two callers cannot take the same target.
        starget->state = starget->state == STARGET_CREATED ? STARGET_CREATED_REMOVE : STARGET_REMOVE;
        found = starget;
        break;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    return found;
}

// A device of the target still to remove, with a reference on its generic device; null when
// none is left.
static scsi_device *scsi_take_target_device(scsi_host *shost, scsi_target *starget)
{
    scsi_device *found = nullptr;
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    for (auto *sdev : list_entries(&shost->__devices, &scsi_device::siblings)) {
        // Units are found by address on the host's list, not through the target's own list, so the
        // channel and id must both agree.
        if (sdev->channel != starget->channel || sdev->id != starget->id)
            continue;
        // A unit whose removal has begun is left to whoever started it.
        if (sdev->sdev_state == SDEV_CANCEL || sdev->sdev_state == SDEV_DEL)
            continue;
        // Units stay listed until their release runs, so the count may already be zero; such a
        // unit is skipped.
        if (!kobject_get_unless_zero(&sdev->sdev_gendev.kobj))
            continue;
        found = sdev;
        break;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    return found;
}

// Takes one target at a time and empties it before giving it up. The caller must not hold
// scan_mutex, which each unit's removal takes.
void scsi_remove_target(device *dev)
{
    scsi_host *shost = dev_to_shost(dev);
    if (WARN_ON_ONCE(!shost))
        return;
    while (scsi_target *starget = scsi_take_target_to_remove(shost, dev)) {
        // The lock is dropped for each removal; the search starts again after it.
        while (scsi_device *sdev = scsi_take_target_device(shost, starget)) {
            scsi_remove_device(sdev);
            // Matches the get in scsi_take_target_device, which kept the unit valid after
            // host_lock was dropped and through its removal.
            put_device(&sdev->sdev_gendev);
        }
        // Gives back the reference taken with the mark. Until then the target cannot go away, even
        // after its last unit has dropped its own.
        scsi_target_reap(starget);
    }
}

} // namespace vorel
