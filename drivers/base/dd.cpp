// Driver binding and probing: matching from the device side (each driver of the bus in turn)
// and from the driver side (each device), the probe proper under the device lock with its
// complete unwinding, asynchronous probing, unbinding, deferred probing with its pending and
// active lists, the end-of-boot retry and the time-out, the probe-wait services, and the
// per-device "driver_override" and "state_synced" values.
#include "base.h"

#include <vorel/async.h>
#include <vorel/atomic.h>
#include <vorel/bitops.h>
#include <vorel/cmdline.h>
#include <vorel/device_link.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kasprintf.h>
#include <vorel/kstrtox.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/timekeeping.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

// Deferred probing.
static DEFINE_MUTEX(deferred_probe_mutex);
// Devices whose probe was deferred wait here until a trigger. A device has a single deferred_probe
// link, so it is on at most one of the two lists, and an empty link means it is on neither.
static LIST_HEAD(deferred_probe_pending_list);
// Devices the work function is about to probe again; a trigger moves the whole pending list here.
static LIST_HEAD(deferred_probe_active_list);
// Counts triggers, so that driver_probe_device can notice one that happened while its probe was
// running.
static atomic_t deferred_trigger_count = ATOMIC_INIT(0);
// False until deferred_probe_initcall; before that, triggers do nothing and deferred devices
// simply collect on the pending list.
static bool driver_deferred_probe_enable;
static bool initcalls_done;
// In seconds. The time-out work sets it to 0, which driver_deferred_probe_check_state reads as
// expired; a negative value starts no time-out and does not count as expired.
static int driver_deferred_probe_timeout = 10;

// The number of driver_probe_device calls in progress; wait_for_device_probe sleeps on the queue
// below until it is 0.
static atomic_t probe_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);
// While set, really_probe defers without calling the driver.
static bool defer_all_probes;

// "driver_async_probe=".
constexpr size_t ASYNC_DRV_NAMES_MAX_LEN = 256;
static char async_probe_drv_names[ASYNC_DRV_NAMES_MAX_LEN];
// True when the list holds "*"; a driver named in the list then gets the opposite of the default.
static bool async_probe_default;

// Takes devices off the active list one at a time. The head is read afresh on each round, because
// the list can change while the mutex is dropped.
static void deferred_probe_work_func(work_item *)
{
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        device_private *priv = list_first_entry(&deferred_probe_active_list, &device_private::deferred_probe);
        device *dev = priv->dev;
        // Reinitialising the link, not just unlinking it, lets driver_deferred_probe_add see the
        // device as unqueued and queue it again if this probe defers too.
        list_del_init(&priv->deferred_probe);
        // Keeps the device alive while the mutex is dropped and it is on no list.
        get_device(dev);
        kfree(priv->deferred_probe_reason);
        priv->deferred_probe_reason = nullptr;

        // Drop the mutex while probing: a device may defer again meanwhile.
        mutex_unlock(&deferred_probe_mutex);
        // Power management suspends in reverse list order. A device probed late may depend on
        // devices added after it, so it moves behind them.
        device_pm_move_to_tail(dev);
        bus_probe_device(dev);
        mutex_lock(&deferred_probe_mutex);
        put_device(dev);
    }
    mutex_unlock(&deferred_probe_mutex);
}
static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

// A device that no driver has matched is left out, since retrying it could not bind it. One that
// is already queued keeps its place.
void driver_deferred_probe_add(device *dev)
{
    if (!dev->can_match)
        return;
    mutex_lock(&deferred_probe_mutex);
    if (list_empty(&dev->private_part->deferred_probe))
        list_add_tail(&dev->private_part->deferred_probe, &deferred_probe_pending_list);
    mutex_unlock(&deferred_probe_mutex);
}

