// Independent access ranges: validated so that, sorted, they run from sector 0 to the
// capacity without holes or overlaps, kept in the disk and shown as one directory per range
// under the queue directory.
#include <vorel/blk-ia-ranges.h>

#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

// Pairs a sysfs attribute with a show function that takes the range itself.
// blk_ia_range_sysfs_show gets from the generic attribute back to this entry with container_of, so
// an attribute listed in blk_ia_range_attrs must be embedded in one of these.
struct blk_ia_range_sysfs_entry {
    sysfs_attribute attr;
    ssize_t (*show)(blk_independent_access_range *iar, char *buf);
};

ssize_t blk_ia_range_sector_show(blk_independent_access_range *iar, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)iar->sector);
}

ssize_t blk_ia_range_nr_sectors_show(blk_independent_access_range *iar, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)iar->nr_sectors);
}

blk_ia_range_sysfs_entry blk_ia_range_sector_entry = {{"sector", 0444}, blk_ia_range_sector_show};
blk_ia_range_sysfs_entry blk_ia_range_nr_sectors_entry = {{"nr_sectors", 0444}, blk_ia_range_nr_sectors_show};

sysfs_attribute *blk_ia_range_attrs[] = {
    &blk_ia_range_sector_entry.attr,
    &blk_ia_range_nr_sectors_entry.attr,
    nullptr,
};
const attribute_group blk_ia_range_group = {.attrs = blk_ia_range_attrs};
const attribute_group *blk_ia_range_groups[] = {&blk_ia_range_group, nullptr};

// Two container_of steps recover the typed arguments: attr leads to the entry and its show
// function, kobj to the range whose directory was read.
ssize_t blk_ia_range_sysfs_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    auto *entry = container_of(attr, blk_ia_range_sysfs_entry, attr);
    auto *iar = container_of(kobj, blk_independent_access_range, kobj);
    return entry->show(iar, buf);
}

const sysfs_ops blk_ia_range_sysfs_ops = {.show = blk_ia_range_sysfs_show, .store = nullptr};

// A range's directory is part of the record, which its parent's release frees.
void blk_ia_range_sysfs_nop_release(kobject *) {}

const kobj_type blk_ia_range_ktype = {
    .release = blk_ia_range_sysfs_nop_release,
    .sysfs_ops = &blk_ia_range_sysfs_ops,
    .default_groups = blk_ia_range_groups,
};

// Runs when the last reference to the parent directory goes and frees the whole record, the ranges
// and their embedded kobjects included.
void blk_ia_ranges_sysfs_release(kobject *kobj)
{
    kfree(container_of(kobj, blk_independent_access_ranges, kobj));
}

const kobj_type blk_ia_ranges_ktype = {
    .release = blk_ia_ranges_sysfs_release,
    .sysfs_ops = nullptr,
    .default_groups = nullptr,
};

// The range that contains sector, or NULL.
blk_independent_access_range *disk_find_ia_range(blk_independent_access_ranges *iars, u64 sector)
{
    for (unsigned i = 0; i < iars->nr_ia_ranges; i++) {
        blk_independent_access_range *iar = &iars->ia_range[i];
        // Subtracting first keeps the test right where sector + nr_sectors would overflow. A range
        // of zero sectors contains nothing and is never returned.
        if (sector >= iar->sector && sector - iar->sector < iar->nr_sectors)
            return iar;
    }
    return nullptr;
}

// Sorts the ranges into place while checking that they tile the disk from sector 0.
bool disk_check_ia_ranges(gendisk *disk, blk_independent_access_ranges *iars)
{
    if (WARN_ON_ONCE(!iars->nr_ia_ranges))
        return false;
    u64 sector = 0;
    for (unsigned i = 0; i < iars->nr_ia_ranges; i++) {
        // The next range must begin exactly where the ones placed so far end. With
        // {100,100},{0,100} and capacity 200, the first pass finds sector 0 at index 1 and swaps
        // it into index 0, the second finds 100 already in place, and the sum of 200 matches the
        // capacity.
        blk_independent_access_range *iar = disk_find_ia_range(iars, sector);
        if (!iar || iar->sector != sector) {
            pr_warn("Invalid non-contiguous independent access ranges\n");
            return false;
        }
        blk_independent_access_range *here = &iars->ia_range[i];
        if (iar != here) {
            // Only the two numbers are exchanged; a kobject belongs to its array slot and is not
            // set up until registration.
            u64 s = here->sector, n = here->nr_sectors;
            here->sector = iar->sector;
            here->nr_sectors = iar->nr_sectors;
            iar->sector = s;
            iar->nr_sectors = n;
        }
        sector += here->nr_sectors;
    }
    if (sector != get_capacity(disk)) {
        pr_warn("Independent access ranges do not match disk capacity\n");
        return false;
    }
    return true;
}

