// The PPS class and its character devices: "pps%d" minors of a 16-minor region, opened by
// minor, with the capture parameters, the capabilities, the fetch of the last assert and clear
// timestamps (waiting for a new event when asked), a kernel-consumer binding that no consumer
// takes, poll and asynchronous notification.
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/mutex.h>
#include <vorel/poll.h>
#include <vorel/pps_kernel.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>

#include <uapi/vorel/poll.h>

namespace vorel {

namespace {

// Holds the first device number of the region reserved in pps_init. Its major is combined with
// each source's id to form the source's own number.
u32 pps_devt;
// Guards changes to pps_idr, and in pps_cdev_open covers the gap between finding a source and
// taking a reference to it.
DEFINE_MUTEX(pps_idr_lock);
DEFINE_IDR(pps_idr);

// Runs when the last reference to the device is dropped and frees the whole record that contains
// it. After device_initialize the record must therefore be let go with put_device, not kfree.
void pps_device_release(device *dev) { kfree(to_pps_source(dev)); }

} // namespace

const device_class pps_class = {
    .name = "pps",
    .dev_groups = pps_groups,
    .dev_release = pps_device_release,
};

namespace {

unsigned int pps_cdev_poll(struct file *file, poll_table *wait)
{
    auto *pps = static_cast<pps_source_device *>(file->private_data);
    // The caller is put on the queue before the counters are read, so an event arriving in between
    // still wakes it.
    poll_wait(file, &pps->queue, wait);
    if (READ_ONCE(pps->dead))
        return POLLERR;
    // last_fetched_ev belongs to the source and not to the open file, so a fetch through one file
    // makes the source look read to pollers on the others too.
    return READ_ONCE(pps->last_fetched_ev) == READ_ONCE(pps->last_ev) ? 0 : POLLIN | POLLRDNORM;
}

int pps_cdev_fasync(int fd, struct file *file, int on)
{
    auto *pps = static_cast<pps_source_device *>(file->private_data);
    return fasync_helper(fd, file, on, &pps->async_queue);
}

// Waits for an event after ev: without limit when the time-out is marked invalid, else for at
// most its length in ticks (no wait at all for 0).
int pps_cdev_pps_fetch(pps_source_device *pps, const pps_fetch_record *fdata)
{
    // The count is noted before waiting, and any difference from it ends the wait. Events recorded
    // before this call do not satisfy it.
    unsigned int ev = pps->last_ev;
    if (fdata->timeout.flags & PPS_TIME_INVALID) {
        if (wait_event_interruptible(pps->queue, ev != READ_ONCE(pps->last_ev) || READ_ONCE(pps->dead)))
            return -EINTR;
        return READ_ONCE(pps->dead) ? -ENODEV : 0;
    }
    // A negative time-out is no length of time.
    if (fdata->timeout.sec < 0 || fdata->timeout.nsec < 0)
        return -EINVAL;
    s64 ticks = fdata->timeout.sec > s64(MAX_SCHEDULE_TIMEOUT / HZ) ? s64(MAX_SCHEDULE_TIMEOUT)
                                                                      : fdata->timeout.sec * HZ;
    // The nanoseconds are turned into whole ticks and the remainder is dropped. With HZ at 250 a
    // tick is 4000000 ns, so 1.5 s gives 250 + 125 = 375 ticks, while 3000000 ns alone gives 0 and
    // the fetch returns at once with the last recorded times.
    ticks += fdata->timeout.nsec / (1000000000 / HZ);
    if (ticks > MAX_SCHEDULE_TIMEOUT)
        ticks = MAX_SCHEDULE_TIMEOUT;
    if (!ticks)
        return 0;
    long left = wait_event_interruptible_timeout(pps->queue, ev != READ_ONCE(pps->last_ev) || READ_ONCE(pps->dead),
                                                 long(ticks));
    // Zero means the time ran out with no event, a negative value means a signal came, and a
    // positive value means the condition became true, which may be through removal of the source
    // and not an event.
    if (left == 0)
        return -ETIMEDOUT;
    if (left < 0)
        return -EINTR;
    return READ_ONCE(pps->dead) ? -ENODEV : 0;
}

long pps_set_params(pps_source_device *pps, void *uarg)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    pps_params_record params;
    if (copy_from_user(&params, uarg, sizeof(params)))
        return -EFAULT;
    // The new mode must ask for at least one edge and may hold no bit the source lacks.
    if (!(params.mode & (PPS_CAPTUREBOTH)) || (params.mode & ~pps->info.mode)) {
        dev_dbg(&pps->dev, "unsupported capabilities (%x)\n", unsigned(params.mode));
        return -EINVAL;
    }
    unsigned long flags;
    spin_lock_irqsave(&pps->lock, flags);
    // The whole set is replaced under the lock, offsets included, so pps_event never sees a new
    // mode with old offsets. The copy from user space comes earlier because it may sleep.
    pps->params = params;
    if (!(params.mode & (PPS_TSFMT_TSPEC | PPS_TSFMT_NTPFP)))
        pps->params.mode |= PPS_TSFMT_TSPEC;
    // The ability to wait is a property of the source, so it is put back even if the caller left
    // it out.
    if (pps->info.mode & PPS_CANWAIT)
        pps->params.mode |= PPS_CANWAIT;
    pps->params.api_version = PPS_API_VERS;
    pps->params.assert_off_tu.flags = 0;
    pps->params.clear_off_tu.flags = 0;
    spin_unlock_irqrestore(&pps->lock, flags);
    return 0;
}

long pps_fetch(pps_source_device *pps, void *uarg)
{
    pps_fetch_record fdata;
    if (copy_from_user(&fdata, uarg, sizeof(fdata)))
        return -EFAULT;
    // The record works both ways: its time-out is read here and its info part is filled in below.
    // When the wait fails, nothing is copied back.
    int err = pps_cdev_pps_fetch(pps, &fdata);
    if (err)
        return err;
    unsigned long flags;
    spin_lock_irqsave(&pps->lock, flags);
    // Taken under the lock pps_event holds while recording, so each sequence number matches its
    // timestamp.
    fdata.info.assert_sequence = pps->assert_sequence;
    fdata.info.clear_sequence = pps->clear_sequence;
    fdata.info.assert_tu = pps->assert_tu;
    fdata.info.clear_tu = pps->clear_tu;
    fdata.info.current_mode = pps->current_mode;
    fdata.info.pad = 0;
    // Marks everything up to now as read, after which pps_cdev_poll reports nothing until the next
    // captured event.
    pps->last_fetched_ev = pps->last_ev;
    spin_unlock_irqrestore(&pps->lock, flags);
    if (copy_to_user(uarg, &fdata, sizeof(fdata)))
        return -EFAULT;
    return 0;
}

long pps_bind(pps_source_device *pps, void *uarg)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    pps_bind_record bind;
    if (copy_from_user(&bind, uarg, sizeof(bind)))
        return -EFAULT;
    if ((bind.edge & ~pps->info.mode) != 0) {
        dev_err(&pps->dev, "unsupported capabilities (%x)\n", unsigned(bind.edge));
        return -EINVAL;
    }
    // Only the one time format, edges from the capture pair and the one consumer pass. A
    // well-formed request still ends in -EOPNOTSUPP below, so callers can tell it from a malformed
    // one.
    if (bind.tsformat != PPS_TSFMT_TSPEC || (bind.edge & ~PPS_CAPTUREBOTH) != 0 || bind.consumer != PPS_KC_HARDPPS) {
        dev_err(&pps->dev, "invalid kernel consumer bind parameters (%x)\n", unsigned(bind.edge));
        return -EINVAL;
    }
    // No kernel consumer of PPS events is built.
    return -EOPNOTSUPP;
}

