// ramfs (fs/ramfs/inode.cpp): files that live only in the page cache, with no backing store,
// no size limit and unevictable pages.  Every mount is a separate instance.
#pragma once

#include <vorel/fs.h>

namespace vorel {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;

inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, u32 dev);
extern fs_type ramfs_fs_type;
int init_ramfs_fs();

} // namespace vorel
