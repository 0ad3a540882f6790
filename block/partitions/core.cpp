// Partitions of a disk: the partition devices with their attributes and uevents, the
// partition requests of user space, and the rescan that drops a disk's partitions and makes
// them again from the table the readers (efi.cpp, msdos.cpp, mac.cpp) find on it, with the boot
// log line that names them and the handling of tables reaching past the disk's end.
#include "check.h"

#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kobject.h>
#include <vorel/mm.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// ---- The partition device ---------------------------------------------------------------------

static ssize_t partition_show(device *dev, device_attribute *, char *buf)
{
    // The device is embedded in its block_device, so dev_to_bdev reaches the partition without a
    // lookup or a reference. The show methods below rely on the same thing.
    return sysfs_emit(buf, "%d\n", int(bdev_partno(dev_to_bdev(dev))));
}

static ssize_t start_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_bdev(dev)->bd_start_sect);
}

// The size in 512-byte sectors, the unit also used for start, whatever the logical block size: a 1
// MiB partition reads 2048.
static ssize_t size_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)bdev_nr_sectors(dev_to_bdev(dev)));
}

static ssize_t ro_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", bdev_read_only(dev_to_bdev(dev)) ? 1 : 0);
}

static ssize_t alignment_offset_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(bdev_alignment_offset(dev_to_bdev(dev))));
}

static ssize_t discard_alignment_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(bdev_discard_alignment(dev_to_bdev(dev))));
}

// The file reads as empty because its presence is the message. add_partition creates it for
// partitions flagged ADDPART_FLAG_WHOLEDISK, which is why it is not in part_attrs.
static ssize_t whole_disk_show(device *, device_attribute *, char *) { return 0; }

static DEVICE_ATTR_RO(partition);
static DEVICE_ATTR_RO(start);
static DEVICE_ATTR_RO(size);
static DEVICE_ATTR_RO(ro);
static DEVICE_ATTR_RO(alignment_offset);
static DEVICE_ATTR_RO(discard_alignment);
static const DEVICE_ATTR_RO(whole_disk);

// The driver core creates these files with the device, through the groups of part_type, so they
// exist before the add event is sent. The nullptr ends the list.
static sysfs_attribute *part_attrs[] = {
    &dev_attr_partition.attr,
    &dev_attr_start.attr,
    &dev_attr_size.attr,
    &dev_attr_ro.attr,
    &dev_attr_alignment_offset.attr,
    &dev_attr_discard_alignment.attr,
    &dev_attr_stat.attr,
    &dev_attr_inflight.attr,
    nullptr,
};

static const attribute_group part_attr_group = {
    .attrs = part_attrs,
};

static const attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

// Runs when the last reference to the partition's device goes, which can be well after
// drop_partition. It gives back the disk reference taken in add_partition. bdev_drop comes last
// because the device lives inside the block_device, whose fields the lines above it still read.
static void part_release(device *dev)
{
    block_device *part = dev_to_bdev(dev);
    kfree(part->bd_meta_info);
    part->bd_meta_info = nullptr;
    put_disk(part->bd_disk);
    bdev_drop(part);
}

// PARTN is always offered; the name and the UUID follow only when the table gave a non-empty one.
// A partition made by bdev_add_partition has no information and sends PARTN alone. The first
// variable that does not fit ends the work with its error.
static int part_uevent(const device *dev, uevent_env *env)
{
    const block_device *part = dev_to_bdev(const_cast<device *>(dev));
    int err = add_uevent_var(env, "PARTN=%u", bdev_partno(part));
    if (err || !part->bd_meta_info)
        return err;
    if (part->bd_meta_info->volname[0]) {
        err = add_uevent_var(env, "PARTNAME=%s", part->bd_meta_info->volname);
        if (err)
            return err;
    }
    if (part->bd_meta_info->uuid[0])
        err = add_uevent_var(env, "PARTUUID=%s", part->bd_meta_info->uuid);
    return err;
}

const device_type part_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .uevent = part_uevent,
    .release = part_release,
};

// Undoes add_partition. The table entry goes first, so find_partition and partition_overlaps stop
// meeting a partition that is being taken down. The final put_device may run part_release at once,
// so a caller must not touch part afterwards unless it holds a reference of its own.
void drop_partition(block_device *part)
{
    xa_erase(&part->bd_disk->part_tbl, bdev_partno(part));
    kobject_put(part->bd_holder_dir);
    part->bd_holder_dir = nullptr;
    device_del(&part->bd_device);
    put_device(&part->bd_device);
}