// Compares slot by slot, so iars must have been sorted by disk_check_ia_ranges first.
bool disk_ia_ranges_changed(gendisk *disk, blk_independent_access_ranges *iars)
{
    blk_independent_access_ranges *old = disk->ia_ranges;
    if (!old)
        return iars != nullptr;
    if (!iars || old->nr_ia_ranges != iars->nr_ia_ranges)
        return true;
    for (unsigned i = 0; i < iars->nr_ia_ranges; i++)
        if (old->ia_range[i].sector != iars->ia_range[i].sector ||
            old->ia_range[i].nr_sectors != iars->ia_range[i].nr_sectors)
            return true;
    return false;
}

} // namespace

blk_independent_access_ranges *disk_alloc_independent_access_ranges(gendisk *disk, int nr)
{
    if (nr < 0)
        return nullptr;
    size_t each = sizeof(blk_independent_access_range);
    size_t size;
    // The record and its trailing array are one allocation; a size that does not fit in size_t
    // gives null instead of a short block.
    if (__builtin_mul_overflow(size_t(nr), each, &size) ||
        __builtin_add_overflow(size, sizeof(blk_independent_access_ranges), &size))
        return nullptr;
    auto *iars = static_cast<blk_independent_access_ranges *>(
        __kmalloc_node_noprof(size, GFP_KERNEL | __GFP_ZERO, disk->queue ? disk->queue->node : -1));
    if (iars)
        iars->nr_ia_ranges = unsigned(nr);
    return iars;
}

int disk_register_independent_access_ranges(gendisk *disk)
{
    blk_independent_access_ranges *iars = disk->ia_ranges;
    if (!iars)
        return 0;
    if (WARN_ON(iars->sysfs_registered))
        return 0;
    int ret = kobject_init_and_add(&iars->kobj, &blk_ia_ranges_ktype, &disk->queue_kobj, "%s",
                                   "independent_access_ranges");
    if (ret) {
        // Once its kobject is initialised, the record is freed by dropping the reference, which
        // runs blk_ia_ranges_sysfs_release. The disk must not keep a pointer to it.
        disk->ia_ranges = nullptr;
        kobject_put(&iars->kobj);
        return ret;
    }
    for (unsigned i = 0; i < iars->nr_ia_ranges; i++) {
        ret = kobject_init_and_add(&iars->ia_range[i].kobj, &blk_ia_range_ktype, &iars->kobj, "%u", i);
        if (ret) {
            // The failed directory's own reference goes too; it frees nothing.
            kobject_put(&iars->ia_range[i].kobj);
            // Directories 0 to i-1 were added: a failure at i = 2 removes 1, then 0. The parent
            // goes last because its final put frees the memory the range kobjects live in.
            while (i--) {
                kobject_del(&iars->ia_range[i].kobj);
                kobject_put(&iars->ia_range[i].kobj);
            }
            kobject_del(&iars->kobj);
            kobject_put(&iars->kobj);
            disk->ia_ranges = nullptr;
            return ret;
        }
    }
    iars->sysfs_registered = true;
    return 0;
}

void disk_unregister_independent_access_ranges(gendisk *disk)
{
    blk_independent_access_ranges *iars = disk->ia_ranges;
    if (!iars)
        return;
    if (iars->sysfs_registered) {
        for (unsigned i = 0; i < iars->nr_ia_ranges; i++) {
            kobject_del(&iars->ia_range[i].kobj);
            kobject_put(&iars->ia_range[i].kobj);
        }
        kobject_del(&iars->kobj);
        kobject_put(&iars->kobj);
    } else {
        // A record that was never registered has no initialised kobject, so it is freed directly
        // rather than by kobject_put.
        kfree(iars);
    }
    disk->ia_ranges = nullptr;
}

// Takes ownership of iars: it becomes the disk's record or is freed here. sysfs_lock covers the
// check, the comparison and the replacement, so other holders of the lock see them as one step. A
// null or invalid iars leaves the disk without a record.
void disk_set_independent_access_ranges(gendisk *disk, blk_independent_access_ranges *iars)
{
    request_queue *q = disk->queue;
    mutex_lock(&q->sysfs_lock);
    if (iars && !disk_check_ia_ranges(disk, iars)) {
        kfree(iars);
        iars = nullptr;
    }
    if (iars && !disk_ia_ranges_changed(disk, iars)) {
        kfree(iars);
        goto unlock;
    }
    disk_unregister_independent_access_ranges(disk);
    disk->ia_ranges = iars;
    // Without the flag the record is only stored, and a later
    // disk_register_independent_access_ranges can add its directories.
    if (test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags))
        disk_register_independent_access_ranges(disk);
unlock:
    mutex_unlock(&q->sysfs_lock);
}

} // namespace vorel
