// Disk media events: the driver's check_events is polled at an interval; new events are kept
// pending until cleared, announced as uevents and, for a media change, given a new disk
// sequence number.  Opens block the polling while they run (and exclusive writers for as long
// as they hold the disk, when the disk asks for it).
#include <vorel/blkdev.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/list.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/workqueue.h>

namespace vorel {

// Runs a driver's event check from one delayed work item per disk, and lets other code stop it,
// hurry it or make the check itself. The work re-arms itself while the blocking depth is 0 and the
// interval is not 0; blocking cancels it and waits for a running check. A disk starts blocked, is
// unblocked when added and blocked again when deleted. The work and the media-change query share
// one check routine, which moves newly seen events into the pending set under the spinlock.
struct disk_events {
    list_head node;       // in disk_events_list
    gendisk *disk;
    spinlock_t lock;      // block, pending, clearing and the arming of the work
    mutex block_mutex;    // the first blocker's cancel finishes before another blocker returns
    int block;            // blocking depth; polling runs at 0
    unsigned pending;     // events seen and not yet cleared
    unsigned clearing;    // events whose clearing was asked for
    long poll_msecs;      // -1: the default interval
    delayed_work dwork;
};

// Both tables are indexed by event bit number, entry i for bit 1 << i, so their order must follow
// the event bits.
static const char *const disk_events_strs[] = {"media_change", "eject_request"};
static const char *const disk_uevents[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};

static DEFINE_MUTEX(disk_events_mutex);
static LIST_HEAD(disk_events_list);

// The interval of disks that ask to be polled and set none of their own; 0: no polling.
static unsigned long disk_events_dfl_poll_msecs;

// Both callers hold ev->lock. A disk's own interval wins, even 0, which turns its polling off; -1
// falls back to the default for disks with the polling flag and to 0 for the others. With -1, the
// flag set and a default of 2000, the result is 2000 ms in jiffies.
static unsigned long disk_events_poll_jiffies(gendisk *disk)
{
    disk_events *ev = disk->ev;
    long intv_msecs = 0;
    if (ev->poll_msecs >= 0)
        intv_msecs = ev->poll_msecs;
    else if (disk->event_flags & DISK_EVENT_FLAG_POLL)
        intv_msecs = long(disk_events_dfl_poll_msecs);
    return msecs_to_jiffies(unsigned(intv_msecs));
}

// May sleep. Calls nest, each needing its own unblock, and on return the work is neither queued
// nor running, whichever blocker came first.
void disk_block_events(gendisk *disk)
{
    disk_events *ev = disk->ev;
    if (!ev)
        return;
    mutex_lock(&ev->block_mutex);
    unsigned long flags;
    spin_lock_irqsave(&ev->lock, flags);
    bool cancel = !ev->block++;
    spin_unlock_irqrestore(&ev->lock, flags);
    // Outside the spinlock, because the cancel waits for a running check and that check takes the
    // same lock. The check cannot queue itself again, as it sees a depth above 0.
    if (cancel)
        cancel_delayed_work_sync(&disk->ev->dwork);
    mutex_unlock(&ev->block_mutex);
}

static void __disk_unblock_events(gendisk *disk, bool check_now)
{
    disk_events *ev = disk->ev;
    unsigned long flags;
    spin_lock_irqsave(&ev->lock, flags);
    if (WARN_ON_ONCE(ev->block <= 0))
        goto out_unlock;
    if (--ev->block)
        goto out_unlock;
    {
        // The last unblock restarts the work: at once when asked, even with an interval of 0,
        // otherwise after one full interval, or not at all when the disk is not polled.
        unsigned long intv = disk_events_poll_jiffies(disk);
        if (check_now)
            queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
        else if (intv)
            queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    }
out_unlock:
    spin_unlock_irqrestore(&ev->lock, flags);
}

void disk_unblock_events(gendisk *disk)
{
    if (disk->ev)
        __disk_unblock_events(disk, false);
}

// Asks the next check to clear the events in mask. While the disk is blocked the request just
// stays in clearing for a later check. A mask of 0 forces a check without asking for anything new
// to be cleared.
void disk_flush_events(gendisk *disk, unsigned mask)
{
    disk_events *ev = disk->ev;
    if (!ev)
        return;
    spin_lock_irq(&ev->lock);
    ev->clearing |= mask;
    if (!ev->block)
        mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    spin_unlock_irq(&ev->lock);
}

static void disk_event_uevent(gendisk *disk, unsigned events)
{
    char *envp[2 + 1] = {};
    int nr_events = 0;
    // Events not listed in disk->events are left out: 3 seen on a disk listing 1 sends the first
    // string alone.
    for (unsigned i = 0; i < 2; i++)
        if (events & disk->events & (1u << i))
            envp[nr_events++] = const_cast<char *>(disk_uevents[i]);
    if (nr_events)
        kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

static void disk_check_events(disk_events *ev, unsigned *clearing_ptr)
{
    gendisk *disk = ev->disk;
    unsigned clearing = *clearing_ptr;
    unsigned events = disk->fops->check_events(disk, clearing);
    spin_lock_irq(&ev->lock);
    // Only new events are reported; the ones the driver cleared leave the caller's mask.
    events &= ~ev->pending;
    // With pending at 1 and a driver report of 3, events becomes 2 and pending 3, so an event that
    // stays up is announced once until it is cleared.
    ev->pending |= events;
    *clearing_ptr &= ~clearing;
    unsigned long intv = disk_events_poll_jiffies(disk);
    // Tested under the lock that disk_block_events takes to raise the depth, so work queued here
    // is caught by its cancel.
    if (!ev->block && intv)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    spin_unlock_irq(&ev->lock);
    // Done after the unlock, as sending a uevent can sleep. The sequence number moves first, so a
    // listener finds the new one.
    if (events & DISK_EVENT_MEDIA_CHANGE)
        inc_diskseq(disk);
    if (disk->event_flags & DISK_EVENT_FLAG_UEVENT)
        disk_event_uevent(disk, events);
}

static void disk_events_workfn(work_item *work)
{
    delayed_work *dwork = to_delayed_work(work);
    disk_events *ev = container_of(dwork, disk_events, dwork);
    disk_check_events(ev, &ev->clearing);
}

// Checks the driver in the caller's context and consumes both pending events. An eject request
// found here leaves pending too, but does not affect the result.
bool disk_check_media_change(gendisk *disk)
{
    disk_events *ev = disk->ev;
    if (!ev)
        return false;
    disk_block_events(disk);
    spin_lock_irq(&ev->lock);
    unsigned clearing = ev->clearing;
    // Moved to a local so that a disk_flush_events arriving during the check sets bits of its own
    // in ev->clearing, which the test below notices.
    ev->clearing = 0;
    spin_unlock_irq(&ev->lock);
    clearing |= DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
    disk_check_events(ev, &clearing);
    // A clearing asked for meanwhile is done at once.
    spin_lock_irq(&ev->lock);
    bool recheck = ev->clearing != 0;
    spin_unlock_irq(&ev->lock);
    __disk_unblock_events(disk, recheck);

    spin_lock_irq(&ev->lock);
    unsigned events = ev->pending;
    ev->pending &= ~(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
    spin_unlock_irq(&ev->lock);
    WARN_ON_ONCE(clearing & ~(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST) & events);
    if (!(events & DISK_EVENT_MEDIA_CHANGE))
        return false;
    set_bit(DISK_STATE_NEED_PART_SCAN, &disk->state);
    return true;
}

void disk_force_media_change(gendisk *disk)
{
    disk_event_uevent(disk, DISK_EVENT_MEDIA_CHANGE);
    inc_diskseq(disk);
    bdev_mark_dead(disk->part0, true);
}

// ---- Attributes -----------------------------------------------------------------------------

static ssize_t __disk_events_show(unsigned events, char *buf)
{
    const char *delim = "";
    ssize_t pos = 0;
    for (unsigned i = 0; i < 2; i++)
        if (events & (1u << i)) {
            pos += sysfs_emit_at(buf, int(pos), "%s%s", delim, disk_events_strs[i]);
            delim = " ";
        }
    if (pos)
        pos += sysfs_emit_at(buf, int(pos), "\n");
    return pos;
}

static ssize_t disk_events_show(device *dev, device_attribute *, char *buf)
{
    gendisk *disk = dev_to_disk(dev);
    if (!(disk->event_flags & DISK_EVENT_FLAG_UEVENT))
        return 0;
    return __disk_events_show(disk->events, buf);
}

static ssize_t disk_events_async_show(device *, device_attribute *, char *) { return 0; }

static ssize_t disk_events_poll_msecs_show(device *dev, device_attribute *, char *buf)
{
    gendisk *disk = dev_to_disk(dev);
    if (!disk->ev)
        return sysfs_emit(buf, "-1\n");
    return sysfs_emit(buf, "%ld\n", disk->ev->poll_msecs);
}

static ssize_t disk_events_poll_msecs_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    gendisk *disk = dev_to_disk(dev);
    long intv;
    // One number, -1 or more (a line end may follow).
    char text[24];
    if (count >= sizeof(text))
        return -EINVAL;
    memcpy(text, buf, count);
    text[count] = 0;
    if (kstrtol(text, 10, &intv) || intv < -1)
        return -EINVAL;
    if (!disk->ev)
        return -ENODEV;
    // Blocking cancels a wait based on the old interval; the last unblock then runs a check at
    // once, which re-arms with the new one.
    disk_block_events(disk);
    disk->ev->poll_msecs = intv;
    __disk_unblock_events(disk, true);
    return ssize_t(count);
}

const device_attribute dev_attr_events = {{"events", 0444}, disk_events_show, nullptr};
const device_attribute dev_attr_events_async = {{"events_async", 0444}, disk_events_async_show, nullptr};
const device_attribute dev_attr_events_poll_msecs = {{"events_poll_msecs", 0644}, disk_events_poll_msecs_show,
                                                     disk_events_poll_msecs_store};

// ---- The default interval -------------------------------------------------------------------

static int disk_events_set_dfl_poll_msecs(const char *val, const kernel_param *kp)
{
    int ret = param_set_ulong(val, kp);
    if (ret < 0)
        return ret;
    // New intervals take effect at once.
    mutex_lock(&disk_events_mutex);
    // The mask is 0, yet each disk not blocked is checked now and re-armed with its current
    // interval; a blocked one reads it when unblocked.
    for (disk_events *ev : list_entries(&disk_events_list, &disk_events::node))
        disk_flush_events(ev->disk, 0);
    mutex_unlock(&disk_events_mutex);
    return 0;
}

static constexpr kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
    .flags = 0,
    .set = disk_events_set_dfl_poll_msecs,
    .get = param_get_ulong,
    .free = nullptr,
};
module_param_cb("block.", events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops, &disk_events_dfl_poll_msecs,
                0644);

// ---- Life cycle -----------------------------------------------------------------------------

int disk_alloc_events(gendisk *disk)
{
    if (!disk->fops->check_events || !disk->events)
        return 0;
    auto *ev = static_cast<disk_events *>(kzalloc(sizeof(disk_events), GFP_KERNEL));
    if (!ev) {
        pr_warn("%s: failed to initialize events\n", disk->disk_name);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&ev->node);
    ev->disk = disk;
    spin_lock_init(&ev->lock);
    mutex_init(&ev->block_mutex);
    // Starts blocked, so nothing can queue the work before disk_add_events drops this count.
    ev->block = 1;
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
    disk->ev = ev;
    return 0;
}

void disk_add_events(gendisk *disk)
{
    if (!disk->ev)
        return;
    mutex_lock(&disk_events_mutex);
    list_add_tail(&disk->ev->node, &disk_events_list);
    mutex_unlock(&disk_events_mutex);
    // The first check, dropping the initial block.
    __disk_unblock_events(disk, true);
}

void disk_del_events(gendisk *disk)
{
    if (!disk->ev)
        return;
    // This block is not dropped again here: it stops the work and leaves the depth that
    // disk_release_events expects. A disk allocated but never added has that depth from its start.
    disk_block_events(disk);
    mutex_lock(&disk_events_mutex);
    list_del_init(&disk->ev->node);
    mutex_unlock(&disk_events_mutex);
}

void disk_release_events(gendisk *disk)
{
    // The removal left the events blocked once.
    if (disk->ev)
        WARN_ON_ONCE(disk->ev->block != 1);
    kfree(disk->ev);
    disk->ev = nullptr;
}

} // namespace vorel
