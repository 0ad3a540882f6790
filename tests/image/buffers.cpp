// Buffer heads and the block-device page cache on the console: on the test image's memory disk
// (block size 1024), a block written through bdev_getblk, mark_buffer_dirty and
// sync_dirty_buffer lands at its byte offset in the disk's memory and, after the device cache
// is written back and dropped, reads back by __bread; a write through the page cache of the disk's inode (its
// write_begin and write_end) reaches the disk with sync_blockdev.  Each step prints one line.
#include "image_test.h"
#include "imgdisk.h"
#include "wq_online.h"

#include <vorel/backing-dev.h>
#include <vorel/bio.h>
#include <vorel/buffer_head.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/kobject.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/string.h>
#include <vorel/task_work.h>

namespace vorel {

namespace {

int buffers_holder;

// Whether len bytes of the disk's memory at pos all hold byte.
bool disk_holds(imgdisk *d, u64 pos, size_t len, u8 byte)
{
    for (size_t i = 0; i < len; i++, pos++) {
        page *pg = d->pages[pos / PAGE_SIZE];
        u8 v = pg ? static_cast<u8 *>(page_address(pg))[pos % PAGE_SIZE] : 0;
        if (v != byte)
            return false;
    }
    return true;
}

bool all_bytes(const char *p, size_t len, u8 byte)
{
    for (size_t i = 0; i < len; i++)
        if (u8(p[i]) != byte)
            return false;
    return true;
}

int buffers_body()
{
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(bdi_class_init() == 0);
    IMAGE_CHECK(default_bdi_init() == 0);
    IMAGE_CHECK(init_bio() == 0);
    IMAGE_CHECK(genhd_device_init() == 0);
    if (!max_buffer_heads)
        buffer_init();
    imgdisk *d = imgdisk_create("imgdisk0", 0, 0, 9000);
    IMAGE_CHECK(d);
    task_work_run();
    struct file *f = bdev_file_open_by_dev(disk_devt(d->disk), BLK_OPEN_READ | BLK_OPEN_WRITE, &buffers_holder,
                                           nullptr);
    IMAGE_CHECK(!IS_ERR(f));
    block_device *bdev = file_bdev(f);
    IMAGE_CHECK(set_blocksize(f, 1024) == 0);
    IMAGE_CHECK(bdev->bd_mapping->aops == &def_blk_aops);

    buffer_head *bh = bdev_getblk(bdev, 7, 1024, GFP_KERNEL);
    IMAGE_CHECK(bh && buffer_mapped(bh) && bh->b_blocknr == 7);
    memset(bh->b_data, 0xa5, 1024);
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    int err = sync_dirty_buffer(bh);
    brelse(bh);
    bool landed = disk_holds(d, 7 * 1024, 1024, 0xa5) && disk_holds(d, 6 * 1024, 1024, 0) &&
                  disk_holds(d, 8 * 1024, 1024, 0);
    printk(KERN_INFO "image-test: buffers: block 7 synced (%d), at byte 7168 of the disk: %s\n", err,
           landed ? "yes" : "no");
    IMAGE_CHECK(err == 0 && landed);

    // The device cache dropped (its folio still counts as dirty until written back), the block
    // comes back from the disk.
    IMAGE_CHECK(sync_blockdev(bdev) == 0);
    invalidate_bdev(bdev);
    IMAGE_CHECK(!filemap_range_has_page(bdev->bd_mapping, 0, 8191));
    bh = __bread(bdev, 7, 1024);
    bool back = bh && buffer_uptodate(bh) && all_bytes(bh->b_data, 1024, 0xa5);
    printk(KERN_INFO "image-test: buffers: __bread of block 7 after the cache was dropped: %s\n",
           back ? "same bytes" : "different");
    brelse(bh);
    IMAGE_CHECK(back);

    // The page cache of the disk's inode.
    address_space *mapping = bdev->bd_mapping;
    folio *fo = nullptr;
    void *fsdata = nullptr;
    loff_t pos = 5 * 4096 + 100;
    IMAGE_CHECK(mapping->aops->write_begin(nullptr, mapping, pos, 50, &fo, &fsdata) == 0);
    memset(static_cast<char *>(page_address(&fo->p)) + 100, 0x3c, 50);
    int copied = mapping->aops->write_end(nullptr, mapping, pos, 50, 50, fo, fsdata);
    err = sync_blockdev(bdev);
    bool on_disk = disk_holds(d, u64(pos), 50, 0x3c) && disk_holds(d, u64(pos) - 100, 100, 0) &&
                   disk_holds(d, u64(pos) + 50, 4096 - 150, 0);
    printk(KERN_INFO "image-test: buffers: 50 bytes at %lld through write_begin and write_end (%d), sync_blockdev "
                     "(%d): %s\n",
           (long long)pos, copied, err, on_disk ? "on the disk" : "missing");
    IMAGE_CHECK(copied == 50 && err == 0 && on_disk);

    bdev_fput(f);
    task_work_run();
    flush_delayed_fput();
    imgdisk_destroy(d);
    return 0;
}

} // namespace

IMAGE_TEST(buffers) { return image_run_with_workqueues(buffers_body); }

} // namespace vorel
