// Path names and the path walk (fs/namei.cpp): the counted name record copied in from user or
// kernel space, the lookup flags, the walk from a descriptor, the working directory or a given
// root, mount crossing, single-name lookups, symlink bodies and the permission checks.
#pragma once

#include <uapi/vorel/fcntl.h>

#include <vorel/errno.h>
#include <vorel/fs_types.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/path.h>
#include <vorel/slab.h>
#include <vorel/types.h>

namespace vorel {

struct kmem_cache;
struct dentry;
struct inode;
struct inode_ops;
struct vfsmount;
struct mnt_idmap;
struct hashed_name;
struct delayed_call;
struct user_namespace;
struct super_block;
struct file;
struct cred;

// ---- Names ---------------------------------------------------------------------------------------

// A name of up to 179 bytes lives inline; a longer one in a separate buffer.
constexpr unsigned int FILENAME_INLINE_LEN = 180;
#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

struct filename {
    const char *name; // the inline buffer or the separate one
    int refcnt;
    char iname[FILENAME_INLINE_LEN];
};
static_assert(sizeof(filename) == 188);

// The records' cache, "names_cache", made at start-up by filename_init; only the inline buffer
// is ever copied to user space.
extern kmem_cache *names_cachep;
void filename_init();

// "at" flags of the calls that take a descriptor and a name (AT_FDCWD is the user header's).
constexpr int ATF_SYMLINK_NOFOLLOW = 0x100;
constexpr int ATF_REMOVEDIR = 0x200;
constexpr int ATF_SYMLINK_FOLLOW = 0x400;
constexpr int ATF_EMPTY_PATH = 0x1000;

// Each returns a record with one reference or an error pointer.
filename *getname_flags(const char *user_name, int flags);
filename *getname(const char *user_name);
filename *getname_uflags(const char *user_name, int at_flags);
filename *getname_kernel(const char *name);
// NULL for an empty user name, else as getname_flags with LK_EMPTY.
filename *__getname_maybe_null(const char *user_name);
// The path name of a call with "at" flags: none when AT_EMPTY_PATH_OK lets it be absent (NULL)
// or empty.
inline filename *getname_maybe_null(const char *user_name, unsigned int at_flags)
{
    if (!(at_flags & AT_EMPTY_PATH_OK))
        return getname(user_name);
    if (!user_name)
        return nullptr;
    return __getname_maybe_null(user_name);
}
void putname(filename *name);
// A reference more (plain count: a name is shared only in order).
inline filename *refname(filename *name)
{
    name->refcnt++;
    return name;
}

// The delayed-name slot of a request: a name or an error pointer.
struct delayed_filename {
    filename *__incomplete_filename;
};
int delayed_getname(delayed_filename *slot, const char *user_name);
int delayed_getname_uflags(delayed_filename *slot, const char *user_name, int at_flags);
int putname_to_delayed(delayed_filename *slot, filename *name);
void dismiss_delayed_filename(delayed_filename *slot);
filename *complete_getname(delayed_filename *slot);

// ---- Lookup flags --------------------------------------------------------------------------------

constexpr unsigned int LK_FOLLOW = 0x1;
constexpr unsigned int LK_DIRECTORY = 0x2;
constexpr unsigned int LK_AUTOMOUNT = 0x4;
constexpr unsigned int LK_EMPTY = 0x8;
constexpr unsigned int LK_LINKAT_EMPTY = 0x10;
constexpr unsigned int LK_DOWN = 0x20;
constexpr unsigned int LK_MOUNTPOINT = 0x40;
constexpr unsigned int LK_REVAL = 0x80;
constexpr unsigned int LK_RCU = 0x100;
constexpr unsigned int LK_CACHED = 0x200;
constexpr unsigned int LK_PARENT = 0x400;
constexpr unsigned int LK_OPEN = 0x10000;
constexpr unsigned int LK_CREATE = 0x20000;
constexpr unsigned int LK_EXCL = 0x40000;
constexpr unsigned int LK_RENAME_TARGET = 0x80000;
constexpr unsigned int LK_NO_SYMLINKS = 0x1000000;
constexpr unsigned int LK_NO_MAGICLINKS = 0x2000000;
constexpr unsigned int LK_NO_XDEV = 0x4000000;
constexpr unsigned int LK_BENEATH = 0x8000000;
constexpr unsigned int LK_IN_ROOT = 0x10000000;
constexpr unsigned int LK_IS_SCOPED = LK_BENEATH | LK_IN_ROOT;
// -ESTALE from the walk or the file system is retried once with revalidation: true when the
// caller should run again (LK_REVAL then added to its flags).
inline bool retry_estale(int error, unsigned int *lookup_flags)
{
    if (error != -ESTALE || (*lookup_flags & LK_REVAL))
        return false;
    *lookup_flags |= LK_REVAL;
    return true;
}

// Types of the last component.
enum { LC_NORMAL = 0, LC_ROOT = 1, LC_DOT = 2, LC_DOTDOT = 3 };

// The most links (and automounts) one walk follows.
constexpr int MAXSYMLINKS = 40;

// ---- Paths ---------------------------------------------------------------------------------------

void path_get(const path *path);
void path_put(const path *path);
inline bool path_equal(const path *a, const path *b) { return a->mnt == b->mnt && a->dentry == b->dentry; }

// ---- The walk ------------------------------------------------------------------------------------

struct nameidata;

// 0 and a referenced path, or an error; never -ECHILD or -ESTALE.  The name is not consumed.
int filename_lookup(int dfd, filename *name, unsigned int flags, path *out, const path *root);
int kern_path(const char *name, unsigned int flags, path *out);
int user_path_at(int dfd, const char *user_name, unsigned int flags, path *out);
int vfs_path_lookup(dentry *dentry, vfsmount *mnt, const char *name, unsigned int flags, path *out);
// The referenced parent and the last component (pointing into the name) with its type.
int __filename_parentat(int dfd, filename *name, unsigned int flags, path *parent, hashed_name *last, int *type,
                        const path *root);
int vfs_path_parent_lookup(filename *name, unsigned int flags, path *parent, hashed_name *last, int *type,
                           const path *root);
// A referenced dentry of the last component with the parent in *parent, or an error pointer.
dentry *kern_path_parent(const char *name, path *parent);
int path_pts(path *path);

int follow_up(path *path);
int follow_down_one(path *path);
int follow_down(path *path, unsigned int flags);
// For link resolvers that move the current walk: consumes path's references.
int nd_jump_link(const path *path);
const char *vfs_get_link(dentry *dentry, delayed_call *done);

// ---- Single-name lookups -------------------------------------------------------------------------

int lookup_noperm_common(hashed_name *name, dentry *base);
dentry *try_lookup_noperm(hashed_name *name, dentry *base);
dentry *lookup_noperm(hashed_name *name, dentry *base);
dentry *lookup_one(mnt_idmap *idmap, hashed_name *name, dentry *base);
dentry *lookup_one_unlocked(mnt_idmap *idmap, hashed_name *name, dentry *base);
dentry *lookup_noperm_unlocked(hashed_name *name, dentry *base);
dentry *lookup_one_positive_unlocked(mnt_idmap *idmap, hashed_name *name, dentry *base);
dentry *lookup_noperm_positive_unlocked(hashed_name *name, dentry *base);
dentry *lookup_one_positive_killable(mnt_idmap *idmap, hashed_name *name, dentry *base);
// The parallel lookup of a name in dir, whose inode lock the caller holds.
dentry *__lookup_slow(const hashed_name *name, dentry *dir, unsigned int flags);

// ---- Symlink bodies ------------------------------------------------------------------------------

int vfs_readlink(dentry *dentry, char *user_buffer, int buflen);
int readlink_copy(char *user_buffer, int buflen, const char *link, int linklen);
const char *page_get_link(dentry *dentry, inode *inode, delayed_call *done);
const char *page_get_link_raw(dentry *dentry, inode *inode, delayed_call *done);
void page_put_link(void *folio);
int page_readlink(dentry *dentry, char *user_buffer, int buflen);
int page_symlink(inode *inode, const char *symname, int len);
extern const struct inode_ops page_symlink_inode_operations;

// ---- Permission checks ---------------------------------------------------------------------------

constexpr int PERM_EXEC = 0x1;
constexpr int PERM_WRITE = 0x2;
constexpr int PERM_READ = 0x4;
constexpr int PERM_APPEND = 0x8;
constexpr int PERM_ACCESS = 0x10; // an access(2) test
constexpr int PERM_OPEN = 0x20;
constexpr int PERM_CHDIR = 0x40;
constexpr int PERM_NOT_BLOCK = 0x80;

int inode_permission(mnt_idmap *idmap, inode *inode, int mask);
// The open checks of a path by file type, permission, append-only and no-access-time: 0 or an
// error; device nodes need a mount and super block that allow them, execution a mount that does.
int may_open(mnt_idmap *idmap, const path *path, int acc_mode, int flag);
bool may_open_dev(const path *path);
int generic_permission(mnt_idmap *idmap, inode *inode, int mask);
bool HAS_UNMAPPED_ID(mnt_idmap *idmap, inode *inode);
bool __check_sticky(mnt_idmap *idmap, inode *dir, inode *inode);
int may_linkat(mnt_idmap *idmap, const path *link);
bool fsuidgid_has_mapping(super_block *sb, mnt_idmap *idmap);
// The open-with-create check of an existing object in a sticky directory (dir_mode and
// dir_uid as the walk recorded them): 0 or -EACCES.
int sticky_create_check(mnt_idmap *idmap, umode_t dir_mode, vfsuid_t dir_vfsuid, inode *inode);

// A new name in dir: 0, -EEXIST (child positive), -ENOENT (dir removed), -EOVERFLOW (the
// caller's ids do not map into the file system) or inode_permission's error.
int may_create_dentry(mnt_idmap *idmap, inode *dir, dentry *child);
// The mode of a new object: S_ISGID dropped where the caller may not keep it, the umask
// applied unless ACLs or the file system do it, then (mode & mask & 07777) | type's type bits.
umode_t vfs_prepare_mode(mnt_idmap *idmap, const inode *dir, umode_t mode, umode_t mask_perms, umode_t type);

// fs.protected_symlinks, fs.protected_hardlinks, fs.protected_fifos, fs.protected_regular.
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

// Marks the inode's body as cached in i_link.
void inode_set_cached_link(inode *inode, char *link, int linklen);

// ---- Opening by name ----------------------------------------------------------------------------

// The path dentry an atomic_open slot must replace before it returns.
#define DENTRY_NOT_SET (reinterpret_cast<::vorel::dentry *>(-1))

// An unnamed file in the directory, opened on file: 0 or an error (-EOPNOTSUPP without a
// tmpfile slot).  Without O_EXCL in the file's flags it may later be linked in once.
int vfs_tmpfile(mnt_idmap *idmap, const path *parentpath, struct file *file, umode_t mode);
struct file *kernel_tmpfile_open(mnt_idmap *idmap, const path *parentpath, umode_t mode, int open_flag,
                                 const cred *cred);
// Creates (or atomically opens) the negative dentry of path in its locked parent and opens
// it: the file or an error pointer.
struct file *dentry_create(const path *path, int flags, umode_t mode, const cred *cred);

// ---- Directory-changing operations ---------------------------------------------------------------
// The parents are locked and the names looked up by the start routines below.  An operation
// that meets a delegation it may not wait for under the locks fails with -EWOULDBLOCK and
// leaves the inode (referenced) in *delegated: the caller unlocks, waits with break_deleg_wait
// and retries.

struct rename_request {
    mnt_idmap *idmap;
    dentry *old_parent; // referenced by the start routines
    dentry *old_dentry;
    dentry *new_parent;
    dentry *new_dentry;
    inode **delegated_inode;
    unsigned int flags; // RNF_*
};

int may_delete_dentry(mnt_idmap *idmap, inode *dir, dentry *victim, bool isdir);
int vfs_create(mnt_idmap *idmap, dentry *dentry, umode_t mode, inode **delegated);
// The dentry to go on with (the file system's, when it returned one) or an error; on an error
// the dentry and its parent's lock are released.
dentry *vfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode, inode **delegated);
int vfs_mknod(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode, u32 dev, inode **delegated);
int vfs_symlink(mnt_idmap *idmap, inode *dir, dentry *dentry, const char *target, inode **delegated);
int vfs_link(dentry *old_dentry, mnt_idmap *idmap, inode *dir, dentry *new_dentry, inode **delegated);
int vfs_unlink(mnt_idmap *idmap, inode *dir, dentry *dentry, inode **delegated);
int vfs_rmdir(mnt_idmap *idmap, inode *dir, dentry *dentry, inode **delegated);
int vfs_rename(rename_request *rd);
int vfs_mkobj(dentry *d, umode_t mode, int (*f)(dentry *, umode_t, void *), void *arg);

