// Disks: the disk record and its life cycle (allocation, registration, removal, release), its
// capacity, read-only state and uevents, the table of block major numbers, the extended device
// numbers, the disk's sysfs attributes, /proc/partitions and /proc/diskstats.
#include <vorel/backing-dev.h>
#include <vorel/blk-mq.h>
#include <vorel/blk-rq-qos.h>
#include <vorel/badblocks.h>
#include <vorel/blkdev.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/errno.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kobject.h>
#include <vorel/module.h>
#include <vorel/mutex.h>
#include <vorel/percpu.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// The largest capacity in sectors: byte offsets must fit a signed 64-bit number.
constexpr u64 BLK_DEV_MAX_SECTORS = (1ull << 54) - 1;
// Prime to no particular range: majors 1, 256 and 511 all leave remainder 1 and share one chain,
// so code that walks a chain has to compare the major itself.
constexpr unsigned BLKDEV_MAJOR_HASH_SIZE = 255;
// Exclusive bound: 511 is the highest major that can be registered.
constexpr unsigned BLKDEV_MAJOR_MAX = 512;

// One counter for all disks. inc_diskseq increments before it reads, so the first disk gets 1 and
// no two disks get the same number.
static atomic64_t diskseq;
// Minors in use under BLOCK_EXT_MAJOR, for disks that come without a major of their own.
static DEFINE_IDA(ext_devt_ida);
// The sysfs directory "block", created in genhd_device_init. Adding a disk puts a link to its
// device here and removal takes it out again.
kobject *block_depr;

// ---- Capacity, read-only state and uevents ---------------------------------------------------

void set_capacity(gendisk *disk, u64 sectors)
{
    if (sectors > BLK_DEV_MAX_SECTORS) {
        // Shared by all disks, so one oversized disk uses up the warning for the rest; the clamp
        // below still applies to each call.
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s: truncate capacity from %lld to %lld\n", disk->disk_name, (long long)sectors,
                    (long long)BLK_DEV_MAX_SECTORS);
        }
        sectors = BLK_DEV_MAX_SECTORS;
    }
    bdev_set_nr_sectors(disk->part0, sectors);
}

// At most 10 messages in 5 seconds, counted over all disks together.
static DEFINE_RATELIMIT_STATE(capacity_ratelimit, 5 * HZ, 10);

// Returns true when a RESIZE event was sent and false otherwise, even if the capacity did change.
bool set_capacity_and_notify(gendisk *disk, u64 size)
{
    u64 capacity = get_capacity(disk);
    char event[] = "RESIZE=1";
    char *envp[] = {event, nullptr};
    set_capacity(disk, size);
    // Read back because set_capacity may have clamped the value; the comparison and the message
    // must use what was really stored.
    size = get_capacity(disk);
    // Only a disk that is registered and seen announces the change, and only from one
    // non-zero size to another: a medium coming or going is not a resize.
    if (size == capacity || !disk_live(disk) || (disk->flags & DISK_FLAG_HIDDEN))
        return false;
    // Comes before the zero test on purpose: a change from 0 to 2048 sectors is logged, yet sends
    // no event and returns false.
    if (__ratelimit(&capacity_ratelimit))
        pr_info("%s: detected capacity change from %lld to %lld\n", disk->disk_name, (long long)capacity,
                (long long)size);
    if (!capacity || !size)
        return false;
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
    return true;
}

