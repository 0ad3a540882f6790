// File-change notification hooks: what the VFS calls when something happens to a file, a
// directory entry, an inode, a mount or a file system (fs/notify).  Every hook first tests the
// super block's count of watched objects, so an unwatched file system pays one load and a test;
// the dispatcher then tests the objects' interest masks before it walks any mark list.
#pragma once

#include <vorel/dcache.h>
#include <vorel/fs.h>
#include <vorel/fsnotify_backend.h>

namespace vorel {

// File mode bits of the notification field: NONOTIFY alone means no events at all,
// NONOTIFY_PERM alone no permission events but all others.
constexpr fmode_t FMODE_NONOTIFY = 0x2000000;
constexpr fmode_t FMODE_NONOTIFY_PERM = 0x4000000;
constexpr fmode_t FMODE_FSNOTIFY_MASK = FMODE_NONOTIFY | FMODE_NONOTIFY_PERM;
inline bool fmode_fsnotify_none(fmode_t mode) { return (mode & FMODE_FSNOTIFY_MASK) == FMODE_NONOTIFY; }

// ---- Dispatch -----------------------------------------------------------------------------------

int fsnotify(u32 mask, const void *data, int data_type, inode *dir, const hashed_name *file_name, inode *inode,
             u32 cookie);
int __fsnotify_parent(dentry *dentry, u32 mask, const void *data, int data_type);
u32 fsnotify_get_cookie();

inline fsnotify_sb_info *fsnotify_sb_info_of(const super_block *sb) { return READ_ONCE(sb->s_fsnotify_info); }

inline bool fsnotify_sb_has_priority_watchers(const super_block *sb, u32 prio)
{
    fsnotify_sb_info *info = fsnotify_sb_info_of(sb);
    return info && atomic_long_read(&info->watched_objects[prio]);
}
inline bool fsnotify_sb_has_watchers(const super_block *sb) { return fsnotify_sb_has_priority_watchers(sb, 0); }

// An event on a dentry, reported to its parent when the parent (or a group that wants parent
// information) is interested, and to the dentry's inode.
inline int fsnotify_parent(dentry *dentry, u32 mask, const void *data, int data_type)
{
    inode *inode = dentry->d_inode;
    if (!fsnotify_sb_has_watchers(inode->i_sb))
        return 0;
    if (S_ISDIR(inode->i_mode)) {
        mask |= FSN_ISDIR;
        if (!(dentry->d_flags & DF_PARENT_WATCHED))
            return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);
    }
    if (IS_ROOT(dentry))
        return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);
    return __fsnotify_parent(dentry, mask, data, data_type);
}

inline int fsnotify_path(const path *path, u32 mask)
{
    return fsnotify_parent(path->dentry, mask, path, FSN_DATA_PATH);
}

// ---- Open files ---------------------------------------------------------------------------------

inline int fsnotify_file(struct file *file, u32 mask)
{
    if (fmode_fsnotify_none(file->f_mode))
        return 0;
    return fsnotify_path(&file->f_path, mask);
}