long pps_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *pps = static_cast<pps_source_device *>(file->private_data);
    void *uarg = reinterpret_cast<void *>(arg);
    // A file may stay open after its source is unregistered. The record still exists through the
    // file's reference, but requests are refused.
    if (READ_ONCE(pps->dead))
        return -ENODEV;
    switch (cmd) {
    case PPS_GETPARAMS: {
        pps_params_record params;
        unsigned long flags;
        spin_lock_irqsave(&pps->lock, flags);
        params = pps->params;
        spin_unlock_irqrestore(&pps->lock, flags);
        return copy_to_user(uarg, &params, sizeof(params)) ? -EFAULT : 0;
    }
    case PPS_SETPARAMS:
        return pps_set_params(pps, uarg);
    case PPS_GETCAP: {
        int mode = pps->info.mode;
        return copy_to_user(uarg, &mode, sizeof(mode)) ? -EFAULT : 0;
    }
    case PPS_FETCH:
        return pps_fetch(pps, uarg);
    case PPS_KC_BIND:
        return pps_bind(pps, uarg);
    default:
        return -ENOTTY;
    }
}

int pps_cdev_open(inode *inode, struct file *file)
{
    // Unregistering removes the id under this mutex before it drops its own reference, so a source
    // found here is still alive when get_device runs. pps_cdev_release gives the reference back.
    mutex_lock(&pps_idr_lock);
    auto *pps = static_cast<pps_source_device *>(idr_find(&pps_idr, MINOR(inode->i_rdev)));
    if (pps)
        get_device(&pps->dev);
    mutex_unlock(&pps_idr_lock);
    if (!pps)
        return -ENODEV;
    file->private_data = pps;
    return 0;
}

