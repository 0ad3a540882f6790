// sysfs: the kernel's object hierarchy as one kernfs hierarchy.  Directories stand for
// kobjects, regular files for attributes (read and written through the kobject kind's show
// and store, or a binary attribute's read and write), symbolic links point from one
// kobject's directory to another's; attribute groups create, update and remove files
// together, in the kobject's directory or a named subdirectory.
#pragma once

#include <vorel/fs.h>
#include <vorel/kobject.h>
#include <vorel/types.h>
#include <stdarg.h>

namespace vorel {

struct kernfs_node;
struct kernfs_root;
struct namespace_common;
struct vm_area_struct;

// Mode bit asking for a preallocated transfer buffer (plain read path).
constexpr umode_t SYSFS_PREALLOC = 0x1000;
// is_visible's answer for index 0 that hides the whole group.
constexpr umode_t SYSFS_GROUP_INVISIBLE = 0x2000;
constexpr umode_t SYSFS_GROUP_VISIBLE_MASK = SYSFS_PREALLOC | 0664;

struct sysfs_bin_attribute {
    sysfs_attribute attr;
    u32 size;
    void *private_;
    address_space *(*f_mapping)();
    ssize_t (*read)(struct file *, kobject *, const sysfs_bin_attribute *, char *, loff_t, size_t);
    ssize_t (*write)(struct file *, kobject *, const sysfs_bin_attribute *, char *, loff_t, size_t);
    loff_t (*llseek)(struct file *, kobject *, const sysfs_bin_attribute *, loff_t, int);
    int (*mmap)(struct file *, kobject *, const sysfs_bin_attribute *, vm_area_struct *vma);
};

struct sysfs_ops {
    ssize_t (*show)(kobject *, sysfs_attribute *, char *);
    ssize_t (*store)(kobject *, sysfs_attribute *, const char *, size_t);
};

struct attribute_group {
    const char *name;
    umode_t (*is_visible)(kobject *, sysfs_attribute *, int);
    umode_t (*is_bin_visible)(kobject *, const sysfs_bin_attribute *, int);
    size_t (*bin_size)(kobject *, const sysfs_bin_attribute *, int);
    sysfs_attribute **attrs;
    const sysfs_bin_attribute *const *bin_attrs;
};

// The hierarchy and its root directory.
extern kernfs_root *sysfs_root;
extern kernfs_node *sysfs_root_kn;
int sysfs_init();
// The "sysfs" file-system type.
extern fs_type sysfs_fs_type;

// Files.
int sysfs_create_file_ns(kobject *kobj, const sysfs_attribute *attr, const namespace_common *ns);
inline int sysfs_create_file(kobject *kobj, const sysfs_attribute *attr) { return sysfs_create_file_ns(kobj, attr, nullptr); }
int sysfs_create_files(kobject *kobj, const sysfs_attribute *const *attrs);
int sysfs_create_bin_file(kobject *kobj, const sysfs_bin_attribute *attr);
int sysfs_add_file_to_group(kobject *kobj, const sysfs_attribute *attr, const char *group);
void sysfs_remove_file_from_group(kobject *kobj, const sysfs_attribute *attr, const char *group);
// Tells pollers and watchers that attribute attr (in subdirectory dir when given) of the object
// changed; nothing when the object, the directory or the attribute is missing.
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);
void sysfs_remove_file_ns(kobject *kobj, const sysfs_attribute *attr, const namespace_common *ns);
inline void sysfs_remove_file(kobject *kobj, const sysfs_attribute *attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
void sysfs_remove_files(kobject *kobj, const sysfs_attribute *const *attrs);
void sysfs_remove_bin_file(kobject *kobj, const sysfs_bin_attribute *attr);
int sysfs_chmod_file(kobject *kobj, const sysfs_attribute *attr, umode_t mode);
kernfs_node *sysfs_break_active_protection(kobject *kobj, const sysfs_attribute *attr);
void sysfs_unbreak_active_protection(kernfs_node *kn);
bool sysfs_remove_file_self(kobject *kobj, const sysfs_attribute *attr);
int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid);
int sysfs_link_change_owner(kobject *kobj, kobject *targ, const char *name, kuid_t kuid, kgid_t kgid);
int sysfs_change_owner(kobject *kobj, kuid_t kuid, kgid_t kgid);
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);
ssize_t sysfs_bin_attr_simple_read(struct file *file, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
                                   loff_t off, size_t count);
int sysfs_add_file_mode_ns(kernfs_node *parent, const sysfs_attribute *attr, umode_t amode, kuid_t uid, kgid_t gid,
                           const namespace_common *ns);
int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const sysfs_bin_attribute *battr, umode_t mode, size_t size,
                               kuid_t uid, kgid_t gid, const namespace_common *ns);
void sysfs_warn_dup(kernfs_node *parent, const char *name);

// Directories and mount points.
int sysfs_create_dir_ns(kobject *kobj, const namespace_common *ns);
void sysfs_remove_dir(kobject *kobj);
int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const namespace_common *new_ns);
int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const namespace_common *new_ns);
int sysfs_create_mount_point(kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(kobject *parent_kobj, const char *name);
// Children of this directory carry namespace tags (set by the kobject core).
void sysfs_enable_ns(kernfs_node *kn);

// Links.
int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name);
int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_delete_link(kobject *kobj, kobject *targ, const char *name);
int sysfs_rename_link_ns(kobject *kobj, kobject *targ, const char *old_name, const char *new_name,
                         const namespace_common *new_ns);

// Groups.
int sysfs_create_group(kobject *kobj, const attribute_group *grp);
int sysfs_create_groups(kobject *kobj, const attribute_group *const *groups);
int sysfs_update_group(kobject *kobj, const attribute_group *grp);
int sysfs_update_groups(kobject *kobj, const attribute_group *const *groups);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_groups(kobject *kobj, const attribute_group *const *groups);
int sysfs_merge_group(kobject *kobj, const attribute_group *grp);
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp);
int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target, const char *link_name);
void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name);
int compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj, const char *target_name,
                                         const char *symlink_name);
int sysfs_group_change_owner(kobject *kobj, const attribute_group *groups, kuid_t kuid, kgid_t kgid);
int sysfs_groups_change_owner(kobject *kobj, const attribute_group *const *groups, kuid_t kuid, kgid_t kgid);

} // namespace vorel
