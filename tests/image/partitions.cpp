// Partition tables on the console: "partitions" copies the RAM disk's /disk.img into the test
// image's memory disk, registered twice, as "tdisk" and as "tdisk0", each registration scanning
// the table (the scan prints its boot log line), then prints /proc/partitions and one line per
// partition from its sysfs attributes and uevent variables:
// "image-test: part NAME start S size N partn P uuid U name L".
#include "image_test.h"
#include "imgdisk.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include <vorel/backing-dev.h>
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/initramfs.h>
#include <vorel/kobject.h>
#include <vorel/mount.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task_work.h>
#include <uapi/vorel/fcntl.h>

#include "fs/proc/internal.h"

namespace vorel {

namespace {

// A memory disk named name holding the file's bytes, registered; NULL on failure.
imgdisk *disk_from_file(const char *name, struct file *f, u64 size)
{
    imgdisk *d = imgdisk_alloc(name, 0, 0, size / 512);
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!d || !buf) {
        kfree(buf);
        return nullptr;
    }
    loff_t pos = 0;
    bool ok = true;
    while (ok && u64(pos) < size) {
        loff_t at = pos;
        ssize_t n = kernel_read(f, buf, PAGE_SIZE, &pos);
        if (n <= 0)
            break;
        // The disk reads zeros where nothing was written: only pages with data are kept.
        if (memchr_inv(buf, 0, size_t(n)))
            ok = imgdisk_write(d, u64(at), buf, size_t(n));
    }
    kfree(buf);
    if (!ok || u64(pos) != size) {
        if (!imgdisk_add(d))
            imgdisk_destroy(d);
        return nullptr;
    }
    return imgdisk_add(d) ? nullptr : d;
}

// The value of a uevent variable of the device, or "" when it has none.
void uevent_var(const char *dev, const char *var, char *out, size_t len)
{
    static char ev[512];
    char p[96];
    strscpy(p, "/class/block/");
    strlcat(p, dev, sizeof(p));
    strlcat(p, "/uevent", sizeof(p));
    out[0] = 0;
    if (read_path(p, ev, sizeof(ev)) < 0)
        return;
    size_t vl = strlen(var);
    for (const char *line = ev; *line;) {
        size_t l = strcspn(line, "\n");
        if (l > vl && !strncmp(line, var, vl) && line[vl] == '=') {
            size_t n = l - vl - 1 < len - 1 ? l - vl - 1 : len - 1;
            memcpy(out, line + vl + 1, n);
            out[n] = 0;
        }
        line += l + (line[l] ? 1 : 0);
    }
}

void print_partitions(gendisk *disk)
{
    unsigned long idx = 1;
    block_device *part;
    while ((part = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
        const char *name = dev_name(&part->bd_device);
        char start[24], size[24], partn[8], uuid[40], label[72];
        strscpy(start, blockdev_attr(name, "start"));
        strscpy(size, blockdev_attr(name, "size"));
        strscpy(partn, blockdev_attr(name, "partition"));
        uevent_var(name, "PARTUUID", uuid, sizeof(uuid));
        uevent_var(name, "PARTNAME", label, sizeof(label));
        printk(KERN_INFO "image-test: part %s start %s size %s partn %s uuid %s name %s\n", name, start, size, partn,
               uuid, label);
        idx++;
    }
}

int partitions_body()
{
    vfsmount *proc = imgdisk_block_online();
    IMAGE_CHECK(proc);
    populate_rootfs();
    wait_for_initramfs();

    struct file *f = filp_open("/disk.img", O_RDONLY, 0);
    IMAGE_CHECK(!IS_ERR(f));
    u64 size = u64(i_size_read(f->f_inode));
    printk(KERN_INFO "image-test: partitions: /disk.img has %llu sectors\n", (unsigned long long)(size / 512));
    IMAGE_CHECK(size >= 512 && size % 512 == 0);
    imgdisk *disks[2] = {};
    static const char *const names[] = {"tdisk", "tdisk0"};
    for (int i = 0; i < 2; i++) {
        disks[i] = disk_from_file(names[i], f, size);
        task_work_run();
        IMAGE_CHECK(disks[i]);
    }
    fput(f);
    task_work_run();

    const char *parts = proc_read(proc, "partitions");
    for (const char *line = parts; *line;) {
        size_t l = strcspn(line, "\n");
        printk(KERN_INFO "image-test: partitions: %.*s\n", int(l), line);
        line += l + (line[l] ? 1 : 0);
    }
    for (imgdisk *d : disks)
        print_partitions(d->disk);
    for (imgdisk *d : disks)
        imgdisk_destroy(d);
    task_work_run();
    IMAGE_CHECK(!*proc_read(proc, "partitions"));
    kern_unmount(proc);
    return 0;
}

} // namespace

IMAGE_TEST(partitions) { return image_run_with_workqueues(partitions_body); }

} // namespace vorel