// Called on a successful bind, so that a device which found its driver is not probed again; the
// recorded reason goes with it.
void driver_deferred_probe_del(device *dev)
{
    mutex_lock(&deferred_probe_mutex);
    if (!list_empty(&dev->private_part->deferred_probe)) {
        list_del_init(&dev->private_part->deferred_probe);
        kfree(dev->private_part->deferred_probe_reason);
        dev->private_part->deferred_probe_reason = nullptr;
    }
    mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger()
{
    if (!driver_deferred_probe_enable)
        return;
    mutex_lock(&deferred_probe_mutex);
    // Raised under the mutex and before the retry starts, so a probe that deferred around this
    // moment sees a changed count.
    atomic_inc(&deferred_trigger_count);
    list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    mutex_unlock(&deferred_probe_mutex);
    // Queuing an item that is already waiting has no effect, and one that is running is queued to
    // run again, so devices spliced in now are not left behind.
    queue_work(system_dfl_wq, &deferred_probe_work);
}

void device_block_probing()
{
    // The flag goes up before the wait: probes that start later defer, and the wait covers those
    // already under way.
    defer_all_probes = true;
    wait_for_device_probe();
}

void device_unblock_probing()
{
    // The flag must fall before the trigger, or the retried devices would be deferred again at
    // once.
    defer_all_probes = false;
    driver_deferred_probe_trigger();
}

// Replaces the earlier reason. If the allocation fails, the field is null and the time-out report
// prints "(reason unknown)".
void device_set_deferred_probe_reason(const device *dev, va_format *vaf)
{
    const char *drv = dev_driver_string(dev);
    mutex_lock(&deferred_probe_mutex);
    kfree(dev->private_part->deferred_probe_reason);
    dev->private_part->deferred_probe_reason = kasprintf(GFP_KERNEL, "%s: %pV", drv, vaf);
    mutex_unlock(&deferred_probe_mutex);
}

static int deferred_probe_timeout_setup(char *str)
{
    int timeout;
    // Text that is not a number leaves the default in place. Returning 1 marks the option as
    // handled.
    if (!kstrtoint(str, 10, &timeout))
        driver_deferred_probe_timeout = timeout;
    return 1;
}
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);

// Tells a driver with a missing supplier whether to go on waiting. By default it answers
// -EPROBE_DEFER until the time-out work clears the value. With "deferred_probe_timeout=0" it gives
// up from the second pass of deferred_probe_initcall on, because initcalls_done is set after the
// first.
int driver_deferred_probe_check_state(device *dev)
{
    if (!driver_deferred_probe_timeout && initcalls_done) {
        dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
        return -ETIMEDOUT;
    }
    return -EPROBE_DEFER;
}

static void deferred_probe_timeout_work_func(work_item *)
{
    fw_devlink_drivers_done();
    // Cleared before the retry, so that drivers asking driver_deferred_probe_check_state in this
    // last pass get -ETIMEDOUT and can go on without the supplier.
    driver_deferred_probe_timeout = 0;
    driver_deferred_probe_trigger();
    // Waits for the retry, so that the list printed below holds just the devices that are still
    // waiting.
    flush_work(&deferred_probe_work);

    mutex_lock(&deferred_probe_mutex);
    for (auto *p : list_entries(&deferred_probe_pending_list, &device_private::deferred_probe))
        dev_warn(p->dev, "deferred probe pending: %s",
                 p->deferred_probe_reason ? p->deferred_probe_reason : "(reason unknown)\n");
    mutex_unlock(&deferred_probe_mutex);
    fw_devlink_probing_done();
}
static delayed_work deferred_probe_timeout_work;

void deferred_probe_extend_timeout()
{
    // Only a running time-out is restarted (its work exists from the end-of-boot pass on).
    if (driver_deferred_probe_enable && cancel_delayed_work(&deferred_probe_timeout_work)) {
        // Seconds to jiffies: a value of 10 restarts the full 10 * HZ, whatever was left of the
        // old delay.
        unsigned long timeout = unsigned(driver_deferred_probe_timeout) * HZ;
        mod_delayed_work(system_percpu_wq, &deferred_probe_timeout_work, timeout);
        pr_debug("Extended deferred probe timeout by %d secs\n", driver_deferred_probe_timeout);
    }
}

// The end of boot: every deferred device is tried again, then the time-out starts.
int deferred_probe_initcall()
{
    // The work must be initialised before the enable flag is set, because
    // deferred_probe_extend_timeout touches it as soon as it sees the flag.
    INIT_DELAYED_WORK(&deferred_probe_timeout_work, deferred_probe_timeout_work_func);
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);
    // Set after the first full pass, so drivers in that pass still defer even with a time-out of
    // 0.
    initcalls_done = true;

    // Drivers that probe asynchronously may have registered meanwhile: one more pass.
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);

    if (driver_deferred_probe_timeout > 0)
        queue_delayed_work(system_percpu_wq, &deferred_probe_timeout_work,
                           unsigned(driver_deferred_probe_timeout) * HZ);
    return 0;
}
late_initcall(deferred_probe_initcall);