// Returns the new partition or an error pointer. It checks neither overlap nor capacity:
// bdev_add_partition tests for overlap first, and blk_add_partition trims to the capacity. The
// device is completed step by step and made findable by bdev_add at the very end, so a failure
// before that can still be unwound.
block_device *add_partition(gendisk *disk, unsigned partno, u64 start, u64 len, int flags,
                            const partition_meta_info *info)
{
    // The bound must also keep partno within a u8, since the number is cut to that for bdev_alloc.
    if (partno >= DISK_MAX_PARTS)
        return ERR_PTR<block_device>(-EINVAL);
    if (xa_load(&disk->part_tbl, partno))
        return ERR_PTR<block_device>(-EBUSY);
    // The partition keeps a reference to its disk.
    device *ddev = disk_to_dev(disk);
    get_device(ddev);
    int err = -ENOMEM;
    block_device *bdev = bdev_alloc(disk, u8(partno));
    if (!bdev) {
        // There is no partition device yet whose release could do this, so the disk reference is
        // dropped by hand. After device_initialize, put_device does it through part_release.
        put_disk(disk);
        return ERR_PTR<block_device>(err);
    }
    bdev->bd_start_sect = start;
    bdev_set_nr_sectors(bdev, len);
    device *pdev = &bdev->bd_device;
    const char *dname = dev_name(ddev);
    size_t n = strlen(dname);
    // The "p" keeps the two numbers apart: partition 1 of sda is sda1, while partition 2 of
    // nvme0n1 is nvme0n1p2.
    if (n && isdigit(dname[n - 1]))
        dev_set_name(pdev, "%sp%u", dname, partno);
    else
        dev_set_name(pdev, "%s%u", dname, partno);
    pdev->class_ = &block_class;
    pdev->type = &part_type;
    pdev->parent = ddev;
    device_initialize(pdev);
    // The disk's own range holds the number when it is big enough, else an extended minor.
    u32 devt;
    // With first_minor 16 and minors 16, partition 3 gets minor 19, while partition 16 no longer
    // fits and takes an extended one.
    if (partno < unsigned(disk->minors)) {
        devt = MKDEV(unsigned(disk->major), unsigned(disk->first_minor) + partno);
    } else {
        int minor = blk_alloc_ext_minor();
        if (minor < 0) {
            put_device(pdev);
            return ERR_PTR<block_device>(minor);
        }
        devt = MKDEV(BLOCK_EXT_MAJOR, unsigned(minor));
        // The inode frees the extended minor with the device.
        bdev->bd_dev = devt;
    }
    pdev->devt = devt;
    if (info) {
        // The partition needs its own copy, because a scan's info sits in the slots that
        // free_partitions releases when the scan ends. part_release frees the copy.
        bdev->bd_meta_info = static_cast<partition_meta_info *>(kmemdup(info, sizeof(*info), GFP_KERNEL));
        if (!bdev->bd_meta_info) {
            put_device(pdev);
            return ERR_PTR<block_device>(-ENOMEM);
        }
    }
    // device_add would otherwise lead to an add event before the holders directory exists. Events
    // stay suppressed until then, and the add event is sent by hand at the end.
    dev_set_uevent_suppress(pdev, true);
    err = device_add(pdev);
    if (err)
        goto out_put;
    err = -ENOMEM;
    bdev->bd_holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!bdev->bd_holder_dir)
        goto out_del;
    dev_set_uevent_suppress(pdev, false);
    if (flags & ADDPART_FLAG_WHOLEDISK) {
        err = device_create_file(pdev, &dev_attr_whole_disk);
        if (err)
            goto out_del;
    }
    // Set before bdev_add, so that nobody can find the partition while it still looks writable.
    if (flags & ADDPART_FLAG_READONLY)
        bdev_set_flag(bdev, BD_READ_ONLY);
    // xa_insert refuses a number that is already taken instead of replacing its entry.
    err = xa_insert(&disk->part_tbl, partno, bdev, GFP_KERNEL);
    if (err)
        goto out_del;
    bdev_add(bdev, devt);
    // Inside the disk's registration the disk announces its partitions itself.
    if (!ddev->kobj.suppress_uevents)
        kobject_uevent(&pdev->kobj, KOBJ_ADD);
    return bdev;
// kobject_put accepts NULL, so this label also serves when the holders directory could not be
// made. It falls through to put_device, whose release frees the information and the disk
// reference.
out_del:
    kobject_put(bdev->bd_holder_dir);
    bdev->bd_holder_dir = nullptr;
    device_del(pdev);
out_put:
    put_device(pdev);
    return ERR_PTR<block_device>(err);
}

