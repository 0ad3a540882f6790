// The root of a fixture file system's instance, for tests and benchmarks: a directory inode
// numbered 1 under an anonymous root dentry.  0, or -ENOMEM.
#pragma once

#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/fs.h>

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

} // namespace vorel
