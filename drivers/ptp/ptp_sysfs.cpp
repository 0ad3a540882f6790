// The attributes of a PTP clock's device: its capabilities, the external time-stamp, periodic
// output and PPS controls, the event FIFO of the clock's own queue, the virtual-clock count and
// limit, and one file per programmable pin in "pins".
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

#include "ptp_private.h"

namespace vorel {

namespace {

// Turns reads and writes of a clock's sysfs files into driver requests and changes to its virtual
// clocks. The store functions parse the text, check it against the driver's limits and, for
// time-stamps, periodic output and PPS, pass a request through send_request. pincfg_mux serializes
// those requests, the event FIFO and the pin functions, while n_vclocks_mux covers changes to the
// virtual-clock count, its limit and the index array. The fixed files are published through
// ptp_groups; the pin files are built per clock by ptp_populate_pin_groups and freed by
// ptp_cleanup_pin_groups.
ptp_clock_device *ptp_of(device *dev) { return static_cast<ptp_clock_device *>(dev_get_drvdata(dev)); }

ssize_t clock_name_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", ptp_of(dev)->info->name); }
DEVICE_ATTR_RO(clock_name);

// Calls getmaxphase without a null check; ptp_is_attribute_visible hides this file when the driver
// lacks it, and that test must stay in step with this call.
ssize_t max_phase_adjustment_show(device *dev, device_attribute *, char *buf)
{
    ptp_driver_info *info = ptp_of(dev)->info;
    return sysfs_emit(buf, "%d\n", info->getmaxphase(info));
}
DEVICE_ATTR_RO(max_phase_adjustment);

// Each use defines a show function and its attribute, so the first argument is both the file name
// and the prefix of dev_attr_ that ptp_attrs must list.
#define PTP_SHOW_INT(name, var)                                                                    \
    ssize_t name##_show(device *dev, device_attribute *, char *buf)                                \
    {                                                                                              \
        return sysfs_emit(buf, "%d\n", int(ptp_of(dev)->info->var));                               \
    }                                                                                              \
    DEVICE_ATTR_RO(name)

PTP_SHOW_INT(max_adjustment, max_adj);
PTP_SHOW_INT(n_alarms, n_alarm);
PTP_SHOW_INT(n_external_timestamps, n_ext_ts);
PTP_SHOW_INT(n_periodic_outputs, n_per_out);
PTP_SHOW_INT(n_programmable_pins, n_pins);
PTP_SHOW_INT(pps_available, pps);

// Sends one request to the driver under the pin mutex: the byte count or its error.
ssize_t send_request(ptp_clock_device *ptp, ptp_clock_request *req, int on, size_t count)
{
    // A signal during the wait ends the write before the driver is called, so nothing has changed
    // when the call is restarted.
    if (mutex_lock_interruptible(&ptp->pincfg_mux))
        return -ERESTARTSYS;
    int err = ptp->info->enable(ptp->info, req, on);
    mutex_unlock(&ptp->pincfg_mux);
    // Returning the full count tells sysfs that all of the input was used; a smaller number would
    // make the writer send the rest as a new request.
    return err ? err : ssize_t(count);
}

// Takes "index enable": "1 1" turns on channel 1 and "1 0" turns it off.
ssize_t extts_enable_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    ptp_clock_device *ptp = ptp_of(dev);
    ptp_clock_request req = {};
    int enable;
    req.type = ptp_clock_request::PTP_CLK_REQ_EXTTS;
    if (sscanf(buf, "%u %d", &req.extts.index, &enable) != 2)
        return -EINVAL;
    // Valid indices run from 0 to n_ext_ts - 1, so with two channels "2 1" is refused before the
    // driver sees it.
    if (req.extts.index >= unsigned(ptp->info->n_ext_ts))
        return -EINVAL;
    if (enable)
        req.extts.flags |= PTP_ENABLE_FEATURE;
    return send_request(ptp, &req, enable ? 1 : 0, count);
}
DEVICE_ATTR_WO(extts_enable);

// Each read takes one event off the queue, so an event is shown once and a second read gives the
// next one.
ssize_t extts_fifo_show(device *dev, device_attribute *, char *buf)
{
    ptp_clock_device *ptp = ptp_of(dev);
    auto *queue = list_first_entry(&ptp->tsevqs, &timestamp_event_queue::qlist);
    if (mutex_lock_interruptible(&ptp->pincfg_mux))
        return -ERESTARTSYS;
    ptp_extts_record event;
    bool got = ptp_queue_pop(queue, &event);
    mutex_unlock(&ptp->pincfg_mux);
    // An empty queue gives an empty file rather than an error.
    if (!got)
        return 0;
    // An event on channel 0 at 12 s and 5 ns reads "0 12 5"; the nanoseconds are a separate
    // number, not a decimal fraction.
    return sysfs_emit(buf, "%u %lld %u\n", event.index, static_cast<long long>(event.t.sec), event.t.nsec);
}
device_attribute dev_attr_fifo = {{"extts_fifo", 0444}, extts_fifo_show, nullptr};

// Takes index, start seconds, start nanoseconds, period seconds and period nanoseconds: "0 100 0 1
// 0" asks channel 0 for a one-second period starting at second 100.
ssize_t period_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    ptp_clock_device *ptp = ptp_of(dev);
    ptp_clock_request req = {};
    req.type = ptp_clock_request::PTP_CLK_REQ_PEROUT;
    long long start_sec, period_sec;
    if (sscanf(buf, "%u %lld %u %lld %u", &req.perout.index, &start_sec, &req.perout.start.nsec, &period_sec,
               &req.perout.period.nsec) != 5)
        return -EINVAL;
    if (req.perout.index >= unsigned(ptp->info->n_per_out))
        return -EINVAL;
    req.perout.start.sec = start_sec;
    req.perout.period.sec = period_sec;
    // A period of zero in both parts is the request to stop, so "0 0 0 0 0" turns channel 0 off.
    int enable = req.perout.period.sec || req.perout.period.nsec;
    return send_request(ptp, &req, enable, count);
}
DEVICE_ATTR_WO(period);

