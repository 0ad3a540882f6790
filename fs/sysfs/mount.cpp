// sysfs start-up: the kernfs hierarchy with the extra open-permission check; its nodes are
// active at once.
#include "sysfs.h"

#include <vorel/err.h>

namespace vorel {

kernfs_root *sysfs_root;
kernfs_node *sysfs_root_kn;

int sysfs_init()
{
    sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_root))
        return int(PTR_ERR(sysfs_root));
    sysfs_root_kn = kernfs_root_to_node(sysfs_root);
    // The "sysfs" file-system type registers here once file systems can be mounted.
    return 0;
}

} // namespace vorel
