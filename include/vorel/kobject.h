// Kernel objects: a named, reference-counted record with a parent, a kind (ktype) that gives
// its release and its sysfs operations, and the sysfs directory that shows it.  This is the
// part sysfs uses: naming, references and ownership.
#pragma once

#include <vorel/atomic.h>
#include <vorel/fs.h>
#include <vorel/types.h>

namespace vorel {

struct kobject;
struct kernfs_node;
struct sysfs_ops;
struct attribute_group;

struct kobj_type {
    void (*release)(kobject *kobj);
    const ::vorel::sysfs_ops *sysfs_ops;
    const attribute_group **default_groups;
    void (*get_ownership)(const kobject *kobj, kuid_t *uid, kgid_t *gid);
};

struct kobject {
    const char *name;
    kobject *parent;
    const kobj_type *ktype;
    kernfs_node *sd; // the sysfs directory
    atomic_t refcount;
    bool state_in_sysfs;
};

inline const char *kobject_name(const kobject *kobj) { return kobj->name; }

// A kobject of the given kind with one reference, not yet in sysfs.
void kobject_init(kobject *kobj, const kobj_type *ktype);
kobject *kobject_get(kobject *kobj);
// Drops a reference; the last one calls the kind's release.
void kobject_put(kobject *kobj);
// The owner of the kobject's sysfs entries: root unless the kind says otherwise.
void kobject_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid);

} // namespace vorel
