// "libfs_test", a file system made with the in-memory library alone: each instance is filled
// by simple_fill_super from the table the test sets, and its directories are made with the
// link counts the library's directory operations expect (a new directory holds 2 links and
// gives its parent one more).
#pragma once

#include <string>

#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/mount.h>

namespace libfs_fs {

using namespace vorel;

constexpr unsigned long MAGIC = 0x4c425453;

// The table the next instance is filled from.
inline const simple_file_entry *files;
inline const simple_file_entry no_files[] = {{""}};

inline int fill(super_block *sb, fs_context *) { return simple_fill_super(sb, MAGIC, files ? files : no_files); }
inline int get_tree(fs_context *fc) { return get_tree_nodev(fc, fill); }
inline constexpr fs_context_ops ctx_ops = {.free = nullptr, .dup = nullptr, .parse_param = nullptr,
                                           .parse_monolithic = nullptr, .get_tree = get_tree};
inline int init_fs_context(fs_context *fc)
{
    fc->ops = &ctx_ops;
    return 0;
}
inline fs_type type = {"libfs_test", 0, init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

inline void register_type()
{
    static bool done = false;
    if (!done)
        register_filesystem(&type);
    done = true;
}

// The instances of the type that exist.
inline int instances()
{
    int n = 0;
    for (hlist_node *p = type.fs_supers.first; p; p = p->next)
        n++;
    return n;
}

// The child of that name (not referenced), or null.
inline dentry *find(dentry *parent, const std::string &name)
{
    dentry *found = nullptr;
    dentry_lock(parent);
    for (dentry *c : hlist_entries(&parent->d_children, &dentry::d_sib))
        if (c->d_name.len == name.size() && !::memcmp(c->d_name.name, name.data(), name.size()))
            found = c;
    dentry_unlock(parent);
    return found;
}

// A persistent child of dir, a directory or a file as a mkdir or create of an in-memory file
// system makes it; referenced for the caller.
inline dentry *make(dentry *dir, const std::string &name, umode_t mode)
{
    dentry *d = d_alloc_name(dir, name.c_str());
    if (!d)
        return nullptr;
    inode *i = new_inode(dir->d_sb);
    i->i_ino = get_next_ino();
    i->i_mode = mode;
    simple_inode_init_ts(i);
    if (S_ISDIR(mode)) {
        i->i_op = &simple_dir_inode_operations;
        i->i_fop = &simple_dir_operations;
        set_nlink(i, 2);
        inc_nlink(d_inode(dir));
    }
    d_make_persistent(d, i);
    return d;
}

} // namespace libfs_fs
