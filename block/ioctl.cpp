// Ioctls of block-device files: the generic requests (sizes, read-only state, rescans,
// readahead, block size, partitions, discard, secure erase and zeroing, persistent
// reservations) answered here, every other number passed to the disk driver's own ioctl.
#include <vorel/backing-dev.h>
#include <vorel/blkdev.h>
#include <vorel/blkioctl.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/pagemap.h>
#include <vorel/pr.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// blkdev_ioctl takes the device and the open mode from the file and lets blkdev_common_ioctl try
// the request first; only -ENOIOCTLCMD from there sends the number on to the driver. The argument
// is a bare unsigned long, either a plain value or a caller address, and records cross through
// get_record and put_result, which turn a failed copy into -EFAULT. Discard, secure erase and
// zeroing check the range and write access, then hold the inode and invalidate locks from the
// cache drop until their I/O has ended. Reservation requests go to the driver's pr_ops after a
// shared permission check.
void *uptr(unsigned long arg) { return reinterpret_cast<void *>(arg); }

int put_result(unsigned long arg, const void *value, unsigned long size)
{
    // copy_to_user returns the number of bytes left uncopied, so even a partial copy counts as a
    // failure.
    return copy_to_user(uptr(arg), value, size) ? -EFAULT : 0;
}
// The width each helper writes must match what the caller of that request reserved: 2 bytes for
// put_ushort, 8 for put_u64. A wider helper would write past the caller's variable.
int put_int(unsigned long arg, int v) { return put_result(arg, &v, sizeof(v)); }
int put_uint(unsigned long arg, unsigned v) { return put_result(arg, &v, sizeof(v)); }
int put_ushort(unsigned long arg, u16 v) { return put_result(arg, &v, sizeof(v)); }
int put_long(unsigned long arg, long v) { return put_result(arg, &v, sizeof(v)); }
int put_ulong(unsigned long arg, unsigned long v) { return put_result(arg, &v, sizeof(v)); }
int put_u64(unsigned long arg, u64 v) { return put_result(arg, &v, sizeof(v)); }

// Handlers check and use this kernel copy, so a caller that changes its memory afterwards cannot
// alter a value already checked.
int get_record(void *dst, unsigned long arg, unsigned long size)
{
    return copy_from_user(dst, uptr(arg), size) ? -EFAULT : 0;
}

// ---- Partitions ------------------------------------------------------------------------------

int blkpg_do_ioctl(block_device *bdev, const blkpg_ioctl_arg &a)
{
    // Privilege is tested before the partition record is read, so an unprivileged caller gets
    // -EACCES whatever a.data points to.
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    blkpg_partition p;
    if (get_record(&p, a.data, sizeof(p)))
        return -EFAULT;
    if (bdev_is_partition(bdev))
        return -EINVAL;
    if (p.pno <= 0)
        return -EINVAL;
    gendisk *disk = bdev->bd_disk;
    // Deletion needs only the number and leaves before start and length are looked at.
    if (a.op == BLKPG_DEL_PARTITION)
        return bdev_del_partition(disk, p.pno);
    if (a.op != BLKPG_ADD_PARTITION && a.op != BLKPG_RESIZE_PARTITION)
        return -EINVAL;
    s64 end;
    // Both are signed byte counts. The sum is formed only to detect overflow; end is not used
    // again.
    if (p.start < 0 || p.length <= 0 || __builtin_add_overflow(p.start, p.length, &end))
        return -EINVAL;
    u64 lbs = bdev_logical_block_size(bdev);
    // Whole logical blocks are required: with 4096-byte blocks a start of 6144 is refused
    // (remainder 2048), although it is exactly 12 sectors.
    if (u64(p.start) % lbs || u64(p.length) % lbs)
        return -EINVAL;
    // Bytes become 512-byte sectors: start 1048576 and length 4096 give 2048 and 8.
    u64 start = u64(p.start) >> 9, length = u64(p.length) >> 9;
    u64 capacity = get_capacity(disk);
    // Testing start first keeps capacity - start from wrapping. With capacity 1000 and start 900,
    // a length of 100 fits and 101 is refused.
    if (start >= capacity || length > capacity - start)
        return -EINVAL;
    if (a.op == BLKPG_ADD_PARTITION)
        return bdev_add_partition(disk, p.pno, start, length);
    return bdev_resize_partition(disk, p.pno, start, length);
}

