// The "vfat" file-system type: FAT volumes with long names.  Its mount contexts carry the FAT
// options; the super block is the block device's, filled by the FAT mount.
#include <vorel/errno.h>
#include <vorel/init.h>

#include "fat.h"

namespace vorel {

namespace {

// The inode operations of every directory of a long-name volume.
constinit const inode_ops vfat_dir_inode_operations = {};

void setup(super_block *sb)
{
    FAT_SB(sb)->dir_inode_ops = &vfat_dir_inode_operations;
}

int vfat_fill_super(super_block *sb, fs_context *fc) { return fat_fill_super(sb, fc, setup); }

int vfat_get_tree(fs_context *fc) { return get_tree_bdev(fc, vfat_fill_super); }

int vfat_parse_param(fs_context *fc, fs_parameter *param) { return fat_parse_param(fc, param, true); }

constinit const fs_context_ops vfat_context_ops = {
    .free = fat_free_fc,
    .dup = nullptr,
    .parse_param = vfat_parse_param,
    .parse_monolithic = nullptr,
    .get_tree = vfat_get_tree,
    .reconfigure = fat_reconfigure,
};

int vfat_init_fs_context(fs_context *fc)
{
    int err = fat_init_fs_context(fc, true);
    if (err)
        return err;
    fc->ops = &vfat_context_ops;
    return 0;
}

} // namespace

constinit fs_type vfat_fs_type = {
    .name = "vfat",
    .fs_flags = FS_REQUIRES_DEV | FS_ALLOW_IDMAP,
    .init_fs_context = vfat_init_fs_context,
    .parameters = fat_param_spec,
    .kill_sb = kill_block_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int init_vfat_fs() { return register_filesystem(&vfat_fs_type); }
fs_initcall_sync(init_vfat_fs);

} // namespace vorel
