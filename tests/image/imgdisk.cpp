// The test image's memory disk (imgdisk.h).
#include "imgdisk.h"
#include "sysfs_path.h"

#include <vorel/backing-dev.h>
#include <vorel/device.h>
#include <vorel/kobject.h>

#include <vorel/bio.h>
#include <vorel/buffer_head.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "fs/proc/internal.h"

namespace vorel {

namespace {

// Copies one segment between memory and the disk's pages; false when a page could not be had.
bool imgdisk_copy(imgdisk *d, u64 pos, char *mem, u32 len, bool to_disk)
{
    // A failed page allocation only clears this flag: the loop goes on, so the parts after the
    // failed page are still copied and a false result can mean a partly done write.
    bool ok = true;
    while (len) {
        // Each pass stops at a page boundary. With pos 5000 and len 4000, the first pass has idx
        // 1, in 904 and n 3192, the second idx 2, in 0 and n 808. The index is used unchecked, so
        // the range must lie within the disk.
        u32 idx = u32(pos / PAGE_SIZE), in = u32(pos % PAGE_SIZE);
        u32 n = PAGE_SIZE - in < len ? PAGE_SIZE - in : len;
        if (to_disk) {
            // GFP_NOIO keeps the allocation from starting I/O to reclaim memory while a bio is
            // being served. The page is zeroed because a write may cover only part of it and the
            // rest must still read as zeros.
            if (!d->pages[idx])
                d->pages[idx] = alloc_page(GFP_NOIO | __GFP_ZERO);
            if (d->pages[idx])
                memcpy(static_cast<char *>(page_address(d->pages[idx])) + in, mem, n);
            else
                ok = false;
        } else if (d->pages[idx]) {
            memcpy(mem, static_cast<char *>(page_address(d->pages[idx])) + in, n);
        } else {
            // Reading a page never written gives zeros without allocating it.
            memset(mem, 0, n);
        }
        pos += n;
        mem += n;
        len -= n;
    }
    return ok;
}

void imgdisk_submit_bio(bio *b)
{
    auto *d = static_cast<imgdisk *>(b->bdev->bd_disk->private_data);
    unsigned long start = bio_start_io_acct(b);
    // The bio's sector counts from the start of its partition. Sector 8 of a partition starting at
    // 2048 is disk sector 2056, byte 1052672.
    u64 pos = (b->iter.sector + b->bdev->bd_start_sect) << 9;
    bool to_disk = op_is_write(bio_op(b));
    if (bio_op(b) == REQ_OP_WRITE_ZEROES) {
        static const char zeros[512] = {};
        for (u32 done = 0; done < b->iter.size; done += 512)
            if (!imgdisk_copy(d, pos + done, const_cast<char *>(zeros), 512, true))
                b->status = BLK_STS_RESOURCE;
    } else if (bio_has_data(b)) {
        // A copy is advanced, so the bio's own iterator stays as submitted.
        bvec_iter it = b->iter;
        while (it.size) {
            biovec v = bvec_iter_bvec(b->io_vec, it);
            if (!imgdisk_copy(d, pos, static_cast<char *>(page_address(v.bv_page)) + v.bv_offset, v.bv_len, to_disk))
                b->status = BLK_STS_RESOURCE;
            pos += v.bv_len;
            bio_advance_iter_single(b, &it, v.bv_len);
        }
    }
    // Accounting is closed first because the bio may be freed by its completion.
    bio_end_io_acct(b, start);
    bio_endio(b);
}

const block_device_operations imgdisk_fops = {
    .submit_bio = imgdisk_submit_bio,
};

// Frees the pages and the record but not the gendisk, which the callers put beforehand.
void imgdisk_free(imgdisk *d)
{
    for (unsigned i = 0; i < d->nr_pages; i++)
        if (d->pages[i])
            __free_page(d->pages[i]);
    kfree(d->pages);
    kfree(d);
}

} // namespace

imgdisk *imgdisk_alloc(const char *name, int major, int minors, u64 sectors)
{
    auto *d = static_cast<imgdisk *>(kzalloc(sizeof(imgdisk), GFP_KERNEL));
    if (!d)
        return nullptr;
    // Rounds up to whole pages: 9 sectors are 4608 bytes and need 2 pages.
    d->nr_pages = unsigned((sectors * 512 + PAGE_SIZE - 1) / PAGE_SIZE);
    d->pages = static_cast<page **>(kcalloc(d->nr_pages, sizeof(page *), GFP_KERNEL));
    queue_limits lim = {};
    lim.logical_block_size = 512;
    // Zeroing without data, unmapping allowed (the pages simply read as zeros).
    lim.max_write_zeroes_sectors = 0xffff;
    lim.max_hw_wzeroes_unmap_sectors = 0xffff;
    // A failed page table becomes an error pointer too, so one branch undoes both failures; kfree
    // accepts the null table.
    gendisk *disk = d->pages ? blk_alloc_disk(&lim, -1) : ERR_PTR<gendisk>(-ENOMEM);
    if (IS_ERR(disk)) {
        kfree(d->pages);
        kfree(d);
        return nullptr;
    }
    strscpy(disk->disk_name, name, sizeof(disk->disk_name));
    disk->major = major;
    disk->minors = minors;
    disk->fops = &imgdisk_fops;
    disk->private_data = d;
    // The capacity has to be set before add_disk, whose partition scan reads the disk.
    set_capacity(disk, sectors);
    d->disk = disk;
    return d;
}

bool imgdisk_write(imgdisk *d, u64 pos, const void *data, size_t len)
{
    // The const is cast away only to fit the shared helper, which just reads from mem when writing
    // to the disk.
    return imgdisk_copy(d, pos, static_cast<char *>(const_cast<void *>(data)), u32(len), true);
}

int imgdisk_add(imgdisk *d)
{
    int err = add_disk(d->disk);
    if (err) {
        put_disk(d->disk);
        imgdisk_free(d);
    }
    return err;
}

imgdisk *imgdisk_create(const char *name, int major, int minors, u64 sectors)
{
    imgdisk *d = imgdisk_alloc(name, major, minors, sectors);
    // When imgdisk_add fails it has already freed d, so nothing is left to release here.
    return d && !imgdisk_add(d) ? d : nullptr;
}

void imgdisk_destroy(imgdisk *d)
{
    // The disk is unregistered first, so that no new I/O can reach the pages freed last.
    del_gendisk(d->disk);
    put_disk(d->disk);
    imgdisk_free(d);
}

vfsmount *imgdisk_block_online()
{
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    if (bdi_class_init() || default_bdi_init() || init_bio() || genhd_device_init() || proc_genhd_init())
        return nullptr;
    // The partition scan reads through the disk's page cache, whose folios carry buffer heads.
    if (!max_buffer_heads)
        buffer_init();
    // The bio set of block-device files' direct I/O.
    static bool blkdev_files_online;
    if (!blkdev_files_online) {
        if (blkdev_init())
            return nullptr;
        // Set only after success, so a later call tries blkdev_init again if it failed.
        blkdev_files_online = true;
    }
    vfsmount *proc = kern_mount(&proc_fs_type);
    return IS_ERR(proc) ? nullptr : proc;
}

const char *blockdev_attr(const char *dev, const char *name)
{
    // The next call overwrites buf, so a result must be used or copied before another attribute is
    // read.
    static char buf[128], path[96];
    strscpy(path, "/class/block/");
    strlcat(path, dev, sizeof(path));
    strlcat(path, "/", sizeof(path));
    strlcat(path, name, sizeof(path));
    if (read_path(path, buf, sizeof(buf)) < 0)
        return "(error)";
    // Without a newline strcspn gives the string's length, and the store just rewrites the
    // terminator.
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

const char *proc_read(vfsmount *mnt, const char *name)
{
    static char proc_buf[1024];
    path root = {mnt, mnt->mnt_root};
    struct file *f = file_open_root(&root, name, O_RDONLY, 0);
    if (IS_ERR(f))
        return "(error)";
    loff_t pos = 0;
    ssize_t total = 0;
    for (;;) {
        // One byte is held back for the terminator. Once 1023 bytes are in, the requested size is
        // 0, the read returns 0 and the loop ends. A read error also ends it, keeping the text so
        // far.
        ssize_t n = kernel_read(f, proc_buf + total, sizeof(proc_buf) - 1 - size_t(total), &pos);
        if (n <= 0)
            break;
        total += n;
    }
    fput_close_sync(f);
    proc_buf[total] = 0;
    return proc_buf;
}

} // namespace vorel