// Two records are read: the outer one here, with the operation and the address of the second, and
// the partition record in blkpg_do_ioctl.
int blkpg_ioctl(block_device *bdev, unsigned long arg)
{
    blkpg_ioctl_arg a;
    if (get_record(&a, arg, sizeof(a)))
        return -EFAULT;
    return blkpg_do_ioctl(bdev, a);
}

// ---- Range requests ----------------------------------------------------------------------------

// Drops the page cache over [start, end] with the device inode's lock and the mapping's
// invalidate lock held (the caller releases both).
int lock_and_truncate(block_device *bdev, blk_mode_t mode, u64 start, u64 end)
{
    inode *inode = BD_INODE(bdev);
    // Lock order is inode first, then mapping; unlock_range releases in reverse. Both stay held
    // even when the truncation fails, so callers must reach unlock_range on either result.
    inode_lock(inode);
    filemap_invalidate_lock(bdev->bd_mapping);
    return truncate_bdev_range(bdev, mode, loff_t(start), loff_t(end));
}

// Call it only once the I/O has finished, or reads could fill the cache with old data while the
// device is still changing.
void unlock_range(block_device *bdev)
{
    filemap_invalidate_unlock(bdev->bd_mapping);
    inode_unlock(BD_INODE(bdev));
}

int blk_ioctl_discard(block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    u64 range[2];
    if (get_record(range, arg, sizeof(range)))
        return -EFAULT;
    u64 start = range[0], len = range[1];
    if (!bdev_max_discard_sectors(bdev))
        return -EOPNOTSUPP;
    // -EBADF means this file was not opened for writing; -EPERM below means the device is
    // read-only now, which BLKROSET can cause after the open.
    if (!(mode & BLK_OPEN_WRITE))
        return -EBADF;
    if (bdev_read_only(bdev))
        return -EPERM;
    u64 lbs = bdev_logical_block_size(bdev), end;
    // An empty range is an error here, while secure erase accepts it as nothing to do.
    if (start % lbs || len % lbs || !len)
        return -EINVAL;
    // end is exclusive and may equal the device size: on a 1 MiB device, start 1044480 with length
    // 4096 ends at 1048576 and passes.
    if (__builtin_add_overflow(start, len, &end) || end > u64(bdev_nr_bytes(bdev)))
        return -EINVAL;

    // lock_and_truncate takes the last byte inclusively, hence end - 1.
    int err = lock_and_truncate(bdev, mode, start, end - 1);
    if (!err) {
        blk_plug plug;
        blk_start_plug(&plug);
        u64 sector = start >> 9, nr_sects = len >> 9;
        bio *prev = nullptr;
        // Each call advances sector and nr_sects past the part its bio covers and returns null
        // when nothing is left. Chaining submits the previous bio, so after the loop only the last
        // one is still unsubmitted.
        while (bio *b = blk_alloc_discard_bio(bdev, &sector, &nr_sects, GFP_KERNEL)) {
            prev = bio_chain_and_submit(prev, b);
            // A large range can need many bios; a killed task builds no more, but the chain made
            // so far is still submitted and waited for.
            if (fatal_signal_pending(current))
                break;
        }
        if (prev) {
            // The last bio completes only after those chained to it, so the locks are held until
            // the whole chain has ended.
            err = submit_bio_wait(prev);
            // A device that turned out not to discard has nothing to report.
            if (err == -EOPNOTSUPP)
                err = 0;
            bio_put(prev);
        }
        blk_finish_plug(&plug);
    }
    unlock_range(bdev);
    return err;
}

// Reads the byte range and checks it in 512-byte units: 0 with start and length set, or the error.
int get_sector_range(block_device *bdev, unsigned long arg, u64 *start, u64 *len, u64 *end)
{
    u64 range[2];
    if (get_record(range, arg, sizeof(range)))
        return -EFAULT;
    *start = range[0];
    *len = range[1];
    // Multiples of 512 have these bits clear: 1536 & 511 is 0, but 1000 & 511 is 488 and is
    // refused. Zero passes.
    if (*start & 511 || *len & 511)
        return -EINVAL;
    // end is exclusive; comparing it with the device size is left to the caller.
    if (__builtin_add_overflow(*start, *len, end))
        return -EINVAL;
    return 0;
}

