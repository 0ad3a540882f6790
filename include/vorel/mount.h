// The part of a mount that other subsystems see: the root of the mounted subtree, the super
// block, the mount flags and the id mapping; references and write access (fs/namespace.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct dentry;
struct super_block;
struct mnt_idmap;
struct file;
struct path;
struct fs_context;
struct fs_type;
struct pt_regs;

// Mount flags.  The low eight bits are the ones users set.
constexpr int MNT_NOSUID = 0x1;
constexpr int MNT_NODEV = 0x2;
constexpr int MNT_NOEXEC = 0x4;
constexpr int MNT_NOATIME = 0x8;
constexpr int MNT_NODIRATIME = 0x10;
constexpr int MNT_RELATIME = 0x20;
constexpr int MNT_READONLY = 0x40;
constexpr int MNT_NOSYMFOLLOW = 0x80;
constexpr int MNT_SHRINKABLE = 0x100;    // made by an automount
constexpr int MNT_INTERNAL = 0x4000;     // a long-term kernel mount
constexpr int MNT_LOCK_ATIME = 0x40000;
constexpr int MNT_LOCK_NOEXEC = 0x80000;
constexpr int MNT_LOCK_NOSUID = 0x100000;
constexpr int MNT_LOCK_NODEV = 0x200000;
constexpr int MNT_LOCK_READONLY = 0x400000;
constexpr int MNT_LOCKED = 0x800000;     // stays with its parent; hides what it covers
constexpr int MNT_DOOMED = 0x1000000;    // its last reference is gone
constexpr int MNT_SYNC_UMOUNT = 0x2000000; // being unmounted synchronously
constexpr int MNT_UMOUNT = 0x8000000;    // being unmounted

constexpr int MNT_USER_SETTABLE_MASK = 0xff;
constexpr int MNT_ATIME_MASK = 0x38;
constexpr int MNT_INTERNAL_FLAGS = MNT_INTERNAL | MNT_LOCKED | MNT_DOOMED | MNT_SYNC_UMOUNT;

struct vfsmount {
    dentry *mnt_root;
    super_block *mnt_sb;
    int mnt_flags;
    struct mnt_idmap *mnt_idmap;
};

// Adds a reference (none is ignored).
vfsmount *mntget(vfsmount *mnt);
// Clears the expiry mark and drops a reference; the last one of a detached mount cleans it up.
void mntput(vfsmount *mnt);
// The next drops count, even while the mount is in a namespace.
void mnt_make_shortterm(vfsmount *mnt);
// The mount's namespace is neither none nor the internal marker.
bool is_mounted(vfsmount *mnt);
// Something is mounted on the path, and it is not being unmounted synchronously.
bool path_is_mountpoint(const path *path);
// The mount on top of the path, referenced, or null.
vfsmount *lookup_mnt(const path *path);
bool path_is_under(const path *path1, const path *path2);
// Execution is forbidden on the path's mount or its super block (a path without a mount: no).
bool path_noexec(const path *path);
// Set-id execution may gain privilege through the mount: no nosuid, the caller's mount
// namespace, and a super block of the caller's user namespace or one it is in.
bool mnt_may_suid(vfsmount *mnt);
// The mount is in the caller's mount namespace.
bool our_mnt(vfsmount *mnt);

// Write access: 0 or -EROFS.  The *_file forms hold nothing extra for a file opened for
// writing, which already holds write access (FMODE_WRITER).
bool __mnt_is_readonly(vfsmount *mnt);
int mnt_get_write_access(vfsmount *mnt);
void mnt_put_write_access(vfsmount *mnt);
int mnt_want_write(vfsmount *mnt);
void mnt_drop_write(vfsmount *mnt);
int mnt_get_write_access_file(struct file *file);
void mnt_put_write_access_file(struct file *file);
int mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
// 0, or -EBUSY while a mount of the super block has writers or files are pending removal.
int sb_prepare_remount_readonly(super_block *sb);

