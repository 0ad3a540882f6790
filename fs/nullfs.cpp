// The null file system: one immutable, permanently empty directory shared by every mount of the
// type.  The mount tree's set-up at boot puts it at the bottom of the initial namespace, under
// the initial root file system; users cannot mount it.
#include <asm/layout.h>
#include <vorel/anon_inodes.h>
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/libfs_dir.h>

namespace vorel {

static int nullfs_fs_fill_super(super_block *s, fs_context *)
{
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_maxbytes = MAX_LFS_FILESIZE;
    s->s_magic = NULL_FS_MAGIC;
    s->s_time_gran = 1;
    s->s_op = &simple_super_operations;
    s->s_export_op = nullptr;
    s->s_xattr = nullptr;
    s->s_d_flags = 0;
    inode *root = new_inode(s);
    if (!root)
        return -ENOMEM;
    make_empty_dir_inode(root);
    simple_inode_init_ts(root);
    root->i_ino = 1;
    root->i_flags |= INF_IMMUTABLE;
    s->s_root = d_make_root(root);
    if (!s->s_root)
        return -ENOMEM;
    return 0;
}

static int nullfs_fs_get_tree(fs_context *fc) { return get_tree_single(fc, nullfs_fs_fill_super); }

static constexpr fs_context_ops nullfs_fs_context_ops = {
    .get_tree = nullfs_fs_get_tree,
};

static int nullfs_init_fs_context(fs_context *fc)
{
    fc->ops = &nullfs_fs_context_ops;
    fc->global = true;
    fc->sb_flags = unsigned(SBF_NOUSER);
    fc->s_iflags = unsigned(SBI_NOEXEC | SBI_NODEV);
    return 0;
}

constinit fs_type nullfs_fs_type = {
    .name = "nullfs",
    .init_fs_context = nullfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

} // namespace vorel