ssize_t pps_enable_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    // The capability is needed on top of write permission on the file, and it is checked before
    // the input is looked at.
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    int enable;
    // Base 0 lets the prefix choose the base, so "1" and "0x1" mean the same, and every non-zero
    // value turns PPS on.
    if (kstrtoint(buf, 0, &enable))
        return -EINVAL;
    ptp_clock_request req = {};
    req.type = ptp_clock_request::PTP_CLK_REQ_PPS;
    return send_request(ptp_of(dev), &req, enable ? 1 : 0, count);
}
DEVICE_ATTR_WO(pps_enable);

ssize_t n_vclocks_show(device *dev, device_attribute *, char *buf)
{
    ptp_clock_device *ptp = ptp_of(dev);
    // A store holds this mutex while it adds or removes clocks, so a reader waits for its result.
    if (mutex_lock_interruptible(&ptp->n_vclocks_mux))
        return -ERESTARTSYS;
    ssize_t size = sysfs_emit(buf, "%u\n", ptp->n_vclocks);
    mutex_unlock(&ptp->n_vclocks_mux);
    return size;
}

// Unregisters virtual clocks, the newest first: all of them, or *data of them.
int unregister_vclocks(ptp_clock_device *ptp, unsigned int num)
{
    // The callback captures nothing, so that it converts to a plain function pointer; the
    // remaining count travels through the data pointer instead.
    struct ctx {
        unsigned int left;
    } c = {num};
    device_for_each_child_reverse(&ptp->dev, &c, [](device *child, void *data) -> int {
        auto *cx = static_cast<ctx *>(data);
        // Reached with zero left only when the caller asked for none, as when the very first
        // registration of a write fails.
        if (!cx->left)
            return 1;
        // Children of other classes are passed over and do not count towards the number asked for.
        if (child->class_ != &ptp_class)
            return 0;
        ptp_vclock *vclock = ptp_vclock_of(ptp_of(child));
        // Logged before the unregistration, because ptp_vclock_unregister frees vclock.
        dev_info(child->parent, "delete virtual clock ptp%d\n", vclock->clock->index);
        ptp_vclock_unregister(vclock);
        cx->left--;
        return cx->left ? 0 : 1;
    });
    // The number really removed, which may be below num: with three clocks and num = ~0u, left
    // ends at ~0u - 3 and the result is 3.
    return int(num - c.left);
}