// The test and the change of the bit are one atomic step, so of two callers asking for the same
// state just one goes on to send the event. Asking for the state the disk already has does
// nothing.
void set_disk_ro(gendisk *disk, bool read_only)
{
    if (read_only) {
        if (test_and_set_bit(DISK_STATE_READ_ONLY, &disk->state))
            return;
    } else {
        if (!test_and_clear_bit(DISK_STATE_READ_ONLY, &disk->state))
            return;
    }
    char event[] = "DISK_RO=1";
    // "DISK_RO=" fills indexes 0 to 7, so index 8 is the digit. The array is a writable local copy
    // of the literal.
    event[8] = read_only ? '1' : '0';
    char *envp[] = {event, nullptr};
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

// Drops what is cached of the old contents, forgets the write-back error recorded for them and
// leaves the disk with no sectors. It uses plain set_capacity, so no resize event is sent.
void invalidate_disk(gendisk *disk)
{
    block_device *bdev = disk->part0;
    invalidate_bdev(bdev);
    bdev->bd_mapping->wb_error = 0;
    set_capacity(disk, 0);
}

void inc_diskseq(gendisk *disk) { disk->diskseq = u64(atomic64_inc_return(&diskseq)); }

// Calls fn on every block device of the disk, each held by a reference for the call.
template <typename F> static void for_each_bdev(gendisk *disk, unsigned long from, F fn)
{
    unsigned long idx = from;
    block_device *bdev;
    rcu_read_lock();
    while ((bdev = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
        // A count of zero means the device is already being released; it must not be revived, so
        // the walk passes over it.
        if (!kobject_get_unless_zero(&bdev->bd_device.kobj)) {
            idx++;
            continue;
        }
        // The reference now keeps the device alive, so the RCU read section can end and fn is free
        // to sleep.
        rcu_read_unlock();
        fn(bdev);
        put_device(&bdev->bd_device);
        rcu_read_lock();
        // The walk resumes by index and not by pointer, so it goes on correctly even if fn or
        // someone else removed this entry meanwhile.
        idx++;
    }
    rcu_read_unlock();
}

void disk_uevent(gendisk *disk, kobject_action action)
{
    // The whole disk sits at index 0 and is therefore announced before its partitions. It is
    // announced even when empty, while partitions without sectors are skipped.
    for_each_bdev(disk, 0, [action](block_device *part) {
        if (!bdev_is_partition(part) || bdev_nr_sectors(part))
            kobject_uevent(&part->bd_device.kobj, action);
    });
}

// Returns 0 both for a partition that does not exist and for one without sectors. No reference is
// taken, so the number is copied out inside the RCU read section.
u32 part_devt(gendisk *disk, u8 partno)
{
    u32 devt = 0;
    rcu_read_lock();
    auto *part = static_cast<block_device *>(xa_load(&disk->part_tbl, partno));
    if (part && bdev_nr_sectors(part))
        devt = part->bd_dev;
    rcu_read_unlock();
    return devt;
}

// ---- Major numbers --------------------------------------------------------------------------

struct blk_major_name {
    blk_major_name *next;
    unsigned major;
    // Holds 15 characters and the terminator; strscpy cuts a longer name.
    char name[16];
    // May be null. blk_probe_dev calls it with major_names_lock held, so a probe must not register
    // or unregister a major itself: it would wait for its own lock.
    void (*probe)(u32 devt);
};

// Heads of the chains, indexed by major_to_index. A major occurs at most once in its chain.
static blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];
// Serialises changes to the chains and is held while a probe runs, which keeps the record from
// being unregistered under it. blkdev_show reads without it.
static DEFINE_MUTEX(major_names_lock);

static unsigned major_to_index(unsigned major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

// The offset is a major number, not a byte position: one call prints the line of that one major,
// or nothing if it is not registered.
void blkdev_show(seq_file *seqf, loff_t offset)
{
    // Writers append or unlink one record with a single store; on this one processor a reader
    // that cannot be preempted sees a whole chain.
    preempt_disable();
    for (blk_major_name *dp = READ_ONCE(major_names[major_to_index(unsigned(offset))]); dp; dp = READ_ONCE(dp->next))
        if (dp->major == offset)
            seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
    preempt_enable();
}

// A major of 0 asks for a free number, which is then the return value; for a given major success
// is 0. So callers must treat just negative values as failure.
int __register_blkdev(unsigned major, const char *name, void (*probe)(u32 devt))
{
    blk_major_name **n, *p;
    int index, ret = 0;
    mutex_lock(&major_names_lock);
    if (major == 0) {
        // Looks for an empty chain, from 254 down to 1, and not merely for an unused number. If
        // major 509 is registered, chain 254 is occupied (509 % 255 = 254) and 254 is not handed
        // out. Index 0 is left out, because 0 means failure here.
        for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
            if (major_names[index] == nullptr)
                break;
        if (index == 0) {
            printk("%s: failed to get major for %s\n", __func__, name);
            ret = -EBUSY;
            goto out;
        }
        major = unsigned(index);
        ret = index;
    }
    if (major >= BLKDEV_MAJOR_MAX) {
        pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n", __func__, major,
               BLKDEV_MAJOR_MAX - 1, name);
        ret = -EINVAL;
        goto out;
    }
    p = static_cast<blk_major_name *>(kmalloc(sizeof(*p), GFP_KERNEL));
    if (!p) {
        ret = -ENOMEM;
        goto out;
    }
    p->major = major;
    p->probe = probe;
    strscpy(p->name, name, sizeof(p->name));
    p->next = nullptr;
    index = int(major_to_index(major));
    // Walks by the address of the link, so n ends either at the link to a record with the same
    // major or at the empty link at the end of the chain, where the new record goes.
    for (n = &major_names[index]; *n; n = &(*n)->next)
        if ((*n)->major == major)
            break;
    if (!*n) {
        // This store makes the record visible to blkdev_show, which takes no lock, so all its
        // fields, next included, must be filled in before.
        WRITE_ONCE(*n, p);
    } else {
        ret = -EBUSY;
    }
    // Reached with a negative value just for a duplicate major; the record was not linked then and
    // can be freed at once.
    if (ret < 0) {
        printk("register_blkdev: cannot get major %u for %s\n", major, name);
        kfree(p);
    }
out:
    mutex_unlock(&major_names_lock);
    return ret;
}

// May sleep in synchronize_rcu, so it cannot be called from atomic context.
void unregister_blkdev(unsigned major, const char *name)
{
    blk_major_name **n, *p = nullptr;
    mutex_lock(&major_names_lock);
    for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
        if ((*n)->major == major)
            break;
    // Both the number and the name must match, so that one driver cannot remove the entry of
    // another. On a mismatch p stays null, the table is unchanged and the kfree below does
    // nothing.
    if (!*n || strcmp((*n)->name, name)) {
        WARN_ON(1);
    } else {
        p = *n;
        // The removed record keeps its own next pointer, so a reader standing on it still reaches
        // the rest of the chain.
        WRITE_ONCE(*n, p->next);
    }
    mutex_unlock(&major_names_lock);
    // No reader can be in the middle of the chain any more: readers are not preempted.
    synchronize_rcu();
    kfree(p);
}

// True means that a probe was registered and called, not that it created a disk. A major
// registered without a probe counts as not found.
static bool blk_probe_dev(u32 devt)
{
    unsigned major = MAJOR(devt);
    mutex_lock(&major_names_lock);
    for (blk_major_name *n = major_names[major_to_index(major)]; n; n = n->next) {
        if (n->major == major && n->probe) {
            n->probe(devt);
            mutex_unlock(&major_names_lock);
            return true;
        }
    }
    mutex_unlock(&major_names_lock);
    return false;
}

// First asks a probe that is already registered; failing that, it loads a module and asks again,
// since loading may have registered one. Nothing is returned, so the caller has to look the device
// up again.
void blk_request_module(u32 devt)
{
    if (blk_probe_dev(devt))
        return;
    // For device 8:1 this asks for "block-major-8-1", and on a positive result "block-major-8" is
    // tried next. A negative error ends the attempt without the second name.
    int error = __request_module(true, "block-major-%d-%d", MAJOR(devt), MINOR(devt));
    // Modules of the older style are named by the major alone.
    if (error > 0)
        error = __request_module(true, "block-major-%d", MAJOR(devt));
    if (!error)
        blk_probe_dev(devt);
}

// Returns a minor from 0 to NR_EXT_DEVT - 1, or a negative error. Running out of numbers is
// reported as -EBUSY, other errors as they are.
int blk_alloc_ext_minor()
{
    int idx = ida_alloc_range(&ext_devt_ida, 0, NR_EXT_DEVT - 1, GFP_KERNEL);
    if (idx == -ENOSPC)
        return -EBUSY;
    return idx;
}

void blk_free_ext_minor(unsigned minor) { ida_free(&ext_devt_ida, minor); }

// ---- Registration ---------------------------------------------------------------------------

bool disk_has_partscan(gendisk *disk)
{
    // These flags rule out scanning whatever the state is; the state bit below suppresses it
    // separately.
    if (disk->flags & (DISK_FLAG_NO_PART | DISK_FLAG_HIDDEN))
        return false;
    return !test_bit(DISK_STATE_SUPPRESS_PART_SCAN, &disk->state);
}

// Scans by opening the whole disk once with the "need scan" bit set and closing it again. Callers
// that pass BLK_OPEN_EXCL must hold the exclusive claim already.
int disk_scan_partitions(gendisk *disk, blk_mode_t mode)
{
    if (!disk_has_partscan(disk))
        return -EINVAL;
    // Partitions that are open cannot be replaced by the result of a new scan.
    if (disk->open_partitions)
        return -EBUSY;
    // Without an exclusive open of its own the scan claims the whole disk, so that no one else
    // claims it meanwhile.
    if (!(mode & BLK_OPEN_EXCL)) {
        // The address of this function serves as the holder's identity; bd_abort_claiming below
        // must be given the same one to release the claim.
        int ret = bd_prepare_to_claim(disk->part0, reinterpret_cast<void *>(disk_scan_partitions), nullptr);
        if (ret)
            return ret;
    }
    set_bit(DISK_STATE_NEED_PART_SCAN, &disk->state);
    // The exclusive flag is taken out because no holder is passed here; exclusion comes from the
    // claim above or from the caller's own open.
    struct file *file = bdev_file_open_by_dev(disk_devt(disk), mode & ~BLK_OPEN_EXCL, nullptr, nullptr);
    int ret = 0;
    if (IS_ERR(file))
        ret = int(PTR_ERR(file));
    else
        fput(file);
    // The open did the scan.
    clear_bit(DISK_STATE_NEED_PART_SCAN, &disk->state);
    // Released on success and on failure of the open alike, otherwise the disk would stay claimed.
    if (!(mode & BLK_OPEN_EXCL))
        bd_abort_claiming(disk->part0, reinterpret_cast<void *>(disk_scan_partitions));
    return ret;
}

// Checks the driver's setup, settles the device number, then builds up the sysfs objects, the
// queue and the backing device, and makes the disk available for opening last. The labels at the
// end undo these steps in reverse order, so a new step needs its undo at the matching place.
static int __add_disk_fwnode(device *parent, gendisk *disk, const attribute_group **groups, fwnode_handle *fwnode)
{
    device *ddev = disk_to_dev(disk);
    int ret;

    // set_capacity clamps to this limit, so a larger value means that the size was set in some
    // other way.
    if (WARN_ON_ONCE(bdev_nr_sectors(disk->part0) > BLK_DEV_MAX_SECTORS))
        return -EINVAL;
    if (queue_is_mq(disk->queue)) {
        // Multi-queue drivers take bios through the request layer.
        if (disk->fops->submit_bio || disk->fops->poll_bio)
            return -EINVAL;
    } else {
        // Without the request layer the driver's submit_bio is the one way for I/O to reach it, so
        // it is required.
        if (!disk->fops->submit_bio)
            return -EINVAL;
        bdev_set_flag(disk->part0, BD_HAS_SUBMIT_BIO);
    }

    // A driver that brings its own major must also say how many minors it has; one that leaves the
    // major 0 must leave minors 0 too and gets an extended number.
    if (disk->major) {
        if (WARN_ON(!disk->minors))
            return -EINVAL;
        if (disk->minors > int(DISK_MAX_PARTS)) {
            pr_err("block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
            disk->minors = DISK_MAX_PARTS;
        }
        // The last minor used may be MINORMASK itself, hence the comparison of first plus count
        // with MINORMASK + 1. The count was already cut to DISK_MAX_PARTS above.
        if (disk->first_minor < 0 || u32(disk->first_minor) > MINORMASK || disk->minors < 0 ||
            u32(disk->minors) > MINORMASK + 1 || u32(disk->first_minor) + u32(disk->minors) > MINORMASK + 1)
            return -EINVAL;
    } else {
        if (WARN_ON(disk->minors))
            return -EINVAL;
        ret = blk_alloc_ext_minor();
        if (ret < 0)
            return ret;
        // Stored in the disk, because the error path recognises an extended minor to be freed by
        // this major.
        disk->major = BLOCK_EXT_MAJOR;
        disk->first_minor = ret;
    }

    // The disk is announced once, at the end, with its partitions.
    dev_set_uevent_suppress(ddev, true);
    // Parent, groups and name have to be in place before device_add, which creates the sysfs
    // entries from them.
    ddev->parent = parent;
    ddev->groups = groups;
    dev_set_name(ddev, "%s", disk->disk_name);
    if (fwnode)
        device_set_node(ddev, fwnode);
    // A hidden disk is added without a device number, so it gets no device node.
    if (!(disk->flags & DISK_FLAG_HIDDEN))
        ddev->devt = MKDEV(unsigned(disk->major), unsigned(disk->first_minor));
    ret = device_add(ddev);
    if (ret)
        goto out_free_ext_minor;

    ret = disk_alloc_events(disk);
    if (ret)
        goto out_device_del;
    ret = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
    if (ret)
        goto out_device_del;
    // The two calls below report failure as a null pointer without an error code, so the code is
    // set in advance for both.
    ret = -ENOMEM;
    disk->part0->bd_holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    if (!disk->part0->bd_holder_dir)
        goto out_del_block_link;
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
    if (!disk->slave_dir)
        goto out_put_holder_dir;

    ret = blk_register_queue(disk);
    if (ret)
        goto out_put_slave_dir;

    if (!(disk->flags & DISK_FLAG_HIDDEN)) {
        ret = bdi_register(disk->bdi, "%u:%u", disk->major, disk->first_minor);
        if (ret)
            goto out_unregister_queue;
        bdi_set_owner(disk->bdi, ddev);
        ret = sysfs_create_link(&ddev->kobj, &disk->bdi->dev->kobj, "bdi");
        if (ret)
            goto out_unregister_bdi;

        // Must be set before bdev_add: from then on others can open the disk, and whichever open
        // comes first does the scan.
        if (get_capacity(disk) && disk_has_partscan(disk))
            set_bit(DISK_STATE_NEED_PART_SCAN, &disk->state);
        // From here on the disk can be opened by its number, so everything an open relies on is
        // set up above.
        bdev_add(disk->part0, ddev->devt);
        // The result is ignored: a disk whose partitions cannot be read is still added as a whole.
        if (get_capacity(disk))
            disk_scan_partitions(disk, BLK_OPEN_READ);
        // Lifted after the scan, so that disk_uevent announces the disk and the partitions found
        // in one go, and listeners find the sysfs entries complete.
        dev_set_uevent_suppress(ddev, false);
        disk_uevent(disk, KOBJ_ADD);
    } else {
        // A hidden disk keeps its number in part0 alone, so that an extended minor is freed.
        disk->part0->bd_dev = MKDEV(unsigned(disk->major), unsigned(disk->first_minor));
    }
    return 0;

// Each label undoes the step before the one that failed and falls through to the older ones.
out_unregister_bdi:
    if (!(disk->flags & DISK_FLAG_HIDDEN))
        bdi_unregister(disk->bdi);
out_unregister_queue:
    blk_unregister_queue(disk);
    rq_qos_exit(disk->queue);
out_put_slave_dir:
    kobject_put(disk->slave_dir);
    disk->slave_dir = nullptr;
out_put_holder_dir:
    kobject_put(disk->part0->bd_holder_dir);
    disk->part0->bd_holder_dir = nullptr;
out_del_block_link:
    sysfs_remove_link(block_depr, dev_name(ddev));
out_device_del:
    device_del(ddev);
out_free_ext_minor:
    if (disk->major == int(BLOCK_EXT_MAJOR))
        blk_free_ext_minor(unsigned(disk->first_minor));
    return ret;
}

// Wraps the real work in the locking that multi-queue disks need; disks without a tag set go
// straight through. On failure the ADDED bit stays clear, which disk_release later depends on.
int add_disk_fwnode(device *parent, gendisk *disk, const attribute_group **groups, fwnode_handle *fwnode)
{
    request_queue *q = disk->queue;
    int ret;
    if (queue_is_mq(q)) {
        // Reclaim must not wait for I/O to this disk while it is being set up.
        blk_mq_tag_set *set = q->tag_set;
        // Remembers whether the caller had set the flag already, so that the restore below does
        // not clear a flag that belongs to the caller.
        u32 noio = current->flags & PF_MEMALLOC_NOIO;
        current->flags |= PF_MEMALLOC_NOIO;
        // Keeps the number of hardware queues fixed while the queue is registered. As readers,
        // several disks of one tag set can be added at the same time.
        down_read(&set->update_nr_hwq_lock);
        ret = __add_disk_fwnode(parent, disk, groups, fwnode);
        up_read(&set->update_nr_hwq_lock);
        current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | noio;
    } else {
        ret = __add_disk_fwnode(parent, disk, groups, fwnode);
    }
    if (ret)
        return ret;
    // Hidden disks too: the backing device follows the queue, and events start.
    blk_apply_bdi_limits(disk->bdi, &disk->queue->limits);
    disk_add_events(disk);
    // Set last, when nothing can fail any more. disk_release reads it to decide whether to call
    // the driver's free_disk and who tears the queue down.
    set_bit(DISK_STATE_ADDED, &disk->state);
    return 0;
}

int device_add_disk(device *parent, gendisk *disk, const attribute_group **groups)
{
    return add_disk_fwnode(parent, disk, groups, nullptr);
}

// ---- Removal --------------------------------------------------------------------------------

static bool __blk_mark_disk_dead(gendisk *disk)
{
    // The first caller does the work and later ones return false, so the drain below is started
    // once for a disk.
    if (test_and_set_bit(DISK_STATE_DEAD, &disk->state))
        return false;
    // A queue the disk does not own goes on to serve its owner after the disk is gone, so it is
    // not marked as dying.
    if (test_bit(DISK_STATE_OWNS_QUEUE, &disk->state))
        blk_queue_flag_set(QUEUE_FLAG_DYING, disk->queue);
    set_capacity(disk, 0);
    // Stop submitters waiting for the queue and start draining it.
    blk_queue_start_drain(disk->queue);
    return true;
}

// For a device that has vanished already. The result is ignored, so the block devices are told
// even if the disk had been marked before. The second argument is true here and false in
// __del_gendisk, where the device may still work while its holders shut down.
void blk_mark_disk_dead(gendisk *disk)
{
    __blk_mark_disk_dead(disk);
    for_each_bdev(disk, 0, [](block_device *bdev) { bdev_mark_dead(bdev, true); });
}

// The order matters: stop events, block new opens, let holders finish, mark the disk dead, drop
// partitions, take down sysfs, and then wait for the queue to drain. I/O must keep working until
// the holders have been told.
static void __del_gendisk(gendisk *disk)
{
    request_queue *q = disk->queue;
    // Hidden disks are exempt because add never passes them to bdev_add, so they do not count as
    // live.
    if (WARN_ON_ONCE(!disk_live(disk) && !(disk->flags & DISK_FLAG_HIDDEN)))
        return;
    // Comes first, so that event checking does not reach into a disk that is being taken apart.
    disk_del_events(disk);

    // No new open finds any device of the disk from now on.
    mutex_lock(&disk->open_mutex);
    {
        unsigned long idx = 0;
        block_device *part;
        // Starts at index 0, so the whole disk is unhashed together with its partitions.
        while ((part = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
            bdev_unhash(part);
            idx++;
        }
    }
    mutex_unlock(&disk->open_mutex);

    // Holders are told before the partitions go, so that file systems can shut down cleanly.
    if (!test_bit(DISK_STATE_DEAD, &disk->state))
        for_each_bdev(disk, 0, [](block_device *bdev) { bdev_mark_dead(bdev, false); });

    // Released and taken again around the notification above, so holders are not called with
    // open_mutex held.
    mutex_lock(&disk->open_mutex);
    // Does nothing if blk_mark_disk_dead ran earlier. Either way the drain was started exactly
    // once, which the single unfreeze at the end for a shared queue balances.
    __blk_mark_disk_dead(disk);
    {
        // Starts at 1: the whole-disk device must survive until disk_release drops it.
        unsigned long idx = 1;
        block_device *part;
        while ((part = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
            drop_partition(part);
            idx++;
        }
    }
    mutex_unlock(&disk->open_mutex);

    if (!(disk->flags & DISK_FLAG_HIDDEN)) {
        sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
        bdi_unregister(disk->bdi);
    }
    blk_unregister_queue(disk);
    kobject_put(disk->part0->bd_holder_dir);
    disk->part0->bd_holder_dir = nullptr;
    kobject_put(disk->slave_dir);
    disk->slave_dir = nullptr;
    // The block device outlives its registration, so the counters are reset and do not carry over.
    memset(disk->part0->bd_stats, 0, sizeof(disk_stats));
    disk->part0->bd_stamp = 0;
    // The link goes before the device it points to.
    sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
    device_del(disk_to_dev(disk));

    // The queue empties; the dead marking began its freeze.
    blk_mq_freeze_queue_wait(q);
    // Runs after the queue has drained, so that no request is left that could start new timers or
    // work.
    blk_sync_queue(q);
    if (queue_is_mq(q))
        blk_mq_cancel_work_sync(q);
    rq_qos_exit(q);
    if (!test_bit(DISK_STATE_OWNS_QUEUE, &disk->state)) {
        // The owner of the queue may still send passthrough requests.
        __blk_mq_unfreeze_queue(q, true);
    } else if (queue_is_mq(q)) {
        // The queue stays frozen: all further I/O fails.
        blk_mq_exit_queue(q);
    }
}

// Takes the tag set's lock twice: for writing to set a flag, then for reading around the removal
// itself.
void del_gendisk(gendisk *disk)
{
    request_queue *q = disk->queue;
    if (queue_is_mq(q)) {
        blk_mq_tag_set *set = q->tag_set;
        // No scheduler switch while the disk goes.
        down_write(&set->update_nr_hwq_lock);
        // Set under the write lock, so everyone who holds the lock for reading has finished first.
        // The flag stays set and covers the gap until the lock is taken again below.
        blk_queue_flag_set(QUEUE_FLAG_NO_ELV_SWITCH, q);
        up_write(&set->update_nr_hwq_lock);
        // As in add_disk_fwnode, memory reclaim must not start I/O that could wait for this disk,
        // and a flag set by the caller is kept.
        u32 noio = current->flags & PF_MEMALLOC_NOIO;
        current->flags |= PF_MEMALLOC_NOIO;
        down_read(&set->update_nr_hwq_lock);
        __del_gendisk(disk);
        up_read(&set->update_nr_hwq_lock);
        current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | noio;
    } else {
        __del_gendisk(disk);
    }
}

// ---- Release --------------------------------------------------------------------------------

static void disk_release(device *dev)
{
    gendisk *disk = dev_to_disk(dev);
    // The last reference may go away after del_gendisk or on a disk that was never added, not
    // while the disk can still be opened.
    WARN_ON_ONCE(disk_live(disk));
    // A queue that was never used by an added disk is torn down with it.
    if (queue_is_mq(disk->queue) && test_bit(DISK_STATE_OWNS_QUEUE, &disk->state) &&
        !test_bit(DISK_STATE_ADDED, &disk->state))
        blk_mq_exit_queue(disk->queue);
    bioset_exit(&disk->bio_split);
    disk_release_events(disk);
    kfree(disk->random);
    disk->random = nullptr;
    // Frees the table itself, not the devices in it; the whole-disk device is dropped separately
    // at the end.
    xa_destroy(&disk->part_tbl);
    kobject_put(&disk->queue_kobj);
    // Others may hold references to the queue and keep it beyond this point, so its pointer to the
    // disk is cleared before the disk's own reference is given up.
    disk->queue->disk = nullptr;
    blk_put_queue(disk->queue);
    // A disk whose add failed does not reach this callback, so its driver has to free its private
    // data itself.
    if (test_bit(DISK_STATE_ADDED, &disk->state) && disk->fops->free_disk)
        disk->fops->free_disk(disk);
    // The whole-disk inode frees the disk record.
    bdev_drop(disk->part0);
}

// Accepts null. Dropping the last reference runs disk_release, after which the disk must not be
// touched.
void put_disk(gendisk *disk)
{
    if (disk)
        put_device(disk_to_dev(disk));
}

// ---- Allocation -----------------------------------------------------------------------------

gendisk *__alloc_disk_node(request_queue *q, int node_id, void *)
{
    // Zeroed memory gives the disk clear flags and state bits; the code below sets just what
    // differs from zero.
    auto *disk = static_cast<gendisk *>(kzalloc(sizeof(gendisk), GFP_KERNEL));
    if (!disk)
        return nullptr;
    if (bioset_init(&disk->bio_split, 2, 0, 0))
        goto out_free_disk;
    disk->bdi = bdi_alloc(node_id);
    if (!disk->bdi)
        goto out_free_bioset;
    // On success the disk takes over the caller's reference to the queue, and disk_release drops
    // it. On failure the reference stays with the caller, as __blk_alloc_disk shows.
    disk->queue = q;
    disk->part0 = bdev_alloc(disk, 0);
    if (!disk->part0)
        goto out_put_bdi;
    disk->node_id = node_id;
    mutex_init(&disk->open_mutex);
    xa_init(&disk->part_tbl);
    // Index 0 of the table is the whole disk, which is why loops over partitions alone start at 1.
    if (xa_insert(&disk->part_tbl, 0, disk->part0, GFP_KERNEL))
        goto out_destroy_part_tbl;
    rand_initialize_disk(disk);
    disk_to_dev(disk)->class_ = &block_class;
    disk_to_dev(disk)->type = &disk_type;
    // From here on the device's reference count governs the disk, so it has to be given up through
    // put_disk and not freed directly. No step after this one can fail.
    device_initialize(disk_to_dev(disk));
    inc_diskseq(disk);
    q->disk = disk;
    blk_queue_kobj_init(disk);
    return disk;

out_destroy_part_tbl:
    xa_destroy(&disk->part_tbl);
    // The inode must not free the disk: that is done below.
    disk->part0->bd_disk = nullptr;
    bdev_drop(disk->part0);
out_put_bdi:
    bdi_put(disk->bdi);
out_free_bioset:
    bioset_exit(&disk->bio_split);
out_free_disk:
    kfree(disk);
    return nullptr;
}

// Errors come back as error pointers, not as null: the null of __alloc_disk_node is turned into
// -ENOMEM here.
gendisk *__blk_alloc_disk(queue_limits *lim, int node, void *lkclass)
{
    queue_limits default_lim = {};
    // Without limits from the caller an all-zero set is passed.
    request_queue *q = blk_alloc_queue(lim ? lim : &default_lim, node);
    if (IS_ERR(q))
        return ERR_CAST<gendisk>(q);
    gendisk *disk = __alloc_disk_node(q, node, lkclass);
    if (!disk) {
        // The disk never took the queue over, so its reference is dropped here.
        blk_put_queue(q);
        return ERR_PTR<gendisk>(-ENOMEM);
    }
    // Ties the queue's life to the disk: removal marks it as dying and leaves it frozen, and
    // disk_release tears it down if the disk was never added.
    set_bit(DISK_STATE_OWNS_QUEUE, &disk->state);
    return disk;
}

// ---- Statistics -----------------------------------------------------------------------------

static unsigned part_in_flight_count(block_device *part)
{
    disk_stats *s = part->bd_stats;
    // Each direction is cut off at zero separately, so a negative count cannot hide requests of
    // the other one: -1 reads and 3 writes give 3, not 2.
    int r = s->in_flight[0] > 0 ? s->in_flight[0] : 0;
    int w = s->in_flight[1] > 0 ? s->in_flight[1] : 0;
    return unsigned(r + w);
}

// The same counts as part_in_flight_count, kept apart: index 0 for reads, 1 for writes.
static void part_in_flight_rw(block_device *part, unsigned inflight[2])
{
    disk_stats *s = part->bd_stats;
    inflight[0] = s->in_flight[0] > 0 ? unsigned(s->in_flight[0]) : 0;
    inflight[1] = s->in_flight[1] > 0 ? unsigned(s->in_flight[1]) : 0;
}

// Rounds down, so 1,999,999 ns gives 1. The result has 32 bits and starts again from 0 after about
// 49.7 days of accumulated time.
static unsigned ms(u64 nsecs) { return unsigned(nsecs / 1000000); }

// The 17 statistics of a device in their /proc/diskstats order, the busy time brought up to
// date first while I/O is in flight.
struct part_stat_line {
    // Positions matter: both printers pass these values to their format strings by index.
    unsigned long v[17];
};

static part_stat_line part_stat_values(block_device *bdev)
{
    unsigned inflight = part_in_flight_count(bdev);
    // With nothing in flight the busy time is not growing, so the stored value is current.
    if (inflight) {
        preempt_disable();
        update_io_ticks(bdev, jiffies, true);
        preempt_enable();
    }
    disk_stats st;
    part_stat_read_all(bdev, &st);
    // Values 0 to 3 are reads, 4 to 7 writes, 8 the requests in flight, 9 the busy time, 10 the
    // total time, 11 to 14 discards, 15 and 16 flushes. The total adds nanoseconds before it
    // converts: four times 0.5 ms gives 2, where adding rounded values would give 0.
    return {{st.ios[STAT_READ], st.merges[STAT_READ], st.sectors[STAT_READ], ms(st.nsecs[STAT_READ]),
             st.ios[STAT_WRITE], st.merges[STAT_WRITE], st.sectors[STAT_WRITE], ms(st.nsecs[STAT_WRITE]), inflight,
             st.io_ticks,
             ms(st.nsecs[STAT_READ] + st.nsecs[STAT_WRITE] + st.nsecs[STAT_DISCARD] + st.nsecs[STAT_FLUSH]),
             st.ios[STAT_DISCARD], st.merges[STAT_DISCARD], st.sectors[STAT_DISCARD], ms(st.nsecs[STAT_DISCARD]),
             st.ios[STAT_FLUSH], ms(st.nsecs[STAT_FLUSH])}};
}

static ssize_t part_stat_show(device *dev, device_attribute *, char *buf)
{
    part_stat_line l = part_stat_values(dev_to_bdev(dev));
    return sysfs_emit(buf, "%8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu %8lu\n",
                      l.v[0], l.v[1], l.v[2], l.v[3], l.v[4], l.v[5], l.v[6], l.v[7], l.v[8], l.v[9], l.v[10], l.v[11],
                      l.v[12], l.v[13], l.v[14], l.v[15], l.v[16]);
}

// Multi-queue disks are counted from the requests the driver holds at the moment, others from the
// device's own in-flight counters.
static ssize_t part_inflight_show(device *dev, device_attribute *, char *buf)
{
    block_device *bdev = dev_to_bdev(dev);
    request_queue *q = bdev_get_queue(bdev);
    unsigned inflight[2];
    if (queue_is_mq(q))
        blk_mq_in_driver_rw(bdev, inflight);
    else
        part_in_flight_rw(bdev, inflight);
    return sysfs_emit(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

// ---- Disk attributes ------------------------------------------------------------------------

static ssize_t range_show(device *dev, device_attribute *, char *buf)
{
    // Shows 0 for a disk with an extended number, because add insists on minors being 0 there.
    return sysfs_emit(buf, "%d\n", dev_to_disk(dev)->minors);
}

static ssize_t ext_range_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & DISK_FLAG_NO_PART) ? 1 : int(DISK_MAX_PARTS));
}

static ssize_t removable_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & DISK_FLAG_REMOVABLE) ? 1 : 0);
}

