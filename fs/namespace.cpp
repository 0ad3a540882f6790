// The mount tree's start-up and the initial mount namespace.  Until mounts exist it starts the
// in-memory hierarchies the tree will mount: kernfs and sysfs; the initial namespace is a
// static record owned by the initial user namespace, never counted or freed.
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kernfs.h>
#include <vorel/mnt_namespace.h>
#include <vorel/printk.h>
#include <vorel/sysfs.h>
#include <vorel/user_namespace.h>

namespace vorel {

constinit mnt_namespace init_mnt_ns = {
    .ns = NS_COMMON_INIT(NS_TYPE_MNT, MNT_NS_INIT_ID, MNT_NS_INIT_INO, nullptr),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
};

void mnt_init()
{
    kernfs_init();
    int err = sysfs_init();
    if (err)
        pr_warn("%s: sysfs_init error: %d\n", __func__, err);
    init_rootfs();
}

} // namespace vorel