int blk_ioctl_secure_erase(block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    if (!(mode & BLK_OPEN_WRITE))
        return -EBADF;
    // This limit is separate from the discard limit, so a device may accept BLKDISCARD and still
    // refuse this request.
    if (!bdev_get_queue(bdev)->limits.max_secure_erase_sectors)
        return -EOPNOTSUPP;
    u64 start, len, end;
    int err = get_sector_range(bdev, arg, &start, &len, &end);
    if (err)
        return err;
    if (end > u64(bdev_nr_bytes(bdev)))
        return -EINVAL;
    // A device made read-only after it was opened for writing keeps its data.
    if (bdev_read_only(bdev))
        return -EPERM;
    // Past this point an empty range at offset 0 would make end - 1 wrap to the largest u64.
    if (!len)
        return 0;
    err = lock_and_truncate(bdev, mode, start, end - 1);
    // The cache goes first, since a dirty page left behind could later be written back over the
    // erased range.
    if (!err)
        err = blkdev_issue_secure_erase(bdev, start >> 9, len >> 9, GFP_KERNEL);
    unlock_range(bdev);
    return err;
}

int blk_ioctl_zeroout(block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    if (!(mode & BLK_OPEN_WRITE))
        return -EBADF;
    u64 range[2];
    if (get_record(range, arg, sizeof(range)))
        return -EFAULT;
    u64 start = range[0], len = range[1];
    // end is inclusive here. For len 0 it is start - 1, or the largest u64 when start is 0, so the
    // two range tests below also refuse an empty request.
    u64 end = start + len - 1;
    if (start & 511 || len & 511)
        return -EINVAL;
    if (end >= u64(bdev_nr_bytes(bdev)))
        return -EINVAL;
    // A sum that wrapped lands below start, so it is caught here even when it falls inside the
    // device.
    if (end < start)
        return -EINVAL;
    // A device made read-only after it was opened for writing keeps its data.
    if (bdev_read_only(bdev))
        return -EPERM;
    int err = lock_and_truncate(bdev, mode, start, end);
    // NOUNMAP asks for zeros without giving the blocks back, and KILLABLE lets a fatal signal end
    // a long run.
    if (!err)
        err = blkdev_issue_zeroout(bdev, start >> 9, len >> 9, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP | BLKDEV_ZERO_KILLABLE);
    unlock_range(bdev);
    return err;
}

// ---- Persistent reservations -------------------------------------------------------------------

bool blkdev_pr_allowed(block_device *bdev, blk_mode_t mode, bool want_write)
{
    // A partition would reserve the whole disk.
    if (bdev_is_partition(bdev))
        return false;
    // An administrator passes whatever the open mode; others need write access to change
    // reservations and read access to query them.
    if (capable(CAP_SYS_ADMIN))
        return true;
    return want_write ? (mode & BLK_OPEN_WRITE) : (mode & BLK_OPEN_READ);
}

// The result can be null, so callers test it before looking at a slot.
const pr_ops *pr_ops_of(block_device *bdev) { return bdev->bd_disk->fops->pr_ops; }

// The steps every reservation request takes first: the permission, the driver's slot, the
// record read from the caller.
int pr_prepare(block_device *bdev, blk_mode_t mode, bool want_write, bool has_slot, void *rec, size_t size,
               unsigned long arg)
{
    // Permission is tested before driver support, so a caller without rights gets -EPERM even
    // where has_slot is false.
    if (!blkdev_pr_allowed(bdev, mode, want_write))
        return -EPERM;
    if (!has_slot)
        return -EOPNOTSUPP;
    return get_record(rec, arg, size);
}

int blkdev_pr_register(block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    const pr_ops *ops = pr_ops_of(bdev);
    pr_registration r;
    int ret = pr_prepare(bdev, mode, true, ops && ops->pr_register, &r, sizeof(r), arg);
    if (ret)
        return ret;
    // An unknown flag is refused rather than dropped, so the caller cannot believe it took effect.
    if (r.flags & ~PR_FL_IGNORE_KEY)
        return -EOPNOTSUPP;
    return ops->pr_register(bdev, r.old_key, r.new_key, r.flags);
}

