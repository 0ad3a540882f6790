// The class "rtc": devices "rtc%d" numbered by their "rtc" alias or the lowest free number,
// registered by their drivers through managed actions, and the system clock set from "rtc0"
// when it registers.
#include <vorel/blkdev.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/module.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/rtc.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

namespace vorel {

// Manages a clock's life from its number to its release. devm_rtc_allocate_device takes an id,
// fills in the structure and ties a reference to the parent; the driver then sets its ops, and
// __devm_rtc_register_device makes the clock visible. Managed actions run in reverse order, so the
// clock is unregistered before its reference is dropped, and rtc_device_release frees it with the
// last one. ops_lock guards ops, which becomes null at unregistration while users may still hold
// the device.
static DEFINE_IDA(rtc_ida);

// Stays -ENODEV until an "rtc0" registers, then holds the outcome of setting the system clock, 0
// on success.
int rtc_hctosys_ret = -ENODEV;

static void rtc_device_release(device *dev)
{
    rtc_device *rtc = to_rtc_device(dev);
    mutex_lock(&rtc->ops_lock);
    // No timer outlives the clock.
    while (timerqueue_entry *head = timerqueue_getnext(&rtc->timerqueue)) {
        timerqueue_del(&rtc->timerqueue, head);
        container_of(head, rtc_timer, node)->enabled = 0;
    }
    mutex_unlock(&rtc->ops_lock);
    // Comes after the unlock, since waiting under ops_lock for work that needs that lock would
    // never end.
    cancel_work_sync(&rtc->irqwork);
    hrtimer_cancel(&rtc->pie_timer);
    // The number is given back only here, so a new clock cannot take the name while the old device
    // is still referenced.
    ida_free(&rtc_ida, unsigned(rtc->id));
    kfree(rtc);
}

const device_class rtc_class = {
    .name = "rtc",
    .dev_release = rtc_device_release,
};

// Sets the time of day from the clock, half a second into the second it read.
static void rtc_hctosys(rtc_device *rtc)
{
    rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err) {
        dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
        rtc_hctosys_ret = err;
        return;
    }
    // The clock reads in whole seconds, so the true time lies anywhere in the second; its middle
    // keeps the error within half a second.
    timespec64 tv64 = {.tv_sec = rtc_tm_to_time64(&tm), .tv_nsec = 500000000};
    // Times beyond the largest signed 32-bit second count, in January 2038, are not applied.
    if (tv64.tv_sec > 0x7fffffffll) {
        rtc_hctosys_ret = -ERANGE;
        return;
    }
    err = do_settimeofday64(&tv64);
    if (!err)
        dev_info(rtc->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm, (long long)tv64.tv_sec);
    rtc_hctosys_ret = err;
}

// The parent's alias is consulted only when the device has no node of its own. Returns a negative
// error if no number can be had.
static int rtc_device_get_id(device *dev)
{
    int id = -1;
    if (dev->of_node)
        id = of_alias_get_id(dev->of_node, "rtc");
    else if (dev->parent && dev->parent->of_node)
        id = of_alias_get_id(dev->parent->of_node, "rtc");
    if (id >= 0) {
        int alias = id;
        // Equal bounds ask for that one number. If "rtc1" is taken, a warning is logged and the
        // clock gets the lowest free number instead.
        id = ida_alloc_range(&rtc_ida, unsigned(alias), unsigned(alias), GFP_KERNEL);
        if (id < 0)
            dev_warn(dev, "/aliases ID %d not available\n", alias);
    }
    if (id < 0)
        id = ida_alloc(&rtc_ida, GFP_KERNEL);
    return id;
}

