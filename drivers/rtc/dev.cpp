// The character device of a real-time clock: one opener at a time, reads of the 4-byte
// interrupt data word (the alarm, update and periodic events), poll, and the ioctl commands of
// <uapi/vorel/rtc.h> with their capability checks; commands the class does not know go to the
// driver's ioctl.
#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/rtc.h>
#include <vorel/uaccess.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/poll.h>
#include <uapi/vorel/rtc.h>

namespace vorel {

// Gives user space a file for each clock. An open claims the clock through the busy bit, and
// release turns its interrupts off before giving it up. Events gather in irq_data under irq_lock,
// where read takes them and poll only looks. Ioctl commands are checked under ops_lock and then
// either handed to the class's functions with the lock dropped or passed to the driver with it
// held. rtc_dev_init reserves the numbers before rtc_dev_prepare can assign them.
constexpr unsigned RTC_DEV_MAX = 16;
// Zero means that no number region was obtained, and rtc_dev_prepare then does nothing.
static u32 rtc_devt;

// Only looks, so poll and the wait in read can call it without using up an event.
static bool data_pending(rtc_device *rtc)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc->irq_lock, flags);
    bool pending = rtc->irq_data != 0;
    spin_unlock_irqrestore(&rtc->irq_lock, flags);
    return pending;
}

static int rtc_dev_open(inode *inode, struct file *file)
{
    rtc_device *rtc = container_of(inode->i_cdev, rtc_device, char_dev);
    // Test and set are one atomic step, so of two simultaneous opens one gets -EBUSY. The bit
    // pairs with clear_bit_unlock in rtc_dev_release.
    if (test_and_set_bit_lock(RTC_DEV_BUSY, &rtc->flags))
        return -EBUSY;
    file->private_data = rtc;
    spin_lock_irq(&rtc->irq_lock);
    // Events left from before this open are dropped, so the first read reports only what happens
    // from now on.
    rtc->irq_data = 0;
    spin_unlock_irq(&rtc->irq_lock);
    return 0;
}

static long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

static int rtc_dev_release(inode *, struct file *file)
{
    auto *rtc = static_cast<rtc_device *>(file->private_data);
    // The interrupts this opener turned on go off with it.
    rtc_dev_ioctl(file, RTC_UIE_OFF, 0);
    rtc_update_irq_enable(rtc, 0);
    rtc_irq_set_state(rtc, 0);
    // A descriptor of -1 with on = 0 takes the file off the list of signal receivers.
    fasync_helper(-1, file, 0, &rtc->async_queue);
    // Must come last: a new opener let in earlier could have its own interrupts turned off by the
    // calls above.
    clear_bit_unlock(RTC_DEV_BUSY, &rtc->flags);
    return 0;
}

// Returns 4 bytes whatever larger count is asked for, and needs room for at least those. All
// events since the last read are merged into one word.
static ssize_t rtc_dev_read(struct file *file, char *buf, size_t count, loff_t *)
{
    auto *rtc = static_cast<rtc_device *>(file->private_data);
    if (count < sizeof(u32))
        return -EINVAL;
    unsigned long data = 0;
    for (;;) {
        // Fetching and clearing under one lock means that an event arriving in between is neither
        // lost nor reported twice.
        spin_lock_irq(&rtc->irq_lock);
        data = rtc->irq_data;
        rtc->irq_data = 0;
        spin_unlock_irq(&rtc->irq_lock);
        if (data)
            break;
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // Waking up is no promise of data, as another thread sharing the file may take it first;
        // the loop therefore goes back to fetch it.
        if (wait_event_interruptible(rtc->irq_queue, data_pending(rtc) != 0))
            return -ERESTARTSYS;
    }
    u32 word = u32(data);
    if (copy_to_user(buf, &word, sizeof(word)))
        return -EFAULT;
    return sizeof(word);
}

static unsigned int rtc_dev_poll(struct file *file, poll_table *wait)
{
    auto *rtc = static_cast<rtc_device *>(file->private_data);
    // Joins the queue before testing for data, so an event between the two steps still wakes the
    // poller.
    poll_wait(file, &rtc->irq_queue, wait);
    return data_pending(rtc) ? POLLIN | POLLRDNORM : 0;
}

static int rtc_dev_fasync(int fd, struct file *file, int on)
{
    auto *rtc = static_cast<rtc_device *>(file->private_data);
    return fasync_helper(fd, file, on, &rtc->async_queue);
}

