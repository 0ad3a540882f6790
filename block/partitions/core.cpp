// Partitions of a disk: adding and dropping partition devices, and the rescan of a disk whose
// medium changed.  No partition-table format is recognised in this build, so a rescan drops the
// old partitions and finds no new ones; partitions come only from add_partition.
#include <vorel/blkdev.h>
#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kobject.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

static void part_release(device *dev)
{
    put_disk(dev_to_bdev(dev)->bd_disk);
    bdev_drop(dev_to_bdev(dev));
}

static int part_uevent(const device *dev, uevent_env *env)
{
    const block_device *part = dev_to_bdev(const_cast<device *>(dev));
    return add_uevent_var(env, "PARTN=%u", bdev_partno(part));
}

const device_type part_type = {
    .name = "partition",
    .uevent = part_uevent,
    .release = part_release,
};

void drop_partition(block_device *part)
{
    xa_erase(&part->bd_disk->part_tbl, bdev_partno(part));
    kobject_put(part->bd_holder_dir);
    part->bd_holder_dir = nullptr;
    device_del(&part->bd_device);
    put_device(&part->bd_device);
}

block_device *add_partition(gendisk *disk, unsigned partno, u64 start, u64 len)
{
    if (partno >= DISK_MAX_PARTS)
        return ERR_PTR<block_device>(-EINVAL);
    if (xa_load(&disk->part_tbl, partno))
        return ERR_PTR<block_device>(-EBUSY);
    // The partition keeps a reference to its disk.
    get_device(disk_to_dev(disk));
    device *ddev = disk_to_dev(disk);
    int err = -ENOMEM;
    block_device *bdev = bdev_alloc(disk, u8(partno));
    if (!bdev) {
        put_disk(disk);
        return ERR_PTR<block_device>(err);
    }
    bdev->bd_start_sect = start;
    bdev_set_nr_sectors(bdev, len);
    device *pdev = &bdev->bd_device;
    const char *dname = dev_name(ddev);
    size_t n = strlen(dname);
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
    dev_set_uevent_suppress(pdev, true);
    err = device_add(pdev);
    if (err)
        goto out_put;
    err = -ENOMEM;
    bdev->bd_holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!bdev->bd_holder_dir)
        goto out_del;
    dev_set_uevent_suppress(pdev, false);
    err = xa_insert(&disk->part_tbl, partno, bdev, GFP_KERNEL);
    if (err)
        goto out_del;
    bdev_add(bdev, devt);
    if (!ddev->kobj.suppress_uevents)
        kobject_uevent(&pdev->kobj, KOBJ_ADD);
    return bdev;
out_del:
    kobject_put(bdev->bd_holder_dir);
    bdev->bd_holder_dir = nullptr;
    device_del(pdev);
out_put:
    put_device(pdev);
    return ERR_PTR<block_device>(err);
}

int bdev_disk_changed(gendisk *disk, bool invalidate)
{
    if (!disk_live(disk))
        return -ENXIO;
    if (disk->open_partitions)
        return -EBUSY;
    sync_blockdev(disk->part0);
    invalidate_bdev(disk->part0);
    unsigned long idx = 1;
    block_device *part;
    while ((part = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
        bdev_unhash(part);
        if (atomic_read(&part->bd_openers))
            pr_warn("%pg: partition still open at a rescan\n", part);
        invalidate_bdev(part);
        drop_partition(part);
        idx++;
    }
    clear_bit(DISK_STATE_NEED_PART_SCAN, &disk->state);
    if (invalidate && !((disk->flags & DISK_FLAG_REMOVABLE) && (disk->flags & DISK_FLAG_NO_PART)))
        set_capacity(disk, 0);
    if (!get_capacity(disk)) {
        if (invalidate)
            kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
        return 0;
    }
    // With no table format to recognise, the scan adds no partition.
    return 0;
}

} // namespace vorel