// Mounts on a name being removed: whether the caller's namespace has one there, and their
// detachment.
bool is_local_mountpoint(const dentry *dentry);
// Whether the caller's root is not its mount namespace's root (followed down through what is
// mounted on top of it).
bool current_chrooted();
void detach_mounts(dentry *dentry);

// ---- Locked lookups for directory operations -----------------------------------------------------
// Each returns the dentry with its parent's inode locked for writing, or an error with nothing
// held.

dentry *start_dirop(dentry *parent, const hashed_name *name, unsigned int lookup_flags);
void end_dirop(dentry *dentry);
dentry *start_creating(mnt_idmap *idmap, dentry *parent, hashed_name *name);
dentry *start_removing(mnt_idmap *idmap, dentry *parent, hashed_name *name);
dentry *start_creating_killable(mnt_idmap *idmap, dentry *parent, hashed_name *name);
dentry *start_removing_killable(mnt_idmap *idmap, dentry *parent, hashed_name *name);
dentry *start_creating_noperm(dentry *parent, hashed_name *name);
dentry *start_removing_noperm(dentry *parent, hashed_name *name);
dentry *start_creating_dentry(dentry *parent, dentry *child);
dentry *start_removing_dentry(dentry *parent, dentry *child);
// The negative dentry to create, its parent locked, the mount's write access taken and the
// parent in *path; end_creating_path releases all three.
dentry *filename_create(int dfd, filename *name, path *path, unsigned int lookup_flags);
dentry *start_creating_path(int dfd, const char *name, path *path, unsigned int lookup_flags);
dentry *start_creating_user_path(int dfd, const char *user_name, path *path, unsigned int lookup_flags);
void end_creating_path(const path *path, dentry *dentry);
// The positive dentry to remove, likewise (released with end_creating_path).
dentry *__start_removing_path(int dfd, filename *name, path *path);
dentry *start_removing_path(const char *name, path *path);
dentry *start_removing_user_path_at(int dfd, const char *user_name, path *path);