static ssize_t hidden_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & DISK_FLAG_HIDDEN) ? 1 : 0);
}

static ssize_t ro_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}

static ssize_t size_show(device *dev, device_attribute *, char *buf)
{
    // In units of 512 bytes, whatever the block size of the device.
    return sysfs_emit(buf, "%llu\n", (unsigned long long)bdev_nr_sectors(dev_to_bdev(dev)));
}

static ssize_t alignment_offset_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", bdev_alignment_offset(dev_to_disk(dev)->part0));
}

// The whole disk shows its alignment offset here as well; partitions show their discard
// alignment under this name.
static ssize_t discard_alignment_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", bdev_alignment_offset(dev_to_disk(dev)->part0));
}

static ssize_t capability_show(device *dev, device_attribute *, char *buf)
{
    static bool warned;
    // One warning for all disks and readers together; the value shown is a constant 0.
    if (!warned) {
        warned = true;
        dev_warn(dev, "the capability attribute has been deprecated.\n");
    }
    return sysfs_emit(buf, "0\n");
}

static ssize_t diskseq_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_disk(dev)->diskseq);
}

static ssize_t partscan_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", disk_has_partscan(dev_to_disk(dev)) ? 1u : 0u);
}

static ssize_t badblocks_show(device *dev, device_attribute *, char *buf)
{
    gendisk *disk = dev_to_disk(dev);
    if (!disk->bb)
        return sysfs_emit(buf, "\n");
    // Not a recursion: this overload, which takes the bad block list, is the library's function of
    // the same name.
    return badblocks_show(disk->bb, buf, 0);
}