// Expiry: a listed mount idle through two passes is unmounted.
void mnt_set_expiry(vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);

int may_umount_tree(vfsmount *mnt);
int may_umount(vfsmount *mnt);

// Mounts made from a context: the mount of its root (-EINVAL without one), after creating the
// tree (fc_mount); the long-term form is an internal mount that kern_unmount releases.
vfsmount *vfs_create_mount(fs_context *fc);
vfsmount *fc_mount(fs_context *fc);
vfsmount *fc_mount_longterm(fs_context *fc);
// A mount of a new instance of the type with the super-block flags, source name and options text.
vfsmount *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data);
// The kernel's own long-term mount of the type (MNT_INTERNAL), dropped after a grace period by
// kern_unmount.
vfsmount *kern_mount(fs_type *type);
void kern_unmount(vfsmount *mnt);
void kern_unmount_array(vfsmount *mnt[], unsigned int num);
// A private clone of the path's mount at its dentry, flagged internal.
vfsmount *mnt_clone_internal(const path *path);
// A private clone of the path's mount for kernel use, released by kern_unmount: -EINVAL for an
// unbindable mount, one outside the caller's namespace (unless the root of an anonymous one) or
// one with locked children inside the path; -EPERM without capability 21 over its namespace.
vfsmount *clone_private_mount(const path *path);
// The dentry the name reaches from the mount's root (the mount's reference is consumed), with an
// active reference on its super block whose umount lock is held for writing; or an error.
dentry *mount_subtree(vfsmount *mnt, const char *name);
// The path, then every mount below its dentry in tree order with its root, and an empty entry,
// each referenced; in prealloc while count entries suffice.  -EINVAL outside the caller's
// namespace, -ENOMEM.  drop_collected_paths releases the result.
path *collect_paths(const path *p, path *prealloc, unsigned int count);
void drop_collected_paths(path *paths, path *prealloc);
// Attaches what a file system's automount made at path: 0 (also when something got there first)
// or an error; the mount's reference is consumed.
int finish_automount(vfsmount *m, const path *path);

// mount(2) and umount(2) on paths: 0 or an error.  The data page is a page the caller owns;
// path_umount consumes the path's references.
int path_mount(const char *dev_name, const path *path, const char *type_page, unsigned long flags, void *data_page);
long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags, void *data_page);
long ksys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
int path_umount(path *path, int flags);
int ksys_umount(const char *name, int flags);
int path_pivot_root(path *new_path, path *old_path);

long sys_mount(const pt_regs *regs);
long sys_umount(const pt_regs *regs);
long sys_oldumount(const pt_regs *regs);
long sys_pivot_root(const pt_regs *regs);
// The descriptor calls on context files (fs/fsopen.cpp).
long sys_fsopen(const pt_regs *regs);
long sys_fsconfig(const pt_regs *regs);
long sys_fspick(const pt_regs *regs);
long sys_fsmount(const pt_regs *regs);
// The descriptor calls on mounts: open_tree (a path file, or one holding a detached copy of a
// mount or tree), move_mount, mount_setattr and open_tree_attr; the listings statmount and
// listmount (fs/namespace.cpp).
long sys_open_tree(const pt_regs *regs);
long sys_move_mount(const pt_regs *regs);
long sys_mount_setattr(const pt_regs *regs);
long sys_open_tree_attr(const pt_regs *regs);
long sys_statmount(const pt_regs *regs);
long sys_listmount(const pt_regs *regs);
// open_tree's file for the path: an O_PATH file; with OPEN_TREE_CLONE one whose release
// dissolves the detached copy it holds unless the copy was attached meanwhile; with
// OPEN_TREE_NAMESPACE the file of a new mount namespace whose root carries a copy of the mount.
struct file *vfs_open_tree(int dfd, const char *filename, unsigned int flags);

} // namespace vorel