// Binding.

bool device_is_bound(device *dev)
{
    // dev->driver is already set while a probe is running, so the link on the driver's device list
    // is what marks a finished bind. private_part may still be null here.
    return dev->private_part && klist_node_attached(&dev->private_part->knode_driver);
}

// Completes a bind; dev->driver must be set. The device joins the driver's list first, which makes
// device_is_bound true before the links, the notifier and user space hear of it.
static void driver_bound(device *dev)
{
    if (device_is_bound(dev)) {
        dev_warn(dev, "%s: device already bound\n", "driver_bound");
        return;
    }
    klist_add_tail(&dev->private_part->knode_driver, &dev->driver->p->klist_devices);
    device_links_driver_bound(dev);

    // A bind may have made what deferred devices wait for available.
    driver_deferred_probe_del(dev);
    driver_deferred_probe_trigger();

    bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
    kobject_uevent(&dev->kobj, KOBJ_BIND);
}

static ssize_t coredump_store(device *dev, device_attribute *, const char *, size_t count)
{
    device_lock(dev);
    if (dev->driver && dev->driver->coredump)
        dev->driver->coredump(dev);
    device_unlock(dev);
    return ssize_t(count);
}
static device_attribute dev_attr_coredump = {{"coredump", 0200}, nullptr, coredump_store};

// Links driver and device to each other in sysfs. If the second link fails the first is taken
// back, so on error the caller has no link to remove, just BUS_NOTIFY_DRIVER_NOT_BOUND to send.
static int driver_sysfs_add(device *dev)
{
    bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret)
        return ret;
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (ret)
        sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    return ret;
}