// The offset that moves the hardware's range to start at the start year.
static void rtc_device_get_offset(rtc_device *rtc)
{
    // Equal bounds, as when a driver sets neither, mean that the range is unknown, and no offset
    // is worked out.
    if (rtc->range_min == time64_t(rtc->range_max))
        return;
    u32 start_year;
    // The firmware property overrides a start time the driver has set; 2020 there means midnight
    // on 1 January 2020.
    if (!device_property_read_u32(rtc->dev.parent, "start-year", &start_year)) {
        rtc->start_secs = mktime64(start_year, 1, 1, 0, 0, 0);
        rtc->set_start_time = true;
    }
    if (!rtc->set_start_time)
        return;
    // Both ends count, so a range of 0 to 99 has 100 seconds.
    time64_t range_secs = time64_t(rtc->range_max - u64(rtc->range_min)) + 1;
    // With a hardware range of 0 to 99, a start of 150 lies outside it and gives the offset 150. A
    // start of 30 overlaps the range and gives its whole length, 100; a start of -30 gives -100,
    // and 0 gives 0.
    if (rtc->start_secs > time64_t(rtc->range_max) || rtc->start_secs + range_secs - 1 < rtc->range_min)
        rtc->offset_secs = rtc->start_secs - rtc->range_min;
    else if (rtc->start_secs > rtc->range_min)
        rtc->offset_secs = range_secs;
    else if (rtc->start_secs < rtc->range_min)
        rtc->offset_secs = -range_secs;
    else
        rtc->offset_secs = 0;
}

static void devm_rtc_release_device(void *res) { put_device(&static_cast<rtc_device *>(res)->dev); }

// Failures come back as error pointers, not null. The parent's managed action owns the result, so
// the driver must not free it.
rtc_device *devm_rtc_allocate_device(device *parent)
{
    int id = rtc_device_get_id(parent);
    if (id < 0)
        return static_cast<rtc_device *>(ERR_PTR(id));
    auto *rtc = static_cast<rtc_device *>(kzalloc(sizeof(rtc_device), GFP_KERNEL));
    if (!rtc) {
        ida_free(&rtc_ida, unsigned(id));
        return static_cast<rtc_device *>(ERR_PTR(-ENOMEM));
    }
    // From here on the structure is reference-counted and must go through put_device; before this,
    // the id has to be returned by hand.
    device_initialize(&rtc->dev);
    rtc->id = id;
    rtc->irq_freq = 1;
    rtc->max_user_freq = RTC_DEFAULT_MAX_USER_FREQ;
    rtc->dev.class_ = &rtc_class;
    rtc->dev.groups = rtc_get_dev_attribute_groups();
    rtc->dev.parent = parent;
    rtc->set_offset_nsec = 1005000000ul;
    mutex_init(&rtc->ops_lock);
    spin_lock_init(&rtc->irq_lock);
    init_waitqueue_head(&rtc->irq_queue);
    timerqueue_init_head(&rtc->timerqueue);
    INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
    rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
    rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
    hrtimer_setup(&rtc->pie_timer, rtc_pie_update_irq, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rtc->features |= 1ul << RTC_FEATURE_ALARM;
    rtc->features |= 1ul << RTC_FEATURE_UPDATE_INTERRUPT;
    // On failure the action runs at once and drops the only reference, which frees the id and the
    // structure, so nothing is undone here.
    int err = devm_add_action_or_reset(parent, devm_rtc_release_device, rtc);
    if (err)
        return static_cast<rtc_device *>(ERR_PTR(err));
    dev_set_name(&rtc->dev, "rtc%d", id);
    return rtc;
}

static void devm_rtc_unregister_device(void *data)
{
    auto *rtc = static_cast<rtc_device *>(data);
    mutex_lock(&rtc->ops_lock);
    rtc_proc_del_device(rtc);
    // Removal has to mirror registration, which sets the flag when the character device could not
    // be added.
    if (!(rtc->flags & (1ul << RTC_NO_CDEV)))
        cdev_device_del(&rtc->char_dev, &rtc->dev);
    else
        device_del(&rtc->dev);
    // Cleared under ops_lock so that a file still open finds no driver: rtc_dev_ioctl then answers
    // -ENODEV for commands it would pass on.
    rtc->ops = nullptr;
    mutex_unlock(&rtc->ops_lock);
}

int __devm_rtc_register_device(module *owner, rtc_device *rtc)
{
    if (!rtc->ops) {
        dev_dbg(&rtc->dev, "no ops set\n");
        return -EINVAL;
    }
    // Features can be settled only now, because the ops were not yet known when the clock was
    // allocated.
    if (!rtc->ops->set_alarm)
        rtc->features &= ~(1ul << RTC_FEATURE_ALARM);
    if (rtc->ops->set_offset)
        rtc->features |= 1ul << RTC_FEATURE_CORRECTION;
    rtc->owner = owner;
    rtc_device_get_offset(rtc);

    // An alarm the hardware already holds becomes the alarm timer.
    rtc_wkalrm alrm;
    if (rtc->features & (1ul << RTC_FEATURE_ALARM) && !__rtc_read_alarm(rtc, &alrm) && !rtc_valid_tm(&alrm.time))
        rtc_initialize_alarm(rtc, &alrm);

    // Sets the device number and the cdev's operations, so it has to precede cdev_device_add.
    rtc_dev_prepare(rtc);
    int err = cdev_device_add(&rtc->char_dev, &rtc->dev);
    if (err) {
        // Losing the character device is not fatal. The device is added without it if necessary,
        // and only a failure of that ends the registration.
        rtc->flags |= 1ul << RTC_NO_CDEV;
        dev_warn(rtc->dev.parent, "failed to add char device %d:%d\n", int(MAJOR(rtc->dev.devt)), rtc->id);
        if (!device_is_registered(&rtc->dev)) {
            err = device_add(&rtc->dev);
            if (err)
                return err;
        }
    }
    rtc_proc_add_device(rtc);
    dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));
    if (!strcmp(dev_name(&rtc->dev), "rtc0"))
        rtc_hctosys(rtc);
    // Added after the release action, so it runs before it when the parent goes away.
    return devm_add_action_or_reset(rtc->dev.parent, devm_rtc_unregister_device, rtc);
}

