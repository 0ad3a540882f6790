// kernfs symbolic links: a link node holds a reference on its target; its owner is the
// target's, and in a namespaced directory it carries the target's tag.
#include "kernfs-internal.h"

#include <vorel/err.h>
#include <vorel/errno.h>

namespace vorel {

kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target)
{
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;
    if (target->iattr) {
        uid = target->iattr->ia_uid;
        gid = target->iattr->ia_gid;
    }
    kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_get(target); // ref owned by symlink

    int error = kernfs_add_one(kn);
    if (!error)
        return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(error);
}

} // namespace vorel
