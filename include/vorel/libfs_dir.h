// The directory side of the in-memory file-system library (fs/libfs_dir.cpp): cursor directories,
// offset directories, permanently empty directories, removal of whole subtrees, creation under a
// locked parent, pseudo file systems that users cannot mount, and stashed dentries (at most one
// dentry per object of a file system, found again through a slot in the object).
#pragma once

#include <vorel/dcache.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/maple_tree.h>
#include <vorel/types.h>

namespace vorel {

struct export_ops;
struct xattr_handler;

// The largest file size of the in-memory file systems: 2^44 - 4096.
constexpr s64 MAX_LFS_FILESIZE = (s64(1) << 44) - 4096;

// Directory listing positions: "." and "..", the first entry, the entries' own offsets and
// the end-of-directory mark.
constexpr loff_t DIR_OFFSET_FIRST = 2;
constexpr unsigned long DIR_OFFSET_MIN = 3;
constexpr unsigned long DIR_OFFSET_MAX = 0x7ffffffe;
constexpr loff_t DIR_OFFSET_EOD = 0x7fffffff;

// "." then "..": true to go on, false when the actor refused one.
bool dir_emit_dots(struct file *file, dir_context *ctx);

// ---- Cursor directories ---------------------------------------------------------------------------

int dcache_dir_open(inode *inode, struct file *file);
int dcache_dir_close(inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, dir_context *ctx);

// ---- Offset directories -----------------------------------------------------------------------------

// Embedded in the directory's inode by the file system and reached through the inode
// operations' get_offset_ctx slot: offsets to dentries, and the next offset to try.
struct dir_offset_map {
    maple_tree mt;
    unsigned long next_offset;
};

void simple_offset_init(dir_offset_map *octx);
int simple_offset_add(dir_offset_map *octx, dentry *dentry);
void simple_offset_remove(dir_offset_map *octx, dentry *dentry);
void simple_offset_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);
int simple_offset_rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);
void simple_offset_destroy(dir_offset_map *octx);
loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence);
int offset_readdir(struct file *file, dir_context *ctx);
extern const file_ops simple_offset_dir_operations;
// An entry's offset (0: none).
inline unsigned long dentry2offset(const dentry *d) { return reinterpret_cast<unsigned long>(d->d_fsdata); }

// ---- Permanently empty directories ----------------------------------------------------------------

void make_empty_dir_inode(inode *inode);
bool is_empty_dir_inode(const inode *inode);
extern const inode_ops empty_dir_inode_operations;
extern const file_ops empty_dir_operations;

// ---- Subtree removal and creation under a locked parent -------------------------------------------

void simple_recursive_removal(dentry *dentry, void (*callback)(struct dentry *));
// For callers that hold the parent directory's lock already.
void locked_recursive_removal(dentry *dentry, void (*callback)(struct dentry *));
int simple_remove_by_name(dentry *parent, const char *name, void (*callback)(struct dentry *));
// A negative dentry for the name with the parent locked, or -EEXIST, or the name's error.
dentry *simple_start_creating(dentry *parent, const char *name);
void simple_done_creating(dentry *dentry);

// ---- Pseudo file systems ------------------------------------------------------------------------------

struct pseudo_fs_info {
    const super_ops *ops;
    const export_ops *eops;
    const xattr_handler *const *xattr;
    const dentry_ops *dops;
    unsigned long magic;
    unsigned int s_d_flags;
};
static_assert(sizeof(pseudo_fs_info) == 24);

// The context's pseudo_fs_info (zeroed, with the magic), or NULL for lack of memory.
pseudo_fs_info *init_pseudo(fs_context *fc, unsigned long magic);

// ---- Stashed dentries ----------------------------------------------------------------------------------

struct stash_ops {
    dentry *(*stash_dentry)(dentry **stashed, dentry *dentry);
    void (*put_data)(void *data);
    int (*init_inode)(inode *inode, void *data);
};

dentry *stashed_dentry_get(dentry **stashed);
dentry *stash_dentry(dentry **stashed, dentry *dentry);
// The stash operations come from the mount's super block (its s_fs_info).
int path_from_stashed(dentry **stashed, vfsmount *mnt, void *data, path *path);
void stashed_dentry_prune(dentry *dentry);

} // namespace vorel
