// The mount tree's start-up.  Until mounts exist it starts the in-memory hierarchies the
// tree will mount: kernfs and sysfs.
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kernfs.h>
#include <vorel/printk.h>
#include <vorel/sysfs.h>

namespace vorel {

void mnt_init()
{
    kernfs_init();
    int err = sysfs_init();
    if (err)
        pr_warn("%s: sysfs_init error: %d\n", __func__, err);
    init_rootfs();
}

} // namespace vorel