rtc_device *devm_rtc_device_register(device *parent, const char *name, const rtc_class_ops *ops, module *owner)
{
    rtc_device *rtc = devm_rtc_allocate_device(parent);
    if (IS_ERR(rtc))
        return rtc;
    rtc->ops = ops;
    // If this fails, the allocated clock is left to the parent's managed action.
    int err = __devm_rtc_register_device(owner, rtc);
    return err ? static_cast<rtc_device *>(ERR_PTR(err)) : rtc;
}

// Driver attribute groups, appended to the class's before registration.
int rtc_add_groups(rtc_device *rtc, const attribute_group **grps)
{
    if (!grps)
        return -EINVAL;
    size_t old_cnt = 0, add_cnt = 0;
    const attribute_group **groups = rtc->dev.groups;
    while (groups && groups[old_cnt])
        old_cnt++;
    while (grps[add_cnt])
        add_cnt++;
    // One more slot than the groups counted, left zero to end the list: 2 old and 1 new group take
    // 4. The memory belongs to the clock's own device.
    auto **list = static_cast<const attribute_group **>(
        devm_kzalloc(&rtc->dev, (old_cnt + add_cnt + 1) * sizeof(*groups), GFP_KERNEL));
    if (!list)
        return -ENOMEM;
    for (size_t i = 0; i < old_cnt; i++)
        list[i] = groups[i];
    for (size_t i = 0; i < add_cnt; i++)
        list[old_cnt + i] = grps[i];
    rtc->dev.groups = list;
    return 0;
}

int rtc_add_group(rtc_device *rtc, const attribute_group *grp)
{
    // The local array may go out of scope since rtc_add_groups copies the pointers, but the group
    // itself must live as long as the device.
    const attribute_group *groups[] = {grp, nullptr};
    return rtc_add_groups(rtc, groups);
}

static int rtc_name_match(device *dev, const void *name) { return !strcmp(dev_name(dev), static_cast<const char *>(name)); }

// A non-null result holds a reference on the device and one on the driver's module;
// rtc_class_close must give back both.
rtc_device *rtc_class_open(const char *name)
{
    device *dev = class_find_device(&rtc_class, nullptr, name, rtc_name_match);
    if (!dev)
        return nullptr;
    rtc_device *rtc = to_rtc_device(dev);
    // Fails when the driver's module is being unloaded; the reference from the look-up is then
    // dropped again.
    if (!try_module_get(rtc->owner)) {
        put_device(dev);
        return nullptr;
    }
    return rtc;
}

void rtc_class_close(rtc_device *rtc)
{
    // rtc->owner is read first, because put_device may free the clock.
    module_put(rtc->owner);
    put_device(&rtc->dev);
}

int rtc_init()
{
    int err = class_register(&rtc_class);
    if (err) {
        pr_err("couldn't create class\n");
        return err;
    }
    // Reports no error: without character device numbers the class still works.
    rtc_dev_init();
    return 0;
}
subsys_initcall(rtc_init);

} // namespace vorel
