// Character devices as inodes see them: an inode bound to a character device sits on the
// device's list of inodes until eviction detaches it.
#include <vorel/fs.h>
#include <vorel/spinlock.h>

namespace vorel {

// Guards the devices' inode lists and the inodes' device pointers.
static constinit DEFINE_SPINLOCK(cdev_lock);

void cd_forget(inode *inode)
{
    spin_lock(&cdev_lock);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
    inode->i_mapping = &inode->i_data;
    spin_unlock(&cdev_lock);
}

// Drops the reference a file's open took on its character device.  No character device
// registers in this kernel, so no inode is bound to one.
void cdev_put(cdev *) {}

} // namespace vorel