static void driver_sysfs_remove(device *dev)
{
    device_driver *drv = dev->driver;
    if (drv) {
        if (drv->coredump)
            device_remove_file(dev, &dev_attr_coredump);
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

// Binds to the driver already stored in dev->driver without calling a probe function. On failure
// dev->driver stays set, and __device_attach clears it.
int device_bind_driver(device *dev)
{
    int ret = driver_sysfs_add(dev);
    if (!ret) {
        device_links_force_bind(dev);
        driver_bound(dev);
    } else {
        bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
    }
    return ret;
}

static ssize_t state_synced_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    // The text must be exactly "1"; with a trailing newline it is refused.
    if (strcmp("1", buf))
        return -EINVAL;
    int ret = 0;
    device_lock(dev);
    // The callback runs at most once through this file: the flag is set first, and a later write
    // gets -EINVAL. The bus callback takes precedence over the driver's.
    if (!dev->state_synced) {
        dev->state_synced = true;
        if (dev->bus && dev->bus->sync_state)
            dev->bus->sync_state(dev);
        else if (dev->driver && dev->driver->sync_state)
            dev->driver->sync_state(dev);
    } else {
        ret = -EINVAL;
    }
    device_unlock(dev);
    return ret ? ret : ssize_t(count);
}

static ssize_t state_synced_show(device *dev, device_attribute *, char *buf)
{
    device_lock(dev);
    bool val = dev->state_synced;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}
static device_attribute dev_attr_state_synced = {{"state_synced", 0644}, state_synced_show, state_synced_store};

// Returns the device to its driverless state. Managed resources go first, while dev->driver is
// still set for their release functions; post_unbind therefore runs after they are gone.
// dev->driver must not be null on entry.
static void device_unbind_cleanup(device *dev)
{
    devres_release_all(dev);
    if (dev->driver->post_unbind)
        dev->driver->post_unbind(dev);
    kfree(dev->bus_ranges);
    dev->bus_ranges = nullptr;
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    // No power domain exists in this system.
    dev->power.driver_flags = 0;
}

// Undoes a successful probe. The attribute files are removed before the remove callback, so that
// they cannot reach driver data that it has torn down. A bus with its own remove is called in
// place of the driver's.
static void device_remove(device *dev)
{
    device_remove_file(dev, &dev_attr_state_synced);
    device_remove_groups(dev, dev->driver->dev_groups);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (dev->driver->remove)
        dev->driver->remove(dev);
}

static int call_driver_probe(device *dev, device_driver *drv)
{
    int ret = 0;
    // The bus's probe replaces the driver's. With neither present the result stays 0, and the
    // device binds without a callback.
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    switch (ret) {
    // These results are ordinary outcomes of trying a driver, so they are passed on without an
    // error message.
    case 0:
    case -EPROBE_DEFER:
    case -ENODEV:
    case -ENXIO:
        break;
    default:
        dev_err(dev, "probe with driver %s failed with error %d\n", drv->name, ret);
        break;
    }
    return ret;
}

// Returns 0 when bound. Failures before or after the driver's probe are negative, but an error
// from the probe itself comes back positive: -ENODEV becomes ENODEV. Callers have to handle both
// signs.
static int really_probe(device *dev, device_driver *drv)
{
    if (defer_all_probes) {
        dev_dbg(dev, "Driver %s force probe deferral\n", drv->name);
        return -EPROBE_DEFER;
    }
    // -EPROBE_DEFER means a supplier is missing, so the driver is not tried. -EAGAIN lets the
    // probe go ahead, but turns a failure into a deferral below.
    int link_ret = device_links_check_suppliers(dev);
    if (link_ret == -EPROBE_DEFER)
        return link_ret;
    int ret;

    // Resources left from before would be released as if this driver had acquired them. The check
    // comes before dev->driver is set, so returning here needs no unwinding.
    if (!list_empty(&dev->devres_head)) {
        dev_crit(dev, "Resources present before probing\n");
        return -EBUSY;
    }

    // Set before the callbacks and sysfs helpers below, which find the driver through the device.
    dev->driver = drv;
    if (dev->bus->dma_configure) {
        ret = dev->bus->dma_configure(dev);
        if (ret)
            goto pinctrl_bind_failed;
    }
    ret = driver_sysfs_add(dev);
    if (ret) {
        dev_err(dev, "%s: driver_sysfs_add failed\n", "really_probe");
        goto sysfs_failed;
    }
    // No power domain exists in this system: nothing to activate.
    ret = call_driver_probe(dev, drv);
    if (ret) {
        if (link_ret == -EAGAIN)
            ret = -EPROBE_DEFER;
        // A positive number tells the device-side walk to try the next driver.
        ret = -ret;
        goto probe_failed;
    }
    ret = device_add_groups(dev, drv->dev_groups);
    if (ret) {
        dev_err(dev, "device_add_groups() failed\n");
        goto dev_groups_failed;
    }
    if (dev_has_sync_state(dev)) {
        ret = device_create_file(dev, &dev_attr_state_synced);
        if (ret) {
            dev_err(dev, "state_synced sysfs add failed\n");
            goto dev_sysfs_state_synced_failed;
        }
    }
    // Last step, after the files exist: from here on the device counts as bound, and devices
    // waiting for it are retried.
    driver_bound(dev);
    return 0;

// The labels fall through, undoing the steps in reverse from the point of failure. The first two
// are reached after the driver's probe has succeeded, so its remove callback must run.
dev_sysfs_state_synced_failed:
dev_groups_failed:
    device_remove(dev);
probe_failed:
    driver_sysfs_remove(dev);
sysfs_failed:
    bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
    if (dev->bus && dev->bus->dma_cleanup)
        dev->bus->dma_cleanup(dev);
// Also reached when dma_configure fails, before links or notifications exist.
// device_unbind_cleanup clears dev->driver, which lets another driver be tried.
pinctrl_bind_failed:
    device_links_no_driver(dev);
    device_unbind_cleanup(dev);
    return ret;
}

// Runs under the device lock, which keeps the checks of dead and dev->driver valid until the probe
// ends. A device that already has a driver gives -EBUSY.
static int __driver_probe_device(device_driver *drv, device *dev)
{
    if (dev->private_part->dead || !device_is_registered(dev))
        return -ENODEV;
    if (dev->driver)
        return -EBUSY;
    if (!dev_test_ready_to_probe(dev))
        return dev_err_probe(dev, -EPROBE_DEFER, "Device not ready to probe\n");
    // Set after the readiness check on purpose: driver_deferred_probe_add ignores a device without
    // it.
    dev->can_match = true;
    if (!initcall_debug)
        return really_probe(dev, drv);
    ktime_t calltime = ktime_get();
    int ret = really_probe(dev, drv);
    // Nanoseconds; the division by 1000 in the message gives microseconds, so 2500000 prints as
    // 2500.
    s64 duration = ktime_get() - calltime;
    dev_info(dev, "probe of %s returned %d after %lld usecs\n", dev_name(dev), ret, (long long)(duration / 1000));
    return ret;
}

// Wraps the probe with the in-progress count and the deferral handling. probe_count is raised
// before the attempt and dropped after any queuing, so a waiter cannot wake between the two.
static int driver_probe_device(device_driver *drv, device *dev)
{
    // Read before the probe. If it was 4 here and is 5 after a deferral, a trigger ran before this
    // device was on the pending list, so another one is needed.
    int trigger_count = atomic_read(&deferred_trigger_count);
    atomic_inc(&probe_count);
    int ret = __driver_probe_device(drv, dev);
    // Both signs occur: early deferrals are negative, those from the driver's probe positive.
    if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
        driver_deferred_probe_add(dev);
        // A bind during this probe would otherwise be missed by this device.
        if (trigger_count != atomic_read(&deferred_trigger_count) && !defer_all_probes)
            driver_deferred_probe_trigger();
    }
    atomic_dec(&probe_count);
    wake_up_all(&probe_waitqueue);
    return ret;
}