// Ranges are half-open, so neighbours do not collide: against a partition at 100 of length 100, a
// new start of 200 is free and 199 is not. The partition numbered skip is left out, which lets a
// resize ignore itself; -1 matches no number and skips nothing. The search starts at index 1 to
// leave out the whole disk.
bool partition_overlaps(gendisk *disk, u64 start, u64 length, int skip)
{
    bool overlap = false;
    unsigned long idx = 1;
    // No reference is taken on the partitions found, so their fields may be read only inside this
    // RCU section.
    rcu_read_lock();
    block_device *part;
    while ((part = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
        if (int(bdev_partno(part)) != skip && start < part->bd_start_sect + bdev_nr_sectors(part) &&
            start + length > part->bd_start_sect) {
            overlap = true;
            break;
        }
        idx++;
    }
    rcu_read_unlock();
    return overlap;
}

// ---- Partition requests -------------------------------------------------------------------------

int bdev_add_partition(gendisk *disk, int partno, u64 start, u64 length)
{
    // Held from the overlap test to the insertion, so that two requests cannot both find the same
    // range free.
    mutex_lock(&disk->open_mutex);
    int ret;
    if (!disk_live(disk)) {
        ret = -ENXIO;
    } else if (disk->flags & DISK_FLAG_NO_PART) {
        ret = -EINVAL;
    } else if (partition_overlaps(disk, start, length, -1)) {
        ret = -EBUSY;
    } else {
        block_device *part = partno < 0 ? ERR_PTR<block_device>(-EINVAL)
                                        : add_partition(disk, unsigned(partno), start, length, 0, nullptr);
        ret = PTR_ERR_OR_ZERO(part);
    }
    mutex_unlock(&disk->open_mutex);
    return ret;
}

// The partition numbered partno, with open_mutex held; NULL for none (the whole disk is none).
static block_device *find_partition(gendisk *disk, int partno)
{
    if (partno < 1 || partno >= int(DISK_MAX_PARTS))
        return nullptr;
    return static_cast<block_device *>(xa_load(&disk->part_tbl, unsigned(partno)));
}

int bdev_del_partition(gendisk *disk, int partno)
{
    mutex_lock(&disk->open_mutex);
    int ret = 0;
    block_device *part = find_partition(disk, partno);
    if (!part) {
        ret = -ENXIO;
    } else if (atomic_read(&part->bd_openers)) {
        ret = -EBUSY;
    } else {
        // Unhashing comes first, so no new open can look the partition up while its cached pages
        // are dropped and it is taken down. The opener test above holds because open_mutex is
        // still held.
        bdev_unhash(part);
        invalidate_bdev(part);
        drop_partition(part);
    }
    mutex_unlock(&disk->open_mutex);
    return ret;
}

// Only the length can change: start has to repeat the current one, or the answer is -EINVAL. The
// partition's own number goes to partition_overlaps as skip, since the new range would otherwise
// collide with the old one.
int bdev_resize_partition(gendisk *disk, int partno, u64 start, u64 length)
{
    mutex_lock(&disk->open_mutex);
    int ret = 0;
    block_device *part = find_partition(disk, partno);
    if (!part)
        ret = -ENXIO;
    else if (start != part->bd_start_sect)
        ret = -EINVAL;
    else if (partition_overlaps(disk, start, length, partno))
        ret = -EBUSY;
    else
        bdev_set_nr_sectors(part, length);
    mutex_unlock(&disk->open_mutex);
    return ret;
}

// ---- Scanning a table ---------------------------------------------------------------------------

void *read_part_sector(parsed_partitions *state, u64 n, Sector *sect)
{
    sect->v = nullptr;
    // Tested before the page cache is asked, so a wild sector number in a table causes no read.
    // The flag outlives the call: check_partition and blk_add_partitions use it to decide whether
    // unlocking more capacity is worth a try.
    if (n >= get_capacity(state->disk)) {
        state->access_beyond_eod = true;
        return nullptr;
    }
    address_space *mapping = state->disk->part0->bd_mapping;
    // The cache is indexed by page. With 4 KiB pages, sector 2049 is in page 256, and in a folio
    // starting there its offset is 2049 * 512 - 256 * 4096 = 512. Subtracting folio_pos also
    // covers a folio that starts at an earlier page.
    folio *f = read_cache_folio(mapping, pgoff_t(n >> (PAGE_SHIFT - 9)), nullptr, nullptr);
    if (IS_ERR(f))
        return nullptr;
    // The folio's reference passes to the caller, who must call put_dev_sector when done with the
    // bytes. On the failure paths sect->v stays NULL, so the call is harmless there.
    sect->v = f;
    u64 off = (n << 9) - u64(folio_pos(f));
    return static_cast<char *>(page_address(&f->p)) + off;
}

// The end is found with strlen, so pp_buf must already hold a terminated string. vscnprintf stops
// at the end of the page and keeps the terminator: an overlong line loses its tail.
void pp_append(parsed_partitions *state, const char *fmt, ...)
{
    size_t len = strlen(state->pp_buf);
    va_list args;
    va_start(args, fmt);
    vscnprintf(state->pp_buf + len, PAGE_SIZE - len, fmt, args);
    va_end(args);
}

// Sets the extent only; a reader adds flags and info to the slot itself. The log line grows to "
// sda: sda1 sda2", or to " nvme0n1: p1 p2" for a disk name ending in a digit.
void put_partition(parsed_partitions *state, int n, u64 from, u64 size)
{
    if (n < 0 || n >= state->limit)
        return;
    state->parts[n].from = from;
    state->parts[n].size = size;
    pp_append(state, " %s%d", state->name, n);
}

using parser_fn = int (*)(parsed_partitions *state);
// The order matters: a GPT disk also carries a protective MBR, so the GPT reader has to look
// before the MBR reader can claim the disk.
static constexpr parser_fn check_part[] = {efi_partition, msdos_partition, mac_partition};

// pp_buf is not freed here, because check_partition frees it before it returns.
static void free_partitions(parsed_partitions *state)
{
    kfree(state->parts);
    kfree(state);
}

static parsed_partitions *allocate_partitions(gendisk *disk)
{
    auto *state = static_cast<parsed_partitions *>(kzalloc(sizeof(parsed_partitions), GFP_KERNEL));
    if (!state)
        return nullptr;
    state->parts = static_cast<parsed_partition *>(kcalloc(PARSED_PARTITIONS_LIMIT, sizeof(parsed_partition), GFP_KERNEL));
    if (!state->parts) {
        kfree(state);
        return nullptr;
    }
    state->limit = PARSED_PARTITIONS_LIMIT;
    state->disk = disk;
    return state;
}

// The slots of the table found on the disk; NULL when no reader recognised one without error
// (or memory ran out), an error pointer when reading failed (-ENOSPC past the end, else -EIO
// from the caller's point of view).
static parsed_partitions *check_partition(gendisk *disk)
{
    parsed_partitions *state = allocate_partitions(disk);
    if (!state)
        return nullptr;
    state->pp_buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!state->pp_buf) {
        free_partitions(state);
        return nullptr;
    }
    state->pp_buf[0] = 0;
    snprintf(state->pp_buf, PAGE_SIZE, " %s:", disk->disk_name);
    size_t n = strlen(disk->disk_name);
    if (n && isdigit(disk->disk_name[n - 1]))
        strscpy(state->name, "p", sizeof(state->name));
    else
        strscpy(state->name, disk->disk_name, sizeof(state->name));

    int res = 0, err = 0;
    for (parser_fn fn : check_part) {
        // A reader that gave up may have filled some slots, and they must not show up in the next
        // reader's result.
        memset(state->parts, 0, sizeof(parsed_partition) * size_t(state->limit));
        res = fn(state);
        if (res > 0)
            break;
        // Keeps the first failure but goes on, since a later reader may still recognise the disk,
        // and then the failure no longer counts.
        if (res < 0 && !err)
            err = res;
    }
    if (res > 0) {
        printk(KERN_INFO "%s", state->pp_buf);
        kfree(state->pp_buf);
        return state;
    }
    // A read past the end outranks other errors, because the caller can answer it by unlocking
    // capacity and scanning again.
    if (state->access_beyond_eod)
        err = -ENOSPC;
    if (err) {
        pp_append(state, " unable to read partition table\n");
        printk(KERN_INFO "%s", state->pp_buf);
    }
    kfree(state->pp_buf);
    free_partitions(state);
    return err ? ERR_PTR<parsed_partitions>(err) : nullptr;
}