static ssize_t badblocks_store(device *dev, device_attribute *, const char *buf, size_t len)
{
    gendisk *disk = dev_to_disk(dev);
    // disk_visible already hides the attribute when there is no list; this check covers the store
    // by itself.
    if (!disk->bb)
        return -ENXIO;
    return badblocks_store(disk->bb, buf, len, 0);
}

// The macro builds dev_attr_range from a function that must be called range_show; the lines below
// follow the same pattern.
static DEVICE_ATTR_RO(range);
static DEVICE_ATTR_RO(ext_range);
static DEVICE_ATTR_RO(removable);
static DEVICE_ATTR_RO(hidden);
static DEVICE_ATTR_RO(ro);
static DEVICE_ATTR_RO(size);
static DEVICE_ATTR_RO(alignment_offset);
static DEVICE_ATTR_RO(discard_alignment);
static DEVICE_ATTR_RO(capability);
static DEVICE_ATTR_RO(diskseq);
static DEVICE_ATTR_RO(partscan);
// Written out by hand because the show functions are not named after the attributes.
device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
static device_attribute dev_attr_badblocks = {{"badblocks", 0644}, badblocks_show, badblocks_store};

// sysfs finds the end of the list by the null entry, so new attributes go before it.
static sysfs_attribute *disk_attrs[] = {
    &dev_attr_range.attr,
    &dev_attr_ext_range.attr,
    &dev_attr_removable.attr,
    &dev_attr_hidden.attr,
    &dev_attr_ro.attr,
    &dev_attr_size.attr,
    &dev_attr_alignment_offset.attr,
    &dev_attr_discard_alignment.attr,
    &dev_attr_capability.attr,
    &dev_attr_stat.attr,
    &dev_attr_inflight.attr,
    &dev_attr_badblocks.attr,
    const_cast<sysfs_attribute *>(&dev_attr_events.attr),
    const_cast<sysfs_attribute *>(&dev_attr_events_async.attr),
    const_cast<sysfs_attribute *>(&dev_attr_events_poll_msecs.attr),
    &dev_attr_diskseq.attr,
    &dev_attr_partscan.attr,
    nullptr,
};

