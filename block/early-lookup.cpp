// Finding the root device by the text of "root=" while the system boots, before any file
// system is mounted: by partition UUID (with an offset to a neighbouring partition), by
// partition name, by device name under /dev/, or by number; and the list of every disk and
// partition, printed when the root device cannot be found.  The disks searched are the
// registered ones of class "block", with the table information of their partitions.  All of
// it is boot-only code.
#include <vorel/blkdev.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

namespace {

struct uuidcmp {
    const char *uuid;
    size_t len;
};

// A device whose partition UUID begins with the given text, in any case.
__init_text int match_dev_by_uuid(device *dev, const void *data)
{
    const auto *cmp = static_cast<const uuidcmp *>(data);
    const partition_meta_info *info = dev_to_bdev(dev)->bd_meta_info;
    return info && !strncasecmp(cmp->uuid, info->uuid, cmp->len);
}

// "UUID[/PARTNROFF=N]".
__init_text int devt_from_partuuid(const char *uuid_str, u32 *devt)
{
    const char *slash = strchr(uuid_str, '/');
    int offset = 0;
    size_t len;
    if (slash) {
        char c = 0;
        // The offset must end the text: a second conversion means something follows it.
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1)
            goto out_invalid;
        len = size_t(slash - uuid_str);
    } else {
        len = strlen(uuid_str);
    }
    if (!len)
        goto out_invalid;
    {
        uuidcmp cmp = {uuid_str, len};
        device *dev = class_find_device(&block_class, nullptr, &cmp, match_dev_by_uuid);
        if (!dev)
            return -ENODEV;
        if (offset) {
            // Another partition of the same disk: numbers wrap at 256, and one that does not
            // exist gives 0.
            *devt = part_devt(dev_to_disk(dev), u8(int(bdev_partno(dev_to_bdev(dev))) + offset));
        } else {
            *devt = dev->devt;
        }
        put_device(dev);
        return 0;
    }
out_invalid:
    pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    return -EINVAL;
}

__init_text int match_dev_by_label(device *dev, const void *data)
{
    const partition_meta_info *info = dev_to_bdev(dev)->bd_meta_info;
    return info && !strcmp(static_cast<const char *>(data), info->volname);
}

__init_text int devt_from_partlabel(const char *label, u32 *devt)
{
    device *dev = class_find_device(&block_class, nullptr, label, match_dev_by_label);
    if (!dev)
        return -ENODEV;
    *devt = dev->devt;
    put_device(dev);
    return 0;
}

// "NAME": a disk by its name, else a partition of it as "DISKN" or "DISKpN".
__init_text int devt_from_devname(const char *name, u32 *devt)
{
    char s[32];
    if (strlen(name) > 31)
        return -EINVAL;
    strscpy(s, name, sizeof(s));
    // Names with a slash are registered with a "!" in its place.
    for (char *p = s; *p; p++)
        if (*p == '/')
            *p = '!';
    *devt = blk_lookup_devt(s, 0);
    if (*devt)
        return 0;
    // The trailing digits are a partition number; none, all digits, or a leading 0: no device.
    char *p = s + strlen(s);
    while (p > s && isdigit(p[-1]))
        p--;
    if (p == s || !*p || *p == '0')
        return -ENODEV;
    int part = int(simple_strtoul(p, nullptr, 10));
    *p = 0;
    *devt = blk_lookup_devt(s, part);
    if (*devt)
        return 0;
    // "mmcblk0p2": the disk name before the "p".
    if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
        return -ENODEV;
    p[-1] = 0;
    *devt = blk_lookup_devt(s, part);
    return *devt ? 0 : -ENODEV;
}

// "MAJOR:MINOR", "MAJOR:MINOR:N:", or the compact hexadecimal number.
__init_text int devt_from_devnum(const char *name, u32 *devt)
{
    unsigned maj, min, offset;
    char dummy;
    if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
        sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
        if (maj > MAJOR(~0u) || min > MINORMASK)
            return -EINVAL;
        *devt = MKDEV(maj, min);
        return 0;
    }
    char *p;
    unsigned long x = simple_strtoul(name, &p, 16);
    if (*p)
        return -EINVAL;
    u32 v = u32(x);
    *devt = MKDEV((v & 0xfff00) >> 8, (v & 0xff) | ((v >> 12) & 0xfff00));
    return 0;
}

} // namespace

__init_text int early_lookup_bdev(const char *name, u32 *devt)
{
    if (!strncmp(name, "PARTUUID=", 9))
        return devt_from_partuuid(name + 9, devt);
    if (!strncmp(name, "PARTLABEL=", 10))
        return devt_from_partlabel(name + 10, devt);
    if (!strncmp(name, "/dev/", 5))
        return devt_from_devname(name + 5, devt);
    return devt_from_devnum(name, devt);
}

__init_text u32 blk_lookup_devt(const char *name, int partno)
{
    u32 devt = 0;
    class_dev_iter iter;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    device *dev;
    while ((dev = class_dev_iter_next(&iter))) {
        gendisk *disk = dev_to_disk(dev);
        if (strcmp(dev_name(dev), name))
            continue;
        if (partno < disk->minors) {
            // The disk's own range holds the number, whether or not the partition exists yet.
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + unsigned(partno));
        } else if (partno >= 0 && partno < int(DISK_MAX_PARTS)) {
            devt = part_devt(disk, u8(partno));
            if (devt)
                break;
        }
    }
    class_dev_iter_exit(&iter);
    return devt;
}

__init_text void printk_all_partitions()
{
    class_dev_iter iter;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    device *dev;
    while ((dev = class_dev_iter_next(&iter))) {
        gendisk *disk = dev_to_disk(dev);
        if (!get_capacity(disk) || (disk->flags & DISK_FLAG_HIDDEN))
            continue;
        rcu_read_lock();
        unsigned long idx = 0;
        block_device *part;
        while ((part = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
            idx++;
            if (!bdev_nr_sectors(part))
                continue;
            char devt[16];
            unsigned ma = MAJOR(part->bd_dev), mi = MINOR(part->bd_dev);
            if (ma <= 0xff && mi <= 0xff)
                snprintf(devt, sizeof(devt), "%02x%02x", ma, mi);
            else
                snprintf(devt, sizeof(devt), "%03x:%05x", ma, mi);
            char tail[64];
            if (bdev_is_partition(part))
                strscpy(tail, "\n", sizeof(tail));
            else if (dev->parent && dev->parent->driver)
                snprintf(tail, sizeof(tail), " driver: %s\n", dev->parent->driver->name);
            else
                strscpy(tail, " (driver?)\n", sizeof(tail));
            printk("%s%-9s %10llu %pg %s%s", bdev_is_partition(part) ? "  " : "", devt,
                   (unsigned long long)(bdev_nr_sectors(part) >> 1), part,
                   part->bd_meta_info ? part->bd_meta_info->uuid : "", tail);
        }
        rcu_read_unlock();
    }
    class_dev_iter_exit(&iter);
}

} // namespace vorel
