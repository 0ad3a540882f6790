// sysfs attribute groups: files created, updated and removed together in a kobject's
// directory or a named subdirectory, each group deciding per attribute (and for the whole
// group through index 0) what is visible and with which permissions.
#include "sysfs.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/printk.h>

namespace vorel {

// Creation and update share internal_create_group, which finds or makes the directory and passes
// it to create_files; removal runs through sysfs_remove_group into remove_files. The lists are
// null-terminated pointer arrays, and a visibility callback is given an entry's index, so the
// array order matters. Nothing records which files were made: removal goes by name over the whole
// group, so callers must pass the group they created. Merging, links and ownership changes need a
// directory that already exists. A node reference taken by a lookup is dropped before the function
// that took it returns.
static void remove_files(kernfs_node *parent, const attribute_group *grp)
{
    if (grp->attrs)
        for (sysfs_attribute *const *attr = grp->attrs; *attr; attr++)
            kernfs_remove_by_name(parent, (*attr)->name);
    if (grp->bin_attrs)
        for (const sysfs_bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
            kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

// Group files never get execute bits or write bits for others.
static umode_t __first_visible(const attribute_group *grp, kobject *kobj)
{
    // The plain list speaks for the group first; the binary list is asked when the plain one is
    // empty or has no callback.
    if (grp->attrs && grp->attrs[0] && grp->is_visible)
        return grp->is_visible(kobj, grp->attrs[0], 0);
    if (grp->bin_attrs && grp->bin_attrs[0] && grp->is_bin_visible)
        return grp->is_bin_visible(kobj, grp->bin_attrs[0], 0);
    // With nobody to ask, the invisible flag stays clear, so a named group still gets its
    // directory.
    return 0;
}

static umode_t sysfs_checked_mode(const char *name, umode_t mode)
{
    // A bad mode is no failure: the extra bits are reported, then dropped, and the file is created
    // with the rest.
    WARN(mode & ~SYSFS_GROUP_VISIBLE_MASK, "Attribute %s: Invalid permissions 0%o\n", name, unsigned(mode));
    return umode_t(mode & SYSFS_GROUP_VISIBLE_MASK);
}

static int create_files(kernfs_node *parent, kobject *kobj, kuid_t uid, kgid_t gid, const attribute_group *grp,
                        bool update)
{
    int error = 0;
    int i;

    if (grp->attrs) {
        sysfs_attribute *const *attr;
        // The index advances for skipped entries too, so a callback sees the position in the
        // array, not a count of files made.
        for (i = 0, attr = grp->attrs; *attr && !error; i++, attr++) {
            umode_t mode = (*attr)->mode;
            // An update re-evaluates visibility: the file is made again (or stays removed).
            if (update)
                kernfs_remove_by_name(parent, (*attr)->name);
            if (grp->is_visible) {
                // The callback's answer replaces the attribute's own mode: a 0644 entry answered
                // with 0444 goes on as 0444. The group flag concerns the directory and is
                // stripped, so an answer of that flag alone becomes 0 and skips the file.
                mode = umode_t(grp->is_visible(kobj, *attr, i) & ~SYSFS_GROUP_INVISIBLE);
                if (!mode)
                    continue;
            }
            mode = sysfs_checked_mode((*attr)->name, mode);
            error = sysfs_add_file_mode_ns(parent, *attr, mode, uid, gid, nullptr);
            if (unlikely(error))
                break;
        }
        if (error) {
            // The whole list is removed, so on an update old files not yet reached go as well.
            // Returning here keeps the binary list from being started.
            remove_files(parent, grp);
            return error;
        }
    }

    if (grp->bin_attrs) {
        const sysfs_bin_attribute *const *bin_attr;
        for (i = 0, bin_attr = grp->bin_attrs; *bin_attr; i++, bin_attr++) {
            umode_t mode = (*bin_attr)->attr.mode;
            size_t size = (*bin_attr)->size;
            if (update)
                kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
            if (grp->is_bin_visible) {
                mode = umode_t(grp->is_bin_visible(kobj, *bin_attr, i) & ~SYSFS_GROUP_INVISIBLE);
                if (!mode)
                    continue;
            }
            // The size callback overrides the static size and runs after the visibility test, so
            // it is not asked about hidden entries.
            if (grp->bin_size)
                size = grp->bin_size(kobj, *bin_attr, i);
            mode = sysfs_checked_mode((*bin_attr)->attr.name, mode);
            error = sysfs_add_bin_file_mode_ns(parent, *bin_attr, mode, size, uid, gid, nullptr);
            if (error)
                break;
        }
        // This covers both lists, so the plain files made above go too.
        if (error)
            remove_files(parent, grp);
    }
    return error;
}

// A named group gets its own directory; an unnamed one puts its files straight into the kobject's.
// The update flag starts as the caller's wish and is cleared when the directory is missing, so
// afterwards it tells whether a named directory was found, with a lookup reference held, or was
// made here.
static int internal_create_group(kobject *kobj, bool update, const attribute_group *grp)
{
    kernfs_node *kn;
    kuid_t uid;
    kgid_t gid;
    int error;

    // A null kobject, or a create before the kobject has a directory, is reported as a caller's
    // mistake; an update in the latter state fails without a warning.
    if (WARN_ON(!kobj || (!update && !kobj->dir)))
        return -EINVAL;
    // Updates are refused for a kobject that never made it into sysfs.
    if (unlikely(update && !kobj->dir))
        return -EINVAL;

    // A group with neither list creates nothing.
    if (!grp->attrs && !grp->bin_attrs)
        return 0;

    // Read once, so that the directory and its files get the same owner.
    kobject_get_ownership(kobj, &uid, &gid);
    if (grp->name) {
        // Mode 0 here means no directory at all. A first attribute that is merely hidden, answered
        // with 0 and no flag, still leaves the directory at 0755 and loses just its own file.
        umode_t mode = (__first_visible(grp, kobj) & SYSFS_GROUP_INVISIBLE) ? 0 : 0755;
        kn = nullptr;
        if (update) {
            kn = kernfs_find_and_get(kobj->dir, grp->name);
            if (!kn) {
                update = false; // not there yet: create it
            } else if (!mode) {
                // The group became invisible: it loses its directory.
                sysfs_remove_group(kobj, grp);
                // sysfs_remove_group does its own lookup and put, so the reference from the lookup
                // above is still held here.
                kernfs_put(kn);
                return 0;
            }
        }
        if (!update) {
            // A hidden group counts as success, so a list of groups carries on past it.
            if (!mode)
                return 0;
            kn = kernfs_create_dir_ns(kobj->dir, grp->name, mode, uid, gid, kobj, nullptr);
            if (IS_ERR(kn)) {
                if (PTR_ERR(kn) == -EEXIST)
                    sysfs_warn_dup(kobj->dir, grp->name);
                return int(PTR_ERR(kn));
            }
        }
    } else {
        kn = kobj->dir;
    }

    // Keeps the node alive until the last use below, even if the error path removes the directory.
    kernfs_get(kn);
    error = create_files(kn, kobj, uid, gid, grp, update);
    // A directory this call made goes again with its files.
    if (error && grp->name && !update)
        kernfs_remove(kn);
    kernfs_put(kn);

    // An updated named group holds two references, one from the lookup and one from kernfs_get,
    // hence the second put.
    if (grp->name && update)
        kernfs_put(kn);
    return error;
}

int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, false, grp); }

static int internal_create_groups(kobject *kobj, bool update, const attribute_group *const *groups)
{
    // A null list is accepted as an empty one.
    if (!groups)
        return 0;
    int error = 0;
    for (int i = 0; groups[i]; i++) {
        error = internal_create_group(kobj, update, groups[i]);
        if (error) {
            // The failing group has dealt with its own files, so the rollback starts just before
            // it: a failure at i = 2 removes groups 1 and 0. On an update this takes away groups
            // that existed before the call.
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            break;
        }
    }
    return error;
}

int sysfs_create_groups(kobject *kobj, const attribute_group *const *groups)
{
    return internal_create_groups(kobj, false, groups);
}

int sysfs_update_groups(kobject *kobj, const attribute_group *const *groups)
{
    return internal_create_groups(kobj, true, groups);
}

int sysfs_update_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, true, grp); }