int blkdev_pr_reserve(block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    const pr_ops *ops = pr_ops_of(bdev);
    pr_reservation r;
    int ret = pr_prepare(bdev, mode, true, ops && ops->pr_reserve, &r, sizeof(r), arg);
    if (ret)
        return ret;
    if (r.flags & ~PR_FL_IGNORE_KEY)
        return -EOPNOTSUPP;
    return ops->pr_reserve(bdev, r.key, r.type, r.flags);
}

int blkdev_pr_release(block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    const pr_ops *ops = pr_ops_of(bdev);
    pr_reservation r;
    int ret = pr_prepare(bdev, mode, true, ops && ops->pr_release, &r, sizeof(r), arg);
    if (ret)
        return ret;
    if (r.flags)
        return -EOPNOTSUPP;
    return ops->pr_release(bdev, r.key, r.type);
}

// Serves both preempt requests, which differ only in the abort value passed on to the driver.
int blkdev_pr_preempt(block_device *bdev, blk_mode_t mode, unsigned long arg, bool abort)
{
    const pr_ops *ops = pr_ops_of(bdev);
    pr_preempt p;
    int ret = pr_prepare(bdev, mode, true, ops && ops->pr_preempt, &p, sizeof(p), arg);
    if (ret)
        return ret;
    if (p.flags)
        return -EOPNOTSUPP;
    return ops->pr_preempt(bdev, p.old_key, p.new_key, p.type, abort);
}

int blkdev_pr_clear(block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    const pr_ops *ops = pr_ops_of(bdev);
    pr_clear c;
    int ret = pr_prepare(bdev, mode, true, ops && ops->pr_clear, &c, sizeof(c), arg);
    if (ret)
        return ret;
    if (c.flags)
        return -EOPNOTSUPP;
    return ops->pr_clear(bdev, c.key);
}

int blkdev_pr_read_keys(block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    const pr_ops *ops = pr_ops_of(bdev);
    pr_read_keys rk;
    int err = pr_prepare(bdev, mode, false, ops && ops->pr_read_keys, &rk, sizeof(rk), arg);
    if (err)
        return err;
    // The count comes from the caller and sizes the allocation, so it is bounded before the
    // multiplication.
    if (rk.num_keys > PR_KEYS_MAX)
        return -EINVAL;
    size_t size = sizeof(pr_keys) + size_t(rk.num_keys) * sizeof(u64);
    // Zeroed memory keeps old kernel data from reaching the caller through key slots the driver
    // leaves unfilled.
    auto *info = static_cast<pr_keys *>(kvmalloc(size, GFP_KERNEL | __GFP_ZERO));
    if (!info)
        return -ENOMEM;
    // Going in, num_keys is the room available; coming back, it is the number held. With room for
    // 4 and 6 held, 4 keys are copied and 6 is reported, so the caller can retry with a larger
    // array.
    info->num_keys = rk.num_keys;
    int ret = ops->pr_read_keys(bdev, info);
    if (!ret) {
        // The driver reports how many keys the device holds, which may exceed the room given.
        size_t copy = info->num_keys < rk.num_keys ? info->num_keys : rk.num_keys;
        // A key-array address beyond this system's addresses cannot be written.
        if (rk.keys_ptr > ~0ul ||
            copy_to_user(uptr((unsigned long)rk.keys_ptr), info->keys, copy * sizeof(u64))) {
            ret = -EFAULT;
        } else {
            rk.generation = info->generation;
            rk.num_keys = info->num_keys;
            if (copy_to_user(uptr(arg), &rk, sizeof(rk)))
                ret = -EFAULT;
        }
    }
    kvfree(info);
    return ret;
}

int blkdev_pr_read_reservation(block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    const pr_ops *ops = pr_ops_of(bdev);
    if (!blkdev_pr_allowed(bdev, mode, false))
        return -EPERM;
    if (!ops || !ops->pr_read_reservation)
        return -EOPNOTSUPP;
    // This request only writes to the caller's address, so pr_prepare, which reads a record from
    // it, is not used.
    pr_held_reservation held = {};
    int ret = ops->pr_read_reservation(bdev, &held);
    if (ret)
        return ret;
    pr_read_reservation out = {held.key, held.generation, held.type};
    return put_result(arg, &out, sizeof(out));
}