// Moves the number of virtual clocks to the value written. Slots 0 to n_vclocks - 1 of
// vclock_index hold the live clocks' indices and the rest hold -1. Going from 2 to 4 fills slots 2
// and 3; going from 4 to 1 removes the three newest and resets slots 1 to 3.
ssize_t n_vclocks_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    ptp_clock_device *ptp = ptp_of(dev);
    u32 num;
    if (kstrtou32(buf, 0, &num))
        return -EINVAL;
    if (mutex_lock_interruptible(&ptp->n_vclocks_mux))
        return -ERESTARTSYS;
    // Both later failures, a count over the limit and a failed registration, leave with this
    // value.
    ssize_t err = -EINVAL;
    if (num > ptp->max_vclocks) {
        dev_err(dev, "max value is %d\n", int(ptp->max_vclocks));
        goto out;
    }
    if (num > ptp->n_vclocks) {
        // n_vclocks keeps its old value during the loop, which makes it the base for undoing. With
        // 2 clocks and a write of 5, a failure at i = 4 removes 4 - 2 = 2 clocks, resets slots 2
        // and 3 and leaves the count at 2.
        for (unsigned i = ptp->n_vclocks; i < num; i++) {
            ptp_vclock *vclock = ptp_vclock_register(ptp);
            if (!vclock) {
                // None of this write's clocks stays.
                unregister_vclocks(ptp, i - ptp->n_vclocks);
                for (unsigned j = ptp->n_vclocks; j < i; j++)
                    ptp->vclock_index[j] = -1;
                goto out;
            }
            ptp->vclock_index[i] = vclock->clock->index;
            dev_info(dev, "new virtual clock ptp%d\n", vclock->clock->index);
        }
    }
    if (num < ptp->n_vclocks) {
        // Slots are filled in order of registration and the newest clocks go first, so the slots
        // to reset are the highest ones.
        unregister_vclocks(ptp, ptp->n_vclocks - num);
        for (unsigned i = num; i < ptp->n_vclocks; i++)
            ptp->vclock_index[i] = -1;
    }
    if (!ptp->has_cycles) {
        if (num == 0)
            dev_info(dev, "only physical clock in use now\n");
        else
            dev_info(dev, "guarantee physical clock free running\n");
    }
    // Published only once all clocks are in place. Writing the current count skips both branches
    // and succeeds here.
    WRITE_ONCE(ptp->n_vclocks, num);
    err = ssize_t(count);
out:
    mutex_unlock(&ptp->n_vclocks_mux);
    return err;
}
DEVICE_ATTR_RW(n_vclocks);

ssize_t max_vclocks_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%u\n", ptp_of(dev)->max_vclocks); }

// Resizes vclock_index with the limit, so that n_vclocks_store can index it up to max_vclocks - 1
// without a check of its own.
ssize_t max_vclocks_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    ptp_clock_device *ptp = ptp_of(dev);
    u32 max;
    if (kstrtou32(buf, 0, &max) || max == 0 || max > PTP_MAX_VCLOCKS_LIMIT)
        return -EINVAL;
    if (mutex_lock_interruptible(&ptp->n_vclocks_mux))
        return -ERESTARTSYS;
    ssize_t err = ssize_t(count);
    if (max == ptp->max_vclocks)
        goto out;
    // A lower limit would cut live clocks out of the array, so with 4 clocks a write of 3 fails
    // until some are removed.
    if (max < ptp->n_vclocks) {
        err = -EINVAL;
        goto out;
    }
    {
        // A failed krealloc leaves the old block in place, so the result stays in a local until it
        // is checked. The enclosing braces are needed too: C++ forbids the earlier gotos from
        // jumping over this initialization into its scope.
        auto *vclock_index = static_cast<int *>(krealloc(ptp->vclock_index, size_t(max) * sizeof(int), GFP_KERNEL));
        if (!vclock_index) {
            err = -ENOMEM;
            goto out;
        }
        // krealloc does not set the added ints: raising the limit from 4 to 6 marks slots 4 and 5
        // as unused. When shrinking, the loop does not run.
        for (unsigned i = ptp->max_vclocks; i < max; i++)
            vclock_index[i] = -1;
        ptp->vclock_index = vclock_index;
        ptp->max_vclocks = max;
    }
out:
    mutex_unlock(&ptp->n_vclocks_mux);
    return err;
}
DEVICE_ATTR_RW(max_vclocks);

// A new file needs an entry here before the null end, and a case in ptp_is_attribute_visible if
// some clocks cannot serve it.
sysfs_attribute *ptp_attrs[] = {
    &dev_attr_clock_name.attr,           &dev_attr_max_adjustment.attr,       &dev_attr_max_phase_adjustment.attr,
    &dev_attr_n_alarms.attr,             &dev_attr_n_external_timestamps.attr, &dev_attr_n_periodic_outputs.attr,
    &dev_attr_n_programmable_pins.attr,  &dev_attr_pps_available.attr,        &dev_attr_extts_enable.attr,
    &dev_attr_fifo.attr,                 &dev_attr_period.attr,               &dev_attr_pps_enable.attr,
    &dev_attr_n_vclocks.attr,            &dev_attr_max_vclocks.attr,          nullptr,
};

// Returning 0 keeps the file from being created; otherwise the attribute's own mode stands.
// Attributes are told apart by address, and one without a case here is shown on every clock.
umode_t ptp_is_attribute_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    ptp_clock_device *ptp = ptp_of(kobj_to_dev(kobj));
    ptp_driver_info *info = ptp->info;
    umode_t mode = attr->mode;
    if (attr == &dev_attr_extts_enable.attr) {
        if (!info->n_ext_ts)
            mode = 0;
    } else if (attr == &dev_attr_period.attr) {
        if (!info->n_per_out)
            mode = 0;
    } else if (attr == &dev_attr_pps_enable.attr) {
        if (!info->pps)
            mode = 0;
    } else if (attr == &dev_attr_n_vclocks.attr || attr == &dev_attr_max_vclocks.attr) {
        // A virtual clock gets neither file, so virtual clocks cannot be stacked on one another
        // through sysfs.
        if (ptp->is_virtual_clock)
            mode = 0;
    } else if (attr == &dev_attr_max_phase_adjustment.attr) {
        if (!info->adjphase || !info->getmaxphase)
            mode = 0;
    }
    return mode;
}