// sysfs asks this when it creates the files, so a driver must set disk->bb before adding the disk
// for the badblocks file to appear.
static umode_t disk_visible(kobject *kobj, sysfs_attribute *a, int)
{
    gendisk *disk = dev_to_disk(kobj_to_dev(kobj));
    if (a == &dev_attr_badblocks.attr && !disk->bb)
        return 0;
    return a->mode;
}

static const attribute_group disk_attr_group = {
    .is_visible = disk_visible,
    .attrs = disk_attrs,
};

static const attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

// Null means that the driver has no wish of its own and the default device name is used.
static char *block_devnode(const device *dev, umode_t *mode, kuid_t *, kgid_t *)
{
    gendisk *disk = dev_to_disk(const_cast<device *>(dev));
    if (disk->fops->devnode)
        return disk->fops->devnode(disk, mode);
    return nullptr;
}

// Also tells whole disks from other devices in block_class: disk_seqf_start passes this type to
// its iterator, so partitions are not returned.
const device_type disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .devnode = block_devnode,
    .release = disk_release,
};

// Adds the sequence number to the uevents of the class. As numbers are not reused, a listener can
// tell a new disk from an earlier one with the same name.
static int block_uevent(const device *dev, uevent_env *env)
{
    const gendisk *disk = dev_to_disk(const_cast<device *>(dev));
    return add_uevent_var(env, "DISKSEQ=%llu", (unsigned long long)disk->diskseq);
}

