// The attributes of an RTC class device: its name, the time read from it in three forms, the
// largest periodic frequency an unprivileged user may ask for, whether it set the system clock,
// its wake alarm, its rate correction and its range.
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/rtc.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/timekeeping.h>

namespace vorel {

// Presents an RTC class device as small text files, with show functions formatting a value and
// store functions parsing one. The DEVICE_ATTR macros bind these functions to attribute objects by
// name, rtc_attrs gathers the objects, and rtc_attr_is_visible decides for a given device which of
// them appear. Time, alarm and offset go through the RTC core's read and set calls, while the
// frequency limit and the range are fields of rtc_device used directly.
static ssize_t name_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s %s\n", dev_driver_string(dev->parent), dev_name(dev->parent));
}
static DEVICE_ATTR_RO(name);

static ssize_t date_show(device *dev, device_attribute *, char *buf)
{
    rtc_time tm;
    int err = rtc_read_time(to_rtc_device(dev), &tm);
    return err ? err : sysfs_emit(buf, "%ptRd\n", &tm);
}
static DEVICE_ATTR_RO(date);

static ssize_t time_show(device *dev, device_attribute *, char *buf)
{
    rtc_time tm;
    int err = rtc_read_time(to_rtc_device(dev), &tm);
    return err ? err : sysfs_emit(buf, "%ptRt\n", &tm);
}
static DEVICE_ATTR_RO(time);

static ssize_t since_epoch_show(device *dev, device_attribute *, char *buf)
{
    rtc_time tm;
    int err = rtc_read_time(to_rtc_device(dev), &tm);
    return err ? err : sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&tm));
}
static DEVICE_ATTR_RO(since_epoch);

static ssize_t max_user_freq_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", to_rtc_device(dev)->max_user_freq);
}

static ssize_t max_user_freq_store(device *dev, device_attribute *, const char *buf, size_t n)
{
    unsigned long val;
    // Base 0 accepts prefixed numbers, so "0x40" sets 64.
    int err = kstrtoul(buf, 0, &val);
    if (err)
        return err;
    // Accepts 1 to 4095; anything else leaves the old limit in place.
    if (val >= 4096 || val == 0)
        return -EINVAL;
    to_rtc_device(dev)->max_user_freq = int(val);
    return ssize_t(n);
}
static DEVICE_ATTR_RW(max_user_freq);

static ssize_t hctosys_show(device *dev, device_attribute *, char *buf)
{
    // The system clock result is one global value, so it is credited to the device named "rtc0"
    // and the others report 0.
    if (rtc_hctosys_ret == 0 && !strcmp(dev_name(dev), "rtc0"))
        return sysfs_emit(buf, "1\n");
    return sysfs_emit(buf, "0\n");
}
static DEVICE_ATTR_RO(hctosys);

static ssize_t wakealarm_show(device *dev, device_attribute *, char *buf)
{
    rtc_wkalrm alm;
    int err = rtc_read_alarm(to_rtc_device(dev), &alm);
    if (err)
        return err;
    // A disabled alarm yields an empty file, not a zero.
    return alm.enabled ? sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&alm.time)) : 0;
}

// Takes an absolute time, "+N" for N seconds from now, or "+=N" to push back a pending alarm. With
// the clock at 1000, "1600" sets 1600 and "+60" sets 1060; with an alarm pending at 1200, "+=60"
// moves it to 1260. A time not after the clock, such as "0", switches the alarm off.
static ssize_t wakealarm_store(device *dev, device_attribute *, const char *buf, size_t n)
{
    rtc_device *rtc = to_rtc_device(dev);
    rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err)
        return err;
    time64_t now = rtc_tm_to_time64(&tm);
    bool adjust = false;
    const char *s = buf;
    if (*s == '+') {
        s++;
        if (*s == '=') {
            s++;
            adjust = true;
        }
    }
    long long value;
    err = kstrtoll(s, 0, &value);
    if (err)
        return err;
    // For "+=N" this is just N for the moment; the real time is computed once the pending alarm
    // has been read.
    time64_t alarm = (buf[0] == '+' && !adjust) ? now + value : value;
    rtc_wkalrm alm = {};
    if (alarm > now || adjust) {
        err = rtc_read_alarm(rtc, &alm);
        if (err)
            return err;
        // A pending alarm is not replaced silently: the user must switch it off first or adjust it
        // with "+=". Adjusting without a pending alarm is -EINVAL.
        if (alm.enabled) {
            if (!adjust)
                return -EBUSY;
            alarm = rtc_tm_to_time64(&alm.time) + value;
        } else if (adjust) {
            return -EINVAL;
        }
        alm.enabled = 1;
    } else {
        alm.enabled = 0;
        // The alarm handed down still needs a time even when disabled, so it gets one five minutes
        // ahead.
        alarm = now + 300;
    }
    rtc_time64_to_tm(alarm, &alm.time);
    err = rtc_set_alarm(rtc, &alm);
    return err < 0 ? err : ssize_t(n);
}
static DEVICE_ATTR_RW(wakealarm);

static ssize_t offset_show(device *dev, device_attribute *, char *buf)
{
    long offset;
    int err = rtc_read_offset(to_rtc_device(dev), &offset);
    return err ? err : sysfs_emit(buf, "%ld\n", offset);
}

static ssize_t offset_store(device *dev, device_attribute *, const char *buf, size_t n)
{
    long offset;
    // Signed and decimal, unlike the base 0 parsing used for the other writable attributes.
    int err = kstrtol(buf, 10, &offset);
    if (!err)
        err = rtc_set_offset(to_rtc_device(dev), offset);
    return err < 0 ? err : ssize_t(n);
}
static DEVICE_ATTR_RW(offset);

static ssize_t range_show(device *dev, device_attribute *, char *buf)
{
    rtc_device *rtc = to_rtc_device(dev);
    return sysfs_emit(buf, "[%lld,%llu]\n", (long long)rtc->range_min, (unsigned long long)rtc->range_max);
}
static DEVICE_ATTR_RO(range);

// The null entry ends the list. An attribute missing here gets no file even if its DEVICE_ATTR
// exists.
static sysfs_attribute *rtc_attrs[] = {
    &dev_attr_wakealarm.attr,   &dev_attr_offset.attr,        &dev_attr_range.attr,   &dev_attr_name.attr,
    &dev_attr_date.attr,        &dev_attr_time.attr,          &dev_attr_since_epoch.attr,
    &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr,     nullptr,
};

// Returning 0 hides the file, and attr->mode keeps the permissions it was declared with.
static umode_t rtc_attr_is_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    device *dev = kobj_to_dev(kobj);
    rtc_device *rtc = to_rtc_device(dev);
    // Needs both a parent able to wake the system and a clock with the alarm feature.
    if (attr == &dev_attr_wakealarm.attr)
        return device_can_wakeup(dev->parent) && (rtc->features & (1ul << RTC_FEATURE_ALARM)) ? attr->mode : 0;
    if (attr == &dev_attr_offset.attr)
        return rtc->ops && rtc->ops->set_offset ? attr->mode : 0;
    // Equal limits, as when both are still zero, mean that the driver gave no range.
    if (attr == &dev_attr_range.attr)
        return rtc->range_min != time64_t(rtc->range_max) ? attr->mode : 0;
    return attr->mode;
}

static const attribute_group rtc_attr_group = {.is_visible = rtc_attr_is_visible, .attrs = rtc_attrs};
static const attribute_group *rtc_attr_groups[] = {&rtc_attr_group, nullptr};

const attribute_group **rtc_get_dev_attribute_groups() { return rtc_attr_groups; }

} // namespace vorel
