// Polled input devices: a driver whose hardware raises no interrupt gives the core a poll
// function, which a work item on the freezable system workqueue runs every interval while
// the device is open and not inhibited; the interval is tunable through the "poll"
// attribute within the driver's bounds ("min" and "max").
#include "input-core.h"

#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>
#include <vorel/timer.h>
#include <vorel/workqueue.h>

namespace vorel {

// Repeats a driver's poll function by means of a delayed work item that queues itself again after
// each run. The driver sets up the poller and then its intervals, finalize fills in what was left
// at zero, and start and stop bracket the polling. The work function and the sysfs attributes
// share the interval; a store changes it under the device's mutex and replaces the pending work.
struct input_poller {
    void (*poll)(input_dev *dev);
    unsigned int poll_interval; // ms
    unsigned int poll_interval_max;
    unsigned int poll_interval_min;
    input_dev *input;
    delayed_work work;
};

namespace {

device *poller_log_device(input_dev *dev) { return dev->dev.parent ? dev->dev.parent : &dev->dev; }

void input_dev_poller_queue_work(input_poller *poller)
{
    unsigned long delay = msecs_to_jiffies(poller->poll_interval);
    // Slow pollers wake together on whole seconds.
    if (delay >= HZ)
        delay = round_jiffies_relative(delay);
    queue_delayed_work(system_freezable_wq, &poller->work, delay);
}

// The next delay starts when poll returns, so the time poll takes adds to the period.
void input_dev_poller_work(work_item *work)
{
    input_poller *poller = container_of(to_delayed_work(work), input_poller, work);
    poller->poll(poller->input);
    input_dev_poller_queue_work(poller);
}

bool set_up(input_dev *dev)
{
    if (dev->poller)
        return true;
    dev_err(poller_log_device(dev), "poller structure has not been set up\n");
    return false;
}

} // namespace

// Zero means unset. Without any setting the interval and the maximum are both 500 ms and the
// minimum stays 0, so the attribute takes 0 to 500; an interval of 20 alone also caps the
// attribute at 20.
void input_dev_poller_finalize(input_poller *poller)
{
    if (!poller->poll_interval)
        poller->poll_interval = 500;
    if (!poller->poll_interval_max)
        poller->poll_interval_max = poller->poll_interval;
}

void input_dev_poller_start(input_poller *poller)
{
    // Only a positive interval polls; 0 stops polling until the next start.
    if (poller->poll_interval > 0) {
        // The first poll runs at once in the caller's context, not after one interval.
        poller->poll(poller->input);
        input_dev_poller_queue_work(poller);
    }
}

// Also waits for a running poll and keeps it from queueing itself again. The poll function must
// therefore not call this, as it would wait for itself.
void input_dev_poller_stop(input_poller *poller) { cancel_delayed_work_sync(&poller->work); }

// Must precede the interval setters, which only log an error when there is no poller. The device
// owns the memory and frees it in its release.
int input_setup_polling(input_dev *dev, void (*poll_fn)(input_dev *dev))
{
    auto *poller = static_cast<input_poller *>(kzalloc(sizeof(input_poller), GFP_KERNEL));
    if (!poller) {
        dev_err(poller_log_device(dev), "%s: unable to allocate poller structure\n", "input_setup_polling");
        return -ENOMEM;
    }
    INIT_DELAYED_WORK(&poller->work, input_dev_poller_work);
    poller->input = dev;
    poller->poll = poll_fn;
    dev->poller = poller;
    return 0;
}

void input_set_poll_interval(input_dev *dev, unsigned interval)
{
    if (set_up(dev))
        dev->poller->poll_interval = interval;
}

void input_set_min_poll_interval(input_dev *dev, unsigned interval)
{
    if (set_up(dev))
        dev->poller->poll_interval_min = interval;
}

void input_set_max_poll_interval(input_dev *dev, unsigned interval)
{
    if (set_up(dev))
        dev->poller->poll_interval_max = interval;
}

int input_get_poll_interval(input_dev *dev)
{
    if (!dev->poller)
        return -EINVAL;
    return int(dev->poller->poll_interval);
}

namespace {

ssize_t poll_show(device *d, device_attribute *, char *buf)
{
    return scnprintf(buf, 4096, "%d\n", to_input_dev(d)->poller->poll_interval);
}

ssize_t poll_store(device *d, device_attribute *, const char *buf, size_t count)
{
    input_dev *input = to_input_dev(d);
    input_poller *poller = input->poller;
    unsigned interval;
    int err = kstrtouint(buf, 0, &interval);
    if (err)
        return err;
    // Both bounds are inclusive: with 10 and 100, a write of 10 passes and 9 gives -EINVAL.
    if (interval < poller->poll_interval_min || interval > poller->poll_interval_max)
        return -EINVAL;
    mutex_lock(&input->mutex_);
    poller->poll_interval = interval;
    if (input_device_enabled(input)) {
        // Without the cancel the old delay would run out first, so a change from 10000 ms to 100
        // ms could take ten seconds to show. An interval of 0 leaves the work cancelled.
        cancel_delayed_work_sync(&poller->work);
        if (poller->poll_interval > 0)
            input_dev_poller_queue_work(poller);
    }
    mutex_unlock(&input->mutex_);
    return ssize_t(count);
}

ssize_t max_show(device *d, device_attribute *, char *buf)
{
    return scnprintf(buf, 4096, "%d\n", to_input_dev(d)->poller->poll_interval_max);
}

ssize_t min_show(device *d, device_attribute *, char *buf)
{
    return scnprintf(buf, 4096, "%d\n", to_input_dev(d)->poller->poll_interval_min);
}

DEVICE_ATTR_RW(poll);
DEVICE_ATTR_RO(max);
DEVICE_ATTR_RO(min);

sysfs_attribute *input_poller_attrs[] = {&dev_attr_poll.attr, &dev_attr_max.attr, &dev_attr_min.attr, nullptr};

// Mode 0 hides the files of a device that has no poller. The show and store functions depend on
// this, since they use the poller without testing it.
umode_t input_poller_attrs_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    return to_input_dev(kobj_to_dev(kobj))->poller ? attr->mode : 0;
}

} // namespace

const attribute_group input_poller_attribute_group = {
    .name = nullptr, .is_visible = input_poller_attrs_visible, .attrs = input_poller_attrs};

} // namespace vorel