// Features and correction are handled here, and other parameters go to the driver if it has the
// hook. Reading needs no capability; setting needs CAP_SYS_TIME.
static long rtc_param_ioctl(rtc_device *rtc, unsigned int cmd, void *uarg)
{
    rtc_param param;
    if (copy_from_user(&param, uarg, sizeof(param)))
        return -EFAULT;
    long err = 0;
    if (cmd == RTC_PARAM_GET) {
        if (param.param == RTC_PARAM_FEATURES) {
            if (param.index)
                return -EINVAL;
            param.uvalue = rtc->features;
        } else if (param.param == RTC_PARAM_CORRECTION) {
            long offset = 0;
            if (param.index)
                return -EINVAL;
            err = rtc_read_offset(rtc, &offset);
            // The signed offset travels in an unsigned field: -5 becomes 2^64 - 5, and the
            // opposite casts in the set path turn it back into -5.
            param.uvalue = u64(s64(offset));
        } else {
            err = rtc->ops && rtc->ops->param_get ? rtc->ops->param_get(rtc->dev.parent, &param) : -EINVAL;
        }
        if (!err && copy_to_user(uarg, &param, sizeof(param)))
            return -EFAULT;
        return err;
    }
    if (!capable(CAP_SYS_TIME))
        return -EACCES;
    // The feature bits describe the clock and can only be read.
    if (param.param == RTC_PARAM_FEATURES)
        return -EINVAL;
    if (param.param == RTC_PARAM_CORRECTION)
        return param.index ? -EINVAL : rtc_set_offset(rtc, long(s64(param.uvalue)));
    return rtc->ops && rtc->ops->param_set ? rtc->ops->param_set(rtc->dev.parent, &param) : -EINVAL;
}

// The alarm's time of day: today's date, or tomorrow's when that time has passed today.
static long rtc_alm_set(rtc_device *rtc, void *uarg)
{
    rtc_wkalrm alarm = {};
    if (copy_from_user(&alarm.time, uarg, sizeof(alarm.time)))
        return -EFAULT;
    // The command only sets the time; RTC_AIE_ON is what turns the alarm on.
    alarm.enabled = 0;
    alarm.pending = 0;
    // Only the hour, minute and second of the caller's time are used. The date is filled in below,
    // and -1 marks the fields left undetermined.
    alarm.time.tm_wday = -1;
    alarm.time.tm_yday = -1;
    alarm.time.tm_isdst = -1;
    rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err < 0)
        return err;
    time64_t now = rtc_tm_to_time64(&tm);
    alarm.time.tm_mday = tm.tm_mday;
    alarm.time.tm_mon = tm.tm_mon;
    alarm.time.tm_year = tm.tm_year;
    err = rtc_valid_tm(&alarm.time);
    if (err < 0)
        return err;
    time64_t then = rtc_tm_to_time64(&alarm.time);
    // At 10:00 on 31 May, an alarm for 09:30 moves to 1 June. Going through seconds carries it
    // over the ends of months and years, and an alarm for the present second stays today.
    if (then < now) {
        rtc_time64_to_tm(now + 24 * 60 * 60, &tm);
        alarm.time.tm_mday = tm.tm_mday;
        alarm.time.tm_mon = tm.tm_mon;
        alarm.time.tm_year = tm.tm_year;
    }
    return rtc_set_alarm(rtc, &alarm);
}

