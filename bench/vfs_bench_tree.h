// A small tree in memory for the benchmarks of the file layers: an instance of a fixture file
// system mounted on its own and made the current task's root and working directory, and names
// made under its directories.
#pragma once

#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/fs_struct.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/task.h>

#include "../fs/mount.h"

namespace vorel::bench_tree {

// A directory whose names all live in the dentry cache: a lookup that misses finds nothing.
inline dentry *cached_only_lookup(inode *, dentry *, unsigned int) { return nullptr; }
inline constexpr inode_ops cached_dir_ops = {.lookup = cached_only_lookup};

// Registers type, mounts its instance's root on its own as mount_name, gives the root
// directory dir_ops and makes it the current task's root and working directory; the root, or
// null when the set-up fails.
inline dentry *mount_as_root(fs_type *type, const char *mount_name, const inode_ops *dir_ops)
{
    register_filesystem(type);
    fs_context *fc = fs_context_for_mount(type, 0);
    if (IS_ERR(fc) || vfs_get_tree(fc))
        return nullptr;
    dentry *root = fc->root;
    up_write(&root->d_sb->s_umount);
    root->d_inode->i_op = dir_ops;
    root->d_flags = (root->d_flags & ~DF_TYPE) | (DTYPE_DIRECTORY << DF_TYPE_SHIFT);
    mount *m = alloc_vfsmnt(mount_name);
    if (!m)
        return nullptr;
    setup_mnt(m, root);
    fs_struct *fs = copy_fs_struct(current->fs ? current->fs : &init_fs);
    if (!fs)
        return nullptr;
    path p = {&m->mnt, root};
    set_fs_root(fs, &p);
    set_fs_pwd(fs, &p);
    task_lock(current);
    current->fs = fs;
    task_unlock(current);
    return root;
}

// A name text under parent with a new inode of mode: a directory gets dir_ops, anything else
// fops.  The reference keeps it for the run; null when an allocation fails.
inline dentry *add(dentry *parent, const char *text, umode_t mode, const inode_ops *dir_ops,
                   const file_ops *fops = nullptr)
{
    hashed_name n = {u32(strlen(text)), 0, reinterpret_cast<const unsigned char *>(text)};
    n.hash = full_name_hash(parent, text, n.len);
    inode *i = new_inode(parent->d_sb);
    if (!i)
        return nullptr;
    i->i_mode = mode;
    if (S_ISDIR(mode))
        i->i_op = dir_ops;
    else
        i->i_fop = fops;
    dentry *d = d_alloc(parent, &n);
    if (!d)
        return nullptr;
    d_add(d, i);
    return d;
}

} // namespace vorel::bench_tree