// exec: the file was opened for execution.
inline int fsnotify_open(struct file *file, bool exec = false)
{
    return fsnotify_file(file, exec ? FSN_OPEN | FSN_OPEN_EXEC : FSN_OPEN);
}
inline int fsnotify_access(struct file *file) { return fsnotify_file(file, FSN_ACCESS); }
inline int fsnotify_modify(struct file *file) { return fsnotify_file(file, FSN_MODIFY); }
// The final release of an opened file.
inline int fsnotify_close(struct file *file)
{
    return fsnotify_file(file, (file->f_mode & FMODE_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE);
}

// Before data of a range is accessed: the range widened to whole 4096-byte pages; no position
// means the whole file.
inline int fsnotify_pre_content(const path *path, const s64 *ppos, u32 count)
{
    if (!ppos)
        return fsnotify_parent(path->dentry, FSN_PRE_ACCESS, path, FSN_DATA_PATH);
    s64 start = *ppos & ~s64(4095);
    s64 end = (*ppos + s64(count) + 4095) & ~s64(4095);
    fsnotify_file_range range = {path, start, u32(end - start)};
    return fsnotify_parent(path->dentry, FSN_PRE_ACCESS, &range, FSN_DATA_FILE_RANGE);
}

// ---- Inodes and directory entries ---------------------------------------------------------------

inline int fsnotify_inode(inode *inode, u32 mask)
{
    if (!fsnotify_sb_has_watchers(inode->i_sb))
        return 0;
    if (S_ISDIR(inode->i_mode))
        mask |= FSN_ISDIR;
    return fsnotify(mask, inode, FSN_DATA_INODE, nullptr, nullptr, inode, 0);
}

inline int fsnotify_name(u32 mask, const void *data, int data_type, inode *dir, const hashed_name *name, u32 cookie)
{
    if (!fsnotify_sb_has_watchers(dir->i_sb))
        return 0;
    return fsnotify(mask, data, data_type, dir, name, nullptr, cookie);
}

inline void fsnotify_create(inode *dir, dentry *dentry)
{
    fsnotify_name(FSN_CREATE, dentry, FSN_DATA_DENTRY, dir, &dentry->d_name, 0);
}

// An attribute change (FSN_ATTRIB, FSN_MODIFY or FSN_ACCESS as the change asks), also to a
// parent watching its children; extended attributes and ACLs report FSN_ATTRIB.
inline void fsnotify_dentry(dentry *dentry, u32 mask) { fsnotify_parent(dentry, mask, dentry, FSN_DATA_DENTRY); }
inline void fsnotify_xattr(dentry *dentry) { fsnotify_dentry(dentry, FSN_ATTRIB); }

// Deletes the name and tells the directory's watchers.
inline void d_delete_notify(inode *dir, dentry *dentry)
{
    inode *inode = dentry->d_inode;
    name_snapshot name;
    ihold(inode);
    take_dentry_name_snapshot(&name, dentry);
    d_delete(dentry);
    fsnotify_name(S_ISDIR(inode->i_mode) ? FSN_DELETE | FSN_ISDIR : FSN_DELETE, inode, FSN_DATA_INODE, dir,
                  &name.name, 0);
    release_dentry_name_snapshot(&name);
    iput(inode);
}

// A completed rename of moved (now in new_dir under its new name); target is the inode it
// replaced, if any.
inline void fsnotify_move(inode *old_dir, inode *new_dir, const hashed_name *old_name, bool isdir, inode *target,
                          dentry *moved)
{
    inode *source = moved->d_inode;
    u32 fs_cookie = fsnotify_get_cookie();
    u32 isdir_bit = isdir ? FSN_ISDIR : 0;
    fsnotify_name(FSN_RENAME | isdir_bit, moved, FSN_DATA_DENTRY, old_dir, old_name, 0);
    fsnotify_name(FSN_MOVED_FROM | isdir_bit, source, FSN_DATA_INODE, old_dir, old_name, fs_cookie);
    fsnotify_name(FSN_MOVED_TO | isdir_bit, source, FSN_DATA_INODE, new_dir, &moved->d_name, fs_cookie);
    if (target)
        fsnotify_inode(target, FSN_ATTRIB);
    fsnotify_inode(source, FSN_MOVE_SELF);
}

// ---- Mounts -----------------------------------------------------------------------------------

void fsnotify_mnt(u32 mask, mnt_namespace *ns, vfsmount *mnt);

// ---- Teardown and start-up -------------------------------------------------------------------

// Sets up the mark-list SRCU domain and the connector caches (VFS start-up).
void fsnotify_init();

void __fsnotify_inode_delete(inode *inode);
void __fsnotify_vfsmount_delete(vfsmount *mnt);
void __fsnotify_mntns_delete(mnt_namespace *ns);
void fsnotify_sb_delete(super_block *sb);
void fsnotify_sb_free(super_block *sb);

// The inode is being destroyed: its marks go.
inline void fsnotify_inode_delete(inode *inode)
{
    if (READ_ONCE(inode->i_fsnotify_marks))
        __fsnotify_inode_delete(inode);
}

inline void fsnotify_vfsmount_delete(vfsmount *mnt) { __fsnotify_vfsmount_delete(mnt); }
inline void fsnotify_mntns_delete(mnt_namespace *ns) { __fsnotify_mntns_delete(ns); }

// The last dentry of an inode without links let go of it: its watchers hear FSN_DELETE_SELF
// and its marks are destroyed.
inline void fsnotify_inoderemove(inode *inode)
{
    fsnotify_inode(inode, FSN_DELETE_SELF);
    fsnotify_inode_delete(inode);
}

} // namespace vorel