bool driver_probe_done() { return !atomic_read(&probe_count); }

void wait_for_device_probe()
{
    // The deferred work goes first, because it starts probes of its own; after it come the probes
    // counted now, then the asynchronous calls.
    flush_work(&deferred_probe_work);
    wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
    async_synchronize_full();
}

static int driver_async_probe_setup(char *str)
{
    if (strlen(str) >= ASYNC_DRV_NAMES_MAX_LEN)
        pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
    // A list that is too long is cut to fit, so names beyond the buffer have no effect.
    strscpy(async_probe_drv_names, str, ASYNC_DRV_NAMES_MAX_LEN);
    async_probe_default = parse_option_str(async_probe_drv_names, "*");
    return 1;
}
__setup("driver_async_probe=", driver_async_probe_setup);

bool driver_allows_async_probing(const device_driver *drv)
{
    switch (drv->probe_type_) {
    case PROBE_PREFER_ASYNCHRONOUS:
        return true;
    case PROBE_FORCE_SYNCHRONOUS:
        return false;
    default:
        // With "foo" in the list, foo is asynchronous and the others are not. With "*,foo" it is
        // reversed: foo is found and the default is true, so the two are equal and foo probes
        // synchronously.
        if (parse_option_str(async_probe_drv_names, drv->name) != async_probe_default)
            return true;
        // Modules asking for asynchronous probing do so through their "async_probe"
        // parameter; loadable modules do not register drivers in this kernel.
        return false;
    }
}

// State carried through one walk over a bus's drivers. With check_async false every matching
// driver may be probed; with it true, just those whose asynchronous setting equals want_async.
// have_async reports back that a matching asynchronous driver was seen.
struct device_attach_data {
    device *dev;
    bool check_async;
    bool want_async;
    bool have_async;
};

