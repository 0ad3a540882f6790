// The class core's calls into a clock's driver: every call under the operations mutex, -ENODEV
// once the driver is gone, times checked against the clock's range and moved by its offset.
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/rtc.h>
#include <vorel/signal.h>
#include <uapi/vorel/signal.h>
#include <vorel/fcntl.h>

#include <uapi/vorel/rtc.h>

namespace vorel {

// The range that times written to the clock must lie in.
static bool rtc_in_range(const rtc_device *rtc, time64_t t)
{
    if (rtc->range_min == time64_t(rtc->range_max))
        return true;
    time64_t lo = rtc->set_start_time ? rtc->start_secs : rtc->range_min;
    time64_t hi = rtc->set_start_time ? rtc->start_secs + time64_t(rtc->range_max - u64(rtc->range_min))
                                      : time64_t(rtc->range_max);
    return t >= lo && t <= hi;
}

// A time read from the hardware, moved by the offset unless it lies where both ranges overlap.
static void rtc_add_offset(const rtc_device *rtc, rtc_time *tm)
{
    if (!rtc->offset_secs)
        return;
    time64_t secs = rtc_tm_to_time64(tm);
    if (rtc->start_secs > rtc->range_min && secs >= rtc->start_secs)
        return;
    if (rtc->start_secs < rtc->range_min && secs <= rtc->start_secs + time64_t(rtc->range_max - u64(rtc->range_min)))
        return;
    rtc_time64_to_tm(secs + rtc->offset_secs, tm);
}

static void rtc_subtract_offset(const rtc_device *rtc, rtc_time *tm)
{
    if (!rtc->offset_secs)
        return;
    time64_t secs = rtc_tm_to_time64(tm);
    if (secs >= rtc->range_min && u64(secs) <= rtc->range_max)
        return;
    rtc_time64_to_tm(secs - rtc->offset_secs, tm);
}

static int rtc_valid_range(const rtc_device *rtc, const rtc_time *tm)
{
    return rtc_in_range(rtc, rtc_tm_to_time64(tm)) ? 0 : -ERANGE;
}

int rtc_read_time(rtc_device *rtc, rtc_time *tm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!rtc->ops->read_time) {
        err = -EINVAL;
    } else {
        *tm = {};
        err = rtc->ops->read_time(rtc->dev.parent, tm);
        if (!err) {
            rtc_add_offset(rtc, tm);
            err = rtc_valid_tm(tm);
            if (err < 0)
                dev_dbg(&rtc->dev, "read_time: rtc_time isn't valid\n");
        }
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_time(rtc_device *rtc, rtc_time *tm)
{
    int err = rtc_valid_tm(tm);
    if (err)
        return err;
    err = rtc_valid_range(rtc, tm);
    if (err)
        return err;
    rtc_subtract_offset(rtc, tm);
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops)
        err = -ENODEV;
    else if (!rtc->ops->set_time)
        err = -EINVAL;
    else
        err = rtc->ops->set_time(rtc->dev.parent, tm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_read_alarm(rtc_device *rtc, rtc_wkalrm *alarm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops)
        err = -ENODEV;
    else if (!(rtc->features & (1ul << RTC_FEATURE_ALARM)) || !rtc->ops->read_alarm)
        err = -EINVAL;
    else {
        *alarm = {};
        err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
        if (!err)
            rtc_add_offset(rtc, &alarm->time);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_alarm(rtc_device *rtc, rtc_wkalrm *alarm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!(rtc->features & (1ul << RTC_FEATURE_ALARM)))
        return -EINVAL;
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    err = rtc_valid_range(rtc, &alarm->time);
    if (err)
        return err;
    rtc_subtract_offset(rtc, &alarm->time);
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    err = rtc->ops ? rtc->ops->set_alarm(rtc->dev.parent, alarm) : -ENODEV;
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_irq_set_state(rtc_device *rtc, int enabled)
{
    rtc->pie_enabled = enabled != 0;
    return 0;
}

int rtc_irq_set_freq(rtc_device *rtc, int freq)
{
    if (freq <= 0 || freq > RTC_MAX_FREQ)
        return -EINVAL;
    rtc->irq_freq = freq;
    return 0;
}

int rtc_read_offset(rtc_device *rtc, long *offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_offset)
        return -EINVAL;
    mutex_lock(&rtc->ops_lock);
    int err = rtc->ops ? rtc->ops->read_offset(rtc->dev.parent, offset) : -ENODEV;
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_offset(rtc_device *rtc, long offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_offset)
        return -EINVAL;
    mutex_lock(&rtc->ops_lock);
    int err = rtc->ops ? rtc->ops->set_offset(rtc->dev.parent, offset) : -ENODEV;
    mutex_unlock(&rtc->ops_lock);
    return err;
}

void rtc_handle_legacy_irq(rtc_device *rtc, int count, int mode)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc->irq_lock, flags);
    rtc->irq_data += (unsigned long)(count << 8) | RTC_IRQF | unsigned(mode);
    spin_unlock_irqrestore(&rtc->irq_lock, flags);
    wake_up_interruptible(&rtc->irq_queue);
    kill_fasync(&rtc->async_queue, SIGPOLL, POLL_IN); // SIGIO
}

} // namespace vorel