// Rename locking: the per-super-block rename mutex for two directories, then their locks
// ancestor first.  The lock routines return the trap (the ancestor's child on the path to the
// other directory), NULL, or -EXDEV.
dentry *lock_two_directories(dentry *p1, dentry *p2);
dentry *lock_rename_child(dentry *c1, dentry *p2);
void unlock_rename(dentry *p1, dentry *p2);
int __start_renaming(rename_request *rd, unsigned int lookup_flags, hashed_name *old_last, hashed_name *new_last);
int start_renaming(rename_request *rd, unsigned int lookup_flags, hashed_name *old_last, hashed_name *new_last);
int start_renaming_dentry(rename_request *rd, unsigned int lookup_flags, dentry *old_dentry, hashed_name *new_last);
int start_renaming_two_dentries(rename_request *rd, dentry *old_dentry, dentry *new_dentry);
void end_renaming(rename_request *rd);

// ---- Directory-operation entry points ------------------------------------------------------------

u32 new_decode_dev(u32 dev);
int filename_mknodat(int dfd, filename *name, umode_t mode, unsigned int dev);
int filename_mkdirat(int dfd, filename *name, umode_t mode);
int filename_rmdir(int dfd, filename *name);
int filename_unlinkat(int dfd, filename *name);
int filename_symlinkat(filename *from, int newdfd, filename *to);
int filename_linkat(int olddfd, filename *old, int newdfd, filename *new_name, int flags);
int filename_renameat2(int olddfd, filename *from, int newdfd, filename *to, unsigned int flags);
// The same from user names.
long do_mknodat(int dfd, const char *user_name, umode_t mode, unsigned int dev);
long do_mkdirat(int dfd, const char *user_name, umode_t mode);
long do_rmdir(int dfd, const char *user_name);
long do_unlinkat(int dfd, const char *user_name, int flags);
long do_symlinkat(const char *user_target, int newdfd, const char *user_name);
long do_linkat(int olddfd, const char *user_old, int newdfd, const char *user_new, int flags);
long do_renameat2(int olddfd, const char *user_old, int newdfd, const char *user_new, unsigned int flags);

} // namespace vorel