const attribute_group ptp_group = {.is_visible = ptp_is_attribute_visible, .attrs = ptp_attrs};

// The file name is the only link from a pin attribute to its pin, so names must be unique within a
// clock: of two equal ones, the first is found for both.
int ptp_pin_name2index(ptp_clock_device *ptp, const char *name)
{
    for (int i = 0; i < ptp->info->n_pins; i++)
        if (!strcmp(ptp->info->pin_config[i].name, name))
            return i;
    return -1;
}

ssize_t ptp_pin_show(device *dev, device_attribute *attr, char *page)
{
    ptp_clock_device *ptp = ptp_of(dev);
    int index = ptp_pin_name2index(ptp, attr->attr.name);
    if (index < 0)
        return -EINVAL;
    if (mutex_lock_interruptible(&ptp->pincfg_mux))
        return -ERESTARTSYS;
    // Both values are copied under the mutex, so that the pair belongs to one setting and not half
    // to an older one.
    unsigned int func = ptp->info->pin_config[index].func, chan = ptp->info->pin_config[index].chan;
    mutex_unlock(&ptp->pincfg_mux);
    return sysfs_emit(page, "%u %u\n", func, chan);
}

// Takes "function channel" in the same form as ptp_pin_show prints, and ptp_set_pinfunc runs with
// pincfg_mux already held.
ssize_t ptp_pin_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    ptp_clock_device *ptp = ptp_of(dev);
    unsigned int func, chan;
    if (sscanf(buf, "%u %u", &func, &chan) != 2)
        return -EINVAL;
    int index = ptp_pin_name2index(ptp, attr->attr.name);
    if (index < 0)
        return -EINVAL;
    if (mutex_lock_interruptible(&ptp->pincfg_mux))
        return -ERESTARTSYS;
    int err = ptp_set_pinfunc(ptp, unsigned(index), func, chan);
    mutex_unlock(&ptp->pincfg_mux);
    return err ? err : ssize_t(count);
}

} // namespace

const attribute_group *ptp_groups[] = {&ptp_group, nullptr};

// Builds one read-write attribute per pin and the "pins" group around them. A clock without pins
// succeeds with nothing allocated.
int ptp_populate_pin_groups(ptp_clock_device *ptp)
{
    ptp_driver_info *info = ptp->info;
    int n_pins = info->n_pins;
    if (!n_pins)
        return 0;
    ptp->pin_dev_attr = static_cast<device_attribute *>(kcalloc(size_t(n_pins), sizeof(device_attribute), GFP_KERNEL));
    if (!ptp->pin_dev_attr)
        return -ENOMEM;
    // The extra slot stays null from kcalloc and ends the list for sysfs.
    ptp->pin_attr = static_cast<sysfs_attribute **>(kcalloc(size_t(n_pins) + 1, sizeof(sysfs_attribute *), GFP_KERNEL));
    if (!ptp->pin_attr) {
        kfree(ptp->pin_dev_attr);
        // Cleared so that a later ptp_cleanup_pin_groups does not free the array a second time.
        ptp->pin_dev_attr = nullptr;
        return -ENOMEM;
    }
    for (int i = 0; i < n_pins; i++) {
        device_attribute *da = &ptp->pin_dev_attr[i];
        // The name is shared, not copied, so pin_config must stay in place and unchanged for as
        // long as the file exists.
        da->attr.name = info->pin_config[i].name;
        da->attr.mode = 0644;
        da->show = ptp_pin_show;
        da->store = ptp_pin_store;
        ptp->pin_attr[i] = &da->attr;
    }
    ptp->pin_attr_group.name = "pins";
    ptp->pin_attr_group.attrs = ptp->pin_attr;
    ptp->pin_attr_groups[0] = &ptp->pin_attr_group;
    return 0;
}

// The pin files must be gone from sysfs first, since their attributes live in these arrays. With
// no pins both pointers may be null, which kfree accepts.
void ptp_cleanup_pin_groups(ptp_clock_device *ptp)
{
    kfree(ptp->pin_attr);
    kfree(ptp->pin_dev_attr);
    ptp->pin_attr = nullptr;
    ptp->pin_dev_attr = nullptr;
    ptp->pin_attr_groups[0] = nullptr;
}

// Used by the clock's unregistration: every virtual clock goes.
int ptp_unregister_all_vclocks(ptp_clock_device *ptp) { return unregister_vclocks(ptp, ~0u); }

} // namespace vorel