const device_class block_class = {
    .name = "block",
    .dev_uevent = block_uevent,
};

// ---- /proc/partitions and /proc/diskstats ---------------------------------------------------

static void *disk_seqf_start(seq_file *seqf, loff_t *pos)
{
    auto *iter = static_cast<class_dev_iter *>(kmalloc(sizeof(class_dev_iter), GFP_KERNEL));
    // Stored before the check, so that after a failed allocation disk_seqf_stop finds null and not
    // a pointer from an earlier round.
    seqf->private_ = iter;
    if (!iter)
        return ERR_PTR<void>(-ENOMEM);
    class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
    loff_t skip = *pos;
    device *dev;
    // Steps to the disk at position *pos. For 0 the iterator advances once; for 2 it advances
    // three times and the third disk is returned. Past the last disk the result is null, which
    // ends the listing.
    do {
        dev = class_dev_iter_next(iter);
        if (!dev)
            return nullptr;
    } while (skip--);
    return dev_to_disk(dev);
}

static void *disk_seqf_next(seq_file *seqf, void *, loff_t *pos)
{
    (*pos)++;
    device *dev = class_dev_iter_next(static_cast<class_dev_iter *>(seqf->private_));
    return dev ? dev_to_disk(dev) : nullptr;
}

// seq_file calls this after every start, even one that returned null or an error, so the iterator
// is freed here and nowhere else.
static void disk_seqf_stop(seq_file *seqf, void *)
{
    auto *iter = static_cast<class_dev_iter *>(seqf->private_);
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        seqf->private_ = nullptr;
    }
}