int driver_match_device(device_driver *drv, device *dev)
{
    // A bus without a match function accepts every pair.
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// The match of one pair: positive to probe, 0 to skip, negative as the bus said; a
// deferral marks the device as matchable and puts it on the pending list.
static int match_for_probe(device_driver *drv, device *dev)
{
    int ret = driver_match_device(drv, dev);
    if (ret == -EPROBE_DEFER) {
        dev_dbg(dev, "Device match requests probe deferral\n");
        // Must come first, as driver_deferred_probe_add drops a device without this flag.
        dev->can_match = true;
        driver_deferred_probe_add(dev);
    } else if (ret < 0) {
        dev_dbg(dev, "Bus failed to match device: %d\n", ret);
    }
    return ret;
}

// Called for a driver of the bus; 0 continues the walk and anything else ends it.
static int __device_attach_driver(device_driver *drv, void *_data)
{
    auto *data = static_cast<device_attach_data *>(_data);
    device *dev = data->dev;
    int ret = match_for_probe(drv, dev);
    if (ret <= 0)
        return ret;
    bool async_allowed = driver_allows_async_probing(drv);
    if (async_allowed)
        data->have_async = true;
    // In the synchronous pass this skips asynchronous drivers, already noted in have_async; in the
    // asynchronous pass it skips the rest.
    if (data->check_async && async_allowed != data->want_async)
        return 0;
    ret = driver_probe_device(drv, dev);
    if (ret < 0)
        return ret;
    // Bound (0) becomes 1 and stops the walk; a positive probe error becomes 0, so the next driver
    // is tried.
    return ret == 0;
}

// The second pass, for asynchronous drivers. The lock was dropped since the first one, so the
// device may have died or been bound and is checked again. The reference taken in __device_attach
// is dropped here.
static void __device_attach_async_helper(void *_dev, async_cookie_t)
{
    auto *dev = static_cast<device *>(_dev);
    device_attach_data data = {dev, true, true, false};
    device_lock(dev);
    if (!dev->private_part->dead && !dev->driver)
        bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
    device_unlock(dev);
    put_device(dev);
}

// Returns 1 when the device ends up bound, 0 when no driver took it or the work was handed to the
// asynchronous pass, or a negative error from the walk.
static int __device_attach(device *dev, bool allow_async)
{
    int ret = 0;
    bool async = false;
    device_lock(dev);
    if (dev->private_part->dead)
        goto out_unlock;
    // A driver was chosen beforehand: bind to it without matching or probing. If that fails, the
    // choice is cleared and 0 returned.
    if (dev->driver) {
        if (device_is_bound(dev)) {
            ret = 1;
            goto out_unlock;
        }
        ret = device_bind_driver(dev);
        if (ret == 0) {
            ret = 1;
        } else {
            dev->driver = nullptr;
            ret = 0;
        }
    } else {
        device_attach_data data = {dev, allow_async, false, false};
        ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
        if (!ret && allow_async && data.have_async) {
            // Only asynchronous drivers are left to try: do it outside the lock.
            get_device(dev);
            async = true;
        }
    }
out_unlock:
    device_unlock(dev);
    // Scheduled after the unlock because async_schedule_node may run the helper directly in this
    // thread, and the helper takes the device lock itself.
    if (async)
        async_schedule_node(__device_attach_async_helper, dev, -1);
    return ret;
}

int device_attach(device *dev) { return __device_attach(dev, false); }

void device_initial_probe(device *dev)
{
    subsys_private *sp = bus_to_subsys(dev->bus);
    if (!sp)
        return;
    if (sp->drivers_autoprobe)
        __device_attach(dev, true);
    subsys_put(sp);
}

static void __device_driver_lock(device *dev, device *parent)
{
    // The parent is locked before the child, and the unlock below runs in reverse. Both calls must
    // get the same parent.
    if (parent && dev->bus->need_parent_lock)
        device_lock(parent);
    device_lock(dev);
}

static void __device_driver_unlock(device *dev, device *parent)
{
    device_unlock(dev);
    if (parent && dev->bus->need_parent_lock)
        device_unlock(parent);
}

// Attaches one given driver without a match check. It bypasses driver_probe_device, so a deferral
// puts the device on no list and the caller gets -EAGAIN instead; positive probe errors are made
// negative.
int device_driver_attach(device_driver *drv, device *dev)
{
    __device_driver_lock(dev, dev->parent);
    int ret = __driver_probe_device(drv, dev);
    __device_driver_unlock(dev, dev->parent);
    if (ret > 0)
        ret = -ret;
    if (ret == -EPROBE_DEFER)
        return -EAGAIN;
    return ret;
}

static void __driver_attach_async_helper(void *_dev, async_cookie_t)
{
    auto *dev = static_cast<device *>(_dev);
    __device_driver_lock(dev, dev->parent);
    // Read and cleared under the device lock, so that __driver_attach can schedule the device anew
    // later.
    const device_driver *drv = dev->private_part->async_driver;
    dev->private_part->async_driver = nullptr;
    driver_probe_device(const_cast<device_driver *>(drv), dev);
    __device_driver_unlock(dev, dev->parent);
    put_device(dev);
}

static int __driver_attach(device *dev, void *data)
{
    auto *drv = static_cast<device_driver *>(data);
    // Every device is tried, whatever the match of this one said.
    if (match_for_probe(drv, dev) <= 0)
        return 0;
    if (driver_allows_async_probing(drv)) {
        bool async = false;
        device_lock(dev);
        // A set async_driver means a probe is already scheduled, so a second one is not queued.
        // The reference taken here is dropped by the helper.
        if (!dev->driver && !dev->private_part->async_driver) {
            get_device(dev);
            dev->private_part->async_driver = drv;
            async = true;
        }
        device_unlock(dev);
        if (async)
            async_schedule_node(__driver_attach_async_helper, dev, -1);
        return 0;
    }
    __device_driver_lock(dev, dev->parent);
    driver_probe_device(drv, dev);
    __device_driver_unlock(dev, dev->parent);
    return 0;
}

int driver_attach(device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

// Unbinds the device if its driver is drv, or whatever driver it has when drv is null. A null
// parent means the parent is not locked.
void device_release_driver_internal(device *dev, const device_driver *drv, device *parent)
{
    __device_driver_lock(dev, parent);
    device_driver *driver = dev->driver;
    if (driver && (!drv || drv == driver)) {
        // Consumers bound through links go first, each unbound without this device's lock.
        while (device_links_busy(dev)) {
            __device_driver_unlock(dev, parent);
            device_links_unbind_consumers(dev);
            __device_driver_lock(dev, parent);
            // Another caller may have released the driver meanwhile.
            if (dev->driver != driver) {
                __device_driver_unlock(dev, parent);
                return;
            }
        }
        // The links go and listeners are told while the driver still works; device_remove then
        // stops it. device_unbind_cleanup has to come after that, because it clears dev->driver,
        // which device_remove reads.
        driver_sysfs_remove(dev);
        bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
        device_remove(dev);
        if (dev->bus && dev->bus->dma_cleanup)
            dev->bus->dma_cleanup(dev);
        device_unbind_cleanup(dev);
        device_links_driver_cleanup(dev);
        // Taking the device off the driver's list is what lets the loop in driver_detach come to
        // an end.
        klist_remove(&dev->private_part->knode_driver);
        bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
        kobject_uevent(&dev->kobj, KOBJ_UNBIND);
    }
    __device_driver_unlock(dev, parent);
}

void device_release_driver(device *dev) { device_release_driver_internal(dev, nullptr, nullptr); }

void device_driver_detach(device *dev) { device_release_driver_internal(dev, nullptr, dev->parent); }

void driver_detach(device_driver *drv)
{
    // Lets asynchronous probes finish first, so that devices they bind are on the list before it
    // is emptied.
    if (driver_allows_async_probing(drv))
        async_synchronize_full();
    for (;;) {
        spin_lock(&drv->p->klist_devices.lock);
        if (list_empty(&drv->p->klist_devices.nodes)) {
            spin_unlock(&drv->p->klist_devices.lock);
            break;
        }
        // Newest first. The reference keeps the device alive once the spinlock is dropped, which
        // is necessary because the release takes a sleeping lock.
        klist_node *n = list_last_entry(&drv->p->klist_devices.nodes, &klist_node::links);
        device *dev = to_device_private_driver(n)->dev;
        get_device(dev);
        spin_unlock(&drv->p->klist_devices.lock);
        device_release_driver_internal(dev, drv, dev->parent);
        put_device(dev);
    }
}

int driver_override_parse(const char *s, size_t len, char **name)
{
    *name = nullptr;
    // With 4094 characters, a newline and a terminating zero still fit in a 4096-byte page.
    if (!s || len > 4094)
        return -EINVAL;
    // Embedded zero bytes end the text; an empty text or one starting with a newline clears.
    len = strlen(s);
    // The text ends before the first newline: "foo\n" gives "foo".
    const char *cp = strnchr(s, len, '\n');
    if (cp)
        len = size_t(cp - s);
    if (len) {
        *name = kmemdup_nul(s, len, GFP_KERNEL);
        if (!*name)
            return -ENOMEM;
    }
    return 0;
}

// A failed parse leaves the old name in place. An empty text parses to null, which clears the
// override.
int __device_set_driver_override(device *dev, const char *s, size_t len)
{
    char *new_name;
    int ret = driver_override_parse(s, len, &new_name);
    if (ret)
        return ret;
    // Only the pointer swap is locked; the old string is freed afterwards, when the field no
    // longer refers to it.
    spin_lock(&dev->driver_override.lock);
    const char *old = dev->driver_override.name;
    dev->driver_override.name = new_name;
    spin_unlock(&dev->driver_override.lock);
    kfree(old);
    return 0;
}

} // namespace vorel
