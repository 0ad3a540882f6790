// The root of a fixture file system's instance, for tests and benchmarks: a directory inode
// numbered 1 under an anonymous root dentry.  0, or -ENOMEM.  And a file-system type's context
// operations whose instances (one per mount) hold that root alone.
#pragma once

#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>

namespace vorel {

inline int fixture_make_root(super_block *sb)
{
    inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

inline int fixture_root_fill_super(super_block *sb, fs_context *) { return fixture_make_root(sb); }
inline int fixture_root_get_tree(fs_context *fc) { return get_tree_nodev(fc, fixture_root_fill_super); }
inline constexpr fs_context_ops fixture_root_ctx_ops = {nullptr, nullptr, nullptr, nullptr, fixture_root_get_tree, nullptr};
inline int fixture_root_init_fs_context(fs_context *fc)
{
    fc->ops = &fixture_root_ctx_ops;
    return 0;
}

} // namespace vorel