static void *show_partition_start(seq_file *seqf, loff_t *pos)
{
    void *p = disk_seqf_start(seqf, pos);
    // Later reads start again at a higher position and must not repeat the heading. With no disk
    // at all it is left out as well.
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(seqf, "major minor  #blocks  name\n\n");
    return p;
}

static int show_partition(seq_file *seqf, void *v)
{
    auto *sgp = static_cast<gendisk *>(v);
    // Leaves out the whole disk with its partitions when it has no capacity or is hidden.
    if (!get_capacity(sgp) || (sgp->flags & DISK_FLAG_HIDDEN))
        return 0;
    unsigned long idx = 0;
    block_device *part;
    rcu_read_lock();
    while ((part = static_cast<block_device *>(xa_find(&sgp->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
        // Sizes are shown in blocks of 1 KiB, hence the shift: 2048 sectors of 512 bytes become
        // 1024.
        if (bdev_nr_sectors(part))
            seq_printf(seqf, "%4d  %7d %10llu %pg\n", MAJOR(part->bd_dev), MINOR(part->bd_dev),
                       (unsigned long long)(bdev_nr_sectors(part) >> 1), part);
        idx++;
    }
    rcu_read_unlock();
    return 0;
}

static const seq_operations partitions_op = {
    .start = show_partition_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = show_partition,
};

static int diskstats_show(seq_file *seqf, void *v)
{
    auto *gp = static_cast<gendisk *>(v);
    unsigned long idx = 0;
    block_device *hd;
    rcu_read_lock();
    while ((hd = static_cast<block_device *>(xa_find(&gp->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
        // Moved on before the test, otherwise the continue below would find the same empty
        // partition again without end.
        idx++;
        // Just empty partitions are skipped. Unlike in /proc/partitions, a whole disk without
        // capacity and a hidden disk do get their line.
        if (bdev_is_partition(hd) && !bdev_nr_sectors(hd))
            continue;
        part_stat_line l = part_stat_values(hd);
        seq_printf(seqf, "%4d %7d %pg %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu\n",
                   MAJOR(hd->bd_dev), MINOR(hd->bd_dev), hd, l.v[0], l.v[1], l.v[2], l.v[3], l.v[4], l.v[5], l.v[6],
                   l.v[7], l.v[8], l.v[9], l.v[10], l.v[11], l.v[12], l.v[13], l.v[14], l.v[15], l.v[16]);
    }
    rcu_read_unlock();
    return 0;
}

static const seq_operations diskstats_op = {
    .start = disk_seqf_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = diskstats_show,
};

// ---- Start-up -------------------------------------------------------------------------------

int genhd_device_init()
{
    // Disks refer to block_class from their allocation on, so it has to be registered before the
    // first one is added.
    int error = class_register(&block_class);
    if (unlikely(error))
        return error;
    blk_dev_init();
    register_blkdev(BLOCK_EXT_MAJOR, "blkext");
    // No parent is given, so the directory appears at the top of sysfs.
    block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}
// This level runs before device_initcall, so the class and the "block" directory exist before
// drivers at that later level add their disks.
subsys_initcall(genhd_device_init);

int proc_genhd_init()
{
    proc_create_seq_private("diskstats", 0, nullptr, &diskstats_op, 0, nullptr);
    proc_create_seq_private("partitions", 0, nullptr, &partitions_op, 0, nullptr);
    return 0;
}
// Runs after genhd_device_init, so block_class is registered by the time the files can be read.
device_initcall(proc_genhd_init);

} // namespace vorel