// Asks the driver once per disk to show the sectors past the capacity it reported.
static bool disk_unlock_native_capacity(gendisk *disk)
{
    // The bit is touched only if the driver has the hook. While it stays set no second unlock
    // happens, which keeps the rescans from looping. pr_cont finishes the warning that the callers
    // leave open after a comma.
    if (!disk->fops->unlock_native_capacity || test_and_set_bit(DISK_STATE_NATIVE_CAPACITY, &disk->state)) {
        pr_cont("truncated\n");
        return false;
    }
    pr_cont("enabling native capacity\n");
    disk->fops->unlock_native_capacity(disk);
    return true;
}

// Adds the partition of slot p; false when the native capacity was unlocked for it and the
// scan must start again.
static bool blk_add_partition(gendisk *disk, parsed_partitions *state, int p)
{
    u64 from = state->parts[p].from, size = state->parts[p].size, capacity = get_capacity(disk);
    if (!size)
        return true;
    if (from >= capacity) {
        pr_warn("%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
        // Nothing of this partition lies on the disk. Without an unlock the slot is passed over
        // and the scan goes on with the next one.
        return !disk_unlock_native_capacity(disk);
    }
    // Written as a subtraction because from + size could wrap; from is below capacity here, so
    // capacity - from cannot. With capacity 1000, from 900 and size 200, 200 exceeds 100 and the
    // size is cut to 100.
    if (size > capacity - from) {
        pr_warn("%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p, (unsigned long long)size);
        if (disk_unlock_native_capacity(disk))
            return false;
        // The partition ends with the disk.
        size = capacity - from;
    }
    block_device *part = add_partition(disk, unsigned(p), from, size, state->parts[p].flags,
                                       state->parts[p].has_info ? &state->parts[p].info : nullptr);
    // A failed slot is reported, except for -ENXIO, and does not stop the others: the function
    // still returns true.
    if (IS_ERR(part) && PTR_ERR(part) != -ENXIO)
        printk(KERN_ERR " %s: p%d could not be added: %pe\n", disk->disk_name, p, part);
    return true;
}

static int blk_add_partitions(gendisk *disk)
{
    if (!disk_has_partscan(disk))
        return 0;
    parsed_partitions *state = check_partition(disk);
    // An unrecognised disk is no error: it simply has no partitions.
    if (!state)
        return 0;
    if (IS_ERR(state)) {
        if (PTR_ERR(state) == -ENOSPC) {
            pr_warn("%s: partition table beyond EOD, ", disk->disk_name);
            if (disk_unlock_native_capacity(disk))
                return -EAGAIN;
        }
        return -EIO;
    }
    int ret = -EAGAIN;
    // The table was recognised, but a reader met its end of disk on the way, so partitions could
    // be missing. ret is already -EAGAIN for the jump.
    if (state->access_beyond_eod) {
        pr_warn("%s: partition table partially beyond EOD, ", disk->disk_name);
        if (disk_unlock_native_capacity(disk))
            goto out_free_state;
    }
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    // Slot 0 is unused. If a slot stops the loop, the partitions already added stay for the
    // moment; the rescan drops them before reading again.
    for (int p = 1; p < state->limit; p++)
        if (!blk_add_partition(disk, state, p))
            goto out_free_state;
    ret = 0;
out_free_state:
    free_partitions(state);
    return ret;
}

// Returns 0, -ENXIO for a disk that is not live, -EBUSY while partitions are open, or -EIO when
// the table could not be read. -EAGAIN stays inside, where it starts another round.
int bdev_disk_changed(gendisk *disk, bool invalidate)
{
    if (!disk_live(disk))
        return -ENXIO;
    int ret = 0;
rescan:
    if (disk->open_partitions)
        return -EBUSY;
    // Dirty pages are written out before the cache is dropped, so the readers, which go through
    // this same cache, see what is on the disk now.
    sync_blockdev(disk->part0);
    invalidate_bdev(disk->part0);
    {
        unsigned long idx = 1;
        block_device *part;
        // xa_find moves idx to the entry it found, so idx++ steps past it even where numbers are
        // missing.
        while ((part = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
            bdev_unhash(part);
            if (atomic_read(&part->bd_openers))
                pr_warn("%pg: partition still open at a rescan\n", part);
            invalidate_bdev(part);
            drop_partition(part);
            idx++;
        }
    }
    clear_bit(DISK_STATE_NEED_PART_SCAN, &disk->state);
    // A removable disk without partitions keeps its capacity: the medium is still there.
    if (invalidate && !((disk->flags & DISK_FLAG_REMOVABLE) && (disk->flags & DISK_FLAG_NO_PART)))
        set_capacity(disk, 0);
    // The capacity is read again here because it may just have been set to 0. An empty disk is not
    // scanned, and the change event that blk_add_partitions would send is then sent below.
    if (get_capacity(disk)) {
        ret = blk_add_partitions(disk);
        if (ret == -EAGAIN)
            goto rescan;
    } else if (invalidate) {
        kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    }
    return ret;
}

} // namespace vorel
