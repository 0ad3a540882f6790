// Block devices as file systems and the memory report use them: the device behind a path, an
// open of a device by number for a holder and its release, the block size of a super block on
// a device, device syncs, and the pages cached for all block devices.  No block device is
// registered in this build: no path names one, no number opens, and none holds cached pages;
// the hosted build's test points (asm/test_points.h) stand for devices in tests.
#include <asm/page.h>
#include <asm/test_points.h>
#include <vorel/blkdev.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/vmstat.h>

namespace vorel {

long nr_blockdev_pages() { return 0; }

int lookup_bdev(const char *pathname, u32 *dev)
{
    if (!pathname || !*pathname)
        return -EINVAL;
    int ret;
    if (arch_lookup_bdev(pathname, dev, &ret))
        return ret;
    // No mounted tree holds a device node.
    return -ENOENT;
}

struct file *bdev_file_open_by_dev(u32 dev, blk_mode_t mode, void *holder, const blk_holder_ops *hops)
{
    if ((mode & BLK_OPEN_RESTRICT_WRITES) && !holder)
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    if (IS_ERR(holder)) {
        WARN_ON_ONCE(1);
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    }
    struct file *f;
    if (arch_bdev_open(dev, mode, holder, hops, &f))
        return f;
    return static_cast<struct file *>(ERR_PTR(-ENXIO));
}

// Only files that an open gave out reach here.
void bdev_fput(struct file *bdev_file) { arch_bdev_release(bdev_file); }

int bdev_thaw(block_device *bdev)
{
    int error = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    // Freezes of other callers may remain: only the last thaw reaches the holder.
    if (atomic_read(&bdev->bd_fsfreeze_count) <= 0) {
        error = -EINVAL;
    } else if (atomic_dec_return(&bdev->bd_fsfreeze_count) == 0) {
        mutex_lock(&bdev->bd_holder_lock);
        if (bdev->bd_holder_ops && bdev->bd_holder_ops->thaw) {
            // The holder's callback releases the holder lock.
            error = bdev->bd_holder_ops->thaw(bdev);
        } else {
            mutex_unlock(&bdev->bd_holder_lock);
        }
        if (error)
            atomic_inc(&bdev->bd_fsfreeze_count);
    }
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

void invalidate_bdev(block_device *bdev) { invalidate_mapping_pages(bdev->bd_mapping, 0, pgoff_t(-1)); }

// Writing a device's cache starts from its dirty pages: the device caches of this build never
// hold any.
int sync_blockdev_nowait(block_device *) { return 0; }

int sync_blockdev(block_device *bdev) { return bdev ? filemap_check_errors(bdev->bd_mapping) : 0; }

// No block device is registered, so there is no device cache to walk.
void sync_bdevs(bool) {}

static unsigned blksize_bits(unsigned size)
{
    unsigned bits = 9;
    while ((1u << bits) < size)
        bits++;
    return bits;
}

// The device's block size changes only for its exclusive holder, to a power of two between 512
// and the page size and not below the logical block size; its cached pages go first.
static int set_blocksize(block_device *bdev, struct file *bdev_file, int size)
{
    if (size < 512 || size > int(PAGE_SIZE) || (size & (size - 1)) || unsigned(size) < bdev_logical_block_size(bdev))
        return -EINVAL;
    if (!bdev_file->private_data)
        return -EINVAL;
    inode *inode = bdev->bd_mapping->host;
    if (inode->i_blkbits != blksize_bits(unsigned(size))) {
        inode_lock(inode);
        down_write(&bdev->bd_mapping->invalidate_lock);
        sync_blockdev(bdev);
        truncate_inode_pages(bdev->bd_mapping, 0);
        inode->i_blkbits = u8(blksize_bits(unsigned(size)));
        up_write(&bdev->bd_mapping->invalidate_lock);
        inode_unlock(inode);
    }
    return 0;
}

int sb_set_blocksize(super_block *sb, int size)
{
    if (size > int(PAGE_SIZE)) {
        pr_warn_ratelimited("%s: block size(%d) > page size(%lu) %s\n", sb->s_type->name, size, (unsigned long)PAGE_SIZE,
                            (sb->s_type->fs_flags & FS_LBS) ? "is only supported with CONFIG_TRANSPARENT_HUGEPAGE"
                                                            : "not supported by filesystem");
        return 0;
    }
    if (set_blocksize(sb->s_bdev, sb->s_bdev_file, size))
        return 0;
    sb->s_blocksize = unsigned(size);
    sb->s_blocksize_bits = u8(blksize_bits(unsigned(size)));
    return size;
}

// No block device is registered by number in this build (opens reach devices only through the
// test points), so a device node names no device and keeps the attributes of the node itself.
void bdev_statx(const path *, stat_attrs *, u32) {}

} // namespace vorel