void sysfs_remove_group(kobject *kobj, const attribute_group *grp)
{
    kernfs_node *parent = kobj->dir;
    kernfs_node *kn;

    if (grp->name) {
        // A hidden group has no directory, so not finding one is a normal outcome.
        kn = kernfs_find_and_get(parent, grp->name);
        if (!kn)
            return;
    } else {
        // This reference balances the put that both branches share.
        kn = parent;
        kernfs_get(kn);
    }

    remove_files(kn, grp);
    // Removing the directory also takes what else is in it, such as merged files and links. The
    // kobject's own directory stays, which is why an unnamed group depends on the removal by name.
    if (grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(kobject *kobj, const attribute_group *const *groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

// Adds plain attributes to a named directory made earlier. The visibility callbacks and the binary
// list are not looked at, and the attribute list must not be null because the loop reads it
// unchecked.
int sysfs_merge_group(kobject *kobj, const attribute_group *grp)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->dir, grp->name);
    if (!parent)
        return -ENOENT;

    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);

    // Each plain attribute with its own mode; a failure removes what this call made.
    int error = 0;
    int i;
    for (i = 0; grp->attrs[i]; i++) {
        error = sysfs_add_file_mode_ns(parent, grp->attrs[i], grp->attrs[i]->mode, uid, gid, nullptr);
        if (error)
            break;
    }
    if (error) {
        // The entry that failed made no file, so the rollback skips it: a failure at i = 3 removes
        // 2, 1 and 0, and a file already using the name of entry 3 is left alone.
        while (--i >= 0)
            kernfs_remove_by_name(parent, grp->attrs[i]->name);
    }
    kernfs_put(parent);
    return error;
}