// ---- The table ----------------------------------------------------------------------------------

int blkdev_getgeo(block_device *bdev, unsigned long arg)
{
    gendisk *disk = bdev->bd_disk;
    if (!arg)
        return -EINVAL;
    if (!disk->fops->getgeo)
        return -ENOTTY;
    // Zeroed so that fields the driver leaves alone do not expose stack contents. start is filled
    // here because getgeo receives the disk and cannot tell which partition was asked about.
    hd_geometry geo = {};
    geo.start = u32(bdev->bd_start_sect);
    int ret = disk->fops->getgeo(disk, &geo);
    if (ret)
        return ret;
    return put_result(arg, &geo, sizeof(geo));
}

int blkdev_roset(block_device *bdev, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    int n;
    if (get_record(&n, arg, sizeof(n)))
        return -EFAULT;
    // The driver may refuse, so it is asked before the flag changes and the two stay in agreement.
    if (bdev->bd_disk->fops->set_read_only) {
        int ret = bdev->bd_disk->fops->set_read_only(bdev, n != 0);
        if (ret)
            return ret;
    }
    if (n)
        bdev_set_flag(bdev, BD_READ_ONLY);
    else
        bdev_clear_flag(bdev, BD_READ_ONLY);
    return 0;
}

int blkdev_flushbuf(block_device *bdev)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    // The lock keeps the holder's operations from changing between the test and the call; both
    // branches end with it released.
    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder_ops && bdev->bd_holder_ops->sync) {
        // The holder's sync releases the lock.
        bdev->bd_holder_ops->sync(bdev);
    } else {
        mutex_unlock(&bdev->bd_holder_lock);
        sync_blockdev(bdev);
    }
    // Invalidation drops only clean pages, so it has to follow the sync.
    invalidate_bdev(bdev);
    return 0;
}

int blkdev_bszset(struct file *file, block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!arg)
        return -EINVAL;
    int n;
    if (get_record(&n, arg, sizeof(n)))
        return -EFAULT;
    if (mode & BLK_OPEN_EXCL)
        return set_blocksize(file, n);
    // Others change it through a short exclusive open of their own.
    static const char bszset_holder = 0;
    struct file *excl =
        bdev_file_open_by_dev(bdev->bd_dev, mode | BLK_OPEN_EXCL, const_cast<char *>(&bszset_holder), nullptr);
    // Whatever made the exclusive open fail, the caller sees -EBUSY.
    if (IS_ERR(excl))
        return -EBUSY;
    int ret = set_blocksize(excl, n);
    // Released whether or not the size was accepted, or the device would stay claimed.
    bdev_fput(excl);
    return ret;
}

