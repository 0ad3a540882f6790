// sysfs links: from one kobject's directory (or the sysfs root) to another's.
#include "sysfs.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>

namespace vorel {

// The creating calls settle on a parent directory and meet in sysfs_do_create_link_sd, which pins
// the target's node under the shared lock, makes the link and lets the node go. Deleting works by
// name, with a namespace tag where the directory needs one. Renaming and changing owner look the
// link up under the target's tag and check that it really points to that target before touching
// it.
static int sysfs_do_create_link_sd(kernfs_node *parent, kobject *target_kobj, const char *name, bool warn)
{
    if (WARN_ON(!name || !parent))
        return -EINVAL;

    // The target's directory, unless its removal already began.
    kernfs_node *target = nullptr;
    spin_lock(&sysfs_symlink_target_lock);
    if (target_kobj->dir) {
        target = target_kobj->dir;
        kernfs_get(target);
    }
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target)
        return -ENOENT;

    kernfs_node *kn = kernfs_create_link(parent, name, target);
    kernfs_put(target);
    if (!IS_ERR(kn))
        return 0;
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return int(PTR_ERR(kn));
}

int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name)
{
    return sysfs_do_create_link_sd(kn, target, name, true);
}

static int sysfs_do_create_link(kobject *kobj, kobject *target, const char *name, bool warn)
{
    // A null kobject stands for the sysfs root. A missing parent gives -EFAULT, which callers can
    // tell from the -ENOENT of a missing target.
    kernfs_node *parent = kobj ? kobj->dir : sysfs_root_kn;
    if (!parent)
        return -EFAULT;
    return sysfs_do_create_link_sd(parent, target, name, warn);
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, true);
}

// For callers that expect the name may be taken: -EEXIST is still returned, just not logged.
int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(kobject *kobj, kobject *targ, const char *name)
{
    // In a namespaced directory the link carries the target's tag.
    const namespace_common *ns = nullptr;
    // The lock keeps the target's directory from going away while its tag is read. If it is
    // already gone, the removal goes ahead with a null tag.
    spin_lock(&sysfs_symlink_target_lock);
    if (targ->dir && kernfs_ns_enabled(kobj->dir))
        ns = targ->dir->ns;
    spin_unlock(&sysfs_symlink_target_lock);
    kernfs_remove_by_name_ns(kobj->dir, name, ns);
}

void sysfs_remove_link(kobject *kobj, const char *name)
{
    kernfs_node *parent = kobj ? kobj->dir : sysfs_root_kn;
    kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(kobject *kobj, kobject *targ, const char *old, const char *new_name,
                         const namespace_common *new_ns)
{
    kernfs_node *parent = kobj ? kobj->dir : sysfs_root_kn;
    const namespace_common *old_ns = targ->dir ? targ->dir->ns : nullptr;
    // The result is set ahead of each test, so the shared exit reports the step that failed.
    int result = -ENOENT;
    kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
    if (!kn)
        goto out;
    // Only a link to this target's directory may be renamed through it.
    result = -EINVAL;
    if (kernfs_type(kn) != KERNFS_LINK)
        goto out;
    // A directory node's priv holds its kobject, so this compares the link's destination with the
    // target.
    if (kn->symlink.target_kn->priv != targ)
        goto out;
    result = kernfs_rename_ns(kn, parent, new_name, new_ns);
out:
    kernfs_put(kn);
    return result;
}

int sysfs_link_change_owner(kobject *kobj, kobject *targ, const char *name, kuid_t kuid, kgid_t kgid)
{
    // Both kobjects must be in sysfs because their directory pointers are followed below without
    // another test.
    if (!name || !kobj->in_sysfs || !targ->in_sysfs)
        return -EINVAL;
    int error = -ENOENT;
    kernfs_node *kn = kernfs_find_and_get_ns(kobj->dir, name, targ->dir->ns);
    if (!kn)
        goto out;
    error = -EINVAL;
    if (kernfs_type(kn) != KERNFS_LINK)
        goto out;
    if (kn->symlink.target_kn->priv != targ)
        goto out;
    // This changes the link's own node; the target's directory keeps its owner.
    error = sysfs_kn_change_owner(kn, kuid, kgid);
out:
    kernfs_put(kn);
    return error;
}

} // namespace vorel