// Only the merged files go; the directory stays with the group that made it.
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->dir, grp->name);
    if (parent) {
        for (sysfs_attribute *const *attr = grp->attrs; *attr; ++attr)
            kernfs_remove_by_name(parent, (*attr)->name);
        kernfs_put(parent);
    }
}

// Returns -ENOENT both when the group's directory is missing and when the target has no directory.
int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target, const char *link_name)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->dir, group_name);
    if (!parent)
        return -ENOENT;
    int error = sysfs_create_link_sd(parent, target, link_name);
    kernfs_put(parent);
    return error;
}

void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->dir, group_name);
    if (parent) {
        kernfs_remove_by_name(parent, link_name);
        kernfs_put(parent);
    }
}

// Links to an entry inside the target's directory, found by name, rather than to that directory
// itself.
int compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj, const char *target_name,
                                         const char *symlink_name)
{
    kernfs_node *target;
    // Reading the directory pointer and taking the reference under one lock keeps the node from
    // being freed between the two steps.
    spin_lock(&sysfs_symlink_target_lock);
    target = target_kobj->dir;
    if (target)
        kernfs_get(target);
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target)
        return -ENOENT;

    kernfs_node *entry = kernfs_find_and_get(target, target_name);
    if (!entry) {
        kernfs_put(target);
        return -ENOENT;
    }

    // Without a name of its own, the link is called after the entry it points to.
    if (!symlink_name)
        symlink_name = target_name;

    kernfs_node *link = kernfs_create_link(kobj->dir, symlink_name, entry);
    if (PTR_ERR(link) == -EEXIST)
        sysfs_warn_dup(kobj->dir, symlink_name);

    kernfs_put(entry);
    kernfs_put(target);
    return PTR_ERR_OR_ZERO(link);
}

// A missing file is an error here, so callers must skip hidden attributes before asking.
static int sysfs_file_owner(kernfs_node *dir, const char *name, kuid_t uid, kgid_t gid)
{
    kernfs_node *kn = kernfs_find_and_get(dir, name);
    if (!kn)
        return -ENOENT;
    int error = sysfs_kn_change_owner(kn, uid, gid);
    kernfs_put(kn);
    return error;
}

// Asks the visibility callbacks again to learn which files should exist. An error stops the walk,
// and files already changed keep their new owner.
static int sysfs_group_attrs_change_owner(kobject *kobj, kernfs_node *grp_kn, const attribute_group *grp,
                                          kuid_t uid, kgid_t gid)
{
    if (grp->attrs) {
        sysfs_attribute *const *attr;
        int i;
        for (i = 0, attr = grp->attrs; *attr; i++, attr++) {
            if (grp->is_visible) {
                umode_t mode = grp->is_visible(kobj, *attr, i);
                // The group flag ends this list, while a plain 0 skips a single entry.
                if (mode & SYSFS_GROUP_INVISIBLE)
                    break;
                if (!mode)
                    continue;
            }
            int error = sysfs_file_owner(grp_kn, (*attr)->name, uid, gid);
            if (error)
                return error;
        }
    }
    if (grp->bin_attrs) {
        const sysfs_bin_attribute *const *bin_attr;
        int i;
        for (i = 0, bin_attr = grp->bin_attrs; *bin_attr; i++, bin_attr++) {
            if (grp->is_bin_visible) {
                umode_t mode = grp->is_bin_visible(kobj, *bin_attr, i);
                if (mode & SYSFS_GROUP_INVISIBLE)
                    break;
                if (!mode)
                    continue;
            }
            int error = sysfs_file_owner(grp_kn, (*bin_attr)->attr.name, uid, gid);
            if (error)
                return error;
        }
    }
    return 0;
}

int sysfs_group_change_owner(kobject *kobj, const attribute_group *grp, kuid_t kuid, kgid_t kgid)
{
    if (!kobj->in_sysfs)
        return -EINVAL;

    kernfs_node *grp_kn;
    if (grp->name) {
        grp_kn = kernfs_find_and_get(kobj->dir, grp->name);
    } else {
        // The lookup returns a referenced node, so this branch takes a reference too and one put
        // serves both.
        kernfs_get(kobj->dir);
        grp_kn = kobj->dir;
    }
    if (!grp_kn)
        return -ENOENT;

    // For an unnamed group this node is the kobject's own directory, which therefore changes owner
    // along with the files.
    int error = sysfs_kn_change_owner(grp_kn, kuid, kgid);
    if (!error)
        error = sysfs_group_attrs_change_owner(kobj, grp_kn, grp, kuid, kgid);
    kernfs_put(grp_kn);
    return error;
}

int sysfs_groups_change_owner(kobject *kobj, const attribute_group *const *groups, kuid_t kuid, kgid_t kgid)
{
    if (!kobj->in_sysfs)
        return -EINVAL;
    if (!groups)
        return 0;
    int error = 0;
    for (int i = 0; groups[i]; i++) {
        // Stops at the first failure without restoring the groups before it.
        error = sysfs_group_change_owner(kobj, groups[i], kuid, kgid);
        if (error)
            break;
    }
    return error;
}

} // namespace vorel
