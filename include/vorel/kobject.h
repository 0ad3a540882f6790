// Kernel objects: a named, reference-counted record with a parent, a kind (kobj_type) that
// gives its release and its sysfs operations, and the sysfs directory that shows it.  A kset
// is a kobject that also keeps a list of member kobjects and the uevent operations of its
// members.  Uevents announce a kobject's changes to user space: an environment of KEY=value
// variables, numbered with one global sequence number.  The kobject namespace types tag
// sysfs directories by network namespace.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/compiler.h>
#include <vorel/fs_types.h>
#include <vorel/list.h>
#include <vorel/refcount.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <stdarg.h>

namespace vorel {

struct kobject;
struct kset;
struct kernfs_node;
struct sysfs_ops;
struct attribute_group;
struct namespace_common;
struct sock;

// A sysfs attribute file: its name and mode.
struct sysfs_attribute {
    const char *name;
    umode_t mode;
};

enum kobj_ns_type {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET,
    KOBJ_NS_TYPES
};

// The operations of one namespace type, registered by the namespace's owner.
struct kobj_ns_type_ops {
    kobj_ns_type type;
    bool (*current_may_mount)();
    const namespace_common *(*grab_current)();
    const namespace_common *(*netlink_tag)(sock *sk);
    const namespace_common *(*initial)();
    void (*drop)(const namespace_common *tag);
};

struct kobj_type {
    void (*release)(kobject *kobj);
    const ::vorel::sysfs_ops *sysfs_ops;
    const attribute_group **default_groups;
    const kobj_ns_type_ops *(*child_ns_type)(const kobject *kobj);
    const namespace_common *(*namespace_)(const kobject *kobj);
    void (*get_ownership)(const kobject *kobj, kuid_t *uid, kgid_t *gid);
};

struct kobject {
    const char *name;
    list_head kset_links;
    kobject *parent;
    struct kset *kset;
    const kobj_type *ktype;
    kernfs_node *dir; // the sysfs directory
    refcount_t refcount;
    unsigned int initialized : 1;
    unsigned int in_sysfs : 1;
    unsigned int add_uevent_sent : 1;
    unsigned int remove_uevent_sent : 1;
    unsigned int suppress_uevents : 1;
};

// Uevent actions, indexes into the table of action strings.
enum kobject_action {
    KOBJ_ADD,
    KOBJ_REMOVE,
    KOBJ_CHANGE,
    KOBJ_MOVE,
    KOBJ_ONLINE,
    KOBJ_OFFLINE,
    KOBJ_BIND,
    KOBJ_UNBIND,
};

constexpr int UEVENT_NUM_ENVP = 64;
constexpr int UEVENT_BUFFER_SIZE = 2048;

// The environment of one uevent: the variables back to back in buf, each NUL-terminated.
struct uevent_env {
    char *argv[3];
    char *envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

struct kset_uevent_ops {
    int (*filter)(const kobject *kobj);
    const char *(*name)(const kobject *kobj);
    int (*uevent)(const kobject *kobj, uevent_env *env);
};

struct kset {
    list_head members; // linked through kset_links
    spinlock_t members_lock;
    kobject kobj;
    const kset_uevent_ops *uevent_ops;
};

// An attribute whose show and store take the kobject: the generic kobject attribute.
struct kobj_attr {
    sysfs_attribute attr;
    ssize_t (*show)(kobject *kobj, kobj_attr *attr, char *buf);
    ssize_t (*store)(kobject *kobj, kobj_attr *attr, const char *buf, size_t count);
};

inline const char *kobject_name(const kobject *kobj) { return kobj->name; }
inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }

// Life cycle.
void kobject_init(kobject *kobj, const kobj_type *ktype);
__printf(3, 4) int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
__printf(4, 5) int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...);
kobject *kobject_create_and_add(const char *name, kobject *parent);
kobject *kobject_get(kobject *kobj);
kobject *kobject_get_unless_zero(kobject *kobj);
// Drops a reference; the last one deletes an added kobject and calls the kind's release.
void kobject_put(kobject *kobj);
void kobject_del(kobject *kobj);

// Names and paths.
__printf(2, 3) int kobject_set_name(kobject *kobj, const char *fmt, ...);
int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs);
char *kobject_get_path(const kobject *kobj, gfp_t gfp);
int kobject_rename(kobject *kobj, const char *new_name);
int kobject_move(kobject *kobj, kobject *new_parent);
// The owner of the kobject's sysfs entries: root unless the kind says otherwise.
void kobject_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid);
const namespace_common *kobject_namespace(const kobject *kobj);

// Ksets.
void kset_init(kset *k);
int kset_register(kset *k);
void kset_unregister(kset *k);
kset *kset_create_and_add(const char *name, const kset_uevent_ops *u, kobject *parent_kobj);
kobject *kset_find_obj(kset *k, const char *name);
inline kset *kset_get(kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
inline void kset_put(kset *k) { kobject_put(&k->kobj); }

// Namespace types.
int kobj_ns_type_register(const kobj_ns_type_ops *ops);
bool kobj_ns_type_registered(kobj_ns_type type);
const kobj_ns_type_ops *kobj_child_ns_ops(const kobject *parent);
const kobj_ns_type_ops *kobj_ns_ops(const kobject *kobj);
bool kobj_ns_current_may_mount(kobj_ns_type type);
const namespace_common *kobj_ns_grab_current(kobj_ns_type type);
const namespace_common *kobj_ns_netlink(kobj_ns_type type, sock *sk);
const namespace_common *kobj_ns_initial(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, const namespace_common *ns);

// The generic attribute operations and the dynamic kobject type.
extern const ::vorel::sysfs_ops kobj_sysfs_ops;
extern const kobj_type dynamic_kobj_ktype;

// The kernel kobject, /sys/kernel: the parent of the kernel's global directories.
extern kobject *kernel_kobj;
// Creates the kernel kobject; run once in start-up before the driver core.
int ksysfs_init();
// The memory-management kobject, /sys/kernel/mm (mm/mm_init.cpp).
extern kobject *mm_kobj;

// Uevents.
extern atomic64_t uevent_sequence;
__printf(2, 3) int add_uevent_var(uevent_env *env, const char *format, ...);
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp[]);
int kobject_uevent(kobject *kobj, kobject_action action);
int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count);
// The action string of an action ("add", "remove", ...).
const char *kobject_action_string(kobject_action action);

} // namespace vorel
