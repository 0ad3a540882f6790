// Ioctls of block-device files: the generic requests answered here, the rest passed to the
// disk driver's own ioctl.
#include <vorel/blkdev.h>
#include <vorel/fs.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

constexpr unsigned BLKSSZGET = 0x20001268;
constexpr unsigned BLKGETSIZE64 = 0x40041272;

int put_result(unsigned long arg, const void *value, unsigned long size)
{
    return copy_to_user(reinterpret_cast<void *>(arg), value, size) ? -EFAULT : 0;
}

int blkdev_common_ioctl(block_device *bdev, unsigned cmd, unsigned long arg)
{
    switch (cmd) {
    case BLKSSZGET: {
        int size = int(bdev_logical_block_size(bdev));
        return put_result(arg, &size, sizeof(size));
    }
    case BLKGETSIZE64: {
        u64 bytes = u64(bdev_nr_bytes(bdev));
        return put_result(arg, &bytes, sizeof(bytes));
    }
    default:
        return -ENOIOCTLCMD;
    }
}

} // namespace

long blkdev_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    block_device *bdev = file_bdev(file);
    blk_mode_t mode = file_to_blk_mode(file);
    int ret = blkdev_common_ioctl(bdev, cmd, arg);
    if (ret != -ENOIOCTLCMD)
        return ret;
    const block_device_operations *fops = bdev->bd_disk->fops;
    if (!fops->ioctl)
        return -ENOTTY;
    return fops->ioctl(bdev, mode, cmd, arg);
}

} // namespace vorel
