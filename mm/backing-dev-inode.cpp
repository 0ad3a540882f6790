// The device of an inode and the lock of the device list, apart from registration and sysfs,
// so that the page cache and the dirty limits link without the driver core.
#include <vorel/backing-dev.h>
#include <vorel/fs.h>

namespace vorel {

constinit backing_dev_info noop_backing_dev_info = {};
constinit DEFINE_SPINLOCK(bdi_lock);

backing_dev_info *inode_to_bdi(inode *inode)
{
    if (!inode || !inode->i_sb || !inode->i_sb->s_bdi)
        return &noop_backing_dev_info;
    return inode->i_sb->s_bdi;
}

bool mapping_can_writeback(address_space *mapping)
{
    return inode_to_bdi(mapping->host)->capabilities & BDI_CAP_WRITEBACK;
}

} // namespace vorel