// The requests answered the same for every open mode; -ENOIOCTLCMD for the rest.
int blkdev_common_ioctl(struct file *file, block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg)
{
    const queue_limits &lim = bdev_get_queue(bdev)->limits;
    switch (cmd) {
    case BLKFLSBUF:
        return blkdev_flushbuf(bdev);
    case BLKROSET:
        return blkdev_roset(bdev, arg);
    case BLKDISCARD:
        return blk_ioctl_discard(bdev, mode, arg);
    case BLKSECDISCARD:
        return blk_ioctl_secure_erase(bdev, mode, arg);
    case BLKZEROOUT:
        return blk_ioctl_zeroout(bdev, mode, arg);
    case BLKGETDISKSEQ:
        return put_u64(arg, bdev->bd_disk->diskseq);
    case BLKGETZONESZ:
    case BLKGETNRZONES:
        // Zone queries succeed with 0, unlike the zone operations further down, which fail.
        return put_uint(arg, 0);
    case BLKROGET:
        return put_int(arg, bdev_read_only(bdev) ? 1 : 0);
    case BLKSSZGET:
        return put_int(arg, int(bdev_logical_block_size(bdev)));
    case BLKPBSZGET:
        return put_uint(arg, lim.physical_block_size);
    case BLKIOMIN:
        return put_uint(arg, lim.io_min);
    case BLKIOOPT:
        return put_uint(arg, lim.io_opt);
    case BLKALIGNOFF:
        return put_int(arg, bdev_alignment_offset(bdev));
    case BLKDISCARDZEROES:
        return put_uint(arg, 0);
    case BLKSECTGET: {
        // The result is 16 bits wide: 131072 sectors are reported as 65535, where a plain cast
        // would give 0.
        u32 max = lim.max_sectors;
        return put_ushort(arg, u16(max > 0xffff ? 0xffff : max));
    }
    case BLKROTATIONAL:
        return put_ushort(arg, (lim.features & BLK_FEAT_ROTATIONAL) ? 1 : 0);
    case BLKRASET:
    case BLKFRASET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        // arg is the value itself, in 512-byte sectors. With 4096-byte pages, 256 becomes 32 pages
        // and 7 rounds down to 0. The setting is the disk's, shared by its partitions.
        bdev->bd_disk->bdi->ra_pages = arg / (PAGE_SIZE / 512);
        return 0;
    case BLKRRPART:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (bdev_is_partition(bdev))
            return -EINVAL;
        return disk_scan_partitions(bdev->bd_disk, mode | BLK_OPEN_STRICT_SCAN);
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACETEARDOWN:
    case BLKTRACESETUP:
    case BLKTRACESETUP2:
    case BLKREPORTZONE:
    case BLKRESETZONE:
    case BLKOPENZONE:
    case BLKCLOSEZONE:
    case BLKFINISHZONE:
    case BLKREPORTZONEV2:
    case BLKCRYPTOIMPORTKEY:
    case BLKCRYPTOGENERATEKEY:
    case BLKCRYPTOPREPAREKEY:
        // No block trace, zoned devices or inline-encryption keys exist here.
        return -ENOTTY;
    case IOC_PR_REGISTER:
        return blkdev_pr_register(bdev, mode, arg);
    case IOC_PR_RESERVE:
        return blkdev_pr_reserve(bdev, mode, arg);
    case IOC_PR_RELEASE:
        return blkdev_pr_release(bdev, mode, arg);
    case IOC_PR_PREEMPT:
        return blkdev_pr_preempt(bdev, mode, arg, false);
    case IOC_PR_PREEMPT_ABORT:
        return blkdev_pr_preempt(bdev, mode, arg, true);
    case IOC_PR_CLEAR:
        return blkdev_pr_clear(bdev, mode, arg);
    case IOC_PR_READ_KEYS:
        return blkdev_pr_read_keys(bdev, mode, arg);
    case IOC_PR_READ_RESERVATION:
        return blkdev_pr_read_reservation(bdev, mode, arg);
    case HDIO_GETGEO:
        return blkdev_getgeo(bdev, arg);
    case BLKRAGET:
    case BLKFRAGET:
        if (!arg)
            return -EINVAL;
        // Converts pages back to sectors, so with 4096-byte pages a readahead set as 260 reads
        // back as 256.
        return put_long(arg, long(bdev->bd_disk->bdi->ra_pages * (PAGE_SIZE / 512)));
    case BLKGETSIZE: {
        u64 sectors = bdev_nr_sectors(bdev);
        // From 4294967296 sectors (2 TiB) upwards the request fails instead of returning a
        // shortened count; BLKGETSIZE64 serves such devices.
        if (sectors > 0xffffffffull)
            return -EFBIG;
        return put_ulong(arg, (unsigned long)sectors);
    }
    case BLKBSZGET:
        return put_int(arg, int(block_size(bdev)));
    case BLKBSZSET:
        return blkdev_bszset(file, bdev, mode, arg);
    case BLKGETSIZE64:
        return put_u64(arg, u64(bdev_nr_bytes(bdev)));
    case BLKPG:
        return blkpg_ioctl(bdev, arg);
    default:
        return -ENOIOCTLCMD;
    }
}

} // namespace

long blkdev_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    block_device *bdev = file_bdev(file);
    blk_mode_t mode = file_to_blk_mode(file);
    int ret = blkdev_common_ioctl(file, bdev, mode, cmd, arg);
    // Any other result is final, including the -ENOTTY of the listed unsupported requests, so a
    // driver cannot take those numbers over.
    if (ret != -ENOIOCTLCMD)
        return ret;
    const block_device_operations *fops = bdev->bd_disk->fops;
    if (!fops->ioctl)
        return -ENOTTY;
    return fops->ioctl(bdev, mode, cmd, arg);
}

} // namespace vorel