int pps_cdev_release(inode *inode, struct file *file)
{
    auto *pps = static_cast<pps_source_device *>(file->private_data);
    WARN_ON(pps->id != MINOR(inode->i_rdev));
    fasync_helper(-1, file, 0, &pps->async_queue);
    put_device(&pps->dev);
    return 0;
}

constexpr file_ops pps_cdev_fops = {
    .owner = nullptr,
    .poll = pps_cdev_poll,
    .ioctl = pps_cdev_ioctl,
    .compat_ioctl = pps_cdev_ioctl,
    .open = pps_cdev_open,
    .release = pps_cdev_release,
    .fasync = pps_cdev_fasync,
};

} // namespace

// Gives the source an id (the lowest free, at most 16 sources) and its device "pps%d" with the
// character device of that minor.  On failure the record is freed.
int pps_register_cdev(pps_source_device *pps)
{
    // Held until the device has been added, so an open that arrives early waits and then finds a
    // finished source, or none if the adding failed.
    mutex_lock(&pps_idr_lock);
    int id = idr_alloc(&pps_idr, pps, 0, int(PPS_MAX_SOURCES), GFP_KERNEL);
    if (id < 0) {
        if (id == -ENOSPC) {
            pr_err("pps_core: %s: too many PPS sources in the system\n", pps->info.name);
            id = -EBUSY;
        }
        mutex_unlock(&pps_idr_lock);
        // The device is not initialized yet, so the record is freed directly. The later failure
        // path has to use put_device, which frees it through pps_device_release.
        kfree(pps);
        return id;
    }
    pps->id = unsigned(id);
    device_initialize(&pps->dev);
    pps->dev.class_ = &pps_class;
    pps->dev.parent = pps->info.dev;
    pps->dev.devt = MKDEV(MAJOR(pps_devt), pps->id);
    dev_set_drvdata(&pps->dev, pps);
    int err = dev_set_name(&pps->dev, "pps%d", id);
    cdev_init(&pps->cdev, &pps_cdev_fops);
    pps->cdev.owner = pps->info.owner;
    if (!err)
        err = cdev_device_add(&pps->cdev, &pps->dev);
    if (err) {
        idr_remove(&pps_idr, pps->id);
        mutex_unlock(&pps_idr_lock);
        put_device(&pps->dev);
        return err;
    }
    mutex_unlock(&pps_idr_lock);
    pr_debug("source %s got cdev (%d:%d)\n", pps->info.name, int(MAJOR(pps_devt)), id);
    return 0;
}

void pps_unregister_cdev(pps_source_device *pps)
{
    pr_debug("unregistering pps%d\n", pps->id);
    pps->lookup_cookie = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&pps->lock, flags);
    // Set before the wake-up because sleeping fetchers test it in their wait condition. They then
    // leave with -ENODEV.
    pps->dead = true;
    spin_unlock_irqrestore(&pps->lock, flags);
    wake_up_interruptible_all(&pps->queue);
    cdev_device_del(&pps->cdev, &pps->dev);
    mutex_lock(&pps_idr_lock);
    // The id is released only after the character device is gone, so a new source cannot get the
    // same minor while the old node still exists.
    idr_remove(&pps_idr, pps->id);
    mutex_unlock(&pps_idr_lock);
    // Drops the registration's reference. Files still open keep the record until their release.
    put_device(&pps->dev);
}

pps_source_device *pps_lookup_dev(const void *cookie)
{
    pps_source_device *found = nullptr;
    rcu_read_lock();
    int id = 0;
    // idr_get_next returns the first entry at or above id and stores its number there, so id++ is
    // what moves the walk on. With ids 0 and 3 in use, the second search starts at 1 and finds 3.
    for (void *p; (p = idr_get_next(&pps_idr, &id)) != nullptr; id++) {
        auto *pps = static_cast<pps_source_device *>(p);
        // A null cookie matches nothing; otherwise it would match any source whose cookie was
        // never set. The result carries no reference, so the caller must make sure the source
        // stays registered while using it.
        if (cookie && pps->lookup_cookie == cookie) {
            found = pps;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}
EXPORT_SYMBOL(pps_lookup_dev);

int pps_init()
{
    int err = class_register(&pps_class);
    if (err) {
        pr_err("pps_core: failed to register class\n");
        return err;
    }
    err = alloc_chrdev_region(&pps_devt, 0, PPS_MAX_SOURCES, "pps");
    if (err < 0) {
        pr_err("pps_core: failed to allocate char device region\n");
        // Undoes the class registration, so a failed start leaves nothing behind.
        class_unregister(&pps_class);
        return err;
    }
    pr_info("pps_core: VorelPPS API ver. %d registered\n", PPS_API_VERS);
    pr_info("pps_core: Software ver. %s\n", "5.3.6");
    return 0;
}
subsys_initcall(pps_init);

} // namespace vorel
