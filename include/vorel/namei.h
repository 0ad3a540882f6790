// Path names and the path walk (fs/namei.cpp): the counted name record copied in from user or
// kernel space, the lookup flags, the walk from a descriptor, the working directory or a given
// root, mount crossing, single-name lookups, symlink bodies and the permission checks.
#pragma once

#include <vorel/fs_types.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/path.h>
#include <vorel/types.h>

namespace vorel {

struct kmem_cache;
struct dentry;
struct inode;
struct vfsmount;
struct mnt_idmap;
struct hashed_name;
struct delayed_call;
struct user_namespace;
struct super_block;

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

// "at" flags of the calls that take a descriptor and a name.
constexpr int AT_FDCWD = -100;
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

// ---- Permission checks ---------------------------------------------------------------------------

constexpr int PERM_EXEC = 0x1;
constexpr int PERM_WRITE = 0x2;
constexpr int PERM_READ = 0x4;
constexpr int PERM_APPEND = 0x8;
constexpr int PERM_OPEN = 0x20;
constexpr int PERM_NOT_BLOCK = 0x80;

int inode_permission(mnt_idmap *idmap, inode *inode, int mask);
int generic_permission(mnt_idmap *idmap, inode *inode, int mask);
bool HAS_UNMAPPED_ID(mnt_idmap *idmap, inode *inode);
bool __check_sticky(mnt_idmap *idmap, inode *dir, inode *inode);
int may_linkat(mnt_idmap *idmap, const path *link);
bool fsuidgid_has_mapping(super_block *sb, mnt_idmap *idmap);
// The open-with-create check of an existing object in a sticky directory (dir_mode and
// dir_uid as the walk recorded them): 0 or -EACCES.
int sticky_create_check(mnt_idmap *idmap, umode_t dir_mode, vfsuid_t dir_vfsuid, inode *inode);

// fs.protected_symlinks, fs.protected_hardlinks, fs.protected_fifos, fs.protected_regular.
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

// Marks the inode's body as cached in i_link.
void inode_set_cached_link(inode *inode, char *link, int linklen);

} // namespace vorel
