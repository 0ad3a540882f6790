// The device of an inode and the lock of the device list, apart from registration and sysfs,
// so that the page cache and the dirty limits link without the driver core.
#include <vorel/backing-dev.h>
#include <vorel/blkdev.h>
#include <vorel/fs.h>

namespace vorel {

// Its context's lists are valid from the start: inodes of instances without a device of their
// own may be dirtied before driver_init sets the device up.
#define NOOP_SELF(field) {&noop_backing_dev_info.field, &noop_backing_dev_info.field}
constinit backing_dev_info noop_backing_dev_info = {
    .wb = {.bdi = &noop_backing_dev_info, .dirty = NOOP_SELF(wb.dirty), .io = NOOP_SELF(wb.io),
           .more_io = NOOP_SELF(wb.more_io), .dirty_time = NOOP_SELF(wb.dirty_time),
           .work_list = NOOP_SELF(wb.work_list)},
};
#undef NOOP_SELF
constinit DEFINE_SPINLOCK(bdi_lock);

backing_dev_info *inode_to_bdi(inode *inode)
{
    if (!inode || !inode->i_sb)
        return &noop_backing_dev_info;
    // A block device's own inode writes back through its disk's device.
    if (inode->i_sb == blockdev_superblock) {
        block_device *bdev = I_BDEV(inode);
        if (bdev->bd_disk && bdev->bd_disk->bdi)
            return bdev->bd_disk->bdi;
    }
    if (!inode->i_sb->s_bdi)
        return &noop_backing_dev_info;
    return inode->i_sb->s_bdi;
}

bool mapping_can_writeback(address_space *mapping)
{
    return inode_to_bdi(mapping->host)->capabilities & BDI_CAP_WRITEBACK;
}

} // namespace vorel