// ops_lock is taken for the checks. Each known command drops it before its own work and the
// default case after the driver's ioctl, so a new case must also unlock exactly once on every
// path.
static long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *rtc = static_cast<rtc_device *>(file->private_data);
    void *uarg = reinterpret_cast<void *>(arg);
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;

    // Commands with a capability check (the others fall through).
    switch (cmd) {
    case RTC_EPOCH_SET:
    case RTC_SET_TIME:
        if (!capable(CAP_SYS_TIME))
            err = -EACCES;
        break;
    case RTC_IRQP_SET:
        // With a limit of 64, anyone may ask for 64, while 65 needs CAP_SYS_RESOURCE.
        if (arg > unsigned(rtc->max_user_freq) && !capable(CAP_SYS_RESOURCE))
            err = -EACCES;
        break;
    case RTC_PIE_ON:
        // Checked again when turning the interrupt on, because the rate belongs to the clock and
        // may have been set by an earlier, privileged opener.
        if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
            err = -EACCES;
        break;
    }
    if (err) {
        mutex_unlock(&rtc->ops_lock);
        return err;
    }

    rtc_time tm;
    rtc_wkalrm alarm;
    switch (cmd) {
    case RTC_ALM_READ:
        mutex_unlock(&rtc->ops_lock);
        err = rtc_read_alarm(rtc, &alarm);
        // Hands back the time alone; RTC_WKALM_RD copies the whole structure with its enabled and
        // pending fields.
        if (!err && copy_to_user(uarg, &alarm.time, sizeof(tm)))
            err = -EFAULT;
        return err;
    case RTC_RD_TIME:
        mutex_unlock(&rtc->ops_lock);
        err = rtc_read_time(rtc, &tm);
        if (!err && copy_to_user(uarg, &tm, sizeof(tm)))
            err = -EFAULT;
        return err;
    case RTC_SET_TIME:
        mutex_unlock(&rtc->ops_lock);
        if (copy_from_user(&tm, uarg, sizeof(tm)))
            return -EFAULT;
        return rtc_set_time(rtc, &tm);
    case RTC_PIE_ON:
    case RTC_PIE_OFF:
        mutex_unlock(&rtc->ops_lock);
        return rtc_irq_set_state(rtc, cmd == RTC_PIE_ON);
    case RTC_IRQP_READ:
        mutex_unlock(&rtc->ops_lock);
        {
            u32 freq = u32(rtc->irq_freq);
            return copy_to_user(uarg, &freq, sizeof(freq)) ? -EFAULT : 0;
        }
    case RTC_IRQP_SET:
        mutex_unlock(&rtc->ops_lock);
        return rtc_irq_set_freq(rtc, int(arg));
    case RTC_WKALM_SET:
        mutex_unlock(&rtc->ops_lock);
        if (copy_from_user(&alarm, uarg, sizeof(alarm)))
            return -EFAULT;
        return rtc_set_alarm(rtc, &alarm);
    case RTC_WKALM_RD:
        mutex_unlock(&rtc->ops_lock);
        err = rtc_read_alarm(rtc, &alarm);
        if (!err && copy_to_user(uarg, &alarm, sizeof(alarm)))
            err = -EFAULT;
        return err;
    case RTC_PARAM_GET:
    case RTC_PARAM_SET:
        mutex_unlock(&rtc->ops_lock);
        return rtc_param_ioctl(rtc, cmd, uarg);
    case RTC_ALM_SET:
        mutex_unlock(&rtc->ops_lock);
        return rtc_alm_set(rtc, uarg);
    case RTC_AIE_ON:
        mutex_unlock(&rtc->ops_lock);
        return rtc_alarm_irq_enable(rtc, 1);
    case RTC_AIE_OFF:
        mutex_unlock(&rtc->ops_lock);
        return rtc_alarm_irq_enable(rtc, 0);
    case RTC_UIE_ON:
        mutex_unlock(&rtc->ops_lock);
        return rtc_update_irq_enable(rtc, 1);
    case RTC_UIE_OFF:
        mutex_unlock(&rtc->ops_lock);
        return rtc_update_irq_enable(rtc, 0);
    default:
        // True once the clock has been unregistered while this file was still open. Holding
        // ops_lock over the driver's ioctl keeps ops from being cleared during the call.
        if (!rtc->ops)
            err = -ENODEV;
        else if (rtc->ops->ioctl) {
            err = rtc->ops->ioctl(rtc->dev.parent, cmd, arg);
            // The driver's internal "not mine" code must not reach user space, which expects
            // -ENOTTY for an unknown command.
            if (err == -ENOIOCTLCMD)
                err = -ENOTTY;
        } else {
            err = -ENOTTY;
        }
        mutex_unlock(&rtc->ops_lock);
        return err;
    }
}

static const file_ops rtc_dev_fops = {
    .read = rtc_dev_read,
    .poll = rtc_dev_poll,
    .ioctl = rtc_dev_ioctl,
    .open = rtc_dev_open,
    .release = rtc_dev_release,
    .fasync = rtc_dev_fasync,
};

void rtc_dev_prepare(rtc_device *rtc)
{
    if (!rtc_devt)
        return;
    // Ids 0 to 15 fit the reserved region; a clock with id 16 gets no device number.
    if (rtc->id >= int(RTC_DEV_MAX)) {
        dev_dbg(&rtc->dev, "too many RTC devices\n");
        return;
    }
    // The minor number equals the id, so "rtc3" has minor 3.
    rtc->dev.devt = MKDEV(MAJOR(rtc_devt), unsigned(rtc->id));
    cdev_init(&rtc->char_dev, &rtc_dev_fops);
}

void rtc_dev_init()
{
    if (alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc") < 0) {
        pr_err("rtc_core: failed to allocate char dev region\n");
        // Puts back the value that rtc_dev_prepare tests, so a failure here leaves the clocks
        // without character devices but otherwise usable.
        rtc_devt = 0;
    }
}

} // namespace vorel
