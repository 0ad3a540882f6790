// sysfs directories: one per kobject, under its parent's directory or the sysfs root, and
// mount points (empty directories nothing may be added to).
#include "sysfs.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>

namespace vorel {

// Keeps kobj->dir in step with the kernfs tree: creation sets it only once the node exists, and
// removal clears it under the spinlock defined here before the node goes. Rename, move and the
// mount point calls take their directory from that pointer, so it must have been created earlier.
// Failures come back as negative error codes, and a name clash is also logged through
// sysfs_warn_dup.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_enable_ns(kernfs_node *kn) { kernfs_enable_ns(kn); }

int sysfs_create_dir_ns(kobject *kobj, const namespace_common *ns)
{
    if (WARN_ON(!kobj))
        return -EINVAL;
    // A parent kobject that has no directory gives null here and so -ENOENT; only a kobject
    // without a parent goes under the sysfs root.
    kernfs_node *parent = kobj->parent ? kobj->parent->dir : sysfs_root_kn;
    if (!parent)
        return -ENOENT;

    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, kobject_name(kobj));
        return int(PTR_ERR(kn));
    }
    kobj->dir = kn;
    return 0;
}

void sysfs_remove_dir(kobject *kobj)
{
    kernfs_node *kn = kobj->dir;

    // Links made from now on find no directory to point at.
    spin_lock(&sysfs_symlink_target_lock);
    kobj->dir = nullptr;
    spin_unlock(&sysfs_symlink_target_lock);

    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const namespace_common *new_ns)
{
    kernfs_node *parent = kernfs_get_parent(kobj->dir);
    int ret = kernfs_rename_ns(kobj->dir, parent, new_name, new_ns);
    kernfs_put(parent);
    return ret;
}

int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const namespace_common *new_ns)
{
    kernfs_node *kn = kobj->dir;
    // Unlike creation, a new parent without a directory falls back to the sysfs root instead of
    // failing.
    kernfs_node *new_parent = new_parent_kobj && new_parent_kobj->dir ? new_parent_kobj->dir : sysfs_root_kn;
    return kernfs_rename_ns(kn, new_parent, nullptr, new_ns);
}

int sysfs_create_mount_point(kobject *parent_kobj, const char *name)
{
    kernfs_node *parent = parent_kobj->dir;
    kernfs_node *kn = kernfs_create_empty_dir(parent, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, name);
        return int(PTR_ERR(kn));
    }
    return 0;
}

void sysfs_remove_mount_point(kobject *parent_kobj, const char *name)
{
    kernfs_remove_by_name_ns(parent_kobj->dir, name, nullptr);
}

} // namespace vorel
