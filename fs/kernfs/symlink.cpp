// kernfs symbolic links: a link node holds a reference on its target; its owner is the
// target's, and in a namespaced directory it carries the target's tag.  The link text is
// built from the tree at each read: "../" up to the closest ancestor of the target, then the
// names down to it.
#include "kernfs-internal.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/delayed_call.h>
#include <vorel/namei.h>
#include <vorel/string.h>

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

static constexpr size_t KERNFS_LINK_MAX = 4096;

// The relative path from the link's directory to the target, into a zeroed buffer of
// KERNFS_LINK_MAX bytes.  Tree lock held for reading.
static int kernfs_get_target_path(kernfs_node *parent, kernfs_node *target, char *path)
{
    kernfs_node *base = parent;
    char *s = path;

    // Climb while base is not an ancestor of the target's parent.  A target without a parent
    // (the root node) has no such ancestor: base climbs to the root, and the name sum below
    // then refuses the text.
    while (base->parent) {
        if (target->parent && kernfs_is_ancestor(base, target->parent))
            break;
        if (size_t(s - path) + 3 >= KERNFS_LINK_MAX)
            return -ENAMETOOLONG;
        memcpy(s, "../", 3);
        s += 3;
        base = base->parent;
    }

    // The names from the target up to (not including) base, one "/" between each.
    size_t len = 0;
    for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
        len += strlen(kn->name) + 1;
    if (len < 2)
        return -EINVAL;
    len--;
    if (size_t(s - path) + len >= KERNFS_LINK_MAX)
        return -ENAMETOOLONG;

    for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
        size_t slen = strlen(kn->name);
        len -= slen;
        memcpy(s + len, kn->name, slen);
        if (len)
            s[--len] = '/';
    }
    return 0;
}

static const char *kernfs_iop_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    if (!dentry)
        return ERR_PTR<const char>(-ECHILD);
    auto *body = static_cast<char *>(kzalloc(KERNFS_LINK_MAX, GFP_KERNEL));
    if (!body)
        return ERR_PTR<const char>(-ENOMEM);
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    kernfs_root *root = kernfs_root_of_node(kn->parent);
    down_read(&root->kernfs_rwsem);
    int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
    up_read(&root->kernfs_rwsem);
    if (error < 0) {
        kfree(body);
        return ERR_PTR<const char>(error);
    }
    set_delayed_call(done, kfree_link, body);
    return body;
}

const inode_ops kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

} // namespace vorel
