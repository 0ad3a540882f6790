// Disks on the console: the test image's memory disk (imgdisk.h), registered twice with 9000
// sectors: once under a major from __register_blkdev(0, ...) and once with an extended number.
// Both show in /proc/partitions, /proc/diskstats (a read is counted) and /sys/block; del_gendisk removes
// them.  Each step prints one line for the system test.
#include "image_test.h"
#include "imgdisk.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include <vorel/backing-dev.h>
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/kstrtox.h>
#include <vorel/kobject.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task_work.h>

#include "fs/proc/internal.h"

namespace vorel {

namespace {

// Drives two disks through their whole life in one sequence: registration, one write and one read,
// comparison of the proc and sysfs text with fixed expected values, then removal and a second
// look. The two helpers work on proc text, one echoing it to the console and the other reducing a
// diskstats line to a count and its first number. The steps depend on their order: the first disk
// needs the major obtained just before it, and the read count is the difference between snapshots
// taken before and after the transfer.
constexpr u64 IMGDISK_SECTORS = 9000;

// Prints each line of the text with the label.
void print_lines(const char *label, const char *text)
{
    char line[160];
    while (*text) {
        size_t len = strcspn(text, "\n");
        // A line over 159 characters is cut on the console, but text still advances by the full
        // len, so its tail is dropped and not printed as a line of its own.
        size_t n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
        memcpy(line, text, n);
        line[n] = 0;
        printk(KERN_INFO "image-test: disks: %s: %s\n", label, line);
        // Steps over the newline only if there is one; a last line without it leaves text on the
        // terminator and ends the loop.
        text += len + (text[len] ? 1 : 0);
    }
}

// The count of numbers after the device name on the diskstats line of name, and the first.
int diskstats_numbers(const char *text, const char *name, unsigned long *first)
{
    // This is a plain substring search, so callers put a space before the name. A longer name such
    // as imgdisk10 would leave p on the '0' after imgdisk1, and the result is -1.
    const char *line = strstr(text, name);
    if (!line)
        return -1;
    const char *p = line + strlen(name);
    int count = 0;
    while (*p == ' ') {
        p++;
        char *end;
        unsigned long v = simple_strtoul(p, &end, 10);
        // No digits were consumed, so the number list ends here.
        if (end == p)
            break;
        if (!count)
            *first = v;
        count++;
        p = end;
    }
    // Only a list that runs up to the newline counts; other text after the numbers gives -1,
    // though first may already be set.
    return *p == '\n' ? count : -1;
}

int disks_body()
{
    IMAGE_CHECK(image_in_initcalls(4, genhd_device_init) && image_in_initcalls(6, proc_genhd_init));
    vfsmount *proc = imgdisk_block_online();
    IMAGE_CHECK(proc);

    int major = __register_blkdev(0, "imgdisk", nullptr);
    printk(KERN_INFO "image-test: disks: dynamic major %d\n", major);
    // The device numbers, the partitions text and the unregister call below all use 254 literally.
    IMAGE_CHECK(major == 254);
    // This disk brings its own major and one minor, giving 254:0; the next passes zero for both
    // and is numbered from the extended major, 259:0.
    imgdisk *fixed = imgdisk_create("imgdisk0", major, 1, IMGDISK_SECTORS);
    imgdisk *ext = imgdisk_create("imgdisk1", 0, 0, IMGDISK_SECTORS);
    IMAGE_CHECK(fixed && ext);
    task_work_run();
    printk(KERN_INFO "image-test: disks: imgdisk0 is %u:%u, imgdisk1 is %u:%u\n", MAJOR(disk_devt(fixed->disk)),
           MINOR(disk_devt(fixed->disk)), MAJOR(disk_devt(ext->disk)), MINOR(disk_devt(ext->disk)));
    IMAGE_CHECK(disk_devt(fixed->disk) == MKDEV(254, 0) && disk_devt(ext->disk) == MKDEV(259, 0));

    const char *parts = proc_read(proc, "partitions");
    print_lines("partitions", parts);
    IMAGE_CHECK(!strncmp(parts, "major minor  #blocks  name\n\n", 28));
    // The size is in blocks of 1024 bytes: 9000 sectors * 512 / 1024 = 4500.
    IMAGE_CHECK(strstr(parts, " 254        0       4500 imgdisk0\n"));
    IMAGE_CHECK(strstr(parts, " 259        0       4500 imgdisk1\n"));

    // A write and a read back through the extended disk; the read is counted (beside the reads
    // of the registration's partition scan).
    unsigned long reads_before = 0, fixed_reads_before = 0;
    diskstats_numbers(proc_read(proc, "diskstats"), " imgdisk1", &reads_before);
    diskstats_numbers(proc_read(proc, "diskstats"), " imgdisk0", &fixed_reads_before);
    struct file *f = bdev_file_open_by_dev(disk_devt(ext->disk), BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
    IMAGE_CHECK(!IS_ERR(f));
    page *pg = alloc_page(GFP_KERNEL);
    IMAGE_CHECK(pg);
    memset(page_address(pg), 0x5a, PAGE_SIZE);
    bio *b = bio_alloc(file_bdev(f), 1, REQ_OP_WRITE, GFP_KERNEL);
    // Sector 16 is byte 8192; the 4096 bytes cover sectors 16 to 23.
    b->iter.sector = 16;
    bio_add_page(b, pg, 4096, 0);
    IMAGE_CHECK(submit_bio_wait(b) == 0);
    bio_put(b);
    // Clears the pattern, so that finding 0x5a afterwards shows the read filled the page.
    memset(page_address(pg), 0, PAGE_SIZE);
    b = bio_alloc(file_bdev(f), 1, REQ_OP_READ, GFP_KERNEL);
    b->iter.sector = 16;
    bio_add_page(b, pg, 4096, 0);
    IMAGE_CHECK(submit_bio_wait(b) == 0);
    bio_put(b);
    // Samples the first and last byte, and keeps the result so the page and file are released
    // before it is checked.
    bool same = static_cast<u8 *>(page_address(pg))[0] == 0x5a && static_cast<u8 *>(page_address(pg))[4095] == 0x5a;
    __free_page(pg);
    bdev_fput(f);
    task_work_run();
    IMAGE_CHECK(same);

    const char *stats = proc_read(proc, "diskstats");
    print_lines("diskstats", stats);
    unsigned long reads = 0, fixed_reads = ~0ul;
    int count = diskstats_numbers(stats, " imgdisk1", &reads);
    int fixed_count = diskstats_numbers(stats, " imgdisk0", &fixed_reads);
    reads -= reads_before;
    fixed_reads -= fixed_reads_before;
    printk(KERN_INFO "image-test: disks: diskstats has %d and %d numbers; imgdisk1 reads %lu, imgdisk0 reads %lu\n",
           fixed_count, count, reads, fixed_reads);
    // The write is counted in a different field, so two transfers raise the first number by just
    // one. The reads of imgdisk0 are printed but not checked.
    IMAGE_CHECK(count == 17 && fixed_count == 17 && reads == 1);

    static const char *const names[] = {"imgdisk0", "imgdisk1"};
    for (const char *name : names) {
        printk(KERN_INFO "image-test: disks: /sys/block/%s: size %s", name, blockdev_attr(name, "size"));
        printk(KERN_CONT ", range %s", blockdev_attr(name, "range"));
        printk(KERN_CONT ", ext_range %s", blockdev_attr(name, "ext_range"));
        printk(KERN_CONT ", ro %s", blockdev_attr(name, "ro"));
        printk(KERN_CONT ", removable %s", blockdev_attr(name, "removable"));
        printk(KERN_CONT ", diskseq %s\n", blockdev_attr(name, "diskseq"));
        IMAGE_CHECK(!strcmp(blockdev_attr(name, "size"), "9000") && !strcmp(blockdev_attr(name, "ro"), "0"));
        IMAGE_CHECK(!strcmp(blockdev_attr(name, "ext_range"), "256") && !strcmp(blockdev_attr(name, "removable"), "0"));
    }
    // The range follows the minors given at creation, 1 and 0, while ext_range is 256 for both.
    IMAGE_CHECK(!strcmp(blockdev_attr("imgdisk0", "range"), "1") && !strcmp(blockdev_attr("imgdisk1", "range"), "0"));
    IMAGE_CHECK(present("/class/block/imgdisk0") && !strcmp(link_target("/block/imgdisk1"), "imgdisk1"));

    imgdisk_destroy(fixed);
    imgdisk_destroy(ext);
    unregister_blkdev(254, "imgdisk");
    parts = proc_read(proc, "partitions");
    printk(KERN_INFO "image-test: disks: removed: /sys/block/imgdisk0 %s, /proc/partitions %s\n",
           present("/block/imgdisk0") ? "present" : "gone", *parts ? "not empty" : "empty");
    // With no disks left even the header line is absent, so the text must be entirely empty.
    IMAGE_CHECK(!present("/block/imgdisk0") && !present("/block/imgdisk1") && !*parts);
    IMAGE_CHECK(!*proc_read(proc, "diskstats"));
    // Unmounted last, because the removal checks still read through this mount.
    kern_unmount(proc);
    return 0;
}

} // namespace

IMAGE_TEST(disks) { return image_run_with_workqueues(disks_body); }

} // namespace vorel
